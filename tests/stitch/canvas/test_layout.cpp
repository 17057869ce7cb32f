// Frame footprints on the canvas and the distance transform.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stitch/canvas/canvas.h"

TEST(Layout, FootprintOfAFrameLookingAhead) {
    const Mat3 I{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    IRect r{};
    i32 centre[2] = {9, 9};
    i32* pts = nullptr;
    i32 n = 0;
    ASSERT_EQ(0, layoutFootprintEx(200, 100, &I, &r, centre, &pts, &n, 1, 0, 0, 0, nullptr, 200.0));
    EXPECT_EQ(600, n);
    EXPECT_EQ(0, r.left % 2);
    EXPECT_EQ(0, (r.right - r.left) % 4);
    EXPECT_EQ(0, (r.bottom - r.top) % 4);
    // Half the frame's angle either side: 200 atan(0.5) = 92.7 pixels.
    EXPECT_NEAR(-93, r.left, 2);
    EXPECT_NEAR(93, r.right, 4);
    EXPECT_LE(r.top, -50);
    EXPECT_GE(r.bottom, 50);
    EXPECT_EQ(0, centre[0]);
    EXPECT_EQ(0, centre[1]);

    EdgeTable t{};
    t.rect = r;
    ASSERT_EQ(0, footprintRowEdges(pts, n, &t, nullptr));
    // The middle row spans the frame's width, and every span is inside the rectangle.
    const i32 mid = -r.top;
    EXPECT_NEAR(-92, t.rows[2 * mid], 2);
    EXPECT_NEAR(92, t.rows[2 * mid + 1], 2);
    for (i32 y = 0; y < r.bottom - r.top; ++y) {
        if (t.rows[2 * y] > t.rows[2 * y + 1]) continue;
        EXPECT_GE(t.rows[2 * y], r.left);
        EXPECT_LT(t.rows[2 * y + 1], r.right);
    }
    edgeTableFree(&t, nullptr);
    poolFree(nullptr, pts);
    EXPECT_EQ(2, layoutFootprintEx(0, 100, &I, &r, centre, &pts, &n, 1, 0, 0, 0, nullptr, 200.0));
}

TEST(Layout, EdgeDistanceIsCityBlock) {
    std::vector<i16> map(6 * 4, 0);
    map[1 * 6 + 2] = 1;
    EXPECT_EQ(5, edgeDistance(map.data(), 6, 6, 4, 1));
    EXPECT_EQ(0, map[1 * 6 + 2]);
    EXPECT_EQ(3, map[0 * 6 + 0]);
    EXPECT_EQ(5, map[3 * 6 + 5]);
    std::vector<i16> none(3 * 2, 0);
    EXPECT_EQ(5, edgeDistance(none.data(), 3, 3, 2, 1));
    EXPECT_EQ(5, none[0]);
}
