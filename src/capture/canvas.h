// Preview canvases: the low-resolution picture of each side of the sweep,
// built from the kept previews.
#pragma once

#include "pln_types.h"
#include "threadpool.h"

struct MosaicPlan;
struct PlnEngine;
struct SweepHandle;

enum {
    CANVAS_GAP = 0x7104,       // the preview would leave a gap in the canvas
    CANVAS_COVERED = 0x7106,   // the band lies on the covered side
    CANVAS_BAD_RECT = 0x7107,  // inconsistent rectangles or a paste too narrow
};

// Builds the canvases of the plan's current direction (both sides at the
// first frame of a both-sides sweep) and pastes the first preview; at the
// turn of a both-sides sweep flushes the finished side's pending frame.
// canvasGeometry gives the canvas length (its width along x, height along y).
// 0 / 2 (missing argument or a canvas that cannot be made) / imgPaste's code.
int canvasCreate(PlnEngine* engine, SweepHandle* sweep, MosaicPlan* plan, const PlaneImage* preview,
                 const PlaneImage* canvasGeometry, ThreadPool* pool);

// Band width n kept to its leading bits from 17 on (100 -> 96, 33 -> 32).
i32 canvasBandBits(i32 n);

// Narrows S to the band, aligns it, clips D to the canvas (length along the
// sweep) and checks the paste's extent across it. 0 / 0x7107.
int canvasCheckPlace(IRect* S, IRect* D, i32 band, i32 direction, i32 minExtent, i32 canvasLength,
                     i32 previewWidth, i32 previewHeight);

struct SizePlan;

// Cross-fades the band: directions 0 and 2 into the preview cropped to S,
// 1 and 3 into the canvas cropped to D. imgCrossFade's code.
int canvasScaleRegion(PlaneImage* canvas, const IRect* D, PlaneImage* preview, const IRect* S,
                      i32 direction, MemMgr mgr);

// Extends the band to the preview's edge away from the canvas's content and
// pastes it; S and D (canvas pixels) become the extended band, lastPasted the
// pasted destination. imgPaste's code.
int canvasPaste(const PlaneImage* preview, const IRect* acceptRect, IRect* S, PlaneImage* canvas,
                IRect* D, IRect* lastPasted, i32 direction);

// Places a kept preview into its side's canvas (the SizePlan's direction) and
// keeps the full-resolution frame pending (outside the capture mode).
// 0 / 2 / 0x7104 / 0x7106 / 0x7107 / a callee's code.
int canvasPlaceFrame(PlnEngine* engine, SizePlan* sizes, MosaicPlan* plan, PlaneImage* preview,
                     const IRect* acceptRect, const IPoint* displacement, const PlaneImage* frame,
                     ThreadPool* pool, float scale);
