// Scalar twins of the vector kernels: the same checks and the same per-pair
// arithmetic with no vector body. For tests that compare the two.
#pragma once

#include "imgconvert.h"

i32 imgPacked422ToSemiPlanar_ref(const u8* src, u8* dst, i32 width, i32 height, i32 srcPitch);
i32 imgCvt_0501_0802_ref(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0601_0802_ref(const PlaneImage* src, PlaneImage* dst);
i32 imgCvt_0802_0601_ref(const PlaneImage* src, PlaneImage* dst);
