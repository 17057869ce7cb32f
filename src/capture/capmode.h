// Full-resolution capture mode and the conversion of the stitched result
// into the caller's frame format.
#pragma once

#include "pln_types.h"

struct PlnEngine;

// One frame of the capture mode to the stitch engine at the current guide
// position (the first at (0, 0)). 0 when the sweep has ended or runs outside
// the capture mode (nothing kept), and when the frame is not kept by the
// hand-over (the stitch engine's planned frames are all there, it stopped
// taking frames, or the hand-over failed); 2 for a frame that does not match
// the frames planned at PLN_Init. Only a kept frame is counted.
int capCaptureFrame(PlnEngine* ctx, const PlaneImage* frame);

// Two-plane 4:2:0 with (V, U) pairs into packed 4:2:2 (Y0, U, Y1, V) over the
// smaller of the two widths and heights; both rows of a pair take the same
// chroma row. 0, or 2 for a missing plane or pitch too small for the rows.
int cvtSemiPlanarToPacked422(const PlaneImage* src, PlaneImage* dst);

// The stitched two-plane result in the format the frames were handed over in
// (format 0, 0x801 and 0x802 keep it as it is): *out is the stitch engine's
// image or converted, whose pixels are on the default heap. 0; 3 for a format
// without a conversion; imgSetup's code; 2 for a failed conversion. *out is
// null on every failure.
int capConvertResult(const PlaneImage* stitched, u32 format, PlaneImage* converted,
                     PlaneImage** out);
