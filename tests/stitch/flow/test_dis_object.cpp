// Flow object: level plan, logging, argument checks, swap and thin images.
#include <gtest/gtest.h>

#include "flow_fixture.h"

using namespace flowtest;

namespace {

// Only the finest level and the patch size vary between the tests. Stride 4, ten iterations and
// ratio 2 stay fixed, so the expected strides and level counts below depend on them.
DisFlowParams params(i32 finest, i32 patch = 8) { return {finest, 4, 10, patch, 2.0f}; }

// b(x, y) = a(x - dx, y - dy) with clamped reads: the flow from a to b is (dx, dy).
Mat shifted(const Mat& a, i32 dx, i32 dy) {
    // With dx = 3, b(10, y) is a(7, y), and columns 0 to 2 of b all repeat column 0 of a. Such
    // border strips have no true match, so errors are measured inside a margin only.
    Mat b = greyMat(a.cols, a.rows);
    for (i32 y = 0; y < a.rows; ++y)
        for (i32 x = 0; x < a.cols; ++x)
            px(b, x, y) = px(a, std::min(std::max(x - dx, 0), a.cols - 1),
                             std::min(std::max(y - dy, 0), a.rows - 1));
    return b;
}

// Mean length of the difference between the flow (u, v) and one constant flow (eu, ev), in pixels
// of the level the flow is given on. A margin that leaves no pixel gives 0, which would pass an
// upper bound, so check the size of u before relying on the result.
double meanErr(const Mat& u, const Mat& v, double eu, double ev, i32 margin) {
    double s = 0;
    i32 n = 0;
    for (i32 y = margin; y < u.rows - margin; ++y)
        for (i32 x = margin; x < u.cols - margin; ++x) {
            s += std::hypot(rowOf<float>(u, y)[x] - eu, rowOf<float>(v, y)[x] - ev);
            ++n;
        }
    return n ? s / n : 0;
}

}  // namespace

TEST(DisPlan, LevelCountsAndSizes) {
    // levels counts from level 0, so it includes levels finer than finest. 1280 x 720 with finest
    // 1 has sizes[1] = 640 x 360, then 320 x 180, 160 x 90, 80 x 45 and 40 x 23, which makes six
    // entries.
    struct Case {
        i32 w, h, patch, finest;
        i32 levels;
        DisSize finestSize;
    };
    const Case cases[] = {
        {1280, 720, 8, 1, 6, {640, 360}},
        {1280, 720, 8, 0, 6, {1280, 720}},
        {641, 361, 8, 0, 5, {640, 360}},   // odd finest size is made even
        {1282, 722, 8, 1, 6, {640, 360}},  // 641 x 361 at level 1
        {64, 48, 16, 0, 1, {64, 48}},
        {20, 6, 8, 0, 1, {20, 6}},  // smaller than a patch: one level
        {30, 30, 8, 3, 4, {4, 4}},  // a finest level past the plan extends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " p" << c.patch << " f" << c.finest);
        DisFlow f;
        disInit(&f, params(c.finest, c.patch));
        std::vector<DisSize> sizes;
        // Both checks are fatal because sizes is indexed with c.finest right after them.
        ASSERT_EQ(disLevelCount(&f, c.w, c.h, c.patch, c.finest, sizes, 2.0f), c.levels);
        ASSERT_EQ(static_cast<i32>(sizes.size()), c.levels);
        EXPECT_EQ(sizes[c.finest].width, c.finestSize.width);
        EXPECT_EQ(sizes[c.finest].height, c.finestSize.height);
        // Coarser levels halve the one before and round up, as 45 to 23. The check starts above
        // the finest level because that one is also made even: 1282 halves to 641 but is planned
        // as 640.
        for (size_t k = c.finest + 1; k < sizes.size(); ++k) {
            EXPECT_EQ(sizes[k].width, (sizes[k - 1].width + 1) / 2);
            EXPECT_EQ(sizes[k].height, (sizes[k - 1].height + 1) / 2);
        }
        disRelease(&f);
    }
    DisFlow f;
    disInit(&f, params(0));
    std::vector<DisSize> sizes;
    // No plan exists for an image one pixel wide, nor for a ratio of 1, with which the levels
    // would not shrink. Both give 0 levels.
    EXPECT_EQ(disLevelCount(&f, 1, 100, 8, 0, sizes, 2.0f), 0);
    EXPECT_EQ(disLevelCount(&f, 100, 100, 8, 0, sizes, 1.0f), 0);
    disRelease(&f);
}

TEST(DisPlan, StrideTwoOnLevelsOfNinetyNineOrLess) {
    // The width stays at 160, so the height alone decides: 99 rows take stride 2, while 100 rows
    // keep the 4 from params.
    for (const auto& c : {std::make_pair(99, 2), std::make_pair(100, 4)}) {
        DisFlow f;
        disInit(&f, params(0));
        Mat img = greyMat(160, c.first);
        fillTexture(img, 0);
        ASSERT_EQ(disSetReference(&f, img), 0);
        // The stride is already known after setting one image, so no target or compute call is
        // needed.
        EXPECT_EQ(f.levelStride[0], c.second) << c.first;
        disRelease(&f);
    }
}

TEST(DisObject, PatchSizeCheckedAndLoggedOnce) {
    // The log has to exist before disInit, because the warning is issued there.
    LogLines log;
    DisFlow f;
    // An unsupported size is not an error: the object falls back to 8 and stays usable, hence a
    // warning.
    disInit(&f, params(0, 10));
    EXPECT_EQ(f.patchSize, 8);
    EXPECT_EQ(log.count("patch size should be one of 8, 12 and 16"), 1u);
    EXPECT_EQ(log.lines[0].first, ZEB_LOG_WARNING);
    // The same object is initialised again with a valid size. The shorter search text would catch
    // any patch size message, so a count still at 1 shows that 12 is accepted silently.
    disInit(&f, params(0, 12));
    EXPECT_EQ(f.patchSize, 12);
    EXPECT_EQ(log.count("patch size"), 1u);
    disRelease(&f);
}

TEST(DisObject, UnequalSizesAreLoggedAndLeaveTheOutputs) {
    LogLines log;
    DisFlow f;
    disInit(&f, params(0));
    // One row of difference is enough. Each setter accepts its image, and the mismatch is reported
    // only by disCompute, which sees both.
    Mat a = greyMat(640, 480), b = greyMat(640, 481);
    fillTexture(a, 0);
    fillTexture(b, 0);
    ASSERT_EQ(disSetReference(&f, a), 0);
    ASSERT_EQ(disSetTarget(&f, b), 0);
    Mat u, v;
    // The outputs start with a size no flow here would have, plus a marker value and a remembered
    // data pointer, so both a new allocation and an overwrite would show.
    u.create(2, 3, ZEB_32FC1);
    v.create(2, 3, ZEB_32FC1);
    rowOf<float>(u, 0)[0] = 5.f;
    const u8* uData = u.data;
    EXPECT_EQ(disCompute(&f, u, v), 2);
    EXPECT_EQ(
        log.count(
            "The size of reference image [640, 480] and target image [640, 481] is different."),
        1u);
    EXPECT_EQ(u.data, uData);
    EXPECT_EQ(u.rows, 2);
    EXPECT_EQ(rowOf<float>(u, 0)[0], 5.f);
    disRelease(&f);
}

TEST(DisObject, RefusesWhatItCannotUse) {
    LogLines log;
    DisFlow f;
    disInit(&f, params(0));
    Mat empty, u, v;
    EXPECT_EQ(disSetReference(&f, empty), 2);
    EXPECT_EQ(disSetReference(nullptr, empty), 2);
    Mat fl;
    // A float image is refused as flow input, although the same Mat is accepted further down by
    // the pyramid builder.
    fl.create(20, 20, ZEB_32FC1);
    EXPECT_EQ(disSetTarget(&f, fl), 2);
    // One column gives no level plan, just as 1 x 100 does in the plan test.
    EXPECT_EQ(disSetReference(&f, greyMat(1, 40)), 2);
    // Each setter call above was refused, so neither side holds an image at this point.
    EXPECT_EQ(disCompute(&f, u, v), 2);  // nothing set
    EXPECT_EQ(disCompute(nullptr, u, v), 2);
    // A float pyramid is built; any other type is logged and stops the build.
    std::vector<Mat> pyr;
    std::vector<DisSize> sizes = {{20, 20}, {10, 10}};
    for (i32 y = 0; y < 20; ++y)
        for (i32 x = 0; x < 20; ++x) rowOf<float>(fl, y)[x] = static_cast<float>(x);
    EXPECT_EQ(disBuildPyramid(&f, fl, sizes, pyr), 0);
    // The ramp holds x in every row, so pixel 2 of the half-size level covers source columns 4 and
    // 5: (4 + 5) / 2 = 4.5. Row 3 has no influence.
    EXPECT_EQ(rowOf<float>(pyr[1], 3)[2], 4.5f);
    Mat s16;
    s16.create(20, 20, kDisS16C1);
    EXPECT_EQ(disBuildPyramid(&f, s16, sizes, pyr), 2);
    EXPECT_EQ(log.count("PyramidBuilder only supports ZEB_8UC1 and ZEB_32FC1"), 1u);
    disRelease(&f);
}

TEST(DisObject, ShiftForwardAndBackAfterSwap) {
    for (i32 finest : {0, 1}) {
        SCOPED_TRACE(finest);
        Mat a = greyMat(320, 240);
        fillTexture(a, 0.7);
        const Mat b = shifted(a, 3, -2);
        DisFlow f;
        disInit(&f, params(finest));
        ASSERT_EQ(disSetReference(&f, a), 0);
        ASSERT_EQ(disSetTarget(&f, b), 0);
        Mat u, v;
        ASSERT_EQ(disCompute(&f, u, v), 0);
        // Vectors are in pixels of the output level. With finest 1 the output is 160 x 120 and the
        // shift (3, -2) becomes (1.5, -1).
        const double sc = finest ? 0.5 : 1.0;
        ASSERT_EQ(u.cols, 320 >> finest);
        ASSERT_EQ(u.rows, 240 >> finest);
        EXPECT_LT(meanErr(u, v, 3 * sc, -2 * sc, 16), 0.15);
        // Swapping exchanges the roles of the two images without setting them again, so the
        // expected flow is the negated shift.
        disSwap(&f);
        ASSERT_EQ(disCompute(&f, u, v), 0);
        EXPECT_LT(meanErr(u, v, -3 * sc, 2 * sc, 16), 0.15);
        // Swapping back gives the first flow again, bit for bit.
        Mat u1, v1, u2, v2;
        disSwap(&f);
        ASSERT_EQ(disCompute(&f, u1, v1), 0);
        // A fresh object that never swapped is the control: equal bits show that the reversed run
        // left nothing behind in f.
        DisFlow g;
        disInit(&g, params(finest));
        ASSERT_EQ(disSetReference(&g, a), 0);
        ASSERT_EQ(disSetTarget(&g, b), 0);
        ASSERT_EQ(disCompute(&g, u2, v2), 0);
        for (i32 y = 0; y < u1.rows; ++y) {
            // Compared row by row over the used columns only, since padding after a row is not
            // part of the result. The factor 4 is the size of a float.
            ASSERT_EQ(0, std::memcmp(rowOf<float>(u1, y), rowOf<float>(u2, y), 4 * u1.cols));
            ASSERT_EQ(0, std::memcmp(rowOf<float>(v1, y), rowOf<float>(v2, y), 4 * v1.cols));
        }
        disRelease(&f);
        disRelease(&g);
    }
}

TEST(DisObject, ImagesThinnerThanAPatchAreSkippedWithoutReadingPast) {
    // Exactly sized blocks, so a read past the image shows under the address sanitizer.
    const i32 sizes[][2] = {{5, 40}, {40, 5}, {7, 7}, {8, 8}, {9, 3}, {2, 2}};
    for (const auto& sz : sizes) {
        SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1]);
        std::vector<u8> pa(static_cast<size_t>(sz[0]) * sz[1]), pb(pa.size());
        // The values wrap at 256, and b differs from a by 5, so a zero flow below does not come
        // from identical images.
        for (size_t i = 0; i < pa.size(); ++i)
            pa[i] = static_cast<u8>(i * 37), pb[i] = static_cast<u8>(i * 37 + 5);
        Mat a(sz[1], sz[0], ZEB_8UC1, pa.data(), sz[0]);
        Mat b(sz[1], sz[0], ZEB_8UC1, pb.data(), sz[0]);
        DisFlow f;
        disInit(&f, params(0));
        ASSERT_EQ(disSetReference(&f, a), 0);
        ASSERT_EQ(disSetTarget(&f, b), 0);
        Mat u, v;
        ASSERT_EQ(disCompute(&f, u, v), 0);
        // Clearing the lowest bit rounds down to even: 5 becomes 4, 9 becomes 8.
        ASSERT_EQ(u.cols, sz[0] & ~1);  // the finest level is made even
        ASSERT_EQ(u.rows, sz[1] & ~1);
        // Where no whole patch fits, the flow must be exactly 0. Of the sizes listed only 8 x 8
        // holds a patch, and there only the return code and output size are checked.
        if (sz[0] < 8 || sz[1] < 8)
            for (i32 y = 0; y < u.rows; ++y)
                for (i32 x = 0; x < u.cols; ++x) {
                    EXPECT_EQ(rowOf<float>(u, y)[x], 0.f);
                    EXPECT_EQ(rowOf<float>(v, y)[x], 0.f);
                }
        disRelease(&f);
    }
}

TEST(DisObject, NewSizeReplansAndTheOldSideMustFollow) {
    DisFlow f;
    disInit(&f, params(0));
    Mat a = greyMat(96, 64), b = greyMat(128, 80);
    fillTexture(a, 0);
    fillTexture(b, 0);
    ASSERT_EQ(disSetReference(&f, a), 0);
    // A target of another size is accepted and replans for 128 x 80. The 96 x 64 reference no
    // longer fits that plan, so computing gives 2 until a reference of the new size is set; the
    // target need not be set again.
    ASSERT_EQ(disSetTarget(&f, b), 0);
    Mat u, v;
    EXPECT_EQ(disCompute(&f, u, v), 2);
    ASSERT_EQ(disSetReference(&f, b), 0);
    EXPECT_EQ(disCompute(&f, u, v), 0);
    EXPECT_EQ(u.cols, 128);
    disRelease(&f);
}
