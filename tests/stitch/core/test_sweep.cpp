/*
 * Drives the panorama sweep through its public calls: create a handle, add frames, take the last
 * one back, finish, and tear down. Adding frames starts a worker thread that registers and
 * composites them, so many tests replace the worker's steps with stubs that succeed, fail or wait
 * on command. These stubs are global state, so they must stay in place until the worker has ended.
 * Memory is checked by counting live allocations before and after, and by making one chosen
 * allocation fail. The remaining tests compare counts, capture grid and rotations with values
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#include "sweeptest.h"
#include "vzbase.h"

namespace {

using sweeptest::NvFrame;
using sweeptest::params;

const double kPi = 3.14159265358979323846;

#if defined(PLN_TEST_HOOKS)
// Registration succeeds and no frame overlaps the panorama, so the worker
// keeps taking frames.
int okRegister(SweepCore*, i32) { return 0; }
int notOverlapping(SweepCore* core, i32) {
    core->composeFlag = 0;
    return 0;
}
// Holds the stubs in place for one scope. It has to be declared before the engine of a test:
// locals are destroyed in reverse order, so the engine then stops its worker before the real steps
// come back.
struct QuietSteps {
    QuietSteps() {
        const SweepStepHooks h = {okRegister, notOverlapping, nullptr};
        sweepTestSetSteps(&h);
    }
    ~QuietSteps() { sweepTestSetSteps(nullptr); }
};
#define NEEDS_HOOKS()
#else
// Without the hooks the tests still have to compile, so this is an empty type and NEEDS_HOOKS
// skips the test at run time.
struct QuietSteps {};
#define NEEDS_HOOKS() GTEST_SKIP() << "needs the test hooks"
#endif

// Room for the core, the detector facade's private block and a few frames.
const size_t kBlock = 24 << 20;

// Owns one handle for a test and tears it down at the end of the scope, also when the
// initialisation failed and h is null or has no core. A copy would tear the same handle down
// twice.
struct Engine {
    explicit Engine(const SweepInitParams& p) { rc = sweepInit(&h, &p); }
    ~Engine() { sweepUninit(&h); }
    SweepHandle* h = nullptr;
    int rc;
};

// Each case edits one field of a valid block. Code 2 means the block itself is refused and the out
// pointer is cleared; code 3 leaves a handle without a core, which the caller must still pass to
// sweepUninit. The two frame counts of 29 and 30 sit on either side of the limit.
TEST(SweepInit, TableOfParameterBlocks) {
    struct Case {
        const char* name;
        void (*edit)(SweepInitParams*);
        int rc;
        bool handed;  // the handle reaches the out pointer
    } cases[] = {
        {"seven frames", [](SweepInitParams*) {}, 0, true},
        {"29 frames", [](SweepInitParams* p) { p->frames = 29; }, 0, true},
        {"30 frames", [](SweepInitParams* p) { p->frames = 30; }, 2, false},
        {"no frames", [](SweepInitParams* p) { p->frames = 0; }, 2, false},
        {"frame width 0", [](SweepInitParams* p) { p->frameWidth = 0; }, 2, false},
        {"0x802", [](SweepInitParams* p) { p->workFormat = 0x802; }, 0, true},
        // Warp and paste take two-plane frames only. The handle is already
        // out then, without a core, for sweepUninit.
        {"0x601", [](SweepInitParams* p) { p->workFormat = 0x601; }, 3, true},
        {"0x501", [](SweepInitParams* p) { p->workFormat = 0x501; }, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SweepInitParams p = params();
        c.edit(&p);
        // A non-null marker shows whether the call wrote the pointer at all, since a null start
        // could not tell clearing from leaving it alone.
        SweepHandle* h = reinterpret_cast<SweepHandle*>(0x1);
        EXPECT_EQ(sweepInit(&h, &p), c.rc);
        EXPECT_EQ(h != nullptr, c.handed);
        if (h) {
            EXPECT_EQ(h->core != nullptr, c.rc == 0);
            sweepUninit(&h);
            EXPECT_EQ(h, nullptr);
        }
    }
    SweepHandle* h = reinterpret_cast<SweepHandle*>(0x1);
    EXPECT_EQ(sweepInit(&h, nullptr), 2);
    // A missing parameter block is refused before the out pointer is touched, unlike a bad one,
    // which clears it.
    EXPECT_EQ(h, reinterpret_cast<SweepHandle*>(0x1));
    sweepUninit(nullptr);
    SweepHandle* none = nullptr;
    sweepUninit(&none);
}

TEST(SweepInit, CoreValues) {
    {
        Engine e(params());
        ASSERT_EQ(e.rc, 0);
        const SweepCore* c = e.h->core;
        // 100 / (2 tan 32 degrees)
        EXPECT_NEAR(c->focal, 80.017, 1e-3);
        // Both focal lengths start out equal.
        EXPECT_EQ(c->focal2, c->focal);
        // 2 pi * 80.017 is 502.76, which rounds to 503.
        EXPECT_EQ(c->circumference, 503);
        EXPECT_EQ(c->canvas->circumference, 500);
        EXPECT_EQ(c->strict, 1u);
        EXPECT_EQ(c->faceMode, 5u);
        EXPECT_EQ(c->offsetLimitHigh, 120);
        EXPECT_EQ(c->offsetLimitLow, 100);
        EXPECT_EQ(c->composeFlag, 1u);
        EXPECT_EQ(c->regLevelTop, 2);
        EXPECT_EQ(c->levelCount, 1);  // 7600 pixels, quartered once
        EXPECT_EQ(c->state.load(), 0u);
        EXPECT_EQ(e.h->progressFn, &sweepNullProgress);
        EXPECT_EQ(e.h->resultImage->format, 0x801u);
        // Both face facades are made with the core.
        EXPECT_NE(c->faceDetector, nullptr);
        EXPECT_NE(c->faceAligner, nullptr);
    }
    {
        SweepInitParams p = params();
        // A field of view of 100 degrees is cut to 80.
        p.fovH = 100.0f;
        Engine e(p);
        EXPECT_DOUBLE_EQ(e.h->core->fovH, 80.0 * kPi / 180.0);
    }
    {
        SweepInitParams p = params(7, 1);
        p.fovH = 60.0f;
        Engine e(p);
        const SweepCore* c = e.h->core;
        // The focal length comes from the 60 degrees as given, 100 / (2 tan 30) = 86.6, before the
        // field of view is replaced below.
        EXPECT_NEAR(c->focal, 100.0 / (2 * std::tan(kPi / 6)), 1e-9);
        // In degrees this is (180 - 60 + 18) / 2 = 69, and the ring step is half of it, 34.5.
        const double adjusted = (kPi - kPi / 3 + kPi / 10) / 2;
        EXPECT_DOUBLE_EQ(c->fovH, adjusted);
        EXPECT_FLOAT_EQ(c->grid.ringStep, static_cast<float>(adjusted) / 2);
        EXPECT_EQ(c->faceMode, 4u);
    }
    // The caller's value counts for three frames alone. In the cases tried, two frames force it to
    // 0 and four or more force it to 1.
    const struct {
        i32 frames;
        u64 strictValue;
        u64 strict;
    } stricts[] = {{3, 0, 0}, {3, 1, 1}, {2, 1, 0}, {4, 0, 1}};
    for (const auto& s : stricts) {
        SweepInitParams p = params(s.frames);
        p.strict = s.strictValue;
        Engine e(p);
        EXPECT_EQ(e.h->core->strict, s.strict) << s.frames;
    }
    // The code is the number of quarter turns in the opposite sense, (360 - degrees) / 90, so 90
    // gives 3 and 270 gives 1. An angle that is no quarter turn, or a cleared flag, gives 0.
    const struct {
        u64 flag;
        i32 degrees;
        u32 code;
    } turns[] = {{1, 90, 3}, {1, 270, 1}, {1, 180, 2}, {1, 45, 0}, {0, 90, 0}};
    for (const auto& t : turns) {
        SweepInitParams p = params();
        p.orientFlag = t.flag;
        p.orientation = t.degrees;
        Engine e(p);
        EXPECT_EQ(e.h->core->rotationCode, t.code) << t.degrees;
    }
}

// Every allocation of sweepInit fails in turn: 4 and nothing left behind.
// The core's own allocations, then those of the detector facade.
TEST(SweepInit, OutOfMemory) {
#if !defined(VZBASE_TEST_HOOKS)
    GTEST_SKIP() << "needs the base library's test hooks";
#else
    const i64 heap = VzTestLiveCount(nullptr);
    std::vector<u8> block(kBlock);
    // The same sequence runs with memory from the system heap and then from a working block.
    for (int withBlock = 0; withBlock < 2; ++withBlock) {
        SCOPED_TRACE(withBlock);
        SweepInitParams p = params();
        if (withBlock) {
            p.block = block.data();
            p.blockSize = static_cast<i32>(block.size());
        }
        int failures = 0;
        // Raises the failing allocation by one each round until the call succeeds, so the number
        // of failures is the number of allocations made. The upper limit just keeps the loop
        // finite.
        for (int nth = 1; nth < 500; ++nth) {
            SweepHandle* h = nullptr;
            VzTestFailNthAlloc(nth);
            const int rc = sweepInit(&h, &p);
            VzTestFailNthAlloc(0);
            // Torn down after failures too, since a failed call may have handed the handle out
            // already.
            sweepUninit(&h);
            EXPECT_EQ(VzTestLiveCount(nullptr), heap) << nth;
            if (rc == 0) break;
            EXPECT_EQ(rc, 4) << nth;
            ++failures;
        }
        // A new allocation in the core's setup changes the 102, which then has to be updated here;
        // those of the detector are counted apart.
        EXPECT_EQ(failures, 102 + sweeptest::facadeAllocations());
    }
#endif
}

// With a working block everything lives in the pool: after the core is
// freed only the handle and the result record are left.
TEST(SweepInit, CoreTeardownEmptiesThePool) {
#if !defined(VZBASE_TEST_HOOKS)
    GTEST_SKIP() << "needs the base library's test hooks";
#else
    // Declared first so that the stubs outlast the worker, which is still running when the core is
    // freed.
    QuietSteps steps;
    std::vector<u8> block(kBlock);
    SweepInitParams p = params();
    p.block = block.data();
    p.blockSize = static_cast<i32>(block.size());
    const i64 heap = VzTestLiveCount(nullptr);
    SweepHandle* h = nullptr;
    ASSERT_EQ(sweepInit(&h, &p), 0);
    NvFrame f(0x801, 100, 76, 100);
    // Pushing frames first adds their copies to the pool, so the teardown has more to free than a
    // fresh core would give it.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(sweepAddFrame(h, &f.img, 10 * k, 0), 0);
    EXPECT_EQ(h->pushedCount, 3);
    MemMgr mgr = h->poolHandle->manager;
    EXPECT_GT(VzTestLiveCount(mgr), 100);
    // Frees the core alone: the handle still owns the pool, so what is left in it can be counted.
    sweepCoreFree(&h->core);
    EXPECT_EQ(VzTestLiveCount(mgr), 2);
    // Only the two events came from the system heap, and they are gone.
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
    sweepUninit(&h);
#endif
}

#if defined(PLN_TEST_HOOKS) && defined(VZBASE_TEST_HOOKS)
int compositeFails(SweepCore*, i32) { return PLN_ERR_NOMEM; }
#endif

// The worker detects a frame's faces while it registers the frame; when a
// later step of that frame fails the frame is never counted as registered,
// and the teardown still frees its face list.
TEST(SweepInit, CoreTeardownFreesTheFacesOfAFrameThatFailed) {
#if !defined(VZBASE_TEST_HOOKS) || !defined(PLN_TEST_HOOKS)
    GTEST_SKIP() << "needs the test hooks";
#else
    // Only the second step is replaced, so the frame passes through the real registration and
    // fails after it.
    const SweepStepHooks hooks = {nullptr, compositeFails, nullptr};
    sweepTestSetSteps(&hooks);
    std::vector<u8> block(kBlock);
    SweepInitParams p = params();
    p.block = block.data();
    p.blockSize = static_cast<i32>(block.size());
    SweepHandle* h = nullptr;
    ASSERT_EQ(sweepInit(&h, &p), 0);
    NvFrame f(0x801, 100, 76, 100);
    ASSERT_EQ(sweepAddFrame(h, &f.img, 0, 0), 0);
    while (h->core->workerError.load() == 0) std::this_thread::yield();
    // The error is visible before the count is read, and the failed frame must not have raised it.
    EXPECT_EQ(h->core->registeredCount.load(), 0);
    MemMgr mgr = h->poolHandle->manager;
    sweepCoreFree(&h->core);
    // The handle and the result record account for these two; a face list left behind would make
    // it three.
    EXPECT_EQ(VzTestLiveCount(mgr), 2);
    // The handle goes before the stubs are reset, so the worker never sees them change.
    sweepUninit(&h);
    sweepTestSetSteps(nullptr);
#endif
}

struct AddCase {
    const char* name;
    u32 format;
    i32 w, h;
    int rc;
};

// A frame the store refuses leaves counts, grid and pool as they were.
TEST(SweepAddFrame, RefusedFrames) {
    NEEDS_HOOKS();
    QuietSteps steps;
    // Formats that cannot be used give 3. A frame that is usable but differs from the configured
    // size or chroma order gives 2.
    const AddCase cases[] = {
        {"packed 4:2:2", 0x501, 100, 76, 3}, {"three planes", 0x601, 100, 76, 3},
        {"grey", 0x701, 100, 76, 3},         {"the other chroma order", 0x802, 100, 76, 2},
        {"narrower", 0x801, 98, 76, 2},      {"taller", 0x801, 100, 78, 2},
    };
    std::vector<u8> block(kBlock);
    SweepInitParams p = params();
    p.block = block.data();
    p.blockSize = static_cast<i32>(block.size());
    Engine e(p);
    ASSERT_EQ(e.rc, 0);
    SweepCore* core = e.h->core;
    NvFrame good(0x801, 100, 76, 100);
    ASSERT_EQ(sweepAddFrame(e.h, &good.img, 0, 0), 0);
    ASSERT_EQ(sweepAddFrame(e.h, &good.img, 0, 30), 0);
    // A reference to the live grid, so the comparisons after a refused frame see its current state
    // against the copies in flags.
    const CaptureGrid& g = core->grid;
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies the target flags of each ring, since a push marks them in place and a refused one
        // must put them back.
        std::vector<std::vector<u8>> flags;
        for (i32 r = 0; r < g.ringCount; ++r)
            flags.emplace_back(g.flags[r], g.flags[r] + g.counts[r]);
        // A copy by value, taken before the push, to compare the candidate count and the first two
        // cells with afterwards.
        const SweepPushRec push = e.h->pushState;
        const i64 live = VzTestLiveCount(e.h->poolHandle->manager);
        // The packed format has two bytes per pixel, so its rows are twice as long.
        NvFrame f(c.format, c.w, c.h, c.w * (c.format == 0x501 ? 2 : 1));
        EXPECT_EQ(sweepAddFrame(e.h, &f.img, 0, -30), c.rc);
        EXPECT_EQ(e.h->pushedCount, 2);
        EXPECT_EQ(core->frameCount.load(), 2);
        EXPECT_LE(core->storedCount.load(), 2);
        EXPECT_EQ(core->frameImages[2], nullptr);
        EXPECT_EQ(core->state.load(), u32{SWEEP_IDLE});
        for (i32 r = 0; r < g.ringCount; ++r)
            EXPECT_EQ(0, std::memcmp(flags[r].data(), g.flags[r], g.counts[r])) << "ring " << r;
        EXPECT_EQ(e.h->pushState.candCount, push.candCount);
        EXPECT_EQ(0, std::memcmp(e.h->pushState.cells, push.cells, 2 * sizeof(push.cells[0])));
        EXPECT_EQ(VzTestLiveCount(e.h->poolHandle->manager), live);
    }
    // The frame after them goes in.
    EXPECT_EQ(sweepAddFrame(e.h, &good.img, 0, -30), 0);
    // The accepted frame takes slot 2, which every refused one had to leave empty.
    EXPECT_EQ(e.h->pushedCount, 3);
    EXPECT_EQ(core->frameImages[2] != nullptr, true);
    EXPECT_EQ(sweepAddFrame(nullptr, &good.img, 0, 5), 2);
    EXPECT_EQ(sweepAddFrame(e.h, nullptr, 0, 5), 2);
}

// A return of 0 does not mean that the frame was stored: a repeated (0, 0) is accepted and
// ignored, and pushedCount is what tells. Once the three planned slots are full, a further frame
// is refused with 2.
TEST(SweepAddFrame, CountsZeroOffsetsAndTheLastSlot) {
    NEEDS_HOOKS();
    QuietSteps steps;
    Engine e(params(3));
    ASSERT_EQ(e.rc, 0);
    NvFrame f(0x801, 100, 76, 100);
    EXPECT_EQ(sweepAddFrame(e.h, &f.img, 0, 0), 0);  // the first (0, 0) is taken
    EXPECT_EQ(e.h->pushedCount, 1);
    EXPECT_EQ(sweepAddFrame(e.h, &f.img, 0, 0), 0);  // a later one is not
    EXPECT_EQ(e.h->pushedCount, 1);
    EXPECT_EQ(sweepAddFrame(e.h, &f.img, 5, 0), 0);
    EXPECT_EQ(sweepAddFrame(e.h, &f.img, 10, 0), 0);
    EXPECT_EQ(e.h->pushedCount, 3);
    EXPECT_EQ(sweepAddFrame(e.h, &f.img, 15, 0), 2);  // after the last slot
    EXPECT_EQ(e.h->pushedCount, 3);
    EXPECT_EQ(e.h->core->frameOffsets[2][0], 10);
    // The first frame's initial rotation is the identity, its work rotation
    // P (R^T R) P the identity up to rounding.
    const SweepCore* c = e.h->core;
    // Indices 0, 4 and 8 are the diagonal.
    for (int k = 0; k < 9; ++k) {
        const double id = k % 4 == 0 ? 1.0 : 0.0;
        EXPECT_EQ(c->frames[0].initRot.m[k], id);
        EXPECT_NEAR(c->frameWork[0].rot.m[k], id, 1e-6);
    }
}

TEST(SweepAddFrame, TwentyNinePlannedFramesRefuseTheThirtieth) {
    NEEDS_HOOKS();
    QuietSteps steps;
    Engine e(params(29));
    ASSERT_EQ(e.rc, 0);
    NvFrame f(0x801, 100, 76, 100);
    // Every planned slot must be usable, so the refusal comes at the 30th frame and not one
    // earlier.
    for (int k = 0; k < 29; ++k) ASSERT_EQ(sweepAddFrame(e.h, &f.img, k + 1, 0), 0) << k;
    EXPECT_EQ(sweepAddFrame(e.h, &f.img, 40, 0), 2);
    EXPECT_EQ(e.h->pushedCount, 29);
}

// A frame that drifts sideways by more than half the frame size stops the capture. Exactly half,
// 38 or 50, is still stored, while 39 or 51 in either direction is not. Stopping is no error to
// the caller: the calls go on returning 0 and pushedCount stays where it was.
TEST(SweepAddFrame, StopRule) {
    NEEDS_HOOKS();
    QuietSteps steps;
    for (u64 vertical = 0; vertical < 2; ++vertical) {
        SCOPED_TRACE(vertical);
        Engine e(params(7, vertical));
        NvFrame f(0x801, 100, 76, 100);
        // Horizontal: |y| against 76 / 2; vertical: |x| against 100 / 2.
        const i32 half = vertical ? 50 : 38;
        // Across is y for a horizontal sweep and x for a vertical one, so the same steps serve
        // both directions.
        auto add = [&](i32 across, i32 along) {
            return vertical ? sweepAddFrame(e.h, &f.img, across, along)
                            : sweepAddFrame(e.h, &f.img, along, across);
        };
        EXPECT_EQ(add(0, 0), 0);
        EXPECT_EQ(add(half, 4), 0);
        EXPECT_EQ(e.h->pushedCount, 2);
        EXPECT_EQ(e.h->stopped, 0u);
        EXPECT_EQ(add(-(half + 1), 8), 0);
        EXPECT_EQ(e.h->stopped, 1u);
        EXPECT_EQ(e.h->pushedCount, 2);
        // The flag sticks: coming back to the centre line does not resume the capture.
        EXPECT_EQ(add(0, 12), 0);  // offsets back in range: still stopped
        EXPECT_EQ(e.h->pushedCount, 2);
        EXPECT_EQ(e.h->stopped, 1u);
    }
}

TEST(SweepDropLastFrame, RestoresCountsAndGrid) {
    NEEDS_HOOKS();
    QuietSteps steps;
    Engine e(params());
    SweepCore* core = e.h->core;
    // With no frame to take back the call reports 5, which is distinct from the 2 for null
    // arguments below.
    EXPECT_EQ(sweepDropLastFrame(core, &e.h->pushedCount), 5);  // nothing pushed
    NvFrame f(0x801, 100, 76, 100);
    ASSERT_EQ(sweepAddFrame(e.h, &f.img, 0, 0), 0);
    ASSERT_EQ(sweepAddFrame(e.h, &f.img, 0, 20), 0);
    const CaptureGrid& g = core->grid;
    // The state after two frames, which dropping the third must bring back.
    std::vector<std::vector<u8>> flags;
    for (i32 r = 0; r < g.ringCount; ++r) flags.emplace_back(g.flags[r], g.flags[r] + g.counts[r]);
    const i32 candCount = e.h->pushState.candCount;
    ASSERT_EQ(sweepAddFrame(e.h, &f.img, 0, -30), 0);
    // Each entry of cells holds the target's index first and its ring second.
    const i32 ring = e.h->pushState.cells[2][1];
    // Taking a frame marks its target with 2, and dropping the frame has to undo that mark.
    EXPECT_EQ(g.flags[ring][e.h->pushState.cells[2][0]], 2);
    ASSERT_EQ(sweepDropLastFrame(core, &e.h->pushedCount), 0);
    EXPECT_EQ(e.h->pushedCount, 2);
    EXPECT_EQ(core->frameCount.load(), 2);
    EXPECT_EQ(core->storedCount.load(), 2);
    // No target stays selected after a drop.
    EXPECT_EQ(e.h->pushState.selected, -1);
    EXPECT_EQ(e.h->pushState.candCount, candCount);
    for (i32 r = 0; r < g.ringCount; ++r)
        EXPECT_EQ(0, std::memcmp(flags[r].data(), g.flags[r], g.counts[r])) << "ring " << r;
    EXPECT_EQ(sweepDropLastFrame(nullptr, &e.h->pushedCount), 2);
    EXPECT_EQ(sweepDropLastFrame(core, nullptr), 2);
}

// Undoing the only frame makes the next frame the new reference, on the
// middle ring's target 0.
TEST(SweepDropLastFrame, TheOnlyFrameStartsANewReference) {
    NEEDS_HOOKS();
    QuietSteps steps;
    Engine e(params());
    SweepCore* core = e.h->core;
    NvFrame f(0x801, 100, 76, 100);
    ASSERT_EQ(sweepAddFrame(e.h, &f.img, 0, 0), 0);
    ASSERT_EQ(sweepDropLastFrame(core, &e.h->pushedCount), 0);
    EXPECT_EQ(e.h->pushedCount, 0);
    EXPECT_EQ(core->pushCounter, 0);
    // Target 0 of the middle ring is marked 1 again, ready to receive the next frame.
    EXPECT_EQ(core->grid.flags[core->grid.sideRings][0], 1);
    // The offset of 30 pixels would otherwise point away from target 0; as the first frame it
    // still defines the reference and takes that target.
    ASSERT_EQ(sweepAddFrame(e.h, &f.img, 0, 30), 0);
    EXPECT_EQ(e.h->pushedCount, 1);
    EXPECT_EQ(e.h->pushState.cells[0][0], 0);
    EXPECT_EQ(e.h->pushState.cells[0][1], core->grid.sideRings);
    // The reference is the new frame's rotation: its relative rotation is 1.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(core->pushRelRot.m[k], k % 4 == 0 ? 1.0 : 0.0, 1e-6);
    // The focal length passes through float before the division by design of the value being
    // matched: atan2(30, 80.017) is about 0.359 radians or 20.6 degrees, and the reference angle
    // has the opposite sign.
    const float yaw = static_cast<float>(
        std::atan2(30.0, static_cast<double>(static_cast<float>(core->focal))));
    EXPECT_NEAR(core->refAngles[1], -yaw, 1e-6);
}

// The first frame's Euler angles are the double-precision angles of its rotation
// rounded once to float, on every build: at these offsets the C library's float
// atan2 or asin is an ulp off on x86-64 or on AArch64.
TEST(SweepAddFrame, ReferenceAnglesRoundedOnceFromDouble) {
    NEEDS_HOOKS();
    QuietSteps steps;
    struct Case {
        u64 vertical;
        i32 x, y;
    };
    const Case cases[] = {{0, -31, 0}, {0, -34, -21}, {1, -29, -29}, {1, -2, -5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "vertical " << c.vertical << " at " << c.x << "," << c.y);
        Engine e(params(7, c.vertical));
        SweepCore* core = e.h->core;
        NvFrame f(0x801, 100, 76, 100);
        ASSERT_EQ(sweepAddFrame(e.h, &f.img, c.x, c.y), 0);
        const float* R = core->lastRot;
        // Widening a float to double is exact, so the only rounding left is the final cast to
        // float. That is why the comparison below can ask for equal values.
        auto at = [&](int k) { return static_cast<double>(R[k]); };
        // The two sweep directions read their angles from different matrix elements, so a
        // horizontal formula cannot be reused for a vertical sweep.
        const float want[3] = {
            static_cast<float>(c.vertical ? std::atan2(-at(7), at(8)) : std::atan2(-at(4), at(1))),
            static_cast<float>(c.vertical ? std::atan2(-at(3), at(0)) : std::atan2(at(6), at(8))),
            static_cast<float>(std::asin(c.vertical ? at(6) : at(7)))};
        for (int k = 0; k < 3; ++k) EXPECT_EQ(core->refAngles[k], want[k]) << "angle " << k;
    }
}

TEST(SweepAddFrame, MirroredSweep) {
    NEEDS_HOOKS();
    QuietSteps steps;
    SweepInitParams p = params();
    p.mirrorFlag = 1;
    Engine e(p);
    EXPECT_EQ(e.h->core->mirrorMode, u32{MIRROR_ROWS});
    NvFrame f(0x801, 100, 76, 100);
    ASSERT_EQ(sweepAddFrame(e.h, &f.img, 100, 0), 0);
    // Mirroring the image reverses the horizontal motion too, so the x offset changes sign with
    // the pixels and y stays.
    EXPECT_EQ(e.h->core->frameOffsets[0][0], -100);
    EXPECT_EQ(e.h->core->frameOffsets[0][1], 0);
    const PlaneImage* s = e.h->core->frameImages[0];
    EXPECT_EQ(s->plane[0][0], f.img.plane[0][99]);
    // Chroma bytes move as pairs: bytes 98 and 99 become 0 and 1 in the same order. Reversing
    // single bytes would swap the two colour components.
    EXPECT_EQ(s->plane[1][0], f.img.plane[1][98]);
    EXPECT_EQ(s->plane[1][1], f.img.plane[1][99]);
    SweepInitParams pv = params(7, 1);
    pv.mirrorFlag = 1;
    Engine v(pv);
    // A vertical sweep mirrors in the other direction.
    EXPECT_EQ(v.h->core->mirrorMode, u32{MIRROR_FLIP});
}

TEST(ImgMirrorNv, ChromaPairsOfASixPixelRow) {
    NvFrame f(0x801, 6, 4, 6);
    // The mirroring works in place when no destination is given, so the original bytes have to be
    // kept.
    std::vector<u8> before(f.bytes);
    ASSERT_EQ(imgMirrorNv(&f.img, nullptr, MIRROR_ROWS, nullptr), 0);
    // The luma takes 6 * 4 = 24 bytes. Each chroma row then has three pairs, of which the outer
    // two change places and the middle one stays.
    const u8* c0 = before.data() + 24;
    const u8* c1 = f.img.plane[1];
    EXPECT_EQ(c1[0], c0[4]);
    EXPECT_EQ(c1[1], c0[5]);
    EXPECT_EQ(c1[2], c0[2]);
    EXPECT_EQ(c1[3], c0[3]);
    EXPECT_EQ(c1[4], c0[0]);
    EXPECT_EQ(c1[5], c0[1]);
    ASSERT_EQ(imgMirrorNv(&f.img, nullptr, MIRROR_FLIP, nullptr), 0);
    // The image was already mirrored left to right, so reversing the row order as well brings the
    // last luma byte, 3 * 6 + 5, to the front.
    EXPECT_EQ(f.img.plane[0][0], before[3 * 6 + 5]);
    // An unknown mode is accepted and reported as success.
    EXPECT_EQ(imgMirrorNv(&f.img, nullptr, 7, nullptr), 0);
}

#if defined(PLN_TEST_HOOKS)
int failingRegister(SweepCore*, i32) { return 2; }
#endif

// A failing step stops the worker: the finish reports that it cannot stitch
// and later frames are ignored.
TEST(SweepProcess, AFailingStepStopsTheWorkerAndTheFinishFails) {
    NEEDS_HOOKS();
#if defined(PLN_TEST_HOOKS)
    const SweepStepHooks h = {failingRegister, nullptr, nullptr};
    sweepTestSetSteps(&h);
    Engine e(params());
    NvFrame f(0x801, 100, 76, 100);
    ASSERT_EQ(sweepAddFrame(e.h, &f.img, 0, 0), 0);
    // A non-null start shows that a failed finish clears the result.
    PlaneImage* result = reinterpret_cast<PlaneImage*>(0x1);
    // The step's own code comes back from the finish.
    EXPECT_EQ(sweepProcess(e.h, &result), 2);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(e.h->core->workerError.load(), 2);
    // The finish has joined the worker and cleared its id.
    EXPECT_EQ(e.h->core->workerThread, ThreadId{0});
    // Later frames are ignored.
    EXPECT_EQ(sweepAddFrame(e.h, &f.img, 0, 5), 0);
    EXPECT_EQ(sweepProcess(nullptr, &result), 2);
    // The engine is still alive here, but its worker has ended, so the stubs can go before it.
    sweepTestSetSteps(nullptr);
#endif
}

TEST(SweepProcess, RegistersEveryStoredFrameBeforeItEnds) {
    NEEDS_HOOKS();
    QuietSteps steps;
    Engine e(params());
    NvFrame f(0x801, 100, 76, 100);
    // The pushes return before the worker has caught up, so frames may still be waiting when the
    // finish is called. It has to let the worker drain them.
    for (int k = 0; k < 5; ++k) ASSERT_EQ(sweepAddFrame(e.h, &f.img, 3 * k, 0), 0);
    PlaneImage* result = nullptr;
    EXPECT_EQ(sweepProcess(e.h, &result), 2);  // nothing composited
    EXPECT_EQ(result, nullptr);
    // Failing for want of a composited frame must not cut registration short: all five stored
    // frames were handled.
    EXPECT_EQ(e.h->core->registeredCount.load(), 5);
    EXPECT_EQ(e.h->core->state.load(), u32{SWEEP_ENDED});
    // The finish already releases the canvas and the frame copies while the core itself lives on
    // until the handle goes.
    EXPECT_EQ(e.h->core->canvas, nullptr);
    EXPECT_EQ(e.h->core->frameImages[0], nullptr);
}

#if defined(PLN_TEST_HOOKS)
// Shared between the test and the worker thread, hence atomic. The first counts the registrations
// begun, the second lets them return.
std::atomic<int> gEntered{0};
std::atomic<bool> gGateOpen{false};
int gatedRegister(SweepCore*, i32) {
    ++gEntered;
    while (!gGateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
#endif

// The teardown during a sweep ends the worker after its current frame.
TEST(SweepUninit, DuringASweepJoinsTheWorker) {
    NEEDS_HOOKS();
#if defined(PLN_TEST_HOOKS)
    const SweepStepHooks h = {gatedRegister, notOverlapping, nullptr};
    sweepTestSetSteps(&h);
    // Both are globals and keep their values when the test runs again in the same process.
    gEntered = 0;
    gGateOpen = false;
    const i64 heap = VzTestLiveCount(nullptr);
    SweepHandle* s = nullptr;
    SweepInitParams p = params();
    ASSERT_EQ(sweepInit(&s, &p), 0);
    NvFrame f(0x801, 100, 76, 100);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(sweepAddFrame(s, &f.img, 3 * k, 0), 0);
    while (gEntered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The worker is held inside frame 0, so the teardown has to wait for it. Another thread must
    // open the gate, as this one is blocked in sweepUninit; the delay lets the teardown begin
    // first.
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gGateOpen = true;
    });
    sweepUninit(&s);
    opener.join();
    EXPECT_EQ(s, nullptr);
    // One entry means the worker noticed the stop request after frame 0 and left the other three
    // alone.
    EXPECT_EQ(gEntered.load(), 1);  // the pending frames were not registered
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
    sweepTestSetSteps(nullptr);
#endif
}

// Frames keep arriving while the worker registers them.
TEST(SweepUninit, WhileTheWorkerCatchesUp) {
    NEEDS_HOOKS();
    QuietSteps steps;
    // Tries 0 to 19 frames, so that the teardown meets the worker at different stages, including
    // before any frame was added. Dropping after every third push also makes the count move
    // backwards while the worker reads it.
    for (int round = 0; round < 20; ++round) {
        SweepHandle* s = nullptr;
        // Planned for 29 frames, so the longest round of 19 never runs out of slots.
        SweepInitParams p = params(29);
        ASSERT_EQ(sweepInit(&s, &p), 0);
        NvFrame f(0x801, 100, 76, 100);
        for (int k = 0; k < round; ++k) {
            ASSERT_EQ(sweepAddFrame(s, &f.img, k + 1, 0), 0);
            if (k % 3 == 2) sweepDropLastFrame(s->core, &s->pushedCount);
        }
        sweepUninit(&s);
        EXPECT_EQ(s, nullptr);
    }
}

}  // namespace

namespace {

// Each allocation of a first frame's intake fails in turn (copy header,
// pixels, worker arguments): 4, the push is undone and nothing is kept.
TEST(SweepAddFrame, OutOfMemoryUndoesThePush) {
#if !defined(VZBASE_TEST_HOOKS)
    GTEST_SKIP() << "needs the base library's test hooks";
#else
    QuietSteps steps;
    NvFrame f(0x801, 100, 76, 100);
    const i64 heap = VzTestLiveCount(nullptr);
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        Engine e(params());
        ASSERT_EQ(e.rc, 0);
        // Taken after the initialisation, so it covers the whole engine and shows a single block
        // left over from the failed push.
        const i64 live = VzTestLiveCount(nullptr);
        VzTestFailNthAlloc(nth);
        EXPECT_EQ(sweepAddFrame(e.h, &f.img, 0, 0), 4);
        VzTestFailNthAlloc(0);
        // The push is recorded before the copy is made, so a failed copy has to take all of these
        // back.
        EXPECT_EQ(e.h->pushedCount, 0);
        EXPECT_EQ(e.h->core->frameCount.load(), 0);
        EXPECT_EQ(e.h->core->storedCount.load(), 0);
        EXPECT_EQ(e.h->core->frameImages[0], nullptr);
        EXPECT_EQ(VzTestLiveCount(nullptr), live);
        // The next frame starts the sweep and the worker.
        EXPECT_EQ(sweepAddFrame(e.h, &f.img, 0, 0), 0);
        EXPECT_EQ(e.h->pushedCount, 1);
        // The worker starts with the first stored frame and not with the handle, which is why its
        // arguments are among the allocations that fail here.
        EXPECT_NE(e.h->core->workerThread, ThreadId{0});
    }
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
#endif
}

}  // namespace

#if defined(PLN_TEST_HOOKS)
namespace {

// Leaves composeFlag at the 1 it was initialised with, so the worker goes on to the paste step.
int overlapping(SweepCore*, i32) { return 0; }
// Stands in for the paste of frame 0: the panorama is a copy of it.
int pasteFirst(SweepCore* core, i32 i) {
    return i == 0 ? frameCopyToPool(&core->panoImage, core->frameImages[0], core->workPool) : 0;
}

// One composited frame: the result is a copy of stored frame 0, turned by
// the orientation code when the orientation flag is set.
TEST(SweepProcess, OneFrameResult) {
    const SweepStepHooks h = {okRegister, overlapping, pasteFirst};
    sweepTestSetSteps(&h);
    // A turn of 90 degrees swaps width and height. The first case gives 90 degrees with the flag
    // cleared and must come out unturned.
    const struct {
        u64 orientFlag;
        i32 degrees;
        i32 w, h;
    } cases[] = {{0, 90, 100, 76}, {1, 90, 76, 100}, {1, 180, 100, 76}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees + 1000 * static_cast<int>(c.orientFlag));
        SweepInitParams p = params();
        p.orientFlag = c.orientFlag;
        p.orientation = c.degrees;
        Engine e(p);
        // The source pitch of 128 differs from the width, so a copy that ignored it would spoil
        // the last row compared below.
        NvFrame f(0x801, 100, 76, 128);
        ASSERT_EQ(sweepAddFrame(e.h, &f.img, 0, 0), 0);
        PlaneImage* result = nullptr;
        ASSERT_EQ(sweepProcess(e.h, &result), 0);
        // The result is the handle's own record and goes with it, so the test does not free it.
        ASSERT_EQ(result, e.h->resultImage);
        EXPECT_EQ(result->width, c.w);
        EXPECT_EQ(result->height, c.h);
        EXPECT_EQ(e.h->core->circumference, 503);
        // The state after a successful finish is this one, while the finish without a composite
        // ends in SWEEP_ENDED.
        EXPECT_EQ(e.h->core->state.load(), u32{SWEEP_ABORT});
        EXPECT_EQ(e.h->core->panoImage, nullptr);
        if (!c.orientFlag) {
            EXPECT_EQ(0, std::memcmp(result->plane[0], f.img.plane[0], 100));
            EXPECT_EQ(0, std::memcmp(result->plane[0] + 75 * result->pitch[0],
                                     f.img.plane[0] + 75 * 128, 100));
        } else if (c.degrees == 180) {
            // After half a turn the first pixel is the source's last, row 75 and column 99.
            EXPECT_EQ(result->plane[0][0], f.img.plane[0][75 * 128 + 99]);
        }
    }
    sweepTestSetSteps(nullptr);
}

}  // namespace
#endif

#if defined(PLN_TEST_HOOKS)
namespace {

// Records the frame indices in the order in which the worker registers them.
std::atomic<int> gOrder[8];
std::atomic<int> gOrderCount{0};
int recordRegister(SweepCore*, i32 i) {
    const int k = gOrderCount.fetch_add(1);
    // Calls past the eighth are still counted, so an unexpected extra call fails the count check
    // instead of writing past the array.
    if (k < 8) gOrder[k] = i;
    return 0;
}

// A frame the worker registered and the caller then took back is rolled
// back: its replacement is registered at the same index.
TEST(SweepWorker, RollsBackDroppedRegistrations) {
    const SweepStepHooks h = {recordRegister, notOverlapping, nullptr};
    sweepTestSetSteps(&h);
    gOrderCount = 0;
    Engine e(params());
    NvFrame f(0x801, 100, 76, 100);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(sweepAddFrame(e.h, &f.img, 3 * k, 0), 0);
    // The drop has to hit a frame that is already registered. Taken back any earlier, frame 2
    // might be registered once only and the rollback would not be exercised.
    while (e.h->core->registeredCount.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sweepDropLastFrame(e.h->core, &e.h->pushedCount), 0);
    EXPECT_EQ(e.h->core->storedCount.load(), 2);
    ASSERT_EQ(sweepAddFrame(e.h, &f.img, 7, 0), 0);
    PlaneImage* result = nullptr;
    // Its return value is not checked, since nothing was composited. The call is needed to let the
    // worker finish and to join it before the order is read.
    sweepProcess(e.h, &result);
    ASSERT_EQ(gOrderCount.load(), 4);
    // Index 2 appears twice: once for the dropped frame and once for its replacement.
    const int want[4] = {0, 1, 2, 2};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(gOrder[k].load(), want[k]) << k;
    // Four registrations leave a count of 3, because the rollback took one off again.
    EXPECT_EQ(e.h->core->registeredCount.load(), 3);
    sweepTestSetSteps(nullptr);
}

}  // namespace
#endif
