// Seam stitch of two overlapping images: cost map with face protection,
// minimum-cost seam path and transition band, multi-band blend and the
// far-side fill.
#pragma once

#include "bitmask.h"
#include "face/face.h"
#include "lockpool.h"
#include "pln_types.h"
#include "stitch/core/sweep.h"

enum {
    SEAM_INVALID = 65535,   // cost of a cell outside one of the masks
    SEAM_FACE_COST = 1024,  // cost of a cell over a face
    SEAM_NO_POS = 0xFFFF,   // path row without a position
    SEAM_MIN_PATH = 34,     // usable path: at least this many elements
    SEAM_LEVELS = 3,
    SEAM_MAX_FACES = 20,
};

// Rows of each overlap column that the paste keeps from the other image.
struct SeamCopyTable {
    i32 firstColumn;
    i32 endColumn;
    u64* flags;   // per column: 1 when it has a range
    u32* ranges;  // per column: first row, end row (exclusive)
};

struct SeamStitchCtx {
    PlaneImage* imgA;
    PlaneImage* imgB;
    BitMask* maskA;
    BitMask* maskB;
    SweepCore* core;
    u16* path;
    IRect overlapA;
    IRect overlapB;
    i16* pyrA[SEAM_LEVELS];
    i16* pyrB[SEAM_LEVELS];
    i32* weightPyr[SEAM_LEVELS];
    u64 direction;
    i32 levels;
    i32 planeIndex;
    i32 bandWidth;
    i32 bandHeight;
    u64* bandMap;
    u32* bandSpans;  // two per band row: left, right
    i32 mapWidth;
    i32 mapHeight;
    i32 halfWidth;
    i32 reduceTaps[3];
    i32 expandTaps[5];
    i32 expandTapCount;
    u64 swapped;
    const FaceList* faceListA;
    const FaceList* faceListB;
    u64 faceMode;
    u32 frameIdxA;
    u32 frameIdxB;
};

#if defined(PLN_TEST_HOOKS)
// Test hooks: found sees each seam search's outcome before the blend (the
// context with its path, or none, and the run's overlap, rectA and rectB);
// facesOff builds every cost map without the face penalty. Null: none.
struct SeamTestHooks {
    void (*found)(const SeamStitchCtx* ctx, const IRect* overlap, const IRect* rectA,
                  const IRect* rectB, void* user);
    void* user;
    bool facesOff;
};
void seamSetTestHooks(const SeamTestHooks* hooks);
#endif

// Driver.
void seamStitchInit(SeamStitchCtx* ctx, SweepCore* core, PlaneImage* imgA, BitMask* maskA,
                    PlaneImage* imgB, BitMask* maskB, u64 swapped, const FaceList* facesA,
                    const FaceList* facesB, u32 frameIdxA, u32 frameIdxB);
// 0, 3 (format), 4 (memory) or a nonzero progress result.
int seamStitchRun(SeamStitchCtx* ctx, const IRect* overlap, const IRect* rectA, const IRect* rectB,
                  u64 direction, i32 pctStart, i32 pctEnd);
void seamStitchFree(SeamStitchCtx* ctx, LockedPool* pool);
int seamFind(SeamStitchCtx* ctx, i32 pctStart, i32 pctSeamEnd);
// Calls the core's progress function unless none is set or pct is 0 or 100.
int seamReport(const SeamStitchCtx* ctx, i32 pct);

// Cost map (mapWidth x mapHeight, handed in zeroed). 0, or 4 when a slice
// that could not run on its own thread could not run at all.
int seamCostMap(u16* map, SeamStitchCtx* ctx);

// One row of differences: n cells from column xa of rowA (row ya of maskA)
// and column xb of rowB. The vector row gives the reference row's values.
void seamDiffRowRef(u16* out, const u8* rowA, const BitMask* maskA, i32 xa, i32 ya, const u8* rowB,
                    const BitMask* maskB, i32 xb, i32 yb, i32 n);
void seamDiffRow(u16* out, const u8* rowA, const BitMask* maskA, i32 xa, i32 ya, const u8* rowB,
                 const BitMask* maskB, i32 xb, i32 yb, i32 n);

// Path, band and valid rectangle.
int seamDpPath(u16* map, SeamStitchCtx* ctx);
int seamBand(u16* map, SeamStitchCtx* ctx);
// Repair of a path (rows first to last) that runs straight through invalid cells.
void seamRepairPath(const u16* map, u16* path, i32 W, i32 first, i32 last);
IRect seamValidRect(const u16* map, u32 stride, const IRect* area, u64 mode);
IRect seamValidRectH(const u16* map, u32 stride, const IRect* area, i32 strips);
IRect seamValidRectV(const u16* map, u32 stride, const IRect* area, i32 strips);

// Multi-band blend, with the pixel access and far-side fill.
int seamBlendMultiBand(SeamStitchCtx* ctx, i32 pctStart, i32 pctEnd);
int mbPyramidAlloc(i16** pyr, SeamStitchCtx* ctx);
void mbPyramidsFree(SeamStitchCtx* ctx);
int mbReduceLevel(i16* dst, const i16* src, i32 w, i32 h, SeamStitchCtx* ctx);
int mbSubtractExpanded(i16* finer, const i16* coarser, i32 w, i32 h, SeamStitchCtx* ctx);
void seamCopyTableFree(LockedPool* pool, SeamCopyTable* table);
