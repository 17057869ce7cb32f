// Regions into input tensors: fitting, nearest sampling, turns, colour and
// grey conversion of every format the detector reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "face/detector/fdetect.h"
#include "face/face_test_util.h"

namespace {

using facetest::Img;
using facetest::makeImage;

// Floor of K * (i - 128) / 256, the reference for the colour tables.
int tab(int k, int i) { return int(std::floor(k * (i - 128) / 256.0)); }
float clampf(int v) { return float(v < 0 ? 0 : (v > 255 ? 255 : v)); }

TEST(FdInput, WorkedExampleWholeImageIntoSquare) {
    Img g = makeImage(0x701, 1280, 720, [](i32, i32 y, u8* c) { c[0] = u8(1 + y % 200); });
    FaceTensor* t = fdTensorCreate(nullptr, 1, 3, 192, 192);
    ASSERT_NE(t, nullptr);
    const float region[1][4] = {{0, 0, 1280, 720}};
    float norm[1][4];
    const i32 rot = 0;
    ASSERT_EQ(fdPrepareInput(&g.im, &rot, 0, 1, 1, &t, region, 1, norm), 0);
    EXPECT_FLOAT_EQ(norm[0][0], 0.0f);
    EXPECT_FLOAT_EQ(norm[0][1], -280.0f / 720.0f);
    EXPECT_FLOAT_EQ(norm[0][2], 1.0f);
    EXPECT_FLOAT_EQ(norm[0][3], 1000.0f / 720.0f);
    for (i32 y = 0; y < 192; ++y) {
        float v = t->data[y * 192 + 96];
        if (y < 42 || y >= 150)
            EXPECT_EQ(v, 0.0f) << y;
        else
            EXPECT_GT(v, 0.0f) << y;
    }
    EXPECT_EQ(t->data[42 * 192], 1.0f);  // row 42 samples source row 0
    // Colour planes of a grey image are equal.
    EXPECT_EQ(t->data[36864 + 100 * 192 + 7], t->data[100 * 192 + 7]);
    fdTensorFree(nullptr, t);
}

// Each format, sampled one pixel per tensor position: the planes in blue,
// green, red order (mode 0) or red, green, blue (mode 1).
TEST(FdInput, EveryFormatIntoColourPlanes) {
    auto bgr = [](i32 x, i32 y, u8* c) {
        c[0] = u8(10 + 20 * x + y);
        c[1] = u8(200 - 10 * y);
        c[2] = u8(60 + 30 * x);
    };
    const u32 direct[] = {0x201, 0x204, 0x302, 0x305};
    const u32 yuv[] = {0x501, 0x601, 0x605, 0x801, 0x802};
    std::vector<float> d(3 * 16);
    for (u32 f : direct) {
        SCOPED_TRACE(f);
        Img im = makeImage(f, 4, 4, bgr);
        for (i32 mode = 0; mode < 2; ++mode) {
            ASSERT_EQ(fdImageToTensor(&im.im, d.data(), 4, 4, 0, mode, 0, 0, 1, 1), 0);
            for (i32 y = 0; y < 4; ++y)
                for (i32 x = 0; x < 4; ++x) {
                    u8 c[3];
                    bgr(x, y, c);
                    EXPECT_EQ(d[y * 4 + x], mode ? c[2] : c[0]);
                    EXPECT_EQ(d[16 + y * 4 + x], c[1]);
                    EXPECT_EQ(d[32 + y * 4 + x], mode ? c[0] : c[2]);
                }
        }
    }
    // YUV: one chroma sample per pair or 2x2 block; Y 100 with neutral chroma
    // is grey 100.
    auto yuvFn = [](i32 x, i32 y, u8* c) {
        c[0] = u8(x == 0 && y == 0 ? 100 : 40 + 50 * x + 5 * y);
        c[1] = u8(x < 2 && y < 2 ? 128 : 200);
        c[2] = u8(x < 2 && y < 2 ? 128 : 30);
    };
    for (u32 f : yuv) {
        SCOPED_TRACE(f);
        Img im = makeImage(f, 4, 4, yuvFn);
        ASSERT_EQ(fdImageToTensor(&im.im, d.data(), 4, 4, 0, 0, 0, 0, 1, 1), 0);
        EXPECT_EQ(d[0], 100.0f);
        EXPECT_EQ(d[16], 100.0f);
        EXPECT_EQ(d[32], 100.0f);
        for (i32 y = 0; y < 4; ++y)
            for (i32 x = 0; x < 4; ++x) {
                // Chroma of the pixel's pair (4:2:2) or block (4:2:0).
                u8 own[3], ch[3];
                yuvFn(x, y, own);
                yuvFn(x & ~1, f == 0x501 ? y : y & ~1, ch);
                const int Y = own[0], U = ch[1], V = ch[2];
                EXPECT_EQ(d[y * 4 + x], clampf(Y + tab(454, U))) << x << "," << y;
                EXPECT_EQ(d[16 + y * 4 + x], clampf(Y - tab(88, U) - tab(183, V)));
                EXPECT_EQ(d[32 + y * 4 + x], clampf(Y + tab(359, V)));
            }
    }
    Img grey = makeImage(0x701, 4, 4, bgr);
    ASSERT_EQ(fdImageToTensor(&grey.im, d.data(), 4, 4, 0, 1, 0, 0, 1, 1), 0);
    EXPECT_EQ(d[5], float(10 + 20 + 1));
    EXPECT_EQ(d[16 + 5], d[5]);
    EXPECT_EQ(d[32 + 5], d[5]);
}

TEST(FdInput, GreyModeAndContrastStretch) {
    std::vector<float> d(3 * 16 * 16, -1.0f);
    // Weighted grey of a colour image: values 10 to 60 stretch to 0 ... 255.
    Img c = makeImage(0x201, 16, 16, [](i32 x, i32 y, u8* p) {
        p[0] = p[1] = p[2] = u8(10 + (x + 16 * y) * 50 / 255);
    });
    ASSERT_EQ(fdImageToTensor(&c.im, d.data(), 16, 16, 0, 2, 0, 0, 1, 1), 0);
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[255], 255.0f);
    // Uniform area: every written position is 127.5; positions whose samples
    // fall past the image stay 0.
    Img u = makeImage(0x701, 16, 16, [](i32, i32, u8* p) { p[0] = 77; });
    ASSERT_EQ(fdImageToTensor(&u.im, d.data(), 16, 16, 0, 2, 0.5f, 0, 1.5f, 1), 0);
    for (i32 x = 0; x < 16; ++x) EXPECT_EQ(d[3 * 16 + x], x < 8 ? 127.5f : 0.0f) << x;
    // Y of a YUV format and the 16-bit value of 0xC02 as read.
    Img y = makeImage(0x801, 16, 16, [](i32 x, i32, u8* p) {
        p[0] = u8(x * 10);
        p[1] = 0;
        p[2] = 255;
    });
    ASSERT_EQ(fdImageToTensor(&y.im, d.data(), 16, 16, 0, 2, 0, 0, 1, 1), 0);
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[15], 255.0f);
    EXPECT_FLOAT_EQ(d[5], 255.0f / 150.0f * 50.0f);
    Img w = makeImage(0xC02, 16, 16, [](i32 x, i32, u8* p) {
        p[0] = u8(x);
        p[1] = 0;
    });
    ASSERT_EQ(fdImageToTensor(&w.im, d.data(), 16, 16, 0, 0, 0, 0, 1, 1), 0);
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[15], 255.0f);
    EXPECT_EQ(d[256 + 15], 255.0f);
    EXPECT_EQ(d[512 + 15], 255.0f);
}

TEST(FdInput, OrientationCodes) {
    // w 4, h 3 tensor; sample (x, y) of value 1 + x + 4y.
    Img g = makeImage(0x701, 4, 3, [](i32 x, i32 y, u8* p) { p[0] = u8(1 + x + 4 * y); });
    const i32 w = 4, h = 3;
    auto at = [&](i32 code, i32 x, i32 y) -> i32 {
        switch (code) {
        case 1: return x * h + (h - 1 - y);
        case 2: return (h - 1 - y) * w + (w - 1 - x);
        case 3: return (w - 1 - x) * h + y;
        case 4: return y * w + (w - 1 - x);
        case 5: return (w - 1 - x) * h + (h - 1 - y);
        case 6: return (h - 1 - y) * w + x;
        case 7: return x * h + y;
        }
        return y * w + x;  // 0, and codes outside 0-7: upright
    };
    std::vector<float> d(3 * 12);
    for (i32 code : {0, 1, 2, 3, 4, 5, 6, 7, 8, -1, 1000}) {
        ASSERT_EQ(fdImageToTensor(&g.im, d.data(), w, h, code, 0, 0, 0, 1, 1), 0);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) EXPECT_EQ(d[at(code, x, y)], float(1 + x + 4 * y)) << code;
    }
    // 64 x 64, code 2: sample (0, 0) lands on element 4095; code 1 turns the
    // top row into the right-hand column.
    Img b = makeImage(0x701, 64, 64, [](i32 x, i32 y, u8* p) {
        p[0] = u8(y == 0 ? 200 : x == 0 ? 100 : 50);
    });
    std::vector<float> e(3 * 4096);
    ASSERT_EQ(fdImageToTensor(&b.im, e.data(), 64, 64, 2, 0, 0, 0, 1, 1), 0);
    EXPECT_EQ(e[4095], 200.0f);
    ASSERT_EQ(fdImageToTensor(&b.im, e.data(), 64, 64, 1, 0, 0, 0, 1, 1), 0);
    for (i32 r = 0; r < 64; ++r) EXPECT_EQ(e[r * 64 + 63], 200.0f) << r;
}

TEST(FdInput, EdgesModesAndFormats) {
    Img g = makeImage(0x701, 8, 8, [](i32 x, i32, u8* p) { p[0] = u8(10 + x); });
    std::vector<float> d(3 * 64, 9.0f);
    // Past the left edge: positions whose samples fall outside stay 0, the
    // first inside takes the clamped edge pixel.
    ASSERT_EQ(fdImageToTensor(&g.im, d.data(), 8, 8, 0, 0, -0.5f, 0, 0.5f, 1), 0);
    for (i32 x = 0; x < 4; ++x) EXPECT_EQ(d[x], 0.0f) << x;
    EXPECT_EQ(d[4], 10.0f);
    // A region inside the image fills every position.
    ASSERT_EQ(fdImageToTensor(&g.im, d.data(), 8, 8, 0, 0, 0.25f, 0.25f, 0.75f, 0.75f), 0);
    for (i32 i = 0; i < 64; ++i) EXPECT_GT(d[i], 0.0f) << i;
    EXPECT_EQ(fdImageToTensor(&g.im, d.data(), 8, 8, 0, 3, 0, 0, 1, 1), PLN_ERR_ARG);
    EXPECT_EQ(d[0], 12.0f);  // nothing written before the refusal
    Img bad = makeImage(0x101, 8, 8, [](i32, i32, u8*) {});
    EXPECT_EQ(fdImageToTensor(&bad.im, d.data(), 8, 8, 0, 0, 0, 0, 1, 1), PLN_ERR_FORMAT);
    // A region of no size or not a number reads nothing and writes zeros.
    for (float nx2 : {0.5f, 0.25f, NAN}) {
        std::fill(d.begin(), d.end(), 9.0f);
        ASSERT_EQ(fdImageToTensor(&g.im, d.data(), 8, 8, 0, 2, 0.5f, 0.5f, nx2, 0.5f), 0);
        for (i32 i = 0; i < 64; ++i) ASSERT_EQ(d[i], 0.0f);
    }
}

// A packed 4:2:2 row of odd width ends in a pixel without a group of its
// own: it takes the pair before it and reads nothing past the row.
TEST(FdInput, PackedRowOfOddWidth) {
    std::vector<u8> px = {10, 100, 20, 200, 30, 110, 40, 210, 50};  // 5 pixels, 9 bytes
    PlaneImage im;
    std::memset(&im, 0, sizeof(im));
    im.format = 0x501;
    im.width = 5;
    im.height = 1;
    im.plane[0] = px.data();
    im.pitch[0] = 9;
    std::vector<float> d(3 * 5);
    ASSERT_EQ(fdImageToTensor(&im, d.data(), 5, 1, 0, 0, 0, 0, 1, 1), 0);
    EXPECT_EQ(d[4], clampf(50 + tab(454, 110)));
    EXPECT_EQ(d[3], clampf(40 + tab(454, 110)));
    EXPECT_EQ(d[2 * 5 + 4], clampf(50 + tab(359, 210)));
}

TEST(FdInput, FitToTheTensorAspect) {
    Img g = makeImage(0x701, 100, 100, [](i32, i32, u8* p) { p[0] = 1; });
    FaceTensor* t = fdTensorCreate(nullptr, 1, 1, 8, 8);
    ASSERT_NE(t, nullptr);
    const i32 rot = 0;
    struct Case {
        float region[4];
        i32 centre, fit;
        float want[4];
    } cases[] = {
        {{10, 20, 50, 40}, 1, 1, {10, 10, 50, 50}},  // wider: grows in height about the centre
        {{10, 20, 50, 40}, 0, 1, {10, 20, 50, 60}},  // no centring: downwards only
        {{10, 20, 30, 60}, 1, 1, {0, 20, 40, 60}},
        {{10, 20, 50, 40}, 1, 0, {10, 20, 50, 40}},  // no fitting
    };
    for (const Case& c : cases) {
        float norm[1][4];
        const float reg[1][4] = {{c.region[0], c.region[1], c.region[2], c.region[3]}};
        ASSERT_EQ(fdPrepareInput(&g.im, &rot, 2, c.centre, c.fit, &t, reg, 1, norm), 0);
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(norm[0][k] * 100.0f, c.want[k]) << k;
    }
    fdTensorFree(nullptr, t);
}

}  // namespace
