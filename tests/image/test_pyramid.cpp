/*
 * Checks the grey image pyramid: creating its levels, filling them by repeated 2 x 2 averaging,
 * and freeing them. The caller holds an array of level records; creation fills a range of slots,
 * building computes later levels from level 0, and freeing must use the variant that matches who
 * owns level 0's plane. Most tests take a live-allocation count first and compare against it
 * later, so leaks and double ownership show up as wrong totals. Pixel results are compared with a
 * direct model of the averaging. Failure tests arm the allocator to fail at a chosen allocation
 * and check what the caller must still release.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lockpool.h"
#include "pyramid.h"
#include "vzbase.h"

namespace {

// Sizes the fixture's level array; valid level numbers there are 0 to 11.
constexpr int kMaxLevels = 12;

// Live-allocation checks and failure injection need the base library's hooks.
#if defined(VZBASE_TEST_HOOKS)
#define EXPECT_LIVE(mgr, n) EXPECT_EQ(VzTestLiveCount(mgr), (n))
// An expression that does nothing, so the macro takes a semicolon in both configurations.
#define NEED_HOOKS() (void)0
#else
// Evaluating n keeps variables such as base in use when the check itself is compiled out.
#define EXPECT_LIVE(mgr, n) (void)(n)
// GTEST_SKIP returns from the enclosing function, so NEED_HOOKS has to stand directly in the test
// body, ahead of any fault injection.
#define NEED_HOOKS() GTEST_SKIP() << "base library built without test hooks"
#endif

// A pool over a private block, so live counts are the pyramid's alone.
struct PoolFixture : testing::Test {
    // 8 MiB counted in u64 elements, which gives the block 8-byte alignment; poolCreate is then
    // passed the size in bytes.
    std::vector<u64> block = std::vector<u64>((8u << 20) / 8);
    LockedPool* pool = nullptr;
    PlaneImage* levels[kMaxLevels] = {};

    void SetUp() override {
        pool = poolCreate(block.data(), block.size() * 8);
        ASSERT_NE(pool, nullptr);
    }
    // Runs before the fixture's members are destroyed, so the block still exists while the pool
    // over it is taken down.
    void TearDown() override { poolDestroy(pool); }
    int64_t live() const { return VzTestLiveCount(pool->manager); }
};

u8 at(const PlaneImage* img, i32 x, i32 y) {
    // The row offset is widened before the multiplication so that it cannot overflow 32 bits.
    return img->plane[0][static_cast<i64>(y) * img->pitch[0] + x];
}

// Level n + 1 pixel (x, y) from level n of w x h: the 2 x 2 block whose
// bottom-right sample is (w - 1 - 2m, h - 1 - 2k), m and k counted from the
// right and the bottom.
u8 refHalf(const std::vector<u8>& in, i32 w, i32 h, i32 x, i32 y) {
    const i32 ow = w / 2, oh = h / 2;
    const i32 m = ow - 1 - x, k = oh - 1 - y;
    // For w = 5, x = 0 gives m = 1 and c1 = 2, so columns 1 and 2 are used; x = 1 gives columns 3
    // and 4, and column 0 drops out. For w = 4, x = 0 gives c1 = 1 and nothing is lost. Rows work
    // the same way.
    const i32 c1 = w - 1 - 2 * m, r1 = h - 1 - 2 * k;
    const u32 s = in[(r1 - 1) * w + c1 - 1] + in[(r1 - 1) * w + c1] + in[r1 * w + c1 - 1] +
                  in[r1 * w + c1];
    // The sum reaches at most 1020, and the division drops the fraction.
    return static_cast<u8>(s / 4);
}

TEST_F(PoolFixture, CreateGivesHalvedZeroedLevelsAndFreeReturnsAll) {
    const int64_t base = live();
    // Dirty the pool first so zeroing is not an accident of fresh memory.
    void* junk = poolAlloc(pool, 640 * 480 * 2);
    ASSERT_NE(junk, nullptr);
    std::memset(junk, 0xAB, 640 * 480 * 2);
    poolFree(pool, junk);

    ASSERT_EQ(greyPyramidCreate(levels, 640, 480, 640, 0, 3, 0x701, pool), PLN_OK);
    const i32 sizes[][3] = {{640, 480, 640}, {320, 240, 320}, {160, 120, 160}, {80, 60, 80}};
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(levels[i], nullptr);
        EXPECT_EQ(levels[i]->format, 0x701u);
        EXPECT_EQ(levels[i]->width, sizes[i][0]);
        EXPECT_EQ(levels[i]->height, sizes[i][1]);
        EXPECT_EQ(levels[i]->pitch[0], sizes[i][2]);
        EXPECT_EQ(levels[i]->plane[1], nullptr);
        EXPECT_EQ(levels[i]->pitch[1], 0);
        ASSERT_NE(levels[i]->plane[0], nullptr);
        const size_t n = static_cast<size_t>(sizes[i][1]) * sizes[i][2];
        EXPECT_EQ(std::vector<u8>(levels[i]->plane[0], levels[i]->plane[0] + n),
                  std::vector<u8>(n, 0));
    }
    EXPECT_EQ(levels[4], nullptr);
    // Four levels cost two allocations each, one for the record and one for the plane.
    EXPECT_LIVE(pool->manager, base + 8);
    EXPECT_EQ(greyPyramidFree(pool, levels, 0, 3), PLN_OK);
    for (PlaneImage* lv : levels) EXPECT_EQ(lv, nullptr);
    EXPECT_LIVE(pool->manager, base);
}

TEST_F(PoolFixture, CreateFromALaterLevelKeepsThePitch) {
    // Width and height are those of level 0, but the pitch belongs to the first level made. Level
    // 2 is therefore 640 / 4 = 160 wide yet keeps pitch 640, and halving of the pitch starts at
    // level 3.
    ASSERT_EQ(greyPyramidCreate(levels, 640, 480, 640, 2, 3, 0x701, pool), PLN_OK);
    EXPECT_EQ(levels[0], nullptr);
    EXPECT_EQ(levels[1], nullptr);
    EXPECT_EQ(levels[2]->width, 160);
    EXPECT_EQ(levels[2]->height, 120);
    EXPECT_EQ(levels[2]->pitch[0], 640);
    EXPECT_EQ(levels[3]->width, 80);
    EXPECT_EQ(levels[3]->pitch[0], 320);
    EXPECT_EQ(greyPyramidFree(pool, levels, 2, 3), PLN_OK);
}

TEST_F(PoolFixture, CreateArguments) {
    const int64_t base = live();
    EXPECT_EQ(greyPyramidCreate(nullptr, 64, 64, 64, 0, 2, 0x701, pool), PLN_ERR_ARG);
    for (u32 code : {0x801u, 0x601u, 0u}) {
        EXPECT_EQ(greyPyramidCreate(levels, 64, 64, 64, 0, 2, code, pool), PLN_ERR_FORMAT);
        EXPECT_EQ(greyPyramidCreateShared(levels, 64, 64, 64, 0, 2, code, pool), PLN_ERR_FORMAT);
    }
    // A first level beyond the last is an empty range: it succeeds and makes nothing, as the null
    // slots checked below confirm.
    EXPECT_EQ(greyPyramidCreate(levels, 64, 64, 64, 3, 2, 0x701, pool), PLN_OK);
    EXPECT_EQ(greyPyramidCreateShared(levels, 64, 64, 64, 3, 2, 0x701, pool), PLN_OK);
    // Sizes that would give planes smaller than their rows, or beyond 32 bits,
    // and levels before the array.
    EXPECT_EQ(greyPyramidCreate(levels, 64, 64, 63, 0, 2, 0x701, pool), PLN_ERR_ARG);
    // Level 1 is 32 wide, so a pitch of 31 cannot hold its rows, although the level is smaller
    // than the 64 x 64 image.
    EXPECT_EQ(greyPyramidCreate(levels, 64, 64, 31, 1, 2, 0x701, pool), PLN_ERR_ARG);
    EXPECT_EQ(greyPyramidCreate(levels, -64, 64, 64, 0, 2, 0x701, pool), PLN_ERR_ARG);
    EXPECT_EQ(greyPyramidCreate(levels, 64, -64, 64, 0, 2, 0x701, pool), PLN_ERR_ARG);
    // 65536 * 65536 is 2^32, one more than an unsigned 32-bit size can hold.
    EXPECT_EQ(greyPyramidCreate(levels, 1 << 16, 1 << 16, 1 << 16, 0, 2, 0x701, pool), PLN_ERR_ARG);
    EXPECT_EQ(greyPyramidCreate(levels, 64, 64, 64, -1, 2, 0x701, pool), PLN_ERR_ARG);
    for (PlaneImage* lv : levels) EXPECT_EQ(lv, nullptr);
    EXPECT_LIVE(pool->manager, base);
}

// Levels shrink to 0 x 0; deep levels and large first levels stay defined.
TEST_F(PoolFixture, DeepPyramidOverASmallImage) {
    // The sizes run 5 x 3, 2 x 1, 1 x 0, then 0 x 0 down to level 11. Empty levels still get
    // records, and both build and free must accept them.
    ASSERT_EQ(greyPyramidCreate(levels, 5, 3, 5, 0, kMaxLevels - 1, 0x701, pool), PLN_OK);
    EXPECT_EQ(levels[1]->width, 2);
    EXPECT_EQ(levels[1]->height, 1);
    EXPECT_EQ(levels[2]->width, 1);
    EXPECT_EQ(levels[2]->height, 0);
    EXPECT_EQ(levels[kMaxLevels - 1]->width, 0);
    EXPECT_EQ(levels[kMaxLevels - 1]->pitch[0], 0);
    std::memset(levels[0]->plane[0], 200, 15);
    EXPECT_EQ(greyPyramidBuild(levels[0], levels, 1, kMaxLevels - 1, pool), PLN_OK);
    EXPECT_EQ(at(levels[1], 0, 0), 200);
    EXPECT_EQ(at(levels[1], 1, 0), 200);
    EXPECT_EQ(greyPyramidFree(pool, levels, 0, kMaxLevels - 1), PLN_OK);

    // Level numbers past 31 need a longer array. Halving 64 that many times gives 0, while the
    // pitch of the first level made is still taken as passed.
    PlaneImage* deep[40] = {};
    ASSERT_EQ(greyPyramidCreate(deep, 64, 64, 64, 33, 35, 0x701, pool), PLN_OK);
    EXPECT_EQ(deep[33]->width, 0);
    EXPECT_EQ(deep[33]->pitch[0], 64);
    EXPECT_EQ(greyPyramidFree(pool, deep, 33, 35), PLN_OK);
}

TEST_F(PoolFixture, SharedLevelZeroBorrowsTheFrameLuma) {
    const int64_t base = live();
    u8* luma = static_cast<u8*>(poolAlloc(pool, 64 * 48));
    ASSERT_NE(luma, nullptr);
    std::mt19937 rng(3);
    for (int i = 0; i < 64 * 48; ++i) luma[i] = static_cast<u8>(rng());
    ASSERT_EQ(greyPyramidCreateShared(levels, 64, 48, 64, 0, 3, 0x701, pool), PLN_OK);
    // The shared variant leaves level 0 without a plane. The caller has to attach one before
    // building, because the later levels are computed from it.
    EXPECT_EQ(levels[0]->plane[0], nullptr);
    EXPECT_EQ(levels[0]->width, 64);
    for (int i = 1; i <= 3; ++i) EXPECT_NE(levels[i]->plane[0], nullptr);
    levels[0]->plane[0] = luma;
    ASSERT_EQ(greyPyramidBuild(levels[0], levels, 1, 3, pool), PLN_OK);
    // One frame luma, four level records and three planes; level 0 adds no plane of its own.
    EXPECT_LIVE(pool->manager, base + 1 + 4 + 3);
    // The shared free must leave level 0's plane alone, since the frame still owns it. The caller
    // releases it separately below.
    EXPECT_EQ(greyPyramidFreeShared(pool, levels, 0, 3), PLN_OK);
    for (PlaneImage* lv : levels) EXPECT_EQ(lv, nullptr);
    EXPECT_LIVE(pool->manager, base + 1);  // only the frame's luma remains
    poolFree(pool, luma);
    EXPECT_LIVE(pool->manager, base);
}

TEST_F(PoolFixture, SharedFromALaterLevelGivesEveryLevelAPlane) {
    // Only level 0 is ever borrowed. A shared pyramid starting at level 1 owns all its planes, so
    // the plain free is the right match here.
    ASSERT_EQ(greyPyramidCreateShared(levels, 64, 48, 64, 1, 2, 0x701, pool), PLN_OK);
    EXPECT_NE(levels[1]->plane[0], nullptr);
    EXPECT_EQ(greyPyramidFree(pool, levels, 1, 2), PLN_OK);
}

// pad is the number of extra bytes per row in level 0, and last is the deepest level to build.
struct BuildCase {
    i32 w, h, pad, last;
};

TEST_F(PoolFixture, BuildMatchesBottomRightAnchoredMeans) {
    const BuildCase cases[] = {
        {5, 3, 0, 2}, {640, 480, 0, 4}, {7, 9, 3, 3}, {33, 17, 1, 5},
        {1, 5, 0, 2}, {2, 2, 0, 1},     {6, 1, 2, 2}, {101, 77, 11, 6},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pad " << c.pad);
        const int64_t base = live();
        // A pitch wider than the image, such as 101 + 11 = 112, catches code that steps rows by
        // width.
        const i32 p = c.w + c.pad;
        ASSERT_EQ(greyPyramidCreate(levels, c.w, c.h, p, 0, c.last, 0x701, pool), PLN_OK);
        std::mt19937 rng(static_cast<u32>(c.w * 131 + c.h));
        std::vector<u8> ref(static_cast<size_t>(c.w) * c.h);
        // The reference copy is stored without padding, so its row step is the width while the
        // level uses the pitch p.
        for (i32 y = 0; y < c.h; ++y)
            for (i32 x = 0; x < c.w; ++x)
                ref[y * c.w + x] = levels[0]->plane[0][y * p + x] = static_cast<u8>(rng());
        ASSERT_EQ(greyPyramidBuild(levels[0], levels, 1, c.last, pool), PLN_OK);
        i32 w = c.w, h = c.h;
        for (i32 i = 1; i <= c.last; ++i) {
            const i32 ow = w / 2, oh = h / 2;
            ASSERT_EQ(levels[i]->width, ow);
            ASSERT_EQ(levels[i]->height, oh);
            std::vector<u8> next(static_cast<size_t>(ow) * oh);
            int bad = 0;
            for (i32 y = 0; y < oh; ++y) {
                for (i32 x = 0; x < ow; ++x) {
                    // Each reference level is computed from the previous reference level and not
                    // from the tested output, so a mistake in one level cannot hide itself in the
                    // next.
                    next[y * ow + x] = refHalf(ref, w, h, x, y);
                    // Reports at most five wrong pixels per level; bad is only increased on a
                    // mismatch.
                    if (at(levels[i], x, y) != next[y * ow + x] && bad++ < 5)
                        ADD_FAILURE() << "level " << i << " pixel " << x << "," << y;
                }
            }
            ref.swap(next);
            w = ow;
            h = oh;
        }
        EXPECT_LIVE(pool->manager, base + 2 * (c.last + 1));
        ASSERT_EQ(greyPyramidFree(pool, levels, 0, c.last), PLN_OK);
        EXPECT_LIVE(pool->manager, base);
    }
}

TEST_F(PoolFixture, BuildOddLevelZeroLeavesFirstColumnAndRowOut) {
    ASSERT_EQ(greyPyramidCreate(levels, 5, 3, 5, 0, 1, 0x701, pool), PLN_OK);
    // The 250s mark the samples that must not contribute. Any one of them in a block would lift
    // the means well above the expected 35 and 55.
    const u8 l0[15] = {
        250, 250, 250, 250, 250,  // row 0: left out
        250, 10,  20,  30,  40,   //
        250, 50,  60,  70,  80,   //
    };
    std::memcpy(levels[0]->plane[0], l0, 15);
    ASSERT_EQ(greyPyramidBuild(levels[0], levels, 1, 1, pool), PLN_OK);
    EXPECT_EQ(levels[1]->width, 2);
    EXPECT_EQ(levels[1]->height, 1);
    EXPECT_EQ(at(levels[1], 0, 0), (10 + 20 + 50 + 60) / 4);
    EXPECT_EQ(at(levels[1], 1, 0), (30 + 40 + 70 + 80) / 4);
    EXPECT_EQ(greyPyramidFree(pool, levels, 0, 1), PLN_OK);
}

TEST_F(PoolFixture, BuildKeepsWhiteAndTruncates) {
    ASSERT_EQ(greyPyramidCreate(levels, 16, 16, 16, 0, 4, 0x701, pool), PLN_OK);
    // Four samples of 255 add up to 1020, which would wrap in eight bits; 1020 / 4 gives 255 again
    // at each level down to 1 x 1.
    std::memset(levels[0]->plane[0], 255, 256);
    ASSERT_EQ(greyPyramidBuild(levels[0], levels, 1, 4, pool), PLN_OK);
    for (int i = 1; i <= 4; ++i)
        for (i32 y = 0; y < levels[i]->height; ++y)
            for (i32 x = 0; x < levels[i]->width; ++x) EXPECT_EQ(at(levels[i], x, y), 255);
    const u8 quad[4] = {1, 2, 3, 4};
    levels[0]->plane[0][0] = quad[0];
    levels[0]->plane[0][1] = quad[1];
    levels[0]->plane[0][16] = quad[2];
    levels[0]->plane[0][17] = quad[3];
    ASSERT_EQ(greyPyramidBuild(levels[0], levels, 1, 1, pool), PLN_OK);
    // (1 + 2 + 3 + 4) / 4 is 2.5, so 2 shows truncation where rounding would give 3.
    EXPECT_EQ(at(levels[1], 0, 0), 2);
    EXPECT_EQ(greyPyramidFree(pool, levels, 0, 4), PLN_OK);
}

TEST_F(PoolFixture, BuildLevelZeroSlot) {
    const int64_t base = live();
    std::vector<u8> pixels(8 * 4, 100);
    PlaneImage frame{};
    frame.format = 0x701;
    frame.width = 8;
    frame.height = 4;
    frame.pitch[0] = 8;
    frame.plane[0] = pixels.data();

    // An empty slot takes level0; missing planes of later levels are allocated.
    PlaneImage l1{}, l2{};
    levels[1] = &l1;
    levels[2] = &l2;
    ASSERT_EQ(greyPyramidBuild(&frame, levels, 0, 2, pool), PLN_OK);
    EXPECT_EQ(levels[0], &frame);
    ASSERT_NE(l1.plane[0], nullptr);
    ASSERT_NE(l2.plane[0], nullptr);
    EXPECT_EQ(l1.width, 4);
    // The frame's pitch of 8 is halved twice, giving 2 for the 2 x 1 level.
    EXPECT_EQ(l2.pitch[0], 2);
    EXPECT_EQ(at(&l2, 1, 0), 100);
    EXPECT_LIVE(pool->manager, base + 2);

    // Not ready: level0 is copied over another record in the slot.
    PlaneImage other{};
    // The fourth argument is the ready flag, 0 here. The copy takes the plane pointer too, so both
    // records then refer to the same pixels and neither may be taken as a second owner.
    levels[0] = &other;
    ASSERT_EQ(greyPyramidBuild(&frame, levels, 0, 0, pool), PLN_OK);
    EXPECT_EQ(std::memcmp(&other, &frame, sizeof frame), 0);
    // Ready: the slot is used as it is.
    PlaneImage kept{};
    kept.format = 0x701;
    // With the flag set, the empty record in the slot is neither replaced nor filled from frame,
    // and with last = 0 no further level is computed.
    levels[0] = &kept;
    ASSERT_EQ(greyPyramidBuild(&frame, levels, 1, 0, pool), PLN_OK);
    EXPECT_EQ(kept.plane[0], nullptr);
    EXPECT_EQ(kept.width, 0);
    // The records are not pool memory, so the planes are released directly and not through
    // greyPyramidFree.
    poolFree(pool, l1.plane[0]);
    poolFree(pool, l2.plane[0]);
    EXPECT_LIVE(pool->manager, base);
}

TEST_F(PoolFixture, BuildArguments) {
    ASSERT_EQ(greyPyramidCreate(levels, 32, 32, 32, 0, 2, 0x701, pool), PLN_OK);
    // A snapshot of level 1, used to show that refused calls leave its record byte for byte the
    // same.
    const PlaneImage l1 = *levels[1];
    EXPECT_EQ(greyPyramidBuild(nullptr, levels, 1, 2, pool), PLN_ERR_ARG);
    EXPECT_EQ(greyPyramidBuild(levels[0], nullptr, 1, 2, pool), PLN_ERR_ARG);
    levels[0]->format = 0x801;
    EXPECT_EQ(greyPyramidBuild(levels[0], levels, 1, 2, pool), PLN_ERR_FORMAT);
    // The format has to be put back, because the free at the end refuses a level with the wrong
    // one.
    levels[0]->format = 0x701;
    // A missing level is refused before anything changes.
    EXPECT_EQ(greyPyramidBuild(levels[0], levels, 1, 3, pool), PLN_ERR_ARG);
    EXPECT_EQ(std::memcmp(levels[1], &l1, sizeof l1), 0);
    // Level 0 larger than the planes made for the later levels would overrun them.
    PlaneImage big = *levels[0];
    std::vector<u8> bigPixels(64 * 64);
    big.width = big.height = big.pitch[0] = 64;
    big.plane[0] = bigPixels.data();
    EXPECT_EQ(greyPyramidBuild(&big, levels, 1, 2, pool), PLN_ERR_ARG);
    EXPECT_EQ(std::memcmp(levels[1], &l1, sizeof l1), 0);
    // Level 0 whose rows do not fit its pitch, or without pixels.
    PlaneImage bad = *levels[0];
    bad.pitch[0] = 31;
    EXPECT_EQ(greyPyramidBuild(&bad, levels, 1, 2, pool), PLN_ERR_ARG);
    bad = *levels[0];
    bad.plane[0] = nullptr;
    EXPECT_EQ(greyPyramidBuild(&bad, levels, 1, 2, pool), PLN_ERR_ARG);
    EXPECT_EQ(greyPyramidFree(pool, levels, 0, 2), PLN_OK);
}

// Levels too small for a 2 x 2 block are not computed; their planes are
// zeroed, not left with what they held.
TEST_F(PoolFixture, BuildZeroesTheLevelsItDoesNotCompute) {
    std::vector<u8> pixels(16 * 8, 77);
    PlaneImage frame{};
    frame.format = 0x701;
    frame.width = 1;  // level 1 is 0 x 4 at pitch 8, level 2 0 x 2 at pitch 4
    frame.height = 8;
    frame.pitch[0] = 16;
    frame.plane[0] = pixels.data();
    // The buffers match pitch times height, 8 * 4 = 32 and 4 * 2 = 8 bytes. The 0xAB fill tells
    // zeroed bytes from untouched ones.
    std::vector<u8> p1(32, 0xAB), p2(8, 0xAB);
    PlaneImage l1{}, l2{};
    l1.format = l2.format = 0x701;
    l1.height = 4;
    l1.pitch[0] = 8;
    l2.height = 2;
    l2.pitch[0] = 4;
    l1.plane[0] = p1.data();
    l2.plane[0] = p2.data();
    levels[1] = &l1;
    levels[2] = &l2;
    ASSERT_EQ(greyPyramidBuild(&frame, levels, 1, 2, pool), PLN_OK);
    EXPECT_EQ(l1.height, 4);
    EXPECT_EQ(l1.pitch[0], 8);
    // All 32 bytes are cleared although the level is 0 wide: zeroing goes by pitch, not by width.
    for (u8 b : p1) EXPECT_EQ(b, 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p2[i], 0);

    // A level of one row: level 1 of 4 x 1 is computed, level 2 of 2 x 0 is not.
    std::vector<u8> wide(8 * 3, 40);
    frame.width = 8;
    frame.height = 3;
    frame.pitch[0] = 8;
    frame.plane[0] = wide.data();
    std::fill(p1.begin(), p1.end(), 0xAB);
    std::fill(p2.begin(), p2.end(), 0xAB);
    ASSERT_EQ(greyPyramidBuild(&frame, levels, 1, 2, pool), PLN_OK);
    // Level 1 now has pitch 4 and a single row, so only the first four bytes of the old buffer
    // belong to it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p1[i], 40);
    EXPECT_EQ(l2.height, 0);
    EXPECT_EQ(p2[0], 0xAB);  // nothing to zero in a level without rows
    // The slots point at records on this stack frame, so they are cleared before those go out of
    // scope.
    levels[0] = levels[1] = levels[2] = nullptr;
}

TEST_F(PoolFixture, BuildNoMemoryForALevelPlane) {
    NEED_HOOKS();
    const int64_t base = live();
    std::vector<u8> pixels(16 * 16, 9);
    PlaneImage frame{};
    frame.format = 0x701;
    frame.width = frame.height = frame.pitch[0] = 16;
    frame.plane[0] = pixels.data();
    PlaneImage l1{}, l2{};
    levels[1] = &l1;
    levels[2] = &l2;
    // The first allocation serves level 1's plane and the second, which fails, level 2's.
    VzTestFailNthAlloc(2);
    EXPECT_EQ(greyPyramidBuild(&frame, levels, 1, 2, pool), PLN_ERR_NOMEM);
    VzTestFailNthAlloc(0);
    EXPECT_NE(l1.plane[0], nullptr);  // made before the failure, owned by its record
    EXPECT_EQ(l2.plane[0], nullptr);
    // A failed build does not undo its earlier allocations, so the caller releases level 1's
    // plane.
    poolFree(pool, l1.plane[0]);
    EXPECT_LIVE(pool->manager, base);
}

// A missing level in the middle is reported, and every level around it is
// freed all the same.
TEST_F(PoolFixture, FreeReportsAMissingLevelAndFreesTheRest) {
    const int64_t base = live();
    ASSERT_EQ(greyPyramidCreate(levels, 32, 32, 32, 0, 3, 0x701, pool), PLN_OK);
    // The pointer is kept aside so that the level can be put back and freed later; otherwise its
    // two allocations would leak.
    PlaneImage* l2 = levels[2];
    levels[2] = nullptr;
    EXPECT_EQ(greyPyramidFree(pool, levels, 1, 3), PLN_ERR_ARG);
    EXPECT_EQ(levels[1], nullptr);
    EXPECT_EQ(levels[3], nullptr);
    // Eight allocations were made and levels 1 and 3 gave back four; level 0 and level 2 account
    // for two each.
    EXPECT_LIVE(pool->manager, base + 4);  // level 0 and the level taken out
    levels[2] = l2;
    EXPECT_EQ(greyPyramidFree(pool, levels, 2, 2), PLN_OK);

    EXPECT_LIVE(pool->manager, base + 2);

    EXPECT_EQ(greyPyramidFree(pool, nullptr, 0, 0), PLN_ERR_ARG);
    EXPECT_EQ(greyPyramidFree(pool, levels, 1, 3), PLN_ERR_ARG);  // level first missing
    EXPECT_EQ(greyPyramidFree(pool, levels, -1, 3), PLN_ERR_ARG);
    PlaneImage* l0 = levels[0];
    // This record is on the stack, so a free that ignored the format would hand foreign memory to
    // the pool. The slot must also keep its pointer after the refusal.
    PlaneImage colour{};
    colour.format = 0x801;
    levels[0] = &colour;
    EXPECT_EQ(greyPyramidFree(pool, levels, 0, 0), PLN_ERR_FORMAT);
    EXPECT_EQ(greyPyramidFreeShared(pool, levels, 0, 0), PLN_ERR_FORMAT);
    EXPECT_EQ(levels[0], &colour);
    levels[0] = nullptr;
    EXPECT_EQ(greyPyramidFreeShared(pool, nullptr, 0, 0), PLN_ERR_ARG);
    // Unlike the plain free, the shared one accepts a missing first level and still reports
    // success.
    EXPECT_EQ(greyPyramidFreeShared(pool, levels, 0, 3), PLN_OK);  // all missing: skipped
    EXPECT_LIVE(pool->manager, base + 2);
    levels[0] = l0;
    EXPECT_EQ(greyPyramidFree(pool, levels, 0, 0), PLN_OK);
    EXPECT_LIVE(pool->manager, base);
}

// A creation that fails at any allocation leaves a pyramid that the
// matching free takes back completely, whatever the array held before.
TEST_F(PoolFixture, CreateFailingAnywhereLeavesAFreeablePyramid) {
    NEED_HOOKS();
    // Stands for leftover pointers in the caller's array. Creation has to overwrite or clear these
    // slots before it can fail, or the later free would follow them to a record the pool never
    // made.
    PlaneImage stale{};
    stale.format = 0x701;
    for (int shared = 0; shared < 2; ++shared) {
        for (int n = 1; n <= 8; ++n) {
            SCOPED_TRACE(testing::Message() << "shared " << shared << " failing allocation " << n);
            const int64_t base = live();
            for (PlaneImage*& lv : levels) lv = &stale;  // the caller's leftovers
            VzTestFailNthAlloc(n);
            const int rc = shared ? greyPyramidCreateShared(levels, 64, 64, 64, 0, 3, 0x701, pool)
                                  : greyPyramidCreate(levels, 64, 64, 64, 0, 3, 0x701, pool);
            VzTestFailNthAlloc(0);
            // Four records and four planes make 8 allocations; the shared variant skips level 0's
            // plane and makes 7. Shared with n = 8 is therefore the one round where the armed
            // failure is not reached and creation succeeds.
            const int made = shared ? 7 : 8;
            if (n > made) {
                EXPECT_EQ(rc, PLN_OK);
            } else {
                EXPECT_EQ(rc, PLN_ERR_NOMEM);
            }
            for (int i = 0; i <= 3; ++i) EXPECT_NE(levels[i], &stale) << i;
            EXPECT_EQ(levels[4], &stale);  // past last: untouched
            if (shared) {
                EXPECT_EQ(greyPyramidFreeShared(pool, levels, 0, 3), PLN_OK);
            } else if (levels[0] != nullptr) {
                greyPyramidFree(pool, levels, 0, 3);
            }
            // The count must return to base in each round, whichever allocation failed.
            EXPECT_LIVE(pool->manager, base);
            for (int i = 0; i <= 3; ++i) EXPECT_EQ(levels[i], nullptr) << i;
        }
    }
    // Slots past level 3 still hold the address of stale, which is about to go out of scope.
    for (PlaneImage*& lv : levels) lv = nullptr;
}

// The default heap stands in when there is no pool.
TEST(GreyPyramid, NullPoolUsesTheDefaultHeap) {
    const int64_t base = VzTestLiveCount(nullptr);
    PlaneImage* levels[3] = {};
    ASSERT_EQ(greyPyramidCreate(levels, 20, 10, 20, 0, 2, 0x701, nullptr), PLN_OK);
    // Three levels at a record and a plane each, counted on the default heap, which a null manager
    // selects.
    EXPECT_LIVE(nullptr, base + 6);
    EXPECT_EQ(greyPyramidBuild(levels[0], levels, 1, 2, nullptr), PLN_OK);
    // The free is given the same null pool as the creation, so the memory goes back to the heap it
    // came from.
    EXPECT_EQ(greyPyramidFree(nullptr, levels, 0, 2), PLN_OK);
    EXPECT_LIVE(nullptr, base);
}

}  // namespace
