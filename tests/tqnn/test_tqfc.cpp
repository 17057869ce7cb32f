// Fully connected layer: the fixed summation orders bit for bit, checked in
// turn against a double-precision dot product.
#include <cmath>
#include <vector>

#include "tq_kernel_util.h"
#include "tq_test_util.h"

using tqk::Map;

namespace {

// The orders of the layer, written out lane by lane.
float refVector(const float* w, const float* x, int L, float s) {
    // Whole groups of eight go into these four lanes. Both halves of a group add to the same lane,
    // so P[0] takes elements 0, 4, 8, 12 and so on, in that order.
    float P[4] = {0, 0, 0, 0};
    int j = 0;
    for (; j + 8 <= L; j += 8)
        for (int h = 0; h < 8; h += 4)
            for (int l = 0; l < 4; ++l) {
                float p = w[j + h + l] * x[j + h + l];
                P[l] = P[l] + p;
            }
    // What is left after the last group of eight skips the lanes and is added to the bias in index
    // order. For L = 9 only w[8] * x[8] comes here; for L = 7 everything does.
    for (; j < L; ++j) {
        float p = w[j] * x[j];
        s = s + p;
    }
    // Float addition is not associative, so the bracketing is part of the contract: lanes 0 and 2
    // pair up, then 1 and 3, and the bias with the tail joins last. Any other pairing can change
    // the low bits and fail the bit comparison.
    return s + ((P[0] + P[2]) + (P[1] + P[3]));
}

// Image counterpart of refVector: a plane is read at iImgPitch distance, while its weights follow
// each other without padding, hw to a channel.
float refImage(const float* w, const Map& in, float s) {
    const int C = in.t.iImgChnl, hw = in.t.iImgHgt * in.t.iImgWth;
    // Planes of a single pixel take one value from each plane, summed in channel order straight
    // onto the bias.
    if (hw == 1) {
        for (int c = 0; c < C; ++c) {
            float p = w[c] * in.buf[size_t(c) * in.t.iImgPitch];
            s = s + p;
        }
        return s;
    }
    // The eight lanes are declared outside the channel loop and run on over all channels;
    // resetting them for each plane would give another rounding.
    float A[4] = {0, 0, 0, 0}, B[4] = {0, 0, 0, 0};
    for (int c = 0; c < C; ++c) {
        const float* x = in.buf.get() + size_t(c) * in.t.iImgPitch;
        const float* wc = w + size_t(c) * hw;
        int j = 0;
        for (; j + 8 <= hw; j += 8)
            for (int l = 0; l < 4; ++l) {
                // A fused step rounds once, where refVector rounds the product and then the sum,
                // so the two references are not interchangeable bit for bit.
                A[l] = std::fma(wc[j + l], x[j + l], A[l]);
                B[l] = std::fma(wc[j + 4 + l], x[j + 4 + l], B[l]);
            }
        // The tail of each plane is added to s before the next plane starts. With 3x3 planes the
        // ninth product of every channel lands here; with 2x2 planes all four do and the lanes
        // stay 0.
        for (; j < hw; ++j) {
            float p = wc[j] * x[j];
            s = s + p;
        }
    }
    float Q[4];
    for (int l = 0; l < 4; ++l) Q[l] = A[l] + B[l];
    return s + ((Q[0] + Q[1]) + (Q[2] + Q[3]));
}

// Repeatable weights: the top 12 bits of the generator's state, 0 to 4095, are shifted to -2048 to
// 2047 and scaled to -2.048 to 2.047.
std::vector<float> weights(int n, long cols, uint32_t seed) {
    std::vector<float> w(size_t(n) * cols);
    uint32_t s = seed;
    for (auto& v : w) {
        s = s * 1664525u + 1013904223u;
        v = float(int(s >> 20) - 2048) / 1000.0f;
    }
    return w;
}

TEST(TqFC, VectorInputOrderBitForBit) {
    // Lengths below 8 use only the tail, 8, 16 and 48 only whole groups, and 9, 17 and 50 both.
    for (int L : {1, 2, 7, 8, 9, 16, 17, 48, 50})
        for (int n : {1, 2, 5})
            for (int bias : {0, 1}) {
                Map in = Map::vec(L), out = Map::vec(n);
                in.fill(uint32_t(L * 3 + n));
                std::vector<float> w = weights(n, L, uint32_t(L + 7 * n)), b(n);
                // No bias is zero, so a kernel that added the vector although the flag is 0 would
                // be noticed.
                for (int i = 0; i < n; ++i) b[i] = 0.1f * float(i) - 0.05f;
                TQMAT m = {n, L, w.data()};
                TQVECTOR bv = tqk::vecOf(b);
                ASSERT_EQ(tqFC_neon(&in.t, &m, &bv, bias, &out.t), 0);
                for (int i = 0; i < n; ++i) {
                    float want = refVector(&w[size_t(i) * L], in.buf.get(), L, bias ? b[i] : 0.0f);
                    ASSERT_EQ(tqk::bitsOf(out.buf[i]), tqk::bitsOf(want)) << L << " " << n;
                    // The double sum does not depend on the lane order, so it also catches a
                    // mistake that refVector and the kernel have in common.
                    double d = bias ? b[i] : 0.0;
                    for (int j = 0; j < L; ++j) d += double(w[size_t(i) * L + j]) * in.buf[j];
                    EXPECT_NEAR(out.buf[i], d, 1e-4 * (1 + std::fabs(d)));
                }
                // Floats after the n results must still hold the marker.
                for (size_t k = size_t(n); k < out.n; ++k) EXPECT_EQ(out.buf[k], -777.0f);
            }
}

TEST(TqFC, ImageInputOrderBitForBit) {
    struct S {
        int dims, c, h, w;
    };
    // The planes hold 1 to 25 pixels: 1x1 takes the single-pixel road, 4x4 fills two groups
    // exactly, 3x3 leaves one pixel over and 3x5 leaves seven.
    const S shapes[] = {{3, 64, 2, 2}, {3, 32, 4, 4}, {3, 5, 1, 1}, {3, 3, 3, 3},
                        {3, 2, 3, 5},  {2, 1, 5, 5},  {3, 7, 1, 3}, {3, 2, 1, 2}};
    for (const S& s : shapes)
        for (int n : {1, 2, 3}) {
            Map in(s.dims, s.c, s.h, s.w), out = Map::vec(n);
            in.fill(uint32_t(s.c * 11 + s.h + n));
            const long cols = long(s.c) * s.h * s.w;
            std::vector<float> w = weights(n, cols, uint32_t(cols + n)), b(n, 0.75f);
            TQMAT m = {n, int(cols), w.data()};
            TQVECTOR bv = tqk::vecOf(b);
            ASSERT_EQ(tqFC_neon(&in.t, &m, &bv, 1, &out.t), 0);
            for (int i = 0; i < n; ++i) {
                float want = refImage(&w[size_t(i) * cols], in, 0.75f);
                ASSERT_EQ(tqk::bitsOf(out.buf[i]), tqk::bitsOf(want))
                    << s.c << "x" << s.h << "x" << s.w;
                double d = 0.75;
                for (int c = 0; c < s.c; ++c)
                    for (int j = 0; j < s.h * s.w; ++j)
                        d += double(w[size_t(i) * cols + c * s.h * s.w + j]) *
                             in.buf[size_t(c) * in.t.iImgPitch + j];
                EXPECT_NEAR(out.buf[i], d, 1e-4 * (1 + std::fabs(d)));
            }
        }
}

TEST(TqFC, RefusalsLeaveOutputUntouched) {
    tqt::LogCapture log;
    Map in = Map::vec(6), out = Map::vec(2);
    std::vector<float> w(16, 1.0f), b(3, 0.0f);
    // The matrix has five columns for an input of six values, which is enough for a refusal even
    // with the bias flag at 0.
    TQMAT m = {2, 5, w.data()};
    TQVECTOR bv = tqk::vecOf(b);
    EXPECT_EQ(tqFC_neon(&in.t, &m, &bv, 0, &out.t), 132);
    EXPECT_TRUE(
        log.has("iOutVLen: 2, Bias_VectLenth: 3, iOutVLen: 2, Weight_MatHgt: 2, "
                "iInpVLen: 6, Weight_MatWth: 5\n"));
    Map img = Map::img(2, 2, 2);
    // Eight columns fit the 2x2x2 image, which leaves the bias length, 3 against two outputs, as
    // the mismatch.
    TQMAT m8 = {2, 8, w.data()};
    EXPECT_EQ(tqFC_neon(&img.t, &m8, &bv, 1, &out.t), 132);
    EXPECT_TRUE(log.has("iOutVecLen: 2, Bias_VectLenth: 3\n"));
    // No bias term: the bias length is not looked at.
    EXPECT_EQ(tqFC_neon(&img.t, &m8, &bv, 0, &out.t), 0);
    // Matrix and flag are those of the call just accepted; only the dimension count differs.
    img.t.iDims = 4;
    EXPECT_EQ(tqFC_neon(&img.t, &m8, &bv, 0, &out.t), 132);
    EXPECT_TRUE(log.has("fc not supoorted \n"));
    EXPECT_EQ(out.buf[2], -777.0f);
}

// A layer whose weight section carries the half-precision marker has no
// matrix: its forward fails with 132 instead of reading a null matrix.
TEST(TqFC, HalfPrecisionLayerFailsAtForward) {
    TQNNNET* net = nullptr;
    ASSERT_EQ(tqt::build(tqt::compileOk(
                             "input data 1@2x2x2\n"
                             "fc in=1@2x2x2 out=2@3 iBiasTerm=1 blob=x01306B47,i3,f1,f2,f3\n"
                             "output out 2\n"),
                         &net),
              0);
    // The output starts at -1 so that a write by the failing forward would show.
    std::vector<float> x(8, 1.0f), y(3, -1.0f);
    TQNETIMG in = tqt::netImg("data", 2, 2, 2, x.data()),
             out = tqt::netImg("out", 1, 1, 3, y.data());
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 132);
    EXPECT_EQ(y[0], -1.0f);
    tqReleaseNet(&net);
}

}  // namespace
