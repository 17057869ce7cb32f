// The block statistics' vector row against its scalar row: the same block
// sums, count and valid flag and the same float totals, over odd widths, mask
// bits at every offset, luma differences at the agreement limit, totals that
// start below, at and above 2^24 or cross it inside the row, and rows longer
// than the vector's 16-bit lanes can hold.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "stitch/exposure/exposure.h"

namespace {

struct Row {
    std::vector<u8> a, b, maskA, maskB;
};

// n pixels; kind 0 random, 1 differences around the agreement limit, 2 all
// bright and agreeing (the totals grow fastest); masks dense, sparse or full.
Row makeRow(i32 n, i32 bitA, i32 bitB, u32 kind, std::mt19937& rng) {
    Row r;
    r.a.resize(static_cast<size_t>(n));
    r.b.resize(r.a.size());
    for (i32 x = 0; x < n; ++x) {
        const u8 p = static_cast<u8>(rng());
        r.a[x] = kind == 2 ? static_cast<u8>(200 + rng() % 56) : p;
        if (kind == 0) {
            r.b[x] = static_cast<u8>(rng());
        } else {
            const i32 d = static_cast<i32>(rng() % 5) + 47;  // 47..51 either way
            const i32 q = kind == 2 ? r.a[x] - static_cast<i32>(rng() % 3)
                                    : (rng() % 2 ? p + d : p - d);
            r.b[x] = static_cast<u8>(q < 0 ? 0 : (q > 255 ? 255 : q));
        }
    }
    // Rows exactly as long as their bits need, so reads past them show under ASan.
    const u32 density = rng() % 3;
    auto bits = [&](i32 off) {
        std::vector<u8> m(static_cast<size_t>((off + n + 7) / 8));
        for (u8& v : m)
            v = density == 0 ? 0xFF : static_cast<u8>(rng() | (density == 1 ? rng() : 0));
        return m;
    };
    r.maskA = bits(bitA);
    r.maskB = bits(bitB);
    return r;
}

bool sameStats(const GainBlockStats& x, const GainBlockStats& y) {
    return x.sumA == y.sumA && x.sumB == y.sumB && x.count == y.count && x.valid == y.valid;
}

TEST(ExposureStatsRow, VectorGivesTheScalarSums) {
    std::mt19937 rng(5);
    const float starts[] = {0.0f,        1000.0f,     16777216.0f - 3000.0f, 16777216.0f - 1.0f,
                            16777216.0f, 16777218.0f, 33554430.0f,           1e9f};
    i32 cases = 0;
    for (i32 n : {1, 7, 15, 16, 17, 31, 33, 127, 128, 129, 255, 2047, 2048, 2049, 4111}) {
        for (i32 bitA = 0; bitA < 8; ++bitA) {
            const i32 bitB = (bitA * 5 + n) % 8 + 8 * (n % 3);
            const u32 kind = static_cast<u32>(cases % 3);
            const Row r = makeRow(n, bitA, bitB, kind, rng);
            const float s0 = starts[cases % 8], t0 = starts[(cases + 3) % 8];
            GainBlockStats st1, st2;
            std::memset(&st1, 0, sizeof(st1));
            st1.sumA = 17;  // rows add to what the block holds
            st1.count = 3;
            st2 = st1;
            float sa1 = s0, sb1 = t0, sa2 = s0, sb2 = t0;
            statsRowScalar(r.a.data(), r.b.data(), r.maskA.data(), bitA, r.maskB.data(), bitB, n,
                           &sa1, &sb1, &st1);
            statsRowVector(r.a.data(), r.b.data(), r.maskA.data(), bitA, r.maskB.data(), bitB, n,
                           &sa2, &sb2, &st2);
            SCOPED_TRACE(testing::Message() << "n " << n << " bits " << bitA << "," << bitB
                                            << " kind " << kind << " start " << s0 << "," << t0);
            EXPECT_TRUE(sameStats(st1, st2))
                << st1.sumA << " " << st2.sumA << " " << st1.count << " " << st2.count;
            EXPECT_EQ(sa1, sa2);
            EXPECT_EQ(sb1, sb2);
            ++cases;
        }
    }
}

// Many rows into one pair of totals, as a slice adds its blocks: the totals
// pass 2^24 part way and every later row must follow the per-pixel chain.
TEST(ExposureStatsRow, TotalsAgreeAcrossManyRows) {
    std::mt19937 rng(9);
    float sa1 = 0, sb1 = 0, sa2 = 0, sb2 = 0;
    GainBlockStats st1, st2;
    std::memset(&st1, 0, sizeof(st1));
    std::memset(&st2, 0, sizeof(st2));
    for (i32 y = 0; y < 1200; ++y) {
        const i32 n = 128 + static_cast<i32>(rng() % 64);
        const i32 bitA = static_cast<i32>(rng() % 8), bitB = static_cast<i32>(rng() % 8);
        const Row r = makeRow(n, bitA, bitB, 2, rng);
        statsRowScalar(r.a.data(), r.b.data(), r.maskA.data(), bitA, r.maskB.data(), bitB, n, &sa1,
                       &sb1, &st1);
        statsRowVector(r.a.data(), r.b.data(), r.maskA.data(), bitA, r.maskB.data(), bitB, n, &sa2,
                       &sb2, &st2);
        ASSERT_EQ(sa1, sa2) << "row " << y;
        ASSERT_EQ(sb1, sb2) << "row " << y;
    }
    EXPECT_TRUE(sameStats(st1, st2));
    EXPECT_GT(sa1, 16777216.0f * 1.5f);  // the rounding region was reached
}

// The row-wise count against the bits one by one, for views inside the mask,
// across each of its edges and wholly outside it.
TEST(ExposureStats, PopcountCountsTheViewsBits) {
    std::mt19937 rng(3);
    const i32 w = 77, h = 21;
    std::vector<u8> store((sizeof(BitMask) + 16 * h) / 8 * 8 + 64);
    BitMask* m = reinterpret_cast<BitMask*>(store.data());
    m->width = w;
    m->height = h;
    m->pitch = 12;  // more than the 10 bytes a row needs: padding bits must not count
    m->bits = store.data() + sizeof(BitMask);
    m->size = m->pitch * h;
    for (i32 i = 0; i < m->size; ++i) m->bits[i] = static_cast<u8>(rng() & rng());
    const struct {
        i32 x, y, vw, vh;
    } views[] = {{0, 0, w, h},  {3, 2, 50, 10},         {-5, -3, 20, 9}, {70, 15, 30, 20},
                 {1, 0, 1, 1},  {9, 4, 7, 3},           {-40, 0, 30, h}, {w, 0, 5, 5},
                 {0, h, 10, 4}, {-3, -2, w + 9, h + 7}, {13, 1, 64, 3},  {6, 5, 2, 2}};
    for (const auto& v : views) {
        const MaskView view = {m, v.x, v.y};
        i32 bits = 0;
        for (i32 y = 0; y < v.vh; ++y)
            for (i32 x = 0; x < v.vw; ++x) bits += maskViewBit(&view, x, y);
        EXPECT_EQ(maskPopcount(&view, v.vw, v.vh), bits) << v.x << "," << v.y << " " << v.vw;
    }
}

}  // namespace
