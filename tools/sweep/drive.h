// Driving a capture engine as a camera application does: the parameter block of a
// rendered sweep, its frames and gyroscope samples, and the loop of PLN_Process calls
// with the sensor thread, the stop and the finish. Shared by the tool, tests and
// benchmarks.
#ifndef SWEEP_DRIVE_H
#define SWEEP_DRIVE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "replay.h"
#include "sweep_render.h"
#include "vantor_pallanor.h"

namespace sweep {

constexpr int64_t kStartNs = 1000000000;  // time stamps of 0 are ignored by the library
constexpr int64_t kFrameNs = 33333333;    // 30 frames per second
constexpr int64_t kGyroNs = 5000000;      // 200 Hz

// A rendered sweep: the camera path, the cameras and the formats.
struct SweepSetup {
    PathParams path;
    double fov = 64.0;  // horizontal field of view of the frames, degrees
    int frameW = 1920, frameH = 1080, previewW = 1280, previewH = 720;
    uint32_t frameFormat = PLN_FMT_NV12, previewFormat = PLN_FMT_NV12;
    int mode = PLN_MODE_BOTH_SIDES;
    int barHeight = 144;
};

// The parameter block for the setup's frames (result length from the sweep angle);
// work and workSize are the caller's working block (null and 0: the library's heap).
void setupInitParams(const SweepSetup& s, void* work, int32_t workSize, PlnInitParam* out);
int setupOrientation(const SweepSetup& s);  // 90 for a sweep along the frames' y, else 0

// Frames at 30 per second until the path ends, frame k at frameTime(k).
int pathFrameCount(const PathParams& p);
inline int64_t frameTime(int k) { return kStartNs + k * kFrameNs; }
// The path's pose of frame k and its camera-to-world rotation.
void pathFramePose(const PathParams& p, int k, Pose* pose, double m[9]);
// Frame k of the sweep rendered at full resolution and at the preview size.
void renderPathFrame(const Source& src, const SweepSetup& s, int k, int threads, RgbImage* full,
                     RgbImage* preview);
// The path's gyroscope samples at 200 Hz from its start to endNs after it.
std::vector<GyroSample> pathGyro(const PathParams& p, int64_t endNs);
// The world's cylinder seen by the sweep: the path's yaw span plus half a frame each
// side, focal length of the frames along the sweep, as many rows as the frames are
// across it.
void renderTruth(const Source& src, const SweepSetup& s, RgbImage* out, int threads);

// The nine outputs of one PLN_Process call.
struct Outputs {
    PlaneImage* thumbnail = nullptr;
    int32_t rect[4] = {0, 0, 0, 0};
    int32_t position[2] = {0, 0};
    int32_t target[2] = {0, 0};
    int32_t quad[8] = {0};
    int64_t captureNow = 0;
    PlaneImage* result = nullptr;
    int32_t side = -1;
    int32_t progress = 0;
};
int processCall(void** h, PlaneImage* full, PlaneImage* preview, uint32_t command, Outputs* o);
// 2, 3 and 4: the codes that are errors rather than hints.
bool isErrorCode(int code);
const char* codeText(int code);

// Frame k of a sweep in the library's formats; the source keeps the pixels until its
// next call. False with a message ends the sweep.
struct DriveFrame {
    int64_t t = 0;
    Frame* full = nullptr;
    Frame* preview = nullptr;
};
using FrameSource = std::function<bool(int k, DriveFrame* out, std::string* err)>;

struct DriveHooks {
    std::function<void(int k)> before;  // before frame k goes in
    std::function<void(int k, int rc, const Outputs& o)> after;
    bool drainSource = false;  // keep reading frames after the library stopped taking them
    // The capture mode: previews alone, and the full frame through PLN_Capture when the
    // library asks for it, as the application's capture callback does.
    bool captureMode = false;
    std::function<void(int k, int rc)> captureFailed;  // a PLN_Capture that did not return 0
};

struct DriveResult {
    int processed = 0;                    // frames sent
    int captured = 0;                     // frames PLN_Capture took
    int frameError = 0, errorFrame = -1;  // first error code of a frame and its index
    bool sourceFailed = false;
    std::string err;
    int stopRc = -1, finishRc = -1;
    double finishSeconds = 0;  // time of the finish command
    Outputs out;               // of the finish; the result belongs to the engine until PLN_Uninit
};

// Sends frames 0..count-1 (the gyroscope samples from a sensor thread, each before
// the frame after it) until the progress reaches 100, the library refuses a frame or
// the position stays past the end for 15 frames; then the stop and the finish.
void driveSweep(void** h, int count, const FrameSource& frames, std::vector<GyroSample> gyro,
                const DriveHooks& hooks, DriveResult* out);

}  // namespace sweep

#endif
