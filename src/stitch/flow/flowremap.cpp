// Remap of an image through a dense flow field: source row spans, the
// per-pixel bilinear rule and the row slices.
#include <cmath>

#include "numeric.h"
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

void* remapByFlowWorker(void* arg) {
    RemapSlice* sl = static_cast<RemapSlice*>(arg);
    const PlaneImage* src = sl->src;
    PlaneImage* out = sl->out;
    const i32 sw = src->width, sh = src->height;
    const bool chroma = twoPlane(src->format);
    const u8* sy0 = src->plane[0];
    const i32 sp = src->pitch[0];
    for (i32 y = sl->rowBegin; y < sl->rowEnd; ++y) {
        const float* fxRow = sl->flowX + i64{y} * sl->flowStride;
        const float* fyRow = sl->flowY + i64{y} * sl->flowStride;
        u8* oy = out->plane[0] + i64{y} * out->pitch[0];
        u8* ouv = chroma ? out->plane[1] + i64{y >> 1} * out->pitch[1] : nullptr;
        for (i32 x = sl->colBegin; x < sl->colEnd; ++x) {
            const float sx = static_cast<float>(x) + fxRow[x];
            const float syf = static_cast<float>(y) + fyRow[x];
            i32 ix, iy, fx8, fy8;
            if (!cellOf(sx, sw, &ix, &fx8) || !cellOf(syf, sh, &iy, &fy8)) continue;
            const i32* s0 = sl->spans + 2 * i64{iy};
            const i32* s1 = s0 + 2;
            if (ix < s0[0] || ix >= s0[1] || ix < s1[0] || ix >= s1[1]) continue;
            const u8* r0 = sy0 + i64{iy} * sp + ix;
            const u8* r1 = r0 + sp;
            const i32 top = r0[0] + (((r0[1] - r0[0]) * fx8) >> 8);
            const i32 bottom = r1[0] + (((r1[1] - r1[0]) * fx8) >> 8);
            oy[x] = pln::satU8(top + (((bottom - top) * fy8) >> 8));
            if (chroma && !(y & 1) && !(x & 1)) {
                const u8* c = src->plane[1] + i64{iy >> 1} * src->pitch[1] + (ix & ~1);
                ouv[x] = c[0];
                if (x + 1 < out->width) ouv[x + 1] = c[1];
            }
            sl->outMask->bits[i64{y} * sl->outMask->pitch + (x >> 3)] |= static_cast<u8>(
                1u << (x & 7));
        }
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
