// What the stitch core calls of the later stages: the worker's steps and
// the two face facades.
#pragma once

#include "stitch/core/sweep.h"

// Worker steps for frame i. Each gives 0 or a result code.
int frameRegister(SweepCore* core, i32 i);
int frameComposite(SweepCore* core, i32 i);
// Bytes of the warped-frame block of a w x h footprint: mask bits, pixels,
// image and mask records and, for a horizontal sweep, a row table.
u64 compositeBlockSize(i32 w, i32 h, u32 format, u64 notVertical);
// Exposure, seam and paste of a composited frame into the panorama; frame
// 0 lays the panorama out. The frame comes from warpSlots[i]: a block laid
// out by imgBlankWithMask (the warp's output image and its mask). 0; 2 bad
// arguments or no panorama; 4 without the warped frame; or a step's code.
int frameJoinPanorama(SweepCore* core, i32 i);
int sweepJoinFrame(SweepCore* core, i32 i);
// Crop of a sweep of several composited frames into the result record, a
// packed view inside the panorama. 0; 2 without a panorama or nothing
// covered; or the code of the view or the repack.
int sweepCropResult(SweepCore* core, PlaneImage* result);
// Frame i leaves the match graph.
void matchGraphDropFrame(SweepCore* core, i32 i);
// Releases the registration's context and the match graph.
void sweepRegisterRelease(SweepCore* core);

#ifdef PLN_TEST_HOOKS
// Stand-ins for the worker's steps in tests; null restores the built-in ones.
struct SweepStepHooks {
    int (*registerStep)(SweepCore* core, i32 i);
    int (*compositeStep)(SweepCore* core, i32 i);
    int (*joinStep)(SweepCore* core, i32 i);
};
void sweepTestSetSteps(const SweepStepHooks* hooks);
const SweepStepHooks* sweepTestSteps();
// A step with a stand-in returns the stand-in's result.
#define SWEEP_HOOK(step, core, i) \
    do { \
        const SweepStepHooks* h = sweepTestSteps(); \
        if (h && h->step) return h->step(core, i); \
    } while (0)
#else
#define SWEEP_HOOK(step, core, i) \
    do { \
    } while (0)
#endif

struct CompactImage;
struct FaceRectList;
struct FaceAlignResult;

// Face facades. Create gives 0 or 4; destroy accepts empty slots.
int sweepFacesCreate(SweepCore* core);
void sweepFacesDestroy(SweepCore* core);
// A frame's own face list of 8 entries: 0 or 4 (2 without the face module).
int sweepFaceListCreate(SweepCore* core, FaceList** list);
void sweepFaceListFree(SweepCore* core, FaceList** list);
// Faces of an image into the frame's own list; 2 without a detector.
int sweepFacesDetect(SweepCore* core, const PlaneImage* image, FaceList** list);
// Landmarks of the faces in a list, up to 10 results; 2 without an aligner.
int sweepFacesAlign(SweepCore* core, const CompactImage* image, const FaceRectList* faces,
                    FaceAlignResult* results);
