/* A stand-in for the library's exports, for testing the sweep tool's side of the
 * calls: it checks the images and the order of the commands, answers with a
 * growing progress, one hint, a thumbnail and a result, and reports at PLN_Uninit.
 * PLN_STUB_MODE: "ok" (default), "fail" (the finish returns 2 without a result),
 * "refuse" (every call returns 2, as a library without its preview step does).
 * In the capture mode (mode 4) every third preview asks for a frame, and the
 * frames must come through PLN_Capture, only when asked for. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vantor_pallanor.h"

static int gEngine;
static PlnInitParam gParam;
static int gMode, gFrames, gBadFrames, gPushes, gWrongPushes, gStopped, gFinished;
static int gStopBeforeFinish = 1;
static int gAsked, gCaptures, gBadCaptures, gPending;
static pthread_t gProcessThread;
static int gHaveThread;
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static uint8_t gThumbPx[64 * 16 * 3 / 2];
static uint8_t gResultPx[128 * 64 * 3 / 2];
static PlaneImage gThumb, gResult;

static void nv12(PlaneImage* im, uint8_t* px, int w, int h, int emptyLeft) {
    memset(im, 0, sizeof *im);
    im->format = PLN_FMT_NV12;
    im->width = w;
    im->height = h;
    im->plane[0] = px;
    im->pitch[0] = w;
    im->plane[1] = px + w * h;
    im->pitch[1] = w;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[y * w + x] = (uint8_t)(emptyLeft && x < w / 2 ? 0 : 40 + x);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x)
            px[w * h + y * w + x] = (uint8_t)(emptyLeft && x < w / 2 ? 0 : 128);
}

static int imageOk(const PlaneImage* im, uint32_t format, int w, int h) {
    if (!im || im->format != format || im->width != w || im->height != h) return 0;
    if (!im->plane[0] || im->pitch[0] < w) return 0;
    if ((format == PLN_FMT_NV12 || format == PLN_FMT_NV21) && (!im->plane[1] || im->pitch[1] < w))
        return 0;
    return 1;
}

int PLN_Init(const PlnInitParam* params, void** handle) {
    const char* m = getenv("PLN_STUB_MODE");
    if (!params || !handle || gEngine) return PLN_ERR_ARG;
    gMode = !m || !strcmp(m, "ok") ? 0 : !strcmp(m, "fail") ? 1 : 2;
    gParam = *params;
    gEngine = 1;
    *handle = &gEngine;
    return PLN_OK;
}

int PLN_Uninit(void** handle) {
    if (!handle || *handle != &gEngine) return PLN_ERR_ARG;
    pthread_mutex_lock(&gLock);
    fprintf(stderr, "stub: frames %d bad %d pushes %d wrong %d stop-first %d\n", gFrames,
            gBadFrames, gPushes, gWrongPushes, gStopBeforeFinish);
    fprintf(stderr, "stub: captures %d of %d asked bad %d\n", gCaptures, gAsked, gBadCaptures);
    pthread_mutex_unlock(&gLock);
    gEngine = 0;
    *handle = NULL;
    return PLN_OK;
}

int PLN_Process(void** handle, PlaneImage* frame, PlaneImage* preview, uint32_t command,
                PlaneImage** thumbnail, int32_t rect[4], int32_t position[2], int32_t target[2],
                int32_t quad[8], int64_t* captureNow, PlaneImage** result, int32_t* side,
                int32_t* progress) {
    int code = 0;
    const int captureMode = gParam.mode == PLN_MODE_CAPTURE;
    (void)rect, (void)position, (void)target, (void)quad;
    if (captureNow) *captureNow = 0;
    if (!handle || *handle != &gEngine) return PLN_ERR_ARG;
    pthread_mutex_lock(&gLock);
    gProcessThread = pthread_self();
    gHaveThread = 1;
    pthread_mutex_unlock(&gLock);
    if (gMode == 2) return PLN_ERR_ARG;
    if (command == PLN_CMD_FRAME) {
        const int frameOk = captureMode ? frame == NULL
                                        : imageOk(frame, gParam.frameFormat, gParam.frameWidth,
                                                  gParam.frameHeight);
        if (!frameOk ||
            !imageOk(preview, gParam.previewFormat, gParam.previewWidth, gParam.previewHeight))
            ++gBadFrames;
        ++gFrames;
        if (gFrames == 4) code = PLN_HINT_TOO_FAST;
        gPending = 0;
        if (captureMode && gFrames % 3 == 1 && captureNow) {
            *captureNow = 1;
            gPending = 1;
            ++gAsked;
        }
        nv12(&gThumb, gThumbPx, 64, 16, 1);
    }
    if (command & PLN_CMD_STOP) gStopped = 1;
    if (command & PLN_CMD_FINISH) {
        if (!gStopped) gStopBeforeFinish = 0;
        if (!gFinished && gMode == 0) nv12(&gResult, gResultPx, 128, 64, 0);
        gFinished = 1;
        if (gMode == 1) code = PLN_ERR_ARG;
    }
    if (thumbnail && gFrames > 0) *thumbnail = &gThumb;
    if (result) *result = gFinished && gMode == 0 ? &gResult : NULL;
    if (side) *side = gFrames > 2 ? 0 : -1;
    if (progress) *progress = gFrames * 2 > 100 ? 100 : gFrames * 2;
    return code;
}

/* Mirrors the outputs left to right (the rectangle across the thumbnail's width,
 * points about 0), the thumbnail in place, as the library does. Like the library,
 * the stub recomposes the thumbnail only on frames, so a thumbnail adjusted on
 * every call turns back after the finish. */
int PLN_AdjustUI(void** handle, uint32_t flags, PlaneImage** thumbnail, int32_t rect[4],
                 int32_t position[2], int32_t target[2], int32_t quad[8], int32_t* side) {
    const int w = 64;
    if (!handle || *handle != &gEngine) return PLN_ERR_ARG;
    if ((flags & PLN_ADJUST_MIRROR_H) != PLN_ADJUST_MIRROR_H) return PLN_OK;
    if (rect) {
        const int32_t l = rect[0];
        rect[0] = w - rect[2];
        rect[2] = w - l;
    }
    if (position) position[0] = -position[0];
    if (target) target[0] = -target[0];
    if (quad)
        for (int i = 0; i < 8; i += 2) quad[i] = -quad[i];
    if (side && (*side == 0 || *side == 1)) *side = 1 - *side;
    if (thumbnail && *thumbnail == &gThumb) {
        const int h = gThumb.height;
        for (int y = 0; y < h; ++y)
            for (int a = 0, b = w - 1; a < b; ++a, --b) {
                uint8_t* row = gThumb.plane[0] + y * gThumb.pitch[0];
                const uint8_t t = row[a];
                row[a] = row[b];
                row[b] = t;
            }
        for (int y = 0; y < h / 2; ++y)
            for (int a = 0, b = w - 2; a < b; a += 2, b -= 2) {
                uint8_t* row = gThumb.plane[1] + y * gThumb.pitch[1];
                for (int c = 0; c < 2; ++c) {
                    const uint8_t t = row[a + c];
                    row[a + c] = row[b + c];
                    row[b + c] = t;
                }
            }
    }
    return PLN_OK;
}

int PLN_PushSensorDataIn(void** handle, const float* rates, int64_t timestampNs,
                         uint32_t sensorType) {
    if (!handle || *handle != &gEngine || !rates || timestampNs <= 0) return PLN_ERR_ARG;
    pthread_mutex_lock(&gLock);
    ++gPushes;
    /* Samples of another type, or pushed from the thread that processes the frames. */
    if (sensorType != PLN_SENSOR_GYROSCOPE ||
        (gHaveThread && pthread_equal(gProcessThread, pthread_self())))
        ++gWrongPushes;
    pthread_mutex_unlock(&gLock);
    return PLN_OK;
}

int PLN_Capture(void** handle, PlaneImage* frame) {
    if (!handle || *handle != &gEngine || !frame) return PLN_ERR_ARG;
    if (gParam.mode != PLN_MODE_CAPTURE || !gPending ||
        !imageOk(frame, gParam.frameFormat, gParam.frameWidth, gParam.frameHeight)) {
        ++gBadCaptures;
        return PLN_OK;
    }
    gPending = 0;
    ++gCaptures;
    return PLN_OK;
}

int32_t PLN_CalcResultLength(int32_t width, int32_t height, int32_t fovReference,
                             int32_t projection, int32_t orientation, float fovDegrees,
                             float sweepDegrees) {
    (void)width, (void)height, (void)fovReference, (void)projection, (void)orientation;
    (void)fovDegrees, (void)sweepDegrees;
    return 1024;
}

int PLN_GetVersionInfo(PlnVersion* version) {
    if (!version) return PLN_ERR_ARG;
    memset(version, 0, sizeof *version);
    version->versionText = "stub";
    return PLN_OK;
}
