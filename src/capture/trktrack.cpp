// Point tracker: pyramidal Lucas-Kanade tracking of one point, integer
// displacements on the coarse levels and sixteenths of a pixel on level 0.
#include <cmath>

#include "numeric.h"
#include "simd.h"
#include "tracker.h"

namespace {

const int kIterations = 10;
int gPlainOnly = 0;  // test hook: the plain loops only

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
bool fineMismatch(const TrkImage* from, const TrkImage* gx, const TrkImage* gy, const TrkImage* to,
                  i32 px, i32 py, i32 dx16, i32 dy16, i32 half, double* bx, double* by) {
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

// The from-window of one level as 16-bit lanes, two vectors a row, the
// lanes past the window's width zero in the gradients (so they add
// nothing). Only made when the whole window lies inside the level.
const i32 kLanes = 16;
const i32 kMaxPatchHalf = 7;
struct Patch {
    i32 half;
    i16 f[2 * kMaxPatchHalf + 1][kLanes];
    i16 gx[2 * kMaxPatchHalf + 1][kLanes];
    i16 gy[2 * kMaxPatchHalf + 1][kLanes];
};

// Lanes [0, n) all ones, the rest zero, as 16 i16 lanes.
struct LaneMask {
    i16 m[kLanes];
};

// The 16 bytes at p as i16 lanes, unsigned or sign-extended, the lanes at or
// past n zeroed by mask.
inline void widenMasked(const u8* p, const i16* mask, bool isSigned, i16* out) {
    using namespace pln;
    const V8x16 v = vLoad8x16(p);
    VS16x8 lo, hi;
    if (isSigned) {
        const V8x16x2 z = vZip8x16(v, v);  // each byte twice: b | b << 8
        lo = vShrS16x8<8>(vAsS16x8(z.val[0]));
        hi = vShrS16x8<8>(vAsS16x8(z.val[1]));
    } else {
        lo = vAsS16x8(vWidenLow8x16(v));
        hi = vAsS16x8(vWidenHigh8x16(v));
    }
    const VS16x8 m0 = vLoadS16x8(mask), m1 = vLoadS16x8(mask + 8);
    vStoreS16x8(out, vAsS16x8(vAnd8x16(vAs8x16(lo), vAs8x16(m0))));
    vStoreS16x8(out + 8, vAsS16x8(vAnd8x16(vAs8x16(hi), vAs8x16(m1))));
}

bool makePatch(const TrkImage* from, const TrkImage* gx, const TrkImage* gy, i32 px, i32 py,
               i32 half, Patch* p) {
    if (gPlainOnly || half > kMaxPatchHalf || px < half || py < half || px + half >= from->width ||
        py + half >= from->height)
        return false;
    p->half = half;
    const i32 n = 2 * half + 1;
    LaneMask mask;
    for (i32 i = 0; i < kLanes; ++i) mask.m[i] = static_cast<i16>(i < n ? -1 : 0);
    // Rows whose 16 bytes lie inside the image buffers load as vectors.
    auto readable = [&](const TrkImage* im, i32 row) {
        return i64{row} * im->pitch + px - half + kLanes <= i64{im->pitch} * im->height;
    };
    for (i32 j = 0; j < n; ++j) {
        const i32 row = py - half + j;
        const u8* f = from->pixels + i64{row} * from->pitch + px - half;
        const i8* ggx = reinterpret_cast<const i8*>(gx->pixels) + i64{row} * gx->pitch + px - half;
        const i8* ggy = reinterpret_cast<const i8*>(gy->pixels) + i64{row} * gy->pitch + px - half;
        if (readable(from, row) && readable(gx, row) && readable(gy, row)) {
            widenMasked(f, mask.m, false, p->f[j]);
            widenMasked(reinterpret_cast<const u8*>(ggx), mask.m, true, p->gx[j]);
            widenMasked(reinterpret_cast<const u8*>(ggy), mask.m, true, p->gy[j]);
            continue;
        }
        for (i32 i = 0; i < kLanes; ++i) {
            p->f[j][i] = static_cast<i16>(i < n ? f[i] : 0);
            p->gx[j][i] = static_cast<i16>(i < n ? ggx[i] : 0);
            p->gy[j][i] = static_cast<i16>(i < n ? ggy[i] : 0);
        }
    }
    return true;
}

inline i32 laneSum(pln::VS32x4 a) {
    i32 l[4];
    pln::vStoreS32x4(l, a);
    return l[0] + l[1] + l[2] + l[3];
}

// trkWindowSums over a whole window, from the patch.
void patchSums(const Patch& p, TrkTensor* g) {
    using namespace pln;
    const i32 n = 2 * p.half + 1;
    VS32x4 xx = vDupS32x4(0), xy = vDupS32x4(0), yy = vDupS32x4(0);
    for (i32 j = 0; j < n; ++j)
        for (int k = 0; k < 2; ++k) {
            const VS16x8 gx = vLoadS16x8(p.gx[j] + 8 * k), gy = vLoadS16x8(p.gy[j] + 8 * k);
            xx = vAddS32x4(xx, vDotPairS16x8(gx, gx));
            xy = vAddS32x4(xy, vDotPairS16x8(gx, gy));
            yy = vAddS32x4(yy, vDotPairS16x8(gy, gy));
        }
    const i32 cnt = n * n;
    g->xx = static_cast<double>(laneSum(xx)) / cnt;
    g->xy = static_cast<double>(laneSum(xy)) / cnt;
    g->yy = static_cast<double>(laneSum(yy)) / cnt;
}

// coarseMismatch over a whole window, the to-window at (tx, ty) inside the
// level with 16 readable columns: the same sums in vector lanes.
void coarseMismatchPatch(const Patch& p, const TrkImage* to, i32 tx, i32 ty, double* bx,
                         double* by) {
    using namespace pln;
    const i32 half = p.half, n = 2 * half + 1;
    VS32x4 ax = vDupS32x4(0), ay = vDupS32x4(0);
    for (i32 j = 0; j < n; ++j) {
        const V8x16 t = vLoad8x16(to->pixels + (ty - half + j) * to->pitch + tx - half);
        const VS16x8 e0 = vSubS16x8(vLoadS16x8(p.f[j]), vAsS16x8(vWidenLow8x16(t)));
        const VS16x8 e1 = vSubS16x8(vLoadS16x8(p.f[j] + 8), vAsS16x8(vWidenHigh8x16(t)));
        ax = vAddS32x4(ax, vAddS32x4(vDotPairS16x8(e0, vLoadS16x8(p.gx[j])),
                                     vDotPairS16x8(e1, vLoadS16x8(p.gx[j] + 8))));
        ay = vAddS32x4(ay, vAddS32x4(vDotPairS16x8(e0, vLoadS16x8(p.gy[j])),
                                     vDotPairS16x8(e1, vLoadS16x8(p.gy[j] + 8))));
    }
    const double cnt = static_cast<double>(n * n);
    *bx = laneSum(ax) / cnt;
    *by = laneSum(ay) / cnt;
}

// One row of the to-window blended across: (16 - fx) a[i] + fx a[i + 1] for
// the 16 lanes at a (17 readable bytes).
inline void blendAcross(const u8* a, pln::V16x8 wl, pln::V16x8 wr, pln::V16x8* lo, pln::V16x8* hi) {
    using namespace pln;
    const V8x16 l = vLoad8x16(a), r = vLoad8x16(a + 1);
    *lo = vMla16x8(vMul16x8(vWidenLow8x16(l), wl), vWidenLow8x16(r), wr);
    *hi = vMla16x8(vMul16x8(vWidenHigh8x16(l), wl), vWidenHigh8x16(r), wr);
}

// fineMismatch over a whole window, the bilinear to-window at (ix, iy) with
// 17 readable columns and the row below. The sample s = 256 sh + sl fits 16
// bits, so 256 f - s = 256 (f - sh) - sl: two products of 16-bit lanes. The
// sample is (16 - fy) h(row) + fy h(row below) of the rows blended across,
// the same integer as the four-weight sum; each row's blend serves twice.
void fineMismatchPatch(const Patch& p, const TrkImage* to, i32 ix, i32 iy, i32 fx, i32 fy,
                       double* bx, double* by) {
    using namespace pln;
    const i32 half = p.half, n = 2 * half + 1;
    const V16x8 wl = vDup16x8(static_cast<u16>(16 - fx)), wr = vDup16x8(static_cast<u16>(fx));
    const V16x8 wt = vDup16x8(static_cast<u16>(16 - fy)), wb = vDup16x8(static_cast<u16>(fy));
    VS32x4 hx = vDupS32x4(0), hy = vDupS32x4(0), lx = vDupS32x4(0), ly = vDupS32x4(0);
    const u8* t = to->pixels + (iy - half) * to->pitch + ix - half;
    V16x8 top[2], bot[2];
    blendAcross(t, wl, wr, &top[0], &top[1]);
    for (i32 j = 0; j < n; ++j) {
        t += to->pitch;
        blendAcross(t, wl, wr, &bot[0], &bot[1]);
        for (int k = 0; k < 2; ++k) {
            const V16x8 sm = vMla16x8(vMul16x8(top[k], wt), bot[k], wb);
            const V16x8 sh = vShr16x8<8>(sm);
            const VS16x8 sl = vAsS16x8(vSub16x8(sm, vShl16x8<8>(sh)));
            const VS16x8 d = vSubS16x8(vLoadS16x8(p.f[j] + 8 * k), vAsS16x8(sh));
            const VS16x8 gx = vLoadS16x8(p.gx[j] + 8 * k), gy = vLoadS16x8(p.gy[j] + 8 * k);
            hx = vAddS32x4(hx, vDotPairS16x8(d, gx));
            hy = vAddS32x4(hy, vDotPairS16x8(d, gy));
            lx = vAddS32x4(lx, vDotPairS16x8(sl, gx));
            ly = vAddS32x4(ly, vDotPairS16x8(sl, gy));
            top[k] = bot[k];
        }
    }
    const i32 sx = 256 * laneSum(hx) - laneSum(lx), sy = 256 * laneSum(hy) - laneSum(ly);
    const double cnt = 256.0 * (n * n);
    *bx = sx / cnt;
    *by = sy / cnt;
}

inline bool insideCoarse(i32 x, i32 y, const TrkImage* im) {
    return x >= 1 && x < im->width - 1 && y >= 1 && y < im->height;
}

}  // namespace

#if defined(PLN_TEST_HOOKS)
void trkSetPlainTrackForTest(int plain) { gPlainOnly = plain; }
#endif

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
    if (levels < 1 || levels > TRK_MAX_GRAD_LEVELS) return -1;
    const i32 W = from[0]->width, H = from[0]->height;
    const i32 x0 = pln::cvtRoundF32ToI32(x), y0 = pln::cvtRoundF32ToI32(y);
    if (x0 < 2 || y0 < 2 || x0 >= W - 2 || y0 > H - 2) return -1;

    // Coarse levels: integer displacement, doubled from level to level.
    i32 dx = 0, dy = 0;
    for (i32 L = levels - 1; L >= 1; --L) {
        const i32 px = x0 >> L, py = y0 >> L;
        Patch patch;
        const bool whole = makePatch(from[L], fromGx[L], fromGy[L], px, py, halfWindow, &patch);
        TrkTensor g;
        if (whole)
            patchSums(patch, &g);
        else if (trkWindowSums(fromGx[L], fromGy[L], px, py, halfWindow, &g) == 0)
            return -1;
        double det;
        const bool invertible = det2(g, &det);
        for (int it = 0; it < kIterations; ++it) {
            double bx, by;
            const i32 tx = px + dx, ty = py + dy;
            if (whole && tx >= halfWindow && ty >= halfWindow && ty + halfWindow < to[L]->height &&
                tx - halfWindow + kLanes <= to[L]->width) {
                coarseMismatchPatch(patch, to[L], tx, ty, &bx, &by);
            } else if (!coarseMismatch(from[L], fromGx[L], fromGy[L], to[L], px, py, dx, dy,
                                       halfWindow, &bx, &by)) {
                return -1;
            }
            if (!invertible) return -1;
            const double u = (g.yy * bx - g.xy * by) / det;
            const double v = (g.xx * by - g.xy * bx) / det;
            dx = pln::cvtRoundF64ToI32(dx + u);
            dy = pln::cvtRoundF64ToI32(dy + v);
            if ((std::fabs(u) < 0.4 && std::fabs(v) < 0.4) ||
                !insideCoarse(px + dx, py + dy, to[L]))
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
    Patch patch;
    const bool whole = makePatch(from[0], fromGx[0], fromGy[0], x0, y0, halfWindow, &patch);
    TrkTensor g;
    if (whole)
        patchSums(patch, &g);
    else if (trkWindowSums(fromGx[0], fromGy[0], x0, y0, halfWindow, &g) == 0)
        return -1;
    double det;
    if (!det2(g, &det)) return -1;
    const double ixx = g.yy / det, ixy = -g.xy / det, iyy = g.xx / det;
    for (int it = 0; it < kIterations && allowed(dx16, dy16); ++it) {
        double bx, by;
        const i32 qx = 16 * x0 + dx16, qy = 16 * y0 + dy16;
        const i32 ix = qx >> 4, iy = qy >> 4;
        if (whole && ix >= halfWindow && iy >= halfWindow && iy + halfWindow + 1 < to[0]->height &&
            ix - halfWindow + kLanes + 1 <= to[0]->width) {
            fineMismatchPatch(patch, to[0], ix, iy, qx & 15, qy & 15, &bx, &by);
        } else if (!fineMismatch(from[0], fromGx[0], fromGy[0], to[0], x0, y0, dx16, dy16,
                                 halfWindow, &bx, &by)) {
            return -1;
        }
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
                   TrkImage* const* to, i32 levels, i32 halfWindow, const TrkPoint* in, i32 count,
                   TrkPoint* out, i32* results, u8* status) {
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
