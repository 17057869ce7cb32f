// Yaw of rotations and sub-image views.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"

// Both matrices are stored row by row. With second argument 0 the turn about y comes back negated,
// -0.3, while 1 gives the turn about x with its sign kept. The last check keeps the axes apart: a
// pure turn about x has no yaw along axis 0.
TEST(Placement, YawOfRotationAlongEitherAxis) {
    const double a = 0.3;
    const Mat3 aboutY{{std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)}};
    EXPECT_NEAR(-a, yawOfRotation(&aboutY, 0, 800.0), 1e-12);
    const Mat3 aboutX{{1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)}};
    EXPECT_NEAR(a, yawOfRotation(&aboutX, 1, 800.0), 1e-12);
    EXPECT_NEAR(0.0, yawOfRotation(&aboutX, 0, 800.0), 1e-12);
}

TEST(Placement, ViewRegionPointsIntoTheSource) {
    std::vector<u8> px(64 * 32 * 3 / 2);
    PlaneImage src{};
    src.format = 0x801;
    src.width = 64;
    src.height = 32;
    src.plane[0] = px.data();
    src.plane[1] = px.data() + 64 * 32;
    src.pitch[0] = src.pitch[1] = 64;
    PlaneImage view{};
    view.format = 0x801;
    // Top 7 becomes chroma row 7 / 2 = 3, since chroma has half the rows, while the column offset
    // stays 5 bytes in both planes.
    const IRect r{5, 7, 21, 30};
    ASSERT_EQ(0, sweepViewRegion(&view, &src, &r));
    EXPECT_EQ(16, view.width);
    EXPECT_EQ(23, view.height);
    EXPECT_EQ(src.plane[0] + 7 * 64 + 5, view.plane[0]);
    EXPECT_EQ(src.plane[1] + 3 * 64 + 5, view.plane[1]);  // the odd left kept for chroma
    // The format is restored before the next case, so that its 2 comes from the region alone, one
    // column too wide. Code 3 needs both formats equal but unsupported.
    view.format = 0x802;
    EXPECT_EQ(2, sweepViewRegion(&view, &src, &r));
    view.format = 0x801;
    const IRect outside{0, 0, 65, 10};
    EXPECT_EQ(2, sweepViewRegion(&view, &src, &outside));
    src.format = view.format = 0x123;
    EXPECT_EQ(3, sweepViewRegion(&view, &src, &r));
}

// Q ends at column 32 and N starts at 100. The masks have no bits behind them, and one image
// serves as both panorama and frame.
TEST(Placement, SeamStitchWithoutOverlapLeavesThePanorama) {
    SweepCore core{};
    std::vector<u8> px(32 * 16 * 3 / 2, 7);
    PlaneImage img{};
    img.format = 0x801;
    img.width = 32;
    img.height = 16;
    img.plane[0] = px.data();
    img.plane[1] = px.data() + 32 * 16;
    img.pitch[0] = img.pitch[1] = 32;
    BitMask mask{};
    const IRect Q{0, 0, 32, 16}, E{0, 0, 200, 16}, N{100, 0, 132, 16};
    const std::vector<u8> before(px);
    EXPECT_EQ(0, frameSeamStitch(&core, &img, &mask, &img, &mask, &Q, &E, &N, nullptr, nullptr, 1,
                                 0, 100, 1, 0, &E));
    EXPECT_EQ(before, px);
    EXPECT_EQ(2, frameSeamStitch(nullptr, &img, &mask, &img, &mask, &Q, &E, &N, nullptr, nullptr, 1,
                                 0, 100, 1, 0, &E));
}
