// Local alignment of a warped frame to the panorama inside their overlap:
// dense flow in both directions, forward-backward consistency weights, a
// smooth field fitted on a coarse grid, spread over the whole frame with a
// fade towards its far side, and a bilinear remap of the frame through it.
#pragma once

#include "bitmask.h"
#include "lockpool.h"
#include "pln_thread.h"
#include "pln_types.h"

// Where the new frame lies relative to the canvas region it is aligned with.
enum {
    FLOW_DIR_RIGHT = 0,
    FLOW_DIR_LEFT = 1,
    FLOW_DIR_BELOW = 2,
    FLOW_DIR_ABOVE = 3,
};

// One slice of output rows of a remap.
struct RemapSlice {
    u32 index;
    ThreadId thread;
    SyncEvent* done;
    i32 height;
    i32 width;
    i32 flowStride;  // floats per flow row
    const float* flowX;
    const float* flowY;
    IRect outRect;
    i32 rowBegin;
    i32 rowEnd;  // exclusive
    i32 colBegin;
    i32 colEnd;
    const PlaneImage* src;
    const BitMask* srcMask;
    const i32* spans;  // first and last set column per source row, (-1, -1) for none
    PlaneImage* out;
    BitMask* outMask;
};

// Aligns frame (0x801 / 0x802, with frameMask of its size) to canvas (0x801,
// 0x802 or 0x701, with canvasMask) over the overlap given as rectA in canvas
// coordinates and rectB in frame coordinates (the same size). On success the
// frame's pixels and mask are replaced by the remapped ones. 0 (also for an
// overlap too small for a flow level); 2 for bad arguments or when the valid
// parts of the overlap do not meet; 3 for an unsupported format; 4 without
// memory; the code of a failed grid fit or of the remap. On every failure the
// frame and its mask are left as they were and one warning is logged.
int flowAlignOverlap(LockedPool* pool, i32 direction, u64 vertical, const PlaneImage* canvas,
                     PlaneImage* frame, const BitMask* canvasMask, BitMask* frameMask, IRect rectA,
                     IRect rectB);

// Resamples src (0x801, 0x802 or 0x701) through the flow into a blank image
// of the same format laid out in block (see flowRemapBlockSize); *holder
// receives its mask. Output pixel (x, y) reads src at (x + flowX, y + flowY),
// bilinear with 8-bit fractions, only where the position and its right and
// lower neighbours lie inside the source mask's row spans; chroma comes from
// the source's 2 x 2 block. Rows run in up to `slices` slices, all but the
// last on their own threads. 0; 2 for bad arguments; 3 for another format or
// an output rect whose size is not (width, height); the code of
// imgBlankWithMask; 4 without memory.
int remapByFlow(LockedPool* pool, const PlaneImage* src, const BitMask* srcMask,
                const IRect* outRect, i32 height, i32 width, i32 flowStride, const float* flowX,
                const float* flowY, i32 slices, void* block, BitMask** holder);

// Slice body; signals the slice's event at the end.
void* remapByFlowWorker(void* slice);

// One output row of a remap over columns [x0, x1): source luma (and, for a
// two-plane source, chroma), its row spans, the flow of the row and where
// written pixels go. outUV is null for a luma-only source or an odd row.
struct RemapRow {
    i32 y;
    const float* flowX;
    const float* flowY;
    const PlaneImage* src;
    const i32* spans;
    u8* outY;
    u8* outUV;
    i32 outWidth;
    u8* outMask;  // the row's mask bits
};
// The per-pixel rule and the vector form that writes the same bytes.
void remapRowScalar(const RemapRow* r, i32 x0, i32 x1);
void remapRowVector(const RemapRow* r, i32 x0, i32 x1);

// Bytes of the output block of a w x h remap in format; 0 for a bad size or format.
u64 flowRemapBlockSize(i32 w, i32 h, u32 format);

// Pyramid level of the flow for a w x h overlap; negative when it is too small.
i32 flowAlignLevel(i32 w, i32 h);
