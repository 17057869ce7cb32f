// Per-frame placement services: the yaw of a rotation and sub-image views.
#include <cmath>

#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"
#include "stitch/seam/seam.h"

// Gives the geometry needed to place one frame: its yaw, the earlier frame it adjoins, a view of
// part of an image, and the seam between frame and panorama. yawNear builds on yawOfRotation to
// keep angles continuous past a full turn. frameSeamStitch finds the overlap, orders the two
// images along the seam axis and hands them to the seam stitcher. Views share the source's pixels,
// so the source must outlive them.
double yawOfRotation(const Mat3* R, u64 vertical, double focal) {
    if (!R) return 0.0;
    const double* m = R->m;
    const double vx = m[2] * focal, vy = m[5] * focal, vz = m[8] * focal;
    // A positive focal scales both arguments alike and leaves the angle unchanged. With m[2] = 0.5
    // and m[8] = 0.866 the result is about -0.524 radians.
    return vertical ? -std::atan2(vy, vz) : -std::atan2(vx, vz);
}

// Looks only at frames before i, and returns -1 when none qualifies, as for frame 0. A positive
// offset picks the largest non-negative one so far, otherwise the smallest non-positive one. After
// offsets 0, 40, -30, a frame at 80 gets 1 and a frame at -60 gets 2; ties keep the earlier frame.
i32 sweepNeighbourOf(const SweepCore* core, i32 i) {
    if (!core || i < 0 || i >= SWEEP_SLOTS) return -1;
    const int axis = core->vertical ? 1 : 0;
    const i32 own = core->frameOffsets[i][axis];
    i32 best = -1;
    for (i32 k = 0; k < i; ++k) {
        const i32 o = core->frameOffsets[k][axis];
        if (own >= 1) {
            if (o >= 0 && (best < 0 || o > core->frameOffsets[best][axis])) best = k;
        } else if (o <= 0 && (best < 0 || o < core->frameOffsets[best][axis])) {
            best = k;
        }
    }
    return best;
}

double yawNear(const SweepCore* core, i32 i, double ref) {
    const double kTwoPi = 6.283185307179586;
    double yaw = yawOfRotation(&core->frames[i].rotFit, core->vertical, core->focal);
    // Adds whole turns until yaw is within half a turn of ref. For ref 7 and yaw 0.5, floor(6.5 /
    // 6.283 + 0.5) is 1, giving 6.783.
    if (ref - yaw > 0.5 * kTwoPi) yaw += kTwoPi * std::floor((ref - yaw) / kTwoPi + 0.5);
    if (yaw - ref > 0.5 * kTwoPi) yaw -= kTwoPi * std::floor((yaw - ref) / kTwoPi + 0.5);
    return yaw;
}

int sweepViewRegion(PlaneImage* view, const PlaneImage* src, const IRect* rect) {
    if (!view || !src || !rect || !src->plane[0]) return PLN_ERR_ARG;
    // The caller must set view->format beforehand; the rest of view is overwritten, and only on
    // success.
    if (view->format != src->format) return PLN_ERR_ARG;
    const i32 x = rect->left, y = rect->top;
    if (x < 0 || y < 0 || rect->right < x || rect->bottom < y || rect->right > src->width ||
        rect->bottom > src->height)
        return PLN_ERR_ARG;
    // Copying the whole header keeps the source pitches, which the view needs to step between
    // rows.
    PlaneImage v = *src;
    v.width = rect->right - x;
    v.height = rect->bottom - y;
    switch (src->format) {
    case 0x801:
    case 0x802:
        if (!src->plane[1]) return PLN_ERR_ARG;
        v.plane[0] = src->plane[0] + i64{y} * src->pitch[0] + x;
        // Interleaved chroma has two bytes per two pixels, so x isn't halved. An even x keeps the
        // pairs in phase, and an odd y rounds down to the chroma row it shares.
        v.plane[1] = src->plane[1] + i64{y / 2} * src->pitch[1] + x;
        break;
    case 0x701: v.plane[0] = src->plane[0] + i64{y} * src->pitch[0] + x; break;
    case 0x601:
        if (!src->plane[1] || !src->plane[2]) return PLN_ERR_ARG;
        v.plane[0] = src->plane[0] + i64{y} * src->pitch[0] + x;
        v.plane[1] = src->plane[1] + i64{y / 2} * src->pitch[1] + x / 2;
        v.plane[2] = src->plane[2] + i64{y / 2} * src->pitch[2] + x / 2;
        break;
    case 0x501:
    case 0x502: v.plane[0] = src->plane[0] + i64{y} * src->pitch[0] + 2 * x; break;
    default: return PLN_ERR_FORMAT;
    }
    *view = v;
    return PLN_OK;
}

namespace {

IRect meet(const IRect& a, const IRect& b) {
    IRect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
            a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
    // Normalised to zeros, an empty result stays empty through further calls and through the
    // one-direction limit in frameSeamStitch.
    if (r.left >= r.right || r.top >= r.bottom) r = IRect{0, 0, 0, 0};
    return r;
}

}  // namespace

int frameSeamStitch(SweepCore* core, PlaneImage* pano, BitMask* panoMask, PlaneImage* frame,
                    BitMask* frameMask, const IRect* Q, const IRect* E, const IRect* N,
                    const FaceList* facesNeighbour, const FaceList* facesNew, u64 axis,
                    i32 pctStart, i32 pctEnd, i32 newIndex, i32 neighbourIndex,
                    const IRect* limit) {
    if (!core || !pano || !panoMask || !frame || !frameMask || !Q || !E || !N || !limit)
        return PLN_ERR_ARG;
    // The seam may run only where all three rectangles overlap; limit then trims one direction,
    // and nothing left counts as success.
    IRect O = meet(meet(*Q, *N), *E);
    if (!core->vertical || core->orientFlag) {
        if (core->vertical) axis = 1;
        if (O.top < limit->top) O.top = limit->top;
        if (O.bottom > limit->bottom) O.bottom = limit->bottom;
    } else {
        if (O.left < limit->left) O.left = limit->left;
        if (O.right > limit->right) O.right = limit->right;
    }
    if (O.left >= O.right || O.top >= O.bottom) return PLN_OK;
    // Sums of opposite edges are doubled centres, which avoids halving; 64 bits hold them without
    // overflow.
    const i64 cN = axis ? i64{N->left} + N->right : i64{N->top} + N->bottom;
    const i64 cQ = axis ? i64{Q->left} + Q->right : i64{Q->top} + Q->bottom;
    SeamStitchCtx ctx{};
    int rc;
    // The image with the smaller centre goes first, and a tie puts the panorama first. For Q
    // spanning 0 to 100 and N 60 to 140, 200 >= 100 holds. Masks, faces, indices and rectangles
    // must swap together with the images.
    if (cN >= cQ) {
        seamStitchInit(&ctx, core, pano, panoMask, frame, frameMask, 0, facesNeighbour, facesNew,
                       static_cast<u32>(neighbourIndex), static_cast<u32>(newIndex));
        rc = seamStitchRun(&ctx, &O, E, N, axis, pctStart, pctEnd);
    } else {
        seamStitchInit(&ctx, core, frame, frameMask, pano, panoMask, 1, facesNew, facesNeighbour,
                       static_cast<u32>(newIndex), static_cast<u32>(neighbourIndex));
        rc = seamStitchRun(&ctx, &O, N, E, axis, pctStart, pctEnd);
    }
    seamStitchFree(&ctx, core->pool);
    return rc;
}
