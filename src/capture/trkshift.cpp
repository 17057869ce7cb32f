// Point tracker: one frame's shift, the forward-backward tracking split over
// a second thread or the thread pool, the keep test and the border filter.
#include <atomic>
#include <cmath>
#include <cstring>

#include "tracker.h"
#include "vzbase.h"

namespace {

const i32 kPoolBatch = 10;
int gThreadFail = 0;

// Forward from task->start into task->out, then back from the forward copy.
void runTask(TrkTask* t) {
    const i32 f = t->first, n = t->count;
    const i32 levels = t->tracker->levels;
    const TrkPyramid* a = t->from;
    const TrkPyramid* b = t->to;
    if (n <= 0) return;
    if (trkTrackPoints(a->level, a->gradX, a->gradY, b->level, levels, TRK_HALF_WINDOW,
                       t->start + f, n, t->out + f, t->result + f, t->fwdStatus + f) != 0)
        return;
    std::memcpy(t->back + f, t->start + f, sizeof(TrkPoint) * n);
    std::memcpy(t->fwd + f, t->out + f, sizeof(TrkPoint) * n);
    trkTrackPoints(b->level, b->gradX, b->gradY, a->level, levels, TRK_HALF_WINDOW, t->fwd + f, n,
                   t->back + f, t->result + f, t->bwdStatus + f);
}

bool keepPoint(const PointTracker* t, const TrkPoint& p, const TrkPoint& c, const TrkPoint& b,
               u8 fs, u8 bs) {
    return trkKeepPoint(t, &p, &c, &b, fs, bs) != 0;
}

}  // namespace

int trkKeepPoint(const PointTracker* t, const TrkPoint* pp, const TrkPoint* cp, const TrkPoint* bp,
                 u8 fs, u8 bs) {
    const TrkPoint &p = *pp, &c = *cp, &b = *bp;
    if (fs != 1 || bs != 1) return false;
    const float W = static_cast<float>(t->pyr[0].level[0]->width);
    const float H = static_cast<float>(t->pyr[0].level[0]->height);
    if (!(p.x >= 0 && p.x < W && p.y >= 0 && p.y < H)) return false;
    if (!(c.x >= 0 && c.x < W && c.y >= 0 && c.y < H)) return false;
    if (!(std::fabs(p.x - b.x) < 5.0f && std::fabs(p.y - b.y) < 5.0f)) return false;
    const float lim = 0.15f * W;
    return std::fabs(p.x - c.x) < lim && std::fabs(p.y - c.y) < lim;
}

namespace {

// Runs the split tracking of every point from pyramid A into `to`, writing
// cur, back, fwd, result and the status bytes. 4 when status memory is short.
int trackSplit(MemMgr mgr, PointTracker* t, const TrkPyramid* to, ThreadPool* pool, u8** status) {
    const i32 n = t->count;
    u8* st = static_cast<u8*>(VzMemAlloc(mgr, 2 * i64{TRK_MAX_POINTS}));
    if (!st) return PLN_ERR_NOMEM;
    std::memset(st, 0, 2 * TRK_MAX_POINTS);
    *status = st;
    TrkTask base = {t,      &t->pyr[0], to, t->prev, t->cur, t->back,
                    t->fwd, t->result,  0,  0,       st,     st + TRK_MAX_POINTS,
                    nullptr};

    if (pool) {
        // One task per point, at most 10 in flight, each batch awaited.
        TrkTask tasks[kPoolBatch];
        void* args[kPoolBatch];
        for (i32 first = 0; first < n; first += kPoolBatch) {
            const i32 m = n - first < kPoolBatch ? n - first : kPoolBatch;
            for (i32 k = 0; k < m; ++k) {
                tasks[k] = base;
                tasks[k].first = first + k;
                tasks[k].count = 1;
                args[k] = &tasks[k];
            }
            trkRunTasks(pool, trkTrackHalfB, args, m);
        }
        return 0;
    }

    TrkTask halfA = base, halfB = base;
    halfA.first = 0;
    halfA.count = (n + 1) / 2;
    halfB.first = halfA.count;
    halfB.count = n - halfA.count;
    ThreadId th = 0;
    if (!gThreadFail && halfA.count > 0) {
        halfA.done = eventCreate();
        if (halfA.done) {
            th = threadCreate(trkTrackHalfA, &halfA);
            if (!th) {
                eventDestroy(halfA.done);
                halfA.done = nullptr;
            }
        }
    }
    trkTrackHalfB(&halfB);
    if (th) {
        eventWait(halfA.done, -1);
        eventDestroy(halfA.done);
        threadJoin(th);
    } else {
        trkTrackHalfB(&halfA);  // no thread: this half runs here as well
    }
    return 0;
}

// The keep step and the spread test after a split tracking.
void keepTracked(PointTracker* t, const u8* st) {
    i32 k = 0;
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (i32 i = 0; i < t->count; ++i) {
        if (!keepPoint(t, t->prev[i], t->cur[i], t->back[i], st[i], st[TRK_MAX_POINTS + i]))
            continue;
        t->prev[k] = t->prev[i];
        t->cur[k] = t->cur[i];
        t->back[k] = t->back[i];
        t->fwd[k] = t->fwd[i];
        t->result[k] = t->result[i];
        const TrkPoint& c = t->cur[k];
        if (k == 0) {
            minX = maxX = c.x;
            minY = maxY = c.y;
        } else {
            minX = c.x < minX ? c.x : minX;
            maxX = c.x > maxX ? c.x : maxX;
            minY = c.y < minY ? c.y : minY;
            maxY = c.y > maxY ? c.y : maxY;
        }
        ++k;
    }
    t->count = t->tracked = k;
    if (k == 0 || maxX - minX < 5.0f || maxY - minY < 5.0f) t->redetect = 1;
}

}  // namespace

#if defined(PLN_TEST_HOOKS)
void trkSetThreadFailForTest(int fail) { gThreadFail = fail; }
#endif

void trkRunTasks(ThreadPool* pool, ThreadPoolFn fn, void* const* args, i32 n) {
    i32 ids[TP_QUEUE_SIZE];
    for (i32 first = 0; first < n; first += TP_QUEUE_SIZE) {
        const i32 m = n - first < TP_QUEUE_SIZE ? n - first : TP_QUEUE_SIZE;
        for (i32 k = 0; k < m; ++k) {
            ids[k] = pool ? tpSubmit(pool, fn, args[first + k]) : -1;
            if (ids[k] < 0) fn(args[first + k]);  // not queued: run it here
        }
        // A task lost by the pool (never run, or its finish not recorded)
        // runs here; every task only writes its own outputs from its inputs.
        for (i32 k = 0; k < m; ++k)
            if (ids[k] >= 0 && tpWait(pool, static_cast<u32>(ids[k])) != 0) fn(args[first + k]);
    }
}

namespace {

const i32 kBands = 5;        // bands of a level built at once: 4 on a pool, 1 here
const i32 kThreadBands = 4;  // bands shared by the caller and one extra thread
const i32 kMinBandRows = 32;
const i64 kThreadBandPixels = 1 << 18;  // smaller levels do not pay for a thread

struct BandTask {
    u8* scratch;
    const u8* src;  // the frame the level is copied from, or null
    i32 srcPitch;
    TrkImage *level, *gx, *gy, *next;
    i32 y0, y1;
};

void* buildBand(void* arg) {
    BandTask* b = static_cast<BandTask*>(arg);
    if (b->src)
        trkLevelBuildRowsFrom(b->scratch, b->src, b->srcPitch, b->level, b->gx, b->gy, b->next,
                              b->y0, b->y1);
    else
        trkLevelBuildRows(b->scratch, b->level, b->gx, b->gy, b->next, b->y0, b->y1);
    return nullptr;
}

// The bands of a level shared between the caller and one extra thread: each
// takes the next band not yet taken, so a thread that starts late leaves
// its bands to the caller instead of holding it up.
struct BandShare {
    BandTask* tasks = nullptr;
    i32 bands = 0;
    std::atomic<i32> next{0};
    SyncEvent* done = nullptr;  // signalled when the thread takes no more bands
};

void* bandHelper(void* arg) {
    BandShare* s = static_cast<BandShare*>(arg);
    for (i32 b; (b = s->next.fetch_add(1)) < s->bands;) buildBand(&s->tasks[b]);
    eventSignal(s->done);
    return nullptr;
}

// Level l of pyramid p (and its next level) in `bands` row bands, each with
// its own scratch: on the pool, or shared between the caller and one extra
// thread (share; *helper is then the thread, to be joined by the caller's
// caller once it no longer needs the caller's stack for anything else).
// Even band edges, so that each next-level row has one band. With src the
// level's rows come from there (W bytes a row).
void buildLevelBands(TrkPyramid* p, i32 l, i32 levels, const u8* src, u8* scratch, i32 bands,
                     ThreadPool* pool, BandShare* share, ThreadId* helper) {
    TrkImage* level = p->level[l];
    TrkImage* next = l + 1 < levels ? p->level[l + 1] : nullptr;
    const i32 W = level->width, H = level->height;
    BandTask tasks[kBands];
    void* args[kBands];
    const i32 rows = ((H + bands - 1) / bands + 1) & ~1;
    for (i32 b = 0; b < bands; ++b) {
        const i32 y0 = b * rows < H ? b * rows : H;
        const i32 y1 = (b + 1) * rows < H ? (b + 1) * rows : H;
        tasks[b] = {
            scratch + b * 12 * i64{W}, src, W, level, p->gradX[l], p->gradY[l], next, y0, y1};
        args[b] = &tasks[b];
    }
    if (bands == 1) {
        buildBand(args[0]);
        return;
    }
    if (pool) {
        // The first band runs here while the pool builds the others; a band
        // the pool refuses or loses runs here too.
        i32 ids[kBands];
        for (i32 b = 1; b < bands; ++b)
            if ((ids[b] = tpSubmit(pool, buildBand, args[b])) < 0) buildBand(args[b]);
        buildBand(args[0]);
        for (i32 b = 1; b < bands; ++b)
            if (ids[b] >= 0 && tpWait(pool, static_cast<u32>(ids[b])) != 0) buildBand(args[b]);
        return;
    }
    share->tasks = tasks;
    share->bands = bands;
    share->done = gThreadFail ? nullptr : eventCreate();
    const ThreadId th = share->done ? threadCreate(bandHelper, share) : 0;
    i32 mine = 0;
    for (i32 b; (b = share->next.fetch_add(1)) < bands; ++mine) buildBand(args[b]);
    if (!th) return;  // no thread: every band ran here
    *helper = th;
    if (mine < bands) eventWait(share->done, -1);  // the thread's bands are built
}

// Level 0 of pyramid p copied from grey (W x H bytes) and the levels and
// gradients built from it, the large levels in bands at once: on the pool,
// or without one on the caller and one extra thread (*helper, to be joined).
// 4 when the scratch cannot be allocated (level 0 is copied all the same).
int buildPyramid(TrkPyramid* p, const u8* grey, i32 levels, MemMgr mgr, ThreadPool* pool,
                 BandShare* share, ThreadId* helper) {
    const i32 W = p->level[0]->width, H = p->level[0]->height;
    i32 bands = pool ? kBands : kThreadBands;
    if (H < bands * kMinBandRows) bands = 1;
    u8* scratch = static_cast<u8*>(VzMemAlloc(mgr, bands * 12 * i64{W}));
    if (!scratch && bands > 1) {
        bands = 1;  // short of memory: one band
        scratch = static_cast<u8*>(VzMemAlloc(mgr, 12 * i64{W}));
    }
    if (!scratch) {
        TrkImage* l0 = p->level[0];
        for (i32 y = 0; y < H; ++y) std::memcpy(l0->pixels + y * l0->pitch, grey + i64{y} * W, W);
        return PLN_ERR_NOMEM;
    }
    for (i32 l = 0; l < levels; ++l) {
        const u8* src = l == 0 ? grey : nullptr;
        // A band of fewer rows costs more to hand out than it saves.
        // The extra thread takes part in one level only.
        const i32 lh = p->level[l]->height;
        if (bands > 1 && lh >= bands * kMinBandRows &&
            (pool || (l == 0 && i64{p->level[l]->width} * lh >= kThreadBandPixels)))
            buildLevelBands(p, l, levels, src, scratch, bands, pool, share, helper);
        else
            buildLevelBands(p, l, levels, src, scratch, 1, nullptr, nullptr, nullptr);
    }
    VzMemFree(mgr, scratch);
    return 0;
}

}  // namespace

void* trkTrackHalfA(void* task) {
    TrkTask* t = static_cast<TrkTask*>(task);
    runTask(t);
    if (t->done) eventSignal(t->done);
    return nullptr;
}

void* trkTrackHalfB(void* task) {
    runTask(static_cast<TrkTask*>(task));
    return nullptr;
}

int trkTrackThread(MemMgr mgr, PointTracker* tracker) {
    u8* st = nullptr;
    const int rc = trackSplit(mgr, tracker, &tracker->pyr[1], nullptr, &st);
    if (rc != 0) return rc;
    keepTracked(tracker, st);
    VzMemFree(mgr, st);
    return 0;
}

int trkTrackPool(MemMgr mgr, PointTracker* tracker, ThreadPool* pool) {
    u8* st = nullptr;
    const int rc = trackSplit(mgr, tracker, &tracker->pyr[1], pool, &st);
    if (rc != 0) return rc;
    keepTracked(tracker, st);
    VzMemFree(mgr, st);
    return 0;
}

void trkFilterBorder(PointTracker* t) {
    const i32 W = t->pyr[0].level[0]->width, H = t->pyr[0].level[0]->height;
    // The margins in whole pixels (integer divisions).
    const i32 w10 = W / 10, w30 = W / 30, h12 = H / 12, h24 = H / 24;
    const float fw10 = static_cast<float>(w10), fw30 = static_cast<float>(w30);
    const float fh12 = static_cast<float>(h12), fh24 = static_cast<float>(h24);
    const float fW = static_cast<float>(W), fH = static_cast<float>(H);
    float x0, x1, y0, y1;  // kept: x0 <= x <= x1, y0 <= y <= y1
    switch (t->direction) {
    case 0: x0 = fw10, x1 = INFINITY, y0 = fh24, y1 = fH - fh24; break;
    case 1: x0 = -INFINITY, x1 = fW - fw10, y0 = fh24, y1 = fH - fh24; break;
    case 2: x0 = fw30, x1 = fW - fw30, y0 = fh12, y1 = INFINITY; break;
    case 3: x0 = fw30, x1 = fW - fw30, y0 = -INFINITY, y1 = fH - fh12; break;
    default: return;
    }
    i32 k = 0;
    for (i32 i = 0; i < t->count; ++i) {
        const TrkPoint& c = t->cur[i];
        if (c.x < x0 || c.x > x1 || c.y < y0 || c.y > y1) continue;
        t->prev[k] = t->prev[i];
        t->cur[k] = t->cur[i];
        ++k;
    }
    t->count = k;
}

namespace {

// A frame after its pyramid: the tracking, the shift and the corner top-up.
int trackAndTopUp(PointTracker* t, float* dx, float* dy, MemMgr mgr, ThreadPool* pool) {
    TrkPyramid* B = &t->pyr[1];
    t->tracked = 0;
    if (t->redetect == 0) {
        if (t->count > 0) {
            const int rc = pool ? trkTrackPool(mgr, t, pool) : trkTrackThread(mgr, t);
            if (rc != 0) return rc;
            const i32 n = t->tracked;
            i32 moved = 0;
            double sx = 0, sy = 0;
            for (i32 i = 0; i < n; ++i) {
                const float mx = t->cur[i].x - t->prev[i].x, my = t->cur[i].y - t->prev[i].y;
                if (std::fabs(mx) > 0.5f || std::fabs(my) > 0.5f) ++moved;
                sx += mx;
                sy += my;
            }
            if (n > 0) {
                *dx = static_cast<float>(sx / n);
                *dy = static_cast<float>(sy / n);
            }
            if (moved < (3 * n) / 4) {
                *dx = *dy = 0.0f;
                t->moving = 0;
            } else {
                t->moving = 1;
            }
            trkFilterBorder(t);
            if ((t->moving && t->count < TRK_MAX_POINTS) || t->redetect) {
                const i32 before = t->count;
                trkDetectGridPool(mgr, B, t->cur, &t->count, t->direction, pool);
                // A still frame keeps A: the new corners (found on a frame
                // that moved less than half a pixel) are tracked from there.
                if (!t->moving)
                    std::memcpy(t->prev + before, t->cur + before,
                                sizeof(TrkPoint) * (t->count - before));
            }
        }
        t->redetect = t->count < 7 ? 1 : 0;
    }
    if (t->redetect == 1) {
        t->count = 0;
        trkDetectGridPool(mgr, B, t->cur, &t->count, t->direction, pool);
        t->redetect = t->count < 7 ? 1 : 0;
        t->moving = 1;
    }
    if (t->moving == 1) {
        const TrkPyramid p = t->pyr[0];
        t->pyr[0] = t->pyr[1];
        t->pyr[1] = p;
        TrkPoint* q = t->prev;
        t->prev = t->cur;
        t->cur = q;
    }
    if (t->tracked < 4) return TRK_ERR_FEW;
    if (t->tracked < 6) return TRK_ERR_SOME;
    return 0;
}

}  // namespace

int trkEstimateShift(PointTracker* t, const u8* grey, void*, void*, float* dx, float* dy,
                     MemMgr mgr, ThreadPool* pool) {
    if (!t || !grey || !dx || !dy) return TRK_ERR_NULL;
    *dx = *dy = 0.0f;
    if (t->type != 4 && t->type != 8) return TRK_ERR_TYPE;

    BandShare share;
    ThreadId helper = 0;
    int rc = buildPyramid(&t->pyr[1], grey, t->levels, mgr, pool, &share, &helper);
    rc = rc != 0 ? PLN_ERR_NOMEM : trackAndTopUp(t, dx, dy, mgr, pool);
    // The pyramid's extra thread, started before the tracking, ends here.
    if (helper) threadJoin(helper);
    if (share.done) eventDestroy(share.done);
    return rc;
}

int trkTrackThreadEx(PointTracker* t, const u8* reference, float* ex, float* ey, i64* done,
                     MemMgr mgr, ThreadPool* pool) {
    if (!t || !reference || !done) return TRK_ERR_NULL;
    float zx, zy;
    if (!ex) ex = &zx;
    if (!ey) ey = &zy;
    *ex = *ey = 0.0f;
    *done = 0;
    TrkPyramid* R = &t->pyr[1];
    const i32 W = R->level[0]->width, H = R->level[0]->height;
    for (i32 y = 0; y < H; ++y)
        std::memcpy(R->level[0]->pixels + y * R->level[0]->pitch, reference + i64{y} * W, W);

    u8* st = nullptr;
    const int rc = trackSplit(mgr, t, R, pool, &st);
    if (rc != 0) return rc;
    i32 kept = 0;
    double sx = 0, sy = 0;
    for (i32 i = 0; i < t->count; ++i) {
        if (!keepPoint(t, t->prev[i], t->cur[i], t->back[i], st[i], st[TRK_MAX_POINTS + i]))
            continue;
        sx += t->cur[i].x - t->prev[i].x;
        sy += t->cur[i].y - t->prev[i].y;
        ++kept;
    }
    VzMemFree(mgr, st);
    if (kept > 0) {
        *ex = static_cast<float>(sx / kept);
        *ey = static_cast<float>(sy / kept);
    }
    *done = kept >= 15 ? 1 : 0;
    return 0;
}
