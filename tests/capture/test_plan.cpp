/*
 * Checks how planCompute divides one work block among the four module slices, the stitch block and
 * a reserve, and how it derives the frame count and the step between frames. The tests feed it
 * known geometry and compare with figures worked out by hand, most of them varied from one example
 * input. Block sizes at the edge of fitting come from the fixture's exampleFit, exampleT and
 * kExampleS. Result 0 means a plan was made, 4 that a larger block would do, and 2 that the input
 * is refused.
 */
#include <gtest/gtest.h>

#include <climits>

#include "capture_fixture.h"
#include "plan.h"

namespace {

// Takes the input by reference so that a temporary can be passed, which planCompute's pointer
// would not allow.
int plan(const PlanInput& in, WorkPlan* out) { return planCompute(&in, out); }

// The example block after its preview was rescaled to the 200-pixel bar.
PlanInput exampleInput(i32 workSize = INT32_MAX) {
    // The values are positional: frame size, tracking size, result length, bar height, format,
    // flags, orientation and block size. The context image sizes are left out and so are 0. The
    // default block size keeps memory from limiting the frame count.
    return PlanInput{1920, 1080, 356, 200, 5808, 200, 0x802, 0x40, 0, workSize};
}

TEST(WorkPlan, ExampleBlock) {
    WorkPlan wp;
    ASSERT_EQ(plan(exampleInput(100 << 20), &wp), 0);
    // 1944 is half of what the result length 5808 has over the frame width 1920, and 768 is two
    // fifths of that width. The remainder of 0.53 earns a further step, so each side takes 3 steps
    // of 1944 / 3 = 648 and the total is 2 * 3 + 1 = 7 frames.
    EXPECT_EQ(wp.k, 3);  // x = 1944 / 768 = 2.53
    EXPECT_EQ(wp.n, 0);
    EXPECT_EQ(wp.frames, 7);
    EXPECT_EQ(wp.step[0], 120);  // 648 * 200 / 1080 = 120
    EXPECT_EQ(wp.step[1], 0);
    EXPECT_EQ(wp.slice[0], 3939744);
    EXPECT_EQ(wp.slice[1], 700000 + 20 * 356 * 200);
    EXPECT_EQ(wp.slice[2], 200000 + 6 * 356 * 32);
    EXPECT_EQ(wp.slice[3], 13064);
    EXPECT_EQ(wp.sliceSum, captest::kExampleS);
    EXPECT_EQ(wp.stitchMin, captest::exampleT(7));
    EXPECT_EQ(wp.reserve, 2621440);
    // The stitch block takes all that is left once 4096 bytes, the slices and the reserve are set
    // aside, not just its minimum.
    EXPECT_EQ(wp.stitchSize, (100 << 20) - 4096 - captest::kExampleS - 2621440);
    EXPECT_EQ(planSliceOffset(&wp, 0), 0);
    EXPECT_EQ(planSliceOffset(&wp, 1), 3939744 + 256);
    // Each earlier slice is followed by 256 bytes, so the fourth offset includes three gaps, 768
    // bytes.
    EXPECT_EQ(planSliceOffset(&wp, 3), 3939744 + 2124000 + 268352 + 768);
}

struct StepsCase {
    const char* name;
    i32 fw, fh, length, orientation;
    i32 k, frames, stepX, stepY;
};

TEST(WorkPlan, StepsPerSide) {
    const StepsCase cases[] = {
        // x = 4000 / 1600 = 2.5; step trunc(1333.3 * 200 / 3000 + 0.5) & ~1
        {"4000x3000 L 12000", 4000, 3000, 12000, 0, 3, 7, 88, 0},
        {"fraction 0.05 is not above 0.1", 1000, 750, 2640, 0, 2, 5, 108, 0},  // 109.3 & ~1
        {"fraction 0.11", 1000, 750, 2688, 0, 3, 7, 74, 0},
        {"length equal to the frame", 1000, 750, 1000, 0, 0, 1, 0, 0},
        {"half a step short", 1000, 750, 800, 0, 1, 3, -26, 0},
        {"just above the frame: k at least 1", 1000, 750, 1002, 0, 1, 3, 0, 0},
        // along y: x = ((L - fh) / 2) / (fh / 2)
        {"orientation 90", 1000, 750, 3000, 90, 3, 7, 0, 74},  // 375 * 200 / 1000
        {"orientation 270", 1000, 750, 3000, 270, 3, 7, 0, 74},
        {"orientation 180", 1000, 750, 2640, 180, 2, 5, 108, 0},
    };
    for (const StepsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PlanInput in{c.fw, c.fh,  266,  200,           c.length,
                           200,  0x802, 0x40, c.orientation, INT32_MAX};
        WorkPlan wp;
        ASSERT_EQ(planCompute(&in, &wp), 0);
        EXPECT_EQ(wp.k, c.k);
        EXPECT_EQ(wp.frames, c.frames);
        EXPECT_EQ(wp.step[0], c.stepX);
        EXPECT_EQ(wp.step[1], c.stepY);
    }
}

TEST(WorkPlan, GuideAndSizeSlices) {
    struct {
        // The size slice agrees with the longer tracking side times the larger of the two bands,
        // each at least 32. In 150 x 900 the width gives only the floor of 32, so the 64 comes
        // from the height and is multiplied by 900.
        i32 tw, th, b, c;
    } cases[] = {
        {480, 320, 3772000, 200000 + 6 * 480 * 32},  // 153600 pixels
        {320, 240, 700000 + 20 * 76800, 200000 + 6 * 320 * 32},
        {1300, 900, 700000 + 20 * 1170000, 200000 + 6 * 1300 * 64},  // bw (1300 / 20) & ~31 = 64
        {150, 900, 700000 + 20 * 135000, 200000 + 6 * 900 * 64},     // bh (900 / 448) * 32
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tw << "x" << c.th);
        PlanInput in = exampleInput();
        in.trackW = c.tw;
        in.trackH = c.th;
        WorkPlan wp;
        ASSERT_EQ(planCompute(&in, &wp), 0);
        EXPECT_EQ(wp.slice[1], c.b);
        EXPECT_EQ(wp.slice[2], c.c);
    }
}

TEST(WorkPlan, MosaicSliceByFrameFormat) {
    // p = 286222 canvas pixels, q = 2073600 frame pixels.
    struct {
        u32 format;
        u32 flags;
        // The first term is the canvas, rounded up to a multiple of 16: 286222 * 3 / 2 = 429333
        // becomes 429344. The last, 400000, is in every row. Between them stand the frame buffers:
        // 0x802 with 0x40 adds 1.5 bytes per frame pixel, 3110400, and 0x801 with 0x1000 set adds
        // none.
        i32 a;
    } cases[] = {
        {0x802, 0x40, 429344 + 3110400 + 400000},
        {0x801, 0x1040, 429344 + 400000},
        {0x501, 0x40, 572448 + 3110400 + 7257600 + 400000},
        {0x804, 0x1040, 572448 + 3110400 + 400000},
        {0x601, 0x40, 429344 + 6220800 + 400000},
        {0x605, 0x1040, 429344 + 3110400 + 400000},
        {0x701, 0x40, 286224 + 3110400 + 2073600 + 400000},
        {0x301, 0x40, 858672 + 3110400 + 9331200 + 400000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format << " flags " << c.flags);
        PlanInput in = exampleInput();
        in.frameFormat = c.format;
        in.flags = c.flags;
        WorkPlan wp;
        ASSERT_EQ(planCompute(&in, &wp), 0);
        EXPECT_EQ(wp.slice[0], c.a);
    }
}

// A reduction takes one step from each side, so 7 frames become 5. Just one is accepted: needing a
// second gives 4 although fewer frames would fit, and a block too small for even a single frame
// gives 2.
TEST(WorkPlan, ReductionsUntilItFits) {
    using captest::exampleFit;
    struct {
        const char* name;
        i32 workSize;
        int rc;
        i32 n, frames;
    } cases[] = {
        {"fits at once", exampleFit(7), 0, 0, 7},
        {"one byte short: one reduction", exampleFit(7) - 1, 0, 1, 5},
        {"fits after one reduction", exampleFit(5), 0, 1, 5},
        {"needs two reductions", exampleFit(5) - 1, 4, 0, 0},
        {"only one frame fits", exampleFit(1), 4, 0, 0},
        {"not even one frame", exampleFit(1) - 1, 2, 0, 0},
        {"empty block", 0, 2, 0, 0},
        {"negative size", -5, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkPlan wp;
        ASSERT_EQ(plan(exampleInput(c.workSize), &wp), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(wp.n, c.n);
        EXPECT_EQ(wp.frames, c.frames);
        // 2.5 MB reserve below 9 frames; what the slices, T and R leave goes
        // to the stitch block on top of T.
        EXPECT_EQ(wp.reserve, 2621440);
        // Computed in 64 bits. When nothing is left over, the stitch block is expected to have its
        // minimum and no less.
        const i64 rest = i64{c.workSize} - 4096 - captest::kExampleS - captest::exampleT(c.frames) -
                         2621440;
        EXPECT_EQ(wp.stitchSize, (rest > 0 ? rest : 0) + captest::exampleT(c.frames));
    }
}

TEST(WorkPlan, ReserveAndStitchBlock) {
    // 29 frames of 1000x750 along x: k = 14, x = 5600 / 400.
    const PlanInput in{1000, 750, 266, 200, 12200, 200, 0x802, 0x40, 0, INT32_MAX};
    WorkPlan wp;
    ASSERT_EQ(planCompute(&in, &wp), 0);
    EXPECT_EQ(wp.frames, 29);
    EXPECT_EQ(wp.reserve, 9 * 1024 * 1024);
    // Each frame counts three times its 750000 pixels at 1.5 bytes, and 20 MB are added once.
    EXPECT_EQ(wp.stitchMin, 29 * 3 * 1125000 + 20971520);
    EXPECT_EQ(wp.stitchSize, INT32_MAX - 4096 - wp.sliceSum - wp.reserve);
    PlanInput more = in;
    more.resultLength = 13000;  // k = 15
    ASSERT_EQ(planCompute(&more, &wp), 0);
    EXPECT_EQ(wp.frames, 31);
    // From 9 frames on, the reserve fits one MB for every three full frames: 29 / 3 = 9 and 31 / 3
    // = 10.
    EXPECT_EQ(wp.reserve, 10 * 1024 * 1024);
}

TEST(WorkPlan, RefusesWhatItCannotDivideOrHold) {
    struct {
        const char* name;
        PlanInput in;
    } cases[] = {
        {"orientation 45", {1000, 750, 266, 200, 3000, 200, 0x802, 0x40, 45, INT32_MAX}},
        {"orientation -90", {1000, 750, 266, 200, 3000, 200, 0x802, 0x40, -90, INT32_MAX}},
        {"frame width 2 along x: (2 fw) / 5 is 0",
         {2, 750, 266, 200, 3000, 200, 0x802, 0x40, 0, INT32_MAX}},
        {"frame height 1 along y: fh / 2 is 0",
         {1000, 1, 266, 200, 3000, 200, 0x802, 0x40, 90, INT32_MAX}},
        {"frame height 0 along x", {1000, 0, 266, 200, 3000, 200, 0x802, 0x40, 0, INT32_MAX}},
        {"negative frame width", {-1000, 750, 266, 200, 3000, 200, 0x802, 0x40, 0, INT32_MAX}},
        {"negative result length", {1000, 750, 266, 200, -1, 200, 0x802, 0x40, 0, INT32_MAX}},
        {"five steps short: -1 frames",
         {4000, 3000, 266, 200, 4000 - 8000, 200, 0x802, 0x40, 0, INT32_MAX}},
        // 3 x 3q/2 is 4.5e9: in 32 bits it wrapped to 205 MB and "fitted".
        {"frame of 1e9 pixels", {40000, 25000, 266, 200, 40000, 200, 0x802, 0x40, 0, INT32_MAX}},
        {"frame of 2.5e9 pixels", {50000, 50000, 266, 200, 50000, 200, 0x802, 0x40, 0, INT32_MAX}},
        {"longest result", {1000, 750, 266, 200, INT32_MAX, 200, 0x802, 0x40, 0, INT32_MAX}},
        // 6145 frames of 3x1 fit the block, but their reserve of 2048 MB does
        // not fit 32 bits.
        {"reserve of 6145 frames", {3, 1, 2, 2, 6147, 2, 0x802, 0x40, 0, INT32_MAX}},
        {"reserve of two million frames", {3, 1, 2, 2, 2000003, 2, 0x802, 0x40, 0, INT32_MAX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkPlan wp;
        // These are all refusals, result 2 and not 4, since a larger block would not help.
        EXPECT_EQ(planCompute(&c.in, &wp), 2);
    }
    // The smallest sides the plan divides by.
    WorkPlan wp;
    // Three is the least width along x, as 2 * 3 / 5 = 1, and two the least height along y, as 2 /
    // 2 = 1. Both results are as long as the frame, so one frame is enough.
    EXPECT_EQ(plan(PlanInput{3, 750, 266, 200, 3, 200, 0x802, 0x40, 0, INT32_MAX}, &wp), 0);
    EXPECT_EQ(plan(PlanInput{1000, 2, 266, 200, 2, 200, 0x802, 0x40, 90, INT32_MAX}, &wp), 0);
    // The largest reserve that fits: 6143 frames, 2047 MB.
    ASSERT_EQ(plan(PlanInput{3, 1, 2, 2, 6145, 2, 0x802, 0x40, 0, INT32_MAX}, &wp), 0);
    // (6145 - 3) / 2 = 3071 steps of one pixel to a side make 2 * 3071 + 1 = 6143 frames, and 6143
    // / 3 gives 2047 MB. Two more frames reach 2048 MB, one byte past the 32-bit limit.
    EXPECT_EQ(wp.frames, 6143);
    EXPECT_EQ(wp.reserve, 2047 * 1024 * 1024);
    EXPECT_EQ(wp.stitchSize, wp.stitchMin);  // nothing left over the reserve
}

// The context's images: up to 2 MB they take the room the plan always keeps;
// beyond it they raise the smallest block, and with what the thumbnail adds
// they raise the reserve the stitch block leaves.
TEST(WorkPlan, ContextImages) {
    using captest::exampleFit;
    // 64 bits wide, so that 2048 * mb in the table below does not overflow.
    const i64 mb = 1 << 20;
    struct {
        const char* name;
        i64 images, run;
        i32 workSize;
        int rc;
        i32 frames;
        i64 reserve;
    } cases[] = {
        {"within the 2 MB room", 2 * mb, 0, exampleFit(7), 0, 7, 2621440},
        {"one byte over it", 2 * mb + 1, 0, exampleFit(7), 0, 5, 2621440},
        {"over it, block raised by as much", 2 * mb + 1, 0, exampleFit(7) + 1, 0, 7, 2621440},
        {"3 MB on the smallest block of 7", 3 * mb, 0, exampleFit(7), 0, 5, 3 * mb},
        {"3 MB on a block raised by 1 MB", 3 * mb, 0, exampleFit(7) + static_cast<i32>(mb), 0, 7,
         3 * mb},
        {"reserve: images and the thumbnail's share", 1 * mb, 2 * mb, 100 << 20, 0, 7, 3 * mb},
        {"reserve below the 2.5 MB", 1 * mb, mb / 2, 100 << 20, 0, 7, 2621440},
        // Fits only after two reductions: a bigger block takes it.
        {"20 MB on the block of 7", 20 * mb, 0, exampleFit(7), 4, 0, 0},
        // No block of 32 bits holds them.
        {"2 GB of images", 2048 * mb, 0, INT32_MAX, 2, 0, 0},
        {"reserve beyond 32 bits", 1024 * mb, 1024 * mb, INT32_MAX, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlanInput in = exampleInput(c.workSize);
        // The expected reserve is the larger of 2.5 MB and the sum of these two: 1 MB and 2 MB
        // give 3 MB, while 1 MB and half a MB stay at 2.5 MB. Only the images themselves, where
        // they exceed 2 MB, raise the smallest block, so 3 MB of them need 1 MB more for 7 frames.
        in.contextBytes = c.images;
        in.contextRunBytes = c.run;
        WorkPlan wp;
        ASSERT_EQ(plan(in, &wp), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(wp.frames, c.frames);
        EXPECT_EQ(wp.reserve, c.reserve);
        EXPECT_EQ(wp.sliceSum, captest::kExampleS);  // the slices stay as they were
        const i64 rest = i64{c.workSize} - 4096 - captest::kExampleS - captest::exampleT(c.frames) -
                         c.reserve;
        EXPECT_EQ(wp.stitchSize, (rest > 0 ? rest : 0) + captest::exampleT(c.frames));
    }
}

TEST(WorkPlan, ManyFramesFitOnlyAfterManyReductions) {
    // A long result of small frames: thousands of steps, one frame fits.
    const PlanInput in{1000, 750, 266, 200, 2000000, 200, 0x802, 0x40, 0, 200 << 20};
    WorkPlan wp;
    // 999500 / 400 = 2498.75 makes 2499 steps a side, 4999 frames. A single frame would fit the
    // 200 MB, so the answer is 4 and not 2.
    EXPECT_EQ(planCompute(&in, &wp), 4);
}

}  // namespace
