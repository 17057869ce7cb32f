// One exposure match of a 1920x1080 frame overlapping a third of the panorama,
// and its block statistics over that overlap, the scalar rows against the
// vector rows interleaved in one run (median of the per-iteration ratios).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bitmask.h"
#include "lockpool.h"
#include "stitch/exposure/exposure.h"

#include "bench_peer.h"

namespace {

void BM_ExposureCompensate(benchmark::State& state) {
    const i32 w = 1920, h = 1080, dx = 1280;
    // The pool works inside this block, so the block has to outlive it; the masks come from the
    // pool and are freed before it is destroyed.
    std::vector<u8> block(64u << 20);
    LockedPool* pool = poolCreate(block.data(), block.size());
    std::vector<u8> py(static_cast<size_t>(w) * h), fy(py.size()), uv(py.size() / 2, 128);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            // Frame column x shows what panorama column x + 1280 shows, at nine tenths of the
            // brightness. Panorama column 1290 in row 0 holds 30, and frame column 10 holds 27.
            py[static_cast<size_t>(y) * w + x] = static_cast<u8>((x * 3 + y) & 255);
            fy[static_cast<size_t>(y) * w + x] = static_cast<u8>((((x + dx) * 3 + y) & 255) * 9 /
                                                                 10);
        }
    PlaneImage pano{}, frame{};
    pano.format = frame.format = 0x802;
    pano.width = frame.width = w;
    pano.height = frame.height = h;
    pano.plane[0] = py.data();
    frame.plane[0] = fy.data();
    // Both images share one neutral chroma plane.
    pano.plane[1] = frame.plane[1] = uv.data();
    pano.pitch[0] = pano.pitch[1] = frame.pitch[0] = frame.pitch[1] = w;
    BitMask pm{}, fm{};
    maskCreate(&pm, w, h, pool);
    maskCreate(&fm, w, h, pool);
    // One bound serves both masks because they were created with the same size.
    for (i32 i = 0; i < pm.size; ++i) pm.bits[i] = fm.bits[i] = 0xFF;
    // The frame's rectangle covers columns 1280 to 3200 and the panorama's 0 to 1920, so they
    // share 640 columns over the full height.
    const IRect q = {0, 0, w, h}, e = q, n = {dx, 0, dx + w, h};
    const std::vector<u8> start = fy;
    for (auto _ : state) {
        // Each call starts from the same darkened luma, whatever the previous call left in the
        // frame; the copy is kept out of the measured time.
        state.PauseTiming();
        fy = start;
        frame.plane[0] = fy.data();
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            exposureCompensate(pool, 0, 1, &pano, &pm, &frame, &fm, &q, &e, &n));
    }
    maskFree(pool, &pm);
    maskFree(pool, &fm);
    poolDestroy(pool);
}
BENCHMARK(BM_ExposureCompensate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The statistics of a 640x1080 overlap in 128x128 blocks, four slices of
// blocks with their own float totals as the solve runs them, on one thread.
// Masks cover all but a ragged left edge and a few holes; the frame is the
// panorama darkened by a tenth with some disagreeing pixels.
void BM_ExposureStats(benchmark::State& state) {
    // The masks are 13 bits wider than the image because their rows are read from a bit offset:
    // column 639 of the first mask is bit 652. A mask row takes 82 bytes.
    const i32 w = 640, h = 1080, block = 128, maskW = w + 13;
    std::vector<u8> a(static_cast<size_t>(w) * h), b(a.size());
    const i32 pitchM = (maskW + 7) / 8;
    std::vector<u8> ma(static_cast<size_t>(pitchM) * h, 0xFF), mb(ma.size(), 0xFF);
    u32 seed = 1;
    for (i32 y = 0; y < h; ++y) {
        for (i32 x = 0; x < w; ++x) {
            // A fixed seed makes the data the same in every run. Only high bits are used below,
            // since the low bits of such a generator repeat quickly.
            seed = seed * 1103515245u + 12345u;
            const u8 p = static_cast<u8>((x * 3 + y + (seed >> 28)) & 255);
            a[static_cast<size_t>(y) * w + x] = p;
            // About one pixel in 31 is inverted instead of darkened: a panorama value of 200
            // becomes 55 rather than 180.
            b[static_cast<size_t>(y) * w + x] = static_cast<u8>(
                (seed >> 20) % 31 == 0 ? 255 - p : p * 9 / 10);
        }
        // Clears 0 to 22 leading bits. Image column 0 is bit 13 here, so row 3, with 21 bits
        // cleared, loses columns 0 to 7, while rows clearing 13 or fewer lose none.
        for (i32 x = 0; x < (y * 7) % 23; ++x) ma[y * pitchM + x / 8] &= ~(1u << (x & 7));
        // Bits 160 to 167 are image columns 155 to 162 in this mask, whose column 0 is bit 5.
        if (y % 97 == 0) mb[y * pitchM + 20] = 0;
    }
    // Gives 5 by 9 blocks, 45 in all, in slices of 12, 12, 12 and 9; the k < count test ends the
    // last slice early.
    const i32 cols = (w + block - 1) / block, rows = (h + block - 1) / block;
    const i32 count = cols * rows, per = (count + 3) / 4;
    std::vector<GainBlockStats> st(static_cast<size_t>(count));
    float total = 0;
    auto run = [&](bool vector) {
        for (i32 s = 0; s < 4; ++s) {
            float sa = 0, sb = 0;
            for (i32 k = s * per; k < count && k < (s + 1) * per; ++k) {
                const i32 left = (k % cols) * block, top = (k / cols) * block;
                const i32 bw = left + block < w ? block : w - left;
                // The bottom row of blocks starts at 1024 and is only 56 rows high.
                const i32 bh = top + block < h ? block : h - top;
                // Clearing here gives every pass the same starting state, so scalar and vector
                // passes do equal work.
                std::memset(&st[k], 0, sizeof(st[k]));
                for (i32 y = top; y < top + bh; ++y) {
                    const u8* pa = a.data() + static_cast<size_t>(y) * w + left;
                    const u8* pb = b.data() + static_cast<size_t>(y) * w + left;
                    const u8* ra = ma.data() + static_cast<size_t>(y) * pitchM;
                    const u8* rb = mb.data() + static_cast<size_t>(y) * pitchM;
                    // Block edges are multiples of 128, so both masks start at bit 5 of a byte and
                    // the rows are timed on unaligned masks.
                    if (vector)
                        statsRowVector(pa, pb, ra, left + 13, rb, left + 5, bw, &sa, &sb, &st[k]);
                    else
                        statsRowScalar(pa, pb, ra, left + 13, rb, left + 5, bw, &sa, &sb, &st[k]);
                }
            }
            // The sums reach DoNotOptimize after the loop, which keeps the compiler from
            // discarding them.
            total += sa + sb;
        }
    };
    Comparison& c = comparison("statistics 640x1080");
    for (auto _ : state) {
        const bool vectorFirst = (c.ratio.size() % 2) == 0;
        double tv = 0, ts = 0;
        for (int k = 0; k < 2; ++k) {
            const bool v = (k == 0) == vectorFirst;
            const auto t0 = std::chrono::steady_clock::now();
            run(v);
            (v ? tv : ts) = seconds(std::chrono::steady_clock::now() - t0);
        }
        // The vector rows fill the "ours" side and the scalar rows the "peer" side, so a ratio
        // below 1 means the vector rows are faster.
        c.ours.push_back(tv);
        c.peer.push_back(ts);
        c.ratio.push_back(tv / ts);
        state.SetIterationTime(tv + ts);
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_ExposureStats)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-24s %12s %12s %14s\n", "comparison", "vector ms", "scalar ms", "median ratio");
    // BM_ExposureCompensate records no comparison, so its time appears only in Google Benchmark's
    // own table.
    for (const Comparison& c : g_results)
        std::printf("%-24s %12.3f %12.3f %14.3f\n", c.name.c_str(), 1e3 * median(c.ours),
                    1e3 * median(c.peer), median(c.ratio));
    return 0;
}
