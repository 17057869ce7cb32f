// The remap's vector row against its per-pixel row: the same luma, chroma and
// mask bytes over odd widths, column ranges that start and end anywhere,
// sources down to 2 x 2, and flows that land on cell edges, on the rounding
// point of the 8-bit fraction, at the borders and outside.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "stitch/flow/flowalign.h"

namespace {

struct Source {
    i32 w, h;
    std::vector<u8> luma, chroma;
    std::vector<i32> spans;
    PlaneImage img{};
    Source(i32 width, i32 height, bool twoPlane, std::mt19937& rng) : w(width), h(height) {
        const i32 pitch = w + 3;  // a pitch wider than the row
        luma.resize(static_cast<size_t>(pitch) * h);
        chroma.resize(static_cast<size_t>(pitch) * ((h + 1) / 2));
        for (u8& b : luma) b = static_cast<u8>(rng());
        for (u8& b : chroma) b = static_cast<u8>(rng());
        img.format = twoPlane ? 0x801 : 0x701;
        img.width = w;
        img.height = h;
        img.plane[0] = luma.data();
        img.pitch[0] = pitch;
        if (twoPlane) {
            img.plane[1] = chroma.data();
            img.pitch[1] = pitch;
        }
        spans.resize(2 * static_cast<size_t>(h));
        for (i32 y = 0; y < h; ++y) {
            const u32 kind = rng() % 5;
            i32 first = 0, last = w - 1;
            if (kind == 0) {
                first = last = -1;
            } else if (kind == 1) {
                first = static_cast<i32>(rng() % static_cast<u32>(w));
                last = first + static_cast<i32>(rng() % static_cast<u32>(w - first));
            }
            spans[2 * y] = first;
            spans[2 * y + 1] = last;
        }
    }
};

// A flow value that puts output column x (or row y) at a chosen kind of source position.
float flowFor(i32 at, i32 limit, std::mt19937& rng) {
    const float inf = std::numeric_limits<float>::infinity();
    const i32 cell = static_cast<i32>(rng() % static_cast<u32>(limit + 2)) - 1;
    const float base = static_cast<float>(cell) - static_cast<float>(at);
    switch (rng() % 14) {
    case 0: return base;                                                   // on a cell edge
    case 1: return base + (static_cast<float>(rng() % 256) + 0.5f) / 256;  // fraction tie
    case 2: return std::nextafter(base + 0.5f / 256, -inf);
    case 3: return std::nextafter(base + 0.5f / 256, inf);
    case 4: return std::nextafter(base + 1.0f, -inf);  // just below the next cell
    case 5: return static_cast<float>(limit - 1) - static_cast<float>(at);  // the last edge
    case 6: return std::nextafter(static_cast<float>(limit - 1) - static_cast<float>(at), -inf);
    case 7: return -static_cast<float>(at) - 1e-7f;  // just below 0
    case 8: return -static_cast<float>(at);          // exactly 0
    case 9: return std::numeric_limits<float>::quiet_NaN();
    case 10: return rng() % 2 ? inf : -inf;
    case 11: return rng() % 2 ? 3e9f : -3e9f;
    default: return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
    }
}

struct RowOut {
    std::vector<u8> y, uv, mask;
};

RowOut runRow(const Source& s, i32 y, i32 width, i32 x0, i32 x1, const std::vector<float>& fx,
              const std::vector<float>& fy, bool vector) {
    RowOut o;
    // Prefilled, so that a byte written where it should not be shows.
    o.y.assign(static_cast<size_t>(width), 0x33);
    o.uv.assign(static_cast<size_t>(width), 0x77);
    o.mask.assign(static_cast<size_t>((width + 7) / 8), 0x00);
    RemapRow r;
    r.y = y;
    r.flowX = fx.data();
    r.flowY = fy.data();
    r.src = &s.img;
    r.spans = s.spans.data();
    r.outY = o.y.data();
    r.outUV = s.img.format == 0x801 && !(y & 1) ? o.uv.data() : nullptr;
    r.outWidth = width;
    r.outMask = o.mask.data();
    if (vector)
        remapRowVector(&r, x0, x1);
    else
        remapRowScalar(&r, x0, x1);
    return o;
}

TEST(RemapRow, VectorWritesTheBytesOfTheScalarRow) {
    std::mt19937 rng(7);
    const struct { i32 w, h; } sources[] = {{2, 2}, {3, 5}, {17, 9}, {33, 4}, {64, 64}};
    i32 written = 0;
    for (const auto& sz : sources)
        for (bool twoPlane : {false, true}) {
            Source s(sz.w, sz.h, twoPlane, rng);
            for (i32 width : {1, 3, 4, 5, 7, 9, 15, 33, 37}) {
                for (i32 trial = 0; trial < 24; ++trial) {
                    const i32 y = static_cast<i32>(rng() % 6);
                    std::vector<float> fx(static_cast<size_t>(width)), fy(fx.size());
                    for (i32 x = 0; x < width; ++x) {
                        fx[x] = flowFor(x, sz.w, rng);
                        fy[x] = flowFor(y, sz.h, rng);
                    }
                    const i32 x0 = static_cast<i32>(rng() % static_cast<u32>(width));
                    const i32 x1 = trial == 0 ? width
                                              : x0 + static_cast<i32>(rng() % (width - x0 + 1));
                    const RowOut a = runRow(s, y, width, x0, x1, fx, fy, false);
                    const RowOut b = runRow(s, y, width, x0, x1, fx, fy, true);
                    SCOPED_TRACE(testing::Message()
                                 << "source " << sz.w << "x" << sz.h << " two planes " << twoPlane
                                 << " width " << width << " columns " << x0 << ".." << x1);
                    EXPECT_EQ(a.y, b.y);
                    EXPECT_EQ(a.uv, b.uv);
                    EXPECT_EQ(a.mask, b.mask);
                    for (u8 m : a.mask) written += __builtin_popcount(m);
                }
            }
        }
    // The cases must reach the blend, not only the outside tests.
    EXPECT_GT(written, 500);
}

// Dense random flow over a whole row of a larger source: most pixels written.
TEST(RemapRow, VectorMatchesOnSmoothRandomFlow) {
    std::mt19937 rng(11);
    Source s(301, 40, true, rng);
    std::uniform_real_distribution<float> d(-2.5f, 2.5f);
    for (i32 y = 0; y < 40; ++y) {
        const i32 width = 299;
        std::vector<float> fx(static_cast<size_t>(width)), fy(fx.size());
        for (i32 x = 0; x < width; ++x) {
            fx[x] = d(rng);
            fy[x] = d(rng);
        }
        const RowOut a = runRow(s, y, width, 0, width, fx, fy, false);
        const RowOut b = runRow(s, y, width, 0, width, fx, fy, true);
        EXPECT_EQ(a.y, b.y) << "row " << y;
        EXPECT_EQ(a.uv, b.uv) << "row " << y;
        EXPECT_EQ(a.mask, b.mask) << "row " << y;
    }
}

}  // namespace
