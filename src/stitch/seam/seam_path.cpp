// Minimum-cost seam path by dynamic programming, its transition band and the
// largest valid rectangle of a cost map.
#include <cstring>

#include "seam.h"

namespace {

const u32 kUnreachable = 0xFFFFFFFFu;  // above every real accumulated cost

inline bool validAt(const u16* map, u32 stride, i32 x, i32 y) {
    return map[static_cast<u64>(y) * stride + static_cast<u64>(x)] != SEAM_INVALID;
}

i32 rowCount(const u16* map, u32 stride, i32 y, i32 x0, i32 x1) {
    i32 n = 0;
    for (i32 x = x0; x < x1; ++x) n += validAt(map, stride, x, y) ? 1 : 0;
    return n;
}

i32 colCount(const u16* map, u32 stride, i32 x, i32 y0, i32 y1) {
    i32 n = 0;
    for (i32 y = y0; y < y1; ++y) n += validAt(map, stride, x, y) ? 1 : 0;
    return n;
}

// Length of the valid cells when they form one contiguous run, else 0.
i32 rowRun(const u16* map, u32 stride, i32 y, i32 x0, i32 x1) {
    i32 runs = 0, n = 0;
    bool in = false;
    for (i32 x = x0; x < x1; ++x) {
        bool v = validAt(map, stride, x, y);
        if (v) {
            if (!in) ++runs;
            ++n;
        }
        in = v;
    }
    return runs == 1 ? n : 0;
}

i32 colRun(const u16* map, u32 stride, i32 x, i32 y0, i32 y1) {
    i32 runs = 0, n = 0;
    bool in = false;
    for (i32 y = y0; y < y1; ++y) {
        bool v = validAt(map, stride, x, y);
        if (v) {
            if (!in) ++runs;
            ++n;
        }
        in = v;
    }
    return runs == 1 ? n : 0;
}

bool rowFull(const u16* map, u32 stride, i32 y, i32 x0, i32 x1) {
    return rowCount(map, stride, y, x0, x1) == x1 - x0;
}
bool colFull(const u16* map, u32 stride, i32 x, i32 y0, i32 y1) {
    return colCount(map, stride, x, y0, y1) == y1 - y0;
}

// Inverted rectangles count as empty, so two negative sides cannot multiply to a positive area.
i64 rectArea(const IRect& r) {
    i64 w = r.right - r.left, h = r.bottom - r.top;
    return (w > 0 && h > 0) ? w * h : 0;
}

}  // namespace

// Measures a reference row near the top and one near the bottom, then looks for the outermost rows
// that match them, the columns that are filled over that height, and finally refits the rows to
// those columns. An empty rectangle at the area's corner means nothing was found.
IRect seamValidRectH(const u16* map, u32 stride, const IRect* area, i32 n) {
    const i32 l = area->left, t = area->top, w = area->right - area->left,
              h = area->bottom - area->top;
    IRect out = {l, t, l, t};
    if (!map || w <= 0 || h <= 0 || n <= 0) return out;
    // For a height of 100 and n = 10 the reference rows lie 10 and 90 below the top of the area.
    const i32 y1 = t + h / n;
    const i32 c1 = rowCount(map, stride, y1, l, l + w);
    i32 top = y1;
    // Takes the first row with an unbroken run of at least 99 percent of the reference count. The
    // second test rejects empty rows, which would pass when the reference count is 0. If no row
    // qualifies, the reference row stays.
    for (i32 y = t; y < y1; ++y)
        if (rowRun(map, stride, y, l, l + w) >= (c1 * 99) / 100 &&
            rowRun(map, stride, y, l, l + w)) {
            top = y;
            break;
        }
    i32 y2 = t + (h * (n - 1)) / n;
    i32 c2 = rowCount(map, stride, y2, l, l + w);
    // A lower reference row that is nearly empty gives no usable measure, so the row at two thirds
    // of the height replaces it.
    if (c2 < w / 100) {
        y2 = t + (2 * h) / 3;
        c2 = rowCount(map, stride, y2, l, l + w);
    }
    i32 bottomRow = y2;
    for (i32 y = t + h - 1; y > y2; --y)
        if (rowRun(map, stride, y, l, l + w) >= (c2 * 99) / 100 &&
            rowRun(map, stride, y, l, l + w)) {
            bottomRow = y;
            break;
        }
    // A column may miss 2 percent of the rows and still count: over 100 rows it needs 98 valid
    // cells.
    const i32 tc = ((bottomRow + 1 - top) * 98) / 100;
    const i32 mid = l + w / 2;
    // l + w marks that no column was found. The left half is searched first, then the right half.
    i32 left = l + w;
    for (i32 x = l; x < mid; ++x)
        if (colCount(map, stride, x, top, bottomRow + 1) >= tc) {
            left = x;
            break;
        }
    if (left == l + w)
        for (i32 x = mid; x < l + w; ++x)
            if (colCount(map, stride, x, top, bottomRow + 1) >= tc) {
                left = x;
                break;
            }
    i32 rightCol = -1;
    for (i32 x = l + w - 1; x > mid; --x)
        if (colCount(map, stride, x, top, bottomRow + 1) >= tc) {
            rightCol = x;
            break;
        }
    if (rightCol < 0) {
        // With no column in the right half, the search goes on down towards left, and the result
        // is one column wide if that fails too.
        rightCol = left;
        for (i32 x = mid; x > left; --x)
            if (colCount(map, stride, x, top, bottomRow + 1) >= tc) {
                rightCol = x;
                break;
            }
    }
    if (left >= l + w) return out;
    // The rows were chosen over the full width, so the top is checked again over the chosen
    // columns alone.
    if (top < y1) {
        i32 nt = y1;
        for (i32 y = top; y < y1; ++y)
            if (rowCount(map, stride, y, left, rightCol + 1) >=
                ((rightCol + 1 - left) * 99) / 100) {
                nt = y;
                break;
            }
        top = nt;
    }
    bool step6 = true;
    {
        i32 y = top - 1;
        while (y >= 0 && rowFull(map, stride, y, left, rightCol + 1)) --y;
        if (y >= 0 && y < top - 1) {
            top = y + 1;
            step6 = (y == 0);
        }
    }
    if (step6)
        for (i32 y = top + 1; y <= bottomRow; ++y)
            if (rowFull(map, stride, y, left, rightCol + 1)) {
                top = y;
                break;
            }
    // bottom is exclusive, whereas bottomRow is the last row included.
    i32 bottom = bottomRow + 1;
    const i32 end = t + h;
    if (bottom < end && !rowFull(map, stride, bottom, left, rightCol + 1)) {
        // The row just below is not full, so the edge moves up to end after the last row that is.
        for (i32 y = bottomRow; y > top; --y)
            if (rowFull(map, stride, y, left, rightCol + 1)) {
                bottom = y + 1;
                break;
            }
    } else {
        i32 y = bottom;
        while (y < end && rowFull(map, stride, y, left, rightCol + 1)) ++y;
        if (y < end) bottom = y;
    }
    out = {left, top, rightCol + 1, bottom};
    return out;
}

// The same search with rows and columns exchanged: reference columns fix left and right, and from
// these follow the rows filled across that width. There is no second choice here for a sparse
// reference column.
IRect seamValidRectV(const u16* map, u32 stride, const IRect* area, i32 n) {
    const i32 l = area->left, t = area->top, w = area->right - area->left,
              h = area->bottom - area->top;
    IRect out = {l, t, l, t};
    if (!map || w <= 0 || h <= 0 || n <= 0) return out;
    const i32 x1 = l + w / n;
    const i32 c1 = colCount(map, stride, x1, t, t + h);
    i32 left = x1;
    for (i32 x = l; x < x1; ++x)
        if (colRun(map, stride, x, t, t + h) >= (c1 * 99) / 100 &&
            colRun(map, stride, x, t, t + h)) {
            left = x;
            break;
        }
    const i32 x2 = l + (w * (n - 1)) / n;
    const i32 c2 = colCount(map, stride, x2, t, t + h);
    i32 rightCol = x2;
    for (i32 x = l + w - 1; x > x2; --x)
        if (colRun(map, stride, x, t, t + h) >= (c2 * 99) / 100 &&
            colRun(map, stride, x, t, t + h)) {
            rightCol = x;
            break;
        }
    const i32 tr = ((rightCol + 1 - left) * 98) / 100;
    const i32 hn1 = (h * (n - 1)) / n;
    i32 top = hn1 == 0 ? t : t + hn1;
    for (i32 y = t; y < t + hn1; ++y)
        if (rowCount(map, stride, y, left, rightCol + 1) >= tr) {
            top = y;
            break;
        }
    i32 bottomRow = t + h / n;
    for (i32 y = t + h - 1; y > t + h / n; --y)
        if (rowCount(map, stride, y, left, rightCol + 1) >= tr) {
            bottomRow = y;
            break;
        }
    if (left < x1) {
        i32 nl = x1;
        for (i32 x = left; x < x1; ++x)
            if (colCount(map, stride, x, top, bottomRow + 1) >=
                ((bottomRow + 1 - top) * 99) / 100) {
                nl = x;
                break;
            }
        left = nl;
    }
    // The two row scans are independent and can cross, which means no usable height.
    if (bottomRow < top) return out;
    {
        i32 x = left - 1;
        while (x >= 0 && colFull(map, stride, x, top, bottomRow + 1)) --x;
        if (x >= 0) left = x + 1;
    }
    i32 rightEnd = rightCol + 1;
    {
        i32 x = rightEnd;
        while (x < l + w && colFull(map, stride, x, top, bottomRow + 1)) ++x;
        if (x < l + w) rightEnd = x;
    }
    out = {left, top, rightEnd, bottomRow + 1};
    return out;
}

// Runs the search with references at a tenth and at a fifth of the size and keeps the larger
// result; on equal areas the tenth wins.
IRect seamValidRect(const u16* map, u32 stride, const IRect* area, u64 mode) {
    IRect r10 = mode == 0 ? seamValidRectH(map, stride, area, 10)
                          : seamValidRectV(map, stride, area, 10);
    IRect r5 = mode == 0 ? seamValidRectH(map, stride, area, 5)
                         : seamValidRectV(map, stride, area, 5);
    IRect r = rectArea(r5) > rectArea(r10) ? r5 : r10;
    // The origin is rounded up to even and the size down to a multiple of 4, so the result stays
    // inside the found rectangle. Columns 3 to 50 become 4 to 48.
    i32 left = (r.left + 1) & ~1, top = (r.top + 1) & ~1;
    i32 w = r.right - left, h = r.bottom - top;
    w = w > 0 ? (w & ~3) : 0;
    h = h > 0 ? (h & ~3) : 0;
    // An empty side falls back to the area's own origin. seamDpPath depends on this when it tests
    // for bottom == 0 on a whole map.
    if (w == 0) left = area->left;
    if (h == 0) top = area->top;
    IRect out = {left, top, left + w, top + h};
    return out;
}

namespace {

// Stands for no seam: a single element with count 0. The caller gets success, and 4 only if the
// allocation fails.
int storeEmptyPath(SeamStitchCtx* ctx) {
    u16* p = static_cast<u16*>(poolAlloc(ctx->core->pool, sizeof(u16)));
    if (!p) return 4;
    p[0] = 0;
    ctx->path = p;
    return 0;
}

// One DP row from the previous row's costs prev into cur with pointers ptr.
// Returns whether any cell of the row is reachable.
// Cell x of a row from its best predecessor cost and column; true when reachable.
inline bool dpCell(const u16* cells, u32 best, i32 bp, u32* cur, u16* ptr, i32 x, i32 invalidPtr) {
    if (cells[x] == SEAM_INVALID) {
        cur[x] = kUnreachable;
        // The pointer is set for invalid cells too, so following pointers never leaves the row.
        ptr[x] = static_cast<u16>(invalidPtr);
        return false;
    }
    ptr[x] = static_cast<u16>(bp);
    if (best == kUnreachable) {
        cur[x] = kUnreachable;
        return false;
    }
    u64 s = static_cast<u64>(best) + cells[x];
    // A sum that is too large stops one below kUnreachable, so an expensive cell is not mistaken
    // for an unreachable one.
    cur[x] = s >= kUnreachable ? kUnreachable - 1 : static_cast<u32>(s);
    return true;
}

// Each cell takes the cheapest of the up to three neighbours in the previous row and notes its
// column in ptr. It needs W of at least 2, because prev[1] is read at once.
bool dpRowCells(const u16* cells, const u32* prev, u32* cur, u16* ptr, i32 W) {
    bool any = false;
    {
        u32 best = prev[0];
        i32 bp = 0;
        // On equal cost the first column leans inwards to column 1.
        if (prev[1] <= best) {
            best = prev[1];
            bp = 1;
        }
        any |= dpCell(cells, best, bp, cur, ptr, 0, 1);
    }
    // The inner columns without branches, so that the loop can run in vector lanes.
    u32 reach = 0;
    for (i32 x = 1; x < W - 1; ++x) {
        const u32 l = prev[x - 1], c = prev[x], r = prev[x + 1];
        // Equal costs keep the seam straight: the centre beats the left on a tie, and the right
        // must be strictly cheaper. Costs 5, 5, 5 give x, while 5, 5, 4 give x + 1.
        const u32 b1 = c <= l ? c : l;
        const i32 p1 = c <= l ? x : x - 1;
        const u32 best = r < b1 ? r : b1;
        const i32 bp = r < b1 ? x + 1 : p1;
        const u32 cell = cells[x];
        const bool invalid = cell == SEAM_INVALID;
        const u32 sum = best + cell;
        // best + cell (best below kUnreachable) reaches kUnreachable when it wraps or hits it.
        const u32 capped = sum < best || sum == kUnreachable ? kUnreachable - 1 : sum;
        const bool open = !invalid && best != kUnreachable;
        cur[x] = open ? capped : kUnreachable;
        ptr[x] = static_cast<u16>(invalid ? x : bp);
        // Collected with OR instead of leaving early, which keeps the loop free of branches.
        reach |= open ? 1u : 0u;
    }
    any |= reach != 0;
    if (W >= 2) {
        u32 best;
        i32 bp;
        if (prev[W - 1] <= prev[W - 2]) {
            best = prev[W - 1];
            bp = W - 1;
        } else {
            best = prev[W - 2];
            bp = W - 2;
        }
        any |= dpCell(cells, best, bp, cur, ptr, W - 1, W - 2);
    }
    return any;
}

// The leftmost column wins a tie. If nothing is reachable the result is 0.
i32 firstMin(const u32* acc, i32 W) {
    i32 best = 0;
    u32 bv = kUnreachable;
    for (i32 x = 0; x < W; ++x)
        if (acc[x] < bv) {
            bv = acc[x];
            best = x;
        }
    return best;
}

// Looks at columns c - 4 to c + 3, cut to 0 and endCap; for c = 10 these are 6 to 13.
bool windowHasValid(const u16* row, i32 c, i32 W, i32 endCap) {
    i32 x0 = c - 4 > 0 ? c - 4 : 0;
    i32 x1 = c + 4 < endCap ? c + 4 : endCap;
    for (i32 x = x0; x < x1; ++x)
        if (row[x] != SEAM_INVALID) return true;
    (void)W;
    return false;
}

}  // namespace

// Gives other files access to the row step.
bool seamDpRow(const u16* cells, const u32* prev, u32* cur, u16* ptr, i32 W) {
    return dpRowCells(cells, prev, cur, ptr, W);
}

// Moves a seam that runs straight down an invalid run over to the middle of
// the valid gap beside it.
void seamRepairPath(const u16* map, u16* path, i32 W, i32 first, i32 last) {
    // The path is stored bottom up after two header values: path[2] belongs to row last, and the
    // final element to row first.
    auto at = [&](i32 row) -> u16& { return path[2 + last - row]; };
    // Normally stops ten rows below first, so that the straightness test has enough rows above it.
    const i32 stop = first + 10 < last ? first + 10 : last;
    for (i32 y = last; y >= stop; --y) {
        const i32 c = at(y);
        if (c == SEAM_NO_POS) continue;
        const u16* row = map + static_cast<u64>(y) * static_cast<u32>(W);
        if (windowHasValid(row, c, W, W - 1)) continue;
        const i32 upTo = y - 10 > first ? y - 10 : first;
        bool straight = true;
        // Compares the nine rows above y. Only a seam that kept one column all that way counts as
        // running down an invalid stretch; a bend is left alone.
        for (i32 r = y - 1; r > upTo; --r)
            if (at(r) != c) {
                straight = false;
                break;
            }
        if (!straight) continue;
        const i32 R = y;
        // The run extends upwards to just below the first row that has valid cells near the seam,
        // or to first if there is none.
        i32 Rtop = first;
        for (i32 r = R - 1; r >= first; --r) {
            const i32 cr = at(r);
            if (cr == SEAM_NO_POS) continue;
            if (windowHasValid(map + static_cast<u64>(r) * static_cast<u32>(W), cr, W, W)) {
                Rtop = r + 1;
                break;
            }
        }
        i32 a = -1;
        // a is the last invalid column before valid cells begin, searched to the right of the seam
        // in the run's lowest row only.
        for (i32 x = c; x + 1 < W; ++x)
            if (row[x] == SEAM_INVALID && row[x + 1] != SEAM_INVALID) {
                a = x;
                break;
            }
        if (a < 0) return;  // no valid cells right of the run: leave the path
        i32 b = -1;
        for (i32 r = R; r >= Rtop; --r) {
            const u16* rr = map + static_cast<u64>(r) * static_cast<u32>(W);
            // b is the invalid column just past the rightmost valid cells. A row without such an
            // edge reuses the b of the row below it.
            for (i32 x = W - 1; x > c && x >= 1; --x)
                if (rr[x] == SEAM_INVALID && rr[x - 1] != SEAM_INVALID) {
                    b = x;
                    break;
                }
            if (b < 0) continue;  // nothing to aim at yet: the row keeps its place
            // With a = 50 and b = 90 the seam moves to column 70.
            i32 p = (a + b) / 2;
            at(r) = static_cast<u16>(p < 0 ? 0 : (p > W - 1 ? W - 1 : p));
        }
        // Joins the moved run to the end of the path with a straight line. From column 70 at row
        // 100 to column 60 at row 110, row 105 gets 65.
        if (last > R) {
            const i32 pr = at(R), pl = at(last);
            for (i32 r = R + 1; r < last; ++r)
                at(r) = static_cast<u16>(pr + ((r - R) * (pl - pr)) / (last - R));
        }
        if (Rtop > first) {
            // The rows above are joined in the same way, but only if both ends have a position.
            const i32 pf = at(first), pt = at(Rtop);
            if (pf != SEAM_NO_POS && pt != SEAM_NO_POS)
                for (i32 r = first + 1; r < Rtop; ++r)
                    at(r) = static_cast<u16>(pf + ((r - first) * (pt - pf)) / (Rtop - first));
        }
        // Only the lowest such run is repaired.
        return;
    }
}

// Picks the usable rows, runs the costs from top to bottom and traces the cheapest seam back up.
// If the way is blocked, a second pass from the bottom covers the rest. The old path is freed
// first, so ctx->path is null after a failed allocation.
int seamDpPath(u16* map, SeamStitchCtx* ctx) {
    const i32 W = ctx->mapWidth, H = ctx->mapHeight;
    LockedPool* pool = ctx->core->pool;
    if (ctx->path) {
        poolFree(pool, ctx->path);
        ctx->path = nullptr;
    }
    // The row step handles both edge columns separately from the inner ones, and columns are
    // stored as u16, hence these limits.
    if (W < 3 || H < 2 || W >= 65535) return storeEmptyPath(ctx);
    const i32 third = W / 3;
    const u32 stride = static_cast<u32>(W);
    i32 first, last;
    // With direction set the rows come from the valid rectangle. Otherwise they run from the first
    // to the last row that has a third of its cells valid.
    if (ctx->direction) {
        IRect whole = {0, 0, W, H};
        IRect r = seamValidRect(map, stride, &whole, 0);
        if (r.bottom == 0) return storeEmptyPath(ctx);
        first = r.top;
        last = r.bottom - 1;
    } else {
        first = -1;
        last = -1;
        for (i32 y = 0; y < H; ++y)
            if (rowCount(map, stride, y, 0, W) >= third) {
                first = y;
                break;
            }
        if (first < 0) return storeEmptyPath(ctx);
        for (i32 y = H - 1; y >= 0; --y)
            if (rowCount(map, stride, y, 0, W) >= third) {
                last = y;
                break;
            }
    }
    const i32 first0 = first, last0 = last;
    for (i32 row = first; row < last; ++row) {
        // A sparse row cuts off the shorter end. For rows 0 to 99, one at 20 moves first to 21,
        // and one at 60 sets last to 59 and ends the scan.
        if (rowCount(map, stride, row, 0, W) >= third) continue;
        if (row - first0 < last0 - row) {
            first = row + 1;
        } else {
            last = row - 1;
            break;
        }
    }
    // At least two rows are needed for a step.
    if (last <= first || first >= H) return storeEmptyPath(ctx);

    const u64 rows = static_cast<u64>(last - first);
    // One block holds two rows of costs followed by the pointers. Row first has no predecessor and
    // so gets no pointer row.
    const u64 bytes = 2 * static_cast<u64>(W) * sizeof(u32) +
                      rows * static_cast<u64>(W) * sizeof(u16);
    u8* work = static_cast<u8*>(poolAlloc(pool, bytes));
    if (!work) return 4;
    memset(work, 0, bytes);
    u32* accBuf[2] = {reinterpret_cast<u32*>(work), reinterpret_cast<u32*>(work) + W};
    u16* ptrs = reinterpret_cast<u16*>(work + 2 * static_cast<u64>(W) * sizeof(u32));
    auto ptrRow = [&](i32 row) { return ptrs + static_cast<u64>(row - first - 1) * stride; };
    auto mapRow = [&](i32 row) { return map + static_cast<u64>(row) * stride; };

    // Two header values and one position per row: rows 10 to 19 give 12.
    const u32 count = static_cast<u32>(last - first) + 3;
    u16* path = static_cast<u16*>(poolAlloc(pool, count * sizeof(u16)));
    if (!path) {
        poolFree(pool, work);
        return 4;
    }
    path[0] = static_cast<u16>(count);
    path[1] = static_cast<u16>(last);
    auto at = [&](i32 row) -> u16& { return path[2 + last - row]; };
    // Rows that neither pass reaches keep this mark.
    for (i32 row = first; row <= last; ++row) at(row) = SEAM_NO_POS;

    u32* prev = accBuf[0];
    u32* cur = accBuf[1];
    for (i32 x = 0; x < W; ++x) prev[x] = mapRow(first)[x];
    i32 good = first;
    for (i32 row = first + 1; row <= last; ++row) {
        // Stops at the first row without a reachable cell. The buffers are not swapped then, so
        // prev still holds row good.
        if (!dpRowCells(mapRow(row), prev, cur, ptrRow(row), W)) break;
        good = row;
        u32* t = prev;
        prev = cur;
        cur = t;
    }
    // prev holds the costs of row good.
    i32 pos = firstMin(prev, W);
    for (i32 row = good; row >= first; --row) {
        at(row) = static_cast<u16>(pos);
        // ptrRow(row) names the column in the row above, so the trace climbs from good to first.
        if (row > first) pos = ptrRow(row)[pos];
    }
    if (good < last) {
        // Backward pass from the bottom; its pointers refer to the row below.
        for (i32 x = 0; x < W; ++x) prev[x] = mapRow(last)[x];
        i32 stopRow = last;
        for (i32 row = last - 1; row >= good + 1; --row) {
            // Pointer rows can be reused here, because the upper part has already been traced. The
            // pointers for row go into the slot of row + 1, the row they lead to.
            if (!dpRowCells(mapRow(row), prev, cur, ptrRow(row + 1), W)) break;
            stopRow = row;
            u32* t = prev;
            prev = cur;
            cur = t;
        }
        pos = firstMin(prev, W);
        // Traces downwards from the highest row reached. If that row is below good + 1, the rows
        // between the two parts have no position.
        for (i32 row = stopRow; row <= last; ++row) {
            at(row) = static_cast<u16>(pos);
            if (row < last) pos = ptrRow(row + 1)[pos];
        }
    }
    poolFree(pool, work);
    seamRepairPath(map, path, W, first, last);
    // The context now owns the path, and the next call frees it.
    ctx->path = path;
    return 0;
}

// Marks, for each row of the path, the cells around the seam, with the seam itself at index hw.
// bandHeight must equal the number of path rows, and bandWidth must hold at least 2 * hw cells.
int seamBand(u16* map, SeamStitchCtx* ctx) {
    LockedPool* pool = ctx->core->pool;
    const i32 bw = ctx->bandWidth, bh = ctx->bandHeight, hw = ctx->halfWidth, W = ctx->mapWidth;
    if (!ctx->path || bh <= 0 || bw <= 0) return 2;
    const u64 mapBytes = static_cast<u64>(bw) * static_cast<u64>(bh) * sizeof(u64);
    u64* band = static_cast<u64*>(poolAlloc(pool, mapBytes));
    if (!band) return 4;
    u32* spans = static_cast<u32*>(poolAlloc(pool, static_cast<u64>(bh) * 2 * sizeof(u32)));
    if (!spans) {
        // Nothing is stored in the context until both buffers exist, so the first one is given
        // back here.
        poolFree(pool, band);
        return 4;
    }
    memset(band, 0, mapBytes);
    memset(spans, 0, static_cast<u64>(bh) * 2 * sizeof(u32));
    const i32 last = ctx->path[1];
    const i32 first = last - (bh - 1);
    for (i32 k = 0; k < bh; ++k) {
        // k counts from the top while the path is stored bottom up, so the index runs backwards.
        const i32 p = ctx->path[2 + (bh - 1 - k)];
        // A row without a seam position keeps an all-zero band and zero spans.
        if (p == SEAM_NO_POS) continue;
        const u16* row = map + static_cast<u64>(first + k) * static_cast<u32>(W);
        u64* cells = band + static_cast<u64>(k) * static_cast<u32>(bw);
        const i32 lo = p - hw > 0 ? p - hw : 0;
        // Exclusive in the loops below, so the right side is one cell shorter. For p = 100 and hw
        // = 8 the band covers columns 92 to 107.
        const i32 hi = p + hw < W - 1 ? p + hw : W - 1;
        cells[hw] = 1;
        u32 nl = 0, nr = 0;
        // On a cheap seam cell the band grows outwards only while the cost stays at 40 or less,
        // stopping before strong differences, faces or invalid cells. On a costly one it takes the
        // full width regardless of cost.
        if (row[p] < 40) {
            for (i32 x = p - 1; x >= lo && row[x] <= 40; --x, ++nl) cells[x - p + hw] = 1;
            for (i32 x = p + 1; x < hi && row[x] <= 40; ++x, ++nr) cells[x - p + hw] = 1;
        } else {
            for (i32 x = lo; x < p; ++x, ++nl) cells[x - p + hw] = 1;
            for (i32 x = p + 1; x < hi; ++x, ++nr) cells[x - p + hw] = 1;
        }
        // Cells to the left and right of the seam, not counting the seam cell.
        spans[2 * k] = nl;
        spans[2 * k + 1] = nr;
    }
    ctx->bandMap = band;
    ctx->bandSpans = spans;
    return 0;
}
