// GuideState: the motion state of one sweep: working and reference images,
// shifts, position, the point tracker and the gyroscope ring.
#pragma once

#include "gyroring.h"
#include "modparams.h"
#include "pln_types.h"

struct PointTracker;

struct GuideState {
    MemMgr mgr;
    i32 trackState;         // 2 while the tracker is used
    PlaneImage work;        // the scaled preview, tracking size; owns its pixels
    PlaneImage ref;         // reference frame for re-tracking; empty until set
    float retrack[2];       // displacement measured against the reference
    IPoint lastShift;       // even pixel shift of the latest frame
    IPoint disp;            // displacement since the last kept frame
    IPoint pos;             // accumulated position of the current frame
    float remainder[2];     // sub-pixel remainder
    float scaleCorr[2];     // each within -0.05..0.05
    PointTracker* tracker;  // created on first use
    GyroRing gyro;
    float prevGyroAngle[2];  // degrees
    i64 lost;                // image motion of the current frame not trusted
};

// 0 / 2 / a code of imgSetup for the working image.
int guideStateInit(GuideState* guide, const PlnModuleParams* params);
// Frees the images, the record and its manager; 2 for a null pointer.
int guideStateFree(GuideState** guide);
