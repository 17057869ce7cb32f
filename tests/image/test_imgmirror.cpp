/*
 * Checks imgMirrorFlip, which rearranges an image in place, against a slow per-pixel model and
 * against small buffers worked out by hand. The randomized tests fill an image from a fixed seed,
 * copy it, run the operation and compare the buffers. They then repeat the same call, since
 * mirroring and flipping each undo themselves. Areas whose chroma samples pair up are compared
 * with the model; other areas are held to looser rules: stay in bounds, and come back after two
 * calls. Further tests pin down return codes, refused input and a failed row buffer allocation.
 */
#include <gtest/gtest.h>

#include <random>

#include "imgmirror.h"
#include "imgref.h"
#include "vzbase.h"

using namespace imgref;

namespace {

const u32 kMirrorCodes[] = {0x501, 0x502, 0x503, 0x504, 0x505, 0x506,
                            0x507, 0x508, 0x601, 0x605, 0x801, 0x802};

// Compares whole buffers and not just visible pixels, so a stray write into row padding or a guard
// zone counts as a difference.
bool sameMem(const TImg& a, const TImg& b) {
    for (int i = 0; i < 3; ++i) {
        if (a.mem[i] != b.mem[i]) return false;
    }
    return true;
}

bool guardsIntact(const TImg& a, const TImg& orig) {
    // The first and last a.guard bytes of each buffer are held against the copy taken before the
    // call. With a guard of 0 both ranges are empty and the result is true.
    for (int i = 0; i < 3; ++i) {
        const std::vector<u8>& m = a.mem[i];
        const size_t g = size_t(a.guard);
        // An empty buffer has no guard zone, and stepping g bytes into it would leave the vector.
        if (m.empty()) continue;
        if (!std::equal(m.begin(), m.begin() + g, orig.mem[i].begin())) return false;
        if (!std::equal(m.end() - g, m.end(), orig.mem[i].end() - g)) return false;
    }
    return true;
}

// Expected result of a mirror (mode 1) or flip (mode 2) of an area whose left,
// width, top and height follow the layout's pairing: every pixel takes the
// samples of its mirror image.
void referenceMirror(TImg* exp, const TImg& orig, u32 mode, int L, int T, int w, int h) {
    const Layout* l = orig.lay;
    for (int y = T; y < T + h; ++y) {
        for (int x = L; x < L + w; ++x) {
            // The reflection is taken within the area, not the image: with L = 4 and w = 12, x = 4
            // reads column 8 + 12 - 1 - 4 = 15, and x = 15 reads column 4. Reading from orig keeps
            // samples already written to exp from being read back.
            const int sx = mode == 1 ? 2 * L + w - 1 - x : x;
            const int sy = mode == 2 ? 2 * T + h - 1 - y : y;
            *Y(exp->rec, l, x, y) = *Y(orig.rec, l, sx, sy);
            if (l->fam != PLANAR && l->fam != SEMI && l->fam != PACKED) continue;
            // The last row of an odd-height image may have no chroma row: in a 4:2:0 image of nine
            // rows, y = 8 asks for row 4 of a plane holding rows 0 to 3. Such a row gets luma
            // only.
            if (l->ys == 2 && y / 2 >= chromaRows(l, orig.rec.height)) continue;
            // Pixels sharing a chroma sample write it more than once. In a paired area these
            // writes agree: with L = 4 and w = 12, x = 4 and x = 5 read columns 15 and 14, which
            // share chroma column 7.
            for (int c = 0; c < 2; ++c) *C(exp->rec, l, c, x, y) = *C(orig.rec, l, c, sx, sy);
        }
    }
}

// The rectangle L, T, rw, rh counts only when whole is false; otherwise the call gets a null
// rectangle and the test takes the full w x h as the area.
struct AreaCase {
    int w, h, pad0, padc;
    bool whole;
    int L, T, rw, rh;
};

// Areas that keep the pairing: even left and width, even top and height.
const AreaCase kPairedCases[] = {
    {16, 8, 0, 0, true, 0, 0, 0, 0},     {20, 10, 6, 3, true, 0, 0, 0, 0},
    {24, 12, 2, 5, false, 4, 2, 12, 6},   // odd number of groups in a packed row
    {24, 12, 2, 5, false, 2, 4, 16, 8},   // even number of groups
    {21, 13, 3, 1, false, 2, 2, 18, 10},  // odd-size image, area to near the edges
    {22, 14, 0, 0, false, 20, 12, 2, 2},  // one pair at the corner
    {18, 9, 1, 2, false, 0, 0, 18, 8},    // odd-height image
};

TEST(ImgMirrorFlip, MatchesPerPixelReference) {
    std::mt19937 rng(1234);
    for (u32 code : kMirrorCodes) {
        for (const AreaCase& k : kPairedCases) {
            for (u32 mode : {1u, 2u}) {
                for (int guard : {0, 24}) {
                    SCOPED_TRACE(testing::Message()
                                 << std::hex << code << std::dec << " " << k.w << "x" << k.h
                                 << " rect " << k.L << "," << k.T << " " << k.rw << "x" << k.rh
                                 << " mode " << mode << " guard " << guard);
                    TImg img, orig, exp;
                    makeImg(&img, code, k.w, k.h, k.pad0, k.padc, guard, &rng);
                    // Both copies must be taken before the call overwrites img: orig stays the
                    // source, and exp is turned into the expected result.
                    copyContents(&orig, img);
                    copyContents(&exp, img);
                    // Right and bottom edges are exclusive: left 4 and width 12 give a right edge
                    // of 16.
                    IRect r{k.L, k.T, k.L + k.rw, k.T + k.rh};
                    const int L = k.whole ? 0 : k.L, T = k.whole ? 0 : k.T;
                    const int w = k.whole ? k.w : k.rw, h = k.whole ? k.h : k.rh;
                    ASSERT_EQ(imgMirrorFlip(&img.rec, k.whole ? nullptr : &r, mode, nullptr), 0);
                    referenceMirror(&exp, orig, mode, L, T, w, h);
                    // Since exp began as a full copy, this also demands that every byte outside
                    // the area is unchanged.
                    EXPECT_TRUE(sameMem(img, exp));
                    ASSERT_EQ(imgMirrorFlip(&img.rec, k.whole ? nullptr : &r, mode, nullptr), 0);
                    EXPECT_TRUE(sameMem(img, orig)) << "twice does not restore";
                }
            }
        }
    }
}

// Odd lefts, widths, tops and heights: the operation stays inside the image and
// inside the area's rows, and doing it twice restores the image.
TEST(ImgMirrorFlip, UnpairedAreasStayInsideAndRestore) {
    std::mt19937 rng(99);
    const AreaCase cases[] = {
        {21, 11, 0, 0, false, 1, 1, 20, 10}, {21, 11, 0, 0, false, 3, 3, 17, 8},
        {21, 11, 0, 0, false, 0, 1, 21, 10}, {20, 9, 0, 0, false, 1, 0, 19, 9},
        {19, 7, 0, 0, true, 0, 0, 0, 0},     {22, 13, 0, 0, false, 5, 5, 9, 8},
    };
    for (u32 code : kMirrorCodes) {
        for (const AreaCase& k : cases) {
            for (u32 mode : {1u, 2u}) {
                for (int guard : {0, 16}) {
                    SCOPED_TRACE(testing::Message()
                                 << std::hex << code << std::dec << " rect " << k.L << "," << k.T
                                 << " " << k.rw << "x" << k.rh << " mode " << mode);
                    TImg img, orig;
                    makeImg(&img, code, k.w, k.h, 0, 0, guard, &rng);
                    copyContents(&orig, img);
                    IRect r{k.L, k.T, k.L + k.rw, k.T + k.rh};
                    const IRect* rp = k.whole ? nullptr : &r;
                    ASSERT_EQ(imgMirrorFlip(&img.rec, rp, mode, nullptr), 0);
                    // The guards are checked after the first call, because a second call could put
                    // back bytes that the first one wrongly exchanged.
                    EXPECT_TRUE(guardsIntact(img, orig));
                    // Plane 0 outside the area's rows and byte span is untouched.
                    const int L = k.whole ? 0 : k.L, T = k.whole ? 0 : k.T;
                    const int w = k.whole ? k.w : k.rw, h = k.whole ? k.h : k.rh;
                    // Packed rows hold two bytes per pixel in plane 0, so L = 3 and w = 17 span
                    // bytes 6 to 39; a luma plane spans bytes 3 to 19.
                    const int bpp = img.lay->fam == PACKED ? 2 : 1;
                    for (int y = 0; y < k.h; ++y) {
                        const u8* a = img.rec.plane[0] + y * img.rec.pitch[0];
                        const u8* b = orig.rec.plane[0] + y * orig.rec.pitch[0];
                        for (int x = 0; x < bpp * k.w; ++x) {
                            const bool inside = y >= T && y < T + h && x >= bpp * L &&
                                                x < bpp * (L + w);
                            if (!inside) {
                                ASSERT_EQ(a[x], b[x]) << "row " << y << " byte " << x;
                            }
                        }
                    }
                    ASSERT_EQ(imgMirrorFlip(&img.rec, rp, mode, nullptr), 0);
                    // No model is applied to chroma here. Samples that do not pair evenly may move
                    // in their own way, but the second call has to bring them back.
                    EXPECT_TRUE(sameMem(img, orig));
                }
            }
        }
    }
}

// Wraps one packed row without copying it: the record points at the caller's bytes, which must
// outlive it and are changed by the operation.
PlaneImage packedRow(u32 code, u8* bytes, int w) {
    PlaneImage p{};
    p.format = code;
    p.width = w;
    p.height = 1;
    p.plane[0] = bytes;
    p.pitch[0] = 2 * w;
    return p;
}

TEST(ImgMirrorFlip, PackedRowExamples) {
    // Y0 U0 Y1 V0 Y2 U1 Y3 V1 -> Y3 U1 Y2 V1 Y1 U0 Y0 V0
    u8 row[8] = {10, 100, 11, 200, 12, 101, 13, 201};
    PlaneImage p = packedRow(0x501, row, 4);
    ASSERT_EQ(imgMirrorFlip(&p, nullptr, 1, nullptr), 0);
    // Luma reverses pixel by pixel, while U and V trade between groups and stay in their own
    // slots. Reversing the bytes outright would put chroma into luma slots.
    const u8 want[8] = {13, 101, 12, 201, 11, 100, 10, 200};
    EXPECT_EQ(0, memcmp(row, want, 8));

    // Six pixels: the middle group's luma trades places too.
    u8 six[12] = {0, 100, 1, 200, 2, 101, 3, 201, 4, 102, 5, 202};
    PlaneImage q = packedRow(0x501, six, 6);
    ASSERT_EQ(imgMirrorFlip(&q, nullptr, 1, nullptr), 0);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(six[2 * x], 5 - x);
    // With three groups the middle one is its own partner, so its U and V stay at bytes 5 and 7
    // while its luma 2, 3 becomes 3, 2.
    EXPECT_EQ(six[5], 101);
    EXPECT_EQ(six[7], 201);
}

TEST(ImgMirrorFlip, SemiPlanarPairsKeepTheirOrder) {
    u8 luma[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    u8 pairs[4] = {50, 60, 51, 61};  // (V0, U0), (V1, U1)
    PlaneImage p{};
    p.format = 0x802;
    p.width = 4;
    p.height = 2;
    p.plane[0] = luma;
    p.plane[1] = pairs;
    p.pitch[0] = 4;
    p.pitch[1] = 4;
    ASSERT_EQ(imgMirrorFlip(&p, nullptr, 1, nullptr), 0);
    // Each two-byte pair moves as a unit; reversing the four bytes would give 61, 51, 60, 50 and
    // swap the two chroma components.
    const u8 wantPairs[4] = {51, 61, 50, 60};
    const u8 wantLuma[8] = {3, 2, 1, 0, 7, 6, 5, 4};
    EXPECT_EQ(0, memcmp(pairs, wantPairs, 4));
    EXPECT_EQ(0, memcmp(luma, wantLuma, 8));
}

TEST(ImgMirrorFlip, FlipOfSixRowsKeepsTheMiddleChromaRow) {
    u8 buf[4 * 6 + 4 * 3];
    // Every byte of a row holds the same value, so checking one byte per row is enough to see
    // where the row went.
    for (int i = 0; i < 24; ++i) buf[i] = static_cast<u8>(i / 4);  // luma row number
    for (int i = 0; i < 12; ++i) buf[24 + i] = static_cast<u8>(100 + i / 4);
    PlaneImage p{};
    p.format = 0x801;
    p.width = 4;
    p.height = 6;
    p.plane[0] = buf;
    p.plane[1] = buf + 24;
    p.pitch[0] = p.pitch[1] = 4;
    ASSERT_EQ(imgMirrorFlip(&p, nullptr, 2, nullptr), 0);
    for (int y = 0; y < 6; ++y) EXPECT_EQ(buf[4 * y + 1], 5 - y);
    // Of the three chroma rows, 100 and 102 trade places and 101 stays.
    EXPECT_EQ(buf[24], 102);
    EXPECT_EQ(buf[28], 101);
    EXPECT_EQ(buf[32], 100);
}

// A rectangle that reaches the bottom of an odd-height 4:2:0 image from an odd
// top would exchange a chroma row below the plane; that exchange is skipped.
TEST(ImgMirrorFlip, FlipFromOddTopStaysInsideTheChromaPlane) {
    std::mt19937 rng(5);
    for (u32 code : {0x801u, 0x802u, 0x601u, 0x605u}) {
        for (int guard : {0, 16}) {
            SCOPED_TRACE(testing::Message() << std::hex << code);
            TImg img, orig;
            makeImg(&img, code, 8, 9, 0, 0, guard, &rng);  // 4 chroma rows
            copyContents(&orig, img);
            const IRect r{0, 1, 8, 9};  // (T + h - 1) / 2 = 4: below the plane
            ASSERT_EQ(imgMirrorFlip(&img.rec, &r, 2, nullptr), 0);
            EXPECT_TRUE(guardsIntact(img, orig));
            for (int y = 1; y < 9; ++y) {
                // With T = 1 and h = 8, luma row y comes from row 2 + 8 - 1 - y = 9 - y; the luma
                // pitch is 8 because no padding was asked for.
                EXPECT_EQ(0, memcmp(img.rec.plane[0] + y * 8, orig.rec.plane[0] + (9 - y) * 8, 8));
            }
            // Chroma rows 0 and 4 would pair; 1 and 3 do.
            const int cb = img.lay->fam == SEMI ? 8 : 4;
            for (int p = 1; p < planeCount(img.lay); ++p) {
                const int pitch = img.rec.pitch[p];
                EXPECT_EQ(0, memcmp(img.rec.plane[p], orig.rec.plane[p], cb));
                EXPECT_EQ(0, memcmp(img.rec.plane[p] + pitch, orig.rec.plane[p] + 3 * pitch, cb));
                EXPECT_EQ(0, memcmp(img.rec.plane[p] + 3 * pitch, orig.rec.plane[p] + pitch, cb));
            }
        }
    }
}

TEST(ImgMirrorFlip, ErrorsAndNoOps) {
    std::mt19937 rng(7);
    TImg img, orig;
    makeImg(&img, 0x501, 8, 4, 0, 0, 8, &rng);
    copyContents(&orig, img);
    EXPECT_EQ(imgMirrorFlip(nullptr, nullptr, 1, nullptr), 2);
    // An unknown mode is a successful no-op, not an error.
    EXPECT_EQ(imgMirrorFlip(&img.rec, nullptr, 3, nullptr), 0);
    EXPECT_EQ(imgMirrorFlip(&img.rec, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(sameMem(img, orig));

    // Against the 8 x 4 image these are, in order: left below 0, right past 8, bottom past 4,
    // right before left, and bottom above top.
    const IRect outside[] = {
        {-2, 0, 4, 2}, {0, 0, 10, 2}, {0, 2, 4, 6}, {4, 0, 2, 2}, {0, 3, 4, 1}};
    for (const IRect& r : outside) {
        EXPECT_EQ(imgMirrorFlip(&img.rec, &r, 1, nullptr), 2);
        EXPECT_EQ(imgMirrorFlip(&img.rec, &r, 2, nullptr), 2);
    }
    EXPECT_TRUE(sameMem(img, orig));

    for (u32 code : {0x509u, 0x803u, 0x602u, 0x701u, 0xC01u, 0x201u, 0u}) {
        // The copied record still points at img's pixels, so the sameMem check after the loop
        // shows whether a refused format wrote anything.
        PlaneImage p = img.rec;
        p.format = code;
        EXPECT_EQ(imgMirrorFlip(&p, nullptr, 1, nullptr), 3) << std::hex << code;
        EXPECT_EQ(imgMirrorFlip(&p, nullptr, 2, nullptr), 3) << std::hex << code;
    }
    EXPECT_TRUE(sameMem(img, orig));

    PlaneImage nullPlane = img.rec;
    nullPlane.plane[0] = nullptr;
    EXPECT_EQ(imgMirrorFlip(&nullPlane, nullptr, 1, nullptr), 2);
}

TEST(ImgMirrorFlip, FlipWithoutRowBufferChangesNothing) {
    std::mt19937 rng(8);
    TImg img, orig;
    makeImg(&img, 0x502, 16, 480, 4, 0, 8, &rng);
    copyContents(&orig, img);
    // Armed after the image is set up, so that the failure lands on the allocation made inside the
    // flip.
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgMirrorFlip(&img.rec, nullptr, 2, nullptr), 4);
    VzTestFailNthAlloc(0);
    EXPECT_TRUE(sameMem(img, orig));
    // An equal live count after a successful flip shows that its temporary row buffer was
    // released.
    const int64_t live = VzTestLiveCount(nullptr);
    EXPECT_EQ(imgMirrorFlip(&img.rec, nullptr, 2, nullptr), 0);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
    for (int y = 0; y < 480; ++y) {
        // The pitch is 2 * 16 + 4 = 36 bytes, of which 32 are pixels; padding is left out of the
        // comparison.
        ASSERT_EQ(0, memcmp(img.rec.plane[0] + y * 36, orig.rec.plane[0] + (479 - y) * 36, 32));
    }
}

}  // namespace
