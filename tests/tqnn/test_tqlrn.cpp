// Local response normalisation: both regions against a plain reference of
// the same steps, against double precision, and a network against OpenCV DNN.
#include <cmath>
#include <limits>
#include <vector>

#include "tq_kernel_util.h"
#include "tq_layer_net.h"
#include "tqnn/layers/tqvecmath.h"

using tqk::bitsOf;
using tqk::fromBits;
using tqk::Map;
using tqk::refExp;
using tqk::sameFloat;

namespace {

// The four-lane logarithm's steps, one value.
float refLog(float b) {
    // Written as a negated comparison so that NaN is caught along with zero and negatives. They
    // all return the all-ones NaN.
    if (!(b > 0.0f)) return fromBits(0xFFFFFFFFu);
    uint32_t bits = bitsOf(b);
    // The unbiased exponent is raised by one because the mantissa below is scaled to [0.5, 1)
    // instead of [1, 2). For b = 2 the exponent becomes 2 and m is 0.5, and 0.5 * 2^2 = 2.
    float e = float(int32_t(bits >> 23) - 127);
    e = e + 1.0f;
    float m = fromBits((bits & 0x807FFFFFu) | 0x3F000000u);
    float u;
    // Below sqrt(0.5) the mantissa is doubled and the exponent taken back by one, which keeps u
    // within about [-0.293, 0.414) where the polynomial is used. For b = 1, m is 0.5, u is 0 and e
    // returns to 0, so the result is exactly 0.
    if (m < fromBits(0x3F3504F3u)) {
        u = (m - 1.0f) + m;
        e = e - 1.0f;
    } else {
        u = m - 1.0f;
    }
    // Horner evaluation from the highest power down, each product and sum in its own statement.
    // Regrouping the terms would change the rounding, and the lane test compares these results
    // without a tolerance.
    float p = u * fromBits(0x3D9021BBu);
    p = p - fromBits(0x3DEBD1B8u);
    for (uint32_t c : {0x3DEF251Au, 0xBDFE5D4Fu, 0x3E11E9BFu, 0xBE2AAE50u, 0x3E4CCEACu, 0xBE7FFFFCu,
                       0x3EAAAAAAu}) {
        p = p * u;
        p = p + fromBits(c);
    }
    p = p * u;
    float z = u * u;
    // ln 2 is split into 0.693359375 and -2.12194442e-4. The large part has few significant bits,
    // so its product with e is exact. It is added last, after the small terms have been gathered
    // in r.
    float r = e * -2.12194442e-4f;
    float zp = z * p;
    r = r + zp;
    float zh = z * 0.5f;
    r = r - zh;
    float eh = e * 0.693359375f;
    float ur = u + r;
    return eh + ur;
}

// One parameter set for the reference. Here n is the number of channels in region 0 and the side
// of a square in region 1. The additive bias is fixed at 1 in refLrn.
struct Lrn {
    int n, region;
    float alpha, beta;
};

// Plain reference of the kernel: grouped lanes in float, the rest and the
// window mode in double pow.
std::vector<float> refLrn(const Map& in, const Lrn& p) {
    const int C = in.t.iImgChnl, H = in.t.iImgHgt, W = in.t.iImgWth, P = in.t.iImgPitch;
    // Starting from a copy keeps the floats between H * W and the channel pitch, and makes a
    // region other than 0 or 1 return its input.
    std::vector<float> y = in.copy();
    const int hw = H * W;
    if (p.region == 0) {
        // Alpha is divided by the nominal window size, even where the window is cut off at the
        // first or last channel.
        const float a = p.alpha / float(p.n);
        for (int c = 0; c < C; ++c)
            for (int k = 0; k < hw; ++k) {
                float s = 0.0f;
                // The window holds n channels and leans towards lower ones when n is even: for c =
                // 2, n = 4 gives channels 0 to 3 and n = 5 gives 0 to 4.
                for (int j = c - p.n / 2; j <= c + p.n - p.n / 2 - 1; ++j)
                    if (j >= 0 && j < C) {
                        // Squares are taken from the input and never from y, so channels already
                        // normalised don't leak into later sums.
                        float v = in.buf[size_t(j) * P + k];
                        s += v * v;
                    }
                float x = in.buf[size_t(c) * P + k];
                float b = a * s + 1.0f;
                float r;
                // Whole groups of four pixels per channel take the float log and exp path, the
                // remainder takes double pow. A 3x5 plane has 15 pixels: 12 grouped and 3 left
                // over. The two paths may differ in the last bits, so this split must match the
                // kernel's.
                if (k < hw / 4 * 4) {
                    float t = refLog(b) * -p.beta;
                    r = refExp(t) * x;
                } else {
                    r = float(std::pow(double(b), double(-p.beta)) * double(x));
                }
                y[size_t(c) * P + k] = r;
            }
    } else if (p.region == 1) {
        // The product is formed in int, so this reference serves windows up to n = 46340. The 2^24
        // window is tested against a hand-computed value instead.
        const float a = p.alpha / float(p.n * p.n);
        for (int c = 0; c < C; ++c)
            for (int i = 0; i < H; ++i)
                for (int j = 0; j < W; ++j) {
                    float s = 0.0f;
                    for (int r = 0; r < p.n; ++r)
                        for (int q = 0; q < p.n; ++q) {
                            // An even window reaches one pixel further up and left: n = 4 covers i
                            // - 2 to i + 1. Positions off the plane add zero, but still count in
                            // the n * n divisor.
                            int yy = i + r - p.n / 2, xx = j + q - p.n / 2;
                            float v = yy >= 0 && yy < H && xx >= 0 && xx < W ? in.at(c, yy, xx)
                                                                             : 0.0f;
                            s += v * v;
                        }
                    float x = in.at(c, i, j);
                    // Within a channel there is no grouped path: each pixel goes through double
                    // pow and is rounded to float once.
                    y[size_t(c) * P + size_t(i) * W + j] = float(
                        std::pow(double(a * s + 1.0f), double(-p.beta)) * double(x));
                }
    }
    return y;
}

TEST(TqLrn, LogarithmLanesFollowTheSteps) {
    // These cover both sides of the sqrt(0.5) switch, very small and very large values, and the
    // three inputs that yield NaN.
    std::vector<float> bs = {1.0f,   0.5f,  2.0f, 0.7071f, 0.70710677f,
                             1e-30f, 3e38f, 0.0f, -1.0f,   std::numeric_limits<float>::quiet_NaN()};
    for (int i = 0; i < 3000; ++i) bs.push_back(1.0f + float(i) * 0.037f);
    while (bs.size() % 4) bs.push_back(1.0f);
    // Each load takes four floats, so the 3010 values were padded to 3012 beforehand.
    for (size_t i = 0; i < bs.size(); i += 4) {
        alignas(16) float v[4];
        pln::vStoreF32x4(v, tqLog4(pln::vLoadF32x4(&bs[i])));
        for (int l = 0; l < 4; ++l) {
            ASSERT_TRUE(sameFloat(v[l], refLog(bs[i + l]))) << bs[i + l];
            // Zero, negatives and NaN are checked against refLog alone, since std::log gives minus
            // infinity for zero where these steps give NaN.
            if (bs[i + l] > 0.0f) {
                EXPECT_NEAR(v[l], std::log(double(bs[i + l])), 2e-4);
            }
        }
    }
    EXPECT_EQ(refLog(1.0f), 0.0f);
}

TEST(TqLrn, RegionsAndSizesAgainstReference) {
    struct Case {
        int c, h, w;
        Lrn p;
        bool inPlace;
    };
    // The sizes mix planes with and without a remainder after grouping by four, odd and even
    // windows, and windows wider than the channel count.
    const Case cases[] = {
        {3, 2, 3, {1, 0, 0.5f, 0.75f}, true},
        {3, 2, 3, {5, 0, 1.0f, 0.75f}, false},
        {6, 3, 5, {4, 0, 2.0f, 0.5f}, true},
        {6, 3, 5, {4, 0, 2.0f, 0.5f}, false},
        {5, 4, 4, {3, 0, 1e-4f, 0.75f}, true},
        {2, 1, 6, {2, 0, 3.0f, 1.5f}, false},
        {2, 1, 1, {3, 1, 2.0f, 0.75f}, true},
        {3, 4, 5, {3, 1, 1.0f, 0.75f}, false},
        {2, 5, 3, {1, 1, 0.7f, 0.6f}, true},
        {2, 5, 6, {4, 1, 1.5f, 0.75f}, true},
        {1, 3, 3, {2, 1, 1.5f, 0.75f}, false},
        {2, 6, 7, {6, 1, 2.0f, 0.25f}, false},
        {3, 3, 3, {3, 0, 0.0f, 0.75f}, true},
        {3, 3, 3, {3, 1, 0.0f, 0.75f}, false},
        // Windows taller or wider than the plane.
        {2, 3, 4, {9, 1, 1.5f, 0.75f}, true},
        {1, 2, 5, {4, 1, 2.0f, 0.5f}, false},
        {2, 6, 2, {5, 1, 1.0f, 0.75f}, true},
        {1, 2, 3, {2001, 1, 3.0f, 0.75f}, false},
    };
    for (const Case& k : cases) {
        Map in = Map::img(k.c, k.h, k.w);
        in.fill(k.c * 7 + k.w + k.p.n, 3.0f);
        // The expected values must be computed before the kernel runs, because an in-place case
        // overwrites its input. The copy x below is taken early for the same reason.
        const std::vector<float> want = refLrn(in, k.p);
        Map sep = Map::img(k.c, k.h, k.w);
        Map& out = k.inPlace ? in : sep;
        TQLRNPARAM r{};
        r.iLocalSize = k.p.n;
        r.fAlpha = k.p.alpha;
        r.fBeta = k.p.beta;
        r.enNormRegion = k.p.region;
        const std::vector<float> x = in.copy();
        ASSERT_EQ(tqLrn_neon(&in.t, &r, &out.t), 0);
        const int hw = k.h * k.w, P = in.t.iImgPitch;
        // Only the H * W pixels of each channel are compared, leaving out any padding up to the
        // pitch.
        for (int c = 0; c < k.c; ++c)
            for (int i = 0; i < hw; ++i) {
                size_t j = size_t(c) * P + i;
                ASSERT_TRUE(sameFloat(out.buf[j], want[j]))
                    << k.c << "x" << k.h << "x" << k.w << " n=" << k.p.n << " region " << k.p.region
                    << " at " << j << ": " << out.buf[j] << " vs " << want[j];
                // With alpha 0 the base is 1 and its power is 1, so the input must come back
                // unchanged.
                if (k.p.alpha == 0.0f) {
                    EXPECT_EQ(out.buf[j], x[j]);
                }
            }
    }
}

TEST(TqLrn, HugeWindowWithinAChannelNeedsNoPlaneOfItsSize) {
    // A window of 2^24 a side would ask for a bordered plane of 2^48 floats;
    // it covers the whole plane, so every pixel sums all the squares.
    Map m = Map::img(1, 2, 2);
    for (int i = 0; i < 4; ++i) m.buf[size_t(i)] = 1.0f;
    TQLRNPARAM r{};
    r.iLocalSize = 1 << 24;
    // 2^24 squared is 2^48, a power of two and hence exact in float. The four squares sum to 4,
    // the base is 1 + 4 = 5, and each output is 1/5.
    r.fAlpha = 1 << 24;
    r.fAlpha *= r.fAlpha;  // alpha / n^2 == 1
    r.fBeta = 1.0f;
    r.enNormRegion = 1;
    ASSERT_EQ(tqLrn_neon(&m.t, &r, &m.t), 0);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(m.buf[size_t(i)], 1.0f / 5.0f);
}

TEST(TqLrn, WindowsOfKnownSums) {
    // n = 5 over 3 channels: every channel sums all three.
    Map m = Map::img(3, 1, 1);
    // A 1x1 plane still takes a pitch of four floats, so the three channels start at 0, 4 and 8.
    // The sum is 1 + 4 + 9 = 14, alpha / n is 1, and the divisor is 15.
    m.buf[0] = 1.0f;
    m.buf[4] = 2.0f;
    m.buf[8] = 3.0f;
    TQLRNPARAM r{};
    r.iLocalSize = 5;
    r.fAlpha = 5.0f;
    r.fBeta = 1.0f;
    ASSERT_EQ(tqLrn_neon(&m.t, &r, &m.t), 0);
    EXPECT_FLOAT_EQ(m.buf[0], 1.0f / 15.0f);
    EXPECT_FLOAT_EQ(m.buf[8], 3.0f / 15.0f);
    // Within a channel, n = 3 on 1x1: the border counts as zero.
    Map one = Map::img(1, 1, 1);
    one.buf[0] = 3.0f;
    r.iLocalSize = 3;
    // Alpha / n^2 is 9 / 9 = 1 and the one pixel adds 9, so the divisor is 10. Beta stays 1 from
    // above.
    r.fAlpha = 9.0f;
    r.enNormRegion = 1;
    ASSERT_EQ(tqLrn_neon(&one.t, &r, &one.t), 0);
    EXPECT_FLOAT_EQ(one.buf[0], 3.0f / 10.0f);
}

TEST(TqLrn, OtherRegionAndRefusals) {
    Map m = Map::img(2, 2, 2);
    m.fill(4);
    const std::vector<float> x = m.copy();
    TQLRNPARAM r{};
    r.iLocalSize = 3;
    r.fAlpha = 1.0f;
    r.fBeta = 0.75f;
    // Any region but 0 and 1 would be unknown to the reference. With 2 the kernel reports success
    // and writes nothing, so a separate output keeps its initial zeros.
    r.enNormRegion = 2;
    ASSERT_EQ(tqLrn_neon(&m.t, &r, &m.t), 0);
    EXPECT_EQ(m.copy(), x);
    Map o = Map::img(2, 2, 2);
    ASSERT_EQ(tqLrn_neon(&m.t, &r, &o.t), 0);
    EXPECT_EQ(o.at(1, 1, 1), 0.0f);
    EXPECT_EQ(tqLrn_neon(nullptr, &r, &o.t), 322);
    EXPECT_EQ(tqLrn_neon(&m.t, nullptr, &o.t), 322);
    // The header is copied so that clearing the data pointer leaves o intact. Region 2 is still
    // set, so this refusal doesn't depend on a region that does work.
    TQTENSOR nd = o.t;
    nd.pfImgData = nullptr;
    EXPECT_EQ(tqLrn_neon(&m.t, &r, &nd), 322);
}

TEST(TqLrnNet, RunsInPlaceInANetwork) {
    const std::vector<float> x = tqn::pattern(5 * 4 * 6, 2.0f, 3);
    std::vector<float> y;
    ASSERT_EQ(tqn::runNet("input data 1@5x4x6\nlrn iLocalSize=3 fAlpha=0.5 fBeta=0.75 "
                          "enNormRegion=0 in=1@5x4x6 out=1@5x4x6\noutput prob 1\n",
                          5, 4, 6, x, 5, 4, 6, &y),
              0);
    Map in = Map::img(5, 4, 6);
    // A flat copy is enough because a 4x6 plane has 24 floats, a multiple of four, leaving no gap
    // between channels. The comparison below relies on this too.
    std::copy(x.begin(), x.end(), in.buf.get());
    std::vector<float> want = refLrn(in, {3, 0, 0.5f, 0.75f});
    EXPECT_EQ(tqk::countDiff(y.data(), want.data(), y.size()), 0);
}

#if defined(PLN_HAVE_OPENCV_DNN)
// Tolerance: 2e-5 absolute on values of magnitude up to 2 (float power against OpenCV's).
TEST(TqLrnNet, AgreesWithOpenCV) {
    const std::vector<float> x = tqn::pattern(6 * 5 * 7, 2.0f, 9);
    // Region 0 maps to OpenCV's across-channel mode and 1 to its within-channel mode. The bias of
    // 1 given below matches the constant added in refLrn.
    for (int region = 0; region < 2; ++region)
        for (int n : {3, 5}) {
            std::vector<float> y;
            std::string text = "input data 1@6x5x7\nlrn iLocalSize=" + std::to_string(n) +
                               " fAlpha=0.8 fBeta=0.75 enNormRegion=" + std::to_string(region) +
                               " in=1@6x5x7 out=1@6x5x7\noutput prob 1\n";
            ASSERT_EQ(tqn::runNet(text, 6, 5, 7, x, 6, 5, 7, &y), 0);
            cv::dnn::LayerParams lp;
            lp.set("local_size", n);
            lp.set("alpha", 0.8);
            lp.set("beta", 0.75);
            lp.set("bias", 1.0);
            lp.set("norm_region", region == 0 ? "ACROSS_CHANNELS" : "WITHIN_CHANNEL");
            auto theirs = tqn::cvRun("LRN", lp, {tqn::blob(x, 6, 5, 7)});
            EXPECT_LT(tqn::maxAbsDiff(y, theirs), 2e-5) << "region " << region << " n " << n;
        }
}
#else
TEST(TqLrnNet, AgreesWithOpenCV) {
    GTEST_SKIP() << "OpenCV DNN was not found when the tests were built: cross-check skipped";
}
#endif

}  // namespace
