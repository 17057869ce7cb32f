// Pre-warp of a neighbour's grey level image into a new frame's geometry by
// the homography of a pure camera rotation, mapped exactly every 32 pixels
// and interpolated in fixed point in between.
#pragma once

#include "lockpool.h"
#include "pln_types.h"

struct WarpMapCtx {
    const Mat3* R;
    double cx, cy;    // source centre
    double cxd, cyd;  // destination centre
    double f;         // focal length, pixels
};

// Source position of destination pixel (x, y).
typedef void (*RemapPointFn)(float* sx, float* sy, const void* ctx, float x, float y);

void warpMapPoint(float* sx, float* sy, const void* ctx, float x, float y);

// Grey remap over rect (null: the whole destination); pixels whose source
// falls outside keep their value. 0; 2 null callback or image; 3 formats
// differ or are not grey; 4 no memory for the node rows.
int remapImage(RemapPointFn fn, const void* ctx, const PlaneImage* src, PlaneImage* dst,
               const IRect* rect, LockedPool* pool);

// Clears dst's first plane and fills it from src's first plane turned by R.
// 0; 2 null argument; 3 source not grey, NV12 or NV21 (dst untouched).
int warpProjective(PlaneImage* dst, const IRect* rect, const PlaneImage* src, const Mat3* R,
                   LockedPool* pool, double f);
