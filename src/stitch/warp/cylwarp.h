// Inverse warp of a stored two-plane frame onto the panorama cylinder in
// Q12 fixed point: exact mapping at the nodes of a coarse grid, linear
// between them; bilinear luma, chroma from the nearest source 2x2 block.
#pragma once

#include "bitmask.h"
#include "pln_thread.h"
#include "pln_types.h"
#include "stitch/core/sweep.h"

// One slice of block rows of a warp.
struct CylWarpSlice {
    u32 index;
    ThreadId thread;
    SyncEvent* done;
    const i32* srcNodes;  // (u, v) in Q12 source pixels
    const i32* dstNodes;  // (x, y) footprint-relative pixels
    i32 nodeCols;
    i32 nodeRows;
    i32 k;
    const EdgeTable* footprint;
    i32 rowBegin;
    i32 rowEnd;
    i32 colBegin;
    i32 colEnd;
    const PlaneImage* src;
    PlaneImage* dst;
    BitMask* mask;
};

// Block sizing for the composite step: the bytes the output block of a
// footprint rect needs.
u64 cylWarpBlockSize(const IRect* footprint, u32 format);

// Warps frame `index` of core onto its footprint in canvas. block receives
// the output image header and pixels (see cylWarpBlockSize), *holder its
// mask. 0; 2 for bad arguments; the code of imgBlankWithMask; 4 without memory.
int warpCylindrical(void* block, BitMask** holder, const PlaneImage* src, SweepFrameRec* frame,
                    SweepCanvas* canvas, i32 index);
// The variant whose angle runs along the rows; frames with a seam-guide map
// mix their two rotations per node.
int warpCylindricalEx(void* block, BitMask** holder, const PlaneImage* src, SweepFrameRec* frame,
                      SweepCanvas* canvas, i32 index);

void* cylWarpWorker(void* slice);

// One node of the blended mapping: out and second hold (u, v, Fs) with Fs on
// entry; config[2] is F and config[1] receives 4096 * t. mix may be null.
void cylMapPoint(i32 out[3], i32 second[3], i32 config[3], i32 a, i32 t, const i32 rot[9],
                 const i32* mix, double weight);
