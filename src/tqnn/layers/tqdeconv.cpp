// Deconvolution (transposed convolution): entry checks, weight re-layout,
// the direct scatter path and the crop of the pads.
#include "tqnn/tqnn_types.h"

#include <cstdlib>
#include <cstring>

namespace {

// Runs a transposed convolution over planar float images. tqDeconv_neon checks the layer, then
// takes one of three paths: a specialised kernel for small square undilated kernels without
// groups, a matrix product followed by tqCol2Im for other undilated cases, or the direct scatter
// of tqDeconvGroup. The direct path also steps in when the matrix path's column buffer cannot be
// allocated. The specialised and direct paths fill full-size planes and then cut the pads with
// cropInto, while the matrix path drops the pads as it scatters. Results are 0 or one of these two
// codes.
enum { DECONV_NOMEM = 531, DECONV_BAD = 532 };

// The output extent before pads are cut. With n=3, k=3, s=2 and d=1 it is 2*2 + 2*1 + 1 = 7. The
// casts come before the products, so these are formed in 64 bits.
i64 fullSize(i32 n, i32 k, i32 s, i32 d) { return i64(n - 1) * s + i64(k - 1) * d + 1; }

bool padded(const TQPAD* p) { return p->iPadTop || p->iPadBottom || p->iPadLeft || p->iPadRight; }

// Copies the centre of the full-size planes into the output.
i32 cropInto(const float* pfFull, i32 C, i64 Hf, i64 Wf, i64 iFullPitch, const TQPAD* p,
             TQTENSOR* pstOutImg) {
    // The sizes must agree exactly, because the copy below trusts the output's own height and
    // width and a larger output would read past the full-size rows.
    if (pstOutImg->iImgChnl != C || pstOutImg->iImgHgt != Hf - p->iPadTop - p->iPadBottom ||
        pstOutImg->iImgWth != Wf - p->iPadLeft - p->iPadRight)
        return DECONV_BAD;
    const i32 H = pstOutImg->iImgHgt, W = pstOutImg->iImgWth;
    // Output rows lie W apart inside a plane, source rows Wf apart. With Wf=7 and one pad at the
    // top and left, output row 0 starts at source element 1*7 + 1 = 8.
    for (i32 c = 0; c < C; ++c)
        for (i32 y = 0; y < H; ++y)
            std::memcpy(pstOutImg->pfImgData + i64(c) * pstOutImg->iImgPitch + i64(y) * W,
                        pfFull + c * iFullPitch + (y + p->iPadTop) * Wf + p->iPadLeft,
                        size_t(W) * sizeof(float));
    return 0;
}

}  // namespace

// Declared ahead of its definition because specialised calls it first.
i32 tqDeconvTransKernel(const float* pfSrc, float* pfDst, i32 iGroup, i32 iOutChnlG, i32 iInChnlG,
                        i32 iKnlHgt, i32 iKnlWth, i32 iFramework170);

namespace {

// The specialised path: kernel copy, full-size target, crop when padded.
i32 specialised(TqConvKernelFn fn, const TQTENSOR* in, const TQMAT* knl, const TQVECTOR* bias,
                const TQPAD* pad, const TQDECONVPARAM* r, TQTENSOR* out) {
    const size_t kn = size_t(knl->iMatHgt) * size_t(knl->iMatWth);
    // A private kernel copy in [output][input][tap] order, the order in which the specialised
    // kernels index their weights. It is owned here and must be released on every exit.
    TQMAT copy = {knl->iMatHgt, knl->iMatWth,
                  static_cast<float*>(tqFastMalloc_Align16Byte(kn * sizeof(float)))};
    if (!copy.pfMatData) {
        TQLOG("stKnlMat_tqnn.pfMatData: %p \n", static_cast<void*>(copy.pfMatData));
        return DECONV_NOMEM;
    }
    // The dispatch only comes here with one group, so the whole channel counts serve as the
    // per-group counts.
    tqDeconvTransKernel(knl->pfMatData, copy.pfMatData, 1, out->iImgChnl, in->iImgChnl, r->iKnlHgt,
                        r->iKnlWth, r->iFramework == 170);
    // Dilation is passed as 1 because tqDeconv_neon picks this path only for undilated kernels.
    const i64 Hf = fullSize(in->iImgHgt, r->iKnlHgt, r->iStrideHgt, 1);
    const i64 Wf = fullSize(in->iImgWth, r->iKnlWth, r->iStrideWth, 1);
    // A shallow copy that still points at the caller's buffer. Without the pad flag the kernel
    // therefore writes straight into the output.
    TQTENSOR target = *out;
    // The flag decides, not the pad values: with the flag set and zero pads the result still goes
    // through the temporary planes and cropInto.
    if (pad->enPadTerm == 1) {
        target.iImgHgt = i32(Hf);
        target.iImgWth = i32(Wf);
        target.iImgPitch = i32(tqPitchOf(Hf, Wf));
        target.pfImgData = static_cast<float*>(tqFastMalloc_Align16Byte(
            size_t(out->iImgChnl) * size_t(target.iImgPitch) * sizeof(float)));
        if (!target.pfImgData) {
            TQLOG("stBorderOutImg.pfImgData: %p \n", static_cast<void*>(target.pfImgData));
            tqFastFree_Align16Byte(copy.pfMatData);
            return DECONV_NOMEM;
        }
    }
    // The kernels set their planes to the bias or zero before adding, so the temporary buffer
    // needs no clearing.
    i32 res = fn(in, &copy, bias, r->iBiasTerm, &target);
    if (res == 0 && pad->enPadTerm == 1)
        res = cropInto(target.pfImgData, out->iImgChnl, Hf, Wf, target.iImgPitch, pad, out);
    if (pad->enPadTerm == 1) tqFastFree_Align16Byte(target.pfImgData);
    tqFastFree_Align16Byte(copy.pfMatData);
    return res;
}

}  // namespace

// Writes the kernels in [group][output][input][tap] order, whichever order the source has. A null
// pointer on either side gives DECONV_NOMEM.
i32 tqDeconvTransKernel(const float* pfSrc, float* pfDst, i32 iGroup, i32 iOutChnlG, i32 iInChnlG,
                        i32 iKnlHgt, i32 iKnlWth, i32 iFramework170) {
    if (!pfSrc || !pfDst) return DECONV_NOMEM;
    const i64 taps = i64(iKnlHgt) * iKnlWth, block = taps * iOutChnlG * iInChnlG;
    for (i32 b = 0; b < iGroup; ++b) {
        const float* g = pfSrc + b * block;
        // pfDst moves on by one kernel per step, so the nesting of these loops alone fixes the
        // destination order.
        for (i32 o = 0; o < iOutChnlG; ++o)
            for (i32 i = 0; i < iInChnlG; ++i) {
                // Within a group 170 stores [input][output], otherwise the order is
                // [output][input]. With 2 outputs and 3 inputs, o=1 and i=0 reads kernel 0*2+1 = 1
                // for 170 and kernel 1*3+0 = 3 otherwise.
                const i64 from = iFramework170 ? (i64(i) * iOutChnlG + o) * taps
                                               : (i64(o) * iInChnlG + i) * taps;
                std::memcpy(pfDst, g + from, size_t(taps) * sizeof(float));
                pfDst += taps;
            }
    }
    return 0;
}

// The direct path for any stride, dilation and group count: each input pixel adds its value times
// the kernel to the full-size plane. It divides by iGroup at once and does not compare the output
// with the full size itself, so it relies on the checks in tqDeconv_neon.
i32 tqDeconvGroup(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias,
                  const TQPAD* pstPad, const TQDECONVPARAM* pstRec, TQTENSOR* pstOutImg) {
    const i32 g = pstRec->iGroup, kh = pstRec->iKnlHgt, kw = pstRec->iKnlWth;
    const i32 sh = pstRec->iStrideHgt, sw = pstRec->iStrideWth;
    const i32 Cin = pstInpImg->iImgChnl, Cout = pstOutImg->iImgChnl;
    const i32 H = pstInpImg->iImgHgt, W = pstInpImg->iImgWth;
    const i32 cig = Cin / g, cog = Cout / g;
    const i64 taps = i64(kh) * kw;
    const size_t kn = size_t(pstKnlMat->iMatHgt) * size_t(pstKnlMat->iMatWth);
    float* knl = static_cast<float*>(tqFastMalloc_Align16Byte(kn * sizeof(float)));
    if (!knl) {
        TQLOG("stKnlMat_tqnn.pfMatData: %p\n", static_cast<void*>(knl));
        return DECONV_NOMEM;
    }
    tqDeconvTransKernel(pstKnlMat->pfMatData, knl, g, cog, cig, kh, kw, pstRec->iFramework == 170);
    // Refuses channel counts that the groups do not divide. Cin=5 with g=2 gives cig=2, and 2*2 is
    // not 5.
    if (Cin != cig * g || Cout != cog * g) {
        TQLOG("InCh/group: %d, OutCh/group: %d\n", Cin % g, Cout % g);
        tqFastFree_Align16Byte(knl);
        return DECONV_BAD;
    }
    const i64 Hf = fullSize(H, kh, sh, pstRec->iDilationHgt);
    const i64 Wf = fullSize(W, kw, sw, pstRec->iDilationWth);
    i32* ofs = static_cast<i32*>(std::malloc(size_t(taps) * sizeof(i32)));
    if (!ofs) {
        TQLOG("space_ofs: %p\n", static_cast<void*>(ofs));
        tqFastFree_Align16Byte(knl);
        return DECONV_NOMEM;
    }
    // Element offsets of the taps from the place where an input pixel lands. A 2 x 2 kernel with
    // dilation 2 and Wf=7 gives 0, 2, 14 and 16. They are built on Wf, so they hold only for
    // planes with full-size rows.
    for (i32 r = 0; r < kh; ++r)
        for (i32 c = 0; c < kw; ++c)
            ofs[r * kw + c] = i32(i64(r) * pstRec->iDilationHgt * Wf +
                                  i64(c) * pstRec->iDilationWth);
    const bool crop = pstPad->enPadTerm == 1;
    float* dst = pstOutImg->pfImgData;
    i64 pitch = pstOutImg->iImgPitch;
    // Without the flag the accepted output has the full size, so its rows are already Wf wide and
    // the scatter can go directly into it.
    if (crop) {
        pitch = tqPitchOf(Hf, Wf);
        dst = static_cast<float*>(
            tqFastMalloc_Align16Byte(size_t(Cout) * size_t(pitch) * sizeof(float)));
        if (!dst) {
            TQLOG("pfOutData_bordered: %p\n", static_cast<void*>(dst));
            std::free(ofs);
            tqFastFree_Align16Byte(knl);
            return DECONV_NOMEM;
        }
    }
    const bool bias = pstRec->iBiasTerm == 1;
    const i64 inPitch = pstInpImg->iImgPitch;
    for (i32 b = 0; b < g; ++b)
        for (i32 o = 0; o < cog; ++o) {
            const i32 co = b * cog + o;
            float* plane = dst + co * pitch;
            const float start = bias ? pstBias->pfVectData[co] : 0.0f;
            // Must come before the scatter, which only adds. It covers the whole pitch, so the
            // elements behind the last row are set as well.
            for (i64 k = 0; k < pitch; ++k) plane[k] = start;
            // The cig kernels of this output channel lie one after another, as tqDeconvTransKernel
            // laid them out.
            const float* wo = knl + (i64(b) * cog + o) * cig * taps;
            for (i32 y = 0; y < H; ++y)
                for (i32 x = 0; x < W; ++x) {
                    // The first tap of pixel (y, x) lands at row y*sh and column x*sw. The last
                    // tap of the last pixel reaches row (H-1)*sh + (kh-1)*dilation, which is Hf-1,
                    // so no bounds test is needed.
                    float* at = plane + i64(y) * sh * Wf + i64(x) * sw;
                    for (i32 i = 0; i < cig; ++i) {
                        const float v =
                            pstInpImg->pfImgData[(b * cig + i) * inPitch + i64(y) * W + x];
                        const float* w = wo + i * taps;
                        // Neighbouring pixels hit the same elements when the stride is smaller
                        // than the kernel's reach, hence the addition instead of a store.
                        for (i64 t = 0; t < taps; ++t) at[ofs[t]] += v * w[t];
                    }
                }
        }
    i32 res = 0;
    if (crop) {
        res = cropInto(dst, Cout, Hf, Wf, pitch, pstPad, pstOutImg);
        tqFastFree_Align16Byte(dst);
    }
    std::free(ofs);
    tqFastFree_Align16Byte(knl);
    return res;
}

// True when the output is exactly what the layer fills: the full size less
// the pads, the pads cut only with the padded flag, whole groups.
bool tqDeconvShapeServed(const TQDECONVPARAM* r, const TQPAD* p, const TQTENSOR* in,
                         const TQTENSOR* out) {
    // Comes first because the remainders below divide by iGroup.
    if (r->iGroup < 1 || r->iKnlHgt < 1 || r->iKnlWth < 1 || r->iStrideHgt < 1 ||
        r->iStrideWth < 1 || r->iDilationHgt < 1 || r->iDilationWth < 1)
        return false;
    if (in->iImgChnl % r->iGroup != 0 || out->iImgChnl % r->iGroup != 0) return false;
    if (p->iPadTop < 0 || p->iPadBottom < 0 || p->iPadLeft < 0 || p->iPadRight < 0) return false;
    // Without the flag the specialised and direct paths write full-size planes into the output,
    // which would be too small for them if pads were set.
    if (padded(p) && p->enPadTerm != 1) return false;
    // Input height 4, kernel 3, stride 2 and dilation 1 give 3*2 + 2 + 1 = 9. Pads of 1 at top and
    // bottom then require an output height of 7.
    const i64 Hf = fullSize(in->iImgHgt, r->iKnlHgt, r->iStrideHgt, r->iDilationHgt);
    const i64 Wf = fullSize(in->iImgWth, r->iKnlWth, r->iStrideWth, r->iDilationWth);
    // The pitch must hold a whole plane. Without the pad flag it must also reach tqPitchOf of the
    // full size.
    return in->iImgHgt >= 1 && in->iImgWth >= 1 &&
           out->iImgHgt == Hf - p->iPadTop - p->iPadBottom &&
           out->iImgWth == Wf - p->iPadLeft - p->iPadRight && out->iImgHgt >= 1 &&
           out->iImgWth >= 1 && i64(out->iImgPitch) >= i64(out->iImgHgt) * out->iImgWth &&
           (p->enPadTerm == 1 || out->iImgPitch >= tqPitchOf(Hf, Wf));
}

i32 tqDeconv_neon(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias,
                  const TQPAD* pstPad, const TQDECONVPARAM* pstRec, TQTENSOR* pstOutImg) {
    // Tested before the division that gives cig. A negative group count passes here, gets cig 0
    // and is refused by tqDeconvShapeServed.
    if (pstRec->iGroup == 0) {
        TQLOG("groups: %d \n", pstRec->iGroup);
        return DECONV_BAD;
    }
    if (!pstKnlMat->pfMatData) return DECONV_NOMEM;
    // The kernel readers treat every value other than 170 as [output][input], so an unknown value
    // has to stop here.
    if (pstRec->iFramework != 170 && pstRec->iFramework != 187) {
        TQLOG("Deconv Net Frame Error \n");
        return DECONV_BAD;
    }
    // An output the paths cannot fill completely, or a kernel matrix or bias
    // of another size, is refused before anything is written.
    const i32 cig = pstRec->iGroup > 0 ? pstInpImg->iImgChnl / pstRec->iGroup : 0;
    // The kernel matrix has one row per output channel and kh*kw*cig columns. A 3 x 3 kernel with
    // 8 inputs in 2 groups needs 9*4 = 36 columns. The bias is looked at only when iBiasTerm is 1.
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData ||
        !tqDeconvShapeServed(pstRec, pstPad, pstInpImg, pstOutImg) ||
        pstKnlMat->iMatHgt != pstOutImg->iImgChnl ||
        i64(pstKnlMat->iMatWth) != i64(pstRec->iKnlHgt) * pstRec->iKnlWth * cig ||
        (pstRec->iBiasTerm == 1 &&
         (!pstBias->pfVectData || pstBias->iVectLenth < pstOutImg->iImgChnl)))
        return DECONV_BAD;
    const i32 g = pstRec->iGroup, kh = pstRec->iKnlHgt, kw = pstRec->iKnlWth;
    const i32 sh = pstRec->iStrideHgt;
    // The limits are tested before the table is indexed, and the shape check has already ensured
    // sizes and strides of at least 1. An empty table entry, such as kernel 2 with stride 1, falls
    // through to the matrix path.
    if (kh <= 4 && sh <= 4 && pstRec->iDilationHgt == 1 && pstRec->iDilationWth == 1 && kh == kw &&
        pstRec->iStrideWth == sh && g < 2 && g_apfnTqDeconvKernel[kh - 1][sh - 1])
        return specialised(g_apfnTqDeconvKernel[kh - 1][sh - 1], pstInpImg, pstKnlMat, pstBias,
                           pstPad, pstRec, pstOutImg);
    const i32 cog = pstOutImg->iImgChnl / g;
    const i64 taps = i64(kh) * kw, kRows = i64(cog) * taps;
    const size_t kn = size_t(kRows) * size_t(cig) * size_t(g);
    // The matrix path kernel: per group (output channel, tap) rows by input
    // channel columns. Both frameworks' blocks are read in the direct
    // path's order ([input][output] for 170, [output][input] for 187).
    float* mk = static_cast<float*>(tqFastMalloc_Align16Byte(kn * sizeof(float)));
    if (!mk) {
        TQLOG("pfTmpknlData: %p \n", static_cast<void*>(mk));
        return DECONV_NOMEM;
    }
    const bool fw170 = pstRec->iFramework == 170;
    // Puts the taps of an output channel on rows and the inputs on columns, so that mk times the
    // input pixels gives one row per tap. With taps=4 and cig=3, o=1, t=2, i=1 goes to (4+2)*3 + 1
    // = 19.
    for (i32 b = 0; b < g; ++b) {
        const float* src = pstKnlMat->pfMatData + i64(b) * kRows * cig;
        float* dst = mk + i64(b) * kRows * cig;
        for (i32 o = 0; o < cog; ++o)
            for (i32 i = 0; i < cig; ++i)
                for (i64 t = 0; t < taps; ++t)
                    dst[(o * taps + t) * cig + i] =
                        src[(fw170 ? i64(i) * cog + o : i64(o) * cig + i) * taps + t];
    }
    const i32 H = pstInpImg->iImgHgt, W = pstInpImg->iImgWth;
    const i64 hw = i64(H) * W;
    // Stays null for dilated kernels, since tqCol2Im takes no dilation. Those cases and a failed
    // allocation share the fallback below.
    float* col = nullptr;
    if (pstRec->iDilationHgt == 1 && pstRec->iDilationWth == 1)
        col = static_cast<float*>(
            tqFastMalloc_Align16Byte(size_t(kRows) * size_t(hw) * sizeof(float)));
    if (!col) {
        // tqDeconvGroup lays out its own copy from the original matrix, so mk is not needed any
        // more.
        tqFastFree_Align16Byte(mk);
        return tqDeconvGroup(pstInpImg, pstKnlMat, pstBias, pstPad, pstRec, pstOutImg);
    }
    const i32 OH = pstOutImg->iImgHgt, OW = pstOutImg->iImgWth;
    // tqCol2Im writes its planes without gaps, while output planes are iImgPitch apart, so each
    // group is staged here first.
    float* stage = static_cast<float*>(
        tqFastMalloc_Align16Byte(size_t(cog) * size_t(OH) * size_t(OW) * sizeof(float)));
    float* grp = static_cast<float*>(
        tqFastMalloc_Align16Byte(size_t(cig) * size_t(hw) * sizeof(float)));
    i32 res = 0;
    if (!stage || !grp) {
        res = DECONV_NOMEM;
    } else {
        for (i32 b = 0; b < g; ++b) {
            // tqSgemm_neon adds to what its target holds in several of its loops, so the buffer
            // must be zero before each group.
            std::memset(col, 0, size_t(kRows) * size_t(hw) * sizeof(float));
            // Removes the input pitch: the multiply expects cig rows of exactly hw values.
            for (i32 i = 0; i < cig; ++i)
                std::memcpy(grp + i * hw,
                            pstInpImg->pfImgData + i64(b * cig + i) * pstInpImg->iImgPitch,
                            size_t(hw) * sizeof(float));
            tqSgemm_neon(mk + i64(b) * kRows * cig, grp, col, i32(kRows), cig, i32(hw));
            tqCol2Im(col, cog, OH, OW, kh, kw, pstPad->iPadTop, pstPad->iPadBottom,
                     pstPad->iPadLeft, pstPad->iPadRight, pstRec->iStrideHgt, pstRec->iStrideWth,
                     stage);
            for (i32 o = 0; o < cog; ++o)
                std::memcpy(pstOutImg->pfImgData + i64(b * cog + o) * pstOutImg->iImgPitch,
                            stage + i64(o) * OH * OW, size_t(OH) * size_t(OW) * sizeof(float));
        }
        // Added once after all groups, because tqCol2Im starts its planes from zero.
        if (pstRec->iBiasTerm == 1)
            tqAddBias_neon(pstOutImg->pfImgData, pstOutImg->iImgChnl, OW, OH, pstOutImg->iImgPitch,
                           pstBias->pfVectData);
    }
    tqFastFree_Align16Byte(grp);
    tqFastFree_Align16Byte(stage);
    tqFastFree_Align16Byte(col);
    tqFastFree_Align16Byte(mk);
    return res;
}

// Layer entry: the pointer must be a TQDECONVPARAM, which holds the tensors as well as the
// settings. The code is logged in hexadecimal, so 531 shows as 213.
i32 tqExeDeconv(void* pvdLayerParam) {
    TQDECONVPARAM* r = static_cast<TQDECONVPARAM*>(pvdLayerParam);
    i32 res = tqDeconv_neon(&r->stInpImg, &r->stKnlMat, &r->stBias, &r->stPad, r, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
