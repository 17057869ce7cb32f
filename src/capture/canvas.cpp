/*
 * Grows a panorama preview by blending each new preview image into a long canvas along one sweep
 * direction: 0 adds to the right, 1 to the left, 2 downwards, 3 upwards. canvasCreate pastes the
 * first preview at the starting end; canvasPlaceFrame refuses a side that has no canvas yet. For
 * each frame it turns the displacement into a seam band, has canvasCheckPlace trim it, cross-fades
 * it, pastes the rest and stores the new rectangles. Those rectangles, kept in the MosaicSide, are
 * the state that links one frame to the next. Directions 1 and 3 use side 1, whose destination is
 * measured from the far end and so is zero or negative.
 */
#include "canvas.h"

#include "capfeed.h"
#include "engine.h"
#include "image.h"
#include "imgcopy.h"
#include "crossfade.h"
#include "mosaic.h"
#include "numeric.h"
#include "sizeplan.h"

namespace {

// A black canvas of w x h in the preview's format, pitch = width; an old
// canvas of another size is freed first.
int sideCanvas(MosaicSide* side, u32 format, i32 w, i32 h) {
    if (w < 1 || h < 1) return PLN_ERR_ARG;
    PlaneImage*& c = side->canvas;
    // A canvas whose size and format still match is kept and only set up again below, so a restart
    // with the same geometry does not reallocate.
    if (c && (c->width != w || c->height != h || c->format != format)) imgDestroy(&c, side->mgr);
    if (!c) {
        c = imgCreate(format, w, h, w, 1, side->mgr);
        if (!c) return PLN_ERR_ARG;
    }
    const u8 black[3] = {0, 0, 0};
    if (imgSetup(c, format, w, h, w, black, 0, 0, side->mgr) != PLN_OK) return PLN_ERR_ARG;
    return PLN_OK;
}

// Pastes the preview at the canvas end of the direction and stores the
// side's rectangles (side 1's relative to its far end).
int pasteFirst(MosaicSide* side, const PlaneImage* preview, i32 dir) {
    const i32 w = preview->width, h = preview->height;
    // The across size of D comes from the canvas. canvasCreate gives it the preview's across size,
    // so S and D match in size.
    const i32 cw = side->canvas->width, ch = side->canvas->height;
    IRect D{};
    switch (dir) {
    case 0: D = {0, 0, w, ch}; break;
    case 1: D = {cw - w, 0, cw, ch}; break;
    case 2: D = {0, 0, cw, h}; break;
    case 3: D = {0, ch - h, cw, ch}; break;
    default: return PLN_ERR_ARG;
    }
    const IRect S{0, 0, w, h};
    const int rc = imgPaste(preview, &S, side->canvas, &D);
    if (rc != PLN_OK) return rc;
    // The paste needed real canvas coordinates, but what is stored counts back from the far end.
    // With a canvas 1000 wide and a preview 200 wide, the paste goes to 800..1000 and the stored
    // range is -200..0.
    if (dir == 1) D = {-w, 0, 0, ch};
    if (dir == 3) D = {0, -h, cw, 0};
    side->srcRect = S;
    side->dstRect = D;
    side->canvasState = dir;
    return PLN_OK;
}

// Rounds towards minus infinity, unlike plain integer division, because side 1 coordinates can be
// negative: down(-5, 4) is -8 and up(5, 4) is 8. The multiple m must be positive.
i32 down(i32 v, i32 m) { return v >= 0 ? v / m * m : -((-v + m - 1) / m * m); }
i32 up(i32 v, i32 m) { return -down(-v, m); }

IRect transpose(const IRect& r) { return {r.top, r.left, r.bottom, r.right}; }

}  // namespace

// Prepares canvases according to plan->flags. With a bit of 0x30 set, the direction is known and
// one side gets the full length. With 0x40, a direction of -1 prepares both sides, and a later
// call with a real direction flushes the side that is not going to grow. Other combinations return
// PLN_OK without creating anything.
int canvasCreate(PlnEngine* engine, SweepHandle* sweep, MosaicPlan* plan, const PlaneImage* preview,
                 const PlaneImage* canvasGeometry, ThreadPool* pool) {
    (void)engine, (void)pool;
    if (!plan || !preview || !canvasGeometry || !preview->plane[0]) return PLN_ERR_ARG;
    const i32 w = preview->width, h = preview->height;
    // Only the length along the sweep is taken from canvasGeometry; the across size and the format
    // come from the preview.
    const i32 L = plan->axis == 3 ? canvasGeometry->height : canvasGeometry->width;
    const u32 fmt = preview->format;
    MosaicSide* s1 = &plan->side[MOSAIC_SIDE_1];
    MosaicSide* s2 = &plan->side[MOSAIC_SIDE_2];
    const i32 dir = plan->curDir;
    int rc;
    if (plan->flags & 0x30) {
        MosaicSide* s = (dir == 1 || dir == 3) ? s1 : s2;
        switch (dir) {
        case 0:
        case 1: rc = sideCanvas(s, fmt, L, h); break;
        case 2:
        case 3: rc = sideCanvas(s, fmt, w, L); break;
        default: return PLN_OK;
        }
        return rc != PLN_OK ? rc : pasteFirst(s, preview, dir);
    }
    if (!(plan->flags & 0x40)) return PLN_OK;
    if (dir == -1) {
        if (plan->axis != 2 && plan->axis != 3) return PLN_OK;
        const bool x = plan->axis == 2;
        // Each of the two sides gets half of preview plus full length, rounded down to an even
        // number. For w = 200 and L = 1001 this is 1201 / 4 * 2 = 600.
        const i32 len = ((x ? w : h) + L) / 4 * 2;
        if ((rc = sideCanvas(s1, fmt, x ? len : w, x ? h : len)) != PLN_OK) return rc;
        if ((rc = sideCanvas(s2, fmt, x ? len : w, x ? h : len)) != PLN_OK) return rc;
        // Side 1 grows towards the start of the axis, so its preview sits at the far end, while
        // side 2 starts at the near end and grows the other way.
        if ((rc = pasteFirst(s1, preview, x ? 1 : 3)) != PLN_OK) return rc;
        return pasteFirst(s2, preview, x ? 0 : 2);
    }
    if (dir < 0 || dir > 3) return PLN_OK;
    const i32 step[2] = {plan->stepX, plan->stepY};
    MosaicSide* finished = (dir == 1 || dir == 3) ? s2 : s1;
    // The flushed side is the one opposite to the chosen direction. The active side takes the new
    // direction as its state even when the flush fails, and the flush result is still returned.
    rc = sideFlushPending(sweep, finished, step, plan->flags, &plan->fed);
    ((dir == 1 || dir == 3) ? s1 : s2)->canvasState = dir;
    return rc;
}

// Shortens a band to a multiple of a power of two, so that it spans 8 to 16 steps of that size.
// For n = 100 the shifts give 100, 50, 25, so k = 3 and the result is 96. Values below 17,
// negative ones included, pass unchanged.
i32 canvasBandBits(i32 n) {
    if (n < 17) return n;
    i32 k = 1;
    while ((n >> (k - 1)) > 33) ++k;
    return (n >> k) << k;
}

// Trims the seam band to the allowed width, to the alignment and to the canvas. It works on local
// copies and writes S and D only on success, so a rejected placement leaves the caller's
// rectangles as they were.
int canvasCheckPlace(IRect* S, IRect* D, i32 band, i32 direction, i32 minExtent, i32 canvasLength,
                     i32 previewWidth, i32 previewHeight) {
    if (!S || !D || direction < 0 || direction > 3) return CANVAS_BAD_RECT;
    const bool y = direction >= 2;
    // Directions 2 and 3 run as 0 and 1 on the transposed rectangles.
    IRect s = y ? transpose(*S) : *S, d = y ? transpose(*D) : *D;
    // Along the sweep, horizontal edges are aligned to 4 pixels and vertical ones to 2.
    const i32 m4 = y ? 2 : 4;
    const bool farEnd = direction == 1 || direction == 3;
    const i32 across = y ? previewWidth : previewHeight;

    const i32 m = s.right - s.left;
    i32 width, offset;
    if (m <= band) {
        offset = 0;
        width = down(m, m4);
    } else {
        // A band that is too wide is narrowed around its middle. With s.left = 10, s.right = 110
        // and band = 50, width is 48 and offset 26, so the source becomes 36..84.
        width = down(band, m4);
        offset = (m - width) / 2;
    }
    const i32 oldLeft = s.left;
    s.left = up(s.left + offset, m4);
    const i32 r = down(s.right, m4);
    s.right = r < s.left + width ? r : s.left + width;
    // D moves by the same amount as S, including the rounding; otherwise the preview would shift
    // against the canvas.
    d.left += s.left - oldLeft;
    d.right = d.left + (s.right - s.left);

    if ((s.bottom - s.top) % 2 != 0) {
        s.bottom -= 1;
        d.bottom -= 1;
    }

    // The near end keeps D within 0..canvasLength, the far end within -canvasLength..0. Whatever D
    // loses is taken from the same edge of S, in aligned steps.
    if (!farEnd) {
        if (d.left < 0) {
            d.left = 0;
            s.left = s.right - down(d.right, m4);
        }
        if (d.right > canvasLength) {
            d.right = canvasLength;
            s.right = s.left + down(canvasLength - d.left, m4);
        }
    } else {
        if (d.right >= 1) {
            d.right = 0;
            s.right = s.left + down(-d.left, m4);
        }
        if (d.left < -canvasLength) {
            d.left = -canvasLength;
            s.left = s.right - down(d.right + canvasLength, m4);
        }
    }

    // A short band is not rejected at once, since canvasPaste widens the strip to the whole
    // overlap across. The same overlap is measured here, with one across size for preview and
    // canvas. For across = 480, s = 100..400 and d = 120..420 it is 460 rows, enough for a
    // minExtent of 400.
    if (d.bottom - d.top < minExtent) {
        const i32 start = s.top - d.top > 0 ? s.top - d.top : 0;
        const i32 lim = across - d.bottom + s.bottom;
        i32 height = (across < lim ? across : lim) - start;
        height -= height % 2 != 0 ? (height > 0 ? 1 : -1) : 0;
        if (height < minExtent) return CANVAS_BAD_RECT;
    }
    if (s.left > s.right || s.top > s.bottom || d.left > d.right || d.top > d.bottom)
        return CANVAS_BAD_RECT;
    *S = y ? transpose(s) : s;
    *D = y ? transpose(d) : d;
    return PLN_OK;
}

namespace {

i32 minI(i32 a, i32 b) { return a < b ? a : b; }
i32 maxI(i32 a, i32 b) { return a > b ? a : b; }
i32 evenTowardZero(i32 v) { return v - v % 2; }

// D of side 1 is held relative to the canvas's far end.
IRect toCanvas(const IRect& d, i32 direction, const PlaneImage* canvas) {
    IRect r = d;
    if (direction == 1) r.left += canvas->width, r.right += canvas->width;
    if (direction == 3) r.top += canvas->height, r.bottom += canvas->height;
    return r;
}

IRect fromCanvas(const IRect& d, i32 direction, const PlaneImage* canvas) {
    // Inverse of toCanvas, needed before a pasted rectangle goes back into the side's state.
    IRect r = d;
    if (direction == 1) r.left -= canvas->width, r.right -= canvas->width;
    if (direction == 3) r.top -= canvas->height, r.bottom -= canvas->height;
    return r;
}

}  // namespace

// Cross-fades the band between canvas and preview. It has to run before canvasPaste, which
// overwrites the canvas's old pixels across the band.
int canvasScaleRegion(PlaneImage* canvas, const IRect* D, PlaneImage* preview, const IRect* S,
                      i32 direction, MemMgr mgr) {
    if (!canvas || !D || !preview || !S) return PLN_ERR_ARG;
    // The view is the image lying to the right of or below the seam: the preview when growing
    // right or down, the canvas when growing left or up. The rectangle is applied to a local copy,
    // so the caller's image struct keeps its full size.
    PlaneImage view = (direction == 0 || direction == 2) ? *preview : *canvas;
    const int rc = imgApplyRect(&view, (direction == 0 || direction == 2) ? S : D);
    if (rc != PLN_OK) return rc;
    return imgCrossFade(canvas, preview, D, S, &view, static_cast<u32>(direction), 0, mgr);
}

// Extends the band to the edge of the accepted area in the growing direction, clips it at the
// canvas end and pastes it. Sp and Dp return the new extent along the sweep, while lastPasted gets
// the rectangle really used, which may be larger across. D must be in canvas coordinates here.
int canvasPaste(const PlaneImage* preview, const IRect* acceptRect, IRect* Sp, PlaneImage* canvas,
                IRect* Dp, IRect* lastPasted, i32 direction) {
    if (!preview || !acceptRect || !Sp || !canvas || !Dp || !lastPasted) return PLN_ERR_ARG;
    IRect& S = *Sp;
    IRect& D = *Dp;
    const i32 cw = canvas->width, ch = canvas->height;
    switch (direction) {
    case 0:
        S.right = acceptRect->right;
        // With S.left = 300, an accepted right edge of 640, D.left = 800 and cw = 1000, the strip
        // would end at 1140. S.right is cut to 500 and D.right becomes 1000.
        if (D.left + (S.right - S.left) > cw) S.right = S.left - D.left + cw;
        D.right = D.left - S.left + S.right;
        break;
    case 1:
        S.left = acceptRect->left;
        if (D.right + S.left - S.right < 0) S.left = S.right - D.right;
        D.left = D.right - S.right + S.left;
        break;
    case 2:
        S.bottom = acceptRect->bottom;
        if (D.top + (S.bottom - S.top) > ch) S.bottom = S.top - D.top + ch;
        D.bottom = D.top - S.top + S.bottom;
        break;
    case 3:
        S.top = acceptRect->top;
        if (D.bottom + S.top - S.bottom < 0) S.top = S.bottom - D.bottom;
        D.top = D.bottom - S.bottom + S.top;
        break;
    default: return PLN_ERR_ARG;
    }
    IRect src = S, dst = D;
    if (direction <= 1) {
        // The difference between S and D gives the across shift; the strip is then widened to all
        // rows both images share. With 480 rows each, S.top = 0, D.top = 12, S.bottom = 468 and
        // D.bottom = 480, source rows 0..468 go to 12..480.
        const i32 s0 = maxI(S.top - D.top, 0), d0 = maxI(D.top - S.top, 0);
        const i32 n = evenTowardZero(minI(preview->height, ch - D.bottom + S.bottom) - s0);
        src.top = s0, src.bottom = s0 + n;
        dst.top = d0, dst.bottom = d0 + n;
    } else {
        const i32 s0 = maxI(S.left - D.left, 0), d0 = maxI(D.left - S.left, 0);
        const i32 n = evenTowardZero(minI(preview->width, cw - D.right + S.right) - s0);
        src.left = s0, src.right = s0 + n;
        dst.left = d0, dst.right = d0 + n;
    }
    *lastPasted = dst;
    return imgPaste(preview, &src, canvas, &dst);
}

namespace {

// The across-sweep step on rows (directions 0, 1): q the displacement across,
// ext the tracking extent across.
void acrossRows(IRect* S, IRect* D, const IRect& S0, const IRect& D0, i32 q, i32 ext) {
    // The source rows move by q while D stays, and rows pushed past ext are dropped from both. For
    // 0..480 and ext = 480, q = 10 gives S = 10..480 and D = 0..470.
    if (q >= 0 || S0.top >= -q) {
        D->top = D0.top;
        D->bottom = D0.bottom;
        if (q >= 0 && S0.bottom + q > ext) D->bottom -= S0.bottom + q - ext;
        S->top = S0.top + q;
        S->bottom = S->top + (D->bottom - D->top);
    } else {
        // The shift would put the source above row 0, so it is held at 0 and D starts lower
        // instead. With the same 0..480, q = -10 gives S = 0..470 and D = 10..480.
        S->top = 0;
        D->top = D0.top - (S0.top + q);
        D->bottom = D0.bottom;
        S->bottom = D->bottom - D->top;
    }
}

IRect swapXY(const IRect& r) { return {r.top, r.left, r.bottom, r.right}; }

}  // namespace

// Places one preview on the active side and updates that side's rectangles and position. A side
// that is done skips the placement but still refreshes the pending offsets and the work
// rectangles. A failed placement leaves the stored rectangles unchanged, so the next frame
// continues from the last good one.
int canvasPlaceFrame(PlnEngine* engine, SizePlan* sizes, MosaicPlan* plan, PlaneImage* preview,
                     const IRect* acceptRect, const IPoint* displacement, const PlaneImage* frame,
                     ThreadPool* pool, float scale) {
    (void)pool;
    if (!engine || !sizes || !plan || !preview || !acceptRect || !displacement) return PLN_ERR_ARG;
    const i32 dir = sizes->direction;
    if (dir < 0 || dir > 3) return PLN_ERR_ARG;
    MosaicSide* side = &plan->side[(dir == 1 || dir == 3) ? MOSAIC_SIDE_1 : MOSAIC_SIDE_2];
    if (!side->canvas) return PLN_ERR_ARG;
    PlaneImage* canvas = side->canvas;
    const bool alongX = dir <= 1;
    IRect S0 = side->srcRect, D0 = side->dstRect;
    side->canvasState = dir;
    const IPoint P = *displacement;
    int rc = PLN_OK;

    if (!side->done) {
        // The full frame is held before anything is drawn, and if that fails the preview is not
        // placed either.
        if (!(plan->flags & 0x1000) && frame) rc = sideHoldFrame(frame, side, scale);
        if (rc == PLN_OK) {
            // Along-sweep steps on transposed rectangles for directions 2 and 3,
            // with -P.y in the place of P.x.
            const i32 cw = alongX ? sizes->trackWidth : sizes->trackHeight;
            const i32 ch = alongX ? sizes->trackHeight : sizes->trackWidth;
            const i32 px = alongX ? P.x : -P.y;
            const i32 py = alongX ? P.y : -P.x;
            const i32 cap = (alongX ? sizes->seamCapX : sizes->seamCapY) / 2;
            const IRect s0 = alongX ? S0 : swapXY(S0), d0 = alongX ? D0 : swapXY(D0);
            const IRect acc = alongX ? *acceptRect : swapXY(*acceptRect);
            const bool far = dir == 1 || dir == 3;
            IRect S = acc, D = d0;
            if (!far) {
                // The canvas's filled edge lies at the accepted edge minus px in the new preview,
                // so S becomes the overlap of the old and new images.
                S.right = minI(S.right - px, cw);
                D.left = maxI(0, D.right - (S.right - S.left));
                S.left = maxI(S.left, 0);
            } else {
                S.left = maxI(acc.left - px, 0);
                D.right = minI(0, d0.left + (S.right - S.left));
                S.right = minI(S.right, cw);
            }
            // The seam is centred in the overlap, and its half width is limited by both ends of
            // the overlap and by the cap. With cw = 640, px = 40, an accepted range of 0..640 and
            // cap = 32, c is 300 and S becomes 268..332. If the canvas is filled up to 640, D
            // becomes 308..372.
            const i32 c = (cw - px) / 2;
            const i32 hw = minI(minI(c - S.left, S.right - c), cap);
            const i32 nl = evenTowardZero(c - hw);
            if (!far) {
                D.left += nl - S.left;
                S.left = nl;
                S.right = nl + 2 * hw;
                D.right = D.left + (S.right - S.left);
            } else {
                D.right += nl + 2 * hw - S.right;
                D.left = D.right - 2 * hw;
                S.left = nl;
                S.right = nl + 2 * hw;
            }
            i32 n = S.right - S.left;
            // A negative length means there is no overlap to blend. This case ends before the
            // position is advanced.
            if (n < 0) {
                rc = PLN_ERR_ARG;
            } else {
                n = canvasBandBits(n);
                S.right = S.left + n;
                D.right = D.left + n;
                acrossRows(&S, &D, s0, d0, py, ch);
                const i32 hs = S.bottom - S.top, hd = D.bottom - D.top;
                if (hs < 0 || hd < 0 || hs != hd || S.bottom > ch || D.bottom > ch || S.top < 0 ||
                    D.top < 0)
                    rc = CANVAS_BAD_RECT;
            }
            if (rc == PLN_OK) {
                // The position advances as soon as the rectangles are valid, even if a later step
                // rejects the placement, and also after CANVAS_BAD_RECT below. The camera has
                // moved in either case, so later offsets must include this step.
                side->pos.x += P.x;
                side->pos.y += P.y;
                const i32 across = alongX ? preview->height : preview->width;
                if (dir == 0) {
                    // The band must touch pixels already on the canvas. A start beyond the filled
                    // edge is a gap; a band that only sticks out is cut. With d0.right = 640, a D
                    // of 620..660 becomes 620..640 and S loses the same 20 pixels.
                    if (D.left > d0.right)
                        rc = CANVAS_GAP;
                    else if (D.right > d0.right)
                        S.right -= D.right - d0.right, D.right = d0.right;
                } else if (dir == 1) {
                    if (D.left > d0.right || D.right > d0.right) rc = CANVAS_COVERED;
                } else if (dir == 2) {
                    if (D.right < d0.left || D.left < d0.left) rc = CANVAS_COVERED;
                } else {
                    if (D.right < d0.left)
                        rc = CANVAS_GAP;
                    else if (D.left < d0.left)
                        S.left += d0.left - D.left, D.left = d0.left;
                }
                if (rc == PLN_OK && alongX && S.bottom > across) {
                    D.bottom -= S.bottom - across;
                    S.bottom = across;
                }
                if (rc == PLN_OK && !alongX && S.top < 0) {
                    D.top -= S.top;
                    S.top = 0;
                }
            } else if (rc == CANVAS_BAD_RECT) {
                side->pos.x += P.x;
                side->pos.y += P.y;
            }
            if (rc == PLN_OK) {
                IRect rs = alongX ? S : swapXY(S), rd = alongX ? D : swapXY(D);
                const i32 band = alongX ? sizes->bandX : sizes->bandY;
                const i32 minExt = alongX ? sizes->minPasteHeight : sizes->minPasteWidth;
                const i32 len = alongX ? canvas->width : canvas->height;
                rc = canvasCheckPlace(&rs, &rd, band, dir, minExt, len, sizes->trackWidth,
                                      sizes->trackHeight);
                IRect cd = toCanvas(rd, dir, canvas);
                if (rc == PLN_OK) rc = canvasScaleRegion(canvas, &cd, preview, &rs, dir, plan->mgr);
                IRect pasted{};
                if (rc == PLN_OK)
                    rc = canvasPaste(preview, acceptRect, &rs, canvas, &cd, &pasted, dir);
                if (rc == PLN_OK) {
                    // Only the across edges and the growing edge are stored. The along-sweep edges
                    // of the source are not carried over, because the next frame derives them from
                    // acceptRect.
                    rd = fromCanvas(cd, dir, canvas);
                    sizes->lastPaste = pasted;
                    if (alongX) {
                        S0.top = rs.top, S0.bottom = rs.bottom;
                        D0.top = rd.top, D0.bottom = rd.bottom;
                        if (dir == 0)
                            D0.right = rd.right;
                        else
                            D0.left = rd.left;
                    } else {
                        S0.left = rs.left, S0.right = rs.right;
                        D0.left = rd.left, D0.right = rd.right;
                        if (dir == 2)
                            D0.bottom = rd.bottom;
                        else
                            D0.top = rd.top;
                    }
                }
            }
        }
    }
    if (side->pending.image.plane[0]) {
        // Offsets are scaled from the summed position rather than added up frame by frame, so
        // rounding errors do not accumulate.
        side->pending.offsetX = pln::cvtRoundF32ToI32(static_cast<float>(side->pos.x) * scale);
        side->pending.offsetY = pln::cvtRoundF32ToI32(static_cast<float>(side->pos.y) * scale);
    }
    side->srcRect = S0;
    side->dstRect = D0;
    sizes->workSrc = S0;
    sizes->workDst = D0;
    // The side is done once its growing edge reaches the canvas end. For side 1 that edge is
    // negative: a canvas 1000 wide is full when D0.left is -1000.
    if ((dir == 0 && D0.right >= canvas->width) || (dir == 2 && D0.bottom >= canvas->height) ||
        (dir == 1 && canvas->width <= -D0.left) || (dir == 3 && canvas->height <= -D0.top))
        side->done = 1;
    return rc;
}
