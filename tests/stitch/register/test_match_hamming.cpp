/*
 * Checks the Hamming matcher in its two modes against plain double loops. Without positions it
 * reports the nearest B for each A; with positions it reports, in B order, the nearest A within 24
 * pixels, and leaves out a B that has no candidate. Each matcher goes through init, run, reading
 * of the results, and release. The last test covers refused arguments and failing allocations,
 * using a pool that is detached before it is destroyed.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lockpool.h"
#include "stitch/register/match_hamming.h"
#include "vzbase.h"

namespace {

// rows points into bytes, so bytes must not be resized once the rows are set. Copying a set would
// leave the copy's rows pointing at the original; moving it keeps them valid.
struct DescSet {
    std::vector<u8> bytes;
    std::vector<u8*> rows;
    std::vector<IPoint> pts;
};

DescSet randomSet(int n, unsigned seed) {
    DescSet s;
    // One spare row for n of 0, so that the set still offers valid pointers and only the count
    // says it is empty.
    s.bytes.resize(32 * (n > 0 ? n : 1));
    std::mt19937 g(seed);
    for (auto& b : s.bytes) b = static_cast<u8>(g());
    for (int i = 0; i < n; ++i) {
        s.rows.push_back(&s.bytes[32 * i]);
        s.pts.push_back({static_cast<i32>(g() % 300), static_cast<i32>(g() % 200)});
    }
    if (n == 0) s.pts.push_back({0, 0}), s.rows.push_back(s.bytes.data());
    return s;
}

// Counts differing bits one by one as a check independent of any word-wise counting.
int refDistance(const u8* a, const u8* b) {
    int d = 0;
    for (int k = 0; k < 256; ++k) d += ((a[k / 8] >> (k % 8)) & 1) != ((b[k / 8] >> (k % 8)) & 1);
    return d;
}

// Nearest B for each A, lowest index on ties.
std::vector<MatchTriple> refBrute(const DescSet& A, int nA, const DescSet& B, int nB) {
    std::vector<MatchTriple> out;
    for (int i = 0; i < nA; ++i) {
        int best = -1, bd = 0;
        for (int j = 0; j < nB; ++j) {
            int d = refDistance(A.rows[i], B.rows[j]);
            // The strict comparison keeps the earlier j when distances are equal.
            if (best < 0 || d < bd) best = j, bd = d;
        }
        out.push_back({i, best, bd});
    }
    return out;
}

void expectResults(const HammingMatcher& m, const std::vector<MatchTriple>& want) {
    // Fatal, so the loop below cannot read past the end of a short result list. It leaves only
    // this helper, and the calling test goes on to release the matcher.
    ASSERT_EQ(m.resultCount, static_cast<int>(want.size()));
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(m.results[k].indexA, want[k].indexA) << k;
        EXPECT_EQ(m.results[k].indexB, want[k].indexB) << k;
        EXPECT_EQ(m.results[k].distance, want[k].distance) << k;
    }
}

}  // namespace

TEST(HammingDistance, AgreesWithBitByBitCount) {
    DescSet s = randomSet(40, 1);
    // Includes i equal to j, where the distance must be 0.
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j)
            ASSERT_EQ(hammingDistance(s.rows[i], s.rows[j]), refDistance(s.rows[i], s.rows[j]));
    std::vector<u8> zero(32, 0), ones(32, 0xFF);
    // The largest distance, 256, does not fit in a byte, so a narrow sum would come out as 0.
    EXPECT_EQ(hammingDistance(zero.data(), ones.data()), 256);
}

TEST(MatcherBruteForce, SlicesGiveTheReferenceResult) {
    // The counts include very small ones and 257, a prime, which leaves a remainder for any split
    // into 2 to 256 equal slices. Rows at the slice borders must be neither lost nor repeated.
    for (int nA : {1, 3, 4, 5, 7, 100, 257}) {
        DescSet A = randomSet(nA, 10 + nA), B = randomSet(60, 99);
        // A few exact copies so that distance 0 wins.
        if (nA > 4) std::copy(B.rows[17], B.rows[17] + 32, A.rows[4]);
        HammingMatcher m = {};
        ASSERT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), nA, 60,
                              nullptr),
                  0);
        ASSERT_EQ(matcherRun(&m), 0);
        expectResults(m, refBrute(A, nA, B, 60));
        if (nA > 4) {
            EXPECT_EQ(m.results[4].indexB, 17);
        }
        matcherRelease(&m);
        EXPECT_EQ(m.results, nullptr);
    }
}

TEST(MatcherBruteForce, TiesGoToTheLowerIndex) {
    DescSet A = randomSet(6, 3), B = randomSet(5, 4);
    // Rows 1, 3 and 4 of B all equal row 2 of A, so three candidates have distance 0 and index 1
    // has to win.
    for (int j : {1, 3, 4}) std::copy(A.rows[2], A.rows[2] + 32, B.rows[j]);
    HammingMatcher m = {};
    ASSERT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), 6, 5,
                          nullptr),
              0);
    ASSERT_EQ(matcherRun(&m), 0);
    EXPECT_EQ(m.results[2].indexB, 1);
    EXPECT_EQ(m.results[2].distance, 0);
    matcherRelease(&m);
}

// A slice whose thread cannot be started runs on the caller: complete results,
// no zero triples.
TEST(MatcherBruteForce, SliceWithoutThreadRunsOnCaller) {
    DescSet A = randomSet(50, 5), B = randomSet(40, 6);
    // Computed once, since neither the expected matches nor their order may depend on which
    // threads fail to start.
    std::vector<MatchTriple> want = refBrute(A, 50, B, 40);
    // Each bit selects a thread to fail: 5 sets bits 0 and 2 together, and 7 sets the lowest
    // three.
    for (u32 mask : {1u, 2u, 4u, 5u, 7u}) {
        matcherTestFailThreads(mask);
        HammingMatcher m = {};
        ASSERT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), 50, 40,
                              nullptr),
                  0);
        ASSERT_EQ(matcherRun(&m), 0);
        matcherTestFailThreads(0);
        expectResults(m, want);
        matcherRelease(&m);
    }
}

TEST(MatcherWindow, CandidatesWithin24Pixels) {
    // A points around (100, 100); one B descriptor, positions moved per case.
    DescSet A = randomSet(6, 7), B = randomSet(1, 8);
    const IPoint aPts[6] = {{100, 100}, {124, 100}, {125, 100}, {100, 76}, {100, 75}, {76, 124}};
    for (int i = 0; i < 6; ++i) {
        A.pts[i] = aPts[i];
        std::copy(B.rows[0], B.rows[0] + 32, A.rows[i]);
        // Flips the lowest 6 - i bits of the copied row: i = 0 flips 63, six bits, and i = 5 flips
        // just one. Later points are therefore closer in distance, and the expected winner is the
        // highest index inside the window.
        A.rows[i][0] ^= static_cast<u8>((1u << (6 - i)) - 1);  // distance 6 - i
    }
    // The limit is inclusive on both axes. From (149, 100) the point (125, 100) is 24 away and
    // matches, while from (150, 100) it is 25 away and nothing is found. (52, 148) is exactly 24
    // off in x and y from (76, 124). A far negative position must simply give no result.
    const struct {
        IPoint pos;
        int wantA;  // -1: no result
    } cases[] = {{{100, 100}, 5}, {{150, 100}, -1}, {{149, 100}, 2},       {{148, 100}, 2},
                 {{100, 50}, -1}, {{100, 51}, 4},   {{100, 49}, -1},       {{151, 100}, -1},
                 {{52, 148}, 5},  {{51, 148}, -1},  {{-2000000000, 5}, -1}};
    for (const auto& c : cases) {
        HammingMatcher m = {};
        IPoint pos[1] = {c.pos};
        ASSERT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), 6, 1,
                              pos),
                  0);
        ASSERT_EQ(matcherRun(&m), 0);
        if (c.wantA < 0) {
            EXPECT_EQ(m.resultCount, 0) << c.pos.x << "," << c.pos.y;
        } else {
            ASSERT_EQ(m.resultCount, 1) << c.pos.x << "," << c.pos.y;
            EXPECT_EQ(m.results[0].indexA, c.wantA) << c.pos.x << "," << c.pos.y;
            EXPECT_EQ(m.results[0].indexB, 0);
            // Follows from the flipped bits above: winner 2 has distance 4, winner 5 has distance
            // 1.
            EXPECT_EQ(m.results[0].distance, 6 - c.wantA);
        }
        matcherRelease(&m);
    }
}

TEST(MatcherWindow, ResultsInBOrderAgainstReference) {
    DescSet A = randomSet(200, 11), B = randomSet(150, 12);
    std::vector<IPoint> pos(150);
    std::mt19937 g(13);
    // Positions spread over 500x350 while the A points fill only 300x200, so some B have no
    // candidate at all.
    for (auto& p : pos) p = {static_cast<i32>(g() % 500), static_cast<i32>(g() % 350)};
    std::vector<MatchTriple> want;
    for (int j = 0; j < 150; ++j) {
        int best = -1, bd = 0;
        for (int i = 0; i < 200; ++i) {
            if (std::abs(A.pts[i].x - pos[j].x) > 24 || std::abs(A.pts[i].y - pos[j].y) > 24)
                continue;
            int d = refDistance(A.rows[i], B.rows[j]);
            if (best < 0 || d < bd) best = i, bd = d;
        }
        // A B without a candidate adds no entry, so indexB in the results can skip values.
        if (best >= 0) want.push_back({best, j, bd});
    }
    HammingMatcher m = {};
    ASSERT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), 200, 150,
                          pos.data()),
              0);
    ASSERT_EQ(matcherRun(&m), 0);
    // Guards the test itself: there must be plenty of matches, yet also some B left out, or the
    // skipping would go unchecked.
    EXPECT_GT(want.size(), 50u);
    EXPECT_LT(want.size(), 150u);
    expectResults(m, want);
    matcherRelease(&m);
}

TEST(Matcher, RefusalsAndFailedAllocations) {
    DescSet A = randomSet(8, 1), B = randomSet(8, 2);
    HammingMatcher m = {};
    EXPECT_EQ(matcherInit(&m, nullptr, B.pts.data(), A.rows.data(), B.rows.data(), 8, 8, nullptr),
              -1);
    EXPECT_EQ(matcherInit(&m, A.pts.data(), nullptr, A.rows.data(), B.rows.data(), 8, 8, nullptr),
              -1);
    EXPECT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), nullptr, B.rows.data(), 8, 8, nullptr),
              -1);
    EXPECT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), A.rows.data(), nullptr, 8, 8, nullptr),
              -1);
    // An empty side has its own code, -4, apart from the -1 for null pointers.
    EXPECT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), 8, 0,
                          nullptr),
              -4);
    EXPECT_EQ(matcherInit(&m, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), 0, 8,
                          nullptr),
              -4);
    EXPECT_EQ(matcherRun(nullptr), -1);
    // The matcher is still without buffers because every init above was refused.
    EXPECT_EQ(matcherRun(&m), -1);  // no buffers
    EXPECT_EQ(matcherRelease(nullptr), 0);

    std::vector<u8> block(1 << 20);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    matcherSetMemMgr(pool);
    for (int k = 1; k <= 3; ++k) {
        HammingMatcher f = {};
        VzTestFailNthAlloc(k);
        EXPECT_EQ(matcherInit(&f, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), 8, 8,
                              nullptr),
                  -2);
        VzTestFailNthAlloc(0);
        // A failed init must have given back what it had already obtained, since no release is
        // called here.
        EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
    }
    // A slice record or distance array that cannot be had is a memory failure,
    // not an empty result (which would read as too few matches).
    for (int k = 1; k <= 5; ++k) {
        HammingMatcher f = {};
        // Init runs before the failure is armed, so k counts only the allocations made by
        // matcherRun.
        ASSERT_EQ(matcherInit(&f, A.pts.data(), B.pts.data(), A.rows.data(), B.rows.data(), 8, 8,
                              nullptr),
                  0);
        VzTestFailNthAlloc(k);
        EXPECT_EQ(matcherRun(&f), -2) << k;
        VzTestFailNthAlloc(0);
        EXPECT_EQ(f.resultCount, 0) << k;
        // After a failed run the buffers from init are still held, so release is needed before the
        // pool can be empty.
        matcherRelease(&f);
        EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
    }
    // Detached first, so that later matchers do not allocate from the destroyed pool.
    matcherClearMemMgr();
    poolDestroy(pool);
}
