// Bilinear and nearest-neighbour resizers of the capture road and their row
// kernels. Results: 0 done, -1 a null pointer, -2 a scratch buffer too small or
// sizes that are not supported.
#pragma once

#include "pln_types.h"

// ---------------------------------------------------------------- row kernels
//
// Column tables, one entry per destination column: i0 left sample, i1 right
// sample, w weight of the right sample in 1/256 (0..255). A Q8 row holds
// (256 - w) * left + w * right per column. The tables are trusted.

typedef void (*LumaRowKernel)(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                              const u16* w, i32 weightBits, const u8* offL, const u8* offR);
typedef void (*ChromaRowKernel)(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                                const u8* co);

void imgResizeRowInterp(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                        const u16* w);

// Luma kernels by ratio class: _Gather fetches sample by sample; _8.._32 load
// blocks of 8..32 source bytes per group of 8 columns and pick the samples at
// offL / offR (offsets from the group's first i0 / i1). weightBits must be 8.
void imgResizeLumaRow_Gather(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                             const u16* w, i32 weightBits, const u8* offL, const u8* offR);
void imgResizeLumaRow_8(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                        const u16* w, i32 weightBits, const u8* offL, const u8* offR);
void imgResizeLumaRow_16(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                         const u16* w, i32 weightBits, const u8* offL, const u8* offR);
void imgResizeLumaRow_24(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                         const u16* w, i32 weightBits, const u8* offL, const u8* offR);
void imgResizeLumaRow_32(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                         const u16* w, i32 weightBits, const u8* offL, const u8* offR);

// Chroma pair copies: pair k gets the two bytes at ci[k] (even); the class
// kernels pick pairs at co[k] pairs from the group's first source pair.
void imgResizeChromaRow_Gather(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                               const u8* co);
void imgResizeChromaRow_8(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                          const u8* co);
void imgResizeChromaRow_16(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                           const u8* co);
void imgResizeChromaRow_24(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                           const u8* co);
void imgResizeChromaRow_32(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                           const u8* co);

// dst[x] = (rowA[x] * (256 - wB) + rowB[x] * wB) >> 16.
void imgResizeRowBlend(const u16* rowA, const u16* rowB, u8* dst, i32 width, i32 wB);
// dst[x] = w[x] < 128 ? src[i0[x]] : src[i1[x]].
void imgResizeRowNearest(const u8* src, u8* dst, i32 width, const u16* i0, const u16* i1,
                         const u16* w);
// dst = a when t < 128, else b.
void imgResizeThresholdSelect(const u8* a, const u8* b, u8* dst, i32 width, i32 t);
// Luma (wA * rowA + (256 - wA) * rowB) >> 16 for width & ~1 pixels; U and V of
// pair k from srcRow[ci[k]] and srcRow[ci[k] + 2].
void imgResizeRowToPlanar(const u8* srcRow, const u16* ci, const u16* rowA, const u16* rowB,
                          u8* dstY, u8* dstU, u8* dstV, u32 width, i32 wA);

// Ratio classes of the two-plane resize, by (dstW << 16) / srcW.
enum ResizeRatioClass {
    RESIZE_CLASS_GATHER = 0,
    RESIZE_CLASS_A,  // block of 8
    RESIZE_CLASS_B,  // 16
    RESIZE_CLASS_C,  // 24
    RESIZE_CLASS_D,  // 32
};
int resizeRatioClass(i32 widthRatioQ16);
// Source bytes (luma) or pairs (chroma) of one block of a class; 0 for gather.
int resizeClassBlock(int cls);
LumaRowKernel resizeLumaKernel(int cls);
ChromaRowKernel resizeChromaKernel(int cls);

// ---------------------------------------------------------------- resizers

i32 imgResizePacked422(i32* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                       i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch);
i32 imgResizePacked422ToGray(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                             i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch);
i32 imgResizePlanar(u8* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst);
i32 imgResizeSemiPlanar(u8* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst);
i32 imgResizeSemiPlanarUV(u8* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst);
i32 imgResizeRectNearest4(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                          i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch, i32 rectX,
                          i32 rectY, i32 rectW, i32 rectH);

// ---------------------------------------------------------------- raw-buffer resizers
//
// Corner-aligned positions (Q16; Q8 in imgResizeSemiPlanarRaw): column 0 and
// row 0 sit on the first source sample; a position at or past the last
// sample falls back to the one before it, taken whole. Luma or colour
// bilinear in two cached Q8 rows; chroma the nearest whole pair. Sources need
// two samples on each axis and positions that fit (below 32768 in Q16) and
// u16 byte offsets (three- and four-byte pixels: up to 21847 and 16385 wide).

// 0x501 image to 0x803 image; scratch 10 * dstW bytes.
i32 imgResizePacked422ToSemiPlanar422(u16* scratch, i32 scratchSize, const PlaneImage* src,
                                      PlaneImage* dst);
// Raw packed 4:2:2 to three planes with U and V rows for every destination
// row (422) or for even rows only (420, which refuses sizes below 3);
// scratch 2 * (4 * dstW + ceil(dstW / 2)) bytes.
i32 imgResizePacked422ToPlanar422(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                                  i32 srcPitch, u8* dstY, u8* dstU, u8* dstV, i32 dstW, i32 dstH,
                                  i32 dstPitchY, i32 dstPitchU, i32 dstPitchV);
i32 imgResizePacked422ToPlanar420(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                                  i32 srcPitch, u8* dstY, u8* dstU, u8* dstV, i32 dstW, i32 dstH,
                                  i32 dstPitchY, i32 dstPitchU, i32 dstPitchV);
// Two-plane 4:2:0 image to a chroma row per luma row, the bytes of every pair
// exchanged (0x802 to 0x803, 0x801 to 0x804); scratch as above.
i32 imgResizeSemiPlanar420To422(u16* scratch, i32 scratchSize, const PlaneImage* src,
                                PlaneImage* dst);
// Three- and four-byte pixels, each byte on its own; scratch 16 * dstW and
// 20 * dstW bytes. The four-byte members refuse sizes below 3; the rectangle
// (rectX, rectY, rectW, rectH) must lie inside the source.
i32 imgResizeBilinear3(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                       i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch);
i32 imgResizeBilinear4(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                       i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch);
i32 imgResizeRectBilinear4(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                           i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch, i32 rectX,
                           i32 rectY, i32 rectW, i32 rectH);
// Raw two-plane 4:2:0 buffers whose chroma plane follows pitch * height bytes
// after the luma, with the same pitch; Q8 positions; scratch as the 422 member.
i32 imgResizeSemiPlanarRaw(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                           i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch);
// Two-plane 4:2:0 image with V,U pairs (even sizes) to packed Y0 U Y1 V.
i32 imgResizeSemiPlanarToPacked422(const PlaneImage* src, PlaneImage* dst, u16* scratch,
                                   i32 scratchSize);

// ---------------------------------------------------------------- centre-aligned resizers
//
// Destination centres mapped to the source in single precision; bilinear
// (Q8 rows) or nearest (w >= 128 takes the right sample), two cached source
// rows. Sources of 1..65536 samples on each axis (two-plane: 2..65536).

// One 8-bit plane; scratch 10 * dstW bytes.
i32 imgResizeGreyBilinear(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                          i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch);
i32 imgResizeGreyNearest(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                         i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch);
// Raw two-plane 4:2:0 (V,U or U,V pairs) to three planes: luma bilinear,
// chroma nearest with rounded corner-aligned Q16 steps; sizes of 3 or more;
// scratch 2 * (5 * dstW + dstW / 2) (V,U) or 10 * dstW (U,V) bytes.
i32 imgResizeSemiPlanarVUToPlanar(u16* scratch, i32 scratchSize, const u8* srcY, i32 srcPitchY,
                                  const u8* srcC, i32 srcPitchC, i32 srcW, i32 srcH, u8* dstY,
                                  i32 dstPitchY, u8* dstU, i32 dstPitchU, u8* dstV, i32 dstPitchV,
                                  i32 dstW, i32 dstH);
i32 imgResizeSemiPlanarUVToPlanar(u16* scratch, i32 scratchSize, const u8* srcY, i32 srcPitchY,
                                  const u8* srcC, i32 srcPitchC, i32 srcW, i32 srcH, u8* dstY,
                                  i32 dstPitchY, u8* dstU, i32 dstPitchU, u8* dstV, i32 dstPitchV,
                                  i32 dstW, i32 dstH);
// Two-plane 4:2:0 image by nearest neighbour, pairs in their order; chroma
// rows through each image's plane-0 pitch; scratch 12 * dstW bytes. An
// unpaired last row gets no chroma row (the plane has h >> 1 rows).
i32 imgResizeSemiPlanarNearest(u16* scratch, i32 scratchSize, const PlaneImage* src,
                               PlaneImage* dst);
// Destination rows [rowStart, rowEnd) of the whole-image resizes above (grey
// from plane 0 of the records; two-plane from an even rowStart, chroma
// bilinear members: luma bilinear, chroma nearest); scratch 10 * dstW (grey)
// or 12 * dstW bytes.
i32 imgResizeGreyNearestRows(u16* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst,
                             i32 rowStart, i32 rowEnd);
i32 imgResizeGreyBilinearRows(u16* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst,
                              i32 rowStart, i32 rowEnd);
i32 imgResizeSemiPlanarNearestRows(u16* scratch, i32 scratchSize, const PlaneImage* src,
                                   PlaneImage* dst, i32 rowStart, i32 rowEnd);
i32 imgResizeSemiPlanarBilinearRows(u16* scratch, i32 scratchSize, const PlaneImage* src,
                                    PlaneImage* dst, i32 rowStart, i32 rowEnd);

// Every fourth pixel of every other row of packed 4:2:2 (Y0, U, V of each
// group of four) into three planes at output (x, y); rect {left, top, right,
// bottom} inclusive in output pixels, or null for the whole grid; columns
// from left & ~1 through right. -2 for a rectangle off the grid.
i32 imgDecimatePacked422To444(const u8* src, i64 srcPitch, i64 srcW, i64 srcH, u8* dstY, i64 pitchY,
                              u8* dstU, i64 pitchU, u8* dstV, i64 pitchV, const i32* rect);
// Half width and half height into contiguous 4:2:2 planes: per group of four
// pixels Y0, Y2 and U0, V0; `groups` groups a row (at most srcW / 4).
i32 imgDecimatePacked422ToPlanar422(const u8* src, i64 srcPitch, i64 srcW, i64 srcH, u8* dstY,
                                    i64 reserved, u8* dstU, i64 groups, u8* dstV);

// ---------------------------------------------------------------- band-parallel resize
//
// One grey (0x701) or two-plane (0x802) resize in bands of destination rows
// on a thread pool, each band a row-range resizer above: mode 2 nearest,
// any other value bilinear. The context keeps the processors switched online
// while it lives.

struct ThreadPool;

struct ResizeBandCtx {
    ThreadPool* pool;  // the caller's, or made by imgResizeBandCreate
    i32 cpusRaised;    // 1 once the processors were switched online
    i32 threadCount;   // bands of every run
};

struct ResizeBandTask {
    const PlaneImage* src;
    PlaneImage* dst;
    i32 rowStart, rowEnd;  // destination rows, rowEnd exclusive
    i32 mode;
    i32 result;  // the band's worker result
};

// pool null: one made with a thread per processor online. Null on failure
// (a pool it made is destroyed and the processors restored again).
ResizeBandCtx* imgResizeBandCreate(ThreadPool* pool);
// 0, -1 a null argument, -2 formats that differ or a size of 2 or less, or
// the first band's error (a band the pool refuses runs on the caller).
i32 imgResizeBandRun(ResizeBandCtx* ctx, const PlaneImage* src, PlaneImage* dst, i32 mode);
// externalPool: the pool create received (never destroyed), null for its
// own. -1 a null context, -6 when its own pool cannot be destroyed.
i32 imgResizeBandDestroy(ThreadPool* externalPool, ResizeBandCtx* ctx);
// Pool task: runs the worker for a ResizeBandTask with its own scratch.
void imgResizeBandTask(void* arg);
// Rows [rowStart, rowEnd) of dst; a null scratch is taken from the default
// heap (4 when there is none). Scratch 12 * dstW bytes.
i32 imgResizeBandWorker(u16* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst,
                        i32 mode, i32 rowStart, i32 rowEnd);
// Two-plane 4:2:0 image one sixteenth as wide and high (mode 1): luma the
// mean of 8 x 4 samples of every 16 x 16 block, chroma of 4 x 2 pairs.
i32 imgSampleSixteenthSemiPlanar(const PlaneImage* src, PlaneImage* dst, i32 mode);

// ---------------------------------------------------------------- area downscale

// Box average of a 0x802 image into a smaller 0x802 image: boxes from
// xb[i] = trunc(i * srcW / dstW) + 1 (the last one ending at the last column),
// rows likewise; chroma pairs the mean of the pairs under the boxes of the
// column pair. 0, -1 a null record or plane, -2 formats or sizes (both must
// shrink), 4 no memory for the boundary tables. An odd width ends in a lone
// column without chroma; a one-row band whose chroma range is empty takes the
// chroma row it starts in.
i32 imgAreaDownscaleSemiPlanar(const PlaneImage* src, PlaneImage* dst);

// ---------------------------------------------------------------- bicubic
//
// Separable cubic convolution (Keys, a = -0.5) with Q10 weights; positions
// corner-aligned in single precision. Luma bicubic, chroma nearest. Equal
// sizes copy. 0, -1 a null scratch or plane, -2 a size of 4 or less or a
// scratch below 32 * dstW bytes (8-byte aligned). Chroma planes are
// (w / 2) x (h / 2) (two-plane: w & ~1 bytes a row).

// Entry k: C0 = 1024 W(k / 1024) + 0.5 and C1 = 1024 W(1 + k / 1024) + 0.5,
// truncated; k = 0..1025.
struct CubicWeightTable {
    i32 w[1026][2];
};
const CubicWeightTable* imgCubicWeights();

struct CubicColumnEntry {
    i64 sx;  // source column
    i64 kx;  // weight index 0..1024
};

i32 imgResizeCubicGray(u8* scratch, i32 scratchSize, const u8* src, u32 srcW, u32 srcH,
                       i32 srcPitch, u8* dst, u32 dstW, u32 dstH, i32 dstPitch);
i32 imgResizeCubicSemiPlanar(u8* scratch, i32 scratchSize, const u8* srcY, i32 srcPitchY,
                             const u8* srcC, i32 srcPitchC, u32 srcW, u32 srcH, u8* dstY,
                             i32 dstPitchY, u8* dstC, i32 dstPitchC, u32 dstW, u32 dstH);
i32 imgResizeCubicPlanar(u8* scratch, i32 scratchSize, const u8* srcY, i32 srcPitchY,
                         const u8* srcU, i32 srcPitchU, const u8* srcV, i32 srcPitchV, u32 srcW,
                         u32 srcH, u8* dstY, i32 dstPitchY, u8* dstU, i32 dstPitchU, u8* dstV,
                         i32 dstPitchV, u32 dstW, u32 dstH);
// The resampler behind them: columns [xStart, xEnd) read their four taps
// directly, the others clamp them; rows holds four buffers of dstW i32.
void imgCubicResample(const u8* src, u32 srcW, u32 srcH, i32 srcPitch, u8* dst, u32 dstW, u32 dstH,
                      i32 dstPitch, i32 xStart, i32 xEnd, const CubicColumnEntry* columns,
                      i32** rows);

// ---------------------------------------------------------------- scalar forms
//
// Plain per-column forms of the vector kernels above, same arguments and the
// same bytes. The library uses the vector forms; tests compare the two.
namespace resize_scalar {
void rowInterp(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1, const u16* w);
void lumaRowBlock(int block, const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1,
                  const u16* w, i32 weightBits, const u8* offL, const u8* offR);
void lumaRowGather(const u8* src, u16* dst, i32 width, const u16* i0, const u16* i1, const u16* w,
                   i32 weightBits);
void chromaRowBlock(int block, const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci,
                    const u8* co);
void chromaRowGather(const u8* srcChroma, u8* dstChroma, i32 pairs, const u16* ci);
void rowBlend(const u16* rowA, const u16* rowB, u8* dst, i32 width, i32 wB);
void rowNearest(const u8* src, u8* dst, i32 width, const u16* i0, const u16* i1, const u16* w);
void thresholdSelect(const u8* a, const u8* b, u8* dst, i32 width, i32 t);
void rowToPlanar(const u8* srcRow, const u16* ci, const u16* rowA, const u16* rowB, u8* dstY,
                 u8* dstU, u8* dstV, u32 width, i32 wA);
// Packed 4:2:2 output row: luma (wy * A + (256 - wy) * B) >> 16 at bytes 2x,
// chroma bytes copied from srcRow at the pair's offset; dstW & ~1 pixels.
void packedOutRow(const u8* srcRow, const i32* table, const u16* rowA, const u16* rowB, u8* dst,
                  i32 dstW, i32 wy);
void halveRows(const u8* srcA, const u8* srcB, u8* dst, i32 width, i32 wB);
// Decimator rows: n columns of Y0, U, V from 8-byte groups; groups of
// Y0 U0 Y1 V0 Y2 U1 Y3 V1 into Y0, Y2 and U0, V0.
void decimate444Row(const u8* src, u8* y, u8* u, u8* v, i64 n);
void decimate422Row(const u8* src, u8* y, u8* u, u8* v, i64 groups);
// Packed 4:2:2 row into Q8 luma values through a column table of `stride`
// i32 per column {luma byte offset, left weight, ...}.
void packedInterp(const u8* row, const i32* table, int stride, u16* dst, i32 dstW);
void packedInterp(const u8* row, const u16* table, int stride, u16* dst, i32 dstW);
void chromaHalve(const u8* srcChroma, u8* dstChroma, i32 pairs);
// Pixels of `bps` bytes, each channel on its own: value bps * x + c is
// (256 - wR[x]) * row[off[x] + c] + wR[x] * row[off[x] + bps + c].
void pixelInterp(const u8* row, const u16* off, const u16* wR, i32 bps, u16* dst, i32 dstW);
}  // namespace resize_scalar

// Horizontal Q8 rows of columns whose right sample is the next byte
// (i1 = i0 + 1, with src[i0 + 1] inside the row): the values of
// imgResizeRowInterp, one two-byte load per column. The second form does two
// rows with the same tables.
void resizeRowPairs(const u8* src, u16* dst, i32 width, const u16* i0, const u16* w);
void resizeRowPairs2(const u8* srcA, const u8* srcB, u16* dstA, u16* dstB, i32 width, const u16* i0,
                     const u16* w);

// Columns that halve the source exactly (i0 = 2x, i1 = 2x + 1, w = 128)
// blended straight from two source rows: the bytes of imgResizeRowInterp on
// both rows followed by imgResizeRowBlend, without the Q8 rows.
void resizeHalveRows(const u8* srcA, const u8* srcB, u8* dst, i32 width, i32 wB);
// Every second source pair: pair k of dst is pair 2k of src.
void resizeChromaHalve(const u8* srcChroma, u8* dstChroma, i32 pairs);

// Vector form of resize_scalar::pixelInterp for four-byte pixels.
void resizePixelInterp4(const u8* row, const u16* off, const u16* wR, u16* dst, i32 dstW);

// Every second four-byte pixel: pixel x of dst is pixel 2x of src.
void resizePickEven4(const u8* src, u8* dst, i32 pixels);

// Vector form of resize_scalar::packedInterp (the packed resizers' horizontal pass).
void resizePackedInterp(const u8* row, const i32* table, int stride, u16* dst, i32 dstW);
void resizePackedInterp(const u8* row, const u16* table, int stride, u16* dst, i32 dstW);

// Vector form of the packed output row (used by imgResizePacked422).
void resizePackedOutRow(const u8* srcRow, const i32* table, const u16* rowA, const u16* rowB,
                        u8* dst, i32 dstW, i32 wy);
