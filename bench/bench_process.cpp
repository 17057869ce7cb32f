// The per-frame call as the application sees it: a whole rendered sweep through the
// nine exports (1920x1080 NV12 frames, 1280x720 NV12 previews, 64 degrees across,
// 180 degrees at 40 degrees a second, turning right), all frames rendered before
// any timing, the gyroscope samples pushed from a sensor thread ahead of the frame
// they precede. Two variants:
//  - paced:1, frame k no earlier than k * 33.3 ms after the sweep's first call, as
//    a camera delivers them;
//  - paced:0, frames back to back.
// Each PLN_Process call with a frame is timed on its own; the counters give the
// median, p90, p99 and maximum over all calls of all iterations, the finish
// command's median and the peak heap beyond the working block. The heap is counted
// by wrapping the C allocator (glibc; not in sanitizer builds, which serve the heap
// themselves): the live bytes of the whole process above those live just before
// PLN_Init, so the driver's own few allocations (the sensor thread, its sample
// queue) are in the figure too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive.h"
#include "image_io.h"

#include "bench_peer.h"

// The sanitizers serve the heap themselves: the counter stays out of their builds.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLN_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLN_BENCH_SANITIZED 1
#endif

#if defined(__GLIBC__) && !defined(PLN_BENCH_SANITIZED)
#include <malloc.h>

// The heap counter: every block the C allocator serves, by its usable size.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<int64_t> g_live{0}, g_peak{0};

void countIn(void* p) {
    if (!p) return;
    const int64_t now = g_live.fetch_add(int64_t(malloc_usable_size(p))) +
                        int64_t(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void countOut(void* p) {
    if (p) g_live.fetch_sub(int64_t(malloc_usable_size(p)));
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    countIn(p);
    return p;
}
void* calloc(size_t n, size_t m) {
    void* p = __libc_calloc(n, m);
    countIn(p);
    return p;
}
void* realloc(void* old, size_t n) {
    countOut(old);
    void* p = __libc_realloc(old, n);
    if (p)
        countIn(p);
    else if (old && n)
        countIn(old);  // the old block stays when the new one could not be served
    return p;
}
void free(void* p) {
    countOut(p);
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    countIn(p);
    return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    if (!p) return 12;  // ENOMEM
    countIn(p);
    *out = p;
    return 0;
}
}

namespace {
constexpr bool kHeapCounted = true;
void heapResetPeak() { g_peak.store(g_live.load()); }
int64_t heapLive() { return g_live.load(); }
int64_t heapPeak() { return g_peak.load(); }
}  // namespace
#else
namespace {
constexpr bool kHeapCounted = false;
void heapResetPeak() {}
int64_t heapLive() { return 0; }
int64_t heapPeak() { return 0; }
}  // namespace
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWorkSize = 256 << 20;

struct Sweep {
    bool ready = false;
    std::string err;
    sweep::SweepSetup setup;
    std::vector<sweep::Frame> full, preview;
    std::vector<sweep::GyroSample> gyro;
};

uint8_t* workBlock() {
    static std::unique_ptr<uint8_t[]> block(new uint8_t[kWorkSize]);
    return block.get();
}

// The sweep's frames, every one rendered up front.
Sweep& theSweep() {
    static Sweep s;
    static bool tried = false;
    if (tried) return s;
    tried = true;
    sweep::RgbImage photo;
    if (!sweep::readImage(PLN_SAMPLE_IMAGE, &photo, &s.err)) return s;
    s.setup.path.speedDeg = 40;
    s.setup.path.sweepDeg = 180;
    s.setup.path.holdS = 0.2;
    s.setup.path.rampS = 0.3;
    s.setup.mode = PLN_MODE_SIDE_1;  // turning right the position falls
    const int count = sweep::pathFrameCount(s.setup.path);
    s.full.resize(count);
    s.preview.resize(count);
    s.gyro = sweep::pathGyro(s.setup.path, int64_t(count) * sweep::kFrameNs);
    const sweep::Source src{&photo, sweep::Projection::Equirect};
    const auto t0 = Clock::now();
    for (int k = 0; k < count; ++k) {
        sweep::RgbImage full, preview;
        sweep::renderPathFrame(src, s.setup, k, 8, &full, &preview);
        sweep::rgbToFrame(full, s.setup.frameFormat, &s.full[k]);
        sweep::rgbToFrame(preview, s.setup.previewFormat, &s.preview[k]);
    }
    workBlock();
    std::printf("sweep: %d frames %dx%d, previews %dx%d, rendered in %.1f s\n", count,
                s.setup.frameW, s.setup.frameH, s.setup.previewW, s.setup.previewH,
                seconds(Clock::now() - t0));
    s.ready = true;
    return s;
}

struct Run {
    int finishRc = -1;
    int sent = 0;
    double finish = 0;          // seconds
    int64_t heapBeyond = 0;     // bytes
    std::vector<double> calls;  // seconds, one per frame sent
};

void runSweep(Sweep* s, bool paced, Run* out) {
    *out = Run();
    const int64_t live0 = heapLive();
    heapResetPeak();
    PlnInitParam p;
    sweep::setupInitParams(s->setup, workBlock(), kWorkSize, &p);
    void* h = nullptr;
    if (PLN_Init(&p, &h) != PLN_OK) return;
    const sweep::FrameSource frames = [&](int k, sweep::DriveFrame* f, std::string*) {
        f->t = sweep::frameTime(k);
        f->full = &s->full[k];
        f->preview = &s->preview[k];
        return true;
    };
    out->calls.reserve(s->full.size());
    Clock::time_point start = Clock::now(), callStart = start;
    sweep::DriveHooks hooks;
    hooks.before = [&](int k) {
        if (k == 0) start = Clock::now();
        if (paced && k > 0)
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(k * sweep::kFrameNs));
        callStart = Clock::now();
    };
    hooks.after = [&](int, int, const sweep::Outputs&) {
        out->calls.push_back(seconds(Clock::now() - callStart));
    };
    sweep::DriveResult r;
    sweep::driveSweep(&h, int(s->full.size()), frames, s->gyro, hooks, &r);
    out->finish = r.finishSeconds;
    out->finishRc = r.finishRc;
    out->sent = r.processed;
    PLN_Uninit(&h);
    out->heapBeyond = heapPeak() - live0;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
    return v[i];
}

struct Summary {
    std::string name;
    int sweeps = 0, calls = 0;
    double med = 0, p90 = 0, p99 = 0, max = 0, finish = 0;
    int64_t heap = 0;
};
std::vector<Summary> g_summaries;

void BM_Process(benchmark::State& state) {
    Sweep& s = theSweep();
    if (!s.ready) {
        state.SkipWithError(("sample photograph not readable: " + s.err).c_str());
        return;
    }
    const bool paced = state.range(0) == 1;
    std::vector<double> calls, finishes;
    int64_t heap = 0;
    for (auto _ : state) {
        Run run;
        runSweep(&s, paced, &run);
        if (run.finishRc < 0 || sweep::isErrorCode(run.finishRc)) {
            const std::string msg = "the finish returned " + std::to_string(run.finishRc) + " (" +
                                    sweep::codeText(run.finishRc) + ")";
            state.SkipWithError(msg.c_str());
            return;
        }
        calls.insert(calls.end(), run.calls.begin(), run.calls.end());
        finishes.push_back(run.finish);
        heap = std::max(heap, run.heapBeyond);
        double total = run.finish;
        for (double t : run.calls) total += t;
        state.SetIterationTime(total);
    }
    Summary sum;
    sum.name = paced ? "paced, 30 frames/s" : "unpaced";
    sum.sweeps = int(finishes.size());
    sum.calls = int(calls.size());
    sum.med = 1e3 * median(calls);
    sum.p90 = 1e3 * quantile(calls, 0.90);
    sum.p99 = 1e3 * quantile(calls, 0.99);
    sum.max = 1e3 * quantile(calls, 1.0);
    sum.finish = 1e3 * median(finishes);
    sum.heap = heap;
    state.counters["calls"] = sum.calls;
    state.counters["median_ms"] = sum.med;
    state.counters["p90_ms"] = sum.p90;
    state.counters["p99_ms"] = sum.p99;
    state.counters["max_ms"] = sum.max;
    state.counters["finish_ms"] = sum.finish;
    if (kHeapCounted) state.counters["heap_MB"] = double(heap) / (1 << 20);
    g_summaries.push_back(sum);
}
BENCHMARK(BM_Process)
    ->ArgName("paced")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nPLN_Process per frame (ms), over every call of every sweep\n");
    std::printf("%-20s %7s %7s %8s %8s %8s %8s %10s %12s\n", "variant", "sweeps", "calls", "median",
                "p90", "p99", "max", "finish", "heap MB");
    for (const Summary& m : g_summaries) {
        char heap[32] = "-";
        if (kHeapCounted) std::snprintf(heap, sizeof heap, "%.2f", double(m.heap) / (1 << 20));
        std::printf("%-20s %7d %7d %8.2f %8.2f %8.2f %8.2f %10.1f %12s\n", m.name.c_str(), m.sweeps,
                    m.calls, m.med, m.p90, m.p99, m.max, m.finish, heap);
    }
    if (kHeapCounted)
        std::printf(
            "(heap: peak live bytes of the process above those live before PLN_Init, "
            "the working block of %d MB aside)\n",
            kWorkSize >> 20);
    return 0;
}
