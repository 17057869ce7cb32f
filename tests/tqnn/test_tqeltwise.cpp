// Element-wise layer: the five ops against plain references and the codes.
#include <cmath>
#include <vector>

#include "tq_kernel_util.h"
#include "tq_test_util.h"

using tqk::Map;

namespace {

struct Shape {
    int c, h, w;
};
// The planes hold 1, 3, 4, 15 and 21 values. Only 4 is a multiple of four, so the others leave a
// remainder after steps of four floats.
const Shape kShapes[] = {{1, 1, 1}, {2, 3, 1}, {3, 2, 2}, {2, 5, 3}, {4, 3, 7}};

// Copies the headers only: the data pointers still lead to the Maps' buffers, so the Maps must
// outlive the result, and edits to a header do not reach its Map.
std::vector<TQTENSOR> tensorsOf(std::vector<Map>& maps) {
    std::vector<TQTENSOR> t;
    for (auto& m : maps) t.push_back(m.t);
    return t;
}

TEST(TqEltwise, SumAndMaxOverShapesAndInputCounts) {
    for (const Shape& s : kShapes)
        for (int n : {2, 3, 4}) {
            std::vector<Map> ins;
            for (int k = 0; k < n; ++k) {
                ins.emplace_back(Map::img(s.c, s.h, s.w));
                ins.back().fill(uint32_t(k * 17 + s.w));
            }
            std::vector<TQTENSOR> t = tensorsOf(ins);
            Map out = Map::img(s.c, s.h, s.w);
            TQTENSLIST in = {n, t.data()}, ol = {1, &out.t};
            std::vector<float> coef(static_cast<size_t>(n));
            // The factors 0.5, 0.75, 1 and 1.25 all differ, so a coefficient applied to the wrong
            // input changes the sum.
            for (int k = 0; k < n; ++k) coef[k] = 0.5f + 0.25f * float(k);
            TQVECTOR none = {0, nullptr}, cv = tqk::vecOf(coef);
            // Mode 0 is the plain sum, mode 1 the sum with coefficients and mode 2 the maximum.
            // The plain sum and the weighted one share op 1 and differ only in whether the
            // coefficient vector is empty.
            for (int mode = 0; mode < 3; ++mode) {
                // Taken anew for each mode because out is reused; it records the padding as it was
                // just before the call.
                std::vector<float> pad = out.copy();
                int op = mode == 2 ? 2 : 1;
                ASSERT_EQ(tqEltwise_neon(&in, mode == 1 ? &cv : &none, op, &ol), 0);
                for (int c = 0; c < s.c; ++c)
                    for (int y = 0; y < s.h; ++y)
                        for (int x = 0; x < s.w; ++x) {
                            float r;
                            if (mode == 0) {
                                // The inputs are added strictly from first to last. Float addition
                                // is not associative and the comparison is by bits, so another
                                // order could fail from three inputs on.
                                r = ins[0].at(c, y, x) + ins[1].at(c, y, x);
                                for (int k = 2; k < n; ++k) r = r + ins[k].at(c, y, x);
                            } else if (mode == 1) {
                                r = coef[0] * ins[0].at(c, y, x) + coef[1] * ins[1].at(c, y, x);
                                for (int k = 2; k < n; ++k) r = r + coef[k] * ins[k].at(c, y, x);
                            } else {
                                r = ins[0].at(c, y, x);
                                for (int k = 1; k < n; ++k) r = std::fmax(r, ins[k].at(c, y, x));
                            }
                            ASSERT_EQ(tqk::bitsOf(out.at(c, y, x)), tqk::bitsOf(r))
                                << mode << " " << s.c << "x" << s.h << "x" << s.w << " n " << n;
                        }
                // Plane padding of the output is not written.
                for (int c = 0; c < s.c; ++c)
                    for (int i = s.h * s.w; i < out.t.iImgPitch; ++i)
                        EXPECT_EQ(out.buf[size_t(c) * out.t.iImgPitch + i],
                                  pad[size_t(c) * out.t.iImgPitch + i]);
            }
        }
}

TEST(TqEltwise, CoefficientCountAndShapeRules) {
    std::vector<Map> ins;
    ins.emplace_back(Map::img(2, 2, 2));
    ins.emplace_back(Map::img(2, 2, 2));
    std::vector<TQTENSOR> t = tensorsOf(ins);
    Map out = Map::img(2, 2, 2);
    TQTENSLIST in = {2, t.data()}, ol = {1, &out.t};
    std::vector<float> three = {1, 2, 3}, half = {0.5f, 0.5f};
    TQVECTOR c3 = tqk::vecOf(three), ch = tqk::vecOf(half), none = {0, nullptr};
    // Three coefficients for two inputs: the count must match the inputs unless it is 0.
    EXPECT_EQ(tqEltwise_neon(&in, &c3, 1, &ol), 260);
    ins[0].fill(1);
    ins[1].fill(2);
    ASSERT_EQ(tqEltwise_neon(&in, &ch, 1, &ol), 0);
    EXPECT_EQ(out.at(1, 1, 1), 0.5f * ins[0].at(1, 1, 1) + 0.5f * ins[1].at(1, 1, 1));
    tqt::LogCapture log;
    EXPECT_EQ(tqEltwise_neon(&in, &none, 5, &ol), 260);
    EXPECT_TRUE(log.has("op_elewize not supported  \n"));
    // The length says two while the pointer leads to a single tensor, so the refusal has to rest
    // on the count.
    TQTENSLIST two = {2, &out.t};
    EXPECT_EQ(tqEltwise_neon(&in, &none, 1, &two), 260);
    EXPECT_TRUE(log.has("iTensLen: 2\n"));
    EXPECT_EQ(tqEltwise_neon(nullptr, &none, 1, &ol), 258);
    // Shape before data, input by input.
    t[1].iImgWth = 3;
    // Input 1 now has a wrong width and input 0 has no data. The result is 258, the code for the
    // missing data, because input 0 is checked completely before input 1 is looked at.
    t[0].pfImgData = nullptr;
    EXPECT_EQ(tqEltwise_neon(&in, &none, 1, &ol), 258);
    t[0].pfImgData = ins[0].buf.get();
    // With the data pointer restored only the width mismatch is left, and the code changes to 260.
    EXPECT_EQ(tqEltwise_neon(&in, &none, 2, &ol), 260);
    // Input 0 is valid again here, so this 260 comes from the sum having a single input.
    TQTENSLIST one = {1, t.data()};
    EXPECT_EQ(tqEltwise_neon(&one, &none, 1, &ol), 260);
}

TEST(TqEltwise, ChannelScaleAndBiasOverPitch) {
    // Op 3 multiplies each channel by its coefficient and op 4 adds it; both take one input and as
    // many coefficients as channels.
    for (int op : {3, 4}) {
        Map a = Map::img(3, 1, 3), out = Map::img(3, 1, 3);
        a.fill(7);
        std::vector<float> coef = {2.0f, -0.5f, 0.25f};
        TQVECTOR cv = tqk::vecOf(coef);
        TQTENSLIST in = {1, &a.t}, ol = {1, &out.t};
        ASSERT_EQ(tqEltwise_neon(&in, &cv, op, &ol), 0);
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 4; ++i) {
                // A plane has three values but a pitch of four, and the fourth is checked too:
                // these ops run over the padding, unlike the sum and the maximum, which leave it
                // alone.
                float x = a.buf[c * 4 + i];
                EXPECT_EQ(out.buf[c * 4 + i], op == 3 ? coef[c] * x : coef[c] + x);
            }
        // Two coefficients for three channels are refused, and so are two inputs with the right
        // coefficients.
        std::vector<float> two = {1, 2};
        TQVECTOR c2 = tqk::vecOf(two);
        EXPECT_EQ(tqEltwise_neon(&in, &c2, op, &ol), 260);
        TQTENSOR pair[2] = {a.t, a.t};
        TQTENSLIST in2 = {2, pair};
        EXPECT_EQ(tqEltwise_neon(&in2, &cv, op, &ol), 260);
    }
}

TEST(TqEltwise, ProductPadsSmallerInputsByTheirEdge) {
    Map a = Map::img(2, 4, 5), b = Map::img(2, 3, 5), c = Map::img(2, 4, 3),
        out = Map::img(2, 4, 5);
    a.fill(1);
    b.fill(2);
    c.fill(3);
    TQTENSOR t[3] = {a.t, b.t, c.t};
    TQTENSLIST in = {3, t}, ol = {1, &out.t};
    TQVECTOR none = {0, nullptr};
    ASSERT_EQ(tqEltwise_neon(&in, &none, 0, &ol), 0);
    // Reading at a clamped index gives the same values as an input enlarged by repeating its edge.
    auto clampi = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
    for (int ch = 0; ch < 2; ++ch)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) {
                // b: top pad 0, bottom 1; c: left 1, right 1.
                float vb = b.at(ch, clampi(y, 0, 2), x);
                // Input c is two columns narrower, so one is added on each side: x = 0 to 4 reads
                // columns 0, 0, 1, 2, 2. Input b lacks one row, which goes to the bottom, so y = 3
                // reads row 2 again.
                float vc = c.at(ch, y, clampi(x - 1, 0, 2));
                EXPECT_EQ(out.at(ch, y, x), (a.at(ch, y, x) * vb) * vc) << ch << y << x;
            }
    // Padding can only enlarge, so a later input with more rows than the first is refused with
    // 292.
    Map big = Map::img(2, 5, 5);
    TQTENSOR t2[2] = {a.t, big.t};
    TQTENSLIST in2 = {2, t2};
    EXPECT_EQ(tqEltwise_neon(&in2, &none, 0, &ol), 292);
    Map fewer = Map::img(1, 4, 5);
    TQTENSOR t3[2] = {a.t, fewer.t};
    TQTENSLIST in3 = {2, t3};
    // The padded copy would read two planes of a one-plane input.
    EXPECT_EQ(tqEltwise_neon(&in3, &none, 0, &ol), 260);
}

// The stored networks' residual sums carry a coefficient count of 0: the
// section is the count word alone (once refused with 0x100A).
TEST(TqEltwise, NetworkResidualSum) {
    TQNNNET* net = nullptr;
    // The sum takes the relu result as both inputs, so each output value is twice the rectified
    // input.
    ASSERT_EQ(tqt::build(tqt::compileOk("input data 1@3x5x3\n"
                                        "relu in=1@3x5x3 out=1@3x5x3 iSlopeNum=1 blob=f0\n"
                                        "eltwise enEltOp=1 in=1@3x5x3,1@3x5x3 out=2@3x5x3 blob=i0\n"
                                        "output out 2\n"),
                         &net),
              0);
    std::vector<float> x(45), y(45);
    // The inputs cycle through -3 to 3, which covers negative, zero and positive values: -3 must
    // give 0 and 2 must give 4.
    for (int i = 0; i < 45; ++i) x[i] = float(i % 7) - 3.0f;
    TQNETIMG in = tqt::netImg("data", 3, 5, 3, x.data()),
             out = tqt::netImg("out", 3, 5, 3, y.data());
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    for (int i = 0; i < 45; ++i) EXPECT_EQ(y[i], 2.0f * (x[i] > 0 ? x[i] : 0.0f));
    tqReleaseNet(&net);
}

}  // namespace
