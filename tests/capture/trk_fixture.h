// Grey frames for the tracker's tests: photographs of the test data read with
// libjpeg, and frames cut from them at exact sub-pixel offsets by box
// averaging (a frame pixel is the mean of k x k photograph pixels, so moving
// the cut by one photograph pixel shifts the frame content by 1/k pixel).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pln_types.h"
#include "test_jpeg.h"

namespace trkfix {

struct Grey {
    int width = 0;
    int height = 0;
    std::vector<u8> px;
    u8 at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

inline std::string dataDir() {
    const char* env = std::getenv("PLN_TEST_DATA");
    return env && *env ? env : PLN_DEFAULT_TEST_DATA;
}

// Empty when the file or the JPEG reader is missing; why goes to *why.
inline Grey loadJpegGrey(const std::string& rel, std::string* why) {
    Grey g;
    const std::string path = dataDir() + "/" + rel;
    const int rc = testjpeg::readJpeg(path, 1, &g.width, &g.height, &g.px);
    if (rc == testjpeg::kNoFile) *why = "test data not found: " + path + " (set PLN_TEST_DATA)";
    if (rc == testjpeg::kNoReader) *why = "this build has no JPEG reader: " + rel + " not read";
    return g;
}

// A w x h frame whose pixel (x, y) is the mean of the k x k block of src at
// (ox + k x, oy + k y), rounded, plus Gaussian noise of the given sigma.
// Empty when the blocks do not all lie inside src.
inline Grey cutFrame(const Grey& src, int ox, int oy, int k, int w, int h, double sigma,
                     unsigned seed) {
    Grey g;
    if (ox < 0 || oy < 0 || ox + k * w > src.width || oy + k * h > src.height) return g;
    g.width = w;
    g.height = h;
    g.px.resize(static_cast<size_t>(w) * h);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int s = 0;
            for (int j = 0; j < k; ++j)
                for (int i = 0; i < k; ++i) s += src.at(ox + k * x + i, oy + k * y + j);
            double v = static_cast<double>(s) / (k * k);
            if (sigma > 0) v += noise(rng);
            v = v < 0 ? 0 : (v > 255 ? 255 : v);
            g.px[static_cast<size_t>(y) * w + x] = static_cast<u8>(v + 0.5 > 255 ? 255 : v + 0.5);
        }
    return g;
}

}  // namespace trkfix
