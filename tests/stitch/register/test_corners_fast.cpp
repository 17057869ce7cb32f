/*
 * Checks the nine-pixel corner detector, its scores and its non-maximum suppression against slow
 * reference code that applies the rule pixel by pixel. refDetect and refScore both rest on
 * refCorner, so a mistake there would shift the expected values built on them. The tests compare
 * the count and the order of the returned points, then give the list back through poolFree, either
 * directly or by way of toVec. The last test sends the allocations to a pool of its own, fails
 * them one at a time, and detaches that pool before destroying it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lockpool.h"
#include "stitch/register/corners_fast.h"
#include "stitch/register/regtest.h"
#include "vzbase.h"

using regtest::Grey;
using regtest::makeGrey;

namespace {

// Offsets of the radius-3 circle in walking order: neighbouring entries are neighbouring pixels,
// and the last joins the first. The run test in refCorner depends on this order, so the table must
// not be sorted.
const int kCirc[16][2] = {{0, 3},  {1, 3},  {2, 2},  {3, 1},   {3, 0},   {3, -1},
                          {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}, {-3, -1},
                          {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

// The rule as written: nine cyclically contiguous circle pixels all brighter or all darker.
bool refCorner(const Grey& g, int x, int y, int t) {
    // Held as int so that p + t can pass 255 and p - t can drop below 0 without wrapping.
    int p = g.at(x, y);
    for (int sign : {1, -1})
        for (int start = 0; start < 16; ++start) {
            bool all = true;
            // The index wraps modulo 16: start 12 reads entries 12 to 15 and then 0 to 4. The loop
            // stops at the first pixel that breaks the run.
            for (int k = 0; k < 9 && all; ++k) {
                int v = g.at(x + kCirc[(start + k) % 16][0], y + kCirc[(start + k) % 16][1]);
                all = sign > 0 ? v > p + t : v < p - t;
            }
            if (all) return true;
        }
    return false;
}

std::vector<IPoint> refDetect(const Grey& g, int t) {
    std::vector<IPoint> out;
    // Centres keep 5 pixels from each edge, so at width 20 x runs from 5 to 14. The row-by-row
    // order is part of the expectation, because samePoints compares lists position by position.
    for (int y = 5; y < g.h - 5; ++y)
        for (int x = 5; x < g.w - 5; ++x)
            if (refCorner(g, x, y, t)) out.push_back({x, y});
    return out;
}

int refScore(const Grey& g, IPoint p, int t) {
    int s = t;
    // A corner at b is also a corner at any smaller threshold, so the last passing b is the
    // largest. 254 is the top because bytes differ by at most 255 and the comparison is strict. If
    // nothing passes, the result stays t.
    for (int b = t; b <= 254; ++b)
        if (refCorner(g, p.x, p.y, b)) s = b;
    return s;
}

// Takes over the list: copies n points, then frees p, so the caller must not touch p afterwards. A
// null p with n of 0 gives an empty vector.
std::vector<IPoint> toVec(IPoint* p, int n) {
    std::vector<IPoint> v(p, p + n);
    poolFree(nullptr, p);
    return v;
}

bool samePoints(const std::vector<IPoint>& a, const std::vector<IPoint>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
}

}  // namespace

TEST(Fast9Detect, MatchesTheRuleOnSyntheticScenes) {
    for (unsigned seed : {1u, 2u, 3u}) {
        Grey g = regtest::synthScene(160, 120, seed);
        for (int t : {0, 1, 10, 40, 200}) {
            int n = -1;
            IPoint* p = fast9Detect(g.px.data(), g.w, g.h, g.w, t, &n);
            std::vector<IPoint> want = refDetect(g, t);
            // Must hold before toVec runs, which reads n entries from p.
            ASSERT_EQ(n, static_cast<int>(want.size()));
            EXPECT_TRUE(samePoints(toVec(p, n), want)) << seed << " " << t;
        }
    }
}

TEST(Fast9Detect, ScanRegionAndSizes) {
    // The first and last accepted coordinates at width 20 are 5 and 14; 4 and 15 fall outside. An
    // 11x11 image has the single candidate (5, 5), and a side of 10 leaves none.
    const struct {
        int w, h, x, y;
        int want;
    } cases[] = {{20, 20, 5, 5, 1}, {20, 20, 4, 5, 0},   {20, 20, 14, 14, 1}, {20, 20, 15, 14, 0},
                 {11, 11, 5, 5, 1}, {10, 100, 5, 50, 0}, {100, 10, 50, 5, 0}};
    for (const auto& c : cases) {
        Grey g = makeGrey(c.w, c.h, 50);
        // The bright pixel is the only possible corner: its whole ring is darker by 150, while a
        // pixel whose circle passes through it sees just one brighter pixel, far short of nine.
        g.row(c.y)[c.x] = 200;
        int n = -1;
        IPoint* p = fast9Detect(g.px.data(), g.w, g.h, g.w, 20, &n);
        EXPECT_EQ(n, c.want) << c.w << "x" << c.h << " at " << c.x << "," << c.y;
        if (c.want) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p[0].x, c.x);
            EXPECT_EQ(p[0].y, c.y);
        } else {
            EXPECT_EQ(p, nullptr);
        }
        poolFree(nullptr, p);
    }
}

TEST(Fast9Detect, ThresholdIsStrict) {
    // Circle pixels exactly p + t count as neither brighter nor darker, also
    // where p + t or p - t leaves the byte range. The 40-pixel width sends
    // the centre through the sixteen-pixel path, the 20-pixel one not.
    const struct {
        // Centre 200, ring 255, t 100 must fail since 255 is not above 300; wrapped to a byte, 300
        // would become 44 and pass. Centre 50, ring 0, t 60 is the same trap below zero, where -10
        // would become 246. With t 254 a difference of 255 still passes and 254 does not.
        int centre, ring, t;
        bool corner;
    } cases[] = {{100, 120, 20, false}, {100, 121, 20, true},   {100, 80, 20, false},
                 {100, 79, 20, true},   {0, 0, 0, false},       {255, 254, 0, true},
                 {0, 255, 254, true},   {1, 255, 254, false},   {255, 0, 255, false},
                 {255, 0, 254, true},   {200, 255, 100, false}, {50, 0, 60, false}};
    for (int w : {20, 40}) {
        for (const auto& c : cases) {
            Grey g = makeGrey(w, 20, static_cast<u8>(c.ring));
            g.row(9)[9] = static_cast<u8>(c.centre);
            int n = 0;
            IPoint* p = fast9Detect(g.px.data(), g.w, g.h, g.w, c.t, &n);
            bool found = false;
            for (int i = 0; i < n; ++i) found |= p[i].x == 9 && p[i].y == 9;
            EXPECT_EQ(found, c.corner) << c.centre << " " << c.ring << " " << c.t << " w=" << w;
            poolFree(nullptr, p);
        }
    }
}

TEST(Fast9Detect, ListGrowsPast512AndWindowsAreRelative) {
    // Isolated bright pixels every 4 pixels: 2304 corners.
    Grey g = makeGrey(200, 200, 10);
    std::vector<IPoint> want;
    // 6 to 194 in steps of 4 gives 48 values, hence 48 * 48 = 2304 points. At that spacing no
    // radius-3 circle around a bright pixel reaches another one.
    for (int y = 6; y < 195; y += 4)
        for (int x = 6; x < 195; x += 4) {
            g.row(y)[x] = 250;
            want.push_back({x, y});
        }
    int n = 0;
    IPoint* p = fast9Detect(g.px.data(), g.w, g.h, g.w, 20, &n);
    EXPECT_TRUE(samePoints(toVec(p, n), want));
    // A window handed in as a pointer into the plane gives window coordinates.
    p = fast9Detect(g.px.data() + 20 * g.w + 30, 60, 50, g.w, 20, &n);
    std::vector<IPoint> inWin;
    for (const IPoint& q : want)
        if (q.x - 30 >= 5 && q.x - 30 < 55 && q.y - 20 >= 5 && q.y - 20 < 45)
            inWin.push_back({q.x - 30, q.y - 20});
    EXPECT_TRUE(samePoints(toVec(p, n), inWin));
}

TEST(Fast9Score, LargestPassingThreshold) {
    Grey g = regtest::synthScene(120, 90, 9);
    for (int t : {5, 30}) {
        int n = 0;
        IPoint* p = fast9Detect(g.px.data(), g.w, g.h, g.w, t, &n);
        ASSERT_GT(n, 20);
        // One score per point, in the order of p, in a separate allocation that needs its own
        // poolFree.
        i32* s = fast9Score(g.px.data(), g.w, p, n, t);
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < n; ++i) ASSERT_EQ(s[i], refScore(g, p[i], t)) << i;
        poolFree(nullptr, s);
        poolFree(nullptr, p);
    }
    // Points that are no corner at t keep t; a threshold past 255 comes back as it is.
    std::vector<IPoint> any;
    for (int y = 5; y < g.h - 5; y += 2)
        for (int x = 5; x < g.w - 5; x += 3) any.push_back({x, y});
    const int n = static_cast<int>(any.size());
    // Below zero even a flat patch passes: from t = -3 equal pixels still satisfy the rule at -1
    // but not at 0, so the score is -1.
    for (int t : {-3, 0, 12, 254, 255, 300}) {
        i32* s = fast9Score(g.px.data(), g.w, any.data(), n, t);
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(s[i], t >= 255 ? t : refScore(g, any[i], t)) << t << " " << i;
        poolFree(nullptr, s);
    }
}

TEST(FastDetectNonmax, NeighbourRules) {
    // Single bright pixels on 0 score value - 1 against their dark ring.
    const struct {
        std::vector<int> px;         // x, y, value triples
        std::vector<int> survivors;  // x, y pairs
    } cases[] = {
        {{8, 8, 31, 9, 8, 31}, {}},              // equal neighbours both go
        {{8, 8, 31, 9, 8, 32}, {9, 8}},          // 30 vs 31: the 31 stays
        {{8, 8, 40, 8, 9, 35}, {8, 8}},          // below
        {{8, 8, 35, 9, 9, 40}, {9, 9}},          // diagonal below right
        {{9, 8, 35, 8, 9, 40}, {8, 9}},          // diagonal below left
        {{8, 8, 35, 10, 8, 40}, {8, 8, 10, 8}},  // two apart: both stay
        {{8, 8, 50, 9, 8, 40, 10, 8, 45}, {8, 8, 10, 8}},
    };
    // Width 20 scores pixel by pixel, width 40 sixteen at a time.
    for (int w : {20, 40}) {
        for (const auto& c : cases) {
            Grey g = makeGrey(w, 20, 0);
            for (size_t k = 0; k < c.px.size(); k += 3)
                g.row(c.px[k + 1])[c.px[k]] = static_cast<u8>(c.px[k + 2]);
            int n = -1;
            IPoint* p = fastDetectNonmax(g.px.data(), g.w, g.h, g.w, 10, &n);
            // Corners that all suppress each other, as in the first case, give a non-null list
            // with count 0. That differs from an image without any corner, which returns null in
            // EmptyAndFailedAllocations.
            ASSERT_NE(p, nullptr);
            std::vector<IPoint> want;
            for (size_t k = 0; k < c.survivors.size(); k += 2)
                want.push_back({c.survivors[k], c.survivors[k + 1]});
            EXPECT_TRUE(samePoints(toVec(p, n), want)) << c.px.size() << " w=" << w;
        }
    }
}

TEST(FastDetectNonmax, MatchesEightNeighbourReference) {
    // Scores come from the sixteen-pixel path and, near the right edge, the
    // one-pixel path (203 - 10 is no multiple of 16).
    for (unsigned seed : {4u, 8u})
        for (int t : {1, 15, 60}) {
            Grey g = regtest::synthScene(203, 150, seed);
            std::vector<IPoint> raw = refDetect(g, t);
            std::vector<int> score(raw.size());
            for (size_t i = 0; i < raw.size(); ++i) score[i] = refScore(g, raw[i], t);
            std::vector<IPoint> want;
            for (size_t i = 0; i < raw.size(); ++i) {
                bool beaten = false;
                // Compares against the raw list, so a point that is itself beaten still beats its
                // weaker neighbours.
                for (size_t j = 0; j < raw.size() && !beaten; ++j) {
                    if (j == i) continue;
                    int dx = raw[j].x - raw[i].x, dy = raw[j].y - raw[i].y;
                    // The >= makes equal neighbours remove each other, so neither survives.
                    beaten = dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1 && score[j] >= score[i];
                }
                if (!beaten) want.push_back(raw[i]);
            }
            int n = 0;
            IPoint* p = fastDetectNonmax(g.px.data(), g.w, g.h, g.w, t, &n);
            EXPECT_GT(n, 20) << seed << " " << t;
            EXPECT_TRUE(samePoints(toVec(p, n), want)) << seed << " " << t;
        }
}

TEST(FastDetectNonmax, EmptyAndFailedAllocations) {
    Grey flat = makeGrey(40, 40, 77);
    int n = -1;
    EXPECT_EQ(fastDetectNonmax(flat.px.data(), 40, 40, 40, 10, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(fastDetectNonmax(nullptr, 40, 40, 40, 10, &n), nullptr);
    // Every allocation in turn fails: null, count 0, nothing left in the pool.
    std::vector<u8> block(1 << 20);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    // From here on the detector allocates from this pool, so its results must be freed with pool
    // rather than nullptr.
    fastSetMemMgr(pool);
    Grey g = regtest::synthScene(300, 200, 5);
    int full = 0;
    IPoint* p = fastDetectNonmax(g.px.data(), g.w, g.h, g.w, 5, &full);
    poolFree(pool, p);
    int raw = 0;
    poolFree(pool, fast9Detect(g.px.data(), g.w, g.h, g.w, 5, &raw));
    ASSERT_GT(raw, 1100);  // the raw list grew twice
    // Walks the failure through the call's allocations. A non-null result means the call got by in
    // spite of the setting, and it must then report the full count.
    for (int k = 1; k <= 10; ++k) {
        VzTestFailNthAlloc(k);
        n = -1;
        p = fastDetectNonmax(g.px.data(), g.w, g.h, g.w, 5, &n);
        // Switches the failure off before anything else can allocate.
        VzTestFailNthAlloc(0);
        if (p) {
            EXPECT_EQ(n, full);
            poolFree(pool, p);
        } else {
            EXPECT_EQ(n, 0) << k;
        }
        EXPECT_EQ(VzTestLiveCount(pool->manager), 0) << k;
    }
    // Detached before the pool goes away, so that later calls do not allocate from a destroyed
    // pool.
    fastClearMemMgr();
    poolDestroy(pool);
}
