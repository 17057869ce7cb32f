// make_sample: reduces a photograph by area averaging and writes it as a JPEG.
// usage: make_sample IN OUT WIDTH HEIGHT QUALITY
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sweep/image_io.h"

// Shrinks one image to WIDTH by HEIGHT, never enlarging, and stores the result as JPEG. A wrong
// argument count, size or quality exits with 2, while a failed read or write exits with 1.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: make_sample IN OUT WIDTH HEIGHT QUALITY\n");
        return 2;
    }
    sweep::RgbImage in, out;
    std::string err;
    if (!sweep::readImage(argv[1], &in, &err)) {
        std::fprintf(stderr, "make_sample: %s\n", err.c_str());
        return 1;
    }
    const int W = std::atoi(argv[3]), H = std::atoi(argv[4]), q = std::atoi(argv[5]);
    if (W <= 0 || H <= 0 || W > in.width || H > in.height || q < 1 || q > 100) {
        std::fprintf(stderr, "make_sample: bad size or quality\n");
        return 2;
    }
    out.width = W;
    out.height = H;
    out.px.resize(size_t(W) * H * 3);
    // Each output pixel averages the source pixels whose centres fall inside it.
    for (int y = 0; y < H; ++y) {
        // The bands tile the source without gap or overlap: 10 source rows cut to H = 4 give 0-2,
        // 2-5, 5-7 and 7-10, ends excluded. As H is at most in.height, a band holds at least one
        // row, and the same goes for columns, so n below is never zero. The product is taken in 64
        // bits because a row number times a height could overflow an int.
        const int y0 = int(int64_t(y) * in.height / H), y1 = int(int64_t(y + 1) * in.height / H);
        for (int x = 0; x < W; ++x) {
            const int x0 = int(int64_t(x) * in.width / W), x1 = int(int64_t(x + 1) * in.width / W);
            double s[3] = {0, 0, 0};
            for (int yy = y0; yy < y1; ++yy)
                for (int xx = x0; xx < x1; ++xx)
                    for (int c = 0; c < 3; ++c) s[c] += in.px[(size_t(yy) * in.width + xx) * 3 + c];
            const double n = double(y1 - y0) * (x1 - x0);
            for (int c = 0; c < 3; ++c)
                out.px[(size_t(y) * W + x) * 3 + c] = static_cast<unsigned char>(
                    std::lround(s[c] / n));
        }
    }
    if (!sweep::writeJpeg(argv[2], out, q, &err)) {
        std::fprintf(stderr, "make_sample: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
