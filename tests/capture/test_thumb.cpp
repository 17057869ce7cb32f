// Progress thumbnail: the live preview on the bar, the capture arrow, the
// covered part, the coverage mask and the inset crop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "capture_fixture.h"
#include "test_images.h"
#include "imgconvert/resizefront.h"
#include "engine.h"
#include "image.h"
#include "mosaic.h"
#include "outputs.h"
#include "thumb.h"
#include "vzbase.h"

namespace {

// A compact 0x802 image over owned bytes, luma y and chroma c everywhere.
struct Nv {
    PlaneImage img{};
    std::vector<u8> bytes;
    Nv(i32 w, i32 h, u8 y, u8 c) {
        bytes.assign(static_cast<size_t>(w) * h * 3 / 2, c);
        std::fill(bytes.begin(), bytes.begin() + static_cast<long>(w) * h, y);
        img.format = 0x802;
        img.width = w;
        img.height = h;
        img.plane[0] = bytes.data();
        img.plane[1] = bytes.data() + w * h;
        img.pitch[0] = img.pitch[1] = w;
    }
    u8 luma(i32 x, i32 y) const { return img.plane[0][y * img.pitch[0] + x]; }
    u8 chroma(i32 x, i32 y) const { return img.plane[1][(y / 2) * img.pitch[1] + x]; }
};

TEST(Thumb, FrameRectPastesTheLivePreviewClippedToTheBar) {
    struct Case {
        const char* name;
        i32 pos[2];
        i32 axis;
        IRect before;
        IRect want;  // the rectangle afterwards
        i32 firstX;  // first bar column that holds the frame, -1 none
        i32 lastX;   // one past the last
    };
    // Bar 40 x 8, frame 12 x 8: axis 2 centres x on the bar (20 - 6 = 14).
    const Case cases[] = {
        {"centred", {0, 0}, 2, {}, {14, 0, 26, 8}, 14, 26},
        {"wholly left of the bar: nothing pasted", {-28, 0}, 2, {}, {-14, 0, -2, 8}, -1, -1},
        {"overhang at the left, rect kept clipped", {-22, 0}, 2, {1, 1, 2, 2}, {0, 0, 4, 8}, 0, 4},
        {"overhang at the right", {20, 0}, 2, {1, 1, 2, 2}, {34, 0, 40, 8}, 34, 40},
        {"clamped far right", {500, 0}, 2, {1, 1, 2, 2}, {40, 0, 40, 8}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nv bar(40, 8, 0, 0), dst(40, 8, 0, 0), frame(12, 8, 200, 90);
        IRect r = c.before;
        EXPECT_EQ(outFrameRect(&bar.img, &dst.img, &frame.img, c.pos, c.axis, &r, nullptr), PLN_OK);
        EXPECT_EQ(r.left, c.want.left);
        EXPECT_EQ(r.right, c.want.right);
        EXPECT_EQ(r.top, c.want.top);
        EXPECT_EQ(r.bottom, c.want.bottom);
        for (i32 x = 0; x < 40; ++x) {
            const bool in = x >= c.firstX && x < c.lastX;
            EXPECT_EQ(dst.luma(x, 3), in ? 200 : 0) << x;
        }
    }
    Nv bar(8, 40, 0, 0), dst(8, 40, 0, 0), frame(8, 12, 200, 90);
    IRect r{};
    const i32 pos[2] = {0, -20};
    EXPECT_EQ(outFrameRect(&bar.img, &dst.img, &frame.img, pos, 3, &r, nullptr), PLN_OK);
    EXPECT_EQ(r.top, -6);
    EXPECT_EQ(dst.luma(0, 0), 200);
    EXPECT_EQ(dst.luma(0, 6), 0);
    EXPECT_EQ(outFrameRect(&bar.img, &dst.img, &frame.img, pos, 1, &r, nullptr), PLN_ERR_ARG);
}

TEST(Thumb, ArrowDarkensTheBandAndEmptiesTheBarBeyondIt) {
    // Bar 40 x 8, frame 8 x 8. Direction 0: x from b.x + 4 + 20 to a.x + 24.
    Nv bar(40, 8, 0, 0), dst(40, 8, 100, 60), frame(8, 8, 0, 0);
    const i32 a[2] = {6, 0}, b[2] = {-10, 0};
    ASSERT_EQ(outArrowRect(&bar.img, &dst.img, &frame.img, a, b, 0, 0, nullptr), PLN_OK);
    for (i32 x = 0; x < 40; ++x) {
        const u8 want = x < 14 ? 100 : (x < 30 ? 50 : 0);
        EXPECT_EQ(dst.luma(x, 5), want) << x;
        EXPECT_EQ(dst.chroma(x, 5), x < 30 ? 60 : 0) << x;
    }
    Nv keep(40, 8, 100, 60);
    EXPECT_EQ(outArrowRect(&bar.img, &keep.img, &frame.img, a, b, 0, 1, nullptr), PLN_OK);
    EXPECT_EQ(keep.luma(39, 7), 100) << "skip draws nothing";
    // An inverted band (a behind b) is not darkened; beyond it is emptied.
    Nv inv(40, 8, 100, 60);
    const i32 back[2] = {-10, 0}, ahead[2] = {6, 0};
    EXPECT_EQ(outArrowRect(&bar.img, &inv.img, &frame.img, back, ahead, 0, 0, nullptr), PLN_OK);
    EXPECT_EQ(inv.luma(10, 0), 100);
    EXPECT_EQ(inv.luma(14, 0), 0);
}

TEST(Thumb, CoverageMaskFollowsChromaAndItsSize) {
    Nv c(6, 4, 10, 0);
    c.img.plane[1][2] = 7;  // pair 1 of chroma row 0: columns 2, 3 of rows 0, 1
    i64 bytes = 0;
    ASSERT_EQ(outCoverageMask(&c.img, &bytes, nullptr), PLN_OK);
    EXPECT_EQ(bytes, 24);
    EXPECT_EQ(c.img.pitch[3], 6);
    const u8 want[4][6] = {
        {0, 0, 0xFF, 0xFF, 0, 0}, {0, 0, 0xFF, 0xFF, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 6; ++x) EXPECT_EQ(c.img.plane[3][y * 6 + x], want[y][x]) << x << y;
    // A taller image gets a new block of its size.
    Nv t(6, 8, 10, 5);
    t.img.plane[3] = c.img.plane[3];
    ASSERT_EQ(outCoverageMask(&t.img, &bytes, nullptr), PLN_OK);
    EXPECT_EQ(bytes, 48);
    EXPECT_EQ(t.img.plane[3][47], 0xFF);
    t.img.format = 0x601;
    ASSERT_EQ(outCoverageMask(&t.img, &bytes, nullptr), PLN_OK);
    EXPECT_EQ(t.img.plane[3][47], 0) << "no mask for other formats";
    VzMemFree(nullptr, t.img.plane[3]);
}

// Every mask byte, padding included, over odd widths, padded rows and odd
// heights: a pair's two columns follow its first chroma byte, an odd last
// column's byte and the one past it (inside the row) follow its pair's.
TEST(Thumb, CoverageMaskCoversEveryByteOfEveryRow) {
    for (u32 format : {0x801u, 0x802u}) {
        for (i32 w : {1, 2, 3, 5, 8, 9, 33}) {
            for (i32 pad : {0, 1, 3}) {
                for (i32 h : {1, 2, 5}) {
                    const i32 pitch = w + pad;
                    std::vector<u8> luma(size_t(pitch) * h, 10), chroma(size_t(pitch) * (h + 1) / 2);
                    u32 seed = u32(w * 131 + pad * 17 + h);
                    for (u8& b : chroma) {
                        seed = seed * 1103515245u + 12345u;
                        b = (seed >> 16) % 3 == 0 ? 0 : u8(seed >> 8);
                    }
                    std::vector<u8> mask(size_t(pitch) * h, 0xAB);
                    PlaneImage img{};
                    img.format = format;
                    img.width = w;
                    img.height = h;
                    img.plane[0] = luma.data();
                    img.plane[1] = chroma.data();
                    img.plane[3] = mask.data();
                    img.pitch[0] = img.pitch[1] = pitch;
                    i64 bytes = i64{pitch} * h;  // the block is reused
                    ASSERT_EQ(outCoverageMask(&img, &bytes, nullptr), PLN_OK);
                    ASSERT_EQ(img.plane[3], mask.data());
                    for (i32 y = 0; y < h; ++y) {
                        for (i32 x = 0; x < pitch; ++x) {
                            const i32 pair = x / 2 * 2;
                            const bool inside = pair < w;
                            const u8 want = inside && chroma[size_t(y / 2) * pitch + pair] ? 0xFF : 0;
                            EXPECT_EQ(mask[size_t(y) * pitch + x], want)
                                << std::hex << format << std::dec << " " << w << "+" << pad << "x"
                                << h << " at " << x << "," << y;
                        }
                    }
                }
            }
        }
    }
}

// The canvas goes into the bar as it is only where its resize to the bar's
// size would copy it; the bar's own size and a two-plane format are such.
TEST(Thumb, ResizeCopiesOnlyWhereTheResizeCopies) {
    struct Size {
        i32 w, h, pad;
    };
    const Size sizes[] = {{2, 2, 0}, {6, 4, 0}, {34, 18, 6}, {712, 144, 0},
                          {7, 6, 0}, {10, 7, 2}, {9, 9, 0}};
    for (u32 format : {0x501u, 0x601u, 0x605u, 0x801u, 0x802u}) {
        for (const Size& s : sizes) {
            captest::Filled src(format, s.w, s.h, s.pad, format * 31 + s.w);
            captest::Filled out(format, s.w, s.h, 0, 7);
            const bool copies = outResizeCopies(&src.img, format, s.w, s.h);
            if (format != 0x501 && s.w % 2 == 0 && s.h % 2 == 0) {
                EXPECT_TRUE(copies);
            }
            if (!copies) continue;
            ASSERT_EQ(imgResizeFront(&src.img, nullptr, &out.img, nullptr, nullptr), PLN_OK);
            EXPECT_TRUE(captest::pixelBytes(out.img) == captest::pixelBytes(src.img))
                << std::hex << format << std::dec << " " << s.w << "x" << s.h;
        }
    }
    captest::Filled canvas(0x801, 40, 24, 0, 1);
    EXPECT_FALSE(outResizeCopies(&canvas.img, 0x801, 20, 12)) << "another size";
    EXPECT_FALSE(outResizeCopies(&canvas.img, 0x802, 40, 24)) << "another format";
}

captest::WorkBlock& thumbBlock() {
    static captest::WorkBlock block(160 << 20);
    return block;
}

struct Engine {
    void* handle = nullptr;
    PlnEngine* ctx = nullptr;
    explicit Engine(float inset) {
        PlnInitParam p = captest::exampleParams(thumbBlock().bytes, thumbBlock().size);
        p.insetRatio = inset;
        EXPECT_EQ(PLN_Init(&p, &handle), PLN_OK);
        ctx = static_cast<PlnEngine*>(handle);
        // The live preview as the frame road leaves it.
        PlaneImage& pb = ctx->previewBarImage;
        const u8 colour[3] = {200, 90, 90};
        imgFill(&pb, nullptr, colour, nullptr);
    }
    ~Engine() { PLN_Uninit(&handle); }
};

// The thumbnail alternately with and without its rectangle: the canvas takes
// the covered part or the whole bar, a new block whenever its size changes.
TEST(Thumb, CanvasFollowsTheRectangleOutputAndItsSize) {
    Engine e(0.0005f);
    PlnEngine* ctx = e.ctx;
    const i32 W = ctx->barImage.width, H = ctx->barImage.height;
    const i32 pw = ctx->previewBarImage.width;
    for (int round = 0; round < 2; ++round) {
        PlaneImage* thumb = nullptr;
        i32 rect[4] = {0, 0, 0, 0};
        ASSERT_EQ(outFillProcessOutputs(ctx, 0, 0, &thumb, rect, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(thumb, &ctx->barCanvas) << "an inset of 0.0005 leaves it uncropped";
        // The live preview at the centre is covered.
        EXPECT_LE(rect[0], (W - pw) / 2);
        EXPECT_GE(rect[2], (W + pw) / 2);
        EXPECT_EQ(rect[3] - rect[1], H);
        EXPECT_EQ(thumb->width, rect[2] - rect[0]);
        EXPECT_EQ(thumb->height, H);
        EXPECT_EQ(thumb->plane[0][(H / 2) * thumb->pitch[0] + (W / 2 - rect[0])], 200);
        EXPECT_EQ(thumb->plane[3][(H / 2) * thumb->pitch[3] + (W / 2 - rect[0])], 0xFF);

        ASSERT_EQ(outFillProcessOutputs(ctx, 0, 0, &thumb, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr),
                  0);
        ASSERT_EQ(thumb->width, W);
        ASSERT_EQ(thumb->height, H);
        EXPECT_EQ(thumb->plane[0][(H / 2) * thumb->pitch[0] + W / 2], 200);
        EXPECT_EQ(thumb->plane[0][(H / 2) * thumb->pitch[0]], 0) << "outside the covered part";
        EXPECT_EQ(thumb->plane[3][(H / 2) * thumb->pitch[3]], 0);
        EXPECT_EQ(ctx->barRect.right, W);
    }
}

TEST(Thumb, InsetCropAcrossTheSweepStaysInsideTheCanvas) {
    const struct {
        float inset;
        i32 top, rows;  // of a bar 200 high
    } cases[] = {{0.1f, 10, 180}, {0.25f, 24, 150}, {-0.5f, 0, 200}, {1.5f, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inset);
        Engine e(c.inset);
        PlnEngine* ctx = e.ctx;
        ASSERT_EQ(ctx->barImage.height, 200);
        PlaneImage* thumb = nullptr;
        i32 rect[4];
        outFillProcessOutputs(ctx, 0, 0, &thumb, rect, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
        if (c.rows == 0) {
            EXPECT_EQ(thumb, &ctx->barCanvas) << "nothing left to crop: the whole canvas";
            continue;
        }
        ASSERT_EQ(thumb, &ctx->thumbImage);
        EXPECT_EQ(thumb->height, c.rows);
        EXPECT_EQ(thumb->width, ctx->barCanvas.width);
        EXPECT_EQ(rect[3] - rect[1], c.rows);
        EXPECT_EQ(0, std::memcmp(thumb->plane[0],
                                 ctx->barCanvas.plane[0] + c.top * ctx->barCanvas.pitch[0],
                                 thumb->width));
    }
}

}  // namespace
