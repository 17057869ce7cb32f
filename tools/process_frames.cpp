// The first frames of bench_process's sweep through PLN_Process on the calling thread:
// the calls whose instructions scripts/process_insns.sh counts under the emulator.
// Built with the sweep renderer it also renders the frames: 1920x1080 NV12 frames and
// 1280x720 NV12 previews of the sample photograph, 180 degrees at 40 degrees a second
// turning right, written as raw NV12 files (luma rows, then interleaved chroma rows,
// no padding) with the parameter block's figures and the gyroscope samples, which the
// Arm build reads.
//
//   process_frames run DIR N [-v]   frames 0..N-1 (all frames of DIR read first); -v
//                                   prints each call's code, progress and kept frames
//   process_frames render DIR PHOTO COUNT   (renderer builds) writes frames 0..COUNT-1
//
// The samples up to the time of the last frame in DIR are pushed in every run (each
// before the frame it precedes, the rest after the last call), and the run ends
// without PLN_Uninit: runs of N and N - 1 frames differ by frame N - 1's call alone.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/engine.h"
#include "capture/mosaic.h"
#include "vantor_pallanor.h"

#ifdef PLN_HAVE_SWEEP_RENDER
#include "drive.h"
#include "image_io.h"
#include "sweep_render.h"
#endif

namespace {

constexpr int kWorkSize = 256 << 20;

struct Sample {
    int64_t t;
    float rate[3];
};

struct Sweep {
    PlnInitParam params{};
    std::vector<int64_t> times;
    std::vector<std::vector<uint8_t>> full, preview;
    std::vector<Sample> gyro;
};

std::string framePath(const std::string& dir, const char* kind, int k) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s_%03d.nv12", kind, k);
    return dir + name;
}

bool readRaw(const std::string& path, size_t bytes, std::vector<uint8_t>* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->resize(bytes);
    const bool ok = std::fread(out->data(), 1, bytes, f) == bytes;
    std::fclose(f);
    return ok;
}

bool readSweep(const std::string& dir, Sweep* s) {
    std::FILE* f = std::fopen((dir + "/params.txt").c_str(), "r");
    if (!f) return false;
    PlnInitParam& p = s->params;
    int count = 0;
    const bool ok =
        std::fscanf(f, "%d %f %f %x %d %d %x %d %d %d %d %f %d %d", &p.mode, &p.fovH, &p.fovV,
                    &p.frameFormat, &p.frameWidth, &p.frameHeight, &p.previewFormat,
                    &p.previewWidth, &p.previewHeight, &p.resultLength, &p.barHeight,
                    &p.insetRatio, &p.orientation, &count) == 14;
    std::fclose(f);
    if (!ok || count < 1 || p.frameWidth < 2 || p.previewWidth < 2) return false;
    std::FILE* tf = std::fopen((dir + "/times.txt").c_str(), "r");
    if (!tf) return false;
    int64_t t = 0;
    while (int(s->times.size()) < count && std::fscanf(tf, "%" SCNd64, &t) == 1)
        s->times.push_back(t);
    std::fclose(tf);
    if (int(s->times.size()) != count) return false;
    s->full.resize(count);
    s->preview.resize(count);
    const size_t fb = size_t(p.frameWidth) * p.frameHeight * 3 / 2;
    const size_t pb = size_t(p.previewWidth) * p.previewHeight * 3 / 2;
    for (int k = 0; k < count; ++k) {
        if (!readRaw(framePath(dir, "frame", k), fb, &s->full[k]) ||
            !readRaw(framePath(dir, "preview", k), pb, &s->preview[k]))
            return false;
    }
    std::FILE* g = std::fopen((dir + "/gyro.txt").c_str(), "r");
    if (!g) return false;
    Sample x{};
    while (std::fscanf(g, "%" SCNd64 " %f %f %f", &x.t, &x.rate[0], &x.rate[1], &x.rate[2]) == 4)
        s->gyro.push_back(x);
    std::fclose(g);
    return true;
}

PlaneImage nv12(std::vector<uint8_t>& data, uint32_t format, int w, int h) {
    PlaneImage im{};
    im.format = format;
    im.width = w;
    im.height = h;
    im.plane[0] = data.data();
    im.plane[1] = data.data() + size_t(w) * h;
    im.pitch[0] = im.pitch[1] = w;
    return im;
}

int run(const std::string& dir, int n, bool verbose) {
    static Sweep s;
    if (!readSweep(dir, &s)) {
        std::fprintf(stderr, "process_frames: cannot read the sweep in %s\n", dir.c_str());
        return 1;
    }
    if (n < 0 || n > int(s.times.size())) {
        std::fprintf(stderr, "process_frames: %s holds %d frames\n", dir.c_str(),
                     int(s.times.size()));
        return 2;
    }
    std::vector<uint8_t> work(kWorkSize);
    PlnInitParam p = s.params;
    p.workBuffer = work.data();
    p.workSize = kWorkSize;
    void* h = nullptr;
    int rc = PLN_Init(&p, &h);
    if (rc != PLN_OK) {
        std::fprintf(stderr, "process_frames: PLN_Init returned %d\n", rc);
        return 1;
    }
    size_t pushed = 0;
    auto pushTo = [&](int64_t t) {
        for (; pushed < s.gyro.size() && s.gyro[pushed].t <= t; ++pushed)
            PLN_PushSensorDataIn(&h, s.gyro[pushed].rate, s.gyro[pushed].t, PLN_SENSOR_GYROSCOPE);
    };
    PlaneImage* thumb = nullptr;
    PlaneImage* result = nullptr;
    int32_t rect[4], position[2], target[2], quad[8], side = 0, progress = 0;
    int64_t captureNow = 0;
    for (int k = 0; k < n; ++k) {
        pushTo(s.times[k]);
        PlaneImage fi = nv12(s.full[k], p.frameFormat, p.frameWidth, p.frameHeight);
        PlaneImage pi = nv12(s.preview[k], p.previewFormat, p.previewWidth, p.previewHeight);
        rc = PLN_Process(&h, &fi, &pi, PLN_CMD_FRAME, &thumb, rect, position, target, quad,
                         &captureNow, &result, &side, &progress);
        if (verbose) {
            const PlnEngine* e = static_cast<const PlnEngine*>(h);
            std::printf("frame %d: code %d, progress %d, kept %d\n", k, rc, progress,
                        e->mosaic ? e->mosaic->fedCount : -1);
        }
    }
    pushTo(s.times.back());
    std::fflush(stdout);
    // No uninit: the worker's end and the frees stay out of the count.
    std::_Exit(0);
}

#ifdef PLN_HAVE_SWEEP_RENDER
bool writeRaw(const std::string& path, const sweep::Frame& f) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    bool ok = true;
    for (int p = 0; p < 2; ++p)
        for (int r = 0; r < (p ? f.height / 2 : f.height); ++r)
            ok = ok && std::fwrite(&f.data[size_t(f.offset[p]) + size_t(r) * f.pitch[p]], 1,
                                   size_t(f.width), out) == size_t(f.width);
    return std::fclose(out) == 0 && ok;
}

int render(const std::string& dir, const char* photoPath, int count) {
    sweep::RgbImage photo;
    std::string err;
    if (!sweep::readImage(photoPath, &photo, &err)) {
        std::fprintf(stderr, "process_frames: %s\n", err.c_str());
        return 1;
    }
    // bench_process's sweep.
    sweep::SweepSetup setup;
    setup.path.speedDeg = 40;
    setup.path.sweepDeg = 180;
    setup.path.holdS = 0.2;
    setup.path.rampS = 0.3;
    setup.mode = PLN_MODE_SIDE_1;
    const int total = sweep::pathFrameCount(setup.path);
    if (count < 1 || count > total) {
        std::fprintf(stderr, "process_frames: the sweep has %d frames\n", total);
        return 2;
    }
    PlnInitParam p;
    sweep::setupInitParams(setup, nullptr, 0, &p);
    std::FILE* f = std::fopen((dir + "/params.txt").c_str(), "w");
    std::FILE* tf = std::fopen((dir + "/times.txt").c_str(), "w");
    if (!f || !tf) {
        if (f) std::fclose(f);
        if (tf) std::fclose(tf);
        std::fprintf(stderr, "process_frames: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::fprintf(f, "%d %.9g %.9g %x %d %d %x %d %d %d %d %.9g %d %d\n", p.mode, p.fovH, p.fovV,
                 p.frameFormat, p.frameWidth, p.frameHeight, p.previewFormat, p.previewWidth,
                 p.previewHeight, p.resultLength, p.barHeight, p.insetRatio, p.orientation, count);
    for (int k = 0; k < count; ++k) std::fprintf(tf, "%" PRId64 "\n", sweep::frameTime(k));
    bool ok = std::fclose(f) == 0;
    ok = std::fclose(tf) == 0 && ok;
    const std::vector<sweep::GyroSample> gyro =
        sweep::pathGyro(setup.path, int64_t(total) * sweep::kFrameNs);
    ok = ok && sweep::writeGyroFile(dir + "/gyro.txt", gyro, &err);
    const sweep::Source src{&photo, sweep::Projection::Equirect};
    for (int k = 0; k < count && ok; ++k) {
        sweep::RgbImage full, preview;
        sweep::renderPathFrame(src, setup, k, 8, &full, &preview);
        sweep::Frame ff, pf;
        ok = sweep::rgbToFrame(full, setup.frameFormat, &ff) &&
             sweep::rgbToFrame(preview, setup.previewFormat, &pf) &&
             writeRaw(framePath(dir, "frame", k), ff) &&
             writeRaw(framePath(dir, "preview", k), pf);
    }
    if (!ok) std::fprintf(stderr, "process_frames: cannot write the sweep into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
#endif

void usage() {
    std::fprintf(stderr,
                 "usage: process_frames run DIR N [-v]\n"
#ifdef PLN_HAVE_SWEEP_RENDER
                 "       process_frames render DIR PHOTO COUNT\n"
#endif
    );
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], std::atoi(argv[3]), argc == 5 && std::strcmp(argv[4], "-v") == 0);
#ifdef PLN_HAVE_SWEEP_RENDER
    if (argc == 5 && std::strcmp(argv[1], "render") == 0)
        return render(argv[2], argv[3], std::atoi(argv[4]));
#endif
    usage();
    return 2;
}
