// Writes the exports fuzz target's seed inputs: parameter blocks at the
// plan's edges, each with a short sweep, and sweeps with garbage gyroscope
// samples. Every seed is decoded again and must give the block it was
// written for. The largest accepted bar and the smallest accepted block are
// asked of PLN_Init over the target's own block.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "exports_input.h"
#include "vantor_pallanor.h"

namespace {

using fuzzin::kFormatCount;
using fuzzin::kFormats;

struct Writer {
    std::vector<uint8_t> b;
    void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        u8(v & 0xFF);
        u8(v >> 8);
    }
    void u32(uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, sizeof v);
        u32(v);
    }
};

int formatIndex(uint32_t format) {
    for (int i = 0; i < kFormatCount; ++i)
        if (kFormats[i] == format) return i;
    return kFormatCount - 1;
}

// A block as the seed means it: the size is always named.
struct Block {
    PlnInitParam p;
    bool nullWork;
};

void writeBlock(Writer* w, const Block& k) {
    const PlnInitParam& p = k.p;
    w->u8(k.nullWork ? 1 : 0);
    w->u8(1);
    w->u32(static_cast<uint32_t>(p.workSize));
    w->u8(static_cast<uint32_t>(p.mode + 1));
    w->u8(1);
    w->f32(p.fovH);
    w->u8(1);
    w->f32(p.fovV);
    w->u8(formatIndex(p.frameFormat));
    w->u16(p.frameWidth);
    w->u16(p.frameHeight);
    w->u8(formatIndex(p.previewFormat));
    w->u16(p.previewWidth);
    w->u16(p.previewHeight);
    w->u16(p.resultLength);
    w->u16(p.barHeight);
    w->u8(static_cast<uint32_t>(std::lround(p.insetRatio * 255.0f)));
    w->u8(p.flipDistance);
    w->u8(p.orientation / 90);
}

// Calls.
void frame(Writer* w) {
    w->u8(fuzzin::OP_PROCESS);
    w->u8(0);  // the plan's frame
    w->u8(0);  // the plan's preview
    w->u8(0);  // every output given
}
void command(Writer* w, uint32_t c) {
    w->u8(1);
    w->u8(0);
    w->u8(0);
    w->u8(0x03);  // no images
    w->u8(c);
}
void push(Writer* w, float rx, float ry, float rz, int64_t stamp, uint32_t type = 4) {
    w->u8(fuzzin::OP_PUSH);
    w->f32(rx);
    w->f32(ry);
    w->f32(rz);
    w->u8(1);  // a raw stamp
    uint64_t v;
    std::memcpy(&v, &stamp, sizeof v);
    w->u64(v);
    w->u8(type);
}
void barRect(Writer* w) { w->u8(fuzzin::OP_BAR_RECT); }
void warmUp(Writer* w, int64_t* t) {
    for (int i = 0; i < 10; ++i) push(w, 0.0f, 0.0f, 0.0f, *t += 5000000);
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The seed decodes to the block it was written for.
bool decodesAs(const std::vector<uint8_t>& bytes, const Block& k, void* work) {
    fuzzin::Reader r{bytes.data(), bytes.size()};
    const PlnInitParam d = fuzzin::readParams(&r, work);
    const PlnInitParam& p = k.p;
    return d.workBuffer == (k.nullWork ? nullptr : work) && d.workSize == p.workSize &&
           d.mode == p.mode && sameBits(d.fovH, p.fovH) && sameBits(d.fovV, p.fovV) &&
           d.frameFormat == p.frameFormat && d.frameWidth == p.frameWidth &&
           d.frameHeight == p.frameHeight && d.previewFormat == p.previewFormat &&
           d.previewWidth == p.previewWidth && d.previewHeight == p.previewHeight &&
           d.resultLength == p.resultLength && d.barHeight == p.barHeight &&
           std::fabs(d.insetRatio - p.insetRatio) < 0.5f / 255.0f &&
           d.flipDistance == p.flipDistance && d.orientation == p.orientation;
}

std::vector<uint8_t>& work() {
    static std::vector<uint8_t> w(fuzzin::kWorkBytes);
    return w;
}

// The block PLN_Init gets from the seed.
PlnInitParam asInit(const Block& k) {
    PlnInitParam p = k.p;
    p.workBuffer = k.nullWork ? nullptr : work().data();
    return p;
}

bool accepted(const Block& k) {
    const PlnInitParam p = asInit(k);
    void* h = nullptr;
    if (PLN_Init(&p, &h) != 0) return false;
    PLN_Uninit(&h);
    return true;
}

// A small sweep's block: 64x36 frames and preview, 0x802. Frames this small
// keep each execution short; from 128x72 up an input spends seconds in the
// face detection on the kept frames.
Block base() {
    Block k{};
    PlnInitParam& p = k.p;
    p.workSize = static_cast<int32_t>(fuzzin::kWorkBytes);
    p.mode = 0;
    p.fovH = 60.0f;
    p.fovV = 45.0f;
    p.frameFormat = 0x802;
    p.frameWidth = 64;
    p.frameHeight = 36;
    p.previewFormat = 0x802;
    p.previewWidth = 64;
    p.previewHeight = 36;
    p.resultLength = 192;
    p.barHeight = 36;
    p.insetRatio = 0.1f;
    p.flipDistance = 0;
    p.orientation = 0;
    return k;
}

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
    Block block;
};

// A block and an ordinary sweep: warm-up, frames with a steady turn, the
// bar rectangle, stop and finish.
Seed sweepSeed(const std::string& name, const Block& k) {
    Writer w;
    writeBlock(&w, k);
    int64_t t = 1000000;
    warmUp(&w, &t);
    // A turn along the sweep: a few tracking pixels a frame.
    const bool alongX = k.p.orientation == 0 || k.p.orientation == 180;
    const float rx = alongX ? -1.5f : 0.0f, ry = alongX ? 0.0f : -1.5f;
    for (int f = 0; f < 10; ++f) {
        push(&w, rx, ry, 0.0f, t += 16000000);
        push(&w, rx, ry, 0.0f, t += 16000000);
        frame(&w);
    }
    barRect(&w);
    command(&w, 3);
    return {name, w.b, k};
}

// Garbage samples between frames: sample(i) writes the i-th push.
template <class Sample> Seed gyroSeed(const std::string& name, const Block& k, Sample sample) {
    Writer w;
    writeBlock(&w, k);
    int64_t t = 1000000;
    warmUp(&w, &t);
    frame(&w);  // the first frame has no prediction
    int i = 0;
    for (int f = 0; f < 11; ++f) {
        sample(&w, i++, &t);
        sample(&w, i++, &t);
        frame(&w);
    }
    command(&w, 3);
    return {name, w.b, k};
}

}  // namespace

int main(int argc, char** argv) {
    const bool verbose = argc == 3 && std::strcmp(argv[2], "-v") == 0;
    if (argc != 2 && !verbose) {
        std::fprintf(stderr, "usage: %s <corpus dir> [-v]\n", argv[0]);
        return 2;
    }
    std::vector<Seed> seeds;
    auto add = [&](const std::string& name, const Block& k) {
        seeds.push_back(sweepSeed(name, k));
    };

    // Result lengths at the frame width, a little below and above, half a
    // step below (three frames) and two steps below (none).
    {
        const Block k = base();
        const int step = (2 * k.p.frameWidth) / 5;
        for (int d : {0, -1, 1, -step / 2, -2 * step}) {
            Block l = k;
            l.p.resultLength = k.p.frameWidth + d;
            add("length_width" + std::to_string(d), l);
        }
    }
    // The plan's largest frame counts, 29 (the stitch engine's limit) and
    // 31, with one below: along x, and along y at 90 degrees.
    for (int frames : {27, 29, 31}) {
        const int steps = (frames - 1) / 2;
        Block x = base();
        x.p.resultLength = 64 + 2 * steps * ((2 * 64) / 5);
        add("frames" + std::to_string(frames) + "_x", x);
        Block y = base();
        y.p.orientation = 90;
        y.p.barHeight = 64;
        y.p.resultLength = 36 + 2 * steps * (36 / 2);
        add("frames" + std::to_string(frames) + "_y", y);
    }
    // Bar heights 1, 2, 4, the largest PLN_Init accepts over the target's
    // block and the next one up, along x and along y.
    for (int orientation : {0, 90}) {
        Block k = base();
        k.p.orientation = orientation;
        const std::string o = orientation ? "_y" : "_x";
        for (int bar : {1, 2, 4}) {
            k.p.barHeight = bar;
            add("bar" + std::to_string(bar) + o, k);
        }
        // From the frame's own size across the sweep (accepted) up to the
        // largest the target can name.
        int lo = orientation ? k.p.frameWidth : k.p.frameHeight, hi = fuzzin::kMaxBar;
        k.p.barHeight = lo;
        if (!accepted(k)) {
            std::fprintf(stderr, "the base sweep%s is refused\n", o.c_str());
            return 1;
        }
        while (hi - lo > 1) {
            const int mid = lo + (hi - lo) / 2;
            k.p.barHeight = mid;
            (accepted(k) ? lo : hi) = mid;
        }
        for (int bar : {lo, lo + 1}) {
            if (bar >= fuzzin::kMaxBar) continue;
            k.p.barHeight = bar;
            add("bar" + std::to_string(bar) + o, k);
        }
    }
    // Working blocks: none (with and without a size), tiny, and the
    // smallest PLN_Init accepts with the one below it.
    {
        Block k = base();
        k.nullWork = true;
        add("null_block", k);
        k.p.workSize = 0;
        add("null_block_no_size", k);
        for (int size : {0, 1, 4096, 1 << 20}) {
            Block t = base();
            t.p.workSize = size;
            add("tiny_block" + std::to_string(size), t);
        }
        Block f = base();
        int32_t lo = 0, hi = f.p.workSize;  // hi is accepted, lo is not
        while (hi - lo > 1) {
            const int32_t mid = lo + (hi - lo) / 2;
            f.p.workSize = mid;
            (accepted(f) ? hi : lo) = mid;
        }
        for (int32_t size : {hi, hi - 1}) {
            f.p.workSize = size;
            add("block_edge" + std::to_string(size), f);
        }
    }
    // Odd frame and preview sizes in the modes that stitch previews, a grey
    // preview, and frames no larger than the tracking size.
    for (int mode : {0, 1, 2}) {
        Block k = base();
        k.p.mode = mode;
        k.p.frameWidth = 63;
        k.p.frameHeight = 35;
        add("odd_frame_mode" + std::to_string(mode), k);
        Block q = base();
        q.p.mode = mode;
        q.p.previewWidth = 63;
        q.p.previewHeight = 35;
        add("odd_preview_mode" + std::to_string(mode), q);
    }
    {
        Block k = base();
        k.p.previewFormat = 0x701;
        add("grey_preview", k);
        Block e = base();  // tracking size 64x36: the frame's own size
        e.p.previewWidth = 32;
        e.p.previewHeight = 18;
        add("frame_at_tracking_size", e);
        e.p.frameWidth = 32;
        e.p.frameHeight = 18;
        add("frame_below_tracking_size", e);
        Block v = e;
        v.p.orientation = 90;
        v.p.barHeight = 32;
        add("frame_below_tracking_size_90", v);
    }
    for (int mode = -1; mode <= 5; ++mode) {
        Block k = base();
        k.p.mode = mode;
        add("mode" + std::to_string(mode), k);
    }
    for (int o : {90, 180, 270}) {
        Block k = base();
        k.p.orientation = o;
        k.p.barHeight = 64;
        add("orientation" + std::to_string(o), k);
    }

    // Garbage gyroscope samples, in a one-sided and the both-sides layout,
    // along x and along y.
    const int64_t kMs = 1000000, kDay = 86400LL * 1000000000LL;
    const float kInf = std::numeric_limits<float>::infinity();
    const float kNan = std::numeric_limits<float>::quiet_NaN();
    const float kMax = std::numeric_limits<float>::max();
    const float kDenorm = std::numeric_limits<float>::denorm_min();
    for (int variant = 0; variant < 4; ++variant) {
        Block k = base();
        k.p.mode = variant & 1 ? 1 : 0;
        if (variant & 2) {
            k.p.orientation = 90;
            k.p.barHeight = 64;
        }
        const std::string v = "_v" + std::to_string(variant);
        seeds.push_back(gyroSeed("gyro_rates_1e7" + v, k, [&](Writer* w, int, int64_t* t) {
            push(w, 0.3e7f, -0.6e7f, 0.1e7f, *t += 16 * kMs);
        }));
        seeds.push_back(gyroSeed("gyro_rates_max" + v, k, [&](Writer* w, int i, int64_t* t) {
            const float s = i & 1 ? -kMax : kMax;
            push(w, s, -s, s, *t += 16 * kMs);
        }));
        seeds.push_back(gyroSeed("gyro_days_apart" + v, k, [&](Writer* w, int, int64_t* t) {
            push(w, 0.2f, -0.5f, 0.1f, *t += 300 * kDay);
        }));
        seeds.push_back(gyroSeed("gyro_backwards" + v, k, [&](Writer* w, int i, int64_t* t) {
            *t += 200 * kDay;
            push(w, 0.4f, -0.4f, 0.0f, i & 1 ? *t - 500 * kDay : *t);
        }));
        seeds.push_back(gyroSeed("gyro_stamp_edges" + v, k, [&](Writer* w, int i, int64_t*) {
            const int64_t edges[] = {std::numeric_limits<int64_t>::max(),
                                     std::numeric_limits<int64_t>::max() - 1,
                                     std::numeric_limits<int64_t>::min(),
                                     -1,
                                     0,
                                     1};
            push(w, 1.0e6f, -1.0e6f, 0.0f, edges[i % 6]);
        }));
        seeds.push_back(gyroSeed("gyro_non_finite" + v, k, [&](Writer* w, int i, int64_t* t) {
            const float r[] = {kNan, kInf, -kInf, 2.0e7f};
            push(w, r[i % 4], r[(i + 1) % 4], r[(i + 2) % 4], *t += 16 * kMs);
        }));
        seeds.push_back(gyroSeed("gyro_denormal" + v, k, [&](Writer* w, int i, int64_t* t) {
            const float s = i & 1 ? -kDenorm : kDenorm;
            push(w, s, s, -s, *t += 16 * kMs);
        }));
    }

    int bad = 0, taken = 0;
    for (const Seed& s : seeds) {
        const bool ok = accepted(s.block);
        taken += ok;
        if (verbose) std::printf("%-32s %s\n", s.name.c_str(), ok ? "accepted" : "refused");
        if (!decodesAs(s.bytes, s.block, work().data())) {
            std::fprintf(stderr, "seed %s does not decode as written\n", s.name.c_str());
            ++bad;
            continue;
        }
        const std::string path = std::string(argv[1]) + "/" + s.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size()) return 1;
        std::fclose(f);
    }
    std::printf("%zu seeds, %d of them accepted by PLN_Init\n", seeds.size() - bad, taken);
    return bad ? 1 : 0;
}
