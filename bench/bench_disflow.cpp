// Dense flow side by side with OpenCV's dense inverse search, one run: the
// same grey pair (a photograph and a smoothly warped copy) at 640x360 and
// 1280x720, patch 8, stride 4, ten descent iterations a level (five a pass),
// no variational refinement, finest level 0, both on one thread. Each iteration runs both
// sides (reference, target and one flow), alternating which goes first; the
// run ends with the median of the per-iteration time ratios (ours / OpenCV).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "stitch/flow/disflow.h"

#include "bench_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string dataDir() {
    const char* e = std::getenv("PLN_TEST_DATA");
    return e && *e ? e : PLN_DEFAULT_TEST_DATA;
}

// The photograph at the size asked (noise when the data are absent) and its warp.
void makePair(int w, int h, cv::Mat* ref, cv::Mat* tgt) {
    cv::Mat m = cv::imread(dataDir() + "/sweeps/weir/weir_1.jpg", cv::IMREAD_GRAYSCALE);
    if (m.empty()) {
        std::printf("pair: synthetic (no test data under %s)\n", dataDir().c_str());
        cv::Mat small(h / 8, w / 8, CV_8UC1);
        cv::randu(small, 0, 256);
        cv::resize(small, *ref, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
    } else {
        cv::resize(m, *ref, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    }
    cv::Mat mx(h, w, CV_32F), my(h, w, CV_32F);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double tx = 2 * CV_PI * x / w, ty = 2 * CV_PI * y / h;
            mx.at<float>(y, x) = static_cast<float>(x + 2.5 * std::sin(1.3 * tx + 0.5) +
                                                    1.5 * std::cos(0.9 * ty));
            my.at<float>(y, x) = static_cast<float>(y + 2.0 * std::cos(0.8 * tx) -
                                                    1.5 * std::sin(1.1 * ty + 0.3));
        }
    cv::remap(*ref, *tgt, mx, my, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
}

void BM_DenseFlow(benchmark::State& state) {
    cv::setNumThreads(1);
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    cv::Mat ref, tgt;
    makePair(w, h, &ref, &tgt);
    Mat a(h, w, ZEB_8UC1, ref.data, ref.step), b(h, w, ZEB_8UC1, tgt.data, tgt.step);
    DisFlow f;
    disInit(&f, {0, 4, 10, 8, 2.0f});
    Mat u, v;
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    dis->setFinestScale(0);
    dis->setPatchSize(8);
    dis->setPatchStride(4);
    dis->setGradientDescentIterations(10);
    dis->setVariationalRefinementIterations(0);
    dis->setUseMeanNormalization(true);
    dis->setUseSpatialPropagation(true);
    cv::Mat flow;
    Comparison& c = comparison("dense flow " + std::to_string(w) + "x" + std::to_string(h));
    for (auto _ : state) {
        const bool oursFirst = (c.ratio.size() % 2) == 0;
        double to = 0, tp = 0;
        for (int k = 0; k < 2; ++k) {
            const bool o = (k == 0) == oursFirst;
            const auto t0 = Clock::now();
            if (o) {
                disSetReference(&f, a);
                disSetTarget(&f, b);
                disCompute(&f, u, v);
                benchmark::DoNotOptimize(u.data);
            } else {
                dis->calc(ref, tgt, flow);
                benchmark::DoNotOptimize(flow.data);
            }
            const auto t1 = Clock::now();
            (o ? to : tp) = std::chrono::duration<double>(t1 - t0).count();
        }
        c.ours.push_back(to);
        c.peer.push_back(tp);
        c.ratio.push_back(to / tp);
        state.SetIterationTime(to + tp);
    }
    disRelease(&f);
}
BENCHMARK(BM_DenseFlow)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-28s %12s %12s %14s\n", "comparison", "ours ms", "OpenCV ms", "median ratio");
    for (const Comparison& c : g_results)
        std::printf("%-28s %12.3f %12.3f %14.3f\n", c.name.c_str(), 1e3 * median(c.ours),
                    1e3 * median(c.peer), median(c.ratio));
    return 0;
}
