// 1xN and Nx1 convolution loops at stride 1 and dilation 1.
#include "tqnn/layers/tqconvloop.h"

using tqconv::convLoop;

// Convolves with 1xN and Nx1 kernels of length 3, 5 or 7 by running a loop compiled for that exact
// shape over the view set up by tqConvBorderInput. Any other shape, stride or dilation is passed
// to tqConvColumnPath.
i32 tqConvSmallKernel_neon(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat,
                           const TQVECTOR* pstBias, const TQCONVPARAM* pstConvParam,
                           const TQPAD* pstPad, TQTENSOR* pstOutImg) {
    const TQCONVPARAM* c = pstConvParam;
    TQTENSOR v;
    float* border = nullptr;
    i32 r = tqConvBorderInput(pstInpImg, pstPad, &v, &border);
    if (r != 0) return r;
    const bool unit = c->iStrideHgt == 1 && c->iStrideWth == 1 && c->iDilationHgt == 1 &&
                      c->iDilationWth == 1;
    const i32 kh = c->iKnlHgt, kw = c->iKnlWth;
    i32 (*loop)(const TQTENSOR*, const TQMAT*, const TQVECTOR*, i32, TQTENSOR*) = nullptr;
    if (unit) {
        if (kh == 1 && kw == 7) loop = convLoop<1, 7, 1, 1>;
        if (kh == 1 && kw == 5) loop = convLoop<1, 5, 1, 1>;
        if (kh == 1 && kw == 3) loop = convLoop<1, 3, 1, 1>;
        if (kh == 7 && kw == 1) loop = convLoop<7, 1, 1, 1>;
        if (kh == 5 && kw == 1) loop = convLoop<5, 1, 1, 1>;
        if (kh == 3 && kw == 1) loop = convLoop<3, 1, 1, 1>;
    }
    // The fallback receives the original input and padding, since it makes its own border; this
    // one is released first.
    if (!loop) {
        tqFastFree_Align16Byte(border);
        return tqConvColumnPath(pstInpImg, pstKnlMat, pstBias, pstConvParam, pstPad, pstOutImg);
    }
    // The view's sizes are checked, not the caller's, and the loop runs only if they agree with
    // the output.
    r = tqConvCheckOutSize(&v, c, pstOutImg);
    if (r == 0) r = loop(&v, pstKnlMat, pstBias, c->iBiasTerm, pstOutImg);
    tqFastFree_Align16Byte(border);
    return r;
}
