// Inference dropout: one constant scale over the map, in place.
#include "tqnn/tqnn_types.h"

#include "simd.h"

namespace {

// Multiplies a feature map or a vector by one factor inside the input's own buffer; the output
// descriptors are checked or logged but never written. tqExeDropOut takes the vector path when the
// input has one dimension and the image path otherwise, and both end in scaleRun. A factor of
// exactly 1 returns success without touching the data, once the pointer checks have passed.
enum { DROP_NULL = 386, DROP_DATA = 388 };

using namespace pln;

void scaleRun(float* p, i64 n, float s) {
    i64 i = 0;
    const VF32x4 v = vDupF32x4(s);
    // Ten values take two groups of four here and two single steps below.
    for (; i + 4 <= n; i += 4) vStoreF32x4(p + i, vMulF32x4(vLoadF32x4(p + i), v));
    for (; i < n; ++i) p[i] *= s;
}

}  // namespace

i32 tqDropOutImg_neon(TQTENSOR* pstInpImg, TQTENSOR* pstOutImg, float fScale) {
    if (!pstInpImg) {
        TQLOG("pstInpVecData: %p, pstOutVecData: %p \n", static_cast<void*>(pstInpImg),
              static_cast<void*>(pstOutImg));
        return DROP_NULL;
    }
    if (!pstInpImg->pfImgData) return DROP_DATA;
    const TQTENSOR* t = pstInpImg;
    if (fScale == 1.0f || t->iImgChnl < 1) return 0;
    // Planes start iImgPitch floats apart but rows only iImgWth apart, so padding after a plane's
    // last row stays unscaled.
    for (i32 c = 0; c < t->iImgChnl; ++c)
        for (i32 h = 0; h < t->iImgHgt; ++h)
            scaleRun(t->pfImgData + i64(c) * t->iImgPitch + i64(h) * t->iImgWth, t->iImgWth,
                     fScale);
    return 0;
}

i32 tqDropOutVect_neon(TQVECTOR* pstInpVec, TQVECTOR* pstOutVec, float fScale) {
    if (!pstInpVec || !pstOutVec) {
        TQLOG("pstInpVecData: %p, pstOutVecData: %p \n", static_cast<void*>(pstInpVec),
              static_cast<void*>(pstOutVec));
        return DROP_NULL;
    }
    if (!pstInpVec->pfVectData) return DROP_DATA;
    if (fScale == 1.0f) return 0;
    scaleRun(pstInpVec->pfVectData, pstInpVec->iVectLenth, fScale);
    return 0;
}

i32 tqExeDropOut(void* pvdLayerParam) {
    TQDROPOUTPARAM* r = static_cast<TQDROPOUTPARAM*>(pvdLayerParam);
    if (r->stInpImg.iDims != 1) return tqDropOutImg_neon(&r->stInpImg, &r->stOutImg, r->fScale);
    TQVECTOR in = {r->stInpImg.iImgWth, r->stInpImg.pfImgData};
    TQVECTOR out = {r->stOutImg.iImgWth, r->stOutImg.pfImgData};
    i32 res = tqDropOutVect_neon(&in, &out, r->fScale);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
