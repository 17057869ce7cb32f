// Aligner network stages: brightness classes, confidence, the initial shape
// and the fine stage with small test networks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "face/align_testnets.h"
#include "face/align_testutil.h"
#include "tqnn/tqnn_types.h"

using namespace aligntest;

TEST(FaBrightness, ClassesOfTheSampledBytes) {
    struct Case {
        i32 bright, dark;
        i32 want;
    };  // of the 512 samples
    for (Case c : {Case{0, 0, 0}, Case{179, 0, 0}, Case{180, 0, 2}, Case{0, 410, 1},
                   Case{0, 409, 0}, Case{200, 312, 2}}) {
        std::vector<u8> p(4096, 120);
        for (i32 i = 0; i < 512; ++i) {
            p[8 * i] = i < c.bright ? 201 : (i < c.bright + c.dark ? 29 : 120);
            p[8 * i + 1] = 250;  // never sampled
        }
        EXPECT_EQ(faPatchBrightness(p.data(), 4096), c.want) << c.bright << " " << c.dark;
    }
    // 0.35 of the samples is not above 0.35: 7 of 20.
    std::vector<u8> q(153, 0);
    for (i32 i = 0; i < 7; ++i) q[8 * i] = 255;
    for (i32 i = 7; i < 20; ++i) q[8 * i] = 100;
    EXPECT_EQ(faPatchBrightness(q.data(), 153), 0);
    EXPECT_EQ(faPatchBrightness(q.data(), 0), 0);
}

TEST(FaBrightness, Remaps) {
    struct Case {
        i32 cls;
        u8 in, out;
    };
    for (Case c : {Case{2, 100, 16}, Case{2, 190, 226}, Case{2, 195, 255}, Case{2, 255, 255},
                   Case{2, 0, 0}, Case{1, 0, 0}, Case{1, 255, 216}, Case{0, 77, 77}}) {
        u8 p[1] = {c.in};
        faRemapBrightness(p, 1, c.cls);
        EXPECT_EQ(p[0], c.out) << c.cls << " " << int(c.in);
    }
}

TEST(FaConfidence, SoftmaxOfTheSecondClass) {
    EXPECT_EQ(faConfidence(3.0f, 3.0f), 0.5f);
    EXPECT_NEAR(faConfidence(0.0f, std::log(3.0f)), 0.75f, 1e-6);
    EXPECT_NEAR(faConfidence(std::log(3.0f), 0.0f), 0.25f, 1e-6);
    EXPECT_NEAR(faConfidence(200.0f, 0.0f), 0.0f, 1e-6);
}

namespace {

struct Aligner {
    FaceAlignHandle* h = nullptr;
    Aligner() { EXPECT_EQ(faceAlignCreate(nullptr, &h, 0), 0); }
    ~Aligner() { faceAlignRelease(nullptr, &h); }
    FaceAlignCtx* ctx(int i = 0) const { return h->ctx[i]; }
};

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

}  // namespace

TEST(FaFineStage, ConfidenceAndPoints) {
    std::vector<float> off(FA_POINT_BUF);
    for (int i = 0; i < FA_POINT_BUF; ++i) off[i] = float(i % 9) - 4;
    struct Case {
        float s1;
        i32 mode;
        bool withOutput;
    };
    // Confidence 0.39 drops the output in mode 0 only; 0.41 keeps it.
    const float c39 = std::log(0.39f / 0.61f), c41 = std::log(0.41f / 0.59f);
    for (Case c : {Case{c39, 0, false}, Case{c41, 0, true}, Case{c39, 1, true}, Case{c39, 2, true},
                   Case{0.0f, 0, true}}) {
        UseTestNets nets(testNetA(zeros(58)), testNetB(off, 0.0f, c.s1));
        Aligner a;
        FaceAlignCtx* x = a.ctx();
        x->trackMode = c.mode;
        std::memset(x->images[FA_IMG_FINE]->pixels, 90, 4096);
        EXPECT_EQ(faceAlignFineStage(x), 0);
        EXPECT_NEAR(x->confidence, faConfidence(0.0f, c.s1), 1e-7);
        for (int i = 0; i < FA_POINT_BUF; ++i)
            ASSERT_EQ(x->patchPts[i], 0.5f * kFaMeanShapeB[i] + (c.withOutput ? off[i] : 0.0f))
                << c.s1 << " mode " << c.mode << " i " << i;
    }
}

namespace {

i32 failingInput(void*) { return 578; }

// An aligner whose networks the engine could not build (null handles) or,
// with failRuns, built but failing every run in the engine (the operations
// are taken when a network is built).
struct BrokenAligner {
    UseTestNets nets{testNetA(zeros(58)), testNetB(zeros(452), 0, 0)};
    FaceAlignHandle* h = nullptr;
    explicit BrokenAligner(bool failRuns) {
        FaNetModel none = {nullptr, 0, nullptr, 0};
        if (!failRuns) faSetNetModelsForTest(&none, &none);
        const TqLayerExeFn old = tqSetLayerExeForTest(0x550A, failingInput);
        EXPECT_EQ(faceAlignCreate(nullptr, &h, 0), 0);
        tqSetLayerExeForTest(0x550A, old);
        faSetNetModelsForTest(nullptr, nullptr);
    }
    ~BrokenAligner() { faceAlignRelease(nullptr, &h); }
    FaceAlignCtx* ctx() const { return h->ctx[0]; }
};

}  // namespace

// A network that does not run leaves its zeroed output: the stages go on with
// the mean shape, exactly as a network that answers zeros everywhere.
TEST(FaStages, FailedForwardCarriesOnWithTheMeanShape) {
    Plane p = makePlane(0x701, 400, 300,
                        [](i32 px, i32 py, u8* c) { c[0] = c[1] = c[2] = u8(px ^ py); });
    UseTestNets zero(testNetA(zeros(58)), testNetB(zeros(452), 0, 0));
    Aligner ref;
    FaceRect want = {100, 80, 80, 80};
    ASSERT_EQ(faInitialShape(nullptr, ref.ctx(), &p.im, &want, 1, 0), 0);
    std::memset(ref.ctx()->images[FA_IMG_FINE]->pixels, 90, 4096);
    ASSERT_EQ(faceAlignFineStage(ref.ctx()), 0);

    BrokenAligner engine(true), null(false);
    ASSERT_NE(engine.ctx()->netA, nullptr);
    ASSERT_EQ(null.ctx()->netA, nullptr);
    struct Case {
        const char* name;
        FaceAlignCtx* x;
    } cases[] = {{"runs fail in the engine", engine.ctx()}, {"null networks", null.ctx()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceAlignCtx* x = c.x;
        x->confirmCount = 3;
        FaceRect r = {100, 80, 80, 80};
        EXPECT_EQ(faInitialShape(nullptr, x, &p.im, &r, 1, 0), 0);
        EXPECT_EQ(r.x, want.x);
        EXPECT_EQ(r.y, want.y);
        EXPECT_EQ(r.width, want.width);
        EXPECT_EQ(r.height, want.height);
        EXPECT_EQ(x->patchRoll, ref.ctx()->patchRoll);
        // Wide box (90, 70, 100, 100): the mean shape through the crop transform.
        for (int i = 0; i < 29; ++i) {
            EXPECT_EQ(x->imagePts[2 * i], ref.ctx()->imagePts[2 * i]) << i;
            EXPECT_NEAR(x->imagePts[2 * i], 1.5625f * 0.5f * kFaMeanShapeA[2 * i] + 90, 1e-4);
            EXPECT_NEAR(x->imagePts[2 * i + 1], 1.5625f * 0.5f * kFaMeanShapeA[2 * i + 1] + 70,
                        1e-4);
        }
        std::memset(x->images[FA_IMG_FINE]->pixels, 90, 4096);
        EXPECT_EQ(faceAlignFineStage(x), 0);
        // Even scores: the confidence is one half.
        EXPECT_EQ(x->confidence, 0.5f);
        for (int i = 0; i < FA_POINT_BUF; ++i)
            ASSERT_EQ(x->patchPts[i], 0.5f * kFaMeanShapeB[i]) << i;
        // The verdict is the post-processing's, not the stage's.
        EXPECT_EQ(x->failCount, 0u);
        EXPECT_EQ(x->confirmCount, 3u);
    }
}

TEST(FaInitialShape, MeanShapeThroughTheCropTransform) {
    std::vector<float> off(58);
    for (int i = 0; i < 58; ++i) off[i] = i % 2 ? 1.5f : -2.0f;
    UseTestNets nets(testNetA(off), testNetB(zeros(452), 0, 0));
    Aligner a;
    FaceAlignCtx* x = a.ctx();
    Plane p = makePlane(0x701, 400, 300,
                        [](i32 px, i32 py, u8* c) { c[0] = c[1] = c[2] = u8(px ^ py); });
    FaceRect r = {100, 80, 80, 80};
    EXPECT_EQ(faInitialShape(nullptr, x, &p.im, &r, 1, 0), 0);
    // Wide box (90, 70, 100, 100): T = [100/64, 0, 90; 0, 100/64, 70].
    for (int i = 0; i < 29; ++i) {
        const float u = float(double(off[2 * i]) + 0.5 * kFaMeanShapeA[2 * i]);
        const float v = float(double(off[2 * i + 1]) + 0.5 * kFaMeanShapeA[2 * i + 1]);
        EXPECT_NEAR(x->imagePts[2 * i], 1.5625f * u + 90, 1e-4);
        EXPECT_NEAR(x->imagePts[2 * i + 1], 1.5625f * v + 70, 1e-4);
        EXPECT_EQ(x->patchPts[2 * i], x->imagePts[2 * i]);
        EXPECT_EQ(x->resultPts[2 * i + 1], x->imagePts[2 * i + 1]);
    }
    // The mean shape is upright: the chin lies straight below the point above the nose.
    EXPECT_NEAR(x->patchRoll, 0.0f, 1e-4);
    i32 box[4];
    faPointsBox(x->imagePts, 29, 0, 0, 0, box, 1.25f);
    EXPECT_EQ(r.x, box[0]);
    EXPECT_EQ(r.y, box[1]);
    EXPECT_EQ(r.width, box[2]);
    EXPECT_EQ(r.height, box[2]);
    EXPECT_GT(r.width, 80);
    EXPECT_LT(r.width, 130);

    // The patch roll of a turned face comes back to the upright one.
    for (i32 o : {2, 3, 4}) {
        FaceRect q = {100, 80, 80, 80};
        EXPECT_EQ(faInitialShape(nullptr, x, &p.im, &q, o, 0), 0);
        const double full = std::remainder(double(x->patchRoll), 2 * M_PI);
        EXPECT_NEAR(full, 0.0, 1e-4) << o;
    }
    // A rectangle of no size gives a collapsed box.
    FaceRect z = {100, 80, 0, 0};
    std::vector<float> flat(58, 0.0f);
    for (int i = 0; i < 58; ++i) flat[i] = -0.5f * kFaMeanShapeA[i];
    UseTestNets still(testNetA(flat), testNetB(zeros(452), 0, 0));
    Aligner b;
    EXPECT_EQ(faInitialShape(nullptr, b.ctx(), &p.im, &z, 1, 0), 2);
}

namespace {

// Photo turned by quarter turns: code 2 = a quarter turn counter-clockwise,
// 3 = clockwise, 4 = a half turn (how the aligner's orientations lie).
Photo turnPhoto(const Photo& s, i32 code) {
    Photo t;
    const bool swap = code == 2 || code == 3;
    t.w = swap ? s.h : s.w;
    t.h = swap ? s.w : s.h;
    t.px.resize(s.px.size());
    for (i32 y = 0; y < s.h; ++y)
        for (i32 x = 0; x < s.w; ++x) {
            i32 nx = x, ny = y;
            if (code == 2) {
                nx = y;
                ny = s.w - 1 - x;
            }
            if (code == 3) {
                nx = s.h - 1 - y;
                ny = x;
            }
            if (code == 4) {
                nx = s.w - 1 - x;
                ny = s.h - 1 - y;
            }
            for (int k = 0; k < 3; ++k)
                t.px[(size_t(ny) * t.w + nx) * 3 + k] = s.px[(size_t(y) * s.w + x) * 3 + k];
        }
    return t;
}

}  // namespace

TEST(FaInitialShape, TurnedPhotoGivesTheSamePatch) {
    Photo ph = loadPhoto(kFacePhoto);
    if (ph.w == 0) GTEST_SKIP() << "face photograph (or libjpeg) not available under " << dataDir();
    UseTestNets nets(testNetA(zeros(58)), testNetB(zeros(452), 0, 0));
    Aligner a;
    FaceAlignCtx* x = a.ctx();
    Plane up = photoPlane(ph, 0x701);
    FaceRect r = {kFaceX, kFaceY, kFaceSide, kFaceSide};
    ASSERT_EQ(faInitialShape(nullptr, x, &up.im, &r, 1, 0), 0);
    std::vector<u8> want(x->images[FA_IMG_INITIAL]->pixels,
                         x->images[FA_IMG_INITIAL]->pixels + 4096);
    for (i32 code : {2, 3, 4}) {
        Photo t = turnPhoto(ph, code);
        Plane tp = photoPlane(t, 0x701);
        // The face rectangle in the turned photo.
        FaceRect q = r;
        const i32 x0 = kFaceX, y0 = kFaceY, s = kFaceSide;
        if (code == 2) q = {y0, ph.w - x0 - s, s, s};
        if (code == 3) q = {ph.h - y0 - s, x0, s, s};
        if (code == 4) q = {ph.w - x0 - s, ph.h - y0 - s, s, s};
        ASSERT_EQ(faInitialShape(nullptr, x, &tp.im, &q, code, 0), 0);
        const u8* got = x->images[FA_IMG_INITIAL]->pixels;
        i32 worst = 0;
        double sum = 0;
        for (int i = 0; i < 4096; ++i) {
            const i32 d = std::abs(i32(got[i]) - i32(want[i]));
            worst = std::max(worst, d);
            sum += d;
        }
        // The same samples, up to rounding of the turned positions.
        EXPECT_LE(worst, 1) << code;
        EXPECT_LT(sum / 4096, 0.1) << code;
    }
}
