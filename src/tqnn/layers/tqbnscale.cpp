// Batch norm (A + B x, fused) and scale (s x, or bias + s x fused).
#include "tqnn/tqnn_types.h"

#include <cmath>

#include "simd.h"

namespace {

// Applies a per-channel or per-element linear map to float tensors: batch norm adds A to B times
// the input, and scale multiplies with an optional bias. The two exec functions unpack a layer's
// parameter block and call the matching checked routine. Each routine validates pointers and
// shapes before writing anything, then picks a row helper with one factor per channel or an
// element-wise loop with one factor per value. Channels are found by stepping the plane pitch of
// each tensor, which may differ between input and output.
enum { BN_NULL = 98, BN_SHAPE = 100, SCALE_NULL = 626, SCALE_SHAPE = 628 };

using namespace pln;

// dst[i] = add + mul * src[i] over count floats, add and mul broadcast.
void affineRow(const float* src, float* dst, i64 count, float mul, float add) {
    const VF32x4 m = vDupF32x4(mul), a = vDupF32x4(add);
    i64 i = 0;
    // Groups of four go first and the rest singly: a count of 10 takes two vector steps and two
    // scalar ones. The vector call takes the addend first, std::fma takes it last. Each result
    // depends only on its own index, so src and dst may be the same array.
    for (; i + 4 <= count; i += 4) vStoreF32x4(dst + i, vFmaF32x4(a, m, vLoadF32x4(src + i)));
    for (; i < count; ++i) dst[i] = std::fma(mul, src[i], add);
}

// Kept apart from affineRow with a zero addend, which would turn a product of -0.0 into +0.0.
void scaleRow(const float* src, float* dst, i64 count, float mul) {
    const VF32x4 m = vDupF32x4(mul);
    i64 i = 0;
    for (; i + 4 <= count; i += 4) vStoreF32x4(dst + i, vMulF32x4(m, vLoadF32x4(src + i)));
    for (; i < count; ++i) dst[i] = mul * src[i];
}

// Element by element: dst[i] = add[i] + mul[i] * src[i] (fused), or mul[i] * src[i].
void affineVec(const float* src, float* dst, i32 n, const float* mul, const float* add) {
    i32 i = 0;
    for (; i + 4 <= n; i += 4) {
        VF32x4 x = vLoadF32x4(src + i), m = vLoadF32x4(mul + i);
        // A null add selects the plain product, so callers without a bias need no array of zeros.
        vStoreF32x4(dst + i, add ? vFmaF32x4(vLoadF32x4(add + i), m, x) : vMulF32x4(m, x));
    }
    for (; i < n; ++i) dst[i] = add ? std::fma(mul[i], src[i], add[i]) : mul[i] * src[i];
}

}  // namespace

i32 tqBatchNorm_neon(const TQTENSOR* pstInpImg, const TQVECTOR* pstAParam,
                     const TQVECTOR* pstBParam, TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstAParam || !pstBParam || !pstOutImg || !pstInpImg->pfImgData ||
        !pstAParam->pfVectData || !pstBParam->pfVectData || !pstOutImg->pfImgData) {
        // The code is printed in hexadecimal, so 98 appears in the log as 62.
        TQLOG("%x \n", BN_NULL);
        return BN_NULL;
    }
    const TQTENSOR* in = pstInpImg;
    const bool img = in->iDims == 3;
    // Three-dimensional input has one A and B pair per channel. Any other dimension count has one
    // pair per element across the width, and both vectors must have exactly that length.
    const i32 L = img ? in->iImgChnl : in->iImgWth;
    if (in->iImgChnl != pstOutImg->iImgChnl || pstAParam->iVectLenth != L ||
        pstBParam->iVectLenth != L || in->iImgHgt != pstOutImg->iImgHgt ||
        in->iImgWth != pstOutImg->iImgWth) {
        TQLOG("%x \n", BN_SHAPE);
        return BN_SHAPE;
    }
    const float* A = pstAParam->pfVectData;
    const float* B = pstBParam->pfVectData;
    if (!img) {
        for (i32 i = 0; i < L; ++i)
            pstOutImg->pfImgData[i] = std::fma(B[i], in->pfImgData[i], A[i]);
        return 0;
    }
    // Each plane is handled as one run of the input's pitch in floats, padding included, so an
    // output plane must have room for that many.
    for (i32 c = 0; c < in->iImgChnl; ++c)
        affineRow(in->pfImgData + i64(c) * in->iImgPitch,
                  pstOutImg->pfImgData + i64(c) * pstOutImg->iImgPitch, in->iImgPitch, B[c], A[c]);
    return 0;
}

i32 tqScale_neon(const TQTENSOR* pstInpImg, i32 iBiasTerm, const TQVECTOR* pstBias,
                 const TQVECTOR* pstScale, TQTENSOR* pstOutImg) {
    // The bias is left out of this test because it may be null when iBiasTerm is not 1.
    if (!pstInpImg || !pstScale || !pstOutImg || !pstInpImg->pfImgData || !pstScale->pfVectData ||
        !pstOutImg->pfImgData)
        return SCALE_NULL;
    const TQTENSOR* in = pstInpImg;
    if (in->iImgChnl != pstOutImg->iImgChnl || in->iImgHgt != pstOutImg->iImgHgt ||
        in->iImgWth != pstOutImg->iImgWth) {
        TQLOG(
            "pstInpImg->iImgChnl: %d, pstOutImg->iImgChnl: %d, pstInpImg->iImgChnl: %d, "
            "pstScaleData->iVectLenth: %d, pstInpImg->iImgHgt: %d, pstOutImg->iImgHgt: %d, "
            "pstInpImg->iImgWth: %d, pstOutImg->iImgWth: %d",
            in->iImgChnl, pstOutImg->iImgChnl, in->iImgChnl, pstScale->iVectLenth, in->iImgHgt,
            pstOutImg->iImgHgt, in->iImgWth, pstOutImg->iImgWth);
        return SCALE_SHAPE;
    }
    if (in->iImgPitch < 4) {
        TQLOG("pstInpImg->iImgPitch: %d\n", in->iImgPitch);
        return SCALE_SHAPE;
    }
    // The test differs from batch norm's: a two-dimensional tensor is scaled per channel here, but
    // normalised per element there.
    const bool vec = in->iDims == 1;
    const i32 L = vec ? in->iImgWth : in->iImgChnl;
    // The scale vector must cover what is read of it.
    if (pstScale->iVectLenth < L) return SCALE_SHAPE;
    const bool bias = iBiasTerm == 1;
    if (bias) {
        // The bias length must match exactly, while the scale vector may be longer. With L of 8, a
        // scale of 10 entries passes and a bias of 10 is refused.
        if (!pstBias || pstBias->iVectLenth != L) {
            TQLOG("pstInpImg->iImgChnl: %d, pstBiasData->iVectLenth: %d\n", in->iImgChnl,
                  pstBias ? pstBias->iVectLenth : 0);
            return SCALE_SHAPE;
        }
        if (!pstBias->pfVectData) {
            TQLOG("pstBiasData->pfVectData: %p\n", static_cast<void*>(pstBias->pfVectData));
            return SCALE_NULL;
        }
    }
    const float* S = pstScale->pfVectData;
    // Null exactly when no bias applies, which is what affineVec tests.
    const float* Bv = bias ? pstBias->pfVectData : nullptr;
    if (vec) {
        affineVec(in->pfImgData, pstOutImg->pfImgData, L, S, Bv);
        return 0;
    }
    for (i32 c = 0; c < in->iImgChnl; ++c) {
        const float* src = in->pfImgData + i64(c) * in->iImgPitch;
        float* dst = pstOutImg->pfImgData + i64(c) * pstOutImg->iImgPitch;
        if (bias)
            affineRow(src, dst, in->iImgPitch, S[c], Bv[c]);
        else
            scaleRow(src, dst, in->iImgPitch, S[c]);
    }
    return 0;
}

// pvdLayerParam must point to a TQBNPARAM; the cast cannot check it. Failures are logged here a
// second time, after the routine's own message.
i32 tqExeBN(void* pvdLayerParam) {
    TQBNPARAM* r = static_cast<TQBNPARAM*>(pvdLayerParam);
    i32 res = tqBatchNorm_neon(&r->stInpImg, &r->stAParam, &r->stBParam, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}

// pvdLayerParam must point to a TQSCALEPARAM. Some refusals in tqScale_neon, such as a null input
// or a short scale vector, log nothing themselves, so this message is their only trace.
i32 tqExeScale(void* pvdLayerParam) {
    TQSCALEPARAM* r = static_cast<TQSCALEPARAM*>(pvdLayerParam);
    i32 res = tqScale_neon(&r->stInpImg, r->iBiasTerm, &r->stBias, &r->stScale, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
