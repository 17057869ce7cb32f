// Pooling: window kernels and their factors bit for bit, the general kernel,
// global pooling, output sizes and the codes.
#include <cmath>
#include <cstring>
#include <vector>

#include "numeric.h"
#include "tq_kernel_util.h"
#include "tq_test_util.h"

using tqk::bitsOf;
using tqk::fromBits;
using tqk::Map;

namespace {

// Zeroing the whole record first leaves the pads, enPadTerm and iGlobalPool at 0, so a test sets
// just the fields it varies. enPadType is 1, which the reference in workOf treats as repeating the
// edge.
TQPOOLPARAM poolRec(int kw, int kh, int sw, int sh, int method, int fw = 170) {
    TQPOOLPARAM p;
    std::memset(&p, 0, sizeof p);
    p.iKernelWth = kw;
    p.iKernelHgt = kh;
    p.iStrideWth = sw;
    p.iStrideHgt = sh;
    p.enPoolMethod = method;
    p.iFramework = fw;
    p.stPoolPad.enPadType = 1;
    return p;
}

// The pads count only when term is set. Framework 170 rounds the quotient up and 17 rounds it
// down: input 5, kernel 2, stride 2 gives 3 / 2 = 1.5, hence 3 outputs for 170 and 2 for 17. A
// kernel larger than the input can give a result below 1, which the caller has to skip.
long outSize(long in, long pa, long pb, long k, long s, int fw, bool term) {
    long d = term ? in + pa + pb - k : in - k;
    float q = float(d) / float(s);
    return fw == 170 ? pln::cvtF32ToI64(std::ceil(q)) + 1 : pln::cvtF32ToI64(std::floor(q + 1.0f));
}

// The working plane the windows read: the input, or its bordered copy.
struct WorkPlane {
    // One channel, rows packed without gaps; ws is the row stride that refOne steps by.
    std::vector<float> v;
    int hs, ws;
};

WorkPlane workOf(const Map& in, int c, const TQPOOLPARAM& p, int ho, int wo) {
    const int H = in.t.iImgHgt, W = in.t.iImgWth;
    // The extent the windows cover, from the first to the end of the last one. For 5 rows, kernel
    // 2, stride 2 and 3 outputs it is 2 + 2 * 2 = 6, one row more than the input has.
    int nh = p.iKernelHgt + (ho - 1) * p.iStrideHgt, nw = p.iKernelWth + (wo - 1) * p.iStrideWth;
    WorkPlane w;
    // When the windows fit inside the input they read it from its own origin, and the pads shift
    // nothing even with enPadTerm set.
    if (nh <= H && nw <= W) {
        w.hs = H;
        w.ws = W;
        // Channels start iImgPitch floats apart, but only the first H * W floats of each are
        // image; the rest is left out of the copy.
        w.v.assign(&in.buf[size_t(c) * in.t.iImgPitch],
                   &in.buf[size_t(c) * in.t.iImgPitch] + H * W);
        return w;
    }
    // Without enPadTerm the offsets are 0 and the edge is repeated, so the whole border falls at
    // the bottom and right, whatever the other pad fields hold.
    const bool term = p.stPoolPad.enPadTerm == 1;
    const int top = term ? p.stPoolPad.iPadTop : 0, left = term ? p.stPoolPad.iPadLeft : 0;
    const int type = term ? p.stPoolPad.enPadType : 1;
    w.hs = nh;
    w.ws = nw;
    w.v.resize(size_t(nh) * nw);
    for (int y = 0; y < nh; ++y)
        for (int x = 0; x < nw; ++x) {
            // Back from bordered to input coordinates: with top 1, working row 0 is input row -1
            // and so lies in the border.
            int r = y - top, s = x - left;
            bool inside = r >= 0 && r < H && s >= 0 && s < W;
            float v;
            if (inside) {
                v = in.at(c, r, s);
            } else if (type == 0) {
                v = p.stPoolPad.fPadValue;
            } else {
                // Clamping each axis by itself makes a corner of the border take the nearest
                // corner pixel.
                r = r < 0 ? 0 : (r >= H ? H - 1 : r);
                s = s < 0 ? 0 : (s >= W ? W - 1 : s);
                v = in.at(c, r, s);
            }
            w.v[size_t(y) * nw + x] = v;
        }
    return w;
}

// Float addition is not associative, so the brackets below are part of the expected result and
// must not be rearranged. group tells whether output x belongs to a whole run of four in its row
// or to the remainder, since some kernels round differently in the two.
float refOne(const WorkPlane& w, const TQPOOLPARAM& p, int y, int x, bool group) {
    const int kw = p.iKernelWth, kh = p.iKernelHgt, sw = p.iStrideWth, sh = p.iStrideHgt;
    auto a = [&](int r, int c) { return w.v[size_t(y * sh + r) * w.ws + x * sw + c]; };
    bool ave = p.enPoolMethod == 1;
    if (p.enPoolMethod == 0) {
        // Starting from the first window value rather than 0 keeps the maximum right when the
        // whole window is negative.
        float m = a(0, 0);
        for (int r = 0; r < kh; ++r)
            for (int c = 0; c < kw; ++c) m = std::fmax(m, a(r, c));
        return m;
    }
    auto rs3 = [&](int r) { return (a(r, 0) + a(r, 1)) + a(r, 2); };
    // The factor 0.25 is shared; only the order differs. Grouped outputs add the two row sums, the
    // others add the four values one after another.
    if (ave && kw == 2 && kh == 2 && sw == 2 && sh == 2)
        return group ? ((a(0, 0) + a(0, 1)) + (a(1, 0) + a(1, 1))) * 0.25f
                     : (((a(0, 0) + a(0, 1)) + a(1, 0)) + a(1, 1)) * 0.25f;
    if (ave && kw == 3 && kh == 3 && sw == 1 && sh == 1) {
        float s = (rs3(0) + rs3(1)) + rs3(2);
        // The remainder multiplies in double and rounds once to float, while grouped outputs
        // multiply by a float constant, so equal windows can give different bits.
        return group ? s * fromBits(0x3DE38E2Au) : float(double(s) * 0.11111);
    }
    if (ave && kw == 3 && kh == 3 && sw == 2 && sh == 2) {
        float s = (rs3(0) + rs3(1)) + rs3(2);
        // Same sum as for stride 1, but with another grouped constant, and the remainder is a true
        // division by 9.
        return group ? s * fromBits(0x3DE38DA4u) : s / 9.0f;
    }
    if (ave && kw == 4 && kh == 5 && sw == 4 && sh == 4) {
        float s = 0;
        for (int r = 0; r < 5; ++r) {
            float R = ((a(r, 0) + a(r, 1)) + a(r, 2)) + a(r, 3);
            // The first row sum is taken as it is instead of being added to 0, which would turn a
            // sum of -0.0 into +0.0.
            s = r == 0 ? R : s + R;
        }
        return s * 0.05f;
    }
    // All other averages: one running sum, row by row, divided by the full kernel area. Border
    // cells count in the divisor like input cells.
    float s = 0.0f;
    for (int r = 0; r < kh; ++r)
        for (int c = 0; c < kw; ++c) s = s + a(r, c);
    return s / float(kh * kw);
}

struct Cfg {
    int kw, kh, sw, sh, method;
};
// The first four rows reach the averages with their own formulas in refOne, the next four are
// maxima. The last four include uneven kernels and strides, a kernel narrower than its stride, and
// a 2x2 average whose stride of 1 sends it to the general formula.
const Cfg kCfgs[] = {{2, 2, 2, 2, 1}, {3, 3, 1, 1, 1}, {3, 3, 2, 2, 1}, {4, 5, 4, 4, 1},
                     {2, 2, 2, 2, 0}, {5, 5, 1, 1, 0}, {3, 3, 1, 1, 0}, {3, 3, 2, 2, 0},
                     {2, 3, 1, 2, 1}, {3, 2, 2, 1, 0}, {1, 3, 2, 2, 1}, {2, 2, 1, 1, 1}};

TEST(TqPool, WindowKernelsMatchReferenceOverShapes) {
    int ran = 0;
    for (const Cfg& k : kCfgs)
        for (int fw : {170, 17})
            for (int H : {1, 2, 3, 5, 7, 9})
                for (int W : {1, 2, 3, 5, 6, 13, 32})
                    for (int padMode = 0; padMode < 3; ++padMode) {
                        TQPOOLPARAM p = poolRec(k.kw, k.kh, k.sw, k.sh, k.method, fw);
                        if (padMode) {
                            // Three sides get a pad of 1 and one gets none, so the two ends of one
                            // axis differ. Modes 1 and 2 differ in a single field, and the pad
                            // value is 0.
                            p.stPoolPad = {1, 0, 1, 1, padMode == 1 ? 0 : 1, 1, 0.0f};
                        }
                        bool term = p.stPoolPad.enPadTerm == 1;
                        long ho = outSize(H, p.stPoolPad.iPadTop, p.stPoolPad.iPadBottom, k.kh,
                                          k.sh, fw, term);
                        long wo = outSize(W, p.stPoolPad.iPadLeft, p.stPoolPad.iPadRight, k.kw,
                                          k.sw, fw, term);
                        // Small inputs have no valid output: height 1 with kernel 3 and stride 1
                        // gives -2 + 1 = -1 for framework 170 without pads.
                        if (ho < 1 || wo < 1) continue;
                        if (term && (k.kh + (ho - 1) * k.sh - p.stPoolPad.iPadTop - H < 0 ||
                                     k.kw + (wo - 1) * k.sw - p.stPoolPad.iPadLeft - W < 0))
                            continue;  // a border the copy refuses (292, below)
                        Map in = Map::img(2, H, W), out = Map::img(2, int(ho), int(wo));
                        in.fill(uint32_t(H * 100 + W + k.kw * 7 + padMode));
                        // Taken before the call, so that the floats behind each output plane can
                        // be compared with what they held.
                        std::vector<float> pad = out.copy();
                        ASSERT_EQ(tqPool_neon(&in.t, &p, &out.t), 0)
                            << k.kw << "x" << k.kh << "/" << k.sw << " " << H << "x" << W << " fw "
                            << fw << " pads " << padMode;
                        for (int c = 0; c < 2; ++c) {
                            WorkPlane w = workOf(in, c, p, int(ho), int(wo));
                            for (int y = 0; y < ho; ++y)
                                for (int x = 0; x < wo; ++x) {
                                    // With wo = 6, columns 0 to 3 are grouped and 4 and 5 are the
                                    // remainder; with wo below 4 the whole row is remainder.
                                    bool group = x < wo / 4 * 4;
                                    float want = refOne(w, p, y, x, group);
                                    // Comparing bits also catches a wrong sign of zero and a
                                    // last-place difference from another order of addition.
                                    ASSERT_EQ(bitsOf(out.at(c, y, x)), bitsOf(want))
                                        << k.kw << "x" << k.kh << "/" << k.sw << " m" << k.method
                                        << " " << H << "x" << W << " fw " << fw << " pads "
                                        << padMode << " at " << c << "," << y << "," << x;
                                }
                            // The kernel may write ho * wo floats per channel; those from there up
                            // to the pitch must keep their old values.
                            for (int i = int(ho * wo); i < out.t.iImgPitch; ++i)
                                EXPECT_EQ(out.buf[size_t(c) * out.t.iImgPitch + i],
                                          pad[size_t(c) * out.t.iImgPitch + i]);
                        }
                        ++ran;
                    }
    // Guards against the two skips above growing until the loops check almost nothing; the full
    // grid has 3024 combinations.
    EXPECT_GT(ran, 1000);
}

TEST(TqPool, NamedShapeExamples) {
    // 1x5x5, 2x2 stride 2 average: the last column's window holds column 4 twice.
    Map in = Map::img(1, 5, 5), out = Map::img(1, 3, 3);
    in.fill(3);
    TQPOOLPARAM p = poolRec(2, 2, 2, 2, 1);
    ASSERT_EQ(tqPool_neon(&in.t, &p, &out.t), 0);
    float a = in.at(0, 0, 4), b = in.at(0, 1, 4);
    // Column 2 starts at input column 4 and its second column, 5, is clamped to 4, so each value
    // enters twice. With only 3 outputs per row the one-after-another order applies.
    EXPECT_EQ(out.at(0, 0, 2), (((a + a) + b) + b) * 0.25f);
    // Framework 17 floors: 2 x 2, the last row and column unread.
    p.iFramework = 17;
    Map o17 = Map::img(1, 2, 2);
    ASSERT_EQ(tqPool_neon(&in.t, &p, &o17.t), 0);
    // The 3 x 3 output that suited framework 170 is now the wrong size and is refused.
    EXPECT_EQ(tqPool_neon(&in.t, &p, &out.t), 36);
    // Framework 17, a top pad in force on 8x8: read directly, the pad has no effect.
    Map i8 = Map::img(1, 8, 8), o4 = Map::img(1, 4, 4);
    i8.fill(4);
    // The pad still counts in the output size: (8 + 1 - 2) / 2 + 1 = 4.5, floored to 4. Four
    // windows cover 2 + 3 * 2 = 8 rows, which fit the input, so no border is built.
    p.stPoolPad.iPadTop = 1;
    p.stPoolPad.enPadTerm = 1;
    ASSERT_EQ(tqPool_neon(&i8.t, &p, &o4.t), 0);
    EXPECT_EQ(o4.at(0, 1, 1),
              ((i8.at(0, 2, 2) + i8.at(0, 2, 3)) + (i8.at(0, 3, 2) + i8.at(0, 3, 3))) * 0.25f);
    // 3x3 stride 1 average, Wo 6: outputs 0 to 3 use 0.111111f, 4 and 5 the double 0.11111.
    Map i3 = Map::img(1, 3, 8), o6 = Map::img(1, 1, 6);
    // With ones everywhere each window sums to exactly 9, which leaves the factor as the only
    // source of a difference.
    for (int i = 0; i < 24; ++i) i3.buf[i] = 1.0f;
    TQPOOLPARAM q = poolRec(3, 3, 1, 1, 1);
    ASSERT_EQ(tqPool_neon(&i3.t, &q, &o6.t), 0);
    EXPECT_EQ(o6.at(0, 0, 0), 9.0f * fromBits(0x3DE38E2Au));
    EXPECT_EQ(o6.at(0, 0, 5), float(9.0 * 0.11111));
    EXPECT_NE(o6.at(0, 0, 0), o6.at(0, 0, 5));
}

TEST(TqPool, Refusals) {
    tqt::LogCapture log;
    Map in = Map::img(2, 8, 8), out = Map::img(2, 4, 4);
    std::vector<float> before = out.copy();
    TQPOOLPARAM p = poolRec(2, 2, 2, 2, 1);
    // Turning the pads on while all four are 0 is refused.
    p.stPoolPad.enPadTerm = 1;
    EXPECT_EQ(tqPool_neon(&in.t, &p, &out.t), 36);
    EXPECT_TRUE(
        log.has("pstPoolParam->stPoolPad.iPadLeft: 0, pstPoolParam->stPoolPad.iPadRight: 0, "
                "pstPoolParam->stPoolPad.iPadTop: 0, pstPoolParam->stPoolPad.iPadBottom: 0,  "
                "pstPoolParam->stPoolPad.enPadTerm: 1\n"));
    // A kernel smaller than its stride in both directions is refused; the next case, smaller in
    // width only, is accepted with (8 - 1) / 2 = 3.5, rounded up to 4, plus 1 = 5 columns.
    TQPOOLPARAM small = poolRec(1, 1, 2, 2, 1);
    EXPECT_EQ(tqPool_neon(&in.t, &small, &out.t), 36);
    EXPECT_TRUE(log.has("iKernelWth: 1, iStrideWth: 2, iKernelHgt: 1, iStrideHgt: 2 \n"));
    TQPOOLPARAM one = poolRec(1, 3, 2, 2, 1);
    Map o45 = Map::img(2, 4, 5);
    EXPECT_EQ(tqPool_neon(&in.t, &one, &o45.t), 0);
    TQPOOLPARAM fw = poolRec(2, 2, 2, 2, 1, 99);
    EXPECT_EQ(tqPool_neon(&in.t, &fw, &out.t), 36);
    EXPECT_TRUE(
        log.has("ERROR: Training Frame Only Support (Caffe, Tensorflow, Pytorch, Maxnet) .\n"));
    TQPOOLPARAM m2 = poolRec(2, 2, 2, 2, 2);
    EXPECT_EQ(tqPool_neon(&in.t, &m2, &out.t), 36);
    Map c3 = Map::img(3, 4, 4);
    EXPECT_EQ(tqPool_neon(&in.t, &p, &c3.t), 36);
    TQTENSOR nodata = out.t;
    nodata.pfImgData = nullptr;
    TQPOOLPARAM plain = poolRec(2, 2, 2, 2, 1);
    EXPECT_EQ(tqPool_neon(&in.t, &plain, &nodata), 35);
    // The accepted call wrote to o45, so out must still hold its first contents after all the
    // refusals so far.
    EXPECT_EQ(tqk::countDiff(out.buf.get(), before.data(), out.n), 0);
    // A top pad that leaves the windows short of the last input row: the
    // bottom border would be negative, and the bordered copy refuses it.
    TQPOOLPARAM neg = poolRec(2, 2, 2, 2, 1, 17);
    neg.stPoolPad = {3, 0, 0, 0, 1, 1, 0.0f};
    Map o5 = Map::img(2, 5, 4);
    EXPECT_EQ(tqPool_neon(&in.t, &neg, &o5.t), 292);
}

// The vector and the 1x1 image form must both give the bits of one reference, for sizes below, at
// and above a multiple of 8.
TEST(TqPool, GlobalAverageOrderAndMaximum) {
    for (int H : {1, 2, 3, 4, 5})
        for (int W : {1, 3, 4, 7})
            for (int method : {0, 1}) {
                Map in = Map::img(3, H, W), out = Map::vec(3), img = Map::img(3, 1, 1);
                in.fill(uint32_t(H * 9 + W));
                TQPOOLPARAM p = poolRec(1, 1, 1, 1, method);
                p.iGlobalPool = 1;
                TQVECTOR v = {3, out.buf.get()};
                ASSERT_EQ(tqGlobalPoolVect_neon(&in.t, &p, &v), 0);
                ASSERT_EQ(tqGlobalPool_neon(&in.t, &p, &img.t), 0);
                const int N = H * W;
                for (int c = 0; c < 3; ++c) {
                    const float* x = &in.buf[size_t(c) * in.t.iImgPitch];
                    float want;
                    if (method == 0) {
                        want = x[0];
                        for (int i = 1; i < N; ++i) want = std::fmax(want, x[i]);
                    } else {
                        // Whole blocks of eight go into four interleaved sums, which are folded
                        // from q[0] up; the leftover values are then added singly. For 5 x 7 = 35
                        // values, 32 go through the four sums and 3 are added at the end.
                        float q[4] = {0, 0, 0, 0};
                        int i = 0;
                        for (; i < N / 8 * 8; ++i) q[i % 4] = q[i % 4] + x[i];
                        float t = q[3] + (q[2] + (q[1] + (q[0] + 0.0f)));
                        for (i = N / 8 * 8; i < N; ++i) t = t + x[i];
                        want = t / float(N);
                    }
                    EXPECT_EQ(bitsOf(out.buf[c]), bitsOf(want)) << H << "x" << W << " " << method;
                    EXPECT_EQ(bitsOf(img.buf[size_t(c) * img.t.iImgPitch]), bitsOf(want));
                }
            }
    // The floats past a 1x1 plane are never read.
    Map one = Map::img(1, 1, 1), o = Map::vec(1);
    one.buf[0] = 1.0f;
    one.buf[1] = one.buf[2] = one.buf[3] = 50.0f;
    TQPOOLPARAM p = poolRec(1, 1, 1, 1, 0);
    p.iGlobalPool = 1;
    TQVECTOR v = {1, o.buf.get()};
    ASSERT_EQ(tqGlobalPoolVect_neon(&one.t, &p, &v), 0);
    EXPECT_EQ(o.buf[0], 1.0f);
    // An unknown method is no error here: the call returns 0 and leaves the output as it was.
    p.enPoolMethod = 2;
    o.buf[0] = -5.0f;
    EXPECT_EQ(tqGlobalPoolVect_neon(&one.t, &p, &v), 0);
    EXPECT_EQ(o.buf[0], -5.0f);
    // The vector length has to equal the channel count, here 1.
    TQVECTOR two = {2, o.buf.get()};
    EXPECT_EQ(tqGlobalPoolVect_neon(&one.t, &p, &two), 36);
}

// The 32 x 32 input gives (32 - 3) / 2 = 14.5, rounded up to 15, plus 1 = 16 outputs a side, whose
// windows reach 3 + 15 * 2 = 33 rows and columns.
TEST(TqPool, VerifierShapesThroughTheNetwork) {
    TQNNNET* net = nullptr;
    ASSERT_EQ(tqt::build(tqt::compileOk(
                             "input data 1@12x32x32\n"
                             "pool in=1@12x32x32 out=2@12x16x16 iKernelWth=3 iKernelHgt=3 "
                             "iStrideWth=2 iStrideHgt=2 enPadType=1 enPoolMethod=0\n"
                             "pool in=2@12x16x16 out=3@12 iGlobalPool=1 enPoolMethod=1\n"
                             "output out 3\n"),
                         &net),
              0);
    Map x = Map::img(12, 32, 32);
    x.fill(8);
    std::vector<float> y(12);
    TQNETIMG in = tqt::netImg("data", 12, 32, 32, x.buf.get()),
             out = tqt::netImg("out", 12, 1, 1, y.data());
    // y holds one float per channel with no gap, so consecutive output planes are 1 float apart.
    out.iPlanePitch = 1;
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    for (int c = 0; c < 12; ++c) {
        // A 33x33 border repeats the last row and column.
        double s = 0;
        for (int oy = 0; oy < 16; ++oy)
            for (int ox = 0; ox < 16; ++ox) {
                float m = -1e30f;
                for (int r = 0; r < 3; ++r)
                    for (int q = 0; q < 3; ++q) {
                        int yy = oy * 2 + r, xx = ox * 2 + q;
                        m = std::fmax(m, x.at(c, yy > 31 ? 31 : yy, xx > 31 ? 31 : xx));
                    }
                s += m;
            }
        // The reference sums in double and in plain order, so this compares within a tolerance and
        // not bit for bit.
        EXPECT_NEAR(y[c], s / 256.0, 1e-5);
    }
    tqReleaseNet(&net);
}

}  // namespace
