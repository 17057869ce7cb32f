// Exposure matching: block tables, solve, hole fill, Q11 application against a
// plain reference, every luma format, edges, and a photograph pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bitmask.h"
#include "lockpool.h"
#include "pixfmt.h"
#include "pln_thread.h"
#include "stitch/exposure/exposure.h"

#ifdef PLN_HAVE_OPENCV
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

struct Pool {
    std::vector<u8> block;
    LockedPool* pool;
    explicit Pool(size_t size = 32u << 20) : block(size) { pool = poolCreate(block.data(), size); }
    ~Pool() { poolDestroy(pool); }
};

// Image with planes in vectors; luma bytes addressed by the format table.
struct TestImage {
    PlaneImage img{};
    std::vector<u8> p0, p1;
    const PixFormatInfo* f = nullptr;
    TestImage(u32 fmt, i32 w, i32 h, u8 fill = 0) {
        f = pixFormatInfo(fmt);
        img.format = fmt;
        img.width = w;
        img.height = h;
        const i32 pitch = f->family == FAM_PACKED422 ? ((w + 1) / 2) * 4 : w;
        p0.assign(static_cast<size_t>(pitch) * h, 0x5A);
        p1.assign(static_cast<size_t>(w) * h, 0xA5);
        img.plane[0] = p0.data();
        img.pitch[0] = pitch;
        img.plane[1] = p1.data();
        img.pitch[1] = w;
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) y8(x, y) = fill;
    }
    u8& y8(i32 x, i32 y) {
        const i32 idx = f->family == FAM_PACKED422
                            ? (x >> 1) * 4 + ((x & 1) ? f->lumaPos1 : f->lumaPos0)
                            : x;
        return p0[static_cast<size_t>(y) * img.pitch[0] + idx];
    }
};

struct TestMask {
    BitMask m{};
    std::vector<u8> bits;
    TestMask(i32 w, i32 h, bool set) {
        m.width = w;
        m.height = h;
        m.pitch = ((w + 31) >> 3) & ~3;
        m.size = m.pitch * h;
        bits.assign(m.size, 0);
        m.bits = bits.data();
        if (set)
            for (i32 y = 0; y < h; ++y)
                for (i32 x = 0; x < w; ++x) put(x, y, 1);
    }
    void put(i32 x, i32 y, int v) {
        u8& b = bits[static_cast<size_t>(y) * m.pitch + (x >> 3)];
        b = static_cast<u8>(v ? (b | (1u << (x & 7))) : (b & ~(1u << (x & 7))));
    }
};

// Pano and frame placed on a canvas; the frame sits at (nx, ny).
struct Scene {
    TestImage pano, frame;
    TestMask pm, fm;
    IRect q, e, n;
    Scene(u32 fmt, i32 pw, i32 ph, i32 fw, i32 fh, i32 nx, i32 ny, u8 pv, u8 fv)
        : pano(fmt, pw, ph, pv), frame(fmt, fw, fh, fv), pm(pw, ph, true), fm(fw, fh, true) {
        q = {0, 0, pw, ph};
        e = {0, 0, pw, ph};
        n = {nx, ny, nx + fw, ny + fh};
    }
    int run(LockedPool* pool, i32 d) {
        return exposureCompensate(pool, d, 1, &pano.img, &pm.m, &frame.img, &fm.m, &q, &e, &n);
    }
};

// Grid with both images collected over a plain grey overlap.
struct Collected {
    TestImage a, b;
    TestMask ma, mb;
    GainGrid* grid = nullptr;
    Collected(LockedPool* pool, i32 w, i32 h, i32 d, u8 av, u8 bv)
        : a(0x701, w, h, av), b(0x701, w, h, bv), ma(w, h, true), mb(w, h, true) {
        EXPECT_EQ(gainGridCreate(&grid, w, h, 128, 128, 2, pool), PLN_OK);
        IRect r = {0, 0, w, h};
        LumaView va, vb;
        EXPECT_EQ(lumaViewSetup(&va, &a.img, &r), PLN_OK);
        EXPECT_EQ(lumaViewSetup(&vb, &b.img, &r), PLN_OK);
        MaskView xa = {&ma.m, 0, 0}, xb = {&mb.m, 0, 0};
        EXPECT_EQ(blockStatsCollect(grid, &va, &xa, d), PLN_OK);
        EXPECT_EQ(blockStatsCollect(grid, &vb, &xb, d), PLN_OK);
    }
    ~Collected() { gainGridFree(&grid); }
};

TEST(ExposureBlocks, TableOfOverlapsAndAlignments) {
    struct Case {
        i32 w, h, d, cols, rows, firstW, firstH, lastW, lastH;
    };
    const Case cases[] = {
        {100, 300, 0, 1, 3, 100, 128, 100, 44},  // last row partial
        {100, 300, 3, 1, 3, 100, 44, 100, 128},  // rows aligned to the bottom
        {300, 100, 1, 3, 1, 44, 100, 128, 100},  // columns aligned to the right
        {300, 100, 2, 3, 1, 128, 100, 44, 100},
        {256, 256, 0, 2, 2, 128, 128, 128, 128},
        {1, 1, 0, 1, 1, 1, 1, 1, 1},
        {129, 17, 1, 2, 1, 1, 17, 128, 17},
    };
    Pool p;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " d" << c.d);
        Collected g(p.pool, c.w, c.h, c.d, 100, 100);
        ASSERT_NE(g.grid, nullptr);
        EXPECT_EQ(g.grid->counts[0], c.cols);
        EXPECT_EQ(g.grid->counts[1], c.rows);
        EXPECT_EQ(g.grid->capacity, 3 * c.cols * c.rows);
        EXPECT_EQ(g.grid->used, 2 * c.cols * c.rows);
        const GainBlock& f = g.grid->blocks[0];
        const GainBlock& l = g.grid->blocks[c.cols * c.rows - 1];
        EXPECT_EQ(f.view.width, c.firstW);
        EXPECT_EQ(f.view.height, c.firstH);
        EXPECT_EQ(l.view.width, c.lastW);
        EXPECT_EQ(l.view.height, c.lastH);
        EXPECT_EQ(l.left + l.view.width, c.w);
        EXPECT_EQ(l.top + l.view.height, c.h);
    }
}

TEST(ExposureBlocks, SmallBlockRequestsBecomeSixteen) {
    Pool p;
    GainGrid* g = nullptr;
    ASSERT_EQ(gainGridCreate(&g, 40, 40, 4, 0, 2, p.pool), PLN_OK);
    EXPECT_EQ(g->blockW, 16);
    EXPECT_EQ(g->blockH, 16);
    EXPECT_EQ(g->capacity, 27);
    gainGridFree(&g);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(gainGridFree(&g), PLN_OK);
    EXPECT_EQ(gainGridCreate(nullptr, 4, 4, 128, 128, 2, p.pool), PLN_ERR_ARG);
    EXPECT_EQ(gainSolve(nullptr), PLN_ERR_ARG);
}

TEST(ExposureSolve, BlockGainIsTheRegularisedLeastSquares) {
    // Minimiser of (g mB - mA)^2 + l (g - g0)^2, by a plain derivative root.
    const float cases[][3] = {{100, 120, 0.8f}, {40, 80, 0.5f}, {200, 100, 1.9f}, {0, 50, 1.0f}};
    for (const auto& c : cases) {
        const double ref = (10.0 * c[2] + double(c[0]) * c[1]) / (10.0 + double(c[1]) * c[1]);
        EXPECT_NEAR(gainBlockSolve(c[0], c[1], c[2], 10.0f), ref, 1e-6);
    }
}

TEST(ExposureApply, InterpolationKeepsEndGainsOnPartialBlocks) {
    // Centre spacings of whole and partial blocks: equal gains stay equal.
    for (i32 dist : {1, 22, 86, 128, 127, 129}) {
        for (i32 t = 0; t < dist; ++t) ASSERT_EQ(gainLerpQ11(2048, 2048, t, dist), 2048) << dist;
        EXPECT_EQ(gainLerpQ11(1228, 2867, 0, dist), 1228);
    }
    // Whole blocks: the midpoint lies halfway.
    EXPECT_EQ(gainLerpQ11(1228, 2868, 64, 128), 2048);
}

TEST(ExposureApply, VectorRowEqualsScalar) {
    // Every luma against gains across the whole Q11 range and beyond, odd lengths.
    std::vector<u8> src(4099);
    std::vector<u16> gain(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<u8>(i * 37);
        gain[i] = static_cast<u16>(i % 7 == 0 ? 65535 - i : 1228 + (i * 131) % 1640);
    }
    for (i32 n : {0, 1, 7, 8, 9, 15, 16, 4099}) {
        std::vector<u8> a(src.begin(), src.begin() + n), b = a;
        gainRowScalar(a.data(), gain.data(), n);
        gainRowVector(b.data(), gain.data(), n);
        EXPECT_EQ(a, b) << n;
    }
    u8 px = 250;
    const u16 g = gainToQ11(1.4f);
    gainRowScalar(&px, &g, 1);
    EXPECT_EQ(px, 255);
}

TEST(ExposureSolve, GainsClampedBeforeFixedPoint) {
    EXPECT_EQ(gainToQ11(1.0f), 2048);
    EXPECT_EQ(gainToQ11(-1.0f), 1228);  // trunc(0.6 * 2048)
    EXPECT_EQ(gainToQ11(-1e9f), 1228);
    EXPECT_EQ(gainToQ11(5.0f), 2867);  // trunc(1.4 * 2048)
    EXPECT_EQ(gainToQ11(std::nanf("")), 1228);
    EXPECT_EQ(gainToQ11(1.1f), 2252);
}

TEST(ExposureSolve, EqualLumaGivesUnitGains) {
    Pool p;
    Collected g(p.pool, 300, 200, 0, 90, 90);
    ASSERT_EQ(gainSolve(g.grid), PLN_OK);
    for (i32 k = 0; k < 6; ++k) EXPECT_EQ(g.grid->gainsQ[k], 2048);
}

TEST(ExposureSolve, TwiceAsBrightFrameLimitedToLowGain) {
    Pool p;
    Collected g(p.pool, 300, 200, 0, 40, 80);
    ASSERT_EQ(gainSolve(g.grid), PLN_OK);
    for (i32 k = 0; k < 6; ++k) EXPECT_EQ(g.grid->gainsQ[k], 1228);
}

TEST(ExposureSolve, NoValidBlockLeavesGainsAtOne) {
    Pool p;
    // Everywhere the two disagree by more than the agreement limit.
    Collected g(p.pool, 300, 300, 0, 10, 200);
    ASSERT_EQ(gainSolve(g.grid), PLN_OK);
    for (i32 k = 0; k < 9; ++k) EXPECT_EQ(g.grid->gainsQ[k], 2048) << k;
    // And through the whole call: the frame does not change.
    Scene s(0x801, 300, 300, 300, 300, 0, 0, 10, 200);
    ASSERT_EQ(s.run(p.pool, 0), PLN_OK);
    for (i32 y = 0; y < 300; y += 7)
        for (i32 x = 0; x < 300; x += 7) ASSERT_EQ(s.frame.y8(x, y), 200) << x << "," << y;
}

TEST(ExposureSolve, UncoveredBlockFilledFromNeighbours) {
    Pool p;
    Collected g(p.pool, 384, 384, 0, 100, 100);
    // The centre block of the frame's mask holds only 9 bits.
    for (i32 y = 128; y < 256; ++y)
        for (i32 x = 128; x < 256; ++x) g.mb.put(x, y, 0);
    for (i32 i = 0; i < 9; ++i) g.mb.put(130 + i, 130, 1);
    // Other blocks get distinct gains: the frame is darker towards the right.
    for (i32 y = 0; y < 384; ++y)
        for (i32 x = 0; x < 384; ++x)
            g.b.y8(x, y) = static_cast<u8>(x < 128 ? 90 : (x < 256 ? 80 : 70));
    ASSERT_EQ(gainSolve(g.grid), PLN_OK);
    EXPECT_EQ(g.grid->stats[4].valid, 0u);
    // Hole fill took the mean of its eight neighbours, then the smoothing kept the range.
    EXPECT_GT(g.grid->gains[4], 1.0f);
    EXPECT_LT(g.grid->gains[4], 1.4f);
    // Direct hole fill: a -1 between 1.2 neighbours and the all-outside case.
    float* gn = g.grid->gains;
    for (i32 k = 0; k < 9; ++k) gn[k] = 1.2f;
    gn[4] = -1.0f;
    gainStats(g.grid, 1);
    EXPECT_FLOAT_EQ(gn[4], 1.2f);
    for (i32 k = 0; k < 9; ++k) gn[k] = -1.0f;
    gainStats(g.grid, 1);
    for (i32 k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(gn[k], 1.0f);
}

// Plain reference of the application: per pixel, bilinear Q11 gain between
// block centres, constant beyond, faded towards one on the far side.
void referenceApply(const GainGrid* g, std::vector<u8>& luma, i32 w, i32 h, IRect o, i32 d) {
    const i32 cols = g->counts[2], rows = g->counts[3];
    std::vector<i32> cx(cols), cy(rows);
    for (i32 c = 0; c < cols; ++c) {
        const GainBlock& b = g->blocks[cols * rows + c];
        cx[c] = o.left + b.left + b.view.width / 2;
    }
    for (i32 r = 0; r < rows; ++r) {
        const GainBlock& b = g->blocks[cols * rows + r * cols];
        cy[r] = o.top + b.top + b.view.height / 2;
    }
    auto lerp = [](i32 a, i32 b, i32 t, i32 dist) {
        const i32 s = 4096 / dist;
        return (a * 4096 + t * (b - a) * s + 2048) >> 12;
    };
    auto interp = [&](const std::vector<i32>& c, i32 p, const std::vector<i32>& v) {
        const i32 m = static_cast<i32>(c.size());
        if (p <= c[0]) return v[0];
        if (p >= c[m - 1]) return v[m - 1];
        i32 k = 0;
        while (c[k + 1] <= p) ++k;
        return lerp(v[k], v[k + 1], p - c[k], c[k + 1] - c[k]);
    };
    const bool alongY = d == 2 || d == 3;
    for (i32 y = 0; y < h; ++y) {
        std::vector<i32> col(cols);
        for (i32 c = 0; c < cols; ++c) {
            std::vector<i32> v(rows);
            for (i32 r = 0; r < rows; ++r) v[r] = g->gainsQ[r * cols + c];
            col[c] = interp(cy, y, v);
        }
        for (i32 x = 0; x < w; ++x) {
            i32 G = interp(cx, x, col);
            const i32 u = alongY ? y : x;
            const i32 lines = alongY ? h : w;
            const i32 first = alongY ? cy[0] : cx[0];
            const i32 last = alongY ? cy[rows - 1] : cx[cols - 1];
            float wt = -1.0f;
            if ((d == 0 || d == 2) && u >= last) wt = 0.3f * float(u - last) / float(lines - last);
            if ((d == 1 || d == 3) && u < first) wt = 0.3f - 0.3f * float(u) / float(first);
            if (wt >= 0.0f) {
                const i32 keep = static_cast<i32>((1.0f - wt) * 2048.0f);
                const i32 one = static_cast<i32>(wt * 2048.0f);
                G = (keep * G + one * 2048 + 1024) >> 11;
            }
            u8& p = luma[static_cast<size_t>(y) * w + x];
            p = static_cast<u8>(std::min(255, (p * G + 1024) >> 11));
        }
    }
}

TEST(ExposureApply, MatchesPlainReferenceBitForBit) {
    struct Case {
        i32 w, h, ox0, ox1, oy0, oy1, d;
    };
    const Case cases[] = {
        {640, 300, 0, 300, 0, 300, 0},  {640, 300, 340, 640, 0, 300, 1},
        {300, 520, 0, 300, 0, 260, 2},  {300, 520, 0, 300, 261, 520, 3},
        {517, 131, 0, 389, 0, 131, 0},  {90, 77, 0, 90, 0, 77, 1},
        {1000, 400, 0, 700, 0, 400, 0},
    };
    Pool p;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " d" << c.d);
        const i32 ow = c.ox1 - c.ox0, oh = c.oy1 - c.oy0;
        Collected g(p.pool, ow, oh, c.d, 100, 100);
        // Varied gains across the grid, including both limits.
        const i32 n = g.grid->counts[2] * g.grid->counts[3];
        ASSERT_EQ(gainSolve(g.grid), PLN_OK);
        for (i32 k = 0; k < n; ++k) g.grid->gainsQ[k] = static_cast<u16>(1228 + (k * 389) % 1640);
        TestImage img(0x701, c.w, c.h);
        std::vector<u8> ref(static_cast<size_t>(c.w) * c.h);
        for (i32 y = 0; y < c.h; ++y)
            for (i32 x = 0; x < c.w; ++x)
                ref[static_cast<size_t>(y) * c.w + x] = img.y8(x, y) = static_cast<u8>(
                    (x * 7 + y * 13) & 255);
        LumaView v;
        IRect all = {0, 0, c.w, c.h};
        ASSERT_EQ(lumaViewSetup(&v, &img.img, &all), PLN_OK);
        IRect o = {c.ox0, c.oy0, c.ox1, c.oy1};
        referenceApply(g.grid, ref, c.w, c.h, o, c.d);
        const std::vector<u8> before = img.p0;
        // The lines run on helper threads; when the first n of them cannot be
        // made, those runs are applied on the caller, to the same bytes.
        for (const i32 failing : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << "failing thread creations " << failing);
            std::copy(before.begin(), before.end(), img.p0.begin());
#if defined(PLN_TEST_HOOKS)
            threadTestFailCreates(failing);
#else
            if (failing) continue;
#endif
            const int rc = gainApply(g.grid, 1, &v, &o, c.d);
#if defined(PLN_TEST_HOOKS)
            threadTestFailCreates(0);
#endif
            ASSERT_EQ(rc, PLN_OK);
            i32 bad = 0;
            for (i32 y = 0; y < c.h; ++y)
                for (i32 x = 0; x < c.w; ++x)
                    bad += img.y8(x, y) != ref[static_cast<size_t>(y) * c.w + x];
            EXPECT_EQ(bad, 0);
        }
    }
}

TEST(ExposureApply, SaturatesAtWhite) {
    Pool p;
    Collected g(p.pool, 64, 64, 4, 100, 100);
    ASSERT_EQ(gainSolve(g.grid), PLN_OK);
    g.grid->gainsQ[0] = gainToQ11(1.4f);
    TestImage img(0x701, 64, 64, 250);
    LumaView v;
    IRect all = {0, 0, 64, 64};
    ASSERT_EQ(lumaViewSetup(&v, &img.img, &all), PLN_OK);
    ASSERT_EQ(gainApply(g.grid, 1, &v, &all, 4), PLN_OK);
    EXPECT_EQ(img.y8(10, 10), 255);
    EXPECT_EQ(gainApply(g.grid, 0, &v, &all, 4), PLN_ERR_ARG);
}

TEST(ExposureCompensate, EveryLumaFormatChangesOnlyLuma) {
    const u32 formats[] = {0x701, 0x801, 0x802, 0x803, 0x804, 0x805, 0x806, 0x601,
                           0x602, 0x603, 0x604, 0x605, 0x606, 0x607, 0x608, 0x501,
                           0x502, 0x503, 0x504, 0x505, 0x506, 0x507, 0x508, 0x509};
    Pool p;
    for (u32 fmt : formats) {
        if (!pixFormatInfo(fmt)) continue;
        SCOPED_TRACE(testing::Message() << std::hex << fmt);
        // Odd sizes and a frame one third over the panorama.
        Scene s(fmt, 301, 151, 301, 151, 201, 0, 100, 120);
        std::vector<u8> before0 = s.frame.p0, before1 = s.frame.p1;
        ASSERT_EQ(s.run(p.pool, 0), PLN_OK);
        EXPECT_EQ(s.frame.p1, before1);
        // Overlap luma moved to the panorama's; no byte other than luma changed.
        EXPECT_NEAR(s.frame.y8(40, 70), 100, 3);
        for (i32 y = 0; y < 151; ++y)
            for (i32 x = 0; x < 301; ++x) s.frame.y8(x, y) = 0x77;
        std::vector<u8> rest = s.frame.p0;
        s.frame.p0 = before0;
        for (i32 y = 0; y < 151; ++y)
            for (i32 x = 0; x < 301; ++x) s.frame.y8(x, y) = 0x77;
        EXPECT_EQ(s.frame.p0, rest);
    }
}

TEST(ExposureCompensate, ErrorsAndEmptyOverlap) {
    Pool p;
    Scene s(0x801, 200, 100, 200, 100, 150, 0, 100, 120);
    EXPECT_EQ(exposureCompensate(p.pool, 0, 1, nullptr, &s.pm.m, &s.frame.img, &s.fm.m, &s.q, &s.e,
                                 &s.n),
              PLN_ERR_ARG);
    EXPECT_EQ(exposureCompensate(p.pool, 0, 1, &s.pano.img, &s.pm.m, &s.frame.img, nullptr, &s.q,
                                 &s.e, &s.n),
              PLN_ERR_ARG);
    // Footprint of another size than the frame.
    IRect badN = {150, 0, 300, 100};
    EXPECT_EQ(exposureCompensate(p.pool, 0, 1, &s.pano.img, &s.pm.m, &s.frame.img, &s.fm.m, &s.q,
                                 &s.e, &badN),
              PLN_ERR_ARG);
    // No overlap: success, nothing changes.
    Scene far(0x801, 200, 100, 200, 100, 500, 0, 100, 120);
    std::vector<u8> before = far.frame.p0;
    EXPECT_EQ(far.run(p.pool, 0), PLN_OK);
    EXPECT_EQ(far.frame.p0, before);
    // A format without a luma plane.
    Scene rgb(0x701, 200, 100, 200, 100, 150, 0, 100, 120);
    rgb.frame.img.format = 0x201;
    EXPECT_EQ(rgb.run(p.pool, 0), PLN_ERR_FORMAT);
    // Out of memory: a pool too small for the grid.
    std::vector<u8> tiny(1024);
    LockedPool* tp = poolCreate(tiny.data(), tiny.size());
    if (tp) {
        Scene t(0x701, 900, 600, 900, 600, 300, 0, 100, 120);
        EXPECT_EQ(t.run(tp, 0), PLN_ERR_NOMEM);
        poolDestroy(tp);
    }
}

TEST(ExposureCompensate, OverlapAtImageEdgesAndNegativeCanvas) {
    Pool p;
    // Canvas extents and footprint at negative positions; the frame reaches
    // past the panorama's bottom edge, and half the panorama mask is empty.
    Scene s(0x801, 256, 200, 256, 200, -100, 60, 100, 125);
    s.e = {-300, 0, -44, 200};
    s.q = s.e;
    s.n = {-200, 60, 56, 260};
    for (i32 y = 0; y < 200; ++y)
        for (i32 x = 0; x < 128; ++x) s.pm.put(x, y, 0);
    ASSERT_EQ(s.run(p.pool, 0), PLN_OK);
    // Overlap is canvas x [-200, -44), y [60, 200): frame columns [0, 156).
    EXPECT_NEAR(s.frame.y8(120, 50), 100, 4);
    // Rows below the overlap are outside the application rectangle.
    EXPECT_EQ(s.frame.y8(120, 150), 125);
    // A frame mask narrower than the frame: its columns past the mask count as uncovered.
    Scene m(0x701, 300, 100, 300, 100, 0, 0, 100, 120);
    m.fm.m.width = 150;
    ASSERT_EQ(m.run(p.pool, 0), PLN_OK);
    EXPECT_NEAR(m.frame.y8(64, 50), 100, 3);
    // Vertical sweep, frame above the panorama's top edge.
    Scene v(0x701, 200, 300, 200, 300, 0, -150, 100, 125);
    ASSERT_EQ(v.run(p.pool, 3), PLN_OK);
    EXPECT_NEAR(v.frame.y8(100, 290), 100, 4);
    // The far edge keeps part of the change: 0.7 G + 0.3.
    EXPECT_GT(v.frame.y8(100, 0), 100);
    EXPECT_LT(v.frame.y8(100, 0), 125);
}

std::string dataDir() {
    const char* e = std::getenv("PLN_TEST_DATA");
    return e && *e ? e : PLN_DEFAULT_TEST_DATA;
}

TEST(ExposurePhoto, StreetPairStepReduced) {
#ifndef PLN_HAVE_OPENCV
    GTEST_SKIP() << "OpenCV not built in: the photograph cannot be read";
#else
    const std::string path = dataDir() + "/equirect/street.jpg";
    cv::Mat eq = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (eq.empty()) GTEST_SKIP() << "test photograph absent: " << path;
    // One small perspective view (70 degrees across); the two frames are its
    // left and right parts, the right one 20% darker.
    const i32 W = 640, H = 360, FW = 400, dx = 240;
    const double f = (W / 2.0) / std::tan(35.0 * M_PI / 180.0);
    std::vector<u8> view(static_cast<size_t>(W) * H);
    for (i32 y = 0; y < H; ++y)
        for (i32 x = 0; x < W; ++x) {
            const double vx = x - W / 2.0, vy = y - H / 2.0, vz = f;
            const double lon = std::atan2(vx, vz) + 0.3;
            const double lat = std::atan2(vy, std::sqrt(vx * vx + vz * vz));
            i32 sx = static_cast<i32>((lon / (2 * M_PI) + 0.5) * eq.cols);
            i32 sy = static_cast<i32>((lat / M_PI + 0.5) * eq.rows);
            sx = std::min(std::max(sx, 0), eq.cols - 1);
            sy = std::min(std::max(sy, 0), eq.rows - 1);
            view[static_cast<size_t>(y) * W + x] = eq.at<u8>(sy, sx);
        }
    Pool p;
    Scene s(0x701, FW, H, FW, H, dx, 0, 0, 0);
    for (i32 y = 0; y < H; ++y)
        for (i32 x = 0; x < FW; ++x) {
            s.pano.y8(x, y) = view[static_cast<size_t>(y) * W + x];
            s.frame.y8(x,
                       y) = static_cast<u8>(view[static_cast<size_t>(y) * W + x + dx] * 0.8 + 0.5);
        }
    auto step = [&]() {
        double a = 0, b = 0;
        for (i32 y = 0; y < H; ++y)
            for (i32 x = dx; x < FW; ++x) {
                a += s.pano.y8(x, y);
                b += s.frame.y8(x - dx, y);
            }
        return std::fabs(b / a - 1.0);
    };
    const double before = step();
    ASSERT_EQ(s.run(p.pool, 0), PLN_OK);
    const double after = step();
    std::printf("street pair: mean luma step %.2f%% before, %.2f%% after\n", before * 100,
                after * 100);
    EXPECT_GT(before, 0.15);
    EXPECT_LT(after, 0.03);
#endif
}

}  // namespace
