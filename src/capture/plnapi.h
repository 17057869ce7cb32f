// Process-wide state of the exports, for the front end's own steps and tests.
#pragma once

#include "pln_thread.h"
#include "pln_types.h"

struct PlnEngine;

// The live engine, null when there is none.
PlnEngine* plnActiveEngine();
// The parallax threshold that the next engine hands to the stitch engine.
i32 plnParallaxThreshold();

// The fields of view of PLN_Init, in degrees: defaults for a value of (about)
// zero, radians converted, degrees kept. 2 when one reads as radians and the
// other as degrees.
int plnFieldsOfView(float* fovH, float* fovV);
// The preview size rescaled to the bar (the tracking size); 2 for an
// orientation other than 0, 90, 180, 270.
int plnTrackingSize(PlnInitParam* copy);
// 0 when the frame road can serve the rescaled copy (mode already the flag
// word): even frames outside the capture mode, a preview format the resize
// and the thumbnail take, a tracking height at which a 2-pixel shift is not
// too fast, and a tracking size no larger than the frames; 2 otherwise.
int plnRoadServes(const PlnInitParam* copy);
// The flag word of a capture mode.
u32 plnModeFlags(i32 mode);

// Name of the threshold file, read from the current directory.
extern const char kPlnThresholdFile[];
