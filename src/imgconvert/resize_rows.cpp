// Row kernels of the bilinear and nearest resizers: scalar forms and their
// 16-byte vector forms.
#include "imgconvert/imgresize.h"

#include <cstring>

#include "numeric.h"
#include "simd.h"

using namespace pln;

// ---------------------------------------------------------------- scalar forms

namespace resize_scalar {

// Horizontal step in Q8: the weights of the two samples add up to 256 and the sum is kept
// unshifted for the vertical blend. Samples 100 and 200 with w = 64 give 192 * 100 + 64 * 200 =
// 32000, which is 125 * 256. The largest value, 255 * 256 = 65280, still fits u16 as long as w
// stays within 0..256. Being u16, the indices reach source offsets up to 65535.
void rowInterp(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1, const u16* w) {
    for (i32 x = 0; x < width; ++x) {
        dst[x] = static_cast<u16>((256 - w[x]) * src[i0[x]] + w[x] * src[i1[x]]);
    }
}

// Same sum as rowInterp, but the weights add up to 1 << weightBits. Above 8 bits a bright sample
// would no longer fit the u16 result. The vector kernels that hand their last columns to this
// function have 256 built in, so body and tail share one scale when weightBits is 8.
void lumaRowGather(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1, const u16* w,
                   i32 weightBits) {
    const i32 one = 1 << weightBits;
    for (i32 x = 0; x < width; ++x) {
        dst[x] = static_cast<u16>((one - w[x]) * src[i0[x]] + w[x] * src[i1[x]]);
    }
}

// Scalar counterpart of the block kernels. Within a group of eight, the first column's i0 and i1
// give the two base pointers, and offL and offR hold each column's distance from them. The offsets
// are unsigned, so no column of a group may refer to a sample before the group's base.
void lumaRowBlock(int block, const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                  const u16* w, i32 weightBits, const u8* offL, const u8* offR) {
    (void)block;
    // The test for a positive width matters: -3 & ~7 is -8, so without it the tail would run for
    // five columns starting before the buffers.
    const i32 full = width > 0 ? width & ~7 : 0;
    for (i32 g = 0; g < full; g += 8) {
        const u8* left = src + i0[g];
        const u8* right = src + i1[g];
        for (i32 x = g; x < g + 8; ++x) {
            dst[x] = static_cast<u16>((256 - w[x]) * left[offL[x]] + w[x] * right[offR[x]]);
        }
    }
    // The remaining columns use their absolute indices, so they need no group base or offsets. src
    // stays put while the per-column arrays move on.
    if (width > full) {
        lumaRowGather(src, dst + full, width - full, i0 + full, i1 + full, w + full, weightBits);
    }
}

// ci[k] is the byte offset of a pair's first byte, not a pair number, so it is used without
// doubling. Each output pair is a copy of one source pair; nothing is interpolated.
void chromaRowGather(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci) {
    for (i32 k = 0; k < pairs; ++k) {
        dstChroma[2 * k] = srcChroma[ci[k]];
        dstChroma[2 * k + 1] = srcChroma[ci[k] + 1];
    }
}

// Two units meet here: ci[h] counts bytes, while co[k] counts pairs from that base and is
// therefore doubled. With ci[h] = 20 and co[k] = 3 the pair is read from bytes 26 and 27.
void chromaRowBlock(int block, const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                    const u8* co) {
    (void)block;
    const i32 full = pairs > 0 ? pairs & ~7 : 0;
    for (i32 h = 0; h < full; h += 8) {
        const u8* base = srcChroma + ci[h];
        for (i32 k = h; k < h + 8; ++k) {
            dstChroma[2 * k] = base[2 * co[k]];
            dstChroma[2 * k + 1] = base[2 * co[k] + 1];
        }
    }
    if (pairs > full) chromaRowGather(srcChroma, dstChroma + 2 * full, pairs - full, ci + full);
}

// Vertical step: the shift by 16 removes the 8 fraction bits of the row values and the 8 of wB,
// and truncates. Rows holding 25600 and 51200 (100 and 200 in Q8) with wB = 64 give 25600 * 192 +
// 51200 * 64 = 8192000, and >> 16 yields 125. Two rows at 65280 give 255, and their sum stays well
// inside u32.
void rowBlend(const u16* rowA, const u16* rowB, u8* dst, i32 width, i32 wB) {
    const u32 wa = static_cast<u32>(256 - wB), wb = static_cast<u32>(wB);
    for (i32 x = 0; x < width; ++x) {
        dst[x] = satU8FromU32((rowA[x] * wa + rowB[x] * wb) >> 16);
    }
}

// A weight of exactly 128 takes the right sample. The vector form reaches the same choice through
// w >> 7, so the two have to change together.
void rowNearest(const u8* src, u8* dst, i32 width, const u16* i0, const u16* i1, const u16* w) {
    for (i32 x = 0; x < width; ++x) dst[x] = w[x] < 128 ? src[i0[x]] : src[i1[x]];
}

// The choice is made once for the whole row: t plays the part of the vertical weight, and 128
// already selects b.
void thresholdSelect(const u8* a, const u8* b, u8* dst, i32 width, i32 t) {
    const u8* s = t < 128 ? a : b;
    for (i32 i = 0; i < width; ++i) dst[i] = s[i];
}

// Here wA is the weight of rowA, whereas rowBlend takes the weight of rowB; swapping the
// conventions would mirror the blend. Luma is blended from the two Q8 rows, while chroma is copied
// from srcRow, with the second component two bytes after the first.
void rowToPlanar(const u8* srcRow, const u16* ci, const u16* rowA, const u16* rowB, u8* dstY,
                 u8* dstU, u8* dstV, u32 width, i32 wA) {
    // Chroma exists once per two columns, so an odd last column is dropped and its luma byte is
    // left unwritten.
    const u32 n = width & ~1u;
    const u32 wa = static_cast<u32>(wA), wb = static_cast<u32>(256 - wA);
    for (u32 x = 0; x < n; ++x) dstY[x] = satU8FromU32((wa * rowA[x] + wb * rowB[x]) >> 16);
    for (u32 k = 0; k < n / 2; ++k) {
        dstU[k] = srcRow[ci[k]];
        dstV[k] = srcRow[ci[k] + 2];
    }
}

// Writes four bytes per two columns: luma, first chroma byte, luma, second chroma byte. The table
// has three entries per column, and the chroma offset is the third entry of the even column, so
// columns 2 and 3 both use table[8]. wy is the weight of rowA, and an odd last column is not
// written.
void packedOutRow(const u8* srcRow, const i32* table, const u16* rowA, const u16* rowB, u8* dst,
                  i32 dstW, i32 wy) {
    const i32 n = dstW > 0 ? dstW & ~1 : 0;
    const u32 wa = static_cast<u32>(wy), wb = static_cast<u32>(256 - wy);
    for (i32 x = 0; x < n; x += 2) {
        const i32 c = table[3 * x + 2];
        dst[2 * x] = satU8FromU32((wa * rowA[x] + wb * rowB[x]) >> 16);
        dst[2 * x + 1] = srcRow[c];
        dst[2 * x + 2] = satU8FromU32((wa * rowA[x + 1] + wb * rowB[x + 1]) >> 16);
        dst[2 * x + 3] = srcRow[c + 2];
    }
}

// The table weight belongs to the left sample, the reverse of rowInterp. The right sample lies two
// bytes on because luma takes every other byte of a packed row. With left = 200, right = 100 and
// wL = 64 the result is 25600 + 64 * 100 = 32000, or 125 in Q8. Each column uses the first two of
// its stride entries.
template <typename T>
void packedInterpT(const u8* row, const T* table, int stride, u16* dst, i32 dstW) {
    for (i32 x = 0; x < dstW; ++x) {
        const i32 o = table[stride * x], wL = table[stride * x + 1];
        const i32 left = row[o], right = row[o + 2];
        dst[x] = static_cast<u16>(256 * right + wL * (left - right));
    }
}

void packedInterp(const u8* row, const i32* table, int stride, u16* dst, i32 dstW) {
    packedInterpT(row, table, stride, dst, dstW);
}
void packedInterp(const u8* row, const u16* table, int stride, u16* dst, i32 dstW) {
    packedInterpT(row, table, stride, dst, dstW);
}

// off[x] is the byte offset of the left pixel and the right pixel follows directly, bps bytes
// later. It is read even when its weight is 0, so an offset must leave room for two whole pixels.
void pixelInterp(const u8* row, const u16* off, const u16* wR, i32 bps, u16* dst, i32 dstW) {
    for (i32 x = 0; x < dstW; ++x) {
        const u8* l = row + off[x];
        const u32 w = wR[x];
        for (i32 c = 0; c < bps; ++c) {
            dst[bps * x + c] = static_cast<u16>((256 - w) * l[c] + w * l[c + bps]);
        }
    }
}

// Equals rowInterp with both weights at 128 followed by rowBlend, without index tables. Pairs 10,
// 20 and 30, 40 with wB = 128 give a = 3840 and b = 8960; (3840 + 8960) * 128 >> 16 is 25. Each
// source row must hold 2 * width bytes.
void halveRows(const u8* srcA, const u8* srcB, u8* dst, i32 width, i32 wB) {
    const u32 wa = static_cast<u32>(256 - wB), wb = static_cast<u32>(wB);
    for (i32 x = 0; x < width; ++x) {
        const u32 a = 128u * (srcA[2 * x] + srcA[2 * x + 1]);
        const u32 b = 128u * (srcB[2 * x] + srcB[2 * x + 1]);
        dst[x] = satU8FromU32((a * wa + b * wb) >> 16);
    }
}

// Keeps the first of every two source pairs and skips the second, with no averaging, so four
// source bytes become two.
void chromaHalve(const u8* srcChroma, u8* dstChroma, i32 pairs) {
    for (i32 k = 0; k < pairs; ++k) {
        dstChroma[2 * k] = srcChroma[4 * k];
        dstChroma[2 * k + 1] = srcChroma[4 * k + 1];
    }
}

}  // namespace resize_scalar

// ---------------------------------------------------------------- vector forms

namespace {

// 256 * l + w * (r - l) on 16-bit lanes: exact, as the true value fits.
inline V16x8 lerpQ8(V16x8 l, V16x8 r, V16x8 w) {
    // When r is below l the difference wraps, but the low 16 bits of product and sum still come
    // out right. With l = 200, r = 100, w = 64: 51200 - 6400 = 44800, which is 175 * 256.
    return vAdd16x8(vShl16x8<8>(l), vMul16x8(w, vSub16x8(r, l)));
}

// (a * wa + b * wb) >> 16 for 16 columns, narrowed with saturation: with
// wa + wb = 256 and Q8 inputs the results lie in 0..254, so signed
// narrowing steps keep them.
inline V8x16 blend16(const u16* a, const u16* b, V16x8 wa, V16x8 wb) {
    const V16x8 a0 = vLoad16x8(a), a1 = vLoad16x8(a + 8);
    const V16x8 b0 = vLoad16x8(b), b1 = vLoad16x8(b + 8);
    // The products need 32-bit lanes, since 65280 * 256 is far beyond 16 bits. The low and high
    // halves keep column order, so s0 to s3 hold columns 0..3, 4..7, 8..11 and 12..15.
    const V32x4 s0 = vAdd32x4(vMullLow16x8(a0, wa), vMullLow16x8(b0, wb));
    const V32x4 s1 = vAdd32x4(vMullHigh16x8(a0, wa), vMullHigh16x8(b0, wb));
    const V32x4 s2 = vAdd32x4(vMullLow16x8(a1, wa), vMullLow16x8(b1, wb));
    const V32x4 s3 = vAdd32x4(vMullHigh16x8(a1, wa), vMullHigh16x8(b1, wb));
    const VS16x8 lo = vQNarrowPairS32x4(vAsS32x4(vShr32x4<16>(s0)), vAsS32x4(vShr32x4<16>(s1)));
    const VS16x8 hi = vQNarrowPairS32x4(vAsS32x4(vShr32x4<16>(s2)), vAsS32x4(vShr32x4<16>(s3)));
    return vQNarrowPairUS16x8(lo, hi);
}

// 16 columns fetched one by one, combined in vector lanes.
inline void interp16(const u8* src, u16* dst, const u16* i0, const u16* i1, const u16* w) {
    // The indices may point anywhere in the row, so the bytes are collected in scalar code and the
    // arithmetic alone runs in vectors.
    alignas(16) u8 l[16], r[16];
    for (int k = 0; k < 16; ++k) {
        l[k] = src[i0[k]];
        r[k] = src[i1[k]];
    }
    const V8x16 lv = vLoad8x16(l), rv = vLoad8x16(r);
    vStore16x8(dst, lerpQ8(vWidenLow8x16(lv), vWidenLow8x16(rv), vLoad16x8(w)));
    vStore16x8(dst + 8, lerpQ8(vWidenHigh8x16(lv), vWidenHigh8x16(rv), vLoad16x8(w + 8)));
}

// Up to 32 consecutive bytes as a two-register table.
template <int B> inline V8x16x2 loadBlock(const u8* p) {
    // Reads B bytes and no more, which is what lets a group sit close to the end of the row. At B
    // = 24 the last eight bytes come from a separate short load instead of a full one that would
    // reach byte 31. Unused halves are filled with copies so that both registers are defined.
    V8x16x2 t;
    if (B == 8) {
        const V8x8 h = vLoad8x8(p);
        t.val[0] = vCombine8x8(h, h);
        t.val[1] = t.val[0];
    } else if (B == 16) {
        t.val[0] = vLoad8x16(p);
        t.val[1] = t.val[0];
    } else if (B == 24) {
        t.val[0] = vLoad8x16(p);
        const V8x8 h = vLoad8x8(p + 16);
        t.val[1] = vCombine8x8(h, h);
    } else {
        t.val[0] = vLoad8x16(p);
        t.val[1] = vLoad8x16(p + 16);
    }
    return t;
}

template <int B> inline V8x16 lookup(V8x16x2 t, V8x16 idx) {
    // A block of up to 16 bytes needs just the first register; the test depends on the template
    // argument alone, so it costs nothing per group.
    if (B <= 16) return vTable8x16(t.val[0], idx);
    return vTable2x8x16(t, idx);
}

// Handles eight columns with one block load per side and a table lookup in place of eight single
// fetches. Every offL and offR entry of a group must be below B, and B bytes must be readable from
// both i0[g] and i1[g]. The full groups use the fixed 256 scale of lerpQ8; weightBits reaches the
// tail alone.
template <int B>
void lumaBlock(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1, const u16* w,
               i32 weightBits, const u8* offL, const u8* offR) {
    const i32 full = width > 0 ? width & ~7 : 0;
    for (i32 g = 0; g < full; g += 8) {
        const V8x8 ol = vLoad8x8(offL + g), orr = vLoad8x8(offR + g);
        // The eight offsets are doubled up to fill a 16-byte index, and the low half of the lookup
        // is what gets widened below.
        const V8x16 l = lookup<B>(loadBlock<B>(src + i0[g]), vCombine8x8(ol, ol));
        const V8x16 r = lookup<B>(loadBlock<B>(src + i1[g]), vCombine8x8(orr, orr));
        vStore16x8(dst + g, lerpQ8(vWidenLow8x16(l), vWidenLow8x16(r), vLoad16x8(w + g)));
    }
    if (width > full) {
        resize_scalar::lumaRowGather(src, dst + full, width - full, i0 + full, i1 + full, w + full,
                                     weightBits);
    }
}

// B source pairs from p split into first bytes and second bytes.
template <int B> inline void loadPairs(const u8* p, V8x16x2* first, V8x16x2* second) {
    // B counts pairs here, so 2 * B bytes are read from p, and p + 32 is where pair 16 begins.
    // Splitting the two components lets one pair index look up both.
    if (B == 8) {
        const V8x8x2 h = vLoad2x8x8(p);
        first->val[0] = first->val[1] = vCombine8x8(h.val[0], h.val[0]);
        second->val[0] = second->val[1] = vCombine8x8(h.val[1], h.val[1]);
    } else if (B == 16) {
        const V8x16x2 a = vLoad2x8x16(p);
        first->val[0] = first->val[1] = a.val[0];
        second->val[0] = second->val[1] = a.val[1];
    } else if (B == 24) {
        const V8x16x2 a = vLoad2x8x16(p);
        const V8x8x2 h = vLoad2x8x8(p + 32);
        first->val[0] = a.val[0];
        second->val[0] = a.val[1];
        first->val[1] = vCombine8x8(h.val[0], h.val[0]);
        second->val[1] = vCombine8x8(h.val[1], h.val[1]);
    } else {
        const V8x16x2 a = vLoad2x8x16(p), b = vLoad2x8x16(p + 32);
        first->val[0] = a.val[0];
        second->val[0] = a.val[1];
        first->val[1] = b.val[0];
        second->val[1] = b.val[1];
    }
}

// Same scheme as lumaBlock with pairs as the unit: ci[h] is the byte offset of the group's block,
// and each co entry is a pair number below B.
template <int B>
void chromaBlock(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci, const u8* co) {
    const i32 full = pairs > 0 ? pairs & ~7 : 0;
    for (i32 h = 0; h < full; h += 8) {
        V8x16x2 first, second;
        loadPairs<B>(srcChroma + ci[h], &first, &second);
        const V8x8 o = vLoad8x8(co + h);
        const V8x16 idx = vCombine8x8(o, o);
        // Interleaving the two lookups restores first, second, first, second. Eight pairs fill 16
        // bytes, so the first half of the zip is the whole result and the second half merely
        // repeats it.
        const V8x16x2 z = vZip8x16(lookup<B>(first, idx), lookup<B>(second, idx));
        vStore8x16(dstChroma + 2 * h, z.val[0]);
    }
    if (pairs > full) {
        resize_scalar::chromaRowGather(srcChroma, dstChroma + 2 * full, pairs - full, ci + full);
    }
}

}  // namespace

void imgResizeRowInterp(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                        const u16* w) {
    i32 x = 0;
    for (; x + 16 <= width; x += 16) interp16(src, dst + x, i0 + x, i1 + x, w + x);
    // Between 0 and 15 columns remain. The destination, indices and weights advance by x, but src
    // does not, because the indices count from the start of the row.
    if (width > x) resize_scalar::rowInterp(src, dst + x, width - x, i0 + x, i1 + x, w + x);
}

// Takes the offset arrays just to share the signature of the block kernels, so that
// resizeLumaKernel can return any of them. It works from absolute indices and so puts no limit on
// how far apart neighbouring columns lie.
void imgResizeLumaRow_Gather(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                             const u16* w, i32 weightBits, const u8* offL, const u8* offR) {
    (void)offL;
    (void)offR;
    i32 x = 0;
    for (; x + 16 <= width; x += 16) interp16(src, dst + x, i0 + x, i1 + x, w + x);
    if (width > x) {
        resize_scalar::lumaRowGather(src, dst + x, width - x, i0 + x, i1 + x, w + x, weightBits);
    }
}

// The four block kernels differ in B alone. A caller must pick the one whose block covers the
// offsets it has built; an offset beyond the block would look up the wrong byte or none.
void imgResizeLumaRow_8(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                        const u16* w, i32 weightBits, const u8* offL, const u8* offR) {
    lumaBlock<8>(src, dst, width, i0, i1, w, weightBits, offL, offR);
}
void imgResizeLumaRow_16(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                         const u16* w, i32 weightBits, const u8* offL, const u8* offR) {
    lumaBlock<16>(src, dst, width, i0, i1, w, weightBits, offL, offR);
}
void imgResizeLumaRow_24(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                         const u16* w, i32 weightBits, const u8* offL, const u8* offR) {
    lumaBlock<24>(src, dst, width, i0, i1, w, weightBits, offL, offR);
}
void imgResizeLumaRow_32(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                         const u16* w, i32 weightBits, const u8* offL, const u8* offR) {
    lumaBlock<32>(src, dst, width, i0, i1, w, weightBits, offL, offR);
}

// Runs the scalar loop for the whole row; co is accepted for the common signature and ignored.
void imgResizeChromaRow_Gather(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                               const u8* co) {
    (void)co;
    resize_scalar::chromaRowGather(srcChroma, dstChroma, pairs, ci);
}
void imgResizeChromaRow_8(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                          const u8* co) {
    chromaBlock<8>(srcChroma, dstChroma, pairs, ci, co);
}
void imgResizeChromaRow_16(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                           const u8* co) {
    chromaBlock<16>(srcChroma, dstChroma, pairs, ci, co);
}
void imgResizeChromaRow_24(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                           const u8* co) {
    chromaBlock<24>(srcChroma, dstChroma, pairs, ci, co);
}
void imgResizeChromaRow_32(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                           const u8* co) {
    chromaBlock<32>(srcChroma, dstChroma, pairs, ci, co);
}

// wB is the weight of rowB, and the same value goes to the scalar tail, so the rounding does not
// change where the vector part ends.
void imgResizeRowBlend(const u16* rowA, const u16* rowB, u8* dst, i32 width, i32 wB) {
    const V16x8 wa = vDup16x8(static_cast<u16>(256 - wB)), wb = vDup16x8(static_cast<u16>(wB));
    i32 x = 0;
    for (; x + 16 <= width; x += 16) vStore8x16(dst + x, blend16(rowA + x, rowB + x, wa, wb));
    if (width > x) resize_scalar::rowBlend(rowA + x, rowB + x, dst + x, width - x, wB);
}

void imgResizeRowNearest(const u8* src, u8* dst, i32 width, const u16* i0, const u16* i1,
                         const u16* w) {
    i32 x = 0;
    for (; x + 16 <= width; x += 16) {
        // Index of the nearer sample: i0 + (w >> 7) * (i1 - i0), without branches.
        alignas(16) u16 idx[16];
        for (int h = 0; h < 16; h += 8) {
            const V16x8 a = vLoad16x8(i0 + x + h), b = vLoad16x8(i1 + x + h);
            // Weights must stay below 256 for this to be 0 or 1; at 256 the shift would give 2 and
            // the index would move past i1. For w = 127 the result is 0 and i0 is kept, for w =
            // 128 it is 1 and i1 is taken.
            const V16x8 pick = vShr16x8<7>(vLoad16x8(w + x + h));
            vStore16x8(idx + h, vAdd16x8(a, vMul16x8(pick, vSub16x8(b, a))));
        }
        alignas(16) u8 v[16];
        for (int k = 0; k < 16; ++k) v[k] = src[idx[k]];
        vStore8x16(dst + x, vLoad8x16(v));
    }
    if (width > x) resize_scalar::rowNearest(src, dst + x, width - x, i0 + x, i1 + x, w + x);
}

void imgResizeThresholdSelect(const u8* a, const u8* b, u8* dst, i32 width, i32 t) {
    const u8* s = t < 128 ? a : b;
    i32 i = 0;
    for (; i + 16 <= width; i += 16) vStore8x16(dst + i, vLoad8x16(s + i));
    // Both rows are advanced and t is passed on, so the tail repeats the same choice of row.
    if (width > i) resize_scalar::thresholdSelect(a + i, b + i, dst + i, width - i, t);
}

void imgResizeRowToPlanar(const u8* srcRow, const u16* ci, const u16* rowA, const u16* rowB,
                          u8* dstY, u8* dstU, u8* dstV, u32 width, i32 wA) {
    const V16x8 wa = vDup16x8(static_cast<u16>(wA)), wb = vDup16x8(static_cast<u16>(256 - wA));
    u32 x = 0;
    for (; x + 16 <= width; x += 16) {
        vStore8x16(dstY + x, blend16(rowA + x, rowB + x, wa, wb));
        alignas(16) u8 u[8], v[8];
        for (u32 k = 0; k < 8; ++k) {
            // ci has one entry per two columns, hence x / 2. Sixteen columns use eight entries,
            // each giving one U byte and the V byte two positions later.
            u[k] = srcRow[ci[x / 2 + k]];
            v[k] = srcRow[ci[x / 2 + k] + 2];
        }
        vStore8x8(dstU + x / 2, vLoad8x8(u));
        vStore8x8(dstV + x / 2, vLoad8x8(v));
    }
    if (width > x) {
        // x is a multiple of 16 here, so x / 2 is exact and the chroma of the tail lines up with
        // its luma.
        resize_scalar::rowToPlanar(srcRow, ci + x / 2, rowA + x, rowB + x, dstY + x, dstU + x / 2,
                                   dstV + x / 2, width - x, wA);
    }
}

void resizePackedOutRow(const u8* srcRow, const i32* table, const u16* rowA, const u16* rowB,
                        u8* dst, i32 dstW, i32 wy) {
    const V16x8 wa = vDup16x8(static_cast<u16>(wy)), wb = vDup16x8(static_cast<u16>(256 - wy));
    i32 x = 0;
    for (; x + 16 <= dstW; x += 16) {
        const V8x16 y = blend16(rowA + x, rowB + x, wa, wb);
        alignas(16) u8 c[16];
        for (int k = 0; k < 16; k += 2) {
            // x + k is even, so this reads the chroma offset of the first column of each couple,
            // as the scalar form does.
            const i32 o = table[3 * (x + k) + 2];
            c[k] = srcRow[o];
            c[k + 1] = srcRow[o + 2];
        }
        // The chroma bytes already alternate between the two components, so zipping them with luma
        // gives Y0 U Y1 V. Sixteen columns fill 32 bytes, stored in two halves.
        const V8x16x2 z = vZip8x16(y, vLoad8x16(c));
        vStore8x16(dst + 2 * x, z.val[0]);
        vStore8x16(dst + 2 * x + 16, z.val[1]);
    }
    if (dstW > x) {
        // The table moves on by three entries per column and the output by two bytes. Since x is
        // even, the tail still begins on the first column of a couple.
        resize_scalar::packedOutRow(srcRow, table + 3 * x, rowA + x, rowB + x, dst + 2 * x,
                                    dstW - x, wy);
    }
}

namespace {

// Builds the value from single bytes, so the left sample lands in the low byte whatever the byte
// order or alignment.
inline u16 load2(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Eight byte pairs (left in the low byte, right in the high byte).
inline V16x8 gatherPairs(const u8* src, const u16* i0) {
    V16x8 v = vDup16x8(0);
    v = vSetLane16x8<0>(v, load2(src + i0[0]));
    v = vSetLane16x8<1>(v, load2(src + i0[1]));
    v = vSetLane16x8<2>(v, load2(src + i0[2]));
    v = vSetLane16x8<3>(v, load2(src + i0[3]));
    v = vSetLane16x8<4>(v, load2(src + i0[4]));
    v = vSetLane16x8<5>(v, load2(src + i0[5]));
    v = vSetLane16x8<6>(v, load2(src + i0[6]));
    v = vSetLane16x8<7>(v, load2(src + i0[7]));
    return v;
}

inline V16x8 lerpPairs(V16x8 v, V16x8 w) {
    // Shifting up and back down by 8 clears the high byte and leaves the left sample; a plain
    // shift down leaves the right one.
    return lerpQ8(vShr16x8<8>(vShl16x8<8>(v)), vShr16x8<8>(v), w);
}

// The right sample is taken from i0[x] + 1, so no second index array is needed. It is read even at
// weight 0, which means i0[x] must stay at least one byte short of the row's end.
inline void pairsTail(const u8* src, u16* dst, i32 n, const u16* i0, const u16* w) {
    for (i32 x = 0; x < n; ++x) {
        dst[x] = static_cast<u16>((256 - w[x]) * src[i0[x]] + w[x] * src[i0[x] + 1]);
    }
}

}  // namespace

void resizeRowPairs(const u8* src, u16* dst, i32 width, const u16* i0, const u16* w) {
    i32 x = 0;
    for (; x + 8 <= width; x += 8) {
        vStore16x8(dst + x, lerpPairs(gatherPairs(src, i0 + x), vLoad16x8(w + x)));
    }
    if (width > x) pairsTail(src, dst + x, width - x, i0 + x, w + x);
}

// Gives the same result as two resizeRowPairs calls, but both rows share one index array and each
// weight vector is loaded once. Both sources must therefore have the same horizontal layout.
void resizeRowPairs2(const u8* srcA, const u8* srcB, u16* dstA, u16* dstB, i32 width, const u16* i0,
                     const u16* w) {
    i32 x = 0;
    for (; x + 8 <= width; x += 8) {
        const V16x8 wv = vLoad16x8(w + x);
        vStore16x8(dstA + x, lerpPairs(gatherPairs(srcA, i0 + x), wv));
        vStore16x8(dstB + x, lerpPairs(gatherPairs(srcB, i0 + x), wv));
    }
    if (width > x) {
        pairsTail(srcA, dstA + x, width - x, i0 + x, w + x);
        pairsTail(srcB, dstB + x, width - x, i0 + x, w + x);
    }
}

// ---------------------------------------------------------------- ratio classes

int resizeRatioClass(i32 widthRatioQ16) {
    // The order of the tests matters, since each one relies on the larger ratios having returned
    // already. Taking the ratio as output width over source width, 36044 / 65536 is about 0.55, so
    // eight output columns span about 8 / 0.55 = 14.5 source samples, which fits the 16-sample
    // block of class B. Smaller ratios need wider blocks, and below the last limit the columns are
    // fetched singly.
    if (widthRatioQ16 >= 72089) return RESIZE_CLASS_A;
    if (widthRatioQ16 >= 36044) return RESIZE_CLASS_B;
    if (widthRatioQ16 >= 24248) return RESIZE_CLASS_C;
    if (widthRatioQ16 >= 18022) return RESIZE_CLASS_D;
    return RESIZE_CLASS_GATHER;
}

// Block size in samples: bytes for luma, pairs for chroma. It must agree with the B of the kernels
// chosen below, because offsets built for a larger block than the kernel loads would miss their
// samples. 0 means there is no block.
int resizeClassBlock(int cls) {
    switch (cls) {
    case RESIZE_CLASS_A: return 8;
    case RESIZE_CLASS_B: return 16;
    case RESIZE_CLASS_C: return 24;
    case RESIZE_CLASS_D: return 32;
    default: return 0;
    }
}

// Any class value not listed falls back to the gather kernel, which ignores the offset arrays.
LumaRowKernel resizeLumaKernel(int cls) {
    switch (cls) {
    case RESIZE_CLASS_A: return imgResizeLumaRow_8;
    case RESIZE_CLASS_B: return imgResizeLumaRow_16;
    case RESIZE_CLASS_C: return imgResizeLumaRow_24;
    case RESIZE_CLASS_D: return imgResizeLumaRow_32;
    default: return imgResizeLumaRow_Gather;
    }
}

// Uses the same class-to-block mapping as resizeLumaKernel, so one class value serves both planes.
ChromaRowKernel resizeChromaKernel(int cls) {
    switch (cls) {
    case RESIZE_CLASS_A: return imgResizeChromaRow_8;
    case RESIZE_CLASS_B: return imgResizeChromaRow_16;
    case RESIZE_CLASS_C: return imgResizeChromaRow_24;
    case RESIZE_CLASS_D: return imgResizeChromaRow_32;
    default: return imgResizeChromaRow_Gather;
    }
}

// ---------------------------------------------------------------- exact halving

// With w = 128 a Q8 value is 128 * (l + r), so the blend is
// ((pA * (256 - wB) + pB * wB) >> 9) of the two pair sums; at wB = 128 that is
// (pA + pB) >> 2, which fits 16-bit lanes.
void resizeHalveRows(const u8* srcA, const u8* srcB, u8* dst, i32 width, i32 wB) {
    i32 x = 0;
    if (wB == 128) {
        // Turns 16 bytes of each row into eight averages. A pair sum is at most 510 and two of
        // them 1020, so the 16-bit lanes cannot overflow. The shift truncates like the scalar
        // form: 10 + 20 + 30 + 40 = 100 gives 25.
        auto quarter = [](const u8* a, const u8* b) {
            return vShr16x8<2>(vAdd16x8(vPairAdd8x16(vLoad8x16(a)), vPairAdd8x16(vLoad8x16(b))));
        };
        // At most 255 after the shift: a signed pack keeps the bytes.
        for (; x + 32 <= width; x += 32) {
            const u8* a = srcA + 2 * x;
            const u8* b = srcB + 2 * x;
            const V16x8 q0 = quarter(a, b), q1 = quarter(a + 16, b + 16);
            const V16x8 q2 = quarter(a + 32, b + 32), q3 = quarter(a + 48, b + 48);
            vStore8x16(dst + x, vQNarrowPairUS16x8(vAsS16x8(q0), vAsS16x8(q1)));
            vStore8x16(dst + x + 16, vQNarrowPairUS16x8(vAsS16x8(q2), vAsS16x8(q3)));
        }
        // Takes one more group of 16 if the 32-column loop left enough, so at most 15 columns
        // remain for scalar code.
        for (; x + 16 <= width; x += 16) {
            const V16x8 lo = vAdd16x8(vPairAdd8x16(vLoad8x16(srcA + 2 * x)),
                                      vPairAdd8x16(vLoad8x16(srcB + 2 * x)));
            const V16x8 hi = vAdd16x8(vPairAdd8x16(vLoad8x16(srcA + 2 * x + 16)),
                                      vPairAdd8x16(vLoad8x16(srcB + 2 * x + 16)));
            // At most 255 after the shift: a signed pack keeps the bytes.
            vStore8x16(dst + x,
                       vQNarrowPairUS16x8(vAsS16x8(vShr16x8<2>(lo)), vAsS16x8(vShr16x8<2>(hi))));
        }
    } else {
        // Any other weight needs 32-bit products, as 510 * 256 exceeds 16 bits. The pair sums lack
        // the factor 128 = 2^7 of the scalar form, so the shift is 16 - 7 = 9. Pair sums 30 and 70
        // with wB = 64 give 5760 + 4480 = 10240, and >> 9 yields 20.
        const V16x8 wa = vDup16x8(static_cast<u16>(256 - wB)), wb = vDup16x8(static_cast<u16>(wB));
        for (; x + 8 <= width; x += 8) {
            const V16x8 a = vPairAdd8x16(vLoad8x16(srcA + 2 * x));
            const V16x8 b = vPairAdd8x16(vLoad8x16(srcB + 2 * x));
            const V32x4 s0 = vAdd32x4(vMullLow16x8(a, wa), vMullLow16x8(b, wb));
            const V32x4 s1 = vAdd32x4(vMullHigh16x8(a, wa), vMullHigh16x8(b, wb));
            const V16x8 r = vNarrowPair32x4(vShr32x4<9>(s0), vShr32x4<9>(s1));
            vStore8x8(dst + x, vQNarrow16x8(r));
        }
    }
    // The source pointers move by two bytes per output column. The scalar form handles every wB,
    // so it finishes either branch.
    if (width > x) resize_scalar::halveRows(srcA + 2 * x, srcB + 2 * x, dst + x, width - x, wB);
}

void resizeChromaHalve(const u8* srcChroma, u8* dstChroma, i32 pairs) {
    i32 k = 0;
    // Bytes 0, 1, 4, 5, 8, 9, 12, 13 of each 16: the even pairs of eight.
    alignas(16) static const u8 kEven[16] = {0, 1, 4, 5, 8, 9, 12, 13, 0, 1, 4, 5, 8, 9, 12, 13};
    const V8x16 even = vLoad8x16(kEven);
    for (; k + 8 <= pairs; k += 8) {
        const u8* s = srcChroma + 4 * k;
        const V8x16 a = vTable8x16(vLoad8x16(s), even), b = vTable8x16(vLoad8x16(s + 16), even);
        // Each lookup leaves its four kept pairs in the low half, so joining two low halves gives
        // eight pairs from 32 source bytes.
        vStore8x16(dstChroma + 2 * k, vCombine8x8(vLow8x16(a), vLow8x16(b)));
    }
    if (pairs > k) resize_scalar::chromaHalve(srcChroma + 4 * k, dstChroma + 2 * k, pairs - k);
}

// ---------------------------------------------------------------- packed rows

// One four-byte load per column (Y0 U Y1 V from the luma byte on: the left
// sample is byte 0, the right byte 2); 256 * r + wL * (l - r) in 16-bit lanes,
// exact modulo 2^16 as the true value lies in 0..65280.
inline V32x4 and32(V32x4 a, V32x4 b) { return vAs32x4(vAnd8x16(vAs8x16(a), vAs8x16(b))); }

template <typename T>
void packedInterpT(const u8* row, const T* table, int stride, u16* dst, i32 dstW) {
    i32 x = 0;
    const V32x4 low = vDup32x4(0xFF);
    for (; x + 8 <= dstW; x += 8) {
        alignas(16) u32 word[8];
        alignas(16) u16 wt[8];
        for (int k = 0; k < 8; ++k) {
            // The table entries are the byte offset of the left sample and its weight; any further
            // entries up to stride are skipped.
            const T* e = table + stride * (x + k);
            // Copying through memcpy allows offsets of any alignment. All four bytes must be
            // readable although bytes 0 and 2 alone are used, whereas the scalar tail touches just
            // those two.
            std::memcpy(&word[k], row + e[0], 4);
            wt[k] = static_cast<u16>(e[1]);
        }
        const V32x4 w0 = vLoad32x4(word), w1 = vLoad32x4(word + 4);
        const V16x8 l = vNarrowPair32x4(and32(w0, low), and32(w1, low));
        // The shift by 16 brings byte 2 to the bottom of the word, and the mask removes the chroma
        // byte above it.
        const V16x8 r = vNarrowPair32x4(and32(vShr32x4<16>(w0), low), and32(vShr32x4<16>(w1), low));
        // wL weights the left sample, so the right one is the base: left 100, right 200, wL = 64
        // give 51200 - 6400 = 44800, or 175 in Q8.
        vStore16x8(dst + x, vAdd16x8(vShl16x8<8>(r), vMul16x8(vLoad16x8(wt), vSub16x8(l, r))));
    }
    if (dstW > x) resize_scalar::packedInterp(row, table + stride * x, stride, dst + x, dstW - x);
}

void resizePackedInterp(const u8* row, const i32* table, int stride, u16* dst, i32 dstW) {
    packedInterpT(row, table, stride, dst, dstW);
}
void resizePackedInterp(const u8* row, const u16* table, int stride, u16* dst, i32 dstW) {
    packedInterpT(row, table, stride, dst, dstW);
}

// Two columns per vector: the eight bytes of each column's left and right
// pixels, reordered into the two left pixels and the two right pixels, with
// each column's weight spread over its four lanes.
void resizePixelInterp4(const u8* row, const u16* off, const u16* wR, u16* dst, i32 dstW) {
    // Left pixels (bytes 0..3 and 8..11) and right pixels (4..7, 12..15)
    // widened to u16 lanes by the lookup itself (index 0xFF gives 0).
    alignas(16) static const u8 kLeft[16] = {0, 0xFF, 1, 0xFF, 2,  0xFF, 3,  0xFF,
                                             8, 0xFF, 9, 0xFF, 10, 0xFF, 11, 0xFF};
    alignas(16) static const u8 kRight[16] = {4,  0xFF, 5,  0xFF, 6,  0xFF, 7,  0xFF,
                                              12, 0xFF, 13, 0xFF, 14, 0xFF, 15, 0xFF};
    // Row j copies the two bytes of weight 2j into the first four lanes and those of weight 2j + 1
    // into the last four. For j = 1 these are bytes 4, 5 and 6, 7, the weights of columns x + 2
    // and x + 3.
    alignas(16) static const u8 kSpread[4][16] = {
        {0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3},
        {4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7},
        {8, 9, 8, 9, 8, 9, 8, 9, 10, 11, 10, 11, 10, 11, 10, 11},
        {12, 13, 12, 13, 12, 13, 12, 13, 14, 15, 14, 15, 14, 15, 14, 15},
    };
    const V8x16 left = vLoad8x16(kLeft), right = vLoad8x16(kRight);
    i32 x = 0;
    for (; x + 8 <= dstW; x += 8) {
        const V8x16 wv = vAs8x16(vLoad16x8(wR + x));
        for (int j = 0; j < 4; ++j) {
            const i32 c = x + 2 * j;
            // One eight-byte load covers a pixel and its right neighbour, so both must lie within
            // the row even where the right weight is 0.
            const V8x16 px = vCombine8x8(vLoad8x8(row + off[c]), vLoad8x8(row + off[c + 1]));
            const V16x8 w = vAs16x8(vTable8x16(wv, vLoad8x16(kSpread[j])));
            // Two columns of four components make eight u16 values, so the output index is 4 * c
            // elements, not bytes.
            vStore16x8(dst + 4 * c,
                       lerpQ8(vAs16x8(vTable8x16(px, left)), vAs16x8(vTable8x16(px, right)), w));
        }
    }
    if (dstW > x) resize_scalar::pixelInterp(row, off + x, wR + x, 4, dst + 4 * x, dstW - x);
}

void resizePickEven4(const u8* src, u8* dst, i32 pixels) {
    // Pixels 0 and 2 of each four.
    alignas(16) static const u8 kEven[16] = {0, 1, 2, 3, 8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11};
    const V8x16 even = vLoad8x16(kEven);
    i32 x = 0;
    for (; x + 8 <= pixels; x += 8) {
        // Eight output pixels consume sixteen source pixels of four bytes, which is 64 bytes or 8
        // * x from the start.
        const u8* s = src + 8 * x;
        const V8x16 a = vTable8x16(vLoad8x16(s), even), b = vTable8x16(vLoad8x16(s + 16), even);
        const V8x16 c = vTable8x16(vLoad8x16(s + 32), even),
                    d = vTable8x16(vLoad8x16(s + 48), even);
        vStore8x16(dst + 4 * x, vCombine8x8(vLow8x16(a), vLow8x16(b)));
        vStore8x16(dst + 4 * x + 16, vCombine8x8(vLow8x16(c), vLow8x16(d)));
    }
    // Up to seven pixels are left, each copied whole from source pixel 2 * x.
    for (; x < pixels; ++x) std::memcpy(dst + 4 * x, src + 8 * x, 4);
}
