/*
 * Tests the engine context from set-up to release. An example parameter block is first converted
 * by engineCopy, then engInit fills a zeroed PlnEngine from it, and the tests read back sizes,
 * scales, bar images and start position. Further tests call the steps beneath on their own:
 * field-of-view units, bar image layout, the choice of a start side and the freeing of parts.
 * Several compare the heap's live count before and after, so a context has to be fully released
 * before the second reading.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "capture_fixture.h"
#include "engine.h"
#include "modparams.h"
#include "mosaic.h"
#include "guide.h"
#include "sizeplan.h"
#include "plnapi.h"
#include "image.h"
#include "vzbase.h"

namespace {

// PLN_Init's copy of a block: flag word and tracking size in place.
PlnInitParam engineCopy(PlnInitParam p) {
    // The block is taken by value, so the caller's own stays as it was. After this, previewWidth
    // and previewHeight hold the tracking size, not the preview size. The checks are EXPECT
    // because ASSERT returns without a value and can't be used in a function that returns one.
    p.mode = static_cast<i32>(plnModeFlags(p.mode));
    EXPECT_EQ(plnFieldsOfView(&p.fovH, &p.fovV), 0);
    EXPECT_EQ(plnTrackingSize(&p), 0);
    return p;
}

// A zeroed context on the default heap, released at the end.
struct Context {
    Context() : ctx(static_cast<PlnEngine*>(VzMemAlloc(nullptr, sizeof(PlnEngine)))) {
        // VzMemAlloc runs no constructors, so the record is cleared by hand. The destructor relies
        // on this: modules that a test never created are null pointers by then.
        VzMemSet(ctx, 0, sizeof(PlnEngine));
    }
    ~Context() {
        // The module pointers live inside the record, so they must be released before engFree
        // gives the record back.
        engFreeModules(&ctx->mosaic, &ctx->guide, &ctx->sizePlan, &ctx->hints);
        engFree(&ctx);
    }
    PlnEngine* ctx;
};

TEST(EngineContext, ExampleBlock) {
    // The count is taken outside the inner scope, so that the context's destructor has run when it
    // is compared at the end.
    const i64 heap = VzTestLiveCount(nullptr);
    {
        Context c;
        const PlnInitParam copy = engineCopy(captest::exampleParams());
        ASSERT_EQ(engInit(c.ctx, &copy, nullptr), 0);
        PlnEngine* e = c.ctx;
        EXPECT_EQ(e->axis, 2);
        EXPECT_EQ(e->flags, 0x40u);
        EXPECT_EQ(e->running, 1);
        EXPECT_EQ(e->previewActive, 1);
        EXPECT_EQ(e->trackWidth, 356);  // even(round(200 / 720 * 1280))
        EXPECT_EQ(e->trackHeight, 200);
        // 35 and 20 are a tenth of 356 and 200, rounded down.
        EXPECT_EQ(e->shiftLimitX, 35);
        EXPECT_EQ(e->shiftLimitY, 20);
        // Of the two ratios, 1920 / 356 = 5.393 and 1080 / 200 = 5.4, the smaller is kept.
        EXPECT_FLOAT_EQ(e->fullScale, 1920.0f / 356.0f);  // below 1080 / 200
        // The focal length in tracking pixels is the size over twice the tangent of half the field
        // of view. The fields are 60 and 45 degrees, hence pi / 6 and pi / 8, which gives about
        // 308 and 241.
        EXPECT_NEAR(e->focalX, 356 / (2 * std::tan(M_PI / 6)), 1e-3);
        EXPECT_NEAR(e->focalY, 200 / (2 * std::tan(M_PI / 8)), 1e-3);
        EXPECT_FLOAT_EQ(e->canvasScale, 1.0f);
        // Bar length even(round(5808 / 5.393)) = 1076; one frame plus margins
        // of 360 on both sides, each a multiple of 2.
        EXPECT_EQ(e->barImage.width, 1076);
        EXPECT_EQ(e->barImage.height, 200);
        EXPECT_EQ(e->barImage.pitch[0], 1076);
        EXPECT_NE(e->barImage.plane[0], nullptr);
        EXPECT_EQ(e->barWorkImage.width, 1076);
        EXPECT_EQ(e->barCanvas.width, 1076);
        EXPECT_EQ(e->barCanvas.plane[3], nullptr);
        EXPECT_EQ(e->barCanvas.pitch[3], 0);
        EXPECT_EQ(e->previewBarImage.width, 356);
        EXPECT_EQ(e->previewBarImage.height, 200);
        EXPECT_EQ(e->frameBarImage.format, 0x802u);
        EXPECT_EQ(e->frameBarImage.width, 1076);
        EXPECT_EQ(e->frameBarImage.height, 200);
        // The frame's bar image has its format and size set but no pixels of its own after
        // engInit.
        EXPECT_EQ(e->frameBarImage.plane[0], nullptr);
        // The bar starts cleared.
        for (i32 i = 0; i < 1076 * 200 * 3 / 2; ++i) ASSERT_EQ(e->barCanvas.plane[0][i], 0);
        // Flag 0x40 names no single side, so none is chosen yet and the sweep starts in the
        // middle.
        EXPECT_EQ(e->side, -1);
        EXPECT_EQ(e->startX, 0.0f);
        EXPECT_EQ(e->flipDistance, 20);  // below 1
        EXPECT_FLOAT_EQ(e->insetRatio, 0.1f);
        ASSERT_NE(e->pool, nullptr);
        u32 configured = 0, online = 0;
        tpCpuCounts(&configured, &online);
        // The pool takes one thread per configured processor, up to four, so the expected number
        // depends on the machine.
        EXPECT_EQ(tpThreadCount(e->pool), configured < 4 ? configured : 4u);
    }
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
}

TEST(EngineContext, QuarterTurnPreview) {
    Context c;
    PlnInitParam p = captest::exampleParams();
    p.orientation = 90;
    const PlnInitParam copy = engineCopy(p);
    // At a quarter turn the bar height of 200 is the tracking width, and the height follows from
    // the preview's proportions.
    EXPECT_EQ(copy.previewWidth, 200);
    EXPECT_EQ(copy.previewHeight, 112);  // even(round(200 / 1280 * 720))
    ASSERT_EQ(engInit(c.ctx, &copy, nullptr), 0);
    EXPECT_EQ(c.ctx->axis, 3);
    EXPECT_EQ(c.ctx->barImage.width, 200);
    EXPECT_EQ(c.ctx->previewBarImage.width, 200);
    EXPECT_EQ(c.ctx->previewBarImage.height, 112);
    EXPECT_EQ(c.ctx->frameBarImage.width, 200);
    EXPECT_EQ(c.ctx->barImage.height, c.ctx->frameBarImage.height);
}

TEST(EngineContext, FrameOfTheTrackingSize) {
    Context c;
    PlnInitParam p = captest::exampleParams();
    // The frame equals the tracking size, so both ratios are exactly 1.
    p.frameWidth = 356;
    p.frameHeight = 200;
    p.resultLength = 1000;
    const PlnInitParam copy = engineCopy(p);
    ASSERT_EQ(engInit(c.ctx, &copy, nullptr), 0);
    EXPECT_EQ(c.ctx->fullScale, 1.0f);
}

TEST(EngineContext, FieldsOfViewInRadiansOrDegrees) {
    // A zero or nearly zero angle replaces both values with the defaults, even if the other was
    // usable, as in the 50 and 1e-8 row. When both lie below 2 pi they are taken as radians: 1.2 x
    // 180 / pi = 68.75. Exactly 2 pi already counts as degrees.
    struct {
        float h, v;
        int rc;
        float outH, outV;
    } cases[] = {
        {60.0f, 45.0f, 0, 60.0f, 45.0f},
        {0.0f, 45.0f, 0, 60.0f, 45.0f},  // defaults
        {50.0f, 1e-8f, 0, 60.0f, 45.0f},
        {1.2f, 0.9f, 0, 68.754936f, 51.566200f},  // both radians
        {1.2f, 50.0f, 2, 0, 0},                   // mixed units are refused
        {50.0f, 1.2f, 2, 0, 0},
        {6.2831855f, 6.2831855f, 0, 6.2831855f, 6.2831855f},  // 2 pi in single precision: degrees
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.h << ", " << c.v);
        float h = c.h, v = c.v;
        ASSERT_EQ(plnFieldsOfView(&h, &v), c.rc);
        if (c.rc != 0) continue;
        EXPECT_FLOAT_EQ(h, c.outH);
        EXPECT_FLOAT_EQ(v, c.outV);
    }
}

TEST(EngineContext, StartBySideBits) {
    // Bit 0x10 starts on side 1 and 0x20 on side 0; both together, or 0x40, give no side and a
    // centred start. The sign of the offset is opposite between the axes: side 1 starts at +e in x
    // but at -e in y.
    struct {
        i32 orientation;
        u32 flags;
        i32 side;
        float sx, sy;  // in units of e
    } cases[] = {
        {0, 0x10, 1, 1, 0},   {0, 0x20, 0, -1, 0}, {0, 0x30, -1, 0, 0},   {0, 0x40, -1, 0, 0},
        {90, 0x10, 1, 0, -1}, {90, 0x20, 0, 0, 1}, {270, 0x30, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.orientation << " flags " << c.flags);
        Context ctx;
        PlnInitParam p = captest::exampleParams();
        p.orientation = c.orientation;
        PlnInitParam copy = engineCopy(p);
        // Set after engineCopy, so that the bits reach engInit as they stand and plnModeFlags does
        // not convert them.
        copy.mode = static_cast<i32>(c.flags);
        ASSERT_EQ(engInit(ctx.ctx, &copy, nullptr), 0);
        const PlnEngine* e = ctx.ctx;
        // e is half the room left along the bar beside one frame: (1076 - 356) / 2 = 360 at
        // orientation 0.
        const float e2 = e->axis == 2 ? (e->barCanvas.width - e->canvasScale * e->trackWidth) / 2
                                      : (e->barCanvas.height - e->canvasScale * e->trackHeight) / 2;
        // Were e zero, every expected offset would be zero and the signs would prove nothing.
        EXPECT_GT(e2, 0.0f);
        EXPECT_EQ(e->side, c.side);
        EXPECT_FLOAT_EQ(e->startX, c.sx * e2);
        EXPECT_FLOAT_EQ(e->startY, c.sy * e2);
    }
}

TEST(EngineContext, StartSideOfABothSidesSweep) {
    Context c;
    PlnInitParam copy = engineCopy(captest::exampleParams());
    copy.mode = 0x30;
    ASSERT_EQ(engInit(c.ctx, &copy, nullptr), 0);
    // Filled by hand to match the context above: the same flags, axis 2 and the 356x200 tracking
    // size. The modules are stored in the context, whose destructor releases them.
    PlnModuleParams mp{};
    mp.axis = 2;
    mp.flags = 0x30;
    mp.startCode = -1;
    mp.imageFormat = 0x802;
    mp.trackWidth = 356;
    mp.trackHeight = 200;
    mp.scale = 1.0f;
    const i32 step[2] = {120, 0};
    ASSERT_EQ(engCreateModules(&mp, 7, step, &c.ctx->mosaic, &c.ctx->guide, &c.ctx->sizePlan,
                               &c.ctx->hints),
              0);
    // Values other than zero, so that the reset of position and retrack can be told from fields
    // that were never touched.
    c.ctx->guide->pos = {10, 12};
    c.ctx->guide->retrack[0] = 3.0f;
    c.ctx->guide->scaleCorr[0] = 0.02f;
    // Choosing side 0 clears bit 0x10 and leaves 0x20, in the context and in the mosaic plan
    // alike.
    ASSERT_EQ(engSetStartSide(c.ctx, 0), 0);
    EXPECT_EQ(c.ctx->flags, 0x20u);
    EXPECT_EQ(c.ctx->mosaic->flags, 0x20u);
    EXPECT_EQ(c.ctx->side, 0);
    EXPECT_FLOAT_EQ(c.ctx->startX, -(1076.0f - 356.0f) / 2);
    EXPECT_EQ(c.ctx->guide->pos.x, 0);
    EXPECT_EQ(c.ctx->guide->retrack[0], 0.0f);
    EXPECT_EQ(c.ctx->guide->scaleCorr[0], 0.02f);  // kept
    // Another side value changes no flag; with no side bit left nothing moves.
    ASSERT_EQ(engSetStartSide(c.ctx, 7), 0);
    EXPECT_EQ(c.ctx->flags, 0x20u);
    // Side 1 clears the remaining bit 0x20. With no side bit left, side keeps its earlier 0.
    ASSERT_EQ(engSetStartSide(c.ctx, 1), 0);
    EXPECT_EQ(c.ctx->flags, 0x0u);
    EXPECT_EQ(c.ctx->side, 0);
    EXPECT_EQ(engSetStartSide(nullptr, 0), 2);
}

TEST(EngineContext, Refusals) {
    struct {
        const char* name;
        void (*edit)(PlnInitParam*);
        int rc;
    } cases[] = {
        {"orientation 45", [](PlnInitParam* p) { p->orientation = 45; }, 2},
        {"tracking width 0", [](PlnInitParam* p) { p->previewWidth = 0; }, 2},
        {"tracking height 0", [](PlnInitParam* p) { p->previewHeight = 0; }, 2},
        {"frame width 0", [](PlnInitParam* p) { p->frameWidth = 0; }, 2},
        {"preview format unknown", [](PlnInitParam* p) { p->previewFormat = 0x999; }, 3},
        {"frame format unknown", [](PlnInitParam* p) { p->frameFormat = 0x999; }, 3},
    };
    const i64 heap = VzTestLiveCount(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context ctx;
        PlnInitParam copy = engineCopy(captest::exampleParams());
        // The edit comes after engineCopy, so the bad value meets engInit itself and not the
        // checks of the conversion.
        c.edit(&copy);
        EXPECT_EQ(engInit(ctx.ctx, &copy, nullptr), c.rc);
    }
    // Each refused context has been destroyed by now, so whatever engInit had allocated before it
    // gave up must have been released.
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
}

TEST(EngineContext, BarImagesAtTwiceTheTrackingScale) {
    struct {
        i32 layout, tw, th;
        i32 barW, barH, frameW, frameH, prevW, prevH;
    } cases[] = {
        // r = 2: one frame 200, margins (600 - 200) / 2 = 200 each side
        {0, 100, 50, 600, 100, 300, 50, 200, 100},
        {2, 50, 100, 100, 600, 50, 300, 100, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        PlaneImage fb{}, pb{}, bar{}, work{}, canvas{};
        float scale = 0;
        const u8 fill[4] = {0, 0x80, 0x80, 0};
        ASSERT_EQ(engSetupImages(&fb, 0x802, &pb, &bar, &work, &canvas, 0x802, c.tw, c.th, 300, 100,
                                 c.layout, fill, &scale, nullptr),
                  0);
        // The bar is 100 across and the tracking frame 50, so bar pixels are twice as fine. In
        // layout 0 the length 300 becomes 600, and one 100x50 frame becomes 200x100. In layout 2
        // width and height trade places.
        EXPECT_EQ(scale, 2.0f);
        EXPECT_EQ(bar.width, c.barW);
        EXPECT_EQ(bar.height, c.barH);
        EXPECT_EQ(bar.pitch[0], c.barW);
        EXPECT_EQ(fb.width, c.frameW);
        EXPECT_EQ(fb.height, c.frameH);
        EXPECT_EQ(pb.width, c.prevW);
        EXPECT_EQ(pb.height, c.prevH);
        EXPECT_EQ(canvas.plane[1][0], 0x80);  // filled with the colour
        // fb is missing from the list because it only describes a size and owns no planes.
        for (PlaneImage* img : {&pb, &bar, &work, &canvas}) imgFreePlanes(img, nullptr);
    }
    // Margins are each a multiple of 2: W - one frame is a multiple of 4.
    for (i32 length = 356; length < 380; ++length) {
        PlaneImage fb{}, pb{}, bar{}, work{}, canvas{};
        float scale = 0;
        ASSERT_EQ(engSetupImages(&fb, 0x802, &pb, &bar, &work, &canvas, 0x802, 356, 200, length,
                                 200, 0, nullptr, &scale, nullptr),
                  0);
        // At length 358 a bar of 358 would leave 2, a margin of 1 on each side, so another width
        // has to be chosen.
        EXPECT_EQ((bar.width - 356) % 4, 0) << length;
        for (PlaneImage* img : {&pb, &bar, &work, &canvas}) imgFreePlanes(img, nullptr);
    }
}

TEST(EngineContext, FreePartsOfAContextWithoutResult) {
    const i64 heap = VzTestLiveCount(nullptr);
    // Allocated by hand instead of through Context, because this test frees the record itself and
    // counts the allocations between the steps.
    PlnEngine* ctx = static_cast<PlnEngine*>(VzMemAlloc(nullptr, sizeof(PlnEngine)));
    VzMemSet(ctx, 0, sizeof(PlnEngine));
    const PlnInitParam copy = engineCopy(captest::exampleParams());
    ASSERT_EQ(engInit(ctx, &copy, nullptr), 0);
    EXPECT_EQ(engFreeParts(ctx), 0);
    EXPECT_EQ(ctx->pool, nullptr);
    EXPECT_EQ(ctx->barImage.plane[0], nullptr);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap + 1);  // only the record is left
    EXPECT_EQ(engFree(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
    EXPECT_EQ(engFree(nullptr), 2);
    EXPECT_EQ(engFreeParts(nullptr), 2);
    MosaicPlan* a = nullptr;
    GuideState* b = nullptr;
    SizePlan* s = nullptr;
    HintState* d = nullptr;
    EXPECT_EQ(engFreeModules(nullptr, &b, &s, &d), 2);
    // Null modules are accepted, and the last address may itself be null, whereas a null first
    // address is refused.
    EXPECT_EQ(engFreeModules(&a, &b, &s, nullptr), 0);
}

}  // namespace
