// Resize front: picks a resizer by format and lends it a scratch buffer; and
// the area-average resize into grey.
#include "resizefront.h"

#include <algorithm>
#include <climits>

#include "image.h"
#include "imgconvert/imgresize.h"
#include "numeric.h"
#include "pixfmt.h"
#include "simd.h"
#include "vzbase.h"

using namespace pln;

namespace {

enum Resizer { RS_NONE, RS_PACKED, RS_PACKED_GREY, RS_CONVERT, RS_PLANAR, RS_SEMI, RS_SEMI_UV };

// Resizer and scratch bytes for a pair of formats; RS_NONE when no resizer
// serves the pair (different non-grey formats included).
Resizer pickResizer(u32 srcFmt, u32 dstFmt, i64 W, i64* bytes) {
    const PixFormatInfo* f = pixFormatInfo(srcFmt);
    if (dstFmt == 0x701) {
        if (!pixFormatServes(srcFmt, OPF_RESIZE_GREY)) return RS_NONE;
        if (f->family == FAM_PACKED422) {
            *bytes = 10000 + 68 * W;
            return RS_PACKED_GREY;
        }
        *bytes = 32 * W;
        return RS_CONVERT;
    }
    if (srcFmt != dstFmt || !pixFormatServes(srcFmt, OPF_RESIZE)) return RS_NONE;
    switch (f->family) {
    case FAM_PACKED422: *bytes = 68 * W; return RS_PACKED;
    case FAM_PLANAR: *bytes = (33 * W) & ~i64{1}; return RS_PLANAR;
    case FAM_SEMI: *bytes = (33 * W) & ~i64{1}; return f->vFirst ? RS_SEMI : RS_SEMI_UV;
    default: return RS_NONE;
    }
}

struct Intervals {
    i64* x;  // dstW + 1 column bounds
    i64* y;  // dstH + 1 row bounds
};

// X[i] = trunc(i * n / m) + 1, the last bound no further than n.
void fillBounds(i64* t, i32 n, i32 m) {
    const double q = static_cast<double>(n) / static_cast<double>(m);
    for (i32 i = 0; i <= m; ++i) t[i] = cvtF64ToI64(static_cast<double>(i) * q) + 1;
    t[m] = std::min<i64>(t[m], n);
}

// Source span [*a, *a + *c) of pixel i; an empty interval takes the nearest
// source sample, the one at its start (or the last one).
inline void span(const i64* t, i32 i, i32 n, i64* a, i64* c) {
    i64 lo = t[i], hi = std::min<i64>(t[i + 1], n);
    if (hi <= lo) {
        lo = std::min<i64>(lo, n - 1);
        hi = lo + 1;
    }
    *a = lo;
    *c = hi - lo;
}

i64 areaSum(const u8* src, i32 pitch, i64 x, i64 cx, i64 y, i64 cy) {
    i64 sum = 0;
    for (i64 r = y; r < y + cy; ++r) {
        const u8* row = src + r * pitch + x;
        for (i64 c = 0; c < cx; ++c) sum += row[c];
    }
    return sum;
}

// The same sum with one 16-byte load per row: lanes past cx are masked off,
// pair sums gather in 16-bit lanes (flushed to 32 bits before they can wrap).
// Needs cx <= 16 and 16 readable bytes from x in every row.
i64 areaSumVector(const u8* src, i32 pitch, i64 x, i64 cx, i64 y, i64 cy) {
    alignas(16) static const u8 kMask[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    };
    const V8x16 mask = vLoad8x16(kMask + 16 - cx);
    V32x4 total = vDup32x4(0);
    const u8* row = src + y * pitch + x;
    for (i64 done = 0; done < cy;) {
        const i64 n = std::min<i64>(cy - done, 128);  // 128 * 510 < 65536
        V16x8 acc = vDup16x8(0);
        for (i64 r = 0; r < n; ++r, row += pitch) {
            acc = vAdd16x8(acc, vPairAdd8x16(vAnd8x16(vLoad8x16(row), mask)));
        }
        total = vAdd32x4(total, vAdd32x4(vWidenLow16x8(acc), vWidenHigh16x8(acc)));
        done += n;
    }
    alignas(16) u32 lanes[4];
    vStore32x4(lanes, total);
    return i64{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

int resizeConvert(const PlaneImage* src, PlaneImage* dst, bool vector) {
    if (!src || !dst) return 1;
    const i32 srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (srcW <= 0 || srcH <= 0 || !src->plane[0] || !dst->plane[0]) return 1;

    const i64 entries = i64{dstW} + 1 + dstH + 1;
    i64* block = static_cast<i64*>(VzMemAlloc(nullptr, entries * 8));
    if (!block) return PLN_ERR_NOMEM;
    VzMemSet(block, 0, entries * 8);
    Intervals t{block, block + dstW + 1};
    fillBounds(t.x, srcW, dstW);
    fillBounds(t.y, srcH, dstH);

    // Grouped pixels (whole groups of 8 when the reduction is at most 16)
    // multiply by a single-precision reciprocal; the rest divide exactly.
    const i32 grouped = i64{srcW} <= 16 * i64{dstW} ? dstW & ~7 : 0;
    const u8* s = src->plane[0];
    for (i32 j = 0; j < dstH; ++j) {
        i64 y, cy;
        span(t.y, j, srcH, &y, &cy);
        u8* out = dst->plane[0] + static_cast<i64>(j) * dst->pitch[0];
        for (i32 i = 0; i < dstW; ++i) {
            i64 x, cx;
            span(t.x, i, srcW, &x, &cx);
            if (i < grouped) {
                const bool fits = vector && cx <= 16 && x + 16 <= srcW;
                const i64 sum = fits ? areaSumVector(s, src->pitch[0], x, cx, y, cy)
                                     : areaSum(s, src->pitch[0], x, cx, y, cy);
                const float m = static_cast<float>(1.0 / static_cast<double>(cx * cy));
                out[i] = satU8FromU32(cvtF32ToU32(static_cast<float>(sum) * m));
            } else {
                out[i] = static_cast<u8>(areaSum(s, src->pitch[0], x, cx, y, cy) / (cx * cy));
            }
        }
    }
    VzMemFree(nullptr, block);
    return 0;
}

}  // namespace

int imgResizeConvert(const PlaneImage* src, PlaneImage* dst) {
    return resizeConvert(src, dst, true);
}

#ifdef PLN_TEST_HOOKS
int imgResizeConvertScalar(const PlaneImage* src, PlaneImage* dst) {
    return resizeConvert(src, dst, false);
}

bool imgResizeConvertIntervals(i32 n, i32 m, i32* first, i32* count) {
    i64* t = static_cast<i64*>(VzMemAlloc(nullptr, (i64{m} + 1) * 8));
    if (!t) return false;
    fillBounds(t, n, m);
    for (i32 i = 0; i < m; ++i) {
        i64 a, c;
        span(t, i, n, &a, &c);
        first[i] = static_cast<i32>(a);
        count[i] = static_cast<i32>(c);
    }
    VzMemFree(nullptr, t);
    return true;
}
#endif

int imgResizeFront(const PlaneImage* src, const IRect* srcRect, PlaneImage* dst,
                   const IRect* dstRect, MemMgr mgr) {
    if (!src || !dst) return PLN_ERR_ARG;
    PlaneImage s = *src, d = *dst;
    int rc = imgApplyRect(&s, srcRect);
    if (rc != PLN_OK) return rc;
    rc = imgApplyRect(&d, dstRect);
    if (rc != PLN_OK) return rc;

    i64 bytes = 0;
    const Resizer which = pickResizer(s.format, d.format, d.width, &bytes);
    // Two different formats (other than into grey) have no resizer either:
    // refused, not reported as done.
    if (which == RS_NONE) return PLN_ERR_FORMAT;
    if (bytes > INT32_MAX) return PLN_ERR_NOMEM;
    // An empty destination still gets a (small) buffer: the resizers return 0.
    void* scratch = VzMemAlloc(mgr, std::max<i64>(bytes, 16));
    if (!scratch) return PLN_ERR_NOMEM;
    const i32 size = static_cast<i32>(std::max<i64>(bytes, 0));

    switch (which) {
    case RS_PACKED:
        rc = imgResizePacked422(static_cast<i32*>(scratch), size, s.plane[0], s.width, s.height,
                                s.pitch[0], d.plane[0], d.width, d.height, d.pitch[0]);
        break;
    case RS_PACKED_GREY:
        rc = imgResizePacked422ToGray(static_cast<u16*>(scratch), size, s.plane[0], s.width,
                                      s.height, s.pitch[0], d.plane[0], d.width, d.height,
                                      d.pitch[0]);
        break;
    case RS_CONVERT: rc = imgResizeConvert(&s, &d); break;
    case RS_PLANAR: rc = imgResizePlanar(static_cast<u8*>(scratch), size, &s, &d); break;
    case RS_SEMI: rc = imgResizeSemiPlanar(static_cast<u8*>(scratch), size, &s, &d); break;
    case RS_SEMI_UV: rc = imgResizeSemiPlanarUV(static_cast<u8*>(scratch), size, &s, &d); break;
    default: break;
    }
    VzMemFree(mgr, scratch);
    return rc;
}
