// Display helpers of the exports: the full progress-bar rectangle and the
// mirroring of the outputs for a mirrored screen.
#pragma once

#include "pln_types.h"

struct PlnEngine;

// The outputs of PLN_Process that PLN_AdjustUI mirrors; each may be null.
struct PlnShownOutputs {
    PlaneImage** thumbnail;
    i32* rect;      // left, top, right, bottom
    i32* position;  // x, y
    i32* target;    // x, y
    i32* quad;      // top-left, top-right, bottom-left, bottom-right as (x, y)
    i32* side;
};

enum {
    DISP_MIRROR_H = 0x3001,  // all bits: left to right
    DISP_MIRROR_V = 0x3002,  // all bits: top to bottom
};

// {0, 0, width, height} of the engine's progress-bar image.
void dispFullBarRect(const PlnEngine* ctx, i32 rect[4]);

// Mirrors the outputs in place: horizontally when flags hold every bit of
// DISP_MIRROR_H, then vertically for DISP_MIRROR_V. A thumbnail that cannot
// be mirrored is left as it is.
void dispMirrorOutputs(const PlnEngine* ctx, u32 flags, const PlnShownOutputs* out);
