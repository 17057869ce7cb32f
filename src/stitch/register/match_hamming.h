// Nearest-descriptor matching by Hamming distance: brute force over four slices
// (three on short-lived threads) or within a 49 x 49 window around a position.
// Memory comes from the pool in a process-wide slot.
#pragma once

#include "lockpool.h"
#include "pln_types.h"

struct MatchTriple {
    i32 indexA;
    i32 indexB;
    i32 distance;  // 0 .. 256
};

// Lives on the caller's stack; zero it before matcherInit.
struct HammingMatcher {
    i32* distScratch;
    i32* indexScratch;
    const IPoint* pointsA;
    const IPoint* pointsB;
    u8* const* descA;
    u8* const* descB;
    i32 nA;
    i32 nB;
    MatchTriple* results;
    i32 resultCount;
    const IPoint* windowPos;  // null: brute force
};

struct MatcherSlice;

void matcherSetMemMgr(LockedPool* pool);
void matcherClearMemMgr();

// 0; -1 null array; -4 nA or nB not positive; -2 no memory. A failure releases m.
int matcherInit(HammingMatcher* m, const IPoint* pointsA, const IPoint* pointsB, u8* const* descA,
                u8* const* descB, i32 nA, i32 nB, const IPoint* windowPos);
// 0 with the results in m; -1 bad matcher; -2 no memory for the slices (no
// results, the matcher stays to be released).
int matcherRun(HammingMatcher* m);
int matcherRelease(HammingMatcher* m);
void matcherWorker(MatcherSlice* slice);
void freePtrArray(void** arr, i32 n, LockedPool* pool);

// Hamming distance of two 32-byte descriptors.
i32 hammingDistance(const u8* a, const u8* b);

#ifdef PLN_TEST_HOOKS
// Slices whose bit is set in mask get no thread (as if the start failed).
void matcherTestFailThreads(u32 mask);
#endif
