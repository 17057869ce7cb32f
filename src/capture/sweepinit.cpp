/*
 * Translates the front end's context, the copied init block and the work plan into the stitch
 * engine's parameter block, which is overwritten whole.
 */
#include "sweepinit.h"

#include "engine.h"
#include "plan.h"
#include "vzbase.h"

static_assert(sizeof(SweepInitParams) == 128, "the stitch engine reads 128 bytes");

i32 sweepSideOf(u32 flags) {
    const u32 sides = flags & 0x30;
    // Both side bits together, 0x30, count as no side and give 0.
    return sides == 0x10 ? 1 : sides == 0x20 ? -1 : 0;
}

void sweepFillParams(SweepInitParams* out, const PlnEngine* ctx, const PlnInitParam* copy,
                     const WorkPlan* plan, i32 parallaxThreshold, const char* debugFolder) {
    // Clearing first leaves zero in every byte the assignments below do not reach.
    VzMemSet(out, 0, sizeof(*out));
    out->block = ctx->stitchBlock;
    out->blockSize = plan->stitchSize;
    out->vertical = ctx->axis == 3 ? 1 : 0;
    out->fovH = copy->fovH;
    out->fovV = copy->fovV;
    out->frameWidth = copy->frameWidth;
    out->frameHeight = copy->frameHeight;
    // Any format other than 0x801 becomes 0x802.
    out->workFormat = copy->frameFormat == 0x801 ? 0x801 : 0x802;
    out->config = 0;
    out->frames = plan->frames;
    out->strict = 1;
    out->orientFlag = copy->orientFlag;
    out->mirrorFlag = copy->mirrorFlag;
    out->orientation = copy->orientation;
    out->debugLevel = 0;
    out->debugFolder = debugFolder;
    out->parallaxThreshold = parallaxThreshold;
    out->resultLength = copy->resultLength;
    out->side = sweepSideOf(ctx->flags);
}
