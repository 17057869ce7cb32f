// The converters on bare contiguous buffers against models written from their
// layouts: odd and even sizes around the vector widths, buffers of exactly
// the layout's size (so a sanitizer sees any byte past them), bytes the layout
// leaves alone untouched, and the vector forms equal to their scalar twins.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imgconvert/cvt_ref.h"
#include "imgconvert/imgconvert.h"

namespace {

typedef std::vector<u8> Bytes;

Bytes randomBytes(size_t n, std::mt19937* rng) {
    Bytes b(n);
    for (u8& x : b) x = u8((*rng)());
    return b;
}

struct Size {
    int w, h;
};
std::vector<Size> sizes() {
    std::vector<Size> v;
    for (int w = 2; w <= 40; ++w) v.push_back({w, 2 + w % 5});
    for (int w : {47, 48, 49, 64, 65, 97}) v.push_back({w, 3 + w % 3});
    return v;
}

// Packed 4:2:2 rows (Y0 U Y1 V) to Y, U, V planes: whole pixel pairs of whole
// row pairs; chroma from the even row.
void packedToPlanarModel(const Bytes& s, Bytes* d, int w, int h) {
    const size_t area = size_t(w) * h;
    const int g = w / 2;
    for (int y = 0; y + 1 < h; y += 2)
        for (int i = 0; i < g; ++i) {
            for (int r = 0; r < 2; ++r) {
                const u8* grp = &s[size_t(2) * w * (y + r) + 4 * i];
                (*d)[size_t(w) * (y + r) + 2 * i] = grp[0];
                (*d)[size_t(w) * (y + r) + 2 * i + 1] = grp[2];
            }
            const u8* grp = &s[size_t(2) * w * y + 4 * i];
            (*d)[area + size_t(g) * (y / 2) + i] = grp[1];
            (*d)[area + area / 4 + size_t(g) * (y / 2) + i] = grp[3];
        }
}

// Y, U, V planes to Y and U,V pairs: every row's whole pixel pairs of luma,
// pair rows of width bytes for whole row pairs.
void planarToSemiModel(const Bytes& s, Bytes* d, int w, int h) {
    const size_t area = size_t(w) * h;
    const int g = w / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 2 * g; ++x) (*d)[size_t(w) * y + x] = s[size_t(w) * y + x];
    for (int k = 0; k < h / 2; ++k)
        for (int i = 0; i < g; ++i) {
            (*d)[area + size_t(w) * k + 2 * i] = s[area + size_t(g) * k + i];
            (*d)[area + size_t(w) * k + 2 * i + 1] =
                s[area + size_t(g) * (h / 2) + size_t(g) * k + i];
        }
}

// Packed 4:2:2 to Y and a chroma area: even bytes to luma; on the even row of
// each whole row pair the odd bytes, in order, to a chroma row of width bytes.
void packedToSemiModel(const Bytes& s, Bytes* d, int w, int h) {
    const size_t area = size_t(w) * h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            (*d)[size_t(w) * y + x] = s[size_t(2) * w * y + 2 * x];
            if ((y & 1) == 0 && y + 1 < h)
                (*d)[area + size_t(w) * (y / 2) + x] = s[size_t(2) * w * y + 2 * x + 1];
        }
}

typedef i32 (*Raw32)(const u8*, u8*, i32, i32);
typedef i32 (*Raw64)(const u8*, u8*, i64, i64);

TEST(CvtRaw, PackedToPlanarMatchesModel) {
    std::mt19937 rng(11);
    for (Raw32 fn : {imgPacked422ToPlanar, imgPacked422ToPlanar_ref})
        for (const Size& sz : sizes()) {
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
            const size_t area = size_t(sz.w) * sz.h;
            const Bytes s = randomBytes(size_t(2) * area, &rng);
            Bytes d = randomBytes(area + area / 4 + size_t(sz.w / 2) * (sz.h / 2), &rng), want = d;
            packedToPlanarModel(s, &want, sz.w, sz.h);
            ASSERT_EQ(fn(s.data(), d.data(), sz.w, sz.h), 0);
            ASSERT_EQ(d, want);
        }
}

TEST(CvtRaw, PlanarToSemiPlanarMatchesModel) {
    std::mt19937 rng(12);
    for (Raw64 fn : {imgPlanarToSemiPlanarUV, imgPlanarToSemiPlanarUV_ref})
        for (const Size& sz : sizes()) {
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
            const size_t area = size_t(sz.w) * sz.h, c = size_t(sz.w / 2) * (sz.h / 2);
            const Bytes s = randomBytes(area + 2 * c, &rng);
            Bytes d = randomBytes(area + size_t(sz.w) * (sz.h / 2 - 1) + 2 * (sz.w / 2), &rng),
                  want = d;
            planarToSemiModel(s, &want, sz.w, sz.h);
            ASSERT_EQ(fn(s.data(), d.data(), sz.w, sz.h), 0);
            ASSERT_EQ(d, want);
        }
}

TEST(CvtRaw, PackedToSemiPlanarMatchesModel) {
    std::mt19937 rng(13);
    for (Raw32 fn : {imgPacked422ToSemiPlanarUV, imgPacked422ToSemiPlanarUV_ref})
        for (const Size& sz : sizes()) {
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
            const size_t area = size_t(sz.w) * sz.h;
            const Bytes s = randomBytes(size_t(2) * area, &rng);
            Bytes d = randomBytes(area + size_t(sz.w) * (sz.h / 2), &rng), want = d;
            packedToSemiModel(s, &want, sz.w, sz.h);
            ASSERT_EQ(fn(s.data(), d.data(), sz.w, sz.h), 0);
            ASSERT_EQ(d, want);
        }
}

TEST(CvtRaw, SwapRedBlueMatchesModel) {
    std::mt19937 rng(14);
    for (Raw64 fn : {imgSwapRedBlue24, imgSwapRedBlue24_ref})
        for (const Size& sz :
             {Size{1, 1}, Size{5, 3}, Size{16, 1}, Size{17, 2}, Size{33, 3}, Size{100, 7}}) {
            const size_t n = size_t(3) * sz.w * sz.h;
            const Bytes s = randomBytes(n, &rng);
            Bytes d(n), want(n);
            for (size_t p = 0; p < n; p += 3) {
                want[p] = s[p + 2];
                want[p + 1] = s[p + 1];
                want[p + 2] = s[p];
            }
            ASSERT_EQ(fn(s.data(), d.data(), sz.w, sz.h), 0);
            ASSERT_EQ(d, want) << sz.w << "x" << sz.h;
        }
}

TEST(CvtRaw, WorkedLayouts) {
    // 6x4 packed to planar: U from bytes 1 of rows 0 and 2 at 24.., V at 30...
    Bytes s(48), d(36, 0xEE);
    for (int i = 0; i < 48; ++i) s[i] = u8(i);
    ASSERT_EQ(imgPacked422ToPlanar(s.data(), d.data(), 6, 4), 0);
    const u8 u[6] = {1, 5, 9, 25, 29, 33}, v[6] = {3, 7, 11, 27, 31, 35};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(d[24 + i], u[i]);
        EXPECT_EQ(d[30 + i], v[i]);
    }
    EXPECT_EQ(d[6], 12);  // luma row 1 from source row 1

    // 3x2 packed to two-plane U,V: three luma bytes a row, chroma U0 V0 U1.
    const u8 p[12] = {10, 1, 11, 2, 12, 3, 20, 4, 21, 5, 22, 6};
    Bytes o(9, 0xEE);
    ASSERT_EQ(imgPacked422ToSemiPlanarUV(p, o.data(), 3, 2), 0);
    const u8 want[9] = {10, 11, 12, 20, 21, 22, 1, 2, 3};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(o[i], want[i]) << i;
}

TEST(CvtRaw, Refusals) {
    u8 a[64] = {}, b[64] = {};
    const u8 before = b[0];
    for (Raw32 fn : {imgPacked422ToPlanar, imgPacked422ToSemiPlanarUV}) {
        EXPECT_EQ(fn(nullptr, b, 4, 4), -1);
        EXPECT_EQ(fn(a, nullptr, 4, 4), -1);
        EXPECT_EQ(fn(a, b, 1, 4), -2);
        EXPECT_EQ(fn(a, b, 4, 1), -2);
    }
    EXPECT_EQ(imgPlanarToSemiPlanarUV(nullptr, b, 4, 4), -1);
    EXPECT_EQ(imgPlanarToSemiPlanarUV(a, b, 4, 1), -2);
    EXPECT_EQ(imgPlanarToSemiPlanarUV(a, b, 1, 4), -2);
    EXPECT_EQ(imgSwapRedBlue24(a, nullptr, 1, 1), -1);
    EXPECT_EQ(imgSwapRedBlue24(a, b, 0, 1), -2);
    EXPECT_EQ(imgSwapRedBlue24(a, b, 1, 0), -2);
    EXPECT_EQ(b[0], before);
}

}  // namespace
