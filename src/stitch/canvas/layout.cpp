// Panorama layout: projected frame outlines, their spans and the distance
// transform of the guidance maps.
#include <cmath>
#include <cstring>
#include <limits>

#include "face/face.h"
#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"

namespace {

// Projects frame outlines, face rectangles and face regions onto the cylindrical canvas and turns
// them into boxes, row and column spans and half-resolution distance maps. walkOutline projects
// for both footprint functions, buildSpans turns the points into an EdgeTable, and
// layoutWeightFill paints such tables into a map that edgeDistance converts to distances.
// Positions along the sweep repeat after one circumference, so values are moved by whole turns
// before they are compared. Rotations and rays are Q12 fixed point. layoutOrder works from the
// canvas footprints and earlier guide entries, so those must be in place before it can build a
// map.
const double kTwoPi = 6.283185307179586;

void project(u32 mode, const i32 R[9], i32 scale, i64 rx, i64 ry, i64 rz, i32 out[3]) {
    const i32 ray[3] = {static_cast<i32>(rx), static_cast<i32>(ry), static_cast<i32>(rz)};
    out[0] = out[1] = 0;
    // The slots are filled before the call because scale reaches the projection through the third
    // one.
    out[2] = scale;
    if (mode == 1)
        projPointCylV(out, ray, R);
    else
        projPointCylH(out, ray, R);
}

// Rounds Q12 to the nearest pixel, halves going up: 2048 gives 1, -2048 gives 0 and -2049 gives
// -1. The 64-bit sum cannot overflow near the i32 limit.
i32 toPixel(i32 v) { return static_cast<i32>((i64{v} + 2048) >> 12); }

i64 absl(i64 v) { return v < 0 ? -v : v; }

}  // namespace

namespace {

// points is the start of the pool block, so freeing it releases both halves. Whoever holds an
// Outline must free it or pass it on. count is in points, two values each.
struct Outline {
    i32* points;  // pool block: projected points, then the source outline
    i32 count;
    i64 lo[2], hi[2];  // bounding box, maxima inclusive
    i32 centre[2];
};

// Projects the closed outline of [l, r) x [t, b) of a w x h frame. With fold,
// coordinates along the sweep are first folded into the circle and C is
// even; the box gets the pole case.
int walkOutline(const IRect& src, i32 w, i32 h, const Mat3* R, i32 divisor, u32 mode, u64 vertical,
                LockedPool* pool, double focal, bool fold, Outline* o) {
    const i32 sw = src.right - src.left, sh = src.bottom - src.top;
    const i32 n = 2 * (sw + sh);
    // Room for n points of 8 bytes, twice: a 4 x 3 source has n = 14 and takes 32 * 7 = 224 bytes.
    i32* block = static_cast<i32*>(poolAlloc(pool, 32 * static_cast<u64>(sw + sh)));
    if (!block) return PLN_ERR_NOMEM;
    i32* out = block;
    i32* pt = block + 2 * n;
    i32 k = 0;
    // The walk follows the top, right, bottom and left edges, so corner pixels occur twice and the
    // last point equals the first. Neighbouring points are at most one pixel apart, which the
    // unwrapping below relies on.
    for (i32 x = src.left; x < src.right; ++x, ++k) {
        pt[2 * k] = x;
        pt[2 * k + 1] = src.top;
    }
    for (i32 y = src.top; y < src.bottom; ++y, ++k) {
        pt[2 * k] = src.right - 1;
        pt[2 * k + 1] = y;
    }
    for (i32 x = src.right - 1; x >= src.left; --x, ++k) {
        pt[2 * k] = x;
        pt[2 * k + 1] = src.bottom - 1;
    }
    for (i32 y = src.bottom - 1; y >= src.top; --y, ++k) {
        pt[2 * k] = src.left;
        pt[2 * k + 1] = y;
    }
    i32 Rq[9];
    mat3ToQ12(Rq, R);
    const i64 Fq = pln::cvtF64ToI64(focal * 4096.0);
    const i32 scale = static_cast<i32>(pln::cvtF64ToI64(focal / divisor * 4096.0));
    // Canvas pixels in one full turn, rounded: focal 900 with divisor 1 gives 5655, or 5654 with
    // fold, so that C / 2 is exactly half a turn.
    i32 C = pln::cvtF64ToI32(kTwoPi * focal / divisor + 0.5);
    if (fold) C &= ~1;
    const int axis = vertical ? 1 : 0;
    o->lo[0] = o->lo[1] = std::numeric_limits<i64>::max();
    o->hi[0] = o->hi[1] = std::numeric_limits<i64>::min();
    for (i32 i = 0; i < n; ++i) {
        i32 st[3];
        // Takes the pixel's centre relative to the frame's centre: column 0 of a frame 4 wide
        // becomes 2048 - 8192 = -6144, which is -1.5 pixels.
        project(mode, Rq, scale, i64{pt[2 * i]} * 4096 + 2048 - i64{w} * 2048,
                i64{pt[2 * i + 1]} * 4096 + 2048 - i64{h} * 2048, Fq, st);
        i64 p[2] = {toPixel(st[0]), toPixel(st[1])};
        i64& v = p[axis];
        // Moves by one turn at most, which is enough for values within one and a half turns of
        // zero.
        if (fold) {
            if (v > C / 2) v -= C;
            if (v < -C / 2) v += C;
        }
        // Keeps the outline connected where it crosses the seam of the circle. With C = 3142, a
        // previous 1570 and v = -1570 are 3140 apart, but v + C = 1572 is only 2 away, so v moves.
        // The result may leave the folded range again.
        if (i > 0) {
            const i64 prev = out[2 * (i - 1) + axis];
            if (absl(v - prev) > absl(prev - (v + C)))
                v += C;
            else if (absl(v - prev) > absl(prev - (v - C)))
                v -= C;
        }
        out[2 * i] = static_cast<i32>(p[0]);
        out[2 * i + 1] = static_cast<i32>(p[1]);
        for (int c = 0; c < 2; ++c) {
            o->lo[c] = p[c] < o->lo[c] ? p[c] : o->lo[c];
            o->hi[c] = p[c] > o->hi[c] ? p[c] : o->hi[c];
        }
    }
    i32 cst[3];
    project(mode, Rq, scale, 0, 0, Fq, cst);
    // An outline around a pole covers nearly the whole turn once unwrapped, and its points no
    // longer bound the area inside. The box then takes the full turn along the sweep and reaches
    // out to a quarter of C on the side where the frame centre lies; -2049 is the largest value
    // that toPixel rounds below 0. The points themselves stay as projected.
    if (o->hi[axis] - o->lo[axis] > C - 20) {  // over a pole
        o->lo[axis] = 0;
        o->hi[axis] = C;
        const int across = 1 - axis;
        if (cst[across] > -2049)
            o->hi[across] = C / 4;
        else
            o->lo[across] = -(C / 4);
    }
    // The centre is projected on its own, neither folded nor unwrapped, so it can lie a turn away
    // from the points.
    o->centre[0] = toPixel(cst[0]);
    o->centre[1] = toPixel(cst[1]);
    o->points = out;
    o->count = n;
    return PLN_OK;
}

bool sizesFit(i32 w, i32 h, i32 divisor, double focal) {
    // The limit of 65536 keeps 4096 times a coordinate within 2^28, so the image components of a
    // Q12 ray fit in 32 bits. The test focal > 0.0 also rejects NaN.
    return w >= 1 && h >= 1 && divisor >= 1 && focal > 0.0 && w <= (1 << 16) && h <= (1 << 16);
}

}  // namespace

int layoutFootprintEx(i32 w, i32 h, const Mat3* R, IRect* rect, i32 centre[2], i32** points,
                      i32* count, i32 divisor, u32 mode, u32, u64 vertical, LockedPool* pool,
                      double focal) {
    if (!R || !rect || !centre || !points || !count || !sizesFit(w, h, divisor, focal))
        return PLN_ERR_ARG;
    *points = nullptr;
    *count = 0;
    Outline o{};
    const int rc = walkOutline(IRect{0, 0, w, h}, w, h, R, divisor, mode, vertical, pool, focal,
                               true, &o);
    // walkOutline holds no block when it fails, so returning at once leaks nothing and *points
    // stays null.
    if (rc) return rc;
    // Clearing the low bit rounds down for negative values too. The maxima are inclusive, so + 4
    // with & ~3 rounds the pixel count up to a multiple of 4: lo -3 and hi 9 give left -4 and
    // right -4 + (17 & ~3) = 12.
    rect->left = static_cast<i32>(o.lo[0]) & ~1;
    rect->top = static_cast<i32>(o.lo[1]) & ~1;
    rect->right = rect->left + (static_cast<i32>(o.hi[0] + 4 - rect->left) & ~3);
    rect->bottom = rect->top + (static_cast<i32>(o.hi[1] + 4 - rect->top) & ~3);
    centre[0] = o.centre[0];
    centre[1] = o.centre[1];
    *points = o.points;
    *count = o.count;
    return PLN_OK;
}

int layoutFootprint(i32 w, i32 h, const Mat3* R, IRect* box, i32 centre[2], i32 divisor,
                    const IRect* src, EdgeTable* footprint, u32 mode, u32, u64 vertical,
                    LockedPool* pool, double focal) {
    if (!R || !box || !centre || !footprint || !sizesFit(w, h, divisor, focal)) return PLN_ERR_ARG;
    const IRect s = src ? *src : IRect{0, 0, w, h};
    if (s.left < 0 || s.top < 0 || s.right > w || s.bottom > h || s.left >= s.right ||
        s.top >= s.bottom)
        return PLN_ERR_ARG;
    Outline o{};
    // Without fold the outline starts wherever its first point projects, and later points move by
    // turns only to stay next to it.
    int rc = walkOutline(s, w, h, R, divisor, mode, vertical, pool, focal, false, &o);
    if (rc) return rc;
    *box = IRect{static_cast<i32>(o.lo[0]), static_cast<i32>(o.lo[1]), static_cast<i32>(o.hi[0]),
                 static_cast<i32>(o.hi[1])};
    centre[0] = o.centre[0];
    centre[1] = o.centre[1];
    rc = PLN_OK;
    // The box has inclusive maxima but serves here as a half-open rectangle; the clamping pulls
    // points on its last column or row one pixel in. An outline one pixel wide or high counts as
    // empty and leaves footprint untouched.
    if (box->left < box->right && box->top < box->bottom)
        rc = footprintRowEdgesEx(o.points, o.count, box, footprint, pool);
    poolFree(pool, o.points);
    return rc ? PLN_ERR_NOMEM : PLN_OK;
}

namespace {

// Spans of the closed outline pts into t (rect r). With clamp, points are
// first brought into r.
int buildSpans(const i32* pts, i32 count, EdgeTable* t, const IRect& r, bool clamp,
               LockedPool* pool) {
    const int rc = edgeTableCreate(t, &r, pool);
    if (rc) return rc;
    const i32 w = r.right - r.left, h = r.bottom - r.top;
    const i32 big = std::numeric_limits<i32>::max();
    // An empty span has its minimum above its maximum. Readers test for that to skip rows that no
    // point reached, and the first point replaces both values.
    for (i32 y = 0; y < h; ++y) {
        t->rows[2 * y] = big;
        t->rows[2 * y + 1] = -big;
    }
    for (i32 x = 0; x < w; ++x) {
        t->cols[2 * x] = big;
        t->cols[2 * x + 1] = -big;
    }
    // Widens the span of one row. The index is relative to r, while the stored values stay canvas
    // coordinates. Rows outside r are dropped, so unclamped points may lie beyond the table.
    auto row = [&](i32 y, i32 lo, i32 hiv) {
        const i32 i = y - r.top;
        if (i < 0 || i >= h) return;
        if (lo < t->rows[2 * i]) t->rows[2 * i] = lo;
        if (hiv > t->rows[2 * i + 1]) t->rows[2 * i + 1] = hiv;
    };
    auto col = [&](i32 x, i32 lo, i32 hiv) {
        const i32 i = x - r.left;
        if (i < 0 || i >= w) return;
        if (lo < t->cols[2 * i]) t->cols[2 * i] = lo;
        if (hiv > t->cols[2 * i + 1]) t->cols[2 * i + 1] = hiv;
    };
    // For the range [10, 20), 25 becomes 19, 7 becomes 11 and 10 stays 10.
    auto fit = [&](i32 v, i32 lo, i32 end) {
        if (!clamp) return v;
        if (v >= end) return end - 1;
        if (v < lo) return lo + 1;
        return v;
    };
    if (!pts || count < 1) return PLN_OK;
    for (i32 i = 0; i < count; ++i) {
        // The last point is joined to the first, which closes the outline.
        const i32 j = i + 1 < count ? i + 1 : 0;
        const i32 x = fit(pts[2 * i], r.left, r.right), y = fit(pts[2 * i + 1], r.top, r.bottom);
        const i32 x2 = fit(pts[2 * j], r.left, r.right), y2 = fit(pts[2 * j + 1], r.top, r.bottom);
        row(y, x, x);
        col(x, y, y);
        const i32 xa = x < x2 ? x : x2, xb = x < x2 ? x2 : x;
        const i32 ya = y < y2 ? y : y2, yb = y < y2 ? y2 : y;
        if (xb - xa > 1 || yb - ya > 1) {
            // Fills the gap between points more than a pixel apart. The bounds are passed swapped,
            // which keeps the span on the inner side of both edges: a top edge running from y 10
            // to 14 and a bottom edge from 40 to 44 leave a column between their ends with the
            // span [14, 40].
            for (i32 c = xa + 1; c < xb; ++c) col(c, yb, ya);
            for (i32 rr = ya + 1; rr < yb; ++rr) row(rr, xb, xa);
        }
    }
    return PLN_OK;
}

}  // namespace

int footprintRowEdges(const i32* pts, i32 count, EdgeTable* t, LockedPool* pool) {
    if (!t) return PLN_ERR_ARG;
    // Copied because edgeTableCreate gets both the table and the rectangle.
    const IRect r = t->rect;
    if (r.left >= r.right || r.top >= r.bottom) return PLN_OK;
    return buildSpans(pts, count, t, r, false, pool);
}

int footprintRowEdgesEx(const i32* pts, i32 count, const IRect* rect, EdgeTable* t,
                        LockedPool* pool) {
    if (!t || !rect) return PLN_ERR_ARG;
    const IRect r = *rect;
    if (r.left >= r.right || r.top >= r.bottom) return PLN_ERR_ARG;
    return buildSpans(pts, count, t, r, true, pool);
}

i32 edgeDistance(i16* map, i32 pitch, i32 w, i32 h, i16 key) {
    if (!map || w < 1 || h < 1 || pitch < w) return 0;
    // Lies above the largest possible distance, w + h - 2, unless the i16 limit cuts it. A map
    // without any key cell ends up holding this value everywhere, and it is also the result.
    const i32 far = w + h > 32767 ? 32767 : w + h;
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            i16* c = map + i64{y} * pitch + x;
            if (*c == key) {
                *c = 0;
                continue;
            }
            // Cells below and to the right still hold input values, so this pass looks only up and
            // left, where the cells are already distances.
            i32 v = far;
            if (y > 0 && c[-pitch] + 1 < v) v = c[-pitch] + 1;
            if (x > 0 && c[-1] + 1 < v) v = c[-1] + 1;
            *c = static_cast<i16>(v);
        }
    i32 best = 0;
    // The pass back brings in the distances from below and from the right. One row of 5 cells with
    // the key in the middle reads 6 6 0 1 2 after the first pass and 2 1 0 1 2 after this one.
    for (i32 y = h - 1; y >= 0; --y)
        for (i32 x = w - 1; x >= 0; --x) {
            i16* c = map + i64{y} * pitch + x;
            i32 v = *c;
            if (y + 1 < h && c[pitch] + 1 < v) v = c[pitch] + 1;
            if (x + 1 < w && c[1] + 1 < v) v = c[1] + 1;
            *c = static_cast<i16>(v);
            if (v > best) best = v;
        }
    return best;
}

IRect layoutOutline(const SweepCanvas* canvas, const IRect* rect, i32 index) {
    IRect res{0, 0, 0, 0};
    if (!canvas || !canvas->core || !rect || index < 0 || index >= SWEEP_SLOTS) return res;
    const SweepCore* core = canvas->core;
    if (!core->frames || !(core->focal > 0.0)) return res;
    const EdgeTable* tables = core->orientFlag && !core->remapFlag && canvas->frameRects2
                                  ? canvas->frameRects2
                                  : canvas->frameRects;
    if (!tables) return res;
    const IRect fp = tables[index].rect;
    const i32 w = core->width, h = core->height;
    const i32 C = pln::cvtF64ToI32(kTwoPi * core->focal + 0.5);
    const i64 Fq = pln::cvtF64ToI64(core->focal * 4096.0);
    const i32* Rq = core->frames[index].rotQ12;
    const int axis = core->vertical ? 1 : 0;
    // Corners run top left, top right, bottom right, bottom left. The rectangle's right and bottom
    // are exclusive, hence the - 1.
    const i32 cx[4] = {rect->left, rect->right - 1, rect->right - 1, rect->left};
    const i32 cy[4] = {rect->top, rect->top, rect->bottom - 1, rect->bottom - 1};
    i64 p[4][2];
    for (int i = 0; i < 4; ++i) {
        i32 st[3];
        project(core->warpVariant, Rq, static_cast<i32>(Fq),
                i64{cx[i]} * 4096 + 2048 - i64{w} * 2048, i64{cy[i]} * 4096 + 2048 - i64{h} * 2048,
                Fq, st);
        p[i][0] = toPixel(st[0]);
        p[i][1] = toPixel(st[1]);
        // The same unwrapping as in walkOutline, from corner to corner, so a rectangle across the
        // seam stays in one piece.
        if (i > 0) {
            i64& v = p[i][axis];
            const i64 prev = p[i - 1][axis];
            if (absl(v - prev) > absl(prev - (v + C)))
                v += C;
            else if (absl(v - prev) > absl(prev - (v - C)))
                v -= C;
        }
    }
    // Entries 1 and 2 are the right-hand corners, and their midpoint decides the turn. The first
    // of the five shifts that puts it strictly inside the footprint wins. If none does, k stays 3
    // and the corners still move, by three turns.
    const i64 mid = (p[1][axis] + p[2][axis]) / 2;
    const i64 lo = axis ? fp.top : fp.left, hi = axis ? fp.bottom : fp.right;
    i64 k = 3;
    for (i64 c = -2; c <= 2; ++c)
        if (mid + c * C > lo && mid + c * C < hi) {
            k = c;
            break;
        }
    for (int i = 0; i < 4; ++i) p[i][axis] += k * C;
    i64 mn[2] = {p[0][0], p[0][1]}, mx[2] = {p[0][0], p[0][1]};
    for (int i = 1; i < 4; ++i) {
        for (int a = 0; a < 2; ++a) {
            mn[a] = p[i][a] < mn[a] ? p[i][a] : mn[a];
            mx[a] = p[i][a] > mx[a] ? p[i][a] : mx[a];
        }
    }
    res.left = static_cast<i32>(mn[0] - fp.left) & ~1;
    res.top = static_cast<i32>(mn[1] - fp.top) & ~1;
    res.right = static_cast<i32>(mx[0] - fp.left) & ~1;
    res.bottom = static_cast<i32>(mx[1] - fp.top) & ~1;
    return res;
}

namespace {

// Half-resolution bounds made even, the upper one rounded inward: 6 to 22 gives 2 and 10.
i32 halfLow(i32 e) { return ((e + 1) / 2) & ~1; }
i32 halfHigh(i32 e) { return (e / 2) & ~1; }

// The second set of footprints applies while orientFlag is set and remapFlag is clear. The result
// can be null, which layoutWeightMap and layoutOrder test before using it.
const EdgeTable* footprintsOf(const SweepCanvas* canvas) {
    const SweepCore* core = canvas->core;
    if (core && core->orientFlag && !core->remapFlag && canvas->frameRects2)
        return canvas->frameRects2;
    return canvas->frameRects;
}

}  // namespace

void layoutWeightFill(i16* map, i32 pitch, i32 w, i32 h, const IRect* frame,
                      const EdgeTable* regions, i32 count, IRect* out, u64 vertical, double focal) {
    if (!map || !frame || w < 1 || h < 1 || pitch < w) return;
    const IRect fh{halfLow(frame->left), halfLow(frame->top), halfHigh(frame->right),
                   halfHigh(frame->bottom)};
    // Written before the regions are looked at, so the caller gets the rectangle even when there
    // is nothing to paint.
    if (out) *out = fh;
    if (!regions || count < 1) return;
    const i64 C = pln::cvtF64ToI32(kTwoPi * focal + 0.5);
    const i64 flo = vertical ? frame->top : frame->left,
              fhi = vertical ? frame->bottom : frame->right;
    for (i32 n = 0; n < count; ++n) {
        const EdgeTable& reg = regions[n];
        if (!reg.rows || reg.rect.left >= reg.rect.right || reg.rect.top >= reg.rect.bottom)
            continue;
        const i64 rlo = vertical ? reg.rect.top : reg.rect.left;
        const i64 rhi = vertical ? reg.rect.bottom : reg.rect.right;
        // Takes the first shift that gives a real overlap along the sweep. With C = 3142, a region
        // from 3100 to 3200 and a frame from -100 to 200 settle on c = -1, which puts the region
        // at -42 to 58.
        i64 k = 3;
        for (i64 c = -2; c <= 2; ++c) {
            const i64 a = rlo + c * C > flo ? rlo + c * C : flo;
            const i64 b = rhi + c * C < fhi ? rhi + c * C : fhi;
            if (b > a) {
                k = c;
                break;
            }
        }
        IRect rr = reg.rect;
        const i64 shift = k * C;
        if (vertical) {
            rr.top = static_cast<i32>(rr.top + shift);
            rr.bottom = static_cast<i32>(rr.bottom + shift);
        } else {
            rr.left = static_cast<i32>(rr.left + shift);
            rr.right = static_cast<i32>(rr.right + shift);
        }
        // Row spans hold columns, so the turn is added to them for a horizontal sweep; for a
        // vertical one it has already moved the rows through rh.
        const i64 xShift = vertical ? 0 : shift;
        const IRect rh{halfLow(rr.left), halfLow(rr.top), halfHigh(rr.right), halfHigh(rr.bottom)};
        const i32 top = rh.top > fh.top ? rh.top : fh.top;
        const i32 bottom = rh.bottom < fh.bottom ? rh.bottom : fh.bottom;
        const i32 left = rh.left > fh.left ? rh.left : fh.left;
        const i32 right = rh.right < fh.right ? rh.right : fh.right;
        const i32 spans = reg.rect.bottom - reg.rect.top;
        for (i32 y = top; y < bottom; ++y) {
            // One map row stands for two canvas rows: with rh.top 20, y = 25 reads row 10 of the
            // region, which is entries 20 and 21.
            const i64 idx = 2 * (i64{y} - rh.top);
            if (idx < 0 || idx >= spans) continue;
            const i32 s0 = reg.rows[2 * idx], s1 = reg.rows[2 * idx + 1];
            if (s0 > s1) continue;  // empty row
            const i64 x0 = (s0 + xShift) / 2, x1 = (s1 + xShift) / 2;
            const i64 c0 = x0 > fh.left ? x0 : fh.left;
            const i64 c1 = x1 < fh.right - 1 ? x1 : fh.right - 1;
            i32 my = y - fh.top;
            my = my < 0 ? 0 : (my >= h ? h - 1 : my);
            for (i64 c = c0; c <= c1; ++c) {
                // Both limits are excluded, so the first column of the overlap stays unmarked.
                if (c <= left || c >= right) continue;
                i64 mx = c - fh.left;
                mx = mx < 0 ? 0 : (mx >= w ? w - 1 : mx);
                map[i64{my} * pitch + mx] = 1;
            }
        }
    }
}

int layoutWeightMap(const SweepCanvas* canvas, i32 i, i32 source, i16** map, i32* width,
                    i32* height, i32* cap, LockedPool* pool) {
    if (!canvas || !canvas->core || !map || !width || !height || !cap || i < 0 ||
        i >= SWEEP_SLOTS || source < 0 || source >= SWEEP_SLOTS)
        return PLN_ERR_ARG;
    *map = nullptr;
    const SweepCore* core = canvas->core;
    const EdgeTable* tables = footprintsOf(canvas);
    if (!tables || !core->frames) return PLN_ERR_ARG;
    const IRect R = tables[i].rect;
    const i32 w2 = (R.right + 1 - R.left) >> 1, h2 = (R.bottom + 1 - R.top) >> 1;
    if (w2 < 1 || h2 < 1) return PLN_ERR_ARG;
    const u64 cells = static_cast<u64>(w2) * static_cast<u64>(h2);
    i16* m = static_cast<i16*>(poolAlloc(pool, cells * sizeof(i16)));
    if (!m) return PLN_ERR_NOMEM;
    // The map must start without ones, because edgeDistance below measures from the cells equal to
    // 1.
    std::memset(m, 0, cells * sizeof(i16));
    const i32 count = canvas->faceRegionCount ? canvas->faceRegionCount[source] : 0;
    const EdgeTable* regions = canvas->faceRegions ? canvas->faceRegions[source] : nullptr;
    i32 top = 0;
    if (regions && count > 0) {
        IRect half{};
        layoutWeightFill(m, w2, w2, h2, &R, regions, count, &half, core->vertical, core->focal);
        const i32 D = edgeDistance(m, w2, w2, h2, 1);
        // The cap is three quarters of the largest distance, and at most 300 while alignShift is
        // 100 or less: D = 500 gives 375, then 300. If no cell was marked, all cells hold the same
        // large value and the capped map is uniform.
        top = 3 * D / 4;
        if (core->frames[i].alignShift <= 100 && top > 300) top = 300;
        for (u64 c = 0; c < cells; ++c)
            if (m[c] > top) m[c] = static_cast<i16>(top);
    }
    // Reached without regions, but also when D is 0 or 1, since 3 * 1 / 4 is 0. The map then
    // weighs every cell alike.
    if (top == 0) {
        for (u64 c = 0; c < cells; ++c) m[c] = 1;
        top = 1;
    }
    // Gain A goes before gain B, and a gain within 0.001 of 1 leaves the map as it is. *cap
    // reports the limit before the gain is applied.
    float g = 1.0f;
    if (core->weightGainAOn == 1)
        g = core->weightGainA;
    else if (core->weightGainBOn == 1)
        g = core->weightGainB;
    if (top >= 1 && std::fabs(1.0f - g) > 0.001f)
        for (u64 c = 0; c < cells; ++c)
            m[c] = static_cast<i16>(pln::cvtF32ToI32(g * static_cast<float>(m[c])));
    *map = m;
    *width = w2;
    *height = h2;
    *cap = top;
    return PLN_OK;
}

void layoutBuffersFree(SweepCore* core, SweepCanvas* canvas, LockedPool* pool) {
    if (!core || !canvas) return;
    if (canvas->faceRegions) {
        const i32 frames = core->frameCount.load();
        for (i32 i = 0; i < frames && i < SWEEP_SLOTS; ++i) {
            EdgeTable* regs = canvas->faceRegions[i];
            if (!regs) continue;
            const i32 n = canvas->faceRegionCount ? canvas->faceRegionCount[i] : 0;
            // The tables' own storage goes first, because the block freed next holds the pointers
            // to it.
            for (i32 k = 0; k < n; ++k) edgeTableFree(&regs[k], pool);
            poolFree(pool, regs);
            canvas->faceRegions[i] = nullptr;
            if (canvas->faceRegionCount) canvas->faceRegionCount[i] = 0;
        }
    }
    poolFree(pool, canvas->faceRegions);
    poolFree(pool, canvas->faceRegionCount);
    canvas->faceRegions = nullptr;
    canvas->faceRegionCount = nullptr;
}

int layoutOutlineAll(SweepCore*, EdgeTable** out, i32* outCount, i32 w, i32 h, const IRect* faces,
                     i32 count, i32 code, const Mat3* R, u32 mode, u32, u64 vertical,
                     LockedPool* pool, double focal) {
    if (!out || !outCount) return PLN_ERR_ARG;
    // Returns before the outputs are touched, so without faces *out and *outCount keep what the
    // caller put there.
    if (count < 1) return PLN_OK;
    if (!faces || !R) return PLN_ERR_ARG;
    *out = nullptr;
    *outCount = 0;
    i32 best = 0;
    for (i32 k = 1; k < count; ++k) {
        const i64 sz = vertical ? i64{faces[k].bottom} - faces[k].top
                                : i64{faces[k].right} - faces[k].left;
        const i64 bs = vertical ? i64{faces[best].bottom} - faces[best].top
                                : i64{faces[best].right} - faces[best].left;
        // The strict comparison keeps the first of equally long faces.
        if (sz > bs) best = k;
    }
    const IRect f = faces[best];
    // Margin added above and below a side band. A face from (100, 200) to (160, 320) has s = 20,
    // and for a vertical sweep code 2 gives the region (159, 180) to (w, 340). Each band shares
    // one row or column of pixels with the face, so no gap opens between them.
    const i32 s = (f.bottom - f.top) / 6;
    IRect regions[2];
    i32 n = 0;
    if (vertical) {
        if (code == 2 || code == 6 || code == 7)
            regions[n++] = IRect{f.right - 1, f.top - s, w, f.bottom + s};
        else
            regions[n++] = IRect{0, f.top - s, f.left + 1, f.bottom + s};
    } else {
        regions[n++] = f;
        if (code == 4 || code == 8 || code == 9)
            regions[n++] = IRect{f.left, 0, f.right, f.top + 1};
        else
            regions[n++] = IRect{f.left, f.bottom - 1, f.right, h};
    }
    const u64 bytes = static_cast<u64>(n) * sizeof(EdgeTable);
    EdgeTable* tables = static_cast<EdgeTable*>(poolAlloc(pool, bytes));
    if (!tables) return PLN_ERR_NOMEM;
    // Needed because a region that is empty after clipping is skipped below yet still counted.
    std::memset(tables, 0, bytes);
    *out = tables;
    *outCount = n;
    for (i32 k = 0; k < n; ++k) {
        IRect r = regions[k];
        if (r.left < 0) r.left = 0;
        if (r.top < 0) r.top = 0;
        // right and bottom are exclusive, so the frame's last column and last row stay out of the
        // regions.
        if (r.right > w - 1) r.right = w - 1;
        if (r.bottom > h - 1) r.bottom = h - 1;
        if (r.left >= r.right || r.top >= r.bottom) continue;
        IRect box{};
        i32 centre[2];
        const int rc = layoutFootprint(w, h, R, &box, centre, 1, &r, &tables[k], mode, 0, vertical,
                                       pool, focal);
        // Both outputs are already set, so the caller can release the tables built so far.
        if (rc) return rc;
    }
    return PLN_OK;
}

namespace {

i64 faceArea(const IRect& r) {
    const i64 a = (i64{r.right} - r.left) * (i64{r.bottom} - r.top);
    return a < 1 ? 0 : a;
}

bool ownsGuide(const SweepCore* core, i32 frame) {
    for (i32 k = 0; k < core->guideCount && k < SWEEP_GUIDES; ++k)
        if (core->guideFrame[k] == frame) return true;
    return false;
}

// Seam-guide map of frame i beside its neighbour nb, rows walked upward from
// the bottom (fromBottom) or downward from the top. flag/map as layoutOrder.
int buildGuide(SweepCore* core, i32 i, i32 nb, const IRect& face, i32 code, bool fromBottom,
               u64* flag, i16** map, LockedPool* pool) {
    SweepFrameRec* f = core->frames;
    // Takes the step from rotFit to warpRot that the neighbour has, warpRot times the transpose of
    // rotFit, and applies it to frame i's own rotFit. This comes before the early returns, so
    // frame i's warpRot changes even when no map is built.
    Mat3 t;
    mat3Transpose(&t, &f[nb].rotFit);
    const Mat3 a = mat3Mul(&f[nb].warpRot, &t);
    f[i].warpRot = mat3Mul(&a, &f[i].rotFit);
    mat3ToQ12(f[i].warpRotQ12, &f[i].warpRot);

    const EdgeTable* tables = footprintsOf(core->canvas);
    const IRect o = tables[0].rect;
    // Even half-resolution origin of frame 0's footprint: left 10 gives (11 >> 2) * 2 = 4. It is
    // added to the face box to bring it into the same canvas coordinates as frame i's footprint.
    const i32 ox = ((o.left + 1) >> 2) * 2, oy = ((o.top + 1) >> 2) * 2;
    const IRect fh{halfLow(face.left) + ox, halfLow(face.top) + oy, halfHigh(face.right) + ox,
                   halfHigh(face.bottom) + oy};
    const EdgeTable& fp = tables[i];
    const i32 fl = halfLow(fp.rect.left), ft = halfLow(fp.rect.top);
    const i32 fr = halfHigh(fp.rect.right), fb = halfHigh(fp.rect.bottom);
    // Distance from frame i's left edge to the face. Below 3 it has no whole third to work with,
    // and *flag stays 0.
    const i32 g = fh.left - fl;
    *flag = 0;
    if (g < 3) return PLN_OK;
    const i32 mw = fr - fl, mh = fb - ft;
    if (mw < 1 || mh < 1 || !fp.rows) return PLN_OK;
    const u64 cells = static_cast<u64>(mw) * static_cast<u64>(mh);
    i16* m = static_cast<i16*>(poolAlloc(pool, cells * sizeof(i16)));
    if (!m) return PLN_ERR_NOMEM;
    std::memset(m, 0, cells * sizeof(i16));
    const i32 n = g / 3;
    const i32 fpRows = fp.rect.bottom - fp.rect.top;
    bool marked = false;
    // With g = 12, n is 4 and three rows are visited from the bottom. Codes 3, 10 and 11 then give
    // runs of 4, 3 and 2 cells from the left end of the row; codes 2, 6 and 7 give 4, 5 and 6
    // cells up to its right end. An n of 1 marks nothing.
    const i32 rows = fromBottom ? n - 1 : n;
    for (i32 r = 0; n >= 2 && r < rows && code < 12; ++r) {
        const i32 mr = fromBottom ? fb - 1 - r - ft : r;
        // Map row 0 is left out, and the footprint must have the full-resolution row 2 * mr that
        // is read next.
        if (mr < 1 || mr >= mh || 2 * mr >= fpRows) continue;
        const i32 x0 = fp.rows[2 * (2 * mr)], x1 = fp.rows[2 * (2 * mr) + 1];
        if (x0 > x1) continue;
        const i32 sa = x0 / 2 > fl ? x0 / 2 : fl;
        const i32 se = x1 / 2 < fr - 1 ? x1 / 2 : fr - 1;
        i32 first, len;
        if (code == 2 || code == 6 || code == 7) {
            len = n + r;
            first = se - len + 1;
        } else if (code == 3 || code == 10 || code == 11) {
            len = n - r;
            first = sa;
        } else {
            continue;
        }
        for (i32 c = first; c < first + len; ++c) {
            const i32 mc = c - fl;
            // Cuts the run to columns 1 to n of the map.
            if (mc < 1 || mc > n || mc >= mw) continue;
            m[i64{mr} * mw + mc] = 1;
            marked = true;
        }
    }
    *flag = 1;
    // The side counts as taken even if no cell was marked: *flag is 1, *map stays null and no
    // entry is added.
    if (!marked) {
        poolFree(pool, m);
        return PLN_OK;
    }
    const i32 D = edgeDistance(m, mw, mw, mh, 1);
    i32 cap = D;
    if (D >= mh) {
        for (u64 c = 0; c < cells; ++c)
            if (m[c] > mh) m[c] = static_cast<i16>(mh);
        cap = mh;
    }
    // The entry holds the same pointer that goes out through *map, not a copy, so the block may be
    // freed only once. When the guide arrays are full, the map is returned without an entry.
    if (core->guideCount < SWEEP_GUIDES) {
        const i32 e = core->guideCount++;
        core->guideFrame[e] = i;
        core->guideMaps[e] = m;
        core->guideMax[e] = cap;
        core->guideWidth[e] = mw;
        core->guideHeight[e] = mh;
    }
    *map = m;
    return PLN_OK;
}

}  // namespace

int layoutOrder(SweepCore* core, i32 i, u64* flag, i16** map, LockedPool* pool) {
    if (!flag || !map) return PLN_ERR_ARG;
    *flag = 0;
    *map = nullptr;
    if (!core || !core->frames || !core->canvas || !core->guideFrame || !core->guideMaps ||
        !core->guideMax || !core->guideWidth || !core->guideHeight || i < 0 || i >= SWEEP_SLOTS ||
        i >= core->maxFrames || !footprintsOf(core->canvas))
        return PLN_ERR_ARG;
    if (i < 2) return PLN_OK;  // no frame two places beside frame 0 yet
    const i32 n = i + 1;
    double* yaw = static_cast<double*>(poolAlloc(pool, sizeof(double) * n));
    i32* order = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * n));
    // One of the two allocations may have succeeded, so both pointers are released.
    if (!yaw || !order) {
        poolFree(pool, yaw);
        poolFree(pool, order);
        return PLN_ERR_NOMEM;
    }
    // Yaws continuous along the sweep: each against its neighbour's.
    for (i32 k = 0; k < n; ++k) {
        // The neighbour is an earlier frame, so yaw[nb] is already known; this is why k has to
        // ascend.
        const i32 nb = k > 0 ? sweepNeighbourOf(core, k) : -1;
        yaw[k] = nb >= 0 ? yawNear(core, k, yaw[nb])
                         : yawOfRotation(&core->frames[k].rotFit, core->vertical, core->focal);
        order[k] = k;
    }
    // Sorts by yaw and moves order along with it, so that order[q] is the frame at place q.
    for (i32 a = 0; a + 1 < n; ++a)
        for (i32 b = a + 1; b < n; ++b)
            if (yaw[a] > yaw[b]) {
                const double y = yaw[a];
                yaw[a] = yaw[b];
                yaw[b] = y;
                const i32 o = order[a];
                order[a] = order[b];
                order[b] = o;
            }
    i32 p = 0;
    for (i32 k = 0; k < n; ++k)
        if (order[k] == 0) p = k;
    i32 nbLeft = -1, nbRight = -1;
    if (p >= 2) nbLeft = order[p - 1];
    if (p + 2 <= i) nbRight = order[p + 1];
    // For i = 3 and the order 3, 1, 0, 2, p is 2: frame 3 sits at p - 2, and frame 1 between the
    // two must own a guide entry. The left side is tried first.
    const bool left = p >= 2 && ownsGuide(core, nbLeft) && order[p - 2] == i;
    const bool right = !left && p + 2 <= i && ownsGuide(core, nbRight) && order[p + 2] == i;
    poolFree(pool, yaw);
    poolFree(pool, order);

    i32 code = 0;
    i64 best = 0;
    // The code comes from the largest face in frames 0 to i, while the face box passed on is the
    // largest of frame 0 alone. A list without orientations gives code 0, for which buildGuide
    // marks nothing.
    for (i32 k = 0; k < n; ++k) {
        const FaceList* fl = core->frames[k].faces;
        for (i32 j = 0; fl && fl->rects && j < fl->count; ++j)
            if (faceArea(fl->rects[j]) > best) {
                best = faceArea(fl->rects[j]);
                code = fl->orientations ? fl->orientations[j] : 0;
            }
    }
    const FaceList* f0 = core->frames[0].faces;
    if (!f0 || !f0->rects || f0->count < 1) return PLN_OK;
    i32 bi = 0;
    for (i32 j = 1; j < f0->count; ++j)
        if (faceArea(f0->rects[j]) > faceArea(f0->rects[bi])) bi = j;
    if ((!left && !right) || ownsGuide(core, i)) return PLN_OK;
    // left also sets the walking direction: rows go up from the bottom on the left side and down
    // from the top on the right.
    return buildGuide(core, i, left ? nbLeft : nbRight, f0->rects[bi], code, left, flag, map, pool);
}
