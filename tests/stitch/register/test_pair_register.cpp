// Pair registration and the registration step on frames rendered from the
// street photograph at known rotations, and on refused pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "face/face.h"
#include "lockpool.h"
#include "stitch/core/match_graph.h"
#include "stitch/register/corners_fast.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/pair_regions.h"
#include "stitch/register/pair_register.h"
#include "stitch/register/regrig.h"
#include "vzbase.h"

using regrig::Rig;
using regtest::Grey;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlow = true;
#else
constexpr bool kSlow = false;
#endif

// Frames of the rendered tests: smaller and fewer under the sanitizers.
const int kW = 1920, kH = 1080;
const double kFov = 64.0;
const double kStep = 22.5;  // the capture grid's yaw step round the horizon

double focalOf(const Rig& r) { return r.core->focal; }

#ifdef PLN_HAVE_SWEEP_RENDER
// A sensor rotation a little off the truth (errors in degrees).
Mat3 sensorOf(double yaw, double pitch, double roll, double errYaw, double errPitch) {
    sweep::Pose p;
    p.yaw = (yaw + errYaw) * regrig::kDeg;
    p.pitch = (pitch + errPitch) * regrig::kDeg;
    p.roll = roll * regrig::kDeg;
    double m[9];
    sweep::poseMatrix(p, m);
    return regrig::libRotation(m);
}
#endif

struct PairOut {
    int rc = -1;
    u64 ok = 0;
    Mat3 R = {};
    double residual = 0;
    PairMatchList list = {};
};

PairOut registerPair(Rig& rig, int j, int i) {
    PairOut o;
    o.rc = pairRegister(rig.core, j, i, rig.core->vertical ? 0 : 1, &o.list, nullptr, o.R.m,
                        &o.residual, &o.ok);
    return o;
}

}  // namespace

#ifdef PLN_HAVE_SWEEP_RENDER

TEST(PairRegisterRendered, PairsGiveTheTrueRotation) {
    const sweep::RgbImage* street = regrig::street();
    if (!street) GTEST_SKIP() << "no street photograph at " << regrig::streetPath();
    struct Case {
        const char* name;
        double yaw0, pitch0, roll0, yaw1, pitch1, roll1;
        bool patch;
    };
    const Case cases[] = {
        {"plain step", 10, 0, 0, 10 + kStep, 0, 0, false},
        {"step with pitch and roll", 100, 1.5, -1.0, 100 + kStep, -0.5, 1.2, false},
        {"step to the left", 200, -1.0, 0.5, 200 - kStep, 0.8, -0.7, false},
        {"textureless patch in the overlap", 10, 0.5, 0.3, 10 + kStep, -0.4, -0.6, true},
    };
    // Under the sanitizers the patch only (it has pitch and roll as well).
    for (const Case& c : cases) {
        if (kSlow && !c.patch) continue;
        SCOPED_TRACE(c.name);
        const sweep::RgbImage* src = c.patch ? regrig::streetWithPatch((c.yaw0 + c.yaw1) / 2)
                                             : street;
        Rig rig(kW, kH, 7, kFov);
        ASSERT_TRUE(rig.ok());
        const double f = focalOf(rig);
        Mat3 T0, T1;
        const Grey g0 = regrig::render(src, kW, kH, kFov, c.yaw0, c.pitch0, c.roll0, &T0);
        const Grey g1 = regrig::render(src, kW, kH, kFov, c.yaw1, c.pitch1, c.roll1, &T1);
        // The sensor is off by about a degree; the registration must not echo it.
        const Mat3 S0 = sensorOf(c.yaw0, c.pitch0, c.roll0, 0, 0);
        const Mat3 S1 = sensorOf(c.yaw1, c.pitch1, c.roll1, 0.9, -0.4);
        rig.setFrame(0, g0, S0, 0, 0);
        rig.setFrame(1, g1, S1, static_cast<int>(f * (c.yaw1 - c.yaw0 + 0.9) * regrig::kDeg),
                     static_cast<int>(-f * (c.pitch1 - c.pitch0 - 0.4) * regrig::kDeg));
        ASSERT_EQ(rig.registerFrame(0), 0);
        ASSERT_EQ(rig.registerFrame(1), 0);
        const Mat3 truth = regrig::relative(T0, T1);
        const PairOut p = registerPair(rig, 0, 1);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.ok, 1u);
        EXPECT_GE(p.list.count, 6);
        const double err = regtest::rotAngleBetween(p.R, truth);
        const double refit = regtest::rotAngleBetween(rig.core->frames[1].rotFit,
                                                      regrig::relative(T0, T1));
        std::printf("[ pair     ] %-34s matches %3d  pair error %.4f deg  refit error %.4f deg\n",
                    c.name, p.list.count, err, refit);
        EXPECT_LT(err, 0.1);
        EXPECT_LT(refit, 0.2);
        // The pair entered the match graph with its matches.
        const MatchGraphRec* g = static_cast<const MatchGraphRec*>(rig.core->matchGraph);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->pairs->count, 1);
        EXPECT_GE(g->pairs->rec[0].main->count, 6);
        EXPECT_EQ(rig.core->skipped[1], 0u);
    }
}

// A vertical sweep: the camera held on its side, the view moving along the
// image's y axis.
TEST(PairRegisterRendered, VerticalSweepPair) {
    if (kSlow) GTEST_SKIP() << "under the sanitizers the vertical pair with a face stands for it";
    const sweep::RgbImage* src = regrig::street();
    if (!src) GTEST_SKIP() << "no street photograph at " << regrig::streetPath();
    const int w = 1080, h = 1920;
    Rig rig(w, h, 7, kFov, 1);
    ASSERT_TRUE(rig.ok());
    Mat3 T0, T1;
    // The engine's field of view spans the longer side.
    const double fovShort = 2 * std::atan(w / (2 * focalOf(rig))) / regrig::kDeg;
    const double step = 22.5 * h / w * 0.5;
    const Grey g0 = regrig::render(src, w, h, fovShort, 60, 0.4, 90, &T0);
    const Grey g1 = regrig::render(src, w, h, fovShort, 60 + step, -0.3, 90.6, &T1);
    const Mat3 S1 = sensorOf(60 + step, -0.3, 90.6, 0.7, 0.3);
    // Offsets from the sensor: where frame 0's centre lies seen from frame 1.
    const Mat3 M = regrig::relative(S1, sensorOf(60, 0.4, 90, 0, 0));
    const double f = focalOf(rig);
    rig.setFrame(0, g0, sensorOf(60, 0.4, 90, 0, 0), 0, 0);
    rig.setFrame(1, g1, S1, static_cast<int>(f * M.m[2]), static_cast<int>(f * M.m[5]));
    ASSERT_EQ(rig.registerFrame(0), 0);
    ASSERT_EQ(rig.registerFrame(1), 0);
    const PairOut p = registerPair(rig, 0, 1);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.ok, 1u);
    const double err = regtest::rotAngleBetween(p.R, regrig::relative(T0, T1));
    std::printf("[ vertical ] matches %3d  pair error %.4f deg\n", p.list.count, err);
    EXPECT_LT(err, 0.1);
    EXPECT_EQ(rig.core->skipped[1], 0u);
}

// A vertical pair with a face in frame 0: the registration keeps away from
// it, and the face side fills the extra list from pairs clear of the face.
TEST(PairRegisterRendered, VerticalPairWithAFace) {
    const sweep::RgbImage* src = regrig::street();
    if (!src) GTEST_SKIP() << "no street photograph at " << regrig::streetPath();
    const int w = 1080, h = 1920;
    Rig rig(w, h, 7, kFov, 1);
    ASSERT_TRUE(rig.ok());
    const double fovShort = 2 * std::atan(w / (2 * focalOf(rig))) / regrig::kDeg;
    Mat3 T0, T1;
    const Grey g0 = regrig::render(src, w, h, fovShort, 60, 0.4, 90, &T0);
    const Grey g1 = regrig::render(src, w, h, fovShort, 80, -0.3, 90.6, &T1);
    const Mat3 S0 = sensorOf(60, 0.4, 90, 0, 0), S1 = sensorOf(80, -0.3, 90.6, 0.7, 0.3);
    const Mat3 M = regrig::relative(S1, S0);
    const double f = focalOf(rig);
    rig.setFrame(0, g0, S0, 0, 0);
    rig.setFrame(1, g1, S1, static_cast<int>(f * M.m[2]), static_cast<int>(f * M.m[5]));
    ASSERT_EQ(rig.registerFrame(0), 0);
    ASSERT_EQ(rig.registerFrame(1), 0);
    // A face near the left edge of frame 0 whose far side is that edge (code 3).
    FaceList* faces = rig.core->frames[0].faces;
    ASSERT_NE(faces, nullptr);
    faces->count = 1;
    faces->rects[0] = {100, 700, 400, 1000};
    faces->orientations[0] = 3;
    const PairOut p = registerPair(rig, 0, 1);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.ok, 1u);
    const double err = regtest::rotAngleBetween(p.R, regrig::relative(T0, T1));
    std::printf("[ face     ] matches %3d  pair error %.4f deg  extra %d\n", p.list.count, err,
                rig.core->frames[1].extraMatches[1].count);
    EXPECT_LT(err, 0.1);

    // The face-side matcher on the whole level images.
    const PlaneImage* a = rig.core->frames[0].pyramid[2];
    const PlaneImage* b = rig.core->frames[1].pyramid[2];
    fastSetMemMgr(nullptr);
    i32 na = 0, nb = 0;
    IPoint* ca = pairDetectAdaptive(a, 800, &na, 0, 0, {0, 0}, {0, 0}, nullptr);
    IPoint* cb = pairDetectAdaptive(b, 800, &nb, 0, 0, {0, 0}, {0, 0}, nullptr);
    fastClearMemMgr();
    ASSERT_GE(na, 6);
    ASSERT_GE(nb, 6);
    PairMatch* m = nullptr;
    i32 n = 0;
    const int rc = pairMatchDistMapFit(rig.core, &m, ca, cb, &na, &nb, &rig.core->frames[0],
                                       &rig.core->frames[1], a, b, 2, &n, 0, 0, 0, 1, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_GE(n, 6);
    i16* map = pairFaceDistanceMap(faces, 2, a->width, a->height, nullptr);
    ASSERT_NE(map, nullptr);
    for (i32 k = 0; k < n; ++k)
        EXPECT_GE(pairMapDistance(map, a->width, a->height, m[k].xA, m[k].yA), 20) << k;
    poolFree(nullptr, map);
    poolFree(rig.core->workPool, m);
    poolFree(nullptr, ca);
    poolFree(nullptr, cb);
}

// A whole sweep: every frame registered against its predecessor, the chain
// of refitted rotations stays on the truth.
TEST(PairRegisterRendered, SweepChainStaysOnTheTruth) {
    const sweep::RgbImage* src = regrig::street();
    if (!src) GTEST_SKIP() << "no street photograph at " << regrig::streetPath();
    const int n = kSlow ? 3 : 16;  // a full turn
    Rig rig(kW, kH, n < 7 ? 7 : n, kFov);
    ASSERT_TRUE(rig.ok());
    const double f = focalOf(rig);
    std::vector<Mat3> truth(n);
    for (int k = 0; k < n; ++k) {
        const double yaw = 40 + kStep * k, pitch = 1.2 * std::sin(0.9 * k),
                     roll = 0.8 * std::cos(1.3 * k);
        const Grey g = regrig::render(src, kW, kH, kFov, yaw, pitch, roll, &truth[k]);
        const double ey = 0.6 * std::sin(2.1 * k), ep = 0.3 * std::cos(1.7 * k);
        rig.setFrame(k, g, sensorOf(yaw, pitch, roll, ey, ep),
                     static_cast<int>(f * (yaw - 40 + ey) * regrig::kDeg),
                     static_cast<int>(-f * (pitch + ep) * regrig::kDeg));
        ASSERT_EQ(rig.registerFrame(k), 0) << k;
    }
    double worst = 0;
    for (int k = 1; k < n; ++k) {
        const double e = regtest::rotAngleBetween(rig.core->frames[k].rotFit,
                                                  regrig::relative(truth[0], truth[k]));
        const double pe = regtest::rotAngleBetween(regrig::relative(rig.core->frames[k - 1].rotFit,
                                                                    rig.core->frames[k].rotFit),
                                                   regrig::relative(truth[k - 1], truth[k]));
        std::printf("[ chain    ] frame %2d  error %.4f deg  step error %.4f deg\n", k, e, pe);
        worst = std::max(worst, e);
        EXPECT_EQ(rig.core->skipped[k], 0u) << k;
    }
    std::printf("[ chain    ] %d frames, worst error %.4f deg\n", n, worst);
    // Each step is measured to well under a tenth of a degree; along a
    // chain of single partners the small errors add up.
    EXPECT_LT(worst, 0.35);
}

#endif  // PLN_HAVE_SWEEP_RENDER

// Pairs that must be refused: the sensor puts them back to back, or they
// show a blank wall.
TEST(PairRegister, RefusesPairsWithoutCommonTexture) {
    struct Case {
        const char* name;
        double yaw1;  // sensor yaw of frame 1, degrees
        bool blank;
    };
    const Case cases[] = {
        {"no overlap", 180.0, false},
        {"blank wall", 20.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(480, 270, 7, kFov);
        ASSERT_TRUE(rig.ok());
        Grey g0 = c.blank ? regtest::makeGrey(480, 270, 150) : regtest::synthScene(480, 270, 3);
        Grey g1 = c.blank ? regtest::makeGrey(480, 270, 150) : regtest::synthScene(480, 270, 4);
        rig.setFrame(0, g0, regtest::rotAxisAngle(0, 1, 0, 0), 0, 0);
        rig.setFrame(1, g1, regtest::rotAxisAngle(0, 1, 0, c.yaw1),
                     static_cast<int>(focalOf(rig) * c.yaw1 * regrig::kDeg), 0);
        ASSERT_EQ(rig.registerFrame(0), 0);
        ASSERT_EQ(rig.registerFrame(1), 0);
        const PairOut p = registerPair(rig, 0, 1);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.ok, 0u);
        // The step chains the frame to its predecessor without matches.
        const MatchGraphRec* g = static_cast<const MatchGraphRec*>(rig.core->matchGraph);
        ASSERT_EQ(g->pairs->count, 1);
        EXPECT_EQ(g->pairs->rec[0].main->count, 0);
    }
}

namespace {

// Two frames cut from one textured scene, the second turned right by the
// angle that moves the view 400 pixels; the sensor agrees.
void shiftedPair(Rig& rig, int shift) {
    const Grey wide = regtest::synthScene(rig.w + shift, rig.h, 11);
    Grey a = regtest::makeGrey(rig.w, rig.h), b = regtest::makeGrey(rig.w, rig.h);
    for (int y = 0; y < rig.h; ++y)
        for (int x = 0; x < rig.w; ++x) {
            a.row(y)[x] = wide.at(x, y);
            b.row(y)[x] = wide.at(x + shift, y);
        }
    const double f = rig.core->focal;
    const double deg = std::atan(shift / f) / regrig::kDeg;
    rig.setFrame(0, a, regtest::rotAxisAngle(0, 1, 0, 0), 0, 0);
    rig.setFrame(1, b, regtest::rotAxisAngle(0, 1, 0, -deg), shift, 0);
}

}  // namespace

// The weak-registration flags belong to the frame: the step clears them
// before its pairs, a pair registration leaves them, and flags left by an
// earlier pair do not hand on a rotation that was not fitted to this pair.
TEST(PairRegister, WeakFlagsAreClearedOncePerFrame) {
    Rig rig(1280, 720, 7, kFov);
    ASSERT_TRUE(rig.ok());
    shiftedPair(rig, 400);
    ASSERT_EQ(rig.registerFrame(0), 0);
    rig.core->regWeak = rig.core->regWeakChecked = 1;
    ASSERT_EQ(rig.registerFrame(1), 0);
    EXPECT_EQ(rig.core->regWeak, 0u);
    EXPECT_EQ(rig.core->regWeakChecked, 0u);
    const PairOut fresh = registerPair(rig, 0, 1);
    ASSERT_EQ(fresh.ok, 1u);
    // Stale flags from an earlier pair of the same frame.
    rig.core->regWeak = rig.core->regWeakChecked = 1;
    rig.core->frames[1].relRot[0] = regtest::rotAxisAngle(1, 0, 0, 30);
    const PairOut again = registerPair(rig, 0, 1);
    EXPECT_EQ(rig.core->regWeak, 1u);
    EXPECT_EQ(rig.core->regWeakChecked, 1u);
    ASSERT_EQ(again.ok, 1u);
    EXPECT_LT(regtest::rotAngleBetween(again.R, fresh.R), 1e-9);
    // The record's rotation for the direction is put back.
    EXPECT_LT(regtest::rotAngleBetween(rig.core->frames[1].relRot[0],
                                       regtest::rotAxisAngle(1, 0, 0, 30)),
              1e-9);
}

// Every allocation of a level run that fails is reported as out of memory
// (or as a refusal where a stage may do without it), with nothing leaked;
// the corner list among them gives 4, not the too-few-corners code.
TEST(PairRegister, MemoryFailuresOfALevelRun) {
    Rig rig(640, 360, 7, kFov);
    ASSERT_TRUE(rig.ok());
    shiftedPair(rig, 200);
    ASSERT_EQ(rig.registerFrame(0), 0);
    ASSERT_EQ(rig.registerFrame(1), 0);
    const i32 j = 0;
    ASSERT_EQ(pairRegisterLevel(&j, 1, 2, 1, nullptr, rig.core, 0), 0);
    const i32 want = rig.core->frames[1].matchHalf[0].count;
    ASSERT_GE(want, 6);
    // The descriptor context keeps tables between runs: each run makes its own.
    auto dropOrb = [&rig] {
        OrbCtx* orb = static_cast<OrbCtx*>(rig.core->orbContext);
        orbDestroy(&orb);
        rig.core->orbContext = nullptr;
    };
    dropOrb();
    const int64_t live = VzTestLiveCount(nullptr);
    int nomem = 0;
    const int step = kSlow ? 5 : 1;
    for (int nth = 1; nth <= 400; nth += step) {
        VzTestFailNthAlloc(nth);
        const int rc = pairRegisterLevel(&j, 1, 2, 1, nullptr, rig.core, 0);
        VzTestFailNthAlloc(0);
        dropOrb();
        EXPECT_TRUE(rc == 0 || rc == 4 || rc == 0x7002) << nth << " " << rc;
        EXPECT_EQ(VzTestLiveCount(nullptr), live) << nth;
        if (rc == 4) ++nomem;
    }
    EXPECT_GT(nomem, 0);

    // The adaptive detector tells a corner list it could not allocate from
    // an empty one.
    const PlaneImage* g = rig.core->frames[0].pyramid[2];
    bool sawNoMem = false;
    fastSetMemMgr(nullptr);
    for (int nth = 1; nth <= 40; ++nth) {
        int status = -1, n = -1;
        VzTestFailNthAlloc(nth);
        IPoint* p = pairDetectAdaptive(g, 800, &n, 1, 0, {0, 0}, {0, 0}, nullptr, &status);
        VzTestFailNthAlloc(0);
        if (status == 4) {
            sawNoMem = true;
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(n, 0);
        }
        poolFree(nullptr, p);
    }
    fastClearMemMgr();
    EXPECT_TRUE(sawNoMem);
}

// Corners found cell by cell over the overlap grid: every cell keeps at most
// its share of the budget, the grids stay in the records only when asked.
TEST(PairOverlapFeatures, CellDetectionAndGrids) {
    Rig rig(1280, 720, 7, kFov);
    ASSERT_TRUE(rig.ok());
    shiftedPair(rig, 400);
    ASSERT_EQ(rig.registerFrame(0), 0);
    ASSERT_EQ(rig.registerFrame(1), 0);
    SweepCore* core = rig.core;
    for (int budget : {1200, 300}) {
        SCOPED_TRACE(budget);
        IPoint *cj = nullptr, *ci = nullptr;
        i32 nj = 0, ni = 0;
        ASSERT_EQ(pairOverlapFeatures(nullptr, core, 0, 1, 6, 0, budget, 2, 0, 1, 1, &cj, &nj, &ci,
                                      &ni, nullptr, nullptr),
                  0);
        const SweepFrameRec& ri = core->frames[1];
        const SweepFrameRec& rj = core->frames[0];
        ASSERT_GT(ri.gridCells, 0);
        ASSERT_GT(rj.gridCells, 0);
        EXPECT_EQ(ri.gridRows, rj.gridRows);  // the same rows across a horizontal sweep
        const int cap = 20 * ri.gridCells > budget ? 20 : budget / ri.gridCells;
        EXPECT_GE(ni, 6);
        EXPECT_GE(nj, 6);
        EXPECT_LE(ni, cap * ri.gridCells);
        // Each corner lies in a cell of its frame's grid, no cell over its cap.
        for (int side = 0; side < 2; ++side) {
            const SweepFrameRec& r = side ? ri : rj;
            const IPoint* p = side ? ci : cj;
            const i32 n = side ? ni : nj;
            std::vector<int> per(static_cast<size_t>(r.gridCells), 0);
            for (i32 k = 0; k < n; ++k) {
                int cell = -1;
                for (int c = 0; c < r.gridCells && cell < 0; ++c) {
                    const IRect& q = r.gridCellRects[c];
                    if (p[k].x >= q.left && p[k].x < q.right && p[k].y >= q.top &&
                        p[k].y < q.bottom)
                        cell = c;
                }
                ASSERT_GE(cell, 0) << side << " " << k;
                ++per[static_cast<size_t>(cell)];
            }
            for (int c : per) EXPECT_LE(c, cap);
        }
        poolFree(nullptr, cj);
        poolFree(nullptr, ci);
    }
    // Grid mode keeps the grids; without keep they are freed.
    EXPECT_EQ(pairOverlapFeatures(nullptr, core, 0, 1, 6, 0, 1200, 2, 0, 0, 1, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(core->frames[1].gridCellRects, nullptr);
    EXPECT_EQ(core->frames[0].gridColCuts, nullptr);
    // A frame without texture: too few corners.
    Rig blank(1280, 720, 7, kFov);
    ASSERT_TRUE(blank.ok());
    shiftedPair(blank, 400);
    blank.setFrame(1, regtest::makeGrey(1280, 720, 90), regtest::rotAxisAngle(0, 1, 0, -15), 400,
                   0);
    ASSERT_EQ(blank.registerFrame(0), 0);
    ASSERT_EQ(blank.registerFrame(1), 0);
    IPoint *cj = nullptr, *ci = nullptr;
    i32 nj = 0, ni = 0;
    EXPECT_EQ(pairOverlapFeatures(nullptr, blank.core, 0, 1, 6, 0, 1200, 2, 0, 0, 1, &cj, &nj, &ci,
                                  &ni, nullptr, nullptr),
              0x7002);
    EXPECT_EQ(ci, nullptr);
    EXPECT_EQ(cj, nullptr);
}

// The step's bookkeeping when a partner cannot be registered: chained to
// the predecessor with an empty list, marked skipped only without strict;
// a three-frame sweep falls back to frame 0 as partner.
TEST(FrameRegister, RefusedPartnersAndThreeFrameSweeps) {
    struct Case {
        const char* name;
        int maxFrames;
        u64 strict;
        bool wantSkipped;
    };
    const Case cases[] = {
        {"strict sweep", 7, 1, false},
        {"loose sweep", 7, 0, true},
        {"three frames", 3, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(480, 270, c.maxFrames, kFov);
        ASSERT_TRUE(rig.ok());
        rig.core->strict = c.strict;
        const Grey g = regtest::synthScene(480, 270, 5);
        rig.setFrame(0, g, regtest::rotAxisAngle(0, 1, 0, 0), 0, 0);
        rig.setFrame(1, regtest::makeGrey(480, 270, 100), regtest::rotAxisAngle(0, 1, 0, -170),
                     2000, 0);
        ASSERT_EQ(rig.registerFrame(0), 0);
        // The first frame: identity, a node, no pairs.
        EXPECT_LT(regtest::rotAngleBetween(rig.core->frames[0].rotFit,
                                           regtest::rotAxisAngle(0, 1, 0, 0)),
                  1e-12);
        const MatchGraphRec* g0 = static_cast<const MatchGraphRec*>(rig.core->matchGraph);
        ASSERT_NE(g0, nullptr);
        EXPECT_EQ(g0->frames->count, 1);
        EXPECT_EQ(g0->pairs->count, 0);
        ASSERT_EQ(rig.registerFrame(1), 0);
        EXPECT_EQ(rig.core->skipped[1] != 0, c.wantSkipped);
        ASSERT_EQ(g0->pairs->count, 1);
        EXPECT_EQ(g0->pairs->rec[0].a, 0);
        EXPECT_EQ(g0->pairs->rec[0].b, 1);
        EXPECT_EQ(g0->pairs->rec[0].main->count, 0);
        // The frame keeps the sensor's step from its predecessor.
        EXPECT_LT(regtest::rotAngleBetween(rig.core->frames[1].rotFit,
                                           regtest::rotAxisAngle(0, 1, 0, -170)),
                  1e-9);
    }
}
