// Masked tone and chroma adjustment: worked values, a per-block model over
// random frames (odd sizes, padded pitches, a padded weight strip), and the
// vector entry point against the per-pair one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "imgconvert/imgconvert.h"

namespace {

struct Frame {
    int w, h, lp, cp;
    std::vector<u8> data;
    ToneFrame rec{};
    u8* luma(int x, int y) { return &data[size_t(y) * lp + x]; }
    u8* pair(int i, int j) { return &data[size_t(w) * h + size_t(j) * cp + 2 * i]; }
};

// The chroma area starts right after width x height luma bytes, so the luma
// pitch is the width; the chroma rows carry cpPad bytes of padding.
Frame makeFrame(int w, int h, int cpPad, std::mt19937* rng) {
    Frame f;
    f.w = w;
    f.h = h;
    f.lp = w;
    f.cp = 2 * (w / 2) + cpPad;
    f.data.resize(size_t(w) * h + size_t(f.cp) * (h / 2));
    for (u8& b : f.data) b = u8((*rng)());
    f.rec.width = w;
    f.rec.height = h;
    f.rec.lumaPitch = f.lp;
    f.rec.chromaPitch = f.cp;
    f.rec.data = f.data.data();
    return f;
}

struct Strip {
    std::vector<u8> mem;
    int pitch;
};

Strip makeStrip(int w, int pitch, std::mt19937* rng, int fixed = -1) {
    Strip s{std::vector<u8>(size_t(pitch) + w), pitch};
    for (u8& b : s.mem) b = fixed >= 0 ? u8(fixed) : u8((*rng)());
    return s;
}

// The block rule written from its formulas.
void model(Frame* f, const Strip& st, const std::vector<i32>& tone, i64 strength) {
    const u8* w0 = st.mem.data();
    const u8* w1 = w0 + st.pitch;
    for (int y = 0; y + 1 < f->h; y += 2)
        for (int x = 0; x + 1 < f->w; x += 2) {
            const int s = w0[x] + w0[x + 1] + w1[x] + w1[x + 1];
            const int a = s / 4;
            const long long k = (s * static_cast<long long>(strength)) >> 10;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    u8* p = f->luma(x + dx, y + dy);
                    *p = u8(((256 - a) * *p + tone[*p] * a) >> 8);
                }
            u8* c = f->pair(x / 2, y / 2);
            if (c[1] < 128) {
                const int t1 = 128 + (((c[1] - 128) * 102) >> 8);
                const long long step =
                    std::min<long long>(9, std::max<long long>(0, ((t1 - c[1]) * k) >> 8));
                c[1] = u8(c[1] + step);
            }
            if (c[0] > 128) {
                const int t0 = 128 + (((c[0] - 128) * 332) >> 8);
                const long long step =
                    std::min<long long>(4, std::max<long long>(0, ((t0 - c[0]) * k) >> 8));
                c[0] = u8(std::min<long long>(255, c[0] + step));
            }
        }
}

std::vector<i32> randomTone(std::mt19937* rng) {
    std::vector<i32> t(256);
    for (i32& v : t) v = i32((*rng)() % 256);
    return t;
}

TEST(CvtTone, WorkedValues) {
    std::mt19937 rng(1);
    Frame f = makeFrame(4, 2, 0, &rng);
    Strip st = makeStrip(4, 4, &rng, 255);
    std::vector<i32> tone(256, 0);
    tone[100] = 200;
    for (int x = 0; x < 4; ++x) *f.luma(x, 0) = *f.luma(x, 1) = 100;
    f.pair(0, 0)[0] = 200;  // first byte: target 221, step 20 clamped to 4
    f.pair(0, 0)[1] = 40;   // second byte: target 92, step 51 clamped to 9
    f.pair(1, 0)[0] = 128;  // never changed
    f.pair(1, 0)[1] = 128;
    for (auto fn : {imgMaskedToneAdjust, imgMaskedToneAdjustScalar}) {
        Frame g = f;
        g.rec.data = g.data.data();
        EXPECT_EQ(0, fn(&g.rec, st.mem.data(), st.pitch, tone.data(), 256));
        EXPECT_EQ(*g.luma(0, 0), 199);
        EXPECT_EQ(*g.luma(3, 1), 199);
        EXPECT_EQ(g.pair(0, 0)[0], 204);
        EXPECT_EQ(g.pair(0, 0)[1], 49);
        EXPECT_EQ(g.pair(1, 0)[0], 128);
        EXPECT_EQ(g.pair(1, 0)[1], 128);
    }
}

TEST(CvtTone, ZeroWeightsChangeNothing) {
    std::mt19937 rng(2);
    Frame f = makeFrame(40, 6, 3, &rng);
    const std::vector<u8> before = f.data;
    Strip st = makeStrip(40, 44, &rng, 0);
    const std::vector<i32> tone = randomTone(&rng);
    imgMaskedToneAdjust(&f.rec, st.mem.data(), st.pitch, tone.data(), 1000);
    EXPECT_EQ(f.data, before);
}

// A first byte near 255 plus its step stays at 255 instead of wrapping.
TEST(CvtTone, FirstByteSaturates) {
    std::mt19937 rng(3);
    for (auto fn : {imgMaskedToneAdjust, imgMaskedToneAdjustScalar}) {
        Frame f = makeFrame(32, 2, 0, &rng);
        for (int i = 0; i < 16; ++i) f.pair(i, 0)[0] = u8(252 + i % 4);
        Strip st = makeStrip(32, 32, &rng, 255);
        std::vector<i32> tone(256, 0);
        fn(&f.rec, st.mem.data(), st.pitch, tone.data(), 256);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(f.pair(i, 0)[0], 255) << i;
    }
}

// Widths around the group of 8 pairs, odd sizes, strengths up to past the
// point where every step is at its limit; the weight rows serve every row pair.
TEST(CvtTone, MatchesModelBothEntryPoints) {
    std::mt19937 rng(4);
    for (int w : {2, 15, 16, 17, 33, 48})
        for (int h : {2, 3, 6})
            for (i64 strength : {i64(0), i64(7), i64(256), i64(425), i64(5000), i64(1) << 40}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << " strength " << strength);
                Frame f = makeFrame(w, h, 3, &rng);
                Strip st = makeStrip(w, w + 5, &rng);
                const std::vector<i32> tone = randomTone(&rng);
                Frame m = f, s = f;
                m.rec.data = m.data.data();
                s.rec.data = s.data.data();
                model(&m, st, tone, strength);
                EXPECT_EQ(0, imgMaskedToneAdjust(&f.rec, st.mem.data(), st.pitch, tone.data(),
                                                 strength));
                EXPECT_EQ(0, imgMaskedToneAdjustScalar(&s.rec, st.mem.data(), st.pitch, tone.data(),
                                                       strength));
                EXPECT_EQ(f.data, m.data);
                EXPECT_EQ(s.data, m.data);
            }
}

}  // namespace
