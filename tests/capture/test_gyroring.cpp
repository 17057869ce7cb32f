// Gyroscope ring: warm-up, bank capacity, dead zones, integration and the
// samples that are dropped; pushes through the export and from a second
// thread while preview frames are tracked.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "capture/guidemotion.h"
#include "capture/tracker.h"
#include "capture_fixture.h"
#include "framestep.h"
#include "engine.h"
#include "guide.h"
#include "gyroring.h"
#include "plnapi.h"
#ifdef PLN_TEST_HOOKS
#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#endif

namespace {

const double kPi = 3.14159265358979323846;

// A registered ring for one test, unregistered at the end.
struct RingHolder {
    GyroRing ring;
    RingHolder() {
        gyroRingReset();
        gyroRingInit(&ring);
    }
    ~RingHolder() { gyroRingReset(); }
    // The 10 warm-up pushes, ending at time t (ns).
    void warmUp(i64 t) {
        const float z[3] = {0, 0, 0};
        for (int i = 0; i < 10; ++i) gyroRingPush(z, t - 9 + i, GYRO_SENSOR_TYPE);
    }
    i32 queued() const { return ring.count[ring.writeBank]; }
};

TEST(GyroRing, InitRegistersOnceAndResetClears) {
    GyroRing a, b;
    gyroRingReset();
    gyroRingInit(&a);
    EXPECT_EQ(gyroRingActive(), &a);
    EXPECT_EQ(a.sensorType, 4u);
    gyroRingInit(&b);  // a ring is registered already: nothing happens
    EXPECT_EQ(gyroRingActive(), &a);
    a.angle[0] = 3.0f;
    gyroRingReset();
    EXPECT_EQ(gyroRingActive(), nullptr);
    EXPECT_EQ(a.angle[0], 0.0f);
    const float r[3] = {1, 1, 1};
    gyroRingPush(r, 5, 4);  // no ring: nothing
    gyroRingIntegrate();
    gyroRingReset();  // twice is harmless
}

TEST(GyroRing, WarmUpThenQueue) {
    RingHolder h;
    const float r[3] = {0.5f, 0.5f, 0.5f};
    for (int i = 1; i <= 10; ++i) {
        gyroRingPush(r, 1000 * i, i == 3 ? 1u : 4u);  // the type is not looked at yet
        EXPECT_EQ(h.queued(), 0) << "push " << i;
        EXPECT_EQ(h.ring.lastStamp, static_cast<u64>(1000 * i));
    }
    gyroRingPush(r, 11000, 4);
    EXPECT_EQ(h.queued(), 1);
    EXPECT_EQ(h.ring.lastStamp, 10000u);
    gyroRingPush(r, 12000, 1);  // another sensor type after the warm-up: dropped
    EXPECT_EQ(h.queued(), 1);
    gyroRingPush(r, 0, 4);  // no time: dropped
    EXPECT_EQ(h.queued(), 1);
}

TEST(GyroRing, BankHoldsFiftySamplesBetweenFrames) {
    RingHolder h;
    h.warmUp(1000);
    const float r[3] = {0.1f, 0.0f, 0.0f};
    for (int i = 1; i <= 51; ++i) gyroRingPush(r, 1000 + 1000000 * i, 4);
    EXPECT_EQ(h.queued(), 50);  // the 51st is dropped
    gyroRingIntegrate();
    // 50 intervals of 1 ms at 0.1 rad/s.
    EXPECT_NEAR(h.ring.angle[0], -0.1 * 0.05 * 180 / kPi, 1e-4);
    EXPECT_EQ(h.ring.lastStamp, static_cast<u64>(1000 + 50000000));
    EXPECT_EQ(h.queued(), 0);
    gyroRingPush(r, 1000 + 1000000 * 60, 4);  // the other bank takes the next ones
    EXPECT_EQ(h.queued(), 1);
}

TEST(GyroRing, DeadZonesAndIntegration) {
    struct Case {
        float rx, ry, rz;
        double ax, ay, az;
    } cases[] = {
        {0.05f, -0.05f, 0.03f, 0, 0, 0},  // at the edges: nothing
        {0.0501f, -0.0501f, 0.0301f, -0.0501, 0.0501, -0.0301},
        {0.04f, 0.0f, -0.04f, 0, 0, 0.04},  // z has the narrower dead zone
        {1.0f, 2.0f, -3.0f, -1.0, -2.0, 3.0},
    };
    for (const auto& c : cases) {
        RingHolder h;
        h.warmUp(1000000000);
        const float r[3] = {c.rx, c.ry, c.rz};
        // Four samples 0.25 s apart: one second of rotation.
        for (int i = 1; i <= 4; ++i) gyroRingPush(r, 1000000000 + 250000000LL * i, 4);
        gyroRingIntegrate();
        const double k = 180 / kPi;
        EXPECT_NEAR(h.ring.angle[0], c.ax * k, 1e-3) << c.rx;
        EXPECT_NEAR(h.ring.angle[1], c.ay * k, 1e-3) << c.ry;
        EXPECT_NEAR(h.ring.angle[2], c.az * k, 1e-3) << c.rz;
        EXPECT_FLOAT_EQ(h.ring.dt, 0.25f);
        // A second integration without pushes changes nothing.
        const float before[3] = {h.ring.angle[0], h.ring.angle[1], h.ring.angle[2]};
        gyroRingIntegrate();
        EXPECT_EQ(h.ring.angle[0], before[0]);
        EXPECT_EQ(h.ring.angle[1], before[1]);
        EXPECT_EQ(h.ring.angle[2], before[2]);
    }
}

TEST(GyroRing, GarbageSamplesAreDropped) {
    RingHolder h;
    h.warmUp(5000000);
    const float good[3] = {1.0f, 0.0f, 0.0f};
    const float nan[3] = {NAN, 0.0f, 0.0f};
    const float inf[3] = {0.0f, INFINITY, 0.0f};
    gyroRingPush(good, 10000000, 4);  // 5 ms after the warm-up
    gyroRingPush(good, 8000000, 4);   // time going backwards: dropped
    gyroRingPush(nan, 11000000, 4);   // not a number: dropped
    gyroRingPush(inf, 12000000, 4);
    gyroRingPush(good, -5, 4);  // negative stamp: dropped
    EXPECT_EQ(h.queued(), 1);
    gyroRingPush(good, 15000000, 4);  // 5 ms after the last good one
    EXPECT_EQ(h.queued(), 2);
    gyroRingIntegrate();
    // 10 ms at 1 rad/s, nothing more: the backwards stamp left no long interval.
    EXPECT_NEAR(h.ring.angle[0], -0.010 * 180 / kPi, 1e-5);
    EXPECT_TRUE(std::isfinite(h.ring.angle[1]));
    EXPECT_EQ(h.ring.angle[1], 0.0f);

    // During the warm-up a backwards stamp counts but moves no time.
    RingHolder w;
    const float z[3] = {0, 0, 0};
    gyroRingPush(z, 900, 4);
    gyroRingPush(z, 100, 4);
    EXPECT_EQ(w.ring.warmup, 2);
    EXPECT_EQ(w.ring.lastStamp, 900u);
}

// Finite samples whose rotation leaves the float range (the largest rates,
// or intervals of hundreds of days): the angles stay finite, so the frame
// step's prediction is never the difference of two infinities.
TEST(GyroRing, AnglesStayFinite) {
    const i64 kDay = 86400LL * 1000000000LL;
    struct Case {
        const char* name;
        float rate;
        i64 stepNs;
    } cases[] = {
        {"largest rates", 3.4e38f, 5000000},
        {"largest negative rates", -3.4e38f, 5000000},
        {"huge rates, years apart", 1.0e30f, 400 * kDay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RingHolder h;
        h.warmUp(1000);
        const float r[3] = {c.rate, c.rate, c.rate};
        i64 t = 1000;
        for (int frame = 0; frame < 3; ++frame) {
            for (int k = 0; k < 5; ++k) gyroRingPush(r, t += c.stepNs, 4);
            gyroRingIntegrate();
            for (int a = 0; a < 3; ++a) EXPECT_TRUE(std::isfinite(h.ring.angle[a])) << a;
        }
    }
}

// ---------------------------------------------------------------- the export

struct Engine {
    void* handle = nullptr;
    Engine() {
        PlnInitParam p = captest::exampleParams(nullptr, 100 << 20);
        EXPECT_EQ(PLN_Init(&p, &handle), 0);
    }
    ~Engine() {
        if (handle) PLN_Uninit(&handle);
    }
    PlnEngine* ctx() const { return static_cast<PlnEngine*>(handle); }
};

TEST(GyroPush, ThroughTheExport) {
    const float r[3] = {0.2f, 0.0f, 0.0f};
    void* none = nullptr;
    EXPECT_EQ(PLN_PushSensorDataIn(nullptr, r, 5, 4), 2);
    EXPECT_EQ(PLN_PushSensorDataIn(&none, r, 5, 4), 2);
    Engine e;
    ASSERT_NE(e.ctx(), nullptr);
    GyroRing* ring = &e.ctx()->guide->gyro;
    EXPECT_EQ(gyroRingActive(), ring);
    EXPECT_EQ(PLN_PushSensorDataIn(&e.handle, nullptr, 5, 4), 2);
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(PLN_PushSensorDataIn(&e.handle, r, 1000 * i, 4), 0);
    EXPECT_EQ(ring->count[ring->writeBank], 2);
    EXPECT_EQ(PLN_PushSensorDataIn(&e.handle, r, 20000, 1), 0);  // dropped, still 0
    EXPECT_EQ(ring->count[ring->writeBank], 2);
    // After the stop (running 0) pushes are refused silently.
    e.ctx()->running = 0;
    EXPECT_EQ(PLN_PushSensorDataIn(&e.handle, r, 30000, 4), 0);
    EXPECT_EQ(ring->count[ring->writeBank], 2);
    e.ctx()->running = 1;
    EXPECT_EQ(PLN_Uninit(&e.handle), 0);
    EXPECT_EQ(gyroRingActive(), nullptr);
}

// ------------------------------------------------------- garbage samples

#ifdef PLN_TEST_HOOKS
// The stitch engine keeps what it is handed without registering it (no face
// detection on every kept frame): the front end is what is tested here.
int keepStep(SweepCore*, i32) { return 0; }
int apartStep(SweepCore* core, i32) {
    core->composeFlag = 0;
    return 0;
}
#endif

// Flat frames: the tracker finds nothing, so the frame step moves by the
// gyroscope's prediction alone.
struct FlatSweep {
    void* handle = nullptr;
    std::vector<u8> full, prev;
    PlaneImage fi{}, pi{};
    explicit FlatSweep(i32 mode, i32 orientation) {
#ifdef PLN_TEST_HOOKS
        static const SweepStepHooks steps = {keepStep, apartStep, nullptr};
        sweepTestSetSteps(&steps);
#endif
        PlnInitParam p = captest::exampleParams(nullptr, 100 << 20);
        p.mode = mode;
        p.orientation = orientation;
        p.frameWidth = 320;
        p.frameHeight = 180;
        p.previewWidth = 160;
        p.previewHeight = 90;
        p.resultLength = 960;
        p.barHeight = orientation == 0 ? 90 : 160;
        EXPECT_EQ(PLN_Init(&p, &handle), PLN_OK);
        full.assign(320 * 180 * 3 / 2, 90);
        prev.assign(160 * 90 * 3 / 2, 90);
        fi = plane420(full.data(), 320, 180);
        pi = plane420(prev.data(), 160, 90);
    }
    ~FlatSweep() {
        if (handle) PLN_Uninit(&handle);
#ifdef PLN_TEST_HOOKS
        sweepTestSetSteps(nullptr);
#endif
    }
    static PlaneImage plane420(u8* px, i32 w, i32 h) {
        PlaneImage im{};
        im.format = 0x802;
        im.width = w;
        im.height = h;
        im.plane[0] = px;
        im.plane[1] = px + w * h;
        im.pitch[0] = im.pitch[1] = w;
        return im;
    }
    PlnEngine* ctx() const { return static_cast<PlnEngine*>(handle); }
    int frame() {
        i32 pos[2], progress;
        return PLN_Process(&handle, &fi, &pi, 0, nullptr, nullptr, pos, nullptr, nullptr, nullptr,
                           nullptr, nullptr, &progress);
    }
    int command(u32 c) {
        PlaneImage* result = nullptr;
        return PLN_Process(&handle, nullptr, nullptr, c, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, &result, nullptr, nullptr);
    }
};

bool hintCode(int rc) {
    return rc == 0 || rc == 0x7001 || rc == 0x7003 || rc == 0x7004 || rc == 0x7007 ||
           rc == 0x8001 || rc == 0x8002;
}

// Rates far beyond any hand, non-finite rates and time stamps that jump by
// hundreds of days or run backwards, over many frames: every call answers a
// hint code, a garbage prediction is too fast (or past the end, which takes
// precedence), no frame moves further than a frame and nothing wraps.
TEST(GyroGarbage, SamplesThroughTheExports) {
    const i64 kMs = 1000000, kDay = 86400LL * 1000000000LL;
    enum Expect { QUIET, TROUBLE, TOO_FAST };  // TOO_FAST: trouble, 0x7007 among it
    struct Case {
        const char* name;
        i32 mode, orientation;
        float rx, ry;
        i64 stepNs;   // time between two samples
        int pattern;  // 0 steady, 1 every other stamp backwards, 2 NaN and inf mixed in
        Expect expect;
    } cases[] = {
        {"rates times 1e7", 1, 0, 0.0f, -5.0e6f, 5 * kMs, 0, TROUBLE},
        {"rates times 1e7 along", 0, 0, 3.0e6f, 0.0f, 5 * kMs, 0, TOO_FAST},
        {"rates times 1e7 vertical", 2, 90, -4.0e6f, 1.0e6f, 5 * kMs, 0, TROUBLE},
        {"largest finite rates", 1, 0, 3.4e38f, -3.4e38f, 5 * kMs, 0, TROUBLE},
        {"hundreds of days apart", 1, 0, 0.3f, -0.5f, 200 * kDay, 0, TROUBLE},
        {"hundreds of days along", 0, 0, 0.5f, 0.0f, 200 * kDay, 0, TOO_FAST},
        {"hundreds of days vertical", 0, 90, -0.5f, 0.4f, 300 * kDay, 0, TROUBLE},
        {"stamps running backwards", 1, 0, 0.2f, -0.4f, 100 * kDay, 1, TROUBLE},
        {"NaN and inf between huge rates", 2, 0, 1.0e7f, 2.0e7f, 5 * kMs, 2, TROUBLE},
        {"denormal rates", 1, 0, 1.0e-40f, -1.0e-40f, 5 * kMs, 0, QUIET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSweep s(c.mode, c.orientation);
        PlnEngine* ctx = s.ctx();
        ASSERT_NE(ctx, nullptr);
        const GuideState* g = ctx->guide;
        const i32 w = ctx->trackWidth, h = ctx->trackHeight;
        i64 t = 1000;
        bool fast = false;
        IPoint before = g->pos;
        for (int f = 0; f < 30; ++f) {
            for (int k = 0; k < 7; ++k) {
                float r[3] = {c.rx, c.ry, 0.0f};
                i64 ts = t += c.stepNs;
                if (c.pattern == 1 && (k & 1)) ts = t - 3 * c.stepNs;
                if (c.pattern == 2 && k == 2) r[0] = NAN;
                if (c.pattern == 2 && k == 4) r[1] = -INFINITY;
                EXPECT_EQ(PLN_PushSensorDataIn(&s.handle, r, ts, 4), 0);
            }
            const bool rebase = ctx->rebase != 0;
            const int rc = s.frame();
            ASSERT_TRUE(hintCode(rc)) << "frame " << f << ": 0x" << std::hex << rc;
            // The first frame has no prediction.
            if (c.expect == QUIET || f == 0)
                EXPECT_EQ(rc, 0) << "frame " << f;
            else
                EXPECT_TRUE(rc == 0x7007 || rc == 0x7003)
                    << "frame " << f << ": " << std::hex << rc;
            fast = fast || rc == 0x7007;
            ASSERT_LE(std::abs(g->lastShift.x), w) << "frame " << f;
            ASSERT_LE(std::abs(g->lastShift.y), h) << "frame " << f;
            // A step moves by the shift, or re-bases on the canvas placement.
            if (!rebase && f > 0) {
                ASSERT_LE(std::abs(i64{g->pos.x} - before.x), w) << "frame " << f;
                ASSERT_LE(std::abs(i64{g->pos.y} - before.y), h) << "frame " << f;
            }
            before = g->pos;
            ASSERT_TRUE(std::isfinite(g->remainder[0]) && std::isfinite(g->remainder[1]));
            for (int a = 0; a < 3; ++a) ASSERT_TRUE(std::isfinite(g->gyro.angle[a])) << a;
        }
        EXPECT_EQ(fast, c.expect == TOO_FAST);
        EXPECT_EQ(s.command(2), PLN_OK);
        const int fin = s.command(1);
        EXPECT_TRUE(fin == 0 || fin == 2 || fin == 4 || fin == 0x7005 || fin == 0x7008)
            << std::hex << fin;
    }
}

// Garbage held for long: the position and the displacement since the last
// kept frame stop at the limit instead of wrapping.
TEST(GyroGarbage, PositionHeldAtTheLimit) {
    const i64 kMs = 1000000;
    for (const float rate : {3.0e6f, -3.0e6f}) {
        SCOPED_TRACE(rate);
        FlatSweep s(1, 0);
        PlnEngine* ctx = s.ctx();
        ASSERT_NE(ctx, nullptr);
        GuideState* g = ctx->guide;
        i64 t = 1000;
        i32 sign[2] = {0, 0};
        for (int f = 0; f < 8; ++f) {
            for (int k = 0; k < 12; ++k) {
                const float r[3] = {rate, rate, 0.0f};
                EXPECT_EQ(PLN_PushSensorDataIn(&s.handle, r, t += 5 * kMs, 4), 0);
            }
            if (f == 3) {
                // As after a long sweep of garbage: near the limit already, on
                // the side the prediction moves to.
                sign[0] = g->pos.x > 0 ? 1 : -1;
                sign[1] = g->pos.y > 0 ? 1 : -1;
                ASSERT_NE(g->pos.x, 0);
                ASSERT_NE(g->pos.y, 0);
                g->pos = {sign[0] * (ENG_POS_LIMIT - 20), sign[1] * (ENG_POS_LIMIT - 20)};
                g->disp = g->pos;
            }
            const int rc = s.frame();
            ASSERT_TRUE(hintCode(rc)) << "frame " << f << ": 0x" << std::hex << rc;
            if (f < 3) continue;
            EXPECT_EQ(g->pos.x, sign[0] * ENG_POS_LIMIT) << "frame " << f;
            EXPECT_EQ(g->pos.y, sign[1] * ENG_POS_LIMIT) << "frame " << f;
            EXPECT_EQ(g->disp.x, sign[0] * ENG_POS_LIMIT) << "frame " << f;
            EXPECT_EQ(g->disp.y, sign[1] * ENG_POS_LIMIT) << "frame " << f;
        }
    }
}

// Preview frames: a textured image moving 3 px a frame.
std::vector<u8> movingFrame(int w, int h, int shift) {
    std::vector<u8> f(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = x + shift, v = y;
            f[y * w + x] = static_cast<u8>(128 + 50 * std::sin(u * 0.21) * std::cos(v * 0.17) +
                                           40 * std::sin(u * 0.05 + v * 0.09));
        }
    return f;
}

// Pushes from a sensor thread while the caller's thread integrates and tracks
// (on the engine's thread pool and on an extra thread): no data race, and
// every queued sample is integrated once.
TEST(GyroPush, SecondThreadDuringTracking) {
    Engine e;
    ASSERT_NE(e.ctx(), nullptr);
    PlnEngine* ctx = e.ctx();
    GuideState* g = ctx->guide;
    const int w = ctx->trackWidth, h = ctx->trackHeight;
    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::thread sensor([&] {
        const float r[3] = {0.2f, 0.0f, 0.0f};
        void* hnd = e.handle;
        for (i64 t = 1; !stop.load(); ++t) {
            EXPECT_EQ(PLN_PushSensorDataIn(&hnd, r, t * 1000000, 4), 0);
            ++pushed;
            if ((t & 7) == 0) std::this_thread::yield();
        }
    });
    for (int frame = 0; frame < 30; ++frame) {
        std::vector<u8> px = movingFrame(w, h, 3 * frame);
        PlaneImage im{};
        im.format = 0x701;
        im.width = w;
        im.height = h;
        im.plane[0] = px.data();
        im.pitch[0] = w;
        float gshift[2];
        ASSERT_EQ(guideGyroShift(g, gshift, ctx->focalX, ctx->focalY), 0);
        i32 s[2];
        const int rc = guideMotionStep(g, &im, gshift, s, ctx->axis, -1,
                                       (frame & 1) ? ctx->pool : nullptr);
        EXPECT_EQ(rc, 0) << "frame " << frame;
        if (frame > 2) {
            EXPECT_TRUE(g->lost || std::abs(s[0]) <= 4) << s[0];
        }
    }
    stop = true;
    sensor.join();
    EXPECT_GT(pushed.load(), 10);
    EXPECT_LT(g->gyro.angle[0], 0.0f);
}

}  // namespace
