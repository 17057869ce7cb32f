// One detection through the detector facade with the stored networks, on a
// two-plane frame of 1280 x 720 or 1920 x 1080 (region fitting, both
// networks, box handling), on the calling thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "face/face.h"

namespace {

void BM_FaceDetectFrame(benchmark::State& state) {
    const i32 w = i32(state.range(0)), h = i32(state.range(1));
    std::vector<u8> y(size_t(w) * h), uv(size_t(w) * h / 2);
    for (size_t i = 0; i < y.size(); ++i) y[i] = u8((i * 7) ^ (i >> 9));
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = u8(128 + (i % 17));
    PlaneImage im = {};
    im.format = 0x802;
    im.width = w;
    im.height = h;
    im.plane[0] = y.data();
    im.plane[1] = uv.data();
    im.pitch[0] = w;
    im.pitch[1] = w;
    std::vector<u8> mem(FACE_FACADE_BLOCK + (1 << 16));
    LockedPool* pool = poolCreate(mem.data(), mem.size());
    FaceEngineFacadeRec* f = faceDetFacadeCreate(pool, 18, 8);
    if (!f) {
        state.SkipWithError("facade not created");
        return;
    }
    for (auto _ : state) {
        FaceList* out = nullptr;
        int res = faceDetFacadeProcess(f, &im, &out, 5, 4, nullptr, nullptr);
        benchmark::DoNotOptimize(res);
        benchmark::DoNotOptimize(out);
    }
    faceDetFacadeDestroy(&f);
    poolDestroy(pool);
}
BENCHMARK(BM_FaceDetectFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
