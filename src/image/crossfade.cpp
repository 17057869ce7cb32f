#include "crossfade.h"

#include <cstring>

#include "image.h"
#include "pixfmt.h"
#include "vzbase.h"

namespace {

enum Dir { DIR_ACROSS, DIR_DOWN };

// Direction of each mode 0..5.
const u8 kModeDir[6] = {DIR_ACROSS, DIR_ACROSS, DIR_DOWN, DIR_DOWN, DIR_ACROSS, DIR_DOWN};

inline i32 minI32(i32 a, i32 b) { return a < b ? a : b; }

inline u8 avg2(u32 a, u32 b) { return static_cast<u8>((a + b) >> 1); }

// Q23 ramp across the width at column x of n.
inline u8 rampQ23(const i32* t, i32 n, i32 x, u32 a, u32 b) {
    return static_cast<u8>(
        (static_cast<u32>(t[x]) * b + static_cast<u32>(t[n - 1 - x]) * a + 0x400000u) >> 23);
}

// Q22 ramp down the height with the row's two weights.
inline u8 rampQ22(u32 wa, u32 wb, u32 a, u32 b) {
    return static_cast<u8>((wa * a + wb * b + 0x200000u) >> 22);
}

// Q23 weights t[i] = i * (0x800000 / (n - 1)) for n >= 2; null without memory.
i32* makeWeights(MemMgr mgr, i32 n) {
    const i64 bytes = 4 * static_cast<i64>(n);
    i32* t = static_cast<i32*>(VzMemAlloc(mgr, bytes));
    if (!t) return nullptr;
    VzMemSet(t, 0, bytes);
    const i32 step = 0x800000 / (n - 1);
    for (i32 i = 0; i < n; ++i) t[i] = i * step;
    return t;
}

// One plane's blend: row starts of the two sources and the output, and the
// size in samples (pairs for a pair plane).
struct PlaneRun {
    const u8* a;
    const u8* b;
    u8* o;
    i32 pa, pb, po;
    i32 cols, rows;
};

inline const u8* rowOf(const u8* p, i32 pitch, i32 y) { return p + static_cast<i64>(y) * pitch; }
inline u8* rowOf(u8* p, i32 pitch, i32 y) { return p + static_cast<i64>(y) * pitch; }

void avgBytes(const u8* a, const u8* b, u8* o, i64 count) {
    for (i64 i = 0; i < count; ++i) o[i] = avg2(a[i], b[i]);
}

// Floor average of four bytes at a time, no carry between bytes.
void avgWords(const u8* a, const u8* b, u8* o, i64 count) {
    i64 i = 0;
    for (; i + 4 <= count; i += 4) {
        u32 x, y;
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, b + i, 4);
        const u32 z = (x & y) + (((x ^ y) & 0xFEFEFEFEu) >> 1);
        std::memcpy(o + i, &z, 4);
    }
    avgBytes(a + i, b + i, o + i, count - i);
}

int rampAcross(const PlaneRun& r, MemMgr mgr) {
    const i32 n = r.cols;
    if (n == 0) return PLN_OK;
    if (n == 1) {
        for (i32 y = 0; y < r.rows; ++y) {
            u8* o = rowOf(r.o, r.po, y);
            o[0] = avg2(rowOf(r.a, r.pa, y)[0], rowOf(r.b, r.pb, y)[0]);
        }
        return PLN_OK;
    }
    i32* t = makeWeights(mgr, n);
    if (!t) return PLN_ERR_NOMEM;
    for (i32 y = 0; y < r.rows; ++y) {
        const u8* a = rowOf(r.a, r.pa, y);
        const u8* b = rowOf(r.b, r.pb, y);
        u8* o = rowOf(r.o, r.po, y);
        for (i32 x = 0; x < n; ++x) o[x] = rampQ23(t, n, x, a[x], b[x]);
    }
    VzMemFree(mgr, t);
    return PLN_OK;
}

int rampDown(const PlaneRun& r) {
    const i32 h = r.rows;
    if (h == 0) return PLN_OK;
    if (h == 1) {
        avgBytes(r.a, r.b, r.o, r.cols);
        return PLN_OK;
    }
    const u32 step = 0x400000u / static_cast<u32>(h - 1);
    for (i32 y = 0; y < h; ++y) {
        const u32 wb = static_cast<u32>(y) * step;
        const u32 wa = 0x400000u - wb;
        const u8* a = rowOf(r.a, r.pa, y);
        const u8* b = rowOf(r.b, r.pb, y);
        u8* o = rowOf(r.o, r.po, y);
        for (i32 x = 0; x < r.cols; ++x) o[x] = rampQ22(wa, wb, a[x], b[x]);
    }
    return PLN_OK;
}

// Pair plane: every byte of the region is the floor average, a word at a time
// where the rows allow it.
void averagePairs(const PlaneRun& r) {
    if (r.cols == 0 || r.rows == 0) return;
    const uintptr_t ma = reinterpret_cast<uintptr_t>(r.a) & 3;
    const uintptr_t mb = reinterpret_cast<uintptr_t>(r.b) & 3;
    const uintptr_t mo = reinterpret_cast<uintptr_t>(r.o) & 3;
    if ((r.pa & 3) == 0 && (r.pb & 3) == 0 && ma == mb && mb == mo && (ma & 1) == 0) {
        if (ma == 0)
            imgAveragePairRows(r.a, r.b, r.o, r.cols, r.rows, r.pa, r.pb, r.po);
        else
            imgAveragePairRowsUnaligned(r.a, r.b, r.o, r.cols, r.rows, r.pa, r.pb, r.po);
        return;
    }
    for (i32 y = 0; y < r.rows; ++y)
        avgBytes(rowOf(r.a, r.pa, y), rowOf(r.b, r.pb, y), rowOf(r.o, r.po, y),
                 2 * static_cast<i64>(r.cols));
}

// Start and count of a rectangle side in a plane subsampled by sub (1 or 2).
inline i64 subStart(i32 lo, int sub) { return sub == 2 ? (lo >> 1) : lo; }
inline i64 subCount(i32 lo, i32 hi, int sub) {
    return sub == 2 ? ((static_cast<i64>(hi) + 1 - lo) >> 1) : static_cast<i64>(hi) - lo;
}

// Blend region of one plane in its own units: each source's start, common size.
struct Extent {
    i64 col[2];
    i64 row[2];
    i64 cols;
    i64 rows;
};

Extent planeExtent(const PixFormatInfo* f, u32 plane, const IRect* ra, const IRect* rb) {
    const int xs = plane == 0 ? 1 : f->xSub;
    const int ys = plane == 0 ? 1 : f->ySub;
    const IRect* r[2] = {ra, rb};
    Extent e;
    for (int s = 0; s < 2; ++s) {
        e.col[s] = subStart(r[s]->left, xs);
        e.row[s] = subStart(r[s]->top, ys);
    }
    const i64 ca = subCount(ra->left, ra->right, xs), cb = subCount(rb->left, rb->right, xs);
    const i64 ha = subCount(ra->top, ra->bottom, ys), hb = subCount(rb->top, rb->bottom, ys);
    e.cols = ca < cb ? ca : cb;
    e.rows = ha < hb ? ha : hb;
    return e;
}

// Null records or rectangles, differing codes, inverted rectangles.
int checkArgs(const PlaneImage* a, const PlaneImage* b, const IRect* ra, const IRect* rb,
              const PlaneImage* out) {
    if (!a || !b || !ra || !rb || !out) return PLN_ERR_ARG;
    if (a->format != b->format || a->format != out->format) return PLN_ERR_ARG;
    if (ra->right < ra->left || ra->bottom < ra->top) return PLN_ERR_ARG;
    if (rb->right < rb->left || rb->bottom < rb->top) return PLN_ERR_ARG;
    return PLN_OK;
}

bool planesPresent(const PlaneImage* img, int planes) {
    for (int p = 0; p < planes; ++p)
        if (!img->plane[p]) return false;
    return true;
}

// Samples (pairs for a pair plane) a row and rows of one plane of a record.
void planeHolds(const PixFormatInfo* f, const PlaneImage* img, u32 plane, i64* cols, i64* rows) {
    *cols = img->width;
    *rows = img->height;
    if (plane == 0) return;
    if (f->xSub == 2) *cols >>= 1;
    if (f->ySub == 2) *rows >>= 1;
}

// Each rectangle inside its source image, the chroma regions read inside the
// sources' chroma planes, and the source planes present for a non-empty blend.
int checkSources(const PixFormatInfo* f, const PlaneImage* a, const PlaneImage* b, const IRect* ra,
                 const IRect* rb) {
    if (!imgRectInside(a, ra) || !imgRectInside(b, rb)) return PLN_ERR_ARG;
    if (f->planes > 1) {
        const Extent e = planeExtent(f, 1, ra, rb);
        const PlaneImage* img[2] = {a, b};
        for (int s = 0; s < 2; ++s) {
            i64 cw, ch;
            planeHolds(f, img[s], 1, &cw, &ch);
            if (e.col[s] + e.cols > cw || e.row[s] + e.rows > ch) return PLN_ERR_ARG;
        }
    }
    const bool empty = ra->right == ra->left || rb->right == rb->left || ra->bottom == ra->top ||
                       rb->bottom == rb->top;
    if (!empty && (!planesPresent(a, f->planes) || !planesPresent(b, f->planes)))
        return PLN_ERR_ARG;
    return PLN_OK;
}

// A chroma plane of the output takes the plane's blend region when its record
// holds it, or when it views one of the sources exactly where that source's
// region lies (a view of an odd-sized rectangle: the region was checked
// against the source).
bool chromaOutputHolds(const PixFormatInfo* f, const PlaneImage* a, const PlaneImage* b,
                       const IRect* ra, const IRect* rb, const PlaneImage* out, u32 plane) {
    const Extent e = planeExtent(f, plane, ra, rb);
    if (e.cols == 0 || e.rows == 0) return true;
    i64 cols, rows;
    planeHolds(f, out, plane, &cols, &rows);
    if (e.cols <= cols && e.rows <= rows) return true;
    const i64 unit = f->family == FAM_SEMI ? 2 : 1;
    const PlaneImage* src[2] = {a, b};
    for (int s = 0; s < 2; ++s) {
        const u8* at = src[s]->plane[plane] + e.row[s] * src[s]->pitch[plane] + e.col[s] * unit;
        if (out->plane[plane] == at && out->pitch[plane] == src[s]->pitch[plane]) return true;
    }
    return false;
}

// The output view holds the blend size and its planes for a non-empty blend;
// plane 0 by the record's size, the chroma planes from first to last as above.
int checkOutput(const PixFormatInfo* f, const PlaneImage* a, const PlaneImage* b, const IRect* ra,
                const IRect* rb, const PlaneImage* out, u32 first, u32 last) {
    const i32 n = minI32(ra->right - ra->left, rb->right - rb->left);
    const i32 h = minI32(ra->bottom - ra->top, rb->bottom - rb->top);
    if (n > out->width || h > out->height) return PLN_ERR_ARG;
    if (n == 0 || h == 0) return PLN_OK;
    if (!planesPresent(out, f->planes)) return PLN_ERR_ARG;
    for (u32 p = first < 1 ? 1 : first; p <= last && p < f->planes; ++p)
        if (!chromaOutputHolds(f, a, b, ra, rb, out, p)) return PLN_ERR_ARG;
    return PLN_OK;
}

int setUpOutput(const PixFormatInfo* f, PlaneImage* out, i32 n, i32 h, i64 pitch, MemMgr mgr) {
    if (pitch > INT32_MAX) return PLN_ERR_ARG;
    return imgSetup(out, f->code, n, h, static_cast<i32>(pitch), nullptr, 1, 1, mgr);
}

// The set-up of the plane kernels: the blend size, pitch n (2n for the
// three-plane and grey layouts down the height).
int setUpPlaneOutput(const PixFormatInfo* f, const IRect* ra, const IRect* rb, PlaneImage* out,
                     bool semi, Dir dir, MemMgr mgr) {
    const i32 n = minI32(ra->right - ra->left, rb->right - rb->left);
    const i32 h = minI32(ra->bottom - ra->top, rb->bottom - rb->top);
    const i64 pitch = (!semi && dir == DIR_DOWN) ? 2 * static_cast<i64>(n) : n;
    return setUpOutput(f, out, n, h, pitch, mgr);
}

int fadePlane(const PlaneImage* a, const PlaneImage* b, const IRect* ra, const IRect* rb,
              PlaneImage* out, u32 plane, intptr_t setUp, MemMgr mgr, bool semi, Dir dir) {
    if (!a || !b || !ra || !rb || !out) return PLN_ERR_ARG;
    if (plane > (semi ? 1u : 2u)) return PLN_ERR_ARG;
    int rc = checkArgs(a, b, ra, rb, out);
    if (rc != PLN_OK) return rc;
    const PixFormatInfo* f = pixFormatInfo(a->format);
    if (!f || !(f->ops & OPF_CROSSFADE)) return PLN_ERR_FORMAT;
    if (semi ? f->family != FAM_SEMI : (f->family != FAM_PLANAR && f->family != FAM_GREY))
        return PLN_ERR_FORMAT;
    if (plane >= f->planes) return PLN_OK;
    rc = checkSources(f, a, b, ra, rb);
    if (rc != PLN_OK) return rc;

    if (plane == 0 && setUp) {
        rc = setUpPlaneOutput(f, ra, rb, out, semi, dir, mgr);
        if (rc != PLN_OK) return rc;
    }
    rc = checkOutput(f, a, b, ra, rb, out, plane, plane);
    if (rc != PLN_OK) return rc;

    const Extent e = planeExtent(f, plane, ra, rb);
    const i64 unit = (semi && plane > 0) ? 2 : 1;
    PlaneRun r;
    r.pa = a->pitch[plane];
    r.pb = b->pitch[plane];
    r.po = out->pitch[plane];
    r.cols = static_cast<i32>(e.cols);
    r.rows = static_cast<i32>(e.rows);
    if (r.cols == 0 || r.rows == 0) return PLN_OK;
    r.a = a->plane[plane] + e.row[0] * r.pa + e.col[0] * unit;
    r.b = b->plane[plane] + e.row[1] * r.pb + e.col[1] * unit;
    r.o = out->plane[plane];
    if (semi && plane > 0) {
        averagePairs(r);
        return PLN_OK;
    }
    return dir == DIR_ACROSS ? rampAcross(r, mgr) : rampDown(r);
}

// Packed 4:2:2: rows of four-byte groups, two luma bytes ramped and two
// chroma bytes averaged; byte roles from the format table.
int fadePacked(const PixFormatInfo* f, const PlaneImage* a, const PlaneImage* b, const IRect* ra,
               const IRect* rb, PlaneImage* out, Dir dir, intptr_t setUp, MemMgr mgr) {
    int rc = checkSources(f, a, b, ra, rb);
    if (rc != PLN_OK) return rc;
    const i32 n = minI32(ra->right - ra->left, rb->right - rb->left);
    const i32 h = minI32(ra->bottom - ra->top, rb->bottom - rb->top);
    if (setUp) {
        rc = setUpOutput(f, out, n, h, 2 * static_cast<i64>(n), mgr);
        if (rc != PLN_OK) return rc;
    }
    rc = checkOutput(f, a, b, ra, rb, out, 0, 0);
    if (rc != PLN_OK) return rc;
    if (n == 0 || (n & 1)) return PLN_OK;

    const int l0 = f->lumaPos0, l1 = f->lumaPos1, c0 = f->chromaPos0, c1 = f->chromaPos1;
    const bool anyOdd = ((ra->left | rb->left) & 1) != 0;
    const bool oneOdd = ((ra->left ^ rb->left) & 1) != 0;
    // A group read one pixel off keeps its byte roles only when luma and
    // chroma alternate with the luma bytes in pixel order.
    const bool edgeOk = !anyOdd || l1 == l0 + 2;

    const u8* rowA = a->plane[0] + static_cast<i64>(ra->top) * a->pitch[0] +
                     2 * static_cast<i64>(ra->left);
    const u8* rowB = b->plane[0] + static_cast<i64>(rb->top) * b->pitch[0] +
                     2 * static_cast<i64>(rb->left);
    const i32 groups = n / 2;

    if (dir == DIR_ACROSS) {
        i32* t = makeWeights(mgr, n);
        if (!t) return PLN_ERR_NOMEM;
        if (!edgeOk) {
            VzMemFree(mgr, t);
            return PLN_ERR_FORMAT;
        }
        for (i32 y = 0; y < h; ++y) {
            const u8* pa = rowOf(rowA, a->pitch[0], y);
            const u8* pb = rowOf(rowB, b->pitch[0], y);
            u8* po = rowOf(out->plane[0], out->pitch[0], y);
            for (i32 k = 0; k < groups; ++k) {
                u8 ga[4], gb[4], go[4];
                std::memcpy(ga, pa + 4 * k, 4);
                std::memcpy(gb, pb + 4 * k, 4);
                go[l0] = rampQ23(t, n, 2 * k, ga[l0], gb[l0]);
                go[l1] = rampQ23(t, n, 2 * k + 1, ga[l1], gb[l1]);
                go[c0] = avg2(ga[c0], gb[oneOdd ? c1 : c0]);
                go[c1] = avg2(ga[c1], gb[oneOdd ? c0 : c1]);
                std::memcpy(po + 4 * k, go, 4);
            }
        }
        VzMemFree(mgr, t);
        return PLN_OK;
    }

    if (h == 0) return PLN_OK;
    if (h == 1) {
        avgBytes(rowA, rowB, out->plane[0], 2 * static_cast<i64>(n));
        return PLN_OK;
    }
    if (!edgeOk) return PLN_ERR_FORMAT;
    const u32 step = 0x400000u / static_cast<u32>(h - 1);
    for (i32 y = 0; y < h; ++y) {
        const u32 wb = static_cast<u32>(y) * step;
        const u32 wa = 0x400000u - wb;
        const u8* pa = rowOf(rowA, a->pitch[0], y);
        const u8* pb = rowOf(rowB, b->pitch[0], y);
        u8* po = rowOf(out->plane[0], out->pitch[0], y);
        for (i32 k = 0; k < groups; ++k) {
            u8 ga[4], gb[4], go[4];
            std::memcpy(ga, pa + 4 * k, 4);
            std::memcpy(gb, pb + 4 * k, 4);
            go[l0] = rampQ22(wa, wb, ga[l0], gb[l0]);
            go[l1] = rampQ22(wa, wb, ga[l1], gb[l1]);
            go[c0] = avg2(ga[c0], gb[oneOdd ? c1 : c0]);
            go[c1] = avg2(ga[c1], gb[oneOdd ? c0 : c1]);
            std::memcpy(po + 4 * k, go, 4);
        }
    }
    return PLN_OK;
}

}  // namespace

void imgAveragePairRows(const u8* a, const u8* b, u8* out, i32 pairs, i32 rows, i32 pitchA,
                        i32 pitchB, i32 pitchOut) {
    if (!a || !b || !out || pairs <= 0) return;
    for (i32 y = 0; y < rows; ++y)
        avgWords(rowOf(a, pitchA, y), rowOf(b, pitchB, y), rowOf(out, pitchOut, y),
                 2 * static_cast<i64>(pairs));
}

void imgAveragePairRowsUnaligned(const u8* a, const u8* b, u8* out, i32 pairs, i32 rows, i32 pitchA,
                                 i32 pitchB, i32 pitchOut) {
    if (!a || !b || !out || pairs <= 0) return;
    for (i32 y = 0; y < rows; ++y) {
        const u8* pa = rowOf(a, pitchA, y);
        const u8* pb = rowOf(b, pitchB, y);
        u8* po = rowOf(out, pitchOut, y);
        i64 left = 2 * static_cast<i64>(pairs);
        while (left > 0 && (reinterpret_cast<uintptr_t>(pa) & 3) != 0) {
            avgBytes(pa, pb, po, 2);
            pa += 2;
            pb += 2;
            po += 2;
            left -= 2;
        }
        avgWords(pa, pb, po, left);
    }
}

int imgCrossFadePlanarH(const PlaneImage* first, const PlaneImage* second, const IRect* firstRect,
                        const IRect* secondRect, PlaneImage* out, u32 plane, intptr_t setUpOutput,
                        MemMgr mgr) {
    return fadePlane(first, second, firstRect, secondRect, out, plane, setUpOutput, mgr, false,
                     DIR_ACROSS);
}

int imgCrossFadeSemiPlanarH(const PlaneImage* first, const PlaneImage* second,
                            const IRect* firstRect, const IRect* secondRect, PlaneImage* out,
                            u32 plane, intptr_t setUpOutput, MemMgr mgr) {
    return fadePlane(first, second, firstRect, secondRect, out, plane, setUpOutput, mgr, true,
                     DIR_ACROSS);
}

int imgCrossFadePlanarV(const PlaneImage* first, const PlaneImage* second, const IRect* firstRect,
                        const IRect* secondRect, PlaneImage* out, u32 plane, intptr_t setUpOutput,
                        MemMgr mgr) {
    return fadePlane(first, second, firstRect, secondRect, out, plane, setUpOutput, mgr, false,
                     DIR_DOWN);
}

int imgCrossFadeSemiPlanarV(const PlaneImage* first, const PlaneImage* second,
                            const IRect* firstRect, const IRect* secondRect, PlaneImage* out,
                            u32 plane, intptr_t setUpOutput, MemMgr mgr) {
    return fadePlane(first, second, firstRect, secondRect, out, plane, setUpOutput, mgr, true,
                     DIR_DOWN);
}

int imgCrossFade(const PlaneImage* first, const PlaneImage* second, const IRect* firstRect,
                 const IRect* secondRect, PlaneImage* out, u32 mode, intptr_t setUpOutput,
                 MemMgr mgr) {
    int rc = checkArgs(first, second, firstRect, secondRect, out);
    if (rc != PLN_OK) return rc;
    if (mode > 5) return PLN_OK;
    const PixFormatInfo* f = pixFormatInfo(first->format);
    if (!f || !(f->ops & OPF_CROSSFADE)) return PLN_ERR_FORMAT;
    const Dir dir = static_cast<Dir>(kModeDir[mode]);
    if (f->family == FAM_TILED) return PLN_OK;
    if (f->family == FAM_PACKED422)
        return fadePacked(f, first, second, firstRect, secondRect, out, dir, setUpOutput, mgr);
    const bool semi = f->family == FAM_SEMI;
    // Sources, set-up and every output plane are checked before any plane is
    // blended, so a refusal writes nothing.
    rc = checkSources(f, first, second, firstRect, secondRect);
    if (rc != PLN_OK) return rc;
    if (setUpOutput) {
        rc = setUpPlaneOutput(f, firstRect, secondRect, out, semi, dir, mgr);
        if (rc != PLN_OK) return rc;
    }
    rc = checkOutput(f, first, second, firstRect, secondRect, out, 0, f->planes - 1);
    if (rc != PLN_OK) return rc;
    for (u32 p = 0; p < f->planes; ++p) {
        rc = fadePlane(first, second, firstRect, secondRect, out, p, 0, mgr, semi, dir);
        if (rc != PLN_OK) return rc;
    }
    return PLN_OK;
}
