// Masked tone and chroma adjustment of a two-plane 4:2:0 frame, in place.
// Each 2x2 block takes the sum s of its four strip weights: its luma moves
// toward the tone curve by s / 4 out of 256, and its chroma pair steps toward
// fixed targets by amounts that grow with s x strength.
//
// The strength is clamped to 0..kMaxStrength and k to 0..kMaxK: past those
// every step is at its limit already, and the products stay in 32 bits.
#include "cvt_internal.h"
#include "simd.h"

using namespace pln;

namespace {

constexpr i64 kMaxK = 9 * 256;
constexpr i64 kMaxStrength = kMaxK * 1024;

inline int pairK(int s, i64 strength) {
    const i64 k = (s * strength) >> 10;
    return static_cast<int>(k < kMaxK ? k : kMaxK);
}

inline u8 toneLuma(u8 y, int a, const i32* tone) {
    return static_cast<u8>(((256 - a) * y + tone[y] * a) >> 8);
}

// The chroma pair (c0, c1): c1 below 128 steps up toward 0.4 of its distance
// from 128 (at most 9), c0 above 128 toward 1.3 of its distance (at most 4,
// and never past 255).
inline void toneChroma(u8* c, int k) {
    const int c0 = c[0], c1 = c[1];
    if (c1 < 128) {
        const int t1 = 128 + (((c1 - 128) * 51) >> 7);
        const int step = ((t1 - c1) * k) >> 8;
        c[1] = static_cast<u8>(c1 + (step < 0 ? 0 : step > 9 ? 9 : step));
    }
    if (c0 > 128) {
        const int t0 = 128 + (((c0 - 128) * 83) >> 6);  // 332 / 256
        const int step = ((t0 - c0) * k) >> 8;
        c[0] = satU8(c0 + (step < 0 ? 0 : step > 4 ? 4 : step));
    }
}

inline void tonePair(u8* y0, u8* y1, u8* c, const u8* w0, const u8* w1, i32 x, const i32* tone,
                     i64 strength) {
    const int s = w0[x] + w0[x + 1] + w1[x] + w1[x + 1];
    const int a = s >> 2;
    y0[x] = toneLuma(y0[x], a, tone);
    y0[x + 1] = toneLuma(y0[x + 1], a, tone);
    y1[x] = toneLuma(y1[x], a, tone);
    y1[x + 1] = toneLuma(y1[x + 1], a, tone);
    toneChroma(c + x, pairK(s, strength));
}

// 16 luma bytes with a per-pixel weight a (0..255).
inline void toneLuma16(u8* y, V8x16 a8, const i32* tone) {
    const V8x16 yv = vLoad8x16(y);
    u8 ys[16];
    u16 ts[16];
    vStore8x16(ys, yv);
    for (int i = 0; i < 16; ++i) ts[i] = static_cast<u16>(tone[ys[i]]);
    V16x8 out[2];
    for (int h = 0; h < 2; ++h) {
        const V16x8 a = h ? vWidenHigh8x16(a8) : vWidenLow8x16(a8);
        const V16x8 yy = h ? vWidenHigh8x16(yv) : vWidenLow8x16(yv);
        const V16x8 t = vLoad16x8(ts + 8 * h);
        out[h] = vShr16x8<8>(vMla16x8(vMul16x8(vSub16x8(vDup16x8(256), a), yy), t, a));
    }
    vStore8x16(y, vNarrowPair16x8(out[0], out[1]));
}

// min(((d x k) >> 8), cap) on signed lanes; d >= 0 and k <= kMaxK.
inline VS16x8 chromaStep(VS16x8 d, VS16x8 k, i16 cap) {
    const VS32x4 lo = vShrS32x4<8>(vMullLowS16x8(d, k)), hi = vShrS32x4<8>(vMullHighS16x8(d, k));
    return vMinS16x8(vQNarrowPairS32x4(lo, hi), vDupS16x8(cap));
}

// 8 pixel pairs of both rows and their 8 chroma pairs.
inline void toneGroup(u8* y0, u8* y1, u8* c, const u8* w0, const u8* w1, const i32* tone,
                      u32 strength) {
    const V16x8 s = vAdd16x8(vPairAdd8x16(vLoad8x16(w0)), vPairAdd8x16(vLoad8x16(w1)));
    const V8x8 a = vNarrow16x8(vShr16x8<2>(s));
    const V8x16 aa = vZip8x16(vCombine8x8(a, a), vCombine8x8(a, a)).val[0];
    toneLuma16(y0, aa, tone);
    toneLuma16(y1, aa, tone);

    const V32x4 st = vDup32x4(strength);
    // s x strength < 2^32; after the shift the lanes are below 2^31.
    const VS32x4 kMax = vDupS32x4(kMaxK);
    const VS32x4 k0 = vMinS32x4(vAsS32x4(vShr32x4<10>(vMul32x4(vWidenLow16x8(s), st))), kMax);
    const VS32x4 k1 = vMinS32x4(vAsS32x4(vShr32x4<10>(vMul32x4(vWidenHigh16x8(s), st))), kMax);
    const VS16x8 k = vAsS16x8(vNarrowPair32x4(vAs32x4(k0), vAs32x4(k1)));

    const V8x8x2 cc = vLoad2x8x8(c);
    const VS16x8 c0 = vAsS16x8(vWiden8x8(cc.val[0])), c1 = vAsS16x8(vWiden8x8(cc.val[1]));
    const VS16x8 k128 = vDupS16x8(128);
    const VS16x8 t1 = vAddS16x8(k128, vShrS16x8<7>(vMulS16x8(vSubS16x8(c1, k128), vDupS16x8(51))));
    const VS16x8 t0 = vAddS16x8(k128, vShrS16x8<6>(vMulS16x8(vSubS16x8(c0, k128), vDupS16x8(83))));
    const V16x8 low1 = vCmpGtS16x8(k128, c1), high0 = vCmpGtS16x8(c0, k128);
    const VS16x8 n1 = vAddS16x8(c1, chromaStep(vSubS16x8(t1, c1), k, 9));
    const VS16x8 n0 = vAddS16x8(c0, chromaStep(vSubS16x8(t0, c0), k, 4));
    V8x8x2 o;
    o.val[0] = vQNarrowUS16x8(vAsS16x8(vSelect16x8(high0, vAs16x8(n0), vAs16x8(c0))));
    o.val[1] = vQNarrowUS16x8(vAsS16x8(vSelect16x8(low1, vAs16x8(n1), vAs16x8(c1))));
    vStore2x8x8(c, o);
}

template <bool Vec>
i32 toneAdjust(ToneFrame* f, const u8* weights, i64 maskPitch, const i32* tone, i64 strength) {
    if (!f || !f->data || !weights || !tone) return 0;
    const i64 st = strength < 0 ? 0 : strength > kMaxStrength ? kMaxStrength : strength;
    const u8* w0 = weights;
    const u8* w1 = weights + maskPitch;
    const i32 w = f->width, h = f->height, pairs = w / 2;
    u8* chroma = f->data + static_cast<std::ptrdiff_t>(w) * h;
    for (i32 y = 0; y + 1 < h; y += 2) {
        u8* y0 = cvtRow(f->data, f->lumaPitch, y);
        u8* y1 = cvtRow(f->data, f->lumaPitch, y + 1);
        u8* c = cvtRow(chroma, f->chromaPitch, y / 2);
        i32 i = 0;
        if (Vec)
            for (; i + 8 <= pairs; i += 8)
                toneGroup(y0 + 2 * i, y1 + 2 * i, c + 2 * i, w0 + 2 * i, w1 + 2 * i, tone,
                          static_cast<u32>(st));
        for (; i < pairs; ++i) tonePair(y0, y1, c, w0, w1, 2 * i, tone, st);
    }
    return 0;
}

}  // namespace

i32 imgMaskedToneAdjust(ToneFrame* frame, const u8* weights, i64 maskPitch, const i32* toneTable,
                        i64 strength) {
    return toneAdjust<true>(frame, weights, maskPitch, toneTable, strength);
}

i32 imgMaskedToneAdjustScalar(ToneFrame* frame, const u8* weights, i64 maskPitch,
                              const i32* toneTable, i64 strength) {
    return toneAdjust<false>(frame, weights, maskPitch, toneTable, strength);
}
