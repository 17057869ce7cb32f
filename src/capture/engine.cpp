/*
 * Sets up, restarts, closes and releases the engine record of one sweep. engInit derives the axis,
 * the scales and the focal lengths from the caller's parameters, then has engSetupImages create
 * the bar images from the sizes engBarGeometry works out; engImageBytes runs the same geometry to
 * estimate memory without creating anything. engCloseSweep stops the sweep and flushes the last
 * pending frame. For release, engFreeModules takes the plan and guide objects, while engFree
 * releases the images, the pool, the record and finally its memory manager.
 */
#include "engine.h"

#include "capfeed.h"
#include "mosaic.h"

#include <cmath>

#include "guide.h"
#include "image.h"
#include "mosaic.h"
#include "numeric.h"
#include "sizeplan.h"
#include "vzbase.h"

namespace {

const double kPi = 3.14159265358979323846;

// Start of the sweep on the bar and the side, from the side bits 0x30.
void engPlaceStart(PlnEngine* ctx) {
    // e is half the bar length that one scaled frame leaves free: a bar of 800, a scale of 0.5 and
    // a tracking width of 640 give (800 - 320) / 2 = 240. Bit 0x10 alone starts at +240 along x or
    // -240 along y, and 0x20 alone at the opposite sign. With both bits or neither, the start
    // stays in the centre and side is -1, undecided.
    const u32 sides = ctx->flags & 0x30;
    const float e = ctx->axis == 2 ? (static_cast<float>(ctx->barCanvas.width) -
                                      ctx->canvasScale * static_cast<float>(ctx->trackWidth)) /
                                         2.0f
                                   : (static_cast<float>(ctx->barCanvas.height) -
                                      ctx->canvasScale * static_cast<float>(ctx->trackHeight)) /
                                         2.0f;
    ctx->startX = 0.0f;
    ctx->startY = 0.0f;
    ctx->side = -1;
    if (sides == 0x10) {
        if (ctx->axis == 2)
            ctx->startX = e;
        else
            ctx->startY = -e;
        ctx->side = 1;
    } else if (sides == 0x20) {
        if (ctx->axis == 2)
            ctx->startX = -e;
        else
            ctx->startY = e;
        ctx->side = 0;
    }
}

// Frees an image's planes when it has any.
int releasePlanes(PlaneImage* img, MemMgr mgr) {
    if (!img->plane[0]) return PLN_OK;
    return imgFreePlanes(img, mgr);
}

}  // namespace

int engBarGeometry(i32 trackWidth, i32 trackHeight, i32 barLength, i32 barHeight, i32 layout,
                   EngBarGeometry* out) {
    if (!out || (layout != 0 && layout != 2) || trackWidth < 1 || trackHeight < 1)
        return PLN_ERR_ARG;
    const bool alongX = layout == 0;
    // Across the sweep: the bar height over the tracking side; along it: one
    // frame plus margins that are multiples of 2 on both sides.
    const i32 across = alongX ? trackHeight : trackWidth;
    const i32 alongSide = alongX ? trackWidth : trackHeight;
    const float r = static_cast<float>(barHeight) / static_cast<float>(across);
    const i32 one = engEven(
        pln::cvtF64ToI32(static_cast<double>(r * static_cast<float>(alongSide)) + 0.5));
    // For a 640x480 tracking image, bar height 120 and barLength 3206 along x, r is 0.25 and one
    // is 160. The margin is (801.5 - 160) / 2 = 320.75, rounded to 321; halving drops the odd
    // pixel, so len is 160 + 4 * 160 = 800.
    const float margin = (r * static_cast<float>(barLength) - static_cast<float>(one)) / 2.0f;
    const i32 rounded = pln::cvtF64ToI32(static_cast<double>(margin) + 0.5);
    // Summed in 64 bits so that the range check comes before the narrowing to i32.
    const i64 len64 = i64{one} + 4 * i64{rounded / 2};
    if (len64 > INT32_MAX || len64 < INT32_MIN) return PLN_ERR_ARG;
    const i32 len = static_cast<i32>(len64);
    // Taken back from the rounded bar length, not from barLength, so that the frame bar and the
    // bar cover the same stretch at scale r.
    const i32 frameLen = engEven(
        pln::cvtF64ToI32(static_cast<double>(static_cast<float>(len) / r) + 0.5));
    out->scale = r;
    out->barW = alongX ? len : barHeight;
    out->barH = alongX ? barHeight : len;
    out->frameBarW = alongX ? frameLen : trackWidth;
    out->frameBarH = alongX ? trackHeight : frameLen;
    out->previewW = alongX ? one : barHeight;
    out->previewH = alongX ? barHeight : one;
    return PLN_OK;
}

int engSetupImages(PlaneImage* frameBarImage, u32 frameFormat, PlaneImage* previewBarImage,
                   PlaneImage* barImage, PlaneImage* barWorkImage, PlaneImage* barCanvas,
                   u32 previewFormat, i32 trackWidth, i32 trackHeight, i32 barLength, i32 barHeight,
                   i32 layout, const u8* fill, float* canvasScaleOut, MemMgr mgr) {
    if (!frameBarImage || !previewBarImage || !barImage || !barWorkImage || !barCanvas ||
        !canvasScaleOut)
        return PLN_ERR_ARG;
    EngBarGeometry g;
    int rc = engBarGeometry(trackWidth, trackHeight, barLength, barHeight, layout, &g);
    if (rc != PLN_OK) return rc;
    *canvasScaleOut = g.scale;
    rc = imgSetup(frameBarImage, frameFormat, g.frameBarW, g.frameBarH, g.frameBarW, nullptr, 0, 0,
                  mgr);
    // A failure here or below leaves the images already made in their records; releasing them is
    // up to the caller, through engFreeParts.
    if (rc != PLN_OK) return rc;
    PlaneImage* bars[3] = {barImage, barWorkImage, barCanvas};
    for (PlaneImage* img : bars) {
        rc = imgSetup(img, previewFormat, g.barW, g.barH, g.barW, fill, 1, 1, mgr);
        if (rc != PLN_OK) return rc;
    }
    // Plane 3 of this image is a block of its own that engFreeParts passes to VzMemFree whenever
    // it is not null, so it has to start out null.
    barCanvas->plane[3] = nullptr;
    barCanvas->pitch[3] = 0;
    // Empty until the first preview is resized into it: the thumbnail may be
    // composed before any preview was taken.
    return imgSetup(previewBarImage, previewFormat, g.previewW, g.previewH, g.previewW, fill, 1, 1,
                    mgr);
}

float engFullScale(i32 frameWidth, i32 frameHeight, i32 trackWidth, i32 trackHeight) {
    const float sx = static_cast<float>(frameWidth) / static_cast<float>(trackWidth);
    const float sy = static_cast<float>(frameHeight) / static_cast<float>(trackHeight);
    // The smaller ratio wins when the shapes differ: 1920x1080 frames over 640x480 tracking give 3
    // and 2.25, so 2.25. The tracking size is a divisor, and both callers refuse zero before they
    // get here.
    return sx > sy ? sy : sx;
}

i32 engBarLength(i32 resultLength, float fullScale) {
    // Turns a length in full-resolution pixels into tracking pixels: 7200 at a scale of 2.25
    // becomes 3200.
    return engEven(pln::cvtRoundF32ToI32(static_cast<float>(resultLength) / fullScale));
}

int engImageBytes(const PlnInitParam* copy, i64* initBytes, i64* runBytes) {
    if (!copy || !initBytes || !runBytes) return PLN_ERR_ARG;
    const i32 o = copy->orientation;
    if (o != 0 && o != 90 && o != 180 && o != 270) return PLN_ERR_ARG;
    const i32 tw = copy->previewWidth, th = copy->previewHeight;
    if (tw < 1 || th < 1 || copy->frameWidth < 1 || copy->frameHeight < 1) return PLN_ERR_ARG;
    const float fullScale = engFullScale(copy->frameWidth, copy->frameHeight, tw, th);
    EngBarGeometry g;
    // These arguments have to stay the same as those engInit passes to engSetupImages, or the
    // estimate no longer fits the images created.
    if (engBarGeometry(tw, th, engBarLength(copy->resultLength, fullScale),
                       engEven(copy->barHeight), (o == 0 || o == 180) ? 0 : 2, &g) != PLN_OK)
        return PLN_ERR_ARG;
    const i64 bar = imgSetupBytes(copy->previewFormat, g.barW, g.barH);
    const i64 preview = imgSetupBytes(copy->previewFormat, g.previewW, g.previewH);
    if (bar < 0 || preview < 0) return PLN_ERR_ARG;
    // The record, the thread pool and the managers' bookkeeping.
    const i64 fixed = 65536 + static_cast<i64>(sizeof(PlnEngine));
    *initBytes = fixed + 3 * bar + preview;
    // While the sweep runs the thumbnail adds its composing copy, the inset
    // crop and the coverage mask, each at most one bar.
    *runBytes = 3 * bar;
    return PLN_OK;
}

int engInit(PlnEngine* ctx, const PlnInitParam* copy, MemMgr mgr) {
    if (!ctx || !copy) return PLN_ERR_ARG;
    const i32 o = copy->orientation;
    if (o == 0 || o == 180) {
        ctx->axis = 2;
    } else if (o == 90 || o == 270) {
        ctx->axis = 3;
    } else {
        return PLN_ERR_ARG;
    }
    // Stored before any image is made, because engFreeParts releases the planes through ctx->mgr.
    ctx->mgr = mgr;
    ctx->flags = static_cast<u32>(copy->mode);
    ctx->running = 1;
    ctx->previewActive = 1;

    ctx->trackWidth = copy->previewWidth;
    ctx->trackHeight = copy->previewHeight;
    if (ctx->trackWidth == 0 || ctx->trackHeight == 0 || copy->frameWidth == 0) return PLN_ERR_ARG;
    ctx->shiftLimitX = ctx->trackWidth / 10;
    ctx->shiftLimitY = ctx->trackHeight / 10;
    ctx->frameCount = 0;

    ctx->fullScale = engFullScale(copy->frameWidth, copy->frameHeight, ctx->trackWidth,
                                  ctx->trackHeight);

    // Degrees when both are at least 2 pi, otherwise both taken as radians.
    const double fh = copy->fovH, fv = copy->fovV;
    // Fields of 60 and 45 are read as degrees, 1.05 and 0.79 as radians; a pair with only one
    // value at or above 2 pi also counts as radians.
    const bool degrees = fh >= 2.0 * kPi && fv >= 2.0 * kPi;
    const double ah = degrees ? fh * kPi / 180.0 : fh;
    const double av = degrees ? fv * kPi / 180.0 : fv;
    // Pinhole focal length in tracking pixels, half the width over the tangent of half the angle:
    // 640 pixels at 60 degrees give about 554.
    ctx->focalX = static_cast<float>(ctx->trackWidth / (2.0 * std::tan(ah / 2.0)));
    ctx->focalY = static_cast<float>(ctx->trackHeight / (2.0 * std::tan(av / 2.0)));

    const i32 barLength = engBarLength(copy->resultLength, ctx->fullScale);
    static const u8 kZero[4] = {0, 0, 0, 0};
    const int rc = engSetupImages(&ctx->frameBarImage, copy->frameFormat, &ctx->previewBarImage,
                                  &ctx->barImage, &ctx->barWorkImage, &ctx->barCanvas,
                                  copy->previewFormat, ctx->trackWidth, ctx->trackHeight, barLength,
                                  engEven(copy->barHeight), ctx->axis == 2 ? 0 : 2, kZero,
                                  &ctx->canvasScale, mgr);
    if (rc != PLN_OK) return rc;
    // Has to follow engSetupImages, since it reads the size of barCanvas and canvasScale.
    engPlaceStart(ctx);

    ctx->insetRatio = copy->insetRatio;
    ctx->flipDistance = copy->flipDistance < 1 ? 20 : copy->flipDistance;
    ctx->coverRect = IRect{0, 0, 0, 0};
    ctx->frameRect = IRect{0, 0, 0, 0};
    ctx->finished = 0;
    // Without a pool the tracker runs a thread of its own per frame.
    ctx->pool = tpCreate(mgr, 4);
    return PLN_OK;
}

int engSetStartSide(PlnEngine* ctx, i32 side) {
    if (!ctx) return PLN_ERR_ARG;
    if (GuideState* g = ctx->guide) {
        // Motion gathered so far is cleared, so that positions count from the new start.
        g->retrack[0] = g->retrack[1] = 0.0f;
        g->lastShift = {0, 0};
        g->disp = {0, 0};
        g->pos = {0, 0};
        g->remainder[0] = g->remainder[1] = 0.0f;
    }
    // Choosing a side clears the other side's bit: side 0 leaves at most 0x20, from which
    // engPlaceStart again derives side 0. Any other value keeps both bits as they are.
    if (side == 0) {
        ctx->flags &= ~0x10u;
    } else if (side == 1) {
        ctx->flags &= ~0x20u;
    }
    // The plan keeps its own copy of the flags, which engCloseSweep reads, so both must change
    // together.
    if (ctx->mosaic) ctx->mosaic->flags = ctx->flags;
    // With no side bit left, the previous start and side are kept instead of being reset to the
    // centre.
    if (!(ctx->flags & 0x30)) return PLN_OK;
    engPlaceStart(ctx);
    return PLN_OK;
}

int engFreeModules(MosaicPlan** a, GuideState** b, SizePlan** c, HintState** d) {
    // The hint state is optional, but a null among the first three refuses the call before
    // anything is freed.
    if (!a || !b || !c) return PLN_ERR_ARG;
    mosaicPlanFree(a);
    guideStateFree(b);
    sizePlanFree(c);
    if (d) hintStateFree(d);
    return PLN_OK;
}

int engFreeParts(PlnEngine* ctx) {
    if (!ctx) return PLN_ERR_ARG;
    int first = PLN_OK;
    // Remembers only the first error, so that one failed release does not stop the ones after it.
    auto keep = [&first](int rc) {
        if (first == PLN_OK) first = rc;
    };
    if (ctx->pool) {
        const i32 rc = tpDestroy(ctx->pool);
        ctx->pool = nullptr;
        if (rc != 0) keep(PLN_ERR_ARG);
    }
    // Released with a null manager because capConvertResult creates converted pixels on the
    // default heap, not through ctx->mgr.
    keep(releasePlanes(&ctx->resultImage, nullptr));
    keep(releasePlanes(&ctx->frameBarImage, ctx->mgr));
    keep(releasePlanes(&ctx->previewBarImage, ctx->mgr));
    keep(releasePlanes(&ctx->barImage, ctx->mgr));
    keep(releasePlanes(&ctx->barWorkImage, ctx->mgr));
    keep(releasePlanes(&ctx->barCanvas, ctx->mgr));
    // Freed on its own, since releasePlanes does nothing for an image without plane 0.
    if (ctx->barCanvas.plane[3]) VzMemFree(ctx->mgr, ctx->barCanvas.plane[3]);
    ctx->barCanvas.plane[3] = nullptr;
    ctx->barCanvas.pitch[3] = 0;
    ctx->maskBytes = 0;
    keep(releasePlanes(&ctx->thumbImage, ctx->mgr));
    return first;
}

int engFree(PlnEngine** handle) {
    if (!handle) return PLN_ERR_ARG;
    PlnEngine* ctx = *handle;
    if (!ctx) return PLN_OK;
    const int rc = engFreeParts(ctx);
    // Read out before the record is freed: ctx itself goes back to this manager, which can only be
    // destroyed after that. The mosaic plan and guide state are not released here, so
    // engFreeModules belongs before this call.
    const MemMgr mgr = ctx->mgr;
    VzMemFree(mgr, ctx);
    if (mgr) VzMemMgrDestroy(mgr);
    *handle = nullptr;
    return rc;
}

int engCloseSweep(PlnEngine* ctx) {
    if (!ctx) return PLN_ERR_ARG;
    // From here on capCaptureFrame returns without feeding a frame.
    ctx->running = 0;
    ctx->previewActive = 0;
    MosaicPlan* m = ctx->mosaic;
    // A direction outside 0 to 3 means that no side is active, so there is no pending frame to
    // look for.
    if (!m || m->curDir < 0 || m->curDir > 3) return PLN_OK;
    MosaicSide* side = &m->side[(m->curDir == 1 || m->curDir == 3) ? MOSAIC_SIDE_1 : MOSAIC_SIDE_2];
    const i32 step[2] = {m->stepX, m->stepY};
    i64 fed = 0;
    // A flush error is not passed on; the frame just goes uncounted. The flush empties the slot,
    // so a second close cannot count the same frame twice.
    if (sideFlushPending(ctx->sweep, side, step, m->flags, &fed) == PLN_OK && fed) {
        m->fed = 1;
        ++m->fedCount;
    }
    return PLN_OK;
}
