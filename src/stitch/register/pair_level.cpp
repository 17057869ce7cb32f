// Registration of a frame pair on one pyramid level: the main pass with its
// cell-grid second pass and weak acceptance, and the first-frame pass.
#include <cmath>
#include <cstring>

#include "geom.h"
#include "numeric.h"
#include "stitch/core/match_graph.h"
#include "stitch/core/sweep.h"
#include "stitch/register/corners_fast.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/match_hamming.h"
#include "stitch/register/pair_match.h"
#include "stitch/register/pair_warp.h"
#include "stitch/register/rotation_fit.h"
#include "stitch/register/pair_regions.h"
#include "stitch/register/pair_register.h"

namespace {

// Smallest corner list worth matching; the first-frame pass also requires this many matches and
// inliers. When the first detection yields five corners in either frame, the main pass ends with
// PAIR_TOO_FEW and does not go on to the cell grid.
const i32 kMin = 6;
// The first detection is matched only while both lists hold at least this many corners. Lists of 6
// to 49 send the pair to the cell-grid pass instead, where kMin is enough.
const i32 kSwitch = 50;

// A corner list from the pool with its count.
struct Corners {
    IPoint* p = nullptr;
    i32 n = 0;
};

// Leaves the list empty and reusable, so freeing it twice does no harm. It also runs on lists that
// were never filled, which hands poolFree a null pointer.
void freeCorners(LockedPool* pool, Corners* c) {
    poolFree(pool, c->p);
    c->p = nullptr;
    c->n = 0;
}

// Replaces whatever dst owned. An empty source still gets room for one point, so a null pointer
// afterwards means the pool ran out, not that there was nothing to copy. On failure dst is left
// empty.
int copyCorners(LockedPool* pool, const Corners& src, Corners* dst) {
    freeCorners(pool, dst);
    const u64 n = static_cast<u64>(src.n > 0 ? src.n : 1);
    dst->p = static_cast<IPoint*>(poolAlloc(pool, n * sizeof(IPoint)));
    if (!dst->p) return PLN_ERR_NOMEM;
    if (src.n > 0) std::memcpy(dst->p, src.p, static_cast<size_t>(src.n) * sizeof(IPoint));
    dst->n = src.n;
    return PLN_OK;
}

// Everything one call of the level holds; index 0 is frame j, 1 frame i.
struct Level {
    SweepCore* core;
    LockedPool* pool;
    // dir is 0 for a horizontal pair and 1 otherwise; it picks the slot in matchHalf, extraMatches
    // and relRot.
    i32 j, i, level, dir;
    u64 horizontal;
    const PlaneImage* img[2];  // level images; img[0] may be the pre-warped j
    // Owned here, and null without pre-warping. While it is set, points of index 0 are in frame
    // i's geometry, detection covers whole images and writeResult maps the points back.
    PlaneImage* warped;
    Mat3 warpR;  // j's image warped through it (inverse(R_j) R_i)
    // Focal length in pixels of this level, the full-resolution value divided by 2^level: 3000
    // becomes 750 on level 2.
    double f;
    // Image centres as (size - 1) / 2, so a width of 640 gives 319.5. preWarp replaces the pair of
    // index 0 together with img[0].
    double cx[2], cy[2];
    i32 face;        // 0 none, 1 frame j holds the larger face, 2 frame i
    bool firstPair;  // i = 0 or j = 0 and both face-region lists usable
    // list is the working set that the filters shrink, copy the detection result kept for the
    // fallback matcher, side[k] the two outputs of the face filter, and region the corners from
    // pairFaceRegion.
    Corners list[2], copy[2], side[2][2], region[2];
    u8** rows[2];
    // Per-corner pointers into the descriptor block of rows, in the form the matchers take. They
    // dangle once rows is freed, so freeDescriptors drops both together.
    u8** ptr[2];
    PairMatch* matches;
    i32 matchCount;
    // Distance map with the size of frame j's level image. It is built at most once per call and
    // outlives freePass, so the second detection pass can use it again.
    i16* map;
};

// The two tables have different owners: rows go back through the descriptor context, the pointer
// arrays to the pool. Both are nulled, so describe can call it before each new allocation.
void freeDescriptors(Level* L) {
    OrbCtx* orb = static_cast<OrbCtx*>(L->core->orbContext);
    for (int k = 0; k < 2; ++k) {
        if (L->rows[k] && orb) rowTableFree(orb, L->rows[k]);
        L->rows[k] = nullptr;
        poolFree(L->pool, L->ptr[k]);
        L->ptr[k] = nullptr;
    }
}

// Run before every detection pass, because the detectors overwrite the list pointers without
// freeing them. The distance map, the warped image and the face choice stay, since they hold for
// the whole call.
void freePass(Level* L) {
    for (int k = 0; k < 2; ++k) {
        freeCorners(L->pool, &L->list[k]);
        freeCorners(L->pool, &L->copy[k]);
        freeCorners(L->pool, &L->side[k][0]);
        freeCorners(L->pool, &L->side[k][1]);
        freeCorners(L->pool, &L->region[k]);
    }
    freeDescriptors(L);
    poolFree(L->pool, L->matches);
    L->matches = nullptr;
    L->matchCount = 0;
}

// Common exit of pairRegisterLevel, also after a failed pre-warp. It relies on Level starting
// zeroed, so members not reached yet are null. The cell grids of both frames end here too and do
// not outlast the call.
void freeAll(Level* L) {
    freePass(L);
    poolFree(L->pool, L->map);
    L->map = nullptr;
    poolFree(L->pool, L->warped);
    L->warped = nullptr;
    pairFreeGrid(L->pool, &L->core->frames[L->i]);
    pairFreeGrid(L->pool, &L->core->frames[L->j]);
}

const FaceList* facesOf(const Level* L, int k) {
    return L->core->frames[k == 0 ? L->j : L->i].faces;
}

// Frame i's level image warped into a grey image of its own geometry.
int preWarp(Level* L) {
    // The target takes frame i's size at one byte per pixel. Header, 64 spare bytes and pixels
    // share one block, so a single poolFree releases them; 640 x 360 needs 230400 bytes for the
    // pixels alone.
    const PlaneImage* gi = L->img[1];
    const u64 pitch = static_cast<u64>(gi->width);
    const u64 bytes = sizeof(PlaneImage) + 64 + pitch * static_cast<u64>(gi->height);
    u8* block = static_cast<u8*>(poolAlloc(L->pool, bytes));
    if (!block) return PLN_ERR_NOMEM;
    PlaneImage* w = reinterpret_cast<PlaneImage*>(block);
    std::memset(w, 0, sizeof(PlaneImage));
    w->format = PLN_FMT_GREY;
    w->width = gi->width;
    w->height = gi->height;
    w->pitch[0] = gi->width;
    w->plane[0] = block + sizeof(PlaneImage) + 64;
    // Stored before the warp runs, so that freeAll releases the block when warpProjective fails.
    L->warped = w;
    const int rc = warpProjective(w, nullptr, L->img[0], &L->warpR, L->pool, L->f);
    if (rc != PLN_OK) return rc;
    // Switched only after the warp has succeeded. From here on, corners and fits of index 0 use
    // the warped image and its centre; frame j's own image is still reached through its pyramid.
    L->img[0] = w;
    L->cx[0] = (w->width - 1) / 2.0;
    L->cy[0] = (w->height - 1) / 2.0;
    return PLN_OK;
}

// A point of the pre-warped image back into frame j's own image.
void unwarpPoint(const Level* L, i32* x, i32* y) {
    // Takes the pixel relative to frame i's centre as the ray (u, v, -f), rotates it by warpR and
    // projects it with frame j's centre. With an identity rotation and equal sizes d is -f, and x
    // = 100 gives x0 = 100.5, the half being added for the integer conversion.
    const double* R = L->warpR.m;
    const double cxi = L->cx[1], cyi = L->cy[1];
    const PlaneImage* gj = L->core->frames[L->j].pyramid[L->level];
    const double cx0 = (gj->width - 1) / 2.0, cy0 = (gj->height - 1) / 2.0;
    const double u = *x - cxi, v = *y - cyi, f = L->f;
    const double d = R[6] * u + R[7] * v - R[8] * f;
    // A ray parallel to the image plane has no projection, so the point stays as it was. The
    // negated comparison also catches NaN.
    if (!(std::fabs(d) > 1e-12)) return;
    const double x0 = cx0 - f * (R[0] * u + R[1] * v - R[2] * f) / d + 0.5;
    const double y0 = cy0 - f * (R[3] * u + R[4] * v - R[5] * f) / d + 0.5;
    // Keeps both values well inside the i32 range before conversion, and rejects NaN as well.
    // Either both coordinates are replaced or neither is.
    if (!(std::fabs(x0) < 1e9 && std::fabs(y0) < 1e9)) return;
    *x = pln::cvtF64ToI32(x0);
    *y = pln::cvtF64ToI32(y0);
}

// Detection regions, or both whole images (*whole); false when frame i's
// region is empty. The first-frame pass keeps the plain overlap.
bool regions(Level* L, bool mainPass, IPoint r[2][2], bool* whole) {
    // Each rectangle is a start corner and an end corner. They begin as the full images, so the
    // paths that report *whole still return usable bounds to the face-region search.
    for (int k = 0; k < 2; ++k) {
        r[k][0] = {0, 0};
        r[k][1] = {L->img[k]->width, L->img[k]->height};
    }
    *whole = L->warped != nullptr;
    if (*whole) return true;
    IPoint ri[2], rj[2];
    if (!pairOverlapRegions(L->core, L->j, L->i, L->level, ri, rj)) return false;
    // In the first-frame pass, two frames of the same ring are searched over their full images.
    // The overlap must still have been found above, otherwise the pass ends without a result.
    if (!mainPass && L->core->frameWork[L->i].ring == L->core->frameWork[L->j].ring) {
        *whole = true;
        return true;
    }
    // pairOverlapRegions gets frame i's rectangle first, while index 0 here is frame j, hence the
    // swap.
    r[0][0] = rj[0], r[0][1] = rj[1], r[1][0] = ri[0], r[1][1] = ri[1];
    return true;
}

// Adaptive detection of one frame's region: corners in image coordinates.
int detect(Level* L, int k, i32 cap, bool whole, const IPoint r[2], Corners* out) {
    // out must be empty on entry, since its pointer is overwritten. A failure may leave a list in
    // it, which the next freePass or freeAll releases.
    int status = PLN_OK;
    const u64 split = L->core->vertical ? 0 : 1;
    out->p = pairDetectAdaptive(L->img[k], cap, &out->n, split, whole ? 0 : 1, r[0], r[1], L->pool,
                                &status);
    if (status != PLN_OK) return status;
    // The detector reports positions relative to the region, while all later steps expect image
    // coordinates. A corner at (12, 7) in a region starting at (200, 40) becomes (212, 47).
    if (!whole)
        for (i32 q = 0; q < out->n; ++q) out->p[q].x += r[0].x, out->p[q].y += r[0].y;
    return PLN_OK;
}

// Unfiltered copies and the face-side buffers of both lists.
int keepCopies(Level* L) {
    // Must run before filterFaces, which shrinks the lists. The side buffers are full copies so
    // that they have room for every corner the face filter may put there; for the frame without
    // the chosen face they stay complete copies.
    for (int k = 0; k < 2; ++k) {
        if (copyCorners(L->pool, L->list[k], &L->copy[k]) != PLN_OK ||
            copyCorners(L->pool, L->list[k], &L->side[k][0]) != PLN_OK ||
            copyCorners(L->pool, L->list[k], &L->side[k][1]) != PLN_OK)
            return PLN_ERR_NOMEM;
    }
    return PLN_OK;
}

// Face filter of both lists (vertical sweeps with a face).
void filterFaces(Level* L) {
    // Leaving early keeps face at 0, and finish then skips the face side altogether.
    if (!L->core->vertical) return;
    pairLargestFaces(facesOf(L, 0), facesOf(L, 1), &L->face);
    if (L->face == 0) return;
    const int fk = L->face == 1 ? 0 : 1, ok = 1 - fk;
    Corners* s = L->side[fk];
    // The face frame's side buffers now serve as outputs, so the copies that gave them their size
    // are discarded. The other frame is filtered without side outputs.
    s[0].n = s[1].n = 0;
    const PlaneImage* fi = L->img[fk];
    pairFaceFilter(L->list[fk].p, &L->list[fk].n, s[0].p, &s[0].n, s[1].p, &s[1].n, facesOf(L, fk),
                   L->level, fi->width, fi->height, 0, L->j, 0, 0);
    const PlaneImage* oi = L->img[ok];
    pairFaceFilter(L->list[ok].p, &L->list[ok].n, nullptr, nullptr, nullptr, nullptr,
                   facesOf(L, ok), L->level, oi->width, oi->height, 0, L->i, 0, 0);
}

// Keeps only the face frame's corners far from the face when enough are.
void distanceFilter(Level* L) {
    // The map exists only in vertical sweeps with a face when j is frame 0; in other cases the
    // list passes through unchanged.
    if (!L->map) return;
    const int fk = L->face == 1 ? 0 : 1;
    const PlaneImage* gj = L->core->frames[L->j].pyramid[L->level];
    // Wide images accept corners closer to the face: 640 x 360 has a ratio of 1.78 and uses 5,
    // while 480 x 640 has 0.75 and uses 15.
    const i32 t = static_cast<double>(gj->width) / gj->height >= 1.4 ? 5 : 15;
    Corners& c = L->list[fk];
    i32 far = 0;
    for (i32 q = 0; q < c.n; ++q)
        if (pairMapDistance(L->map, gj->width, gj->height, c.p[q].x, c.p[q].y) >= t) ++far;
    // Counting comes before compacting so that a list with fewer than 18 far corners is kept
    // whole, near ones included, rather than cut down to too few to match.
    if (far < 18) return;
    i32 n = 0;
    for (i32 q = 0; q < c.n; ++q)
        if (pairMapDistance(L->map, gj->width, gj->height, c.p[q].x, c.p[q].y) >= t)
            c.p[n++] = c.p[q];
    c.n = n;
}

// Descriptors of both lists (counts may drop). 0, 4.
int describe(Level* L) {
    SweepCore* core = L->core;
    // Created on first use and kept in the core, so later pairs share one context. It is not
    // released here.
    if (!core->orbContext) {
        OrbCtx* ctx = nullptr;
        if (orbCreate(&ctx, core->workPool) != 0) return PLN_ERR_NOMEM;
        core->orbContext = ctx;
    }
    OrbCtx* orb = static_cast<OrbCtx*>(core->orbContext);
    freeDescriptors(L);
    for (int k = 0; k < 2; ++k) {
        // An empty list still gets one row, so a null table below can only mean a failed
        // allocation.
        const i32 n = L->list[k].n > 0 ? L->list[k].n : 1;
        L->rows[k] = rowTableAlloc(orb, n, ORB_DESC_BYTES);
        L->ptr[k] = static_cast<u8**>(poolAlloc(L->pool, sizeof(u8*) * static_cast<u64>(n)));
        if (!L->rows[k] || !L->ptr[k]) return PLN_ERR_NOMEM;
        // The count is passed by address because corners without a descriptor may be dropped.
        // Callers therefore test the list sizes again after describe.
        const int rc = orbDescribe(orb, L->img[k], nullptr, L->list[k].p, &L->list[k].n, L->rows[k],
                                   ORB_DESC_BYTES);
        // Every failure is reported as PLN_ERR_NOMEM, whatever the descriptor code returned, so
        // callers see one error value.
        if (rc != PLN_OK) return rc == PLN_ERR_NOMEM ? rc : PLN_ERR_NOMEM;
        // Relies on the rows lying back to back in one block that starts at rows[k][0]. Only the
        // entries of surviving corners are set.
        for (i32 q = 0; q < L->list[k].n; ++q) L->ptr[k][q] = L->rows[k][0] + ORB_DESC_BYTES * q;
    }
    return PLN_OK;
}

// Cells are half open and n columns need n + 1 cuts. With cuts 0, 100, 200, 300, x = 100 falls in
// column 1, while 300 or -5 match no interval and end in the last column, 2. Row 2, column 1 of a
// four-column grid is cell 9.
i32 cellOf(const SweepFrameRec& r, i32 x, i32 y) {
    i32 row = r.gridRows - 1, col = r.gridCols - 1;
    for (i32 k = 0; k < r.gridRows; ++k)
        if (r.gridRowCuts[k] <= y && y < r.gridRowCuts[k + 1]) {
            row = k;
            break;
        }
    for (i32 k = 0; k < r.gridCols; ++k)
        if (r.gridColCuts[k] <= x && x < r.gridColCuts[k + 1]) {
            col = k;
            break;
        }
    return row * r.gridCols + col;
}

// Grid fit over the matches, else the plain fit over the saved copy. True
// with more than 5 inliers in L->matches.
int fitMatches(Level* L, bool faceSide, bool* fitted) {
    *fitted = false;
    SweepCore* core = L->core;
    const SweepFrameRec& rj = core->frames[L->j];
    const SweepFrameRec& ri = core->frames[L->i];
    // The count on entry sizes all the buffers below; later steps only lower matchCount, so they
    // stay large enough.
    const u64 n = static_cast<u64>(L->matchCount);
    PairMatch* saved = static_cast<PairMatch*>(poolAlloc(L->pool, n * sizeof(PairMatch)));
    if (!saved) return PLN_ERR_NOMEM;
    // Both fits work on L->matches in place. The saved copy lets the plain fit start from the same
    // input after a failed grid fit, and restores the matches when neither succeeds.
    std::memcpy(saved, L->matches, n * sizeof(PairMatch));
    i32 savedCount = L->matchCount;
    bool gridTried = false;
    if (faceSide && L->map) {
        // Matches far from the face first, the farthest first.
        const int fk = L->face == 1 ? 0 : 1;
        const PlaneImage* gj = core->frames[L->j].pyramid[L->level];
        i32* d = static_cast<i32*>(poolAlloc(L->pool, (n > 0 ? n : 1) * sizeof(i32)));
        PairMatch* taken = static_cast<PairMatch*>(
            poolAlloc(L->pool, sizeof(PairMatch) * PAIR_MATCH_MAX));
        if (!d || !taken) {
            poolFree(L->pool, d);
            poolFree(L->pool, taken);
            poolFree(L->pool, saved);
            return PLN_ERR_NOMEM;
        }
        i32 m = 0;
        for (i32 k = 0; k < L->matchCount; ++k) {
            const PairMatch& p = L->matches[k];
            d[k] = fk == 0 ? pairMapDistance(L->map, gj->width, gj->height, p.xA, p.yA)
                           : pairMapDistance(L->map, gj->width, gj->height, p.xB, p.yB);
            // Counts the matches at distance 15 or more, the same bound as the dd >= 15 test
            // below.
            if (d[k] > 14) ++m;
        }
        i32 nt = 0;
        // Selection sort by falling distance, swapping matches and distances together. Near
        // matches are dropped only if at least six far ones exist: 30, 20, 20, 18, 16, 15, 9 gives
        // m = 6 and loses the 9, whereas with 12 in place of 15 m is 5 and all seven stay.
        for (i32 k = 0; k < L->matchCount && nt < PAIR_MATCH_MAX; ++k) {
            i32 best = k;
            for (i32 q = k + 1; q < L->matchCount; ++q)
                if (d[q] > d[best]) best = q;
            const PairMatch pm = L->matches[best];
            L->matches[best] = L->matches[k];
            L->matches[k] = pm;
            const i32 dd = d[best];
            d[best] = d[k];
            d[k] = dd;
            if (m < 6 || dd >= 15) taken[nt++] = pm;
        }
        // The reduced set also replaces the saved copy, so the plain fit does not bring the
        // dropped matches back.
        std::memcpy(saved, taken, static_cast<size_t>(nt) * sizeof(PairMatch));
        std::memcpy(L->matches, taken, static_cast<size_t>(nt) * sizeof(PairMatch));
        savedCount = L->matchCount = nt;
        poolFree(L->pool, taken);
        poolFree(L->pool, d);
    }
    // The grid fit needs a cell grid on both frames; without one the plain fit below takes over.
    if (rj.gridCells > 0 && ri.gridCells > 0 && rj.gridColCuts && ri.gridColCuts &&
        L->matchCount > 0) {
        i32* ca = static_cast<i32*>(poolAlloc(L->pool, n * sizeof(i32)));
        i32* cb = static_cast<i32*>(poolAlloc(L->pool, n * sizeof(i32)));
        if (!ca || !cb) {
            poolFree(L->pool, ca);
            poolFree(L->pool, cb);
            poolFree(L->pool, saved);
            return PLN_ERR_NOMEM;
        }
        for (i32 k = 0; k < L->matchCount; ++k) {
            ca[k] = cellOf(rj, L->matches[k].xA, L->matches[k].yA);
            cb[k] = cellOf(ri, L->matches[k].xB, L->matches[k].yB);
        }
        // The fit changes a local count, so matchCount stays valid if it fails. Success takes at
        // least six inliers.
        i32 c = L->matchCount;
        gridTried = true;
        if (pairRansacRotationGrid(L->matches, &c, faceSide ? 1 : 0, ca, cb, rj.gridCells,
                                   rj.gridCols, rj.gridRows, L->cx[0], L->cy[0], L->cx[1], L->cy[1],
                                   L->f, L->pool) &&
            c > 5) {
            L->matchCount = c;
            *fitted = true;
        }
        poolFree(L->pool, ca);
        poolFree(L->pool, cb);
    }
    if (!*fitted) {
        (void)gridTried;
        // The grid fit may have reordered or overwritten the matches, so the plain fit starts
        // again from the saved ones.
        std::memcpy(L->matches, saved, static_cast<size_t>(savedCount) * sizeof(PairMatch));
        i32 c = savedCount;
        const int ok = pairRansacRotation(L->matches, &c, L->pool, L->cx[0], L->cy[0], L->cx[1],
                                          L->cy[1], L->f);
        L->matchCount = c;
        *fitted = ok && c > 5;
        if (!*fitted) {
            // The matches themselves stay for the weak acceptance.
            std::memcpy(L->matches, saved, static_cast<size_t>(savedCount) * sizeof(PairMatch));
            L->matchCount = savedCount;
        }
    }
    poolFree(L->pool, saved);
    return PLN_OK;
}

// Frame i's list half from the matches (mapped back when pre-warped); the
// consistency filter keeps matches within 20 pixels of the mean displacement
// when at least six are. Sets (dx, dy) in full-resolution pixels.
void writeResult(Level* L, const PairMatch* m, i32 n, bool consistent, i32* dx, i32* dy) {
    // Cleared first, so an empty input leaves an empty result and a zero displacement instead of
    // dividing by zero.
    PairMatchList& out = L->core->frames[L->i].matchHalf[L->dir];
    out.count = 0;
    if (n <= 0) {
        *dx = *dy = 0;
        return;
    }
    i64 sx = 0, sy = 0;
    for (i32 k = 0; k < n; ++k) sx += m[k].xA - m[k].xB, sy += m[k].yA - m[k].yB;
    // The filter compares with the mean of all matches, outliers included. Six matches moved by
    // 100 and one by 170 average 110: the six are 10 off and stay, the seventh is 60 off and goes.
    // With only five good ones, all would be kept.
    const i64 mx = sx / n, my = sy / n;
    i32 good = 0;
    auto isGood = [&](const PairMatch& p) {
        const i64 ex = p.xA - p.xB - mx, ey = p.yA - p.yB - my;
        return ex <= 20 && ex >= -20 && ey <= 20 && ey >= -20;
    };
    for (i32 k = 0; k < n; ++k) good += isGood(m[k]);
    const bool only = consistent && good >= 6;
    for (i32 k = 0; k < n && out.count < PAIR_MATCH_MAX; ++k) {
        if (only && !isGood(m[k])) continue;
        PairMatch p = m[k];
        // Done after the filter, which compares displacements in the warped geometry where both
        // points of a match were found.
        if (L->warped) unwarpPoint(L, &p.xA, &p.yA);
        out.entries[out.count++] = p;
    }
    // The mean is taken again because matches were dropped and points may have been mapped back.
    // Scaling precedes the division to keep the fraction: a sum of 253 over 5 matches on level 2
    // gives 1012 / 5 = 202, not 50 * 4 = 200. The count cannot be zero here.
    sx = sy = 0;
    for (i32 k = 0; k < out.count; ++k) {
        sx += out.entries[k].xA - out.entries[k].xB;
        sy += out.entries[k].yA - out.entries[k].yB;
    }
    *dx = pln::satI32((sx * (i64{1} << L->level)) / out.count);
    *dy = pln::satI32((sy * (i64{1} << L->level)) / out.count);
}

void setOverlap(Level* L, i32 dx, i32 dy) {
    // Frame j's size comes from its pyramid, because img[0] may be the warped image with frame i's
    // size. Sizes are shifted up to match the full-resolution dx and dy: 640 on level 2 becomes
    // 2560.
    const PlaneImage* gj = L->core->frames[L->j].pyramid[L->level];
    const PlaneImage* gi = L->img[1];
    const i32 s = L->level;
    pairSetOverlapRects(&L->core->frames[L->i], dx, dy, gj->width << s, gj->height << s,
                        gi->width << s, gi->height << s, L->horizontal);
}

// Keeps the corners strictly inside the overlap implied by mean displacement.
void cropToOverlap(Corners* c, i32 l, i32 t, i32 r, i32 b) {
    // Compacts the list in place, so the removed corners are gone for later attempts too. A corner
    // lying exactly on a bound is removed.
    i32 n = 0;
    for (i32 q = 0; q < c->n; ++q) {
        const IPoint p = c->p[q];
        if (p.x > l && p.x < r && p.y > t && p.y < b) c->p[n++] = p;
    }
    c->n = n;
}

// The face side of a registered pair: matches away from the face into frame
// i's extra list and the shift between both fits.
int faceSide(Level* L, i32 dx, i32 dy) {
    // Needs the result already in matchHalf, as the crop below uses its mean displacement. The
    // first attempt may use the special corner lists with flag 1; if that is not accepted, the
    // second uses side[k][0] with flag 0. With flag 0 from the start there is only one attempt.
    SweepCore* core = L->core;
    SweepFrameRec& ri = core->frames[L->i];
    const PairMatchList& res = ri.matchHalf[L->dir];
    PairMatchList& extra = ri.extraMatches[L->dir];
    const PlaneImage* gj = core->frames[L->j].pyramid[L->level];
    const PlaneImage* gi = L->img[1];
    const bool zero = L->i == 0 || L->j == 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Corners* a = L->firstPair ? &L->region[0] : &L->side[0][1];
        Corners* b = L->firstPair ? &L->region[1] : &L->side[1][1];
        // The special lists are used only on the first attempt, with at least six corners in each
        // and frame 0 in the pair.
        u64 flag = attempt == 0 && a->n >= 6 && b->n >= 6 && zero ? 1 : 0;
        if (!flag) {
            a = &L->side[0][0];
            b = &L->side[1][0];
        }
        if (res.count > 0) {
            i64 sx = 0, sy = 0;
            for (i32 k = 0; k < res.count; ++k) {
                sx += res.entries[k].xA - res.entries[k].xB;
                sy += res.entries[k].yA - res.entries[k].yB;
            }
            // A point of frame i lies at x + mx in frame j. For two widths of 640 and mx = 200,
            // frame j keeps 200 < x < 640 and frame i keeps 0 < x < 440, so both lists cover the
            // same part of the scene.
            const i32 mx = static_cast<i32>(sx / res.count), my = static_cast<i32>(sy / res.count);
            cropToOverlap(a, mx > 0 ? mx : 0, my > 0 ? my : 0,
                          gi->width + mx < gj->width ? gi->width + mx : gj->width,
                          gi->height + my < gj->height ? gi->height + my : gj->height);
            cropToOverlap(b, -mx > 0 ? -mx : 0, -my > 0 ? -my : 0,
                          gj->width - mx < gi->width ? gj->width - mx : gi->width,
                          gj->height - my < gi->height ? gj->height - my : gi->height);
        }
        if (a->n >= 6 && b->n > 5) {
            PairMatch* m = nullptr;
            i32 n = 0;
            const int rc = pairMatchDistMapFit(core, &m, a->p, b->p, &a->n, &b->n,
                                               &core->frames[L->j], &ri,
                                               core->frames[L->j].pyramid[L->level], gi, L->level,
                                               &n, L->j, dx, dy, L->face, flag);
            if (rc == PLN_ERR_NOMEM) return rc;
            // A fit on the special lists counts only with six matches, since there is still a
            // second attempt. With flag 0 any successful fit is accepted.
            if (rc == PLN_OK && (flag == 0 || n >= 6)) {
                // Extra matches are kept only for pairs with frame 0; for others the fit serves
                // just the offset check below. pairRegisterLevel cleared the list beforehand.
                if (L->j == 0)
                    for (i32 k = 0; k < n && extra.count < PAIR_MATCH_MAX; ++k)
                        extra.entries[extra.count++] = m[k];
                i64 sx = 0, sy = 0;
                for (i32 k = 0; k < n; ++k) sx += m[k].xA - m[k].xB, sy += m[k].yA - m[k].yB;
                poolFree(core->workPool, m);
                const i64 dx2 = n > 0 ? (sx * (i64{1} << L->level)) / n : 0;
                const i64 dy2 = n > 0 ? (sy * (i64{1} << L->level)) / n : 0;
                // Absolute difference between the face-side shift and the main one, in
                // full-resolution pixels: dx = 400 and dx2 = 388 give 12. Vertical sweeps test
                // both axes, the y axis against the high limit and x against the low one;
                // horizontal sweeps test x alone.
                const i64 ax = dx2 - dx < 0 ? dx - dx2 : dx2 - dx;
                const i64 ay = dy2 - dy < 0 ? dy - dy2 : dy2 - dy;
                if (core->vertical ? (ay > core->offsetLimitHigh || ax > core->offsetLimitLow)
                                   : ax > core->offsetLimitHigh)
                    core->offsetJump = 1;
                if (L->j == 0) ri.alignShift = pln::satI32(core->vertical ? ay : ax);
                return PLN_OK;
            }
            poolFree(core->workPool, m);
            // Reached with flag 0 only when the fit failed. The main matches then stand in as the
            // extra list, and the pair itself still counts as registered.
            if (flag == 0 && n < 6) {
                extra = res;
                return PLN_OK;
            }
        }
        if (flag == 0) return PLN_OK;
    }
    return PLN_OK;
}

// Ends a registered level: overlap rectangles, then the face side.
int finish(Level* L, i32 dx, i32 dy) {
    // Expects writeResult to have run. The only error that can come back is PLN_ERR_NOMEM from the
    // face side; a face side without a fit does not undo the registration.
    setOverlap(L, dx, dy);
    if (L->face >= 1) return faceSide(L, dx, dy);
    return PLN_OK;
}

// The fallback matcher on the unfiltered copies. 0 with the result written.
int verifyFallback(Level* L) {
    PairMatch* m = nullptr;
    i32 n = 0;
    const int rc = pairMatchVerifyFit(L->core, &m, L->copy[0].p, L->copy[1].p, &L->copy[0].n,
                                      &L->copy[1].n, L->img[0], L->img[1], L->level, &n, L->j,
                                      L->i);
    // With too few matches, frame i is marked as skipped unless the sweep is strict; the caller
    // gets the code in both cases.
    if (rc == PAIR_TOO_FEW) {
        if (!L->core->strict) L->core->skipped[L->i] = 1;
        return rc;
    }
    if (rc != PLN_OK) return rc;
    i32 dx, dy;
    writeResult(L, m, n, false, &dx, &dy);
    // The matches were allocated from the core's work pool, which need not be the pool passed in
    // for the level.
    poolFree(L->core->workPool, m);
    return finish(L, dx, dy);
}

// Weak acceptance of the second pass. 1 when the pair was accepted (the
// result is written), 0 not, or -4 without memory.
int weakAccept(Level* L) {
    SweepCore* core = L->core;
    // Four matches are the least to work with here, against the six that fitMatches demands. The
    // lower count is made up for by the consistency and roll checks that follow.
    if (L->matchCount < 4) {
        core->regWeak = 0;
        core->regWeakChecked = 0;
        return 0;
    }
    core->regWeak = 1;
    i32 c = L->matchCount;
    if (!pairRansacRotation(L->matches, &c, L->pool, L->cx[0], L->cy[0], L->cx[1], L->cy[1],
                            L->f) ||
        c <= 3) {
        core->regWeakChecked = 0;
        return 0;
    }
    i32 dx, dy;
    // Must come before pairRotation, which reads its matches from matchHalf. Each rejection after
    // this point sets the count back to 0, so that no refused matches are taken for a result.
    writeResult(L, L->matches, c, false, &dx, &dy);
    SweepFrameRec& ri = core->frames[L->i];
    if (!pairRotation(&ri, L->j, L->i, L->level, ri.pairSizes, L->horizontal, L->pool, core)) {
        core->regWeakChecked = 0;
        ri.matchHalf[L->dir].count = 0;
        return 0;
    }
    const Mat3& R = ri.relRot[L->dir];
    core->regWeakChecked = pairConsistent(core, &R, L->j, L->i) ? 1 : 0;
    if (core->regWeakChecked) {
        // Clamping keeps asin defined when rounding pushes the element past 1. The limit is ten
        // degrees: an element of 0.1 is about 5.7 degrees and passes, 0.2 is about 11.5 and fails.
        // NaN fails as well.
        const double roll = std::asin(R.m[3] < -1 ? -1 : (R.m[3] > 1 ? 1 : R.m[3]));
        if (!(std::fabs(roll) < static_cast<double>(0.17453292f))) core->regWeakChecked = 0;
    }
    if (!core->regWeakChecked) {
        ri.matchHalf[L->dir].count = 0;
        return 0;
    }
    return finish(L, dx, dy) == PLN_ERR_NOMEM ? -4 : 1;
}

// The main pass. Sets *retry when the first-frame pass is to follow.
int mainPass(Level* L, bool* retry) {
    SweepCore* core = L->core;
    *retry = false;
    IPoint r[2][2];
    bool whole;
    // No overlap is not an error: the call returns PLN_OK with an empty match list, and
    // pairRegister tells from the count that nothing was found.
    if (!regions(L, true, r, &whole)) return PLN_OK;
    // Detection: the first pass over the regions, the second cell by cell.
    bool secondRan = false;
    int rc = PLN_OK;
    // A continue in pass 1 moves on to the cell-grid pass. Pass 2 returns on every path, either
    // with a fit or through one of the fallbacks.
    for (int pass = 1; pass <= 2; ++pass) {
        freePass(L);
        if (pass == 1) {
            // The detector takes its memory from a process-wide slot, so it is set just before
            // detection and cleared on both ways out of this block.
            fastSetMemMgr(L->pool);
            rc = detect(L, 0, 800, whole, r[0], &L->list[0]);
            if (rc == PLN_OK) rc = detect(L, 1, 800, whole, r[1], &L->list[1]);
            if (rc == PLN_OK && (L->list[0].n < kMin || L->list[1].n < kMin)) rc = PAIR_TOO_FEW;
            if (rc == PLN_OK &&
                pairOverlapFeatures(L->pool, core, L->j, L->i, kMin, 0, 1200, L->level, 0, 1, 0,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
                fastClearMemMgr();
                return PLN_OK;
            }
            if (rc == PLN_OK && core->vertical) {
                const u64 hz = 0;
                L->region[0].p = pairFaceRegion(L->img[0], facesOf(L, 0), &L->region[0].n, hz, 1, 1,
                                                facesOf(L, 1), r[0][0], r[0][1], L->level, L->pool);
                L->region[1].p = pairFaceRegion(L->img[1], facesOf(L, 1), &L->region[1].n, hz, 1, 1,
                                                facesOf(L, 0), r[1][0], r[1][1], L->level, L->pool);
            }
            // freePass does not reset it, so the value computed here also stands during the second
            // pass.
            L->firstPair = (L->i == 0 || L->j == 0) && L->region[0].p && L->region[1].p &&
                           L->region[0].n >= kMin && L->region[1].n >= kMin;
            fastClearMemMgr();
            if (rc != PLN_OK) {
                core->regSecondPass = 0;
                core->regRetry = 0;
                return rc;
            }
        } else {
            secondRan = true;
            // The first pass may have left grids in both frame records; they are released before
            // pairOverlapFeatures runs again, this time also filling the corner lists.
            pairFreeGrid(L->pool, &core->frames[L->i]);
            pairFreeGrid(L->pool, &core->frames[L->j]);
            rc = pairOverlapFeatures(L->pool, core, L->j, L->i, kMin, 0, 1200, L->level, 0, 1, 1,
                                     &L->list[0].p, &L->list[0].n, &L->list[1].p, &L->list[1].n,
                                     nullptr, nullptr);
            if (rc != PLN_OK) {
                core->regSecondPass = 1;
                core->regRetry = 0;
                return PLN_OK;
            }
        }
        if (keepCopies(L) != PLN_OK) return PLN_ERR_NOMEM;
        filterFaces(L);
        bool failed = false;
        // Tested again after each step that can shrink a list: the face filter, the distance
        // filter and the descriptors. With 60 corners of which 45 survive the face filter, the
        // pair goes to the second pass before any descriptor is computed.
        if (pass == 1 && (L->list[0].n < kSwitch || L->list[1].n < kSwitch)) continue;
        if (core->vertical && L->face != 0 && L->j == 0 && !L->map) {
            const int fk = L->face == 1 ? 0 : 1;
            const PlaneImage* gj = core->frames[L->j].pyramid[L->level];
            // A null map is tolerated: distanceFilter and fitMatches then work without distances.
            L->map = pairFaceDistanceMap(facesOf(L, fk), L->level, gj->width, gj->height, L->pool);
        }
        distanceFilter(L);
        if (pass == 1 && (L->list[0].n < kSwitch || L->list[1].n < kSwitch)) continue;
        if (L->list[0].n < kMin || L->list[1].n < kMin) failed = true;
        if (!failed) {
            rc = describe(L);
            if (rc != PLN_OK) return rc;
            if (pass == 1 && (L->list[0].n < kSwitch || L->list[1].n < kSwitch)) continue;
            if (L->list[0].n < kMin || L->list[1].n < kMin) failed = true;
        }
        bool fitted = false;
        if (!failed) {
            const bool faceMode = core->vertical && L->face != 0 && L->j == 0;
            rc = pairMatchFeatures(core, L->pool, L->level, L->i, L->j, L->list[0].p, L->list[1].p,
                                   L->ptr[0], L->ptr[1], L->list[0].n, L->list[1].n,
                                   &core->frames[L->j], &core->frames[L->i], faceMode ? 0 : 1,
                                   &L->matchCount, &L->matches);
            // Too few matches is an ordinary outcome, handled by the second pass or the fallbacks;
            // other codes end the call.
            if (rc != PLN_OK && rc != PAIR_TOO_FEW) return rc;
            if (rc == PLN_OK) {
                rc = fitMatches(L, faceMode, &fitted);
                if (rc != PLN_OK) return rc;
            }
        }
        if (fitted) {
            core->regSecondPass = secondRan ? 1 : 0;
            core->regRetry = 0;
            i32 dx, dy;
            writeResult(L, L->matches, L->matchCount, true, &dx, &dy);
            return finish(L, dx, dy);
        }
        if (pass == 1) continue;
        // Second pass failed: weak acceptance, then the first-frame pass or
        // the descriptor-verified fallback.
        core->regSecondPass = 1;
        core->regRetry = 0;
        const int w = weakAccept(L);
        if (w < 0) return PLN_ERR_NOMEM;
        if (w == 1) return PLN_OK;
        // Pairs with frame 0 get another detection in firstFramePass, which has its own way into
        // the fallback matcher. Other pairs use the fallback at once, on this pass's copies.
        if (L->j == 0) {
            core->regRetry = 1;
            *retry = true;
            return PLN_OK;
        }
        return verifyFallback(L);
    }
    return PLN_OK;
}

// The first-frame pass (j is frame 0).
int firstFramePass(Level* L) {
    SweepCore* core = L->core;
    core->frames[L->i].extraMatches[L->dir].count = 0;
    freePass(L);
    IPoint r[2][2];
    bool whole;
    if (!regions(L, false, r, &whole)) return PLN_OK;
    fastSetMemMgr(L->pool);
    // Half the corner limit of the main pass, as these lists go to a brute-force matcher whose
    // work grows with the product of both counts.
    int rc = detect(L, 0, 400, whole, r[0], &L->list[0]);
    if (rc == PLN_OK) rc = detect(L, 1, 400, whole, r[1], &L->list[1]);
    fastClearMemMgr();
    if (rc != PLN_OK) return rc;
    if (L->list[0].n < kMin || L->list[1].n < kMin) return PAIR_TOO_FEW;
    if (keepCopies(L) != PLN_OK) return PLN_ERR_NOMEM;
    filterFaces(L);
    bool done = false;
    if (L->list[0].n >= kMin && L->list[1].n >= kMin) {
        rc = describe(L);
        if (rc != PLN_OK) return rc;
    }
    if (L->list[0].n >= kMin && L->list[1].n >= kMin) {
        HammingMatcher m = {};
        matcherSetMemMgr(L->pool);
        // A failed init has already released the matcher, so only the slot is cleared here. After
        // a failed run the matcher still holds its buffers and must be released as well.
        if (matcherInit(&m, L->list[0].p, L->list[1].p, L->ptr[0], L->ptr[1], L->list[0].n,
                        L->list[1].n, nullptr) != 0) {
            matcherClearMemMgr();
            return PLN_ERR_NOMEM;
        }
        if (matcherRun(&m) != 0) {
            matcherRelease(&m);
            matcherClearMemMgr();
            return PLN_ERR_NOMEM;
        }
        i32 n = m.resultCount;
        const IPoint offJ = {core->frameOffsets[L->j][0], core->frameOffsets[L->j][1]};
        const IPoint offI = {core->frameOffsets[L->i][0], core->frameOffsets[L->i][1]};
        pairOffsetWindowFilter(m.results, &n, L->list[0].p, L->list[1].p, offJ, offI,
                               core->vertical, L->level, 600, 180, 100, 200);
        if (n > 5) {
            L->matches = static_cast<PairMatch*>(
                poolAlloc(L->pool, sizeof(PairMatch) * PAIR_MATCH_MAX));
            if (!L->matches) {
                matcherRelease(&m);
                matcherClearMemMgr();
                return PLN_ERR_NOMEM;
            }
            const i32 np = n < PAIR_MATCH_MAX ? n : PAIR_MATCH_MAX;
            for (i32 k = 0; k < np; ++k) {
                matchSelectMin(m.results, n, k);
                const MatchTriple t = m.results[k];
                const IPoint pa = L->list[0].p[t.indexA], pb = L->list[1].p[t.indexB];
                // Distances up to 49 are taken as they are; from 50 on, the image patches must
                // also agree with a score of at least 0.5. The negated comparison drops a NaN
                // score too.
                if (t.distance > 49 && !(pairPatchNcc(L->img[0], L->img[1], pa, pb) >= 0.5))
                    continue;
                L->matches[L->matchCount++] = {pa.x, pa.y, pb.x, pb.y};
            }
        }
        // The matcher can go now, because L->matches holds coordinates copied out of the lists
        // rather than indices into its results.
        matcherRelease(&m);
        matcherClearMemMgr();
        if (L->matchCount >= kMin) {
            i32 c = L->matchCount;
            if (pairRansacRotation(L->matches, &c, L->pool, L->cx[0], L->cy[0], L->cx[1], L->cy[1],
                                   L->f) &&
                c >= kMin) {
                L->matchCount = c;
                done = true;
            }
        }
    }
    // Reached when corners, matches or inliers ran short. The fallback uses the unfiltered copies,
    // so corners removed by the face filter or by describe are available again.
    if (!done) return verifyFallback(L);
    i32 dx, dy;
    writeResult(L, L->matches, L->matchCount, false, &dx, &dy);
    return finish(L, dx, dy);
}

}  // namespace

int pairRotation(SweepFrameRec* rec, i32 j, i32 i, i32 level, const i32 sizes[4], u64 horizontal,
                 LockedPool* pool, SweepCore* core) {
    if (!rec || !core || !core->frameWork || i < 0 || j < 0 || i >= core->maxFrames ||
        j >= core->maxFrames)
        return 0;
    const int dir = horizontal ? 0 : 1;
    Mat3 Pt;
    // For a rotation the transpose is the inverse, so G is the relative rotation implied by the
    // current frame rotations. The fit receives it beside the matches and writes relRot and
    // pairResidual of this direction.
    mat3Transpose(&Pt, &core->frameWork[j].rot);
    const Mat3 G = mat3Mul(&Pt, &core->frameWork[i].rot);
    return pairRotationFit(&rec->matchHalf[dir], &G, level, sizes, core->focal, pool,
                           &rec->relRot[dir], &rec->pairResidual[dir]);
}

int pairRegisterLevel(const i32* jp, i32 i, i32 level, u64 horizontal, LockedPool* pool,
                      SweepCore* core, u64 preWarpFlag) {
    if (!jp || !core || !core->frames || !core->frameWork) return PLN_ERR_ARG;
    const i32 j = *jp;
    if (i < 0 || j < 0 || i >= core->maxFrames || j >= core->maxFrames || i >= SWEEP_SLOTS ||
        j >= SWEEP_SLOTS || level < 0 || level > core->regLevelTop)
        return PLN_ERR_ARG;
    SweepFrameRec& ri = core->frames[i];
    SweepFrameRec& rj = core->frames[j];
    if (!ri.pyramid || !rj.pyramid || !ri.pyramid[level] || !rj.pyramid[level]) return PLN_ERR_ARG;
    Level L = {};
    L.core = core;
    L.pool = pool;
    L.j = j;
    L.i = i;
    L.level = level;
    L.horizontal = horizontal;
    L.dir = horizontal ? 0 : 1;
    L.img[0] = rj.pyramid[level];
    L.img[1] = ri.pyramid[level];
    L.f = core->focal / static_cast<double>(i64{1} << level);
    for (int k = 0; k < 2; ++k) {
        L.cx[k] = (L.img[k]->width - 1) / 2.0;
        L.cy[k] = (L.img[k]->height - 1) / 2.0;
    }
    // Both lists are emptied before any work, so a call that finds nothing leaves a count of 0 and
    // not the matches of an earlier pair.
    ri.extraMatches[L.dir].count = 0;
    ri.matchHalf[L.dir].count = 0;
    Mat3 inv;
    // An initial rotation that cannot be inverted is replaced by the identity, so warpR is then
    // simply frame i's initial rotation.
    if (mat3Inverse(&inv, &rj.initRot) != 0) mat3Identity(&inv);
    L.warpR = mat3Mul(&inv, &ri.initRot);
    int rc = PLN_OK;
    if (preWarpFlag) {
        rc = preWarp(&L);
        if (rc != PLN_OK) {
            freeAll(&L);
            return rc;
        }
    }
    bool retry = false;
    rc = mainPass(&L, &retry);
    if (rc == PLN_OK && retry) rc = firstFramePass(&L);
    freeAll(&L);
    return rc;
}

int pairRegister(SweepCore* core, i32 j, i32 i, u64 horizontal, PairMatchList* out,
                 PairMatchList* out2, double rotation[9], double* residual, u64* ok) {
    // Set before the arguments are checked, so a rejected call also reports 0.
    if (ok) *ok = 0;
    if (!core || !core->frames || !core->frameWork || !out || !rotation || !residual || !ok ||
        i < 0 || j < 0 || i >= core->maxFrames || j >= core->maxFrames)
        return PLN_ERR_ARG;
    LockedPool* pool = core->workPool;
    PairMatchList* saved = static_cast<PairMatchList*>(poolAlloc(pool, sizeof(PairMatchList)));
    if (!saved) return PLN_ERR_NOMEM;
    const int dir = horizontal ? 0 : 1;
    SweepFrameRec& rec = core->frames[i];
    *saved = rec.matchHalf[dir];
    // The match list and rotation of frame i's record are only borrowed: they are saved here and
    // put back at the end, after the outputs were copied.
    const Mat3 savedRot = rec.relRot[dir];
    rec.pairFlag = 0;
    const i32 gi = core->frameWork[i].ring, gj = core->frameWork[j].ring;
    const i32 n = core->grid.ringCount;
    // True for two frames of the same outer ring. With five rings, vertical sweeps count rings 0
    // and 4, horizontal ones 0, 1, 3 and 4. Such pairs run on level 0 with pre-warping, the others
    // on the top level and only if that is at least 2.
    const bool single = core->vertical ? (gi == gj && (gi == 0 || gi == n - 1))
                                       : (gi == gj && (gi <= 1 || gi >= n - 2));
    // The rotation is fitted whenever the level run left matches: after a
    // weak acceptance that refit gives the same rotation, and it keeps flags
    // left by an earlier pair of the frame from handing on a stale one.
    const i32 level = single ? 0 : core->regLevelTop;
    if (single || core->regLevelTop >= 2) {
        const int rc = pairRegisterLevel(&j, i, level, horizontal, pool, core, single ? 1 : 0);
        // A failed registration is not passed on as an error: the function still returns PLN_OK,
        // so callers must read *ok before using the rotation and residual.
        if (rc == PLN_OK && rec.matchHalf[dir].count >= 1)
            *ok = pairRotation(&rec, j, i, level, rec.pairSizes, horizontal, pool, core) ? 1 : 0;
    }
    *out = rec.matchHalf[dir];
    std::memcpy(rotation, rec.relRot[dir].m, sizeof(double) * 9);
    *residual = rec.pairResidual[dir];
    if (out2) *out2 = rec.extraMatches[dir];
    rec.matchHalf[dir] = *saved;
    rec.relRot[dir] = savedRot;
    poolFree(pool, saved);
    return PLN_OK;
}
