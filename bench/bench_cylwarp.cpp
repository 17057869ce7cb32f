// Cylindrical warp of a 1920x1080 two-plane frame beside OpenCV's cylindrical
// warper (luma only, bilinear, same focal length and rotation). Every
// iteration runs both sides, alternating which goes first; the run ends with
// the median of the per-iteration time ratios (ours / OpenCV).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include "geom.h"
#include "stitch/warp/cylwarp.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr double kFocal = 1500.0, kYaw = 0.2, kPitch = 0.03;

using Clock = std::chrono::steady_clock;

// Takes the samples by value, so sorting leaves the recorded lists in iteration order. An even
// count averages the two middle values: with 40 samples these are v[19] and v[20]. An empty list
// gives 0, which is what main prints when a filter skips the benchmark.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds and ratios, one entry per iteration in step with each other. The size of g_ratio also
// decides which side runs first, so push to it exactly once an iteration.
std::vector<double> g_ours, g_peer, g_ratio;

std::string dataDir() {
    const char* e = std::getenv("PLN_TEST_DATA");
    return e ? e : PLN_DEFAULT_TEST_DATA;
}

cv::Mat greyFrame() {
    cv::Mat m = cv::imread(dataDir() + "/equirect/street.jpg", cv::IMREAD_GRAYSCALE);
    cv::Mat g;
    if (!m.empty()) {
        cv::resize(m, g, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
        return g;
    }
    // Without the photograph a repeatable pattern stands in: x = 100, y = 50 gives 700 + 650 + 78
    // = 1428, stored as 148.
    g.create(kH, kW, CV_8UC1);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            g.at<u8>(y, x) = static_cast<u8>((x * 7 + y * 13 + (x * y >> 6)) & 255);
    return g;
}

Mat3 rotation() {
    const double cy = std::cos(kYaw), sy = std::sin(kYaw), cp = std::cos(kPitch),
                 sp = std::sin(kPitch);
    // Yaw about the vertical axis after pitch about x.
    Mat3 m{{cy, sy * sp, sy * cp, 0, cp, -sp, -sy, cy * sp, cy * cp}};
    return m;
}

void BM_CylindricalWarp(benchmark::State& state) {
    const cv::Mat grey = greyFrame();
    // Luma takes the first 2,073,600 bytes and interleaved chroma the remaining half as many, left
    // at the neutral value 128.
    std::vector<u8> nv(static_cast<size_t>(kW) * kH * 3 / 2, 128);
    // One straight copy works because greyFrame returns a freshly allocated image without padding
    // between rows.
    std::copy(grey.data, grey.data + static_cast<size_t>(kW) * kH, nv.begin());
    PlaneImage src{};
    src.format = 0x801;
    src.width = kW;
    src.height = kH;
    src.plane[0] = nv.data();
    src.plane[1] = nv.data() + static_cast<size_t>(kW) * kH;
    src.pitch[0] = src.pitch[1] = kW;

    const Mat3 R = rotation();
    SweepCore core{};
    core.focal = kFocal;
    SweepCanvas canvas{};
    canvas.focal = kFocal;
    canvas.core = &core;
    EdgeTable tables[SWEEP_SLOTS]{};
    canvas.frameRects = tables;
    SweepFrameRec frame{};
    mat3ToQ12(frame.rotQ12, &R);

    // OpenCV's warper with the same focal length and rotation (its R maps
    // camera to world, ours is handed as the transpose it projects through).
    cv::detail::CylindricalWarper warper(static_cast<float>(kFocal));
    // The principal point is the centre in pixel-index coordinates, (959.5, 539.5).
    cv::Mat K = (cv::Mat_<float>(3, 3) << kFocal, 0, (kW - 1) / 2.0, 0, kFocal, (kH - 1) / 2.0, 0,
                 0, 1);
    cv::Mat Rcv(3, 3, CV_32F);
    for (int i = 0; i < 9; ++i) Rcv.at<float>(i / 3, i % 3) = static_cast<float>(R.m[i]);
    const cv::Rect roi = warper.warpRoi(cv::Size(kW, kH), K, Rcv);
    // Our footprint of the same size around the frame's centre.
    const i32 cx = -static_cast<i32>(kFocal * kYaw);
    // Right and bottom are exclusive. Subtracting the halved size keeps odd sizes exact: a height
    // of 1001 runs from -500 to 501.
    const IRect fp{cx - roi.width / 2, -roi.height / 2, cx - roi.width / 2 + roi.width,
                   roi.height - roi.height / 2};
    tables[0].rect = fp;
    std::vector<i32> rows(2 * static_cast<size_t>(fp.bottom - fp.top));
    // Each row holds its first and last column, both inclusive, hence the minus one; every row
    // spans the whole footprint.
    for (size_t i = 0; i < rows.size(); i += 2) {
        rows[i] = fp.left;
        rows[i + 1] = fp.right - 1;
    }
    tables[0].rows = rows.data();
    // The 8 spare bytes leave room to move the start up to an 8-byte boundary: an address ending
    // in 3 moves by 5, an aligned one by 0.
    std::vector<u8> block(cylWarpBlockSize(&fp, 0x801) + 8);
    void* at = block.data() + ((8 - (reinterpret_cast<uintptr_t>(block.data()) & 7)) & 7);
    BitMask* mask = nullptr;
    cv::Mat dst;

    for (auto _ : state) {
        const bool oursFirst = g_ratio.size() % 2 == 0;
        double to = 0, tp = 0;
        for (int k = 0; k < 2; ++k) {
            // With oursFirst set, k = 0 runs ours and k = 1 OpenCV; otherwise the two swap.
            const bool o = (k == 0) == oursFirst;
            const auto t0 = Clock::now();
            if (o)
                benchmark::DoNotOptimize(warpCylindrical(at, &mask, &src, &frame, &canvas, 0));
            else
                warper.warp(grey, K, Rcv, cv::INTER_LINEAR, cv::BORDER_CONSTANT, dst);
            const auto t1 = Clock::now();
            (o ? to : tp) = std::chrono::duration<double>(t1 - t0).count();
        }
        g_ours.push_back(to);
        g_peer.push_back(tp);
        g_ratio.push_back(to / tp);
        // The reported time is the sum of both sides, so only the closing summary separates them.
        state.SetIterationTime(to + tp);
    }
    state.counters["width"] = fp.right - fp.left;
    state.counters["height"] = fp.bottom - fp.top;
}
// Manual timing needs SetIterationTime in each iteration. The even, fixed count gives each side
// the first turn 20 times.
BENCHMARK(BM_CylindricalWarp)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Printed after the run because the benchmark body fills the lists.
    std::printf(
        "\nTime ratio ours / OpenCV CylindricalWarper, median of %zu interleaved pairs (goal <= 0.5):\n"
        "  %.3f  (median %.3f ms vs %.3f ms; ours luma and chroma, OpenCV luma)\n",
        g_ratio.size(), median(g_ratio), median(g_ours) * 1e3, median(g_peer) * 1e3);
    return 0;
}
