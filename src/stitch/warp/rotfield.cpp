// Rotation field: per-node quaternions of two rotations mixed by a seam-guide
// map and smoothed over the node grid by conjugate gradients.
#include <cmath>

#include "pln_thread.h"
#include "solver.h"
#include "stitch/warp/cylwarp.h"
#include "vzbase.h"

namespace {

// Builds a field of quaternions, one per node of a coarse grid, by solving one smoothed linear
// system per quaternion component. rotFieldBuildEx assembles the shared sparse matrix, reads a
// mixing weight per node from the map and turns both input rotations into quaternions. Four slices
// then run the same worker, three on their own threads where possible and one on the calling
// thread. They share the matrix and weights read-only and write interleaved, disjoint elements of
// the output. The matrix must be built before the weights are filled in, because both use the same
// array.
struct RotFieldSlice {
    i32 index;
    i32 status;
    ThreadId thread;
    SyncEvent* done;
    LockedPool* pool;
    const double* values;
    const i32* cols;
    const i32* counts;
    const double* weights;  // per node
    const double* qR;
    const double* qM;
    double* nodes;
    i32 n;
};

void* rotFieldWorkerEx(void* arg) {
    RotFieldSlice* s = static_cast<RotFieldSlice*>(arg);
    const i32 n = s->n, k = s->index;
    double* b = static_cast<double*>(poolAlloc(s->pool, sizeof(double) * 5 * static_cast<u64>(n)));
    // A failed allocation is recorded rather than returned at once, so that the event below is
    // still signalled and the waiting thread wakes up.
    if (!b) {
        s->status = PLN_ERR_NOMEM;
    } else {
        double* x = b + n;
        double* scratch = b + 2 * n;
        for (i32 i = 0; i < n; ++i) {
            // The right-hand side is the unsmoothed mix. A weight of 0.2 gives 0.2 of R's
            // component k plus 0.8 of M's.
            b[i] = s->weights[i] * s->qR[k] + (1.0 - s->weights[i]) * s->qM[k];
            x[i] = 0.0;
        }
        cgSolveSparse(s->pool, s->values, b, x, scratch, s->cols, s->counts, 5, n, 0.001);
        // Component k of node i lands at 4 * i + k, so the four workers never write the same
        // element and need no lock.
        for (i32 i = 0; i < n; ++i) s->nodes[4 * i64{i} + k] = x[i];
        poolFree(s->pool, b);
    }
    if (s->done) eventSignal(s->done);
    return nullptr;
}

i32 clampIdx(i32 v, i32 n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

}  // namespace

void quatOfRotation(const double md[9], double q[4]) {
    float m[9];
    for (int i = 0; i < 9; ++i) m[i] = static_cast<float>(md[i]);
    auto part = [](float v) { return std::sqrt(std::fmax(0.0f, v) * 0.25f); };
    // Each magnitude comes from the diagonal alone. Rounding can push a sum slightly below zero,
    // which the clamp in part keeps out of the square root.
    float w = part(1 + m[0] + m[4] + m[8]);
    float x = part(1 + m[0] - m[4] - m[8]);
    float y = part(1 - m[0] + m[4] - m[8]);
    float z = part(1 - m[0] - m[4] + m[8]);
    // The off-diagonal differences supply the signs, with w kept non-negative. They match
    // rotationOfQuat, where m[5] - m[7] equals 4wx, so the two functions must change together.
    x = m[5] - m[7] > 0 ? x : -x;
    y = m[6] - m[2] > 0 ? y : -y;
    z = m[1] - m[3] > 0 ? z : -z;
    q[0] = w;
    q[1] = x;
    q[2] = y;
    q[3] = z;
}

void rotationOfQuat(const double qd[4], double m[9]) {
    const float w = static_cast<float>(qd[0]), x = static_cast<float>(qd[1]),
                y = static_cast<float>(qd[2]), z = static_cast<float>(qd[3]);
    const float r[9] = {1 - 2 * y * y - 2 * z * z, 2 * x * y + 2 * w * z,
                        2 * x * z - 2 * w * y,     2 * x * y - 2 * w * z,
                        1 - 2 * x * x - 2 * z * z, 2 * y * z + 2 * w * x,
                        2 * x * z + 2 * w * y,     2 * y * z - 2 * w * x,
                        1 - 2 * x * x - 2 * y * y};
    for (int i = 0; i < 9; ++i) m[i] = r[i];
}

int rotFieldBuildEx(LockedPool* pool, i32 fw, i32 fh, i32 nc, i32 nr, i32 spx, i32 spy, i32 cap,
                    double lambda, i32 mw, i32 mh, i32 div, const i16* map, u64 orientFlag,
                    u32 code, const double M[9], const double R[9], double* nodes) {
    if (!map || !M || !R || !nodes || nc < 1 || nr < 1 || cap <= 0 || mw < 1 || mh < 1 || div < 1)
        return PLN_ERR_ARG;
    const i64 n64 = i64{nc} * nr;
    // The limit also keeps products such as 5 * n, computed in 32 bits below, from overflowing.
    if (n64 > (1 << 24)) return PLN_ERR_ARG;
    const i32 n = static_cast<i32>(n64);
    // Five matrix entries per node, plus one more double per node for the weights.
    double* values = static_cast<double*>(
        poolAlloc(pool, sizeof(double) * 6 * static_cast<u64>(n)));
    u32* cols = static_cast<u32*>(poolAlloc(pool, sizeof(u32) * 6 * static_cast<u64>(n)));
    RotFieldSlice* slices = static_cast<RotFieldSlice*>(poolAlloc(pool, 4 * sizeof(RotFieldSlice)));
    if (!values || !cols || !slices) {
        poolFree(pool, values);
        poolFree(pool, cols);
        poolFree(pool, slices);
        return PLN_ERR_NOMEM;
    }
    double* ones = values + 5 * n;  // unit weights, then the node weights
    u32* counts = cols + 5 * n;
    for (i32 i = 0; i < n; ++i) ones[i] = 1.0;
    // This has to run while the array still holds ones. The loop below overwrites it with the
    // map's weights, which belong in the right-hand side only.
    int rc = gridSystemSparse(values, nc, nr, cols, counts, 5, ones, lambda);
    double qR[4], qM[4];
    quatOfRotation(R, qR);
    quatOfRotation(M, qM);
    for (i32 r = 0; r < nr; ++r)
        for (i32 c = 0; c < nc; ++c) {
            // Nodes past the frame are pulled back to its edge: with spacing 32 and width 100,
            // column 4 sits at 100, not 128.
            const i32 px = c * spx < fw ? c * spx : fw, py = r * spy < fh ? r * spy : fh;
            i32 row = py / div, col = px / div;
            // For these two codes the map lies a quarter turn from the frame, so its row follows x
            // and its column follows y. With fw 100, px 32 and div 8, code 3 reads row 8.
            if (orientFlag && code == 3) {
                row = (fw - px) / div;
                col = py / div;
            } else if (orientFlag && code == 1) {
                row = px / div;
                col = (fh - py) / div;
            }
            // Edge nodes can index one past the map, such as 100 / 8 = 12 in a map 12 wide, hence
            // the clamping.
            ones[i64{r} * nc + c] =
                static_cast<double>(map[i64{clampIdx(row, mh)} * mw + clampIdx(col, mw)]) / cap;
        }
    if (rc == PLN_OK) {
        for (i32 k = 0; k < 4; ++k) {
            RotFieldSlice& s = slices[k];
            // Clearing matters: a zero thread, event and status are what the start, wait and
            // result steps below test for.
            VzMemSet(&s, 0, sizeof(RotFieldSlice));
            s.index = k;
            s.pool = pool;
            s.values = values;
            s.cols = reinterpret_cast<const i32*>(cols);
            s.counts = reinterpret_cast<const i32*>(counts);
            s.weights = ones;
            s.qR = qR;
            s.qM = qM;
            s.nodes = nodes;
            s.n = n;
        }
        for (i32 k = 0; k < 3; ++k) {
            RotFieldSlice& s = slices[k];
            s.done = eventCreate();
            if (s.done) s.thread = threadCreate(rotFieldWorkerEx, &s);
            // The event is destroyed and nulled first so that the worker does not signal it. The
            // thread stays null, which makes the waiting loop skip this slice.
            if (!s.thread) {  // this thread solves it instead
                if (s.done) eventDestroy(s.done);
                s.done = nullptr;
                rotFieldWorkerEx(&s);
            }
        }
        rotFieldWorkerEx(&slices[3]);
        // The workers read qR and qM on this stack as well as the pool arrays, so each started
        // thread is joined before anything is released.
        for (i32 k = 0; k < 3; ++k) {
            if (!slices[k].thread) continue;
            eventWait(slices[k].done, -1);
            eventDestroy(slices[k].done);
            threadJoin(slices[k].thread);
        }
        // The code reported is the first in component order, not the first to occur.
        for (i32 k = 0; k < 4 && rc == PLN_OK; ++k) rc = slices[k].status;
    }
    poolFree(pool, slices);
    poolFree(pool, cols);
    poolFree(pool, values);
    return rc;
}
