/*
 * Checks the steps that decide where corners are looked for and which are kept: choosing the frame
 * with the larger face, detecting under a cap per half, cutting a region at a face, filtering
 * corners round a face, and cutting an overlap into grid cells. Noise images supply plenty of
 * corners, so the caps and borders really take effect. The face and image helpers lend pointers
 * into vectors owned by the test, while corner lists and grid arrays come back owned by the test
 * and are freed with poolFree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "stitch/core/sweep.h"
#include "stitch/register/corners_fast.h"
#include "stitch/register/pair_regions.h"

namespace {

struct Faces {
    std::vector<IRect> rects;
    std::vector<i32> orient;
    FaceList list;
    // list points into the two member vectors, so a copy of a Faces would refer to the arrays of
    // the original. Rectangles and orientations are parallel and must have equal length, since
    // count is taken from rects alone.
    Faces(std::vector<IRect> r, std::vector<i32> o) : rects(r), orient(o) {
        std::memset(&list, 0, sizeof list);
        list.count = static_cast<i32>(rects.size());
        list.rects = rects.data();
        list.orientations = orient.data();
    }
};

TEST(PairRegions, LargestFaces) {
    Faces none({}, {});
    Faces small({{0, 0, 10, 10}}, {1});
    Faces big({{0, 0, 5, 5}, {0, 0, 20, 20}}, {1, 1});
    Faces same({{50, 50, 60, 60}}, {2});
    // The result is 1 or 2 for the side with the larger face and 0 when neither has one. The
    // larger face of big comes second in its list, so the whole list has to be searched. Equal
    // areas, 10 x 10 on both sides, go to 2.
    struct Case {
        const FaceList *a, *b;
        i32 want;
    } cases[] = {
        {&none.list, &none.list, 0},  {&big.list, &small.list, 1},  {&small.list, &big.list, 2},
        {&small.list, &same.list, 2}, {&none.list, &small.list, 2}, {&small.list, &none.list, 1},
    };
    for (auto& c : cases) {
        i32 out = -1;
        ASSERT_EQ(pairLargestFaces(c.a, c.b, &out), 0);
        EXPECT_EQ(out, c.want);
    }
}

// Random speckle: thousands of FAST corners at low thresholds.
std::vector<u8> speckle(i32 w, i32 h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<u8> px(static_cast<size_t>(w) * h);
    for (auto& p : px) p = static_cast<u8>(rng() & 255);
    return px;
}

PlaneImage greyOf(std::vector<u8>& px, i32 w, i32 h) {
    // Borrows px without copying: the vector must outlive the image and must not be resized
    // meanwhile.
    PlaneImage g;
    std::memset(&g, 0, sizeof g);
    g.format = PLN_FMT_GREY, g.width = w, g.height = h, g.plane[0] = px.data(), g.pitch[0] = w;
    return g;
}

TEST(PairRegions, AdaptiveDetectionCapsEachHalf) {
    const i32 w = 320, h = 200;
    auto px = speckle(w, h, 7);
    PlaneImage g = greyOf(px, w, h);
    for (u64 split : {0u, 1u}) {
        i32 n = 0;
        // The cap of 150 applies to each half, so the list may hold up to 300. split 0 halves the
        // image left and right, split 1 top and bottom.
        IPoint* list = pairDetectAdaptive(&g, 150, &n, split, 0, {0, 0}, {0, 0}, nullptr);
        ASSERT_NE(list, nullptr);
        i32 first = 0, second = 0;
        for (i32 k = 0; k < n; ++k) {
            i32 v = split ? list[k].y : list[k].x, half = split ? h / 2 : w / 2;
            (v < half ? first : second)++;
        }
        EXPECT_LE(first, 150);
        EXPECT_LE(second, 150);
        EXPECT_GT(first, 0);
        EXPECT_GT(second, 0);
        // The threshold stopped at the first step of 10 that fits the cap.
        i32 raw = 0;
        // Runs the plain detector on the first half alone, 160 x 200 or 320 x 100, with the row
        // pitch still that of the full image. More than 150 corners at threshold 10 prove that the
        // adaptive search had to go higher.
        IPoint* r = fastDetectNonmax(px.data(), w / 2 * (split ? 2 : 1), split ? h / 2 : h, w, 10,
                                     &raw);
        EXPECT_GT(raw, 150);
        poolFree(nullptr, r);
        poolFree(nullptr, list);
    }
}

TEST(PairRegions, AdaptiveRegionHalvesAndOrigin) {
    const i32 w = 300, h = 120;
    auto px = speckle(w, h, 3);
    PlaneImage g = greyOf(px, w, h);
    // An odd width of 101 still gives halves of 101 / 2 = 50 pixels, so the last column is not
    // searched and both widths obey the same bounds.
    for (i32 rw : {100, 101}) {
        i32 n = 0;
        // The cap of 10000 equals the pixel count of a 100 x 100 region, so it cannot cut the list
        // and the positions alone are tested.
        IPoint* list = pairDetectAdaptive(&g, 10000, &n, 0, 1, {40, 10}, {40 + rw, 110}, nullptr);
        ASSERT_NE(list, nullptr);
        // Relative to the region; halves of 50 pixels each, borders of FAST excluded.
        for (i32 k = 0; k < n; ++k) {
            EXPECT_GE(list[k].x, 5);
            EXPECT_LT(list[k].x, 95);
            // Each half is detected as an image of its own and loses its border, which leaves a
            // gap of 5 pixels on either side of the seam at 50.
            EXPECT_FALSE(list[k].x >= 45 && list[k].x < 55) << list[k].x;
        }
        poolFree(nullptr, list);
    }
    // A region one pixel wider than the image is refused with a null list, and n must drop from 7
    // to 0.
    i32 n = 7;
    EXPECT_EQ(pairDetectAdaptive(&g, 100, &n, 0, 1, {0, 0}, {w + 1, h}, nullptr), nullptr);
    EXPECT_EQ(n, 0);
}

TEST(PairRegions, FaceRegionCutsAtTheFace) {
    const i32 w = 256, h = 160;
    auto px = speckle(w, h, 11);
    PlaneImage g = greyOf(px, w, h);
    // Vertical sweep, orientation 2: corners only right of the face (level 1).
    Faces a({{100, 20, 200, 120}}, {2});
    i32 n = 0;
    IPoint* list = pairFaceRegion(&g, &a.list, &n, 0, 1, 0, nullptr, {0, 0}, {w, h}, 1, nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_GT(n, 0);
    // Face rectangles are in level 0 pixels. At level 1 the right edge 200 becomes 200 / 2 = 100,
    // the first column where corners may lie.
    for (i32 k = 0; k < n; ++k) EXPECT_GE(list[k].x, 100);
    poolFree(nullptr, list);
    // Without A, B's orientation 3 halves the region to its left half.
    Faces b({{0, 0, 4, 4}}, {3});
    list = pairFaceRegion(&g, nullptr, &n, 0, 0, 1, &b.list, {0, 0}, {w, h}, 1, nullptr);
    ASSERT_NE(list, nullptr);
    for (i32 k = 0; k < n; ++k) EXPECT_LT(list[k].x, w / 2);
    poolFree(nullptr, list);
}

TEST(PairRegions, FaceFilterBoxAndBand) {
    // Face 40..80 x 20..60 at level 0, orientation 2: box x 27..85, band x >= 85.
    Faces f({{40, 20, 80, 60}}, {2});
    std::vector<IPoint> c = {{10, 10}, {50, 30}, {30, 40}, {90, 5},  {84, 100}, {20, 90},
                             {5, 5},   {12, 70}, {15, 15}, {22, 33}, {26, 40},  {1, 99}};
    std::vector<IPoint> a(c.size()), b(c.size());
    i32 n = static_cast<i32>(c.size()), na = -1, nb = -1;
    pairFaceFilter(c.data(), &n, a.data(), &na, b.data(), &nb, &f.list, 0, 160, 120, 0, 0, 0, 0);
    // Three corners leave the list: (50, 30) and (30, 40) in the box, and (90, 5) in the band.
    // (26, 40) and (84, 100) stay because they lie one pixel short of the box and of the band. The
    // survivors keep their order.
    std::vector<IPoint> want = {{10, 10}, {84, 100}, {20, 90}, {5, 5}, {12, 70},
                                {15, 15}, {22, 33},  {26, 40}, {1, 99}};
    ASSERT_EQ(n, static_cast<i32>(want.size()));
    for (i32 k = 0; k < n; ++k) EXPECT_TRUE(c[k].x == want[k].x && c[k].y == want[k].y) << k;
    EXPECT_EQ(na, 3);
    EXPECT_EQ(nb, 1);
    EXPECT_EQ(b[0].x, 90);
}

TEST(PairRegions, FaceFilterKeepsTheListWholeWithFewCornersOutside) {
    Faces f({{0, 0, 100, 100}}, {2});
    // Three corners lie on the face and three to its right, so filtering would leave three at
    // most. The list then stays as it was, because too few corners would be worse than some on a
    // face.
    std::vector<IPoint> c = {{10, 10}, {20, 20}, {30, 30}, {150, 10}, {150, 20}, {150, 30}};
    i32 n = 6, na = -1;
    std::vector<IPoint> a(6);
    pairFaceFilter(c.data(), &n, a.data(), &na, nullptr, nullptr, &f.list, 0, 200, 100, 0, 1, 0, 0);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(c[3].x, 150);
}

TEST(PairRegions, FaceFilterSkipsSmallFacesAfterTheFirstFrame) {
    Faces f({{10, 10, 14, 14}}, {1});
    std::vector<IPoint> c = {{12, 12}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}};
    i32 n = 8;
    // The two calls differ in one argument, 1 and then 0. With 1 the 4 x 4 face is ignored; with 0
    // it counts and takes out (12, 12). The first call leaves the list whole, so the second can
    // reuse it.
    pairFaceFilter(c.data(), &n, nullptr, nullptr, nullptr, nullptr, &f.list, 0, 200, 200, 0, 1, 0,
                   0);
    EXPECT_EQ(n, 8);
    pairFaceFilter(c.data(), &n, nullptr, nullptr, nullptr, nullptr, &f.list, 0, 200, 200, 0, 0, 0,
                   0);
    EXPECT_EQ(n, 7);
}

TEST(PairRegions, GridCuts) {
    SweepFrameRec rec;
    std::memset(&rec, 0, sizeof rec);
    IRect* cells = nullptr;
    i32 n = 0, cols = 0, rows = 0, *cc = nullptr, *rc = nullptr;
    ASSERT_EQ(pairGridCuts(nullptr, 1, &rec, {10, 20}, {210, 150}, {0, 0}, {200, 90}, &cells, &n,
                           &cols, &rows, &cc, &rc),
              0);
    EXPECT_EQ(cols, 4);
    EXPECT_EQ(rows, 2);
    // Columns start at 10 and step by 64, with a last one of 8 pixels from 202 to 210. Rows are
    // cut at 84, and the second runs 66 pixels to the region's end at 150. That makes 4 x 2 = 8
    // cells, and cell 7 is the bottom right one.
    const i32 wantC[] = {10, 74, 138, 202, 210}, wantR[] = {20, 84, 150};
    for (i32 k = 0; k < 5; ++k) EXPECT_EQ(cc[k], wantC[k]);
    for (i32 k = 0; k < 3; ++k) EXPECT_EQ(rc[k], wantR[k]);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(cells[7].left, 202);
    EXPECT_EQ(cells[7].bottom, 150);
    EXPECT_EQ(rec.gridCells, 8);
    EXPECT_EQ(rec.gridSlots, 8);
    EXPECT_EQ(rec.gridCellSize[0], 64);
    EXPECT_EQ(rec.gridColCuts, cc);
    poolFree(nullptr, cells);
    // rec.gridColCuts is this same array, so it is freed once, through cc, and the record must not
    // be used for it afterwards.
    poolFree(nullptr, cc);
    poolFree(nullptr, rc);
    // Widths differ in a vertical sweep; heights in a horizontal one.
    EXPECT_EQ(pairGridCuts(nullptr, 1, nullptr, {0, 0}, {200, 90}, {0, 0}, {199, 90}, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr),
              2);
    EXPECT_EQ(pairGridCuts(nullptr, 0, nullptr, {0, 0}, {200, 90}, {0, 0}, {199, 91}, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr),
              2);
    // A width of 4000 needs more than 60 columns of 64 pixels, whose rectangles and cuts do not
    // fit into 1024 bytes, so the call reports 4.
    std::vector<u8> block(1024);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pairGridCuts(pool, 1, nullptr, {0, 0}, {4000, 4000}, {0, 0}, {4000, 10}, &cells, &n,
                           &cols, &rows, &cc, &rc),
              4);
    poolDestroy(pool);
}

}  // namespace
