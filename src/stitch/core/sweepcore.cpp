// Creation and teardown of the stitch core and its canvas.
#include <cmath>
#include <new>

#include "bitmask.h"
#include "image.h"
#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweepsteps.h"
#include "vzbase.h"

namespace {

// Builds the stitch core and its canvas out of one memory pool and takes both apart again.
// sweepCoreCreate derives focal length, circumference and grid from the field of view and frame
// size, canvasCreate then makes the per-slot tables, and sweepFacesCreate adds the face facades.
// Tables of pointers are zeroed when made, so the same teardown serves a partly built core: a null
// entry means not made yet. Core and canvas point at each other, and sweepCanvasFree also frees
// several tables that hang off the core. Teardown stops the worker first, because the worker uses
// what is freed next.
const double kPi = 3.14159265358979323846;
const double kTwoPi = 6.283185307179586;

// Gives count elements of zeroed pool memory, or null when the pool has none left. No constructor
// runs, so T has to be a type for which all-zero bytes mean empty.
template <typename T> T* zeroed(LockedPool* pool, i64 count) {
    // T may itself be a pointer type: arrays of row or map pointers.
    const i64 bytes = count * static_cast<i64>(sizeof(T));  // NOLINT(bugprone-sizeof-expression)
    T* p = static_cast<T*>(poolAlloc(pool, static_cast<u64>(bytes)));
    if (p) VzMemSet(p, 0, bytes);
    return p;
}

// The two formats that sweepCoreCreate goes on to accept, 0x801 and 0x802, both lie in the last
// range, so a core that passes creation has planarFormat 1.
bool planar(u32 f) {
    return (f >= 0x601 && f <= 0x608) || f == 0x701 || (f >= 0x801 && f <= 0x803);
}

// Frees nothing when it fails. The canvas is tied to the core before the first table is made, so
// whatever exists at an early return can still be reached through core->canvas by the teardown.
int canvasCreate(SweepCore* core) {
    LockedPool* pool = core->pool;
    SweepCanvas* c = zeroed<SweepCanvas>(pool, 1);
    if (!c) return PLN_ERR_NOMEM;
    c->core = core;
    core->canvas = c;
    if (!(c->frameRects = zeroed<EdgeTable>(pool, SWEEP_SLOTS))) return PLN_ERR_NOMEM;
    // The second rectangle table exists only for a sweep with orientation, which is why orientFlag
    // has to be in the core before this function runs.
    if (core->orientFlag && !(c->frameRects2 = zeroed<EdgeTable>(pool, SWEEP_SLOTS)))
        return PLN_ERR_NOMEM;
    if (!(c->slots = zeroed<FaceSlot>(pool, SWEEP_SLOTS))) return PLN_ERR_NOMEM;
    for (i32 i = 0; i < SWEEP_SLOTS; ++i) {
        FaceSlot* s = &c->slots[i];
        // The slot records were zeroed, so slots not reached after a failure hold null here. The
        // rects and codes arrays themselves are not cleared.
        s->rects = static_cast<IRect*>(poolAlloc(pool, SWEEP_FACE_SLOT * sizeof(IRect)));
        if (!s->rects) return PLN_ERR_NOMEM;
        s->codes = static_cast<i32*>(poolAlloc(pool, SWEEP_FACE_SLOT * sizeof(i32)));
        if (!s->codes) return PLN_ERR_NOMEM;
    }
    const i32 circ = pln::cvtF64ToI32(kTwoPi * core->focal + 0.5);
    // Clearing the two low bits rounds down to a multiple of 4: 6287 becomes 6284. The canvas
    // focal is then derived back from that width, about 1000.13 here, so it can differ slightly
    // from core->focal.
    c->circumference = circ & ~3;
    c->focal = static_cast<double>(c->circumference) / kTwoPi;
    // From here on some tables belong to the core rather than the canvas, yet sweepCanvasFree
    // releases them.
    if (!(core->warpSlots = zeroed<void*>(pool, SWEEP_SLOTS))) return PLN_ERR_NOMEM;
    if (!(core->guideMaps = zeroed<i16*>(pool, SWEEP_GUIDES))) return PLN_ERR_NOMEM;
    if (!(core->guideMax = zeroed<i32>(pool, SWEEP_GUIDES))) return PLN_ERR_NOMEM;
    if (!(core->guideWidth = zeroed<i32>(pool, SWEEP_GUIDES))) return PLN_ERR_NOMEM;
    if (!(core->guideHeight = zeroed<i32>(pool, SWEEP_GUIDES))) return PLN_ERR_NOMEM;
    if (!(c->faceRegions = zeroed<EdgeTable*>(pool, SWEEP_SLOTS))) return PLN_ERR_NOMEM;
    if (!(c->faceRegionCount = zeroed<i32>(pool, SWEEP_SLOTS))) return PLN_ERR_NOMEM;
    return PLN_OK;
}

}  // namespace

// Failures up to the format check free the whole core and leave *out untouched. Later failures
// return their code with the partly built core already in *out, and it stays allocated until
// sweepCoreFree is called on it.
int sweepCoreCreate(const SweepConfig* cfg, u64 vertical, i32 maxFrames, u64 strictValue,
                    u64 orientFlag, u64 mirrorFlag, i32 orientation, i32 resultLength,
                    SweepCore** out, double fovHDeg, double fovVDeg) {
    if (!cfg || !out) return PLN_ERR_ARG;
    if (maxFrames < 1 || maxFrames > SWEEP_SLOTS || cfg->width < 1 || cfg->height < 1)
        return PLN_ERR_ARG;
    LockedPool* pool = cfg->pool;
    void* mem = poolAlloc(pool, sizeof(SweepCore));
    if (!mem) return PLN_ERR_NOMEM;
    VzMemSet(mem, 0, sizeof(SweepCore));
    // Constructed in place in pool memory, so the teardown has to call the destructor by hand
    // before it returns the memory.
    SweepCore* core = new (mem) SweepCore();
    mutexInit(&core->mutex);
    core->mutexReady = 1;
    core->pool = pool;
    core->workPool = pool;  // set at once: a partly made core frees into the same pool
    core->format = cfg->format;
    core->width = cfg->width;
    core->height = cfg->height;
    core->refWidth = cfg->refWidth;
    core->refHeight = cfg->refHeight;
    core->vertical = vertical;
    // The caller's value counts only for exactly three frames; one or two give 0, four or more
    // give 1. When this is 0, the worker may mark a frame it does not compose as skipped.
    core->strict = maxFrames == 3 ? strictValue : (maxFrames >= 4 ? 1 : 0);
    core->warpVariant = cfg->projectionSelector;
    core->projectionMode = cfg->projectionSelector == 2 ? 2 : 1;
    core->maxFrames = maxFrames;

    int rc = PLN_OK;
    // maxFrames is stored before this because the teardown walks that many frame records.
    core->frames = zeroed<SweepFrameRec>(pool, maxFrames);
    core->frameWork = zeroed<SweepFrameWork>(pool, maxFrames);
    if (!core->frames || !core->frameWork) rc = PLN_ERR_NOMEM;

    if (rc == PLN_OK) {
        core->fovH = (fovHDeg < 80.0 ? fovHDeg : 80.0) * kPi / 180.0;
        core->fovV = (fovVDeg < 80.0 ? fovVDeg : 80.0) * kPi / 180.0;
        const i32 side = core->width > core->height ? core->width : core->height;
        // The longer side sets the focal length whichever way the frame lies. With 4000 x 3000 and
        // 60 degrees it is 4000 / (2 * 0.577), about 3464, and the circumference is about 21766.
        core->focal = core->focal2 = static_cast<double>(side) / (2.0 * std::tan(core->fovH / 2.0));
        core->circumference = pln::cvtF64ToI32(kTwoPi * core->focal + 0.5);
        core->planarFormat = planar(core->format) ? 1 : 0;
        // Must follow the focal length, which needs the angle as given. For 60 degrees this yields
        // (180 - 60 + 18) / 2 = 69 degrees, and only the grid below sees it in this function.
        if (vertical) core->fovH = (kPi - core->fovH + kPi / 10.0) / 2.0;
        // The focal length carried over to the reference width: 3464 at width 4000 becomes 433 at
        // a refWidth of 500. The product is a double, so no integer division cuts it.
        const double scale = core->focal * core->refWidth / core->width;
        rc = gridCreate(pool, vertical, &core->grid, static_cast<float>(core->fovV),
                        static_cast<float>(core->fovH), static_cast<float>(scale));
    }
    if (rc == PLN_OK) {
        levelCount3072(&core->levelCount, core->width, core->height);
        guideReset(core);
        // Warp and paste serve the two-plane codes only.
        if (core->format != 0x801 && core->format != 0x802) rc = PLN_ERR_FORMAT;
    }
    if (rc != PLN_OK) {
        sweepCoreFree(&core);
        return rc;
    }

    *out = core;
    if (!(core->guideFrame = zeroed<i32>(pool, maxFrames))) return PLN_ERR_NOMEM;
    core->orientFlag = orientFlag;
    // Another angle sets no code. The worker's singleFrameResult turns right for 3, by a half turn
    // for 2 and left for 1, and leaves the image as it is otherwise.
    if (orientFlag) {
        if (orientation == 90) core->rotationCode = 3;
        if (orientation == 270) core->rotationCode = 1;
        if (orientation == 180) core->rotationCode = 2;
    }
    core->mirrorFlag = mirrorFlag;
    if (mirrorFlag) core->mirrorMode = vertical ? MIRROR_FLIP : MIRROR_ROWS;
    if ((rc = canvasCreate(core)) != PLN_OK) return rc;

    if ((rc = sweepFacesCreate(core)) != PLN_OK) return rc;
    core->weightGainAOn = core->weightGainBOn = 0;
    core->weightGainA = core->weightGainB = 1.0f;
    // Passed to the face detector with each call of sweepFacesDetect.
    core->faceMode = vertical ? 4 : 5;
    core->coarseGrid = 0;
    core->fieldSmoothness = 0.0;

    core->composedCount = 0;
    core->composeFlag = 1;
    core->anySkipped = 0;
    for (i32 i = 0; i < SWEEP_SLOTS; ++i) core->skipped[i] = 0;
    core->referenceFaceValid = 0;
    core->offsetLimitHigh = 120;
    core->offsetLimitLow = 100;
    core->resultLength = resultLength;
    return PLN_OK;
}

// Reached both after the final stitch and from sweepCoreFree. Clearing *pc makes the second call
// return at once.
void sweepCanvasFree(SweepCanvas** pc) {
    if (!pc || !*pc) return;
    SweepCanvas* c = *pc;
    SweepCore* core = c->core;
    LockedPool* pool = core ? core->pool : nullptr;
    // The worker frees and clears a slot once its frame is joined, so only blocks left over are
    // freed here.
    if (core && core->warpSlots) {
        for (i32 i = 0; i < SWEEP_SLOTS; ++i) poolFree(pool, core->warpSlots[i]);
        poolFree(pool, core->warpSlots);
        core->warpSlots = nullptr;
    }
    if (c->slots) {
        for (i32 i = 0; i < SWEEP_SLOTS; ++i) {
            poolFree(pool, c->slots[i].rects);
            poolFree(pool, c->slots[i].codes);
        }
        poolFree(pool, c->slots);
    }
    // After a final stitch the core outlives its canvas, so these pointers are cleared and not
    // left dangling.
    if (core) {
        if (core->guideMaps) {
            for (i32 i = 0; i < SWEEP_GUIDES; ++i) poolFree(pool, core->guideMaps[i]);
            poolFree(pool, core->guideMaps);
        }
        poolFree(pool, core->guideMax);
        poolFree(pool, core->guideWidth);
        poolFree(pool, core->guideHeight);
        core->guideMaps = nullptr;
        core->guideMax = core->guideWidth = core->guideHeight = nullptr;
    }
    if (c->faceRegions) {
        for (i32 i = 0; i < SWEEP_SLOTS; ++i) {
            if (!c->faceRegions[i]) continue;
            // The count tells how many tables of the array need their contents freed; the array
            // itself goes back after them.
            const i32 n = c->faceRegionCount ? c->faceRegionCount[i] : 0;
            for (i32 k = 0; k < n; ++k) edgeTableFree(&c->faceRegions[i][k], pool);
            poolFree(pool, c->faceRegions[i]);
        }
        poolFree(pool, c->faceRegions);
    }
    poolFree(pool, c->faceRegionCount);
    EdgeTable* tables[2] = {c->frameRects, c->frameRects2};
    for (EdgeTable* t : tables) {
        if (!t) continue;
        for (i32 i = 0; i < SWEEP_SLOTS; ++i) edgeTableFree(&t[i], pool);
        poolFree(pool, t);
    }
    if (c->pano) {
        maskFree(pool, c->pano);
        poolFree(pool, c->pano);
    }
    poolFree(pool, c);
    *pc = nullptr;
}

void sweepCoreFree(SweepCore** pcore) {
    if (!pcore || !*pcore) return;
    SweepCore* core = *pcore;
    LockedPool* pool = core->pool;
    // Set before the worker is stopped, so that its loop ends at the next state check instead of
    // working through the stored frames. sweepStopWorker leaves this state in place.
    core->state.store(SWEEP_ABORT);
    sweepStopWorker(core);
    frameAlignRelease(core, pool);
    sweepCanvasFree(&core->canvas);
    // The registration's pyramids live in the frame records.
    sweepRegisterRelease(core);
    poolFree(pool, core->frameWork);
    if (core->frames) {
        // Also the frame the worker was at: its faces exist before it counts.
        for (i32 i = 0; i < core->maxFrames; ++i) sweepFaceListFree(core, &core->frames[i].faces);
        poolFree(pool, core->frames);
    }
    gridFree(pool, &core->grid);
    sweepFacesDestroy(core);
    poolFree(pool, core->guideFrame);
    if (core->mutexReady) mutexDestroy(&core->mutex);
    // sweepStopWorker has already destroyed and cleared this event if a thread was running; this
    // covers an event left without one.
    if (core->wakeEvent) eventDestroy(core->wakeEvent);
    // A single-frame result can point straight into these planes, so it does not outlive the core.
    poolFree(pool, core->resultPlanes);
    for (i32 i = 0; i < SWEEP_SLOTS; ++i)
        if (core->frameImages[i]) imgFree(&core->frameImages[i], pool);
    if (core->panoImage) imgFree(&core->panoImage, pool);
    core->~SweepCore();
    poolFree(pool, core);
    *pcore = nullptr;
}
