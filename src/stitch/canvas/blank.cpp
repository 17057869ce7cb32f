// Blank images with masks in a caller's block.
#include "stitch/canvas/canvas.h"

#include "vzbase.h"

namespace {

// Lays out an image header, its pixel planes and a coverage mask one behind the other in a single
// block owned by the caller. imgBlankBlockSize gives the size, imgBlankWithMask fills the block,
// and imgBlankMaskOf later finds the mask again by repeating the same offset sum. All three rely
// on pixelBytes and kHeader, so a layout change has to reach each of them.
const u64 kHeader = 64;
const u64 kMaskRecord = 48;

i64 pixelBytes(u32 format, i64 w, i64 h) {
    switch (format) {
    // Odd heights get a whole last chroma row.
    case 0x801:
    case 0x802: return w * h + w * ((h + 1) / 2);
    case 0x601: return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    case 0x701: return w * h;
    case 0x501:
    case 0x502: return 2 * w * h;
    default: return -1;
    }
}

// Rows are padded to whole 32-bit words: 33 columns give 64 >> 3 = 8 bytes; 32 columns give 63 >>
// 3 = 7, cut to 4.
i64 maskBytes(i64 w, i64 h) { return (((w + 31) >> 3) & ~i64{3}) * h; }

}  // namespace

u64 imgBlankBlockSize(i32 w, i32 h, u32 format) {
    if (w < 1 || h < 1) return 0;
    const i64 px = pixelBytes(format, w, h);
    if (px < 0) return 0;
    // The 7 is the largest padding that the mask's 8-byte alignment can need.
    return kHeader + static_cast<u64>(px) + 7 + kMaskRecord + static_cast<u64>(maskBytes(w, h));
}

int imgBlankWithMask(void* block, BitMask** holder, const IRect* rect, u32, u32 format) {
    if (!block || !holder || !rect) return PLN_ERR_ARG;
    const i64 w64 = i64{rect->right} - rect->left, h64 = i64{rect->bottom} - rect->top;
    if (w64 < 0 || h64 < 0 || w64 > 0x7fffffff || h64 > 0x7fffffff) return PLN_ERR_ARG;
    const i32 w = static_cast<i32>(w64), h = static_cast<i32>(h64);
    u8* base = static_cast<u8*>(block);
    VzMemSet(base, 0, static_cast<i64>(kHeader));
    PlaneImage* img = reinterpret_cast<PlaneImage*>(base);
    img->format = format;
    img->width = w;
    img->height = h;
    u8* px = base + kHeader;
    const i64 n = w64 * h64;
    int rc = PLN_OK;
    i64 bytes = pixelBytes(format, w64, h64);
    if (format == 0x801 || format == 0x802) {
        VzMemSet(px, 0, n);
        VzMemSet(px + n, 128, bytes - n);
        img->plane[0] = px;
        img->plane[1] = px + n;
        img->pitch[0] = img->pitch[1] = w;
    } else if (format == 0x701) {
        VzMemSet(px, 0, n);
        img->plane[0] = px;
        img->pitch[0] = w;
    } else if (format == 0x501 || format == 0x502) {
        VzMemSet(px, 0, 2 * n);
        img->plane[0] = px;
        img->pitch[0] = 2 * w;
    } else if (format == 0x601) {
        const i64 q = ((w64 + 1) / 2) * ((h64 + 1) / 2);
        VzMemSet(px, 0, n);
        VzMemSet(px + n, 128, 2 * q);
        img->plane[0] = px;
        img->plane[1] = px + n;
        img->plane[2] = px + n + q;
        img->pitch[0] = w;
        img->pitch[1] = img->pitch[2] = (w + 1) / 2;
    } else {
        bytes = 0;
        rc = PLN_ERR_FORMAT;
    }
    const uintptr_t end = reinterpret_cast<uintptr_t>(px + bytes);
    // Aligns the real address, not the offset, so the padding depends on where the block lies. An
    // end address whose low bits are 5 gets 3 bytes, an aligned one gets 0.
    u8* maskAt = px + bytes + ((8 - (end & 7)) & 7);
    VzMemSet(maskAt, 0, static_cast<i64>(kMaskRecord));
    BitMask* mask = reinterpret_cast<BitMask*>(maskAt);
    *holder = mask;
    BitMask* slot = mask;
    // maskInit gets a local pointer, so *holder keeps the record's address. Its failure takes
    // precedence over the format code in rc.
    if (!maskInit(&slot, static_cast<u32>(w), static_cast<u32>(h))) return PLN_ERR_NOMEM;
    return rc;
}

BitMask* imgBlankMaskOf(void* block) {
    if (!block) return nullptr;
    const PlaneImage* img = static_cast<const PlaneImage*>(block);
    if (img->width < 0 || img->height < 0) return nullptr;
    i64 bytes = pixelBytes(img->format, img->width, img->height);
    // Matches imgBlankWithMask, which puts the mask right behind the header for a format without a
    // layout.
    if (bytes < 0) bytes = 0;
    u8* px = static_cast<u8*>(block) + kHeader;
    const uintptr_t end = reinterpret_cast<uintptr_t>(px + bytes);
    return reinterpret_cast<BitMask*>(px + bytes + ((8 - (end & 7)) & 7));
}
