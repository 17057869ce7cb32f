// ReLU and PReLU: rectifier, scaled negative side, rectifier clipped at 6.
#include "tqnn/tqnn_types.h"

#include "simd.h"

namespace {

// Rectifies a tensor or a vector, keeping positive values and treating negative ones by the
// activation type. tqExeRelu picks the path: a one-dimensional input is wrapped as a vector for
// tqReluVect_neon, and other inputs go plane by plane through tqRelu_neon. Both entry points
// finish their pointer and shape checks before they write output. The values then pass through
// activate, which works in groups of four and leaves the remainder to tqReluOne. Vectors with one
// slope per element use tqReluOne throughout.
enum { RELU_NULL = 66, RELU_DATA = 67, RELU_SHAPE = 68 };

using namespace pln;

// count floats from src to dst (which may be src) with one slope.
void activate(i32 count, i32 type, const float* src, float* dst, float slope) {
    i32 i = 0;
    const VF32x4 zero = vDupF32x4(0.0f);
    if (type == 0) {
        for (; i + 4 <= count; i += 4) vStoreF32x4(dst + i, vMaxF32x4(vLoadF32x4(src + i), zero));
    } else if (type == 1 || type == 2) {
        // Types 1 and 2 run the same arithmetic, and the caller supplies whichever slope applies.
        const VF32x4 s = vDupF32x4(slope);
        for (; i + 4 <= count; i += 4) {
            VF32x4 x = vLoadF32x4(src + i);
            // The comparison mask picks x * s in lanes below zero and x elsewhere. With slope
            // 0.25, -2 becomes -0.5 and 3 stays 3.
            vStoreF32x4(dst + i, vSelF32x4(vLtF32x4(x, zero), vMulF32x4(x, s), x));
        }
    } else {
        const VF32x4 six = vDupF32x4(6.0f);
        for (; i + 4 <= count; i += 4)
            vStoreF32x4(dst + i, vMinF32x4(vMaxF32x4(vLoadF32x4(src + i), zero), six));
    }
    // For a count of 10 the vector loops stop at i = 8, so values 8 and 9 come through here.
    // tqReluOne must agree with the branches above, or a result would depend on its position in
    // the run.
    for (; i < count; ++i) dst[i] = tqReluOne(src[i], type, slope);
}

}  // namespace

void tqReluSlopeRow_neon(i32 count, i32 enReluType, float* data, float slope) {
    activate(count, enReluType, data, data, slope);
}

i32 tqRelu_neon(const TQTENSOR* pstInpImg, const TQVECTOR* pstSlope, i32 enReluType,
                TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstSlope || !pstOutImg) return RELU_NULL;
    // Slope data is required for every type, even type 0, whose vector loop does not read the
    // slope.
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData || !pstSlope->pfVectData) {
        TQLOG("pfInpImgData: %p, pfOutImgData: %p, pfSlopeBuf: %p \n",
              static_cast<void*>(pstInpImg->pfImgData), static_cast<void*>(pstOutImg->pfImgData),
              static_cast<void*>(pstSlope->pfVectData));
        return RELU_DATA;
    }
    const i32 n = pstSlope->iVectLenth, C = pstInpImg->iImgChnl;
    // A slope vector holds either one shared value or one value per channel.
    if (n != 1 && n != C) {
        TQLOG("iSlopeNum: %d, iInpImgChnl: %d, iSlopeNum: %d \n", n, C, n);
        return RELU_SHAPE;
    }
    if (pstInpImg->iImgWth != pstOutImg->iImgWth || pstInpImg->iImgHgt != pstOutImg->iImgHgt ||
        C != pstOutImg->iImgChnl) {
        TQLOG(
            "iInpImgWth: %d, iOutImgWth: %d, iInpImgHgt: %d, iOutImgHgt: %d,  iInpImgChnl: %d, "
            "iOutImgChnl: %d\n",
            pstInpImg->iImgWth, pstOutImg->iImgWth, pstInpImg->iImgHgt, pstOutImg->iImgHgt, C,
            pstOutImg->iImgChnl);
        return RELU_SHAPE;
    }
    // The run length is the pitch rather than height times width, so any padding at the end of a
    // plane is rectified along with the image.
    const i32 P = pstInpImg->iImgPitch;
    const bool inPlace = pstOutImg->pfImgData == pstInpImg->pfImgData;
    for (i32 c = 0; c < C; ++c) {
        // With n = 1 the index is 0 for every channel. With n = C it equals c, so both layouts
        // share this expression.
        float s = pstSlope->pfVectData[c < n - 1 ? c : n - 1];
        float* src = pstInpImg->pfImgData + i64(c) * P;
        if (inPlace)
            tqReluSlopeRow_neon(P, enReluType, src, s);
        else
            activate(P, enReluType, src, pstOutImg->pfImgData + i64(c) * pstOutImg->iImgPitch, s);
    }
    return 0;
}

i32 tqReluVect_neon(const TQVECTOR* pstInpVec, const TQVECTOR* pstSlope, i32 enReluType,
                    TQVECTOR* pstOutVec) {
    if (!pstInpVec || !pstSlope || !pstOutVec) {
        TQLOG("pstInpVecData: %p, pstSlopeData: %p, pstOutVecData: %p\n",
              static_cast<const void*>(pstInpVec), static_cast<const void*>(pstSlope),
              static_cast<void*>(pstOutVec));
        return RELU_NULL;
    }
    if (!pstInpVec->pfVectData || !pstOutVec->pfVectData || !pstSlope->pfVectData) {
        TQLOG("pfInpVecData: %p, pfOutVecData: %p, pfSlopeBuf: %p\n",
              static_cast<void*>(pstInpVec->pfVectData), static_cast<void*>(pstOutVec->pfVectData),
              static_cast<void*>(pstSlope->pfVectData));
        return RELU_DATA;
    }
    const i32 n = pstSlope->iVectLenth, L = pstInpVec->iVectLenth;
    if (n != 1 && n != L) {
        TQLOG("iSlopeNum: %d, iInpLen: %d \n", n, L);
        return RELU_SHAPE;
    }
    if (pstOutVec->iVectLenth != L) {
        TQLOG("iInpLen: %d, iOutLen: %d \n", L, pstOutVec->iVectLenth);
        return RELU_SHAPE;
    }
    const float* src = pstInpVec->pfVectData;
    float* dst = pstOutVec->pfVectData;
    // One shared slope allows the four-lane path. Separate slopes need a scalar loop because
    // activate takes a single slope.
    if (n == 1) {
        activate(L, enReluType, src, dst, pstSlope->pfVectData[0]);
        return 0;
    }
    for (i32 i = 0; i < L; ++i) dst[i] = tqReluOne(src[i], enReluType, pstSlope->pfVectData[i]);
    return 0;
}

i32 tqExeRelu(void* pvdLayerParam) {
    TQRELUPARAM* r = static_cast<TQRELUPARAM*>(pvdLayerParam);
    i32 res;
    if (r->stInpImg.iDims != 1) {
        res = tqRelu_neon(&r->stInpImg, &r->stSlope, r->enReluType, &r->stOutImg);
    } else {
        // These headers only borrow the tensors' buffers. Their initialisers rely on TQVECTOR
        // declaring the length before the data pointer.
        TQVECTOR in = {r->stInpImg.iImgWth, r->stInpImg.pfImgData};
        TQVECTOR out = {r->stOutImg.iImgWth, r->stOutImg.pfImgData};
        res = tqReluVect_neon(&in, &r->stSlope, r->enReluType, &out);
    }
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
