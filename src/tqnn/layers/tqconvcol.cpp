// Convolution column path (im2col and matrix product) and the direct
// fallback with an offset table.
#include "simd.h"
#include "tqnn/tqnn_types.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

using pln::VF32x4;

// Convolves a planar float image by one of two routes. tqConvColumnPath allocates a column buffer
// and hands it to tqConvIm2colGemm_neon, which lays the input windows out as matrix rows,
// multiplies them by the weights and spreads the product over the output planes. Without that
// buffer, tqConvDirect sums each output element straight from the planes through a table of tap
// offsets. Both routes first copy the input into a temporary bordered image when padding is in
// force, and both check the output size before writing any output.
bool wantsBorder(const TQPAD* p) {
    // Side sizes count only while the flag is 1; otherwise the input is read in place with its own
    // pitch.
    return p->enPadTerm == 1 &&
           (p->iPadTop != 0 || p->iPadBottom != 0 || p->iPadLeft != 0 || p->iPadRight != 0);
}

// Padded sizes and plane pitch, false when they leave the i32 range.
bool paddedSizes(i32 h, i32 w, const TQPAD* p, i64* ph, i64* pw, i64* pitch) {
    *ph = wantsBorder(p) ? i64(h) + p->iPadTop + p->iPadBottom : h;
    *pw = wantsBorder(p) ? i64(w) + p->iPadLeft + p->iPadRight : w;
    *pitch = tqPitchOf(*ph, *pw);
    // The sums are made in i64 so that an overflow shows up here, before callers narrow the
    // results to i32.
    return *ph <= INT_MAX && *pw <= INT_MAX && *pitch <= INT_MAX;
}

// Channels, output sizes, kernel, strides and dilations of at least 1: the
// size rule divides by the strides, and every loop below runs.
bool sizesUsable(const TQTENSOR* in, const TQCONVPARAM* c, const TQTENSOR* out) {
    return in->iImgChnl >= 1 && out->iImgChnl >= 1 && out->iImgHgt >= 1 && out->iImgWth >= 1 &&
           c->iKnlHgt >= 1 && c->iKnlWth >= 1 && c->iStrideHgt >= 1 && c->iStrideWth >= 1 &&
           c->iDilationHgt >= 1 && c->iDilationWth >= 1;
}

// out(o, p) = sum over k of w(o, k) col(k, p), products added in ascending k
// from 0, into a packed M x N matrix.
void gemmBlocked(const float* w, const float* col, i64 M, i64 K, i64 N, float* out) {
    i64 o = 0;
    // Blocks of 4 rows by 4 columns keep their sums in registers and store them once. With M = 6
    // and N = 10, rows 0-3 take columns 0-7 as vectors and 8-9 singly, and rows 4-5 are done
    // wholly by the scalar loop.
    for (; o + 4 <= M; o += 4) {
        const float* w0 = w + o * K;
        i64 p = 0;
        for (; p + 4 <= N; p += 4) {
            VF32x4 a0 = pln::vDupF32x4(0.0f), a1 = a0, a2 = a0, a3 = a0;
            for (i64 k = 0; k < K; ++k) {
                VF32x4 c = pln::vLoadF32x4(col + k * N + p);
                a0 = pln::vAddF32x4(a0, pln::vMulF32x4(pln::vDupF32x4(w0[k]), c));
                a1 = pln::vAddF32x4(a1, pln::vMulF32x4(pln::vDupF32x4(w0[K + k]), c));
                a2 = pln::vAddF32x4(a2, pln::vMulF32x4(pln::vDupF32x4(w0[2 * K + k]), c));
                a3 = pln::vAddF32x4(a3, pln::vMulF32x4(pln::vDupF32x4(w0[3 * K + k]), c));
            }
            pln::vStoreF32x4(out + o * N + p, a0);
            pln::vStoreF32x4(out + (o + 1) * N + p, a1);
            pln::vStoreF32x4(out + (o + 2) * N + p, a2);
            pln::vStoreF32x4(out + (o + 3) * N + p, a3);
        }
        // Leftover columns add in the same k order as the vectors, so the order of summation does
        // not depend on where a column falls.
        for (; p < N; ++p)
            for (i64 j = 0; j < 4; ++j) {
                float s = 0.0f;
                for (i64 k = 0; k < K; ++k) s = s + w0[j * K + k] * col[k * N + p];
                out[(o + j) * N + p] = s;
            }
    }
    for (; o < M; ++o)
        for (i64 p = 0; p < N; ++p) {
            float s = 0.0f;
            for (i64 k = 0; k < K; ++k) s = s + w[o * K + k] * col[k * N + p];
            out[o * N + p] = s;
        }
}

// The same sums with k outermost: the output rows stay in memory.
void gemmStreaming(const float* w, const float* col, i64 M, i64 K, i64 N, float* out) {
    // Each row is read back and added to from the first k on, so it has to start at zero.
    std::memset(out, 0, size_t(M * N) * sizeof(float));
    for (i64 o = 0; o < M; ++o) {
        float* r = out + o * N;
        for (i64 k = 0; k < K; ++k) {
            // One weight scales a whole row of the column matrix, so both input and output are
            // walked sequentially instead of jumping N floats per k.
            const float wk = w[o * K + k];
            const VF32x4 wv = pln::vDupF32x4(wk);
            const float* c = col + k * N;
            i64 p = 0;
            for (; p + 4 <= N; p += 4)
                pln::vStoreF32x4(r + p, pln::vAddF32x4(pln::vLoadF32x4(r + p),
                                                       pln::vMulF32x4(wv, pln::vLoadF32x4(c + p))));
            for (; p < N; ++p) r[p] = r[p] + wk * c[p];
        }
    }
}

// Rows of the column matrix from an input of C planes (H' x W', pitch P).
void fillColumns(const float* in, i32 C, i64 W, i64 P, i32 kh, i32 kw, i32 sh, i32 sw, i32 dh,
                 i32 dw, i64 oh, i64 ow, float* col) {
    // d is never reset: each channel, kernel row and kernel column in turn writes oh * ow floats,
    // one matrix row. This nesting must match the order of the weights, because the product pairs
    // them by k alone.
    float* d = col;
    for (i32 i = 0; i < C; ++i)
        for (i32 ky = 0; ky < kh; ++ky)
            for (i32 kx = 0; kx < kw; ++kx)
                for (i64 y = 0; y < oh; ++y, d += ow) {
                    const i64 x0 = i64(kx) * dw;
                    // The window row moves by the stride and the tap row by the dilation: y = 1,
                    // sh = 2, ky = 2, dh = 1 reads input row 4.
                    const float* s = in + i * P + (y * sh + i64(ky) * dh) * W + x0;
                    i64 x = 0;
                    if (sw == 1) {
                        for (; x + 16 <= ow; x += 16)
                            for (int v = 0; v < 16; v += 4)
                                pln::vStoreF32x4(d + x + v, pln::vLoadF32x4(s + x + v));
                    } else if (sw == 2) {
                        // Eight floats read, four kept; stay inside the row.
                        for (; x + 8 <= ow && x0 + 2 * x + 15 < W; x += 8) {
                            // The split load puts the even-indexed floats in val[0], which are the
                            // stride-2 samples. For W = 16, kw = 2 and ow = 8, tap 0 reads up to
                            // float 15 and takes this step; tap 1 would reach float 16 and is left
                            // to the scalar loop.
                            pln::vStoreF32x4(d + x, pln::vLoad2F32x4(s + 2 * x).val[0]);
                            pln::vStoreF32x4(d + x + 4, pln::vLoad2F32x4(s + 2 * x + 8).val[0]);
                        }
                    }
                    // Finishes the row after the vector copies, and does the whole row for any
                    // stride other than 1 or 2.
                    for (; x < ow; ++x) d[x] = s[x * sw];
                }
}

i32 im2col(const float* pfInp, i32 C, i32 H, i32 W, i32 iPitch, i32 kh, i32 kw, i32 sh, i32 sw,
           const TQPAD* pad, i32 dh, i32 dw, i64 oh, i64 ow, float* pfCol) {
    if (!pfInp || !pfCol) {
        TQLOG("%x \n", 514);
        return 514;
    }
    i64 ph, pw, pitch;
    const float* src = pfInp;
    float* border = nullptr;
    if (wantsBorder(pad)) {
        // A size out of range or above 2^40 floats leaves border null, so it is reported as 515
        // just like a failed malloc.
        if (paddedSizes(H, W, pad, &ph, &pw, &pitch) && pitch * C <= (i64(1) << 40))
            border = static_cast<float*>(std::malloc(size_t(pitch) * size_t(C) * sizeof(float)));
        if (!border) {
            TQLOG("%x \n", 515);
            return 515;
        }
        i32 r = tqCopyToBorderImg_neon(pfInp, C, H, W, iPitch, pad, i32(pitch), border);
        if (r != 0) {
            std::free(border);
            return r;
        }
        src = border;
    } else {
        // Unpadded planes keep the caller's pitch, which need not equal the one computed for a
        // bordered copy.
        ph = H;
        pw = W;
        pitch = iPitch;
    }
    fillColumns(src, C, pw, pitch, kh, kw, sh, sw, dh, dw, oh, ow, pfCol);
    std::free(border);
    return 0;
}

}  // namespace

// Produces the same row layout as im2col for any strides, with one scalar copy loop and the border
// made by tqPadImg. pfCol must hold C * kh * kw * oh * ow floats.
i32 tqConvIm2colGeneral(const float* pfInp, i32 C, i32 H, i32 W, i32 iPitch, i32 kh, i32 kw, i32 sh,
                        i32 sw, const TQPAD* pad, i32 dh, i32 dw, i32 oh, i32 ow, float* pfCol) {
    if (!pfInp || !pfCol) {
        TQLOG("%x \n", 514);
        return 514;
    }
    // One value at a time: the vector copies are taken only for strides 1 and 2.
    i64 ph, pw, pitch;
    const float* src = pfInp;
    float* border = nullptr;
    if (wantsBorder(pad)) {
        if (paddedSizes(H, W, pad, &ph, &pw, &pitch) && pitch * C <= (i64(1) << 40))
            border = static_cast<float*>(std::malloc(size_t(pitch) * size_t(C) * sizeof(float)));
        if (!border) {
            TQLOG("%x \n", 515);
            return 515;
        }
        i32 r = tqPadImg(pfInp, C, H, W, iPitch, pad, i32(pitch), border);
        if (r != 0) {
            std::free(border);
            return r;
        }
        src = border;
    } else {
        ph = H;
        pw = W;
        pitch = iPitch;
    }
    float* d = pfCol;
    for (i32 i = 0; i < C; ++i)
        for (i32 ky = 0; ky < kh; ++ky)
            for (i32 kx = 0; kx < kw; ++kx)
                for (i64 y = 0; y < oh; ++y, d += ow) {
                    // Rows are pw apart, the bordered width when there is a border, while planes
                    // are pitch apart.
                    const float* s = src + i * pitch + (y * sh + i64(ky) * dh) * pw + i64(kx) * dw;
                    for (i64 x = 0; x < ow; ++x) d[x] = s[x * sw];
                }
    std::free(border);
    return 0;
}

i32 tqConvIm2col(const float* pfInp, i32 C, i32 H, i32 W, i32 iPitch, i32 kh, i32 kw, i32 sh,
                 i32 sw, const TQPAD* pad, i32 dh, i32 dw, i32 oh, i32 ow, float* pfCol) {
    // Only equal strides of 1 or 2 take the vector route; a mixed pair such as 1 x 2 goes to the
    // general one.
    if ((sh == 1 && sw == 1) || (sh == 2 && sw == 2))
        return im2col(pfInp, C, H, W, iPitch, kh, kw, sh, sw, pad, dh, dw, oh, ow, pfCol);
    return tqConvIm2colGeneral(pfInp, C, H, W, iPitch, kh, kw, sh, sw, pad, dh, dw, oh, ow, pfCol);
}

// Adds one bias per channel to the first iWth * iHgt values of its plane; values from there up to
// the pitch are not touched. A plane of 30 values is done as 16, then 8, then 6 single ones.
void tqAddBias_neon(float* pfOut, i32 iChnl, i32 iWth, i32 iHgt, i32 iPitch, const float* pfBias) {
    const i64 n = i64(iWth) * iHgt;
    for (i32 c = 0; c < iChnl; ++c) {
        float* p = pfOut + i64(c) * iPitch;
        const float b = pfBias[c];
        const VF32x4 bv = pln::vDupF32x4(b);
        i64 k = 0;
        for (; k + 16 <= n; k += 16)
            for (int v = 0; v < 16; v += 4)
                pln::vStoreF32x4(p + k + v, pln::vAddF32x4(pln::vLoadF32x4(p + k + v), bv));
        for (; k + 8 <= n; k += 8)
            for (int v = 0; v < 8; v += 4)
                pln::vStoreF32x4(p + k + v, pln::vAddF32x4(pln::vLoadF32x4(p + k + v), bv));
        for (; k < n; ++k) p[k] = p[k] + b;
    }
}

// pfColBuf serves twice, first for the K x N column matrix and then for the packed M x N product,
// so it must hold the larger of the two. Each output plane's pitch must be at least N.
i32 tqConvIm2colGemm_neon(const TQTENSOR* pstInputImg, const TQMAT* pstKernel,
                          const TQVECTOR* pstBias, const TQCONVPARAM* pstConvParam,
                          const TQPAD* pstPad, TQTENSOR* pstOutputImg, float* pfColBuf) {
    // The bias vector is required here even when the bias flag is off.
    if (!pstInputImg || !pstKernel || !pstBias || !pstConvParam || !pstOutputImg) {
        TQLOG(" pstInputImg: %p pstKernel: %p, pstBias: %p, pstConvParam: %p, pstOutputImg: %p \n",
              static_cast<const void*>(pstInputImg), static_cast<const void*>(pstKernel),
              static_cast<const void*>(pstBias), static_cast<const void*>(pstConvParam),
              static_cast<const void*>(pstOutputImg));
        return 2;
    }
    const TQCONVPARAM* c = pstConvParam;
    const TQTENSOR* in = pstInputImg;
    TQTENSOR* out = pstOutputImg;
    if (!sizesUsable(in, c, out)) return 4;
    i64 ph, pw, pitch;
    if (!paddedSizes(in->iImgHgt, in->iImgWth, pstPad, &ph, &pw, &pitch)) return 4;
    // The view carries the padded sizes for the size check only; the column step below gets the
    // original sizes and pads for itself.
    TQTENSOR view = *in;
    view.iImgHgt = i32(ph);
    view.iImgWth = i32(pw);
    i32 r = tqConvCheckOutSize(&view, c, out);
    if (r != 0) return r;
    const i64 oh = out->iImgHgt, ow = out->iImgWth, N = oh * ow, M = out->iImgChnl;
    const i64 K = i64(in->iImgChnl) * c->iKnlHgt * c->iKnlWth;
    r = tqConvIm2col(in->pfImgData, in->iImgChnl, in->iImgHgt, in->iImgWth, in->iImgPitch,
                     c->iKnlHgt, c->iKnlWth, c->iStrideHgt, c->iStrideWth, pstPad, c->iDilationHgt,
                     c->iDilationWth, i32(oh), i32(ow), pfColBuf);
    if (r != 0) return r;
    std::memset(out->pfImgData, 0, size_t(M) * size_t(out->iImgPitch) * sizeof(float));
    // The blocked product is kept for small matrices. 64 channels with a 3 x 3 kernel give K =
    // 576: a 20 x 20 output (N = 400) goes blocked, a 40 x 40 one (N = 1600) streams.
    if (K < 1000 && N < 1000)
        gemmBlocked(pstKernel->pfMatData, pfColBuf, M, K, N, out->pfImgData);
    else
        gemmStreaming(pstKernel->pfMatData, pfColBuf, M, K, N, out->pfImgData);
    // Repack: the packed product through the column buffer into the planes.
    std::memcpy(pfColBuf, out->pfImgData, size_t(M * N) * sizeof(float));
    // Spreading the rows in place would destroy data: with N = 6 and a pitch of 8, row 1 moves to
    // floats 8-13 and overwrites the start of row 2 at 12. Hence the detour through the buffer.
    for (i64 o = 0; o < M; ++o)
        std::memcpy(out->pfImgData + o * out->iImgPitch, pfColBuf + o * N,
                    size_t(N) * sizeof(float));
    // Has to follow the repacking, since the bias is added plane by plane at the output pitch.
    if (c->iBiasTerm == 1)
        tqAddBias_neon(out->pfImgData, i32(M), i32(ow), i32(oh), out->iImgPitch,
                       pstBias->pfVectData);
    return 0;
}

// Needs no column buffer, only the offset table and, with padding, a bordered copy. Returns 3 when
// either allocation fails and 4 when the sizes do not match.
i32 tqConvDirect(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias,
                 const TQCONVPARAM* pstConvParam, const TQPAD* pstPad, TQTENSOR* pstOutImg) {
    const TQCONVPARAM* c = pstConvParam;
    const TQTENSOR* in = pstInpImg;
    TQTENSOR* out = pstOutImg;
    const i32 kh = c->iKnlHgt, kw = c->iKnlWth, C = in->iImgChnl;
    if (!sizesUsable(in, c, out)) {
        TQLOG("%x \n", 4);
        return 4;
    }
    i32* tab = static_cast<i32*>(std::malloc(size_t(kh) * size_t(kw) * sizeof(i32)));
    if (!tab) {
        TQLOG("%x \n", 3);
        return 3;
    }
    i64 ph, pw, pitch;
    // The result matters only if a border is built; ph and pw are set either way and are used
    // below.
    const bool sized = paddedSizes(in->iImgHgt, in->iImgWth, pstPad, &ph, &pw, &pitch);
    const float* src = in->pfImgData;
    float* border = nullptr;
    if (wantsBorder(pstPad)) {
        if (sized && pitch * C <= (i64(1) << 40))
            border = static_cast<float*>(
                tqFastMalloc_Align16Byte(size_t(pitch) * size_t(C) * sizeof(float)));
        if (!border) {
            std::free(tab);
            TQLOG("%x \n", 3);
            return 3;
        }
        i32 r = tqPadImg(in->pfImgData, C, in->iImgHgt, in->iImgWth, in->iImgPitch, pstPad,
                         i32(pitch), border);
        if (r != 0) {
            std::free(tab);
            tqFastFree_Align16Byte(border);
            return r;
        }
        src = border;
    } else {
        // Replaces the computed pitch with the real distance between the input planes.
        pitch = in->iImgPitch;
    }
    // A dilated kernel spans dilation * (size - 1) + 1 rows. With 7 rows, size 3, dilation 2 and
    // stride 2 the span is 5 and the output has (7 - 5) / 2 + 1 = 2 rows.
    const i64 eh = (ph - (i64(c->iDilationHgt) * (kh - 1) + 1)) / c->iStrideHgt + 1;
    const i64 ew = (pw - (i64(c->iDilationWth) * (kw - 1) + 1)) / c->iStrideWth + 1;
    // Tested separately because division truncates toward zero: 4 rows under a span of 5 at stride
    // 2 give -1 / 2 + 1 = 1, which would pass for a valid output row.
    const bool fits = ph >= i64(c->iDilationHgt) * (kh - 1) + 1 &&
                      pw >= i64(c->iDilationWth) * (kw - 1) + 1;
    if (!fits || out->iImgWth != ew || out->iImgHgt != eh) {
        std::free(tab);
        tqFastFree_Align16Byte(border);
        TQLOG("%x \n", 4);
        return 4;
    }
    // Offsets are relative to a window's top left value and hold for every window and channel, as
    // all share the row width pw. At dilation 2 and pw = 10, tap (1, 2) lies at 20 + 4 = 24.
    for (i32 ky = 0; ky < kh; ++ky)
        for (i32 kx = 0; kx < kw; ++kx)
            tab[ky * kw + kx] = i32(i64(ky) * c->iDilationHgt * pw + i64(kx) * c->iDilationWth);
    const i64 kk = i64(kh) * kw;
    for (i64 o = 0; o < out->iImgChnl; ++o)
        for (i64 y = 0; y < out->iImgHgt; ++y)
            for (i64 x = 0; x < out->iImgWth; ++x) {
                // The sum starts from the bias, whereas the matrix path adds it last, so the two
                // routes may differ in rounding.
                float s = c->iBiasTerm == 1 ? pstBias->pfVectData[o] : 0.0f;
                for (i32 i = 0; i < C; ++i) {
                    const float* b = src + i * pitch + y * c->iStrideHgt * pw + x * c->iStrideWth;
                    // Weights are stored by output channel, input channel, then tap: with C = 3
                    // and 9 taps, o = 1 and i = 2 start at (3 + 2) * 9 = 45.
                    const float* w = pstKnlMat->pfMatData + (o * C + i) * kk;
                    for (i64 t = 0; t < kk; ++t) s = s + b[tab[t]] * w[t];
                }
                out->pfImgData[o * out->iImgPitch + y * out->iImgWth + x] = s;
            }
    std::free(tab);
    tqFastFree_Align16Byte(border);
    return 0;
}

// Owns the column buffer for the length of the call. Only a missing buffer leads to the direct
// loop; an error from the matrix route is returned as it is.
i32 tqConvColumnPath(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias,
                     const TQCONVPARAM* pstConvParam, const TQPAD* pstPad, TQTENSOR* pstOutImg) {
    const TQCONVPARAM* c = pstConvParam;
    const i64 kk = tqPitchOf(1, i64(c->iKnlHgt) * c->iKnlWth);
    i64 n = i64(pstInpImg->iImgChnl) * pstOutImg->iImgPitch;
    // Size of the packed product, which can exceed the column matrix when there are many more
    // output channels than kernel taps times input channels.
    const i64 least = i64(pstOutImg->iImgChnl) * pstOutImg->iImgHgt * pstOutImg->iImgWth;
    const i64 cap = i64(1) << 38;  // floats; anything larger counts as a failed allocation
    float* col = nullptr;
    // Dividing the cap avoids forming n * kk before it is known to fit.
    if (kk <= cap && n <= cap / kk) {
        n *= kk;
        if (n < least) n = least;
        col = static_cast<float*>(std::malloc(size_t(n) * sizeof(float)));
    }
    if (!col) return tqConvDirect(pstInpImg, pstKnlMat, pstBias, c, pstPad, pstOutImg);
    i32 r = tqConvIm2colGemm_neon(pstInpImg, pstKnlMat, pstBias, c, pstPad, pstOutImg, col);
    std::free(col);
    return r;
}
