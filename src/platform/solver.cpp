/*
 * Builds the linear system of a weighted grid smoother and solves it by conjugate gradients, in
 * float or double. gridSolve runs the whole path: it checks sizes, allocates, fills the matrix
 * through gridSystemSparseF or gridSystemDenseF, forms the right-hand side and copies the solution
 * back over the data on convergence. Both matrix layouts take their neighbours from gridNeighbours
 * and share one solver loop, cgSolve, which sees the matrix only through a callable that
 * multiplies it by a vector. The builders and solvers are also exported separately, so a caller
 * can run the two stages itself.
 */
#include "solver.h"

#include <atomic>
#include <cmath>

#include "vzbase.h"

namespace {

#ifdef PLN_TEST_HOOKS
// Zero means no extra limit. Relaxed access is enough because the number stands alone and guards
// no other data.
std::atomic<i32> gIterationLimit{0};
#endif

// Neighbours of node k in the order the rows store them; returns the count.
int gridNeighbours(i32 k, i32 w, i32 h, i32 out[4]) {
    // Nodes are numbered row by row: with w = 4, node 6 is x = 2, y = 1.
    const i32 x = k % w;
    const i32 y = k / w;
    int c = 0;
    // A single row or column is a chain whose neighbours are k + 1 and k - 1 either way. The
    // general branches would count nodes twice here: with w = 1, up and left are both k - 1.
    if (h == 1 || w == 1) {
        const i32 len = (h == 1) ? w : h;
        const i32 pos = (h == 1) ? x : y;
        if (pos + 1 < len) out[c++] = k + 1;
        if (pos > 0) out[c++] = k - 1;
        return c;
    }
    // Both sides are at least 2 from here on, so top and bottom exclude each other, as do first
    // and last, and the branches below need no further checks. Their order decides which
    // neighbours a short sparse row keeps.
    const i32 right = k + 1, left = k - 1, up = k - w, down = k + w;
    const bool top = y == 0, bottom = y == h - 1, first = x == 0, last = x == w - 1;
    if (top) {
        out[c++] = down;
        if (!last) out[c++] = right;
        if (!first) out[c++] = left;
    } else if (bottom) {
        if (!last) out[c++] = right;
        out[c++] = up;
        if (!first) out[c++] = left;
    } else if (last) {
        out[c++] = down;
        out[c++] = up;
        out[c++] = left;
    } else if (first) {
        out[c++] = right;
        out[c++] = up;
        out[c++] = down;
    } else {
        out[c++] = right;
        out[c++] = up;
        out[c++] = down;
        out[c++] = left;
    }
    return c;
}

// Node count of a grid, 0 for an empty or overflowing one.
i64 gridNodes(i32 w, i32 h) {
    // The product is taken in 64 bits: 50000 x 50000 is 2.5e9, above INT32_MAX, and gives 0
    // instead of a wrapped count. Node indices can therefore stay i32 everywhere.
    if (w < 1 || h < 1) return 0;
    const i64 n = static_cast<i64>(w) * h;
    return n > INT32_MAX ? 0 : n;
}

// True for the shapes that get a Laplacian: a chain of two or more, or a grid.
bool gridHasEdges(i32 w, i32 h) { return (w >= 2 && h >= 1) || (w == 1 && h >= 2); }

// Each row holds weight + c * lambda on the diagonal and -lambda at its c neighbours, so it sums
// to the weight. For a 2 x 2 grid with null weights and lambda 0.5, node 0 has neighbours 2 and 1
// and its row is 2, -0.5, -0.5, 0.
template <typename T> int systemDense(T* A, i32 w, i32 h, const T* weights, T lambda) {
    if (!A) return PLN_ERR_NOMEM;
    const i64 n = gridNodes(w, h);
    // The loop writes only the diagonal and the neighbours, so all other cells depend on this
    // clearing.
    VzMemSet(A, 0, n * n * static_cast<i64>(sizeof(T)));
    if (n == 0 || !gridHasEdges(w, h)) return PLN_OK;
    for (i32 k = 0; k < n; ++k) {
        i32 nb[4];
        const int c = gridNeighbours(k, w, h, nb);
        T* row = A + static_cast<i64>(k) * n;
        row[k] = (weights ? weights[k] : T(1)) + static_cast<T>(c) * lambda;
        for (int j = 0; j < c; ++j) row[nb[j]] = -lambda;
    }
    return PLN_OK;
}

// Row k owns the stride slots from k * stride: the diagonal first, then the neighbours, with
// counts[k] telling how many are in use. With stride 5, row 3 starts at slot 15.
template <typename T>
int systemSparse(T* values, i32 w, i32 h, u32* colIdx, u32* counts, u32 stride, const T* weights,
                 T lambda) {
    if (!values || !colIdx || !counts) return PLN_ERR_NOMEM;
    if (stride == 0) return PLN_ERR_ARG;  // no room for the diagonal
    const i64 n = gridNodes(w, h);
    // Only values is cleared here. Unused colIdx slots, and counts when the function returns
    // early, keep what the caller put there.
    VzMemSet(values, 0, n * static_cast<i64>(stride) * static_cast<i64>(sizeof(T)));
    if (n == 0 || !gridHasEdges(w, h)) return PLN_OK;
    for (i32 k = 0; k < n; ++k) {
        i32 nb[4];
        int c = gridNeighbours(k, w, h, nb);
        // A short stride keeps the first stride - 1 neighbours. The cap comes before the diagonal
        // is computed, so the diagonal counts just the kept ones and the row still sums to the
        // weight.
        if (static_cast<u32>(c) > stride - 1) c = static_cast<int>(stride - 1);
        const i64 base = static_cast<i64>(k) * stride;
        values[base] = (weights ? weights[k] : T(1)) + static_cast<T>(c) * lambda;
        colIdx[base] = static_cast<u32>(k);
        for (int j = 0; j < c; ++j) {
            values[base + 1 + j] = -lambda;
            colIdx[base + 1 + j] = static_cast<u32>(nb[j]);
        }
        counts[k] = static_cast<u32>(c) + 1;
    }
    return PLN_OK;
}

// Row product in groups of four single-precision terms, then the tail in T.
template <typename T, typename Gather> T rowProduct(const T* a, i32 count, Gather v) {
    // With count = 6, terms 0 to 3 form one float sum and terms 4 and 5 are added one by one in T.
    // The grouping fixes the rounding, so regrouping changes the low bits of the results.
    T acc = 0;
    i32 j = 0;
    for (; j + 4 <= count; j += 4) {
        const float t0 = static_cast<float>(a[j]) * static_cast<float>(v(j));
        const float t1 = static_cast<float>(a[j + 1]) * static_cast<float>(v(j + 1));
        const float t2 = static_cast<float>(a[j + 2]) * static_cast<float>(v(j + 2));
        const float t3 = static_cast<float>(a[j + 3]) * static_cast<float>(v(j + 3));
        acc += static_cast<T>(((t0 + t1) + t2) + t3);
    }
    for (; j < count; ++j) acc += a[j] * v(j);
    return acc;
}

// Conjugate gradients; mul(out, vec) computes out = A vec.
template <typename T, typename Mul>
int cgSolve(LockedPool* pool, const T* b, T* x, T* scratch, i32 n, T tol, Mul mul) {
    // Results are 1 for converged, 0 for not converged, otherwise an error code. A system without
    // unknowns counts as solved.
    if (n < 0) return PLN_ERR_NOMEM;
    if (n == 0) return 1;
    const u64 bytes = static_cast<u64>(n) * sizeof(T);
    T* r;
    T* p;
    T* q;
    T* owned[3] = {nullptr, nullptr, nullptr};
    // A caller's scratch must hold 3 * n elements, for residual, direction and matrix product in
    // that order. The owned slots then stay null and the cleanup at the end frees nothing.
    if (scratch) {
        r = scratch;
        p = scratch + n;
        q = scratch + 2 * static_cast<i64>(n);
    } else {
        // The loop variable is a reference, so each block lands in owned at once and a later
        // failure can release the earlier ones.
        for (T*& blk : owned) {
            blk = static_cast<T*>(poolAlloc(pool, bytes));
            if (!blk) {
                for (T* o : owned) {
                    if (o) poolFree(pool, o);
                }
                return PLN_ERR_NOMEM;
            }
        }
        r = owned[0];
        p = owned[1];
        q = owned[2];
    }

    // r first receives A x and is then turned into the residual b - A x, which is also the first
    // search direction.
    mul(r, x);
    T rr = 0;
    for (i32 i = 0; i < n; ++i) {
        r[i] = b[i] - r[i];
        p[i] = r[i];
        rr += r[i] * r[i];
    }
    // The convergence verdict looks at the latest residual with the stop test's norm.
    T residual = rr;
    // In exact arithmetic conjugate gradients need at most n steps for n unknowns.
    i32 iterations = n > 1 ? n : 1;
#ifdef PLN_TEST_HOOKS
    const i32 limit = gIterationLimit.load(std::memory_order_relaxed);
    if (limit > 0 && limit < iterations) iterations = limit;
#endif
    for (i32 it = 0; it < iterations; ++it) {
        mul(q, p);
        T pq = 0;
        for (i32 i = 0; i < n; ++i) pq += q[i] * p[i];
        // pq is the divisor of alpha, so a value near zero ends the loop. If x already solves the
        // system, r and p are zero, the loop leaves here with x untouched, and residual 0 counts
        // as converged.
        if (std::fabs(static_cast<double>(pq)) < 1e-7) break;
        const T alpha = rr / pq;
        T rrNew = 0;
        for (i32 i = 0; i < n; ++i) {
            x[i] += alpha * p[i];
            r[i] -= alpha * q[i];
            rrNew += r[i] * r[i];
        }
        residual = rrNew;
        // tol bounds the length of the residual, not its square: rrNew = 0.0001 means a length of
        // 0.01, which passes a tol of 0.02.
        if (std::sqrt(static_cast<double>(rrNew)) < static_cast<double>(tol)) break;
        // rr is still the previous step's value and would be the divisor of beta. When it is too
        // small, the search restarts along the plain residual.
        if (std::fabs(static_cast<double>(rr)) < 1e-7) {
            for (i32 i = 0; i < n; ++i) p[i] = r[i];
        } else {
            const T beta = rrNew / rr;
            for (i32 i = 0; i < n; ++i) p[i] = r[i] + beta * p[i];
        }
        rr = rrNew;
    }
    const int converged = std::sqrt(static_cast<double>(residual)) <= static_cast<double>(tol) ? 1
                                                                                               : 0;

    for (T* o : owned) {
        if (o) poolFree(pool, o);
    }
    return converged;
}

template <typename T>
int cgDense(LockedPool* pool, const T* A, const T* b, T* x, T* scratch, i32 n, T tol) {
    if (!A || !b || !x) return PLN_ERR_NOMEM;
    // The row offset is widened first: with n = 50000 the last row begins at 2499950000, beyond
    // i32.
    return cgSolve(pool, b, x, scratch, n, tol, [A, n](T* out, const T* v) {
        for (i32 i = 0; i < n; ++i) {
            out[i] = rowProduct(A + static_cast<i64>(i) * n, n, [v](i32 j) { return v[j]; });
        }
    });
}

template <typename T>
int cgSparse(LockedPool* pool, const T* values, const T* b, T* x, T* scratch, const i32* colIdx,
             const i32* counts, i32 stride, i32 n, T tol) {
    if (!values || !b || !x || !colIdx || !counts) return PLN_ERR_NOMEM;
    // For n = 0 the stride does not matter, and cgSolve gives the answer.
    if (stride < 1 && n > 0) return PLN_ERR_NOMEM;
    // The rows index x through colIdx: refuse rows that point outside.
    for (i32 i = 0; i < n; ++i) {
        // A count of 0 is accepted and makes the row's product 0. Only the used slots are checked,
        // since the padding after them is not read.
        if (counts[i] < 0 || counts[i] > stride) return PLN_ERR_NOMEM;
        const i32* idx = colIdx + static_cast<i64>(i) * stride;
        for (i32 s = 0; s < counts[i]; ++s) {
            if (idx[s] < 0 || idx[s] >= n) return PLN_ERR_NOMEM;
        }
    }
    return cgSolve(pool, b, x, scratch, n, tol,
                   [values, colIdx, counts, stride, n](T* out, const T* v) {
                       for (i32 i = 0; i < n; ++i) {
                           const i64 base = static_cast<i64>(i) * stride;
                           const i32* idx = colIdx + base;
                           // The values of a row are contiguous while the vector entries are
                           // fetched through idx, so slot s pairs values[base + s] with v[idx[s]].
                           out[i] = rowProduct(values + base, counts[i],
                                               [v, idx](i32 s) { return v[idx[s]]; });
                       }
                   });
}

}  // namespace

#ifdef PLN_TEST_HOOKS
void cgTestIterationLimit(i32 limit) {
    gIterationLimit.store(limit > 0 ? limit : 0, std::memory_order_relaxed);
}
#endif

int gridSystemDense(double* A, i32 w, i32 h, const double* weights, double lambda) {
    return systemDense(A, w, h, weights, lambda);
}
int gridSystemDenseF(float* A, i32 w, i32 h, const float* weights, float lambda) {
    return systemDense(A, w, h, weights, lambda);
}
int gridSystemSparse(double* values, i32 w, i32 h, u32* colIdx, u32* counts, u32 stride,
                     const double* weights, double lambda) {
    return systemSparse(values, w, h, colIdx, counts, stride, weights, lambda);
}
int gridSystemSparseF(float* values, i32 w, i32 h, u32* colIdx, u32* counts, u32 stride,
                      const float* weights, float lambda) {
    return systemSparse(values, w, h, colIdx, counts, stride, weights, lambda);
}

int cgSolveDense(LockedPool* pool, const double* A, const double* b, double* x, double* scratch,
                 i32 n, double tol) {
    return cgDense(pool, A, b, x, scratch, n, tol);
}
int cgSolveDenseF(LockedPool* pool, const float* A, const float* b, float* x, float* scratch, i32 n,
                  float tol) {
    return cgDense(pool, A, b, x, scratch, n, tol);
}
int cgSolveSparse(LockedPool* pool, const double* values, const double* b, double* x,
                  double* scratch, const i32* colIdx, const i32* counts, i32 stride, i32 n,
                  double tol) {
    return cgSparse(pool, values, b, x, scratch, colIdx, counts, stride, n, tol);
}
int cgSolveSparseF(LockedPool* pool, const float* values, const float* b, float* x, float* scratch,
                   const i32* colIdx, const i32* counts, i32 stride, i32 n, float tol) {
    return cgSparse(pool, values, b, x, scratch, colIdx, counts, stride, n, tol);
}

// scratch may be null, otherwise it needs room for 3 * n floats. The solver works on a separate x,
// so data stays intact until the result is known.
int gridSolve(LockedPool* pool, float* scratch, float* data, i32 w, i32 h, i32 sparse, i32 stride,
              const float* weights, float lambda, float tol) {
    if (!data) return PLN_ERR_ARG;
    const i64 n = gridNodes(w, h);
    if (n == 0) return PLN_ERR_ARG;
    // A 2 x 2 grid with stride 5 is refused here, as it has 4 nodes.
    if (sparse && (stride < 1 || n < stride)) return PLN_ERR_ARG;
    if (n == 1) return PLN_OK;

    const u64 vecBytes = static_cast<u64>(n) * sizeof(float);
    const u64 cells = sparse ? static_cast<u64>(n) * static_cast<u64>(stride)
                             : static_cast<u64>(n) * static_cast<u64>(n);
    // The cap is 2^40 bytes, or 2^38 floats. A dense system fits up to 524288 nodes, such as 1024
    // x 512. It also keeps the byte sizes computed below from overflowing.
    if (cells > (u64{1} << 40) / sizeof(float)) return PLN_ERR_NOMEM;

    float* rhs = static_cast<float*>(poolAlloc(pool, vecBytes));
    float* x = static_cast<float*>(poolAlloc(pool, vecBytes));
    float* values = static_cast<float*>(poolAlloc(pool, cells * sizeof(float)));
    u32* colIdx = sparse ? static_cast<u32*>(poolAlloc(pool, cells * sizeof(u32))) : nullptr;
    u32* counts = sparse ? static_cast<u32*>(poolAlloc(pool, vecBytes)) : nullptr;
    int result = PLN_OK;
    // All allocations are judged together, so every outcome passes the one release loop at the
    // end.
    if (!rhs || !x || !values || (sparse && (!colIdx || !counts))) {
        result = PLN_ERR_NOMEM;
    } else {
        VzMemSet(rhs, 0, static_cast<i64>(vecBytes));
        // Starting from zero makes the first residual equal to rhs.
        VzMemSet(x, 0, static_cast<i64>(vecBytes));
        if (sparse) {
            VzMemSet(colIdx, 0, static_cast<i64>(cells * sizeof(u32)));
            VzMemSet(counts, 0, static_cast<i64>(vecBytes));
            result = gridSystemSparseF(values, w, h, colIdx, counts, static_cast<u32>(stride),
                                       weights, lambda);
        } else {
            result = gridSystemDenseF(values, w, h, weights, lambda);
        }
    }
    if (result == PLN_OK) {
        // Null weights stand for 1, as on the matrix diagonal. Because each row sums to its
        // weight, constant data is its own solution: all 3 stays all 3.
        for (i64 i = 0; i < n; ++i) rhs[i] = weights ? data[i] * weights[i] : data[i];
        const i32 n32 = static_cast<i32>(n);
        // The builder writes u32 and the solver reads i32. The values agree because indices lie
        // below n, which fits i32, and counts are at most 5.
        const int solved = sparse ? cgSolveSparseF(pool, values, rhs, x, scratch,
                                                   reinterpret_cast<const i32*>(colIdx),
                                                   reinterpret_cast<const i32*>(counts), stride,
                                                   n32, tol)
                                  : cgSolveDenseF(pool, values, rhs, x, scratch, n32, tol);
        // Not converged: the data stays as it was and the caller goes on with it.
        if (solved == 1) {
            for (i64 i = 0; i < n; ++i) data[i] = x[i];
        } else if (solved != 0) {
            result = solved;
        }
    }
    // colIdx and counts are null in dense mode, so the null test covers that case as well as
    // failed allocations.
    void* blocks[] = {rhs, x, values, colIdx, counts};
    for (void* blk : blocks) {
        if (blk) poolFree(pool, blk);
    }
    return result;
}
