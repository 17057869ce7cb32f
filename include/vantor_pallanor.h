/* libvantor_pallanor: panoramic capture for camera applications.
 *
 * The nine PLN_ functions are the library's whole interface. One capture
 * engine exists at a time: PLN_Init creates it on a working block that the
 * caller owns, PLN_Process takes one preview frame per call, PLN_Uninit
 * destroys it. Usable from C and C++. */
#ifndef VANTOR_PALLANOR_H
#define VANTOR_PALLANOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PLN_API __attribute__((visibility("default")))
#else
#define PLN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the exports (PLN_Process returns hint codes as well). */
enum {
    PLN_OK = 0,
    PLN_ERR_ARG = 2,    /* bad argument, handle or state; also a plan that cannot fit */
    PLN_ERR_FORMAT = 3, /* pixel format not served */
    PLN_ERR_NOMEM = 4   /* out of memory, or a working block too small */
};

/* Hint codes returned by PLN_Process (0 when there is none). */
enum {
    PLN_HINT_BACKWARDS = 0x7001,  /* moving back against the sweep */
    PLN_HINT_PAST_END = 0x7003,   /* past the end of the panorama, or too far across it */
    PLN_HINT_TRACK_LOST = 0x7004, /* tracking failed inside the drift band */
    PLN_HINT_TOO_FAST = 0x7007,   /* moving too fast */
    PLN_HINT_DRIFT_A = 0x8001,    /* drifting across the sweep to one side */
    PLN_HINT_DRIFT_B = 0x8002,    /* drifting across the sweep to the other side */
    PLN_HINT_ONE_FRAME = 0x7005,  /* after the finish: one frame only went into the result */
    PLN_HINT_SKIPPED = 0x7008     /* after the finish: frames were left out of the result */
};

/* Pixel-format codes of PlaneImage used at this interface. */
enum {
    PLN_FMT_YUYV = 0x501, /* packed 4:2:2: Y0 U Y1 V */
    PLN_FMT_I420 = 0x601, /* three planes 4:2:0: Y, U, V */
    PLN_FMT_YV12 = 0x605, /* three planes 4:2:0: Y, V, U */
    PLN_FMT_GREY = 0x701, /* 8-bit luma */
    PLN_FMT_NV12 = 0x801, /* luma plane, interleaved U,V pairs at 4:2:0 */
    PLN_FMT_NV21 = 0x802, /* luma plane, interleaved V,U pairs at 4:2:0 */
    PLN_FMT_NV16 = 0x803, /* luma plane, interleaved U,V pairs at 4:2:2 */
    PLN_FMT_NV61 = 0x804  /* luma plane, interleaved V,U pairs at 4:2:2 */
};

/* Capture modes of PlnInitParam.mode. */
enum {
    PLN_MODE_BOTH_SIDES = 0, /* sweep to either side, then the other */
    PLN_MODE_SIDE_1 = 1,
    PLN_MODE_SIDE_2 = 2,
    PLN_MODE_CAPTURE = 4 /* both sides, full-resolution frames through PLN_Capture */
};

/* Command bits of PLN_Process. */
enum {
    PLN_CMD_FRAME = 0,
    PLN_CMD_FINISH = 1, /* stitch the kept frames */
    PLN_CMD_STOP = 2    /* stop the sweep's input without stitching */
};

/* Flags of PLN_AdjustUI: all bits of one value must be set. */
enum {
    PLN_ADJUST_MIRROR_H = 0x3001, /* mirror the display outputs left to right */
    PLN_ADJUST_MIRROR_V = 0x3002  /* mirror them top to bottom */
};

/* Gyroscope sensor type taken by PLN_PushSensorDataIn. */
enum { PLN_SENSOR_GYROSCOPE = 4 };

/* An image: a pixel-format code, the size, up to four planes with their
 * pitches (bytes per row). */
typedef struct PlaneImage {
    uint32_t format;
    int32_t width;
    int32_t height;
    uint8_t* plane[4];
    int32_t pitch[4];
} PlaneImage;

/* Parameter block of PLN_Init. */
typedef struct PlnInitParam {
    void* workBuffer; /* caller's working block; null: the default heap */
    int32_t workSize; /* its size in bytes */
    int32_t mode;     /* PLN_MODE_ */
    float fovH;       /* fields of view of the frames, degrees (or radians) */
    float fovV;
    uint32_t frameFormat; /* full-resolution frames; the result comes back in it */
    int32_t frameWidth;   /* even, except in PLN_MODE_CAPTURE */
    int32_t frameHeight;
    uint32_t previewFormat; /* preview images, progress bar and thumbnail: YUYV, I420,
                               YV12, NV12 or NV21 */
    int32_t previewWidth;
    int32_t previewHeight;
    int32_t resultLength; /* wanted length along the sweep (PLN_CalcResultLength) */
    int32_t barHeight;    /* progress-bar height in pixels; the preview scaled to it must
                             be at least 10 rows high and no larger than the frames */
    int32_t reserved0;
    int32_t reserved1;
    float insetRatio;     /* fraction of the frame size used by the guidance */
    int32_t flipDistance; /* bar pixels back before the sides swap; below 1: 20 */
    int32_t orientation;  /* 0, 90, 180 or 270 */
    uint32_t padding;
    uint64_t orientFlag;
    uint64_t mirrorFlag;
} PlnInitParam;

/* Filled by PLN_GetVersionInfo; the texts are constants of the library. */
typedef struct PlnVersion {
    int32_t major;
    int32_t minor;
    int32_t build;
    int32_t revision;
    const char* buildDate;
    const char* versionText;
    const char* notice;
} PlnVersion;

PLN_API int PLN_Init(const PlnInitParam* params, void** handle);
PLN_API int PLN_Uninit(void** handle);
/* Outputs may be null: thumbnail, rect (in and out), position, target,
 * quad, captureNow, result, side, progress.
 * The finish (PLN_CMD_FINISH) hands out a result only with 0,
 * PLN_HINT_ONE_FRAME (0x7005) or PLN_HINT_SKIPPED (0x7008); no result always
 * comes with a non-zero error code (PLN_ERR_ARG, PLN_ERR_FORMAT or
 * PLN_ERR_NOMEM). A later finish gives the same answer again. */
PLN_API int PLN_Process(void** handle, PlaneImage* frame, PlaneImage* preview, uint32_t command,
                        PlaneImage** thumbnail, int32_t rect[4], int32_t position[2],
                        int32_t target[2], int32_t quad[8], int64_t* captureNow,
                        PlaneImage** result, int32_t* side, int32_t* progress);
PLN_API int PLN_PushSensorDataIn(void** handle, const float* rates, int64_t timestampNs,
                                 uint32_t sensorType);
PLN_API int PLN_Capture(void** handle, PlaneImage* frame);
PLN_API int PLN_AdjustUI(void** handle, uint32_t flags, PlaneImage** thumbnail, int32_t rect[4],
                         int32_t position[2], int32_t target[2], int32_t quad[8], int32_t* side);
PLN_API int PLN_GetFullProgressBarRect(void** handle, int32_t rect[4]);
PLN_API int32_t PLN_CalcResultLength(int32_t width, int32_t height, int32_t fovReference,
                                     int32_t projection, int32_t orientation, float fovDegrees,
                                     float sweepDegrees);
PLN_API int PLN_GetVersionInfo(PlnVersion* version);

#ifdef __cplusplus
}
#endif

/* The binary layout of the records. */
#ifdef __cplusplus
#define PLN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PLN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
PLN_STATIC_ASSERT(sizeof(void*) == 8, "64-bit targets only");
PLN_STATIC_ASSERT(sizeof(PlaneImage) == 64, "PlaneImage is 64 bytes");
PLN_STATIC_ASSERT(offsetof(PlaneImage, width) == 4, "PlaneImage.width");
PLN_STATIC_ASSERT(offsetof(PlaneImage, height) == 8, "PlaneImage.height");
PLN_STATIC_ASSERT(offsetof(PlaneImage, plane) == 16, "PlaneImage.plane");
PLN_STATIC_ASSERT(offsetof(PlaneImage, pitch) == 48, "PlaneImage.pitch");
PLN_STATIC_ASSERT(sizeof(PlnInitParam) == 96, "PlnInitParam is 96 bytes");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, workSize) == 8, "PlnInitParam.workSize");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, mode) == 12, "PlnInitParam.mode");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, fovH) == 16, "PlnInitParam.fovH");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, fovV) == 20, "PlnInitParam.fovV");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, frameFormat) == 24, "PlnInitParam.frameFormat");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, frameWidth) == 28, "PlnInitParam.frameWidth");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, frameHeight) == 32, "PlnInitParam.frameHeight");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, previewFormat) == 36, "PlnInitParam.previewFormat");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, previewWidth) == 40, "PlnInitParam.previewWidth");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, previewHeight) == 44, "PlnInitParam.previewHeight");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, resultLength) == 48, "PlnInitParam.resultLength");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, barHeight) == 52, "PlnInitParam.barHeight");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, reserved0) == 56, "PlnInitParam.reserved0");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, reserved1) == 60, "PlnInitParam.reserved1");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, insetRatio) == 64, "PlnInitParam.insetRatio");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, flipDistance) == 68, "PlnInitParam.flipDistance");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, orientation) == 72, "PlnInitParam.orientation");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, orientFlag) == 80, "PlnInitParam.orientFlag");
PLN_STATIC_ASSERT(offsetof(PlnInitParam, mirrorFlag) == 88, "PlnInitParam.mirrorFlag");
PLN_STATIC_ASSERT(sizeof(PlnVersion) == 40, "PlnVersion is 40 bytes");
PLN_STATIC_ASSERT(offsetof(PlnVersion, revision) == 12, "PlnVersion.revision");
PLN_STATIC_ASSERT(offsetof(PlnVersion, buildDate) == 16, "PlnVersion.buildDate");
PLN_STATIC_ASSERT(offsetof(PlnVersion, versionText) == 24, "PlnVersion.versionText");
PLN_STATIC_ASSERT(offsetof(PlnVersion, notice) == 32, "PlnVersion.notice");
#undef PLN_STATIC_ASSERT

#endif /* VANTOR_PALLANOR_H */
