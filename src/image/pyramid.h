// Grey pyramids: arrays of 0x701 level records, each level half the size of
// the one before, filled by 2 x 2 means. Records and planes come from a
// LockedPool (null: the default heap).
#pragma once

#include "lockpool.h"
#include "pln_types.h"

// Levels first..last with their own zeroed planes. On a failure the levels
// made so far stay in the array (entries after them are null) for greyPyramidFree.
int greyPyramidCreate(PlaneImage* levels[], i32 width, i32 height, i32 pitch, i32 first, i32 last,
                      u32 format, LockedPool* pool);
// As greyPyramidCreate, but level 0 gets no plane: the caller points it at a
// frame's luma plane.
int greyPyramidCreateShared(PlaneImage* levels[], i32 width, i32 height, i32 pitch, i32 first,
                            i32 last, u32 format, LockedPool* pool);
// Fill levels 1..last from level0 by 2 x 2 means anchored at the bottom-right
// corner; a level too small to take a 2 x 2 block is zeroed.
int greyPyramidBuild(PlaneImage* level0, PlaneImage* levels[], i32 levelZeroReady, i32 last,
                     LockedPool* pool);
// Free levels first..last, planes and records; 2 when one of them is missing
// (the others are freed all the same).
int greyPyramidFree(LockedPool* pool, PlaneImage* levels[], i32 first, i32 last);
// Free the records of levels first..last and every plane but level 0's.
int greyPyramidFreeShared(LockedPool* pool, PlaneImage* levels[], i32 first, i32 last);
