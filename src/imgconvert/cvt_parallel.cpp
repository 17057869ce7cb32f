// Band-parallel conversion: the destination is cut into bands of whole row
// pairs, one band wrapper call per band on the context's pool.
#include "cvt_internal.h"
#include "cvt_pairs.h"
#include "threadpool.h"
#include "vzbase.h"

namespace {

// A row of the table below. Its position there is the index that imgConvertPairIndex returns and
// that selects the entry of ctx->wrappers.
struct BandPair {
    u32 src, dst;
    ConvertBandFn fn;
};
#define PLN_BAND_ENTRY(S, D) {0x##S, 0x##D, imgCvtBand_##S##_##D},
// Both macro arguments are the same, because wrappers with and without alpha take just the task.
const BandPair kBandPairs[] = {PLN_CVT_BAND_PAIRS(PLN_BAND_ENTRY, PLN_BAND_ENTRY)};
static_assert(sizeof(kBandPairs) / sizeof(kBandPairs[0]) == CVT_BAND_PAIRS, "band pair table");

// Bounds the arrays on the stack of imgConvertParallel, so ctx->bands must not exceed it.
enum { MAX_BANDS = 4 * TP_MAX_THREADS };

struct BandJob {
    ImageBandTask task;
    ConvertBandFn fn;
    i32 result;
};

// The kernel's code travels back in the job; the null return carries nothing.
void* runBand(void* arg) {
    BandJob* j = static_cast<BandJob*>(arg);
    j->result = j->fn(&j->task);
    return nullptr;
}

}  // namespace

i32 imgConvertPairIndex(const PlaneImage* src, const PlaneImage* dst) {
    if (!src || !dst) return -1;
    for (i32 i = 0; i < CVT_BAND_PAIRS; ++i)
        if (kBandPairs[i].src == src->format && kBandPairs[i].dst == dst->format) return i;
    return -1;
}

ConvertParallelCtx* imgConvertParallelInit(MemMgr mgr) {
    ThreadPool* pool = tpCreate(nullptr, 4);
    if (!pool) return nullptr;
    tpCpusOnline(pool);
    ConvertParallelCtx* ctx = static_cast<ConvertParallelCtx*>(
        VzMemAlloc(mgr, sizeof(ConvertParallelCtx)));
    if (!ctx) {
        tpCpusRestore(pool);
        tpDestroy(pool);
        return nullptr;
    }
    VzMemSet(ctx, 0, sizeof(*ctx));
    ctx->pool = pool;
    ctx->ownsCpus = 1;
    // Four bands per thread: a count of 4 gives 16. The clamps keep the count within 1..MAX_BANDS.
    ctx->bands = 4 * static_cast<i32>(tpThreadCount(pool));
    if (ctx->bands > MAX_BANDS) ctx->bands = MAX_BANDS;
    if (ctx->bands < 1) ctx->bands = 1;
    for (i32 i = 0; i < CVT_BAND_PAIRS; ++i) ctx->wrappers[i] = kBandPairs[i].fn;
    return ctx;
}

i32 imgConvertParallel(ConvertParallelCtx* ctx, const PlaneImage* src, PlaneImage* dst,
                       const u8* alpha) {
    if (!ctx || !src || !dst) return -1;
    const i32 index = imgConvertPairIndex(src, dst);
    if (index < 0) return -2;
    static const u8 kOpaque = 255;
    const u8* a = alpha ? alpha : &kOpaque;
    const i32 n = ctx->bands, h = dst->height;
    BandJob jobs[MAX_BANDS];
    i32 ids[MAX_BANDS];
    // Band 0 takes P / n row pairs, each later band an equal share of the
    // pairs left for the bands not yet cut, the last band the rest.
    i32 remaining = (h > 0 ? h : 0) >> 1;
    i32 start = 0;
    // Every band starts on an even row, as 4:2:0 chroma needs. With h = 23 and n = 4 there are 11
    // pairs: shares 2, 3, 3 give rows 0-4, 4-10, 10-16, and the last band takes 16-23 with the odd
    // row.
    for (i32 b = 0; b < n; ++b) {
        i32 end;
        if (b == n - 1) {
            end = h;
        } else {
            const i32 q = remaining / (n - b);
            remaining -= q;
            end = start + 2 * q;
        }
        jobs[b].task = ImageBandTask{src, dst, start, end, a};
        jobs[b].fn = ctx->wrappers[index];
        jobs[b].result = 0;
        ids[b] = -1;
        start = end;
    }
    for (i32 b = 0; b < n; ++b) {
        if (jobs[b].task.rowEnd <= jobs[b].task.rowStart) continue;  // nothing to convert
        ids[b] = tpSubmit(ctx->pool, runBand, &jobs[b]);
        // The id stays negative here, so the loop below does not wait for this band.
        if (ids[b] < 0) runBand(&jobs[b]);  // the pool is full or gone: convert here
    }
    i32 result = 0;
    // Waits for every submitted band even after a failure, since the jobs live in this stack
    // frame. The first error in band order is returned.
    for (i32 b = 0; b < n; ++b) {
        if (ids[b] >= 0 && tpWait(ctx->pool, static_cast<u32>(ids[b])) != 0 && result == 0)
            result = -2;
        if (jobs[b].result != 0 && result == 0) result = jobs[b].result;
    }
    return result;
}

i32 imgConvertParallelUninit(MemMgr mgr, ConvertParallelCtx* ctx) {
    if (!ctx) return -1;
    if (ctx->ownsCpus) {
        tpCpusRestore(ctx->pool);
        // On this failure the context is not freed.
        if (tpDestroy(ctx->pool) != 0) return -6;
    }
    VzMemFree(mgr, ctx);
    return 0;
}
