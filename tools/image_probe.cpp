// Reads images the sweep tool wrote and prints figures its tests compare:
//   image_probe THUMB            mean brightness of the left and right halves
//   image_probe THUMB PANORAMA   correlation of the thumbnail's column profile over its
//                                covered part with the panorama's, as is and turned round,
//                                in thousandths
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sweep/image_io.h"

namespace {

double luma(const sweep::RgbImage& im, int x, int y) {
    const uint8_t* p = im.px.data() + (size_t(y) * im.width + x) * 3;
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// Mean brightness of columns [x0, x1), resampled to n bins.
std::vector<double> profile(const sweep::RgbImage& im, int x0, int x1, int n) {
    std::vector<double> out(n, 0.0);
    for (int b = 0; b < n; ++b) {
        const int a = x0 + (x1 - x0) * b / n, e = std::max(a + 1, x0 + (x1 - x0) * (b + 1) / n);
        double s = 0;
        for (int x = a; x < e; ++x)
            for (int y = 0; y < im.height; ++y) s += luma(im, x, y);
        out[b] = s / ((e - a) * im.height);
    }
    return out;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t n = a.size();
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += a[i] / n, mb += b[i] / n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    sweep::RgbImage t, p;
    std::string err;
    if (!sweep::readImage(argv[1], &t, &err)) {
        std::fprintf(stderr, "image_probe: %s\n", err.c_str());
        return 2;
    }
    if (argc == 2) {
        double l = 0, r = 0;
        const int half = t.width / 2;
        for (int y = 0; y < t.height; ++y)
            for (int x = 0; x < half; ++x) l += luma(t, x, y), r += luma(t, t.width - 1 - x, y);
        const double n = double(half) * t.height;
        std::printf("left %.0f right %.0f\n", n > 0 ? l / n : 0.0, n > 0 ? r / n : 0.0);
        return 0;
    }
    if (!sweep::readImage(argv[2], &p, &err)) {
        std::fprintf(stderr, "image_probe: %s\n", err.c_str());
        return 2;
    }
    // The covered part: the columns with any pixel that is not black.
    int x0 = t.width, x1 = 0;
    for (int x = 0; x < t.width; ++x)
        for (int y = 0; y < t.height; ++y)
            if (luma(t, x, y) > 2) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x + 1);
                break;
            }
    const int n = 48;
    if (x1 - x0 < n) {
        std::printf("covered %d columns\n", x1 > x0 ? x1 - x0 : 0);
        return 0;
    }
    const std::vector<double> a = profile(t, x0, x1, n), b = profile(p, 0, p.width, n);
    const std::vector<double> flipped(b.rbegin(), b.rend());
    std::printf("covered %d columns as-is %ld turned %ld (thousandths)\n", x1 - x0,
                std::lround(correlation(a, b) * 1000), std::lround(correlation(a, flipped) * 1000));
    return 0;
}
