// Point tracker: minimum-eigenvalue corners picked per grid cell, in an order
// that depends on the direction the content moves.
#include "numeric.h"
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

void trkCornerScore(const TrkImage* gx, const TrkImage* gy, i32 x0, i32 y0, i32 w, i32 h,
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
            const i32 u = px[x], v = py[x];
            a[x] = u * u;
            b[x] = u * v;
            c[x] = v * v;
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

i32 trkNextMax(const i32* resp, i32 w, i32 h, i32* x, i32* y) {
    i32 best = 0, bx = 0, by = 0;
    for (i32 j = 0; j < h; ++j)
        for (i32 i = 0; i < w; ++i)
            if (resp[j * w + i] > best) best = resp[j * w + i], bx = i, by = j;
    *x = bx;
    *y = by;
    return best;
}

i32 trkTopCorners(i32* resp, i32 w, i32 h, i32 n, i32 r, i32 ox, i32 oy, i32* xs, i32* ys) {
    i32 found = 0;
    for (i32 k = 0; k < n; ++k) {
        i32 x, y;
        if (trkNextMax(resp, w, h, &x, &y) == 0) break;
        xs[found] = x;
        ys[found] = y;
        ++found;
        resp[y * w + x] = 0;
        for (i32 j = clampI(y - r + 1, 0, h - 1); j <= clampI(y + r - 1, 0, h - 1); ++j)
            for (i32 i = clampI(x - r + 1, 0, w - 1); i <= clampI(x + r - 1, 0, w - 1); ++i)
                if ((i - x) * (i - x) + (j - y) * (j - y) < r * r) resp[j * w + i] = 0;
    }
    for (i32 k = 0; k < found; ++k) {
        xs[k] += ox;
        ys[k] += oy;
    }
    return found;
}

void trkPickCorners(const TrkPyramid* pyr, i32 x0, i32 y0, i32 cw, i32 ch, i32 r, i32* resp,
                    i32* rowBuf, TrkPoint* points, i32* count) {
    trkCornerScore(pyr->gradX[0], pyr->gradY[0], x0, y0, cw, ch, resp, rowBuf);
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

void trkGridLayout(i32 W, i32 H, i32* mx, i32* my, i32* cw, i32* ch, i32* r) {
    *mx = (H > 0 && static_cast<double>(W) / H <= 1.8) ? W / 10 : W / 10 - W / 20;
    *my = H / 12;
    *cw = (W - 2 * *mx) / 8;
    *ch = (H - 2 * *my) / 4;
    *r = (*cw < *ch ? *cw : *ch) / 2;
}

void trkDetectGrid(MemMgr mgr, const TrkPyramid* pyr, TrkPoint* points, i32* count,
                   i32 directionMode) {
    if (!pyr || !points || !count || !pyr->gradX[0] || !pyr->gradY[0]) return;
    if (*count >= TRK_MAX_POINTS) return;
    const i32 W = pyr->gradX[0]->width, H = pyr->gradX[0]->height;
    if (W < 1 || H < 1) return;
    i32 mx, my, cw, ch, r;
    trkGridLayout(W, H, &mx, &my, &cw, &ch, &r);
    if (cw < 1 || ch < 1) return;

    const i64 respBytes = i64{cw} * ch * sizeof(i32);
    const i64 rowBytes = 9 * i64{cw + 2} * sizeof(i32);
    u8* work = static_cast<u8*>(VzMemAlloc(mgr, respBytes + rowBytes));
    if (!work) return;
    i32* resp = reinterpret_cast<i32*>(work);
    i32* rowBuf = reinterpret_cast<i32*>(work + respBytes);

    const int t = (directionMode >= 0 && directionMode <= 3) ? directionMode : 4;
    for (int k = 0; k < 16 && *count < TRK_MAX_POINTS; ++k) {
        const i32 y0 = my + kRows[t][k] * ch;
        for (int c = 0; c < 2 && *count < TRK_MAX_POINTS; ++c) {
            const i32 x0 = mx + (2 * kPairs[t][k] + c) * cw;
            trkPickCorners(pyr, x0, y0, cw, ch, r, resp, rowBuf, points, count);
        }
    }
    VzMemFree(mgr, work);
}
