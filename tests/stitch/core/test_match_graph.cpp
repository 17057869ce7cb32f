/*
 * Builds a small match graph from synthetic matches and checks its bookkeeping, then checks the
 * rule that accepts or rejects a measured rotation between two frames. The matches come from
 * projecting a grid of points through a known rotation, so a fit has an exact answer to be held
 * against. A pair takes effect only when both its frames have nodes, so nodes go in first, then
 * pairs, then the fits. The last test fills a sweep core by hand and calls the rule directly,
 * without running a sweep.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geom.h"
#include "stitch/core/sweep.h"
#include <memory>
#include "stitch/core/match_graph.h"
#include "../register/regtest.h"

namespace {

const double kF = 1000;
const int kW = 1920, kH = 1080;

Mat3 ident() {
    Mat3 m;
    mat3Identity(&m);
    return m;
}

// Level-2 matches of frame a (identity) and frame b turned by R: A then B.
PairMatchList sceneList(const Mat3& R) {
    PairMatchList l = {};
    const double c[2] = {(kW - 1) / 2.0, (kH - 1) / 2.0};
    for (int y = 20; y < 260 && l.count < PAIR_MATCH_MAX; y += 40)
        for (int x = 20; x < 460 && l.count < PAIR_MATCH_MAX; x += 40) {
            // Level-2 pixel x stands for full-size pixel 4 * x and the camera looks along -z, so
            // grid point (20, 20) becomes the ray (-879.5, -459.5, -1000).
            double v[3] = {x * 4.0 - c[0], y * 4.0 - c[1], -kF}, w[3];
            vec3Normalize(v);
            mat3MulVec(w, &R, v);
            // v has length 1, so this drops rays more than about 84 degrees off the axis, where
            // the division by -w[2] below would blow up or mirror the point.
            if (w[2] > -0.1) continue;
            const double px = w[0] / -w[2] * kF + c[0], py = w[1] / -w[2] * kF + c[1];
            if (px < 0 || py < 0 || px >= kW || py >= kH) continue;
            l.entries[l.count++] = {static_cast<i32>(std::lround(px / 4)),
                                    static_cast<i32>(std::lround(py / 4)), x, y};
        }
    return l;
}

}  // namespace

TEST(MatchGraph, AddFitRemove) {
    MatchGraphRec* g = matchGraphCreate(nullptr);
    ASSERT_NE(g, nullptr);
    const Mat3 I = ident();
    const Mat3 R = regtest::rotAxisAngle(0.05, 1, 0.02, 12.0);
    ASSERT_EQ(matchGraphAddNode(g, nullptr, 0, 0, &I, &I, kW, kH, kF), 0);
    ASSERT_EQ(matchGraphAddNode(g, nullptr, 1, 1, &I, &R, kW, kH, kF), 0);
    Mat3 out = I;
    EXPECT_EQ(matchGraphFitFrameStore(g, 1, &out), 0);  // no pairs yet
    PairMatchList l1 = sceneList(R), l2 = {};
    ASSERT_GT(l1.count, 20);
    const double res = 0.5;
    matchGraphAddPair(g, 0, 1, 1, &R, &res, &l1, &l2);
    matchGraphAddPair(g, 0, 7, 1, &R, &res, &l1, &l2);  // no node 7: nothing
    ASSERT_EQ(g->pairs->count, 1);
    ASSERT_EQ(g->frames->nodes[0]->edgeCount, 1);
    ASSERT_EQ(g->frames->nodes[1]->edgeCount, 1);
    // Node 1 is the pair's second frame, so its edge carries side 2 and the inverse rotation.
    EXPECT_EQ(g->frames->nodes[1]->edges[0].side, 2);
    EXPECT_NEAR(g->frames->nodes[1]->edges[0].rel.m[1], R.m[3], 1e-15);  // transpose

    ASSERT_EQ(matchGraphFitFrameStore(g, 1, &out), 1);
    // The list holds whole level-2 pixels, so a point can be 2 full-size pixels off per axis,
    // about 0.11 degrees at focal 1000. The bound has to leave room for that rounding.
    EXPECT_LT(regtest::rotAngleBetween(out, R), 0.3);
    EXPECT_LT(regtest::rotAngleBetween(g->frames->nodes[1]->refRot, R), 0.3);
    Mat3 chk = I;
    // This fit records its result in checkRot, while the storing fit above writes refRot.
    ASSERT_EQ(matchGraphFitFrame(g, 1, &chk), 1);
    EXPECT_LT(regtest::rotAngleBetween(g->frames->nodes[1]->checkRot, R), 0.3);

    // An empty main list is recorded as a pair but gives no adjacency.
    PairMatchList empty = {};
    matchGraphAddPair(g, 0, 1, 1, &R, &res, &empty, &l2);
    EXPECT_EQ(g->pairs->count, 2);
    EXPECT_EQ(g->frames->nodes[0]->edgeCount, 1);

    matchGraphRemovePairs(g, 1);
    EXPECT_EQ(g->pairs->count, 0);
    EXPECT_EQ(g->frames->nodes[0]->edgeCount, 0);
    EXPECT_EQ(g->frames->nodes[1]->edgeCount, 0);
    matchGraphRemoveFrame(g, 1);
    EXPECT_EQ(g->frames->count, 1);
    EXPECT_EQ(matchGraphFitFrame(g, 1, &chk), 0);  // missing node
    matchGraphAddPair(g, 0, 1, 1, &R, &res, &l1, &l2);
    matchGraphDestroy(&g);
    EXPECT_EQ(g, nullptr);
    // Destroying through a pointer that is already null must be harmless.
    matchGraphDestroy(&g);
}

TEST(MatchGraph, CapacityLimitsDropSilently) {
    MatchGraphRec* g = matchGraphCreate(nullptr);
    ASSERT_NE(g, nullptr);
    const Mat3 I = ident();
    for (int k = 0; k < MATCH_GRAPH_NODES; ++k)
        ASSERT_EQ(matchGraphAddNode(g, nullptr, 0, k, &I, &I, kW, kH, kF), 0);
    EXPECT_EQ(matchGraphAddNode(g, nullptr, 0, 100, &I, &I, kW, kH, kF), 1);
    PairMatchList l = {};
    // One zeroed entry is enough to make the list non-empty, which is what gives a pair its edges.
    l.count = 1;
    // Twelve pairs all meet at node 0. Its edge list stops at the limit while the pair list goes
    // on growing to 12.
    for (int k = 0; k < 12; ++k) matchGraphAddPair(g, 0, 1 + k, 1, &I, nullptr, &l, &l);
    EXPECT_EQ(g->frames->nodes[0]->edgeCount, MATCH_GRAPH_EDGES);
    EXPECT_EQ(g->pairs->count, 12);
    // Repeats of one pair are stored again each time, so these calls run 5 past the pair limit.
    for (int k = 12; k < MATCH_GRAPH_PAIRS + 5; ++k)
        matchGraphAddPair(g, 2, 3, 1, &I, nullptr, &l, &l);
    EXPECT_EQ(g->pairs->count, MATCH_GRAPH_PAIRS);
    matchGraphDestroy(&g);  // ASan: every copy freed
}

TEST(PairConsistent, CentreDirectionAndRingRules) {
    std::unique_ptr<SweepCore> core(new SweepCore());
    std::unique_ptr<SweepFrameRec[]> frames(new SweepFrameRec[2]());
    std::unique_ptr<SweepFrameWork[]> work(new SweepFrameWork[2]());
    // Sixteen bytes back a 1920 x 1080 record, so the rule may use the image's size but not its
    // pixels.
    std::vector<u8> px(16);
    PlaneImage img = {};
    img.width = kW;
    img.height = kH;
    img.plane[0] = px.data();
    core->frames = frames.get();
    core->frameWork = work.get();
    core->frameImages[1] = &img;
    core->focal = kF;
    core->vertical = 0;
    core->grid.sideRings = 1;
    const Mat3 I = ident();
    using regtest::rotAxisAngle;
    const Mat3 yaw = rotAxisAngle(0, 1, 0, 10);
    // Taking the matrices by value lets temporaries be passed on to mat3Mul, which wants
    // addresses.
    auto mul = [](Mat3 a, Mat3 b) { return mat3Mul(&a, &b); };
    const struct {
        Mat3 initI, R;
        int ring, want;
    } cases[] = {
        {yaw, yaw, 1, 1},                                              // as predicted
        {yaw, mul(yaw, rotAxisAngle(1, 0, 0, 5)), 1, 1},               // pitch 87 px off
        {yaw, mul(yaw, rotAxisAngle(1, 0, 0, 15)), 1, 0},              // 268 px > H / 5
        {I, rotAxisAngle(0, 0, 1, 10), 1, 1},                          // roll 10: direction ok
        {I, rotAxisAngle(0, 0, 1, 20), 1, 0},                          // sin 20 > sin 15
        {rotAxisAngle(0, 0, 1, 16), rotAxisAngle(0, 0, 1, 16), 1, 1},  // middle ring
        {rotAxisAngle(0, 0, 1, 16), rotAxisAngle(0, 0, 1, 16), 2, 0},  // beside it: tips over
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        // With frame 0 at the identity, initI is itself the predicted relative rotation that R is
        // compared with.
        frames[0].initRot = I;
        frames[1].initRot = cases[k].initI;
        work[1].ring = cases[k].ring;
        EXPECT_EQ(pairConsistent(core.get(), &cases[k].R, 0, 1), cases[k].want) << k;
    }
    // The rotation that passed as case 0 is refused once frame 1 has no image.
    core->frameImages[1] = nullptr;
    EXPECT_EQ(pairConsistent(core.get(), &cases[0].R, 0, 1), 0);
}
