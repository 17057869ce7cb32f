// Turns, mirror and flip of two-plane 4:2:0 images against the sample
// positions they define: whole blocks only for the turns (the remainders keep
// their bytes), padded pitches, exact-size planes; the vector turns give the
// same bytes as their scalar twin.
#include <gtest/gtest.h>

#include <random>

#include "cvt_model.h"
#include "imgconvert/cvt_ref.h"
#include "imgconvert/imgconvert.h"

using namespace cvtmodel;

namespace {

// Destination of source sample (x, y) on a w x h grid.
void place(int mode, int x, int y, int w, int h, int* dx, int* dy) {
    // For a 20x12 source, sample (3, 0) lands at (11, 3) in mode 1, at (0, 16) in mode 3 and at
    // (16, 11) in the half turn of the last branch. w and h are always the source's sizes, also
    // where the destination has them swapped.
    if (mode == 1) {
        *dx = h - 1 - y;
        *dy = x;
    } else if (mode == 3) {
        *dx = y;
        *dy = w - 1 - x;
    } else {
        *dx = w - 1 - x;
        *dy = h - 1 - y;
    }
}

TEST(CvtGeometry, TurnsMoveWholeBlocks) {
    std::mt19937 rng(1);
    // Luma widths past 16-byte blocks with an 8-byte one left, chroma grids
    // with a 4-pair column and a 4-row band beyond the 8x8-pair blocks.
    const int sizes[][2] = {{8, 8},  {16, 24}, {20, 12}, {40, 18},
                            {13, 9}, {56, 40}, {48, 26}, {34, 32}};
    for (const auto& sz : sizes)
        for (int mode : {1, 3, 2})
            for (int pad : {0, 5}) {
                const int w = sz[0], h = sz[1];
                SCOPED_TRACE(testing::Message()
                             << w << "x" << h << " mode " << mode << " pad " << pad);
                const bool quarter = mode != 2;
                Img s, d, before, twin;
                make(&s, 0x802, w, h, pad, pad, &rng);
                // A quarter turn swaps the sides, so a 20x12 source needs a 12x20 destination. The
                // first padding differs from the source's, so a pitch taken from the wrong image
                // would show.
                make(&d, 0x802, quarter ? h : w, quarter ? w : h, pad + 1, pad, &rng);
                // Both copies must be taken before the turn: one holds the old bytes for the
                // remainder check, the other lets the scalar form start from the same bytes as the
                // vector form.
                copy(&before, d);
                copy(&twin, d);
                imgRotateSemiPlanar(&s.rec, &d.rec, mode);
                imgRotateSemiPlanar_ref(&s.rec, &twin.rec, mode);
                EXPECT_TRUE(same(d, twin));
                std::vector<std::vector<bool>> hit(size_t(d.rec.height),
                                                   std::vector<bool>(size_t(d.rec.width)));
                // Only whole 8x8 blocks move, yet positions still count from the full size. With
                // 20x12 in mode 1, rows 0..7 go to columns 11..4 and columns 0..15 to rows 0..15,
                // which leaves columns 0..3 and rows 16..19 as they were.
                for (int y = 0; y < h / 8 * 8; ++y)
                    for (int x = 0; x < w / 8 * 8; ++x) {
                        int dx, dy;
                        place(mode, x, y, w, h, &dx, &dy);
                        ASSERT_EQ(luma(d, dx, dy), luma(s, x, y)) << x << "," << y;
                        hit[dy][dx] = true;
                    }
                // hit is indexed by destination row, then column; a sample no block reached must
                // still hold its old byte.
                for (int y = 0; y < d.rec.height; ++y)
                    for (int x = 0; x < d.rec.width; ++x)
                        if (!hit[y][x]) {
                            ASSERT_EQ(luma(d, x, y), luma(before, x, y)) << x << "," << y;
                        }
                // Chroma turns on its own half-size grid in steps of 4 pairs: 13x9 luma has 6x4
                // pairs, of which 4x4 are checked.
                const int cw = w / 2, ch = h / 2;
                for (int y = 0; y < ch / 4 * 4; ++y)
                    for (int x = 0; x < cw / 4 * 4; ++x) {
                        int dx, dy;
                        place(mode, x, y, cw, ch, &dx, &dy);
                        for (int c = 0; c < 2; ++c)
                            ASSERT_EQ(chroma(d, c, dx, dy), chroma(s, c, x, y));
                    }
            }
}

TEST(CvtGeometry, QuarterTurnPutsRowZeroInLastColumn) {
    std::mt19937 rng(2);
    Img s, d;
    make(&s, 0x802, 8, 8, 0, 0, &rng);
    make(&d, 0x802, 8, 8, 0, 0, &rng);
    imgRotateSemiPlanar(&s.rec, &d.rec, 1);
    // Here x walks the source's row 0 and, at the same time, the rows of the destination's column
    // 7.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(luma(d, 7, x), luma(s, x, 0));
}

TEST(CvtGeometry, MirrorAndFlip) {
    std::mt19937 rng(3);
    for (int w : {2, 7, 16, 17, 40})
        for (int h : {2, 3, 5, 6}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h);
            Img s, m, f;
            make(&s, 0x802, w, h, 3, 1, &rng);
            make(&m, 0x802, w, h, 0, 2, &rng);
            make(&f, 0x802, w, h, 4, 0, &rng);
            ASSERT_EQ(0, imgMirrorSemiPlanar(&s.rec, &m.rec));
            ASSERT_EQ(0, imgFlipSemiPlanar(&s.rec, &f.rec));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    ASSERT_EQ(luma(m, w - 1 - x, y), luma(s, x, y));
                    ASSERT_EQ(luma(f, x, h - 1 - y), luma(s, x, y));
                }
            // Pairs are mirrored within the floor-sized grid: at width 7, pair 0 swaps with pair
            // 2. Component c stays c, so the two bytes inside a pair are not reversed.
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x)
                    for (int c = 0; c < 2; ++c) {
                        ASSERT_EQ(chroma(m, c, w / 2 - 1 - x, y), chroma(s, c, x, y));
                        ASSERT_EQ(chroma(f, c, x, h / 2 - 1 - y), chroma(s, c, x, y));
                    }
        }
}

TEST(CvtGeometry, MirrorAndFlipRefusals) {
    std::mt19937 rng(4);
    Img s, d;
    make(&s, 0x802, 8, 4, 0, 0, &rng);
    make(&d, 0x802, 8, 4, 0, 0, &rng);
    EXPECT_EQ(-1, imgMirrorSemiPlanar(nullptr, &d.rec));
    EXPECT_EQ(-1, imgFlipSemiPlanar(&s.rec, nullptr));
    // Sizes and planes still fit, so the source's format code alone brings the -2.
    s.rec.format = 0x801;
    EXPECT_EQ(-2, imgMirrorSemiPlanar(&s.rec, &d.rec));
    EXPECT_EQ(-2, imgFlipSemiPlanar(&s.rec, &d.rec));
}

}  // namespace
