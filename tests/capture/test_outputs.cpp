// Process outputs: result codes, the frame outline, null outputs, capture-now.
#include <gtest/gtest.h>

#include "engine.h"
#include "mosaic.h"
#include "outputs.h"

namespace {

// A row holds the step's code, the finish code and the expected result. 0x7104, 0x7106 and 0x7107
// come out as 0, and 0x7102 gives way to a finish error of 4, but 0x7003 wins over the finish
// warning 0x7002. After a clean step the finish warnings are translated: 0x7002 to 0x7005 and
// 0x7003 to 0x7008.
TEST(Outputs, ResultCodeTable) {
    const i64 cases[][3] = {
        {0x7104, 0, 0},
        {0x7003, 0x7002, 0x7003},
        {0, 0x7002, 0x7005},
        {0, 0x7003, 0x7008},
        {0x7102, 4, 4},
        {0x7001, 0, 0x7001},
        {0x8001, 0, 0x8001},
        {0x8002, 0, 0x8002},
        {0x7007, 0, 0x7007},
        {0x7004, 0, 0x7004},
        {0x7106, 0, 0},
        {0x7107, 0, 0},
        // Errors of a step are never reported as success.
        {2, 0, 2},
        {3, 0, 3},
        {4, 0, 4},
        {0, 2, 2},
        {0, 3, 3},
        {0, -1, 2},
        // A finish code that is neither success, a warning nor one of the
        // errors above still reports an error.
        {0, 1, 2},
        {0, 5, 2},
        {0, 0x1002, 2},
        {0, 0x7000, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(outResultCode(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

// The scale of 0.5 turns the 640 x 480 tracking frame into 320 x 240 bar pixels. The mosaic
// pointer stays null, so tests of capture-now have to attach a plan.
PlnEngine engineFixture() {
    PlnEngine e{};
    e.axis = 2;
    e.canvasScale = 0.5f;
    e.trackWidth = 640;
    e.trackHeight = 480;
    e.position = {10, -4};
    e.side = -1;
    e.progress = 37;
    e.barRect = {1, 2, 3, 4};
    return e;
}

TEST(Outputs, QuadAndEveryOutputMayBeNull) {
    PlnEngine e = engineFixture();
    // The outputs start with values the call must not leave behind, such as this non-null pointer,
    // so the nulls and zeros checked below must have been written.
    PlaneImage* thumb = reinterpret_cast<PlaneImage*>(1);
    i32 rect[4], pos[2], target[2] = {7, 7}, quad[8], side = 9, progress = -1;
    i64 now = 5;
    PlaneImage* result = reinterpret_cast<PlaneImage*>(1);
    ASSERT_EQ(outFillProcessOutputs(&e, 0, 0, &thumb, rect, pos, target, quad, &now, &result, &side,
                                    &progress),
              0);
    // Inset 0: the full frame centred on the position, 320 x 240 bar pixels.
    const i32 want[8] = {-150, -124, 170, -124, -150, 116, 170, 116};
    // The corners run top left, top right, bottom left, bottom right. Half of 320 x 240 around
    // (10, -4) gives x from 10 - 160 = -150 to 170 and y from -4 - 120 = -124 to 116.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(quad[i], want[i]) << i;
    EXPECT_EQ(pos[0], 10);
    EXPECT_EQ(pos[1], -4);
    EXPECT_EQ(rect[3], 4);
    EXPECT_EQ(thumb, nullptr);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(now, 0);
    EXPECT_EQ(side, -1);
    EXPECT_EQ(progress, 37);
    EXPECT_EQ(target[0], 0);

    e.insetRatio = 0.5f;
    e.axis = 3;
    // Each output null in turn: no crash, the same result code.
    for (int skip = 0; skip < 9; ++skip) {
        PlaneImage* t = nullptr;
        PlaneImage* r = nullptr;
        i32 a[4], b[2], c[2], d[8], s, p;
        i64 n;
        EXPECT_EQ(outFillProcessOutputs(&e, 0x7001, 0, skip == 0 ? nullptr : &t,
                                        skip == 1 ? nullptr : a, skip == 2 ? nullptr : b,
                                        skip == 3 ? nullptr : c, skip == 4 ? nullptr : d,
                                        skip == 5 ? nullptr : &n, skip == 6 ? nullptr : &r,
                                        skip == 7 ? nullptr : &s, skip == 8 ? nullptr : &p),
                  0x7001);
    }
    // Read from the engine, as the loop's own quads are gone. With axis 3 the inset of 0.5 moves
    // the left edge in by half of 160, to -70.
    EXPECT_EQ(e.frameQuad[0], 10 - 160 + 80);
    EXPECT_EQ(outFillProcessOutputs(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr),
              PLN_ERR_ARG);
}

TEST(Outputs, CaptureNowFirstAtOnceThenAfterThreeStillFrames) {
    PlnEngine e = engineFixture();
    e.previewBarImage.width = 400;
    e.previewBarImage.height = 200;
    MosaicPlan m{};
    IPoint table[2] = {{20, 0}, {60, 0}};
    m.flags = 0x1000 | 0x10;
    // The plan is wired by hand around local arrays, so it must not go to mosaicPlanFree.
    // Direction 0 is the start code of 0x10 along x, the layout whose positions are on side 2.
    m.plannedFrames = 3;
    m.curDir = 0;
    m.side[MOSAIC_SIDE_2].planned = table;
    m.side[MOSAIC_SIDE_2].plannedCount = 2;
    e.mosaic = &m;
    i64 now = 0;
    i32 target[2];
    auto call = [&]() {
        outFillProcessOutputs(&e, 0, 0, nullptr, nullptr, nullptr, target, nullptr, &now, nullptr,
                              nullptr, nullptr);
    };
    call();
    EXPECT_EQ(now, 1);
    EXPECT_EQ(m.plannedIndex, 1);
    // The frame now sits exactly on the first target, so only the number of still frames decides.
    e.position = {20, 0};
    m.stillCount = 2;
    call();
    EXPECT_EQ(now, 0) << "two still frames are not enough";
    m.stillCount = 3;
    call();
    EXPECT_EQ(now, 1);
    EXPECT_EQ(target[0], 20);
    // Two captures have fired but the side counts one: the immediate first shot is not among its
    // planned positions. The firing call still reports target 20, and the next call moves on to
    // 60.
    EXPECT_EQ(m.side[MOSAIC_SIDE_2].capturedCount, 1);
    call();
    EXPECT_EQ(target[0], 60);
    EXPECT_EQ(now, 0) << "the next target is 40 bar pixels away";
    // m is destroyed before e, so the engine must not keep pointing to it.
    e.mosaic = nullptr;
}

}  // namespace
