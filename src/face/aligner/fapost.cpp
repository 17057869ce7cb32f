// Landmark post-processing on a context: mapping back to the image, roll,
// pose and the keep-or-drop verdict.
#include <cmath>
#include <cstring>

#include "face/aligner/falign.h"

namespace {

// Carries the points in patchPts to image space and judges the face from them. faPointsToImage
// fills imagePts and derolledPts and leaves transform holding the inverse roll; faRollUpdate puts
// the forward roll back, then derives pose, roll and the verdict. faPointsToImage needs box,
// patchScale and a forward transform to be set, and both need patchRoll.
inline i32 oppositeTurn(i32 o) { return o == 2 ? 3 : (o == 3 ? 2 : o); }

}  // namespace

i32 faPointsToImage(FaceAlignCtx* ctx, i32 o, i32 trackMode) {
    if (!ctx) return FA_ERR_NOMEM;
    float* pts = ctx->patchPts;
    faClosePairs(pts);
    faApplyAffine(pts, pts, FA_POINTS, ctx->transform);
    const bool turned = o >= 2 && o <= 4;
    if (turned) faRotatePoints(pts, pts, FA_POINTS, FA_PATCH, FA_PATCH, o);
    faScalePoints(ctx->imagePts, pts, FA_POINTS, ctx->box[0], ctx->box[1], ctx->patchScale);
    if (trackMode == 1) {
        // The last argument is image pixels per patch pixel, so smoothing scales with the face: a
        // box side of 128 gives 2.
        faSmoothPoints(ctx, ctx->history[0], ctx->imagePts, FA_POINTS, ctx->imagePts, o,
                       float(ctx->box[2]) / float(FA_PATCH));
        // Back to patch space, so that derolledPts, computed from pts below, is smoothed as well.
        faShiftScalePoints(pts, ctx->imagePts, FA_POINTS, ctx->box[0], ctx->box[1],
                           ctx->patchScale);
    }
    if (turned) faRotatePoints(pts, pts, FA_POINTS, FA_PATCH, FA_PATCH, oppositeTurn(o));
    faRotationAbout(FA_PATCH, FA_PATCH, ctx->transform, -ctx->patchRoll);
    faApplyAffine(ctx->derolledPts, pts, FA_POINTS, ctx->transform);
    return 0;
}

i32 faRollUpdate(FaceAlignCtx* ctx, i32 trackMode, i32 o) {
    if (!ctx) return FA_ERR_NOMEM;
    float r2 = 0;
    faRollFromPoints2(ctx->patchPts, FA_POINTS, &r2);
    // A change of up to 0.08726 rad, about 5 degrees, keeps the old roll and so a steady patch.
    if (std::fabs(double(ctx->patchRoll) - double(r2)) > 0.08726) ctx->patchRoll = r2;
    faRotationAbout(FA_PATCH, FA_PATCH, ctx->transform, ctx->patchRoll);
    float unroll[6];
    faRotationAbout(FA_PATCH, FA_PATCH, unroll, -ctx->patchRoll);
    faApplyAffine(ctx->derolledPts, ctx->patchPts, FA_POINTS, unroll);

    float s[3] = {0, 0, 0}, t[3] = {0, 0, 0};
    faConvertLayout(ctx->derolledPts, ctx->subset[0], FA_POINTS);
    faConvertLayout(ctx->derolledPts, ctx->subset[1], FA_POINTS);
    faMirrorLandmarks(ctx->subset[1], FA_SUBSET, FA_PATCH);
    if (ctx->poseVectors) {
        faPointSpread(ctx->subset[0], FA_SUBSET, ctx->poseVectors, s);
        faPointSpread(ctx->subset[1], FA_SUBSET, ctx->poseVectors, t);
    }
    // A bias shared by the face and its mirror cancels in yaw: s[1] = 12 and t[1] = -10 give 11.
    ctx->yaw = (s[1] - t[1]) / 2.0f;
    ctx->pitch = (s[2] + t[2]) / 2.0f;
    ctx->largePose = (ctx->yaw > 30.0f || ctx->yaw < -30.0f || ctx->pitch > 15.0f ||
                      ctx->pitch < -15.0f)
                         ? 1u
                         : 0u;

    float roll = 0;
    faRollFromPoints(ctx->imagePts, FA_POINTS, &roll);
    ctx->rollDeg = roll * -180.0f / 3.1415927f;

    if (trackMode == 0 || trackMode == 1) {
        // At yaw 5, a confidence of 0.4 drops a new face but keeps a tracked one.
        const float threshold = (ctx->tracking == 0 && std::fabs(ctx->yaw) < 20.0f) ? 0.45f : 0.3f;
        if (ctx->confidence > threshold) {
            ctx->tracking = trackMode == 1 ? 1u : 0u;
            ++ctx->confirmCount;
            ctx->failCount = 0;
        } else {
            // A drop still returns 0; valid = 0 marks it. Mode 2 skips this verdict and leaves the
            // counters alone.
            std::memset(ctx->derolledPts, 0, FA_POINT_BUF * sizeof(float));
            ctx->tracking = 0;
            ctx->confirmCount = 0;
            ctx->valid = 0;
            ++ctx->failCount;
            return 0;
        }
    }
    if (ctx->confirmCount == 1) ctx->rollDeg = faClampRoll(ctx->rollDeg, o);
    return 0;
}
