// Measures of a finished panorama against the rendered ground-truth cylinder: the
// best integer offset and the PSNR of the luma over the overlap, and the luma step
// across column (or row) bands, which shows seams between differently exposed frames.
#pragma once

#include <cstdint>
#include <vector>

#include "sweep_render.h"
#include "vantor_pallanor.h"

namespace e2e {

struct Luma {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    uint8_t at(int x, int y) const { return px[size_t(y) * width + x]; }
};

// The luma of an image the library returns (two- and three-plane formats, grey and
// packed 4:2:2); false for another format or a null plane.
bool lumaOfImage(const PlaneImage& img, Luma* out);
// The luma of an RGB image by the same conversion the frames went through.
void lumaOfRgb(const sweep::RgbImage& rgb, Luma* out);

// Panorama pixel (x, y) lies on truth pixel (x + dx, y + dy).
struct Registration {
    int dx = 0, dy = 0;
    double mse = 0, psnr = 0;  // over the overlap; psnr 99 for equal pixels
    long overlap = 0;          // pixels
};
// Mean squared difference and PSNR at one offset; false without overlap.
bool compareAt(const Luma& pano, const Luma& truth, int dx, int dy, Registration* out);
// The offset of least squared difference among those where at least minOverlap of
// the panorama's pixels lie on the truth: an exhaustive search on a reduced pair,
// refined level by level to full resolution. False when no offset qualifies.
bool registerToTruth(const Luma& pano, const Luma& truth, double minOverlap, Registration* out);

// Luma steps along the panorama (axis 0: across the columns, axis 1: down the rows):
// the profile of panorama over truth sums per column (row), taken where the truth is
// neither dark nor bright, and at each position the difference of the profile's
// means over the band before and the band after, in luma levels at the mean truth
// luma. worst is the largest, at its position.
struct StepProfile {
    double worst = 0;
    int at = -1;
    double meanTruth = 0;
};
bool seamSteps(const Luma& pano, const Luma& truth, const Registration& reg, int axis, int band,
               StepProfile* out);

}  // namespace e2e
