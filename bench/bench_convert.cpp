// Capture-road converters side by side with libyuv on camera frame sizes; the
// run ends with one ratio line per pair (our time / libyuv's time, best runs).
//
// Counterparts: 0x501 -> 0x802 against YUY2ToNV12 (libyuv has no YUY2 to
// NV21; YUY2ToNV12 moves the same bytes, only the order inside each chroma
// pair differs, and it averages the chroma of the two rows where we take the
// even row's), 0x601 -> 0x802 against I420ToNV21, 0x802 -> 0x601 against
// NV21ToI420.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "imgconvert/imgconvert.h"

namespace {

const int kRepetitions = 12;

struct Frame {
    int w, h;
    std::vector<u8> packed;       // 0x501, rows of 2w bytes
    std::vector<u8> y, u, v;      // 0x601 planes
    std::vector<u8> sy, vu;       // 0x802 planes
    std::vector<u8> oy, ou, ov;   // outputs
    std::vector<u8> semiOut;      // contiguous 0x802 output
};

Frame* makeFrame(int w, int h) {
    Frame* f = new Frame;
    f->w = w;
    f->h = h;
    std::mt19937 rng(unsigned(w * 31 + h));
    auto fill = [&](std::vector<u8>& v, size_t n) {
        v.resize(n);
        for (u8& b : v) b = static_cast<u8>(rng());
    };
    const size_t n = size_t(w) * h, c = size_t(w / 2) * (h / 2);
    fill(f->packed, 2 * n);
    fill(f->y, n);
    fill(f->u, c);
    fill(f->v, c);
    fill(f->sy, n);
    fill(f->vu, 2 * c);
    fill(f->oy, n);
    fill(f->ou, 2 * c);
    fill(f->ov, c);
    fill(f->semiOut, n + 2 * c);
    return f;
}

PlaneImage planar(Frame* f, u8* y, u8* u, u8* v) {
    PlaneImage p{};
    p.format = 0x601;
    p.width = f->w;
    p.height = f->h;
    p.plane[0] = y;
    p.plane[1] = u;
    p.plane[2] = v;
    p.pitch[0] = f->w;
    p.pitch[1] = p.pitch[2] = f->w / 2;
    return p;
}
PlaneImage semi(Frame* f, u8* y, u8* vu) {
    PlaneImage p{};
    p.format = 0x802;
    p.width = f->w;
    p.height = f->h;
    p.plane[0] = y;
    p.plane[1] = vu;
    p.pitch[0] = p.pitch[1] = f->w;
    return p;
}

void setBytes(benchmark::State& st, const Frame* f) {
    st.SetBytesProcessed(int64_t(st.iterations()) * f->w * f->h * 3 / 2);
}

void ours0501(benchmark::State& st, Frame* f) {
    for (auto _ : st) {
        benchmark::DoNotOptimize(imgPacked422ToSemiPlanar(f->packed.data(), f->semiOut.data(), f->w, f->h, 0));
        benchmark::ClobberMemory();
    }
    setBytes(st, f);
}
void yuv0501(benchmark::State& st, Frame* f) {
    u8* uv = f->semiOut.data() + size_t(f->w) * f->h;
    for (auto _ : st) {
        benchmark::DoNotOptimize(libyuv::YUY2ToNV12(f->packed.data(), 2 * f->w, f->semiOut.data(), f->w,
                                                    uv, f->w, f->w, f->h));
        benchmark::ClobberMemory();
    }
    setBytes(st, f);
}
void ours0601(benchmark::State& st, Frame* f) {
    const PlaneImage s = planar(f, f->y.data(), f->u.data(), f->v.data());
    PlaneImage d = semi(f, f->oy.data(), f->ou.data());
    for (auto _ : st) {
        benchmark::DoNotOptimize(imgCvt_0601_0802(&s, &d));
        benchmark::ClobberMemory();
    }
    setBytes(st, f);
}
void yuv0601(benchmark::State& st, Frame* f) {
    for (auto _ : st) {
        benchmark::DoNotOptimize(libyuv::I420ToNV21(f->y.data(), f->w, f->u.data(), f->w / 2, f->v.data(),
                                                    f->w / 2, f->oy.data(), f->w, f->ou.data(), f->w, f->w,
                                                    f->h));
        benchmark::ClobberMemory();
    }
    setBytes(st, f);
}
void ours0802(benchmark::State& st, Frame* f) {
    const PlaneImage s = semi(f, f->sy.data(), f->vu.data());
    PlaneImage d = planar(f, f->oy.data(), f->ou.data(), f->ov.data());
    for (auto _ : st) {
        benchmark::DoNotOptimize(imgCvt_0802_0601(&s, &d));
        benchmark::ClobberMemory();
    }
    setBytes(st, f);
}
void yuv0802(benchmark::State& st, Frame* f) {
    for (auto _ : st) {
        benchmark::DoNotOptimize(libyuv::NV21ToI420(f->sy.data(), f->w, f->vu.data(), f->w, f->oy.data(), f->w,
                                                    f->ou.data(), f->w / 2, f->ov.data(), f->w / 2, f->w,
                                                    f->h));
        benchmark::ClobberMemory();
    }
    setBytes(st, f);
}

// Console output as usual, and the best real time of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            const double t = r.GetAdjustedRealTime();
            auto it = best.find(name);
            if (it == best.end() || t < it->second) best[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int sizes[][2] = {{1920, 1080}, {1280, 720}};
    struct Pair {
        const char* name;
        void (*ours)(benchmark::State&, Frame*);
        void (*yuv)(benchmark::State&, Frame*);
    };
    const Pair pairs[] = {{"0501_0802", ours0501, yuv0501},
                          {"0601_0802", ours0601, yuv0601},
                          {"0802_0601", ours0802, yuv0802}};
    std::vector<Frame*> frames;
    std::vector<std::pair<std::string, std::string>> compared;
    for (const auto& sz : sizes) {
        Frame* f = makeFrame(sz[0], sz[1]);
        frames.push_back(f);
        const std::string dims = std::to_string(sz[0]) + "x" + std::to_string(sz[1]);
        for (const Pair& p : pairs) {
            const std::string a = std::string("ours/") + p.name + "/" + dims;
            const std::string b = std::string("libyuv/") + p.name + "/" + dims;
            benchmark::RegisterBenchmark(a.c_str(), p.ours, f)->Repetitions(kRepetitions);
            benchmark::RegisterBenchmark(b.c_str(), p.yuv, f)->Repetitions(kRepetitions);
            compared.push_back({a, b});
        }
    }
    // Repetitions of all benchmarks run in random order, so that a slow spell
    // of the machine falls on both sides of a ratio alike.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\nTime ratio, ours / libyuv (goal <= 1.30), best of the repetitions:\n");
    for (const auto& c : compared) {
        auto a = rep.best.find(c.first), b = rep.best.find(c.second);
        if (a == rep.best.end() || b == rep.best.end() || b->second <= 0) continue;
        std::printf("ratio %-22s %.3f  (%.1f us vs %.1f us)\n", c.first.c_str() + 5, a->second / b->second,
                    a->second / 1000.0, b->second / 1000.0);
    }
    for (Frame* f : frames) delete f;
    benchmark::Shutdown();
    return 0;
}
