// One pair registration of two 1920x1080 frames rendered from the street
// photograph 22.5 degrees apart, beside OpenCV's ORB + BFMatcher +
// findHomography(RANSAC) on the same two frames. Each iteration runs both,
// alternating which goes first; the run ends with the median time ratio
// (ours / OpenCV) and both results' errors against the true rotation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "image_io.h"
#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#include "stitch/register/pair_register.h"
#include "sweep_render.h"

#include "bench_peer.h"

namespace {

// Renders a pair of views with a known relative rotation, then times two ways of recovering that
// rotation from the same grey pixels. PairRig does the untimed work once: it renders, loads and
// registers the frames in a SweepCore and keeps the true rotation. The benchmark loop then calls
// oursRegister and peerRegister on that shared rig and stores the times in a Comparison, which
// main prints after the run. Both results map frame 1 into frame 0, as the truth does, so
// angleBetween can compare them directly.
constexpr int kW = 1920, kH = 1080;
constexpr double kFov = 64.0, kDeg = M_PI / 180.0;

std::string dataDir() {
    const char* e = std::getenv("PLN_TEST_DATA");
    return e ? e : PLN_DEFAULT_TEST_DATA;
}

// Computes S m S with S = diag(1, 1, -1), which changes the basis to one with the z axis flipped.
// Entries with exactly one index on z (m[2], m[5], m[6], m[7]) change sign; m[8] is negated twice
// and stays. The result is still a proper rotation.
Mat3 libRotation(const double m[9]) {
    Mat3 R;
    const double s[3] = {1, 1, -1};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R.m[3 * r + c] = s[r] * m[3 * r + c] * s[c];
    return R;
}

// Angle in degrees between rotations a and b.
double angleBetween(const Mat3& a, const Mat3& b) {
    // The sum of elementwise products is the trace of a^T b, which equals 1 + 2 cos(angle): 3
    // gives 0 degrees, 1 gives 90. The clamp keeps rounding from pushing the argument outside the
    // domain of acos.
    double t = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t += a.m[3 * r + c] * b.m[3 * r + c];
    const double cs = std::max(-1.0, std::min(1.0, (t - 1) / 2));
    return std::acos(cs) / kDeg;
}

// Owns the pixel buffers and the core that points at them. The constructor returns early on a
// failure, so ok is true only when both frames were registered and truth was computed.
struct PairRig {
    SweepCore* core = nullptr;
    std::vector<u8> bytes[2];
    PlaneImage images[2];
    cv::Mat grey[2];
    Mat3 truth;  // relative rotation of the pair
    bool ok = false;

    PairRig() {
        sweep::RgbImage src;
        std::string err;
        if (!sweep::readImage(dataDir() + "/equirect/street.jpg", &src, &err)) {
            std::printf("no street photograph under %s: %s\n", dataDir().c_str(), err.c_str());
            return;
        }
        SweepConfig cfg = {};
        cfg.format = 0x801;
        cfg.width = cfg.refWidth = kW;
        cfg.height = cfg.refHeight = kH;
        // The vertical angle follows from the tangent, not from the angle itself: tan(32) * 1080 /
        // 1920 is about 0.351, so the result is about 38.7 degrees.
        const double fovV = 2 * std::atan(std::tan(kFov * kDeg / 2) * kH / kW) / kDeg;
        if (sweepCoreCreate(&cfg, 0, 7, 1, 0, 0, 0, 0, &core, kFov, fovV) != 0) return;
        sweep::Source s{&src, sweep::Projection::Equirect};
        sweep::Camera cam{kW, kH, kFov, 0.0};
        Mat3 R[2];
        const double yaw[2] = {10, 32.5}, pitch[2] = {0.6, -0.4}, roll[2] = {-0.5, 0.7};
        for (int k = 0; k < 2; ++k) {
            sweep::Pose p;
            p.yaw = yaw[k] * kDeg, p.pitch = pitch[k] * kDeg, p.roll = roll[k] * kDeg;
            double m[9];
            sweep::poseMatrix(p, m);
            R[k] = libRotation(m);
            sweep::RgbImage rgb;
            sweep::renderView(s, cam, m, &rgb, 4);
            grey[k].create(kH, kW, CV_8UC1);
            // One and a half bytes per pixel hold luma followed by chroma. The fill of 128 leaves
            // the chroma neutral, and only the luma part is overwritten below.
            bytes[k].assign(static_cast<size_t>(kW) * kH * 3 / 2, 128);
            for (int i = 0; i < kW * kH; ++i) {
                const u8* c = &rgb.px[3 * i];
                // The weights add up to 256 and 128 rounds the shift, so white (255, 255, 255)
                // stays 255. Both sides get identical grey values.
                bytes[k][i] = grey[k].data[i] = static_cast<u8>(
                    (77 * c[0] + 150 * c[1] + 29 * c[2] + 128) >> 8);
            }
            PlaneImage& im = images[k];
            im = PlaneImage{};
            im.format = 0x801;
            im.width = kW;
            im.height = kH;
            im.plane[0] = bytes[k].data();
            im.plane[1] = bytes[k].data() + static_cast<size_t>(kW) * kH;
            im.pitch[0] = im.pitch[1] = kW;
            // The core keeps a pointer into this rig, so images and bytes must stay in place as
            // long as the core uses them.
            core->frameImages[k] = &im;
            core->frames[k].initRot = core->frameWork[k].rot = R[k];
            core->frameWork[k].target = k;
            // Arc length in pixels from frame 0: zero for the first frame, and about 0.393 times
            // the focal length for the second, 22.5 degrees on.
            core->frameOffsets[k][0] = static_cast<i32>(core->focal * (yaw[k] - yaw[0]) * kDeg);
            core->frameOffsets[k][1] = 0;
            if (frameRegister(core, k) != 0) return;
            core->registeredCount.store(k + 1);
        }
        // The transpose of a rotation is its inverse, so truth becomes R0^T R1, which takes frame
        // 1 directions into frame 0.
        Mat3 t0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) t0.m[3 * r + c] = R[0].m[3 * c + r];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int q = 0; q < 3; ++q) v += t0.m[3 * r + q] * R[1].m[3 * q + c];
                truth.m[3 * r + c] = v;
            }
        ok = true;
    }
    ~PairRig() {
        if (!core) return;
        // The images belong to the rig, so the core's pointers to them are cleared before the core
        // is freed.
        for (auto& f : core->frameImages) f = nullptr;
        sweepCoreFree(&core);
    }
};

// Our registration: the rotation of the pair.
bool oursRegister(PairRig& rig, Mat3* R, int* matches) {
    PairMatchList list;
    double residual = 0;
    u64 ok = 0;
    pairRegister(rig.core, 0, 1, 1, &list, nullptr, R->m, &residual, &ok);
    *matches = list.count;
    return ok != 0;
}

// OpenCV: ORB on both frames, brute-force Hamming matches, RANSAC homography;
// the rotation K^-1 H K brought to the nearest rotation.
bool peerRegister(PairRig& rig, Mat3* R, int* matches) {
    cv::Ptr<cv::ORB> orb = cv::ORB::create();
    std::vector<cv::KeyPoint> k0, k1;
    cv::Mat d0, d1;
    orb->detectAndCompute(rig.grey[0], cv::noArray(), k0, d0);
    orb->detectAndCompute(rig.grey[1], cv::noArray(), k1, d1);
    if (d0.empty() || d1.empty()) return false;
    cv::BFMatcher bf(cv::NORM_HAMMING);
    std::vector<cv::DMatch> m;
    // Frame 1 is the query and frame 0 the train set, so the homography maps frame 1 to frame 0,
    // the direction of truth. Swapping them would yield the inverse rotation.
    bf.match(d1, d0, m);
    *matches = static_cast<int>(m.size());
    if (m.size() < 4) return false;
    std::vector<cv::Point2f> p1, p0;
    for (const auto& d : m) {
        p1.push_back(k1[d.queryIdx].pt);
        p0.push_back(k0[d.trainIdx].pt);
    }
    cv::Mat H = cv::findHomography(p1, p0, cv::RANSAC, 3.0);
    if (H.empty()) return false;
    // Library bearings (x - cx, y - cy, -f): with K = [f 0 cx; 0 f cy; 0 0 1]
    // and the z flip, R = S K^-1 H K S.
    const double f = rig.core->focal, cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
    cv::Matx33d K(f, 0, cx, 0, f, cy, 0, 0, 1), S(1, 0, 0, 0, 1, 0, 0, 0, -1);
    cv::Matx33d Hm(H.ptr<double>());
    cv::Matx33d M = S * K.inv() * Hm * K * S;
    // A homography is known only up to scale and noise makes M not quite orthogonal. Dropping the
    // singular values removes both effects, and negating a 3x3 matrix flips its determinant, which
    // turns a wrong overall sign into a proper rotation.
    cv::SVD svd(cv::Mat(M), cv::SVD::FULL_UV);
    cv::Mat Rm = svd.u * svd.vt;
    if (cv::determinant(Rm) < 0) Rm = -Rm;
    for (int i = 0; i < 9; ++i) R->m[i] = Rm.at<double>(i / 3, i % 3);
    return true;
}

void BM_PairRegistration(benchmark::State& state) {
    cv::setNumThreads(1);
    static PairRig rig;
    if (!rig.ok) {
        state.SkipWithError("no frames");
        return;
    }
    Comparison& c = comparison("pair registration 1920x1080");
    Mat3 Ro = {}, Rp = {};
    int mo = 0, mp = 0;
    bool okO = false, okP = false;
    for (auto _ : state) {
        // An even number of stored ratios puts ours first, an odd number OpenCV. This spreads
        // cache and clock effects over both sides.
        const bool oursFirst = c.ratio.size() % 2 == 0;
        double to = 0, tp = 0;
        for (int k = 0; k < 2; ++k) {
            const bool o = (k == 0) == oursFirst;
            const auto t0 = std::chrono::steady_clock::now();
            if (o)
                okO = oursRegister(rig, &Ro, &mo);
            else
                okP = peerRegister(rig, &Rp, &mp);
            const double t = seconds(std::chrono::steady_clock::now() - t0);
            (o ? to : tp) = t;
        }
        c.ours.push_back(to);
        c.peer.push_back(tp);
        c.ratio.push_back(to / tp);
        state.SetIterationTime(to + tp);
    }
    // The counters describe the last iteration, and -1 marks a side that found no rotation.
    state.counters["ours_err_deg"] = okO ? angleBetween(Ro, rig.truth) : -1;
    state.counters["peer_err_deg"] = okP ? angleBetween(Rp, rig.truth) : -1;
    state.counters["ours_matches"] = mo;
    state.counters["peer_matches"] = mp;
}
BENCHMARK(BM_PairRegistration)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nTime ratio ours / OpenCV, median of interleaved pairs:\n");
    for (const auto& c : g_results)
        std::printf("  %-36s %.3f  (median %.3f ms vs %.3f ms, %zu pairs)\n", c.name.c_str(),
                    median(c.ratio), 1e3 * median(c.ours), 1e3 * median(c.peer), c.ratio.size());
    benchmark::Shutdown();
    return 0;
}
