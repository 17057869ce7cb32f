// Remap of an image through a dense flow field: source row spans, the
// per-pixel bilinear rule and the row slices.
#include <cmath>

#include "numeric.h"
#include "simd.h"
#include "stitch/canvas/canvas.h"
#include "stitch/flow/flowalign.h"
#include "vzbase.h"

namespace {

bool twoPlane(u32 format) { return format == 0x801 || format == 0x802; }

inline bool bitAt(const BitMask* m, i32 x, i32 y) {
    return (m->bits[i64{y} * m->pitch + (x >> 3)] >> (x & 7)) & 1;
}

// First and last set column of every row of an h-row source; rows the mask
// does not hold get (-1, -1).
void rowSpans(const BitMask* m, i32 w, i32 h, i32* spans) {
    for (i32 y = 0; y < h; ++y) {
        i32 first = -1, last = -1;
        if (m->offsetsOn) {
            for (i32 x = 0; x < w; ++x)
                if (maskGetBitOffset(m, static_cast<u32>(y), static_cast<u32>(x))) {
                    if (first < 0) first = x;
                    last = x;
                }
        } else if (y < m->height && m->bits) {
            const i32 cols = w < m->width ? w : m->width;
            const u8* row = m->bits + i64{y} * m->pitch;
            const i32 bytes = (cols + 7) >> 3;
            i32 b = 0;
            while (b < bytes && row[b] == 0) ++b;
            for (i32 x = b * 8; x < cols; ++x)
                if (bitAt(m, x, y)) {
                    first = x;
                    break;
                }
            if (first >= 0) {
                i32 e = bytes - 1;
                while (e > 0 && row[e] == 0) --e;
                i32 x = (e * 8 + 7) < cols - 1 ? e * 8 + 7 : cols - 1;
                while (x >= first && !bitAt(m, x, y)) --x;
                last = x;
            }
        }
        spans[2 * y] = first;
        spans[2 * y + 1] = last;
    }
}

// Integer part (floor) and 8-bit fraction of a source position; false when
// the position is not a number or its cell [i, i + 1] leaves [0, limit - 1].
inline bool cellOf(float s, i32 limit, i32* i, i32* f8) {
    if (!(s >= 0.0f) || !(s < static_cast<float>(limit - 1))) return false;
    const i32 n = pln::cvtF32ToI32(std::floor(s));
    if (n > limit - 2) return false;
    *i = n;
    *f8 = pln::cvtF64ToI32(static_cast<double>((s - static_cast<float>(n)) * 256.0f) + 0.5);
    return true;
}

}  // namespace

u64 flowRemapBlockSize(i32 w, i32 h, u32 format) {
    const u64 blank = imgBlankBlockSize(w, h, format);
    if (blank == 0) return 0;
    const u64 W = static_cast<u64>(w), H = static_cast<u64>(h);
    const u64 plan = ((3 * W * H) >> 1) + 4 * (((W + 31) >> 5) * H + ((H + 1) >> 1)) + 144;
    return plan > blank ? plan : blank;
}

namespace {

// Writes output pixel x of the row from source cell (ix, iy) with fractions
// fx8, fy8 when the cell and its right and lower neighbours lie inside the
// spans of source rows iy and iy + 1.
inline void blendPixel(const RemapRow* r, i32 x, i32 ix, i32 iy, i32 fx8, i32 fy8) {
    const i32* s0 = r->spans + 2 * i64{iy};
    const i32* s1 = s0 + 2;
    if (ix < s0[0] || ix >= s0[1] || ix < s1[0] || ix >= s1[1]) return;
    const PlaneImage* src = r->src;
    const i32 sp = src->pitch[0];
    const u8* r0 = src->plane[0] + i64{iy} * sp + ix;
    const u8* r1 = r0 + sp;
    const i32 top = r0[0] + (((r0[1] - r0[0]) * fx8) >> 8);
    const i32 bottom = r1[0] + (((r1[1] - r1[0]) * fx8) >> 8);
    r->outY[x] = pln::satU8(top + (((bottom - top) * fy8) >> 8));
    if (r->outUV && !(x & 1)) {
        const u8* c = src->plane[1] + i64{iy >> 1} * src->pitch[1] + (ix & ~1);
        r->outUV[x] = c[0];
        if (x + 1 < r->outWidth) r->outUV[x + 1] = c[1];
    }
    r->outMask[x >> 3] |= static_cast<u8>(1u << (x & 7));
}

}  // namespace

void remapRowScalar(const RemapRow* r, i32 x0, i32 x1) {
    const i32 sw = r->src->width, sh = r->src->height;
    const float yf = static_cast<float>(r->y);
    for (i32 x = x0; x < x1; ++x) {
        const float sx = static_cast<float>(x) + r->flowX[x];
        const float sy = yf + r->flowY[x];
        i32 ix, iy, fx8, fy8;
        if (!cellOf(sx, sw, &ix, &fx8) || !cellOf(sy, sh, &iy, &fy8)) continue;
        blendPixel(r, x, ix, iy, fx8, fy8);
    }
}

namespace {

// Vector form of cellOf on four positions: the cell in *cell, the 8-bit
// fraction in *f8 and all-ones lanes in the result where the cell is inside.
inline pln::VS32x4 cellOf4(pln::VF32x4 s, pln::VF32x4 lim, pln::VS32x4 maxCell, pln::VS32x4* cell,
                           pln::VS32x4* f8) {
    using namespace pln;
    const VS32x4 none = vDupS32x4(0);
    // Below 0 is outside; the upper test is also false for NaN.
    VS32x4 in = vSelectS32x4(vLtF32x4(s, vDupF32x4(0.0f)), none, vAsS32x4(vLtF32x4(s, lim)));
    const VS32x4 n = vTruncF32x4(s);  // the floor where the position is inside
    in = vSelectS32x4(vCmpGtS32x4(n, maxCell), none, in);
    // trunc(t + 0.5) as trunc(t) plus one where the rest of t is at least a half.
    const VF32x4 t = vMulF32x4(vSubF32x4(s, vToF32x4(n)), vDupF32x4(256.0f));
    const VS32x4 ti = vTruncF32x4(t);
    const V32x4 low = vLtF32x4(vSubF32x4(t, vToF32x4(ti)), vDupF32x4(0.5f));
    *f8 = vAddS32x4(vAddS32x4(ti, vDupS32x4(1)), vAsS32x4(low));
    *cell = n;
    return in;
}

}  // namespace

namespace {

// a + (((b - a) * f) >> 8) on eight lanes; |b - a| <= 255 and f in 0..256.
inline pln::VS16x8 lerp8(pln::VS16x8 a, pln::VS16x8 b, pln::VS16x8 f) {
    using namespace pln;
    const VS16x8 d = vSubS16x8(b, a);
    const VS32x4 lo = vShrS32x4<8>(vMullLowS16x8(d, f));
    const VS32x4 hi = vShrS32x4<8>(vMullHighS16x8(d, f));
    return vAddS16x8(a, vQNarrowPairS32x4(lo, hi));
}

inline pln::VS16x8 widen8(const u8* p) { return pln::vAsS16x8(pln::vWiden8x8(pln::vLoad8x8(p))); }

}  // namespace

// Eight pixels a step: positions, cells and fractions in float and integer
// lanes; the span tests, the gather of the four neighbours and the chroma
// copy per pixel; the bilinear blend in 16-bit lanes; one masked store of
// the luma and one update of the mask bits.
void remapRowVector(const RemapRow* r, i32 x0, i32 x1) {
    using namespace pln;
    const PlaneImage* src = r->src;
    const i32 sw = src->width, sh = src->height, sp = src->pitch[0];
    const VF32x4 limX = vDupF32x4(static_cast<float>(sw - 1));
    const VF32x4 limY = vDupF32x4(static_cast<float>(sh - 1));
    const VS32x4 maxX = vDupS32x4(sw - 2), maxY = vDupS32x4(sh - 2);
    const VF32x4 yf = vDupF32x4(static_cast<float>(r->y));
    alignas(16) const i32 lane[4] = {0, 1, 2, 3};
    const VS32x4 lanes = vLoadS32x4(lane);
    alignas(16) i32 ix[8], iy[8], in[8];
    alignas(16) u8 p00[8], p01[8], p10[8], p11[8], keep[8];
    i32 x = x0;
    for (; x + 8 <= x1; x += 8) {
        VS32x4 cx[2], cy[2], gx[2], gy[2], ok[2];
        for (i32 h = 0; h < 2; ++h) {
            const i32 xh = x + 4 * h;
            const VF32x4 xf = vToF32x4(vAddS32x4(vDupS32x4(xh), lanes));
            const VF32x4 sx = vAddF32x4(xf, vLoadF32x4(r->flowX + xh));
            const VF32x4 sy = vAddF32x4(yf, vLoadF32x4(r->flowY + xh));
            const VS32x4 okX = cellOf4(sx, limX, maxX, &cx[h], &gx[h]);
            const VS32x4 okY = cellOf4(sy, limY, maxY, &cy[h], &gy[h]);
            ok[h] = vAndS32x4(okX, okY);
        }
        if (!vAny32x4(vAs32x4(vOrS32x4(ok[0], ok[1])))) continue;
        for (i32 h = 0; h < 2; ++h) {
            vStoreS32x4(in + 4 * h, ok[h]);
            vStoreS32x4(ix + 4 * h, cx[h]);
            vStoreS32x4(iy + 4 * h, cy[h]);
        }
        u32 written = 0;
        for (i32 l = 0; l < 8; ++l) {
            p00[l] = p01[l] = p10[l] = p11[l] = 0;
            keep[l] = 0;
            if (!in[l]) continue;
            const i32 cxl = ix[l], cyl = iy[l];
            const i32* s0 = r->spans + 2 * i64{cyl};
            const i32* s1 = s0 + 2;
            if (cxl < s0[0] || cxl >= s0[1] || cxl < s1[0] || cxl >= s1[1]) continue;
            const u8* r0 = src->plane[0] + i64{cyl} * sp + cxl;
            p00[l] = r0[0];
            p01[l] = r0[1];
            p10[l] = r0[sp];
            p11[l] = r0[sp + 1];
            keep[l] = 0xFF;
            written |= 1u << l;
            const i32 xl = x + l;
            if (r->outUV && !(xl & 1)) {
                const u8* c = src->plane[1] + i64{cyl >> 1} * src->pitch[1] + (cxl & ~1);
                r->outUV[xl] = c[0];
                if (xl + 1 < r->outWidth) r->outUV[xl + 1] = c[1];
            }
        }
        if (!written) continue;
        const VS16x8 fx8 = vQNarrowPairS32x4(gx[0], gx[1]);
        const VS16x8 fy8 = vQNarrowPairS32x4(gy[0], gy[1]);
        const VS16x8 top = lerp8(widen8(p00), widen8(p01), fx8);
        const VS16x8 bottom = lerp8(widen8(p10), widen8(p11), fx8);
        const V8x8 value = vQNarrowUS16x8(lerp8(top, bottom, fy8));
        const V8x8 old = vLoad8x8(r->outY + x);
        const V8x8 sel = vLoad8x8(keep);
        vStore8x8(r->outY + x,
                  vLow8x16(vSelect8x16(vCombine8x8(sel, sel), vCombine8x8(value, value),
                                       vCombine8x8(old, old))));
        const u32 bits = written << (x & 7);
        r->outMask[x >> 3] |= static_cast<u8>(bits);
        if (bits >> 8) r->outMask[(x >> 3) + 1] |= static_cast<u8>(bits >> 8);
    }
    remapRowScalar(r, x, x1);
}

void* remapByFlowWorker(void* arg) {
    RemapSlice* sl = static_cast<RemapSlice*>(arg);
    PlaneImage* out = sl->out;
    const bool chroma = twoPlane(sl->src->format);
    for (i32 y = sl->rowBegin; y < sl->rowEnd; ++y) {
        RemapRow row;
        row.y = y;
        row.flowX = sl->flowX + i64{y} * sl->flowStride;
        row.flowY = sl->flowY + i64{y} * sl->flowStride;
        row.src = sl->src;
        row.spans = sl->spans;
        row.outY = out->plane[0] + i64{y} * out->pitch[0];
        row.outUV = chroma && !(y & 1) ? out->plane[1] + i64{y >> 1} * out->pitch[1] : nullptr;
        row.outWidth = out->width;
        row.outMask = sl->outMask->bits + i64{y} * sl->outMask->pitch;
        remapRowVector(&row, sl->colBegin, sl->colEnd);
    }
    if (sl->done) eventSignal(sl->done);
    return nullptr;
}

int remapByFlow(LockedPool* pool, const PlaneImage* src, const BitMask* srcMask,
                const IRect* outRect, i32 height, i32 width, i32 flowStride, const float* flowX,
                const float* flowY, i32 slices, void* block, BitMask** holder) {
    if (!src || !srcMask || !outRect || !flowX || !flowY || !block || !holder) return PLN_ERR_ARG;
    if (!twoPlane(src->format) && src->format != 0x701) return PLN_ERR_FORMAT;
    if (i64{outRect->right} - outRect->left != width ||
        i64{outRect->bottom} - outRect->top != height)
        return PLN_ERR_FORMAT;
    if (width < 1 || height < 1 || flowStride < width || slices < 1) return PLN_ERR_ARG;
    if (!src->plane[0] || src->width < 1 || src->height < 1 || src->pitch[0] < src->width ||
        (twoPlane(src->format) && (!src->plane[1] || src->pitch[1] < src->width)))
        return PLN_ERR_ARG;
    if (!srcMask->offsetsOn && (!srcMask->bits || srcMask->width < 0 || srcMask->height < 0 ||
                                srcMask->pitch < ((srcMask->width + 7) >> 3) ||
                                i64{srcMask->pitch} * srcMask->height > srcMask->size))
        return PLN_ERR_ARG;

    int rc = imgBlankWithMask(block, holder, outRect, 0, src->format);
    if (rc != PLN_OK) return rc;
    PlaneImage* out = static_cast<PlaneImage*>(block);
    BitMask* outMask = *holder;

    const i32 sh = src->height;
    i32* spans = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * 2 * static_cast<u64>(sh)));
    const i32 count = height < slices ? 1 : slices;
    RemapSlice* sl = static_cast<RemapSlice*>(
        poolAlloc(pool, sizeof(RemapSlice) * static_cast<u64>(count)));
    if (!spans || !sl) {
        poolFree(pool, spans);
        poolFree(pool, sl);
        return PLN_ERR_NOMEM;
    }
    rowSpans(srcMask, src->width, sh, spans);

    const i32 rows = (height + count - 1) / count;
    for (i32 i = 0; i < count; ++i) {
        RemapSlice& s = sl[i];
        VzMemSet(&s, 0, sizeof(RemapSlice));
        s.index = static_cast<u32>(i);
        s.height = height;
        s.width = width;
        s.flowStride = flowStride;
        s.flowX = flowX;
        s.flowY = flowY;
        s.outRect = *outRect;
        s.rowBegin = i * rows < height ? i * rows : height;
        s.rowEnd = (i + 1) * rows < height ? (i + 1) * rows : height;
        s.colBegin = 0;
        s.colEnd = width;
        s.src = src;
        s.srcMask = srcMask;
        s.spans = spans;
        s.out = out;
        s.outMask = outMask;
    }
    // A slice whose event or thread cannot be made runs on this thread.
    for (i32 i = 0; i + 1 < count; ++i) {
        RemapSlice& s = sl[i];
        s.done = eventCreate();
        if (s.done) s.thread = threadCreate(remapByFlowWorker, &s);
        if (!s.thread) {
            if (s.done) eventDestroy(s.done);
            s.done = nullptr;
            remapByFlowWorker(&s);
        }
    }
    remapByFlowWorker(&sl[count - 1]);
    for (i32 i = 0; i + 1 < count; ++i) {
        RemapSlice& s = sl[i];
        if (!s.thread) continue;
        eventWait(s.done, -1);
        eventDestroy(s.done);
        threadJoin(s.thread);
    }
    poolFree(pool, sl);
    poolFree(pool, spans);
    return PLN_OK;
}
