// The aligner facade: the aligner on a private manager behind a mutex.
#include "face/aligner/falign.h"
#include "face/face.h"

FaceEngineFacadeRec* faceAlignFacadeCreate(LockedPool* pool) {
    FaceEngineFacadeRec* f = faceFacadeOpen(pool);
    if (!f) return nullptr;
    FaceAlignHandle* h = nullptr;
    if (faceAlignCreate(f->memMgr, &h, 0) != 0 || !h) {
        faceFacadeClose(&f);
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
    if (f->memMgr && f->aligner) faceAlignRelease(f->memMgr, &f->aligner);
    f->aligner = nullptr;
    faceFacadeClose(facade);
}
