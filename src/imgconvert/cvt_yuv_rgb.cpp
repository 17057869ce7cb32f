// YUV to three- and four-byte colour: packed 4:2:2, three-plane 4:2:0 (both
// chroma orders), two-plane 4:2:0 and 4:2:2 sources; rounded, truncated and
// float rules; B,G,R / R,G,B orders with or without the alpha byte.
//
// One row function per (rule, order, chroma layout): a vector body of 16
// pixels, then pairs in scalar code; the scalar twins run the pairs only.
#include <cmath>
#include <cstring>

#include "cvt_internal.h"
#include "cvt_ref.h"
#include "simd.h"

using namespace pln;

namespace {

enum Rule { ROUNDED, TRUNCATED, FLOATING };
enum Order { BGR, RGB, BGRA, RGBA };
// Where a row's chroma comes from: U and V rows of one byte a pair, a row of
// pairs (first byte U or V), or the packed Y0 U Y1 V groups.
enum Chroma { CH_PLANES, CH_PAIRS_UV, CH_PAIRS_VU, CH_PACKED };

constexpr int bytesOf(Order o) { return (o == BGR || o == RGB) ? 3 : 4; }

template <Rule R> inline void yuvPixel(int y, int u, int v, int* r, int* g, int* b) {
    if (R == ROUNDED) {
        *r = (32 * y + 45 * v + 16) >> 5;
        *g = (32 * y - 11 * u - 23 * v + 16) >> 5;
        *b = (32 * y + 57 * u + 16) >> 5;
    } else if (R == TRUNCATED) {
        *r = y + ((45 * v) >> 5);
        *g = y - (((23 * v) >> 5) + ((11 * u) >> 5));
        *b = y + ((57 * u) >> 5);
    } else {
        const float yf = static_cast<float>(y), uf = static_cast<float>(u),
                    vf = static_cast<float>(v);
        *r = cvtF32ToI32(std::fmaf(vf, 1.402f, yf));
        *g = cvtF32ToI32(std::fmaf(uf, -0.344f, std::fmaf(vf, -0.714f, yf)));
        *b = cvtF32ToI32(std::fmaf(uf, 1.772f, yf));
    }
}

template <Order O> inline void putPixel(u8* o, int r, int g, int b, u8 alpha) {
    const u8 R = satU8(r), G = satU8(g), B = satU8(b);
    if (O == BGR || O == BGRA) {
        o[0] = B;
        o[1] = G;
        o[2] = R;
    } else {
        o[0] = R;
        o[1] = G;
        o[2] = B;
    }
    if (O == BGRA || O == RGBA) o[3] = alpha;
}

// Chroma of pair i of a row.
template <Chroma C>
inline void chromaAt(const u8* yr, const u8* c0, const u8* c1, i32 i, int* u, int* v) {
    if (C == CH_PLANES) {
        *u = c0[i] - 128;
        *v = c1[i] - 128;
    } else if (C == CH_PAIRS_UV) {
        *u = c0[2 * i] - 128;
        *v = c0[2 * i + 1] - 128;
    } else if (C == CH_PAIRS_VU) {
        *v = c0[2 * i] - 128;
        *u = c0[2 * i + 1] - 128;
    } else {
        *u = yr[4 * i + 1] - 128;
        *v = yr[4 * i + 3] - 128;
    }
}
template <Chroma C> inline int lumaAt(const u8* yr, i32 x) {
    return C == CH_PACKED ? yr[4 * (x >> 1) + 2 * (x & 1)] : yr[x];
}

// ---- vector body
//
// Each group of 8 chroma pairs gives three chroma terms a pair, computed once
// and shared by the 16 pixels of the pairs in one or two rows (4:2:0 sources
// share a chroma row between a row pair). A channel is then the luma plus its
// term, Y + t, with a saturating narrow; the rounded rule's term carries its
// rounding and shift.

// The float rule on integer lanes. Y + 1.402f·v and Y + 1.772f·u truncate to
// Y + floor(1.402f·v) and Y + floor(1.772f·u) for every Y, u and v, and those
// floors are (4v · 22970) >> 16 and (4u · 29033) >> 16. G truncates to
// Y + floor(-(0.714f·v + 0.344f·u)), taken here as the Q15 sum
// -(23396·v + 11272·u) >> 15, unless that sum lies within 72 / 2^15 of an
// integer: there the Q15 coefficients or the two float roundings may decide,
// and the pair (259 of the 65536 have such a sum) is flagged in `near` and
// converted by the float rule itself. The tests check every Y, u and v.
constexpr i16 kFloatR = 22970, kFloatB = 29033, kFloatGv = 23396, kFloatGu = 11272, kNearG = 72;

struct Terms {
    VS16x8 r, g, b;  // one lane a pair
};

template <Rule R> inline Terms chromaTerms(VS16x8 u, VS16x8 v, u8* near) {
    Terms t;
    if constexpr (R == TRUNCATED) {
        t.r = vShrS16x8<5>(vMulS16x8(v, vDupS16x8(45)));
        t.g = vSubS16x8(vDupS16x8(0), vAddS16x8(vShrS16x8<5>(vMulS16x8(v, vDupS16x8(23))),
                                                vShrS16x8<5>(vMulS16x8(u, vDupS16x8(11)))));
        t.b = vShrS16x8<5>(vMulS16x8(u, vDupS16x8(57)));
    } else if constexpr (R == ROUNDED) {
        // (32·Y + p + 16) >> 5 is Y + ((p + 16) >> 5): the rounding is the pair's.
        const VS16x8 k16 = vDupS16x8(16);
        t.r = vShrS16x8<5>(vAddS16x8(vMulS16x8(v, vDupS16x8(45)), k16));
        t.g = vShrS16x8<5>(
            vSubS16x8(k16, vAddS16x8(vMulS16x8(u, vDupS16x8(11)), vMulS16x8(v, vDupS16x8(23)))));
        t.b = vShrS16x8<5>(vAddS16x8(vMulS16x8(u, vDupS16x8(57)), k16));
    } else {
        t.r = vMulHighS16x8(vShlS16x8<2>(v), vDupS16x8(kFloatR));
        t.b = vMulHighS16x8(vShlS16x8<2>(u), vDupS16x8(kFloatB));
        const VS16x8 kv = vDupS16x8(-kFloatGv), ku = vDupS16x8(-kFloatGu);
        const VS32x4 g0 = vAddS32x4(vMullLowS16x8(v, kv), vMullLowS16x8(u, ku));
        const VS32x4 g1 = vAddS32x4(vMullHighS16x8(v, kv), vMullHighS16x8(u, ku));
        t.g = vQNarrowPairS32x4(vShrS32x4<15>(g0), vShrS32x4<15>(g1));
        // The fraction from the low halves of the products: near when
        // ((fraction + kNearG) mod 2^15) < 2 kNearG + 1.
        const V8x16 low15 = vAs8x16(vDup16x8(0x7FFF));
        const VS16x8 frac = vAsS16x8(
            vAnd8x16(vAs8x16(vAddS16x8(vMulS16x8(v, kv), vMulS16x8(u, ku))), low15));
        const VS16x8 shifted = vAsS16x8(
            vAnd8x16(vAs8x16(vAddS16x8(frac, vDupS16x8(kNearG))), low15));
        vStore8x8(near, vNarrow16x8(vCmpGtS16x8(vDupS16x8(2 * kNearG + 1), shifted)));
    }
    return t;
}

// Each of 8 pair lanes twice, for the 16 pixels of its pairs (half h).
inline VS16x8 pairsToPixels(VS16x8 a, int h) {
    static const u8 kIdx[2][16] = {{0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7},
                                   {8, 9, 8, 9, 10, 11, 10, 11, 12, 13, 12, 13, 14, 15, 14, 15}};
    return vAsS16x8(vTable8x16(vAs8x16(a), vLoad8x16(kIdx[h])));
}

struct PixelTerms {
    VS16x8 r[2], g[2], b[2];  // pixels 0..7 and 8..15
};

template <Rule R> inline V8x16 channel(V8x16 y, const VS16x8 t[2]) {
    VS16x8 c[2];
    for (int h = 0; h < 2; ++h)
        c[h] = vAddS16x8(vAsS16x8(h ? vWidenHigh8x16(y) : vWidenLow8x16(y)), t[h]);
    return vQNarrowPairUS16x8(c[0], c[1]);
}

// 16 pixels of one row from their luma and the pairs' terms.
template <Rule R, Order O> inline void storeGroup(V8x16 y, const PixelTerms& t, u8* o, u8 alpha) {
    const V8x16 R8 = channel<R>(y, t.r), G8 = channel<R>(y, t.g), B8 = channel<R>(y, t.b);
    if (O == BGR || O == RGB) {
        V8x16x3 q;
        q.val[0] = O == BGR ? B8 : R8;
        q.val[1] = G8;
        q.val[2] = O == BGR ? R8 : B8;
        vStore3x8x16(o, q);
    } else {
        V8x16x4 q;
        q.val[0] = O == BGRA ? B8 : R8;
        q.val[1] = G8;
        q.val[2] = O == BGRA ? R8 : B8;
        q.val[3] = vDup8x16(alpha);
        vStore4x8x16(o, q);
    }
}

// Pixels 2i, 2i + 1 of a row in scalar code.
template <Rule R, Order O, Chroma C>
inline void pairPixels(const u8* yr, const u8* c0, const u8* c1, i32 i, u8* out, u8 alpha) {
    int u, v, r, g, b;
    chromaAt<C>(yr, c0, c1, i, &u, &v);
    for (int k = 0; k < 2; ++k) {
        yuvPixel<R>(lumaAt<C>(yr, 2 * i + k), u, v, &r, &g, &b);
        putPixel<O>(out + bytesOf(O) * (2 * i + k), r, g, b, alpha);
    }
}

// One row, or two rows (Two: y1 and out1) that share their chroma: `pairs`
// pixel pairs each.
template <Rule R, Order O, Chroma C, bool Vec, bool Two>
void yuvRows(const u8* y0, const u8* y1, const u8* c0, const u8* c1, u8* out0, u8* out1, i32 pairs,
             u8 alpha) {
    i32 i = 0;
    if (Vec) {
        for (; i + 8 <= pairs; i += 8) {
            V8x16 ya, yb = vDup8x16(0);
            V8x8 u8v, v8v;
            if (C == CH_PACKED) {
                const V8x16x2 p = vLoad2x8x16(y0 + 4 * i);
                ya = p.val[0];
                const V8x16x2 uv = vUnzip8x16(p.val[1], p.val[1]);
                u8v = vLow8x16(uv.val[0]);
                v8v = vLow8x16(uv.val[1]);
            } else {
                ya = vLoad8x16(y0 + 2 * i);
                if (Two) yb = vLoad8x16(y1 + 2 * i);
                if (C == CH_PLANES) {
                    u8v = vLoad8x8(c0 + i);
                    v8v = vLoad8x8(c1 + i);
                } else {
                    const V8x8x2 p = vLoad2x8x8(c0 + 2 * i);
                    u8v = C == CH_PAIRS_UV ? p.val[0] : p.val[1];
                    v8v = C == CH_PAIRS_UV ? p.val[1] : p.val[0];
                }
            }
            const VS16x8 k128 = vDupS16x8(128);
            u8 near[8] = {};
            const Terms t = chromaTerms<R>(vSubS16x8(vAsS16x8(vWiden8x8(u8v)), k128),
                                           vSubS16x8(vAsS16x8(vWiden8x8(v8v)), k128), near);
            PixelTerms pt;
            for (int h = 0; h < 2; ++h) {
                pt.r[h] = pairsToPixels(t.r, h);
                pt.g[h] = pairsToPixels(t.g, h);
                pt.b[h] = pairsToPixels(t.b, h);
            }
            storeGroup<R, O>(ya, pt, out0 + bytesOf(O) * 2 * i, alpha);
            if (Two) storeGroup<R, O>(yb, pt, out1 + bytesOf(O) * 2 * i, alpha);
            if constexpr (R == FLOATING) {
                u64 any;
                std::memcpy(&any, near, sizeof any);
                if (any)
                    for (int k = 0; k < 8; ++k) {
                        if (!near[k]) continue;
                        pairPixels<R, O, C>(y0, c0, c1, i + k, out0, alpha);
                        if (Two) pairPixels<R, O, C>(y1, c0, c1, i + k, out1, alpha);
                    }
            }
        }
    }
    for (; i < pairs; ++i) {
        pairPixels<R, O, C>(y0, c0, c1, i, out0, alpha);
        if (Two) pairPixels<R, O, C>(y1, c0, c1, i, out1, alpha);
    }
}

template <Rule R, Order O, Chroma C, bool Vec>
inline void yuvRow(const u8* yr, const u8* c0, const u8* c1, u8* out, i32 pairs, u8 alpha) {
    yuvRows<R, O, C, Vec, false>(yr, nullptr, c0, c1, out, nullptr, pairs, alpha);
}

// Chroma rows of image row y for a source layout; `half` rows are 4:2:0.
template <Chroma C>
inline void chromaRows(const PlaneImage* s, i32 cy, bool vuPlanes, const u8** c0, const u8** c1) {
    if (C == CH_PLANES) {
        const u8* a = cvtRow(s->plane[1], s->pitch[1], cy);
        const u8* b = cvtRow(s->plane[2], s->pitch[2], cy);
        *c0 = vuPlanes ? b : a;  // c0 is always U
        *c1 = vuPlanes ? a : b;
    } else if (C != CH_PACKED) {
        *c0 = cvtRow(s->plane[1], s->pitch[1], cy);
        *c1 = nullptr;
    } else {
        *c0 = *c1 = nullptr;
    }
}

// Walks: 4:2:0 sources by row pairs (chroma row y / 2); 4:2:2 sources and
// packed ones row by row.
template <Rule R, Order O, Chroma C, bool Vec>
i32 yuvToColour(const PlaneImage* s, PlaneImage* d, u32 sc, u32 dc, i32 minH, bool half,
                bool vuPlanes, u8 alpha) {
    const int rc = cvtCheck(s, d, sc, dc, 2, minH);
    if (rc != 0) return rc;
    const i32 w = d->width, h = d->height, pairs = w / 2;
    if (half) {
        for (i32 y = 0; y + 1 < h; y += 2) {
            const u8 *c0, *c1;
            chromaRows<C>(s, y / 2, vuPlanes, &c0, &c1);
            yuvRows<R, O, C, Vec, true>(cvtRow(s->plane[0], s->pitch[0], y),
                                        cvtRow(s->plane[0], s->pitch[0], y + 1), c0, c1,
                                        cvtRow(d->plane[0], d->pitch[0], y),
                                        cvtRow(d->plane[0], d->pitch[0], y + 1), pairs, alpha);
        }
        return 0;
    }
    for (i32 y = 0; y < h; ++y) {
        const u8 *c0, *c1;
        chromaRows<C>(s, y, vuPlanes, &c0, &c1);
        yuvRow<R, O, C, Vec>(cvtRow(s->plane[0], s->pitch[0], y), c0, c1,
                             cvtRow(d->plane[0], d->pitch[0], y), pairs, alpha);
    }
    return 0;
}

// 0x605 to colour converts every pixel: an odd last column or row takes the
// nearest chroma sample that the source's planes hold.
template <Order O, bool Vec> i32 yv12ToColour(const PlaneImage* s, PlaneImage* d, u32 dc) {
    const int rc = cvtCheck(s, d, 0x605, dc, 2, 2);
    if (rc != 0) return rc;
    const i32 w = d->width, h = d->height, pairs = w / 2;
    const i32 lastSample = s->width / 2 - 1, lastRow = s->height / 2 - 1;
    for (i32 y = 0; y < h; ++y) {
        const i32 cy = y / 2 < lastRow ? y / 2 : lastRow;
        const u8 *cu, *cv;
        chromaRows<CH_PLANES>(s, cy, true, &cu, &cv);
        const u8* yr = cvtRow(s->plane[0], s->pitch[0], y);
        u8* out = cvtRow(d->plane[0], d->pitch[0], y);
        yuvRow<TRUNCATED, O, CH_PLANES, Vec>(yr, cu, cv, out, pairs, 0);
        if (w & 1) {
            const i32 ci = pairs < lastSample ? pairs : lastSample;
            int r, g, b;
            yuvPixel<TRUNCATED>(yr[w - 1], cu[ci] - 128, cv[ci] - 128, &r, &g, &b);
            putPixel<O>(out + bytesOf(O) * (w - 1), r, g, b, 0);
        }
    }
    return 0;
}

}  // namespace

// Kernel name, its scalar twin, and the walk it uses.
#define YUV_KERNEL(S, D, RULE, ORDER, CH, MINH, HALF, VU) \
    i32 imgCvt_##S##_##D(const PlaneImage* s, PlaneImage* d) { \
        return yuvToColour<RULE, ORDER, CH, true>(s, d, 0x##S, 0x##D, MINH, HALF, VU, 0); \
    } \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* s, PlaneImage* d) { \
        return yuvToColour<RULE, ORDER, CH, false>(s, d, 0x##S, 0x##D, MINH, HALF, VU, 0); \
    }
#define YUV_KERNEL_ALPHA(S, D, RULE, ORDER, CH, MINH, HALF, VU) \
    i32 imgCvt_##S##_##D(const PlaneImage* s, PlaneImage* d, u8 a) { \
        return yuvToColour<RULE, ORDER, CH, true>(s, d, 0x##S, 0x##D, MINH, HALF, VU, a); \
    } \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* s, PlaneImage* d, u8 a) { \
        return yuvToColour<RULE, ORDER, CH, false>(s, d, 0x##S, 0x##D, MINH, HALF, VU, a); \
    }

YUV_KERNEL(0501, 0201, ROUNDED, BGR, CH_PACKED, 1, false, false)
YUV_KERNEL(0501, 0204, TRUNCATED, RGB, CH_PACKED, 1, false, false)
YUV_KERNEL_ALPHA(0501, 0305, TRUNCATED, RGBA, CH_PACKED, 1, false, false)
YUV_KERNEL(0601, 0201, TRUNCATED, BGR, CH_PLANES, 2, true, false)
YUV_KERNEL(0601, 0204, TRUNCATED, RGB, CH_PLANES, 2, true, false)
YUV_KERNEL_ALPHA(0601, 0302, TRUNCATED, BGRA, CH_PLANES, 2, true, false)
YUV_KERNEL_ALPHA(0601, 0305, TRUNCATED, RGBA, CH_PLANES, 2, true, false)
YUV_KERNEL(0801, 0201, ROUNDED, BGR, CH_PAIRS_UV, 2, true, false)
YUV_KERNEL_ALPHA(0801, 0302, TRUNCATED, BGRA, CH_PAIRS_UV, 2, true, false)
YUV_KERNEL_ALPHA(0801, 0305, TRUNCATED, RGBA, CH_PAIRS_UV, 2, true, false)
YUV_KERNEL(0802, 0201, ROUNDED, BGR, CH_PAIRS_VU, 2, true, false)
YUV_KERNEL_ALPHA(0802, 0302, FLOATING, BGRA, CH_PAIRS_VU, 2, true, false)
YUV_KERNEL_ALPHA(0802, 0305, ROUNDED, RGBA, CH_PAIRS_VU, 2, true, false)
YUV_KERNEL(0802, 0204, TRUNCATED, RGB, CH_PAIRS_VU, 2, true, false)
YUV_KERNEL_ALPHA(0803, 0302, TRUNCATED, BGRA, CH_PAIRS_UV, 2, false, false)
YUV_KERNEL_ALPHA(0803, 0305, TRUNCATED, RGBA, CH_PAIRS_UV, 2, false, false)

i32 imgCvt_0605_0201(const PlaneImage* s, PlaneImage* d) {
    return yv12ToColour<BGR, true>(s, d, 0x201);
}
i32 imgCvt_0605_0204(const PlaneImage* s, PlaneImage* d) {
    return yv12ToColour<RGB, true>(s, d, 0x204);
}
i32 imgCvt_0605_0201_ref(const PlaneImage* s, PlaneImage* d) {
    return yv12ToColour<BGR, false>(s, d, 0x201);
}
i32 imgCvt_0605_0204_ref(const PlaneImage* s, PlaneImage* d) {
    return yv12ToColour<RGB, false>(s, d, 0x204);
}

PLN_CVT_BAND(0501, 0201)
PLN_CVT_BAND(0601, 0201)
PLN_CVT_BAND(0601, 0204)
PLN_CVT_BAND_ALPHA(0601, 0302)
PLN_CVT_BAND_ALPHA(0601, 0305)
PLN_CVT_BAND(0801, 0201)
PLN_CVT_BAND_ALPHA(0801, 0302)
PLN_CVT_BAND_ALPHA(0801, 0305)
PLN_CVT_BAND(0802, 0201)
PLN_CVT_BAND_ALPHA(0802, 0302)
PLN_CVT_BAND_ALPHA(0802, 0305)
PLN_CVT_BAND(0802, 0204)
PLN_CVT_BAND_ALPHA(0803, 0302)
PLN_CVT_BAND_ALPHA(0803, 0305)
