// Area downscale of two-plane V,U 4:2:0 images: box means over integer
// boundary tables, exact quotients in pairs of columns and single-precision
// reciprocals in groups of eight.
#include <algorithm>

#include "imgconvert/imgresize.h"
#include "imgconvert/resize_internal.h"
#include "numeric.h"
#include "simd.h"
#include "vzbase.h"

using namespace resize_detail;

namespace {

struct Area {
    const u8* srcY;
    const u8* srcC;
    i32 pitchY, pitchC;
    const i64* xb;
    u8* outY;
    u8* outC;        // null on rows without chroma
    i64 r0, r1;      // luma rows of the band
    i64 c0, c1;      // chroma rows of the band
    i64 lenY, lenC;  // bytes a source row holds (w, w & ~1)
};

// Source columns summed by column at a time: boxes inside such a span take
// their sums from the column sums.
constexpr i64 kSpan = 1024;

// Sums over rows [r0, r1) of each column [c0, c0 + n), n <= kSpan: 16
// columns a vector while they lie inside the row (len bytes), u16 lanes
// flushed every 256 rows; the last columns of a row one by one.
// Sums of the 16 columns from `col` over rows [r0, r1).
void blockSums(const u8* plane, i32 pitch, i64 r0, i64 r1, i64 col, u32* o) {
    using namespace pln;
    V32x4 s0 = vDup32x4(0), s1 = s0, s2 = s0, s3 = s0;
    for (i64 r = r0; r < r1;) {
        const i64 end = std::min(r1, r + 256);
        V16x8 lo = vDup16x8(0), hi = vDup16x8(0);
        for (; r < end; ++r) {
            const V8x16 b = vLoad8x16(rowAt(plane, pitch, r) + col);
            lo = vAdd16x8(lo, vWidenLow8x16(b));
            hi = vAdd16x8(hi, vWidenHigh8x16(b));
        }
        s0 = vAdd32x4(s0, vWidenLow16x8(lo));
        s1 = vAdd32x4(s1, vWidenHigh16x8(lo));
        s2 = vAdd32x4(s2, vWidenLow16x8(hi));
        s3 = vAdd32x4(s3, vWidenHigh16x8(hi));
    }
    vStore32x4(o, s0);
    vStore32x4(o + 4, s1);
    vStore32x4(o + 8, s2);
    vStore32x4(o + 12, s3);
}

void columnSums(const u8* plane, i32 pitch, i64 r0, i64 r1, i64 c0, i64 n, i64 len, u32* out) {
    i64 c = 0;
    for (; c < n && c0 + c + 16 <= len; c += 16) blockSums(plane, pitch, r0, r1, c0 + c, out + c);
    if (c >= n) return;
    // The last columns of a row: the block that ends with the row.
    if (len >= 16) {
        alignas(16) u32 tail[16];
        const i64 start = len - 16;
        blockSums(plane, pitch, r0, r1, start, tail);
        for (; c < n; ++c) out[c] = tail[c0 + c - start];
        return;
    }
    for (; c < n; ++c) {
        u32 sum = 0;
        for (i64 r = r0; r < r1; ++r) sum += rowAt(plane, pitch, r)[c0 + c];
        out[c] = sum;
    }
}

// Column sums of luma columns [y0, yEnd) and of the chroma bytes under
// them, [y0 & ~1, yEnd & ~1), over the band of the current row.
struct SpanSums {
    i64 y0, yEnd, cb0;
    bool ok;
    alignas(16) u32 y[kSpan + 16];
    alignas(16) u32 c[kSpan + 16];
};

u64 sumOf(const u32* v, i64 from, i64 to, i64 step) {
    u64 sum = 0;
    for (i64 i = from; i < to; i += step) sum += v[i];
    return sum;
}

// Single-precision reciprocal of a sample count, as the group means use it.
float reciprocal(u64 count) { return static_cast<float>(1.0 / static_cast<double>(count)); }

// Reciprocals of box counts in a run: neighbouring boxes mostly share their
// count, so one division per change (a count of 0 gives 0).
struct RecipMemo {
    u64 last = 0;
    float lastR = 0;
};

inline float memoReciprocal(RecipMemo* m, u64 n) {
    if (n != m->last) {
        m->last = n;
        m->lastR = reciprocal(n);
    }
    return m->lastR;
}

u8 groupMean(u64 sum, float r) { return pln::cvtF32ToU8Sat(static_cast<float>(sum) * r); }

// Makes `s` cover luma columns [x0, x1) of the current band: column sums
// from x0 over up to kSpan columns; not ok when [x0, x1) is wider.
void spanSums(const Area& a, i64 x0, i64 x1, SpanSums* s) {
    if (s->ok && x0 >= s->y0 && x1 <= s->yEnd) return;
    s->ok = x1 - x0 <= kSpan;
    if (!s->ok) return;
    const i64 end = std::min(a.lenY, x0 + kSpan);
    s->y0 = x0;
    s->yEnd = end;
    s->cb0 = x0 & ~i64{1};
    columnSums(a.srcY, a.pitchY, a.r0, a.r1, x0, end - x0, a.lenY, s->y);
    if (a.outC)
        columnSums(a.srcC, a.pitchC, a.c0, a.c1, s->cb0, (end & ~i64{1}) - s->cb0, a.lenC, s->c);
}

u64 lumaSum(const Area& a, i64 x0, i64 x1) {
    u64 sum = 0;
    for (i64 r = a.r0; r < a.r1; ++r) {
        const u8* s = rowAt(a.srcY, a.pitchY, r);
        for (i64 c = x0; c < x1; ++c) sum += s[c];
    }
    return sum;
}

// Sum of byte `lane` (0 first, 1 second) of the pairs in [b0, b1).
u64 chromaSum(const Area& a, i64 b0, i64 b1, int lane) {
    u64 sum = 0;
    for (i64 r = a.c0; r < a.c1; ++r) {
        const u8* s = rowAt(a.srcC, a.pitchC, r);
        for (i64 c = b0 + lane; c < b1; c += 2) sum += s[c];
    }
    return sum;
}

// Destination columns x and x + 1 (x + 1 only when it exists) with exact
// quotients, and their chroma pair when the row has one.
void exactPair(const Area& a, i32 x, bool second, SpanSums* ss) {
    const i64 rows = a.r1 - a.r0;
    spanSums(a, a.xb[x], a.xb[x + (second ? 2 : 1)], ss);
    for (i32 i = x; i < x + (second ? 2 : 1); ++i) {
        const i64 n = (a.xb[i + 1] - a.xb[i]) * rows;
        const u64 sum = ss->ok ? sumOf(ss->y, a.xb[i] - ss->y0, a.xb[i + 1] - ss->y0, 1)
                               : lumaSum(a, a.xb[i], a.xb[i + 1]);
        a.outY[i] = static_cast<u8>(sum / static_cast<u64>(n));
    }
    if (!a.outC || !second) return;
    const i64 b0 = a.xb[x] & ~i64{1}, b1 = a.xb[x + 2] & ~i64{1};
    const u64 n = static_cast<u64>((b1 - b0) / 2 * (a.c1 - a.c0));
    for (int lane = 0; lane < 2; ++lane) {
        const u64 sum = ss->ok ? sumOf(ss->c, b0 - ss->cb0 + lane, b1 - ss->cb0, 2)
                               : chromaSum(a, b0, b1, lane);
        a.outC[x + lane] = static_cast<u8>(sum / n);
    }
}

// Four lanes of sums times the reciprocal, truncated; eight results saturated
// to bytes.
pln::V8x8 meansOf(pln::V32x4 lo, pln::V32x4 hi, float r) {
    using namespace pln;
    const VF32x4 rv = vDupF32x4(r);
    const VS32x4 a = vTruncF32x4(vMulF32x4(vToF32x4(vAsS32x4(lo)), rv));
    const VS32x4 b = vTruncF32x4(vMulF32x4(vToF32x4(vAsS32x4(hi)), rv));
    return vQNarrowUS16x8(vQNarrowPairS32x4(a, b));
}

// Sums of 16 bytes from `off` of rows [r0, r1), added in pairs of bytes:
// eight u32 sums (u16 partial sums flushed every 128 rows).
void pairSums(const u8* plane, i32 pitch, i64 r0, i64 r1, i64 off, const pln::V8x16* order,
              pln::V32x4* lo, pln::V32x4* hi) {
    using namespace pln;
    V32x4 l = vDup32x4(0), h = vDup32x4(0);
    for (i64 r = r0; r < r1;) {
        const i64 end = std::min(r1, r + 128);
        V16x8 acc = vDup16x8(0);
        for (; r < end; ++r) {
            V8x16 v = vLoad8x16(rowAt(plane, pitch, r) + off);
            if (order) v = vTable8x16(v, *order);
            acc = vAdd16x8(acc, vPairAdd8x16(v));
        }
        l = vAdd32x4(l, vWidenLow16x8(acc));
        h = vAdd32x4(h, vWidenHigh16x8(acc));
    }
    *lo = l;
    *hi = h;
}

bool boxesOfTwo(const i64* xb) {
    for (int i = 0; i < 8; ++i) {
        if (xb[i + 1] - xb[i] != 2) return false;
    }
    return true;
}

// Means of byte pairs over Rows rows whose counts are 1 << Shift.
template <int Rows, int Shift, bool Order>
void pairShift(const u8* first, i32 pitch, const pln::V8x16* order, u8* out, i32 n) {
    using namespace pln;
    auto sums = [&](const u8* p) {
        V8x16 v = vLoad8x16(p);
        if (Order) v = vTable8x16(v, *order);
        V16x8 acc = vPairAdd8x16(v);
        if (Rows == 2) {
            V8x16 w = vLoad8x16(p + pitch);
            if (Order) w = vTable8x16(w, *order);
            acc = vAdd16x8(acc, vPairAdd8x16(w));
        }
        return vShr16x8<Shift>(acc);
    };
    i32 x = 0;
    for (; x + 16 <= n; x += 16) {
        vStore8x16(out + x, vNarrowPair16x8(sums(first + 2 * x), sums(first + 2 * x + 16)));
    }
    for (; x < n; x += 8) vStore8x8(out + x, vNarrow16x8(sums(first + 2 * x)));
}

// Sums of byte pairs of rows [r0, r1) from `off`, 16 bytes a group, into
// bytes of out[0, n): exact shifts for counts 2 and 4 (the reciprocal of a
// power of two is exact), the reciprocal form otherwise.
void pairMeans(const u8* plane, i32 pitch, i64 r0, i64 r1, i64 off, const pln::V8x16* order,
               u8* out, i32 n, u64 count) {
    using namespace pln;
    const i64 rows = r1 - r0;
    const float r = reciprocal(count);
    const u8* first = rowAt(plane, pitch, r0) + off;
    if (rows == 2 && count == 4 && !order) {
        pairShift<2, 2, false>(first, pitch, order, out, n);
        return;
    }
    if (rows == 1 && count == 2 && order) {
        pairShift<1, 1, true>(first, pitch, order, out, n);
        return;
    }
    for (i32 x = 0; x < n; x += 8) {
        if (rows <= 2) {
            V8x16 v = vLoad8x16(first + 2 * x);
            if (order) v = vTable8x16(v, *order);
            V16x8 acc = vPairAdd8x16(v);
            if (rows == 2) {
                V8x16 w = vLoad8x16(first + pitch + 2 * x);
                if (order) w = vTable8x16(w, *order);
                acc = vAdd16x8(acc, vPairAdd8x16(w));
            }
            if (count == 4) {
                vStore8x8(out + x, vNarrow16x8(vShr16x8<2>(acc)));
                continue;
            }
            if (count == 2) {
                vStore8x8(out + x, vNarrow16x8(vShr16x8<1>(acc)));
                continue;
            }
            vStore8x8(out + x, meansOf(vWidenLow16x8(acc), vWidenHigh16x8(acc), r));
            continue;
        }
        V32x4 lo, hi;
        pairSums(plane, pitch, r0, r1, off + 2 * x, order, &lo, &hi);
        vStore8x8(out + x, meansOf(lo, hi, r));
    }
}

// Columns [x0, x1) (whole groups of eight) whose boxes are all two columns
// wide: vector sums.
void groupsOfTwos(const Area& a, i32 x0, i32 x1) {
    if (x1 <= x0) return;
    const i64 rows = a.r1 - a.r0;
    pairMeans(a.srcY, a.pitchY, a.r0, a.r1, a.xb[x0], nullptr, a.outY + x0, x1 - x0,
              static_cast<u64>(2 * rows));
    if (!a.outC) return;
    // Each pair's region is two source pairs: V0 V1 U0 U1 ... then byte sums.
    alignas(16) static const u8 kOrder[16] = {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15};
    const pln::V8x16 order = pln::vLoad8x16(kOrder);
    pairMeans(a.srcC, a.pitchC, a.c0, a.c1, a.xb[x0] & ~i64{1}, &order, a.outC + x0, x1 - x0,
              static_cast<u64>(2 * (a.c1 - a.c0)));
}

// The last group of a halving row: seven boxes two wide and a last box of
// the row's last column alone (boxes start one column in). The chroma
// regions are those of boxes of two; the luma goes through a copy of the
// group's 15 columns padded to 16, and the lone column's mean replaces lane 7.
bool lastGroupOfHalving(const Area& a, i32 x, i32 dstW) {
    const i64* xb = a.xb + x;
    if (x + 8 != dstW || xb[8] != a.lenY || a.lenC != a.lenY || a.r1 - a.r0 > 4) return false;
    for (int i = 0; i < 7; ++i) {
        if (xb[i + 1] - xb[i] != 2) return false;
    }
    return xb[8] - xb[7] == 1;
}

void halvingTail(const Area& a, i32 x) {
    const i64 rows = a.r1 - a.r0, c0 = a.xb[x];
    alignas(16) u8 pad[4 * 16] = {};
    u64 last = 0;
    for (i64 r = 0; r < rows; ++r) {
        const u8* s = rowAt(a.srcY, a.pitchY, a.r0 + r) + c0;
        for (int i = 0; i < 15; ++i) pad[16 * r + i] = s[i];
        pad[16 * r + 15] = 0;
        last += s[14];
    }
    pairMeans(pad, 16, 0, rows, 0, nullptr, a.outY + x, 8, static_cast<u64>(2 * rows));
    a.outY[x + 7] = groupMean(last, reciprocal(static_cast<u64>(rows)));
    if (!a.outC) return;
    alignas(16) static const u8 kOrder[16] = {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15};
    const pln::V8x16 order = pln::vLoad8x16(kOrder);
    pairMeans(a.srcC, a.pitchC, a.c0, a.c1, c0 & ~i64{1}, &order, a.outC + x, 8,
              static_cast<u64>(2 * (a.c1 - a.c0)));
}

// Eight columns from x with boxes of any width: per-box sums.
// Eight means of sums and reciprocals, in vector lanes while the sums fit
// the i32 lanes (the same bytes as groupMean).
void laneMeans(const i32* s, const float* r, u8* out) {
    using namespace pln;
    VS32x4 m[2];
    for (int h = 0; h < 2; ++h) {
        m[h] = vTruncF32x4(vMulF32x4(vToF32x4(vLoadS32x4(s + 4 * h)), vLoadF32x4(r + 4 * h)));
    }
    vStore8x8(out, vQNarrowUS16x8(vQNarrowPairS32x4(m[0], m[1])));
}

void meansOfLanes(const u64* sum, const float* r, u8* out) {
    for (int i = 0; i < 8; ++i) {
        if (sum[i] > 0x7FFFFFFFu) {
            for (int k = 0; k < 8; ++k) out[k] = groupMean(sum[k], r[k]);
            return;
        }
    }
    alignas(16) i32 s[8];
    for (int i = 0; i < 8; ++i) s[i] = static_cast<i32>(sum[i]);
    laneMeans(s, r, out);
}

void groupAny(const Area& a, i32 x, SpanSums* ss) {
    const i64 rows = a.r1 - a.r0;
    RecipMemo memo;
    auto recip = [&memo](u64 n) { return memoReciprocal(&memo, n); };
    u64 sum[8];
    alignas(16) float r[8];
    spanSums(a, a.xb[x], a.xb[x + 8], ss);
    for (int i = 0; i < 8; ++i) {
        const i64 x0 = a.xb[x + i], x1 = a.xb[x + i + 1];
        sum[i] = ss->ok ? sumOf(ss->y, x0 - ss->y0, x1 - ss->y0, 1) : lumaSum(a, x0, x1);
        r[i] = recip(static_cast<u64>((x1 - x0) * rows));
    }
    meansOfLanes(sum, r, a.outY + x);
    if (!a.outC) return;
    for (int i = 0; i < 8; i += 2) {
        const i64 b0 = a.xb[x + i] & ~i64{1}, b1 = a.xb[x + i + 2] & ~i64{1};
        r[i] = r[i + 1] = recip(static_cast<u64>((b1 - b0) / 2 * (a.c1 - a.c0)));
        for (int lane = 0; lane < 2; ++lane) {
            sum[i + lane] = ss->ok ? sumOf(ss->c, b0 - ss->cb0 + lane, b1 - ss->cb0, 2)
                                   : chromaSum(a, b0, b1, lane);
        }
    }
    meansOfLanes(sum, r, a.outC + x);
}

// Whole groups [x, xe), at most 64 columns, with boxes of any width: all
// sums first, then the means eight at a time. Sums of at most kSpan columns
// of bands below 8000 rows fit i32 lanes; other bands go group by group.
constexpr i32 kRun = 64;

void groupRun(const Area& a, i32 x, i32 xe, SpanSums* ss) {
    const i64 rows = a.r1 - a.r0, crows = a.c1 - a.c0;
    spanSums(a, a.xb[x], a.xb[xe], ss);
    if (!ss->ok || rows >= 8000 || (a.outC && crows >= 8000)) {
        for (i32 g = x; g < xe; g += 8) groupAny(a, g, ss);
        return;
    }
    RecipMemo memo;
    auto recip = [&memo](u64 n) { return memoReciprocal(&memo, n); };
    alignas(16) i32 ty[kRun], tc[kRun];
    alignas(16) float ry[kRun], rc[kRun];
    const i32 n = xe - x;
    for (i32 i = 0; i < n; ++i) {
        const i64 x0 = a.xb[x + i] - ss->y0, x1 = a.xb[x + i + 1] - ss->y0;
        u32 v = 0;
        for (i64 c = x0; c < x1; ++c) v += ss->y[c];
        ty[i] = static_cast<i32>(v);
        ry[i] = recip(static_cast<u64>((x1 - x0) * rows));
    }
    if (a.outC) {
        for (i32 i = 0; i < n; i += 2) {
            const i64 b0 = (a.xb[x + i] & ~i64{1}) - ss->cb0,
                      b1 = (a.xb[x + i + 2] & ~i64{1}) - ss->cb0;
            rc[i] = rc[i + 1] = recip(static_cast<u64>((b1 - b0) / 2 * crows));
            u32 v0 = 0, v1 = 0;
            for (i64 c = b0; c < b1; c += 2) {
                v0 += ss->c[c];
                v1 += ss->c[c + 1];
            }
            tc[i] = static_cast<i32>(v0);
            tc[i + 1] = static_cast<i32>(v1);
        }
    }
    for (i32 g = 0; g < n; g += 8) laneMeans(ty + g, ry + g, a.outY + x + g);
    if (!a.outC) return;
    for (i32 g = 0; g < n; g += 8) laneMeans(tc + g, rc + g, a.outC + x + g);
}

}  // namespace

i32 imgAreaDownscaleSemiPlanar(const PlaneImage* src, PlaneImage* dst) {
    if (!src || !dst) return -1;
    if (src->format != 0x802 || dst->format != 0x802) return -2;
    const i32 srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
    if (dstW < 1 || dstH < 1 || dstW >= srcW || dstH >= srcH) return -2;
    if (!src->plane[0] || !dst->plane[0] || !src->plane[1] || !dst->plane[1]) return -1;

    const i64 bytes = (i64{dstW} + 1 + dstH + 1) * 8;
    i64* xb = static_cast<i64*>(VzMemAlloc(nullptr, bytes));
    if (!xb) return 4;
    i64* yb = xb + dstW + 1;
    const double rx = static_cast<double>(srcW) / dstW, ry = static_cast<double>(srcH) / dstH;
    for (i32 i = 0; i <= dstW; ++i) xb[i] = pln::cvtF64ToI64(i * rx) + 1;
    for (i32 j = 0; j <= dstH; ++j) yb[j] = pln::cvtF64ToI64(j * ry) + 1;
    xb[dstW] = std::min<i64>(xb[dstW], srcW);
    yb[dstH] = std::min<i64>(yb[dstH], srcH);

    // Groups of eight with reciprocals unless the boxes are wider than 16.
    const bool groups = i64{srcW} <= 16 * i64{dstW};
    const i64 chromaRows = srcH >> 1;
    // Leading groups whose boxes are all two wide (a 2:1 row but its last group).
    i32 twosEnd = 0;
    while (groups && twosEnd + 8 <= dstW && boxesOfTwo(xb + twosEnd)) twosEnd += 8;
    Area a{src->plane[0],
           src->plane[1],
           src->pitch[0],
           src->pitch[1],
           xb,
           nullptr,
           nullptr,
           0,
           0,
           0,
           0,
           srcW,
           srcW & ~i64{1}};
    SpanSums ss;
    for (i32 y = 0; y < dstH; ++y) {
        a.r0 = yb[y];
        a.r1 = yb[y + 1];
        a.outY = rowAt(dst->plane[0], dst->pitch[0], y);
        ss.ok = false;
        // Chroma on the first row of each whole row pair (h >> 1 chroma rows).
        a.outC = nullptr;
        if ((y & 1) == 0 && y + 1 < dstH) {
            a.outC = rowAt(dst->plane[1], dst->pitch[1], y / 2);
            a.c0 = a.r0 >> 1;
            a.c1 = a.r1 >> 1;
            // A band of one even row has no chroma row of its own: it takes
            // the row it starts in, so no pair is lost or moved.
            if (a.c1 <= a.c0) {
                a.c0 = std::min(a.c0, chromaRows - 1);
                a.c1 = a.c0 + 1;
            }
        }
        i32 x = 0;
        if (groups) {
            groupsOfTwos(a, 0, twosEnd);
            for (x = twosEnd; x + 8 <= dstW;) {
                if (boxesOfTwo(xb + x)) {
                    groupsOfTwos(a, x, x + 8);
                    x += 8;
                    continue;
                }
                if (lastGroupOfHalving(a, x, dstW)) {
                    halvingTail(a, x);
                    x += 8;
                    continue;
                }
                i32 e = x + 8;
                while (e + 8 <= dstW && e - x < kRun && !boxesOfTwo(xb + e)) e += 8;
                groupRun(a, x, e, &ss);
                x = e;
            }
        }
        for (; x < dstW; x += 2) exactPair(a, x, x + 1 < dstW, &ss);
    }
    VzMemFree(nullptr, xb);
    return 0;
}
