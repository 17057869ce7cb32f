// The composite step on small synthetic frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#include "sweeptest.h"

namespace {

Mat3 yawRot(double phi) {
    const double c = std::cos(phi), s = std::sin(phi);
    return Mat3{{c, 0, s, 0, 1, 0, -s, 0, c}};
}

// A core of seven planned 100 x 76 frames on the default heap.
struct CompositeRig {
    SweepCore* core = nullptr;
    sweeptest::NvFrame frame{0x801, 100, 76, 100};

    explicit CompositeRig(u64 vertical = 0) {
        SweepConfig cfg{nullptr, 0x801, 100, 76, 100, 76, 0, 0};
        EXPECT_EQ(0, sweepCoreCreate(&cfg, vertical, 7, 1, 0, 0, 0, 0, &core, 64.0, 48.0));
    }
    // Stores frame i looking at yaw phi.
    void store(i32 i, double phi) {
        ASSERT_EQ(0, frameCopyToPool(&core->frameImages[i], &frame.img, nullptr));
        core->frames[i].rotFit = yawRot(phi);
        core->frames[i].warpRot = core->frames[i].rotFit;
    }
    ~CompositeRig() { sweepCoreFree(&core); }
};

}  // namespace

TEST(Composite, WarpedFrameBlockSize) {
    struct Case {
        i32 w, h;
        u32 format;
        u64 notVertical;
        u64 bytes;
    };
    const Case cases[] = {
        {100, 50, 0x801, 1, 16 * 50 + 7500 + 112 + 100 + 32},  // 8544
        {100, 50, 0x802, 0, 16 * 50 + 7500 + 112 + 32},
        {100, 50, 0x501, 1, 16 * 50 + 10000 + 112 + 100 + 32},
        {33, 3, 0x601, 1, 8 * 3 + 148 + 112 + 8 + 32},
        {0, 50, 0x801, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bytes, compositeBlockSize(c.w, c.h, c.format, c.notVertical)) << c.w;
    EXPECT_EQ(8544u, compositeBlockSize(100, 50, 0x801, 1));
}

TEST(Composite, FramesAreWarpedIntoTheirOwnBlocks) {
    CompositeRig rig;
    SweepCore* core = rig.core;
    ASSERT_NE(nullptr, core);
    SweepCanvas* canvas = core->canvas;
    rig.store(0, 0.0);
    rig.store(1, 3.0);   // looking backwards: misses the panorama
    rig.store(2, -0.3);  // overlaps frame 0
    // Frame 1 owns a guide entry, as the registration step leaves it.
    core->guideFrame[0] = 1;
    core->guideCount = 1;

    // Frame 0 always joins; its stored image stays.
    ASSERT_EQ(0, frameComposite(core, 0));
    EXPECT_EQ(1u, core->composeFlag);
    EXPECT_EQ(1u, core->notVertical);
    EXPECT_EQ(0u, core->warpVariant);
    EXPECT_EQ(1u, core->projectionMode);
    const IRect r0 = canvas->frameRects[0].rect;
    EXPECT_LT(r0.left, 0);
    EXPECT_GT(r0.right, 0);
    EXPECT_EQ(nullptr, canvas->frameRects[0].rows);  // spans live for the step
    const PlaneImage* w0 = static_cast<const PlaneImage*>(core->warpSlots[0]);
    ASSERT_NE(nullptr, w0);
    EXPECT_EQ(r0.right - r0.left, w0->width);
    EXPECT_EQ(r0.bottom - r0.top, w0->height);
    ASSERT_NE(nullptr, core->warpMasks[0]);
    EXPECT_EQ(compositeBlockSize(w0->width, w0->height, 0x801, 1),
              static_cast<u64>(core->warpSizes[0]));
    // The centre of the warped frame is covered and holds the frame's luma.
    const i32 cx = -r0.left, cy = -r0.top;
    const BitMask* m0 = core->warpMasks[0];
    EXPECT_TRUE((m0->bits[cy * m0->pitch + (cx >> 3)] >> (cx & 7)) & 1);
    EXPECT_NE(nullptr, core->frameImages[0]);
    i32 rq[9];
    mat3ToQ12(rq, &core->frames[0].rotFit);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(rq[k], core->frames[0].rotQ12[k]);
    canvas->panoRect = r0;

    // Frame 1 misses the panorama: warped all the same, flagged, released.
    ASSERT_EQ(0, frameComposite(core, 1));
    EXPECT_EQ(0u, core->composeFlag);
    EXPECT_NE(nullptr, core->warpSlots[1]);
    EXPECT_EQ(nullptr, core->frameImages[1]);
    EXPECT_NE(nullptr, core->frameImages[0]);  // still the one-frame result
    // Its guide entry got the weight map's size and cap, the map is gone.
    EXPECT_EQ(nullptr, core->guideMaps[0]);
    const IRect r1 = canvas->frameRects[1].rect;
    EXPECT_EQ((r1.right + 1 - r1.left) >> 1, core->guideWidth[0]);
    EXPECT_EQ((r1.bottom + 1 - r1.top) >> 1, core->guideHeight[0]);
    EXPECT_EQ(1, core->guideMax[0]);

    // Frame 2 overlaps: both its image and frame 0's are released.
    ASSERT_EQ(0, frameComposite(core, 2));
    EXPECT_EQ(1u, core->composeFlag);
    EXPECT_EQ(nullptr, core->frameImages[2]);
    EXPECT_EQ(nullptr, core->frameImages[0]);
    EXPECT_NE(nullptr, core->faceDetector);
}

TEST(Composite, LastFrameDestroysTheFacesAndFailuresAreReported) {
    CompositeRig rig;
    SweepCore* core = rig.core;
    ASSERT_NE(nullptr, core);
    EXPECT_NE(nullptr, core->faceDetector);
    EXPECT_NE(nullptr, core->faceAligner);
    rig.store(6, 0.1);
    ASSERT_EQ(0, frameComposite(core, 6));
    EXPECT_EQ(nullptr, core->faceDetector);
    EXPECT_EQ(nullptr, core->faceAligner);

    // No stored image: the warp refuses it and nothing is kept.
    core->frames[3].rotFit = yawRot(0.1);
    EXPECT_EQ(2, frameComposite(core, 3));
    EXPECT_EQ(nullptr, core->warpSlots[3]);
    EXPECT_EQ(nullptr, core->canvas->frameRects[3].rows);
    EXPECT_EQ(2, frameComposite(core, 7));
    EXPECT_EQ(2, frameComposite(nullptr, 0));

    // Out of memory at each allocation in turn: 4 with nothing left behind,
    // or success where the failing allocation was optional.
    int fails = 0;
    for (int n = 1; n < 40; ++n) {
        if (!core->frameImages[4]) rig.store(4, 0.2);
        const i64 live = VzTestLiveCount(nullptr);
        VzTestFailNthAlloc(n);
        const int rc = frameComposite(core, 4);
        VzTestFailNthAlloc(0);
        if (rc == 0) {
            poolFree(nullptr, core->warpSlots[4]);
            core->warpSlots[4] = nullptr;
            continue;
        }
        EXPECT_EQ(4, rc) << n;
        EXPECT_EQ(nullptr, core->warpSlots[4]) << n;
        EXPECT_EQ(live, VzTestLiveCount(nullptr)) << n;
        ++fails;
    }
    EXPECT_GT(fails, 2);
}

TEST(Composite, VerticalSweepUsesTheRowAngleWarp) {
    CompositeRig rig(1);
    SweepCore* core = rig.core;
    ASSERT_NE(nullptr, core);
    ASSERT_EQ(0, frameCopyToPool(&core->frameImages[0], &rig.frame.img, nullptr));
    core->frames[0].rotFit = Mat3{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    core->frames[0].warpRot = core->frames[0].rotFit;
    ASSERT_EQ(0, frameComposite(core, 0));
    EXPECT_EQ(1u, core->warpVariant);
    EXPECT_EQ(0u, core->notVertical);
    const PlaneImage* w0 = static_cast<const PlaneImage*>(core->warpSlots[0]);
    ASSERT_NE(nullptr, w0);
    EXPECT_EQ(compositeBlockSize(w0->width, w0->height, 0x801, 0),
              static_cast<u64>(core->warpSizes[0]));
}

TEST(Composite, TurnedFramesKeepTheirUnturnedFootprintBeside) {
    struct Case {
        u64 vertical;
        i32 degrees;
        u32 code;
        const char* what;
    };
    const Case cases[] = {{0, 180, 2, "horizontal, code 2"},
                          {1, 90, 3, "vertical, code 3"},
                          {1, 270, 1, "vertical, code 1"},
                          {0, 90, 3, "horizontal, code 3: unturned"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SweepConfig cfg{nullptr, 0x801, 100, 76, 100, 76, 0, 0};
        SweepCore* core = nullptr;
        ASSERT_EQ(0,
                  sweepCoreCreate(&cfg, c.vertical, 7, 1, 1, 0, c.degrees, 0, &core, 64.0, 48.0));
        sweeptest::NvFrame frame(0x801, 100, 76, 100);
        ASSERT_EQ(0, frameCopyToPool(&core->frameImages[0], &frame.img, nullptr));
        core->frames[0].rotFit = yawRot(0.05);
        core->frames[0].warpRot = core->frames[0].rotFit;
        ASSERT_EQ(c.code, core->rotationCode);
        ASSERT_EQ(0, frameComposite(core, 0));
        const IRect a = core->canvas->frameRects2[0].rect, b = core->canvas->frameRects[0].rect;
        IRect want = a;
        if (!c.vertical && core->rotationCode == 2)
            want = IRect{-a.right, -a.bottom, -a.left, -a.top};
        if (c.vertical && core->rotationCode == 3) want = IRect{-a.bottom, a.left, -a.top, a.right};
        if (c.vertical && core->rotationCode == 1) want = IRect{a.top, -a.right, a.bottom, -a.left};
        EXPECT_EQ(want.left, b.left);
        EXPECT_EQ(want.top, b.top);
        EXPECT_EQ(want.right, b.right);
        EXPECT_EQ(want.bottom, b.bottom);
        EXPECT_LT(a.left, a.right);
        if (std::string(c.what).find("unturned") == std::string::npos) {
            EXPECT_NE(a.left, b.left);
        }
        EXPECT_EQ(nullptr, core->canvas->frameRects2[0].rows);
        sweepCoreFree(&core);
    }
}

TEST(Composite, OverlapWithThePanoramaIsAlignedOrKeptAsWarped) {
    // Frame 1 half over a panorama made of frame 0's warp: whatever the
    // alignment does, the frame comes out warped with its mask.
    CompositeRig rig;
    SweepCore* core = rig.core;
    ASSERT_NE(nullptr, core);
    SweepCanvas* canvas = core->canvas;
    rig.store(0, 0.0);
    rig.store(1, -0.35);
    ASSERT_EQ(0, frameComposite(core, 0));
    const IRect r0 = canvas->frameRects[0].rect;
    canvas->panoRect = r0;
    canvas->extents = IRect{r0.left, r0.top, r0.right + 200, r0.bottom};
    ASSERT_EQ(0,
              canvasHeaderInit(&core->panoImage, &canvas->pano, &canvas->extents, nullptr, 0x801));
    const PlaneImage* w0 = static_cast<const PlaneImage*>(core->warpSlots[0]);
    const i32 o[2] = {r0.left, r0.top};
    ASSERT_EQ(0, pasteWarped(nullptr, nullptr, core->panoImage, canvas->pano, w0,
                             core->warpMasks[0], 0x801, &r0, o, o));
    ASSERT_EQ(0, frameComposite(core, 1));
    EXPECT_EQ(1u, core->composeFlag);
    const PlaneImage* w1 = static_cast<const PlaneImage*>(core->warpSlots[1]);
    ASSERT_NE(nullptr, w1);
    ASSERT_NE(nullptr, core->warpMasks[1]);
    const IRect r1 = canvas->frameRects[1].rect;
    EXPECT_EQ(r1.right - r1.left, w1->width);
    // The middle of the frame, away from the overlap, is covered.
    const i32 mx = (r1.right - r1.left) / 2, my = (r1.bottom - r1.top) / 2;
    const BitMask* m1 = core->warpMasks[1];
    EXPECT_TRUE((m1->bits[my * m1->pitch + (mx >> 3)] >> (mx & 7)) & 1);
    canvasHeaderFree(&core->panoImage, &canvas->pano, nullptr);
}

// A sweep to one side past half a turn: each footprint is taken on from its
// neighbour's rather than folded back into the circle, so every frame meets
// the panorama and lies f times its yaw from the first, along x or along y.
TEST(Composite, FootprintsRunOnPastHalfATurn) {
    const double yaws[] = {0.0, 0.8, 1.6, 2.4, 3.2, 4.0};
    for (u64 vertical = 0; vertical < 2; ++vertical) {
        SCOPED_TRACE(vertical ? "along y" : "along x");
        CompositeRig rig(vertical);
        SweepCore* core = rig.core;
        ASSERT_NE(nullptr, core);
        SweepCanvas* canvas = core->canvas;
        const double f = core->focal;
        double sense = 0;
        for (i32 i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const double c = std::cos(yaws[i]), s = std::sin(yaws[i]);
            ASSERT_EQ(0, frameCopyToPool(&core->frameImages[i], &rig.frame.img, nullptr));
            core->frames[i].rotFit = vertical ? Mat3{{1, 0, 0, 0, c, -s, 0, s, c}}
                                              : yawRot(yaws[i]);
            core->frames[i].warpRot = core->frames[i].rotFit;
            core->frameOffsets[i][vertical ? 1 : 0] = 70 * i;
            ASSERT_EQ(0, frameComposite(core, i));
            EXPECT_EQ(1u, core->composeFlag);
            const IRect r = canvas->frameRects[i].rect;
            const double at = vertical ? 0.5 * (r.top + r.bottom) : 0.5 * (r.left + r.right);
            if (i == 1) sense = at < 0 ? -1 : 1;
            EXPECT_NEAR(at, sense * f * yaws[i], 4.0);
            // The panorama grows by the frame, as the join lets it.
            IRect& p = canvas->panoRect;
            if (i == 0) p = r;
            if (vertical) {
                p.top = r.top < p.top ? r.top : p.top;
                p.bottom = r.bottom > p.bottom ? r.bottom : p.bottom;
            } else {
                p.left = r.left < p.left ? r.left : p.left;
                p.right = r.right > p.right ? r.right : p.right;
            }
        }
    }
}
