// Sigmoid: groups of four by the four-lane exponential and a refined
// reciprocal estimate, the rest of a plane exactly in double.
#include "tqnn/tqnn_types.h"

#include <cmath>

#include "simd.h"
#include "tqvecmath.h"

namespace {

// Computes 1 / (1 + e^-x) for every value of a tensor or a vector. tqSigmoid_neon handles a tensor
// plane by plane and tqSigmoidVect_neon handles one run, and both leave the arithmetic to
// sigmoidRun. Null records, missing data and differing shapes each return their own status before
// any output is written. tqExeSigmoid unpacks a layer record, calls the tensor form and logs a
// failure.
enum { SIG_NULL = 50, SIG_DATA = 51, SIG_SHAPE = 52 };

using namespace pln;

// Each group is loaded in full before it is stored, so src and dst may be the same buffer. A
// length of zero or less writes nothing.
void sigmoidRun(const float* src, float* dst, i64 n) {
    i64 i = 0;
    const VF32x4 zero = vDupF32x4(0.0f), one = vDupF32x4(1.0f);
    for (; i + 4 <= n; i += 4) {
        VF32x4 d = vAddF32x4(tqExp4(vSubF32x4(zero, vLoadF32x4(src + i))), one);
        VF32x4 r = vRecpEstF32x4(d);
        // One Newton step, r * (2 - d * r), sharpens the estimate without a division. For d = 2
        // and an estimate of 0.498 it gives 0.498 * 1.004 = 0.499992.
        vStoreF32x4(dst + i, vMulF32x4(r, vRecpStepF32x4(d, r)));
    }
    // Equal inputs can differ in their last bits between the two loops. In a plane of 25 values
    // the first 24 use the estimate and the last one this formula.
    for (; i < n; ++i) dst[i] = float(1.0 / (std::exp(-double(src[i])) + 1.0));
}

}  // namespace

i32 tqSigmoid_neon(const TQTENSOR* pstInpImg, TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstOutImg) {
        TQLOG("pstInpImgData: %p, pstOutImgData: %p\n", static_cast<const void*>(pstInpImg),
              static_cast<void*>(pstOutImg));
        return SIG_NULL;
    }
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData) {
        TQLOG("pfInImgData: %p, pfOutImgData: %p\n", static_cast<void*>(pstInpImg->pfImgData),
              static_cast<void*>(pstOutImg->pfImgData));
        return SIG_DATA;
    }
    const TQTENSOR* a = pstInpImg;
    const TQTENSOR* b = pstOutImg;
    // Pitch is compared as well, because a single plane step serves both tensors below.
    if (a->iImgWth != b->iImgWth || a->iImgHgt != b->iImgHgt || a->iImgChnl != b->iImgChnl ||
        a->iImgPitch != b->iImgPitch) {
        TQLOG(
            "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d, iInPitch: %d, "
            "iOutPitch: %d\n",
            a->iImgWth, b->iImgWth, a->iImgHgt, b->iImgHgt, a->iImgChnl, b->iImgChnl, a->iImgPitch,
            b->iImgPitch);
        return SIG_SHAPE;
    }
    // Only height times width values are computed per plane, so padding in the output keeps its
    // old contents.
    const i64 n = i64(a->iImgHgt) * a->iImgWth, P = a->iImgPitch;
    for (i32 c = 0; c < a->iImgChnl; ++c) sigmoidRun(a->pfImgData + c * P, b->pfImgData + c * P, n);
    return 0;
}

i32 tqSigmoidVect_neon(const TQVECTOR* pstInpVec, TQVECTOR* pstOutVec) {
    if (!pstInpVec || !pstOutVec) {
        TQLOG("pstInpVecData: %p, pstOutVecData: %p\n", static_cast<const void*>(pstInpVec),
              static_cast<void*>(pstOutVec));
        return SIG_NULL;
    }
    if (!pstInpVec->pfVectData || !pstOutVec->pfVectData) {
        TQLOG("pfInpVecData: %p, pfOutVecData: %p\n", static_cast<void*>(pstInpVec->pfVectData),
              static_cast<void*>(pstOutVec->pfVectData));
        return SIG_DATA;
    }
    if (pstInpVec->iVectLenth != pstOutVec->iVectLenth) {
        TQLOG("iInpLen: %d, iOutLen: %d\n", pstInpVec->iVectLenth, pstOutVec->iVectLenth);
        return SIG_SHAPE;
    }
    sigmoidRun(pstInpVec->pfVectData, pstOutVec->pfVectData, pstInpVec->iVectLenth);
    return 0;
}

// The record's tensors never carry iDims, so every map runs as an image.
i32 tqExeSigmoid(void* pvdLayerParam) {
    TQSIGMOIDPARAM* r = static_cast<TQSIGMOIDPARAM*>(pvdLayerParam);
    i32 res = tqSigmoid_neon(&r->stInpImg, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
