// The front end's filling of the stitch engine's parameter block at PLN_Init.
#pragma once

#include "pln_types.h"
#include "stitch/core/sweep.h"

struct PlnEngine;
struct WorkPlan;

// Sign of the offsets the front end hands over along a sweep to one side
// (the flags' side bits 0x30: 0x10 grows them, 0x20 lowers them); 0 otherwise.
i32 sweepSideOf(u32 flags);

// copy: PLN_Init's copy of the caller's block (fields of view in degrees).
void sweepFillParams(SweepInitParams* out, const PlnEngine* ctx, const PlnInitParam* copy,
                     const WorkPlan* plan, i32 parallaxThreshold, const char* debugFolder);
