// Registration of a new frame against one neighbour: overlap-grid detection,
// the face-side matcher, the per-level passes and the driver that chooses the
// level and fits the pair's relative rotation.
#pragma once

#include "lockpool.h"
#include "pln_types.h"
#include "stitch/register/matchlist.h"

struct SweepCore;
struct SweepFrameRec;

// Overlap regions of frames j and i at `level`, cut into 64-pixel grids kept
// in both records. With detect set, corners are found cell by cell (budget
// over frame i's cells) into two pool lists. 0; 4 no memory; 0x7002 fewer
// than `minimum` corners in a frame; a refused grid's code.
int pairOverlapFeatures(LockedPool* pool, SweepCore* core, i32 j, i32 i, i32 minimum, i32 unused0,
                        i32 budget, i32 level, i32 unused1, u64 keepGrids, u64 detect,
                        IPoint** cornersJ, i32* countJ, IPoint** cornersI, i32* countI,
                        void* unused2, void* unused3);

// Face-side matching: describes and matches both lists, screens by an offset
// window around the frames' displacement and keeps pairs away from the larger
// face (selector 1: frame j's, 2: frame i's), then fits. 0 with the list;
// 4 no memory or matcher failure; 0x7002 too few pairs.
int pairMatchDistMapFit(SweepCore* core, PairMatch** list, IPoint* cornersA, IPoint* cornersB,
                        i32* countA, i32* countB, const SweepFrameRec* recJ,
                        const SweepFrameRec* recI, const PlaneImage* greyA, const PlaneImage* greyB,
                        i32 level, i32* countOut, i32 j, i32 dx, i32 dy, i32 faceSelector,
                        u64 listFlag);

// Registers frame i against j on one pyramid level into frame i's match
// list for the direction. 0 (the list may be empty), 4 or 0x7002.
int pairRegisterLevel(const i32* j, i32 i, i32 level, u64 horizontal, LockedPool* pool,
                      SweepCore* core, u64 preWarp);

// Relative rotation of frames j and i from frame i's match list for the
// direction, into its relRot and pairResidual. 1 fitted, 0 prediction kept.
int pairRotation(SweepFrameRec* rec, i32 j, i32 i, i32 level, const i32 sizes[4], u64 horizontal,
                 LockedPool* pool, SweepCore* core);

// The one entry: registers frame i against j. 0, or 4 without memory for
// the copy block (then ok is 0 and nothing is written).
int pairRegister(SweepCore* core, i32 j, i32 i, u64 horizontal, PairMatchList* out,
                 PairMatchList* out2, double rotation[9], double* residual, u64* ok);

struct FaceList;

// Inner steps, open for tests.
// Frees a record's overlap grid and clears its fields.
void pairFreeGrid(LockedPool* pool, SweepFrameRec* rec);
// Overlap of frames j and i at `level` from their initial rotations: ri in
// frame i, rj in frame j ((x0, y0), (x1, y1), right and bottom exclusive),
// widened along the sweep on the same ring. 0 when frame i's region is empty.
int pairOverlapRegions(const SweepCore* core, i32 j, i32 i, i32 level, IPoint ri[2], IPoint rj[2]);
// City-block distance to the largest face's box and its far-side band (face
// orientations 2, 6, 7 and 3, 10, 11); a w x h i16 map, null otherwise.
i16* pairFaceDistanceMap(const FaceList* faces, i32 level, i32 w, i32 h, LockedPool* pool);
i32 pairMapDistance(const i16* map, i32 w, i32 h, i32 x, i32 y);
