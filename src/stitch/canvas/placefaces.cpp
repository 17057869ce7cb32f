// Protected face rectangles of a frame's warped image: each face looked for
// again in a crop around it and boxed from three of its landmarks.
#include "face/aligner/falign.h"
#include "face/face.h"
#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace {

// Fills a frame's slot with one rectangle per face, in the coordinates of its warped image.
// framePlace maps each known face box into that image, detects again in an enlarged crop, and
// aligns landmarks on the hit nearest the crop's centre. landmarkBox turns the landmarks into the
// final box; without a hit, widen enlarges the mapped box instead. The mapped box is stored first,
// so it stands when alignment fails or the loop ends early.
i32 even(i32 v) { return v & ~1; }
i32 clampTo(i32 v, i32 hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Rounding comes before clamping, so an edge beyond an odd limit ends on that limit: 103 with W =
// 101 gives 102, then 101.
IRect evenClamped(const IRect& r, i32 W, i32 H) {
    return IRect{clampTo(even(r.left), W), clampTo(even(r.top), H), clampTo(even(r.right), W),
                 clampTo(even(r.bottom), H)};
}

bool emptyRect(const IRect& r) { return r.left >= r.right || r.top >= r.bottom; }

// Reduces codes 1 to 12 to the four values that landmarkBox tells apart, such as 8 to 4. Anything
// outside that range counts as 1, so entry 0 is never read.
i32 foldCode(i32 c) {
    static const i32 kFold[13] = {1, 1, 2, 3, 4, 1, 2, 2, 4, 4, 3, 3, 1};
    return c >= 1 && c <= 12 ? kFold[c] : 1;
}

// The face box B turned for the canvas by the orientation code.
IRect turnBox(const SweepCore* core, const SweepCanvas* canvas, i32 i, IRect b) {
    // The box is already right for the canvas unless orientFlag is set without remapFlag and the
    // rectangles to turn within are present.
    if (!core->orientFlag || core->remapFlag || !canvas->frameRects2) return b;
    const IRect& r2 = canvas->frameRects2[i].rect;
    const i32 w2 = r2.right - r2.left, h2 = r2.bottom - r2.top;
    IRect o = b;
    // A half turn mirrors both axes. In a 100 by 80 rectangle, {10, 20, 30, 50} becomes {70, 30,
    // 90, 60}; the two quarter turns below also swap width and height.
    if (!core->vertical && core->rotationCode == 2)
        o = IRect{w2 - b.right, h2 - b.bottom, w2 - b.left, h2 - b.top};
    else if (core->vertical && core->rotationCode == 3)
        o = IRect{h2 - b.bottom, b.left, h2 - b.top, b.right};
    else if (core->vertical && core->rotationCode == 1)
        o = IRect{b.top, w2 - b.right, b.bottom, w2 - b.left};
    else
        return b;
    // Only the low side is clamped here; the high side is limited later, by evenClamped for the
    // crop and clampSlot for the stored box.
    o.left = o.left < 0 ? 0 : o.left;
    o.top = o.top < 0 ? 0 : o.top;
    o.right = o.right < 0 ? 0 : o.right;
    o.bottom = o.bottom < 0 ? 0 : o.bottom;
    return o;
}

// The face box widened when the crop holds no detection.
IRect widen(const SweepCore* core, const IRect& B, i32 W, i32 H) {
    const i32 bw = B.right - B.left, bh = B.bottom - B.top;
    IRect o = B;
    if (!core->vertical) {
        // Margins follow the box size: 60 by 80 grows by 10 at each side, 40 at the top and 16 at
        // the bottom.
        o = IRect{B.left - bw / 6, B.top - bh / 2, B.right + bw / 6, B.bottom + bh / 5};
    } else if (core->orientFlag) {
        i32 n = 2;
        // A box at least a twelfth of the width from both sides grows freely. Nearer an edge it
        // grows little, and the side facing away from that edge is pulled in by a third.
        if (B.left >= W / 12 && W - B.right >= W / 12) {
            o.left = B.left - bw / 6;
            o.right = B.right + bw / 6;
        } else {
            o.left = B.left - bw / 18;
            o.right = B.right + bw / 18;
            // Tests the box as already widened. With W = 1200 and a box from 40 to 220, left
            // becomes 30, which is under 100, so right becomes 220 - 60 = 160. A box close to both
            // edges keeps the small margins.
            if (o.left < W / 12 && W - o.right >= W / 12)
                o.right = B.right - bw / 3;
            else if (o.left >= W / 12 && W - o.right < W / 12)
                o.left = B.left + bw / 3;
            n = 6;
        }
        o.top = B.top - bh / n;
        o.bottom = B.bottom + bh / n;
    } else {
        i32 n = 2;
        // The same rule with the axes exchanged: closeness to the top or bottom decides, measured
        // against H / 12.
        if (B.top < H / 12 || H - B.bottom < H / 12) {
            o.top = B.top - bh / 18;
            o.bottom = B.bottom + bh / 18;
            if (o.top >= H / 12 && H - o.bottom < H / 12)
                o.top = B.top + bh / 3;
            else if (o.top < H / 12 && H - o.bottom >= H / 12)
                o.bottom = B.bottom - bh / 3;
            n = 6;
        } else {
            o.top = B.top - bh / 6;
            o.bottom = B.bottom + bh / 6;
        }
        o.left = B.left - bw / n;
        o.right = B.right + bw / n;
    }
    return evenClamped(o, W, H);
}

i32 tr(double v) { return pln::cvtF64ToI32(v); }

// Head-and-shoulders box from landmarks 18, 37 and 67; false for no box.
bool landmarkBox(const SweepCore* core, const float* pts, i32 o, IRect* D) {
    // Points are stored as x, y pairs, so landmark k is at 2k and 2k + 1: number 37 is at 74 and
    // 75.
    const double x18 = pts[36], y18 = pts[37], x37 = pts[74], y37 = pts[75], x67 = pts[134],
                 y67 = pts[135];
    if (!core->vertical) {
        const i32 a = tr(y18), m = tr((y37 + y67) / 2);
        if (o == 1) {
            // The far edge mirrors landmark 18 about the midpoint of 37 and 67, plus a margin q.
            // With y18 = 200 and a midpoint of 120, q is 20 and the box runs from 20 to 220.
            const i32 q = (2 * a - 2 * m) / 8;
            *D = IRect{tr(tr(x37) - 0.375 * (x67 - x37)), 2 * m - a - q,
                       tr(tr(x67) + 0.375 * (x67 - x37)), a + q};
            return true;
        }
        if (o == 4) {
            // The upside-down case: landmark 18 is now the top edge, and 37 and 67 change places
            // from left to right.
            const i32 q = (2 * m - 2 * a) / 8;
            *D = IRect{tr(tr(x67) - 0.375 * (x37 - x67)), a - q, tr(tr(x37) + 0.375 * (x37 - x67)),
                       2 * m - a + q};
            return true;
        }
        // Folded codes 2 and 3 give no box in this layout, so framePlace keeps the mapped one.
        return false;
    }
    if (core->orientFlag) {
        // Extends past the midpoint by four fifths of its distance from landmark 18. For 200 and
        // 120, e is 56 and g is 144, so the box runs from 38 to 209. The code o isn't consulted
        // here.
        const i32 a = tr(y18), m = tr((y67 + y37) / 2), e = m - 4 * (a - m) / 5, g = a - e;
        *D = IRect{tr(tr(x37) - (x67 - x37) / 6), e - g / 8, tr(tr(x67) + (x67 - x37) / 6),
                   a + g / 16};
        return true;
    }
    if (o == 2) {
        // The upright construction laid along x, for a face turned sideways; code 3 below is its
        // mirror image.
        const i32 a = tr(x18), m = tr((x67 + x37) / 2), e = m - 4 * (a - m) / 5, g = a - e;
        *D = IRect{e - g / 8, tr(tr(y67) - (y37 - y67) / 6), a + g / 16,
                   tr(tr(y37) + (y37 - y67) / 6)};
        return true;
    }
    if (o == 3) {
        const i32 a = tr(x18), m = tr((x37 + x67) / 2), e = m + 4 * (m - a) / 5, g = e - a;
        *D = IRect{a - g / 16, tr(tr(y37) - (y67 - y37) / 6), e + g / 8,
                   tr(tr(y67) + (y67 - y37) / 6)};
        return true;
    }
    return false;
}

// Clamps the first n rectangles of the slot into the warped image.
void clampSlot(FaceSlot* S, i32 n, const PlaneImage* img) {
    for (i32 k = 0; k < n; ++k) {
        IRect& r = S->rects[k];
        if (r.left < 0) r.left = 0;
        if (r.top < 0) r.top = 0;
        if (img && r.right > img->width) r.right = img->width;
        if (img && r.bottom > img->height) r.bottom = img->height;
    }
    S->count = n;
}

}  // namespace

int framePlace(SweepCanvas* canvas, i32 i) {
    if (!canvas || !canvas->core || !canvas->slots || !canvas->frameRects || i < 0 ||
        i >= SWEEP_SLOTS)
        return PLN_ERR_ARG;
    SweepCore* core = canvas->core;
    FaceSlot* S = &canvas->slots[i];
    // Reset first, so a return before clampSlot leaves the slot with no faces instead of those of
    // an earlier call.
    S->count = 0;
    const FaceList* faces = core->frames && i < core->maxFrames ? core->frames[i].faces : nullptr;
    if (!faces || faces->count < 1 || !faces->rects) return PLN_OK;
    if (!S->rects || !S->codes) return PLN_ERR_ARG;
    const PlaneImage* warped = core->warpSlots ? static_cast<const PlaneImage*>(core->warpSlots[i])
                                               : nullptr;
    if (!warped) return PLN_ERR_ARG;
    const IRect fp = canvas->frameRects[i].rect;
    const i32 W = fp.right - fp.left, H = fp.bottom - fp.top;
    LockedPool* pool = core->workPool;
    // Faces beyond the slot's capacity are dropped, in list order.
    const i32 n = faces->count < SWEEP_FACE_SLOT ? faces->count : SWEEP_FACE_SLOT;
    for (i32 k = 0; k < n; ++k) {
        const IRect B = turnBox(core, canvas, i, layoutOutline(canvas, &faces->rects[k], i));
        const i32 bw = B.right - B.left, bh = B.bottom - B.top;
        IRect C;
        // The crop adds context around the box, with more above it when the face is expected
        // upright.
        if (!core->vertical || core->orientFlag)
            C = IRect{B.left - bw / 3, B.top - bh / 2, B.right + bw / 3, B.bottom + bh / 3};
        else
            C = IRect{B.left - bw / 3, B.top - bh / 3, B.right + bw / 2, B.bottom + bh / 3};
        C = evenClamped(C, W, H);
        // A crop above 85 percent of the frame in either direction falls back to the plain box;
        // for H = 1000 that means taller than 850.
        if (C.bottom - C.top > 85 * H / 100 || C.right - C.left > 85 * W / 100) C = B;
        // Stored before the search, so each exit that keeps this face has a rectangle to publish.
        S->rects[k] = B;
        S->codes[k] = core->orientFlag ? 1 : (faces->orientations ? faces->orientations[k] : 1);
        if (emptyRect(C) || C.right > warped->width || C.bottom > warped->height) {
            // Also discards the faces handled earlier in this loop, although the call reports
            // success.
            S->count = 0;  // these faces stay unprotected
            return PLN_OK;
        }
        PlaneImage* view = static_cast<PlaneImage*>(poolAlloc(pool, 64));
        if (!view) {
            clampSlot(S, k + 1, warped);
            return PLN_ERR_NOMEM;
        }
        VzMemSet(view, 0, 64);
        // sweepViewRegion refuses a view whose format differs from the source's.
        view->format = warped->format;
        int rc = sweepViewRegion(view, warped, &C);
        FaceList* found = nullptr;
        if (rc == PLN_OK)
            rc = faceDetFacadeProcess(static_cast<FaceEngineFacadeRec*>(core->faceDetector), view,
                                      &found, core->orientFlag ? 5 : core->faceMode, 4, nullptr,
                                      nullptr);
        if (rc != PLN_OK) {
            poolFree(pool, view);
            clampSlot(S, k + 1, warped);
            return rc;
        }
        const i32 cw = C.right - C.left, ch = C.bottom - C.top;
        i32 hits = found ? found->count : 0;
        IRect hit{};
        i32 hitCode = 1;
        if (hits >= 1) {
            i32 best = 0;
            i64 bestD = -1;
            for (i32 d = 0; d < hits; ++d) {
                const IRect& r = found->rects[d];
                // Distance is the sum of horizontal and vertical offsets from the crop's centre.
                // In a 120 by 90 crop, a hit centred on (70, 40) scores 10 + 5 = 15; on equal
                // scores the later hit wins.
                i64 dy = (i64{r.top} + r.bottom) / 2 - ch / 2,
                    dx = (i64{r.left} + r.right) / 2 - cw / 2;
                const i64 dist = (dy < 0 ? -dy : dy) + (dx < 0 ? -dx : dx);
                if (bestD < 0 || dist <= bestD) {
                    bestD = dist;
                    best = d;
                }
            }
            if (hits == 1) best = 0;
            hit = found->rects[best];
            hitCode = found->orientations ? found->orientations[best] : 1;
            hits = 1;
        }
        if (hits == 0) {
            S->rects[k] = widen(core, B, W, H);
        } else {
            FaceAlignResult* res = static_cast<FaceAlignResult*>(
                poolAlloc(pool, 10 * sizeof(FaceAlignResult)));
            FaceRect* fr = static_cast<FaceRect*>(poolAlloc(pool, sizeof(FaceRect)));
            i32* orient = static_cast<i32*>(poolAlloc(pool, sizeof(i32)));
            if (!res || !fr || !orient) {
                poolFree(pool, res);
                poolFree(pool, fr);
                poolFree(pool, orient);
                poolFree(pool, view);
                clampSlot(S, k + 1, warped);  // the faces written so far, not refined
                return PLN_OK;
            }
            VzMemSet(res, 0, 10 * static_cast<i64>(sizeof(FaceAlignResult)));
            *fr = FaceRect{hit.left, hit.top, hit.right - hit.left, hit.bottom - hit.top};
            *orient = core->orientFlag ? 1 : foldCode(hitCode);
            FaceRectList list{fr, 1, orient};
            // The aligner is given plane 0 alone, with the view's size and the pitch of the full
            // image.
            CompactImage ci{view->format, view->plane[0], view->width, view->height,
                            view->pitch[0]};
            // Zero means success. Just one face is passed in, so only res[0] is read.
            if (faceAlignFacadeProcess(static_cast<FaceEngineFacadeRec*>(core->faceAligner), &ci,
                                       &list, 0, 4, res) == 0) {
                IRect D;
                // Landmarks are relative to the crop, so its corner is added back: left 70 in a
                // crop starting at 40 becomes 110. An inverted or empty box is rejected and the
                // mapped one stays.
                if (landmarkBox(core, res[0].points, *orient, &D) && !emptyRect(D))
                    S->rects[k] = IRect{D.left + C.left, D.top + C.top, D.right + C.left,
                                        D.bottom + C.top};
            }
            poolFree(pool, res);
            poolFree(pool, fr);
            poolFree(pool, orient);
        }
        poolFree(pool, view);
    }
    clampSlot(S, n, warped);
    return PLN_OK;
}
