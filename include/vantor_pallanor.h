/**
 * @file vantor_pallanor.h
 * @brief libvantor_pallanor: panoramic capture for camera applications.
 *
 * The nine `PLN_` functions are the library's whole interface, usable from
 * C and C++. One capture engine exists at a time: PLN_Init() creates it on a
 * working block that the caller owns, PLN_Process() takes one preview frame
 * per call (and, in the capture mode, PLN_Capture() one full-resolution
 * frame when asked for), PLN_Uninit() destroys it.
 *
 * @par Order of calls
 * -# Optional, without an engine: PLN_GetVersionInfo(), PLN_CalcResultLength()
 *    for PlnInitParam::resultLength.
 * -# PLN_Init(); then PLN_GetFullProgressBarRect() for the size of the bar.
 * -# For every preview frame: PLN_Process() with #PLN_CMD_FRAME, then
 *    PLN_AdjustUI() on its display outputs before drawing them. Gyroscope
 *    samples go in through PLN_PushSensorDataIn() at any time, from any
 *    thread. In #PLN_MODE_CAPTURE, when `captureNow` is 1, hand the next
 *    full-resolution frame to PLN_Capture().
 * -# PLN_Process() with #PLN_CMD_FINISH (stitch; the result comes back) or
 *    #PLN_CMD_STOP (end the input without stitching; a finish may follow).
 * -# PLN_Uninit(). A new PLN_Init() may follow.
 *
 * @par Threads and locks
 * Two process-wide mutexes. The API mutex serialises PLN_Init(),
 * PLN_Process(), PLN_Capture(), PLN_AdjustUI(), PLN_GetFullProgressBarRect()
 * and PLN_Uninit(): they may come from different threads and run one at a
 * time. PLN_PushSensorDataIn() takes only the sensor mutex, so samples may
 * arrive from a sensor thread while a frame is processed; the stop and finish
 * commands and PLN_Uninit() take the sensor mutex inside the API mutex.
 * PLN_GetVersionInfo() and PLN_CalcResultLength() take no mutex and need no
 * engine. A handle that is not the live engine gives #PLN_ERR_ARG.
 *
 * @par Display space: mirrored left to right
 * The progress bar and everything placed on it (the thumbnail image, its
 * rectangle, the position, the target, the frame outline and the side) come
 * out of PLN_Process() mirrored left to right: the bar canvas is mirrored as
 * the last step of its composition and the coordinates live in that mirrored
 * space. To show them the right way round the application calls
 * PLN_AdjustUI() with #PLN_ADJUST_MIRROR_H after every PLN_Process().
 *
 * @par The thumbnail trap
 * PLN_AdjustUI() mirrors the coordinates in the caller's arrays, which
 * PLN_Process() fills afresh on every call, but it mirrors the thumbnail
 * image in place, in the library's own buffer. The thumbnail is recomposed
 * only while the preview is active and the current frame lies on the bar;
 * off the bar, after #PLN_CMD_STOP and after the finish, PLN_Process() hands
 * out the same buffer unchanged, so adjusting it a second time mirrors it
 * back. Nothing observable tells a fresh thumbnail from a kept one: the
 * PlaneImage pointer is one of two records inside the engine, and its plane
 * pointers stay the same while the thumbnail's size does not change.
 * The rule: pass a null thumbnail to PLN_AdjustUI() (it still adjusts
 * `rect`, `position`, `target`, `quad` and `side`) and draw the thumbnail
 * mirrored left to right yourself, into the adjusted `rect`.
 *
 * @par Laying out the bar
 * PLN_GetFullProgressBarRect() gives the full bar, {0, 0, W, H} in bar
 * pixels, long along the sweep. The application scales it to the screen
 * area of its bar. The thumbnail is drawn
 * into `rect` (left, top, right, bottom inside the full bar; right and bottom
 * exclusive). `position`, `target` and `quad` are in bar pixels measured
 * from the centre of the full bar: along the sweep the current frame's centre
 * lies at W / 2 + position[0] (orientation 0 or 180; H / 2 + position[1] at
 * 90 or 270). `quad` outlines the current frame, `target` marks the next
 * capture position in the capture mode.
 */
#ifndef VANTOR_PALLANOR_H
#define VANTOR_PALLANOR_H

#include <stddef.h>
#include <stdint.h>

/** Marks the exported functions (default visibility with GCC and Clang). */
#if defined(__GNUC__)
#define PLN_API __attribute__((visibility("default")))
#else
#define PLN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Result codes of the exports (PLN_Process() returns hint codes as well). */
enum {
    PLN_OK = 0,         /**< success */
    PLN_ERR_ARG = 2,    /**< bad argument, handle or state; also a plan that cannot fit at all */
    PLN_ERR_FORMAT = 3, /**< pixel format not served */
    PLN_ERR_NOMEM = 4   /**< out of memory, or a working block too small where a larger
                             one would do */
};

/** Hint codes returned by PLN_Process() (0 when there is none).
 *
 * The first six come from a #PLN_CMD_FRAME call, as guidance for the user;
 * the frame is still taken. The last two come only from the finish, with a
 * result. A frame call that fails returns an error code instead
 * (#PLN_ERR_ARG, #PLN_ERR_FORMAT, #PLN_ERR_NOMEM). */
enum {
    PLN_HINT_BACKWARDS = 0x7001,  /**< moving back against the sweep */
    PLN_HINT_PAST_END = 0x7003,   /**< past the end of the panorama, or too far across it */
    PLN_HINT_TRACK_LOST = 0x7004, /**< tracking failed inside the drift band */
    PLN_HINT_TOO_FAST = 0x7007,   /**< moving too fast: a shift of a third of the image height
                                       or more between two frames */
    PLN_HINT_DRIFT_A = 0x8001,    /**< drifting across the sweep to one side, beyond a tenth
                                       of the image height */
    PLN_HINT_DRIFT_B = 0x8002,    /**< drifting across the sweep to the other side */
    PLN_HINT_ONE_FRAME = 0x7005,  /**< after the finish: one frame only went into the result */
    PLN_HINT_SKIPPED = 0x7008     /**< after the finish: frames were left out of the result */
};

/** Pixel-format codes of PlaneImage::format used at this interface. */
enum {
    PLN_FMT_YUYV = 0x501, /**< packed 4:2:2: Y0 U Y1 V, one plane */
    PLN_FMT_I420 = 0x601, /**< three planes 4:2:0: Y, U, V */
    PLN_FMT_YV12 = 0x605, /**< three planes 4:2:0: Y, V, U */
    PLN_FMT_GREY = 0x701, /**< 8-bit luma, one plane */
    PLN_FMT_NV12 = 0x801, /**< luma plane, interleaved U,V pairs at 4:2:0 */
    PLN_FMT_NV21 = 0x802, /**< luma plane, interleaved V,U pairs at 4:2:0 */
    PLN_FMT_NV16 = 0x803, /**< luma plane, interleaved U,V pairs at 4:2:2 */
    PLN_FMT_NV61 = 0x804  /**< luma plane, interleaved V,U pairs at 4:2:2 */
};

/** Capture modes of PlnInitParam::mode. */
enum {
    PLN_MODE_BOTH_SIDES = 0, /**< sweep to either side, then the other */
    PLN_MODE_SIDE_1 = 1,     /**< one side only: the first side */
    PLN_MODE_SIDE_2 = 2,     /**< one side only: the second side */
    PLN_MODE_CAPTURE = 4     /**< both sides, full-resolution frames through PLN_Capture() */
};

/** Command values of PLN_Process(). */
enum {
    PLN_CMD_FRAME = 0,  /**< one preview frame (and its full-resolution frame) */
    PLN_CMD_FINISH = 1, /**< stitch the kept frames; hands out the result */
    PLN_CMD_STOP = 2    /**< stop the sweep's input without stitching; 3 stops and finishes */
};

/** Flags of PLN_AdjustUI(): all bits of one value must be set. */
enum {
    PLN_ADJUST_MIRROR_H = 0x3001, /**< mirror the display outputs left to right */
    PLN_ADJUST_MIRROR_V = 0x3002  /**< mirror them top to bottom (after the left-right mirror
                                       when both are set, as 0x3003) */
};

/** Gyroscope sensor type taken by PLN_PushSensorDataIn(); samples of any
 * other type are dropped. */
enum { PLN_SENSOR_GYROSCOPE = 4 /**< angular rates, radians per second */ };

/** An image: a pixel-format code, the size, up to four planes with their
 * pitches.
 *
 * The caller's images (frames, previews) stay the caller's; the library
 * reads them during the call only. Images the library hands out (thumbnail,
 * result) belong to the library. */
typedef struct PlaneImage {
    uint32_t format;   /**< pixel-format code, `PLN_FMT_` */
    int32_t width;     /**< width in pixels */
    int32_t height;    /**< height in pixels (rows) */
    uint8_t* plane[4]; /**< plane pointers in the format's plane order; unused ones null.
                            A thumbnail may carry a coverage mask in plane[3] (0xFF where
                            the bar holds picture, 0 where empty) */
    int32_t pitch[4];  /**< bytes per row of each plane */
} PlaneImage;

/** Parameter block of PLN_Init(); PLN_Init() reads it and keeps no pointer
 * to it (the working block excepted). Zero-fill it first. */
typedef struct PlnInitParam {
    /** The caller's working block: every allocation of the engine comes from
     * it (module slices, the engine record with its images, the stitch
     * engine's block). The caller owns it, must keep it untouched until
     * PLN_Uninit() and frees it afterwards; the library never frees it.
     * Null: everything comes from the default heap, and #workSize still sizes
     * the plan. */
    void* workBuffer;
    /** Size of the working block in bytes. The plan keeps 2k + 1 frames
     * (k steps per side from #resultLength) when the block holds them; one
     * reduction to 2k-1 frames is made when it does not; PLN_Init() returns
     * #PLN_ERR_NOMEM when it would fit only after two or more reductions
     * (a larger block would do) and #PLN_ERR_ARG when no frame count fits.
     * Smallest blocks measured for NV21 frames and previews, #barHeight 144,
     * 60 degrees horizontal, #resultLength from PLN_CalcResultLength()
     * (projection 0, orientation 0):
     * <table>
     * <tr><th>frames</th><th>sweep</th><th>resultLength</th><th>all frames</th>
     *     <th>one reduction</th><th>#PLN_ERR_NOMEM below, down to</th></tr>
     * <tr><td>1920x1080</td><td>180</td><td>5808</td><td>93821081 (89.5 MiB), 7</td>
     *     <td>75158681 (71.7 MiB), 5</td><td>37833881</td></tr>
     * <tr><td>1920x1080</td><td>360</td><td>11600</td><td>168637481 (160.8 MiB), 15</td>
     *     <td>149975081 (143.0 MiB), 13</td><td>38000681</td></tr>
     * <tr><td>1280x720</td><td>180</td><td>3872</td><td>55805081 (53.2 MiB), 7</td>
     *     <td>47510681 (45.3 MiB), 5</td><td>30921881</td></tr>
     * <tr><td>1280x720</td><td>360</td><td>7744</td><td>89149945 (85.0 MiB), 15</td>
     *     <td>80855545 (77.1 MiB), 13</td><td>31089145</td></tr>
     * </table>
     * The preview size (1280x720 or 640x360) does not change them: the
     * preview is scaled to the bar. Below the last column #PLN_ERR_ARG.
     */
    int32_t workSize;
    /** Capture mode, `PLN_MODE_`: 0, 1, 2 or 4. Other values are taken as raw
     * internal flags; do not pass them. */
    int32_t mode;
    /** Horizontal field of view of the full-resolution frames, degrees or
     * radians. Both values below 2 pi are taken as radians, both at or above
     * as degrees; one of each gives #PLN_ERR_ARG. Either value below
     * FLT_EPSILON (0 included): 60 and 45 degrees are used. */
    float fovH;
    /** Vertical field of view of the frames, in the unit of #fovH. */
    float fovV;
    /** Pixel format of the full-resolution frames (`PLN_FMT_`); the result
     * comes back in it. A format the result cannot be converted back into
     * gives #PLN_ERR_FORMAT. */
    uint32_t frameFormat;
    /** Width of the full-resolution frames in pixels, at least 1; even,
     * except in #PLN_MODE_CAPTURE (odd: #PLN_ERR_ARG). */
    int32_t frameWidth;
    /** Height of the full-resolution frames, at least 1; even, except in
     * #PLN_MODE_CAPTURE. */
    int32_t frameHeight;
    /** Pixel format of the preview images; the progress bar and the
     * thumbnail use it too: #PLN_FMT_YUYV, #PLN_FMT_I420, #PLN_FMT_YV12,
     * #PLN_FMT_NV12 or #PLN_FMT_NV21 (others: #PLN_ERR_ARG). */
    uint32_t previewFormat;
    /** Width of the preview images in pixels, at least 1. */
    int32_t previewWidth;
    /** Height of the preview images in pixels, at least 1. */
    int32_t previewHeight;
    /** Wanted length of the result along the sweep in full-resolution pixels,
     * at least 0 (negative: #PLN_ERR_ARG); PLN_CalcResultLength() computes
     * it. A length equal to the frame's side along the sweep plans a single
     * frame; the stitch takes at most 29 planned frames (more: #PLN_ERR_ARG). */
    int32_t resultLength;
    /** Height of the progress bar in pixels, at least 1 (below:
     * #PLN_ERR_ARG). The preview is scaled to it (its side across the sweep
     * becomes barHeight, made even); the scaled preview must be at least
     * 10 rows high and no larger than the frames, else #PLN_ERR_ARG. */
    int32_t barHeight;
    int32_t reserved0; /**< reserved: stored, no effect; set 0 */
    int32_t reserved1; /**< reserved: stored, no effect; set 0 */
    /** Fraction (usually 0 to 1) of the frame size across the sweep left
     * out, half of it at each edge, by the guidance's end test, the frame
     * outline `quad` and the thumbnail's crop. Below 0.001 in magnitude: no
     * crop. Values outside 0 to 1 keep the crop inside the bar. */
    float insetRatio;
    /** Distance in bar pixels that the position must move back against the
     * sweep, in #PLN_MODE_BOTH_SIDES, before the layout turns to the other
     * side; below 1: 20. */
    int32_t flipDistance;
    /** Rotation of the camera image in degrees: 0, 90, 180 or 270 (other
     * values: #PLN_ERR_ARG). 0 and 180 sweep along the image's x, 90 and 270
     * along its y. */
    int32_t orientation;
    uint32_t padding;    /**< padding; set 0 */
    uint64_t orientFlag; /**< handed unchanged to the stitch engine as its orientation flag;
                              usually 0 */
    uint64_t mirrorFlag; /**< handed unchanged to the stitch engine as its mirror flag;
                              usually 0 */
} PlnInitParam;

/** Filled by PLN_GetVersionInfo(); the texts are constants of the library,
 * valid for the life of the process; never free them. */
typedef struct PlnVersion {
    int32_t major;           /**< major version */
    int32_t minor;           /**< minor version */
    int32_t build;           /**< build number */
    int32_t revision;        /**< revision */
    const char* buildDate;   /**< build date, "MM/DD/YYYY" */
    const char* versionText; /**< the whole version as one text */
    const char* notice;      /**< notice text */
} PlnVersion;

/** Creates the one capture engine.
 *
 * Checks the parameter block, plans the working block (frames to keep,
 * module slices, the stitch engine's share) and builds the engine on it.
 * Also reads "pallanor_threshold.txt" in the current directory when present
 * (its lines are printed on standard output). Holds the API mutex.
 *
 * @param params the parameter block, read during the call only; not null.
 * @param handle receives the engine's handle on success; unchanged on
 *        failure. The handle stays valid until PLN_Uninit().
 * @retval PLN_OK the engine exists; the sweep runs.
 * @retval PLN_ERR_ARG null arguments, an engine already exists, sizes out of
 *         range, a bad orientation or preview format, fields of view of mixed
 *         units, or a working block in which no frame count fits.
 * @retval PLN_ERR_FORMAT a frame format the result cannot be given back in.
 * @retval PLN_ERR_NOMEM memory short, or a working block too small that a
 *         larger one would fix. */
PLN_API int PLN_Init(const PlnInitParam* params, void** handle);

/** Destroys the engine and releases everything it took; the caller's
 * working block may be freed afterwards. The thumbnail and the result handed
 * out become invalid. Takes the API mutex, then the sensor mutex.
 *
 * @param handle the handle of PLN_Init(); set to null on success.
 * @retval PLN_OK destroyed.
 * @retval PLN_ERR_ARG null, or not the live engine; nothing changes. */
PLN_API int PLN_Uninit(void** handle);

/** Takes one preview frame, or a command, and fills the display outputs.
 *
 * With #PLN_CMD_FRAME the preview (and, outside #PLN_MODE_CAPTURE, its
 * full-resolution frame) is tracked and kept as the sweep needs; images are
 * read during the call only. A frame call while the sweep is stopped or
 * finished, or without the images it needs, does nothing but refresh the
 * outputs. #PLN_CMD_STOP ends the input (gyroscope samples are no longer
 * taken); #PLN_CMD_FINISH stops and stitches the kept frames (this may take
 * long: call it off the UI thread); 3 does both. Later calls only refresh
 * the outputs. Holds the API mutex, and the sensor mutex for stop and finish.
 *
 * Every output may be null; it is then neither read nor written. The display
 * outputs are in the mirrored space (see the file's description): adjust them
 * with PLN_AdjustUI().
 *
 * The finish hands out a result only with 0, #PLN_HINT_ONE_FRAME (0x7005) or
 * #PLN_HINT_SKIPPED (0x7008); no result always comes with a non-zero error
 * code (#PLN_ERR_ARG, #PLN_ERR_FORMAT or #PLN_ERR_NOMEM). A later finish gives
 * the same answer again.
 *
 * @param handle the engine's handle.
 * @param frame full-resolution frame in PlnInitParam::frameFormat and the
 *        frame size; needed with every preview outside #PLN_MODE_CAPTURE,
 *        null in it. A wrong format or size gives #PLN_ERR_ARG.
 * @param preview preview image in PlnInitParam::previewFormat and the preview
 *        size; null with the commands. A wrong format or size gives
 *        #PLN_ERR_ARG.
 * @param command `PLN_CMD_`: 0 frame, 1 finish, 2 stop, 3 stop and finish;
 *        larger values only refresh the outputs.
 * @param thumbnail receives the progress thumbnail of the panorama so far
 *        (null before the first composition). It belongs to the library and
 *        stays valid until the next PLN_Process() that recomposes it or
 *        PLN_Uninit(); it is recomposed only while the preview is active and
 *        the frame lies on the bar. Mirrored left to right.
 * @param rect in: whether given decides the thumbnail's shape (given: the
 *        covered part only; null: the whole bar). Out: the thumbnail's
 *        rectangle {left, top, right, bottom} inside the full bar, in bar
 *        pixels, mirrored space.
 * @param position receives the current position {x, y} in bar pixels from
 *        the centre of the full bar, mirrored space.
 * @param target receives the next planned capture position {x, y} in the
 *        frame of `position` (#PLN_MODE_CAPTURE only; else it stays 0).
 * @param quad receives the outline of the current frame, four corners
 *        top-left, top-right, bottom-left, bottom-right as (x, y) pairs in
 *        the frame of `position`, inset across the sweep by
 *        PlnInitParam::insetRatio.
 * @param captureNow receives 1 when the application should capture a
 *        full-resolution frame now and hand it to PLN_Capture()
 *        (#PLN_MODE_CAPTURE; the first call always gives 1), else 0.
 * @param result receives the finished panorama in PlnInitParam::frameFormat,
 *        null before a successful finish. It belongs to the library and stays
 *        valid until PLN_Uninit().
 * @param side receives the side of the sweep the layout shows: -1 until
 *        chosen, then 0 or 1 (mirrored space).
 * @param progress receives the progress in percent, 0 to 100.
 * @retval PLN_OK no hint; with the finish: the result is complete.
 * @retval PLN_HINT_BACKWARDS frame call: moving back against the sweep.
 * @retval PLN_HINT_PAST_END frame call: past the end, or too far across.
 * @retval PLN_HINT_TRACK_LOST frame call: tracking failed.
 * @retval PLN_HINT_TOO_FAST frame call: moving too fast.
 * @retval PLN_HINT_DRIFT_A frame call: drifting to one side.
 * @retval PLN_HINT_DRIFT_B frame call: drifting to the other side.
 * @retval PLN_HINT_ONE_FRAME finish: a result of one frame only.
 * @retval PLN_HINT_SKIPPED finish: a result that lacks frames.
 * @retval PLN_ERR_ARG bad handle or images; a finish with nothing to stitch
 *         or no result.
 * @retval PLN_ERR_FORMAT a format the step cannot serve.
 * @retval PLN_ERR_NOMEM memory short. */
PLN_API int PLN_Process(void** handle, PlaneImage* frame, PlaneImage* preview, uint32_t command,
                        PlaneImage** thumbnail, int32_t rect[4], int32_t position[2],
                        int32_t target[2], int32_t quad[8], int64_t* captureNow,
                        PlaneImage** result, int32_t* side, int32_t* progress);

/** Hands one gyroscope sample to the engine.
 *
 * May be called from any thread at any rate; takes only the sensor mutex.
 * The samples are queued and integrated once per preview frame to predict
 * the frame's shift. A sample is dropped silently (the call still returns
 * #PLN_OK) when the sweep is not running (after the stop or the finish),
 * during the warm-up (the first 10 pushes after PLN_Init()), when its type is
 * not #PLN_SENSOR_GYROSCOPE, its time stamp is 0, negative or before the last
 * kept one, a rate is not finite, or 50 samples already wait for the next
 * preview frame.
 *
 * @param handle the engine's handle.
 * @param rates three angular rates in radians per second, in the image's
 *        axes (x right, y up, z towards the viewer): rates[0] about y
 *        (negative while turning right), rates[1] about x (positive while
 *        tilting up), rates[2] about z. Read during the call only; not null.
 * @param timestampNs the sample's time in nanoseconds, on one clock with
 *        non-decreasing values.
 * @param sensorType #PLN_SENSOR_GYROSCOPE (4).
 * @retval PLN_OK taken or dropped.
 * @retval PLN_ERR_ARG bad handle or null rates. */
PLN_API int PLN_PushSensorDataIn(void** handle, const float* rates, int64_t timestampNs,
                                 uint32_t sensorType);

/** Hands one full-resolution frame to the stitch in #PLN_MODE_CAPTURE, at
 * the current position; call it when PLN_Process() gave `captureNow` 1.
 * Usually from the camera's capture callback; holds the API mutex. The frame
 * is read during the call only.
 *
 * @param handle the engine's handle.
 * @param frame the frame in PlnInitParam::frameFormat and the frame size.
 * @retval PLN_OK taken; also when nothing is done (the sweep is stopped or
 *         finished, or the engine is not in the capture mode).
 * @retval PLN_ERR_ARG bad handle or null frame. */
PLN_API int PLN_Capture(void** handle, PlaneImage* frame);

/** Mirrors display outputs of PLN_Process() in place, so that they show the
 * right way round. Holds the API mutex.
 *
 * With #PLN_ADJUST_MIRROR_H (W the full bar's width): the thumbnail image is
 * mirrored left to right in the library's buffer; rect's left and right
 * become W - right and W - left; position[0] and target[0] are negated; the
 * quad's x values are negated with the corners kept in their order (new
 * top-left from old bottom-left, and so on); side 0 and 1 swap. With
 * #PLN_ADJUST_MIRROR_V the same top to bottom on y (H the bar's height).
 *
 * The outputs of PLN_Process() come out mirrored left to right: call this
 * with #PLN_ADJUST_MIRROR_H after every PLN_Process(), with a null
 * `thumbnail`, and draw the thumbnail mirrored yourself (it is not
 * recomposed on every call, so mirroring it here twice turns it back).
 *
 * @param handle the engine's handle.
 * @param flags #PLN_ADJUST_MIRROR_H, #PLN_ADJUST_MIRROR_V or both (0x3003);
 *        a value lacking some bit of a flag leaves that mirror out.
 * @param thumbnail the thumbnail pointer of PLN_Process(), or null.
 * @param rect the thumbnail's rectangle, or null.
 * @param position the position, or null.
 * @param target the target, or null.
 * @param quad the frame outline, or null.
 * @param side the side, or null; values other than 0 and 1 stay.
 * @retval PLN_OK done (a failing mirror of the thumbnail is not reported).
 * @retval PLN_ERR_ARG bad handle. */
PLN_API int PLN_AdjustUI(void** handle, uint32_t flags, PlaneImage** thumbnail, int32_t rect[4],
                         int32_t position[2], int32_t target[2], int32_t quad[8], int32_t* side);

/** Gives the full progress bar, {0, 0, width, height} in bar pixels, on
 * which PLN_Process()'s rectangle and positions lie. Fixed from PLN_Init()
 * on. Holds the API mutex.
 *
 * @param handle the engine's handle; *handle null gives PLN_OK with nothing
 *        written.
 * @param rect receives {left, top, right, bottom}; null: nothing written.
 * @retval PLN_OK filled, or nothing to fill.
 * @retval PLN_ERR_ARG handle null, or not the live engine. */
PLN_API int PLN_GetFullProgressBarRect(void** handle, int32_t rect[4]);

/** Computes PlnInitParam::resultLength for a sweep, before any engine
 * exists. Takes no mutex.
 *
 * The focal length f in pixels comes from the field of view on the chosen
 * side. Projection 0 or 1 (cylinder): the length is f times the sweep in
 * radians; 2 (spherical): the chord of the sweep projected on the sphere.
 * The length is scaled by 1.11 at orientation 0 or 180 and by 1.06 at 90 or
 * 270 (projection 0/1 unscaled at other orientations) and rounded up to a
 * multiple of 16.
 *
 * @param width full-resolution frame width in pixels.
 * @param height full-resolution frame height in pixels.
 * @param fovReference the side fovDegrees belongs to: 0 width, 1 height,
 *        2 diagonal.
 * @param projection 0 or 1 cylinder, 2 spherical.
 * @param orientation 0, 90, 180 or 270 (as PlnInitParam::orientation).
 * @param fovDegrees field of view on the reference side in degrees, in
 *        (0, 180).
 * @param sweepDegrees the sweep to plan for in degrees, e.g. 180 or 360.
 * @return the length in pixels, a multiple of 16; 0 for what cannot be
 *         computed (another reference or projection, a field of view outside
 *         (0, 180), values that are not finite, a spherical sweep too small
 *         for the frame, or the spherical projection at another
 *         orientation). */
PLN_API int32_t PLN_CalcResultLength(int32_t width, int32_t height, int32_t fovReference,
                                     int32_t projection, int32_t orientation, float fovDegrees,
                                     float sweepDegrees);

/** Fills the library's version; needs no engine, takes no mutex.
 *
 * @param version the record to fill; its texts point to constants.
 * @retval PLN_OK filled.
 * @retval PLN_ERR_ARG version null. */
PLN_API int PLN_GetVersionInfo(PlnVersion* version);

#ifdef __cplusplus
}
#endif

/** @cond PLN_LAYOUT */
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
/** @endcond */

#endif /* VANTOR_PALLANOR_H */
