// The stitch engine's worker thread, its stop and join, and the final stitch.
#include <cmath>

#include "image.h"
#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweepsteps.h"
#include "stitchimg.h"
#include "tqnn/tqnn.h"
#include "vzbase.h"

namespace {

const double kTwoPi = 6.283185307179586;

// Composites frame i into the panorama when it overlaps it.
int compositeFrame(SweepCore* core, i32 i) {
    const int rc = frameJoinPanorama(core, i);
    if (core->warpSlots && core->warpSlots[i]) {
        poolFree(core->workPool, core->warpSlots[i]);
        core->warpSlots[i] = nullptr;
    }
    return rc;
}

// Drops the registrations of frames the caller has taken back.
void rollBack(SweepCore* core) {
    mutexLock(&core->mutex);
    if (core->dropCount >= 1) {
        i32 m = core->dropTable[0];
        for (i32 k = 1; k < core->dropCount; ++k)
            if (core->dropTable[k] < m) m = core->dropTable[k];
        while (core->registeredCount.load() > m) {
            const i32 k = core->registeredCount.load() - 1;
            matchGraphDropFrame(core, k);
            // The frame that takes the index is judged afresh.
            core->skipped[k] = 0;
            core->registeredCount.fetch_sub(1);
        }
        core->dropCount = 0;
    }
    mutexUnlock(&core->mutex);
}

// The result of a sweep with one composited frame: a copy of stored frame 0,
// turned by the orientation code. Once a later frame has passed the
// composite step frame 0's image is gone; the panorama, which holds frame 0
// as warped, is cropped instead.
int singleFrameResult(SweepCore* core, PlaneImage* result) {
    const PlaneImage* f = core->frameImages[0];
    if (!f || !f->plane[0] || !f->plane[1]) return sweepCropResult(core, result);
    if (core->panoImage) imgFree(&core->panoImage, core->workPool);
    core->circumference = pln::cvtF64ToI32(kTwoPi * core->focal + 0.5);
    const i64 luma = i64{f->pitch[0]} * f->height;
    const i64 chroma = i64{f->pitch[1]} * (f->height / 2);
    if (core->resultPlanes) poolFree(core->workPool, core->resultPlanes);
    core->resultPlanes = static_cast<u8*>(poolAlloc(
        core->workPool, static_cast<u64>(luma + (chroma > luma / 2 ? chroma : luma / 2))));
    if (!core->resultPlanes) return PLN_ERR_NOMEM;
    VzMemCpy(core->resultPlanes, f->plane[0], luma);
    VzMemCpy(core->resultPlanes + luma, f->plane[1], chroma);
    *result = PlaneImage{};
    result->format = f->format;
    result->width = f->width;
    result->height = f->height;
    result->pitch[0] = f->pitch[0];
    result->pitch[1] = f->pitch[1];
    result->plane[0] = core->resultPlanes;
    result->plane[1] = core->resultPlanes + luma;
    if (!core->orientFlag) return PLN_OK;
    switch (core->rotationCode) {
    case 3: return imgRotateRightNv(result, core->workPool);
    case 2: return imgRotate180Nv(result, core->workPool);
    case 1: return imgRotateLeftNv(result, core->workPool);
    default: return PLN_OK;
    }
}

// The result record holds an image to hand out.
bool resultHeld(const PlaneImage* r) { return r && r->width > 0 && r->height > 0 && r->plane[0]; }

// A result record that is not handed out holds no image.
void clearResult(PlaneImage* r) {
    r->width = r->height = 0;
    for (int k = 0; k < 4; ++k) {
        r->plane[k] = nullptr;
        r->pitch[k] = 0;
    }
}

// The code of a final stitch without a result: 4 when memory ran short
// (also the inference engine's code for it), the step's error otherwise, 2
// where there is none.
int failureCode(int rc) {
    if (rc == PLN_ERR_NOMEM || rc == TQ_ERR_NOMEM) return PLN_ERR_NOMEM;
    if (rc == PLN_OK || rc == 0x7002 || rc == 0x7003) return PLN_ERR_ARG;
    return rc;
}

// What the final stitch no longer needs, whatever its outcome.
void releaseAfterStitch(SweepCore* core) {
    frameAlignRelease(core, core->workPool);
    sweepFacesDestroy(core);
    sweepRegisterRelease(core);
    poolFree(core->workPool, core->guideFrame);
    core->guideFrame = nullptr;
    sweepCanvasFree(&core->canvas);
    for (i32 i = 0; i < SWEEP_SLOTS; ++i) {
        if (core->frameImages[i]) imgFree(&core->frameImages[i], core->workPool);
        if (core->frames && i < core->maxFrames) sweepFaceListFree(core, &core->frames[i].faces);
    }
}

}  // namespace

void* sweepWorker(void* argv) {
    SweepWorkerArgs* args = static_cast<SweepWorkerArgs*>(argv);
    SweepCore* core = args->core;
    for (;;) {
        // Frames taken back are rolled back before any end test, so a finish
        // that follows an undo still registers the frames stored after it.
        rollBack(core);
        const u32 st = core->state.load();
        if (st == SWEEP_ABORT) break;
        if (st == SWEEP_FINISH &&
            (core->registeredCount.load() >= core->storedCount.load() || core->workerError.load()))
            break;
        if (core->registeredCount.load() >= core->storedCount.load()) {
            eventWait(args->wakeEvent, -1);
            rollBack(core);
            if (core->state.load() == SWEEP_ABORT) break;
            if (core->state.load() == SWEEP_FINISH &&
                core->registeredCount.load() >= core->storedCount.load())
                break;
        }
        const i32 i = core->registeredCount.load();
        if (i < core->storedCount.load() && core->workerError.load() == 0) {
            int rc = frameRegister(core, i);
            if (rc == PLN_OK) rc = frameComposite(core, i);
            if (rc != PLN_OK) {
                core->workerError.store(rc);
                break;
            }
            if (!core->composeFlag) {
                if (!core->strict) core->skipped[i] = 1;
            } else {
                rc = compositeFrame(core, i);
                if (rc != PLN_OK) {
                    core->workerError.store(rc);
                    break;
                }
                if (core->composeFlag && !core->skipped[i]) ++core->composedCount;
            }
            core->registeredCount.fetch_add(1);
        }
        rollBack(core);
    }
    mutexLock(&core->mutex);
    if (core->state.load() != SWEEP_ABORT) {
        core->state.store(SWEEP_ENDED);
        const i32 reg = core->registeredCount.load();
        core->storedCount.store(reg);
        core->frameCount.store(reg);
    }
    mutexUnlock(&core->mutex);
    eventSignal(args->doneEvent);
    return nullptr;
}

int sweepStopWorker(SweepCore* core) {
    // A store in progress would be on this thread; the wait only guards
    // against a call from elsewhere.
    while (core->state.load() == SWEEP_STORING) {
    }
    u32 st = core->state.load();
    while (st != SWEEP_ABORT && !core->state.compare_exchange_weak(st, SWEEP_FINISH)) {
    }
    if (core->wakeEvent && core->registeredCount.load() >= core->storedCount.load())
        eventSignal(core->wakeEvent);
    if (core->workerThread) {
        SweepWorkerArgs* args = core->workerArgs;
        eventWait(args->doneEvent, -1);
        threadJoin(core->workerThread);
        eventDestroy(args->doneEvent);
        poolFree(core->workPool, args);
        eventDestroy(core->wakeEvent);
        core->wakeEvent = nullptr;
        core->workerArgs = nullptr;
        core->workerThread = 0;
    }
    return PLN_OK;
}

int sweepCoreStitch(SweepCore* core, PlaneImage* result, SweepProgressFn progress, void* user) {
    if (!core) return PLN_ERR_ARG;
    // The user value first: a seam that sees the callback sees its value.
    core->progressUser.store(user);
    core->progressFn.store(progress);
    sweepStopWorker(core);

    int rc = PLN_OK;
    core->frameCount.store(core->composedCount);
    const i32 n = core->composedCount;
    if (n == 0 || n > SWEEP_SLOTS || !core->panoImage || !result) {
        rc = PLN_ERR_ARG;
    } else {
        core->state.store(SWEEP_ENDED);
        rc = n == 1 ? singleFrameResult(core, result) : sweepCropResult(core, result);
        if (rc == PLN_OK) {
            core->state.store(SWEEP_ABORT);
            if (core->canvas) core->finalCrop = core->canvas->crop;
        }
    }
    releaseAfterStitch(core);
    if (!core->strict)
        for (i32 i = 0; i < SWEEP_SLOTS; ++i)
            if (core->skipped[i]) core->anySkipped = 1;
    const i32 workerError = core->workerError.load();
    if (rc != PLN_OK || !resultHeld(result)) {
        // No result: the reason, never success or a warning. Without any
        // composited frame the worker's error is the reason.
        if (result) clearResult(result);
        if (n == 0 && workerError != PLN_OK) rc = workerError;
        return failureCode(rc);
    }
    // A result: the frames composited before a worker error are stitched,
    // and the frames lost to it are left out like skipped ones.
    const bool left = workerError != PLN_OK || (!core->strict && core->anySkipped);
    if (left) rc = core->composedCount == 1 ? 0x7002 : 0x7003;
    return rc;
}
