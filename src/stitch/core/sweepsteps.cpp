// The stages that come after the stitch core. Until they are linked in the
// worker reports that it cannot stitch: registration fails with 2, and the
// final stitch of such a sweep has no composited frame and gives 2 as well.
#include "stitch/core/sweepsteps.h"

int frameRegister(SweepCore* core, i32 i) {
    (void)core, (void)i;
    return PLN_ERR_ARG;
}

int frameComposite(SweepCore* core, i32 i) {
    (void)core, (void)i;
    return PLN_ERR_ARG;
}

int frameJoinPanorama(SweepCore* core, i32 i) {
    (void)core, (void)i;
    return PLN_ERR_ARG;
}

int sweepCropResult(SweepCore* core, PlaneImage* result) {
    (void)core, (void)result;
    return PLN_ERR_ARG;
}

void matchGraphDropFrame(SweepCore* core, i32 i) { (void)core, (void)i; }

void sweepRegisterRelease(SweepCore* core) {
    core->matchGraph = nullptr;
    core->orbContext = nullptr;
}
