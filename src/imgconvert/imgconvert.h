// Colour conversion between PlaneImage pixel formats: kernels named after the
// two format codes, their band wrappers and the raw-buffer converters.
//
// Results: 0 done, -1 a null pointer, -2 a refused format, pair or size.
// Nothing is written unless the call returns 0. The destination's width and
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
