// Short rendered sweeps through the nine exports, as a camera application
// drives them: hint codes, outputs and the frames handed over.
#include <gtest/gtest.h>

#ifdef PLN_HAVE_SWEEP_RENDER
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "capture_fixture.h"
#include "engine.h"
#include "guide.h"
#include "mosaic.h"
#include "image_io.h"
#include "plnapi.h"
#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#include "sweep_render.h"

namespace {

const sweep::RgbImage* sample() {
    static sweep::RgbImage img;
    static bool tried = false, ok = false;
    if (!tried) {
        tried = true;
        std::string err;
        ok = sweep::readImage(PLN_SAMPLE_IMAGE, &img, &err);
    }
    return ok ? &img : nullptr;
}

captest::WorkBlock& runBlock() {
    static captest::WorkBlock block(160 << 20);
    return block;
}

struct RunCase {
    const char* name;
    int direction;  // +1 right, -1 left
    int axis;       // 0 along x; 1 along y (orientation 90)
    double speedDeg;
    double sweepDeg;
    bool reverseAfterHalf;
    int frames;      // preview frames to send (0: stop at once)
    int nullOutput;  // index of the output passed as null, -1 none
    int wantHint;    // a hint code that must be seen, 0 none
    bool wantFed;    // frames must have been handed over
};

struct RunResult {
    std::set<int> codes;
    int fed = 0;
    int finish1 = -1, finish2 = -1;
    PlaneImage* result = reinterpret_cast<PlaneImage*>(1);
    double posError = 0;  // largest |Q - f yaw| over the sweep, tracking pixels
    double posScale = 1;  // f yaw at the end
    int kept = 0;
    int step = 0;  // planned step between handed frames, tracking pixels
};

RunResult runSweep(const RunCase& c) {
    RunResult out;
    sweep::Source src{sample(), sweep::Projection::Equirect};
    PlnInitParam p = captest::exampleParams(runBlock().bytes, runBlock().size);
    p.orientation = c.axis == 1 ? 90 : 0;
    // Turning back is a turn to the other side in the both-sides layout; on
    // one side it is moving backwards.
    if (c.reverseAfterHalf) p.mode = 1;
    void* handle = nullptr;
    EXPECT_EQ(PLN_Init(&p, &handle), PLN_OK);
    if (!handle) return out;
    PlnEngine* ctx = static_cast<PlnEngine*>(handle);
    sweep::PathParams path;
    path.speedDeg = c.speedDeg;
    path.sweepDeg = c.sweepDeg;
    path.direction = c.direction;
    path.axis = c.axis;
    path.holdS = 0.1;
    path.rampS = 0.2;
    const sweep::Camera full{p.frameWidth, p.frameHeight, p.fovH, p.fovV};
    const sweep::Camera prev{p.previewWidth, p.previewHeight, p.fovH, p.fovV};
    const double fTrack = c.axis == 0 ? ctx->focalX : ctx->focalY;
    double yaw0 = 0, yawHalf = 0;
    if (ctx->mosaic) out.step = c.axis == 0 ? ctx->mosaic->stepX : ctx->mosaic->stepY;
    for (int i = 0; i < c.frames; ++i) {
        const double t = i / 30.0;
        sweep::Pose pose;
        sweep::pathPose(path, t, &pose);
        if (i == 0) yaw0 = pose.yaw;
        // Backwards: past the middle the camera turns back at the same speed.
        if (c.reverseAfterHalf && i == c.frames / 2) yawHalf = pose.yaw;
        if (c.reverseAfterHalf && i > c.frames / 2) {
            pose.yaw = 2 * yawHalf - pose.yaw;
            pose.dyaw = -pose.dyaw;
        }
        double m[9];
        sweep::poseMatrix(pose, m);
        sweep::RgbImage fr, pv;
        sweep::renderView(src, full, m, &fr, 4);
        sweep::renderView(src, prev, m, &pv, 4);
        sweep::Frame ff, pf;
        sweep::rgbToFrame(fr, p.frameFormat, &ff);
        sweep::rgbToFrame(pv, p.previewFormat, &pf);
        PlaneImage fi = ff.image(), pi = pf.image();
        double w[3];
        sweep::poseBodyRates(pose, w);
        float rates[3];
        sweep::gyroFromBody(w, rates);
        for (int k = 0; k < 7; ++k)
            PLN_PushSensorDataIn(&handle, rates, static_cast<int64_t>((t + k / 200.0) * 1e9) + 1,
                                 4);
        PlaneImage* thumb = nullptr;
        PlaneImage* result = nullptr;
        int32_t rect[4], pos[2], target[2], quad[8], side, progress;
        int64_t now;
        const int n = c.nullOutput;
        const int rc = PLN_Process(&handle, &fi, &pi, 0, n == 0 ? nullptr : &thumb,
                                   n == 1 ? nullptr : rect, n == 2 ? nullptr : pos,
                                   n == 3 ? nullptr : target, n == 4 ? nullptr : quad,
                                   n == 5 ? nullptr : &now, n == 6 ? nullptr : &result,
                                   n == 7 ? nullptr : &side, n == 8 ? nullptr : &progress);
        out.codes.insert(rc);
        if (!c.reverseAfterHalf && ctx->guide) {
            const double along = c.axis == 0 ? ctx->guide->pos.x : -ctx->guide->pos.y;
            const double expect = fTrack * (pose.yaw - yaw0);
            out.posError = std::fmax(out.posError,
                                     std::fabs(along * c.direction - std::fabs(expect)));
            out.posScale = std::fabs(expect);
        }
    }
    // Frames the front end handed over, and those the stitch engine kept.
    out.fed = ctx->mosaic ? ctx->mosaic->fedCount : 0;
    out.kept = ctx->sweep ? ctx->sweep->pushedCount : 0;
    PlaneImage* result = reinterpret_cast<PlaneImage*>(1);
    EXPECT_EQ(PLN_Process(&handle, nullptr, nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, &result, nullptr, nullptr),
              PLN_OK);
    out.finish1 = PLN_Process(&handle, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, &result, nullptr, nullptr);
    out.finish2 = PLN_Process(&handle, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, &out.result, nullptr, nullptr);
    EXPECT_EQ(PLN_Uninit(&handle), PLN_OK);
    return out;
}

// One test a sweep, so they run side by side (each is a whole sweep).
const RunCase kRunCases[] = {
    {"right along x", 1, 0, 40, 90, false, 75, -1, 0, true},
    {"left along x", -1, 0, 40, 90, false, 75, -1, 0, true},
    {"too fast", 1, 0, 400, 120, false, 12, -1, 0x7007, false},
    {"backwards", 1, 0, 30, 60, true, 40, -1, 0x7001, false},
    {"stop before any frame", 1, 0, 30, 40, false, 0, -1, 0, false},
    {"null thumbnail", 1, 0, 30, 20, false, 6, 0, 0, false},
    {"null rect", 1, 0, 30, 20, false, 6, 1, 0, false},
    {"null position", 1, 0, 30, 20, false, 6, 2, 0, false},
    {"null target", 1, 0, 30, 20, false, 6, 3, 0, false},
    {"null quad", 1, 0, 30, 20, false, 6, 4, 0, false},
    {"null capture-now", 1, 0, 30, 20, false, 6, 5, 0, false},
    {"null result", 1, 0, 30, 20, false, 6, 6, 0, false},
    {"null side", 1, 0, 30, 20, false, 6, 7, 0, false},
    {"null progress", 1, 0, 30, 20, false, 6, 8, 0, false},
};

class SweepRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(SweepRun, RenderedSweepsThroughTheExports) {
    if (!sample()) GTEST_SKIP() << "sample image " << PLN_SAMPLE_IMAGE << " not readable";
    const RunCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const RunResult r = runSweep(c);
    if (c.wantHint) {
        EXPECT_TRUE(r.codes.count(c.wantHint)) << "hint not seen";
    }
    for (int code : r.codes) {
        EXPECT_TRUE(code == 0 || code == 0x7001 || code == 0x7003 || code == 0x7004 ||
                    code == 0x7007 || code == 0x8001 || code == 0x8002)
            << "unexpected code " << code;
    }
    if (c.wantFed) {
        // One frame per planned step of 120 tracking pixels, and the first.
        EXPECT_GE(r.fed, 3);
        EXPECT_GE(r.kept, 1);
        // The tracked position follows the rendered path within 15 %.
        EXPECT_LT(r.posError, 0.15 * r.posScale + 8) << r.posScale;
    }
    if (c.frames == 0) {
        EXPECT_EQ(r.fed, 0);
    }
    // Frames handed over: the finish runs the stitch engine and its code
    // reaches the caller; never a made-up panorama. Nothing handed: 0.
    if (r.fed == 0) {
        EXPECT_EQ(r.finish1, PLN_OK);
    }
    if (r.finish1 != PLN_OK) {
        EXPECT_EQ(r.result, nullptr);
    }
    EXPECT_EQ(r.finish2, PLN_OK) << "a second finish only refreshes";
    printf("%s: kept %d fed %d finish %#x codes", c.name, r.kept, r.fed, r.finish1);
    for (int code : r.codes) printf(" %#x", code);
    printf(" posErr %.1f of %.1f step %d\n", r.posError, r.posScale, r.step);
}

std::string caseName(const ::testing::TestParamInfo<RunCase>& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, SweepRun, ::testing::ValuesIn(kRunCases), caseName);

struct CaptureRun {
    std::set<int> codes;
    int asked = 0, captured = 0, refused = 0, fed = 0, kept = 0, planned = 0, progress = -1;
    int offsets[SWEEP_SLOTS] = {};
    int finish = -1;
    PlaneImage* result = nullptr;
    u32 resultFormat = 0;
};

#if defined(PLN_TEST_HOOKS)
// Until the stitch engine's registration is built its worker stops at the
// first frame and takes no more; these steps register every frame and
// composite none, so every frame handed over is kept.
int keepRegistering(SweepCore*, i32) { return 0; }
int notComposited(SweepCore* core, i32) {
    core->composeFlag = 0;
    return 0;
}
struct KeepingSteps {
    KeepingSteps() {
        const SweepStepHooks h = {keepRegistering, notComposited, nullptr};
        sweepTestSetSteps(&h);
    }
    ~KeepingSteps() { sweepTestSetSteps(nullptr); }
};
const bool kKeepsAll = true;
#else
struct KeepingSteps {};
const bool kKeepsAll = false;
#endif

// The capture mode as a camera application runs it: previews alone, the user
// turning right and holding still on each planned target; when the
// capture-now output says so, the full frame of that moment goes in through
// PLN_Capture.
CaptureRun runCaptureSweep(int frames) {
    CaptureRun out;
    const KeepingSteps steps;
    sweep::Source src{sample(), sweep::Projection::Equirect};
    PlnInitParam p = captest::exampleParams(runBlock().bytes, runBlock().size);
    p.mode = PLN_MODE_CAPTURE;
    void* handle = nullptr;
    EXPECT_EQ(PLN_Init(&p, &handle), PLN_OK);
    if (!handle) return out;
    PlnEngine* ctx = static_cast<PlnEngine*>(handle);
    out.planned = ctx->mosaic->plannedFrames;
    const sweep::Camera full{p.frameWidth, p.frameHeight, p.fovH, p.fovV};
    const sweep::Camera prev{p.previewWidth, p.previewHeight, p.fovH, p.fovV};
    const double speed = 30.0 * 3.14159265358979323846 / 180.0;  // radians per second
    double yaw = 0;
    bool hold = false;
    int32_t pos[2] = {0, 0}, target[2] = {0, 0}, lastTarget = 0;
    for (int i = 0; i < frames; ++i) {
        const double t = i / 30.0;
        if (!hold && i > 3) yaw += speed / 30.0;
        sweep::Pose pose;
        pose.yaw = yaw;
        pose.dyaw = hold || i <= 3 ? 0 : speed;
        double m[9];
        sweep::poseMatrix(pose, m);
        sweep::RgbImage pv;
        sweep::renderView(src, prev, m, &pv, 4);
        sweep::Frame pf;
        sweep::rgbToFrame(pv, p.previewFormat, &pf);
        PlaneImage pi = pf.image();
        double w[3];
        sweep::poseBodyRates(pose, w);
        float rates[3];
        sweep::gyroFromBody(w, rates);
        for (int k = 0; k < 7; ++k)
            PLN_PushSensorDataIn(&handle, rates, static_cast<int64_t>((t + k / 200.0) * 1e9) + 1,
                                 4);
        int64_t now = 0;
        const int rc = PLN_Process(&handle, nullptr, &pi, 0, nullptr, nullptr, pos, target, nullptr,
                                   &now, nullptr, nullptr, &out.progress);
        out.codes.insert(rc);
        if (now == 1) {
            // The full frame is taken only when asked for, at the same pose.
            sweep::RgbImage fr;
            sweep::renderView(src, full, m, &fr, 4);
            sweep::Frame ff;
            sweep::rgbToFrame(fr, p.frameFormat, &ff);
            PlaneImage fi = ff.image();
            ++out.asked;
            if (PLN_Capture(&handle, &fi) == PLN_OK)
                ++out.captured;
            else
                ++out.refused;
            hold = false;
            lastTarget = target[0];
        } else {
            // Near the next target the user holds still until asked.
            hold = target[0] != lastTarget &&
                   std::abs(pos[0] - target[0]) <= ctx->previewBarImage.width / 40;
        }
    }
    out.fed = ctx->mosaic->fedCount;
    out.kept = ctx->sweep->pushedCount;
    for (int k = 0; k < out.kept && k < SWEEP_SLOTS; ++k)
        out.offsets[k] = ctx->sweep->core->frameOffsets[k][0];
    EXPECT_EQ(PLN_Process(&handle, nullptr, nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr),
              PLN_OK);
    // Frames after the stop are not kept.
    sweep::RgbImage fr;
    sweep::Pose pose;
    double m[9];
    sweep::poseMatrix(pose, m);
    sweep::renderView(src, full, m, &fr, 4);
    sweep::Frame ff;
    sweep::rgbToFrame(fr, p.frameFormat, &ff);
    PlaneImage fi = ff.image();
    EXPECT_EQ(PLN_Capture(&handle, &fi), PLN_OK);
    EXPECT_EQ(ctx->sweep->pushedCount, out.kept);
    out.finish = PLN_Process(&handle, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, &out.result, nullptr, nullptr);
    if (out.result) out.resultFormat = out.result->format;
    EXPECT_EQ(PLN_Uninit(&handle), PLN_OK);
    return out;
}

TEST(SweepRunCapture, FramesGoInThroughPlnCaptureAtThePlannedPositions) {
    if (!sample()) GTEST_SKIP() << "sample image " << PLN_SAMPLE_IMAGE << " not readable";
    const CaptureRun r = runCaptureSweep(80);
    for (int code : r.codes) {
        EXPECT_TRUE(code == 0 || code == 0x7001 || code == 0x7003 || code == 0x7004 ||
                    code == 0x7007 || code == 0x8001 || code == 0x8002)
            << "unexpected code " << code;
    }
    // The first frame at once, then one at each target reached.
    EXPECT_GE(r.asked, 3);
    EXPECT_EQ(r.refused, 0);
    EXPECT_EQ(r.captured, r.asked);
    EXPECT_EQ(r.fed, r.captured);
    if (kKeepsAll) {
        EXPECT_EQ(r.kept, r.fed) << "every frame at its own place";
    } else {
        EXPECT_GE(r.kept, 1);
    }
    ASSERT_GT(r.planned, 0);
    EXPECT_EQ(r.progress, r.fed * 100 / r.planned);
    // A right turn: each frame further along x than the one before.
    EXPECT_EQ(r.offsets[0], 0);
    for (int k = 1; k < r.kept; ++k) EXPECT_GT(r.offsets[k], r.offsets[k - 1]) << k;
    // The finish runs the stitch engine over what was captured: a two-plane
    // panorama, or its error code and no image, never a made-up result.
    if (r.finish == PLN_OK || r.finish == PLN_HINT_ONE_FRAME || r.finish == PLN_HINT_SKIPPED) {
        ASSERT_NE(r.result, nullptr);
        EXPECT_EQ(r.resultFormat, 0x802u);
    } else {
        EXPECT_TRUE(r.finish == PLN_ERR_ARG || r.finish == PLN_ERR_NOMEM) << r.finish;
        EXPECT_EQ(r.result, nullptr);
    }
    printf("capture mode: asked %d captured %d kept %d planned %d progress %d finish %#x\n",
           r.asked, r.captured, r.kept, r.planned, r.progress, r.finish);
}

}  // namespace
#endif
