// Paste of warped frames into the panorama, and blank images with masks.
#include <gtest/gtest.h>

#include <vector>

#include "pln_thread.h"
#include "stitch/canvas/canvas.h"

namespace {

// A small test picture with its coverage mask. The image header and mask point into the vectors of
// the same object, so a copy would still refer to the first object's buffers. Luma takes w * h
// bytes and is followed by interleaved chroma at half height, which together make 3 / 2 bytes per
// pixel.
struct Img {
    std::vector<u8> px, bits;
    PlaneImage img{};
    BitMask mask{};
    Img(i32 w, i32 h, int seed, u32 format = 0x801) : px(static_cast<size_t>(w) * h * 3 / 2) {
        // A byte pattern that depends on the seed: at equal positions seeds 1 and 2 differ by 71,
        // so a pasted pixel can be told from one left alone.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<u8>(i * 13 + seed * 71 + 5);
        img.format = format;
        img.width = w;
        img.height = h;
        img.plane[0] = px.data();
        img.plane[1] = px.data() + static_cast<size_t>(w) * h;
        img.pitch[0] = img.pitch[1] = w;
        mask.width = w;
        mask.height = h;
        // Mask rows are padded to whole groups of four bytes. A width of 120 gives 151 >> 3 = 18,
        // cut to 16 bytes, which is room for 128 bits.
        mask.pitch = ((w + 31) >> 3) & ~3;
        mask.size = mask.pitch * h;
        bits.assign(static_cast<size_t>(mask.size), 0);
        mask.bits = bits.data();
    }
    // Bits are counted from the low end of each byte: column 10 is bit 2 of byte 1.
    bool bit(i32 x, i32 y) const { return (bits[y * mask.pitch + (x >> 3)] >> (x & 7)) & 1; }
    void set(i32 x, i32 y) { bits[y * mask.pitch + (x >> 3)] |= static_cast<u8>(1u << (x & 7)); }
};

// The paste rule row after row on one thread.
void reference(Img& d, const Img& s, const IRect& r, const i32 so[2], const i32 dor[2],
               const PasteKeepRows* keep) {
    // Row order is part of the rule. Several pixels share a chroma pair, so with differing odd
    // offsets the last one written decides its value. There is no clipping here, so callers must
    // pass a rectangle that fits both images.
    for (i32 y = r.top; y < r.bottom; ++y)
        for (i32 x = r.left; x < r.right; ++x) {
            const i32 sx = x - so[0], sy = y - so[1], dx = x - dor[0], dy = y - dor[1];
            if (!s.bit(sx, sy)) continue;
            if (keep && sx >= keep->first && sx < keep->end) {
                const i32 c = sx - keep->first;
                // The table is indexed by source column, and its spans are half-open ranges of
                // source rows. A pixel is kept only when its column is flagged, its row is in the
                // span and the destination is already covered there.
                if (keep->flags[c] && sy >= static_cast<i32>(keep->spans[2 * c]) &&
                    sy < static_cast<i32>(keep->spans[2 * c + 1]) && d.bit(dx, dy))
                    continue;
            }
            d.px[dy * d.img.width + dx] = s.px[sy * s.img.width + sx];
            d.set(dx, dy);
            // Chroma rows serve two luma rows, and dx & ~1 finds the first byte of the pair: pixel
            // (5, 3) uses bytes 4 and 5 of chroma row 1.
            const size_t dc = static_cast<size_t>(d.img.width) * d.img.height +
                              (dy / 2) * d.img.width + (dx & ~1);
            const size_t sc = static_cast<size_t>(s.img.width) * s.img.height +
                              (sy / 2) * s.img.width + (sx & ~1);
            d.px[dc] = s.px[sc];
            d.px[dc + 1] = s.px[sc + 1];
        }
}

}  // namespace

TEST(Paste, BandsMatchTheOneThreadRule) {
    struct Case {
        i32 rows, cols;
        i32 srcOrigin[2], dstOrigin[2];
        bool keep;
    };
    // Heights below four, exactly four, odd; odd origins; a seam copy table.
    const Case cases[] = {
        {3, 40, {10, 5}, {0, 0}, false}, {4, 40, {10, 5}, {0, 0}, false},
        {7, 37, {11, 6}, {0, 1}, false}, {33, 61, {3, 9}, {-1, 3}, false},
        {49, 70, {2, 2}, {0, 0}, true},  {51, 70, {5, 3}, {1, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rows << " rows from " << c.srcOrigin[1] << " to " << c.dstOrigin[1]);
        // dst and want share seed 2 and get the same mask below, so any difference at the end
        // comes from the paste.
        Img src(96, 80, 1), dst(120, 100, 2), want(120, 100, 2);
        for (i32 y = 0; y < 80; ++y)
            for (i32 x = 0; x < 96; ++x)
                if ((x * 7 + y * 3) % 5 != 0) src.set(x, y);
        for (i32 y = 0; y < 100; y += 3)
            for (i32 x = 0; x < 120; ++x) {
                dst.set(x, y);
                want.set(x, y);
            }
        std::vector<u64> flags(20, 0);
        std::vector<u32> spans(40, 0);
        // Every second column is flagged, with rows 4 to 29 protected. Column i of the table is
        // source column 8 + i, so kept and pasted columns alternate.
        for (i32 i = 0; i < 20; i += 2) {
            flags[i] = 1;
            spans[2 * i] = 4;
            spans[2 * i + 1] = 30;
        }
        const PasteKeepRows keep{8, 28, flags.data(), spans.data()};
        // Starts two columns and one row inside the source. The largest case ends at source column
        // 72 of 96 and row 52 of 80, which keeps the reference within its buffers.
        const IRect r{c.srcOrigin[0] + 2, c.srcOrigin[1] + 1, c.srcOrigin[0] + 2 + c.cols,
                      c.srcOrigin[1] + 1 + c.rows};
        reference(want, src, r, c.srcOrigin, c.dstOrigin, c.keep ? &keep : nullptr);
        ASSERT_EQ(0, pasteWarped(nullptr, c.keep ? &keep : nullptr, &dst.img, &dst.mask, &src.img,
                                 &src.mask, 0x801, &r, c.srcOrigin, c.dstOrigin));
        // Comparing whole buffers also catches bytes or mask bits changed outside the rectangle.
        EXPECT_EQ(want.px, dst.px);
        EXPECT_EQ(want.bits, dst.bits);
    }
}

TEST(Paste, KeepTableKeepsCoveredPanoramaPixels) {
    Img src(16, 8, 1), dst(16, 8, 2);
    for (i32 y = 0; y < 8; ++y)
        for (i32 x = 0; x < 16; ++x) src.set(x, y);
    // One pixel is covered, while columns 5 and 6 are both flagged over the full height. The
    // neighbour at (6, 3) therefore shows that a flag alone does not keep a pixel.
    dst.set(5, 3);
    const u8 before = dst.px[3 * 16 + 5], other = dst.px[3 * 16 + 6];
    u64 flags[16] = {};
    u32 spans[32] = {};
    flags[5] = flags[6] = 1;
    spans[10] = spans[12] = 0;
    spans[11] = spans[13] = 8;
    const PasteKeepRows keep{0, 16, flags, spans};
    const IRect r{0, 0, 16, 8};
    const i32 o[2] = {0, 0};
    ASSERT_EQ(0, pasteWarped(nullptr, &keep, &dst.img, &dst.mask, &src.img, &src.mask, 0x801, &r, o,
                             o));
    EXPECT_EQ(before, dst.px[3 * 16 + 5]);              // covered: kept
    EXPECT_EQ(src.px[3 * 16 + 6], dst.px[3 * 16 + 6]);  // uncovered: taken
    EXPECT_NE(other, dst.px[3 * 16 + 6]);
    EXPECT_TRUE(dst.bit(6, 3));
}

TEST(Paste, RefusesOtherFormatsAndBadArguments) {
    Img src(16, 8, 1), dst(16, 8, 2);
    const IRect r{0, 0, 16, 8};
    const i32 o[2] = {0, 0};
    // An unsupported format gives 3, which is distinct from the 2 returned for a missing image.
    EXPECT_EQ(3, pasteWarped(nullptr, nullptr, &dst.img, &dst.mask, &src.img, &src.mask, 0x601, &r,
                             o, o));
    EXPECT_EQ(2, pasteWarped(nullptr, nullptr, nullptr, &dst.mask, &src.img, &src.mask, 0x801, &r,
                             o, o));
    // A rectangle beyond both images pastes only what they hold.
    const IRect wide{-50, -50, 500, 500};
    EXPECT_EQ(0, pasteWarped(nullptr, nullptr, &dst.img, &dst.mask, &src.img, &src.mask, 0x801,
                             &wide, o, o));
}

TEST(BlankImage, LayoutInTheCallersBlock) {
    // The caller's block receives a structure with pointers at its start, hence the 8 byte
    // alignment.
    alignas(8) static u8 block[4096];
    BitMask* mask = nullptr;
    const IRect r{10, 20, 74, 36};
    ASSERT_EQ(0, imgBlankWithMask(block, &mask, &r, 0, 0x801));
    const PlaneImage* img = reinterpret_cast<const PlaneImage*>(block);
    EXPECT_EQ(64, img->width);
    EXPECT_EQ(16, img->height);
    // The parts follow one another: a 64 byte header, 64 * 16 = 1024 luma bytes, 512 chroma bytes,
    // then the mask header at 64 + 1024 + 512 = 1600. The blank picture has luma 0 and the neutral
    // chroma value 128.
    EXPECT_EQ(block + 64, img->plane[0]);
    EXPECT_EQ(block + 64 + 1024, img->plane[1]);
    EXPECT_EQ(reinterpret_cast<u8*>(mask), block + 1600);
    EXPECT_EQ(128, img->plane[1][511]);
    EXPECT_EQ(0, img->plane[0][1023]);
    EXPECT_LE(static_cast<u64>(mask->bits + mask->size - block), imgBlankBlockSize(64, 16, 0x801));
    const IRect empty{0, 0, 0, 5};
    EXPECT_EQ(4, imgBlankWithMask(block, &mask, &empty, 0, 0x801));
    EXPECT_EQ(3, imgBlankWithMask(block, &mask, &r, 0, 0x123));
}

TEST(CanvasHeader, CreatesBlankPanoramaAndFreesOnFailure) {
    PlaneImage* img = nullptr;
    BitMask* mask = nullptr;
    const IRect r{0, 0, 40, 20};
    ASSERT_EQ(0, canvasHeaderInit(&img, &mask, &r, nullptr, 0x802));
    // A 40 x 20 picture has 40 * 10 = 400 chroma bytes, so this is the last one.
    EXPECT_EQ(128, img->plane[1][399]);
    EXPECT_EQ(0, mask->bits[0]);
    canvasHeaderFree(&img, &mask, nullptr);
    EXPECT_EQ(nullptr, img);
    EXPECT_EQ(3, canvasHeaderInit(&img, &mask, &r, nullptr, 0x999));
    // After a failed call both outputs are null, so there is nothing for the caller to release.
    EXPECT_EQ(nullptr, img);
    EXPECT_EQ(nullptr, mask);
}

TEST(BlankImage, OddHeightsKeepTheLastChromaRowInsideThePlane) {
    for (const i32 h : {1, 7, 231}) {
        SCOPED_TRACE(h);
        std::vector<u8> block(imgBlankBlockSize(37, h, 0x801) + 8);
        // Moves up to the next address divisible by 8, by at most 7 bytes, which the 8 extra bytes
        // cover. An address ending in 3 moves by 5, and one already aligned by (8 - 0) & 7 = 0.
        u8* at = block.data() + ((8 - (reinterpret_cast<uintptr_t>(block.data()) & 7)) & 7);
        BitMask* mask = nullptr;
        const IRect r{0, 0, 37, h};
        ASSERT_EQ(0, imgBlankWithMask(at, &mask, &r, 0, 0x801));
        const PlaneImage* img = reinterpret_cast<const PlaneImage*>(at);
        // An odd height needs a chroma row for its last single luma row: for h = 7 the rows are 0
        // to 3, and (7 - 1) / 2 = 3. Rounding the row count down would let this byte fall into the
        // mask header.
        const u8* lastChroma = img->plane[1] + ((h - 1) / 2) * img->pitch[1] + 36;
        EXPECT_LT(lastChroma, reinterpret_cast<const u8*>(mask));
        EXPECT_EQ(128, *lastChroma);
        // Aligning may have used up to 7 bytes, so size - 7 is what remains after at in the worst
        // case.
        EXPECT_LE(static_cast<u64>(mask->bits + mask->size - at), block.size() - 7);
    }
}

// Two destination rows share one chroma row. If a band began on an odd destination row, two
// threads would write the same chroma bytes and the result would depend on their timing.
TEST(Paste, BandBoundsStartOnEvenDestinationRows) {
    struct Case {
        i32 top, bottom, dstTop;
    } cases[] = {
        {0, 100, 0}, {3, 104, 0}, {-7, 50, -12}, {-7, 50, -11}, {1, 20, 0},
        {5, 9, 0},   {5, 9, 1},   {0, 3, 0},     {10, 11, 0},   {-100, 33, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.top << " " << c.bottom << " " << c.dstTop);
        // Up to four bands need five bounds; band k runs from b[k] to b[k + 1].
        i32 b[5] = {};
        const i32 n = pasteBandBounds(c.top, c.bottom, c.dstTop, b);
        // Fewer than four rows stay in a single band, while exactly four, as in 5 to 9, already
        // make four.
        EXPECT_EQ(c.bottom - c.top < 4 ? 1 : 4, n);
        EXPECT_EQ(c.top, b[0]);
        EXPECT_EQ(c.bottom, b[n]);
        // Neighbouring bounds may be equal, since moving them to even rows can leave a band of a
        // short rectangle empty.
        for (i32 k = 1; k <= n; ++k) EXPECT_LE(b[k - 1], b[k]) << k;
        // Every inner bound is an even destination row, or the end.
        for (i32 k = 1; k < n; ++k)
            EXPECT_TRUE(((b[k] - c.dstTop) & 1) == 0 || b[k] == c.bottom) << k << " " << b[k];
    }
}

TEST(Paste, BandsWhoseThreadCannotStartRunOnTheCaller) {
    // One, two or all three band threads fail to start: their bands are
    // pasted on the caller, and the result is the one-thread rule's.
    for (const i32 failing : {1, 2, 3}) {
        SCOPED_TRACE(failing);
        Img src(64, 48, 3), dst(64, 48, 4), want(64, 48, 4);
        for (i32 y = 0; y < 48; ++y)
            for (i32 x = 0; x < 64; ++x)
                if ((x + 2 * y) % 3) src.set(x, y);
        const i32 origin[2] = {0, 0};
        // An odd height of 41 rows is enough for four bands and gives them unequal work.
        const IRect r{0, 0, 64, 41};
        reference(want, src, r, origin, origin, nullptr);
        threadTestFailCreates(failing);
        // The result is stored rather than checked at once, so the failure setting is cleared
        // before any expectation and cannot reach later tests.
        const int rc = pasteWarped(nullptr, nullptr, &dst.img, &dst.mask, &src.img, &src.mask,
                                   0x801, &r, origin, origin);
        threadTestFailCreates(0);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(want.px, dst.px);
        EXPECT_EQ(want.bits, dst.bits);
    }
}
