// FAST-9 corners on the 16-pixel circle of radius 3, scores by bisection and
// non-maximum suppression. Memory comes from the pool in a process-wide slot.
#pragma once

#include "lockpool.h"
#include "pln_types.h"

// The slot is unlocked: one registration uses it at a time.
void fastSetMemMgr(LockedPool* pool);
void fastClearMemMgr();
LockedPool* fastMemMgr();

// Raw corners in raster order over 5 <= x < width - 5, 5 <= y < height - 5;
// freed with poolFree on the slot's pool. Null with count 0 when none or no memory.
IPoint* fast9Detect(const u8* img, i32 width, i32 height, i32 stride, i32 threshold, i32* count);
// Per corner the largest threshold at which it still passes; null when no memory.
i32* fast9Score(const u8* img, i32 stride, const IPoint* corners, i32 count, i32 threshold);
// Raw corners that no 8-neighbour corner with a score >= their own beats.
// A list is returned even when none survive; null with count 0 on failure.
IPoint* fastDetectNonmax(const u8* img, i32 width, i32 height, i32 stride, i32 threshold,
                         i32* count);
