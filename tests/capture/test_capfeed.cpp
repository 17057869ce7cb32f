// Capture feed: frame checks, conversions to the two-plane format through the
// source pitch, the pending slot and the progress.
#include <gtest/gtest.h>

#include <vector>

#include "capfeed.h"
#include "capture_fixture.h"
#include "image.h"
#include "engine.h"
#include "mosaic.h"
#include "imgcopy.h"
#include "stitch/core/sweep.h"

namespace {

// A frame over caller-owned bytes with padded rows; pixel values encode the
// plane, row and column so a misplaced byte shows.
struct PaddedFrame {
    PlaneImage img{};
    std::vector<u8> bytes[3];
    PaddedFrame(u32 format, i32 w, i32 h, i32 pad) {
        img.format = format;
        img.width = w;
        img.height = h;
        const bool packed = format == 0x501;
        const bool three = format == 0x601 || format == 0x605;
        const i32 planes = packed ? 1 : (three ? 3 : 2);
        // The chroma plane of 0x803 and 0x804 has a row for each luma row; the other multi-plane
        // formats used here have one for two.
        const i32 rows[3] = {h, (format == 0x803 || format == 0x804) ? h : h / 2, h / 2};
        const i32 widths[3] = {packed ? 2 * w : w, three ? w / 2 : w, w / 2};
        for (i32 p = 0; p < planes; ++p) {
            // Padding bytes stay 0xEE, so a converter that steps by the width instead of the pitch
            // picks up 0xEE or shifted values.
            img.pitch[p] = widths[p] + pad;
            bytes[p].assign(static_cast<size_t>(img.pitch[p]) * rows[p], 0xEE);
            // Plane 1, row 2, column 3 holds 100 + 32 + 3 = 135. Values are distinct within a
            // plane of up to 16 rows and 16 columns; larger frames repeat them.
            for (i32 y = 0; y < rows[p]; ++y)
                for (i32 x = 0; x < widths[p]; ++x)
                    bytes[p][y * img.pitch[p] + x] = static_cast<u8>(p * 100 + y * 16 + x);
            img.plane[p] = bytes[p].data();
        }
    }
};

TEST(CapFeed, FrameCheckRefusesNullPlanesShortPitchesAndUnservedFormats) {
    struct Case {
        const char* name;
        u32 format;
        // Plane to set to null; -1 leaves the frame intact and -2 writes the case's pitch into
        // pitch[0] instead.
        int plane;
        i32 pitch;
        i32 w;
        int want;
    };
    const Case cases[] = {
        {"good 0x802", 0x802, -1, 0, 8, PLN_OK},
        {"good 0x601", 0x601, -1, 0, 8, PLN_OK},
        {"good 0x501", 0x501, -1, 0, 8, PLN_OK},
        {"null luma", 0x802, 0, 0, 8, PLN_ERR_ARG},
        {"null chroma", 0x803, 1, 0, 8, PLN_ERR_ARG},
        {"null V plane", 0x605, 2, 0, 8, PLN_ERR_ARG},
        {"short luma pitch", 0x802, -2, 7, 8, PLN_ERR_ARG},
        {"short packed pitch", 0x501, -2, 15, 8, PLN_ERR_ARG},
        {"width 1", 0x802, -1, 0, 1, PLN_ERR_ARG},
        {"grey not served", 0x100, -1, 0, 8, PLN_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        // The 0x100 frame is built with valid 0x802 planes and relabelled afterwards, so that the
        // format is the sole reason for its refusal.
        PaddedFrame f(c.format == 0x100 ? 0x802 : c.format, c.w, 4, 0);
        f.img.format = c.format;
        if (c.plane >= 0) f.img.plane[c.plane] = nullptr;
        if (c.plane == -2) f.img.pitch[0] = c.pitch;
        EXPECT_EQ(capFrameCheck(&f.img), c.want) << c.name;
    }
    EXPECT_EQ(capFrameCheck(nullptr), PLN_ERR_ARG);
    PaddedFrame g(0x802, 8, 4, 0);
    EXPECT_EQ(capFeedFrame(nullptr, &g.img, 0, 0, nullptr), PLN_ERR_ARG);
}

// Going from full-height to half-height chroma drops the odd rows and does not average: output
// chroma row 1 holds source row 2, that is 100 + 32 + column.
TEST(CapFeed, Semi422LumaThroughPitchAndEvenChromaRows) {
    for (u32 format : {0x803u, 0x804u}) {
        PaddedFrame f(format, 4, 4, 5);
        PlaneImage out{};
        ASSERT_EQ(capConvertFrame(&f.img, &out, nullptr), PLN_OK);
        EXPECT_EQ(out.format, 0x802u);
        for (i32 y = 0; y < 4; ++y)
            for (i32 x = 0; x < 4; ++x)
                EXPECT_EQ(out.plane[0][y * out.pitch[0] + x], y * 16 + x) << format;
        const bool swap = format == 0x804;
        for (i32 y = 0; y < 2; ++y)
            for (i32 x = 0; x < 4; ++x) {
                // 0x804 stores each chroma pair in the opposite order; x ^ 1 swaps neighbours, 0
                // with 1 and 2 with 3.
                const i32 sx = swap ? (x ^ 1) : x;
                EXPECT_EQ(out.plane[1][y * out.pitch[1] + x], 100 + 2 * y * 16 + sx)
                    << format << " chroma row " << y;
            }
        imgFreePlanes(&out, nullptr);
    }
}

TEST(CapFeed, PackedAndPlanarThroughPitch) {
    PaddedFrame p(0x501, 4, 4, 6);
    PlaneImage out{};
    ASSERT_EQ(capConvertFrame(&p.img, &out, nullptr), PLN_OK);
    // Y0 U Y1 V: luma at the even bytes of each row.
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 4; ++x) EXPECT_EQ(out.plane[0][y * out.pitch[0] + x], y * 16 + 2 * x);
    // The packed row starts 0, 1, 2, 3 with U at byte 1 and V at byte 3, and the output puts V
    // first.
    EXPECT_EQ(out.plane[1][0], 3);  // V of the first pair
    EXPECT_EQ(out.plane[1][1], 1);  // U
    imgFreePlanes(&out, nullptr);

    PaddedFrame q(0x605, 4, 4, 3);
    ASSERT_EQ(capConvertFrame(&q.img, &out, nullptr), PLN_OK);
    EXPECT_EQ(out.plane[0][3 * out.pitch[0] + 3], 3 * 16 + 3);
    EXPECT_EQ(out.plane[1][out.pitch[1] + 0], 200 + 16);  // V of row 1
    EXPECT_EQ(out.plane[1][out.pitch[1] + 1], 100 + 16);  // U
    imgFreePlanes(&out, nullptr);

    // 0x802 already is the target layout. The converter refuses it instead of copying, so a caller
    // has to handle that format separately.
    PaddedFrame n(0x802, 4, 4, 0);
    EXPECT_EQ(capConvertFrame(&n.img, &out, nullptr), PLN_ERR_FORMAT);
}

TEST(CapFeed, HoldRoundsOffsetAndRefusedHandOverKeepsCounts) {
    MosaicSide side{};
    side.pos = IPoint{5, -3};
    side.plannedCount = 3;
    side.canvasState = 0;
    side.pos.x = 100;
    PaddedFrame f(0x802, 8, 4, 2);
    // Offsets are position times scale, rounded to nearest with halves away from zero: 100 * 1.5 =
    // 150, and -3 * 1.5 = -4.5 gives -5. The copy also drops the source padding, so a pitch of 10
    // becomes 8.
    ASSERT_EQ(sideHoldFrame(&f.img, &side, 1.5f), PLN_OK);
    EXPECT_EQ(side.pending.offsetX, 150);
    EXPECT_EQ(side.pending.offsetY, -5);  // -4.5 away from zero
    EXPECT_EQ(side.slotCount, 1);
    EXPECT_EQ(side.pending.image.pitch[0], 8);

    // The stitch engine refuses (no handle): the planned index stays, fed stays 0.
    const i32 step[2] = {40, 0};
    i64 fed = 0;
    // Position 100 lies past the step of 40, so a hand-over is tried and the null handle comes
    // back as an error. The slot is emptied even then, so the same frame is not offered twice.
    EXPECT_EQ(sideFlushPending(nullptr, &side, step, 0, &fed), PLN_ERR_ARG);
    EXPECT_EQ(side.plannedIndex, 0);
    EXPECT_EQ(fed, 0);
    EXPECT_EQ(side.pending.image.plane[0], nullptr);
    EXPECT_EQ(side.slotCount, 0);

    // Not far enough: nothing handed over, the slot is emptied anyway.
    side.pos.x = 1;
    ASSERT_EQ(sideHoldFrame(&f.img, &side, 1.0f), PLN_OK);
    // At position 1 the step of 40 is not reached, so no hand-over is tried and the same null
    // handle causes no error.
    EXPECT_EQ(sideFlushPending(nullptr, &side, step, 0, &fed), PLN_OK);
    EXPECT_EQ(side.pending.image.plane[0], nullptr);
}

// A frame held over the pending copy of another of its format and size is
// written over in place: every row and chroma row of the new frame, none of
// the old one's.
TEST(CapFeed, HoldOverThePendingCopyTakesEveryRowOfTheNewFrame) {
    struct Size {
        i32 w, h, pad;
    };
    const Size sizes[] = {{8, 2, 0}, {8, 4, 3}, {6, 10, 0}, {12, 14, 2}, {16, 22, 1}, {64, 36, 0}};
    for (u32 format : {0x501u, 0x601u, 0x605u, 0x801u, 0x802u}) {
        for (const Size& s : sizes) {
            PaddedFrame first(format, s.w, s.h, s.pad), next(format, s.w, s.h, s.pad);
            // XOR with a non-zero constant changes each byte, so a row left over from the first
            // frame cannot pass for one of the new frame.
            for (std::vector<u8>& b : next.bytes)
                for (u8& v : b) v = static_cast<u8>(v ^ 0x5A);
            MosaicSide side{};
            ASSERT_EQ(sideHoldFrame(&first.img, &side, 1.0f), PLN_OK);
            const u8* slot = side.pending.image.plane[0];
            ASSERT_EQ(sideHoldFrame(&next.img, &side, 1.0f), PLN_OK);
            // An unchanged address means the slot's memory was reused, which is why a single
            // release at the end of the loop is enough.
            EXPECT_EQ(side.pending.image.plane[0], slot);
            PlaneImage want{};
            // A fresh copy serves as the reference. Comparing imgSetupBytes bytes from plane 0
            // onwards takes in the chroma too, since the planes lie in one block.
            ASSERT_EQ(imgCopy(&next.img, nullptr, &want, nullptr), PLN_OK);
            const i64 bytes = imgSetupBytes(format, s.w, s.h);
            EXPECT_EQ(std::vector<u8>(side.pending.image.plane[0],
                                      side.pending.image.plane[0] + bytes),
                      std::vector<u8>(want.plane[0], want.plane[0] + bytes))
                << std::hex << format << std::dec << " " << s.w << "x" << s.h;
            imgFreePlanes(&want, nullptr);
            imgFreePlanes(&side.pending.image, nullptr);
        }
    }
}

TEST(CapFeed, ProgressByDirectionAndLayout) {
    PlaneImage canvas{};
    canvas.width = 1120;
    canvas.height = 720;
    struct Case {
        u32 flags;
        i32 axis, start, cur;
        i32 covered;
        i32 want;
    };
    // An extent of 560 on a 1120-wide canvas is 50 percent. With two sides each counts for half:
    // 25 on the first, and 50 + 25 = 75 on the second.
    const Case cases[] = {
        {0x40, 2, 0, 0, 560, 25},  // both sides, first side half covered
        {0x40, 2, 0, 1, 560, 75},  // second side
        {0x10, 2, 0, 0, 560, 50}, {0x20, 3, 3, 3, 360, 50},
        {0x20, 3, 3, 0, 360, 50},  // not a direction of the axis: 0 + 50
    };
    for (const Case& c : cases) {
        MosaicPlan plan{};
        plan.flags = c.flags;
        plan.axis = c.axis;
        plan.startDir = c.start;
        plan.curDir = c.cur;
        for (MosaicSide& s : plan.side) {
            s.canvas = &canvas;
            // The rectangles lie at negative coordinates even for direction 0, so the progress
            // must depend on the extent and not on the sign.
            s.dstRect = c.axis == 2 ? IRect{-c.covered, 0, 0, 720} : IRect{0, -c.covered, 1120, 0};
        }
        i32 p = -1;
        ASSERT_EQ(canvasProgress(&plan, &p), PLN_OK);
        EXPECT_EQ(p, c.want) << c.flags << " " << c.cur;
    }
    EXPECT_EQ(canvasProgress(nullptr, nullptr), PLN_ERR_ARG);
}

// One block of 160 MiB, made on first use and lent to one engine at a time; an engine must be shut
// down before the next PLN_Init takes the block.
captest::WorkBlock& feedBlock() {
    static captest::WorkBlock block(160 << 20);
    return block;
}

TEST(CapFeed, InitRefusesFrameFormatsWithoutResultConversion) {
    // Frames in 0x803 and 0x804 can be converted on the way in, but the finish has no conversion
    // back to them, so init refuses them before a frame arrives.
    for (u32 format : {0x803u, 0x804u, 0x201u}) {
        PlnInitParam p = captest::exampleParams(feedBlock().bytes, feedBlock().size);
        p.frameFormat = format;
        void* handle = nullptr;
        EXPECT_EQ(PLN_Init(&p, &handle), PLN_ERR_FORMAT) << format;
        EXPECT_EQ(handle, nullptr);
    }
    for (u32 format : {0x501u, 0x601u, 0x605u, 0x801u, 0x802u}) {
        PlnInitParam p = captest::exampleParams(feedBlock().bytes, feedBlock().size);
        p.frameFormat = format;
        void* handle = nullptr;
        ASSERT_EQ(PLN_Init(&p, &handle), PLN_OK) << format;
        EXPECT_EQ(PLN_Uninit(&handle), PLN_OK);
    }
}

// sweepAddFrame answers 0 also for frames it ignores; they are not counted as
// handed over, neither directly nor from a side's pending slot.
TEST(CapFeed, FramesTheStitchEngineIgnoresAreNotKept) {
    PlnInitParam p = captest::exampleParams(feedBlock().bytes, feedBlock().size);
    void* handle = nullptr;
    ASSERT_EQ(PLN_Init(&p, &handle), PLN_OK);
    SweepHandle* sweep = static_cast<PlnEngine*>(handle)->sweep;
    PaddedFrame f(0x802, 1920, 1080, 0);
    // The cases depend on their order, as they share one engine: the first frame takes the origin,
    // and the stop caused by the third is why the fourth is ignored.
    const struct {
        const char* name;
        i32 dx, dy;
        int want;
    } cases[] = {
        {"first frame", 0, 0, PLN_OK},
        {"later zero offset", 0, 0, CAP_FEED_NOT_KEPT},
        {"too far across: the engine stops", 40, 600, CAP_FEED_NOT_KEPT},
        {"after the stop", 80, 0, CAP_FEED_NOT_KEPT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capFeedFrame(sweep, &f.img, c.dx, c.dy, nullptr), c.want) << c.name;

    MosaicSide side{};
    side.plannedCount = 3;
    side.pos.x = 100;
    ASSERT_EQ(sideHoldFrame(&f.img, &side, 1.0f), PLN_OK);
    const i32 step[2] = {40, 0};
    i64 fed = 0;
    // The engine has stopped by now, so it ignores the frame. Unlike with a null handle the flush
    // reports PLN_OK, yet neither the planned index nor fed moves.
    EXPECT_EQ(sideFlushPending(sweep, &side, step, 0, &fed), PLN_OK);
    EXPECT_EQ(side.plannedIndex, 0);
    EXPECT_EQ(fed, 0);
    EXPECT_EQ(side.pending.image.plane[0], nullptr);
    EXPECT_EQ(sweep->pushedCount, 1);
    EXPECT_EQ(PLN_Uninit(&handle), PLN_OK);
}

}  // namespace
