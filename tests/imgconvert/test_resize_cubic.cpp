// Bicubic resampler against a per-pixel cubic convolution with clamped taps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "imgconvert/imgresize.h"
#include "resize_test_util.h"

namespace {

using namespace rtest;

// Checks the bicubic resizers byte for byte against a slow reference that computes one destination
// pixel at a time. Each axis coordinate becomes a whole source index plus a fraction in 1024ths,
// the fraction gives four integer weights, and a 4 by 4 neighbourhood is summed with them. Chroma
// follows a nearest-pair rule instead, worked out inside its own test. The generators have fixed
// seeds, so a failing size comes back on the next run. Results are 0 for success, -1 for a null
// pointer and -2 for refused sizes or scratch.
struct Pos {
    long long s, k;
};

// The ratio is taken in float before multiplying; results are compared exactly, so another order
// or precision could shift k. Adding 0.5 rounds the fraction, so k runs from 0 to 1024 inclusive:
// a fraction just under 1 gives 1024 and leaves s where it was. Column 21 of 40 to 80 gives p =
// 10.5, s = 10, k = 512.
Pos pos(unsigned i, unsigned n, unsigned m) {
    const float q = float(n) / float(m);
    const float p = float(i) * q;
    const long long s = static_cast<long long>(p);
    return {s, static_cast<long long>(std::fmaf(p - float(s), 1024.0f, 0.5f))};
}

// The four Q10 weights of index k from the kernel itself.
std::vector<int> weights(long long k) {
    auto w = [](double x) {
        x = std::fabs(x);
        if (x <= 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
        if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
        return 0.0;
    };
    // The cast truncates towards zero, so negative weights do not round to nearest: at k = 512 the
    // outer weight is -64 + 0.5 = -63.5, which becomes -63. The four weights then sum to 1026, not
    // 1024, and are used as they are.
    auto q = [&](double x) { return static_cast<int>(1024 * w(x) + 0.5); };
    const double t = k / 1024.0, u = (1024 - k) / 1024.0;
    // Taps run left to right from s - 1 to s + 2. At k = 0 this is {0, 1024, 0, 0}; at k = 1024 it
    // is {0, 0, 1024, 0}, the next sample whole.
    return {q(1 + t), q(t), q(u), q(1 + u)};
}

// Each row is summed across, then the four sums are weighted down the column with no rounding in
// between, so v is exact in Q20. Clamping the tap index repeats the border sample: at px.s = 0 the
// first tap reads column 0 again.
int cubicAt(const Plane& s, unsigned sw, unsigned sh, unsigned dw, unsigned dh, unsigned x,
            unsigned y) {
    const Pos px = pos(x, sw, dw), py = pos(y, sh, dh);
    const auto wx = weights(px.k), wy = weights(py.k);
    auto clampi = [](long long v, long long hi) { return std::min(std::max(v, 0LL), hi); };
    long long v = 0;
    for (int j = 0; j < 4; ++j) {
        const u8* row = s.row(int(clampi(py.s - 1 + j, sh - 1)));
        long long h = 0;
        for (int i = 0; i < 4; ++i) h += wx[i] * row[clampi(px.s - 1 + i, sw - 1)];
        v += wy[j] * h;
    }
    // Half of 1 << 20 is added to round before the shift. The upper clamp matters even on flat
    // white: with k = 512 on both axes, 1026 * 1026 * 255 scales to 256.
    return int(std::min(255LL, std::max(0LL, (v + (1 << 19)) >> 20)));
}

struct Size4 {
    unsigned sw, sh, dw, dh;
};

// Random sides run from 5 to 94, since the resizer refuses a side of 4.
std::vector<Size4> sizes(std::mt19937* rng) {
    std::vector<Size4> v = {{5, 5, 10, 10},   {64, 48, 32, 24}, {33, 21, 66, 42},
                            {100, 7, 13, 50}, {7, 90, 31, 9},   {640, 480, 199, 151}};
    for (int i = 0; i < 20; ++i) {
        v.push_back({5 + unsigned((*rng)() % 90), 5 + unsigned((*rng)() % 90),
                     5 + unsigned((*rng)() % 90), 5 + unsigned((*rng)() % 90)});
    }
    return v;
}

TEST(ResizeCubic, WeightTable) {
    const CubicWeightTable* t = imgCubicWeights();
    EXPECT_EQ(t->w[0][0], 1024);
    EXPECT_EQ(t->w[0][1], 0);
    EXPECT_EQ(t->w[512][0], 576);
    EXPECT_EQ(t->w[512][1], -63);
    // A rounded fraction can reach 1024, so the table must have an entry there, with zero weight
    // for the sample a whole step away.
    for (int k : {1024, 1025}) {
        EXPECT_EQ(t->w[k][0], 0);
        EXPECT_EQ(t->w[k][1], 0);
    }
}

TEST(ResizeCubic, GreyMatchesReference) {
    std::mt19937 rng(81);
    for (const Size4& z : sizes(&rng)) {
        SCOPED_TRACE(testing::Message() << z.sw << "x" << z.sh << "->" << z.dw << "x" << z.dh);
        const int sp = int(z.sw + rng() % 5), dp = int(z.dw + rng() % 5);
        Plane src = randomPlane(&rng, int(z.sw), int(z.sh), sp);
        Plane dst = guardedPlane(int(z.dh), dp);
        Scratch scratch(32 * z.dw);
        ASSERT_EQ(imgResizeCubicGray(scratch.bytes(), int(32 * z.dw), src.bytes.data(), z.sw, z.sh,
                                     sp, dst.bytes.data(), z.dw, z.dh, dp),
                  0);
        for (unsigned y = 0; y < z.dh; ++y) {
            for (unsigned x = 0; x < z.dw; ++x) {
                ASSERT_EQ(dst.row(int(y))[x], cubicAt(src, z.sw, z.sh, z.dw, z.dh, x, y))
                    << x << "," << y;
            }
        }
        EXPECT_TRUE(untouchedOutside(dst, int(z.dh), int(z.dw)));
    }
}

TEST(ResizeCubic, HalvingAndDoubling) {
    std::mt19937 rng(82);
    Plane src = randomPlane(&rng, 40, 30, 40);
    Plane half = guardedPlane(15, 20), twice = guardedPlane(60, 80);
    Scratch scratch(32 * 80);
    ASSERT_EQ(imgResizeCubicGray(scratch.bytes(), 32 * 20, src.bytes.data(), 40, 30, 40,
                                 half.bytes.data(), 20, 15, 20),
              0);
    for (int y = 0; y < 15; ++y) {
        // A ratio of 2 puts every destination pixel on a whole source position, so k is 0 and the
        // single weight of 1024 returns the source byte unchanged.
        for (int x = 0; x < 20; ++x) ASSERT_EQ(half.row(y)[x], src.row(2 * y)[2 * x]);
    }
    ASSERT_EQ(imgResizeCubicGray(scratch.bytes(), 32 * 80, src.bytes.data(), 40, 30, 40,
                                 twice.bytes.data(), 80, 60, 80),
              0);
    for (int y = 0; y < 60; y += 2) {
        for (int x = 0; x < 80; x += 2) ASSERT_EQ(twice.row(y)[x], src.row(y / 2)[x / 2]);
    }
    // Odd columns of an even row half way with (-63, 576, 576, -63).
    const u8* r = src.row(5);
    // Row 10 maps to source row 5 exactly, so the vertical pass is a plain factor of 1024; column
    // 21 lies at 10.5 and takes taps 9 to 12.
    const int v = (-63 * r[9] + 576 * r[10] + 576 * r[11] - 63 * r[12]) * 1024;
    EXPECT_EQ(twice.row(10)[21], std::min(255, std::max(0, (v + (1 << 19)) >> 20)));

    // Overshoot at a hard edge clamps to 0 and 255.
    Plane edge;
    edge.pitch = 10;
    edge.bytes.assign(100, 0);
    // Columns 0 to 4 are black, 5 to 9 white. At destination column 11 (position 3.67) the one tap
    // on white has weight -75, about -19 before clamping; column 16 (5.33) passes 255 in the same
    // way.
    for (int y = 0; y < 10; ++y) std::fill(edge.row(y) + 5, edge.row(y) + 10, 255);
    Plane big = guardedPlane(10, 30);
    ASSERT_EQ(imgResizeCubicGray(scratch.bytes(), 32 * 30, edge.bytes.data(), 10, 10, 10,
                                 big.bytes.data(), 30, 10, 30),
              0);
    // Undershoot before the edge and overshoot after it clamp instead of
    // wrapping: the row rises monotonically from 0 to 255.
    EXPECT_TRUE(std::is_sorted(big.row(4), big.row(4) + 30));
    EXPECT_EQ(big.row(4)[0], 0);
    EXPECT_EQ(big.row(4)[29], 255);
}

TEST(ResizeCubic, ChromaNearest) {
    std::mt19937 rng(83);
    for (const Size4& z : sizes(&rng)) {
        SCOPED_TRACE(testing::Message() << z.sw << "x" << z.sh << "->" << z.dw << "x" << z.dh);
        const int sp = int(z.sw + rng() % 5), dp = int(z.dw + rng() % 5);
        const int cp = int(z.sw / 2 + rng() % 3), dcp = int(z.dw / 2 + rng() % 3);
        Plane y = randomPlane(&rng, int(z.sw), int(z.sh), sp);
        Plane c = randomPlane(&rng, int(z.sw & ~1u), int(z.sh / 2), sp);
        Plane u = randomPlane(&rng, int(z.sw / 2), int(z.sh / 2), cp),
              v = randomPlane(&rng, int(z.sw / 2), int(z.sh / 2), cp);
        Plane dy = guardedPlane(int(z.dh), dp), dc = guardedPlane(int(z.dh / 2), dp);
        Plane py = guardedPlane(int(z.dh), dp), du = guardedPlane(int(z.dh / 2), dcp),
              dv = guardedPlane(int(z.dh / 2), dcp);
        Scratch scratch(32 * z.dw);
        const int need = int(32 * z.dw);
        ASSERT_EQ(imgResizeCubicSemiPlanar(scratch.bytes(), need, y.bytes.data(), sp,
                                           c.bytes.data(), sp, z.sw, z.sh, dy.bytes.data(), dp,
                                           dc.bytes.data(), dp, z.dw, z.dh),
                  0);
        ASSERT_EQ(imgResizeCubicPlanar(scratch.bytes(), need, y.bytes.data(), sp, u.bytes.data(),
                                       cp, v.bytes.data(), cp, z.sw, z.sh, py.bytes.data(), dp,
                                       du.bytes.data(), dcp, dv.bytes.data(), dcp, z.dw, z.dh),
                  0);
        EXPECT_EQ(dy.bytes, py.bytes);
        // Column rule: before the first column reading no left border, pair
        // (sx + 2) / 2; past the last inside one, (sx - 1) / 2.
        unsigned xStart = z.dw, xEnd = 0;
        for (unsigned x = 0; x < z.dw; ++x) {
            const Pos p = pos(x, z.sw, z.dw);
            if (p.s > 0 && xStart == z.dw) xStart = x;
            if (p.s + 2 < z.sw) xEnd = x + 1;
        }
        const float qc = float(z.sh / 2) / float(z.dh / 2);
        for (unsigned j = 0; j < z.dh / 2; ++j) {
            // The row comes from the halved heights, not from the luma position; the min holds it
            // on the last chroma row should the float product round up.
            const int row = std::min(int(float(j) * qc), int(z.sh / 2) - 1);
            for (unsigned x = 0; x + 1 < z.dw; x += 2) {
                const long long sx = pos(x, z.sw, z.dw).s;
                // Left of xStart sx is 0, so pair 1 is read, not pair 0. From xEnd on, the smaller
                // index keeps odd widths inside the plane: sw = 5 has two pairs, and sx = 4 gives
                // (4 - 1) / 2 = 1, where 4 / 2 would be past the end.
                const long long col = x < xStart ? (sx + 2) / 2
                                                 : (x >= xEnd ? (sx - 1) / 2 : sx / 2);
                ASSERT_EQ(dc.row(int(j))[x], c.row(row)[2 * col]) << x << "," << j;
                ASSERT_EQ(dc.row(int(j))[x + 1], c.row(row)[2 * col + 1]);
                ASSERT_EQ(du.row(int(j))[x / 2], u.row(row)[col]);
                ASSERT_EQ(dv.row(int(j))[x / 2], v.row(row)[col]);
            }
        }
        EXPECT_TRUE(untouchedOutside(dc, int(z.dh / 2), int(z.dw & ~1u)));
        EXPECT_TRUE(untouchedOutside(du, int(z.dh / 2), int(z.dw / 2)));
        EXPECT_TRUE(untouchedOutside(dv, int(z.dh / 2), int(z.dw / 2)));
    }
}

TEST(ResizeCubic, EqualSizesCopyAndRefusals) {
    std::mt19937 rng(84);
    // Equal sizes copy without scratch; odd sizes copy h >> 1 chroma rows of
    // whole pairs, never a row or column past the planes.
    for (unsigned w : {6u, 7u}) {
        for (unsigned h : {4u, 5u}) {
            Plane y = randomPlane(&rng, int(w), int(h), int(w) + 2),
                  c = randomPlane(&rng, int(w & ~1u), int(h / 2), int(w) + 2);
            Plane dy = guardedPlane(int(h), int(w)), dc = guardedPlane(int(h / 2), int(w));
            ASSERT_EQ(imgResizeCubicSemiPlanar(nullptr, 0, y.bytes.data(), y.pitch, c.bytes.data(),
                                               c.pitch, w, h, dy.bytes.data(), dy.pitch,
                                               dc.bytes.data(), dc.pitch, w, h),
                      0);
            for (unsigned r = 0; r < h; ++r) {
                ASSERT_TRUE(std::equal(dy.row(int(r)), dy.row(int(r)) + w, y.row(int(r))));
            }
            for (unsigned r = 0; r < h / 2; ++r) {
                ASSERT_TRUE(std::equal(dc.row(int(r)), dc.row(int(r)) + (w & ~1u), c.row(int(r))));
            }
            // At w = 7 the chroma pitch is 7 but three pairs fill 6 bytes; the seventh must keep
            // its guard value.
            EXPECT_TRUE(untouchedOutside(dc, int(h / 2), int(w & ~1u)));
        }
    }
    Plane src = randomPlane(&rng, 20, 20, 20), dst = guardedPlane(10, 10);
    Scratch scratch(320);
    u8* s = scratch.bytes();
    // Ten destination columns need 32 * 10 = 320 bytes. Each call from here on spoils one
    // argument, so the code it returns can be tied to that argument.
    EXPECT_EQ(
        imgResizeCubicGray(s, 319, src.bytes.data(), 20, 20, 20, dst.bytes.data(), 10, 10, 10), -2);
    EXPECT_EQ(imgResizeCubicGray(s, 320, src.bytes.data(), 4, 20, 20, dst.bytes.data(), 10, 10, 10),
              -2);
    EXPECT_EQ(imgResizeCubicGray(s, 320, src.bytes.data(), 20, 20, 20, dst.bytes.data(), 10, 4, 10),
              -2);
    EXPECT_EQ(imgResizeCubicGray(nullptr, 320, src.bytes.data(), 20, 20, 20, dst.bytes.data(), 10,
                                 10, 10),
              -1);
    EXPECT_EQ(imgResizeCubicGray(s, 320, nullptr, 20, 20, 20, dst.bytes.data(), 10, 10, 10), -1);
    EXPECT_EQ(imgResizeCubicPlanar(s, 320, src.bytes.data(), 20, nullptr, 10, src.bytes.data(), 10,
                                   20, 20, dst.bytes.data(), 10, dst.bytes.data(), 5,
                                   dst.bytes.data(), 5, 10, 10),
              -1);
    EXPECT_TRUE(allSentinel(dst));
}

}  // namespace
