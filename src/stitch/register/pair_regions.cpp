/*
 * Decides where a frame pair is searched for corners and which of them survive near faces. A
 * region is first cut by a face or halved by orientation, then searched in two halves whose lists
 * are merged and shifted back to image coordinates. Face rectangles are shifted right by the
 * pyramid level before they meet corner coordinates, and the orientation of a list's first face
 * picks the side that is cut or banned. The grid code stands apart: it slices an overlap rectangle
 * and hands the arrays to a record, the out pointers or both.
 */
#include "pair_regions.h"

#include <cstring>

#include "stitch/core/sweep.h"
#include "stitch/register/corners_fast.h"

namespace {

// Both sides are widened before the product, since 50000 x 50000 already exceeds 32 bits.
i64 faceArea(const IRect& r) {
    return static_cast<i64>(r.right - r.left) * static_cast<i64>(r.bottom - r.top);
}

// Index of the largest face (first on ties), -1 for an empty list.
i32 largestFace(const FaceList* f) {
    if (!f || f->count <= 0 || !f->rects) return -1;
    i32 best = 0;
    for (i32 k = 1; k < f->count; ++k)
        if (faceArea(f->rects[k]) > faceArea(f->rects[best])) best = k;
    return best;
}

// Entry 0 is read even when the largest face is another entry. The fallback 0 belongs to no
// orientation group used here, so it causes no cut, padding or band.
i32 firstOrientation(const FaceList* f) {
    return (f && f->count > 0 && f->orientations) ? f->orientations[0] : 0;
}

bool inGroup(i32 o, i32 a, i32 b, i32 c) { return o == a || o == b || o == c; }

// One half: threshold from 10 up by 10 until at most cap corners remain.
// The list is freed on the pool the FAST slot was given (the caller's).
IPoint* detectHalf(const u8* base, i32 w, i32 h, i32 stride, i32 cap, i32* n) {
    *n = 0;
    if (w <= 0 || h <= 0) return nullptr;
    // Each pass detects afresh. With cap 800 and 1200, 900 and 700 corners at thresholds 10, 20
    // and 30, the third list is returned. A null list also ends the loop, with count 0.
    for (i32 t = 10;; t += 10) {
        i32 c = 0;
        IPoint* list = fastDetectNonmax(base, w, h, stride, t, &c);
        if (c <= cap || !list) {
            *n = list ? c : 0;
            return list;
        }
        poolFree(fastMemMgr(), list);
    }
}

}  // namespace

int pairLargestFaces(const FaceList* a, const FaceList* b, i32* out) {
    if (!out) return PLN_ERR_ARG;
    i32 ia = largestFace(a), ib = largestFace(b);
    if (ia < 0 && ib < 0) {
        *out = 0;
        return PLN_OK;
    }
    // An empty list counts as area 0, and equal areas give 2: 60000 against 60000 selects b, as
    // does a zero-area face in a against an empty b.
    i64 aa = ia < 0 ? 0 : faceArea(a->rects[ia]), ab = ib < 0 ? 0 : faceArea(b->rects[ib]);
    *out = aa > ab ? 1 : 2;
    return PLN_OK;
}

IPoint* pairDetectAdaptive(const PlaneImage* grey, i32 cap, i32* count, u64 split, u64 regionFlag,
                           IPoint p0, IPoint p1, LockedPool* pool, int* status) {
    if (status) *status = PLN_OK;
    if (count) *count = 0;
    if (!grey || !count || !grey->plane[0]) return nullptr;
    i32 ox = 0, oy = 0, w = grey->width, h = grey->height;
    if (regionFlag) {
        ox = p0.x, oy = p0.y, w = p1.x - p0.x, h = p1.y - p0.y;
        // A region reaching outside the image is refused, not clipped. The result is null with
        // status PLN_OK, just as when no corner is found.
        if (ox < 0 || oy < 0 || p1.x > grey->width || p1.y > grey->height) return nullptr;
    }
    if (w <= 0 || h <= 0) return nullptr;
    const i32 stride = grey->pitch[0];
    const u8* base = grey->plane[0] + static_cast<ptrdiff_t>(oy) * stride + ox;
    i32 n1 = 0, n2 = 0;
    IPoint *l1, *l2;
    i32 half;
    if (split == 0) {
        // Both halves get w / 2 columns: a width of 101 gives 0-49 and 50-99, and column 100 is in
        // neither. The cap holds per half, so the merged list may reach twice cap.
        half = w / 2;
        l1 = detectHalf(base, half, h, stride, cap, &n1);
        l2 = detectHalf(base + half, half, h, stride, cap, &n2);
    } else {
        half = h / 2;
        l1 = detectHalf(base, w, half, stride, cap, &n1);
        l2 = detectHalf(base + static_cast<ptrdiff_t>(half) * stride, w, half, stride, cap, &n2);
    }
    IPoint* out = nullptr;
    i32 n = n1 + n2;
    // The merged list lives in the caller's pool, while the two halves belong to the FAST pool and
    // are released there below, even when this allocation fails.
    if (n > 0) out = static_cast<IPoint*>(poolAlloc(pool, sizeof(IPoint) * static_cast<u64>(n)));
    if (n > 0 && !out && status) *status = PLN_ERR_NOMEM;
    if (out) {
        if (n1) std::memcpy(out, l1, sizeof(IPoint) * n1);
        for (i32 k = 0; k < n2; ++k) {
            out[n1 + k] = l2[k];
            // The second half was detected from its own origin, so its corners move by half along
            // the split axis.
            if (split == 0)
                out[n1 + k].x += half;
            else
                out[n1 + k].y += half;
        }
        *count = n;
    }
    if (l1) poolFree(fastMemMgr(), l1);
    if (l2) poolFree(fastMemMgr(), l2);
    return out;
}

IPoint* pairFaceRegion(const PlaneImage* grey, const FaceList* a, i32* count, u64 horizontal,
                       u64 useA, i32 useB, const FaceList* b, IPoint p0, IPoint p1, i32 level,
                       LockedPool* pool) {
    if (count) *count = 0;
    if (!count) return nullptr;
    i32 x0 = p0.x, y0 = p0.y, x1 = p1.x, y1 = p1.y;
    // A's face has priority. B is consulted only when useA is off or A has no usable face.
    i32 ia = useA ? largestFace(a) : -1;
    if (ia >= 0) {
        const IRect& f = a->rects[ia];
        i32 o = firstOrientation(a);
        // The cut keeps the part beyond one face edge: at level 2 a bottom of 900 sets y0 to 225.
        // If the cut passes the opposite edge, the region is empty and detection returns null with
        // count 0.
        if (horizontal) {
            if (inGroup(o, 1, 5, 12))
                y0 = f.bottom >> level;
            else if (inGroup(o, 4, 8, 9))
                y1 = f.top >> level;
        } else {
            if (inGroup(o, 2, 6, 7))
                x0 = f.right >> level;
            else if (inGroup(o, 3, 10, 11))
                x1 = f.left >> level;
        }
    } else if (useB != 0 && b && b->count > 0) {
        // Only B's orientation counts, not its rectangle, so half of the region is dropped: y from
        // 0 to 301 becomes 150 to 301, or 0 to 151.
        i32 o = firstOrientation(b);
        if (horizontal) {
            if (inGroup(o, 1, 5, 12))
                y0 += (y1 - y0) / 2;
            else if (inGroup(o, 4, 8, 9))
                y1 -= (y1 - y0) / 2;
        } else {
            if (inGroup(o, 2, 6, 7))
                x0 += (x1 - x0) / 2;
            else if (inGroup(o, 3, 10, 11))
                x1 -= (x1 - x0) / 2;
        }
    }
    IPoint* list = pairDetectAdaptive(grey, 800, count, horizontal ? 0 : 1, 1, IPoint{x0, y0},
                                      IPoint{x1, y1}, pool);
    // Corners are relative to the cut region, so the shift uses the adjusted x0 and y0, not p0.
    for (i32 k = 0; list && k < *count; ++k) list[k].x += x0, list[k].y += y0;
    return list;
}

namespace {

// Area around one face where corners are dropped, in pixels of the current level. The band has no
// vertical limit: it runs the full image height from the box to the image side.
struct Exclusion {
    IRect box;
    i32 band;  // 0 none; 1 at or right of box.right; -1 left of box.left
};

Exclusion exclusionFor(const IRect& face, i32 o, i32 level, i32 w) {
    IRect f = {face.left >> level, face.top >> level, face.right >> level, face.bottom >> level};
    i32 fw = f.right - f.left;
    Exclusion e = {f, 0};
    // The side facing the band gets an eighth of the face width, the other side a third. A face
    // from 300 to 540 in a 1000 wide image gives a box from 220 to 570 and a band from 570 on. The
    // mirrored group gives 270 to 620 and a band below 270.
    if (inGroup(o, 2, 6, 7)) {
        e.box.left = f.left - fw / 3 > 0 ? f.left - fw / 3 : 0;
        e.box.right = f.right + fw / 8 < w ? f.right + fw / 8 : w;
        e.band = 1;
    } else if (inGroup(o, 3, 10, 11)) {
        e.box.left = f.left - fw / 8 > 0 ? f.left - fw / 8 : 0;
        e.box.right = f.right + fw / 3 < w ? f.right + fw / 3 : w;
        e.band = -1;
    }
    return e;
}

bool inBox(const IRect& r, IPoint p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

bool inBand(const Exclusion& e, IPoint p) {
    return (e.band > 0 && p.x >= e.box.right) || (e.band < 0 && p.x < e.box.left);
}

}  // namespace

void pairFaceFilter(IPoint* corners, i32* count, IPoint* listA, i32* countA, IPoint* listB,
                    i32* countB, const FaceList* faces, i32 level, i32 width, i32 height,
                    u64 horizontal, i32 frameIndex, i32 flag0, i32 flag1) {
    (void)horizontal, (void)flag0, (void)flag1;
    // This exit and the one for too few corners leave countA and countB untouched, so callers must
    // set them beforehand.
    if (!corners || !count || *count <= 0 || !faces || faces->count <= 0 || !faces->rects) return;
    const i32 n = *count;
    i32 outside = 0;
    for (i32 k = 0; k < n; ++k) {
        bool in = false;
        for (i32 f = 0; f < faces->count && !in; ++f) {
            IRect r = faces->rects[f];
            r = {r.left >> level, r.top >> level, r.right >> level, r.bottom >> level};
            in = r.left < corners[k].x && corners[k].x < r.right && r.top < corners[k].y &&
                 corners[k].y < r.bottom;
        }
        outside += !in;
    }
    // Too few corners would survive: keep the list whole.
    if (outside < 7) return;
    const i32 o = firstOrientation(faces);
    const i32 big = largestFace(faces);
    i32 na = 0, nb = 0, kept = 0;
    for (i32 k = 0; k < n; ++k) {
        IPoint p = corners[k];
        bool drop = false, bandOfLargest = false;
        // In frame 0 the largest face is tested first, so that a corner in its band is recognised
        // as such. Corners dropped by another face's band go to listA only.
        if (frameIndex == 0) {
            Exclusion e = exclusionFor(faces->rects[big], o, level, width);
            if (inBand(e, p))
                drop = bandOfLargest = true;
            else if (inBox(e.box, p))
                drop = true;
        }
        for (i32 f = 0; f < faces->count && !drop; ++f) {
            const IRect& r = faces->rects[f];
            if (frameIndex != 0) {
                i32 fw = (r.right >> level) - (r.left >> level);
                i32 fh = (r.bottom >> level) - (r.top >> level);
                // Outside frame 0, faces under a tenth of the image in both directions are
                // ignored: at 1000 x 750 a 99 x 74 face is skipped, a 100 x 74 one counts.
                if (fw < width / 10 && fh < height / 10) continue;
            }
            Exclusion e = exclusionFor(r, o, level, width);
            drop = inBox(e.box, p) || inBand(e, p);
        }
        if (!drop) {
            // Compacts in place: kept never exceeds k, so no unread corner is overwritten. Each
            // removal list needs room for all n corners.
            corners[kept++] = p;
            continue;
        }
        if (listA) listA[na++] = p;
        if (bandOfLargest && listB) listB[nb++] = p;
    }
    *count = kept;
    if (listA && countA) *countA = na;
    if (listB && countB) *countB = nb;
}

int pairGridCuts(LockedPool* pool, u64 vertical, SweepFrameRec* rec, IPoint p0, IPoint p1,
                 IPoint q0, IPoint q1, IRect** cells, i32* cellCount, i32* cols, i32* rows,
                 i32** colCuts, i32** rowCuts) {
    const i32 W = p1.x - p0.x, H = p1.y - p0.y;
    // The second region serves only this check: widths must agree for a vertical sweep, heights
    // otherwise.
    if (vertical ? W != q1.x - q0.x : H != q1.y - q0.y) return PLN_ERR_ARG;
    if (W <= 0 || H <= 0) return PLN_ERR_ARG;
    // Rounded up, so a partial cell gets its own cut: W = 200 gives 4 columns, the last 8 wide.
    i32 nc = (W + 63) / 64, nr = (H + 63) / 64;
    i32* cc = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * static_cast<u64>(nc + 1)));
    i32* rc = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * static_cast<u64>(nr + 1)));
    IRect* rects = static_cast<IRect*>(poolAlloc(pool, sizeof(IRect) * static_cast<u64>(nc) * nr));
    if (!cc || !rc || !rects) {
        poolFree(pool, cc);
        poolFree(pool, rc);
        poolFree(pool, rects);
        return PLN_ERR_NOMEM;
    }
    for (i32 k = 0; k < nc; ++k) cc[k] = p0.x + 64 * k;
    cc[nc] = p1.x;
    for (i32 k = 0; k < nr; ++k) rc[k] = p0.y + 64 * k;
    rc[nr] = p1.y;
    // H = 150 gives rows of 64, 64 and 22; the last is merged, leaving 64 and 86. A single row
    // stays however low it is, and narrow last columns are not merged.
    if (nr >= 2 && rc[nr] - rc[nr - 1] < 33) {
        --nr;
        rc[nr] = p1.y;
    }
    i32 n = 0;
    for (i32 r = 0; r < nr; ++r)
        for (i32 c = 0; c < nc; ++c)
            if (cc[c + 1] > cc[c] && rc[r + 1] > rc[r])
                rects[n++] = {cc[c], rc[r], cc[c + 1], rc[r + 1]};
    // The record and the out pointers may hold the same arrays, so they must be freed only once.
    // Earlier pointers in rec are overwritten, not freed, so an old grid has to be released first.
    if (rec) {
        rec->gridColCuts = cc;
        rec->gridRowCuts = rc;
        rec->gridCellRects = rects;
        rec->gridCellSize[0] = 64;
        rec->gridCellSize[1] = 64;
        rec->gridCols = nc;
        rec->gridRows = nr;
        rec->gridSlots = nc * nr;
        rec->gridCells = n;
    }
    if (cells) *cells = rects;
    if (cellCount) *cellCount = n;
    if (cols) *cols = nc;
    if (rows) *rows = nr;
    if (colCuts) *colCuts = cc;
    if (rowCuts) *rowCuts = rc;
    // Arrays handed to no one are freed.
    if (!rec && !colCuts) poolFree(pool, cc);
    if (!rec && !rowCuts) poolFree(pool, rc);
    if (!rec && !cells) poolFree(pool, rects);
    return PLN_OK;
}
