// Where corners are looked for in a frame pair: adaptive detection over two
// halves, detection regions cut by faces, the face filter and the overlap grid.
#pragma once

#include "face/face.h"
#include "lockpool.h"
#include "pln_types.h"

struct SweepFrameRec;

// 0 both lists empty; 1 the largest face of a is strictly larger than b's; else 2.
int pairLargestFaces(const FaceList* a, const FaceList* b, i32* out);

// FAST corners over two halves (split 0: left/right, else top/bottom) of the
// region (or of the whole image without regionFlag), each half's threshold
// raised by 10 from 10 until at most cap corners remain. Corners relative to
// the region's origin, one pool block; null with count 0 when none or no memory.
// *status (when given) becomes 4 when corners were found but their block could
// not be had, else 0.
IPoint* pairDetectAdaptive(const PlaneImage* grey, i32 cap, i32* count, u64 split, u64 regionFlag,
                           IPoint p0, IPoint p1, LockedPool* pool, int* status = nullptr);

// Adaptive detection (cap 800) in a region cut by A's largest face or halved
// by B's orientation; corners in image coordinates.
IPoint* pairFaceRegion(const PlaneImage* grey, const FaceList* a, i32* count, u64 horizontal,
                       u64 useA, i32 useB, const FaceList* b, IPoint p0, IPoint p1, i32 level,
                       LockedPool* pool);

// Removes corners on and beside the faces; removed corners go to listA, those
// in the largest face's band (frame 0) also to listB. With fewer than 7 corners
// outside every face the list is left whole.
void pairFaceFilter(IPoint* corners, i32* count, IPoint* listA, i32* countA, IPoint* listB,
                    i32* countB, const FaceList* faces, i32 level, i32 width, i32 height,
                    u64 horizontal, i32 frameIndex, i32 flag0, i32 flag1);

// Overlap cut into 64-pixel cells (a last row under 33 pixels joins the one
// above). Arrays from the pool; into rec's grid fields when rec is given.
// 0; 2 regions of different extent across the sweep; 4 no memory.
int pairGridCuts(LockedPool* pool, u64 vertical, SweepFrameRec* rec, IPoint p0, IPoint p1,
                 IPoint q0, IPoint q1, IRect** cells, i32* cellCount, i32* cols, i32* rows,
                 i32** colCuts, i32** rowCuts);
