// Sigmoid and dropout: the reciprocal estimate against its bit rule, the
// kernels against plain references, and small networks against OpenCV DNN.
#include <cmath>
#include <limits>
#include <vector>

#include "simd.h"
#include "tq_kernel_util.h"
#include "tq_layer_net.h"

using tqk::bitsOf;
using tqk::fromBits;
using tqk::Map;
using tqk::refExp;
using tqk::sameFloat;

namespace {

// The Arm table rule written from the integer recipe: 9-bit scaled input,
// 2^19 / (2a + 1), rounded; exponent 253 - e.
float refRecpe(float x) {
    // NaN returns as it came, an infinity becomes a zero of the same sign, and magnitudes below
    // 2^-128, zero included, become an infinity of the same sign because their reciprocal does not
    // fit in a float.
    uint32_t b = bitsOf(x), s = b & 0x80000000u, e = (b >> 23) & 0xFF, f = b & 0x7FFFFF;
    if (std::isnan(x)) return x;
    if (std::isinf(x)) return fromBits(s);
    if (std::fabs(x) < std::ldexp(1.0f, -128)) return fromBits(s | 0x7F800000u);
    // Normalise to m in [1, 2) and an exponent, keeping subnormals exact.
    int ex;
    // The frexp call returns a fraction in [0.5, 1), so doubling it and lowering the exponent by
    // one gives the usual 1.f form. Working in double also normalises float subnormals without
    // loss.
    double m = std::frexp(std::fabs(double(x)), &ex) * 2.0;  // [1, 2)
    ex -= 1;
    (void)e;
    (void)f;
    // Keeps the leading one and the top eight fraction bits, 256 to 511; lower bits of the input
    // do not affect the estimate.
    uint32_t a = uint32_t(std::floor((m - 1.0) * 256.0)) | 0x100u;  // 1.fffffff -> 9 bits
    // Adding one before the halving rounds to nearest. For x = 1, a is 256, 2^19 / 513 is 1022 and
    // the estimate is 511, which gives 511 / 256 / 2 = 0.998 and not exactly 1.
    uint32_t est = ((1u << 19) / (2 * a + 1) + 1) / 2;              // 256..511
    double r = std::ldexp(double(est) / 256.0, -ex - 1);
    return float(s ? -r : r);  // exact: 9 significant bits, at worst a subnormal cut below
}

// The form expected for values handled four at a time: a table estimate of 1 / (exp(-x) + 1),
// improved by one Newton step r * (2 - d * r). At x = 0, d is 2, the estimate 0.49902 and the
// refined result 0.499998, so it is close to the true value but not equal to it.
float refSigmoidGroup(float x) {
    float d = refExp(-x) + 1.0f;
    float r = pln::sRecpEstF32(d);
    return r * pln::sRecpStepF32(d, r);
}
// The form expected for the values left after the groups of four: computed in double and rounded
// to float once.
float refSigmoidExact(float x) { return float(1.0 / (std::exp(-double(x)) + 1.0)); }

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Checks two links for each input: the vector estimate equals the scalar one, and the scalar one
// follows the bit rule. The sigmoid reference above is built on the scalar function, so it relies
// on this.
TEST(TqSigmoid, ReciprocalEstimateFollowsTheTableRule) {
    std::vector<float> xs = {1.0f,
                             1.5f,
                             2.0f,
                             3.0f,
                             0.1f,
                             7.0f,
                             1e10f,
                             1e-10f,
                             -2.5f,
                             1.65e38f,
                             3e38f,
                             8.6e37f,
                             std::ldexp(1.0f, -127),
                             std::ldexp(1.3f, -128),
                             std::ldexp(1.0f, -130),
                             0.0f,
                             -0.0f,
                             kInf,
                             -kInf,
                             kNan};
    // Steps of 2047 in the bit pattern sweep [1, 2): the last is 4095 * 2047 = 8382465, still
    // below the 2^23 patterns of that range. With the 20 values above there are 4116 inputs, a
    // multiple of four, so the loop below drops none.
    for (uint32_t k = 0; k < 4096; ++k) xs.push_back(fromBits(0x3F800000u + k * 2047u));
    for (size_t i = 0; i + 4 <= xs.size(); i += 4) {
        alignas(16) float v[4];
        pln::vStoreF32x4(v, pln::vRecpEstF32x4(pln::vLoadF32x4(&xs[i])));
        for (int l = 0; l < 4; ++l) {
            float x = xs[i + l];
            ASSERT_TRUE(sameFloat(v[l], pln::sRecpEstF32(x))) << x;
            ASSERT_TRUE(sameFloat(v[l], refRecpe(x))) << x;
        }
    }
}

// The step computes 2 - a * b without rounding the product first, and takes infinity times zero as
// 0, so that pair gives 2 where plain arithmetic would give NaN.
TEST(TqSigmoid, ReciprocalStepIsFused) {
    std::vector<float> a = {1.0f, 3.0f, kInf, 0.0f, 1.0000001f, -2.0f, kNan, 1e30f};
    // Pairs with the list above lane by lane. 3 * 0.33333334 has a product close to 1 whose low
    // bits a separate multiplication would round away, and 1e30 * 1e10 exceeds the float range.
    std::vector<float> b = {1.0f, 0.33333334f, 0.0f, -kInf, 0.99999988f, 0.5f, 1.0f, 1e10f};
    alignas(16) float v[8];
    for (int i = 0; i < 8; i += 4)
        pln::vStoreF32x4(v + i,
                         pln::vRecpStepF32x4(pln::vLoadF32x4(&a[i]), pln::vLoadF32x4(&b[i])));
    for (int i = 0; i < 8; ++i) {
        // Two 24-bit significands multiply to at most 48 bits, which a double holds exactly, so
        // the reference needs no fused instruction of its own.
        float want = (std::isinf(a[i]) && b[i] == 0) || (a[i] == 0 && std::isinf(b[i]))
                         ? 2.0f
                         : float(2.0 - double(a[i]) * double(b[i]));  // exact product, one rounding
        EXPECT_TRUE(sameFloat(v[i], want)) << i;
    }
}

// Compares bits with the form that each position calls for, then bounds the distance to the true
// sigmoid, so an error shared by kernel and group reference would still show.
TEST(TqSigmoid, ShapesAgainstReference) {
    struct Case {
        int c, h, w;
        bool inPlace;
    };
    // The plane sizes cover different splits: 6 is one group and 2 left over, 35 is eight groups
    // and 3, 4 has nothing left over, and 1 has no group.
    const Case cases[] = {{1, 1, 6, false}, {1, 3, 3, false}, {3, 5, 7, true}, {2, 2, 2, false},
                          {1, 1, 1, true},  {4, 1, 4, false}, {2, 7, 9, true}};
    for (const Case& k : cases) {
        Map in = Map::img(k.c, k.h, k.w);
        in.fill(k.c * 100 + k.h * 10 + k.w, 12.0f);
        // Copied before the call, because an in-place run overwrites its own input.
        const std::vector<float> x = in.copy();
        Map sep = Map::img(k.c, k.h, k.w);
        Map& out = k.inPlace ? in : sep;
        ASSERT_EQ(tqSigmoid_neon(&in.t, &out.t), 0);
        const int n = k.h * k.w, P = in.t.iImgPitch;
        for (int c = 0; c < k.c; ++c)
            for (int i = 0; i < P; ++i) {
                float got = out.buf[size_t(c) * P + i];
                float xi = x[size_t(c) * P + i];
                if (i >= n) {  // pitch floats untouched
                    EXPECT_TRUE(sameFloat(got, k.inPlace ? xi : -777.0f));
                    continue;
                }
                // The split restarts in each plane: with n = 9, positions 0 to 7 follow the group
                // form and position 8 the exact one.
                float want = i < n / 4 * 4 ? refSigmoidGroup(xi) : refSigmoidExact(xi);
                ASSERT_TRUE(sameFloat(got, want)) << k.c << "x" << k.h << "x" << k.w << " " << i;
                EXPECT_NEAR(got, refSigmoidExact(xi), 3e-5);
            }
    }
}

TEST(TqSigmoid, EdgeValues) {
    // Eight values make two full groups, so these go through the estimate and are held only to a
    // tolerance.
    Map m = Map::img(1, 1, 8);
    const float x[8] = {0.0f, 100.0f, -100.0f, kNan, 0.0f, 100.0f, -100.0f, kNan};
    for (int i = 0; i < 8; ++i) m.buf[i] = x[i];
    Map tail = Map::img(1, 1, 3);  // three values: all exact
    for (int i = 0; i < 3; ++i) tail.buf[i] = x[i];
    ASSERT_EQ(tqSigmoid_neon(&m.t, &m.t), 0);
    ASSERT_EQ(tqSigmoid_neon(&tail.t, &tail.t), 0);
    EXPECT_NEAR(m.buf[0], 0.5f, 2e-5);
    EXPECT_NEAR(m.buf[1], 1.0f, 2e-5);
    EXPECT_NEAR(m.buf[2], 0.0f, 1e-30);
    EXPECT_TRUE(std::isnan(m.buf[3]));
    EXPECT_EQ(tail.buf[0], 0.5f);
    EXPECT_EQ(tail.buf[1], 1.0f);
    // The true value, about 3.7e-44, is a subnormal float. The range accepts it as well as a flush
    // to zero.
    EXPECT_TRUE(tail.buf[2] >= 0.0f && tail.buf[2] < 1e-40f);
}

// The codes separate a null argument (50), null data (51) and shapes, pitches or lengths that
// differ (52), for images and vectors alike.
TEST(TqSigmoid, RefusalsBeforeAnyWrite) {
    Map a = Map::img(2, 3, 3), b = Map::img(2, 3, 3), p = Map::img(2, 3, 3, 16),
        c = Map::img(1, 3, 3);
    EXPECT_EQ(tqSigmoid_neon(nullptr, &b.t), 50);
    EXPECT_EQ(tqSigmoid_neon(&a.t, nullptr), 50);
    TQTENSOR nd = a.t;
    nd.pfImgData = nullptr;
    EXPECT_EQ(tqSigmoid_neon(&nd, &b.t), 51);
    EXPECT_EQ(tqSigmoid_neon(&a.t, &p.t), 52);  // same shape, other pitch
    EXPECT_EQ(tqSigmoid_neon(&a.t, &c.t), 52);
    EXPECT_EQ(b.buf[0], -777.0f);
    std::vector<float> v(5), w(4);
    TQVECTOR vi = tqk::vecOf(v), wo = tqk::vecOf(w), nv{5, nullptr};
    EXPECT_EQ(tqSigmoidVect_neon(nullptr, &wo), 50);
    EXPECT_EQ(tqSigmoidVect_neon(&nv, &vi), 51);
    EXPECT_EQ(tqSigmoidVect_neon(&vi, &wo), 52);
}

// Five values give one group of four and one exact value, so both forms occur in the vector call.
TEST(TqSigmoid, VectorFormsAndExeEntry) {
    std::vector<float> v = tqn::pattern(5, 6.0f), w(5);
    TQVECTOR vi = tqk::vecOf(v), wo = tqk::vecOf(w);
    ASSERT_EQ(tqSigmoidVect_neon(&vi, &wo), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(sameFloat(w[i], i < 4 ? refSigmoidGroup(v[i]) : refSigmoidExact(v[i])));
    // A vector tensor through the exe entry runs as a 1x1x5 image.
    Map m = Map::vec(5);
    for (int i = 0; i < 5; ++i) m.buf[i] = v[i];
    TQSIGMOIDPARAM r{};
    // Input and output take the same tensor header, so this run is in place.
    r.stInpImg = m.t;
    r.stOutImg = m.t;
    ASSERT_EQ(tqExeSigmoid(&r), 0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sameFloat(m.buf[i], w[i]));
}

// ---- dropout ----

TEST(TqDropOut, ScaleOneLeavesBitsAlone) {
    Map m = Map::img(2, 2, 3);
    m.fill(3);
    m.buf[1] = kNan;
    m.buf[2] = -0.0f;
    const std::vector<float> x = m.copy();
    ASSERT_EQ(tqDropOutImg_neon(&m.t, &m.t, 1.0f), 0);
    // Bits are compared because NaN is unequal to itself and -0 equals +0; a value comparison
    // would fail on the first and miss a lost sign on the second. The loop includes the padding
    // floats.
    for (size_t i = 0; i < m.n; ++i) EXPECT_EQ(bitsOf(m.buf[i]), bitsOf(x[i]));
}

// Scaling in place would reveal an element processed twice, since 0.8 would act as 0.64. The
// planes of 6, 20, 24 and 1 values leave different remainders after groups of four.
TEST(TqDropOut, ShapesScaleEveryElementOnce) {
    struct Case {
        int c, h, w;
        float s;
    };
    const Case cases[] = {{1, 2, 3, 0.5f}, {3, 4, 5, 0.8f}, {2, 3, 8, 2.0f}, {1, 1, 1, -1.5f}};
    for (const Case& k : cases) {
        Map m = Map::img(k.c, k.h, k.w);
        m.fill(k.w);
        const std::vector<float> x = m.copy();
        ASSERT_EQ(tqDropOutImg_neon(&m.t, &m.t, k.s), 0);
        const int n = k.h * k.w, P = m.t.iImgPitch;
        for (int c = 0; c < k.c; ++c)
            for (int i = 0; i < P; ++i) {
                size_t j = size_t(c) * P + i;
                // Values within the plane are scaled with one float multiplication, and the
                // padding after them must keep its bits.
                EXPECT_EQ(bitsOf(m.buf[j]), bitsOf(i < n ? x[j] * k.s : x[j])) << j;
            }
    }
    std::vector<float> v = {1, 2, 3, 4, 5};
    TQVECTOR vv = tqk::vecOf(v);
    ASSERT_EQ(tqDropOutVect_neon(&vv, &vv, 2.0f), 0);
    EXPECT_EQ(v, (std::vector<float>{2, 4, 6, 8, 10}));
}

// A map without channels and a vector of length zero succeed and write nothing. Null arguments
// give 386, null data 388.
TEST(TqDropOut, EmptyAndRefused) {
    Map z = Map::img(0, 2, 2);
    EXPECT_EQ(tqDropOutImg_neon(&z.t, &z.t, 3.0f), 0);
    TQVECTOR e{0, z.buf.get()};
    EXPECT_EQ(tqDropOutVect_neon(&e, &e, 3.0f), 0);
    EXPECT_EQ(z.buf[0], -777.0f);
    EXPECT_EQ(tqDropOutImg_neon(nullptr, nullptr, 2.0f), 386);
    EXPECT_EQ(tqDropOutVect_neon(&e, nullptr, 2.0f), 386);
    // This map has no channels either, yet null data is still refused, so the pointer check comes
    // before the shortcut for empty input.
    TQTENSOR nd = z.t;
    nd.pfImgData = nullptr;
    EXPECT_EQ(tqDropOutImg_neon(&nd, &nd, 2.0f), 388);
    TQVECTOR nv{3, nullptr};
    EXPECT_EQ(tqDropOutVect_neon(&nv, &nv, 2.0f), 388);
}

// ---- networks ----

TEST(TqSigmoidNet, SigmoidAndDropOutRunInANetwork) {
    // Both layers read and write map 1, so sigmoid and dropout run in place one after the other.
    const std::vector<float> x = tqn::pattern(3 * 5 * 6, 8.0f);
    std::vector<float> y;
    ASSERT_EQ(tqn::runNet("input data 1@3x5x6\nsigmoid in=1@3x5x6 out=1@3x5x6\n"
                          "dropout fScale=0.8 in=1@3x5x6 out=1@3x5x6\noutput prob 1\n",
                          3, 5, 6, x, 3, 5, 6, &y),
              0);
    for (size_t i = 0; i < x.size(); ++i) {
        // The result is packed without pitch, so the position within a plane is the index modulo 5
        // * 6 = 30.
        size_t p = i % 30;  // plane of 30: 28 by groups, 2 exact
        float s = p < 28 ? refSigmoidGroup(x[i]) : refSigmoidExact(x[i]);
        ASSERT_EQ(bitsOf(y[i]), bitsOf(s * 0.8f)) << i;
    }
    // A vector map: dropout takes its vector form.
    const std::vector<float> v = tqn::pattern(7);
    ASSERT_EQ(tqn::runNet("input data 1@1x1x7\nflatten in=1@1x1x7 out=2@7 iAxis=0 iEndAxis=2\n"
                          "dropout fScale=0.25 in=2@7 out=2@7\noutput prob 2\n",
                          1, 1, 7, v, 1, 1, 7, &y),
              0);
    // The scale 0.25 is a power of two, so the product is exact and can be compared for equality.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(y[i], v[i] * 0.25f);
}

#if defined(PLN_HAVE_OPENCV_DNN)
// Tolerance: 3e-5 absolute, the refined 8-bit estimate's error on (0, 1).
TEST(TqSigmoidNet, AgreesWithOpenCV) {
    const std::vector<float> x = tqn::pattern(4 * 7 * 9, 10.0f, 5);
    std::vector<float> y;
    ASSERT_EQ(tqn::runNet("input data 1@4x7x9\nsigmoid in=1@4x7x9 out=1@4x7x9\noutput prob 1\n", 4,
                          7, 9, x, 4, 7, 9, &y),
              0);
    auto theirs = tqn::cvRun("Sigmoid", cv::dnn::LayerParams(), {tqn::blob(x, 4, 7, 9)});
    EXPECT_LT(tqn::maxAbsDiff(y, theirs), 3e-5);
    // Dropout at inference scales by one constant: OpenCV's Power layer with that scale.
    ASSERT_EQ(tqn::runNet("input data 1@4x7x9\ndropout fScale=0.625 in=1@4x7x9 out=1@4x7x9\n"
                          "output prob 1\n",
                          4, 7, 9, x, 4, 7, 9, &y),
              0);
    cv::dnn::LayerParams lp;
    // The Power layer's exponent and shift keep their defaults of 1 and 0, which leaves a pure
    // multiplication. 0.625 is exact in binary, so both sides round the same product and must
    // agree fully.
    lp.set("scale", 0.625);
    theirs = tqn::cvRun("Power", lp, {tqn::blob(x, 4, 7, 9)});
    EXPECT_EQ(tqn::maxAbsDiff(y, theirs), 0.0);
}
#else
TEST(TqSigmoidNet, AgreesWithOpenCV) {
    // Without OpenCV the test still exists under the same name and reports itself as skipped.
    GTEST_SKIP() << "OpenCV DNN was not found when the tests were built: cross-check skipped";
}
#endif

}  // namespace
