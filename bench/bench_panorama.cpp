// A whole sweep through the nine exports side by side with OpenCV's Stitcher in
// panorama mode on the same full-resolution frames, one run. The sweep (1920x1080
// frames, 1280x720 previews, 64 degrees across, 150 degrees planned at 40 degrees a
// second, turning right) is rendered once from the street photograph. Two measures of
// ours:
//  - finish_only:0, the work: frames fed as fast as the library takes them, timed from
//    the call with the first frame the library keeps to the finished image, so the
//    worker's whole backlog lands inside it;
//  - finish_only:1, what the user waits for: frames fed at the camera's pace (frame k
//    no earlier than k * 33.3 ms after the sweep's first call), and only the finish
//    command timed; what the worker has left then is the last frames.
// OpenCV stitches the planned number of frames
// (the library's plan), taken at even steps over the frames the sweep sent, so both
// see a comparable overlap; it runs on 4 threads, as many as the library's slices.
// Each iteration runs both sides, alternating which goes first; the run ends with
// the median ratios and their goals.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching.hpp>

#include "drive.h"
#include "engine.h"
#include "image_io.h"
#include "mosaic.h"
#include "stitch/core/sweep.h"

#include "bench_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sweep {
    bool ready = false;
    std::string err;
    sweep::RgbImage photo;
    sweep::SweepSetup setup;
    std::vector<sweep::Frame> full, preview;
    std::vector<sweep::GyroSample> gyro;
    std::vector<cv::Mat> peerFrames;  // BGR, the frames OpenCV stitches
    int firstKept = -1, sent = 0, planned = 0;
};

struct OurRun {
    int finishRc = -1;
    double whole = 0, finish = 0;  // seconds
    int firstKept = -1, sent = 0, planned = 0;
};

uint8_t* workBlock() {
    static std::unique_ptr<uint8_t[]> block(new uint8_t[256 << 20]);
    return block.get();
}

// Frame k in the library's formats, rendered on first use and kept.
void renderFrame(Sweep* s, int k, sweep::RgbImage* rgb) {
    const sweep::Source src{&s->photo, sweep::Projection::Equirect};
    sweep::RgbImage full, preview;
    sweep::renderPathFrame(src, s->setup, k, 4, &full, &preview);
    sweep::rgbToFrame(full, s->setup.frameFormat, &s->full[k]);
    sweep::rgbToFrame(preview, s->setup.previewFormat, &s->preview[k]);
    if (rgb) *rgb = std::move(full);
}

// One sweep through the exports; timed from the call that hands the first frame on.
// Only the first run renders (the frames the library asks for, which the later runs
// find ready). Paced, frame k goes in no earlier than k frame times after frame 0.
void runOurs(Sweep* s, int firstKept, bool paced, OurRun* out) {
    *out = OurRun();
    PlnInitParam p;
    sweep::setupInitParams(s->setup, workBlock(), 256 << 20, &p);
    void* h = nullptr;
    if (PLN_Init(&p, &h) != PLN_OK) return;
    PlnEngine* ctx = static_cast<PlnEngine*>(h);
    if (ctx->sweep) out->planned = ctx->sweep->maxFrames;
    sweep::Frame fullCopy, previewCopy;
    const sweep::FrameSource frames = [&](int k, sweep::DriveFrame* f, std::string*) {
        if (s->full[k].data.empty()) renderFrame(s, k, nullptr);
        f->t = sweep::frameTime(k);
        f->full = &s->full[k];
        f->preview = &s->preview[k];
        return true;
    };
    Clock::time_point t0 = Clock::now(), start = t0;
    int fed = 0;
    sweep::DriveHooks hooks;
    hooks.before = [&](int k) {
        if (paced && k == 0) start = Clock::now();
        if (paced && k > 0)
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(k * sweep::kFrameNs));
        if (k == std::max(0, firstKept)) t0 = Clock::now();
    };
    hooks.after = [&](int k, int, const sweep::Outputs&) {
        const int now = ctx->mosaic ? ctx->mosaic->fedCount : fed;
        if (now > fed && out->firstKept < 0) out->firstKept = k;
        fed = now;
    };
    sweep::DriveResult r;
    sweep::driveSweep(&h, int(s->full.size()), frames, s->gyro, hooks, &r);
    out->whole = seconds(Clock::now() - t0);
    out->finish = r.finishSeconds;
    out->finishRc = r.finishRc;
    out->sent = r.processed;
    PLN_Uninit(&h);
}

Sweep& theSweep() {
    static Sweep s;
    static bool tried = false;
    if (tried) return s;
    tried = true;
    if (!sweep::readImage(PLN_SAMPLE_IMAGE, &s.photo, &s.err)) return s;
    s.setup.path.speedDeg = 40;
    s.setup.path.sweepDeg = 150;
    s.setup.path.holdS = 0.2;
    s.setup.path.rampS = 0.3;
    s.setup.mode = PLN_MODE_SIDE_1;  // turning right the position falls
    const int count = sweep::pathFrameCount(s.setup.path);
    s.full.resize(count);
    s.preview.resize(count);
    s.gyro = sweep::pathGyro(s.setup.path, int64_t(count) * sweep::kFrameNs);
    // A first run renders the frames and finds those the library keeps and sends.
    OurRun probe;
    runOurs(&s, -1, false, &probe);
    s.firstKept = std::max(0, probe.firstKept);
    s.sent = probe.sent;
    s.planned = probe.planned;
    const int n = std::max(2, s.planned);
    const int last = std::max(s.firstKept + 1, s.sent - 1);
    for (int i = 0; i < n; ++i) {
        sweep::RgbImage f;
        renderFrame(&s, s.firstKept + (last - s.firstKept) * i / (n - 1), &f);
        cv::Mat m(f.height, f.width, CV_8UC3, f.px.data()), bgr;
        cv::cvtColor(m, bgr, cv::COLOR_RGB2BGR);
        s.peerFrames.push_back(bgr);
    }
    std::printf(
        "sweep: %d frames on the path, %d sent, first kept %d, %d planned; OpenCV gets "
        "%d frames at even steps over frames %d..%d\n",
        count, s.sent, s.firstKept, s.planned, n, s.firstKept, last);
    s.ready = true;
    return s;
}

double runPeer(const Sweep& s, bool* ok) {
    cv::Ptr<cv::Stitcher> st = cv::Stitcher::create(cv::Stitcher::PANORAMA);
    cv::Mat pano;
    const auto t0 = Clock::now();
    const cv::Stitcher::Status rc = st->stitch(s.peerFrames, pano);
    const double t = seconds(Clock::now() - t0);
    *ok = rc == cv::Stitcher::OK;
    return t;
}

int g_failedRc = 0;  // the finish's code when ours could not be timed

// mode 0: the whole sweep unpaced (the work); 1: the finish command alone of a sweep
// fed at the camera's pace (the wait). Both against OpenCV's whole stitch.
void BM_Panorama(benchmark::State& state) {
    cv::setNumThreads(4);
    Sweep& s = theSweep();
    if (!s.ready) {
        state.SkipWithError(("sample photograph not readable: " + s.err).c_str());
        return;
    }
    const bool finishOnly = state.range(0) == 1;
    Comparison& c = comparison(finishOnly ? "finish, paced / OpenCV"
                                          : "whole sweep, unpaced / OpenCV");
    for (auto _ : state) {
        const bool oursFirst = (c.ratio.size() % 2) == 0;
        OurRun ours;
        double peer = 0;
        bool peerOk = false;
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == oursFirst)
                runOurs(&s, s.firstKept, finishOnly, &ours);
            else
                peer = runPeer(s, &peerOk);
        }
        if (sweep::isErrorCode(ours.finishRc) || ours.finishRc < 0) {
            g_failedRc = ours.finishRc;
            if (peerOk) c.peer.push_back(peer);  // OpenCV's time, for the record
            const std::string msg = "the finish returned " + std::to_string(ours.finishRc) + " (" +
                                    sweep::codeText(ours.finishRc) + "): no panorama to time";
            state.SkipWithError(msg.c_str());
            break;
        }
        if (!peerOk) {
            state.SkipWithError("OpenCV's stitcher gave no panorama");
            break;
        }
        const double t = finishOnly ? ours.finish : ours.whole;
        c.ours.push_back(t);
        c.peer.push_back(peer);
        c.ratio.push_back(t / peer);
        state.SetIterationTime(t + peer);
    }
}
BENCHMARK(BM_Panorama)
    ->ArgName("finish_only")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-30s %12s %12s %14s %8s\n", "comparison", "ours ms", "OpenCV ms",
                "median ratio", "goal");
    for (const Comparison& c : g_results) {
        const char* goal = c.name.compare(0, 6, "finish") == 0 ? "<= 0.1" : "<= 0.3";
        if (c.ratio.empty())
            std::printf("%-30s %12s %12.1f %14s %8s  (finish returned %d)\n", c.name.c_str(), "-",
                        1e3 * median(c.peer), "-", goal, g_failedRc);
        else
            std::printf("%-30s %12.1f %12.1f %14.3f %8s\n", c.name.c_str(), 1e3 * median(c.ours),
                        1e3 * median(c.peer), median(c.ratio), goal);
    }
    return 0;
}
