// Largest covered rectangle of coverage masks: empty, full and ragged.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "stitch/canvas/canvas.h"

namespace {

// Coverage mask filled from a predicate, one bit per pixel with the lowest bit leftmost. Rows are
// padded to 4 bytes: width 200 needs 25 bytes and gets a pitch of 28. Since m.bits points into the
// vector, a copied Mask would still refer to the bits of the one it was copied from.
struct Mask {
    std::vector<u8> bits;
    BitMask m{};
    Mask(i32 w, i32 h, const std::function<bool(i32, i32)>& on) {
        m.width = w;
        m.height = h;
        m.pitch = ((w + 31) >> 3) & ~3;
        m.size = m.pitch * h;
        bits.assign(static_cast<size_t>(m.size), 0);
        m.bits = bits.data();
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x)
                if (on(x, y)) bits[y * m.pitch + (x >> 3)] |= static_cast<u8>(1u << (x & 7));
    }
    bool at(i32 x, i32 y) const { return (bits[y * m.pitch + (x >> 3)] >> (x & 7)) & 1; }
    // An empty rectangle counts as covered, so callers must check the area as well.
    bool covers(const IRect& r) const {
        for (i32 y = r.top; y < r.bottom; ++y)
            for (i32 x = r.left; x < r.right; ++x)
                if (!at(x, y)) return false;
        return true;
    }
};

}  // namespace

TEST(ValidRect, EmptyFullAndRaggedMasks) {
    struct Case {
        const char* name;
        std::function<bool(i32, i32)> on;
        u64 vertical;
        int found;
        i64 minArea;  // of the 400 x 240 area
    };
    // The least areas leave slack for rounding: the full mask could give 400 x 240, and one step
    // of 16 less on each side is accepted. In the ragged case rows 32 to 209 are covered at every
    // column from 9 to 390, so 368 x 176 fits, well above 300 x 160.
    const Case cases[] = {
        {"empty", [](i32, i32) { return false; }, 0, 0, 0},
        {"empty vertical", [](i32, i32) { return false; }, 1, 0, 0},
        {"full", [](i32, i32) { return true; }, 0, 1, 384 * 224},
        {"full vertical", [](i32, i32) { return true; }, 1, 1, 384 * 224},
        // Wavy top and bottom edges as a sweep of warped frames leaves them.
        {"ragged",
         [](i32 x, i32 y) {
             return y >= 20 + 12 * std::sin(x / 30.0) && y < 220 + 10 * std::cos(x / 23.0) &&
                    x >= 9 && x < 391;
         },
         0, 1, 300 * 160},
        {"ragged vertical",
         [](i32 x, i32 y) {
             return x >= 30 + 14 * std::sin(y / 17.0) && x < 370 - 9 * std::cos(y / 29.0) && y >= 5;
         },
         1, 1, 300 * 200},
        {"one speck", [](i32 x, i32 y) { return x == 200 && y == 100; }, 0, 0, 0},
    };
    const IRect origin{100, 50, 500, 290}, limit{100, 50, 500, 290};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mask m(400, 240, c.on);
        // Starting at -1 shows whether the call writes the flag at all.
        i32 found = -1;
        const IRect r = validRect(&m.m, &origin, &limit, 0, 0, c.vertical, &found);
        EXPECT_EQ(c.found, found);
        const i64 a = i64{r.right - r.left} * (r.bottom - r.top);
        // Without a find the result must be an empty rectangle at 0, 0; the rounding checks below
        // apply only to a real one.
        if (!c.found) {
            EXPECT_EQ(0, a);
            EXPECT_EQ(0, r.left);
            EXPECT_EQ(0, r.top);
            continue;
        }
        EXPECT_GE(a, c.minArea);
        EXPECT_EQ(0, r.left % 4);
        EXPECT_EQ(0, r.top % 4);
        EXPECT_EQ(0, (r.right - r.left) % 16);
        EXPECT_EQ(0, (r.bottom - r.top) % 16);
        EXPECT_TRUE(m.covers(r)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }
}

TEST(ValidRect, FullMaskGivesTheLimitRoundedAndNullMaskTheOrigin) {
    // Covered exactly over the limit, which starts off the multiples of 4.
    const Mask m(200, 100, [](i32 x, i32 y) { return x >= 3 && y >= 5 && x < 160 && y < 80; });
    // Results are relative to the mask, so the limit becomes 3, 5, 160, 80 after subtracting the
    // origin. From the raised corner 4, 8 there remain 156 columns and 72 rows, cut down to 144
    // and 64, multiples of 16.
    const IRect origin{-10, -20, 190, 80}, limit{-7, -15, 150, 60};
    i32 found = 0;
    const IRect r = validRect(&m.m, &origin, &limit, 0, 0, 0, &found);
    EXPECT_EQ(1, found);
    EXPECT_EQ(4, r.left);  // 3 raised to 4
    EXPECT_EQ(8, r.top);   // 5 raised to 8
    EXPECT_EQ(4 + 144, r.right);
    EXPECT_EQ(8 + 64, r.bottom);
    // With no mask the right edge comes back as the origin's own 190, not shifted to mask
    // coordinates, and it still counts as found.
    const IRect o = validRect(nullptr, &origin, &limit, 0, 0, 0, &found);
    EXPECT_EQ(origin.right, o.right);
    EXPECT_EQ(1, found);
}
