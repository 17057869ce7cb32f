// ReLU / PReLU, batch norm and scale kernels against plain references.
#include <cmath>
#include <limits>
#include <vector>

#include "tq_kernel_util.h"
#include "tq_test_util.h"

using tqk::Map;

namespace {

// Types 1 and 2 scale negative values by the slope, 0 cuts them to zero, and every other type
// clips to 0..6. NaN is returned first because it fails each comparison and would otherwise become
// 0 under type 0 and under the clip.
float reluRef(float x, int type, float s) {
    if (std::isnan(x)) return x;
    if (type == 0) return x > 0.0f ? x : 0.0f;
    if (type == 1 || type == 2) return x < 0.0f ? s * x : x;
    return x > 6.0f ? 6.0f : (x > 0.0f ? x : 0.0f);
}

// Inputs where a comparison is easy to get wrong: NaN, a value above the clip at 6, negative zero
// and a plain negative. They overwrite the start of the first channel, so this has to run after
// fill.
void plantSpecials(Map& m) {
    if (m.n > 0) m.buf[0] = std::numeric_limits<float>::quiet_NaN();
    if (m.n > 1) m.buf[1] = 7.5f;
    if (m.n > 2) m.buf[2] = -0.0f;
    if (m.n > 3) m.buf[3] = -1.0f;
}

struct Shape {
    int c, h, w;
};
// Small and odd sizes, so that planes whose float count is no multiple of four occur, with channel
// counts from 1 to 8.
const Shape kShapes[] = {{1, 1, 1}, {3, 5, 1}, {2, 3, 2}, {8, 2, 3}, {4, 7, 5}, {5, 1, 3}};

TEST(TqRelu, ImageTableMatchesReferenceOverWholePitch) {
    for (const Shape& s : kShapes)
        for (int type : {0, 1, 2, 7, -1})
            for (bool perChannel : {false, true})
                for (bool inPlace : {true, false}) {
                    Map in = Map::img(s.c, s.h, s.w);
                    in.fill(uint32_t(s.c * 31 + s.h * 7 + s.w + type), 10.0f);
                    plantSpecials(in);
                    // Either one slope for the whole image or one per channel; the kernel tells
                    // them apart by the vector length alone.
                    std::vector<float> slopes(perChannel ? s.c : 1);
                    for (size_t i = 0; i < slopes.size(); ++i) slopes[i] = 0.1f * float(i + 1);
                    TQVECTOR sv = tqk::vecOf(slopes);
                    // The in-place runs overwrite the input, so the reference needs its own copy.
                    std::vector<float> x = in.copy();
                    Map out = Map::img(s.c, s.h, s.w);
                    TQTENSOR* o = inPlace ? &in.t : &out.t;
                    ASSERT_EQ(tqRelu_neon(&in.t, &sv, type, o), 0);
                    const float* y = inPlace ? in.buf.get() : out.buf.get();
                    for (int c = 0; c < s.c; ++c)
                        for (int i = 0; i < in.t.iImgPitch; ++i) {
                            size_t k = size_t(c) * in.t.iImgPitch + i;
                            float want = reluRef(x[k], type, slopes[perChannel ? c : 0]);
                            ASSERT_TRUE(tqk::sameFloat(y[k], want))
                                << s.c << "x" << s.h << "x" << s.w << " type " << type << " at "
                                << k << ": " << y[k] << " want " << want;
                        }
                    // With a separate output the input must come back unchanged.
                    if (!inPlace) {
                        EXPECT_EQ(tqk::countDiff(in.buf.get(), x.data(), in.n), 0);
                    }
                }
}

TEST(TqRelu, SlopeTypeExamples) {
    std::vector<float> one = {0.25f};
    TQVECTOR s1 = tqk::vecOf(one);
    Map a = Map::img(8, 1, 2);
    // Eight channels share the single slope 0.25, so -4 becomes -1 in each of them and 4 stays.
    for (int c = 0; c < 8; ++c) {
        a.at(c, 0, 0) = -4.0f;
        a.at(c, 0, 1) = 4.0f;
    }
    ASSERT_EQ(tqRelu_neon(&a.t, &s1, 2, &a.t), 0);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(a.at(c, 0, 0), -1.0f);
        EXPECT_EQ(a.at(c, 0, 1), 4.0f);
    }
    std::vector<float> three = {0.1f, 0.2f, 0.3f};
    TQVECTOR s3 = tqk::vecOf(three);
    Map b = Map::img(3, 1, 1);
    for (int c = 0; c < 3; ++c) b.at(c, 0, 0) = -10.0f;
    ASSERT_EQ(tqRelu_neon(&b.t, &s3, 1, &b.t), 0);
    // Channel 2 must use the third slope; the product is formed in float, as the kernel's result
    // is compared exactly.
    EXPECT_EQ(b.at(2, 0, 0), 0.3f * -10.0f);
    Map clip = Map::img(1, 1, 3);
    clip.at(0, 0, 0) = 7.5f;
    clip.at(0, 0, 1) = -1.0f;
    clip.at(0, 0, 2) = 3.0f;
    ASSERT_EQ(tqRelu_neon(&clip.t, &s1, 7, &clip.t), 0);
    EXPECT_EQ(clip.at(0, 0, 0), 6.0f);
    EXPECT_EQ(clip.at(0, 0, 1), 0.0f);
    EXPECT_EQ(clip.at(0, 0, 2), 3.0f);
}

TEST(TqRelu, VectorFormSlopePerElementOrShared) {
    // Lengths 1 to 9 cover vectors shorter than four, whole multiples of four and leftovers of one
    // to three elements.
    for (int L = 1; L <= 9; ++L)
        for (bool perElem : {false, true}) {
            // The 99 in y makes an element that was not written show up as a mismatch.
            std::vector<float> x(L), y(L, 99.0f), sl(perElem ? L : 1);
            // Gives 0, -0.5, -1, -4.5 and so on: from the second element on every value is
            // negative, so each one depends on its slope.
            for (int i = 0; i < L; ++i) x[i] = float(i % 3) - 1.5f * float(i);
            for (size_t i = 0; i < sl.size(); ++i) sl[i] = 0.5f + float(i);
            TQVECTOR in = tqk::vecOf(x), out = tqk::vecOf(y), s = tqk::vecOf(sl);
            ASSERT_EQ(tqReluVect_neon(&in, &s, 2, &out), 0);
            for (int i = 0; i < L; ++i)
                EXPECT_EQ(y[i], reluRef(x[i], 2, sl[perElem ? i : 0])) << L << " " << i;
        }
}

TEST(TqRelu, RefusalsWriteNothing) {
    tqt::LogCapture log;
    Map in = Map::img(8, 2, 2), out = Map::img(8, 2, 2);
    in.fill(3);
    std::vector<float> before = out.copy();
    std::vector<float> three = {1, 2, 3}, one = {0};
    TQVECTOR s3 = tqk::vecOf(three), s1 = tqk::vecOf(one), none = {1, nullptr};
    EXPECT_EQ(tqRelu_neon(nullptr, &s1, 0, &out.t), 66);
    EXPECT_EQ(tqRelu_neon(&in.t, &none, 0, &out.t), 67);
    // Three slopes for eight channels are neither shared nor per channel. The count is checked
    // even for type 0, whose result does not depend on a slope.
    EXPECT_EQ(tqRelu_neon(&in.t, &s3, 0, &out.t), 68);
    EXPECT_TRUE(log.has("iSlopeNum: 3, iInpImgChnl: 8, iSlopeNum: 3 \n"));
    Map other = Map::img(8, 2, 3);
    EXPECT_EQ(tqRelu_neon(&in.t, &s1, 0, &other.t), 68);
    // No refused image call may have touched the output.
    EXPECT_EQ(tqk::countDiff(out.buf.get(), before.data(), out.n), 0);
    std::vector<float> x(5), y(6);
    // Only the lengths, 5 and 6, disagree here; the single slope is valid for either.
    TQVECTOR vi = tqk::vecOf(x), vo = tqk::vecOf(y);
    EXPECT_EQ(tqReluVect_neon(&vi, &s1, 0, &vo), 68);
    EXPECT_TRUE(log.has("iInpLen: 5, iOutLen: 6 \n"));
    EXPECT_EQ(tqReluVect_neon(nullptr, &s1, 0, &vo), 66);
}

// B is the factor and A the addend. For an image there is one pair per channel, applied to the
// whole pitch; for a vector there is one pair per element.
TEST(TqBatchNorm, ImageFusedOverPitchAndVectorPerElement) {
    for (const Shape& s : kShapes)
        for (bool inPlace : {true, false}) {
            Map in = Map::img(s.c, s.h, s.w), out = Map::img(s.c, s.h, s.w);
            in.fill(uint32_t(s.c + 100 * s.w), 3.0f);
            std::vector<float> A(s.c), B(s.c), x = in.copy();
            for (int c = 0; c < s.c; ++c) {
                A[c] = 0.3f * float(c) - 0.7f;
                // Thirds have no exact float form, so rounding matters in these products.
                B[c] = 1.0f / 3.0f + float(c);
            }
            TQVECTOR a = tqk::vecOf(A), b = tqk::vecOf(B);
            TQTENSOR* o = inPlace ? &in.t : &out.t;
            ASSERT_EQ(tqBatchNorm_neon(&in.t, &a, &b, o), 0);
            const float* y = inPlace ? in.buf.get() : out.buf.get();
            for (int c = 0; c < s.c; ++c)
                for (int i = 0; i < in.t.iImgPitch; ++i) {
                    size_t k = size_t(c) * in.t.iImgPitch + i;
                    // The expected value is rounded once, after the addition. A separate multiply
                    // and add rounds twice and can miss these bits.
                    ASSERT_EQ(tqk::bitsOf(y[k]), tqk::bitsOf(std::fma(B[c], x[k], A[c]))) << k;
                }
        }
    Map v = Map::vec(10);
    v.fill(9);
    std::vector<float> A(10), B(10), x = v.copy();
    for (int i = 0; i < 10; ++i) {
        A[i] = float(i);
        B[i] = 0.5f * float(i);
    }
    TQVECTOR a = tqk::vecOf(A), b = tqk::vecOf(B);
    ASSERT_EQ(tqBatchNorm_neon(&v.t, &a, &b, &v.t), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(v.buf[i], std::fma(B[i], x[i], A[i]));
}

TEST(TqBatchNorm, IdentityAndRefusals) {
    tqt::LogCapture log;
    Map in = Map::img(2, 3, 3);
    in.fill(4);
    std::vector<float> x = in.copy(), zero(2, 0.0f), ones(2, 1.0f), three(3, 1.0f);
    TQVECTOR a = tqk::vecOf(zero), b = tqk::vecOf(ones), bad = tqk::vecOf(three);
    // Addend 0 and factor 1 must give back the input, here written over itself.
    ASSERT_EQ(tqBatchNorm_neon(&in.t, &a, &b, &in.t), 0);
    EXPECT_EQ(tqk::countDiff(in.buf.get(), x.data(), in.n), 0);
    // Three factors for two channels: a count mismatch has its own code, apart from the one for
    // missing data below.
    EXPECT_EQ(tqBatchNorm_neon(&in.t, &a, &bad, &in.t), 100);
    TQVECTOR empty = {2, nullptr};
    EXPECT_EQ(tqBatchNorm_neon(&in.t, &empty, &b, &in.t), 98);
    EXPECT_TRUE(log.has("62 \n"));
    EXPECT_TRUE(log.has("64 \n"));
}

TEST(TqScale, WithAndWithoutBias) {
    // Only bias value 1 adds the vector; 0 and 2 must both give the plain product, even though a
    // valid bias vector is passed each time.
    for (const Shape& s : kShapes)
        for (int bias : {0, 1, 2}) {
            Map in = Map::img(s.c, s.h, s.w), out = Map::img(s.c, s.h, s.w);
            in.fill(uint32_t(s.h * 13 + bias));
            std::vector<float> S(s.c), Bv(s.c), x = in.copy();
            for (int c = 0; c < s.c; ++c) {
                S[c] = 0.25f + float(c) / 7.0f;
                Bv[c] = -1.0f / 3.0f * float(c);
            }
            TQVECTOR sv = tqk::vecOf(S), bv = tqk::vecOf(Bv);
            ASSERT_EQ(tqScale_neon(&in.t, bias, &bv, &sv, &out.t), 0);
            for (int c = 0; c < s.c; ++c)
                for (int i = 0; i < in.t.iImgPitch; ++i) {
                    size_t k = size_t(c) * in.t.iImgPitch + i;
                    // With bias the sum is fused and rounded once; without it a single
                    // multiplication is expected.
                    float want = bias == 1 ? std::fma(S[c], x[k], Bv[c]) : S[c] * x[k];
                    ASSERT_EQ(tqk::bitsOf(out.buf[k]), tqk::bitsOf(want));
                }
        }
}

TEST(TqScale, VectorAndRefusals) {
    tqt::LogCapture log;
    Map v = Map::vec(7);
    v.fill(2);
    std::vector<float> S(7), Bv(7), x = v.copy();
    for (int i = 0; i < 7; ++i) {
        S[i] = float(i) - 2.0f;
        Bv[i] = 0.125f * float(i);
    }
    TQVECTOR sv = tqk::vecOf(S), bv = tqk::vecOf(Bv);
    ASSERT_EQ(tqScale_neon(&v.t, 1, &bv, &sv, &v.t), 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v.buf[i], std::fma(S[i], x[i], Bv[i]));
    // No bias term: the bias vector is not looked at.
    TQVECTOR noBias = {0, nullptr};
    EXPECT_EQ(tqScale_neon(&v.t, 0, &noBias, &sv, &v.t), 0);
    Map e = Map::img(2, 0, 5, 0);
    std::vector<float> two = {1, 1};
    TQVECTOR s2 = tqk::vecOf(two);
    std::vector<float> dummy(4);
    // An image without rows and with pitch 0 gets a real data pointer, so that the refusal comes
    // from the pitch and not from missing data.
    e.t.pfImgData = dummy.data();
    EXPECT_EQ(tqScale_neon(&e.t, 0, &noBias, &s2, &e.t), 628);
    EXPECT_TRUE(log.has("pstInpImg->iImgPitch: 0\n"));
    Map m = Map::img(2, 2, 2);
    std::vector<float> three = {1, 2, 3};
    TQVECTOR b3 = tqk::vecOf(three), bnull = {2, nullptr};
    // With bias on, the vector is checked: three values for two channels give 628, missing data
    // gives 626.
    EXPECT_EQ(tqScale_neon(&m.t, 1, &b3, &s2, &m.t), 628);
    EXPECT_EQ(tqScale_neon(&m.t, 1, &bnull, &s2, &m.t), 626);
    Map m3 = Map::img(2, 2, 3);
    EXPECT_EQ(tqScale_neon(&m.t, 0, &noBias, &s2, &m3.t), 628);
    // The scale vector is needed in any case, so its missing data is refused with bias off too.
    TQVECTOR snull = {2, nullptr};
    EXPECT_EQ(tqScale_neon(&m.t, 0, &noBias, &snull, &m.t), 626);
}

}  // namespace
