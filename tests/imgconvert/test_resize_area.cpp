// Area downscale of two-plane images against a per-pixel box reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "imgconvert/imgresize.h"
#include "resize_test_util.h"

namespace {

using namespace rtest;

// Checks a two-plane area downscale by recomputing each destination byte from the box of source
// samples it covers. source fills random planes and dest guarded ones; rec points at the vectors'
// bytes, so an Img may be moved, but a copy would still address the original's memory. After the
// resizer has run, expectReference takes the box edges from bounds, averages luma and chroma
// through mean with the rounding of that column, and checks that bytes outside the image were left
// alone. The remaining tests pin hand-worked pixels, empty chroma bands and refused arguments.
struct Img {
    Plane y, c;
    PlaneImage rec{};
};

// The chroma plane is w & ~1 bytes wide and h / 2 rows high, so an odd last luma column or row has
// no pair of its own: 35x23 gets 34 bytes by 11 rows.
Img source(std::mt19937* rng, int w, int h, int pitch, int pitchC) {
    Img m;
    m.y = randomPlane(rng, w, h, pitch);
    m.c = randomPlane(rng, w & ~1, h / 2, pitchC);
    m.rec = PlaneImage{0x802, w, h, {m.y.bytes.data(), m.c.bytes.data()}, {pitch, pitchC}};
    return m;
}

Img dest(int w, int h, int pitch, int pitchC) {
    Img m;
    m.y = guardedPlane(h, pitch);
    m.c = guardedPlane(h / 2, pitchC);
    m.rec = PlaneImage{0x802, w, h, {m.y.bytes.data(), m.c.bytes.data()}, {pitch, pitchC}};
    return m;
}

// Edges of m boxes over n samples: box i runs from b[i] up to but not including b[i + 1]. The
// edges are shifted up by one, so sample 0 belongs to no box, and the last edge is cut back to n.
// For 640 to 320 they are 1, 3, 5 ... 639, 640: the first box holds samples 1 and 2, the last
// holds 639 alone. With m below n no box is empty, which keeps the divisor in mean above zero.
std::vector<long long> bounds(int n, int m) {
    std::vector<long long> b(m + 1);
    const double r = double(n) / m;
    for (int i = 0; i <= m; ++i) b[i] = static_cast<long long>(std::trunc(i * r)) + 1;
    b[m] = std::min<long long>(b[m], n);
    return b;
}

// Mean as the destination column computes it: single-precision reciprocal
// inside groups of eight (when the boxes are at most 16 wide), exact after.
int mean(long long sum, long long count, bool group) {
    if (!group) return int(sum / count);
    // The rounded reciprocal can land just under the true one, and the conversion to int then
    // drops a whole level; an exact division would not reproduce those columns.
    const float r = float(1.0 / double(count));
    const float q = float(sum) * r;
    return std::min(255, int(q));
}

void expectReference(const Img& s, const Img& d) {
    const int sw = s.rec.width, sh = s.rec.height, dw = d.rec.width, dh = d.rec.height;
    const auto xb = bounds(sw, dw), yb = bounds(sh, dh);
    const bool wide = sw > 16 * dw;
    // Columns past the last full group of eight divide exactly: a width of 60 gives 56 grouped
    // columns and 4 exact ones. At 272 to 16 the boxes are 17 wide, so none are grouped.
    const int grouped = wide ? 0 : dw / 8 * 8;
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            long long sum = 0;
            for (long long r = yb[y]; r < yb[y + 1]; ++r) {
                for (long long c = xb[x]; c < xb[x + 1]; ++c) sum += s.y.row(int(r))[c];
            }
            const long long n = (xb[x + 1] - xb[x]) * (yb[y + 1] - yb[y]);
            ASSERT_EQ(d.y.row(y)[x], mean(sum, n, x < grouped)) << x << "," << y;
        }
    }
    for (int j = 0; j < dh / 2; ++j) {
        // Chroma row j takes its band from luma row 2 * j alone, halved; the band of row 2 * j + 1
        // adds nothing. For 480 to 240, j = 0 has edges 1 and 3, which leaves chroma row 0 by
        // itself.
        long long c0 = yb[2 * j] >> 1, c1 = yb[2 * j + 1] >> 1;
        if (c1 <= c0) {
            c0 = std::min<long long>(c0, sh / 2 - 1);
            c1 = c0 + 1;
        }
        for (int x = 0; x + 1 < dw; x += 2) {
            // A pair spans two destination columns, with both edges rounded down to the start of a
            // pair so that the lanes do not mix. For 640 to 320 the first pair has edges 1 and 5,
            // giving bytes 0 to 3 and two samples per lane.
            const long long b0 = xb[x] & ~1LL, b1 = xb[x + 2] & ~1LL;
            for (int lane = 0; lane < 2; ++lane) {
                long long sum = 0;
                for (long long r = c0; r < c1; ++r) {
                    for (long long c = b0 + lane; c < b1; c += 2) sum += s.c.row(int(r))[c];
                }
                ASSERT_EQ(d.c.row(j)[x + lane], mean(sum, (b1 - b0) / 2 * (c1 - c0), x < grouped))
                    << "chroma " << x + lane << "," << j;
            }
        }
    }
    EXPECT_TRUE(untouchedOutside(d.y, dh, dw));
    EXPECT_TRUE(untouchedOutside(d.c, dh / 2, dw & ~1));
}

TEST(ResizeArea, MatchesBoxReference) {
    struct Case {
        int sw, sh, dw, dh;
    };
    // Narrow (2:1, 3:2, 8:1), middle (16:1, 9:1), wide (17:1); odd sizes,
    // vertical ratios below 2 (bands of single rows) and exact 2:1 bands.
    std::vector<Case> cases = {{640, 480, 320, 240},
                               {1920, 1080, 960, 540},
                               {90, 60, 60, 40},
                               {160, 40, 20, 30},
                               {256, 48, 16, 20},
                               {144, 35, 16, 17},
                               {272, 70, 16, 8},
                               {35, 23, 17, 11},
                               {66, 9, 33, 5},
                               {41, 11, 40, 10},
                               {33, 300, 2, 7},
                               {200, 5, 3, 4},
                               // Bands taller than 256 rows; spans of boxes too wide to be
                               // summed by column first.
                               {48, 1100, 16, 2},
                               {40, 600, 20, 1},
                               {400, 6, 2, 3},
                               {1200, 6, 2, 3},
                               {2000, 8, 1, 2},
                               {1920, 1080, 640, 360},
                               {24, 16010, 8, 2},
                               // Halving rows over bands of one, two, three and four rows.
                               {64, 45, 32, 30},
                               {96, 150, 48, 50},
                               {80, 160, 40, 40},
                               {48, 100, 24, 20}};
    std::mt19937 rng(71);
    for (int i = 0; i < 25; ++i) {
        const int sw = 3 + int(rng() % 200), sh = 3 + int(rng() % 80);
        // Both destination sizes stay at least one below the source, since an axis that does not
        // shrink is refused. A height of 1 is possible and leaves no chroma row to compare.
        cases.push_back({sw, sh, 1 + int(rng() % (sw - 1)), 1 + int(rng() % (sh - 1))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh);
        Img s = source(&rng, c.sw, c.sh, c.sw + int(rng() % 9), c.sw + int(rng() % 9));
        Img d = dest(c.dw, c.dh, c.dw + int(rng() % 7), c.dw + int(rng() % 7));
        ASSERT_EQ(imgAreaDownscaleSemiPlanar(&s.rec, &d.rec), 0);
        expectReference(s, d);
    }
}

TEST(ResizeArea, PartExamples) {
    std::mt19937 rng(72);
    Img s = source(&rng, 640, 480, 640, 640);
    Img d = dest(320, 240, 320, 320);
    ASSERT_EQ(imgAreaDownscaleSemiPlanar(&s.rec, &d.rec), 0);
    const int m00 = (s.y.row(1)[1] + s.y.row(1)[2] + s.y.row(2)[1] + s.y.row(2)[2]) / 4;
    EXPECT_EQ(d.y.row(0)[0], m00);
    EXPECT_EQ(d.y.row(239)[319], s.y.row(479)[639]);
    EXPECT_EQ(d.c.row(0)[0], (s.c.row(0)[0] + s.c.row(0)[2]) / 2);
    EXPECT_EQ(d.c.row(0)[1], (s.c.row(0)[1] + s.c.row(0)[3]) / 2);

    // Uniform 16 with boxes of 55 samples (5 wide, 11 high): 15 inside the
    // groups of eight, 16 in the exact columns after them.
    Img u = source(&rng, 50, 110, 50, 50);
    std::fill(u.y.bytes.begin(), u.y.bytes.end(), 16);
    Img ud = dest(10, 10, 10, 10);
    ASSERT_EQ(imgAreaDownscaleSemiPlanar(&u.rec, &ud.rec), 0);
    EXPECT_EQ(ud.y.row(3)[2], 15);
    EXPECT_EQ(ud.y.row(3)[8], 16);

    // Uniform source, wide path: uniform result.
    Img w = source(&rng, 340, 40, 340, 340);
    std::fill(w.y.bytes.begin(), w.y.bytes.end(), 201);
    std::fill(w.c.bytes.begin(), w.c.bytes.end(), 99);
    Img wd = dest(20, 4, 20, 20);
    ASSERT_EQ(imgAreaDownscaleSemiPlanar(&w.rec, &wd.rec), 0);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 20; ++x) ASSERT_EQ(wd.y.row(y)[x], 201);
    }
    for (int x = 0; x < 20; ++x) EXPECT_EQ(wd.c.row(1)[x], 99);

    // A bright 16 x 17 box (middle path, vertical ratio above 16) keeps its
    // true mean.
    Img b = source(&rng, 256, 272, 256, 256);
    // The box sums to 16 * 17 * 255 = 69360, more than 16 bits hold, so an accumulator of that
    // size would wrap and darken the result.
    std::fill(b.y.bytes.begin(), b.y.bytes.end(), 255);
    Img bd = dest(16, 16, 16, 16);
    ASSERT_EQ(imgAreaDownscaleSemiPlanar(&b.rec, &bd.rec), 0);
    EXPECT_EQ(bd.y.row(5)[5], 255);
}

// Vertical ratio below 2: bands of one even source row have no chroma row of
// their own; every chroma pair still lands in its column.
TEST(ResizeArea, EmptyChromaBandsKeepPairsInPlace) {
    std::mt19937 rng(73);
    Img s = source(&rng, 40, 15, 40, 40);
    for (int j = 0; j < 7; ++j) {
        // The value names its own row and lane: row 5 holds 50 and 51, so a pair taken from a
        // wrong row or with swapped bytes shows up.
        for (int x = 0; x < 40; ++x) s.c.row(j)[x] = static_cast<u8>(10 * j + (x & 1));
    }
    Img d = dest(20, 10, 20, 20);
    ASSERT_EQ(imgAreaDownscaleSemiPlanar(&s.rec, &d.rec), 0);
    // yb = 1, 2, 4, 5, 7, 8, 10, 11, ...: destination rows 2 and 6 are source
    // rows 4 and 10 alone, whose chroma ranges 2 .. 1 and 5 .. 4 are empty;
    // they take chroma rows 2 and 5.
    const int want[5] = {0, 20, 30, 50, 60};
    for (int j = 0; j < 5; ++j) {
        for (int x = 0; x < 20; x += 2) {
            EXPECT_EQ(d.c.row(j)[x], want[j]) << j;
            EXPECT_EQ(d.c.row(j)[x + 1], want[j] + 1) << j;
        }
    }
    expectReference(s, d);
}

TEST(ResizeArea, Refusals) {
    std::mt19937 rng(74);
    Img s = source(&rng, 64, 48, 64, 64);
    struct Case {
        u32 srcFormat, dstFormat;
        int dw, dh;
        int rc;
    };
    const Case cases[] = {
        {0x802, 0x802, 64, 24, -2}, {0x802, 0x802, 32, 48, -2}, {0x801, 0x802, 32, 24, -2},
        {0x802, 0x801, 32, 24, -2}, {0x802, 0x802, 0, 24, -2},  {0x802, 0x802, 70, 24, -2},
    };
    for (const Case& c : cases) {
        // The planes are real and large enough for each claimed size, so a write by a call that
        // should refuse would land on a sentinel.
        Img d = dest(std::max(c.dw, 1), std::max(c.dh, 1), 80, 80);
        d.rec.width = c.dw;
        d.rec.height = c.dh;
        d.rec.format = c.dstFormat;
        s.rec.format = c.srcFormat;
        EXPECT_EQ(imgAreaDownscaleSemiPlanar(&s.rec, &d.rec), c.rc) << c.dw << "x" << c.dh;
        EXPECT_TRUE(allSentinel(d.y) && allSentinel(d.c));
    }
    s.rec.format = 0x802;
    Img d = dest(32, 24, 32, 32);
    EXPECT_EQ(imgAreaDownscaleSemiPlanar(nullptr, &d.rec), -1);
    EXPECT_EQ(imgAreaDownscaleSemiPlanar(&s.rec, nullptr), -1);
    d.rec.plane[1] = nullptr;
    EXPECT_EQ(imgAreaDownscaleSemiPlanar(&s.rec, &d.rec), -1);
    EXPECT_TRUE(allSentinel(d.y));
}

}  // namespace
