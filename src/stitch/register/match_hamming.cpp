// Hamming matcher: byte-table distances, sliced brute force and window search.
#include "stitch/register/match_hamming.h"

#include <cstring>

#include "pln_thread.h"

namespace {

// Set it before matcherInit and keep it until after matcherRelease: memory is freed to whatever
// pool is in the slot at that time.
LockedPool* g_matcherPool = nullptr;
#ifdef PLN_TEST_HOOKS
// Bit k keeps slice k from getting a thread, which forces the fallback in runBruteForce.
u32 g_failThreads = 0;
#endif

// Copying the bytes allows descriptors at any alignment. Byte order does not matter, as only the
// number of differing bits is used.
inline u64 load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// Set bits of a word: the instruction where the target has one, else the
// parallel sum of bit fields.
inline i32 wordBits(u64 x) {
#if defined(__aarch64__) || defined(__POPCNT__)
    return __builtin_popcountll(x);
#else
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    // The multiplication adds all eight byte counts into the top byte; the total is at most 64, so
    // it cannot overflow there.
    return static_cast<i32>((x * 0x0101010101010101ull) >> 56);
#endif
}

void* allocZero(u64 bytes) {
    void* p = poolAlloc(g_matcherPool, bytes);
    if (p) std::memset(p, 0, bytes);
    return p;
}

void* workerEntry(void* arg) {
    matcherWorker(static_cast<MatcherSlice*>(arg));
    return nullptr;
}

}  // namespace

// One thread's share of the brute-force search: rows first up to but excluding end of set A. Each
// slice has its own dist buffer and writes only its own rows of the shared matcher arrays, so the
// workers need no lock.
struct MatcherSlice {
    i32 index;
    ThreadId thread;
    SyncEvent* event;
    i32 first;
    i32 end;
    u8* const* descA;
    u8* const* descB;
    i32 nA;
    i32 nB;
    HammingMatcher* matcher;
    i32* dist;
    i32 count;
};

void matcherSetMemMgr(LockedPool* pool) { g_matcherPool = pool; }
void matcherClearMemMgr() { g_matcherPool = nullptr; }

#ifdef PLN_TEST_HOOKS
void matcherTestFailThreads(u32 mask) { g_failThreads = mask; }
#endif

// Both descriptors must have 32 readable bytes; the result lies between 0 and 256.
i32 hammingDistance(const u8* a, const u8* b) {
    return wordBits(load64(a) ^ load64(b)) + wordBits(load64(a + 8) ^ load64(b + 8)) +
           wordBits(load64(a + 16) ^ load64(b + 16)) + wordBits(load64(a + 24) ^ load64(b + 24));
}

// Frees the working buffers and the results, so result pointers taken earlier become invalid. The
// input arrays belong to the caller and are left alone.
int matcherRelease(HammingMatcher* m) {
    if (!m) return 0;
    poolFree(g_matcherPool, m->distScratch);
    poolFree(g_matcherPool, m->indexScratch);
    poolFree(g_matcherPool, m->results);
    m->distScratch = nullptr;
    m->indexScratch = nullptr;
    m->results = nullptr;
    return 0;
}

void freePtrArray(void** arr, i32 n, LockedPool* pool) {
    if (!arr) return;
    for (i32 i = 0; i < n; ++i)
        if (arr[i]) poolFree(pool, arr[i]);
    poolFree(pool, arr);
}

// Releases old buffers first, so the three buffer pointers in *m must be null or valid even before
// the first call. Inputs are stored by pointer and must outlive matcherRun. A non-null windowPos
// selects the window search and needs nB entries.
int matcherInit(HammingMatcher* m, const IPoint* pointsA, const IPoint* pointsB, u8* const* descA,
                u8* const* descB, i32 nA, i32 nB, const IPoint* windowPos) {
    if (!m) return -1;
    if (!pointsA || !pointsB || !descA || !descB) {
        matcherRelease(m);
        return -1;
    }
    if (nA <= 0 || nB <= 0) {
        matcherRelease(m);
        return -4;
    }
    matcherRelease(m);
    // The larger count suits both modes: with nA = 300 and nB = 500, brute force writes 300
    // results and the window search up to 500.
    u64 n = static_cast<u64>(nA > nB ? nA : nB);
    m->distScratch = static_cast<i32*>(allocZero(n * sizeof(i32)));
    m->indexScratch = static_cast<i32*>(allocZero(n * sizeof(i32)));
    m->results = static_cast<MatchTriple*>(allocZero(n * sizeof(MatchTriple)));
    if (!m->distScratch || !m->indexScratch || !m->results) {
        matcherRelease(m);
        return -2;
    }
    m->pointsA = pointsA;
    m->pointsB = pointsB;
    m->descA = descA;
    m->descB = descB;
    m->nA = nA;
    m->nB = nB;
    m->resultCount = 0;
    m->windowPos = windowPos;
    return 0;
}

// Finds the nearest B descriptor for each A row in the slice. On equal distances the lowest B
// index wins, because only a strictly smaller one replaces it. Needs nB of at least 1.
void matcherWorker(MatcherSlice* s) {
    HammingMatcher* m = s->matcher;
    for (i32 i = s->first; i < s->end; ++i) {
        const u8* a = s->descA[i];
        for (i32 j = 0; j < s->nB; ++j) s->dist[j] = hammingDistance(a, s->descB[j]);
        i32 best = 0, bestD = s->dist[0];
        for (i32 j = 1; j < s->nB; ++j)
            if (s->dist[j] < bestD) {
                bestD = s->dist[j];
                best = j;
            }
        m->indexScratch[i] = best;
        m->results[i].indexA = i;
        m->results[i].indexB = best;
        m->results[i].distance = bestD;
        ++s->count;
    }
    // Signalled only after the last result is written. The event is null when the slice runs on
    // the calling thread.
    if (s->event) eventSignal(s->event);
}

namespace {

// The number of results, or -1 when the slices' memory cannot be had.
int runBruteForce(HammingMatcher* m) {
    const i32 slices = m->nA >= 4 ? 4 : 1;
    // Rounded up, so the last slices may be short or empty: nA = 10 gives 3, 3, 3 and 1 rows,
    // while nA = 5 gives 2, 2, 1 and 0. The clamps below keep both ends within nA.
    const i32 size = (m->nA + slices - 1) / slices;
    MatcherSlice* rec = static_cast<MatcherSlice*>(
        allocZero(static_cast<u64>(slices) * sizeof(MatcherSlice)));
    if (!rec) return -1;
    bool ok = true;
    for (i32 k = 0; k < slices && ok; ++k) {
        MatcherSlice* s = &rec[k];
        s->index = k;
        s->first = k * size < m->nA ? k * size : m->nA;
        s->end = (k + 1) * size < m->nA ? (k + 1) * size : m->nA;
        s->descA = m->descA;
        s->descB = m->descB;
        s->nA = m->nA;
        s->nB = m->nB;
        s->matcher = m;
        // All buffers are obtained before any thread starts, so a failure here can just free and
        // return.
        s->dist = static_cast<i32*>(allocZero(static_cast<u64>(m->nA > m->nB ? m->nA : m->nB) * 4));
        if (!s->dist) ok = false;
    }
    i32 total = 0;
    if (ok) {
        for (i32 k = 0; k < slices - 1; ++k) {
            MatcherSlice* s = &rec[k];
            bool start = true;
#ifdef PLN_TEST_HOOKS
            if (g_failThreads & (1u << k)) start = false;
#endif
            if (start) s->event = eventCreate();
            if (s->event) s->thread = threadCreate(workerEntry, s);
            // Without a thread the event must be null again, since matcherWorker later runs this
            // slice directly and would signal it.
            if (!s->thread && s->event) {
                eventDestroy(s->event);
                s->event = nullptr;
            }
        }
        matcherWorker(&rec[slices - 1]);
        // Slices whose thread could not be started run here, after the last one.
        for (i32 k = 0; k < slices - 1; ++k)
            if (!rec[k].thread) matcherWorker(&rec[k]);
        for (i32 k = 0; k < slices - 1; ++k) {
            MatcherSlice* s = &rec[k];
            if (!s->thread) continue;
            eventWait(s->event, -1);
            eventDestroy(s->event);
            threadJoin(s->thread);
        }
        // Counts are read only after all threads have been joined.
        for (i32 k = 0; k < slices; ++k) total += rec[k].count;
    }
    for (i32 k = 0; k < slices; ++k) poolFree(g_matcherPool, rec[k].dist);
    poolFree(g_matcherPool, rec);
    return ok ? total : -1;
}

// Searches the other way round from brute force: for each B point, the closest A descriptor among
// the points near its expected position. B points without a candidate produce no entry, so results
// are packed and ordered by indexB.
int runWindow(HammingMatcher* m) {
    i32 n = 0;
    for (i32 j = 0; j < m->nB; ++j) {
        const IPoint c = m->windowPos[j];
        i32 best = -1, bestD = 0;
        for (i32 i = 0; i < m->nA; ++i) {
            const IPoint p = m->pointsA[i];
            // 64-bit differences: no overflow for far-apart coordinates.
            i64 dx = static_cast<i64>(p.x) - c.x, dy = static_cast<i64>(p.y) - c.y;
            // Offsets of up to 24 in either direction pass and 25 does not, a window of 49 x 49
            // positions.
            if (dx <= -25 || dx >= 25 || dy <= -25 || dy >= 25) continue;
            i32 d = hammingDistance(m->descA[i], m->descB[j]);
            if (best < 0 || d < bestD) {
                best = i;
                bestD = d;
            }
        }
        if (best >= 0) {
            m->results[n].indexA = best;
            m->results[n].indexB = j;
            m->results[n].distance = bestD;
            ++n;
        }
    }
    return n;
}

}  // namespace

// Returns -1 for a matcher without buffers or inputs, such as after a failed matcherInit, and -2
// when the slices get no memory. Finding no match in the window search is a success with
// resultCount 0.
int matcherRun(HammingMatcher* m) {
    if (!m) return -1;
    if (!m->distScratch || !m->indexScratch || !m->results || !m->descA || !m->descB ||
        m->nA <= 0 || m->nB <= 0) {
        matcherRelease(m);
        return -1;
    }
    const i32 n = m->windowPos ? runWindow(m) : runBruteForce(m);
    m->resultCount = n > 0 ? n : 0;
    return n < 0 ? -2 : 0;
}
