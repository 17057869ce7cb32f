// Small images of every format the detector reads, for the face tests.
#pragma once

#include <cstring>
#include <vector>

#include "pln_types.h"

namespace facetest {

// Pixels of one test image and the record over them.
struct Img {
    // One buffer for each plane, in the order of im.plane. im holds raw pointers into these
    // buffers, so the Img must live as long as im is in use.
    std::vector<std::vector<u8>> planes;
    PlaneImage im;
};

// Every pixel (x, y) gets blue, green, red from fn; YUV formats take
// Y, U, V from fn instead (the chroma of the even pixel of each pair / 2x2).
template <class Fn> Img makeImage(u32 format, i32 w, i32 h, Fn fn) {
    Img r;
    // Planes the format does not use keep a zero pointer and pitch.
    std::memset(&r.im, 0, sizeof(r.im));
    r.im.format = format;
    r.im.width = w;
    r.im.height = h;
    // Adds a zero-filled plane and records its pitch under the same index; the pointers follow
    // once all planes exist.
    auto plane = [&](size_t bytes, i32 pitch) {
        r.planes.emplace_back(bytes, 0);
        r.im.pitch[r.planes.size() - 1] = pitch;
    };
    switch (format) {
    case 0x201:
    case 0x204:
    case 0x302:
    case 0x305: {
        // 0x201 and 0x204 lie below 0x300 and take 3 bytes a pixel, 0x302 and 0x305 take 4.
        i32 bpp = format < 0x300 ? 3 : 4;
        plane(size_t(w) * bpp * h, w * bpp);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                u8 c[3] = {0, 0, 0};
                fn(x, y, c);
                u8* p = r.planes[0].data() + y * w * bpp + x * bpp;
                // fn gives blue first; these two formats store red first, so the outer bytes swap.
                bool rgb = format == 0x204 || format == 0x305;
                p[0] = rgb ? c[2] : c[0];
                p[1] = c[1];
                p[2] = rgb ? c[0] : c[2];
                if (bpp == 4) p[3] = 0xEE;
            }
        break;
    }
    case 0x501:
        plane(size_t(w) * 2 * h, w * 2);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                u8 c[3] = {0, 0, 0};
                fn(x, y, c);
                u8* p = r.planes[0].data() + y * w * 2;
                p[2 * x] = c[0];
                // Two pixels share one U and one V: pixel 4 puts U in byte 9 and V in byte 11,
                // after the luma of pixel 5. This relies on an even w.
                if (x % 2 == 0) {
                    p[2 * x + 1] = c[1];
                    p[2 * x + 3] = c[2];
                }
            }
        break;
    case 0x601:
    case 0x605:
    case 0x801:
    case 0x802: {
        const bool three = format < 0x800;
        plane(size_t(w) * h, w);
        if (three) {
            // Rounding up gives the last column and row of an odd size their chroma: 5 pixels need
            // 3 samples.
            plane(size_t((w + 1) / 2) * ((h + 1) / 2), (w + 1) / 2);
            plane(size_t((w + 1) / 2) * ((h + 1) / 2), (w + 1) / 2);
        } else {
            plane(size_t((w + 1) / 2 * 2) * ((h + 1) / 2), (w + 1) / 2 * 2);
        }
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                u8 c[3] = {0, 0, 0};
                fn(x, y, c);
                r.planes[0][y * w + x] = c[0];
                if (x % 2 || y % 2) continue;
                const u8 u = c[1], v = c[2];
                if (three) {
                    // 0x601 has U in plane 1 and V in plane 2; 0x605 has them the other way round.
                    size_t at = (y / 2) * r.im.pitch[1] + x / 2;
                    r.planes[format == 0x601 ? 1 : 2][at] = u;
                    r.planes[format == 0x601 ? 2 : 1][at] = v;
                } else {
                    // x is even here, so it is also the byte offset of its pair: pixel 6 is pair
                    // 3, at byte 6.
                    u8* uv = r.planes[1].data() + (y / 2) * r.im.pitch[1] + x;
                    uv[0] = format == 0x801 ? u : v;
                    uv[1] = format == 0x801 ? v : u;
                }
            }
        break;
    }
    case 0x701:
        plane(size_t(w) * h, w);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                u8 c[3] = {0, 0, 0};
                fn(x, y, c);
                r.planes[0][y * w + x] = c[0];
            }
        break;
    case 0xC02:
        plane(size_t(w) * 2 * h, w * 2);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                u8 c[3] = {0, 0, 0};
                fn(x, y, c);
                // fn gives the high byte, then the low one: 3 and 5 make 773.
                u16 v = u16(c[0] * 256 + c[1]);
                std::memcpy(r.planes[0].data() + (y * w + x) * 2, &v, 2);
            }
        break;
    // Other formats get one zeroed plane of 4 bytes a pixel, and fn is not called.
    default: plane(size_t(w) * h * 4, w * 4);
    }
    for (size_t i = 0; i < r.planes.size(); ++i) r.im.plane[i] = r.planes[i].data();
    return r;
}

}  // namespace facetest
