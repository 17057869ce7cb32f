// Fully connected layer: bias plus one weight row times the flattened input,
// in the summation order that fixes the rounding.
#include "tqnn/tqnn_types.h"

#include "simd.h"

namespace {

enum { FC_BAD = 132 };

using namespace pln;

// Vector input: groups of 8 into one four-lane sum (multiply, then add), the
// last L mod 8 products one at a time into s, then the lanes.
float dotVector(const float* w, const float* x, i32 L, float s) {
    VF32x4 P = vDupF32x4(0.0f);
    i32 j = 0;
    for (; j + 8 <= L; j += 8) {
        P = vAddF32x4(P, vMulF32x4(vLoadF32x4(w + j), vLoadF32x4(x + j)));
        P = vAddF32x4(P, vMulF32x4(vLoadF32x4(w + j + 4), vLoadF32x4(x + j + 4)));
    }
    for (; j < L; ++j) s = s + w[j] * x[j];
    return s + ((vLaneF32x4<0>(P) + vLaneF32x4<2>(P)) + (vLaneF32x4<1>(P) + vLaneF32x4<3>(P)));
}

// Image input, planes of hw > 1 values: two fused four-lane sums across all
// channels, each plane's last hw mod 8 products one at a time into s.
float dotImage(const float* w, const TQTENSOR* in, i64 hw, float s) {
    VF32x4 A = vDupF32x4(0.0f), B = vDupF32x4(0.0f);
    for (i32 c = 0; c < in->iImgChnl; ++c) {
        const float* x = in->pfImgData + i64(c) * in->iImgPitch;
        const float* wc = w + i64(c) * hw;
        i64 j = 0;
        for (; j + 8 <= hw; j += 8) {
            A = vFmaF32x4(A, vLoadF32x4(wc + j), vLoadF32x4(x + j));
            B = vFmaF32x4(B, vLoadF32x4(wc + j + 4), vLoadF32x4(x + j + 4));
        }
        for (; j < hw; ++j) s = s + wc[j] * x[j];
    }
    VF32x4 Q = vAddF32x4(A, B);
    return s + ((vLaneF32x4<0>(Q) + vLaneF32x4<1>(Q)) + (vLaneF32x4<2>(Q) + vLaneF32x4<3>(Q)));
}

}  // namespace

i32 tqFC_neon(const TQTENSOR* pstInpImg, const TQMAT* pstWeightMat, const TQVECTOR* pstBias,
              i32 iBiasTerm, TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstWeightMat || !pstBias || !pstOutImg) return FC_BAD;
    const TQTENSOR* in = pstInpImg;
    const i32 n = pstOutImg->iImgWth;
    const bool bias = iBiasTerm == 1;
    const TQMAT* W = pstWeightMat;
    i64 cols;
    if (in->iDims == 1) {
        if ((bias && n != pstBias->iVectLenth) || in->iImgWth != W->iMatWth || n != W->iMatHgt) {
            TQLOG(
                "iOutVLen: %d, Bias_VectLenth: %d, iOutVLen: %d, Weight_MatHgt: %d, iInpVLen: "
                "%d, Weight_MatWth: %d\n",
                n, pstBias->iVectLenth, n, W->iMatHgt, in->iImgWth, W->iMatWth);
            return FC_BAD;
        }
        cols = in->iImgWth;
    } else if (in->iDims == 2 || in->iDims == 3) {
        if (bias && n != pstBias->iVectLenth) {
            TQLOG("iOutVecLen: %d, Bias_VectLenth: %d\n", n, pstBias->iVectLenth);
            return FC_BAD;
        }
        cols = i64(in->iImgChnl) * in->iImgHgt * in->iImgWth;
        // A layer without float weights (or of another size) has no matrix to read.
        if (n > 0 && (W->iMatHgt != n || W->iMatWth != cols)) return FC_BAD;
    } else {
        TQLOG("fc not supoorted \n");
        return FC_BAD;
    }
    if (n < 1) return 0;
    if (!W->pfMatData || !in->pfImgData || !pstOutImg->pfImgData || (bias && !pstBias->pfVectData))
        return FC_BAD;
    const i64 hw = i64(in->iImgHgt) * in->iImgWth;
    float* y = pstOutImg->pfImgData;
    for (i32 i = 0; i < n; ++i) {
        const float* w = W->pfMatData + i64(i) * cols;
        float s = bias ? pstBias->pfVectData[i] : 0.0f;
        if (in->iDims == 1) {
            s = dotVector(w, in->pfImgData, in->iImgWth, s);
        } else if (hw > 1) {
            s = dotImage(w, in, hw, s);
        } else {
            for (i32 c = 0; c < in->iImgChnl; ++c)
                s = s + w[c] * in->pfImgData[i64(c) * in->iImgPitch];
        }
        y[i] = s;
    }
    return 0;
}

i32 tqExeFC(void* pvdLayerParam) {
    TQFCPARAM* r = static_cast<TQFCPARAM*>(pvdLayerParam);
    i32 res = tqFC_neon(&r->stInpImg, &r->stWeightMat, &r->stBias, r->iBiasTerm, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
