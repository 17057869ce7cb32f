// Band-parallel resize of grey and two-plane images: bands of destination
// rows as thread-pool tasks, each running a row-range centre-aligned
// resizer; and the one-sixteenth sampler of two-plane images.
#include <algorithm>

#include "imgconvert/imgresize.h"
#include "imgconvert/resize_internal.h"
#include "threadpool.h"
#include "vzbase.h"

using namespace resize_detail;

namespace {

// Bounds the two stack arrays in imgResizeBandRun; a pool with more threads still gets at most
// this many bands.
constexpr i32 kMaxBands = 32;
// A band's result before it has run.
constexpr i32 kNotRun = 1;

// Adapts the band task to the pool's entry signature. The outcome travels in the task's result
// field, so the returned pointer carries nothing.
void* bandEntry(void* arg) {
    imgResizeBandTask(arg);
    return nullptr;
}

// Bytes, not u16 elements: a 640-column destination needs 7680. The product is taken in 64 bits so
// a large width cannot wrap it.
i64 bandScratchBytes(const PlaneImage* dst) { return 12 * i64{dst->width}; }

}  // namespace

// With a null pool the context gets a pool of its own, but nothing in it records that. The caller
// must pass the same null or non-null pool to imgResizeBandDestroy, which decides from that
// argument alone whether to destroy the pool.
ResizeBandCtx* imgResizeBandCreate(ThreadPool* pool) {
    ThreadPool* own = nullptr;
    if (!pool) {
        own = tpCreate(nullptr, 0);
        if (!own) return nullptr;
        pool = own;
    }
    tpCpusOnline(pool);
    ResizeBandCtx* ctx = static_cast<ResizeBandCtx*>(VzMemAlloc(nullptr, sizeof(ResizeBandCtx)));
    if (!ctx) {
        // Leave the processors and pools as they were found.
        tpCpusRestore(pool);
        if (own) tpDestroy(own);
        return nullptr;
    }
    VzMemSet(ctx, 0, sizeof(ResizeBandCtx));
    ctx->pool = pool;
    ctx->cpusRaised = 1;
    ctx->threadCount = static_cast<i32>(tpThreadCount(pool));
    return ctx;
}

i32 imgResizeBandDestroy(ThreadPool* externalPool, ResizeBandCtx* ctx) {
    if (!ctx) return -1;
    if (ctx->cpusRaised) {
        tpCpusRestore(ctx->pool);
        // Cleared at once, so a second call after a failed tpDestroy does not restore the
        // processors twice.
        ctx->cpusRaised = 0;
    }
    if (!externalPool && ctx->pool) {
        // On failure the context stays allocated and keeps its pool, so the caller still holds a
        // valid pointer.
        if (tpDestroy(ctx->pool) != 0) return -6;
        ctx->pool = nullptr;
    }
    VzMemFree(nullptr, ctx);
    return 0;
}

void imgResizeBandTask(void* arg) {
    ResizeBandTask* t = static_cast<ResizeBandTask*>(arg);
    if (!t) return;
    // The null scratch makes each band allocate its own buffer, so bands running at the same time
    // share none.
    t->result = imgResizeBandWorker(nullptr, 0, t->src, t->dst, t->mode, t->rowStart, t->rowEnd);
}

i32 imgResizeBandRun(ResizeBandCtx* ctx, const PlaneImage* src, PlaneImage* dst, i32 mode) {
    if (!ctx || !src || !dst) return -1;
    if (src->format != dst->format) return -2;
    if (dst->width <= 2 || dst->height <= 2 || src->width <= 2 || src->height <= 2) return -2;
    const i32 n = std::min(ctx->threadCount, kMaxBands);
    if (n <= 0) return 0;

    // The pool's threads write into these stack entries, so the function must not return before
    // each accepted task has been waited for.
    ResizeBandTask tasks[kMaxBands];
    i32 ids[kMaxBands];
    // Rounded down to even so that no band starts between two luma rows sharing a chroma row. The
    // last band takes the remainder: 1080 rows in 8 bands give 134 each and 142 for the last. With
    // 10 rows in 8 bands the height is 0, and the last band does all the work.
    const i32 band = (dst->height / n) & ~1;
    for (i32 i = 0; i < n; ++i) {
        ResizeBandTask* t = &tasks[i];
        t->src = src;
        t->dst = dst;
        t->rowStart = i * band;
        t->rowEnd = i == n - 1 ? dst->height : t->rowStart + band;
        t->mode = mode;
        t->result = kNotRun;
        ids[i] = tpSubmit(ctx->pool, bandEntry, t);
        // A band the pool refuses runs here.
        if (ids[i] < 0) imgResizeBandTask(t);
    }
    i32 rc = 0;
    for (i32 i = 0; i < n; ++i) {
        if (ids[i] >= 0) tpWait(ctx->pool, static_cast<u32>(ids[i]));
        // A band the pool dropped unrun runs here too.
        if (tasks[i].result == kNotRun) imgResizeBandTask(&tasks[i]);
        // Keeps the first non-zero result in band order; the loop goes on after a failure because
        // later tasks still use the arrays.
        if (rc == 0) rc = tasks[i].result;
    }
    return rc;
}

i32 imgResizeBandWorker(u16* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst,
                        i32 mode, i32 rowStart, i32 rowEnd) {
    if (!src || !dst) return -1;
    const i32 dstW = dst->width, dstH = dst->height;
    if (dstW <= 2 || dstH <= 2 || src->height <= 2) return -2;
    const i64 need = bandScratchBytes(dst);
    // The size is compared in bytes although the buffer is typed u16.
    if (scratch && scratchSize < need) return -2;
    // Equal bounds pass, which the empty bands of a short image rely on.
    if (rowStart < 0 || rowEnd < 0 || rowEnd > dstH || rowStart > dstH) return -2;
    if (src->format != dst->format) return -2;
    if (src->format != 0x701 && src->format != 0x802) return -2;

    u16* own = nullptr;
    if (!scratch) {
        own = static_cast<u16*>(VzMemAlloc(nullptr, need));
        if (!own) return 4;
        VzMemSet(own, 0, need);
        scratch = own;
        scratchSize = static_cast<i32>(need);
    }
    i32 rc;
    if (src->format == 0x701) {
        // Mode 2 picks nearest; any other value falls to bilinear.
        rc = mode == 2
                 ? imgResizeGreyNearestRows(scratch, scratchSize, src, dst, rowStart, rowEnd)
                 : imgResizeGreyBilinearRows(scratch, scratchSize, src, dst, rowStart, rowEnd);
    } else {
        rc = mode == 2
                 ? imgResizeSemiPlanarNearestRows(scratch, scratchSize, src, dst, rowStart, rowEnd)
                 : imgResizeSemiPlanarBilinearRows(scratch, scratchSize, src, dst, rowStart,
                                                   rowEnd);
    }
    if (own) VzMemFree(nullptr, own);
    return rc;
}

i32 imgSampleSixteenthSemiPlanar(const PlaneImage* src, PlaneImage* dst, i32 mode) {
    if (!src || !dst) return -1;
    const i32 dstW = dst->width, dstH = dst->height;
    if (dstW <= 2 || dstH <= 2 || src->height <= 2) return -2;
    // Exact ratios keep the fixed sample offsets below inside the source; widening first keeps the
    // products from wrapping.
    if (i64{src->width} != 16 * i64{dstW} || i64{src->height} != 16 * i64{dstH}) return -2;
    // Pairs keep their order: both images two-plane 4:2:0 of one pair order.
    if (src->format != dst->format || (src->format != 0x801 && src->format != 0x802)) return -2;
    if (mode != 1) return -2;
    if (!src->plane[0] || !src->plane[1] || !dst->plane[0] || !dst->plane[1]) return -1;

    for (i32 y = 0; y < dstH; ++y) {
        u8* out = rowAt(dst->plane[0], dst->pitch[0], y);
        for (i32 x = 0; x < dstW; ++x) {
            u32 sum = 0;
            // Samples 4 rows by 8 columns of each 16x16 block: output (x 2, y 1) reads rows 20,
            // 22, 24, 26 and columns 36 to 43. The 32 samples explain the truncating divisor.
            for (i32 r = 4; r <= 10; r += 2) {
                const u8* s = rowAt(src->plane[0], src->pitch[0], 16 * i64{y} + r) + 16 * i64{x};
                for (i32 c = 4; c <= 11; ++c) sum += s[c];
            }
            out[x] = static_cast<u8>(sum / 32);
        }
        // Chroma on even rows that have a row below them (h >> 1 chroma rows).
        if ((y & 1) || y + 1 >= dstH) continue;
        u8* c = rowAt(dst->plane[1], dst->pitch[1], y / 2);
        // Here y is even, so 8 * y starts the block of 16 chroma rows behind output row y / 2: y =
        // 2 reads rows 18 and 20.
        const u8* a = rowAt(src->plane[1], src->pitch[1], 8 * i64{y} + 2);
        const u8* b = rowAt(src->plane[1], src->pitch[1], 8 * i64{y} + 4);
        for (i32 k = 0; k < dstW / 2; ++k) {
            u32 first = 0, second = 0;
            for (i32 i = 0; i < 8; i += 2) {
                // A block is 16 pairs, or 32 bytes, wide. For k = 1 the offsets are 36, 38, 40 and
                // 42, which over two rows gives 8 samples per component.
                const i64 o = 32 * i64{k} + 4 + i;
                first += a[o] + b[o];
                second += a[o + 1] + b[o + 1];
            }
            c[2 * k] = static_cast<u8>(first / 8);
            c[2 * k + 1] = static_cast<u8>(second / 8);
        }
    }
    return 0;
}
