// Kabsch rotation fits over a small SVD, and the leave-one/two-out robust fit.
#include "stitch/register/rotation_fit.h"

#include <cmath>
#include <cstring>

#include "geom.h"
#include "pln_thread.h"

namespace {

// The size of a with the sign of b, where a zero b counts as positive.
inline double signOf(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

inline double hypotSafe(double a, double b) {
    // Dividing by the larger value first keeps the squares from overflowing or vanishing: for 3
    // and 4 the ratio is 0.75, the root 1.25 and the result 5. Two zeros return early, which
    // avoids 0 / 0.
    double absa = std::fabs(a), absb = std::fabs(b);
    if (absa > absb) {
        double r = absb / absa;
        return absa * std::sqrt(1.0 + r * r);
    }
    if (absb == 0.0) return 0.0;
    double r = absa / absb;
    return absb * std::sqrt(1.0 + r * r);
}

// R takes second-side bearings to the first side, so this is the squared length of R b - a.
// Between unit bearings that is close to the squared angle in radians when the angle is small.
inline double sqDist(const Mat3* R, const double* a, const double* b) {
    const double* m = R->m;
    double dx = (m[0] * b[0] + m[1] * b[1] + m[2] * b[2]) - a[0];
    double dy = (m[3] * b[0] + m[4] * b[1] + m[5] * b[2]) - a[1];
    double dz = (m[6] * b[0] + m[7] * b[1] + m[8] * b[2]) - a[2];
    return dx * dx + dy * dy + dz * dz;
}

// The decomposition itself; inlined where the sizes are constants so that the
// loops unroll, with the same operations in the same order.
inline __attribute__((always_inline)) int svdCore(double* a, i32 m, i32 n, i32 rowLen, double* v,
                                                  double* w, double* rv1) {
// Indices start at 1, so row 0 and column 0 of both matrices are unused and w and rv1 need n + 1
// entries. On success a holds the left vectors, w the singular values in no sorted order, and v
// the right vectors, not transposed.
#define A_(i, j) a[(i)*rowLen + (j)]
#define V_(i, j) v[(i)*rowLen + (j)]
    int ok = 1;
    i32 i, j, k, l = 1, nm = 1;
    double c, f, h, s, x, y, z;
    double g = 0.0, scale = 0.0, anorm = 0.0;
    // Householder reduction to bidiagonal form.
    for (i = 1; i <= n; ++i) {
        l = i + 1;
        // Stores the off-diagonal element that the previous round's row step produced. In the
        // first round scale and g are still zero, so rv1[1] is 0, which the splitting search
        // further down relies on.
        rv1[i] = scale * g;
        g = s = scale = 0.0;
        if (i <= m) {
            for (k = i; k <= m; ++k) scale += std::fabs(A_(k, i));
            if (scale != 0.0) {
                for (k = i; k <= m; ++k) {
                    A_(k, i) /= scale;
                    s += A_(k, i) * A_(k, i);
                }
                f = A_(i, i);
                // g takes the sign opposite to f, so f - g adds two sizes and loses no digits.
                // Leaving the scaling aside, a column (3, 4) gives s = 25, g = -5, f - g = 8 and h
                // = -40.
                g = -signOf(std::sqrt(s), f);
                h = f * g - s;
                A_(i, i) = f - g;
                for (j = l; j <= n; ++j) {
                    for (s = 0.0, k = i; k <= m; ++k) s += A_(k, i) * A_(k, j);
                    f = s / h;
                    for (k = i; k <= m; ++k) A_(k, j) += f * A_(k, i);
                }
                for (k = i; k <= m; ++k) A_(k, i) *= scale;
            }
        }
        w[i] = scale * g;
        g = s = scale = 0.0;
        // The same reflection for the row, right of the diagonal. The last column has nothing to
        // its right, so it is left out.
        if (i <= m && i != n) {
            for (k = l; k <= n; ++k) scale += std::fabs(A_(i, k));
            if (scale != 0.0) {
                for (k = l; k <= n; ++k) {
                    A_(i, k) /= scale;
                    s += A_(i, k) * A_(i, k);
                }
                f = A_(i, l);
                g = -signOf(std::sqrt(s), f);
                h = f * g - s;
                A_(i, l) = f - g;
                for (k = l; k <= n; ++k) rv1[k] = A_(i, k) / h;
                for (j = l; j <= m; ++j) {
                    for (s = 0.0, k = l; k <= n; ++k) s += A_(j, k) * A_(i, k);
                    for (k = l; k <= n; ++k) A_(j, k) += s * rv1[k];
                }
                for (k = l; k <= n; ++k) A_(i, k) *= scale;
            }
        }
        // anorm becomes the largest sum of a diagonal element and its neighbour. The sweeps below
        // use it to decide when an element is too small to matter.
        double t = std::fabs(w[i]) + std::fabs(rv1[i]);
        if (t > anorm) anorm = t;
    }
    // Right-hand transformations.
    for (i = n; i >= 1; --i) {
        if (i < n) {
            if (g != 0.0) {
                // Two divisions in place of one by the product, which could underflow to zero.
                for (j = l; j <= n; ++j) V_(j, i) = (A_(i, j) / A_(i, l)) / g;
                for (j = l; j <= n; ++j) {
                    for (s = 0.0, k = l; k <= n; ++k) s += A_(i, k) * V_(k, j);
                    for (k = l; k <= n; ++k) V_(k, j) += s * V_(k, i);
                }
            }
            for (j = l; j <= n; ++j) V_(i, j) = V_(j, i) = 0.0;
        }
        V_(i, i) = 1.0;
        g = rv1[i];
        l = i;
    }
    // Left-hand transformations.
    for (i = (m < n ? m : n); i >= 1; --i) {
        l = i + 1;
        g = w[i];
        for (j = l; j <= n; ++j) A_(i, j) = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (j = l; j <= n; ++j) {
                for (s = 0.0, k = l; k <= m; ++k) s += A_(k, i) * A_(k, j);
                f = (s / A_(i, i)) * g;
                for (k = i; k <= m; ++k) A_(k, j) += f * A_(k, i);
            }
            for (j = i; j <= m; ++j) A_(j, i) *= g;
        } else {
            for (j = i; j <= m; ++j) A_(j, i) = 0.0;
        }
        A_(i, i) += 1.0;
    }
    // Diagonalisation of the bidiagonal form by shifted QR sweeps.
    for (k = n; k >= 1 && ok; --k) {
        for (int its = 1; its <= 30; ++its) {
            int flag = 1;
            for (l = k; l >= 1; --l) {
                nm = l - 1;
                // An element is negligible when adding it to anorm changes nothing. Since rv1[1]
                // is zero, the search stops here at l = 1 at the latest, so w[0] is never looked
                // at.
                if (std::fabs(rv1[l]) + anorm == anorm) {
                    flag = 0;
                    break;
                }
                if (std::fabs(w[nm]) + anorm == anorm) break;
            }
            // Reached when the diagonal element before l is negligible while rv1[l] is not.
            // Rotations of column nm with columns l to k then remove rv1[l], so that the block can
            // be treated separately.
            if (flag) {
                c = 0.0;
                s = 1.0;
                for (i = l; i <= k; ++i) {
                    f = s * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (std::fabs(f) + anorm == anorm) break;
                    g = w[i];
                    h = hypotSafe(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (j = 1; j <= m; ++j) {
                        y = A_(j, nm);
                        z = A_(j, i);
                        A_(j, nm) = y * c + z * s;
                        A_(j, i) = z * c - y * s;
                    }
                }
            }
            z = w[k];
            if (l == k) {
                // Singular values are kept non-negative. Negating the matching column of v along
                // with the value leaves the product of the three factors unchanged.
                if (z < 0.0) {
                    w[k] = -z;
                    for (j = 1; j <= n; ++j) V_(j, k) = -V_(j, k);
                }
                break;
            }
            if (its == 30) {
                ok = 0;
                break;
            }
            x = w[l];
            nm = k - 1;
            y = w[nm];
            g = rv1[nm];
            h = rv1[k];
            // The shift comes from the lowest 2 x 2 part of the block and speeds up convergence of
            // w[k]. signOf gives g the sign of f, so their sum cannot cancel.
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = hypotSafe(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + signOf(g, f))) - h)) / x;
            c = s = 1.0;
            // One sweep down the block: each step rotates two columns of v, then two columns of a,
            // and passes the disturbed element on to the next step. Both matrices must see the
            // same rotations as w and rv1, or the factors would no longer multiply back to the
            // input.
            for (j = l; j <= nm; ++j) {
                i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = hypotSafe(f, h);
                rv1[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (i32 jj = 1; jj <= n; ++jj) {
                    x = V_(jj, j);
                    z = V_(jj, i);
                    V_(jj, j) = x * c + z * s;
                    V_(jj, i) = z * c - x * s;
                }
                z = hypotSafe(f, h);
                w[j] = z;
                // With z zero any rotation will do, so the previous c and s stay in use and the
                // division is avoided.
                if (z != 0.0) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (i32 jj = 1; jj <= m; ++jj) {
                    y = A_(jj, j);
                    z = A_(jj, i);
                    A_(jj, j) = y * c + z * s;
                    A_(jj, i) = z * c - y * s;
                }
            }
            rv1[l] = 0.0;
            rv1[k] = f;
            w[k] = x;
        }
    }
#undef A_
#undef V_
    return ok;
}

// R from a correlation matrix h (row-major 3 x 3), as kabschSubset makes it.
int kabschFromSums(Mat3* R, const double h[9]) {
    // The 3 x 3 input moves to rows and columns 1 to 3 of a 4 x 4 array to suit the indices of
    // svdCore. An all-zero h gives the identity.
    double a[4 * 4] = {0}, v[4 * 4] = {0}, w[4] = {0}, rv1[4] = {0};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[4 * (r + 1) + c + 1] = h[3 * r + c];
    if (!svdCore(a, 3, 3, 4, v, w, rv1)) return 0;
    double out[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // The product of the left vectors with the transposed right vectors is the orthogonal
            // matrix that best turns the second set of bearings onto the first.
            double s = 0.0;
            for (int k = 1; k <= 3; ++k) s += a[4 * (r + 1) + k] * v[4 * (c + 1) + k];
            out[3 * r + c] = s;
        }
    double det = out[0] * (out[4] * out[8] - out[5] * out[7]) -
                 out[1] * (out[3] * out[8] - out[5] * out[6]) +
                 out[2] * (out[3] * out[7] - out[4] * out[6]);
    // A negative determinant means a reflection. Flipping the term of the smallest singular value
    // makes it a rotation at the least cost to the fit: h = diag(2, 1, -0.5) first gives diag(1,
    // 1, -1) and then the identity. The smallest must be searched for, as w is unsorted.
    if (det < 0.0) {
        int kmin = 1;
        for (int k = 2; k <= 3; ++k)
            if (w[k] < w[kmin]) kmin = k;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double s = 0.0;
                for (int k = 1; k <= 3; ++k) {
                    double t = a[4 * (r + 1) + k] * v[4 * (c + 1) + k];
                    s += k == kmin ? -t : t;
                }
                out[3 * r + c] = s;
            }
    }
    std::memcpy(R->m, out, sizeof out);
    return 1;
}

// Fit over the pairs whose index is neither skip1 nor skip2, in index order.
int kabschSubset(Mat3* R, i32 n, double* const* A, double* const* B, i32 skip1, i32 skip2) {
    // Sums the products a bT, with the first side in the rows, which is what makes the result map
    // second to first. A skip index of -1 matches no pair, so passing it twice fits all of them.
    double h[9] = {0};
    for (i32 k = 0; k < n; ++k) {
        if (k == skip1 || k == skip2) continue;
        const double* p = A[k];
        const double* q = B[k];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) h[3 * r + c] += p[r] * q[c];
    }
    return kabschFromSums(R, h);
}

// e into the three smallest so far, s0 <= s1 <= s2.
inline void keepThreeSmallest(double e, double* s0, double* s1, double* s2) {
    // A NaN fails the comparison and is dropped like a value that is too large. With 1, 3 and 5
    // kept, a new 2 leaves 1, 2 and 3.
    if (!(e < *s2)) return;
    if (e < *s1) {
        *s2 = *s1;
        if (e < *s0) {
            *s1 = *s0;
            *s0 = e;
        } else {
            *s1 = e;
        }
    } else {
        *s2 = e;
    }
}

// Third-smallest residual over the pairs not skipped (9.99e99 when fewer than 3).
double residual3Subset(const Mat3* R, i32 n, double* const* A, double* const* B, i32 skip1,
                       i32 skip2) {
    // Scoring by the third-smallest residual asks only that three pairs agree with R, so a few
    // gross mismatches among the others do not affect the score.
    double s0 = 9.99e99, s1 = 9.99e99, s2 = 9.99e99;
    for (i32 k = 0; k < n; ++k) {
        if (k == skip1 || k == skip2) continue;
        keepThreeSmallest(sqDist(R, A[k], B[k]), &s0, &s1, &s2);
    }
    return s2;
}

}  // namespace

int svdDecompose(double* a, i32 m, i32 n, i32 rowLen, double* v, double* w, LockedPool* pool,
                 double* scratch) {
    // rowLen must exceed n because column 0 is unused. For the same reason a caller's scratch
    // needs n + 1 doubles; it is not freed here, while a buffer taken from the pool is.
    if (!a || !v || !w || n < 1 || m < n || rowLen <= n) return 0;
    double* rv1 = scratch;
    if (!rv1) {
        rv1 = static_cast<double*>(poolAlloc(pool, static_cast<u64>(n + 1) * sizeof(double)));
        if (!rv1) return 0;
        std::memset(rv1, 0, static_cast<size_t>(n + 1) * sizeof(double));
    }
    const int ok = svdCore(a, m, n, rowLen, v, w, rv1);
    if (!scratch) poolFree(pool, rv1);
    return ok;
}

int rotFitKabsch(Mat3* R, i32 n, double* const* A, double* const* B, LockedPool*) {
    if (!R || n < 0 || (n > 0 && (!A || !B))) return 0;
    // Nothing is skipped and no memory is taken. With n = 0 the sums are zero, so the result is
    // the identity and a return of 1.
    return kabschSubset(R, n, A, B, -1, -1);
}

double rotFitResidual3(const Mat3* R, i32 n, double* const* A, double* const* B, LockedPool* pool) {
    if (!R || n < 0 || (n > 0 && (!A || !B))) return 0.0;
    // The residuals go through a scratch array as the selection reads them.
    double* e = static_cast<double*>(poolAlloc(pool, static_cast<u64>(n > 0 ? n : 1) * 8));
    if (!e) return 0.0;
    for (i32 k = 0; k < n; ++k) e[k] = sqDist(R, A[k], B[k]);
    // Three rounds of a selection sort are enough: afterwards e[0] to e[2] hold the smallest
    // residuals in order and the rest stays unsorted. With fewer than three pairs the score is
    // 9.99e99, as in residual3Subset.
    for (i32 p = 0; p < 3 && p < n; ++p) {
        i32 best = p;
        double bv = 9.99e99;
        for (i32 k = p; k < n; ++k)
            if (e[k] < bv) {
                bv = e[k];
                best = k;
            }
        double t = e[p];
        e[p] = e[best];
        e[best] = t;
    }
    double score = n >= 3 ? e[2] : 9.99e99;
    poolFree(pool, e);
    return score;
}

namespace {

// The pairs in columns and their products, shared by every subset of one fit.
struct RobustScratch {
    i32 n;
    // Six columns of n doubles and then 9 n products, all inside the single block of rotFitRobust.
    // Once filled they are only read, so the threads can share them without a lock.
    double *ax, *ay, *az, *bx, *by, *bz;
    double* terms;  // 9 per pair: A_k[r] * B_k[c]
};

// h plus the terms of pairs first..n-1, one after another as the plain sum
// over the subset adds them.
void addTerms(double h[9], const RobustScratch& s, i32 first) {
    // The order of additions is part of the result: floating-point sums depend on it, and keeping
    // index order yields the same sum as kabschSubset over that subset. With first equal to n
    // nothing is added.
    for (i32 k = first; k < s.n; ++k) {
        const double* t = s.terms + 9 * k;
        for (int e = 0; e < 9; ++e) h[e] += t[e];
    }
}

void addTerm(double h[9], const RobustScratch& s, i32 k) {
    const double* t = s.terms + 9 * k;
    for (int e = 0; e < 9; ++e) h[e] += t[e];
}

// A candidate search over a run of subsets, with its own residual row; the
// best starts at the score to beat.
struct Search {
    const RobustScratch* s;
    // Room for n residuals, overwritten for each candidate, so two searches running at the same
    // time must not share a row.
    double* err;
    Mat3 best;
    double score;
};

// The candidate's third-smallest residual when it is below the search's
// best, else that best: fewer than three residuals below it cannot give a
// lower score.
double scoreBelow(const Mat3* R, const Search& q, i32 skip1, i32 skip2) {
    const RobustScratch& s = *q.s;
    const double* m = R->m;
    double* err = q.err;
    // Residuals are computed for all pairs, the skipped ones included, which keeps the loop free
    // of branches. The skipped pairs are taken out of the count afterwards.
    for (i32 k = 0; k < s.n; ++k) {
        double dx = (m[0] * s.bx[k] + m[1] * s.by[k] + m[2] * s.bz[k]) - s.ax[k];
        double dy = (m[3] * s.bx[k] + m[4] * s.by[k] + m[5] * s.bz[k]) - s.ay[k];
        double dz = (m[6] * s.bx[k] + m[7] * s.by[k] + m[8] * s.bz[k]) - s.az[k];
        err[k] = dx * dx + dy * dy + dz * dz;
    }
    const double best = q.score;
    i32 below = 0;
    for (i32 k = 0; k < s.n; ++k) below += err[k] < best ? 1 : 0;
    if (skip1 >= 0) below -= err[skip1] < best ? 1 : 0;
    if (skip2 >= 0) below -= err[skip2] < best ? 1 : 0;
    // If four residuals lie below the best and two of them belong to skipped pairs, only two are
    // left and the third-smallest cannot beat it. Returning best itself makes the strict
    // comparison in tryCandidate reject the candidate without a selection pass.
    if (below < 3 && !(best > 9.99e99)) return best;
    double s0 = 9.99e99, s1 = 9.99e99, s2 = 9.99e99;
    for (i32 k = 0; k < s.n; ++k) {
        if (k == skip1 || k == skip2) continue;
        keepThreeSmallest(err[k], &s0, &s1, &s2);
    }
    return s2;
}

void tryCandidate(const double h[9], Search* q, i32 k, i32 l) {
    Mat3 cand;
    if (!kabschFromSums(&cand, h)) return;
    const double score = scoreBelow(&cand, *q, k, l);
    // Strictly lower, so among equal scores the first candidate tried is kept. The order in which
    // subsets are visited is therefore part of the result. A candidate whose decomposition fails
    // is passed over.
    if (score < q->score) {
        q->score = score;
        q->best = cand;
    }
}

// Every pair left out once, in order.
void searchLeaveOne(Search* q) {
    const RobustScratch& s = *q->s;
    // Each sum is the running prefix plus the pairs after k: with five pairs and k = 2, pairs 0
    // and 1 come from here and 3 and 4 are added. Subtracting pair k from a total would round
    // differently.
    double before[9] = {0};  // pairs 0..k-1
    for (i32 k = 0; k < s.n; ++k) {
        double h[9];
        std::memcpy(h, before, sizeof h);
        addTerms(h, s, k + 1);
        tryCandidate(h, q, k, -1);
        addTerm(before, s, k);
    }
}

// The subsets without k and l, k in [k0, k1) and l > k, in order. Each sum
// is the sum over the pairs before l without k, kept as it runs, plus the
// pairs after l.
void searchLeaveTwo(Search* q, i32 k0, i32 k1) {
    const RobustScratch& s = *q->s;
    double outer[9] = {0};  // pairs 0..k-1
    // Rebuilds the prefix that a walk from zero would have at k0, so a slice starting in the
    // middle sees the same sums.
    for (i32 k = 0; k < k0; ++k) addTerm(outer, s, k);
    for (i32 k = k0; k < k1; ++k) {
        double run[9];  // pairs 0..l-1 without k
        std::memcpy(run, outer, sizeof run);
        for (i32 l = k + 1; l < s.n; ++l) {
            // With six pairs, k = 1 and l = 3, run holds pairs 0 and 2, and pairs 4 and 5 are
            // added. The last k has no l after it and yields no subset.
            double h[9];
            std::memcpy(h, run, sizeof h);
            addTerms(h, s, l + 1);
            tryCandidate(h, q, k, l);
            addTerm(run, s, l);
        }
        addTerm(outer, s, k);
    }
}

// One slice with its own copy of the search. The thread works directly on this struct in the
// caller's stack frame, so the caller must not return before the thread has finished.
struct TwoSlice {
    Search q;
    i32 k0, k1;
    SyncEvent* done;
};

void* twoSliceThread(void* arg) {
    TwoSlice* t = static_cast<TwoSlice*>(arg);
    searchLeaveTwo(&t->q, t->k0, t->k1);
    // Signalled after the search, when best and score of this slice have their final values.
    eventSignal(t->done);
    return nullptr;
}

// Leave-two-out in four slices of about equal subset counts: three on
// short-lived threads, the last on the caller; a slice whose event or thread
// cannot be made runs on the caller. Each slice keeps its first best, and the
// slices are taken in order, so the result is the one walk's in order.
void searchLeaveTwoSliced(Search* q, double* errRows) {
    const i32 n = q->s->n;
    TwoSlice t[4];
    // The number of pairs (k, l) with k < l. A small k has more partners than a large one, so the
    // slices are cut by subset count and not by equal ranges of k.
    const i64 total = i64{n} * (n - 1) / 2;
    i32 k = 0;
    i64 seen = 0;
    for (int i = 0; i < 4; ++i) {
        t[i].q = *q;
        t[i].q.err = errRows + i64{i} * n;
        t[i].k0 = k;
        // With 64 pairs there are 2016 subsets and the first limit is 504. Values 0 to 7 of k
        // cover 476, and the next would make 531, so the slice ends at 8; the second runs from 8
        // to 18. The last slice takes whatever is left.
        const i64 upTo = total * (i + 1) / 4;
        while (k < n && (i == 3 || seen + (n - 1 - k) <= upTo)) seen += n - 1 - k++;
        t[i].k1 = k;
        t[i].done = nullptr;
    }
    ThreadId tid[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        t[i].done = eventCreate();
        if (t[i].done) tid[i] = threadCreate(twoSliceThread, &t[i]);
        // If the thread could not be started, its event goes away and tid stays 0, which sends the
        // slice to the caller in the collecting loop.
        if (!tid[i] && t[i].done) {
            eventDestroy(t[i].done);
            t[i].done = nullptr;
        }
    }
    // The caller does its own share while the threads are working and only then waits for them.
    searchLeaveTwo(&t[3].q, t[3].k0, t[3].k1);
    for (int i = 0; i < 3; ++i) {
        if (tid[i]) {
            eventWait(t[i].done, -1);
            eventDestroy(t[i].done);
            threadJoin(tid[i]);
        } else {
            searchLeaveTwo(&t[i].q, t[i].k0, t[i].k1);
        }
    }
    // All slices started from the same score, so one that found nothing better changes nothing
    // here. Going through them in order with a strict comparison gives a tie to the earlier slice,
    // as a single walk would.
    for (int i = 0; i < 4; ++i)
        if (t[i].q.score < q->score) {
            q->score = t[i].q.score;
            q->best = t[i].q.best;
        }
}

}  // namespace

int rotFitRobust(Mat3* R, i32 n, double* const* A, double* const* B, LockedPool* pool) {
    if (!R || n < 1 || !A || !B) return 0;
    Mat3 best;
    if (!kabschSubset(&best, n, A, B, -1, -1)) return 0;
    // The fit over all pairs is the one to beat. Subsets are tried only from five pairs on, and
    // pairs of omissions from six, so each subset keeps at least four. A sample of three gets the
    // plain fit.
    double bestScore = residual3Subset(&best, n, A, B, -1, -1);
    if (n >= 5) {
        const u64 count = static_cast<u64>(n);
        const bool sliced = n >= 64;
        const u64 errRows = sliced ? 4 : 1;
        // 15 doubles per pair for the columns and products, plus one residual row, or four when
        // the search is sliced. With 64 pairs that is 64 x 19 = 1216 doubles.
        double* block = static_cast<double*>(
            poolAlloc(pool, count * (15 + errRows) * sizeof(double)));
        if (!block) return 0;
        RobustScratch s{n,
                        block,
                        block + n,
                        block + 2 * n,
                        block + 3 * n,
                        block + 4 * n,
                        block + 5 * n,
                        block + 6 * n};
        for (i32 k = 0; k < n; ++k) {
            s.ax[k] = A[k][0], s.ay[k] = A[k][1], s.az[k] = A[k][2];
            s.bx[k] = B[k][0], s.by[k] = B[k][1], s.bz[k] = B[k][2];
            // The nine products of a pair are formed once here, so each subset's matrix needs
            // additions only.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) s.terms[9 * k + 3 * r + c] = A[k][r] * B[k][c];
        }
        double* err = block + 15 * n;
        Search q{&s, err, best, bestScore};
        searchLeaveOne(&q);
        if (n >= 6) {
            // The leave-one-out search is finished by now, so its residual row can serve again as
            // the first of the slices' rows.
            if (sliced)
                searchLeaveTwoSliced(&q, err);
            else
                searchLeaveTwo(&q, 0, n);
        }
        best = q.best;
        poolFree(pool, block);
    }
    *R = best;
    return 1;
}

int pairRotationFit(const PairMatchList* list, const Mat3* predicted, i32 level, const i32 sizes[4],
                    double focal, LockedPool* pool, Mat3* relRot, double* residual) {
    // The limit of 30 keeps the shift 1 << level within a 32-bit int.
    if (!list || !predicted || !sizes || !relRot || !residual || level < 0 || level > 30) return 0;
    i32 c = list->count;
    if (c > PAIR_MATCH_MAX) c = PAIR_MATCH_MAX;
    // Three pairs or fewer are not trusted with a fit: the prediction is handed back and *residual
    // is not written.
    if (c <= 3) {
        *relRot = *predicted;
        return 0;
    }
    u64 cc = static_cast<u64>(c);
    // 64 bytes per pair: two pointers of 8 bytes, which come first in the block, and six doubles
    // for the two bearings.
    u8* block = static_cast<u8*>(poolAlloc(pool, cc * 64));
    if (!block) return 0;
    std::memset(block, 0, cc * 64);
    double** a = reinterpret_cast<double**>(block);
    double** b = a + c;
    double* vec = reinterpret_cast<double*>(block + cc * 16);
    // Sizes and focal length are given at full resolution and divided by 2 to the level, while the
    // match coordinates are used as they are and so must be in that level's pixels. A width of 641
    // at level 1 puts the centre at 640 / 4 = 160.
    double s = static_cast<double>(1 << level);
    double f = focal / s;
    double c1x = (sizes[0] - 1) / (2.0 * s), c1y = (sizes[1] - 1) / (2.0 * s);
    double c2x = (sizes[2] - 1) / (2.0 * s), c2y = (sizes[3] - 1) / (2.0 * s);
    for (i32 k = 0; k < c; ++k) {
        const PairMatch& e = list->entries[k];
        a[k] = vec + 6 * k;
        b[k] = vec + 6 * k + 3;
        a[k][0] = e.xA - c1x;
        a[k][1] = e.yA - c1y;
        a[k][2] = -f;
        b[k][0] = e.xB - c2x;
        b[k][1] = e.yB - c2y;
        b[k][2] = -f;
        vec3Normalize(a[k]);
        vec3Normalize(b[k]);
    }
    Mat3 R;
    if (!rotFitRobust(&R, c, a, b, pool)) R = *predicted;
    int result;
    // The trace of a rotation is 1 + 2 cos(angle). A negative cosine means a turn of more than 90
    // degrees, in which case the prediction is used; the small margin lets exactly 90 degrees pass
    // despite rounding.
    double cosAngle = (R.m[0] + R.m[4] + R.m[8] - 1.0) / 2.0;
    if (cosAngle < -1e-8) {
        *relRot = *predicted;
        result = 0;
    } else {
        *relRot = R;
        result = 1;
    }
    double mean = 0.0;
    // Averages the squared distances of all pairs under the rotation handed back, outliers
    // included. Below six pairs the residual is 0, which then means not measured rather than a
    // perfect fit.
    if (c >= 6) {
        for (i32 k = 0; k < c; ++k) mean += sqDist(relRot, a[k], b[k]);
        mean /= c;
    }
    *residual = mean;
    poolFree(pool, block);
    return result;
}
