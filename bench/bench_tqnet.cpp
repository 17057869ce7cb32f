// Whole forwards of a detector-shaped network (3 x 192 x 192 input, through
// the detection output) and a verifier-shaped one (1 x 64 x 64, through the
// softmax) against OpenCV DNN on the same graph and weights, one thread each.
// Every iteration runs both, alternating which goes first; the median of the
// per-iteration time ratios (ours / OpenCV) is printed per network.
//
// OpenCV picks 256-bit and fused multiply-add code at run time where the
// processor has it; ours is built for 4-lane vectors, the width of the phone's
// vector unit. To compare at equal width, run with
//   OPENCV_CPU_DISABLE=AVX512_SKX,AVX2,FMA3,AVX,FP16
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "tq_face_nets_cv.h"

#include "bench_peer.h"

namespace {

struct NetPair {
    const char* name;
    tqf::Graph g;
    std::vector<float> input;
    tqf::EngineNet ours;
    cv::dnn::Net theirs;
    cv::Mat blob;
    double cvScale;
    cv::Scalar cvMean;
    std::vector<cv::String> names;

    NetPair(const char* n, tqf::Graph graph, const float* means, const float* norms, double scale,
            cv::Scalar mean)
        : name(n), g(std::move(graph)), ours(g, means, norms), cvScale(scale), cvMean(mean) {
        const tqf::Node& in = g.nodes[size_t(g.inputNode)];
        input.resize(g.count(g.inputNode));
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> u(0, 255);
        for (float& v : input) v = float(u(rng));
        blob = tqf::cvBlob({1, in.c, in.h, in.w}, input);
        theirs = tqf::toOpenCV(g);
        // The detection output alone for the detector: both sides run the whole graph.
        names.push_back(g.outputs[0].first);
    }
    bool ok() const { return ours.handle != nullptr; }
    int runOurs() { return ours.forward(input.data()); }
    const float* runTheirs() {
        theirs.setInput(blob, "data", cvScale, cvMean);
        cv::Mat r = theirs.forward(names[0]);
        return r.ptr<float>();
    }
};

const float kDetMeans[3] = {104, 117, 123}, kDetNorms[3] = {1, 1, 1};
const float kClsMeans[1] = {128}, kClsNorms[1] = {0.0078125f};

const char* const kNames[2] = {"detector_192x192x3", "verifier_64x64x1"};
std::vector<double> g_ratio[2], g_ours[2], g_cv[2];

void BM_NetVsOpenCV(benchmark::State& state) {
    const int idx = int(state.range(0));
    std::unique_ptr<NetPair> pp(idx == 0 ? new NetPair(kNames[0], tqf::detectorNet(7), kDetMeans,
                                                       kDetNorms, 1.0, cv::Scalar(104, 117, 123))
                                         : new NetPair(kNames[1], tqf::verifierNet(3), kClsMeans,
                                                       kClsNorms, 0.0078125, cv::Scalar(128)));
    NetPair& p = *pp;
    if (!p.ok() || p.runOurs() != 0) {
        state.SkipWithError("engine network failed");
        return;
    }
    for (int i = 0; i < 3; ++i) {  // warm both
        p.runOurs();
        p.runTheirs();
    }
    bool oursFirst = true;
    for (auto _ : state) {
        double to = 0, tc = 0;
        for (int k = 0; k < 2; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            if ((k == 0) == oursFirst) {
                benchmark::DoNotOptimize(p.runOurs());
                to = seconds(std::chrono::steady_clock::now() - t0);
            } else {
                benchmark::DoNotOptimize(p.runTheirs());
                tc = seconds(std::chrono::steady_clock::now() - t0);
            }
        }
        oursFirst = !oursFirst;
        g_ratio[idx].push_back(to / tc);
        g_ours[idx].push_back(to);
        g_cv[idx].push_back(tc);
    }
    state.counters["ours_ms"] = median(g_ours[idx]) * 1e3;
    state.counters["opencv_ms"] = median(g_cv[idx]) * 1e3;
    state.counters["ratio"] = median(g_ratio[idx]);
    state.SetLabel(kNames[idx]);
}
BENCHMARK(BM_NetVsOpenCV)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-22s %10s %10s %8s\n", "network", "ours_ms", "opencv_ms", "ratio");
    for (int i = 0; i < 2; ++i)
        if (!g_ratio[i].empty())
            std::printf("%-22s %10.3f %10.3f %8.3f\n", kNames[i], median(g_ours[i]) * 1e3,
                        median(g_cv[i]) * 1e3, median(g_ratio[i]));
    benchmark::Shutdown();
    return 0;
}
