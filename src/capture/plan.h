// Working-block plan: the frames to keep and how the caller's block is carved
// into the four module slices, the context's manager and the stitch block.
#pragma once

#include "pln_types.h"

// Gap between two slices and the offsets the layout keeps free.
enum {
    PLAN_SLICE_GAP = 256,
    PLAN_CONTEXT_OFFSET = 1024,  // the context's manager starts at S + 1024
    PLAN_CONTEXT_TAIL = 512,     // and ends 512 bytes before the block's end
    PLAN_HINT_SLICE = 13064,     // slice of module D
};

struct WorkPlan {
    i32 k;           // steps per side
    i32 n;           // reductions made
    i32 frames;      // planned frame count 2(k - n) + 1
    i32 step[2];     // distance between kept frames in bar pixels; one is 0
    i32 slice[4];    // sizes A, B, C, D
    i32 sliceSum;    // S
    i32 stitchMin;   // T
    i32 reserve;     // R
    i32 stitchSize;  // the stitch engine's block
};

// Inputs: the caller's block after the preview was rescaled to the bar
// (trackW x trackH). Sizes are checked by the caller: frame sides, the result
// length and the bar height at least 0 or 1 as PLN_Init requires.
struct PlanInput {
    i32 frameW, frameH;
    i32 trackW, trackH;
    i32 resultLength;
    i32 barHeight;
    u32 frameFormat;
    u32 flags;
    i32 orientation;
    i32 workSize;
    // What the context's manager holds beside the stitch block: the images
    // PLN_Init sets up with the record, and what the thumbnail adds while the
    // sweep runs.
    i64 contextBytes = 0;
    i64 contextRunBytes = 0;
};

// 0 with the plan; 2 when no frame count fits, for a bad orientation or for
// sizes the plan cannot divide by; 4 when it fits only after two or more
// reductions. Arithmetic runs in 64 bits; every size handed out fits 32.
// The block keeps at least 2 MB for the context, more when its images need
// it, and the reserve covers the images with what the thumbnail adds.
int planCompute(const PlanInput* in, WorkPlan* out);

// Offsets of the slices inside the block: A at 0, then a gap of 256 before
// each next one.
i64 planSliceOffset(const WorkPlan* plan, int module);
