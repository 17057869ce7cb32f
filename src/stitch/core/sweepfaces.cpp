// The stitch core's side of the face facades: the detector and aligner
// facades and the per-frame face lists.
#include "face/face.h"
#include "stitch/core/sweepsteps.h"

// Ties the stitch core to the face module by keeping one detector and one aligner facade in the
// core and passing each call on to them. Creation yields both or neither: when the aligner cannot
// be made, the detector is destroyed again. Detection and alignment return an argument error while
// their facade is null, as it is after sweepFacesDestroy.
int sweepFacesCreate(SweepCore* core) {
    core->faceDetector = faceDetFacadeCreate(core->pool, 18, 8);
    if (!core->faceDetector) return PLN_ERR_NOMEM;
    core->faceAligner = faceAlignFacadeCreate(core->pool);
    if (!core->faceAligner) {
        FaceEngineFacadeRec* det = static_cast<FaceEngineFacadeRec*>(core->faceDetector);
        faceDetFacadeDestroy(&det);
        core->faceDetector = nullptr;
        return PLN_ERR_NOMEM;
    }
    return PLN_OK;
}

// Runs after the final stitch and again from sweepCoreFree; the cleared fields mean the second run
// passes null facades.
void sweepFacesDestroy(SweepCore* core) {
    if (!core) return;
    FaceEngineFacadeRec* det = static_cast<FaceEngineFacadeRec*>(core->faceDetector);
    faceDetFacadeDestroy(&det);
    core->faceDetector = nullptr;
    FaceEngineFacadeRec* al = static_cast<FaceEngineFacadeRec*>(core->faceAligner);
    faceAlignFacadeDestroy(&al);
    core->faceAligner = nullptr;
}

int sweepFaceListCreate(SweepCore* core, FaceList** list) {
    if (!core || !list) return PLN_ERR_ARG;
    // The capacity matches the rects and codes arrays that canvasCreate makes for each slot.
    return faceListCreate(list, SWEEP_FACE_SLOT, core->pool);
}

void sweepFaceListFree(SweepCore* core, FaceList** list) {
    if (!list) return;
    faceListFree(list, core ? core->pool : nullptr);
}

int sweepFacesDetect(SweepCore* core, const PlaneImage* image, FaceList** list) {
    if (!core || !core->faceDetector) return PLN_ERR_ARG;
    // faceMode was set at creation, 4 for a vertical sweep and 5 for a horizontal one.
    return faceDetFacadeProcess(static_cast<FaceEngineFacadeRec*>(core->faceDetector),
                                const_cast<PlaneImage*>(image), list, core->faceMode, 4, nullptr,
                                nullptr);
}

int sweepFacesAlign(SweepCore* core, const CompactImage* image, const FaceRectList* faces,
                    FaceAlignResult* results) {
    if (!core || !core->faceAligner) return PLN_ERR_ARG;
    return faceAlignFacadeProcess(static_cast<FaceEngineFacadeRec*>(core->faceAligner),
                                  const_cast<CompactImage*>(image),
                                  const_cast<FaceRectList*>(faces), 0, 4, results);
}
