/*
 * Checks the capture grid, which lays targets on a full middle ring and on side rings of one
 * target each, then assigns each frame to a target from its two angles. The fixture builds a bare
 * core and feeds gridUpdate one frame at a time; the results land in the frame's work record, the
 * push record and the grid's candidate list. Angle unwrapping, the level count and failing
 * allocations are tested on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <vector>

#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace {

const float kPiF = 3.14159265f;

// A core with only what the grid reads.
struct GridFixture {
    // The core is built in place inside storage, and maxFrames matches the length of work.
    // Selected starts at 0, so a later -1 must have been written by gridUpdate.
    explicit GridFixture(u64 vertical) {
        core = new (storage.data()) SweepCore();
        core->vertical = vertical;
        core->frameWork = work;
        core->maxFrames = SWEEP_SLOTS;
        EXPECT_EQ(gridCreate(nullptr, vertical, &core->grid, 0.9f, 1.2f, 500.0f), 0);
        push.selected = 0;
    }
    // Placement new needs the destructor called by hand, and the grid must be freed first because
    // it lives inside the core.
    ~GridFixture() {
        gridFree(nullptr, &core->grid);
        core->~SweepCore();
    }
    // The count rises only after the update, so the first call fills work[0] and the second
    // work[1].
    int update(float a0, float a1) {
        const float a[2] = {a0, a1};
        const int rc = gridUpdate(&push, &core->grid, 1, a, core);
        core->frameCount.fetch_add(1);
        return rc;
    }
    std::vector<unsigned char> storage = std::vector<unsigned char>(sizeof(SweepCore));
    SweepCore* core;
    SweepFrameWork work[SWEEP_SLOTS] = {};
    SweepPushRec push = {};
};

TEST(CaptureGrid, RingsAndTargets) {
    for (u64 vertical = 0; vertical < 2; ++vertical) {
        SCOPED_TRACE(vertical);
        GridFixture f(vertical);
        const CaptureGrid& g = f.core->grid;
        EXPECT_EQ(g.ringCount, vertical ? 5 : 7);
        EXPECT_EQ(g.middleCount, vertical ? 20 : 16);
        EXPECT_EQ(g.totalTargets, vertical ? 24 : 22);
        i32 sum = 0;
        for (i32 r = 0; r < g.ringCount; ++r) sum += g.counts[r];
        EXPECT_EQ(sum, g.totalTargets);
        // The middle ring's index equals the number of rings on one side: 3 of 7 gives 16 + 6 = 22
        // targets, 2 of 5 gives 20 + 4 = 24.
        const i32 m = g.sideRings;
        EXPECT_FLOAT_EQ(g.ringStep, vertical ? 0.6f : 0.3f);
        // Side rings at -s .. -1, +1 .. +s ring steps, one target each.
        for (i32 k = 0; k < g.ringCount; ++k) {
            if (k == m) continue;
            const float across = vertical ? g.angles[k][0] : g.angles[k][1];
            EXPECT_FLOAT_EQ(across, g.ringStep * static_cast<float>(k - m)) << k;
            const float* v = g.vectors[k];
            EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 500.0f, 1e-3f);
        }
        // The ring closes on itself, so target 0 has the last target as its other neighbour.
        EXPECT_EQ(g.flags[m][0], 2);
        EXPECT_EQ(g.flags[m][1], 1);
        EXPECT_EQ(g.flags[m][g.middleCount - 1], 1);
        EXPECT_EQ(g.candCells[0][0], 0);
        EXPECT_EQ(g.candCells[0][1], m);
        // Middle target 0 looks straight ahead.
        EXPECT_NEAR(g.vectors[m][2], -500.0f, 1e-3f);
    }
}

TEST(CaptureGrid, FirstFrameTakesTheMiddleTargetWhateverItsAngles) {
    GridFixture f(0);
    const CaptureGrid& g = f.core->grid;
    ASSERT_EQ(f.update(2.0f, 0.0f), 0);  // position 5.09 on the middle ring
    EXPECT_EQ(f.work[0].target, 0);
    EXPECT_EQ(f.work[0].ring, 3);
    EXPECT_EQ(f.push.selected, -1);
    ASSERT_EQ(f.push.candCount, 2);
    EXPECT_EQ(g.candCells[0][0], 1);   // next first
    EXPECT_EQ(g.candCells[1][0], 15);  // then previous
}

TEST(CaptureGrid, HysteresisAndClamp) {
    // A frame belongs to the nearest target, but a neighbour is selected only beyond about 0.1
    // step from its centre. At 3.11 the frame is on target 3 and selects 4; at 0.89 it is on 1,
    // and the neighbour 0 was already taken by the first frame.
    const float step = 2 * kPiF / 16;
    struct Case {
        const char* name;
        float position;  // in middle steps
        i32 selected;
    } cases[] = {
        {"0.1 past the centre", 3.1f, -1},
        {"0.11 past: the next target", 3.11f, 0},
        {"0.11 before: the previous target", 2.89f, 1},
        {"0.11 before a visited target", 0.89f, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridFixture f(0);
        ASSERT_EQ(f.update(0.0f, 0.0f), 0);
        ASSERT_EQ(f.update(c.position * step, 0.0f), 0);
        const i32 p = c.position > 2.0f ? 3 : 1;
        EXPECT_EQ(f.work[1].target, p);
        EXPECT_EQ(f.push.selected, c.selected);
        // The list: the next target first, then the previous one.
        if (c.selected >= 0) {
            EXPECT_EQ(f.core->grid.candCells[c.selected][0], c.selected == 0 ? p + 1 : p - 1);
        }
    }
    // Across the sweep beyond the outermost ring: clamped to it.
    GridFixture f(0);
    ASSERT_EQ(f.update(0.0f, 0.0f), 0);
    // At 0.3 per ring, -3.0 lies ten rings out where only three exist. A negative angle leads to
    // the high end, ring 6.
    ASSERT_EQ(f.update(0.0f, -3.0f), 0);
    EXPECT_EQ(f.work[1].ring, 6);
}

TEST(CaptureGrid, UnwrapFoldsOneTurnAtMost) {
    alignas(SweepCore) unsigned char mem[sizeof(SweepCore)] = {};
    SweepCore* core = new (mem) SweepCore();
    const float ref[3] = {0, 0, 0};
    float out[3];
    const float a[3] = {0.2f, 3.0f, 1.0f};
    // This call also sets the previous angles kept in the core, so the order of the three calls
    // matters; ref stays zero throughout.
    sweepUnwrapAngles(core, a, ref, out);
    EXPECT_FLOAT_EQ(out[1], 3.0f);
    const float jump[3] = {0.2f, -3.0f, 9.0f};  // more than pi below the previous
    sweepUnwrapAngles(core, jump, ref, out);
    EXPECT_FLOAT_EQ(out[1], -3.0f + 6.2831855f);
    EXPECT_FLOAT_EQ(out[2], 9.0f);  // third component untouched
    // The input is about 12.92 against a previous 0.2. One turn off leaves 6.64, still more than
    // pi away, and no second turn is taken.
    const float threePi[3] = {0.2f + 3 * kPiF + 3.3f, 0, 0};
    sweepUnwrapAngles(core, threePi, ref, out);
    EXPECT_FLOAT_EQ(out[0], 0.2f + 3 * kPiF + 3.3f - 6.2831855f);
    core->~SweepCore();
}

// Counts how often the pixel count must be quartered to reach 3072 or less: 64 x 48 is exactly
// 3072 and needs none, 128 x 97 needs two.
TEST(LevelCount3072, Quarterings) {
    const struct {
        i32 w, h, n;
    } cases[] = {{64, 48, 0}, {64, 49, 1}, {128, 96, 1}, {128, 97, 2}, {1920, 1080, 5}, {1, 1, 0}};
    for (const auto& c : cases) {
        i32 n = -1;
        levelCount3072(&n, c.w, c.h);
        EXPECT_EQ(n, c.n) << c.w << "x" << c.h;
    }
}

TEST(CaptureGrid, OutOfMemoryKeepsWhatItGotForTheFree) {
#if !defined(VZBASE_TEST_HOOKS)
    GTEST_SKIP() << "needs the base library's test hooks";
#else
    const i64 heap = VzTestLiveCount(nullptr);
    int failures = 0;
    // Each round fails one allocation later, until creation succeeds. The grid is freed before the
    // result is looked at, so a partly built one must release everything it holds, and the
    // failures add up to the allocations creation makes.
    for (int nth = 1; nth < 100; ++nth) {
        CaptureGrid g;
        VzTestFailNthAlloc(nth);
        const int rc = gridCreate(nullptr, 0, &g, 0.9f, 1.2f, 500.0f);
        VzTestFailNthAlloc(0);
        gridFree(nullptr, &g);
        EXPECT_EQ(VzTestLiveCount(nullptr), heap);
        if (rc == 0) break;
        EXPECT_EQ(rc, 4);
        ++failures;
    }
    EXPECT_EQ(failures, 5 + 21);
#endif
}

}  // namespace
