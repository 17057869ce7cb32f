// Aligner crops: 2x3 transforms, work images, patch turns and the
// pre-filtered fixed-point affine crop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "face/align_testutil.h"
#include "vzbase.h"

using namespace aligntest;

namespace {

// Walks the wanted values in order against m, so the list length decides how many elements are
// checked. The six-element lists follow the row layout x' = m0*x + m1*y + m2, y' = m3*x + m4*y +
// m5.
void expectMat(const float* m, std::initializer_list<double> want, double tol = 1e-6) {
    int i = 0;
    for (double w : want) {
        EXPECT_NEAR(m[i], w, tol) << "element " << i;
        ++i;
    }
}

}  // namespace

TEST(FaTransform, RotationAboutCentre) {
    float m[6];
    EXPECT_EQ(faRotationAbout(64, 64, m, 0.0f), 0);
    expectMat(m, {1, 0, 0, 0, 1, 0});
    // A half turn of a 4 x 2 patch: (x, y) -> (4 - x, 2 - y).
    EXPECT_EQ(faRotationAbout(4, 2, m, 3.14159265f), 0);
    // The offset is the centre minus the turned centre: the centre (2, 1) turns to (-2, -1), which
    // leaves (4, 2).
    expectMat(m, {-1, 0, 4, 0, -1, 2}, 1e-6);
    // A quarter turn of the 64 x 64 patch: (x, y) -> (64 - y, x).
    EXPECT_EQ(faRotationAbout(64, 64, m, 1.5707964f), 0);
    // Looser tolerance than above because neighbouring floats near 64 are about 4e-6 or more
    // apart, so 1e-6 would demand an exact offset.
    expectMat(m, {0, -1, 64, 1, 0, 0}, 1e-5);
    float c[2] = {32, 32};
    // Source and destination are the same array, so both coordinates must be read before x is
    // overwritten. The centre is the fixed point of the rotation and has to come back unchanged.
    faApplyAffine(c, c, 1, m);
    EXPECT_NEAR(c[0], 32, 1e-5);
    EXPECT_NEAR(c[1], 32, 1e-5);
    EXPECT_EQ(faRotationAbout(64, 64, nullptr, 1.0f), -1);
}

TEST(FaTransform, ScaleTranslateComposeApply) {
    float s[6], r[6], t[6];
    EXPECT_EQ(faScaleTranslate(s, 10, 20, 100, 80, 64, 64), 0);
    // 100 / 64 = 1.5625 and 80 / 64 = 1.25 source pixels per patch pixel, with (10, 20) as the
    // offset.
    expectMat(s, {1.5625, 0, 10, 0, 1.25, 20});
    // Half turn of a 64 x 64 patch, then the scale: T(p) = S(R(p)).
    faRotationAbout(64, 64, r, 3.1415927f);
    EXPECT_EQ(faComposeAffine(s, r, t, 6), 0);
    // The half turn gives (64 - x, 64 - y). Scaled and shifted, that is 100 - 1.5625x + 10 and 80
    // - 1.25y + 20, hence the offsets 110 and 100.
    expectMat(t, {-1.5625, 0, 110, 0, -1.25, 100}, 1e-4);
    // Composition in place, and against point-by-point application.
    float pts[4] = {3, 5, 60, 1}, a[4], b[4];
    // Applying r first and s second must agree with the single matrix composed as (s, r), which
    // fixes the argument order: the second argument acts on the point first.
    faApplyAffine(a, pts, 2, r);
    faApplyAffine(a, a, 2, s);
    faApplyAffine(b, pts, 2, t);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], 1e-4);
    float u[6];
    std::memcpy(u, s, sizeof u);
    // The output aliases the first input, so the product must not read elements of u that it has
    // already replaced.
    EXPECT_EQ(faComposeAffine(u, r, u, 6), 0);
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(u[i], t[i]);

    // The nines show whether the output was touched. A count of 4 returns 0 yet writes nothing,
    // while 5 is refused with 2, as are null matrices.
    float keep[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(faComposeAffine(s, r, keep, 4), 0);
    for (float v : keep) EXPECT_EQ(v, 9.0f);
    EXPECT_EQ(faComposeAffine(s, r, keep, 5), 2);
    EXPECT_EQ(faComposeAffine(nullptr, r, keep, 6), 2);
    EXPECT_EQ(faComposeAffine(s, r, nullptr, 6), 2);
}

TEST(FaWorkImage, CreateAndFree) {
    struct Case {
        i32 w, h, type;
        i64 bytes;
    };
    // For 12 pixels, types 0 to 3 are checked over 1, 2, 4 and 4 bytes per pixel. Type 9 is still
    // accepted and checked over one byte per pixel, whereas a negative type is refused below.
    for (Case c : {Case{4, 3, 0, 12}, Case{4, 3, 1, 24}, Case{4, 3, 2, 48}, Case{4, 3, 3, 48},
                   Case{4, 3, 9, 12}}) {
        WorkImage* im = faImageCreate(nullptr, c.w, c.h, c.type);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->width, c.w);
        EXPECT_EQ(im->height, c.h);
        for (i64 i = 0; i < c.bytes; ++i) EXPECT_EQ(im->pixels[i], 0);
        // Free takes the address of the pointer so that it can clear the caller's copy. A null
        // address is accepted too, as the last call of this test shows.
        faImageFree(nullptr, &im);
        EXPECT_EQ(im, nullptr);
    }
    EXPECT_EQ(faImageCreate(nullptr, 0, 3, 0), nullptr);
    EXPECT_EQ(faImageCreate(nullptr, 3, -1, 0), nullptr);
    EXPECT_EQ(faImageCreate(nullptr, 3, 3, -1), nullptr);
    // With the first allocation set to fail, creation has to report null. Setting the hook back to
    // 0 keeps the failure from reaching later allocations.
    VzTestFailNthAlloc(1);
    EXPECT_EQ(faImageCreate(nullptr, 3, 3, 0), nullptr);
    VzTestFailNthAlloc(0);
    faImageFree(nullptr, nullptr);
}

TEST(FaWorkImage, QuarterTurns) {
    WorkImage* s = faImageCreate(nullptr, 3, 3, 0);
    WorkImage* d = faImageCreate(nullptr, 3, 3, 0);
    // Each pixel holds its own index, so the wanted arrays read as source positions. Code 2 starts
    // with 6, 3, 0, the left column read upwards, which is a clockwise quarter turn; code 3 turns
    // the other way and code 4 is a half turn.
    for (int i = 0; i < 9; ++i) s->pixels[i] = u8(i);
    struct Case {
        i32 code;
        u8 want[9];
    };
    for (const Case& c :
         {Case{2, {6, 3, 0, 7, 4, 1, 8, 5, 2}}, Case{3, {2, 5, 8, 1, 4, 7, 0, 3, 6}},
          Case{4, {8, 7, 6, 5, 4, 3, 2, 1, 0}}}) {
        EXPECT_EQ(faImageRotate(d, s, c.code), 0);
        EXPECT_EQ(std::memcmp(d->pixels, c.want, 9), 0) << "code " << c.code;
    }
    EXPECT_EQ(faImageRotate(d, s, 1), 2);
    EXPECT_EQ(faImageRotate(nullptr, s, 2), 2);
    // A destination whose size differs from the 3 x 3 source is refused, even though it has room
    // for the result.
    WorkImage* wide = faImageCreate(nullptr, 4, 3, 0);
    EXPECT_EQ(faImageRotate(wide, s, 2), 2);
    faImageFree(nullptr, &wide);
    faImageFree(nullptr, &s);
    faImageFree(nullptr, &d);
}

namespace {

u32 kFormats[] = {0x201, 0x204, 0x302, 0x305, 0x501, 0x601, 0x605, 0x701, 0x801, 0x802};

bool rgbFamily(u32 f) { return f == 0x201 || f == 0x204 || f == 0x302 || f == 0x305; }

// Grey value of pixel (x, y) from its colour, as the aligner defines it.
template <class Fn> i32 greyOf(u32 format, Fn rgb, i32 x, i32 y) {
    // The weights add up to 1024, so the shift by 10 keeps 255 at 255. For (200, 100, 50) the
    // weighted form gives 127150 >> 10 = 124, the plain mean 350 / 3 = 116; mixing up the families
    // is therefore visible.
    u8 c[3];
    rgb(x, y, c);
    if (rgbFamily(format)) return (306 * c[0] + 601 * c[1] + 117 * c[2]) >> 10;
    return (c[0] + c[1] + c[2]) / 3;
}

// The crop rule written out per pixel, straight from the source colours.
template <class Fn>
std::vector<u8> referenceCrop(u32 format, i32 w, i32 h, Fn rgb, const float* m, i32 ow, i32 oh,
                              i32 taps) {
    std::vector<u8> out(size_t(ow) * oh);
    // Positions are 16.16 fixed point in 64 bits, and the casts truncate towards zero. The steps
    // come from m[0] and m[1] alone, so m must be a similarity with m[3] = -m[1] and m[4] = m[0];
    // other matrices would be sampled wrongly here.
    const i64 X0 = i64(double(m[2]) * 65536.0), Y0 = i64(double(m[5]) * 65536.0);
    const i64 A = i64(double(m[0]) * 65536.0), B = i64(double(-m[1]) * 65536.0);
    const i32 half = taps / 2;
    for (i32 r = 0; r < oh; ++r)
        for (i32 c = 0; c < ow; ++c) {
            const i64 x = X0 + c * A - r * B, y = Y0 + c * B + r * A;
            // The shift rounds down, so a position of -0.5 gives -1 and counts as outside. A
            // division would give 0 and let it in.
            const i64 ix = x >> 16, iy = y >> 16;
            u8& o = out[size_t(r) * ow + c];
            // The limit is w - 2, not w - 1, because the last tap also reads its right and lower
            // neighbour. With w = 8 and three taps, ix may run from 1 to 5.
            if (ix - half < 0 || ix + half > w - 2 || iy - half < 0 || iy + half > h - 2) {
                o = 0;
                continue;
            }
            // Weights of the left and top pixels in 1/1024 steps. A fraction of 0.25 is 16384,
            // giving (65536 - 16384) / 64 = 768 for the left pixel and 256 for the right. The
            // remainder is non-negative because negative positions were dropped above.
            const i64 wl = (65536 - x % 65536) / 64, wt = (65536 - y % 65536) / 64;
            double fsum = 0;
            i64 isum = 0;
            for (i32 ty = 0; ty < taps; ++ty)
                for (i32 tx = 0; tx < taps; ++tx) {
                    const i32 px = i32(ix) - half + tx, py = i32(iy) - half + ty;
                    // These two formats add up whole pixels without blending, so the fraction of
                    // the position has no effect on them. The border rule above still applies.
                    if (format == 0x801 || format == 0x802) {
                        isum += greyOf(format, rgb, px, py);
                        continue;
                    }
                    // Two weights of up to 1024 multiply to 1 << 20. Dividing here truncates each
                    // tap separately, so the order matters: summing all taps before dividing could
                    // give a higher result.
                    const i64 v = (wt * (wl * greyOf(format, rgb, px, py) +
                                         (1024 - wl) * greyOf(format, rgb, px + 1, py)) +
                                   (1024 - wt) *
                                       (wl * greyOf(format, rgb, px, py + 1) +
                                        (1024 - wl) * greyOf(format, rgb, px + 1, py + 1))) /
                                  (1 << 20);
                    isum += v;
                    fsum += double(v);
                }
            if (format == 0x801 || format == 0x802 || rgbFamily(format))
                o = u8(isum / (taps * taps));
            else
                o = u8(std::floor(fsum / (taps * taps)));
        }
    return out;
}

std::vector<u8> crop(const CompactImage& im, const float* m, i32 ow, i32 oh, i32* code = nullptr) {
    WorkImage* d = faImageCreate(nullptr, ow, oh, 0);
    // Creation clears the pixels, so they are refilled with 0xEE: a pixel the crop leaves
    // unwritten then differs from the 0 that means outside.
    std::memset(d->pixels, 0xEE, size_t(ow) * oh);
    const i32 rc = faAffineCrop(d, &im, m);
    if (code) *code = rc;
    std::vector<u8> out(d->pixels, d->pixels + size_t(ow) * oh);
    faImageFree(nullptr, &d);
    return out;
}

// Random colours, fixed seed.
struct Noise {
    i32 w, h;
    std::vector<u8> px;
    Noise(i32 w_, i32 h_) : w(w_), h(h_), px(size_t(w_) * h_ * 3) {
        std::mt19937 g(7);
        for (auto& v : px) v = u8(g());
    }
    // The index is not checked, so x and y must lie inside w x h.
    void operator()(i32 x, i32 y, u8* c) const {
        for (int k = 0; k < 3; ++k) c[k] = px[(size_t(y) * w + x) * 3 + k];
    }
};

}  // namespace

TEST(FaAffineCrop, ScaleOneCopiesTheRegion) {
    Noise n(20, 16);
    Plane p = makePlane(0x701, 20, 16, n);
    // At whole positions the left and top weights are both 1024, so the blend returns the pixel
    // itself. Output (c, r) must equal source (c + 3, r + 2).
    float m[6] = {1, 0, 3, 0, 1, 2};
    std::vector<u8> out = crop(p.im, m, 8, 8);
    for (i32 r = 0; r < 8; ++r)
        for (i32 c = 0; c < 8; ++c)
            EXPECT_EQ(out[r * 8 + c], p.bytes[size_t(r + 2) * p.im.pitch + c + 3]);
}

TEST(FaAffineCrop, OutsideBlocksGiveZero) {
    // 8 x 8 image of 200: the last column and row are never top-left taps.
    Plane p = makePlane(0x701, 8, 8, [](i32, i32, u8* c) { c[0] = c[1] = c[2] = 200; });
    // Columns 0 to 5 map to x 4 to 9 and rows 0 to 9 to y -1 to 8, so the patch crosses the top,
    // right and bottom borders. Columns 0 to 2 of rows 1 to 7 stay inside.
    float m[6] = {1, 0, 4, 0, 1, -1};
    std::vector<u8> out = crop(p.im, m, 6, 10);
    for (i32 r = 0; r < 10; ++r)
        for (i32 c = 0; c < 6; ++c) {
            const bool inside = 4 + c <= 6 && r - 1 >= 0 && r - 1 <= 6;
            EXPECT_EQ(out[r * 6 + c], inside ? 200 : 0) << c << "," << r;
        }
    // Three taps need one more pixel of room on every side.
    float m3[6] = {4, 0, 1, 0, 4, 1};
    std::vector<u8> o3 = crop(p.im, m3, 3, 3);
    EXPECT_EQ(o3[0], 200);  // block 0..2 of 0..7
    EXPECT_EQ(o3[1], 200);  // ix 5: block 4..6, right neighbour 7
    EXPECT_EQ(o3[2], 0);    // ix 9
    float m3b[6] = {4, 0, 0, 0, 4, 1};
    EXPECT_EQ(crop(p.im, m3b, 1, 1)[0], 0);  // ix 0: block would start at -1
}

TEST(FaAffineCrop, TapCountFollowsTheScale) {
    Noise n(90, 90);
    Plane p = makePlane(0x701, 90, 90, n);
    struct Case {
        float k;
        i32 taps;
    };
    // The values sit on both sides of each switch: a scale of exactly 3 still uses one tap, and
    // exactly 5.5 still uses three.
    for (Case c : {Case{3.0f, 1}, Case{3.01f, 3}, Case{5.5f, 3}, Case{5.51f, 5}}) {
        float m[6] = {c.k, 0, 6, 0, c.k, 6};
        std::vector<u8> out = crop(p.im, m, 12, 12);
        EXPECT_EQ(out, referenceCrop(0x701, 90, 90, n, m, 12, 12, c.taps)) << c.k;
        // Picks the tap count on the far side of the nearest switch, such as 1 for 3.01 and 5 for
        // 5.5. The mismatch proves that the noise can tell the two counts apart, so the match
        // above means something.
        const i32 other = c.taps == 3 ? (c.k < 4 ? 1 : 5) : 3;
        EXPECT_NE(out, referenceCrop(0x701, 90, 90, n, m, 12, 12, other)) << c.k;
    }
}

TEST(FaAffineCrop, EveryFormatMatchesTheRule) {
    Noise n(70, 60);
    // Turned and scaled, for 1, 3 and 5 taps; similarity form m3 = -m1, m4 = m0.
    const float turns[][6] = {{0.9f, -0.4f, 20.5f, 0.4f, 0.9f, 3.25f},
                              {3.3f, 1.2f, 12.0f, -1.2f, 3.3f, 18.7f},
                              {5.9f, 0.3f, 4.1f, -0.3f, 5.9f, 2.2f}};
    // Must stay in step with the rows of turns, whose scales fall below 3, between 3 and 5.5, and
    // above 5.5. The last one also runs past the image, so zeroed pixels are compared as well.
    const i32 taps[] = {1, 3, 5};
    for (u32 f : kFormats)
        for (int t = 0; t < 3; ++t) {
            Plane p = makePlane(f, 70, 60, n, 5);
            std::vector<u8> out = crop(p.im, turns[t], 16, 16);
            EXPECT_EQ(out, referenceCrop(f, 70, 60, n, turns[t], 16, 16, taps[t]))
                << std::hex << f << std::dec << " taps " << taps[t];
        }
}

TEST(FaAffineCrop, RefusesBadInput) {
    Plane p = makePlane(0x701, 8, 8, [](i32, i32, u8* c) { c[0] = c[1] = c[2] = 1; });
    float m[6] = {1, 0, 0, 0, 1, 0};
    WorkImage* d = faImageCreate(nullptr, 4, 4, 0);
    EXPECT_EQ(faAffineCrop(nullptr, &p.im, m), 0xF007);
    EXPECT_EQ(faAffineCrop(d, nullptr, m), 0xF007);
    EXPECT_EQ(faAffineCrop(d, &p.im, nullptr), 0xF007);
    for (u32 f : {0xC02u, 0x0u, 0x202u, 0x803u}) {
        // A copy of a valid image with one field changed, so the refusal can be put down to the
        // format.
        CompactImage bad = p.im;
        bad.format = f;
        EXPECT_EQ(faAffineCrop(d, &bad, m), 0xF007) << f;
    }
    CompactImage none = p.im;
    none.data = nullptr;
    EXPECT_EQ(faAffineCrop(d, &none, m), 0xF007);
    // A pitch shorter than a row.
    Plane rgb = makePlane(0x302, 8, 8, [](i32, i32, u8* c) { c[0] = c[1] = c[2] = 1; });
    CompactImage tight = rgb.im;
    // Eight pixels of this format fill 32 bytes, so 31 is one byte short and 32 is the smallest
    // pitch accepted.
    tight.pitch = 31;
    EXPECT_EQ(faAffineCrop(d, &tight, m), 0xF007);
    tight.pitch = 32;
    EXPECT_EQ(faAffineCrop(d, &tight, m), 0);
    faImageFree(nullptr, &d);
}

TEST(FaAffineCrop, PositionsFrom32768UpStayExact) {
    // 16.16 positions of x >= 32768 no longer fit 32 bits.
    const i32 w = 40016, h = 6;
    Plane p = makePlane(0x701, w, h,
                        [](i32 x, i32 y, u8* c) { c[0] = c[1] = c[2] = u8(x * 7 + y); });
    // 40000 * 65536 = 2621440000 exceeds the signed 32-bit limit of 2147483647. The crop reaches x
    // 40007 and y 4, both within the limits of w - 2 and h - 2.
    float m[6] = {1, 0, 40000, 0, 1, 2};
    std::vector<u8> out = crop(p.im, m, 8, 3);
    for (i32 r = 0; r < 3; ++r)
        for (i32 c = 0; c < 8; ++c)
            EXPECT_EQ(out[r * 8 + c], p.bytes[size_t(r + 2) * p.im.pitch + 40000 + c]);
}

namespace {

// Plain bilinear sampling in double, averaged over the taps around (x, y).
double plainSample(const Plane& p, double x, double y, i32 taps) {
    const i32 half = taps / 2;
    double sum = 0;
    for (i32 dy = -half; dy <= half; ++dy)
        for (i32 dx = -half; dx <= half; ++dx) {
            const double sx = x + dx, sy = y + dy;
            const i32 x0 = i32(std::floor(sx)), y0 = i32(std::floor(sy));
            const double fx = sx - x0, fy = sy - y0;
            auto at = [&](i32 xx, i32 yy) { return double(p.bytes[size_t(yy) * p.im.pitch + xx]); };
            sum += (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                   fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
        }
    return sum / (taps * taps);
}

}  // namespace

TEST(FaAffineCrop, RealFaceAgainstPlainBilinear) {
    Photo ph = loadPhoto(kFacePhoto);
    if (ph.w == 0) GTEST_SKIP() << "face photograph (or libjpeg) not available under " << dataDir();
    Plane p = photoPlane(ph, 0x701);
    // The fine crop of the face turned by 0.3 radians, and a wider one with 3 taps.
    struct Case {
        float side;
        float angle;
        i32 taps;
    };
    for (Case c : {Case{76, 0.3f, 1}, Case{76, -1.2f, 1}, Case{260, 0.2f, 3}}) {
        float r[6];
        faRotationAbout(64, 64, r, c.angle);
        // Sides 76 and 260 give scales of 1.1875 and 4.0625, which select one and three taps.
        const float k = c.side / 64.0f;
        float m[6];
        for (int i = 0; i < 6; ++i) m[i] = r[i] * k;
        // The rotation keeps (32, 32) in place, and scaling takes it to side / 2. Subtracting side
        // / 2 therefore puts the patch centre on (kFaceX + 38, kFaceY + 38) for any angle and
        // side.
        m[2] += float(kFaceX + 38) - c.side / 2;
        m[5] += float(kFaceY + 38) - c.side / 2;
        std::vector<u8> out = crop(p.im, m, 64, 64);
        i32 worst = 0, inside = 0;
        double sumErr = 0;
        for (i32 row = 0; row < 64; ++row)
            for (i32 col = 0; col < 64; ++col) {
                const double x = double(m[0]) * col + double(m[1]) * row + m[2];
                const double y = double(m[3]) * col + double(m[4]) * row + m[5];
                const i32 half = c.taps / 2;
                // Skips positions whose block leaves the photograph, where the crop writes 0 and
                // there is nothing to compare.
                if (x - half < 0 || y - half < 0 || x + half > ph.w - 2 || y + half > ph.h - 2)
                    continue;
                const double want = plainSample(p, x, y, c.taps);
                const i32 err = std::abs(i32(out[row * 64 + col]) - i32(std::lround(want)));
                worst = std::max(worst, err);
                sumErr += err;
                ++inside;
            }
        // Requires most of the 4096 pixels to have been compared, and stops before the division
        // below could meet a zero count.
        ASSERT_GT(inside, 3000);
        EXPECT_LE(worst, 2) << "side " << c.side;
        // Truncation of each tap and of the average: below one level on average.
        EXPECT_LT(sumErr / inside, 1.0) << "side " << c.side;
    }
}

TEST(FaFineCrop, BoxSideScaleAndPatch) {
    Noise n(200, 200);
    Plane p = makePlane(0x204, 200, 200, n);
    FaceAlignCtx ctx;
    std::memset(&ctx, 0, sizeof ctx);
    float t[6];
    faRotationAbout(64, 64, t, 0.25f);
    ctx.transform = t;
    ctx.images[FA_IMG_FINE] = faImageCreate(nullptr, 64, 64, 0);
    struct Case {
        i32 x, y, w, h, side;
    };
    // The side is the mean of width and height, rounded down: (100 + 80) / 2 = 90, (5 + 6) / 2 = 5
    // and (120 + 121) / 2 = 120. The corner stays at x, y.
    for (Case c : {Case{10, 20, 100, 80, 90}, Case{10, 20, 5, 6, 5}, Case{30, 40, 120, 121, 120}}) {
        i32 box[4];
        float scale = 0;
        EXPECT_EQ(faFaceBoxToTransform(&ctx, &p.im, c.x, c.y, c.w, c.h, box, &scale), 0);
        EXPECT_EQ(box[0], c.x);
        EXPECT_EQ(box[1], c.y);
        EXPECT_EQ(box[2], c.side);
        EXPECT_EQ(box[3], c.side);
        EXPECT_FLOAT_EQ(scale, 64.0f / float(c.side));
        float m[6];
        // Inverts the returned scale to get source pixels per patch pixel, 90 / 64 = 1.40625 for
        // the first box. The rotation is scaled by it and then moved to the box corner.
        const float k = 1.0f / scale;
        for (int i = 0; i < 6; ++i) m[i] = t[i] * k;
        m[2] += float(c.x);
        m[5] += float(c.y);
        // The expected patch goes through the same crop routine, so this comparison checks the
        // matrix built from the box, not the sampling.
        std::vector<u8> want = crop(p.im, m, 64, 64);
        EXPECT_EQ(0, std::memcmp(want.data(), ctx.images[FA_IMG_FINE]->pixels, 4096));
    }
    CompactImage bad = p.im;
    bad.format = 0xC02;
    i32 box[4];
    float scale;
    // The refusal of the crop has to reach the caller with the same code.
    EXPECT_EQ(faFaceBoxToTransform(&ctx, &bad, 0, 0, 10, 10, box, &scale), 0xF007);
    faImageFree(nullptr, &ctx.images[FA_IMG_FINE]);
}
