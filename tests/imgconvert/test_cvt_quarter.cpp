// Quarter-size chroma: the shrink and the enlargement against models written
// from their averaging and interpolation formulas, over sizes around the
// 32-pixel vector step with padded pitches; the vector kernels and their
// scalar twins give the same bytes; in-place round trip; sizes that are not
// whole 4x4 blocks and a failing scratch allocation leave the destination
// untouched.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imgconvert/cvt_ref.h"
#include "imgconvert/imgconvert.h"
#include "vzbase.h"

namespace {

// A two-plane image on the heap: luma h rows, chroma h / 2 rows, the last row
// of each plane ending at its last sample so that a sanitizer sees overruns.
struct Two {
    std::vector<u8> luma, chroma;
    PlaneImage rec{};
};

void make(Two* t, u32 code, int w, int h, int lp, int cp, std::mt19937* rng) {
    t->luma.resize(size_t(h - 1) * lp + w);
    t->chroma.resize(size_t(h / 2 - 1) * cp + w);
    for (u8& b : t->luma) b = u8((*rng)());
    for (u8& b : t->chroma) b = u8((*rng)());
    t->rec = PlaneImage{};
    t->rec.format = code;
    t->rec.width = w;
    t->rec.height = h;
    t->rec.plane[0] = t->luma.data();
    t->rec.plane[1] = t->chroma.data();
    t->rec.pitch[0] = lp;
    t->rec.pitch[1] = cp;
}

void rebind(Two* t) {
    t->rec.plane[0] = t->luma.data();
    t->rec.plane[1] = t->chroma.data();
}

u8& at(Two& t, int row, int byte) { return t.chroma[size_t(row) * t.rec.pitch[1] + byte]; }

// Expected 0x805 chroma from 0x802 pairs: the rounded mean of each 2x2 block
// of pairs; with fill, the rest of each quarter row and the rows below zero.
void shrinkModel(const Two& s, Two* d, bool fill) {
    const int w = s.rec.width, h = s.rec.height, sp = s.rec.pitch[1], dp = d->rec.pitch[1];
    for (int k = 0; k < h / 4; ++k) {
        for (int i = 0; i < w / 4; ++i)
            for (int c = 0; c < 2; ++c) {
                int sum = 0;
                for (int r = 0; r < 2; ++r)
                    for (int j = 0; j < 2; ++j)
                        sum += s.chroma[size_t(2 * k + r) * sp + 4 * i + 2 * j + c];
                d->chroma[size_t(k) * dp + 2 * i + c] = u8((sum + 2) / 4);
            }
        if (fill)
            for (int b = w / 2; b < dp && size_t(k) * dp + b < d->chroma.size(); ++b)
                d->chroma[size_t(k) * dp + b] = 0;
    }
    if (fill)
        for (size_t b = size_t(h / 4) * dp; b < d->chroma.size(); ++b) d->chroma[b] = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d->luma[size_t(y) * d->rec.pitch[0] + x] = s.luma[size_t(y) * s.rec.pitch[0] + x];
}

// Expected 0x802 chroma from quarter pairs: each quarter pair c with its right
// neighbour n (itself at the right edge) and the pair a above it (itself on
// the top row) gives lower row (c, (c + n + 1) / 2) and upper row
// ((c + a + 1) / 2, (c + n + a + a' + 2) / 4).
void enlargeModel(const Two& s, Two* d) {
    const int w = s.rec.width, h = s.rec.height, p = s.rec.pitch[1], n = w / 4;
    auto q = [&](int row, int i, int c) { return int(s.chroma[size_t(row) * p + 2 * i + c]); };
    for (int k = 0; k < h / 4; ++k)
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) {
                const int j = i + 1 < n ? i + 1 : i, up = k > 0 ? k - 1 : 0;
                const int ci = q(k, i, c), cj = q(k, j, c), ai = q(up, i, c), aj = q(up, j, c);
                d->chroma[size_t(2 * k + 1) * p + 4 * i + c] = u8(ci);
                d->chroma[size_t(2 * k + 1) * p + 4 * i + 2 + c] = u8((ci + cj + 1) / 2);
                d->chroma[size_t(2 * k) * p + 4 * i + c] = u8((ci + ai + 1) / 2);
                d->chroma[size_t(2 * k) * p + 4 * i + 2 + c] = u8((ci + cj + ai + aj + 2) / 4);
            }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d->luma[size_t(y) * d->rec.pitch[0] + x] = s.luma[size_t(y) * s.rec.pitch[0] + x];
}

struct Size {
    int w, h, pad;
};
const Size kSizes[] = {{4, 4, 0},  {8, 4, 0},   {28, 8, 4},  {32, 8, 0},   {36, 12, 6},
                       {64, 4, 2}, {68, 16, 0}, {96, 8, 10}, {132, 20, 2}, {260, 8, 0}};

typedef i32 (*Kernel)(const PlaneImage*, PlaneImage*);

TEST(CvtQuarter, ShrinkMatchesModel) {
    std::mt19937 rng(5);
    struct K {
        Kernel fn;
        bool fill;
    };
    const K kernels[] = {{imgCvt_0802_0805, true},
                         {imgCvt_0802_0805_ref, true},
                         {imgCvt_0802_0805_NoFill, false},
                         {imgCvt_0802_0805_NoFill_ref, false}};
    for (const Size& sz : kSizes)
        for (const K& k : kernels) {
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " fill " << k.fill);
            Two s, d, want;
            make(&s, 0x802, sz.w, sz.h, sz.w + sz.pad, sz.w + sz.pad + 2, &rng);
            make(&d, 0x805, sz.w, sz.h, sz.w + 2 * sz.pad, sz.w + sz.pad, &rng);
            want = d;
            rebind(&want);
            shrinkModel(s, &want, k.fill);
            ASSERT_EQ(k.fn(&s.rec, &d.rec), 0);
            EXPECT_EQ(d.luma, want.luma);
            EXPECT_EQ(d.chroma, want.chroma);
        }
}

TEST(CvtQuarter, EnlargeMatchesModel) {
    std::mt19937 rng(6);
    const Kernel kernels[] = {imgCvt_0805_0802, imgCvt_0805_0802_ref};
    for (const Size& sz : kSizes)
        for (Kernel fn : kernels) {
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
            Two s, d, want;
            make(&s, 0x805, sz.w, sz.h, sz.w + sz.pad, sz.w + sz.pad, &rng);
            make(&d, 0x802, sz.w, sz.h, sz.w + 3, sz.w + sz.pad, &rng);
            want = d;
            rebind(&want);
            enlargeModel(s, &want);
            ASSERT_EQ(fn(&s.rec, &d.rec), 0);
            EXPECT_EQ(d.luma, want.luma);
            EXPECT_EQ(d.chroma, want.chroma);
        }
}

TEST(CvtQuarter, WorkedValues) {
    std::mt19937 rng(7);
    // Four pairs of a 2x2 block average to (12, 22).
    Two s, d;
    make(&s, 0x802, 4, 4, 4, 4, &rng);
    make(&d, 0x805, 4, 4, 4, 4, &rng);
    const u8 block[2][4] = {{10, 20, 11, 21}, {12, 22, 13, 23}};
    for (int r = 0; r < 2; ++r)
        for (int b = 0; b < 4; ++b) at(s, r, b) = block[r][b];
    ASSERT_EQ(imgConvert(&s.rec, &d.rec, 0), 0);
    EXPECT_EQ(at(d, 0, 0), 12);
    EXPECT_EQ(at(d, 0, 1), 22);
    EXPECT_EQ(at(d, 0, 2), 0);
    EXPECT_EQ(at(d, 1, 0), 0);

    // A single quarter pair fills all four destination pairs.
    Two q, e;
    make(&q, 0x805, 4, 4, 4, 4, &rng);
    make(&e, 0x802, 4, 4, 4, 4, &rng);
    at(q, 0, 0) = 100;
    at(q, 0, 1) = 50;
    ASSERT_EQ(imgConvert(&q.rec, &e.rec, 0), 0);
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(at(e, r, 2 * i), 100);
            EXPECT_EQ(at(e, r, 2 * i + 1), 50);
        }

    // Right edge: quarter V 10 and 20 give 10, 15, 20, 20 in the lower row;
    // the top pair of rows is interpolated with itself, so rows 0 and 1 match.
    Two r8, e8;
    make(&r8, 0x805, 8, 4, 8, 8, &rng);
    make(&e8, 0x802, 8, 4, 8, 8, &rng);
    at(r8, 0, 0) = 10;
    at(r8, 0, 2) = 20;
    ASSERT_EQ(imgCvt_0805_0802(&r8.rec, &e8.rec), 0);
    const u8 lower[4] = {10, 15, 20, 20};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at(e8, 1, 2 * i), lower[i]);
        EXPECT_EQ(at(e8, 0, 2 * i), lower[i]);
    }
}

// One buffer taken to quarter chroma and back: the luma stays, the chroma is
// what two out-of-place calls give.
TEST(CvtQuarter, InPlaceRoundTrip) {
    std::mt19937 rng(8);
    for (const Size& sz : kSizes) {
        SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
        const int lp = sz.w + sz.pad, cp = sz.w + 2 * sz.pad;
        Two img, quarter, back;
        make(&img, 0x802, sz.w, sz.h, lp, cp, &rng);
        make(&quarter, 0x805, sz.w, sz.h, lp, cp, &rng);
        make(&back, 0x802, sz.w, sz.h, lp, cp, &rng);
        ASSERT_EQ(imgCvt_0802_0805(&img.rec, &quarter.rec), 0);
        ASSERT_EQ(imgCvt_0805_0802(&quarter.rec, &back.rec), 0);

        const std::vector<u8> luma = img.luma;
        PlaneImage q = img.rec;
        q.format = 0x805;
        ASSERT_EQ(imgCvt_0802_0805(&img.rec, &q), 0);
        EXPECT_EQ(img.chroma, quarter.chroma);
        ASSERT_EQ(imgCvt_0805_0802(&q, &img.rec), 0);
        EXPECT_EQ(img.luma, luma);
        for (int y = 0; y < sz.h / 2; ++y)
            for (int x = 0; x < sz.w; ++x)
                ASSERT_EQ(at(img, y, x), at(back, y, x)) << y << " " << x;
    }
}

// Refusals happen before any byte is written, the failing scratch included.
TEST(CvtQuarter, RefusalsLeaveDestinationUntouched) {
    std::mt19937 rng(9);
    struct Bad {
        u32 sc, dc;
        int sw, sh, dw, dh, scp, dcp;
        int rc;
    };
    const Bad cases[] = {
        {0x802, 0x805, 6, 8, 6, 8, 8, 8, -2},     // width not a multiple of 4
        {0x802, 0x805, 8, 6, 8, 6, 8, 8, -2},     // height not a multiple of 4
        {0x802, 0x805, 2, 2, 2, 2, 2, 2, -2},     // below one block
        {0x802, 0x805, 16, 8, 8, 8, 16, 16, -2},  // sizes differ
        {0x801, 0x805, 8, 8, 8, 8, 8, 8, -2},     // wrong source code
        {0x802, 0x802, 8, 8, 8, 8, 8, 8, -2},     // wrong destination code
        {0x805, 0x802, 12, 8, 12, 8, 12, 12, 0},  // accepted
        {0x805, 0x802, 10, 8, 10, 8, 10, 10, -2},
        {0x805, 0x802, 8, 8, 8, 8, 8, 12, -2},  // chroma pitches differ
        {0x805, 0x801, 8, 8, 8, 8, 8, 8, -2},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.sc << "->" << c.dc << std::dec << " " << c.dw << "x" << c.dh);
        Two s, d;
        make(&s, c.sc, c.sw, c.sh, c.sw, c.scp, &rng);
        make(&d, c.dc, c.dw, c.dh, c.dw, c.dcp, &rng);
        const Two before = d;
        const Kernel fn = c.sc == 0x805 ? imgCvt_0805_0802 : imgCvt_0802_0805;
        EXPECT_EQ(fn(&s.rec, &d.rec), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(d.luma, before.luma);
            EXPECT_EQ(d.chroma, before.chroma);
        }
        EXPECT_EQ(fn(nullptr, &d.rec), -1);
        EXPECT_EQ(fn(&s.rec, nullptr), -1);
    }

    Two s, d;
    make(&s, 0x805, 16, 8, 16, 16, &rng);
    make(&d, 0x802, 16, 8, 16, 16, &rng);
    const Two before = d;
    const int64_t live = VzTestLiveCount(nullptr);
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgConvert(&s.rec, &d.rec, 0), 4);
    VzTestFailNthAlloc(0);
    EXPECT_EQ(d.luma, before.luma);
    EXPECT_EQ(d.chroma, before.chroma);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
}

}  // namespace
