// The aligner facade: the aligner on a private manager behind a mutex.
#include "face/aligner/falign.h"
#include "face/face.h"
#include "vzbase.h"

FaceEngineFacadeRec* faceAlignFacadeCreate(LockedPool* pool) {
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
    FaceAlignHandle* h = nullptr;
    if (faceAlignCreate(f->memMgr, &h, 0) != 0 || !h) {
        memMgrDestroy(f->memMgr);
        poolFree(pool, f->block);
        poolFree(pool, f);
        return nullptr;
    }
    f->aligner = h;
    mutexInit(&f->mutex);
    return f;
}

i32 faceAlignFacadeProcess(FaceEngineFacadeRec* facade, CompactImage* image, FaceRectList* faces,
                           u32 trackMode, u32 layoutArg, FaceAlignResult results[10]) {
    if (!facade) return PLN_ERR_ARG;
    mutexLock(&facade->mutex);
    const i32 res = faceAlignProcess(facade->memMgr, facade->aligner, image, faces, trackMode,
                                     layoutArg, results);
    mutexUnlock(&facade->mutex);
    return res;
}

void faceAlignFacadeDestroy(FaceEngineFacadeRec** facade) {
    if (!facade || !*facade) return;
    FaceEngineFacadeRec* f = *facade;
    mutexDestroy(&f->mutex);
    if (f->memMgr) {
        if (f->aligner) faceAlignRelease(f->memMgr, &f->aligner);
        memMgrDestroy(f->memMgr);
        f->memMgr = nullptr;
    }
    if (f->block) poolFree(f->ownerPool, f->block);
    f->block = nullptr;
    poolFree(f->ownerPool, f);
    *facade = nullptr;
}
