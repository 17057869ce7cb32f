// Dense flow side by side with OpenCV's dense inverse search, one run: the
// same grey pair (a photograph and a smoothly warped copy) at 640x360 and
// 1280x720, patch 8, stride 4, ten descent iterations a level (five a pass),
// no variational refinement, finest level 0, both on one thread. Each iteration runs both
// sides (reference, target and one flow), alternating which goes first; the
// run ends with the median of the per-iteration time ratios (ours / OpenCV).
// Also, without a peer: the flow alignment of a 1920x1080 frame over a third
// of its width, and the remap's rows, scalar against vector, interleaved.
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

#include "bitmask.h"
#include "lockpool.h"
#include "stitch/flow/disflow.h"
#include "stitch/flow/flowalign.h"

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

// Flow alignment of a 1920x1080 frame whose left third overlaps the right
// third of a 1920x1080 canvas: the photograph pair at 3200x1080, the canvas
// its left part, the frame the right part of the warped copy.
void BM_FlowAlignOverlap(benchmark::State& state) {
    const int w = 1920, h = 1080, dx = 1280;
    cv::Mat ref, tgt;
    makePair(dx + w, h, &ref, &tgt);
    std::vector<u8> block(96u << 20);
    LockedPool* pool = poolCreate(block.data(), block.size());
    std::vector<u8> cy(static_cast<size_t>(w) * h), fy(cy.size()), cuv(cy.size() / 2, 128),
        fuv(cuv.size(), 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            cy[static_cast<size_t>(y) * w + x] = ref.at<u8>(y, x);
            fy[static_cast<size_t>(y) * w + x] = tgt.at<u8>(y, x + dx);
        }
    PlaneImage canvas{}, frame{};
    canvas.format = frame.format = 0x801;
    canvas.width = frame.width = w;
    canvas.height = frame.height = h;
    canvas.plane[0] = cy.data();
    canvas.plane[1] = cuv.data();
    frame.plane[0] = fy.data();
    frame.plane[1] = fuv.data();
    canvas.pitch[0] = canvas.pitch[1] = frame.pitch[0] = frame.pitch[1] = w;
    BitMask cm{}, fm{};
    maskCreate(&cm, w, h, pool);
    maskCreate(&fm, w, h, pool);
    for (i32 i = 0; i < cm.size; ++i) cm.bits[i] = fm.bits[i] = 0xFF;
    // Luma and chroma back to back, as the alignment copies them.
    std::vector<u8> planes(fy.size() + fuv.size());
    const std::vector<u8> startY = fy, startUV = fuv;
    const std::vector<u8> startMask(fm.bits, fm.bits + fm.size);
    const IRect a = {dx, 0, w, h}, b = {0, 0, w - dx, h};
    int rc = 0;
    for (auto _ : state) {
        fy = startY;
        fuv = startUV;
        std::copy(startMask.begin(), startMask.end(), fm.bits);
        frame.plane[0] = fy.data();
        frame.plane[1] = fuv.data();
        const auto t0 = Clock::now();
        rc = flowAlignOverlap(pool, FLOW_DIR_RIGHT, 0, &canvas, &frame, &cm, &fm, a, b);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (rc != PLN_OK) state.SkipWithError("flow alignment failed");
    maskFree(pool, &cm);
    maskFree(pool, &fm);
    poolDestroy(pool);
}
BENCHMARK(BM_FlowAlignOverlap)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

struct RowTiming {
    std::vector<double> vec, scalar, ratio;
};
RowTiming g_remapRows;

// The remap's rows over a 1920x1080 two-plane frame through a smooth field of
// a few pixels, on one thread: scalar rows against vector rows.
void BM_RemapRows(benchmark::State& state) {
    const int w = 1920, h = 1080;
    std::vector<u8> sy(static_cast<size_t>(w) * h), suv(sy.size() / 2);
    for (size_t i = 0; i < sy.size(); ++i) sy[i] = static_cast<u8>(i * 7 + (i >> 11));
    for (size_t i = 0; i < suv.size(); ++i) suv[i] = static_cast<u8>(i * 3);
    PlaneImage src{};
    src.format = 0x801;
    src.width = w;
    src.height = h;
    src.plane[0] = sy.data();
    src.plane[1] = suv.data();
    src.pitch[0] = src.pitch[1] = w;
    std::vector<i32> spans(2 * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        spans[2 * y] = 0;
        spans[2 * y + 1] = w - 1;
    }
    std::vector<float> fx(sy.size()), fyv(sy.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            fx[static_cast<size_t>(y) * w + x] = static_cast<float>(
                2.5 * std::sin(x * 0.004 + y * 0.002));
            fyv[static_cast<size_t>(y) * w + x] = static_cast<float>(
                1.5 * std::cos(x * 0.003 - y * 0.005));
        }
    std::vector<u8> oy(sy.size()), ouv(suv.size()), om(static_cast<size_t>((w + 7) / 8) * h);
    auto run = [&](bool vector) {
        for (int y = 0; y < h; ++y) {
            RemapRow r;
            r.y = y;
            r.flowX = fx.data() + static_cast<size_t>(y) * w;
            r.flowY = fyv.data() + static_cast<size_t>(y) * w;
            r.src = &src;
            r.spans = spans.data();
            r.outY = oy.data() + static_cast<size_t>(y) * w;
            r.outUV = (y & 1) ? nullptr : ouv.data() + static_cast<size_t>(y >> 1) * w;
            r.outWidth = w;
            r.outMask = om.data() + static_cast<size_t>(y) * ((w + 7) / 8);
            if (vector)
                remapRowVector(&r, 0, w);
            else
                remapRowScalar(&r, 0, w);
        }
        benchmark::DoNotOptimize(oy.data());
    };
    for (auto _ : state) {
        const bool vectorFirst = (g_remapRows.ratio.size() % 2) == 0;
        double tv = 0, ts = 0;
        for (int k = 0; k < 2; ++k) {
            const bool v = (k == 0) == vectorFirst;
            const auto t0 = Clock::now();
            run(v);
            (v ? tv : ts) = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        g_remapRows.vec.push_back(tv);
        g_remapRows.scalar.push_back(ts);
        g_remapRows.ratio.push_back(tv / ts);
        state.SetIterationTime(tv + ts);
    }
}
BENCHMARK(BM_RemapRows)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-28s %12s %12s %14s\n", "comparison", "ours ms", "OpenCV ms", "median ratio");
    for (const Comparison& c : g_results)
        std::printf("%-28s %12.3f %12.3f %14.3f   goal <= 1.0\n", c.name.c_str(),
                    1e3 * median(c.ours), 1e3 * median(c.peer), median(c.ratio));
    if (!g_remapRows.ratio.empty())
        std::printf("\n%-28s %12s %12s %14s\n%-28s %12.3f %12.3f %14.3f\n", "remap rows 1920x1080",
                    "vector ms", "scalar ms", "median ratio", "", 1e3 * median(g_remapRows.vec),
                    1e3 * median(g_remapRows.scalar), median(g_remapRows.ratio));
    return 0;
}
