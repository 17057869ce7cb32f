// Grey pyramids of kept frames for registration, sharing the frame's luma.
#include <cstring>

#include "pyramid.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"

// Level 0 borrows the frame's luma pointer and takes over its pitch, so just the levels above it
// are computed and the frame's plane must outlive the pyramid. With levels at 3 the table has
// entries 0 to 2. On failure *out stays null.
int greyPyramidGamma(PlaneImage*** out, const PlaneImage* frame, i32 levels, u64 planar,
                     LockedPool* pool) {
    if (!out) return PLN_ERR_ARG;
    *out = nullptr;
    if (!frame || levels < 1 || frame->width < 1 || frame->height < 1 || !frame->plane[0] ||
        frame->pitch[0] < frame->width)
        return PLN_ERR_ARG;
    if (!planar) return PLN_ERR_FORMAT;
    const u64 bytes = static_cast<u64>(levels) * sizeof(PlaneImage*);
    PlaneImage** pyr = static_cast<PlaneImage**>(poolAlloc(pool, bytes));
    if (!pyr) return PLN_ERR_NOMEM;
    // Cleared so that the failure path below can walk the whole table even when creation stopped
    // part of the way.
    std::memset(pyr, 0, bytes);
    int rc = greyPyramidCreateShared(pyr, frame->width, frame->height, frame->pitch[0], 0,
                                     levels - 1, 0x701, pool);
    if (rc == PLN_OK) {
        pyr[0]->plane[0] = frame->plane[0];
        rc = greyPyramidBuild(pyr[0], pyr, 1, levels - 1, pool);
    }
    if (rc != PLN_OK) {
        greyPyramidFreeShared(pool, pyr, 0, levels - 1);
        poolFree(pool, pyr);
        return rc;
    }
    *out = pyr;
    return PLN_OK;
}

int frameAlignRelease(SweepCore* core, LockedPool* pool) {
    if (!core) return PLN_ERR_ARG;
    if (!core->frames) return PLN_OK;
    const i32 n = core->registeredCount.load();
    for (i32 i = 0; i < n && i < SWEEP_SLOTS; ++i) {
        SweepFrameRec& f = core->frames[i];
        if (!f.pyramid) continue;
        // regLevelTop is the last level index and must still match the count the pyramid was built
        // with; the 2 set by guideReset means three levels.
        greyPyramidFreeShared(pool, f.pyramid, 0, core->regLevelTop);
        poolFree(pool, f.pyramid);
        f.pyramid = nullptr;
    }
    return PLN_OK;
}
