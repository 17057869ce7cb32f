// Whole networks of the detector's and the verifier's shapes: they run end to
// end on the engine, and agree with OpenCV's DNN module built from the same
// layers and weights when it is found at build time.
//
// Known differences, all within the tolerances below:
// - summation orders: our convolutions and fully connected layer add in their
//   own fixed orders, OpenCV in its blocked, fused multiply-add orders;
// - the softmax takes a four-lane polynomial exponential for whole groups of
//   four (relative error about 1e-7), OpenCV the library one;
// - prior centres step by repeated addition, OpenCV multiplies;
// - detection decoding multiplies in another association and takes the size
//   exponential in double precision;
// - rows: ours are sorted by score over all classes and rows past the kept
//   ones are cleared; OpenCV writes its rows class by class and 7 values a row
//   (image index first). Rows are therefore matched as sets.
// Tolerances (measured differences are 10 to 20 times smaller): maps within
// 1e-5 of their largest magnitude, scores within 1e-6, box corners within
// 1e-5 (fractions of the image).
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tq_face_nets.h"
#include "tq_test_util.h"

#if PLN_HAVE_OPENCV_DNN
#include "tq_face_nets_cv.h"
#endif

namespace {

const float kDetMeans[3] = {104, 117, 123}, kDetNorms[3] = {1, 1, 1};
const float kClsMeans[1] = {128}, kClsNorms[1] = {0.0078125f};

std::vector<float> pixels(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(0, 255);
    std::vector<float> v(n);
    for (float& x : v) x = float(u(rng));
    return v;
}

// Engine forward of a graph: outputs in the graph's order, or empty on failure.
std::vector<std::vector<float>> runEngine(const tqf::Graph& g, const float* means,
                                          const float* norms, std::vector<float> input) {
    tqc::Model m = tqt::compileOk(g.text());
    std::vector<TQINPIMGINF> inf = {tqt::inputInf("data", 16, 1, means, 1, norms)};
    TQNNNET* net = nullptr;
    EXPECT_EQ(tqt::build(m, &net, inf), 0);
    if (!net) return {};
    const tqf::Node& in = g.nodes[size_t(g.inputNode)];
    TQNETIMG img = tqt::netImg("data", in.c, in.h, in.w, input.data());
    std::vector<std::vector<float>> outs(g.outputs.size());
    std::vector<TQNETIMG> oi;
    for (size_t i = 0; i < g.outputs.size(); ++i) {
        const tqf::Node& o = g.nodes[size_t(g.outputs[i].second)];
        outs[i].assign(g.count(g.outputs[i].second), -9.0f);
        oi.push_back(tqt::netImg(g.outputs[i].first.c_str(), o.c, o.h, o.w, outs[i].data()));
    }
    const i32 r = tqNetForward(1, &img, 0, net, i32(oi.size()), oi.data());
    EXPECT_EQ(r, 0);
    tqReleaseNet(&net);
    if (r != 0) return {};
    return outs;
}

struct Row {
    float label, score, x1, y1, x2, y2;
};

std::vector<Row> rowsOf(const std::vector<float>& det) {
    std::vector<Row> rows;
    for (size_t i = 0; i + 6 <= det.size(); i += 6)
        rows.push_back({det[i], det[i + 1], det[i + 2], det[i + 3], det[i + 4], det[i + 5]});
    return rows;
}

TEST(TqFaceNets, DetectorShapeRunsToScoredRows) {
    tqf::Graph g = tqf::detectorNet(7);
    auto outs = runEngine(g, kDetMeans, kDetNorms, pixels(3 * 192 * 192, 11));
    ASSERT_EQ(outs.size(), 4u);
    std::vector<Row> rows = rowsOf(outs[0]);
    ASSERT_EQ(rows.size(), 200u);
    // Every class passes the threshold somewhere, so all 200 rows are kept:
    // labels of the four face classes, scores falling, boxes of positive size.
    int written = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (r.score == 0.0f) break;
        ++written;
        EXPECT_TRUE(r.label == 1 || r.label == 2 || r.label == 3 || r.label == 4) << i;
        EXPECT_GT(r.score, 0.1f) << i;
        EXPECT_LE(r.score, 1.0f) << i;
        if (i) {
            EXPECT_LE(r.score, rows[i - 1].score) << i;
        }
        EXPECT_LT(r.x1, r.x2) << i;
        EXPECT_LT(r.y1, r.y2) << i;
    }
    EXPECT_EQ(written, 200);
    // The priors: 2673 of them, variances 0.1, 0.1, 0.2, 0.2.
    ASSERT_EQ(outs[3].size(), 2u * 4 * 2673);
    for (size_t i = 0; i < 4 * 2673; i += 4) {
        EXPECT_EQ(outs[3][4 * 2673 + i], 0.1f);
        EXPECT_EQ(outs[3][4 * 2673 + i + 3], 0.2f);
    }
    // Each prior's five probabilities sum to 1.
    ASSERT_EQ(outs[2].size(), 5u * 2673);
    double worst = 0;
    for (size_t p = 0; p < 2673; ++p) {
        double s = 0;
        for (int c = 0; c < 5; ++c) s += outs[2][5 * p + c];
        worst = std::max(worst, std::fabs(s - 1.0));
    }
    EXPECT_LT(worst, 1e-5);
}

TEST(TqFaceNets, VerifierShapeRunsToTwoProbabilities) {
    tqf::Graph g = tqf::verifierNet(3);
    auto outs = runEngine(g, kClsMeans, kClsNorms, pixels(64 * 64, 5));
    ASSERT_EQ(outs.size(), 1u);
    ASSERT_EQ(outs[0].size(), 2u);
    EXPECT_GT(outs[0][0], 0.0f);
    EXPECT_GT(outs[0][1], 0.0f);
    EXPECT_NEAR(outs[0][0] + outs[0][1], 1.0f, 1e-6f);
}

#if PLN_HAVE_OPENCV_DNN

// Largest difference over the largest magnitude of the reference.
double relDiff(const std::vector<float>& ours, const cv::Mat& ref) {
    const float* r = ref.ptr<float>();
    EXPECT_EQ(size_t(ref.total()), ours.size());
    double d = 0, m = 0;
    for (size_t i = 0; i < ours.size() && i < ref.total(); ++i) {
        d = std::max(d, double(std::fabs(ours[i] - r[i])));
        m = std::max(m, double(std::fabs(r[i])));
    }
    return m > 0 ? d / m : d;
}

std::vector<cv::Mat> runOpenCV(const tqf::Graph& g, const std::vector<float>& input, double scale,
                               const cv::Scalar& mean) {
    cv::dnn::Net net = tqf::toOpenCV(g);
    const tqf::Node& in = g.nodes[size_t(g.inputNode)];
    net.setInput(tqf::cvBlob({1, in.c, in.h, in.w}, input), "data", scale, mean);
    std::vector<cv::String> names;
    for (auto& o : g.outputs) names.push_back(o.first);
    std::vector<cv::Mat> outs;
    net.forward(outs, names);
    return outs;
}

TEST(TqFaceNets, DetectorShapeAgreesWithOpenCV) {
    cv::setNumThreads(1);
    tqf::Graph g = tqf::detectorNet(7);
    const std::vector<float> input = pixels(3 * 192 * 192, 11);
    auto ours = runEngine(g, kDetMeans, kDetNorms, input);
    ASSERT_EQ(ours.size(), 4u);
    auto theirs = runOpenCV(g, input, 1.0, cv::Scalar(104, 117, 123));
    ASSERT_EQ(theirs.size(), 4u);
    EXPECT_LT(relDiff(ours[1], theirs[1]), 1e-5) << "locations";
    EXPECT_LT(relDiff(ours[2], theirs[2]), 1e-5) << "confidences";
    EXPECT_LT(relDiff(ours[3], theirs[3]), 1e-5) << "priors";

    // OpenCV rows: image, label, score, x1, y1, x2, y2.
    const cv::Mat& d = theirs[0];
    std::vector<Row> ref;
    for (size_t i = 0; i + 7 <= d.total(); i += 7) {
        const float* p = d.ptr<float>() + i;
        ref.push_back({p[1], p[2], p[3], p[4], p[5], p[6]});
    }
    std::vector<Row> rows = rowsOf(ours[0]);
    ASSERT_EQ(ref.size(), rows.size());
    std::vector<bool> used(ref.size(), false);
    int unmatched = 0;
    for (const Row& r : rows) {
        bool found = false;
        for (size_t j = 0; j < ref.size() && !found; ++j) {
            const Row& q = ref[j];
            if (used[j] || q.label != r.label || std::fabs(q.score - r.score) > 1e-6f ||
                std::fabs(q.x1 - r.x1) > 1e-5f || std::fabs(q.y1 - r.y1) > 1e-5f ||
                std::fabs(q.x2 - r.x2) > 1e-5f || std::fabs(q.y2 - r.y2) > 1e-5f)
                continue;
            used[j] = found = true;
        }
        unmatched += !found;
    }
    EXPECT_EQ(unmatched, 0);
}

TEST(TqFaceNets, VerifierShapeAgreesWithOpenCV) {
    cv::setNumThreads(1);
    for (unsigned seed : {3u, 4u, 5u}) {
        tqf::Graph g = tqf::verifierNet(seed);
        const std::vector<float> input = pixels(64 * 64, seed + 10);
        auto ours = runEngine(g, kClsMeans, kClsNorms, input);
        ASSERT_EQ(ours.size(), 1u);
        auto theirs = runOpenCV(g, input, 0.0078125, cv::Scalar(128));
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_LT(relDiff(ours[0], theirs[0]), 1e-5) << seed;
    }
}

#else

TEST(TqFaceNets, AgreementWithOpenCV) {
    GTEST_SKIP() << "OpenCV DNN was not found when the tests were built: cross-check skipped";
}

#endif

}  // namespace
