// The block that PLN_Init hands to the four guidance modules, and their
// creation on the slices of the caller's working block.
#pragma once

#include "pln_types.h"

struct MosaicPlan;
struct GuideState;
struct SizePlan;
struct HintState;

enum { MOD_A = 0, MOD_B, MOD_C, MOD_D, MOD_COUNT };

struct ModuleSlice {
    u8* base;  // null without a working block
    i32 size;
};

struct PlnModuleParams {
    i32 axis;   // 2 along x, 3 along y
    u32 flags;  // the engine's flag word
    ModuleSlice slice[MOD_COUNT];
    i32 startCode;    // first direction, -1 when not chosen
    u32 imageFormat;  // previewFormat
    i32 trackWidth;
    i32 trackHeight;
    float scale;      // bar pixels per tracking pixel
    i32 orientation;  // always 0
};

// The first direction of a sweep by the side bits 0x10 / 0x20 and the axis.
i32 modStartCode(u32 flags, i32 axis);

// Creates MosaicPlan, GuideState, SizePlan and HintState in that order, each
// on its own manager over its slice (the default heap for a null slice).
// 0; 2 for missing arguments or an odd tracking size; 4 when a manager or a
// record cannot be had; or a module init's code. On failure nothing that this
// call made is left and the slots stay as they were.
int engCreateModules(const PlnModuleParams* params, i32 frames, const i32 step[2], MosaicPlan** a,
                     GuideState** b, SizePlan** c, HintState** d);
