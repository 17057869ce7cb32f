/*
 * Checks the stages that turn two corner lists into matched pixel pairs: the displacement window,
 * the patch correlation, the rotation RANSAC, the overlap rectangles and two entry points that
 * hand back a finished match list. Inputs are seeded random or laid out by hand, so the expected
 * survivors can be counted beforehand. Image, descriptor and frame records here hold bare pointers
 * into vectors and local arrays of the test, which must stay alive and keep their size during the
 * calls. A returned match list belongs to the test and goes back through poolFree to the pool that
 * was passed in, null included.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "geom.h"
#include "stitch/core/sweep.h"
#include "stitch/register/corners_fast.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/pair_match.h"
#include "stitch/register/regtest.h"

namespace {

// An image together with its pixels. img.plane[0] points into px, so a copied Grey would still
// refer to the pixels of the source, and resizing px would leave the pointer dangling.
struct Grey {
    std::vector<u8> px;
    PlaneImage img = {};
    // The cast comes before the product so that the size is computed in size_t. With flat set the
    // seed has no effect and each pixel stays 77, an image of zero variance.
    Grey(int w, int h, unsigned seed, bool flat = false) : px(static_cast<size_t>(w) * h, 77) {
        std::mt19937 g(seed);
        if (!flat)
            for (auto& v : px) v = static_cast<u8>(g() & 255);
        img.width = w;
        img.height = h;
        img.plane[0] = px.data();
        img.pitch[0] = w;
    }
};

// Plain two-pass correlation over the valid positions.
double nccRef(const Grey& a, const Grey& b, IPoint pa, IPoint pb) {
    // Gathers the samples first and takes the means in a second pass, which keeps the reference
    // simple enough to check by eye. The window is 11 x 11, so at most 121 samples per image.
    std::vector<double> va, vb;
    for (int oy = -5; oy <= 5; ++oy)
        for (int ox = -5; ox <= 5; ++ox) {
            int xa = pa.x + ox, ya = pa.y + oy, xb = pb.x + ox, yb = pb.y + oy;
            // Row 0 and column 0 count as invalid, and a position is dropped from both patches
            // when either image lacks it, so va and vb stay aligned. For (0, 0) against (3, 2) the
            // offsets 1..5 remain on each axis, which makes 25 samples.
            if (xa < 1 || ya < 1 || xb < 1 || yb < 1) continue;
            if (xa >= a.img.width || ya >= a.img.height || xb >= b.img.width || yb >= b.img.height)
                continue;
            va.push_back(a.px[static_cast<size_t>(ya) * a.img.width + xa]);
            vb.push_back(b.px[static_cast<size_t>(yb) * b.img.width + xb]);
        }
    if (va.empty()) return 0;
    double ma = 0, mb = 0;
    for (size_t k = 0; k < va.size(); ++k) ma += va[k], mb += vb[k];
    ma /= va.size(), mb /= vb.size();
    double saa = 0, sbb = 0, sab = 0;
    for (size_t k = 0; k < va.size(); ++k) {
        saa += (va[k] - ma) * (va[k] - ma);
        sbb += (vb[k] - mb) * (vb[k] - mb);
        sab += (va[k] - ma) * (vb[k] - mb);
    }
    // A patch without contrast has no defined correlation. Returning 0 avoids a division by zero
    // and is the value the flat image case expects.
    if (saa <= 1e-5 || sbb <= 1e-5) return 0;
    return sab / std::sqrt(saa * sbb);
}

}  // namespace

TEST(PairOffsetWindowFilter, WindowsAndOneWidening) {
    // Triple k pairs corner A[k] with B[k]; B sits at the origin, A at the
    // displacement. n1 triples at dx (across a vertical sweep) 100, n2 at 300.
    const struct {
        // The rows with 40 and 50 passing triples lie on either side of the count at which the
        // filter stops widening. In the first row the 5 triples at 300 fail against 200 and pass
        // against 400, hence 45. The last row makes sure that an empty list stays empty.
        u64 vertical;
        int n1, n2;
        int want;
    } cases[] = {
        {1, 40, 5, 45},  // 40 pass: across tolerance 200 becomes 400 once
        {1, 50, 5, 50},  // 50 pass: not widened
        {0, 40, 5, 40},  // horizontal: dx 300 exceeds d = 200, c widened only
        {1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<IPoint> A, B;
        std::vector<MatchTriple> t;
        for (int k = 0; k < c.n1 + c.n2; ++k) {
            const int dx = k < c.n1 ? 100 : 300;
            A.push_back({dx / 2, 10});  // level 1: displacement doubled
            B.push_back({0, 10});
            // The distance equals the position in the list, so the strictly rising distances
            // checked below prove that the filter compacts without reordering.
            t.push_back({k, k, k});
        }
        i32 n = static_cast<i32>(t.size());
        // The level argument 1 doubles the corner coordinates before the comparison: a corner at x
        // = 50 gives the displacement 100. n goes in as the list length and comes out as the
        // number of survivors.
        pairOffsetWindowFilter(t.data(), &n, A.data(), B.data(), {0, 0}, {0, 0}, c.vertical, 1, 600,
                               200, 100, 200);
        EXPECT_EQ(n, c.want) << c.vertical << " " << c.n1;
        for (int k = 1; k < n; ++k) EXPECT_LT(t[k - 1].distance, t[k].distance);  // order kept
    }
}

TEST(PairOffsetWindowFilter, ExpectedDisplacementFromOffsets) {
    // e = offI - offJ = (0, 500): along a vertical sweep |dy - 500| < 600.
    std::vector<IPoint> A = {{0, 500}, {0, 1000}, {0, 1200}, {0, -200}};
    // With B at the origin the displacements are the A points themselves. Their distances from the
    // expected 500 are 0, 500, 700 and 700, so the first two pass the limit of 600, and the last
    // two show that it holds on both sides.
    std::vector<IPoint> B(4, IPoint{0, 0});
    std::vector<MatchTriple> t = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    i32 n = 4;
    pairOffsetWindowFilter(t.data(), &n, A.data(), B.data(), {0, 100}, {0, 600}, 1, 0, 600, 200,
                           100, 200);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(t[0].indexA, 0);
    EXPECT_EQ(t[1].indexA, 1);
    // n is set to 3 again so that the zero has to come from the call: a missing triple list must
    // clear the count, not leave it.
    n = 3;
    pairOffsetWindowFilter(nullptr, &n, A.data(), B.data(), {0, 0}, {0, 0}, 1, 0, 1, 1, 1, 1);
    EXPECT_EQ(n, 0);
}

TEST(PairPatchNcc, MatchesPlainReference) {
    // The two seeds make a and b unrelated outside the copied block, so high correlation can come
    // only from that block.
    Grey a(40, 30, 1), b(40, 30, 2), flat(40, 30, 0, true);
    // b partly a copy of a, shifted by (3, 2).
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            if (x >= 3 && y >= 2 && x < 25) b.px[y * 40 + x] = a.px[(y - 2) * 40 + x - 3];
    // The points cover a full window on the copy, windows clipped at the top left and bottom
    // right, and unrelated content. For (38, 28) against (39, 29) the offsets -5..0 are valid on
    // both axes, 36 samples.
    const struct {
        IPoint pa, pb;
    } pts[] = {{{10, 10}, {13, 12}},
               {{0, 0}, {3, 2}},
               {{2, 3}, {30, 20}},
               {{38, 28}, {39, 29}},
               {{10, 10}, {20, 12}}};
    for (const auto& p : pts)
        EXPECT_NEAR(pairPatchNcc(&a.img, &b.img, p.pa, p.pb), nccRef(a, b, p.pa, p.pb), 1e-12);
    // The window round (13, 12) spans x 8..18 and y 7..17, wholly inside the copied block, so both
    // patches are identical and the score is 1 up to rounding.
    EXPECT_NEAR(pairPatchNcc(&a.img, &b.img, {10, 10}, {13, 12}), 1.0, 1e-12);
    EXPECT_EQ(pairPatchNcc(&a.img, &flat.img, {10, 10}, {10, 10}), 0.0);
    EXPECT_EQ(pairPatchNcc(&a.img, &b.img, {-20, 10}, {10, 10}), 0.0);  // no valid position
    EXPECT_EQ(pairPatchNcc(nullptr, &b.img, {10, 10}, {10, 10}), 0.0);
}

namespace {

// The principal point is the centre of a 480 x 360 frame, (480 - 1) / 2 and (360 - 1) / 2. The
// cell arithmetic in the RANSAC test uses the same frame size.
const double kF = 400, kCx = 239.5, kCy = 179.5;

// Pairs from a rotation: A = projection of B.
std::vector<PairMatch> rotScene(const Mat3& R, const std::vector<IPoint>& bs) {
    // Projected points are whole pixels, so even a true pair fits the rotation only to about a
    // pixel. The RANSAC under test has to tolerate that error.
    std::vector<PairMatch> v;
    for (IPoint b : bs) {
        IPoint a = mat3ProjectPoint(&R, b, kF, kCx, kCy, kCx, kCy);
        v.push_back({a.x, a.y, b.x, b.y});
    }
    return v;
}

std::vector<IPoint> spreadPoints(int n, unsigned seed) {
    // Gives x in 40..439 and y in 30..329, inside the 480 x 360 frame with a margin. The output of
    // mt19937 is fixed by the standard, so a seed yields the same points on every platform.
    std::mt19937 g(seed);
    std::vector<IPoint> p;
    for (int k = 0; k < n; ++k)
        p.push_back({static_cast<i32>(40 + g() % 400), static_cast<i32>(30 + g() % 300)});
    return p;
}

}  // namespace

TEST(PairRansacRotation, KeepsInliersWithoutNearDuplicates) {
    // Four degrees about a nearly vertical axis moves the middle of the frame by about 400 x tan 4
    // = 28 pixels.
    const Mat3 R = regtest::rotAxisAngle(0, 1, 0.1, 4.0);
    std::vector<IPoint> bs = spreadPoints(40, 5);
    // Pair 40 is B[0] moved by (2, 2), pair 41 B[1] moved by (3, 3).
    bs.push_back({bs[0].x + 2, bs[0].y + 2});
    // The two additions bracket the duplicate distance: an offset of (2, 2) is merged with its
    // neighbour, while (3, 3) counts as a point of its own.
    bs.push_back({bs[1].x + 3, bs[1].y + 3});
    std::vector<PairMatch> v = rotScene(R, bs);
    // Outliers.
    for (int k = 0; k < 8; ++k) v.push_back({10 + 50 * k, 300 - 30 * k, 400 - 40 * k, 20 + 35 * k});
    // The call compacts v in place, so the full input of 50 pairs is kept here for the comparison
    // and for the second run.
    std::vector<PairMatch> all = v;
    i32 n = static_cast<i32>(v.size());
    ASSERT_TRUE(pairRansacRotation(v.data(), &n, nullptr, kCx, kCy, kCx, kCy, kF));
    // The 41 distinct inliers stay, in order; the (2, 2) near duplicate goes.
    ASSERT_EQ(n, 41);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(v[k].xB, all[k].xB) << k;
    // Pair 40 was dropped as a duplicate, so pair 41 moves up into its slot.
    EXPECT_EQ(v[40].xB, all[41].xB);

    std::vector<i32> cells;
    // Cell number on a grid of 4 columns and 3 rows, row first, by integer division. The point
    // (130, 125) has row 125 * 3 / 360 = 1 and column 130 * 4 / 480 = 1, so cell 1 * 4 + 1 = 5.
    for (auto& p : all) cells.push_back((p.yB * 3 / 360) * 4 + p.xB * 4 / 480);
    std::vector<i32> cellsA;
    for (auto& p : all) cellsA.push_back((p.yA * 3 / 360) * 4 + p.xA * 4 / 480);
    v = all;
    n = static_cast<i32>(v.size());
    // The cells of the A points go in before those of the B points, both indexed like the
    // unfiltered list, which is why v and n are restored first.
    EXPECT_TRUE(pairRansacRotationGrid(v.data(), &n, 0, cellsA.data(), cells.data(), 12, 4, 3, kCx,
                                       kCy, kCx, kCy, kF, nullptr));
    // The grid variant is held to a range, not an exact count; 41 is the number of distinct
    // inliers, so a larger result would mean an outlier or a duplicate got in.
    EXPECT_GE(n, 35);
    EXPECT_LE(n, 41);
}

TEST(PairRansacRotation, TwoKeptPairsFailAndAreReported) {
    const Mat3 R = regtest::rotAxisAngle(0, 1, 0, 3.0);
    // Three well spread points, each with near copies: only three distinct.
    std::vector<IPoint> bs = {{60, 60}, {400, 80}, {61, 61}, {401, 81}, {62, 60}, {400, 82}};
    std::vector<PairMatch> v = rotScene(R, bs);
    i32 n = static_cast<i32>(v.size());
    EXPECT_FALSE(pairRansacRotation(v.data(), &n, nullptr, kCx, kCy, kCx, kCy, kF));
    // Failure still reports how many pairs were kept, so a caller must go by the return value and
    // not by a count above zero.
    EXPECT_EQ(n, 2);
    n = 0;
    EXPECT_FALSE(pairRansacRotation(v.data(), &n, nullptr, kCx, kCy, kCx, kCy, kF));
    EXPECT_EQ(n, 0);
}

TEST(PairSetOverlapRects, BothFramesCoordinates) {
    std::unique_ptr<SweepFrameRec> rec(new SweepFrameRec());
    // The last argument selects the slot: 1 fills pairOverlap[0] and 0 fills pairOverlap[1]. Entry
    // 0 of a slot is the overlap in one frame's pixels, entry 1 the same area in the other's. With
    // an offset of 300 that is x 300..1920 and x 0..1620, both 1620 wide.
    pairSetOverlapRects(rec.get(), 300, 0, 1920, 1080, 1920, 1080, 1);
    const IRect* o = rec->pairOverlap[0];
    EXPECT_EQ(o[0].left, 300);
    EXPECT_EQ(o[0].top, 0);
    EXPECT_EQ(o[0].right, 1920);
    EXPECT_EQ(o[0].bottom, 1080);
    EXPECT_EQ(o[1].left, 0);
    EXPECT_EQ(o[1].right, 1620);
    EXPECT_EQ(o[1].bottom, 1080);
    // A negative offset swaps the roles on that axis: x runs 0..980 in entry 0 and starts at 100
    // in entry 1. The axes are independent, so y still starts at 400 in entry 0 and ends at 1920 -
    // 400 = 1520 in entry 1.
    pairSetOverlapRects(rec.get(), -100, 400, 1080, 1920, 1080, 1920, 0);
    o = rec->pairOverlap[1];
    EXPECT_EQ(o[0].left, 0);
    EXPECT_EQ(o[0].top, 400);
    EXPECT_EQ(o[0].right, 980);
    EXPECT_EQ(o[1].left, 100);
    EXPECT_EQ(o[1].bottom, 1520);
    pairSetOverlapRects(rec.get(), 5000, 0, 1920, 1080, 1920, 1080, 1);  // no overlap: empty
    EXPECT_EQ(rec->pairOverlap[0][0].right - rec->pairOverlap[0][0].left, 0);
}

namespace {

// Owns descriptor rows and exposes them as the array of row pointers the matcher takes. finish()
// appends one pointer per row, so it is called once, after the last add(); a second call would
// list each row twice.
struct DescSet {
    std::vector<std::vector<u8>> rows;
    std::vector<u8*> ptrs;
    void add(const std::vector<u8>& d) { rows.push_back(d); }
    void finish() {
        for (auto& r : rows) ptrs.push_back(r.data());
    }
};

}  // namespace

TEST(PairMatchFeatures, ScreensSelectsAndRefusesTooFew) {
    std::unique_ptr<SweepCore> core(new SweepCore());
    core->vertical = 0;
    core->frameOffsets[1][0] = 0;  // e = 0
    std::mt19937 g(3);
    Grey ga(200, 120, 7), gb(200, 120, 7);
    PlaneImage* pyrA[1] = {&ga.img};
    PlaneImage* pyrB[1] = {&gb.img};
    std::unique_ptr<SweepFrameRec> recJ(new SweepFrameRec()), recI(new SweepFrameRec());
    recJ->pyramid = pyrA;
    recI->pyramid = pyrB;
    // 20 corners in both frames at the same place with equal descriptors,
    // 5 more whose match is 400 pixels off (screened out).
    std::vector<IPoint> A, B;
    DescSet dA, dB;
    for (int k = 0; k < 25; ++k) {
        std::vector<u8> d(32);
        for (auto& v : d) v = static_cast<u8>(g());
        IPoint p = {static_cast<i32>(10 + (k % 5) * 35), static_cast<i32>(10 + (k / 5) * 20)};
        A.push_back(p);
        B.push_back(k < 20 ? p : IPoint{p.x, p.y});
        // The descriptor still matches perfectly, so displacement is what tells these five apart:
        // 400 pixels where the offsets predict 0.
        if (k >= 20) A.back().x += 400;
        dA.add(d);
        dB.add(d);
    }
    dA.finish();
    dB.finish();
    i32 cnt = -1;
    PairMatch* list = nullptr;
    int rc = pairMatchFeatures(core.get(), nullptr, 0, 1, 0, A.data(), B.data(), dA.ptrs.data(),
                               dB.ptrs.data(), 25, 25, recJ.get(), recI.get(), 0, &cnt, &list);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(cnt, 20);
    for (int k = 0; k < cnt; ++k) {
        EXPECT_EQ(list[k].xA, list[k].xB);
        EXPECT_EQ(list[k].yA, list[k].yB);
    }
    poolFree(nullptr, list);
    // Five corners only: too few.
    rc = pairMatchFeatures(core.get(), nullptr, 0, 1, 0, A.data(), B.data(), dA.ptrs.data(),
                           dB.ptrs.data(), 5, 5, recJ.get(), recI.get(), 0, &cnt, &list);
    // cnt still holds 20 and list the freed pointer of the first run, so these checks prove that a
    // refusal resets both outputs.
    EXPECT_EQ(rc, PAIR_TOO_FEW);
    EXPECT_EQ(cnt, 0);
    EXPECT_EQ(list, nullptr);
    rc = pairMatchFeatures(core.get(), nullptr, 0, 1, 0, A.data(), B.data(), dA.ptrs.data(),
                           dB.ptrs.data(), 0, 5, recJ.get(), recI.get(), 0, &cnt, &list);
    // An empty corner list is answered with code 4, distinct from the PAIR_TOO_FEW given for five
    // corners.
    EXPECT_EQ(rc, 4);
}

TEST(PairMatchVerifyFit, ShiftedSceneAndBlankWall) {
    regtest::Grey a = regtest::synthScene(480, 360, 11);
    regtest::Grey b = regtest::warpRotShift(a, 0, 6, 0);  // b(p) = a(p - (6, 0))
    regtest::Grey wall = regtest::makeGrey(480, 360, 90);
    PlaneImage ia = a.image(), ib = b.image(), iw = wall.image();
    std::unique_ptr<SweepCore> core(new SweepCore());
    core->focal = 400;
    // The offset agrees with the 6 pixel shift of the scene, so true pairs lie at the predicted
    // displacement.
    core->frameOffsets[1][0] = 6;
    i32 nA = 0, nB = 0;
    IPoint* ca = fastDetectNonmax(a.px.data(), 480, 360, 480, 20, &nA);
    IPoint* cb = fastDetectNonmax(b.px.data(), 480, 360, 480, 20, &nB);
    ASSERT_GT(nA, 50);
    ASSERT_GT(nB, 50);
    PairMatch* list = nullptr;
    i32 cnt = 0;
    int rc = pairMatchVerifyFit(core.get(), &list, ca, cb, &nA, &nB, &ia, &ib, 0, &cnt, 0, 1);
    ASSERT_EQ(rc, 0);
    ASSERT_GT(cnt, 5);
    for (int k = 0; k < cnt; ++k) {
        EXPECT_NEAR(list[k].xB - list[k].xA, 6, 1) << k;
        EXPECT_NEAR(list[k].yB - list[k].yA, 0, 1) << k;
    }
    poolFree(nullptr, list);
    // Blank wall: no corners, too few.
    i32 nW = 0;
    IPoint* cw = fastDetectNonmax(wall.px.data(), 480, 360, 480, 20, &nW);
    i32 nA2 = nA;
    rc = pairMatchVerifyFit(core.get(), &list, ca, cw, &nA2, &nW, &ia, &iw, 0, &cnt, 0, 1);
    EXPECT_EQ(rc, PAIR_TOO_FEW);
    EXPECT_EQ(cnt, 0);
    EXPECT_EQ(list, nullptr);
    poolFree(nullptr, cw);
    poolFree(nullptr, ca);
    poolFree(nullptr, cb);
    // The fit leaves its descriptor context in the core, where it outlives the call, so the test
    // releases it after the last run.
    OrbCtx* orb = static_cast<OrbCtx*>(core->orbContext);
    orbDestroy(&orb);
}

TEST(PairMatchFeatures, PerCellQuotaPassesSpareToNeighbours) {
    std::unique_ptr<SweepCore> core(new SweepCore());
    Grey ga(200, 120, 9), gb(200, 120, 9);
    PlaneImage* pyrA[1] = {&ga.img};
    PlaneImage* pyrB[1] = {&gb.img};
    std::unique_ptr<SweepFrameRec> recJ(new SweepFrameRec()), recI(new SweepFrameRec());
    recJ->pyramid = pyrA;
    recI->pyramid = pyrB;
    // Cuts hold one entry more than there are cells on the axis: {0, 100, 200} bounds two columns.
    // The grid is set on recJ, the A side, so the quota is counted by where the A corner lies.
    i32 colCuts[3] = {0, 100, 200}, rowCuts[2] = {0, 120};
    recJ->gridColCuts = colCuts;
    recJ->gridRowCuts = rowCuts;
    recJ->gridCols = 2;
    recJ->gridRows = 1;
    recJ->gridCells = 2;
    // 30 corners in the left cell, 4 in the right one; equal descriptors.
    std::mt19937 g(4);
    std::vector<IPoint> P;
    DescSet d;
    for (int k = 0; k < 34; ++k) {
        std::vector<u8> row(32);
        for (auto& v : row) v = static_cast<u8>(g());
        d.add(row);
        P.push_back(k < 30 ? IPoint{5 + (k % 6) * 15, 5 + (k / 6) * 20}
                           : IPoint{120 + (k - 30) * 15, 60});
    }
    d.finish();
    const struct {
        u64 perCell;
        int want, wantRight;
    } cases[] = {
        {1, 12, 4},  // budget min(34, 6 x 2), quota 6; the right cell's 2 spare go left
        {0, 34, 4},  // global
    };
    for (const auto& c : cases) {
        i32 cnt = 0;
        PairMatch* list = nullptr;
        ASSERT_EQ(pairMatchFeatures(core.get(), nullptr, 0, 1, 0, P.data(), P.data(), d.ptrs.data(),
                                    d.ptrs.data(), 34, 34, recJ.get(), recI.get(), c.perCell, &cnt,
                                    &list),
                  0);
        EXPECT_EQ(cnt, c.want);
        int right = 0;
        // 100 is the cut between the two columns, so this counts the matches of the right cell.
        for (int k = 0; k < cnt; ++k) right += list[k].xA >= 100;
        EXPECT_EQ(right, c.wantRight);
        poolFree(nullptr, list);
    }
}

// A matcher slice without memory yields no results, seen here as too few.
TEST(PairMatchFeatures, SmallPoolsFailCleanly) {
    std::unique_ptr<SweepCore> core(new SweepCore());
    Grey ga(200, 120, 9);
    PlaneImage* pyr[1] = {&ga.img};
    std::unique_ptr<SweepFrameRec> rec(new SweepFrameRec());
    rec->pyramid = pyr;
    std::mt19937 g(8);
    std::vector<IPoint> P;
    DescSet d;
    for (int k = 0; k < 40; ++k) {
        std::vector<u8> row(32);
        for (auto& v : row) v = static_cast<u8>(g());
        d.add(row);
        P.push_back({5 + (k % 8) * 20, 5 + (k / 8) * 20});
    }
    d.finish();
    bool sawFail = false, sawOk = false;
    for (u64 size : {4096u, 16384u, 65536u, 262144u, 1048576u, 4194304u}) {
        // The pool works inside this buffer, so poolDestroy has to run before mem leaves scope at
        // the end of the loop body.
        std::vector<u8> mem(size);
        LockedPool* pool = poolCreate(mem.data(), mem.size());
        ASSERT_NE(pool, nullptr);
        for (int rep = 0; rep < 3; ++rep) {  // the same outcome each time: nothing kept
            // Starting from -1 makes the zero expected after a failure a value the call itself
            // must write.
            i32 cnt = -1;
            PairMatch* list = nullptr;
            int rc = pairMatchFeatures(core.get(), pool, 0, 1, 0, P.data(), P.data(), d.ptrs.data(),
                                       d.ptrs.data(), 40, 40, rec.get(), rec.get(), 0, &cnt, &list);
            ASSERT_TRUE(rc == 0 || rc == 4 || rc == PAIR_TOO_FEW) << size << " " << rc;
            if (rc != 0) {
                EXPECT_EQ(list, nullptr);
                EXPECT_EQ(cnt, 0);
                sawFail = true;
            } else {
                EXPECT_EQ(cnt, 40);
                sawOk = true;
                // The list goes back to the pool it came from; otherwise the next repetition would
                // start with less room.
                poolFree(pool, list);
            }
        }
        poolDestroy(pool);
    }
    // Both outcomes must occur over the six sizes, or the loop would prove nothing about one of
    // them. If the matcher's memory need changes, the sizes have to keep spanning the point where
    // it first succeeds.
    EXPECT_TRUE(sawFail);
    EXPECT_TRUE(sawOk);
}
