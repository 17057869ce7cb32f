// Colour to hue, saturation and lightness bytes. Both quotients go through
// the reciprocal table and a shift by 16; the 8-pixel form computes the same
// rule on vector lanes, only its two table lookups are made lane by lane.
//
// The hue goes round its circle of 256 steps: the sixth between magenta and
// red, where the formula gives -42..-1, wraps to 214..255.
#include <cstring>

#include "cvt_internal.h"
#include "simd.h"

using namespace pln;

namespace {

constexpr u16 reciprocal(int i) { return i < 2 ? 65535 : static_cast<u16>(65536 / i); }

}  // namespace

extern const u16 HlsReciprocalTable[256];
const u16 HlsReciprocalTable[256] = {
#define R4(i) reciprocal(i), reciprocal((i) + 1), reciprocal((i) + 2), reciprocal((i) + 3)
#define R16(i) R4(i), R4((i) + 4), R4((i) + 8), R4((i) + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R4
};

void imgRgbToHlsPixel(u32 b, u32 g, u32 r, u8* out) {
    const int B = static_cast<int>(b), G = static_cast<int>(g), R = static_cast<int>(r);
    const int mx = G > R ? (G > B ? G : B) : (R > B ? R : B);
    const int mn = G < R ? (G < B ? G : B) : (R < B ? R : B);
    const int L = (mx + mn + 1) >> 1;
    out[2] = static_cast<u8>(L);
    if (mx == mn) {
        out[0] = 170;
        out[1] = 0;
        return;
    }
    const int d = mx - mn, sum = mx + mn, q = L < 128 ? sum : 510 - sum;
    const u32 s =
        ((static_cast<u32>(d) * 255 + static_cast<u32>(q >> 1)) * HlsReciprocalTable[q]) >> 16;
    out[1] = static_cast<u8>(s > 255 ? 255 : s);
    int offset, term;
    if (G >= R && G >= B) {
        offset = 85;
        term = R - B;
    } else if (R >= B) {
        offset = 0;
        term = B - G;
    } else {
        offset = 170;
        term = G - R;
    }
    const i32 h = offset - (((d >> 1) + 42 * term) * static_cast<i32>(HlsReciprocalTable[d]) >> 16);
    out[0] = static_cast<u8>(h & 255);
}

void imgRgbToHls8Planar(u8* out, const u8* bp, const u8* gp, const u8* rp) {
    const V16x8 b = vWiden8x8(vLoad8x8(bp)), g = vWiden8x8(vLoad8x8(gp)),
                r = vWiden8x8(vLoad8x8(rp));
    const V16x8 mx = vMax16x8(vMax16x8(b, g), r), mn = vMin16x8(vMin16x8(b, g), r);
    const V16x8 sum = vAdd16x8(mx, mn), d = vSub16x8(mx, mn);
    const V16x8 L = vRshr16x8<1>(sum);
    const V16x8 dark = vCmpGtS16x8(vDupS16x8(128), vAsS16x8(L));
    const V16x8 q = vSelect16x8(dark, sum, vSub16x8(vDup16x8(510), sum));

    // The two lookups, lane by lane.
    u16 qs[8], ds[8];
    vStore16x8(qs, q);
    vStore16x8(ds, d);
    u32 tq[8];
    i32 td[8];
    for (int i = 0; i < 8; ++i) {
        tq[i] = HlsReciprocalTable[qs[i]];
        td[i] = HlsReciprocalTable[ds[i]];
    }

    // S = ((d * 255 + (q >> 1)) * T[q]) >> 16 on 32-bit lanes.
    const V16x8 sn = vAdd16x8(vMul16x8(d, vDup16x8(255)), vShr16x8<1>(q));
    const V32x4 s0 = vShr32x4<16>(vMul32x4(vWidenLow16x8(sn), vLoad32x4(tq)));
    const V32x4 s1 = vShr32x4<16>(vMul32x4(vWidenHigh16x8(sn), vLoad32x4(tq + 4)));
    const V8x8 S = vQNarrow16x8(vNarrowPair32x4(s0, s1));

    // Maximum channel: G on ties with either, then R over B.
    const VS16x8 bs = vAsS16x8(b), gs = vAsS16x8(g), rs = vAsS16x8(r);
    const V16x8 isG = vAs16x8(vAnd8x16(vAs8x16(vCmpGeS16x8(gs, rs)), vAs8x16(vCmpGeS16x8(gs, bs))));
    const V16x8 isR = vCmpGeS16x8(rs, bs);
    const VS16x8 term = vAsS16x8(
        vSelect16x8(isG, vAs16x8(vSubS16x8(rs, bs)),
                    vSelect16x8(isR, vAs16x8(vSubS16x8(bs, gs)), vAs16x8(vSubS16x8(gs, rs)))));
    const VS16x8 offset = vAsS16x8(
        vSelect16x8(isG, vDup16x8(85), vSelect16x8(isR, vDup16x8(0), vDup16x8(170))));
    const VS16x8 hn = vAddS16x8(vAsS16x8(vShr16x8<1>(d)), vMulS16x8(term, vDupS16x8(42)));
    const VS32x4 h0 = vShrS32x4<16>(vMulS32x4(vWidenLowS16x8(hn), vLoadS32x4(td)));
    const VS32x4 h1 = vShrS32x4<16>(vMulS32x4(vWidenHighS16x8(hn), vLoadS32x4(td + 4)));
    const VS16x8 hs = vSubS16x8(offset, vQNarrowPairS32x4(h0, h1));

    // Grey lanes: H 170, S 0. The plain narrow wraps -42..-1 round the circle.
    const V16x8 grey = vCmpGtS16x8(vDupS16x8(1), vAsS16x8(d));
    const V8x8 H = vNarrow16x8(vSelect16x8(grey, vDup16x8(170), vAs16x8(hs)));
    const V8x8 Sg = vNarrow16x8(vSelect16x8(grey, vDup16x8(0), vWiden8x8(S)));

    u8 hb[8], sb[8], lb[8];
    vStore8x8(hb, H);
    vStore8x8(sb, Sg);
    vStore8x8(lb, vNarrow16x8(L));
    for (int i = 0; i < 8; ++i) {
        out[3 * i] = hb[i];
        out[3 * i + 1] = sb[i];
        out[3 * i + 2] = lb[i];
    }
}

void imgRgbToHls8(const u8* in, u8* out) {
    u8 b[8], g[8], r[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = in[3 * i];
        g[i] = in[3 * i + 1];
        r[i] = in[3 * i + 2];
    }
    imgRgbToHls8Planar(out, b, g, r);
}

namespace {

// Pixel x of a source row as B, G, R.
struct Bgr24 {
    static void at(const u8* row, i32 x, u8* b, u8* g, u8* r) {
        *b = row[3 * x];
        *g = row[3 * x + 1];
        *r = row[3 * x + 2];
    }
};
// 5-6-5 words; RedHigh: red in bits 15..11 (0x105), else blue there (0x101).
template <bool RedHigh> struct Word565 {
    static void at(const u8* row, i32 x, u8* b, u8* g, u8* r) {
        const u32 w = static_cast<u32>(row[2 * x]) | static_cast<u32>(row[2 * x + 1]) << 8;
        const u8 hi = static_cast<u8>((w >> 11) << 3), lo = static_cast<u8>((w & 31) << 3);
        *g = static_cast<u8>(((w >> 5) & 63) << 2);
        *r = RedHigh ? hi : lo;
        *b = RedHigh ? lo : hi;
    }
};

int checkImage(const void* src, const void* dst, i32 width, i32 height) {
    if (!src || !dst) return -1;
    if (width < 3 || height < 3) return -2;
    return 0;
}

template <class P>
i32 rowsToHls(const u8* src, u8* dst, i32 height, i32 width, i32 srcPitch, i32 dstPitch) {
    const int rc = checkImage(src, dst, width, height);
    if (rc != 0) return rc;
    for (i32 y = 0; y < height; ++y) {
        const u8* s = cvtRow(src, srcPitch, y);
        u8* d = cvtRow(dst, dstPitch, y);
        i32 x = 0;
        for (; width - x > 8; x += 8) {
            u8 b[8], g[8], r[8];
            for (int i = 0; i < 8; ++i) P::at(s, x + i, &b[i], &g[i], &r[i]);
            imgRgbToHls8Planar(d + 3 * x, b, g, r);
        }
        for (; x < width; ++x) {
            u8 b, g, r;
            P::at(s, x, &b, &g, &r);
            imgRgbToHlsPixel(b, g, r, d + 3 * x);
        }
    }
    return 0;
}

inline u8 yuvChannel(int y, int a, int ka, int b, int kb) {
    return satU8((16384 * y + ka * a + kb * b + 8192) >> 14);
}

}  // namespace

i32 imgRgbToHls(const u8* src, u8* dst, i32 height, i32 width, i32 srcPitch, i32 dstPitch) {
    return rowsToHls<Bgr24>(src, dst, height, width, srcPitch, dstPitch);
}

i32 imgRgb565ToHls(const u16* src, u8* dst, i32 height, i32 width, i32 srcPitch, i32 dstPitch) {
    return rowsToHls<Word565<true>>(reinterpret_cast<const u8*>(src), dst, height, width, srcPitch,
                                    dstPitch);
}

i32 imgBgr565ToHls(const u16* src, u8* dst, i32 height, i32 width, i32 srcPitch, i32 dstPitch) {
    return rowsToHls<Word565<false>>(reinterpret_cast<const u8*>(src), dst, height, width, srcPitch,
                                     dstPitch);
}

// Row pairs share a chroma row. An odd last row or column takes the nearest
// chroma sample that floor-sized planes hold.
i32 imgYuv420ToHls(const u8* yp, const u8* up, const u8* vp, i32 width, i32 height, u8* dst,
                   i32 yPitch, i32 chromaPitch, i32 dstPitch) {
    if (!yp || !up || !vp || !dst) return -1;
    if (width < 3 || height < 3) return -2;
    const i32 lastRow = height / 2 - 1, lastSample = width / 2 - 1;
    for (i32 y = 0; y < height; ++y) {
        const i32 cy = y / 2 < lastRow ? y / 2 : lastRow;
        const u8* yr = cvtRow(yp, yPitch, y);
        const u8* ur = cvtRow(up, chromaPitch, cy);
        const u8* vr = cvtRow(vp, chromaPitch, cy);
        u8* d = cvtRow(dst, dstPitch, y);
        u8 b[8], g[8], r[8];
        auto colour = [&](i32 x, int k) {
            const i32 ci = x / 2 < lastSample ? x / 2 : lastSample;
            const int u = ur[ci] - 128, v = vr[ci] - 128, Y = yr[x];
            b[k] = yuvChannel(Y, u, 29049, 0, 0);
            g[k] = yuvChannel(Y, v, -11698, u, -5636);
            r[k] = yuvChannel(Y, v, 22987, 0, 0);
        };
        i32 x = 0;
        for (; width - x > 8; x += 8) {
            for (int k = 0; k < 8; ++k) colour(x + k, k);
            imgRgbToHls8Planar(d + 3 * x, b, g, r);
        }
        for (; x < width; ++x) {
            colour(x, 0);
            imgRgbToHlsPixel(b[0], g[0], r[0], d + 3 * x);
        }
    }
    return 0;
}

// Accumulators at 160-byte steps to bytes: clamp((v - 256) / (m - 1), 0, 255),
// the division truncating toward zero. The full 64-bit value is used
// throughout, so groups of 8 and the tail give the same bytes.
void imgNormaliseAccumulators(const i64* first, u8* out, i64 n, i64 m) {
    if (!first || !out || n <= 0 || m <= 1) return;
    const i64 d = m - 1;
    const u8* base = reinterpret_cast<const u8*>(first);
    for (i64 i = 0; i < n; ++i) {
        i64 v;
        std::memcpy(&v, base + 160 * i, sizeof v);
        // v - 256 without overflow: values below 256 give 0 anyway.
        if (v <= 256) {
            out[i] = 0;
            continue;
        }
        const i64 q = (v - 256) / d;
        out[i] = static_cast<u8>(q > 255 ? 255 : q);
    }
}
