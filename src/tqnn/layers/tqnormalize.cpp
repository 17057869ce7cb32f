// Normalize: the map scaled by the inverse L2 norm per position, per
// channel or over the whole map, times learned per-channel factors.
#include "tqnn/tqnn_types.h"

#include <cmath>
#include <cstdlib>

namespace {

// Multiplies each value by a learned factor over sqrt(fEps + sum of squares), where the sum covers
// one position across channels, the whole map, or one channel. tqExeNormalize hands the tensors in
// its parameter block to tqNormalize, which checks pointers, shapes and factor count before it
// touches data. Two flags then select the mode. Each norm is complete before the values it covers
// are overwritten, so the output may be the input buffer if both pitches match.
enum { NORM_NULL = 818, NORM_DATA = 819, NORM_BAD = 820 };

}  // namespace

i32 tqNormalize(TQTENSOR* pstInpImg, const TQNORMALIZEPARAM* pstNormalizeParam,
                TQTENSOR* pstOutImg) {
    const TQNORMALIZEPARAM* r = pstNormalizeParam;
    if (!pstInpImg || !r || !pstOutImg) {
        TQLOG("pstInpImg: %p, pstNormalizeParam: %p, pstOutImg: %p\n",
              static_cast<void*>(pstInpImg), static_cast<const void*>(r),
              static_cast<void*>(pstOutImg));
        return NORM_NULL;
    }
    if (!pstInpImg->pfImgData || !r->stScaleData.pfVectData || !pstOutImg->pfImgData) {
        TQLOG(
            "pstInpImg->pfImgData: %p, pstNormalizeParam->stScaleData.pfVectData: %p, "
            "pstOutImg->pfImgData: %p\n",
            static_cast<void*>(pstInpImg->pfImgData), static_cast<void*>(r->stScaleData.pfVectData),
            static_cast<void*>(pstOutImg->pfImgData));
        return NORM_DATA;
    }
    const TQTENSOR* in = pstInpImg;
    const TQTENSOR* out = pstOutImg;
    if (in->iImgChnl != out->iImgChnl || in->iImgHgt != out->iImgHgt ||
        in->iImgWth != out->iImgWth) {
        TQLOG(
            "pstInpImg->iImgChnl: %d, pstOutImg->iImgChnl: %d, pstInpImg->iImgHgt: %d, "
            "pstOutImg->iImgHgt: %d, pstInpImg->iImgWth: %d, pstOutImg->iImgWth: %d \n",
            in->iImgChnl, out->iImgChnl, in->iImgHgt, out->iImgHgt, in->iImgWth, out->iImgWth);
        return NORM_BAD;
    }
    const i32 C = in->iImgChnl;
    // A shared factor must come as a vector of length 1; otherwise the length must equal the
    // channel count, because sc[c] is read for each channel.
    if (r->iIsChannelShared) {
        if (r->stScaleData.iVectLenth != 1) {
            TQLOG(
                "pstNormalizeParam->iIsChannelShared: %d, pstNormalizeParam->stScaleData.iVectLenth: "
                "%d\n",
                r->iIsChannelShared, r->stScaleData.iVectLenth);
            return NORM_BAD;
        }
    } else if (r->stScaleData.iVectLenth != C) {
        TQLOG(
            "pstNormalizeParam->iIsChannelShared: %d, pstNormalizeParam->stScaleData.iVectLenth: "
            "%d, pstInpImg->iImgChnl: %d\n",
            0, r->stScaleData.iVectLenth, C);
        return NORM_BAD;
    }
    const i64 n = i64(in->iImgHgt) * in->iImgWth, P = in->iImgPitch, OP = out->iImgPitch;
    float* x = in->pfImgData;
    float* y = out->pfImgData;
    // Clears the gap behind each input plane, since two of the modes sum squares over the full
    // pitch and leftovers there would enlarge the norm. This writes to the input even when the
    // output is separate.
    for (i32 c = 0; c < C; ++c)
        for (i64 k = n; k < P; ++k) x[c * P + k] = 0.0f;
    const float* sc = r->stScaleData.pfVectData;
    auto scaleOf = [&](i32 c) { return r->iIsChannelShared ? sc[0] : sc[c]; };

    if (r->iAcrossSpatial != 0 && r->iNormParam == 0) {
        // An empty plane still asks for one float, because malloc(0) may return null and would
        // look like a failure.
        float* inv = static_cast<float*>(std::malloc(size_t(n > 0 ? n : 1) * sizeof(float)));
        if (!inv) {
            TQLOG("pfSquareSumBuf: %p\n", static_cast<void*>(inv));
            return NORM_DATA;
        }
        for (i64 i = 0; i < n; ++i) {
            float s = 0.0f;
            for (i32 c = 0; c < C; ++c) s += x[c * P + i] * x[c * P + i];
            // A positive fEps keeps an all-zero position from dividing by zero. With fEps = 0 and
            // channel values 3 and 4, s is 25 and inv is 0.2, giving 0.6 and 0.8 for a factor of
            // 1.
            s = r->fEps + s;
            inv[i] = float(1.0 / std::sqrt(double(s)));
        }
        for (i32 c = 0; c < C; ++c)
            for (i64 i = 0; i < n; ++i) {
                // The shared factor is multiplied in double and rounded once, the per-channel one
                // in float, so the last bits can differ between the two.
                const float f = r->iIsChannelShared ? float(double(inv[i]) * double(sc[0]))
                                                    : inv[i] * sc[c];
                y[c * OP + i] = x[c * P + i] * f;
            }
        std::free(inv);
        return 0;
    }
    // Reached with iNormParam non-zero: one norm for the whole map, combined with each channel's
    // factor.
    if (r->iAcrossSpatial != 0) {
        float s = 0.0f;
        for (i32 c = 0; c < C; ++c)
            for (i64 k = 0; k < P; ++k) s += x[c * P + k] * x[c * P + k];
        const double inv = 1.0 / std::sqrt(double(r->fEps + s));
        for (i32 c = 0; c < C; ++c) {
            const float f = float(double(scaleOf(c)) * inv);
            for (i64 i = 0; i < n; ++i) y[c * OP + i] = x[c * P + i] * f;
        }
        return 0;
    }
    // Each channel has its own norm. Values 1, 2, 2 with fEps = 0 give s = 9, and a factor of 6
    // makes f = 2.
    if (r->iNormParam != 0) {
        for (i32 c = 0; c < C; ++c) {
            float s = 0.0f;
            for (i64 k = 0; k < P; ++k) s += x[c * P + k] * x[c * P + k];
            const double inv = 1.0 / std::sqrt(double(r->fEps + s));
            const float f = float(double(scaleOf(c)) * inv);
            for (i64 i = 0; i < n; ++i) y[c * OP + i] = x[c * P + i] * f;
        }
        return 0;
    }
    // Reached when both flags are zero. The output has not been written, but the input's gaps are
    // already cleared.
    TQLOG("normalize op not supported\n");
    return NORM_BAD;
}

i32 tqExeNormalize(void* pvdLayerParam) {
    TQNORMALIZEPARAM* r = static_cast<TQNORMALIZEPARAM*>(pvdLayerParam);
    i32 res = tqNormalize(&r->stInpImg, r, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
