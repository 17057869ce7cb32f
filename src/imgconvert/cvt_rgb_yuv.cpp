// Three- and four-byte colour to YUV: three-plane 4:2:0, 4:2:2 and 4:4:4,
// two-plane 4:2:0 and 4:2:2, packed 4:2:2 in four byte orders. Luma of every
// pixel; chroma from the even pixel of each pair (and the even row of each
// 2x2 block), for whole pairs and blocks only. Integer rule with one of three
// chroma scalings, or the float rule (single precision in the vector steps,
// double in the row tail).
//
// The vector body converts 16 pixels a step (then 8 more for the float rule
// into V,U pairs); the tail goes pixel by pixel.
// The scalar twins run the tail over the whole row.
#include <cmath>

#include "cvt_internal.h"
#include "cvt_ref.h"
#include "simd.h"

using namespace pln;

namespace {

enum In { IN_BGR, IN_RGB, IN_BGRX, IN_RGBX };
// Chroma scalings: the integer rule (9/16, 91/128), two of their own, float.
enum Scale { SC_INT, SC_9_23, SC_1_7, SC_FLOAT };
enum Dst { D_I420, D_NV12, D_NV21, D_NV16, D_I422, D_I444VU, D_YUYV, D_YVYU, D_UYVY, D_VYUY };

constexpr int inBytes(In i) { return (i == IN_BGR || i == IN_RGB) ? 3 : 4; }
constexpr bool isPacked(Dst d) { return d >= D_YUYV; }
constexpr bool isHalf(Dst d) { return d == D_I420 || d == D_NV12 || d == D_NV21; }

template <In I> inline void readRgb(const u8* s, i32 x, int* r, int* g, int* b) {
    const u8* p = s + inBytes(I) * x;
    if (I == IN_BGR || I == IN_BGRX) {
        *b = p[0];
        *g = p[1];
        *r = p[2];
    } else {
        *r = p[0];
        *g = p[1];
        *b = p[2];
    }
}

// Float rule: vector steps in single precision (products rounded, R and G
// terms added, then B); row tails in double with fused steps.
inline int floatLumaSingle(int r, int g, int b) {
    const float v = (static_cast<float>(r) * 0.299f + static_cast<float>(g) * 0.587f) +
                    static_cast<float>(b) * 0.114f;
    return cvtF32ToI32(v);
}
inline int floatLumaDouble(int r, int g, int b) {
    const double v = std::fma(b, 0.114, std::fma(r, 0.299, g * 0.587));
    return cvtF32ToI32(static_cast<float>(v));
}

template <Scale S> inline int lumaOf(int r, int g, int b, bool single) {
    if (S == SC_FLOAT) return single ? floatLumaSingle(r, g, b) : floatLumaDouble(r, g, b);
    return cvtLuma(r, g, b);
}

template <Scale S> inline void chromaOf(int r, int g, int b, int y, bool single, u8* u, u8* v) {
    if (S == SC_INT) {
        *u = cvtChromaU(b, y);
        *v = cvtChromaV(r, y);
    } else if (S == SC_9_23) {
        *u = cvtChromaU(b, y);
        *v = satU8((((r - y) * 23) >> 5) + 128);
    } else if (S == SC_1_7) {
        *u = satU8(((b - y) >> 1) + 128);
        *v = satU8((((r - y) * 7) >> 3) + 128);
    } else if (single) {
        const float rf = static_cast<float>(r), gf = static_cast<float>(g),
                    bf = static_cast<float>(b);
        *u = satU8(cvtF32ToI32((rf * -0.1678f + gf * -0.3313f) + bf * 0.5f) + 128);
        *v = satU8(cvtF32ToI32((rf * 0.5f + gf * -0.4187f) + bf * -0.0813f) + 128);
    } else {
        *u = satU8(cvtF64ToI32(std::fma(b, 0.5, std::fma(r, -0.1678, g * -0.3313))) + 128);
        *v = satU8(cvtF64ToI32(std::fma(b, -0.0813, std::fma(r, 0.5, g * -0.4187))) + 128);
    }
}

// Byte of each sample in a packed group: Y0, U, Y1, V.
struct PackPos {
    int y0, u, y1, v;
};
constexpr PackPos packPos(Dst d) {
    return d == D_YUYV   ? PackPos{0, 1, 2, 3}
           : d == D_YVYU ? PackPos{0, 3, 2, 1}
           : d == D_UYVY ? PackPos{1, 0, 3, 2}
                         : PackPos{1, 2, 3, 0};
}

// Output rows of one image row: y (luma or packed row), c0 and c1 (chroma
// rows, null on rows that take no chroma).
struct OutRows {
    u8* y;
    u8* c0;
    u8* c1;
};

template <Dst D> inline void putLuma(const OutRows& o, i32 x, u8 y) {
    if (isPacked(D)) {
        o.y[4 * (x >> 1) + ((x & 1) ? packPos(D).y1 : packPos(D).y0)] = y;
    } else {
        o.y[x] = y;
    }
}

// Chroma of pixel x (even, or any x for 4:4:4).
template <Dst D> inline void putChroma(const OutRows& o, i32 x, u8 u, u8 v, bool wholePair) {
    switch (D) {
    case D_I420:
    case D_I422:
        o.c0[x >> 1] = u;
        o.c1[x >> 1] = v;
        break;
    case D_NV12:
    case D_NV16:
        o.c0[x] = u;
        o.c0[x + 1] = v;
        break;
    case D_NV21:
        o.c0[x] = v;
        o.c0[x + 1] = u;
        break;
    case D_I444VU:
        o.c0[x] = v;
        o.c1[x] = u;
        break;
    default: {
        // A last, unpaired pixel keeps to its half of the group.
        u8* g = o.y + 2 * x;
        const PackPos p = packPos(D);
        if (wholePair || p.u < 2) g[p.u] = u;
        if (wholePair || p.v < 2) g[p.v] = v;
        break;
    }
    }
}

// Pixels [x, w) of a row, one at a time. Float: pixels below `single` use the
// single-precision form of the vector steps.
template <In I, Scale S, Dst D>
void rgbTail(const u8* s, const OutRows& o, i32 x, i32 w, i32 single) {
    for (; x < w; ++x) {
        int r, g, b;
        readRgb<I>(s, x, &r, &g, &b);
        const bool sp = x < single;
        const int y = lumaOf<S>(r, g, b, sp);
        putLuma<D>(o, x, static_cast<u8>(y));
        if (!o.c0) continue;
        const bool whole = x + 1 < w;
        if (D == D_I444VU || ((x & 1) == 0 && (whole || isPacked(D)))) {
            u8 u, v;
            chromaOf<S>(r, g, b, y, sp, &u, &v);
            putChroma<D>(o, x, u, v, whole);
        }
    }
}

// ---- vector body

struct Rgb8 {
    V8x16 r, g, b;
};
template <In I> inline Rgb8 loadRgb(const u8* s, i32 x) {
    Rgb8 c;
    if (inBytes(I) == 3) {
        const V8x16x3 t = vLoad3x8x16(s + 3 * x);
        c.b = I == IN_BGR ? t.val[0] : t.val[2];
        c.g = t.val[1];
        c.r = I == IN_BGR ? t.val[2] : t.val[0];
    } else {
        const V8x16x4 t = vLoad4x8x16(s + 4 * x);
        c.b = I == IN_BGRX ? t.val[0] : t.val[2];
        c.g = t.val[1];
        c.r = I == IN_BGRX ? t.val[2] : t.val[0];
    }
    return c;
}

inline V16x8 lumaHalf(V8x8 r, V8x8 g, V8x8 b) {
    V16x8 s = vMull8x8(r, vDup8x8(19));
    s = vMlal8x8(s, g, vDup8x8(38));
    s = vMlal8x8(s, b, vDup8x8(7));
    return vShr16x8<6>(s);
}
inline V8x16 lumaInt(const Rgb8& c) {
    return vNarrowPair16x8(lumaHalf(vLow8x16(c.r), vLow8x16(c.g), vLow8x16(c.b)),
                           lumaHalf(vHigh8x16(c.r), vHigh8x16(c.g), vHigh8x16(c.b)));
}

inline VS16x8 diff16(V8x8 a, V8x8 y) {
    return vSubS16x8(vAsS16x8(vWiden8x8(a)), vAsS16x8(vWiden8x8(y)));
}
template <int Mul, int Shift> inline V8x8 scaled(VS16x8 d) {
    VS16x8 t = Mul == 1 ? d : vMulS16x8(d, vDupS16x8(Mul));
    t = vShrS16x8<Shift>(t);
    return vQNarrowUS16x8(vAddS16x8(t, vDupS16x8(128)));
}
// Chroma of 8 pixels from their colour and luma.
template <Scale S> inline void chromaInt(V8x8 r, V8x8 b, V8x8 y, V8x8* u, V8x8* v) {
    const VS16x8 db = diff16(b, y), dr = diff16(r, y);
    if (S == SC_INT) {
        *u = scaled<9, 4>(db);
        *v = scaled<91, 7>(dr);
    } else if (S == SC_9_23) {
        *u = scaled<9, 4>(db);
        *v = scaled<23, 5>(dr);
    } else {
        *u = scaled<1, 1>(db);
        *v = scaled<7, 3>(dr);
    }
}

inline V8x8 evens(V8x16 a) { return vLow8x16(vUnzip8x16(a, a).val[0]); }

// Channels of 16 four-byte pixels as floats, four pixels a vector.
struct RgbF {
    VF32x4 r[4], g[4], b[4];
};
template <int Shift> inline VF32x4 byteF(V32x4 p) {
    V32x4 q = p;
    if constexpr (Shift != 0) q = vShr32x4<Shift>(p);
    return vToF32x4(vAsS32x4(vAs32x4(vAnd8x16(vAs8x16(q), vAs8x16(vDup32x4(0xFF))))));
}
template <In I> inline RgbF loadRgbF(const u8* s, i32 x) {
    RgbF c;
    for (int q = 0; q < 4; ++q) {
        const V32x4 p = vAs32x4(vLoad8x16(s + 4 * x + 16 * q));
        const VF32x4 c0 = byteF<0>(p), c2 = byteF<16>(p);
        c.g[q] = byteF<8>(p);
        c.r[q] = I == IN_BGRX ? c2 : c0;
        c.b[q] = I == IN_BGRX ? c0 : c2;
    }
    return c;
}
// (r·kr + g·kg) + b·kb, truncated, plus `add`.
inline VS32x4 weightedF(VF32x4 r, VF32x4 g, VF32x4 b, float kr, float kg, float kb, int add) {
    const VF32x4 s = vAddF32x4(vAddF32x4(vMulF32x4(r, vDupF32x4(kr)), vMulF32x4(g, vDupF32x4(kg))),
                               vMulF32x4(b, vDupF32x4(kb)));
    return vAddS32x4(vTruncF32x4(s), vDupS32x4(add));
}
inline V8x16 floatSum(const RgbF& c, float kr, float kg, float kb) {
    VS32x4 q[4];
    for (int i = 0; i < 4; ++i) q[i] = weightedF(c.r[i], c.g[i], c.b[i], kr, kg, kb, 0);
    return vQNarrowPairUS16x8(vQNarrowPairS32x4(q[0], q[1]), vQNarrowPairS32x4(q[2], q[3]));
}
// The same for the 8 even pixels, plus `add`, clamped to bytes.
inline V8x8 floatSumEvens(const RgbF& c, float kr, float kg, float kb, int add) {
    VS32x4 q[2];
    for (int h = 0; h < 2; ++h)
        q[h] = weightedF(vUnzipF32x4(c.r[2 * h], c.r[2 * h + 1]).val[0],
                         vUnzipF32x4(c.g[2 * h], c.g[2 * h + 1]).val[0],
                         vUnzipF32x4(c.b[2 * h], c.b[2 * h + 1]).val[0], kr, kg, kb, add);
    return vQNarrowUS16x8(vQNarrowPairS32x4(q[0], q[1]));
}

// Integer luma of 16 four-byte pixels: the weighted sum of each pixel's bytes.
template <In I> inline V8x16 lumaInt4(const u8* s, i32 x) {
    static const u8 kBgrx[4] = {7, 38, 19, 0}, kRgbx[4] = {19, 38, 7, 0};
    const V16x8x2 t = vDot4x8x16(s + 4 * x, I == IN_BGRX ? kBgrx : kRgbx);
    return vNarrowPair16x8(vShr16x8<6>(t.val[0]), vShr16x8<6>(t.val[1]));
}

template <In I, Scale S, Dst D> inline void rgbGroup(const u8* s, const OutRows& o, i32 x) {
    V8x16 y;
    V8x8 u = vDup8x8(0), v = vDup8x8(0);
    V8x16 u16 = vDup8x16(0), v16 = vDup8x16(0);
    // Packed rows carry their chroma in the luma row itself.
    const bool chroma = isPacked(D) || o.c0 != nullptr;
    if (S != SC_FLOAT && inBytes(I) == 4 && !chroma) {
        // Rows without chroma need no channel split.
        vStore8x16(o.y + x, lumaInt4<I>(s, x));
        return;
    }
    if constexpr (S == SC_FLOAT) {
        static_assert(inBytes(I) == 4, "the float rule's vector steps read four-byte pixels");
        const RgbF c = loadRgbF<I>(s, x);
        y = floatSum(c, 0.299f, 0.587f, 0.114f);
        if (chroma) {
            u = floatSumEvens(c, -0.1678f, -0.3313f, 0.5f, 128);
            v = floatSumEvens(c, 0.5f, -0.4187f, -0.0813f, 128);
        }
    } else {
        const Rgb8 c = loadRgb<I>(s, x);
        y = inBytes(I) == 4 ? lumaInt4<I>(s, x) : lumaInt(c);
        if (chroma && D == D_I444VU) {
            V8x8 ul, uh, vl, vh;
            chromaInt<S>(vLow8x16(c.r), vLow8x16(c.b), vLow8x16(y), &ul, &vl);
            chromaInt<S>(vHigh8x16(c.r), vHigh8x16(c.b), vHigh8x16(y), &uh, &vh);
            u16 = vCombine8x8(ul, uh);
            v16 = vCombine8x8(vl, vh);
        } else if (chroma) {
            chromaInt<S>(evens(c.r), evens(c.b), evens(y), &u, &v);
        }
    }
    if (isPacked(D)) {
        const bool uFirst = D == D_YUYV || D == D_UYVY;
        const V8x16 ch = vZip8x16(vCombine8x8(uFirst ? u : v, uFirst ? u : v),
                                  vCombine8x8(uFirst ? v : u, uFirst ? v : u))
                             .val[0];
        V8x16x2 t;
        t.val[0] = (D == D_YUYV || D == D_YVYU) ? y : ch;
        t.val[1] = (D == D_YUYV || D == D_YVYU) ? ch : y;
        vStore2x8x16(o.y + 2 * x, t);
        return;
    }
    vStore8x16(o.y + x, y);
    if (!o.c0) return;
    switch (D) {
    case D_I420:
    case D_I422:
        vStore8x8(o.c0 + x / 2, u);
        vStore8x8(o.c1 + x / 2, v);
        break;
    case D_NV12:
    case D_NV16:
    case D_NV21: {
        V8x8x2 t;
        t.val[0] = D == D_NV21 ? v : u;
        t.val[1] = D == D_NV21 ? u : v;
        vStore2x8x8(o.c0 + x, t);
        break;
    }
    default:
        vStore8x16(o.c0 + x, v16);
        vStore8x16(o.c1 + x, u16);
        break;
    }
}

// Float rule into V,U pairs: 8 pixels, 4 pairs, in single precision.
template <In I> inline void floatGroup8(const u8* s, const OutRows& o, i32 x) {
    VS32x4 q[2];
    VF32x4 r[2], g[2], b[2];
    for (int k = 0; k < 2; ++k) {
        const V32x4 p = vAs32x4(vLoad8x16(s + 4 * x + 16 * k));
        const VF32x4 c0 = byteF<0>(p), c2 = byteF<16>(p);
        g[k] = byteF<8>(p);
        r[k] = I == IN_BGRX ? c2 : c0;
        b[k] = I == IN_BGRX ? c0 : c2;
        q[k] = weightedF(r[k], g[k], b[k], 0.299f, 0.587f, 0.114f, 0);
    }
    const V8x8 y = vQNarrowUS16x8(vQNarrowPairS32x4(q[0], q[1]));
    vStore8x8(o.y + x, y);
    if (!o.c0) return;
    const VF32x4 er = vUnzipF32x4(r[0], r[1]).val[0], eg = vUnzipF32x4(g[0], g[1]).val[0],
                 eb = vUnzipF32x4(b[0], b[1]).val[0];
    const VS32x4 u = weightedF(er, eg, eb, -0.1678f, -0.3313f, 0.5f, 128);
    const VS32x4 v = weightedF(er, eg, eb, 0.5f, -0.4187f, -0.0813f, 128);
    // Lanes 0..3 of the narrowed V and U, zipped to V,U pairs.
    const V8x16 vu = vQNarrowPairUS16x8(vQNarrowPairS32x4(v, v), vQNarrowPairS32x4(u, u));
    vStore8x8(o.c0 + x, vLow8x16(vZip8x16(vu, vExt8x16<8>(vu, vu)).val[0]));
}

template <In I, Scale S, Dst D, bool Vec> void rgbRow(const u8* s, const OutRows& o, i32 w) {
    // Float: the vector steps cover 8 * (((w - 9) >> 3) + 1) pixels of rows wider than 8.
    const i32 single = S == SC_FLOAT ? (w > 8 ? 8 * (((w - 9) >> 3) + 1) : 0) : 0;
    i32 x = 0;
    if (Vec) {
        const i32 end = S == SC_FLOAT ? single : w;
        for (; x + 16 <= end; x += 16) rgbGroup<I, S, D>(s, o, x);
        if constexpr (S == SC_FLOAT && D == D_NV21) {
            if (x + 8 <= end) {
                floatGroup8<I>(s, o, x);
                x += 8;
            }
        }
    }
    rgbTail<I, S, D>(s, o, x, w, single);
}

template <In I, Scale S, Dst D, bool Vec>
i32 rgbToYuv(const PlaneImage* src, PlaneImage* dst, u32 sc, u32 dc, i32 minW, i32 minH) {
    const int rc = cvtCheck(src, dst, sc, dc, minW, minH);
    if (rc != 0) return rc;
    const i32 w = dst->width, h = dst->height;
    for (i32 y = 0; y < h; ++y) {
        OutRows o{cvtRow(dst->plane[0], dst->pitch[0], y), nullptr, nullptr};
        if (isPacked(D)) {
            o.c0 = o.y;
        } else if (!isHalf(D) || ((y & 1) == 0 && y + 1 < h)) {
            const i32 cy = isHalf(D) ? y / 2 : y;
            o.c0 = cvtRow(dst->plane[1], dst->pitch[1], cy);
            o.c1 = (D == D_NV12 || D == D_NV21 || D == D_NV16)
                       ? nullptr
                       : cvtRow(dst->plane[2], dst->pitch[2], cy);
        }
        rgbRow<I, S, D, Vec>(cvtRow(src->plane[0], src->pitch[0], y), o, w);
    }
    return 0;
}

}  // namespace

#define RGB_KERNEL(S, D, IN, SCALE, DST, MINW, MINH) \
    i32 imgCvt_##S##_##D(const PlaneImage* s, PlaneImage* d) { \
        return rgbToYuv<IN, SCALE, DST, true>(s, d, 0x##S, 0x##D, MINW, MINH); \
    } \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* s, PlaneImage* d) { \
        return rgbToYuv<IN, SCALE, DST, false>(s, d, 0x##S, 0x##D, MINW, MINH); \
    }

RGB_KERNEL(0201, 0601, IN_BGR, SC_INT, D_I420, 2, 2)
RGB_KERNEL(0204, 0601, IN_RGB, SC_INT, D_I420, 2, 2)
RGB_KERNEL(0201, 0501, IN_BGR, SC_INT, D_YUYV, 2, 1)
RGB_KERNEL(0204, 0501, IN_RGB, SC_INT, D_YUYV, 2, 1)
RGB_KERNEL(0305, 0501, IN_RGBX, SC_INT, D_YUYV, 2, 1)
RGB_KERNEL(0201, 0502, IN_BGR, SC_INT, D_YVYU, 2, 1)
RGB_KERNEL(0204, 0502, IN_RGB, SC_INT, D_YVYU, 2, 1)
RGB_KERNEL(0201, 0503, IN_BGR, SC_INT, D_UYVY, 2, 1)
RGB_KERNEL(0204, 0503, IN_RGB, SC_INT, D_UYVY, 2, 1)
RGB_KERNEL(0201, 0504, IN_BGR, SC_INT, D_VYUY, 2, 1)
RGB_KERNEL(0204, 0504, IN_RGB, SC_INT, D_VYUY, 2, 1)
RGB_KERNEL(0201, 0603, IN_BGR, SC_INT, D_I422, 2, 1)
RGB_KERNEL(0204, 0603, IN_RGB, SC_INT, D_I422, 2, 1)
RGB_KERNEL(0204, 0608, IN_RGB, SC_INT, D_I444VU, 1, 1)
RGB_KERNEL(0201, 0801, IN_BGR, SC_INT, D_NV12, 2, 2)
RGB_KERNEL(0204, 0801, IN_RGB, SC_INT, D_NV12, 2, 2)
RGB_KERNEL(0201, 0802, IN_BGR, SC_INT, D_NV21, 2, 2)
RGB_KERNEL(0204, 0802, IN_RGB, SC_INT, D_NV21, 2, 2)
RGB_KERNEL(0302, 0802, IN_BGRX, SC_FLOAT, D_NV21, 2, 2)
RGB_KERNEL(0305, 0802, IN_RGBX, SC_FLOAT, D_NV21, 2, 2)
RGB_KERNEL(0302, 0801, IN_BGRX, SC_INT, D_NV12, 2, 2)
RGB_KERNEL(0305, 0801, IN_RGBX, SC_INT, D_NV12, 2, 2)
RGB_KERNEL(0302, 0601, IN_BGRX, SC_INT, D_I420, 2, 2)
RGB_KERNEL(0305, 0601, IN_RGBX, SC_INT, D_I420, 2, 2)
RGB_KERNEL(0302, 0803, IN_BGRX, SC_1_7, D_NV16, 2, 2)
RGB_KERNEL(0305, 0803, IN_RGBX, SC_9_23, D_NV16, 2, 2)

PLN_CVT_BAND(0201, 0601)
PLN_CVT_BAND(0204, 0601)
PLN_CVT_BAND(0201, 0501)
PLN_CVT_BAND(0201, 0801)
PLN_CVT_BAND(0201, 0802)
PLN_CVT_BAND(0302, 0802)
PLN_CVT_BAND(0305, 0802)
PLN_CVT_BAND(0302, 0801)
PLN_CVT_BAND(0305, 0801)
PLN_CVT_BAND(0302, 0601)
PLN_CVT_BAND(0305, 0601)
PLN_CVT_BAND(0302, 0803)
PLN_CVT_BAND(0305, 0803)
