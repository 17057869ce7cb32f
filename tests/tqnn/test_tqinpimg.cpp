// Network input layer against a plain reference of its formulas.
#include <cmath>
#include <random>
#include <vector>

#include "tq_test_util.h"

using tqt::LogCapture;

namespace {

// ---- reference ----

int bppOf(u32 code) {
    // The low half of a code gives the layout of the source pixel: 1 and 2 are three bytes, 4 is
    // one byte, 8 is four.
    switch (code) {
    case 1:
    case 2:
    case 0x10002:
    case 0x20001:
    case 0x40001:
    case 0x40002: return 3;
    case 4:
    case 0x10004:
    case 0x20004: return 1;
    case 8:
    case 0x10008:
    case 0x20008:
    case 0x40008: return 4;
    }
    // Codes outside the table, among them the planar code 16, have no interleaved pixel size.
    return 0;
}

// The value of plane k of one pixel, or NAN when the code does not write plane k.
float refPixel(const u8* b, u32 code, int k) {
    switch (code) {
    // Codes whose high half is zero copy the bytes in order, one to a plane.
    case 1:
    case 2: return k < 3 ? b[k] : NAN;
    case 4: return k == 0 ? b[0] : NAN;
    case 8: return k < 4 ? b[k] : NAN;
    case 0x10002:
    case 0x20001:
    // These three codes swap the first and third byte; 0x20008 also drops the fourth.
    case 0x20008: return k < 3 ? b[2 - k] : NAN;
    case 0x10004:
    // One grey byte is repeated in three planes.
    case 0x20004: return k < 3 ? b[0] : NAN;
    case 0x10008: return k < 3 ? b[k] : NAN;
    case 0x40001:
    // The weights add up to 256, so the shift by 8 keeps the range 0 to 255 and rounds down. Bytes
    // 10, 20, 30 give 4640 >> 8 = 18 here; the next case weights the ends the other way round and
    // gives 5600 >> 8 = 21.
    case 0x40008: return k == 0 ? float((77 * b[0] + 150 * b[1] + 29 * b[2]) >> 8) : NAN;
    case 0x40002: return k == 0 ? float((77 * b[2] + 150 * b[1] + 29 * b[0]) >> 8) : NAN;
    }
    return NAN;
}

// One output position of the resize along one axis: source pixels i and i + 1 with their weights
// in units of 1/2048.
struct Tap {
    int i;
    int w0, w1;
};

Tap refTap(int src, int dst, int d) {
    double s = double(src) / double(dst);
    // Pixel centres are mapped onto each other, so enlarging gives a position before the first
    // pixel: for 4 to 8 at d = 0, f is -0.25.
    float f = float((d + 0.5) * s - 0.5);
    // Truncation goes toward zero, so -0.25 keeps i = 0 with a fraction of -0.25. The weights
    // become 2560 and -512, an extrapolation instead of a repeated edge.
    int i = int(std::trunc(f));
    float fx = f - float(i);
    // At the far end the pair is moved back so that i + 1 stays inside, with the full weight on
    // the last pixel. For 4 to 8 at d = 7, i = 3 becomes 2 with weights 0 and 2048. A side of one
    // pixel would give i = -1, so sides must be at least 2.
    if (i >= src - 1) {
        i = src - 2;
        fx = 1.0f;
    }
    // Halves round away from zero, and the result is held to the 16-bit range.
    auto rnd = [](float v) {
        int r = int(std::trunc(v >= 0 ? v + 0.5f : v - 0.5f));
        return r < -32768 ? -32768 : (r > 32767 ? 32767 : r);
    };
    return {i, rnd((1.0f - fx) * 2048.0f), rnd(fx * 2048.0f)};
}

std::vector<u8> refResize(const std::vector<u8>& s, int ch, int sw, int sh, int dw, int dh) {
    std::vector<u8> d(size_t(dw) * dh * ch);
    for (int dy = 0; dy < dh; ++dy) {
        Tap ty = refTap(sh, dh, dy);
        for (int dx = 0; dx < dw; ++dx) {
            Tap tx = refTap(sw, dw, dx);
            for (int k = 0; k < ch; ++k) {
                auto row = [&](int j) {
                    const u8* r = &s[size_t(j) * sw * ch];
                    // The shift brings the sum from units of 1/2048 to 1/128, so a full pixel of
                    // 255 becomes 32640 and still fits 16 bits.
                    int v = (r[tx.i * ch + k] * tx.w0 + r[(tx.i + 1) * ch + k] * tx.w1) >> 4;
                    // Only the low 16 bits are kept, as a signed number. An extrapolated 255 *
                    // 2560 >> 4 = 40800 therefore wraps to -24736 and is not clamped.
                    return int(int16_t(uint16_t(v & 0xFFFF)));
                };
                int r0 = row(ty.i), r1 = row(ty.i + 1);
                // Each product is shifted on its own before the sum, and only the last shift
                // rounds. A flat area of 100 with weights 1024 and 1024 gives 12800 a row, 200 a
                // product, and (200 + 200 + 2) >> 2 = 100.
                int v = (((r0 * ty.w0) >> 16) + ((r1 * ty.w1) >> 16) + 2) >> 2;
                d[(size_t(dy) * dw + dx) * ch + k] = u8(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
    }
    return d;
}

// A tensor on its own buffer, pre-filled with a marker.
struct Tensor {
    std::vector<float> buf;
    TQTENSOR t;
    Tensor(int c, int h, int w) {
        t.iDims = 3;
        t.uiImgID = 0;
        t.iImgChnl = c;
        t.iImgHgt = h;
        t.iImgWth = w;
        // Planes are padded to a multiple of four floats: 3x5 pixels take 16. Code comparing
        // against unpadded data has to step the two by different amounts.
        t.iImgPitch = (h * w + 3) / 4 * 4;
        buf.assign(size_t(c) * t.iImgPitch, -999.0f);
        // The tensor points into buf, so a copied Tensor would still refer to the original's
        // samples.
        t.pfImgData = buf.data();
    }
};

// The record keeps the pointers, not the values, so both arrays must live as long as it is used. A
// pointer may be null when its flag is off.
TQINPNORM norm(int meanFlag, int normFlag, float* mean, float* nrm, int mode = 0) {
    TQINPNORM n = {mode, meanFlag, normFlag, 0, mean, nrm};
    return n;
}

float applyNorm(float x, const TQINPNORM& n, int c) {
    // A flag counts only when it is exactly 1; 2 means off, which the flag pair {2, 2} further
    // down relies on.
    bool m = n.iMeanFlag == 1, s = n.iNormFlag == 1;
    if (m && s) {
        // The mean is subtracted first and the difference then scaled: 20 with mean 12.5 and
        // factor 0.5 gives 3.75.
        float t = x - n.pfMean[c];
        return n.pfNorm[c] * t;
    }
    if (m) return x - n.pfMean[c];
    if (s) return x * n.pfNorm[c];
    return x;
}

// ---- tests ----

TEST(TqInpImg, InterleavedCodesMatchReference) {
    const u32 codes[] = {1,       2,       4,       8,       0x10002, 0x20001, 0x10004,
                         0x20004, 0x10008, 0x20008, 0x40001, 0x40002, 0x40008};
    // The sizes cover no resize, exact halving and doubling, uneven ratios on the two axes, a
    // single output pixel, and enlarging from the smallest source, 2x2.
    struct Size {
        int sw, sh, dw, dh;
    } sizes[] = {{7, 5, 7, 5},   {16, 16, 8, 8}, {5, 3, 10, 6},
                 {13, 9, 6, 11}, {4, 4, 1, 1},   {2, 2, 9, 3}};
    std::mt19937 rng(7);
    float mean[4] = {12.5f, -3.0f, 100.0f, 0.25f}, nrm[4] = {0.5f, 1.0f / 256, 3.0f, -1.0f};
    int flags[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}};
    int caseNo = 0;
    for (u32 code : codes)
        for (const Size& z : sizes) {
            int bpp = bppOf(code);
            int planes = 0;
            // The number of planes is found by asking the reference: a pixel of ones is never NAN
            // by value, so the first NAN marks a plane that the code does not write. Code 1 gives
            // 3, code 8 gives 4, 0x40001 gives 1.
            while (planes < 4 &&
                   !std::isnan(refPixel(reinterpret_cast<const u8*>("\1\1\1\1"), code, planes)))
                ++planes;
            std::vector<u8> src(size_t(z.sw) * z.sh * bpp);
            for (auto& b : src) b = u8(rng());
            // The flag pairs rotate from case to case. A code has six sizes and there are five
            // pairs, so every code meets every pair at least once.
            int* fl = flags[caseNo++ % 5];
            TQINPNORM n = norm(fl[0], fl[1], mean, nrm);
            Tensor out(planes, z.dh, z.dw);
            ASSERT_EQ(tqInpImg_neon(bpp, z.sw, z.sh, src.data(), code, TQ_DATA_U8, &n, &out.t), 0)
                << std::hex << code;
            // The resize works on the interleaved bytes, before they are split into planes and
            // normalised. An image of the right size must skip it.
            std::vector<u8> px = (z.sw == z.dw && z.sh == z.dh)
                                     ? src
                                     : refResize(src, bpp, z.sw, z.sh, z.dw, z.dh);
            for (int k = 0; k < planes; ++k)
                for (int p = 0; p < z.dw * z.dh; ++p) {
                    float want = applyNorm(refPixel(&px[size_t(p) * bpp], code, k), n, k);
                    // Exact equality is meant: the reference performs the same float steps in the
                    // same order.
                    ASSERT_EQ(out.buf[size_t(k) * out.t.iImgPitch + p], want)
                        << std::hex << code << std::dec << " plane " << k << " px " << p << " "
                        << z.sw << "x" << z.sh << "->" << z.dw << "x" << z.dh;
                }
            // The padding floats of a plane are not written.
            for (int k = 0; k < planes; ++k)
                for (int p = z.dw * z.dh; p < out.t.iImgPitch; ++p)
                    ASSERT_EQ(out.buf[size_t(k) * out.t.iImgPitch + p], -999.0f);
        }
}

TEST(TqInpImg, ResizeWeights) {
    // Enlarging by 2: column 0 has weights 2560 and -512, column 1 1536 and 512.
    Tap t0 = refTap(4, 8, 0), t1 = refTap(4, 8, 1), t7 = refTap(4, 8, 7);
    EXPECT_EQ(t0.w0, 2560);
    EXPECT_EQ(t0.w1, -512);
    EXPECT_EQ(t1.w0, 1536);
    EXPECT_EQ(t1.w1, 512);
    EXPECT_EQ(t7.i, 2);
    EXPECT_EQ(t7.w0, 0);
    EXPECT_EQ(t7.w1, 2048);
    // Shrinking by 2: each pixel is (sum of its 2x2 block + 2) >> 2.
    std::mt19937 rng(3);
    std::vector<u8> src(8 * 6), dst(4 * 3);
    for (auto& b : src) b = u8(rng());
    ASSERT_EQ(tqResizeU8Bilinear_neon(src.data(), 1, 8, 6, dst.data(), 4, 3), 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            // At this ratio each weight is 1024, so a row contributes exactly the sum of its two
            // pixels after both shifts, and the block's sum is rounded once.
            int s = src[(2 * y) * 8 + 2 * x] + src[(2 * y) * 8 + 2 * x + 1] +
                    src[(2 * y + 1) * 8 + 2 * x] + src[(2 * y + 1) * 8 + 2 * x + 1];
            EXPECT_EQ(dst[y * 4 + x], (s + 2) >> 2);
        }
    // Extrapolation saturates: a step edge enlarged overshoots to 0 and 255.
    std::vector<u8> edge = {0, 255, 0, 255}, big(4 * 4);
    ASSERT_EQ(tqResizeU8Bilinear_neon(edge.data(), 1, 2, 2, big.data(), 4, 4), 0);
    // In column 0 each row gives 255 * -512 >> 4 = -8160, which stays negative after the vertical
    // step and is clamped to 0.
    EXPECT_EQ(big, refResize(edge, 1, 2, 2, 4, 4));
    LogCapture log;
    // Two channels is not a supported pixel size, and this has a different code from a null source
    // or a side too short for a pair of pixels.
    EXPECT_EQ(tqResizeU8Bilinear_neon(src.data(), 2, 8, 6, dst.data(), 4, 3), 612);
    EXPECT_EQ(tqResizeU8Bilinear_neon(nullptr, 1, 8, 6, dst.data(), 4, 3), 610);
    EXPECT_EQ(tqResizeU8Bilinear_neon(src.data(), 1, 1, 6, dst.data(), 4, 3), 610);
}

TEST(TqInpImg, GreyAsTheAlignerSendsIt) {
    std::vector<u8> img(64 * 64);
    for (size_t i = 0; i < img.size(); ++i) img[i] = u8(i * 7);
    float mean = 128.0f, nrm = 1.0f / 256;
    TQINPNORM n = norm(1, 1, &mean, &nrm);
    Tensor out(1, 64, 64);
    ASSERT_EQ(tqInpImg_neon(1, 64, 64, img.data(), 4, TQ_DATA_U8, &n, &out.t), 0);
    // A plane of 64x64 is a multiple of four and needs no padding, so one index serves both
    // buffers. The factor 1/256 is exact in float, which permits comparing for equality.
    for (size_t i = 0; i < img.size(); ++i)
        ASSERT_EQ(out.buf[i], (float(img[i]) - 128.0f) * 0.00390625f);
}

TEST(TqInpImg, GreyWeights) {
    u8 white[3] = {255, 255, 255}, green[3] = {0, 255, 0};
    Tensor out(1, 1, 1);
    ASSERT_EQ(tqPixelToPlanar(white, 1, 1, 0x40001, &out.t), 0);
    EXPECT_EQ(out.buf[0], 255.0f);
    ASSERT_EQ(tqPixelToPlanar(green, 1, 1, 0x40002, &out.t), 0);
    // Full green alone gives 150 * 255 >> 8 = 149; the fraction is cut off, not rounded.
    EXPECT_EQ(out.buf[0], 149.0f);
    // The image is two pixels wide and the tensor one: this step does not resize and refuses a
    // difference in size.
    EXPECT_EQ(tqPixelToPlanar(green, 2, 1, 0x40002, &out.t), 580);
    // A code that writes three planes into a one-plane tensor is refused.
    EXPECT_EQ(tqPixelToPlanar(green, 1, 1, 1, &out.t), 578);
}

TEST(TqInpImg, PlanarRoads) {
    Tensor out(2, 3, 5);
    std::vector<float> f(2 * 15);
    std::vector<u8> b(2 * 15);
    for (int i = 0; i < 30; ++i) {
        f[i] = float(i) * 0.25f - 2.0f;
        // Byte values wrap past 255, so the last one, 29 * 9 = 261, is 5.
        b[i] = u8(i * 9);
    }
    float mean[2] = {1.0f, -1.0f};
    TQINPNORM n = norm(1, 0, mean, nullptr);
    ASSERT_EQ(tqInpImg_neon(2, 5, 3, f.data(), 16, TQ_DATA_F32, &n, &out.t), 0);
    // The caller's planes are 15 floats apart and the tensor's 16; a single copy of all 30 samples
    // would shift the second plane by one.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 15; ++i) EXPECT_EQ(out.buf[c * 16 + i], f[c * 15 + i] - mean[c]);
    ASSERT_EQ(tqInpImg_neon(2, 5, 3, b.data(), 16, TQ_DATA_U8, &n, &out.t), 0);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 15; ++i) EXPECT_EQ(out.buf[c * 16 + i], float(b[c * 15 + i]) - mean[c]);
    // A planar image of another size is refused after the line.
    LogCapture log;
    EXPECT_EQ(tqInpImg_neon(2, 4, 3, f.data(), 16, TQ_DATA_F32, &n, &out.t), 580);
    EXPECT_TRUE(log.has("Not Support PIXEL_R_G_B with resize.(InW:4, OutW:5, InH:3, OutH:3) \n"));
}

TEST(TqInpImg, CodesOutsideTheTableAndFlags) {
    Tensor out(1, 2, 2);
    // Known values in the tensor make it visible when the pixel step writes nothing.
    for (int i = 0; i < 4; ++i) out.buf[i] = float(i);
    u8 px[4] = {9, 9, 9, 9};
    float mean = 1.0f;
    TQINPNORM n = norm(1, 2, &mean, &mean);
    // Code 3 writes nothing; the mean is still applied; a flag of 2 is off.
    ASSERT_EQ(tqInpImg_neon(1, 2, 2, px, 3, TQ_DATA_U8, &n, &out.t), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.buf[i], float(i) - 1.0f);
    // Format 16 with type 5 takes the interleaved road, which writes nothing for 16.
    n = norm(0, 0, nullptr, nullptr);
    ASSERT_EQ(tqInpImg_neon(1, 2, 2, px, 16, 5, &n, &out.t), 0);
    // The values are still those left by the previous call, since nothing was written and both
    // flags are off.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.buf[i], float(i) - 1.0f);
    // Mode 1 fails even with both flags off.
    LogCapture log;
    n = norm(0, 0, nullptr, nullptr, 1);
    EXPECT_EQ(tqInpImg_neon(1, 2, 2, px, 4, TQ_DATA_U8, &n, &out.t), 868);
    EXPECT_TRUE(log.has("Mean Norm Data Shape Err: 1 \n"));
    // The line shows the code in hexadecimal: 868 is 364.
    EXPECT_TRUE(log.has("tqSubMeanAndNorm_neon Err: 364 \n"));
    // A resize with a code reading more bytes a pixel than the image has is refused.
    n = norm(0, 0, nullptr, nullptr);
    Tensor rgb(3, 1, 1);
    EXPECT_EQ(tqInpImg_neon(1, 2, 2, px, 1, TQ_DATA_U8, &n, &rgb.t), 612);
}

TEST(TqInpImg, CallerImagesSmallerThanTheRoadReadsAreRefused) {
    // Each caller image is exactly C x H x W samples, so a road that reads
    // past it is caught by the sanitizer as well as by the code.
    struct Case {
        const char* what;
        u32 code;
        u32 type;
        int c, w, h;  // the caller's image
        int cn;       // the tensor's channels (4 x 3 planes)
        i32 want;
    } cases[] = {
        {"three bytes a pixel, one channel", 1, TQ_DATA_U8, 1, 4, 3, 3, 612},
        {"three bytes to grey, one channel", 0x40002, TQ_DATA_U8, 1, 4, 3, 1, 612},
        {"four bytes a pixel, three channels", 8, TQ_DATA_U8, 3, 4, 3, 4, 612},
        {"four bytes, resized, three channels", 0x10008, TQ_DATA_U8, 3, 8, 6, 3, 612},
        {"one byte a pixel, one channel", 4, TQ_DATA_U8, 1, 4, 3, 1, 0},
        {"four channels for three bytes", 0x20001, TQ_DATA_U8, 4, 4, 3, 3, 0},
        {"planar floats, one of three planes", 16, TQ_DATA_F32, 1, 4, 3, 3, 580},
        {"planar bytes, two of three planes", 16, TQ_DATA_U8, 2, 4, 3, 3, 580},
        {"planar floats, four planes for three", 16, TQ_DATA_F32, 4, 4, 3, 3, 0},
    };
    TQINPNORM n = norm(0, 0, nullptr, nullptr);
    for (const Case& k : cases) {
        // The buffers hold just the samples the caller declares, so the refused cases really are
        // too short for what their code would read.
        const size_t samples = size_t(k.c) * k.w * k.h;
        std::vector<float> f(samples, 2.0f);
        std::vector<u8> b(samples, 7);
        void* data = k.type == TQ_DATA_F32 ? static_cast<void*>(f.data())
                                           : static_cast<void*>(b.data());
        Tensor out(k.cn, 3, 4);
        EXPECT_EQ(tqInpImg_neon(k.c, k.w, k.h, data, k.code, k.type, &n, &out.t), k.want) << k.what;
        // A refused case only has to return its code; the tensor's contents are not examined.
        if (k.want != 0) continue;
        // With both flags off and a constant image, every output float must equal that constant,
        // whichever of the accepted roads was taken.
        const float v = k.type == TQ_DATA_F32 ? 2.0f : 7.0f;
        for (int c = 0; c < k.cn; ++c)
            for (int p = 0; p < 12; ++p)
                ASSERT_EQ(out.buf[size_t(c) * out.t.iImgPitch + p], v) << k.what;
    }
}

TEST(TqInpImg, ThroughANetworkWithMeanAndNormCopied) {
    tqc::Model m = tqt::compileOk("input data 1@3x4x6\noutput prob 1\n");
    std::vector<float> mean = {10, 20, 30}, nrm = {0.5f, 0.25f, 2.0f};
    TQNNNET* net = nullptr;
    ASSERT_EQ(tqt::build(m, &net, {tqt::inputInf("data", 0x20001, 1, mean.data(), 1, nrm.data())}),
              0);
    // The caller's arrays are overwritten between building and forward, so a network that had kept
    // the pointers would normalise with -1.
    mean.assign(3, -1.0f);  // the network holds its own copies
    nrm.assign(3, -1.0f);
    std::vector<u8> img(9 * 5 * 3);
    for (size_t i = 0; i < img.size(); ++i) img[i] = u8(i * 13 + 1);
    std::vector<float> y(3 * 24);
    TQNETIMG in = tqt::netImg("data", 3, 5, 9, img.data(), TQ_DATA_U8);
    TQNETIMG out = tqt::netImg("prob", 3, 4, 6, y.data());
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    // The image is 9 wide and 5 high, and the network's input layer asks for 6x4, so the forward
    // has to resize before it splits the bytes into planes.
    std::vector<u8> px = refResize(img, 3, 9, 5, 6, 4);
    // The original values are written out again, because the arrays used at building no longer
    // hold them.
    float mref[3] = {10, 20, 30}, nref[3] = {0.5f, 0.25f, 2.0f};
    TQINPNORM n = norm(1, 1, mref, nref);
    for (int k = 0; k < 3; ++k)
        for (int p = 0; p < 24; ++p)
            EXPECT_EQ(y[k * 24 + p], applyNorm(refPixel(&px[p * 3], 0x20001, k), n, k));
    tqReleaseNet(&net);
}

}  // namespace
