// Grid smoothing: (W + lambda L) x = W d on a 4-neighbour grid, built dense or
// sparse (ELLPACK rows) and solved by conjugate gradients.
#pragma once

#include "lockpool.h"
#include "pln_types.h"

int gridSystemDense(double* A, i32 w, i32 h, const double* weights, double lambda);
int gridSystemDenseF(float* A, i32 w, i32 h, const float* weights, float lambda);
int gridSystemSparse(double* values, i32 w, i32 h, u32* colIdx, u32* counts, u32 stride,
                     const double* weights, double lambda);
int gridSystemSparseF(float* values, i32 w, i32 h, u32* colIdx, u32* counts, u32 stride,
                      const float* weights, float lambda);

// 1 converged, 0 not converged, 4 null input or no memory. x is the start and the result.
int cgSolveDense(LockedPool* pool, const double* A, const double* b, double* x, double* scratch,
                 i32 n, double tol);
int cgSolveDenseF(LockedPool* pool, const float* A, const float* b, float* x, float* scratch, i32 n,
                  float tol);
int cgSolveSparse(LockedPool* pool, const double* values, const double* b, double* x,
                  double* scratch, const i32* colIdx, const i32* counts, i32 stride, i32 n,
                  double tol);
int cgSolveSparseF(LockedPool* pool, const float* values, const float* b, float* x, float* scratch,
                   const i32* colIdx, const i32* counts, i32 stride, i32 n, float tol);

// Smooths data (w x h floats) in place. 0 also when the solver does not reach
// the tolerance, the data then unchanged; 2 bad sizes (sparse with fewer nodes
// than the stride); 4 no memory.
int gridSolve(LockedPool* pool, float* scratch, float* data, i32 w, i32 h, i32 sparse, i32 stride,
              const float* weights, float lambda, float tol);

#ifdef PLN_TEST_HOOKS
// The conjugate-gradient solvers stop after at most limit iterations (0: their own limit).
void cgTestIterationLimit(i32 limit);
#endif
