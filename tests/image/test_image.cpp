/*
 * Exercises the set-up, creation, freeing, narrowing and shifting of PlaneImage records, comparing
 * exact byte offsets, block sizes and result codes. Tests start from a zeroed record or from
 * imgCreate, make calls that change pitches and plane pointers, then check both the result and
 * what stayed unchanged. Results run through the whole suite: 0 is success, 2 a bad argument or
 * geometry, 3 a format code the operation does not serve, 4 a block that could not be allocated.
 * Set-up tests that allocate must free the planes afterwards, while the move tests share one
 * static buffer and only compare pointers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "image.h"
#include "lockpool.h"
#include "pixfmt.h"
#include "vzbase.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand for the address-sanitizer build, where expectBlock asks the allocator for a
// block's real size. Other builds go without the exact-size check and have only the write across
// the block.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

namespace {

// Clearing the whole record gives format 0, zero sizes and pitches and null planes. Set-up reads
// what is already stored, so a record with leftover bytes could keep a stray pitch or take a stray
// plane 0 for an existing image.
PlaneImage zeroImage() {
    PlaneImage img;
    std::memset(&img, 0, sizeof img);
    return img;
}

// Writes the whole block (the sanitizer build catches a short one) and, where
// the allocator can tell, checks its exact size.
void expectBlock(const u8* block, i64 size) {
    // A fatal assertion in a helper leaves only the helper: the calling test goes on after a null
    // block, but the write below is skipped.
    ASSERT_NE(block, nullptr);
    VzMemSet(const_cast<u8*>(block), 0x5A, size);
#if defined(__SANITIZE_ADDRESS__)
    // The size can be queried only for a pointer the sanitizer's allocator handed out itself. If
    // the base library returns an address inside a larger allocation, ownership is denied and the
    // size check is skipped.
    if (__sanitizer_get_ownership(block)) {
        EXPECT_EQ(static_cast<i64>(__sanitizer_get_allocated_size(block)), size);
    }
#endif
}

// One set-up call and its expected outcome. The field pitch is the argument passed in, while
// pitch0 to pitch2 are the values stored afterwards. For 0x601 at 641x481, the chroma pitch is 641
// / 2 = 320 and there are 481 / 2 = 240 chroma rows, so plane 1 starts at 308321 and plane 2 at
// 385121. Plane 2 ends at 461921, inside the block of 3 * 308321 / 2 = 462481 bytes.
struct SetupCase {
    u32 format;
    i32 w, h, pitch;
    i32 pitch0, pitch1, pitch2;
    i64 plane1, plane2;  // offsets from plane 0; -1 when the layout has no such plane
    i64 block;
};

TEST(ImageSetup, BlockSizesPitchesAndPlanePlacement) {
    // The odd sizes are deliberate, since halving rounds down separately for chroma pitch, chroma
    // rows and block size. Rows with pitch 0 show the packed codes raising it to a full row: 0x201
    // at width 10 stores 30 and needs 90 bytes for 3 rows. The 0x805 and 0x806 rows store twice
    // the luma pitch for chroma.
    const SetupCase cases[] = {
        {0x801, 640, 480, 640, 640, 640, 0, 640 * 480, -1, 640 * 480 * 3 / 2},
        {0x802, 641, 481, 641, 641, 641, 0, 641 * 481, -1, 3 * 641 * 481 / 2},
        {0x601, 641, 481, 641, 641, 320, 320, 641 * 481, 641 * 481 + 240 * 320, 3 * 641 * 481 / 2},
        {0x605, 640, 480, 700, 700, 350, 350, 700 * 480, 700 * 480 + 240 * 350, 3 * 700 * 480 / 2},
        {0x602, 64, 33, 64, 64, 64, 64, 64 * 33, 64 * 33 + 16 * 64, 2 * 64 * 33},
        {0x603, 64, 33, 64, 64, 32, 32, 64 * 33, 64 * 33 + 33 * 32, 2 * 64 * 33},
        {0x604, 20, 10, 24, 24, 24, 24, 240, 480, 3 * 240},
        {0x608, 20, 10, 24, 24, 24, 24, 240, 480, 3 * 240},
        {0x803, 64, 33, 64, 64, 64, 0, 64 * 33, -1, 2 * 64 * 33},
        {0x805, 64, 33, 64, 64, 128, 0, 64 * 33, -1, 2 * 64 * 33},
        {0x806, 64, 32, 70, 70, 140, 0, 70 * 32, -1, 2 * 70 * 32},
        {0x501, 100, 10, 150, 200, 0, 0, -1, -1, 2000},
        {0x509, 100, 10, 210, 210, 0, 0, -1, -1, 2100},
        {0x701, 100, 10, 100, 100, 0, 0, -1, -1, 1000},
        {0x101, 10, 3, 0, 20, 0, 0, -1, -1, 60},
        {0x105, 10, 3, 24, 24, 0, 0, -1, -1, 72},
        {0x201, 10, 3, 0, 30, 0, 0, -1, -1, 90},
        {0x204, 10, 3, 31, 31, 0, 0, -1, -1, 93},
        {0x303, 10, 3, 0, 40, 0, 0, -1, -1, 120},
        {0x305, 10, 3, 44, 44, 0, 0, -1, -1, 132},
        {0xC01, 32, 16, 0, 32, 0, 0, -1, -1, 2 * 32 * 16},
        {0xC01, 32, 16, 48, 48, 0, 0, -1, -1, 2 * 48 * 16},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.format << std::dec << " " << c.w << "x" << c.h);
        PlaneImage img = zeroImage();
        // The two flags after the fill pointer are allocate and rederive chroma planes. Both are 1
        // here, so this one call produces the block and every plane pointer checked below.
        ASSERT_EQ(imgSetup(&img, c.format, c.w, c.h, c.pitch, nullptr, 1, 1, nullptr), 0);
        EXPECT_EQ(img.format, c.format);
        EXPECT_EQ(img.width, c.w);
        EXPECT_EQ(img.height, c.h);
        EXPECT_EQ(img.pitch[0], c.pitch0);
        EXPECT_EQ(img.pitch[1], c.pitch1);
        EXPECT_EQ(img.pitch[2], c.pitch2);
        if (c.plane1 >= 0) {
            EXPECT_EQ(img.plane[1] - img.plane[0], c.plane1);
        } else {
            EXPECT_EQ(img.plane[1], nullptr);
        }
        if (c.plane2 >= 0) {
            EXPECT_EQ(img.plane[2] - img.plane[0], c.plane2);
        } else {
            EXPECT_EQ(img.plane[2], nullptr);
        }
        // Checked after the plane offsets because this overwrites the whole block, chroma
        // included. Plane 0 is the start of the single allocation that holds all planes.
        expectBlock(img.plane[0], c.block);
        EXPECT_EQ(imgFreePlanes(&img, nullptr), 0);
        EXPECT_EQ(img.plane[0], nullptr);
    }
}

TEST(ImageSetup, StoredPitchRules) {
    // One record is reused through the whole test, so each call builds on the pitches and sizes
    // left by the one before. The allocate flag stays 0 and no plane is ever set, so there is
    // nothing to free.
    PlaneImage img = zeroImage();
    // 0x501 raises the pitch to a full row; 0x701 takes it unchanged.
    EXPECT_EQ(imgSetup(&img, 0x501, 100, 4, 150, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(img.pitch[0], 200);
    EXPECT_EQ(imgSetup(&img, 0x701, 100, 4, 80, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(img.pitch[0], 80);
    // The raise uses the width argument as passed, even a negative one.
    EXPECT_EQ(imgSetup(&img, 0x201, -1, 4, 7, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(img.width, 100);
    EXPECT_EQ(img.pitch[0], 7);
    // A negative pitch touches no pitch.
    img.pitch[1] = 11;
    img.pitch[2] = 12;
    EXPECT_EQ(imgSetup(&img, 0x601, 50, 6, -1, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(img.pitch[0], 7);
    EXPECT_EQ(img.pitch[1], 11);
    EXPECT_EQ(img.pitch[2], 12);
    EXPECT_EQ(img.width, 50);
    EXPECT_EQ(img.height, 6);
    // A negative height keeps the stored one.
    EXPECT_EQ(imgSetup(&img, 0x601, 40, -5, 40, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(img.height, 6);
    EXPECT_EQ(img.pitch[1], 20);
    EXPECT_EQ(img.plane[0], nullptr);
    EXPECT_EQ(img.plane[1], nullptr);
}

TEST(ImageSetup, RefusedCodeLeavesRecordUntouched) {
    // Most of these codes sit one past a code used elsewhere in these tests, such as 0x50A after
    // 0x509 and 0x807 after 0x806, so a range check that reaches one too far fails here.
    for (u32 code : {0u, 0x401u, 0x306u, 0x50Au, 0x609u, 0x702u, 0x807u, 0xC02u}) {
        PlaneImage img = zeroImage();
        // A marker that differs from both the zeroed record and the width of 8 passed in, so even
        // a partial write before the refusal is visible.
        img.width = 3;
        EXPECT_EQ(imgSetup(&img, code, 8, 8, 8, nullptr, 1, 1, nullptr), 3) << std::hex << code;
        EXPECT_EQ(img.format, 0u);
        EXPECT_EQ(img.width, 3);
        EXPECT_EQ(img.plane[0], nullptr);
    }
    EXPECT_EQ(imgSetup(nullptr, 0x801, 8, 8, 8, nullptr, 1, 1, nullptr), 2);
}

// Packed codes whose groups put the first pixel's luma or both chroma bytes in
// the second half cannot end a row of 2w bytes with an odd pixel: refused with
// the record untouched. The codes whose half group holds the pixel keep odd widths.
TEST(ImageSetup, OddWidthsOfPackedCodes) {
    for (u32 code : {0x505u, 0x506u, 0x507u, 0x508u, 0x509u}) {
        PlaneImage img = zeroImage();
        img.width = 4;
        // Width 5 would give a row of 10 bytes, which the pitch of 10 does hold, so the refusal
        // comes from the odd width and not from the pitch check.
        EXPECT_EQ(imgSetup(&img, code, 5, 2, 10, nullptr, 1, 1, nullptr), 2) << std::hex << code;
        EXPECT_EQ(img.format, 0u);
        EXPECT_EQ(img.width, 4);
        EXPECT_EQ(img.plane[0], nullptr);
        // imgCreate reports every failure as a null pointer, so the reason that imgSetup returns
        // is not available to its callers.
        EXPECT_EQ(imgCreate(code, 7, 3, 0, 1, nullptr), nullptr) << std::hex << code;
        // A negative width means "keep the stored one", so -1 is not treated as an odd width and
        // the stored 4 stays in force.
        EXPECT_EQ(imgSetup(&img, code, -1, 2, 10, nullptr, 0, 0, nullptr), 0);
        // Width 6 raises the pitch from 10 to 12, and the same record can now allocate because the
        // earlier calls left plane 0 null.
        EXPECT_EQ(imgSetup(&img, code, 6, 2, 10, nullptr, 1, 1, nullptr), 0);
        EXPECT_EQ(img.pitch[0], 12);
        EXPECT_EQ(imgFreePlanes(&img, nullptr), 0);
    }
    for (u32 code : {0x501u, 0x502u, 0x503u, 0x504u}) {
        PlaneImage img = zeroImage();
        // Pitch 0 is raised to 2 * 5 = 10, and two such rows make the block of 20 bytes.
        ASSERT_EQ(imgSetup(&img, code, 5, 2, 0, nullptr, 1, 1, nullptr), 0) << std::hex << code;
        EXPECT_EQ(img.pitch[0], 10);
        expectBlock(img.plane[0], 20);
        EXPECT_EQ(imgFreePlanes(&img, nullptr), 0);
    }
}

TEST(ImageSetup, AllocatesOnlyWithPositiveSizeFlagOneAndNoPlane) {
    PlaneImage img = zeroImage();
    // Width -1 keeps the old width and allocates nothing.
    EXPECT_EQ(imgSetup(&img, 0x601, -1, 481, 641, nullptr, 1, 1, nullptr), 0);
    EXPECT_EQ(img.plane[0], nullptr);
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(img.pitch[1], 320);
    EXPECT_EQ(imgSetup(&img, 0x601, 0, 481, 641, nullptr, 1, 1, nullptr), 0);
    EXPECT_EQ(img.plane[0], nullptr);
    // The allocate flag is compared with exactly 1. A value of 2 does not count as true, although
    // the size is now valid and plane 0 is null.
    EXPECT_EQ(imgSetup(&img, 0x601, 641, 481, 641, nullptr, 2, 1, nullptr), 0);
    EXPECT_EQ(img.plane[0], nullptr);
    // Plane 0 already set: no allocation, the chroma planes follow it.
    u8 buf[64 * 3];
    img = zeroImage();
    img.plane[0] = buf;
    // With the rederive flag at 0 the null chroma planes are still filled in, at 8 * 8 = 64 bytes
    // after plane 0 and another 64 after plane 1.
    EXPECT_EQ(imgSetup(&img, 0x604, 8, 8, 8, nullptr, 1, 0, nullptr), 0);
    EXPECT_EQ(img.plane[0], buf);
    EXPECT_EQ(img.plane[1], buf + 64);
    EXPECT_EQ(img.plane[2], buf + 128);
}

TEST(ImageSetup, ChromaPlanesKeptOrRederived) {
    u8 buf[64 * 3];
    u8 other[16];
    PlaneImage img = zeroImage();
    img.plane[0] = buf;
    img.plane[1] = other;
    // Both chroma planes point into a separate buffer, so a pointer kept from the caller cannot be
    // confused with one computed from plane 0.
    img.plane[2] = other + 8;
    EXPECT_EQ(imgSetup(&img, 0x601, 8, 8, 8, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(img.plane[1], other);
    EXPECT_EQ(img.plane[2], other + 8);
    // Only the null one is filled in: plane 2 follows the kept plane 1.
    img.plane[2] = nullptr;
    EXPECT_EQ(imgSetup(&img, 0x601, 8, 8, 8, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(img.plane[1], other);
    // Plane 2 starts after 4 chroma rows of pitch 4, counted from the caller's plane 1. That is
    // one past the end of the 16-byte buffer, which is fine for a comparison but must not be
    // written through.
    EXPECT_EQ(img.plane[2], other + 4 * 4);
    // Flag 1 recomputes both; any other value does not.
    EXPECT_EQ(imgSetup(&img, 0x601, 8, 8, 8, nullptr, 0, 2, nullptr), 0);
    EXPECT_EQ(img.plane[1], other);
    EXPECT_EQ(imgSetup(&img, 0x601, 8, 8, 8, nullptr, 0, 1, nullptr), 0);
    EXPECT_EQ(img.plane[1], buf + 64);
    EXPECT_EQ(img.plane[2], buf + 64 + 16);
    // Nothing is derived without plane 0.
    PlaneImage bare = zeroImage();
    EXPECT_EQ(imgSetup(&bare, 0x801, 8, 8, 8, nullptr, 0, 1, nullptr), 0);
    EXPECT_EQ(bare.plane[1], nullptr);
}

TEST(ImageSetup, FillColour) {
    // Three distinct values, one for each component, so a swapped or shared component shows in the
    // filled bytes.
    const u8 fill[3] = {16, 128, 200};
    {
        // Semi-planar: the whole chroma plane gets fill[1]; fill[2] goes nowhere.
        PlaneImage img = zeroImage();
        ASSERT_EQ(imgSetup(&img, 0x801, 6, 4, 8, fill, 1, 1, nullptr), 0);
        // The fill covers pitch times height, not just the visible width: 8 * 4 = 32 bytes,
        // including the two padding bytes of each 6-pixel row. Chroma takes 2 rows of 8.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(img.plane[0][i], 16);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(img.plane[1][i], 128);
        imgFreePlanes(&img, nullptr);
    }
    {
        PlaneImage img = zeroImage();
        ASSERT_EQ(imgSetup(&img, 0x605, 4, 4, 4, fill, 1, 1, nullptr), 0);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(img.plane[0][i], 16);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(img.plane[1][i], 128);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(img.plane[2][i], 200);
        imgFreePlanes(&img, nullptr);
    }
    {
        // 0x805 with an odd height: (height * pitch[1]) / 2 chroma bytes.
        u8 buf[4 * 3 * 2 + 8];
        std::memset(buf, 0, sizeof buf);
        PlaneImage img = zeroImage();
        img.plane[0] = buf;
        ASSERT_EQ(imgSetup(&img, 0x805, 4, 3, 4, fill, 0, 1, nullptr), 0);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(buf[i], 16);
        for (int i = 12; i < 24; ++i) EXPECT_EQ(buf[i], 128);
        for (int i = 24; i < 32; ++i) EXPECT_EQ(buf[i], 0);
    }
    {
        PlaneImage img = zeroImage();
        ASSERT_EQ(imgSetup(&img, 0x701, 5, 3, 6, fill, 1, 1, nullptr), 0);
        for (int i = 0; i < 18; ++i) EXPECT_EQ(img.plane[0][i], 16);
        imgFreePlanes(&img, nullptr);
    }
    {
        // Packed 4:2:2 through the colour fill: Y0, V, Y1, U for 0x502.
        PlaneImage img = zeroImage();
        ASSERT_EQ(imgSetup(&img, 0x502, 4, 2, 8, fill, 1, 1, nullptr), 0);
        const u8 want[4] = {16, 200, 16, 128};
        // Each pair of pixels takes 4 bytes, so the index modulo 4 selects the component. Width 4
        // gives 8 bytes in each of the 2 rows.
        for (int i = 0; i < 16; ++i) EXPECT_EQ(img.plane[0][i], want[i & 3]);
        imgFreePlanes(&img, nullptr);
    }
    {
        // Not filled: the colour fill does not serve it, the result stays 0.
        u8 buf[12];
        // A value that is not in the fill colour, so any write by the fill would be seen.
        std::memset(buf, 7, sizeof buf);
        PlaneImage img = zeroImage();
        img.plane[0] = buf;
        ASSERT_EQ(imgSetup(&img, 0x201, 2, 2, 6, fill, 0, 0, nullptr), 0);
        for (u8 b : buf) EXPECT_EQ(b, 7);
    }
    {
        // Tiles: set up and allocated, then the colour fill refuses with 3.
        PlaneImage img = zeroImage();
        // A result other than 0 does not mean that nothing was allocated. Set-up finishes before
        // the fill refuses, so the caller still owns the block and has to free it.
        EXPECT_EQ(imgSetup(&img, 0xC01, 16, 16, 16, fill, 1, 1, nullptr), 3);
        EXPECT_NE(img.plane[0], nullptr);
        EXPECT_EQ(img.pitch[0], 16);
        EXPECT_EQ(imgFreePlanes(&img, nullptr), 0);
    }
    {
        // No fill while a plane of the layout is null.
        u8 buf[16];
        std::memset(buf, 7, sizeof buf);
        PlaneImage img = zeroImage();
        img.plane[0] = buf;
        img.plane[1] = buf + 8;
        // Pitch 2 gives a chroma pitch of 1 and a single chroma row, so plane 2 lands at buf + 8 +
        // 1, the byte checked as buf[9].
        ASSERT_EQ(imgSetup(&img, 0x601, 2, 2, 2, fill, 0, 0, nullptr), 0);
        // Plane 2 was derived from plane 1, so the fill ran.
        EXPECT_EQ(buf[0], 16);
        EXPECT_EQ(buf[8], 128);
        EXPECT_EQ(buf[9], 200);
    }
}

// Sizes whose block would wrap a 32-bit product, and pitches that cannot hold
// a row, are refused before anything is allocated.
TEST(ImageSetup, RefusesBlocksThatCannotHoldTheImage) {
    PlaneImage img = zeroImage();
    // 3 * 2^40 bytes: the 32-bit product would wrap to 0.
    EXPECT_EQ(imgSetup(&img, 0x604, 1 << 20, 1 << 20, 1 << 20, nullptr, 1, 1, nullptr), 4);
    EXPECT_EQ(img.plane[0], nullptr);
    EXPECT_EQ(img.pitch[0], 1 << 20);
    img = zeroImage();
    EXPECT_EQ(imgSetup(&img, 0x801, INT32_MAX, INT32_MAX, INT32_MAX, nullptr, 1, 1, nullptr), 4);
    EXPECT_EQ(img.plane[0], nullptr);
    // A pitch that does not fit 32 bits.
    img = zeroImage();
    // The raised pitch would be 3 * 0x40000000 = 3221225472, above the largest 32-bit signed value
    // of 2147483647. For 0x805 below, doubling 0x40000000 for chroma gives 2147483648, too large
    // by one.
    EXPECT_EQ(imgSetup(&img, 0x201, 0x40000000, 2, 0, nullptr, 1, 1, nullptr), 2);
    EXPECT_EQ(img.format, 0u);
    EXPECT_EQ(imgSetup(&img, 0x805, 4, 2, 0x40000000, nullptr, 1, 1, nullptr), 2);
    EXPECT_EQ(img.format, 0u);
    // A pitch below the row.
    img = zeroImage();
    // For 0x801 a pitch of 0 is stored as given and not raised to the row. The check that it holds
    // 640 bytes comes with the allocation, so format and width are already set when the call
    // returns 2.
    EXPECT_EQ(imgSetup(&img, 0x801, 640, 480, 0, nullptr, 1, 1, nullptr), 2);
    EXPECT_EQ(img.plane[0], nullptr);
    EXPECT_EQ(img.format, 0x801u);
    EXPECT_EQ(img.width, 640);
    // A stored negative pitch kept by a negative argument.
    img = zeroImage();
    img.pitch[0] = -640;
    EXPECT_EQ(imgSetup(&img, 0x701, 640, 480, -1, nullptr, 1, 1, nullptr), 2);
    EXPECT_EQ(img.plane[0], nullptr);
    // Stale chroma pitches that would put plane 2 past the block.
    img = zeroImage();
    // A pitch argument of -1 makes set-up use these stored values as they are. Luma takes 64 * 64
    // = 4096 bytes and two chroma planes of 32 rows at pitch 64 take 4096 more, but the block is
    // only 6144. At chroma pitch 32 the sum is exactly 6144, which is why the last call succeeds.
    img.pitch[0] = 64;
    img.pitch[1] = img.pitch[2] = 64;
    EXPECT_EQ(imgSetup(&img, 0x601, 64, 64, -1, nullptr, 1, 1, nullptr), 2);
    EXPECT_EQ(img.plane[0], nullptr);
    img.pitch[1] = img.pitch[2] = -32;
    EXPECT_EQ(imgSetup(&img, 0x601, 64, 64, -1, nullptr, 1, 1, nullptr), 2);
    img.pitch[1] = img.pitch[2] = 32;
    EXPECT_EQ(imgSetup(&img, 0x601, 64, 64, -1, nullptr, 1, 1, nullptr), 0);
    EXPECT_EQ(imgFreePlanes(&img, nullptr), 0);
}

// Every code that set-up can allocate is freed by all three frees.
TEST(ImageFree, FreeListsMatchSetup) {
    // Walking the whole code range and asking the format table means a newly served code is
    // covered without editing this test. Width 32 is even, so no packed code is refused for its
    // width. The third free, imgFree, is exercised in ThroughLockedPool.
    for (u32 code = 0; code < 0x1000; ++code) {
        if (!pixFormatServes(code, OPF_SETUP)) continue;
        SCOPED_TRACE(testing::Message() << std::hex << code);
        PlaneImage* img = imgCreate(code, 32, 16, 64, 1, nullptr);
        ASSERT_NE(img, nullptr);
        ASSERT_NE(img->plane[0], nullptr);
        // imgDestroy releases planes and record together and clears the caller's pointer, hence
        // the pointer to a pointer.
        EXPECT_EQ(imgDestroy(&img, nullptr), 0);
        EXPECT_EQ(img, nullptr);

        PlaneImage rec = zeroImage();
        ASSERT_EQ(imgSetup(&rec, code, 32, 16, 64, nullptr, 1, 1, nullptr), 0);
        // Only the planes go. All three pointers are cleared, since chroma points into the freed
        // block, while format and size stay.
        EXPECT_EQ(imgFreePlanes(&rec, nullptr), 0);
        EXPECT_EQ(rec.plane[0], nullptr);
        EXPECT_EQ(rec.plane[1], nullptr);
        EXPECT_EQ(rec.plane[2], nullptr);
        EXPECT_EQ(rec.format, code);
        EXPECT_EQ(rec.width, 32);
    }
}

TEST(ImageFree, ErrorsAndNullPlanes) {
    EXPECT_EQ(imgDestroy(nullptr, nullptr), 2);
    PlaneImage* none = nullptr;
    EXPECT_EQ(imgDestroy(&none, nullptr), 2);
    EXPECT_EQ(imgFreePlanes(nullptr, nullptr), 2);

    // Unknown codes free nothing.
    PlaneImage* img = imgCreate(0x701, 4, 4, 4, 1, nullptr);
    ASSERT_NE(img, nullptr);
    // The format decides whether a free is allowed at all. With an unknown code both calls return
    // 3 and leave the pointer, the record and plane 0 in place.
    img->format = 0x401;
    EXPECT_EQ(imgDestroy(&img, nullptr), 3);
    EXPECT_NE(img, nullptr);
    EXPECT_EQ(imgFreePlanes(img, nullptr), 3);
    EXPECT_NE(img->plane[0], nullptr);
    img->format = 0;
    EXPECT_EQ(imgFreePlanes(img, nullptr), 3);
    EXPECT_EQ(imgDestroy(&img, nullptr), 0);

    // A never set-up record (format 0) is destroyed.
    img = imgCreate(0x801, 4, 4, 4, 0, nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->plane[0], nullptr);
    // imgDestroy accepts format 0, whereas imgFreePlanes refuses it with 3.
    img->format = 0;
    EXPECT_EQ(imgDestroy(&img, nullptr), 0);

    // A null plane 0 leaves the other planes alone.
    u8 chroma[4];
    PlaneImage rec = zeroImage();
    rec.format = 0x801;
    rec.plane[1] = chroma;
    EXPECT_EQ(imgFreePlanes(&rec, nullptr), 0);
    EXPECT_EQ(rec.plane[1], chroma);
}

TEST(ImageCreate, RecordWithoutPlanes) {
    // With the allocate flag at 0 the record still carries usable pitches, so a caller can attach
    // its own plane 0 later.
    PlaneImage* img = imgCreate(0x601, 641, 481, 641, 0, nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->format, 0x601u);
    EXPECT_EQ(img->width, 641);
    EXPECT_EQ(img->height, 481);
    EXPECT_EQ(img->pitch[0], 641);
    EXPECT_EQ(img->pitch[1], 320);
    EXPECT_EQ(img->pitch[2], 320);
    for (u8* p : img->plane) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(imgDestroy(&img, nullptr), 0);

    EXPECT_EQ(imgCreate(0x401, 8, 8, 8, 1, nullptr), nullptr);
    // A pitch of 4 cannot hold a row of 8 bytes. This call and the next fail after a known format
    // was accepted, unlike the one above.
    EXPECT_EQ(imgCreate(0x801, 8, 8, 4, 1, nullptr), nullptr);
    EXPECT_EQ(imgCreate(0x604, 1 << 20, 1 << 20, 1 << 20, 1, nullptr), nullptr);
}

#if defined(VZBASE_TEST_HOOKS)
// True when the base library's allocation-failure hook takes effect.
bool hooksWork() {
    // Arms the hook for the very next allocation, and 0 disarms it again. If the hook has no
    // effect, the allocation succeeds and has to be freed before reporting false.
    VzTestFailNthAlloc(1);
    void* p = VzMemAlloc(nullptr, 16);
    VzTestFailNthAlloc(0);
    if (p) VzMemFree(nullptr, p);
    return p == nullptr;
}

TEST(ImageCreate, LeakFreeOnEveryFailure) {
    if (!hooksWork()) GTEST_SKIP() << "base library without working test hooks";
    // Counts are compared with this baseline and not with 0, because the default heap may already
    // hold blocks of other code.
    const i64 live = VzTestLiveCount(nullptr);
    for (u32 code = 0; code < 0x1000; ++code) {
        if (!pixFormatServes(code, OPF_SETUP)) continue;
        SCOPED_TRACE(testing::Message() << std::hex << code);
        // imgCreate makes two allocations, the record and the plane block, so n fails each in
        // turn. When the second fails, the first must be released again, or the live count would
        // stay one too high. The live + 2 check below would expose a third allocation, and this
        // bound would then have to grow with it.
        for (int n = 1; n <= 2; ++n) {
            VzTestFailNthAlloc(n);
            PlaneImage* img = imgCreate(code, 32, 16, 64, 1, nullptr);
            VzTestFailNthAlloc(0);
            EXPECT_EQ(img, nullptr);
            EXPECT_EQ(VzTestLiveCount(nullptr), live);
        }
        PlaneImage* img = imgCreate(code, 32, 16, 64, 1, nullptr);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(VzTestLiveCount(nullptr), live + 2);
        EXPECT_EQ(imgDestroy(&img, nullptr), 0);
        EXPECT_EQ(VzTestLiveCount(nullptr), live);

        PlaneImage rec = zeroImage();
        // The record is on the stack here, so set-up adds one live block instead of two.
        ASSERT_EQ(imgSetup(&rec, code, 32, 16, 64, nullptr, 1, 1, nullptr), 0);
        EXPECT_EQ(VzTestLiveCount(nullptr), live + 1);
        EXPECT_EQ(imgFreePlanes(&rec, nullptr), 0);
        EXPECT_EQ(VzTestLiveCount(nullptr), live);
    }
    // A failed allocation keeps format, size and pitches.
    PlaneImage rec = zeroImage();
    VzTestFailNthAlloc(1);
    // Nothing needs freeing after this failure: plane 0 is null, and a later call on the same
    // record could try the allocation again.
    EXPECT_EQ(imgSetup(&rec, 0x801, 64, 32, 64, nullptr, 1, 1, nullptr), 4);
    VzTestFailNthAlloc(0);
    EXPECT_EQ(rec.format, 0x801u);
    EXPECT_EQ(rec.width, 64);
    EXPECT_EQ(rec.pitch[1], 64);
    EXPECT_EQ(rec.plane[0], nullptr);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
}
#endif

// The stitch-engine destroy frees through a locked pool, for every code that
// set-up can allocate and for a never set-up record.
TEST(ImageFree, ThroughLockedPool) {
    // 2^17 elements of 8 bytes give the pool 1 MiB of aligned storage. The vector is declared
    // before the pool and has to outlive it.
    std::vector<u64> block(1 << 17);
    LockedPool* pool = poolCreate(block.data(), block.size() * sizeof(u64));
    ASSERT_NE(pool, nullptr);
    for (u32 code = 0; code < 0x1000; ++code) {
        if (!pixFormatServes(code, OPF_SETUP)) continue;
        SCOPED_TRACE(testing::Message() << std::hex << code);
        // The image must come from the manager of the same pool that imgFree gets below. Each
        // round frees both blocks, so the pool needs room for only one image at a time.
        PlaneImage* img = imgCreate(code, 32, 16, 64, 1, pool->manager);
        ASSERT_NE(img, nullptr);
#if defined(VZBASE_TEST_HOOKS)
        EXPECT_EQ(VzTestLiveCount(pool->manager), 2);
#endif
        EXPECT_EQ(imgFree(&img, pool), 0);
        EXPECT_EQ(img, nullptr);
#if defined(VZBASE_TEST_HOOKS)
        EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
#endif
    }
    PlaneImage* img = imgCreate(0x801, 8, 8, 8, 0, pool->manager);
    ASSERT_NE(img, nullptr);
    img->format = 0;
    EXPECT_EQ(imgFree(&img, pool), 0);
    img = imgCreate(0x701, 8, 8, 8, 1, pool->manager);
    img->format = 0x401;
    EXPECT_EQ(imgFree(&img, pool), 3);
    // Restoring the real code is what makes the image freeable again after the refusal with 3.
    img->format = 0x701;
    EXPECT_EQ(imgFree(&img, pool), 0);
    EXPECT_EQ(imgFree(nullptr, pool), 2);
    // The previous successful free cleared img, so this passes a valid pointer to a null image,
    // while the line above passes no pointer at all.
    EXPECT_EQ(imgFree(&img, pool), 2);
#if defined(VZBASE_TEST_HOOKS)
    EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
#endif
    // Has to come after the last use of pool->manager and before the vector that backs it goes out
    // of scope.
    poolDestroy(pool);

    // A null pool frees into the default heap.
    img = imgCreate(0x801, 8, 8, 8, 1, nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(imgFree(&img, nullptr), 0);
}

// Plane 0 and chroma offsets in bytes for a move to (L, T) on pitches 1000 / 500.
struct MoveCase {
    u32 format;
    i32 L, T;
    i64 off0, off1, off2;
};

const MoveCase kMoves[] = {
    {0x101, 10, 20, 20 * 1000 + 20, 0, 0},
    {0x105, 3, 1, 1000 + 6, 0, 0},
    {0x501, 5, 0, 10, 0, 0},
    {0x505, 5, 2, 2000 + 10, 0, 0},
    {0x508, 7, 0, 14, 0, 0},
    {0x509, 5, 0, 9, 0, 0},
    {0x509, 6, 1, 1000 + 12, 0, 0},
    {0x201, 10, 20, 20000 + 30, 0, 0},
    {0x204, 1, 0, 3, 0, 0},
    {0x701, 10, 20, 20010, 0, 0},
    {0x601, 10, 20, 20010, 10 * 500 + 5, 10 * 500 + 5},
    {0x605, 11, 21, 21011, 10 * 500 + 5, 10 * 500 + 5},
    {0x602, 11, 21, 21011, 10 * 500 + 11, 10 * 500 + 11},
    {0x606, 10, 20, 20010, 10 * 500 + 10, 10 * 500 + 10},
    {0x603, 11, 21, 21011, 21 * 500 + 5, 21 * 500 + 5},
    {0x607, 10, 20, 20010, 20 * 500 + 5, 20 * 500 + 5},
    {0x604, 11, 21, 21011, 21 * 500 + 11, 21 * 500 + 11},
    {0x608, 10, 20, 20010, 20 * 500 + 10, 20 * 500 + 10},
    {0x801, 10, 20, 20010, 10 * 500 + 10, 0},
    {0x802, 11, 21, 21011, 10 * 500 + 10, 0},
    {0x803, 11, 21, 21011, 21 * 500 + 10, 0},
    {0x804, 10, 20, 20010, 20 * 500 + 10, 0},
    {0x805, 11, 21, 21011, 10 * 500 + 22, 0},
    {0x806, 10, 20, 20010, 10 * 500 + 20, 0},
};

// A record whose planes point at fixed addresses inside a large buffer, so
// pointer moves are checked without touching pixels.
PlaneImage movable(u32 format, u8* base) {
    // The chroma pitch is 500 for all codes, even where set-up would derive 1000 from the luma
    // pitch. A move that computed its own chroma pitch instead of reading the stored one would
    // give wrong offsets. The code must be known to pixFormatInfo, whose result is used without a
    // null test.
    PlaneImage img = zeroImage();
    img.format = format;
    img.width = 200;
    img.height = 220;
    img.pitch[0] = 1000;
    const PixFormatInfo* f = pixFormatInfo(format);
    img.plane[0] = base;
    if (f->planes > 1) {
        img.pitch[1] = 500;
        // Luma covers 220 rows of 1000 bytes, so planes starting at 300000 and 400000 do not
        // overlap it.
        img.plane[1] = base + 300000;
    }
    if (f->planes > 2) {
        img.pitch[2] = 500;
        img.plane[2] = base + 400000;
    }
    return img;
}

std::vector<u8>& arena() {
    // Static, so the buffer is built once and its address stays the same for all tests that point
    // into it.
    static std::vector<u8> a(1000000);
    return a;
}

TEST(ImageApplyRect, OffsetsBySizeAndFormat) {
    // Starting 100000 bytes in leaves room below plane 0, so pointers moved backwards by the
    // negative shifts remain inside the buffer.
    u8* base = arena().data() + 100000;
    for (const MoveCase& c : kMoves) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.format << std::dec << " L " << c.L << " T " << c.T);
        PlaneImage img = movable(c.format, base);
        const PlaneImage before = img;
        // The largest corner used is (11 + 100, 21 + 150) = (111, 171), inside the 200x220 image,
        // so the bounds check never decides the result here.
        const IRect r = {c.L, c.T, c.L + 100, c.T + 150};
        ASSERT_EQ(imgApplyRect(&img, &r), 0);
        EXPECT_EQ(img.width, 100);
        EXPECT_EQ(img.height, 150);
        EXPECT_EQ(img.plane[0] - before.plane[0], c.off0);
        if (before.plane[1]) {
            EXPECT_EQ(img.plane[1] - before.plane[1], c.off1);
        }
        if (before.plane[2]) {
            EXPECT_EQ(img.plane[2] - before.plane[2], c.off2);
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(img.pitch[i], before.pitch[i]);

        // The shift moves the same way and keeps the size.
        PlaneImage sh = movable(c.format, base);
        ASSERT_EQ(imgShift(&sh, c.L, c.T), 0);
        EXPECT_EQ(sh.width, 200);
        EXPECT_EQ(sh.height, 220);
        EXPECT_EQ(sh.plane[0], img.plane[0]);
        EXPECT_EQ(sh.plane[1], img.plane[1]);
        EXPECT_EQ(sh.plane[2], img.plane[2]);

        // The stitch-engine narrow agrees where it serves the code.
        PlaneImage off = movable(c.format, base);
        const int rc = imgOffset(&off, &r);
        // The expected branch comes from the same table the code may consult, so this test alone
        // would not notice a wrong entry. ServedCodes pins the entries down by literal code.
        if (pixFormatServes(c.format, OPF_OFFSET)) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(off.plane[0], img.plane[0]);
            EXPECT_EQ(off.plane[1], img.plane[1]);
            EXPECT_EQ(off.plane[2], img.plane[2]);
            EXPECT_EQ(off.width, 100);
        } else {
            EXPECT_EQ(rc, 3);
            EXPECT_EQ(std::memcmp(&off, &before, sizeof off), 0);
        }
    }
}

TEST(ImageApplyRect, ServedCodes) {
    const u32 rectCodes[] = {0x101, 0x105, 0x201, 0x204, 0x501, 0x509,
                             0x601, 0x604, 0x608, 0x701, 0x801, 0x806};
    const u32 offsetRefused[] = {0x604, 0x608, 0x804, 0x805, 0x806};
    for (u32 c : rectCodes) EXPECT_TRUE(pixFormatServes(c, OPF_APPLYRECT)) << std::hex << c;
    for (u32 c : offsetRefused) EXPECT_FALSE(pixFormatServes(c, OPF_OFFSET)) << std::hex << c;
    // 0x305 and 0xC01 can be set up and allocated but not narrowed, so being served by one
    // operation says nothing about another.
    for (u32 c : {0x301u, 0x305u, 0xC01u, 0u, 0x401u}) {
        EXPECT_FALSE(pixFormatServes(c, OPF_APPLYRECT)) << std::hex << c;
        EXPECT_FALSE(pixFormatServes(c, OPF_OFFSET)) << std::hex << c;
    }
    for (u32 c : {0x501u, 0x509u, 0x601u, 0x603u, 0x605u, 0x607u, 0x701u, 0x801u, 0x803u}) {
        EXPECT_TRUE(pixFormatServes(c, OPF_OFFSET)) << std::hex << c;
    }
}

// Refused calls leave the record exactly as it was.
TEST(ImageApplyRect, RefusalsLeaveRecordUnchanged) {
    u8* base = arena().data() + 100000;
    struct Bad {
        u32 format;
        IRect r;
        int rc;
    };
    // The rectangles for 0x301 and 0xC01 fit the image, so 3 can only come from the code. The
    // others each break one bound of the 200x220 image or swap two edges. With left at INT32_MIN,
    // right minus left would overflow 32 bits, so the edges have to be checked before the width is
    // computed.
    const Bad bad[] = {
        {0x301, {10, 20, 110, 220}, 3},   {0xC01, {0, 0, 16, 16}, 3},
        {0x801, {-2, 0, 10, 10}, 2},      {0x801, {0, -2, 10, 10}, 2},
        {0x801, {0, 0, 201, 10}, 2},      {0x801, {0, 0, 10, 221}, 2},
        {0x801, {10, 0, 8, 10}, 2},       {0x801, {0, 10, 8, 8}, 2},
        {0x701, {INT32_MIN, 0, 0, 1}, 2}, {0x701, {0, 0, INT32_MAX, 1}, 2},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(testing::Message() << std::hex << b.format << std::dec << " " << b.r.left
                                        << "," << b.r.top << "," << b.r.right << "," << b.r.bottom);
        // Codes that cannot be narrowed borrow the one-plane layout of 0x701, and the real code is
        // put in afterwards.
        PlaneImage img = movable(b.format == 0x301 || b.format == 0xC01 ? 0x701 : b.format, base);
        img.format = b.format;
        const PlaneImage before = img;
        EXPECT_EQ(imgApplyRect(&img, &b.r), b.rc);
        EXPECT_EQ(std::memcmp(&img, &before, sizeof img), 0);
        EXPECT_EQ(imgOffset(&img, &b.r), b.rc);
        EXPECT_EQ(std::memcmp(&img, &before, sizeof img), 0);
    }
    PlaneImage img = movable(0x801, base);
    const PlaneImage before = img;
    // A null rectangle means "no change" to imgApplyRect but is a bad argument to imgOffset, so
    // the two are not interchangeable for callers that may pass null.
    EXPECT_EQ(imgApplyRect(&img, nullptr), 0);
    EXPECT_EQ(imgOffset(&img, nullptr), 2);
    EXPECT_EQ(std::memcmp(&img, &before, sizeof img), 0);
    // 0x604: the narrow works, the stitch-engine narrow refuses it.
    PlaneImage p604 = movable(0x604, base);
    const IRect r = {0, 0, 10, 10};
    EXPECT_EQ(imgOffset(&p604, &r), 3);
    EXPECT_EQ(imgApplyRect(&p604, &r), 0);
    // The whole image and an empty rectangle are fine.
    PlaneImage whole = movable(0x801, base);
    // The empty rectangle sits at the far corner, the last position still allowed. It works after
    // the full one because that call left the size at 200x220.
    const IRect all = {0, 0, 200, 220}, empty = {200, 220, 200, 220};
    EXPECT_EQ(imgApplyRect(&whole, &all), 0);
    EXPECT_EQ(whole.plane[0], base);
    EXPECT_EQ(imgApplyRect(&whole, &empty), 0);
    EXPECT_EQ(whole.width, 0);
    EXPECT_EQ(whole.height, 0);
    EXPECT_EQ(imgApplyRect(nullptr, &all), 2);
    EXPECT_EQ(imgOffset(nullptr, &all), 2);
}

TEST(ImageShift, NegativeShiftsHalveTowardZero) {
    u8* base = arena().data() + 100000;
    struct Neg {
        u32 format;
        i32 dx, dy;
        i64 off0, off1;
    };
    // Halving rounds toward zero: -3 gives -1, so 0x801 chroma moves -1 * 500 - 2 = -502 bytes,
    // where an arithmetic right shift would give -2 rows. For 0x601 a dy of -1 moves chroma by no
    // row at all. Unlike imgApplyRect, imgShift accepts positions left of or above the current
    // origin.
    const Neg cases[] = {
        {0x801, -3, -3, -3 * 1000 - 3, -1 * 500 - 2},
        {0x601, -3, -1, -1000 - 3, -1},
        {0x805, -3, -3, -3003, -500 - 6},
        {0x509, -3, 0, -7, 0},
        {0x501, -3, 0, -6, 0},
    };
    for (const Neg& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.format);
        PlaneImage img = movable(c.format, base);
        const PlaneImage before = img;
        ASSERT_EQ(imgShift(&img, c.dx, c.dy), 0);
        EXPECT_EQ(img.plane[0] - before.plane[0], c.off0);
        if (before.plane[1]) {
            EXPECT_EQ(img.plane[1] - before.plane[1], c.off1);
        }
        if (c.format == 0x509) continue;  // odd columns move by 2L - 1 both ways
        // Shifting back restores the record.
        ASSERT_EQ(imgShift(&img, -c.dx, -c.dy), 0);
        EXPECT_EQ(std::memcmp(&img, &before, sizeof img), 0);
    }
    PlaneImage img = movable(0x301, base);
    img.format = 0x301;
    EXPECT_EQ(imgShift(&img, 1, 1), 3);
    EXPECT_EQ(img.plane[0], base);
    EXPECT_EQ(imgShift(nullptr, 1, 1), 2);
}

}  // namespace
