// Pooling: windowed maximum or average (specialised kernels for the common
// windows, a general one for the rest) and global pooling.
#include "tqnn/tqnn_types.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "numeric.h"
#include "simd.h"

namespace {

// Pools float images: each output is the maximum or average of a window in one channel, or of a
// whole channel for global pooling. tqExePool chooses between the two. For windows, tqPool_neon
// validates the shapes through checkPool, makes a bordered scratch copy when the windows reach
// past the input, then runs either a specialised row kernel or tqPoolGeneric. None of these loops
// tests bounds, so the shape check and the border must come first. Rows are packed and planes lie
// a pitch apart; functions report 0 for success or a status code.
enum { GPOOL_NULL = 34, POOL_NULL = 35, POOL_BAD = 36 };
enum { METHOD_MAX = 0, METHOD_AVE = 1 };

using namespace pln;

// Copies the bits rather than converting the value, so a multiplier can be fixed to its last bit;
// memcpy does this without breaking the aliasing rules.
float bitsF(u32 b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// The working image: C planes of hs rows of ws floats, ps apart.
struct Work {
    // Borrowed: either the caller's image or the scratch copy, which tqPool_neon frees only after
    // the kernels have run.
    const float* p;
    i32 c, hs, ws;
    i64 ps;
};

// Destination counterpart of Work. Rows have no gap, so output (c, y, x) lies at p[c * pitch + y *
// wo + x].
struct Out {
    float* p;
    i32 ho, wo;
    i64 pitch;
};

// Specialised kernels: row(out row, working rows, x0 = first output of the
// row to write through the vector path) fills one output row.

// 2x2 stride 2 average: groups ((a00 + a01) + (a10 + a11)) * 0.25, the last
// outputs (((a00 + a01) + a10) + a11) * 0.25.
void ave2x2s2(const float* r0, const float* r1, float* o, i32 wo) {
    const VF32x4 q = vDupF32x4(0.25f);
    i32 x = 0;
    for (; x + 4 <= wo; x += 4) {
        // The paired load separates even and odd columns, so val[0] and val[1] hold the left and
        // right cells of four windows. With wo = 6, one pass writes outputs 0 to 3 from columns 0
        // to 7 and the tail writes outputs 4 and 5.
        VF32x4x2 a = vLoad2F32x4(r0 + 2 * x), b = vLoad2F32x4(r1 + 2 * x);
        VF32x4 s = vAddF32x4(vAddF32x4(a.val[0], a.val[1]), vAddF32x4(b.val[0], b.val[1]));
        vStoreF32x4(o + x, vMulF32x4(s, q));
    }
    for (; x < wo; ++x) o[x] = (((r0[2 * x] + r0[2 * x + 1]) + r1[2 * x]) + r1[2 * x + 1]) * 0.25f;
}

// Three-row sums of three columns: row sums (a0 + a1) + a2, window (R0 + R1) + R2.
float sum3x3(const float* r0, const float* r1, const float* r2, i64 c) {
    // Float addition is not associative, so this grouping mirrors rowSum3 and the vector sums;
    // regrouping one side alone could make them differ.
    float R0 = (r0[c] + r0[c + 1]) + r0[c + 2];
    float R1 = (r1[c] + r1[c + 1]) + r1[c + 2];
    float R2 = (r2[c] + r2[c + 1]) + r2[c + 2];
    return (R0 + R1) + R2;
}

VF32x4 rowSum3(VF32x4 a, VF32x4 b, VF32x4 c) { return vAddF32x4(vAddF32x4(a, b), c); }

// Each row is loaded three times, one column further on each time. The last load ends at column x
// + 5, the right edge of the window of output x + 3, so a pass reads nothing outside its own
// windows.
void ave3x3s1(const float* r0, const float* r1, const float* r2, float* o, i32 wo) {
    const VF32x4 q = vDupF32x4(bitsF(0x3DE38E2Au));
    i32 x = 0;
    const float* r[3] = {r0, r1, r2};
    for (; x + 4 <= wo; x += 4) {
        VF32x4 R[3];
        for (int k = 0; k < 3; ++k)
            R[k] = rowSum3(vLoadF32x4(r[k] + x), vLoadF32x4(r[k] + x + 1),
                           vLoadF32x4(r[k] + x + 2));
        vStoreF32x4(o + x, vMulF32x4(vAddF32x4(vAddF32x4(R[0], R[1]), R[2]), q));
    }
    // The tail multiplies in double and narrows once, while full groups of four multiply in float
    // by q. Which outputs take which path depends on wo % 4.
    for (; x < wo; ++x) o[x] = float(double(sum3x3(r0, r1, r2, x)) * 0.11111);
}

// The three stride-2 column triples of four outputs from 2x: lanes at 2x,
// 2x + 1 and 2x + 2, without reading past column 2x + 8.
void cols3s2(const float* r, VF32x4* a, VF32x4* b, VF32x4* c) {
    // For columns 0 to 8 the load gives a = 0 2 4 6 and b = 1 3 5 7; dropping the first lane of a
    // and appending r[8] gives c = 2 4 6 8. A second paired load from r + 2 would touch column 9,
    // which can lie past the end of the image.
    VF32x4x2 e = vLoad2F32x4(r);
    *a = e.val[0];
    *b = e.val[1];
    *c = vExtF32x4<1>(e.val[0], vDupF32x4(r[8]));
}

void ave3x3s2(const float* r0, const float* r1, const float* r2, float* o, i32 wo) {
    const VF32x4 q = vDupF32x4(bitsF(0x3DE38DA4u));
    const float* r[3] = {r0, r1, r2};
    i32 x = 0;
    for (; x + 4 <= wo; x += 4) {
        VF32x4 R[3];
        for (int k = 0; k < 3; ++k) {
            VF32x4 a, b, c;
            cols3s2(r[k] + 2 * x, &a, &b, &c);
            R[k] = rowSum3(a, b, c);
        }
        vStoreF32x4(o + x, vMulF32x4(vAddF32x4(vAddF32x4(R[0], R[1]), R[2]), q));
    }
    // Leftover outputs divide by 9 instead of multiplying by q; the sum itself is grouped as in
    // the vector path.
    for (; x < wo; ++x) o[x] = sum3x3(r0, r1, r2, 2 * i64(x)) / 9.0f;
}

// 4 wide, 5 high, stride 4: row sums left to right, rows top to bottom, * 0.05.
void ave4x5s4(const float* const* r, float* o, i32 wo) {
    // The window has 4 * 5 = 20 cells, hence the factor 0.05.
    const VF32x4 q = vDupF32x4(0.05f);
    i32 x = 0;
    for (; x + 4 <= wo; x += 4) {
        VF32x4 s = vDupF32x4(0.0f);
        for (int k = 0; k < 5; ++k) {
            // The four-way load takes 16 columns and puts column i of window n in lane n of
            // val[i], so adding the four vectors sums one row of four windows at once.
            VF32x4x4 v = vLoad4F32x4(r[k] + 4 * x);
            VF32x4 R = vAddF32x4(vAddF32x4(vAddF32x4(v.val[0], v.val[1]), v.val[2]), v.val[3]);
            // The first row is assigned, not added to zero: 0.0 + -0.0 would lose the sign of a
            // negative zero. The tail follows the same rule.
            s = k == 0 ? R : vAddF32x4(s, R);
        }
        vStoreF32x4(o + x, vMulF32x4(s, q));
    }
    for (; x < wo; ++x) {
        float s = 0.0f;
        for (int k = 0; k < 5; ++k) {
            const float* p = r[k] + 4 * i64(x);
            float R = ((p[0] + p[1]) + p[2]) + p[3];
            s = k == 0 ? R : s + R;
        }
        o[x] = s * 0.05f;
    }
}

void max2x2s2(const float* r0, const float* r1, float* o, i32 wo) {
    i32 x = 0;
    for (; x + 4 <= wo; x += 4) {
        VF32x4x2 a = vLoad2F32x4(r0 + 2 * x), b = vLoad2F32x4(r1 + 2 * x);
        vStoreF32x4(o + x, vMaxF32x4(vMaxF32x4(a.val[0], a.val[1]), vMaxF32x4(b.val[0], b.val[1])));
    }
    for (; x < wo; ++x)
        o[x] = tqFMax(tqFMax(r0[2 * x], r0[2 * x + 1]), tqFMax(r1[2 * x], r1[2 * x + 1]));
}

// k x k stride 1 maximum (k 3 or 5).
void maxKs1(const float* const* r, i32 k, float* o, i32 wo) {
    i32 x = 0;
    for (; x + 4 <= wo; x += 4) {
        // The seed is a cell of the window rather than zero, so windows holding only negative
        // values give the right maximum.
        VF32x4 m = vLoadF32x4(r[0] + x);
        for (i32 j = 0; j < k; ++j)
            for (i32 i = 0; i < k; ++i) m = vMaxF32x4(m, vLoadF32x4(r[j] + x + i));
        vStoreF32x4(o + x, m);
    }
    for (; x < wo; ++x) {
        float m = r[0][x];
        for (i32 j = 0; j < k; ++j)
            for (i32 i = 0; i < k; ++i) m = tqFMax(m, r[j][x + i]);
        o[x] = m;
    }
}

void max3x3s2(const float* const* r, float* o, i32 wo) {
    i32 x = 0;
    for (; x + 4 <= wo; x += 4) {
        VF32x4 m = vDupF32x4(0.0f);
        for (int k = 0; k < 3; ++k) {
            VF32x4 a, b, c;
            cols3s2(r[k] + 2 * x, &a, &b, &c);
            VF32x4 t = vMaxF32x4(vMaxF32x4(a, b), c);
            // The zero that m starts with is overwritten by the first row and does not take part:
            // a window whose largest value is -2 yields -2, not 0.
            m = k == 0 ? t : vMaxF32x4(m, t);
        }
        vStoreF32x4(o + x, m);
    }
    for (; x < wo; ++x) {
        float m = r[0][2 * x];
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) m = tqFMax(m, r[k][2 * i64(x) + i]);
        o[x] = m;
    }
}

// Tells runSpecial which row kernel to call; K_GEN has none and sends the work to tqPoolGeneric.
enum Kind {
    K_AVE2S2,
    K_AVE3S1,
    K_AVE3S2,
    K_AVE45S4,
    K_MAX2S2,
    K_MAX5S1,
    K_MAX3S1,
    K_MAX3S2,
    K_GEN
};

// Kernel and stride must match exactly on both axes: 4 wide by 5 high at stride 4 has its own
// kernel, 5 wide by 4 high does not. An unknown method also ends as K_GEN, and tqPoolGeneric then
// refuses it.
Kind choose(const TQPOOLPARAM* p) {
    const i32 kw = p->iKernelWth, kh = p->iKernelHgt, sw = p->iStrideWth, sh = p->iStrideHgt;
    if (p->enPoolMethod == METHOD_AVE) {
        if (kw == 2 && kh == 2 && sw == 2 && sh == 2) return K_AVE2S2;
        if (kw == 3 && kh == 3 && sw == 1 && sh == 1) return K_AVE3S1;
        if (kw == 3 && kh == 3 && sw == 2 && sh == 2) return K_AVE3S2;
        if (kw == 4 && kh == 5 && sw == 4 && sh == 4) return K_AVE45S4;
    } else if (p->enPoolMethod == METHOD_MAX) {
        if (kw == 2 && kh == 2 && sw == 2 && sh == 2) return K_MAX2S2;
        if (kw == 5 && kh == 5 && sw == 1 && sh == 1) return K_MAX5S1;
        if (kw == 3 && kh == 3 && sw == 1 && sh == 1) return K_MAX3S1;
        if (kw == 3 && kh == 3 && sw == 2 && sh == 2) return K_MAX3S2;
    }
    return K_GEN;
}

void runSpecial(Kind k, const Work& w, const TQPOOLPARAM* p, const Out& o) {
    for (i32 c = 0; c < w.c; ++c) {
        const float* plane = w.p + i64(c) * w.ps;
        float* op = o.p + i64(c) * o.pitch;
        for (i32 y = 0; y < o.ho; ++y) {
            // Five entries cover the tallest specialised window. Only the first iKernelHgt are
            // set, so a kernel must not read more rows than its window is high.
            const float* r[5];
            // Output row y starts at working row y * stride: with stride 2 and y = 3, r[0] is row
            // 6 and r[1] is row 7.
            for (i32 j = 0; j < p->iKernelHgt && j < 5; ++j)
                r[j] = plane + (i64(y) * p->iStrideHgt + j) * w.ws;
            float* row = op + i64(y) * o.wo;
            switch (k) {
            case K_AVE2S2: ave2x2s2(r[0], r[1], row, o.wo); break;
            case K_AVE3S1: ave3x3s1(r[0], r[1], r[2], row, o.wo); break;
            case K_AVE3S2: ave3x3s2(r[0], r[1], r[2], row, o.wo); break;
            case K_AVE45S4: ave4x5s4(r, row, o.wo); break;
            case K_MAX2S2: max2x2s2(r[0], r[1], row, o.wo); break;
            case K_MAX5S1: maxKs1(r, 5, row, o.wo); break;
            case K_MAX3S1: maxKs1(r, 3, row, o.wo); break;
            case K_MAX3S2: max3x3s2(r, row, o.wo); break;
            case K_GEN: break;
            }
        }
    }
}

// Both operands become float before the division, so the size rules below round a single-precision
// quotient.
float fdiv(i64 a, i64 b) { return float(a) / float(b); }

// Output size by the framework's rule; 0 when it holds.
i32 checkOutSize(const TQTENSOR* in, const TQPOOLPARAM* p, const TQTENSOR* out, bool* pbNoBorder) {
    const TQPAD* pad = &p->stPoolPad;
    const i64 H = in->iImgHgt, W = in->iImgWth, Ho = out->iImgHgt, Wo = out->iImgWth;
    const i64 kh = p->iKernelHgt, kw = p->iKernelWth, sh = p->iStrideHgt, sw = p->iStrideWth;
    const bool term = pad->enPadTerm == 1;
    // Last position at which a window can start. The border counts only when enPadTerm is 1;
    // otherwise the pad fields are ignored here even if they are set.
    i64 DH = term ? H + pad->iPadTop + pad->iPadBottom - kh : H - kh;
    i64 DW = term ? W + pad->iPadLeft + pad->iPadRight - kw : W - kw;
    i64 ho, wo;
    *pbNoBorder = false;
    switch (p->iFramework) {
    // Rounds up, so a partial window at the end still gives an output. Size 7, kernel 2, stride 2
    // without border: 5 / 2 = 2.5, rounded up to 3, plus 1 is 4 outputs.
    case 170:
        ho = cvtF32ToI64(std::ceil(fdiv(DH, sh))) + 1;
        wo = cvtF32ToI64(std::ceil(fdiv(DW, sw))) + 1;
        break;
    // Rounds down, so a partial window is dropped: the same size 7, kernel 2, stride 2 gives
    // floor(2.5 + 1) = 3 outputs.
    case 17:
        ho = cvtF32ToI64(std::floor(fdiv(DH, sh) + 1.0f));
        wo = cvtF32ToI64(std::floor(fdiv(DW, sw) + 1.0f));
        break;
    // Here the output size selects the rule, and both axes must satisfy the same one. Width 7,
    // kernel 3, stride 2: 3 outputs means windows that stay inside, ceil(5 / 2); 4 outputs means
    // ceil(7 / 2), which needs a border.
    case 187:
        if (cvtF32ToI64(std::ceil(fdiv(W - kw + 1, sw))) == Wo &&
            cvtF32ToI64(std::ceil(fdiv(H - kh + 1, sh))) == Ho) {
            *pbNoBorder = true;
        } else if (!(Ho == cvtF32ToI64(std::ceil(fdiv(H, sh))) &&
                     Wo == cvtF32ToI64(std::ceil(fdiv(W, sw))))) {
            TQLOG("Pooling Shape error");
            return POOL_BAD;
        }
        // The output already matched one of the two rules, so the comparison below passes.
        ho = Ho;
        wo = Wo;
        break;
    default:
        TQLOG("ERROR: Training Frame Only Support (Caffe, Tensorflow, Pytorch, Maxnet) .\n");
        return POOL_BAD;
    }
    if (ho != Ho || wo != Wo) {
        if (term)
            TQLOG("iOutW0: %d, iOutW: %d, iOutH0: %d, iOutH: %d\n", i32(wo), i32(Wo), i32(ho),
                  i32(Ho));
        return POOL_BAD;
    }
    return 0;
}

// Steps 1 to 5 without the data: 0 when the kernel can serve the shapes.
i32 checkPool(const TQTENSOR* in, const TQPOOLPARAM* p, const TQTENSOR* out, bool bData,
              bool* pbNoBorder) {
    const i32 kw = p->iKernelWth, kh = p->iKernelHgt, sw = p->iStrideWth, sh = p->iStrideHgt;
    // Comes first because the size rules divide by the strides and assume positive extents.
    if (in->iImgChnl != out->iImgChnl || kh < 1 || kw < 1 || sh < 1 || sw < 1 || in->iImgHgt < 1 ||
        in->iImgWth < 1 || out->iImgHgt < 1 || out->iImgWth < 1) {
        TQLOG(
            "iInH: %d, iInW: %d, iOutH: %d, iOutW: %d, iStrideWth: %d, iStrideHgt: %d, "
            "iKernelWth: %d, iKernelHgt: %d, iInCh: %d, iOutCh: %d\n",
            in->iImgHgt, in->iImgWth, out->iImgHgt, out->iImgWth, sw, sh, kw, kh, in->iImgChnl,
            out->iImgChnl);
        return POOL_BAD;
    }
    // Skipped for shape-only queries, so tqPoolCheckShape works before any buffer exists.
    if (bData && (!in->pfImgData || !out->pfImgData)) {
        TQLOG("pfInData: %p, pfOutData: %p \n", static_cast<void*>(in->pfImgData),
              static_cast<void*>(out->pfImgData));
        return POOL_NULL;
    }
    // Refused only when the window is smaller than the stride on both axes; a gap between windows
    // on one axis alone is accepted.
    if ((p->iFramework == 170 || p->iFramework == 17) && kw < sw && kh < sh) {
        TQLOG("iKernelWth: %d, iStrideWth: %d, iKernelHgt: %d, iStrideHgt: %d \n", kw, sw, kh, sh);
        return POOL_BAD;
    }
    const TQPAD* pad = &p->stPoolPad;
    // Asking for an explicit border while all four sides are zero counts as a contradiction, not
    // as no border.
    if (pad->enPadTerm == 1 && !pad->iPadLeft && !pad->iPadRight && !pad->iPadTop &&
        !pad->iPadBottom) {
        TQLOG(
            "pstPoolParam->stPoolPad.iPadLeft: %d, pstPoolParam->stPoolPad.iPadRight: %d, "
            "pstPoolParam->stPoolPad.iPadTop: %d, pstPoolParam->stPoolPad.iPadBottom: %d,  "
            "pstPoolParam->stPoolPad.enPadTerm: %d\n",
            0, 0, 0, 0, 1);
        return POOL_BAD;
    }
    return checkOutSize(in, p, out, pbNoBorder);
}

}  // namespace

// Works for any kernel and stride, but trusts the caller that kernel + (outputs - 1) * stride fits
// the working image on both axes; tqPool_neon arranges this by its border.
i32 tqPoolGeneric(const TQTENSOR* pstWork, const TQPOOLPARAM* p, TQTENSOR* pstOutImg) {
    if (!pstWork->pfImgData || !pstOutImg->pfImgData) return POOL_NULL;
    const i32 kh = p->iKernelHgt, kw = p->iKernelWth;
    const i64 ws = pstWork->iImgWth;
    i64* ofs = static_cast<i64*>(std::malloc(size_t(kh) * size_t(kw) * sizeof(i64)));
    if (!ofs) return POOL_NULL;
    // Offsets of the window's cells from its top left corner, in row order. A 2 x 2 window in rows
    // of 5 gives 0, 1, 5, 6, which serve for every position and channel.
    for (i32 r = 0; r < kh; ++r)
        for (i32 c = 0; c < kw; ++c) ofs[i64(r) * kw + c] = r * ws + c;
    const i64 n = i64(kh) * kw;
    if (p->enPoolMethod != METHOD_AVE && p->enPoolMethod != METHOD_MAX) {
        std::free(ofs);
        return POOL_BAD;
    }
    // The divisor is the full kernel area, so border cells count in an average like any others.
    const float area = float(n);
    const i32 ho = pstOutImg->iImgHgt, wo = pstOutImg->iImgWth;
    for (i32 c = 0; c < pstWork->iImgChnl; ++c) {
        const float* plane = pstWork->pfImgData + i64(c) * pstWork->iImgPitch;
        float* op = pstOutImg->pfImgData + i64(c) * pstOutImg->iImgPitch;
        for (i32 y = 0; y < ho; ++y)
            for (i32 x = 0; x < wo; ++x) {
                const float* w = plane + i64(y) * p->iStrideHgt * ws + i64(x) * p->iStrideWth;
                float v;
                if (p->enPoolMethod == METHOD_AVE) {
                    v = 0.0f;
                    for (i64 k = 0; k < n; ++k) v = v + w[ofs[k]];
                    v = v / area;
                } else {
                    v = w[ofs[0]];
                    for (i64 k = 0; k < n; ++k) v = tqFMax(v, w[ofs[k]]);
                }
                op[i64(y) * wo + x] = v;
            }
    }
    std::free(ofs);
    return 0;
}

i32 tqPoolCheckShape(const TQTENSOR* pstInpImg, const TQPOOLPARAM* pstRec,
                     const TQTENSOR* pstOutImg) {
    // Required by checkPool but of no use to a caller who only asks about the shape.
    bool noBorder;
    return checkPool(pstInpImg, pstRec, pstOutImg, false, &noBorder);
}

i32 tqPool_neon(const TQTENSOR* pstInpImg, const TQPOOLPARAM* p, TQTENSOR* pstOutImg) {
    const TQTENSOR* in = pstInpImg;
    bool noBorder = false;
    i32 r = checkPool(in, p, pstOutImg, true, &noBorder);
    if (r != 0) return r;
    const i64 H = in->iImgHgt, W = in->iImgWth, Ho = pstOutImg->iImgHgt, Wo = pstOutImg->iImgWth;
    i64 NH = H, NW = W;
    // When the border-free rule matched, the windows already fit, since ceil((W - k + 1) / s) = Wo
    // implies k + (Wo - 1) * s <= W. Otherwise NH and NW become the exact extent the windows
    // cover.
    if (!(p->iFramework == 187 && noBorder)) {
        NH = p->iKernelHgt + (Ho - 1) * p->iStrideHgt;
        NW = p->iKernelWth + (Wo - 1) * p->iStrideWth;
    }
    TQTENSOR work = *in;
    float* scratch = nullptr;
    // If the windows stay inside the input, it is read in place and no scratch is allocated.
    if (!(NH <= H && NW <= W)) {
        const i64 ps = tqPitchOf(NH, NW);
        if (NH > TQ_MAX_TENS_FLOATS || NW > TQ_MAX_TENS_FLOATS ||
            i64(in->iImgChnl) * ps > TQ_MAX_TENS_FLOATS)
            return POOL_BAD;
        // A null result needs no test here: tqPadImg refuses a null destination and its status is
        // returned below.
        scratch = static_cast<float*>(
            tqFastMalloc_Align16Byte(size_t(in->iImgChnl) * size_t(ps) * 4));
        TQPAD pad;
        // Top and left follow the request, but bottom and right are recomputed to reach the last
        // window. Height 6, one row of border above and below, kernel 3, stride 2, rounding up: 4
        // outputs need 3 + 3 * 2 = 9 rows, so the bottom becomes 9 - 1 - 6 = 2.
        if (p->stPoolPad.enPadTerm == 1) {
            pad = p->stPoolPad;
            pad.iPadBottom = i32(NH - p->stPoolPad.iPadTop - H);
            pad.iPadRight = i32(NW - p->stPoolPad.iPadLeft - W);
        } else {
            // Without an explicit border the image is extended only to the right and below,
            // repeating its edge values (type 1), so the fill value is not used.
            pad.iPadTop = 0;
            pad.iPadLeft = 0;
            pad.iPadBottom = i32(NH - H);
            pad.iPadRight = i32(NW - W);
            pad.enPadType = 1;
            pad.enPadTerm = 0;
            pad.fPadValue = 0.0f;
        }
        // At least one side is nonzero here, as four zeros would mean NH = H and NW = W. This
        // matters because tqPadImg returns 0 without copying anything when all sides are zero.
        r = tqPadImg(in->pfImgData, in->iImgChnl, in->iImgHgt, in->iImgWth, in->iImgPitch, &pad,
                     i32(ps), scratch);
        if (r != 0) {
            tqFastFree_Align16Byte(scratch);
            return r;
        }
        // The copy fills NH x NW floats of each plane; the rest of the pitch is zeroed.
        for (i32 c = 0; c < in->iImgChnl; ++c)
            std::memset(scratch + i64(c) * ps + NH * NW, 0, size_t(ps - NH * NW) * 4);
        // Only the local header is redirected; the caller's input tensor keeps its own buffer and
        // sizes.
        work.pfImgData = scratch;
        work.iImgHgt = i32(NH);
        work.iImgWth = i32(NW);
        work.iImgPitch = i32(ps);
    }
    Kind k = choose(p);
    if (k == K_GEN) {
        r = tqPoolGeneric(&work, p, pstOutImg);
    } else {
        Work w = {work.pfImgData, work.iImgChnl, work.iImgHgt, work.iImgWth, work.iImgPitch};
        Out o = {pstOutImg->pfImgData, pstOutImg->iImgHgt, pstOutImg->iImgWth,
                 pstOutImg->iImgPitch};
        runSpecial(k, w, p, o);
        r = 0;
    }
    // Must wait until the kernels are done, since work.pfImgData may point into scratch; it is
    // null when the input was read in place.
    tqFastFree_Align16Byte(scratch);
    return r;
}

namespace {

// Global pooling of one plane of n >= 1 values.
float globalOne(const float* x, i64 n, i32 method) {
    if (method == METHOD_MAX) {
        i64 i = 0;
        float m = x[0];
        // The first four values seed the lanes, so the loop starts at 4. For n = 10 it takes
        // values 4 to 7, the lanes are folded into one, and the scalar loop finishes 8 and 9.
        if (n >= 4) {
            VF32x4 v = vLoadF32x4(x);
            for (i = 4; i + 4 <= n; i += 4) v = vMaxF32x4(v, vLoadF32x4(x + i));
            m = tqFMax(tqFMax(vLaneF32x4<0>(v), vLaneF32x4<1>(v)),
                       tqFMax(vLaneF32x4<2>(v), vLaneF32x4<3>(v)));
        }
        for (; i < n; ++i) m = tqFMax(m, x[i]);
        return m;
    }
    VF32x4 s = vDupF32x4(0.0f);
    i64 i = 0;
    // Eight values per pass go into the same four lanes, so lane j sums the values whose index is
    // j modulo 4. For n = 11 the scalar loop adds the last 3 before dividing by 11.
    for (; i + 8 <= n; i += 8) {
        s = vAddF32x4(s, vLoadF32x4(x + i));
        s = vAddF32x4(s, vLoadF32x4(x + i + 4));
    }
    float t = vLaneF32x4<3>(s) +
              (vLaneF32x4<2>(s) + (vLaneF32x4<1>(s) + (vLaneF32x4<0>(s) + 0.0f)));
    for (; i < n; ++i) t = t + x[i];
    return t / float(n);
}

// step is the distance between the results of two channels: 1 for a packed vector, the plane pitch
// for a tensor. line must hold exactly five integer conversions, for the arguments logged below.
i32 globalPool(const TQTENSOR* in, const TQPOOLPARAM* p, float* out, i64 step, i32 outC,
               const char* line) {
    const i64 H = in->iImgHgt, W = in->iImgWth, N = H * W;
    if (in->iImgChnl != outC || H < 1 || W < 1 || N < 1) {
        TQLOG(line, in->iImgHgt, in->iImgWth, i32(N), in->iImgChnl, outC);
        return POOL_BAD;
    }
    if (!in->pfImgData || !out) {
        TQLOG("pfInpDataBuf: %p, pfOutDataBuf: %p\n", static_cast<void*>(in->pfImgData),
              static_cast<void*>(out));
        return GPOOL_NULL;
    }
    if (p->enPoolMethod != METHOD_MAX && p->enPoolMethod != METHOD_AVE) return 0;
    // Rows are packed, so a plane is read as a single run of H * W values and any padding up to
    // the pitch stays out of the result.
    for (i32 c = 0; c < in->iImgChnl; ++c)
        out[i64(c) * step] = globalOne(in->pfImgData + i64(c) * in->iImgPitch, N, p->enPoolMethod);
    return 0;
}

}  // namespace

i32 tqGlobalPoolVect_neon(const TQTENSOR* pstInpImg, const TQPOOLPARAM* p, TQVECTOR* pstOutVec) {
    return globalPool(pstInpImg, p, pstOutVec->pfVectData, 1, pstOutVec->iVectLenth,
                      "iInpOriHgt: %d, iInpOriWth: %d, size: %d, iInpOriChnl: %d, "
                      "pstOutVec->iVectLenth: %d\n");
}

i32 tqGlobalPool_neon(const TQTENSOR* pstInpImg, const TQPOOLPARAM* p, TQTENSOR* pstOutImg) {
    return globalPool(pstInpImg, p, pstOutImg->pfImgData, pstOutImg->iImgPitch, pstOutImg->iImgChnl,
                      "iInpOriHgt: %d, iInpOriWth: %d, size: %d, iInpOriChnl: %d, "
                      "pstOutImg->iImgChnl: %d\n");
}

i32 tqExePool(void* pvdLayerParam) {
    TQPOOLPARAM* r = static_cast<TQPOOLPARAM*>(pvdLayerParam);
    i32 res;
    if (r->iGlobalPool != 1) {
        res = tqPool_neon(&r->stInpImg, r, &r->stOutImg);
    } else if (r->stOutImg.iDims == 1) {
        // The vector is a temporary view of the output tensor's buffer, with the width as its
        // length, so results land directly in the tensor.
        TQVECTOR v = {r->stOutImg.iImgWth, r->stOutImg.pfImgData};
        res = tqGlobalPoolVect_neon(&r->stInpImg, r, &v);
    } else {
        res = tqGlobalPool_neon(&r->stInpImg, r, &r->stOutImg);
    }
    // The status is logged in hexadecimal: 36 appears as 24.
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
