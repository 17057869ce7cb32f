// SizePlan: the preview size, the block sizes and the working rectangles of
// the canvas placement. HintState: a held hint (kept, never set).
#pragma once

#include "modparams.h"
#include "pln_types.h"

struct SizePlan {
    MemMgr mgr;
    i32 trackWidth;
    i32 trackHeight;
    i32 direction;       // start code; the hand-over stores the current one
    i32 minPasteHeight;  // (height / 40) * 16
    i32 minPasteWidth;   // (width / 40) * 16
    i32 seamCapX;        // twice the largest seam half-width, sweeps along x
    i32 seamCapY;        // the same along y
    i32 bandX;           // seam band width a placement narrows to
    i32 bandY;
    IRect workSrc;
    IRect workDst;
    IRect lastPaste;
};

struct HintState {
    MemMgr mgr;
    MemMgr mgr2;
    i32 marker[2];  // -1
    i64 held;       // 0 = none
    i32 heldFrame;
};

int sizePlanInit(SizePlan* sizes, const PlnModuleParams* params);
int sizePlanFree(SizePlan** sizes);
int hintStateInit(HintState* hints, const PlnModuleParams* params);
int hintStateFree(HintState** hints);
