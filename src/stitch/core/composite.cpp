// Composite step: footprint, overlap flag, face regions and guidance maps
// of a registered frame, its warp onto the cylinder into a block of its own
// and its protected face rectangles.
#include "face/face.h"
#include "image.h"
#include "geom.h"
#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "stitch/flow/flowalign.h"
#include "stitch/core/sweepsteps.h"
#include "stitch/warp/cylwarp.h"

namespace {

i64 area(const IRect& r) {
    const i64 a = (i64{r.right} - r.left) * (i64{r.bottom} - r.top);
    return a < 1 ? 0 : a;
}

// Edges are half open, so rectangles that merely touch, such as 0..100 and 100..200, do not
// overlap.
bool overlaps(const IRect& a, const IRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Footprint rectangle and outline points turned for the canvas by the
// orientation code.
void turnForCanvas(const SweepCore* core, IRect* r, i32* pts, i32 count) {
    // Each new edge comes from an old one, so a copy is needed. Negating an axis swaps its two
    // edges to keep them in order: with code 1, left 10, top 20, right 110, bottom 60 becomes 20,
    // -110, 60, -10. Orientation codes without a branch here leave everything as it is.
    const IRect o = *r;
    const u32 code = core->rotationCode;
    if (core->vertical && code == 1) {
        *r = IRect{o.top, -o.right, o.bottom, -o.left};
        for (i32 k = 0; k < count; ++k) {
            const i32 x = pts[2 * k], y = pts[2 * k + 1];
            pts[2 * k] = y;
            pts[2 * k + 1] = -x;
        }
    } else if (core->vertical && code == 3) {
        *r = IRect{-o.bottom, o.left, -o.top, o.right};
        for (i32 k = 0; k < count; ++k) {
            const i32 x = pts[2 * k], y = pts[2 * k + 1];
            pts[2 * k] = -y;
            pts[2 * k + 1] = x;
        }
    } else if (!core->vertical && code == 2) {
        *r = IRect{-o.right, -o.bottom, -o.left, -o.top};
        for (i32 k = 0; k < count; ++k) {
            pts[2 * k] = -pts[2 * k];
            pts[2 * k + 1] = -pts[2 * k + 1];
        }
    }
}

// A footprint folded into the circle is moved by whole circumferences to lie
// within half of one from its neighbour's, so the canvas runs on along a
// sweep past half a turn. Rectangle and outline points are in the
// projection's coordinates, before any turn for the canvas; a footprint
// round the whole circle stays.
void unwrapFootprint(const SweepCore* core, i32 i, IRect* r, i32* pts, i32 count) {
    const SweepCanvas* canvas = core->canvas;
    const i32 j = sweepNeighbourOf(core, i);
    if (j < 0) return;
    // With a turned canvas the unturned rectangles are in frameRects2; comparing with a turned one
    // would mix two coordinate systems.
    const EdgeTable* own = core->orientFlag && canvas->frameRects2 ? canvas->frameRects2
                                                                   : canvas->frameRects;
    const IRect& n = own[j].rect;
    const bool alongY = core->vertical != 0;
    // The circumference in pixels, made even: a focal of 500 gives 3142.
    const i64 C = pln::cvtF64ToI32(6.283185307179586 * core->focal + 0.5) & ~1;
    const i64 lo = alongY ? r->top : r->left, hi = alongY ? r->bottom : r->right;
    if (C < 2 || hi - lo > C - 20) return;
    // Sums of edges are twice the centres, so d is twice the distance and half a circumference
    // shows up as d = C.
    const i64 d = (i64{alongY ? n.top : n.left} + (alongY ? n.bottom : n.right)) - (lo + hi);
    i64 k = 0;
    // Rounds to the nearest whole turn. With C = 3000, a neighbour at 2900..3100 and a footprint
    // at 100..300, d is 5600 and k is 1, which moves the footprint to 3100..3300. The negative
    // side divides positive values because integer division truncates towards zero.
    if (d > C)
        k = (d + C) / (2 * C);
    else if (d < -C)
        k = -((C - d) / (2 * C));
    if (k == 0) return;
    const i32 shift = static_cast<i32>(k * C);
    if (alongY) {
        r->top += shift;
        r->bottom += shift;
    } else {
        r->left += shift;
        r->right += shift;
    }
    // The row edges are later built from these points together with the rectangle, so both must
    // move by the same amount.
    for (i32 p = 0; p < count; ++p) pts[2 * p + (alongY ? 1 : 0)] += shift;
}

void freeFaceRegions(SweepCanvas* canvas, i32 i, LockedPool* pool) {
    if (!canvas->faceRegions || !canvas->faceRegions[i]) return;
    const i32 n = canvas->faceRegionCount ? canvas->faceRegionCount[i] : 0;
    for (i32 k = 0; k < n; ++k) edgeTableFree(&canvas->faceRegions[i][k], pool);
    poolFree(pool, canvas->faceRegions[i]);
    // Pointer and count are reset together, so a repeated step does not free the same regions
    // twice.
    canvas->faceRegions[i] = nullptr;
    if (canvas->faceRegionCount) canvas->faceRegionCount[i] = 0;
}

// The guidance maps of frame i live for one step.
void dropGuideMaps(SweepCore* core, i32 i, i16* weight, i16* guide, LockedPool* pool) {
    // Several guide entries can share one map, so every entry of this frame is cleared before the
    // memory goes.
    for (i32 e = 0; e < core->guideCount && e < SWEEP_GUIDES; ++e)
        if (core->guideFrame[e] == i) core->guideMaps[e] = nullptr;
    poolFree(pool, weight);
    poolFree(pool, guide);
}

// What the step holds besides the warped block, whatever its outcome.
void releaseStep(SweepCore* core, i32 i, i32* pts, i16* weight, i16* guide) {
    LockedPool* pool = core->workPool;
    dropGuideMaps(core, i, weight, guide, pool);
    SweepCanvas* canvas = core->canvas;
    edgeTableFree(&canvas->frameRects[i], pool);
    if (core->orientFlag && canvas->frameRects2) edgeTableFree(&canvas->frameRects2[i], pool);
    poolFree(pool, pts);
}

// Aligns warped frame i (footprint R) to the panorama over their overlap;
// a failed or impossible alignment keeps the frame as warped.
void alignOverlap(SweepCore* core, i32 i, const IRect& R, PlaneImage* warped, BitMask* mask) {
    const SweepCanvas* canvas = core->canvas;
    // Frame 0 has no panorama to align to.
    if (i < 1 || !core->panoImage || !canvas->pano || !warped || !mask) return;
    const IRect& P = canvas->panoRect;
    const IRect& E = canvas->extents;
    IRect O;
    if (!rectIntersect(&O, &P, &R) || !rectIntersect(&O, &O, &E)) return;
    // The same overlap in two systems: A relative to the canvas extents for the panorama, B
    // relative to the footprint for the warped block. With E.left = -50 and R.left = O.left = 200,
    // A starts at 250 and B at 0.
    const IRect A{O.left - E.left, O.top - E.top, O.right - E.left, O.bottom - E.top};
    const IRect B{O.left - R.left, O.top - R.top, O.right - R.left, O.bottom - R.top};
    i32 dir;
    // Doubled centres tell which side of the panorama the frame is on. The sweep counts as up and
    // down just for a vertical one on an unturned canvas; equal centres go to below or right.
    if (core->vertical && !core->orientFlag)
        dir = i64{R.top} + R.bottom < i64{P.top} + P.bottom ? FLOW_DIR_ABOVE : FLOW_DIR_BELOW;
    else
        dir = i64{R.left} + R.right < i64{P.left} + P.right ? FLOW_DIR_LEFT : FLOW_DIR_RIGHT;
    flowAlignOverlap(core->pool, dir, core->vertical, core->panoImage, warped, canvas->pano, mask,
                     A, B);
}

}  // namespace

// Mask rows are padded to 32 bits, and pixels take one and a half or two bytes each. For 100 x 50
// in format 0x601 that is 800 + 7500 + 144 = 8444, plus 100 when not vertical: two bytes per row,
// rounded up to a multiple of 4. An empty size gives 0.
u64 compositeBlockSize(i32 w, i32 h, u32 format, u64 notVertical) {
    if (w < 1 || h < 1) return 0;
    const u64 W = static_cast<u64>(w), H = static_cast<u64>(h);
    const u64 pixels = format == 0x801 || format == 0x802 || format == 0x601 ? W * H * 3 / 2
                                                                             : W * H * 2;
    u64 size = (W + 31) / 32 * 4 * H + pixels + 112 + 32;
    if (notVertical) size += (2 * H + 2) & ~u64{3};
    return size;
}

// Frames are expected in sweep order, since the footprint is placed by its neighbour's and
// compared with the panorama so far. The footprint fixes the block's size, the warp fills it, and
// alignment and face placement follow. On success the block stays in warpSlots[i] and the step's
// other buffers are released.
int frameComposite(SweepCore* core, i32 i) {
    SWEEP_HOOK(compositeStep, core, i);
    if (!core || !core->frames || !core->canvas || !core->canvas->frameRects || !core->warpSlots ||
        !core->guideFrame || !core->guideMaps || i < 0 || i >= core->maxFrames || i >= SWEEP_SLOTS)
        return PLN_ERR_ARG;
    SweepCanvas* canvas = core->canvas;
    SweepFrameRec* f = &core->frames[i];
    LockedPool* pool = core->workPool;

    core->notVertical = core->vertical ? 0 : 1;
    core->composeFlag = 1;
    core->warpVariant = core->vertical ? 1 : 0;
    core->projectionMode = 1;
    mat3ToQ12(f->warpRotQ12, &f->warpRot);
    mat3ToQ12(f->rotQ12, &f->rotFit);

    IRect rect{};
    i32 centre[2];
    i32* pts = nullptr;
    i32 count = 0;
    int rc = layoutFootprintEx(core->width, core->height, &f->rotFit, &rect, centre, &pts, &count,
                               1, core->warpVariant, core->projectionMode, core->vertical, pool,
                               core->focal);
    if (rc) return rc;
    // Must come before the turn for the canvas and before either table takes the rectangle, as it
    // works in unturned coordinates.
    if (i >= 1) unwrapFootprint(core, i, &rect, pts, count);
    if (core->orientFlag && canvas->frameRects2) {
        EdgeTable* t2 = &canvas->frameRects2[i];
        edgeTableFree(t2, pool);
        // frameRects2 keeps the footprint as projected, while frameRects below gets it after the
        // turn; later footprints are unwrapped against the former.
        t2->rect = rect;
        if ((rc = footprintRowEdges(pts, count, t2, pool))) {
            releaseStep(core, i, pts, nullptr, nullptr);
            return rc;
        }
        turnForCanvas(core, &rect, pts, count);
    }
    // Tested after the turn, because panoRect is in canvas coordinates. Frame 0 keeps the flag at
    // 1.
    if (i >= 1) core->composeFlag = overlaps(rect, canvas->panoRect) ? 1 : 0;
    EdgeTable* t = &canvas->frameRects[i];
    edgeTableFree(t, pool);
    t->rect = rect;
    if ((rc = footprintRowEdges(pts, count, t, pool))) {
        releaseStep(core, i, pts, nullptr, nullptr);
        return rc;
    }

    const FaceList* faces = f->faces;
    if (faces && faces->count >= 1 && faces->rects && canvas->faceRegions &&
        canvas->faceRegionCount) {
        // The largest face, the first one on a tie, supplies the orientation code for all faces of
        // the frame; without orientations the code is 1.
        i32 best = 0;
        for (i32 k = 1; k < faces->count; ++k)
            if (area(faces->rects[k]) > area(faces->rects[best])) best = k;
        const i32 code = faces->orientations ? faces->orientations[best] : 1;
        // Old regions must go before the layout call overwrites their pointer and count.
        freeFaceRegions(canvas, i, pool);
        rc = layoutOutlineAll(core, &canvas->faceRegions[i], &canvas->faceRegionCount[i],
                              core->width, core->height, faces->rects, faces->count, code,
                              &f->rotFit, core->warpVariant, core->projectionMode, core->vertical,
                              pool, core->focal);
        if (rc) {
            releaseStep(core, i, pts, nullptr, nullptr);
            return rc;
        }
    }

    u64 flag = 0;
    i16* guide = nullptr;
    i16* weight = nullptr;
    layoutOrder(core, i, &flag, &guide, pool);  // a frame without a guide map is still warped
    // The weight map is built just when layoutOrder has neither raised the flag nor returned a
    // guide.
    if (!flag && !guide) {
        i32 ww = 0, wh = 0, cap = 0;
        if ((rc = layoutWeightMap(canvas, i, 0, &weight, &ww, &wh, &cap, pool))) {
            releaseStep(core, i, pts, nullptr, nullptr);
            return rc;
        }
        for (i32 e = 0; e < core->guideCount && e < SWEEP_GUIDES; ++e) {
            if (core->guideFrame[e] != i) continue;
            // Each guide entry of this frame points at the same map, valid until releaseStep
            // clears the entries and frees it.
            core->guideMaps[e] = weight;
            core->guideMax[e] = cap;
            core->guideWidth[e] = ww;
            core->guideHeight[e] = wh;
        }
    }

    const i32 w = rect.right - rect.left, h = rect.bottom - rect.top;
    const PlaneImage* src = core->frameImages[i];
    if (w < 1 || h < 1) {
        releaseStep(core, i, pts, weight, guide);
        return PLN_ERR_NOMEM;
    }
    const u32 format = src ? src->format : core->format;
    u64 size = compositeBlockSize(w, h, format, core->notVertical);
    const u64 least = cylWarpBlockSize(&rect, format);
    // The block must satisfy both size estimates, so the larger one is taken.
    if (size < least) size = least;
    if (core->warpSlots[i]) poolFree(pool, core->warpSlots[i]);
    core->warpSlots[i] = poolAlloc(pool, size);
    // Mask and size are reset with the old block, so a failed allocation or warp does not leave
    // them describing freed memory.
    core->warpMasks[i] = nullptr;
    core->warpSizes[i] = 0;
    if (!core->warpSlots[i]) {
        releaseStep(core, i, pts, weight, guide);
        return PLN_ERR_NOMEM;
    }
    core->warpSizes[i] = static_cast<i32>(size);

    BitMask* mask = nullptr;
    rc = core->warpVariant ? warpCylindricalEx(core->warpSlots[i], &mask, src, f, canvas, i)
                           : warpCylindrical(core->warpSlots[i], &mask, src, f, canvas, i);
    if (rc) {
        poolFree(pool, core->warpSlots[i]);
        core->warpSlots[i] = nullptr;
        core->warpSizes[i] = 0;
        releaseStep(core, i, pts, weight, guide);
        return rc;
    }
    // The block starts with its image header, which is what the cast relies on. Alignment works on
    // this block before its mask is published in warpMasks.
    alignOverlap(core, i, rect, static_cast<PlaneImage*>(core->warpSlots[i]), mask);

    core->warpMasks[i] = mask;
    framePlace(canvas, i);  // faces it cannot protect stay unprotected

    releaseStep(core, i, pts, weight, guide);
    if (i == core->maxFrames - 1) sweepFacesDestroy(core);  // no later frame needs faces
    if (i >= 1) {
        // Frame 0 stays for a one-frame result until another frame joins it.
        if (core->composeFlag && core->frameImages[0]) imgFree(&core->frameImages[0], pool);
        // From here on the frame's pixels are taken from its warped block, so the source image can
        // go.
        if (core->frameImages[i]) imgFree(&core->frameImages[i], pool);
    }
    return PLN_OK;
}
