// Row kernels against per-column references, and vector forms against the
// scalar forms, over random rows and tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imgconvert/imgresize.h"
#include "numeric.h"

using pln::cvtF32ToI32;
using pln::cvtF64ToI32;

namespace {

// Spare elements kept after each output row. They hold a fill value that has to survive the call,
// so a vector store running past the requested width shows up as a changed element.
constexpr int kGuard = 32;
constexpr u8 kSentinel = 0xA5;

// Takes the low eight bits of each generator step. The generator comes in by pointer, so its state
// moves on and successive rows differ. Each test seeds its own generator with a constant, so a
// failing case comes back on the next run.
std::vector<u8> randomBytes(std::mt19937* rng, size_t n) {
    std::vector<u8> v(n);
    for (auto& b : v) b = static_cast<u8>((*rng)() & 0xFF);
    return v;
}

// Centre-aligned tables as the two-plane resize builds them, from the rule
// t = (x + 0.5) q, s = t - 0.5 in single precision.
struct Tables {
    // i0 and i1 are the left and right source columns of an output column, and w is the weight of
    // the right one in 256ths. offL and offR are distances from the first entry of the column's
    // group of eight. Only centreTables fills them.
    std::vector<u16> i0, i1, w;
    std::vector<u8> offL, offR;
};

// At srcW = 96 and dstW = 32, q is 3. Column 0 has tt = 1.5 and s = 1.0, so i0 = 1, i1 = 2 and w =
// 0. The steps stay in single precision because a wider intermediate could move a position across
// a whole number and change a column or weight.
Tables centreTables(int srcW, int dstW) {
    Tables t;
    t.i0.resize(dstW);
    t.i1.resize(dstW);
    t.w.resize(dstW);
    t.offL.resize(dstW);
    t.offR.resize(dstW);
    const float q = float(srcW) / float(dstW);
    for (int x = 0; x < dstW; ++x) {
        const float tt = (float(x) + 0.5f) * q;
        const float s = tt - 0.5f;
        // On enlargement the first centres fall left of column 0. With srcW = 2 and dstW = 4, x =
        // 0 gives tt = 0.25 and s = -0.25, so the left column is held at 0.
        const int a = s < 0 ? 0 : cvtF32ToI32(s);
        // The right column is held at the last sample. With srcW = 2 and dstW = 4, x = 3 gives tt
        // + 0.5 = 2.25, which is above 1, so b = 1 instead of an index past the row.
        const int b = tt + 0.5f > float(srcW - 1) ? srcW - 1 : cvtF32ToI32(tt + 0.5f);
        const float f = (s - float(a)) * 256.0f;
        int wt = f > 0 ? cvtF32ToI32(f) : 0;
        // Left of column 0 the fraction is negative and its magnitude becomes the weight: s =
        // -0.25 gives f = -64 and wt = 64. This keeps the weight inside the unsigned range.
        if (wt == 0 && -f > 0) wt = cvtF32ToI32(-f);
        t.i0[x] = u16(a);
        t.i1[x] = u16(b);
        t.w[x] = u16(wt);
    }
    // This needs the finished i0 and i1, since x & ~7 is the first column of the group: x = 10
    // measures from column 8. Left and right offsets have separate bases, so a kernel has to load
    // one block at i0 and another at i1 of the group start.
    for (int x = 0; x < dstW; ++x) {
        t.offL[x] = u8(t.i0[x] - t.i0[x & ~7]);
        t.offR[x] = u8(t.i1[x] - t.i1[x & ~7]);
    }
    return t;
}

// Columns come in no order, so neighbours may lie anywhere in the row and no block offsets are
// built. These tables therefore suit kernels that look up each column by itself, not the block
// kernels.
Tables randomTables(std::mt19937* rng, int srcW, int dstW) {
    Tables t;
    t.i0.resize(dstW);
    t.i1.resize(dstW);
    t.w.resize(dstW);
    for (int x = 0; x < dstW; ++x) {
        t.i0[x] = u16((*rng)() % srcW);
        // The right sample is the left one or the next. The minimum keeps it in the row when the
        // left one is already column srcW - 1.
        t.i1[x] = u16(std::min<int>(srcW - 1, t.i0[x] + int((*rng)() % 2)));
        t.w[x] = u16((*rng)() % 256);
    }
    return t;
}

// The reference for the horizontal pass, in 256ths with no rounding. Samples 10 and 20 with w = 64
// give 192 * 10 + 64 * 20 = 3200, which is 12.5 * 256. The weights add up to 256, so the largest
// result is 256 * 255 = 65280 and fits in u16.
u16 q8(const u8* src, const Tables& t, int x) {
    return u16((256 - t.w[x]) * src[t.i0[x]] + t.w[x] * src[t.i1[x]]);
}

// Widths on both sides of multiples of 8 and 16 exercise full vector groups, scalar tails and rows
// made of a tail alone. Width 0 has to leave the output untouched.
const int kWidths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 47, 64, 67, 1000};

TEST(ResizeRows, InterpAndGatherMatchPerColumnRule) {
    std::mt19937 rng(11);
    for (int width : kWidths) {
        const int srcW = 2 + int(rng() % 300);
        const std::vector<u8> src = randomBytes(&rng, srcW);
        // At least one entry is built even for width 0, so the table pointers handed to the
        // kernels point at real storage.
        const Tables t = randomTables(&rng, srcW, std::max(width, 1));
        for (int which = 0; which < 4; ++which) {
            // Each form gets a fresh output, so values left by one kernel cannot hide columns that
            // the next one skips.
            std::vector<u16> out(width + kGuard, 0xBEEF);
            switch (which) {
            case 0:
                imgResizeRowInterp(src.data(), out.data(), width, t.i0.data(), t.i1.data(),
                                   t.w.data());
                break;
            case 1:
                resize_scalar::rowInterp(src.data(), out.data(), width, t.i0.data(), t.i1.data(),
                                         t.w.data());
                break;
            case 2:
                // The gather form shares its signature with the block kernels but works from i0
                // and i1 directly, so null offset tables are accepted here.
                imgResizeLumaRow_Gather(src.data(), out.data(), width, t.i0.data(), t.i1.data(),
                                        t.w.data(), 8, nullptr, nullptr);
                break;
            case 3:
                resize_scalar::lumaRowGather(src.data(), out.data(), width, t.i0.data(),
                                             t.i1.data(), t.w.data(), 8);
                break;
            }
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(out[x], q8(src.data(), t, x)) << which << " w" << width << " x" << x;
            for (int x = width; x < width + kGuard; ++x) ASSERT_EQ(out[x], 0xBEEF);
        }
    }
}

// Two-byte pair loads where the right sample is the next one: the values of
// the per-column rule, one row or two rows at a time.
TEST(ResizeRows, PairKernelsMatchRule) {
    std::mt19937 rng(19);
    for (int width : kWidths) {
        const int srcW = 2 + int(rng() % 300);
        // Rows end at their last sample, so a load past it is caught.
        const std::vector<u8> a = randomBytes(&rng, srcW), b = randomBytes(&rng, srcW);
        Tables t = randomTables(&rng, srcW, std::max(width, 1));
        for (int x = 0; x < width; ++x) {
            // The left column stops at srcW - 2, so that the pair's second byte, i0 + 1, is still
            // inside the row.
            t.i0[x] = u16(rng() % (srcW - 1));
            t.i1[x] = u16(t.i0[x] + 1);
        }
        // two and twoB are copied from one before any kernel runs, so all three start with the
        // same fill and can later be compared whole.
        std::vector<u16> one(width + 16, 0xBEEF), two(one), twoB(one);
        resizeRowPairs(a.data(), one.data(), width, t.i0.data(), t.w.data());
        resizeRowPairs2(a.data(), b.data(), two.data(), twoB.data(), width, t.i0.data(),
                        t.w.data());
        for (int x = 0; x < width; ++x) {
            ASSERT_EQ(one[x], q8(a.data(), t, x)) << width << " x" << x;
            ASSERT_EQ(twoB[x], q8(b.data(), t, x)) << width << " x" << x;
        }
        for (int x = width; x < width + 16; ++x) ASSERT_EQ(one[x], 0xBEEF);
        // The whole vectors are compared, which covers the values and the guard of the two-row
        // kernel's first output as well.
        ASSERT_EQ(one, two);
    }
}

// Hand-worked values at the ends of the weight range and at the last column. Three columns are
// fewer than a group of eight, so this checks short rows too.
TEST(ResizeRows, InterpEdgeWeights) {
    const u8 src[3] = {10, 200, 77};
    const u16 i0[3] = {0, 1, 2}, i1[3] = {1, 2, 2}, w[3] = {0, 255, 100};
    u16 out[3];
    imgResizeRowInterp(src, out, 3, i0, i1, w);
    EXPECT_EQ(out[0], 2560);  // w = 0: 256 * left
    // The largest weight still leaves 1/256 for the left sample: 200 + 19635 = 19835.
    EXPECT_EQ(out[1], 1 * 200 + 255 * 77);
    // With both columns equal the weight cancels out: 156 * 77 + 100 * 77 = 19712.
    EXPECT_EQ(out[2], 256 * 77);  // i0 = i1
}

// Ties the two kernels of a class to their block size and to a ratio from which the tests derive
// source widths.
struct ClassCase {
    LumaRowKernel luma;
    ChromaRowKernel chroma;
    // Every offset in a full group of eight has to be below this. It counts luma columns for the
    // luma kernel and chroma pairs for the chroma kernel.
    int block;
    double ratio;  // dstW / srcW inside the class
};

// Two ratios are taken from each class, whose lower bounds are about 1.1, 0.55, 0.37 and 0.275. A
// smaller ratio spreads eight outputs over more source columns: seven steps at 0.28 cover 25
// columns and need the block of 32, while at 1.12 they cover 6.25 and fit in 8.
const ClassCase kClasses[] = {
    {imgResizeLumaRow_8, imgResizeChromaRow_8, 8, 1.6},
    {imgResizeLumaRow_8, imgResizeChromaRow_8, 8, 1.12},
    {imgResizeLumaRow_16, imgResizeChromaRow_16, 16, 1.0},
    {imgResizeLumaRow_16, imgResizeChromaRow_16, 16, 0.56},
    {imgResizeLumaRow_24, imgResizeChromaRow_24, 24, 0.5},
    {imgResizeLumaRow_24, imgResizeChromaRow_24, 24, 0.38},
    {imgResizeLumaRow_32, imgResizeChromaRow_32, 32, 0.33},
    {imgResizeLumaRow_32, imgResizeChromaRow_32, 32, 0.28},
};

// Class kernels on real centre-aligned tables: the offsets stay in their
// blocks, and vector, scalar and per-column values agree.
TEST(ResizeRows, ClassLumaKernelsMatchRule) {
    std::mt19937 rng(12);
    for (const ClassCase& c : kClasses) {
        for (int width : kWidths) {
            if (width < 2) continue;
            // The class kernels are run on even widths only, so the odd entries of kWidths are
            // lowered by one.
            width &= ~1;
            const int srcW = std::max(2, cvtF64ToI32(width / c.ratio + 0.5));
            const Tables t = centreTables(srcW, width);
            // Rounding of small widths can leave the class: such cases are skipped.
            if (resizeClassBlock(resizeRatioClass((width << 16) / srcW)) != c.block) continue;
            // Only full groups of eight have to fit in a block. At width 14 columns 0 to 7 are
            // checked, while columns 8 to 13 form a tail and are left out.
            for (int x = 0; x < width; ++x) {
                if ((x & ~7) + 8 <= width) {
                    ASSERT_LT(t.offL[x], c.block);
                    ASSERT_LT(t.offR[x], c.block);
                }
            }
            // Blocks may reach past the last sample: pad the row as the
            // resizer guarantees by serving such groups by gather.
            const std::vector<u8> src = randomBytes(&rng, srcW + 64);
            std::vector<u16> fast(width + kGuard, 0xBEEF), slow(width + kGuard, 0xBEEF);
            c.luma(src.data(), fast.data(), width, t.i0.data(), t.i1.data(), t.w.data(), 8,
                   t.offL.data(), t.offR.data());
            resize_scalar::lumaRowBlock(c.block, src.data(), slow.data(), width, t.i0.data(),
                                        t.i1.data(), t.w.data(), 8, t.offL.data(), t.offR.data());
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(fast[x], q8(src.data(), t, x)) << c.block << " x" << x;
            // The loop above checks only the vector output. Equality of the whole vectors carries
            // that result over to the scalar form and compares the guards of both.
            ASSERT_EQ(fast, slow);
        }
    }
}

TEST(ResizeRows, ChromaKernelsMatchRule) {
    std::mt19937 rng(13);
    for (const ClassCase& c : kClasses) {
        for (int pairs : kWidths) {
            const int dstW = 2 * pairs;
            // The source width is made even, because chroma bytes come in pairs and an odd width
            // would cut the last pair in half.
            const int srcW = std::max(2, cvtF64ToI32(dstW / c.ratio + 0.5)) & ~1;
            const Tables t = centreTables(srcW, std::max(dstW, 2));
            std::vector<u16> ci(std::max(pairs, 1));
            std::vector<u8> co(std::max(pairs, 1));
            // Clearing the low bit moves the luma column to the first byte of its chroma pair:
            // column 7 becomes 6, and bytes 6 and 7 are the pair.
            for (int k = 0; k < pairs; ++k) ci[k] = t.i0[2 * k] & ~1;
            for (int k = 0; k < pairs; ++k) {
                // Offsets count pairs, not bytes, hence the halving. In a group that starts at
                // byte 6, a pair at byte 20 has offset 7.
                co[k] = u8((ci[k] - ci[k & ~7]) / 2);
                if ((k & ~7) + 8 <= pairs) {
                    ASSERT_LT(co[k], c.block);
                }
            }
            // Blocks are counted in pairs here, so the padding behind the row is twice the 64
            // bytes used for luma.
            const std::vector<u8> src = randomBytes(&rng, srcW + 2 * 64);
            std::vector<u8> fast(2 * pairs + kGuard, kSentinel), slow(fast), gather(fast);
            c.chroma(src.data(), fast.data(), pairs, ci.data(), co.data());
            resize_scalar::chromaRowBlock(c.block, src.data(), slow.data(), pairs, ci.data(),
                                          co.data());
            imgResizeChromaRow_Gather(src.data(), gather.data(), pairs, ci.data(), nullptr);
            for (int k = 0; k < pairs; ++k) {
                // Chroma is picked, not interpolated: both bytes of the chosen pair have to arrive
                // unchanged and in order.
                ASSERT_EQ(fast[2 * k], src[ci[k]]);
                ASSERT_EQ(fast[2 * k + 1], src[ci[k] + 1]);
            }
            for (int i = 2 * pairs; i < 2 * pairs + kGuard; ++i) ASSERT_EQ(fast[i], kSentinel);
            ASSERT_EQ(fast, slow);
            ASSERT_EQ(fast, gather);
        }
    }
}

// Ratios are dstW / srcW scaled by 65536, so 72089 stands for about 1.1. Each bound is tested at
// its value and one below, which shows that it belongs to the upper class. Anything under the last
// bound, negative values included, goes to gather.
TEST(ResizeRows, RatioClassBounds) {
    const struct {
        i32 ratio;
        int cls;
    } cases[] = {
        {72089, RESIZE_CLASS_A}, {72088, RESIZE_CLASS_B},      {36044, RESIZE_CLASS_B},
        {36043, RESIZE_CLASS_C}, {24248, RESIZE_CLASS_C},      {24247, RESIZE_CLASS_D},
        {18022, RESIZE_CLASS_D}, {18021, RESIZE_CLASS_GATHER}, {-5, RESIZE_CLASS_GATHER},
    };
    for (const auto& c : cases) EXPECT_EQ(resizeRatioClass(c.ratio), c.cls) << c.ratio;
    EXPECT_EQ(resizeLumaKernel(RESIZE_CLASS_GATHER), &imgResizeLumaRow_Gather);
    EXPECT_EQ(resizeChromaKernel(RESIZE_CLASS_D), &imgResizeChromaRow_32);
}

// Class D at a ratio of one third: the first left sample is column 1 and the
// first group starts there.
TEST(ResizeRows, ClassDFirstGroupStartsAtColumnOne) {
    const int srcW = 96, dstW = 32;
    const Tables t = centreTables(srcW, dstW);
    // Here q = 3, so s = 1.5 - 0.5 = 1.0 for column 0. The first group's left columns run 1, 4,
    // ..., 22 and its offsets 0, 3, ..., 21, counted from column 1 and not from 0.
    ASSERT_EQ(t.i0[0], 1);
    // The last group starts at column 73 on the left and 74 on the right. A block of 32 from there
    // ends at column 105, beyond the 96 samples, so the row is padded.
    std::vector<u8> src(srcW + 32);
    // Neighbouring samples differ by 7 modulo 256, so a block loaded one column off changes the
    // result. Column 0 should give 256 * 7 = 1792, where a start at column 0 would give 0.
    for (size_t i = 0; i < src.size(); ++i) src[i] = u8(i * 7);
    std::vector<u16> out(dstW);
    imgResizeLumaRow_32(src.data(), out.data(), dstW, t.i0.data(), t.i1.data(), t.w.data(), 8,
                        t.offL.data(), t.offR.data());
    for (int x = 0; x < dstW; ++x) EXPECT_EQ(out[x], q8(src.data(), t, x));
}

// Exact halving: interpolation of both rows at i0 = 2x, i1 = 2x + 1, w = 128,
// then the blend; rows end at their last byte.
TEST(ResizeRows, HalvingKernelsMatchInterpAndBlend) {
    std::mt19937 rng(31);
    for (int width : kWidths) {
        const int n = std::max(width, 0);
        const std::vector<u8> a = randomBytes(&rng, 2 * n), b = randomBytes(&rng, 2 * n);
        // wB is the second row's weight in 256ths: 0 keeps the first row alone and 256 the second
        // alone.
        for (int wB : {0, 1, 100, 128, 200, 256}) {
            std::vector<u8> fast(n + kGuard, kSentinel), slow(fast);
            resizeHalveRows(a.data(), b.data(), fast.data(), width, wB);
            resize_scalar::halveRows(a.data(), b.data(), slow.data(), width, wB);
            for (int x = 0; x < n; ++x) {
                // The only shift comes after both passes, so no precision is lost in between.
                // Pairs 1, 2 and 3, 4 give 384 and 896; at wB = 128 the sum is 163840, and the
                // shift by 16 turns 2.5 into 2.
                const u32 qa = 128u * (a[2 * x] + a[2 * x + 1]),
                          qb = 128u * (b[2 * x] + b[2 * x + 1]);
                ASSERT_EQ(fast[x], u8((qa * (256 - wB) + qb * wB) >> 16)) << width << " x" << x;
            }
            for (int x = n; x < n + kGuard; ++x) ASSERT_EQ(fast[x], kSentinel);
            ASSERT_EQ(fast, slow);
        }
        // In chroma halving, width counts output pairs. Each takes four source bytes, of which the
        // first two are kept and the other two dropped without averaging.
        const std::vector<u8> c = randomBytes(&rng, 4 * n);
        std::vector<u8> fast(2 * n + kGuard, kSentinel), slow(fast);
        resizeChromaHalve(c.data(), fast.data(), width);
        resize_scalar::chromaHalve(c.data(), slow.data(), width);
        for (int k = 0; k < n; ++k) {
            ASSERT_EQ(fast[2 * k], c[4 * k]);
            ASSERT_EQ(fast[2 * k + 1], c[4 * k + 1]);
        }
        for (int i = 2 * n; i < 2 * n + kGuard; ++i) ASSERT_EQ(fast[i], kSentinel);
        ASSERT_EQ(fast, slow);
    }
}

// Packed horizontal pass: luma bytes 2s and 2s + 2 of a packed row that ends
// at its last byte, tables of two and three entries a column.
TEST(ResizeRows, PackedInterpMatchesRule) {
    std::mt19937 rng(32);
    for (int width : kWidths) {
        for (int stride : {2, 3}) {
            const int srcW = 2 + int(rng() % 200);
            const std::vector<u8> row = randomBytes(&rng, 2 * srcW);
            std::vector<i32> table(stride * std::max(width, 1));
            for (int x = 0; x < width; ++x) {
                // The left offset is even and at most 2 * srcW - 4, so the right luma byte at o +
                // 2 is at most 2 * srcW - 2 and stays in the row.
                table[stride * x] = 2 * int(rng() % (srcW - 1));
                // This weight belongs to the left sample and runs from 1 to 256, the reverse of w
                // in Tables. At 256 the right sample has no effect.
                table[stride * x + 1] = 1 + int(rng() % 256);
            }
            std::vector<u16> fast(width + 16, 0xBEEF), slow(fast);
            resizePackedInterp(row.data(), table.data(), stride, fast.data(), width);
            resize_scalar::packedInterp(row.data(), table.data(), stride, slow.data(), width);
            for (int x = 0; x < width; ++x) {
                const int o = table[stride * x], wL = table[stride * x + 1];
                ASSERT_EQ(fast[x], wL * row[o] + (256 - wL) * row[o + 2]) << width << " x" << x;
            }
            for (int x = width; x < width + 16; ++x) ASSERT_EQ(fast[x], 0xBEEF);
            ASSERT_EQ(fast, slow);
        }
    }
}

// Four-byte pixels: left pixel at off[x], right pixel four bytes on.
TEST(ResizeRows, PixelInterp4MatchesRule) {
    std::mt19937 rng(33);
    for (int width : kWidths) {
        const int srcW = 2 + int(rng() % 300);
        const std::vector<u8> row = randomBytes(&rng, 4 * size_t(srcW));
        std::vector<u16> off(std::max(width, 1)), wR(off.size());
        for (int x = 0; x < width; ++x) {
            // Offsets are in bytes and stop at pixel srcW - 2, so the right pixel four bytes on is
            // still complete. The widest row has 301 pixels, which gives at most 1196 and fits in
            // u16.
            off[x] = u16(4 * (rng() % (srcW - 1)));
            wR[x] = u16(rng() % 256);
        }
        std::vector<u16> fast(4 * width + 16, 0xBEEF), slow(fast);
        resizePixelInterp4(row.data(), off.data(), wR.data(), fast.data(), width);
        // The scalar form takes the channel count as an argument, so 4 has to be passed to match
        // the fixed four-channel kernel.
        resize_scalar::pixelInterp(row.data(), off.data(), wR.data(), 4, slow.data(), width);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) {
                ASSERT_EQ(fast[4 * x + c],
                          (256 - wR[x]) * row[off[x] + c] + wR[x] * row[off[x] + 4 + c])
                    << width << " x" << x;
            }
        }
        for (int i = 4 * width; i < 4 * width + 16; ++i) ASSERT_EQ(fast[i], 0xBEEF);
        ASSERT_EQ(fast, slow);
    }
}

TEST(ResizeRows, BlendMatchesRule) {
    std::mt19937 rng(14);
    const int weights[] = {0, 1, 77, 128, 255, 256};
    for (int width : kWidths) {
        std::vector<u16> a(width + 1), b(width + 1);
        for (int x = 0; x < width; ++x) {
            // Values run from 0 to 65280, the full range that the horizontal pass can produce from
            // bytes.
            a[x] = u16(rng() % 65281);
            b[x] = u16(rng() % 65281);
        }
        for (int wB : weights) {
            std::vector<u8> fast(width + kGuard, kSentinel), slow(fast);
            imgResizeRowBlend(a.data(), b.data(), fast.data(), width, wB);
            resize_scalar::rowBlend(a.data(), b.data(), slow.data(), width, wB);
            for (int x = 0; x < width; ++x) {
                // The largest sum is 65280 * 256 = 16711680, which fits in 32 bits and shifts down
                // to 255, so no saturation is needed.
                ASSERT_EQ(fast[x], u8((u32(a[x]) * (256 - wB) + u32(b[x]) * wB) >> 16));
            }
            for (int x = width; x < width + kGuard; ++x) ASSERT_EQ(fast[x], kSentinel);
            ASSERT_EQ(fast, slow);
        }
    }
}

TEST(ResizeRows, BlendOfEqualRowsIsRowShifted) {
    std::vector<u16> a(40);
    // The values reach 62655 and their low bytes run through 255, 63, 127 and 191. Since the
    // weights add up to 256, blending has to return the plain high byte. Column 0 holds 255 and
    // must give 0, where rounding would give 1.
    for (int x = 0; x < 40; ++x) a[x] = u16(x * 1600 + 255);
    for (int wB : {0, 13, 256}) {
        std::vector<u8> out(40);
        imgResizeRowBlend(a.data(), a.data(), out.data(), 40, wB);
        for (int x = 0; x < 40; ++x) EXPECT_EQ(out[x], a[x] >> 8);
    }
}

TEST(ResizeRows, NearestSelectsBySeven) {
    std::mt19937 rng(15);
    for (int width : kWidths) {
        const int srcW = 2 + int(rng() % 200);
        const std::vector<u8> src = randomBytes(&rng, srcW);
        const Tables t = randomTables(&rng, srcW, std::max(width, 1));
        std::vector<u8> fast(width + kGuard, kSentinel), slow(fast);
        imgResizeRowNearest(src.data(), fast.data(), width, t.i0.data(), t.i1.data(), t.w.data());
        resize_scalar::rowNearest(src.data(), slow.data(), width, t.i0.data(), t.i1.data(),
                                  t.w.data());
        for (int x = 0; x < width; ++x) {
            // The choice depends on bit 7 of the weight alone: below 128 takes the left sample,
            // from 128 on the right one.
            ASSERT_EQ(fast[x], t.w[x] < 128 ? src[t.i0[x]] : src[t.i1[x]]);
        }
        for (int x = width; x < width + kGuard; ++x) ASSERT_EQ(fast[x], kSentinel);
        ASSERT_EQ(fast, slow);
    }
    // Random weights may miss the boundary, so 127 and 128 are pinned down here on two distinct
    // samples.
    const u8 src[2] = {1, 2};
    const u16 i0[2] = {0, 0}, i1[2] = {1, 1}, w[2] = {127, 128};
    u8 out[2];
    imgResizeRowNearest(src, out, 2, i0, i1, w);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
}

TEST(ResizeRows, ThresholdSelect) {
    std::mt19937 rng(16);
    for (int width : kWidths) {
        const std::vector<u8> a = randomBytes(&rng, width + 1), b = randomBytes(&rng, width + 1);
        // A single threshold decides for the entire row, and 127 and 128 lie on either side of the
        // switch from the first row to the second.
        for (int t : {0, 127, 128, 255}) {
            std::vector<u8> out(width + kGuard, kSentinel);
            imgResizeThresholdSelect(a.data(), b.data(), out.data(), width, t);
            for (int i = 0; i < width; ++i) ASSERT_EQ(out[i], t < 128 ? a[i] : b[i]);
            for (int i = width; i < width + kGuard; ++i) ASSERT_EQ(out[i], kSentinel);
        }
    }
}

TEST(ResizeRows, RowToPlanarMatchesRule) {
    std::mt19937 rng(17);
    for (int width : kWidths) {
        const int srcW = 4 + int(rng() % 200) * 2;
        const std::vector<u8> row = randomBytes(&rng, 2 * srcW);
        std::vector<u16> ci(width / 2 + 1), a(width + 1), b(width + 1);
        // Offsets have the form 4k + 1, the first chroma byte of a four-byte group; the second
        // lies two bytes on. For the last group that is byte 2 * srcW - 1, the end of the row.
        for (auto& c : ci) c = u16((rng() % (srcW / 2)) * 4 + 1);
        for (int x = 0; x < width; ++x) {
            a[x] = u16(rng() % 65281);
            b[x] = u16(rng() % 65281);
        }
        // wA weighs the first row, while the wB of the blend kernel weighs the second, so swapped
        // arguments would show at 0 and 256.
        for (int wA : {0, 100, 256}) {
            std::vector<u8> y(width + kGuard, kSentinel), u(width / 2 + kGuard, kSentinel), v(u);
            std::vector<u8> ys(y), us(u), vs(v);
            imgResizeRowToPlanar(row.data(), ci.data(), a.data(), b.data(), y.data(), u.data(),
                                 v.data(), u32(width), wA);
            resize_scalar::rowToPlanar(row.data(), ci.data(), a.data(), b.data(), ys.data(),
                                       us.data(), vs.data(), u32(width), wA);
            // An odd last column is not written: width 7 yields six luma bytes and three of each
            // chroma. The guard checks below therefore start at n and n / 2, not at the width.
            const int n = width & ~1;
            for (int x = 0; x < n; ++x) {
                ASSERT_EQ(y[x], u8((u32(wA) * a[x] + u32(256 - wA) * b[x]) >> 16));
            }
            for (int x = n; x < width + kGuard; ++x) ASSERT_EQ(y[x], kSentinel);
            for (int k = 0; k < n / 2; ++k) {
                ASSERT_EQ(u[k], row[ci[k]]);
                ASSERT_EQ(v[k], row[ci[k] + 2]);
            }
            for (int k = n / 2; k < width / 2 + kGuard; ++k) ASSERT_EQ(u[k], kSentinel);
            ASSERT_EQ(y, ys);
            ASSERT_EQ(u, us);
            ASSERT_EQ(v, vs);
        }
    }
}

TEST(ResizeRows, PackedOutRowVectorMatchesScalar) {
    std::mt19937 rng(18);
    for (int dstW : kWidths) {
        const int srcW = 4 + int(rng() % 100) * 2;
        const std::vector<u8> row = randomBytes(&rng, 2 * srcW);
        std::vector<i32> table(3 * (dstW + 1));
        std::vector<u16> a(dstW + 1), b(dstW + 1);
        for (int x = 0; x < dstW; ++x) {
            // Only the third entry of each column is filled, the chroma offset. The luma comes
            // from rows a and b, which are already interpolated horizontally.
            table[3 * x + 2] = i32(rng() % (srcW / 2)) * 4 + 1;
            a[x] = u16(rng() % 65281);
            b[x] = u16(rng() % 65281);
        }
        for (int wy : {1, 200, 256}) {
            std::vector<u8> fast(2 * dstW + kGuard, kSentinel), slow(fast);
            resizePackedOutRow(row.data(), table.data(), a.data(), b.data(), fast.data(), dstW, wy);
            resize_scalar::packedOutRow(row.data(), table.data(), a.data(), b.data(), slow.data(),
                                        dstW, wy);
            const int n = dstW & ~1;
            for (int x = 0; x < n; ++x) {
                ASSERT_EQ(fast[2 * x], u8((u32(wy) * a[x] + u32(256 - wy) * b[x]) >> 16));
                // Both columns of a pair use the even column's offset: column 5 reads the entry of
                // column 4 and adds 2 to reach the second chroma byte. An odd column's own entry
                // must have no influence.
                ASSERT_EQ(fast[2 * x + 1], row[table[3 * (x & ~1) + 2] + ((x & 1) ? 2 : 0)]);
            }
            for (int i = 2 * n; i < 2 * dstW + kGuard; ++i) ASSERT_EQ(fast[i], kSentinel);
            ASSERT_EQ(fast, slow);
        }
    }
}

}  // namespace
