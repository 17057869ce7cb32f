// Conversions side by side with libyuv on camera frame sizes. Each pair is
// timed in rounds that alternate ours and libyuv's (the order flips every
// round), and the run ends with the median of the per-round time ratios: once
// against libyuv with every vector extension it finds, once with libyuv held
// to 16-byte vectors like our x86 layer.
// Google Benchmark's console table of both sides comes first.
//
// Counterparts (libyuv's ARGB is B,G,R,A in memory, RGB24 B,G,R):
// 0x501 -> 0x802 YUY2ToNV12 (same bytes but for the order inside each chroma
// pair; libyuv averages the two rows' chroma, we take the even row's),
// 0x601 -> 0x802 I420ToNV21, 0x802 -> 0x601 NV21ToI420, 0x802 -> 0x302
// NV21ToARGB, 0x802 -> 0x201 NV21ToRGB24, 0x601 -> 0x302 I420ToARGB,
// 0x302 -> 0x802 ARGBToNV21, 0x302 -> 0x601 ARGBToI420, 0x201 -> 0x601
// RGB24ToI420, 0x801 -> 0x501 I420ToYUY2 (the installed libyuv has no
// NV12ToYUY2; the same packed output from planar chroma), quarter turn of 0x802 against
// I420Rotate by 90 degrees (same bytes moved: a luma plane and half-size
// chroma). libyuv's colour arithmetic differs from ours (limited range,
// averaged chroma); only the times are compared.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imgconvert/imgconvert.h"

#include "bench_peer.h"

namespace {

struct Frame {
    int w, h;
    std::vector<u8> packed;      // 0x501
    std::vector<u8> y, u, v;     // 0x601 planes
    std::vector<u8> sy, vu;      // 0x802 / 0x801 planes
    std::vector<u8> argb, rgb;   // four- and three-byte colour
    std::vector<u8> oy, ou, ov;  // outputs
    std::vector<u8> out;         // colour or packed output
    std::vector<u8> semiOut;     // contiguous 0x802 output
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
    fill(f->argb, 4 * n);
    fill(f->rgb, 3 * n);
    fill(f->oy, n);
    fill(f->ou, 2 * c);
    fill(f->ov, c);
    fill(f->out, 4 * n);
    fill(f->semiOut, n + 2 * c);
    return f;
}

PlaneImage rec(u32 code, int w, int h, u8* p0, int pitch0, u8* p1 = nullptr, int pitch1 = 0,
               u8* p2 = nullptr, int pitch2 = 0) {
    PlaneImage p{};
    p.format = code;
    p.width = w;
    p.height = h;
    p.plane[0] = p0;
    p.plane[1] = p1;
    p.plane[2] = p2;
    p.pitch[0] = pitch0;
    p.pitch[1] = pitch1;
    p.pitch[2] = pitch2;
    return p;
}
PlaneImage i420(Frame* f, u8* y, u8* u, u8* v) {
    return rec(0x601, f->w, f->h, y, f->w, u, f->w / 2, v, f->w / 2);
}
PlaneImage semi(Frame* f, u32 code, u8* y, u8* c) {
    return rec(code, f->w, f->h, y, f->w, c, f->w);
}

typedef void (*Op)(Frame*);

// ---- ours
void o0501_0802(Frame* f) {
    imgPacked422ToSemiPlanar(f->packed.data(), f->semiOut.data(), f->w, f->h, 0);
}
void o0601_0802(Frame* f) {
    const PlaneImage s = i420(f, f->y.data(), f->u.data(), f->v.data());
    PlaneImage d = semi(f, 0x802, f->oy.data(), f->ou.data());
    imgCvt_0601_0802(&s, &d);
}
void o0802_0601(Frame* f) {
    const PlaneImage s = semi(f, 0x802, f->sy.data(), f->vu.data());
    PlaneImage d = i420(f, f->oy.data(), f->ou.data(), f->ov.data());
    imgCvt_0802_0601(&s, &d);
}
void o0802_0302(Frame* f) {
    const PlaneImage s = semi(f, 0x802, f->sy.data(), f->vu.data());
    PlaneImage d = rec(0x302, f->w, f->h, f->out.data(), 4 * f->w);
    imgCvt_0802_0302(&s, &d, 255);
}
void o0802_0201(Frame* f) {
    const PlaneImage s = semi(f, 0x802, f->sy.data(), f->vu.data());
    PlaneImage d = rec(0x201, f->w, f->h, f->out.data(), 3 * f->w);
    imgCvt_0802_0201(&s, &d);
}
void o0601_0302(Frame* f) {
    const PlaneImage s = i420(f, f->y.data(), f->u.data(), f->v.data());
    PlaneImage d = rec(0x302, f->w, f->h, f->out.data(), 4 * f->w);
    imgCvt_0601_0302(&s, &d, 255);
}
void o0302_0802(Frame* f) {
    const PlaneImage s = rec(0x302, f->w, f->h, f->argb.data(), 4 * f->w);
    PlaneImage d = semi(f, 0x802, f->oy.data(), f->ou.data());
    imgCvt_0302_0802(&s, &d);
}
void o0302_0601(Frame* f) {
    const PlaneImage s = rec(0x302, f->w, f->h, f->argb.data(), 4 * f->w);
    PlaneImage d = i420(f, f->oy.data(), f->ou.data(), f->ov.data());
    imgCvt_0302_0601(&s, &d);
}
void o0201_0601(Frame* f) {
    const PlaneImage s = rec(0x201, f->w, f->h, f->rgb.data(), 3 * f->w);
    PlaneImage d = i420(f, f->oy.data(), f->ou.data(), f->ov.data());
    imgCvt_0201_0601(&s, &d);
}
void o0801_0501(Frame* f) {
    const PlaneImage s = semi(f, 0x801, f->sy.data(), f->vu.data());
    PlaneImage d = rec(0x501, f->w, f->h, f->out.data(), 2 * f->w);
    imgCvt_0801_0501(&s, &d);
}
void oRotate(Frame* f) {
    const PlaneImage s = semi(f, 0x802, f->sy.data(), f->vu.data());
    PlaneImage d = rec(0x802, f->h, f->w, f->oy.data(), f->h, f->ou.data(), f->h);
    imgRotateSemiPlanar(&s, &d, 1);
}

// ---- libyuv
void y0501_0802(Frame* f) {
    libyuv::YUY2ToNV12(f->packed.data(), 2 * f->w, f->semiOut.data(), f->w,
                       f->semiOut.data() + size_t(f->w) * f->h, f->w, f->w, f->h);
}
void y0601_0802(Frame* f) {
    libyuv::I420ToNV21(f->y.data(), f->w, f->u.data(), f->w / 2, f->v.data(), f->w / 2,
                       f->oy.data(), f->w, f->ou.data(), f->w, f->w, f->h);
}
void y0802_0601(Frame* f) {
    libyuv::NV21ToI420(f->sy.data(), f->w, f->vu.data(), f->w, f->oy.data(), f->w, f->ou.data(),
                       f->w / 2, f->ov.data(), f->w / 2, f->w, f->h);
}
void y0802_0302(Frame* f) {
    libyuv::NV21ToARGB(f->sy.data(), f->w, f->vu.data(), f->w, f->out.data(), 4 * f->w, f->w, f->h);
}
void y0802_0201(Frame* f) {
    libyuv::NV21ToRGB24(f->sy.data(), f->w, f->vu.data(), f->w, f->out.data(), 3 * f->w, f->w,
                        f->h);
}
void y0601_0302(Frame* f) {
    libyuv::I420ToARGB(f->y.data(), f->w, f->u.data(), f->w / 2, f->v.data(), f->w / 2,
                       f->out.data(), 4 * f->w, f->w, f->h);
}
void y0302_0802(Frame* f) {
    libyuv::ARGBToNV21(f->argb.data(), 4 * f->w, f->oy.data(), f->w, f->ou.data(), f->w, f->w,
                       f->h);
}
void y0302_0601(Frame* f) {
    libyuv::ARGBToI420(f->argb.data(), 4 * f->w, f->oy.data(), f->w, f->ou.data(), f->w / 2,
                       f->ov.data(), f->w / 2, f->w, f->h);
}
void y0201_0601(Frame* f) {
    libyuv::RGB24ToI420(f->rgb.data(), 3 * f->w, f->oy.data(), f->w, f->ou.data(), f->w / 2,
                        f->ov.data(), f->w / 2, f->w, f->h);
}
void y0801_0501(Frame* f) {
    libyuv::I420ToYUY2(f->y.data(), f->w, f->u.data(), f->w / 2, f->v.data(), f->w / 2,
                       f->out.data(), 2 * f->w, f->w, f->h);
}
void yRotate(Frame* f) {
    libyuv::I420Rotate(f->y.data(), f->w, f->u.data(), f->w / 2, f->v.data(), f->w / 2,
                       f->oy.data(), f->h, f->ou.data(), f->h / 2, f->ov.data(), f->h / 2, f->w,
                       f->h, libyuv::kRotate90);
}

struct Pair {
    const char* name;
    Op ours, yuv;
};
const Pair kPairs[] = {
    {"0501_0802", o0501_0802, y0501_0802}, {"0601_0802", o0601_0802, y0601_0802},
    {"0802_0601", o0802_0601, y0802_0601}, {"0802_0302", o0802_0302, y0802_0302},
    {"0802_0201", o0802_0201, y0802_0201}, {"0601_0302", o0601_0302, y0601_0302},
    {"0302_0802", o0302_0802, y0302_0802}, {"0302_0601", o0302_0601, y0302_0601},
    {"0201_0601", o0201_0601, y0201_0601}, {"0801_0501", o0801_0501, y0801_0501},
    {"rotate90", oRotate, yRotate},
};

void runOp(benchmark::State& st, Op op, Frame* f) {
    for (auto _ : st) {
        op(f);
        benchmark::ClobberMemory();
    }
}

double timeOf(Op op, Frame* f, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        op(f);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
               .count() /
           calls;
}

// Ours and libyuv back to back in each round, the order flipped every round;
// the median of the per-round time ratios.
void medianRatios(const std::vector<Frame*>& frames, const char* peer) {
    const int rounds = 21, calls = 20;
    std::printf(
        "\nMedian time ratio, ours / %s, over %d interleaved rounds (goal <= 1.0, none above 1.3):\n",
        peer, rounds);
    // PLN_BENCH_ONLY=name limits the rounds to the pairs whose name holds it.
    const char* only = std::getenv("PLN_BENCH_ONLY");
    for (Frame* f : frames) {
        for (const Pair& p : kPairs) {
            if (only && !std::strstr(p.name, only)) continue;
            p.ours(f);
            p.yuv(f);
            std::vector<double> ratios, to, ty;
            for (int r = 0; r < rounds; ++r) {
                double a, b;
                if (r & 1) {
                    b = timeOf(p.yuv, f, calls);
                    a = timeOf(p.ours, f, calls);
                } else {
                    a = timeOf(p.ours, f, calls);
                    b = timeOf(p.yuv, f, calls);
                }
                ratios.push_back(a / b);
                to.push_back(a);
                ty.push_back(b);
            }
            std::printf("ratio %-10s %4dx%-4d %.3f  (median %.1f us vs %.1f us)\n", p.name, f->w,
                        f->h, median(ratios), median(to), median(ty));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int sizes[][2] = {{1920, 1080}, {1280, 720}};
    std::vector<Frame*> frames;
    for (const auto& sz : sizes) frames.push_back(makeFrame(sz[0], sz[1]));
    for (Frame* f : frames) {
        const std::string dims = std::to_string(f->w) + "x" + std::to_string(f->h);
        for (const Pair& p : kPairs) {
            benchmark::RegisterBenchmark(("ours/" + std::string(p.name) + "/" + dims).c_str(),
                                         runOp, p.ours, f);
            benchmark::RegisterBenchmark(("libyuv/" + std::string(p.name) + "/" + dims).c_str(),
                                         runOp, p.yuv, f);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    // Interleaved rounds, first against libyuv as it runs here, then against
    // libyuv held to 16-byte vectors (no AVX), the width of our x86 layer and
    // of Advanced SIMD on the target.
    medianRatios(frames, "libyuv");
    const int wide = libyuv::kCpuHasAVX | libyuv::kCpuHasAVX2 | libyuv::kCpuHasFMA3 |
                     libyuv::kCpuHasF16C | libyuv::kCpuHasGFNI | libyuv::kCpuHasAVX512BW |
                     libyuv::kCpuHasAVX512VL | libyuv::kCpuHasAVX512VNNI |
                     libyuv::kCpuHasAVX512VBMI | libyuv::kCpuHasAVX512VBMI2 |
                     libyuv::kCpuHasAVX512VBITALG | libyuv::kCpuHasAVX512VPOPCNTDQ;
    libyuv::MaskCpuFlags(~wide);
    medianRatios(frames, "libyuv without AVX");
    for (Frame* f : frames) delete f;
    benchmark::Shutdown();
    return 0;
}
