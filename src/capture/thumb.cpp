/*
 * Composes the progress thumbnail in stages driven by outComposeThumbnail. composeBar pastes the
 * current side's canvas into the lasting bar, copies the bar to the work image, draws the live
 * preview and the capture marks there and finds the covered span. cutCanvas moves that span into
 * barCanvas and mirrors it, outCoverageMask derives the mask from its chroma, and insetCrop may
 * trim it into thumbImage. State kept between calls, such as coverRect, frameRect and the plan's
 * captured flag, decides what is redrawn.
 */
#include "thumb.h"

#include "engine.h"
#include "geom.h"
#include "image.h"
#include "imgconvert/resizefront.h"
#include "imgcopy.h"
#include "imgmirror.h"
#include "mosaic.h"
#include "numeric.h"
#include "vzbase.h"

namespace {

// The two differ in chroma: outCoverageMask reads a zero chroma byte as uncovered, so an area
// filled with kEmpty drops out of the mask while one filled with kBlack stays in it.
const u8 kEmpty[3] = {0, 0, 0};
const u8 kBlack[3] = {0, 0x80, 0x80};

// The three roundings part on negative odd values: for -3 evenDown and evenUp both give -2, while
// clearBit0 gives -4.
i64 evenDown(i64 v) { return v - v % 2; }     // towards zero
i64 evenUp(i64 v) { return v + (v & 1); }     // towards +infinity
i64 clearBit0(i64 v) { return v & ~i64{1}; }  // towards -infinity
i64 clampI(i64 v, i64 lo, i64 hi) { return v < lo ? lo : (v > hi ? hi : v); }
i64 minI(i64 a, i64 b) { return a < b ? a : b; }
i64 maxI(i64 a, i64 b) { return a > b ? a : b; }
i32 sat(i64 v) { return static_cast<i32>(clampI(v, INT32_MIN, INT32_MAX)); }
i64 truncF(double v) { return pln::cvtF64ToI64(v); }

IRect rectOf(i64 l, i64 t, i64 r, i64 b) { return {sat(l), sat(t), sat(r), sat(b)}; }

// Pastes srcRect of src with its corner at (x, y) of dst, both clipped.
int pasteClipped(const PlaneImage* src, IRect s, PlaneImage* dst, i64 x, i64 y) {
    // The far edge is taken before clipping, so a negative corner shortens the paste instead of
    // shifting it: a part 0..20 at x = -6 ends at 14, and source columns 6..20 land on 0..14.
    i64 l = x, t = y, r = x + (i64{s.right} - s.left), b = y + (i64{s.bottom} - s.top);
    i64 sl = s.left, st = s.top;
    if (l < 0) sl -= l, l = 0;
    if (t < 0) st -= t, t = 0;
    r = minI(r, dst->width);
    b = minI(b, dst->height);
    if (r <= l || b <= t) return PLN_OK;
    const IRect sr = rectOf(sl, st, sl + (r - l), st + (b - t));
    const IRect dr = rectOf(l, t, r, b);
    return imgPaste(src, &sr, dst, &dr);
}

// The rectangle spanning [from, to) along the sweep and the whole image
// across it, clipped to the image; empty when nothing is left.
IRect alongSweep(const PlaneImage* img, bool alongX, i64 from, i64 to) {
    const i64 n = alongX ? img->width : img->height;
    from = clampI(from, 0, n);
    to = clampI(to, 0, n);
    if (to < from) to = from;
    return alongX ? rectOf(from, 0, to, img->height) : rectOf(0, from, img->width, to);
}

// Directions 0 and 2 use side 2, all other values side 1, including the -1 of a direction not yet
// known.
MosaicSide* sideOf(MosaicPlan* m, i32 dir) {
    return &m->side[(dir == 0 || dir == 2) ? MOSAIC_SIDE_2 : MOSAIC_SIDE_1];
}

// Frees an image's planes (its mask in plane 3 stays) when it has any.
void dropPlanes(PlaneImage* img, MemMgr mgr) {
    if (img->plane[0]) imgFreePlanes(img, mgr);
    img->plane[0] = img->plane[1] = img->plane[2] = nullptr;
}

// The part of the temporary image pasted into the bar and where, by the
// current and the start direction; false for a pair that pastes nothing.
bool sidePlacement(i32 dir, i32 start, i32 w, i32 h, i32 W, i32 H, i32 s, i32 t, IRect* part,
                   IPoint* at) {
    *part = {0, 0, w, h};
    *at = {0, 0};
    // Directions 0 and 2 align the image with the bar's far end, the others with its start. When
    // the direction is opposite to the start direction, half a tracking frame is cut from the
    // inner edge: with W 1000, w 600 and s 80, direction 0 after start 1 pastes columns 80..600 at
    // x 480, ending at 1000.
    switch (dir) {
    case -1: return true;
    case 1:
        if (start == 1) return true;
        if (start != 0) return false;
        part->right = w - s;
        return true;
    case 0:
        if (start == 0) {
            at->x = W - w;
            return true;
        }
        if (start != 1) return false;
        part->left = s;
        at->x = W - w + s;
        return true;
    case 3:
        if (start == 3) return true;
        if (start != 2) return false;
        part->bottom = h - t;
        return true;
    case 2:
        if (start == 2) {
            at->y = H - h;
            return true;
        }
        if (start != 3) return false;
        part->top = t;
        at->y = H - h + t;
        return true;
    default: return false;
    }
}

// In the capture both-sides layout: the span of the bar both sides cover,
// after a paste of the temporary image at `at`.
void renewCover(PlnEngine* ctx, MosaicPlan* m, IPoint at) {
    const bool x = ctx->axis != 3;
    const double cs = ctx->canvasScale;
    const MosaicSide& s1 = m->side[MOSAIC_SIDE_1];
    const MosaicSide& s2 = m->side[MOSAIC_SIDE_2];
    const i64 off = x ? at.x : at.y;
    const i64 len1 = s1.canvas ? (x ? s1.canvas->width : s1.canvas->height) : 0;
    const double nearEdge = static_cast<double>(off) +
                            cs * static_cast<double>(len1 + (x ? s1.dstRect.left : s1.dstRect.top));
    const double farEdge = static_cast<double>(off) +
                           cs * static_cast<double>(x ? s2.dstRect.right : s2.dstRect.bottom);
    // Both edges round inward to even pixels, so a partly filled column is not claimed as covered:
    // a near edge of 100.2 becomes 102 and a far edge of 201.7 becomes 200.
    ctx->coverRect = alongSweep(&ctx->barImage, x, evenUp(truncF(nearEdge + 0.999)),
                                evenDown(truncF(farEdge)));
}

// Black band over the finished side's capture excess, in bar and work.
void paintExcess(PlnEngine* ctx, MosaicPlan* m, i32 dir) {
    const bool x = dir == 0 || dir == 1;
    const double cs = ctx->canvasScale;
    const i64 st = x ? m->stepX : m->stepY;
    const i64 tw = dir == 2 || dir == 3 ? ctx->trackHeight : ctx->trackWidth;
    PlaneImage* bar = &ctx->barImage;
    IRect band{};
    if (dir == 0 || dir == 2) {
        MosaicSide& s1 = m->side[MOSAIC_SIDE_1];
        if (!s1.done || !s1.canvas) return;
        // The side may reach as far as its captured steps plus one tracking frame. With st 100, 3
        // captures and tw 640 the limit is -940; an edge of -1000 leaves 60 canvas pixels of
        // excess to paint.
        const i64 lim = clearBit0(-(st * s1.capturedCount + tw));
        i32& edge = dir == 0 ? s1.dstRect.left : s1.dstRect.top;
        if (edge >= lim) return;
        const double cw = dir == 0 ? s1.canvas->width : s1.canvas->height;
        const i64 from = evenDown(truncF(cs * (cw + edge)));
        const i64 to = evenUp(truncF(cs * (cw + static_cast<double>(lim)) + 0.999));
        band = alongSweep(bar, x, from, to);
        // Pulling the edge in to the limit records the trim, so a later call with the same count
        // returns at the edge test instead of painting again.
        edge = sat(lim);
    } else {
        MosaicSide& s2 = m->side[MOSAIC_SIDE_2];
        if (!s2.done || !s2.canvas) return;
        const i64 lim = clearBit0(st * s2.capturedCount + tw);
        i32& edge = dir == 1 ? s2.dstRect.right : s2.dstRect.bottom;
        if (edge <= lim) return;
        const double cw = dir == 1 ? s2.canvas->width : s2.canvas->height;
        const double n = x ? bar->width : bar->height;
        const i64 from = evenDown(truncF(n - cs * (cw - static_cast<double>(lim))));
        const i64 to = evenUp(truncF(n - cs * (cw - edge) + 0.999));
        band = alongSweep(bar, x, from, to);
        edge = sat(lim);
    }
    if (rectIsEmpty(&band)) return;
    imgFill(bar, &band, kBlack, ctx->mgr);
    imgFill(&ctx->barWorkImage, &band, kBlack, ctx->mgr);
}

// The capture-mode marks on the work image: the finished side's excess and
// the way to the next target.
int captureMarks(PlnEngine* ctx, MosaicPlan* m) {
    const i32 dir = m->curDir;
    if (dir < 0 || dir > 3) return PLN_OK;
    MosaicSide* side = sideOf(m, dir);
    const i32 b0[2] = {0, 0};
    // x is negated because these positions lie on the bar before cutCanvas mirrors it left to
    // right; y needs no change.
    i32 a[2] = {-ctx->target.x, ctx->target.y};
    i32 b[2] = {-ctx->lastTarget.x, ctx->lastTarget.y};
    // With every planned step reached there is no next target, and outArrowRect then draws
    // nothing.
    const i32 skip = side->plannedIndex == side->plannedCount ? 1 : 0;
    if ((m->flags & 0x1040) == 0x1040) {
        if (ctx->target.x == 0 && ctx->target.y == 0) return PLN_OK;
        paintExcess(ctx, m, dir);
        if (side->plannedIndex == 0) b[0] = b0[0], b[1] = b0[1];
    } else if ((m->flags & 0x1000) && (m->flags & 0x30)) {
        if (side->plannedCount < 1 || !side->planned) return PLN_OK;
        // Before the first planned step the band's start comes from the plan's last and middle
        // points instead of lastTarget. With 5 planned points these are indexes 4 and 2, with 4
        // points 3 and 1.
        if (side->plannedIndex == 0) {
            const IPoint last = side->planned[side->plannedCount - 1];
            const IPoint mid = side->planned[(side->plannedCount + 1) / 2 - 1];
            const bool x = dir == 0 || dir == 1;
            b[0] = sat(x ? i64{last.x} - mid.x : i64{mid.x} - last.x);
            b[1] = sat(x ? i64{last.y} - mid.y : i64{mid.y} - last.y);
        }
    } else {
        return PLN_OK;
    }
    return outArrowRect(&ctx->barImage, &ctx->barWorkImage, &ctx->previewBarImage, a, b, dir, skip,
                        m->mgr);
}

// The covered part of the bar, along the sweep; false when nothing is covered.
bool coveredRect(PlnEngine* ctx, MosaicPlan* m, i32 tmpW, i32 tmpH, IRect* out) {
    const PlaneImage* bar = &ctx->barImage;
    const bool x = ctx->axis != 3;
    const double cs = ctx->canvasScale;
    const i64 N = x ? bar->width : bar->height;
    const i64 n = x ? tmpW : tmpH;
    const IRect& fr = ctx->frameRect;
    const bool haveFrame = !rectIsEmpty(&fr);
    const i64 frFrom = x ? fr.left : fr.top, frTo = x ? fr.right : fr.bottom;
    i64 from = 0, to = 0;
    if ((ctx->flags & 0x1040) == 0x1040) {
        const IRect& cr = ctx->coverRect;
        // An empty rectangle is left out of the union, since its zeros would pull the span to the
        // bar's start.
        const bool haveCover = !rectIsEmpty(&cr);
        if (haveCover) from = x ? cr.left : cr.top, to = x ? cr.right : cr.bottom;
        if (haveFrame) {
            from = haveCover ? minI(from, frFrom) : frFrom;
            to = haveCover ? maxI(to, frTo) : frTo;
        }
    } else if (ctx->flags & 0x40) {
        if (!m) return false;
        const MosaicSide& s1 = m->side[MOSAIC_SIDE_1];
        const MosaicSide& s2 = m->side[MOSAIC_SIDE_2];
        // Both edges are in bar pixels: side 1's image ends at n, side 2's begins at N - n. With N
        // 1000, n 600 and cs 0.5, a left edge of -1000 gives a = 100 and a right edge of 900 gives
        // b = 850, so the span is 100..850.
        const double a = cs * (x ? s1.dstRect.left : s1.dstRect.top) + static_cast<double>(n);
        const double b = cs * (x ? s2.dstRect.right : s2.dstRect.bottom) +
                         static_cast<double>(N - n);
        // Within one pixel of the bar's end the span snaps to that end, so rounding leaves no thin
        // uncovered strip there.
        from = a < 1.0 ? 0 : evenUp(truncF(a));
        to = static_cast<double>(N) - b < 1.0 ? N : minI(N, from + evenUp(truncF(b - a)));
        if (haveFrame) {
            from = minI(from, frFrom);
            to = maxI(to, frTo);
        }
    } else {
        const i32 dir = m ? m->curDir : -1;
        const i64 pn = x ? ctx->previewBarImage.width : ctx->previewBarImage.height;
        // With no direction yet, the span is one preview frame centred on the bar: N 1000 and pn
        // 240 give 380..620.
        if (dir < 0 || dir > 3 || !m) {
            from = (N - pn) / 2;
            to = from + pn;
        } else {
            const MosaicSide* s = sideOf(m, dir);
            // Offsets of a side swept in direction 1 or 3 count from the far end, so n is added:
            // -800..0 at cs 0.5 with n 1000 covers 600..1000.
            const double base = (dir == 1 || dir == 3) ? static_cast<double>(n) : 0.0;
            const double lo = cs * (x ? s->dstRect.left : s->dstRect.top) + base;
            const double hi = cs * (x ? s->dstRect.right : s->dstRect.bottom) + base;
            from = evenUp(truncF(lo + 0.999));
            to = evenDown(truncF(hi));
        }
    }
    *out = alongSweep(bar, x, from, to);
    return !rectIsEmpty(out);
}

// Steps on the bar and the work image up to the covered rectangle.
int composeBar(PlnEngine* ctx, IRect* covered, bool* haveCovered) {
    PlaneImage* bar = &ctx->barImage;
    const PlaneImage* pb = &ctx->previewBarImage;
    MosaicPlan* m = ctx->mosaic;
    const i32 W = bar->width, H = bar->height;
    const bool x = ctx->axis != 3;
    i32 tw = W, th = H;
    // In the two-sided layout each side's image takes half the bar plus half a preview frame, so
    // the two overlap by one frame: W 1000 and a preview of 200 give 600 each. Dividing by 4 and
    // doubling keeps the size even.
    if (ctx->flags & 0x40) {
        if (x)
            tw = (pb->width + W) / 4 * 2, th = pb->height;
        else
            tw = pb->width, th = (pb->height + H) / 4 * 2;
    }
    PlaneImage tmp{};
    int rc = PLN_OK;
    if (m) {
        const i32 dir = m->curDir;
        const PlaneImage* canvas = sideOf(m, dir)->canvas;
        bool paste = canvas != nullptr;
        if ((ctx->flags & 0x1040) == 0x1040) {
            const IRect& cr = ctx->coverRect;
            // The two-sided capture layout pastes again only after a new capture or while
            // coverRect is still all zero; other layouts try the paste on every call.
            paste = paste && (m->captured == 1 ||
                              (cr.left == 0 && cr.top == 0 && cr.right == 0 && cr.bottom == 0));
        }
        IRect part{};
        IPoint at{};
        const i32 halfW = ctx->trackWidth / 2;  // whole tracking pixels
        const i32 halfH = ctx->trackHeight / 2;
        const i32 s = sat(evenDown(truncF(ctx->canvasScale * static_cast<float>(halfW))));
        const i32 t = sat(evenDown(truncF(ctx->canvasScale * static_cast<float>(halfH))));
        if (paste && sidePlacement(dir, m->startDir, tw, th, W, H, s, t, &part, &at)) {
            // A canvas the resize would only copy is pasted as it is.
            const PlaneImage* from = canvas;
            if (!outResizeCopies(canvas, ctx->previewFormat, tw, th)) {
                rc = imgSetup(&tmp, ctx->previewFormat, tw, th, tw, kEmpty, 1, 1, ctx->mgr);
                if (rc == PLN_OK) rc = imgResizeFront(canvas, nullptr, &tmp, nullptr, ctx->mgr);
                from = &tmp;
            }
            if (rc == PLN_OK) rc = pasteClipped(from, part, bar, at.x, at.y);
            if (rc == PLN_OK && (ctx->flags & 0x1040) == 0x1040) {
                m->captured = 0;
                renewCover(ctx, m, at);
            }
        }
    }
    // The work image starts afresh from the bar on each call, so the preview and the darkened band
    // drawn on it do not pile up in the bar.
    if (rc == PLN_OK) rc = imgCopy(bar, nullptr, &ctx->barWorkImage, ctx->mgr);
    if (rc == PLN_OK) {
        const i32 p[2] = {sat(-i64{ctx->position.x}), ctx->position.y};
        // The preview goes in before captureMarks so that the marks lie on top of it, and before
        // coveredRect, which reads the frameRect set here.
        rc = outFrameRect(bar, &ctx->barWorkImage, pb, p, ctx->axis, &ctx->frameRect, ctx->pool);
    }
    if (rc == PLN_OK && m) rc = captureMarks(ctx, m);
    if (tmp.plane[0]) imgFreePlanes(&tmp, ctx->mgr);
    if (rc == PLN_OK) *haveCovered = coveredRect(ctx, m, tw, th, covered);
    return rc;
}

// The covered part of the work image into the canvas, mirrored left to right.
int cutCanvas(PlnEngine* ctx, const IRect& c, bool withRect, IRect* rectOut) {
    PlaneImage* canvas = &ctx->barCanvas;
    const PlaneImage* work = &ctx->barWorkImage;
    const i32 W = work->width, H = work->height;
    canvas->format = work->format;
    int rc;
    if (withRect) {
        // A block of another size is never reused: the copy gets new pixels.
        if (canvas->width != c.right - c.left || canvas->height != c.bottom - c.top)
            dropPlanes(canvas, ctx->mgr);
        rc = imgCopy(work, &c, canvas, ctx->mgr);
        if (rc == PLN_OK) rc = imgMirrorFlip(canvas, nullptr, IMG_MIRROR, ctx->mgr);
        if (rc == PLN_OK) {
            // The rectangle follows the mirroring: with W 1000, a covered span 100..850 lands on
            // 150..900.
            const i32 left = W - c.right;
            *rectOut = {left, c.top, left + (c.right - c.left), c.bottom};
        }
        return rc;
    }
    if (canvas->width != W || canvas->height != H || !canvas->plane[0]) {
        dropPlanes(canvas, ctx->mgr);
        rc = imgSetup(canvas, work->format, W, H, W, nullptr, 1, 1, ctx->mgr);
        if (rc != PLN_OK) {
            dropPlanes(canvas, ctx->mgr);
            canvas->width = canvas->height = 0;
            return rc;
        }
    }
    // A reused canvas still holds the last mirrored picture, so it is emptied before the covered
    // part goes in; the empty rest has zero chroma and masks as uncovered.
    rc = imgFill(canvas, nullptr, kEmpty, ctx->mgr);
    if (rc == PLN_OK) rc = imgPaste(work, &c, canvas, &c);
    if (rc == PLN_OK) rc = imgMirrorFlip(canvas, nullptr, IMG_MIRROR, ctx->mgr);
    return rc;
}

// thumbImage becomes the inset crop of the canvas across the sweep.
int insetCrop(PlnEngine* ctx) {
    PlaneImage* canvas = &ctx->barCanvas;
    PlaneImage* thumb = &ctx->thumbImage;
    const double i = ctx->insetRatio;
    const bool x = ctx->axis != 3;
    const i64 n = x ? canvas->height : canvas->width;
    // An inset outside 0..1 keeps the crop inside the canvas.
    const i64 from = clampI(evenDown(truncF(i * 0.5 * static_cast<double>(n) + 0.5)), 0, n);
    const i64 count = clampI(evenDown(truncF((1.0 - i) * static_cast<double>(n) + 1.0)), 0,
                             n - from);
    if (count < 1) return PLN_ERR_ARG;
    const IRect r = x ? rectOf(0, from, canvas->width, from + count)
                      : rectOf(from, 0, from + count, canvas->height);
    if (thumb->width != r.right - r.left || thumb->height != r.bottom - r.top ||
        thumb->format != canvas->format)
        dropPlanes(thumb, ctx->mgr);
    const int rc = imgCopy(canvas, &r, thumb, ctx->mgr);
    if (rc != PLN_OK) return rc;
    if (x)
        ctx->barRect.bottom = sat(i64{ctx->barRect.top} + count);
    else
        ctx->barRect.right = sat(i64{ctx->barRect.left} + count);
    return PLN_OK;
}

}  // namespace

bool outResizeCopies(const PlaneImage* src, u32 format, i32 width, i32 height) {
    if (!src) return false;
    // At one size the three-plane and two-plane resizers copy every pixel of
    // even-sized images; the packed 4:2:2 one filters its chroma even then.
    const u32 f = src->format;
    return (f == 0x601 || f == 0x605 || f == 0x801 || f == 0x802) && format == f &&
           src->width == width && src->height == height && width % 2 == 0 && height % 2 == 0 &&
           src->plane[0];
}

int outFrameRect(const PlaneImage* bar, PlaneImage* dst, const PlaneImage* frame, const i32 pos[2],
                 i32 axis, IRect* rect, ThreadPool* pool) {
    (void)pool;
    if (!bar || !dst || !frame || !pos || !rect) return PLN_ERR_ARG;
    const i64 W = bar->width, H = bar->height, fw = frame->width, fh = frame->height;
    i64 l, t;
    if (axis == 2) {
        // pos runs from the bar's centre to the frame's centre: W 1000, fw 200 and pos 50 give l =
        // 450. The clamp holds the frame's centre within the bar's length plus half a frame on
        // either side of zero, which bounds l for extreme positions.
        const i64 lim = W + fw / 4 * 2;
        l = evenDown(clampI(pos[0] + W / 2, -lim, lim) - fw / 2);
        t = pos[1];
    } else if (axis == 3) {
        const i64 lim = H + fh / 4 * 2;
        l = pos[0];
        t = evenDown(clampI(pos[1] + H / 2, -lim, lim) - fh / 2);
    } else {
        return PLN_ERR_ARG;
    }
    const i64 r = l + fw, b = t + fh;
    const i64 cl = maxI(l, 0), ct = maxI(t, 0), cr = minI(r, dst->width), cb = minI(b, dst->height);
    // The test looks at the rectangle the caller passes in, which composeBar keeps from the last
    // call. A frame wholly outside dst leaves a zero-sized one, so the next call takes the
    // unclipped branch.
    if (rectIsEmpty(rect))
        *rect = rectOf(l, t, r, b);
    else
        *rect = rectOf(cl, ct, maxI(cr, cl), maxI(cb, ct));
    if (cr <= cl || cb <= ct) return PLN_OK;
    const IRect sr = rectOf(cl - l, ct - t, cr - l, cb - t);
    const IRect dr = rectOf(cl, ct, cr, cb);
    return imgPaste(frame, &sr, dst, &dr);
}

int outArrowRect(const PlaneImage* bar, PlaneImage* dst, const PlaneImage* frame, const i32 a[2],
                 const i32 b[2], i32 direction, i32 skip, MemMgr mgr) {
    if (!bar || !dst || !frame || !a || !b) return PLN_ERR_ARG;
    if (skip) return PLN_OK;
    const i64 W = bar->width, H = bar->height, fw = frame->width, fh = frame->height;
    i64 l, t, r, bt;
    switch (direction) {
    case 0:
        // The band runs between the leading edges of the frame at b and at a, here the right
        // edges. With W 1000, fw 200, b 0 and a 120 it is 600..720. Across the sweep it covers the
        // frame's own extent at a.
        l = minI(b[0] + fw / 2 + W / 2, W), r = minI(a[0] + fw / 2 + W / 2, W);
        t = a[1], bt = i64{a[1]} + fh;
        break;
    case 1:
        l = minI(a[0] - fw / 2 + W / 2, W), r = minI(b[0] - fw / 2 + W / 2, W);
        t = a[1], bt = i64{a[1]} + fh;
        break;
    case 2:
        t = minI(b[1] + fh / 2 + H / 2, H), bt = minI(a[1] + fh / 2 + H / 2, H);
        l = a[0], r = i64{a[0]} + fw;
        break;
    case 3:
        t = minI(a[1] - fh / 2 + H / 2, H), bt = minI(b[1] - fh / 2 + H / 2, H);
        l = a[0], r = i64{a[0]} + fw;
        break;
    default: return PLN_ERR_ARG;
    }
    l = evenDown(l), t = evenDown(t), r = evenDown(r), bt = evenDown(bt);
    const i64 DW = dst->width, DH = dst->height;
    int rc = PLN_OK;
    // When a lies behind b the span is reversed and nothing is darkened, but the part beyond is
    // still emptied below.
    if (l <= r && t <= bt) {
        const i64 cl = clampI(l, 0, DW), cr = clampI(r, 0, DW);
        const i64 ct = clampI(t, 0, DH), cb = clampI(bt, 0, DH);
        if (cr > cl && cb > ct) {
            const IRect band = rectOf(cl, ct, cr, cb);
            const float dim[3] = {0.5f, 1.0f, 1.0f};
            rc = imgApplyGains(dst, &band, dim, mgr);
            if (rc != PLN_OK) return rc;
        }
    }
    // The part beyond starts at the leading edge of the frame at a and takes the whole extent
    // across the sweep, 720..1000 in the example for direction 0. The default case stands for
    // direction 3, as other values have returned above.
    IRect beyond{};
    switch (direction) {
    case 0: beyond = rectOf(clampI(r, 0, DW), 0, DW, DH); break;
    case 1: beyond = rectOf(0, 0, clampI(l, 0, DW), DH); break;
    case 2: beyond = rectOf(0, clampI(bt, 0, DH), DW, DH); break;
    default: beyond = rectOf(0, 0, DW, clampI(t, 0, DH)); break;
    }
    if (!rectIsEmpty(&beyond)) rc = imgFill(dst, &beyond, kEmpty, mgr);
    return rc;
}

int outCoverageMask(PlaneImage* canvas, i64* maskBytes, MemMgr mgr) {
    if (!canvas || !maskBytes) return PLN_ERR_ARG;
    const i64 pitch = canvas->plane[0] ? canvas->pitch[0] : 0;
    const i64 rows = canvas->plane[0] ? canvas->height : 0;
    const i64 bytes = pitch > 0 && rows > 0 ? pitch * rows : 0;
    if (canvas->plane[3] && *maskBytes != bytes) {
        VzMemFree(mgr, canvas->plane[3]);
        canvas->plane[3] = nullptr;
        *maskBytes = 0;
    }
    canvas->pitch[3] = 0;
    if (bytes == 0) return PLN_OK;
    if (!canvas->plane[3]) {
        canvas->plane[3] = static_cast<u8*>(VzMemAlloc(mgr, bytes));
        if (!canvas->plane[3]) return PLN_ERR_NOMEM;
        *maskBytes = bytes;
    }
    canvas->pitch[3] = static_cast<i32>(pitch);
    if ((canvas->format != 0x801 && canvas->format != 0x802) || !canvas->plane[1]) {
        VzMemSet(canvas->plane[3], 0, bytes);
        return PLN_OK;
    }
    // Both columns of a pair follow its first chroma byte; an odd last column
    // takes the byte past it too while the row has one; the rest of a row is 0.
    const i64 w = minI(canvas->width, pitch);
    const i64 pairs = w / 2;
    // With w 5 and pitch 8 there are 2 pairs and set is 6, so columns 4 and 5 follow c[4] while 6
    // and 7 are zeroed; with pitch 5 set stays 5.
    const i64 set = (w & 1) ? minI(w + 1, pitch) : w;
    for (i64 y = 0; y < rows; ++y) {
        // One chroma row serves two picture rows: rows 6 and 7 both read chroma row 3.
        const u8* c = canvas->plane[1] + (y / 2) * canvas->pitch[1];
        u8* mrow = canvas->plane[3] + y * pitch;
        for (i64 i = 0; i < pairs; ++i) {
            const u8 v = c[2 * i] != 0 ? 0xFF : 0;
            mrow[2 * i] = v;
            mrow[2 * i + 1] = v;
        }
        if (set > 2 * pairs) VzMemSet(mrow + 2 * pairs, c[2 * pairs] != 0 ? 0xFF : 0, set - 2 * pairs);
        if (pitch > set) VzMemSet(mrow + set, 0, pitch - set);
    }
    return PLN_OK;
}

int outComposeThumbnail(PlnEngine* ctx, bool withRect) {
    if (!ctx) return PLN_ERR_ARG;
    IRect c{};
    bool haveC = false;
    // Starting from the present barRect keeps it for withRect when nothing is covered or a step
    // fails.
    IRect rect = ctx->barRect;
    int rc = composeBar(ctx, &c, &haveC);
    if (rc == PLN_OK && haveC) rc = cutCanvas(ctx, c, withRect, &rect);
    PlaneImage* canvas = &ctx->barCanvas;
    const int mrc = outCoverageMask(canvas, &ctx->maskBytes, ctx->mgr);
    if (rc == PLN_OK) rc = mrc;
    // barRect has to be set before insetCrop, which trims it in place.
    ctx->barRect = withRect ? rect : IRect{0, 0, canvas->width, canvas->height};
    ctx->thumbOut = canvas->plane[0] ? canvas : nullptr;
    const double i = ctx->insetRatio;
    if ((i < 0 ? -i : i) > 0.001 && canvas->plane[0]) {
        // A failed crop leaves thumbOut on the uncropped canvas and reports its code only if
        // nothing failed earlier.
        const int irc = insetCrop(ctx);
        if (irc == PLN_OK)
            ctx->thumbOut = &ctx->thumbImage;
        else if (rc == PLN_OK)
            rc = irc;
    }
    return rc;
}
