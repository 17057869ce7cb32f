// Reshape keeps the values' order across pitches; bilinear resize against a
// sample-by-sample reference in float.
#include <vector>

#include "numeric.h"
#include "tq_kernel_util.h"
#include "tq_test_util.h"

using tqk::Map;

namespace {

// The C x H x W values of a map in order, without pitch gaps.
std::vector<float> valuesOf(const Map& m) {
    std::vector<float> v;
    // A 3-D map is read through at(). The other ranks are indexed as one run of height times
    // width, so the packing comes out the same whatever the rank, and two maps can be compared as
    // plain vectors.
    for (int c = 0; c < m.t.iImgChnl; ++c)
        for (int y = 0; y < m.t.iImgHgt; ++y)
            for (int x = 0; x < m.t.iImgWth; ++x)
                v.push_back(m.t.iDims == 3 ? m.at(c, y, x)
                                           : m.buf[size_t(c) * m.t.iImgHgt * m.t.iImgWth +
                                                   size_t(y) * m.t.iImgWth + x]);
    return v;
}

}  // namespace

// Each case fills an input, reshapes it and compares both sides as packed sequences. Order is the
// whole contract: the n-th value of the input must be the n-th value of the output, even where the
// two shapes break their planes at different places.
TEST(TqReshape, ValuesKeepTheirOrderAcrossPitches) {
    struct Shape {
        int dims, c, h, w;
    };
    // The two shapes of a pair must hold the same number of values, for example 3x5x5 and 75, or
    // 2x3x5 and 5x1x6 with 30 each. A plane of 25 values has a pitch of 28, so three floats after
    // it belong to no value and must be skipped on either side.
    const std::pair<Shape, Shape> cases[] = {
        {{1, 1, 1, 13365}, {2, 1, 2673, 5}},  // the detector's
        {{3, 3, 5, 5}, {1, 1, 1, 75}},        // pitch 28 dropped
        {{1, 1, 1, 75}, {3, 3, 5, 5}},        // planes at 0, 28, 56
        {{3, 4, 2, 2}, {3, 1, 4, 4}},         // one run
        {{3, 2, 3, 5}, {3, 5, 1, 6}},         // both sides padded, unequal planes
        {{3, 6, 1, 1}, {3, 2, 1, 3}},        {{2, 1, 7, 3}, {3, 3, 7, 1}},
    };
    for (const auto& cs : cases) {
        const Shape& a = cs.first;
        const Shape& b = cs.second;
        SCOPED_TRACE(testing::Message() << a.c << "x" << a.h << "x" << a.w << " to " << b.c << "x"
                                        << b.h << "x" << b.w);
        Map in(a.dims, a.c, a.h, a.w), out(b.dims, b.c, b.h, b.w);
        // A 2-D map or vector is stored in one run: no pitch gaps.
        if (a.dims != 3) in.t.iImgPitch = a.h * a.w;
        in.fill(5);
        ASSERT_EQ(tqReshape(&in.t, &out.t), 0);
        EXPECT_EQ(valuesOf(out), valuesOf(in));
        // Padding floats of the output planes are not written.
        if (b.dims == 3) {
            // The output map was never filled, so its floats still hold the -777 a new map starts
            // with. For a 5x5 plane the loop looks at offsets 25 to 27, which a copy of whole
            // pitches would overwrite.
            for (int c = 0; c < b.c; ++c)
                for (int k = b.h * b.w; k < out.t.iImgPitch; ++k)
                    EXPECT_EQ(out.buf[size_t(c) * out.t.iImgPitch + k], -777.0f);
        }
    }
}

// The codes separate a missing tensor (850), a tensor without data (851) and shapes or tensors
// that cannot be paired (852).
TEST(TqReshape, Refusals) {
    tqt::LogCapture log;
    Map in = Map::img(3, 5, 5), out = Map::vec(74), v = Map::vec(75);
    EXPECT_EQ(tqReshape(nullptr, &out.t), 850);
    // Only the data pointer differs from the valid input, so the refusal can come from nothing
    // else.
    TQTENSOR nd = in.t;
    nd.pfImgData = nullptr;
    EXPECT_EQ(tqReshape(&nd, &out.t), 851);
    // The counts agree here, yet the same tensor as input and output is refused: the kernel does
    // not work in place.
    EXPECT_EQ(tqReshape(&in.t, &in.t), 852);
    // This snapshot is taken just before the call with 75 values against 74, so the comparison at
    // the end shows that the refused call left the output alone.
    const std::vector<float> before = out.copy();
    EXPECT_EQ(tqReshape(&in.t, &out.t), 852);
    EXPECT_TRUE(log.has("Error: Reshape iInCh*iInH*iInW != iOutCh*iOutH*iOutW.\n"));
    // It holds 75 values like the input vector, so the count matches and only the rule about
    // dimension and channels can refuse it.
    Map m2(2, 3, 5, 5);  // a 2-D map with three channels
    EXPECT_EQ(tqReshape(&v.t, &m2.t), 852);
    EXPECT_TRUE(log.has("Error: The dimension and channel of the reshape layer.\n"));
    EXPECT_EQ(tqk::countDiff(out.buf.get(), before.data(), out.n), 0);
}

namespace {

// Maps an output position back to the input by the two scales and blends the four surrounding
// samples. It stays in float throughout because its results are compared with the kernel's
// exactly, not within a tolerance.
float refBilinear(const Map& in, int c, int y, int x, float sx, float sy) {
    const int H = in.t.iImgHgt, W = in.t.iImgWth;
    float fy = sy * float(y), fx = sx * float(x);
    int y0 = std::min(H - 1, pln::cvtF32ToI32(fy)), x0 = std::min(W - 1, pln::cvtF32ToI32(fx));
    float dy = fy - float(y0), dx = fx - float(x0);
    // The second neighbour is clamped to the last row or column. Going from width 2 to 3 without
    // alignment, x = 2 lands on 1.333; x0 and x1 are then both 1, and the border sample gets the
    // full weight.
    int y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
    float w00 = (1.0f - dy) * (1.0f - dx);
    float w01 = (1.0f - dy) * dx;
    float w10 = dy * (1.0f - dx);
    float w11 = dy * dx;
    // The four products are added in a fixed order. Float addition is not associative, so another
    // order could change the last bit and fail the exact comparison.
    float s = w00 * in.at(c, y0, x0);
    s = s + w01 * in.at(c, y0, x1);
    s = s + w10 * in.at(c, y1, x0);
    s = s + w11 * in.at(c, y1, x1);
    return s;
}

}  // namespace

TEST(TqResizeBilinear, MatchesReferenceOverShapes) {
    const int cases[][5] = {
        // C, H, W, Ho, Wo
        {1, 2, 2, 3, 3}, {1, 4, 4, 2, 2},   {3, 5, 7, 9, 4}, {2, 1, 1, 2, 2},
        {2, 3, 1, 2, 5}, {4, 8, 8, 16, 16}, {1, 7, 3, 2, 2}, {2, 6, 9, 6, 9},
    };
    // Only the value 1 selects aligned corners; 0 and 2 are expected to give the same plain ratio
    // of sizes.
    for (auto& k : cases)
        for (u32 align = 0; align < 3; ++align) {
            SCOPED_TRACE(testing::Message() << k[1] << "x" << k[2] << " to " << k[3] << "x" << k[4]
                                            << " align " << align);
            Map in = Map::img(k[0], k[1], k[2]), out = Map::img(k[0], k[3], k[4]);
            in.fill(unsigned(k[3] * 10 + k[4]));
            ASSERT_EQ(tqResizeBilinear(&in.t, align, &out.t), 0);
            // With aligned corners the scale is a ratio of intervals, so 2 to 3 gives 1/2 instead
            // of 2/3. An output side of 1 would then divide by zero, and the cases keep output
            // sides at 2 or more.
            const int a = align == 1 ? 1 : 0;
            const float sx = float(k[2] - a) / float(k[4] - a),
                        sy = float(k[1] - a) / float(k[3] - a);
            // Starting from the kernel's own output makes the padding floats equal by
            // construction, so the difference count speaks only for the sample positions
            // overwritten below.
            std::vector<float> want = out.copy();
            for (int c = 0; c < k[0]; ++c)
                for (int y = 0; y < k[3]; ++y)
                    for (int x = 0; x < k[4]; ++x)
                        want[size_t(c) * out.t.iImgPitch + size_t(y) * k[4] + x] =
                            refBilinear(in, c, y, x, sx, sy);
            EXPECT_EQ(tqk::countDiff(out.buf.get(), want.data(), out.n), 0);
        }
    // Known values: the centre of a 2x2 to 3x3 with corners aligned is the mean;
    // 4x4 to 2x2 without samples positions 0 and 2.
    Map in = Map::img(1, 2, 2), out = Map::img(1, 3, 3);
    // The centre sits at 0.5, 0.5 and weighs the corners equally: (1 + 2 + 3 + 6) / 4 = 3.
    in.buf[0] = 1, in.buf[1] = 2, in.buf[2] = 3, in.buf[3] = 6;
    ASSERT_EQ(tqResizeBilinear(&in.t, 1, &out.t), 0);
    EXPECT_EQ(out.at(0, 1, 1), 3.0f);
    Map in4 = Map::img(1, 4, 4), out2 = Map::img(1, 2, 2);
    // Values equal to their index make the picked samples readable: a scale of 4 / 2 = 2 takes
    // rows and columns 0 and 2, hence 0, 2, 8 and 10.
    for (int i = 0; i < 16; ++i) in4.buf[i] = float(i);
    ASSERT_EQ(tqResizeBilinear(&in4.t, 0, &out2.t), 0);
    EXPECT_EQ(out2.at(0, 0, 0), 0.0f);
    EXPECT_EQ(out2.at(0, 0, 1), 2.0f);
    EXPECT_EQ(out2.at(0, 1, 0), 8.0f);
    EXPECT_EQ(out2.at(0, 1, 1), 10.0f);
}

TEST(TqResizeBilinear, Refusals) {
    tqt::LogCapture log;
    Map in = Map::img(2, 4, 4), thin = Map::img(2, 3, 1), other = Map::img(3, 3, 3);
    EXPECT_EQ(tqResizeBilinear(&in.t, 0, &thin.t), 900);
    EXPECT_TRUE(log.has("Output Image Size Err: 3 1 \n"));
    EXPECT_EQ(tqResizeBilinear(&in.t, 1, &other.t), 900);
    // No channels means no work, which counts as success and not as a refusal.
    Map none = Map::img(0, 4, 4), none2 = Map::img(0, 2, 2);
    EXPECT_EQ(tqResizeBilinear(&none.t, 0, &none2.t), 0);
    // Built networks refuse an output the kernel cannot write.
    TQNNNET* net = nullptr;
    EXPECT_NE(tqt::build(tqt::compileOk(
                             "input data 1@2x4x4\nresize in=1@2x4x4 out=2@2x1x3\noutput out 2\n"),
                         &net),
              0);
    EXPECT_EQ(net, nullptr);
    // The same layer with a 3x3 output builds, which ties the refusal above to the output height
    // of 1. The reshape after it takes 2 * 3 * 3 = 18 values.
    ASSERT_EQ(tqt::build(tqt::compileOk("input data 1@2x4x4\nresize in=1@2x4x4 out=2@2x3x3\n"
                                        "reshape in=2@2x3x3 out=3@18\noutput out 3\n"),
                         &net),
              0);
    tqReleaseNet(&net);
}
