// RANSAC estimate of the relative rotation of two frames from matched pixels,
// plain or asking the inliers to cover the image grid. Samples come from the C
// library's generator, reseeded at every init so that estimates repeat.
#pragma once

#include "lockpool.h"
#include "pln_types.h"
#include "stitch/register/matchlist.h"

struct RansacCtx {
    Mat3 model;  // maps second-frame bearings onto first-frame bearings
    double cxA, cyA;
    double cxB, cyB;
    double f;
    const PairMatch* const* pairs;
    i32* chosen;
    double** bearA;
    double** bearB;
    u64* inliers;
    i32 n;
    i32 sampleSize;
    u64* chosenA;  // packed (x, y) of the chosen pairs' points
    u64* chosenB;
    const i32* cellsA;
    const i32* cellsB;
    i32 cellCount;
    i32 columns;
    i32 rows;
    u64 mode;  // grid: 0 coverage rule, otherwise cell-count rule
    LockedPool* pool;
};

// 0; 2 null context or pairs (or a negative count); 4 no memory (release frees what was got).
int ransacInit(RansacCtx* c, i32 n, i32 sampleSize, const PairMatch* const* pairs, LockedPool* pool,
               double cxA, double cyA, double cxB, double cyB, double f);
int ransacInitGrid(RansacCtx* c, u64 mode, const i32* cellsA, const i32* cellsB, i32 cellCount,
                   i32 columns, i32 rows, i32 n, i32 sampleSize, const PairMatch* const* pairs,
                   LockedPool* pool, double cxA, double cyA, double cxB, double cyB, double f);
// 1 when the final rotation was fitted; 0 otherwise, also when there are fewer
// pairs than a sample needs.
i64 ransacRun(RansacCtx* c, i32 maxIter, double threshold, double confidence);
i64 ransacRunGrid(RansacCtx* c, i32 maxIter, double threshold, double confidence);
u64 ransacIsInlier(const RansacCtx* c, i32 index);
void ransacRelease(RansacCtx* c);

// Inner steps, open for tests.
int pointsDegenerate(i32 count, const u64* points);
int ransacFitModel(RansacCtx* c, i32 count, const PairMatch* const* chosenPairs);
// max of the forward and backward squared pixel errors; a projection behind
// the camera or off the integer range gives HUGE_VAL; 2.0 for null arguments.
double ransacTransferError(const RansacCtx* c, const PairMatch* pair);
int ransacDrawSample(RansacCtx* c, i32 occupiedFirstCells, i32* chosenIdx,
                     const PairMatch** chosenPairs);
// Twelve counts, first and second side alternating: occupied cells, columns,
// rows, then the inliers of the first, middle and last part of the longer axis.
void ransacGridCoverage(const RansacCtx* c, const u64* flags, i32* cellsA, i32* cellsB, i32* colsA,
                        i32* colsB, i32* rowsA, i32* rowsB, i32* firstA, i32* firstB, i32* midA,
                        i32* midB, i32* lastA, i32* lastB);

u64 packPoint(i32 x, i32 y);
