// Registration primitives side by side with OpenCV, one run:
//   corners + descriptors on a 1920x1080 grey frame against cv::FAST and
//   ORB::compute on the same points; the Hamming matcher against
//   BFMatcher(NORM_HAMMING) on the same descriptor sets; the robust rotation fit
//   at 50, 150 and 500 pairs against the same subset search built on cv::SVD.
// Every iteration runs both sides, alternating which goes first; the run ends
// with the median of the per-iteration time ratios (ours / OpenCV).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "stitch/register/corners_fast.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/match_hamming.h"
#include "stitch/register/rotation_fit.h"

#include "bench_peer.h"

namespace {

// Times the library's registration primitives against OpenCV equivalents on shared input. The
// benchmarks prepare their data outside the clock and hand two callables to runPair, which times
// both and stores the pair in a Comparison for main to print. Frame, pool, descriptor context and
// descriptor sets are built on first use and kept for later benchmarks. The detector and matcher
// use the pool installed by main, so main must install it before a benchmark runs. Counters beside
// the times show whether both sides did comparable work.
constexpr int kW = 1920, kH = 1080, kFastT = 20;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Times a and b once each, in the order given by the iteration's parity.
template <class A, class B> void runPair(benchmark::State& state, Comparison& c, A ours, B peer) {
    // The number of ratios already stored decides the order: with none, ours runs first; with one,
    // the peer does. The callables run once each and leave their results in variables captured by
    // reference.
    bool oursFirst = (c.ratio.size() % 2) == 0;
    double to = 0, tp = 0;
    for (int k = 0; k < 2; ++k) {
        bool o = (k == 0) == oursFirst;
        auto t0 = Clock::now();
        if (o)
            ours();
        else
            peer();
        auto t1 = Clock::now();
        (o ? to : tp) = seconds(t0, t1);
    }
    c.ours.push_back(to);
    c.peer.push_back(tp);
    c.ratio.push_back(to / tp);
    // The reported iteration time is the sum of both sides; the separate times live only in the
    // Comparison.
    state.SetIterationTime(to + tp);
}

std::string dataDir() {
    const char* e = std::getenv("PLN_TEST_DATA");
    return e ? e : PLN_DEFAULT_TEST_DATA;
}

// A 1920x1080 grey view of the street panorama, else a resized sweep frame,
// else value noise with blobs.
cv::Mat& frame() {
    static cv::Mat g;
    if (!g.empty()) return g;
    cv::Mat m = cv::imread(dataDir() + "/equirect/street.jpg", cv::IMREAD_GRAYSCALE);
    // The size test guarantees that the centred crop lies inside the photograph; a smaller picture
    // falls through to the next source.
    if (!m.empty() && m.cols >= kW && m.rows >= kH) {
        // The clone gives the crop its own compact buffer, so its step equals its width and the
        // large photograph can be released.
        g = m(cv::Rect((m.cols - kW) / 2, (m.rows - kH) / 2, kW, kH)).clone();
        std::printf("frame: centre of equirect/street.jpg\n");
        return g;
    }
    m = cv::imread(dataDir() + "/sweeps/weir/weir_1.jpg", cv::IMREAD_GRAYSCALE);
    if (!m.empty()) {
        cv::resize(m, g, cv::Size(kW, kH), 0, 0, cv::INTER_LINEAR);
        std::printf("frame: sweeps/weir/weir_1.jpg resized\n");
        return g;
    }
    std::printf("frame: synthetic (no test data under %s)\n", dataDir().c_str());
    // Random values on a 240 x 135 grid, enlarged eight times, give smooth blobs several pixels
    // wide instead of single-pixel noise.
    cv::Mat small(kH / 8, kW / 8, CV_8UC1);
    cv::randu(small, 0, 256);
    cv::resize(small, g, cv::Size(kW, kH), 0, 0, cv::INTER_CUBIC);
    return g;
}

// Our side allocates from a pool over one block, as the registration stages do.
LockedPool* pool() {
    // The block is static and declared before the pool, because the pool hands out memory from
    // inside it for the rest of the run.
    static std::vector<u8> block(u64{96} << 20);
    static LockedPool* p = poolCreate(block.data(), block.size());
    return p;
}

// Copies the detector's array into a vector and returns the array to pool(). That matches the
// allocation only because main installs the same pool in the detector. The parameter t is the
// detection threshold.
std::vector<IPoint> ourCorners(const cv::Mat& g, int t) {
    i32 n = 0;
    IPoint* p = fastDetectNonmax(g.data, g.cols, g.rows, static_cast<i32>(g.step), t, &n);
    std::vector<IPoint> v(p, p + n);
    poolFree(pool(), p);
    return v;
}

std::vector<cv::KeyPoint> keyPoints(const std::vector<IPoint>& pts) {
    std::vector<cv::KeyPoint> kp;
    for (IPoint p : pts) kp.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y), 31.f);
    return kp;
}

OrbCtx* orbContext() {
    static OrbCtx* ctx = nullptr;
    if (!ctx) orbCreate(&ctx, pool());
    return ctx;
}

cv::Ptr<cv::ORB> orbPeer() {
    // A single pyramid level keeps OpenCV at full resolution, like the points it is given. The
    // limit of 100000 features is there so that it does not thin them out.
    static cv::Ptr<cv::ORB> orb = cv::ORB::create(100000, 1.2f, 1, 31, 0, 2, cv::ORB::HARRIS_SCORE,
                                                  31, kFastT);
    return orb;
}

void BM_CornersAndDescriptors(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat& g = frame();
    std::vector<IPoint> pts = ourCorners(g, kFastT);
    const std::vector<cv::KeyPoint> kp0 = keyPoints(pts);
    OrbCtx* ctx = orbContext();
    PlaneImage im = {};
    im.format = 0x701;
    im.width = kW;
    im.height = kH;
    im.plane[0] = g.data;
    im.pitch[0] = static_cast<i32>(g.step);
    Comparison& c = comparison("corners + descriptors 1920x1080");
    i32 described = 0;
    int peerDescribed = 0;
    for (auto _ : state) {
        // A fresh copy is needed in each iteration, since compute removes keypoints it cannot
        // describe from the vector passed in. The copy is made before the clock starts.
        std::vector<cv::KeyPoint> kp = kp0, cvFound;
        cv::Mat desc;
        runPair(
            state, c,
            [&] {
                i32 n = 0;
                IPoint* p = fastDetectNonmax(g.data, kW, kH, static_cast<i32>(g.step), kFastT, &n);
                // At least one row is requested even without corners, so that rows[0][0] below can
                // be read. The describer receives n by address, so the count is read again
                // afterwards.
                u8** rows = rowTableAlloc(ctx, n > 0 ? n : 1, 32);
                orbDescribe(ctx, &im, nullptr, p, &n, rows, 32);
                described = n;
                benchmark::DoNotOptimize(rows[0][0]);
                rowTableFree(ctx, rows);
                poolFree(pool(), p);
            },
            [&] {
                // The corners found here only add the cost of detection. The descriptors are
                // computed on kp, our detector's points, so that both sides describe the same
                // input.
                cv::FAST(g, cvFound, kFastT, true, cv::FastFeatureDetector::TYPE_9_16);
                orbPeer()->compute(g, kp, desc);
                peerDescribed = desc.rows;
                benchmark::DoNotOptimize(desc.data);
            });
    }
    state.counters["corners"] = static_cast<double>(pts.size());
    state.counters["ours_desc"] = described;
    state.counters["cv_desc"] = peerDescribed;
}
BENCHMARK(BM_CornersAndDescriptors)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// Descriptors of the frame and of a shifted, slightly turned copy, in both forms.
struct DescriptorSets {
    // The row pointers and the matrices refer to the byte vectors without owning them. Resizing
    // the bytes, or copying the struct and dropping the source, would leave them dangling.
    std::vector<IPoint> ptsA, ptsB;
    std::vector<u8> bytesA, bytesB;
    std::vector<u8*> rowsA, rowsB;
    cv::Mat matA, matB;
};

void describeInto(const cv::Mat& g, int cap, std::vector<IPoint>* pts, std::vector<u8>* bytes,
                  std::vector<u8*>* rows, cv::Mat* mat) {
    std::vector<IPoint> p;
    // Raises the threshold through 20, 25, 30 and so on until at most twice cap corners remain;
    // for cap 500 that means 1000 or fewer.
    for (int t = kFastT;; t += 5) {
        p = ourCorners(g, t);
        if (static_cast<int>(p.size()) <= cap * 2) break;
    }
    // Shuffling before the cut makes the kept corners a random sample, whatever order the detector
    // returned them in. The fixed seed makes the choice repeatable.
    std::mt19937 rng(5);
    std::shuffle(p.begin(), p.end(), rng);
    if (static_cast<int>(p.size()) > cap) p.resize(cap);
    i32 n = static_cast<i32>(p.size());
    OrbCtx* ctx = orbContext();
    u8** r = rowTableAlloc(ctx, n, 32);
    PlaneImage im = {};
    im.format = 0x701;
    im.width = g.cols;
    im.height = g.rows;
    im.plane[0] = g.data;
    im.pitch[0] = static_cast<i32>(g.step);
    orbDescribe(ctx, &im, nullptr, p.data(), &n, r, 32);
    // The describer may lower n. The first n points and the first 32 * n bytes from r[0] are taken
    // as matching entries, which relies on the results being packed at the front and the rows
    // being contiguous.
    pts->assign(p.begin(), p.begin() + n);
    bytes->assign(r[0], r[0] + 32 * n);
    rowTableFree(ctx, r);
    rows->clear();
    for (i32 i = 0; i < n; ++i) rows->push_back(bytes->data() + 32 * i);
    *mat = cv::Mat(n, 32, CV_8UC1, bytes->data());
}

DescriptorSets& descriptorSets(int cap) {
    // The sets are held by pointer, so a returned reference stays valid when the cache vector
    // grows. They are kept until the process ends.
    static std::vector<std::pair<int, DescriptorSets*>> cache;
    for (auto& e : cache)
        if (e.first == cap) return *e.second;
    cv::Mat& g = frame();
    cv::Mat b;
    // Turns the frame by 5 degrees about its centre without scaling, then moves it 17 pixels right
    // and 11 up, so the second set resembles the first without being equal.
    cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(kW / 2.f, kH / 2.f), 5.0, 1.0);
    M.at<double>(0, 2) += 17;
    M.at<double>(1, 2) -= 11;
    cv::warpAffine(g, b, M, g.size());
    auto* d = new DescriptorSets;
    describeInto(g, cap, &d->ptsA, &d->bytesA, &d->rowsA, &d->matA);
    describeInto(b, cap, &d->ptsB, &d->bytesB, &d->rowsB, &d->matB);
    cache.push_back({cap, d});
    return *d;
}

void BM_HammingMatcher(benchmark::State& state) {
    cv::setNumThreads(4);  // our brute force runs four slices
    const int cap = static_cast<int>(state.range(0));
    DescriptorSets& d = descriptorSets(cap);
    cv::BFMatcher bf(cv::NORM_HAMMING);
    // The name carries the real set sizes, which can be below cap when fewer corners were found or
    // described.
    Comparison& c = comparison("matcher " + std::to_string(d.ptsA.size()) + " x " +
                               std::to_string(d.ptsB.size()));
    i32 agree = 0;
    for (auto _ : state) {
        std::vector<cv::DMatch> mt;
        HammingMatcher m = {};
        runPair(
            state, c,
            [&] {
                matcherInit(&m, d.ptsA.data(), d.ptsB.data(), d.rowsA.data(), d.rowsB.data(),
                            static_cast<i32>(d.ptsA.size()), static_cast<i32>(d.ptsB.size()),
                            nullptr);
                matcherRun(&m);
                benchmark::DoNotOptimize(m.results);
            },
            [&] {
                bf.match(d.matA, d.matB, mt);
                benchmark::DoNotOptimize(mt.data());
            });
        // Counts the queries for which both sides report the same best distance. Indices are not
        // compared, since two candidates at equal distance are both correct answers. Full
        // agreement equals the size of set A.
        agree = 0;
        for (const auto& x : mt)
            agree += x.queryIdx < m.resultCount &&
                     m.results[x.queryIdx].distance == static_cast<i32>(x.distance);
        // The results are read just above, so the matcher is released only here, outside the timed
        // part.
        matcherRelease(&m);
    }
    state.counters["same_distance"] = agree;
}
BENCHMARK(BM_HammingMatcher)
    ->Arg(500)
    ->Arg(1500)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

// Unit bearing pairs b -> a = R b with pixel noise and a tenth swapped for random directions.
struct Bearings {
    // One flat array with six doubles per pair, a first and then b. The pointers refer into store,
    // so it is sized before they are taken and must not grow later.
    std::vector<double> store;
    std::vector<double*> a, b;
};

// Each b lies on the plane z = -1000 and a is b turned by 0.2 rad about the y axis: (0, 0, -1000)
// becomes about (-198.7, 0, -980.1) before noise. Both are scaled to unit length only after noise
// and outliers are applied.
Bearings makeBearings(int n) {
    Bearings s;
    s.store.resize(static_cast<size_t>(n) * 6);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> px(-600, 600), noise(-0.5, 0.5);
    const double f = 1000, t = 0.2, c = std::cos(t), sn = std::sin(t);
    for (int k = 0; k < n; ++k) {
        double* a = &s.store[6 * k];
        double* b = a + 3;
        b[0] = px(rng), b[1] = px(rng) * 0.6, b[2] = -f;
        a[0] = c * b[0] + sn * b[2] + noise(rng), a[1] = b[1] + noise(rng),
        a[2] = -sn * b[0] + c * b[2];
        // Hits k = 3, 13, 23 and so on, which makes five outliers among 50 pairs.
        if (k % 10 == 3) a[0] = px(rng), a[1] = px(rng);
        for (double* v : {a, b}) {
            double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            for (int i = 0; i < 3; ++i) v[i] /= l;
        }
        s.a.push_back(a);
        s.b.push_back(b);
    }
    return s;
}

// Least-squares rotation taking B to A, from the SVD of the summed outer products a b^T. The pairs
// skip1 and skip2 are left out; -1 skips nothing.
cv::Matx33d cvKabsch(int n, double* const* A, double* const* B, int skip1, int skip2) {
    cv::Matx33d H = cv::Matx33d::zeros();
    for (int k = 0; k < n; ++k) {
        if (k == skip1 || k == skip2) continue;
        for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q) H(r, q) += A[k][r] * B[k][q];
    }
    cv::Matx33d U, Vt;
    cv::Matx31d W;
    cv::SVD::compute(H, W, U, Vt);
    cv::Matx33d D = cv::Matx33d::eye();
    // When U Vt is a reflection, the axis of the smallest singular value is flipped, which gives
    // the best proper rotation.
    D(2, 2) = cv::determinant(U * Vt) < 0 ? -1 : 1;
    return U * D * Vt;
}

// Returns the third smallest squared residual among the kept pairs, held in three sorted slots.
// Residuals 5, 1, 3, 2 end as 1, 2, 3 and return 3. Large outlier errors therefore do not affect
// the score. With fewer than three pairs the start value 9.99e99 comes back.
double cvResidual3(const cv::Matx33d& R, int n, double* const* A, double* const* B, int skip1,
                   int skip2) {
    double m0 = 9.99e99, m1 = 9.99e99, m2 = 9.99e99;
    for (int k = 0; k < n; ++k) {
        if (k == skip1 || k == skip2) continue;
        cv::Vec3d v = R * cv::Vec3d(B[k][0], B[k][1], B[k][2]) -
                      cv::Vec3d(A[k][0], A[k][1], A[k][2]);
        double e = v.dot(v);
        if (e < m0) {
            m2 = m1, m1 = m0, m0 = e;
        } else if (e < m1) {
            m2 = m1, m1 = e;
        } else if (e < m2) {
            m2 = e;
        }
    }
    return m2;
}

// Fits all pairs, then with each single pair left out, then with each two left out, and keeps the
// lowest score. That is 1 + 50 + 1225 = 1276 fits for 50 pairs and 125251 for 500. The limits on n
// leave at least four pairs in a reduced fit, and the strict comparison keeps the earlier fit on a
// tie.
cv::Matx33d cvRobustFit(int n, double* const* A, double* const* B) {
    cv::Matx33d best = cvKabsch(n, A, B, -1, -1);
    double bestScore = cvResidual3(best, n, A, B, -1, -1);
    auto tryFit = [&](int k, int l) {
        cv::Matx33d R = cvKabsch(n, A, B, k, l);
        double s = cvResidual3(R, n, A, B, k, l);
        if (s < bestScore) bestScore = s, best = R;
    };
    if (n >= 5)
        for (int k = 0; k < n; ++k) tryFit(k, -1);
    if (n >= 6)
        for (int k = 0; k < n; ++k)
            for (int l = k + 1; l < n; ++l) tryFit(k, l);
    return best;
}

void BM_RobustRotationFit(benchmark::State& state) {
    cv::setNumThreads(1);
    const int n = static_cast<int>(state.range(0));
    Bearings s = makeBearings(n);
    Comparison& c = comparison("robust rotation fit " + std::to_string(n) + " pairs");
    double diff = 0;
    for (auto _ : state) {
        Mat3 R = {};
        cv::Matx33d P;
        runPair(
            state, c,
            [&] { benchmark::DoNotOptimize(rotFitRobust(&R, n, s.a.data(), s.b.data(), nullptr)); },
            [&] {
                P = cvRobustFit(n, s.a.data(), s.b.data());
                benchmark::DoNotOptimize(P.val);
            });
        // Largest difference among the nine matrix entries, a check that both searches settle on
        // the same rotation. The counter shows the last iteration.
        diff = 0;
        for (int i = 0; i < 9; ++i) diff = std::max(diff, std::fabs(R.m[i] - P.val[i]));
    }
    state.counters["max_diff"] = diff;
}
BENCHMARK(BM_RobustRotationFit)
    ->Arg(50)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RobustRotationFit)
    ->Arg(150)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The number of fits grows with the square of n and the cost of one fit with n, so the largest
// case runs the fewest iterations.
BENCHMARK(BM_RobustRotationFit)
    ->Arg(500)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Both calls must precede the benchmarks: the detector's arrays are later freed into this
    // pool.
    fastSetMemMgr(pool());
    matcherSetMemMgr(pool());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nTime ratio ours / OpenCV, median of interleaved pairs (goal <= 1.0):\n");
    // The first figure is the median of the per-iteration ratios, which can differ from the
    // quotient of the two medians printed after it.
    for (const auto& c : g_results)
        std::printf("  %-36s %.3f  (median %.3f ms vs %.3f ms, %zu pairs)\n", c.name.c_str(),
                    median(c.ratio), median(c.ours) * 1e3, median(c.peer) * 1e3, c.ratio.size());
    return 0;
}
