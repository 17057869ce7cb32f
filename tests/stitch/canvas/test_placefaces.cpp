// Protected face rectangles of a warped frame.
#include <gtest/gtest.h>

#include <vector>

#include "face/face.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace {

// One frame looking ahead, warped to a blank image of its
// footprint, with a face list of its own.
struct PlaceRig {
    SweepCore core{};
    SweepFrameRec frame{};
    SweepCanvas canvas{};
    EdgeTable rects[SWEEP_SLOTS]{};
    FaceSlot slots[SWEEP_SLOTS]{};
    IRect slotRects[SWEEP_FACE_SLOT]{};
    i32 slotCodes[SWEEP_FACE_SLOT]{};
    void* warp[SWEEP_SLOTS]{};
    std::vector<u8> block;
    std::vector<IRect> faceRects;
    std::vector<i32> faceCodes;
    FaceList faces{};

    explicit PlaceRig(i32 w = 160, i32 h = 120, double focal = 200.0) {
        core.frames = &frame;
        core.maxFrames = 1;
        core.width = w;
        core.height = h;
        core.focal = focal;
        core.faceMode = 5;
        core.warpSlots = warp;
        core.canvas = &canvas;
        canvas.core = &core;
        canvas.frameRects = rects;
        canvas.slots = slots;
        slots[0] = FaceSlot{0, slotRects, slotCodes};
        frame.rotFit = Mat3{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
        mat3ToQ12(frame.rotQ12, &frame.rotFit);
        i32 centre[2], *pts = nullptr, n = 0;
        EXPECT_EQ(0, layoutFootprintEx(w, h, &frame.rotFit, &rects[0].rect, centre, &pts, &n, 1, 0,
                                       0, 0, nullptr, core.focal));
        poolFree(nullptr, pts);
        const IRect& r = rects[0].rect;
        block.resize(imgBlankBlockSize(r.right - r.left, r.bottom - r.top, 0x801) + 8);
        BitMask* mask = nullptr;
        EXPECT_EQ(0, imgBlankWithMask(block.data(), &mask, &r, 0, 0x801));
        warp[0] = block.data();
    }
    void setFaces(const std::vector<IRect>& r) {
        faceRects = r;
        faceCodes.assign(r.size(), 1);
        faces = FaceList{static_cast<i32>(r.size()),
                         faceRects.data(),
                         faceCodes.data(),
                         nullptr,
                         nullptr,
                         nullptr};
        frame.faces = &faces;
    }
    i32 W() const { return rects[0].rect.right - rects[0].rect.left; }
    i32 H() const { return rects[0].rect.bottom - rects[0].rect.top; }
};

IRect clampedEven(IRect r, i32 W, i32 H) {
    auto c = [](i32 v, i32 hi) {
        v &= ~1;
        return v < 0 ? 0 : (v > hi ? hi : v);
    };
    return IRect{c(r.left, W), c(r.top, H), c(r.right, W), c(r.bottom, H)};
}

}  // namespace

TEST(FramePlace, NoFacesAndEmptyCrops) {
    PlaceRig rig;
    rig.slots[0].count = 5;  // a stale count is rewritten
    EXPECT_EQ(0, framePlace(&rig.canvas, 0));
    EXPECT_EQ(0, rig.slots[0].count);
    // A face whose box lands outside the footprint has an empty crop: the
    // frame's faces stay unprotected.
    rig.setFaces({IRect{-400, -300, -380, -280}});
    EXPECT_EQ(0, framePlace(&rig.canvas, 0));
    EXPECT_EQ(0, rig.slots[0].count);
    EXPECT_EQ(2, framePlace(nullptr, 0));
    EXPECT_EQ(2, framePlace(&rig.canvas, SWEEP_SLOTS));
}

TEST(FramePlace, CountIsTheRectanglesWritten) {
    // Without a detector the first face's detection fails: one rectangle,
    // the face box, is written and counted.
    PlaceRig rig;
    rig.slots[0].count = 7;
    rig.setFaces({IRect{40, 30, 80, 70}, IRect{100, 30, 140, 70}});
    EXPECT_EQ(2, framePlace(&rig.canvas, 0));
    ASSERT_EQ(1, rig.slots[0].count);
    const IRect B = layoutOutline(&rig.canvas, &rig.faceRects[0], 0);
    EXPECT_EQ(B.left, rig.slotRects[0].left);
    EXPECT_EQ(B.top, rig.slotRects[0].top);
    EXPECT_EQ(B.right, rig.slotRects[0].right);
    EXPECT_EQ(B.bottom, rig.slotRects[0].bottom);
}

TEST(FramePlace, FacesNotFoundAgainAreWidenedUpToTheSlotSize) {
    // Nine faces on a blank image: none is found again, each box widens by
    // a sixth of its width and half of its height above, a fifth below; the
    // slot keeps eight.
    PlaceRig rig(480, 240, 400.0);
    rig.core.faceDetector = faceDetFacadeCreate(nullptr, 18, 8);
    ASSERT_NE(nullptr, rig.core.faceDetector);
    std::vector<IRect> faces;
    for (i32 k = 0; k < 9; ++k)
        faces.push_back(IRect{20 + 48 * k, 80 + 2 * k, 60 + 48 * k, 140 + 2 * k});
    rig.setFaces(faces);
    EXPECT_EQ(0, framePlace(&rig.canvas, 0));
    ASSERT_EQ(SWEEP_FACE_SLOT, rig.slots[0].count);
    for (i32 k = 0; k < SWEEP_FACE_SLOT; ++k) {
        const IRect B = layoutOutline(&rig.canvas, &faces[k], 0);
        const i32 bw = B.right - B.left, bh = B.bottom - B.top;
        const IRect want = clampedEven(IRect{B.left - bw / 6, B.top - bh / 2, B.right + bw / 6,
                                             B.bottom + bh / 5},
                                       rig.W(), rig.H());
        const IRect& got = rig.slotRects[k];
        EXPECT_EQ(want.left, got.left) << k;
        EXPECT_EQ(want.top, got.top) << k;
        EXPECT_EQ(want.right, got.right) << k;
        EXPECT_EQ(want.bottom, got.bottom) << k;
        EXPECT_EQ(1, rig.slotCodes[k]);
    }
    FaceEngineFacadeRec* det = static_cast<FaceEngineFacadeRec*>(rig.core.faceDetector);
    faceDetFacadeDestroy(&det);
}
