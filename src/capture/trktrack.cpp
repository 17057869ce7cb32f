// Point tracker: pyramidal Lucas-Kanade tracking of one point, integer
// displacements on the coarse levels and sixteenths of a pixel on level 0.
#include <cmath>

#include "numeric.h"
#include "tracker.h"

namespace {

const int kIterations = 10;

inline i32 maxI(i32 a, i32 b) { return a > b ? a : b; }
inline i32 minI(i32 a, i32 b) { return a < b ? a : b; }

// Window offsets [lo, hi] around c that keep c + offset inside [0, n).
inline void clipSpan(i32 c, i32 half, i32 n, i32* lo, i32* hi) {
    *lo = maxI(-half, -c);
    *hi = minI(half, n - 1 - c);
}

inline bool det2(const TrkTensor& g, double* det) {
    *det = g.xx * g.yy - g.xy * g.xy;
    return *det >= 0.001;
}

// Mean of (from(p) - to(p + d)) * grad(p) over the window at (px, py) on a
// coarse level, d integer. False when the clipped window is empty.
bool coarseMismatch(const TrkImage* from, const TrkImage* gx, const TrkImage* gy,
                    const TrkImage* to, i32 px, i32 py, i32 dx, i32 dy, i32 half, double* bx,
                    double* by) {
    i32 x0, x1, y0, y1, a, b;
    clipSpan(px, half, from->width, &x0, &x1);
    clipSpan(px + dx, half, to->width, &a, &b);
    x0 = maxI(x0, a), x1 = minI(x1, b);
    clipSpan(py, half, from->height, &y0, &y1);
    clipSpan(py + dy, half, to->height, &a, &b);
    y0 = maxI(y0, a), y1 = minI(y1, b);
    if (x0 > x1 || y0 > y1) return false;
    i32 sx = 0, sy = 0;
    for (i32 j = y0; j <= y1; ++j) {
        const u8* f = from->pixels + (py + j) * from->pitch + px;
        const u8* t = to->pixels + (py + dy + j) * to->pitch + px + dx;
        const i8* ggx = reinterpret_cast<const i8*>(gx->pixels) + (py + j) * gx->pitch + px;
        const i8* ggy = reinterpret_cast<const i8*>(gy->pixels) + (py + j) * gy->pitch + px;
        for (i32 i = x0; i <= x1; ++i) {
            const i32 e = f[i] - t[i];
            sx += e * ggx[i];
            sy += e * ggy[i];
        }
    }
    const double n = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
    *bx = sx / n;
    *by = sy / n;
    return true;
}

// The same on level 0 with d in sixteenths: to is sampled bilinearly, with
// weights in 256ths; the mean is scaled back to pixel values.
bool fineMismatch(const TrkImage* from, const TrkImage* gx, const TrkImage* gy,
                  const TrkImage* to, i32 px, i32 py, i32 dx16, i32 dy16, i32 half, double* bx,
                  double* by) {
    const i32 qx = 16 * px + dx16, qy = 16 * py + dy16;
    const i32 ix = qx >> 4, iy = qy >> 4, fx = qx & 15, fy = qy & 15;
    i32 x0, x1, y0, y1, a, b;
    clipSpan(px, half, from->width, &x0, &x1);
    clipSpan(ix, half, to->width - 1, &a, &b);  // the sample's right neighbour too
    x0 = maxI(x0, a), x1 = minI(x1, b);
    clipSpan(py, half, from->height, &y0, &y1);
    clipSpan(iy, half, to->height - 1, &a, &b);
    y0 = maxI(y0, a), y1 = minI(y1, b);
    if (x0 > x1 || y0 > y1) return false;
    const i32 w00 = (16 - fx) * (16 - fy), w10 = fx * (16 - fy), w01 = (16 - fx) * fy,
              w11 = fx * fy;
    i32 sx = 0, sy = 0;
    for (i32 j = y0; j <= y1; ++j) {
        const u8* f = from->pixels + (py + j) * from->pitch + px;
        const u8* t0 = to->pixels + (iy + j) * to->pitch + ix;
        const u8* t1 = t0 + to->pitch;
        const i8* ggx = reinterpret_cast<const i8*>(gx->pixels) + (py + j) * gx->pitch + px;
        const i8* ggy = reinterpret_cast<const i8*>(gy->pixels) + (py + j) * gy->pitch + px;
        for (i32 i = x0; i <= x1; ++i) {
            const i32 s = w00 * t0[i] + w10 * t0[i + 1] + w01 * t1[i] + w11 * t1[i + 1];
            const i32 e = 256 * f[i] - s;
            sx += e * ggx[i];
            sy += e * ggy[i];
        }
    }
    const double n = 256.0 * ((x1 - x0 + 1) * (y1 - y0 + 1));
    *bx = sx / n;
    *by = sy / n;
    return true;
}

inline bool insideCoarse(i32 x, i32 y, const TrkImage* im) {
    return x >= 1 && x < im->width - 1 && y >= 1 && y < im->height;
}

}  // namespace

i32 trkWindowSums(const TrkImage* gx, const TrkImage* gy, i32 x, i32 y, i32 halfWindow,
                  TrkTensor* g) {
    i32 x0, x1, y0, y1;
    clipSpan(x, halfWindow, gx->width, &x0, &x1);
    clipSpan(y, halfWindow, gx->height, &y0, &y1);
    g->xx = g->xy = g->yy = 0.0;
    if (x0 > x1 || y0 > y1) return 0;
    i32 sxx = 0, sxy = 0, syy = 0;
    for (i32 j = y0; j <= y1; ++j) {
        const i8* px = reinterpret_cast<const i8*>(gx->pixels) + (y + j) * gx->pitch + x;
        const i8* py = reinterpret_cast<const i8*>(gy->pixels) + (y + j) * gy->pitch + x;
        for (i32 i = x0; i <= x1; ++i) {
            sxx += px[i] * px[i];
            sxy += px[i] * py[i];
            syy += py[i] * py[i];
        }
    }
    const i32 n = (x1 - x0 + 1) * (y1 - y0 + 1);
    g->xx = static_cast<double>(sxx) / n;
    g->xy = static_cast<double>(sxy) / n;
    g->yy = static_cast<double>(syy) / n;
    return n;
}

int trkTrackPoint(TrkImage* const* from, TrkImage* const* fromGx, TrkImage* const* fromGy,
                  TrkImage* const* to, i32 levels, i32 halfWindow, float x, float y,
                  TrkPoint* out) {
    out->x = x;
    out->y = y;
    const i32 W = from[0]->width, H = from[0]->height;
    const i32 x0 = pln::cvtRoundF32ToI32(x), y0 = pln::cvtRoundF32ToI32(y);
    if (x0 < 2 || y0 < 2 || x0 >= W - 2 || y0 > H - 2) return -1;

    // Coarse levels: integer displacement, doubled from level to level.
    i32 dx = 0, dy = 0;
    for (i32 L = levels - 1; L >= 1; --L) {
        const i32 px = x0 >> L, py = y0 >> L;
        TrkTensor g;
        if (trkWindowSums(fromGx[L], fromGy[L], px, py, halfWindow, &g) == 0) return -1;
        double det;
        const bool invertible = det2(g, &det);
        for (int it = 0; it < kIterations; ++it) {
            double bx, by;
            if (!coarseMismatch(from[L], fromGx[L], fromGy[L], to[L], px, py, dx, dy, halfWindow,
                                &bx, &by))
                return -1;
            if (!invertible) return -1;
            const double u = (g.yy * bx - g.xy * by) / det;
            const double v = (g.xx * by - g.xy * bx) / det;
            dx = pln::cvtRoundF64ToI32(dx + u);
            dy = pln::cvtRoundF64ToI32(dy + v);
            if ((std::fabs(u) < 0.4 && std::fabs(v) < 0.4) || !insideCoarse(px + dx, py + dy, to[L]))
                break;
        }
        if (!insideCoarse(px + dx, py + dy, to[L])) return -1;
        dx *= 2;
        dy *= 2;
    }

    // Level 0 in sixteenths, from twice the level-1 displacement.
    i32 dx16 = 16 * dx, dy16 = 16 * dy;
    auto allowed = [&](i32 ax, i32 ay) {
        const i32 qx = 16 * x0 + ax, qy = 16 * y0 + ay;
        return qx >= 48 && qx / 16 < W - 3 && qy >= 48 && qy / 16 <= H - 3;
    };
    TrkTensor g;
    if (trkWindowSums(fromGx[0], fromGy[0], x0, y0, halfWindow, &g) == 0) return -1;
    double det;
    if (!det2(g, &det)) return -1;
    const double ixx = g.yy / det, ixy = -g.xy / det, iyy = g.xx / det;
    for (int it = 0; it < kIterations && allowed(dx16, dy16); ++it) {
        double bx, by;
        if (!fineMismatch(from[0], fromGx[0], fromGy[0], to[0], x0, y0, dx16, dy16, halfWindow,
                          &bx, &by))
            return -1;
        const double u = ixx * bx + ixy * by;
        const double v = ixy * bx + iyy * by;
        dx16 += pln::cvtF64ToI32(16.0 * u + 0.5);
        dy16 += pln::cvtF64ToI32(16.0 * v + 0.5);
        if (std::fabs(u) < 0.04 && std::fabs(v) < 0.04) break;
    }
    if (!allowed(dx16, dy16)) return -1;
    out->x = x + static_cast<float>(dx16) / 16.0f;
    out->y = y + static_cast<float>(dy16) / 16.0f;
    return 0;
}

int trkTrackPoints(TrkImage* const* from, TrkImage* const* fromGx, TrkImage* const* fromGy,
                   TrkImage* const* to, i32 levels, i32 halfWindow, const TrkPoint* in,
                   i32 count, TrkPoint* out, i32* results, u8* status) {
    if (!from || !fromGx || !fromGy || !to || !in || !out || !results || !status)
        return PLN_ERR_ARG;
    for (i32 l = 0; l < levels; ++l)
        if (!from[l] || !fromGx[l] || !fromGy[l] || !to[l]) return PLN_ERR_ARG;
    for (i32 i = 0; i < count; ++i) {
        results[i] = trkTrackPoint(from, fromGx, fromGy, to, levels, halfWindow, in[i].x, in[i].y,
                                   &out[i]);
        status[i] = results[i] == 0 ? 1 : 0;
    }
    return 0;
}
