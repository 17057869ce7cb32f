// Aligner tracking modes: overlap and matching, tracked boxes, temporal
// smoothing, and modes 1 and 2 over frames of a shifted real face.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "face/align_testnets.h"
#include "face/align_testutil.h"

using namespace aligntest;

TEST(FaTrack, RectOverlap) {
    struct Case {
        FaceRect a, b;
        float want;
    };
    for (const Case& c :
         {Case{{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0f}, Case{{0, 0, 10, 10}, {0, 0, 4, 10}, 0.4f},
          Case{{0, 0, 10, 10}, {5, 0, 10, 10}, 50.0f / 150.0f},
          Case{{0, 0, 10, 10}, {10, 0, 10, 10}, 0.0f}, Case{{0, 0, 10, 10}, {3, 20, 10, 10}, 0.0f},
          Case{{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f}})
        EXPECT_FLOAT_EQ(faRectOverlap(c.a, c.b), c.want);
}

namespace {

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

struct Tracker {
    UseTestNets nets{testNetA(zeros(58)), testNetB(zeros(452), 0.0f, 3.0f)};
    FaceAlignHandle* h = nullptr;
    Tracker() { EXPECT_EQ(faceAlignCreate(nullptr, &h, 0), 0); }
    ~Tracker() { faceAlignRelease(nullptr, &h); }
    // Context i tracks a face whose last points span (x, y)..(x + s, y + s).
    void track(i32 i, float x, float y, float s) {
        FaceAlignCtx* c = h->ctx[i];
        c->tracking = 1;
        for (int k = 0; k < FA_POINTS; ++k) {
            c->history[0][2 * k] = x + s * float(k % 2);
            c->history[0][2 * k + 1] = y + s * float((k / 2) % 2);
        }
    }
};

}  // namespace

TEST(FaTrack, MatchingRectanglesToTrackedFaces) {
    Tracker t;
    t.track(2, 100, 100, 100);  // tracked box (100, 100, 100, 100)
    t.track(5, 400, 100, 60);   // (400, 100, 60, 60)
    i32 slots[FA_CONTEXTS];
    // An empty list keeps the tracked contexts at their own positions.
    FaceRectList none = {nullptr, 0, nullptr};
    faMatchFaceSlots(&none, t.h->ctx, slots);
    for (int i = 0; i < FA_CONTEXTS; ++i) EXPECT_EQ(slots[i], i == 2 || i == 5 ? i : -1);

    // Two rectangles over the first face, one just 0.4 over the second, one new.
    FaceRect rects[4] = {
        {110, 105, 95, 95}, {100, 100, 100, 100}, {400, 100, 24, 60}, {700, 50, 40, 40}};
    i32 orient[4] = {1, 1, 1, 1};
    FaceRectList list = {rects, 4, orient};
    faMatchFaceSlots(&list, t.h->ctx, slots);
    EXPECT_EQ(slots[0], 2);
    EXPECT_EQ(slots[1], 0);
    EXPECT_EQ(slots[2], 1);
    EXPECT_EQ(slots[3], 3);
    for (int i = 4; i < FA_CONTEXTS; ++i) EXPECT_EQ(slots[i], -1);
    EXPECT_EQ(t.h->ctx[2]->tracking, 1u);
    // Unmatched, and handed to a new rectangle: reset.
    EXPECT_EQ(t.h->ctx[5]->tracking, 0u);
    EXPECT_EQ(t.h->ctx[5]->history[0][0], 0.0f);
    EXPECT_EQ(t.h->ctx[5]->history[0][3], 0.0f);

    // More rectangles than contexts: the rest get none.
    std::vector<FaceRect> many(10, FaceRect{0, 0, 20, 20});
    std::vector<i32> mo(10, 1);
    FaceRectList full = {many.data(), 12, mo.data()};
    faMatchFaceSlots(&full, t.h->ctx, slots);
    for (int i = 0; i < FA_CONTEXTS; ++i) EXPECT_EQ(slots[i], i);
}

TEST(FaTrack, TrackedBoxFromTheLastPoints) {
    Tracker t;
    t.track(0, 100, 50, 80);
    FaceAlignCtx* c = t.h->ctx[0];
    c->patchRoll = 0.0f;
    FaceRect r = {1, 2, 3, 4};
    EXPECT_EQ(faTrackedBox(c, nullptr, &r, 1, 0), 0);
    EXPECT_EQ(r.x, 1);  // other modes: nothing
    EXPECT_EQ(faTrackedBox(c, nullptr, &r, 1, 1), 0);
    // Side 1.25 x 80 = 100 about the centre (140, 90).
    EXPECT_EQ(r.x, 90);
    EXPECT_EQ(r.y, 40);
    EXPECT_EQ(r.width, 100);
    EXPECT_EQ(c->box[2], 100);
    EXPECT_NEAR(c->patchPts[0], (100 - 90) * 0.64f, 1e-4);
    EXPECT_NEAR(c->derolledPts[1], (50 - 40) * 0.64f, 1e-4);
    // Orientation 2: the de-rolled points turned back by code 3.
    EXPECT_EQ(faTrackedBox(c, nullptr, &r, 2, 1), 0);
    EXPECT_NEAR(c->derolledPts[0], 63 - (50 - 40) * 0.64f, 1e-4);
    EXPECT_NEAR(c->derolledPts[1], (100 - 90) * 0.64f, 1e-4);
}

TEST(FaTrack, SmoothingHoldsStillPoints) {
    Tracker t;
    FaceAlignCtx* c = t.h->ctx[0];
    std::vector<float> h0(FA_POINT_BUF), cur(FA_POINT_BUF), out(FA_POINT_BUF);
    for (int i = 0; i < FA_POINT_BUF; ++i) h0[i] = 100.0f + float(i % 37);
    const float k = 2.0f;  // box side 128
    // Count below 2: nothing.
    c->confirmCount = 1;
    cur = h0;
    cur[0] += 5;
    faSmoothPoints(c, h0.data(), cur.data(), FA_POINTS, out.data(), 1, k);
    EXPECT_EQ(out, cur);
    // Count 2: an unmoved point keeps its place exactly; a far one is averaged
    // by its weight and left outside the dead zone.
    c->confirmCount = 2;
    cur = h0;
    cur[2 * 10] += 30;
    faSmoothPoints(c, h0.data(), cur.data(), FA_POINTS, out.data(), 1, k);
    for (int i = 0; i < FA_POINTS; ++i) {
        if (i == 10) continue;
        ASSERT_EQ(out[2 * i], h0[2 * i]) << i;
        ASSERT_EQ(out[2 * i + 1], h0[2 * i + 1]) << i;
    }
    const float far = std::exp(-900.0f / (2.0f * (4.0f * 4.0f * k)));
    EXPECT_FLOAT_EQ(out[20], (cur[20] + far * h0[20]) / (1 + far));
    // In place, and with the large-pose width.
    c->largePose = 1;
    std::vector<float> same = cur;
    faSmoothPoints(c, h0.data(), same.data(), FA_POINTS, same.data(), 1, k);
    EXPECT_EQ(same[2], h0[2]);
    EXPECT_NE(same[20], out[20]);
    // Small moves: inside k/12 the point is pulled towards its previous place.
    c->largePose = 0;
    c->confirmCount = 4;
    for (int j = 0; j < 3; ++j) std::memcpy(c->history[j], h0.data(), FA_POINT_BUF * 4);
    cur = h0;
    cur[2 * 100] += 0.1f;  // moves 0.1, inside the dead zone
    faSmoothPoints(c, h0.data(), cur.data(), FA_POINTS, out.data(), 1, 24.0f);
    EXPECT_EQ(out[2 * 100], h0[2 * 100]);  // a truncates to 0: w = 1
    // A move that averages to 2..3 pixels (k/12 to k/8): the midpoint.
    cur = h0;
    cur[2 * 100] += 8.0f;
    faSmoothPoints(c, h0.data(), cur.data(), FA_POINTS, out.data(), 1, 24.0f);
    const float s2k = 2.0f * 2.0f * 24.0f;  // width 2 for the eye points
    const float w0 = std::exp(-64.0f / (2.0f * s2k));
    const float w1 = std::exp(float(-64.0 / (1.5 * double(s2k))));
    const float w2 = std::exp(float(-64.0 / (2.0 * double(s2k))));
    const float p = (cur[200] + w0 * h0[200] + w1 * h0[200] + w2 * h0[200]) / (1 + w0 + w1 + w2);
    ASSERT_GE(p - h0[200], 2.0f);
    ASSERT_LT(p - h0[200], 3.0f);
    EXPECT_NEAR(out[200], (p + h0[200]) / 2, 1e-4);
}

namespace {

// The face photograph shifted by (dx, dy) in a frame of its own size.
Plane shiftedFrame(const Photo& ph, i32 dx, i32 dy) {
    return makePlane(0x701, ph.w, ph.h, [&](i32 x, i32 y, u8* c) {
        const i32 sx = x - dx, sy = y - dy;
        if (sx < 0 || sy < 0 || sx >= ph.w || sy >= ph.h) {
            c[0] = c[1] = c[2] = 0;
            return;
        }
        for (int k = 0; k < 3; ++k) c[k] = ph.px[(size_t(sy) * ph.w + sx) * 3 + k];
    });
}

}  // namespace

TEST(FaTrackModes, ModeOneFollowsAShiftedFace) {
    Photo ph = loadPhoto(kFacePhoto);
    if (ph.w == 0) GTEST_SKIP() << "face photograph (or libjpeg) not available under " << dataDir();
    Tracker t;
    std::vector<FaceAlignResult> out(FA_CONTEXTS);
    i32 served = -1;
    std::vector<float> last;
    for (i32 f = 0; f < 5; ++f) {
        Plane fr = shiftedFrame(ph, 3 * f, 2 * f);
        FaceRect r = {kFaceX + 3 * f, kFaceY + 2 * f, kFaceSide, kFaceSide};
        i32 o = 1;
        FaceRectList list = {&r, 1, &o};
        // The tracked box this frame should take, from the last points.
        i32 want[4] = {0, 0, 0, 0};
        if (served >= 0) faPointsBox(last.data(), FA_POINTS, 0, 0, 0, want, 1.25f);
        ASSERT_EQ(faceAlignProcess(nullptr, t.h, &fr.im, &list, 1, 4, out.data()), 0) << f;
        // One rectangle: aligned on the calling thread in slot 0 by one context.
        i32 now = -1;
        for (int i = 0; i < FA_CONTEXTS; ++i)
            if (t.h->ctx[i]->tracking) now = i;
        ASSERT_GE(now, 0) << f;
        if (served >= 0) {
            EXPECT_EQ(now, served) << f;
            const FaceAlignCtx* c = t.h->ctx[now];
            const i32 side = (want[2] + want[3]) / 2;
            const bool fell = side > 2 * c->prevBox[2] || 2 * side < c->prevBox[2];
            if (!fell) {
                EXPECT_EQ(c->box[0], want[0]) << f;
                EXPECT_EQ(c->box[2], side) << f;
            }
        }
        served = now;
        last.assign(out[0].points, out[0].points + FA_POINT_BUF);
        EXPECT_EQ(out[0].status, 0);
        for (int i = 1; i < FA_CONTEXTS; ++i) EXPECT_EQ(out[i].status, FA_NO_RESULT);
        EXPECT_EQ(t.h->ctx[served]->confirmCount, u32(f + 1));
    }
    // An empty list re-aligns the tracked face from its own box.
    FaceRectList none = {nullptr, 0, nullptr};
    Plane fr = shiftedFrame(ph, 12, 8);
    EXPECT_EQ(faceAlignProcess(nullptr, t.h, &fr.im, &none, 1, 4, out.data()), 0);
    EXPECT_EQ(none.count, 1);
    EXPECT_EQ(out[served].status, 0);
}

TEST(FaTrackModes, SeveralFacesOnThePool) {
    Photo ph = loadPhoto(kFacePhoto);
    if (ph.w == 0) GTEST_SKIP() << "face photograph (or libjpeg) not available under " << dataDir();
    // Three copies of the face side by side.
    const i32 W = 3 * kFaceSide * 2, H = kFaceSide * 2;
    Plane fr = makePlane(0x204, W, H, [&](i32 x, i32 y, u8* c) {
        const i32 sx = kFaceX - kFaceSide / 2 + x % (2 * kFaceSide),
                  sy = kFaceY - kFaceSide / 2 + y;
        for (int k = 0; k < 3; ++k) c[k] = ph.px[(size_t(sy) * ph.w + sx) * 3 + k];
    });
    FaceRect rects[3];
    i32 orient[3] = {1, 1, 1};
    for (int k = 0; k < 3; ++k)
        rects[k] = {2 * kFaceSide * k + kFaceSide / 2, kFaceSide / 2, kFaceSide, kFaceSide};
    std::vector<FaceAlignResult> out(FA_CONTEXTS);
    Tracker a;
    for (int frame = 0; frame < 3; ++frame) {
        FaceRectList list = {rects, 3, orient};
        EXPECT_EQ(faceAlignProcess(nullptr, a.h, &fr.im, &list, 1, 4, out.data()), 0);
        // Each copy on its own context, all alike but for the shift.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(out[k].status, 0) << k;
            EXPECT_EQ(a.h->ctx[k]->tracking, 1u) << k;
            for (int i = 0; i < FA_POINTS; i += 15) {
                EXPECT_NEAR(out[k].points[2 * i] - float(2 * kFaceSide * k), out[0].points[2 * i],
                            1e-3);
                EXPECT_NEAR(out[k].points[2 * i + 1], out[0].points[2 * i + 1], 1e-3);
            }
        }
        for (int i = 3; i < FA_CONTEXTS; ++i) EXPECT_EQ(out[i].status, FA_NO_RESULT);
    }
}

TEST(FaTrackModes, ModeTwoRealignsWithoutAVerdict) {
    Photo ph = loadPhoto(kFacePhoto);
    if (ph.w == 0) GTEST_SKIP() << "face photograph (or libjpeg) not available under " << dataDir();
    // A network B that would drop every face in modes 0 and 1.
    UseTestNets nets(testNetA(zeros(58)), testNetB(zeros(452), 5.0f, 0.0f));
    FaceAlignHandle* h = nullptr;
    ASSERT_EQ(faceAlignCreate(nullptr, &h, 0), 0);
    std::vector<FaceAlignResult> out(FA_CONTEXTS);
    for (i32 f = 0; f < 3; ++f) {
        Plane fr = shiftedFrame(ph, 4 * f, 0);
        FaceRect r = {kFaceX + 4 * f, kFaceY, kFaceSide, kFaceSide};
        i32 o = 3;  // taken as upright in mode 2
        FaceRectList list = {&r, 1, &o};
        EXPECT_EQ(faceAlignProcess(nullptr, h, &fr.im, &list, 2, 4, out.data()), 0) << f;
        const FaceAlignCtx* c = h->ctx[0];
        EXPECT_EQ(c->orientation, 1);
        EXPECT_EQ(c->failCount, 0u);
        EXPECT_EQ(c->confirmCount, 0u);
        // The crop is the given rectangle with the context's turn (none yet).
        EXPECT_EQ(c->box[0], r.x);
        EXPECT_EQ(c->box[2], kFaceSide);
        // Network B's output is kept: the points are half the mean shape in the patch.
        EXPECT_NEAR(out[0].points[0], kFaMeanShapeB[0] * 0.5f * kFaceSide / 64 + r.x, 0.01) << f;
        EXPECT_NEAR(out[0].points[1], kFaMeanShapeB[1] * 0.5f * kFaceSide / 64 + r.y, 0.01) << f;
    }
    faceAlignRelease(nullptr, &h);
}
