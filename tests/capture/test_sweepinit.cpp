#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "engine.h"
#include "plan.h"
#include "sweepinit.h"

namespace {

// The block for the stitch engine, from a context as PLN_Init leaves it.
TEST(SweepInitParams, FilledFromTheCopyAndThePlan) {
    struct {
        const char* name;
        i32 orientation;
        u32 frameFormat;
        u64 vertical;
        u32 workFormat;
    } cases[] = {
        {"along x, 0x802", 0, 0x802, 0, 0x802},
        {"along y, 0x801 stays", 270, 0x801, 1, 0x801},
        {"three planes work in 0x802", 90, 0x601, 1, 0x802},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlnInitParam copy = captest::exampleParams(nullptr, 100 << 20);
        copy.orientation = c.orientation;
        copy.frameFormat = c.frameFormat;
        copy.fovH = 68.75f;
        copy.fovV = 51.5f;
        copy.orientFlag = 0x1122334455667788u;
        copy.mirrorFlag = 7;
        PlnEngine ctx{};
        ctx.axis = c.orientation == 0 ? 2 : 3;  // no working block: no stitch block either
        WorkPlan plan{};
        plan.frames = 7;
        plan.stitchSize = 123456;
        const char folder[] = "";
        SweepInitParams sp;
        sweepFillParams(&sp, &ctx, &copy, &plan, 34, folder);
        EXPECT_EQ(sp.block, nullptr);
        EXPECT_EQ(sp.blockSize, 123456);  // the planned size, also without a block
        EXPECT_EQ(sp.vertical, c.vertical);
        EXPECT_EQ(sp.fovH, 68.75f);
        EXPECT_EQ(sp.fovV, 51.5f);
        EXPECT_EQ(sp.frameWidth, 1920);
        EXPECT_EQ(sp.frameHeight, 1080);
        EXPECT_EQ(sp.workFormat, c.workFormat);
        EXPECT_EQ(sp.config, 0u);
        EXPECT_EQ(sp.frames, 7);
        EXPECT_EQ(sp.strict, 1u);
        EXPECT_EQ(sp.orientFlag, 0x1122334455667788u);
        EXPECT_EQ(sp.mirrorFlag, 7u);
        EXPECT_EQ(sp.orientation, c.orientation);
        EXPECT_EQ(sp.debugLevel, 0);
        EXPECT_EQ(sp.debugFolder, folder);
        EXPECT_EQ(sp.parallaxThreshold, 34);
        EXPECT_EQ(sp.resultLength, 5808);
        EXPECT_EQ(sp.side, 0);  // both sides
    }
}

// The side of the sweep from the capture mode's flag word: mode 1 hands over
// growing offsets, mode 2 falling ones, along x and along y alike.
TEST(SweepInitParams, SideOfTheCaptureMode) {
    const struct {
        u32 flags;
        i32 side;
    } cases[] = {{0x40, 0}, {0x10, 1}, {0x20, -1}, {0x1040, 0}, {0x30, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        for (i32 axis = 2; axis <= 3; ++axis) {
            PlnEngine ctx{};
            ctx.axis = axis;
            ctx.flags = c.flags;
            PlnInitParam copy = captest::exampleParams(nullptr, 100 << 20);
            WorkPlan plan{};
            plan.frames = 7;
            SweepInitParams sp;
            sweepFillParams(&sp, &ctx, &copy, &plan, 0, "");
            EXPECT_EQ(sp.side, c.side);
        }
    }
}

}  // namespace
