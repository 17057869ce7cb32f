// Helpers of the aligner tests: a real photograph, and images in the
// aligner's pixel formats.
#pragma once

#include <string>
#include <vector>

#include "face/aligner/falign.h"
#include "face/face_photo.h"

namespace aligntest {

using Photo = facetest::Rgb;  // r, g, b in px
using facetest::dataDir;

// Empty when the file or the decoder is missing.
inline Photo loadPhoto(const std::string& name) {
    return facetest::loadJpeg(dataDir() + "/faces/" + name);
}

// The photograph with a face, and that face's box (x, y, side).
constexpr const char* kFacePhoto = "2008_001009.jpg";
constexpr i32 kFaceX = 145, kFaceY = 79, kFaceSide = 76;

// First plane of an image in one of the aligner's formats.
struct Plane {
    std::vector<u8> bytes;
    CompactImage im{};
};

// Bytes of one pixel in the first plane.
inline i32 planeStep(u32 format) {
    switch (format) {
    case 0x201:
    case 0x204: return 3;
    case 0x302:
    case 0x305: return 4;
    case 0x501: return 2;
    default: return 1;
    }
}

// rgb(x, y, c) gives red, green, blue; the YUV formats store a luma of
// (r + g + b) / 3 and the chroma bytes 128.
template <class Fn> Plane makePlane(u32 format, i32 w, i32 h, Fn rgb, i32 pad = 0) {
    Plane p;
    const i32 step = planeStep(format);
    const i32 pitch = w * step + pad;
    p.bytes.assign(size_t(pitch) * h, 0x5A);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            u8 c[3];
            rgb(x, y, c);
            u8* d = &p.bytes[size_t(y) * pitch + size_t(x) * step];
            switch (format) {
            case 0x201:
            case 0x302:
                d[0] = c[2];
                d[1] = c[1];
                d[2] = c[0];
                break;
            case 0x204:
            case 0x305:
                d[0] = c[0];
                d[1] = c[1];
                d[2] = c[2];
                break;
            case 0x501:
                d[0] = u8((c[0] + c[1] + c[2]) / 3);
                d[1] = 128;
                break;
            default: d[0] = u8((c[0] + c[1] + c[2]) / 3); break;
            }
        }
    p.im.format = format;
    p.im.data = p.bytes.data();
    p.im.width = w;
    p.im.height = h;
    p.im.pitch = pitch;
    return p;
}

inline Plane photoPlane(const Photo& ph, u32 format) {
    return makePlane(format, ph.w, ph.h, [&](i32 x, i32 y, u8* c) {
        const u8* s = &ph.px[(size_t(y) * ph.w + x) * 3];
        c[0] = s[0];
        c[1] = s[1];
        c[2] = s[2];
    });
}

}  // namespace aligntest
