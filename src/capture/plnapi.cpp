// The exported functions: the single-engine slot, the two process-wide
// mutexes, the handle checks, and the engine's creation and destruction.
#include "plnapi.h"

#include <atomic>
#include <cfloat>
#include <cstdio>

#include "capfeed.h"
#include "capmode.h"
#include "display.h"
#include "image.h"
#include "imgconvert/imgconvert.h"
#include "outputs.h"
#include "engine.h"
#include "framestep.h"
#include "guide.h"
#include "gyroring.h"
#include "modparams.h"
#include "mosaic.h"
#include "numeric.h"
#include "plan.h"
#include "sizeplan.h"
#include "stitch/core/sweep.h"
#include "sweepinit.h"
#include "threshold.h"
#include "vzbase.h"

const char kPlnThresholdFile[] = "pallanor_threshold.txt";

namespace {

const double kPi = 3.14159265358979323846;

// Both live for the whole process: a thread may be blocked on either while
// an engine is destroyed. Lock order: API mutex, then sensor mutex.
PlnMutex gApiMutex = PTHREAD_MUTEX_INITIALIZER;
PlnMutex gSensorMutex = PTHREAD_MUTEX_INITIALIZER;

// Written under both mutexes (set under the API mutex alone by PLN_Init,
// before any other thread can know the handle); read without a mutex only
// for the early refusal of a bad handle.
std::atomic<PlnEngine*> gActiveEngine{nullptr};

i32 gParallaxThreshold = THRESHOLD_DEFAULT;  // API mutex
char gDebugFolder[256] = "";

// The early check, without a mutex, and again under it.
bool handleIsLive(void** handle) {
    return handle && *handle && *handle == gActiveEngine.load(std::memory_order_acquire);
}

struct Locked {
    explicit Locked(PlnMutex* m) : m_(m) { mutexLock(m_); }
    ~Locked() { mutexUnlock(m_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    PlnMutex* m_;
};

// Releases what a failed PLN_Init made, newest first.
int initFail(PlnEngine** ctx, int rc) {
    PlnEngine* e = *ctx;
    sweepUninit(&e->sweep);
    if (e->stitchBlock) VzMemFree(e->mgr, e->stitchBlock);
    e->stitchBlock = nullptr;
    engFreeModules(&e->mosaic, &e->guide, &e->sizePlan, &e->hints);
    engFree(ctx);
    return rc;
}

int initLocked(const PlnInitParam* params, void** handle) {
    if (gActiveEngine.load(std::memory_order_relaxed)) return PLN_ERR_ARG;
    if (!params || !handle) return PLN_ERR_ARG;
    if (params->frameWidth < 1 || params->frameHeight < 1 || params->barHeight < 1 ||
        params->previewWidth < 1 || params->previewHeight < 1 || params->resultLength < 0)
        return PLN_ERR_ARG;
    // Frames in a format the result cannot be converted back into are refused.
    if (!capResultServes(params->frameFormat)) return PLN_ERR_FORMAT;

    PlnInitParam copy = *params;
    copy.mode = static_cast<i32>(plnModeFlags(params->mode));
    int rc = plnFieldsOfView(&copy.fovH, &copy.fovV);
    if (rc != PLN_OK) return rc;
    if ((rc = plnTrackingSize(&copy)) != PLN_OK) return rc;
    if ((rc = plnRoadServes(&copy)) != PLN_OK) return rc;

    PlanInput in = {copy.frameWidth,   copy.frameHeight,
                    copy.previewWidth, copy.previewHeight,
                    copy.resultLength, copy.barHeight,
                    copy.frameFormat,  static_cast<u32>(copy.mode),
                    copy.orientation,  copy.workSize};
    if ((rc = engImageBytes(&copy, &in.contextBytes, &in.contextRunBytes)) != PLN_OK) return rc;
    WorkPlan plan;
    if ((rc = planCompute(&in, &plan)) != PLN_OK) return rc;

    u8* const work = static_cast<u8*>(copy.workBuffer);
    MemMgr mgr = nullptr;
    if (work) {
        mgr = VzMemMgrCreate(work + plan.sliceSum + PLAN_CONTEXT_OFFSET,
                             i64{copy.workSize} - 1536 - plan.sliceSum);
        if (!mgr) return PLN_ERR_NOMEM;
    }
    PlnEngine* ctx = static_cast<PlnEngine*>(VzMemAlloc(mgr, sizeof(PlnEngine)));
    if (!ctx) {
        if (mgr) VzMemMgrDestroy(mgr);
        return PLN_ERR_NOMEM;
    }
    VzMemSet(ctx, 0, sizeof(PlnEngine));
    ctx->mgr = mgr;
    if ((rc = engInit(ctx, &copy, mgr)) != PLN_OK) return initFail(&ctx, rc);
    ctx->frameFormat = params->frameFormat;
    ctx->frameWidth = params->frameWidth;
    ctx->frameHeight = params->frameHeight;
    ctx->previewFormat = params->previewFormat;
    ctx->previewWidth = params->previewWidth;
    ctx->previewHeight = params->previewHeight;

    PlnModuleParams mp;
    VzMemSet(&mp, 0, sizeof mp);
    mp.axis = ctx->axis;
    mp.flags = ctx->flags;
    if (work) {
        for (int m = MOD_A; m < MOD_COUNT; ++m) {
            mp.slice[m].base = work + planSliceOffset(&plan, m);
            mp.slice[m].size = plan.slice[m];
        }
    }
    mp.startCode = modStartCode(ctx->flags, ctx->axis);
    mp.imageFormat = params->previewFormat;
    mp.trackWidth = ctx->trackWidth;
    mp.trackHeight = ctx->trackHeight;
    mp.scale = ctx->canvasScale;
    mp.orientation = 0;
    rc = engCreateModules(&mp, plan.frames, plan.step, &ctx->mosaic, &ctx->guide, &ctx->sizePlan,
                          &ctx->hints);
    if (rc != PLN_OK) return initFail(&ctx, rc);

    thrReadFile(kPlnThresholdFile, &gParallaxThreshold, stdout);

    if (work) {
        ctx->stitchBlock = static_cast<u8*>(VzMemAlloc(mgr, plan.stitchSize));
        if (!ctx->stitchBlock) return initFail(&ctx, PLN_ERR_NOMEM);
    }

    SweepInitParams sp;
    sweepFillParams(&sp, ctx, &copy, &plan, gParallaxThreshold, gDebugFolder);
    if ((rc = sweepInit(&ctx->sweep, &sp)) != PLN_OK) return initFail(&ctx, rc);

    gActiveEngine.store(ctx, std::memory_order_release);
    *handle = ctx;
    return PLN_OK;
}

// The code of a finish that hands out no result: an error, never success
// or a warning.
i64 noResultCode(int rc) { return rc == PLN_ERR_FORMAT || rc == PLN_ERR_NOMEM ? rc : PLN_ERR_ARG; }

// The stitch of what was handed over and the result in the caller's frame
// format. A result comes with 0, 0x7002 or 0x7003; no result with 2, 3 or 4.
i64 finishStitch(PlnEngine* ctx, i32 fed) {
    if (fed < 1) return PLN_ERR_ARG;  // nothing to stitch
    PlaneImage* out = nullptr;
    const int rc = sweepProcess(ctx->sweep, &out);
    if (!out) return noResultCode(rc);
    const u32 fmt = ctx->resultImage.format;
    const int cv = capConvertResult(out, fmt, &ctx->resultImage, &ctx->resultOut);
    ctx->resultImage.format = fmt;
    if (cv != PLN_OK || !ctx->resultOut) return noResultCode(cv);
    // A result the stitch engine reports an error with lacks frames.
    return rc == PLN_OK || rc == 0x7002 || rc == 0x7003 ? rc : 0x7003;
}

// The finish command. The finish code; a later finish repeats it.
i64 finishLocked(PlnEngine* ctx) {
    Locked sensor(&gSensorMutex);
    if (ctx->pool) {
        tpDestroy(ctx->pool);
        ctx->pool = nullptr;
    }
    ctx->running = 0;
    ctx->previewActive = 0;
    if (ctx->finished == 1) return ctx->finishCode;
    engCloseSweep(ctx);
    const i32 fed = ctx->mosaic ? ctx->mosaic->fedCount : 0;
    engFreeModules(&ctx->mosaic, &ctx->guide, &ctx->sizePlan, &ctx->hints);
    ctx->finished = 1;
    ctx->finishCode = finishStitch(ctx, fed);
    return ctx->finishCode;
}

}  // namespace

PlnEngine* plnActiveEngine() { return gActiveEngine.load(std::memory_order_acquire); }

i32 plnParallaxThreshold() {
    Locked api(&gApiMutex);
    return gParallaxThreshold;
}

u32 plnModeFlags(i32 mode) {
    switch (mode) {
    case 0: return 0x40;
    case 1: return 0x10;
    case 2: return 0x20;
    case 4: return 0x1040;
    default: return static_cast<u32>(mode);
    }
}

int plnFieldsOfView(float* fovH, float* fovV) {
    if (*fovH < FLT_EPSILON || *fovV < FLT_EPSILON) {
        *fovH = 60.0f;
        *fovV = 45.0f;
        return PLN_OK;
    }
    const bool radH = static_cast<double>(*fovH) < 2.0 * kPi;
    const bool radV = static_cast<double>(*fovV) < 2.0 * kPi;
    if (radH != radV) return PLN_ERR_ARG;
    if (radH) {
        *fovH = static_cast<float>(static_cast<double>(*fovH) / kPi * 180.0);
        *fovV = static_cast<float>(static_cast<double>(*fovV) / kPi * 180.0);
    }
    return PLN_OK;
}

int plnTrackingSize(PlnInitParam* copy) {
    const float bar = static_cast<float>(copy->barHeight);
    const float pw = static_cast<float>(copy->previewWidth);
    const float ph = static_cast<float>(copy->previewHeight);
    if (copy->orientation == 0 || copy->orientation == 180) {
        copy->previewWidth = engEven(pln::cvtRoundF32ToI32(bar / ph * pw));
        copy->previewHeight = engEven(copy->barHeight);
    } else if (copy->orientation == 90 || copy->orientation == 270) {
        copy->previewWidth = engEven(copy->barHeight);
        copy->previewHeight = engEven(pln::cvtRoundF32ToI32(bar / pw * ph));
    } else {
        return PLN_ERR_ARG;
    }
    return PLN_OK;
}

int plnRoadServes(const PlnInitParam* copy) {
    // Full-resolution frames go to the stitch engine in whole 4:2:0 blocks;
    // only the capture mode takes them as they come.
    if (!(static_cast<u32>(copy->mode) & 0x1000) &&
        (copy->frameWidth % 2 != 0 || copy->frameHeight % 2 != 0))
        return PLN_ERR_ARG;
    if (!capPreviewServes(copy->previewFormat)) return PLN_ERR_ARG;
    // Shifts are even: below 9 rows the smallest one, 2, is already too fast
    // (a third of the height) and every drift across the sweep is too far.
    if (copy->previewHeight / 3 <= 2) return PLN_ERR_ARG;
    // The guidance never tracks finer than the frames: a tracking size beyond
    // them only inflates the bar images.
    if (copy->previewWidth > copy->frameWidth || copy->previewHeight > copy->frameHeight)
        return PLN_ERR_ARG;
    return PLN_OK;
}

extern "C" {

PLN_API int PLN_Init(const PlnInitParam* params, void** handle) {
    Locked api(&gApiMutex);
    return initLocked(params, handle);
}

PLN_API int PLN_Uninit(void** handle) {
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    Locked api(&gApiMutex);
    Locked sensor(&gSensorMutex);
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    PlnEngine* ctx = static_cast<PlnEngine*>(*handle);
    sweepUninit(&ctx->sweep);
    if (ctx->stitchBlock) VzMemFree(ctx->mgr, ctx->stitchBlock);
    ctx->stitchBlock = nullptr;
    engFreeModules(&ctx->mosaic, &ctx->guide, &ctx->sizePlan, &ctx->hints);
    engFree(&ctx);
    *handle = nullptr;
    gActiveEngine.store(nullptr, std::memory_order_release);
    return PLN_OK;
}

PLN_API int PLN_Process(void** handle, PlaneImage* frame, PlaneImage* preview, uint32_t command,
                        PlaneImage** thumbnail, int32_t rect[4], int32_t position[2],
                        int32_t target[2], int32_t quad[8], int64_t* captureNow,
                        PlaneImage** result, int32_t* side, int32_t* progress) {
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    Locked api(&gApiMutex);
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    PlnEngine* ctx = static_cast<PlnEngine*>(*handle);
    i64 guidance = 0, finish = 0;
    if (command == 0) {
        const bool capture = (ctx->flags & 0x1000) != 0;
        if (ctx->running == 1 && ctx->previewActive == 1 && preview && (frame || capture)) {
            // Every image is checked against the plan before use.
            if (capImageMatches(preview, ctx->previewFormat, ctx->previewWidth,
                                ctx->previewHeight) != PLN_OK ||
                (frame && capImageMatches(frame, ctx->frameFormat, ctx->frameWidth,
                                          ctx->frameHeight) != PLN_OK))
                guidance = PLN_ERR_ARG;
            else
                guidance = engFrameRoad(ctx, frame, preview);
        }
    } else if (command <= 3) {
        if (command & 0x2) {
            Locked sensor(&gSensorMutex);
            ctx->running = 0;
            if (ctx->guide) gyroRingReset();
        }
        if (command & 0x1) finish = finishLocked(ctx);
    }
    const int rc = outFillProcessOutputs(ctx, guidance, finish, thumbnail, rect, position, target,
                                         quad, captureNow, result, side, progress);
    ++ctx->frameCount;
    return rc;
}

PLN_API int PLN_PushSensorDataIn(void** handle, const float* rates, int64_t timestampNs,
                                 uint32_t sensorType) {
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    Locked sensor(&gSensorMutex);
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    if (!rates) return PLN_ERR_ARG;
    // While the sweep runs the sample goes to the gyroscope ring; a sample
    // the ring does not take is dropped, which is no error.
    if (static_cast<PlnEngine*>(*handle)->running == 1)
        gyroRingPush(rates, timestampNs, sensorType);
    return PLN_OK;
}

PLN_API int PLN_Capture(void** handle, PlaneImage* frame) {
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    Locked api(&gApiMutex);
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    return capCaptureFrame(static_cast<PlnEngine*>(*handle), frame);
}

PLN_API int PLN_AdjustUI(void** handle, uint32_t flags, PlaneImage** thumbnail, int32_t rect[4],
                         int32_t position[2], int32_t target[2], int32_t quad[8], int32_t* side) {
    Locked api(&gApiMutex);
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    const PlnEngine* ctx = static_cast<PlnEngine*>(*handle);
    const PlnShownOutputs shown = {thumbnail, rect, position, target, quad, side};
    dispMirrorOutputs(ctx, flags, &shown);
    return PLN_OK;
}

PLN_API int PLN_GetFullProgressBarRect(void** handle, int32_t rect[4]) {
    Locked api(&gApiMutex);
    if (!handle) return PLN_ERR_ARG;
    // Nothing to write to, or no engine asked about: nothing written.
    if (!rect || !*handle) return PLN_OK;
    if (!handleIsLive(handle)) return PLN_ERR_ARG;
    dispFullBarRect(static_cast<PlnEngine*>(*handle), rect);
    return PLN_OK;
}

PLN_API int PLN_GetVersionInfo(PlnVersion* version) {
    if (!version) return PLN_ERR_ARG;
    version->major = 1;
    version->minor = 6;
    version->build = 125235105;
    version->revision = 175;
    version->buildDate = "11/09/2020";
    version->versionText = "V_QRT_Pallanor_1.6.125235105.175";
    version->notice = "Panoramic capture library. All rights reserved.";
    return PLN_OK;
}

}  // extern "C"
