// Short rendered sweeps through the nine exports, as a camera application
// drives them: hint codes, outputs and the frames handed over.
#include <gtest/gtest.h>

#if defined(PLN_HAVE_SWEEP_RENDER) && defined(PLN_TEST_HOOKS)
#include <cctype>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "capture_fixture.h"
#include "drive.h"
#include "engine.h"
#include "guide.h"
#include "mosaic.h"
#include "image_io.h"
#include "plnapi.h"
#include "sample_world.h"
#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#include "sweep_render.h"
#include "vzbase.h"

namespace {

captest::WorkBlock& runBlock() {
    static captest::WorkBlock block(160 << 20);
    return block;
}

// Stand-ins for the stitch engine's worker steps, so the frames it keeps do
// not depend on how far registration and compositing are built.
int stepOk(SweepCore*, i32) { return 0; }
int stepFails(SweepCore*, i32) { return PLN_ERR_ARG; }
int stepApart(SweepCore* core, i32) {
    core->composeFlag = 0;
    return 0;
}

enum Steps {
    KEEPS,          // every frame is registered, none composited
    STOPS_KEEPING,  // registration fails: the worker stops after the first frame
};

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
    Steps steps;
    void (*edit)(PlnInitParam*) = nullptr;  // changes to the example's block
};

struct RunResult {
    std::set<int> codes;
    int fed = 0;
    int finish1 = -1, finish2 = -1;
    PlaneImage* result1 = reinterpret_cast<PlaneImage*>(1);
    PlaneImage* result = reinterpret_cast<PlaneImage*>(1);
    double posError = 0;  // largest |Q - f yaw| over the sweep, tracking pixels
    double posScale = 1;  // f yaw at the end
    int kept = 0;
    int step = 0;  // planned step between handed frames, tracking pixels
    // Offsets the stitch engine kept against the rendered path at the frame
    // that was handed over, full-resolution pixels.
    double offAlongErr = 0, offAcrossErr = 0, offScale = 0;
    int offChecked = 0;
    double fullScale = 1;
    bool thumbSeen = false;  // a thumbnail with pixels was handed out
    int thumbW = 0, thumbH = 0, barW = 0, barH = 0;
    i32 thumbRect[4] = {0, 0, 0, 0};
};

struct Truth {
    int pushed;  // the stitch engine's count after the frame
    double along, across;
};

RunResult runSweep(const RunCase& c) {
    RunResult out;
    const SweepStepHooks keeps = {stepOk, stepApart, nullptr};
    const SweepStepHooks stops = {stepFails, stepApart, nullptr};
    sweepTestSetSteps(c.steps == KEEPS ? &keeps : &stops);
    sweep::Source src{sweeptest::sampleWorld(), sweep::Projection::Equirect};
    PlnInitParam p = captest::exampleParams(runBlock().bytes, runBlock().size);
    p.orientation = c.axis == 1 ? 90 : 0;
    // Turning back is a turn to the other side in the both-sides layout; on
    // one side it is moving backwards.
    if (c.reverseAfterHalf) p.mode = 1;
    if (c.edit) c.edit(&p);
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
    double yaw0 = 0, yawHalf = 0, pitch0 = 0;
    // The sign in which the position along the sweep grows: a right turn of
    // the camera held at 90 degrees runs against the image's y.
    const int sense = c.axis == 1 ? -c.direction : c.direction;
    std::vector<Truth> truth;
    if (ctx->mosaic) out.step = c.axis == 0 ? ctx->mosaic->stepX : ctx->mosaic->stepY;
    for (int i = 0; i < c.frames; ++i) {
        const double t = i / 30.0;
        sweep::Pose pose;
        sweep::pathPose(path, t, &pose);
        if (i == 0) yaw0 = pose.yaw, pitch0 = pose.pitch;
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
        if (n != 0 && thumb && thumb->plane[0]) {
            out.thumbSeen = true;
            out.thumbW = thumb->width;
            out.thumbH = thumb->height;
            if (n != 1)
                for (int k = 0; k < 4; ++k) out.thumbRect[k] = rect[k];
        }
        if (ctx->sweep) {
            const double s = ctx->fullScale * fTrack;
            truth.push_back(
                {ctx->sweep->pushedCount, s * (pose.yaw - yaw0), s * (pose.pitch - pitch0)});
        }
        if (!c.reverseAfterHalf && ctx->guide) {
            const double along = c.axis == 0 ? ctx->guide->pos.x : -ctx->guide->pos.y;
            const double expect = fTrack * (pose.yaw - yaw0);
            out.posError = std::fmax(out.posError, std::fabs(along * sense - std::fabs(expect)));
            out.posScale = std::fabs(expect);
        }
    }
    // Frames the front end handed over, and those the stitch engine kept.
    out.fed = ctx->mosaic ? ctx->mosaic->fedCount : 0;
    out.kept = ctx->sweep ? ctx->sweep->pushedCount : 0;
    out.fullScale = ctx->fullScale;
    out.barW = ctx->barImage.width;
    out.barH = ctx->barImage.height;
    // Frame k was kept by the call after which the engine held k + 1 frames.
    int seen = 0;
    for (const Truth& t : truth) {
        if (t.pushed <= seen) continue;
        const int k = t.pushed - 1;
        seen = t.pushed;
        if (k == 0 || !ctx->sweep->core) continue;
        const i32* o = ctx->sweep->core->frameOffsets[k];
        const double along = c.axis == 0 ? o[0] : o[1];
        const double across = c.axis == 0 ? o[1] : o[0];
        out.offAlongErr = std::fmax(out.offAlongErr, std::fabs(along * sense - std::fabs(t.along)));
        // A tilt up moves the offset across the sweep the other way.
        out.offAcrossErr = std::fmax(out.offAcrossErr, std::fabs(across + t.across));
        out.offScale = std::fabs(t.along);
        ++out.offChecked;
    }
    PlaneImage* result = reinterpret_cast<PlaneImage*>(1);
    EXPECT_EQ(PLN_Process(&handle, nullptr, nullptr, 2, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, &result, nullptr, nullptr),
              PLN_OK);
    out.finish1 = PLN_Process(&handle, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, &out.result1, nullptr, nullptr);
    out.finish2 = PLN_Process(&handle, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, &out.result, nullptr, nullptr);
    EXPECT_EQ(PLN_Uninit(&handle), PLN_OK);
    sweepTestSetSteps(nullptr);
    return out;
}

// Frames of the tracking size (1280x720 at a 720 bar) with a preview of half
// that: the guidance runs on the preview scaled up to the tracking size.
void framesOfTheTrackingSize(PlnInitParam* p) {
    p->mode = 1;
    p->workBuffer = nullptr;
    p->workSize = INT32_MAX;
    p->frameWidth = 1280;
    p->frameHeight = 720;
    p->previewWidth = 640;
    p->previewHeight = 360;
    p->barHeight = 720;
    p->resultLength = PLN_CalcResultLength(1280, 720, 0, 0, 0, p->fovH, 90);
}

// One test a sweep, so they run side by side (each is a whole sweep).
const RunCase kRunCases[] = {
    {"right along x", 1, 0, 40, 90, false, 75, -1, 0, true, KEEPS},
    {"left along x", -1, 0, 40, 90, false, 75, -1, 0, true, KEEPS},
    {"down along y", 1, 1, 40, 90, false, 75, -1, 0, true, KEEPS},
    {"engine stops keeping", 1, 0, 40, 60, false, 50, -1, 0, true, STOPS_KEEPING},
    {"too fast", 1, 0, 400, 120, false, 12, -1, 0x7007, false, KEEPS},
    {"backwards", 1, 0, 30, 60, true, 40, -1, 0x7001, false, KEEPS},
    {"stop before any frame", 1, 0, 30, 40, false, 0, -1, 0, false, KEEPS},
    {"null thumbnail", 1, 0, 30, 20, false, 6, 0, 0, false, KEEPS},
    {"null rect", 1, 0, 30, 20, false, 6, 1, 0, false, KEEPS},
    {"null position", 1, 0, 30, 20, false, 6, 2, 0, false, KEEPS},
    {"null target", 1, 0, 30, 20, false, 6, 3, 0, false, KEEPS},
    {"null quad", 1, 0, 30, 20, false, 6, 4, 0, false, KEEPS},
    {"null capture-now", 1, 0, 30, 20, false, 6, 5, 0, false, KEEPS},
    {"null result", 1, 0, 30, 20, false, 6, 6, 0, false, KEEPS},
    {"null side", 1, 0, 30, 20, false, 6, 7, 0, false, KEEPS},
    {"null progress", 1, 0, 30, 20, false, 6, 8, 0, false, KEEPS},
    {"frames of the tracking size", 1, 0, 40, 90, false, 75, -1, 0, true, KEEPS,
     framesOfTheTrackingSize},
};

class SweepRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(SweepRun, RenderedSweepsThroughTheExports) {
    if (!sweeptest::sampleWorld())
        GTEST_SKIP() << "sample image " << PLN_SAMPLE_IMAGE << " not readable";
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
    // The front end counts only what the stitch engine kept.
    if (!c.reverseAfterHalf) {
        EXPECT_EQ(r.fed, r.kept);
    }
    if (c.wantFed && c.steps == KEEPS) {
        // One frame per planned step of 120 tracking pixels, and the first.
        EXPECT_GE(r.kept, 3);
        // The tracked position follows the rendered path within 15 %.
        EXPECT_LT(r.posError, 0.15 * r.posScale + 8) << r.posScale;
        // Each kept frame's offset is the path's: along the sweep within 10 %
        // of the distance swept plus 8 tracking pixels, across it (a degree of
        // wobble) within 8 tracking pixels.
        EXPECT_EQ(r.offChecked, r.kept - 1);
        EXPECT_LT(r.offAlongErr, 0.10 * r.offScale + 8 * r.fullScale) << r.offScale;
        EXPECT_LT(r.offAcrossErr, 8 * r.fullScale);
    }
    if (c.steps == STOPS_KEEPING) {
        // After the worker stopped the engine keeps nothing more, and the
        // front end counts nothing more.
        EXPECT_EQ(r.kept, 1);
        EXPECT_EQ(r.finish1, PLN_ERR_ARG);
    }
    if (c.frames > 0 && c.nullOutput != 0) {
        // The thumbnail lies on the bar; without the rectangle output it
        // spans the whole bar along the sweep.
        ASSERT_TRUE(r.thumbSeen);
        EXPECT_LE(r.thumbW, r.barW);
        EXPECT_LE(r.thumbH, r.barH);
        if (c.nullOutput == 1) {
            EXPECT_EQ(c.axis == 0 ? r.thumbW : r.thumbH, c.axis == 0 ? r.barW : r.barH);
        } else {
            EXPECT_GE(r.thumbRect[0], 0);
            EXPECT_GE(r.thumbRect[1], 0);
            EXPECT_LE(r.thumbRect[2], r.barW);
            EXPECT_LE(r.thumbRect[3], r.barH);
            EXPECT_EQ(r.thumbRect[2] - r.thumbRect[0], r.thumbW);
            EXPECT_EQ(r.thumbRect[3] - r.thumbRect[1], r.thumbH);
        }
    }
    if (c.frames == 0) {
        EXPECT_EQ(r.fed, 0);
    }
    // Frames handed over: the finish runs the stitch engine and its code
    // reaches the caller; never a made-up panorama. Nothing handed: nothing
    // to stitch, an error. A result comes only with 0 or a hint of frames
    // left out, no result only with an error.
    if (r.fed == 0) {
        EXPECT_EQ(r.finish1, PLN_ERR_ARG);
    }
    if (r.result1) {
        EXPECT_TRUE(r.finish1 == PLN_OK || r.finish1 == PLN_HINT_ONE_FRAME ||
                    r.finish1 == PLN_HINT_SKIPPED)
            << r.finish1;
    } else {
        EXPECT_TRUE(r.finish1 == PLN_ERR_ARG || r.finish1 == PLN_ERR_NOMEM) << r.finish1;
    }
    EXPECT_EQ(r.finish2, r.finish1) << "a second finish repeats the first's answer";
    EXPECT_EQ(r.result, r.result1);
    printf("%s: kept %d fed %d finish %#x codes", c.name, r.kept, r.fed, r.finish1);
    for (int code : r.codes) printf(" %#x", code);
    printf(
        " posErr %.1f of %.1f step %d; offsets of %d frames: along err %.0f of %.0f, across "
        "err %.0f\n",
        r.posError, r.posScale, r.step, r.offChecked, r.offAlongErr, r.offScale, r.offAcrossErr);
}

std::string caseName(const ::testing::TestParamInfo<RunCase>& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Cases, SweepRun, ::testing::ValuesIn(kRunCases), caseName);

int stepComposes(SweepCore* core, i32) {
    core->composeFlag = 1;
    return 0;
}
// The panorama of frame 0 alone is a copy of it.
int pasteFirst(SweepCore* core, i32 i) {
    return i == 0 ? frameCopyToPool(&core->panoImage, core->frameImages[0], core->workPool) : 0;
}

// Three-plane frames: the finish converts the stitched two-plane image back.
// Each run makes another allocation of the finish fail; a failed conversion
// is reported and hands out no panorama, a successful one gives the frame.
TEST(SweepFinish, FailedResultConversionIsReported) {
    if (!sweeptest::sampleWorld())
        GTEST_SKIP() << "sample image " << PLN_SAMPLE_IMAGE << " not readable";
    const SweepStepHooks steps = {stepOk, stepComposes, pasteFirst};
    sweepTestSetSteps(&steps);
    PlnInitParam p = captest::exampleParams(runBlock().bytes, runBlock().size);
    p.frameFormat = 0x601;
    const sweep::Source src{sweeptest::sampleWorld(), sweep::Projection::Equirect};
    sweep::Pose pose;
    double m[9];
    sweep::poseMatrix(pose, m);
    sweep::RgbImage fr, pv;
    sweep::renderView(src, {p.frameWidth, p.frameHeight, p.fovH, p.fovV}, m, &fr, 4);
    sweep::renderView(src, {p.previewWidth, p.previewHeight, p.fovH, p.fovV}, m, &pv, 4);
    sweep::Frame ff, pf;
    ASSERT_TRUE(sweep::rgbToFrame(fr, p.frameFormat, &ff));
    ASSERT_TRUE(sweep::rgbToFrame(pv, p.previewFormat, &pf));
    int failures = 0, results = 0;
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        void* handle = nullptr;
        ASSERT_EQ(PLN_Init(&p, &handle), PLN_OK);
        PlnEngine* ctx = static_cast<PlnEngine*>(handle);
        PlaneImage fi = ff.image(), pi = pf.image();
        EXPECT_EQ(PLN_Process(&handle, &fi, &pi, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr),
                  PLN_OK);
        ASSERT_EQ(ctx->mosaic->fedCount, 1) << "the first frame is always handed over";
        while (ctx->sweep->core->registeredCount.load() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PlaneImage* result = reinterpret_cast<PlaneImage*>(1);
        VzTestFailNthAlloc(n);
        const int rc = PLN_Process(&handle, nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &result, nullptr, nullptr);
        VzTestFailNthAlloc(0);
        if (rc != PLN_OK) {
            EXPECT_EQ(rc, PLN_ERR_NOMEM);
            EXPECT_EQ(result, nullptr);
            ++failures;
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->format, 0x601u);
            ASSERT_EQ(result->width, p.frameWidth);
            ASSERT_EQ(result->height, p.frameHeight);
            for (int k = 0; k < 3; ++k) {
                const i32 w = k ? fi.width / 2 : fi.width, rows = k ? fi.height / 2 : fi.height;
                for (i32 y = 0; y < rows; y += 97)
                    EXPECT_EQ(0, std::memcmp(result->plane[k] + i64{y} * result->pitch[k],
                                             fi.plane[k] + i64{y} * fi.pitch[k], w))
                        << "plane " << k << " row " << y;
            }
            ++results;
        }
        EXPECT_EQ(PLN_Uninit(&handle), PLN_OK);
    }
    // The stitch's own copy and the conversion's image both fail once.
    EXPECT_GE(failures, 2);
    EXPECT_GE(results, 1);
    sweepTestSetSteps(nullptr);
}

// Sanitizers and the emulator: fewer runs of a whole sweep.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__)
constexpr bool kSlowBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
#else
constexpr bool kSlowBuild = false;
#endif

// A short one-sided sweep of small frames, rendered once for every run.
struct CachedSweep {
    sweep::SweepSetup setup;
    std::vector<sweep::Frame> full, preview;
    std::vector<sweep::GyroSample> gyro;
};

const CachedSweep& smallSweep() {
    static const CachedSweep cached = [] {
        CachedSweep c;
        sweep::SweepSetup& s = c.setup;
        s.path.speedDeg = 60;
        s.path.sweepDeg = 90;
        s.path.holdS = 0.1;
        s.path.rampS = 0.2;
        s.fov = 64;
        s.frameW = 256;
        s.frameH = 144;
        s.previewW = 256;
        s.previewH = 144;
        s.barHeight = 72;
        s.mode = PLN_MODE_SIDE_1;
        const sweep::Source src{sweeptest::sampleWorld(), sweep::Projection::Equirect};
        const int count = sweep::pathFrameCount(s.path);
        c.full.resize(count);
        c.preview.resize(count);
        sweep::RgbImage full, preview;
        for (int k = 0; k < count; ++k) {
            sweep::renderPathFrame(src, s, k, 4, &full, &preview);
            sweep::rgbToFrame(full, s.frameFormat, &c.full[k]);
            sweep::rgbToFrame(preview, s.previewFormat, &c.preview[k]);
        }
        c.gyro = sweep::pathGyro(s.path, int64_t(count) * sweep::kFrameNs);
        return c;
    }();
    return cached;
}

struct FailedRun {
    int rc = -1, again = -1;
    PlaneImage* result = nullptr;
    PlaneImage* againResult = nullptr;
    i32 width = 0, height = 0;
    int64_t pending = 0;  // allocations left before the chosen one
};

// The cached sweep through the exports on the default heap, with the nth
// allocation after PLN_Init made to fail (0: none): frames until an error
// code or the end of the sweep, then the stop, the finish and a second
// finish.
FailedRun runWithFailedAlloc(int64_t n) {
    FailedRun out;
    const CachedSweep& c = smallSweep();
    PlnInitParam p;
    // No working block: every allocation on the default heap; the size is
    // what the plan is made for.
    sweep::setupInitParams(c.setup, nullptr, 256 << 20, &p);
    void* h = nullptr;
    EXPECT_EQ(PLN_Init(&p, &h), PLN_OK);
    if (!h) return out;
    VzTestFailNthAlloc(n);
    const sweep::FrameSource frames = [&](int k, sweep::DriveFrame* f, std::string*) {
        f->t = sweep::frameTime(k);
        f->full = const_cast<sweep::Frame*>(&c.full[k]);
        f->preview = const_cast<sweep::Frame*>(&c.preview[k]);
        return true;
    };
    sweep::DriveResult d;
    sweep::driveSweep(&h, static_cast<int>(c.full.size()), frames, c.gyro, sweep::DriveHooks{}, &d);
    sweep::Outputs o;
    out.again = sweep::processCall(&h, nullptr, nullptr, PLN_CMD_FINISH, &o);
    out.pending = VzTestFailPending();
    VzTestFailNthAlloc(0);
    out.rc = d.finishRc;
    out.result = d.out.result;
    out.againResult = o.result;
    if (out.result) {
        out.width = out.result->width;
        out.height = out.result->height;
    }
    EXPECT_EQ(PLN_Uninit(&h), PLN_OK);
    return out;
}

// Every allocation of a whole sweep after PLN_Init made to fail in turn (the
// early ones each, later ones stepped): the finish hands out a panorama with
// 0, 0x7005 or 0x7008, or none with 2 or 4; never 0 without a panorama, never
// a panorama with an error. A second finish answers the same.
TEST(SweepFinish, EveryFailedAllocationOfASweepGivesAResultOrAnError) {
    if (!sweeptest::sampleWorld())
        GTEST_SKIP() << "sample image " << PLN_SAMPLE_IMAGE << " not readable";
    const int64_t kNever = int64_t{1} << 40;
    const FailedRun clean = runWithFailedAlloc(kNever);
    ASSERT_NE(clean.result, nullptr) << "the sweep makes a panorama " << clean.rc;
    EXPECT_EQ(clean.rc, PLN_OK);
    const int64_t total = kNever - clean.pending;
    ASSERT_GT(total, 0);
    std::vector<int64_t> ns;
    // The early allocations fail the first frame and cost little; each later
    // one runs the whole sweep, so slow builds take fewer of them.
    const int64_t dense = 32, spread = kSlowBuild ? 8 : 40;
    for (int64_t n = 1; n <= total && n <= dense; ++n) ns.push_back(n);
    const int64_t step = std::max<int64_t>(1, (total - dense) / spread);
    for (int64_t n = dense + step; n <= total; n += step) ns.push_back(n);
    ns.push_back(total + 1);
    int results = 0, hinted = 0, errors = 0, unfailed = 0;
    for (int64_t n : ns) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << total);
        const FailedRun r = runWithFailedAlloc(n);
        if (r.pending > 0) ++unfailed;
        if (r.result) {
            EXPECT_TRUE(r.rc == PLN_OK || r.rc == PLN_HINT_ONE_FRAME || r.rc == PLN_HINT_SKIPPED)
                << r.rc;
            EXPECT_GT(r.width, 0);
            EXPECT_GT(r.height, 0);
            ++(r.rc == PLN_OK ? results : hinted);
        } else {
            EXPECT_TRUE(r.rc == PLN_ERR_ARG || r.rc == PLN_ERR_NOMEM) << r.rc;
            ++errors;
        }
        EXPECT_EQ(r.again, r.rc);
        EXPECT_EQ(r.againResult, r.result);
    }
    printf(
        "%lld allocations after PLN_Init, %zu runs: %d panoramas, %d with a hint, %d errors, "
        "%d without a failure\n",
        static_cast<long long>(total), ns.size(), results, hinted, errors, unfailed);
    EXPECT_GE(unfailed, 1);
    EXPECT_GT(errors, 0);
}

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
    sweep::Source src{sweeptest::sampleWorld(), sweep::Projection::Equirect};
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
    if (!sweeptest::sampleWorld())
        GTEST_SKIP() << "sample image " << PLN_SAMPLE_IMAGE << " not readable";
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
