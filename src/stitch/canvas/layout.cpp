// Panorama layout: projected frame outlines, their spans and the distance
// transform of the guidance maps.
#include <cmath>
#include <limits>

#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"

namespace {

const double kTwoPi = 6.283185307179586;

void project(u32 mode, const i32 R[9], i32 scale, i64 rx, i64 ry, i64 rz, i32 out[3]) {
    const i32 ray[3] = {static_cast<i32>(rx), static_cast<i32>(ry), static_cast<i32>(rz)};
    out[0] = out[1] = 0;
    out[2] = scale;
    if (mode == 1)
        projPointCylV(out, ray, R);
    else
        projPointCylH(out, ray, R);
}

i32 toPixel(i32 v) { return static_cast<i32>((i64{v} + 2048) >> 12); }

i64 absl(i64 v) { return v < 0 ? -v : v; }

}  // namespace

int layoutFootprintEx(i32 w, i32 h, const Mat3* R, IRect* rect, i32 centre[2], i32** points,
                      i32* count, i32 divisor, u32 mode, u32, u64 vertical, LockedPool* pool,
                      double focal) {
    if (!R || !rect || !centre || !points || !count || w < 1 || h < 1 || divisor < 1 ||
        !(focal > 0.0) || w > (1 << 16) || h > (1 << 16))
        return PLN_ERR_ARG;
    *points = nullptr;
    *count = 0;
    const i32 n = 2 * (w + h);
    i32* block = static_cast<i32*>(poolAlloc(pool, 32 * static_cast<u64>(w + h)));
    if (!block) return PLN_ERR_NOMEM;
    i32* out = block;          // projected points
    i32* src = block + 2 * n;  // outline in frame pixels
    i32 k = 0;
    for (i32 x = 0; x < w; ++x, ++k) { src[2 * k] = x; src[2 * k + 1] = 0; }
    for (i32 y = 0; y < h; ++y, ++k) { src[2 * k] = w - 1; src[2 * k + 1] = y; }
    for (i32 x = w - 1; x >= 0; --x, ++k) { src[2 * k] = x; src[2 * k + 1] = h - 1; }
    for (i32 y = h - 1; y >= 0; --y, ++k) { src[2 * k] = 0; src[2 * k + 1] = y; }
    i32 Rq[9];
    mat3ToQ12(Rq, R);
    const i64 Fq = pln::cvtF64ToI64(focal * 4096.0);
    const i32 scale = static_cast<i32>(pln::cvtF64ToI64(focal / divisor * 4096.0));
    const i32 C = pln::cvtF64ToI32(kTwoPi * focal / divisor + 0.5);
    const i32 C2 = C & ~1;
    const int axis = vertical ? 1 : 0;
    i64 lo[2] = {std::numeric_limits<i64>::max(), std::numeric_limits<i64>::max()};
    i64 hi[2] = {std::numeric_limits<i64>::min(), std::numeric_limits<i64>::min()};
    for (i32 i = 0; i < n; ++i) {
        i32 st[3];
        project(mode, Rq, scale, i64{src[2 * i]} * 4096 + 2048 - i64{w} * 2048,
                i64{src[2 * i + 1]} * 4096 + 2048 - i64{h} * 2048, Fq, st);
        i64 p[2] = {toPixel(st[0]), toPixel(st[1])};
        i64& v = p[axis];
        if (v > C2 / 2) v -= C2;
        if (v < -C2 / 2) v += C2;
        if (i > 0) {
            const i64 prev = out[2 * (i - 1) + axis];
            if (absl(v - prev) > absl(prev - (v + C2)))
                v += C2;
            else if (absl(v - prev) > absl(prev - (v - C2)))
                v -= C2;
        }
        out[2 * i] = static_cast<i32>(p[0]);
        out[2 * i + 1] = static_cast<i32>(p[1]);
        for (int a = 0; a < 2; ++a) {
            lo[a] = p[a] < lo[a] ? p[a] : lo[a];
            hi[a] = p[a] > hi[a] ? p[a] : hi[a];
        }
    }
    i32 cst[3];
    project(mode, Rq, scale, 0, 0, Fq, cst);
    if (hi[axis] - lo[axis] > C2 - 20) {  // over a pole
        lo[axis] = 0;
        hi[axis] = C2;
        const int across = 1 - axis;
        if (cst[across] > -2049)
            hi[across] = C2 / 4;
        else
            lo[across] = -(C2 / 4);
    }
    rect->left = static_cast<i32>(lo[0]) & ~1;
    rect->top = static_cast<i32>(lo[1]) & ~1;
    rect->right = rect->left + (static_cast<i32>(hi[0] + 4 - rect->left) & ~3);
    rect->bottom = rect->top + (static_cast<i32>(hi[1] + 4 - rect->top) & ~3);
    centre[0] = toPixel(cst[0]);
    centre[1] = toPixel(cst[1]);
    *points = out;
    *count = n;
    return PLN_OK;
}

int footprintRowEdges(const i32* pts, i32 count, EdgeTable* t, LockedPool* pool) {
    if (!t) return PLN_ERR_ARG;
    const IRect r = t->rect;
    if (r.left >= r.right || r.top >= r.bottom) return PLN_OK;
    const int rc = edgeTableCreate(t, &r, pool);
    if (rc) return rc;
    const i32 w = r.right - r.left, h = r.bottom - r.top;
    const i32 big = std::numeric_limits<i32>::max();
    for (i32 y = 0; y < h; ++y) { t->rows[2 * y] = big; t->rows[2 * y + 1] = -big; }
    for (i32 x = 0; x < w; ++x) { t->cols[2 * x] = big; t->cols[2 * x + 1] = -big; }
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
    if (!pts || count < 1) return PLN_OK;
    for (i32 i = 0; i < count; ++i) {
        const i32 x = pts[2 * i], y = pts[2 * i + 1];
        const i32 j = i + 1 < count ? i + 1 : 0;
        const i32 x2 = pts[2 * j], y2 = pts[2 * j + 1];
        row(y, x, x);
        col(x, y, y);
        const i32 xa = x < x2 ? x : x2, xb = x < x2 ? x2 : x;
        const i32 ya = y < y2 ? y : y2, yb = y < y2 ? y2 : y;
        if (xb - xa > 1 || yb - ya > 1) {
            for (i32 c = xa + 1; c < xb; ++c) col(c, yb, ya);
            for (i32 rr = ya + 1; rr < yb; ++rr) row(rr, xb, xa);
        }
    }
    return PLN_OK;
}

i32 edgeDistance(i16* map, i32 pitch, i32 w, i32 h, i16 key) {
    if (!map || w < 1 || h < 1 || pitch < w) return 0;
    const i32 far = w + h > 32767 ? 32767 : w + h;
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            i16* c = map + i64{y} * pitch + x;
            if (*c == key) {
                *c = 0;
                continue;
            }
            i32 v = far;
            if (y > 0 && c[-pitch] + 1 < v) v = c[-pitch] + 1;
            if (x > 0 && c[-1] + 1 < v) v = c[-1] + 1;
            *c = static_cast<i16>(v);
        }
    i32 best = 0;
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
