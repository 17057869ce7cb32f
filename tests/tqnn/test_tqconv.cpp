// Convolution layer against plain references: a double-accumulation one for
// the values and a one-product-at-a-time float one for the bytes.
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tq_test_util.h"
#include "tqnn/layers/tqconvloop.h"

using tqt::LogCapture;

namespace {

// One convolution's geometry. The tables below fill it by position, so adding or moving a field
// shifts the meaning of each row. Pairs are height first, then width.
struct Shape {
    const char* name;
    int C, H, W, outC;
    int kh, kw, sh, sw, dh, dw;
    // Border sizes at the top, bottom, left and right.
    int pt, pb, pl, pr;
    // padType 0 fills the border with padValue, other values repeat the nearest edge value. The
    // border exists only while padTerm is 1, although outSize counts the pads either way.
    int padType, padTerm;
    int g;
    int bias;
    float padValue;
};

// A dilated kernel spans d * (k - 1) + 1 inputs. For 9 inputs, 2 pads, k 3, d 1 and s 2 this gives
// 8 / 2 + 1 = 5. The division truncates toward zero, so a window slightly too large can still
// yield 1; one of the check tests relies on that.
int outSize(int in, int pads, int k, int d, int s) { return (in + pads - d * (k - 1) - 1) / s + 1; }
int outH(const Shape& s) { return outSize(s.H, s.pt + s.pb, s.kh, s.dh, s.sh); }
int outW(const Shape& s) { return outSize(s.W, s.pl + s.pr, s.kw, s.dw, s.sw); }
// Floats from one plane to the next: the plane size rounded up to a multiple of four, so 3 x 3
// takes 12 and 5 x 5 takes 28. Rows inside a plane are packed without gaps.
int pitchOf(int h, int w) { return (h * w + 3) / 4 * 4; }

// Input value at (c, y, x) of the padded image, from the unpadded planes.
template <class T>
T padded(const Shape& s, const std::vector<float>& in, int pitch, int c, int y, int x) {
    bool border = s.padTerm == 1 && (s.pt || s.pb || s.pl || s.pr);
    int top = border ? s.pt : 0, left = border ? s.pl : 0;
    // Moves from padded to image coordinates; with a top pad of 1, y = 0 becomes row -1, which
    // lies in the border. With the border off nothing shifts.
    int r = y - top, q = x - left;
    if (r < 0 || r >= s.H || q < 0 || q >= s.W) {
        if (s.padType == 0) return T(s.padValue);
        // Clamping each axis on its own makes border corners repeat the corner value of the image.
        r = r < 0 ? 0 : (r >= s.H ? s.H - 1 : r);
        q = q < 0 ? 0 : (q >= s.W ? s.W - 1 : q);
    }
    return T(in[size_t(c) * pitch + size_t(r) * s.W + q]);
}

// out(o, y, x) = b(o) + sum over the group's channels and the window, in double.
std::vector<double> refDouble(const Shape& s, const std::vector<float>& in,
                              const std::vector<float>& w, const std::vector<float>& b) {
    const int oh = outH(s), ow = outW(s), ic = s.C / s.g, oc = s.outC / s.g;
    const int ip = pitchOf(s.H, s.W);
    std::vector<double> out(size_t(s.outC) * oh * ow);
    for (int o = 0; o < s.outC; ++o) {
        // Outputs are split evenly between groups. With 4 inputs, 6 outputs and 2 groups, output 4
        // falls in group 1 and reads channels 2 and 3.
        int grp = o / oc;
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                double a = s.bias == 1 ? b[o] : 0.0;
                for (int i = 0; i < ic; ++i)
                    for (int ky = 0; ky < s.kh; ++ky)
                        for (int kx = 0; kx < s.kw; ++kx)
                            a += double(w[((size_t(o) * ic + i) * s.kh + ky) * s.kw + kx]) *
                                 padded<double>(s, in, ip, grp * ic + i, y * s.sh + ky * s.dh,
                                                x * s.sw + kx * s.dw);
                // References are packed without plane tails, unlike the layer's buffers, so
                // results are compared through Layer::out().
                out[(size_t(o) * oh + y) * ow + x] = a;
            }
    }
    return out;
}

// The same sum in float, one product at a time: from the bias, channels,
// kernel rows and columns in order; or, for the column path, from 0 with the
// bias added last.
std::vector<float> refFloat(const Shape& s, const std::vector<float>& in,
                            const std::vector<float>& w, const std::vector<float>& b,
                            bool biasLast) {
    const int oh = outH(s), ow = outW(s), ic = s.C / s.g, oc = s.outC / s.g;
    const int ip = pitchOf(s.H, s.W);
    std::vector<float> out(size_t(s.outC) * oh * ow);
    for (int o = 0; o < s.outC; ++o) {
        int grp = o / oc;
        float bo = s.bias == 1 ? b[o] : 0.0f;
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                // Float addition is not associative, so the starting value and the loop order are
                // part of the expected result. Byte equality also needs the library to round each
                // product and sum as this expression does, fused or separate.
                float a = biasLast ? 0.0f : bo;
                for (int i = 0; i < ic; ++i)
                    for (int ky = 0; ky < s.kh; ++ky)
                        for (int kx = 0; kx < s.kw; ++kx)
                            a = a + w[((size_t(o) * ic + i) * s.kh + ky) * s.kw + kx] *
                                        padded<float>(s, in, ip, grp * ic + i, y * s.sh + ky * s.dh,
                                                      x * s.sw + kx * s.dw);
                // For the column path the bias joins after the whole sum, which can round
                // differently from starting with it.
                if (biasLast && s.bias == 1) a = a + bo;
                out[(size_t(o) * oh + y) * ow + x] = a;
            }
    }
    return out;
}

// The decision tree: true when the shape goes to the column path.
bool columnPath(const Shape& s) {
    // This has to follow the library's own choice of path, because the answer selects which order
    // of sums refFloat imitates. A wrong answer shows up as a byte mismatch even when the values
    // are close.
    if (s.dh != s.dw || s.dh > 8) return true;
    if (s.kh == s.kw && s.sh == s.sw) {
        if (s.kw > 7 || s.sw > 4) return true;
        // A null entry means no specialised kernel exists: 3 x 3 with stride 1 and dilation 3, for
        // instance, goes to the column path.
        return tqConvKernel(s.kw, s.sw, s.dh) == nullptr;
    }
    // Kernels that are not square, or have unequal strides, leave the column path only as 1 x n or
    // n x 1 with n of 3, 5 or 7 and unit stride and dilation. A 2 x 3 kernel stays on it.
    bool unit = s.sh == 1 && s.sw == 1 && s.dh == 1;
    bool known = (s.kh == 1 && (s.kw == 3 || s.kw == 5 || s.kw == 7)) ||
                 (s.kw == 1 && (s.kh == 3 || s.kh == 5 || s.kh == 7));
    return !(unit && known);
}

// Buffers that end exactly at their data: a plane set of C planes of the
// given pitch whose last plane stops after h x w floats.
struct ExactMap {
    // A heap block of its own, so a memory checker can notice an access just past the last float.
    std::unique_ptr<float[]> buf;
    size_t n;
    // Two planes of 5 x 5 at pitch 28 take 28 + 25 = 53 floats, or 56 with fullLast. The full form
    // is for outputs, where kernels may write the tail of the last plane too.
    ExactMap(int c, int h, int w, int pitch, bool fullLast)
        : n(size_t(c - 1) * pitch + (fullLast ? size_t(pitch) : size_t(h) * w)) {
        // The floats start uninitialised; Layer fills them before use.
        buf.reset(new float[n]);
    }
};

// A ready-to-run layer: random data, exact buffers and a parameter record that matches them. rec
// points into the layer's own buffers, so writing elements of w or b in place is fine, but
// replacing a vector means setting its pointer in rec again.
struct Layer {
    Shape s;
    // in has the full pitch for all planes and feeds the references, while the library reads the
    // shorter copy in inMap.
    std::vector<float> in, w, b;
    ExactMap inMap, outMap;
    TQCONVPARAM rec;

    explicit Layer(const Shape& sh, unsigned seed = 1)
        : s(sh),
          inMap(sh.C, sh.H, sh.W, pitchOf(sh.H, sh.W), false),
          outMap(sh.outC, outH(sh), outW(sh), pitchOf(outH(sh), outW(sh)), true) {
        // A fixed seed makes a failing shape fail the same way on the next run.
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const int ip = pitchOf(s.H, s.W);
        in.assign(size_t(s.C) * ip, 0.0f);
        for (int c = 0; c < s.C; ++c)
            for (int p = 0; p < s.H * s.W; ++p) in[size_t(c) * ip + p] = u(rng);
        // One kh x kw kernel for each output and each input channel of its group; a depthwise
        // layer of 16 channels with 3 x 3 kernels has 16 * 9 = 144 weights.
        w.resize(size_t(s.outC) * (s.C / s.g) * s.kh * s.kw);
        for (auto& v : w) v = u(rng);
        b.resize(s.outC);
        for (auto& v : b) v = u(rng);
        // Copies only as far as the exact buffer reaches, which leaves out the tail of the last
        // plane.
        for (size_t i = 0; i < inMap.n; ++i) inMap.buf[i] = in[i];
        // A value far from what these small inputs produce, so an output the layer never wrote
        // stands out.
        for (size_t i = 0; i < outMap.n; ++i) outMap.buf[i] = -1234.5f;
        // Fields not set below stay zero, among them iWholeKnl; the whole-kernel tests switch it
        // on themselves.
        std::memset(&rec, 0, sizeof rec);
        rec.iKnlHgt = s.kh;
        rec.iKnlWth = s.kw;
        rec.iStrideHgt = s.sh;
        rec.iStrideWth = s.sw;
        rec.iDilationHgt = s.dh;
        rec.iDilationWth = s.dw;
        rec.iBiasTerm = s.bias;
        rec.iGroup = s.g;
        rec.stPad = {s.pt, s.pb, s.pl, s.pr, s.padType, s.padTerm, s.padValue};
        rec.stInpImg = {3, 0, s.C, s.H, s.W, ip, inMap.buf.get()};
        // The rows are the outputs of one group, and the columns take in the weights of all
        // groups: 6 outputs, 2 groups and 108 weights make 3 rows of 36.
        rec.stKnlMat = {s.outC / s.g, int(w.size() / (s.outC / s.g)), w.data()};
        // b is filled even without a bias, but the record then gets a null pointer, so a layer
        // that reads the bias regardless would fail.
        rec.stBias = {s.outC, s.bias == 1 ? b.data() : nullptr};
        rec.stOutImg = {
            3, 0, s.outC, outH(s), outW(s), pitchOf(outH(s), outW(s)), outMap.buf.get()};
    }
    i32 run() { return tqExeConv(&rec); }
    // Output values without the plane tails.
    std::vector<float> out() const {
        const int oh = outH(s), ow = outW(s), op = pitchOf(oh, ow);
        std::vector<float> r(size_t(s.outC) * oh * ow);
        for (int o = 0; o < s.outC; ++o)
            for (int p = 0; p < oh * ow; ++p)
                r[size_t(o) * oh * ow + p] = outMap.buf[size_t(o) * op + p];
        return r;
    }
    // Bound of the rounding error of one output: a few ulps of the sum of |terms|.
    double tolerance(size_t) const { return 1e-5 * (s.C / s.g * s.kh * s.kw + 1); }
};

//                  name        C   H   W  oC kh kw sh sw dh dw pt pb pl pr ty tm  g  b  pv
const Shape kShapes[] = {
    {"k1s1", 5, 7, 9, 6, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k1s1_w1", 3, 5, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k1s1_big", 17, 13, 11, 9, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    // Plane pitches that crowd cache sets, so the input is copied in tiles:
    // several tiles, the last one short; the narrowest tiles.
    {"k1s1_tiles", 40, 16, 16, 7, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k1s1_manyc", 300, 8, 8, 10, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0},
    {"k1s2", 4, 5, 5, 3, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k1s2_wide", 3, 6, 23, 5, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0},
    {"k2s1", 3, 6, 7, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k3s1_pad", 3, 7, 10, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3s1_w1", 2, 5, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3s1_1x1", 2, 1, 1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3s1_w2", 2, 4, 4, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k3s1_w3", 2, 4, 5, 1, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k3s1_edge", 2, 5, 6, 2, 3, 3, 1, 1, 1, 1, 2, 0, 1, 3, 1, 1, 1, 1, 0},
    {"k3s1_fill", 2, 5, 6, 2, 3, 3, 1, 1, 1, 1, 1, 2, 2, 1, 0, 1, 1, 1, 3},
    {"k3s1d2", 2, 9, 9, 3, 3, 3, 1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k3s1d4", 2, 13, 14, 2, 3, 3, 1, 1, 4, 4, 2, 2, 2, 2, 0, 1, 1, 1, 0},
    {"k3s1d8", 1, 19, 21, 2, 3, 3, 1, 1, 8, 8, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3s2_pad", 3, 9, 11, 5, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3s2_64", 2, 64, 64, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3s2_w1", 2, 3, 3, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k3s2_w3", 2, 7, 6, 2, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k4s4", 2, 9, 18, 3, 4, 4, 4, 4, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k4s4_w1", 2, 4, 7, 1, 4, 4, 4, 4, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k5s1", 2, 9, 11, 3, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, 0, 1, 1, 1, 0},
    {"k5s2", 2, 11, 20, 3, 5, 5, 2, 2, 1, 1, 2, 2, 2, 2, 0, 1, 1, 1, 0},
    {"k7s1", 2, 10, 13, 2, 7, 7, 1, 1, 1, 1, 3, 3, 3, 3, 0, 1, 1, 1, 0},
    {"k7s2", 2, 15, 24, 3, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3, 0, 1, 1, 1, 0},
    // More input channels than one pass over the image takes: later passes
    // add to the outputs the first wrote.
    {"k3s1_c40", 40, 6, 7, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3s2_c45", 45, 7, 9, 6, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0},
    {"k7s2_c25", 25, 13, 17, 5, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3, 0, 1, 1, 1, 0},
    {"k1x7", 3, 5, 12, 3, 1, 7, 1, 1, 1, 1, 0, 0, 3, 3, 0, 1, 1, 1, 0},
    {"k1x5", 2, 4, 6, 3, 1, 5, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k1x3", 2, 3, 9, 5, 1, 3, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0},
    {"k7x1", 2, 12, 5, 3, 7, 1, 1, 1, 1, 1, 3, 3, 0, 0, 0, 1, 1, 1, 0},
    {"k5x1", 2, 8, 3, 2, 5, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k3x1", 3, 7, 2, 5, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0},
    {"k3x1_s2", 3, 7, 6, 2, 3, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0},
    {"k3_d3", 2, 10, 10, 2, 3, 3, 1, 1, 3, 3, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k3_d2x3", 2, 10, 11, 3, 3, 3, 1, 1, 2, 3, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3_d9", 1, 20, 21, 2, 3, 3, 1, 1, 9, 9, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k3_s3", 2, 10, 11, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3_s1x2", 2, 9, 10, 3, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k3_s2x1", 2, 9, 10, 3, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
    {"k2x3", 2, 6, 7, 3, 2, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k9", 2, 12, 12, 2, 9, 9, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"k5s3", 2, 12, 13, 2, 5, 5, 3, 3, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"k5s1d2", 2, 12, 13, 2, 5, 5, 1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {"dw3s1", 16, 6, 7, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 16, 1, 0},
    {"dw3s2", 5, 9, 6, 5, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, 1, 5, 1, 0},
    {"g2", 4, 6, 5, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 2, 1, 0},
    {"g2_k1", 6, 3, 3, 4, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 2, 1, 0},
    {"g3_col", 6, 8, 9, 9, 3, 3, 1, 1, 3, 3, 1, 1, 1, 1, 0, 1, 3, 1, 0},
    {"padterm_zero", 2, 5, 6, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0},
    {"gemm_k999", 111, 8, 8, 5, 3, 3, 1, 1, 3, 3, 1, 1, 1, 1, 0, 1, 1, 1, 0},
    {"gemm_k1008", 112, 8, 8, 5, 3, 3, 1, 1, 3, 3, 1, 1, 1, 1, 0, 1, 1, 0, 0},
    {"gemm_n1024", 2, 34, 34, 5, 3, 3, 1, 1, 3, 3, 2, 2, 2, 2, 0, 1, 1, 1, 0},
};

// Empty on purpose: it only carries the Shape of each table row into the test.
class ConvShapes : public ::testing::TestWithParam<Shape> {};

// Two comparisons with separate aims: the double reference shows that the values are right, and
// the float one pins the order of summation for the path that columnPath predicts.
TEST_P(ConvShapes, MatchesReferences) {
    const Shape& s = GetParam();
    Layer L(s);
    ASSERT_EQ(L.run(), 0);
    std::vector<float> got = L.out();
    std::vector<double> ref = refDouble(s, L.in, L.w, L.b);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], ref[i], L.tolerance(i)) << s.name << " at " << i;
    // Every path adds its products one at a time in one order: the bytes are fixed.
    std::vector<float> bits = refFloat(s, L.in, L.w, L.b, columnPath(s));
    // memcmp is stricter than comparing floats, since it also tells 0 from -0.
    ASSERT_EQ(0, std::memcmp(got.data(), bits.data(), got.size() * sizeof(float))) << s.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ConvShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& i) {
                             // The row name becomes the test's suffix, so names must be unique and
                             // use only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// Specialised kernels fill each output plane over its whole pitch with the bias first.
TEST(ConvKernels, PlaneTailHoldsTheBias) {
    Shape s = {"tail", 2, 5, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0};
    Layer L(s);
    ASSERT_EQ(L.run(), 0);
    const int op = pitchOf(5, 3);
    // A 5 x 3 output has 15 values at pitch 16, so index 15 is the single tail float of each
    // plane. No window reaches it, which leaves the bias it was started with.
    for (int o = 0; o < 3; ++o) EXPECT_EQ(L.outMap.buf[size_t(o) * op + 15], L.b[o]);
}

// Each kernel of the table, called on a view of exactly H x W floats per
// row block: every window and every vector load stays inside.
TEST(ConvKernels, TableEntriesStayInsideTheirRows) {
    struct E {
        int k, s, d;
    } es[] = {{1, 1, 1}, {1, 2, 1}, {2, 1, 1}, {3, 1, 1}, {3, 1, 2}, {3, 1, 4}, {3, 1, 8},
              {3, 2, 1}, {4, 4, 1}, {5, 1, 1}, {5, 2, 1}, {7, 1, 1}, {7, 2, 1}};
    // Counting the filled entries over the whole range catches a kernel added to the table but not
    // to the list above. A new kernel needs both the list and the 13 updated.
    int set = 0;
    for (int k = 1; k <= 7; ++k)
        for (int st = 1; st <= 4; ++st)
            for (int d = 1; d <= 8; ++d) set += tqConvKernel(k, st, d) != nullptr;
    EXPECT_EQ(set, 13);
    for (const E& e : es) {
        ASSERT_NE(tqConvKernel(e.k, e.s, e.d), nullptr);
        const int span = e.d * (e.k - 1) + 1;
        // Widths from 1 to 13 go through full vectors as well as the short remainders at a row's
        // end.
        for (int ow = 1; ow <= 13; ++ow) {
            // The widest input that still gives ow outputs, and the narrowest.
            for (int extra : {0, e.s - 1}) {
                // The height always gives three output rows. For k 3, s 2 and four outputs the
                // width is 3 + 6 = 9, or 10 with the extra column; both must give 4. At stride 1
                // the two widths coincide.
                Shape s = {"view",
                           3,
                           span + 2 * e.s,
                           span + (ow - 1) * e.s + extra,
                           5,
                           e.k,
                           e.k,
                           e.s,
                           e.s,
                           e.d,
                           e.d,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           1,
                           1,
                           0};
                ASSERT_EQ(outW(s), ow);
                Layer L(s, unsigned(ow * 31 + e.k));
                // The table entry is called directly, without the layer's parameter check, so a
                // stray access here belongs to the kernel itself.
                ASSERT_EQ(tqConvKernel(e.k, e.s, e.d)(&L.rec.stInpImg, &L.rec.stKnlMat,
                                                      &L.rec.stBias, 1, &L.rec.stOutImg),
                          0);
                std::vector<float> got = L.out(), bits = refFloat(s, L.in, L.w, L.b, false);
                ASSERT_EQ(0, std::memcmp(got.data(), bits.data(), got.size() * sizeof(float)))
                    << "k" << e.k << " s" << e.s << " d" << e.d << " ow " << ow;
            }
        }
    }
}

// The 1x1 kernel sums plane by plane or, for pitches that crowd cache sets,
// from a tiled copy; the bytes are the same.
TEST(ConvKernels, OneByOnePlaneLoopEqualsTiledCopy) {
    Shape s = {"k1s1", 40, 16, 16, 7, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0};
    Layer L(s);
    // Copies of the descriptors, so the reshaping below leaves L.rec at 16 x 16 for the second
    // run. The data they point to is shared.
    TQTENSOR fi = L.rec.stInpImg, fo = L.rec.stOutImg;
    // A 1 x 1 kernel has no neighbours, so 16 rows of 16 and one row of 256 describe the same sums
    // over the same floats.
    fi.iImgWth = fo.iImgWth = 256;
    fi.iImgHgt = fo.iImgHgt = 1;
    // The extra parentheses keep the macro from splitting its arguments at the template's commas.
    ASSERT_EQ((tqconv::convLoop<1, 1, 1, 1>(&fi, &L.rec.stKnlMat, &L.rec.stBias, 1, &fo)), 0);
    // Taken before the next run, which writes to the same output buffer.
    std::vector<float> plane = L.out();
    ASSERT_EQ(L.run(), 0);
    EXPECT_EQ(plane, L.out());
    EXPECT_EQ(plane, refFloat(s, L.in, L.w, L.b, false));
}

TEST(ConvKernels, OneByOneStrideTwoSamplesEvenPositions) {
    Shape s = {"k1s2", 1, 5, 5, 1, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    Layer L(s);
    // One channel, no bias and a weight of 1 turn the layer into a plain copy of the inputs it
    // samples. Output (1, 2) must then equal input (2, 4), index 14.
    L.w[0] = 1.0f;
    ASSERT_EQ(L.run(), 0);
    std::vector<float> got = L.out();
    ASSERT_EQ(got.size(), 9u);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(got[r * 3 + c], L.in[size_t(2 * r) * 5 + 2 * c]);
}

// The column path's two product orders, and the direct path, agree.
TEST(ConvColumn, DirectPathAndBothProductOrdersAgree) {
    // The first two shapes have 111 * 9 = 999 and 112 * 9 = 1008 products per output. Their 3 x 3
    // unit form would normally go to a specialised kernel, so both paths are called by name. The
    // third adds unequal strides, dilations and a repeated edge.
    for (const Shape& s : {Shape{"a", 111, 4, 4, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
                           Shape{"b", 112, 4, 4, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0},
                           Shape{"c", 3, 9, 10, 6, 3, 3, 2, 3, 2, 3, 1, 2, 0, 1, 1, 1, 1, 1, 0}}) {
        Layer L(s);
        // The column path works in memory owned by the caller: C * kh * kw floats for each output
        // position, plus 64 for each output channel.
        std::vector<float> col(size_t(s.C) * s.kh * s.kw * outH(s) * outW(s) + size_t(s.outC) * 64);
        ASSERT_EQ(tqConvIm2colGemm_neon(&L.rec.stInpImg, &L.rec.stKnlMat, &L.rec.stBias, &L.rec,
                                        &L.rec.stPad, &L.rec.stOutImg, col.data()),
                  0);
        // Both paths write to one output buffer, so the first result is copied out before the
        // second call.
        std::vector<float> a = L.out();
        EXPECT_EQ(a, refFloat(s, L.in, L.w, L.b, true)) << s.name;
        ASSERT_EQ(tqConvDirect(&L.rec.stInpImg, &L.rec.stKnlMat, &L.rec.stBias, &L.rec,
                               &L.rec.stPad, &L.rec.stOutImg),
                  0);
        std::vector<float> d = L.out();
        EXPECT_EQ(d, refFloat(s, L.in, L.w, L.b, false)) << s.name;
        std::vector<double> ref = refDouble(s, L.in, L.w, L.b);
        // The two paths add in different orders, so their results are only close to each other,
        // while each matches its own float reference exactly.
        for (size_t i = 0; i < d.size(); ++i) ASSERT_NEAR(a[i], d[i], L.tolerance(i));
    }
}

TEST(ConvColumn, ColumnsSampleDilatedTaps) {
    // Dilations (2, 3): column row (ky, kx) at output (0, 0) reads input (2ky, 3kx).
    Shape s = {"d23", 1, 9, 10, 1, 3, 3, 1, 1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    Layer L(s);
    const int oh = outH(s), ow = outW(s);
    // Nine taps as rows and one entry per output position as columns: 9 * 5 * 4 = 180 floats.
    std::vector<float> col(size_t(9) * oh * ow);
    ASSERT_EQ(tqConvIm2col(L.in.data(), 1, 9, 10, pitchOf(9, 10), 3, 3, 1, 1, &L.rec.stPad, 2, 3,
                           oh, ow, col.data()),
              0);
    // Each tap's row starts with output (0, 0). Tap (1, 2) is row 5, so col[5 * 20] must equal
    // input (2, 6), index 26.
    for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx)
            EXPECT_EQ(col[size_t(ky * 3 + kx) * oh * ow], L.in[size_t(2 * ky) * 10 + 3 * kx]);
    // A null input has its own code here, 514, unlike the 2 that the layer entry and the kernels
    // return for a null pointer.
    EXPECT_EQ(tqConvIm2col(nullptr, 1, 9, 10, 92, 3, 3, 1, 1, &L.rec.stPad, 2, 3, oh, ow,
                           col.data()),
              514);
}

// Called on their own, the column and direct paths refuse records whose
// strides or sizes the size rule cannot use, and the kernels a missing bias.
TEST(ConvColumn, RefusesUnusableRecords) {
    Shape s = {"r", 2, 6, 6, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0};
    // A new Layer in each round, so exactly one field is bad at a time. The strides and dilations
    // feed the size rule, where a zero stride would be a division by zero.
    for (int what = 0; what < 3; ++what) {
        Layer L(s);
        if (what == 0) L.rec.iStrideHgt = 0;
        if (what == 1) L.rec.iDilationWth = 0;
        if (what == 2) L.rec.stOutImg.iImgHgt = 0;
        // Larger than the 2 * 9 * 36 + 3 * 64 = 840 floats this shape would use, so the refusal
        // does not hinge on the scratch memory.
        std::vector<float> col(4096);
        EXPECT_EQ(tqConvIm2colGemm_neon(&L.rec.stInpImg, &L.rec.stKnlMat, &L.rec.stBias, &L.rec,
                                        &L.rec.stPad, &L.rec.stOutImg, col.data()),
                  4)
            << what;
        EXPECT_EQ(tqConvDirect(&L.rec.stInpImg, &L.rec.stKnlMat, &L.rec.stBias, &L.rec,
                               &L.rec.stPad, &L.rec.stOutImg),
                  4)
            << what;
    }
    Shape k = {"k", 2, 6, 6, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0};
    Layer L(k);
    L.rec.stBias.pfVectData = nullptr;
    // The record fits only the 1 x 1 entry, yet the 3 x 3 one must also report the null bias, so
    // that check has to come before any use of the weights.
    for (int e : {1, 3})
        EXPECT_EQ(tqConvKernel(e, 1, 1)(&L.rec.stInpImg, &L.rec.stKnlMat, &L.rec.stBias, 1,
                                        &L.rec.stOutImg),
                  2);
}

TEST(ConvColumn, BiasOnlyOnThePlaneValues) {
    std::vector<float> p = {1, 2, 3, 9, 4, 5, 6, 9};
    float b[2] = {10, 20};
    // Two planes of 3 x 1 values at pitch 4. The 9 at the end of each plane is its tail and must
    // stay as it was.
    tqAddBias_neon(p.data(), 2, 3, 1, 4, b);
    EXPECT_EQ(p, (std::vector<float>{11, 12, 13, 9, 24, 25, 26, 9}));
}

// ---- parameter check, groups, whole kernel ----

struct CheckCase {
    const char* name;
    void (*edit)(TQCONVPARAM*);
    i32 code;
    const char* line;
};

// Expected texts are matched literally, spaces included, and "(nil)" is how glibc prints a null
// pointer. For group_3 the two numbers are the remainders 4 % 3 = 1 and 6 % 3 = 0.
const CheckCase kChecks[] = {
    {"null_input", [](TQCONVPARAM* r) { r->stInpImg.pfImgData = nullptr; }, 2, nullptr},
    {"null_bias", [](TQCONVPARAM* r) { r->stBias.pfVectData = nullptr; }, 2,
     "bias: (nil),  iBiasTerm: 1 \n"},
    {"out_33", [](TQCONVPARAM* r) { r->stOutImg.iImgHgt = r->stOutImg.iImgWth = 33; }, 4,
     "iOutImgH: 33, iOutImgH_: 32, iOutImgW: 33, iOutImgW_: 32 \n"},
    {"stride_0", [](TQCONVPARAM* r) { r->iStrideWth = 0; }, 4, "stride_w: 0, stride_h: 2 \n"},
    {"pad_neg", [](TQCONVPARAM* r) { r->stPad.iPadLeft = -1; }, 4, nullptr},
    {"kernel_0", [](TQCONVPARAM* r) { r->iKnlHgt = 0; }, 4, "k_width: 3, k_height: 0 \n"},
    {"group_big", [](TQCONVPARAM* r) { r->iGroup = 5; }, 4,
     "iGroupNum: 5, channel_num: 4,  output_num: 6\n"},
    {"group_3", [](TQCONVPARAM* r) { r->iGroup = 3; }, 4, "1, 0 \n"},
    {"dilation_0",
     [](TQCONVPARAM* r) {
         // With no dilation the size rule gives (64 + 2 - 0 - 1) / 2 + 1 = 33 rows. The output
         // height is changed to match, so the refusal comes from the dilation and not from a wrong
         // output size.
         r->iDilationHgt = 0;
         r->stOutImg.iImgHgt = 33;
     },
     4, "iDilation_h: 0, iDilation_w: 1 \n"},
};

class ConvCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConvCheck, RefusesWithCodeAndLine) {
    // 3x3 stride 2, pads 1, on 4 x 64 x 64 into 6 x 32 x 32.
    Shape s = {"base", 4, 64, 64, 6, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0};
    Layer L(s);
    // Only the record is changed. The buffers keep the size of the valid layer, so they no longer
    // match it and the call has to stop before touching data.
    GetParam().edit(&L.rec);
    // Created before the run, since it has to be in place when the messages are written.
    LogCapture log;
    EXPECT_EQ(L.run(), GetParam().code);
    if (GetParam().line) {
        EXPECT_TRUE(log.has(GetParam().line));
    }
    // The layer entry logs the code once more, after a space.
    EXPECT_TRUE(log.has(" " + std::to_string(GetParam().code) + " \n"));
}

INSTANTIATE_TEST_SUITE_P(Table, ConvCheck, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(ConvCheck, EvenKernelWithDilationTwo) {
    // The output size is consistent, (8 - 2 - 1) / 1 + 1 = 6 each way, so the refusal is down to
    // the even kernel combined with dilation.
    Shape s = {"k2d2", 1, 8, 8, 1, 2, 2, 1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 1, 1, 0};
    Layer L(s);
    LogCapture log;
    EXPECT_EQ(L.run(), 4);
    EXPECT_TRUE(
        log.has("iDilation_h: 2, iDilation_w: 2, (k_height / 2): 0, (k_width  / 2): 0   \n"));
}

TEST(ConvCheck, WindowLargerThanPaddedInput) {
    // 5 rows of window over 4 rows at stride 2: the rule's division toward
    // zero still gives one row, and the window test refuses it.
    Shape s = {"big", 1, 4, 8, 1, 5, 3, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0};
    // (4 - 4 - 1) / 2 + 1 is 1. This guards the premise: should the rule yield 0, the case would
    // no longer reach the window test.
    ASSERT_EQ(outH(s), 1);
    Layer L(s);
    LogCapture log;
    EXPECT_EQ(L.run(), 4);
    EXPECT_TRUE(log.has("size_h_c: 5, size_h_p: 4, size_w_c: 3, size_w_p: 8   \n"));
}

TEST(ConvCheck, NoBiasNeedsNoBiasPointer) {
    Shape s = {"nobias", 3, 6, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0};
    Layer L(s);
    // With bias 0 the Layer leaves the bias pointer null, so success shows it is required only
    // when iBiasTerm is set.
    ASSERT_EQ(L.run(), 0);
    EXPECT_EQ(L.out(), refFloat(s, L.in, L.w, L.b, false));
}

// Pads with the border flag off are counted by the size rule but would never
// be read: the paths refuse the output size instead of reading past the input.
TEST(ConvCheck, PadsOutOfForceAreRefusedAtRunTime) {
    // The shapes reach different paths: a square table kernel, the 3 x 1 kernel, and the column
    // path twice, by dilation and by stride. In the first the pads promise a 6 x 6 output, while
    // the bare input allows just 4 x 4.
    for (Shape s : {Shape{"spec", 2, 6, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0},
                    Shape{"small", 2, 6, 6, 2, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0},
                    Shape{"column", 2, 6, 6, 2, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3, 0, 0, 1, 1, 0},
                    Shape{"k3x1s2", 2, 6, 6, 2, 3, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0}}) {
        Layer L(s);
        EXPECT_EQ(L.run(), 4) << s.name;
    }
}

TEST(ConvGroups, DepthwiseReadsItsOwnWeightsAndBias) {
    Shape s = {"dw16", 16, 5, 6, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 16, 1, 0};
    Layer L(s);
    // Only channel 9's centre weight and bias are non-zero.
    std::fill(L.w.begin(), L.w.end(), 0.0f);
    std::fill(L.b.begin(), L.b.end(), 0.0f);
    // Channel 9's kernel starts at 9 * 9 = 81 and its centre is the fifth of nine weights. With
    // pads of 1 the centre lands on the input at the output's own position.
    L.w[9 * 9 + 4] = 2.0f;
    L.b[9] = 0.5f;
    ASSERT_EQ(L.run(), 0);
    // The output comes back packed at 30 values per plane, while the input planes are 32 apart,
    // hence the two multipliers below.
    std::vector<float> got = L.out();
    for (int o = 0; o < 16; ++o)
        for (int p = 0; p < 30; ++p)
            EXPECT_EQ(got[size_t(o) * 30 + p],
                      o == 9 ? L.in[size_t(9) * 32 + p] * 2.0f + 0.5f : 0.0f);
}

TEST(ConvWhole, OneValuePerInputChannel) {
    // 3 channels of 3 x 3: the planes sit 12 floats apart, not 9.
    for (int n : {3, 7}) {
        // The kernel covers the whole input. One output in the shape makes Layer allocate one n x
        // n kernel per input channel, just what this mode reads.
        Shape s = {"whole", 3, n, n, 1, n, n, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0};
        Layer L(s);
        // The address difference is the element's index, so weights climb from -0.2 in steps of
        // 0.01 and a misplaced read changes the sum.
        for (auto& v : L.w) v = float(&v - L.w.data()) * 0.01f - 0.2f;
        L.b = {0.25f, -0.5f, 0.75f};
        // Layer made a bias of one value. Assigning three may move the vector's storage, so the
        // pointer and the count are set again.
        L.rec.stBias = {3, L.b.data()};
        L.rec.iWholeKnl = 1;
        std::vector<float> out(3, -1.0f);
        // The result is a single row of three values, one per input channel, in place of the plane
        // the shape describes.
        L.rec.stOutImg = {1, 0, 1, 1, 3, 4, out.data()};
        ASSERT_EQ(L.run(), 0);
        const int ip = pitchOf(n, n);
        for (int c = 0; c < 3; ++c) {
            // Starts from the bias and stays within one channel: whole-kernel mode does not sum
            // across channels as an ordinary convolution does.
            float e = L.b[c];
            for (int t = 0; t < n * n; ++t)
                e = e + L.in[size_t(c) * ip + t] * L.w[size_t(c) * n * n + t];
            EXPECT_EQ(out[c], e) << n << " " << c;
        }
    }
}

TEST(ConvWhole, RefusesKernelOfOtherSizeAndShortOutput) {
    Shape s = {"whole", 2, 8, 8, 1, 7, 7, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0};
    Layer L(s);
    L.rec.iWholeKnl = 1;
    std::vector<float> out(4);
    L.rec.stOutImg = {1, 0, 1, 1, 1, 4, out.data()};
    {
        LogCapture log;
        EXPECT_EQ(L.run(), 100);
        EXPECT_TRUE(
            log.has("input size or kernel error iKnlSize_h: 7,  iInpImgHgt: 8, iKnlSize_w: "
                    "7, iInpImgWth: 8 \n"));
    }
    // Only the record grows to 8 x 8; w still holds 7 x 7 weights per channel, so the short output
    // has to be refused before any weight is read.
    L.rec.iKnlHgt = L.rec.iKnlWth = 8;
    EXPECT_EQ(L.run(), 4);  // one value for two channels
    // Two channels of one value each sit a plane pitch apart, not one float.
    std::vector<float> planes(8, -1.0f);
    L.rec.stOutImg = {3, 0, 2, 1, 1, 4, planes.data()};
    EXPECT_EQ(L.run(), 4);
    // The planes keep their -1, so the refusal came before anything was written.
    EXPECT_EQ(planes, std::vector<float>(8, -1.0f));
}

// ---- networks ----

TEST(ConvNet, RunsThroughTheOperationTable) {
    // Sizes have to chain from line to line: 9 x 7 stays the same under pads of 1, stride 2 makes
    // it 5 x 4, and the last 1 x 1 kernel with stride 2 gives 3 x 2.
    const char* text =
        "input data 1@3x9x7\n"
        "conv in=1@3x9x7 out=2@4x9x7 iKnlHgt=3 iKnlWth=3 iPadTop=1 iPadBottom=1 iPadLeft=1 "
        "iPadRight=1 enPadTerm=1 iBiasTerm=1 blob=auto\n"
        "conv in=2@4x9x7 out=3@4x5x4 iKnlHgt=3 iKnlWth=3 iStrideHgt=2 iStrideWth=2 iGroup=4 "
        "iPadTop=1 iPadBottom=1 iPadLeft=1 iPadRight=1 enPadTerm=1 iBiasTerm=1 blob=auto\n"
        "conv in=3@4x5x4 out=4@6x3x2 iStrideHgt=2 iStrideWth=2 iBiasTerm=1 blob=auto\n"
        "output prob 4\n";
    TQNNNET* net = nullptr;
    ASSERT_EQ(tqt::build(tqt::compileOk(text), &net), 0);
    std::vector<float> x(3 * 63), y(6 * 6, -9.0f);
    // The cast to int comes before the subtraction because i is unsigned and would wrap below
    // zero. Values run from -1.25 to 1.25 in quarter steps, all exact in float.
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i * 7 % 11) - 5) * 0.25f;
    TQNETIMG in = tqt::netImg("data", 3, 9, 7, x.data());
    TQNETIMG out = tqt::netImg("prob", 6, 3, 2, y.data());
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    // The results are in the test's own y, so the network can be released before they are
    // compared.
    tqReleaseNet(&net);

    // The same three layers by the double reference, with the compiler's weights.
    auto weights = [](size_t n) {
        // The index restarts at zero for each blob, so a layer's bias begins with the same values
        // as its weights.
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = tqc::autoValue(long(i));
        return v;
    };
    // Turns a packed reference output into the pitched float planes that the next refDouble call
    // expects, 63 values becoming 64 apart. pitchOf depends only on the product, so hw by 1 gives
    // the same pitch as the real height and width.
    auto toPlanes = [](const std::vector<double>& v, int c, int hw) {
        std::vector<float> r(size_t(c) * pitchOf(hw, 1));
        for (int k = 0; k < c; ++k)
            for (int p = 0; p < hw; ++p)
                r[size_t(k) * pitchOf(hw, 1) + p] = float(v[size_t(k) * hw + p]);
        return r;
    };
    // These three shapes repeat the network text above by hand; a change to one must be made in
    // the other.
    Shape s1 = {"1", 3, 9, 7, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0};
    Shape s2 = {"2", 4, 9, 7, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, 1, 4, 1, 0};
    Shape s3 = {"3", 4, 5, 4, 6, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0};
    std::vector<float> x0(size_t(3) * pitchOf(9, 7));
    for (int c = 0; c < 3; ++c)
        for (int p = 0; p < 63; ++p) x0[size_t(c) * pitchOf(9, 7) + p] = x[size_t(c) * 63 + p];
    auto a1 = toPlanes(refDouble(s1, x0, weights(4 * 27), weights(4)), 4, 63);
    auto a2 = toPlanes(refDouble(s2, a1, weights(4 * 9), weights(4)), 4, 20);
    auto a3 = refDouble(s3, a2, weights(6 * 4), weights(6));
    // Looser than a single layer's tolerance, as rounding from each layer is carried into the
    // next.
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], a3[i], 1e-3) << i;
}

TEST(ConvNet, SetupRefusesShapesThePathsCannotServe) {
    // Pads with the border flag off.
    const char* padsOff =
        "input data 1@2x6x6\n"
        "conv in=1@2x6x6 out=2@2x6x6 iKnlHgt=3 iKnlWth=3 iPadTop=1 iPadBottom=1 iPadLeft=1 "
        "iPadRight=1 enPadTerm=0 iBiasTerm=1 blob=auto\n"
        "output prob 2\n";
    // A whole-kernel vector output shorter than the input's channels.
    const char* shortOut =
        "input data 1@4x3x3\n"
        "conv in=1@4x3x3 out=2@2 iKnlHgt=3 iKnlWth=3 iWholeKnl=1 iBiasTerm=1 blob=auto\n"
        "output prob 2\n";
    // Both texts compile, so the refusal has to come from building the network, before any forward
    // call. net must remain null, leaving nothing for the test to release.
    for (const char* t : {padsOff, shortOut}) {
        TQNNNET* net = nullptr;
        LogCapture log;
        EXPECT_EQ(tqt::build(tqt::compileOk(t), &net), TQ_ERR_MODEL) << t;
        EXPECT_TRUE(log.has("CONV Shape Not Served Err!\n"));
        EXPECT_EQ(net, nullptr);
    }
    // The whole-kernel output of one value per channel builds and runs.
    const char* fits =
        "input data 1@4x3x3\n"
        "conv in=1@4x3x3 out=2@4 iKnlHgt=3 iKnlWth=3 iWholeKnl=1 iBiasTerm=1 blob=auto\n"
        "output prob 2\n";
    TQNNNET* net = nullptr;
    ASSERT_EQ(tqt::build(tqt::compileOk(fits), &net), 0);
    // With all inputs at 1, each output is simply its channel's bias plus that channel's nine
    // weights.
    std::vector<float> x(36, 1.0f), y(4, 0.0f);
    TQNETIMG in = tqt::netImg("data", 4, 3, 3, x.data());
    TQNETIMG out = tqt::netImg("prob", 1, 1, 4, y.data());
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    for (int c = 0; c < 4; ++c) {
        // Bias and weights are numbered separately from zero: channel 2 takes bias value 2 and
        // weight values 18 to 26. Adding them in the layer's order is what allows the exact
        // comparison.
        float e = tqc::autoValue(c);
        for (int t = 0; t < 9; ++t) e = e + tqc::autoValue(c * 9 + t);
        EXPECT_EQ(y[c], e) << c;
    }
    tqReleaseNet(&net);
}

}  // namespace
