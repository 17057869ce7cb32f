// Minimal samples of three pairs, robust rotation fits, symmetric transfer
// errors and the adaptive iteration bound; the grid variant's coverage rules.
#include "stitch/register/ransac_rotation.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "geom.h"
#include "numeric.h"
#include "stitch/register/rotation_fit.h"

namespace {

// A request for zero bytes still asks the pool for one, so a null result means that memory ran out
// and not that the list was empty. An init with n = 0 can therefore succeed.
void* allocZero(LockedPool* pool, u64 bytes) {
    void* p = poolAlloc(pool, bytes > 0 ? bytes : 1);
    if (p) std::memset(p, 0, bytes > 0 ? bytes : 1);
    return p;
}

// Undoes packPoint: x sits in the low half and y in the high half. The step through u32 brings
// negative values back, so a half of 0xFFFFFFFF reads as -1.
inline i32 unpackX(u64 p) { return static_cast<i32>(static_cast<u32>(p)); }
inline i32 unpackY(u64 p) { return static_cast<i32>(static_cast<u32>(p >> 32)); }

// Pixel (x, y) about (cxIn, cyIn) rotated by m into the other frame, rounded as
// the integer projection does. False when the point lies behind the camera or
// its projection is not a finite i32.
bool projectChecked(const Mat3* m, i32 px, i32 py, double f, double cxOut, double cyOut,
                    double cxIn, double cyIn, i32* ox, i32* oy) {
    const double* k = m->m;
    double dx = static_cast<double>(px) - cxIn;
    double dy = static_cast<double>(py) - cyIn;
    // The bearing of a pixel is (dx, dy, -f), hence the minus before the third column. With m the
    // identity, dx = 10 and f = 500, X is 10 and Z is -500, so x below becomes cxOut + 10 before
    // the 0.5 is added.
    double X = (k[0] * dx + k[1] * dy) - k[2] * f;
    double Y = (k[3] * dx + k[4] * dy) - k[5] * f;
    double Z = (k[6] * dx + k[7] * dy) - k[8] * f;
    // The bearing looks along -z: in front means Z has the sign of -f.
    if (!(Z * f < 0.0)) return false;
    double x = cxOut - (X / Z) * f + 0.5;
    double y = cyOut - (Y / Z) * f + 0.5;
    // Both limits are exclusive and lie one step outside the i32 range, because any value between
    // them truncates to a valid i32. A NaN fails the comparisons and is refused as well.
    if (!(x > -2147483649.0 && x < 2147483648.0 && y > -2147483649.0 && y < 2147483648.0))
        return false;
    *ox = pln::cvtF64ToI32(x);
    *oy = pln::cvtF64ToI32(y);
    return true;
}

// Buffers that live for one run. cand holds a 0 or 1 flag per pair for the current trial, and vec
// holds six doubles per pair, the first-side bearing followed by the second-side one. cover stays
// null in a plain run.
struct RunScratch {
    i32* sample;
    u64* cand;
    const PairMatch** chosenPairs;
    double* vec;
    i32* cover;  // per-cell, per-column and per-row counts
};

// Also clears the three context members that scratchAlloc set. ransacFitModel and ransacDrawSample
// test them for null, so both refuse to work outside a run.
void scratchFree(RansacCtx* c, RunScratch* s) {
    poolFree(c->pool, s->cover);
    poolFree(c->pool, s->vec);
    poolFree(c->pool, s->chosenPairs);
    poolFree(c->pool, s->cand);
    poolFree(c->pool, s->sample);
    poolFree(c->pool, c->bearB);
    poolFree(c->pool, c->bearA);
    poolFree(c->pool, c->chosen);
    c->bearA = c->bearB = nullptr;
    c->chosen = nullptr;
}

// Sets up everything a run needs or nothing: on failure what was obtained is freed again. The
// per-pair arrays have n entries, not sampleSize, because finalRefit may select every pair.
bool scratchAlloc(RansacCtx* c, RunScratch* s, bool grid) {
    std::memset(s, 0, sizeof *s);
    const u64 n = static_cast<u64>(c->n);
    s->sample = static_cast<i32*>(allocZero(c->pool, static_cast<u64>(c->sampleSize) * 4));
    s->cand = static_cast<u64*>(allocZero(c->pool, n * 8));
    s->chosenPairs = static_cast<const PairMatch**>(allocZero(c->pool, n * sizeof(void*)));
    c->chosen = static_cast<i32*>(allocZero(c->pool, n * 4));
    c->bearA = static_cast<double**>(allocZero(c->pool, n * sizeof(double*)));
    c->bearB = static_cast<double**>(allocZero(c->pool, n * sizeof(double*)));
    s->vec = static_cast<double*>(allocZero(c->pool, n * 48));
    bool ok = s->sample && s->cand && s->chosenPairs && c->chosen && c->bearA && c->bearB && s->vec;
    if (ok && grid) {
        u64 cells = static_cast<u64>(c->cellCount > 0 ? c->cellCount : 0);
        u64 cols = static_cast<u64>(c->columns > 0 ? c->columns : 0);
        u64 rows = static_cast<u64>(c->rows > 0 ? c->rows : 0);
        s->cover = static_cast<i32*>(allocZero(c->pool, (cells + cols + rows) * 4));
        ok = s->cover != nullptr;
    }
    if (!ok) {
        scratchFree(c, s);
        return false;
    }
    for (i32 i = 0; i < c->n; ++i) {
        // Bearings are computed once per run and normalised, since the fits and their residuals
        // compare unit vectors. The context's tables only point into vec, so they are valid no
        // longer than this scratch. The third component is -f, the convention projectChecked uses.
        double* a = s->vec + 6 * i;
        double* b = a + 3;
        const PairMatch* p = c->pairs[i];
        a[0] = p->xA - c->cxA;
        a[1] = p->yA - c->cyA;
        a[2] = -c->f;
        b[0] = p->xB - c->cxB;
        b[1] = p->yB - c->cyB;
        b[2] = -c->f;
        vec3Normalize(a);
        vec3Normalize(b);
        c->bearA[i] = a;
        c->bearB[i] = b;
    }
    return true;
}

// The threshold is compared with a squared pixel error and must be undercut: with 9.0, an offset
// of (2, 2) gives 8 and passes, while (3, 0) gives 9 and does not. All n flags are rewritten, so
// the array may hold old flags on entry.
i32 flagInliers(const RansacCtx* c, double threshold, u64* flags) {
    i32 count = 0;
    for (i32 i = 0; i < c->n; ++i) {
        flags[i] = ransacTransferError(c, c->pairs[i]) < threshold ? 1 : 0;
        count += static_cast<i32>(flags[i]);
    }
    return count;
}

// Stop test and bound update after an improvement; true to stop at once.
bool updateBound(const RansacCtx* c, i32 count, double confidence, i32* bound) {
    // e is the share of outliers. With 50 inliers of 100, samples of three and confidence 0.99, np
    // is log(0.01) / log(0.875), about 34.5, and 35.5 is what gets converted to the new bound. The
    // count must be at least 1, or the divisor would be log(1) = 0; both runs see to that. With no
    // outliers left, further trials cannot gain inliers.
    double e = 1.0 - static_cast<double>(count) / c->n;
    if (e < 1e-8) return true;
    double np = std::log(1.0 - confidence) / std::log(1.0 - std::pow(1.0 - e, c->sampleSize));
    if (np < *bound) *bound = pln::cvtF64ToI32(np + 1.0);
    return false;
}

// Draws by rejection: an index is redrawn while it repeats an earlier one or, with distinctCells,
// shares a first-side cell with one. The loop ends only if enough different choices exist, so
// callers must ensure sampleSize <= n and, for distinct cells, at least sampleSize occupied cells.
void drawPlain(RansacCtx* c, i32* sample, bool distinctCells) {
    std::memset(c->chosenA, 0, static_cast<u64>(c->n) * 8);
    std::memset(c->chosenB, 0, static_cast<u64>(c->n) * 8);
    for (i32 s = 0; s < c->sampleSize; ++s) {
        i32 idx;
        bool again;
        do {
            // The samples follow from the order of these calls after the seeding in initCommon.
            // One more or one fewer call to the generator changes every later sample and may
            // change the estimate.
            idx = std::rand() % c->n;
            again = false;
            for (i32 t = 0; t < s && !again; ++t) {
                if (sample[t] == idx) again = true;
                if (distinctCells && c->cellsA[sample[t]] == c->cellsA[idx]) again = true;
            }
        } while (again);
        sample[s] = idx;
        const PairMatch* p = c->pairs[idx];
        c->chosen[s] = idx;
        c->chosenA[s] = packPoint(p->xA, p->yA);
        c->chosenB[s] = packPoint(p->xB, p->yB);
    }
}

// Inlier counts per cell, column and row of one side; zero when the cell is off the grid.
void coverSide(const RansacCtx* c, const u64* flags, const i32* cells, i32* cover, i32* occCells,
               i32* occCols, i32* occRows, i32* first, i32* mid, i32* last) {
    // Negative dimensions count as zero here just as where the buffer is allocated, so the layout
    // of cells, then columns, then rows always fits in it.
    const i32 nc = c->cellCount > 0 ? c->cellCount : 0;
    const i32 cols = c->columns > 0 ? c->columns : 0;
    const i32 rows = c->rows > 0 ? c->rows : 0;
    i32* perCell = cover;
    i32* perCol = cover + nc;
    i32* perRow = perCol + cols;
    std::memset(cover, 0, static_cast<u64>(nc + cols + rows) * 4);
    for (i32 i = 0; i < c->n; ++i) {
        if (flags[i] != 1 || !cells) continue;
        i32 cell = cells[i];
        // The test for zero columns protects the division below. With 8 columns, cell 19 lies in
        // column 3 of row 2. A cell whose row is past the last one still counts for its cell and
        // column.
        if (cell < 0 || cell >= nc || cols == 0) continue;
        i32 col = cell % cols, row = cell / cols;
        ++perCell[cell];
        ++perCol[col];
        if (row < rows) ++perRow[row];
    }
    *occCells = *occCols = *occRows = 0;
    for (i32 k = 0; k < nc; ++k) *occCells += perCell[k] > 0;
    for (i32 k = 0; k < cols; ++k) *occCols += perCol[k] > 0;
    for (i32 k = 0; k < rows; ++k) *occRows += perRow[k] > 0;
    *first = *mid = *last = 0;
    // The spread is measured along the longer axis, and a tie goes to the columns. An axis with
    // fewer than three lines cannot be split, so its three part counts stay zero.
    const bool alongRows = rows > cols;
    const i32 L = alongRows ? rows : cols;
    const i32* line = alongRows ? perRow : perCol;
    if (L < 3) return;
    // About three tenths of the lines go to each end and the rest to the middle: 10 lines split
    // into 3, 4 and 3, and 3 lines into 1, 1 and 1.
    i32 nf = pln::cvtRoundF32ToI32(static_cast<float>(L) * 0.3f);
    i32 nl = pln::cvtRoundF32ToI32(static_cast<float>(L) * 0.29999998f);
    if (nf < 1) nf = 1;
    if (nl < 1) nl = 1;
    if (nf >= L) nf = L - 1;
    if (nl >= L) nl = L - 1;
    i32 nm = L - nf - nl;
    if (nm < 1) return;
    for (i32 k = 0; k < L; ++k) {
        if (k < nf)
            *first += line[k];
        else if (k < nf + nm)
            *mid += line[k];
        else
            *last += line[k];
    }
}

// Even entries belong to the first side and odd ones to the second, in the order
// ransacGridCoverage hands them out. The grid run bases its decisions on entries 0, 6, 8 and 10,
// so on the first side alone.
struct Coverage {
    i32 v[12];
};

// Both sides use the same cover buffer one after the other, which works because coverSide clears
// it on entry and leaves its results in out.
void coverage(const RansacCtx* c, const u64* flags, i32* cover, Coverage* out) {
    i32* v = out->v;
    coverSide(c, flags, c->cellsA, cover, &v[0], &v[2], &v[4], &v[6], &v[8], &v[10]);
    coverSide(c, flags, c->cellsB, cover, &v[1], &v[3], &v[5], &v[7], &v[9], &v[11]);
}

// A bad argument is reported before the context is touched. When memory runs out, the pool and the
// buffers obtained so far are already in the context, so ransacRelease can free them. The pair
// table is borrowed and must outlive the runs.
int initCommon(RansacCtx* c, i32 n, i32 sampleSize, const PairMatch* const* pairs, LockedPool* pool,
               double cxA, double cyA, double cxB, double cyB, double f) {
    if (!c || !pairs || n < 0) return PLN_ERR_ARG;
    std::memset(c, 0, sizeof *c);
    c->cxA = cxA;
    c->cyA = cyA;
    c->cxB = cxB;
    c->cyB = cyB;
    c->f = f;
    c->pairs = pairs;
    c->n = n;
    c->sampleSize = sampleSize;
    c->pool = pool;
    // The generator belongs to the whole process, so an init of another context between this one
    // and its run restarts the sequence the run will draw from.
    std::srand(2003);
    const u64 nn = static_cast<u64>(n);
    c->inliers = static_cast<u64*>(allocZero(pool, nn * 8));
    if (!c->inliers) return PLN_ERR_NOMEM;
    c->chosenA = static_cast<u64*>(allocZero(pool, nn * 8));
    if (!c->chosenA) return PLN_ERR_NOMEM;
    c->chosenB = static_cast<u64*>(allocZero(pool, nn * 8));
    if (!c->chosenB) return PLN_ERR_NOMEM;
    return PLN_OK;
}

// Pairs for a sample: a positive sample size no larger than n, and buffers present.
bool runnable(const RansacCtx* c) {
    // drawPlain depends on these limits: n of at least 1 keeps its modulo valid, and n >=
    // sampleSize lets it find enough different indices.
    return c && c->pairs && c->inliers && c->chosenA && c->chosenB && c->sampleSize >= 1 &&
           c->n >= c->sampleSize;
}

// Refit on the flagged pairs; true when the fit succeeded.
bool finalRefit(RansacCtx* c, RunScratch* s) {
    i32 m = 0;
    for (i32 i = 0; i < c->n; ++i)
        if (c->inliers[i] == 1) {
            // The index and the pair pointer must be stored at the same position, because
            // ransacFitModel takes the bearings through the index and the pixels through the
            // pointer.
            c->chosen[m] = i;
            s->chosenPairs[m] = c->pairs[i];
            ++m;
        }
    return ransacFitModel(c, m, s->chosenPairs) == 1;
}

}  // namespace

u64 packPoint(i32 x, i32 y) {
    // Going through u32 keeps the sign bits of a negative x out of the upper half: (-1, 2) packs
    // to 0x00000002FFFFFFFF.
    return static_cast<u64>(static_cast<u32>(x)) | (static_cast<u64>(static_cast<u32>(y)) << 32);
}

// Returns 0 at the first triple that spans a real triangle, and 1 when there is none, as with
// collinear or repeated points. The points (0,0), (2,0), (0,3) give a doubled area of 6 and pass;
// (0,0), (5,0), (0,1) give 5 and do not.
int pointsDegenerate(i32 count, const u64* points) {
    if (count < 3 || !points) return 1;
    for (i32 i = 0; i < count; ++i)
        for (i32 j = i + 1; j < count; ++j)
            for (i32 k = j + 1; k < count; ++k) {
                // 64-bit: the doubled area of far-apart points does not overflow.
                i64 xi = unpackX(points[i]), yi = unpackY(points[i]);
                i64 xj = unpackX(points[j]), yj = unpackY(points[j]);
                i64 xk = unpackX(points[k]), yk = unpackY(points[k]);
                i64 a = xi * yj - xj * yi + (yi - yj) * xk + (xj - xi) * yk;
                if (a > 5 || a < -5) return 0;
            }
    return 1;
}

// Expects c->chosen to hold the indices of chosenPairs in the same order. The bearing tables exist
// only during a run, so outside one it returns 0. The packed points are rewritten here, because
// the refit brings more pairs than the last draw did.
int ransacFitModel(RansacCtx* c, i32 count, const PairMatch* const* chosenPairs) {
    if (!c || !chosenPairs || count < 1 || !c->chosen || !c->bearA || !c->bearB || !c->chosenA ||
        !c->chosenB)
        return 0;
    const u64 m = static_cast<u64>(count);
    double** la = static_cast<double**>(allocZero(c->pool, m * sizeof(double*)));
    double** lb = static_cast<double**>(allocZero(c->pool, m * sizeof(double*)));
    int ok = 0;
    if (la && lb) {
        for (i32 k = 0; k < count; ++k) {
            i32 idx = c->chosen[k];
            la[k] = c->bearA[idx];
            lb[k] = c->bearB[idx];
            c->chosenA[k] = packPoint(chosenPairs[k]->xA, chosenPairs[k]->yA);
            c->chosenB[k] = packPoint(chosenPairs[k]->xB, chosenPairs[k]->yB);
        }
        // Both images must show a real triangle, since points that are collinear on either side
        // leave the rotation poorly determined. If the fit is refused or fails, the model keeps
        // its earlier value.
        if (!pointsDegenerate(count, c->chosenA) && !pointsDegenerate(count, c->chosenB))
            ok = rotFitRobust(&c->model, count, la, lb, c->pool) ? 1 : 0;
    }
    poolFree(c->pool, lb);
    poolFree(c->pool, la);
    return ok;
}

double ransacTransferError(const RansacCtx* c, const PairMatch* p) {
    if (!c || !p) return 2.0;
    i32 x, y;
    if (!projectChecked(&c->model, p->xB, p->yB, c->f, c->cxA, c->cyA, c->cxB, c->cyB, &x, &y))
        return HUGE_VAL;
    double ex = static_cast<double>(x) - p->xA, ey = static_cast<double>(y) - p->yA;
    double eF = ex * ex + ey * ey;
    Mat3 t;
    // The transpose of a rotation is its inverse, so it carries first-side pixels back to the
    // second side. Taking the larger error means a pair must fit both ways: 25 forward and 18
    // backward give 25.
    mat3Transpose(&t, &c->model);
    if (!projectChecked(&t, p->xA, p->yA, c->f, c->cxB, c->cyB, c->cxA, c->cyA, &x, &y))
        return HUGE_VAL;
    ex = static_cast<double>(x) - p->xB;
    ey = static_cast<double>(y) - p->yB;
    double eB = ex * ex + ey * ey;
    return eF > eB ? eF : eB;
}

int ransacDrawSample(RansacCtx* c, i32 occupiedFirstCells, i32* chosenIdx,
                     const PairMatch** chosenPairs) {
    if (!runnable(c) || !chosenIdx || !chosenPairs || !c->chosen) return 0;
    // Different cells are demanded only when the caller counted enough occupied ones; otherwise
    // the redraw loop could run forever.
    bool distinct = c->cellsA && c->sampleSize <= occupiedFirstCells;
    drawPlain(c, chosenIdx, distinct);
    for (i32 s = 0; s < c->sampleSize; ++s) chosenPairs[s] = c->pairs[chosenIdx[s]];
    return !pointsDegenerate(c->sampleSize, c->chosenA) &&
           !pointsDegenerate(c->sampleSize, c->chosenB);
}

void ransacGridCoverage(const RansacCtx* c, const u64* flags, i32* cellsA, i32* cellsB, i32* colsA,
                        i32* colsB, i32* rowsA, i32* rowsB, i32* firstA, i32* firstB, i32* midA,
                        i32* midB, i32* lastA, i32* lastB) {
    // This order must match the entries of Coverage. A null output pointer is skipped, and with
    // null inputs or no memory the outputs become zero.
    i32* outs[12] = {cellsA, cellsB, colsA, colsB, rowsA, rowsB,
                     firstA, firstB, midA,  midB,  lastA, lastB};
    Coverage cov;
    std::memset(&cov, 0, sizeof cov);
    if (c && flags) {
        u64 cells = static_cast<u64>(c->cellCount > 0 ? c->cellCount : 0);
        u64 cols = static_cast<u64>(c->columns > 0 ? c->columns : 0);
        u64 rows = static_cast<u64>(c->rows > 0 ? c->rows : 0);
        i32* cover = static_cast<i32*>(allocZero(c->pool, (cells + cols + rows) * 4));
        if (cover) coverage(c, flags, cover, &cov);
        poolFree(c->pool, cover);
    }
    for (int k = 0; k < 12; ++k)
        if (outs[k]) *outs[k] = cov.v[k];
}

int ransacInit(RansacCtx* c, i32 n, i32 sampleSize, const PairMatch* const* pairs, LockedPool* pool,
               double cxA, double cyA, double cxB, double cyB, double f) {
    return initCommon(c, n, sampleSize, pairs, pool, cxA, cyA, cxB, cyB, f);
}

int ransacInitGrid(RansacCtx* c, u64 mode, const i32* cellsA, const i32* cellsB, i32 cellCount,
                   i32 columns, i32 rows, i32 n, i32 sampleSize, const PairMatch* const* pairs,
                   LockedPool* pool, double cxA, double cyA, double cxB, double cyB, double f) {
    int rc = initCommon(c, n, sampleSize, pairs, pool, cxA, cyA, cxB, cyB, f);
    // After an argument error the context may be null, so nothing may be written to it. The grid
    // fields are set after initCommon because it clears the whole context. The cell arrays are
    // borrowed, not copied.
    if (rc == PLN_ERR_ARG) return rc;
    c->mode = mode;
    c->cellsA = cellsA;
    c->cellsB = cellsB;
    c->cellCount = cellCount;
    c->columns = columns;
    c->rows = rows;
    return rc;
}

i64 ransacRun(RansacCtx* c, i32 maxIter, double threshold, double confidence) {
    if (!runnable(c)) return 0;
    RunScratch s;
    if (!scratchAlloc(c, &s, false)) return 0;
    i32 bound = maxIter, best = 0;
    for (i32 iter = 0; iter < bound; ++iter) {
        drawPlain(c, s.sample, false);
        for (i32 k = 0; k < c->sampleSize; ++k) s.chosenPairs[k] = c->pairs[s.sample[k]];
        // Testing here saves ransacFitModel its two allocations for a useless sample. A rejected
        // sample still uses up an iteration, so the loop ends even if every draw is degenerate.
        if (pointsDegenerate(c->sampleSize, c->chosenA) ||
            pointsDegenerate(c->sampleSize, c->chosenB) ||
            !ransacFitModel(c, c->sampleSize, s.chosenPairs))
            continue;
        i32 count = flagInliers(c, threshold, s.cand);
        // Only a strictly larger count replaces the best, so the first of several equal trials
        // wins. Trials write their flags to cand, so a worse one cannot spoil the kept set.
        if (count > best) {
            std::memcpy(c->inliers, s.cand, static_cast<u64>(c->n) * 8);
            best = count;
            if (updateBound(c, count, confidence, &bound)) break;
        }
    }
    i64 result = 0;
    if (best >= c->sampleSize) {
        result = finalRefit(c, &s) ? 1 : 0;
        // The flags are computed anew against c->model after the refit, so the final set may gain
        // or lose pairs compared with the best trial.
        flagInliers(c, threshold, c->inliers);
    }
    scratchFree(c, &s);
    return result;
}

i64 ransacRunGrid(RansacCtx* c, i32 maxIter, double threshold, double confidence) {
    if (!runnable(c)) return 0;
    RunScratch s;
    if (!scratchAlloc(c, &s, true)) return 0;
    // With every pair flagged, ref records the coverage that all matches together reach, the
    // yardstick for the trials below.
    for (i32 i = 0; i < c->n; ++i) s.cand[i] = 1;
    Coverage ref, bestRec, cur;
    coverage(c, s.cand, s.cover, &ref);
    for (int k = 0; k < 12; ++k) bestRec.v[k] = -10000;
    i32 bound = maxIter, best = 0;
    const float tenth = 0.1f * static_cast<float>(c->n);
    for (i32 iter = 0; iter < bound; ++iter) {
        if (!ransacDrawSample(c, ref.v[0], s.sample, s.chosenPairs)) continue;
        if (!ransacFitModel(c, c->sampleSize, s.chosenPairs)) continue;
        i32 count = flagInliers(c, threshold, s.cand);
        coverage(c, s.cand, s.cover, &cur);
        if (count < 1) continue;
        // A trial may fall short of the best by a tenth of all pairs and still be judged on
        // coverage. With 200 pairs and a best of 100, a count of 80 is considered and 79 is not.
        if (!(count > best || static_cast<float>(count) + tenth >= static_cast<float>(best)))
            continue;
        bool accept;
        // The coverage rule wants half of the reference cells and a fifth of the reference middle
        // count, and neither end may have fewer inliers than in the last accepted trial. The very
        // low start values of bestRec let the first trial pass the end tests.
        if (c->mode == 0)
            accept = static_cast<float>(cur.v[0]) >= 0.5f * static_cast<float>(ref.v[0]) &&
                     cur.v[6] >= bestRec.v[6] &&
                     static_cast<float>(cur.v[8]) >= 0.2f * static_cast<float>(ref.v[8]) &&
                     cur.v[10] >= bestRec.v[10];
        else
            accept = cur.v[0] >= bestRec.v[0];
        if (!accept) continue;
        // Flags, coverage and count are replaced together so that they describe one trial. best
        // can go down here, since a slightly smaller set may be accepted.
        std::memcpy(c->inliers, s.cand, static_cast<u64>(c->n) * 8);
        bestRec = cur;
        best = count;
        if (updateBound(c, count, confidence, &bound)) break;
    }
    i64 result = 0;
    if (best >= c->sampleSize) {
        result = finalRefit(c, &s) ? 1 : 0;
        // Unlike the plain run, this only adds flags: a pair from the accepted trial stays an
        // inlier even if the refitted model puts it over the threshold.
        for (i32 i = 0; i < c->n; ++i)
            if (ransacTransferError(c, c->pairs[i]) < threshold) c->inliers[i] = 1;
    }
    scratchFree(c, &s);
    return result;
}

u64 ransacIsInlier(const RansacCtx* c, i32 index) {
    if (!c || !c->inliers || index < 0 || index >= c->n) return 0;
    return c->inliers[index];
}

// Must come before the context is initialised again, because init clears the pointers without
// freeing them. With the pointers null, a later run returns 0 and ransacIsInlier reports 0.
void ransacRelease(RansacCtx* c) {
    if (!c) return;
    poolFree(c->pool, c->chosenB);
    poolFree(c->pool, c->chosenA);
    poolFree(c->pool, c->inliers);
    c->chosenB = c->chosenA = nullptr;
    c->inliers = nullptr;
    c->pairs = nullptr;
}
