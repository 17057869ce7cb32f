// Bordered copy: constant and edge borders against a reference.
#include <random>
#include <vector>

#include "tq_test_util.h"

using tqt::LogCapture;

namespace {

// Arguments go top, bottom, left, right, the same order as the fields of TQPAD and the columns of
// the case table. The field between type and value is fixed at 1.
TQPAD pad(int t, int b, int l, int r, int type, float v = 0.0f) {
    TQPAD p = {t, b, l, r, type, 1, v};
    return p;
}

// Both routines share this signature: source, channels, height, width, source pitch, pad,
// destination pitch, destination. That lets one loop run the same cases through each.
typedef i32 (*PadFn)(const float*, i32, i32, i32, i32, const TQPAD*, i32, float*);

std::vector<float> refPad(const std::vector<float>& s, int C, int H, int W, int sp, const TQPAD& p,
                          int dp, std::vector<float> d) {
    // The destination comes in by value with its old contents, so whatever lies past a plane is
    // handed back unchanged for the comparison.
    int dh = p.iPadTop + H + p.iPadBottom, dw = p.iPadLeft + W + p.iPadRight;
    for (int c = 0; c < C; ++c)
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) {
                // r and q are source coordinates and turn negative in the top and left border. The
                // constant type writes the pad value there, while the edge type clamps them: with
                // one row on top, r = -1 becomes row 0.
                int r = y - p.iPadTop, q = x - p.iPadLeft;
                float v;
                if (r >= 0 && r < H && q >= 0 && q < W)
                    v = s[c * sp + r * W + q];
                else if (p.enPadType == 0)
                    v = p.fPadValue;
                else
                    v = s[c * sp + std::min(std::max(r, 0), H - 1) * W +
                          std::min(std::max(q, 0), W - 1)];
                d[c * dp + y * dw + x] = v;
            }
    return d;
}

TEST(TqPad, BothRoutinesMatchReference) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-5, 5);
    struct Case {
        int C, H, W, t, b, l, r, type, extra;
    } cases[] = {
        {1, 1, 3, 0, 0, 0, 2, 1, 0},
        {1, 1, 3, 0, 0, 0, 2, 0, 0},
        {1, 2, 2, 1, 1, 1, 1, 1, 0},
        {3, 5, 7, 2, 0, 3, 1, 0, 4},
        {2, 4, 13, 1, 2, 0, 5, 1, 0},
        {4, 3, 16, 3, 3, 3, 3, 0, 8},
        {1, 1, 1, 4, 4, 4, 4, 1, 0},
        {2, 6, 12, 0, 1, 0, 0, 1, 12},
        // Rows long enough for the whole-row copy.
        {2, 3, 40, 1, 1, 1, 1, 0, 0},
        {1, 2, 33, 0, 2, 2, 1, 1, 4},
    };
    for (PadFn fn : {&tqPadImg, &tqCopyToBorderImg_neon})
        for (const Case& k : cases) {
            // The source pitch is rounded up to four and then raised by four, so there is a gap
            // after each plane: 3 values give a pitch of 8. The gap is filled with random values
            // too, and reading into it would show.
            int sp = (k.H * k.W + 3) / 4 * 4 + 4;
            int dh = k.t + k.H + k.b, dw = k.l + k.W + k.r;
            // The fourth case makes 7 x 11 = 77 floats, rounded to 80, plus 4 extra, so the
            // destination pitch is 84.
            int dp = (dh * dw + 3) / 4 * 4 + k.extra;
            std::vector<float> s(size_t(k.C) * sp);
            for (auto& v : s) v = u(rng);
            std::vector<float> d(size_t(k.C) * dp, 42.0f);
            TQPAD p = pad(k.t, k.b, k.l, k.r, k.type, -2.5f);
            std::vector<float> want = refPad(s, k.C, k.H, k.W, sp, p, dp, d);
            ASSERT_EQ(fn(s.data(), k.C, k.H, k.W, sp, &p, dp, d.data()), 0);
            EXPECT_EQ(d, want);  // floats past each plane keep their contents
        }
}

TEST(TqPad, EdgeRowsAndCorners) {
    std::vector<float> s = {1, 2, 3, 4}, d(16);
    TQPAD p = pad(1, 1, 1, 1, 1);
    ASSERT_EQ(tqPadImg(s.data(), 1, 2, 2, 4, &p, 16, d.data()), 0);
    // Each corner takes the nearest source corner: the top two rows repeat 1 1 2 2 and the bottom
    // two 3 3 4 4.
    EXPECT_EQ(d, (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
}

TEST(TqPad, NothingToDoAndRefusals) {
    LogCapture log;
    std::vector<float> s(8, 1.0f), d(64, 7.0f);
    const std::vector<float> untouched = d;
    TQPAD zero = pad(0, 0, 0, 0, 1, 3.0f);
    // With four zero borders the routine reports success without copying the image, and zero
    // channels below does the same. A caller that needs the copy has to make it itself.
    EXPECT_EQ(tqPadImg(s.data(), 1, 2, 2, 4, &zero, 16, d.data()), 0);
    TQPAD one = pad(1, 1, 1, 1, 0);
    EXPECT_EQ(tqPadImg(s.data(), 0, 2, 2, 4, &one, 16, d.data()), 0);
    EXPECT_EQ(d, untouched);
    TQPAD neg = pad(-1, 0, 0, 0, 0);
    // The pad is invalid as well, but the missing destination is reported first, with 290 and not
    // 292.
    EXPECT_EQ(tqPadImg(s.data(), 1, 2, 2, 4, &neg, 16, nullptr), 290);
    EXPECT_EQ(log.lines.back().rfind("pfSrc: ", 0), 0u);
    EXPECT_EQ(tqPadImg(s.data(), 1, 2, 2, 4, &neg, 16, d.data()), 292);
    EXPECT_TRUE(
        log.has("pstPad->iPadTop: -1,  pstPad->iPadBottom: 0, pstPad->iPadLeft: 0, "
                "pstPad->iPadRight: 0 \n"));
    TQPAD typeNeg = pad(1, 0, 0, 0, -1), type2 = pad(1, 0, 0, 0, 2);
    EXPECT_EQ(tqPadImg(s.data(), 1, 2, 2, 4, &typeNeg, 16, d.data()), 292);
    EXPECT_EQ(tqPadImg(s.data(), 1, 2, 2, 4, &type2, 16, d.data()), 292);
    EXPECT_TRUE(log.has("pstPad->enPadType: 2,  pstPad->enPadType: 2 \n"));
    // A destination plane that cannot hold the bordered plane is refused.
    EXPECT_EQ(tqPadImg(s.data(), 1, 2, 2, 4, &one, 15, d.data()), 292);
    EXPECT_EQ(d, untouched);
    // Pads near the i32 limit: bordered extents whose product passes i64.
    const i32 big = 0x7FFFFFFF;
    const TQPAD huge[] = {pad(big, big, big, big, 0), pad(big, big, big, big, 1),
                          pad(big, 0, big, 0, 1), pad(big, big, 0, 0, 0), pad(0, 0, big, big, 0)};
    for (PadFn fn : {&tqPadImg, &tqCopyToBorderImg_neon})
        for (const TQPAD& h : huge) {
            // One row with the largest pad on both sides makes 2^32 - 1 rows, more than an i32
            // holds. With two rows the sum is 2^32, which would wrap to 0 in 32 bits and seem to
            // fit, even more so with the huge pitch of the second call.
            EXPECT_EQ(fn(s.data(), 1, 1, 1, 4, &h, 16, d.data()), 292);
            EXPECT_EQ(fn(s.data(), 1, 2, 2, 4, &h, big, d.data()), 292);
        }
    EXPECT_EQ(d, untouched);
    size_t before = log.lines.size();
    EXPECT_EQ(tqCopyToBorderImg_neon(s.data(), 1, 2, 2, 4, &neg, 16, d.data()), 292);
    EXPECT_EQ(tqCopyToBorderImg_neon(nullptr, 1, 2, 2, 4, &one, 16, d.data()), 290);
    EXPECT_EQ(log.lines.size(), before);  // no lines from the quiet variant
}

}  // namespace
