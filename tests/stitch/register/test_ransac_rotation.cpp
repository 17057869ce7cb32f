/*
 * Tests rotation estimation from matched pixel pairs: scenes with a known rotation go in, and the
 * recovered model, inlier flags, return codes and live allocations are checked. makeScene builds
 * the pairs, and runPlain takes them through init, run, flag reading and release, in that order
 * because release drops the flags. The model maps B points onto A points. Errors are squared pixel
 * distances, and a pair is an inlier when its error is strictly below the threshold. Sampling
 * draws from the global std::rand, which init reseeds, so other users of rand must stay out of a
 * run.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "geom.h"
#include "lockpool.h"
#include "stitch/register/ransac_rotation.h"
#include "stitch/register/rotation_fit.h"
#include "stitch/register/regtest.h"
#include "vzbase.h"

using regtest::rotAngleBetween;
using regtest::rotAxisAngle;

namespace {

const double kF = 400, kCx = 239.5, kCy = 179.5;  // a 480 x 360 level

// ptrs holds addresses of elements of pairs, so finish() must run again after anything that
// reallocates or resizes pairs. Moving a Scene keeps the addresses valid; a copy would still point
// into the original.
struct Scene {
    std::vector<PairMatch> pairs;
    std::vector<const PairMatch*> ptrs;
    std::vector<i32> cellsA, cellsB;
    void finish() {
        ptrs.clear();
        for (auto& p : pairs) ptrs.push_back(&p);
    }
};

// n pairs: a fraction of outliers at random, the rest A = projection of B
// through R0, with optional uniform pixel noise on A.
Scene makeScene(const Mat3& R0, int n, double outliers, double noise, unsigned seed) {
    Scene s;
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> ux(10, 469), uy(10, 349);
    std::uniform_real_distribution<double> un(-noise, noise);
    int bad = static_cast<int>(std::lround(n * outliers));
    while (static_cast<int>(s.pairs.size()) < n) {
        IPoint b = {ux(g), uy(g)};
        IPoint a = mat3ProjectPoint(&R0, b, kF, kCx, kCy, kCx, kCy);
        // Points that leave the 480 x 360 frame of A are redrawn, so a rotation that turns the
        // whole frame out of view would keep this loop running. Noise comes after this check and
        // can move a point up to 2 pixels past the edge when noise is 1.5.
        if (a.x < 0 || a.x >= 480 || a.y < 0 || a.y >= 360) continue;
        if (noise > 0) {
            a.x += static_cast<i32>(std::lround(un(g)));
            a.y += static_cast<i32>(std::lround(un(g)));
        }
        s.pairs.push_back({a.x, a.y, b.x, b.y});
    }
    for (int k = 0; k < bad; ++k) {
        // Indices are drawn with replacement, so at most bad distinct pairs become outliers. Only
        // the A point is replaced; B stays as it was.
        int i = static_cast<int>(g() % n);
        s.pairs[i].xA = ux(g);
        s.pairs[i].yA = uy(g);
    }
    std::shuffle(s.pairs.begin(), s.pairs.end(), g);
    for (auto& p : s.pairs) {
        // Cells are 120 x 120 pixels, numbered row by row in 4 columns and 3 rows: (250, 130) is
        // in column 2 of row 1, so cell 6. This follows the outlier step so that the cells match
        // the final points.
        s.cellsA.push_back((p.yA * 3 / 360) * 4 + p.xA * 4 / 480);
        s.cellsB.push_back((p.yB * 3 / 360) * 4 + p.xB * 4 / 480);
    }
    s.finish();
    return s;
}

// 16 * 240.5 / 40 = 96.2, truncated to 96. As a squared distance this allows an error of just
// under 9.8 pixels.
const double kThr = 96;  // min(trunc(16 (cx + 1) / 40), 128)

struct RunOut {
    i64 ok;
    Mat3 model;
    std::vector<u64> flags;
};

// With grid set, this runs the grid variant with its 4 x 3 cells and a threshold of 144, 12 pixels
// squared; mode matters only there. Model and flags are copied out before the release.
RunOut runPlain(Scene& s, bool grid = false, u64 mode = 0) {
    RansacCtx c;
    int rc = grid ? ransacInitGrid(&c, mode, s.cellsA.data(), s.cellsB.data(), 12, 4, 3,
                                   static_cast<i32>(s.ptrs.size()), 3, s.ptrs.data(), nullptr, kCx,
                                   kCy, kCx, kCy, kF)
                  : ransacInit(&c, static_cast<i32>(s.ptrs.size()), 3, s.ptrs.data(), nullptr, kCx,
                               kCy, kCx, kCy, kF);
    EXPECT_EQ(rc, 0);
    RunOut o;
    o.ok = grid ? ransacRunGrid(&c, 200, grid ? 144 : kThr, 0.99) : ransacRun(&c, 200, kThr, 0.99);
    o.model = c.model;
    for (size_t i = 0; i < s.ptrs.size(); ++i)
        o.flags.push_back(ransacIsInlier(&c, static_cast<i32>(i)));
    ransacRelease(&c);
    EXPECT_EQ(c.inliers, nullptr);
    return o;
}

}  // namespace

TEST(PointsDegenerate, DoubledAreaAboveFive) {
    // The result is 1 unless some triple has a doubled area above 5. In the case ending in (4, 9),
    // neighbouring points on the line give exactly 5 with it and points two steps apart give 10,
    // so testing neighbours alone would miss it. With (4, 5) the largest value is 3.
    const struct {
        std::vector<int> xy;
        int want;
    } cases[] = {
        {{0, 0, 10, 10}, 1},                          // fewer than three
        {{0, 0, 10, 10, 20, 20}, 1},                  // collinear
        {{0, 0, 10, 0, 5, 1}, 0},                     // area 10
        {{0, 0, 5, 0, 3, 1}, 1},                      // area exactly 5
        {{0, 0, 6, 0, 3, 1}, 0},                      // area 6
        {{0, 0, 1, 1, 2, 2, 3, 3, 4, 9}, 0},          // the last point off the line
        {{0, 0, 1, 1, 2, 2, 3, 3, 4, 5}, 1},          // every triple at most 5
        {{100000, 0, 0, 100000, 100000, 100000}, 0},  // large: no 32-bit overflow
        {{70000, 70000, 140000, 140000, 210000, 210000}, 1},
        {{0, 0, 65536, 0, 0, 65536}, 0},  // area 2^32: wraps to 0 in 32 bits
    };
    for (const auto& c : cases) {
        std::vector<u64> p;
        for (size_t k = 0; k < c.xy.size(); k += 2) p.push_back(packPoint(c.xy[k], c.xy[k + 1]));
        EXPECT_EQ(pointsDegenerate(static_cast<i32>(p.size()), p.data()), c.want) << c.xy.size();
    }
}

TEST(RansacTransferError, SymmetricIntegerErrorAndUnsafeProjections) {
    RansacCtx c;
    PairMatch p0 = {100, 100, 103, 104};
    const PairMatch* one[1] = {&p0};
    ASSERT_EQ(ransacInit(&c, 1, 3, one, nullptr, kCx, kCy, kCx, kCy, kF), 0);
    mat3Identity(&c.model);
    // Under the identity the points are (3, 4) apart in both directions: 9 + 16 = 25. Adding the
    // two directions would give 50.
    EXPECT_EQ(ransacTransferError(&c, &p0), 25.0);
    EXPECT_EQ(ransacTransferError(nullptr, &p0), 2.0);
    EXPECT_EQ(ransacTransferError(&c, nullptr), 2.0);
    // Behind the camera: a half turn about y maps (cx + 10, cy + 20) onto
    // (cx + 10, cy - 20) through the back; that is no match.
    Mat3 half = {{-1, 0, 0, 0, 1, 0, 0, 0, -1}};
    c.model = half;
    // Relative to the centre, B is (10, 20). The half turn flips x and the depth, and dividing by
    // the flipped depth gives (10, -20), which is exactly A. Without a check of the depth sign the
    // error would be 0.
    PairMatch back = {250, 160, 250, 200};
    c.cxA = c.cxB = 240;
    c.cyA = c.cyB = 180;
    EXPECT_EQ(ransacTransferError(&c, &back), HUGE_VAL);
    // A non-finite model.
    c.model.m[0] = NAN;
    // HUGE_VAL lies above every finite threshold, so such a pair can never become an inlier.
    PairMatch zero = {0, 0, 0, 0};
    EXPECT_EQ(ransacTransferError(&c, &zero), HUGE_VAL);
    // A projection beyond the integer range is not clamped into a match.
    Mat3 quarter = {{0, 0, 1, 0, 1, 0, -1, 0, 0}};
    c.model = quarter;
    c.f = 100000;
    c.cxA = c.cyA = c.cxB = c.cyB = 0;
    // B projects to x = -100000 * 100000 / 1 = -1e10, below INT_MIN. Clamping would yield INT_MIN,
    // the very x of A, and make this direction look like a perfect match.
    PairMatch far = {INT_MIN, 0, 1, 0};
    EXPECT_EQ(ransacTransferError(&c, &far), HUGE_VAL);
    ransacRelease(&c);
}

TEST(RansacRun, ThresholdIsStrict) {
    // Pairs without motion and one whose first point is moved by (3, 4): error 25.
    Mat3 I;
    mat3Identity(&I);
    Scene s = makeScene(I, 40, 0, 0, 9);
    // Editing in place leaves the cells of this pair stale, which is harmless here because the
    // plain variant is initialised without cells.
    s.pairs[7].xA += 3;
    s.pairs[7].yA += 4;
    s.finish();
    for (double thr : {25.0, 26.0}) {
        RansacCtx c;
        ASSERT_EQ(ransacInit(&c, 40, 3, s.ptrs.data(), nullptr, kCx, kCy, kCx, kCy, kF), 0);
        ASSERT_EQ(ransacRun(&c, 200, thr, 0.99), 1);
        // The final model must still give the moved pair exactly 25, even at threshold 26 where it
        // counts as an inlier; otherwise the next check would not test the boundary.
        ASSERT_EQ(ransacTransferError(&c, s.ptrs[7]), 25.0);
        EXPECT_EQ(ransacIsInlier(&c, 7), thr > 25.0 ? 1u : 0u) << thr;
        // The flags have to belong to the model left in the context, not to an earlier candidate.
        for (int k = 0; k < 40; ++k)
            EXPECT_EQ(ransacIsInlier(&c, k), ransacTransferError(&c, s.ptrs[k]) < thr ? 1u : 0u);
        ransacRelease(&c);
    }
}

TEST(RansacRun, RecoversRotationWithOutliers) {
    const struct {
        double ax, ay, az, deg, outliers, noise, tol;
    } cases[] = {
        {0, 1, 0, 10, 0.0, 0, 0.05},      {0, 1, 0, 10, 0.2, 0, 0.05},
        {0.1, 1, 0.05, 15, 0.4, 0, 0.05}, {0.05, 1, -0.1, 8, 0.6, 0, 0.05},
        {1, 0.1, 0, 12, 0.3, 0, 0.05},    {0, 1, 0.1, 20, 0.0, 1.5, 0.2},
        {0.2, 1, 0, 10, 0.4, 1.5, 0.2},   {0, 1, 0, 5, 0.6, 1.5, 0.2},
    };
    for (const auto& k : cases) {
        Mat3 R0 = rotAxisAngle(k.ax, k.ay, k.az, k.deg);
        Scene s = makeScene(R0, 120, k.outliers, k.noise, 77);
        RunOut a = runPlain(s);
        ASSERT_EQ(a.ok, 1) << k.deg << " " << k.outliers;
        EXPECT_LT(rotAngleBetween(a.model, R0), k.tol)
            << k.deg << " " << k.outliers << " " << k.noise;
        int inl = 0;
        for (u64 f : a.flags) inl += static_cast<int>(f);
        // With 20 percent outliers this asks for 96 - 6 = 90 inliers. There is no upper bound,
        // since a random point may land close to its true place.
        EXPECT_GE(inl, static_cast<int>(120 * (1 - k.outliers)) - 6);
        // Reseeded at init: the same input gives the same result, bit for bit.
        RunOut b = runPlain(s);
        // memcmp demands identical bits, so even a change in the order of floating-point
        // operations between two runs would show.
        EXPECT_EQ(std::memcmp(&a.model, &b.model, sizeof(Mat3)), 0);
        EXPECT_EQ(a.flags, b.flags);
        // The grid variant on the same table, both rules.
        for (u64 mode : {0u, 1u}) {
            RunOut gr = runPlain(s, true, mode);
            ASSERT_EQ(gr.ok, 1);
            EXPECT_LT(rotAngleBetween(gr.model, R0), k.tol) << "grid " << mode;
            RunOut gr2 = runPlain(s, true, mode);
            EXPECT_EQ(std::memcmp(&gr.model, &gr2.model, sizeof(Mat3)), 0);
        }
    }
}

// The robust fit alone on tables of the same kind: it leaves out one or two
// pairs, so at most two outliers; pixel noise as above.
TEST(RotFitRobust, RecoversRotationFromPixelTables) {
    const struct {
        double ax, ay, az, deg;
        int bad;
        double noise, tol;
    } cases[] = {
        {0, 1, 0, 10, 0, 0, 0.05},    {0.1, 1, 0.05, 15, 1, 0, 0.05}, {1, 0.1, 0, 12, 2, 0, 0.05},
        {0, 1, 0.1, 20, 0, 1.5, 0.2}, {0.2, 1, 0, 10, 2, 1.5, 0.2},
    };
    for (const auto& k : cases) {
        Mat3 R0 = rotAxisAngle(k.ax, k.ay, k.az, k.deg);
        Scene s = makeScene(R0, 40, 0, k.noise, 91);
        for (int b = 0; b < k.bad; ++b) {
            // Pairs 7 and 20 get their A point mirrored about (235, 175), which stays in the frame
            // but contradicts the rotation.
            s.pairs[7 + 13 * b].xA = 470 - s.pairs[7 + 13 * b].xA;
            s.pairs[7 + 13 * b].yA = 350 - s.pairs[7 + 13 * b].yA;
        }
        std::vector<double> store(6 * 40);
        std::vector<double*> a(40), b(40);
        for (int i = 0; i < 40; ++i) {
            // Each pair takes six doubles of store, the A ray first and the B ray three further
            // on. store must not be resized while these pointers are in use.
            a[i] = &store[6 * i];
            b[i] = a[i] + 3;
            const PairMatch& p = s.pairs[i];
            // Pixels become rays with depth -kF on both sides. The sign has to agree between A and
            // B, or the fit would look for a different rotation.
            double va[3] = {p.xA - kCx, p.yA - kCy, -kF}, vb[3] = {p.xB - kCx, p.yB - kCy, -kF};
            vec3Normalize(va);
            vec3Normalize(vb);
            std::memcpy(a[i], va, sizeof va);
            std::memcpy(b[i], vb, sizeof vb);
        }
        Mat3 R, R2;
        ASSERT_EQ(rotFitRobust(&R, 40, a.data(), b.data(), nullptr), 1);
        EXPECT_LT(rotAngleBetween(R, R0), k.tol)
            << k.deg << " bad " << k.bad << " noise " << k.noise;
        ASSERT_EQ(rotFitRobust(&R2, 40, a.data(), b.data(), nullptr), 1);
        EXPECT_EQ(std::memcmp(&R, &R2, sizeof R), 0);
    }
}

TEST(RansacRun, CleanDataStopsAfterOneSample) {
    Mat3 R0 = rotAxisAngle(0, 1, 0, 7);
    Scene s = makeScene(R0, 40, 0, 0, 5);
    // The draws of one sample after the reseed, then the next value of the generator.
    std::srand(2003);
    // This repeats the sampler's own scheme: rand() modulo the pair count, with duplicates drawn
    // again until three indices differ. A change of seed or drawing order in the estimator has to
    // be repeated here.
    std::vector<int> seen;
    while (seen.size() < 3) {
        int idx = std::rand() % 40;
        bool dup = false;
        for (int v : seen) dup |= v == idx;
        if (!dup) seen.push_back(idx);
    }
    int next = std::rand();
    // makeScene uses its own generator and runs before srand, so the only draws after init's
    // reseed are those of the run. If the next rand() equals the stored value, exactly one sample
    // was taken.
    RunOut o = runPlain(s);
    ASSERT_EQ(o.ok, 1);
    EXPECT_EQ(std::rand(), next);
    for (u64 f : o.flags) EXPECT_EQ(f, 1u);
}

TEST(RansacRun, TooFewPairsGiveNoEstimate) {
    Scene s = makeScene(rotAxisAngle(0, 1, 0, 5), 2, 0, 0, 1);
    // Init accepts fewer pairs than a sample needs, even none; it is the run that answers 0.
    for (int n : {0, 1, 2}) {
        RansacCtx c;
        ASSERT_EQ(ransacInit(&c, n, 3, s.ptrs.data(), nullptr, kCx, kCy, kCx, kCy, kF), 0);
        EXPECT_EQ(ransacRun(&c, 200, kThr, 0.99), 0);
        EXPECT_EQ(ransacRunGrid(&c, 200, kThr, 0.99), 0);
        ransacRelease(&c);
    }
    // Collinear pairs only: every sample degenerate, the budget runs out.
    std::vector<PairMatch> line;
    // Both points of every pair lie on the diagonal, so each triple has area 0 in A and in B.
    for (int k = 0; k < 10; ++k) line.push_back({10 * k, 10 * k, 10 * k + 1, 10 * k + 1});
    std::vector<const PairMatch*> ptrs;
    for (auto& p : line) ptrs.push_back(&p);
    RansacCtx c;
    ASSERT_EQ(ransacInit(&c, 10, 3, ptrs.data(), nullptr, kCx, kCy, kCx, kCy, kF), 0);
    EXPECT_EQ(ransacRun(&c, 200, kThr, 0.99), 0);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(ransacIsInlier(&c, k), 0u);
    // Indices just outside 0 to 9 must read as no inlier instead of reaching past the flags.
    EXPECT_EQ(ransacIsInlier(&c, 10), 0u);
    EXPECT_EQ(ransacIsInlier(&c, -1), 0u);
    ransacRelease(&c);
    ransacRelease(nullptr);
}

TEST(RansacInit, RefusalsAndFailedAllocations) {
    Scene s = makeScene(rotAxisAngle(0, 1, 0, 5), 30, 0, 0, 1);
    RansacCtx c;
    EXPECT_EQ(ransacInit(nullptr, 30, 3, s.ptrs.data(), nullptr, kCx, kCy, kCx, kCy, kF), 2);
    EXPECT_EQ(ransacInit(&c, 30, 3, nullptr, nullptr, kCx, kCy, kCx, kCy, kF), 2);
    std::vector<u8> block(1 << 20);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    // Each of the first three allocations in init fails in turn. The context must still be fit for
    // release afterwards, and release must return whatever was obtained before the failure.
    for (int k = 1; k <= 3; ++k) {
        VzTestFailNthAlloc(k);
        EXPECT_EQ(ransacInit(&c, 30, 3, s.ptrs.data(), pool, kCx, kCy, kCx, kCy, kF), 4);
        // The injected failure is switched off first, so that it cannot spill over into later
        // calls.
        VzTestFailNthAlloc(0);
        ransacRelease(&c);
        EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
    }
    // A run whose scratch cannot be had: 0, flags untouched, nothing leaked.
    for (int k = 1; k <= 7; ++k) {
        // Init runs before the failure is armed, so k counts the allocations of the run alone. The
        // pairs are free of outliers and noise, so the result 0 comes from the failed allocation
        // and not from the data.
        ASSERT_EQ(ransacInit(&c, 30, 3, s.ptrs.data(), pool, kCx, kCy, kCx, kCy, kF), 0);
        VzTestFailNthAlloc(k);
        EXPECT_EQ(ransacRun(&c, 200, kThr, 0.99), 0);
        VzTestFailNthAlloc(0);
        for (int i = 0; i < 30; ++i) EXPECT_EQ(ransacIsInlier(&c, i), 0u);
        ransacRelease(&c);
        EXPECT_EQ(VzTestLiveCount(pool->manager), 0) << k;
    }
    poolDestroy(pool);
}

TEST(RansacGridCoverage, CountsPerCellLineAndPart) {
    // 3 columns x 4 rows: the longer axis is the rows; parts 1, 2, 1 rows.
    RansacCtx c;
    // The pairs stay all zero because coverage is counted from the cell numbers and flags, not
    // from coordinates.
    std::vector<PairMatch> pairs(7);
    std::vector<const PairMatch*> ptrs;
    for (auto& p : pairs) ptrs.push_back(&p);
    std::vector<i32> cellsA = {0, 0, 4, 8, 11, 11, 2};
    std::vector<i32> cellsB = {1, 1, 1, 1, 10, 9, 0};
    ASSERT_EQ(ransacInitGrid(&c, 0, cellsA.data(), cellsB.data(), 12, 3, 4, 7, 3, ptrs.data(),
                             nullptr, 0, 0, 0, 0, 100),
              0);
    // The last two pairs are switched off. Counting them would add cell 2 to A and cells 9 and 0
    // to B.
    std::vector<u64> flags = {1, 1, 1, 1, 1, 0, 0};
    i32 v[12];
    ransacGridCoverage(&c, flags.data(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                       &v[8], &v[9], &v[10], &v[11]);
    // A: cells {0, 4, 8, 11}, columns {0, 1, 2}, rows {0, 1, 2, 3}; rows 0 | 1-2 | 3: 2 | 2 | 1.
    // B: cells {1, 10}, columns {1}, rows {0, 3}: 4 | 0 | 1.
    const i32 want[12] = {4, 2, 3, 1, 4, 2, 2, 4, 2, 0, 1, 1};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(v[k], want[k]) << k;
    ransacRelease(&c);
    // Two lines along the longer axis: no parts.
    ASSERT_EQ(ransacInitGrid(&c, 0, cellsA.data(), cellsB.data(), 4, 2, 2, 7, 3, ptrs.data(),
                             nullptr, 0, 0, 0, 0, 100),
              0);
    // The first tables hold cells up to 11, outside a 2 x 2 grid, so the context is pointed at
    // these before counting. It only borrows the tables, and they must outlive its use.
    std::vector<i32> small = {0, 1, 2, 3, 0, 1, 2};
    c.cellsA = small.data();
    c.cellsB = small.data();
    ransacGridCoverage(&c, flags.data(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                       &v[8], &v[9], &v[10], &v[11]);
    EXPECT_EQ(v[0], 4);
    // v still holds the counts of the first call, such as 2 and 4 for the first part, so these
    // zeros have to be written by the second call.
    for (int k = 6; k < 12; ++k) EXPECT_EQ(v[k], 0);
    ransacRelease(&c);
}
