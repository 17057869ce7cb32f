// From two corner lists to verified point pairs of a frame pair: screening
// against the frames' offsets, patch correlation, the RANSAC wrappers that
// also thin out duplicate pairs, and the overlap rectangles of the pair.
#pragma once

#include "lockpool.h"
#include "pln_types.h"
#include "stitch/register/match_hamming.h"
#include "stitch/register/matchlist.h"

struct SweepCore;
struct SweepFrameRec;

enum { PAIR_TOO_FEW = 0x7002 };

// Brings the smallest distance among positions k onward of t[0..n) to k.
void matchSelectMin(MatchTriple* t, i32 n, i32 k);

// Keeps, in order, the triples whose displacement (A - B, shifted left by the
// level) lies within the window around offI - offJ: vertical |dy| < a and
// |dx| < b, else |dx| < d and |dy| < c. Under 50 passing widens b (or c)
// twice, once.
void pairOffsetWindowFilter(MatchTriple* triples, i32* count, const IPoint* cornersA,
                            const IPoint* cornersB, IPoint offJ, IPoint offI, u64 vertical,
                            i32 level, i32 a, i32 b, i32 c, i32 d);

// Normalised correlation of the 11 x 11 patches around pa and pb; 0 when flat
// or when no position lies inside both images (at x, y >= 1).
double pairPatchNcc(const PlaneImage* a, const PlaneImage* b, IPoint pa, IPoint pb);

// Robust rotation fit; the inliers without near duplicates (2 pixels in x and
// y, in either frame) are written to the front of pairs, their number to
// count. Nonzero on success (3 kept pairs at least).
int pairRansacRotation(PairMatch* pairs, i32* count, LockedPool* pool, double cxA, double cyA,
                       double cxB, double cyB, double f);
int pairRansacRotationGrid(PairMatch* pairs, i32* count, u64 faceFlag, const i32* cellsA,
                           const i32* cellsB, i32 cells, i32 columns, i32 rows, double cxA,
                           double cyA, double cxB, double cyB, double f, LockedPool* pool);

// Matches, screens and selects pairs (at most 150, one pool block in *list);
// grey images are level `level` of both records' pyramids. 0, 4 or 0x7002.
int pairMatchFeatures(SweepCore* core, LockedPool* pool, i32 level, i32 i, i32 j,
                      const IPoint* cornersA, const IPoint* cornersB, u8* const* descA,
                      u8* const* descB, i32 countA, i32 countB, const SweepFrameRec* recJ,
                      const SweepFrameRec* recI, u64 perCell, i32* countOut, PairMatch** list);

// Fallback: describes both lists with the core's descriptor context (the
// counts may drop), matches, screens and fits. 0 with the list, 4 or 0x7002.
int pairMatchVerifyFit(SweepCore* core, PairMatch** list, IPoint* cornersA, IPoint* cornersB,
                       i32* countA, i32* countB, const PlaneImage* greyA, const PlaneImage* greyB,
                       i32 level, i32* countOut, i32 j, i32 i);

// Overlap of A and of B moved by (dx, dy), in A's and in B's coordinates, into
// rec's pairOverlap for the sweep direction (horizontal: slot 0).
void pairSetOverlapRects(SweepFrameRec* rec, i32 dx, i32 dy, i32 wA, i32 hA, i32 wB, i32 hB,
                         u64 horizontal);
