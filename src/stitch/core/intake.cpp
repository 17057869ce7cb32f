// Frame intake: the rotation push, the store that hands frames to the worker,
// the undo of the last push, and the in-place mirror of stored frames.
#include <cmath>
#include <new>

#include "geom.h"
#include "image.h"
#include "imgmirror.h"
#include "numeric.h"
#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace {

// P . A . P with P = [[0, 1, 0], [1, 0, 0], [0, 0, -1]].
Mat3 reorient(const Mat3& A) {
    // P is its own inverse and has determinant 1, so a rotation stays a rotation and the identity
    // maps to itself. Axes 0 and 1 change places and axis 2 changes sign.
    const double* a = A.m;
    Mat3 r = {{a[4], a[3], -a[5], a[1], a[0], -a[2], -a[7], -a[6], a[8]}};
    return r;
}

Mat3 fromFloats(const float f[9]) {
    Mat3 m;
    for (int i = 0; i < 9; ++i) m.m[i] = static_cast<double>(f[i]);
    return m;
}

void clearVisited(CaptureGrid* g, i32 target, i32 ring) {
    // The cell comes as target, then ring, while the flags are indexed ring first. A cell outside
    // the grid is ignored, and flag values other than 1 and 2 are left alone.
    if (ring < 0 || ring >= g->ringCount || target < 0 || target >= g->counts[ring]) return;
    u8* f = &g->flags[ring][target];
    if (*f == 1 || *f == 2) *f = 0;
}

bool supportedStored(const SweepCore* core, const PlaneImage* frame) {
    if (frame->format != core->format || frame->width != core->width ||
        frame->height != core->height)
        return false;
    // Both planes must be present, with rows at least as wide as the frame.
    return frame->plane[0] && frame->plane[1] && frame->pitch[0] >= frame->width &&
           frame->pitch[1] >= frame->width;
}

// Needs core->wakeEvent to exist already, because the worker gets its own copy of that handle in
// the arguments.
int startWorker(SweepCore* core) {
    SweepWorkerArgs* args = static_cast<SweepWorkerArgs*>(
        poolAlloc(core->workPool, sizeof(SweepWorkerArgs)));
    if (!args) return PLN_ERR_NOMEM;
    VzMemSet(args, 0, sizeof(*args));
    args->core = core;
    args->wakeEvent = core->wakeEvent;
    args->doneEvent = eventCreate();
    if (!args->doneEvent) {
        poolFree(core->workPool, args);
        return 5;
    }
    // The arguments are published before the thread starts. If the start fails, the pointer is
    // cleared before the block is freed, so core never keeps a dangling one.
    core->workerArgs = args;
    const ThreadId t = threadCreate(sweepWorker, args);
    if (!t) {
        core->workerArgs = nullptr;
        eventDestroy(args->doneEvent);
        poolFree(core->workPool, args);
        return 5;
    }
    core->workerThread = t;
    return PLN_OK;
}

}  // namespace

int sweepPushRotation(SweepCore* core, u64 ref, const float R[9], u64* accepted, i32* pushed,
                      SweepPushRec* push) {
    (void)ref;
    if (!core || !R || !accepted || !pushed || !push) return PLN_ERR_ARG;
    // After a worker error the push is turned down through accepted, not through the return code,
    // and pushed is left unwritten.
    if (core->workerError.load() != 0) {
        *accepted = 0;
        return PLN_OK;
    }
    core->pushState = push;
    for (int i = 0; i < 9; ++i) core->lastRot[i] = R[i];
    *accepted = 1;

    float a[3];
    if (core->vertical) {
        a[0] = pln::atan2F32(-R[7], R[8]);
        a[1] = pln::atan2F32(-R[3], R[0]);
        a[2] = pln::asinF32(R[6]);
    } else {
        a[0] = pln::atan2F32(-R[4], R[1]);
        a[1] = pln::atan2F32(R[6], R[8]);
        a[2] = pln::asinF32(R[7]);
    }
    const Mat3 Rd = fromFloats(R);
    // The first push fixes the reference: its transposed rotation and its angles. Every later pose
    // is measured against these until the counter returns to 0.
    if (core->pushCounter == 0) {
        core->frameCount.store(0);
        *pushed = 0;
        push->selected = 0;
        mat3Transpose(&core->refRot, &Rd);
        for (int i = 0; i < 3; ++i) {
            core->refAngles[i] = a[i];
            core->unwrapAngles[i] = 0.0f;
        }
    }
    ++core->pushCounter;
    // Transposed reference times current rotation, so the first push yields the identity for a
    // proper rotation matrix. sweepCoreAddFrame later takes this value as the frame's initial
    // rotation, so the push has to come before its frame.
    core->pushRelRot = mat3Mul(&core->refRot, &Rd);
    float rel[3];
    sweepUnwrapAngles(core, a, core->refAngles, rel);
    // The frame is counted only when the grid update succeeds. A failure leaves frameCount as it
    // was, although pushCounter has already moved on.
    const int rc = gridUpdate(push, &core->grid, 1, rel, core);
    if (rc != PLN_OK) return rc;
    *pushed = core->frameCount.fetch_add(1) + 1;
    return PLN_OK;
}

int sweepCoreAddFrame(SweepCore* core, const PlaneImage* frame, const float R[9],
                      const i32 offsets[2], i32 n) {
    if (!core || !frame || !R || !offsets) return PLN_ERR_ARG;
    const i32 err = core->workerError.load();
    if (err != 0) return err;
    if (n < 1 || n > core->maxFrames || n > SWEEP_SLOTS) return PLN_ERR_ARG;
    if (core->state.load() >= SWEEP_FINISH) return PLN_ERR_ARG;
    // Format and size are checked before anything is copied.
    if (!supportedStored(core, frame)) return PLN_ERR_ARG;

    // n counts from 1 and the slots from 0, so n = 3 fills slot 2.
    const i32 k = n - 1;
    PlaneImage** slot = &core->frameImages[k];
    // Remembered before the copy, so that a refusal frees only an image made by this call and not
    // one the slot already held.
    const bool fresh = *slot == nullptr;
    // A refused frame takes its fresh copy with it; the worker reads only
    // slots below storedCount, which this one is not yet.
    auto refuse = [&](int code) {
        if (fresh && *slot) imgFree(slot, core->workPool);
        return code;
    };
    int rc = frameCopyToPool(slot, frame, core->workPool);
    if (rc != PLN_OK) return rc;
    if (core->mirrorFlag) {
        rc = imgMirrorNv(*slot, nullptr, core->mirrorMode, core->workPool);
        if (rc != PLN_OK) return refuse(rc);
    }
    // The copy stays in its slot, but the worker is not told of it when no pushed frame is waiting
    // to be stored or more than 29 have been pushed.
    if (core->storedCount.load() >= core->frameCount.load() || core->frameCount.load() > 29)
        return PLN_OK;
    if (!core->wakeEvent) {
        core->wakeEvent = eventCreate();
        if (!core->wakeEvent) return refuse(5);
    }
    core->state.store(SWEEP_STORING);

    const Mat3 Rd = fromFloats(R);
    const Mat3 A = mat3Mul(&core->refRot, &Rd);
    // The worker's rotation comes from the R passed in here, while initRot below comes from the
    // last push. The two agree when both calls got the same rotation.
    core->frameWork[k].rot = reorient(A);
    if (k == 0)
        mat3Identity(&core->frames[k].initRot);
    else
        core->frames[k].initRot = reorient(core->pushRelRot);
    core->frameOffsets[k][0] = offsets[0];
    core->frameOffsets[k][1] = offsets[1];

    // Rotations and offsets are written before storedCount rises, since the higher count is what
    // opens the slot to the worker. The signal follows once the lock is released.
    mutexLock(&core->mutex);
    core->state.store(SWEEP_IDLE);
    core->storedCount.fetch_add(1);
    mutexUnlock(&core->mutex);
    eventSignal(core->wakeEvent);

    // The thread is created lazily, with the first frame that gets this far.
    if (!core->workerThread && (rc = startWorker(core)) != PLN_OK) return refuse(rc);
    return PLN_OK;
}

int sweepDropLastFrame(SweepCore* core, i32* n) {
    if (!core || !n) return PLN_ERR_ARG;
    mutexLock(&core->mutex);
    if (core->frameCount.load() < 1) {
        mutexUnlock(&core->mutex);
        return 5;
    }
    // m is both the new count and the index of the dropped frame: with 3 frames pushed, m is 2 and
    // slot 2 goes.
    const i32 m = core->frameCount.fetch_sub(1) - 1;
    *n = m;
    CaptureGrid* g = &core->grid;
    SweepPushRec* push = core->pushState;
    if (push && g->flags) {
        // The dropped frame's cell and the candidates offered after it are released first. Only
        // then are the candidates saved in frameWork[m] copied back, as that copy overwrites the
        // cells being cleared.
        clearVisited(g, push->cells[m][0], push->cells[m][1]);
        for (i32 c = 0; c < push->candCount && c < 4; ++c)
            clearVisited(g, g->candCells[c][0], g->candCells[c][1]);
        if (m == 0) g->flags[g->sideRings][0] = 1;
        SweepFrameWork* w = &core->frameWork[m];
        push->selected = -1;
        push->candCount = w->candCount;
        VzMemCpy(push->candVec, w->candVec, sizeof(push->candVec));
        VzMemCpy(g->candCells, w->candCells, sizeof(g->candCells));
        w->candCount = 0;
        // The next first frame starts again on the middle ring's target 0.
        if (m == 0) {
            g->candCells[0][0] = 0;
            g->candCells[0][1] = g->sideRings;
        }
    }
    const i32 stored = core->storedCount.load();
    // Holds only if the dropped frame had already been stored. Its indices go to dropTable from
    // the highest down, and storedCount falls back to m: with stored 3 and m 2, index 2 is
    // entered.
    if (stored >= m + 1) {
        for (i32 i = stored - 1; i >= m && core->dropCount < SWEEP_SLOTS; --i)
            core->dropTable[core->dropCount++] = i;
        core->storedCount.store(m);
    }
    mutexUnlock(&core->mutex);
    // With no frame left, the next push sets a new reference rotation.
    if (core->frameCount.load() == 0) core->pushCounter = 0;
    return PLN_OK;
}

int imgMirrorNv(PlaneImage* img, const IRect* rect, u32 mode, LockedPool* pool) {
    if (!img) return PLN_ERR_ARG;
    if (img->format != 0x801 && img->format != 0x802) return PLN_ERR_FORMAT;
    if (mode == MIRROR_ROWS) return imgMirrorFlip(img, rect, IMG_MIRROR, nullptr);
    // Any other mode leaves the image as it is and counts as success.
    if (mode != MIRROR_FLIP) return PLN_OK;
    if (!pool) return imgMirrorFlip(img, rect, IMG_FLIP, nullptr);
    // The flip borrows its row buffer from the pool's manager, under its lock.
    mutexLock(&pool->lock);
    const int rc = imgMirrorFlip(img, rect, IMG_FLIP, pool->manager);
    mutexUnlock(&pool->lock);
    return rc;
}
