// Real photographs for the face tests: JPEG decoding and conversion into the
// pixel formats the detector reads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "face/face_test_util.h"
#include "test_jpeg.h"

namespace facetest {

struct Rgb {
    i32 w = 0, h = 0;
    std::vector<u8> px;  // r, g, b
    const u8* at(i32 x, i32 y) const { return &px[(size_t(y) * w + x) * 3]; }
};

inline std::string dataDir() {
    const char* e = std::getenv("PLN_TEST_DATA");
    return e ? e : PLN_DEFAULT_TEST_DATA;
}

// Empty when the file or the decoder is missing.
inline Rgb loadJpeg(const std::string& path) {
    Rgb r;
    testjpeg::readJpeg(path, 3, &r.w, &r.h, &r.px);
    return r;
}

// A w x h window at (x0, y0), turned clockwise by `turns` quarter turns.
inline Rgb cropTurn(const Rgb& s, i32 x0, i32 y0, i32 w, i32 h, i32 turns) {
    Rgb c;
    c.w = w;
    c.h = h;
    c.px.resize(size_t(w) * h * 3);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) c.px[(size_t(y) * w + x) * 3 + k] = s.at(x0 + x, y0 + y)[k];
    for (int t = 0; t < (turns & 3); ++t) {
        Rgb n;
        n.w = c.h;
        n.h = c.w;
        n.px.resize(c.px.size());
        // Clockwise: (x, y) goes to (h - 1 - y, x).
        for (i32 y = 0; y < c.h; ++y)
            for (i32 x = 0; x < c.w; ++x)
                for (int k = 0; k < 3; ++k)
                    n.px[(size_t(x) * n.w + (c.h - 1 - y)) * 3 + k] = c.at(x, y)[k];
        c = n;
    }
    return c;
}

inline u8 sat(double v) { return u8(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); }

// The photograph in one pixel format (full-range BT.601 for the YUV ones).
inline Img toFormat(const Rgb& s, u32 format) {
    const bool yuv = format == 0x501 || format == 0x601 || format == 0x605 || format == 0x801 ||
                     format == 0x802;
    return makeImage(format, s.w, s.h, [&](i32 x, i32 y, u8* c) {
        const u8* p = s.at(x, y);
        const double r = p[0], g = p[1], b = p[2];
        const double Y = 0.299 * r + 0.587 * g + 0.114 * b;
        if (yuv) {
            c[0] = sat(Y);
            c[1] = sat((b - Y) / 1.772 + 128);
            c[2] = sat((r - Y) / 1.402 + 128);
        } else if (format == 0x701) {
            c[0] = sat(Y);
        } else if (format == 0xC02) {
            c[0] = sat(Y);
            c[1] = 0;
        } else {
            c[0] = p[2];
            c[1] = p[1];
            c[2] = p[0];
        }
    });
}

}  // namespace facetest
