// Stitch-engine image operations: grey box downscale, pitch compaction and
// in-place quarter and half turns of two-plane 4:2:0 and grey images.
// Memory comes from a LockedPool (null: the default heap).
#pragma once

#include "lockpool.h"
#include "pln_types.h"

// Box mean of k x k luma samples into a 0x701 destination; k from the widths.
// dst's plane 0 is allocated from the pool (height x pitch[0]) when null.
int imgDownscaleGrey(const PlaneImage* src, const IRect* rect, PlaneImage* dst, LockedPool* pool);
// Repack a 0x701, 0x801 or 0x802 image into buffer (which may be plane 0)
// so that every pitch equals the width.
int imgCompactPitch(LockedPool* pool, PlaneImage* img, u8* buffer);
// Quarter turn counter-clockwise (0x801, 0x802, 0x701); the result is packed.
int imgRotateLeftNv(PlaneImage* img, LockedPool* pool);
// Quarter turn clockwise (0x801, 0x802); the result is packed.
int imgRotateRightNv(PlaneImage* img, LockedPool* pool);
// Half turn (0x801, 0x802); the result is packed.
int imgRotate180Nv(PlaneImage* img, LockedPool* pool);
