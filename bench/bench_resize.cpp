// Bilinear two-plane resize 1280x720 -> 284x160 against libyuv's NV12 scale
// with bilinear filtering, side by side; prints the time ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "imgconvert/imgresize.h"

#include <libyuv/scale.h>

namespace {

constexpr int kSrcW = 1280, kSrcH = 720, kDstW = 284, kDstH = 160;

struct Frames {
    std::vector<u8> srcY, srcUV, dstY, dstUV;
    std::vector<u32> scratch;
    Frames()
        : srcY(kSrcW * kSrcH), srcUV(kSrcW * kSrcH / 2), dstY(kDstW * kDstH),
          dstUV(kDstW * kDstH / 2), scratch(18 * kDstW / 4 + 1) {
        std::mt19937 rng(7);
        for (auto& b : srcY) b = static_cast<u8>(rng() & 0xFF);
        for (auto& b : srcUV) b = static_cast<u8>(rng() & 0xFF);
    }
};

Frames& frames() {
    static Frames f;
    return f;
}

double g_ours = 0, g_libyuv = 0;

void BM_ResizeSemiPlanar(benchmark::State& state) {
    Frames& f = frames();
    PlaneImage src{0x802, kSrcW, kSrcH, {f.srcY.data(), f.srcUV.data()}, {kSrcW, kSrcW}};
    PlaneImage dst{0x802, kDstW, kDstH, {f.dstY.data(), f.dstUV.data()}, {kDstW, kDstW}};
    for (auto _ : state) {
        const i32 rc = imgResizeSemiPlanar(reinterpret_cast<u8*>(f.scratch.data()),
                                           18 * kDstW, &src, &dst);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ResizeSemiPlanar)->Unit(benchmark::kMicrosecond);

void BM_LibyuvNV12ScaleBilinear(benchmark::State& state) {
    Frames& f = frames();
    for (auto _ : state) {
        const int rc = libyuv::NV12Scale(f.srcY.data(), kSrcW, f.srcUV.data(), kSrcW, kSrcW, kSrcH,
                                         f.dstY.data(), kDstW, f.dstUV.data(), kDstW, kDstW, kDstH,
                                         libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LibyuvNV12ScaleBilinear)->Unit(benchmark::kMicrosecond);

// Collects the mean time per iteration of each run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const double t = r.GetAdjustedRealTime();
            const std::string name = r.benchmark_name();
            if (name.find("BM_ResizeSemiPlanar") == 0) g_ours = t;
            if (name.find("BM_LibyuvNV12ScaleBilinear") == 0) g_libyuv = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_ours > 0 && g_libyuv > 0) {
        std::printf("two-plane bilinear 1280x720 -> 284x160: ours / libyuv = %.3f (goal <= 1.3)\n",
                    g_ours / g_libyuv);
    } else {
        std::printf("ratio not available (a benchmark was filtered out)\n");
    }
    return 0;
}
