// Point tracker: minimum-eigenvalue corners picked per grid cell, in an order
// that depends on the direction the content moves.
#include <algorithm>
#include <cmath>

#include "numeric.h"
#include "simd.h"
#include "tracker.h"
#include "vzbase.h"

namespace {

// Entry k: the row (0..3) and the column pair (0..3) of the k-th cell pair.
const u8 kRows[5][16] = {
    {2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3, 0, 0, 0, 0},
    {2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3, 0, 0, 0, 0},
    {3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3},
    {1, 1, 2, 2, 0, 0, 3, 3, 1, 1, 2, 2, 0, 0, 3, 3},
};
const u8 kPairs[5][16] = {
    {2, 1, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 2, 1, 3, 0},
    {2, 1, 0, 3, 1, 2, 0, 3, 1, 2, 0, 3, 2, 1, 3, 0},
    {1, 2, 0, 3, 1, 2, 0, 3, 1, 2, 0, 3, 1, 2, 0, 3},
    {1, 2, 0, 3, 1, 2, 0, 3, 1, 2, 0, 3, 1, 2, 0, 3},
    {1, 2, 1, 2, 1, 2, 1, 2, 0, 3, 0, 3, 0, 3, 0, 3},
};

inline i32 absI(i32 v) { return v < 0 ? -v : v; }
inline i32 clampI(i32 v, i32 lo, i32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

i32 trkNonMax(i32 a, i32 b, i32 c) {
    if (a < TRK_CORNER_THRESHOLD || c < TRK_CORNER_THRESHOLD) return 0;
    const i32 d = absI(a - c), e = absI(2 * b);
    const i32 u = d > e ? d : e, v = d > e ? e : d;
    const i32 q = (53 * u < 128 * v) ? (217 * u + 145 * v + 255) / 256 : u + (51 * v + 255) / 256;
    const i32 sum = a + c;
    const i32 resp = (sum - (q < sum ? q : sum)) / 2;
    return resp >= TRK_CORNER_THRESHOLD ? resp : 0;
}

void trkCornerScoreScalar(const TrkImage* gx, const TrkImage* gy, i32 x0, i32 y0, i32 w, i32 h,
                          i32* resp, i32* rowBuf) {
    // Three rows of the products gx^2, gx gy, gy^2 (slot = region row % 3),
    // each with one repeated column on either side.
    const i32 stride = w + 2;
    auto slot = [&](i32 row, i32 ch) { return rowBuf + (3 * (row % 3) + ch) * stride + 1; };
    auto fill = [&](i32 row) {
        const i8* px = reinterpret_cast<const i8*>(gx->pixels) + (y0 + row) * gx->pitch + x0;
        const i8* py = reinterpret_cast<const i8*>(gy->pixels) + (y0 + row) * gy->pitch + x0;
        i32* a = slot(row, 0);
        i32* b = slot(row, 1);
        i32* c = slot(row, 2);
        for (i32 x = 0; x < w; ++x) {
            a[x] = px[x] * px[x];
            b[x] = px[x] * py[x];
            c[x] = py[x] * py[x];
        }
        a[-1] = a[0], b[-1] = b[0], c[-1] = c[0];
        a[w] = a[w - 1], b[w] = b[w - 1], c[w] = c[w - 1];
    };
    fill(0);
    if (h > 1) fill(1);
    for (i32 y = 0; y < h; ++y) {
        if (y + 1 < h && y >= 1) fill(y + 1);
        const i32 rows[3] = {clampI(y - 1, 0, h - 1), y, clampI(y + 1, 0, h - 1)};
        i32* out = resp + y * w;
        for (i32 x = 0; x < w; ++x) {
            i32 s[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k)
                for (int ch = 0; ch < 3; ++ch) {
                    const i32* p = slot(rows[k], ch);
                    s[ch] += p[x - 1] + p[x] + p[x + 1];
                }
            out[x] = trkNonMax(s[0], s[1], s[2]);
        }
    }
}

namespace {

using namespace pln;

// Eight signed bytes as i16 lanes.
inline VS16x8 loadS8(const i8* p) {
    const V16x8 w = vWiden8x8(vLoad8x8(reinterpret_cast<const u8*>(p)));
    return vSubS16x8(vAsS16x8(w), vAsS16x8(vShl16x8<8>(vShr16x8<7>(w))));
}

// trkNonMax on four lanes.
__attribute__((always_inline)) inline VS32x4 nonMax4(VS32x4 a, VS32x4 b, VS32x4 c) {
    const VS32x4 th = vDupS32x4(TRK_CORNER_THRESHOLD - 1);
    const VS32x4 d = vAbsS32x4(vSubS32x4(a, c)), e = vAbsS32x4(vAddS32x4(b, b));
    const VS32x4 u = vMaxS32x4(d, e), v = vSubS32x4(vAddS32x4(d, e), u);
    const VS32x4 q1 = vShrS32x4<8>(vAddS32x4(
        vAddS32x4(vMulS32x4(u, vDupS32x4(217)), vMulS32x4(v, vDupS32x4(145))), vDupS32x4(255)));
    const VS32x4 q2 =
        vAddS32x4(u, vShrS32x4<8>(vAddS32x4(vMulS32x4(v, vDupS32x4(51)), vDupS32x4(255))));
    const V32x4 steep = vCmpGtS32x4(vMulS32x4(v, vDupS32x4(128)), vMulS32x4(u, vDupS32x4(53)));
    const VS32x4 q = vSelectS32x4(steep, q1, q2);
    const VS32x4 sum = vAddS32x4(a, c);
    const VS32x4 resp = vShrS32x4<1>(vSubS32x4(sum, vMinS32x4(q, sum)));
    const V8x16 keep = vAnd8x16(vAnd8x16(vAs8x16(vCmpGtS32x4(a, th)), vAs8x16(vCmpGtS32x4(c, th))),
                                vAs8x16(vCmpGtS32x4(resp, th)));
    return vAsS32x4(vAs32x4(vAnd8x16(vAs8x16(vAs32x4(resp)), keep)));
}

// Lanes 1..3 of a then lane 0 of b (N = 1), or lane 3 of a then lanes 0..2
// of b (N = 3).
template <int N> inline VS32x4 extS32(VS32x4 a, VS32x4 b) {
    return vAsS32x4(vAs32x4(vExt8x16<4 * N>(vAs8x16(vAs32x4(a)), vAs8x16(vAs32x4(b)))));
}

// Four responses from the window sums; most of a photograph is flat or an
// edge: as q >= |2B|, the response stays below the threshold unless
// A + C - |2B| > 217.
__attribute__((always_inline)) inline void emit4(i32* out, VS32x4 a, VS32x4 b, VS32x4 c) {
    const VS32x4 th = vDupS32x4(TRK_CORNER_THRESHOLD - 1);
    const VS32x4 th2 = vDupS32x4(2 * TRK_CORNER_THRESHOLD - 1);
    const VS32x4 b2x = vAbsS32x4(vAddS32x4(b, b));
    const V8x16 may = vAnd8x16(vAnd8x16(vAs8x16(vCmpGtS32x4(a, th)), vAs8x16(vCmpGtS32x4(c, th))),
                               vAs8x16(vCmpGtS32x4(vSubS32x4(vAddS32x4(a, c), b2x), th2)));
    vStoreS32x4(out, vAny32x4(vAs32x4(may)) ? nonMax4(a, b, c) : vDupS32x4(0));
}

}  // namespace

void trkCornerScore(const TrkImage* gx, const TrkImage* gy, i32 x0, i32 y0, i32 w, i32 h, i32* resp,
                    i32* rowBuf) {
    // A ring of four rows of the horizontal 3-sums of gx^2, gx gy, gy^2
    // (slot = row % 4, edges repeated), the products kept in registers; the
    // output rows go in pairs that share the sum of their middle two rows.
    auto slot = [&](i32 row, i32 ch) { return rowBuf + (3 * (row & 3) + ch) * w; };
    auto fill = [&](i32 row) {
        const i8* px = reinterpret_cast<const i8*>(gx->pixels) + (y0 + row) * gx->pitch + x0;
        const i8* py = reinterpret_cast<const i8*>(gy->pixels) + (y0 + row) * gy->pitch + x0;
        i32* const o[3] = {slot(row, 0), slot(row, 1), slot(row, 2)};
        // The products left of the block, in lane 3.
        VS32x4 left[3] = {vDupS32x4(px[0] * px[0]), vDupS32x4(px[0] * py[0]),
                          vDupS32x4(py[0] * py[0])};
        i32 x = 0;
        for (; x + 8 <= w; x += 8) {
            const VS16x8 u = loadS8(px + x), v = loadS8(py + x);
            const VS32x4 lo[3] = {vMullLowS16x8(u, u), vMullLowS16x8(u, v), vMullLowS16x8(v, v)};
            const VS32x4 hi[3] = {vMullHighS16x8(u, u), vMullHighS16x8(u, v), vMullHighS16x8(v, v)};
            const i32 xr = x + 8 < w ? x + 8 : w - 1;  // the products right of the block
            const i8 ur = px[xr], vr = py[xr];
            const VS32x4 right[3] = {vDupS32x4(ur * ur), vDupS32x4(ur * vr), vDupS32x4(vr * vr)};
            for (int ch = 0; ch < 3; ++ch) {
                vStoreS32x4(o[ch] + x, vAddS32x4(vAddS32x4(extS32<3>(left[ch], lo[ch]), lo[ch]),
                                                 extS32<1>(lo[ch], hi[ch])));
                vStoreS32x4(o[ch] + x + 4, vAddS32x4(vAddS32x4(extS32<3>(lo[ch], hi[ch]), hi[ch]),
                                                     extS32<1>(hi[ch], right[ch])));
                left[ch] = hi[ch];
            }
        }
        for (; x < w; ++x) {
            const i32 xl = x > 0 ? x - 1 : 0, xr = x + 1 < w ? x + 1 : w - 1;
            const i8 ul = px[xl], u = px[x], ur = px[xr], vl = py[xl], v = py[x], vr = py[xr];
            o[0][x] = ul * ul + u * u + ur * ur;
            o[1][x] = ul * vl + u * v + ur * vr;
            o[2][x] = vl * vl + v * v + vr * vr;
        }
    };
    i32 filled = 0;  // rows 0..filled-1 are in the ring
    for (i32 y = 0; y < h; y += 2) {
        const i32 last = y + 2 < h ? y + 2 : h - 1;
        for (; filled <= last; ++filled) fill(filled);
        const i32 r0 = y > 0 ? y - 1 : 0, r2 = y + 1 < h ? y + 1 : h - 1;
        i32* out = resp + y * w;
        if (y + 1 < h) {
            // Rows y and y + 1: (y - 1) + P and P + (y + 2), P = y + (y + 1).
            const i32* p0[3] = {slot(r0, 0), slot(r0, 1), slot(r0, 2)};
            const i32* p1[3] = {slot(y, 0), slot(y, 1), slot(y, 2)};
            const i32* p2[3] = {slot(r2, 0), slot(r2, 1), slot(r2, 2)};
            const i32* p3[3] = {slot(last, 0), slot(last, 1), slot(last, 2)};
            i32* out2 = out + w;
            i32 x = 0;
            for (; x + 4 <= w; x += 4) {
                VS32x4 s0[3], s1[3];
                for (int ch = 0; ch < 3; ++ch) {
                    const VS32x4 mid = vAddS32x4(vLoadS32x4(p1[ch] + x), vLoadS32x4(p2[ch] + x));
                    s0[ch] = vAddS32x4(vLoadS32x4(p0[ch] + x), mid);
                    s1[ch] = vAddS32x4(mid, vLoadS32x4(p3[ch] + x));
                }
                emit4(out + x, s0[0], s0[1], s0[2]);
                emit4(out2 + x, s1[0], s1[1], s1[2]);
            }
            for (; x < w; ++x) {
                i32 s0[3], s1[3];
                for (int ch = 0; ch < 3; ++ch) {
                    const i32 mid = p1[ch][x] + p2[ch][x];
                    s0[ch] = p0[ch][x] + mid;
                    s1[ch] = mid + p3[ch][x];
                }
                out[x] = trkNonMax(s0[0], s0[1], s0[2]);
                out2[x] = trkNonMax(s1[0], s1[1], s1[2]);
            }
        } else {
            // The last row of an odd height: (y - 1) + y + y.
            const i32 *a0 = slot(r0, 0), *a1 = slot(y, 0);
            const i32 *b0 = slot(r0, 1), *b1 = slot(y, 1);
            const i32 *c0 = slot(r0, 2), *c1 = slot(y, 2);
            i32 x = 0;
            for (; x + 4 <= w; x += 4) {
                const VS32x4 a = vLoadS32x4(a1 + x), b = vLoadS32x4(b1 + x), c = vLoadS32x4(c1 + x);
                emit4(out + x, vAddS32x4(vAddS32x4(vLoadS32x4(a0 + x), a), a),
                      vAddS32x4(vAddS32x4(vLoadS32x4(b0 + x), b), b),
                      vAddS32x4(vAddS32x4(vLoadS32x4(c0 + x), c), c));
            }
            for (; x < w; ++x)
                out[x] = trkNonMax(a0[x] + 2 * a1[x], b0[x] + 2 * b1[x], c0[x] + 2 * c1[x]);
        }
    }
}

i32 trkNextMax(const i32* resp, i32 w, i32 h, i32* x, i32* y) {
    // The largest value first, then its first position in row order.
    const i32 n = w * h;
    VS32x4 m = vDupS32x4(0);
    i32 k = 0;
    for (; k + 4 <= n; k += 4) m = vMaxS32x4(m, vLoadS32x4(resp + k));
    i32 lanes[4];
    vStoreS32x4(lanes, m);
    i32 best = 0;
    for (int i = 0; i < 4; ++i) best = lanes[i] > best ? lanes[i] : best;
    for (; k < n; ++k) best = resp[k] > best ? resp[k] : best;
    *x = *y = 0;
    if (best <= 0) return 0;
    // No value exceeds best: v > best - 1 holds only where v == best.
    const VS32x4 below = vDupS32x4(best - 1);
    k = 0;
    while (k + 4 <= n && !vAny32x4(vCmpGtS32x4(vLoadS32x4(resp + k), below))) k += 4;
    while (resp[k] != best) ++k;
    *x = k % w;
    *y = k / w;
    return best;
}

namespace {

const i32 kRowMaxRows = 1024;  // cells this tall or less keep row maxima

i32 rowMax(const i32* row, i32 w) {
    VS32x4 m = vDupS32x4(0);
    i32 i = 0;
    for (; i + 4 <= w; i += 4) m = vMaxS32x4(m, vLoadS32x4(row + i));
    i32 l[4];
    vStoreS32x4(l, m);
    i32 best = l[0] > l[1] ? l[0] : l[1];
    best = best > l[2] ? best : l[2];
    best = best > l[3] ? best : l[3];
    for (; i < w; ++i) best = row[i] > best ? row[i] : best;
    return best;
}

}  // namespace

i32 trkTopCorners(i32* resp, i32 w, i32 h, i32 n, i32 r, i32 ox, i32 oy, i32* xs, i32* ys) {
    // The maxima of the rows, kept up to date as responses are cleared, find
    // the next maximum (first in row order) without a scan of the map.
    i32 maxima[kRowMaxRows];
    const bool rows = h <= kRowMaxRows && w > 0;
    if (rows)
        for (i32 j = 0; j < h; ++j) maxima[j] = rowMax(resp + j * w, w);
    i32 found = 0;
    for (i32 k = 0; k < n; ++k) {
        i32 x, y;
        if (rows) {
            i32 best = 0;
            y = 0;
            for (i32 j = 0; j < h; ++j)
                if (maxima[j] > best) best = maxima[j], y = j;
            if (best == 0) break;
            for (x = 0; resp[y * w + x] != best; ++x) {
            }
        } else if (trkNextMax(resp, w, h, &x, &y) == 0) {
            break;
        }
        xs[found] = x;
        ys[found] = y;
        ++found;
        resp[y * w + x] = 0;
        // Every response closer than r: per row the span |dx| <= s with
        // dx^2 < r^2 - dy^2.
        for (i32 j = clampI(y - r + 1, 0, h - 1); j <= clampI(y + r - 1, 0, h - 1); ++j) {
            const i32 room = r * r - (j - y) * (j - y);
            if (room > 0) {
                i32 s = pln::cvtF64ToI32(std::sqrt(static_cast<double>(room)));
                while (s * s >= room) --s;
                while ((s + 1) * (s + 1) < room) ++s;
                const i32 a = clampI(x - s, 0, w - 1), b = clampI(x + s, 0, w - 1);
                std::fill(resp + j * w + a, resp + j * w + b + 1, 0);
            }
            if (rows) maxima[j] = rowMax(resp + j * w, w);
        }
        if (rows) maxima[y] = rowMax(resp + y * w, w);
    }
    for (i32 k = 0; k < found; ++k) {
        xs[k] += ox;
        ys[k] += oy;
    }
    return found;
}

void trkPickFromScores(i32* resp, i32 x0, i32 y0, i32 cw, i32 ch, i32 r, TrkPoint* points,
                       i32* count) {
    i32 xs[2], ys[2];
    const i32 n = trkTopCorners(resp, cw, ch, 2, r, x0, y0, xs, ys);
    for (i32 k = 0; k < n && *count < TRK_MAX_POINTS; ++k) {
        bool near = false;
        for (i32 p = 0; p < *count && !near; ++p) {
            const i32 dx = pln::cvtF32ToI32(points[p].x - static_cast<float>(xs[k]));
            const i32 dy = pln::cvtF32ToI32(points[p].y - static_cast<float>(ys[k]));
            near = dx * dx + dy * dy < r * r;
        }
        if (near) continue;
        points[*count].x = static_cast<float>(xs[k]);
        points[*count].y = static_cast<float>(ys[k]);
        ++*count;
    }
}

void trkPickCorners(const TrkPyramid* pyr, i32 x0, i32 y0, i32 cw, i32 ch, i32 r, i32* resp,
                    i32* rowBuf, TrkPoint* points, i32* count) {
    trkCornerScore(pyr->gradX[0], pyr->gradY[0], x0, y0, cw, ch, resp, rowBuf);
    trkPickFromScores(resp, x0, y0, cw, ch, r, points, count);
}

void trkGridLayout(i32 W, i32 H, i32* mx, i32* my, i32* cw, i32* ch, i32* r) {
    *mx = (H > 0 && static_cast<double>(W) / H <= 1.8) ? W / 10 : W / 10 - W / 20;
    *my = H / 12;
    *cw = (W - 2 * *mx) / 8;
    *ch = (H - 2 * *my) / 4;
    *r = (*cw < *ch ? *cw : *ch) / 2;
}

namespace {

const int kScoreBatch = 5;  // cells whose responses are computed at once: 4 on a pool, 1 here

struct CellTask {
    const TrkPyramid* pyr;
    i32 x0, y0, cw, ch;
    i32* resp;
    i32* rowBuf;
};

void* scoreCell(void* arg) {
    CellTask* c = static_cast<CellTask*>(arg);
    trkCornerScore(c->pyr->gradX[0], c->pyr->gradY[0], c->x0, c->y0, c->cw, c->ch, c->resp,
                   c->rowBuf);
    return nullptr;
}

}  // namespace

void trkDetectGrid(MemMgr mgr, const TrkPyramid* pyr, TrkPoint* points, i32* count,
                   i32 directionMode) {
    trkDetectGridPool(mgr, pyr, points, count, directionMode, nullptr);
}

void trkDetectGridPool(MemMgr mgr, const TrkPyramid* pyr, TrkPoint* points, i32* count,
                       i32 directionMode, ThreadPool* pool) {
    if (!pyr || !points || !count || !pyr->gradX[0] || !pyr->gradY[0]) return;
    if (*count >= TRK_MAX_POINTS) return;
    const i32 W = pyr->gradX[0]->width, H = pyr->gradX[0]->height;
    if (W < 1 || H < 1) return;
    i32 mx, my, cw, ch, r;
    trkGridLayout(W, H, &mx, &my, &cw, &ch, &r);
    if (cw < 1 || ch < 1) return;

    // One response map and row buffer per cell of a batch.
    i32 batch = pool ? kScoreBatch : 1;
    const i64 respInts = i64{cw} * ch, rowInts = 12 * i64{cw + 2};
    const i64 cellBytes = (respInts + rowInts) * i64{sizeof(i32)};
    i32* work = static_cast<i32*>(VzMemAlloc(mgr, batch * cellBytes));
    if (!work && batch > 1) {
        batch = 1;  // short of memory: one cell at a time, as without a pool
        work = static_cast<i32*>(VzMemAlloc(mgr, cellBytes));
    }
    if (!work) return;

    // The cells in visiting order: entry k covers columns 2p and 2p + 1.
    const int t = (directionMode >= 0 && directionMode <= 3) ? directionMode : 4;
    CellTask cells[32];
    for (int k = 0; k < 16; ++k)
        for (int c = 0; c < 2; ++c) {
            CellTask& e = cells[2 * k + c];
            e.pyr = pyr;
            e.x0 = mx + (2 * kPairs[t][k] + c) * cw;
            e.y0 = my + kRows[t][k] * ch;
            e.cw = cw;
            e.ch = ch;
        }
    for (int first = 0; first < 32 && *count < TRK_MAX_POINTS; first += batch) {
        void* args[kScoreBatch];
        const int n = 32 - first < batch ? 32 - first : batch;
        for (int i = 0; i < n; ++i) {
            CellTask& e = cells[first + i];
            e.resp = work + i * (respInts + rowInts);
            e.rowBuf = e.resp + respInts;
            args[i] = &e;
        }
        if (batch > 1) {
            // The first cell is scored here while the pool scores the
            // others; a cell the pool refuses or loses is scored here too.
            i32 ids[kScoreBatch];
            for (int i = 1; i < n; ++i)
                if ((ids[i] = tpSubmit(pool, scoreCell, args[i])) < 0) scoreCell(args[i]);
            scoreCell(args[0]);
            for (int i = 1; i < n; ++i)
                if (ids[i] >= 0 && tpWait(pool, static_cast<u32>(ids[i])) != 0) scoreCell(args[i]);
        } else {
            for (int i = 0; i < n; ++i) scoreCell(args[i]);
        }
        for (int i = 0; i < n && *count < TRK_MAX_POINTS; ++i) {
            const CellTask& e = cells[first + i];
            trkPickFromScores(e.resp, e.x0, e.y0, cw, ch, r, points, count);
        }
    }
    VzMemFree(mgr, work);
}
