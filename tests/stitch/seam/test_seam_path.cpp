// Seam path, transition band, valid rectangle and the blend's filters.
#include <gtest/gtest.h>

#include <random>

#include "seamtest.h"

using namespace seamtest;

namespace {

// Runs seamDpPath once and keeps the result for the test. core is declared before ctx because ctx
// is built from it, and the destructor body frees the path while core still exists.
struct PathRun {
    Core core;
    SeamStitchCtx ctx;
    PathRun(std::vector<u16>& map, i32 w, i32 h, u64 dir) : ctx(ctxFor(core.c.get(), w, h, dir)) {
        EXPECT_EQ(seamDpPath(map.data(), &ctx), 0);
    }
    ~PathRun() { seamStitchFree(&ctx, nullptr); }
};

// Minimum of the summed cost over 3-neighbour paths through every row.
u64 bestCost(const std::vector<u16>& m, i32 w, i32 h) {
    // Keeps two rows of u64 sums, so costs cannot overflow; the path itself is not recorded
    // because tests compare the total, and several paths may share it. An invalid cell would count
    // as a plain cost, so the maps passed in hold none.
    std::vector<u64> a(m.begin(), m.begin() + w), b(w);
    for (i32 y = 1; y < h; ++y) {
        for (i32 x = 0; x < w; ++x) {
            u64 best = a[x];
            if (x > 0 && a[x - 1] < best) best = a[x - 1];
            if (x + 1 < w && a[x + 1] < best) best = a[x + 1];
            b[x] = best + m[static_cast<size_t>(y) * w + x];
        }
        a.swap(b);
    }
    u64 best = a[0];
    for (u64 v : a) best = v < best ? v : best;
    return best;
}

}  // namespace

namespace {

// One row of the path's programme, column by column: the left neighbour first,
// the middle on ties with it, the right only when strictly lower; sums capped
// below the unreachable mark.
bool plainDpRow(const u16* cells, const u32* prev, u32* cur, u16* ptr, i32 W) {
    // The mark doubles as a value of prev and cur, so no real sum may equal it. W must be at least
    // 2, because column 0 reads prev[1] and the last column prev[W - 2].
    const u32 unreachable = 0xFFFFFFFFu;
    bool any = false;
    for (i32 x = 0; x < W; ++x) {
        u32 best;
        i32 bp;
        if (x == 0) {
            best = prev[0], bp = 0;
            // At column 0 the right neighbour wins a tie, unlike in the inner columns; a row of
            // equal sums therefore points from column 0 to column 1.
            if (prev[1] <= best) best = prev[1], bp = 1;
        } else if (x == W - 1) {
            if (prev[W - 1] <= prev[W - 2])
                best = prev[W - 1], bp = W - 1;
            else
                best = prev[W - 2], bp = W - 2;
        } else {
            best = prev[x - 1], bp = x - 1;
            if (prev[x] <= best) best = prev[x], bp = x;
            if (prev[x + 1] < best) best = prev[x + 1], bp = x + 1;
        }
        // An invalid cell still gets a pointer, inwards at the two edges and straight up
        // elsewhere, so a walk back through it has somewhere to go.
        if (cells[x] == SEAM_INVALID) {
            cur[x] = unreachable;
            ptr[x] = static_cast<u16>(x == 0 ? 1 : (x == W - 1 ? W - 2 : x));
            continue;
        }
        ptr[x] = static_cast<u16>(bp);
        if (best == unreachable) {
            cur[x] = unreachable;
        } else {
            // Adding in 64 bits keeps the carry: 0xFFFFFFFE + 5 passes 32 bits and is stored as
            // 0xFFFFFFFE, one below the mark, instead of wrapping to 3.
            const u64 sum = u64{best} + cells[x];
            cur[x] = sum >= unreachable ? unreachable - 1 : static_cast<u32>(sum);
            any = true;
        }
    }
    return any;
}

}  // namespace

// The row kernel gives the plain rule's bytes: ties, invalid cells, unreachable
// predecessors and sums at the cap, over widths around the vector lanes.
TEST(SeamPath, RowKernelMatchesThePlainRule) {
    std::mt19937 rng(11);
    // Values close to 2^32, where one 16-bit cost decides between a plain sum and the cap, next to
    // 0, 1 and the unreachable mark itself.
    const u32 near[] = {0u, 1u, 0xFFFEFFFFu, 0xFFFF0000u, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu};
    const struct {
        const char* name;
        int costs;  // 0 small with ties, 1 near the cap, 2 full range, 3 sums at the cap
        int invalidEvery;
    } kinds[] = {{"ties", 0, 0},
                 {"cap", 1, 5},
                 {"full", 2, 3},
                 {"all invalid", 0, 1},
                 {"sum at the cap", 3, 0}};
    for (const auto& k : kinds) {
        for (i32 W = 2; W <= 37; ++W) {
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<u16> cells(W);
                std::vector<u32> prev(W);
                for (i32 x = 0; x < W; ++x) {
                    cells[x] = k.costs == 0 ? static_cast<u16>(rng() % 3) : static_cast<u16>(rng());
                    // 0 makes no cell invalid, and 1 makes the whole row invalid because a
                    // remainder by 1 is 0; the row must then report false.
                    if (k.invalidEvery && rng() % k.invalidEvery == 0) cells[x] = SEAM_INVALID;
                    prev[x] = k.costs == 0   ? rng() % 4
                              : k.costs == 1 ? near[rng() % 7] - rng() % 3 * (rng() % 2)
                                             : static_cast<u32>(rng());
                    if (k.costs == 0 && rng() % 7 == 0) prev[x] = 0xFFFFFFFFu;
                    // One cost everywhere: the sums land on the cap, one below or one above.
                    if (k.costs == 3) cells[x] = 1000, prev[x] = 0xFFFFFFFFu - 1001 + rng() % 3;
                }
                // Both pairs start from 7, so a cell the kernel leaves unwritten differs from the
                // reference unless the right answer is 7.
                std::vector<u32> cur(W, 7), wantCur(W, 7);
                std::vector<u16> ptr(W, 7), wantPtr(W, 7);
                const bool any = seamDpRow(cells.data(), prev.data(), cur.data(), ptr.data(), W);
                const bool wantAny = plainDpRow(cells.data(), prev.data(), wantCur.data(),
                                                wantPtr.data(), W);
                ASSERT_EQ(any, wantAny) << k.name << " W " << W << " trial " << trial;
                ASSERT_EQ(cur, wantCur) << k.name << " W " << W << " trial " << trial;
                ASSERT_EQ(ptr, wantPtr) << k.name << " W " << W << " trial " << trial;
            }
        }
    }
}

// The walk starts in the last row at column 0. The tie there points to column 1, and at column 1
// the middle wins ties, so the rows above stay at 1.
TEST(SeamPath, ZeroMapTiesGoToColumnOne) {
    for (u64 dir : {0ull, 1ull}) {
        std::vector<u16> map(40 * 36, 0);
        PathRun r(map, 40, 36, dir);
        auto pos = positions(r.ctx.path);
        ASSERT_GE(pos.size(), 2u) << dir;
        EXPECT_EQ(pos.back(), 0);
        for (size_t i = 0; i + 1 < pos.size(); ++i) EXPECT_EQ(pos[i], 1) << i;
    }
}

TEST(SeamPath, MinimumCostOnRandomMaps) {
    std::mt19937 rng(7);
    const i32 sizes[][2] = {{3, 2}, {5, 9}, {16, 33}, {33, 16}, {64, 40}};
    for (auto& s : sizes) {
        const i32 w = s[0], h = s[1];
        std::vector<u16> map(static_cast<size_t>(w) * h);
        for (auto& v : map) v = static_cast<u16>(rng() % 256);
        PathRun r(map, w, h, 0);
        auto pos = positions(r.ctx.path);
        ASSERT_EQ(static_cast<i32>(pos.size()), h) << w << "x" << h;
        u64 sum = 0;
        for (i32 y = 0; y < h; ++y) {
            ASSERT_GE(pos[y], 0);
            ASSERT_LT(pos[y], w);
            if (y) {
                EXPECT_LE(std::abs(pos[y] - pos[y - 1]), 1);
            }
            sum += map[static_cast<size_t>(y) * w + pos[y]];
        }
        // Totals are compared and not columns, because different paths can reach the same minimum.
        EXPECT_EQ(sum, bestCost(map, w, h)) << w << "x" << h;
    }
}

// Sums of real costs reach a million; they must not read as unreachable.
TEST(SeamPath, LargeSumsStayReachable) {
    const i32 w = 3, h = 1100;
    // Every column reaches exactly 1000000 at row 1000; below it column 2 is free.
    std::vector<u16> map(static_cast<size_t>(w) * h, 1000);
    // Row 0 is free, so rows 1 to 1000 add exactly 1000 * 1000. The 99 rows below are free in
    // column 2, which keeps the best total at 1000000 for a path that gets there in time.
    for (i32 x = 0; x < w; ++x) map[x] = 0;
    for (i32 y = 1001; y < h; ++y) map[static_cast<size_t>(y) * w + 2] = 0;
    PathRun r(map, w, h, 0);
    auto pos = positions(r.ctx.path);
    ASSERT_EQ(static_cast<i32>(pos.size()), h);
    u64 sum = 0;
    for (i32 y = 0; y < h; ++y) {
        ASSERT_LT(pos[y], w);
        if (y) {
            ASSERT_LE(std::abs(pos[y] - pos[y - 1]), 1) << y;
        }
        sum += map[static_cast<size_t>(y) * w + pos[y]];
    }
    EXPECT_EQ(sum, bestCost(map, w, h));
}

TEST(SeamPath, UnreachableRowSplitsThePath) {
    const i32 w = 12, h = 10;
    std::vector<u16> map(static_cast<size_t>(w) * h, SEAM_INVALID);
    // Rows 0 to 4 are valid in columns 0 to 3 and rows 5 to 9 in columns 8 to 11. A step moves at
    // most one column, so row 5 cannot be reached from row 4, yet the path must lie on a valid
    // cell in all ten rows.
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < 4; ++x) map[static_cast<size_t>(y) * w + (y < 5 ? x : x + 8)] = 1;
    PathRun r(map, w, h, 0);
    auto pos = positions(r.ctx.path);
    ASSERT_EQ(static_cast<i32>(pos.size()), h);
    for (i32 y = 0; y < h; ++y) {
        ASSERT_NE(pos[y], SEAM_NO_POS) << y;
        EXPECT_EQ(map[static_cast<size_t>(y) * w + pos[y]], 1) << y;
    }
}

// A seam stuck in an invalid run with nothing valid to its right keeps
// defined positions inside the map.
TEST(SeamPath, RepairWithoutTargetStaysInside) {
    const i32 w = 30, h = 40;
    std::vector<u16> map(static_cast<size_t>(w) * h, 0);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x)
            if (x >= 14) map[static_cast<size_t>(y) * w + x] = SEAM_INVALID;  // nothing valid right
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < 14; ++x) map[static_cast<size_t>(y) * w + x] = 200;
    PathRun r(map, w, h, 0);
    for (i32 p : positions(r.ctx.path)) {
        EXPECT_GE(p, 0);
        EXPECT_LT(p, w);
    }
}

TEST(SeamPath, NarrowMapGivesEmptyPath) {
    std::vector<u16> map(2 * 50, 0);
    PathRun r(map, 2, 50, 1);
    ASSERT_NE(r.ctx.path, nullptr);
    // path[0] counts the elements including the two leading ones, so 0 means no path; a two-column
    // map still returns 0 and a non-null array.
    EXPECT_EQ(r.ctx.path[0], 0);
}

TEST(SeamValidRect, FullMapDropsFirstRowThenRoundsToEven) {
    std::vector<u16> map(40 * 30, 0);
    IRect area = {0, 0, 40, 30};
    IRect r = seamValidRect(map.data(), 40, &area, 0);
    // The expected top is 2 although the whole map is valid, and the height left, at most 28, has
    // to be a multiple of 4.
    EXPECT_EQ(r.top, 2);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ((r.bottom - r.top) % 4, 0);
    EXPECT_EQ((r.right - r.left) % 4, 0);
    EXPECT_LE(r.bottom, 30);
    IRect v = seamValidRect(map.data(), 40, &area, 1);
    EXPECT_EQ(v.right - v.left, 40);
}

TEST(SeamValidRect, FindsTheValidBlock) {
    const i32 w = 60, h = 50;
    std::vector<u16> map(static_cast<size_t>(w) * h, SEAM_INVALID);
    // The block is 40 x 40, with right and bottom exclusive at 50 and 46; the rectangle may lose
    // up to 4 in width and height but must not reach into an invalid cell.
    for (i32 y = 6; y < 46; ++y)
        for (i32 x = 10; x < 50; ++x) map[static_cast<size_t>(y) * w + x] = 3;
    IRect area = {0, 0, w, h};
    for (u64 mode : {0ull, 1ull}) {
        IRect r = seamValidRect(map.data(), w, &area, mode);
        EXPECT_GE(r.left, 10) << mode;
        EXPECT_GE(r.top, 6) << mode;
        EXPECT_LE(r.right, 50) << mode;
        EXPECT_LE(r.bottom, 46) << mode;
        EXPECT_GE(r.right - r.left, 36) << mode;
        EXPECT_GE(r.bottom - r.top, 36) << mode;
    }
}

namespace {
struct BandCase {
    const char* name;
    i32 W, hw, p;
    std::vector<std::pair<i32, u16>> costs;  // column, cost; others 0
    u16 fill;
    u32 left, right;
};
}  // namespace

TEST(SeamBand, Table) {
    // In the first entry the left span takes in columns 29 and 28 at cost 40 and ends before 27 at
    // 41, so left is 2; column 31 costs 41, so right is 0. A cost of 40 on the seam itself marks
    // the whole window: 32 cells are 16 to the left, the seam and 15 to the right, cut short at
    // the map's edges.
    const BandCase cases[] = {
        {"cost39 stops at 41",
         64,
         16,
         30,
         {{30, 39}, {29, 40}, {28, 40}, {27, 41}, {31, 41}},
         0,
         2,
         0},
        {"cost40 marks the window", 64, 16, 30, {{30, 40}}, 90, 16, 15},
        {"edge right", 64, 32, 63, {{63, 40}}, 90, 32, 0},
        {"edge left", 64, 32, 0, {{0, 40}}, 90, 0, 31},
        {"odd width", 33, 16, 16, {{16, 50}}, 90, 16, 15},
    };
    for (const auto& c : cases) {
        Core core;
        SeamStitchCtx ctx = ctxFor(core.c.get(), c.W, 1, 1);
        std::vector<u16> map(c.W, c.fill);
        for (auto& pc : c.costs) map[pc.first] = pc.second;
        u16 path[3] = {3, 0, static_cast<u16>(c.p)};
        ctx.path = path;
        ctx.halfWidth = c.hw;
        ctx.bandWidth = 2 * c.hw;
        ctx.bandHeight = 1;
        ASSERT_EQ(seamBand(map.data(), &ctx), 0) << c.name;
        EXPECT_EQ(ctx.bandSpans[0], c.left) << c.name;
        EXPECT_EQ(ctx.bandSpans[1], c.right) << c.name;
        u32 marked = 0;
        for (i32 i = 0; i < ctx.bandWidth; ++i) marked += static_cast<u32>(ctx.bandMap[i]);
        EXPECT_EQ(marked, c.left + c.right + 1) << c.name;
        EXPECT_EQ(ctx.bandMap[c.hw], 1u) << c.name;
        // The path is a local array, so it is detached before seamStitchFree releases what ctx
        // owns.
        ctx.path = nullptr;
        seamStitchFree(&ctx, nullptr);
    }
}

namespace {

i32 mirR(i32 i, i32 n) {
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
    return i;
}

// Plain 2-D reduce: [1 5 8 5 1] both ways over the even part, /400.
std::vector<i16> refReduce(const std::vector<i16>& s, i32 w, i32 h) {
    // Weights sum to 400, so an average of values from -255 to 255 stays in that range and fits
    // i16. The division truncates toward zero: a sum of -399 gives 0.
    const i32 k[5] = {1, 5, 8, 5, 1};
    std::vector<i16> out(static_cast<size_t>(w >> 1) * (h >> 1));
    for (i32 y = 0; y < (h >> 1); ++y)
        for (i32 x = 0; x < (w >> 1); ++x) {
            i64 sum = 0;
            for (i32 j = -2; j <= 2; ++j)
                for (i32 i = -2; i <= 2; ++i)
                    sum += static_cast<i64>(k[j + 2]) * k[i + 2] *
                           s[static_cast<size_t>(mirR(2 * y + j, h)) * w + mirR(2 * x + i, w & ~1)];
            out[static_cast<size_t>(y) * (w >> 1) + x] = static_cast<i16>(sum / 400);
        }
    return out;
}

// Past the end, n = 8 and i = 9 give 7 - 9 % 7 = 5, the same cell a reflection about 7 gives; n
// must be at least 3 for an index of -2.
i32 mirE(i32 i, i32 n) { return i < 0 ? -i : (i >= n ? (n - 1) - (i % (n - 1)) : i); }

// Plain expand: finer(X, Y) -= sum over coarse (m, n) of k(X - 2m) k(Y - 2n) / 400.
void refSubtract(std::vector<i16>& f, const std::vector<i16>& c, i32 w, i32 h) {
    const i32 cw = w >> 1, ch = h >> 1;
    auto tap = [](i32 d) {
        static const i32 t[9] = {1, 2, 5, 8, 8, 8, 5, 2, 1};
        return (d < -4 || d > 4) ? 0 : t[d + 4];
    };
    // An odd last row or column of f is left as it was, and the test compares it too.
    for (i32 Y = 0; Y < (h & ~1); ++Y)
        for (i32 X = 0; X < (w & ~1); ++X) {
            i64 sum = 0;
            for (i32 n = Y / 2 - 2; n <= Y / 2 + 2; ++n)
                for (i32 m = X / 2 - 2; m <= X / 2 + 2; ++m) {
                    const i32 ty = tap(Y - 2 * n), tx = tap(X - 2 * m);
                    if (!ty || !tx) continue;
                    // The odd phase uses the pair (m, m + 1) with 8, 8 and (m - 1, m + 2) with 2.
                    sum += static_cast<i64>(ty) * tx *
                           c[static_cast<size_t>(mirE(n, ch)) * cw + mirE(m, cw)];
                }
            f[static_cast<size_t>(Y) * w + X] = static_cast<i16>(f[static_cast<size_t>(Y) * w + X] -
                                                                 sum / 400);
        }
}

}  // namespace

TEST(SeamBlendFilters, ReduceAndExpandMatchPlainFormulas) {
    std::mt19937 rng(3);
    const i32 sizes[][2] = {{32, 32}, {33, 17}, {16, 9}, {64, 40}, {7, 8}};
    Core core;
    SeamStitchCtx ctx = ctxFor(core.c.get(), 1, 1, 1);
    for (auto& s : sizes) {
        const i32 w = s[0], h = s[1];
        std::vector<i16> src(static_cast<size_t>(w) * h);
        for (auto& v : src) v = static_cast<i16>(static_cast<i32>(rng() % 511) - 255);
        std::vector<i16> got(static_cast<size_t>(w >> 1) * (h >> 1) + 1, 0);
        ASSERT_EQ(mbReduceLevel(got.data(), src.data(), w, h, &ctx), 0);
        got.pop_back();
        EXPECT_EQ(got, refReduce(src, w, h)) << w << "x" << h;
        // Both subtractions start from the same src and the same coarse plane, so a mismatch here
        // comes from the expansion alone.
        std::vector<i16> fin = src, ref = src;
        ASSERT_EQ(mbSubtractExpanded(fin.data(), got.data(), w, h, &ctx), 0);
        refSubtract(ref, got, w, h);
        EXPECT_EQ(fin, ref) << w << "x" << h;
    }
    // Null planes are refused with a different code per function, 2 for the reduction and 3 for
    // the expansion.
    EXPECT_EQ(mbReduceLevel(nullptr, nullptr, 8, 8, &ctx), 2);
    EXPECT_EQ(mbSubtractExpanded(nullptr, nullptr, 8, 8, &ctx), 3);
}

// A seam running straight down an invalid run moves to the middle between
// the run's end and the invalid run at the row's right end; without either
// target the rows keep defined positions inside the map.
TEST(SeamPath, RepairTable) {
    // The seam stands in column 10, inside the run. In the first entry the run ends at 14 and the
    // right-hand run begins at 30, so the target is (14 + 30) / 2 = 22; in the other two one of
    // these ends is missing and the seam stays at 10.
    struct Case {
        const char* name;
        i32 invalidFrom, invalidTo;  // invalid run holding the seam, inclusive
        i32 rightInvalidFrom;        // invalid columns from here to the end (W: none)
        i32 want;
    } cases[] = {
        {"both targets", 6, 14, 30, 22},
        {"nothing valid right", 6, 39, 40, 10},
        {"no invalid run at the right end", 6, 14, 40, 10},
    };
    const i32 W = 40, H = 30;
    for (const auto& c : cases) {
        std::vector<u16> map(static_cast<size_t>(W) * H, 5);
        for (i32 y = 0; y < H; ++y)
            for (i32 x = 0; x < W; ++x)
                if ((x >= c.invalidFrom && x <= c.invalidTo) || x >= c.rightInvalidFrom)
                    map[static_cast<size_t>(y) * W + x] = SEAM_INVALID;
        std::vector<u16> path(H + 2, 10);
        path[0] = static_cast<u16>(H + 2);
        path[1] = static_cast<u16>(H - 1);
        seamRepairPath(map.data(), path.data(), W, 0, H - 1);
        for (i32 i = 2; i < H + 2; ++i) EXPECT_EQ(path[i], c.want) << c.name << " element " << i;
    }
}
