// Frame footprints on the canvas and the distance transform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "face/face.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"

// Checks the footprint of a 200 x 100 frame seen straight ahead, using conventions that the later
// layout tests share. A call returns 0 on success and 2 for refused arguments. Rectangles exclude
// their right and bottom, while spans in rows and cols are inclusive pairs at 2 * i and 2 * i + 1,
// indexed from the rectangle's own top or left but holding canvas coordinates. Buffers handed back
// by a call belong to the test, which releases them to the same null pool.
TEST(Layout, FootprintOfAFrameLookingAhead) {
    const Mat3 I{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    IRect r{};
    // Starts at 9, 9 so that the zeros expected later must have been written by the call.
    i32 centre[2] = {9, 9};
    i32* pts = nullptr;
    i32 n = 0;
    ASSERT_EQ(0, layoutFootprintEx(200, 100, &I, &r, centre, &pts, &n, 1, 0, 0, 0, nullptr, 200.0));
    // The point count matches one point per pixel on each side of the frame: 2 * (200 + 100) =
    // 600.
    EXPECT_EQ(600, n);
    // The left edge is even and both sizes are multiples of four, so the rectangle is a little
    // larger than the bare outline; that is why the right edge gets a wider tolerance than the
    // left.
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

    // The edge table takes its rectangle from the footprint before the spans are built, since that
    // rectangle decides how many rows there are and which canvas row is index 0.
    EdgeTable t{};
    t.rect = r;
    ASSERT_EQ(0, footprintRowEdges(pts, n, &t, nullptr));
    // The middle row spans the frame's width, and every span is inside the rectangle.
    const i32 mid = -r.top;
    // Index mid is canvas row 0. The outermost pixel centres lie 99.5 from the middle, and 200
    // atan(0.4975) = 92.3, hence 92 here against 93 for the rectangle.
    EXPECT_NEAR(-92, t.rows[2 * mid], 2);
    EXPECT_NEAR(92, t.rows[2 * mid + 1], 2);
    for (i32 y = 0; y < r.bottom - r.top; ++y) {
        // A row whose first column exceeds its last is empty. Rounding the rectangle outwards can
        // leave such rows at the top or bottom, and they have no bounds worth checking.
        if (t.rows[2 * y] > t.rows[2 * y + 1]) continue;
        EXPECT_GE(t.rows[2 * y], r.left);
        EXPECT_LT(t.rows[2 * y + 1], r.right);
    }
    // Two separate allocations are released here: the table's spans and the point list. Neither
    // call frees the other's memory.
    edgeTableFree(&t, nullptr);
    poolFree(nullptr, pts);
    // A frame of zero width is refused with code 2.
    EXPECT_EQ(2, layoutFootprintEx(0, 100, &I, &r, centre, &pts, &n, 1, 0, 0, 0, nullptr, 200.0));
}

// Distances are counted in steps along rows and columns. From the marked cell (2, 1), cell (0, 0)
// is 2 + 1 = 3 away and cell (5, 3) is 3 + 2 = 5 away, which is also the largest distance and so
// the return value. The marked cell itself becomes 0, as the map is overwritten in place.
TEST(Layout, EdgeDistanceIsCityBlock) {
    std::vector<i16> map(6 * 4, 0);
    map[1 * 6 + 2] = 1;
    EXPECT_EQ(5, edgeDistance(map.data(), 6, 6, 4, 1));
    EXPECT_EQ(0, map[1 * 6 + 2]);
    EXPECT_EQ(3, map[0 * 6 + 0]);
    EXPECT_EQ(5, map[3 * 6 + 5]);
    // With no marked cell there is nothing to measure from; the 3 x 2 map then yields 3 + 2 = 5,
    // both as the return value and in the cell that is checked.
    std::vector<i16> none(3 * 2, 0);
    EXPECT_EQ(5, edgeDistance(none.data(), 3, 3, 2, 1));
    EXPECT_EQ(5, none[0]);
}

namespace {

// The vertical form turns about the x axis instead of the y axis, with signs chosen so that in
// both forms a positive angle a moves the picture by -F * a along the sweep. The tests below rely
// on that shared sign.
Mat3 yawRotation(double a, bool vertical) {
    const double c = std::cos(a), s = std::sin(a);
    if (vertical) return Mat3{{1, 0, 0, 0, c, s, 0, -s, c}};
    return Mat3{{c, 0, s, 0, 1, 0, -s, 0, c}};
}

// Canvas position of frame pixel (x, y) looking ahead: angle along the sweep,
// height across it.
void cylRef(double x, double y, i32 w, i32 h, double F, bool vertical, double out[2]) {
    // The half pixel puts the coordinate at the pixel's centre: in a frame 200 wide, x = 0 becomes
    // -99.5 and x = 199 becomes 99.5.
    double X = x + 0.5 - w / 2.0, Y = y + 0.5 - h / 2.0;
    // After the swap X is the coordinate along the sweep in either direction, so a single formula
    // serves both; the choice of output index below undoes the swap.
    if (vertical) std::swap(X, Y);
    // Dividing by the distance to the cylinder's axis makes rows shrink towards the frame's ends.
    // With F = 200, a pixel 99.5 along and 49.5 across lands at about 92.3 along and 44.3 across.
    const double along = F * std::atan2(X, F), across = F * Y / std::sqrt(X * X + F * F);
    out[vertical ? 1 : 0] = along;
    out[vertical ? 0 : 1] = across;
}

}  // namespace

TEST(Layout, SpansFillTheGapsOfAnOutline) {
    // A 6 x 4 box given by its corners only: the gaps fill every row and column.
    const i32 pts[8] = {0, 0, 5, 0, 5, 3, 0, 3};
    EdgeTable t{};
    t.rect = IRect{0, 0, 6, 4};
    // Rows 1 and 2 hold no point of the list, and neither do columns 1 to 4. Their spans can come
    // solely from filling between the corners, including the side from the last point back to the
    // first.
    ASSERT_EQ(0, footprintRowEdges(pts, 4, &t, nullptr));
    for (i32 y = 0; y < 4; ++y) {
        EXPECT_EQ(0, t.rows[2 * y]) << y;
        EXPECT_EQ(5, t.rows[2 * y + 1]) << y;
    }
    for (i32 x = 0; x < 6; ++x) {
        EXPECT_EQ(0, t.cols[2 * x]) << x;
        EXPECT_EQ(3, t.cols[2 * x + 1]) << x;
    }
    edgeTableFree(&t, nullptr);

    // The clamped form brings points at or past the right and bottom to the
    // last pixel, and points before the left and top one pixel inside.
    const i32 out[8] = {-3, -2, 9, -2, 9, 7, -3, 7};
    struct Case {
        IRect r;
        // Inclusive canvas coordinates of the clamped box: left + 1, right - 1, top + 1 and bottom
        // - 1. For the second case that is -2 + 1 = -1, 8 - 1 = 7, -1 + 1 = 0 and 6 - 1 = 5.
        i32 x0, x1, y0, y1;
    } cases[] = {
        {{0, 0, 5, 3}, 1, 4, 1, 2},
        {{-2, -1, 8, 6}, -1, 7, 0, 5},
    };
    for (const Case& c : cases) {
        EdgeTable e{};
        ASSERT_EQ(0, footprintRowEdgesEx(out, 4, &c.r, &e, nullptr));
        EXPECT_EQ(c.r.left, e.rect.left);
        const i32 h = c.r.bottom - c.r.top, w = c.r.right - c.r.left;
        // The index is relative to the rectangle's top, while the span values stay in canvas
        // coordinates. In the second case canvas row 0 is index 1.
        for (i32 y = c.y0 - c.r.top; y <= c.y1 - c.r.top; ++y) {
            EXPECT_EQ(c.x0, e.rows[2 * y]) << y;
            EXPECT_EQ(c.x1, e.rows[2 * y + 1]) << y;
        }
        for (i32 y = 0; y < h; ++y)
            if (y < c.y0 - c.r.top || y > c.y1 - c.r.top) {
                // Clamping moves the outline one pixel in from the top, so the first row receives
                // no point and must read as empty, with its first column greater than its last.
                // The same holds for the first column below.
                EXPECT_GT(e.rows[2 * y], e.rows[2 * y + 1]);
            }
        for (i32 x = c.x0 - c.r.left; x <= c.x1 - c.r.left; ++x) {
            EXPECT_EQ(c.y0, e.cols[2 * x]) << x;
            EXPECT_EQ(c.y1, e.cols[2 * x + 1]) << x;
        }
        for (i32 x = 0; x < w; ++x)
            if (x < c.x0 - c.r.left || x > c.x1 - c.r.left) {
                EXPECT_GT(e.cols[2 * x], e.cols[2 * x + 1]);
            }
        edgeTableFree(&e, nullptr);
    }
    EdgeTable e{};
    const IRect empty{3, 0, 3, 4};
    // A rectangle of zero width is refused before anything is allocated, so the table keeps its
    // null rows and needs no release.
    EXPECT_EQ(2, footprintRowEdgesEx(out, 4, &empty, &e, nullptr));
    EXPECT_EQ(nullptr, e.rows);
}

TEST(Layout, FootprintOfARectangleFollowsTheCylinder) {
    struct Case {
        i32 w, h;
        IRect src;
        double yaw;
        bool vertical;
    } cases[] = {
        {200, 100, {0, 0, 200, 100}, 0.0, false},
        {201, 99, {10, 7, 151, 60}, 0.3, false},
        {99, 201, {5, 20, 80, 190}, -0.4, true},
        {120, 80, {0, 0, 120, 80}, 0.2, true},
    };
    const double F = 200.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        const Mat3 R = yawRotation(c.yaw, c.vertical);
        IRect box{};
        i32 centre[2];
        EdgeTable fp{};
        ASSERT_EQ(0, layoutFootprint(c.w, c.h, &R, &box, centre, 1, &c.src, &fp, c.vertical ? 1 : 0,
                                     0, c.vertical, nullptr, F));
        // Plain reference: the extremes of the rectangle's outline on the cylinder.
        double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
        auto take = [&](i32 x, i32 y) {
            double v[2];
            cylRef(x, y, c.w, c.h, F, c.vertical, v);
            // The yaw turns the frame about the cylinder's own axis, which is a pure shift along
            // the sweep. For F = 200 and a yaw of 0.3 it is 60 pixels, so the reference needs no
            // matrix.
            v[c.vertical ? 1 : 0] -= F * c.yaw;
            for (int a = 0; a < 2; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        };
        // Walking the border is enough for the extremes, since a position along the sweep depends
        // on one coordinate alone and the height across it grows steadily with the other. Right
        // and bottom are exclusive, hence the - 1.
        for (i32 x = c.src.left; x < c.src.right; ++x) {
            take(x, c.src.top);
            take(x, c.src.bottom - 1);
        }
        for (i32 y = c.src.top; y < c.src.bottom; ++y) {
            take(c.src.left, y);
            take(c.src.right - 1, y);
        }
        // Along the sweep the footprint may sit a whole turn away (unfolded).
        const int ax = c.vertical ? 1 : 0;
        // Circumference of the canvas in whole pixels, rounded: 2 pi * 200 = 1256.6 gives 1257.
        const i32 C = static_cast<i32>(2 * M_PI * F + 0.5);
        // Rounds the difference between box and reference to whole turns, so the comparison
        // accepts the box on any turn without hiding an error smaller than half a turn.
        const double turn = C * std::round(((c.vertical ? box.top : box.left) - lo[ax]) / C);
        lo[ax] += turn;
        hi[ax] += turn;
        EXPECT_NEAR(lo[0], box.left, 1.5);
        EXPECT_NEAR(lo[1], box.top, 1.5);
        EXPECT_NEAR(hi[0], box.right, 1.5);
        EXPECT_NEAR(hi[1], box.bottom, 1.5);
        // The centre may be given folded into one turn, so values in the upper half are read as
        // negative. For a yaw of 0.3, 1197 stands for 1197 - 1257 = -60, which is -F * yaw.
        const i32 along = centre[ax] - (centre[ax] > C / 2 ? C : 0);
        EXPECT_NEAR(-F * c.yaw, along, 1.5);
        EXPECT_NEAR(0, centre[1 - ax], 1.5);
        // The footprint covers the box; every span lies inside it.
        EXPECT_EQ(box.left, fp.rect.left);
        EXPECT_EQ(box.bottom, fp.rect.bottom);
        ASSERT_NE(nullptr, fp.rows);
        for (i32 y = 0; y < box.bottom - box.top; ++y) {
            // No row of the box may be empty for these rectangles, so first <= last is demanded
            // here instead of skipping such rows as the first test does.
            ASSERT_LE(fp.rows[2 * y], fp.rows[2 * y + 1]) << y;
            EXPECT_GE(fp.rows[2 * y], box.left);
            EXPECT_LT(fp.rows[2 * y + 1], box.right);
        }
        edgeTableFree(&fp, nullptr);
    }
}

// If the points were folded into one turn, an outline at the seam would have some near one end of
// the canvas and some near the other, and its box would be almost a full turn wide. Both footprint
// functions are held to a box narrower than half a turn.
TEST(Layout, FootprintAcrossTheSeamIsUnwrapped) {
    const double F = 200.0;
    const i32 C = static_cast<i32>(2 * M_PI * F + 0.5);
    for (bool vertical : {false, true}) {
        SCOPED_TRACE(vertical);
        // Looking backwards: the outline straddles the point where the canvas closes.
        const Mat3 R = yawRotation(M_PI, vertical);
        IRect box{};
        i32 centre[2];
        EdgeTable fp{};
        ASSERT_EQ(0, layoutFootprint(160, 120, &R, &box, centre, 1, nullptr, &fp, vertical ? 1 : 0,
                                     0, vertical, nullptr, F));
        const i32 lo = vertical ? box.top : box.left, hi = vertical ? box.bottom : box.right;
        EXPECT_LT(hi - lo, C / 2);
        // Half a turn is 628 here, and the horizontal outline reaches about 76 pixels to either
        // side of the seam. The box may sit around +628 or around -628, but it must contain one of
        // them.
        EXPECT_TRUE((lo < C / 2 && hi > C / 2) || (lo < -C / 2 && hi > -C / 2)) << lo << " " << hi;
        edgeTableFree(&fp, nullptr);

        IRect r{};
        i32* pts = nullptr;
        i32 n = 0;
        ASSERT_EQ(0, layoutFootprintEx(160, 120, &R, &r, centre, &pts, &n, 1, vertical ? 1 : 0, 0,
                                       vertical, nullptr, F));
        const i32 elo = vertical ? r.top : r.left, ehi = vertical ? r.bottom : r.right;
        EXPECT_LT(ehi - elo, C / 2);
        poolFree(nullptr, pts);
    }
    // A source rectangle outside the frame or empty is refused.
    const Mat3 I = yawRotation(0, false);
    IRect box{};
    i32 centre[2];
    EdgeTable fp{};
    // The first rectangle ends one column past the 200 wide frame, the second starts at a negative
    // column, and the third has equal left and right and so zero width.
    const IRect bad[] = {{0, 0, 201, 100}, {-1, 0, 10, 10}, {5, 5, 5, 9}};
    for (const IRect& b : bad)
        EXPECT_EQ(2, layoutFootprint(200, 100, &I, &box, centre, 1, &b, &fp, 0, 0, 0, nullptr, F));
}

TEST(Layout, OutlineOfARectangleRelativeToTheFootprint) {
    const double F = 300.0;
    const i32 C = static_cast<i32>(2 * M_PI * F + 0.5);
    for (bool vertical : {false, true}) {
        SCOPED_TRACE(vertical);
        // The canvas and the sweep are put together by hand with just the fields this test needs.
        // Frame 1 is used, and slot 0 stays zeroed, so reading the wrong slot would give a
        // different outline.
        SweepCore core{};
        SweepFrameRec frames[2]{};
        EdgeTable rects[SWEEP_SLOTS]{};
        SweepCanvas canvas{};
        canvas.core = &core;
        canvas.frameRects = rects;
        core.frames = frames;
        core.focal = F;
        core.vertical = vertical;
        core.warpVariant = vertical ? 1 : 0;
        // The sizes are exchanged for the vertical run, so the long side of 241 pixels lies along
        // the sweep both times.
        core.width = vertical ? 121 : 241;
        core.height = vertical ? 241 : 121;
        const double yaw = 0.25;
        const Mat3 R = yawRotation(yaw, vertical);
        // The frame carries its rotation in fixed point with 12 fractional bits, where 1.0 is
        // 4096. The rounding this brings is well within the 2.5 pixels allowed below.
        mat3ToQ12(frames[1].rotQ12, &R);
        i32 centre[2];
        i32* pts = nullptr;
        i32 n = 0;
        ASSERT_EQ(0, layoutFootprintEx(core.width, core.height, &R, &rects[1].rect, centre, &pts,
                                       &n, 1, core.warpVariant, 0, vertical, nullptr, F));
        poolFree(nullptr, pts);
        const IRect src{20, 30, 101, 91};
        const IRect base = rects[1].rect;
        // Plain reference of the corners.
        double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
        // Four corners suffice because src lies wholly on one side of the frame's middle along the
        // sweep. In the horizontal run X goes from -100 to -20, so the greatest height is reached
        // at the -20 end, which is a corner.
        const i32 cx[4] = {src.left, src.right - 1, src.right - 1, src.left};
        const i32 cy[4] = {src.top, src.top, src.bottom - 1, src.bottom - 1};
        for (int i = 0; i < 4; ++i) {
            double v[2];
            cylRef(cx[i], cy[i], core.width, core.height, F, vertical, v);
            v[vertical ? 1 : 0] -= F * yaw;
            for (int a = 0; a < 2; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        }
        // The footprint a whole turn on either side, or not met at all.
        const i32 shifts[] = {0, C, -C, 2 * C};
        for (i32 s : shifts) {
            // Each pass starts again from the unshifted footprint; otherwise the shifts would add
            // up.
            rects[1].rect = base;
            (vertical ? rects[1].rect.top : rects[1].rect.left) += s;
            (vertical ? rects[1].rect.bottom : rects[1].rect.right) += s;
            const IRect fp = rects[1].rect;
            const IRect o = layoutOutline(&canvas, &src, 1);
            // The outline is expected on the same turn as the footprint. Since fp already contains
            // s, adding s to the reference cancels it, and the expected relative outline is the
            // same for each of the four shifts.
            const double sx = vertical ? 0 : s, sy = vertical ? s : 0;
            EXPECT_NEAR(lo[0] + sx - fp.left, o.left, 2.5) << s;
            EXPECT_NEAR(lo[1] + sy - fp.top, o.top, 2.5) << s;
            EXPECT_NEAR(hi[0] + sx - fp.left, o.right, 2.5) << s;
            EXPECT_NEAR(hi[1] + sy - fp.top, o.bottom, 2.5) << s;
            EXPECT_EQ(0, o.left % 2);
            EXPECT_EQ(0, o.bottom % 2);
        }
        // Five turns away no shift of up to two turns meets it: the outline
        // moves by three turns from where the projection put it, in [0, C).
        rects[1].rect = base;
        i32& farLo = vertical ? rects[1].rect.top : rects[1].rect.left;
        farLo += 5 * C;
        (vertical ? rects[1].rect.bottom : rects[1].rect.right) += 5 * C;
        // Folds the reference into one turn. In the horizontal run lo is about -171.5 and C is
        // 1885, which gives about 1713.5.
        const double raw = lo[vertical ? 1 : 0] - C * std::floor(lo[vertical ? 1 : 0] / C);
        const IRect far = layoutOutline(&canvas, &src, 1);
        EXPECT_NEAR(raw + 3.0 * C - farLo, vertical ? far.top : far.left, 2.5);
        // A null canvas is tolerated and yields a rectangle whose right edge is 0.
        const IRect none = layoutOutline(nullptr, &src, 1);
        EXPECT_EQ(0, none.right);
    }
}

namespace {

// A face-region footprint over rect whose rows all span [x0, x1], except
// row emptyRow (when in range).
struct Region {
    EdgeTable t{};
    Region(IRect r, i32 x0, i32 x1, i32 emptyRow = -1) {
        // EXPECT is used because the ASSERT macros contain a return statement that a constructor
        // cannot hold.
        EXPECT_EQ(0, edgeTableCreate(&t, &r, nullptr));
        for (i32 y = 0; y < r.bottom - r.top; ++y) {
            // emptyRow counts from the region's top, not from canvas row 0. The extreme pair has
            // its first column above its last, which marks the row as empty; the default of -1
            // matches no row.
            t.rows[2 * y] = y == emptyRow ? 2147483647 : x0;
            t.rows[2 * y + 1] = y == emptyRow ? -2147483647 : x1;
        }
    }
    ~Region() { edgeTableFree(&t, nullptr); }
};

// Lists the cells equal to 1 as (column, row) pairs in row order. block() produces its pairs in
// the same order, so the two lists can be compared directly.
std::vector<std::pair<i32, i32>> marked(const std::vector<i16>& m, i32 w) {
    std::vector<std::pair<i32, i32>> out;
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i] == 1) out.emplace_back(static_cast<i32>(i) % w, static_cast<i32>(i) / w);
    return out;
}

// All bounds are inclusive and skipRow is a row of the map. block(5, 7, 2, 5, 3) gives rows 2, 4
// and 5 with three cells each, nine in all.
std::vector<std::pair<i32, i32>> block(i32 x0, i32 x1, i32 y0, i32 y1, i32 skipRow = -1) {
    std::vector<std::pair<i32, i32>> out;
    for (i32 y = y0; y <= y1; ++y)
        for (i32 x = x0; x <= x1; ++x)
            if (y != skipRow) out.emplace_back(x, y);
    return out;
}

}  // namespace

TEST(Layout, WeightFillMarksFaceCellsAWholeTurnAway) {
    const double F = 1000.0 / (2 * M_PI);  // C = 1000
    const i32 C = 1000;
    // Horizontal: frame [0, 40) x [0, 20), region [10, 18) x [4, 12) spanning
    // columns 10..17: half-resolution rows 2..5, columns strictly inside (4, 8).
    // Vertical: frame [0, 20) x [0, 40), region [4, 12) x [10, 18) spanning
    // columns 4..11: rows 4..7, columns 3..5.
    struct Case {
        bool vertical;
        i32 turns;
        i32 emptyRow;
        std::vector<std::pair<i32, i32>> want;
    };
    // A region is found up to two turns away in either direction; at three turns nothing is
    // marked. Region rows are paired at half resolution: empty region row 2 blanks map row 2 + 2 /
    // 2 = 3, and in the vertical case region row 4 blanks map row 4 + 4 / 2 = 6.
    const Case cases[] = {
        {false, 0, -1, block(5, 7, 2, 5)},   {false, 1, -1, block(5, 7, 2, 5)},
        {false, -2, -1, block(5, 7, 2, 5)},  {false, 3, -1, {}},
        {false, 1, 2, block(5, 7, 2, 5, 3)}, {true, 0, -1, block(3, 5, 4, 7)},
        {true, -1, -1, block(3, 5, 4, 7)},   {true, 2, 4, block(3, 5, 4, 7, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vertical << " " << c.turns);
        const IRect frame = c.vertical ? IRect{0, 0, 20, 40} : IRect{0, 0, 40, 20};
        const i32 s = c.turns * C;
        const IRect rr = c.vertical ? IRect{4, 10 + s, 12, 18 + s} : IRect{10 + s, 4, 18 + s, 12};
        // In the horizontal case the turn shifts the columns, so the spans must move with the
        // rectangle. In the vertical case it shifts the rows, and the spans stay at 4 to 11.
        Region reg(rr, c.vertical ? 4 : 10 + s, c.vertical ? 11 : 17 + s, c.emptyRow);
        const i32 w = c.vertical ? 10 : 20, h = c.vertical ? 20 : 10;
        std::vector<i16> map(w * h, 0);
        IRect half{};
        layoutWeightFill(map.data(), w, w, h, &frame, &reg.t, 1, &half, c.vertical, F);
        EXPECT_EQ(c.want, marked(map, w));
        EXPECT_EQ(w, half.right);
        EXPECT_EQ(h, half.bottom);
        // The spans are left as they were.
        EXPECT_EQ(c.vertical ? 4 : 10 + s, reg.t.rows[0]);
    }
}

// The expected caps are three quarters of the largest distance, truncated: 16 gives 12, 18 gives
// 13 and 797 gives 597. Cells above the cap are lowered to it, so the far corner probed in most
// cases reads the cap itself unless a gain applies.
TEST(Layout, WeightMapCapsAndScalesTheDistances) {
    const double F = 1000.0 / (2 * M_PI);
    SweepCore core{};
    SweepFrameRec frames[1]{};
    EdgeTable rects[SWEEP_SLOTS]{};
    EdgeTable* regions[SWEEP_SLOTS]{};
    i32 counts[SWEEP_SLOTS]{};
    SweepCanvas canvas{};
    canvas.core = &core;
    canvas.frameRects = rects;
    canvas.faceRegions = regions;
    canvas.faceRegionCount = counts;
    core.frames = frames;
    core.focal = F;

    struct Case {
        IRect frame, region;
        // alignShift goes into the frame record. It decides which cap the long map gets: 101
        // leaves 597, while 100 brings it down to 300.
        i32 x0, x1, alignShift;
        float gainA, gainB;
        // Switches for the two gains. With both on, 0.4 and 2.0 turn 12 into 4.8 and so 4;
        // applying both would give 9. The cap is still reported as 12 then, so it is not scaled
        // along with the cells.
        u64 onA, onB;
        i32 w, h, cap;
        i32 probe, probeValue;  // a cell and its value
    };
    const Case cases[] = {
        // Marked block (5..7, 2..5); farthest cell (19, 9) at 16: cap 12.
        {{0, 0, 40, 20}, {10, 4, 18, 12}, 10, 17, 0, 1.0f, 1.0f, 0, 0, 20, 10, 12, 9 * 20 + 19, 12},
        {{0, 0, 40, 20}, {10, 4, 18, 12}, 10, 17, 0, 1.0f, 1.0f, 0, 0, 20, 10, 12, 2 * 20 + 4, 1},
        {{0, 0, 40, 20}, {10, 4, 18, 12}, 10, 17, 0, 1.0f, 1.0f, 0, 0, 20, 10, 12, 3 * 20 + 6, 0},
        // Gains: the first enabled one scales every cell, truncating; 1.0 leaves them.
        {{0, 0, 40, 20}, {10, 4, 18, 12}, 10, 17, 0, 0.4f, 2.0f, 1, 1, 20, 10, 12, 9 * 20 + 19, 4},
        {{0, 0, 40, 20}, {10, 4, 18, 12}, 10, 17, 0, 2.0f, 0.4f, 0, 1, 20, 10, 12, 9 * 20 + 19, 4},
        {{0, 0, 40, 20}, {10, 4, 18, 12}, 10, 17, 0, 0.4f, 0.4f, 2, 1, 20, 10, 12, 2 * 20 + 4, 0},
        {{0, 0, 40, 20}, {10, 4, 18, 12}, 10, 17, 0, 1.0f, 1.0f, 1, 0, 20, 10, 12, 9 * 20 + 19, 12},
        // Odd footprint size: (41 + 1) / 2 x (21 + 1) / 2.
        {{0, 0, 41, 21},
         {10, 4, 18, 12},
         10,
         17,
         0,
         1.0f,
         1.0f,
         0,
         0,
         21,
         11,
         13,
         10 * 21 + 20,
         13},
        // A long map: largest distance 797, cap 597, or 300 for a small offset deviation.
        {{0, 0, 1602, 4},
         {0, 0, 8, 4},
         0,
         7,
         101,
         1.0f,
         1.0f,
         0,
         0,
         801,
         2,
         597,
         1 * 801 + 800,
         597},
        {{0, 0, 1602, 4},
         {0, 0, 8, 4},
         0,
         7,
         100,
         1.0f,
         1.0f,
         0,
         0,
         801,
         2,
         300,
         1 * 801 + 800,
         300},
        // Largest distance 1: cap 0, so every cell is 1.
        {{0, 0, 4, 4}, {0, 0, 4, 4}, 0, 3, 0, 1.0f, 1.0f, 0, 0, 2, 2, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame.right << " " << c.probe << " " << c.gainA);
        rects[0].rect = c.frame;
        Region reg(c.region, c.x0, c.x1);
        regions[0] = &reg.t;
        counts[0] = 1;
        // The frame's offset and the gains are set afresh in each pass, because the same core and
        // frame record serve all the cases.
        frames[0].alignShift = c.alignShift;
        core.weightGainA = c.gainA;
        core.weightGainB = c.gainB;
        core.weightGainAOn = c.onA;
        core.weightGainBOn = c.onB;
        i16* map = nullptr;
        i32 w = 0, h = 0, cap = 0;
        ASSERT_EQ(0, layoutWeightMap(&canvas, 0, 0, &map, &w, &h, &cap, nullptr));
        EXPECT_EQ(c.w, w);
        EXPECT_EQ(c.h, h);
        EXPECT_EQ(c.cap, cap);
        EXPECT_EQ(c.probeValue, map[c.probe]);
        for (i32 k = 0; k < w * h; ++k) EXPECT_LE(map[k], cap) << k;
        // layoutWeightMap allocates a new map on each call and leaves it to the caller.
        poolFree(nullptr, map);
    }
    // Without face regions every cell is 1 and the cap is 1.
    regions[0] = nullptr;
    counts[0] = 0;
    // The map size depends on the footprint's extent, not its position: 10 - -6 = 16 columns and
    // 12 - 2 = 10 rows become 8 x 5.
    rects[0].rect = IRect{-6, 2, 10, 12};
    i16* map = nullptr;
    i32 w = 0, h = 0, cap = 0;
    ASSERT_EQ(0, layoutWeightMap(&canvas, 0, 0, &map, &w, &h, &cap, nullptr));
    EXPECT_EQ(8, w);
    EXPECT_EQ(5, h);
    EXPECT_EQ(1, cap);
    for (i32 k = 0; k < w * h; ++k) EXPECT_EQ(1, map[k]);
    poolFree(nullptr, map);
    EXPECT_EQ(2, layoutWeightMap(nullptr, 0, 0, &map, &w, &h, &cap, nullptr));
    // Slot numbers end at SWEEP_SLOTS - 1, so this index is one too many and is refused.
    EXPECT_EQ(2, layoutWeightMap(&canvas, SWEEP_SLOTS, 0, &map, &w, &h, &cap, nullptr));
}

TEST(Layout, BuffersFreeReleasesEveryFaceRegion) {
    SweepCore core{};
    core.frameCount = 2;
    SweepCanvas canvas{};
    // These arrays must come from poolAlloc, because layoutBuffersFree hands them back to the
    // pool. They are zeroed so that slots without regions read as a null pointer and a count of 0.
    canvas.faceRegions = static_cast<EdgeTable**>(
        poolAlloc(nullptr, SWEEP_SLOTS * sizeof(EdgeTable*)));
    canvas.faceRegionCount = static_cast<i32*>(poolAlloc(nullptr, SWEEP_SLOTS * sizeof(i32)));
    std::memset(canvas.faceRegions, 0, SWEEP_SLOTS * sizeof(EdgeTable*));
    std::memset(canvas.faceRegionCount, 0, SWEEP_SLOTS * sizeof(i32));
    // Frame 1 holds two footprints, frame 0 none.
    canvas.faceRegions[1] = static_cast<EdgeTable*>(poolAlloc(nullptr, 2 * sizeof(EdgeTable)));
    std::memset(canvas.faceRegions[1], 0, 2 * sizeof(EdgeTable));
    const IRect r{0, 0, 8, 6};
    ASSERT_EQ(0, edgeTableCreate(&canvas.faceRegions[1][0], &r, nullptr));
    ASSERT_EQ(0, edgeTableCreate(&canvas.faceRegions[1][1], &r, nullptr));
    canvas.faceRegionCount[1] = 2;
    layoutBuffersFree(&core, &canvas, nullptr);  // leaks show under the sanitizers
    EXPECT_EQ(nullptr, canvas.faceRegions);
    EXPECT_EQ(nullptr, canvas.faceRegionCount);
    // The first call left both pointers null, and a repeated call must accept that state without
    // releasing anything twice.
    layoutBuffersFree(&core, &canvas, nullptr);
}

TEST(Layout, FaceRegionsBesideTheWidestFace) {
    const double F = 220.0;
    const IRect faces[2] = {{20, 30, 60, 70}, {100, 40, 160, 64}};
    struct Case {
        bool vertical;
        i32 code;
        std::vector<IRect> want;  // source rectangles after clipping; empty: none
    };
    // Horizontal 200 x 100: the widest face is the second; the band is under
    // it, or over it for codes 4, 8, 9. Vertical 100 x 200: the tallest is the
    // first, s = 40 / 6 = 6; the band is right of it for codes 2, 6, 7.
    const Case cases[] = {
        {false, 1, {{100, 40, 160, 64}, {100, 63, 160, 99}}},
        {false, 12, {{100, 40, 160, 64}, {100, 63, 160, 99}}},
        {false, 4, {{100, 40, 160, 64}, {100, 0, 160, 41}}},
        {false, 9, {{100, 40, 160, 64}, {100, 0, 160, 41}}},
        {true, 2, {{59, 24, 99, 76}}},
        {true, 7, {{59, 24, 99, 76}}},
        {true, 3, {{0, 24, 21, 76}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vertical << " " << c.code);
        const i32 w = c.vertical ? 100 : 200, h = c.vertical ? 200 : 100;
        const Mat3 R = yawRotation(0.1, c.vertical);
        const u32 mode = c.vertical ? 1 : 0;
        EdgeTable* regs = nullptr;
        i32 n = -1;
        ASSERT_EQ(0, layoutOutlineAll(nullptr, &regs, &n, w, h, faces, 2, c.code, &R, mode, 0,
                                      c.vertical, nullptr, F));
        // The count must be settled first, as the loop below indexes both the results and the
        // expected rectangles with it.
        ASSERT_EQ(static_cast<i32>(c.want.size()), n);
        for (i32 k = 0; k < n; ++k) {
            IRect box{};
            i32 centre[2];
            EdgeTable ref{};
            // The reference projects the expected rectangle with layoutFootprint, so this test is
            // about which rectangles are chosen; the projection itself is checked separately
            // above.
            ASSERT_EQ(0, layoutFootprint(w, h, &R, &box, centre, 1, &c.want[k], &ref, mode, 0,
                                         c.vertical, nullptr, F));
            EXPECT_EQ(ref.rect.left, regs[k].rect.left) << k;
            EXPECT_EQ(ref.rect.top, regs[k].rect.top) << k;
            EXPECT_EQ(ref.rect.right, regs[k].rect.right) << k;
            EXPECT_EQ(ref.rect.bottom, regs[k].rect.bottom) << k;
            ASSERT_NE(nullptr, regs[k].rows);
            for (i32 y = 0; y < ref.rect.bottom - ref.rect.top; ++y)
                ASSERT_EQ(ref.rows[2 * y], regs[k].rows[2 * y]) << y;
            edgeTableFree(&ref, nullptr);
            // Each entry owns its spans, so they are released one by one before the array that
            // holds the entries.
            edgeTableFree(&regs[k], nullptr);
        }
        poolFree(nullptr, regs);
    }
    // No faces: nothing built, the outputs untouched.
    EdgeTable* regs = reinterpret_cast<EdgeTable*>(0x10);
    i32 n = 7;
    const Mat3 I = yawRotation(0, false);
    EXPECT_EQ(0,
              layoutOutlineAll(nullptr, &regs, &n, 200, 100, faces, 0, 1, &I, 0, 0, 0, nullptr, F));
    EXPECT_EQ(7, n);
    // A band that clipping empties keeps a zeroed footprint.
    const IRect edge[1] = {{60, 30, 100, 70}};
    // The face ends at the frame's right side, so the band would run from 100 - 1 = 99 to 99 and
    // has no width. The entry is still counted, which means users of the result must expect null
    // rows.
    regs = nullptr;
    ASSERT_EQ(0,
              layoutOutlineAll(nullptr, &regs, &n, 100, 200, edge, 1, 2, &I, 1, 0, 1, nullptr, F));
    ASSERT_EQ(1, n);
    EXPECT_EQ(nullptr, regs[0].rows);
    EXPECT_EQ(0, regs[0].rect.right);
    poolFree(nullptr, regs);
}

namespace {

Mat3 yawRot(double phi) {
    const double c = std::cos(phi), s = std::sin(phi);
    return Mat3{{c, 0, s, 0, 1, 0, -s, 0, c}};
}

// Three frames with footprints of full rows, frame 1 owning a guide entry
// and frame 0 holding one face.
struct OrderRig {
    // The members point at one another: core at frames and canvas, canvas at core and rects, faces
    // at faceRect and faceCode. A copy would still point into the original rig, so a rig has to
    // stay where it was built.
    SweepCore core{};
    SweepFrameRec frames[3]{};
    SweepCanvas canvas{};
    EdgeTable rects[SWEEP_SLOTS]{};
    i32 guideFrame[3]{};
    i16* maps[SWEEP_GUIDES]{};
    i32 gmax[SWEEP_GUIDES]{}, gw[SWEEP_GUIDES]{}, gh[SWEEP_GUIDES]{};
    IRect faceRect{60, 40, 100, 90};
    i32 faceCode = 3;
    FaceList faces{1, &faceRect, &faceCode, nullptr, nullptr, nullptr};

    explicit OrderRig(double step) {
        core.frames = frames;
        core.canvas = &canvas;
        core.maxFrames = 3;
        core.focal = 500.0;
        core.guideFrame = guideFrame;
        core.guideMaps = maps;
        core.guideMax = gmax;
        core.guideWidth = gw;
        core.guideHeight = gh;
        core.guideCount = 1;
        // Guide entry 0 belongs to frame 1, the neighbour that a guide for frame 2 is chained
        // from.
        guideFrame[0] = 1;
        canvas.core = &core;
        canvas.frameRects = rects;
        for (i32 k = 0; k < 3; ++k) {
            frames[k].rotFit = yawRot(step * k);
            frames[k].warpRot = frames[k].rotFit;
        }
        // A tilt about the x axis, a true rotation since 0.8 squared plus 0.6 squared is 1. It
        // makes frame 1's warpRot differ from its rotFit, so a result that ignored the neighbour's
        // warp would be noticed.
        frames[1].warpRot = Mat3{{1, 0, 0, 0, 0.8, -0.6, 0, 0.6, 0.8}};
        frames[0].faces = &faces;
        rect(0, IRect{-100, -60, 100, 60});
        rect(2, IRect{-80, -60, 40, 60});
    }
    void rect(i32 k, const IRect& r) {
        // Tests call this again for a slot that is already filled, so the old spans are released
        // first; on the first call the table is still zeroed.
        edgeTableFree(&rects[k], nullptr);
        rects[k].rect = r;
        EXPECT_EQ(0, edgeTableCreate(&rects[k], &r, nullptr));
        for (i32 y = 0; y < r.bottom - r.top; ++y) {
            rects[k].rows[2 * y] = r.left;
            rects[k].rows[2 * y + 1] = r.right - 1;
        }
    }
    ~OrderRig() {
        for (EdgeTable& t : rects) edgeTableFree(&t, nullptr);
        // Maps stored in the guide table are released here, including one that layoutOrder adds,
        // so the tests must not free the map they get back.
        for (i16* m : maps) poolFree(nullptr, m);
    }
};

}  // namespace

TEST(Layout, OrderBuildsASeamGuideTwoPlacesBesideTheFirstFrame) {
    // Frames 2, 1, 0 in yaw order: frame 2 lies two places left of frame 0.
    // Face half-resolution left -20 against the footprint's -40: n = 6; code
    // 3 marks runs of 5, 4, .. 1 cells from map column 1 in the bottom rows.
    for (const bool left : {true, false}) {
        SCOPED_TRACE(left ? "left" : "right");
        // Frame k has yaw step * k and lies at -F * yaw, so a step of 0.2 puts frame 2 at -500 *
        // 0.4 = -200, left of frame 0. The negative step mirrors the order.
        OrderRig rig(left ? 0.2 : -0.2);
        u64 flag = 7;
        i16* map = nullptr;
        ASSERT_EQ(0, layoutOrder(&rig.core, 2, &flag, &map, nullptr));
        EXPECT_EQ(1u, flag);
        ASSERT_NE(nullptr, map);
        // The new guide is appended as entry 1 behind the existing one, and the map returned is
        // the very pointer kept in the table.
        ASSERT_EQ(2, rig.core.guideCount);
        EXPECT_EQ(2, rig.guideFrame[1]);
        EXPECT_EQ(map, rig.maps[1]);
        EXPECT_EQ(60, rig.gw[1]);
        EXPECT_EQ(60, rig.gh[1]);
        EXPECT_EQ(60, rig.gmax[1]);  // largest distance 113 is cut to the height
        const i32 w = 60;
        if (left) {
            // The longest run fills columns 1 to 5 of row 59, and the shortest is column 1 alone
            // in row 55. Marked cells have distance 0, so their neighbours (2, 55) and (0, 59)
            // read 1.
            EXPECT_EQ(0, map[59 * w + 5]);
            EXPECT_EQ(0, map[55 * w + 1]);
            EXPECT_EQ(1, map[55 * w + 2]);
            EXPECT_EQ(1, map[59 * w + 0]);
        } else {
            // On the right the pattern is turned upside down: row 1 has columns 1 to 4 and row 4
            // just column 1. The run of five would fall on row 0, so that row holds distances
            // instead.
            EXPECT_EQ(1, map[0 * w + 1]);  // row 0 is never marked
            EXPECT_EQ(0, map[1 * w + 4]);
            EXPECT_EQ(1, map[1 * w + 5]);
            EXPECT_EQ(0, map[4 * w + 1]);
        }
        // The corner farthest from the runs. For the left case it is 58 + 55 = 113 from cell (1,
        // 55), above the limit, and reads 60.
        EXPECT_EQ(60, map[(left ? 0 : 59) * w + 59]);
        // The warp rotation is rechained from the neighbour.
        Mat3 t;
        mat3Transpose(&t, &rig.frames[1].rotFit);
        // Takes the relative turn between the fitted rotations of frames 1 and 2 and applies it
        // behind frame 1's warp rotation: warp 1 times the transpose of fit 1 times fit 2. The
        // fixed-point copy must be updated with it.
        const Mat3 a = mat3Mul(&rig.frames[1].warpRot, &t);
        const Mat3 want = mat3Mul(&a, &rig.frames[2].rotFit);
        i32 q[9];
        mat3ToQ12(q, &want);
        for (int k = 0; k < 9; ++k) {
            EXPECT_NEAR(want.m[k], rig.frames[2].warpRot.m[k], 1e-12);
            EXPECT_EQ(q[k], rig.frames[2].warpRotQ12[k]);
        }
        // A second call for the same frame builds nothing more.
        ASSERT_EQ(0, layoutOrder(&rig.core, 2, &flag, &map, nullptr));
        EXPECT_EQ(0u, flag);
        // The output pointer is reset to null although the map from the first call still exists in
        // the table, so a caller needing it later must look there.
        EXPECT_EQ(nullptr, map);
        EXPECT_EQ(2, rig.core.guideCount);
    }
}

TEST(Layout, OrderBuildsNothingOutsideItsCases) {
    struct Case {
        const char* what;
        i32 index;
        double step;
        bool faces, neighbourEntry;
        i32 code, footLeft;
        // The last two cases expect 1 with a null map and an unchanged guide count, so the flag by
        // itself does not tell that a guide was built.
        u64 flag;
    };
    const Case cases[] = {
        {"second frame", 1, 0.2, true, true, 3, -80, 0},
        {"frame 0 without faces", 2, 0.2, false, true, 3, -80, 0},
        {"neighbour without an entry", 2, 0.2, true, false, 3, -80, 0},
        {"new frame not two places away", 2, 0.0, true, true, 3, -80, 0},
        {"face too near the footprint's edge", 2, 0.2, true, true, 3, -40, 0},
        {"runs outside the first columns", 2, 0.2, true, true, 2, -80, 1},
        {"face code 12 marks nothing", 2, 0.2, true, true, 12, -80, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrderRig rig(c.step);
        if (c.step == 0.0) {  // frames 0, 2, 1: frame 2 right beside frame 0
            // With these yaws frame 0 lies at 0, frame 2 at +100 and frame 1 at +200, so frame 2
            // is one place from frame 0 instead of two.
            rig.frames[1].rotFit = yawRot(-0.4);
            rig.frames[2].rotFit = yawRot(-0.2);
        }
        if (!c.faces) rig.frames[0].faces = nullptr;
        // Giving the single entry to frame 0 leaves frame 1 without one.
        if (!c.neighbourEntry) rig.guideFrame[0] = 0;
        // The face list holds a pointer to faceCode, so changing the member after construction is
        // enough.
        rig.faceCode = c.code;
        rig.rect(2, IRect{c.footLeft, -60, 40, 60});
        u64 flag = 7;
        i16* map = rig.maps[5];
        ASSERT_EQ(0, layoutOrder(&rig.core, c.index, &flag, &map, nullptr));
        EXPECT_EQ(c.flag, flag);
        EXPECT_EQ(nullptr, map);
        EXPECT_EQ(1, rig.core.guideCount);
    }
    OrderRig rig(0.2);
    u64 flag;
    i16* map;
    EXPECT_EQ(2, layoutOrder(nullptr, 2, &flag, &map, nullptr));
    // maxFrames is 3, so index 3 is the first one refused.
    EXPECT_EQ(2, layoutOrder(&rig.core, 3, &flag, &map, nullptr));
}
