/*
 * Checks imgCopy and imgPaste against slow per-pixel models built here on the imgref helpers. A
 * typical test makes a random source, snapshots it, runs the call, then compares the result
 * through expectCopied or with a destination that referencePaste has updated. sameMem compares
 * backing buffers, so a changed source or a stray write fails a test just as a wrong pixel does.
 * Small hand-built images pin down exact bytes, and other tests pin down the return codes 2, 3 and
 * 4 together with what a refused call leaves untouched. Snapshots must be taken before the call,
 * because the buffers hold random bytes that cannot be rebuilt afterwards.
 */
#include <gtest/gtest.h>

#include <random>

#include "image.h"
#include "imgcopy.h"
#include "imgref.h"
#include "vzbase.h"

using namespace imgref;

namespace {

// Compares the backing buffers directly, not pixel by pixel through the pitches, so a difference
// outside the visible pixels counts too.
bool sameMem(const TImg& a, const TImg& b) {
    for (int i = 0; i < 3; ++i) {
        if (a.mem[i] != b.mem[i]) return false;
    }
    return true;
}

// Two pixels share a four-byte group, so x / 2 picks the group and the parity of x picks y0 or y1
// inside it. With the order Y1 U Y0 V, pixel 3 is at 4 * 1 + 0 = byte 4 and pixel 2 at byte 6.
inline int lumaOff(const Layout* l, int x) { return 4 * (x / 2) + ((x & 1) ? l->y1 : l->y0); }

// Takes a position from 0 to 3 inside a group, so callers mask a row offset with 3 first.
inline bool isChroma(const Layout* l, int byteInGroup) {
    return byteInGroup == l->u || byteInGroup == l->v;
}

// Expected packed row: each pixel's luma from its counterpart. Chroma: for the
// codes with luma two bytes apart, every two-byte slot of the destination span
// takes the chroma byte of its counterpart slot, or of that slot's partner in
// its two-pixel window when the starting columns differ in parity (so the byte
// kind matches); for Y0 Y1 U V each destination group takes its U and V from the
// source group of the counterpart of its first pixel inside the span.
void refPackedRow(const Layout* l, const u8* srow, int sx, u8* drow, int dx, int w) {
    // Luma is independent of the chroma pairing: pixel i of the span goes to pixel i even when the
    // two starting columns differ in parity.
    for (int i = 0; i < w; ++i) drow[lumaOff(l, dx + i)] = srow[lumaOff(l, sx + i)];
    // A distance of two between the luma bytes, in either order, means that each two-byte slot
    // holds one luma and one chroma byte. Otherwise the lumas are adjacent and the chroma pair has
    // to be moved by group.
    if (l->y1 - l->y0 == 2 || l->y0 - l->y1 == 2) {
        for (int n = 0; n < w; ++n) {
            // With sx 3 and dx 0, n 0 gives slot 4 and n 1 gives slot 3, so the first destination
            // group gets U of group 2 and V of group 1. The n ^ 1 step needs an even w: for an odd
            // w the last n would reach one slot past the source span.
            const int m = sx + (((sx ^ dx) & 1) ? (n ^ 1) : n);
            for (int b = 0; b < 2; ++b) {
                const int db = 2 * (dx + n) + b;
                if (!isChroma(l, db & 3)) continue;
                // The source slot may hold its chroma in either byte, so the first is tested and
                // the second taken if that one is luma.
                const int sb0 = 2 * m, sb = isChroma(l, sb0 & 3) ? sb0 : sb0 + 1;
                drow[db] = srow[sb];
            }
        }
    } else {
        // The last group is included even if the span covers only its first pixel. For dx 5, sx 2
        // and w 8 the groups are 2 to 6. Group 2 begins inside the span at pixel 5, so first is 5
        // and the source group is 2 / 2 = 1, while group 4 begins at pixel 8 and takes source
        // group 5 / 2 = 2.
        for (int g = dx / 2; g <= (dx + w - 1) / 2; ++g) {
            const int first = 2 * g < dx ? dx : 2 * g;
            const int sg = (first - dx + sx) / 2;
            drow[4 * g + l->u] = srow[4 * sg + l->u];
            drow[4 * g + l->v] = srow[4 * sg + l->v];
        }
    }
}

// Returns a count instead of stopping at the first mismatch, so callers can add up rows and report
// one total for an image.
int countDiff(const u8* a, const u8* b, size_t n) {
    int d = 0;
    for (size_t i = 0; i < n; ++i) d += a[i] != b[i];
    return d;
}

// ---------------------------------------------------------------- imgCopy

struct CopyCase {
    int w, h, pad0, padc;
    bool whole;
    IRect r;
};

const CopyCase kCopyCases[] = {
    {16, 8, 0, 0, true, {0, 0, 0, 0}},  // compact: one copy per plane
    {20, 10, 6, 3, true, {0, 0, 0, 0}},
    {16, 8, 0, 0, false, {0, 2, 16, 8}},  // full rows of a compact image
    {24, 12, 4, 2, false, {2, 2, 12, 8}},
    {24, 12, 4, 2, false, {3, 1, 13, 8}},   // odd left and top, odd height
    {21, 11, 2, 1, false, {1, 3, 20, 11}},  // odd width, to the bottom right
    {21, 13, 1, 1, false, {0, 0, 21, 13}},  // odd-size image, whole
    {22, 12, 0, 0, false, {5, 0, 7, 1}},
    {22, 12, 0, 0, false, {4, 4, 4, 8}},  // empty
};

// 0xC01 is left out because its rectangles must lie on tile edges, so it has a test of its own.
// 0x804 to 0x806 are left out because imgCopy answers 3 for them, as the refusal test shows.
const u32 kCopyCodes[] = {0x201, 0x204, 0x501, 0x502, 0x503, 0x504, 0x505, 0x506,
                          0x507, 0x508, 0x509, 0x601, 0x602, 0x603, 0x604, 0x605,
                          0x606, 0x607, 0x608, 0x701, 0x801, 0x802, 0x803};

// Checks a compact copy of src's area (L, T, w, h) in d.
void expectCopied(const TImg& src, int L, int T, int w, int h, const PlaneImage& d) {
    // The destination is addressed with the source's layout, which is right because a copy keeps
    // the format. Mismatches are summed in bad and asserted once at the end, so a broken copy
    // gives one failure and not thousands.
    const Layout* l = src.lay;
    const PlaneImage& s = src.rec;
    int bad = 0;
    for (int y = 0; y < h; ++y) {
        if (l->fam == PACKED) {
            // Filling want from the destination only gives it its size. For an even w,
            // refPackedRow then overwrites all 2 * w bytes, w of luma and w of chroma, so no
            // destination byte is compared with itself.
            std::vector<u8> want(d.plane[0] + y * d.pitch[0], d.plane[0] + y * d.pitch[0] + 2 * w);
            refPackedRow(l, s.plane[0] + (T + y) * s.pitch[0], L, want.data(), 0, w);
            bad += countDiff(want.data(), d.plane[0] + y * d.pitch[0], 2 * w);
            continue;
        }
        for (int x = 0; x < w; ++x) {
            // An RGB24 pixel is three bytes that must match together; the other families reaching
            // this loop have one luma byte per pixel here.
            const int n = l->fam == RGB24 ? 3 : 1;
            for (int k = 0; k < n; ++k) bad += Y(d, l, x, y)[k] != Y(s, l, L + x, T + y)[k];
            if (l->fam == TILED) {
                bad += *C(d, l, 0, x, y) != *C(s, l, 0, L + x, T + y);
            }
        }
    }
    // Divisions round down, so an odd last row or column has no chroma of its own to check. A 10 x
    // 7 area at (3, 1) with both factors 2 compares 5 x 3 samples per plane, starting at chroma
    // position (1, 0).
    if (l->fam == PLANAR) {
        for (int c = 0; c < 2; ++c) {
            for (int cy = 0; cy < h / l->ys; ++cy) {
                for (int cx = 0; cx < w / l->xs; ++cx) {
                    bad += *CS(d, l, c, cx, cy) != *CS(s, l, c, L / l->xs + cx, T / l->ys + cy);
                }
            }
        }
    } else if (l->fam == SEMI) {
        // Rows of w bytes (2w at full width) from the pair that holds the left column.
        for (int cy = 0; cy < h / l->ys; ++cy) {
            // Halving before doubling keeps the start on a pair boundary: a left column of 3 with
            // xs 2 gives byte 2, not byte 3. At full width the same column gives byte 6.
            const u8* from = s.plane[1] + (T / l->ys + cy) * s.pitch[1] + 2 * (L / l->xs);
            // The count is in bytes, not pairs: w 21 gives 21 bytes with xs 2 and 42 with xs 1.
            bad += countDiff(d.plane[1] + cy * d.pitch[1], from, 2 * w / l->xs);
        }
    }
    EXPECT_EQ(bad, 0);
}

// Chroma pitch of a compact copy, derived from its luma pitch p. Halving rounds down, so a planar
// copy 21 wide has a chroma pitch of 10. The -1 for other families cannot match a real pitch, and
// the caller asks only for layouts with more than one plane.
int chromaPitchOf(const Layout* l, int p) {
    if (l->fam == PLANAR) return l->xs == 2 ? p >> 1 : p;
    if (l->fam == SEMI) return l->xs == 1 ? 2 * p : p;
    return -1;
}

TEST(ImgCopy, MatchesPerPixelReference) {
    // A fixed seed gives the same images on each run, so a failure can be reproduced. Adding a
    // code or a case shifts the random bytes of those after it.
    std::mt19937 rng(42);
    for (u32 code : kCopyCodes) {
        for (const CopyCase& k : kCopyCases) {
            for (int guard : {0, 16}) {
                SCOPED_TRACE(testing::Message() << std::hex << code << std::dec << " " << k.w << "x"
                                                << k.h << " rect " << k.r.left << "," << k.r.top
                                                << "-" << k.r.right << "," << k.r.bottom);
                TImg src, orig;
                makeImg(&src, code, k.w, k.h, k.pad0, k.padc, guard, &rng);
                copyContents(&orig, src);
                const int L = k.whole ? 0 : k.r.left, T = k.whole ? 0 : k.r.top;
                const int w = k.whole ? k.w : k.r.right - k.r.left;
                const int h = k.whole ? k.h : k.r.bottom - k.r.top;
                // A zeroed record has a null plane 0, which asks imgCopy to allocate the
                // destination block.
                PlaneImage d{};
                const int r = imgCopy(&src.rec, k.whole ? nullptr : &k.r, &d, nullptr);
                EXPECT_TRUE(sameMem(src, orig)) << "source changed";
                // A compact packed row cannot end in half a group, so an odd width is refused for
                // these codes. Nothing was allocated, and the case ends here without a free. An
                // empty area has width 0, which is even, and goes on to expect success.
                if (src.lay->fam == PACKED && (w & 1)) {
                    EXPECT_EQ(r, 2);
                    EXPECT_EQ(d.plane[0], nullptr);
                    continue;
                }
                ASSERT_EQ(r, 0);
                EXPECT_EQ(d.format, code);
                EXPECT_EQ(d.width, w);
                EXPECT_EQ(d.height, h);
                // The pitch must equal the bytes of the copied width, with none of the source
                // padding carried over.
                EXPECT_EQ(d.pitch[0], lumaRowBytes(src.lay, w));
                if (planeCount(src.lay) > 1) {
                    EXPECT_EQ(d.pitch[1], chromaPitchOf(src.lay, w));
                    // Chroma has to follow the luma with no gap. The planes share one block, and
                    // this is why freeing plane 0 alone is enough below.
                    EXPECT_EQ(d.plane[1], d.plane[0] + size_t(h) * w);
                }
                // An empty area still returns 0 with its format and sizes filled in, but the test
                // leaves open whether a block exists, so pixels are looked at only when there are
                // some.
                if (w > 0 && h > 0) {
                    ASSERT_NE(d.plane[0], nullptr);
                    expectCopied(src, L, T, w, h, d);
                }
                VzMemFree(nullptr, d.plane[0]);
            }
        }
    }
}

TEST(ImgCopy, TiledBandsMatchPerPixelReference) {
    std::mt19937 rng(3);
    struct TCase {
        int w, h, pad;
        bool whole;
        IRect r;
    };
    // Left and top are multiples of 16 throughout, the tile edge. Padding of 16 widens the source
    // by a tile per band, which rules out a single copy even for the whole image.
    const TCase cases[] = {
        {48, 32, 0, true, {0, 0, 0, 0}},   // one copy
        {48, 32, 16, true, {0, 0, 0, 0}},  // bands
        {64, 64, 0, false, {16, 32, 48, 64}},
        {64, 48, 32, false, {0, 16, 64, 48}},
    };
    for (const TCase& k : cases) {
        for (int guard : {0, 16}) {
            TImg src, orig;
            makeImg(&src, 0xC01, k.w, k.h, k.pad, 0, guard, &rng);
            copyContents(&orig, src);
            PlaneImage d{};
            ASSERT_EQ(imgCopy(&src.rec, k.whole ? nullptr : &k.r, &d, nullptr), 0);
            const int L = k.whole ? 0 : k.r.left, T = k.whole ? 0 : k.r.top;
            const int w = k.whole ? k.w : k.r.right - k.r.left;
            const int h = k.whole ? k.h : k.r.bottom - k.r.top;
            // The pitch of a tiled image counts pixels, not bytes: a 16 x 16 tile takes 512 bytes,
            // two per pixel, yet the pitch equals the width.
            EXPECT_EQ(d.pitch[0], w);
            expectCopied(src, L, T, w, h, d);
            EXPECT_TRUE(sameMem(src, orig));
            VzMemFree(nullptr, d.plane[0]);
        }
    }
}

TEST(ImgCopy, PartExamples) {
    std::mt19937 rng(11);
    {
        TImg src;
        makeImg(&src, 0x801, 640, 480, 0, 0, 0, &rng);
        const IRect r{100, 50, 300, 250};
        PlaneImage d{};
        ASSERT_EQ(imgCopy(&src.rec, &r, &d, nullptr), 0);
        EXPECT_EQ(d.width, 200);
        EXPECT_EQ(d.height, 200);
        EXPECT_EQ(d.pitch[0], 200);
        EXPECT_EQ(d.pitch[1], 200);
        // Row 50 lies in chroma row 25, and column 100 begins at byte 2 * (100 / 2) = 100 of that
        // row, so the first copied chroma row starts there.
        EXPECT_EQ(0, memcmp(d.plane[1], src.rec.plane[1] + 25 * 640 + 100, 200));
        VzMemFree(nullptr, d.plane[0]);
    }
    {
        // Y0 U0 Y1 V0 | Y2 U1 Y3 V1 | Y4 U2 Y5 V2 | ...
        u8 row[16];
        for (int g = 0; g < 4; ++g) {
            row[4 * g] = static_cast<u8>(2 * g);
            row[4 * g + 1] = static_cast<u8>(100 + g);
            row[4 * g + 2] = static_cast<u8>(2 * g + 1);
            row[4 * g + 3] = static_cast<u8>(200 + g);
        }
        PlaneImage s{};
        s.format = 0x501;
        s.width = 8;
        s.height = 1;
        s.plane[0] = row;
        s.pitch[0] = 16;
        PlaneImage d{};
        // Columns 3 to 5 make a width of 3, which is refused. Adding column 6 makes it 4 and the
        // copy succeeds, although the left column is still odd.
        const IRect odd{3, 0, 6, 1};
        EXPECT_EQ(imgCopy(&s, &odd, &d, nullptr), 2);
        EXPECT_EQ(d.plane[0], nullptr);
        const IRect r{3, 0, 7, 1};
        ASSERT_EQ(imgCopy(&s, &r, &d, nullptr), 0);
        const u8 first[4] = {3, 102, 4, 201};  // Y3, U of group 2, Y4, V of group 1
        EXPECT_EQ(0, memcmp(d.plane[0], first, 4));
        VzMemFree(nullptr, d.plane[0]);
    }
    {
        TImg src;
        makeImg(&src, 0xC01, 64, 64, 0, 0, 0, &rng);
        // The image is 64 / 16 = 4 tiles wide. Left 16 and top 32 select tile column 1 in tile row
        // 2, index 2 * 4 + 1 = 9, and the next band starts four tiles later at 13.
        const IRect r{16, 32, 48, 64};
        PlaneImage d{};
        ASSERT_EQ(imgCopy(&src.rec, &r, &d, nullptr), 0);
        // Two bands of two tiles: tiles 9, 10 and 13, 14 of the source.
        EXPECT_EQ(0, memcmp(d.plane[0], src.rec.plane[0] + 9 * 512, 1024));
        EXPECT_EQ(0, memcmp(d.plane[0] + 1024, src.rec.plane[0] + 13 * 512, 1024));
        VzMemFree(nullptr, d.plane[0]);
        PlaneImage e{};
        // The size is the same as before, but left 8 falls inside a tile, so the area cannot be
        // moved as whole tiles.
        const IRect bad{8, 32, 40, 64};
        EXPECT_EQ(imgCopy(&src.rec, &bad, &e, nullptr), 2);
        EXPECT_EQ(e.plane[0], nullptr);
    }
}

// Codes whose groups hold the second pixel's luma first: an odd left column
// still gives each destination pixel its own source pixel's luma.
TEST(ImgCopy, ReversedLumaGroupsFromOddLeft) {
    // 0x505 groups Y1 U Y0 V: pixel 2g at byte 2, pixel 2g + 1 at byte 0.
    u8 row[16];
    // Luma values equal their pixel numbers, while U counts up from 100 and V from 200, so a wrong
    // byte in the result tells where it came from.
    for (int g = 0; g < 4; ++g) {
        row[4 * g] = static_cast<u8>(2 * g + 1);
        row[4 * g + 1] = static_cast<u8>(100 + g);
        row[4 * g + 2] = static_cast<u8>(2 * g);
        row[4 * g + 3] = static_cast<u8>(200 + g);
    }
    PlaneImage s{};
    s.format = 0x505;
    s.width = 8;
    s.height = 1;
    s.plane[0] = row;
    s.pitch[0] = 16;
    PlaneImage d{};
    const IRect r{3, 0, 7, 1};
    ASSERT_EQ(imgCopy(&s, &r, &d, nullptr), 0);
    const u8 want[8] = {4, 102, 3, 201, 6, 103, 5, 202};  // Y4 U2 Y3 V1 | Y6 U3 Y5 V2
    EXPECT_EQ(0, memcmp(d.plane[0], want, 8));
    VzMemFree(nullptr, d.plane[0]);
}

// A packed row of odd width w holds 2w bytes. For the codes whose groups keep
// the first pixel's luma and a chroma byte in their first half, the last pixel
// is there and copy and paste serve it; for the others the last pixel is not
// in the row, and records of odd width are refused.
TEST(ImgCopy, OddWidthPackedRows) {
    std::mt19937 rng(15);
    for (u32 code : {0x501u, 0x503u, 0x505u, 0x506u, 0x507u, 0x508u, 0x509u}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        // In a row of 10 bytes, pixel 4 of 0x501 has its luma at byte 8 and a chroma byte at 9.
        // For 0x505 its luma would be at byte 10, past the end. For 0x509 the luma is at byte 8,
        // but U would be at byte 10.
        const bool served = code < 0x505;
        TImg src, orig;
        makeImg(&src, code, 5, 3, 0, 0, 0, &rng);  // rows of exactly 10 bytes
        copyContents(&orig, src);
        // Four columns that include the last one. The width is even, so a refusal can come only
        // from the width of the record, not from that of the rectangle.
        const IRect lastCols{1, 0, 5, 3};
        PlaneImage d{};
        const int r = imgCopy(&src.rec, &lastCols, &d, nullptr);
        EXPECT_TRUE(sameMem(src, orig));
        if (!served) {
            EXPECT_EQ(r, 2);
            EXPECT_EQ(d.plane[0], nullptr);
            // Even a rectangle clear of the last column: the record is not valid.
            const IRect first{0, 0, 2, 1};
            EXPECT_EQ(imgCopy(&src.rec, &first, &d, nullptr), 2);
            continue;
        }
        ASSERT_EQ(r, 0);
        expectCopied(src, 1, 0, 4, 3, d);
        VzMemFree(nullptr, d.plane[0]);
    }
}

TEST(ImgCopy, RefusedArgumentsTouchNothing) {
    std::mt19937 rng(12);
    TImg src;
    makeImg(&src, 0x801, 32, 16, 0, 0, 0, &rng);
    // One destination record serves the whole test and is compared with zeros at the end, so a
    // write by any of the refused calls would show.
    PlaneImage d{};
    EXPECT_EQ(imgCopy(nullptr, nullptr, &d, nullptr), 2);
    EXPECT_EQ(imgCopy(&src.rec, nullptr, nullptr, nullptr), 2);
    for (u32 code : {0x804u, 0x805u, 0x806u, 0x101u, 0x105u, 0x301u, 0x305u, 0x401u, 0u}) {
        // Only the code differs from a valid record, so the 3 can come from nothing but the
        // format.
        PlaneImage s = src.rec;
        s.format = code;
        EXPECT_EQ(imgCopy(&s, nullptr, &d, nullptr), 3) << std::hex << code;
    }
    // The first four break one edge each of the 32 x 16 image. The last two are reversed, with
    // right below left or bottom below top, and must give 2 instead of passing as empty.
    const IRect outside[] = {{-1, 0, 8, 8}, {0, -2, 8, 8}, {0, 0, 33, 8},
                             {0, 0, 8, 17}, {8, 0, 4, 8},  {0, 8, 8, 4}};
    for (const IRect& r : outside) EXPECT_EQ(imgCopy(&src.rec, &r, &d, nullptr), 2);
    PlaneImage noChroma = src.rec;
    noChroma.plane[1] = nullptr;
    EXPECT_EQ(imgCopy(&noChroma, nullptr, &d, nullptr), 2);
    const PlaneImage zero{};
    EXPECT_EQ(0, memcmp(&d, &zero, sizeof d)) << "destination record changed";
}

// A destination whose plane 0 is set is reused only when its previous layout
// describes a block that holds the compact copy.
TEST(ImgCopy, ReusedDestinationMustHoldTheCopy) {
    std::mt19937 rng(13);
    TImg src;
    makeImg(&src, 0x601, 40, 20, 4, 2, 0, &rng);

    // Previous layout: 0x801 of 20 x 16 with pitch 20 -> 480 bytes.
    std::vector<u8> block(480 + 32);
    for (u8& b : block) b = static_cast<u8>(rng());
    const std::vector<u8> before = block;
    // plane[1] and pitch[1] stay zero, so the capacity must be worked out from the format, the
    // size, pitch[0] and plane[0].
    PlaneImage d{};
    d.format = 0x801;
    d.width = 20;
    d.height = 16;
    d.pitch[0] = 20;
    d.plane[0] = block.data() + 16;

    const IRect big{0, 0, 20, 18};  // 0x601 20 x 18: 540 bytes
    PlaneImage keep = d;
    EXPECT_EQ(imgCopy(&src.rec, &big, &d, nullptr), 2);
    EXPECT_EQ(0, memcmp(&d, &keep, sizeof d));
    EXPECT_EQ(block, before);

    const IRect fits{2, 2, 22, 18};  // 20 x 16: 480 bytes
    // An unchanged live count together with the unchanged plane pointer shows that the copy was
    // written in place, with nothing allocated and nothing freed.
    const int64_t live = VzTestLiveCount(nullptr);
    ASSERT_EQ(imgCopy(&src.rec, &fits, &d, nullptr), 0);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
    EXPECT_EQ(d.plane[0], block.data() + 16);
    EXPECT_EQ(d.format, 0x601u);
    EXPECT_EQ(d.pitch[1], 10);
    expectCopied(src, 2, 2, 20, 16, d);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 16, before.begin()));
    EXPECT_TRUE(std::equal(block.end() - 16, block.end(), before.end() - 16));

    // An unknown previous layout is not trusted.
    PlaneImage u{};
    u.format = 0x1234;
    // The sizes claim far more than the 480 bytes needed, so only the unknown format can cause the
    // refusal.
    u.width = u.height = u.pitch[0] = 1000;
    u.plane[0] = block.data();
    EXPECT_EQ(imgCopy(&src.rec, &fits, &u, nullptr), 2);
}

// Views narrowed inside a block do not show that the block holds a copy that
// would need the bytes past the view; a destination made by a copy takes the
// same copy again, odd sizes too.
TEST(ImgCopy, ReusedViewsAndRepeatedCopies) {
    std::mt19937 rng(16);
    TImg src;
    makeImg(&src, 0x801, 64, 64, 0, 0, 0, &rng);
    PlaneImage block{};
    // The block holds 64 * 64 * 3 / 2 = 6144 bytes, exactly a compact 0x801 copy of the source.
    // The views below alias it, so it is freed once, through block.
    ASSERT_EQ(imgSetup(&block, 0x801, 64, 64, 64, nullptr, 1, 1, nullptr), 0);
    struct View {
        IRect r;
        int rc;
    } views[] = {
        {{2, 0, 64, 64}, 2},                        // its rows end 2 bytes before the block does
        {{0, 0, 62, 64}, 2}, {{0, 32, 64, 64}, 2},  // chroma not behind its own luma
        {{0, 0, 64, 32}, 2}, {{0, 0, 64, 64}, 0},
    };
    for (const View& v : views) {
        SCOPED_TRACE(testing::Message()
                     << v.r.left << "," << v.r.top << "-" << v.r.right << "," << v.r.bottom);
        PlaneImage d = block;
        ASSERT_EQ(imgApplyRect(&d, &v.r), 0);
        // Saved after narrowing, because the narrowed record is what a refused copy must leave as
        // it was.
        const PlaneImage keep = d;
        EXPECT_EQ(imgCopy(&src.rec, nullptr, &d, nullptr), v.rc);
        if (v.rc != 0) {
            EXPECT_EQ(0, memcmp(&d, &keep, sizeof d));
        }
    }
    // A copy smaller than the narrowed view fits in it.
    PlaneImage d = block;
    // The view starts 2 bytes into the block and leaves 6142 bytes, and the 62 x 64 copy needs 62
    // * 96 = 5952. A destination is therefore judged by the room it can prove, not by having the
    // full block.
    const IRect view{2, 0, 64, 64}, part{0, 0, 62, 64};
    ASSERT_EQ(imgApplyRect(&d, &view), 0);
    ASSERT_EQ(imgCopy(&src.rec, &part, &d, nullptr), 0);
    expectCopied(src, 0, 0, 62, 64, d);
    VzMemFree(nullptr, block.plane[0]);

    for (u32 code : {0x601u, 0x602u, 0x603u, 0x801u, 0x803u, 0x701u, 0x201u, 0x501u}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        TImg s;
        makeImg(&s, code, 22, 11, 3, 1, 0, &rng);
        const IRect r{1, 0, 22, 11};
        const bool packed = s.lay->fam == PACKED;
        // Packed codes need an even width, so they get 20 columns and the others the odd 21. The
        // conditional yields a temporary, and binding it to a const reference keeps it alive to
        // the end of the loop body.
        const IRect& rr = packed ? IRect{2, 0, 22, 11} : r;
        PlaneImage c{};
        ASSERT_EQ(imgCopy(&s.rec, &rr, &c, nullptr), 0);
        u8* plane = c.plane[0];
        // The second call finds plane 0 set and must accept the layout written by the first as
        // proof of enough room, then keep the same pointer.
        ASSERT_EQ(imgCopy(&s.rec, &rr, &c, nullptr), 0);
        EXPECT_EQ(c.plane[0], plane);
        expectCopied(s, rr.left, 0, rr.right - rr.left, 11, c);
        VzMemFree(nullptr, plane);
    }
}

TEST(ImgCopy, NoMemoryGivesFour) {
    std::mt19937 rng(14);
    TImg src;
    makeImg(&src, 0x701, 16, 16, 0, 0, 0, &rng);
    PlaneImage d{};
    // The hook is armed right before the call and disarmed right after it, so that no later
    // allocation is made to fail.
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgCopy(&src.rec, nullptr, &d, nullptr), 4);
    VzTestFailNthAlloc(0);
    EXPECT_EQ(d.plane[0], nullptr);
}

// ---------------------------------------------------------------- imgPaste

struct PasteCase {
    int sw, sh, dw, dh;
    bool sRect, dRect;
    IRect sr, dr;
};

// The sides often differ in size to exercise that minimum: the first case pastes 14 x 12, the
// second 10 x 8, and the one without a source rectangle 14 x 12.
const PasteCase kPasteCases[] = {
    {20, 12, 14, 16, false, false, {}, {}},
    {24, 12, 20, 16, true, true, {2, 2, 12, 10}, {4, 2, 16, 12}},
    {24, 12, 20, 16, true, true, {1, 1, 11, 8}, {4, 3, 18, 13}},  // odd source corner
    {24, 12, 20, 16, true, true, {2, 0, 10, 6}, {5, 1, 13, 9}},   // odd destination left
    {24, 12, 20, 16, true, true, {3, 3, 13, 9}, {3, 1, 13, 7}},   // both odd
    {24, 12, 20, 16, false, true, {}, {5, 2, 19, 16}},            // no source rectangle
    {21, 13, 21, 13, false, false, {}, {}},                       // odd sizes, whole
    {21, 13, 21, 13, true, true, {0, 0, 9, 5}, {12, 8, 21, 13}},  // to the bottom right
    {21, 13, 21, 13, true, true, {12, 8, 21, 13}, {0, 0, 9, 5}},
    {20, 12, 20, 12, true, true, {4, 4, 4, 8}, {0, 0, 8, 8}},  // empty
};

struct CodePair {
    u32 s, d;
};
// Mixed pairs keep the chroma subsampling and differ in chroma order, except 0x701 into 0x801,
// where the grey source supplies luma only and the destination keeps its chroma.
const CodePair kPastePairs[] = {
    {0x501, 0x501}, {0x502, 0x502}, {0x503, 0x503}, {0x504, 0x504}, {0x505, 0x505}, {0x506, 0x506},
    {0x507, 0x507}, {0x508, 0x508}, {0x509, 0x509}, {0x601, 0x601}, {0x601, 0x605}, {0x605, 0x601},
    {0x602, 0x606}, {0x606, 0x606}, {0x603, 0x603}, {0x607, 0x603}, {0x604, 0x608}, {0x608, 0x608},
    {0x701, 0x701}, {0x701, 0x801}, {0x801, 0x801}, {0x801, 0x802}, {0x802, 0x801}, {0x803, 0x804},
    {0x804, 0x804}, {0x805, 0x805}, {0x805, 0x806}, {0x806, 0x805},
};

// Expected destination of a paste of size (w, h) from (sL, sT) to (dL, dT).
void referencePaste(TImg* exp, const TImg& src, int sL, int sT, int dL, int dT, int w, int h) {
    const Layout* ls = src.lay;
    const Layout* ld = exp->lay;
    const PlaneImage& s = src.rec;
    PlaneImage& d = exp->rec;
    for (int y = 0; y < h; ++y) {
        if (ls->fam == PACKED) {
            refPackedRow(ld, s.plane[0] + (sT + y) * s.pitch[0], sL,
                         d.plane[0] + (dT + y) * d.pitch[0], dL, w);
        } else {
            for (int x = 0; x < w; ++x) *Y(d, ls, dL + x, dT + y) = *Y(s, ls, sL + x, sT + y);
        }
    }
    // A grey source has no chroma to give, and packed chroma was already handled row by row above.
    if (ls->fam != PLANAR && ls->fam != SEMI) return;
    const int xs = ls->xs, ys = ls->ys;
    // Sizes round up here, so that a partly covered block still passes on its chroma: h 7 gives 4
    // rows, and w 9 gives 5 planar bytes or 10 bytes of pairs. The clamps below remove what either
    // image does not have.
    int rows = ys == 2 ? (h + 1) / 2 : h;
    int bytes;
    if (ls->fam == SEMI) {
        bytes = xs == 2 ? (w + 1) & ~1 : 2 * w;
    } else {
        bytes = xs == 2 ? (w + 1) / 2 : (ys == 2 ? (w + 1) & ~1 : w);
    }
    const int unit = ls->fam == SEMI ? 2 : 1;  // bytes of one chroma sample position
    // Columns are rounded down to a sample position before being scaled to bytes, so left 3 with
    // xs 2 is byte 1 in a planar row and byte 2 in a pair row.
    const int sRow = sT / ys, dRow = dT / ys, sCol = unit * (sL / xs), dCol = unit * (dL / xs);
    rows = std::min({rows, chromaRows(ls, s.height) - sRow, chromaRows(ld, d.height) - dRow});
    bytes = std::min(
        {bytes, chromaRowBytes(ls, s.width) - sCol, chromaRowBytes(ld, d.width) - dCol});
    for (int r = 0; r < rows; ++r) {
        // If clamping leaves an odd byte count in a pair plane, the division drops the half pair:
        // 21 bytes move 10 pairs.
        for (int j = 0; j < bytes / unit; ++j) {
            // Samples are addressed by component through each side's own layout, which exchanges
            // planes or pair bytes when the two codes store chroma in opposite orders.
            for (int c = 0; c < 2; ++c) {
                *CS(d, ld, c, dCol / unit + j, dRow + r) = *CS(s, ls, c, sCol / unit + j, sRow + r);
            }
        }
    }
}

TEST(ImgPaste, MatchesPerPixelReference) {
    std::mt19937 rng(77);
    for (const CodePair& cp : kPastePairs) {
        for (const PasteCase& k : kPasteCases) {
            for (int guard : {0, 16}) {
                SCOPED_TRACE(testing::Message()
                             << std::hex << cp.s << "->" << cp.d << std::dec << " src " << k.sr.left
                             << "," << k.sr.top << " dst " << k.dr.left << "," << k.dr.top
                             << " guard " << guard);
                TImg src, dst, orig, exp;
                // The two images get different paddings, so a paste that used one pitch for both
                // sides would fail.
                makeImg(&src, cp.s, k.sw, k.sh, 3, 1, guard, &rng);
                makeImg(&dst, cp.d, k.dw, k.dh, 2, 3, guard, &rng);
                copyContents(&orig, src);
                // The expected image starts as the old destination, so the bytes around the pasted
                // area are checked as well.
                copyContents(&exp, dst);
                const int sL = k.sRect ? k.sr.left : 0, sT = k.sRect ? k.sr.top : 0;
                const int dL = k.dRect ? k.dr.left : 0, dT = k.dRect ? k.dr.top : 0;
                const int w = std::min(k.sRect ? k.sr.right - k.sr.left : k.sw,
                                       k.dRect ? k.dr.right - k.dr.left : k.dw);
                const int h = std::min(k.sRect ? k.sr.bottom - k.sr.top : k.sh,
                                       k.dRect ? k.dr.bottom - k.dr.top : k.dh);
                const int r = imgPaste(&src.rec, k.sRect ? &k.sr : nullptr, &dst.rec,
                                       k.dRect ? &k.dr : nullptr);
                EXPECT_TRUE(sameMem(src, orig)) << "source changed";
                // An odd width is refused for packed codes only if the area is not empty; an empty
                // paste returns 0 and changes nothing.
                if (src.lay->fam == PACKED && w > 0 && h > 0 && (w & 1)) {
                    EXPECT_EQ(r, 2);
                    EXPECT_TRUE(sameMem(dst, exp));
                    continue;
                }
                ASSERT_EQ(r, 0);
                if (w > 0 && h > 0) referencePaste(&exp, src, sL, sT, dL, dT, w, h);
                EXPECT_TRUE(sameMem(dst, exp));

                // Paired corners and sizes: every pixel now shows its source pixel.
                const Layout* l = src.lay;
                // Only when corners and sizes fall on chroma blocks does each pixel own exactly
                // the chroma of its source pixel. This second check looks at pixels and so does
                // not depend on the rounding in referencePaste.
                const bool paired = ((sL | dL | w) & 1) == 0 &&
                                    (l->ys != 2 || ((sT | dT | h) & 1) == 0);
                if (!paired || w <= 0 || h <= 0 || l->fam == GREY) continue;
                int bad = 0;
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        for (int c = 0; c < 2; ++c) {
                            bad += *C(dst.rec, dst.lay, c, dL + x, dT + y) !=
                                   *C(src.rec, l, c, sL + x, sT + y);
                        }
                    }
                }
                EXPECT_EQ(bad, 0);
            }
        }
    }
}

TEST(ImgPaste, TiledPairsMatchReference) {
    std::mt19937 rng(5);
    struct TCase {
        int sw, sh, dw, dh;
        IRect sr, dr;
    };
    const TCase cases[] = {
        {48, 32, 32, 32, {16, 0, 48, 32}, {0, 0, 32, 32}},
        {48, 32, 48, 32, {2, 4, 32, 20}, {14, 10, 44, 26}},
        {48, 32, 48, 32, {3, 4, 33, 20}, {14, 10, 44, 26}},  // odd source left
        {48, 32, 48, 32, {2, 4, 32, 20}, {15, 10, 45, 26}},  // odd destination left
        {48, 32, 48, 32, {1, 0, 16, 16}, {31, 16, 46, 32}},  // odd width
    };
    for (const TCase& k : cases) {
        for (int guard : {0, 16}) {
            TImg src, dst, exp;
            makeImg(&src, 0xC01, k.sw, k.sh, 0, 0, guard, &rng);
            makeImg(&dst, 0xC01, k.dw, k.dh, 0, 0, guard, &rng);
            copyContents(&exp, dst);
            ASSERT_EQ(imgPaste(&src.rec, &k.sr, &dst.rec, &k.dr), 0);
            const Layout* l = src.lay;
            // Tiled images move pixels in twos, so an odd width loses its last column instead of
            // being refused: 15 becomes 14.
            const int w = (k.sr.right - k.sr.left) & ~1, h = k.sr.bottom - k.sr.top;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; x += 2) {
                    // xs and ys are source coordinates here, not the subsampling factors of the
                    // layout. Source luma may start on an odd column, but the destination is
                    // rounded down: from left 1 to left 31, luma columns 1 and 2 land on 30 and
                    // 31, with the chroma of columns 0 and 1.
                    const int xs = k.sr.left + x, ys = k.sr.top + y;
                    const int xd = (k.dr.left + x) & ~1, yd = k.dr.top + y;
                    *Y(exp.rec, l, xd, yd) = *Y(src.rec, l, xs, ys);
                    *Y(exp.rec, l, xd + 1, yd) = *Y(src.rec, l, xs + 1, ys);
                    *C(exp.rec, l, 0, xd, yd) = *C(src.rec, l, 0, xs & ~1, ys);
                    *C(exp.rec, l, 0, xd + 1, yd) = *C(src.rec, l, 0, (xs & ~1) + 1, ys);
                }
            }
            EXPECT_TRUE(sameMem(dst, exp)) << k.sr.left << "," << k.dr.left;
        }
    }
}

TEST(ImgPaste, PartExamples) {
    std::mt19937 rng(21);
    {
        TImg a, b, exp;
        makeImg(&a, 0x701, 100, 80, 0, 0, 8, &rng);
        makeImg(&b, 0x701, 60, 200, 0, 0, 8, &rng);
        copyContents(&exp, b);
        ASSERT_EQ(imgPaste(&a.rec, nullptr, &b.rec, nullptr), 0);
        // The common area of 100 x 80 and 60 x 200 is 60 x 80, so rows are cut on the right and
        // the destination below row 79 stays as it was.
        for (int y = 0; y < 80; ++y) {
            memcpy(exp.rec.plane[0] + 60 * y, a.rec.plane[0] + 100 * y, 60);
        }
        EXPECT_TRUE(sameMem(b, exp));
    }
    {
        TImg a, b;
        makeImg(&a, 0x601, 16, 8, 0, 0, 0, &rng);
        makeImg(&b, 0x605, 16, 8, 0, 0, 0, &rng);
        ASSERT_EQ(imgPaste(&a.rec, nullptr, &b.rec, nullptr), 0);
        // Chroma is 8 x 4 here. The two codes store their chroma planes in opposite order, so
        // plane 1 of the source must arrive in plane 2.
        EXPECT_EQ(0, memcmp(b.rec.plane[2], a.rec.plane[1], 8 * 4));
        EXPECT_EQ(0, memcmp(b.rec.plane[1], a.rec.plane[2], 8 * 4));
    }
    {
        TImg a, b, keep;
        makeImg(&a, 0xC01, 32, 16, 0, 0, 0, &rng);
        makeImg(&b, 0xC01, 32, 32, 0, 0, 0, &rng);
        copyContents(&keep, b);
        // Tiled images of different heights are refused when no rectangles are given, whereas the
        // 0x701 pair above was cut to the common area.
        EXPECT_EQ(imgPaste(&a.rec, nullptr, &b.rec, nullptr), 2);
        EXPECT_TRUE(sameMem(b, keep));
    }
}

// 0x801 into 0x802 (and the other two-plane pairs) keeps U on U and V on V.
TEST(ImgPaste, OppositePairOrderExchangesThePairBytes) {
    // A 2 x 2 image has a single chroma pair, the smallest case in which the exchange can be seen.
    u8 sl[4] = {1, 2, 3, 4}, sc[2] = {10, 20};  // U 10, V 20
    u8 dl[4] = {0}, dc[2] = {0};
    PlaneImage s{}, d{};
    s.format = 0x801;
    d.format = 0x802;
    s.width = d.width = 2;
    s.height = d.height = 2;
    s.plane[0] = sl;
    s.plane[1] = sc;
    d.plane[0] = dl;
    d.plane[1] = dc;
    s.pitch[0] = s.pitch[1] = d.pitch[0] = d.pitch[1] = 2;
    ASSERT_EQ(imgPaste(&s, nullptr, &d, nullptr), 0);
    EXPECT_EQ(dc[0], 20);  // V first
    EXPECT_EQ(dc[1], 10);
    EXPECT_EQ(0, memcmp(dl, sl, 4));
}

// Paste into and out of odd-width packed rows at the last columns.
TEST(ImgPaste, OddWidthPackedRows) {
    std::mt19937 rng(79);
    for (u32 code : {0x502u, 0x504u, 0x505u, 0x506u, 0x507u, 0x508u, 0x509u}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        const bool served = code < 0x505;
        for (int oddSide = 0; oddSide < 2; ++oddSide) {
            TImg src, dst, orig, exp;
            makeImg(&src, code, oddSide ? 8 : 5, 2, 0, 0, 0, &rng);
            makeImg(&dst, code, oddSide ? 5 : 8, 2, 0, 0, 0, &rng);
            copyContents(&orig, src);
            copyContents(&exp, dst);
            // Both rectangles are 4 wide, and the one on the 5-wide image includes its last
            // column. The starting columns 1 and 2 differ in parity, so the chroma partner rule is
            // exercised too.
            const IRect sr = oddSide ? IRect{2, 0, 6, 2} : IRect{1, 0, 5, 2};
            const IRect dr = oddSide ? IRect{1, 0, 5, 2} : IRect{2, 0, 6, 2};
            const int r = imgPaste(&src.rec, &sr, &dst.rec, &dr);
            EXPECT_TRUE(sameMem(src, orig));
            if (!served) {
                EXPECT_EQ(r, 2) << "odd side " << oddSide;
                EXPECT_TRUE(sameMem(dst, exp));
                continue;
            }
            ASSERT_EQ(r, 0);
            referencePaste(&exp, src, sr.left, 0, dr.left, 0, 4, 2);
            EXPECT_TRUE(sameMem(dst, exp));
        }
    }
}

TEST(ImgPaste, RefusedArgumentsTouchNothing) {
    std::mt19937 rng(22);
    TImg src, dst, keep;
    makeImg(&src, 0x501, 16, 8, 0, 0, 8, &rng);
    makeImg(&dst, 0x501, 16, 8, 0, 0, 8, &rng);
    copyContents(&keep, dst);
    EXPECT_EQ(imgPaste(nullptr, nullptr, &dst.rec, nullptr), 2);
    EXPECT_EQ(imgPaste(&src.rec, nullptr, nullptr, nullptr), 2);
    const IRect oddW{0, 0, 5, 4};
    EXPECT_EQ(imgPaste(&src.rec, &oddW, &dst.rec, nullptr), 2);
    const IRect outside[] = {{-2, 0, 4, 4}, {0, -1, 4, 4}, {12, 0, 18, 4}, {0, 6, 4, 10}};
    // The same rectangle is tried on either side, since both images are 16 x 8 and each side has
    // its own bounds check.
    for (const IRect& r : outside) {
        EXPECT_EQ(imgPaste(&src.rec, &r, &dst.rec, nullptr), 2);
        EXPECT_EQ(imgPaste(&src.rec, nullptr, &dst.rec, &r), 2);
    }
    // 0x201 is refused here although imgCopy serves it.
    for (u32 code : {0x101u, 0x201u, 0x301u, 0x401u, 0u}) {
        PlaneImage s = src.rec;
        s.format = code;
        EXPECT_EQ(imgPaste(&s, nullptr, &dst.rec, nullptr), 3) << std::hex << code;
    }
    // A destination of another layout family is not written.
    PlaneImage grey = dst.rec;
    grey.format = 0x701;
    EXPECT_EQ(imgPaste(&src.rec, nullptr, &grey, nullptr), 3);
    EXPECT_TRUE(sameMem(dst, keep));

    TImg p1, s1, p2, keep2;
    makeImg(&p1, 0x601, 16, 8, 0, 0, 0, &rng);
    makeImg(&s1, 0x801, 16, 8, 0, 0, 0, &rng);
    makeImg(&p2, 0x602, 16, 8, 0, 0, 0, &rng);
    copyContents(&keep2, s1);
    // Planar and pair planes do not mix in either direction, and neither do two planar codes with
    // different subsampling, even at equal sizes.
    EXPECT_EQ(imgPaste(&p1.rec, nullptr, &s1.rec, nullptr), 3);
    EXPECT_EQ(imgPaste(&p1.rec, nullptr, &p2.rec, nullptr), 3);
    EXPECT_EQ(imgPaste(&s1.rec, nullptr, &p1.rec, nullptr), 3);
    EXPECT_TRUE(sameMem(s1, keep2));
    PlaneImage noChroma = s1.rec;
    noChroma.plane[1] = nullptr;
    EXPECT_EQ(imgPaste(&s1.rec, nullptr, &noChroma, nullptr), 2);

    // Tiled images whose sizes are not whole tiles.
    TImg t1, t2;
    makeImg(&t1, 0xC01, 32, 32, 0, 0, 0, &rng);
    makeImg(&t2, 0xC01, 32, 32, 0, 0, 0, &rng);
    PlaneImage t3 = t2.rec;
    // The record still points at the 32-wide image, so memory is sufficient. Both sides now ask
    // for 24 columns, which leaves the width that is no multiple of 16 as the reason to refuse.
    t3.width = 24;
    const IRect r24{0, 0, 24, 32};
    EXPECT_EQ(imgPaste(&t1.rec, &r24, &t3, nullptr), 2);
}

}  // namespace
