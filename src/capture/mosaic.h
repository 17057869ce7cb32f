// MosaicPlan: the frame plan, the sweep direction and the two side canvases.
#pragma once

#include "modparams.h"
#include "pln_types.h"

// A copy of a full-resolution frame waiting for the stitch engine, with its
// offset in full-resolution pixels.
struct PendingFrame {
    PlaneImage image;  // owns its pixels
    i32 offsetX;
    i32 offsetY;
};

struct MosaicSide {
    MemMgr mgr;          // the plan's manager
    i32 canvasState;     // direction the canvas is built for, -1 before
    PlaneImage* canvas;  // null until built
    i64 done;
    IRect srcRect;
    IRect dstRect;
    IPoint pos;  // placement position, tracking pixels
    PendingFrame pending;
    i32 slotIndex;
    i32 slotCount;  // 0 or 1
    i32 plannedCount;
    i32 plannedIndex;
    i32 capturedCount;
    IPoint* planned;  // plannedCount entries, bar pixels
};

enum { MOSAIC_SIDE_1 = 0, MOSAIC_SIDE_2 = 1 };

struct MosaicPlan {
    MemMgr mgr;
    i32 axis;
    u32 flags;
    i64 newSide;   // build the current direction's canvases first
    i64 switched;  // the both-sides sweep has turned
    i32 startDir;
    i32 curDir;
    i32 plannedFrames;  // 2k + 1
    i32 plannedIndex;
    i32 fedCount;
    i64 fed;
    i64 captured;
    i32 stepX;  // planned step, tracking pixels
    i32 stepY;
    i32 stillCount;
    MosaicSide side[2];
};

// step: planned distance between kept frames in bar pixels (one of the two 0).
// 0 / 2 (null argument; an axis other than 2 or 3 with planned positions) / 4.
int mosaicPlanInit(MosaicPlan* plan, const PlnModuleParams* params, i32 frames, const i32 step[2],
                   MemMgr mgr);
// Frees the canvases, tables, pending frames, the record and its manager;
// 2 for a null pointer; a null record is a no-op. *plan becomes null.
int mosaicPlanFree(MosaicPlan** plan);
