// Face detector: engine, network slots, input tensors and box handling.
#pragma once

#include "face/face.h"
#include "tqnn/tqnn.h"

// One candidate face in image or tensor pixels; label 1-4 is the detector's
// class (how the face is turned), 0 a dropped box.
struct FaceBox {
    float x1, y1, x2, y2;
    float score;
    i32 label;
};

// A 4-dimensional float tensor (n, c, h, w), planes of h rows of w floats.
struct FaceTensor {
    u32 dims[4];
    u32 ndims;
    u32 elemCount;
    float* data;
};

// Engine network and its creation and forward records.
struct FaceNet {
    PST_TQNNNETCL handles;
    TQSUPERNETINF* create;
    TQNETINFERINF* infer;
};

enum { FD_NAME_LEN = 256 };

struct FaceModelConfig {
    const float* modelDesc;
    const void* modelWeights;
    u32 modelDescLen;     // floats
    u32 modelWeightsLen;  // bytes of the weight blob
    u32 inputCount;
    u32 outputCount;
    u32 channels;
    u32 height;
    u32 width;
    u32 colourMode;
    u32 centre;
    u32 fit;
    float scoreThreshold;
    u32 rowLimit;
    u32 labelOffset;
    u32 verify;
    u32 classCount;
    char inputName[FD_NAME_LEN];
    char outputName[FD_NAME_LEN];
    u32 meanFlag;
    u32 normFlag;
    u32 inputReserved;
    float means[3];
    float norms[3];
};

struct FaceDetSlot {
    i32 inputCount;
    FaceTensor* input;
    i32 outputCount;
    FaceTensor* output;
    u32 colourMode;
    u32 fit;
    u32 centre;
    float scoreThreshold;
    u32 rowLimit;
    u32 labelOffset;
    u32 verify;
    i32 rowCount;
    FaceBox* rows;
    FaceNet* net;
};

struct FaceClsSlot {
    i32 inputCount;
    FaceTensor* input;
    i32 outputCount;
    FaceTensor* output;
    u32 colourMode;
    u32 fit;
    u32 centre;
    u32 classCount;
    i32 label;
    FaceNet* net;
};

struct FaceDetEngine {
    u32 maxFaces;
    u32 scaleMode;
    u32 orientationMode;
    PlaneImage* image;
    i32 faceCount;
    FaceBox* kept;
    FaceBox* raw;
    FaceList* result;
    FaceDetSlot* detSlot;
    FaceClsSlot* verifierSlot;
};

// Engine (fdengine.cpp).
i32 fdCreate(MemMgr mgr, FaceDetEngine** out, i32 reserved, i32 maxFaces);
void fdRelease(MemMgr mgr, FaceDetEngine* engine);
i32 fdDetect(MemMgr mgr, FaceDetEngine* engine, u32 orientationMode, i32 scaleMode,
             PlaneImage* image, FaceList** out, FaceRegionList* inputRegions,
             FaceRegionList* exclusionRegions);
i32 fdInitModels(MemMgr mgr, i32 reserved, FaceDetEngine* engine, u32 maxFaces);
void fdFreeModels(MemMgr mgr, FaceDetEngine* engine);
i32 fdDetectCore(FaceDetEngine* engine, u32 orientationMode, i32 scaleMode, PlaneImage* image,
                 FaceList** out, FaceRegionList* inputRegions, FaceRegionList* exclusionRegions);
i32 fdRunDetector(FaceDetEngine* engine, const float region[4]);

// Boxes (fdboxes.cpp). Sort mode 0 by score, 1 by area; highest first.
i32 fdNmsFaces(FaceBox* in, i32 n, FaceBox* out, i32 sortMode, float threshold);
void fdSortFaces(FaceBox* boxes, i32 lo, i32 hi, i32 sortMode);
float fdOverlap(const FaceBox* a, const FaceBox* b);
i32 fdOverlapsAny(const FaceBox* box, const IRect* regions, i32 count);
i32 fdOrientationCode(i32 label);

// Input tensors (fdinput.cpp).
i32 fdPrepareInput(PlaneImage* image, const i32* rotations, i32 colourMode, i32 centre, i32 fit,
                   FaceTensor** tensors, const float (*regions)[4], i32 count,
                   float (*normRegions)[4]);
void fdScaleBox(const float box[4], float factor, float out[4]);
i32 fdImageToTensor(PlaneImage* image, float* data, i32 w, i32 h, i32 orientation, i32 mode,
                    float nx1, float ny1, float nx2, float ny2);
void fdPutPixel(float* data, i32 w, i32 h, i32 x, i32 y, i32 c0, i32 c1, i32 c2, i32 orientation,
                i32 mode);

// Model slots, tensors and the network wrapper (fdmodel.cpp).
i32 fdGetDetModelCfg(FaceModelConfig* cfg, i32 reserved, void* scratch);
i32 fdGetClsModelCfg(FaceModelConfig* cfg, i32 reserved, void* scratch);
i32 fdDetModelInit(MemMgr mgr, FaceDetSlot* slot, const FaceModelConfig* cfg);
i32 fdClsModelInit(MemMgr mgr, FaceClsSlot* slot, const FaceModelConfig* cfg);
i32 fdDetModelRun(MemMgr mgr, FaceDetSlot* slot);
i32 fdClsModelRun(MemMgr mgr, FaceClsSlot* slot);
void fdDetModelFree(MemMgr mgr, FaceDetSlot* slot);
void fdClsModelFree(MemMgr mgr, FaceClsSlot* slot);
void* fdAlignedAlloc(MemMgr mgr, u32 size);
void fdAlignedFree(MemMgr mgr, void* p);
FaceTensor* fdTensorCreate(MemMgr mgr, u32 n, u32 c, u32 h, u32 w);
void fdTensorFree(MemMgr mgr, FaceTensor* t);
u32 fdTensorCount(const FaceTensor* t);
u32 fdTensorCountFrom(const FaceTensor* t, i32 axis);
i32 fdNetCreate(MemMgr mgr, FaceNet** out, const FaceModelConfig* cfg, i32 inputCount,
                FaceTensor** inputs, i32 outputCount, FaceTensor** outputs);
i32 fdNetForward(FaceNet* net);
void fdNetFree(MemMgr mgr, FaceNet* net);

#if defined(PLN_TEST_HOOKS)
// Test hook: the next engines take these configurations in place of the
// stored networks' (null restores them).
typedef i32 (*FdModelCfgFn)(FaceModelConfig* cfg, i32 reserved, void* scratch);
void fdSetModelCfgForTest(FdModelCfgFn det, FdModelCfgFn cls);
#endif
