// Region proposal: anchors of known values, the sort's order and depth,
// NMS, the refusals, the output's row capacity and a network.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "tq_kernel_util.h"
#include "tq_layer_net.h"

using tqk::Map;

namespace {

struct Prop {
    std::vector<float> ratios, scales;
    int stride = 16, base = 16, pre = 0, post = 10, minSize = 0;
    float nms = 0.7f;
    TQPROPOSALPARAM rec() {
        TQPROPOSALPARAM r{};
        r.iFeatStride = stride;
        r.iBaseSize = base;
        r.iPreNmsTopN = pre;
        r.iPostNmsTopN = post;
        r.iMinSize = minSize;
        r.fNmsThresh = nms;
        r.stRatios = tqk::vecOf(ratios);
        r.stScales = tqk::vecOf(scales);
        return r;
    }
};

// Scores, zero deltas and image information for A anchors on an H x W grid.
struct Inputs {
    Map scores, deltas, info;
    Inputs(int A, int H, int W, float ih = 1000, float iw = 1000, float scale = 1)
        : scores(Map::img(2 * A, H, W)), deltas(Map::img(4 * A, H, W)), info(Map::vec(3)) {
        scores.fill(A * 7 + H, 1.0f);
        for (size_t i = 0; i < deltas.n; ++i) deltas.buf[i] = 0.0f;
        info.buf[0] = ih;
        info.buf[1] = iw;
        info.buf[2] = scale;
    }
};

std::vector<float> rowsOf(const Map& out, const TQTENSOR& t) {
    return std::vector<float>(out.buf.get(), out.buf.get() + 4 * t.iImgHgt);
}

TEST(TqProposal, AnchorsOfKnownValues) {
    struct Case {
        float ratio, scale;
        std::vector<float> box;
    };
    // (-84, -40, 100, 56) and (0, 0, 16, 16) and (2.5, -3, 13.5, 19) before clipping at 0.
    const Case cases[] = {{0.5f, 8.0f, {0, 0, 100, 56}},
                          {1.0f, 1.0f, {0, 0, 16, 16}},
                          {2.0f, 1.0f, {2.5f, 0, 13.5f, 19}}};
    for (const Case& k : cases) {
        Prop p;
        p.ratios = {k.ratio};
        p.scales = {k.scale};
        Inputs in(1, 1, 1);
        Map out = Map::mat(10, 4);
        TQPROPOSALPARAM r = p.rec();
        TQTENSOR o = out.t;
        ASSERT_EQ(tqProposal(&in.scores.t, &in.deltas.t, &in.info.t, &r, &o), 0);
        ASSERT_EQ(o.iImgHgt, 1);
        EXPECT_EQ(o.iImgWth, 4);
        EXPECT_EQ(o.iImgPitch, 4);
        EXPECT_EQ(rowsOf(out, o), k.box) << k.ratio;
    }
}

TEST(TqProposal, ZeroDeltasShiftAnchorsByTheStride) {
    Prop p;
    p.ratios = {1.0f};
    p.scales = {1.0f};
    p.nms = 2.0f;  // keep everything
    p.post = 100;
    Inputs in(1, 2, 3);
    // Scores descending in grid order, so the rows come out in grid order.
    for (int k = 0; k < 6; ++k) in.scores.buf[in.scores.t.iImgPitch + k] = 1.0f - 0.1f * float(k);
    Map out = Map::mat(100, 4);
    TQPROPOSALPARAM r = p.rec();
    TQTENSOR o = out.t;
    ASSERT_EQ(tqProposal(&in.scores.t, &in.deltas.t, &in.info.t, &r, &o), 0);
    ASSERT_EQ(o.iImgHgt, 6);
    for (int k = 0; k < 6; ++k) {
        float x = 16.0f * float(k % 3), y = 16.0f * float(k / 3);
        EXPECT_EQ(out.buf[4 * k], x);
        EXPECT_EQ(out.buf[4 * k + 1], y);
        EXPECT_EQ(out.buf[4 * k + 2], x + 16);
        EXPECT_EQ(out.buf[4 * k + 3], y + 16);
    }
}

TEST(TqProposal, SortOrders) {
    struct Case {
        std::vector<float> scores;
        std::vector<int> order;
    };
    const Case cases[] = {{{0.9f, 0.5f, 0.9f, 0.1f, 0.5f}, {2, 0, 4, 1, 3}},
                          {{0.3f, 0.3f, 0.3f}, {2, 1, 0}},
                          {{0.1f, 0.2f, 0.3f, 0.4f}, {3, 2, 1, 0}}};
    for (const Case& k : cases) {
        std::vector<float> s = k.scores, b(4 * s.size());
        for (size_t i = 0; i < b.size(); ++i) b[i] = float(i / 4);
        tqSortProposal(b.data(), s.data(), 0, int(s.size()) - 1);
        for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(b[4 * i], float(k.order[i])) << i;
    }
    float none = 1.0f, nb[4] = {};
    tqSortProposal(nb, &none, 0, -1);  // empty: nothing happens
    tqSortProposal(nb, &none, 3, 1);
    EXPECT_EQ(none, 1.0f);
}

TEST(TqProposal, SortOfManyCandidatesMatchesAReferenceOrder) {
    // Ascending, descending, equal and sawtooth runs of 2^20 scores: every
    // result is non-increasing and keeps each box with its score.
    const int n = 1 << 20;
    for (int pattern = 0; pattern < 4; ++pattern) {
        std::vector<float> s(n), b(4 * size_t(n));
        for (int i = 0; i < n; ++i) {
            s[i] = pattern == 0   ? float(i)
                   : pattern == 1 ? float(n - i)
                   : pattern == 2 ? 1.0f
                                  : float(i % 1000);
            for (int q = 0; q < 4; ++q) b[4 * size_t(i) + q] = s[i];
        }
        tqSortProposal(b.data(), s.data(), 0, n - 1);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(b[4 * size_t(i)], s[i]);
            if (i) {
                ASSERT_GE(s[i - 1], s[i]) << pattern;
            }
        }
    }
}

TEST(TqProposal, NmsOverlaps) {
    // Two anchors of one cell: ratio 1 at scales 1 and 1, exact duplicates.
    Prop p;
    p.ratios = {1.0f};
    p.scales = {1.0f, 1.0f};
    Inputs in(2, 1, 1);
    Map out = Map::mat(10, 4);
    for (float thr : {0.7f, 1.0f}) {
        p.nms = thr;
        TQPROPOSALPARAM r = p.rec();
        TQTENSOR o = out.t;
        ASSERT_EQ(tqProposal(&in.scores.t, &in.deltas.t, &in.info.t, &r, &o), 0);
        EXPECT_EQ(o.iImgHgt, thr < 1.0f ? 1 : 2) << thr;
    }
    // Neighbouring cells at stride 16 of 16-wide anchors share one column:
    // overlap 17 / (289 + 289 - 17), kept at 0.05, suppressed at 0.01.
    p.scales = {1.0f};
    Inputs two(1, 1, 2);
    for (float thr : {0.05f, 0.01f}) {
        p.nms = thr;
        TQPROPOSALPARAM r = p.rec();
        TQTENSOR o = out.t;
        ASSERT_EQ(tqProposal(&two.scores.t, &two.deltas.t, &two.info.t, &r, &o), 0);
        EXPECT_EQ(o.iImgHgt, thr > 0.03f ? 2 : 1) << thr;
    }
}

TEST(TqProposal, LimitsAndEmptyResults) {
    Prop p;
    p.ratios = {0.5f, 1.0f, 2.0f};
    p.scales = {1.0f, 2.0f};
    p.nms = 2.0f;
    Inputs in(6, 3, 4, 200, 300);
    struct Case {
        int pre, post, minSize, cap, rows;
    };
    const Case cases[] = {
        {0, 100, 0, 100, 72},    // all candidates
        {10, 100, 0, 100, 10},   // pre-NMS limit
        {0, 5, 0, 100, 5},       // post-NMS limit
        {0, 0, 0, 100, 0},       // post 0
        {0, 100, 0, 7, 7},       // the output holds 7 rows only
        {0, 100, 1000, 100, 0},  // no box passes the size filter
        {0, -3, 0, 100, 0},      // negative post limit: no rows
    };
    for (const Case& k : cases) {
        p.pre = k.pre;
        p.post = k.post;
        p.minSize = k.minSize;
        Map out = Map::mat(k.cap, 4);
        TQPROPOSALPARAM r = p.rec();
        TQTENSOR o = out.t;
        ASSERT_EQ(tqProposal(&in.scores.t, &in.deltas.t, &in.info.t, &r, &o), 0);
        EXPECT_EQ(o.iImgHgt, k.rows) << k.pre << " " << k.post << " " << k.cap;
        EXPECT_EQ(o.iImgPitch, 4 * k.rows);
        if (k.rows < k.cap) {
            EXPECT_EQ(out.buf[4 * k.rows], -777.0f);
        }
    }
}

TEST(TqProposal, Refusals) {
    Prop p;
    p.ratios = {1.0f};
    p.scales = {1.0f};
    Inputs in(1, 2, 2);
    Map out = Map::mat(4, 4);
    TQPROPOSALPARAM r = p.rec();
    EXPECT_EQ(tqProposal(nullptr, &in.deltas.t, &in.info.t, &r, &out.t), 882);
    EXPECT_EQ(tqProposal(&in.scores.t, &in.deltas.t, &in.info.t, nullptr, &out.t), 882);
    TQTENSOR nd = in.info.t;
    nd.pfImgData = nullptr;
    EXPECT_EQ(tqProposal(&in.scores.t, &in.deltas.t, &nd, &r, &out.t), 883);
    Map wide = Map::img(4, 2, 2);  // 2A + 2 channels
    EXPECT_EQ(tqProposal(&wide.t, &in.deltas.t, &in.info.t, &r, &out.t), 884);
    Map otherGrid = Map::img(4, 3, 2);
    EXPECT_EQ(tqProposal(&in.scores.t, &otherGrid.t, &in.info.t, &r, &out.t), 884);
    EXPECT_EQ(out.buf[0], -777.0f);
}

// The input carries scores (2A planes), deltas (4A) and the image information
// (first three values of the last plane), cut apart by a slice.
std::string propText(int outRows, int post) {
    return "input data 1@7x4x4\n"
           "slice in=1@7x4x4 out=2@2x4x4,3@4x4x4,4@1x4x4 iAxis=768\n"
           "proposal iFeatStride=8 iBaseSize=8 iPreNmsTopN=20 iPostNmsTopN=" +
           std::to_string(post) +
           " fNmsThresh=0.5 iMinSize=2 iRatios=1 iScales=1 in=2@2x4x4,3@4x4x4,4@1x4x4 out=5@" +
           std::to_string(outRows) +
           "x4 blob=i1,f1,i1,f1\n"
           "output prob 5\n";
}

TEST(TqProposalNet, FuzzSeedShapeRuns) {
    std::vector<float> x = tqn::pattern(13 * 16, 0.5f, 2);
    x[12 * 16] = x[12 * 16 + 1] = 64;
    x[12 * 16 + 2] = 1;
    std::vector<float> y;
    EXPECT_EQ(
        tqn::runNet("input data 1@13x4x4\n"
                    "slice in=1@13x4x4 out=2@4x4x4,3@8x4x4,4@1x4x4 iAxis=768\n"
                    "proposal iFeatStride=8 iBaseSize=8 iPreNmsTopN=20 iPostNmsTopN=6 "
                    "fNmsThresh=0.5 iMinSize=2 iRatios=2 iScales=1 in=2@4x4x4,3@8x4x4,4@1x4x4 "
                    "out=5@6x4 blob=i2,f0.5,f2,i1,f2\noutput prob 5\n",
                    13, 4, 4, x, 1, 6, 4, &y),
        0);
}

TEST(TqProposalNet, RunsInANetwork) {
    std::vector<float> x = tqn::pattern(7 * 16, 0.5f, 6);
    x[6 * 16 + 0] = 32;  // image height
    x[6 * 16 + 1] = 32;  // image width
    x[6 * 16 + 2] = 1;   // scale
    std::vector<float> y;
    ASSERT_EQ(tqn::runNet(propText(6, 6), 7, 4, 4, x, 1, 6, 4, &y), 0);
    // The same through the kernel on the sliced planes.
    Map sc = Map::img(2, 4, 4), dl = Map::img(4, 4, 4), info = Map::vec(3), out = Map::mat(6, 4);
    std::copy(x.begin(), x.begin() + 32, sc.buf.get());
    std::copy(x.begin() + 32, x.begin() + 96, dl.buf.get());
    std::copy(x.begin() + 96, x.begin() + 99, info.buf.get());
    Prop p;
    p.ratios = {1.0f};
    p.scales = {1.0f};
    p.stride = p.base = 8;
    p.pre = 20;
    p.post = 6;
    p.minSize = 2;
    p.nms = 0.5f;
    TQPROPOSALPARAM r = p.rec();
    TQTENSOR o = out.t;
    ASSERT_EQ(tqProposal(&sc.t, &dl.t, &info.t, &r, &o), 0);
    ASSERT_GT(o.iImgHgt, 0);
    EXPECT_EQ(std::vector<float>(y.begin(), y.begin() + 4 * o.iImgHgt), rowsOf(out, o));
    // An output reference with fewer rows than the post-NMS limit is refused at build.
    TQNNNET* net = nullptr;
    EXPECT_EQ(tqt::build(tqt::compileOk(propText(5, 6)), &net), TQ_ERR_MODEL);
}

}  // namespace
