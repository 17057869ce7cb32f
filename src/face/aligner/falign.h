// Face aligner: 226 landmarks, roll, pose and face boxes for face rectangles.
#pragma once

#include "pln_types.h"
#include "threadpool.h"
#include "tqnn/tqnn.h"

enum {
    FA_CONTEXTS = 10,
    FA_POINTS = 226,
    FA_PATCH = 64,
    FA_INIT_POINTS = 29,
    FA_SUBSET = 95,       // points of the pose subset
    FA_POINT_BUF = 452,   // floats in one point buffer (226 x, y pairs)
    FA_POINT_SLOTS = 15,  // point buffers carved from one block
    FA_WORK_IMAGES = 8,
};

// Result codes of the aligner (besides 0 and 2).
enum {
    FA_ERR_CREATE = 1,
    FA_ERR_NOMEM = 4,
    FA_ERR_IMAGE = 0xF007,  // null image or unsupported pixel format
    FA_NO_RESULT = 0xF008,  // no result for a face slot, or the face was dropped
};

// Work images of a context, in their order.
enum {
    FA_IMG_FINE = 0,
    FA_IMG_ROTATE = 1,
    FA_IMG_INITIAL = 6,
};

// A face rectangle in image pixels.
struct FaceRect {
    i32 x;
    i32 y;
    i32 width;
    i32 height;
};

// The faces to align: rectangles and orientation codes (1..12).
struct FaceRectList {
    FaceRect* rects;
    i32 count;
    i32* orientations;
};

// The image to align on; only its first plane is read.
struct CompactImage {
    u32 format;
    const u8* data;
    i32 width;
    i32 height;
    i32 pitch;  // bytes
};

// One face slot of the result: 697 words.
struct FaceAlignResult {
    float roll;  // degrees
    float yaw;
    float pitch;
    u32 untouched;  // never written
    i32 status;     // 0 kept, FA_NO_RESULT, or the code of a failed step
    u32 reserved[2];
    u32 pointWords[FA_POINTS];
    float points[FA_POINT_BUF];  // x, y in image pixels
    i32 box[4];                  // left, top, right, bottom
    float corners[8];            // turned box: top-left, top-right, bottom-left, bottom-right
};
static_assert(sizeof(FaceAlignResult) == 697 * 4, "result slot is 697 words");

// A grey (or wider) image whose pixels follow the record in its block.
struct WorkImage {
    i32 width;
    i32 height;
    u8* pixels;
};

// One face context; zeroed when made.
struct FaceAlignCtx {
    u32 patchSize;   // 64
    u32 pointCount;  // 226
    u32 tracking;    // a tracked face is held (mode 1)
    float confidence;
    float patchRoll;   // radians
    float patchScale;  // patch size / box side
    i32 box[4];        // x, y, side, side
    WorkImage* images[FA_WORK_IMAGES];
    const float* poseVectors;  // three vectors of 190 floats

    float* pointBlock;  // FA_POINT_SLOTS buffers of FA_POINT_BUF floats
    float* imagePts;    // image space
    float* patchPts;    // patch space
    float* derolledPts;
    float* history[3];  // newest first
    float* netOut;      // network output (two slots)
    float* subset[2];   // pose subset and its mirror
    float* scratch[5];

    float* transform;  // patch transform, 2x3
    float rollDeg, yaw, pitch;
    float prevRollDeg, prevYaw, prevPitch;
    u32 confirmCount;
    u32 failCount;

    i32 prevBox[4];  // tracked box of the previous face; cleared by the initial shape
    float relSide;   // box side / smaller image side
    i32 imageWidth, imageHeight;
    i32 orientation;  // folded, 1..4
    u32 largePose;
    u32 valid;

    i32 trackMode;
    u32 layoutArg;
    u32 pointWords[FA_POINTS];  // always 0
    float resultPts[FA_POINT_BUF];
    u32 reserved[2];  // always 0

    PST_TQNNNETCL netA;
    PST_TQNNNETCL netB;
    TQNETINFERINF bindA;
    TQNETINFERINF bindB;
};

struct FaceAlignHandle {
    FaceAlignCtx** ctx;
    ThreadPool* pool;
};

// ---- Interface and process ----
// 0 and *out set, or 1 (nothing kept, *out untouched).
i32 faceAlignCreate(MemMgr mgr, FaceAlignHandle** out, i32 unused = 0);
void faceAlignRelease(MemMgr mgr, FaceAlignHandle** handle);
i32 faceAlignProcess(MemMgr mgr, FaceAlignHandle* h, CompactImage* image, FaceRectList* faces,
                     u32 trackMode, u32 layoutArg, FaceAlignResult out[FA_CONTEXTS]);
i32 faceAlignOneFace(MemMgr mgr, FaceAlignCtx* ctx, CompactImage* image, FaceRect rect,
                     i32 orientation, u32 trackMode);
FaceAlignCtx* faceAlignCtxCreate(MemMgr mgr);
void faceAlignCtxFree(MemMgr mgr, FaceAlignCtx** ctx);
// Orientation codes 1..12 folded to 1..4; anything else counts as 1.
i32 faFoldOrientation(i32 code);
// Fills one result slot from a context (status given).
void faFillResult(const FaceAlignCtx* ctx, i32 status, FaceAlignResult* r);

// ---- Crops and transforms ----
WorkImage* faImageCreate(MemMgr mgr, i32 w, i32 h, i32 type);
void faImageFree(MemMgr mgr, WorkImage** image);
// 1 when the aligner reads this pixel format.
i32 faFormatSupported(u32 format);
i32 faRotationAbout(i32 w, i32 h, float* m, float angle);
i32 faScaleTranslate(float* m, i32 x, i32 y, i32 w, i32 h, i32 W, i32 H);
i32 faComposeAffine(const float* a, const float* b, float* out, i32 six);
i32 faApplyAffine(float* dst, const float* src, i32 n, const float* m);
i32 faImageRotate(WorkImage* dst, const WorkImage* src, i32 code);
i32 faAffineCrop(WorkImage* dst, const CompactImage* src, const float* m);
i32 faFaceBoxToTransform(FaceAlignCtx* ctx, const CompactImage* image, i32 x, i32 y, i32 w, i32 h,
                         i32* box, float* scale);

// ---- Landmark geometry, smoothing and pose ----
i32 faSimilarityFit(const float* dst, const float* src, const float* w1, const float* w2,
                    float* out, i32 first, i32 last);
i32 faRollFromPoints(const float* p, i32 n, float* roll);
i32 faRollFromPoints2(const float* p, i32 n, float* roll);
i32 faConvertLayout(const float* p226, float* p95, i32 n);
i32 faMirrorLandmarks(float* p95, i32 n, i32 w);
i32 faPointSpread(const float* p, i32 n, const float* vectors, float out[3]);
void faRotatePoints(float* dst, const float* src, i32 n, i32 w, i32 h, i32 code);
void faScalePoints(float* dst, const float* src, i32 n, i32 x, i32 y, float s);
i32 faPointsBox(const float* p, i32 n, i32 w, i32 h, i32 flag, i32 box[4], float f);
i32 faLandmarkBox(const float* p226, i32 box[4]);
i32 faRotatedBox(const float* p226, i32 w, i32 h, float corners[8], float rollDegrees);
// Closes crossed eyelid pairs of the 226 patch-space points.
void faStabilize(float* p226);
// Closes crossed inner-contour pairs.
void faClosePairs(float* p226);
i32 faPointsToImage(FaceAlignCtx* ctx, i32 orientation, i32 trackMode);
i32 faRollUpdate(FaceAlignCtx* ctx, i32 trackMode, i32 orientation);
// The roll in degrees moved into the orientation's sector.
float faClampRoll(float rollDeg, i32 orientation);
extern const i32 kFaMirror95[FA_SUBSET];
extern const i32 kFaBoxIndex[35];
extern const float kFaRefFace[70];

// ---- Network stages ----
enum { FA_NET_A = 0, FA_NET_B = 1 };
// A landmark network's description (floats) and weight blob (bytes).
struct FaNetModel {
    const float* desc;
    i32 descLen;
    const void* weights;
    i32 weightsLen;
};
// The library's stored landmark network A or B.
FaNetModel faStoredLandmarkNet(i32 which);
// Null when the engine cannot build it.
PST_TQNNNETCL faCreateLandmarkNet(i32 which);
// Fills both binding records of a context (data pointers left null).
void faBindNets(FaceAlignCtx* ctx);
#if defined(PLN_TEST_HOOKS)
// Test hook: contexts made from now on build these networks (null: the stored ones).
void faSetNetModelsForTest(const FaNetModel* a, const FaNetModel* b);
#endif
i32 faInitialShape(MemMgr mgr, FaceAlignCtx* ctx, const CompactImage* image, FaceRect* rect,
                   i32 orientation, u32 trackMode);
i32 faceAlignFineStage(FaceAlignCtx* ctx);
i32 faPatchBrightness(const u8* pixels, i32 count);
// Remaps a dark (1) or bright (2) patch in place.
void faRemapBrightness(u8* pixels, i32 count, i32 cls);
// The confidence of two class scores.
float faConfidence(float s0, float s1);

// ---- Tracking modes ----
struct FaceAlignTask {
    MemMgr mgr;
    FaceAlignCtx* ctx;
    CompactImage* image;
    FaceRect rect;
    i32 orientation;
    i32 trackMode;
    i32 result;
};
// Tracking modes 1 and 2 of faceAlignProcess, after the results are cleared.
i32 faProcessTracked(MemMgr mgr, FaceAlignHandle* h, CompactImage* image, FaceRectList* faces,
                     i32 trackMode, FaceAlignResult* out);
i32 faMatchFaceSlots(FaceRectList* faces, FaceAlignCtx** ctx, i32 slots[FA_CONTEXTS]);
float faRectOverlap(FaceRect a, FaceRect b);
void* faceAlignWorker(void* task);
i32 faTrackedBox(FaceAlignCtx* ctx, const CompactImage* image, FaceRect* rect, i32 orientation,
                 i32 trackMode);
// out may be cur.
i32 faSmoothPoints(FaceAlignCtx* ctx, const float* h0, const float* cur, i32 n, float* out,
                   i32 orientation, float k);
void faShiftScalePoints(float* dst, const float* src, i32 n, i32 x, i32 y, float s);

// ---- Landmark data (face/models) ----
extern const float kFaMeanShapeA[2 * FA_INIT_POINTS];
extern const float kFaMeanShapeB[FA_POINT_BUF];
extern const float kFaPoseVectors[3 * 2 * FA_SUBSET];
