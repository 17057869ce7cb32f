// Capture-road resizers against per-pixel references written from their
// mappings, on random images with padded pitches and exactly sized sources.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imgconvert/imgresize.h"
#include "numeric.h"

namespace {

using pln::cvtF32ToI32;

// Checks the packed, three-plane, two-plane and four-byte nearest resizers exactly against
// references that work out each pixel on its own. Two mappings drive the references: q16Positions
// steps through a row in fixed point for the packed and nearest resizers, and floatPos places
// sample centres in single precision for the 4:2:0 ones. Source planes end at their last sample
// and destination planes are filled with this byte, so an overlong read or a stray write can be
// noticed. Each test fills a source, calls the resizer with a scratch buffer sized from the
// destination width, then compares pixels, padding and guard bytes, or expects a refusal to leave
// the destination as it was.
constexpr u8 kSentinel = 0x5A;

// ---------------------------------------------------------------- mappings

struct Q16Pos {
    // s is the left sample and s + 1 the right one; wL is the weight of the left sample in 256ths,
    // from 0 to 256; pos is the position itself with 16 fraction bits, which the packed chroma
    // needs.
    int s, wL, pos;
};

// Maps m outputs onto n samples, n being at least 2, with a step of n * 65536 / m cut to an
// integer. The step is summed and not recomputed per output, so its lost fraction builds up along
// the row and has to build up the same way here. For 3 to 2 the step is 98304: output 1 lies at
// 1.5, so s = 1 and wL = 128.
std::vector<Q16Pos> q16Positions(int n, int m) {
    std::vector<Q16Pos> out;
    const long long step = (static_cast<long long>(n) << 16) / m;
    long long pos = 0;
    for (int i = 0; i < m; ++i) {
        // A position on or past the last sample is moved to sample n - 2 with full left weight, so
        // that s + 1 stays inside the row. For n = 4, position 3 becomes 2, and the next step is
        // added to that new value.
        if (pos >= static_cast<long long>(n - 1) * 65536)
            pos = static_cast<long long>(n - 2) * 65536;
        const int p = static_cast<int>(pos);
        const int s = p >> 16;
        out.push_back({s, ((s + 1) * 65536 - p) >> 8, p});
        pos += step;
    }
    return out;
}

struct FloatPos {
    // i0 and i1 are the two samples blended, and w is the weight of i1 in 256ths; i0 gets 256 - w.
    int i0, i1, w;
};

// Centre-aligned mapping: output x sits at (x + 0.5) * n / m - 0.5. For 4 to 8, x = 1 lands at
// 0.25, giving i0 = 0 and w = 64. The steps stay in single precision and in this order, since
// double arithmetic could move an index or a weight by one and break the exact comparison.
FloatPos floatPos(int x, int n, int m) {
    const float q = float(n) / float(m);
    const float t = (float(x) + 0.5f) * q;
    const float s = t - 0.5f;
    FloatPos p;
    p.i0 = s < 0 ? 0 : cvtF32ToI32(s);
    // The right neighbour is held at the last sample, so near the end both indices can be n - 1,
    // and the weight then has no effect.
    p.i1 = t + 0.5f > float(n - 1) ? n - 1 : cvtF32ToI32(t + 0.5f);
    const float f = (s - float(p.i0)) * 256.0f;
    p.w = f > 0 ? cvtF32ToI32(f) : 0;
    // For a position left of sample 0 the weight is the distance from it: for 4 to 8, x = 0 lands
    // at -0.25 and gets 64.
    if (p.w == 0 && -f > 0) p.w = cvtF32ToI32(-f);
    return p;
}

// ---------------------------------------------------------------- buffers

// A plane of h rows of the given pitch whose last row ends exactly at the end
// of the allocation, so that any read past it is caught by the sanitizers.
struct Plane {
    std::vector<u8> bytes;
    int pitch = 0;
    u8* row(int y) { return bytes.data() + static_cast<size_t>(y) * pitch; }
};

Plane randomPlane(std::mt19937* rng, int rowBytes, int rows, int pitch) {
    Plane p;
    p.pitch = pitch;
    // There is no padding after the last row: 10 bytes wide, pitch 16 and 3 rows take 42 bytes.
    // Zero rows leave an empty buffer, where the formula would go negative.
    p.bytes.resize(rows > 0 ? static_cast<size_t>(rows - 1) * pitch + rowBytes : 0);
    for (auto& b : p.bytes) b = static_cast<u8>((*rng)() & 0xFF);
    return p;
}

// Destination plane with a guard band after the last row.
Plane guardedPlane(int rows, int pitch) {
    Plane p;
    p.pitch = pitch;
    // Row padding and the 64 bytes behind the last row hold kSentinel as well, so a row written
    // too long or one row too many can be found afterwards.
    p.bytes.assign(static_cast<size_t>(rows) * pitch + 64, kSentinel);
    return p;
}

// Scratch aligned for the i32 and u16 tables.
struct Scratch {
    std::vector<u32> words;
    // Words of four bytes give the alignment the i32 tables need; the extra word covers a size
    // that is no multiple of 4.
    explicit Scratch(long long bytes) : words(static_cast<size_t>(bytes / 4 + 1)) {}
    u8* bytes() { return reinterpret_cast<u8*>(words.data()); }
};

struct Size4 {
    int srcW, srcH, dstW, dstH;
};

std::vector<Size4> sizeTable(std::mt19937* rng, bool evenDstW) {
    std::vector<Size4> v = {
        {2, 2, 2, 2},
        {4, 4, 8, 8},
        {37, 21, 37, 21},
        {16, 16, 15, 9},
        {67, 66, 2, 2},
        {2, 3, 67, 65},
        {1280, 720, 284, 160},
        {640, 480, 1280, 960},
        {320, 240, 319, 17},
        // Exactly twice as wide: the halving rows, at one half and other row weights.
        {1920, 1080, 960, 540},
        {76, 18, 38, 9},
        {64, 30, 32, 17},
        {66, 40, 33, 20},
    };
    for (int i = 0; i < 40; ++i) {
        v.push_back({2 + int((*rng)() % 66), 2 + int((*rng)() % 66), 2 + int((*rng)() % 66),
                     2 + int((*rng)() % 66)});
    }
    if (evenDstW) {
        // The two-plane resize refuses an odd destination width, so 37 becomes 36 here.
        for (auto& s : v) s.dstW = std::max(2, s.dstW & ~1);
    }
    return v;
}

// ---------------------------------------------------------------- packed 4:2:2

int packedQ8(const u8* row, const Q16Pos& p) {
    const int left = row[2 * p.s], right = row[2 * p.s + 2];
    // Equals wL * left + (256 - wL) * right with a single multiplication by a weight. Values 100
    // and 200 with wL = 128 give 38400, which is 150 * 256; the largest result is 65280, so it
    // fits in 16 bits.
    return 256 * right + p.wL * (left - right);
}

TEST(ResizePacked, MatchesPerPixelReference) {
    std::mt19937 rng(21);
    for (const Size4& sz : sizeTable(&rng, false)) {
        for (bool grey : {false, true}) {
            const int srcPitch = 2 * sz.srcW + int(rng() % 7);
            const int dstPitch = (grey ? 1 : 2) * sz.dstW + int(rng() % 5);
            Plane src = randomPlane(&rng, 2 * sz.srcW, sz.srcH, srcPitch);
            Plane dst = guardedPlane(sz.dstH, dstPitch);
            Scratch scratch(16LL * sz.dstW);
            const int rc = grey ? imgResizePacked422ToGray(reinterpret_cast<u16*>(scratch.bytes()),
                                                           16 * sz.dstW, src.bytes.data(), sz.srcW,
                                                           sz.srcH, srcPitch, dst.bytes.data(),
                                                           sz.dstW, sz.dstH, dstPitch)
                                : imgResizePacked422(reinterpret_cast<i32*>(scratch.bytes()),
                                                     16 * sz.dstW, src.bytes.data(), sz.srcW,
                                                     sz.srcH, srcPitch, dst.bytes.data(), sz.dstW,
                                                     sz.dstH, dstPitch);
            ASSERT_EQ(rc, 0);
            const auto mx = q16Positions(sz.srcW, sz.dstW), my = q16Positions(sz.srcH, sz.dstH);
            // Packed output is written in whole pairs of columns, so an odd last column stays at
            // the sentinel; grey output has no such pairs and fills each column.
            const int written = grey ? sz.dstW : (sz.dstW & ~1);
            for (int y = 0; y < sz.dstH; ++y) {
                const u8* ra = src.row(my[y].s);
                const u8* rb = src.row(my[y].s + 1);
                const int wy = my[y].wL;
                const u8* out = dst.row(y);
                for (int x = 0; x < written; ++x) {
                    const int a = packedQ8(ra, mx[x]), b = packedQ8(rb, mx[x]);
                    // Both weights carry 8 fraction bits, so the shift by 16 removes them
                    // together, and it cuts without rounding.
                    const int luma = (wy * a + (256 - wy) * b) >> 16;
                    if (grey) {
                        ASSERT_EQ(out[x], luma)
                            << sz.srcW << "x" << sz.srcH << " y" << y << " x" << x;
                        continue;
                    }
                    ASSERT_EQ(out[2 * x], luma)
                        << sz.srcW << "x" << sz.srcH << " y" << y << " x" << x;
                    // Chroma is copied, not blended, from the upper of the two rows. pos >> 17
                    // halves the source column into a pair index, each pair being 4 bytes with
                    // chroma at offsets 1 and 3. Both outputs of a pair use the position of the
                    // even one: source column 5 is in pair 2, bytes 9 and 11.
                    const int c = (mx[x & ~1].pos >> 17) * 4 + 1 + ((x & 1) ? 2 : 0);
                    ASSERT_EQ(out[2 * x + 1], ra[c]);
                }
                const int bytes = grey ? written : 2 * written;
                for (int i = bytes; i < dstPitch; ++i) ASSERT_EQ(out[i], kSentinel) << "y" << y;
            }
            for (size_t i = size_t(sz.dstH) * dstPitch; i < dst.bytes.size(); ++i) {
                ASSERT_EQ(dst.bytes[i], kSentinel);
            }
        }
    }
}

// 4 to 8 columns: positions 0, 0.5, 1, 1.5, 2, 2.5, then 3 replaced by 2, then 2.5.
TEST(ResizePacked, FourToEightColumns) {
    const u8 lum[4] = {0, 100, 200, 40};
    std::vector<u8> src(2 * 2 * 4);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) src[y * 8 + 2 * x] = lum[x];
    }
    Scratch scratch(16 * 8);
    std::vector<u8> dst(8 * 2);
    ASSERT_EQ(imgResizePacked422ToGray(reinterpret_cast<u16*>(scratch.bytes()), 128, src.data(), 4,
                                       2, 8, dst.data(), 8, 2, 8),
              0);
    // The 120s are halfway between 200 and 40. The last source sample does not appear on its own,
    // since position 3 is replaced.
    const u8 expect[8] = {0, 50, 100, 150, 200, 120, 200, 120};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 8; ++x) EXPECT_EQ(dst[y * 8 + x], expect[x]) << x;
    }
}

// Equal sizes copy every column but the last, which repeats column n - 2,
// and every row but the last, which repeats row n - 2.
TEST(ResizePacked, EqualSizeRepeatsNextToLast) {
    std::mt19937 rng(22);
    const int w = 10, h = 6;
    Plane src = randomPlane(&rng, 2 * w, h, 2 * w);
    Scratch scratch(16 * w);
    std::vector<u8> dst(2 * w * h);
    ASSERT_EQ(imgResizePacked422(reinterpret_cast<i32*>(scratch.bytes()), 16 * w, src.bytes.data(),
                                 w, h, 2 * w, dst.data(), w, h, 2 * w),
              0);
    for (int y = 0; y < h; ++y) {
        const int sy = y < h - 1 ? y : h - 2;
        for (int x = 0; x < w; ++x) {
            const int sx = x < w - 1 ? x : w - 2;
            EXPECT_EQ(dst[y * 2 * w + 2 * x], src.row(sy)[2 * sx]) << x << "," << y;
        }
    }
}

TEST(ResizePacked, RefusalsWriteNothing) {
    std::vector<u8> src(2 * 8 * 8, 1), dst(2 * 8 * 8, kSentinel);
    Scratch scratch(16 * 8);
    i32* s32 = reinterpret_cast<i32*>(scratch.bytes());
    u16* s16 = reinterpret_cast<u16*>(scratch.bytes());
    EXPECT_EQ(imgResizePacked422(nullptr, 128, src.data(), 8, 8, 16, dst.data(), 8, 8, 16), -1);
    EXPECT_EQ(imgResizePacked422(s32, 128, nullptr, 8, 8, 16, dst.data(), 8, 8, 16), -1);
    EXPECT_EQ(imgResizePacked422(s32, 128, src.data(), 8, 8, 16, nullptr, 8, 8, 16), -1);
    EXPECT_EQ(imgResizePacked422(s32, 127, src.data(), 8, 8, 16, dst.data(), 8, 8, 16), -2);
    EXPECT_EQ(imgResizePacked422ToGray(s16, 127, src.data(), 8, 8, 16, dst.data(), 8, 8, 8), -2);
    EXPECT_EQ(imgResizePacked422ToGray(nullptr, 128, src.data(), 8, 8, 16, dst.data(), 8, 8, 8),
              -1);
    // Sources below two samples on an axis have no pair to interpolate.
    EXPECT_EQ(imgResizePacked422(s32, 128, src.data(), 1, 8, 16, dst.data(), 8, 8, 16), -2);
    EXPECT_EQ(imgResizePacked422ToGray(s16, 128, src.data(), 8, 1, 16, dst.data(), 8, 8, 8), -2);
    // The buffers are only 8 by 8, so this size must be refused before samples are read. 32768
    // with 16 fraction bits reaches 2^31, one past the largest i32.
    EXPECT_EQ(imgResizePacked422(s32, 128, src.data(), 32768, 8, 16, dst.data(), 8, 8, 16), -2);
    EXPECT_EQ(imgResizePacked422ToGray(s16, 128, src.data(), 8, 32768, 16, dst.data(), 8, 8, 8),
              -2);
    for (u8 b : dst) ASSERT_EQ(b, kSentinel);
    // An empty destination counts as success with nothing to do, not as a refusal.
    EXPECT_EQ(imgResizePacked422(s32, 128, src.data(), 8, 8, 16, dst.data(), 0, 8, 16), 0);
    EXPECT_EQ(imgResizePacked422(s32, 128, src.data(), 8, 8, 16, dst.data(), 8, 0, 16), 0);
    for (u8 b : dst) ASSERT_EQ(b, kSentinel);
}

// ---------------------------------------------------------------- 4:2:0 images

struct Img420 {
    // rec points into these buffers. Returning the struct by value keeps that valid because moved
    // vectors keep their storage; a copy would still point at the original.
    Plane p[3];
    PlaneImage rec{};
};

// Source: luma plane and chroma planes (three-plane) or pair plane (two-plane),
// each ending exactly at its last sample.
Img420 randomSource(std::mt19937* rng, bool semi, int w, int h, int pitch) {
    Img420 img;
    img.p[0] = randomPlane(rng, w, h, pitch);
    if (semi) {
        img.p[1] = randomPlane(rng, (w / 2) * 2, h / 2, pitch);
    } else {
        img.p[1] = randomPlane(rng, w / 2, h / 2, pitch >> 1);
        img.p[2] = randomPlane(rng, w / 2, h / 2, pitch >> 1);
    }
    img.rec.format = semi ? 0x802 : 0x601;
    img.rec.width = w;
    img.rec.height = h;
    for (int i = 0; i < (semi ? 2 : 3); ++i) {
        img.rec.plane[i] = img.p[i].bytes.data();
        img.rec.pitch[i] = img.p[i].pitch;
    }
    return img;
}

Img420 guardedDest(bool semi, int w, int h, int pitch) {
    Img420 img;
    img.p[0] = guardedPlane(h, pitch);
    if (semi) {
        img.p[1] = guardedPlane(h / 2, pitch);
    } else {
        img.p[1] = guardedPlane(h / 2, pitch >> 1);
        img.p[2] = guardedPlane(h / 2, pitch >> 1);
    }
    img.rec.format = semi ? 0x802 : 0x601;
    img.rec.width = w;
    img.rec.height = h;
    for (int i = 0; i < (semi ? 2 : 3); ++i) {
        img.rec.plane[i] = img.p[i].bytes.data();
        img.rec.pitch[i] = img.p[i].pitch;
    }
    return img;
}

// The result carries 8 fraction bits: samples 100 and 200 with w = 64 give 32000, which is 125 *
// 256.
int floatQ8(const u8* row, const FloatPos& p) { return (256 - p.w) * row[p.i0] + p.w * row[p.i1]; }

// Recomputes each luma pixel from the four samples around it, then checks padding and guard bytes.
// A failed ASSERT in here ends this helper alone, so the caller still goes on to its chroma
// checks.
void checkLuma(Img420& src, Img420& dst, int srcW, int srcH, int dstW, int dstH) {
    for (int y = 0; y < dstH; ++y) {
        const FloatPos py = floatPos(y, srcH, dstH);
        const u8* out = dst.p[0].row(y);
        for (int x = 0; x < dstW; ++x) {
            const FloatPos px = floatPos(x, srcW, dstW);
            const int a = floatQ8(src.p[0].row(py.i0), px), b = floatQ8(src.p[0].row(py.i1), px);
            ASSERT_EQ(out[x], (a * (256 - py.w) + b * py.w) >> 16)
                << srcW << "x" << srcH << "->" << dstW << "x" << dstH << " at " << x << "," << y;
        }
        for (int i = dstW; i < dst.p[0].pitch; ++i) ASSERT_EQ(out[i], kSentinel);
    }
    for (size_t i = size_t(dstH) * dst.p[0].pitch; i < dst.p[0].bytes.size(); ++i) {
        ASSERT_EQ(dst.p[0].bytes[i], kSentinel);
    }
}

// The last chroma sample and row serve positions past them (odd source sizes).
int chromaRowOf(int y, int srcH, int dstH) {
    // An odd source height makes the clamp necessary: 3 rows have one chroma row, but luma row 2
    // halves to 1 and must use row 0.
    return std::min(floatPos(y, srcH, dstH).i0 >> 1, srcH / 2 - 1);
}

TEST(ResizePlanar, MatchesPerPixelReference) {
    std::mt19937 rng(23);
    for (const Size4& sz : sizeTable(&rng, false)) {
        // Rounded to even because the chroma pitch is half of it; the + 1 keeps the result at
        // least as large as the width, 37 becoming 38 or more.
        const int srcPitch = (sz.srcW + int(rng() % 6) + 1) & ~1;
        const int dstPitch = (sz.dstW + int(rng() % 6) + 1) & ~1;
        Img420 src = randomSource(&rng, false, sz.srcW, sz.srcH, srcPitch);
        Img420 dst = guardedDest(false, sz.dstW, sz.dstH, dstPitch);
        Scratch scratch(12LL * sz.dstW);
        ASSERT_EQ(imgResizePlanar(scratch.bytes(), 12 * sz.dstW, &src.rec, &dst.rec), 0);
        checkLuma(src, dst, sz.srcW, sz.srcH, sz.dstW, sz.dstH);
        for (int p = 1; p <= 2; ++p) {
            for (int j = 0; j < sz.dstH / 2; ++j) {
                const u8* s = src.p[p].row(chromaRowOf(2 * j, sz.srcH, sz.dstH));
                const u8* out = dst.p[p].row(j);
                for (int k = 0; k < sz.dstW / 2; ++k) {
                    const int col = std::min(floatPos(2 * k, sz.srcW, sz.dstW).i0 >> 1,
                                             sz.srcW / 2 - 1);
                    ASSERT_EQ(out[k], s[col]) << "plane " << p << " at " << k << "," << j;
                }
                for (int i = sz.dstW / 2; i < dst.p[p].pitch; ++i) ASSERT_EQ(out[i], kSentinel);
            }
            for (size_t i = size_t(sz.dstH / 2) * dst.p[p].pitch; i < dst.p[p].bytes.size(); ++i) {
                ASSERT_EQ(dst.p[p].bytes[i], kSentinel);
            }
        }
    }
}

TEST(ResizeSemiPlanar, MatchesPerPixelReferenceInEveryClass) {
    std::mt19937 rng(24);
    std::vector<Size4> sizes = sizeTable(&rng, true);
    // Widths that reach every ratio class, with groups near the row's end.
    for (int srcW : {40, 64, 100, 130, 257}) {
        for (double r : {2.0, 1.1, 0.9, 0.55, 0.45, 0.37, 0.3, 0.276, 0.2}) {
            // The ratio is destination over source, so 2.0 enlarges and 0.2 shrinks to a fifth.
            // Taking the maximum before clearing the low bit leaves an even width of at least 2.
            sizes.push_back({srcW, 9, std::max(2, pln::cvtF64ToI32(srcW * r)) & ~1, 6});
        }
    }
    for (const Size4& sz : sizes) {
        // Both entry points are held to the same expectation: the two bytes of a pair keep their
        // source order.
        for (bool uv : {false, true}) {
            const int srcPitch = sz.srcW + int(rng() % 5);
            const int dstPitch = sz.dstW + int(rng() % 5);
            Img420 src = randomSource(&rng, true, sz.srcW, sz.srcH, srcPitch);
            Img420 dst = guardedDest(true, sz.dstW, sz.dstH, dstPitch);
            Scratch scratch(18LL * sz.dstW);
            const int rc =
                uv ? imgResizeSemiPlanarUV(scratch.bytes(), 18 * sz.dstW, &src.rec, &dst.rec)
                   : imgResizeSemiPlanar(scratch.bytes(), 18 * sz.dstW, &src.rec, &dst.rec);
            ASSERT_EQ(rc, 0);
            checkLuma(src, dst, sz.srcW, sz.srcH, sz.dstW, sz.dstH);
            const int lastPair = (sz.srcW & ~1) - 2;
            for (int j = 0; j < sz.dstH / 2; ++j) {
                const u8* s = src.p[1].row(chromaRowOf(2 * j, sz.srcH, sz.dstH));
                const u8* out = dst.p[1].row(j);
                for (int k = 0; k < sz.dstW / 2; ++k) {
                    // Clearing the low bit gives the first byte of a pair: source column 5 uses
                    // bytes 4 and 5. With 257 columns, column 256 would start past the 256 chroma
                    // bytes, so lastPair holds it at 254.
                    const int ci = std::min(floatPos(2 * k, sz.srcW, sz.dstW).i0 & ~1, lastPair);
                    ASSERT_EQ(out[2 * k], s[ci]) << sz.srcW << "->" << sz.dstW << " pair " << k;
                    ASSERT_EQ(out[2 * k + 1], s[ci + 1]);
                }
                for (int i = sz.dstW; i < dst.p[1].pitch; ++i) ASSERT_EQ(out[i], kSentinel);
            }
            for (size_t i = size_t(sz.dstH / 2) * dst.p[1].pitch; i < dst.p[1].bytes.size(); ++i) {
                ASSERT_EQ(dst.p[1].bytes[i], kSentinel);
            }
        }
    }
}

// Equal sizes reproduce the source exactly (s = x, weight 0).
TEST(ResizeFourTwoZero, EqualSizeReproducesSource) {
    std::mt19937 rng(25);
    for (bool semi : {false, true}) {
        const int w = 34, h = 20;
        Img420 src = randomSource(&rng, semi, w, h, w);
        Img420 dst = guardedDest(semi, w, h, w);
        Scratch scratch(18 * w);
        ASSERT_EQ(semi ? imgResizeSemiPlanar(scratch.bytes(), 18 * w, &src.rec, &dst.rec)
                       : imgResizePlanar(scratch.bytes(), 12 * w, &src.rec, &dst.rec),
                  0);
        for (int p = 0; p < (semi ? 2 : 3); ++p) {
            const size_t n = src.p[p].bytes.size();
            // The pitch equals the width on both sides, so a plane can be compared as one run; the
            // length is the source's, as the destination has guard bytes behind it.
            ASSERT_TRUE(
                std::equal(src.p[p].bytes.begin(), src.p[p].bytes.end(), dst.p[p].bytes.begin()))
                << "plane " << p << " of " << n;
        }
    }
}

// Row indices are not held in 16 bits: sources taller than 65536 rows map
// their rows like any other; widths past the u16 column tables are refused.
TEST(ResizeFourTwoZero, TallSourcesAndWideLimits) {
    std::mt19937 rng(27);
    // A source width of 65536 is the limit, its last column index 65535 being the largest u16;
    // 65537 is refused even when shrinking to 4 columns.
    struct Case {
        int srcW, srcH, dstW, dstH, rc;
    } cases[] = {
        {4, 140000, 4, 2, 0}, {6, 65538, 4, 6, 0},  {2, 200001, 2, 4, 0},
        {65536, 2, 4, 2, 0},  {65537, 2, 4, 2, -2}, {65538, 4, 2, 2, -2},
    };
    for (const Case& c : cases) {
        for (bool semi : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " semi " << semi);
            Img420 src = randomSource(&rng, semi, c.srcW, c.srcH, c.srcW);
            Img420 dst = guardedDest(semi, c.dstW, c.dstH, c.dstW);
            Scratch scratch(18LL * c.dstW);
            const int rc = semi ? imgResizeSemiPlanar(scratch.bytes(), 18 * c.dstW, &src.rec,
                                                      &dst.rec)
                                : imgResizePlanar(scratch.bytes(), 12 * c.dstW, &src.rec, &dst.rec);
            ASSERT_EQ(rc, c.rc);
            if (rc != 0) {
                for (int p = 0; p < (semi ? 2 : 3); ++p)
                    for (u8 b : dst.p[p].bytes) ASSERT_EQ(b, kSentinel);
                continue;
            }
            checkLuma(src, dst, c.srcW, c.srcH, c.dstW, c.dstH);
            for (int j = 0; j < c.dstH / 2; ++j) {
                const int row = chromaRowOf(2 * j, c.srcH, c.dstH);
                for (int p = 1; p < (semi ? 2 : 3); ++p) {
                    const u8* s = src.p[p].row(row);
                    const u8* out = dst.p[p].row(j);
                    const int n = semi ? c.dstW : c.dstW / 2;
                    for (int k = 0; k < n; ++k) {
                        // With two planes, byte k belongs to pair k / 2, mapped from luma column 2
                        // * (k / 2), and k & 1 selects its byte; with three planes, sample k maps
                        // from column 2 * k.
                        const int x = semi ? 2 * (k / 2) : 2 * k;
                        const int col =
                            semi
                                ? std::min(floatPos(x, c.srcW, c.dstW).i0 & ~1, (c.srcW & ~1) - 2) +
                                      (k & 1)
                                : std::min(floatPos(x, c.srcW, c.dstW).i0 >> 1, c.srcW / 2 - 1);
                        ASSERT_EQ(out[k], s[col]) << "plane " << p << " row " << j << " byte " << k;
                    }
                }
            }
        }
    }
}

TEST(ResizeFourTwoZero, Refusals) {
    std::mt19937 rng(26);
    Img420 src = randomSource(&rng, true, 16, 8, 16);
    Img420 dst = guardedDest(true, 10, 6, 10);
    Scratch scratch(18 * 12);
    EXPECT_EQ(imgResizeSemiPlanar(scratch.bytes(), 18 * 10 - 1, &src.rec, &dst.rec), -2);
    EXPECT_EQ(imgResizeSemiPlanar(nullptr, 18 * 10, &src.rec, &dst.rec), -1);
    EXPECT_EQ(imgResizeSemiPlanar(scratch.bytes(), 18 * 10, nullptr, &dst.rec), -1);
    PlaneImage noChroma = src.rec;
    noChroma.plane[1] = nullptr;
    EXPECT_EQ(imgResizeSemiPlanarUV(scratch.bytes(), 18 * 10, &noChroma, &dst.rec), -1);
    PlaneImage odd = dst.rec;
    odd.width = 9;
    // Scratch for 12 columns is offered here so that the odd width alone is the reason for the
    // refusal.
    EXPECT_EQ(imgResizeSemiPlanar(scratch.bytes(), 18 * 12, &src.rec, &odd), -2);
    PlaneImage narrow = src.rec;
    narrow.width = 1;
    EXPECT_EQ(imgResizeSemiPlanar(scratch.bytes(), 18 * 10, &narrow, &dst.rec), -2);
    for (int p = 0; p < 2; ++p) {
        for (u8 b : dst.p[p].bytes) ASSERT_EQ(b, kSentinel);
    }
    // The unaltered records and the exact scratch size succeed, which shows that the refusals
    // above came from the one thing changed in each.
    EXPECT_EQ(imgResizeSemiPlanar(scratch.bytes(), 18 * 10, &src.rec, &dst.rec), 0);

    Img420 psrc = randomSource(&rng, false, 16, 8, 16);
    Img420 pdst = guardedDest(false, 9, 5, 10);
    EXPECT_EQ(imgResizePlanar(scratch.bytes(), 12 * 9 - 1, &psrc.rec, &pdst.rec), -2);
    PlaneImage noV = pdst.rec;
    noV.plane[2] = nullptr;
    EXPECT_EQ(imgResizePlanar(scratch.bytes(), 12 * 9, &psrc.rec, &noV), -1);
    PlaneImage flat = psrc.rec;
    flat.height = 1;
    EXPECT_EQ(imgResizePlanar(scratch.bytes(), 12 * 9, &flat, &pdst.rec), -2);
    for (int p = 0; p < 3; ++p) {
        for (u8 b : pdst.p[p].bytes) ASSERT_EQ(b, kSentinel);
    }
}

// ---------------------------------------------------------------- nearest, four bytes

TEST(ResizeRectNearest4, MatchesPerPixelReference) {
    std::mt19937 rng(27);
    for (int i = 0; i < 40; ++i) {
        const int srcW = 2 + int(rng() % 66), srcH = 2 + int(rng() % 66);
        // The rectangle measures from 2 samples up to the full source on each axis, and its offset
        // keeps it inside: width 10 in a source of 12 can start at 0, 1 or 2.
        const int rectW = 2 + int(rng() % (srcW - 1)), rectH = 2 + int(rng() % (srcH - 1));
        const int rectX = int(rng() % (srcW - rectW + 1)), rectY = int(rng() % (srcH - rectH + 1));
        const int dstW = 1 + int(rng() % 67), dstH = 1 + int(rng() % 67);
        const int srcPitch = 4 * srcW + int(rng() % 9), dstPitch = 4 * dstW + int(rng() % 9);
        Plane src = randomPlane(&rng, 4 * srcW, srcH, srcPitch);
        Plane dst = guardedPlane(dstH, dstPitch);
        std::vector<u16> scratch(dstW);
        ASSERT_EQ(imgResizeRectNearest4(scratch.data(), 2 * dstW, src.bytes.data(), srcW, srcH,
                                        srcPitch, dst.bytes.data(), dstW, dstH, dstPitch, rectX,
                                        rectY, rectW, rectH),
                  0);
        // The mapping runs over the rectangle, and its offset is added afterwards. Just s is used:
        // the pixel at or before the position is copied, with no rounding to the closer one.
        const auto mx = q16Positions(rectW, dstW), my = q16Positions(rectH, dstH);
        for (int y = 0; y < dstH; ++y) {
            for (int x = 0; x < dstW; ++x) {
                for (int b = 0; b < 4; ++b) {
                    ASSERT_EQ(dst.row(y)[4 * x + b],
                              src.row(rectY + my[y].s)[4 * (rectX + mx[x].s) + b]);
                }
            }
            for (int j = 4 * dstW; j < dstPitch; ++j) ASSERT_EQ(dst.row(y)[j], kSentinel);
        }
    }
}

TEST(ResizeRectNearest4, Refusals) {
    std::vector<u8> src(4 * 8 * 8), dst(4 * 4 * 4, kSentinel);
    std::vector<u16> scratch(4);
    auto call = [&](int size, int rx, int ry, int rw, int rh) {
        return imgResizeRectNearest4(scratch.data(), size, src.data(), 8, 8, 32, dst.data(), 4, 4,
                                     16, rx, ry, rw, rh);
    };
    EXPECT_EQ(call(7, 0, 0, 8, 8), -2);
    EXPECT_EQ(call(8, 1, 0, 8, 8), -2);   // past the right edge
    EXPECT_EQ(call(8, 0, 2, 8, 7), -2);   // past the bottom edge
    EXPECT_EQ(call(8, -1, 0, 4, 4), -2);  // before the left edge
    EXPECT_EQ(call(8, 0, 0, 1, 4), -2);   // one column: nothing to map
    EXPECT_EQ(imgResizeRectNearest4(nullptr, 8, src.data(), 8, 8, 32, dst.data(), 4, 4, 16, 0, 0, 8,
                                    8),
              -1);
    for (u8 b : dst) ASSERT_EQ(b, kSentinel);
    EXPECT_EQ(call(8, 0, 0, 8, 8), 0);
}

// u16 byte offsets reach 4 * 16383, the left sample of the last column of a
// rectangle 16385 pixels wide; one pixel more is refused.
TEST(ResizeRectNearest4, WidestRectangle) {
    const int w = 16386;
    std::vector<u8> src(4 * size_t(w) * 2);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<u8>(i * 7 + (i >> 8));
    const int dstW = 16385;
    std::vector<u8> dst(4 * size_t(dstW) * 2, kSentinel);
    std::vector<u16> scratch(dstW);
    EXPECT_EQ(imgResizeRectNearest4(scratch.data(), 2 * dstW, src.data(), w, 2, 4 * w, dst.data(),
                                    dstW, 2, 4 * dstW, 0, 0, w, 2),
              -2);
    for (u8 b : dst) ASSERT_EQ(b, kSentinel);
    // With the left edge at 1, the last column read is source column 16384, byte 65536 of its row.
    // That fits a u16 only because the offsets count from the rectangle's edge.
    ASSERT_EQ(imgResizeRectNearest4(scratch.data(), 2 * dstW, src.data(), w, 2, 4 * w, dst.data(),
                                    dstW, 2, 4 * dstW, 1, 0, w - 1, 2),
              0);
    // Equal widths: every column but the last maps to itself, the last
    // repeats the one before it (both rows: the second repeats the first).
    const std::vector<Q16Pos> cols = q16Positions(w - 1, dstW);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < dstW; ++x) {
            for (int b = 0; b < 4; ++b) {
                // Source row 0 is expected for both y, since a height of 2 moves position 1 back
                // to 0; the 1 added to the column is the rectangle's left edge.
                ASSERT_EQ(dst[4 * (size_t(y) * dstW + x) + b], src[4 * (1 + size_t(cols[x].s)) + b])
                    << x;
            }
        }
    }
}

}  // namespace
