#include "bitmask.h"

#include "geom.h"
#include "vzbase.h"

namespace {

// Pitch and size for a width and height; 0 when either is zero or the size
// does not fit the record's i32 fields.
int maskLayout(u32 width, u32 height, i32* pitch, i32* size) {
    if (width == 0 || height == 0) return 0;
    if (width > static_cast<u32>(INT32_MAX) || height > static_cast<u32>(INT32_MAX)) return 0;
    const u32 p = ((width + 31u) >> 3) & ~3u;
    const u64 s = static_cast<u64>(p) * height;
    if (s > static_cast<u64>(INT32_MAX)) return 0;
    *pitch = static_cast<i32>(p);
    *size = static_cast<i32>(s);
    return 1;
}

void maskSetFields(BitMask* m, u32 width, u32 height, i32 pitch, i32 size) {
    m->width = static_cast<i32>(width);
    m->height = static_cast<i32>(height);
    m->pitch = pitch;
    m->size = size;
    m->xOffset = 0;
    m->yOffset = 0;
    m->offsetsOn = 0;
}

// Every row of the mask lies inside its size bytes of bits.
bool maskRowsInside(const BitMask* m) {
    if (!m->bits || m->width <= 0 || m->height <= 0 || m->size <= 0) return false;
    if (m->pitch < (m->width >> 3) + ((m->width & 7) != 0)) return false;
    return static_cast<i64>(m->pitch) * m->height <= m->size;
}

}  // namespace

int maskInit(BitMask** slot, u32 width, u32 height) {
    i32 pitch = 0, size = 0;
    if (!slot || !*slot || !maskLayout(width, height, &pitch, &size)) return 0;
    BitMask* m = *slot;
    maskSetFields(m, width, height, pitch, size);
    m->bits = reinterpret_cast<u8*>(m) + sizeof(BitMask);
    VzMemSet(m->bits, 0, size);
    return 1;
}

int maskCreate(BitMask* mask, u32 width, u32 height, LockedPool* pool) {
    i32 pitch = 0, size = 0;
    if (!mask || !maskLayout(width, height, &pitch, &size)) return 0;
    maskSetFields(mask, width, height, pitch, size);
    mask->bits = static_cast<u8*>(poolAlloc(pool, static_cast<u64>(size)));
    if (!mask->bits) return 0;
    VzMemSet(mask->bits, 0, size);
    return 1;
}

void maskFree(LockedPool* pool, BitMask* mask) {
    if (!mask || !mask->bits) return;
    poolFree(pool, mask->bits);
    mask->bits = nullptr;
}

int maskGetBitOffset(const BitMask* mask, u32 y, u32 x) {
    if (mask && mask->offsetsOn) {
        y += static_cast<u32>(mask->yOffset);
        x += static_cast<u32>(mask->xOffset);
    }
    return maskGetBit(mask, y, x);
}

void maskClear(BitMask* mask) {
    if (!mask || !mask->bits || mask->size <= 0) return;
    VzMemSet(mask->bits, 0, mask->size);
}

int maskCopy(BitMask* dst, const BitMask* src) {
    if (!dst || !src || !dst->bits || !src->bits) return 0;
    if (src->size <= 0 || dst->size < src->size) return 0;
    if (dst->bits != src->bits) VzMemCpy(dst->bits, src->bits, src->size);
    return 1;
}

void maskOrRect(BitMask* dst, const BitMask* src, const IRect* area, const IRect* srcOrigin,
                const IRect* dstOrigin) {
    if (!dst || !src || !area || !srcOrigin || !dstOrigin) return;
    if (!maskRowsInside(dst) || !maskRowsInside(src)) return;
    // Clip the area to both masks' extents in the common space.
    const i64 sl = srcOrigin->left, st = srcOrigin->top;
    const i64 dl = dstOrigin->left, dt = dstOrigin->top;
    i64 x0 = area->left, y0 = area->top, x1 = area->right, y1 = area->bottom;
    if (x0 < sl) x0 = sl;
    if (x0 < dl) x0 = dl;
    if (y0 < st) y0 = st;
    if (y0 < dt) y0 = dt;
    if (x1 > sl + src->width) x1 = sl + src->width;
    if (x1 > dl + dst->width) x1 = dl + dst->width;
    if (y1 > st + src->height) y1 = st + src->height;
    if (y1 > dt + dst->height) y1 = dt + dst->height;
    if (x0 >= x1 || y0 >= y1) return;

    for (i64 y = y0; y < y1; ++y) {
        const u8* srow = src->bits + (y - st) * src->pitch;
        u8* drow = dst->bits + (y - dt) * dst->pitch;
        for (i64 x = x0; x < x1; ++x) {
            const i64 sx = x - sl;
            if (!((srow[sx >> 3] >> (sx & 7)) & 1)) continue;
            const i64 dx = x - dl;
            drow[dx >> 3] = static_cast<u8>(drow[dx >> 3] | (1u << (dx & 7)));
        }
    }
}

int edgeTableCreate(EdgeTable* table, const IRect* rect, LockedPool* pool) {
    if (!table || !rect || rectIsEmpty(rect)) return PLN_ERR_ARG;
    const i64 w = static_cast<i64>(rect->right) - rect->left;
    const i64 h = static_cast<i64>(rect->bottom) - rect->top;
    if (!rectEqual(&table->rect, rect)) table->rect = *rect;
    // Block sizes beyond 32 bits cannot be laid out.
    const i64 bytes = 8 * h + 24 * w;
    if (bytes > static_cast<i64>(UINT32_MAX)) return PLN_ERR_NOMEM;
    u8* block = static_cast<u8*>(poolAlloc(pool, static_cast<u64>(bytes)));
    if (!block) return PLN_ERR_NOMEM;
    VzMemSet(block, 0, bytes);
    table->rows = reinterpret_cast<i32*>(block);
    table->cols = reinterpret_cast<i32*>(block + 8 * h);
    table->extra = block + 8 * h + 8 * w;
    return PLN_OK;
}

void edgeTableFree(EdgeTable* table, LockedPool* pool) {
    if (!table) return;
    if (table->rows) poolFree(pool, table->rows);
    table->rows = nullptr;
    table->cols = nullptr;
    table->extra = nullptr;
}
