// Capture-road converters against per-pixel references, on random images over
// a table of sizes and pitches; the vector kernels against their scalar twins.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imgconvert/cvt_ref.h"
#include "imgconvert/imgconvert.h"
#include "image/imgref.h"

using imgref::TImg;

namespace {

struct Size {
    int w, h;
};

// Sizes 2..67 across with a few heights, odd ones included, and a large frame.
std::vector<Size> sizeTable() {
    std::vector<Size> s;
    const int hs[] = {2, 3, 4, 5, 6, 9, 17};
    for (int w = 2; w <= 67; ++w) s.push_back({w, hs[w % 7]});
    for (int h = 2; h <= 12; ++h) s.push_back({h + 13, h});
    s.push_back({1282, 721});
    s.push_back({1920, 1080});
    return s;
}

struct Pads {
    int src0, srcc, dst0, dstc;
};
// No padding, then odd paddings.
const Pads kPads[] = {{0, 0, 0, 0}, {7, 3, 5, 9}, {1, 17, 33, 2}};

bool sameBytes(const TImg& a, const TImg& b) {
    for (int p = 0; p < 3; ++p)
        if (a.mem[p] != b.mem[p]) return false;
    return true;
}

// ---- independent references written from the layouts

// Packed Y0 U Y1 V rows into a luma plane and a V,U pair plane.
void refPackedToSemi(const u8* src, int srcPitch, u8* luma, int lumaPitch, u8* chroma,
                     int chromaPitch, int w, int h) {
    for (int y = 0; y < h; ++y) {
        const u8* s = src + ptrdiff_t(y) * srcPitch;
        for (int x = 0; x < w; ++x)
            luma[ptrdiff_t(y) * lumaPitch + x] = s[4 * (x / 2) + 2 * (x & 1)];
        if (y % 2 == 0 && y + 1 < h) {
            for (int i = 0; i < w / 2; ++i) {
                chroma[ptrdiff_t(y / 2) * chromaPitch + 2 * i] = s[4 * i + 3];
                chroma[ptrdiff_t(y / 2) * chromaPitch + 2 * i + 1] = s[4 * i + 1];
            }
        }
    }
}

// 0x601 <-> 0x802 over whole 2x2 blocks of the destination's size.
void ref420(const PlaneImage& s, PlaneImage& d, bool toSemi) {
    const int w2 = d.width / 2, h2 = d.height / 2;
    for (int y = 0; y < 2 * h2; ++y)
        for (int x = 0; x < 2 * w2; ++x)
            d.plane[0][ptrdiff_t(y) * d.pitch[0] + x] = s.plane[0][ptrdiff_t(y) * s.pitch[0] + x];
    for (int cy = 0; cy < h2; ++cy) {
        for (int i = 0; i < w2; ++i) {
            if (toSemi) {
                u8* pair = d.plane[1] + ptrdiff_t(cy) * d.pitch[1] + 2 * i;
                pair[0] = s.plane[2][ptrdiff_t(cy) * s.pitch[2] + i];
                pair[1] = s.plane[1][ptrdiff_t(cy) * s.pitch[1] + i];
            } else {
                const u8* pair = s.plane[1] + ptrdiff_t(cy) * s.pitch[1] + 2 * i;
                d.plane[2][ptrdiff_t(cy) * d.pitch[2] + i] = pair[0];
                d.plane[1][ptrdiff_t(cy) * d.pitch[1] + i] = pair[1];
            }
        }
    }
}

typedef i32 (*Kernel)(const PlaneImage*, PlaneImage*);

struct RecordPair {
    const char* name;
    u32 srcCode, dstCode;
    Kernel fast, scalar;
};
const RecordPair kPairs[] = {
    {"0501_0802", 0x501, 0x802, imgCvt_0501_0802, imgCvt_0501_0802_ref},
    {"0601_0802", 0x601, 0x802, imgCvt_0601_0802, imgCvt_0601_0802_ref},
    {"0802_0601", 0x802, 0x601, imgCvt_0802_0601, imgCvt_0802_0601_ref},
};

void applyRef(const RecordPair& k, const TImg& src, TImg* dst) {
    if (k.srcCode == 0x501) {
        refPackedToSemi(src.rec.plane[0], src.rec.pitch[0], dst->rec.plane[0], dst->rec.pitch[0],
                        dst->rec.plane[1], dst->rec.pitch[1], dst->rec.width, dst->rec.height);
    } else {
        ref420(src.rec, dst->rec, k.dstCode == 0x802);
    }
}

class CaptureRecords : public ::testing::Test {
protected:
    std::mt19937 rng{0x5eed};
};

// Every record kernel and its scalar twin equal the reference; the bytes
// around the written area (pitch padding, odd last column or row, guards)
// stay as they were. Sources have no guard, so reads past them are caught.
TEST_F(CaptureRecords, MatchReferenceOverSizesAndPitches) {
    for (const RecordPair& k : kPairs) {
        for (const Size& sz : sizeTable()) {
            for (const Pads& pd : kPads) {
                if (sz.w > 100 && &pd != &kPads[1]) continue;  // large frames: one pitch set
                SCOPED_TRACE(testing::Message() << k.name << " " << sz.w << "x" << sz.h << " pads "
                                                << pd.src0 << "," << pd.dst0);
                TImg src, dst, want, gotScalar;
                imgref::makeImg(&src, k.srcCode, sz.w, sz.h, pd.src0, pd.srcc, 0, &rng);
                imgref::makeImg(&dst, k.dstCode, sz.w, sz.h, pd.dst0, pd.dstc, 16, &rng);
                imgref::copyContents(&want, dst);
                imgref::copyContents(&gotScalar, dst);
                applyRef(k, src, &want);
                ASSERT_EQ(k.fast(&src.rec, &dst.rec), 0);
                ASSERT_EQ(k.scalar(&src.rec, &gotScalar.rec), 0);
                ASSERT_TRUE(sameBytes(dst, want));
                ASSERT_TRUE(sameBytes(gotScalar, want));
            }
        }
    }
}

// A larger source is read over the destination's size only.
TEST_F(CaptureRecords, LargerSourceReadOverDestinationSize) {
    for (const RecordPair& k : kPairs) {
        SCOPED_TRACE(k.name);
        TImg src, dst, want;
        imgref::makeImg(&src, k.srcCode, 52, 12, 0, 0, 0, &rng);
        imgref::makeImg(&dst, k.dstCode, 41, 7, 3, 1, 8, &rng);
        imgref::copyContents(&want, dst);
        applyRef(k, src, &want);
        ASSERT_EQ(k.fast(&src.rec, &dst.rec), 0);
        EXPECT_TRUE(sameBytes(dst, want));
    }
}

// Refusals leave the destination untouched: null records, size-1 sides,
// wrong codes, and a source smaller than the destination.
TEST_F(CaptureRecords, RefusalsLeaveDestinationUntouched) {
    struct Bad {
        int sw, sh, dw, dh;
        bool badSrcCode, badDstCode;  // another code in place of the pair's
        int want;
    };
    const Bad cases[] = {
        {8, 8, 1, 8, false, false, -2},    // destination width 1
        {8, 8, 8, 1, false, false, -2},    // destination height 1
        {1, 8, 40, 8, false, false, -2},   // source width 1 (and smaller)
        {8, 1, 8, 8, false, false, -2},    // source height 1
        {39, 8, 40, 8, false, false, -2},  // source narrower
        {40, 7, 40, 8, false, false, -2},  // source shorter
        {8, 8, 8, 8, true, false, -2},    {8, 8, 8, 8, false, true, -2},
    };
    for (const RecordPair& k : kPairs) {
        for (const Bad& b : cases) {
            // The 0x501 record form checks no code.
            if ((b.badSrcCode || b.badDstCode) && k.srcCode == 0x501) continue;
            SCOPED_TRACE(testing::Message()
                         << k.name << " " << b.sw << "x" << b.sh << " -> " << b.dw << "x" << b.dh);
            TImg src, dst, before;
            imgref::makeImg(&src, k.srcCode, b.sw, b.sh, 0, 0, 0, &rng);
            imgref::makeImg(&dst, k.dstCode, b.dw, b.dh, 2, 2, 8, &rng);
            if (b.badSrcCode) src.rec.format = k.srcCode + 4;  // 0x605 / 0x806
            if (b.badDstCode) dst.rec.format = k.dstCode + 4;
            imgref::copyContents(&before, dst);
            EXPECT_EQ(k.fast(&src.rec, &dst.rec), b.want);
            EXPECT_EQ(k.scalar(&src.rec, &dst.rec), b.want);
            EXPECT_TRUE(sameBytes(dst, before));
        }
        TImg src, dst;
        imgref::makeImg(&src, k.srcCode, 8, 8, 0, 0, 0, &rng);
        imgref::makeImg(&dst, k.dstCode, 8, 8, 0, 0, 0, &rng);
        EXPECT_EQ(k.fast(nullptr, &dst.rec), -1);
        EXPECT_EQ(k.fast(&src.rec, nullptr), -1);
        EXPECT_EQ(k.scalar(nullptr, nullptr), -1);
        PlaneImage noPlane = dst.rec;
        noPlane.plane[1] = nullptr;
        EXPECT_EQ(k.fast(&src.rec, &noPlane), -1);
    }
}

// The 0x501 record form checks no format code.
TEST_F(CaptureRecords, PackedRecordFormIgnoresCodes) {
    TImg src, dst, want;
    imgref::makeImg(&src, 0x501, 20, 6, 4, 0, 0, &rng);
    imgref::makeImg(&dst, 0x802, 20, 6, 0, 0, 8, &rng);
    imgref::copyContents(&want, dst);
    applyRef(kPairs[0], src, &want);
    src.rec.format = 0x503;
    dst.rec.format = 0x801;
    ASSERT_EQ(imgCvt_0501_0802(&src.rec, &dst.rec), 0);
    EXPECT_TRUE(sameBytes(dst, want));
}

// 41 x 5: luma columns 0..39 of rows 0..3 and chroma pairs 0..19 of chroma
// rows 0..1; column 40 and row 4 keep their contents.
TEST_F(CaptureRecords, OddSizeLeavesLastColumnAndRow) {
    TImg src, dst, before;
    imgref::makeImg(&src, 0x601, 41, 5, 0, 0, 0, &rng);
    imgref::makeImg(&dst, 0x802, 41, 5, 0, 0, 0, &rng);
    imgref::copyContents(&before, dst);
    ASSERT_EQ(imgCvt_0601_0802(&src.rec, &dst.rec), 0);
    const PlaneImage &s = src.rec, &d = dst.rec, &o = before.rec;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 41; ++x) {
            const u8 want = (x < 40 && y < 4) ? s.plane[0][y * s.pitch[0] + x]
                                              : o.plane[0][y * o.pitch[0] + x];
            ASSERT_EQ(d.plane[0][y * d.pitch[0] + x], want) << x << "," << y;
        }
    for (int cy = 0; cy < 2; ++cy)
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(d.plane[1][cy * d.pitch[1] + 2 * i], s.plane[2][cy * s.pitch[2] + i]);
            EXPECT_EQ(d.plane[1][cy * d.pitch[1] + 2 * i + 1], s.plane[1][cy * s.pitch[1] + i]);
        }
    EXPECT_EQ(d.plane[1][d.pitch[1] - 1], o.plane[1][o.pitch[1] - 1]);  // byte 40 of chroma row 0
}

// 0x601 -> 0x802 -> 0x601 gives back every sample of an even-sized image,
// with the padded pitches of the three record converters.
TEST_F(CaptureRecords, RoundTripWithPaddedPitches) {
    TImg src, mid, back;
    imgref::makeImg(&src, 0x601, 40, 10, 3, 0, 0, &rng);
    imgref::makeImg(&mid, 0x802, 40, 10, 5, 7, 0, &rng);
    imgref::makeImg(&back, 0x601, 40, 10, 0, 0, 0, &rng);
    src.rec.pitch[1] = 23;  // luma pitch 43, chroma 23 and 25
    src.rec.pitch[2] = 25;
    src.mem[1].resize(23 * 4 + 20);
    src.mem[2].resize(25 * 4 + 20);
    src.rec.plane[1] = src.mem[1].data();
    src.rec.plane[2] = src.mem[2].data();
    for (u8& b : src.mem[1]) b = static_cast<u8>(rng());
    for (u8& b : src.mem[2]) b = static_cast<u8>(rng());
    ASSERT_EQ(src.rec.pitch[0], 43);
    ASSERT_EQ(mid.rec.pitch[0], 45);
    ASSERT_EQ(mid.rec.pitch[1], 47);
    ASSERT_EQ(imgCvt_0601_0802(&src.rec, &mid.rec), 0);
    ASSERT_EQ(imgCvt_0802_0601(&mid.rec, &back.rec), 0);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(back.rec.plane[0][y * 40 + x], src.rec.plane[0][y * 43 + x]);
    for (int cy = 0; cy < 5; ++cy)
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(back.rec.plane[1][cy * 20 + i], src.rec.plane[1][cy * 23 + i]);
            ASSERT_EQ(back.rec.plane[2][cy * 20 + i], src.rec.plane[2][cy * 25 + i]);
        }
}

// ---- raw packed 4:2:2 converter

// Contiguous output size of a w x h frame.
size_t semiBytes(int w, int h) { return size_t(w) * h + size_t(h / 2) * w; }

class CaptureRaw : public ::testing::Test {
protected:
    std::mt19937 rng{0xcafe};
    std::vector<u8> randomBytes(size_t n) {
        std::vector<u8> v(n);
        for (u8& b : v) b = static_cast<u8>(rng());
        return v;
    }
};

// Packed and padded sources, odd widths and heights: the converter and its
// scalar twin equal the reference and write nothing past the 0x802 buffer.
TEST_F(CaptureRaw, MatchesReferenceOverSizesAndPitches) {
    const int guard = 24;
    for (const Size& sz : sizeTable()) {
        const int packed = 4 * ((sz.w + 1) / 2);
        const int pitches[] = {0, packed, 2 * sz.w, 2 * sz.w + 13};
        for (int pitch : pitches) {
            if (sz.w > 100 && pitch != 0 && pitch != 2 * sz.w + 13) continue;
            SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " pitch " << pitch);
            const int rowPitch = pitch ? pitch : packed;
            // The last row ends with its 2 x width samples: nothing to read past.
            std::vector<u8> src = randomBytes(size_t(sz.h - 1) * rowPitch + 2 * sz.w);
            std::vector<u8> dst = randomBytes(semiBytes(sz.w, sz.h) + 2 * guard);
            std::vector<u8> want = dst, scalar = dst;
            u8* wy = want.data() + guard;
            refPackedToSemi(src.data(), rowPitch, wy, sz.w, wy + size_t(sz.w) * sz.h, sz.w, sz.w,
                            sz.h);
            ASSERT_EQ(imgPacked422ToSemiPlanar(src.data(), dst.data() + guard, sz.w, sz.h, pitch),
                      0);
            ASSERT_EQ(imgPacked422ToSemiPlanar_ref(src.data(), scalar.data() + guard, sz.w, sz.h,
                                                   pitch),
                      0);
            ASSERT_EQ(dst, want);
            ASSERT_EQ(scalar, want);
        }
    }
}

// 6 x 4: 24 luma bytes, then 12 chroma bytes (byte 3, byte 1 of each group)
// from source rows 0 and 2.
TEST_F(CaptureRaw, SixByFourLayout) {
    std::vector<u8> src(48);
    for (int i = 0; i < 48; ++i) src[i] = static_cast<u8>(i);
    std::vector<u8> dst(40, 0xEE);
    ASSERT_EQ(imgPacked422ToSemiPlanar(src.data(), dst.data(), 6, 4, 0), 0);
    const u8 want[36] = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34,
                         36, 38, 40, 42, 44, 46, 3,  1,  7,  5,  11, 9,  27, 25, 31, 29, 35, 33};
    for (int i = 0; i < 36; ++i) EXPECT_EQ(dst[i], want[i]) << i;
    for (int i = 36; i < 40; ++i) EXPECT_EQ(dst[i], 0xEE);
}

// 7 x 5 with packed rows of 16 bytes: rows of exactly 7 luma bytes, 2 chroma
// rows of 3 pairs 7 bytes apart, nothing at or beyond offset 35 + 13.
TEST_F(CaptureRaw, SevenByFiveLayout) {
    std::vector<u8> src = randomBytes(16 * 5);
    std::vector<u8> dst(64, 0xEE);
    ASSERT_EQ(imgPacked422ToSemiPlanar(src.data(), dst.data(), 7, 5, 0), 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            ASSERT_EQ(dst[y * 7 + x], src[y * 16 + 4 * (x / 2) + 2 * (x & 1)]);
    for (int cy = 0; cy < 2; ++cy) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(dst[35 + cy * 7 + 2 * i], src[cy * 32 + 4 * i + 3]);
            EXPECT_EQ(dst[35 + cy * 7 + 2 * i + 1], src[cy * 32 + 4 * i + 1]);
        }
    }
    EXPECT_EQ(dst[35 + 6], 0xEE);  // the odd column's chroma slot
    for (int i = 35 + 13; i < 64; ++i) EXPECT_EQ(dst[i], 0xEE) << i;
}

// A padded camera frame comes out unsheared when its pitch is passed.
TEST_F(CaptureRaw, PaddedFrameHonoursPitch) {
    const int w = 24, h = 6, pitch = 64;
    std::vector<u8> framed = randomBytes(size_t(pitch) * h);
    std::vector<u8> packed(size_t(2 * w) * h);
    for (int y = 0; y < h; ++y)
        std::copy(framed.begin() + y * pitch, framed.begin() + y * pitch + 2 * w,
                  packed.begin() + y * 2 * w);
    std::vector<u8> a(semiBytes(w, h)), b(semiBytes(w, h));
    ASSERT_EQ(imgPacked422ToSemiPlanar(framed.data(), a.data(), w, h, pitch), 0);
    ASSERT_EQ(imgPacked422ToSemiPlanar(packed.data(), b.data(), w, h, 0), 0);
    EXPECT_EQ(a, b);
}

TEST_F(CaptureRaw, Refusals) {
    std::vector<u8> src = randomBytes(256), dst = randomBytes(256);
    const std::vector<u8> before = dst;
    struct Bad {
        int w, h, pitch, want;
    };
    const Bad cases[] = {
        {1, 8, 0, -2},   {8, 1, 0, -2},  {0, 0, 0, -2},
        {-4, 8, 0, -2},  {8, 8, 15, -2},  // pitch below 2 x width
        {8, 8, -16, -2},
    };
    for (const Bad& b : cases) {
        EXPECT_EQ(imgPacked422ToSemiPlanar(src.data(), dst.data(), b.w, b.h, b.pitch), b.want)
            << b.w << "x" << b.h << " pitch " << b.pitch;
        EXPECT_EQ(imgPacked422ToSemiPlanar_ref(src.data(), dst.data(), b.w, b.h, b.pitch), b.want);
    }
    EXPECT_EQ(imgPacked422ToSemiPlanar(nullptr, dst.data(), 8, 8, 0), -1);
    EXPECT_EQ(imgPacked422ToSemiPlanar(src.data(), nullptr, 8, 8, 0), -1);
    EXPECT_EQ(dst, before);
}

}  // namespace
