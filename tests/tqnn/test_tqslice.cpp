// Slice, shuffle-channel, ROI pooling and normalize: tables against plain
// references, refusals, and networks or kernels against OpenCV DNN.
#include <cmath>
#include <vector>

#include "tq_kernel_util.h"
#include "tq_layer_net.h"

using tqk::Map;

namespace {

// ---- slice ----

TEST(TqSlice, EveryAxisCodeTakesConsecutiveParts) {
    // The parts are the sizes along the sliced axis; the other sides of an output keep those of
    // the input.
    struct Case {
        int dims, axis, c, h, w;
        std::vector<int> parts;
    };
    // The axis codes follow dims * 256 + index: 513 = 2 * 256 + 1 is the width of a 2-D map, and
    // 768, 769 and 770 are the channel, height and width of a 3-D one.
    const Case cases[] = {
        {1, 256, 1, 1, 10, {3, 7}}, {2, 512, 1, 5, 3, {2, 1, 2}}, {2, 513, 1, 2, 10, {4, 6}},
        {3, 768, 5, 2, 3, {2, 3}},  {3, 769, 2, 5, 3, {1, 4}},    {3, 770, 2, 3, 5, {2, 2}},
    };
    for (const Case& k : cases) {
        Map in(k.dims, k.c, k.h, k.w);
        in.fill(k.axis);
        std::vector<Map> outs;
        for (int p : k.parts) {
            // Replaces only the side named by the axis code with the part's size. Width has a
            // different code for each rank, hence the three values in the next line.
            int c = k.axis == 768 ? p : k.c, h = (k.axis == 512 || k.axis == 769) ? p : k.h;
            int w = (k.axis == 256 || k.axis == 513 || k.axis == 770) ? p : k.w;
            outs.emplace_back(k.dims, c, h, w);
        }
        std::vector<TQTENSOR> ts;
        // The headers are collected once all the maps exist, and the list below points into this
        // vector, so it must not grow afterwards.
        for (auto& o : outs) ts.push_back(o.t);
        TQTENSLIST l = {int(ts.size()), ts.data()};
        ASSERT_EQ(tqSlice(&in.t, k.dims, k.axis, &l), 0) << k.axis;
        // Start of the current part along the axis in the input; for parts 2, 1, 2 it runs 0, 2,
        // 3.
        int off = 0;
        for (size_t j = 0; j < outs.size(); ++j) {
            const Map& o = outs[j];
            for (int c = 0; c < o.t.iImgChnl; ++c)
                for (int y = 0; y < o.t.iImgHgt; ++y)
                    for (int x = 0; x < o.t.iImgWth; ++x) {
                        int ic = c, iy = y, ix = x;
                        // Only the coordinate on the sliced axis is shifted, so one comparison
                        // serves all six codes.
                        if (k.axis == 768)
                            ic += off;
                        else if (k.axis == 512 || k.axis == 769)
                            iy += off;
                        else
                            ix += off;
                        ASSERT_EQ(o.at(c, y, x), in.at(ic, iy, ix)) << k.axis << " part " << j;
                    }
            off += k.parts[j];
        }
    }
}

// A null input or list gives 659, and an axis code or part sizes that do not fit give 660.
TEST(TqSlice, RefusalsWriteNothing) {
    Map in = Map::img(2, 3, 4), o = Map::img(2, 3, 3), o2 = Map::img(2, 3, 2);
    in.fill(2);
    TQTENSOR ts[2] = {o.t, o2.t};
    TQTENSLIST l = {2, ts};
    // These codes fail by rank or index: 771 would be a fourth axis of a 3-D map, 257 a second
    // axis of a vector, and 1024 belongs to four dimensions.
    EXPECT_EQ(tqSlice(&in.t, 3, 771, &l), 660);
    EXPECT_EQ(tqSlice(&in.t, 1, 257, &l), 660);
    EXPECT_EQ(tqSlice(&in.t, 4, 1024, &l), 660);
    EXPECT_EQ(tqSlice(&in.t, 3, 770, &l), 660);  // 3 + 2 columns from 4
    EXPECT_EQ(tqSlice(nullptr, 3, 770, &l), 659);
    EXPECT_EQ(tqSlice(&in.t, 3, 770, nullptr), 659);
    EXPECT_EQ(o.buf[0], -777.0f);
    TQTENSLIST none = {0, ts};
    // An empty list succeeds even with the axis code refused above, so having nothing to do is
    // settled before the code is judged.
    EXPECT_EQ(tqSlice(&in.t, 3, 771, &none), 0);
}

// A channel holds 3 * 4 = 12 values, so the first two channels are the first 24 values of the
// input and the other three the remaining 36.
TEST(TqSliceNet, SplitsChannelsIntoTwoOutputs) {
    const char* text =
        "input data 1@5x3x4\n"
        "slice in=1@5x3x4 out=2@2x3x4,3@3x3x4 iAxis=768\n"
        "output a 2\noutput b 3\n";
    TQNNNET* net = nullptr;
    ASSERT_EQ(tqt::build(tqt::compileOk(text), &net), 0);
    std::vector<float> x = tqn::pattern(60), a(24), b(36);
    TQNETIMG in = tqt::netImg("data", 5, 3, 4, x.data());
    TQNETIMG outs[2] = {tqt::netImg("a", 2, 3, 4, a.data()), tqt::netImg("b", 3, 3, 4, b.data())};
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 2, outs), 0);
    // The results already lie in the caller's own vectors, so the network can go before they are
    // compared.
    tqReleaseNet(&net);
    EXPECT_EQ(a, std::vector<float>(x.begin(), x.begin() + 24));
    EXPECT_EQ(b, std::vector<float>(x.begin() + 24, x.end()));
    // Parts beyond the input are refused when the network is built.
    TQNNNET* bad = nullptr;
    // The channels add up to 2 + 4 = 6 where the input has 5.
    EXPECT_EQ(tqt::build(tqt::compileOk("input data 1@5x3x4\n"
                                        "slice in=1@5x3x4 out=2@2x3x4,3@4x3x4 iAxis=768\n"
                                        "output a 2\noutput b 3\n"),
                         &bad),
              TQ_ERR_MODEL);
}

// ---- shuffle-channel ----

TEST(TqShuffle, GroupOrders) {
    struct Case {
        int g;
        std::vector<int> order;
    };
    // Each list gives the input channel for each output channel. With g = 2, output 1 takes 1 * 3
    // + 0 = 3. One group, or as many groups as channels, leaves the order as it is.
    const Case cases[] = {{2, {0, 3, 1, 4, 2, 5}},
                          {3, {0, 2, 4, 1, 3, 5}},
                          {1, {0, 1, 2, 3, 4, 5}},
                          {6, {0, 1, 2, 3, 4, 5}}};
    for (const Case& k : cases) {
        Map in = Map::img(6, 2, 3), out = Map::img(6, 2, 3);
        in.fill(k.g);
        ASSERT_EQ(tqShuffleChannel(&in.t, k.g, &out.t), 0);
        // The comparison runs over the whole pitch, so the padding floats are expected to move
        // with their plane.
        const int P = in.t.iImgPitch;
        for (int c = 0; c < 6; ++c)
            for (int p = 0; p < P; ++p)
                ASSERT_EQ(out.buf[size_t(c) * P + p], in.buf[size_t(k.order[c]) * P + p]) << k.g;
    }
    Map in = Map::img(6, 2, 3), out = Map::img(6, 2, 3);
    // Four does not divide six channels, zero is no group count, and the third call has three
    // output channels for six; the same code covers these.
    EXPECT_EQ(tqShuffleChannel(&in.t, 4, &out.t), 100);
    EXPECT_EQ(tqShuffleChannel(&in.t, 0, &out.t), 100);
    Map small = Map::img(3, 2, 3);
    EXPECT_EQ(tqShuffleChannel(&in.t, 2, &small.t), 100);
    EXPECT_EQ(out.buf[0], -777.0f);
}

// ---- ROI pooling ----

struct Roi {
    float x1, y1, x2, y2;
};

// Splits one region into OH x OW bins and reduces each to its maximum (method 0) or its average
// (any other method). The result is packed without pitch, so callers must skip the kernel's
// padding when comparing.
std::vector<float> refRoiPool(const Map& in, const Roi& r, int method, float s, int OH, int OW) {
    const int C = in.t.iImgChnl, H = in.t.iImgHgt, W = in.t.iImgWth;
    // Adding 0.5 and truncating rounds positive values to nearest but pulls negative ones towards
    // zero: -3 becomes int(-2.5) = -2.
    int rx1 = int(r.x1 * s + 0.5f), ry1 = int(r.y1 * s + 0.5f), rx2 = int(r.x2 * s + 0.5f),
        ry2 = int(r.y2 * s + 0.5f);
    // Both corners count, so 0 to 7 is 8 cells. Corners that coincide or are reversed give a size
    // of 1, which keeps the bin size positive.
    float rw = float(rx2 - rx1 < 1 ? 1 : rx2 - rx1 + 1),
          rh = float(ry2 - ry1 < 1 ? 1 : ry2 - ry1 + 1);
    float bw = rw / OW, bh = rh / OH;
    // The upper limit is the side itself and not the last index, because the bin ends computed
    // below are exclusive.
    auto cl = [](int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; };
    std::vector<float> y(size_t(C) * OH * OW);
    for (int c = 0; c < C; ++c)
        for (int ph = 0; ph < OH; ++ph)
            for (int pw = 0; pw < OW; ++pw) {
                // Starts are rounded down and ends up, so neighbouring bins may share cells. With
                // 3 cells in 5 bins the step is 0.6, and bin 1 covers int(0.6) = 0 up to ceil(1.2)
                // = 2.
                int hs = cl(int(ph * bh) + ry1, H),
                    he = cl(int(ry1 + std::ceil(double(bh * (ph + 1)))), H);
                int ws = cl(int(pw * bw) + rx1, W),
                    we = cl(int(rx1 + std::ceil(double(bw * (pw + 1)))), W);
                float v = 0;
                // A bin pushed outside the map has no cells and yields 0. For the region from 2 to
                // 30 in four bins the step is 7.25, so bin 1 starts at 2 + 7 = 9, is clamped to 8
                // and is empty.
                if (he > hs && we > ws) {
                    // The maximum starts from the bin's first cell and not from 0, so bins with
                    // only negative values come out right.
                    float m = in.at(c, hs, ws), sum = 0;
                    for (int yy = hs; yy < he; ++yy)
                        for (int xx = ws; xx < we; ++xx) {
                            m = std::max(m, in.at(c, yy, xx));
                            sum += in.at(c, yy, xx);
                        }
                    // The average divides by the cells left after clamping, not by the nominal bin
                    // size.
                    v = method == 0 ? m : sum / float((we - ws) * (he - hs));
                }
                y[(size_t(c) * OH + ph) * OW + pw] = v;
            }
    return y;
}

// Results must match the reference exactly, so the kernel has to form the same bin edges and, for
// averages, the same float sums.
TEST(TqRoiPool, RegionsAndMethodsAgainstReference) {
    struct Case {
        Roi r;
        int method;
        float s;
        int oh, ow;
    };
    const Case cases[] = {
        {{0, 0, 7, 7}, 0, 1.0f, 2, 2},   {{0, 0, 0, 0}, 0, 1.0f, 1, 1},
        {{1, 2, 6, 5}, 1, 1.0f, 3, 2},   {{4, 2, 20, 30}, 0, 0.5f, 3, 3},
        {{-3, -2, 3, 4}, 1, 1.0f, 2, 3}, {{2, 2, 30, 40}, 0, 1.0f, 4, 4},  // clamped
        {{5, 5, 2, 1}, 1, 1.0f, 2, 2},   {{0, 0, 7, 7}, 1, 0.25f, 5, 5},   // empty bins
    };
    for (const Case& k : cases) {
        Map in = Map::img(3, 8, 8), out = Map::img(3, k.oh, k.ow);
        in.fill(k.oh * 10 + k.ow);
        // Rows of five values are allowed; only the first four are set here, and the result must
        // not depend on the fifth.
        Map roi = Map::mat(1, 5);
        roi.buf[0] = k.r.x1;
        roi.buf[1] = k.r.y1;
        roi.buf[2] = k.r.x2;
        roi.buf[3] = k.r.y2;
        ASSERT_EQ(tqRoiPool(&in.t, &roi.t, k.method, k.s, &out.t), 0);
        std::vector<float> want = refRoiPool(in, k.r, k.method, k.s, k.oh, k.ow);
        for (int c = 0; c < 3; ++c)
            for (int p = 0; p < k.oh * k.ow; ++p)
                ASSERT_EQ(out.buf[size_t(c) * out.t.iImgPitch + p],
                          want[size_t(c) * k.oh * k.ow + p])
                    << k.r.x1 << "," << k.r.y1 << " method " << k.method;
    }
    // Bins of 4 x 4 cells for (0, 0, 7, 7) into 2 x 2.
    Map in = Map::img(1, 8, 8), out = Map::img(1, 2, 2);
    // With each cell holding its index, a bin's maximum is its bottom right cell: the first bin
    // ends at row 3, column 3, which is 3 * 8 + 3 = 27.
    for (int i = 0; i < 64; ++i) in.buf[i] = float(i);
    Map roi = Map::mat(1, 4);
    roi.buf[0] = roi.buf[1] = 0;
    roi.buf[2] = roi.buf[3] = 7;
    ASSERT_EQ(tqRoiPool(&in.t, &roi.t, 0, 1.0f, &out.t), 0);
    EXPECT_EQ(std::vector<float>(out.buf.get(), out.buf.get() + 4),
              (std::vector<float>{27, 31, 59, 63}));
    // Several regions: the last one's values remain.
    Map two = Map::mat(2, 4);
    for (int i = 0; i < 4; ++i) two.buf[i] = 0;
    // The second region is the single cell (1, 1), index 1 * 8 + 1 = 9, while the first one, cell
    // (0, 0), would give 0. The 9 below therefore shows which region was written last.
    two.buf[4] = two.buf[5] = two.buf[6] = two.buf[7] = 1;
    Map one = Map::img(1, 1, 1);
    ASSERT_EQ(tqRoiPool(&in.t, &two.t, 0, 1.0f, &one.t), 0);
    EXPECT_EQ(one.buf[0], 9.0f);
}

// The codes separate missing data (18), differing channel counts (20) and an unusable region map
// (884), which has no rows or fewer than four values in a row.
TEST(TqRoiPool, Refusals) {
    Map in = Map::img(16, 4, 4), out8 = Map::img(8, 2, 2), out = Map::img(16, 2, 2);
    Map roi = Map::mat(1, 4), none = Map::mat(0, 4), narrow = Map::mat(2, 3);
    EXPECT_EQ(tqRoiPool(&in.t, &roi.t, 0, 1.0f, &out8.t), 20);
    EXPECT_EQ(tqRoiPool(&in.t, &none.t, 0, 1.0f, &out.t), 884);
    // Rows of three values: the fourth would be read from the next row or beyond.
    EXPECT_EQ(tqRoiPool(&in.t, &narrow.t, 0, 1.0f, &out.t), 884);
    TQTENSOR nd = in.t;
    nd.pfImgData = nullptr;
    EXPECT_EQ(tqRoiPool(&nd, &roi.t, 0, 1.0f, &out.t), 18);
    EXPECT_EQ(out.buf[0], -777.0f);
    // At build: a region map of rows narrower than four values.
    TQNNNET* net = nullptr;
    EXPECT_EQ(tqt::build(tqt::compileOk("input data 1@2x3x3\n"
                                        "roipool iRoiParam=0 fSpatialScale=1 in=1@2x3x3,1@3x3 "
                                        "out=2@2x2x2\noutput prob 2\n"),
                         &net),
              TQ_ERR_MODEL);
}

TEST(TqRoiPoolNet, RunsWithTheRegionFromTheInput) {
    // The region map is the input seen as 2 rows of 8: rows (x1 y1 x2 y2 ...).
    std::vector<float> x(16, 0.0f);
    // Both rows hold 0 to 7, so whichever region is used reads as (0, 1, 2, 3).
    for (int i = 0; i < 16; ++i) x[i] = float(i % 8);
    std::vector<float> y;
    ASSERT_EQ(tqn::runNet("input data 1@1x2x8\n"
                          "roipool iRoiParam=0 fSpatialScale=1 in=1@1x2x8,1@2x8 out=2@1x1x2\n"
                          "output prob 2\n",
                          1, 2, 8, x, 1, 1, 2, &y),
              0);
    Map in = Map::img(1, 2, 8);
    std::copy(x.begin(), x.end(), in.buf.get());
    // The region covers columns 0 to 2 and starts at row 1, the last row of the map. Two bins of
    // 1.5 columns take columns 0 to 1 and 1 to 2, so the maxima are 1 and 2.
    EXPECT_EQ(y, refRoiPool(in, {0, 1, 2, 3}, 0, 1.0f, 1, 2));
}

// ---- normalize ----

std::vector<float> refNormalize(const Map& in, int across, int norm, float eps, bool shared,
                                const std::vector<float>& sc) {
    // The mode decides which squares form the norm: across without norm takes the channels at one
    // position, across with norm the whole map, and neither of these a single plane.
    const int C = in.t.iImgChnl, n = in.t.iImgHgt * in.t.iImgWth;
    std::vector<float> y(size_t(C) * n);
    auto x = [&](int c, int i) { return double(in.buf[size_t(c) * in.t.iImgPitch + i]); };
    for (int c = 0; c < C; ++c)
        for (int i = 0; i < n; ++i) {
            // The sum starts at eps, so eps lies under the square root and keeps an input of zeros
            // from dividing by zero.
            double s = eps;
            if (across && !norm) {
                for (int j = 0; j < C; ++j) s += x(j, i) * x(j, i);
            } else {
                for (int j = across ? 0 : c; j <= (across ? C - 1 : c); ++j)
                    for (int k = 0; k < n; ++k) s += x(j, k) * x(j, k);
            }
            // The sum and the root stay in double until the single conversion here. A shared scale
            // applies its first entry to every channel.
            y[size_t(c) * n + i] = float(x(c, i) / std::sqrt(s) * (shared ? sc[0] : sc[c]));
        }
    return y;
}

TEST(TqNormalize, ModesAgainstReference) {
    struct Case {
        int c, h, w, across, norm;
        float eps;
        bool shared;
    };
    // Covers the three modes, both with one shared scale and with one scale per channel, and an
    // eps from 0 up to values large enough to change the result visibly.
    const Case cases[] = {{3, 3, 5, 1, 0, 1e-10f, false}, {3, 3, 5, 1, 0, 0.5f, true},
                          {2, 3, 3, 1, 1, 1e-6f, false},  {4, 1, 3, 1, 1, 0.0f, true},
                          {3, 2, 3, 0, 1, 1e-6f, false},  {2, 5, 5, 0, 1, 2.0f, true}};
    for (const Case& k : cases) {
        Map in = Map::img(k.c, k.h, k.w), out = Map::img(k.c, k.h, k.w);
        in.fill(k.c + k.w, 2.0f);
        std::vector<float> sc(k.shared ? 1 : k.c);
        // Scales of 1.5, 2.5, 3.5 and so on differ between channels, so using the wrong channel's
        // scale shows.
        for (size_t i = 0; i < sc.size(); ++i) sc[i] = 1.5f + float(i);
        TQNORMALIZEPARAM r{};
        r.iAcrossSpatial = k.across;
        r.iNormParam = k.norm;
        r.fEps = k.eps;
        r.iIsChannelShared = k.shared;
        r.stScaleData = tqk::vecOf(sc);
        ASSERT_EQ(tqNormalize(&in.t, &r, &out.t), 0);
        // The plane tails of the input are cleared first, so the reference sees zeros there.
        std::vector<float> want = refNormalize(in, k.across, k.norm, k.eps, k.shared, sc);
        const int n = k.h * k.w;
        for (int c = 0; c < k.c; ++c) {
            // The kernel writes to its input as well: the floats behind each plane must be zero
            // afterwards. Callers cannot treat the input buffer as read-only.
            for (int i = n; i < in.t.iImgPitch; ++i)
                EXPECT_EQ(in.buf[size_t(c) * in.t.iImgPitch + i], 0.0f);
            for (int i = 0; i < n; ++i)
                ASSERT_NEAR(out.buf[size_t(c) * out.t.iImgPitch + i], want[size_t(c) * n + i],
                            2e-6 * 8)
                    << k.across << k.norm << " " << c << " " << i;
        }
    }
    // 3 and 4 at one position give 0.6 and 0.8 times the scales.
    Map in = Map::img(2, 1, 1), out = Map::img(2, 1, 1);
    in.buf[0] = 3.0f;
    // A plane of one value still takes a pitch of four, so the second channel starts at index 4.
    // The norm is sqrt(9 + 16) = 5, which gives 3 / 5 * 1 = 0.6 and 4 / 5 * 2 = 1.6.
    in.buf[4] = 4.0f;
    std::vector<float> sc = {1.0f, 2.0f};
    TQNORMALIZEPARAM r{};
    r.iAcrossSpatial = 1;
    r.stScaleData = tqk::vecOf(sc);
    ASSERT_EQ(tqNormalize(&in.t, &r, &out.t), 0);
    EXPECT_FLOAT_EQ(out.buf[0], 0.6f);
    EXPECT_FLOAT_EQ(out.buf[4], 1.6f);
}

// Null arguments give 818, scales without data 819, and shapes, scale counts or modes that do not
// fit 820. The parameter block is changed step by step, so each call also carries what earlier
// lines left in it.
TEST(TqNormalize, Refusals) {
    Map in = Map::img(2, 2, 2), out = Map::img(2, 2, 2), other = Map::img(2, 2, 3);
    std::vector<float> sc = {1.0f, 2.0f};
    TQNORMALIZEPARAM r{};
    r.iAcrossSpatial = 1;
    r.stScaleData = tqk::vecOf(sc);
    EXPECT_EQ(tqNormalize(nullptr, &r, &out.t), 818);
    EXPECT_EQ(tqNormalize(&in.t, nullptr, &out.t), 818);
    EXPECT_EQ(tqNormalize(&in.t, &r, &other.t), 820);
    // A shared scale must come as exactly one value, and the vector still has two.
    r.iIsChannelShared = 1;
    EXPECT_EQ(tqNormalize(&in.t, &r, &out.t), 820);
    r.iIsChannelShared = 0;
    r.stScaleData.iVectLenth = 3;
    EXPECT_EQ(tqNormalize(&in.t, &r, &out.t), 820);
    r.stScaleData.iVectLenth = 2;
    // With a valid scale count again, what is left is the combination of both mode fields at 0,
    // which the kernel does not accept.
    r.iAcrossSpatial = 0;
    EXPECT_EQ(tqNormalize(&in.t, &r, &out.t), 820);
    // The unsupported mode is still set, yet 819 is returned, so the scale pointer is checked
    // before the mode.
    r.stScaleData.pfVectData = nullptr;
    EXPECT_EQ(tqNormalize(&in.t, &r, &out.t), 819);
    EXPECT_EQ(out.buf[0], -777.0f);
}

// Chains the layer kinds to check that their planned shapes and buffers fit together, not that the
// values are right. The first deconvolution gives (6 - 1) * 2 + 3 - 2 = 11, the second (11 - 1) +
// 2 * 2 + 1 = 15 rows and (11 - 1) * 2 + 2 = 22 columns. The slices then split 15 into 5 + 10 and
// 22 into 7 + 15.
TEST(TqSliceNet, EveryRemainingKindInOneNetwork) {
    const char* text =
        "input data 1@4x6x6\n"
        "lrn iLocalSize=4 fAlpha=1 fBeta=0.75 enNormRegion=0 in=1@4x6x6 out=1@4x6x6\n"
        "lrn iLocalSize=2 fAlpha=1 fBeta=0.75 enNormRegion=1 in=1@4x6x6 out=1@4x6x6\n"
        "sigmoid in=1@4x6x6 out=1@4x6x6\n"
        "dropout fScale=0.8 in=1@4x6x6 out=1@4x6x6\n"
        "deconv iKnlHgt=3 iKnlWth=3 iStrideHgt=2 iStrideWth=2 iPadTop=1 iPadBottom=1 iPadLeft=1 "
        "iPadRight=1 enPadTerm=1 iGroup=2 iBiasTerm=1 in=1@4x6x6 out=2@6x11x11 blob=auto\n"
        "deconv iKnlHgt=3 iKnlWth=2 iStrideHgt=1 iStrideWth=2 iDilationHgt=2 iBiasTerm=1 "
        "in=2@6x11x11 out=3@2x15x22 blob=auto\n"
        "slice in=3@2x15x22 out=4@2x5x22,5@2x10x22 iAxis=769\n"
        "slice in=5@2x10x22 out=6@2x10x7,7@2x10x15 iAxis=770\n"
        "normalize iNormParam=0 iAcrossSpatial=1 fEps=0.001 in=6@2x10x7 out=8@2x10x7 blob=auto\n"
        "normalize iNormParam=1 iAcrossSpatial=0 fEps=0.001 in=7@2x10x15 out=9@2x10x15 blob=auto\n"
        "normalize iNormParam=1 iAcrossSpatial=1 iIsChannelShared=1 fEps=0.001 in=4@2x5x22 "
        "out=10@2x5x22 blob=auto\n"
        "shuffle iGroup=2 in=8@2x10x7 out=11@2x10x7\n"
        "roipool iRoiParam=0 fSpatialScale=0.5 in=11@2x10x7,9@2x10x15 out=12@2x3x3\n"
        "output a 12\noutput b 10\n";
    TQNNNET* net = nullptr;
    ASSERT_EQ(tqt::build(tqt::compileOk(text), &net), 0);
    // The marker -9 lets the check at the end tell values that were written in b from those never
    // touched.
    std::vector<float> x = tqn::pattern(144), a(18, -9.0f), b(220, -9.0f);
    TQNETIMG in = tqt::netImg("data", 4, 6, 6, x.data());
    TQNETIMG outs[2] = {tqt::netImg("a", 2, 3, 3, a.data()), tqt::netImg("b", 2, 5, 22, b.data())};
    // The second pass runs on maps already used by the first, so a network must not depend on
    // fresh buffers.
    for (int run = 0; run < 2; ++run) ASSERT_EQ(tqNetForward(1, &in, 0, net, 2, outs), 0);
    tqReleaseNet(&net);
    for (float v : a) EXPECT_TRUE(std::isfinite(v));
    for (float v : b) EXPECT_TRUE(std::isfinite(v) && v != -9.0f);
}

#if defined(PLN_HAVE_OPENCV_DNN)
// Tolerance 1e-5 absolute on unit-scale values (float sums against OpenCV's).
TEST(TqSliceNet, AgreesWithOpenCV) {
    const std::vector<float> x = tqn::pattern(6 * 4 * 5, 2.0f, 4);
    std::vector<float> y;
    // Shuffle-channel.
    ASSERT_EQ(tqn::runNet("input data 1@6x4x5\nshuffle iGroup=3 in=1@6x4x5 out=2@6x4x5\n"
                          "output prob 2\n",
                          6, 4, 5, x, 6, 4, 5, &y),
              0);
    cv::dnn::LayerParams sp;
    sp.set("group", 3);
    // Shuffling only moves values, so no tolerance is needed.
    EXPECT_EQ(tqn::maxAbsDiff(y, tqn::cvRun("ShuffleChannel", sp, {tqn::blob(x, 6, 4, 5)})), 0.0);
    // Normalize per position with channel scales, over the whole map with one
    // shared scale (OpenCV takes per-channel scales per position only).
    for (int across = 0; across < 2; ++across) {
        std::string text = "input data 1@6x4x5\nnormalize iNormParam=" +
                           std::to_string(across ? 0 : 1) +
                           " iAcrossSpatial=1 iIsChannelShared=" + std::to_string(across == 0) +
                           " fEps=1e-6 in=1@6x4x5 out=2@6x4x5 "
                           "blob=auto\noutput prob 2\n";
        ASSERT_EQ(tqn::runNet(text, 6, 4, 5, x, 6, 4, 5, &y), 0) << text;
        cv::dnn::LayerParams lp;
        lp.set("p", 2.0);
        lp.set("eps", 1e-6);
        lp.set("across_spatial", across == 0);
        lp.set("channel_shared", across == 0);
        cv::Mat s(across ? 6 : 1, 1, CV_32F);
        // The network text asks for blob=auto, so OpenCV has to be given the same generated
        // scales.
        for (int c = 0; c < int(s.total()); ++c) s.at<float>(c) = tqc::autoValue(c);
        lp.blobs.push_back(s);
        EXPECT_LT(tqn::maxAbsDiff(y, tqn::cvRun("Normalize", lp, {tqn::blob(x, 6, 4, 5)})), 1e-5)
            << "per position " << across;
    }
    // ROI pooling, one region, maximum.
    Map in = Map::img(3, 8, 8), out = Map::img(3, 3, 3);
    in.fill(9);
    Map roi = Map::mat(1, 4);
    const float r[4] = {1, 2, 6, 7};
    std::copy(r, r + 4, roi.buf.get());
    ASSERT_EQ(tqRoiPool(&in.t, &roi.t, 0, 1.0f, &out.t), 0);
    cv::dnn::LayerParams rp;
    rp.set("pooled_h", 3);
    rp.set("pooled_w", 3);
    rp.set("spatial_scale", 1.0);
    // An 8x8 plane has 64 values and is copied here as if the planes followed each other directly,
    // which holds only while the pitch equals 64.
    std::vector<float> planes(in.buf.get(), in.buf.get() + 3 * 64);
    cv::Mat rois(1, 5, CV_32F);
    // OpenCV's region rows begin with the index of the image in the batch, so the four corners
    // move up by one place.
    rois.at<float>(0) = 0;
    for (int i = 0; i < 4; ++i) rois.at<float>(i + 1) = r[i];
    auto theirs = tqn::cvRun("ROIPooling", rp, {tqn::blob(planes, 3, 8, 8), rois});
    std::vector<float> ours;
    // Planes of 9 values are padded up to the pitch, so they are packed before the comparison with
    // OpenCV's dense result.
    for (int c = 0; c < 3; ++c)
        for (int p = 0; p < 9; ++p) ours.push_back(out.buf[size_t(c) * out.t.iImgPitch + p]);
    EXPECT_EQ(tqn::maxAbsDiff(ours, theirs), 0.0);
}
#else
TEST(TqSliceNet, AgreesWithOpenCV) {
    GTEST_SKIP() << "OpenCV DNN was not found when the tests were built: cross-check skipped";
}
#endif

}  // namespace
