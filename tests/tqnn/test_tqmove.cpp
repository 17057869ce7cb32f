// Concat, permute, flatten and up-sampling against index-by-index
// references, over tables of shapes, and their refusals.
#include <vector>

#include "tq_kernel_util.h"
#include "tq_test_util.h"

using tqk::Map;

namespace {

// Reference concatenation: the value each output float should hold, or the
// output's own fill where nothing is written.
std::vector<float> refConcat(const std::vector<Map*>& in, int axis, const Map& out) {
    // Starting from the output's present contents keeps the fill in places the concatenation does
    // not write, so a stray write into plane padding shows up as a difference.
    std::vector<float> r = out.copy();
    const int n = int(in.size());
    // An axis code is the number of dimensions times 256 plus the axis, so 513 is axis 1 of a
    // two-dimensional map. For 256 and 512 the inputs lie end to end in memory, and appending
    // their values is enough.
    if (axis == 256 || axis == 512) {
        size_t k = 0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < in[i]->t.iImgHgt * in[i]->t.iImgWth; ++j) r[k++] = in[i]->buf[j];
    } else if (axis == 513) {
        // Joining along the width interleaves the inputs row by row; x0 is the column where the
        // current input starts within the output row.
        for (int y = 0; y < in[0]->t.iImgHgt; ++y) {
            int x0 = 0;
            for (int i = 0; i < n; ++i) {
                for (int x = 0; x < in[i]->t.iImgWth; ++x)
                    r[size_t(y) * out.t.iImgWth + x0 + x] =
                        in[i]->buf[size_t(y) * in[i]->t.iImgWth + x];
                x0 += in[i]->t.iImgWth;
            }
        }
    } else if (axis == 768) {
        // Planes are taken over at full pitch, padding included. A 3x3 plane has pitch 12, so 12
        // floats are expected per channel and not 9, which relies on input and output sharing one
        // pitch.
        int c0 = 0;
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < in[i]->t.iImgChnl; ++c)
                for (int j = 0; j < in[i]->t.iImgPitch; ++j)
                    r[size_t(c0 + c) * out.t.iImgPitch + j] =
                        in[i]->buf[size_t(c) * in[i]->t.iImgPitch + j];
            c0 += in[i]->t.iImgChnl;
        }
    } else if (axis == 769) {
        // Stacking rows changes the plane size, so input and output pitches differ and each value
        // is addressed by channel, row and column. y0 counts the rows already placed in this
        // channel.
        for (int c = 0; c < in[0]->t.iImgChnl; ++c) {
            int y0 = 0;
            for (int i = 0; i < n; ++i) {
                for (int y = 0; y < in[i]->t.iImgHgt; ++y)
                    for (int x = 0; x < out.t.iImgWth; ++x)
                        r[size_t(c) * out.t.iImgPitch + size_t(y0 + y) * out.t.iImgWth + x] =
                            in[i]->at(c, y, x);
                y0 += in[i]->t.iImgHgt;
            }
        }
    } else if (axis == 770) {
        // The same row-wise join as for 513, done per channel with the output's own pitch.
        for (int c = 0; c < in[0]->t.iImgChnl; ++c)
            for (int y = 0; y < in[0]->t.iImgHgt; ++y) {
                int x0 = 0;
                for (int i = 0; i < n; ++i) {
                    for (int x = 0; x < in[i]->t.iImgWth; ++x)
                        r[size_t(c) * out.t.iImgPitch + size_t(y) * out.t.iImgWth + x0 + x] =
                            in[i]->at(c, y, x);
                    x0 += in[i]->t.iImgWth;
                }
            }
    }
    return r;
}

// One row of the table: the axis code and the input shapes. The output shape is not stored,
// because the test works it out from these.
struct ConcatCase {
    int axis;
    std::vector<std::vector<int>> shapes;  // C, H, W of each input
};

}  // namespace

TEST(TqConcat, EveryAxisCodeMatchesReference) {
    const std::vector<ConcatCase> cases = {
        {256, {{1, 1, 5}, {1, 1, 3}, {1, 1, 1}}},
        {512, {{1, 3, 2}, {1, 1, 2}}},
        {513, {{1, 2, 4608}, {1, 2, 1152}}},  // the detector's priors
        {513, {{1, 3, 1}, {1, 3, 2}, {1, 3, 3}}},
        {768, {{24, 24, 24}, {24, 24, 24}}},
        {768, {{1, 3, 3}, {2, 3, 3}, {3, 3, 3}}},  // pitch 12 over 9 values
        {769, {{2, 3, 5}, {2, 1, 5}}},
        {770, {{3, 2, 1}, {3, 2, 2}, {3, 2, 3}}},
    };
    for (const ConcatCase& cc : cases) {
        SCOPED_TRACE(cc.axis);
        // The dimension count comes back out of the code: 770 / 256 is 3, with 2 left over as the
        // axis.
        const int dims = cc.axis / 256;
        std::vector<Map> in;
        int C = 0, H = 0, W = 0;
        for (size_t i = 0; i < cc.shapes.size(); ++i) {
            const auto& s = cc.shapes[i];
            in.emplace_back(dims, s[0], s[1], s[2]);
            in.back().fill(unsigned(i + 1));
            // The first input sets the output shape and later ones add to one extent: channels for
            // 768, height for 769 and 512, width for the rest. For 256 the widths 5, 3 and 1 give
            // 9.
            const int a = cc.axis % 256;
            if (i == 0) {
                C = s[0], H = s[1], W = s[2];
            } else if (dims == 3 ? a == 0 : false) {
                C += s[0];
            } else if ((dims == 3 && a == 1) || (dims == 2 && a == 0)) {
                H += s[1];
            } else {
                W += s[2];
            }
        }
        Map out(dims, C, H, W);
        std::vector<TQTENSOR> ts;
        std::vector<Map*> ptrs;
        // Addresses into the vector are taken in a second loop, after the last emplace_back,
        // because growth of the vector would have moved the maps and left the pointers dangling.
        for (Map& m : in) {
            ts.push_back(m.t);
            ptrs.push_back(&m);
        }
        TQTENSLIST l{int(ts.size()), ts.data()};
        // The reference has to be made before the call, as it copies the output's fill; afterwards
        // it would already hold the kernel's results.
        std::vector<float> want = refConcat(ptrs, cc.axis, out);
        ASSERT_EQ(tqConcat(&l, dims, cc.axis, &out.t), 0);
        // The comparison runs over the whole buffer, so plane padding is checked along with the
        // values.
        EXPECT_EQ(tqk::countDiff(out.buf.get(), want.data(), out.n), 0);
    }
}

// The output is snapshotted once and compared after the whole series of refusals, so a partial
// write by one of those calls is found.
TEST(TqConcat, RefusalsWriteNothing) {
    tqt::LogCapture log;
    Map a = Map::img(2, 3, 3), b = Map::img(2, 4, 3), out = Map::img(4, 3, 3);
    a.fill(1);
    b.fill(2);
    TQTENSOR ts[2] = {a.t, b.t};
    TQTENSLIST l{2, ts};
    const std::vector<float> before = out.copy();
    // Joining channels needs equal heights and widths; here the heights are 3 and 4, and the
    // message prints both extents of both inputs.
    EXPECT_EQ(tqConcat(&l, 3, 768, &out.t), 644);
    EXPECT_TRUE(log.has(
        "pstInpTensor->pstTensData[0].iImgWth: 3, pstInpTensor->pstTensData[1].iImgWth: 3, "
        "pstInpTensor->pstTensData[0].iImgHgt: 3, pstInpTensor->pstTensData[1].iImgHgt: 4\n"));
    // 771 would be a fourth axis of a three-dimensional map, and 514 below a third axis of a
    // two-dimensional one. Both get a message with the axis code.
    EXPECT_EQ(tqConcat(&l, 3, 771, &out.t), 644);
    EXPECT_TRUE(log.has("iAxis: 771\n"));
    EXPECT_EQ(tqConcat(&l, 2, 514, &out.t), 644);
    EXPECT_TRUE(log.has("iAxis: 514 \n"));
    // Axis 1 of a one-dimensional map and a four-dimensional request share one general message,
    // hence the count of 2 further down.
    EXPECT_EQ(tqConcat(&l, 1, 257, &out.t), 644);
    EXPECT_EQ(tqConcat(&l, 4, 1024, &out.t), 644);
    EXPECT_EQ(log.count("concat not supported\n"), 2);
    // Inputs whose sum of channels the output cannot hold: refused, not written past.
    Map c = Map::img(3, 3, 3);
    TQTENSOR ts2[2] = {a.t, c.t};
    TQTENSLIST l2{2, ts2};
    // The channels add up to 2 + 3 = 5 while the output has 4.
    EXPECT_EQ(tqConcat(&l2, 3, 768, &out.t), 644);
    EXPECT_EQ(tqk::countDiff(out.buf.get(), before.data(), out.n), 0);
    TQTENSLIST none{0, ts};
    // An empty input list counts as success and not as an error, even with a valid output given.
    EXPECT_EQ(tqConcat(&none, 3, 768, &out.t), 0);
}

namespace {

// Output position of (c, h, w) by order, written out per order.
size_t permPos(int order, int c, int h, int w, int C, int H, int W, int op) {
    // The first index of an order selects the plane and is multiplied by the output pitch op; the
    // other two address a row and a column inside it. In order 4, w picks the plane, c the row and
    // h the column, so rows are H long.
    switch (order) {
    case 0: return size_t(c) * op + size_t(h) * W + w;
    case 1: return size_t(c) * op + size_t(w) * H + h;
    case 2: return size_t(h) * op + size_t(c) * W + w;
    case 3: return size_t(h) * op + size_t(w) * C + c;
    case 4: return size_t(w) * op + size_t(c) * H + h;
    default: return size_t(w) * op + size_t(h) * C + c;
    }
}

}  // namespace

TEST(TqPermute, EveryOrderOverShapes) {
    // The shapes mix extents of 1, odd sizes and multiples of four. Planes such as 3x3 do not fill
    // their pitch, so an offset computed from the plain extents instead of the pitch gives wrong
    // positions.
    const int shapes[][3] = {{8, 24, 24}, {3, 1, 5}, {1, 2, 3}, {5, 3, 1}, {2, 7, 9}, {12, 3, 3}};
    for (auto& s : shapes)
        for (int order = 0; order < 6; ++order) {
            SCOPED_TRACE(testing::Message()
                         << s[0] << "x" << s[1] << "x" << s[2] << " order " << order);
            const int C = s[0], H = s[1], W = s[2];
            const int dim[3] = {C, H, W};
            // Row k lists which input extents become the output's channels, height and width under
            // order k. Order 4 is {2, 0, 1}, so 2x3x4 turns into 4x2x3. It has to agree with
            // permPos, which places the values.
            static const int idx[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                          {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
            Map in = Map::img(C, H, W);
            in.fill(unsigned(order + 7));
            Map out = Map::img(dim[idx[order][0]], dim[idx[order][1]], dim[idx[order][2]]);
            std::vector<float> want = out.copy();
            for (int c = 0; c < C; ++c)
                for (int h = 0; h < H; ++h)
                    for (int w = 0; w < W; ++w)
                        want[permPos(order, c, h, w, C, H, W, out.t.iImgPitch)] = in.at(c, h, w);
            ASSERT_EQ(tqPermute(&in.t, order, &out.t), 0);
            EXPECT_EQ(tqk::countDiff(out.buf.get(), want.data(), out.n), 0);
        }
    // The detector's head: (c, h, w) lands at h x 192 + w x 8 + c.
    Map in = Map::img(8, 24, 24), out = Map::img(24, 24, 8);
    in.fill(3);
    // The output plane is 24 x 8 = 192 floats and already a multiple of four, so there is no
    // padding and the position below is 5 x 192 + 7 x 8 + 2 = 1018.
    ASSERT_EQ(out.t.iImgPitch, 192);
    ASSERT_EQ(tqPermute(&in.t, 3, &out.t), 0);
    EXPECT_EQ(out.buf[5 * 192 + 7 * 8 + 2], in.at(2, 5, 7));
}

// Three codes are told apart: 770 for a missing tensor, 771 for a tensor without data, and 772 for
// an order or shape that does not fit.
TEST(TqPermute, Refusals) {
    tqt::LogCapture log;
    Map in = Map::img(2, 3, 4), out = Map::img(3, 4, 2);
    const std::vector<float> before = out.copy();
    EXPECT_EQ(tqPermute(nullptr, 3, &out.t), 770);
    ASSERT_FALSE(log.lines.empty());
    // rfind with position 0 tests for a prefix. The rest of the line holds the other pointer,
    // which changes from run to run.
    EXPECT_EQ(log.lines.back().rfind("pstInpImg: (nil), pstOutImg: ", 0), 0u);
    TQTENSOR noData = in.t;
    noData.pfImgData = nullptr;
    EXPECT_EQ(tqPermute(&noData, 3, &out.t), 771);
    EXPECT_EQ(tqPermute(&in.t, 6, &out.t), 772);
    EXPECT_EQ(tqPermute(&in.t, -1, &out.t), 772);
    EXPECT_EQ(log.count("premute op not supported \n"), 2);
    // An output of another shape than the order makes.
    EXPECT_EQ(tqPermute(&in.t, 1, &out.t), 772);
    EXPECT_EQ(tqk::countDiff(out.buf.get(), before.data(), out.n), 0);
}

TEST(TqFlatten, PlanesJoinedWithoutGaps) {
    const int shapes[][3] = {{10, 6, 6}, {5, 3, 3}, {1, 1, 1}, {3, 1, 7}, {4, 2, 2}};
    // The three axis pairs are expected to give the same result: the whole map as one vector, in
    // channel, row, column order.
    const int pairs[][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (auto& s : shapes)
        for (auto& p : pairs) {
            Map in = Map::img(s[0], s[1], s[2]);
            in.fill(unsigned(s[0] + s[2]));
            const int n = s[0] * s[1] * s[2];
            Map out = Map::vec(n);
            ASSERT_EQ(tqFlatten(&in.t, p[0], p[1], &out.t), 0);
            int k = 0;
            // k advances without regard to pitch. For 5x3x3 the second channel starts at 9 in the
            // vector but at 12 in the input.
            for (int c = 0; c < s[0]; ++c)
                for (int y = 0; y < s[1]; ++y)
                    for (int x = 0; x < s[2]; ++x, ++k) ASSERT_EQ(out.buf[k], in.at(c, y, x));
            // Padding of the vector past n untouched.
            for (size_t i = size_t(n); i < out.n; ++i) EXPECT_EQ(out.buf[i], -777.0f);
        }
    tqt::LogCapture log;
    Map in = Map::img(5, 3, 3), out = Map::vec(45), small = Map::vec(44);
    // A range that starts and ends on the same axis is refused, although the output has the right
    // length of 45.
    EXPECT_EQ(tqFlatten(&in.t, 1, 1, &out.t), 804);
    EXPECT_TRUE(log.has("iAxis: 1, iEndAxis: 1\n"));
    // 5 x 3 x 3 is 45 values, one more than the vector of 44 can take.
    EXPECT_EQ(tqFlatten(&in.t, 0, 2, &small.t), 804);
    EXPECT_EQ(tqFlatten(nullptr, 0, 2, &out.t), 802);
    TQTENSOR nd = out.t;
    nd.pfImgData = nullptr;
    EXPECT_EQ(tqFlatten(&in.t, 0, 2, &nd), 803);
}

TEST(TqUpSample, TwoByTwoBlocksScaledPerChannel) {
    const int shapes[][3] = {{1, 3, 3}, {24, 12, 12}, {3, 1, 1}, {2, 5, 7}, {4, 3, 8}, {1, 2, 9}};
    for (auto& s : shapes)
        for (int perChannel = 0; perChannel < 2; ++perChannel) {
            const int C = s[0], H = s[1], W = s[2];
            Map in = Map::img(C, H, W), out = Map::img(C, 2 * H, 2 * W);
            in.fill(unsigned(C * W));
            std::vector<float> sc;
            // The scale vector has either one entry for the whole map or one per channel. The
            // steps of 0.25 are exact in binary and differ by channel, so a mixed-up channel gives
            // wrong values without adding rounding of its own.
            for (int c = 0; c < (perChannel ? C : 1); ++c) sc.push_back(0.5f + 0.25f * c);
            TQVECTOR sv = tqk::vecOf(sc);
            ASSERT_EQ(tqUpSample_neon(&in.t, 2, 2, &sv, &out.t), 0);
            std::vector<float> want = out.copy();
            // Halving the output coordinates with integer division finds the source: output rows 4
            // and 5 both read input row 2, and columns work the same way.
            for (int c = 0; c < C; ++c)
                for (int y = 0; y < 2 * H; ++y)
                    for (int x = 0; x < 2 * W; ++x)
                        want[size_t(c) * out.t.iImgPitch + size_t(y) * 2 * W + x] =
                            sc[perChannel ? c : 0] * in.at(c, y / 2, x / 2);
            EXPECT_EQ(tqk::countDiff(out.buf.get(), want.data(), out.n), 0)
                << C << "x" << H << "x" << W;
        }
}

TEST(TqUpSample, Refusals) {
    tqt::LogCapture log;
    Map in = Map::img(24, 3, 3), out = Map::img(24, 6, 6);
    std::vector<float> sc(5, 1.0f);
    TQVECTOR sv = tqk::vecOf(sc);
    // Scale lengths of 1 or the channel count are accepted; 5 entries for 24 channels fit neither.
    EXPECT_EQ(tqUpSample_neon(&in.t, 2, 2, &sv, &out.t), 100);
    EXPECT_TRUE(log.has(" scale vector lenth error iScaleLth: 5, ImgChl: 24 \n"));
    // An output the factors do not make: the size line, and the doubling
    // kernel cannot serve it, so nothing is written.
    Map big = Map::img(24, 9, 9);
    std::vector<float> one(1, 1.0f);
    TQVECTOR ov = tqk::vecOf(one);
    const std::vector<float> before = big.copy();
    // Factor 2 turns 3x3 into 6x6, so a 9x9 output is refused. The snapshot taken above serves
    // this call and the next one.
    EXPECT_EQ(tqUpSample_neon(&in.t, 2, 2, &ov, &big.t), 100);
    EXPECT_TRUE(log.has(
        " In/Out Img size error  iInpImgWth: 3, iOutImgWth: 9, iInpImgHgt: 3, iOutImgHgt: 9 \n"));
    EXPECT_EQ(tqk::countDiff(big.buf.get(), before.data(), big.n), 0);
    // Factors other than 2 match a tripled output, which the kernel cannot write either.
    EXPECT_EQ(tqUpSample_neon(&in.t, 3, 3, &ov, &big.t), 100);
    EXPECT_EQ(tqk::countDiff(big.buf.get(), before.data(), big.n), 0);
}

// The kinds run inside built networks and a setup they cannot serve is refused.
TEST(TqMove, NetworkSetupRefusesShapesTheKernelsCannotServe) {
    struct Case {
        const char* layer;
        bool ok;
    };
    // Most kinds have a fitting line next to one with a single thing off, such as 24 against 23
    // values for flatten or width 8 against 9 for upsample. A refusal can then be put down to that
    // one difference.
    const Case cases[] = {
        {"permute in=1@2x3x4 out=2@4x2x3 iOrder=4", true},
        {"permute in=1@2x3x4 out=2@4x3x2 iOrder=4", false},
        {"permute in=1@2x3x4 out=2@2x3x4 iOrder=6", false},
        {"flatten in=1@2x3x4 out=2@24 iAxis=0 iEndAxis=2", true},
        {"flatten in=1@2x3x4 out=2@23 iAxis=0 iEndAxis=2", false},
        {"upsample in=1@2x3x4 out=2@2x6x8 iFactor=2 iScaleLen=1", true},
        {"upsample in=1@2x3x4 out=2@2x6x9 iFactor=2 iScaleLen=1", false},
        {"upsample in=1@2x3x4 out=2@2x6x8 iFactor=2 iScaleLen=3", false},
        {"concat in=1@2x3x4,1@2x3x4 out=2@4x3x4 iAxis=768", true},
        {"concat in=1@2x3x4,1@2x3x4 out=2@5x3x4 iAxis=768", false},
        {"concat in=1@2x3x4,1@2x3x4 out=2@2x3x8 iAxis=771", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.layer);
        // Input and output lines stay the same, so a case has to read map 1 as 2x3x4 and write map
        // 2.
        std::string text = std::string("input data 1@2x3x4\n") + k.layer +
                           " blob=auto\noutput out 2\n";
        tqc::Model m = tqt::compileOk(text);
        TQNNNET* net = nullptr;
        i32 r = tqt::build(m, &net);
        if (k.ok) {
            EXPECT_EQ(r, 0);
        } else {
            // The exact code is left open here; what counts is that the build fails and hands back
            // no net. The codes of the kernels themselves are pinned in the tests above.
            EXPECT_NE(r, 0);
            EXPECT_EQ(net, nullptr);
        }
        // A net exists for the accepted cases, and those have to be released before the next round
        // reuses the pointer.
        if (net) tqReleaseNet(&net);
    }
}
