/*
 * Checks the integer square root, the two kernels that project a ray onto a cylinder, and the copy
 * of a camera frame into a reusable slot. The kernels are first held to hand-worked edge values
 * and then to the same formula in double, over random rotations and rays. The copy tests build
 * source images over their own memory, with or without padding at the row ends, and compare the
 * slot's planes row by row. A slot starts as a null pointer, is filled by the copy, may be filled
 * again, and is released with the pool it came from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image.h"
#include "lockpool.h"
#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace {

const double kPi = 3.14159265358979323846;

TEST(Isqrt64, EdgesAndTheSwitchToDouble) {
    // The rows around 2^48 sit on both sides of the change of method: 2^48 - 1 must still give
    // 2^24 - 1 and not round up to 2^24. A perfect square less one, as in 16777215 * 16777215 - 1,
    // must drop to the next lower root.
    const struct {
        u64 v;
        i32 r;
    } cases[] = {
        {0, 0},
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 2},
        {15, 3},
        {16, 4},
        {(u64{1} << 48) - 1, 16777215},
        {u64{1} << 48, 16777216},
        {u64{16777215} * 16777215, 16777215},
        {u64{16777215} * 16777215 - 1, 16777214},
        {u64{1} << 62, INT32_MAX},  // 2^31 saturates
        {UINT64_MAX, INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(isqrt64(c.v), c.r) << c.v;
}

TEST(Isqrt64, FloorBelowTwoTo48) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // The shift runs from 16 to 55, so the values have at most 48 down to 9 bits and small
        // roots are tried as often as large ones.
        const u64 v = rng() >> (16 + i % 40);
        const u64 r = static_cast<u64>(isqrt64(v));
        // Together the two bounds define the floor of the root. Here r + 1 is at most 2^24, so
        // neither square can overflow 64 bits.
        ASSERT_LE(r * r, v) << v;
        ASSERT_GT((r + 1) * (r + 1), v) << v;
    }
}

// The unit matrix in Q12, where 4096 stands for 1.0.
const i32 kIdentity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};

// The expected x is the angle around the cylinder times S, and y is the height along its axis
// times S.
struct RayCase {
    const char* name;
    i32 ray[3];
    i32 x, y;  // horizontal kernel
};

// S = 1000 (Q12), F = 800: rays in Q12.
TEST(ProjPointCyl, HorizontalEdges) {
    const i32 S = 1000, F = 800 * 4096;
    const i32 piQ12 = static_cast<i32>(kPi * 4096);          // 12867
    const i32 halfPiQ12 = static_cast<i32>(kPi / 2 * 4096);  // 6433
    // The ray (-F, 0, F) lies 45 degrees to the negative side, which counts as 7/4 pi because
    // angles run from 0 up to 2 pi. In Q12 that is 22518, and 22518 * 1000 >> 12 gives the
    // expected x of 5497.
    const i32 sevenQ = static_cast<i32>((2 * kPi - kPi / 4) * 4096);
    const RayCase cases[] = {
        {"centre ray", {0, 0, F}, 0, 0},
        {"straight behind", {0, 0, -F}, static_cast<i32>((i64{piQ12} * S) >> 12), 0},
        {"a negative: far end of the circle",
         {-F, 0, F},
         static_cast<i32>((i64{sevenQ} * S) >> 12),
         0},
        {"radius rounds to 0",
         {0, 4096 * 3, 0},
         static_cast<i32>((i64{halfPiQ12} * S) >> 12),
         3 * 4096 * S},
    };
    for (const RayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The scale goes in through st[2] and the results come back in st[0] and st[1]. Starting
        // those at -1 shows that the kernel writes both, even where the answer is 0.
        i32 st[3] = {-1, -1, S};
        projPointCylH(st, c.ray, kIdentity);
        EXPECT_NEAR(st[0], c.x, 1);  // the kernel's angle comes from rounded integers
        // In the last case the expected height of 12288 * 1000 means that a zero radius is taken
        // as 1 instead of being divided by.
        EXPECT_EQ(st[1], c.y);
        EXPECT_EQ(st[2], S);
    }
}

TEST(ProjPointCyl, VerticalEdges) {
    const i32 S = 1000, F = 800 * 4096;
    i32 st[3] = {-1, -1, S};
    const i32 centre[3] = {0, 0, F};
    // The vertical kernel swaps the outputs: the angle goes to st[1] and the height to st[0].
    projPointCylV(st, centre, kIdentity);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(st[1], 0);
    const i32 behind[3] = {0, 0, -F};
    projPointCylV(st, behind, kIdentity);
    EXPECT_EQ(st[1], static_cast<i32>((i64{static_cast<i32>(kPi * 4096)} * S) >> 12));
    EXPECT_EQ(st[0], 0);
    // x along the lying cylinder's axis: x / radius times S.
    const i32 side[3] = {400 * 4096, 0, F};
    projPointCylV(st, side, kIdentity);
    // 400 / 800 of S = 1000 is 500.
    EXPECT_EQ(st[0], S / 2);
    EXPECT_EQ(st[1], 0);
}

// Against the cylinder in double: angle atan2(a, -b) in [0, 2 pi), height
// along / radius, both times S. The kernel's inverse cosine of rounded
// integers is coarse near angle 0, so the angle is held to one canvas pixel.
TEST(ProjPointCyl, AgreesWithTheCylinderInDouble) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> ang(-0.6, 0.6), pix(-900, 900);
    // S is in Q12 here, unlike the plain 1000 of the edge tests, so the results have 12 fraction
    // bits and 4096 is one canvas pixel.
    const i32 S = 1000 * 4096;
    for (int t = 0; t < 300; ++t) {
        const double yaw = ang(rng), pitch = ang(rng) / 3;
        const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch),
                     sp = std::sin(pitch);
        const double Rd[9] = {cy, 0, sy, sy * sp, cp, -cy * sp, -sy * cp, sp, cy * cp};
        i32 R[9];
        // The reference below works from these truncated integers and not from Rd, so the matrix's
        // own rounding does not count as a kernel error.
        for (int k = 0; k < 9; ++k) R[k] = static_cast<i32>(Rd[k] * 4096);
        const i32 ray[3] = {static_cast<i32>(pix(rng) * 4096), static_cast<i32>(pix(rng) * 4096),
                            1000 * 4096};
        // The third term is subtracted because the ray stores its depth as positive while the
        // camera looks along -z. The division brings the Q24 products back to Q12.
        auto dot = [&](int row) {
            return (double(R[3 * row]) * ray[0] + double(R[3 * row + 1]) * ray[1] -
                    double(R[3 * row + 2]) * ray[2]) /
                   4096.0;
        };
        for (int vertical = 0; vertical < 2; ++vertical) {
            const double a = vertical ? dot(1) : dot(0), b = dot(2),
                         along = vertical ? dot(0) : dot(1);
            double theta = std::atan2(a, -b);
            // atan2 gives -pi / 4 for a ray 45 degrees to the negative side; adding 2 pi turns it
            // into the 7/4 pi the kernel reports.
            if (theta < 0) theta += 2 * kPi;
            const double around = theta * S, axis = along / std::hypot(a, b) * S;
            i32 st[3] = {0, 0, S};
            if (vertical)
                projPointCylV(st, ray, R);
            else
                projPointCylH(st, ray, R);
            const i32 gotAround = vertical ? st[1] : st[0], gotAxis = vertical ? st[0] : st[1];
            EXPECT_NEAR(gotAround, around, 4096.0) << t;
            // The height may be off by 1/64 pixel plus a thousandth of itself, so about half a
            // pixel at a height of 500 pixels.
            EXPECT_NEAR(gotAxis, axis, 64.0 + 1e-3 * std::fabs(axis)) << t;
        }
    }
}

// A two-plane image over caller memory with the given pitch.
struct NvFrame {
    // The planes point into bytes, so a copy of this struct would still refer to the first one's
    // memory. The fill steps by 7 and repeats only after 256 bytes, so a shifted column or a wrong
    // row start shows up in a comparison.
    NvFrame(u32 format, i32 w, i32 h, i32 pitch) : bytes(size_t(pitch) * h * 3 / 2) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 3);
        img = PlaneImage{};
        img.format = format;
        img.width = w;
        img.height = h;
        img.plane[0] = bytes.data();
        img.plane[1] = bytes.data() + size_t(pitch) * h;
        img.pitch[0] = img.pitch[1] = pitch;
    }
    std::vector<u8> bytes;
    PlaneImage img;
};

// Each image is walked at its own pitch and just the width is compared, so padding may differ. The
// chroma plane has half the rows but the same row length, as each pair of bytes serves two pixels.
// A failed assertion leaves this helper alone, and the calling test goes on.
void expectSameNv(const PlaneImage* a, const PlaneImage* b) {
    ASSERT_EQ(a->width, b->width);
    ASSERT_EQ(a->height, b->height);
    for (i32 y = 0; y < a->height; ++y)
        ASSERT_EQ(0, std::memcmp(a->plane[0] + i64{y} * a->pitch[0],
                                 b->plane[0] + i64{y} * b->pitch[0], a->width))
            << y;
    for (i32 y = 0; y < a->height / 2; ++y)
        ASSERT_EQ(0, std::memcmp(a->plane[1] + i64{y} * a->pitch[1],
                                 b->plane[1] + i64{y} * b->pitch[1], a->width))
            << y;
}

TEST(FrameCopyToPool, ArgumentsAndFormats) {
    NvFrame f(0x801, 16, 8, 16);
    PlaneImage* slot = nullptr;
    EXPECT_EQ(frameCopyToPool(nullptr, &f.img, nullptr), 2);
    EXPECT_EQ(frameCopyToPool(&slot, nullptr, nullptr), 2);
    PlaneImage noPixels = f.img;
    noPixels.plane[0] = nullptr;
    EXPECT_EQ(frameCopyToPool(&slot, &noPixels, nullptr), 2);
    PlaneImage grey = f.img;
    grey.format = 0x701;
    EXPECT_EQ(frameCopyToPool(&slot, &grey, nullptr), 2);
    EXPECT_EQ(slot, nullptr);

    ASSERT_EQ(frameCopyToPool(&slot, &f.img, nullptr), 0);
    const u8 first = slot->plane[0][0];
    // With the slot in use the same grey image gives 3 instead of 2, and the earlier copy must
    // stay intact.
    EXPECT_EQ(frameCopyToPool(&slot, &grey, nullptr), 3);
    EXPECT_EQ(slot->format, 0x801u);
    EXPECT_EQ(slot->plane[0][0], first);
    imgFree(&slot, nullptr);
}

TEST(FrameCopyToPool, WidePitchGivesAPackedCopy) {
    NvFrame f(0x802, 20, 10, 32);
    PlaneImage* slot = nullptr;
    ASSERT_EQ(frameCopyToPool(&slot, &f.img, nullptr), 0);
    EXPECT_EQ(slot->pitch[0], 20);
    EXPECT_EQ(slot->pitch[1], 20);
    // The copy drops the 12 padding bytes of each row, so the luma takes 20 * 10 = 200 bytes and
    // the chroma follows directly.
    EXPECT_EQ(slot->plane[1], slot->plane[0] + 200);
    expectSameNv(slot, &f.img);
    // A second copy of the same size reuses the pixels.
    const u8* pixels = slot->plane[0];
    NvFrame g(0x802, 20, 10, 20);
    ASSERT_EQ(frameCopyToPool(&slot, &g.img, nullptr), 0);
    EXPECT_EQ(slot->plane[0], pixels);
    expectSameNv(slot, &g.img);
    imgFree(&slot, nullptr);
}

// A slot that held a smaller image takes new pixels instead of writing past
// its block.
TEST(FrameCopyToPool, LargerFrameIntoAnOccupiedSlot) {
    // The first copy needs 48 bytes and the second 3072.
    NvFrame small(0x801, 8, 4, 8), big(0x801, 64, 32, 64);
    PlaneImage* slot = nullptr;
    ASSERT_EQ(frameCopyToPool(&slot, &small.img, nullptr), 0);
    ASSERT_EQ(frameCopyToPool(&slot, &big.img, nullptr), 0);
    EXPECT_EQ(slot->width, 64);
    EXPECT_EQ(slot->height, 32);
    expectSameNv(slot, &big.img);
    imgFree(&slot, nullptr);
}

TEST(FrameCopyToPool, PackedAndThreePlaneLayouts) {
    std::vector<u8> px(40 * 6 * 2);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<u8>(i);
    PlaneImage yuyv{};
    yuyv.format = 0x501;
    yuyv.width = 16;
    yuyv.height = 6;
    yuyv.plane[0] = px.data();
    yuyv.pitch[0] = 40;
    PlaneImage* slot = nullptr;
    ASSERT_EQ(frameCopyToPool(&slot, &yuyv, nullptr), 0);
    // Two bytes per pixel make a row of 32 bytes; the other 8 of the source pitch are padding.
    EXPECT_EQ(slot->pitch[0], 32);
    for (int y = 0; y < 6; ++y)
        EXPECT_EQ(0, std::memcmp(slot->plane[0] + 32 * y, px.data() + 40 * y, 32));
    imgFree(&slot, nullptr);

    std::vector<u8> y(16 * 8), u(8 * 4, 11), v(8 * 4, 22);
    PlaneImage i420{};
    i420.format = 0x601;
    i420.width = 16;
    i420.height = 8;
    i420.plane[0] = y.data();
    i420.plane[1] = u.data();
    i420.plane[2] = v.data();
    i420.pitch[0] = 16;
    i420.pitch[1] = i420.pitch[2] = 8;
    ASSERT_EQ(frameCopyToPool(&slot, &i420, nullptr), 0);
    EXPECT_EQ(slot->plane[1], slot->plane[0] + 128);
    EXPECT_EQ(slot->plane[2], slot->plane[1] + 32);
    EXPECT_EQ(slot->pitch[1], 8);
    // The last byte of the second plane and the first of the third show that neither copy ran over
    // the seam at 32 bytes.
    EXPECT_EQ(slot->plane[1][31], 11);
    EXPECT_EQ(slot->plane[2][0], 22);
    imgFree(&slot, nullptr);
}

// A fresh block from a pool of stale bytes: every byte of it is the frame's,
// or 0 where the frame has none (odd sizes).
TEST(FrameCopyToPool, FreshBlockHoldsTheFrameAndZerosOnly) {
    struct Case {
        u32 format;
        i32 w, h;
    };
    const Case cases[] = {{0x801, 16, 8}, {0x802, 15, 8}, {0x801, 16, 7}, {0x801, 15, 7},
                          {0x601, 16, 8}, {0x601, 15, 8}, {0x601, 16, 7}, {0x501, 16, 7}};
    for (const Case& c : cases) {
        // Any byte the copy neither writes nor clears keeps 0xAB and shows up in the comparison.
        // The block must outlive the pool made over it.
        std::vector<u8> block(1 << 16, 0xAB);
        LockedPool* pool = poolCreate(block.data(), block.size());
        ASSERT_NE(pool, nullptr);
        // Planes of the packed layout the copy makes, every byte its own value.
        const bool packed = c.format == 0x501, three = c.format == 0x601;
        // For 15 x 7 in two planes this is 157 bytes, of which 105 are luma and 3 * 15 = 45
        // chroma; the remaining 7 must be 0.
        const i64 bytes = packed ? i64{c.w} * c.h * 2 : i64{c.w} * c.h * 3 / 2;
        std::vector<u8> src(size_t(bytes) + 64);
        // Setting the low bit keeps source bytes from being 0, so a missing pixel cannot pass for
        // a cleared gap.
        for (size_t i = 0; i < src.size(); ++i) src[i] = u8(i * 7 + 1) | 1;
        PlaneImage f{};
        f.format = c.format;
        f.width = c.w;
        f.height = c.h;
        f.plane[0] = src.data();
        f.pitch[0] = packed ? 2 * c.w : c.w;
        if (!packed) {
            f.plane[1] = src.data() + i64{c.w} * c.h;
            f.pitch[1] = three ? c.w / 2 : c.w;
        }
        if (three) {
            f.plane[2] = f.plane[1] + i64{c.w} * c.h / 4;
            f.pitch[2] = c.w / 2;
        }
        PlaneImage* slot = nullptr;
        ASSERT_EQ(frameCopyToPool(&slot, &f, pool), 0) << c.format;
        // Bytes the copy writes, by plane: rows x row bytes at the slot's pitches.
        std::vector<u8> want(size_t(bytes), 0);
        const int planes = packed ? 1 : (three ? 3 : 2);
        for (int p = 0; p < planes; ++p) {
            // Offsets and pitches are read from the slot itself, so this checks what the planes
            // hold and does not prescribe where they start.
            const i64 off = slot->plane[p] - slot->plane[0];
            const i32 rows = p == 0 ? c.h : c.h / 2;
            const i32 row = p == 0 ? f.pitch[0] : (three ? c.w / 2 : c.w);
            for (i32 y = 0; y < rows; ++y)
                for (i32 x = 0; x < row; ++x)
                    want[size_t(off + i64{y} * slot->pitch[p] + x)] = f.plane[p][y * f.pitch[p] + x];
        }
        EXPECT_EQ(std::vector<u8>(slot->plane[0], slot->plane[0] + bytes), want)
            << std::hex << c.format << std::dec << " " << c.w << "x" << c.h;
        imgFree(&slot, pool);
        poolDestroy(pool);
    }
}

TEST(FrameCopyToPool, OutOfMemoryLeavesTheSlotEmpty) {
#if !defined(VZBASE_TEST_HOOKS)
    GTEST_SKIP() << "needs the base library's test hooks";
#else
    NvFrame f(0x801, 16, 8, 16);
    const i64 heap = VzTestLiveCount(nullptr);
    // The first allocation to fail is the image header, the second the pixels. In the second case
    // the header already exists and has to be given back.
    for (int nth = 1; nth <= 2; ++nth) {
        PlaneImage* slot = nullptr;
        VzTestFailNthAlloc(nth);
        EXPECT_EQ(frameCopyToPool(&slot, &f.img, nullptr), 4);
        // Zero disarms the failure, so it cannot strike a later allocation.
        VzTestFailNthAlloc(0);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(VzTestLiveCount(nullptr), heap);
    }
#endif
}

}  // namespace
