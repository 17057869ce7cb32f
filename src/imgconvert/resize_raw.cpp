// Corner-aligned fixed-point resizers on raw buffers and records: packed
// 4:2:2 into two-plane 4:2:2 or three planes, two-plane 4:2:0 into a chroma
// row per luma row or into packed 4:2:2, three- and four-byte pixels, and a
// raw two-plane buffer with Q8 positions. Tables and the two Q8 rows live in
// the caller's scratch.
#include <algorithm>
#include <cstring>

#include "imgconvert/imgresize.h"
#include "imgconvert/resize_internal.h"

using namespace pln;
using namespace resize_detail;

namespace {

// An extent the fixed-point mapping can serve: two samples at least, and
// positions that fit i32 (Q16 from 32768 on overflows).
bool extentOk(i32 n, int bits) {
    return n >= 2 && (bits == 8 ? n <= kTableMaxExtent : n <= kQ16MaxExtent);
}

// Largest byte offset a u16 column table holds: the left sample of the last
// column, (n - 2) * bytesPerSample.
bool offsetsOk(i32 n, i32 bytesPerSample) { return (i64{n} - 2) * bytesPerSample <= 65535; }

// Column table: per destination column the byte offset of the left sample
// and the weight of the right one (256 - wL), so that the Q8 value is
// (256 - w) * S[o] + w * S[o + step]; chroma offsets per column pair.
struct Columns {
    u16* off;
    u16* wR;
    u16* chroma;  // per pair; null when the member has none
};

// The rows loop of every member: rows A (upper, source row sy) and B (lower,
// sy + 1) built from rows 0 and 1 first, then kept, advanced by one or
// rebuilt as the source row moves; emit(y, sy, wy, posY, upper, lower).
template <typename Interp, typename Emit>
void rowsLoop(const u8* src, i32 srcPitch, i32 srcH, i32 dstH, int bits, u16* rowA, u16* rowB,
              Interp interp, Emit emit) {
    interp(src, rowA);
    interp(rowAt(src, srcPitch, 1), rowB);
    FixedMap my;
    fixedInit(&my, srcH, dstH, bits);
    i32 prev = 0;
    for (i32 y = 0; y < dstH; ++y) {
        i32 sy, wy, pos;
        fixedNext(&my, &sy, &wy, &pos);
        const i32 d = sy - prev;
        if (d == 1) {
            interp(rowAt(src, srcPitch, i64{sy} + 1), rowA);
            std::swap(rowA, rowB);
        } else if (d >= 2) {
            interp(rowAt(src, srcPitch, sy), rowA);
            interp(rowAt(src, srcPitch, i64{sy} + 1), rowB);
        }
        prev = sy;
        emit(y, sy, wy, pos, rowA, rowB);
    }
}

// Column mapping into the table: bytes per sample `bps` for the luma offset;
// chroma of pair k from column 2k by `chromaOf(pos, sx)`.
template <typename ChromaOf>
void buildColumns(Columns* c, i32 srcW, i32 dstW, int bits, i32 bps, ChromaOf chromaOf) {
    FixedMap mx;
    fixedInit(&mx, srcW, dstW, bits);
    const i32 one = 1 << 8;
    for (i32 x = 0; x < dstW; ++x) {
        i32 s, wL, pos;
        fixedNext(&mx, &s, &wL, &pos);
        c->off[x] = static_cast<u16>(s * bps);
        c->wR[x] = static_cast<u16>(one - wL);
        if (c->chroma && (x & 1) == 0) c->chroma[x / 2] = static_cast<u16>(chromaOf(pos, s));
    }
}

// Scratch of the two-plane members: the column table with chroma pairs from
// even columns, then rows A and B.
struct PlaneRows {
    Columns c;
    u16* rowA;
    u16* rowB;
};

PlaneRows planeRows(u16* scratch, i32 srcW, i32 dstW, int bits) {
    const i64 W = dstW;
    PlaneRows t{{scratch, scratch + W, scratch + 2 * W}, nullptr, nullptr};
    t.rowA = t.c.chroma + (W + 1) / 2;
    t.rowB = t.rowA + W;
    buildColumns(&t.c, srcW, dstW, bits, 1, [](i32, i32 s) { return s & ~1; });
    return t;
}

// Q8 row of a one-byte plane: right sample at the next byte.
inline void planeInterp(const u8* row, const Columns& c, u16* out, i32 dstW) {
    resizeRowPairs(row, out, dstW, c.off, c.wR);
}

// Q8 row of pixels of `bps` bytes, each channel on its own.
void pixelInterp(const u8* row, const Columns& c, i32 bps, u16* out, i32 dstW) {
    if (bps == 4) {
        resizePixelInterp4(row, c.off, c.wR, out, dstW);
    } else {
        resize_scalar::pixelInterp(row, c.off, c.wR, bps, out, dstW);
    }
}

// Upper row weight wy: the blend kernel weights its second row.
inline void blendRow(const u16* upper, const u16* lower, u8* out, i32 n, i32 wy) {
    imgResizeRowBlend(upper, lower, out, n, 256 - wy);
}

inline u8 blendOne(u32 upper, u32 lower, i32 wy) {
    return satU8FromU32((static_cast<u32>(wy) * upper + static_cast<u32>(256 - wy) * lower) >> 16);
}

bool scratchOk(i32 scratchSize, i64 need) { return scratchSize >= 0 && scratchSize >= need; }

i64 chromaScratch(i32 dstW) { return 2 * (4 * i64{dstW} + (i64{dstW} + 1) / 2); }

// Packed 4:2:2 to three planes, with chroma on every row or on even rows.
i32 packedToPlanar(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH, i32 srcPitch,
                   u8* dstY, u8* dstU, u8* dstV, i32 dstW, i32 dstH, i32 pitchY, i32 pitchU,
                   i32 pitchV, bool everyRow) {
    if (!scratch || !src || !dstY || !dstU || !dstV) return -1;
    if (!scratchOk(scratchSize, chromaScratch(dstW))) return -2;
    if (!everyRow && (srcW < 3 || srcH < 3 || dstW < 3 || dstH < 3)) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!extentOk(srcW, 16) || !extentOk(srcH, 16) || !offsetsOk(srcW, 2)) return -2;

    const i64 W = dstW;
    // Two u16 per column, then the chroma table, then the two rows.
    u16* table = scratch;
    u16* chroma = scratch + 2 * W;
    u16* rowA = chroma + (W + 1) / 2;
    u16* rowB = rowA + W;
    FixedMap mx;
    fixedInit(&mx, srcW, dstW);
    for (i32 x = 0; x < dstW; ++x) {
        i32 s, wL, pos;
        fixedNext(&mx, &s, &wL, &pos);
        table[2 * x] = static_cast<u16>(2 * s);
        table[2 * x + 1] = static_cast<u16>(wL);
        if ((x & 1) == 0) chroma[x / 2] = static_cast<u16>((pos >> 17) * 4 + 1);
    }
    auto interp = [&](const u8* row, u16* out) { resizePackedInterp(row, table, 2, out, dstW); };
    const i32 even = dstW & ~1;
    rowsLoop(src, srcPitch, srcH, dstH, 16, rowA, rowB, interp,
             [&](i32 y, i32 sy, i32 wy, i32, const u16* up, const u16* lo) {
                 u8* outY = rowAt(dstY, pitchY, y);
                 if (everyRow || (y & 1) == 0) {
                     const i64 c = everyRow ? y : y / 2;
                     imgResizeRowToPlanar(rowAt(src, srcPitch, sy), chroma, up, lo, outY,
                                          rowAt(dstU, pitchU, c), rowAt(dstV, pitchV, c),
                                          static_cast<u32>(dstW), wy);
                 } else {
                     blendRow(up, lo, outY, even, wy);
                 }
             });
    return 0;
}

}  // namespace

i32 imgResizePacked422ToSemiPlanar422(u16* scratch, i32 scratchSize, const PlaneImage* src,
                                      PlaneImage* dst) {
    if (!scratch || !src || !dst || !src->plane[0] || !twoPlanes(dst)) return -1;
    const i32 srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
    if (!scratchOk(scratchSize, 10 * i64{dstW})) return -2;
    if (src->format != 0x501 || dst->format != 0x803) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!extentOk(srcW, 16) || !extentOk(srcH, 16) || !offsetsOk(srcW, 2)) return -2;

    const i64 W = dstW;
    // Three u16 per column: luma offset, left weight, U byte of the group.
    u16* table = scratch;
    u16* rowA = scratch + 3 * W;
    u16* rowB = rowA + W;
    FixedMap mx;
    fixedInit(&mx, srcW, dstW);
    for (i32 x = 0; x < dstW; ++x) {
        i32 s, wL, pos;
        fixedNext(&mx, &s, &wL, &pos);
        table[3 * x] = static_cast<u16>(2 * s);
        table[3 * x + 1] = static_cast<u16>(wL);
        table[3 * x + 2] = static_cast<u16>((pos >> 17) * 4 + 1);
    }
    const u8* s0 = src->plane[0];
    const i32 sp = src->pitch[0];
    const i32 even = dstW & ~1;
    auto interp = [&](const u8* row, u16* out) { resizePackedInterp(row, table, 3, out, dstW); };
    rowsLoop(s0, sp, srcH, dstH, 16, rowA, rowB, interp,
             [&](i32 y, i32 sy, i32 wy, i32, const u16* up, const u16* lo) {
                 blendRow(up, lo, rowAt(dst->plane[0], dst->pitch[0], y), even, wy);
                 const u8* srow = rowAt(s0, sp, sy);
                 u8* c = rowAt(dst->plane[1], dst->pitch[1], y);
                 for (i32 x = 0; x < even; x += 2) {
                     const u16 o = table[3 * x + 2];
                     c[x] = srow[o];
                     c[x + 1] = srow[o + 2];
                 }
             });
    return 0;
}

i32 imgResizePacked422ToPlanar422(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                                  i32 srcPitch, u8* dstY, u8* dstU, u8* dstV, i32 dstW, i32 dstH,
                                  i32 dstPitchY, i32 dstPitchU, i32 dstPitchV) {
    return packedToPlanar(scratch, scratchSize, src, srcW, srcH, srcPitch, dstY, dstU, dstV, dstW,
                          dstH, dstPitchY, dstPitchU, dstPitchV, true);
}

i32 imgResizePacked422ToPlanar420(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                                  i32 srcPitch, u8* dstY, u8* dstU, u8* dstV, i32 dstW, i32 dstH,
                                  i32 dstPitchY, i32 dstPitchU, i32 dstPitchV) {
    return packedToPlanar(scratch, scratchSize, src, srcW, srcH, srcPitch, dstY, dstU, dstV, dstW,
                          dstH, dstPitchY, dstPitchU, dstPitchV, false);
}

i32 imgResizeSemiPlanar420To422(u16* scratch, i32 scratchSize, const PlaneImage* src,
                                PlaneImage* dst) {
    if (!scratch || !twoPlanes(src) || !twoPlanes(dst)) return -1;
    const i32 srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
    if (!scratchOk(scratchSize, chromaScratch(dstW))) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!extentOk(srcW, 16) || !extentOk(srcH, 16)) return -2;

    PlaneRows t = planeRows(scratch, srcW, dstW, 16);
    const Columns& c = t.c;
    auto interp = [&](const u8* row, u16* out) { planeInterp(row, c, out, dstW); };
    rowsLoop(src->plane[0], src->pitch[0], srcH, dstH, 16, t.rowA, t.rowB, interp,
             [&](i32 y, i32 sy, i32 wy, i32, const u16* up, const u16* lo) {
                 blendRow(up, lo, rowAt(dst->plane[0], dst->pitch[0], y), dstW, wy);
                 const u8* s = rowAt(src->plane[1], src->pitch[1], sy >> 1);
                 u8* d = rowAt(dst->plane[1], dst->pitch[1], y);
                 // The pair's bytes exchanged; an odd last column gets its first byte.
                 for (i32 x = 0; x < dstW; x += 2) {
                     const u16 o = c.chroma[x / 2];
                     d[x] = s[o + 1];
                     if (x + 1 < dstW) d[x + 1] = s[o];
                 }
             });
    return 0;
}

namespace {

// Three- and four-byte pixels, a rectangle of the source to the whole
// destination.
i32 pixelResize(u16* scratch, const u8* origin, i32 srcPitch, i32 n, i32 nh, u8* dst, i32 dstW,
                i32 dstH, i32 dstPitch, i32 bps) {
    const i64 W = dstW;
    Columns c{scratch, scratch + W, nullptr};
    u16* rowA = scratch + 2 * W;
    u16* rowB = rowA + bps * W;
    buildColumns(&c, n, dstW, 16, bps, [](i32, i32) { return 0; });
    const i32 values = bps * dstW;
    // Whole-number ratios put every position on a sample, weight 256 on both
    // axes: each output pixel is its source pixel, (256 * 256 * S) >> 16.
    if (n % dstW == 0 && nh % dstH == 0) {
        // Exactly 2:1 across: pixel 2x for every x (no position reaches the end).
        const bool evens = bps == 4 && n == 2 * dstW;
        FixedMap my;
        fixedInit(&my, nh, dstH);
        for (i32 y = 0; y < dstH; ++y) {
            i32 sy, wy, pos;
            fixedNext(&my, &sy, &wy, &pos);
            const u8* s = rowAt(origin, srcPitch, sy);
            u8* d = rowAt(dst, dstPitch, y);
            if (evens) {
                resizePickEven4(s, d, dstW);
            } else if (bps == 4) {
                for (i32 x = 0; x < dstW; ++x) std::memcpy(d + 4 * x, s + c.off[x], 4);
            } else {
                for (i32 x = 0; x < dstW; ++x) std::memcpy(d + 3 * x, s + c.off[x], 3);
            }
        }
        return 0;
    }
    auto interp = [&](const u8* row, u16* out) { pixelInterp(row, c, bps, out, dstW); };
    rowsLoop(origin, srcPitch, nh, dstH, 16, rowA, rowB, interp,
             [&](i32 y, i32, i32 wy, i32, const u16* up, const u16* lo) {
                 blendRow(up, lo, rowAt(dst, dstPitch, y), values, wy);
             });
    return 0;
}

bool pixelExtentOk(i32 n, i32 bps) { return extentOk(n, 16) && offsetsOk(n, bps); }

}  // namespace

i32 imgResizeBilinear3(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                       i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch) {
    if (!scratch || !src || !dst) return -1;
    if (!scratchOk(scratchSize, 16 * i64{dstW})) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!pixelExtentOk(srcW, 3) || !extentOk(srcH, 16)) return -2;
    return pixelResize(scratch, src, srcPitch, srcW, srcH, dst, dstW, dstH, dstPitch, 3);
}

i32 imgResizeBilinear4(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                       i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch) {
    if (!scratch || !src || !dst) return -1;
    if (!scratchOk(scratchSize, 20 * i64{dstW})) return -2;
    if (srcW < 3 || srcH < 3 || dstW < 3 || dstH < 3) return -2;
    if (!pixelExtentOk(srcW, 4) || !extentOk(srcH, 16)) return -2;
    return pixelResize(scratch, src, srcPitch, srcW, srcH, dst, dstW, dstH, dstPitch, 4);
}

i32 imgResizeRectBilinear4(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                           i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch, i32 rectX,
                           i32 rectY, i32 rectW, i32 rectH) {
    if (!scratch || !src || !dst) return -1;
    if (!scratchOk(scratchSize, 20 * i64{dstW})) return -2;
    if (srcW < 3 || srcH < 3 || dstW < 3 || dstH < 3 || rectW < 3 || rectH < 3) return -2;
    if (rectX < 0 || rectY < 0 || i64{rectX} + rectW > srcW || i64{rectY} + rectH > srcH) {
        return -2;
    }
    if (!pixelExtentOk(rectW, 4) || !extentOk(rectH, 16)) return -2;
    const u8* origin = rowAt(src, srcPitch, rectY) + 4 * i64{rectX};
    return pixelResize(scratch, origin, srcPitch, rectW, rectH, dst, dstW, dstH, dstPitch, 4);
}

i32 imgResizeSemiPlanarRaw(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                           i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch) {
    if (!scratch || !src || !dst) return -1;
    if (!scratchOk(scratchSize, chromaScratch(dstW))) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!extentOk(srcW, 8) || !extentOk(srcH, 8)) return -2;

    PlaneRows t = planeRows(scratch, srcW, dstW, 8);
    const Columns& c = t.c;
    const u8* srcC = rowAt(src, srcPitch, srcH);
    u8* dstC = rowAt(dst, dstPitch, dstH);
    auto interp = [&](const u8* row, u16* out) { planeInterp(row, c, out, dstW); };
    rowsLoop(src, srcPitch, srcH, dstH, 8, t.rowA, t.rowB, interp,
             [&](i32 y, i32, i32 wy, i32 pos, const u16* up, const u16* lo) {
                 blendRow(up, lo, rowAt(dst, dstPitch, y), dstW, wy);
                 // The chroma row of a pair, from its first row; an unpaired
                 // last row has none.
                 if ((y & 1) || y + 1 >= dstH) return;
                 const u8* s = rowAt(srcC, srcPitch, pos >> 9);
                 u8* d = rowAt(dstC, dstPitch, y / 2);
                 for (i32 x = 0; x < dstW; x += 2) {
                     const u16 o = c.chroma[x / 2];
                     d[x] = s[o];
                     if (x + 1 < dstW) d[x + 1] = s[o + 1];
                 }
             });
    return 0;
}

i32 imgResizeSemiPlanarToPacked422(const PlaneImage* src, PlaneImage* dst, u16* scratch,
                                   i32 scratchSize) {
    if (!scratch || !twoPlanes(src) || !dst || !dst->plane[0]) return -1;
    const i32 srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
    if (!scratchOk(scratchSize, chromaScratch(dstW))) return -2;
    if (srcW <= 0 || srcH <= 0 || (srcW & 1) || (srcH & 1)) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!extentOk(srcW, 16) || !extentOk(srcH, 16)) return -2;

    PlaneRows t = planeRows(scratch, srcW, dstW, 16);
    const Columns& c = t.c;
    auto interp = [&](const u8* row, u16* out) { planeInterp(row, c, out, dstW); };
    rowsLoop(src->plane[0], src->pitch[0], srcH, dstH, 16, t.rowA, t.rowB, interp,
             [&](i32 y, i32 sy, i32 wy, i32, const u16* up, const u16* lo) {
                 u8* d = rowAt(dst->plane[0], dst->pitch[0], y);
                 const u8* s = rowAt(src->plane[1], src->pitch[1], sy >> 1);
                 // Y0 U Y1 V from V,U pairs; a row of an odd width ends in
                 // the first two bytes of its last group.
                 for (i32 x = 0; x < dstW; x += 2) {
                     const u16 o = c.chroma[x / 2];
                     d[2 * x] = blendOne(up[x], lo[x], wy);
                     d[2 * x + 1] = s[o + 1];
                     if (x + 1 < dstW) {
                         d[2 * x + 2] = blendOne(up[x + 1], lo[x + 1], wy);
                         d[2 * x + 3] = s[o];
                     }
                 }
             });
    return 0;
}
