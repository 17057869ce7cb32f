// Seam stitch driver: cost map, seam path and band, blend, with progress.
#include <cstring>

#include "seam.h"

#if defined(PLN_TEST_HOOKS)
namespace {
SeamTestHooks g_hooksForTest{};
}  // namespace

// Passing null puts the hooks back to their zeroed state, so a test can undo what it installed.
void seamSetTestHooks(const SeamTestHooks* hooks) {
    g_hooksForTest = hooks ? *hooks : SeamTestHooks{};
}
#endif

// Returns whatever the callback returns, and callers treat a nonzero value as an order to stop and
// hand it up as their own result. Values 0 and 100 are swallowed here, so a stitch spanning 0 to
// 100 reports only the steps in between.
int seamReport(const SeamStitchCtx* ctx, i32 pct) {
    const SweepCore* core = ctx->core;
    if (!core || pct == 0 || pct == 100) return 0;
    // Loaded once into a local so that the null test and the call use the same pointer.
    const SweepProgressFn fn = core->progressFn.load();
    return fn ? fn(pct, core->progressUser.load()) : 0;
}

// Stores the pointers without taking ownership. The zeroing makes path, bandMap and bandSpans
// null, which freeHeld relies on; calling this on a context that still holds them would lose the
// buffers.
void seamStitchInit(SeamStitchCtx* ctx, SweepCore* core, PlaneImage* imgA, BitMask* maskA,
                    PlaneImage* imgB, BitMask* maskB, u64 swapped, const FaceList* facesA,
                    const FaceList* facesB, u32 frameIdxA, u32 frameIdxB) {
    if (!ctx) return;
    memset(ctx, 0, sizeof(*ctx));
    ctx->core = core;
    ctx->imgA = imgA;
    ctx->imgB = imgB;
    ctx->maskA = maskA;
    ctx->maskB = maskB;
    ctx->swapped = swapped;
    ctx->faceListA = facesA;
    ctx->faceListB = facesB;
    ctx->frameIdxA = frameIdxA;
    ctx->frameIdxB = frameIdxB;
    ctx->levels = SEAM_LEVELS;
}

namespace {

// Nulls each pointer after freeing it, so the overlapping cleanup in seamFind, seamStitchRun and
// seamStitchFree cannot free a buffer twice.
void freeHeld(SeamStitchCtx* ctx, LockedPool* pool) {
    if (ctx->path) poolFree(pool, ctx->path);
    if (ctx->bandMap) poolFree(pool, ctx->bandMap);
    if (ctx->bandSpans) poolFree(pool, ctx->bandSpans);
    ctx->path = nullptr;
    ctx->bandMap = nullptr;
    ctx->bandSpans = nullptr;
}

// Transposes the map in place through a copy and exchanges the map sizes.
int transposeMap(u16* map, SeamStitchCtx* ctx) {
    const i32 w = ctx->mapWidth, h = ctx->mapHeight;
    const u64 n = static_cast<u64>(w) * static_cast<u64>(h);
    u16* tmp = static_cast<u16*>(poolAlloc(ctx->core->pool, n * sizeof(u16)));
    // On failure the map and its sizes are still untouched.
    if (!tmp) return 4;
    memcpy(tmp, map, n * sizeof(u16));
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x)
            map[static_cast<u64>(x) * static_cast<u32>(h) + static_cast<u32>(y)] =
                tmp[static_cast<u64>(y) * static_cast<u32>(w) + static_cast<u32>(x)];
    poolFree(ctx->core->pool, tmp);
    // The sizes must change together with the data. With w=3 and h=2, the cell x=2, y=0 moves from
    // index 2 to index 4, and the row length becomes 2.
    ctx->mapWidth = h;
    ctx->mapHeight = w;
    return 0;
}

// With direction zero the finished map is transposed, so later steps see one orientation. The
// caller must have the untransposed sizes in ctx on entry.
int buildMap(u16* map, SeamStitchCtx* ctx, u64 bytes) {
    memset(map, 0, bytes);
    int rc = seamCostMap(map, ctx);
    if (rc) return rc;
    return ctx->direction ? 0 : transposeMap(map, ctx);
}

}  // namespace

// Returns 0 with ctx->path null when no usable seam exists, so success alone does not mean there
// is something to blend.
int seamFind(SeamStitchCtx* ctx, i32 pctStart, i32 pctSeamEnd) {
    LockedPool* pool = ctx->core->pool;
    const u64 bytes = static_cast<u64>(ctx->mapWidth) * static_cast<u64>(ctx->mapHeight) *
                      sizeof(u16);
    // One buffer serves both attempts, since transposing keeps the cell count.
    u16* map = static_cast<u16*>(poolAlloc(pool, bytes));
    if (!map) return 4;
    auto done = [&](int rc) {
        poolFree(pool, map);
        if (rc) freeHeld(ctx, pool);
        return rc;
    };
    ctx->faceMode = 1;
#if defined(PLN_TEST_HOOKS)
    if (g_hooksForTest.facesOff) ctx->faceMode = 0;
#endif
    int rc = buildMap(map, ctx, bytes);
    if (rc) return done(rc);
    if ((rc = seamReport(ctx, pctStart + ((pctSeamEnd - pctStart) >> 1))) != 0) return done(rc);
    if ((rc = seamDpPath(map, ctx)) != 0) return done(rc);
    // A path that is too short with faceMode on gets a second attempt with it off.
    if (ctx->path[0] < SEAM_MIN_PATH) {
        poolFree(pool, ctx->path);
        ctx->path = nullptr;
        // The first buildMap left the sizes exchanged. They go back before the rebuild, which
        // exchanges them again.
        if (!ctx->direction) {
            const i32 t = ctx->mapWidth;
            ctx->mapWidth = ctx->mapHeight;
            ctx->mapHeight = t;
        }
        ctx->faceMode = 0;
        if ((rc = buildMap(map, ctx, bytes)) != 0) return done(rc);
        if ((rc = seamDpPath(map, ctx)) != 0) return done(rc);
        if (ctx->path[0] < SEAM_MIN_PATH) {
            freeHeld(ctx, pool);
            return done(0);
        }
    }
    // The band lies across the seam, along the map's columns in either
    // orientation.
    const i32 extent = ctx->mapWidth;
    // An extent of 40 gives 19, and from 65 upwards the result stays at 32. An extent of 32 gives
    // 15 and is given up below, so 33 is the narrowest map that gets a band.
    ctx->halfWidth = extent <= 66 ? (extent - 1) >> 1 : 32;
    if (ctx->halfWidth <= 15) {
        freeHeld(ctx, pool);
        return done(0);
    }
    ctx->bandWidth = 2 * ctx->halfWidth;
    ctx->bandHeight = ctx->path[0] - 2;
    if ((rc = seamBand(map, ctx)) != 0) return done(rc);
    // A nonzero report here leaves path and band buffers held; seamStitchRun frees them.
    poolFree(pool, map);
    return seamReport(ctx, pctSeamEnd);
}

int seamStitchRun(SeamStitchCtx* ctx, const IRect* overlap, const IRect* rectA, const IRect* rectB,
                  u64 direction, i32 pctStart, i32 pctEnd) {
    if (!ctx || !ctx->core || !overlap || !rectA || !rectB || !ctx->imgA || !ctx->imgB ||
        !ctx->maskA || !ctx->maskB)
        return 2;
    const i32 w = overlap->right - overlap->left, h = overlap->bottom - overlap->top;
    // An overlap this small is left unblended and counts as success.
    if (w < 8 || h < 8) return 0;
    const u32 fmt = ctx->core->format;
    if (fmt != 0x801 && fmt != 0x802 && fmt != 0x601) return 3;
    if (w >= 65535 || h >= 65535) return 2;
    // The overlap must lie inside both images and their masks.
    const PlaneImage* ia = ctx->imgA;
    const PlaneImage* ib = ctx->imgB;
    if (overlap->left < rectA->left || overlap->top < rectA->top ||
        overlap->right - rectA->left > ia->width || overlap->bottom - rectA->top > ia->height ||
        overlap->left < rectB->left || overlap->top < rectB->top ||
        overlap->right - rectB->left > ib->width || overlap->bottom - rectB->top > ib->height)
        return 2;
    LockedPool* pool = ctx->core->pool;
    int rc = seamReport(ctx, pctStart);
    if (rc) return rc;
    // The seam search gets the first tenth of the progress range and the blend the rest: 20 to 70
    // puts the middle at 25.
    const i32 pctMid = pctStart + (pctEnd - pctStart) / 10;
    ctx->direction = direction;
    ctx->mapWidth = w;
    ctx->mapHeight = h;
    // Rebased to each image's own origin: an overlap starting at 500 in an image placed at 420
    // starts at 80.
    ctx->overlapA = {overlap->left - rectA->left, overlap->top - rectA->top,
                     overlap->right - rectA->left, overlap->bottom - rectA->top};
    ctx->overlapB = {overlap->left - rectB->left, overlap->top - rectB->top,
                     overlap->right - rectB->left, overlap->bottom - rectB->top};
    rc = seamFind(ctx, pctStart, pctMid);
    if (rc) {
        freeHeld(ctx, pool);
        return rc;
    }
#if defined(PLN_TEST_HOOKS)
    if (g_hooksForTest.found) g_hooksForTest.found(ctx, overlap, rectA, rectB, g_hooksForTest.user);
#endif
    if (!ctx->path) {
        freeHeld(ctx, pool);
        return 0;
    }
    // The range test guards the array index; an index outside the slots counts as not skipped. A
    // skipped frame still runs the seam search and reports pctEnd.
    const i32 reg = ctx->core->registeredCount.load();
    const bool skip = reg >= 0 && reg < SWEEP_SLOTS && ctx->core->skipped[reg];
    if (!skip) {
        rc = seamBlendMultiBand(ctx, pctMid, pctEnd);
        if (rc) {
            freeHeld(ctx, pool);
            return rc;
        }
    }
    rc = seamReport(ctx, pctEnd);
    freeHeld(ctx, pool);
    return rc;
}

void seamStitchFree(SeamStitchCtx* ctx, LockedPool* pool) {
    if (!ctx) return;  // a null pool is the default heap
    freeHeld(ctx, pool);
}
