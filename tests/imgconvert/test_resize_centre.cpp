// Centre-aligned resizers and packed 4:2:2 decimators against per-pixel
// references written from the centre mapping, with padded pitches.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "imgconvert/imgresize.h"
#include "resize_test_util.h"

namespace {

using namespace rtest;

// Shapes shared by the comparison tests: identity, exact halving, odd and uneven ratios,
// enlargement, and a 1x1 source in which no second column or row exists to blend with. The
// generator is passed in, so the list a test gets depends on its own seed and a failure repeats on
// the next run.
std::vector<SizeCase> sizes(std::mt19937* rng) {
    std::vector<SizeCase> v = {{3, 3, 3, 3},         {8, 8, 4, 4},      {2, 2, 4, 4},
                               {37, 21, 37, 21},     {64, 32, 32, 16},  {66, 41, 33, 20},
                               {640, 480, 320, 240}, {100, 60, 33, 17}, {5, 7, 120, 90},
                               {1, 1, 5, 3}};
    return withRandomSizes(v, rng, 30, 2, 1, 70);
}

// Blends two neighbouring bytes of a row and leaves the result scaled by 256, unrounded. The
// weights sum to 256, so the largest value is 255 * 256 = 65280. Keeping this precision until the
// vertical blend is what makes the reference exact; shifting here would round twice.
int q8(const u8* row, const CentrePos& p) { return (256 - p.w) * row[p.i0] + p.w * row[p.i1]; }

// Blends along x in the two tapped rows, then along y, and shifts once by 16 to remove both
// factors of 256. The shift truncates: bytes 30 and 41 at w = 128 give 9088 in a row, and 9088 *
// 256 >> 16 is 35, not 36. Adding a rounding term here would break the match.
int bilinearAt(const Plane& s, int x, int y, const SizeCase& sz) {
    const CentrePos px = centrePos(x, sz.srcW, sz.dstW), py = centrePos(y, sz.srcH, sz.dstH);
    return (q8(s.row(py.i0), px) * (256 - py.w) + q8(s.row(py.i1), px) * py.w) >> 16;
}

// Uses the same taps as bilinearAt but picks one per axis by weight. A tie at w = 128 goes to the
// later tap, so an exact 2:1 reduction takes columns 1, 3, 5 and so on, not 0, 2, 4.
int nearestAt(const Plane& s, int x, int y, const SizeCase& sz) {
    const CentrePos px = centrePos(x, sz.srcW, sz.dstW), py = centrePos(y, sz.srcH, sz.dstH);
    return s.row(py.w < 128 ? py.i0 : py.i1)[px.w < 128 ? px.i0 : px.i1];
}

TEST(ResizeCentre, GreyMatchesReference) {
    std::mt19937 rng(51);
    for (const SizeCase& sz : sizes(&rng)) {
        for (bool nearest : {false, true}) {
            // Source and destination pitches get 0 to 4 spare bytes independently, so a resizer
            // that mixed up width and pitch, or used one pitch for both images, would fail on the
            // padded sizes.
            const int sp = sz.srcW + int(rng() % 5), dp = sz.dstW + int(rng() % 5);
            Plane src = randomPlane(&rng, sz.srcW, sz.srcH, sp);
            Plane dst = guardedPlane(sz.dstH, dp);
            Scratch scratch(10 * sz.dstW);
            auto fn = nearest ? imgResizeGreyNearest : imgResizeGreyBilinear;
            // The size passed is exactly 10 * dstW, the smallest that is accepted: Refusals
            // expects -2 for 79 with a destination width of 8.
            ASSERT_EQ(fn(scratch.u16s(), 10 * sz.dstW, src.bytes.data(), sz.srcW, sz.srcH, sp,
                         dst.bytes.data(), sz.dstW, sz.dstH, dp),
                      0);
            for (int y = 0; y < sz.dstH; ++y) {
                for (int x = 0; x < sz.dstW; ++x) {
                    ASSERT_EQ(dst.row(y)[x],
                              nearest ? nearestAt(src, x, y, sz) : bilinearAt(src, x, y, sz))
                        << nearest << " " << sz.srcW << "x" << sz.srcH << "->" << sz.dstW << "x"
                        << sz.dstH << " at " << x << "," << y;
                }
            }
            // The pixel loop looks only at x < dstW, so writes into the row padding need this
            // separate check.
            EXPECT_TRUE(untouchedOutside(dst, sz.dstH, sz.dstW));
        }
    }
}

// 8 columns to 4: taps (0, 1), (2, 3), ... at w = 128; 2 to 4: w = 0, 64, 192, then column 1.
TEST(ResizeCentre, PartExamples) {
    // The fourth value is 41 rather than 40 so that the pair (30, 41) has the half-way mean 35.5.
    // The expected 35 then pins truncation, which the pairs with whole means cannot show.
    const u8 eight[8] = {10, 20, 30, 41, 50, 60, 70, 80};
    std::vector<u8> src(8 * 2), dst(4 * 2);
    for (int y = 0; y < 2; ++y) std::copy(eight, eight + 8, src.begin() + 8 * y);
    Scratch scratch(40);
    ASSERT_EQ(imgResizeGreyBilinear(scratch.u16s(), 40, src.data(), 8, 2, 8, dst.data(), 4, 2, 4),
              0);
    EXPECT_EQ(std::vector<u8>(dst.begin(), dst.begin() + 4), (std::vector<u8>{15, 35, 55, 75}));
    ASSERT_EQ(imgResizeGreyNearest(scratch.u16s(), 40, src.data(), 8, 2, 8, dst.data(), 4, 2, 4),
              0);
    // Each weight is exactly 128 here, so every output is the second column of its pair.
    EXPECT_EQ(std::vector<u8>(dst.begin(), dst.begin() + 4), (std::vector<u8>{20, 41, 60, 80}));
    const u8 two[4] = {0, 200, 0, 200};
    // Enlarging clamps at both ends: the outer outputs repeat columns 0 and 1. Between them w = 64
    // gives 200 * 64 / 256 = 50 and w = 192 gives 150.
    ASSERT_EQ(imgResizeGreyBilinear(scratch.u16s(), 40, two, 2, 2, 2, dst.data(), 4, 2, 4), 0);
    EXPECT_EQ(std::vector<u8>(dst.begin(), dst.begin() + 4), (std::vector<u8>{0, 50, 150, 200}));
}

// ---------------------------------------------------------------- two-plane

struct Semi {
    Plane y, c;
    PlaneImage rec{};
};

Semi semiSource(std::mt19937* rng, int w, int h, int pitch) {
    Semi s;
    s.y = randomPlane(rng, w, h, pitch);
    // Chroma holds whole pairs only: an odd width loses its last column and an odd height its last
    // row. A 5x7 image gets 4 chroma bytes in each of 3 rows, at the same pitch as the luma.
    s.c = randomPlane(rng, w & ~1, h / 2, pitch);
    s.rec = PlaneImage{0x802, w, h, {s.y.bytes.data(), s.c.bytes.data()}, {pitch, pitch}};
    return s;
}

Semi semiDest(int w, int h, int pitch) {
    Semi s;
    s.y = guardedPlane(h, pitch);
    // An odd height leaves h / 2 guarded rows, so the chroma plane has no room for the unpaired
    // last luma row.
    s.c = guardedPlane(h / 2, pitch);
    s.rec = PlaneImage{0x802, w, h, {s.y.bytes.data(), s.c.bytes.data()}, {pitch, pitch}};
    return s;
}

// Nearest chroma of the two-plane members: pair of column 2k, row of 2j,
// both kept inside the source's whole pairs and rows.
void checkSemiChroma(const Semi& src, const Semi& dst, const SizeCase& sz) {
    for (int j = 0; j < sz.dstH / 2; ++j) {
        // The limit matters for odd heights: with srcH = 7, an i0 of 6 halves to row 3, but only
        // rows 0 to 2 exist. It needs srcH of at least 2, or the limit itself becomes -1.
        const int row = std::min(centrePos(2 * j, sz.srcH, sz.dstH).i0 >> 1, sz.srcH / 2 - 1);
        for (int k = 0; k < sz.dstW / 2; ++k) {
            // Clearing the low bit lands on the first byte of a pair, so the two bytes of a pair
            // are not split or swapped. With srcW = 5, an i0 of 4 would start a pair that does not
            // exist, and the limit brings it back to 2.
            const int o = std::min(centrePos(2 * k, sz.srcW, sz.dstW).i0 & ~1, (sz.srcW & ~1) - 2);
            ASSERT_EQ(dst.c.row(j)[2 * k], src.c.row(row)[o]) << k << "," << j;
            ASSERT_EQ(dst.c.row(j)[2 * k + 1], src.c.row(row)[o + 1]);
        }
    }
    // An unpaired last row has no chroma row: h >> 1 rows are written.
    EXPECT_TRUE(untouchedOutside(dst.c, sz.dstH / 2, 2 * (sz.dstW / 2)));
}

TEST(ResizeCentre, SemiPlanarNearestAndRowRangesMatchReference) {
    std::mt19937 rng(52);
    // Taken by value because the source size is raised to 2x2 below: a smaller source has no
    // chroma pair or no chroma row to sample.
    for (SizeCase sz : sizes(&rng)) {
        sz.srcW = std::max(sz.srcW, 2);
        sz.srcH = std::max(sz.srcH, 2);
        // Kind 0 resizes the whole image in one call, kind 1 does the same in row bands, and kind
        // 2 uses bands with bilinear luma.
        for (int kind = 0; kind < 3; ++kind) {
            const int sp = sz.srcW + int(rng() % 5), dp = sz.dstW + int(rng() % 5);
            Semi src = semiSource(&rng, sz.srcW, sz.srcH, sp);
            Semi dst = semiDest(sz.dstW, sz.dstH, dp);
            Scratch scratch(12 * sz.dstW);
            const int need = 12 * sz.dstW;
            if (kind == 0) {
                ASSERT_EQ(imgResizeSemiPlanarNearest(scratch.u16s(), need, &src.rec, &dst.rec), 0);
            } else {
                // Bands of even rows, the last taking the rest.
                auto fn = kind == 1 ? imgResizeSemiPlanarNearestRows
                                    : imgResizeSemiPlanarBilinearRows;
                // Each band starts on an even row, so no chroma row is shared between two bands.
                // For dstH = 17 the band is 5 & ~1 = 4, giving 0-4, 4-8, 8-12, 12-16 and 16-17,
                // the last being a lone luma row without chroma. The floor of 2 keeps the loop
                // advancing when dstH / 3 is below 2.
                const int band = std::max(2, (sz.dstH / 3) & ~1);
                for (int r = 0; r < sz.dstH; r += band) {
                    ASSERT_EQ(fn(scratch.u16s(), need, &src.rec, &dst.rec, r,
                                 std::min(sz.dstH, r + band)),
                              0);
                }
            }
            for (int y = 0; y < sz.dstH; ++y) {
                for (int x = 0; x < sz.dstW; ++x) {
                    const int e = kind == 2 ? bilinearAt(src.y, x, y, sz)
                                            : nearestAt(src.y, x, y, sz);
                    ASSERT_EQ(dst.y.row(y)[x], e)
                        << kind << " " << sz.srcW << "x" << sz.srcH << "->" << sz.dstW << "x"
                        << sz.dstH << " at " << x << "," << y;
                }
            }
            EXPECT_TRUE(untouchedOutside(dst.y, sz.dstH, sz.dstW));
            // A fatal assertion inside the helper returns from the helper only, so the loops here
            // carry on to the next case after a chroma mismatch.
            checkSemiChroma(src, dst, sz);
        }
    }
}

TEST(ResizeCentre, GreyRowRangesEqualWholeImage) {
    std::mt19937 rng(53);
    for (const SizeCase& sz : sizes(&rng)) {
        for (bool nearest : {false, true}) {
            Plane src = randomPlane(&rng, sz.srcW, sz.srcH, sz.srcW);
            Plane whole = guardedPlane(sz.dstH, sz.dstW), bands = guardedPlane(sz.dstH, sz.dstW);
            Scratch scratch(10 * sz.dstW);
            const int need = 10 * sz.dstW;
            auto fn = nearest ? imgResizeGreyNearest : imgResizeGreyBilinear;
            ASSERT_EQ(fn(scratch.u16s(), need, src.bytes.data(), sz.srcW, sz.srcH, sz.srcW,
                         whole.bytes.data(), sz.dstW, sz.dstH, sz.dstW),
                      0);
            // The row-range functions take image records, while the whole-image ones take loose
            // pointers and sizes. Both describe the same pixels here, with the pitch equal to the
            // width.
            PlaneImage s{0x701, sz.srcW, sz.srcH, {src.bytes.data()}, {sz.srcW}};
            PlaneImage d{0x701, sz.dstW, sz.dstH, {bands.bytes.data()}, {sz.dstW}};
            auto rows = nearest ? imgResizeGreyNearestRows : imgResizeGreyBilinearRows;
            // Bands of 5 start on odd rows as well as even ones; grey images have no chroma rows
            // to keep together, so any split must give the same bytes.
            for (int r = 0; r < sz.dstH; r += 5) {
                ASSERT_EQ(rows(scratch.u16s(), need, &s, &d, r, std::min(sz.dstH, r + 5)), 0);
            }
            ASSERT_EQ(whole.bytes, bands.bytes);
            // An empty range builds the tables and writes nothing.
            Plane none = guardedPlane(sz.dstH, sz.dstW);
            // Only the plane address changes, so a stray write would land in a fresh guarded
            // plane. With dstH = 3 the range 3 to 3 begins right at the image's end and must still
            // return 0.
            d.plane[0] = none.bytes.data();
            ASSERT_EQ(rows(scratch.u16s(), need, &s, &d, 3, 3), 0);
            EXPECT_TRUE(allSentinel(none));
        }
    }
}

TEST(ResizeCentre, SemiPlanarToPlanarMatchesReference) {
    std::mt19937 rng(54);
    for (SizeCase sz : sizes(&rng)) {
        // The planar converters refuse small sizes: Refusals expects -2 for a source width of 2
        // and for a destination height of 2.
        if (std::min({sz.srcW, sz.srcH, sz.dstW, sz.dstH}) < 3) continue;
        for (bool vu : {true, false}) {
            const int sp = sz.srcW + int(rng() % 5), dp = sz.dstW + int(rng() % 5),
                      cp = sz.dstW / 2 + int(rng() % 3);
            Semi src = semiSource(&rng, sz.srcW, sz.srcH, sp);
            Plane y = guardedPlane(sz.dstH, dp), u = guardedPlane(sz.dstH / 2, cp),
                  v = guardedPlane(sz.dstH / 2, cp);
            // The required scratch size depends on the chroma order: the VU variant needs an extra
            // 2 * (dstW / 2). For dstW = 8 that is 88 against 80.
            const int need = vu ? 2 * (5 * sz.dstW + sz.dstW / 2) : 10 * sz.dstW;
            Scratch scratch(need);
            auto fn = vu ? imgResizeSemiPlanarVUToPlanar : imgResizeSemiPlanarUVToPlanar;
            ASSERT_EQ(fn(scratch.u16s(), need, src.y.bytes.data(), sp, src.c.bytes.data(), sp,
                         sz.srcW, sz.srcH, y.bytes.data(), dp, u.bytes.data(), cp, v.bytes.data(),
                         cp, sz.dstW, sz.dstH),
                      0);
            for (int j = 0; j < sz.dstH; ++j) {
                for (int x = 0; x < sz.dstW; ++x)
                    ASSERT_EQ(y.row(j)[x], bilinearAt(src.y, x, j, sz));
            }
            const unsigned cw = sz.dstW / 2, ch = sz.dstH / 2, scw = sz.srcW / 2, sch = sz.srcH / 2;
            // These are 16.16 steps rounded to nearest, applied from 0 with no centre offset,
            // unlike the mapping in checkSemiChroma. The rounding decides pixels: from 5 to 120
            // columns, 2 pairs spread over 60 give 2184.53, rounded to 2185, so k = 30 reaches
            // 65550 and selects pair 1. A truncated step would reach 65520 and stay on pair 0.
            const unsigned stepC = (scw * 65536 + cw / 2) / cw, stepR = (sch * 65536 + ch / 2) / ch;
            for (unsigned r = 0; r < ch; ++r) {
                const u8* s = src.c.row(std::min((r * stepR) >> 16, sch - 1));
                for (unsigned k = 0; k < cw; ++k) {
                    const unsigned p = 2 * std::min((k * stepC) >> 16, scw - 1);
                    // In VU order the first byte of a pair is V and the second U; in UV order they
                    // trade places. The offsets for u and v must therefore stay opposite.
                    ASSERT_EQ(u.row(r)[k], s[p + (vu ? 1 : 0)]);
                    ASSERT_EQ(v.row(r)[k], s[p + (vu ? 0 : 1)]);
                }
            }
            EXPECT_TRUE(untouchedOutside(y, sz.dstH, sz.dstW));
            EXPECT_TRUE(untouchedOutside(u, sz.dstH / 2, sz.dstW / 2));
            EXPECT_TRUE(untouchedOutside(v, sz.dstH / 2, sz.dstW / 2));
        }
    }
}

TEST(ResizeCentre, SemiPlanarToPlanarPairsOfPartExample) {
    // dstW 4 from srcW 8: stepC = (4 * 65536 + 1) / 2, pairs 0 and 2.
    std::vector<u8> y(8 * 8, 1), c(8 * 4);
    // Each chroma byte equals its own offset, so the outputs name the bytes they came from: pair 2
    // starts at byte 4, giving V = 4 and U = 5.
    for (int i = 0; i < 32; ++i) c[i] = u8(i);
    std::vector<u8> oy(4 * 4), ou(2 * 2), ov(2 * 2);
    Scratch scratch(64);
    ASSERT_EQ(imgResizeSemiPlanarVUToPlanar(scratch.u16s(), 2 * (5 * 4 + 2), y.data(), 8, c.data(),
                                            8, 8, 8, oy.data(), 4, ou.data(), 2, ov.data(), 2, 4,
                                            4),
              0);
    EXPECT_EQ(ov[0], 0);
    EXPECT_EQ(ou[0], 1);
    EXPECT_EQ(ov[1], 4);
    EXPECT_EQ(ou[1], 5);
}

// Null pointers give -1, while unusable sizes and short scratch give -2. Each call breaks one
// condition and keeps the others valid, so the code returned belongs to that condition. The
// sentinel checks then show that a refused call wrote nothing to the guarded planes.
TEST(ResizeCentre, Refusals) {
    std::mt19937 rng(55);
    Plane src = randomPlane(&rng, 16, 16, 16);
    Plane dst = guardedPlane(8, 8);
    Scratch scratch(12 * 8);
    u16* s = scratch.u16s();
    EXPECT_EQ(imgResizeGreyBilinear(s, 79, src.bytes.data(), 16, 16, 16, dst.bytes.data(), 8, 8, 8),
              -2);
    EXPECT_EQ(imgResizeGreyNearest(nullptr, 80, src.bytes.data(), 16, 16, 16, dst.bytes.data(), 8,
                                   8, 8),
              -1);
    EXPECT_EQ(imgResizeGreyNearest(s, 80, src.bytes.data(), 0, 16, 16, dst.bytes.data(), 8, 8, 8),
              -2);
    EXPECT_EQ(imgResizeGreyBilinear(s, 80, src.bytes.data(), 16, 0, 16, dst.bytes.data(), 8, 8, 8),
              -2);
    // 65537 is far wider than the 16-byte rows behind it, so the call has to return before it
    // reads any pixels.
    EXPECT_EQ(imgResizeGreyBilinear(s, 80, src.bytes.data(), 65537, 16, 16, dst.bytes.data(), 8, 8,
                                    8),
              -2);
    u8 c[64] = {};
    // Fits only calls that are refused before pixel work: c serves as chroma source and as both
    // chroma outputs, and its 64 bytes are fewer than 8 rows of 16.
    auto toPlanar = [&](int size, int sw, int sh, int dw, int dh) {
        return imgResizeSemiPlanarVUToPlanar(s, size, src.bytes.data(), 16, c, 16, sw, sh,
                                             dst.bytes.data(), 8, c, 4, c, 4, dw, dh);
    };
    EXPECT_EQ(toPlanar(2 * (5 * 8 + 4) - 1, 16, 16, 8, 8), -2);
    EXPECT_EQ(toPlanar(2 * (5 * 8 + 4), 2, 16, 8, 8), -2);
    EXPECT_EQ(toPlanar(2 * (5 * 8 + 4), 16, 16, 8, 2), -2);
    EXPECT_EQ(imgResizeSemiPlanarUVToPlanar(s, 79, src.bytes.data(), 16, c, 16, 16, 16,
                                            dst.bytes.data(), 8, c, 4, c, 4, 8, 8),
              -2);
    EXPECT_EQ(imgResizeSemiPlanarUVToPlanar(s, 80, src.bytes.data(), 16, nullptr, 16, 16, 16,
                                            dst.bytes.data(), 8, c, 4, c, 4, 8, 8),
              -1);
    EXPECT_TRUE(allSentinel(dst));
    Semi a = semiSource(&rng, 16, 16, 16), b = semiDest(8, 8, 8);
    // One below 12 * 8 = 96, the size the two-plane resizers are given for a destination width of
    // 8.
    EXPECT_EQ(imgResizeSemiPlanarNearest(s, 95, &a.rec, &b.rec), -2);
    // The copied record still addresses b's luma plane, so the sentinel check on b.y at the end
    // covers this call too.
    PlaneImage noChroma = b.rec;
    noChroma.plane[1] = nullptr;
    EXPECT_EQ(imgResizeSemiPlanarNearest(s, 96, &a.rec, &noChroma), -1);
    EXPECT_EQ(imgResizeSemiPlanarNearest(s, 96, nullptr, &b.rec), -1);
    PlaneImage flat = a.rec;
    flat.height = 1;  // no chroma row to take pairs from
    EXPECT_EQ(imgResizeSemiPlanarNearest(s, 96, &flat, &b.rec), -2);
    EXPECT_TRUE(allSentinel(b.y));
    EXPECT_TRUE(allSentinel(b.c));
}

// ---------------------------------------------------------------- decimators

TEST(Decimate, To444MatchesReferenceAndWritesTheLastColumn) {
    std::mt19937 rng(56);
    for (int i = 0; i < 30; ++i) {
        // The minimum of 4x2 keeps cols and rows at 1 or more, which the rng() % cols and rng() %
        // rows below rely on.
        const int w = 4 + int(rng() % 150), h = 2 + int(rng() % 20);
        const int sp = 2 * w + int(rng() % 5);
        Plane src = randomPlane(&rng, 2 * w, h, sp);
        const int cols = w / 4, rows = h / 2, dp = cols + 3;
        // The rectangle is left, top, right, bottom in output coordinates, with both ends
        // inclusive. Its initial value covers the full output, so the reference also holds for the
        // even rounds that pass a null rectangle.
        int rect[4] = {0, 0, cols - 1, rows - 1};
        const bool withRect = i & 1;
        if (withRect) {
            rect[0] = int(rng() % cols);
            rect[2] = rect[0] + int(rng() % (cols - rect[0]));
            rect[1] = int(rng() % rows);
            rect[3] = rect[1] + int(rng() % (rows - rect[1]));
        }
        Plane y = guardedPlane(rows, dp), u = guardedPlane(rows, dp), v = guardedPlane(rows, dp);
        ASSERT_EQ(imgDecimatePacked422To444(src.bytes.data(), sp, w, h, y.bytes.data(), dp,
                                            u.bytes.data(), dp, v.bytes.data(), dp,
                                            withRect ? rect : nullptr),
                  0);
        // The left edge is rounded down to an even column: a rectangle starting at column 5 is
        // written from column 4. The right edge is not rounded, so an even last column must be
        // written on its own.
        const int start = rect[0] & ~1;
        for (int r = 0; r < rows; ++r) {
            for (int x = 0; x < dp; ++x) {
                const bool inside = r >= rect[1] && r <= rect[3] && x >= start && x <= rect[2];
                // A source pixel takes 2 bytes, and every fourth column of every second row is
                // kept, hence 8 * x and 2 * r. Bytes 0, 1 and 3 of the group supply Y, U and V;
                // output column 3 reads from byte 24. Running x up to dp also checks the padding.
                ASSERT_EQ(y.row(r)[x], inside ? src.row(2 * r)[8 * x] : kSentinel) << x << "," << r;
                ASSERT_EQ(u.row(r)[x], inside ? src.row(2 * r)[8 * x + 1] : kSentinel);
                ASSERT_EQ(v.row(r)[x], inside ? src.row(2 * r)[8 * x + 3] : kSentinel);
            }
        }
    }
}

TEST(Decimate, To444Refusals) {
    std::vector<u8> src(2 * 16 * 8, 1);
    // One plane stands in for all three outputs, so a single sentinel check at the end covers them
    // all.
    Plane y = guardedPlane(4, 4);
    int off[4] = {0, 0, 4, 3};  // column 4 lies past srcW / 4
    EXPECT_EQ(imgDecimatePacked422To444(src.data(), 32, 16, 8, y.bytes.data(), 4, y.bytes.data(), 4,
                                        y.bytes.data(), 4, off),
              -2);
    int neg[4] = {0, -1, 3, 3};
    EXPECT_EQ(imgDecimatePacked422To444(src.data(), 32, 16, 8, y.bytes.data(), 4, y.bytes.data(), 4,
                                        y.bytes.data(), 4, neg),
              -2);
    int empty[4] = {0, 3, 3, 2};  // top below bottom: nothing to do
    EXPECT_EQ(imgDecimatePacked422To444(src.data(), 32, 16, 8, y.bytes.data(), 4, y.bytes.data(), 4,
                                        y.bytes.data(), 4, empty),
              0);
    EXPECT_EQ(imgDecimatePacked422To444(nullptr, 32, 16, 8, y.bytes.data(), 4, y.bytes.data(), 4,
                                        y.bytes.data(), 4, nullptr),
              -1);
    EXPECT_TRUE(allSentinel(y));
}

TEST(Decimate, ToPlanar422MatchesReference) {
    std::mt19937 rng(57);
    for (int i = 0; i < 30; ++i) {
        const int w = 4 + int(rng() % 200), h = 1 + int(rng() % 15);
        // The group count is sometimes one less than w / 4, which must drop the last source
        // columns without changing the rest. It is reduced only for w >= 8, so at least one group
        // remains.
        const int sp = 2 * w + int(rng() % 5), groups = w / 4 - int(rng() % 2 && w >= 8);
        Plane src = randomPlane(&rng, 2 * w, h, sp);
        // A height of 1 gives no output rows; the call must still return 0 and leave the buffers
        // alone.
        const int rows = h / 2;
        // 16 spare sentinel bytes follow each tightly packed output, so the loops after the
        // comparison can detect writes past the end.
        std::vector<u8> y(2 * groups * rows + 16, kSentinel), u(groups * rows + 16, kSentinel),
            v(u);
        ASSERT_EQ(imgDecimatePacked422ToPlanar422(src.bytes.data(), sp, w, h, y.data(), 0, u.data(),
                                                  groups, v.data()),
                  0);
        for (int r = 0; r < rows; ++r) {
            const u8* s = src.row(2 * r);
            for (int g = 0; g < groups; ++g) {
                // Luma keeps twice the horizontal density of chroma: each 8-byte group gives Y
                // from bytes 0 and 4 but one U and one V. Luma rows are therefore expected 2 *
                // groups apart and chroma rows groups apart.
                ASSERT_EQ(y[2 * groups * r + 2 * g], s[8 * g]);
                ASSERT_EQ(y[2 * groups * r + 2 * g + 1], s[8 * g + 4]);
                ASSERT_EQ(u[groups * r + g], s[8 * g + 1]);
                ASSERT_EQ(v[groups * r + g], s[8 * g + 3]);
            }
        }
        for (size_t k = 2 * size_t(groups) * rows; k < y.size(); ++k) ASSERT_EQ(y[k], kSentinel);
        for (size_t k = size_t(groups) * rows; k < u.size(); ++k) ASSERT_EQ(u[k], kSentinel);
    }
    std::vector<u8> src(2 * 8 * 5, 1), out(64);
    EXPECT_EQ(imgDecimatePacked422ToPlanar422(src.data(), 16, 8, -1, out.data(), 0, out.data(), 2,
                                              out.data()),
              -2);
    // Three groups would need 12 source columns, but the width is 8, which holds only 8 / 4 = 2.
    EXPECT_EQ(imgDecimatePacked422ToPlanar422(src.data(), 16, 8, 5, out.data(), 0, out.data(), 3,
                                              out.data()),
              -2);
    EXPECT_EQ(imgDecimatePacked422ToPlanar422(src.data(), 16, 8, 5, nullptr, 0, out.data(), 2,
                                              out.data()),
              -1);
}

}  // namespace
