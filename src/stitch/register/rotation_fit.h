// Rotations fitted to pairs of bearing vectors: a ~= R * b.
#pragma once

#include "lockpool.h"
#include "pln_types.h"
#include "stitch/register/matchlist.h"

// Singular value decomposition a = U W V^T of an m x n matrix (m >= n) held in
// 1-based rows of rowLen doubles: a[i * rowLen + j], i in 1..m, j in 1..n. U
// overwrites a; v gets V the same way (n + 1 rows); w[1..n] the singular
// values, non-negative and unsorted. scratch holds n + 1 doubles or is null
// (then taken from pool). 1 on success; 0 for m < n, no memory or after 30
// sweeps on one value without convergence.
int svdDecompose(double* a, i32 m, i32 n, i32 rowLen, double* v, double* w, LockedPool* pool,
                 double* scratch);

// Nonzero on success; 0 when memory is short or the decomposition fails. The
// result is always a proper rotation (determinant +1).
int rotFitKabsch(Mat3* R, i32 n, double* const* A, double* const* B, LockedPool* pool);

// Third-smallest of |R b_k - a_k|^2; 9.99e99 when n < 3; 0.0 without scratch.
double rotFitResidual3(const Mat3* R, i32 n, double* const* A, double* const* B, LockedPool* pool);

// The fit on all pairs, on all but one (n >= 5) and on all but two (n >= 6)
// whose third-smallest residual is least. 1 on success, 0 when the all-pairs
// fit fails.
int rotFitRobust(Mat3* R, i32 n, double* const* A, double* const* B, LockedPool* pool);

// Relative rotation of a frame pair from its match list at pyramid level
// `level`: sizes are the full-resolution width and height of the first and
// the second frame; predicted is the rotation kept when no fit is usable.
// Writes relRot and residual (mean squared bearing residual for six matches
// or more, else 0). 1 when a fitted rotation was kept, 0 otherwise; with no
// scratch memory nothing is written.
int pairRotationFit(const PairMatchList* list, const Mat3* predicted, i32 level, const i32 sizes[4],
                    double focal, LockedPool* pool, Mat3* relRot, double* residual);
