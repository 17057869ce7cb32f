// Set-up images with pseudo-random pixels and their pixel bytes, for the
// front end's image tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "image.h"
#include "pln_types.h"

namespace captest {

inline int planesOf(u32 format) {
    return format == 0x501 ? 1 : (format == 0x601 || format == 0x605 ? 3 : 2);
}

// Every pixel byte of an image's rows (through its pitches), plane by plane; an
// odd last column's chroma included (the odd last row has none).
inline std::vector<u8> pixelBytes(const PlaneImage& img) {
    const bool packed = img.format == 0x501;
    const bool three = planesOf(img.format) == 3;
    const i32 w = img.width, h = img.height;
    const i32 widths[3] = {packed ? 2 * ((w + 1) & ~1) : w, three ? (w + 1) / 2 : (w + 1) & ~1,
                           (w + 1) / 2};
    const i32 rows[3] = {h, h / 2, h / 2};
    std::vector<u8> out;
    for (int p = 0; p < planesOf(img.format); ++p)
        for (i32 y = 0; y < rows[p]; ++y)
            for (i32 x = 0; x < widths[p]; ++x) out.push_back(img.plane[p][y * img.pitch[p] + x]);
    return out;
}

// A set-up image (0x501, 0x601, 0x605, 0x801, 0x802) with rows room for an odd
// last pair and pad bytes more, every byte of its rows pseudo-random from seed.
struct Filled {
    PlaneImage img{};
    Filled(u32 format, i32 w, i32 h, i32 pad, u32 seed) {
        const i32 across = ((w + 1) & ~1) + pad;
        const i32 rowLen = format == 0x501 ? 2 * across : across;
        EXPECT_EQ(imgSetup(&img, format, w, h, rowLen, nullptr, 1, 1, nullptr), PLN_OK);
        for (int p = 0; p < planesOf(format) && img.plane[0]; ++p) {
            const i64 bytes = i64{img.pitch[p]} * (p == 0 ? h : h / 2);
            for (i64 i = 0; i < bytes; ++i) {
                seed = seed * 1103515245u + 12345u;
                img.plane[p][i] = static_cast<u8>(seed >> 16);
            }
        }
    }
    ~Filled() { imgFreePlanes(&img, nullptr); }
    Filled(const Filled&) = delete;
    Filled& operator=(const Filled&) = delete;
};

}  // namespace captest
