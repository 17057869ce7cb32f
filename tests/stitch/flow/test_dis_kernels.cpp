// Flow kernels against plain references; vector paths against the scalar rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "flow_fixture.h"

using namespace flowtest;

namespace {

// Checks each flow kernel against a slow reference written in the test, or its two paths against
// each other, where a last argument of 0 or 1 picks the path. Images are filled, padded by 16
// pixels a side and differentiated, and those results feed the patch sums, the matching cost,
// propagation, refinement and densification in that order. Dense flow and patch grids hold
// interleaved (u, v) floats, so element 2 * i is u and 2 * i + 1 is v. Where the rule fixes the
// order of float operations the comparison is bit for bit; references in double use a tolerance.
i32 clampI(i32 v, i32 lo, i32 hi) { return std::min(std::max(v, lo), hi); }

// Sobel written from its definition, one pixel at a time.
void sobelRef(const Mat& m, i32 x, i32 y, i32* gx, i32* gy) {
    // Taps outside the image read the nearest edge pixel, so a 1x1 image has zero gradient in both
    // directions.
    auto p = [&](i32 xx, i32 yy) {
        return static_cast<i32>(px(m, clampI(xx, 0, m.cols - 1), clampI(yy, 0, m.rows - 1)));
    };
    auto s = [&](i32 xx) { return p(xx, y - 1) + 2 * p(xx, y) + p(xx, y + 1); };
    auto d = [&](i32 xx) { return p(xx, y + 1) - p(xx, y - 1); };
    *gx = s(x + 1) - s(x - 1);
    *gy = d(x - 1) + 2 * d(x) + d(x + 1);
}

Mat padRef(const Mat& b) {
    // Sixteen pixels are added on each side, so b(x, y) sits at p(x + 16, y + 16). For b 5 wide,
    // columns 0..15 repeat its column 0, 16..20 are the image and 21..36 repeat its column 4.
    Mat p = greyMat(b.cols + 32, b.rows + 32);
    for (i32 y = 0; y < p.rows; ++y)
        for (i32 x = 0; x < p.cols; ++x)
            px(p, x, y) = px(b, clampI(x - 16, 0, b.cols - 1), clampI(y - 16, 0, b.rows - 1));
    return p;
}

// Mean-normalised difference in double, straight from the definition.
void ssdRef(const Mat& a, const Mat& p, const Mat* ix, const Mat* iy, i32 ax, i32 ay, i32 ps,
            double x, double y, double gx, double gy, double* ssd, double* bx, double* by) {
    // x and y are positions in the padded image, while ax and ay index the unpadded reference. The
    // blend reads one column and one row past the patch, so p must hold x0 + ps and y0 + ps even
    // when the fraction is 0.
    const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
    double sd = 0, sq = 0, sx = 0, sy = 0;
    for (i32 l = 0; l < ps; ++l)
        for (i32 k = 0; k < ps; ++k) {
            const i32 X = static_cast<i32>(x0) + k, Y = static_cast<i32>(y0) + l;
            const double w = (1 - fx) * (1 - fy) * px(p, X, Y) + fx * (1 - fy) * px(p, X + 1, Y) +
                             (1 - fx) * fy * px(p, X, Y + 1) + fx * fy * px(p, X + 1, Y + 1);
            const double d = w - px(a, ax + k, ay + l);
            sd += d;
            sq += d * d;
            // Without gradient images only the cost is computed; ix and iy must be given together.
            if (ix) {
                sx += rowOf<i16>(*ix, ay + l)[ax + k] * d;
                sy += rowOf<i16>(*iy, ay + l)[ax + k] * d;
            }
        }
    // Taking off sd * sd / n removes the mean difference, so a plain brightness offset costs
    // nothing: d = 5 over 64 pixels gives 1600 - 320 * 320 / 64 = 0.
    const double n = ps * ps;
    *ssd = sq - sd * sd / n;
    // When gx is the patch's sum of ix, this equals the sum of ix * (d - mean d), which gives the
    // mean correction without a second pass over the pixels.
    if (bx) *bx = sx - gx * sd / n;
    if (by) *by = sy - gy * sd / n;
}

}  // namespace

TEST(DisGradients, SobelMatchesDefinitionBothPaths) {
    // The widths run from a single pixel, where both neighbours are clamped, to rows of 17 and 33
    // that leave one pixel over after blocks of 8 or 16.
    const i32 sizes[][2] = {{1, 1}, {2, 3}, {9, 4}, {10, 2}, {17, 5}, {33, 7}, {64, 9}};
    for (const auto& sz : sizes) {
        for (u32 seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1] << " seed " << seed);
            Mat img = greyMat(sz[0], sz[1]);
            fillRandom(img, seed);
            if (seed == 3)  // extremes: 0/255 checkerboard
                for (i32 y = 0; y < img.rows; ++y)
                    for (i32 x = 0; x < img.cols; ++x) px(img, x, y) = ((x + y) & 1) ? 255 : 0;
            Mat gx0, gy0, gx1, gy1;
            // A Sobel sum of bytes is at most 4 * 255 = 1020 in size, so 16 bits hold it and the
            // comparison with the integer reference is exact.
            gx0.create(sz[1], sz[0], kDisS16C1);
            gy0.create(sz[1], sz[0], kDisS16C1);
            gx1.create(sz[1], sz[0], kDisS16C1);
            gy1.create(sz[1], sz[0], kDisS16C1);
            disComputeGradients(img, gx0, gy0, 0);
            disComputeGradients(img, gx1, gy1, 1);
            for (i32 y = 0; y < img.rows; ++y)
                for (i32 x = 0; x < img.cols; ++x) {
                    i32 ex, ey;
                    sobelRef(img, x, y, &ex, &ey);
                    ASSERT_EQ(rowOf<i16>(gx0, y)[x], ex) << x << "," << y;
                    ASSERT_EQ(rowOf<i16>(gy0, y)[x], ey) << x << "," << y;
                    ASSERT_EQ(rowOf<i16>(gx1, y)[x], ex) << x << "," << y;
                    ASSERT_EQ(rowOf<i16>(gy1, y)[x], ey) << x << "," << y;
                }
        }
    }
}

TEST(DisPad, BorderRepeatsNearestEdgePixel) {
    // In the 1x1 case the single pixel must fill the whole 33x33 result.
    for (const auto& sz : {std::make_pair(1, 1), std::make_pair(5, 3), std::make_pair(40, 21)}) {
        Mat b = greyMat(sz.first, sz.second);
        fillRandom(b, 7);
        Mat p;
        p.create(sz.second + 32, sz.first + 32, ZEB_8UC1);
        disPadImage(b, p);
        const Mat ref = padRef(b);
        // Only p.cols bytes are compared, because a row's step may be larger and the bytes beyond
        // the last pixel carry no result.
        for (i32 y = 0; y < p.rows; ++y)
            ASSERT_EQ(0, std::memcmp(rowOf<u8>(p, y), rowOf<u8>(ref, y), p.cols)) << y;
    }
}

TEST(DisPatchData, HessianInRunsOfEightBothPaths) {
    // Patch 12 is the uneven case: each of its rows splits into a run of eight and a run of four.
    for (i32 ps : {8, 12, 16}) {
        SCOPED_TRACE(ps);
        const i32 w = 40, h = 37;
        Mat img = greyMat(w, h);
        fillRandom(img, 11 + ps);
        Mat gx, gy;
        gx.create(h, w, kDisS16C1);
        gy.create(h, w, kDisS16C1);
        disComputeGradients(img, gx, gy, 0);
        // A step of 3 makes patches overlap and start at columns that are not multiples of 4 or 8,
        // so the vector path has to load from unaligned positions.
        const i32 s = 3, nx = disGridCount(w, ps, s), ny = disGridCount(h, ps, s);
        Mat h0, s0, h1, s1;
        h0.create(ny, nx, kDisF32C3);
        h1.create(ny, nx, kDisF32C3);
        s0.create(ny, nx, kDisF32C2);
        s1.create(ny, nx, kDisF32C2);
        disPatchPrecompute(gx, gy, ps, s, h0, s0, 0);
        disPatchPrecompute(gx, gy, ps, s, h1, s1, 1);
        for (i32 j = 0; j < ny; ++j)
            for (i32 i = 0; i < nx; ++i) {
                // Reference: integer runs of at most eight, each added to a float sum.
                float sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0;
                for (i32 l = 0; l < ps; ++l)
                    for (i32 k0 = 0; k0 < ps; k0 += 8) {
                        // A run's total is exact: 8 * 1020 * 1020 = 8323200 is below 2^24, so
                        // turning it into a float loses nothing. Rounding starts only in the float
                        // sums across runs, which is why the run length and the order of the runs
                        // are part of the expected bits.
                        i64 rxx = 0, rxy = 0, ryy = 0, rx = 0, ry = 0;
                        for (i32 k = k0; k < std::min(k0 + 8, ps); ++k) {
                            const i64 a = rowOf<i16>(gx, j * s + l)[i * s + k];
                            const i64 b = rowOf<i16>(gy, j * s + l)[i * s + k];
                            rxx += a * a, rxy += a * b, ryy += b * b, rx += a, ry += b;
                        }
                        sxx += static_cast<float>(rxx), sxy += static_cast<float>(rxy);
                        syy += static_cast<float>(ryy), sx += static_cast<float>(rx);
                        sy += static_cast<float>(ry);
                    }
                const float det = sxx * syy - sxy * sxy;
                // A determinant near zero would give a huge or infinite reciprocal, so below 0.001
                // a fixed value stands in for it.
                const float r = std::fabs(det) < 0.001f ? 999.99994f : 1.0f / det;
                // The first three values are the inverse of the symmetric matrix (sxx, sxy; sxy,
                // syy), stored as its xx, xy and yy entries. The diagonal entries therefore swap
                // places: syy comes first. The last two are the plain gradient sums.
                const float expect[5] = {syy * r, -sxy * r, sxx * r, sx, sy};
                const float* g0 = rowOf<float>(h0, j) + 3 * i;
                const float* g1 = rowOf<float>(h1, j) + 3 * i;
                const float* t0 = rowOf<float>(s0, j) + 2 * i;
                const float* t1 = rowOf<float>(s1, j) + 2 * i;
                for (i32 c = 0; c < 3; ++c) {
                    ASSERT_TRUE(sameBits(g0[c], expect[c])) << i << "," << j << " c" << c;
                    ASSERT_TRUE(sameBits(g1[c], expect[c])) << i << "," << j << " c" << c;
                }
                for (i32 c = 0; c < 2; ++c) {
                    ASSERT_TRUE(sameBits(t0[c], expect[3 + c]));
                    ASSERT_TRUE(sameBits(t1[c], expect[3 + c]));
                }
            }
    }
}

TEST(DisPatchData, TexturelessPatchGetsTheCappedReciprocal) {
    std::vector<i16> zeros(16 * 16, 0);
    float hess[3], sums[2];
    disPatchHessian(zeros.data(), zeros.data(), 16, 8, 1, hess, sums);
    // The products are zero whatever the reciprocal is. The middle entry may come out as -0.0f,
    // which EXPECT_EQ accepts as equal to 0.
    EXPECT_EQ(hess[0], 0.0f);
    EXPECT_EQ(hess[1], 0.0f);
    EXPECT_EQ(hess[2], 0.0f);
    // A constant gradient along x only: det = 0, r = 999.99994.
    std::vector<i16> ones(16 * 16, 1);
    disPatchHessian(ones.data(), zeros.data(), 16, 8, 1, hess, sums);
    // With sxx = 64 and sxy = syy = 0, only the third entry, sxx * r, is non-zero.
    EXPECT_EQ(hess[2], 64.0f * 999.99994f);
    EXPECT_EQ(sums[0], 64.0f);
    EXPECT_EQ(sums[1], 0.0f);
}

TEST(DisSsd, BothPathsAgreeAndMatchTheDefinition) {
    const i32 w = 48, h = 40;
    Mat a = greyMat(w, h), b = greyMat(w, h);
    // Unrelated images give large differences, so the sums get well away from zero and their
    // rounding matters.
    fillRandom(a, 3);
    fillTexture(b, 0.4);
    Mat p;
    p.create(h + 32, w + 32, ZEB_8UC1);
    disPadImage(b, p);
    Mat gx, gy;
    gx.create(h, w, kDisS16C1);
    gy.create(h, w, kDisS16C1);
    disComputeGradients(a, gx, gy, 1);
    // The kernels take i16 pointers, so the gradient step goes in as elements, not as the bytes
    // Mat stores.
    const size_t gStep = gx.step / sizeof(i16);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> flow(-30.f, 30.f);
    for (i32 ps : {8, 12, 16}) {
        for (i32 t = 0; t < 200; ++t) {
            // The range includes w - ps, the last column where a whole patch fits: 0..40 for patch
            // 8 in a width of 48.
            const i32 ax = static_cast<i32>(rng() % (w - ps + 1));
            const i32 ay = static_cast<i32>(rng() % (h - ps + 1));
            // Far flows reach the clamp on both sides.
            const float x1 = disSearchPos(ax, flow(rng), ps, w),
                        y1 = disSearchPos(ay, flow(rng), ps, h);
            // A second, independent position, because disWarpedSsd scores two candidates in one
            // call and must not mix their sums.
            const float x2 = disSearchPos(ax, flow(rng), ps, w),
                        y2 = disSearchPos(ay, flow(rng), ps, h);
            float s10, s20, s11, s21;
            disWarpedSsd(a.data, a.step, p.data, p.step, ax, ay, ps, x1, y1, x2, y2, &s10, &s20, 0);
            disWarpedSsd(a.data, a.step, p.data, p.step, ax, ay, ps, x1, y1, x2, y2, &s11, &s21, 1);
            ASSERT_TRUE(sameBits(s10, s11)) << ps << " " << t;
            ASSERT_TRUE(sameBits(s20, s21)) << ps << " " << t;
            float m0[3], m1[3];
            // The gradient sums are plain inputs to the kernel, so made-up values will do: gxs
            // runs over 0..78 and gys over -36..0. Using zero for both would hide a mistake in the
            // mean correction.
            const float gxs = static_cast<float>(t % 7) * 13.f,
                        gys = -static_cast<float>(t % 5) * 9.f;
            const i16* ix = reinterpret_cast<const i16*>(gx.data);
            const i16* iy = reinterpret_cast<const i16*>(gy.data);
            disWarpedSsdMean(a.data, a.step, p.data, p.step, ix, iy, gStep, ax, ay, ps, x1, y1, gxs,
                             gys, &m0[0], &m0[1], &m0[2], 0);
            disWarpedSsdMean(a.data, a.step, p.data, p.step, ix, iy, gStep, ax, ay, ps, x1, y1, gxs,
                             gys, &m1[0], &m1[1], &m1[2], 1);
            for (i32 c = 0; c < 3; ++c) ASSERT_TRUE(sameBits(m0[c], m1[c])) << ps << " " << t;
            // The cost must have the same bits in both kernels at the same position.
            EXPECT_TRUE(sameBits(m0[0], s10));
            double rs, rbx, rby;
            ssdRef(a, p, &gx, &gy, ax, ay, ps, x1, y1, gxs, gys, &rs, &rbx, &rby);
            // The tolerance is relative with a fixed floor of 1e-3 * 1e4 = 10, since the cost is a
            // difference of two large float sums and can be small while their rounding error is
            // not.
            EXPECT_NEAR(m0[0], rs, 1e-3 * (std::fabs(rs) + 1e4));
            EXPECT_NEAR(m0[1], rbx, 1e-3 * (std::fabs(rbx) + 1e5));
            EXPECT_NEAR(m0[2], rby, 1e-3 * (std::fabs(rby) + 1e5));
        }
    }
}

TEST(DisSsd, SearchPositionsStayInsideThePaddedTarget) {
    // Clamp ends for patch 8: [9, 15 + size]; flows past the image never leave it.
    EXPECT_EQ(disSearchPos(0, -100.f, 8, 20), 9.f);
    // At the upper end, 15 + 20 = 35, a patch of 8 reads columns 35..43 with its blend column,
    // inside the 52 of the padded row.
    EXPECT_EQ(disSearchPos(4, 1e9f, 8, 20), 35.f);
    // Inside the range the position is pixel + flow + 16: 4 - 0.25 + 16 = 19.75.
    EXPECT_EQ(disSearchPos(4, -0.25f, 8, 20), 19.75f);
    // A NaN flow must land on the lower end, which is 17 - 16 = 1 for patch 16 just as it is 17 -
    // 8 = 9 for patch 8. Left as NaN it would have no valid conversion to a pixel index.
    EXPECT_EQ(disSearchPos(0, std::nanf(""), 16, 20), 1.f);
    // A patch whose flow points left of the image reads the repeated edge: the
    // corner floors to the column below (9.5 -> 9, not toward zero).
    const i32 w = 20, h = 20, ps = 8;
    Mat a = greyMat(w, h), b = greyMat(w, h);
    fillTexture(a, 0.0);
    fillTexture(b, 1.0);
    Mat p;
    p.create(h + 32, w + 32, ZEB_8UC1);
    disPadImage(b, p);
    const float x = disSearchPos(0, -6.5f, ps, w);  // 9.5 in the padded copy, -6.5 in B
    float s, s2;
    // Row 16 of the padded copy is row 0 of b, so only the horizontal position has a fraction
    // here.
    disWarpedSsd(a.data, a.step, p.data, p.step, 0, 0, ps, x, 16.f, x, 16.f, &s, &s2, 1);
    double ref;
    // The reference pads b with padRef, so the expected value does not depend on disPadImage.
    ssdRef(a, padRef(b), nullptr, nullptr, 0, 0, ps, 9.5, 16.0, 0, 0, &ref, nullptr, nullptr);
    EXPECT_NEAR(s, ref, 1e-2);
}

TEST(DisPropagation, TiesKeepTheNeighbourAndBetterCandidatesWin) {
    // Reference and target equal: flow 0 is exact, any other candidate is worse.
    const i32 w = 40, h = 12, ps = 8, s = 4;
    Mat a = greyMat(w, h);
    fillTexture(a, 0.3);
    Mat p;
    p.create(h + 32, w + 32, ZEB_8UC1);
    disPadImage(a, p);
    const i32 nx = disGridCount(w, ps, s), ny = disGridCount(h, ps, s);
    Mat dense, grid;
    dense.create(h, w, kDisF32C2);
    grid.create(ny, nx, kDisF32C2);
    // Dense flow 0 except at the centre of patch column 0, which gets (3, 0).
    dense.setZero();
    // The centre column is 8 / 2 = 4, so this writes float 8 of each row, the u of pixel 4. Patch
    // 1 has its centre at column 8 and still starts from zero flow.
    for (i32 y = 0; y < h; ++y) rowOf<float>(dense, y)[2 * (ps / 2)] = 3.f;
    disSpatialPropagate(a.data, a.step, p.data, p.step, w, h, dense, grid, nx, ny, ps, s, 16, 1);
    for (i32 j = 0; j < ny; ++j) {
        EXPECT_EQ(rowOf<float>(grid, j)[0], 3.f);  // the first patch takes the dense flow
        // Patch 1 is offered (3, 0) by its left neighbour but its own zero flow has cost 0, so the
        // 3 must not travel along the row.
        for (i32 i = 1; i < nx; ++i) EXPECT_EQ(rowOf<float>(grid, j)[2 * i], 0.f);  // 0 beats (3,0)
    }
    // Right to left: patch 0 takes its neighbour's exact 0.
    disPropagateRows(a.data, a.step, p.data, p.step, w, h, grid, nx, ny, ps, s, 16, 1);
    // The 3 left in patch 0 by the first pass now loses to the neighbour on its right.
    for (i32 j = 0; j < ny; ++j) EXPECT_EQ(rowOf<float>(grid, j)[0], 0.f);
    // A uniform image: every candidate ties, the neighbour's flow is kept.
    Mat flat = greyMat(w, h);
    // Target and reference are equal everywhere, so each candidate costs exactly 0 at each
    // position, the clamped ones included.
    std::memset(flat.data, 90, flat.step * h);
    Mat pf;
    pf.create(h + 32, w + 32, ZEB_8UC1);
    disPadImage(flat, pf);
    // Each pixel gets its own column as u, which makes the source of a patch's flow visible in the
    // result.
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) rowOf<float>(dense, y)[2 * x] = static_cast<float>(x);
    disSpatialPropagate(flat.data, flat.step, pf.data, pf.step, w, h, dense, grid, nx, ny, ps, s,
                        16, 1);
    // Patch 0 takes 4 from its centre and ties carry that 4 along the row. If ties went to a
    // patch's own flow, patch 3 would hold its centre column, 3 * 4 + 4 = 16.
    for (i32 i = 0; i < nx; ++i) EXPECT_EQ(rowOf<float>(grid, 0)[2 * i], ps / 2.f);
}

TEST(DisRefine, RecoversAShiftAndDiscardsRunaways) {
    const i32 w = 64, h = 48, ps = 8, s = 4;
    Mat a = greyMat(w, h), b = greyMat(w, h);
    fillTexture(a, 0.0);
    // b(x, y) = a(x - 1, y): the flow from a to b is (+1, 0).
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) px(b, x, y) = px(a, std::max(x - 1, 0), y);
    Mat p, gx, gy;
    p.create(h + 32, w + 32, ZEB_8UC1);
    disPadImage(b, p);
    gx.create(h, w, kDisS16C1);
    gy.create(h, w, kDisS16C1);
    // Gradients come from a, the fixed image, so the patch matrices are computed once and hold for
    // each iteration while only the position in b moves.
    disComputeGradients(a, gx, gy, 1);
    const i32 nx = disGridCount(w, ps, s), ny = disGridCount(h, ps, s);
    Mat hs, gs, grid;
    hs.create(ny, nx, kDisF32C3);
    gs.create(ny, nx, kDisF32C2);
    grid.create(ny, nx, kDisF32C2);
    disPatchPrecompute(gx, gy, ps, s, hs, gs, 1);
    const i16* ix = reinterpret_cast<const i16*>(gx.data);
    const i16* iy = reinterpret_cast<const i16*>(gy.data);
    const size_t gStep = gx.step / sizeof(i16);
    // One iteration: exactly one step from the start flow.
    grid.setZero();
    // An iteration argument of 3 gives the single step rebuilt below, and the 1 used further down
    // gives none.
    disRefinePatches(a.data, a.step, p.data, p.step, ix, iy, gStep, w, h, hs, gs, grid, nx, ny, ps,
                     s, 16, 3, 1);
    for (i32 j = 0; j < ny; ++j)
        for (i32 i = 0; i < nx; ++i) {
            float ssd, bx, by;
            const float* hh = rowOf<float>(hs, j) + 3 * i;
            const float* gg = rowOf<float>(gs, j) + 2 * i;
            // The step is rebuilt from the scalar cost kernel while the refinement above ran on
            // the vector path, so this also ties the two together bit for bit.
            disWarpedSsdMean(a.data, a.step, p.data, p.step, ix, iy, gStep, i * s, j * s, ps,
                             disSearchPos(i * s, 0.f, ps, w), disSearchPos(j * s, 0.f, ps, h),
                             gg[0], gg[1], &ssd, &bx, &by, 0);
            float u = 0.f, v = 0.f;
            // Both components use the same bx and by, taken at the start position; the inverse
            // matrix times that vector is subtracted. The order of the float operations has to
            // match the kernel for the bits to agree.
            u -= hh[0] * bx + hh[1] * by;
            v -= hh[1] * bx + hh[2] * by;
            // A flow that ends more than 8 pixels from its start (8 * 8 = 64) is dropped and the
            // start, here zero, comes back. A distance of exactly 8 is kept.
            if (u * u + v * v > 64.f) u = v = 0.f;
            ASSERT_TRUE(sameBits(rowOf<float>(grid, j)[2 * i], u)) << i << "," << j;
            ASSERT_TRUE(sameBits(rowOf<float>(grid, j)[2 * i + 1], v)) << i << "," << j;
        }
    // More iterations move the patches on toward the shift.
    auto meanErr = [&]() {
        double err = 0;
        i32 n = 0;
        // The outer ring of patches is left out, since b repeats a's first column there and
        // patches at the border can see clamped pixels.
        for (i32 j = 1; j < ny - 1; ++j)
            for (i32 i = 1; i < nx - 1; ++i, ++n)
                err += std::hypot(rowOf<float>(grid, j)[2 * i] - 1.0,
                                  rowOf<float>(grid, j)[2 * i + 1]);
        return err / n;
    };
    // Zero flow is off by exactly 1 pixel, so the first run must already do better than leaving
    // the grid alone.
    double last = 1.0;
    for (i32 it : {4, 20, 200}) {
        // Each run starts again from zero, so the errors compare iteration counts and not
        // accumulated work.
        grid.setZero();
        disRefinePatches(a.data, a.step, p.data, p.step, ix, iy, gStep, w, h, hs, gs, grid, nx, ny,
                         ps, s, 16, it, 1);
        const double e = meanErr();
        EXPECT_LT(e, last) << it;
        last = e;
    }
    EXPECT_LT(last, 0.3);
    // Zero iterations change nothing.
    grid.setZero();
    disRefinePatches(a.data, a.step, p.data, p.step, ix, iy, gStep, w, h, hs, gs, grid, nx, ny, ps,
                     s, 16, 1, 1);
    for (i32 j = 0; j < ny; ++j)
        for (i32 i = 0; i < 2 * nx; ++i) EXPECT_EQ(rowOf<float>(grid, j)[i], 0.f);
    // A huge inverse Hessian throws every step far: each patch keeps its start.
    Mat big;
    big.create(ny, nx, kDisF32C3);
    // Element 1 of each triple is the off-diagonal entry; leaving it at zero makes u and v step
    // independently.
    for (i32 j = 0; j < ny; ++j)
        for (i32 i = 0; i < 3 * nx; ++i) rowOf<float>(big, j)[i] = (i % 3 == 1) ? 0.f : 1e3f;
    // The start is 0.5 and not 0, so putting a patch back to its start can be told apart from
    // clearing it.
    for (i32 j = 0; j < ny; ++j)
        for (i32 i = 0; i < 2 * nx; ++i) rowOf<float>(grid, j)[i] = 0.5f;
    disRefinePatches(a.data, a.step, p.data, p.step, ix, iy, gStep, w, h, big, gs, grid, nx, ny, ps,
                     s, 16, 10, 1);
    for (i32 j = 0; j < ny; ++j)
        for (i32 i = 0; i < 2 * nx; ++i) EXPECT_EQ(rowOf<float>(grid, j)[i], 0.5f);
}

TEST(DisDensify, ExactMatchesGiveThePlainMeanAndEdgesUseTheLastPatch) {
    const i32 w = 21, h = 13, ps = 8, s = 4;
    Mat a = greyMat(w, h);
    std::memset(a.data, 77, a.step * h);  // every sample matches: all weights 1
    const i32 nx = disGridCount(w, ps, s), ny = disGridCount(h, ps, s);  // 4 x 2
    ASSERT_EQ(nx, 4);
    ASSERT_EQ(ny, 2);
    Mat grid, dense;
    grid.create(ny, nx, kDisF32C2);
    dense.create(h, w, kDisF32C2);
    for (i32 j = 0; j < ny; ++j)
        for (i32 i = 0; i < nx; ++i) {
            // u names the patch column and v the patch row, so a wrong set of contributing patches
            // changes the mean.
            rowOf<float>(grid, j)[2 * i] = static_cast<float>(i);
            rowOf<float>(grid, j)[2 * i + 1] = -100.f * j;  // far outside: the sample is clamped
        }
    disDensify(grid, a, a, w, h, dense, s, ps, nx, ny, 1);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            // The first patch covering x is the smallest i with i * s + ps > x, and the last is x
            // / s. For x = 9 that gives (9 - 8 + 4) / 4 = 1 and 9 / 4 = 2, the patches over
            // columns 4..11 and 8..15.
            const i32 i0 = std::max(0, (x - ps + s) >= 0 ? (x - ps + s) / s : 0);
            const i32 i1 = std::min(x / s, nx - 1);
            const i32 j0 = std::max(0, (y - ps + s) >= 0 ? (y - ps + s) / s : 0);
            const i32 j1 = std::min(y / s, ny - 1);
            // Past the last patch the range would be empty: x = 20 gives i0 = 4 and i1 = 3. Taking
            // the smaller as the start leaves patch 3 alone and keeps n above zero.
            const i32 a0 = std::min(i0, i1), b0 = std::min(j0, j1);
            double mu = 0, mv = 0;
            i32 n = 0;
            for (i32 j = b0; j <= j1; ++j)
                for (i32 i = a0; i <= i1; ++i) mu += i, mv += -100.0 * j, ++n;
            ASSERT_NEAR(rowOf<float>(dense, y)[2 * x], mu / n, 1e-5) << x << "," << y;
            // v reaches 100 in size, so its float rounding error is larger than that of u and the
            // limit is wider.
            ASSERT_NEAR(rowOf<float>(dense, y)[2 * x + 1], mv / n, 1e-4) << x << "," << y;
        }
    // Pixel 20 lies right of the last patch (columns 12..19): it takes patch 3 alone.
    EXPECT_EQ(rowOf<float>(dense, 0)[2 * 20], 3.f);
}

TEST(DisDensify, NoPatchesGiveZeroFlow) {
    Mat a = greyMat(6, 5), dense;
    std::memset(a.data, 1, a.step * 5);
    dense.create(5, 6, kDisF32C2);
    // Filled with 9 first, so a pixel the kernel fails to write shows up.
    for (i32 y = 0; y < 5; ++y)
        for (i32 x = 0; x < 12; ++x) rowOf<float>(dense, y)[x] = 9.f;
    Mat grid;
    // The 6x5 image is smaller than the patch of 8 in both directions, and grid is passed without
    // ever being created, so it must not be read.
    disDensify(grid, a, a, 6, 5, dense, 4, 8, disGridCount(6, 8, 4), disGridCount(5, 8, 4), 1);
    for (i32 y = 0; y < 5; ++y)
        for (i32 x = 0; x < 12; ++x) EXPECT_EQ(rowOf<float>(dense, y)[x], 0.f);
}

TEST(DisUpsample, ConstantFlowDoublesAndResizersMatchTheMapping) {
    Mat coarse, fine;
    coarse.create(5, 7, kDisF32C2);
    fine.create(10, 14, kDisF32C2);
    for (i32 y = 0; y < 5; ++y)
        for (i32 x = 0; x < 7; ++x)
            rowOf<float>(coarse, y)[2 * x] = 1.f, rowOf<float>(coarse, y)[2 * x + 1] = -2.f;
    disUpsampleFlow(coarse, fine);
    for (i32 y = 0; y < 10; ++y)
        for (i32 x = 0; x < 14; ++x) {
            // The flow is measured in pixels, so its values double along with the image size.
            ASSERT_EQ(rowOf<float>(fine, y)[2 * x], 2.f);
            ASSERT_EQ(rowOf<float>(fine, y)[2 * x + 1], -4.f);
        }
    // 8-bit resize, odd ratios both ways, truncated toward zero.
    for (const auto& sz : {std::make_tuple(13, 9, 6, 4), std::make_tuple(7, 5, 15, 11),
                           std::make_tuple(641, 3, 320, 2)}) {
        const i32 ws = std::get<0>(sz), hs = std::get<1>(sz), wd = std::get<2>(sz),
                  hd = std::get<3>(sz);
        Mat src = greyMat(ws, hs), dst = greyMat(wd, hd);
        fillRandom(src, static_cast<u32>(ws));
        disResizeU8(src, dst);
        for (i32 y = 0; y < hd; ++y)
            for (i32 x = 0; x < wd; ++x) {
                // The mapping in single precision, as the rule states it.
                auto tap = [](i32 d, i32 ns, i32 nd, i32* i0, float* f) {
                    // The mapping lines up pixel centres. Going from 7 to 15, pixel 0 maps to
                    // -0.27 and is clamped to index 0 with fraction 0; pixel 14 maps to 6.27 and
                    // is clamped to index 5 with fraction 1, so index + 1 stays in the row. The
                    // source needs at least two pixels in each direction.
                    const float X = static_cast<float>(ns) / static_cast<float>(nd) * (d + 0.5f) -
                                    0.5f;
                    *i0 = std::min(std::max(static_cast<i32>(std::floor(X)), 0), ns - 2);
                    *f = std::min(std::max(X - static_cast<float>(*i0), 0.0f), 1.0f);
                };
                i32 x0, y0;
                float fx, fy;
                tap(x, ws, wd, &x0, &fx);
                tap(y, hs, hd, &y0, &fy);
                // Rows are blended first and columns second. The result is truncated, so a
                // last-bit difference from another order could move a pixel by 1.
                const float l = px(src, x0, y0) * (1 - fy) + px(src, x0, y0 + 1) * fy;
                const float r = px(src, x0 + 1, y0) * (1 - fy) + px(src, x0 + 1, y0 + 1) * fy;
                const i32 got = px(dst, x, y), want = static_cast<i32>(l * (1 - fx) + r * fx);
                ASSERT_EQ(got, want) << x << "," << y;
            }
    }
}

TEST(DisSplit, GroupsOfFourCoverEveryWidth) {
    // Widths 1 to 11 give each remainder after groups of four, with zero, one and two full groups
    // before it.
    for (i32 w = 1; w <= 11; ++w) {
        Mat d, u, v;
        d.create(2, w, kDisF32C2);
        u.create(2, w, ZEB_32FC1);
        v.create(2, w, ZEB_32FC1);
        for (i32 y = 0; y < 2; ++y)
            for (i32 x = 0; x < w; ++x)
                rowOf<float>(d, y)[2 * x] = x + 10.f * y, rowOf<float>(d, y)[2 * x + 1] = -x - 0.5f;
        disSplitFlow(d, u, v);
        for (i32 y = 0; y < 2; ++y)
            for (i32 x = 0; x < w; ++x) {
                EXPECT_EQ(rowOf<float>(u, y)[x], x + 10.f * y);
                EXPECT_EQ(rowOf<float>(v, y)[x], -x - 0.5f);
            }
    }
}

TEST(DisDensify, VectorPathGivesTheScalarBits) {
    struct Case {
        i32 w, h, p, s;
    };
    // The first case is narrower than its patch, and the last has a step of 3 that does not divide
    // the patch of 8, so the number of patches over a pixel varies.
    const Case cases[] = {{5, 9, 8, 2},    {21, 13, 8, 4},  {64, 20, 8, 4},
                          {37, 30, 12, 4}, {50, 17, 16, 2}, {33, 33, 8, 3}};
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> flow(-12.f, 12.f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " p" << c.p << " s" << c.s);
        Mat a = greyMat(c.w, c.h), b = greyMat(c.w, c.h);
        fillTexture(a, 0.2);
        // A random target makes the match errors, and so the weights, differ from patch to patch.
        fillRandom(b, static_cast<u32>(c.w));
        const i32 nx = disGridCount(c.w, c.p, c.s), ny = disGridCount(c.h, c.p, c.s);
        Mat grid, d0, d1;
        grid.create(ny, nx, kDisF32C2);
        d0.create(c.h, c.w, kDisF32C2);
        d1.create(c.h, c.w, kDisF32C2);
        // The -0.0f entries are there because the byte comparison below sees the sign of a zero,
        // which a numeric one would miss.
        for (i32 j = 0; j < ny; ++j)
            for (i32 i = 0; i < 2 * nx; ++i)
                rowOf<float>(grid, j)[i] = (i % 7 == 3) ? -0.0f : flow(rng);
        disDensify(grid, a, b, c.w, c.h, d0, c.s, c.p, nx, ny, 0);
        disDensify(grid, a, b, c.w, c.h, d1, c.s, c.p, nx, ny, 1);
        // A pixel is two floats, so a row holds 8 * w bytes of results.
        for (i32 y = 0; y < c.h; ++y)
            ASSERT_EQ(0, std::memcmp(rowOf<float>(d0, y), rowOf<float>(d1, y), 8 * c.w)) << y;
    }
}

TEST(DisRefine, VectorPathGivesTheScalarBits) {
    for (i32 ps : {8, 12, 16}) {
        SCOPED_TRACE(ps);
        const i32 w = 72, h = 56, s = 4;
        Mat a = greyMat(w, h), b = greyMat(w, h);
        fillTexture(a, 0.0);
        fillTexture(b, 0.6);
        Mat p, gx, gy;
        p.create(h + 32, w + 32, ZEB_8UC1);
        disPadImage(b, p);
        gx.create(h, w, kDisS16C1);
        gy.create(h, w, kDisS16C1);
        disComputeGradients(a, gx, gy, 1);
        const i32 nx = disGridCount(w, ps, s), ny = disGridCount(h, ps, s);
        // The grid is refined in place, so each path needs its own copy.
        Mat hs, gs, g0, g1;
        hs.create(ny, nx, kDisF32C3);
        gs.create(ny, nx, kDisF32C2);
        g0.create(ny, nx, kDisF32C2);
        g1.create(ny, nx, kDisF32C2);
        disPatchPrecompute(gx, gy, ps, s, hs, gs, 1);
        std::mt19937 rng(static_cast<u32>(ps));
        std::uniform_real_distribution<float> flow(-20.f, 20.f);  // some reach the clamps
        // Both grids get the same random number through one chained assignment; two separate draws
        // would start them apart.
        for (i32 j = 0; j < ny; ++j)
            for (i32 i = 0; i < 2 * nx; ++i)
                rowOf<float>(g0, j)[i] = rowOf<float>(g1, j)[i] = flow(rng);
        const i16* ix = reinterpret_cast<const i16*>(gx.data);
        const i16* iy = reinterpret_cast<const i16*>(gy.data);
        const size_t gStep = gx.step / sizeof(i16);
        disRefinePatches(a.data, a.step, p.data, p.step, ix, iy, gStep, w, h, hs, gs, g0, nx, ny,
                         ps, s, 16, 10, 0);
        disRefinePatches(a.data, a.step, p.data, p.step, ix, iy, gStep, w, h, hs, gs, g1, nx, ny,
                         ps, s, 16, 10, 1);
        // Any difference in a step would feed the next position, so equal bytes after several
        // iterations also cover the steps in between.
        for (i32 j = 0; j < ny; ++j)
            ASSERT_EQ(0, std::memcmp(rowOf<float>(g0, j), rowOf<float>(g1, j), 8 * nx)) << j;
    }
}

TEST(DisUpsample, VaryingFlowFollowsTheMapping) {
    for (const auto& sz : {std::make_tuple(7, 5, 14, 10), std::make_tuple(150, 3, 300, 6),
                           std::make_tuple(9, 9, 17, 18)}) {
        // The 9 to 17 case is not an exact doubling: the positions follow the true size ratio
        // while the flow values are still multiplied by 2.
        const i32 wc = std::get<0>(sz), hc = std::get<1>(sz), wf = std::get<2>(sz),
                  hf = std::get<3>(sz);
        Mat coarse, fine;
        coarse.create(hc, wc, kDisF32C2);
        fine.create(hf, wf, kDisF32C2);
        // The u and v values come from neighbouring points of one sine, so swapping the two
        // components changes the result.
        for (i32 y = 0; y < hc; ++y)
            for (i32 x = 0; x < 2 * wc; ++x)
                rowOf<float>(coarse, y)[x] = std::sin(0.3f * x + y) * 5.f;
        disUpsampleFlow(coarse, fine);
        auto tap = [](i32 d, i32 ns, i32 nd, i32* i0, float* f) {
            const float X = static_cast<float>(ns) / static_cast<float>(nd) * (d + 0.5f) - 0.5f;
            *i0 = std::min(std::max(static_cast<i32>(std::floor(X)), 0), ns - 2);
            *f = std::min(std::max(X - static_cast<float>(*i0), 0.0f), 1.0f);
        };
        for (i32 y = 0; y < hf; ++y)
            for (i32 x = 0; x < wf; ++x) {
                i32 x0, y0;
                float fx, fy;
                tap(x, wc, wf, &x0, &fx);
                tap(y, hc, hf, &y0, &fy);
                for (i32 c = 0; c < 2; ++c) {
                    const float* r0 = rowOf<float>(coarse, y0);
                    // Row y0 + 1 exists because tap keeps y0 at or below hc - 2.
                    const float* r1 = rowOf<float>(coarse, y0 + 1);
                    const float l = r0[2 * x0 + c] * (1 - fy) + r1[2 * x0 + c] * fy;
                    // Adding 2 moves to the same component of the next pixel; adding 1 would mix u
                    // with v.
                    const float r = r0[2 * x0 + 2 + c] * (1 - fy) + r1[2 * x0 + 2 + c] * fy;
                    // Multiplying by 2 is exact in binary floats, so only the order of the blends
                    // decides the expected bits.
                    ASSERT_TRUE(
                        sameBits(rowOf<float>(fine, y)[2 * x + c], 2.0f * (l * (1 - fx) + r * fx)))
                        << x << "," << y << " c" << c;
                }
            }
    }
}
