// Resize front (format choice, rectangles, scratch) and the area-average
// resize into grey against a per-pixel reference.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image.h"
#include "imgconvert/imgresize.h"
#include "numeric.h"
#include "pixfmt.h"
#include "imgconvert/resizefront.h"
#include "vzbase.h"

namespace {

// Fill for destinations. A byte that still holds it after a call counts as not written.
constexpr u8 kSentinel = 0xC3;

// ---------------------------------------------------------------- images

i64 planeBytes(const PlaneImage* img, int i) {
    const PixFormatInfo* f = pixFormatInfo(img->format);
    // Planes after the first have half the rows when the format subsamples vertically by 2. An odd
    // height rounds down, so 9 rows give 4.
    const i64 rows = (i == 0 || f->ySub != 2) ? img->height : img->height / 2;
    return rows * img->pitch[i];
}

// Owns one image obtained from imgCreate and releases it in the destructor. If creation fails, img
// stays null, so a test has to check it before calling bytes().
struct Image {
    PlaneImage* img = nullptr;
    // pitch 0: the least pitch of the format.
    Image(u32 format, int w, int h, int pitch, std::mt19937* rng, bool sentinel = false) {
        if (pitch == 0) pitch = w * pixFormatInfo(format)->bytesPerPixel;
        img = imgCreate(format, w, h, pitch, 1, nullptr);
        if (!img) return;
        const int planes = pixFormatInfo(format)->planes;
        for (int i = 0; i < planes; ++i) {
            // The fill covers the full pitch, padding included, so that a later comparison also
            // notices writes between the rows.
            for (i64 k = 0; k < planeBytes(img, i); ++k) {
                // Sentinel images draw nothing from the generator, so creating one leaves the
                // random sequence of later images unchanged.
                img->plane[i][k] = sentinel ? kSentinel : static_cast<u8>((*rng)() & 0xFF);
            }
        }
    }
    ~Image() { imgDestroy(&img, nullptr); }
    // Copying is disabled because two objects would hold the same pointer and both destructors
    // would release it.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    // Joins the planes in order, row padding included, so two images of equal layout can be
    // compared in one step.
    std::vector<u8> bytes() const {
        std::vector<u8> v;
        const int planes = pixFormatInfo(img->format)->planes;
        for (int i = 0; i < planes; ++i)
            v.insert(v.end(), img->plane[i], img->plane[i] + planeBytes(img, i));
        return v;
    }
};

// ---------------------------------------------------------------- grey reference

std::vector<long long> bounds(int n, int m) {
    // Interval i runs from t[i] up to but not including t[i + 1]. For 5 to 5 the bounds are 1, 2,
    // 3, 4, 5, 5, which leaves the last interval empty.
    std::vector<long long> t(m + 1);
    const double q = double(n) / double(m);
    for (int i = 0; i <= m; ++i) t[i] = pln::cvtF64ToI64(i * q) + 1;
    // The last bound would come out as n + 1, so it is held at n to keep the final interval inside
    // the source.
    t[m] = std::min<long long>(t[m], n);
    return t;
}

// Empty intervals take the source sample at their start, or the last one.
void interval(const std::vector<long long>& t, int i, int n, long long* a, long long* c) {
    long long lo = t[i], hi = t[i + 1];
    if (hi <= lo) {
        // For 5 to 5 the last interval has lo = hi = 5. The start moves back to 4 and the count
        // becomes 1, so the divisor is not zero and column 5 is not read.
        lo = std::min<long long>(lo, n - 1);
        hi = lo + 1;
    }
    *a = lo;
    *c = hi - lo;
}

std::vector<u8> greyReference(const u8* src, int srcPitch, int srcW, int srcH, int dstW, int dstH) {
    std::vector<u8> out(size_t(dstW) * dstH);
    const auto tx = bounds(srcW, dstW), ty = bounds(srcH, dstH);
    // Sources up to 16 times the output width use a float reciprocal for full groups of eight. 300
    // to 17 is over that limit, since 16 * 17 = 272, and divides exactly everywhere.
    const bool grouping = srcW <= 16LL * dstW;
    for (int j = 0; j < dstH; ++j) {
        long long y, cy;
        interval(ty, j, srcH, &y, &cy);
        for (int i = 0; i < dstW; ++i) {
            long long x, cx;
            interval(tx, i, srcW, &x, &cx);
            long long sum = 0;
            for (long long r = y; r < y + cy; ++r) {
                for (long long c = x; c < x + cx; ++c) sum += src[r * srcPitch + c];
            }
            u8 v;
            // Columns after the last full group divide exactly even in a grouped row: at dstW = 66
            // columns 0 to 63 use the reciprocal, and 64 and 65 do not.
            if (grouping && i < (dstW & ~7)) {
                // The order of roundings matters: the reciprocal is formed in double, narrowed to
                // float and only then multiplied. Dividing in float instead could change a byte.
                const float m = static_cast<float>(1.0 / double(cx * cy));
                v = pln::satU8FromU32(pln::cvtF32ToU32(static_cast<float>(sum) * m));
            } else {
                v = static_cast<u8>(sum / (cx * cy));
            }
            out[size_t(j) * dstW + i] = v;
        }
    }
    return out;
}

struct GreyCase {
    int srcW, srcH, dstW, dstH;
};

TEST(ResizeConvert, MatchesPerPixelReference) {
    std::mt19937 rng(31);
    std::vector<GreyCase> cases = {
        {16, 16, 8, 8},     {5, 5, 5, 5},    {3, 4, 7, 9},   {1280, 720, 160, 90},
        {640, 480, 37, 20}, {300, 2, 17, 2}, {2, 300, 2, 5}, {67, 67, 66, 65},
        {100, 700, 24, 9},  {1, 1, 3, 3},    {33, 17, 4, 1}, {128, 1000, 16, 3},
    };
    for (int i = 0; i < 40; ++i) {
        // Each dimension is drawn separately from 2 to 67, so one direction may shrink while the
        // other grows.
        cases.push_back(
            {2 + int(rng() % 66), 2 + int(rng() % 66), 2 + int(rng() % 66), 2 + int(rng() % 66)});
    }
    for (const GreyCase& c : cases) {
        // Pitches exceed the widths by up to six bytes, so mixing up pitch and width shifts the
        // rows, and writes into the destination padding become visible.
        const int srcPitch = c.srcW + int(rng() % 7), dstPitch = c.dstW + int(rng() % 7);
        // The source ends at its last sample, so that reads past it are caught.
        std::vector<u8> src(size_t(c.srcH - 1) * srcPitch + c.srcW);
        for (auto& b : src) b = static_cast<u8>(rng() & 0xFF);
        std::vector<u8> dst(size_t(c.dstH) * dstPitch + 32, kSentinel);
        // The records only point into the vectors, which therefore have to stay alive and keep
        // their size during the calls.
        PlaneImage s{0x701, c.srcW, c.srcH, {src.data()}, {srcPitch}};
        PlaneImage d{0x701, c.dstW, c.dstH, {dst.data()}, {dstPitch}};
        ASSERT_EQ(imgResizeConvert(&s, &d), 0);
        // The vector sums give the bytes of the sample-by-sample sums.
        std::vector<u8> scalar(dst.size(), kSentinel);
        PlaneImage ds{0x701, c.dstW, c.dstH, {scalar.data()}, {dstPitch}};
        ASSERT_EQ(imgResizeConvertScalar(&s, &ds), 0);
        // The comparison takes in padding and the 32 trailing bytes, so both forms have to leave
        // the same bytes untouched.
        ASSERT_EQ(dst, scalar);
        const auto ref = greyReference(src.data(), srcPitch, c.srcW, c.srcH, c.dstW, c.dstH);
        for (int y = 0; y < c.dstH; ++y) {
            for (int x = 0; x < c.dstW; ++x) {
                ASSERT_EQ(dst[size_t(y) * dstPitch + x], ref[size_t(y) * c.dstW + x])
                    << c.srcW << "x" << c.srcH << "->" << c.dstW << "x" << c.dstH << " at " << x
                    << "," << y;
            }
            for (int x = c.dstW; x < dstPitch; ++x)
                ASSERT_EQ(dst[size_t(y) * dstPitch + x], kSentinel);
        }
        for (size_t k = size_t(c.dstH) * dstPitch; k < dst.size(); ++k)
            ASSERT_EQ(dst[k], kSentinel);
    }
}

// 16 to 8: X = 1, 3, 5, ..., 15, 16: pixel 0 covers columns 1 and 2, pixel 7
// column 15 alone.
TEST(ResizeConvert, SixteenToEightIntervals) {
    i32 first[8], count[8];
    ASSERT_TRUE(imgResizeConvertIntervals(16, 8, first, count));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(first[i], 2 * i + 1);
        // The counts add up to 15 and not 16: the intervals start one column in, so column 0
        // belongs to none of them.
        EXPECT_EQ(count[i], i < 7 ? 2 : 1);
    }
}

// Equal sizes and enlargements leave intervals empty: each takes one source
// sample, never shifting the rest of the row.
TEST(ResizeConvert, EmptyAreasTakeNearestSample) {
    i32 first[7], count[7];
    ASSERT_TRUE(imgResizeConvertIntervals(5, 5, first, count));
    // The starts run from 1 to 4, and the last interval, empty at 5, steps back to column 4 and
    // repeats it.
    const i32 equal[5] = {1, 2, 3, 4, 4};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(first[i], equal[i]);
        EXPECT_EQ(count[i], 1);
    }
    ASSERT_TRUE(imgResizeConvertIntervals(3, 7, first, count));
    for (int i = 0; i < 7; ++i) {
        EXPECT_GE(first[i], 0);
        EXPECT_EQ(count[i], 1);
        EXPECT_LT(first[i], 3);
    }

    // A row of distinct values at equal size: every pixel is written, the
    // last one from the last column.
    u8 src[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    u8 dst[9 + 4];
    std::fill(dst, dst + 13, kSentinel);
    PlaneImage s{0x701, 9, 1, {src}, {9}};
    PlaneImage d{0x701, 9, 1, {dst}, {9}};
    ASSERT_EQ(imgResizeConvert(&s, &d), 0);
    // Each pixel takes the column to its right, so 10 does not appear and 90 appears twice.
    const u8 expect[9] = {20, 30, 40, 50, 60, 70, 80, 90, 90};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(dst[i], expect[i]) << i;
    for (int i = 9; i < 13; ++i) EXPECT_EQ(dst[i], kSentinel);
}

// A 5 x 11 area of ones: the grouped reciprocal falls below 1/55 and gives 0,
// the exact mean 1.
TEST(ResizeConvert, GroupedMeanCanFallBelowExact) {
    // The horizontal step is 5 and the vertical step 11, so the first row averages 55 ones. With
    // dstW = 10, columns 0 to 7 form the group and multiply 55 by the float reciprocal, while
    // columns 8 and 9 divide exactly.
    const int srcW = 50, srcH = 22, dstW = 10, dstH = 2;
    std::vector<u8> src(srcW * srcH, 1), dst(dstW * dstH, kSentinel);
    PlaneImage s{0x701, srcW, srcH, {src.data()}, {srcW}};
    PlaneImage d{0x701, dstW, dstH, {dst.data()}, {dstW}};
    ASSERT_EQ(imgResizeConvert(&s, &d), 0);
    EXPECT_EQ(dst[0], 0);  // grouped, 5 x 11
    EXPECT_EQ(dst[7], 0);
    EXPECT_EQ(dst[8], 1);  // tail pixel, exact, 5 x 11
}

// Areas of more than 257 samples in a grouped path are summed without wrapping.
TEST(ResizeConvert, TallGroupedAreasDoNotWrap) {
    // The sum of 320 samples of 255 is 81600, beyond the 65535 of a 16-bit counter. At 257 samples
    // it would just fit: 257 * 255 = 65535.
    const int srcW = 64, srcH = 400, dstW = 8, dstH = 10;  // 8 x 40 = 320 samples
    std::vector<u8> src(srcW * srcH, 255), dst(dstW * dstH, 0);
    PlaneImage s{0x701, srcW, srcH, {src.data()}, {srcW}};
    PlaneImage d{0x701, dstW, dstH, {dst.data()}, {dstW}};
    ASSERT_EQ(imgResizeConvert(&s, &d), 0);
    const auto ref = greyReference(src.data(), srcW, srcW, srcH, dstW, dstH);
    for (int k = 0; k < dstW * dstH; ++k) {
        // 254 is accepted because the float reciprocal can put the product just under 255. The
        // comparison with the reference then settles which of the two is right.
        EXPECT_GE(dst[k], 254) << k;
        EXPECT_EQ(dst[k], ref[k]);
    }
}

TEST(ResizeConvert, NullAndNoMemory) {
    u8 px[16] = {};
    PlaneImage s{0x701, 4, 4, {px}, {4}};
    u8 out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    PlaneImage d{0x701, 2, 2, {out}, {2}};
    // A null image returns plain 1, unlike the failed allocation below, which returns
    // PLN_ERR_NOMEM.
    EXPECT_EQ(imgResizeConvert(nullptr, &d), 1);
    EXPECT_EQ(imgResizeConvert(&s, nullptr), 1);
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgResizeConvert(&s, &d), PLN_ERR_NOMEM);
    // The failure hook is global to the tests, so it is set back to 0 before anything else
    // allocates.
    VzTestFailNthAlloc(0);
    // None of the three failed calls may have written to the destination.
    for (u8 b : out) EXPECT_EQ(b, kSentinel);
}

// ---------------------------------------------------------------- front

struct FormatCase {
    // expect is the return code of the front, and writes tells whether the destination bytes have
    // to change. Checking both catches a call that reports success without doing anything.
    u32 src, dst;
    int expect;
    bool writes;
};

TEST(ResizeFront, FormatPairs) {
    std::mt19937 rng(32);
    const FormatCase cases[] = {
        // Different formats are refused rather than reported as done.
        {0x801, 0x802, 3, false}, {0x802, 0x801, 3, false}, {0x601, 0x605, 3, false},
        {0x603, 0x603, 3, false}, {0x201, 0x701, 3, false}, {0x201, 0x201, 3, false},
        {0x302, 0x701, 3, false}, {0x503, 0x503, 3, false}, {0x701, 0x701, 0, true},
        {0x801, 0x701, 0, true},  {0x603, 0x701, 0, true},  {0x806, 0x701, 0, true},
        {0x502, 0x701, 0, true},  {0x501, 0x501, 0, true},  {0x605, 0x605, 0, true},
    };
    for (const FormatCase& c : cases) {
        Image src(c.src, 24, 12, 0, &rng);
        Image dst(c.dst, 10, 6, 0, &rng, true);
        ASSERT_NE(src.img, nullptr);
        ASSERT_NE(dst.img, nullptr);
        // These copy the records, not the pixels. The front may narrow records of its own, but the
        // caller's pointers, sizes and pitches have to be the same afterwards.
        const PlaneImage keepS = *src.img, keepD = *dst.img;
        const std::vector<u8> before = dst.bytes();
        EXPECT_EQ(imgResizeFront(src.img, nullptr, dst.img, nullptr, nullptr), c.expect)
            << std::hex << c.src << "->" << c.dst;
        EXPECT_EQ(dst.bytes() != before, c.writes) << std::hex << c.src << "->" << c.dst;
        EXPECT_EQ(0, std::memcmp(&keepS, src.img, sizeof keepS));
        EXPECT_EQ(0, std::memcmp(&keepD, dst.img, sizeof keepD));
    }
}

// Through the front, with rectangles, each format gives what its resizer
// gives on the narrowed records, and nothing outside the destination rectangle
// changes.
TEST(ResizeFront, RectanglesReachTheResizer) {
    std::mt19937 rng(33);
    const u32 formats[] = {0x501, 0x502, 0x601, 0x605, 0x801, 0x802};
    const IRect srcRect{4, 2, 40, 28}, dstRect{2, 2, 22, 14};
    for (u32 fmt : formats) {
        // Each format is resized to itself and to 0x701, so both the same-format resizers and the
        // grey paths are reached.
        for (u32 dstFmt : {fmt, u32{0x701}}) {
            Image src(fmt, 48, 32, 52, &rng);
            Image got(dstFmt, 26, 18, 30, &rng, true);
            Image want(dstFmt, 26, 18, 30, &rng, true);
            ASSERT_EQ(imgResizeFront(src.img, &srcRect, got.img, &dstRect, nullptr), 0)
                << std::hex << fmt;

            // imgApplyRect changes the record it is given, so it works on copies. Their plane
            // pointers still lead into the same pixels, so the result lands in want, whose own
            // record keeps describing the full image for bytes().
            PlaneImage s = *src.img, d = *want.img;
            ASSERT_EQ(imgApplyRect(&s, &srcRect), 0);
            ASSERT_EQ(imgApplyRect(&d, &dstRect), 0);
            // Scratch is held as u32 so that the i32 and u16 views below are aligned. The size
            // passed on is in bytes, 20000 * 4 = 80000.
            std::vector<u32> scratch(20000);
            i32 rc;
            const i32 size = i32(scratch.size() * 4);
            // This case has to come before the general 0x701 branch, because packed sources have a
            // grey resizer of their own and the other formats use the area average.
            if (dstFmt == 0x701 && (fmt == 0x501 || fmt == 0x502)) {
                rc = imgResizePacked422ToGray(reinterpret_cast<u16*>(scratch.data()), size,
                                              s.plane[0], s.width, s.height, s.pitch[0], d.plane[0],
                                              d.width, d.height, d.pitch[0]);
            } else if (dstFmt == 0x701) {
                rc = imgResizeConvert(&s, &d);
            } else if (fmt == 0x501 || fmt == 0x502) {
                rc = imgResizePacked422(reinterpret_cast<i32*>(scratch.data()), size, s.plane[0],
                                        s.width, s.height, s.pitch[0], d.plane[0], d.width,
                                        d.height, d.pitch[0]);
            } else if (fmt == 0x601 || fmt == 0x605) {
                rc = imgResizePlanar(reinterpret_cast<u8*>(scratch.data()), size, &s, &d);
            } else {
                rc = imgResizeSemiPlanar(reinterpret_cast<u8*>(scratch.data()), size, &s, &d);
            }
            ASSERT_EQ(rc, 0);
            // Both images began with the same fill and are compared in full, so a byte written
            // outside the rectangle or into the padding fails here too.
            EXPECT_EQ(got.bytes(), want.bytes()) << std::hex << fmt << "->" << dstFmt;
            // Something was written, and the first row above the rectangle was not.
            EXPECT_NE(got.bytes(), Image(dstFmt, 26, 18, 30, &rng, true).bytes());
            for (int x = 0; x < 26; ++x) EXPECT_EQ(got.img->plane[0][x], kSentinel);
        }
    }
}

TEST(ResizeFront, Failures) {
    std::mt19937 rng(34);
    Image src(0x802, 32, 16, 0, &rng);
    Image dst(0x802, 16, 8, 0, &rng, true);
    EXPECT_EQ(imgResizeFront(nullptr, nullptr, dst.img, nullptr, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(imgResizeFront(src.img, nullptr, nullptr, nullptr, nullptr), PLN_ERR_ARG);
    // At 40 columns the rectangle is wider than the source with 32 and the destination with 16, so
    // it serves both calls.
    const IRect outside{0, 0, 40, 8};
    EXPECT_EQ(imgResizeFront(src.img, &outside, dst.img, nullptr, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(imgResizeFront(src.img, nullptr, dst.img, &outside, nullptr), PLN_ERR_ARG);
    // The resizers' own refusals pass up: an odd two-plane width.
    PlaneImage odd = *dst.img;
    // Only the copied record gets the odd width. It still points at the pixels of dst, so the
    // check for untouched bytes below covers this call as well.
    odd.width = 9;
    EXPECT_EQ(imgResizeFront(src.img, nullptr, &odd, nullptr, nullptr), -2);
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgResizeFront(src.img, nullptr, dst.img, nullptr, nullptr), PLN_ERR_NOMEM);
    VzTestFailNthAlloc(0);
    // This has to come before the successful call further down, which writes to the same image.
    for (u8 b : dst.bytes()) ASSERT_EQ(b, kSentinel);
    // Scratch comes from the caller's manager and goes back to it.
    std::vector<u8> block(1 << 16);
    // The manager works inside the 65536 bytes of block, which is declared first and so outlives
    // it.
    void* mgr = VzMemMgrCreate(block.data(), i64(block.size()));
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(imgResizeFront(src.img, nullptr, dst.img, nullptr, mgr), 0);
    // A count of 0 shows that all scratch went back to the manager. It has to be read before the
    // manager is destroyed.
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
    VzMemMgrDestroy(mgr);
}

}  // namespace
