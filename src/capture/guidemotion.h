// Motion guidance: the image motion of a preview frame from the point
// tracker, the gyroscope's prediction, the even pixel shift, the sweep
// direction, the reference frame for drift correction and the keep decision.
#pragma once

#include "pln_types.h"
#include "threadpool.h"

struct GuideState;
struct PlnEngine;
struct PointTracker;

// Internal guidance codes.
enum {
    GUIDE_FEW_POINTS = 0x7102,   // fewer than 4 points tracked
    GUIDE_SOME_POINTS = 0x7103,  // 4 or 5 points tracked
    GUIDE_TOO_FAR = 0x7104,      // tracking lost or a shift too far
};

// The one-byte grey image of a frame (table of the frame formats): its size,
// and the bytes into grey (gw x gh, pitch gw) when grey is given.
// 0, 2 (null or short frame), 3 (format not served).
int guideGreySize(const PlaneImage* frame, i32* gw, i32* gh);
int guideGreyFrom(const PlaneImage* frame, u8* grey);

// The frame's even shift into shiftOut; gyroShift (predicted, float x, y) may
// be null. 0 or a code.
int guideMotionStep(GuideState* guide, const PlaneImage* frame, const float* gyroShift,
                    i32 shiftOut[2], i32 axis, i32 direction, ThreadPool* pool);
// Image motion (float x, y) of the frame. 0 / 2 / 3 / 4 / 0x7102 / 0x7103 /
// 0x7104 or a code of the tracker. A frame whose grey size or format differs
// from the tracker's gives 2.
int guideEstimateMotion(PointTracker** slot, const PlaneImage* frame, void* reserved,
                        float estimateOut[2], i32 axis, MemMgr mgr, ThreadPool* pool);
// The shift (float x, y) predicted from the gyroscope. 0 / 2.
int guideGyroShift(GuideState* guide, float shiftOut[2], float focalX, float focalY);
void guidePickDirection(i32* direction, const IPoint* position, i32 w, i32 h, i32 axis);
// 1 when the direction changed.
int guideSwitchDirection(i32* direction, const IPoint* position, i32 w, i32 h);
void guideTrackerFree(PointTracker** slot, MemMgr mgr);
// Keeps the reference frame, then re-tracks against it near the start.
int guideKeepReference(GuideState* guide, const PlaneImage* frame, i32 axis, float estimateOut[2],
                       i32 direction, i64* doneOut, ThreadPool* pool);
// The keep decision: take flag, the rectangle to place, the current direction.
int guideAcceptFrame(PlnEngine* engine, const PlaneImage* frame, const IPoint* displacement,
                     const IPoint* position, i64 newSide, i64* takeOut, IRect* rectOut,
                     i32* directionOut);
int guideAcceptH(PlnEngine* engine, const PlaneImage* frame, const IPoint* displacement,
                 const IPoint* position, i64 newSide, i64* takeOut, IRect* rectOut,
                 i32* directionOut);
int guideAcceptV(PlnEngine* engine, const PlaneImage* frame, const IPoint* displacement,
                 const IPoint* position, i64 newSide, i64* takeOut, IRect* rectOut,
                 i32* directionOut);
// 0x7104 when the last shift goes past the limit in the direction.
int guideCheckBounds(const IPoint* lastShift, i32 limitX, i32 limitY, i32 direction);
