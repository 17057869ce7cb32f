// Point tracker: pyramid levels and gradients, corners, the tracking of one
// point, the keep test and the shift of whole frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "capture/tracker.h"
#include "trk_fixture.h"
#include "vzbase.h"

namespace {

// Owns one tracker for the length of a scope. The destructor passes a null manager, so it suits
// only trackers created with a null manager, as in the tests that use it. An empty holder is fine,
// because trkDestroy accepts the address of a null pointer. A copy would hold the same pointer and
// destroy it a second time, so share it by reference.
struct TrackerHolder {
    PointTracker* t = nullptr;
    ~TrackerHolder() { trkDestroy(&t, nullptr); }
};

// ---------------------------------------------------------------- pyramid

TEST(TrkPyramid, LevelCountAndSizes) {
    // The sizes 120 x 120 and 121 x 120 bracket a step in the count: one more column adds a level.
    // Even a 1 x 1 frame gets two levels.
    struct Case {
        i32 w, h, levels;
    } cases[] = {
        {120, 120, 2}, {121, 120, 3}, {320, 240, 4}, {1280, 720, 5}, {356, 200, 4}, {1, 1, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(trkLevelCount(c.w, c.h), c.levels) << c.w << "x" << c.h;

    TrackerHolder h;
    // An odd size shows the rounding. Each level halves the one before and drops the remainder, so
    // 321 gives 160, 80, 40 and 241 gives 120, 60, 30. The pitch is the width rounded up to a
    // multiple of four, so only the 321 wide level has padding, with a pitch of 324.
    ASSERT_EQ(trkCreate(&h.t, 321, 241, 4, 0, 0, nullptr), 0);
    EXPECT_EQ(h.t->levels, 4);
    const i32 ws[] = {321, 160, 80, 40}, hs[] = {241, 120, 60, 30}, ps[] = {324, 160, 80, 40};
    for (int l = 0; l < 4; ++l)
        for (int p = 0; p < 2; ++p) {
            EXPECT_EQ(h.t->pyr[p].level[l]->width, ws[l]);
            EXPECT_EQ(h.t->pyr[p].level[l]->height, hs[l]);
            EXPECT_EQ(h.t->pyr[p].level[l]->pitch, ps[l]);
            EXPECT_EQ(h.t->pyr[p].gradX[l]->pitch, ps[l]);
        }
    // A new tracker has no points and asks for detection, which is why the first frame given to it
    // can only detect.
    EXPECT_EQ(h.t->redetect, 1);
    EXPECT_EQ(h.t->direction, -1);
    EXPECT_EQ(trkPointCount(h.t), 0);
}

TEST(TrkPyramid, CreateRefusesAndCleansUp) {
    // Refused arguments share one code: a null result pointer, a zero width and a size whose
    // pyramid would be too deep all give TRK_ERR_NULL. The caller's pointer stays null.
    EXPECT_EQ(trkCreate(nullptr, 320, 240, 4, 0, 0, nullptr), TRK_ERR_NULL);
    PointTracker* t = nullptr;
    EXPECT_EQ(trkCreate(&t, 0, 240, 4, 0, 0, nullptr), TRK_ERR_NULL);
    EXPECT_EQ(trkCreate(&t, 1 << 30, 1 << 30, 4, 0, 0, nullptr), TRK_ERR_NULL);  // > 8 levels
    EXPECT_EQ(t, nullptr);

    // Every allocation failing in turn: -3, nothing left behind.
    std::vector<u8> block(4 << 20);
    void* mgr = VzMemMgrCreate(block.data(), static_cast<int64_t>(block.size()));
    ASSERT_NE(mgr, nullptr);
    // The loop fails allocation 1, then 2, and so on, until a create succeeds because n lies past
    // the last allocation it makes. The bound of 200 only stops a loop that would not end.
    int failures = 0;
    for (int n = 1; n < 200; ++n) {
        VzTestFailNthAlloc(n);
        const int rc = trkCreate(&t, 320, 240, 4, 0, 0, mgr);
        // The failure is switched off before anything else runs, so that it cannot hit an
        // allocation outside the create under test.
        VzTestFailNthAlloc(0);
        if (rc == 0) {
            trkDestroy(&t, mgr);
            break;
        }
        ++failures;
        EXPECT_EQ(rc, TRK_ERR_NOMEM);
        EXPECT_EQ(t, nullptr);
        // The live count is checked after each failure, so a leak is reported with the number of
        // the allocation that caused it and not as a sum at the end.
        EXPECT_EQ(VzTestLiveCount(mgr), 0) << "failing allocation " << n;
    }
    // Guards the loop itself: if the failure hook did nothing, the first create would succeed and
    // the checks above would not have run once.
    EXPECT_GT(failures, 10);
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
    VzMemMgrDestroy(mgr);

    // Destroying through a null address, or through the address of a null pointer, is allowed and
    // does nothing that a caller must guard against.
    trkDestroy(nullptr, nullptr);
    trkDestroy(&t, nullptr);
}

// The level rule written out pixel by pixel, edges repeated.
void referenceLevel(const TrkImage* in, std::vector<i8>* gx, std::vector<i8>* gy,
                    std::vector<u8>* next) {
    const int w = in->width, h = in->height;
    // Reads a pixel with its coordinates clamped to the image, so that column -1 repeats column 0
    // and row h repeats row h - 1. In a 1 x 1 image each neighbour is the pixel itself and both
    // gradients are 0.
    auto I = [&](int x, int y) {
        x = x < 0 ? 0 : (x >= w ? w - 1 : x);
        y = y < 0 ? 0 : (y >= h ? h - 1 : y);
        return static_cast<int>(in->pixels[y * in->pitch + x]);
    };
    // The cut comes after the division by eight: 5 becomes 0 and 6 stays 6. The cast cannot
    // overflow, since the largest weighted difference is 4 x 255 = 1020, and 1020 / 8 floors to
    // 127 on one side and to -128 on the other.
    auto keep = [](int v) { return static_cast<i8>(std::abs(v) < 6 ? 0 : v); };
    gx->assign(static_cast<size_t>(w) * h, 0);
    gy->assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Weighted sums of the right and left columns, then of the bottom and top rows. Their
            // differences are divided with floor, not toward zero, and that matters at the cut:
            // -41 / 8 = -5.125 floors to -6 and is kept, while truncation would give -5 and store
            // 0.
            const int sr = I(x + 1, y - 1) + 2 * I(x + 1, y) + I(x + 1, y + 1);
            const int sl = I(x - 1, y - 1) + 2 * I(x - 1, y) + I(x - 1, y + 1);
            const int tb = I(x - 1, y + 1) + 2 * I(x, y + 1) + I(x + 1, y + 1);
            const int tt = I(x - 1, y - 1) + 2 * I(x, y - 1) + I(x + 1, y - 1);
            (*gx)[y * w + x] = keep(static_cast<int>(std::floor((sr - sl) / 8.0)));
            (*gy)[y * w + x] = keep(static_cast<int>(std::floor((tb - tt) / 8.0)));
        }
    // The next level is a 1 2 1 smoothing in both directions, sampled at the even pixels (2x, 2y).
    // The nine weights add up to 16, so the division brings the sum back to 0..255 and drops the
    // fraction. A side of one pixel gives an empty next level.
    const int nw = w / 2, nh = h / 2;
    next->assign(static_cast<size_t>(nw) * nh, 0);
    const int k[3] = {1, 2, 1};
    for (int y = 0; y < nh; ++y)
        for (int x = 0; x < nw; ++x) {
            int s = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) s += k[i + 1] * k[j + 1] * I(2 * x + i, 2 * y + j);
            (*next)[y * nw + x] = static_cast<u8>(s / 16);
        }
}

// The buffers for building one level: the input, its two gradients of the same size, the image of
// half the size, and the scratch rows. The images are made and freed with a null manager. The set
// frees them in its destructor, so it must not be copied.
struct LevelSet {
    TrkImage *in, *gx, *gy, *next;
    std::vector<u8> scratch;
    LevelSet(int w, int h) {
        in = trkImageCreate(nullptr, w, h);
        gx = trkImageCreate(nullptr, w, h);
        gy = trkImageCreate(nullptr, w, h);
        next = trkImageCreate(nullptr, w / 2, h / 2);
        // The level builders get 12 bytes of scratch for each column of the level. A buffer sized
        // for a wider level also serves the narrower ones below it.
        scratch.assign(12 * static_cast<size_t>(w), 0);
    }
    ~LevelSet() {
        for (TrkImage* im : {in, gx, gy, next}) trkImageFree(nullptr, im);
    }
};

// Fills a level with one of three patterns. Noise takes one draw a pixel from the shared
// generator, so its content depends on what was filled before. Edges jump between 0 and 255 and
// give the strongest gradients. The smooth wave stays within 68..188, with slopes on both sides of
// the cut at six.
void fillPattern(TrkImage* im, std::mt19937* rng, int kind) {
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x) {
            int v;
            if (kind == 0)
                v = static_cast<int>((*rng)() & 0xFF);  // noise
            else if (kind == 1)
                v = ((x / 3 + y / 5) & 1) ? 255 : 0;  // edges
            else
                v = 128 + static_cast<int>(60 * std::sin(x * 0.3) * std::cos(y * 0.2));  // smooth
            im->pixels[y * im->pitch + x] = static_cast<u8>(v);
        }
}

TEST(TrkPyramid, LevelsMatchTheRuleInScalarAndVectorForms) {
    std::mt19937 rng(7);
    // Widths such as 7, 8, 15, 16, 17 and 33 lie just below, at and just past multiples of eight
    // and sixteen, so both whole vector blocks and leftover columns are met.
    const int sizes[][2] = {{1, 1},   {2, 3},   {7, 5},   {8, 8},    {15, 9},   {16, 16},
                            {17, 11}, {33, 20}, {64, 48}, {101, 37}, {356, 200}};
    for (const auto& s : sizes)
        for (int kind = 0; kind < 3; ++kind) {
            // Two sets with one input: set a goes through the scalar build and set b through the
            // vector one. Both have the same size and so the same pitch, which lets a single copy
            // carry over the rows and a single offset address both.
            LevelSet a(s[0], s[1]), b(s[0], s[1]);
            fillPattern(a.in, &rng, kind);
            std::memcpy(b.in->pixels, a.in->pixels, static_cast<size_t>(a.in->pitch) * s[1]);
            std::vector<i8> rgx, rgy;
            std::vector<u8> rnext;
            referenceLevel(a.in, &rgx, &rgy, &rnext);
            // The scalar form is checked against the written rule and the vector form against the
            // scalar one, so a failure tells which of the two went wrong.
            ASSERT_EQ(trkLevelBuildScalar(a.scratch.data(), a.in, a.gx, a.gy, a.next), 0);
            ASSERT_EQ(trkLevelBuild(b.scratch.data(), b.in, b.gx, b.gy, b.next), 0);
            for (int y = 0; y < s[1]; ++y)
                for (int x = 0; x < s[0]; ++x) {
                    // Images are addressed by their pitch, the reference arrays by the plain
                    // width. The two differ wherever the width is not a multiple of four.
                    const int o = y * a.gx->pitch + x;
                    ASSERT_EQ(static_cast<i8>(a.gx->pixels[o]), rgx[y * s[0] + x])
                        << s[0] << "x" << s[1] << " kind " << kind << " at " << x << "," << y;
                    ASSERT_EQ(static_cast<i8>(a.gy->pixels[o]), rgy[y * s[0] + x]);
                    ASSERT_EQ(b.gx->pixels[o], a.gx->pixels[o]) << "vector gx " << x << "," << y;
                    ASSERT_EQ(b.gy->pixels[o], a.gy->pixels[o]) << "vector gy " << x << "," << y;
                }
            for (int y = 0; y < s[1] / 2; ++y)
                for (int x = 0; x < s[0] / 2; ++x) {
                    const int o = y * a.next->pitch + x;
                    ASSERT_EQ(a.next->pixels[o], rnext[y * (s[0] / 2) + x]);
                    ASSERT_EQ(b.next->pixels[o], a.next->pixels[o]) << "vector next " << x;
                }
        }
}

TEST(TrkPyramid, LevelFromAFrameInBandsMatchesTheLevelBuild) {
    // The frame's rows are read from its own buffer (w bytes a row, not the
    // level's pitch) and copied into the level band by band.
    std::mt19937 rng(11);
    // In the 1 x 1 case some bands are empty: the split at h / 2 | 1 gives rows 0..1 and 1..1, and
    // the thirds give 0..0 twice before 0..1. An empty band must return 0 and change nothing.
    const int sizes[][2] = {{1, 1}, {7, 5}, {17, 11}, {101, 37}, {356, 200}};
    for (const auto& s : sizes)
        for (int kind = 0; kind < 3; ++kind) {
            const int w = s[0], h = s[1];
            LevelSet ref(w, h);
            fillPattern(ref.in, &rng, kind);
            std::vector<u8> frame(static_cast<size_t>(w) * h);
            for (int y = 0; y < h; ++y)
                std::memcpy(&frame[static_cast<size_t>(y) * w], ref.in->pixels + y * ref.in->pitch,
                            w);
            ASSERT_EQ(trkLevelBuild(ref.scratch.data(), ref.in, ref.gx, ref.gy, ref.next), 0);
            // One band, a split at an odd row, three bands.
            const std::vector<std::vector<int>> splits = {{0, h},
                                                          {0, h / 2 | 1, h},
                                                          {0, h / 3, 2 * h / 3, h}};
            // Band edges cut through the filters. At height 200 the odd split is at row 101: the
            // gradient of row 100 needs row 101, and so does row 50 of the next level, which is
            // centred on row 100. Row 101 has not been copied into the level when the first band
            // is built.
            for (const auto& edges : splits) {
                // Each split gets new images, so a row that its bands fail to write cannot still
                // hold the right values from the split before.
                LevelSet b(w, h);
                for (size_t k = 0; k + 1 < edges.size(); ++k)
                    ASSERT_EQ(trkLevelBuildRowsFrom(b.scratch.data(), frame.data(), w, b.in, b.gx,
                                                    b.gy, b.next, edges[k], edges[k + 1]),
                              0);
                const char* what = edges.size() == 2 ? "one band" : "bands";
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const int o = y * ref.in->pitch + x;
                        ASSERT_EQ(b.in->pixels[o], ref.in->pixels[o])
                            << w << "x" << h << " " << what << " copy at " << x << "," << y;
                        ASSERT_EQ(b.gx->pixels[o], ref.gx->pixels[o]) << what << " gx " << x;
                        ASSERT_EQ(b.gy->pixels[o], ref.gy->pixels[o]) << what << " gy " << x;
                    }
                for (int y = 0; y < h / 2; ++y)
                    for (int x = 0; x < w / 2; ++x) {
                        const int o = y * ref.next->pitch + x;
                        ASSERT_EQ(b.next->pixels[o], ref.next->pixels[o]) << what << " next " << x;
                    }
            }
        }
    LevelSet b(16, 16);
    std::vector<u8> frame(16 * 16, 0);
    // A missing frame is refused, and so is a row length of 15 for a level 16 wide, since its rows
    // would overlap.
    EXPECT_EQ(trkLevelBuildRowsFrom(b.scratch.data(), nullptr, 16, b.in, b.gx, b.gy, nullptr, 0,
                                    16),
              PLN_ERR_ARG);
    EXPECT_EQ(trkLevelBuildRowsFrom(b.scratch.data(), frame.data(), 15, b.in, b.gx, b.gy, nullptr,
                                    0, 16),
              PLN_ERR_ARG);
}

TEST(TrkPyramid, GradientBelowSixIsStoredAsZero) {
    // Columns of a ramp: gx = (4 I(x+1) - 4 I(x-1)) >> 3 = slope in the interior.
    struct Case {
        int slope;
        int stored;
    } cases[] = {{5, 0}, {6, 6}, {-5, 0}, {-6, -6}, {12, 12}};
    for (const auto& c : cases) {
        // Column 10 is read because its neighbours, 9 and 11, are free of edge effects. With slope
        // 12 they are 92 and 116, so gx = 4 x 24 / 8 = 12. Near the left end the same ramp leaves
        // the byte range (128 - 144 = -16 at column 0) and wraps. The rows are equal, so gy is 0.
        LevelSet s(24, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 24; ++x)
                s.in->pixels[y * s.in->pitch + x] = static_cast<u8>(128 + c.slope * (x - 12));
        ASSERT_EQ(trkLevelBuild(s.scratch.data(), s.in, s.gx, s.gy, nullptr), 0);
        EXPECT_EQ(static_cast<i8>(s.gx->pixels[3 * s.gx->pitch + 10]), c.stored) << c.slope;
        EXPECT_EQ(static_cast<i8>(s.gy->pixels[3 * s.gy->pitch + 10]), 0);
    }
}

TEST(TrkPyramid, LevelBuildRefusesBadImages) {
    LevelSet s(16, 16);
    // An image 20 wide fits neither role it is tried in: a gradient must match the 16 x 16 input,
    // and the next level must be 8 x 8. The checks look at sizes as well as at null pointers.
    TrkImage* wide = trkImageCreate(nullptr, 20, 16);
    EXPECT_EQ(trkLevelBuild(nullptr, s.in, s.gx, s.gy, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(trkLevelBuild(s.scratch.data(), nullptr, s.gx, s.gy, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(trkLevelBuild(s.scratch.data(), s.in, wide, s.gy, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(trkLevelBuild(s.scratch.data(), s.in, s.gx, s.gy, wide), PLN_ERR_ARG);
    EXPECT_EQ(trkLevelBuildScalar(s.scratch.data(), s.in, s.gx, nullptr, nullptr), PLN_ERR_ARG);
    trkImageFree(nullptr, wide);
}

// ---------------------------------------------------------------- corners

TEST(TrkCorners, GridLayout) {
    // The margins and cells fill the frame as eight columns and four rows: 64 + 8 x 64 + 64 = 640
    // and 40 + 4 x 100 + 40 = 480. The radius r is half the shorter cell side, so 144 x 100 cells
    // give 50. The horizontal margin also depends on the height: 1280 wide gives 64 at 480 rows
    // and 128 at 720.
    struct Case {
        i32 w, h, mx, my, cw, ch, r;
    } cases[] = {
        {640, 480, 64, 40, 64, 100, 32},
        {1280, 480, 64, 40, 144, 100, 50},
        {1280, 720, 128, 60, 128, 150, 64},
        {320, 240, 32, 20, 32, 50, 16},
    };
    for (const auto& c : cases) {
        i32 mx, my, cw, ch, r;
        trkGridLayout(c.w, c.h, &mx, &my, &cw, &ch, &r);
        EXPECT_EQ(mx, c.mx) << c.w << "x" << c.h;
        EXPECT_EQ(my, c.my);
        EXPECT_EQ(cw, c.cw);
        EXPECT_EQ(ch, c.ch);
        EXPECT_EQ(r, c.r);
    }
}

// The arguments A, B, C are the sums of gx gx, gx gy and gy gy. With u = |A - C| and v = 2|B|, the
// response is (A + C - q) / 2, where q is an integer estimate of the root of u u + v v. That
// approximates the smaller eigenvalue. For 1000, 200, 400 q is 736 against a true root of about
// 721, and the response is 332; for 1000, 50, 200 q is 820 and the response 190.
TEST(TrkCorners, ResponseRule) {
    // With B = 0 the response is simply the smaller of A and C. It is 108 in both calls, whichever
    // side is weak, and 108 still counts as no corner.
    EXPECT_EQ(trkNonMax(108, 0, 5000), 0);
    EXPECT_EQ(trkNonMax(5000, 0, 108), 0);
    // Isotropic tensor: u = v = 0, q = 0, response (A + C) / 2.
    EXPECT_EQ(trkNonMax(300, 0, 300), 300);
    // A straight edge: A = C = B gives u = 2B, v = 0, q = u, response 0.
    EXPECT_EQ(trkNonMax(1000, 1000, 1000), 0);
    // 53 u < 128 v branch: A = 1000, C = 400, B = 200: u = 600, v = 400.
    EXPECT_EQ(trkNonMax(1000, 200, 400), (1400 - (217 * 600 + 145 * 400 + 255) / 256) / 2);
    // The other branch: A = 1000, C = 200, B = 50: u = 800, v = 100.
    EXPECT_EQ(trkNonMax(1000, 50, 200), (1200 - (800 + (51 * 100 + 255) / 256)) / 2);
    // Just below the response threshold.
    EXPECT_EQ(trkNonMax(217, 0, 217), 217);
    // One strong direction is not enough: (218 - 216) / 2 = 1 lies under the threshold and is
    // stored as 0.
    EXPECT_EQ(trkNonMax(217, 0, 1), 0);
}

TEST(TrkCorners, TopCornersKeepTheirSpacing) {
    std::vector<i32> resp(20 * 10, 0);
    resp[2 * 20 + 3] = 500;   // (3, 2)
    resp[2 * 20 + 6] = 400;   // (6, 2): 3 px away, inside r = 4
    resp[8 * 20 + 15] = 300;  // (15, 8)
    // The output arrays hold just the two corners asked for, so the function must not write past
    // n.
    i32 xs[2], ys[2];
    // The 500 is taken first and clears its surroundings. The 400 lies at squared distance 9, less
    // than 4 x 4 = 16, so it goes too and the 300 comes second. Results are in frame coordinates:
    // the offset (100, 200) is added to the position inside the region.
    EXPECT_EQ(trkTopCorners(resp.data(), 20, 10, 2, 4, 100, 200, xs, ys), 2);
    EXPECT_EQ(xs[0], 103);
    EXPECT_EQ(ys[0], 202);
    EXPECT_EQ(xs[1], 115);
    EXPECT_EQ(ys[1], 208);
    std::vector<i32> flat(20 * 10, 0);
    EXPECT_EQ(trkTopCorners(flat.data(), 20, 10, 2, 4, 0, 0, xs, ys), 0);
}

// Gradient images of random values, with flat runs (zeros) and runs of the
// largest magnitudes, so that every branch of the response is met.
void fillGradients(TrkImage* gx, TrkImage* gy, std::mt19937* rng) {
    std::uniform_int_distribution<int> any(-127, 127), kind(0, 9);
    for (int y = 0; y < gx->height; ++y)
        for (int x = 0; x < gx->width; ++x) {
            // The kind is drawn anew for each pixel: about three in ten are zero in both
            // gradients, one in ten has the largest magnitude in both, one in ten has equal
            // gradients as on a diagonal edge, and the rest are free. Values stay within
            // -127..127.
            const int k = ((x / 7) * 31 + (y / 5) * 17 + kind(*rng)) % 10;
            int u = any(*rng), v = any(*rng);
            if (k < 3)
                u = v = 0;
            else if (k == 3)
                u = (u < 0 ? -127 : 127), v = (v < 0 ? -127 : 127);
            else if (k == 4)
                v = u;
            gx->pixels[y * gx->pitch + x] = static_cast<u8>(static_cast<i8>(u));
            gy->pixels[y * gy->pitch + x] = static_cast<u8>(static_cast<i8>(v));
        }
}

// The response by its definition: 3 x 3 sums with the region's edges repeated.
i32 referenceScore(const TrkImage* gx, const TrkImage* gy, int x0, int y0, int w, int h, int x,
                   int y) {
    i32 a = 0, b = 0, c = 0;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            // The clamp is to the region and not to the image. A region inside a larger image must
            // not see the pixels beside it, even though they exist, so a cell's scores do not
            // depend on its neighbours.
            const int xx = x0 + std::min(std::max(x + i, 0), w - 1);
            const int yy = y0 + std::min(std::max(y + j, 0), h - 1);
            // The images store bytes, and the cast to i8 gives the gradient its sign back. Without
            // it -6 would be read as 250.
            const i32 u = static_cast<i8>(gx->pixels[yy * gx->pitch + xx]);
            const i32 v = static_cast<i8>(gy->pixels[yy * gy->pitch + xx]);
            a += u * u, b += u * v, c += v * v;
        }
    // The response itself comes from the code under test. This reference therefore checks only the
    // sums and the edges; the formula is covered by the ResponseRule test.
    return trkNonMax(a, b, c);
}

TEST(TrkCorners, ScoreMatchesTheRuleInScalarAndVectorForms) {
    std::mt19937 rng(3);
    TrkImage* gx = trkImageCreate(nullptr, 300, 170);
    TrkImage* gy = trkImageCreate(nullptr, 300, 170);
    fillGradients(gx, gy, &rng);
    // Odd sizes; whole blocks of eight and a partial block after them, pairs
    // of rows and an odd last row, up to the images' right and bottom edges.
    struct Region {
        int x0, y0, w, h;
    } regions[] = {
        {0, 0, 1, 1},      {5, 3, 1, 9},      {0, 0, 7, 1},   {1, 2, 2, 2},      {10, 10, 8, 3},
        {0, 0, 9, 9},      {17, 4, 13, 6},    {3, 1, 31, 17}, {0, 0, 300, 170},  {40, 20, 128, 150},
        {291, 160, 9, 10}, {0, 0, 8, 2},      {2, 1, 16, 5},  {3, 3, 17, 4},     {0, 0, 15, 3},
        {284, 0, 16, 7},   {276, 165, 24, 5}, {1, 7, 23, 2},  {0, 160, 300, 10},
    };
    for (const auto& g : regions) {
        const size_t n = static_cast<size_t>(g.w) * g.h;
        // Both outputs start at -1, so a score that is not written shows up even where the rule
        // gives 0. The row buffer must have room for 12 x (w + 2) values, two columns more than
        // the region.
        std::vector<i32> vec(n, -1), plain(n, -1), rowBuf(12 * (g.w + 2));
        trkCornerScore(gx, gy, g.x0, g.y0, g.w, g.h, vec.data(), rowBuf.data());
        trkCornerScoreScalar(gx, gy, g.x0, g.y0, g.w, g.h, plain.data(), rowBuf.data());
        int corners = 0;
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x) {
                const size_t o = static_cast<size_t>(y) * g.w + x;
                const i32 want = referenceScore(gx, gy, g.x0, g.y0, g.w, g.h, x, y);
                ASSERT_EQ(plain[o], want) << g.w << "x" << g.h << " at " << x << "," << y;
                ASSERT_EQ(vec[o], want)
                    << "vector " << g.w << "x" << g.h << " at " << x << "," << y;
                corners += want > 0;
            }
        // In the large regions some response must be above zero, or the comparisons would only
        // show that zeros equal zeros. Small regions may well have no corner, so they are exempt.
        if (n > 1000) {
            EXPECT_GT(corners, 0) << "the fixture has no corner";
        }
    }
    trkImageFree(nullptr, gx);
    trkImageFree(nullptr, gy);
}

TEST(TrkCorners, TopCornersMatchAPlainSearch) {
    std::mt19937 rng(4);
    for (int round = 0; round < 200; ++round) {
        const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 30);
        const int r = 1 + static_cast<int>(rng() % 12), n = 1 + static_cast<int>(rng() % 3);
        std::vector<i32> resp(static_cast<size_t>(w) * h, 0);
        // About one pixel in six gets a response. Odd rounds draw from 109..112 only, so equal
        // values are common and the order among ties is tested; even rounds spread over 109..5108.
        for (auto& v : resp) {
            if (rng() % 6 == 0)
                v = 109 + static_cast<i32>(rng() % (round % 2 ? 4 : 5000));  // ties too
        }
        // The copy is taken before the call because trkTopCorners clears entries of the array it
        // is given.
        std::vector<i32> ref = resp;
        std::vector<int> rx, ry;
        for (int k = 0; k < n; ++k) {
            int best = 0, bx = 0, by = 0;
            // The strict comparison in row order settles ties: of equal responses the topmost
            // wins, then the leftmost. The function under test has to choose the same one.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (ref[y * w + x] > best) best = ref[y * w + x], bx = x, by = y;
            if (best == 0) break;
            rx.push_back(bx);
            ry.push_back(by);
            // Clears the entries strictly closer than r, the corner itself among them. One at
            // distance exactly r stays and can be picked next.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if ((x - bx) * (x - bx) + (y - by) * (y - by) < r * r) ref[y * w + x] = 0;
        }
        i32 xs[3], ys[3];
        const i32 found = trkTopCorners(resp.data(), w, h, n, r, 7, 9, xs, ys);
        ASSERT_EQ(found, static_cast<i32>(rx.size())) << "round " << round;
        for (int k = 0; k < found; ++k) {
            EXPECT_EQ(xs[k], rx[k] + 7) << "round " << round;
            EXPECT_EQ(ys[k], ry[k] + 9) << "round " << round;
        }
        // The cleared array is part of the contract: the surroundings of a corner are erased even
        // when it is the last one asked for.
        EXPECT_EQ(resp, ref) << "round " << round;
    }
}

// A W x H frame, flat grey with textured P x P patches at the centres of the
// chosen grid cells (row, column), moved by (dx, dy).
std::vector<u8> patchFrame(int W, int H, int P, const std::vector<std::pair<int, int>>& cells,
                           int dx, int dy, unsigned seed) {
    std::vector<u8> f(static_cast<size_t>(W) * H, 100);
    i32 mx, my, cw, ch, r;
    trkGridLayout(W, H, &mx, &my, &cw, &ch, &r);
    for (const auto& c : cells) {
        // Each patch has its own generator, seeded by its cell. A cell keeps its texture whichever
        // other cells are in the list and wherever the patch is moved, and this is what lets a
        // patch be found again in a second frame.
        std::mt19937 rng(seed + static_cast<unsigned>(c.first * 8 + c.second));
        const int x0 = mx + cw * c.second + (cw - P) / 2 + dx;
        const int y0 = my + ch * c.first + (ch - P) / 2 + dy;
        for (int y = 0; y < P; ++y)
            for (int x = 0; x < P; ++x) f[(y0 + y) * W + x0 + x] = static_cast<u8>(rng() & 0xFF);
    }
    return f;
}

// Prepares what grid detection reads: level 0 and its gradients in the second pyramid of a 320 x
// 240 tracker. The coarser levels are not built, so it does not suit tests that track points.
struct DetectSetup {
    TrackerHolder h;
    std::vector<u8> scratch = std::vector<u8>(12 * 320);
    explicit DetectSetup(const std::vector<u8>& frame) {
        EXPECT_EQ(trkCreate(&h.t, 320, 240, 4, 0, 0, nullptr), 0);
        TrkPyramid* p = &h.t->pyr[1];
        // Copied row by row, because the frame has 320 bytes a row while the level goes by its own
        // pitch.
        for (int y = 0; y < 240; ++y)
            std::memcpy(p->level[0]->pixels + y * p->level[0]->pitch, &frame[y * 320], 320);
        trkLevelBuild(scratch.data(), p->level[0], p->gradX[0], p->gradY[0], nullptr);
    }
};

TEST(TrkCorners, GridPicksOneCornerPerPatchAndSkipsFlatCells) {
    const std::vector<std::pair<int, int>> cells = {{0, 0}, {1, 3}, {2, 5}, {3, 7}};
    DetectSetup s(patchFrame(320, 240, 8, cells, 0, 0, 11));
    TrkPoint pts[TRK_MAX_POINTS];
    i32 n = 0;
    trkDetectGrid(nullptr, &s.h.t->pyr[1], pts, &n, -1);
    ASSERT_EQ(n, 4);
    for (int i = 0; i < n; ++i) {
        bool inPatch = false;
        for (const auto& c : cells) {
            // The patch corner worked out by hand for this grid: margins 32 and 20, cells 32 x 50,
            // and an 8 x 8 patch centred by (32 - 8) / 2 = 12 and (50 - 8) / 2 = 21. One pixel
            // around the patch is allowed, since the gradient filter reaches that far. That area
            // is smaller across than r = 16, so a patch yields one corner.
            const int x0 = 32 + 32 * c.second + 12, y0 = 20 + 50 * c.first + 21;
            inPatch |= pts[i].x >= x0 - 1 && pts[i].x <= x0 + 8 && pts[i].y >= y0 - 1 &&
                       pts[i].y <= y0 + 8;
        }
        EXPECT_TRUE(inPatch) << pts[i].x << "," << pts[i].y;
    }
    // The same corners again: every candidate lies within r of a point.
    i32 again = n;
    // The count goes in as well as out: new corners are added after the points already there, and
    // those points block candidates near them.
    trkDetectGrid(nullptr, &s.h.t->pyr[1], pts, &again, 2);
    EXPECT_EQ(again, n);
}

TEST(TrkCorners, DetectionStopsAtThirtyPoints) {
    // 29 points far away from the only textured cell, which offers 2 corners.
    std::vector<u8> f(320 * 240, 100);
    std::mt19937 rng(5);
    for (int y = 20 + 50; y < 20 + 100; ++y)
        for (int x = 32 + 64; x < 32 + 96; ++x) f[y * 320 + x] = static_cast<u8>(rng() & 0xFF);
    DetectSetup s(f);
    TrkPoint pts[TRK_MAX_POINTS];
    // These points lie on row 230, below the grid, which ends at row 220, and more than 100 rows
    // from the textured cell. They use up places without blocking any corner by distance.
    for (int i = 0; i < 29; ++i) pts[i] = {5.0f + i, 230.0f};
    i32 n = 29;
    trkDetectGrid(nullptr, &s.h.t->pyr[1], pts, &n, -1);
    // Only one place is left for the two candidates, so the count stops at 30 and the last entry
    // is a corner from the cell spanning columns 96..127.
    EXPECT_EQ(n, 30);
    EXPECT_GE(pts[29].x, 96.0f);
    EXPECT_LT(pts[29].x, 128.0f);
}

// ---------------------------------------------------------------- one point

TEST(TrkTrack, PointTooCloseToTheBorderIsLostAtOnce) {
    LevelSet a(64, 64);
    TrkImage* lv[2] = {a.in, a.next};
    TrkImage* gx[2] = {a.gx, a.gx};
    TrkImage* gy[2] = {a.gy, a.gy};
    struct Case {
        float x, y;
        int rc;
    } cases[] = {
        {1.4f, 30.0f, -1},
        {30.0f, 1.4f, -1},
        {61.6f, 30.0f, -1},
        {30.0f, 62.6f, -1},
    };
    for (const auto& c : cases) {
        TrkPoint out;
        EXPECT_EQ(trkTrackPoint(lv, gx, gy, lv, 2, 5, c.x, c.y, &out), c.rc) << c.x << "," << c.y;
        // A lost point still gets an output, namely its starting position, so the caller does not
        // read an unset value.
        EXPECT_EQ(out.x, c.x);
        EXPECT_EQ(out.y, c.y);
    }
    // A level count the pyramids cannot hold is refused the same way.
    for (i32 levels : {0, -5, TRK_MAX_GRAD_LEVELS + 1}) {
        TrkPoint out;
        EXPECT_EQ(trkTrackPoint(lv, gx, gy, lv, levels, 5, 30.0f, 30.0f, &out), -1) << levels;
        EXPECT_EQ(out.x, 30.0f);
        EXPECT_EQ(out.y, 30.0f);
    }
}

// Both pyramids of a tracker filled from a smooth texture, the second moved
// by (sx, sy) pixels.
void fillPyramids(PointTracker* t, double sx, double sy) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> noise(-6, 6);
    std::vector<u8> scratch(12 * static_cast<size_t>(t->pyr[0].level[0]->width));
    for (int p = 0; p < 2; ++p) {
        TrkImage* l0 = t->pyr[p].level[0];
        for (int y = 0; y < l0->height; ++y)
            for (int x = 0; x < l0->width; ++x) {
                // The second pyramid samples the texture at (x + sx, y + sy), so its content
                // appears moved left by sx and up by sy. The generator runs on from the first
                // pyramid to the second, so their noise differs as in real frames.
                const double u = x + p * sx, v = y + p * sy;
                const double g = 128 + 50 * std::sin(u * 0.21) * std::cos(v * 0.17) +
                                 40 * std::sin(u * 0.05 + v * 0.09) + noise(rng);
                l0->pixels[y * l0->pitch + x] = static_cast<u8>(g < 0 ? 0 : (g > 255 ? 255 : g));
            }
        // Levels must be built from fine to coarse, since each build writes the image that the
        // next one reads. The coarsest has no next level and passes null.
        for (i32 l = 0; l < t->levels; ++l)
            trkLevelBuild(scratch.data(), t->pyr[p].level[l], t->pyr[p].gradX[l],
                          t->pyr[p].gradY[l], l + 1 < t->levels ? t->pyr[p].level[l + 1] : nullptr);
    }
}

TEST(TrkTrack, VectorWindowsMatchThePlainLoops) {
    // Points everywhere, the borders included, where the plain loops clip.
    TrackerHolder h;
    ASSERT_EQ(trkCreate(&h.t, 203, 151, 4, 0, 0, nullptr), 0);
    const double shifts[][2] = {{0.0, 0.0}, {2.3, -1.6}, {-6.7, 4.1}, {11.2, 7.9}};
    int tracked = 0;
    for (const auto& sh : shifts) {
        fillPyramids(h.t, sh[0], sh[1]);
        const TrkPyramid &a = h.t->pyr[0], &b = h.t->pyr[1];
        // The steps of 6.25 and 5.5 put the points at varying fractions of a pixel, so the
        // interpolation weights change from point to point.
        for (float y = 1.5f; y < 151; y += 6.25f)
            for (float x = 0.75f; x < 203; x += 5.5f) {
                TrkPoint vec, plain;
                const int rv = trkTrackPoint(a.level, a.gradX, a.gradY, b.level, h.t->levels, 5, x,
                                             y, &vec);
                // The switch to the plain loops is global. It is set for this single call and
                // cleared at once, so that the next point's first call uses the vector form again.
                trkSetPlainTrackForTest(1);
                const int rp = trkTrackPoint(a.level, a.gradX, a.gradY, b.level, h.t->levels, 5, x,
                                             y, &plain);
                trkSetPlainTrackForTest(0);
                ASSERT_EQ(rv, rp) << x << "," << y;
                // The positions must be equal to the last bit, not merely close, so both forms
                // have to do the same arithmetic.
                ASSERT_EQ(vec.x, plain.x) << x << "," << y;
                ASSERT_EQ(vec.y, plain.y) << x << "," << y;
                tracked += rv == 0;
            }
    }
    // Each shift visits 24 x 37 = 888 points, 3552 in all. Enough of them must be tracked, as two
    // forms that both lose a point agree without comparing much.
    EXPECT_GT(tracked, 1000);
}

TEST(TrkTrack, KeepTest) {
    TrackerHolder h;
    ASSERT_EQ(trkCreate(&h.t, 320, 240, 4, 0, 0, nullptr), 0);
    const TrkPoint p = {100, 100};
    // One forward and one backward result for the point (100, 100). Both status flags must be 1,
    // the way back must end less than 5 px from the start, and the motion must stay below 0.15 of
    // the width. A bound taken from the height would be 36 and would drop the 147.9 case.
    struct Case {
        TrkPoint cur, back;
        u8 fs, bs;
        int keep;
    } cases[] = {
        {{110, 100}, {100, 100}, 1, 1, 1},
        {{110, 100}, {100, 100}, 0, 1, 0},
        {{110, 100}, {100, 100}, 1, 0, 0},
        {{110, 100}, {105.0f, 100}, 1, 1, 0},  // back-track error 5.0: dropped
        {{110, 100}, {104.99f, 100}, 1, 1, 1},
        {{110, 100}, {100, 95.0f}, 1, 1, 0},
        {{148, 100}, {100, 100}, 1, 1, 0},  // 48 = 0.15 x 320 is not below the bound
        {{147.9f, 100}, {100, 100}, 1, 1, 1},
        {{100, 148}, {100, 100}, 1, 1, 0},  // the width bounds both axes
        {{100, 147.9f}, {100, 100}, 1, 1, 1},
        {{320, 100}, {100, 100}, 1, 1, 0},  // outside the frame
        {{-0.5f, 100}, {100, 100}, 1, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trkKeepPoint(h.t, &p, &c.cur, &c.back, c.fs, c.bs), c.keep)
            << c.cur.x << "," << c.cur.y << " back " << c.back.x << "," << c.back.y;
}

// ---------------------------------------------------------------- frames

// Runs two frames through a fresh tracker; the second frame's result.
struct TwoFrames {
    // The holder keeps the tracker alive after the run, so tests can look at its points and flags
    // or feed it a third frame. The shift left in dx and dy is that of the second frame.
    TrackerHolder h;
    int rc1 = 0, rc2 = 0;
    float dx = 0, dy = 0;
    TwoFrames(const std::vector<u8>& a, const std::vector<u8>& b, int w, int hgt,
              ThreadPool* pool) {
        EXPECT_EQ(trkCreate(&h.t, w, hgt, 4, 0, 0, nullptr), 0);
        rc1 = trkEstimateShift(h.t, a.data(), nullptr, nullptr, &dx, &dy, nullptr, pool);
        rc2 = trkEstimateShift(h.t, b.data(), nullptr, nullptr, &dx, &dy, nullptr, pool);
    }
};

TEST(TrkShift, TrackedCountsGiveTheirCodes) {
    const std::vector<std::pair<int, int>> nine = {{0, 0}, {0, 4}, {1, 2}, {1, 6}, {2, 1},
                                                   {2, 5}, {3, 3}, {3, 7}, {0, 7}};
    // The limits lie between 3 and 4 and between 5 and 6 tracked points: too few, some, and enough
    // for a result of 0.
    struct Case {
        int kept;
        int rc;
    } cases[] = {{3, TRK_ERR_FEW}, {4, TRK_ERR_SOME}, {5, TRK_ERR_SOME}, {6, 0}, {9, 0}};
    for (const auto& c : cases) {
        // 160 x 90: two levels, one corner per 5 x 5 patch; the patches left
        // out of the second frame lose their points.
        const auto a = patchFrame(160, 90, 5, nine, 0, 0, 3);
        // Takes the first c.kept cells of the list and moves them by (2, 1). The shift is reported
        // as the motion of the content, so content moving right and down gives positive values.
        const auto b = patchFrame(160, 90, 5, {nine.begin(), nine.begin() + c.kept}, 2, 1, 3);
        TwoFrames r(a, b, 160, 90, nullptr);
        EXPECT_EQ(r.rc1, TRK_ERR_FEW) << "the first frame only detects";
        EXPECT_EQ(r.rc2, c.rc) << c.kept << " patches kept";
        EXPECT_EQ(r.h.t->tracked, c.kept);
        if (c.rc == 0) {
            EXPECT_NEAR(r.dx, 2.0f, 0.1f);
            EXPECT_NEAR(r.dy, 1.0f, 0.1f);
        }
    }
}

TEST(TrkShift, RefusesBadArguments) {
    TrackerHolder h;
    ASSERT_EQ(trkCreate(&h.t, 64, 48, 4, 0, 0, nullptr), 0);
    std::vector<u8> f(64 * 48, 0);
    // Starting at 1 makes it visible that a call refused for its type still sets both shifts to 0.
    float dx = 1, dy = 1;
    EXPECT_EQ(trkEstimateShift(nullptr, f.data(), nullptr, nullptr, &dx, &dy, nullptr, nullptr),
              TRK_ERR_NULL);
    EXPECT_EQ(trkEstimateShift(h.t, nullptr, nullptr, nullptr, &dx, &dy, nullptr, nullptr),
              TRK_ERR_NULL);
    EXPECT_EQ(trkEstimateShift(h.t, f.data(), nullptr, nullptr, nullptr, &dy, nullptr, nullptr),
              TRK_ERR_NULL);
    h.t->type = 5;
    EXPECT_EQ(trkEstimateShift(h.t, f.data(), nullptr, nullptr, &dx, &dy, nullptr, nullptr),
              TRK_ERR_TYPE);
    EXPECT_EQ(dx, 0.0f);
    EXPECT_EQ(dy, 0.0f);
    // With an accepted type the same call gets past the check and ends as a first frame does, with
    // too few tracked points.
    h.t->type = 8;
    EXPECT_EQ(trkEstimateShift(h.t, f.data(), nullptr, nullptr, &dx, &dy, nullptr, nullptr),
              TRK_ERR_FEW);
}

// Frames cut from a photograph at exact offsets (1/4 pixel steps).
class PhotoShift : public ::testing::Test {
protected:
    // Four photograph pixels make one frame pixel, so a quarter pixel shift is exactly one
    // photograph pixel. The origin (40, 30) leaves room for negative shifts: -7.25 moves the cut
    // 29 pixels left, to column 11.
    static constexpr int kK = 4, kW = 300, kH = 170, kOx = 40, kOy = 30;
    void SetUp() override {
        std::string why;
        photo_ = trkfix::loadJpegGrey("sweeps/weir/weir_1.jpg", &why);
        // A skip during set-up also keeps the test body from running, so no test of this fixture
        // has to handle an empty photograph.
        if (photo_.px.empty()) GTEST_SKIP() << why;
    }
    // A frame whose content sits (sx, sy) frame pixels left of / above the
    // base frame's; each frame pixel the mean of k x k photograph pixels.
    std::vector<u8> frame(double sx, double sy, double sigma, unsigned seed, int k = kK) const {
        const int ox = kOx + static_cast<int>(std::lround(sx * k));
        const int oy = kOy + static_cast<int>(std::lround(sy * k));
        std::vector<u8> px = trkfix::cutFrame(photo_, ox, oy, k, kW, kH, sigma, seed).px;
        EXPECT_FALSE(px.empty()) << "the cut leaves the photograph: " << sx << "," << sy;
        // A fatal assertion cannot be used in a function that returns a value. After the reported
        // failure a black frame of the full size is returned instead, so that the tracker does not
        // read past an empty buffer.
        if (px.empty()) px.assign(static_cast<size_t>(kW) * kH, 0);
        return px;
    }
    trkfix::Grey photo_;
};

TEST_F(PhotoShift, SubPixelShiftsWithinAQuarterPixel) {
    ThreadPool* pool = tpCreate(nullptr, 4);
    struct Case {
        double sx, sy, sigma;
    } cases[] = {
        {0.75, 0.0, 0},    {1.25, -0.5, 0},    {-2.5, 0.25, 0},   {3.75, 1.0, 0},
        {-5.25, -2.75, 0}, {7.5, 0.5, 0},      {0.0, 3.25, 0},    {-1.0, -6.0, 0},
        {5.0, 5.0, 0},     {-7.25, 1.5, 0},    {1.25, -0.5, 2.0}, {-4.75, 2.25, 2.0},
        {6.5, -3.5, 3.0},  {-0.75, 0.75, 3.0},
    };
    // Each case runs without a pool and with one, since both ways of dividing the work must meet
    // the same tolerance.
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), pool})
        for (const auto& c : cases) {
            const auto a = frame(0, 0, c.sigma, 1);
            const auto b = frame(c.sx, c.sy, c.sigma, 2);
            TwoFrames r(a, b, kW, kH, p);
            ASSERT_EQ(r.rc2, 0) << c.sx << "," << c.sy << (p ? " pool" : " thread");
            // The cut moves right by sx, so the content moves left and the expected shift has the
            // opposite sign.
            EXPECT_NEAR(r.dx, -c.sx, 0.25) << c.sx << "," << c.sy << " sigma " << c.sigma;
            EXPECT_NEAR(r.dy, -c.sy, 0.25) << c.sx << "," << c.sy << " sigma " << c.sigma;
            // The smallest motion in the table is 0.75 px, above the half pixel up to which a
            // frame counts as still.
            EXPECT_EQ(r.h.t->moving, 1);
        }
    tpDestroy(pool);
}

bool sameImage(const TrkImage* a, const TrkImage* b) {
    if (a->width != b->width || a->height != b->height || a->pitch != b->pitch) return false;
    // Only the visible width of a row is compared. The padding up to the pitch is not part of the
    // image and may differ.
    for (int y = 0; y < a->height; ++y)
        if (std::memcmp(a->pixels + y * a->pitch, b->pixels + y * b->pitch, a->width) != 0)
            return false;
    return true;
}

TEST(TrkShift, FramePyramidMatchesTheLevelBuild) {
    // Large levels are built in bands: on the pool, or on the caller and one
    // extra thread (or, when that cannot start, the caller alone). Odd sizes
    // put the band edges anywhere.
    ThreadPool* pool = tpCreate(nullptr, 4);
    ASSERT_NE(pool, nullptr);
    std::mt19937 rng(5);
    const int sizes[][2] = {{160, 90}, {300, 170}, {517, 263}, {723, 365}};
    for (const auto& s : sizes)
        for (int mode = 0; mode < 3; ++mode) {
            const int w = s[0], h = s[1];
            std::vector<u8> frame(static_cast<size_t>(w) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    frame[static_cast<size_t>(y) * w + x] = static_cast<u8>(
                        128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + (rng() % 21) - 10);
            TrackerHolder t;
            ASSERT_EQ(trkCreate(&t.t, w, h, 4, 0, 0, nullptr), 0);
            float dx, dy;
            // Mode 0 uses the pool, mode 1 the extra thread and mode 2 makes that thread fail to
            // start. The flag is global, so it is cleared right after the call.
            trkSetThreadFailForTest(mode == 2);
            trkEstimateShift(t.t, frame.data(), nullptr, nullptr, &dx, &dy, nullptr,
                             mode == 0 ? pool : nullptr);
            trkSetThreadFailForTest(0);
            // The first frame only detects and moves its pyramid to A.
            const TrkPyramid& got = t.t->pyr[0];
            // Rebuilds the expected pyramid from the frame with the one-piece level build. Each
            // pass makes the next level, compares, frees the current one and moves on. Past the
            // coarsest level the pointer is null, and that is what the last free receives.
            TrkImage* level = trkImageCreate(nullptr, w, h);
            for (int y = 0; y < h; ++y)
                std::memcpy(level->pixels + y * level->pitch, &frame[static_cast<size_t>(y) * w],
                            w);
            std::vector<u8> scratch(12 * static_cast<size_t>(w));
            for (i32 l = 0; l < t.t->levels; ++l) {
                TrkImage* gx = trkImageCreate(nullptr, level->width, level->height);
                TrkImage* gy = trkImageCreate(nullptr, level->width, level->height);
                TrkImage* next = l + 1 < t.t->levels ? trkImageCreate(nullptr, level->width >> 1,
                                                                      level->height >> 1)
                                                     : nullptr;
                ASSERT_EQ(trkLevelBuild(scratch.data(), level, gx, gy, next), 0);
                EXPECT_TRUE(sameImage(got.level[l], level))
                    << w << "x" << h << " mode " << mode << " level " << l;
                EXPECT_TRUE(sameImage(got.gradX[l], gx))
                    << w << "x" << h << " mode " << mode << " gx " << l;
                EXPECT_TRUE(sameImage(got.gradY[l], gy))
                    << w << "x" << h << " mode " << mode << " gy " << l;
                trkImageFree(nullptr, gx);
                trkImageFree(nullptr, gy);
                trkImageFree(nullptr, level);
                level = next;
            }
            trkImageFree(nullptr, level);
        }
    tpDestroy(pool);
}

TEST_F(PhotoShift, PoolAndCallerGiveTheSameTracker) {
    // The pool builds level 0 in bands and scores cells ahead; the caller
    // alone does both in order. Every frame leaves both trackers equal.
    ThreadPool* pool = tpCreate(nullptr, 4);
    ASSERT_NE(pool, nullptr);
    TrackerHolder a, b;
    ASSERT_EQ(trkCreate(&a.t, kW, kH, 4, 0, 0, nullptr), 0);
    ASSERT_EQ(trkCreate(&b.t, kW, kH, 4, 0, 0, nullptr), 0);
    // Mixes tiny steps (3.25 to 3.5, and -4.75 twice) with jumps of up to 9.75 px, so the trackers
    // go through differing amounts of motion between frames.
    const double xs[] = {0, 1.5, 3.25, 3.5, 6.0, 2.0, -4.75, -4.75, 5.0};
    for (int f = 0; f < 9; ++f) {
        const auto px = frame(xs[f], 0.5 * f - 2.0, 1.0, 10 + f);
        float ax, ay, bx, by;
        const int ra = trkEstimateShift(a.t, px.data(), nullptr, nullptr, &ax, &ay, nullptr,
                                        nullptr);
        const int rb = trkEstimateShift(b.t, px.data(), nullptr, nullptr, &bx, &by, nullptr, pool);
        // The state carries over from one frame to the next, so it is compared after each frame
        // and exactly. The first difference is then reported at the frame where it arises.
        ASSERT_EQ(ra, rb) << "frame " << f;
        ASSERT_EQ(ax, bx) << "frame " << f;
        ASSERT_EQ(ay, by) << "frame " << f;
        ASSERT_EQ(a.t->count, b.t->count) << "frame " << f;
        ASSERT_EQ(a.t->tracked, b.t->tracked) << "frame " << f;
        ASSERT_EQ(a.t->moving, b.t->moving) << "frame " << f;
        for (int i = 0; i < a.t->count; ++i) {
            ASSERT_EQ(a.t->prev[i].x, b.t->prev[i].x) << "frame " << f << " point " << i;
            ASSERT_EQ(a.t->prev[i].y, b.t->prev[i].y) << "frame " << f << " point " << i;
        }
        for (int p = 0; p < 2; ++p)
            for (int l = 0; l < a.t->levels; ++l) {
                ASSERT_TRUE(sameImage(a.t->pyr[p].level[l], b.t->pyr[p].level[l])) << f << " " << l;
                ASSERT_TRUE(sameImage(a.t->pyr[p].gradX[l], b.t->pyr[p].gradX[l])) << f << " " << l;
                ASSERT_TRUE(sameImage(a.t->pyr[p].gradY[l], b.t->pyr[p].gradY[l])) << f << " " << l;
            }
    }
    // Equal trackers with hardly any points would prove little, so a fair number must still be
    // held at the end.
    EXPECT_GE(a.t->count, 20);
    tpDestroy(pool);
}

TEST_F(PhotoShift, StillFrameKeepsTheReference) {
    // A quarter pixel moves no point by more than half a pixel: still.
    const auto a = frame(0, 0, 1.0, 1);
    TwoFrames r(a, frame(0.25, -0.25, 1.0, 2), kW, kH, nullptr);
    EXPECT_EQ(r.rc2, 0);
    // A still frame reports exactly zero, not the quarter pixel that was measured, and yet counts
    // as a success.
    EXPECT_EQ(r.dx, 0.0f);
    EXPECT_EQ(r.dy, 0.0f);
    EXPECT_EQ(r.h.t->moving, 0);
    // Slow motion accumulates against the kept frame: 0.25 + 0.75 = 1 px.
    float dx = 0, dy = 0;
    const auto c = frame(1.0, 0, 1.0, 3);
    EXPECT_EQ(trkEstimateShift(r.h.t, c.data(), nullptr, nullptr, &dx, &dy, nullptr, nullptr), 0);
    EXPECT_NEAR(dx, -1.0f, 0.25f);
    EXPECT_EQ(r.h.t->moving, 1);
}

TEST_F(PhotoShift, TooFastOrLostTracking) {
    // A frame of another picture: nothing tracks.
    std::vector<u8> other(kW * kH);
    std::mt19937 rng(9);
    for (auto& v : other) v = static_cast<u8>(rng() & 0xFF);
    TwoFrames lost(frame(0, 0, 0, 1), other, kW, kH, nullptr);
    EXPECT_EQ(lost.rc2, TRK_ERR_FEW);
    // Motion of 0.15 W or more in one frame (45 px here) drops every point;
    // a third of it is tracked. Two photograph pixels a frame pixel.
    struct Case {
        double sx;
        int rc;
    } cases[] = {{15.0, 0}, {46.0, TRK_ERR_FEW}, {60.0, TRK_ERR_FEW}};
    for (const auto& c : cases) {
        TwoFrames r(frame(0, 0, 1.0, 1, 2), frame(c.sx, 0, 1.0, 2, 2), kW, kH, nullptr);
        EXPECT_EQ(r.rc2, c.rc) << c.sx;
        if (c.rc == 0) {
            EXPECT_NEAR(r.dx, -c.sx, 0.25) << c.sx;
        }
    }
}

TEST_F(PhotoShift, ThreadThatCannotStartRunsItsHalfOnTheCaller) {
    const auto a = frame(0, 0, 0, 1), b = frame(2.5, 1.25, 0, 2);
    // The reference run comes before the flag is set. The second run has the flag on for both of
    // its frames, and it is cleared before the checks, so a failed assertion cannot leave it on
    // for later tests.
    TwoFrames ref(a, b, kW, kH, nullptr);
    trkSetThreadFailForTest(1);
    TwoFrames r(a, b, kW, kH, nullptr);
    trkSetThreadFailForTest(0);
    ASSERT_EQ(r.rc2, 0);
    EXPECT_EQ(r.h.t->tracked, ref.h.t->tracked);
    EXPECT_GE(r.h.t->tracked, 20);
    // Exact equality is required: whether the caller or a second thread handles half of the points
    // must not change the result.
    EXPECT_EQ(r.dx, ref.dx);
    EXPECT_EQ(r.dy, ref.dy);
}

TEST_F(PhotoShift, RetrackAgainstAReference) {
    const auto a = frame(0, 0, 0, 1), b = frame(3.0, 0, 0, 2);
    TwoFrames r(a, b, kW, kH, nullptr);
    ASSERT_EQ(r.rc2, 0);
    // The count is kept for the check below: tracking against a reference must neither drop nor
    // add points of the tracker.
    const i32 count = r.h.t->count;
    // After the moving frame A holds b; the reference is a, 3 px to the right.
    float ex = 0, ey = 0;
    i64 done = 0;
    EXPECT_EQ(trkTrackThreadEx(r.h.t, a.data(), &ex, &ey, &done, nullptr, nullptr), 0);
    EXPECT_EQ(done, 1);
    EXPECT_NEAR(ex, 3.0f, 0.25f);
    EXPECT_NEAR(ey, 0.0f, 0.25f);
    EXPECT_EQ(r.h.t->count, count);
    // The reference frame and the pointer for the done flag are both required; either one being
    // null is refused.
    EXPECT_EQ(trkTrackThreadEx(r.h.t, nullptr, &ex, &ey, &done, nullptr, nullptr), TRK_ERR_NULL);
    EXPECT_EQ(trkTrackThreadEx(r.h.t, a.data(), &ex, &ey, nullptr, nullptr, nullptr), TRK_ERR_NULL);
}

}  // namespace
