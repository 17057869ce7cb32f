// Oriented 256-bit binary descriptors from 5 x 5 box sums of one integral image.
#pragma once

#include "lockpool.h"
#include "pln_types.h"

enum { ORB_BINS = 30, ORB_POINTS = 512, ORB_DESC_BYTES = 32 };

// Table record: i32 elements (kind 1), rows x cols, zeroed.
struct SmallMat {
    i32* data;
    i32 kind;
    i32 rows;
    i32 cols;
};

// Rotated pattern points (x, y) and their box-corner offsets, per 12-degree bin.
struct OrbPatternSet {
    SmallMat* points[ORB_BINS];
    SmallMat* boxes[ORB_BINS];
    i32 rowLen;
};

struct OrbCtx {
    LockedPool* pool;
    float scale;    // 1.0: one level
    i32 levels;     // 1
    i32 border;     // 20
    i32 patchSize;  // 32
    i32 halfPatch;  // 16
    SmallMat** rowMoments;
    SmallMat** colMoments;
    i32* cachedWidth;  // integral row length the tables were built for; 0 none
    i32* halfWidth;    // halfPatch + 1 entries
    OrbPatternSet** patterns;
};

extern const i32 kOrbPattern[1024];

int smallMatCreate(SmallMat** out, i32 rows, i32 cols, LockedPool* pool);
void smallMatFree(SmallMat** m, LockedPool* pool);

// rows pointers followed by rows * rowBytes zeroed bytes, rows contiguous.
u8** rowTableAlloc(OrbCtx* ctx, i32 rows, i32 rowBytes);
void rowTableFree(OrbCtx* ctx, u8** table);

// 0, or 4 with *out left null.
int orbCreate(OrbCtx** out, LockedPool* pool);
void orbDestroy(OrbCtx** ctx);
void orbPatternsFree(OrbPatternSet** set, LockedPool* pool);

// Describes the points that lie more than 20 pixels inside the image: they move
// to the front in order, *count becomes their number and descriptor k is at
// rows[0] + 32 k. 0; 2 null argument; 3 descBytes not 32; 4 no memory.
int orbDescribe(OrbCtx* ctx, const PlaneImage* img, const void* unused, IPoint* points, i32* count,
                u8** rows, i32 descBytes);

// Angle in degrees [0, 360] of the moment vector (fast arctangent).
float orbFastAtan(i32 m01, i32 m10);
// Pattern bin of an angle: min(floor(angle / 12), 29) in single precision.
i32 orbAngleBin(float angle);
