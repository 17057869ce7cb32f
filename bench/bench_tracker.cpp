// One tracking step of the preview point tracker on a 1280x720 frame (the new
// frame's pyramid with gradients, every point tracked forward and back, the
// keep test, the mean shift and the corner top-up) against OpenCV's pyramidal Lucas-Kanade on
// the same points, window (11 x 11) and levels: the new frame's pyramid with
// derivatives, then calcOpticalFlowPyrLK forward and back. The two are timed
// interleaved, step by step, and the median of the per-step ratios printed.
// A second pair leaves out what OpenCV does not do (the corner top-up and
// the still test): the new pyramid and the tracking of the same points
// forward and back, repeated on one frame pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "capture/tracker.h"
#include "test_jpeg.h"
#include "threadpool.h"

namespace {

constexpr int kW = 1280, kH = 720;

// A 1280x720 grey crop of a photograph of the test data, or a synthetic
// texture when it cannot be read.
std::vector<u8> loadScene(int* srcW, int* srcH, std::string* what) {
    // On return the picture is at least 1288x728, because a photograph that is missing or smaller
    // than that is replaced. Scene relies on this margin when it cuts its second frame at an
    // offset.
    std::vector<u8> px;
    const char* env = std::getenv("PLN_TEST_DATA");
    // A variable that is set but empty counts as unset, so the built-in default path is used.
    const std::string path = std::string(env && *env ? env : PLN_DEFAULT_TEST_DATA) +
                             "/sweeps/weir/weir_1.jpg";
    if (testjpeg::readJpeg(path, 1, srcW, srcH, &px) == testjpeg::kRead) *what = path;
    // The size test comes after a successful read too, so a picture that is too small loses its
    // path in what, and the label then names the synthetic texture.
    if (px.empty() || *srcW < kW + 8 || *srcH < kH + 8) {
        *srcW = kW + 8;
        *srcH = kH + 8;
        px.resize(static_cast<size_t>(*srcW) * *srcH);
        // The waves add at most 60 + 50 to either side of 128, so values stay within 18 to 238 and
        // the cast to a byte cannot wrap.
        for (int y = 0; y < *srcH; ++y)
            for (int x = 0; x < *srcW; ++x)
                px[y * *srcW + x] = static_cast<u8>(128 +
                                                    60 * std::sin(x * 0.13) * std::cos(y * 0.11) +
                                                    50 * std::sin(x * 0.031 + y * 0.047));
        *what = "synthetic texture";
    }
    return px;
}

struct Scene {
    std::vector<u8> frame[2];  // the same scene moved by (3, 2) pixels
    std::string what;
    Scene() {
        int sw = 0, sh = 0;
        const std::vector<u8> src = loadScene(&sw, &sh, &what);
        // Frame f is cut starting at column 3f, row 2f, so a detail at (10, 10) in frame 0 lies at
        // (7, 8) in frame 1. The furthest pixel read is column 1282, row 721, inside the 1288x728
        // minimum.
        for (int f = 0; f < 2; ++f) {
            frame[f].resize(static_cast<size_t>(kW) * kH);
            for (int y = 0; y < kH; ++y)
                std::copy_n(&src[static_cast<size_t>(y + 2 * f) * sw + 3 * f], kW,
                            &frame[f][static_cast<size_t>(y) * kW]);
        }
    }
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A short pause before each timed part, so that neither side starts while
// the other's worker threads still spin (OpenCV's pool spins a while after
// each parallel loop).
void settle() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

// The vector is taken by value, so sorting leaves the caller's samples in step order. An even
// count gives the upper of the two middle values: 1, 2, 3, 4 gives 3. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The three vectors grow together, one entry in seconds per timed step, and are not cleared
// between runs. The tracked counts are overwritten each step, so they describe the last one.
struct Result {
    std::vector<double> ours, cv, ratio;
    int points = 0, levels = 0, oursTracked = 0, cvTracked = 0;
};
Result g_pool, g_thread;

// Both sides carry state from step to step here: each keeps the previous frame's pyramid and goes
// on from the points it last found, so the frames must be fed to both in the same order.
void runInterleaved(benchmark::State& state, bool usePool, Result* out) {
    static Scene scene;
    // Four threads match the pool's four. OpenCV keeps four in the run without a pool as well.
    cv::setNumThreads(4);
    ThreadPool* pool = usePool ? tpCreate(nullptr, 4) : nullptr;
    PointTracker* t = nullptr;
    if (trkCreate(&t, kW, kH, 4, 0, 0, nullptr) != 0) {
        state.SkipWithError("tracker");
        return;
    }
    float dx, dy;
    // This untimed first step gives the tracker frame 0 and its corners. It has to come before
    // t->count and t->prev are copied for OpenCV below.
    trkEstimateShift(t, scene.frame[0].data(), nullptr, nullptr, &dx, &dy, nullptr, pool);

    // OpenCV starts from the same frame and the corners our tracker picked.
    const int maxLevel = t->levels - 1;
    // The window is given as a half width, so 5 becomes 2 * 5 + 1 = 11. OpenCV's maxLevel is the
    // index of the top level, hence one less than the level count.
    const cv::Size win(2 * TRK_HALF_WINDOW + 1, 2 * TRK_HALF_WINDOW + 1);
    // OpenCV stops refining a point after 10 iterations or once the move falls below 0.04.
    const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.04);
    std::vector<cv::Point2f> pts;
    for (int i = 0; i < t->count; ++i) pts.emplace_back(t->prev[i].x, t->prev[i].y);
    std::vector<cv::Mat> pyr[2];
    cv::Mat m0(kH, kW, CV_8UC1, scene.frame[0].data());
    cv::buildOpticalFlowPyramid(m0, pyr[0], win, maxLevel, true);
    out->points = static_cast<int>(pts.size());
    out->levels = t->levels;

    std::vector<cv::Point2f> fwd, back;
    std::vector<uchar> st1, st2;
    std::vector<float> err;
    // Starts at 1 because frame 0 has been used already. The frames then go 1, 0, 1 and so on, so
    // the shift has the same size each step and only its sign changes.
    int step = 1;
    for (auto _ : state) {
        const int f = step & 1;
        u8* px = scene.frame[f].data();

        settle();
        auto a = std::chrono::steady_clock::now();
        const int rc = trkEstimateShift(t, px, nullptr, nullptr, &dx, &dy, nullptr, pool);
        auto b = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rc);

        cv::Mat m(kH, kW, CV_8UC1, px);
        settle();
        auto c = std::chrono::steady_clock::now();
        // Only the new frame's pyramid is built in the timed part; the old one was kept by the
        // swap of the step before.
        cv::buildOpticalFlowPyramid(m, pyr[1], win, maxLevel, true);
        cv::calcOpticalFlowPyrLK(pyr[0], pyr[1], pts, fwd, st1, err, win, maxLevel, crit);
        cv::calcOpticalFlowPyrLK(pyr[1], pyr[0], fwd, back, st2, err, win, maxLevel, crit);
        auto d = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(back.data());
        std::swap(pyr[0], pyr[1]);
        // As ours, the next step tracks from the forward positions.
        int kept = 0;
        // A point counts when both passes found it and the way back ends less than 5 pixels from
        // its start on each axis. This must precede the swap of pts and fwd, which would replace
        // the starting positions.
        for (size_t i = 0; i < pts.size(); ++i)
            kept += st1[i] && st2[i] && std::abs(back[i].x - pts[i].x) < 5 &&
                    std::abs(back[i].y - pts[i].y) < 5;
        out->cvTracked = kept;
        out->oursTracked = t->tracked;
        // Lost points are not removed, so OpenCV tracks the initial number of points in every
        // step.
        std::swap(pts, fwd);

        const double to = seconds(a, b), tc = seconds(c, d);
        out->ours.push_back(to);
        out->cv.push_back(tc);
        out->ratio.push_back(to / tc);
        ++step;
    }
    state.counters["ours_us"] = median(out->ours) * 1e6;
    state.counters["opencv_us"] = median(out->cv) * 1e6;
    state.counters["ratio"] = median(out->ratio);
    trkDestroy(&t, nullptr);
    tpDestroy(pool);
}

Result g_onlyPool, g_onlyThread;

// Unlike runInterleaved, nothing is carried over: every iteration tracks the same starting points
// from frame 0 to frame 1, so all samples time the same work.
void runTrackOnly(benchmark::State& state, bool usePool, Result* out) {
    static Scene scene;
    cv::setNumThreads(4);
    ThreadPool* pool = usePool ? tpCreate(nullptr, 4) : nullptr;
    PointTracker* t = nullptr;
    if (trkCreate(&t, kW, kH, 4, 0, 0, nullptr) != 0) {
        state.SkipWithError("tracker");
        return;
    }
    // The first frame's corners; its pyramid becomes A.
    float dx, dy;
    trkEstimateShift(t, scene.frame[0].data(), nullptr, nullptr, &dx, &dy, nullptr, pool);
    const i32 count = t->count;
    std::vector<TrkPoint> start(t->prev, t->prev + count);
    std::vector<cv::Point2f> pts;
    for (const TrkPoint& p : start) pts.emplace_back(p.x, p.y);
    const int maxLevel = t->levels - 1;
    const cv::Size win(2 * TRK_HALF_WINDOW + 1, 2 * TRK_HALF_WINDOW + 1);
    const cv::TermCriteria crit(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.04);
    std::vector<cv::Mat> pyr0, pyr1;
    cv::buildOpticalFlowPyramid(cv::Mat(kH, kW, CV_8UC1, scene.frame[0].data()), pyr0, win,
                                maxLevel, true);
    cv::Mat m1(kH, kW, CV_8UC1, scene.frame[1].data());
    std::vector<u8> scratch(12 * kW);
    std::vector<cv::Point2f> fwd, back;
    std::vector<uchar> st1, st2;
    std::vector<float> err;
    out->points = count;
    out->levels = t->levels;
    for (auto _ : state) {
        // Puts back the points and their count, whatever the last iteration left in them, before
        // the clock starts.
        std::copy(start.begin(), start.end(), t->prev);
        t->count = count;
        settle();
        auto a = std::chrono::steady_clock::now();
        TrkPyramid* B = &t->pyr[1];
        // Copied row by row because the level's rows lie pitch bytes apart, while the frame's are
        // packed. The copy is part of our measured time.
        for (int y = 0; y < kH; ++y)
            std::copy_n(&scene.frame[1][static_cast<size_t>(y) * kW], kW,
                        B->level[0]->pixels + static_cast<size_t>(y) * B->level[0]->pitch);
        // Levels go in ascending order, since each call is handed the next level as its output and
        // the following call reads it. With three levels, the calls for 0 and 1 pass on levels 1
        // and 2, and the last gets null.
        for (i32 l = 0; l < t->levels; ++l)
            trkLevelBuild(scratch.data(), B->level[l], B->gradX[l], B->gradY[l],
                          l + 1 < t->levels ? B->level[l + 1] : nullptr);
        const int rc = pool ? trkTrackPool(nullptr, t, pool) : trkTrackThread(nullptr, t);
        auto b = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rc);

        settle();
        auto c = std::chrono::steady_clock::now();
        // pyr0 stays frame 0's pyramid and pts is not swapped, which matches the reset on our
        // side.
        cv::buildOpticalFlowPyramid(m1, pyr1, win, maxLevel, true);
        cv::calcOpticalFlowPyrLK(pyr0, pyr1, pts, fwd, st1, err, win, maxLevel, crit);
        cv::calcOpticalFlowPyrLK(pyr1, pyr0, fwd, back, st2, err, win, maxLevel, crit);
        auto d = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(back.data());
        int kept = 0;
        for (size_t i = 0; i < pts.size(); ++i)
            kept += st1[i] && st2[i] && std::abs(back[i].x - pts[i].x) < 5 &&
                    std::abs(back[i].y - pts[i].y) < 5;
        out->cvTracked = kept;
        out->oursTracked = t->tracked;

        const double to = seconds(a, b), tc = seconds(c, d);
        out->ours.push_back(to);
        out->cv.push_back(tc);
        out->ratio.push_back(to / tc);
    }
    state.counters["ours_us"] = median(out->ours) * 1e6;
    state.counters["opencv_us"] = median(out->cv) * 1e6;
    state.counters["ratio"] = median(out->ratio);
    trkDestroy(&t, nullptr);
    tpDestroy(pool);
}

void BM_TrackOnlyPoolVsOpenCV(benchmark::State& s) { runTrackOnly(s, true, &g_onlyPool); }
void BM_TrackOnlyThreadVsOpenCV(benchmark::State& s) { runTrackOnly(s, false, &g_onlyThread); }
// A fixed count gives 400 samples per run. The benchmark's own time column covers both sides and
// the pauses, so the counters are the figures to compare.
BENCHMARK(BM_TrackOnlyPoolVsOpenCV)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_TrackOnlyThreadVsOpenCV)->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_TrackStepPoolVsOpenCV(benchmark::State& s) { runInterleaved(s, true, &g_pool); }
void BM_TrackStepThreadVsOpenCV(benchmark::State& s) { runInterleaved(s, false, &g_thread); }
BENCHMARK(BM_TrackStepPoolVsOpenCV)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_TrackStepThreadVsOpenCV)->Unit(benchmark::kMicrosecond)->Iterations(400);

// The ratio printed is the median of the per-step ratios and can differ from the quotient of the
// two medians. Steps of 1, 2, 9 against 2, 1, 3 have equal medians, yet their ratios 0.5, 2, 3
// give 2.
void report(const char* name, const Result& r) {
    std::printf(
        "%s: %d points, %d levels; median step ours %.1f us, OpenCV %.1f us; "
        "tracked ours %d, OpenCV %d; median ratio ours/OpenCV %.3f (goal <= 1.0)\n",
        name, r.points, r.levels, median(r.ours) * 1e6, median(r.cv) * 1e6, r.oursTracked,
        r.cvTracked, median(r.ratio));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Another Scene, separate from those inside the two run functions, loaded only to name the
    // picture source.
    static Scene scene;
    std::printf("scene: %s\n", scene.what.c_str());
    // A benchmark left out by the command line filter has no samples and gets no line.
    if (!g_pool.ratio.empty()) report("thread pool of 4", g_pool);
    if (!g_thread.ratio.empty()) report("one extra thread", g_thread);
    if (!g_onlyPool.ratio.empty()) report("tracking only, thread pool of 4", g_onlyPool);
    if (!g_onlyThread.ratio.empty()) report("tracking only, one extra thread", g_onlyThread);
    return 0;
}
