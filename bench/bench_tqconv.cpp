// Convolution layers of the detector's shapes (192 x 192 x 3 input) against
// OpenCV DNN's convolution built from the same weights, one thread each.
// Every iteration runs both, alternating which goes first, and the median of
// the per-iteration time ratios (ours / OpenCV) is printed per layer and for
// the whole set.
//
// OpenCV picks 512- or 256-bit and fused multiply-add code at run time where
// the processor has it; ours is built for 4-lane vectors, the width of the
// phone's vector unit. To compare at equal width, run with (names as OpenCV
// spells them; a misspelt one is ignored)
//   OPENCV_CPU_DISABLE=AVX512-SKX,AVX512-COMMON,AVX512F,AVX512BW,AVX512CD,AVX512DQ,AVX512VL,AVX2,FMA3,AVX,FP16
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "tqnn/tqnn_types.h"

#include "bench_peer.h"

namespace {

// Input channels, height and width, then output channels, square kernel side, stride and group
// count. Depthwise rows have g equal to both C and outC; the others use one group.
struct ConvShape {
    const char* name;
    int C, H, W, outC, k, s, g;
};

// Trunk, residual shortcuts and heads of a detector-shaped network.
const ConvShape kShapes[] = {
    {"stem_3x3s2_3to16_192", 3, 192, 192, 16, 3, 2, 1},
    {"dw_3x3s1_16_96", 16, 96, 96, 16, 3, 1, 16},
    {"pw_1x1_16to24_96", 16, 96, 96, 24, 1, 1, 1},
    {"dw_3x3s2_24_96", 24, 96, 96, 24, 3, 2, 24},
    {"pw_1x1_24to32_48", 24, 48, 48, 32, 1, 1, 1},
    {"conv_3x3s1_32_48", 32, 48, 48, 32, 3, 1, 1},
    {"short_1x1s2_32to48_48", 32, 48, 48, 48, 1, 2, 1},
    {"conv_3x3s2_32to48_48", 32, 48, 48, 48, 3, 2, 1},
    {"dw_3x3s1_48_24", 48, 24, 24, 48, 3, 1, 48},
    {"pw_1x1_48to64_24", 48, 24, 24, 64, 1, 1, 1},
    {"head_loc_3x3_64to8_24", 64, 24, 24, 8, 3, 1, 1},
    {"head_conf_3x3_64to10_24", 64, 24, 24, 10, 3, 1, 1},
    {"conv_3x3s2_64to96_24", 64, 24, 24, 96, 3, 2, 1},
    {"pw_1x1_96to96_12", 96, 12, 12, 96, 1, 1, 1},
    {"dw_3x3s2_96_12", 96, 12, 12, 96, 3, 2, 96},
    {"pw_1x1_96to128_6", 96, 6, 6, 128, 1, 1, 1},
    {"head_conf_3x3_128to5_3", 128, 3, 3, 5, 3, 1, 1},
};

// Floats from one channel to the next: the plane size rounded up to a multiple of 4, so that every
// channel starts on a 16-byte boundary if the first does. A 3 x 3 plane takes 12 floats, while 24
// x 24 stays at 576.
int pitchOf(int h, int w) { return (h * w + 3) / 4 * 4; }

// One layer built twice from the same weights, bias and input: as a record for tqExeConv and as a
// one-layer OpenCV network. The record points into w, b, in and out, and the destructor frees the
// last two, so an object must not be copied.
struct Pair {
    ConvShape s;
    int pad, oh, ow;
    std::vector<float> w, b;
    float* in = nullptr;
    float* out = nullptr;
    TQCONVPARAM rec;
    cv::dnn::Net net;
    cv::Mat blob;

    explicit Pair(const ConvShape& sh) : s(sh) {
        // Half the kernel on each side: 1 for 3 x 3 and 0 for 1 x 1. The output size rounds down,
        // so 192 with k = 3 and stride 2 gives (192 + 2 - 3) / 2 + 1 = 96.
        pad = s.k / 2;
        oh = (s.H + 2 * pad - s.k) / s.s + 1;
        ow = (s.W + 2 * pad - s.k) / s.s + 1;
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // Each output channel sees only the C / g inputs of its group. The 16-channel depthwise
        // layer needs 16 * 1 * 9 = 144 weights, the 32 to 32 one 9216.
        w.resize(size_t(s.outC) * (s.C / s.g) * s.k * s.k);
        for (auto& v : w) v = u(rng) * 0.2f;
        b.resize(s.outC);
        for (auto& v : b) v = u(rng);
        const int ip = pitchOf(s.H, s.W), op = pitchOf(oh, ow);
        in = static_cast<float*>(tqFastMalloc_Align16Byte(size_t(s.C) * ip * sizeof(float)));
        out = static_cast<float*>(tqFastMalloc_Align16Byte(size_t(s.outC) * op * sizeof(float)));
        int dims[4] = {1, s.C, s.H, s.W};
        blob.create(4, dims, CV_32F);
        float* bd = blob.ptr<float>();
        for (int c = 0; c < s.C; ++c)
            for (int p = 0; p < s.H * s.W; ++p)
                in[size_t(c) * ip + p] = bd[size_t(c) * s.H * s.W + p] = u(rng);

        // Clears the fields that are not assigned below.
        std::memset(&rec, 0, sizeof rec);
        rec.iKnlHgt = rec.iKnlWth = s.k;
        rec.iStrideHgt = rec.iStrideWth = s.s;
        rec.iDilationHgt = rec.iDilationWth = 1;
        rec.iBiasTerm = 1;
        rec.iGroup = s.g;
        rec.stPad = {pad, pad, pad, pad, 0, pad ? 1 : 0, 0.0f};
        rec.stInpImg = {3, 0, s.C, s.H, s.W, ip, in};
        // One row per output channel of a group, and the rest of the weights spread over the
        // columns. Going from 32 to 48 channels with a 3 x 3 kernel gives 48 rows of 288; the
        // 16-channel depthwise layer gives a single row of 144, all groups end to end.
        rec.stKnlMat = {s.outC / s.g, int(w.size() / (s.outC / s.g)), w.data()};
        rec.stBias = {s.outC, b.data()};
        rec.stOutImg = {3, 0, s.outC, oh, ow, op, out};

        cv::dnn::LayerParams lp;
        lp.name = "conv";
        lp.type = "Convolution";
        lp.set("kernel_size", s.k);
        lp.set("stride", s.s);
        lp.set("pad", pad);
        lp.set("group", s.g);
        lp.set("num_output", s.outC);
        lp.set("bias_term", true);
        int wd[4] = {s.outC, s.C / s.g, s.k, s.k};
        // These two are only headers over w and b; the clones below give the network weights of
        // its own.
        cv::Mat wm(4, wd, CV_32F, w.data());
        cv::Mat bm(1, s.outC, CV_32F, b.data());
        lp.blobs.push_back(wm.clone());
        lp.blobs.push_back(bm.clone());
        net.addLayerToPrev(lp.name, lp.type, lp);
        // Keeps the peer on OpenCV's own CPU code instead of another backend it may have been
        // built with.
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }
    ~Pair() {
        tqFastFree_Align16Byte(in);
        tqFastFree_Align16Byte(out);
    }
    i32 ours() { return tqExeConv(&rec); }
    cv::Mat theirs() {
        net.setInput(blob);
        return net.forward();
    }
    // Largest difference between the two outputs.
    double maxDiff() {
        // Also serves as the first run of both sides, so work the network does on its first
        // forward pass stays out of the timings.
        ours();
        cv::Mat r = theirs();
        const float* rd = r.ptr<float>();
        const int op = pitchOf(oh, ow);
        double m = 0;
        for (int o = 0; o < s.outC; ++o)
            for (int p = 0; p < oh * ow; ++p)
                m = std::max(
                    m, double(std::fabs(out[size_t(o) * op + p] - rd[size_t(o) * oh * ow + p])));
        return m;
    }
};

// One list per layer. The library may call the benchmark more than once for a layer, and the
// samples of all those calls are kept.
std::vector<double> g_ratios[sizeof kShapes / sizeof kShapes[0]];
std::vector<double> g_ours[sizeof kShapes / sizeof kShapes[0]];
std::vector<double> g_cv[sizeof kShapes / sizeof kShapes[0]];

void BM_ConvVsOpenCV(benchmark::State& state) {
    const int idx = int(state.range(0));
    // Building the layer and comparing the outputs happen before the timed loop.
    Pair p(kShapes[idx]);
    const double diff = p.maxDiff();
    for (int i = 0; i < 3; ++i) {  // warm both
        p.ours();
        p.theirs();
    }
    bool oursFirst = true;
    for (auto _ : state) {
        double to = 0, tc = 0;
        for (int k = 0; k < 2; ++k) {
            // In the first half this holds when ours leads, in the second when it does not, so
            // each side runs exactly once per iteration.
            if ((k == 0) == oursFirst) {
                auto t0 = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(p.ours());
                to = seconds(std::chrono::steady_clock::now() - t0);
            } else {
                auto t0 = std::chrono::steady_clock::now();
                cv::Mat r = p.theirs();
                benchmark::DoNotOptimize(r.data);
                tc = seconds(std::chrono::steady_clock::now() - t0);
            }
        }
        oursFirst = !oursFirst;
        g_ratios[idx].push_back(to / tc);
        g_ours[idx].push_back(to);
        g_cv[idx].push_back(tc);
    }
    // Medians over everything stored for this layer, including samples from earlier calls.
    state.counters["ours_us"] = median(g_ours[idx]) * 1e6;
    state.counters["opencv_us"] = median(g_cv[idx]) * 1e6;
    state.counters["ratio"] = median(g_ratios[idx]);
    state.counters["maxdiff"] = diff;
    state.SetLabel(kShapes[idx].name);
}
// DenseRange includes its upper end, hence the minus one: the 17 shapes are run as 0 to 16.
BENCHMARK(BM_ConvVsOpenCV)
    ->DenseRange(0, int(sizeof kShapes / sizeof kShapes[0]) - 1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
    // Set before any network runs, to hold OpenCV to one thread.
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-28s %10s %10s %8s\n", "layer", "ours_us", "opencv_us", "ratio");
    double so = 0, sc = 0;
    bool all = true;
    for (size_t i = 0; i < sizeof kShapes / sizeof kShapes[0]; ++i) {
        // A layer the command-line filter left out has no samples; it is skipped, and the total
        // line then says that it is partial.
        if (g_ratios[i].empty()) {
            all = false;
            continue;
        }
        const double o = median(g_ours[i]), c = median(g_cv[i]);
        so += o;
        sc += c;
        std::printf("%-28s %10.1f %10.1f %8.3f\n", kShapes[i].name, o * 1e6, c * 1e6,
                    median(g_ratios[i]));
    }
    // With no layer run the sum is zero and the line is left out, which avoids dividing by it. The
    // total weights layers by their time: 100 against 200 us and 10 against 5 us give 110 / 205 =
    // 0.537, although the second layer alone has a ratio of 2.
    if (sc > 0)
        std::printf("%-28s %10.1f %10.1f %8.3f%s\n", "sum of medians", so * 1e6, sc * 1e6, so / sc,
                    all ? "" : " (some layers filtered out)");
    benchmark::Shutdown();
    return 0;
}
