// The stitch engine's parameter block as the front end fills it at PLN_Init.
#pragma once

#include "pln_types.h"

struct PlnEngine;
struct WorkPlan;

struct SweepInitParams {
    u8* block;  // the stitch engine's share; null without a working block
    i32 blockSize;
    u64 vertical;  // 1 for a sweep along y
    float fovH;    // degrees
    float fovV;
    i32 frameWidth;
    i32 frameHeight;
    u32 workFormat;  // 0x801 or 0x802
    u64 config;
    i32 frames;  // planned kept frames
    u64 strict;
    u64 orientFlag;
    u64 mirrorFlag;
    i32 orientation;  // degrees
    i64 debugLevel;
    const char* debugFolder;
    i32 parallaxThreshold;
    i32 resultLength;
    i32 side;  // 0 both sides; +1 or -1 the sign of the offsets along a sweep to one side
};

// Sign of the offsets the front end hands over along a sweep to one side
// (the flags' side bits 0x30: 0x10 grows them, 0x20 lowers them); 0 otherwise.
i32 sweepSideOf(u32 flags);

// copy: PLN_Init's copy of the caller's block (fields of view in degrees).
void sweepFillParams(SweepInitParams* out, const PlnEngine* ctx, const PlnInitParam* copy,
                     const WorkPlan* plan, i32 parallaxThreshold, const char* debugFolder);
