// Flow alignment of an overlap: a panorama strip and a frame displaced by a
// known smooth field in every direction, the remap against an independent
// reference, thin overlaps, bad arguments and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "pln_thread.h"
#include "solver.h"
#include "stitch/flow/flowalign.h"
#include "vzbase.h"

namespace {

// A two-plane (or grey) image with a full coverage mask, in test-owned memory.
struct TestImage {
    i32 w = 0, h = 0;
    std::vector<u8> bytes;
    std::vector<u64> maskStore;
    PlaneImage img{};
    BitMask* mask = nullptr;

    TestImage(u32 format, i32 width, i32 height) : w(width), h(height) {
        // Luma comes first, then the interleaved chroma with its rows rounded up: 37 x 22 takes
        // 814 + 407 bytes. Format 0x701 has no chroma, and its second plane stays unset.
        const size_t luma = static_cast<size_t>(w) * h;
        bytes.assign(luma + (format == 0x701 ? 0 : static_cast<size_t>(w) * ((h + 1) / 2)), 0);
        img.format = format;
        img.width = w;
        img.height = h;
        // The planes point into bytes, so the vector must keep its buffer from here on.
        img.plane[0] = bytes.data();
        img.pitch[0] = w;
        if (format != 0x701) {
            img.plane[1] = bytes.data() + luma;
            img.pitch[1] = w;
        }
        // Mask rows take one bit per pixel, rounded up to a multiple of 4 bytes: 37 pixels give 8
        // bytes, 192 give 24.
        const size_t pitch = static_cast<size_t>(((w + 31) >> 3) & ~3);
        // Storing 64-bit words gives the BitMask header its alignment; the extra word covers the
        // remainder of the division by 8.
        maskStore.assign((sizeof(BitMask) + pitch * h) / 8 + 1, 0);
        mask = reinterpret_cast<BitMask*>(maskStore.data());
        // maskInit receives the address of a copy, so mask keeps its value whatever is done to the
        // pointer.
        BitMask* slot = mask;
        maskInit(&slot, static_cast<u32>(w), static_cast<u32>(h));
    }
    // A copy would carry plane and mask pointers into the memory of the original, so copying is
    // ruled out.
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    u8& y(i32 x, i32 r) { return bytes[static_cast<size_t>(r) * w + x]; }
    u8 y(i32 x, i32 r) const { return bytes[static_cast<size_t>(r) * w + x]; }
    // Gives the chroma pair shared by a 2 x 2 block: pixel (5, 3) leads to chroma row 1, byte 4.
    // Index 0 or 1 then picks the component.
    u8* uv(i32 x, i32 r) { return img.plane[1] + (r / 2) * w + (x & ~1); }
    void setBit(i32 x, i32 r, bool on = true) {
        // The lowest bit of a byte is its leftmost pixel: x = 10 is bit 2 of byte 1.
        u8& b = mask->bits[r * mask->pitch + (x >> 3)];
        b = on ? static_cast<u8>(b | (1u << (x & 7))) : static_cast<u8>(b & ~(1u << (x & 7)));
    }
    bool bit(i32 x, i32 r) const { return (mask->bits[r * mask->pitch + (x >> 3)] >> (x & 7)) & 1; }
    // Right and bottom are exclusive. Bits are only added, so coverage set earlier stays.
    void fillMask(const IRect& r) {
        for (i32 yy = r.top; yy < r.bottom; ++yy)
            for (i32 x = r.left; x < r.right; ++x) setBit(x, yy);
    }
    // Copies the padding at the row ends as well, so comparing two copies also catches stray
    // writes there.
    std::vector<u8> maskBytes() const {
        return std::vector<u8>(mask->bits, mask->bits + mask->size);
    }
};

// The scene seen by both images: smooth, with detail at several scales.
double scene(double X, double Y) {
    // The amplitudes add up to 100, so values stay between 28 and 228 and toByte never clips them.
    // The waves are roughly 12 to 126 pixels long.
    return 128 + 50 * std::sin(0.21 * X) * std::cos(0.17 * Y) + 30 * std::sin(0.05 * X + 0.07 * Y) +
           20 * std::cos(0.43 * X - 0.31 * Y);
}

// The known smooth field by which the frame's content is displaced.
// The fit is stiff (it keeps fields that bend over hundreds of pixels).
void displacement(i32 x, i32 y, double* dx, double* dy) {
    *dx = 1.5 + 0.8 * std::sin(6.2831853 * y / 800.0 + 0.3);
    *dy = -1.0 + 0.6 * std::cos(6.2831853 * x / 700.0);
}

// Adding 0.5 before the cast rounds to nearest; values outside 0 to 255 are clamped first, because
// casting them directly would not saturate.
u8 toByte(double v) { return static_cast<u8>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); }

// Canvas strip P (masked inside a 320 x 320 canvas) and a 192 x 192 frame at
// (ox, oy) that shows the scene displaced by the field.
struct Pair {
    TestImage canvas{0x801, 320, 320};
    TestImage frame{0x801, 192, 192};
    // The same overlap twice: a in canvas coordinates, b in frame coordinates, apart by (ox, oy).
    IRect a{}, b{};
    i32 ox, oy;

    Pair(const IRect& strip, i32 fx, i32 fy, bool displaced = true) : ox(fx), oy(fy) {
        for (i32 r = 0; r < canvas.h; ++r)
            for (i32 x = 0; x < canvas.w; ++x) {
                // Luma fills the whole canvas; only the mask says that the strip alone is valid.
                canvas.y(x, r) = toByte(scene(x, r));
                // Chroma is flat and differs between the images (100 and 150 here, 90 and 160 in
                // the frame), so only luma carries detail to align by.
                canvas.uv(x, r)[x & 1] = static_cast<u8>(100 + (x & 1) * 50);
            }
        canvas.fillMask(strip);
        for (i32 r = 0; r < frame.h; ++r)
            for (i32 x = 0; x < frame.w; ++x) {
                double dx = 0, dy = 0;
                if (displaced) displacement(x, r, &dx, &dy);
                // Frame pixel (x, r) lies at canvas position (x + ox, r + oy), but shows the scene
                // a little further along by the displacement. Alignment has to undo that offset.
                frame.y(x, r) = toByte(scene(x + ox + dx, r + oy + dy));
                frame.uv(x, r)[x & 1] = static_cast<u8>(90 + (x & 1) * 70);
            }
        frame.fillMask({0, 0, frame.w, frame.h});
        // The overlap is where strip and frame intersect. For the first direction case, columns 0
        // to 200 against 104 to 296 give a = {104, 64, 200, 256} and b = {0, 0, 96, 192}. An empty
        // intersection is not detected here.
        a = IRect{std::max(strip.left, ox), std::max(strip.top, oy),
                  std::min(strip.right, ox + frame.w), std::min(strip.bottom, oy + frame.h)};
        b = IRect{a.left - ox, a.top - oy, a.right - ox, a.bottom - oy};
    }
    int align(i32 direction, u64 vertical, LockedPool* pool = nullptr) {
        return flowAlignOverlap(pool, direction, vertical, &canvas.img, &frame.img, canvas.mask,
                                frame.mask, a, b);
    }
    // Mean absolute luma difference between canvas and frame over the overlap
    // shrunk by margin, where the frame is covered.
    double mismatch(i32 margin) const {
        double sum = 0;
        long n = 0;
        for (i32 r = b.top + margin; r < b.bottom - margin; ++r)
            for (i32 x = b.left + margin; x < b.right - margin; ++x) {
                // Alignment can uncover pixels near the edges, and those hold no image to compare.
                if (!frame.bit(x, r)) continue;
                sum += std::abs(frame.y(x, r) - canvas.y(x + ox, r + oy));
                ++n;
            }
        // With nothing to compare, the huge value fails the upper bounds of the tests; a 0 would
        // look like a perfect match.
        return n ? sum / n : 1e9;
    }
};

struct DirectionCase {
    i32 direction;
    // 1 where frame and strip lie one above the other, 0 where they lie side by side.
    u64 vertical;
    IRect strip;
    i32 ox, oy;
};

// Frame right of, left of, below and above the strip, each with a 96-pixel overlap.
const DirectionCase kDirections[] = {
    {FLOW_DIR_RIGHT, 0, {0, 0, 200, 320}, 104, 64},
    {FLOW_DIR_LEFT, 0, {120, 0, 320, 320}, 24, 64},
    {FLOW_DIR_BELOW, 1, {0, 0, 320, 200}, 64, 104},
    {FLOW_DIR_ABOVE, 1, {0, 120, 320, 320}, 64, 24},
};

// The best the remap can do: the frame resampled through the true inverse field.
double trueFieldMismatch(const DirectionCase& c) {
    // A fresh, unaligned pair, so the measurement is independent of the one under test.
    Pair p(c.strip, c.ox, c.oy);
    const i32 W = p.frame.w, H = p.frame.h;
    std::vector<float> fx(static_cast<size_t>(W) * H), fy(fx.size());
    for (i32 y = 0; y < H; ++y)
        for (i32 x = 0; x < W; ++x) {
            double f = 0, g = 0;
            // Wanted is the offset f for which position x + f in the frame shows the scene at x,
            // which means f = -dx(x + f). The field is almost constant over a pixel, so repeating
            // from 0 settles quickly.
            for (int it = 0; it < 20; ++it) {
                double dx, dy;
                displacement(static_cast<i32>(std::lround(x + f)),
                             static_cast<i32>(std::lround(y + g)), &dx, &dy);
                f = -dx;
                g = -dy;
            }
            fx[static_cast<size_t>(y) * W + x] = static_cast<float>(f);
            fy[static_cast<size_t>(y) * W + x] = static_cast<float>(g);
        }
    // The size is in bytes; words of 64 bits keep the structures placed in the block aligned.
    std::vector<u64> block(flowRemapBlockSize(W, H, 0x801) / 8 + 1);
    BitMask* mask = nullptr;
    const IRect all{0, 0, W, H};
    if (remapByFlow(nullptr, &p.frame.img, p.frame.mask, &all, H, W, W, fx.data(), fy.data(), 4,
                    block.data(), &mask) != 0)
        return 1e9;
    // The block starts with the PlaneImage that describes the result.
    const PlaneImage* out = reinterpret_cast<const PlaneImage*>(block.data());
    // Luma and mask go back into the frame so that mismatch can be used unchanged. Chroma is left
    // alone because mismatch does not read it.
    std::memcpy(p.frame.bytes.data(), out->plane[0], static_cast<size_t>(W) * H);
    std::memcpy(p.frame.mask->bits, mask->bits, static_cast<size_t>(mask->size));
    return p.mismatch(12);
}

TEST(FlowAlign, OverlapShiftedBySmoothFieldMatchesAfterAlignment) {
    for (const DirectionCase& c : kDirections) {
        SCOPED_TRACE("direction " + std::to_string(c.direction));
        Pair p(c.strip, c.ox, c.oy);
        const double before = p.mismatch(12);
        // The canvas is input only, and this snapshot proves that it stays unwritten.
        const std::vector<u8> canvasBefore = p.canvas.bytes;
        ASSERT_EQ(p.align(c.direction, c.vertical), 0);
        const double after = p.mismatch(12), best = trueFieldMismatch(c);
        std::printf(
            "direction %d: mean |canvas - frame| luma over the overlap %.2f before, %.2f after "
            "(%.2f through the true field)\n",
            c.direction, before, after, best);
        // Makes sure that the displacement is visible to begin with, otherwise the bounds on the
        // result would mean little.
        EXPECT_GT(before, 12.0);
        EXPECT_LT(after, 2.5);
        // The reachable best value is printed for comparison and is not part of any bound.
        EXPECT_LT(after, before / 6);
        EXPECT_EQ(p.canvas.bytes, canvasBefore);
    }
}

// The fade: on the far side the flow falls to 0, so the frame's far border
// region is moved much less than its overlap.
TEST(FlowAlign, FlowFadesTowardsTheFarSide) {
    for (const DirectionCase& c : kDirections) {
        SCOPED_TRACE("direction " + std::to_string(c.direction));
        Pair p(c.strip, c.ox, c.oy);
        // Keeps the luma from before alignment; only y() is used on it, which reads bytes
        // directly.
        TestImage orig(0x801, p.frame.w, p.frame.h);
        orig.bytes = p.frame.bytes;
        ASSERT_EQ(p.align(c.direction, c.vertical), 0);
        // Four lines next to the far border (the last one is lost to the spans).
        double far = 0, near = 0;
        long nf = 0, nn = 0;
        const i32 W = p.frame.w, H = p.frame.h;
        // k = 2 to 5 gives columns 190 to 187 for a frame to the right and columns 1 to 4 for one
        // to the left, so one border line is left out on either side. t stays 16 pixels away from
        // the corners.
        for (i32 k = 2; k < 6; ++k)
            for (i32 t = 16; t < 176; ++t) {
                i32 x = 0, y = 0, xn = 0, yn = 0;
                switch (c.direction) {
                // The far point lies opposite the overlap, the near point a little over 40 pixels
                // inside it: columns 42 to 45 here. The other cases mirror or transpose this.
                case 0: x = W - k, y = t, xn = p.b.left + 40 + k, yn = t; break;
                case 1: x = k - 1, y = t, xn = p.b.right - 40 - k, yn = t; break;
                case 2: x = t, y = H - k, xn = t, yn = p.b.top + 40 + k; break;
                default: x = t, y = k - 1, xn = t, yn = p.b.bottom - 40 - k; break;
                }
                far += std::abs(p.frame.y(x, y) - orig.y(x, y));
                near += std::abs(p.frame.y(xn, yn) - orig.y(xn, yn));
                ++nf;
                ++nn;
            }
        // The change in luma stands in for the length of the flow, averaged over 640 points on
        // each side. Detail varies from place to place, so the bound is a loose ratio and not a
        // demand for 0.
        EXPECT_LT(far / nf, 0.3 * (near / nn));
    }
}

// Images that already match: the flow is near zero and the frame barely moves.
TEST(FlowAlign, MatchingOverlapStaysPut) {
    // Without displacement both images round the same scene values, so the mismatch before
    // alignment is 0 and the bounds limit what alignment itself adds.
    Pair p(kDirections[0].strip, kDirections[0].ox, kDirections[0].oy, false);
    const double before = p.mismatch(12);
    ASSERT_EQ(p.align(0, 0), 0);
    EXPECT_LT(p.mismatch(12), before + 1.0);
    EXPECT_LT(p.mismatch(12), 1.5);
}

TEST(FlowAlign, LevelOfOverlapSize) {
    // Level -1 means that the overlap is too small for a flow. Both sides count: 11 x 11 is
    // refused although 5 x 12 has less area and a shorter side, and 4 x 100 is refused despite its
    // length. 15 x 45 and 16 x 46 mark the step from level 0 to 1.
    struct Case {
        i32 w, h, level;
    } cases[] = {
        {4, 100, -1}, {100, 4, -1}, {11, 11, -1}, {12, 12, 0},    {5, 12, 0},  {15, 45, 0},
        {40, 8, 0},   {16, 46, 1},  {96, 192, 3}, {1280, 720, 5}, {0, 50, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(flowAlignLevel(c.w, c.h), c.level) << c.w << " x " << c.h;
}

// Overlaps with too little valid area never reach the flow: the frame and its
// mask stay as they were, nothing is read outside the images.
TEST(FlowAlign, ThinOrEmptyValidOverlapLeavesFrameUntouched) {
    struct Case {
        const char* name;
        // With the frame at column 104, a strip ending at column 110 leaves an overlap 6 wide, and
        // one ending at 116 leaves 12.
        IRect strip;  // masked canvas part
        i32 ox, oy;
        int rc;
    } cases[] = {
        {"overlap 6 wide", {0, 0, 110, 320}, 104, 64, 2},
        {"overlap 12 wide", {0, 0, 116, 320}, 104, 64, 2},
        {"overlap 4 high", {0, 0, 320, 108}, 64, 104, 2},
        // 16 x 16 after rounding: four grid nodes are too few for the fit.
        {"overlap 16 x 16", {0, 0, 120, 80}, 104, 64, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(c.strip, c.ox, c.oy);
        const std::vector<u8> bytes = p.frame.bytes, mask = p.frame.maskBytes();
        // Direction 0 is passed for each case, including the one whose frame lies below the strip;
        // the refusal is expected all the same.
        EXPECT_EQ(p.align(0, 0), c.rc);
        EXPECT_EQ(p.frame.bytes, bytes);
        EXPECT_EQ(p.frame.maskBytes(), mask);
    }
}

// A 32 x 16 valid overlap takes the 16-pixel node grid and succeeds.
TEST(FlowAlign, SmallOverlapUsesNodeGrid) {
    // Columns 104 to 136 and rows 64 to 80 overlap, which is 32 x 16.
    Pair p({0, 0, 136, 80}, 104, 64);
    // Guards the premise: should the level for this size change, the test would no longer exercise
    // the node grid.
    ASSERT_EQ(flowAlignLevel(32, 16), 0);
    EXPECT_EQ(p.align(0, 0), 0);
}

#if defined(PLN_TEST_HOOKS)
// Fits whose conjugate gradients cannot converge within their iterations leave
// the flow as measured: the overlap is aligned with that flow, not given up.
TEST(FlowAlign, UnconvergedFitsAlignWithTheMeasuredFlow) {
    struct Case {
        const char* name;
        IRect strip;
        // The small overlap is only 16 rows high, so a margin of 12 would leave no pixel and
        // mismatch would return 1e9. It uses 2 instead.
        i32 ox, oy, margin;
    } cases[] = {
        {"flow level grid", kDirections[0].strip, kDirections[0].ox, kDirections[0].oy, 12},
        {"16-pixel node grid", {0, 0, 136, 80}, 104, 64, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Aligned before the limit is set, so this is the normally smoothed result to compare
        // against.
        Pair smooth(c.strip, c.ox, c.oy);
        ASSERT_EQ(smooth.align(0, 0), 0);
        Pair p(c.strip, c.ox, c.oy);
        const std::vector<u8> warped = p.frame.bytes;
        const double before = p.mismatch(c.margin);
        flowtest::LogLines log;
        // The limit stays in force until it is reset, so it is set directly before the call and
        // cleared directly after it, ahead of any check.
        cgTestIterationLimit(1);
        const int rc = p.align(0, 0);
        cgTestIterationLimit(0);
        EXPECT_EQ(rc, 0);
        // Falling back to the measured flow counts as success and must not be logged as a failed
        // alignment.
        EXPECT_EQ(log.count("flow alignment"), 0u);
        EXPECT_NE(p.frame.bytes, warped);
        // Another field than the smoothed one, and it still brings the frame closer.
        EXPECT_NE(p.frame.bytes, smooth.frame.bytes);
        const double after = p.mismatch(c.margin);
        std::printf(
            "%s: mean |canvas - frame| luma %.2f as warped, %.2f unsmoothed, %.2f smoothed\n",
            c.name, before, after, smooth.mismatch(c.margin));
        // Half is a weaker demand than the sixth asked of the smoothed flow, since the measured
        // flow keeps its noise.
        EXPECT_LT(after, before / 2);
    }
}
#endif

#if defined(PLN_TEST_HOOKS)
// The grid fits, the spread and the fade run partly on helper threads; when
// the threads cannot be had (the first n creations fail) the pieces run one
// after the other on the caller, and the frame and mask come out the same.
TEST(FlowAlign, SameResultWithOrWithoutHelperThreads) {
    struct Case {
        const char* name;
        IRect strip;
        i32 direction;
        u64 vertical;
        i32 ox, oy;
    } cases[] = {
        {"flow level grid, right", kDirections[0].strip, FLOW_DIR_RIGHT, 0, kDirections[0].ox,
         kDirections[0].oy},
        {"flow level grid, above", kDirections[3].strip, FLOW_DIR_ABOVE, 1, kDirections[3].ox,
         kDirections[3].oy},
        {"16-pixel node grid", {0, 0, 136, 80}, FLOW_DIR_RIGHT, 0, 104, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference is aligned with thread creation working normally.
        Pair ref(c.strip, c.ox, c.oy);
        const std::vector<u8> warped = ref.frame.bytes;
        ASSERT_EQ(ref.align(c.direction, c.vertical), 0);
        // If alignment had left the frame alone, the comparisons below would pass without proving
        // anything.
        ASSERT_NE(ref.frame.bytes, warped);
        // One grid fit, both, the spread's slices too, the fade too, everything.
        for (const i32 failing : {1, 2, 5, 6, 1000}) {
            SCOPED_TRACE("failing thread creations " + std::to_string(failing));
            Pair p(c.strip, c.ox, c.oy);
            // The count is armed only around the call and set back to 0 before the checks, so it
            // cannot leak into the next round.
            threadTestFailCreates(failing);
            const int rc = p.align(c.direction, c.vertical);
            threadTestFailCreates(0);
            EXPECT_EQ(rc, 0);
            // Equality is to the byte, so a split of the work may not change even the rounding.
            EXPECT_EQ(p.frame.bytes, ref.frame.bytes);
            EXPECT_EQ(p.frame.maskBytes(), ref.frame.maskBytes());
        }
    }
}
#endif

TEST(FlowAlign, CanvasMaskEmptyInOverlapGivesTwo) {
    Pair p(kDirections[0].strip, kDirections[0].ox, kDirections[0].oy);
    // The rectangles stay valid and the strip keeps its coverage left of the overlap. Only the
    // missing bits inside rectangle a can cause the refusal.
    for (i32 r = p.a.top; r < p.a.bottom; ++r)
        for (i32 x = p.a.left; x < p.a.right; ++x) p.canvas.setBit(x, r, false);
    const std::vector<u8> bytes = p.frame.bytes, mask = p.frame.maskBytes();
    EXPECT_EQ(p.align(0, 0), 2);
    EXPECT_EQ(p.frame.bytes, bytes);
    EXPECT_EQ(p.frame.maskBytes(), mask);
}

TEST(FlowAlign, BadArgumentsLeaveFrameAndLogOnce) {
    // One pair serves all the cases, which works because every case has to leave it untouched.
    Pair p(kDirections[0].strip, kDirections[0].ox, kDirections[0].oy);
    TestImage grey(0x701, 192, 192);
    TestImage smallMask(0x801, 96, 192);
    TestImage yuyv(0x801, 192, 192);
    // Only the format tag changes; the memory behind it is still laid out for 0x801.
    yuyv.img.format = 0x501;
    struct Case {
        const char* name;
        const PlaneImage* canvas;
        PlaneImage* frame;
        const BitMask* canvasMask;
        BitMask* frameMask;
        i32 direction;
        // The bad rectangles keep equal sizes unless the size is the point, so one rule is tested
        // at a time: {260, 64, 356, 256} ends past column 320 but is still 96 x 192 like its
        // partner.
        IRect a, b;
        // 2 stands for an unusable argument, 3 for a pixel format that is not supported in that
        // place.
        int rc;
    } cases[] = {
        {"null canvas", nullptr, &p.frame.img, p.canvas.mask, p.frame.mask, 0, p.a, p.b, 2},
        {"null frame", &p.canvas.img, nullptr, p.canvas.mask, p.frame.mask, 0, p.a, p.b, 2},
        {"null canvas mask", &p.canvas.img, &p.frame.img, nullptr, p.frame.mask, 0, p.a, p.b, 2},
        {"null frame mask", &p.canvas.img, &p.frame.img, p.canvas.mask, nullptr, 0, p.a, p.b, 2},
        {"direction -1", &p.canvas.img, &p.frame.img, p.canvas.mask, p.frame.mask, -1, p.a, p.b, 2},
        {"direction 4", &p.canvas.img, &p.frame.img, p.canvas.mask, p.frame.mask, 4, p.a, p.b, 2},
        {"grey frame", &p.canvas.img, &grey.img, p.canvas.mask, grey.mask, 0, p.a, p.b, 3},
        {"packed canvas", &yuyv.img, &p.frame.img, p.canvas.mask, p.frame.mask, 0, p.a, p.b, 3},
        {"frame mask narrower", &p.canvas.img, &p.frame.img, p.canvas.mask, smallMask.mask, 0, p.a,
         p.b, 2},
        {"rect A past the canvas",
         &p.canvas.img,
         &p.frame.img,
         p.canvas.mask,
         p.frame.mask,
         0,
         {260, 64, 356, 256},
         p.b,
         2},
        {"rect B past the frame",
         &p.canvas.img,
         &p.frame.img,
         p.canvas.mask,
         p.frame.mask,
         0,
         p.a,
         {100, 0, 196, 192},
         2},
        {"rect B negative",
         &p.canvas.img,
         &p.frame.img,
         p.canvas.mask,
         p.frame.mask,
         0,
         p.a,
         {-4, 0, 92, 192},
         2},
        {"sizes differ",
         &p.canvas.img,
         &p.frame.img,
         p.canvas.mask,
         p.frame.mask,
         0,
         p.a,
         {0, 0, 96, 191},
         2},
        {"empty",
         &p.canvas.img,
         &p.frame.img,
         p.canvas.mask,
         p.frame.mask,
         0,
         {104, 64, 104, 256},
         {0, 0, 0, 192},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u8> bytes = p.frame.bytes, mask = p.frame.maskBytes();
        // A new log for each case, so the expected single line belongs to this call alone.
        flowtest::LogLines log;
        // Called directly and not through Pair::align, which could not pass null pointers or
        // foreign images.
        EXPECT_EQ(flowAlignOverlap(nullptr, c.direction, 0, c.canvas, c.frame, c.canvasMask,
                                   c.frameMask, c.a, c.b),
                  c.rc);
        EXPECT_EQ(log.count("flow alignment"), 1u);
        EXPECT_EQ(p.frame.bytes, bytes);
        EXPECT_EQ(p.frame.maskBytes(), mask);
    }
}

TEST(FlowAlign, SuccessLogsNothing) {
    Pair p(kDirections[1].strip, kDirections[1].ox, kDirections[1].oy);
    // Complements the bad argument test: the log text that appears once per failure must be absent
    // here.
    flowtest::LogLines log;
    ASSERT_EQ(p.align(1, 0), 0);
    EXPECT_EQ(log.count("flow alignment"), 0u);
}

#if defined(VZBASE_TEST_HOOKS)
// Every allocation of the alignment in turn fails: either the step passes it
// over (a first fit) and succeeds, or the result is 4 with the frame as
// warped; nothing leaks.
TEST(FlowAlign, AllocationFailureKeepsFrameAsWarped) {
    std::vector<u8> block(8 << 20);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    Pair ref(kDirections[0].strip, kDirections[0].ox, kDirections[0].oy);
    // An undisturbed run with the same pool shows that 8 MiB are enough, so a later 4 comes from
    // the injected failure and not from the pool size.
    ASSERT_EQ(ref.align(0, 0, pool), 0);
    int failures = 0;
    // Once n exceeds the number of allocations made, nothing fails any more and the call simply
    // succeeds; such rounds take the rc == 0 branch.
    for (int n = 1; n <= 120; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // A new pair each time, because a successful round warps its frame.
        Pair p(kDirections[0].strip, kDirections[0].ox, kDirections[0].oy);
        const std::vector<u8> bytes = p.frame.bytes, mask = p.frame.maskBytes();
        // Live counts are taken for the heap and for the pool, since the alignment may allocate
        // from either. Both must return to these values, whether or not the call succeeds.
        const int64_t heap = VzTestLiveCount(nullptr), pooled = VzTestLiveCount(pool->manager);
        flowtest::LogLines log;
        VzTestFailNthAlloc(n);
        const int rc = p.align(0, 0, pool);
        // Disarmed at once, so that no allocation outside the call can be hit.
        VzTestFailNthAlloc(0);
        EXPECT_EQ(VzTestLiveCount(nullptr), heap);
        EXPECT_EQ(VzTestLiveCount(pool->manager), pooled);
        if (rc == 0) {
            EXPECT_EQ(log.count("flow alignment"), 0u);
            continue;
        }
        ++failures;
        EXPECT_EQ(rc, 4);
        EXPECT_EQ(log.count("flow alignment"), 1u);
        EXPECT_EQ(p.frame.bytes, bytes);
        EXPECT_EQ(p.frame.maskBytes(), mask);
    }
    // Without this the loop could pass with no failure ever injected, for example if allocations
    // stopped going through the hook.
    EXPECT_GT(failures, 5);
    poolDestroy(pool);
}
#endif

// A pool too small for the remapped frame: 4, the frame as warped.
TEST(FlowAlign, PoolTooSmallForRemapGivesFour) {
    // 16 KiB cannot hold the result: the luma of a 192 x 192 frame alone takes 36864 bytes.
    std::vector<u8> block(16 << 10);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    Pair p(kDirections[2].strip, kDirections[2].ox, kDirections[2].oy);
    const std::vector<u8> bytes = p.frame.bytes, mask = p.frame.maskBytes();
    EXPECT_EQ(p.align(2, 1, pool), 4);
    EXPECT_EQ(p.frame.bytes, bytes);
    EXPECT_EQ(p.frame.maskBytes(), mask);
    poolDestroy(pool);
}

// ---------------------------------------------------------------- remap

// Independent statement of the remap rule: floor of the source position,
// right and lower neighbours inside the source rows' first..last set columns.
struct RefOut {
    std::vector<u8> luma, chroma, bits;
};

RefOut remapReference(const TestImage& src, const std::vector<float>& fx,
                      const std::vector<float>& fy, bool (*bitAt)(const TestImage&, i32, i32)) {
    const i32 w = src.w, h = src.h;
    // First and last set column of each row. Holes between them are ignored, so a hole is read
    // like any other pixel. An empty row keeps -1 for both, and since no column is below -1,
    // nothing from it is accepted.
    std::vector<i32> first(h, -1), last(h, -1);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x)
            if (bitAt(src, x, y)) {
                if (first[y] < 0) first[y] = x;
                last[y] = x;
            }
    RefOut o;
    // Values of a target pixel without a source: luma 0, chroma 128, mask bit clear.
    o.luma.assign(static_cast<size_t>(w) * h, 0);
    o.chroma.assign(src.img.format == 0x701 ? 0 : static_cast<size_t>(w) * ((h + 1) / 2), 128);
    const i32 pitch = ((w + 31) >> 3) & ~3;
    o.bits.assign(static_cast<size_t>(pitch) * h, 0);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            // The sum is formed in float on purpose: double would give other fractions, and the
            // comparison with the result is exact.
            const float sx = static_cast<float>(x) + fx[y * w + x];
            const float sy = static_cast<float>(y) + fy[y * w + x];
            // NaN has to go first. It compares false with everything, so it would slip through the
            // range test and reach the integer cast.
            if (std::isnan(sx) || std::isnan(sy)) continue;
            const double ixd = std::floor(static_cast<double>(sx)),
                         iyd = std::floor(static_cast<double>(sy));
            // Tested in double before the cast, as a flow of 3e9 or infinity does not fit an i32.
            // The upper limits w - 2 and h - 2 leave room for the right and lower neighbours.
            if (ixd < 0 || ixd > w - 2 || iyd < 0 || iyd > h - 2) continue;
            const i32 ix = static_cast<i32>(ixd), iy = static_cast<i32>(iyd);
            // Both ix and ix + 1 must lie within first..last, in the source row and in the one
            // below. With columns 2 to 19 set, ix may run from 2 to 18.
            if (ix < first[iy] || ix >= last[iy] || ix < first[iy + 1] || ix >= last[iy + 1])
                continue;
            // The fraction becomes a weight from 0 to 256, rounded to nearest: 0.5 gives 128, and
            // 0.999 gives 256, which takes the right neighbour entirely.
            const i32 fx8 = static_cast<i32>(
                static_cast<double>((sx - static_cast<float>(ix)) * 256.0f) + 0.5);
            const i32 fy8 = static_cast<i32>(
                static_cast<double>((sy - static_cast<float>(iy)) * 256.0f) + 0.5);
            const i32 p00 = src.y(ix, iy), p01 = src.y(ix + 1, iy), p10 = src.y(ix, iy + 1),
                      p11 = src.y(ix + 1, iy + 1);
            // The shift rounds towards minus infinity for falling values: from 10 to 5 with weight
            // 128, -640 >> 8 is -3 and the result 7. Dividing by 256 would give 8 and break the
            // exact comparison.
            const i32 top = p00 + (((p01 - p00) * fx8) >> 8);
            const i32 bottom = p10 + (((p11 - p10) * fx8) >> 8);
            const i32 v = top + (((bottom - top) * fy8) >> 8);
            o.luma[y * w + x] = static_cast<u8>(v < 0 ? 0 : (v > 255 ? 255 : v));
            // Chroma is not interpolated. The even pixel of each 2 x 2 block copies the pair at
            // its source position: target (4, 2) with source (7, 5) takes bytes 6 and 7 of chroma
            // row 2.
            if (!o.chroma.empty() && y % 2 == 0 && x % 2 == 0) {
                const u8* c = src.img.plane[1] + (iy / 2) * w + (ix & ~1);
                o.chroma[(y / 2) * w + x] = c[0];
                // With an odd width the last pair has only its first byte inside the row.
                if (x + 1 < w) o.chroma[(y / 2) * w + x + 1] = c[1];
            }
            o.bits[y * pitch + x / 8] |= static_cast<u8>(1u << (x % 8));
        }
    return o;
}

// Reads the image's own mask without offsets; the offset test passes a different reader.
bool plainBit(const TestImage& t, i32 x, i32 y) { return t.bit(x, y); }

struct RemapRun {
    std::vector<u64> block;
    BitMask* mask = nullptr;
    int rc = -1;
    const PlaneImage* out() const { return reinterpret_cast<const PlaneImage*>(block.data()); }
    // The mask is a separate argument so that a source can be run with a mask other than its own.
    // The constructor only records rc, and callers must check it before using out() or mask.
    RemapRun(const TestImage& src, const BitMask* srcMask, const std::vector<float>& fx,
             const std::vector<float>& fy, i32 slices) {
        block.assign(flowRemapBlockSize(src.w, src.h, src.img.format) / 8 + 1, 0);
        const IRect r{0, 0, src.w, src.h};
        rc = remapByFlow(nullptr, &src.img, srcMask, &r, src.h, src.w, src.w, fx.data(), fy.data(),
                         slices, block.data(), &mask);
    }
    // Compares whole buffers, including the uncovered pixels and the padding of the mask rows, so
    // unwritten leftovers in the block would show.
    void expectEqual(const RefOut& ref, i32 w, i32 h) const {
        const PlaneImage* o = out();
        EXPECT_EQ(std::vector<u8>(o->plane[0], o->plane[0] + static_cast<size_t>(w) * h), ref.luma);
        if (!ref.chroma.empty()) {
            EXPECT_EQ(std::vector<u8>(o->plane[1], o->plane[1] + ref.chroma.size()), ref.chroma);
        }
        EXPECT_EQ(std::vector<u8>(mask->bits, mask->bits + mask->size), ref.bits);
    }
};

// Random source with holes and empty rows in its mask, and a flow that mixes
// small and large, negative, non-finite and out-of-range values.
void randomCase(TestImage& src, std::vector<float>& fx, std::vector<float>& fy, u32 seed) {
    std::mt19937 rng(seed);
    for (u8& b : src.bytes) b = static_cast<u8>(rng());
    for (i32 y = 0; y < src.h; ++y) {
        // About one row in seven stays empty, which also rules out the row above it as a source.
        if (rng() % 7 == 0) continue;
        // Coverage starts at column 0 to 5 and ends up to 5 columns before the right edge, so
        // first and last differ from row to row.
        const i32 a = static_cast<i32>(rng() % 6), e = src.w - static_cast<i32>(rng() % 6);
        for (i32 x = a; x < e; ++x)
            if (rng() % 13) src.setBit(x, y);
    }
    std::uniform_real_distribution<float> small(-3.0f, 3.0f);
    fx.resize(static_cast<size_t>(src.w) * src.h);
    fy.resize(fx.size());
    for (size_t i = 0; i < fx.size(); ++i) {
        fx[i] = small(rng);
        fy[i] = small(rng);
        // Five of the forty values pick a special flow, about one entry in eight. -0.25 puts
        // column 0 just outside the image, and 3e9 exceeds the range of a 32-bit integer.
        switch (rng() % 40) {
        case 0: fx[i] = std::numeric_limits<float>::quiet_NaN(); break;
        case 1: fy[i] = std::numeric_limits<float>::infinity(); break;
        case 2: fx[i] = -1e9f; break;
        case 3: fy[i] = 3e9f; break;
        case 4: fx[i] = -0.25f; break;
        default: break;
        }
    }
}

TEST(RemapByFlow, MatchesReferenceForEverySliceCount) {
    // Odd widths and heights exercise the incomplete last chroma pair and row. The image with 3
    // rows has fewer rows than the 7 slices tried below.
    const struct {
        u32 format;
        i32 w, h;
    } shapes[] = {{0x801, 37, 22}, {0x802, 64, 33}, {0x701, 29, 17}, {0x801, 40, 3}};
    for (const auto& s : shapes)
        for (u32 seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::to_string(s.format) + " " + std::to_string(s.w) + "x" +
                         std::to_string(s.h) + " seed " + std::to_string(seed));
            TestImage src(s.format, s.w, s.h);
            std::vector<float> fx, fy;
            randomCase(src, fx, fy, seed);
            // One reference serves all the slice counts, so the way the rows are split may not
            // alter a single byte.
            const RefOut ref = remapReference(src, fx, fy, plainBit);
            for (i32 slices : {1, 4, 7}) {
                RemapRun run(src, src.mask, fx, fy, slices);
                ASSERT_EQ(run.rc, 0);
                run.expectEqual(ref, s.w, s.h);
            }
        }
}

// Positions just left of or above the image are outside; a truncated
// coordinate would read them as the first column or row and extrapolate.
TEST(RemapByFlow, NegativePositionsAreOutside) {
    TestImage src(0x801, 16, 8);
    // Luma rises by 10 per column and 1 per row, up to 197, so a value tells which column it was
    // read from and nothing clips.
    for (i32 y = 0; y < 8; ++y)
        for (i32 x = 0; x < 16; ++x) src.y(x, y) = static_cast<u8>(40 + 10 * x + y);
    src.fillMask({0, 0, 16, 8});
    for (const float shift : {-0.5f, -0.99f}) {
        std::vector<float> fx(16 * 8, shift), fy(16 * 8, 0.0f);
        RemapRun run(src, src.mask, fx, fy, 4);
        ASSERT_EQ(run.rc, 0);
        // Row 7 is left out because it has no lower neighbour and is uncovered in any case.
        for (i32 y = 0; y < 7; ++y) {
            // Position -0.5 has floor -1 and is outside, so the pixel stays uncovered and 0.
            EXPECT_FALSE((run.mask->bits[y * run.mask->pitch] >> 0) & 1) << y;
            EXPECT_EQ(run.out()->plane[0][y * 16], 0) << y;
            // Column 1 reads between columns 0 and 1.
            const i32 f8 = static_cast<i32>((1.0f + shift) * 256.0f + 0.5f);
            // With shift -0.5 the weight is 128 and row 0 gives 40 + 5 = 45. With -0.99 the weight
            // is 3, and 30 >> 8 adds nothing to 40.
            EXPECT_EQ(run.out()->plane[0][y * 16 + 1], src.y(0, y) + ((10 * f8) >> 8)) << y;
        }
        // The same rule along the other axis: the whole top row must be uncovered.
        std::vector<float> gx(16 * 8, 0.0f), gy(16 * 8, shift);
        RemapRun up(src, src.mask, gx, gy, 1);
        ASSERT_EQ(up.rc, 0);
        for (i32 x = 0; x < 16; ++x) EXPECT_FALSE((up.mask->bits[x >> 3] >> (x & 7)) & 1) << x;
    }
}

// Zero flow copies the frame except the last set column of each row and the
// last valid row, which lack a right or lower neighbour.
TEST(RemapByFlow, ZeroFlowCopiesAllButLastColumnAndRow) {
    TestImage src(0x802, 24, 10);
    std::mt19937 rng(5);
    for (u8& b : src.bytes) b = static_cast<u8>(rng());
    // Sets columns 2 to 19 and rows 1 to 8, away from the image border, so the limits come from
    // the mask and not from the image size.
    src.fillMask({2, 1, 20, 9});
    std::vector<float> z(24 * 10, 0.0f);
    RemapRun run(src, src.mask, z, z, 4);
    ASSERT_EQ(run.rc, 0);
    for (i32 y = 0; y < 10; ++y)
        for (i32 x = 0; x < 24; ++x) {
            // Column 19 has no set right neighbour and row 8 has an empty row below, so coverage
            // ends at column 18 and row 7.
            const bool in = x >= 2 && x < 19 && y >= 1 && y < 8;
            EXPECT_EQ((run.mask->bits[y * run.mask->pitch + x / 8] >> (x % 8)) & 1, in ? 1 : 0)
                << x << "," << y;
            EXPECT_EQ(run.out()->plane[0][y * 24 + x], in ? src.y(x, y) : 0) << x << "," << y;
        }
}

// A mask with offsets switched on is read at the offset position.
TEST(RemapByFlow, MaskOffsetsAreApplied) {
    TestImage src(0x801, 30, 14);
    // Large enough for the shifted reads: source column 29 is looked up at 36 and row 13 at 18.
    TestImage big(0x701, 50, 30);
    std::vector<float> fx, fy;
    randomCase(src, fx, fy, 9);
    std::mt19937 rng(3);
    for (i32 y = 0; y < big.h; ++y)
        for (i32 x = 0; x < big.w; ++x)
            if (rng() % 5) big.setBit(x, y);
    // A copied header over the bits of big, so big has to outlive it. The mask that src itself
    // owns is not used in this test.
    BitMask view = *big.mask;
    view.xOffset = 7;
    view.yOffset = 5;
    view.offsetsOn = 1;
    // The reader parameter is a plain function pointer, which a lambda with captures cannot
    // become. A static variable can be used without capture, and it must be set before the
    // reference is computed.
    static const BitMask* shifted;
    shifted = &view;
    const RefOut ref = remapReference(src, fx, fy, [](const TestImage&, i32 x, i32 y) {
        // The offsets are added by hand, and the row comes before the column: source pixel (0, 0)
        // is looked up at row 5, column 7.
        return maskGetBit(shifted, static_cast<u32>(y + 5), static_cast<u32>(x + 7)) != 0;
    });
    RemapRun run(src, &view, fx, fy, 4);
    ASSERT_EQ(run.rc, 0);
    run.expectEqual(ref, src.w, src.h);
}

TEST(RemapByFlow, BadArguments) {
    TestImage src(0x801, 16, 8);
    TestImage planar(0x801, 16, 8);
    planar.img.format = 0x601;
    src.fillMask({0, 0, 16, 8});
    std::vector<float> f(16 * 8, 0.0f);
    std::vector<u64> block(flowRemapBlockSize(16, 8, 0x801) / 8 + 1);
    BitMask* holder = nullptr;
    const IRect ok{0, 0, 16, 8}, wrong{0, 0, 16, 7};
    // Each row spoils one argument and keeps the others valid. As above, 2 is for bad arguments
    // and 3 for a format or rectangle that does not fit.
    struct Case {
        const char* name;
        const PlaneImage* src;
        const BitMask* mask;
        const IRect* rect;
        i32 stride;
        const float* flow;
        i32 slices;
        void* block;
        int rc;
    } cases[] = {
        {"null source", nullptr, src.mask, &ok, 16, f.data(), 4, block.data(), 2},
        {"null mask", &src.img, nullptr, &ok, 16, f.data(), 4, block.data(), 2},
        {"null rect", &src.img, src.mask, nullptr, 16, f.data(), 4, block.data(), 2},
        {"null flow", &src.img, src.mask, &ok, 16, nullptr, 4, block.data(), 2},
        {"null block", &src.img, src.mask, &ok, 16, f.data(), 4, nullptr, 2},
        {"stride below width", &src.img, src.mask, &ok, 15, f.data(), 4, block.data(), 2},
        {"no slices", &src.img, src.mask, &ok, 16, f.data(), 0, block.data(), 2},
        {"planar source", &planar.img, src.mask, &ok, 16, f.data(), 4, block.data(), 3},
        {"rect of another size", &src.img, src.mask, &wrong, 16, f.data(), 4, block.data(), 3},
    };
    // One buffer serves as both flow components, so the null flow case passes null for the two
    // together.
    for (const Case& c : cases)
        EXPECT_EQ(remapByFlow(nullptr, c.src, c.mask, c.rect, 8, 16, c.stride, c.flow, c.flow,
                              c.slices, c.block, &holder),
                  c.rc)
            << c.name;
}

}  // namespace
