// Joining a 1920x1080 frame to a panorama along a seam, side by side with
// OpenCV's DpSeamFinder + MultiBandBlender (3 bands) on the same images: the
// panorama is 2560 wide, the frame starts at column 1920, so they overlap by a
// third of the frame's width. The frame is one exposure step darker. Every
// iteration runs both sides, alternating which goes first; the run ends with
// the median of the per-iteration time ratios (ours / OpenCV).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>

#include "stitch/seam/seam.h"

namespace {

// The joined picture is kShift + kFw = 3840 columns wide, and the overlap is columns 1920 to 2560,
// or 640 of them.
constexpr int kFw = 1920, kH = 1080, kPanoW = 2560, kShift = 1920;
using Clock = std::chrono::steady_clock;

// Takes its argument by value so that sorting leaves the caller's order alone. An even count
// averages the two middle values, and an empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One entry per iteration in each, in step with one another; they outlive the benchmark so that
// main can print them.
std::vector<double> g_ours, g_peer, g_ratio;

// A BGR scene 4480 wide: the street photograph stretched, or a pattern.
cv::Mat scene() {
    const char* env = std::getenv("PLN_TEST_DATA");
    // A variable that is set but empty counts as unset.
    std::string file = std::string(env && *env ? env : PLN_DEFAULT_TEST_DATA) +
                       "/equirect/street.jpg";
    cv::Mat img = cv::imread(file, cv::IMREAD_COLOR), out;
    if (img.empty()) {
        std::printf("street photograph absent: a synthetic scene is used\n");
        img.create(540, 1000, CV_8UC3);
        // Raw noise has no structure a seam could follow; blurring with sigma 6 turns it into
        // smooth blobs. The zero kernel size lets OpenCV derive it from sigma.
        cv::randu(img, 0, 255);
        cv::GaussianBlur(img, img, cv::Size(0, 0), 6);
    }
    // Stretches to 3840 x 1080 without keeping the aspect ratio, so both crops taken later lie
    // inside the picture.
    cv::resize(img, out, cv::Size(kShift + kFw, kH), 0, 0, cv::INTER_LINEAR);
    return out;
}

// An image with its descriptor. The plane pointers refer to bytes, so a plain copy of the struct
// still points at the source object's pixels until its planes are set again.
struct Nv12 {
    std::vector<u8> bytes;
    PlaneImage img{};
    void from(const cv::Mat& bgr) {
        cv::Mat yuv;
        // The I420 result is one continuous block: w * h luma bytes, then the quarter-size U
        // plane, then V. The conversion needs even width and height.
        cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
        const int w = bgr.cols, h = bgr.rows;
        bytes.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
        std::memcpy(bytes.data(), yuv.data, static_cast<size_t>(w) * h);
        const u8* U = yuv.data + w * h;
        const u8* V = U + (w / 2) * (h / 2);
        u8* uv = bytes.data() + static_cast<size_t>(w) * h;
        // Interleaves the two chroma planes into U, V pairs; a 1920 x 1080 frame has 960 * 540 =
        // 518400 of them.
        for (int i = 0; i < (w / 2) * (h / 2); ++i) {
            uv[2 * i] = U[i];
            uv[2 * i + 1] = V[i];
        }
        img.format = 0x801;
        img.width = w;
        img.height = h;
        img.plane[0] = bytes.data();
        img.plane[1] = uv;
        img.pitch[0] = img.pitch[1] = w;
    }
};

void fullMask(BitMask* m, int w, int h) {
    maskCreate(m, static_cast<u32>(w), static_cast<u32>(h), nullptr);
    std::memset(m->bits, 0xFF, static_cast<size_t>(m->size));
}

void BM_SeamJoin(benchmark::State& state) {
    cv::Mat s = scene();
    // Both crops come from the same scene at their true offsets, so the overlap shows the same
    // content and differs only by the darkening below. The clones keep that darkening out of the
    // shared scene.
    cv::Mat panoBgr = s(cv::Rect(0, 0, kPanoW, kH)).clone();
    cv::Mat frameBgr = s(cv::Rect(kShift, 0, kFw, kH)).clone();
    frameBgr.convertTo(frameBgr, -1, 0.8);  // one exposure step darker
    Nv12 pano, frame, frameCopy;
    pano.from(panoBgr);
    frame.from(frameBgr);
    frameCopy = frame;
    // Points the copy at its own pixels. Without this, the copy's descriptor would still name the
    // buffer of frame, which has to stay untouched as the master.
    frameCopy.img.plane[0] = frameCopy.bytes.data();
    frameCopy.img.plane[1] = frameCopy.bytes.data() + static_cast<size_t>(kFw) * kH;
    BitMask ma{}, mb{};
    fullMask(&ma, kPanoW, kH);
    fullMask(&mb, kFw, kH);
    SweepCore* core = new SweepCore();
    core->format = 0x801;
    // Rectangles are left, top, right, bottom in panorama coordinates, so the frame ends at column
    // 3840.
    const IRect rectA = {0, 0, kPanoW, kH}, rectB = {kShift, 0, kShift + kFw, kH};
    const IRect overlap = {kShift, 0, kPanoW, kH};

    // Converted once, ahead of the timing, so OpenCV is not charged for producing the float input
    // of its seam finder or the 16-bit input of its blender.
    cv::Mat panoF, frameF, pano16, frame16;
    panoBgr.convertTo(panoF, CV_32F);
    frameBgr.convertTo(frameF, CV_32F);
    panoBgr.convertTo(pano16, CV_16S);
    frameBgr.convertTo(frame16, CV_16S);
    const std::vector<cv::Point> corners = {cv::Point(0, 0), cv::Point(kShift, 0)};

    auto ours = [&]() {
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core, &pano.img, &ma, &frameCopy.img, &mb, 0, nullptr, nullptr, 1, 2);
        int rc = seamStitchRun(&ctx, &overlap, &rectA, &rectB, 1, 10, 90);
        // Freed before rc is looked at, so a failed run releases its context too. Set-up and
        // release both count towards our time.
        seamStitchFree(&ctx, nullptr);
        if (rc) state.SkipWithError("seam stitch failed");
    };
    auto peer = [&]() {
        std::vector<cv::UMat> srcs = {panoF.getUMat(cv::ACCESS_READ),
                                      frameF.getUMat(cv::ACCESS_READ)};
        // Fresh full masks for every call, because find cuts them along the seam in place and the
        // blender then takes the cut masks.
        std::vector<cv::UMat> masks = {cv::UMat(kH, kPanoW, CV_8U, cv::Scalar(255)),
                                       cv::UMat(kH, kFw, CV_8U, cv::Scalar(255))};
        cv::detail::DpSeamFinder finder(cv::detail::DpSeamFinder::COLOR);
        finder.find(srcs, corners, masks);
        cv::detail::MultiBandBlender blender(false, 3);
        blender.prepare(cv::Rect(0, 0, kShift + kFw, kH));
        blender.feed(pano16, masks[0], corners[0]);
        blender.feed(frame16, masks[1], corners[1]);
        cv::Mat dst, dstMask;
        blender.blend(dst, dstMask);
        benchmark::DoNotOptimize(dst.data);
    };
    for (auto _ : state) {
        // Restores the frame's pixels and mask, which ours receives through writable pointers, so
        // each pair starts from the same frame. This happens outside the timed spans.
        std::memcpy(frameCopy.bytes.data(), frame.bytes.data(), frame.bytes.size());
        std::memset(mb.bits, 0xFF, static_cast<size_t>(mb.size));
        // The ratio list grows by one per iteration, so its parity flips the order each time.
        const bool oursFirst = g_ratio.size() % 2 == 0;
        double to = 0, tp = 0;
        for (int k = 0; k < 2; ++k) {
            // True when this half of the pair is ours. With oursFirst false, k = 0 gives false and
            // runs the peer, then k = 1 gives true and runs ours.
            const bool o = (k == 0) == oursFirst;
            auto t0 = Clock::now();
            if (o)
                ours();
            else
                peer();
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            (o ? to : tp) = t;
        }
        g_ours.push_back(to);
        g_peer.push_back(tp);
        g_ratio.push_back(to / tp);
        // Reports only the two timed spans, leaving the restoring copies out of the library's
        // figure.
        state.SetIterationTime(to + tp);
    }
    maskFree(nullptr, &ma);
    maskFree(nullptr, &mb);
    delete core;
}
// A fixed count gives 15 pairs; being odd, it makes the median a measured value rather than an
// average.
BENCHMARK(BM_SeamJoin)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio is the median of the paired ratios, so it need not equal the quotient of the two
    // medians printed after it.
    std::printf(
        "\nTime ratio ours / OpenCV DpSeamFinder + MultiBandBlender(3), median of %zu interleaved pairs "
        "(goal <= 0.5): %.3f  (median %.2f ms vs %.2f ms)\n",
        g_ratio.size(), median(g_ratio), median(g_ours) * 1e3, median(g_peer) * 1e3);
    return 0;
}
