// The aligner engine: creation under failing allocations, the process call's
// checks and result slots, and a real face turned through the quarter turns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "face/align_testnets.h"
#include "face/align_testutil.h"
#include "tqnn/tqnn_types.h"
#include "vzbase.h"

using namespace aligntest;

namespace {

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

// A private manager over its own block.
struct PrivateMgr {
    // Member order matters here: block is built before mgr, which is created over its bytes, and
    // the destructor body destroys mgr while block still exists.
    std::vector<u8> block = std::vector<u8>(0x800000);
    MemMgr mgr = VzMemMgrCreate(block.data(), i64(block.size()));
    ~PrivateMgr() { VzMemMgrDestroy(mgr); }
};

}  // namespace

TEST(FaCreate, EveryFailedAllocationReleasesAll) {
    UseTestNets nets(testNetA(zeros(58)), testNetB(zeros(452), 0, 1));
    PrivateMgr pm;
    ASSERT_NE(pm.mgr, nullptr);
    // Taken once the manager exists, so a failed creation and a full release must both come back
    // to exactly this count.
    const i64 base = VzTestLiveCount(pm.mgr);
    // Counts the turns in which creation failed. The loop makes the first allocation fail, then
    // the second, and so on, and stops at the first n for which creation succeeds. With the blocks
    // named at the end that takes at least 3 + 10 * 11 = 113 failures.
    int failures = 0;
    for (int n = 1; n < 400; ++n) {
        // A marker that is neither null nor a usable handle: a failed creation has to leave the
        // caller's pointer as it was, which is checked below.
        FaceAlignHandle* h = reinterpret_cast<FaceAlignHandle*>(0x1);
        VzTestFailNthAlloc(n);
        const i32 rc = faceAlignCreate(pm.mgr, &h, 0);
        // Switched off at once, so that a count which creation did not use up cannot make an
        // allocation in the later calls fail.
        VzTestFailNthAlloc(0);
        if (rc == 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_GT(VzTestLiveCount(pm.mgr), base);
            for (int i = 0; i < FA_CONTEXTS; ++i) {
                ASSERT_NE(h->ctx[i], nullptr);
                EXPECT_NE(h->ctx[i]->netA, nullptr);
                EXPECT_NE(h->ctx[i]->netB, nullptr);
            }
            // A process call allocates nothing: it runs with every allocation failing.
            Plane p = makePlane(0x701, 200, 200,
                                [](i32 x, i32, u8* c) { c[0] = c[1] = c[2] = u8(x); });
            FaceRect r[2] = {{40, 40, 80, 80}, {60, 50, 90, 90}};
            i32 o[2] = {1, 3};
            FaceRectList list = {r, 2, o};
            std::vector<FaceAlignResult> out(FA_CONTEXTS);
            const i64 live = VzTestLiveCount(pm.mgr);
            VzTestFailNthAlloc(1);
            EXPECT_EQ(faceAlignProcess(pm.mgr, h, &p.im, &list, 0, 4, out.data()), 0);
            // Both calls write to the same out, so the status checked below is the one this second
            // call, with 1 as its fifth argument, left for the second face.
            EXPECT_EQ(faceAlignProcess(pm.mgr, h, &p.im, &list, 1, 4, out.data()), 0);
            VzTestFailNthAlloc(0);
            EXPECT_EQ(out[1].status, 0);
            EXPECT_EQ(VzTestLiveCount(pm.mgr), live);
            faceAlignRelease(pm.mgr, &h);
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(VzTestLiveCount(pm.mgr), base);
            break;
        }
        ++failures;
        EXPECT_EQ(rc, 1) << n;
        EXPECT_EQ(h, reinterpret_cast<FaceAlignHandle*>(0x1)) << n;
        EXPECT_EQ(VzTestLiveCount(pm.mgr), base) << n;
    }
    // Handle, array, pool, and ten contexts of eleven blocks each at least.
    EXPECT_GT(failures, 110);
    // Nothing is there to free: a null address and the address of a null handle both have to be
    // accepted.
    faceAlignRelease(pm.mgr, nullptr);
    FaceAlignHandle* none = nullptr;
    faceAlignRelease(pm.mgr, &none);
}

TEST(FaCreate, NetworksTheEngineCannotBuildLeaveNullHandles) {
    FaNetModel bad = {nullptr, 0, nullptr, 0};
    // Models with null pointers and zero sizes cannot be built, yet creation returns 0. A missing
    // network is no creation error; it shows only as null netA and netB in the contexts.
    faSetNetModelsForTest(&bad, &bad);
    FaceAlignHandle* h = nullptr;
    EXPECT_EQ(faceAlignCreate(nullptr, &h, 0), 0);
    // Put back before the assertion, which leaves the test when it fails and would then leave the
    // bad models in place for the tests that follow.
    faSetNetModelsForTest(nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ctx[3]->netA, nullptr);
    EXPECT_EQ(h->ctx[3]->netB, nullptr);
    faceAlignRelease(nullptr, &h);
}

namespace {

// Takes the place of a layer's function and returns a nonzero code, so that the run of a network
// with such a layer fails.
i32 failingInput(void*) { return 578; }

bool documentedStatus(i32 s) { return s == 0 || s == 2 || s == FA_ERR_IMAGE || s == FA_NO_RESULT; }

}  // namespace

// A network that is missing or whose run fails leaves its zeroed output: every
// face goes on with the mean shape, as with networks that answer zeros, and
// its status stays one of the aligner's own.
TEST(FaProcess, FailedNetworkRunsCarryOnWithTheMeanShape) {
    const TestNet zeroA = testNetA(zeros(58)), zeroB = testNetB(zeros(452), 0, 0);
    const FaNetModel none = {nullptr, 0, nullptr, 0}, a = zeroA.model(), b = zeroB.model();
    Plane p = makePlane(0x701, 200, 200,
                        [](i32 x, i32 y, u8* c) { c[0] = c[1] = c[2] = u8(x + 3 * y); });
    FaceRect rects[2] = {{40, 40, 60, 60}, {80, 80, 60, 60}};
    i32 orient[2] = {1, 3};
    FaceRectList list = {rects, 2, orient};
    struct Run {
        // Stays at -99 if creation gave no handle, so such a run cannot pass for one whose process
        // call returned 0.
        i32 rc = -99;
        std::vector<FaceAlignResult> out = std::vector<FaceAlignResult>(FA_CONTEXTS);
    };
    // Does one whole round of create, process and release. The models and the failing layer
    // function are in place only while the handle is created and are put back before the process
    // call, so the case of failing runs relies on the built networks keeping the function they
    // were built with.
    auto run = [&](const FaNetModel& ma, const FaNetModel& mb, bool failRuns) {
        Run r;
        faSetNetModelsForTest(&ma, &mb);
        const TqLayerExeFn old = failRuns ? tqSetLayerExeForTest(0x550A, failingInput) : nullptr;
        FaceAlignHandle* h = nullptr;
        EXPECT_EQ(faceAlignCreate(nullptr, &h, 0), 0);
        if (failRuns) tqSetLayerExeForTest(0x550A, old);
        faSetNetModelsForTest(nullptr, nullptr);
        if (!h) return r;
        // Zeroed so that a landmark the process call never wrote reads 0; the check of points[0]
        // at the end tells that from a real result.
        for (auto& o : r.out) std::memset(&o, 0, sizeof o);
        r.rc = faceAlignProcess(nullptr, h, &p.im, &list, 0, 4, r.out.data());
        faceAlignRelease(nullptr, &h);
        return r;
    };
    // The reference run: both networks are built and answer zeros. If it went wrong itself, the
    // comparisons below would mean nothing, hence the assertion on its return value.
    const Run want = run(a, b, false);
    ASSERT_TRUE(documentedStatus(want.rc)) << want.rc;
    struct Case {
        const char* name;
        FaNetModel a, b;
        bool failRuns;
    } cases[] = {
        {"network A not built", none, b, false},
        {"network B not built", a, none, false},
        {"neither network built", none, none, false},
        {"both runs fail in the engine", a, b, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run got = run(c.a, c.b, c.failRuns);
        EXPECT_EQ(got.rc, want.rc);
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(documentedStatus(got.out[i].status)) << i << ": " << got.out[i].status;
            EXPECT_EQ(got.out[i].status, want.out[i].status) << i;
            EXPECT_EQ(got.out[i].roll, want.out[i].roll) << i;
            // Boxes and points are compared without a tolerance: a failed run must hand the same
            // zeros to the later steps as a network that answers zeros, so the arithmetic after it
            // is identical.
            for (int k = 0; k < 4; ++k) EXPECT_EQ(got.out[i].box[k], want.out[i].box[k]) << i;
            for (int k = 0; k < FA_POINT_BUF; ++k)
                ASSERT_EQ(got.out[i].points[k], want.out[i].points[k]) << i << " " << k;
            EXPECT_NE(got.out[i].points[0], 0.0f) << i;
        }
    }
}

namespace {

// Left half black, right half white: faces on the left are dropped and on the
// right kept by a network B whose second score is 4 x the top-left pixel.
struct VerdictScene {
    Plane p = makePlane(0x701, 640, 480,
                        [](i32 x, i32, u8* c) { c[0] = c[1] = c[2] = x < 320 ? 0 : 255; });
    UseTestNets nets{testNetA(zeros(58)), testNetB(zeros(452), 0.0f, 0.0f, 4.0f)};
    FaceAlignHandle* h = nullptr;
    // One element more than the process call may fill, so a write past the last slot would change
    // the pattern there.
    std::vector<FaceAlignResult> out = std::vector<FaceAlignResult>(FA_CONTEXTS + 1);
    VerdictScene() {
        EXPECT_EQ(faceAlignCreate(nullptr, &h, 0), 0);
        // Every 32-bit field starts as 0x77777777, which is neither zero nor a status used here,
        // so cleared, written and untouched fields can be told apart.
        for (auto& r : out) std::memset(&r, 0x77, sizeof r);
    }
    ~VerdictScene() { faceAlignRelease(nullptr, &h); }
    // Both helpers keep their 100 x 100 rectangles well away from the edge at x = 320: dark(2)
    // covers x 60 to 160 and bright(4) 460 to 560. A rectangle near the edge would mix black and
    // white in its crop and blur the verdict.
    static FaceRect dark(i32 k) { return {40 + 10 * k, 150, 100, 100}; }
    static FaceRect bright(i32 k) { return {420 + 10 * k, 150, 100, 100}; }
    // Rectangles without a code of their own get orientation 1. Both vectors are taken by value,
    // so the pointers in the list stay good until the call returns.
    i32 run(std::vector<FaceRect> rects, u32 layout = 4, std::vector<i32> orient = {}) {
        orient.resize(rects.size(), 1);
        FaceRectList list = {rects.data(), i32(rects.size()), orient.data()};
        return faceAlignProcess(nullptr, h, &p.im, &list, 0, layout, out.data());
    }
    // A slot without a face holds FA_NO_RESULT, not 0, and zeros in the fields sampled here. The
    // untouched word keeps the constructor's fill, so clearing must not run over the whole struct.
    void expectCleared(int i) {
        EXPECT_EQ(out[i].status, FA_NO_RESULT) << i;
        EXPECT_EQ(out[i].roll, 0.0f);
        EXPECT_EQ(out[i].points[100], 0.0f);
        EXPECT_EQ(out[i].box[2], 0);
        EXPECT_EQ(out[i].untouched, 0x77777777u);
    }
};

}  // namespace

TEST(FaProcess, EmptyListsClearEverySlot) {
    VerdictScene s;
    EXPECT_EQ(s.run({}), 0);
    for (int i = 0; i < FA_CONTEXTS; ++i) s.expectCleared(i);
    FaceRect r = VerdictScene::bright(0);
    i32 o = 1;
    // A negative count is handled like zero, even with valid pointers beside it.
    FaceRectList neg = {&r, -2, &o};
    EXPECT_EQ(faceAlignProcess(nullptr, s.h, &s.p.im, &neg, 0, 4, s.out.data()), 0);
    // No rectangles at all: nothing of the list is read.
    FaceRectList none = {nullptr, 0, nullptr};
    EXPECT_EQ(faceAlignProcess(nullptr, s.h, &s.p.im, &none, 0, 4, s.out.data()), 0);
}

TEST(FaProcess, VerdictsAndReturnValue) {
    VerdictScene s;
    // Only the second of three is kept.
    EXPECT_EQ(s.run({VerdictScene::dark(0), VerdictScene::bright(0), VerdictScene::dark(1)}), 0);
    // The call returned 0 although the last face was dropped: one kept face is enough, even in the
    // middle of the list.
    EXPECT_EQ(s.out[0].status, FA_NO_RESULT);
    EXPECT_EQ(s.out[1].status, 0);
    EXPECT_EQ(s.out[2].status, FA_NO_RESULT);
    for (int i = 3; i < FA_CONTEXTS; ++i) s.expectCleared(i);
    // A dropped face still carries its points and boxes.
    EXPECT_GT(s.out[0].points[0], 0.0f);
    EXPECT_GT(s.out[0].box[2], s.out[0].box[0]);
    // A kept face: points inside the rectangle's neighbourhood, a face box round them.
    const FaceAlignResult& k = s.out[1];
    // bright(0) spans x 420 to 520, so these limits leave 40 pixels on each side. The 470 below is
    // its centre, which the face box has to straddle.
    for (int i = 0; i < FA_POINTS; ++i) {
        EXPECT_GT(k.points[2 * i], 380);
        EXPECT_LT(k.points[2 * i], 560);
    }
    EXPECT_LT(k.box[0], 470);
    EXPECT_GT(k.box[2], 470);
    EXPECT_EQ(k.reserved[0], 0u);
    EXPECT_EQ(k.pointWords[5], 0u);
    EXPECT_EQ(k.untouched, 0x77777777u);
    // All dropped: the last face's code.
    EXPECT_EQ(s.run({VerdictScene::dark(0), VerdictScene::dark(2)}), FA_NO_RESULT);
}

// A side of 4 pixels is too small and the call returns 2. The face before it keeps its result,
// while the small one's own slot and those after it, the valid third rectangle's among them, read
// as cleared. The 2 is therefore seen in the return value only.
TEST(FaProcess, SmallRectangleEndsTheCall) {
    VerdictScene s;
    FaceRect thin = VerdictScene::bright(1);
    thin.width = 4;
    EXPECT_EQ(s.run({VerdictScene::bright(0), thin, VerdictScene::bright(2)}), 2);
    EXPECT_EQ(s.out[0].status, 0);
    for (int i = 1; i < FA_CONTEXTS; ++i) s.expectCleared(i);
    FaceRect low = VerdictScene::bright(1);
    low.height = 4;
    EXPECT_EQ(s.run({low}), 2);
}

TEST(FaProcess, LayoutArgument) {
    VerdictScene s;
    // The layout is checked before the slots are cleared, so a refused call leaves the caller's
    // results as they were.
    EXPECT_EQ(s.run({VerdictScene::bright(0)}, 5), 2);
    EXPECT_EQ(s.out[0].status, 0x77777777);  // nothing touched
    EXPECT_EQ(s.run({VerdictScene::bright(0)}, 4), 0);
    // Every context takes the value, not only the one that served the single face.
    for (int i = 0; i < FA_CONTEXTS; ++i) EXPECT_EQ(s.h->ctx[i]->layoutArg, 4u);
}

TEST(FaProcess, MoreThanTenRectanglesFillTenSlots) {
    VerdictScene s;
    std::vector<FaceRect> many;
    // Taking k modulo 5 reuses five places, so all twelve rectangles lie wholly in the white half.
    // The surplus two get neither a slot nor an error: the call still returns 0.
    for (int k = 0; k < 12; ++k) many.push_back(VerdictScene::bright(k % 5));
    EXPECT_EQ(s.run(many), 0);
    for (int i = 0; i < FA_CONTEXTS; ++i) EXPECT_EQ(s.out[i].status, 0) << i;
    EXPECT_EQ(s.out[FA_CONTEXTS].status, 0x77777777);  // past the ten slots
}

TEST(FaProcess, OrientationCodesFold) {
    struct Case {
        i32 code, folded;
    };
    // Codes 1 to 4 stand for themselves, 5 to 12 fold onto them as listed, and values outside 1 to
    // 12 become 1.
    for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 1}, Case{6, 2},
                   Case{7, 2}, Case{8, 4}, Case{9, 4}, Case{10, 3}, Case{11, 3}, Case{12, 1},
                   Case{0, 1}, Case{13, 1}, Case{-4, 1}, Case{1000, 1}})
        EXPECT_EQ(faFoldOrientation(c.code), c.folded) << c.code;
    VerdictScene s;
    for (Case c : {Case{7, 2}, Case{12, 1}, Case{5, 1}, Case{99, 1}}) {
        // The return value is ignored: only the folded code that the context keeps matters here.
        s.run({VerdictScene::bright(0)}, 4, {c.code});
        EXPECT_EQ(s.h->ctx[0]->orientation, c.folded) << c.code;
    }
}

TEST(FaProcess, BadImagesAndArguments) {
    VerdictScene s;
    FaceRect r[2] = {VerdictScene::bright(0), VerdictScene::bright(1)};
    i32 o[2] = {1, 1};
    FaceRectList list = {r, 2, o};
    EXPECT_EQ(faceAlignProcess(nullptr, s.h, nullptr, &list, 0, 4, s.out.data()), FA_ERR_IMAGE);
    // An image error is written to the slot of each listed face as well as returned.
    EXPECT_EQ(s.out[0].status, FA_ERR_IMAGE);
    EXPECT_EQ(s.out[1].status, FA_ERR_IMAGE);
    CompactImage odd = s.p.im;
    // Only the format of a good image is changed, so the refusal can have no other cause.
    odd.format = 0xC02;
    EXPECT_EQ(faceAlignProcess(nullptr, s.h, &odd, &list, 0, 4, s.out.data()), FA_ERR_IMAGE);
    EXPECT_EQ(faceAlignProcess(nullptr, nullptr, &s.p.im, &list, 0, 4, s.out.data()), 2);
    EXPECT_EQ(faceAlignProcess(nullptr, s.h, &s.p.im, nullptr, 0, 4, s.out.data()), 2);
    EXPECT_EQ(faceAlignProcess(nullptr, s.h, &s.p.im, &list, 0, 4, nullptr), 2);
    // A null rectangle pointer is an error only when the count says there is something to read;
    // with a count of 0 it is accepted, as EmptyListsClearEverySlot shows.
    FaceRectList noRects = {nullptr, 1, o};
    EXPECT_EQ(faceAlignProcess(nullptr, s.h, &s.p.im, &noRects, 0, 4, s.out.data()), 2);
    FaceRect rr = VerdictScene::bright(0);
    // With both leading pointers null the single-face entry answers FA_ERR_NOMEM, not the 2 that
    // the process call gives for a null handle.
    EXPECT_EQ(faceAlignOneFace(nullptr, nullptr, &s.p.im, rr, 1, 0), FA_ERR_NOMEM);
}

namespace {

// Moves each pixel to where faRotatePoints sends its coordinates, so photo and points turn by one
// rule. A quarter turn maps pixels one to one, so no target pixel is left out. With code 2, pixel
// (3, 4) of a 10 x 20 photo goes to (4, 6) of a 20 x 10 one.
Photo turnPhoto(const Photo& s, i32 code) {
    Photo t;
    const bool swap = code == 2 || code == 3;
    t.w = swap ? s.h : s.w;
    t.h = swap ? s.w : s.h;
    t.px.resize(s.px.size());
    for (i32 y = 0; y < s.h; ++y)
        for (i32 x = 0; x < s.w; ++x) {
            float p[2] = {float(x), float(y)};
            faRotatePoints(p, p, 1, s.w, s.h, code);
            const i32 nx = i32(p[0]), ny = i32(p[1]);
            for (int k = 0; k < 3; ++k)
                t.px[(size_t(ny) * t.w + nx) * 3 + k] = s.px[(size_t(y) * s.w + x) * 3 + k];
        }
    return t;
}

// Points of the w x h turned photo back in the upright one.
void untTurn(float* p, i32 n, i32 code, i32 w, i32 h) {
    // Codes 2 and 3 undo each other; 1 and 4 undo themselves. The sizes must be those of the
    // turned photo: (4, 6) in a 20 x 10 frame goes back under code 3 to x = 10 - 1 - 6 = 3 and y =
    // 4.
    faRotatePoints(p, p, n, w, h, code == 2 ? 3 : (code == 3 ? 2 : code));
}

}  // namespace

TEST(FaProcess, RealFaceThroughTheQuarterTurns) {
    Photo ph = loadPhoto(kFacePhoto);
    if (ph.w == 0) GTEST_SKIP() << "face photograph (or libjpeg) not available under " << dataDir();
    // Zero outputs leave the mean shape in place, so the test measures how points are placed and
    // turned, not how well a face is recognised.
    UseTestNets nets(testNetA(zeros(58)), testNetB(zeros(452), 0.0f, 3.0f));
    FaceAlignHandle* h = nullptr;
    ASSERT_EQ(faceAlignCreate(nullptr, &h, 0), 0);
    std::vector<FaceAlignResult> out(FA_CONTEXTS);
    for (u32 format : {0x701u, 0x204u, 0x801u}) {
        std::vector<float> upright;
        float uc[2] = {0, 0};  // centre of the upright turned box
        // Code 1 has to come first: it fills upright and uc, against which the three turned cases
        // are measured.
        for (i32 code : {1, 2, 3, 4}) {
            Photo t = code == 1 ? ph : turnPhoto(ph, code);
            Plane tp = photoPlane(t, format);
            // The second corner is the last pixel inside the square, hence the - 1: a turn sends
            // pixel x to w - 1 - x, and a corner one pixel further out would shift the turned
            // rectangle by one. Either corner may be the smaller after a turn, so fmin finds the
            // new origin.
            float c[4] = {float(kFaceX), float(kFaceY), float(kFaceX + kFaceSide - 1),
                          float(kFaceY + kFaceSide - 1)};
            if (code != 1) faRotatePoints(c, c, 2, ph.w, ph.h, code);
            FaceRect r = {i32(std::fmin(c[0], c[2])), i32(std::fmin(c[1], c[3])), kFaceSide,
                          kFaceSide};
            i32 o = code;
            FaceRectList list = {&r, 1, &o};
            ASSERT_EQ(faceAlignProcess(nullptr, h, &tp.im, &list, 0, 4, out.data()), 0) << code;
            std::vector<float> pts(out[0].points, out[0].points + FA_POINT_BUF);
            if (code != 1) untTurn(pts.data(), FA_POINTS, code, t.w, t.h);
            if (code == 1) {
                upright = pts;
                uc[0] = uc[1] = 0;
                for (int k = 0; k < 4; ++k) {
                    uc[0] += out[0].corners[2 * k] / 4;
                    uc[1] += out[0].corners[2 * k + 1] / 4;
                }
                // The face box lies round the detector's rectangle.
                EXPECT_NEAR((out[0].box[0] + out[0].box[2]) / 2, kFaceX + kFaceSide / 2, 12);
                EXPECT_NEAR((out[0].box[1] + out[0].box[3]) / 2, kFaceY + kFaceSide / 2, 12);
                EXPECT_NEAR(out[0].roll, 0.0f, 3.0f);
                continue;
            }
            // Patch turns go about pixel centres (63 - x) while crops turn about
            // the patch centre (32, 32): a turned face lands up to side / 64
            // pixels off, plus the truncation of two boxes.
            const double tol = 2.0 + kFaceSide * 1.25 * 1.25 / 64;
            double worst = 0;
            for (int i = 0; i < FA_POINT_BUF; ++i)
                worst = std::fmax(worst, std::fabs(pts[i] - upright[i]));
            EXPECT_LT(worst, tol) << "format " << std::hex << format << std::dec << " code "
                                  << code;
            // The roll tells the turn.
            const float want = code == 2 ? 90.0f : (code == 3 ? -90.0f : 180.0f);
            // The remainder takes out whole turns: a roll of -179 against a wanted 180 differs by
            // -359, which becomes 1.
            EXPECT_NEAR(std::remainder(double(out[0].roll) - want, 360.0), 0.0, 3.0) << code;
            // Landmark box turned back: the upright one.
            float b[4] = {float(out[0].box[0]), float(out[0].box[1]), float(out[0].box[2]),
                          float(out[0].box[3])};
            untTurn(b, 2, code, t.w, t.h);
            i32 ub[4];
            faLandmarkBox(upright.data(), ub);
            // A turn changes which corner is left or top, so the smaller and larger values are
            // sorted out again before comparing.
            EXPECT_NEAR(std::fmin(b[0], b[2]), ub[0], tol + 1.5) << code;
            EXPECT_NEAR(std::fmin(b[1], b[3]), ub[1], tol + 1.5) << code;
            EXPECT_NEAR(std::fmax(b[0], b[2]), ub[2], tol + 1.5) << code;
            EXPECT_NEAR(std::fmax(b[1], b[3]), ub[3], tol + 1.5) << code;
            // The turned box corners, turned back, lie round the same face.
            float cs[8];
            std::memcpy(cs, out[0].corners, sizeof cs);
            untTurn(cs, 4, code, t.w, t.h);
            float cx = 0, cy = 0;
            // The centre is compared because it does not depend on the order in which the turned
            // box lists its corners.
            for (int k = 0; k < 4; ++k) {
                cx += cs[2 * k] / 4;
                cy += cs[2 * k + 1] / 4;
            }
            EXPECT_NEAR(cx, uc[0], tol + 1.5) << code;
            EXPECT_NEAR(cy, uc[1], tol + 1.5) << code;
        }
    }
    faceAlignRelease(nullptr, &h);
}

TEST(FaCreate, StoredNetworksBuildAndRun) {
    FaceAlignHandle* h = nullptr;
    ASSERT_EQ(faceAlignCreate(nullptr, &h, 0), 0);
    for (int i = 0; i < FA_CONTEXTS; ++i) {
        EXPECT_NE(h->ctx[i]->netA, nullptr) << i;
        EXPECT_NE(h->ctx[i]->netB, nullptr) << i;
    }
    Plane p = makePlane(0x701, 320, 240,
                        [](i32 x, i32 y, u8* c) { c[0] = c[1] = c[2] = u8(x + y); });
    FaceRect r = {100, 60, 100, 100};
    i32 o = 1;
    FaceRectList list = {&r, 1, &o};
    std::vector<FaceAlignResult> out(FA_CONTEXTS);
    // The picture is a plain ramp, so either verdict is acceptable and only error codes are ruled
    // out. With a single face the return value equals that face's status.
    const i32 rc = faceAlignProcess(nullptr, h, &p.im, &list, 0, 4, out.data());
    // Both networks ran: a verdict, not an engine failure.
    EXPECT_TRUE(rc == 0 || rc == FA_NO_RESULT) << rc;
    EXPECT_EQ(out[0].status, rc);
    faceAlignRelease(nullptr, &h);
}
