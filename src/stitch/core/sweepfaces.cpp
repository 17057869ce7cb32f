// The stitch core's side of the face facades: the detector facade and the
// per-frame face lists. The aligner facade is not in the library yet: its
// slot stays empty and alignment reports a missing facade (2).
#include "face/face.h"
#include "stitch/core/sweepsteps.h"

int sweepFacesCreate(SweepCore* core) {
    core->faceDetector = faceDetFacadeCreate(core->pool, 18, 8);
    if (!core->faceDetector) return PLN_ERR_NOMEM;
    core->faceAligner = nullptr;
    return PLN_OK;
}

void sweepFacesDestroy(SweepCore* core) {
    if (!core) return;
    FaceEngineFacadeRec* det = static_cast<FaceEngineFacadeRec*>(core->faceDetector);
    faceDetFacadeDestroy(&det);
    core->faceDetector = nullptr;
    core->faceAligner = nullptr;
}

int sweepFaceListCreate(SweepCore* core, FaceList** list) {
    if (!core || !list) return PLN_ERR_ARG;
    return faceListCreate(list, SWEEP_FACE_SLOT, core->pool);
}

void sweepFaceListFree(SweepCore* core, FaceList** list) {
    if (!list) return;
    faceListFree(list, core ? core->pool : nullptr);
}

int sweepFacesDetect(SweepCore* core, const PlaneImage* image, FaceList** list) {
    if (!core || !core->faceDetector) return PLN_ERR_ARG;
    return faceDetFacadeProcess(static_cast<FaceEngineFacadeRec*>(core->faceDetector),
                                const_cast<PlaneImage*>(image), list, core->faceMode, 4, nullptr,
                                nullptr);
}

int sweepFacesAlign(SweepCore* core, const CompactImage* image, const FaceRectList* faces,
                    FaceAlignResult* results) {
    (void)image, (void)faces, (void)results;
    if (!core || !core->faceAligner) return PLN_ERR_ARG;
    return PLN_ERR_ARG;
}
