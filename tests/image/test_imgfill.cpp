/*
 * Checks imgFill and imgApplyGains on many layouts, sizes and rectangles by predicting the
 * complete buffer and comparing it afterwards. makeImage lays out random planes with guard bands
 * in one vector, rectsFor supplies areas, and refFill or refGains works out the expected bytes
 * from a local layout table. The prediction has to be made before the call, since it reads the
 * buffer that the call changes. A copied TestImage must have its plane pointers set again before
 * use, because they would still point into the buffer of the original. Smaller tests fix exact
 * byte values, return codes and behaviour when an allocation fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image.h"
#include "numeric.h"
#include "vzbase.h"

namespace {

enum Kind { K_NONE, K_GREY, K_PACKED, K_PLANAR, K_SEMI };

// The layouts as the fill and gain rules describe them, independent of the
// library's format table.
struct Layout {
    u32 code;
    Kind kind;
    int bpp;      // bytes of a pixel in plane 0
    int xs, ys;   // chroma subsampling
    bool vFirst;  // the first chroma byte or plane is V
    int pat[4];   // packed: which colour byte (0 Y, 1 first chroma, 2 second) sits at each byte
    // gainLuma and gainPairs say which samples gains change: luma alone for most one-byte layouts,
    // and the chroma pairs too for 0x801 and 0x802.
    bool gainLuma, gainPairs;
};

// Codes that differ only in which pixel's luma comes first share a pattern, as 0x501 and 0x505 do,
// because a fill gives both pixels the same luma. Some tests pick entries by index, so new rows
// belong at the end.
const Layout kLayouts[] = {
    {0x501, K_PACKED, 2, 2, 1, false, {0, 1, 0, 2}, false, false},
    {0x502, K_PACKED, 2, 2, 1, true, {0, 1, 0, 2}, false, false},
    {0x503, K_PACKED, 2, 2, 1, false, {1, 0, 2, 0}, false, false},
    {0x504, K_PACKED, 2, 2, 1, true, {1, 0, 2, 0}, false, false},
    {0x505, K_PACKED, 2, 2, 1, false, {0, 1, 0, 2}, false, false},
    {0x506, K_PACKED, 2, 2, 1, true, {0, 1, 0, 2}, false, false},
    {0x507, K_PACKED, 2, 2, 1, false, {1, 0, 2, 0}, false, false},
    {0x508, K_PACKED, 2, 2, 1, true, {1, 0, 2, 0}, false, false},
    {0x509, K_PACKED, 2, 2, 1, false, {0, 0, 1, 2}, false, false},
    {0x601, K_PLANAR, 1, 2, 2, false, {}, true, false},
    {0x602, K_PLANAR, 1, 1, 2, false, {}, true, false},
    {0x603, K_PLANAR, 1, 2, 1, false, {}, true, false},
    {0x604, K_PLANAR, 1, 1, 1, false, {}, true, false},
    {0x605, K_PLANAR, 1, 2, 2, true, {}, true, false},
    {0x606, K_PLANAR, 1, 1, 2, true, {}, true, false},
    {0x607, K_PLANAR, 1, 2, 1, true, {}, true, false},
    {0x608, K_PLANAR, 1, 1, 1, true, {}, true, false},
    {0x701, K_GREY, 1, 1, 1, false, {}, true, false},
    {0x801, K_SEMI, 1, 2, 2, false, {}, true, true},
    {0x802, K_SEMI, 1, 2, 2, true, {}, true, true},
    {0x803, K_SEMI, 1, 2, 1, false, {}, true, false},
    {0x804, K_SEMI, 1, 2, 1, true, {}, true, false},
    {0x805, K_SEMI, 1, 1, 2, false, {}, true, false},
    {0x806, K_SEMI, 1, 1, 2, true, {}, true, false},
    // Codes that neither operation serves.
    {0x101, K_NONE, 2, 1, 1, false, {}, false, false},
    {0x201, K_NONE, 3, 1, 1, false, {}, false, false},
    {0x302, K_NONE, 4, 1, 1, false, {}, false, false},
    {0xC01, K_NONE, 2, 1, 1, false, {}, false, false},
};

const int kGuard = 24;

// A random image with padded pitches in one buffer, with guard bands before,
// between and after its planes.
struct TestImage {
    const Layout* lay;
    PlaneImage img;
    std::vector<u8> buf;
    i64 off[3];
    int planes;
    i64 rows[3];

    // The buffer is a parameter so that the same plane, row and byte can be looked up in buf or in
    // an expected copy of it.
    u8* at(std::vector<u8>& b, int plane, i64 row, i64 byte) const {
        return &b[off[plane] + row * img.pitch[plane] + byte];
    }
};

TestImage makeImage(const Layout& lay, i32 w, i32 h, i32 pad, std::mt19937& rng) {
    TestImage t;
    t.lay = &lay;
    std::memset(&t.img, 0, sizeof t.img);
    t.img.format = lay.code;
    t.img.width = w;
    t.img.height = h;
    const i32 p0 = w * lay.bpp + pad;
    t.img.pitch[0] = p0;
    t.planes = 1;
    t.rows[0] = h;
    if (lay.kind == K_PLANAR) {
        t.planes = 3;
        // Shifting rounds down: a width of 7 without padding gives a chroma pitch of 3, so the
        // seventh column has no chroma sample. In the same way 5 rows give 2 chroma rows.
        t.img.pitch[1] = t.img.pitch[2] = lay.xs == 2 ? (p0 >> 1) : p0;
        t.rows[1] = t.rows[2] = lay.ys == 2 ? (h >> 1) : h;
    } else if (lay.kind == K_SEMI) {
        t.planes = 2;
        t.img.pitch[1] = lay.xs == 2 ? p0 : 2 * p0;
        t.rows[1] = lay.ys == 2 ? (h >> 1) : h;
    }
    i64 size = kGuard;
    for (int i = 0; i < t.planes; ++i) {
        // Each plane is followed by its own guard band, so an overrun of one plane changes guard
        // bytes before it reaches the next plane.
        t.off[i] = size;
        size += t.rows[i] * t.img.pitch[i] + kGuard;
    }
    t.buf.resize(size);
    for (u8& b : t.buf) b = static_cast<u8>(rng());
    // The pointers are taken only after the resize, which may move the storage. Returning t by
    // value keeps them valid, because moving a vector hands over its storage.
    for (int i = 0; i < t.planes; ++i) t.img.plane[i] = t.buf.data() + t.off[i];
    return t;
}

struct Area {
    i64 L, T, w, h;
};

// Expected buffer after a fill, pixel by pixel from the fill rules.
std::vector<u8> refFill(const TestImage& t, const Area& a, const u8 colour[3]) {
    std::vector<u8> out = t.buf;
    const Layout& lay = *t.lay;
    // Puts the colour into storage order: c[1] is what the first chroma byte or plane receives, V
    // for the vFirst codes.
    const u8 c[3] = {colour[0], lay.vFirst ? colour[2] : colour[1],
                     lay.vFirst ? colour[1] : colour[2]};
    const i64 H = t.img.height;
    // Whole contiguous planes take h >> 1 chroma rows even for an odd h.
    const bool contiguous = lay.kind == K_PLANAR && t.img.pitch[0] == a.w &&
                            t.img.pitch[1] == a.w / 2 && t.img.pitch[2] == a.w / 2;
    for (i64 y = a.T; y < a.T + a.h; ++y) {
        for (i64 x = a.L; x < a.L + a.w; ++x) {
            // Offsets from the corner of the area decide where a chroma block starts, so blocks
            // follow the rectangle and not the even columns and rows of the image.
            const i64 dx = x - a.L, dy = y - a.T;
            switch (lay.kind) {
            case K_GREY: *t.at(out, 0, y, x) = c[0]; break;
            case K_PACKED: {
                // An odd left column starts one pixel early.
                const i64 px = x - (a.L & 1);
                *t.at(out, 0, y, 2 * px) = c[lay.pat[(2 * px) & 3]];
                *t.at(out, 0, y, 2 * px + 1) = c[lay.pat[(2 * px + 1) & 3]];
                break;
            }
            case K_PLANAR:
            case K_SEMI: {
                *t.at(out, 0, y, x) = c[0];
                // Each block's first pixel carries the block's chroma.
                if (dx % lay.xs || dy % lay.ys) break;
                // A width of 5 has two whole blocks; dx 4 gives 4 / 2 = 2, which is not below 5 /
                // 2 = 2, so the last column gets luma only.
                if (lay.xs == 2 && dx / 2 >= a.w / 2) break;  // odd trailing column
                const i64 cy = y / lay.ys;
                if (lay.ys == 2) {
                    // Filling 10 x 9 of a contiguous 10 x 10 image stops after 4 chroma rows,
                    // although the plane has a fifth. With padded pitches the fifth row is painted
                    // as well, and only rows beyond the plane are skipped.
                    if (contiguous && dy / 2 >= a.h / 2) break;
                    if (cy >= H / 2) break;
                }
                // The sample position comes from the absolute column: with left 3, the blocks at
                // columns 3 and 5 paint samples 1 and 2.
                const i64 cx = x / lay.xs;
                if (lay.kind == K_PLANAR) {
                    *t.at(out, 1, cy, cx) = c[1];
                    *t.at(out, 2, cy, cx) = c[2];
                } else {
                    *t.at(out, 1, cy, 2 * cx) = c[1];
                    *t.at(out, 1, cy, 2 * cx + 1) = c[2];
                }
                break;
            }
            default: break;
            }
        }
    }
    return out;
}

// The product is cut, not rounded, and held within 0 to 255: 0.5 * 255 = 127.5 gives 127, and 3 *
// 255 gives 255.
u8 gained(float g, u8 s) { return pln::cvtF32ToU8Sat(g * static_cast<float>(s)); }

// Expected buffer after gains: every luma sample of the area once; for the
// 4:2:0 pair planes each block's pair once, where the plane has it.
std::vector<u8> refGains(const TestImage& t, const Area& a, const float g[3]) {
    std::vector<u8> out = t.buf;
    const Layout& lay = *t.lay;
    // Packed layouts and the codes that are not served come back unchanged, and the call still
    // reports success for them.
    if (!lay.gainLuma) return out;
    const i64 W = t.img.width, H = t.img.height;
    for (i64 y = a.T; y < a.T + a.h; ++y) {
        for (i64 x = a.L; x < a.L + a.w; ++x) {
            u8* s = t.at(out, 0, y, x);
            *s = gained(g[0], *s);
            // Gains multiply what is already there, so a pair touched twice would be scaled twice.
            // Taking just the first pixel of each 2 x 2 block, counted from the corner of the
            // area, scales it once.
            if (!lay.gainPairs || (x - a.L) % 2 || (y - a.T) % 2) continue;
            const i64 cx = x / 2, cy = y / 2;
            // The odd last column or row of an image has no pair in the plane: for a width of 7,
            // column 6 gives cx 3, which is not below 7 / 2 = 3.
            if (cx >= W / 2 || cy >= H / 2) continue;
            u8* p = t.at(out, 1, cy, 2 * cx);
            // The gains go by byte position, not by colour: g[1] scales the first byte of the pair
            // even where that byte is V. This differs from refFill, which reorders its colour.
            p[0] = gained(g[1], p[0]);
            p[1] = gained(g[2], p[1]);
        }
    }
    return out;
}

struct Size {
    i32 w, h, pad;
};

// Even and odd sizes with and without padding. At 1 x 1 the layouts with halved chroma have a
// chroma pitch or row count of 0, so only luma can change.
const Size kSizes[] = {{8, 6, 0},  {8, 6, 5}, {7, 5, 0}, {7, 5, 3},   {16, 9, 0},
                       {16, 9, 8}, {1, 1, 0}, {2, 3, 1}, {10, 10, 0}, {9, 2, 4}};

// Random rectangles inside the image, the whole image (null), an empty one and
// full-width ones with odd heights.
std::vector<IRect> rectsFor(i32 w, i32 h, std::mt19937& rng) {
    std::vector<IRect> rs;
    for (int i = 0; i < 24; ++i) {
        // The modulus is w + 1, so an edge may lie on the far border and some random rectangles
        // are empty.
        i32 l = static_cast<i32>(rng() % (w + 1)), t = static_cast<i32>(rng() % (h + 1));
        i32 r = l + static_cast<i32>(rng() % (w - l + 1));
        i32 b = t + static_cast<i32>(rng() % (h - t + 1));
        rs.push_back({l, t, r, b});
    }
    rs.push_back({0, 0, w, h});
    // One row less than the image makes the height odd for even images; an image of one row keeps
    // its full height.
    rs.push_back({0, 0, w, h - 1 > 0 ? h - 1 : h});
    rs.push_back({0, 1, w, h});
    rs.push_back({w / 2, h / 2, w / 2, h});
    return rs;
}

Area areaOf(const TestImage& t, const IRect* r) {
    // A null rectangle stands for the whole image, as it does in the calls under test.
    if (!r) return {0, 0, t.img.width, t.img.height};
    return {r->left, r->top, r->right - r->left, r->bottom - r->top};
}

std::string describe(const TestImage& t, const IRect* r) {
    std::ostringstream s;
    s << std::hex << t.img.format << std::dec << " " << t.img.width << "x" << t.img.height
      << " pitch " << t.img.pitch[0];
    if (r) s << " rect " << r->left << "," << r->top << "," << r->right << "," << r->bottom;
    return s.str();
}

TEST(ImageFill, MatchesPerPixelReference) {
    std::mt19937 rng(1234);
    for (const Layout& lay : kLayouts) {
        for (const Size& sz : kSizes) {
            const TestImage base = makeImage(lay, sz.w, sz.h, sz.pad, rng);
            std::vector<IRect> rects = rectsFor(sz.w, sz.h, rng);
            // The loop runs one step past the list, and that last step passes null.
            for (size_t i = 0; i <= rects.size(); ++i) {
                const IRect* r = i < rects.size() ? &rects[i] : nullptr;
                TestImage t = base;
                // The copy's pointers still refer to base.buf. Without this step the call would
                // change base, and t.buf would stay as it was.
                for (int p = 0; p < t.planes; ++p) t.img.plane[p] = t.buf.data() + t.off[p];
                SCOPED_TRACE(describe(t, r));
                const u8 colour[3] = {static_cast<u8>(rng()), static_cast<u8>(rng()),
                                      static_cast<u8>(rng())};
                const Area a = areaOf(t, r);
                const bool empty = a.w <= 0 || a.h <= 0;
                const std::vector<u8> want = lay.kind == K_NONE ? t.buf : refFill(t, a, colour);
                const int rc = imgFill(&t.img, r, colour, nullptr);
                // An empty area gives 0 even for a code that is not served, because it is handled
                // before the format is looked at.
                EXPECT_EQ(rc, lay.kind == K_NONE && !empty ? 3 : 0);
                // Comparing the complete vector covers the guard bands and the row padding along
                // with the pixels.
                ASSERT_EQ(t.buf, want);
            }
        }
    }
}

TEST(ImageGains, MatchesPerPixelReference) {
    std::mt19937 rng(99);
    // Gains up to 2 both darken samples and push bright ones past 255, so the upper limit is
    // reached too.
    std::uniform_real_distribution<float> dist(0.0f, 2.0f);
    for (const Layout& lay : kLayouts) {
        for (const Size& sz : kSizes) {
            const TestImage base = makeImage(lay, sz.w, sz.h, sz.pad, rng);
            std::vector<IRect> rects = rectsFor(sz.w, sz.h, rng);
            for (size_t i = 0; i <= rects.size(); ++i) {
                const IRect* r = i < rects.size() ? &rects[i] : nullptr;
                TestImage t = base;
                for (int p = 0; p < t.planes; ++p) t.img.plane[p] = t.buf.data() + t.off[p];
                SCOPED_TRACE(describe(t, r));
                const float g[3] = {dist(rng), dist(rng), dist(rng)};
                const std::vector<u8> want = refGains(t, areaOf(t, r), g);
                EXPECT_EQ(imgApplyGains(&t.img, r, g, nullptr), 0);
                ASSERT_EQ(t.buf, want);
            }
        }
    }
}

TEST(ImageFill, SampleOrderAndOddColumns) {
    std::mt19937 rng(5);
    const u8 colour[3] = {16, 100, 200};
    auto layout = [](u32 code) {
        for (const Layout& l : kLayouts) {
            if (l.code == code) return &l;
        }
        // The cast gives both returns one type, as lambda return deduction requires. Callers
        // dereference the result, so the code they ask for must be in the table.
        return static_cast<const Layout*>(nullptr);
    };
    {
        TestImage t = makeImage(*layout(0x802), 4, 2, 0, rng);
        ASSERT_EQ(imgFill(&t.img, nullptr, colour, nullptr), 0);
        // The colour is given as Y, U, V, so V 200 comes first in the pairs of 0x802 and U 100
        // first in those of 0x801.
        EXPECT_EQ(t.img.plane[1][0], 200);
        EXPECT_EQ(t.img.plane[1][1], 100);
        TestImage u = makeImage(*layout(0x801), 4, 2, 0, rng);
        ASSERT_EQ(imgFill(&u.img, nullptr, colour, nullptr), 0);
        EXPECT_EQ(u.img.plane[1][0], 100);
        EXPECT_EQ(u.img.plane[1][1], 200);
    }
    {
        TestImage t = makeImage(*layout(0x608), 2, 2, 0, rng);
        ASSERT_EQ(imgFill(&t.img, nullptr, colour, nullptr), 0);
        EXPECT_EQ(t.img.plane[1][0], 200);
        EXPECT_EQ(t.img.plane[2][0], 100);
        TestImage u = makeImage(*layout(0x604), 2, 2, 0, rng);
        ASSERT_EQ(imgFill(&u.img, nullptr, colour, nullptr), 0);
        EXPECT_EQ(u.img.plane[1][0], 100);
        EXPECT_EQ(u.img.plane[2][0], 200);
    }
    {
        // Left 3, width 4 on 0x501 paints pixels 2 to 5: bytes 4 to 11.
        TestImage t = makeImage(*layout(0x501), 8, 1, 0, rng);
        const std::vector<u8> before = t.buf;
        const IRect r = {3, 0, 7, 1};
        ASSERT_EQ(imgFill(&t.img, &r, colour, nullptr), 0);
        const u8 want[8] = {16, 100, 16, 200, 16, 100, 16, 200};
        for (int i = 0; i < 16; ++i) {
            if (i >= 4 && i < 12) {
                EXPECT_EQ(t.img.plane[0][i], want[i - 4]) << i;
            } else {
                // Plane 0 begins kGuard bytes into the buffer, so that offset leads to the old
                // value of the same byte. Pixel 6 is inside the rectangle yet keeps its bytes,
                // because the paint was shifted one pixel left.
                EXPECT_EQ(t.img.plane[0][i], before[kGuard + i]) << i;
            }
        }
    }
}

TEST(ImageFill, Refusals) {
    std::mt19937 rng(6);
    const u8 colour[3] = {1, 2, 3};
    TestImage t = makeImage(kLayouts[18], 8, 6, 2, rng);  // 0x801
    const std::vector<u8> before = t.buf;
    // Each of the first four crosses one edge of the 8 x 6 image. The width of the last does not
    // fit in 32 bits, so a bounds check based on right minus left would overflow.
    const IRect bad[] = {
        {0, 0, 9, 6}, {0, 0, 8, 7}, {-1, 0, 4, 4}, {0, -1, 4, 4}, {INT32_MIN, 0, INT32_MAX, 1}};
    for (const IRect& r : bad) {
        EXPECT_EQ(imgFill(&t.img, &r, colour, nullptr), 2);
        EXPECT_EQ(imgApplyGains(&t.img, &r, nullptr, nullptr), 2);
        const float g[3] = {0.5f, 0.5f, 0.5f};
        EXPECT_EQ(imgApplyGains(&t.img, &r, g, nullptr), 2);
    }
    EXPECT_EQ(imgFill(nullptr, nullptr, colour, nullptr), 2);
    EXPECT_EQ(imgFill(&t.img, nullptr, nullptr, nullptr), 2);
    const float g[3] = {0.5f, 0.5f, 0.5f};
    EXPECT_EQ(imgApplyGains(nullptr, nullptr, g, nullptr), 2);
    EXPECT_EQ(imgApplyGains(&t.img, nullptr, nullptr, nullptr), 2);
    // Empty rectangles do nothing, before the code is looked at.
    const IRect empty = {4, 0, 4, 6};
    EXPECT_EQ(imgFill(&t.img, &empty, colour, nullptr), 0);
    // From here the same image carries a code that is not served: an empty fill gives 0, a real
    // fill gives 3, and gains give 0 without touching a sample.
    t.img.format = 0x201;
    EXPECT_EQ(imgFill(&t.img, &empty, colour, nullptr), 0);
    EXPECT_EQ(imgFill(&t.img, nullptr, colour, nullptr), 3);
    EXPECT_EQ(imgApplyGains(&t.img, nullptr, g, nullptr), 0);
    // Null planes of a served layout are refused.
    t.img.format = 0x801;
    // With a format that needs chroma, a missing second plane must be noticed before any luma is
    // written; the final comparison of the buffer confirms it.
    t.img.plane[1] = nullptr;
    EXPECT_EQ(imgFill(&t.img, nullptr, colour, nullptr), 2);
    EXPECT_EQ(imgApplyGains(&t.img, nullptr, g, nullptr), 2);
    EXPECT_EQ(t.buf, before);
}

TEST(ImageGains, HalvingSaturationAndOddGains) {
    std::mt19937 rng(7);
    TestImage t = makeImage(kLayouts[19], 4, 2, 0, rng);  // 0x802
    std::memset(t.img.plane[0], 255, 8);
    // The 4 x 2 image has one chroma row with two pairs. 200 and 101 differ so that a gain applied
    // to the wrong byte shows.
    for (int i = 0; i < 4; i += 2) {
        t.img.plane[1][i] = 200;
        t.img.plane[1][i + 1] = 101;
    }
    const float half[3] = {0.5f, 1.0f, 1.0f};
    ASSERT_EQ(imgApplyGains(&t.img, nullptr, half, nullptr), 0);
    EXPECT_EQ(t.img.plane[0][0], 127);
    EXPECT_EQ(t.img.plane[1][0], 200);
    const float halfV[3] = {1.0f, 0.5f, 1.0f};
    // The calls build on each other: luma is 127 after the first one and keeps that value here,
    // where only the first byte of each pair is halved.
    ASSERT_EQ(imgApplyGains(&t.img, nullptr, halfV, nullptr), 0);
    EXPECT_EQ(t.img.plane[1][0], 100);
    EXPECT_EQ(t.img.plane[1][1], 101);
    EXPECT_EQ(t.img.plane[1][2], 100);
    // Above 1.0 saturates; negative and NaN gains give 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Luma is 127 by now, and 3 * 127 = 381 is held at 255.
    const float odd[3] = {3.0f, -1.0f, nan};
    ASSERT_EQ(imgApplyGains(&t.img, nullptr, odd, nullptr), 0);
    EXPECT_EQ(t.img.plane[0][0], 255);
    EXPECT_EQ(t.img.plane[1][0], 0);
    EXPECT_EQ(t.img.plane[1][1], 0);
}

#if defined(VZBASE_TEST_HOOKS)
TEST(ImageFill, PatternRowFailurePaintsNothing) {
    VzTestFailNthAlloc(1);
    // Tries the hook first: with working hooks this allocation fails. If it succeeds, the failures
    // expected below could not be provoked, so the test is skipped.
    void* probe = VzMemAlloc(nullptr, 16);
    VzTestFailNthAlloc(0);
    if (probe) {
        VzMemFree(nullptr, probe);
        GTEST_SKIP() << "base library without working test hooks";
    }
    std::mt19937 rng(8);
    const u8 colour[3] = {1, 2, 3};
    for (const Layout& lay : kLayouts) {
        if (lay.kind == K_NONE) continue;
        TestImage t = makeImage(lay, 8, 4, 0, rng);
        const std::vector<u8> before = t.buf;
        const i64 live = VzTestLiveCount(nullptr);
        VzTestFailNthAlloc(1);
        const int rc = imgFill(&t.img, nullptr, colour, nullptr);
        // Disarmed before the checks, because planar and grey fills make no allocation and would
        // leave the failure waiting for the next one made.
        VzTestFailNthAlloc(0);
        // Packed and pair-plane fills need a temporary pattern row and so return 4 when it cannot
        // be allocated. Planar and grey fills succeed even with the hook armed.
        const bool needsRow = lay.kind == K_PACKED || lay.kind == K_SEMI;
        EXPECT_EQ(rc, needsRow ? 4 : 0) << std::hex << lay.code;
        if (needsRow) {
            EXPECT_EQ(t.buf, before) << std::hex << lay.code;
        }
        // An equal live count shows that neither the failed fills nor the successful ones keep a
        // block.
        EXPECT_EQ(VzTestLiveCount(nullptr), live);
    }
}
#endif

}  // namespace
