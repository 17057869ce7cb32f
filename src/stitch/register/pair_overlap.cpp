// Overlap regions of a frame pair from their rotations, the overlap grid and
// corner detection cell by cell, and the face-side matcher.
#include <cmath>
#include <cstring>

#include "geom.h"
#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"
#include "stitch/register/corners_fast.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/match_hamming.h"
#include "stitch/register/pair_match.h"
#include "stitch/register/pair_regions.h"
#include "stitch/register/pair_register.h"

namespace {

inline i32 min32(i32 a, i32 b) { return a < b ? a : b; }

// Detection in one grid cell at threshold t: corners relative to the cell.
IPoint* detectCell(const PlaneImage* g, const IRect& c, i32 t, i32* n) {
    *n = 0;
    const i32 w = c.right - c.left, h = c.bottom - c.top;
    if (w <= 0 || h <= 0) return nullptr;
    // base points into the plane itself, so the corners count from the cell's top left pixel. The
    // list comes from the manager set by fastSetMemMgr, and detectCells frees it there.
    const u8* base = g->plane[0] + static_cast<ptrdiff_t>(c.top) * g->pitch[0] + c.left;
    return fastDetectNonmax(base, w, h, g->pitch[0], t, n);
}

// Corners of every cell of rec's grid into one list of cells * cap corners.
int detectCells(const PlaneImage* g, const SweepFrameRec* rec, i32 cap, IPoint** out, i32* count,
                LockedPool* pool) {
    *out = nullptr;
    *count = 0;
    const i32 cells = rec->gridCells;
    const i64 capacity = static_cast<i64>(cells) * cap;
    // Without cells, or with a cap of 0, the call succeeds with a null list and a count of 0.
    if (cells <= 0 || capacity <= 0) return PLN_OK;
    IPoint* list = static_cast<IPoint*>(
        poolAlloc(pool, sizeof(IPoint) * static_cast<u64>(capacity)));
    if (!list) return PLN_ERR_NOMEM;
    i64 total = 0;
    for (i32 k = 0; k < cells; ++k) {
        const IRect& c = rec->gridCellRects[k];
        i32 n = 0;
        // The threshold adapts to the cell. More than cap corners at 10 call for 15; fewer than
        // cap, even after that second try, call for 7; a cell still empty is tried at 6 and then
        // at 5. With cap 20, 35 corners at 10 and 12 at 15 end in the result at 7. The list of the
        // previous try is freed before the next one.
        IPoint* p = detectCell(g, c, 10, &n);
        if (n > cap) {
            poolFree(fastMemMgr(), p);
            p = detectCell(g, c, 15, &n);
        }
        if (n < cap) {
            poolFree(fastMemMgr(), p);
            p = detectCell(g, c, 7, &n);
        }
        for (i32 t = 6; n == 0 && t >= 5; --t) {
            poolFree(fastMemMgr(), p);
            p = detectCell(g, c, t, &n);
        }
        // A count still above cap is cut to the first cap corners in the detector's order.
        const i32 keep = n < cap ? n : cap;
        if (total + keep >= capacity) {
            poolFree(fastMemMgr(), p);
            break;
        }
        // Adding the cell's origin turns the corners into image coordinates of the level.
        for (i32 q = 0; q < keep; ++q) list[total + q] = {p[q].x + c.left, p[q].y + c.top};
        total += keep;
        poolFree(fastMemMgr(), p);
    }
    *out = list;
    *count = static_cast<i32>(total);
    return PLN_OK;
}

}  // namespace

void pairFreeGrid(LockedPool* pool, SweepFrameRec* rec) {
    if (!rec) return;
    poolFree(pool, rec->gridColCuts);
    poolFree(pool, rec->gridRowCuts);
    poolFree(pool, rec->gridCellRects);
    // The counts are cleared with the pointers, so the record reads as having no grid and
    // pairMatchFeatures selects without cells until new cuts are made.
    rec->gridColCuts = rec->gridRowCuts = nullptr;
    rec->gridCellRects = nullptr;
    rec->gridCols = rec->gridRows = rec->gridSlots = rec->gridCells = 0;
}

// Predicts from the initial rotations where two frames show the same scene. ri and rj receive the
// top left and bottom right corner of the region, in the pixels of i and of j at this level. The
// result is 0 when nothing overlaps or the rotation has no inverse.
int pairOverlapRegions(const SweepCore* core, i32 j, i32 i, i32 level, IPoint ri[2], IPoint rj[2]) {
    const PlaneImage* gj = core->frames[j].pyramid[level];
    const PlaneImage* gi = core->frames[i].pyramid[level];
    const i32 W = min32(gj->width, gi->width), H = min32(gj->height, gi->height);
    const double f = core->focal / static_cast<double>(i64{1} << level);
    Mat3 inv;
    if (mat3Inverse(&inv, &core->frames[i].initRot) != 0) return 0;
    // Rp carries a direction from frame j into frame i. Applied to j's axis (0, 0, -f), its x and
    // y serve directly as the shift in pixels, without a division by depth: f = 1000 and a turn of
    // 0.1 rad about y give a shift of about 100.
    const Mat3 Rp = mat3Mul(&inv, &core->frames[j].initRot);
    const double v[3] = {0, 0, -f};
    double p[3];
    mat3MulVec(p, &Rp, v);
    // The centre beyond the integer range lies far outside any frame.
    if (!(std::fabs(p[0]) < 1e9 && std::fabs(p[1]) < 1e9)) return 0;
    // A NaN fails the negated test above as well, so only finite values in range reach the
    // conversion.
    const i32 dx = pln::cvtF64ToI32(p[0]), dy = pln::cvtF64ToI32(p[1]);
    // One shift seen from both frames: with W = 480, dx = 100 gives ri 100 to 480 and rj 0 to 380,
    // and dx = -100 gives the reverse. A shift of W or more leaves an empty region, which is
    // turned away below.
    if (dx >= 1) {
        ri[0].x = dx, ri[1].x = W, rj[0].x = 0, rj[1].x = W - dx;
    } else {
        ri[0].x = 0, ri[1].x = W + dx, rj[0].x = -dx, rj[1].x = W;
    }
    if (dy >= 1) {
        ri[0].y = dy, ri[1].y = H, rj[0].y = 0, rj[1].y = H - dy;
    } else {
        ri[0].y = 0, ri[1].y = H + dy, rj[0].y = -dy, rj[1].y = H;
    }
    if (ri[1].x <= ri[0].x || ri[1].y <= ri[0].y) return 0;
    // Without frame work data the two frames count as one ring. Frames of different rings keep the
    // predicted overlap only across the sweep; along it the region spans the whole frame, up to
    // the last pixel index.
    const bool sameRing = !core->frameWork || core->frameWork[i].ring == core->frameWork[j].ring;
    if (!sameRing) {
        if (core->vertical) {
            ri[0].y = 0, ri[1].y = gi->height - 1;
            rj[0].y = 0, rj[1].y = gj->height - 1;
        } else {
            ri[0].x = 0, ri[1].x = gi->width - 1;
            rj[0].x = 0, rj[1].x = gj->width - 1;
        }
        return 1;
    }
    // Along the sweep both regions grow towards the other frame.
    const int a = core->vertical ? 1 : 0;
    // The lambda returns a reference, so the coordinate on the sweep axis can be moved through it
    // as well as read.
    auto c = [a](IPoint& q) -> i32& { return a ? q.y : q.x; };
    const i32 sj = a ? gj->height : gj->width, si = a ? gi->height : gi->width;
    const i32 div = a ? 6 : 8;
    // Both regions grow by the same e, limited by the room left in each frame and by a sixth
    // (vertical) or an eighth of its size, so neither leaves its image. At width 480 with ri
    // ending at 380 and rj starting at 100, e is min(100, 60) = 60: ri then ends at 440 and rj
    // starts at 40.
    if (core->frameOffsets[i][a] > core->frameOffsets[j][a]) {
        const i32 e = min32(min32(c(rj[0]), sj / div), min32(si - c(ri[1]), si / div));
        c(ri[1]) += e;
        c(rj[0]) -= e;
    } else {
        const i32 e = min32(min32(sj - c(rj[1]), sj / div), min32(c(ri[0]), si / div));
        c(rj[1]) += e;
        c(ri[0]) -= e;
    }
    return 1;
}

int pairOverlapFeatures(LockedPool* pool, SweepCore* core, i32 j, i32 i, i32 minimum, i32,
                        i32 budget, i32 level, i32, u64 keepGrids, u64 detect, IPoint** cornersJ,
                        i32* countJ, IPoint** cornersI, i32* countI, void*, void*) {
    if (cornersJ) *cornersJ = nullptr;
    if (cornersI) *cornersI = nullptr;
    if (countJ) *countJ = 0;
    if (countI) *countI = 0;
    if (!core || !core->frames || i < 0 || j < 0 || i >= core->maxFrames || j >= core->maxFrames ||
        level < 0 || level > core->regLevelTop || !core->frames[i].pyramid ||
        !core->frames[j].pyramid)
        return PLN_ERR_ARG;
    SweepFrameRec* recI = &core->frames[i];
    SweepFrameRec* recJ = &core->frames[j];
    IPoint ri[2], rj[2];
    // Old grids are freed only after this test, so a pair without overlap keeps the ones it had.
    if (!pairOverlapRegions(core, j, i, level, ri, rj)) return PLN_ERR_ARG;
    pairFreeGrid(pool, recI);
    pairFreeGrid(pool, recJ);
    // Each record passes its own region first and the partner's second. If either call fails, both
    // grids are freed, so no pair is left with one grid.
    int rc = pairGridCuts(pool, core->vertical, recI, ri[0], ri[1], rj[0], rj[1], nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr);
    if (rc == PLN_OK)
        rc = pairGridCuts(pool, core->vertical, recJ, rj[0], rj[1], ri[0], ri[1], nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr);
    // With detect at 0 the call only builds the grids, and they outlast it only if keepGrids is
    // set.
    if (rc != PLN_OK || !detect) {
        if (rc != PLN_OK || !keepGrids) {
            pairFreeGrid(pool, recI);
            pairFreeGrid(pool, recJ);
        }
        return rc;
    }
    const i32 n = recI->gridCells;
    // The budget is divided among the cells, but a cell gets at least 20: 12 cells and a budget of
    // 600 give 50, while a budget of 100 gives 20 and can be exceeded. recI's cell count sets the
    // cap for both frames.
    const i32 cap = n <= 0 ? 0 : (static_cast<i64>(20) * n > budget ? 20 : budget / n);
    IPoint *li = nullptr, *lj = nullptr;
    i32 ni = 0, nj = 0;
    // detectCells frees the detector's lists through this manager, so it stays set until both
    // frames are done.
    fastSetMemMgr(pool);
    rc = detectCells(recI->pyramid[level], recI, cap, &li, &ni, pool);
    // Frame j is searched only when frame i has enough corners, as a shortage in one already rules
    // out the pair.
    if (rc == PLN_OK && ni >= minimum) {
        rc = detectCells(recJ->pyramid[level], recJ, cap, &lj, &nj, pool);
        if (rc == PLN_OK && nj < minimum) rc = PAIR_TOO_FEW;
    } else if (rc == PLN_OK) {
        rc = PAIR_TOO_FEW;
    }
    fastClearMemMgr();
    // The grids can go only now, because detectCells reads the cell rectangles.
    if (!keepGrids) {
        pairFreeGrid(pool, recI);
        pairFreeGrid(pool, recJ);
    }
    // If an output pointer is missing, both lists are freed even when rc is PLN_OK. Otherwise they
    // pass to the caller as pool blocks.
    if (rc != PLN_OK || !cornersJ || !cornersI || !countJ || !countI) {
        poolFree(pool, li);
        poolFree(pool, lj);
        return rc;
    }
    *cornersJ = lj;
    *countJ = nj;
    *cornersI = li;
    *countI = ni;
    return PLN_OK;
}

i16* pairFaceDistanceMap(const FaceList* faces, i32 level, i32 w, i32 h, LockedPool* pool) {
    if (!faces || faces->count <= 0 || !faces->rects || !faces->orientations || w <= 0 || h <= 0)
        return nullptr;
    // Only the face with the largest area counts, the first one among equals. The area is taken in
    // 64 bits.
    i32 best = 0;
    for (i32 k = 1; k < faces->count; ++k) {
        const IRect& a = faces->rects[k];
        const IRect& b = faces->rects[best];
        if (static_cast<i64>(a.right - a.left) * (a.bottom - a.top) >
            static_cast<i64>(b.right - b.left) * (b.bottom - b.top))
            best = k;
    }
    const i32 o = faces->orientations[best];
    const bool right = o == 2 || o == 6 || o == 7;
    const bool left = o == 3 || o == 10 || o == 11;
    // Other orientation codes give no map. The caller then skips the distance test and fits the
    // pairs as selected, just as it does when the map can't be allocated.
    if (!right && !left) return nullptr;
    const IRect& fr = faces->rects[best];
    const IRect f = {fr.left >> level, fr.top >> level, fr.right >> level, fr.bottom >> level};
    const i32 fw = f.right - f.left;
    i32 x0, x1;
    // The margins differ by side. For a face from 120 to 240, fw is 120: the right case gives 100
    // to 255, the left case 105 to 280, both cut to the image.
    if (right) {
        x0 = f.left - fw / 6 > 0 ? f.left - fw / 6 : 0;
        x1 = f.right + fw / 8 < w ? f.right + fw / 8 : w;
    } else {
        x0 = f.left - fw / 8 > 0 ? f.left - fw / 8 : 0;
        x1 = f.right + fw / 3 < w ? f.right + fw / 3 : w;
    }
    const u64 cells = static_cast<u64>(w) * static_cast<u64>(h);
    i16* map = static_cast<i16*>(poolAlloc(pool, cells * sizeof(i16)));
    if (!map) return nullptr;
    for (i32 y = 0; y < h; ++y) {
        i16* row = map + static_cast<i64>(y) * w;
        const bool faceRow = y >= f.top && y < f.bottom;
        for (i32 x = 0; x < w; ++x) {
            // The box covers the face's rows only, while the band covers each row from the box to
            // the right or left image border. edgeDistance then works on these marks in place, and
            // its result is what pairMapDistance reads.
            const bool box = faceRow && x >= x0 && x < x1;
            const bool band = right ? x >= x1 : x < x0;
            row[x] = (box || band) ? 1 : 0;
        }
    }
    edgeDistance(map, w, w, h, 1);
    return map;
}

i32 pairMapDistance(const i16* map, i32 w, i32 h, i32 x, i32 y) {
    // A point outside the map reads as 0, which the caller's limit of 20 treats as too close to
    // the face.
    if (!map || x < 0 || y < 0 || x >= w || y >= h) return 0;
    return map[static_cast<i64>(y) * w + x];
}

int pairMatchDistMapFit(SweepCore* core, PairMatch** list, IPoint* cornersA, IPoint* cornersB,
                        i32* countA, i32* countB, const SweepFrameRec* recJ,
                        const SweepFrameRec* recI, const PlaneImage* greyA, const PlaneImage* greyB,
                        i32 level, i32* countOut, i32 j, i32 dx, i32 dy, i32 faceSelector,
                        u64 listFlag) {
    (void)dx, (void)dy, (void)listFlag;
    if (countOut) *countOut = 0;
    if (list) *list = nullptr;
    if (!core || !list || !countOut || !cornersA || !cornersB || !countA || !countB || !greyA ||
        !greyB || !recJ || !recI || level < 0 || level > 30 || j < 0 || j >= SWEEP_SLOTS)
        return PLN_ERR_ARG;
    if (*countA < 6 || *countB < 6) return PAIR_TOO_FEW;
    LockedPool* pool = core->workPool;
    if (!core->orbContext) {
        OrbCtx* ctx = nullptr;
        if (orbCreate(&ctx, pool) != 0) return PLN_ERR_NOMEM;
        core->orbContext = ctx;
    }
    OrbCtx* orb = static_cast<OrbCtx*>(core->orbContext);
    // recI must be an element of core->frames, since its index is worked out from its place in
    // that array.
    const i32 i = static_cast<i32>(recI - core->frames);
    u8** rowsA = rowTableAlloc(orb, *countA, ORB_DESC_BYTES);
    u8** rowsB = rowTableAlloc(orb, *countB, ORB_DESC_BYTES);
    u8** ptrA = nullptr;
    u8** ptrB = nullptr;
    PairMatch* out = nullptr;
    i16* map = nullptr;
    HammingMatcher m = {};
    bool matcherUp = false;
    // A break that doesn't set rc reports this value, even when describing or matching failed. The
    // loop runs once and serves to lead each exit through the shared cleanup.
    int rc = PLN_ERR_NOMEM;
    do {
        if (!rowsA || !rowsB) break;
        if (orbDescribe(orb, greyA, nullptr, cornersA, countA, rowsA, ORB_DESC_BYTES) != 0 ||
            orbDescribe(orb, greyB, nullptr, cornersB, countB, rowsB, ORB_DESC_BYTES) != 0)
            break;
        if (*countA < 6 || *countB < 6) {
            rc = PAIR_TOO_FEW;
            break;
        }
        ptrA = static_cast<u8**>(poolAlloc(pool, sizeof(u8*) * static_cast<u64>(*countA)));
        ptrB = static_cast<u8**>(poolAlloc(pool, sizeof(u8*) * static_cast<u64>(*countB)));
        if (!ptrA || !ptrB) break;
        for (i32 k = 0; k < *countA; ++k) ptrA[k] = rowsA[0] + ORB_DESC_BYTES * k;
        for (i32 k = 0; k < *countB; ++k) ptrB[k] = rowsB[0] + ORB_DESC_BYTES * k;
        matcherSetMemMgr(pool);
        matcherUp = true;
        if (matcherInit(&m, cornersA, cornersB, ptrA, ptrB, *countA, *countB, nullptr) != 0) break;
        if (matcherRun(&m) != 0) break;
        // Offset window around the frames' displacement: along and across
        // the sweep, the across side widened when too few pass.
        const bool vert = core->vertical != 0;
        const i64 ex = static_cast<i64>(core->frameOffsets[i][0]) - core->frameOffsets[j][0];
        const i64 ey = static_cast<i64>(core->frameOffsets[i][1]) - core->frameOffsets[j][1];
        i64 along = vert ? 150 : 200, across = vert ? 200 : 100;
        auto passes = [&](const MatchTriple& t, i64 al, i64 ac) {
            const IPoint pa = cornersA[t.indexA], pb = cornersB[t.indexB];
            const i64 ddx = (static_cast<i64>(pa.x) - pb.x) * (i64{1} << level) - ex;
            const i64 ddy = (static_cast<i64>(pa.y) - pb.y) * (i64{1} << level) - ey;
            const i64 dAlong = vert ? ddy : ddx, dAcross = vert ? ddx : ddy;
            return (dAlong < 0 ? -dAlong : dAlong) < al && (dAcross < 0 ? -dAcross : dAcross) < ac;
        };
        i32 pass = 0;
        for (i32 k = 0; k < m.resultCount; ++k) pass += passes(m.results[k], along, across);
        // Below 50 the across limit always doubles. The along limit doubles only when four fifths
        // of all matches miss it but fit twice its size, with 1 << 40 standing in for no across
        // limit: of 40 matches 32 are enough (160 >= 160), 31 are not.
        if (pass < 50) {
            i32 outside = 0;
            for (i32 k = 0; k < m.resultCount; ++k) {
                const MatchTriple& t = m.results[k];
                if (!passes(t, along, i64{1} << 40) && passes(t, 2 * along, i64{1} << 40))
                    ++outside;
            }
            across *= 2;
            if (m.resultCount > 0 && outside * 5 >= m.resultCount * 4) along *= 2;
        }
        // Compacting in place works because n never passes k.
        i32 n = 0;
        for (i32 k = 0; k < m.resultCount; ++k)
            if (passes(m.results[k], along, across)) m.results[n++] = m.results[k];
        if (n == 0) {
            rc = PAIR_TOO_FEW;
            break;
        }
        out = static_cast<PairMatch*>(poolAlloc(pool, sizeof(PairMatch) * PAIR_MATCH_MAX));
        if (!out) break;
        // At most the 30 closest matches are examined, and a refused one is not replaced. The test
        // is that of acceptTriple without the check for a reused B corner.
        const i32 examined = n < 30 ? n : 30;
        i32 taken = 0;
        for (i32 k = 0; k < examined; ++k) {
            matchSelectMin(m.results, n, k);
            const MatchTriple t = m.results[k];
            const IPoint pa = cornersA[t.indexA], pb = cornersB[t.indexB];
            if (t.distance > 49 && !(pairPatchNcc(greyA, greyB, pa, pb) >= 0.5)) continue;
            out[taken++] = {pa.x, pa.y, pb.x, pb.y};
        }
        // Pairs far from the larger face are preferred when there are enough.
        const PlaneImage* faceImg = faceSelector == 1 ? greyA : greyB;
        const FaceList* faces = faceSelector == 1 ? recJ->faces : recI->faces;
        map = pairFaceDistanceMap(faces, level, faceImg->width, faceImg->height, pool);
        if (map) {
            i32 far = 0;
            for (i32 k = 0; k < taken; ++k) {
                const PairMatch& p = out[k];
                const i32 d =
                    faceSelector == 1
                        ? pairMapDistance(map, faceImg->width, faceImg->height, p.xA, p.yA)
                        : pairMapDistance(map, faceImg->width, faceImg->height, p.xB, p.yB);
                if (d >= 20) out[far++] = p;
            }
            if (far >= 6) taken = far;
        }
        if (taken < 6) {
            rc = PAIR_TOO_FEW;
            break;
        }
        const double f = core->focal / static_cast<double>(i64{1} << level);
        const double cxA = (greyA->width - 1) / 2.0, cyA = (greyA->height - 1) / 2.0;
        const double cxB = (greyB->width - 1) / 2.0, cyB = (greyB->height - 1) / 2.0;
        // The second fit starts from the survivors of the first, as each call rewrites the front
        // of out and taken. Both must leave 6 pairs, although pairRansacRotation itself is content
        // with 3.
        if (!pairRansacRotation(out, &taken, pool, cxA, cyA, cxB, cyB, f) || taken < 6 ||
            !pairRansacRotation(out, &taken, pool, cxA, cyA, cxB, cyB, f) || taken < 6) {
            rc = PAIR_TOO_FEW;
            break;
        }
        *list = out;
        *countOut = taken;
        // The caller owns the list from here, so the shared cleanup must not see it.
        out = nullptr;
        rc = PLN_OK;
    } while (false);
    // The matcher is released while its manager is still set and before the pointer tables it was
    // given are freed.
    if (matcherUp) {
        matcherRelease(&m);
        matcherClearMemMgr();
    }
    poolFree(pool, map);
    poolFree(pool, out);
    poolFree(pool, ptrB);
    poolFree(pool, ptrA);
    if (rowsB) rowTableFree(orb, rowsB);
    if (rowsA) rowTableFree(orb, rowsA);
    return rc;
}
