/*
 * Checks the rotation fitting from the bottom up: the singular value decomposition, the rotation
 * fitted to bearing pairs, the third-smallest residual that scores a fit, the robust fit that may
 * drop one or two pairs, and the fit of a pixel match list. Expected values come from known
 * rotations, from refitting chosen subsets, or from a plain version of the subset walk. Bearing
 * pairs are passed as arrays of pointers into one buffer, and the random generators have fixed
 * seeds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "geom.h"
#include "stitch/register/rotation_fit.h"
#include "stitch/register/regtest.h"

using regtest::rotAngleBetween;
using regtest::rotAxisAngle;

namespace {

// Pairs of unit bearings with a_k = R b_k (plus optional noise on a).
struct Bearings {
    // Six doubles per pair, a's three before b's: pair 2 has a at 12 to 14 and b at 15 to 17. The
    // pointers in a and b lead into this buffer, so it must keep its size, and a copied Bearings
    // would still point into the source.
    std::vector<double> store;
    std::vector<double*> a, b;
    explicit Bearings(int n) : store(6 * n), a(n), b(n) {
        for (int k = 0; k < n; ++k) {
            a[k] = &store[6 * k];
            b[k] = &store[6 * k + 3];
        }
    }
    int n() const { return static_cast<int>(a.size()); }
};

// Each b lies in a cone around -z, at most about 40 degrees off it (the arc tangent of 0.6 * sqrt
// 2). Noise is added to the components of a alone, which spoils its length, so a is normalised
// again.
Bearings makeBearings(const Mat3& R, int n, unsigned seed, double noise = 0.0) {
    Bearings s(n);
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-0.6, 0.6), e(-noise, noise);
    for (int k = 0; k < n; ++k) {
        double v[3] = {u(g), u(g), -1.0};
        vec3Normalize(v);
        std::memcpy(s.b[k], v, sizeof v);
        mat3MulVec(s.a[k], &R, v);
        for (int c = 0; c < 3; ++c) s.a[k][c] += e(g);
        vec3Normalize(s.a[k]);
    }
    return s;
}

void randomDirection(double* v, std::mt19937& g) {
    std::uniform_real_distribution<double> u(-1, 1);
    v[0] = u(g), v[1] = u(g), v[2] = u(g);
    vec3Normalize(v);
}

}  // namespace

TEST(SvdDecompose, ReconstructsRectangularAndSquareMatrices) {
    std::mt19937 g(7);
    std::uniform_real_distribution<double> u(-2, 2);
    const int shapes[][2] = {{3, 3}, {5, 3}, {8, 4}, {2, 2}, {6, 1}};
    for (const auto& sh : shapes) {
        int m = sh[0], n = sh[1], rl = 9;
        // Rows and columns count from 1 with a stride of 9, so element (i, j) sits at i * 9 + j,
        // and row 0 and column 0 go unused. Hence the m + 1 rows: a 5x3 matrix takes 54 doubles
        // and its last element is at 48.
        std::vector<double> a((m + 1) * rl), orig, v((n + 1) * rl), w(n + 1);
        for (int i = 1; i <= m; ++i)
            for (int j = 1; j <= n; ++j) a[i * rl + j] = u(g);
        // svdDecompose writes the left factor over a, so the input is kept for the comparison.
        orig = a;
        ASSERT_EQ(svdDecompose(a.data(), m, n, rl, v.data(), w.data(), nullptr, nullptr), 1);
        for (int j = 1; j <= n; ++j) EXPECT_GE(w[j], 0.0);
        for (int i = 1; i <= m; ++i)
            for (int j = 1; j <= n; ++j) {
                double s = 0;
                for (int k = 1; k <= n; ++k) s += a[i * rl + k] * w[k] * v[j * rl + k];
                EXPECT_NEAR(s, orig[i * rl + j], 1e-12) << m << "x" << n;
            }
    }
    std::vector<double> a(4 * 9), v(9 * 9), w(9);
    EXPECT_EQ(svdDecompose(a.data(), 2, 3, 9, v.data(), w.data(), nullptr, nullptr), 0);
}

TEST(RotFitKabsch, RecoversRotationsFromExactBearings) {
    const struct {
        double ax, ay, az, deg;
        int n;
    } cases[] = {{0, 1, 0, 0, 3},       {0, 1, 0, 12, 3},   {1, 0, 0, -7, 10},
                 {0.2, 1, 0.1, 45, 50}, {1, 1, 1, 170, 20}, {0, 0, 1, 90, 4}};
    for (const auto& c : cases) {
        Mat3 R0 = rotAxisAngle(c.ax, c.ay, c.az, c.deg), R;
        Bearings s = makeBearings(R0, c.n, 11);
        ASSERT_TRUE(rotFitKabsch(&R, s.n(), s.a.data(), s.b.data(), nullptr));
        EXPECT_LT(rotAngleBetween(R, R0), 1e-9) << c.deg;
        EXPECT_NEAR(regtest::det3(R), 1.0, 1e-12);
    }
}

TEST(RotFitKabsch, NeverReturnsAReflection) {
    // a = mirror(b) through z: the best orthogonal fit is a reflection.
    std::mt19937 g(3);
    const int n = 12;
    Bearings s(n);
    for (int k = 0; k < n; ++k) {
        randomDirection(s.b[k], g);
        s.a[k][0] = s.b[k][0];
        s.a[k][1] = s.b[k][1];
        s.a[k][2] = -s.b[k][2];
    }
    Mat3 R;
    // No rotation carries these points onto their mirror images, so only success and a determinant
    // of +1 rather than -1 are checked.
    ASSERT_TRUE(rotFitKabsch(&R, n, s.a.data(), s.b.data(), nullptr));
    EXPECT_NEAR(regtest::det3(R), 1.0, 1e-9);
    // Planar points: the reflection sign goes on the null direction, so the fit stays exact.
    Mat3 R0 = rotAxisAngle(0.3, 1, 0, 20);
    Bearings p(6);
    for (int k = 0; k < 6; ++k) {
        double v[3] = {std::cos(k * 1.0), std::sin(k * 1.0), 0.0};
        std::memcpy(p.b[k], v, sizeof v);
        mat3MulVec(p.a[k], &R0, v);
    }
    ASSERT_TRUE(rotFitKabsch(&R, 6, p.a.data(), p.b.data(), nullptr));
    EXPECT_NEAR(regtest::det3(R), 1.0, 1e-9);
    EXPECT_LT(rotAngleBetween(R, R0), 1e-6);
}

TEST(RotFitResidual3, ThirdSmallestSquaredResidual) {
    Mat3 I;
    mat3Identity(&I);
    const struct {
        std::vector<double> offsets;
        double want;
    } cases[] = {{{3, 1, 2}, 9},
                 {{0.5, 0.1, 0.3, 0.2, 0.9}, 0.09},
                 {{1, 1, 1, 2}, 1},
                 {{2, 0, 0, 0}, 0},
                 {{1, 2}, 9.99e99}};
    for (const auto& c : cases) {
        int n = static_cast<int>(c.offsets.size());
        Bearings s(n);
        for (int k = 0; k < n; ++k) {
            s.b[k][0] = 0, s.b[k][1] = 0, s.b[k][2] = 1;
            // Under the identity the difference is (offset, 0, 0), so the squared residual is the
            // offset squared. Offsets 3, 1, 2 give 9, 1, 4, and the third smallest is 9; equal
            // values count separately, so 1, 1, 1, 2 gives 1. Two pairs have no third residual and
            // yield 9.99e99.
            s.a[k][0] = c.offsets[k], s.a[k][1] = 0, s.a[k][2] = 1;
        }
        EXPECT_DOUBLE_EQ(rotFitResidual3(&I, n, s.a.data(), s.b.data(), nullptr), c.want);
    }
}

TEST(RotFitRobust, SubsetRulesByPairCount) {
    Mat3 R0 = rotAxisAngle(0.1, 1, 0.05, 9);
    std::mt19937 g(5);
    // Four pairs: only the all-pairs fit, whatever its score.
    {
        Bearings s = makeBearings(R0, 4, 21);
        randomDirection(s.a[1], g);
        Mat3 R, K;
        ASSERT_EQ(rotFitRobust(&R, 4, s.a.data(), s.b.data(), nullptr), 1);
        ASSERT_TRUE(rotFitKabsch(&K, 4, s.a.data(), s.b.data(), nullptr));
        EXPECT_EQ(std::memcmp(&R, &K, sizeof R), 0);
    }
    // Five pairs, one bad: the leave-one-out fit without it wins.
    // Six and more, one or two bad: the fit without them, bit for bit.
    const struct {
        int n;
        std::vector<int> bad;
    } cases[] = {{5, {2}}, {6, {0}}, {6, {1, 4}}, {9, {8}}, {12, {3, 7}}};
    for (const auto& c : cases) {
        Bearings s = makeBearings(R0, c.n, 31 + c.n);
        for (int k : c.bad) randomDirection(s.a[k], g);
        // Holds the good pairs in their old order. Sums of doubles taken in another order could
        // differ in the last bits and fail the byte comparison.
        Bearings keep(c.n - static_cast<int>(c.bad.size()));
        for (int k = 0, j = 0; k < c.n; ++k) {
            bool isBad = false;
            for (int b : c.bad) isBad |= b == k;
            if (isBad) continue;
            std::memcpy(keep.a[j], s.a[k], 24);
            std::memcpy(keep.b[j], s.b[k], 24);
            ++j;
        }
        Mat3 R, K;
        ASSERT_EQ(rotFitRobust(&R, c.n, s.a.data(), s.b.data(), nullptr), 1);
        ASSERT_TRUE(rotFitKabsch(&K, keep.n(), keep.a.data(), keep.b.data(), nullptr));
        EXPECT_EQ(std::memcmp(&R, &K, sizeof R), 0) << c.n;
        EXPECT_LT(rotAngleBetween(R, R0), 1e-9);
    }
}

// The subset walk written plainly: every subset copied out, fitted by the
// all-pairs fit and scored by the third-smallest residual; strictly lower wins.
Mat3 plainRobustFit(const Bearings& s) {
    const int n = s.n();
    Mat3 best;
    EXPECT_TRUE(rotFitKabsch(&best, n, s.a.data(), s.b.data(), nullptr));
    // The all-pairs fit sets the score to beat; then each single pair is left out, then each two.
    // For 6 pairs that makes 1 + 6 + 15 = 22 fits, for 5 pairs 1 + 5 = 6.
    double bestScore = rotFitResidual3(&best, n, s.a.data(), s.b.data(), nullptr);
    // An l of -1 equals no index, so only k is left out then. The score covers the remaining pairs
    // alone, a failed fit is skipped, and a tie keeps the earlier subset, which makes the order of
    // the walk part of the result.
    auto tryWithout = [&](int k, int l) {
        std::vector<double*> a, b;
        for (int j = 0; j < n; ++j)
            if (j != k && j != l) a.push_back(s.a[j]), b.push_back(s.b[j]);
        Mat3 R;
        const int m = static_cast<int>(a.size());
        if (!rotFitKabsch(&R, m, a.data(), b.data(), nullptr)) return;
        const double score = rotFitResidual3(&R, m, a.data(), b.data(), nullptr);
        if (score < bestScore) bestScore = score, best = R;
    };
    if (n >= 5)
        for (int k = 0; k < n; ++k) tryWithout(k, -1);
    if (n >= 6)
        for (int k = 0; k < n; ++k)
            for (int l = k + 1; l < n; ++l) tryWithout(k, l);
    return best;
}

TEST(RotFitRobust, SameBytesAsThePlainSubsetWalk) {
    // Exact bearings tie many subsets; noise and bad pairs make the scores differ.
    const struct {
        int n;
        double noise;
        int bad;  // pairs with a random first vector
        unsigned seed;
    } cases[] = {{5, 0.0, 0, 1},    {6, 0.0, 0, 2},    {7, 1e-3, 1, 3}, {8, 0.0, 2, 4},
                 {23, 1e-4, 3, 5},  {64, 2e-3, 10, 6}, {64, 0.0, 0, 7}, {150, 1e-3, 30, 8},
                 {151, 5e-4, 2, 9}, {40, 0.3, 0, 10}};
    for (const auto& c : cases) {
        Bearings s = makeBearings(rotAxisAngle(0.3, -1, 0.2, 0.07), c.n, c.seed, c.noise);
        std::mt19937 g(c.seed);
        // Steps of 7 from 3 spread the bad pairs: for 8 pairs they are 3 and 2 (10 % 8). No case
        // here spoils the same pair twice.
        for (int k = 0; k < c.bad; ++k) randomDirection(s.a[(k * 7 + 3) % c.n], g);
        Mat3 R;
        ASSERT_EQ(rotFitRobust(&R, c.n, s.a.data(), s.b.data(), nullptr), 1);
        const Mat3 want = plainRobustFit(s);
        EXPECT_EQ(std::memcmp(&R, &want, sizeof R), 0) << c.n << " pairs, seed " << c.seed;
    }
}

TEST(PairRotationFit, ListsPredictionAndTurnLimit) {
    const double focal = 800;
    const i32 sizes[4] = {640, 480, 640, 480};
    Mat3 G = rotAxisAngle(0, 1, 0, 3), R0 = rotAxisAngle(0.05, 1, 0.02, 6);
    // Builds matches as seen on a pyramid level: focal length and centre shrink by 2^level, so
    // level 2 has f 200 and centre (79.875, 59.875). b walks a grid seven wide, 17 by 13 pixels
    // apart, and a is its image under R.
    auto listFrom = [&](const Mat3& R, int count, int level) {
        PairMatchList l = {};
        double s = 1 << level, f = focal / s, cx = 639 / (2 * s), cy = 479 / (2 * s);
        l.count = count;
        for (int k = 0; k < count; ++k) {
            IPoint b = {static_cast<i32>(cx - 60 + 17 * (k % 7)),
                        static_cast<i32>(cy - 40 + 13 * (k / 7))};
            IPoint a = mat3ProjectPoint(&R, b, f, cx, cy, cx, cy);
            l.entries[k] = {a.x, a.y, b.x, b.y};
        }
        return l;
    };
    Mat3 out;
    double res = -1;
    // Three matches or fewer: the prediction.
    PairMatchList three = listFrom(R0, 3, 2);
    EXPECT_EQ(pairRotationFit(&three, &G, 2, sizes, focal, nullptr, &out, &res), 0);
    EXPECT_EQ(std::memcmp(&out, &G, sizeof G), 0);
    // A good list: the fit, with a small mean residual.
    for (int level : {0, 2}) {
        PairMatchList l = listFrom(R0, 30, level);
        ASSERT_EQ(pairRotationFit(&l, &G, level, sizes, focal, nullptr, &out, &res), 1);
        // Whole-pixel points leave rounding errors, so the rotation is close but not exact and the
        // residual stays above 0. Scaled by the squared focal length, the limit of 1e-5 is 0.4
        // square pixels at level 2 (1e-5 * 200 * 200).
        EXPECT_LT(rotAngleBetween(out, R0), 0.2);
        EXPECT_GT(res, 0.0);
        EXPECT_LT(res, 1e-5);
    }
    // A turn of more than 90 degrees is replaced by the prediction.
    Bearings dummy(1);
    PairMatchList l = listFrom(R0, 20, 2);
    for (int k = 0; k < l.count; ++k) {
        // Mirror the first points through the centre: a half turn about the axis.
        double cx = 639 / 8.0, cy = 479 / 8.0;
        // At level 2 x becomes 159.75 - x, cut to a whole pixel: 100 turns into 59. With y treated
        // alike this puts a half turn about the viewing axis on top of R0, well over the limit.
        l.entries[k].xA = static_cast<i32>(2 * cx - l.entries[k].xA);
        l.entries[k].yA = static_cast<i32>(2 * cy - l.entries[k].yA);
    }
    EXPECT_EQ(pairRotationFit(&l, &G, 2, sizes, focal, nullptr, &out, &res), 0);
    EXPECT_EQ(std::memcmp(&out, &G, sizeof G), 0);
}
