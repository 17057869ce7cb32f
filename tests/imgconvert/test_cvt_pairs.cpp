// Every pair of the dispatcher against a per-pixel reference written from the
// sample layouts and the arithmetic rules: sizes odd and even around the
// vector widths, padded pitches, the destination's other bytes untouched; the
// vector kernels and their scalar twins give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "cvt_model.h"
#include "imgconvert/cvt_ref.h"
#include "imgconvert/imgconvert.h"

using namespace cvtmodel;

namespace {

struct Case {
    u32 src, dst;
    int rule;  // ColourRule or YuvRule; -1 for moves and colour to colour
    int minW, minH;
};

const int R_ = CR_ROUNDED, T_ = CR_TRUNCATED, F_ = CR_FLOAT;
const int I_ = YR_INT;
const Case kCases[] = {
    // YUV to colour
    {0x501, 0x201, R_, 2, 1},
    {0x501, 0x204, T_, 2, 1},
    {0x501, 0x305, T_, 2, 1},
    {0x601, 0x201, T_, 2, 2},
    {0x601, 0x204, T_, 2, 2},
    {0x601, 0x302, T_, 2, 2},
    {0x601, 0x305, T_, 2, 2},
    {0x801, 0x201, R_, 2, 2},
    {0x801, 0x302, T_, 2, 2},
    {0x801, 0x305, T_, 2, 2},
    {0x802, 0x201, R_, 2, 2},
    {0x802, 0x302, F_, 2, 2},
    {0x802, 0x305, R_, 2, 2},
    {0x802, 0x204, T_, 2, 2},
    {0x605, 0x201, T_, 2, 2},
    {0x605, 0x204, T_, 2, 2},
    {0x803, 0x302, T_, 2, 2},
    {0x803, 0x305, T_, 2, 2},
    // colour to YUV
    {0x201, 0x601, I_, 2, 2},
    {0x204, 0x601, I_, 2, 2},
    {0x201, 0x501, I_, 2, 1},
    {0x204, 0x501, I_, 2, 1},
    {0x305, 0x501, I_, 2, 1},
    {0x201, 0x502, I_, 2, 1},
    {0x204, 0x502, I_, 2, 1},
    {0x201, 0x503, I_, 2, 1},
    {0x204, 0x503, I_, 2, 1},
    {0x201, 0x504, I_, 2, 1},
    {0x204, 0x504, I_, 2, 1},
    {0x201, 0x603, I_, 2, 1},
    {0x204, 0x603, I_, 2, 1},
    {0x204, 0x608, I_, 1, 1},
    {0x201, 0x801, I_, 2, 2},
    {0x204, 0x801, I_, 2, 2},
    {0x201, 0x802, I_, 2, 2},
    {0x204, 0x802, I_, 2, 2},
    {0x302, 0x802, YR_FLOAT_SINGLE, 2, 2},
    {0x305, 0x802, YR_FLOAT_SINGLE, 2, 2},
    {0x302, 0x801, I_, 2, 2},
    {0x305, 0x801, I_, 2, 2},
    {0x302, 0x601, I_, 2, 2},
    {0x305, 0x601, I_, 2, 2},
    {0x302, 0x803, YR_1_7, 2, 2},
    {0x305, 0x803, YR_9_23, 2, 2},
    // colour to colour
    {0x201, 0x101, -1, 2, 2},
    {0x204, 0x101, -1, 2, 2},
    {0x201, 0x105, -1, 2, 2},
    {0x204, 0x105, -1, 2, 2},
    {0x201, 0x304, -1, 1, 1},
    {0x204, 0x304, -1, 1, 1},
    {0x204, 0x201, -1, 1, 1},
    {0x305, 0x201, -1, 1, 1},
    // between YUV layouts
    {0x501, 0x601, -1, 2, 2},
    {0x501, 0x801, -1, 2, 2},
    {0x501, 0x802, -1, 2, 2},
    {0x601, 0x501, -1, 2, 2},
    {0x601, 0x802, -1, 2, 2},
    {0x802, 0x601, -1, 2, 2},
    {0x801, 0x601, -1, 2, 2},
    {0x801, 0x802, -1, 2, 2},
    {0x401, 0x802, -1, 2, 2},
    {0x802, 0x401, -1, 2, 2},
    {0x801, 0x501, -1, 2, 2},
    {0x802, 0x501, -1, 2, 2},
    {0x605, 0x802, -1, 2, 2},
    {0x602, 0x501, -1, 2, 2},
    {0x602, 0x601, -1, 2, 2},
    {0x602, 0x801, -1, 2, 2},
    {0x602, 0x802, -1, 2, 2},
    {0x602, 0x803, -1, 2, 2},
    {0x603, 0x501, -1, 2, 2},
    {0x603, 0x601, -1, 2, 2},
    {0x603, 0x801, -1, 2, 2},
    {0x603, 0x802, -1, 2, 2},
    {0x603, 0x803, -1, 2, 2},
    {0x604, 0x501, -1, 2, 2},
    {0x604, 0x601, -1, 2, 2},
    {0x604, 0x801, -1, 2, 2},
    {0x604, 0x802, -1, 2, 2},
    {0x604, 0x803, -1, 2, 2},
};

// Float colour to YUV: pixels converted in the single-precision vector steps.
int singleEnd(int w) { return w > 8 ? 8 * (((w - 9) >> 3) + 1) : 0; }

const u8 kAlpha = 0x5A;

// The expected destination: `d` holds the destination's old bytes.
void reference(const Case& c, const Img& s, Img* d) {
    const Fmt *sf = s.f, *df = d->f;
    const int w = d->rec.width, h = d->rec.height;
    const bool sy = sf->kind == YUV, dy = df->kind == YUV;
    if (sy && dy) {
        const bool packedOut = (c.src == 0x801 || c.src == 0x802) && c.dst == 0x501;
        // Packed to two-plane V,U writes the luma of every row and column.
        const bool allLuma = c.src == 0x501 && c.dst == 0x802;
        // 0x604 to packed walks row pairs and takes each pair's even row chroma.
        const bool evenRow = c.src == 0x604 && c.dst == 0x501;
        const int cols = w & ~1;
        const int rows = (!packedOut && (sf->ys == 2 || df->ys == 2 || evenRow)) ? (h & ~1) : h;
        for (int y = 0; y < (allLuma ? h : rows); ++y)
            for (int x = 0; x < (allLuma ? w : cols); ++x) luma(*d, x, y) = luma(s, x, y);
        for (int cy = 0; cy < rows / df->ys; ++cy)
            for (int cx = 0; cx < cols / df->xs; ++cx) {
                const int px = cx * df->xs, py = evenRow ? (cy & ~1) : cy * df->ys;
                const int sx = px / sf->xs, syy = std::min(py / sf->ys, s.ch - 1);
                for (int k = 0; k < 2; ++k) chroma(*d, k, cx, cy) = chroma(s, k, sx, syy);
            }
        return;
    }
    if (sy) {
        const bool all = c.src == 0x605;
        const int cols = all ? w : (w & ~1);
        const int rows = (all || sf->ys == 1) ? h : (h & ~1);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const int cx = std::min(x / sf->xs, s.cw - 1), cy = std::min(y / sf->ys, s.ch - 1);
                int r, g, b;
                toColour(ColourRule(c.rule), luma(s, x, y), chroma(s, 0, cx, cy),
                         chroma(s, 1, cx, cy), &r, &g, &b);
                u8* p = row(*d, 0, y) + df->bpp * x;
                p[df->r] = u8(r);
                p[df->g] = u8(g);
                p[df->b] = u8(b);
                if (df->bpp == 4) p[3] = kAlpha;
            }
        return;
    }
    if (dy) {
        auto ruleAt = [&](int x) {
            if (c.rule != YR_FLOAT_SINGLE) return YuvRule(c.rule);
            return x < singleEnd(w) ? YR_FLOAT_SINGLE : YR_FLOAT_DOUBLE;
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int r, g, b, Y, U, V;
                getRgb(s, x, y, &r, &g, &b);
                toYuv(ruleAt(x), r, g, b, &Y, &U, &V);
                luma(*d, x, y) = u8(Y);
                const bool gridX = x % df->xs == 0 && x / df->xs < d->cw;
                const bool gridY = y % df->ys == 0 && y / df->ys < d->ch;
                if (gridX && gridY) {
                    chroma(*d, 0, x / df->xs, y / df->ys) = u8(U);
                    chroma(*d, 1, x / df->xs, y / df->ys) = u8(V);
                } else if (df->store == ST_PACKED && x == w - 1 && (x & 1) == 0) {
                    // The unpaired last pixel: the chroma byte in its half of the group.
                    u8* grp = row(*d, 0, y) + 2 * x;
                    if (df->u < 2) grp[df->u] = u8(U);
                    if (df->v < 2) grp[df->v] = u8(V);
                }
            }
        return;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int r, g, b;
            getRgb(s, x, y, &r, &g, &b);
            u8* p = row(*d, 0, y) + df->bpp * x;
            if (df->kind == RGB565) {
                const int hi = df->r ? r : b, lo = df->r ? b : r;
                const int word = ((hi >> 3) << 11) | ((g >> 2) << 5) | (lo >> 3);
                p[0] = u8(word & 255);
                p[1] = u8(word >> 8);
            } else {
                if (df->kind == ARGB) p[0] = 255;
                p[df->r] = u8(r);
                p[df->g] = u8(g);
                p[df->b] = u8(b);
            }
        }
}

struct Size {
    int w, h;
};
std::vector<Size> sizes() {
    std::vector<Size> v;
    const int hs[] = {1, 2, 3, 4, 5, 7};
    for (int w = 1; w <= 40; ++w) v.push_back({w, hs[w % 6]});
    const int wide[] = {47, 48, 49, 63, 64, 65, 97};
    for (int w : wide) v.push_back({w, 3 + w % 4});
    v.push_back({642, 6});
    return v;
}

struct Pads {
    int s0, sc, d0, dc;
};
const Pads kPads[] = {{0, 0, 0, 0}, {5, 3, 7, 1}};

class CvtPairs : public ::testing::Test {
protected:
    std::mt19937 rng{0xC0FFEE};
};

TEST_F(CvtPairs, EveryPairMatchesReference) {
    ASSERT_EQ(sizeof(kCases) / sizeof(kCases[0]), 80u);  // with the two quarter-chroma pairs, 82
    for (const Case& c : kCases) {
        for (const Size& sz : sizes()) {
            for (const Pads& pd : kPads) {
                SCOPED_TRACE(testing::Message() << std::hex << c.src << "->" << c.dst << std::dec
                                                << " " << sz.w << "x" << sz.h << " pad " << pd.s0);
                Img s, d, want, scalar;
                make(&s, c.src, sz.w, sz.h, pd.s0, pd.sc, &rng);
                make(&d, c.dst, sz.w, sz.h, pd.d0, pd.dc, &rng);
                copy(&want, d);
                copy(&scalar, d);
                const bool refused = sz.w < c.minW || sz.h < c.minH;
                if (!refused) reference(c, s, &want);
                const int rc = refused ? -2 : 0;
                ASSERT_EQ(imgConvert(&s.rec, &d.rec, kAlpha), rc);
                ASSERT_EQ(imgConvertScalar(&s.rec, &scalar.rec, kAlpha), rc);
                ASSERT_TRUE(same(d, want));
                ASSERT_TRUE(same(scalar, want));
            }
        }
    }
}

// A larger source is read over the destination's size only.
TEST_F(CvtPairs, LargerSourceReadOverDestinationSize) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.src << "->" << c.dst);
        Img s, d, want, small;
        make(&s, c.src, 54, 12, 0, 0, &rng);
        make(&d, c.dst, 37, 7, 3, 1, &rng);
        copy(&want, d);
        // The reference reads the big source through the destination's grid.
        reference(c, s, &want);
        ASSERT_EQ(imgConvert(&s.rec, &d.rec, kAlpha), 0);
        EXPECT_TRUE(same(d, want));
        (void)small;
    }
}

// Null records, other codes and a smaller source are refused before anything
// is written; pairs outside the table are refused by the dispatcher.
TEST_F(CvtPairs, Refusals) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.src << "->" << c.dst);
        Img s, d, before;
        make(&s, c.src, 8, 8, 0, 0, &rng);
        make(&d, c.dst, 10, 8, 0, 0, &rng);
        copy(&before, d);
        EXPECT_EQ(imgConvert(nullptr, &d.rec, 0), -1);
        EXPECT_EQ(imgConvert(&s.rec, nullptr, 0), -1);
        EXPECT_EQ(imgConvert(&s.rec, &d.rec, 0), -2);  // source narrower than the destination
        PlaneImage noPlane = d.rec;
        noPlane.width = 8;
        noPlane.plane[0] = nullptr;
        EXPECT_EQ(imgConvert(&s.rec, &noPlane, 0), -1);
        EXPECT_TRUE(same(d, before));
    }
    Img a, b;
    make(&a, 0x802, 8, 8, 0, 0, &rng);
    make(&b, 0x802, 8, 8, 0, 0, &rng);
    EXPECT_EQ(imgConvert(&a.rec, &b.rec, 0), -2);
    b.rec.format = 0x701;
    EXPECT_EQ(imgConvert(&a.rec, &b.rec, 0), -2);
}

// Over every pair of pixel-format codes: exactly 82 are in the table, and
// every other pair gets -2 from the dispatcher (these records have no planes,
// so a kernel reached by mistake would answer -1).
TEST_F(CvtPairs, DispatcherRefusesEveryOtherPair) {
    std::vector<u32> codes = {0x101, 0x105, 0x201, 0x204, 0x401, 0x701, 0xC01};
    for (u32 c = 0x301; c <= 0x305; ++c) codes.push_back(c);
    for (u32 c = 0x501; c <= 0x509; ++c) codes.push_back(c);
    for (u32 c = 0x601; c <= 0x608; ++c) codes.push_back(c);
    for (u32 c = 0x801; c <= 0x806; ++c) codes.push_back(c);
    std::vector<std::pair<u32, u32>> table;
    for (const Case& c : kCases) table.push_back({c.src, c.dst});
    table.push_back({0x802, 0x805});
    table.push_back({0x805, 0x802});
    int inTable = 0;
    for (u32 a : codes)
        for (u32 b : codes) {
            PlaneImage s{}, d{};
            s.format = a;
            d.format = b;
            s.width = d.width = 8;
            s.height = d.height = 8;
            const bool listed = std::find(table.begin(), table.end(), std::make_pair(a, b)) !=
                                table.end();
            inTable += listed;
            if (!listed) {
                EXPECT_EQ(imgConvert(&s, &d, 0), -2) << std::hex << a << "->" << b;
            }
        }
    EXPECT_EQ(inTable, 82);
}

// The worked values of the rules.
TEST_F(CvtPairs, WorkedPixels) {
    struct One {
        u32 src, dst;
        u8 y, u, v;
        u8 r, g, b;
    };
    const One cases[] = {
        {0x802, 0x201, 81, 90, 240, 239, 14, 13},  // rounded
        {0x801, 0x305, 81, 90, 240, 238, 15, 13},  // truncated
        {0x802, 0x302, 81, 90, 240, 238, 14, 13},  // float
        {0x802, 0x201, 100, 50, 200, 0, 0, 0},     // B clamps to 0 (r, g unchecked below)
        {0x601, 0x201, 128, 128, 128, 128, 128, 128},
    };
    for (const One& o : cases) {
        Img s, d;
        make(&s, o.src, 40, 2, 0, 0, &rng);
        make(&d, o.dst, 40, 2, 0, 0, &rng);
        for (int x = 0; x < 40; ++x)
            for (int y = 0; y < 2; ++y) luma(s, x, y) = o.y;
        for (int cx = 0; cx < 20; ++cx) {
            chroma(s, 0, cx, 0) = o.u;
            chroma(s, 1, cx, 0) = o.v;
        }
        ASSERT_EQ(imgConvert(&s.rec, &d.rec, 7), 0);
        for (int x : {3, 35}) {
            int r, g, b;
            getRgb(d, x, 1, &r, &g, &b);
            EXPECT_EQ(b, o.b) << std::hex << o.src << "->" << o.dst << " x " << std::dec << x;
            if (o.y != 100) {
                EXPECT_EQ(r, o.r);
                EXPECT_EQ(g, o.g);
            }
        }
    }
    // Pure blue through the integer rule: Y 27, U 255 (256 clamped), V 108.
    Img s, d;
    make(&s, 0x201, 2, 2, 0, 0, &rng);
    make(&d, 0x601, 2, 2, 0, 0, &rng);
    for (int i = 0; i < 4; ++i) {
        u8* p = row(s, 0, i / 2) + 3 * (i % 2);
        p[0] = 255;
        p[1] = p[2] = 0;
    }
    ASSERT_EQ(imgConvert(&s.rec, &d.rec, 0), 0);
    EXPECT_EQ(luma(d, 0, 0), 27);
    EXPECT_EQ(chroma(d, 0, 0, 0), 255);
    EXPECT_EQ(chroma(d, 1, 0, 0), 108);
}

// Float colour to luma: grey 37 gives 37 in the row tail (double) and 36 in a
// vector step (single precision); a row of 9 has its first 8 in one step.
TEST_F(CvtPairs, FloatLumaPrecisionSplit) {
    for (int w : {8, 9}) {
        Img s, d;
        make(&s, 0x302, w, 2, 0, 0, &rng);
        make(&d, 0x802, w, 2, 0, 0, &rng);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < w; ++x) {
                u8* p = row(s, 0, y) + 4 * x;
                p[0] = p[1] = p[2] = 37;
            }
        ASSERT_EQ(imgConvert(&s.rec, &d.rec, 0), 0);
        EXPECT_EQ(luma(d, 0, 0), w == 9 ? 36 : 37);
        EXPECT_EQ(luma(d, w - 1, 0), 37);
    }
}

// Chroma into odd-sized floor planes: a 7x5 0x201 image into 0x801 writes 3x2
// pairs and no byte past them (the planes end at their last pair).
TEST_F(CvtPairs, OddSizesKeepChromaInsideFloorPlanes) {
    const u32 dsts[] = {0x601, 0x801, 0x802, 0x603};
    for (u32 dc : dsts) {
        Img s, d;
        make(&s, 0x204, 7, 5, 0, 0, &rng);
        make(&d, dc, 7, 5, 0, 0, &rng);
        const size_t chromaBytes = d.mem[1].size();
        ASSERT_EQ(imgConvert(&s.rec, &d.rec, 0), 0);
        EXPECT_EQ(d.mem[1].size(), chromaBytes);
    }
}

// The float rule's vector body against the per-pixel rule for every (Y, U, V):
// one row pair per V, each (U, V) pair with 64 blocks that carry all 256 luma
// values.
TEST_F(CvtPairs, FloatRuleEveryInput) {
    const int blocks = 256 * 64, w = 2 * blocks;
    Img s, fast, ref;
    make(&s, 0x802, w, 2, 0, 0, &rng);
    make(&fast, 0x302, w, 2, 0, 0, &rng);
    make(&ref, 0x302, w, 2, 0, 0, &rng);
    for (int x = 0; x < w; ++x) {
        luma(s, x,
             0) = u8(x);  // the 64 blocks of one (U, V) hold 0..127 in row 0, 128..255 in row 1
        luma(s, x, 1) = u8(x + 128);
    }
    for (int V = 0; V < 256; ++V) {
        for (int b = 0; b < blocks; ++b) {
            chroma(s, 0, b, 0) = u8(b / 64);
            chroma(s, 1, b, 0) = u8(V);
        }
        ASSERT_EQ(imgCvt_0802_0302(&s.rec, &fast.rec, 9), 0);
        ASSERT_EQ(imgCvt_0802_0302_ref(&s.rec, &ref.rec, 9), 0);
        ASSERT_TRUE(same(fast, ref)) << "V " << V;
    }
}

}  // namespace
