// Flow on a photograph warped by a known smooth field, against OpenCV's dense
// inverse search with the same settings (patch 8, stride 4, ten descent
// iterations a level, which both split over the two passes, no variational
// refinement).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "flow_fixture.h"

#ifdef PLN_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

using namespace flowtest;

#ifdef PLN_HAVE_OPENCV
namespace {

// A set and non-empty PLN_TEST_DATA wins; an unset or empty one falls back to the built-in path.
std::string dataDir() {
    const char* env = std::getenv("PLN_TEST_DATA");
    return env && *env ? env : PLN_DEFAULT_TEST_DATA;
}

// Backward map of the warp: target(p) = reference(p + h(p)).
cv::Point2d field(double x, double y, int w, int h) {
    // The angles scale with the image size while the amplitudes do not, so at both test sizes the
    // offsets stay within 4 pixels in x and 3.5 in y.
    const double tx = 2 * CV_PI * x / w, ty = 2 * CV_PI * y / h;
    return {2.5 * std::sin(1.3 * tx + 0.5) + 1.5 * std::cos(0.9 * ty),
            2.0 * std::cos(0.8 * tx) - 1.5 * std::sin(1.1 * ty + 0.3)};
}

struct Pair {
    cv::Mat ref, tgt, truth;  // truth: CV_64FC2 flow from ref to tgt
};

bool makePair(const std::string& path, int w, int h, Pair* out) {
    cv::Mat img = cv::imread(path, cv::IMREAD_GRAYSCALE);
    // An absent or unreadable photograph is reported as false, so that the caller can skip instead
    // of fail.
    if (img.empty()) return false;
    cv::resize(img, out->ref, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    cv::Mat mx(h, w, CV_32F), my(h, w, CV_32F);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const cv::Point2d d = field(x, y, w, h);
            // cv::remap takes absolute source positions, not offsets, hence the added x and y.
            mx.at<float>(y, x) = static_cast<float>(x + d.x);
            my.at<float>(y, x) = static_cast<float>(y + d.y);
        }
    // Positions up to 4 pixels outside are filled by reflection. They have no true match, and the
    // margin of 16 keeps them out of the error.
    cv::remap(out->ref, out->tgt, mx, my, cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    // reference(x) = target(x + F(x)) with F(x) = -h(x + F(x)): a few fixed-point steps.
    out->truth.create(h, w, CV_64FC2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            cv::Point2d f(0, 0);
            // The field changes by well under a tenth of a pixel per pixel, so each step shrinks
            // the error by more than ten times and twelve steps leave nothing measurable.
            for (int it = 0; it < 12; ++it) f = -field(x + f.x, y + f.y, w, h);
            out->truth.at<cv::Vec2d>(y, x) = {f.x, f.y};
        }
    return true;
}

double epe(const cv::Mat& truth, const float* u, size_t uStep, const float* v, size_t vStep,
           int margin) {
    // The steps are counted in floats, not bytes, so callers divide the byte step by 4. The margin
    // has to leave at least one pixel, since the mean divides by n.
    double s = 0;
    long n = 0;
    for (int y = margin; y < truth.rows - margin; ++y)
        for (int x = margin; x < truth.cols - margin; ++x) {
            const cv::Vec2d t = truth.at<cv::Vec2d>(y, x);
            s += std::hypot(u[y * uStep + x] - t[0], v[y * vStep + x] - t[1]);
            ++n;
        }
    return s / static_cast<double>(n);
}

}  // namespace

TEST(DisPhoto, EndPointErrorAtMostOpenCvs) {
    const std::string path = dataDir() + "/sweeps/weir/weir_1.jpg";
    for (const cv::Size sz : {cv::Size(640, 360), cv::Size(1280, 720)}) {
        Pair pair;
        // Skipping returns from the whole test, so the second size is not tried either.
        if (!makePair(path, sz.width, sz.height, &pair))
            GTEST_SKIP() << "test photograph absent: " << path;
        SCOPED_TRACE(testing::Message() << sz.width << "x" << sz.height);
        const int margin = 16;

        DisFlow f;
        disInit(&f, {0, 4, 10, 8, 2.0f});
        // Both Mats are built on OpenCV's pixels with its row step, so pair has to stay alive
        // while f works on them.
        Mat a(pair.ref.rows, pair.ref.cols, ZEB_8UC1, pair.ref.data, pair.ref.step);
        Mat b(pair.tgt.rows, pair.tgt.cols, ZEB_8UC1, pair.tgt.data, pair.tgt.step);
        ASSERT_EQ(disSetReference(&f, a), 0);
        ASSERT_EQ(disSetTarget(&f, b), 0);
        Mat u, v;
        ASSERT_EQ(disCompute(&f, u, v), 0);
        // epe walks the size of the truth, so a flow of any other size has to stop the test first.
        ASSERT_EQ(u.cols, sz.width);
        ASSERT_EQ(u.rows, sz.height);
        const double ours = epe(pair.truth, reinterpret_cast<const float*>(u.data), u.step / 4,
                                reinterpret_cast<const float*>(v.data), v.step / 4, margin);
        disRelease(&f);

        // The preset is only a starting point; the setters below replace the values that matter
        // for an equal comparison.
        cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(
            cv::DISOpticalFlow::PRESET_MEDIUM);
        dis->setFinestScale(0);
        dis->setPatchSize(8);
        dis->setPatchStride(4);
        dis->setGradientDescentIterations(10);
        dis->setVariationalRefinementIterations(0);
        dis->setUseMeanNormalization(true);
        dis->setUseSpatialPropagation(true);
        cv::Mat flow;
        dis->calc(pair.ref, pair.tgt, flow);
        cv::Mat ch[2];
        // OpenCV returns x and y interleaved, while epe reads two separate planes.
        cv::split(flow, ch);
        const double theirs = epe(pair.truth, ch[0].ptr<float>(), ch[0].step / 4,
                                  ch[1].ptr<float>(), ch[1].step / 4, margin);

        std::printf("end-point error %dx%d: ours %.4f px, OpenCV %.4f px\n", sz.width, sz.height,
                    ours, theirs);
        // The bound is relative: no fixed error is demanded, and a tie passes.
        EXPECT_LE(ours, theirs);
    }
}

#else
// The test keeps its name without OpenCV, so it is listed as skipped instead of vanishing.
TEST(DisPhoto, EndPointErrorAtMostOpenCvs) { GTEST_SKIP() << "OpenCV not found"; }
#endif
