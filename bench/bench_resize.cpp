// Resizers side by side with libyuv where it has the same operation. Each
// benchmark times one call of ours and one of libyuv's in turn, alternating
// which goes first, and keeps the ratio of every pair; the run ends with the
// median ratio of each comparison (our time / libyuv's time).
//
// Counterparts: two-plane bilinear against NV12Scale with bilinear filtering
// (libyuv filters chroma too, where we copy the nearest pair), grey bilinear
// against ScalePlane bilinear, four-byte bilinear against ARGBScale bilinear,
// and the area downscales against the box filters of NV12Scale / ScalePlane.
#include <benchmark/benchmark.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "imgconvert/imgresize.h"
#include "imgconvert/resizefront.h"

namespace {

using Clock = std::chrono::steady_clock;

// Test images for one source and destination size pair, shared by the benchmarks registered for
// it. The four sizes are declared first because the vector initialisers read the members, and
// members are initialised in declaration order. A chroma row holds sw / 2 two-byte pairs, so it is
// sw bytes wide, with half as many rows as luma. The scratch area is 10 * dw + 16 words: for dw =
// 960 that is 9616 words, or 38464 bytes.
struct Buffers {
    int sw, sh, dw, dh;
    std::vector<u8> srcY, srcUV, dstY, dstUV, src4, dst4;
    std::vector<u32> scratch;
    Buffers(int sw_, int sh_, int dw_, int dh_)
        : sw(sw_),
          sh(sh_),
          dw(dw_),
          dh(dh_),
          srcY(size_t(sw) * sh),
          srcUV(size_t(sw) * (sh / 2)),
          dstY(size_t(dw) * dh),
          dstUV(size_t(dw) * (dh / 2)),
          src4(4 * size_t(sw) * sh),
          dst4(4 * size_t(dw) * dh),
          scratch(size_t(40) * dw / 4 + 16) {
        // The seed depends only on the sizes, so a given pair of sizes sees the same pixels in
        // every run; 1920 to 960 seeds with 14400.
        std::mt19937 rng(unsigned(sw * 7 + dw));
        // Only the sources get noise; the destinations keep the zeros the vectors start with.
        for (auto* v : {&srcY, &srcUV, &src4}) {
            for (auto& b : *v) b = static_cast<u8>(rng());
        }
    }
    // Builds a descriptor that borrows the vectors' memory, so it is valid only while this object
    // lives and its vectors are not resized. Both pitches are sw because a row of chroma pairs
    // takes as many bytes as a luma row.
    PlaneImage semiSrc(u32 fmt) {
        return PlaneImage{fmt, sw, sh, {srcY.data(), srcUV.data()}, {sw, sw}};
    }
    PlaneImage semiDst(u32 fmt) {
        return PlaneImage{fmt, dw, dh, {dstY.data(), dstUV.data()}, {dw, dw}};
    }
    // The storage is u32, so the address is aligned well enough for the callers that cast it on to
    // u16.
    u8* scratchBytes() { return reinterpret_cast<u8*>(scratch.data()); }
    // Counted in bytes, also where the pointer passed beside it is cast to u16.
    i32 scratchSize() const { return static_cast<i32>(scratch.size() * 4); }
};

// Ratios of one comparison, gathered while its benchmark runs and read by main afterwards.
struct Comparison {
    std::string name;
    std::vector<double> ratios;
};

std::vector<Comparison*>& comparisons() {
    static std::vector<Comparison*> v;
    return v;
}

// Times a single call. ClobberMemory makes the compiler treat memory as read and written, so
// stores made by f cannot be put off past the second clock reading.
double seconds(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One benchmark iteration: ours and libyuv's once each, in alternating order.
void interleaved(benchmark::State& st, Comparison* c, std::function<void()> ours,
                 std::function<void()> peer) {
    // One untimed call each, so first-touch page faults and cold caches do not land in the first
    // pair. The library may enter this function several times while it looks for an iteration
    // count; the ratios of all those entries pile up in c.
    ours();
    peer();
    bool oursFirst = true;
    for (auto _ : st) {
        double a, b;
        if (oursFirst) {
            a = seconds(ours);
            b = seconds(peer);
        } else {
            b = seconds(peer);
            a = seconds(ours);
        }
        oursFirst = !oursFirst;
        // A pair whose second time reads as zero is dropped rather than divided by.
        if (b > 0) c->ratios.push_back(a / b);
    }
}

// The comparison lives on the heap because the registered lambda keeps its address long after this
// call returns; the two callables are captured by value for the same reason.
void add(const std::string& name, std::function<void()> ours, std::function<void()> peer) {
    Comparison* c = new Comparison{name, {}};
    comparisons().push_back(c);
    benchmark::RegisterBenchmark(
        name.c_str(), [c, ours, peer](benchmark::State& st) { interleaved(st, c, ours, peer); })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.5);
}

std::string dims(const Buffers* b) {
    return std::to_string(b->sw) + "x" + std::to_string(b->sh) + "->" + std::to_string(b->dw) +
           "x" + std::to_string(b->dh);
}

// s must point at four ints: source width and height, then destination width and height. Ownership
// goes to keep, and main deletes the buffers after the run.
Buffers* buffers(std::vector<Buffers*>* keep, const int* s) {
    Buffers* b = new Buffers(s[0], s[1], s[2], s[3]);
    keep->push_back(b);
    return b;
}

void registerAll(std::vector<Buffers*>* keep) {
    // Covers exact halving, a reduction by about 4.5 whose horizontal step is not a whole number
    // (1280 / 284), and a mild one by 1.5.
    const int sizes[][4] = {{1920, 1080, 960, 540},
                            {1280, 720, 640, 360},
                            {1280, 720, 284, 160},
                            {1920, 1080, 1280, 720}};
    for (const auto& s : sizes) {
        Buffers* b = buffers(keep, s);
        const std::string d = dims(b);
        add(
            "semiplanar_bilinear/" + d,
            [b] {
                // Ours and the peer write to the same destination planes, so each call overwrites
                // the other's result and both touch the same memory.
                PlaneImage src = b->semiSrc(0x802), dst = b->semiDst(0x802);
                benchmark::DoNotOptimize(
                    imgResizeSemiPlanar(b->scratchBytes(), b->scratchSize(), &src, &dst));
            },
            [b] {
                benchmark::DoNotOptimize(libyuv::NV12Scale(b->srcY.data(), b->sw, b->srcUV.data(),
                                                           b->sw, b->sw, b->sh, b->dstY.data(),
                                                           b->dw, b->dstUV.data(), b->dw, b->dw,
                                                           b->dh, libyuv::kFilterBilinear));
            });
        add(
            "grey_bilinear_centre/" + d,
            [b] {
                benchmark::DoNotOptimize(imgResizeGreyBilinear(
                    reinterpret_cast<u16*>(b->scratchBytes()), b->scratchSize(), b->srcY.data(),
                    b->sw, b->sh, b->sw, b->dstY.data(), b->dw, b->dh, b->dw));
            },
            [b] {
                libyuv::ScalePlane(b->srcY.data(), b->sw, b->sw, b->sh, b->dstY.data(), b->dw,
                                   b->dw, b->dh, libyuv::kFilterBilinear);
            });
        add(
            "argb_bilinear/" + d,
            [b] {
                // Pitches are in bytes, hence four times the width.
                benchmark::DoNotOptimize(imgResizeBilinear4(
                    reinterpret_cast<u16*>(b->scratchBytes()), b->scratchSize(), b->src4.data(),
                    b->sw, b->sh, 4 * b->sw, b->dst4.data(), b->dw, b->dh, 4 * b->dw));
            },
            [b] {
                benchmark::DoNotOptimize(libyuv::ARGBScale(b->src4.data(), 4 * b->sw, b->sw, b->sh,
                                                           b->dst4.data(), 4 * b->dw, b->dw, b->dh,
                                                           libyuv::kFilterBilinear));
            });
    }
    // Box filters: the two-plane area downscale and the grey area resize.
    const int boxSizes[][4] = {{1920, 1080, 960, 540},
                               {1280, 720, 640, 360},
                               {1920, 1080, 640, 360}};
    for (const auto& s : boxSizes) {
        Buffers* b = buffers(keep, s);
        const std::string d = dims(b);
        add(
            "semiplanar_area/" + d,
            [b] {
                PlaneImage src = b->semiSrc(0x802), dst = b->semiDst(0x802);
                benchmark::DoNotOptimize(imgAreaDownscaleSemiPlanar(&src, &dst));
            },
            [b] {
                benchmark::DoNotOptimize(libyuv::NV12Scale(b->srcY.data(), b->sw, b->srcUV.data(),
                                                           b->sw, b->sw, b->sh, b->dstY.data(),
                                                           b->dw, b->dstUV.data(), b->dw, b->dw,
                                                           b->dh, libyuv::kFilterBox));
            });
        add(
            "grey_area/" + d,
            [b] {
                // Grey has one plane; the remaining plane pointers and pitches are zeroed by the
                // brace initialiser.
                PlaneImage src{0x701, b->sw, b->sh, {b->srcY.data()}, {b->sw}};
                PlaneImage dst{0x701, b->dw, b->dh, {b->dstY.data()}, {b->dw}};
                benchmark::DoNotOptimize(imgResizeConvert(&src, &dst));
            },
            [b] {
                libyuv::ScalePlane(b->srcY.data(), b->sw, b->sw, b->sh, b->dstY.data(), b->dw,
                                   b->dw, b->dh, libyuv::kFilterBox);
            });
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Buffers*> keep;
    registerAll(&keep);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nTime ratio, ours / libyuv (goal <= 1.0), median of interleaved pairs:\n");
    for (Comparison* c : comparisons()) {
        // Empty when a command-line filter left the benchmark out.
        if (c->ratios.empty()) continue;
        // Works on a copy because nth_element reorders its input. Only the middle element is put
        // in its sorted place, which is enough here; with an even count the upper middle is taken,
        // such as the third smallest of four.
        std::vector<double> r = c->ratios;
        std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
        std::printf("ratio %-44s %.3f  (%zu pairs)\n", c->name.c_str(), r[r.size() / 2], r.size());
        delete c;
    }
    // Must come after the run, since the registered lambdas hold these pointers.
    for (Buffers* b : keep) delete b;
    benchmark::Shutdown();
    return 0;
}
