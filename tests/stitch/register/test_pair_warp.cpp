/*
 * Checks image warping by running small synthetic images through warpProjective and remapImage and
 * comparing the result with the source, with a blank image or with a homography evaluated pixel by
 * pixel. Grey holds the pixels and the PlaneImage view that the calls receive, and fillTexture
 * gives it smooth content. warpProjective takes the destination first, while remapImage takes the
 * source first. Both return 2 for a missing argument and 3 for a format they do not accept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stitch/register/pair_warp.h"
#include "stitch/register/regtest.h"

namespace {

// The image points into px, so a copied Grey would still address the original's buffer. The vector
// zero-fills both planes, which share one pitch; plane 1 starts at pitch * h, and at() reads plane
// 0 alone.
struct Grey {
    std::vector<u8> px;
    PlaneImage img;
    Grey(i32 w, i32 h, i32 pitch, u32 fmt = PLN_FMT_GREY) : px(static_cast<size_t>(pitch) * h * 2) {
        std::memset(&img, 0, sizeof img);
        img.format = fmt;
        img.width = w;
        img.height = h;
        img.plane[0] = px.data();
        img.pitch[0] = pitch;
        img.plane[1] = px.data() + static_cast<size_t>(pitch) * h;
        img.pitch[1] = pitch;
    }
    u8 at(i32 x, i32 y) const { return px[static_cast<size_t>(y) * img.pitch[0] + x]; }
};

// Smooth texture so bilinear sampling is well defined.
void fillTexture(Grey& g) {
    // The values stay within 128 plus or minus 100, so 28 to 228: nothing wraps in the cast to u8,
    // and a textured pixel cannot be mistaken for a cleared 0.
    for (i32 y = 0; y < g.img.height; ++y)
        for (i32 x = 0; x < g.img.width; ++x)
            g.px[static_cast<size_t>(y) * g.img.pitch[0] + x] = static_cast<u8>(
                128 + 60 * std::sin(x * 0.07) * std::cos(y * 0.05) +
                40 * std::sin((x + y) * 0.013));
}

const Mat3 kIdent = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};

TEST(PairWarp, IdentityCopiesAllButTheLastColumnsAndRow) {
    const i32 sizes[][2] = {{100, 70}, {64, 64}, {97, 33}};
    for (auto& s : sizes) {
        i32 w = s[0], h = s[1];
        // The two pitches differ so that using one for the other shifts the rows and fails the
        // comparison.
        Grey src(w, h, w + 7), dst(w, h, w + 3);
        fillTexture(src);
        std::memset(dst.px.data(), 0xAB, dst.px.size());
        ASSERT_EQ(warpProjective(&dst.img, nullptr, &src.img, &kIdent, nullptr, 300.0), 0);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                // For 100 x 70, columns 0 to 97 of rows 0 to 67 must be exact, while columns 98
                // and 99 and row 69 must be 0. The rest of row 68 is left open.
                if (x <= w - 3 && y <= h - 3) {
                    ASSERT_EQ(dst.at(x, y), src.at(x, y)) << w << "x" << h << " " << x << "," << y;
                }
                if (x >= w - 2 || y == h - 1) {
                    ASSERT_EQ(dst.at(x, y), 0) << x << "," << y;
                }
            }
    }
}

TEST(PairWarp, SourceFormatsAndArguments) {
    Grey src(64, 48, 64), dst(64, 48, 64);
    fillTexture(src);
    std::memset(dst.px.data(), 0x5A, dst.px.size());
    src.img.format = PLN_FMT_YUYV;
    EXPECT_EQ(warpProjective(&dst.img, nullptr, &src.img, &kIdent, nullptr, 100.0), 3);
    EXPECT_EQ(dst.at(10, 10), 0x5A);
    EXPECT_EQ(warpProjective(nullptr, nullptr, &src.img, &kIdent, nullptr, 100.0), 2);
    EXPECT_EQ(remapImage(nullptr, nullptr, &src.img, &dst.img, nullptr, nullptr), 2);
    // NV12 and NV21 sources read the luma plane only and keep their format.
    for (u32 fmt : {PLN_FMT_NV12, PLN_FMT_NV21}) {
        src.img.format = fmt;
        ASSERT_EQ(warpProjective(&dst.img, nullptr, &src.img, &kIdent, nullptr, 100.0), 0);
        EXPECT_EQ(src.img.format, fmt);
        // fillTexture leaves plane 1 at zero, so a textured value here can only come from plane 0.
        EXPECT_EQ(dst.at(20, 20), src.at(20, 20));
    }
    src.img.format = PLN_FMT_NV12;
    EXPECT_EQ(remapImage(warpMapPoint, nullptr, &src.img, &dst.img, nullptr, nullptr), 3);
}

TEST(PairWarp, HalfWidthTurnLeavesTheUncoveredHalfBlank) {
    const i32 w = 160, h = 96;
    const double f = 200.0;
    Grey src(w, h, w), dst(w, h, w);
    std::memset(src.px.data(), 200, src.px.size());
    // Yaw so that the source centre lands half a width to the side.
    double deg = std::atan(w / 2.0 / f) * 180.0 / M_PI;
    // atan(80 / 200) is about 21.8 degrees, and 200 * tan of that angle gives back the 80 pixel
    // shift.
    Mat3 R = regtest::rotAxisAngle(0, 1, 0, deg);
    ASSERT_EQ(warpProjective(&dst.img, nullptr, &src.img, &R, nullptr, f), 0);
    int leftFilled = 0, rightFilled = 0;
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) (x < w / 2 - 2 ? leftFilled : rightFilled) += dst.at(x, y) != 0;
    // One half is blank except for the seam columns, the other mostly covered.
    int lo = std::min(leftFilled, rightFilled), hi = std::max(leftFilled, rightFilled);
    // Using the smaller and larger count keeps the check independent of the yaw's sign. The limits
    // are 4 * 96 = 384 and 72 * 88 = 6336 pixels.
    EXPECT_LE(lo, 4 * h);
    EXPECT_GT(hi, (w / 2 - 8) * (h - 8));
}

// Against a float evaluation of the homography at every pixel with float
// bilinear sampling: the node interpolation stays within a grey level or two.
TEST(PairWarp, MatchesPerPixelHomographyAtSmallRotations) {
    const i32 w = 257, h = 161;
    const double f = 240.0;
    Grey src(w, h, w + 5), dst(w, h, w);
    fillTexture(src);
    Mat3 R = regtest::rotAxisAngle(0.3, 1, 0.2, 3.0);
    ASSERT_EQ(warpProjective(&dst.img, nullptr, &src.img, &R, nullptr, f), 0);
    WarpMapCtx c = {&R, (w - 1) / 2.0, (h - 1) / 2.0, (w - 1) / 2.0, (h - 1) / 2.0, f};
    int n = 0, bad = 0;
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            float sx, sy;
            warpMapPoint(&sx, &sy, &c, static_cast<float>(x), static_cast<float>(y));
            // The margin keeps all four bilinear neighbours inside the source and leaves out the
            // blank border.
            if (sx < 1 || sy < 1 || sx > w - 4 || sy > h - 4) continue;
            i32 x0 = static_cast<i32>(std::floor(sx)), y0 = static_cast<i32>(std::floor(sy));
            double fx = sx - x0, fy = sy - y0;
            double v = (1 - fy) * ((1 - fx) * src.at(x0, y0) + fx * src.at(x0 + 1, y0)) +
                       fy * ((1 - fx) * src.at(x0, y0 + 1) + fx * src.at(x0 + 1, y0 + 1));
            ++n;
            if (std::fabs(v - dst.at(x, y)) > 2.5) ++bad;
        }
    // Without enough compared pixels the bound on bad ones, half a percent, would prove nothing.
    ASSERT_GT(n, w * h / 2);
    EXPECT_LE(bad, n / 200) << bad << " of " << n;
}

TEST(PairWarp, NodeBufferFailureLeavesTheDestinationCleared) {
    std::vector<u8> block(4096);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    Grey src(20000, 40, 20000), dst(20000, 40, 20000);
    fillTexture(src);
    std::memset(dst.px.data(), 0x77, dst.px.size());
    // The pool has only 4096 bytes for an image 20000 wide. warpProjective still returns 0, so a
    // blank destination is the only sign of the failure; remapImage reports the same shortage as
    // 4.
    EXPECT_EQ(warpProjective(&dst.img, nullptr, &src.img, &kIdent, pool, 500.0), 0);
    for (size_t i = 0; i < static_cast<size_t>(20000) * 40; ++i) ASSERT_EQ(dst.px[i], 0) << i;
    WarpMapCtx c = {&kIdent, 9999.5, 19.5, 9999.5, 19.5, 500.0};
    EXPECT_EQ(remapImage(warpMapPoint, &c, &src.img, &dst.img, nullptr, pool), 4);
    poolDestroy(pool);
}

}  // namespace
