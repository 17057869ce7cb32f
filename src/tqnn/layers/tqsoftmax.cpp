// Softmax over the groups an axis code selects, with the four-lane
// exponential for whole groups of four and the library one for the rest.
#include "tqnn/tqnn_types.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "simd.h"
#include "tqvecmath.h"

namespace {

enum { SOFT_NULL = 354, SOFT_DATA = 355, SOFT_SHAPE = 356 };

using namespace pln;

const float kLowest = -3.40282347e38f;

// A run of values: dst = exp(src - m), groups of four from the run start,
// the last run mod 4 values in double. m is one value or one per element.
void expRun(const float* src, float* dst, i64 n, const float* m, bool perElem) {
    i64 i = 0;
    for (; i + 4 <= n; i += 4) {
        VF32x4 mv = perElem ? vLoadF32x4(m + i) : vDupF32x4(*m);
        vStoreF32x4(dst + i, tqExp4(vSubF32x4(vLoadF32x4(src + i), mv)));
    }
    for (; i < n; ++i) {
        float d = src[i] - (perElem ? m[i] : *m);
        dst[i] = float(std::exp(double(d)));
    }
}

float runMax(const float* p, i64 n) {
    float m = kLowest;
    for (i64 i = 0; i < n; ++i) m = m > p[i] ? m : p[i];
    return m;
}

void maxInto(float* m, const float* p, i64 n) {
    for (i64 i = 0; i < n; ++i) m[i] = m[i] > p[i] ? m[i] : p[i];
}

void addInto(float* s, const float* p, i64 n) {
    i64 i = 0;
    for (; i + 4 <= n; i += 4) vStoreF32x4(s + i, vAddF32x4(vLoadF32x4(s + i), vLoadF32x4(p + i)));
    for (; i < n; ++i) s[i] = s[i] + p[i];
}

// Four lane sums over the groups of four, the rest one at a time into t.
void laneSums(const float* p, i64 n, float L[4], float* t) {
    VF32x4 acc = vDupF32x4(0.0f);
    i64 i = 0;
    for (; i + 4 <= n; i += 4) acc = vAddF32x4(acc, vLoadF32x4(p + i));
    *t = 0.0f;
    for (; i < n; ++i) *t = *t + p[i];
    L[0] = vLaneF32x4<0>(acc);
    L[1] = vLaneF32x4<1>(acc);
    L[2] = vLaneF32x4<2>(acc);
    L[3] = vLaneF32x4<3>(acc);
}

void divRun(float* p, i64 n, const float* s, bool perElem) {
    i64 i = 0;
    for (; i + 4 <= n; i += 4) {
        VF32x4 sv = perElem ? vLoadF32x4(s + i) : vDupF32x4(*s);
        vStoreF32x4(p + i, vDivF32x4(vLoadF32x4(p + i), sv));
    }
    for (; i < n; ++i) p[i] = p[i] / (perElem ? s[i] : *s);
}

// One row softmax (codes 513 and 769): max, exponentials, lane sum with the
// tail first, quotients.
void softRow(const float* src, float* dst, i64 w) {
    float m = runMax(src, w);
    expRun(src, dst, w, &m, false);
    float L[4], t;
    laneSums(dst, w, L, &t);
    float S = (((t + L[0]) + L[1]) + L[2]) + L[3];
    divRun(dst, w, &S, false);
}

// Groups across rows (512, 770) or planes (768): nRows runs of n values,
// srcStep / dstStep apart; m and s hold one entry per group.
void softAcross(const float* src, float* dst, i64 srcStep, i64 dstStep, i64 nRows, i64 n, float* m,
                float* s) {
    for (i64 i = 0; i < n; ++i) {
        m[i] = kLowest;
        s[i] = 0.0f;
    }
    for (i64 r = 0; r < nRows; ++r) maxInto(m, src + r * srcStep, n);
    for (i64 r = 0; r < nRows; ++r) expRun(src + r * srcStep, dst + r * dstStep, n, m, true);
    for (i64 r = 0; r < nRows; ++r) addInto(s, dst + r * dstStep, n);
    for (i64 r = 0; r < nRows; ++r) divRun(dst + r * dstStep, n, s, true);
}

i32 softmax(const TQTENSOR* in, TQTENSOR* out, i32 iDims, i32 iAxis) {
    const i64 C = in->iImgChnl, H = in->iImgHgt, W = in->iImgWth;
    const float* x = in->pfImgData;
    float* y = out->pfImgData;
    const i64 ip = in->iImgPitch, op = out->iImgPitch;
    if (iDims == 1 && iAxis == 256) {
        float m = runMax(x, W);
        expRun(x, y, W, &m, false);
        float L[4], t;
        laneSums(y, W, L, &t);
        float S = (((0.0f + L[0]) + L[1]) + L[2]) + L[3];
        for (i64 i = W / 4 * 4; i < W; ++i) S = S + y[i];
        divRun(y, W, &S, false);
        return 0;
    }
    if (iDims == 2 && iAxis == 513) {
        for (i64 r = 0; r < H; ++r) softRow(x + r * W, y + r * W, W);
        return 0;
    }
    if (iDims == 3 && iAxis == 769) {
        for (i64 c = 0; c < C; ++c)
            for (i64 r = 0; r < H; ++r) softRow(x + c * ip + r * W, y + c * op + r * W, W);
        return 0;
    }
    i64 n;
    if ((iDims == 2 && iAxis == 512) || (iDims == 3 && iAxis == 770))
        n = W;
    else if (iDims == 3 && iAxis == 768)
        n = H * W;
    else
        return 0;
    // Both work buffers before the first value is written.
    float* m = static_cast<float*>(std::malloc(size_t(n > 0 ? n : 1) * 4));
    float* s = static_cast<float*>(std::malloc(size_t(n > 0 ? n : 1) * 4));
    if (!m || !s) {
        std::free(m);
        std::free(s);
        return SOFT_NULL;
    }
    if (iAxis == 512)
        softAcross(x, y, W, W, H, W, m, s);
    else if (iAxis == 768)
        softAcross(x, y, ip, op, C, H * W, m, s);
    else
        for (i64 c = 0; c < C; ++c) softAcross(x + c * ip, y + c * op, W, W, H, W, m, s);
    std::free(m);
    std::free(s);
    return 0;
}

bool dataMissing(const TQTENSOR* t, i32 iDims, i32 iAxis) {
    return (iDims == 1 && iAxis == 256) && !t->pfImgData;
}

}  // namespace

float tqExpLane(float t) {
    alignas(16) float v[4] = {t, t, t, t};
    vStoreF32x4(v, tqExp4(vLoadF32x4(v)));
    return v[0];
}

i32 tqSoftmaxInPlace_neon(TQTENSOR* pstImg, i32 iDims, i32 iAxis) {
    if (dataMissing(pstImg, iDims, iAxis)) return SOFT_DATA;
    // Other codes: no data means nothing to normalise.
    if (!pstImg->pfImgData) return 0;
    return softmax(pstImg, pstImg, iDims, iAxis);
}

i32 tqSoftmaxOutPlace_neon(const TQTENSOR* pstInpImg, TQTENSOR* pstOutImg, i32 iDims, i32 iAxis) {
    if (iDims == 1 && iAxis == 256) {
        if (!pstInpImg->pfImgData || !pstOutImg->pfImgData) return SOFT_DATA;
        if (pstOutImg->iImgWth != pstInpImg->iImgWth || pstInpImg->iImgHgt != 1 ||
            pstInpImg->iImgChnl != 1 || pstOutImg->iImgHgt != 1 || pstOutImg->iImgChnl != 1)
            return SOFT_SHAPE;
    }
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData) return 0;
    return softmax(pstInpImg, pstOutImg, iDims, iAxis);
}

i32 tqSoftmax_neon(TQTENSOR* pstInpImg, TQTENSOR* pstOutImg, i32 iDims, i32 iAxis) {
    if (!pstInpImg || !pstOutImg) {
        TQLOG("pstInpImgData: %p, pstOutImgData: %p \n", static_cast<void*>(pstInpImg),
              static_cast<void*>(pstOutImg));
        return SOFT_NULL;
    }
    if (pstInpImg->pfImgData == pstOutImg->pfImgData)
        return tqSoftmaxInPlace_neon(pstInpImg, iDims, iAxis);
    return tqSoftmaxOutPlace_neon(pstInpImg, pstOutImg, iDims, iAxis);
}

i32 tqExeSoftmax(void* pvdLayerParam) {
    TQSOFTMAXPARAM* r = static_cast<TQSOFTMAXPARAM*>(pvdLayerParam);
    i32 res = tqSoftmax_neon(&r->stInpImg, &r->stOutImg, r->stInpImg.iDims, r->iAxis);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
