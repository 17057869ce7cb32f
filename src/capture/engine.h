// PlnEngine: the capture engine's context, the handle the application holds.
#pragma once

#include "pln_types.h"
#include "threadpool.h"

struct MosaicPlan;
struct GuideState;
struct SizePlan;
struct HintState;
struct SweepHandle;

struct PlnEngine {
    MemMgr mgr;       // the context's manager; null: the default heap
    u8* stitchBlock;  // the stitch engine's share of the working block
    SweepHandle* sweep;
    MosaicPlan* mosaic;  // the four modules; null after the finish
    GuideState* guide;
    SizePlan* sizePlan;
    HintState* hints;
    PlaneImage* thumbOut;  // output 1: barCanvas or thumbImage
    IRect barRect;         // output 2
    IPoint position;       // output 3, bar pixels
    IPoint prevPosition;   // when the side was last examined
    IPoint target;         // output 4, capture mode
    IPoint lastTarget;
    i32 frameQuad[8];       // output 5
    PlaneImage* resultOut;  // output 7
    i32 side;               // -1 until chosen, then 0 or 1
    i32 progress;           // percent
    i32 axis;               // 2 along x, 3 along y
    u32 flags;              // the flag word
    i64 running;            // 1 while the sweep takes input
    i64 previewActive;      // 1 until the finish
    i32 trackWidth;
    i32 trackHeight;
    i32 shiftLimitX;  // trackWidth / 10
    i32 shiftLimitY;  // trackHeight / 10
    i32 frameCount;
    float focalX;  // tracking pixels
    float focalY;
    float canvasScale;  // bar pixels per tracking pixel
    float fullScale;    // full-resolution pixels per tracking pixel
    float startX;       // start of the sweep from the bar's centre
    float startY;
    PlaneImage frameBarImage;  // bar length in tracking pixels; no pixels
    PlaneImage previewBarImage;
    PlaneImage barImage;
    PlaneImage barWorkImage;
    PlaneImage barCanvas;  // coverage mask in plane 3
    i64 maskBytes;         // size of the mask's block
    PlaneImage thumbImage;
    PlaneImage resultImage;  // pixels on the default heap
    IRect coverRect;
    IRect frameRect;
    float insetRatio;
    i32 flipDistance;
    i64 finished;
    i64 finishCode;  // the finish's code, repeated by a later finish
    i64 rebase;
    ThreadPool* pool;  // the preview tracker's workers
    u32 frameFormat;   // the caller's images, as PLN_Init was given them
    i32 frameWidth;
    i32 frameHeight;
    u32 previewFormat;
    i32 previewWidth;
    i32 previewHeight;
};

// ctx zeroed; copy is PLN_Init's rescaled copy (mode already the flag word,
// preview size the tracking size). 0, 2 or a code of engSetupImages.
int engInit(PlnEngine* ctx, const PlnInitParam* copy, MemMgr mgr);

// layout 0 for a sweep along x, 2 along y. 0, 2 or a code of imgSetup.
int engSetupImages(PlaneImage* frameBarImage, u32 frameFormat, PlaneImage* previewBarImage,
                   PlaneImage* barImage, PlaneImage* barWorkImage, PlaneImage* barCanvas,
                   u32 previewFormat, i32 trackWidth, i32 trackHeight, i32 barLength, i32 barHeight,
                   i32 layout, const u8* fill, float* canvasScaleOut, MemMgr mgr);

// Sizes of the progress-bar images for a tracking size, the bar length in
// tracking pixels and the even bar height (layout as for engSetupImages).
struct EngBarGeometry {
    float scale;  // bar pixels per tracking pixel
    i32 barW, barH;
    i32 frameBarW, frameBarH;
    i32 previewW, previewH;
};
int engBarGeometry(i32 trackWidth, i32 trackHeight, i32 barLength, i32 barHeight, i32 layout,
                   EngBarGeometry* out);

// Full-resolution pixels per tracking pixel, and the bar length in tracking
// pixels for a result length.
float engFullScale(i32 frameWidth, i32 frameHeight, i32 trackWidth, i32 trackHeight);
i32 engBarLength(i32 resultLength, float fullScale);

// Bytes the context's manager holds for the images engInit sets up (with the
// record and the thread pool), and what the thumbnail adds to them while the
// sweep runs. copy as for engInit. 0, or 2 for sizes engInit refuses.
int engImageBytes(const PlnInitParam* copy, i64* initBytes, i64* runBytes);

// Moves the start of a both-sides sweep to the chosen side (0 or 1).
int engSetStartSide(PlnEngine* ctx, i32 side);

// Frees every module that exists and clears its slot; 2 when a, b or c is null.
int engFreeModules(MosaicPlan** a, GuideState** b, SizePlan** c, HintState** d);
// Thread pool and images; the first failing release code, else 0.
int engFreeParts(PlnEngine* ctx);
// The parts, the record and its manager; *handle becomes null.
int engFree(PlnEngine** handle);

// Ends the sweep's input and hands the current side's pending frame over. 0 / 2.
int engCloseSweep(PlnEngine* ctx);

// Rounds to an even number towards zero.
inline i32 engEven(i32 v) { return v - v % 2; }
