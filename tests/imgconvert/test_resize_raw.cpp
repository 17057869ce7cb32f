// Raw-buffer resizers against per-pixel references written from the
// corner-aligned position rule, with padded pitches and exactly sized sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "imgconvert/imgresize.h"
#include "resize_test_util.h"

namespace {

using namespace rtest;

// Compares the bilinear raw-buffer and record resizers with references built pixel by pixel. Both
// axes use tables of fixed-point positions, each with a left sample index and that sample's
// weight; q8 interpolates along a row, blend joins two such rows, and the bytes must match
// exactly. Luma and whole pixels are interpolated this way, while chroma is copied from one pair
// of one source row. Destinations start as guard bytes, which reveals writes outside the picture
// or by refused calls. Results are 0 for success, -1 for a null pointer and -2 for refused sizes,
// formats or scratch.
std::vector<SizeCase> sizes(std::mt19937* rng) {
    std::vector<SizeCase> v = {{2, 2, 2, 2},
                               {4, 4, 8, 8},
                               {37, 21, 37, 21},
                               {16, 16, 15, 9},
                               {67, 66, 3, 3},
                               {3, 3, 67, 65},
                               {640, 480, 320, 240},
                               {100, 60, 33, 17},
                               // Whole-number ratios on both axes or on one.
                               {96, 60, 32, 20},
                               {90, 30, 45, 10},
                               {64, 45, 32, 20},
                               {45, 64, 20, 32}};
    return withRandomSizes(v, rng, 30, 3, 3, 60);
}

// Q8 value of column x of a row whose samples lie `step` bytes apart.
int q8(const u8* row, const FixedPos& p, int bps, int step, int ch = 0) {
    // The right sample is read even when its weight is 0, so p.s must stop one short of the last
    // sample, and an axis needs at least two.
    const int l = row[bps * p.s + ch], r = row[bps * p.s + step + ch];
    // Equals wL * l + (256 - wL) * r with one multiplication fewer. For l = 0, r = 100 and wL =
    // 128 it gives 25600 - 12800 = 12800, which is 50 in Q8.
    return 256 * r + p.wL * (l - r);
}

// The row values are already Q8 and wy adds 8 more bits, hence the shift by 16. Nothing is added
// for rounding, so fractions are dropped: 100 and 101 at equal weights give 100. The largest sum,
// 256 * 256 * 255, fits an int.
int blend(int upper, int lower, int wy) { return (wy * upper + (256 - wy) * lower) >> 16; }

// ---------------------------------------------------------------- packed sources

TEST(ResizeRaw, PackedToPlanarMatchesReference) {
    std::mt19937 rng(41);
    for (const SizeCase& sz : sizes(&rng)) {
        for (bool every : {true, false}) {
            // The 4:2:0 member refuses sizes below 3.
            if (!every && std::min({sz.srcW, sz.srcH, sz.dstW, sz.dstH}) < 3) continue;
            const int sp = 2 * sz.srcW + int(rng() % 5), py = sz.dstW + int(rng() % 3);
            const int pc = sz.dstW / 2 + int(rng() % 3);
            const int crows = every ? sz.dstH : (sz.dstH + 1) / 2;
            Plane src = randomPlane(&rng, 2 * sz.srcW, sz.srcH, sp);
            Plane y = guardedPlane(sz.dstH, py), u = guardedPlane(crows, pc),
                  v = guardedPlane(crows, pc);
            // Scratch is counted in bytes although it is handed over as 16-bit units: a width of
            // 33 needs 2 * (132 + 17) = 298.
            const int need = 2 * (4 * sz.dstW + (sz.dstW + 1) / 2);
            Scratch scratch(need);
            auto fn = every ? imgResizePacked422ToPlanar422 : imgResizePacked422ToPlanar420;
            ASSERT_EQ(fn(scratch.u16s(), need, src.bytes.data(), sz.srcW, sz.srcH, sp,
                         y.bytes.data(), u.bytes.data(), v.bytes.data(), sz.dstW, sz.dstH, py, pc,
                         pc),
                      0);
            const auto mx = fixedPositions(sz.srcW, sz.dstW), my = fixedPositions(sz.srcH, sz.dstH);
            // From a packed source the last column of an odd destination width is not written,
            // luma included; the guard checks below use the same even width.
            const int even = sz.dstW & ~1;
            for (int j = 0; j < sz.dstH; ++j) {
                const u8* ra = src.row(my[j].s);
                const u8* rb = src.row(my[j].s + 1);
                for (int x = 0; x < even; ++x) {
                    ASSERT_EQ(y.row(j)[x],
                              blend(q8(ra, mx[x], 2, 2), q8(rb, mx[x], 2, 2), my[j].wL))
                        << sz.srcW << "x" << sz.srcH << "->" << sz.dstW << "x" << sz.dstH << " "
                        << x << "," << j;
                }
                if (!every && (j & 1)) continue;
                const int c = every ? j : j / 2;
                for (int k = 0; k < even / 2; ++k) {
                    // pos has 16 fraction bits, and one more shift halves the column to a pair
                    // number. A pair takes four bytes with chroma at offsets 1 and 3: position 5.0
                    // is 327680, which is pair 2, so bytes 9 and 11 are read.
                    const int o = (mx[2 * k].pos >> 17) * 4 + 1;
                    ASSERT_EQ(u.row(c)[k], ra[o]);
                    ASSERT_EQ(v.row(c)[k], ra[o + 2]);
                }
            }
            EXPECT_TRUE(untouchedOutside(y, sz.dstH, even));
            EXPECT_TRUE(untouchedOutside(u, crows, even / 2));
            EXPECT_TRUE(untouchedOutside(v, crows, even / 2));
        }
    }
}

// Keeps a picture's buffers together with the record the resizers take. The record holds bare
// pointers into p, so it is valid as long as those vectors live and are not reallocated; a copied
// Img would still point at the bytes of the first one.
struct Img {
    Plane p[2];
    PlaneImage rec{};
};

Img image(u32 fmt, int w, int h, Plane p0, Plane p1) {
    Img img;
    img.p[0] = std::move(p0);
    img.p[1] = std::move(p1);
    img.rec.format = fmt;
    img.rec.width = w;
    img.rec.height = h;
    for (int i = 0; i < 2; ++i) {
        // Pointers are taken after the planes have moved into img; returning img at most moves the
        // vectors, which leaves their storage in place. An empty plane becomes a null pointer, as
        // for the second plane of a packed picture.
        img.rec.plane[i] = img.p[i].bytes.empty() ? nullptr : img.p[i].bytes.data();
        img.rec.pitch[i] = img.p[i].pitch;
    }
    return img;
}

TEST(ResizeRaw, PackedToSemiPlanar422MatchesReference) {
    std::mt19937 rng(42);
    for (const SizeCase& sz : sizes(&rng)) {
        const int sp = 2 * sz.srcW + int(rng() % 5), dp = sz.dstW + int(rng() % 4);
        Img src = image(0x501, sz.srcW, sz.srcH, randomPlane(&rng, 2 * sz.srcW, sz.srcH, sp),
                        Plane{});
        Img dst = image(0x803, sz.dstW, sz.dstH, guardedPlane(sz.dstH, dp),
                        guardedPlane(sz.dstH, dp));
        Scratch scratch(10 * sz.dstW);
        ASSERT_EQ(
            imgResizePacked422ToSemiPlanar422(scratch.u16s(), 10 * sz.dstW, &src.rec, &dst.rec), 0);
        const auto mx = fixedPositions(sz.srcW, sz.dstW), my = fixedPositions(sz.srcH, sz.dstH);
        const int even = sz.dstW & ~1;
        for (int j = 0; j < sz.dstH; ++j) {
            const u8* ra = src.p[0].row(my[j].s);
            const u8* rb = src.p[0].row(my[j].s + 1);
            for (int x = 0; x < even; ++x) {
                ASSERT_EQ(dst.p[0].row(j)[x],
                          blend(q8(ra, mx[x], 2, 2), q8(rb, mx[x], 2, 2), my[j].wL));
                // Both bytes of a pair start from the even column's position, so they cannot come
                // from different source pairs. An even x takes byte 1 of the four and an odd x
                // byte 3, in the order the source stores them.
                const int o = (mx[x & ~1].pos >> 17) * 4 + 1 + ((x & 1) ? 2 : 0);
                ASSERT_EQ(dst.p[1].row(j)[x], ra[o]);
            }
        }
        EXPECT_TRUE(untouchedOutside(dst.p[0], sz.dstH, even));
        EXPECT_TRUE(untouchedOutside(dst.p[1], sz.dstH, even));
    }
}

// ---------------------------------------------------------------- two-plane sources

enum class SemiKind { To422, ToPacked, Raw };

TEST(ResizeRaw, SemiPlanarMembersMatchReference) {
    std::mt19937 rng(43);
    // sz is a copy because the packed member needs even source sides. The rounded sides stay in
    // force for the raw member, which comes next in the inner loop.
    for (SizeCase sz : sizes(&rng)) {
        for (SemiKind kind : {SemiKind::To422, SemiKind::ToPacked, SemiKind::Raw}) {
            if (kind == SemiKind::ToPacked) {
                sz.srcW = std::max(2, sz.srcW & ~1);
                sz.srcH = std::max(2, sz.srcH & ~1);
            }
            // The raw member steps through positions with 8 fraction bits, the other two with 16;
            // the reference has to round the same way to match exactly.
            const int bits = kind == SemiKind::Raw ? 8 : 16;
            const int sp = sz.srcW + int(rng() % 5);
            const int dp = (kind == SemiKind::ToPacked ? 2 : 1) * sz.dstW + int(rng() % 4);
            const int crows = kind == SemiKind::To422 ? sz.dstH : sz.dstH / 2;
            // The raw member keeps both planes in one buffer, chroma after
            // pitch * height bytes.
            Plane srcY = randomPlane(&rng, sz.srcW, sz.srcH, sp);
            Plane srcC = randomPlane(&rng, sz.srcW & ~1, sz.srcH / 2, sp);
            Plane raw;
            raw.pitch = sp;
            // The buffer is sized to the full pitch * height before luma is copied in, so chroma
            // starts at that offset even if the luma plane ends without its last row's padding.
            raw.bytes.assign(size_t(sp) * sz.srcH, 0);
            std::copy(srcY.bytes.begin(), srcY.bytes.end(), raw.bytes.begin());
            raw.bytes.insert(raw.bytes.end(), srcC.bytes.begin(), srcC.bytes.end());
            Plane dstY = guardedPlane(sz.dstH, dp), dstC = guardedPlane(crows, dp);
            Plane rawDst = guardedPlane(sz.dstH + crows, dp);
            // Named planes are copied here, so srcY and srcC stay as the reference while the
            // resizer works on src and dst; results must be read from dst.p, not from dstY.
            Img src = image(0x802, sz.srcW, sz.srcH, srcY, srcC);
            Img dst = image(kind == SemiKind::To422 ? 0x803 : 0x501, sz.dstW, sz.dstH, dstY, dstC);
            const int need = 2 * (4 * sz.dstW + (sz.dstW + 1) / 2);
            Scratch scratch(need);
            int rc = 0;
            if (kind == SemiKind::To422)
                rc = imgResizeSemiPlanar420To422(scratch.u16s(), need, &src.rec, &dst.rec);
            if (kind == SemiKind::ToPacked)
                rc = imgResizeSemiPlanarToPacked422(&src.rec, &dst.rec, scratch.u16s(), need);
            if (kind == SemiKind::Raw) {
                rc = imgResizeSemiPlanarRaw(scratch.u16s(), need, raw.bytes.data(), sz.srcW,
                                            sz.srcH, sp, rawDst.bytes.data(), sz.dstW, sz.dstH, dp);
            }
            ASSERT_EQ(rc, 0);
            const auto mx = fixedPositions(sz.srcW, sz.dstW, bits),
                       my = fixedPositions(sz.srcH, sz.dstH, bits);
            auto outY = [&](int x, int j) -> int {
                if (kind == SemiKind::Raw) return rawDst.row(j)[x];
                if (kind == SemiKind::ToPacked) return dst.p[0].row(j)[2 * x];
                return dst.p[0].row(j)[x];
            };
            for (int j = 0; j < sz.dstH; ++j) {
                for (int x = 0; x < sz.dstW; ++x) {
                    const int expect = blend(q8(srcY.row(my[j].s), mx[x], 1, 1),
                                             q8(srcY.row(my[j].s + 1), mx[x], 1, 1), my[j].wL);
                    ASSERT_EQ(outY(x, j), expect)
                        << int(kind) << " " << sz.srcW << "x" << sz.srcH << "->" << sz.dstW << "x"
                        << sz.dstH << " at " << x << "," << j;
                }
                // Chroma rows: every row (422, packed) or one per row pair.
                if (kind == SemiKind::Raw && ((j & 1) || j + 1 >= sz.dstH)) continue;
                // In the raw case a final row without a partner has been skipped, so 5 rows give
                // chroma rows 0 and 1. Its source row is the Q8 position without its fraction,
                // halved once more: 5.5 is 1408, and 1408 >> 9 is 2.
                const int srow = kind == SemiKind::Raw ? my[j].pos >> 9 : my[j].s >> 1;
                const u8* s = srcC.row(srow);
                for (int x = 0; x < sz.dstW; ++x) {
                    // Column pairs share the even column's source index, rounded down to the first
                    // byte of a chroma pair: column 3 uses the index of column 2, and an index of
                    // 5 gives o = 4.
                    const int o = mx[x & ~1].s & ~1;
                    if (kind == SemiKind::To422) {
                        // The two chroma bytes trade places here and in packed output, while the
                        // raw member keeps their order: with o = 4, column 2 reads byte 5 and
                        // column 3 reads byte 4.
                        ASSERT_EQ(dst.p[1].row(j)[x], s[o + 1 - (x & 1)]);
                    }
                    if (kind == SemiKind::Raw) {
                        ASSERT_EQ(rawDst.row(sz.dstH + j / 2)[x], s[o + (x & 1)]);
                    }
                    if (kind == SemiKind::ToPacked) {
                        ASSERT_EQ(dst.p[0].row(j)[2 * x + 1], s[o + 1 - (x & 1)]) << x << "," << j;
                    }
                }
            }
            if (kind == SemiKind::Raw) {
                EXPECT_TRUE(untouchedOutside(rawDst, sz.dstH + crows, sz.dstW));
            } else {
                // Unlike the members with packed sources, these fill an odd last column, so the
                // check uses the full width. Packed output must leave the spare second plane
                // alone.
                EXPECT_TRUE(untouchedOutside(dst.p[0], sz.dstH,
                                             (kind == SemiKind::ToPacked ? 2 : 1) * sz.dstW));
                EXPECT_TRUE(kind == SemiKind::ToPacked
                                ? allSentinel(dst.p[1])
                                : untouchedOutside(dst.p[1], sz.dstH, sz.dstW));
            }
        }
    }
}

// ---------------------------------------------------------------- three and four bytes

TEST(ResizeRaw, PixelMembersMatchReference) {
    std::mt19937 rng(44);
    for (const SizeCase& sz : sizes(&rng)) {
        for (int kind = 0; kind < 3; ++kind) {
            const int bps = kind == 0 ? 3 : 4;
            // The four-byte members turn down sides below 3, while the three-byte one accepts 2.
            if (kind > 0 && std::min({sz.srcW, sz.srcH, sz.dstW, sz.dstH}) < 3) continue;
            int rx = 0, ry = 0, rw = sz.srcW, rh = sz.srcH;
            const int srcW = kind == 2 ? sz.srcW + 7 : sz.srcW,
                      srcH = kind == 2 ? sz.srcH + 5 : sz.srcH;
            if (kind == 2) {
                // The source is 7 columns and 5 rows larger than the rectangle, so offsets of 0 to
                // 7 and 0 to 5 reach the far edges without crossing them.
                rx = int(rng() % 8);
                ry = int(rng() % 6);
            }
            const int sp = bps * srcW + int(rng() % 5), dp = bps * sz.dstW + int(rng() % 5);
            Plane src = randomPlane(&rng, bps * srcW, srcH, sp);
            Plane dst = guardedPlane(sz.dstH, dp);
            const int need = (kind == 0 ? 16 : 20) * sz.dstW;
            Scratch scratch(need);
            int rc;
            if (kind == 0) {
                rc = imgResizeBilinear3(scratch.u16s(), need, src.bytes.data(), srcW, srcH, sp,
                                        dst.bytes.data(), sz.dstW, sz.dstH, dp);
            } else if (kind == 1) {
                rc = imgResizeBilinear4(scratch.u16s(), need, src.bytes.data(), srcW, srcH, sp,
                                        dst.bytes.data(), sz.dstW, sz.dstH, dp);
            } else {
                rc = imgResizeRectBilinear4(scratch.u16s(), need, src.bytes.data(), srcW, srcH, sp,
                                            dst.bytes.data(), sz.dstW, sz.dstH, dp, rx, ry, rw, rh);
            }
            ASSERT_EQ(rc, 0);
            // Positions are scaled from the rectangle's own size, and its offset is added only
            // when rows are fetched. Source pixels just outside the rectangle must therefore not
            // leak into the result.
            const auto mx = fixedPositions(rw, sz.dstW), my = fixedPositions(rh, sz.dstH);
            for (int j = 0; j < sz.dstH; ++j) {
                const u8* ra = src.row(ry + my[j].s) + bps * rx;
                const u8* rb = src.row(ry + my[j].s + 1) + bps * rx;
                for (int x = 0; x < sz.dstW; ++x) {
                    for (int c = 0; c < bps; ++c) {
                        ASSERT_EQ(dst.row(j)[bps * x + c],
                                  blend(q8(ra, mx[x], bps, bps, c), q8(rb, mx[x], bps, bps, c),
                                        my[j].wL))
                            << kind << " " << x << "," << j << " ch" << c;
                    }
                }
            }
            EXPECT_TRUE(untouchedOutside(dst, sz.dstH, bps * sz.dstW));
        }
    }
}

// ---------------------------------------------------------------- examples

// 4 columns to 8: positions 0, 0.5, 1, 1.5, 2, 2.5, then 2 whole, then 2.5.
TEST(ResizeRaw, FourToEightAndHalving) {
    // Each row holds the same four values, so vertical blending cannot change them and the
    // horizontal rule is tested by itself.
    const u8 lum[4] = {0, 100, 200, 40};
    std::vector<u8> src(4 * 3 * 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            for (int c = 0; c < 3; ++c) src[y * 12 + 3 * x + c] = lum[x];
        }
    }
    Scratch scratch(16 * 8);
    std::vector<u8> dst(3 * 8 * 3);
    ASSERT_EQ(imgResizeBilinear3(scratch.u16s(), 128, src.data(), 4, 4, 12, dst.data(), 8, 3, 24),
              0);
    // Position 3 has no right neighbour, so the index is held at 2 while the fraction is kept.
    // Column 6 (3.0) therefore repeats 200, and column 7 (3.5) is half way between 200 and 40,
    // which is 120.
    const u8 expect[8] = {0, 50, 100, 150, 200, 120, 200, 120};
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst[3 * x + 1], expect[x]) << x;
    // Halving keeps the even columns whole.
    std::vector<u8> half(3 * 2 * 2);
    ASSERT_EQ(imgResizeBilinear3(scratch.u16s(), 128, src.data(), 4, 4, 12, half.data(), 2, 2, 6),
              0);
    EXPECT_EQ(half[0], 0);
    EXPECT_EQ(half[3], 200);
}

// Five destination rows: chroma rows for rows 0, 2 and 4, three in all.
TEST(ResizeRaw, PackedToPlanar420ChromaOnEvenRows) {
    Plane src{std::vector<u8>(2 * 8 * 8, 9), 16};
    Plane y = guardedPlane(5, 6), u = guardedPlane(3, 3), v = guardedPlane(3, 3);
    Scratch scratch(64);
    ASSERT_EQ(imgResizePacked422ToPlanar420(scratch.u16s(), 2 * (4 * 6 + 3), src.bytes.data(), 8, 8,
                                            16, y.bytes.data(), u.bytes.data(), v.bytes.data(), 6,
                                            5, 6, 3, 3),
              0);
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(u.row(c)[k], 9);
            EXPECT_EQ(v.row(c)[k], 9);
        }
    }
    EXPECT_TRUE(untouchedOutside(u, 3, 3));
    EXPECT_TRUE(untouchedOutside(y, 5, 6));
}

// ---------------------------------------------------------------- refusals

TEST(ResizeRaw, Refusals) {
    std::vector<u8> src(4 * 40 * 40, 7);
    Plane dst = guardedPlane(40, 160);
    Scratch scratch(20 * 40);
    u16* s = scratch.u16s();
    u8* d = dst.bytes.data();
    const int need = 2 * (4 * 8 + 4);
    u8 dummy[64] = {};
    auto p420 = [&](int size, int sw, int sh, int dw, int dh) {
        return imgResizePacked422ToPlanar420(s, size, src.data(), sw, sh, 80, d, dummy, dummy, dw,
                                             dh, 40, 8, 8);
    };
    EXPECT_EQ(p420(need, 8, 8, 8, 8), 0);
    // The call above succeeded and wrote to dst. Fresh guard bytes let the later checks speak for
    // the refused calls, and d has to be read again since the buffer may have moved; the lambdas
    // capture d by reference and see the new value.
    dst = guardedPlane(40, 160);
    d = dst.bytes.data();
    EXPECT_EQ(p420(need - 2, 8, 8, 8, 8), -2);  // two bytes short
    EXPECT_EQ(p420(-1, 8, 8, 8, 8), -2);
    EXPECT_EQ(p420(need, 2, 8, 8, 8), -2);
    EXPECT_EQ(p420(need, 8, 8, 8, 2), -2);
    EXPECT_EQ(imgResizePacked422ToPlanar420(s, need, src.data(), 8, 8, 80, d, nullptr, dummy, 8, 8,
                                            40, 8, 8),
              -1);
    EXPECT_EQ(imgResizeBilinear4(s, 20 * 8, src.data(), 2, 8, 160, d, 8, 8, 40), -2);
    EXPECT_EQ(imgResizeBilinear4(s, 20 * 8 - 1, src.data(), 8, 8, 160, d, 8, 8, 40), -2);
    EXPECT_EQ(imgResizeBilinear4(nullptr, 20 * 8, src.data(), 8, 8, 160, d, 8, 8, 40), -1);
    // Rectangles outside the source.
    auto rect = [&](int rx, int ry, int rw, int rh) {
        return imgResizeRectBilinear4(s, 20 * 8, src.data(), 40, 40, 160, d, 8, 8, 40, rx, ry, rw,
                                      rh);
    };
    EXPECT_EQ(rect(-1, 0, 8, 8), -2);
    EXPECT_EQ(rect(0, -1, 8, 8), -2);
    // The right edge would be 33 + 8 = 41, one past the 40 source columns.
    EXPECT_EQ(rect(33, 0, 8, 8), -2);
    EXPECT_EQ(rect(0, 33, 8, 8), -2);
    EXPECT_EQ(rect(0, 0, 2, 8), -2);
    // Sources the tables cannot index: Q16 positions from 32768, u16 offsets
    // of four-byte pixels past 16385 columns, of three-byte past 21847.
    EXPECT_EQ(imgResizeBilinear3(s, 16 * 8, src.data(), 8, 32768, 24, d, 8, 8, 40), -2);
    // The last left index is two below the width: 21847 columns give 21845 * 3 = 65535, one more
    // gives 65538. With four bytes, 16385 columns give 65532 and 16386 give 65536. src is far
    // smaller than the sizes claimed, so the refusal has to come before pixels are read.
    EXPECT_EQ(imgResizeBilinear3(s, 16 * 8, src.data(), 21848, 8, 24, d, 8, 8, 40), -2);
    EXPECT_EQ(imgResizeBilinear4(s, 20 * 8, src.data(), 16386, 8, 160, d, 8, 8, 40), -2);
    EXPECT_EQ(imgResizeRectBilinear4(s, 20 * 8, src.data(), 20000, 8, 160, d, 8, 8, 40, 0, 0, 16386,
                                     8),
              -2);
    EXPECT_EQ(imgResizeSemiPlanarRaw(s, need, src.data(), 65537, 8, 80, d, 8, 8, 40), -2);
    EXPECT_EQ(imgResizePacked422ToPlanar422(s, need, src.data(), 32768, 8, 80, d, dummy, dummy, 8,
                                            8, 40, 8, 8),
              -2);
    // Sources of one sample on an axis have no pair to interpolate.
    EXPECT_EQ(imgResizeBilinear3(s, 16 * 8, src.data(), 1, 8, 24, d, 8, 8, 40), -2);
    EXPECT_EQ(imgResizeSemiPlanarRaw(s, need, src.data(), 8, 1, 80, d, 8, 8, 40), -2);
    EXPECT_TRUE(allSentinel(dst));
    // Empty destinations write nothing.
    EXPECT_EQ(imgResizeBilinear3(s, 16 * 8, src.data(), 8, 8, 24, d, 0, 8, 40), 0);
    EXPECT_EQ(imgResizeSemiPlanarRaw(s, need, src.data(), 8, 8, 80, d, 8, -1, 40), 0);
    EXPECT_TRUE(allSentinel(dst));

    // Record members: formats, planes, odd two-plane sources.
    Img p = image(0x501, 8, 8, Plane{std::vector<u8>(128, 1), 16}, Plane{});
    Img q = image(0x803, 8, 8, guardedPlane(8, 8), guardedPlane(8, 8));
    EXPECT_EQ(imgResizePacked422ToSemiPlanar422(s, 80, &p.rec, &q.rec), 0);
    EXPECT_EQ(imgResizePacked422ToSemiPlanar422(s, 79, &p.rec, &q.rec), -2);
    p.rec.format = 0x502;
    EXPECT_EQ(imgResizePacked422ToSemiPlanar422(s, 80, &p.rec, &q.rec), -2);
    p.rec.format = 0x501;
    q.rec.format = 0x804;
    EXPECT_EQ(imgResizePacked422ToSemiPlanar422(s, 80, &p.rec, &q.rec), -2);
    // The format is still the refused one, yet the result is -1: a null plane is reported ahead of
    // a wrong format.
    q.rec.plane[1] = nullptr;
    EXPECT_EQ(imgResizePacked422ToSemiPlanar422(s, 80, &p.rec, &q.rec), -1);
    // First the width is odd, then the height. The 72 bytes of scratch exceed the 36 that a width
    // of 4 takes by the formula above, so scratch is not the cause.
    Img odd = image(0x802, 7, 8, Plane{std::vector<u8>(64, 1), 8},
                    Plane{std::vector<u8>(32, 1), 8});
    Img packed = image(0x501, 4, 4, guardedPlane(4, 8), Plane{});
    EXPECT_EQ(imgResizeSemiPlanarToPacked422(&odd.rec, &packed.rec, s, need), -2);
    odd.rec.width = 8;
    odd.rec.height = 7;
    EXPECT_EQ(imgResizeSemiPlanarToPacked422(&odd.rec, &packed.rec, s, need), -2);
    EXPECT_TRUE(allSentinel(packed.p[0]));
    EXPECT_EQ(imgResizeSemiPlanarToPacked422(nullptr, &packed.rec, s, need), -1);
    EXPECT_EQ(imgResizeSemiPlanar420To422(s, need, &odd.rec, nullptr), -1);
}

}  // namespace
