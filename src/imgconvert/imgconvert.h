// Colour conversion between PlaneImage pixel formats: kernels named after the
// two format codes, their band wrappers and the raw-buffer converters.
//
// Results: 0 done, -1 a null pointer, -2 a refused format, pair or size
// (and 4 from imgCvt_0805_0802 without memory for its scratch rows).
// Nothing is written unless the call returns 0. Rows are addressed by the
// records' pitches; chroma goes only into the samples that floor-sized planes
// hold. The destination's width and
// height give the area converted; the source must be at least as large.
#pragma once

#include "pln_types.h"

// One horizontal band of a conversion, for the band-parallel runner.
// rowStart is even when either side is 4:2:0; rowEnd is exclusive.
struct ImageBandTask {
    const PlaneImage* src;
    PlaneImage* dst;
    i32 rowStart;
    i32 rowEnd;
    const u8* alpha;  // read only by wrappers of kernels that write four-byte colour
};

// ---- capture road

// Packed 4:2:2 (Y0, U, Y1, V) rows into a contiguous two-plane 4:2:0 buffer
// (V,U pairs): luma width x height with rows of width bytes, then at offset
// width x height floor(height / 2) chroma rows of floor(width / 2) pairs,
// width bytes apart. Chroma comes from the even rows that have a row below.
// srcPitch is the source row pitch in bytes: 0 means the rows follow each
// other with no padding (4 x ceil(width / 2) bytes, 2 x width for an even
// width); otherwise it must be at least 2 x width. An odd width gives the
// last column its luma and no chroma.
i32 imgPacked422ToSemiPlanar(const u8* src, u8* dst, i32 width, i32 height, i32 srcPitch);

// Record form of the above: source plane 0 and pitch 0, destination planes
// 0 and 1 with their pitches. Neither format code is checked.
i32 imgCvt_0501_0802(const PlaneImage* src, PlaneImage* dst);

// Three-plane 4:2:0 (Y, U, V) to two-plane 4:2:0 (Y, V,U pairs) and back.
// Whole 2x2 blocks only: an odd last column or row stays unwritten.
i32 imgCvt_0601_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0802_0601(const PlaneImage* src, PlaneImage* dst);

// Band wrappers: convert rows [rowStart, rowEnd) of the task's images.
i32 imgCvtBand_0601_0802(const ImageBandTask* task);
i32 imgCvtBand_0802_0601(const ImageBandTask* task);

// ---- YUV to three- and four-byte colour (rounded, truncated or float rule by pair).
// 4:2:0 sources convert whole 2x2 blocks; packed sources accept height 1;
// 0x605 sources convert every pixel.

i32 imgCvt_0501_0201(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0501_0204(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0501_0305(const PlaneImage* src, PlaneImage* dst, u8 alpha);
i32 imgCvt_0601_0201(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0601_0204(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0601_0302(const PlaneImage* src, PlaneImage* dst, u8 alpha);
i32 imgCvt_0601_0305(const PlaneImage* src, PlaneImage* dst, u8 alpha);
i32 imgCvt_0801_0201(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0801_0302(const PlaneImage* src, PlaneImage* dst, u8 alpha);
i32 imgCvt_0801_0305(const PlaneImage* src, PlaneImage* dst, u8 alpha);
i32 imgCvt_0802_0201(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0802_0302(const PlaneImage* src, PlaneImage* dst, u8 alpha);
i32 imgCvt_0802_0305(const PlaneImage* src, PlaneImage* dst, u8 alpha);
i32 imgCvt_0802_0204(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0605_0201(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0605_0204(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0803_0302(const PlaneImage* src, PlaneImage* dst, u8 alpha);
i32 imgCvt_0803_0305(const PlaneImage* src, PlaneImage* dst, u8 alpha);

i32 imgCvtBand_0501_0201(const ImageBandTask* task);
i32 imgCvtBand_0601_0201(const ImageBandTask* task);
i32 imgCvtBand_0601_0204(const ImageBandTask* task);
i32 imgCvtBand_0601_0302(const ImageBandTask* task);
i32 imgCvtBand_0601_0305(const ImageBandTask* task);
i32 imgCvtBand_0801_0201(const ImageBandTask* task);
i32 imgCvtBand_0801_0302(const ImageBandTask* task);
i32 imgCvtBand_0801_0305(const ImageBandTask* task);
i32 imgCvtBand_0802_0201(const ImageBandTask* task);
i32 imgCvtBand_0802_0302(const ImageBandTask* task);
i32 imgCvtBand_0802_0305(const ImageBandTask* task);
i32 imgCvtBand_0802_0204(const ImageBandTask* task);
i32 imgCvtBand_0803_0302(const ImageBandTask* task);
i32 imgCvtBand_0803_0305(const ImageBandTask* task);

// ---- Colour to YUV: luma of every pixel, chroma from the top-left pixel of each
// pair or 2x2 block, for whole pairs and blocks only.

i32 imgCvt_0201_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0305_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0502(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0502(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0503(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0503(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0504(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0504(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0603(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0603(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0608(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0801(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0801(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0302_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0305_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0302_0801(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0305_0801(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0302_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0305_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0302_0803(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0305_0803(const PlaneImage* src, PlaneImage* dst);

i32 imgCvtBand_0201_0601(const ImageBandTask* task);
i32 imgCvtBand_0204_0601(const ImageBandTask* task);
i32 imgCvtBand_0201_0501(const ImageBandTask* task);
i32 imgCvtBand_0201_0801(const ImageBandTask* task);
i32 imgCvtBand_0201_0802(const ImageBandTask* task);
i32 imgCvtBand_0302_0802(const ImageBandTask* task);
i32 imgCvtBand_0305_0802(const ImageBandTask* task);
i32 imgCvtBand_0302_0801(const ImageBandTask* task);
i32 imgCvtBand_0305_0801(const ImageBandTask* task);
i32 imgCvtBand_0302_0601(const ImageBandTask* task);
i32 imgCvtBand_0305_0601(const ImageBandTask* task);
i32 imgCvtBand_0302_0803(const ImageBandTask* task);
i32 imgCvtBand_0305_0803(const ImageBandTask* task);

// ---- Colour to colour: 5-6-5 words, A,R,G,B, byte reversal, four to three bytes.
// imgCvt_0204_0201 reverses the bytes of either three-byte order.

i32 imgCvt_0201_0101(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0101(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0105(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0105(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0201_0304(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0304(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0204_0201(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0305_0201(const PlaneImage* src, PlaneImage* dst);

// ---- Between YUV layouts: samples moved, chroma taken from the top-left pixel of
// each destination pair or block, repeated where the destination has more.

i32 imgCvt_0501_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0601_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0801_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0801_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0401_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0802_0401(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0801_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0802_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0501_0801(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0602_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0602_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0602_0801(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0602_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0602_0803(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0603_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0603_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0603_0801(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0603_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0603_0803(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0604_0501(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0604_0601(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0604_0801(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0604_0802(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0604_0803(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0605_0802(const PlaneImage* src, PlaneImage* dst);

i32 imgCvtBand_0601_0501(const ImageBandTask* task);
i32 imgCvtBand_0801_0601(const ImageBandTask* task);
i32 imgCvtBand_0602_0501(const ImageBandTask* task);
i32 imgCvtBand_0602_0601(const ImageBandTask* task);
i32 imgCvtBand_0602_0801(const ImageBandTask* task);
i32 imgCvtBand_0602_0802(const ImageBandTask* task);
i32 imgCvtBand_0602_0803(const ImageBandTask* task);
i32 imgCvtBand_0603_0501(const ImageBandTask* task);
i32 imgCvtBand_0603_0601(const ImageBandTask* task);
i32 imgCvtBand_0603_0801(const ImageBandTask* task);
i32 imgCvtBand_0603_0802(const ImageBandTask* task);
i32 imgCvtBand_0603_0803(const ImageBandTask* task);
i32 imgCvtBand_0604_0501(const ImageBandTask* task);
i32 imgCvtBand_0604_0601(const ImageBandTask* task);
i32 imgCvtBand_0604_0801(const ImageBandTask* task);
i32 imgCvtBand_0604_0802(const ImageBandTask* task);
i32 imgCvtBand_0604_0803(const ImageBandTask* task);

// ---- quarter-size chroma (0x805: V,U pairs, one for each 4x4 block, in the
// first height / 4 rows of a plane shaped as the 0x802 chroma plane). Width
// and height must be multiples of 4; both can run in place on one buffer.
i32 imgCvt_0802_0805(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0802_0805_NoFill(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0805_0802(const PlaneImage* src, PlaneImage* dst);

// ---- raw contiguous buffers (no records, no pitches)

// 0x501 rows (2 x width bytes) to Y, U, V planes back to back.
i32 imgPacked422ToPlanar(const u8* src, u8* dst, i32 width, i32 height);
// 0x601 planes back to back to Y and U,V pairs.
i32 imgPlanarToSemiPlanarUV(const u8* src, u8* dst, i64 width, i64 height);
// 0x501 rows to Y and the chroma bytes in their order (U,V pairs).
i32 imgPacked422ToSemiPlanarUV(const u8* src, u8* dst, i32 width, i32 height);
// Reverses the three bytes of each of width x height pixels.
i32 imgSwapRedBlue24(const u8* src, u8* dst, i64 width, i64 height);

// ---- dispatcher: the pair's kernel; -1 null, -2 a pair it does not convert.
i32 imgConvert(const PlaneImage* src, PlaneImage* dst, u8 alpha);

// ---- hue, saturation and lightness bytes (H, S, L; hue circle of 256 steps,
// red 0, green 85, blue 170; grey gives H 170, S 0).
extern const u16 HlsReciprocalTable[256];
void imgRgbToHlsPixel(u32 b, u32 g, u32 r, u8* out);
void imgRgbToHls8(const u8* in, u8* out);
void imgRgbToHls8Planar(u8* out, const u8* b, const u8* g, const u8* r);
// Results 0, -1 null, -2 width or height below 3.
i32 imgRgbToHls(const u8* src, u8* dst, i32 height, i32 width, i32 srcPitch, i32 dstPitch);
i32 imgRgb565ToHls(const u16* src, u8* dst, i32 height, i32 width, i32 srcPitch, i32 dstPitch);
i32 imgBgr565ToHls(const u16* src, u8* dst, i32 height, i32 width, i32 srcPitch, i32 dstPitch);
i32 imgYuv420ToHls(const u8* y, const u8* u, const u8* v, i32 width, i32 height, u8* dst,
                   i32 yPitch, i32 chromaPitch, i32 dstPitch);

// ---- two-plane 4:2:0 geometry (rows taken as pitch-wide, whole blocks only)

// mode 1 a quarter turn clockwise, 3 counter-clockwise, others a half turn.
void imgRotateSemiPlanar(const PlaneImage* src, PlaneImage* dst, i32 mode);
// 0, -1 null, -2 a source that is not 0x802. Source and destination differ.
i32 imgMirrorSemiPlanar(const PlaneImage* src, PlaneImage* dst);
i32 imgFlipSemiPlanar(const PlaneImage* src, PlaneImage* dst);

// n accumulators 160 bytes apart to bytes: clamp((v - 256) / (m - 1), 0, 255);
// nothing written when m <= 1.
void imgNormaliseAccumulators(const i64* first, u8* out, i64 n, i64 m);

// ---- band-parallel conversion on a private pool of 4 threads

typedef i32 (*ConvertBandFn)(const ImageBandTask* task);

enum { CVT_BAND_PAIRS = 46 };

struct ThreadPool;
struct ConvertParallelCtx {
    ThreadPool* pool;
    u32 ownsCpus;  // 1: the context switched processors online and owns the pool
    i32 bands;     // bands per conversion: 4 x the pool's threads
    ConvertBandFn wrappers[CVT_BAND_PAIRS];
};

// Index of the records' format pair among the band pairs, or -1.
i32 imgConvertPairIndex(const PlaneImage* src, const PlaneImage* dst);
// Null when the pool or the context cannot be made (nothing is left behind).
ConvertParallelCtx* imgConvertParallelInit(MemMgr mgr);
// 0 when every band converted; -1 null, -2 a pair without a band wrapper;
// otherwise the first failing band's result (all bands are waited for). A
// band the pool cannot take runs on the calling thread. alpha may be null.
i32 imgConvertParallel(ConvertParallelCtx* ctx, const PlaneImage* src, PlaneImage* dst,
                       const u8* alpha);
// 0; -1 null; -6 when the pool cannot be destroyed (the context stays).
i32 imgConvertParallelUninit(MemMgr mgr, ConvertParallelCtx* ctx);

// ---- masked tone and chroma adjustment of a two-plane 4:2:0 frame, in place

// Luma rows lumaPitch apart from data; the chroma pairs from data + width x
// height, rows chromaPitch apart.
struct ToneFrame {
    i32 width;
    i32 height;
    i32 unused0;
    i32 unused1;
    i32 lumaPitch;
    i32 chromaPitch;
    u8 reserved[8];
    u8* data;
};

// Under two rows of weights (the second maskPitch bytes after the first, used
// for every row pair) each 2x2 block's luma moves toward toneTable (entries
// 0..255) and its pair's first byte away from 128, its second toward 128.
// An odd last row or column is left as it is. Both return 0 and give the
// same bytes; the first runs 8 pairs at a time on vector lanes.
i32 imgMaskedToneAdjust(ToneFrame* frame, const u8* weights, i64 maskPitch, const i32* toneTable,
                        i64 strength);
i32 imgMaskedToneAdjustScalar(ToneFrame* frame, const u8* weights, i64 maskPitch,
                              const i32* toneTable, i64 strength);
