// The one-byte grey image that the point tracker works on, taken from a
// preview frame of any served format.
#include <cstring>

#include "guidemotion.h"

namespace {

enum Kind { PACKED, PLANE0, TILED, NONE };

// Packed 4:2:2: the first byte of the row and the four luma bytes of each
// group of 8.
struct Packed {
    i32 start;
    u8 pick[4];
};

Kind kindOf(u32 format, Packed* p) {
    switch (format) {
    case 0x501:
    case 0x502: *p = {0, {0, 2, 4, 6}}; return PACKED;
    case 0x503:
    case 0x504: *p = {1, {0, 2, 4, 6}}; return PACKED;
    case 0x505:
    case 0x506: *p = {0, {2, 0, 6, 4}}; return PACKED;
    case 0x507:
    case 0x508: *p = {1, {2, 0, 6, 4}}; return PACKED;
    case 0x509: *p = {0, {0, 1, 4, 5}}; return PACKED;
    case 0xC01: return TILED;
    default: break;
    }
    if ((format >= 0x601 && format <= 0x608) || format == 0x701 ||
        (format >= 0x801 && format <= 0x806))
        return PLANE0;
    return NONE;
}

}  // namespace

int guideGreySize(const PlaneImage* frame, i32* gw, i32* gh) {
    if (!frame || !gw || !gh) return PLN_ERR_ARG;
    Packed p;
    const Kind k = kindOf(frame->format, &p);
    if (k == NONE) return PLN_ERR_FORMAT;
    const i32 w = frame->width, h = frame->height, pitch = frame->pitch[0];
    if (!frame->plane[0] || w < 1 || h < 1 || pitch < 1) return PLN_ERR_ARG;
    if (k == TILED) {
        *gw = w & ~15;
        *gh = h & ~15;
        if (pitch < *gw) return PLN_ERR_ARG;
    } else {
        *gw = w & ~3;
        *gh = h;
        if (pitch < (k == PACKED ? 2 * w : w)) return PLN_ERR_ARG;
    }
    return (*gw > 0 && *gh > 0) ? 0 : PLN_ERR_ARG;
}

int guideGreyFrom(const PlaneImage* frame, u8* grey) {
    i32 gw, gh;
    const int rc = guideGreySize(frame, &gw, &gh);
    if (rc != 0) return rc;
    if (!grey) return PLN_ERR_ARG;
    Packed p;
    const Kind k = kindOf(frame->format, &p);
    const i64 pitch = frame->pitch[0];
    const u8* base = frame->plane[0];
    if (k == PLANE0) {
        for (i32 y = 0; y < gh; ++y) std::memcpy(grey + i64{y} * gw, base + y * pitch, gw);
    } else if (k == PACKED) {
        const i32 start = frame->width - gw + p.start;
        for (i32 y = 0; y < gh; ++y) {
            const u8* row = base + y * pitch + start;
            u8* out = grey + i64{y} * gw;
            for (i32 g = 0; g < gw / 4; ++g) {
                const u8* s = row + 8 * g;
                out[4 * g + 0] = s[p.pick[0]];
                out[4 * g + 1] = s[p.pick[1]];
                out[4 * g + 2] = s[p.pick[2]];
                out[4 * g + 3] = s[p.pick[3]];
            }
        }
    } else {
        // 512-byte tiles of 16 x 16 pixels (the first 256 bytes are the rows),
        // left to right; a row of tiles takes 32 pitches.
        for (i32 y = 0; y < gh; ++y)
            for (i32 tx = 0; tx < gw / 16; ++tx)
                std::memcpy(grey + i64{y} * gw + 16 * tx,
                            base + (y / 16) * 32 * pitch + 512 * i64{tx} + (y % 16) * 16, 16);
    }
    return 0;
}
