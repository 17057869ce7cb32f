// The stitch core's side of the face facades. The facades are not linked
// into the library yet: the core is made with both slots empty, detection
// reports a missing facade (2) and no face list is ever made.
#include "stitch/core/sweepsteps.h"

int sweepFacesCreate(SweepCore* core) {
    core->faceDetector = nullptr;
    core->faceAligner = nullptr;
    return PLN_OK;
}

void sweepFacesDestroy(SweepCore* core) {
    if (!core) return;
    core->faceDetector = nullptr;
    core->faceAligner = nullptr;
}

int sweepFacesDetect(SweepCore* core, const PlaneImage* image, FaceList** list) {
    (void)image, (void)list;
    if (!core || !core->faceDetector) return PLN_ERR_ARG;
    return PLN_ERR_ARG;
}

int sweepFaceListCreate(SweepCore* core, FaceList** list) {
    (void)core;
    if (list) *list = nullptr;
    return PLN_ERR_ARG;
}

int sweepFacesAlign(SweepCore* core, const CompactImage* image, const FaceRectList* faces,
                    FaceAlignResult* results) {
    (void)image, (void)faces, (void)results;
    if (!core || !core->faceAligner) return PLN_ERR_ARG;
    return PLN_ERR_ARG;
}

void sweepFaceListFree(SweepCore* core, FaceList** list) {
    (void)core;
    if (list) *list = nullptr;
}
