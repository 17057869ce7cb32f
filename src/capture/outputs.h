// The nine outputs of PLN_Process and the mapping of the step codes to its
// result code.
#pragma once

#include "pln_types.h"

struct PlnEngine;

// The hint or error code the application sees for a guidance code g and a
// finish code f.
int outResultCode(i64 g, i64 f);

// Fills every output that is not null, recomposing the thumbnail while the
// preview is active and the current frame lies on the bar, and returns
// outResultCode(g, f); 2 for a null context.
int outFillProcessOutputs(PlnEngine* ctx, i64 guidanceCode, i64 finishCode, PlaneImage** thumbnail,
                          i32 rect[4], i32 position[2], i32 target[2], i32 quad[8], i64* captureNow,
                          PlaneImage** result, i32* side, i32* progress);
