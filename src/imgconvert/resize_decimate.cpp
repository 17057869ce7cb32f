// Packed 4:2:2 decimators: samples kept without interpolation, into three
// planes of equal size or into contiguous 4:2:2 planes.
#include "imgconvert/imgresize.h"

#include "simd.h"

using namespace pln;

namespace resize_scalar {

void decimate444Row(const u8* src, u8* y, u8* u, u8* v, i64 n) {
    for (i64 x = 0; x < n; ++x) {
        y[x] = src[8 * x];
        u[x] = src[8 * x + 1];
        v[x] = src[8 * x + 3];
    }
}

void decimate422Row(const u8* src, u8* y, u8* u, u8* v, i64 groups) {
    for (i64 g = 0; g < groups; ++g) {
        y[2 * g] = src[8 * g];
        y[2 * g + 1] = src[8 * g + 4];
        u[g] = src[8 * g + 1];
        v[g] = src[8 * g + 3];
    }
}

}  // namespace resize_scalar

namespace {

// Byte k of each of the eight 8-byte groups in 64 source bytes: lanes 0..7
// from `pick` bytes of the first 32 and the next 32.
struct Picker {
    V8x16 lo, hi;
};

Picker picker(int first, int second) {
    alignas(16) u8 a[16], b[16];
    for (int i = 0; i < 16; ++i) a[i] = b[i] = 0xFF;
    for (int g = 0; g < 4; ++g) {
        a[g] = static_cast<u8>(8 * g + first);
        b[4 + g] = static_cast<u8>(8 * g + first);
        if (second >= 0) {
            a[8 + g] = static_cast<u8>(8 * g + second);
            b[12 + g] = static_cast<u8>(8 * g + second);
        }
    }
    return Picker{vLoad8x16(a), vLoad8x16(b)};
}

inline V8x16 pick(const V8x16x2& t0, const V8x16x2& t1, const Picker& p) {
    return vOr8x16(vTable2x8x16(t0, p.lo), vTable2x8x16(t1, p.hi));
}

inline void load64(const u8* s, V8x16x2* t0, V8x16x2* t1) {
    t0->val[0] = vLoad8x16(s);
    t0->val[1] = vLoad8x16(s + 16);
    t1->val[0] = vLoad8x16(s + 32);
    t1->val[1] = vLoad8x16(s + 48);
}

// Eight output columns per step from 64 source bytes.
void decimate444Row(const u8* src, u8* y, u8* u, u8* v, i64 n) {
    const Picker yu = picker(0, 1), vv = picker(3, -1);
    i64 x = 0;
    for (; x + 8 <= n; x += 8) {
        V8x16x2 t0, t1;
        load64(src + 8 * x, &t0, &t1);
        const V8x16 a = pick(t0, t1, yu);
        vStore8x8(y + x, vLow8x16(a));
        vStore8x8(u + x, vHigh8x16(a));
        vStore8x8(v + x, vLow8x16(pick(t0, t1, vv)));
    }
    if (n > x) resize_scalar::decimate444Row(src + 8 * x, y + x, u + x, v + x, n - x);
}

// Eight groups per step: bytes 0 and 4 as luma, 1 and 3 as chroma.
void decimate422Row(const u8* src, u8* y, u8* u, u8* v, i64 groups) {
    const Picker y0y2 = picker(0, 4), uv = picker(1, 3);
    i64 g = 0;
    for (; g + 8 <= groups; g += 8) {
        V8x16x2 t0, t1;
        load64(src + 8 * g, &t0, &t1);
        const V8x16 a = pick(t0, t1, y0y2);
        const V8x16 second = vCombine8x8(vHigh8x16(a), vHigh8x16(a));
        vStore8x16(y + 2 * g, vZip8x16(a, second).val[0]);
        const V8x16 c = pick(t0, t1, uv);
        vStore8x8(u + g, vLow8x16(c));
        vStore8x8(v + g, vHigh8x16(c));
    }
    if (groups > g) resize_scalar::decimate422Row(src + 8 * g, y + 2 * g, u + g, v + g, groups - g);
}

}  // namespace

i32 imgDecimatePacked422To444(const u8* src, i64 srcPitch, i64 srcW, i64 srcH, u8* dstY, i64 pitchY,
                              u8* dstU, i64 pitchU, u8* dstV, i64 pitchV, const i32* rect) {
    if (!src || !dstY || !dstU || !dstV) return -1;
    const i64 cols = srcW / 4, rows = srcH / 2;
    i64 left = 0, top = 0, right = cols - 1, bottom = rows - 1;
    if (rect) {
        left = rect[0];
        top = rect[1];
        right = rect[2];
        bottom = rect[3];
    }
    const i64 start = left & ~i64{1};
    if (top > bottom || right < start) return 0;
    // A rectangle must keep to the output grid of the source.
    if (start < 0 || top < 0 || right >= cols || bottom >= rows) return -2;
    for (i64 y = top; y <= bottom; ++y) {
        decimate444Row(src + 2 * y * srcPitch + 8 * start, dstY + y * pitchY + start,
                       dstU + y * pitchU + start, dstV + y * pitchV + start, right + 1 - start);
    }
    return 0;
}

i32 imgDecimatePacked422ToPlanar422(const u8* src, i64 srcPitch, i64 srcW, i64 srcH, u8* dstY,
                                    i64 reserved, u8* dstU, i64 groups, u8* dstV) {
    (void)reserved;
    if (!src || !dstY || !dstU || !dstV) return -1;
    if (srcW < 0 || srcH < 0) return -2;
    // A group is four source pixels of the row.
    if (groups < 0 || groups > srcW / 4) return -2;
    for (i64 r = 0; r < srcH / 2; ++r) {
        decimate422Row(src + 2 * r * srcPitch, dstY + r * 2 * groups, dstU + r * groups,
                       dstV + r * groups, groups);
    }
    return 0;
}
