// The stitch engine: its handle, core and frame records, the capture grid,
// the projection kernels, frame intake and the worker thread.
#pragma once

#include <atomic>

#include "bitmask.h"
#include "lockpool.h"
#include "pln_thread.h"
#include "pln_types.h"
#include "stitch/register/matchlist.h"

struct FaceList;
// The parameter block the front end fills at PLN_Init.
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

enum {
    SWEEP_SLOTS = 30,       // frame slots of the core
    SWEEP_MAX_FRAMES = 29,  // planned frames the engine accepts
    SWEEP_GUIDES = 32,
    SWEEP_FACE_SLOT = 8,
};

// Stitch states shared by the caller's thread and the worker.
enum : u32 {
    SWEEP_CREATED = 0,
    SWEEP_STORING = 1,
    SWEEP_IDLE = 2,
    SWEEP_FINISH = 16,
    SWEEP_ENDED = 17,
    SWEEP_ABORT = 18,
};

enum { MIRROR_ROWS = 4097, MIRROR_FLIP = 4098 };

// Coarse grid of target directions: one ring round the horizon of the sweep
// and single targets above and below it.
struct CaptureGrid {
    float middleStep;
    float ringStep;
    float scale;
    i32 middleCount;
    i32 ringCount;
    i32 sideRings;  // also the middle ring's index
    i32 totalTargets;
    i32* counts;          // per ring
    float* steps;         // per ring
    float** angles;       // per ring, three floats per target
    float** vectors;      // per ring, three floats per target
    u8** flags;           // per ring, 0 untouched, 1 candidate, 2 visited
    i32 candCells[4][2];  // (target, ring)
};

// Rotation-push state of the grid, kept in the handle.
struct SweepPushRec {
    double candVec[4][3];
    i32 candCount;
    i32 selected;               // -1 none
    i32 cells[SWEEP_SLOTS][2];  // (target, ring) per kept frame
};

struct SweepFrameWork {
    double candVec[4][3];
    i32 candCount;
    i32 candCells[4][2];
    i32 target;
    i32 ring;
    Mat3 rot;  // re-oriented rotation
};

struct SweepFrameRec {
    PlaneImage** pyramid;
    PairMatchList matchHalf[2];
    PairMatchList extraMatches[2];
    i32 pairSizes[4];
    i32 rotQ12[9];
    i32 warpRotQ12[9];
    Mat3 relRot[2];
    double pairResidual[2];
    IRect pairOverlap[2][2];
    Mat3 warpRot;
    Mat3 rotFit;
    Mat3 initRot;
    FaceList* faces;
    i32 alignShift;
    double yaw;
    u64 pairFlag;
    i32* gridColCuts;
    i32* gridRowCuts;
    i32 gridCols;
    i32 gridRows;
    i32 gridCellSize[2];
    i32 gridSlots;
    i32 gridCells;
    IRect* gridCellRects;
};

struct FaceSlot {
    i32 count;
    IRect* rects;  // SWEEP_FACE_SLOT
    i32* codes;    // SWEEP_FACE_SLOT
};

struct SweepCore;

struct SweepCanvas {
    i32 circumference;
    double focal;
    IRect crop;
    IRect extents;
    EdgeTable* frameRects;    // SWEEP_SLOTS
    EdgeTable* frameRects2;   // SWEEP_SLOTS, only with the orientation flag
    EdgeTable** faceRegions;  // SWEEP_SLOTS arrays of face-region footprints
    i32* faceRegionCount;     // SWEEP_SLOTS
    FaceSlot* slots;          // SWEEP_SLOTS
    BitMask* pano;
    IRect panoRect;
    SweepCore* core;
};

struct SweepWorkerArgs {
    SweepCore* core;
    SyncEvent* doneEvent;
    SyncEvent* wakeEvent;
};

// The configuration sweepInit hands to sweepCoreCreate.
struct SweepConfig {
    LockedPool* pool;
    u32 format;
    i32 width;
    i32 height;
    i32 refWidth;
    i32 refHeight;
    u32 projectionSelector;
    u64 config;
};

// Fields grouped as the stages use them rather than packed by size.
struct SweepCore {  // NOLINT(clang-analyzer-optin.performance.Padding)
    LockedPool* pool;
    PlaneImage* panoImage;
    IRect finalCrop;
    SweepFrameRec* frames;
    u32 warpVariant;
    u32 projectionMode;
    u32 format;
    i32 width;
    i32 height;
    i32 refWidth;
    i32 refHeight;
    PlaneImage* frameImages[SWEEP_SLOTS];
    LockedPool* workPool;
    std::atomic<i32> frameCount;  // also set by the worker at its end
    i32 levelCount;
    i32 circumference;
    double focal;
    double focal2;
    double fovH;
    double fovV;
    i32 pushCounter;
    SweepFrameWork* frameWork;
    SweepPushRec* pushState;
    float lastRot[9];
    u64 planarFormat;
    // Set by the final stitch while the worker's seams may read them.
    std::atomic<void*> progressUser;
    std::atomic<int (*)(i32 percent, void* user)> progressFn;
    i32 regLevelFirst;
    i32 regLevelTop;
    u64 vertical;
    u64 notVertical;
    u64 anySkipped;
    u64 skipped[SWEEP_SLOTS];
    u64 strict;
    i32 composedCount;
    CaptureGrid grid;
    float refAngles[3];
    float unwrapAngles[3];
    ThreadId workerThread;
    SweepWorkerArgs* workerArgs;
    std::atomic<i32> workerError;
    void** warpSlots;  // SWEEP_SLOTS warped-frame blocks
    PlnMutex mutex;
    u64 mutexReady;
    std::atomic<u32> state;
    std::atomic<i32> registeredCount;
    std::atomic<i32> storedCount;
    Mat3 refRot;
    Mat3 pushRelRot;
    void* matchGraph;
    void* orbContext;
    i32 offsetJump;
    i32 offsetLimitHigh;
    i32 offsetLimitLow;
    void* faceDetector;
    void* faceAligner;
    SyncEvent* wakeEvent;
    SweepCanvas* canvas;
    u8* resultPlanes;
    i32 maxFrames;
    i32* guideFrame;
    i32 guideCount;
    i16** guideMaps;  // SWEEP_GUIDES
    i32* guideMax;
    i32* guideWidth;
    i32* guideHeight;
    i32 dropTable[SWEEP_SLOTS];
    i32 dropCount;
    i32 frameOffsets[SWEEP_SLOTS][2];
    void* seamCopyTable;
    u64 weightGainAOn;
    float weightGainA;
    u64 weightGainBOn;
    float weightGainB;
    u64 coarseGrid;
    double fieldSmoothness;
    i32 faceCode;
    u32 faceMode;
    u64 composeFlag;
    u64 regWeak;
    u64 regWeakChecked;
    u64 regSecondPass;
    u64 regRetry;
    u64 orientFlag;
    u32 rotationCode;
    u64 mirrorFlag;
    u32 mirrorMode;
    u64 remapFlag;
    u64 swapAxes;
    IRect referenceFace;
    i32 referenceFaceCode;
    u64 referenceFaceValid;
    i32 resultLength;
    i32 side;  // sign of the offsets of a sweep to one side; 0 both sides
    // Mask and size of each warped-frame block of warpSlots (the block
    // starts with the warped image).
    BitMask* warpMasks[SWEEP_SLOTS];
    i32 warpSizes[SWEEP_SLOTS];
};

typedef int (*SweepProgressFn)(i32 percent, void* user);

struct SweepHandle {
    SweepCore* core;
    SweepConfig configBlock;
    SweepPushRec pushState;
    i32 pushedCount;
    PlaneImage* resultImage;
    SweepProgressFn progressFn;
    void* progressUser;
    u64 vertical;
    float fovH;  // degrees
    float fovV;
    void* block;
    i32 blockSize;
    LockedPool* poolHandle;
    i32 maxFrames;
    u64 stopped;
};

// Engine interface (called under the front end's API mutex).
int sweepInit(SweepHandle** out, const SweepInitParams* params);
int sweepAddFrame(SweepHandle* h, const PlaneImage* frame, i32 x, i32 y);
// *result is the panorama, with 0, or 0x7002 / 0x7003 when frames were left
// out of it (one frame / several frames went in); or null with an error code
// (4 when memory ran short).
int sweepProcess(SweepHandle* h, PlaneImage** result);
void sweepUninit(SweepHandle** h);
int sweepNullProgress(i32 percent, void* user);

// Core and canvas.
int sweepCoreCreate(const SweepConfig* cfg, u64 vertical, i32 maxFrames, u64 strictValue,
                    u64 orientFlag, u64 mirrorFlag, i32 orientation, i32 resultLength,
                    SweepCore** out, double fovHDeg, double fovVDeg);
void sweepCoreFree(SweepCore** core);
void sweepCanvasFree(SweepCanvas** canvas);

// Capture grid and angle continuity.
int gridCreate(LockedPool* pool, u64 vertical, CaptureGrid* grid, float fovV, float fovH,
               float scale);
int gridUpdate(SweepPushRec* push, CaptureGrid* grid, int flag, const float angles[2],
               SweepCore* core);
void gridFree(LockedPool* pool, CaptureGrid* grid);
void sweepUnwrapAngles(SweepCore* core, const float angles[3], const float ref[3], float out[3]);
void guideReset(SweepCore* core);
void levelCount3072(i32* out, i32 width, i32 height);

// Projection kernels: state[0], state[1] receive x, y; state[2] is the scale S (Q12).
void projPointCylH(i32 state[3], const i32 ray[3], const i32 rot[9]);
void projPointCylV(i32 state[3], const i32 ray[3], const i32 rot[9]);
i32 isqrt64(u64 v);
int frameCopyToPool(PlaneImage** slot, const PlaneImage* src, LockedPool* pool);

// Frame intake.
int sweepPushRotation(SweepCore* core, u64 ref, const float rot[9], u64* accepted, i32* pushed,
                      SweepPushRec* push);
int sweepCoreAddFrame(SweepCore* core, const PlaneImage* frame, const float rot[9],
                      const i32 offsets[2], i32 n);
int sweepDropLastFrame(SweepCore* core, i32* n);
int imgMirrorNv(PlaneImage* img, const IRect* rect, u32 mode, LockedPool* pool);

// Worker thread and final stitch.
void* sweepWorker(void* args);
int sweepStopWorker(SweepCore* core);
// The final stitch: result holds the panorama with 0, 0x7002 or 0x7003
// (frames skipped, or lost to a worker error, were left out), or holds no
// image with a non-zero error code.
int sweepCoreStitch(SweepCore* core, PlaneImage* result, SweepProgressFn progress, void* user);
