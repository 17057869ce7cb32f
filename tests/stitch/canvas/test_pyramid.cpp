// Grey pyramids of kept frames.
#include <gtest/gtest.h>

#include <vector>

#include "pyramid.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"

// Level 0 must be the frame's own luma, compared by address, while the smaller levels are compared
// pixel by pixel with a pyramid that owns all its levels.
TEST(FramePyramid, SharesTheLumaAndHalvesLikeAnOwnedPyramid) {
    // Odd sizes show the rounding: width 37 halves to 18 and then 9, width 5 to 2 and then 1,
    // dropping the odd column each time.
    const i32 sizes[][2] = {{37, 23}, {64, 48}, {5, 3}};
    for (const auto& sz : sizes) {
        const i32 w = sz[0], h = sz[1];
        SCOPED_TRACE(w);
        std::vector<u8> luma(static_cast<size_t>(w) * h);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) luma[y * w + x] = static_cast<u8>((x * 7 + y * 13) & 255);
        PlaneImage frame{};
        frame.format = 0x801;
        frame.width = w;
        frame.height = h;
        frame.pitch[0] = frame.pitch[1] = w;
        frame.plane[0] = luma.data();
        PlaneImage** pyr = nullptr;
        ASSERT_EQ(0, greyPyramidGamma(&pyr, &frame, 3, 1, nullptr));
        ASSERT_NE(nullptr, pyr);
        EXPECT_EQ(luma.data(), pyr[0]->plane[0]);
        EXPECT_EQ(0x701u, pyr[0]->format);

        // Reference: an owned pyramid built from a copy of the luma.
        std::vector<u8> copy = luma;
        PlaneImage* ref[3] = {};
        ASSERT_EQ(0, greyPyramidCreate(ref, w, h, w, 0, 2, 0x701, nullptr));
        // The copy goes pixel by pixel through the reference's own pitch, which need not equal w.
        // Levels 1 and 2 are then built from this level 0.
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x)
                ref[0]->plane[0][y * ref[0]->pitch[0] + x] = copy[y * w + x];
        ASSERT_EQ(0, greyPyramidBuild(ref[0], ref, 1, 2, nullptr));
        for (i32 l = 1; l < 3; ++l) {
            // The sizes are asserted before the pixel loops, because those loops index the
            // reference with the bounds of pyr.
            ASSERT_EQ(ref[l]->width, pyr[l]->width);
            ASSERT_EQ(ref[l]->height, pyr[l]->height);
            EXPECT_EQ(w >> l, pyr[l]->width);
            for (i32 y = 0; y < pyr[l]->height; ++y)
                for (i32 x = 0; x < pyr[l]->width; ++x)
                    ASSERT_EQ(ref[l]->plane[0][y * ref[l]->pitch[0] + x],
                              pyr[l]->plane[0][y * pyr[l]->pitch[0] + x])
                        << l << " " << x << " " << y;
        }
        greyPyramidFree(nullptr, ref, 0, 2);

        // Releasing through the core frees the levels and keeps the frame's pixels.
        SweepCore core{};
        SweepFrameRec frames[2]{};
        core.frames = frames;
        // The top level is an index, so 2 stands for the three levels asked of greyPyramidGamma.
        // One registered frame makes the release reach frames[0].
        core.regLevelTop = 2;
        core.registeredCount = 1;
        frames[0].pyramid = pyr;
        EXPECT_EQ(0, frameAlignRelease(&core, nullptr));
        EXPECT_EQ(nullptr, frames[0].pyramid);
        // Pixel (3, 2) was written as 21 + 26 = 47 and must still read so after the release.
        EXPECT_EQ(static_cast<u8>((3 * 7 + 2 * 13) & 255), luma[2 * w + 3]);
    }
}

TEST(FramePyramid, RefusesBadInput) {
    std::vector<u8> luma(16 * 8, 9);
    PlaneImage frame{};
    frame.format = 0x501;
    frame.width = 16;
    frame.height = 8;
    frame.pitch[0] = 16;
    frame.plane[0] = luma.data();
    // The pointer starts non-null on purpose: the refused format must also reset it to null, so a
    // caller cannot go on to use or free a stale value.
    PlaneImage** pyr = reinterpret_cast<PlaneImage**>(&frame);
    EXPECT_EQ(3, greyPyramidGamma(&pyr, &frame, 3, 0, nullptr));
    EXPECT_EQ(nullptr, pyr);
    EXPECT_EQ(2, greyPyramidGamma(&pyr, nullptr, 3, 1, nullptr));
    EXPECT_EQ(2, greyPyramidGamma(&pyr, &frame, 0, 1, nullptr));
    EXPECT_EQ(2, greyPyramidGamma(nullptr, &frame, 3, 1, nullptr));
    EXPECT_EQ(2, frameAlignRelease(nullptr, nullptr));
}
