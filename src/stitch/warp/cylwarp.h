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

// Rotation field over a node grid: quaternions of R and M mixed per node by
// the seam-guide map (weight entry / cap of R) and smoothed by (I + lambda L)
// per component, one component per thread. nodes receives four doubles
// (w, x, y, z) per node, row-major. 0; 2 bad arguments; 4 without memory; or
// the first failing component's code.
int rotFieldBuildEx(LockedPool* pool, i32 width, i32 height, i32 nodeCols, i32 nodeRows,
                    i32 spacingX, i32 spacingY, i32 cap, double lambda, i32 mapWidth, i32 mapHeight,
                    i32 divisor, const i16* map, u64 orientFlag, u32 code, const double M[9],
                    const double R[9], double* nodes);
// Quaternion (w, x, y, z) of a rotation in single precision, as doubles.
void quatOfRotation(const double m[9], double q[4]);
// Row-major matrix of a quaternion taken in single precision, unnormalised.
void rotationOfQuat(const double q[4], double m[9]);
