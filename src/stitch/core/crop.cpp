// The final crop of a sweep of several composited frames: the largest
// covered rectangle of the panorama, handed out with a packed pitch.
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweepsteps.h"
#include "stitchimg.h"

namespace {

bool emptyRect(const IRect& r) { return r.left >= r.right || r.top >= r.bottom; }

bool allZero(const IRect& r) { return !r.left && !r.top && !r.right && !r.bottom; }

// Footprints of the composited frames: along the sweep their union, across
// it what they all cover.
IRect unionOfFrames(const SweepCore* core, const SweepCanvas* cv) {
    // With orientFlag set, the sweep is handled as horizontal even if vertical is set as well.
    const bool hl = !core->vertical || core->orientFlag;
    // Frame 0 seeds the result without the skip and zero tests the later frames go through, so its
    // rectangle has to be filled in beforehand.
    IRect u = cv->frameRects[0].rect;
    i32 last = core->registeredCount.load();
    if (last > core->maxFrames) last = core->maxFrames;
    if (last > SWEEP_SLOTS) last = SWEEP_SLOTS;
    for (i32 k = 1; k < last; ++k) {
        const IRect& r = cv->frameRects[k].rect;
        // An all-zero rectangle would pull the union towards the origin and could cut the common
        // band down to nothing.
        if (core->skipped[k] || allZero(r)) continue;
        if (hl) {
            if (r.left < u.left) u.left = r.left;
            if (r.right > u.right) u.right = r.right;
            // Across the sweep the tighter edge wins. Rows 0 to 50 and 4 to 54 leave 4 to 50,
            // while columns 0 to 100 and 60 to 160 join to 0 to 160.
            if (r.top > u.top) u.top = r.top;
            if (r.bottom < u.bottom) u.bottom = r.bottom;
        } else {
            if (r.left > u.left) u.left = r.left;
            if (r.right < u.right) u.right = r.right;
            if (r.top < u.top) u.top = r.top;
            if (r.bottom > u.bottom) u.bottom = r.bottom;
        }
    }
    return u;
}

}  // namespace

int sweepCropResult(SweepCore* core, PlaneImage* result) {
    if (!core || !result || !core->panoImage) return PLN_ERR_ARG;
    SweepCanvas* cv = core->canvas;
    if (!cv || !cv->frameRects || !cv->pano) return PLN_ERR_ARG;
    const IRect& e = cv->extents;
    IRect u = unionOfFrames(core, cv);
    if (core->resultLength >= 1) {
        if (!core->vertical) {
            if (u.left < e.left) u.left = e.left;
            if (u.right > e.right) u.right = e.right;
        } else {
            if (u.top < e.top) u.top = e.top;
            if (u.bottom > e.bottom) u.bottom = e.bottom;
        }
    }
    // Frames without a common band leave an empty rectangle, and the search is then limited by the
    // canvas extents alone.
    const IRect limit = emptyRect(u) ? e : u;
    const u64 vertical = core->orientFlag ? 0 : core->vertical;
    cv->crop = validRect(cv->pano, &e, &limit, cv->circumference, 0, vertical, nullptr);
    // Nothing covered is no result.
    if (emptyRect(cv->crop)) return PLN_ERR_ARG;
    PlaneImage view{};
    view.format = core->panoImage->format;
    int rc = sweepViewRegion(&view, core->panoImage, &cv->crop);
    if (rc != PLN_OK) return rc;
    // The view's own first plane is the target of the packing, so no second image is allocated
    // here. The caller's result is assigned only after this succeeds and keeps its old contents on
    // an error.
    rc = imgCompactPitch(core->workPool, &view, view.plane[0]);
    if (rc != PLN_OK) return rc;
    *result = view;
    return PLN_OK;
}
