// Band wrappers: bands cut like the band runner's give the whole conversion's
// bytes, each band writes only its own rows, and bad tasks are refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imgconvert/imgconvert.h"
#include "image/imgref.h"

using imgref::TImg;

namespace {

typedef i32 (*Kernel)(const PlaneImage*, PlaneImage*);
typedef i32 (*Wrapper)(const ImageBandTask*);

struct BandPair {
    const char* name;
    u32 srcCode, dstCode;
    Kernel kernel;
    Wrapper band;
};
const BandPair kPairs[] = {
    {"0601_0802", 0x601, 0x802, imgCvt_0601_0802, imgCvtBand_0601_0802},
    {"0802_0601", 0x802, 0x601, imgCvt_0802_0601, imgCvtBand_0802_0601},
};

bool sameBytes(const TImg& a, const TImg& b) {
    for (int p = 0; p < 3; ++p)
        if (a.mem[p] != b.mem[p]) return false;
    return true;
}

class BandWrappers : public ::testing::Test {
protected:
    std::mt19937 rng{77};
};

// Bands of whole row pairs, the last one taking an odd height's last row.
TEST_F(BandWrappers, BandsTogetherEqualWholeConversion) {
    struct Case {
        int w, h;
        std::vector<int> cuts;  // band boundaries from 0 to h
    };
    const Case cases[] = {
        {41, 21, {0, 6, 10, 21}},
        {64, 16, {0, 0, 2, 8, 16}},   // an empty first band, as the runner cuts for short images
        {37, 11, {0, 4, 4, 10, 11}},  // the last band of one row converts nothing
        {96, 30, {0, 2, 4, 6, 30}},
    };
    for (const BandPair& k : kPairs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << k.name << " " << c.w << "x" << c.h);
            TImg src, whole, banded;
            imgref::makeImg(&src, k.srcCode, c.w, c.h, 5, 3, 0, &rng);
            imgref::makeImg(&whole, k.dstCode, c.w, c.h, 7, 1, 8, &rng);
            imgref::copyContents(&banded, whole);
            ASSERT_EQ(k.kernel(&src.rec, &whole.rec), 0);
            for (size_t b = 0; b + 1 < c.cuts.size(); ++b) {
                const ImageBandTask task{&src.rec, &banded.rec, c.cuts[b], c.cuts[b + 1], nullptr};
                const int rows = c.cuts[b + 1] - c.cuts[b];
                EXPECT_EQ(k.band(&task), rows >= 2 ? 0 : -2) << "band " << b;
            }
            EXPECT_TRUE(sameBytes(banded, whole));
        }
    }
}

// Rows 6..10 of a 0x601 image: plane 0 moves by 6 rows, both chroma planes by
// 3 chroma rows; nothing outside the band is written.
TEST_F(BandWrappers, BandWritesOnlyItsRows) {
    for (const BandPair& k : kPairs) {
        SCOPED_TRACE(k.name);
        TImg src, dst, before;
        imgref::makeImg(&src, k.srcCode, 24, 16, 3, 2, 0, &rng);
        imgref::makeImg(&dst, k.dstCode, 24, 16, 1, 4, 8, &rng);
        imgref::copyContents(&before, dst);
        const ImageBandTask task{&src.rec, &dst.rec, 6, 10, nullptr};
        ASSERT_EQ(k.band(&task), 0);
        const imgref::Layout* sl = src.lay;
        const imgref::Layout* dl = dst.lay;
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 24; ++x) {
                const bool in = y >= 6 && y < 10;
                const u8 wantY = in ? *imgref::Y(src.rec, sl, x, y)
                                    : *imgref::Y(before.rec, dl, x, y);
                ASSERT_EQ(*imgref::Y(dst.rec, dl, x, y), wantY) << x << "," << y;
                for (int c = 0; c < 2; ++c) {
                    const u8 wantC = in ? *imgref::C(src.rec, sl, c, x, y)
                                        : *imgref::C(before.rec, dl, c, x, y);
                    ASSERT_EQ(*imgref::C(dst.rec, dl, c, x, y), wantC)
                        << x << "," << y << " c" << c;
                }
            }
        }
    }
}

// Bad tasks give -1 or -2 and write nothing.
TEST_F(BandWrappers, BadTasksRefused) {
    for (const BandPair& k : kPairs) {
        SCOPED_TRACE(k.name);
        TImg src, dst, before;
        imgref::makeImg(&src, k.srcCode, 20, 12, 0, 0, 0, &rng);
        imgref::makeImg(&dst, k.dstCode, 20, 12, 0, 0, 8, &rng);
        imgref::copyContents(&before, dst);
        EXPECT_EQ(k.band(nullptr), -1);
        const ImageBandTask noSrc{nullptr, &dst.rec, 0, 12, nullptr};
        const ImageBandTask noDst{&src.rec, nullptr, 0, 12, nullptr};
        EXPECT_EQ(k.band(&noSrc), -1);
        EXPECT_EQ(k.band(&noDst), -1);
        struct Rows {
            int r0, r1;
        };
        const Rows bad[] = {
            {3, 9},    // odd first row of a 4:2:0 band
            {-2, 6},   // before the image
            {8, 14},   // past the image's end
            {6, 6},    // empty
            {10, 11},  // one row: below the kernel's minimum
            {8, 4},    // end before start
        };
        for (const Rows& r : bad) {
            const ImageBandTask t{&src.rec, &dst.rec, r.r0, r.r1, nullptr};
            EXPECT_EQ(k.band(&t), -2) << r.r0 << ".." << r.r1;
        }
        // A source shorter than the band's end.
        TImg shortSrc;
        imgref::makeImg(&shortSrc, k.srcCode, 20, 8, 0, 0, 0, &rng);
        const ImageBandTask t{&shortSrc.rec, &dst.rec, 8, 12, nullptr};
        EXPECT_EQ(k.band(&t), -2);
        PlaneImage wrongCode = src.rec;
        wrongCode.format = k.srcCode + 4;
        const ImageBandTask wc{&wrongCode, &dst.rec, 0, 12, nullptr};
        EXPECT_EQ(k.band(&wc), -2);
        EXPECT_TRUE(sameBytes(dst, before));
    }
}

}  // namespace
