// One-bit-per-pixel masks and per-row / per-column outline tables.
#pragma once

#include "lockpool.h"
#include "pln_types.h"

// Pixel (x, y) is bit (x & 7) of bits[y * pitch + (x >> 3)], bit 0 leftmost.
// Rows are padded to whole 32-bit words.
struct BitMask {
    i32 width;
    i32 height;
    i32 pitch;    // ((width + 31) >> 3) & ~3
    i32 size;     // pitch * height bytes of bits
    i32 xOffset;  // added to x by maskGetBitOffset when offsetsOn is set
    i32 yOffset;
    u64 offsetsOn;
    u8* bits;
};

// Outline extents over rect: rows holds h (min x, max x) pairs, cols w
// (min y, max y) pairs, extra w zeroed 16-byte entries; one pool block
// starting at rows.
struct EdgeTable {
    IRect rect;
    i32* rows;
    i32* cols;
    void* extra;
};

// Lays a mask out at *slot with its cleared bits right behind the record;
// the caller reserves sizeof(BitMask) + size bytes there. 1, or 0 (nothing
// written) for a zero or oversized size or a null slot.
int maskInit(BitMask** slot, u32 width, u32 height);
// Sets up mask with cleared bits from pool. 1; 0 for a null mask or a zero or
// oversized size (mask untouched) or no memory (bits null, sizes set).
int maskCreate(BitMask* mask, u32 width, u32 height, LockedPool* pool);
void maskFree(LockedPool* pool, BitMask* mask);

// The bit of pixel (x, y): 0 or 1; 0 outside the mask or without bits.
// Inline: the per-pixel loops of the seam and the blend read through it.
inline int maskGetBit(const BitMask* m, u32 y, u32 x) {
    if (!m || !m->bits || m->width <= 0 || m->height <= 0 || m->pitch < 0) return 0;
    if (x >= static_cast<u32>(m->width) || y >= static_cast<u32>(m->height)) return 0;
    const i64 at = static_cast<i64>(y) * m->pitch + (x >> 3);
    if (at >= m->size) return 0;
    return (m->bits[at] >> (x & 7)) & 1;
}
// As maskGetBit, at (x + xOffset, y + yOffset) when offsetsOn is nonzero.
int maskGetBitOffset(const BitMask* mask, u32 y, u32 x);

void maskClear(BitMask* mask);
// Copies src's bits into dst. 1; 0 (nothing copied) for a null record or
// bits, or a dst smaller than src.
int maskCopy(BitMask* dst, const BitMask* src);
// Sets in dst every pixel of area that is set in src. The three rectangles
// share one coordinate space; each mask's pixel (0, 0) lies at the left and
// top of its origin. Pixels outside either mask are skipped.
void maskOrRect(BitMask* dst, const BitMask* src, const IRect* area, const IRect* srcOrigin,
                const IRect* dstOrigin);

// 0; 2 for a null table or rect or an empty rect; 4 without memory.
int edgeTableCreate(EdgeTable* table, const IRect* rect, LockedPool* pool);
void edgeTableFree(EdgeTable* table, LockedPool* pool);
