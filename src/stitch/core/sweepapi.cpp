// The stitch engine's four entry points and the offset-to-rotation step.
#include <climits>
#include <cmath>

#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace {

// Takes a frame and its pixel offset, turns the offset into a rotation and passes both to the
// engine core. sweepInit builds the handle and core inside an optional caller-supplied block,
// sweepAddFrame is then called per frame, sweepProcess runs the final stitch, and sweepUninit
// releases it all. The handle carries the push state, the count of kept frames and the result
// image from one call to the next.
i32 negate(i32 v) { return v == INT32_MIN ? INT32_MAX : -v; }
// Widened first, because the magnitude of INT32_MIN does not fit in 32 bits.
i64 magnitude(i32 v) { return v < 0 ? -i64{v} : i64{v}; }

// R = Rx(pitch) . Ry(yaw), row-major, from an offset in pixels.
void offsetRotation(float R[9], const SweepCore* core, u64 vertical, i32 x, i32 y) {
    const float f = static_cast<float>(core->focal);
    // A vertical sweep reads y as an arc length, otherwise y is a distance on a flat image. For y
    // = 500 and f = 1000 the yaw is 0.5 in the first case and about 0.464 in the second.
    const float yaw = vertical ? static_cast<float>(y) / f
                               : static_cast<float>(
                                     std::atan2(static_cast<double>(y), static_cast<double>(f)));
    const float pitch = static_cast<float>(negate(x)) / f;
    const float cy = std::cos(yaw), sy = std::sin(yaw);
    const float cp = std::cos(pitch), sp = std::sin(pitch);
    R[0] = cy;
    R[1] = 0.0f;
    R[2] = sy;
    R[3] = sy * sp;
    R[4] = cp;
    R[5] = -cy * sp;
    R[6] = -sy * cp;
    R[7] = sp;
    R[8] = cy * cp;
}

// Leaves the handle's own memory alone, so the caller must still free it.
void handleFree(SweepHandle* h) {
    sweepCoreFree(&h->core);
    poolFree(h->poolHandle, h->resultImage);
    h->resultImage = nullptr;
    h->pushedCount = 0;
}

}  // namespace

int sweepNullProgress(i32 percent, void* user) {
    (void)percent, (void)user;
    return 0;
}

// *out is null for failures up to the result image's allocation. Once the handle is published, a
// failing core creation returns its code with *out set, and the caller still has to pass the
// handle to sweepUninit.
int sweepInit(SweepHandle** out, const SweepInitParams* p) {
    if (!p || !out) return PLN_ERR_ARG;
    *out = nullptr;
    if (p->frames > SWEEP_MAX_FRAMES || p->frames < 1) return PLN_ERR_ARG;
    if (p->frameWidth < 1 || p->frameHeight < 1) return PLN_ERR_ARG;
    LockedPool* pool = nullptr;
    if (p->block) {
        if (p->blockSize < 0) return PLN_ERR_NOMEM;
        pool = poolCreate(p->block, static_cast<u64>(p->blockSize));
        if (!pool) return PLN_ERR_NOMEM;
    }
    SweepHandle* h = static_cast<SweepHandle*>(poolAlloc(pool, sizeof(SweepHandle)));
    if (!h) {
        poolDestroy(pool);
        return PLN_ERR_NOMEM;
    }
    VzMemSet(h, 0, sizeof(*h));
    h->block = p->block;
    h->blockSize = p->blockSize;
    h->poolHandle = pool;
    h->configBlock.pool = pool;
    h->configBlock.format = p->workFormat;
    h->configBlock.width = p->frameWidth;
    h->configBlock.height = p->frameHeight;
    h->configBlock.refWidth = p->frameWidth;
    h->configBlock.refHeight = p->frameHeight;
    h->configBlock.projectionSelector = 2;
    h->configBlock.config = p->config;
    h->progressFn = sweepNullProgress;
    h->progressUser = nullptr;
    // Zero would name the first candidate, so the cleared handle needs this set explicitly.
    h->pushState.selected = -1;

    h->resultImage = static_cast<PlaneImage*>(poolAlloc(pool, sizeof(PlaneImage)));
    if (!h->resultImage) {
        poolFree(pool, h);
        poolDestroy(pool);
        return PLN_ERR_NOMEM;
    }
    VzMemSet(h->resultImage, 0, sizeof(PlaneImage));
    h->resultImage->format = p->workFormat;
    h->vertical = p->vertical;
    h->fovH = p->fovH;
    h->fovV = p->fovV;
    h->maxFrames = p->frames;

    *out = h;
    const int rc = sweepCoreCreate(&h->configBlock, h->vertical, h->maxFrames, p->strict,
                                   p->orientFlag, p->mirrorFlag, p->orientation, p->resultLength,
                                   &h->core, static_cast<double>(p->fovH),
                                   static_cast<double>(p->fovV));
    // The canvas grows the way the stored offsets do: the mirror negates them
    // along the sweep. A turned vertical sweep keeps the centred canvas.
    if (rc == PLN_OK && h->core && !(h->vertical && p->orientFlag)) {
        // Any non-zero side is reduced to its sign, then turned by the mirror: 5 becomes 1, and -1
        // when mirrored.
        i32 side = p->side > 0 ? 1 : p->side < 0 ? -1 : 0;
        if (p->mirrorFlag) side = -side;
        h->core->side = side;
    }
    return rc;
}

int sweepAddFrame(SweepHandle* h, const PlaneImage* frame, i32 x, i32 y) {
    if (!h || !frame || !h->core) return PLN_ERR_ARG;
    if (h->vertical) {
        // Drift across the sweep of more than half the frame latches the stop: at a width of 1000,
        // an x of 501 does so and 500 does not. That frame and later ones are then ignored with
        // PLN_OK.
        if (magnitude(x) > h->configBlock.width / 2) h->stopped = 1;
    } else if (magnitude(y) > h->configBlock.height / 2) {
        h->stopped = 1;
    }
    if (h->stopped) return PLN_OK;
    // A zero offset is accepted for the first frame only; afterwards it means no movement.
    if (x == 0 && y == 0 && h->pushedCount >= 1) return PLN_OK;
    if (h->pushedCount >= h->maxFrames) return PLN_ERR_ARG;
    // The stored frames are two-plane 4:2:0: warp and paste take no other.
    if (frame->format != 0x801 && frame->format != 0x802) return PLN_ERR_FORMAT;
    SweepCore* core = h->core;
    // Mirroring comes before the rotation is built, so the rotation and the stored offsets agree
    // in sign.
    if (core->mirrorFlag) {
        if (core->mirrorMode == MIRROR_FLIP) y = negate(y);
        if (core->mirrorMode == MIRROR_ROWS) x = negate(x);
    }
    float R[9];
    offsetRotation(R, core, h->vertical, x, y);
    u64 accepted = 0;
    int rc = sweepPushRotation(core, 0, R, &accepted, &h->pushedCount, &h->pushState);
    if (rc != PLN_OK) return rc;
    if (!accepted) return PLN_OK;
    const i32 offsets[2] = {x, y};
    rc = sweepCoreAddFrame(core, frame, R, offsets, h->pushedCount);
    // sweepPushRotation has already been given the count and push state, so a frame that could not
    // be stored is taken back out.
    if (rc != PLN_OK) sweepDropLastFrame(core, &h->pushedCount);
    return rc;
}

int sweepProcess(SweepHandle* h, PlaneImage** result) {
    if (result) *result = nullptr;
    if (!h || !h->core) return PLN_ERR_ARG;
    const int rc = sweepCoreStitch(h->core, h->resultImage, h->progressFn, h->progressUser);
    const PlaneImage* r = h->resultImage;
    // Decided by the image and not by rc, because a panorama may come with a non-zero code when
    // frames were left out. The image belongs to the handle and is gone after sweepUninit.
    if (result && r->width != 0 && r->height != 0 && r->plane[0]) *result = h->resultImage;
    return rc;
}

void sweepUninit(SweepHandle** ph) {
    if (!ph || !*ph) return;
    SweepHandle* h = *ph;
    // Read out before the handle is freed, since the handle itself lives in this pool; the pool
    // goes last.
    LockedPool* pool = h->poolHandle;
    handleFree(h);
    poolFree(pool, h);
    poolDestroy(pool);
    *ph = nullptr;
}
