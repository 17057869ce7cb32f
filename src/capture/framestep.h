// The road of one preview frame: guidance, start side, bar position and the
// hand-over of a kept frame.
#pragma once

#include "pln_types.h"

struct PlnEngine;

// The guide's position and displacement stay within this many tracking
// pixels of the start, far beyond any sweep, so no sum of shifts wraps.
enum { ENG_POS_LIMIT = 1 << 20 };

// The guidance of one frame on image (tracking size). The guidance code.
int engFrameStep(PlnEngine* ctx, PlaneImage* image, i32 frameCount, i32 reserved, i32 posOut[2],
                 i64* takeOut, IRect* rectOut, i32* dirOut);

// Hands a kept frame to the stitch engine and places its preview. 0 / 2.
int engCaptureStep(PlnEngine* ctx, PlaneImage* image, const PlaneImage* frame, IRect* rect,
                   PlaneImage* frameBarImage, i32* progressOut);

// The preview at the tracking size into work: a copy of previewBar (the
// preview's resize into the bar, made first) where work has its format and
// even size, the preview's resize otherwise. 0 or the resize's (the copy's)
// code.
int engTrackingImage(const PlaneImage* preview, const PlaneImage* previewBar, PlaneImage* work,
                     MemMgr mgr);

// Resize, frame step, start side, position and hand-over of one checked
// preview (and frame). The guidance code for the outputs.
int engFrameRoad(PlnEngine* ctx, PlaneImage* frame, PlaneImage* preview);
