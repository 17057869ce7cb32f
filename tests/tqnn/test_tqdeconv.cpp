// Deconvolution: a table of shapes against the double-precision definition,
// the refusals, and small networks against OpenCV DNN.
#include <cmath>
#include <vector>

#include "tq_kernel_util.h"
#include "tq_layer_net.h"

using tqk::Map;

namespace {

// One deconvolution case. The tables fill it by position, so the field order is part of their
// format. Padding is cropped from the full transposed size: with h = 5, sh = 3, kh = 3, dh = 1 the
// full height is 4 * 3 + 2 * 1 + 1 = 15, and bottom = 2 leaves 13 rows. cin and cout must be
// multiples of g, because the helpers divide both by it.
struct Shape {
    int cin, h, w, cout, kh, kw, sh, sw, dh, dw, g, bias, top, bottom, left, right, fw;
    int fullH() const { return (h - 1) * sh + (kh - 1) * dh + 1; }
    int fullW() const { return (w - 1) * sw + (kw - 1) * dw + 1; }
    int outH() const { return fullH() - top - bottom; }
    int outW() const { return fullW() - left - right; }
};

// Weights are stored per group block; framework 170 orders a block
// [input][output][row][column], 187 [output][input][row][column].
double weightOf(const Shape& s, const std::vector<float>& wt, int b, int i, int o, int kr, int kc) {
    // Both orders start a group at the same base and differ only in which channel index runs
    // faster. With cin 4, cout 6, g 2 and 3 x 3 taps, b = 1, i = 1, o = 0 has base 54; order 170
    // reads from 54 + 3 * 9 = 81, order 187 from 54 + 1 * 9 = 63.
    const int cig = s.cin / s.g, cog = s.cout / s.g, taps = s.kh * s.kw;
    size_t base = size_t(b) * cig * cog * taps;
    size_t pair = s.fw == 170 ? size_t(i) * cog + o : size_t(o) * cig + i;
    return wt[base + pair * taps + size_t(kr) * s.kw + kc];
}

// Works backwards from each output point to the inputs that reach it, instead of spreading each
// input over the output, so padding is just an offset and no full-size buffer is needed. The
// result is packed, cout planes of H * W with no gap, unlike the Map planes, which are iImgPitch
// apart.
std::vector<double> refDeconv(const Shape& s, const Map& in, const std::vector<float>& wt,
                              const std::vector<float>& bias) {
    const int cig = s.cin / s.g, cog = s.cout / s.g, H = s.outH(), W = s.outW();
    std::vector<double> y(size_t(s.cout) * H * W, 0.0);
    for (int co = 0; co < s.cout; ++co) {
        // Output channel co belongs to group b and reads only that group's cig input channels,
        // which start at b * cig.
        const int b = co / cog, o = co % cog;
        for (int Y = 0; Y < H; ++Y)
            for (int X = 0; X < W; ++X) {
                double acc = s.bias == 1 ? bias[co] : 0.0;
                for (int i = 0; i < cig; ++i)
                    for (int kr = 0; kr < s.kh; ++kr)
                        for (int kc = 0; kc < s.kw; ++kc) {
                            // Solves Y + top = yy * sh + kr * dh for yy. With stride 2 and top =
                            // 1, output row 0 gets nothing from kernel row 0 (ty = 1 is between
                            // inputs), while kernel row 1 gives ty = 0, input row 0.
                            int ty = Y + s.top - kr * s.dh, tx = X + s.left - kc * s.dw;
                            // The sign tests must come first: -2 % 2 is 0 in C++, so a negative
                            // multiple of the stride would pass the remainder test and index row
                            // -1.
                            if (ty < 0 || tx < 0 || ty % s.sh || tx % s.sw) continue;
                            int yy = ty / s.sh, xx = tx / s.sw;
                            if (yy >= s.h || xx >= s.w) continue;
                            acc += double(in.at(b * cig + i, yy, xx)) *
                                   weightOf(s, wt, b, i, o, kr, kc);
                        }
                y[(size_t(co) * H + Y) * W + X] = acc;
            }
    }
    return y;
}

TQDECONVPARAM recordOf(const Shape& s) {
    TQDECONVPARAM r{};
    r.iKnlHgt = s.kh;
    r.iKnlWth = s.kw;
    r.iStrideHgt = s.sh;
    r.iStrideWth = s.sw;
    r.iDilationHgt = s.dh;
    r.iDilationWth = s.dw;
    r.iBiasTerm = s.bias;
    r.iGroup = s.g;
    r.iFramework = s.fw;
    r.stPad.iPadTop = s.top;
    r.stPad.iPadBottom = s.bottom;
    r.stPad.iPadLeft = s.left;
    r.stPad.iPadRight = s.right;
    // The flag has to follow the pads: RefusesWhatItCannotFill expects an error when pads are set
    // and the flag is 0.
    r.stPad.enPadTerm = s.top || s.bottom || s.left || s.right ? 1 : 0;
    return r;
}

// Shared by the definition, path agreement and network tests, so a new row is run by all three,
// except that the network test skips rows whose fw is not 170. A row must give a positive output
// size after the pads are taken off.
const Shape kShapes[] = {
    // cin h w cout kh kw sh sw dh dw g bias  t b l r  fw
    {1, 3, 4, 1, 2, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 170},
    {3, 4, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 170},
    {2, 3, 3, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 170},
    {2, 4, 5, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 187},
    {3, 3, 4, 2, 4, 4, 2, 2, 1, 1, 1, 0, 1, 1, 1, 1, 170},
    {2, 2, 3, 2, 4, 4, 4, 4, 1, 1, 1, 1, 0, 0, 0, 0, 170},
    {2, 3, 3, 4, 4, 4, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 187},
    {3, 3, 4, 2, 5, 5, 2, 2, 1, 1, 1, 1, 2, 1, 0, 2, 170},
    {2, 3, 4, 2, 3, 3, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, 170},
    {1, 4, 3, 2, 3, 2, 2, 1, 2, 1, 1, 1, 1, 0, 0, 1, 170},
    {2, 3, 3, 2, 2, 3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 170},
    {2, 3, 3, 2, 3, 3, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0, 170},
    {4, 3, 3, 6, 3, 3, 2, 2, 1, 1, 2, 1, 1, 1, 1, 1, 170},
    {4, 2, 5, 6, 2, 2, 2, 2, 1, 1, 2, 1, 0, 0, 0, 0, 187},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 170},
    {3, 5, 2, 3, 3, 3, 3, 2, 1, 3, 3, 1, 0, 2, 1, 0, 170},
    // The specialised kernels' tails: W = 5, odd output channels and rows, 1 x 1 inputs.
    {2, 3, 5, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 170},
    {2, 2, 5, 3, 3, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 170},
    {1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 170},
    {3, 4, 6, 5, 4, 4, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 170},
    {2, 3, 5, 3, 3, 3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 187},
    {2, 2, 5, 1, 4, 4, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 170},
    {1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 170},
};

// Runs the layer on s; returns the kernel's result, out holds the planes.
i32 runDeconv(const Shape& s, Map* in, Map* out, std::vector<float>* wt, std::vector<float>* bias) {
    *in = Map::img(s.cin, s.h, s.w);
    in->fill(s.cin * 31 + s.kh * 7 + s.sh);
    *out = Map::img(s.cout, s.outH(), s.outW());
    // One kernel of kh * kw taps for each output channel and each input channel of its group,
    // hence cin / g and not cin.
    wt->resize(size_t(s.cout) * s.kh * s.kw * (s.cin / s.g));
    // Gives eighths from -1.375 to 1.375, exact in float; 13 and 23 share no factor, so 23 taps in
    // a row all differ. The cast to int comes before the subtraction because 0 - 11 would wrap in
    // size_t. Index 1 gives 13 - 11 = 2, so 0.25.
    for (size_t i = 0; i < wt->size(); ++i) (*wt)[i] = float(int(i * 13 % 23) - 11) / 8.0f;
    // Filled with nonzero values even when the bias flag is 0, so a kernel that adds the bias
    // regardless of the flag disagrees with refDeconv.
    bias->resize(s.cout);
    for (int c = 0; c < s.cout; ++c) (*bias)[c] = 0.25f * float(c + 1);
    TQDECONVPARAM r = recordOf(s);
    // Points into wt, so it is built after the resize, and callers keep wt to compute the expected
    // values.
    TQMAT k = {s.cout, s.kh * s.kw * (s.cin / s.g), wt->data()};
    TQVECTOR b = tqk::vecOf(*bias);
    return tqDeconv_neon(&in->t, &k, &b, &r.stPad, &r, &out->t);
}

TEST(TqDeconv, ShapesAgainstDefinition) {
    for (const Shape& s : kShapes) {
        Map in, out;
        std::vector<float> wt, bias;
        ASSERT_EQ(runDeconv(s, &in, &out, &wt, &bias), 0) << s.kh << "/" << s.sh;
        std::vector<double> want = refDeconv(s, in, wt, bias);
        const int H = s.outH(), W = s.outW();
        for (int c = 0; c < s.cout; ++c)
            for (int p = 0; p < H * W; ++p) {
                double v = want[size_t(c) * H * W + p];
                // The tolerance is relative for large values and about 1e-5 near zero: for v = 4
                // it is 5e-5. The two sides are indexed differently, since the layer's planes are
                // iImgPitch apart and the reference is packed.
                ASSERT_NEAR(out.buf[size_t(c) * out.t.iImgPitch + p], v, 1e-5 * (1 + std::fabs(v)))
                    << "k " << s.kh << "x" << s.kw << " s " << s.sh << "x" << s.sw << " d " << s.dh
                    << " g " << s.g << " ch " << c << " at " << p;
            }
    }
}

TEST(TqDeconv, GroupsKeepTheirChannels) {
    // The bias is off so that a group with no input must give exactly zero. Three inputs at stride
    // 2 under a 3-tap kernel make 2 * 2 + 2 + 1 = 7 rows and columns.
    const Shape s = {4, 3, 3, 6, 3, 3, 2, 2, 1, 1, 2, 0, 0, 0, 0, 0, 170};
    Map in, out;
    std::vector<float> wt, bias;
    ASSERT_EQ(runDeconv(s, &in, &out, &wt, &bias), 0);
    // Input channels 2..3 cleared: output channels 0..2 unchanged, 3..5 zero.
    Map in2 = Map::img(4, 3, 3);
    // Copies by whole pitch, so channels 0 and 1 carry over complete, including anything between
    // the planes, and the rest becomes zero.
    for (size_t i = 0; i < in.n; ++i)
        in2.buf[i] = i < size_t(2) * in.t.iImgPitch ? in.buf[i] : 0.0f;
    Map out2 = Map::img(6, s.outH(), s.outW());
    TQDECONVPARAM r = recordOf(s);
    // Nine taps times the two input channels of each group.
    TQMAT k = {6, 9 * 2, wt.data()};
    TQVECTOR b = tqk::vecOf(bias);
    ASSERT_EQ(tqDeconv_neon(&in2.t, &k, &b, &r.stPad, &r, &out2.t), 0);
    const int hw = s.outH() * s.outW(), P = out.t.iImgPitch;
    for (int c = 0; c < 6; ++c)
        for (int p = 0; p < hw; ++p) {
            size_t j = size_t(c) * P + p;
            // Exact comparison is right here: the first group sees the same inputs and weights in
            // both runs. In the second group a negative weight may give -0.0, which compares equal
            // to 0.0f.
            if (c < 3) {
                EXPECT_EQ(out2.buf[j], out.buf[j]);
            } else {
                EXPECT_EQ(out2.buf[j], 0.0f);
            }
        }
}

TEST(TqDeconv, RefusesWhatItCannotFill) {
    // The valid call behind the refusals: full size 2 * 2 + 2 + 1 = 7 each way, less a pad of 1 on
    // each side, so 5 x 5.
    const Shape s = {2, 3, 3, 2, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 170};
    Map in = Map::img(2, 3, 3);
    in.fill(1);
    std::vector<float> wt(2 * 9 * 2, 0.5f), bias(2, 1.0f);
    TQMAT k = {2, 18, wt.data()};
    TQVECTOR b = tqk::vecOf(bias);
    struct Bad {
        int oh, ow;
        int top, term, g, fw;
        const char* what;
    };
    // Rows are judged against the accepted values 5, 5, 1, 1, 1, 170. The first keeps the pads and
    // asks for 4 rows where the formula gives 5; bottom, left and right stay 1 throughout.
    const Bad bad[] = {
        {4, 5, 1, 1, 1, 170, "output one row short"},
        {5, 6, 1, 1, 1, 170, "output wider than the full size less the pads"},
        {5, 5, 1, 0, 1, 170, "pads without the padded flag"},
        {6, 5, 0, 0, 1, 170, "full height with pads on the sides only"},
        {5, 5, 1, 1, 0, 170, "no groups"},
        {5, 5, 1, 1, 1, 17, "framework"},
    };
    for (const Bad& c : bad) {
        TQDECONVPARAM r = recordOf(s);
        r.stPad.iPadTop = c.top;
        r.stPad.enPadTerm = c.term;
        r.iGroup = c.g;
        r.iFramework = c.fw;
        Map out = Map::img(2, c.oh, c.ow);
        EXPECT_EQ(tqDeconv_neon(&in.t, &k, &b, &r.stPad, &r, &out.t), 532) << c.what;
        // The first output value must still hold the -777 it started with, so the refusal has to
        // come before anything is written there.
        EXPECT_EQ(out.buf[0], -777.0f) << c.what;
    }
    TQDECONVPARAM r = recordOf(s);
    TQMAT none = {2, 18, nullptr};
    Map out = Map::img(2, 5, 5);
    // Sizes and record are valid here, so the null weight pointer alone causes the error, which
    // has its own code, 531, apart from the 532 of mismatched parameters.
    EXPECT_EQ(tqDeconv_neon(&in.t, &none, &b, &r.stPad, &r, &out.t), 531);
    // The whole groups rule on the direct path itself.
    r.iGroup = 3;
    // Three groups divide neither the two input nor the two output channels. Calling tqDeconvGroup
    // directly shows that it checks this itself and does not depend on tqDeconv_neon to do so.
    EXPECT_EQ(tqDeconvGroup(&in.t, &k, &b, &r.stPad, &r, &out.t), 532);
}

TEST(TqDeconv, SpecialisedKernelsOnOneValue) {
    // 1 x 1 input: the target holds the taps in their stored orientation times
    // the value, plus the bias when its flag is 1.
    for (int k = 2; k <= 4; ++k)
        for (int st = 1; st <= 4; ++st) {
            // The table is indexed by kernel size less one and stride less one. Size and stride
            // pairs with no specialised kernel hold null and are passed over.
            TqConvKernelFn fn = g_apfnTqDeconvKernel[k - 1][st - 1];
            if (!fn) continue;
            // With one input value the stride drops out of the size formula: (1 - 1) * st + k = k.
            Map in = Map::img(1, 1, 1), out = Map::img(1, k, k);
            in.buf[0] = 1.5f;
            std::vector<float> w(size_t(k) * k), bias = {0.25f};
            // Every tap is different, so a flipped or transposed kernel fails, and the products
            // with 1.5 are exact, which allows the equality check below.
            for (size_t t = 0; t < w.size(); ++t) w[t] = float(t + 1);
            TQMAT km = {1, k * k, w.data()};
            TQVECTOR b = tqk::vecOf(bias);
            // The bias vector holds 0.25 in both passes, so flag 0 must suppress it.
            for (int flag : {0, 1}) {
                ASSERT_EQ(fn(&in.t, &km, &b, flag, &out.t), 0);
                for (int t = 0; t < k * k; ++t)
                    EXPECT_EQ(out.buf[t], w[t] * 1.5f + (flag ? 0.25f : 0.0f)) << k << " " << st;
            }
        }
    // The loop above skips null entries silently, so an entry lost from the table would go
    // unnoticed without this count. It must be updated when a kernel is added or removed.
    int n = 0;
    for (auto& row : g_apfnTqDeconvKernel)
        for (TqConvKernelFn f : row) n += f != nullptr;
    EXPECT_EQ(n, 6);
}

TEST(TqDeconv, TransKernelOrders) {
    // g = 2, Cout_g = 2, Cin_g = 3, one tap: the pair (o, i) of group b.
    std::vector<float> src(12), dst(12);
    // Each value is its own source index, so the result shows directly where every tap came from.
    for (int i = 0; i < 12; ++i) src[i] = float(i);
    ASSERT_EQ(tqDeconvTransKernel(src.data(), dst.data(), 2, 2, 3, 1, 1, 1), 0);
    // Within a group the source is [input][output] and the result [output][input]: output 0 takes
    // sources 0, 2, 4 and output 1 takes 1, 3, 5. The second group is the same plus 6, so nothing
    // crosses between groups.
    EXPECT_EQ(dst, (std::vector<float>{0, 2, 4, 1, 3, 5, 6, 8, 10, 7, 9, 11}));
    // With the last argument 0 the order is kept and the call is a plain copy.
    ASSERT_EQ(tqDeconvTransKernel(src.data(), dst.data(), 2, 2, 3, 1, 1, 0), 0);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(tqDeconvTransKernel(nullptr, dst.data(), 1, 1, 1, 1, 1, 1), 531);
}

TEST(TqDeconv, MatrixMultiplyFormsMatchThePlainLoop) {
    struct Case {
        int m, k, n;
    };
    // Besides small sizes, the cases put k at 999, 1000 and 1001 and n at 1000 and 1003. The k = 0
    // case has no products, so its expected result is all zeros.
    const Case cases[] = {{8, 12, 16},  {6, 5, 6}, {7, 1000, 9}, {5, 999, 1000},
                          {9, 3, 1003}, {4, 0, 8}, {1, 7, 3},    {13, 1001, 6}};
    for (const Case& c : cases) {
        // The extra element keeps both vectors from being empty when k is 0.
        std::vector<float> a = tqn::pattern(size_t(c.m) * c.k + 1, 2.0f, c.k);
        std::vector<float> b = tqn::pattern(size_t(c.k) * c.n + 1, 2.0f, c.n);
        std::vector<float> got(size_t(c.m) * c.n, 0.0f), want(got.size());
        tqSgemm_neon(a.data(), b.data(), got.data(), c.m, c.k, c.n);
        for (int i = 0; i < c.m; ++i)
            for (int j = 0; j < c.n; ++j) {
                // Sums in float and in rising k, one product at a time. Float addition depends on
                // order and the comparison below allows no differing element, so changing this
                // loop's order or precision can break the match.
                float acc = 0.0f;
                for (int k = 0; k < c.k; ++k) {
                    float p = a[size_t(i) * c.k + k] * b[size_t(k) * c.n + j];
                    acc = acc + p;
                }
                want[size_t(i) * c.n + j] = acc;
            }
        EXPECT_EQ(tqk::countDiff(got.data(), want.data(), got.size()), 0)
            << c.m << "x" << c.k << "x" << c.n;
    }
}

TEST(TqDeconv, SpecialisedAndMatrixPathsAgreeWithDirectPath) {
    for (const Shape& s : kShapes) {
        Map in, out;
        std::vector<float> wt, bias;
        ASSERT_EQ(runDeconv(s, &in, &out, &wt, &bias), 0);
        // Has the same dimensions as out, so the pitch P taken from out serves for both maps.
        Map direct = Map::img(s.cout, s.outH(), s.outW());
        TQDECONVPARAM r = recordOf(s);
        TQMAT k = {s.cout, s.kh * s.kw * (s.cin / s.g), wt.data()};
        TQVECTOR b = tqk::vecOf(bias);
        // Calls the direct path on the same inputs and weights that runDeconv passed to
        // tqDeconv_neon. A tolerance is used because the paths may add the same products in a
        // different order.
        ASSERT_EQ(tqDeconvGroup(&in.t, &k, &b, &r.stPad, &r, &direct.t), 0);
        const int hw = s.outH() * s.outW(), P = out.t.iImgPitch;
        for (int c = 0; c < s.cout; ++c)
            for (int p = 0; p < hw; ++p) {
                float d = direct.buf[size_t(c) * P + p];
                ASSERT_NEAR(out.buf[size_t(c) * P + p], d, 1e-5 * (1 + std::fabs(d)));
            }
    }
}

// ---- networks ----

std::string deconvText(const Shape& s) {
    // Each field starts with a space so the pieces can be joined without separators.
    auto f = [](const char* n, int v) { return std::string(" ") + n + "=" + std::to_string(v); };
    std::string in = std::to_string(s.cin) + "x" + std::to_string(s.h) + "x" + std::to_string(s.w);
    std::string out = std::to_string(s.cout) + "x" + std::to_string(s.outH()) + "x" +
                      std::to_string(s.outW());
    // Writes the three-line network text: input blob 1, the deconvolution into blob 2, and the
    // output. No framework key is written, so s.fw has no effect on the network. The pad flag
    // follows the same rule as in recordOf.
    return "input data 1@" + in + "\ndeconv in=1@" + in + " out=2@" + out + f("iKnlHgt", s.kh) +
           f("iKnlWth", s.kw) + f("iStrideHgt", s.sh) + f("iStrideWth", s.sw) +
           f("iDilationHgt", s.dh) + f("iDilationWth", s.dw) + f("iBiasTerm", s.bias) +
           f("iGroup", s.g) + f("iPadTop", s.top) + f("iPadBottom", s.bottom) +
           f("iPadLeft", s.left) + f("iPadRight", s.right) +
           f("enPadTerm", s.top || s.bottom || s.left || s.right) + " blob=auto\noutput prob 2\n";
}

std::vector<float> autoWeights(size_t n) {
    std::vector<float> v(n);
    // The value depends on the index alone, so the weights and the bias each start again from
    // index 0, as the networks with blob=auto are expected to do.
    for (size_t i = 0; i < n; ++i) v[i] = tqc::autoValue(long(i));
    return v;
}

TEST(TqDeconvNet, RunsThroughTheOperationTable) {
    for (const Shape& s : kShapes) {
        // The network text cannot ask for order 187, so only rows in order 170 can be compared
        // with the reference.
        if (s.fw != 170) continue;
        Map in = Map::img(s.cin, s.h, s.w);
        in.fill(s.w + s.kh);
        std::vector<float> x(size_t(s.cin) * s.h * s.w);
        // Repacks the map into contiguous planes for runNet; at() deals with the pitch. The map
        // itself is kept for refDeconv, which reads the same values.
        for (int c = 0; c < s.cin; ++c)
            for (int p = 0; p < s.h * s.w; ++p)
                x[size_t(c) * s.h * s.w + p] = in.at(c, p / s.w, p % s.w);
        std::vector<float> y;
        ASSERT_EQ(tqn::runNet(deconvText(s), s.cin, s.h, s.w, x, s.cout, s.outH(), s.outW(), &y), 0)
            << deconvText(s);
        // The bias is passed in every case; refDeconv ignores it unless s.bias is 1.
        auto want = refDeconv(s, in, autoWeights(size_t(s.cout) * s.kh * s.kw * (s.cin / s.g)),
                              autoWeights(s.cout));
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], want[i], 1e-5 * (1 + std::fabs(want[i])));
    }
}

TEST(TqDeconvNet, BuildRefusesOutputsItCannotFill) {
    // By the size formula the first needs 2 * 2 + 1 + 1 = 6 rows but declares 5. The second has a
    // full size of 7 less one pad each way, so 6 x 6, not 5 x 5. The third has sizes that would
    // fit with its four pads and lacks only enPadTerm.
    const char* bad[] = {
        // one row short of the full size, no pads
        "input data 1@1x3x3\ndeconv iKnlHgt=2 iKnlWth=2 iStrideHgt=2 iStrideWth=2 in=1@1x3x3 "
        "out=2@1x5x6 blob=auto\noutput prob 2\n",
        // pads that do not account for the smaller output
        "input data 1@1x3x3\ndeconv iKnlHgt=3 iKnlWth=3 iStrideHgt=2 iStrideWth=2 iPadTop=1 "
        "iPadLeft=1 enPadTerm=1 in=1@1x3x3 out=2@1x5x5 blob=auto\noutput prob 2\n",
        // pads without the padded flag
        "input data 1@1x3x3\ndeconv iKnlHgt=3 iKnlWth=3 iStrideHgt=2 iStrideWth=2 iPadTop=1 "
        "iPadBottom=1 iPadLeft=1 iPadRight=1 in=1@1x3x3 out=2@1x5x5 blob=auto\noutput prob 2\n",
    };
    for (const char* t : bad) {
        TQNNNET* net = nullptr;
        EXPECT_EQ(tqt::build(tqt::compileOk(t), &net), TQ_ERR_MODEL) << t;
        // A failed build must leave the caller's pointer null, so there is nothing to release.
        EXPECT_EQ(net, nullptr);
    }
}

#if defined(PLN_HAVE_OPENCV_DNN)
// Tolerance: 1e-4 absolute on sums of up to 50 products of magnitude below 3.
TEST(TqDeconvNet, AgreesWithOpenCV) {
    // Pads are equal on opposite sides in every row, because only top and left are handed to
    // OpenCV, as pad_h and pad_w.
    const Shape shapes[] = {
        {3, 4, 5, 2, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 170},
        {2, 4, 4, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 170},
        {4, 3, 5, 6, 3, 3, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 170},
        {2, 3, 4, 2, 5, 5, 2, 2, 1, 1, 1, 0, 2, 2, 2, 2, 170},
    };  // OpenCV's deconvolution sizes its output without the dilation: none here
    for (const Shape& s : shapes) {
        std::vector<float> x = tqn::pattern(size_t(s.cin) * s.h * s.w, 2.0f, s.kh);
        std::vector<float> y;
        ASSERT_EQ(tqn::runNet(deconvText(s), s.cin, s.h, s.w, x, s.cout, s.outH(), s.outW(), &y),
                  0);
        cv::dnn::LayerParams lp;
        lp.set("kernel_h", s.kh);
        lp.set("kernel_w", s.kw);
        lp.set("stride_h", s.sh);
        lp.set("stride_w", s.sw);
        lp.set("pad_h", s.top);
        lp.set("pad_w", s.left);
        lp.set("dilation_h", s.dh);
        lp.set("dilation_w", s.dw);
        lp.set("group", s.g);
        lp.set("num_output", s.cout);
        lp.set("bias_term", s.bias == 1);
        // OpenCV's weight blob has the input channel first, then the output channel within the
        // group. Since input channels run group by group, this is the flat order of layout 170,
        // and the same sequence fills both: for cin 4, cout 6, g 2 it is 4 * 3 * 9 = 108 values,
        // equal to 6 * 9 * 2.
        int wsz[4] = {s.cin, s.cout / s.g, s.kh, s.kw};
        cv::Mat w(4, wsz, CV_32F);
        std::vector<float> wv = autoWeights(w.total());
        std::copy(wv.begin(), wv.end(), w.ptr<float>());
        lp.blobs.push_back(w);
        // The bias is a second blob, added only when the layer is told to expect one through
        // bias_term.
        if (s.bias == 1) {
            cv::Mat b(1, s.cout, CV_32F);
            std::vector<float> bv = autoWeights(s.cout);
            std::copy(bv.begin(), bv.end(), b.ptr<float>());
            lp.blobs.push_back(b);
        }
        auto theirs = tqn::cvRun("Deconvolution", lp, {tqn::blob(x, s.cin, s.h, s.w)});
        EXPECT_LT(tqn::maxAbsDiff(y, theirs), 1e-4)
            << "kernel " << s.kh << " stride " << s.sh << " sizes " << y.size() << " "
            << theirs.size();
    }
}
#else
// Keeps the same test name in builds without OpenCV, so the cross-check is reported as skipped
// instead of vanishing from the results.
TEST(TqDeconvNet, AgreesWithOpenCV) {
    GTEST_SKIP() << "OpenCV DNN was not found when the tests were built: cross-check skipped";
}
#endif

}  // namespace
