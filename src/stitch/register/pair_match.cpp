/*
 * Turns the corners of two frames into a short list of point pairs, A from frame j and B from
 * frame i. Hamming matches are screened in place against the displacement expected from the frame
 * offsets, then taken by rising distance, the weaker ones only after a patch correlation.
 * pairMatchFeatures ends there without a rotation fit, while pairMatchVerifyFit describes the
 * corners itself and fits as well. The matcher works through a memory manager slot that is set
 * before init and cleared after release. A finished list passes to the caller as one pool block.
 */
#include "stitch/register/pair_match.h"

#include <cmath>
#include <cstdlib>

#include "numeric.h"
#include "stitch/core/sweep.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/ransac_rotation.h"

namespace {

// Counting and keeping share this routine, so the window that was counted is the one applied. With
// keep false nothing is written and out may be null. With keep true out may be t itself, because
// kept never passes k.
i32 windowCount(const MatchTriple* t, i32 n, const IPoint* ca, const IPoint* cb, i64 ex, i64 ey,
                u64 vertical, i32 level, i64 a, i64 b, i64 c, i64 d, bool keep, MatchTriple* out) {
    i32 kept = 0;
    for (i32 k = 0; k < n; ++k) {
        const IPoint pa = ca[t[k].indexA], pb = cb[t[k].indexB];
        // Corner differences are scaled up to the pixels of the frame offsets: at level 2, x 130
        // against 30 gives 100 * 4 = 400, and with ex = 380 the rest is 20. In 64 bits even a full
        // 32-bit difference at level 30 fits.
        const i64 dx = static_cast<i64>(pa.x - static_cast<i64>(pb.x)) * (i64{1} << level) - ex;
        const i64 dy = static_cast<i64>(pa.y - static_cast<i64>(pb.y)) * (i64{1} << level) - ey;
        const bool pass = vertical ? (std::llabs(dy) < a && std::llabs(dx) < b)
                                   : (std::llabs(dx) < d && std::llabs(dy) < c);
        if (!pass) continue;
        if (keep) out[kept] = t[k];
        ++kept;
    }
    return kept;
}

// Grows with the image, as callers pass half the width: 159.5 gives 160.5 / 40 * 16 = 64.2, cut to
// 64. The plain run gets this value up to 128, the grid run one and a half times as much, up to
// 192.
double threshBase(double cxA) { return std::trunc((cxA + 1.0) / 40.0 * 16.0); }

// Shared body of both wrappers: grid when cellsA is given.
int ransacWrap(PairMatch* pairs, i32* count, LockedPool* pool, double cxA, double cyA, double cxB,
               double cyB, double f, const i32* cellsA, const i32* cellsB, i32 cells, i32 cols,
               i32 rows, u64 mode) {
    if (!count) return 0;
    const i32 n = *count;
    *count = 0;
    // From here the count stays zero until a fit succeeds, so a failed allocation, init or run
    // reports no pairs and leaves the array untouched.
    if (!pairs || n <= 0) return 0;
    const u64 un = static_cast<u64>(n);
    // The fit works on a copy because survivors are written back to the front of pairs. ptrs
    // refers to entries of that copy, so the copy must outlive ctx, and ransacRelease comes before
    // the frees.
    PairMatch* copy = static_cast<PairMatch*>(poolAlloc(pool, un * sizeof(PairMatch)));
    const PairMatch** ptrs = static_cast<const PairMatch**>(poolAlloc(pool, un * sizeof(void*)));
    i32* keptIdx = static_cast<i32*>(poolAlloc(pool, un * sizeof(i32)));
    int result = 0;
    if (copy && ptrs && keptIdx) {
        for (i32 k = 0; k < n; ++k) {
            copy[k] = pairs[k];
            ptrs[k] = &copy[k];
        }
        RansacCtx ctx = {};
        const double base = threshBase(cxA);
        int rc;
        i64 ok = 0;
        if (cellsA) {
            rc = ransacInitGrid(&ctx, mode, cellsA, cellsB, cells, cols, rows, n, 3, ptrs, pool,
                                cxA, cyA, cxB, cyB, f);
            if (rc == 0)
                ok = ransacRunGrid(&ctx, 200, base > 128 ? 192.0 : std::trunc(1.5 * base), 0.99);
        } else {
            rc = ransacInit(&ctx, n, 3, ptrs, pool, cxA, cyA, cxB, cyB, f);
            if (rc == 0) ok = ransacRun(&ctx, 200, base < 128 ? base : 128.0, 0.99);
        }
        if (rc == 0 && ok) {
            i32 kept = 0;
            // Greedy thinning in input order: an inlier is dropped when a kept one lies within 2
            // pixels in both x and y, in A or in B. With (100, 50) kept in A, (102, 48) goes,
            // while (103, 50) stays unless its B point is close. If the input is sorted by
            // distance, the closer match wins.
            for (i32 k = 0; k < n; ++k) {
                if (!ransacIsInlier(&ctx, k)) continue;
                const PairMatch& p = copy[k];
                bool dup = false;
                for (i32 q = 0; q < kept && !dup; ++q) {
                    const PairMatch& o = copy[keptIdx[q]];
                    dup = (std::abs(p.xA - o.xA) <= 2 && std::abs(p.yA - o.yA) <= 2) ||
                          (std::abs(p.xB - o.xB) <= 2 && std::abs(p.yB - o.yB) <= 2);
                }
                if (!dup) keptIdx[kept++] = k;
            }
            for (i32 q = 0; q < kept; ++q) pairs[q] = copy[keptIdx[q]];
            *count = kept;
            // One or two survivors are still written and counted although the result is 0, so
            // callers must test the return value and not just the count.
            result = kept >= 3 ? 1 : 0;
        }
        // A failed init leaves what it got for the release.
        ransacRelease(&ctx);
    }
    poolFree(pool, keptIdx);
    poolFree(pool, ptrs);
    poolFree(pool, copy);
    return result;
}

// Null is a usable answer: pairPatchNcc then yields 0, and acceptTriple refuses candidates with a
// distance above 49.
const PlaneImage* levelImage(const SweepFrameRec* rec, i32 level) {
    return rec && rec->pyramid ? rec->pyramid[level] : nullptr;
}

// Duplicate and correlation tests of one candidate; true when it is taken.
bool acceptTriple(const MatchTriple& t, const IPoint* ca, const IPoint* cb, const PairMatch* taken,
                  i32 nTaken, const PlaneImage* ga, const PlaneImage* gb, bool dedupe = true) {
    const IPoint pa = ca[t.indexA], pb = cb[t.indexB];
    // With dedupe on, a corner of B serves one pair only. Candidates arrive by rising distance, so
    // the closest A corner wins it. Only exact equality counts here; near duplicates are left to
    // ransacWrap.
    for (i32 q = 0; dedupe && q < nTaken; ++q)
        if (taken[q].xB == pb.x && taken[q].yB == pb.y) return false;
    // Distances up to 49 pass without a look at the pixels. The negated comparison also refuses a
    // NaN.
    if (t.distance > 49 && !(pairPatchNcc(ga, gb, pa, pb) >= 0.5)) return false;
    return true;
}

// cuts holds n + 1 borders, of which only the upper one of an interval is compared, so values
// outside fall into the first or last interval. With cuts {0, 100, 200} and n = 2, 99 gives 0, 100
// gives 1 and 250 gives 1.
i32 cutIndex(const i32* cuts, i32 n, i32 v) {
    for (i32 k = 0; k < n; ++k)
        if (v < cuts[k + 1]) return k;
    return n - 1;
}

}  // namespace

// Brings the smallest distance among positions k onward to position k.
void matchSelectMin(MatchTriple* t, i32 n, i32 k) {
    // One step of a selection sort: called for k = 0, 1, 2 and so on, it leaves t[0..k] in rising
    // order, so a caller pays only for the positions it examines. The swap loses no triple. k must
    // be below n.
    i32 best = k;
    for (i32 q = k + 1; q < n; ++q)
        if (t[q].distance < t[best].distance) best = q;
    if (best != k) {
        const MatchTriple s = t[best];
        t[best] = t[k];
        t[k] = s;
    }
}

void pairOffsetWindowFilter(MatchTriple* triples, i32* count, const IPoint* cornersA,
                            const IPoint* cornersB, IPoint offJ, IPoint offI, u64 vertical,
                            i32 level, i32 a, i32 b, i32 c, i32 d) {
    if (!count) return;
    const i32 n = *count;
    if (!triples || !cornersA || !cornersB || n <= 0 || level < 0 || level > 30) {
        *count = 0;
        return;
    }
    // For a pure shift a scene point obeys xA + offJ = xB + offI, so A minus B is compared with
    // offI minus offJ.
    const i64 ex = static_cast<i64>(offI.x) - offJ.x, ey = static_cast<i64>(offI.y) - offJ.y;
    i64 bb = b, cc = c;
    // A dry run settles the window before anything is moved. Only the limit across the sweep
    // doubles, and just once: 100 becomes 200 and stays there however few pass. A list shorter
    // than 50 thus gets the wide window in any case.
    if (windowCount(triples, n, cornersA, cornersB, ex, ey, vertical, level, a, bb, cc, d, false,
                    nullptr) < 50) {
        if (vertical)
            bb *= 2;
        else
            cc *= 2;
    }
    // In place: the write position never passes the read position.
    *count = windowCount(triples, n, cornersA, cornersB, ex, ey, vertical, level, a, bb, cc, d,
                         true, triples);
}

double pairPatchNcc(const PlaneImage* a, const PlaneImage* b, IPoint pa, IPoint pb) {
    if (!a || !b || !a->plane[0] || !b->plane[0]) return 0.0;
    double sa = 0, sb = 0;
    i32 n = 0;
    // The first pass sums for the means, the second gathers the deviations; both skip the same
    // positions, so n holds for both. The result ignores brightness and contrast: with vb = 2 * va
    // + 10, sab is 2 * saa, sbb is 4 * saa and the quotient is 1.
    for (int pass = 0; pass < 2; ++pass) {
        double ma = n ? sa / n : 0, mb = n ? sb / n : 0, saa = 0, sbb = 0, sab = 0;
        for (i32 oy = -5; oy <= 5; ++oy)
            for (i32 ox = -5; ox <= 5; ++ox) {
                const i64 xa = static_cast<i64>(pa.x) + ox, ya = static_cast<i64>(pa.y) + oy;
                const i64 xb = static_cast<i64>(pb.x) + ox, yb = static_cast<i64>(pb.y) + oy;
                // A position must lie in both images, so the patches stay paired pixel for pixel
                // and shrink at a border: for a corner at (0, 0) only offsets 1 to 5 remain in x
                // and y, 25 positions at most.
                if (xa < 1 || ya < 1 || xb < 1 || yb < 1 || xa >= a->width || ya >= a->height ||
                    xb >= b->width || yb >= b->height)
                    continue;
                const double va = a->plane[0][ya * a->pitch[0] + xa];
                const double vb = b->plane[0][yb * b->pitch[0] + xb];
                if (pass == 0) {
                    sa += va;
                    sb += vb;
                    ++n;
                } else {
                    saa += (va - ma) * (va - ma);
                    sbb += (vb - mb) * (vb - mb);
                    sab += (va - ma) * (vb - mb);
                }
            }
        if (pass == 0 && n == 0) return 0.0;
        if (pass == 1) {
            if (saa <= 1e-5 || sbb <= 1e-5) return 0.0;
            return sab / std::sqrt(saa * sbb);
        }
    }
    return 0.0;
}

int pairRansacRotation(PairMatch* pairs, i32* count, LockedPool* pool, double cxA, double cyA,
                       double cxB, double cyB, double f) {
    return ransacWrap(pairs, count, pool, cxA, cyA, cxB, cyB, f, nullptr, nullptr, 0, 0, 0, 0);
}

int pairRansacRotationGrid(PairMatch* pairs, i32* count, u64 faceFlag, const i32* cellsA,
                           const i32* cellsB, i32 cells, i32 columns, i32 rows, double cxA,
                           double cyA, double cxB, double cyB, double f, LockedPool* pool) {
    // ransacWrap would read a null cellsA as a request for the plain fit, so missing cell lists
    // are turned away here.
    if (!cellsA || !cellsB) {
        if (count) *count = 0;
        return 0;
    }
    return ransacWrap(pairs, count, pool, cxA, cyA, cxB, cyB, f, cellsA, cellsB, cells, columns,
                      rows, faceFlag);
}

int pairMatchFeatures(SweepCore* core, LockedPool* pool, i32 level, i32 i, i32 j,
                      const IPoint* cornersA, const IPoint* cornersB, u8* const* descA,
                      u8* const* descB, i32 countA, i32 countB, const SweepFrameRec* recJ,
                      const SweepFrameRec* recI, u64 perCell, i32* countOut, PairMatch** list) {
    if (countOut) *countOut = 0;
    if (list) *list = nullptr;
    if (!core || !countOut || !list || i < 0 || j < 0 || i >= SWEEP_SLOTS || j >= SWEEP_SLOTS ||
        level < 0 || level > 30)
        return 4;
    HammingMatcher m = {};
    matcherSetMemMgr(pool);
    // A failed init has released the matcher itself.
    if (matcherInit(&m, cornersA, cornersB, descA, descB, countA, countB, nullptr) != 0) {
        matcherClearMemMgr();
        return 4;
    }
    // The matcher frees through the slot: it stays set until the release.
    if (matcherRun(&m) != 0) {
        matcherRelease(&m);
        matcherClearMemMgr();
        return 4;
    }
    // t points into the matcher's own results, so matcherRelease has to wait until the last pair
    // is copied to out.
    MatchTriple* t = m.results;
    i32 n = m.resultCount;
    const IPoint offJ = {core->frameOffsets[j][0], core->frameOffsets[j][1]};
    const IPoint offI = {core->frameOffsets[i][0], core->frameOffsets[i][1]};
    // The limits are in offset pixels, not level pixels: a vertical sweep allows 600 in y and 200
    // in x, a horizontal one 200 in x and 100 in y.
    pairOffsetWindowFilter(t, &n, cornersA, cornersB, offJ, offI, core->vertical, level, 600, 200,
                           100, 200);
    if (n < 6) {
        matcherRelease(&m);
        matcherClearMemMgr();
        return PAIR_TOO_FEW;
    }
    const i32 np = n < PAIR_MATCH_MAX ? n : PAIR_MATCH_MAX;
    const PlaneImage* ga = levelImage(recJ, level);
    const PlaneImage* gb = levelImage(recI, level);
    PairMatch* out = static_cast<PairMatch*>(poolAlloc(pool, sizeof(PairMatch) * PAIR_MATCH_MAX));
    if (!out) {
        matcherRelease(&m);
        matcherClearMemMgr();
        return 4;
    }
    i32 taken = 0;
    // Candidates are sorted into cells by their A corner, so the grid must be recJ's. Without a
    // usable one the plain selection further down does the work.
    const bool cellMode = perCell == 1 && recJ && recJ->gridCells > 0 && recJ->gridColCuts &&
                          recJ->gridRowCuts && recJ->gridCols > 0 && recJ->gridRows > 0;
    if (cellMode) {
        const i32 cols = recJ->gridCols, rows = recJ->gridRows, slots = cols * rows;
        i32* cell = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * static_cast<u64>(n)));
        i32* have = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * static_cast<u64>(slots)));
        i32* quota = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * static_cast<u64>(slots)));
        i32* used = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * static_cast<u64>(slots)));
        if (cell && have && quota && used) {
            for (i32 s = 0; s < slots; ++s) have[s] = used[s] = 0;
            for (i32 k = 0; k < n; ++k) {
                const IPoint pa = cornersA[t[k].indexA];
                cell[k] = cutIndex(recJ->gridRowCuts, rows, pa.y) * cols +
                          cutIndex(recJ->gridColCuts, cols, pa.x);
                ++have[cell[k]];
            }
            const i32 cells = recJ->gridCells;
            // 12 cells and 100 candidates give a budget of 72 and a quota of 6; 40 candidates give
            // 40 and 3. With fewer candidates than cells the quota is raised to 1, and the budget
            // still ends the loop.
            const i32 budget = np < 6 * cells ? np : 6 * cells;
            i32 q = budget / cells;
            if (q < 1) q = 1;
            for (i32 s = 0; s < slots; ++s) quota[s] = q;
            // Spare quota of thin cells goes evenly to richer neighbours,
            // the remainder to the first of them.
            for (i32 s = 0; s < slots; ++s) {
                if (have[s] >= q) continue;
                // With q = 6 and one candidate the spare is 5, and two richer neighbours get 3 and
                // 2. A neighbour whose quota has reached its stock no longer counts as rich for
                // later cells, and spare without a taker is lost.
                const i32 spare = quota[s] - have[s];
                quota[s] = have[s];
                const i32 r = s / cols, c = s % cols;
                const i32 nb[4] = {c > 0 ? s - 1 : -1, c + 1 < cols ? s + 1 : -1,
                                   r > 0 ? s - cols : -1, r + 1 < rows ? s + cols : -1};
                i32 rich = 0;
                for (i32 e : nb)
                    if (e >= 0 && have[e] > quota[e]) ++rich;
                if (!rich || spare <= 0) continue;
                i32 first = 1;
                for (i32 e : nb) {
                    if (e < 0 || have[e] <= quota[e]) continue;
                    quota[e] += spare / rich + (first ? spare % rich : 0);
                    first = 0;
                }
            }
            for (i32 k = 0; k < n && taken < budget; ++k) {
                i32 best = k;
                // The search repeats matchSelectMin because cell has to be swapped along with t;
                // otherwise a candidate would be charged to the cell of another.
                for (i32 p = k + 1; p < n; ++p)
                    if (t[p].distance < t[best].distance) best = p;
                if (best != k) {
                    const MatchTriple s = t[best];
                    t[best] = t[k];
                    t[k] = s;
                    const i32 cs = cell[best];
                    cell[best] = cell[k];
                    cell[k] = cs;
                }
                if (used[cell[k]] >= quota[cell[k]]) continue;
                if (!acceptTriple(t[k], cornersA, cornersB, out, taken, ga, gb)) continue;
                const IPoint pa = cornersA[t[k].indexA], pb = cornersB[t[k].indexB];
                out[taken++] = {pa.x, pa.y, pb.x, pb.y};
                ++used[cell[k]];
            }
        }
        poolFree(pool, used);
        poolFree(pool, quota);
        poolFree(pool, have);
        poolFree(pool, cell);
        // Too thin a result is dropped whole, and the plain selection starts from an empty list.
        // It can reuse t, whose entries were only swapped. A failed allocation leads there too, as
        // taken is still 0.
        if (taken <= 5) taken = 0;
    }
    if (taken == 0) {
        // np limits the candidates looked at, not those accepted, so a refused one is not made up
        // for.
        for (i32 k = 0; k < np; ++k) {
            matchSelectMin(t, n, k);
            if (!acceptTriple(t[k], cornersA, cornersB, out, taken, ga, gb)) continue;
            const IPoint pa = cornersA[t[k].indexA], pb = cornersB[t[k].indexB];
            out[taken++] = {pa.x, pa.y, pb.x, pb.y};
        }
    }
    matcherRelease(&m);
    matcherClearMemMgr();
    if (taken <= 5) {
        poolFree(pool, out);
        return PAIR_TOO_FEW;
    }
    *list = out;
    *countOut = taken;
    return 0;
}

int pairMatchVerifyFit(SweepCore* core, PairMatch** list, IPoint* cornersA, IPoint* cornersB,
                       i32* countA, i32* countB, const PlaneImage* greyA, const PlaneImage* greyB,
                       i32 level, i32* countOut, i32 j, i32 i) {
    if (countOut) *countOut = 0;
    if (list) *list = nullptr;
    if (!core || !list || !countOut || !countA || !countB || !greyA || !greyB || i < 0 || j < 0 ||
        i >= SWEEP_SLOTS || j >= SWEEP_SLOTS || level < 0 || level > 30)
        return 4;
    LockedPool* pool = core->workPool;
    // The descriptor context is made on first use and stays in core for later calls.
    if (!core->orbContext) {
        OrbCtx* ctx = nullptr;
        const int rc = orbCreate(&ctx, pool);
        if (rc != 0) return rc;
        core->orbContext = ctx;
    }
    OrbCtx* orb = static_cast<OrbCtx*>(core->orbContext);
    if (*countA < 6 || *countB < 6) return PAIR_TOO_FEW;
    // The tables are sized before orbDescribe, which may lower the counts; hence the second check
    // against 6 afterwards.
    u8** rowsA = *countA > 0 ? rowTableAlloc(orb, *countA, ORB_DESC_BYTES) : nullptr;
    u8** rowsB = *countB > 0 ? rowTableAlloc(orb, *countB, ORB_DESC_BYTES) : nullptr;
    int result = 4;
    if (rowsA && rowsB &&
        orbDescribe(orb, greyA, nullptr, cornersA, countA, rowsA, ORB_DESC_BYTES) == 0 &&
        orbDescribe(orb, greyB, nullptr, cornersB, countB, rowsB, ORB_DESC_BYTES) == 0) {
        // Descriptor k of a table sits at rows[0] + 32 k.
        if (*countA < 6 || *countB < 6) result = PAIR_TOO_FEW;  // described corners too few
        // With too few described corners both pointer tables stay null, which skips the matching
        // and lets PAIR_TOO_FEW stand.
        u8** ptrA = result == PAIR_TOO_FEW
                        ? nullptr
                        : static_cast<u8**>(
                              poolAlloc(pool, sizeof(u8*) * static_cast<u64>(*countA + 1)));
        u8** ptrB = result == PAIR_TOO_FEW
                        ? nullptr
                        : static_cast<u8**>(
                              poolAlloc(pool, sizeof(u8*) * static_cast<u64>(*countB + 1)));
        HammingMatcher m = {};
        bool matched = false;
        if (ptrA && ptrB) {
            for (i32 k = 0; k < *countA; ++k) ptrA[k] = rowsA[0] + ORB_DESC_BYTES * k;
            for (i32 k = 0; k < *countB; ++k) ptrB[k] = rowsB[0] + ORB_DESC_BYTES * k;
            matcherSetMemMgr(pool);
            if (matcherInit(&m, cornersA, cornersB, ptrA, ptrB, *countA, *countB, nullptr) == 0) {
                matched = matcherRun(&m) == 0;
                if (!matched) matcherRelease(&m);
            }
            if (!matched) matcherClearMemMgr();
        }
        if (matched) {
            MatchTriple* t = m.results;
            i32 n = m.resultCount;
            const IPoint offJ = {core->frameOffsets[j][0], core->frameOffsets[j][1]};
            const IPoint offI = {core->frameOffsets[i][0], core->frameOffsets[i][1]};
            pairOffsetWindowFilter(t, &n, cornersA, cornersB, offJ, offI, core->vertical, level,
                                   300, 200, 100, 200);
            result = PAIR_TOO_FEW;
            PairMatch* out = nullptr;
            if (n >= 6) {
                out = static_cast<PairMatch*>(poolAlloc(pool, sizeof(PairMatch) * PAIR_MATCH_MAX));
                if (!out) result = 4;
            }
            if (out) {
                const i32 np = n < PAIR_MATCH_MAX ? n : PAIR_MATCH_MAX;
                i32 taken = 0;
                for (i32 k = 0; k < np; ++k) {
                    matchSelectMin(t, n, k);
                    // Several A corners may share a B corner here; ransacWrap later keeps at most
                    // one inlier of them.
                    if (!acceptTriple(t[k], cornersA, cornersB, out, taken, greyA, greyB, false))
                        continue;
                    const IPoint pa = cornersA[t[k].indexA], pb = cornersB[t[k].indexB];
                    out[taken++] = {pa.x, pa.y, pb.x, pb.y};
                }
                const double f = core->focal / static_cast<double>(i64{1} << level);
                // pairRansacRotation already succeeds with 3 pairs, so the count it wrote back is
                // tested again for the 6 needed here.
                if (taken >= 6 &&
                    pairRansacRotation(out, &taken, pool, (greyA->width - 1) / 2.0,
                                       (greyA->height - 1) / 2.0, (greyB->width - 1) / 2.0,
                                       (greyB->height - 1) / 2.0, f) &&
                    taken > 5) {
                    *list = out;
                    *countOut = taken;
                    // The list now belongs to the caller; clearing out keeps the free below from
                    // giving it back to the pool.
                    out = nullptr;
                    result = 0;
                }
                poolFree(pool, out);
            }
            matcherRelease(&m);
            matcherClearMemMgr();
        }
        poolFree(pool, ptrB);
        poolFree(pool, ptrA);
    }
    if (rowsB) rowTableFree(orb, rowsB);
    if (rowsA) rowTableFree(orb, rowsA);
    return result;
}

void pairSetOverlapRects(SweepFrameRec* rec, i32 dx, i32 dy, i32 wA, i32 hA, i32 wB, i32 hB,
                         u64 horizontal) {
    if (!rec) return;
    // B's origin lies at (dx, dy) in A, so the second rectangle is the first moved by (-dx, -dy).
    // With both widths 640 and dx = 500, A gets 500 to 640 and B 0 to 140; dx = -500 swaps the
    // two. In 64 bits the negation and the sums can't overflow.
    const i64 l1 = dx > 0 ? dx : 0, t1 = dy > 0 ? dy : 0;
    const i64 r1 = static_cast<i64>(wB) + dx < wA ? static_cast<i64>(wB) + dx : wA;
    const i64 b1 = static_cast<i64>(hB) + dy < hA ? static_cast<i64>(hB) + dy : hA;
    const i64 l2 = -static_cast<i64>(dx) > 0 ? -static_cast<i64>(dx) : 0;
    const i64 t2 = -static_cast<i64>(dy) > 0 ? -static_cast<i64>(dy) : 0;
    const i64 r2 = static_cast<i64>(wA) - dx < wB ? static_cast<i64>(wA) - dx : wB;
    const i64 b2 = static_cast<i64>(hA) - dy < hB ? static_cast<i64>(hA) - dy : hB;
    IRect* o = rec->pairOverlap[horizontal ? 0 : 1];
    auto clampRect = [](i64 l, i64 t, i64 r, i64 b) {
        // Frames that don't meet give an empty rectangle, not an inverted one: dx = 700 at width
        // 640 has l = 700 and r = 640, so r is raised to 700.
        if (r < l) r = l;
        if (b < t) b = t;
        return IRect{pln::satI32(l), pln::satI32(t), pln::satI32(r), pln::satI32(b)};
    };
    o[0] = clampRect(l1, t1, r1, b1);
    o[1] = clampRect(l2, t2, r2, b2);
}
