// Reshape (same values, new shape) and bilinear resize of every plane.
#include "tqnn/tqnn_types.h"

#include <cstdio>
#include <cstring>

#include "numeric.h"

namespace {

// Moves tensor values into a new shape, or resamples every plane to a new height and width.
// tqReshape treats both tensors as one run of values in channel, row, column order, and skips the
// padding that images may carry between planes. tqResizeBilinear blends four neighbouring input
// values for each output value. The tqExe functions unpack a layer record and call these two.
// tqReshapeCheckShape applies the reshape rules to shapes alone, so it can run before there is
// data.
enum { RESHAPE_NULL = 850, RESHAPE_DATA = 851, RESHAPE_BAD = 852, RESIZE_BAD = 900 };

// A two-dimensional tensor must have one channel, and a one-dimensional one must also have height
// 1. Any other iDims passes.
bool dimsRule(const TQTENSOR* t) {
    if (t->iDims == 2) return t->iImgChnl == 1;
    if (t->iDims == 1) return t->iImgChnl == 1 && t->iImgHgt == 1;
    return true;
}

// Floats from one plane to the next as stored: images at their pitch, the
// other forms in one run.
i64 planeStep(const TQTENSOR* t) {
    return t->iDims == 1 || t->iDims == 2 ? i64(t->iImgHgt) * t->iImgWth : t->iImgPitch;
}

}  // namespace

// Applies the same count and dimension rules as tqReshape. Keep the two in step, or a network
// could pass its build check and then fail when it runs.
i32 tqReshapeCheckShape(const TQTENSOR* in, const TQTENSOR* out) {
    // Widening the first factor to i64 makes the whole product 64-bit, so large shapes do not wrap
    // before they are compared.
    if (i64(in->iImgChnl) * in->iImgHgt * in->iImgWth !=
        i64(out->iImgChnl) * out->iImgHgt * out->iImgWth)
        return RESHAPE_BAD;
    return dimsRule(in) && dimsRule(out) ? 0 : RESHAPE_BAD;
}

i32 tqReshape(const TQTENSOR* pstInpImg, TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstOutImg) return RESHAPE_NULL;
    const TQTENSOR* in = pstInpImg;
    TQTENSOR* out = pstOutImg;
    if (!in->pfImgData || !out->pfImgData) return RESHAPE_DATA;
    // The copies below use memcpy, which needs separate buffers, so reshaping a buffer onto itself
    // is refused.
    if (in->pfImgData == out->pfImgData) return RESHAPE_BAD;
    if (i64(in->iImgChnl) * in->iImgHgt * in->iImgWth !=
        i64(out->iImgChnl) * out->iImgHgt * out->iImgWth) {
        TQLOG("Error: Reshape iInCh*iInH*iInW != iOutCh*iOutH*iOutW.\n");
        return RESHAPE_BAD;
    }
    if (!dimsRule(in) || !dimsRule(out)) {
        TQLOG("Error: The dimension and channel of the reshape layer.\n");
        return RESHAPE_BAD;
    }
    const i64 hwIn = i64(in->iImgHgt) * in->iImgWth, hwOut = i64(out->iImgHgt) * out->iImgWth;
    // A plane carries padding when its step differs from height times width. A 3 by 5 image at
    // pitch 16 has a step of 16 against 15 values.
    const bool unpack = planeStep(in) != hwIn, pack = planeStep(out) != hwOut;
    if (unpack && in->iImgChnl < 0) {
        std::puts("tqDePitch() parameters error!");
        return RESHAPE_BAD;
    }
    if (pack && out->iImgChnl < 0) {
        std::puts("tqEnPitch() parameters error!");
        return RESHAPE_BAD;
    }
    const i64 total = i64(in->iImgChnl) * hwIn;
    // With no padding on either side both tensors are one unbroken run, and a single copy is
    // enough.
    if (!unpack && !pack) {
        if (total > 0) std::memcpy(out->pfImgData, in->pfImgData, size_t(total) * 4);
        return 0;
    }
    // Value k of the run sits in input plane k / hwIn and output plane k / hwOut.
    const i64 ip = planeStep(in), op = planeStep(out);
    i64 k = 0;
    // Each pass copies up to the nearer plane end. Two input planes of 6 going into three output
    // planes of 4 give runs of 4, 2, 2 and 4. Neither divisor can be zero here: total is positive
    // once the loop is entered, and it equals the output's value count.
    while (k < total) {
        i64 ci = k / hwIn, ri = k % hwIn, co = k / hwOut, ro = k % hwOut;
        i64 len = hwIn - ri < hwOut - ro ? hwIn - ri : hwOut - ro;
        std::memcpy(out->pfImgData + co * op + ro, in->pfImgData + ci * ip + ri, size_t(len) * 4);
        k += len;
    }
    return 0;
}

i32 tqResizeBilinear(const TQTENSOR* pstInpImg, u32 iAlignCorners, TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstOutImg) return RESIZE_BAD;
    const TQTENSOR* in = pstInpImg;
    TQTENSOR* out = pstOutImg;
    const i32 Wo = out->iImgWth, Ho = out->iImgHgt, Wi = in->iImgWth, Hi = in->iImgHgt;
    // The lower limit of 2 keeps the divisors Wo - a and Ho - a at 1 or more when corners are
    // aligned.
    if (Wo < 2 || Ho < 2 || in->iImgChnl != out->iImgChnl) {
        TQLOG("Output Image Size Err: %d %d \n", Ho, Wo);
        return RESIZE_BAD;
    }
    if (in->iImgChnl < 1) return 0;
    if (!in->pfImgData || !out->pfImgData || Wi < 1 || Hi < 1) return RESIZE_BAD;
    const i32 a = iAlignCorners == 1 ? 1 : 0;
    // Aligned corners map the last output column onto the last input column. Going from 4 to 7
    // columns gives a step of 3/6 = 0.5 with alignment and 4/7 without.
    const float sx = float(Wi - a) / float(Wo - a);
    const float sy = float(Hi - a) / float(Ho - a);
    for (i32 c = 0; c < in->iImgChnl; ++c) {
        const float* src = in->pfImgData + i64(c) * in->iImgPitch;
        float* dst = out->pfImgData + i64(c) * out->iImgPitch;
        for (i32 y = 0; y < Ho; ++y) {
            float fy = sy * float(y);
            i32 y0 = pln::cvtF32ToI32(fy);
            if (y0 > Hi - 1) y0 = Hi - 1;
            float dy = fy - float(y0);
            // The second row stops at the last one. For Hi = 4, y0 = 2 gives y1 = 3 and y0 = 3
            // also gives 3, so the bottom row blends with itself and nothing past the plane is
            // read.
            i32 y1 = y0 + 1 < Hi - 1 ? y0 + 1 : Hi - 1;
            const float* r0 = src + i64(y0) * Wi;
            const float* r1 = src + i64(y1) * Wi;
            for (i32 x = 0; x < Wo; ++x) {
                float fx = sx * float(x);
                i32 x0 = pln::cvtF32ToI32(fx);
                if (x0 > Wi - 1) x0 = Wi - 1;
                float dx = fx - float(x0);
                i32 x1 = x0 + 1 < Wi - 1 ? x0 + 1 : Wi - 1;
                // The four weights add up to 1. For dy = 0.5 and dx = 0.25 they are 0.375, 0.125,
                // 0.375 and 0.125.
                float v = (((1.0f - dy) * (1.0f - dx)) * r0[x0] + ((1.0f - dy) * dx) * r0[x1]) +
                          (dy * (1.0f - dx)) * r1[x0] + (dy * dx) * r1[x1];
                dst[i64(y) * Wo + x] = v;
            }
        }
    }
    return 0;
}

i32 tqExeReshape(void* pvdLayerParam) {
    TQRESHAPEPARAM* r = static_cast<TQRESHAPEPARAM*>(pvdLayerParam);
    return tqReshape(&r->stInpImg, &r->stOutImg);
}

i32 tqExeResizeBilinear(void* pvdLayerParam) {
    TQRESIZEPARAM* r = static_cast<TQRESIZEPARAM*>(pvdLayerParam);
    i32 res = tqResizeBilinear(&r->stInpImg, r->iAlignCorners, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
