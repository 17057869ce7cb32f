/* A camera application's calls, from C through the public header only: a sweep
 * of synthetic frames (a textured wall panned past the camera) with gyroscope
 * samples from a sensor thread, the display outputs turned for the screen, the
 * stop and finish, the result read. Exits 0 when a panorama came back. */
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vantor_pallanor.h"

#define FRAME_W 320
#define FRAME_H 180
#define PREVIEW_W 320
#define PREVIEW_H 180
#define FOV_H 64.0f
#define SWEEP_DEG 90.0f
#define SPEED_DEG 40.0 /* degrees per second */
#define FRAME_NS 33333333LL
#define GYRO_NS 5000000LL
#define START_NS 1000000000LL
#define WORK_BYTES (128 << 20)

static const double kPi = 3.14159265358979323846;

/* The wall's brightness at a pixel; the view turned by yawDeg. */
static uint8_t wall(double x, double y, int w, double yawDeg) {
    const double f = w * 0.5 / tan(FOV_H * kPi / 360.0);
    const double u = f * (atan((x - w * 0.5) / f) + yawDeg * kPi / 180.0);
    const double v = 128 + 50 * sin(u * 0.11) * cos(y * 0.07) + 40 * sin(u * 0.031 + y * 0.05) +
                     30 * cos(u * 0.23 - y * 0.13);
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

/* An NV12 image of the wall at yawDeg in px (w * h * 3 / 2 bytes). */
static void drawFrame(PlaneImage* im, uint8_t* px, int w, int h, double yawDeg) {
    int x, y;
    memset(im, 0, sizeof *im);
    im->format = PLN_FMT_NV12;
    im->width = w;
    im->height = h;
    im->plane[0] = px;
    im->pitch[0] = w;
    im->plane[1] = px + w * h;
    im->pitch[1] = w;
    for (y = 0; y < h; ++y)
        for (x = 0; x < w; ++x) {
            const double s = FRAME_W / (double)w; /* previews see the frame scaled down */
            px[y * w + x] = wall(x * s, y * s, FRAME_W, yawDeg);
        }
    memset(px + w * h, 128, (size_t)(w * h / 2));
}

/* The sensor thread: gyroscope samples up to the time the camera has reached. */
static struct {
    pthread_mutex_t lock;
    pthread_cond_t moved;
    void** handle;
    long long until, pushed;
    int done;
} gSensor = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, 0, 0, 0};

static void* sensorThread(void* arg) {
    long long t = START_NS;
    (void)arg;
    pthread_mutex_lock(&gSensor.lock);
    for (;;) {
        while (t <= gSensor.until) {
            /* A turn about the device's vertical axis at a steady speed. */
            const float rates[3] = {(float)(-SPEED_DEG * kPi / 180.0), 0.0f, 0.0f};
            PLN_PushSensorDataIn(gSensor.handle, rates, t, PLN_SENSOR_GYROSCOPE);
            gSensor.pushed = t;
            t += GYRO_NS;
        }
        pthread_cond_broadcast(&gSensor.moved);
        if (gSensor.done) break;
        pthread_cond_wait(&gSensor.moved, &gSensor.lock);
    }
    pthread_mutex_unlock(&gSensor.lock);
    return NULL;
}

/* Lets the sensor thread catch up with time t. */
static void sensorsUntil(long long t, int done) {
    pthread_mutex_lock(&gSensor.lock);
    gSensor.until = t;
    gSensor.done = done;
    pthread_cond_broadcast(&gSensor.moved);
    while (gSensor.pushed + GYRO_NS <= t) pthread_cond_wait(&gSensor.moved, &gSensor.lock);
    pthread_mutex_unlock(&gSensor.lock);
}

int main(void) {
    static uint8_t framePx[FRAME_W * FRAME_H * 3 / 2], previewPx[PREVIEW_W * PREVIEW_H * 3 / 2];
    PlnInitParam p;
    void* handle = NULL;
    void* work = malloc(WORK_BYTES);
    pthread_t sensor;
    PlaneImage frame, preview, *thumb = NULL, *result = NULL;
    int32_t rect[4] = {0}, position[2] = {0}, target[2] = {0}, quad[8] = {0}, bar[4];
    int32_t side = -1, progress = 0;
    int64_t captureNow = 0;
    int rc, k, frames = (int)(SWEEP_DEG / SPEED_DEG * 30.0) + 1;

    /* The parameter block: frames and previews in NV12, the length of a 90-degree
     * panorama along the frames' width. */
    memset(&p, 0, sizeof p);
    p.workBuffer = work;
    p.workSize = WORK_BYTES;
    p.mode = PLN_MODE_SIDE_1; /* the sweep turns right */
    p.fovH = FOV_H;
    p.fovV = (float)(2.0 * atan(tan(FOV_H * kPi / 360.0) * FRAME_H / FRAME_W) * 180.0 / kPi);
    p.frameFormat = PLN_FMT_NV12;
    p.frameWidth = FRAME_W;
    p.frameHeight = FRAME_H;
    p.previewFormat = PLN_FMT_NV12;
    p.previewWidth = PREVIEW_W;
    p.previewHeight = PREVIEW_H;
    p.resultLength = PLN_CalcResultLength(FRAME_W, FRAME_H, 0, 0, 0, p.fovH, SWEEP_DEG);
    p.barHeight = 60;
    p.insetRatio = 0.1f;
    if (!work || (rc = PLN_Init(&p, &handle)) != PLN_OK) {
        fprintf(stderr, "PLN_Init failed\n");
        return 1;
    }
    PLN_GetFullProgressBarRect(&handle, bar);
    printf("bar %dx%d, result length %d\n", bar[2] - bar[0], bar[3] - bar[1], p.resultLength);

    gSensor.handle = &handle;
    pthread_create(&sensor, NULL, sensorThread, NULL);
    for (k = 0; k < frames && progress < 100; ++k) {
        const long long t = START_NS + k * FRAME_NS;
        const double yaw = SPEED_DEG * (t - START_NS) * 1e-9;
        drawFrame(&frame, framePx, FRAME_W, FRAME_H, yaw);
        drawFrame(&preview, previewPx, PREVIEW_W, PREVIEW_H, yaw);
        sensorsUntil(t, 0);
        rc = PLN_Process(&handle, &frame, &preview, PLN_CMD_FRAME, &thumb, rect, position, target,
                         quad, &captureNow, &result, &side, &progress);
        if (rc == PLN_ERR_ARG || rc == PLN_ERR_FORMAT || rc == PLN_ERR_NOMEM) break;
        /* The display outputs come mirrored left to right. Turn the rectangle and
         * points for the screen; the thumbnail stays the library's (it is not
         * recomposed on every call): draw it flipped left to right into rect. */
        PLN_AdjustUI(&handle, PLN_ADJUST_MIRROR_H, NULL, rect, position, target, quad, &side);
        /* Every tenth frame, and every frame with a hint: what an application
         * draws. The thumbnail goes into rect on the bar, the frame outline quad
         * and the position are relative to the bar's centre; target and
         * captureNow matter in the capture mode only. */
        if (rc != 0 || k % 10 == 0) {
            printf("frame %2d: hint 0x%04x progress %3d%% side %2d", k, (unsigned)rc, progress,
                   side);
            if (thumb) printf(" thumbnail %dx%d", thumb->width, thumb->height);
            printf(" in rect (%d,%d)-(%d,%d) position (%d,%d) quad (%d,%d)..(%d,%d)", rect[0],
                   rect[1], rect[2], rect[3], position[0], position[1], quad[0], quad[1],
                   quad[6], quad[7]);
            printf(" target (%d,%d) capture-now %lld\n", target[0], target[1],
                   (long long)captureNow);
        }
    }
    sensorsUntil(START_NS + k * FRAME_NS, 1);
    pthread_join(sensor, NULL);

    /* Stop the input, then stitch: the finish's code tells whether a result came. */
    PLN_Process(&handle, NULL, NULL, PLN_CMD_STOP, &thumb, rect, position, target, quad,
                &captureNow, &result, &side, &progress);
    rc = PLN_Process(&handle, NULL, NULL, PLN_CMD_FINISH, &thumb, rect, position, target, quad,
                     &captureNow, &result, &side, &progress);
    printf("%d frames, progress %d%%, finish %d\n", k, progress, rc);
    if (result)
        printf("panorama %dx%d, format 0x%x\n", result->width, result->height,
               (unsigned)result->format);
    k = result && (rc == PLN_OK || rc == PLN_HINT_ONE_FRAME || rc == PLN_HINT_SKIPPED) ? 0 : 1;
    PLN_Uninit(&handle);
    free(work);
    return k;
}
