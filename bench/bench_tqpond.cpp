// Feature-map planning of long networks: a chain of in-place layers after the
// input layer, planned once per iteration (the description and weights are
// parsed outside the timed part).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tqnn/tqnn_types.h"

namespace {

const float kInpId = float(1 | (0x77 << 12) | 0x800000);
const float kReadId = float(1 | (0x88 << 12));
const float kOutId = float(1 | (0x77 << 12));
const float kLastOutId = float(1 | (0x77 << 12) | 0x700000);

void pushRef(std::vector<float>& d, float id) { d.insert(d.end(), {id, 3.0f, 4.0f, 8.0f, 8.0f}); }

void pushName(std::vector<float>& d, float id, const char* name) {
    char c[TQ_NAME_LEN] = {0};
    std::memcpy(c, name, std::strlen(name));
    d.push_back(id);
    for (int k = 0; k < TQ_NAME_LEN / 2; ++k)
        d.push_back(float(u8(c[2 * k]) | (u8(c[2 * k + 1]) << 8)));
}

// Input 4x8x8, then n dropout layers in place on map 1; the last one's
// output is the network output.
std::vector<float> chain(int n) {
    std::vector<float> d = {170, 1, 5, 118, 0, 3, float(n + 1)};
    d.push_back(float(TQ_LAYER_BASE + TQK_INPIMG));
    pushRef(d, kInpId);
    for (int i = 0; i < n; ++i) {
        d.push_back(float(TQ_LAYER_BASE + TQK_DROPOUT));
        d.push_back(1.0f);
        pushRef(d, kReadId);
        pushRef(d, i == n - 1 ? kLastOutId : kOutId);
    }
    d.push_back(43690.0f);
    d.push_back(1);
    pushName(d, float(1 | 0x800000), "data");
    d.push_back(1);
    pushName(d, float(1 | 0x700000), "prob");
    return d;
}

void BM_PlanInPlaceChain(benchmark::State& state) {
    const std::vector<float> d = chain(int(state.range(0)));
    TQINPIMGINF inf = {};
    inf.iSize = 64;
    std::memcpy(inf.szImgName, "data", 4);
    inf.enPixelFormat = 16;
    for (auto _ : state) {
        state.PauseTiming();
        TQNNNET* net = static_cast<TQNNNET*>(std::calloc(1, sizeof(TQNNNET)));
        if (tqCreateModelProto(d.data(), i32(d.size()), 1, &inf, net) != 0 ||
            tqCreateModelParam(nullptr, 0, 1, &inf, net) != 0) {
            state.SkipWithError("the chain does not build");
            tqReleaseNet(&net);
            break;
        }
        state.ResumeTiming();
        i32 r = tqCreateFeaturMapPond(net);
        state.PauseTiming();
        if (r != 0) state.SkipWithError("planning failed");
        tqReleaseNet(&net);
        state.ResumeTiming();
        if (r != 0) break;
    }
}
BENCHMARK(BM_PlanInPlaceChain)->Arg(2000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
