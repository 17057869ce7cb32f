// Photographs from the test data (and a textured synthetic scene): corners
// against OpenCV's detector, and descriptors plus matching against a turned and
// shifted copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lockpool.h"
#include "stitch/register/corners_fast.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/match_hamming.h"
#include "stitch/register/regtest.h"

#ifdef PLN_HAVE_OPENCV
#include <opencv2/features2d.hpp>
#endif

using regtest::Grey;

namespace {

#ifdef PLN_HAVE_OPENCV
const char* kPhotos[] = {"sweeps/weir/weir_1.jpg", "sweeps/myself/small01.jpg",
                         "sweeps/parrington/prtn03.jpg", "sweeps/flower/small2.jpg"};

// The detector's array comes from a pool, so its n points are copied out before poolFree takes it
// back. Their order is kept, which the photograph test relies on when it compares index by index.
std::vector<IPoint> detect(const Grey& g, int t) {
    int n = 0;
    IPoint* p = fast9Detect(g.px.data(), g.w, g.h, g.w, t, &n);
    std::vector<IPoint> v(p, p + n);
    poolFree(nullptr, p);
    return v;
}
#endif

// Corners with suppression, the threshold raised by 10 until at most cap remain.
std::vector<IPoint> detectCapped(const Grey& g, int cap) {
    // The loop has no upper limit of its own and ends only once a threshold leaves cap corners or
    // fewer. With cap 1500, an image giving 2300 corners at 10 and 1400 at 20 returns the 1400.
    // The pool array is freed on each round, also when its corners are rejected.
    for (int t = 10;; t += 10) {
        int n = 0;
        IPoint* p = fastDetectNonmax(g.px.data(), g.w, g.h, g.w, t, &n);
        std::vector<IPoint> v(p, p + n);
        poolFree(nullptr, p);
        if (n <= cap) return v;
    }
}

// Smooth random texture at several scales under the rectangles and discs of
// synthScene, softened: corners that keep their look when turned.
Grey texturedScene(int w, int h, unsigned seed) {
    Grey g = regtest::synthScene(w, h, seed);
    std::vector<double> acc(static_cast<size_t>(w) * h, 0.0);
    unsigned s = seed * 7 + 1;
    for (int cell : {24, 9, 4}) {
        // Two nodes beyond the whole cells keep the right and lower neighbours in range. For w 640
        // and cell 24, gw is 28; the last pixel, 639, has x0 26 and reads nodes 26 and 27.
        const int gw = w / cell + 2, gh = h / cell + 2;
        std::vector<double> grid(static_cast<size_t>(gw) * gh);
        for (double& v : grid) {
            // Unsigned arithmetic wraps, so a seed gives the same texture on each run. The state
            // runs on from one cell size to the next, and bits 8 to 15 are taken because the
            // lowest bits of such a generator repeat after short cycles.
            s = s * 1103515245u + 12345u;
            v = static_cast<double>((s >> 8) % 256u) - 128.0;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double fx = static_cast<double>(x) / cell, fy = static_cast<double>(y) / cell;
                int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
                fx -= x0, fy -= y0;
                const double* r0 = &grid[static_cast<size_t>(y0) * gw + x0];
                const double* r1 = r0 + gw;
                // Bilinear blend of the four surrounding nodes. One scale adds at most 0.3 * 128 =
                // 38.4 either way, so the three together stay within about 115 grey levels.
                acc[static_cast<size_t>(y) * w + x] += 0.3 *
                                                       ((r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) +
                                                        (r1[0] * (1 - fx) + r1[1] * fx) * fy);
            }
    }
    Grey out = regtest::makeGrey(w, h);
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) sum += g.at(x + dx, y + dy);
            // The mean scaled by 0.7 and raised by 40 lies in 40 to 218.5; with the texture added
            // it can run from about -75 to 333, so it is clamped before the cast to a byte.
            double v = sum / 9.0 * 0.7 + acc[static_cast<size_t>(y) * w + x] + 40;
            out.row(y)[x] = static_cast<u8>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    return out;
}

// rows[i] points at the 32 bytes of pts[i] inside bytes. Moving the struct keeps those pointers
// good, since a moved vector hands over its buffer; a copy's rows would still point into the
// source.
struct Described {
    std::vector<IPoint> pts;
    std::vector<u8> bytes;
    std::vector<u8*> rows;
};

// The count goes in by pointer and is read back, so only the first n points after the call are
// kept and point i stays paired with row i.
Described describe(OrbCtx* ctx, Grey& g, std::vector<IPoint> pts) {
    Described d;
    i32 n = static_cast<i32>(pts.size());
    u8** rows = rowTableAlloc(ctx, n, 32);
    PlaneImage im = g.image();
    EXPECT_EQ(orbDescribe(ctx, &im, nullptr, pts.data(), &n, rows, 32), 0);
    d.pts.assign(pts.begin(), pts.begin() + n);
    // One copy starting at rows[0] takes all the descriptors, which needs the table's rows to lie
    // back to back, 32 bytes apart. It must come before rowTableFree.
    d.bytes.assign(rows[0], rows[0] + 32 * n);
    rowTableFree(ctx, rows);
    for (int i = 0; i < n; ++i) d.rows.push_back(&d.bytes[32 * i]);
    return d;
}

}  // namespace

#ifdef PLN_HAVE_OPENCV
// Raw segment-test corners equal OpenCV's 9-of-16 detector without suppression
// inside our scan region; OpenCV also tests the band 3 and 4 pixels from the
// edge, which we never do.
TEST(FastVsOpenCV, SameRawCornersOnPhotographs) {
    int tried = 0;
    for (const char* rel : kPhotos) {
        Grey g;
        if (!regtest::loadGrey(rel, &g)) continue;
        ++tried;
        cv::Mat m(g.h, g.w, CV_8UC1, g.px.data());
        for (int t : {10, 25, 50}) {
            std::vector<cv::KeyPoint> kp;
            cv::FAST(m, kp, t, false, cv::FastFeatureDetector::TYPE_9_16);
            std::vector<IPoint> want;
            int band = 0;
            for (const auto& k : kp) {
                int x = static_cast<int>(k.pt.x), y = static_cast<int>(k.pt.y);
                if (x >= 5 && x < g.w - 5 && y >= 5 && y < g.h - 5)
                    want.push_back({x, y});
                else {
                    // OpenCV's only extra: the band 3 and 4 pixels from an edge.
                    EXPECT_TRUE(x >= 3 && x < g.w - 3 && y >= 3 && y < g.h - 3) << x << "," << y;
                    ++band;
                }
            }
            // The detector is expected to report corners row by row and left to right, so OpenCV's
            // list is put in that order before the two are compared by index.
            std::sort(want.begin(), want.end(),
                      [](IPoint a, IPoint b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
            std::vector<IPoint> got = detect(g, t);
            ASSERT_EQ(got.size(), want.size()) << rel << " t=" << t;
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(got[i].x == want[i].x && got[i].y == want[i].y) << rel << " " << i;
            EXPECT_GT(got.size(), 100u);
            std::printf("%s t=%d: %zu corners, %d only in OpenCV's outer band\n", rel, t,
                        got.size(), band);
        }
    }
    if (!tried) GTEST_SKIP() << "no photographs under " << regtest::dataDir();
}
#endif

// A photograph (or the synthetic scene) against a copy of itself turned and shifted: the matches
// (distance below 50) must agree with the known transform for 90% or more.
TEST(DescribeAndMatch, TurnedShiftedCopyAgreesWithTheTransform) {
    struct Source {
        std::string name;
        Grey g;
    };
    // A synthetic scene always, so that builds without a decoder match too.
    std::vector<Source> sources = {{"synthetic scene", texturedScene(640, 480, 21)}};
    for (const char* rel : {"sweeps/weir/weir_1.jpg", "sweeps/myself/small01.jpg"}) {
        Grey g;
        if (regtest::loadGrey(rel, &g)) sources.push_back({rel, g});
    }
    if (sources.size() == 1)
        std::printf("no photographs under %s (or no decoder): synthetic scene only\n",
                    regtest::dataDir().c_str());
    OrbCtx* ctx = nullptr;
    ASSERT_EQ(orbCreate(&ctx, nullptr), 0);
    const struct {
        double deg, tx, ty;
    } moves[] = {{8, 12, -9}, {25, -20, 15}, {-40, 30, 10}, {90, 0, 0}};
    for (auto& src : sources)
        for (const auto& mv : moves) {
            Grey b = regtest::warpRotShift(src.g, mv.deg, mv.tx, mv.ty);
            Described da = describe(ctx, src.g, detectCapped(src.g, 1500));
            Described db = describe(ctx, b, detectCapped(b, 1500));
            ASSERT_GT(da.pts.size(), 100u);
            double t = mv.deg * M_PI / 180, c = std::cos(t), s = std::sin(t);
            const double cx = (src.g.w - 1) / 2.0, cy = (src.g.h - 1) / 2.0;
            // The forward mapping: turn about the image centre, then shift. For 640x480 turned 90
            // degrees without a shift, A's (329, 239) gives u 9.5 and v -0.5 and lands on (320,
            // 249); a B point within 2 pixels of that agrees.
            auto agrees = [&](IPoint a, IPoint q) {
                double u = a.x - cx, v = a.y - cy;
                double x = c * u - s * v + cx + mv.tx, y = s * u + c * v + cy + mv.ty;
                return std::hypot(x - q.x, y - q.y) <= 2.0;
            };
            // Brute force, A to B.
            HammingMatcher m = {};
            ASSERT_EQ(matcherInit(&m, da.pts.data(), db.pts.data(), da.rows.data(), db.rows.data(),
                                  static_cast<i32>(da.pts.size()), static_cast<i32>(db.pts.size()),
                                  nullptr),
                      0);
            ASSERT_EQ(matcherRun(&m), 0);
            ASSERT_EQ(m.resultCount, static_cast<i32>(da.pts.size()));
            int kept = 0, good = 0;
            for (int k = 0; k < m.resultCount; ++k) {
                if (m.results[k].distance >= 50) continue;
                ++kept;
                good += agrees(da.pts[m.results[k].indexA], db.pts[m.results[k].indexB]);
            }
            matcherRelease(&m);
            EXPECT_GT(kept, 40) << src.name << " " << mv.deg;
            EXPECT_GE(good, 0.9 * kept) << src.name << " " << mv.deg << ": " << good << "/" << kept;
            // Window mode: each B point looked for around its position carried back into A.
            std::vector<IPoint> pos;
            // The inverse of agrees: the shift is taken off first, then the turn is undone with
            // the transposed matrix. In the 90 degree example (320, 249) goes back to (329, 239).
            // One entry is pushed per B point, in B's order, so pos[k] belongs to db.pts[k].
            for (IPoint q : db.pts) {
                double u = q.x - mv.tx - cx, v = q.y - mv.ty - cy;
                pos.push_back({static_cast<i32>(std::lround(c * u + s * v + cx)),
                               static_cast<i32>(std::lround(-s * u + c * v + cy))});
            }
            HammingMatcher w = {};
            ASSERT_EQ(matcherInit(&w, da.pts.data(), db.pts.data(), da.rows.data(), db.rows.data(),
                                  static_cast<i32>(da.pts.size()), static_cast<i32>(db.pts.size()),
                                  pos.data()),
                      0);
            ASSERT_EQ(matcherRun(&w), 0);
            int wk = 0, wg = 0;
            for (int k = 0; k < w.resultCount; ++k) {
                if (w.results[k].distance >= 50) continue;
                ++wk;
                wg += agrees(da.pts[w.results[k].indexA], db.pts[w.results[k].indexB]);
            }
            matcherRelease(&w);
            // Catches a window search that agrees well only because it finds almost nothing: with
            // 300 matches kept by brute force, more than 150 are needed here.
            EXPECT_GT(wk, kept / 2) << src.name;
            EXPECT_GE(wg, 0.9 * wk) << src.name << " " << mv.deg << ": " << wg << "/" << wk;
            std::printf("%s turned %g: brute force %d/%d agree, window %d/%d\n", src.name.c_str(),
                        mv.deg, good, kept, wg, wk);
        }
    orbDestroy(&ctx);
}
