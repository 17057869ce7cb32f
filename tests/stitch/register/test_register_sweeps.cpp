// The hand-held sweeps of the test data registered pair by pair. The sensor
// prediction a phone would give is stood in for by a homography that OpenCV
// fits to each neighbouring pair (its yaw only, no pitch or roll), with the
// focal length taken from those homographies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stitch/core/match_graph.h"
#include "stitch/register/pair_register.h"
#include "stitch/register/regrig.h"

using regrig::Rig;

#ifdef PLN_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

// Homography taking frame b's pixels (centred) to frame a's.
bool centredHomography(const cv::Mat& a, const cv::Mat& b, cv::Mat* H) {
    cv::Ptr<cv::ORB> orb = cv::ORB::create(2000);
    std::vector<cv::KeyPoint> ka, kb;
    cv::Mat da, db;
    orb->detectAndCompute(a, cv::noArray(), ka, da);
    orb->detectAndCompute(b, cv::noArray(), kb, db);
    if (da.empty() || db.empty()) return false;
    cv::BFMatcher bf(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> m;
    bf.match(db, da, m);
    if (m.size() < 8) return false;
    const double cx = (a.cols - 1) / 2.0, cy = (a.rows - 1) / 2.0;
    std::vector<cv::Point2f> pb, pa;
    for (const auto& d : m) {
        pb.emplace_back(kb[d.queryIdx].pt.x - cx, kb[d.queryIdx].pt.y - cy);
        pa.emplace_back(ka[d.trainIdx].pt.x - cx, ka[d.trainIdx].pt.y - cy);
    }
    *H = cv::findHomography(pb, pa, cv::RANSAC, 3.0);
    return !H->empty();
}

struct SweepCase {
    const char* name;
    std::vector<std::string> files;
    double stepDeg = 0;  // a known even turn per frame; 0: from the homographies
    int minRegistered = 0;
};

void runSweep(const SweepCase& sc) {
    std::vector<cv::Mat> img;
    for (const auto& f : sc.files) {
        cv::Mat m = cv::imread(regtest::dataDir() + "/" + f, cv::IMREAD_GRAYSCALE);
        if (m.empty()) GTEST_SKIP() << "test data missing: " << f;
        // Two-plane frames need an even size.
        img.push_back(m(cv::Rect(0, 0, m.cols & ~1, m.rows & ~1)).clone());
    }
    const int n = static_cast<int>(img.size()), w = img[0].cols, h = img[0].rows;
    // Focal length and yaw steps from the peer's homographies of a pure turn.
    std::vector<cv::Mat> H(n);
    double fsum = 0;
    int fcount = 0;
    for (int k = 1; k < n; ++k) {
        ASSERT_TRUE(centredHomography(img[k - 1], img[k], &H[k])) << k;
        const double h02 = H[k].at<double>(0, 2), h20 = H[k].at<double>(2, 0);
        if (h02 * h20 < 0) fsum += std::sqrt(-h02 / h20), ++fcount;
    }
    ASSERT_GT(fcount, 0);
    const double f = fsum / fcount;
    const double fovH = 2 * std::atan(w / (2 * f)) / regrig::kDeg;
    Rig rig(w, h, n < 7 ? 7 : n, fovH);
    ASSERT_TRUE(rig.ok());
    double yaw = 0, oy = 0;
    for (int k = 0; k < n; ++k) {
        if (k > 0) {
            yaw += sc.stepDeg != 0 ? sc.stepDeg
                                   : std::atan(H[k].at<double>(0, 2) / H[k].at<double>(2, 2) / f) /
                                         regrig::kDeg;
            oy -= H[k].at<double>(1, 2) / H[k].at<double>(2, 2);
        }
        regtest::Grey g = regtest::makeGrey(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) g.row(y)[x] = img[k].at<u8>(y, x);
        rig.setFrame(k, g, regtest::rotAxisAngle(0, 1, 0, -yaw),
                     static_cast<int>(rig.core->focal * yaw * regrig::kDeg), static_cast<int>(oy));
    }
    // At level 2: the squared pixel error a match may have to count as an
    // inlier of the fit.
    const double cx2 = (w / 4 - 1) / 2.0;
    const double limit = std::min(std::trunc((cx2 + 1) / 40 * 16), 128.0);
    const double f2 = rig.core->focal / 4;
    std::printf("[ %-8s ] %d frames %dx%d, focal %.1f px\n", sc.name, n, w, h, rig.core->focal);
    int registered = 0;
    for (int k = 0; k < n; ++k) {
        ASSERT_EQ(rig.registerFrame(k), 0) << k;
        if (k == 0) continue;
        PairMatchList list;
        Mat3 R;
        double residual = 0;
        u64 ok = 0;
        ASSERT_EQ(pairRegister(rig.core, k - 1, k, 1, &list, nullptr, R.m, &residual, &ok), 0);
        const double px2 = residual * f2 * f2;
        const double turn = std::atan2(R.m[2], R.m[8]) / regrig::kDeg;
        std::printf(
            "[ %-8s ] pair %2d-%2d ok %d matches %3d yaw %7.3f deg residual %.3f px^2 "
            "(limit %.0f) consistent %d\n",
            sc.name, k - 1, k, static_cast<int>(ok), list.count, turn, px2, limit,
            pairConsistent(rig.core, &R, k - 1, k));
        if (!ok) continue;
        ++registered;
        EXPECT_GE(list.count, 4) << k;
        EXPECT_LT(px2, limit) << k;
        EXPECT_EQ(pairConsistent(rig.core, &R, k - 1, k), 1) << k;
    }
    std::printf("[ %-8s ] %d of %d pairs registered\n", sc.name, registered, n - 1);
    EXPECT_GE(registered, sc.minRegistered);
}

}  // namespace

TEST(RegisterSweeps, Myself) {
    // The person standing in every frame turns with the camera and draws the
    // peer's homographies off: the sensor reads an even share of the turn.
    // Two neighbouring pairs, where the person fills much of the overlap of
    // these small frames, are refused.
    SweepCase c{"myself", {}, 360.0 / 11, 8};
    for (int k = 1; k <= 11; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "sweeps/myself/small%02d.jpg", k);
        c.files.push_back(name);
    }
    runSweep(c);
}

TEST(RegisterSweeps, Weir) {
    runSweep({"weir",
              {"sweeps/weir/weir_1.jpg", "sweeps/weir/weir_2.jpg", "sweeps/weir/weir_3.jpg"},
              0,
              2});
}

#endif  // PLN_HAVE_OPENCV
