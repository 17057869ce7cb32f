// paste_photo: pastes a crop of a photograph on a full-sphere equirectangular world,
// centred on the horizon at a yaw, for sweeps that pass a near subject (a face).
// usage: paste_photo WORLD PHOTO OUT LEFT TOP RIGHT BOTTOM YAW_DEG WIDTH_DEG
// The crop is the photograph's pixels [LEFT, RIGHT) x [TOP, BOTTOM), WIDTH_DEG degrees
// wide on the world, its height in proportion; OUT is PNG for .png, PPM for .ppm,
// else JPEG.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sweep/image_io.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(
            stderr, "usage: paste_photo WORLD PHOTO OUT LEFT TOP RIGHT BOTTOM YAW_DEG WIDTH_DEG\n");
        return 2;
    }
    sweep::RgbImage world, photo;
    std::string err;
    if (!sweep::readImage(argv[1], &world, &err) || !sweep::readImage(argv[2], &photo, &err)) {
        std::fprintf(stderr, "paste_photo: %s\n", err.c_str());
        return 1;
    }
    const int c0 = std::atoi(argv[4]), r0 = std::atoi(argv[5]), c1 = std::atoi(argv[6]),
              r1 = std::atoi(argv[7]);
    const double yaw = std::atof(argv[8]) * kPi / 180, width = std::atof(argv[9]) * kPi / 180;
    if (c0 < 0 || r0 < 0 || c1 <= c0 || r1 <= r0 || c1 > photo.width || r1 > photo.height ||
        !(width > 0 && width < kPi)) {
        std::fprintf(stderr, "paste_photo: bad crop or width\n");
        return 2;
    }
    const double cw = c1 - c0, ch = r1 - r0, height = width * ch / cw;
    const double lon0 = yaw - width / 2, top = height / 2;
    const int W = world.width, H = world.height;
    const int x0 = int(std::floor((lon0 / (2 * kPi) + 0.5) * W)),
              x1 = int(std::ceil(((lon0 + width) / (2 * kPi) + 0.5) * W));
    const int y0 = std::max(0, int(std::floor((0.5 - top / kPi) * H))),
              y1 = std::min(H, int(std::ceil((0.5 + top / kPi) * H)));
    // Each covered world pixel: a bilinear sample of the crop.
    for (int y = y0; y < y1; ++y) {
        const double lat = (0.5 - (y + 0.5) / H) * kPi, v = (top - lat) / height;
        if (v < 0 || v >= 1) continue;
        for (int x = x0; x < x1; ++x) {
            const double u = (((x + 0.5) / W - 0.5) * 2 * kPi - lon0) / width;
            if (u < 0 || u >= 1) continue;
            const double px = c0 + u * cw - 0.5, py = r0 + v * ch - 0.5;
            const int ix = std::max(0, int(std::floor(px))), iy = std::max(0, int(std::floor(py)));
            const int jx = std::min(photo.width - 1, ix + 1),
                      jy = std::min(photo.height - 1, iy + 1);
            const double ax = std::max(0.0, px - ix), ay = std::max(0.0, py - iy);
            unsigned char* out = &world.px[(size_t(y) * W + ((x % W) + W) % W) * 3];
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) {
                    return double(photo.px[(size_t(yy) * photo.width + xx) * 3 + c]);
                };
                const double t = at(ix, iy) * (1 - ax) + at(jx, iy) * ax;
                const double d = at(ix, jy) * (1 - ax) + at(jx, jy) * ax;
                out[c] = static_cast<unsigned char>(std::lround(t * (1 - ay) + d * ay));
            }
        }
    }
    const std::string out = argv[3];
    const bool ok = endsWith(out, ".png")   ? sweep::writePng(out, world, nullptr, &err)
                    : endsWith(out, ".ppm") ? sweep::writePpm(out, world, &err)
                                            : sweep::writeJpeg(out, world, 92, &err);
    if (!ok) {
        std::fprintf(stderr, "paste_photo: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
