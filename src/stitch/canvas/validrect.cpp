// Largest fully covered rectangle of a coverage mask: strip scans along and
// across the sweep, a border test and a shrinking fallback.
#include "stitch/canvas/canvas.h"

namespace {

// A mask seen by lines: with t clear, line i is column i and j runs down it;
// with t set, line i is row i and j runs along it.
struct View {
    const BitMask* m;
    bool t;
    // Bits are packed from the lowest up: x = 10 is bit 2 of byte 1. Positions outside the mask
    // read as clear, so the scans may probe past its edges.
    bool at(i32 i, i32 j) const {
        const i32 x = t ? j : i, y = t ? i : j;
        if (x < 0 || y < 0 || x >= m->width || y >= m->height) return false;
        return (m->bits[i64{y} * m->pitch + (x >> 3)] >> (x & 7)) & 1;
    }
    i32 count(i32 i, i32 j0, i32 j1) const {
        i32 n = 0;
        for (i32 j = j0; j < j1; ++j) n += at(i, j);
        return n;
    }
    // An empty range counts as full, which matters in borders and bordersFull when a scan has
    // found no extent.
    bool full(i32 i, i32 j0, i32 j1) const {
        for (i32 j = j0; j < j1; ++j)
            if (!at(i, j)) return false;
        return true;
    }
    // One run of set bits holding at least c of them.
    bool run(i32 i, i32 j0, i32 j1, i32 c) const {
        i32 n = 0;
        bool seen = false, gap = false;
        for (i32 j = j0; j < j1; ++j) {
            if (at(i, j)) {
                if (gap) return false;
                seen = true;
                ++n;
            } else if (seen) {
                gap = true;
            }
        }
        // With c at 0 a line without any set bit passes too.
        return n >= c;
    }
};

i64 area(const IRect& r) {
    const i64 w = i64{r.right} - r.left, h = i64{r.bottom} - r.top;
    return w > 0 && h > 0 ? w * h : 0;
}

// Widens [lo, hi) on the lines of a along the full lines of [j0, j1); lines
// below 0 or at or past limit stop it.
void borders(const View& a, i32 j0, i32 j1, i32 limit, i32* lo, i32* hi) {
    if (a.full(*lo, j0, j1)) {
        i32 i = *lo - 1;
        while (i >= 0 && a.full(i, j0, j1)) --i;
        *lo = i + 1;
    } else {
        for (i32 i = *lo + 1; i <= *hi - 1; ++i)
            if (a.full(i, j0, j1)) {
                *lo = i;
                break;
            }
    }
    // hi is exclusive, so the line tested is the one before it.
    if (a.full(*hi - 1, j0, j1)) {
        i32 i = *hi;
        while (i <= limit - 1 && a.full(i, j0, j1)) ++i;
        *hi = i;
    } else {
        for (i32 r = *hi - 1; r > *lo; --r)
            if (a.full(r - 1, j0, j1)) {
                *hi = r;
                break;
            }
    }
}

// Scan whose strips run across lines of a (columns for the vertical sweep).
// a0, n: the search area along a; b0, m: across it.
void scanAlong(const View& a, const View& b, i32 a0, i32 n, i32 b0, i32 m, i32 s, bool across,
               i32* lo, i32* hi, i32* blo, i32* bhi) {
    // A strip is one s-th of the search length. The line at its inner end gives the reference
    // count for the near edge: with n = 1000 and s = 5 that is line a0 + 200, and the far
    // reference is a0 + 800.
    const i32 sw = n / s;
    const i32 c1 = a.count(a0 + sw, b0, b0 + m);
    i32 L = a0 + sw;
    if (sw < 1) {
        L = a0;
    } else {
        // The outermost line with one unbroken run of about 99% of the reference count becomes L;
        // for c1 = 500 that is 495 bits. If none passes, L stays on the reference line.
        for (i32 i = a0; i < a0 + sw; ++i)
            if (a.run(i, b0, b0 + m, 99 * c1 / 100)) {
                L = i;
                break;
            }
    }
    i32 ref = a0 + (n * (s - 1)) / s;
    // A reference line with under 1% of the breadth set says little about the far edge, so a line
    // two thirds along replaces it.
    if (across && a.count(ref, b0, b0 + m) < m / 100) ref = a0 + 2 * n / 3;
    const i32 c2 = a.count(ref, b0, b0 + m);
    i32 R1 = ref;
    for (i32 i = a0 + n - 1; i > ref; --i)
        if (a.run(i, b0, b0 + m, 99 * c2 / 100)) {
            R1 = i;
            break;
        }
    i32 R = R1 + 1;
    // A cross line passes with 98% of the found length set: for R - L = 600 it needs 588 bits.
    const i32 t = 98 * (R - L) / 100;
    i32 T, B1;
    if (!across) {
        // The defaults cross over on purpose of the test that follows: with m = 100, s = 5 and no
        // passing line, T is 80 and B1 is 20, an inverted range that validRect turns into an empty
        // result.
        T = b0 + (m * (s - 1)) / s;
        for (i32 j = b0; j < b0 + (m * (s - 1)) / s; ++j)
            if (b.count(j, L, R) >= t) {
                T = j;
                break;
            }
        B1 = b0 + m / s;
        for (i32 j = b0 + m - 1; j > b0 + m / s; --j)
            if (b.count(j, L, R) >= t) {
                B1 = j;
                break;
            }
    } else {
        T = b0 + m;
        for (i32 j = b0; j < b0 + m; ++j)
            if (b.count(j, L, R) >= t) {
                T = j;
                break;
            }
        B1 = T;
        bool hit = false;
        // The far half is searched first, then the part back to T. T is the first passing line, so
        // a hit cannot lie before it; if T alone passes, one line remains.
        for (i32 j = b0 + m - 1; j > b0 + m / 2; --j)
            if (b.count(j, L, R) >= t) {
                B1 = j;
                hit = true;
                break;
            }
        if (!hit)
            for (i32 j = b0 + m / 2; j > T; --j)
                if (b.count(j, L, R) >= t) {
                    B1 = j;
                    break;
                }
    }
    i32 B = B1 + 1;
    if (L < a0 + sw) {
        i32 nl = a0 + sw;
        for (i32 i = L; i < a0 + sw; ++i)
            if (a.count(i, T, B) >= 99 * (B - T) / 100) {
                nl = i;
                break;
            }
        L = nl;
    }
    borders(a, T, B, a0 + n, &L, &R);
    *lo = L;
    *hi = R;
    *blo = T;
    *bhi = B;
}

IRect scanV(const BitMask* m, i32 X0, i32 Y0, i32 W, i32 H, i32 s) {
    const View cols{m, false}, rows{m, true};
    i32 L, R, T, B;
    scanAlong(cols, rows, X0, W, Y0, H, s, false, &L, &R, &T, &B);
    return IRect{L, T, R, B};
}

// Lines are rows here, so the first pair of results is top and bottom, the reverse of scanV.
IRect scanH(const BitMask* m, i32 X0, i32 Y0, i32 W, i32 H, i32 s) {
    const View cols{m, false}, rows{m, true};
    i32 L, R, T, B;
    scanAlong(rows, cols, Y0, H, X0, W, s, true, &T, &B, &L, &R);
    return IRect{L, T, R, B};
}

// Tests the four edge lines and not the interior. An empty rectangle passes, which skips the
// fallback and leaves it to the empty check in validRect.
bool bordersFull(const BitMask* m, const IRect& r) {
    const View cols{m, false}, rows{m, true};
    if (r.left >= r.right || r.top >= r.bottom) return true;
    return cols.full(r.left, r.top, r.bottom) && cols.full(r.right - 1, r.top, r.bottom) &&
           rows.full(r.top, r.left, r.right) && rows.full(r.bottom - 1, r.left, r.right);
}

// Shrinks [lo, hi) of a by run tests, then [blo, bhi) of b by full lines.
void shrink(const View& a, const View& b, i32* lo, i32* hi, i32* blo, i32* bhi) {
    const i32 n = *hi - *lo, m = *bhi - *blo;
    const i32 r1 = *lo + n / 5, r4 = *lo + 4 * n / 5;
    i32 lo2 = *lo, hi2;
    if (n >= 5) {
        const i32 c = a.count(r1, *blo, *bhi);
        lo2 = r1;
        for (i32 i = *lo; i < r1; ++i)
            if (a.run(i, *blo, *bhi, c)) {
                lo2 = i;
                break;
            }
    }
    {
        const i32 c = a.count(r4, *blo, *bhi);
        i32 h1 = r4;
        for (i32 i = *hi - 1; i > r4; --i)
            if (a.run(i, *blo, *bhi, c)) {
                h1 = i;
                break;
            }
        hi2 = h1 + 1;
    }
    const i32 q1 = *blo + m / 5, q4 = *blo + 4 * m / 5;
    i32 blo2 = *blo, bhi2 = *bhi;
    if (m >= 2) {
        // Rows are tested over the range already narrowed above. If none is full, the defaults
        // cross: for m = 10 from 0, blo2 is 8 and bhi2 is 3, so the area is zero and the other
        // order can win.
        blo2 = q4;
        for (i32 j = *blo; j < q4; ++j)
            if (b.full(j, lo2, hi2)) {
                blo2 = j;
                break;
            }
    }
    if (*bhi - 1 > q1) {
        i32 j1 = q1;
        for (i32 j = *bhi - 1; j > q1; --j)
            if (b.full(j, lo2, hi2)) {
                j1 = j;
                break;
            }
        bhi2 = j1 + 1;
    }
    *lo = lo2;
    *hi = hi2;
    *blo = blo2;
    *bhi = bhi2;
}

// The second axis is tested over what the first one left, so the two orders can give different
// rectangles; validRect tries both.
IRect fallback(const BitMask* m, const IRect& r, int columnsFirst) {
    const View cols{m, false}, rows{m, true};
    i32 L = r.left, T = r.top, R = r.right, B = r.bottom;
    if (columnsFirst)
        shrink(cols, rows, &L, &R, &T, &B);
    else
        shrink(rows, cols, &T, &B, &L, &R);
    return IRect{L, T, R, B};
}

}  // namespace

// The result is in mask coordinates, relative to origin, except without a mask, when *origin
// itself is returned as fully covered.
IRect validRect(const BitMask* mask, const IRect* origin, const IRect* limit, i32, i32,
                u64 vertical, i32* found) {
    if (found) *found = 0;
    if (!origin) return IRect{0, 0, 0, 0};
    if (!mask || !mask->bits) {
        if (found) *found = 1;
        return *origin;
    }
    if (!limit) return IRect{0, 0, 0, 0};
    const i32 X0 = limit->left - origin->left, Y0 = limit->top - origin->top;
    const i32 W = limit->right - limit->left, H = limit->bottom - limit->top;
    if (W < 1 || H < 1) return IRect{0, 0, 0, 0};
    // Coarse and fine strips can settle on different edges, so both are tried and the larger area
    // is kept; a tie goes to the fine one.
    const IRect r5 = vertical ? scanV(mask, X0, Y0, W, H, 5) : scanH(mask, X0, Y0, W, H, 5);
    const IRect r10 = vertical ? scanV(mask, X0, Y0, W, H, 10) : scanH(mask, X0, Y0, W, H, 10);
    IRect r = area(r5) > area(r10) ? r5 : r10;
    if (!bordersFull(mask, r)) {
        const IRect a = fallback(mask, r, 1), b = fallback(mask, r, 0);
        r = area(a) > area(b) ? a : b;
    }
    // Nothing covered: an empty rectangle, reported, rather than the whole area.
    if (r.left >= r.right || r.top >= r.bottom) return IRect{0, 0, 0, 0};
    // Corners round up to a multiple of 4 and sizes down to a multiple of 16, so the result never
    // grows: left 5 and right 103 give left 8, width 95 cut to 80, and right 88.
    const i32 left = (r.left + 3) & ~3, top = (r.top + 3) & ~3;
    i32 w = r.right - left, h = r.bottom - top;
    w = w > 0 ? w & ~15 : 0;
    h = h > 0 ? h & ~15 : 0;
    // An axis with less than 16 left collapses to 0..0, and found then stays 0.
    const IRect out{w ? left : 0, h ? top : 0, (w ? left : 0) + w, (h ? top : 0) + h};
    if (found) *found = w > 0 && h > 0;
    return out;
}
