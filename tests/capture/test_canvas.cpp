// Preview canvases: creation by layout and direction, band bits, placement checks.
#include <gtest/gtest.h>

#include <vector>

#include "canvas.h"
#include "image.h"
#include "engine.h"
#include "mosaic.h"
#include "sizeplan.h"

namespace {

// A 0x802 preview whose luma is 1 + column (mod 250).
struct Preview {
    PlaneImage img{};
    std::vector<u8> bytes;
    Preview(i32 w, i32 h) {
        // One block holds w * h luma bytes and then the half-height interleaved chroma: for 64 x
        // 48 that is 3072 + 1536 = 4608. The chroma keeps the fill of 128, which is neutral.
        bytes.assign(static_cast<size_t>(w) * h * 3 / 2, 128);
        // Luma stays within 1 to 250, so no preview pixel can be mistaken for the 0 of an
        // unpainted canvas; column 639 gets 1 + 139 = 140.
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) bytes[y * w + x] = static_cast<u8>(1 + x % 250);
        imgSetup(&img, 0x802, w, h, w, nullptr, 0, 1, nullptr);
        img.plane[0] = bytes.data();
        img.plane[1] = bytes.data() + w * h;
    }
};

// Plan that starts with no canvas and canvasState -1 on both sides. The destructor releases
// whatever canvases a test left behind, also when an ASSERT returns early.
struct PlanFixture {
    MosaicPlan plan{};
    PlanFixture(u32 flags, i32 axis, i32 dir) {
        plan.flags = flags;
        plan.axis = axis;
        plan.curDir = plan.startDir = dir;
        for (MosaicSide& s : plan.side) s.canvasState = -1;
    }
    ~PlanFixture() {
        for (MosaicSide& s : plan.side) imgDestroy(&s.canvas, nullptr);
    }
};

// Directions 0 and 2 paste the preview at the canvas origin on side 2. Directions 1 and 3 paste it
// at the far end on side 1 and count dstRect back from that end, hence the negative left or top.
TEST(Canvas, CreateOneSideByDirection) {
    struct Case {
        i32 axis, dir, side;
        i32 cw, ch;
        IRect d0;
        // Canvas pixel where the preview's top-left corner lands: 200 - 64 = 136 for direction 1
        // and 200 - 48 = 152 for direction 3.
        i32 lumaX, lumaY;
    };
    // Preview 64 x 48, canvas length 200.
    const Case cases[] = {
        {2, 0, MOSAIC_SIDE_2, 200, 48, {0, 0, 64, 48}, 0, 0},
        {2, 1, MOSAIC_SIDE_1, 200, 48, {-64, 0, 0, 48}, 136, 0},
        {3, 2, MOSAIC_SIDE_2, 64, 200, {0, 0, 64, 48}, 0, 0},
        {3, 3, MOSAIC_SIDE_1, 64, 200, {0, -48, 64, 0}, 0, 152},
    };
    Preview pv(64, 48);
    PlaneImage geom{};
    geom.width = 200;
    geom.height = 200;
    for (const Case& c : cases) {
        PlanFixture f(0x10, c.axis, c.dir);
        ASSERT_EQ(canvasCreate(nullptr, nullptr, &f.plan, &pv.img, &geom, nullptr), PLN_OK)
            << c.dir;
        const MosaicSide& s = f.plan.side[c.side];
        ASSERT_NE(s.canvas, nullptr);
        EXPECT_EQ(s.canvas->width, c.cw);
        EXPECT_EQ(s.canvas->height, c.ch);
        EXPECT_EQ(s.canvas->pitch[0], c.cw);
        EXPECT_EQ(s.canvasState, c.dir);
        EXPECT_EQ(s.dstRect.left, c.d0.left);
        EXPECT_EQ(s.dstRect.top, c.d0.top);
        EXPECT_EQ(s.dstRect.right, c.d0.right);
        EXPECT_EQ(s.dstRect.bottom, c.d0.bottom);
        const u8* row = s.canvas->plane[0] + c.lumaY * s.canvas->pitch[0];
        EXPECT_EQ(row[c.lumaX], 1) << "preview's first column at the canvas end";
        EXPECT_EQ(row[c.lumaX + 63], 64);
        // Outside the pasted preview the canvas is black.
        const i32 fx = c.lumaX == 0 ? c.cw - 1 : 0, fy = c.lumaY == 0 ? c.ch - 1 : 0;
        // The corner farthest from the pasted preview is probed: direction 1 has lumaX 136 and
        // lumaY 0, so it reads column 0 of row 47.
        EXPECT_EQ(s.canvas->plane[0][fy * s.canvas->pitch[0] + fx], 0);
        EXPECT_EQ(f.plan.side[1 - c.side].canvas, nullptr);
    }
}

TEST(Canvas, CreateBothSidesAndTurn) {
    Preview pv(640, 48);
    PlaneImage geom{};
    geom.width = 1600;
    geom.height = 48;
    // Flag 0x40 with direction -1 asks for both sides before a direction is known. Each canvas is
    // half the sum of sweep length and preview length: (1600 + 640) / 2 = 1120, so the two overlap
    // by one preview width.
    PlanFixture f(0x40, 2, -1);
    ASSERT_EQ(canvasCreate(nullptr, nullptr, &f.plan, &pv.img, &geom, nullptr), PLN_OK);
    for (const MosaicSide& s : f.plan.side) {
        ASSERT_NE(s.canvas, nullptr);
        EXPECT_EQ(s.canvas->width, 1120);
        EXPECT_EQ(s.canvas->height, 48);
    }
    EXPECT_EQ(f.plan.side[MOSAIC_SIDE_1].canvasState, 1);
    EXPECT_EQ(f.plan.side[MOSAIC_SIDE_2].canvasState, 0);
    EXPECT_EQ(f.plan.side[MOSAIC_SIDE_1].dstRect.left, -640);
    EXPECT_EQ(f.plan.side[MOSAIC_SIDE_1].canvas->plane[0][1120 - 640], 1);

    // The turn to direction 1: side 2 has nothing pending, side 1 takes the direction.
    f.plan.curDir = 1;
    EXPECT_EQ(canvasCreate(nullptr, nullptr, &f.plan, &pv.img, &geom, nullptr), PLN_OK);
    EXPECT_EQ(f.plan.side[MOSAIC_SIDE_1].canvasState, 1);
    EXPECT_EQ(f.plan.fed, 0);

    // A canvas of another size is made anew, not reused.
    geom.width = 400;
    f.plan.curDir = -1;
    // A length of 400 gives (400 + 640) / 2 = 520, less than the preview's 640; the 1000 tried
    // next gives 820, which fits.
    ASSERT_EQ(canvasCreate(nullptr, nullptr, &f.plan, &pv.img, &geom, nullptr), PLN_ERR_ARG)
        << "a preview longer than the canvas cannot be pasted";
    geom.width = 1000;
    ASSERT_EQ(canvasCreate(nullptr, nullptr, &f.plan, &pv.img, &geom, nullptr), PLN_OK);
    EXPECT_EQ(f.plan.side[MOSAIC_SIDE_1].canvas->width, 820);

    PlanFixture g(0x40, 2, -1);
    EXPECT_EQ(canvasCreate(nullptr, nullptr, &g.plan, nullptr, &geom, nullptr), PLN_ERR_ARG);
}

TEST(Canvas, BandBits) {
    // Each expected value is the input with its low three bits cleared: 100 becomes 96 and 67
    // becomes 64, while 40 is already a multiple of 8.
    const i32 cases[][2] = {{0, 0}, {16, 16}, {17, 16}, {33, 32}, {40, 40}, {100, 96}, {67, 64}};
    for (const auto& c : cases) EXPECT_EQ(canvasBandBits(c[0]), c[1]) << c[0];
}

// The check edits both rectangles in place and trims them by equal amounts, so source S and target
// D keep one size and the pasted pixels stay aligned.
TEST(Canvas, CheckPlace) {
    struct Case {
        const char* name;
        i32 dir, band, minExt, len;
        IRect S, D;
        int rc;
        IRect wantS, wantD;
    };
    // A target ending at 132 on a canvas of 120 loses 12 columns and keeps 20; in direction 1 the
    // canvas ends at 0, so a right edge of 12 costs 12 as well. Along y the band starts at 310 - 4
    // = 306 and stays there, whereas along x 306 moves up to 308. The "too low" source has 280
    // rows, under its minimum of 400.
    const Case cases[] = {
        // A 32-wide band centred on column 310 narrows to 8, aligned to 4.
        {"narrow",
         0,
         8,
         16,
         2000,
         {294, 0, 326, 480},
         {600, 0, 632, 480},
         PLN_OK,
         {308, 0, 316, 480},
         {614, 0, 622, 480}},
        {"odd height",
         0,
         64,
         16,
         2000,
         {0, 0, 32, 479},
         {100, 0, 132, 479},
         PLN_OK,
         {0, 0, 32, 478},
         {100, 0, 132, 478}},
        {"past canvas end",
         0,
         64,
         16,
         120,
         {0, 0, 32, 480},
         {100, 0, 132, 480},
         PLN_OK,
         {0, 0, 20, 480},
         {100, 0, 120, 480}},
        {"far end past 0",
         1,
         64,
         16,
         2000,
         {0, 0, 32, 480},
         {-20, 0, 12, 480},
         PLN_OK,
         {0, 0, 20, 480},
         {-20, 0, 0, 480}},
        {"too low",
         0,
         64,
         400,
         2000,
         {0, 200, 32, 480},
         {100, 0, 132, 280},
         CANVAS_BAD_RECT,
         {},
         {}},
        {"along y",
         2,
         8,
         16,
         2000,
         {0, 294, 640, 326},
         {0, 600, 640, 632},
         PLN_OK,
         {0, 306, 640, 314},
         {0, 612, 640, 620}},
    };
    for (const Case& c : cases) {
        IRect S = c.S, D = c.D;
        const int rc = canvasCheckPlace(&S, &D, c.band, c.dir, c.minExt, c.len, 640, 480);
        EXPECT_EQ(rc, c.rc) << c.name;
        if (rc != PLN_OK) continue;
        const IRect got[2] = {S, D}, want[2] = {c.wantS, c.wantD};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(got[i].left, want[i].left) << c.name << i;
            EXPECT_EQ(got[i].top, want[i].top) << c.name << i;
            EXPECT_EQ(got[i].right, want[i].right) << c.name << i;
            EXPECT_EQ(got[i].bottom, want[i].bottom) << c.name << i;
        }
    }
}

}  // namespace

namespace {

struct PlaceCase {
    const char* name;
    u32 flags;
    i32 axis, dir;
    IPoint P;
    int rc;
    i32 coveredAfter;  // extent of D0 along the sweep after the placement
};

// Each case begins with the whole preview on the canvas, so the covered extent is 640 or 480 and
// an accepted shift of 20 adds 20. The y axis is reversed: a P.y of -20 extends the canvas
// downwards.
TEST(Canvas, PlaceFrameTable) {
    const PlaceCase cases[] = {
        {"along x forward", 0x10, 2, 0, {20, 0}, PLN_OK, 660},
        {"along x backward side", 0x20, 2, 1, {-20, 0}, PLN_OK, 660},
        {"along y down", 0x10, 3, 2, {0, -20}, PLN_OK, 500},
        {"along y up", 0x20, 3, 3, {0, 20}, PLN_OK, 500},
        {"beyond the preview: negative band", 0x10, 2, 0, {700, 0}, PLN_ERR_ARG, 640},
        {"too far across", 0x10, 2, 0, {20, 470}, CANVAS_BAD_RECT, 640},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Preview pv(640, 480);
        PlaneImage geom{};
        geom.width = geom.height = 2000;
        PlanFixture f(c.flags, c.axis, c.dir);
        ASSERT_EQ(canvasCreate(nullptr, nullptr, &f.plan, &pv.img, &geom, nullptr), PLN_OK);
        SizePlan sizes{};
        sizes.trackWidth = 640;
        sizes.trackHeight = 480;
        sizes.direction = c.dir;
        sizes.seamCapX = sizes.seamCapY = 32;
        sizes.bandX = sizes.bandY = 8;
        // This gives 192 rows, and 256 columns for the width. The case shifted 470 across leaves
        // 480 - 470 = 10 rows of overlap, hence CANVAS_BAD_RECT.
        sizes.minPasteHeight = (480 / 40) * 16;
        sizes.minPasteWidth = (640 / 40) * 16;
        PlnEngine engine{};
        const IRect accept{0, 0, 640, 480};
        Preview full(64, 48);
        const int rc = canvasPlaceFrame(&engine, &sizes, &f.plan, &pv.img, &accept, &c.P, &full.img,
                                        nullptr, 3.0f);
        EXPECT_EQ(rc, c.rc);
        const MosaicSide& s =
            f.plan.side[(c.dir == 1 || c.dir == 3) ? MOSAIC_SIDE_1 : MOSAIC_SIDE_2];
        const IRect d0 = s.dstRect;
        EXPECT_EQ(c.axis == 2 ? d0.right - d0.left : d0.bottom - d0.top, c.coveredAfter);
        // The side moved by P (unless the band was negative) and the pending
        // frame follows it.
        const bool moved = c.rc != PLN_ERR_ARG;
        // A placement refused with CANVAS_BAD_RECT has still moved the side although its covered
        // extent did not grow; a negative band leaves the position at 0.
        EXPECT_EQ(s.pos.x, moved ? c.P.x : 0);
        EXPECT_EQ(s.pos.y, moved ? c.P.y : 0);
        EXPECT_EQ(s.pending.offsetX, moved ? 3 * c.P.x : 0);
        EXPECT_EQ(s.slotCount, 1);
        if (c.rc == PLN_OK && c.dir == 0) {
            // The band was narrowed to 8 columns at 308..316 of the preview.
            EXPECT_EQ(sizes.lastPaste.left, 328);
            // The strip starts at the narrowed band, 308 + 20 = 328, and runs to the preview's
            // right edge, 640 + 20 = 660, so canvas column 659 shows preview column 639.
            EXPECT_EQ(sizes.lastPaste.right, 660);
            EXPECT_EQ(s.canvas->plane[0][659], pv.img.plane[0][639]);
        }
        // The held frames are freed here because PlanFixture releases just the canvases.
        imgFreePlanes(&f.plan.side[0].pending.image, nullptr);
        imgFreePlanes(&f.plan.side[1].pending.image, nullptr);
    }
}

}  // namespace
