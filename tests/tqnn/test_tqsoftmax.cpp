// Softmax: the four-lane exponential and every axis code against a plain
// reference of the same passes, and against double precision.
#include <cmath>
#include <cstring>
#include <vector>

#include "numeric.h"
#include "tq_kernel_util.h"
#include "tq_test_util.h"

using tqk::bitsOf;
using tqk::fromBits;
using tqk::Map;
using tqk::refExp;

namespace {

// The lane is held to two standards: the same bits as refExp over the whole sweep, and a relative
// error within 1e-6 of the double exponential where that ratio is meaningful.
TEST(TqSoftmax, FourLaneExponential) {
    EXPECT_EQ(tqExpLane(0.0f), 1.0f);
    // Exactly zero is wanted here, although exp(-88) is about 6e-39 and a float could still hold
    // it as a subnormal.
    EXPECT_EQ(tqExpLane(-88.0f), 0.0f);
    EXPECT_EQ(tqExpLane(-1000.0f), 0.0f);
    int n = 0;
    for (float t = -90.0f; t <= 90.0f; t += 0.0137f, ++n) {
        ASSERT_EQ(bitsOf(tqExpLane(t)), bitsOf(refExp(t))) << t;
        // The ratio is checked only inside this window. Near -88 the lane returns 0, so the ratio
        // would be 0, and a little above 88.7 the true value no longer fits a float.
        if (t > -80.0f && t < 88.0f) {
            double e = std::exp(double(t));
            EXPECT_NEAR(tqExpLane(t) / e, 1.0, 1e-6) << t;
        }
    }
    // Guards against a sweep that ends early: 180 / 0.0137 gives about 13,100 steps.
    EXPECT_GT(n, 10000);
}

// Runs of the layer: for 768 a whole plane, else a row (the vector itself).
void refExpRun(const float* x, float* y, int n, const float* m, bool perElem) {
    // Whole blocks of four go through refExp and the remainder through the double std::exp rounded
    // to float. With n = 6, elements 0 to 3 take the first path, 4 and 5 the second. The bits can
    // differ between the paths, so where a run starts and ends is part of the expected result.
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int l = 0; l < 4; ++l) y[i + l] = refExp(x[i + l] - (perElem ? m[i + l] : *m));
    for (; i < n; ++i) y[i] = float(std::exp(double(x[i] - (perElem ? m[i] : *m))));
}

// The comparison is false when either side is NaN, so v is returned then, and also on a tie.
// Swapping the operands would change both cases.
float refMax(float m, float v) { return m > v ? m : v; }

void refRow(const float* x, float* y, int w) {
    // The lowest finite float, so any finite element replaces it.
    float m = -3.40282347e38f;
    for (int i = 0; i < w; ++i) m = refMax(m, x[i]);
    refExpRun(x, y, w, &m, false);
    float L[4] = {0, 0, 0, 0}, t = 0;
    int i = 0;
    for (; i + 4 <= w; i += 4)
        for (int l = 0; l < 4; ++l) L[l] = L[l] + y[i + l];
    for (; i < w; ++i) t = t + y[i];
    // Float addition depends on order: the leftover sum comes first, then lanes 0 to 3. For w = 6
    // that is (y4 + y5) + L0 + L1 + L2 + L3. Case 256 of refSoftmax adds its leftovers last, so
    // the two sums can't be shared without losing bit equality.
    float S = (((t + L[0]) + L[1]) + L[2]) + L[3];
    for (int k = 0; k < w; ++k) y[k] = y[k] / S;
}

// Groups across runs (512, 768, 770).
void refAcross(const float* x, float* y, long xs, long ys, int rows, int n) {
    // One maximum and one sum per position in the run. xs and ys are the distances in floats
    // between runs, and only the first n values of a run are touched, so gaps in a pitch larger
    // than n stay as they were.
    std::vector<float> m(n, -3.40282347e38f), s(n, 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i) m[i] = refMax(m[i], x[r * xs + i]);
    for (int r = 0; r < rows; ++r) refExpRun(x + r * xs, y + r * ys, n, m.data(), true);
    // Sums grow run by run with no lane split, unlike refRow.
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i) s[i] = s[i] + y[r * ys + i];
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i) y[r * ys + i] = y[r * ys + i] / s[i];
}

// The reference layer into a copy of the output block.
void refSoftmax(const Map& in, Map& out, int axis) {
    const int C = in.t.iImgChnl, H = in.t.iImgHgt, W = in.t.iImgWth;
    const long ip = in.t.iImgPitch, op = out.t.iImgPitch;
    const float* x = in.buf.get();
    float* y = out.buf.get();
    switch (axis) {
    case 256: {
        float m = -3.40282347e38f;
        for (int i = 0; i < W; ++i) m = refMax(m, x[i]);
        refExpRun(x, y, W, &m, false);
        float L[4] = {0, 0, 0, 0};
        int i = 0;
        for (; i + 4 <= W; i += 4)
            for (int l = 0; l < 4; ++l) L[l] = L[l] + y[i + l];
        // Lanes first, then the leftovers one at a time, the reverse of refRow.
        float S = (((0.0f + L[0]) + L[1]) + L[2]) + L[3];
        for (; i < W; ++i) S = S + y[i];
        for (int k = 0; k < W; ++k) y[k] = y[k] / S;
        break;
    }
    case 513:
        for (int r = 0; r < H; ++r) refRow(x + r * W, y + r * W, W);
        break;
    case 769:
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < H; ++r) refRow(x + c * ip + r * W, y + c * op + r * W, W);
        break;
    case 512: refAcross(x, y, W, W, H, W); break;
    // The run is the whole plane, so its leftovers fall at the plane's end and not at each row's.
    // For H = 2, W = 3 the first four values use refExp, whereas code 770 on the same plane has
    // runs of 3 and uses std::exp throughout.
    case 768: refAcross(x, y, ip, op, C, H * W); break;
    case 770:
        for (int c = 0; c < C; ++c) refAcross(x + c * ip, y + c * op, W, W, H, W);
        break;
    }
}

// Groups of the code, in double, for the accuracy check.
void doubleCheck(const Map& in, const Map& out, int axis) {
    const int C = in.t.iImgChnl, H = in.t.iImgHgt, W = in.t.iImgWth;
    // The pitch is read from the map passed in, so input and output may have different plane
    // spacing.
    auto idx = [&](const Map& m, int c, int y, int x) {
        return size_t(c) * (m.t.iDims == 3 ? m.t.iImgPitch : 0) + size_t(y) * W + x;
    };
    auto group = [&](std::vector<size_t> gi, std::vector<size_t> go) {
        double m = -1e300, s = 0;
        // Subtracting the group's maximum leaves the quotients unchanged and keeps every exponent
        // at or below 0, so nothing overflows.
        for (size_t k : gi) m = std::fmax(m, in.buf[k]);
        for (size_t k : gi) s += std::exp(double(in.buf[k]) - m);
        for (size_t k = 0; k < gi.size(); ++k)
            EXPECT_NEAR(out.buf[go[k]], std::exp(double(in.buf[gi[k]]) - m) / s, 2e-6) << axis;
    };
    std::vector<size_t> gi, go;
    auto flush = [&]() {
        group(gi, go);
        gi.clear();
        go.clear();
    };
    for (int c = 0; c < C; ++c)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // True only for the first element along the axis, so each group is gathered once.
                // The inner loop then walks k along that axis until it leaves the shape.
                bool lead = axis == 256                  ? (x == 0 && y == 0 && c == 0)
                            : axis == 513 || axis == 769 ? x == 0
                            : axis == 512 || axis == 770 ? y == 0
                                                         : c == 0;
                if (!lead) continue;
                for (int k = 0;; ++k) {
                    int cc = c, yy = y, xx = x;
                    if (axis == 256 || axis == 513 || axis == 769)
                        xx = k;
                    else if (axis == 512 || axis == 770)
                        yy = k;
                    else
                        cc = k;
                    if (xx >= W || yy >= H || cc >= C) break;
                    gi.push_back(idx(in, cc, yy, xx));
                    go.push_back(idx(out, cc, yy, xx));
                }
                flush();
            }
}

TEST(TqSoftmax, EveryAxisCodeMatchesReferenceBitForBit) {
    struct S {
        int dims, c, h, w, axis;
    };
    std::vector<S> cases;
    // Widths below four have leftovers only, 4 has none, and 5, 9 and 13 have whole blocks plus
    // one.
    for (int w : {1, 2, 3, 4, 5, 9, 13}) cases.push_back({1, 1, 1, w, 256});
    for (int h : {1, 3})
        for (int w : {1, 2, 3, 5, 8, 11}) {
            cases.push_back({2, 1, h, w, 512});
            cases.push_back({2, 1, h, w, 513});
        }
    for (int c : {1, 3})
        for (int h : {1, 2, 5})
            for (int w : {1, 2, 3, 6}) {
                cases.push_back({3, c, h, w, 768});
                cases.push_back({3, c, h, w, 769});
                cases.push_back({3, c, h, w, 770});
            }
    for (const S& s : cases)
        for (bool inPlace : {true, false}) {
            Map in(s.dims, s.c, s.h, s.w), out(s.dims, s.c, s.h, s.w), ref(s.dims, s.c, s.h, s.w);
            in.fill(uint32_t(s.axis + s.c * 5 + s.h * 3 + s.w), 12.0f);
            // The in-place run overwrites its input, so the reference and the accuracy check work
            // from this copy.
            Map orig(s.dims, s.c, s.h, s.w);
            std::memcpy(orig.buf.get(), in.buf.get(), in.n * 4);
            std::memcpy(ref.buf.get(), out.buf.get(), out.n * 4);
            refSoftmax(orig, ref, s.axis);
            TQTENSOR* o = inPlace ? &in.t : &out.t;
            ASSERT_EQ(tqSoftmax_neon(&in.t, o, s.dims, s.axis), 0);
            const Map& got = inPlace ? in : out;
            // Every value of the groups; the gaps past H x W keep their contents.
            for (size_t k = 0; k < got.n; ++k) {
                // Position within a plane at or past H * W. With a pitch of 8 and a 2 x 3 plane,
                // offsets 6 and 7 would be gaps.
                bool gap = s.dims == 3 && int(k % got.t.iImgPitch) >= s.h * s.w;
                // An untouched cell holds the original input when run in place, otherwise the -777
                // that a new output map is expected to contain.
                float want = gap ? (inPlace ? orig.buf[k] : -777.0f) : ref.buf[k];
                if (s.dims != 3 && k >= size_t(s.h) * s.w) want = inPlace ? orig.buf[k] : -777.0f;
                ASSERT_TRUE(tqk::sameFloat(got.buf[k], want))
                    << s.axis << " " << s.c << "x" << s.h << "x" << s.w << " at " << k;
            }
            doubleCheck(orig, got, s.axis);
            if (!inPlace) {
                EXPECT_EQ(tqk::countDiff(in.buf.get(), orig.buf.get(), in.n), 0);
            }
        }
}

TEST(TqSoftmax, DetectorAndVerifierShapesAndKnownValues) {
    // Rows of 5 make each row one block of four plus one leftover.
    Map det = Map::mat(2673, 5);
    det.fill(5, 8.0f);
    Map orig = Map::mat(2673, 5);
    std::memcpy(orig.buf.get(), det.buf.get(), det.n * 4);
    ASSERT_EQ(tqSoftmax_neon(&det.t, &det.t, 2, 513), 0);
    for (int r = 0; r < 2673; ++r) {
        float row[5];
        refRow(&orig.buf[size_t(r) * 5], row, 5);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(bitsOf(det.buf[size_t(r) * 5 + i]), bitsOf(row[i]));
    }
    Map v = Map::vec(2);
    // Without subtracting the maximum both exponentials would be 0 and the quotient 0 / 0. With it
    // the exponents are 0 and -1, giving 1 / (1 + 0.3678794) = 0.7310586.
    v.buf[0] = -200.0f;
    v.buf[1] = -201.0f;
    ASSERT_EQ(tqSoftmax_neon(&v.t, &v.t, 1, 256), 0);
    EXPECT_NEAR(v.buf[0], 0.7310586, 1e-6);
    EXPECT_NEAR(v.buf[1], 0.2689414, 1e-6);
    EXPECT_NEAR(v.buf[0] + v.buf[1], 1.0, 1e-6);
    Map eq = Map::vec(6);
    // Every exponent becomes 0 and every exponential 1, so the sum is 6, four from the lanes and
    // two from the leftovers.
    for (int i = 0; i < 6; ++i) eq.buf[i] = 3.0f;
    ASSERT_EQ(tqSoftmax_neon(&eq.t, &eq.t, 1, 256), 0);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(eq.buf[i], 1.0f / 6.0f);
}

TEST(TqSoftmax, CodesOfAnotherDimsDoNothingAndChecks) {
    Map m = Map::img(2, 3, 3);
    m.fill(1);
    std::vector<float> before = m.copy();
    // A code that doesn't fit the dimension count is no error: the call returns 0 and must leave
    // the data alone, which the comparison with the earlier copy confirms.
    EXPECT_EQ(tqSoftmax_neon(&m.t, &m.t, 3, 513), 0);
    EXPECT_EQ(tqSoftmax_neon(&m.t, &m.t, 3, 771), 0);
    EXPECT_EQ(tqk::countDiff(m.buf.get(), before.data(), m.n), 0);
    tqt::LogCapture log;
    EXPECT_EQ(tqSoftmax_neon(nullptr, &m.t, 3, 768), 354);
    Map v = Map::vec(4), w = Map::vec(5);
    // Widths 4 and 5 disagree, which gives 356.
    EXPECT_EQ(tqSoftmax_neon(&v.t, &w.t, 1, 256), 356);
    v.t.pfImgData = nullptr;
    // The widths still differ, yet 355 is expected, so the missing data pointer must be detected
    // before the shapes are compared.
    EXPECT_EQ(tqSoftmax_neon(&v.t, &w.t, 1, 256), 355);
    w.t.pfImgData = nullptr;
    EXPECT_EQ(tqSoftmax_neon(&v.t, &w.t, 1, 256), 355);
}

}  // namespace
