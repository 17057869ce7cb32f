// Convolution layer: parameter check, groups, bordering, choice of computing
// path, and the whole-kernel path.
#include "tqnn/tqnn_types.h"

#include <climits>

namespace {

// (in + pads - d(k-1) - 1) / s + 1, or -1 when no window fits.
i64 outSize(i64 in, i64 pads, i64 k, i64 d, i64 s) {
    i64 n = in + pads - d * (k - 1) - 1;
    // A negative n needs its own case because C++ division truncates toward zero. Input 2 with
    // kernel 3 and stride 2 gives n = -1, and -1 / 2 + 1 would claim one output. Input 5 gives 2 /
    // 2 + 1 = 2.
    return n < 0 ? -1 : n / s + 1;
}

// Pads count only while enPadTerm is 1, and a border of four zero sides is skipped to avoid a
// pointless copy.
bool wantsBorder(const TQPAD* p) {
    return p->enPadTerm == 1 &&
           (p->iPadTop != 0 || p->iPadBottom != 0 || p->iPadLeft != 0 || p->iPadRight != 0);
}

}  // namespace

// Returns 2 for missing data and 4 for any bad size, at the first rule broken. The order matters:
// strides are proven positive before the size rule divides by them, and the group count before the
// remainders are taken.
i32 vtrParamCheck(const float* pfInp, i32 iInpChnl, i32 iInpWth, i32 iInpHgt, const float* pfKnl,
                  i32 iKnlWth, i32 iKnlHgt, const float* pfBias, i32 iOutChnl, i32 iPadLeft,
                  i32 iPadRight, i32 iPadTop, i32 iPadBottom, i32 iStrideWth, i32 iStrideHgt,
                  const float* pfOut, i32 iDilationHgt, i32 iDilationWth, i32 iBiasTerm, i32 iGroup,
                  i32 iOutHgt, i32 iOutWth) {
    if (!pfInp || !pfKnl || !pfOut) {
        TQLOG(" %p %p %p ", static_cast<const void*>(pfInp), static_cast<const void*>(pfKnl),
              static_cast<const void*>(pfOut));
        return 2;
    }
    // A null bias is acceptable as long as the bias term is off.
    if (!pfBias && iBiasTerm == 1) {
        TQLOG("bias: %p,  iBiasTerm: %d \n", static_cast<const void*>(pfBias), iBiasTerm);
        return 2;
    }
    if (iInpWth < 1 || iInpHgt < 1) {
        TQLOG("width: %d,  height: %d\n", iInpWth, iInpHgt);
        return 4;
    }
    if (iKnlWth < 1 || iKnlHgt < 1) {
        TQLOG("k_width: %d, k_height: %d \n", iKnlWth, iKnlHgt);
        return 4;
    }
    if (iPadLeft < 0 || iPadRight < 0 || iPadTop < 0 || iPadBottom < 0) {
        TQLOG("pad_w_lft: %d, pad_w_rgt: %d, pad_h_top: %x, pad_h_dwn: %x  \n", iPadLeft, iPadRight,
              iPadTop, iPadBottom);
        return 4;
    }
    if (iOutChnl < 1 || iOutHgt < 1 || iOutWth < 1) {
        TQLOG("output_num: %d, iOutImgH: %d, iOutImgW: %x  \n", iOutChnl, iOutHgt, iOutWth);
        return 4;
    }
    if (iStrideWth < 1 || iStrideHgt < 1) {
        TQLOG("stride_w: %d, stride_h: %d \n", iStrideWth, iStrideHgt);
        return 4;
    }
    // With more than one group, the count must lie between 2 and the smaller of the two channel
    // counts.
    if (iGroup != 1 && (iGroup > iOutChnl || iGroup < 2 || iGroup > iInpChnl)) {
        TQLOG("iGroupNum: %d, channel_num: %d,  output_num: %d\n", iGroup, iInpChnl, iOutChnl);
        return 4;
    }
    if (iGroup != 1 && (iInpChnl % iGroup != 0 || iOutChnl % iGroup != 0)) {
        TQLOG("%d, %d \n", iInpChnl % iGroup, iOutChnl % iGroup);
        return 4;
    }
    // Sums are widened to 64 bits so that large sizes and pads cannot overflow.
    const i64 ph = i64(iInpHgt) + iPadTop + iPadBottom;
    const i64 pw = i64(iInpWth) + iPadLeft + iPadRight;
    // The rule as written, its division truncating toward zero.
    const i64 eh = (ph - i64(iDilationHgt) * (iKnlHgt - 1) - 1) / iStrideHgt + 1;
    const i64 ew = (pw - i64(iDilationWth) * (iKnlWth - 1) - 1) / iStrideWth + 1;
    if (iOutHgt != eh || iOutWth != ew) {
        TQLOG("iOutImgH: %d, iOutImgH_: %d, iOutImgW: %d, iOutImgW_: %d \n", iOutHgt, i32(eh),
              iOutWth, i32(ew));
        return 4;
    }
    if (iDilationHgt < 1 || iDilationWth < 1) {
        TQLOG("iDilation_h: %d, iDilation_w: %d \n", iDilationHgt, iDilationWth);
        return 4;
    }
    const i64 spanH = i64(iDilationHgt) * (iKnlHgt - 1), spanW = i64(iDilationWth) * (iKnlWth - 1);
    // Catches what truncation lets through above. A padded height of 2 with kernel 3, dilation 1
    // and stride 2 yields an expected height of 1, yet no window fits, and 2 <= 2 refuses it here.
    if (ph <= spanH || pw <= spanW) {
        TQLOG("size_h_c: %d, size_h_p: %d, size_w_c: %d, size_w_p: %d   \n", i32(spanH + 1),
              i32(ph), i32(spanW + 1), i32(pw));
        return 4;
    }
    // An even kernel side is accepted only with dilation 1 in that direction.
    if ((iKnlHgt % 2 == 0 && iDilationHgt >= 2) || (iKnlWth % 2 == 0 && iDilationWth >= 2)) {
        TQLOG("iDilation_h: %d, iDilation_w: %d, (k_height / 2): %d, (k_width  / 2): %d   \n",
              iDilationHgt, iDilationWth, iKnlHgt % 2, iKnlWth % 2);
        return 4;
    }
    return 0;
}

// Produces the tensor the kernels read, with pads already in place. *ppfBorder receives the new
// buffer, which the caller must release with tqFastFree_Align16Byte, or null when the view still
// points at the input's own data. On failure the view stays a plain copy of the input header and
// no buffer is handed over.
i32 tqConvBorderInput(const TQTENSOR* pstInpImg, const TQPAD* pstPad, TQTENSOR* pstView,
                      float** ppfBorder) {
    *pstView = *pstInpImg;
    *ppfBorder = nullptr;
    if (!wantsBorder(pstPad)) return 0;
    const i64 h = i64(pstInpImg->iImgHgt) + pstPad->iPadTop + pstPad->iPadBottom;
    const i64 w = i64(pstInpImg->iImgWth) + pstPad->iPadLeft + pstPad->iPadRight;
    const i64 pitch = tqPitchOf(h, w);
    float* b = nullptr;
    // The limits come before the allocation because the sizes are narrowed to i32 afterwards. A
    // refused size leaves b null and so ends in the same code 3 as a failed allocation.
    if (h <= INT_MAX && w <= INT_MAX && pitch <= INT_MAX &&
        pitch * pstInpImg->iImgChnl <= (i64(1) << 40))
        b = static_cast<float*>(
            tqFastMalloc_Align16Byte(size_t(pitch) * size_t(pstInpImg->iImgChnl) * sizeof(float)));
    if (!b) {
        TQLOG("NULL == pfTmpBorderImg \n");
        return 3;
    }
    i32 r = tqCopyToBorderImg_neon(pstInpImg->pfImgData, pstInpImg->iImgChnl, pstInpImg->iImgHgt,
                                   pstInpImg->iImgWth, pstInpImg->iImgPitch, pstPad, i32(pitch), b);
    if (r != 0) {
        tqFastFree_Align16Byte(b);
        return r;
    }
    // The header changes only once the copy has succeeded. Channel and dimension counts carry over
    // from the input.
    pstView->iImgHgt = i32(h);
    pstView->iImgWth = i32(w);
    pstView->iImgPitch = i32(pitch);
    pstView->pfImgData = b;
    *ppfBorder = b;
    return 0;
}

// Checks the output against the view, whose size already includes any pads in force, hence the
// zero pads passed to outSize. It also catches pads that are set but not enabled: input 5, kernel
// 3, stride 1 and pads 1 + 1 satisfy vtrParamCheck with output 5, but the unpadded view yields
// only 3.
i32 tqConvCheckOutSize(const TQTENSOR* pstView, const TQCONVPARAM* c, const TQTENSOR* pstOutImg) {
    const i64 eh = outSize(pstView->iImgHgt, 0, c->iKnlHgt, c->iDilationHgt, c->iStrideHgt);
    const i64 ew = outSize(pstView->iImgWth, 0, c->iKnlWth, c->iDilationWth, c->iStrideWth);
    if (eh == pstOutImg->iImgHgt && ew == pstOutImg->iImgWth) return 0;
    TQLOG("iOutImgW: %d, iOutImgW_: %d, iOutImgH: %d, iOutImgH_: %d \n", pstOutImg->iImgWth,
          i32(ew), pstOutImg->iImgHgt, i32(eh));
    return 4;
}

i32 tqConvSpecialised_neon(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat,
                           const TQVECTOR* pstBias, const TQCONVPARAM* pstConvParam,
                           const TQPAD* pstPad, TQTENSOR* pstOutImg) {
    const TQCONVPARAM* c = pstConvParam;
    // The lookup takes one side of the kernel, stride and dilation, so it relies on the caller
    // having established that both directions agree. A combination without a kernel falls back to
    // the column path before any border is allocated.
    TqConvKernelFn fn = tqConvKernel(c->iKnlWth, c->iStrideWth, c->iDilationHgt);
    if (!fn)
        return tqConvColumnPath(pstInpImg, pstKnlMat, pstBias, pstConvParam, pstPad, pstOutImg);
    TQTENSOR v;
    float* border = nullptr;
    i32 r = tqConvBorderInput(pstInpImg, pstPad, &v, &border);
    if (r != 0) return r;
    r = tqConvCheckOutSize(&v, c, pstOutImg);
    if (r == 0) r = fn(&v, pstKnlMat, pstBias, c->iBiasTerm, pstOutImg);
    // Reached on a size mismatch and on a kernel failure too, so the border never outlives the
    // call.
    tqFastFree_Align16Byte(border);
    return r;
}

i32 tqConvDispatch_neon(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias,
                        const TQCONVPARAM* pstConvParam, const TQPAD* pstPad, TQTENSOR* pstOutImg) {
    const TQCONVPARAM* c = pstConvParam;
    // Equal dilations up to 8 stay off the column path at this point. A 3x3 kernel with equal
    // strides goes to the specialised path and a 3x1 kernel to the small-kernel path, while
    // dilations of 1 by 2, or 9 by 9, take the column path.
    if (c->iDilationHgt == c->iDilationWth && c->iDilationHgt <= 8) {
        if (c->iKnlHgt == c->iKnlWth && c->iStrideHgt == c->iStrideWth)
            return tqConvSpecialised_neon(pstInpImg, pstKnlMat, pstBias, c, pstPad, pstOutImg);
        return tqConvSmallKernel_neon(pstInpImg, pstKnlMat, pstBias, c, pstPad, pstOutImg);
    }
    return tqConvColumnPath(pstInpImg, pstKnlMat, pstBias, c, pstPad, pstOutImg);
}

// Checks the whole layer once, then runs it either directly or group by group. The struct pointers
// are dereferenced before any check, so they must all be valid; only the data pointers inside them
// are tested.
i32 tqConv_neon(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias,
                const TQCONVPARAM* pstConvParam, const TQPAD* pstPad, TQTENSOR* pstOutImg) {
    const TQCONVPARAM* c = pstConvParam;
    const TQTENSOR* in = pstInpImg;
    TQTENSOR* out = pstOutImg;
    const i32 g = c->iGroup;
    i32 r = vtrParamCheck(in->pfImgData, in->iImgChnl, in->iImgWth, in->iImgHgt,
                          pstKnlMat->pfMatData, c->iKnlWth, c->iKnlHgt, pstBias->pfVectData,
                          out->iImgChnl, pstPad->iPadLeft, pstPad->iPadRight, pstPad->iPadTop,
                          pstPad->iPadBottom, c->iStrideWth, c->iStrideHgt, out->pfImgData,
                          c->iDilationHgt, c->iDilationWth, c->iBiasTerm, g, out->iImgHgt,
                          out->iImgWth);
    if (r == 0) {
        if (g == 1) {
            r = tqConvDispatch_neon(in, pstKnlMat, pstBias, c, pstPad, out);
        } else {
            // One view per group: its input and output channels, weight rows and biases.
            const i32 ic = in->iImgChnl / g, oc = out->iImgChnl / g;
            // Floats of weight per group. With 8 input and 16 output channels, 4 groups and a 3x3
            // kernel, ic is 2, oc is 4 and wg is 72, so group 1 starts at weight 72 with rows of
            // 18.
            const i64 wg = i64(oc) * ic * c->iKnlHgt * c->iKnlWth;
            // The first failing group ends the loop; output already written by earlier groups
            // remains.
            for (i32 j = 0; j < g && r == 0; ++j) {
                // Only the headers are copied, so the caller's structs stay unchanged while the
                // data is shared. Groups cover separate channel ranges of the output.
                TQTENSOR vi = *in, vo = *out;
                vi.iImgChnl = ic;
                vi.pfImgData = in->pfImgData + i64(j) * ic * in->iImgPitch;
                vo.iImgChnl = oc;
                vo.pfImgData = out->pfImgData + i64(j) * oc * out->iImgPitch;
                TQMAT vw = *pstKnlMat;
                vw.iMatHgt = oc;
                vw.iMatWth = i32(wg / oc);
                vw.pfMatData = pstKnlMat->pfMatData + j * wg;
                TQVECTOR vb = *pstBias;
                vb.iVectLenth = oc;
                // A null bias must stay null: offsetting it would give later groups a bogus
                // pointer that no longer tests as missing.
                if (vb.pfVectData) vb.pfVectData += i64(j) * oc;
                r = tqConvDispatch_neon(&vi, &vw, &vb, c, pstPad, &vo);
            }
        }
    }
    if (r != 0) TQLOG("%x \n", r);
    return r;
}

// Output element c = bias c + the dot product of input plane c with weight row c.
i32 tqConvWholeKernel_neon(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat,
                           const TQVECTOR* pstBias, const TQCONVPARAM* pstConvParam,
                           const TQPAD* /*pstPad*/, TQTENSOR* pstOutImg) {
    const TQCONVPARAM* c = pstConvParam;
    const TQTENSOR* in = pstInpImg;
    // The kernel must cover the plane exactly, which leaves one window position and makes strides,
    // dilation and pads irrelevant here.
    if (c->iKnlHgt != in->iImgHgt || c->iKnlWth != in->iImgWth) {
        TQLOG(
            "input size or kernel error iKnlSize_h: %d,  iInpImgHgt: %d, iKnlSize_w: %d, "
            "iInpImgWth: %d \n",
            c->iKnlHgt, in->iImgHgt, c->iKnlWth, in->iImgWth);
        return 100;
    }
    if (!in->pfImgData || !pstKnlMat->pfMatData || !pstOutImg->pfImgData ||
        (c->iBiasTerm == 1 && !pstBias->pfVectData))
        return 2;
    // Must precede the loop, which writes one float per input channel.
    if (!tqConvWholeOutServed(in->iImgChnl, pstOutImg)) return 4;
    const i64 n = i64(c->iKnlHgt) * c->iKnlWth;
    for (i32 ch = 0; ch < in->iImgChnl; ++ch) {
        // The pitch separates channels only. Within a plane the n values are read as one
        // contiguous run, matching the weight row.
        const float* x = in->pfImgData + i64(ch) * in->iImgPitch;
        const float* w = pstKnlMat->pfMatData + ch * n;
        float s = c->iBiasTerm == 1 ? pstBias->pfVectData[ch] : 0.0f;
        // The sum starts from the bias and runs strictly in order. Adding in another order could
        // change the rounding of the result.
        for (i64 t = 0; t < n; ++t) s = s + x[t] * w[t];
        pstOutImg->pfImgData[ch] = s;
    }
    return 0;
}

bool tqConvWholeOutServed(i32 iInpChnl, const TQTENSOR* pstOutImg) {
    // Value c goes to float c, with weight row c and bias c: a vector output
    // at least as long as the input has channels, or a single input channel.
    if (iInpChnl == 1) return true;
    // A vector longer than the channel count is accepted, and its extra elements are left
    // unwritten.
    return pstOutImg->iDims == 1 && pstOutImg->iImgWth >= iInpChnl;
}

// Tells from shapes and flags alone whether a layer can be run, without touching pixel data. It
// covers only the output layout and the pad flag; the remaining size rules stay with
// vtrParamCheck.
bool tqConvShapeServed(const TQCONVPARAM* c, const TQTENSOR* pstInpImg, const TQTENSOR* pstOutImg) {
    const TQPAD* p = &c->stPad;
    const bool pads = p->iPadTop != 0 || p->iPadBottom != 0 || p->iPadLeft != 0 ||
                      p->iPadRight != 0;
    // The whole-kernel path ignores pads, so they are not examined for it.
    if (c->iWholeKnl == 1) return tqConvWholeOutServed(pstInpImg->iImgChnl, pstOutImg);
    // Pads that the border flag leaves out of force would be counted by the
    // size rule but never read.
    return !(pads && p->enPadTerm != 1);
}

// pvdLayerParam must point to a TQCONVPARAM, which supplies both the tensors and the settings.
// Only an iWholeKnl of exactly 1 selects the whole-kernel path, which skips vtrParamCheck and
// relies on its own tests.
i32 tqExeConv(void* pvdLayerParam) {
    TQCONVPARAM* r = static_cast<TQCONVPARAM*>(pvdLayerParam);
    i32 res = r->iWholeKnl == 1
                  ? tqConvWholeKernel_neon(&r->stInpImg, &r->stKnlMat, &r->stBias, r, &r->stPad,
                                           &r->stOutImg)
                  : tqConv_neon(&r->stInpImg, &r->stKnlMat, &r->stBias, r, &r->stPad, &r->stOutImg);
    // Failures from tqConv_neon have already been logged there, but the whole-kernel path returns
    // codes 2 and 4 silently, so this is where they show up.
    if (res != 0) TQLOG(" %x \n", res);
    return res;
}
