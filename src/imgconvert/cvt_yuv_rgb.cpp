// YUV to three- and four-byte colour: packed 4:2:2, three-plane 4:2:0 (both
// chroma orders), two-plane 4:2:0 and 4:2:2 sources; rounded, truncated and
// float rules; B,G,R / R,G,B orders with or without the alpha byte.
//
// One row function per (rule, order, chroma layout): a vector body of 16
// pixels, then pairs in scalar code; the scalar twins run the pairs only.
#include <cmath>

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

template <Rule R>
inline void yuvPixel(int y, int u, int v, int* r, int* g, int* b) {
    if (R == ROUNDED) {
        *r = (32 * y + 45 * v + 16) >> 5;
        *g = (32 * y - 11 * u - 23 * v + 16) >> 5;
        *b = (32 * y + 57 * u + 16) >> 5;
    } else if (R == TRUNCATED) {
        *r = y + ((45 * v) >> 5);
        *g = y - (((23 * v) >> 5) + ((11 * u) >> 5));
        *b = y + ((57 * u) >> 5);
    } else {
        const float yf = static_cast<float>(y), uf = static_cast<float>(u), vf = static_cast<float>(v);
        *r = cvtF32ToI32(std::fmaf(vf, 1.402f, yf));
        *g = cvtF32ToI32(std::fmaf(uf, -0.344f, std::fmaf(vf, -0.714f, yf)));
        *b = cvtF32ToI32(std::fmaf(uf, 1.772f, yf));
    }
}

template <Order O>
inline void putPixel(u8* o, int r, int g, int b, u8 alpha) {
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
template <Chroma C>
inline int lumaAt(const u8* yr, i32 x) {
    return C == CH_PACKED ? yr[4 * (x >> 1) + 2 * (x & 1)] : yr[x];
}

// ---- vector body

struct Rgb16 {
    VS16x8 r[2], g[2], b[2];  // pixels 0..7 and 8..15, not yet clamped (float: clamped)
};

template <Rule R>
inline void yuvLanes(VS16x8 y, VS16x8 u, VS16x8 v, VS16x8* r, VS16x8* g, VS16x8* b);

template <>
inline void yuvLanes<TRUNCATED>(VS16x8 y, VS16x8 u, VS16x8 v, VS16x8* r, VS16x8* g, VS16x8* b) {
    *r = vAddS16x8(y, vShrS16x8<5>(vMulS16x8(v, vDupS16x8(45))));
    *g = vSubS16x8(y, vAddS16x8(vShrS16x8<5>(vMulS16x8(v, vDupS16x8(23))),
                                vShrS16x8<5>(vMulS16x8(u, vDupS16x8(11)))));
    *b = vAddS16x8(y, vShrS16x8<5>(vMulS16x8(u, vDupS16x8(57))));
}
// Rounded rule: 32·Y plus the chroma products; the rounding shift comes at the narrow.
template <>
inline void yuvLanes<ROUNDED>(VS16x8 y, VS16x8 u, VS16x8 v, VS16x8* r, VS16x8* g, VS16x8* b) {
    const VS16x8 y32 = vShlS16x8<5>(y);
    *r = vMlaS16x8(y32, v, vDupS16x8(45));
    *g = vSubS16x8(y32, vAddS16x8(vMulS16x8(u, vDupS16x8(11)), vMulS16x8(v, vDupS16x8(23))));
    *b = vMlaS16x8(y32, u, vDupS16x8(57));
}

inline VS16x8 floatChannel(VS16x8 y, VS16x8 c1, float k1, VS16x8 c2, float k2, bool two) {
    VS32x4 out[2];
    for (int h = 0; h < 2; ++h) {
        const VS32x4 yi = h ? vWidenHighS16x8(y) : vWidenLowS16x8(y);
        const VS32x4 ai = h ? vWidenHighS16x8(c1) : vWidenLowS16x8(c1);
        VF32x4 acc = vFmaF32x4(vToF32x4(yi), vToF32x4(ai), vDupF32x4(k1));
        if (two) {
            const VS32x4 bi = h ? vWidenHighS16x8(c2) : vWidenLowS16x8(c2);
            acc = vFmaF32x4(acc, vToF32x4(bi), vDupF32x4(k2));
        }
        out[h] = vTruncF32x4(acc);
    }
    return vQNarrowPairS32x4(out[0], out[1]);
}

template <>
inline void yuvLanes<FLOATING>(VS16x8 y, VS16x8 u, VS16x8 v, VS16x8* r, VS16x8* g, VS16x8* b) {
    *r = floatChannel(y, v, 1.402f, v, 0.0f, false);
    *g = floatChannel(y, v, -0.714f, u, -0.344f, true);
    *b = floatChannel(y, u, 1.772f, u, 0.0f, false);
}

template <Rule R>
inline V8x16 narrowChannel(VS16x8 lo, VS16x8 hi) {
    if (R == ROUNDED) return vQRshrNarrowPairUS16x8<5>(lo, hi);
    return vQNarrowPairUS16x8(lo, hi);
}

// 16 pixels (8 pairs) from pair i on.
template <Rule R, Order O, Chroma C>
inline void vectorGroup(const u8* yr, const u8* c0, const u8* c1, i32 i, u8* out, u8 alpha) {
    V8x16 yv;
    V8x8 u8v, v8v;
    if (C == CH_PACKED) {
        const V8x16x2 p = vLoad2x8x16(yr + 4 * i);
        yv = p.val[0];
        const V8x16x2 uv = vUnzip8x16(p.val[1], p.val[1]);
        u8v = vLow8x16(uv.val[0]);
        v8v = vLow8x16(uv.val[1]);
    } else {
        yv = vLoad8x16(yr + 2 * i);
        if (C == CH_PLANES) {
            u8v = vLoad8x8(c0 + i);
            v8v = vLoad8x8(c1 + i);
        } else {
            const V8x8x2 p = vLoad2x8x8(c0 + 2 * i);
            u8v = C == CH_PAIRS_UV ? p.val[0] : p.val[1];
            v8v = C == CH_PAIRS_UV ? p.val[1] : p.val[0];
        }
    }
    const V8x16 uu = vZip8x16(vCombine8x8(u8v, u8v), vCombine8x8(u8v, u8v)).val[0];
    const V8x16 vv = vZip8x16(vCombine8x8(v8v, v8v), vCombine8x8(v8v, v8v)).val[0];
    const VS16x8 k128 = vDupS16x8(128);
    VS16x8 r[2], g[2], b[2];
    for (int h = 0; h < 2; ++h) {
        const VS16x8 y16 = vAsS16x8(h ? vWidenHigh8x16(yv) : vWidenLow8x16(yv));
        const VS16x8 u16 = vSubS16x8(vAsS16x8(h ? vWidenHigh8x16(uu) : vWidenLow8x16(uu)), k128);
        const VS16x8 v16 = vSubS16x8(vAsS16x8(h ? vWidenHigh8x16(vv) : vWidenLow8x16(vv)), k128);
        yuvLanes<R>(y16, u16, v16, &r[h], &g[h], &b[h]);
    }
    const V8x16 R8 = narrowChannel<R>(r[0], r[1]);
    const V8x16 G8 = narrowChannel<R>(g[0], g[1]);
    const V8x16 B8 = narrowChannel<R>(b[0], b[1]);
    u8* o = out + bytesOf(O) * 2 * i;
    if (O == BGR || O == RGB) {
        V8x16x3 t;
        t.val[0] = O == BGR ? B8 : R8;
        t.val[1] = G8;
        t.val[2] = O == BGR ? R8 : B8;
        vStore3x8x16(o, t);
    } else {
        V8x16x4 t;
        t.val[0] = O == BGRA ? B8 : R8;
        t.val[1] = G8;
        t.val[2] = O == BGRA ? R8 : B8;
        t.val[3] = vDup8x16(alpha);
        vStore4x8x16(o, t);
    }
}

// One row: `pairs` pixel pairs from the luma row and chroma row(s).
template <Rule R, Order O, Chroma C, bool Vec>
void yuvRow(const u8* yr, const u8* c0, const u8* c1, u8* out, i32 pairs, u8 alpha) {
    i32 i = 0;
    if (Vec)
        for (; i + 8 <= pairs; i += 8) vectorGroup<R, O, C>(yr, c0, c1, i, out, alpha);
    for (; i < pairs; ++i) {
        int u, v, r, g, b;
        chromaAt<C>(yr, c0, c1, i, &u, &v);
        for (int k = 0; k < 2; ++k) {
            yuvPixel<R>(lumaAt<C>(yr, 2 * i + k), u, v, &r, &g, &b);
            putPixel<O>(out + bytesOf(O) * (2 * i + k), r, g, b, alpha);
        }
    }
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
    const i32 rows = half ? (h & ~1) : h;
    for (i32 y = 0; y < rows; ++y) {
        const u8 *c0, *c1;
        chromaRows<C>(s, half ? y / 2 : y, vuPlanes, &c0, &c1);
        yuvRow<R, O, C, Vec>(cvtRow(s->plane[0], s->pitch[0], y), c0, c1, cvtRow(d->plane[0], d->pitch[0], y),
                             pairs, alpha);
    }
    return 0;
}

// 0x605 to colour converts every pixel: an odd last column or row takes the
// nearest chroma sample that the source's planes hold.
template <Order O, bool Vec>
i32 yv12ToColour(const PlaneImage* s, PlaneImage* d, u32 dc) {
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
#define YUV_KERNEL(S, D, RULE, ORDER, CH, MINH, HALF, VU)                                          \
    i32 imgCvt_##S##_##D(const PlaneImage* s, PlaneImage* d) {                                      \
        return yuvToColour<RULE, ORDER, CH, true>(s, d, 0x##S, 0x##D, MINH, HALF, VU, 0);           \
    }                                                                                               \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* s, PlaneImage* d) {                                \
        return yuvToColour<RULE, ORDER, CH, false>(s, d, 0x##S, 0x##D, MINH, HALF, VU, 0);          \
    }
#define YUV_KERNEL_ALPHA(S, D, RULE, ORDER, CH, MINH, HALF, VU)                                    \
    i32 imgCvt_##S##_##D(const PlaneImage* s, PlaneImage* d, u8 a) {                                \
        return yuvToColour<RULE, ORDER, CH, true>(s, d, 0x##S, 0x##D, MINH, HALF, VU, a);           \
    }                                                                                               \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* s, PlaneImage* d, u8 a) {                          \
        return yuvToColour<RULE, ORDER, CH, false>(s, d, 0x##S, 0x##D, MINH, HALF, VU, a);          \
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

i32 imgCvt_0605_0201(const PlaneImage* s, PlaneImage* d) { return yv12ToColour<BGR, true>(s, d, 0x201); }
i32 imgCvt_0605_0204(const PlaneImage* s, PlaneImage* d) { return yv12ToColour<RGB, true>(s, d, 0x204); }
i32 imgCvt_0605_0201_ref(const PlaneImage* s, PlaneImage* d) { return yv12ToColour<BGR, false>(s, d, 0x201); }
i32 imgCvt_0605_0204_ref(const PlaneImage* s, PlaneImage* d) { return yv12ToColour<RGB, false>(s, d, 0x204); }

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
