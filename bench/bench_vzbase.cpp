// A manager over a large block against malloc/free on the same mixed-size
// pattern: a fixed random sequence that replaces one of ~N live blocks per step.
#include "vzbase.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Step {
    int slot;
    int size;
};

const int kSteps = 50000;

// Sizes spread evenly over the powers of two in [16, maxSize) (uniform
// inside each octave); slots uniform in [0, live). maxSize is a power of two.
std::vector<Step> makeSteps(int live, int maxSize) {
    std::mt19937 rng(12345u + unsigned(live) * 7u + unsigned(maxSize));
    int octaves = 0;
    while ((16 << octaves) < maxSize) ++octaves;
    std::vector<Step> steps(kSteps);
    for (Step& s : steps) {
        s.slot = int(rng() % unsigned(live));
        int lo = 16 << (rng() % unsigned(octaves));
        s.size = lo + int(rng() % unsigned(lo));
    }
    return steps;
}

struct Arena {
    std::vector<unsigned char> block;
    void* mgr;
};

// One block for all runs, touched once so page faults stay out of the timing.
Arena* arena() {
    static Arena a = [] {
        Arena r;
        r.block.assign(size_t(512) << 20, 0);
        r.mgr = VzMemMgrCreate(r.block.data(), int64_t(r.block.size()));
        return r;
    }();
    return &a;
}

template <typename Alloc, typename Free>
void runPattern(benchmark::State& state, Alloc alloc, Free release) {
    int live = int(state.range(0));
    int maxSize = int(state.range(1));
    std::vector<Step> steps = makeSteps(live, maxSize);
    std::vector<unsigned char*> slots(size_t(live), nullptr);
    int64_t failed = 0;
    for (auto _ : state) {
        for (const Step& s : steps) {
            unsigned char*& p = slots[size_t(s.slot)];
            if (p) release(p);
            p = static_cast<unsigned char*>(alloc(s.size));
            if (p) {
                p[0] = 1;
                p[s.size - 1] = 2;
            } else {
                ++failed;
            }
        }
        for (unsigned char*& p : slots) {
            if (p) release(p);
            p = nullptr;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSteps);
    state.counters["failed"] = double(failed);
}

void BM_VzMemAlloc(benchmark::State& state) {
    void* mgr = arena()->mgr;
    if (!mgr) {
        state.SkipWithError("no manager");
        return;
    }
    runPattern(
        state, [mgr](int n) { return VzMemAlloc(mgr, n); }, [mgr](void* p) { VzMemFree(mgr, p); });
}

void BM_Malloc(benchmark::State& state) {
    runPattern(
        state, [](int n) { return std::malloc(size_t(n)); }, [](void* p) { std::free(p); });
}

void BM_VzDefaultHeap(benchmark::State& state) {
    runPattern(
        state, [](int n) { return VzMemAlloc(nullptr, n); },
        [](void* p) { VzMemFree(nullptr, p); });
}

void patterns(benchmark::internal::Benchmark* b) {
    b->Args({1000, 65536})->Args({100, 65536})->Args({4000, 65536})->Args({1000, 512});
}

}  // namespace

BENCHMARK(BM_VzMemAlloc)->Apply(patterns);
BENCHMARK(BM_Malloc)->Apply(patterns);
BENCHMARK(BM_VzDefaultHeap)->Apply(patterns);

BENCHMARK_MAIN();
