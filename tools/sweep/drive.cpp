// The parameter block, frames and samples of a rendered sweep, and the loop of
// PLN_Process calls that drives an engine through it.
#include "drive.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace sweep {

// Turns a SweepSetup into the parameter block, poses, pictures and samples a capture engine needs,
// and plays a sweep through PLN_Process. Frames and gyroscope samples are all taken from pathPose
// at their own times, with stamps counted from kStartNs, so pictures and motion agree. driveSweep
// pulls each frame from a callback, first pushes the samples due by its time, and closes with the
// stop and finish commands on the same handle. The caller sets up that handle beforehand and
// releases it afterwards.
int setupOrientation(const SweepSetup& s) { return s.path.axis == 1 ? 90 : 0; }

void setupInitParams(const SweepSetup& s, void* work, int32_t workSize, PlnInitParam* out) {
    const int orientation = setupOrientation(s);
    const Camera full{s.frameW, s.frameH, s.fov, 0};
    // Clearing the whole block first leaves 0 in whatever field is not set below.
    std::memset(out, 0, sizeof *out);
    out->workBuffer = work;
    out->workSize = workSize;
    out->mode = s.mode;
    out->fovH = static_cast<float>(s.fov);
    out->fovV = static_cast<float>(cameraFovV(full));
    out->frameFormat = s.frameFormat;
    out->frameWidth = s.frameW;
    out->frameHeight = s.frameH;
    out->previewFormat = s.previewFormat;
    out->previewWidth = s.previewW;
    out->previewHeight = s.previewH;
    const float sweepDeg = static_cast<float>(s.path.sweepDeg);
    // The length depends on the angle a frame spans along the sweep, so axis 1 passes the vertical
    // field of view and the others the horizontal one.
    out->resultLength =
        s.path.axis == 1
            ? PLN_CalcResultLength(s.frameW, s.frameH, 1, 0, orientation, out->fovV, sweepDeg)
            : PLN_CalcResultLength(s.frameW, s.frameH, 0, 0, orientation, out->fovH, sweepDeg);
    out->barHeight = s.barHeight;
    out->insetRatio = 0.1f;
    out->orientation = orientation;
}

int pathFrameCount(const PathParams& p) {
    // Frame 0 sits at time 0, hence the added one: a path of 1 s gives floor(30.0000003) + 1 = 31
    // frames, the last at 0.99999999 s.
    return static_cast<int>(std::floor(pathDuration(p) * 1e9 / kFrameNs)) + 1;
}

void pathFramePose(const PathParams& p, int k, Pose* pose, double m[9]) {
    // Path time starts at 0, so kStartNs is left out here; it belongs to the stamps alone.
    pathPose(p, double(k) * kFrameNs * 1e-9, pose);
    poseMatrix(*pose, m);
}

void renderPathFrame(const Source& src, const SweepSetup& s, int k, int threads, RgbImage* full,
                     RgbImage* preview) {
    Pose p;
    double m[9];
    pathFramePose(s.path, k, &p, m);
    const Camera fc{s.frameW, s.frameH, s.fov, 0};
    // The preview takes over the full frame's vertical angle, so both show the same view even if
    // their aspect ratios differ.
    const Camera pc{s.previewW, s.previewH, s.fov, cameraFovV(fc)};
    renderView(src, fc, m, full, threads);
    renderView(src, pc, m, preview, threads);
}

std::vector<GyroSample> pathGyro(const PathParams& p, int64_t endNs) {
    std::vector<GyroSample> out;
    // The end is included: an endNs of 10000000 gives samples at 0, 5 and 10 ms.
    for (int64_t t = 0; t <= endNs; t += kGyroNs) {
        Pose pose;
        pathPose(p, t * 1e-9, &pose);
        double w[3];
        poseBodyRates(pose, w);
        GyroSample g;
        g.t = kStartNs + t;
        gyroFromBody(w, g.rate);
        out.push_back(g);
    }
    return out;
}

void renderTruth(const Source& src, const SweepSetup& s, RgbImage* out, int threads) {
    double lo = 1e9, hi = -1e9;
    const double dur = pathDuration(s.path);
    // Sampling the yaw every 10 ms finds the full span even if the path turns back; the small
    // slack keeps rounding in t from losing the last step.
    for (double t = 0; t <= dur + 1e-9; t += 0.01) {
        Pose p;
        pathPose(s.path, t, &p);
        lo = std::min(lo, p.yaw);
        hi = std::max(hi, p.yaw);
    }
    const Camera full{s.frameW, s.frameH, s.fov, 0};
    const bool turned = s.path.axis == 1;
    const double f = turned ? cameraFy(full) : cameraFx(full);
    const int across = turned ? s.frameW : s.frameH;
    const int along = turned ? s.frameH : s.frameW;
    // Half a frame as an angle: at f pixels per radian it adds along / 2 pixels at each end, 960
    // for frames 1920 wide.
    const double half = along * 0.5 / f;
    renderCylinder(src, lo - half, hi + half, f, across, out, threads);
}

int processCall(void** h, PlaneImage* full, PlaneImage* preview, uint32_t command, Outputs* o) {
    return PLN_Process(h, full, preview, command, &o->thumbnail, o->rect, o->position, o->target,
                       o->quad, &o->captureNow, &o->result, &o->side, &o->progress);
}

bool isErrorCode(int code) {
    return code == PLN_ERR_ARG || code == PLN_ERR_FORMAT || code == PLN_ERR_NOMEM;
}

const char* codeText(int code) {
    switch (code) {
    case 0: return "ok";
    case PLN_ERR_ARG: return "bad argument, handle or state";
    case PLN_ERR_FORMAT: return "pixel format not served";
    case PLN_ERR_NOMEM: return "out of memory";
    case PLN_HINT_BACKWARDS: return "moving backwards";
    case PLN_HINT_PAST_END: return "past the end";
    case PLN_HINT_TRACK_LOST: return "tracking lost";
    case PLN_HINT_TOO_FAST: return "moving too fast";
    case PLN_HINT_DRIFT_A: return "drifting to one side";
    case PLN_HINT_DRIFT_B: return "drifting to the other side";
    case PLN_HINT_ONE_FRAME: return "one frame only went into the result";
    case PLN_HINT_SKIPPED: return "frames were left out of the result";
    default: return "unknown code";
    }
}

void driveSweep(void** h, int count, const FrameSource& frames, std::vector<GyroSample> gyro,
                const DriveHooks& hooks, DriveResult* out) {
    *out = DriveResult();
    // The feed's callback keeps the pointer h, so the handle must stay valid until feed.finish()
    // below.
    SensorFeed feed(std::move(gyro), [h](const GyroSample& g) {
        PLN_PushSensorDataIn(h, g.rate, g.t, PLN_SENSOR_GYROSCOPE);
    });
    Outputs o;
    int pastEnd = 0;
    bool calling = true;  // false once the library stopped taking frames
    for (int k = 0; k < count; ++k) {
        DriveFrame f;
        // The source is asked before calling is tested, so drainSource can read on after the
        // engine has stopped. A source failure leaves the loop but still reaches the stop and
        // finish.
        if (!frames(k, &f, &out->err)) {
            out->sourceFailed = true;
            break;
        }
        if (!calling) continue;  // only the source goes on
        PlaneImage fi = f.full->image(), pi = f.preview->image();
        feed.advanceTo(f.t);
        if (hooks.before) hooks.before(k);
        const int rc = processCall(h, hooks.captureMode ? nullptr : &fi, &pi, PLN_CMD_FRAME, &o);
        ++out->processed;
        // o lives across iterations, so a capture request counts only if this call did not fail. A
        // failed PLN_Capture is reported and the sweep goes on.
        if (hooks.captureMode && o.captureNow == 1 && !isErrorCode(rc)) {
            const int crc = PLN_Capture(h, &fi);
            if (crc == 0)
                ++out->captured;
            else if (hooks.captureFailed)
                hooks.captureFailed(k, crc);
        }
        // Runs ahead of the error test, so the hook also sees the frame that ends the sweep.
        if (hooks.after) hooks.after(k, rc, o);
        if (isErrorCode(rc)) {
            out->frameError = rc;
            out->errorFrame = k;
            calling = false;
        }
        // Only an unbroken run counts: 14 frames past the end and then another code start again
        // from 0.
        pastEnd = rc == PLN_HINT_PAST_END ? pastEnd + 1 : 0;
        if (o.progress >= 100 || pastEnd >= 15) calling = false;
        if (!calling && !hooks.drainSource) break;
    }
    // The largest time releases the samples left after the last frame, and the feed is finished
    // before the stop command goes in.
    feed.advanceTo(INT64_MAX);
    feed.finish();
    // Stop the input, then finish: the finish's code tells whether a panorama was made.
    out->stopRc = processCall(h, nullptr, nullptr, PLN_CMD_STOP, &o);
    const auto t0 = std::chrono::steady_clock::now();
    out->finishRc = processCall(h, nullptr, nullptr, PLN_CMD_FINISH, &o);
    out->finishSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out->out = o;
}

}  // namespace sweep
