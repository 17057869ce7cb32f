// The tracking image of a preview: the preview's resize to the tracking size,
// taken from the bar preview where that is the same resize.
#include <gtest/gtest.h>

#include <vector>

#include "framestep.h"
#include "image.h"
#include "imgconvert/resizefront.h"
#include "test_images.h"

namespace {

using captest::Filled;
using captest::pixelBytes;

TEST(FrameStep, TrackingImageIsThePreviewsResize) {
    struct Case {
        u32 format;
        i32 barW, barH;    // the bar preview
        i32 workW, workH;  // the tracking image
    };
    const Case cases[] = {
        {0x801, 256, 144, 256, 144}, {0x802, 40, 22, 40, 22}, {0x601, 40, 22, 40, 22},
        {0x605, 12, 8, 12, 8},       {0x501, 40, 22, 40, 22}, {0x801, 40, 22, 42, 22},
        {0x801, 40, 22, 40, 24},     {0x601, 41, 22, 41, 22}, {0x601, 40, 23, 40, 23},
        {0x501, 40, 23, 40, 23},
    };
    for (const Case& c : cases) {
        Filled preview(c.format, 128, 72, 4, 11);
        Filled bar(c.format, c.barW, c.barH, 0, 3);
        ASSERT_EQ(imgResizeFront(&preview.img, nullptr, &bar.img, nullptr, nullptr), PLN_OK);
        // Bytes a resize leaves alone keep what the image held before.
        Filled got(c.format, c.workW, c.workH, 0, 5), want(c.format, c.workW, c.workH, 0, 5);
        const int rc = engTrackingImage(&preview.img, &bar.img, &got.img, nullptr);
        EXPECT_EQ(rc, imgResizeFront(&preview.img, nullptr, &want.img, nullptr, nullptr));
        EXPECT_TRUE(pixelBytes(got.img) == pixelBytes(want.img))
            << std::hex << c.format << std::dec << " bar " << c.barW << "x" << c.barH
            << ", tracking " << c.workW << "x" << c.workH;
    }
}

}  // namespace
