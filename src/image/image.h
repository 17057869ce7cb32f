// The PlaneImage record: set up, create, free, narrow, shift, fill and gains.
#pragma once

#include "lockpool.h"
#include "pln_types.h"

int imgSetup(PlaneImage* img, u32 format, i32 width, i32 height, i32 pitch, const u8* fill,
             int allocFlag, int rederiveFlag, MemMgr mgr);
// Bytes of the block imgSetup allocates for width x height with pitch = width;
// -1 for a format or size it does not set up.
i64 imgSetupBytes(u32 format, i32 width, i32 height);
PlaneImage* imgCreate(u32 format, i32 width, i32 height, i32 pitch, int allocFlag, MemMgr mgr);
int imgDestroy(PlaneImage** img, MemMgr mgr);
int imgFreePlanes(PlaneImage* img, MemMgr mgr);
int imgApplyRect(PlaneImage* img, const IRect* rect);
int imgShift(PlaneImage* img, i32 dx, i32 dy);
// Stitch-engine forms: free through a LockedPool, narrow with a required rectangle.
int imgFree(PlaneImage** img, LockedPool* pool);
int imgOffset(PlaneImage* img, const IRect* rect);

// True for a rectangle that is not inverted and lies inside [0, width] x [0, height].
bool imgRectInside(const PlaneImage* img, const IRect* r);

int imgFill(PlaneImage* img, const IRect* rect, const u8 colour[3], MemMgr mgr);
int imgApplyGains(PlaneImage* img, const IRect* rect, const float gain[3], MemMgr mgr);
