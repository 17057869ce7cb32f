// Face detection facades and face lists: what the stitch engine calls.
#pragma once

#include "lockpool.h"
#include "pln_thread.h"
#include "pln_types.h"

struct FaceDetEngine;
struct FaceAlignHandle;

// A list of faces: the detector's result, or a per-frame list of the caller.
struct FaceList {
    i32 count;
    IRect* rects;       // left, top, right, bottom in pixels of the image
    i32* orientations;  // 1 to 4
    float* scores;      // null in a list made by faceListCreate
    i32* angles;        // roll; null in a list made by faceListCreate
    i32* landmarks;     // five x, y pairs per face; null in a list made by faceListCreate
};

// Regions in pixels (left, top, right, bottom).
struct FaceRegionList {
    i32 count;
    IRect* regions;
};

// One facade: an engine on a private manager behind a mutex.
struct FaceEngineFacadeRec {
    MemMgr memMgr;
    FaceDetEngine* detector;
    FaceAlignHandle* aligner;
    LockedPool* ownerPool;
    PlnMutex mutex;
    void* block;
};

enum {
    FACE_FACADE_BLOCK = 0x80C800,  // taken from the owner pool
    FACE_FACADE_MGR = 0x800000,    // of it, under the private manager
};

// 0, or 4 when a block cannot be had (*out stays null).
i32 faceListCreate(FaceList** out, u32 n, LockedPool* pool);
void faceListFree(FaceList** list, LockedPool* pool);

// The record of either facade with its block and private manager on the
// pool; null when any of them cannot be had (nothing kept). Close gives
// back the manager, the block and the record, and nulls *facade.
FaceEngineFacadeRec* faceFacadeOpen(LockedPool* pool);
void faceFacadeClose(FaceEngineFacadeRec** facade);

// Null when anything cannot be made; nothing taken is kept then.
FaceEngineFacadeRec* faceDetFacadeCreate(LockedPool* pool, i32 reserved, u32 maxFaces);
// 2 for a null facade, else the detector's code. On success *out is the
// detector's list, valid until the next detection on this facade.
i32 faceDetFacadeProcess(FaceEngineFacadeRec* facade, PlaneImage* image, FaceList** out,
                         u32 orientationMode, u32 scaleMode, FaceRegionList* inputRegions,
                         FaceRegionList* exclusionRegions);
void faceDetFacadeDestroy(FaceEngineFacadeRec** facade);

struct CompactImage;
struct FaceRectList;
struct FaceAlignResult;

// Null when anything cannot be made; nothing taken is kept then.
FaceEngineFacadeRec* faceAlignFacadeCreate(LockedPool* pool);
// 2 for a null facade, else the aligner's code.
i32 faceAlignFacadeProcess(FaceEngineFacadeRec* facade, CompactImage* image, FaceRectList* faces,
                           u32 trackMode, u32 layoutArg, FaceAlignResult results[10]);
void faceAlignFacadeDestroy(FaceEngineFacadeRec** facade);
