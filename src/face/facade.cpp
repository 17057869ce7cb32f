// Face lists on a locked pool, and the detector facade: an engine on a
// private manager behind a mutex.
#include "face/face.h"

#include "face/detector/fdetect.h"
#include "vzbase.h"

i32 faceListCreate(FaceList** out, u32 n, LockedPool* pool) {
    if (!out) return PLN_ERR_ARG;
    *out = nullptr;
    FaceList* list = static_cast<FaceList*>(poolAlloc(pool, sizeof(FaceList)));
    void* rects = poolAlloc(pool, u64(n) * 16);
    void* orients = poolAlloc(pool, u64(n) * 4);
    if (!list || !rects || !orients) {
        if (list) poolFree(pool, list);
        if (rects) poolFree(pool, rects);
        if (orients) poolFree(pool, orients);
        return PLN_ERR_NOMEM;
    }
    *out = list;
    VzMemSet(list, 0, sizeof(*list));
    VzMemSet(rects, 0, i64(n) * 16);
    VzMemSet(orients, 0, i64(n) * 4);
    list->rects = static_cast<IRect*>(rects);
    list->orientations = static_cast<i32*>(orients);
    return 0;
}

void faceListFree(FaceList** list, LockedPool* pool) {
    if (!list || !*list) return;
    FaceList* l = *list;
    if (l->rects) poolFree(pool, l->rects);
    l->rects = nullptr;
    if (l->orientations) poolFree(pool, l->orientations);
    l->orientations = nullptr;
    poolFree(pool, l);
    *list = nullptr;
}

FaceEngineFacadeRec* faceFacadeOpen(LockedPool* pool) {
    FaceEngineFacadeRec* f = static_cast<FaceEngineFacadeRec*>(poolAlloc(pool, sizeof(*f)));
    if (!f) return nullptr;
    VzMemSet(f, 0, sizeof(*f));
    f->block = poolAlloc(pool, FACE_FACADE_BLOCK);
    if (!f->block) {
        poolFree(pool, f);
        return nullptr;
    }
    f->ownerPool = pool;
    f->memMgr = memMgrCreate(f->block, FACE_FACADE_MGR);
    if (!f->memMgr) {
        poolFree(pool, f->block);
        poolFree(pool, f);
        return nullptr;
    }
    return f;
}

void faceFacadeClose(FaceEngineFacadeRec** facade) {
    FaceEngineFacadeRec* f = *facade;
    if (f->memMgr) memMgrDestroy(f->memMgr);
    f->memMgr = nullptr;
    if (f->block) poolFree(f->ownerPool, f->block);
    f->block = nullptr;
    poolFree(f->ownerPool, f);
    *facade = nullptr;
}

FaceEngineFacadeRec* faceDetFacadeCreate(LockedPool* pool, i32 reserved, u32 maxFaces) {
    (void)reserved;
    FaceEngineFacadeRec* f = faceFacadeOpen(pool);
    if (!f) return nullptr;
    FaceDetEngine* engine = nullptr;
    // A count past the signed range is refused by the engine as below 1.
    const i32 n = maxFaces > 0x7FFFFFFFu ? -1 : i32(maxFaces);
    if (fdCreate(f->memMgr, &engine, 0, n) != 0) {
        faceFacadeClose(&f);
        return nullptr;
    }
    f->detector = engine;
    mutexInit(&f->mutex);
    return f;
}

i32 faceDetFacadeProcess(FaceEngineFacadeRec* facade, PlaneImage* image, FaceList** out,
                         u32 orientationMode, u32 scaleMode, FaceRegionList* inputRegions,
                         FaceRegionList* exclusionRegions) {
    if (!facade) return PLN_ERR_ARG;
    mutexLock(&facade->mutex);
    // A scale mode past the signed range is refused as out of range.
    const i32 sm = scaleMode > 0x7FFFFFFFu ? -1 : i32(scaleMode);
    i32 res = fdDetect(facade->memMgr, facade->detector, orientationMode, sm, image, out,
                       inputRegions, exclusionRegions);
    mutexUnlock(&facade->mutex);
    return res;
}

void faceDetFacadeDestroy(FaceEngineFacadeRec** facade) {
    if (!facade || !*facade) return;
    FaceEngineFacadeRec* f = *facade;
    mutexDestroy(&f->mutex);
    if (f->memMgr && f->detector) fdRelease(f->memMgr, f->detector);
    f->detector = nullptr;
    faceFacadeClose(facade);
}
