/*
 * Checks the bit mask and edge table routines against hand-computed layouts and a slow
 * one-bool-per-pixel model. The random tests fill a model, write it into a real mask, run the
 * library call on the mask and a plain reference on the model, then compare the two pixel by
 * pixel. Fixed patterns laid down before a call show which bytes it wrote, so refusals can be
 * proved to leave memory alone. Allocation failures come from a counter inside the base library,
 * shared by the whole process, so a test that arms it has to reset it to 0 before it ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bitmask.h"
#include "vzbase.h"

namespace {

// Plain model of a mask: one bool per pixel, row-major.
struct ModelMask {
    int w = 0, h = 0;
    std::vector<bool> px;
    // Coordinates outside the mask read as not set, which is the answer the library is expected to
    // give too. The parameters are 64-bit so that sums of origins and offsets can be passed
    // without wrapping first.
    bool at(long long x, long long y) const {
        if (x < 0 || y < 0 || x >= w || y >= h) return false;
        return px[static_cast<size_t>(y * w + x)];
    }
};

// A mask whose bits live in their own exact-size heap block (so a stray access
// trips the sanitizer), filled from a model; padding bits are random.
struct HeapMask {
    // Zeroed first, so bits is null if maskCreate refuses and the destructor's maskFree then has
    // nothing to release. Copying is deleted because two owners would free the same block twice.
    BitMask m{};
    HeapMask(int w, int h) { EXPECT_EQ(1, maskCreate(&m, w, h, nullptr)); }
    ~HeapMask() { maskFree(nullptr, &m); }
    HeapMask(const HeapMask&) = delete;
    HeapMask& operator=(const HeapMask&) = delete;
};

// density is the chance that a pixel is set. Merge tests use a sparse destination, because a pixel
// that is already set cannot show whether the merge set it.
ModelMask randomModel(int w, int h, std::mt19937& rng, double density = 0.5) {
    ModelMask mm;
    mm.w = w;
    mm.h = h;
    mm.px.resize(static_cast<size_t>(w) * h);
    std::bernoulli_distribution bit(density);
    for (size_t i = 0; i < mm.px.size(); ++i) mm.px[i] = bit(rng);
    return mm;
}

// The mask must have been created with the model's width and height, since the model's extents
// drive the loop over the mask's bits. Random bytes go in first and each pixel's bit is then
// forced, so what stays random is the padding between width and pitch.
void writeModel(BitMask* m, const ModelMask& mm, std::mt19937& rng) {
    for (int i = 0; i < m->size; ++i) m->bits[i] = static_cast<u8>(rng());
    for (int y = 0; y < mm.h; ++y)
        for (int x = 0; x < mm.w; ++x) {
            // Pixel x lives in byte x / 8 of its row at bit x % 8, lowest bit first. Pixel 9 is
            // therefore bit 1 of byte 1.
            u8& b = m->bits[y * m->pitch + (x >> 3)];
            const u8 bit = static_cast<u8>(1u << (x & 7));
            b = mm.at(x, y) ? static_cast<u8>(b | bit) : static_cast<u8>(b & ~bit);
        }
}

// Takes the extents from the record and skips padding bits, so two masks that differ only in
// padding give equal models.
ModelMask readModel(const BitMask* m) {
    ModelMask mm;
    mm.w = m->width;
    mm.h = m->height;
    mm.px.resize(static_cast<size_t>(mm.w) * mm.h);
    for (int y = 0; y < mm.h; ++y)
        for (int x = 0; x < mm.w; ++x)
            mm.px[static_cast<size_t>(y) * mm.w + x] =
                (m->bits[y * m->pitch + (x >> 3)] >> (x & 7)) & 1;
    return mm;
}

// Arms the base library to fail the next allocation; false when this build's
// base library has no working failure hook.
bool armNextAllocFailure() {
    // Tries the hook on a throwaway allocation. If that one succeeds the hook does nothing, so the
    // block is released and the counter reset.
    VzTestFailNthAlloc(1);
    void* p = VzMemAlloc(nullptr, 16);
    if (p) {
        VzMemFree(nullptr, p);
        VzTestFailNthAlloc(0);
        return false;
    }
    // The probe used up the armed failure, so it has to be armed again for the caller. The next
    // base library allocation must then be the one under test, and the caller resets the counter
    // afterwards.
    VzTestFailNthAlloc(1);
    return true;
}

// Widths on and beside the 8-pixel byte edge and the 32-pixel step at which the pitch grows, where
// shift and mask arithmetic is most likely to slip.
const int kWidths[] = {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 100};

// ---------------------------------------------------------------- layout

TEST(BitMaskLayout, PitchAndSizeFromWidth) {
    struct Case {
        u32 width, height;
        i32 pitch;
    };
    // Rows are padded to whole 32-bit units: pitch = (width + 31) / 32 * 4. Width 32 gives 4
    // bytes, 33 gives 8, and 1000 needs 32 units, so 128.
    const Case cases[] = {{1, 3, 4},  {8, 1, 4},  {31, 2, 4},  {32, 5, 4},  {33, 1, 8},
                          {40, 4, 8}, {64, 2, 8}, {65, 7, 12}, {97, 1, 16}, {1000, 3, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        BitMask m;
        // A non-zero fill means that the zero offsets and flag checked below must have been
        // written by maskCreate, not left over.
        std::memset(&m, 0xAB, sizeof m);
        ASSERT_EQ(1, maskCreate(&m, c.width, c.height, nullptr));
        EXPECT_EQ(static_cast<i32>(c.width), m.width);
        EXPECT_EQ(static_cast<i32>(c.height), m.height);
        EXPECT_EQ(c.pitch, m.pitch);
        EXPECT_EQ(c.pitch * static_cast<i32>(c.height), m.size);
        EXPECT_EQ(0, m.xOffset);
        EXPECT_EQ(0, m.yOffset);
        EXPECT_EQ(0u, m.offsetsOn);
        ASSERT_NE(nullptr, m.bits);
        for (i32 i = 0; i < m.size; ++i) ASSERT_EQ(0, m.bits[i]) << i;
        for (u32 y = 0; y < c.height; ++y)
            for (u32 x = 0; x < c.width; ++x) ASSERT_EQ(0, maskGetBit(&m, y, x));
        maskFree(nullptr, &m);
        EXPECT_EQ(nullptr, m.bits);

        // The in-block layout gives the same record, bits right behind it.
        const size_t total = sizeof(BitMask) + static_cast<size_t>(c.pitch) * c.height;
        // The 16 extra bytes are a guard: clearing the bits must stop exactly at pitch * height,
        // which the last loop checks.
        std::vector<u8> block(total + 16, 0xCD);
        BitMask* slot = reinterpret_cast<BitMask*>(block.data());
        ASSERT_EQ(1, maskInit(&slot, c.width, c.height));
        EXPECT_EQ(reinterpret_cast<BitMask*>(block.data()), slot);
        EXPECT_EQ(c.pitch, slot->pitch);
        EXPECT_EQ(c.pitch * static_cast<i32>(c.height), slot->size);
        EXPECT_EQ(0u, slot->offsetsOn);
        EXPECT_EQ(block.data() + sizeof(BitMask), slot->bits);
        for (size_t i = sizeof(BitMask); i < total; ++i) ASSERT_EQ(0, block[i]) << i;
        for (size_t i = total; i < block.size(); ++i) ASSERT_EQ(0xCD, block[i]) << i;
    }
}

TEST(BitMaskLayout, PoolBackedMaskGoesBackToPool) {
    alignas(8) static u8 block[1 << 16];
    LockedPool* pool = poolCreate(block, sizeof block);
    ASSERT_NE(nullptr, pool);
    // Counting live allocations before and after shows that the bits went back to the pool's own
    // manager, and that the second free did not release anything twice.
    const int64_t before = VzTestLiveCount(pool->manager);
    BitMask m{};
    ASSERT_EQ(1, maskCreate(&m, 33, 10, pool));
    ASSERT_NE(nullptr, m.bits);
    maskFree(pool, &m);
    EXPECT_EQ(nullptr, m.bits);
    maskFree(pool, &m);  // second free does nothing
    EXPECT_EQ(before, VzTestLiveCount(pool->manager));
    poolDestroy(pool);
}

// ---------------------------------------------------------------- refusals

TEST(BitMaskCreate, RefusesWithoutTouchingTheRecord) {
    struct Case {
        u32 width, height;
    };
    // Zero sizes; widths whose padded pitch would wrap in 32 bits; sizes
    // whose pitch x height does not fit 32 bits.
    const Case cases[] = {{0, 5},           {5, 0},
                          {0, 0},           {0xFFFFFFFFu, 1},
                          {0xFFFFFFE2u, 1}, {0x80000000u, 1},
                          {1, 0x80000000u}, {1u << 19, 1u << 16},
                          {32, 0x20000000u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        BitMask m;
        std::memset(&m, 0x5A, sizeof m);
        // The snapshot is compared bytewise, so a refusal may not even store the width before it
        // gives up.
        BitMask before = m;
        EXPECT_EQ(0, maskCreate(&m, c.width, c.height, nullptr));
        EXPECT_EQ(0, std::memcmp(&before, &m, sizeof m));

        std::vector<u8> block(sizeof(BitMask) + 64, 0xCD);
        BitMask* slot = reinterpret_cast<BitMask*>(block.data());
        EXPECT_EQ(0, maskInit(&slot, c.width, c.height));
        for (u8 b : block) ASSERT_EQ(0xCD, b);
    }
    EXPECT_EQ(0, maskCreate(nullptr, 8, 8, nullptr));
    EXPECT_EQ(0, maskInit(nullptr, 8, 8));
    // maskInit takes the address of a pointer to the block, so a null can occur at two levels and
    // both are refused.
    BitMask* none = nullptr;
    EXPECT_EQ(0, maskInit(&none, 8, 8));
    EXPECT_EQ(nullptr, none);
}

TEST(BitMaskCreate, LargestSizeIsAccepted) {
    // 2^31 - 4 bytes is the largest pitch x height the record holds; the
    // allocation is made to fail so that only the layout is checked.
    if (!armNextAllocFailure()) GTEST_SKIP() << "base library has no allocation-failure hook";
    BitMask m{};
    // One row fewer than the refused 32 by 0x20000000: 4 * 0x1FFFFFFF = 0x7FFFFFFC. The return
    // value is 0 in both cases, so the filled-in pitch and size are what tell a failed allocation
    // from a refusal.
    EXPECT_EQ(0, maskCreate(&m, 32, 0x1FFFFFFFu, nullptr));
    VzTestFailNthAlloc(0);
    EXPECT_EQ(nullptr, m.bits);
    EXPECT_EQ(4, m.pitch);
    EXPECT_EQ(0x7FFFFFFC, m.size);
}

TEST(BitMaskCreate, AllocationFailureLeavesBitsNullAndSizesSet) {
    if (!armNextAllocFailure()) GTEST_SKIP() << "base library has no allocation-failure hook";
    BitMask m;
    // The pattern makes bits non-null beforehand, so the null seen below has to be stored by the
    // failing call. Without that store, maskFree would be handed a wild pointer.
    std::memset(&m, 0x5A, sizeof m);
    EXPECT_EQ(0, maskCreate(&m, 33, 3, nullptr));
    VzTestFailNthAlloc(0);
    EXPECT_EQ(nullptr, m.bits);
    EXPECT_EQ(33, m.width);
    EXPECT_EQ(3, m.height);
    EXPECT_EQ(8, m.pitch);
    EXPECT_EQ(24, m.size);
    EXPECT_EQ(0u, m.offsetsOn);
    // A record left by a failed create must stay usable: reads give 0, and clearing or freeing it
    // does nothing.
    EXPECT_EQ(0, maskGetBit(&m, 0, 0));
    EXPECT_EQ(0, maskGetBitOffset(&m, 1, 1));
    maskClear(&m);
    maskFree(nullptr, &m);
}

// ---------------------------------------------------------------- tests of bits

TEST(BitMaskGetBit, BitNumbering) {
    HeapMask hm(40, 4);
    BitMask* m = &hm.m;
    // Width 40 has a pitch of 8, so row 2 starts at byte 16 and pixel 9 is bit 1 of byte 17.
    // maskGetBit takes the row before the column.
    m->bits[2 * 8 + 1] = 0x02;  // pixel (9, 2)
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 40; ++x) EXPECT_EQ((x == 9 && y == 2) ? 1 : 0, maskGetBit(m, y, x));
    m->bits[2 * 8 + 1] = 0;
    m->bits[0] = 0x01;  // leftmost of the first eight pixels is bit 0
    EXPECT_EQ(1, maskGetBit(m, 0, 0));
    EXPECT_EQ(0, maskGetBit(m, 0, 7));
}

TEST(BitMaskGetBit, OutsideTheMaskReadsNotSet) {
    HeapMask hm(33, 3);
    BitMask* m = &hm.m;
    // With every bit set, a 0 can come only from a bounds check. Columns 33 to 63 lie inside the
    // 8-byte pitch, so the check has to use the width, not the pitch.
    std::memset(m->bits, 0xFF, m->size);  // padding bits set too
    EXPECT_EQ(1, maskGetBit(m, 2, 32));
    const u32 outside[][2] = {{0, 33},          {0, 40},
                              {0, 63},          {3, 0},
                              {100, 5},         {0xFFFFFFFFu, 0},
                              {0, 0xFFFFFFFFu}, {0x80000000u, 0x80000000u}};
    for (const auto& p : outside) {
        EXPECT_EQ(0, maskGetBit(m, p[0], p[1])) << p[0] << "," << p[1];
        EXPECT_EQ(0, maskGetBitOffset(m, p[0], p[1])) << p[0] << "," << p[1];
    }
    EXPECT_EQ(0, maskGetBit(nullptr, 0, 0));
    EXPECT_EQ(0, maskGetBitOffset(nullptr, 0, 0));
    // A copied record shares the bits with hm but does not own them. Nulling the copy's pointer
    // leaves hm's block to be freed by hm.
    BitMask noBits = *m;
    noBits.bits = nullptr;
    EXPECT_EQ(0, maskGetBit(&noBits, 0, 0));
}

TEST(BitMaskGetBit, InconsistentRecordNeverReadsPastSize) {
    // A record whose size covers fewer rows than its height claims.
    HeapMask hm(16, 4);
    BitMask m = hm.m;
    std::memset(m.bits, 0xFF, m.size);
    // The pitch is 4, so rows 0 and 1 end at byte 8 and row 2 starts exactly at size. The block
    // behind it really holds four rows of set bits, so an access bounded by height alone would
    // return 1 here.
    m.size = 8;  // two rows
    EXPECT_EQ(1, maskGetBit(&m, 1, 3));
    EXPECT_EQ(0, maskGetBit(&m, 2, 3));
    EXPECT_EQ(0, maskGetBit(&m, 3, 15));
}

TEST(BitMaskGetBit, MatchesModelWithAndWithoutOffsets) {
    std::mt19937 rng(11);
    for (int w : kWidths) {
        for (int h : {1, 3, 17}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            HeapMask hm(w, h);
            BitMask* m = &hm.m;
            const ModelMask mm = randomModel(w, h, rng);
            writeModel(m, mm, rng);
            std::uniform_int_distribution<int> off(-5, 5);
            for (int trial = 0; trial < 4; ++trial) {
                m->xOffset = off(rng);
                m->yOffset = off(rng);
                // The flag is 64 bits wide and any non-zero value turns the offsets on. A test of
                // the low 32 bits alone would miss 1 << 40.
                for (u64 on : {u64{0}, u64{1}, u64{1} << 40}) {
                    m->offsetsOn = on;
                    // Starting at -2 gives huge unsigned coordinates, and running 40 columns past
                    // the width goes beyond the row's padding into where the next row's bytes
                    // begin.
                    for (int y = -2; y < h + 8; ++y)
                        for (int x = -2; x < w + 40; ++x) {
                            const u32 uy = static_cast<u32>(y), ux = static_cast<u32>(x);
                            // maskGetBit ignores the offsets even while they are switched on.
                            ASSERT_EQ(mm.at(x, y) ? 1 : 0, maskGetBit(m, uy, ux)) << x << "," << y;
                            // The offsets wrap like the unsigned coordinates.
                            const i32 ey = on ? static_cast<i32>(uy + static_cast<u32>(m->yOffset))
                                              : y;
                            // With x = -2 and xOffset = 5, 0xFFFFFFFE + 5 wraps to 3, so a
                            // coordinate that is out of range by itself can still name a real
                            // pixel.
                            const i32 ex = on ? static_cast<i32>(ux + static_cast<u32>(m->xOffset))
                                              : x;
                            ASSERT_EQ(mm.at(ex, ey) ? 1 : 0, maskGetBitOffset(m, uy, ux))
                                << x << "," << y << " on " << on;
                        }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- clear and copy

TEST(BitMaskClear, ClearsEveryByte) {
    HeapMask hm(65, 5);
    std::memset(hm.m.bits, 0xFF, hm.m.size);
    maskClear(&hm.m);
    for (i32 i = 0; i < hm.m.size; ++i) ASSERT_EQ(0, hm.m.bits[i]);
    maskClear(nullptr);
    BitMask noBits = hm.m;
    noBits.bits = nullptr;
    maskClear(&noBits);
}

TEST(BitMaskCopy, CopiesIntoAnEqualOrLargerMask) {
    std::mt19937 rng(5);
    struct Case {
        int sw, sh, dw, dh;
    };
    // The copy is one flat run of bytes and only total size matters. 65x2 takes 12 * 2 = 24 bytes
    // and fits in 20x9 with 4 * 9 = 36, although the rows no longer line up.
    const Case cases[] = {{33, 4, 33, 4}, {1, 1, 32, 1}, {31, 3, 64, 3}, {65, 2, 20, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        HeapMask src(c.sw, c.sh), dst(c.dw, c.dh);
        for (i32 i = 0; i < src.m.size; ++i) src.m.bits[i] = static_cast<u8>(rng());
        std::memset(dst.m.bits, 0xEE, dst.m.size);
        ASSERT_LE(src.m.size, dst.m.size);
        EXPECT_EQ(1, maskCopy(&dst.m, &src.m));
        EXPECT_EQ(0, std::memcmp(dst.m.bits, src.m.bits, src.m.size));
        // Bytes of the destination past the source's size keep their old value.
        for (i32 i = src.m.size; i < dst.m.size; ++i) ASSERT_EQ(0xEE, dst.m.bits[i]);
        EXPECT_EQ(c.dw, dst.m.width);  // the record itself is not copied
    }
    HeapMask self(17, 3);
    self.m.bits[5] = 0x42;
    EXPECT_EQ(1, maskCopy(&self.m, &self.m));
    EXPECT_EQ(0x42, self.m.bits[5]);
}

TEST(BitMaskCopy, RefusesASmallerDestinationAndNulls) {
    // The sizes are 48, 32 and 4 bytes, so each refused copy between valid masks runs from a
    // larger block to a smaller one.
    HeapMask src(65, 4), dst(33, 4), tiny(1, 1);
    std::memset(src.m.bits, 0xFF, src.m.size);
    std::memset(dst.m.bits, 0x11, dst.m.size);
    EXPECT_EQ(0, maskCopy(&dst.m, &src.m));
    for (i32 i = 0; i < dst.m.size; ++i) ASSERT_EQ(0x11, dst.m.bits[i]);
    EXPECT_EQ(0, maskCopy(&tiny.m, &dst.m));

    BitMask noBits = src.m;
    noBits.bits = nullptr;
    EXPECT_EQ(0, maskCopy(nullptr, &src.m));
    EXPECT_EQ(0, maskCopy(&dst.m, nullptr));
    // The sizes would allow both of these copies, so the null bits are the sole reason to refuse.
    EXPECT_EQ(0, maskCopy(&noBits, &tiny.m));
    EXPECT_EQ(0, maskCopy(&src.m, &noBits));
}

// ---------------------------------------------------------------- merge

// Reference merge, walked from the source side: every set src pixel that
// lands inside area and inside dst is set in dst.
void referenceOr(ModelMask* dst, const ModelMask& src, const IRect& area, const IRect& so,
                 const IRect& dO) {
    for (long long sy = 0; sy < src.h; ++sy)
        for (long long sx = 0; sx < src.w; ++sx) {
            if (!src.at(sx, sy)) continue;
            // Area and both origins share one coordinate space: so and dO say where each mask's
            // top left pixel lies in it. With so.left = 10 and dO.left = 4, source column 3 is at
            // x = 13 and lands in destination column 9. The 64-bit sums keep origins near the
            // 32-bit limits from wrapping.
            const long long x = sx + so.left, y = sy + so.top;
            if (x < area.left || x >= area.right || y < area.top || y >= area.bottom) continue;
            const long long dx = x - dO.left, dy = y - dO.top;
            if (dx >= 0 && dy >= 0 && dx < dst->w && dy < dst->h)
                dst->px[static_cast<size_t>(dy * dst->w + dx)] = true;
        }
}

TEST(BitMaskOrRect, SameOriginsCopySetBitsOneToOne) {
    std::mt19937 rng(3);
    HeapMask src(70, 9), dst(70, 9);
    const ModelMask ms = randomModel(70, 9, rng);
    ModelMask md = randomModel(70, 9, rng, 0.2);
    writeModel(&src.m, ms, rng);
    writeModel(&dst.m, md, rng);
    const std::vector<u8> dstBefore(dst.m.bits, dst.m.bits + dst.m.size);
    // Also passed as both origins. Of an origin only left and top count, and they are 0 here, so
    // source and destination pixels match one to one.
    IRect area = {0, 0, 70, 9};
    maskOrRect(&dst.m, &src.m, &area, &area, &area);
    referenceOr(&md, ms, area, area, area);
    EXPECT_EQ(md.px, readModel(&dst.m).px);
    // Padding bits of dst are left as they were.
    for (int y = 0; y < 9; ++y)
        for (int x = 70; x < dst.m.pitch * 8; ++x) {
            // The source's padding is random too, so merging whole bytes at the end of a row
            // without masking would show up here.
            const int at = y * dst.m.pitch + (x >> 3);
            ASSERT_EQ((dstBefore[at] >> (x & 7)) & 1, (dst.m.bits[at] >> (x & 7)) & 1);
        }
}

TEST(BitMaskOrRect, MatchesModelOverRandomMasksAndOrigins) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(-40, 140);
    std::uniform_int_distribution<int> extent(0, 90);
    for (int sw : kWidths) {
        for (int dw : {1, 32, 33, 65}) {
            for (int trial = 0; trial < 12; ++trial) {
                const int sh = 1 + static_cast<int>(rng() % 12),
                          dh = 1 + static_cast<int>(rng() % 12);
                SCOPED_TRACE(testing::Message() << "src " << sw << "x" << sh << " dst " << dw << "x"
                                                << dh << " trial " << trial);
                HeapMask src(sw, sh), dst(dw, dh);
                const ModelMask ms = randomModel(sw, sh, rng);
                ModelMask md = randomModel(dw, dh, rng, 0.3);
                writeModel(&src.m, ms, rng);
                writeModel(&dst.m, md, rng);
                // Right and bottom of an origin are left at 0 because they play no part in the
                // merge.
                const IRect so = {coord(rng), coord(rng), 0, 0};
                IRect dO = {coord(rng), coord(rng), 0, 0};
                // Every third trial uses equal origins, where no bit shifting is needed between
                // the masks. The others nearly always need a shift.
                if (trial % 3 == 0) dO = so;
                const int l = coord(rng), t = coord(rng);
                // An extent of 0 gives an empty area. Heights are divided by 4, to at most 22,
                // because the masks have no more than 12 rows.
                const IRect area = {l, t, l + extent(rng), t + extent(rng) / 4};
                maskOrRect(&dst.m, &src.m, &area, &so, &dO);
                referenceOr(&md, ms, area, so, dO);
                ASSERT_EQ(md.px, readModel(&dst.m).px);
            }
        }
    }
}

TEST(BitMaskOrRect, AreaFarOutsideOrHugeIsClipped) {
    std::mt19937 rng(9);
    HeapMask src(33, 5), dst(33, 5);
    const ModelMask ms = randomModel(33, 5, rng);
    ModelMask md = randomModel(33, 5, rng, 0.1);
    writeModel(&src.m, ms, rng);
    writeModel(&dst.m, md, rng);
    // Right edges are exclusive, so columns 0 to 9 fall below INT32_MAX and are merged while
    // column 10 and up are cut off. The area's width is 2^32 - 1, and left + 33 passes INT32_MAX,
    // so clipping in signed 32-bit arithmetic would overflow.
    const IRect origin = {INT32_MAX - 10, INT32_MIN, 0, 0};
    const IRect whole = {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    maskOrRect(&dst.m, &src.m, &whole, &origin, &origin);
    referenceOr(&md, ms, whole, origin, origin);
    EXPECT_EQ(md.px, readModel(&dst.m).px);

    // Empty and inverted areas, null arguments: nothing changes.
    const std::vector<u8> before(dst.m.bits, dst.m.bits + dst.m.size);
    const IRect zero = {0, 0, 0, 0};
    // In order: no width, no height, left past right, wholly to the right of the masks, wholly
    // above them.
    const IRect empties[] = {
        {0, 0, 0, 5}, {0, 0, 33, 0}, {10, 3, 5, 4}, {40, 0, 50, 5}, {0, -9, 33, -1}};
    for (const IRect& e : empties) maskOrRect(&dst.m, &src.m, &e, &zero, &zero);
    // A valid area, so in each call below the one null is the only thing that can stop the merge.
    const IRect all = {0, 0, 33, 5};
    maskOrRect(nullptr, &src.m, &all, &zero, &zero);
    maskOrRect(&dst.m, nullptr, &all, &zero, &zero);
    maskOrRect(&dst.m, &src.m, nullptr, &zero, &zero);
    maskOrRect(&dst.m, &src.m, &all, nullptr, &zero);
    maskOrRect(&dst.m, &src.m, &all, &zero, nullptr);
    BitMask noBits = src.m;
    noBits.bits = nullptr;
    maskOrRect(&dst.m, &noBits, &all, &zero, &zero);
    EXPECT_EQ(before, std::vector<u8>(dst.m.bits, dst.m.bits + dst.m.size));
}

TEST(BitMaskOrRect, RecordWhoseRowsExceedItsSizeIsLeftAlone) {
    HeapMask src(16, 4), dst(16, 4);
    std::memset(src.m.bits, 0xFF, src.m.size);
    BitMask shortDst = dst.m;
    // Four rows at pitch 4 need 16 bytes. The merge is dropped as a whole; the two rows that would
    // fit are not written either.
    shortDst.size = 8;  // claims four rows over two rows of bits
    const IRect all = {0, 0, 16, 4};
    maskOrRect(&shortDst, &src.m, &all, &all, &all);
    for (i32 i = 0; i < dst.m.size; ++i) ASSERT_EQ(0, dst.m.bits[i]);
    BitMask narrow = dst.m;
    // Sixteen pixels need 2 bytes a row. The size of 16 still covers 4 rows of 1 byte, so this has
    // to be caught by comparing pitch with width.
    narrow.pitch = 1;  // rows narrower than the width
    maskOrRect(&narrow, &src.m, &all, &all, &all);
    for (i32 i = 0; i < dst.m.size; ++i) ASSERT_EQ(0, dst.m.bits[i]);
}

// ---------------------------------------------------------------- edge tables

TEST(EdgeTable, CreateLaysOutOneZeroedBlock) {
    EdgeTable t;
    std::memset(&t, 0, sizeof t);
    const IRect r = {-3, 7, 7, 11};  // 10 x 4
    // Edge table creation returns 0 for success, 2 for bad arguments and 4 for no memory, whereas
    // the mask calls return 1 for success.
    ASSERT_EQ(0, edgeTableCreate(&t, &r, nullptr));
    EXPECT_EQ(0, std::memcmp(&r, &t.rect, sizeof r));
    const u8* base = reinterpret_cast<const u8*>(t.rows);
    ASSERT_NE(nullptr, base);
    // The block holds 8 bytes per row, then 8 per column, then 16 per column. For 10 x 4 that puts
    // cols at 32, extra at 32 + 80 = 112 and the end at 112 + 160 = 272.
    EXPECT_EQ(base + 32, reinterpret_cast<const u8*>(t.cols));
    EXPECT_EQ(base + 112, static_cast<const u8*>(t.extra));
    for (int i = 0; i < 272; ++i) ASSERT_EQ(0, base[i]) << i;
    // The whole block is writable by the callers.
    for (int i = 0; i < 4; ++i) {
        t.rows[2 * i] = INT32_MAX;
        t.rows[2 * i + 1] = -2147483647;
    }
    for (int j = 0; j < 10; ++j) t.cols[2 * j + 1] = j;
    std::memset(t.extra, 1, 160);
    edgeTableFree(&t, nullptr);
    EXPECT_EQ(nullptr, t.rows);
    EXPECT_EQ(nullptr, t.cols);
    EXPECT_EQ(nullptr, t.extra);
    EXPECT_EQ(0, std::memcmp(&r, &t.rect, sizeof r));
    edgeTableFree(&t, nullptr);  // frees once only
    edgeTableFree(nullptr, nullptr);
}

TEST(EdgeTable, OwnRectMayBePassed) {
    EdgeTable t{};
    t.rect = {0, 0, 1, 1};
    // Source and destination rectangle are the same object, so the call must not clear the table
    // before it has read the rectangle.
    ASSERT_EQ(0, edgeTableCreate(&t, &t.rect, nullptr));
    EXPECT_EQ(1, t.rect.right);
    EXPECT_EQ(reinterpret_cast<u8*>(t.rows) + 8, reinterpret_cast<u8*>(t.cols));
    EXPECT_EQ(reinterpret_cast<u8*>(t.rows) + 16, static_cast<u8*>(t.extra));
    edgeTableFree(&t, nullptr);
}

TEST(EdgeTable, PoolBackedTable) {
    alignas(8) static u8 block[1 << 14];
    LockedPool* pool = poolCreate(block, sizeof block);
    ASSERT_NE(nullptr, pool);
    const int64_t before = VzTestLiveCount(pool->manager);
    EdgeTable t{};
    const IRect r = {0, 0, 20, 30};
    ASSERT_EQ(0, edgeTableCreate(&t, &r, pool));
    edgeTableFree(&t, pool);
    edgeTableFree(&t, pool);
    EXPECT_EQ(before, VzTestLiveCount(pool->manager));
    poolDestroy(pool);
}

TEST(EdgeTable, Refusals) {
    i32 marker[2];
    EdgeTable t;
    t.rect = {1, 2, 3, 4};
    // These pointers are markers to compare with, not heap blocks, so this table must not be
    // passed to edgeTableFree.
    t.rows = marker;
    t.cols = marker + 1;
    t.extra = marker;
    const EdgeTable before = t;
    const IRect empties[] = {{0, 0, 0, 5}, {0, 0, 5, 0}, {5, 0, 4, 5}, {0, 9, 5, 3}};
    for (const IRect& e : empties) {
        EXPECT_EQ(2, edgeTableCreate(&t, &e, nullptr));
        EXPECT_EQ(0, std::memcmp(&before, &t, sizeof t));
    }
    const IRect ok = {0, 0, 2, 2};
    EXPECT_EQ(2, edgeTableCreate(nullptr, &ok, nullptr));
    EXPECT_EQ(2, edgeTableCreate(&t, nullptr, nullptr));
    EXPECT_EQ(0, std::memcmp(&before, &t, sizeof t));

    // A rectangle whose block would not fit 32 bits: no memory, pointers kept.
    const IRect huge = {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    EXPECT_EQ(4, edgeTableCreate(&t, &huge, nullptr));
    EXPECT_EQ(marker, t.rows);
    EXPECT_EQ(marker + 1, t.cols);
    EXPECT_EQ(static_cast<void*>(marker), t.extra);
    // 24 * 0x0AAAAAAB is 2^32 + 8. With 8 more for the single row, a 32-bit sum would wrap to 16
    // and allocate a tiny block for a huge table.
    const IRect wide = {0, 0, 0x0AAAAAAB, 1};  // 24 w alone passes 2^32
    EXPECT_EQ(4, edgeTableCreate(&t, &wide, nullptr));
    EXPECT_EQ(marker, t.rows);
}

TEST(EdgeTable, AllocationFailureKeepsPointers) {
    if (!armNextAllocFailure()) GTEST_SKIP() << "base library has no allocation-failure hook";
    i32 marker[2];
    EdgeTable t{};
    t.rows = marker;
    t.cols = marker;
    t.extra = marker;
    const IRect r = {0, 0, 10, 4};
    EXPECT_EQ(4, edgeTableCreate(&t, &r, nullptr));
    VzTestFailNthAlloc(0);
    EXPECT_EQ(marker, t.rows);
    EXPECT_EQ(marker, t.cols);
    EXPECT_EQ(static_cast<void*>(marker), t.extra);
    // The rectangle is stored before the allocation is tried, so it changes even though the
    // pointers do not. Refusals with code 2 leave the rectangle alone as well.
    EXPECT_EQ(10, t.rect.right);
}

}  // namespace
