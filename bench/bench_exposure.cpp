// One exposure match of a 1920x1080 frame overlapping a third of the panorama.
#include <benchmark/benchmark.h>

#include <vector>

#include "bitmask.h"
#include "lockpool.h"
#include "stitch/exposure/exposure.h"

namespace {

void BM_ExposureCompensate(benchmark::State& state) {
    const i32 w = 1920, h = 1080, dx = 1280;
    std::vector<u8> block(64u << 20);
    LockedPool* pool = poolCreate(block.data(), block.size());
    std::vector<u8> py(static_cast<size_t>(w) * h), fy(py.size()), uv(py.size() / 2, 128);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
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
    pano.plane[1] = frame.plane[1] = uv.data();
    pano.pitch[0] = pano.pitch[1] = frame.pitch[0] = frame.pitch[1] = w;
    BitMask pm{}, fm{};
    maskCreate(&pm, w, h, pool);
    maskCreate(&fm, w, h, pool);
    for (i32 i = 0; i < pm.size; ++i) pm.bits[i] = fm.bits[i] = 0xFF;
    const IRect q = {0, 0, w, h}, e = q, n = {dx, 0, dx + w, h};
    const std::vector<u8> start = fy;
    for (auto _ : state) {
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

}  // namespace

BENCHMARK_MAIN();
