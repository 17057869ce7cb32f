// Two overlapping frames rendered from the street photograph with an
// exposure step between them: the seam goes round a face and the blend
// smooths the step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "seamtest.h"

#ifdef PLN_HAVE_OPENCV
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

using namespace seamtest;

#ifdef PLN_HAVE_OPENCV
namespace {

// An empty variable counts as unset, so the compiled-in directory is used in both cases.
std::string dataPath(const char* rel) {
    const char* env = std::getenv("PLN_TEST_DATA");
    return std::string(env && *env ? env : PLN_DEFAULT_TEST_DATA) + "/" + rel;
}

// A pinhole view of the equirectangular photograph, looking along yaw 0.
cv::Mat renderView(const cv::Mat& pano, i32 w, i32 h, double focal) {
    cv::setNumThreads(0);  // OpenCV's own worker threads are no part of the test
    cv::Mat mx(h, w, CV_32F), my(h, w, CV_32F);
    const double pi = 3.14159265358979323846;
    for (i32 v = 0; v < h; ++v)
        for (i32 u = 0; u < w; ++u) {
            // The half pixel puts the sample at the pixel's centre: with w 480 and focal 300,
            // column 0 gives x = (0.5 - 240) / 300 = -0.798, a longitude of about -38.6 degrees.
            const double x = (u + 0.5 - w / 2.0) / focal, y = (v + 0.5 - h / 2.0) / focal;
            const double lon = std::atan2(x, 1.0), lat = std::atan2(y, std::sqrt(x * x + 1.0));
            // Longitude 0 lands at cols / 2 - 0.5, because remap places pixel centres at whole
            // numbers; without the last half pixel the view would be shifted.
            mx.at<float>(v, u) = static_cast<float>((lon / (2 * pi) + 0.5) * pano.cols - 0.5);
            my.at<float>(v, u) = static_cast<float>((lat / pi + 0.5) * pano.rows - 0.5);
        }
    cv::Mat out;
    cv::remap(pano, out, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// Columns [x0, x0 + w) of an I420 view as an NV12 image, luma times gain.
void cutNv12(const cv::Mat& yuv, i32 vw, i32 vh, i32 x0, i32 w, double gain, Img* out) {
    const u8* Y = yuv.data;
    // The three planes are read as lying back to back without row padding, so vw and vh must be
    // the exact size of the view.
    const u8* U = Y + vw * vh;
    const u8* V = U + (vw / 2) * (vh / 2);
    for (i32 y = 0; y < vh; ++y)
        for (i32 x = 0; x < w; ++x) {
            const double v = Y[y * vw + x0 + x] * gain;
            out->Y(x, y) = static_cast<u8>(v > 255 ? 255 : static_cast<i32>(v));
        }
    // Chroma is copied without the gain. x0 and w must be even so that luma and chroma stay
    // aligned: x0 = 160 starts at chroma column 80.
    for (i32 y = 0; y < vh / 2; ++y)
        for (i32 x = 0; x < w / 2; ++x) {
            out->u[static_cast<size_t>(y) * out->pitch + 2 * x] = U[y * (vw / 2) + x0 / 2 + x];
            out->u[static_cast<size_t>(y) * out->pitch + 2 * x + 1] = V[y * (vw / 2) + x0 / 2 + x];
        }
}

}  // namespace
#endif

TEST(SeamStreet, SeamAvoidsFaceAndBlendSmoothsExposureStep) {
#ifndef PLN_HAVE_OPENCV
    GTEST_SKIP() << "OpenCV not found: the photograph cannot be read";
#else
    const std::string file = dataPath("equirect/street.jpg");
    cv::Mat pano = cv::imread(file, cv::IMREAD_COLOR);
    if (pano.empty()) GTEST_SKIP() << "test data absent: " << file;
    const i32 vw = 480, vh = 272, fw = 320, shift = 160;
    cv::Mat view = renderView(pano, vw, vh, 300.0), yuv;
    cv::cvtColor(view, yuv, cv::COLOR_BGR2YUV_I420);
    Img a(0x801, fw, vh), b(0x801, fw, vh);
    cutNv12(yuv, vw, vh, 0, fw, 1.0, &a);
    cutNv12(yuv, vw, vh, shift, fw, 0.8, &b);  // one exposure step darker
    Mask ma(fw, vh, true), mb(fw, vh, true);
    const IRect rectA = {0, 0, fw, vh}, rectB = {shift, 0, shift + fw, vh};
    const IRect overlap = {shift, 0, fw, vh};
    const i32 ow = fw - shift;
    Core core;

    // seamFind is called directly here, so the direction, map size and overlap rectangles are
    // filled in by hand. The positions are copied out before seamStitchFree releases the context.
    auto findPath = [&](const FaceList* faces) {
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core.c.get(), &a.img, &ma.m, &b.img, &mb.m, 0, faces, nullptr, 1, 2);
        ctx.direction = 1;
        ctx.mapWidth = ow;
        ctx.mapHeight = vh;
        // The same strip in each frame's own pixels: it starts at column 160 of A and at column 0
        // of B.
        ctx.overlapA = {shift, 0, fw, vh};
        ctx.overlapB = {0, 0, ow, vh};
        EXPECT_EQ(seamFind(&ctx, 10, 20), 0);
        std::vector<i32> pos = positions(ctx.path);
        // path[1] is used as the last row, so the first one follows from the count: last row 271
        // with 272 positions gives 0.
        const i32 first = ctx.path ? ctx.path[1] - (static_cast<i32>(pos.size()) - 1) : 0;
        seamStitchFree(&ctx, nullptr);
        return std::make_pair(first, pos);
    };

    // Put the face where the seam runs without one.
    auto plain = findPath(nullptr);
    ASSERT_GE(plain.second.size(), 100u);
    const i32 cy = vh / 2;
    const i32 p0 = plain.second[static_cast<size_t>(cy - plain.first)];
    // The box is centred on the unguarded seam at row 136, so a search that ignored the face would
    // cut through the ellipse and fail the count below.
    IRect face = {shift + p0 - 20, cy - 25, shift + p0 + 20, cy + 25};  // A's pixels
    i32 code = 1;
    FaceList faces = {1, &face, &code, nullptr, nullptr, nullptr};
    auto guarded = findPath(&faces);
    ASSERT_GE(guarded.second.size(), 100u);
    i32 inside = 0;
    for (i32 y = face.top; y < face.bottom; ++y) {
        // The path need not start at row 0, so image rows become path indices here and rows it
        // does not cover are skipped.
        const i32 k = y - guarded.first;
        if (k < 0 || k >= static_cast<i32>(guarded.second.size())) continue;
        const i32 x = guarded.second[static_cast<size_t>(k)] + shift;
        // Inside the face's ellipse counts as a cut through the face.
        const double dx = (x - (face.left + face.right) / 2.0) / 20.0, dy = (y - cy) / 25.0;
        if (dx * dx + dy * dy < 1.0) ++inside;
    }
    EXPECT_EQ(inside, 0);

    // Blend and compare the result with the unscaled view around the seam.
    std::vector<u8> viewY(yuv.data, yuv.data + vw * vh);
    SeamStitchCtx ctx;
    seamStitchInit(&ctx, core.c.get(), &a.img, &ma.m, &b.img, &mb.m, 0, &faces, nullptr, 1, 2);
    ASSERT_EQ(seamStitchRun(&ctx, &overlap, &rectA, &rectB, 1, 10, 90), 0);
    const i32 hw = 32;
    std::vector<double> prof(2 * hw, 0.0), hard(2 * hw, 0.0);
    i32 rows = 0;
    for (size_t k = 0; k < guarded.second.size(); ++k) {
        const i32 y = guarded.first + static_cast<i32>(k), p = guarded.second[k];
        // The band takes 32 columns on either side of the seam; rows where it would leave the
        // overlap are dropped, which keeps p within 32 to 128.
        if (p - hw < 0 || p + hw > ow) continue;
        ++rows;
        for (i32 c = 0; c < 2 * hw; ++c) {
            const i32 x = p - hw + c;  // overlap column = B's column
            const double truth = viewY[static_cast<size_t>(y) * vw + shift + x];
            prof[c] += b.Y(x, y) - truth;
            // Model of an unblended cut: exact on A's side, darkened and truncated like cutNv12 on
            // B's. A truth of 100 gives errors of 0 and then -20.
            const double cut = c < hw ? truth : std::floor(truth * 0.8);
            hard[c] += cut - truth;
        }
    }
    ASSERT_GT(rows, 50);
    double maxStep = 0.0, hardStep = 0.0;
    for (i32 c = 0; c + 1 < 2 * hw; ++c) {
        maxStep = std::max(maxStep, std::fabs(prof[c + 1] - prof[c]) / rows);
        hardStep = std::max(hardStep, std::fabs(hard[c + 1] - hard[c]) / rows);
    }
    std::printf(
        "seam band: largest mean step %.2f grey levels per column (hard cut %.2f) over %d rows\n",
        maxStep, hardStep, rows);
    // Shows that the scene is bright enough for the test to mean something: on a dark seam even a
    // hard cut would pass the limit on maxStep.
    EXPECT_GT(hardStep, 10.0);
    EXPECT_LE(maxStep, 3.0);  // measured 2.33; a hard cut steps by about 20
#endif
}
