// Hue, saturation and lightness bytes against the rule written out with its
// own reciprocals; the 8-pixel vector form against the one-pixel rule; the
// image-level forms over odd sizes, padded pitches and exact-size planes; the
// accumulator normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "imgconvert/imgconvert.h"

namespace {

struct Hsl {
    int h, s, l;
};

int recip(int i) { return i < 2 ? 65535 : 65536 / i; }

Hsl model(int b, int g, int r) {
    const int mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
    const int l = (mx + mn + 1) >> 1;
    if (mx == mn) return {170, 0, l};
    const int d = mx - mn, sum = mx + mn, q = l < 128 ? sum : 510 - sum;
    const long long s = (static_cast<long long>(d * 255 + q / 2) * recip(q)) >> 16;
    int off, term;
    if (g >= r && g >= b) {
        off = 85;
        term = r - b;
    } else if (r >= b) {
        off = 0;
        term = b - g;
    } else {
        off = 170;
        term = g - r;
    }
    const long long p = static_cast<long long>(d / 2 + 42 * term) * recip(d);
    const long long h = off - (p >= 0 ? p >> 16 : -((-p + 65535) >> 16));
    // -42..212: the sixth between magenta and red wraps round the circle.
    return {static_cast<int>(h < 0 ? h + 256 : h), static_cast<int>(std::min<long long>(255, s)),
            l};
}

Hsl pixel(int b, int g, int r) {
    u8 o[3];
    imgRgbToHlsPixel(u32(b), u32(g), u32(r), o);
    return {o[0], o[1], o[2]};
}

void expectHsl(const u8* o, const Hsl& e) {
    EXPECT_EQ(o[0], e.h);
    EXPECT_EQ(o[1], e.s);
    EXPECT_EQ(o[2], e.l);
}

TEST(CvtHls, ReciprocalTable) {
    EXPECT_EQ(HlsReciprocalTable[0], 65535);
    EXPECT_EQ(HlsReciprocalTable[1], 65535);
    EXPECT_EQ(HlsReciprocalTable[2], 32768);
    EXPECT_EQ(HlsReciprocalTable[3], 21845);
    EXPECT_EQ(HlsReciprocalTable[100], 655);
    EXPECT_EQ(HlsReciprocalTable[255], 257);
}

TEST(CvtHls, WorkedColours) {
    struct C {
        int b, g, r, h, s, l;
    };
    const C cases[] = {
        {0, 0, 255, 0, 255, 128},      // red
        {0, 255, 0, 85, 255, 128},     // green
        {255, 0, 0, 170, 255, 128},    // blue
        {255, 0, 255, 214, 255, 128},  // magenta: R wins the tie, -42 wraps to 214
        {128, 0, 255, 235, 255, 128},  // red-violet: -21 wraps to 235
        {1, 0, 255, 0, 255, 128},      // just past red: stays at 0, not 255
        {0, 128, 255, 21, 255, 128},   // orange
        {0, 255, 255, 43, 255, 128},   // yellow: G wins the tie with R
        {255, 255, 255, 170, 0, 255},  // white
        {0, 0, 0, 170, 0, 0},          // black
        {100, 100, 100, 170, 0, 100},  // grey
    };
    for (const C& c : cases) {
        SCOPED_TRACE(testing::Message() << c.b << "," << c.g << "," << c.r);
        const Hsl p = pixel(c.b, c.g, c.r);
        EXPECT_EQ(p.h, c.h);
        EXPECT_EQ(p.s, c.s);
        EXPECT_EQ(p.l, c.l);
    }
}

TEST(CvtHls, PixelRuleMatchesModel) {
    for (int b = 0; b < 256; b += 5)
        for (int g = 0; g < 256; g += 3)
            for (int r = 0; r < 256; r += 7) {
                const Hsl p = pixel(b, g, r), m = model(b, g, r);
                ASSERT_TRUE(p.h == m.h && p.s == m.s && p.l == m.l) << b << "," << g << "," << r;
            }
}

// Lanes of every tie and extreme, then random colours.
TEST(CvtHls, EightPixelFormsMatchPixelRule) {
    std::vector<u8> in;
    const int v[] = {0, 1, 2, 127, 128, 129, 254, 255};
    for (int b : v)
        for (int g : v)
            for (int r : v) in.insert(in.end(), {u8(b), u8(g), u8(r)});
    std::mt19937 rng(3);
    for (int i = 0; i < 8 * 400; ++i) in.insert(in.end(), {u8(rng()), u8(rng()), u8(rng())});
    for (size_t p = 0; p + 24 <= in.size(); p += 24) {
        u8 out[24], planar[24], b[8], g[8], r[8];
        imgRgbToHls8(&in[p], out);
        for (int i = 0; i < 8; ++i) {
            b[i] = in[p + 3 * i];
            g[i] = in[p + 3 * i + 1];
            r[i] = in[p + 3 * i + 2];
        }
        imgRgbToHls8Planar(planar, b, g, r);
        for (int i = 0; i < 8; ++i) {
            u8 e[3];
            imgRgbToHlsPixel(b[i], g[i], r[i], e);
            ASSERT_EQ(0, std::memcmp(out + 3 * i, e, 3))
                << int(b[i]) << "," << int(g[i]) << "," << int(r[i]);
            ASSERT_EQ(0, std::memcmp(planar + 3 * i, e, 3));
        }
    }
}

enum Src { BGR24, RGB565, BGR565 };

void widen(Src k, const u8* p, int* b, int* g, int* r) {
    if (k == BGR24) {
        *b = p[0];
        *g = p[1];
        *r = p[2];
        return;
    }
    const int w = p[0] | p[1] << 8;
    const int hi = (w >> 11) << 3, lo = (w & 31) << 3;
    *g = ((w >> 5) & 63) << 2;
    *r = k == RGB565 ? hi : lo;
    *b = k == RGB565 ? lo : hi;
}

i32 run(Src k, const std::vector<u8>& src, u8* dst, int h, int w, int sp, int dp) {
    const u16* s16 = reinterpret_cast<const u16*>(src.data());
    if (k == BGR24) return imgRgbToHls(src.data(), dst, h, w, sp, dp);
    if (k == RGB565) return imgRgb565ToHls(s16, dst, h, w, sp, dp);
    return imgBgr565ToHls(s16, dst, h, w, sp, dp);
}

// Widths around the groups of 8 (a row of 8 goes all through the pixel rule),
// padded pitches; bytes past each destination row stay.
TEST(CvtHls, ImageRowsMatchPixelRule) {
    std::mt19937 rng(5);
    for (Src k : {BGR24, RGB565, BGR565})
        for (int w : {3, 8, 9, 16, 17, 33})
            for (int h : {3, 4}) {
                SCOPED_TRACE(testing::Message() << "kind " << k << " " << w << "x" << h);
                const int bpp = k == BGR24 ? 3 : 2, sp = bpp * w + 6, dp = 3 * w + 5;
                std::vector<u8> src(size_t(sp) * (h - 1) + bpp * w);
                for (u8& b : src) b = u8(rng());
                std::vector<u8> dst(size_t(dp) * h, 0xEE);
                ASSERT_EQ(0, run(k, src, dst.data(), h, w, sp, dp));
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        int b, g, r;
                        widen(k, &src[size_t(y) * sp + bpp * x], &b, &g, &r);
                        expectHsl(&dst[size_t(y) * dp + 3 * x], model(b, g, r));
                    }
                    for (int x = 3 * w; x < dp; ++x) ASSERT_EQ(dst[size_t(y) * dp + x], 0xEE);
                }
            }
}

TEST(CvtHls, Word565Widening) {
    const u16 red = 0xF800;
    u8 out[9 * 3];
    std::vector<u16> src(9, red);
    ASSERT_EQ(0, imgRgb565ToHls(src.data(), out, 3, 3, 6, 9));
    expectHsl(out, {0, 255, 124});
    ASSERT_EQ(0, imgBgr565ToHls(src.data(), out, 3, 3, 6, 9));
    expectHsl(out, {170, 255, 124});  // the same word is blue there
}

TEST(CvtHls, Refusals) {
    u8 buf[64] = {};
    const u16* w = reinterpret_cast<const u16*>(buf);
    EXPECT_EQ(-1, imgRgbToHls(nullptr, buf, 3, 3, 9, 9));
    EXPECT_EQ(-1, imgRgbToHls(buf, nullptr, 3, 3, 9, 9));
    EXPECT_EQ(-2, imgRgbToHls(buf, buf, 3, 2, 9, 9));
    EXPECT_EQ(-2, imgRgbToHls(buf, buf, 2, 3, 9, 9));
    EXPECT_EQ(-1, imgRgb565ToHls(nullptr, buf, 3, 3, 6, 9));
    EXPECT_EQ(-2, imgBgr565ToHls(w, buf, 2, 3, 6, 9));
    EXPECT_EQ(-1, imgYuv420ToHls(buf, nullptr, buf, 4, 4, buf, 4, 2, 12));
    EXPECT_EQ(-2, imgYuv420ToHls(buf, buf, buf, 2, 4, buf, 4, 2, 12));
}

// From YUV: the 14-bit colour rule, then the hue rule; odd sizes with
// floor-sized chroma planes (each sized to its last sample) take the nearest
// chroma sample and read nothing past the planes.
TEST(CvtHls, Yuv420MatchesModel) {
    std::mt19937 rng(9);
    for (int w : {3, 4, 8, 9, 17, 24})
        for (int h : {3, 4, 5}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            const int yp = w + 3, cp = w / 2 + 2, dp = 3 * w + 4, cw = w / 2, ch = h / 2;
            std::vector<u8> y(size_t(yp) * (h - 1) + w), u(size_t(cp) * (ch - 1) + cw),
                v(size_t(cp) * (ch - 1) + cw);
            for (auto* p : {&y, &u, &v})
                for (u8& b : *p) b = u8(rng());
            std::vector<u8> dst(size_t(dp) * h, 0xEE);
            ASSERT_EQ(0,
                      imgYuv420ToHls(y.data(), u.data(), v.data(), w, h, dst.data(), yp, cp, dp));
            for (int r = 0; r < h; ++r)
                for (int x = 0; x < w; ++x) {
                    const int cx = std::min(x / 2, cw - 1), cy = std::min(r / 2, ch - 1);
                    const int Y = y[size_t(r) * yp + x], U = u[size_t(cy) * cp + cx] - 128,
                              V = v[size_t(cy) * cp + cx] - 128;
                    auto c = [](int t) { return std::min(255, std::max(0, (t + 8192) >> 14)); };
                    const int B = c(16384 * Y + 29049 * U), G = c(16384 * Y - 11698 * V - 5636 * U),
                              R = c(16384 * Y + 22987 * V);
                    SCOPED_TRACE(testing::Message() << "pixel " << x << "," << r);
                    expectHsl(&dst[size_t(r) * dp + 3 * x], model(B, G, R));
                }
        }
}

// One field of 160-byte records.
struct Acc {
    i64 v;
    u8 rest[152];
};

TEST(CvtHls, NormaliseAccumulators) {
    std::vector<Acc> a(3);
    a[0].v = 256;
    a[1].v = 766;
    a[2].v = 100;
    u8 out[3] = {7, 7, 7};
    imgNormaliseAccumulators(&a[0].v, out, 3, 1);
    EXPECT_EQ(out[0], 7);  // m <= 1 writes nothing
    imgNormaliseAccumulators(&a[0].v, out, 3, 3);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 0);
}

// Groups of 8 and the tail give the exact quotient, also for accumulators
// past 32 bits; exactly n bytes are written.
TEST(CvtHls, NormaliseAccumulatorsExactPast32Bits) {
    const i64 m = 1000001, d = m - 1;
    const i64 vals[] = {256 + 7 * d,   256 + 200 * d - 1, (i64(1) << 32) + 5, 256 + 255 * d + 1,
                        256 + 100 * d, -(i64(1) << 40),   i64(1) << 62,       256 + d,
                        256 + 3 * d,   INT64_MIN,         INT64_MAX};
    const int n = sizeof vals / sizeof vals[0];
    std::vector<Acc> a(n);
    for (int i = 0; i < n; ++i) a[i].v = vals[i];
    std::vector<u8> out(n + 1, 0xEE);
    imgNormaliseAccumulators(&a[0].v, out.data(), n, m);
    for (int i = 0; i < n; ++i) {
        // Exact quotient without overflow: values at or below 256 give 0.
        const i64 q = vals[i] <= 256 ? 0 : (vals[i] - 256) / d;
        EXPECT_EQ(out[i], q > 255 ? 255 : q) << i;
    }
    EXPECT_EQ(out[n], 0xEE);
}

}  // namespace
