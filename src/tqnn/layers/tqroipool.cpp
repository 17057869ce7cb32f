// ROI pooling: each region cut into a fixed grid of bins, maximum or mean.
#include "tqnn/tqnn_types.h"

#include <cmath>

#include "numeric.h"

namespace {

// Pools rectangular regions of an input tensor onto the output's grid of OH by OW bins. tqRoiPool
// scales a region's corners to input cells, divides its width and height by the grid size, and
// reduces the cells under each bin to their maximum or mean. Bin limits are clamped to the plane,
// so regions may reach beyond it. tqExeRoiPool unpacks the layer record and logs a non-zero
// status.
enum { ROI_DATA = 18, ROI_CHNL = 20, ROI_COUNT = 884 };

// The upper limit itself is allowed, because the results serve as loop bounds and the end bounds
// are exclusive.
i32 clampTo(i32 v, i32 hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

}  // namespace

i32 tqRoiPool(const TQTENSOR* pstInpImg, const TQTENSOR* pstRoiImg, i32 iRoiParam,
              float fSpatialScale, TQTENSOR* pstOutImg) {
    const i32 n = pstRoiImg->iImgHgt;
    if (n == 0) {
        TQLOG("Error: The number of ROIs is 0.\n");
        return ROI_COUNT;
    }
    if (pstInpImg->iImgChnl != pstOutImg->iImgChnl) {
        TQLOG("Error: InpImgC(%d) != OutImgC(%d)\n", pstInpImg->iImgChnl, pstOutImg->iImgChnl);
        return ROI_CHNL;
    }
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData || !pstRoiImg->pfImgData) return ROI_DATA;
    // A negative count returns success with nothing written, unlike a count of zero, which is
    // reported as an error above.
    if (n < 0) return 0;
    // Each region row holds x1, y1, x2, y2: a narrower row is refused.
    if (pstRoiImg->iImgWth < 4) {
        TQLOG("Error: ROI row of %d values, 4 needed.\n", pstRoiImg->iImgWth);
        return ROI_COUNT;
    }
    const i32 H = pstInpImg->iImgHgt, W = pstInpImg->iImgWth;
    const i32 OH = pstOutImg->iImgHgt, OW = pstOutImg->iImgWth;
    const i64 P = pstInpImg->iImgPitch, OP = pstOutImg->iImgPitch;
    for (i32 r = 0; r < n; ++r) {
        // Rows are stepped by the tensor's full width, so a row may hold more than four values.
        // Only the first four are read.
        const float* roi = pstRoiImg->pfImgData + i64(r) * pstRoiImg->iImgWth;
        const i32 x1 = pln::cvtF32ToI32(roi[0] * fSpatialScale + 0.5f);
        const i32 y1 = pln::cvtF32ToI32(roi[1] * fSpatialScale + 0.5f);
        const i32 x2 = pln::cvtF32ToI32(roi[2] * fSpatialScale + 0.5f);
        const i32 y2 = pln::cvtF32ToI32(roi[3] * fSpatialScale + 0.5f);
        // Corners can lie anywhere in the i32 range, so the differences are taken in 64 bits.
        const i64 dw = i64(x2) - x1, dh = i64(y2) - y1;
        // Both corners belong to the region: x1 = 2 and x2 = 5 give a width of 4. Equal or
        // reversed corners count as a width of 1, which keeps the bin size positive.
        const float rw = float(dw < 1 ? 1 : dw + 1), rh = float(dh < 1 ? 1 : dh + 1);
        const float bw = rw / float(OW), bh = rh / float(OH);
        for (i32 c = 0; c < pstInpImg->iImgChnl; ++c) {
            const float* plane = pstInpImg->pfImgData + c * P;
            float* out = pstOutImg->pfImgData + c * OP;
            for (i32 ph = 0; ph < OH; ++ph) {
                const i32 hs =
                    clampTo(pln::cvtF64ToI32(double(pln::cvtF32ToI32(float(ph) * bh)) + y1), H);
                // The end is rounded up, so a bin covers every cell it touches. A region 5 rows
                // high in 2 bins has bh = 2.5 and bin ends 3 and 5 rows below y1. Adding in double
                // avoids i32 overflow when y1 is extreme.
                const i32 he = clampTo(
                    pln::cvtF64ToI32(double(y1) + std::ceil(double(bh * float(ph + 1)))), H);
                for (i32 pw = 0; pw < OW; ++pw) {
                    const i32 ws =
                        clampTo(pln::cvtF64ToI32(double(pln::cvtF32ToI32(float(pw) * bw)) + x1), W);
                    const i32 we = clampTo(
                        pln::cvtF64ToI32(double(x1) + std::ceil(double(bw * float(pw + 1)))), W);
                    float v = 0.0f;
                    // A bin wholly outside the plane has both limits clamped to the same edge. It
                    // is then empty and yields 0, with no division by a zero cell count.
                    if (he > hs && we > ws) {
                        if (iRoiParam == 0) {
                            // Starting from the first cell rather than 0 keeps the maximum right
                            // when every value in the bin is negative.
                            v = plane[i64(hs) * W + ws];
                            for (i32 y = hs; y < he; ++y)
                                for (i32 x = ws; x < we; ++x) {
                                    const float a = plane[i64(y) * W + x];
                                    if (a > v) v = a;
                                }
                        } else {
                            float s = 0.0f;
                            for (i32 y = hs; y < he; ++y)
                                for (i32 x = ws; x < we; ++x) s += plane[i64(y) * W + x];
                            // The divisor is the number of cells left after clamping, so parts of
                            // a bin beyond the plane do not pull the mean down.
                            v = s / float((we - ws) * (he - hs));
                        }
                    }
                    out[i64(ph) * OW + pw] = v;
                }
            }
        }
    }
    return 0;
}

i32 tqExeRoiPool(void* pvdLayerParam) {
    TQROIPOOLPARAM* r = static_cast<TQROIPOOLPARAM*>(pvdLayerParam);
    i32 res = tqRoiPool(&r->stInpImg, &r->stRoiImg, r->iRoiParam, r->fSpatialScale, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
