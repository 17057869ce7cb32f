// Scalar twins of the vector kernels: the same checks and the same per-pair
// arithmetic with no vector body. For tests that compare the two.
#pragma once

#include "cvt_pairs.h"
#include "imgconvert.h"

i32 imgPacked422ToSemiPlanar_ref(const u8* src, u8* dst, i32 width, i32 height, i32 srcPitch);

#define PLN_CVT_REF_DECL(S, D) i32 imgCvt_##S##_##D##_ref(const PlaneImage* src, PlaneImage* dst);
#define PLN_CVT_REF_DECL_ALPHA(S, D) \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* src, PlaneImage* dst, u8 alpha);
PLN_CVT_PAIRS(PLN_CVT_REF_DECL, PLN_CVT_REF_DECL_ALPHA)
#undef PLN_CVT_REF_DECL
#undef PLN_CVT_REF_DECL_ALPHA
i32 imgCvt_0802_0805_NoFill_ref(const PlaneImage* src, PlaneImage* dst);

// The dispatcher over the scalar twins.
i32 imgConvertScalar(const PlaneImage* src, PlaneImage* dst, u8 alpha);

i32 imgPacked422ToPlanar_ref(const u8* src, u8* dst, i32 width, i32 height);
i32 imgPlanarToSemiPlanarUV_ref(const u8* src, u8* dst, i64 width, i64 height);
i32 imgPacked422ToSemiPlanarUV_ref(const u8* src, u8* dst, i32 width, i32 height);
i32 imgSwapRedBlue24_ref(const u8* src, u8* dst, i64 width, i64 height);
void imgRotateSemiPlanar_ref(const PlaneImage* src, PlaneImage* dst, i32 mode);
