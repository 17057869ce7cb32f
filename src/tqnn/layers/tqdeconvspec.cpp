// Specialised deconvolution kernels for square kernels up to 4 with group 1
// and no dilation: a scatter form for strides 2 and 4, a gather form over a
// zero-padded input with the flipped kernel for stride 1.
#include "tqnn/tqnn_types.h"

#include "simd.h"

namespace {

using namespace pln;

// Computes full-size transposed convolutions of one group, with the weights in
// [output][input][tap] order. Both forms first set the output planes to the bias or zero through
// initPlanes and then add one input channel after another. The scatter form spreads each input
// pixel over the output, and the gather form collects each output pixel from a padded copy of the
// input. The size and stride variants are reached through a table whose empty entries mean that no
// such kernel exists. The caller must supply an output of the full size, since nothing here checks
// it.
enum { DECONV_NOMEM = 531 };

// Only the height times width elements of each plane are set, and anything between them and the
// pitch is left as it was.
void initPlanes(TQTENSOR* t, const TQVECTOR* pstBias, i32 iBiasTerm) {
    const i64 n = i64(t->iImgHgt) * t->iImgWth;
    for (i32 o = 0; o < t->iImgChnl; ++o) {
        const float v = iBiasTerm == 1 ? pstBias->pfVectData[o] : 0.0f;
        float* p = t->pfImgData + i64(o) * t->iImgPitch;
        for (i64 k = 0; k < n; ++k) p[k] = v;
    }
}

// Input pixel (y, x) adds to K x K output elements starting at row S*y and column S*x. This needs
// an output row of S*(W-1) + K elements, which the full size provides.
template <int K, int S>
i32 scatter(const TQTENSOR* in, const TQMAT* knl, const TQVECTOR* bias, i32 iBiasTerm,
            TQTENSOR* out) {
    initPlanes(out, bias, iBiasTerm);
    const i32 Cin = in->iImgChnl, H = in->iImgHgt, W = in->iImgWth, OW = out->iImgWth;
    const i32 W4 = W & ~3;
    for (i32 o = 0; o < out->iImgChnl; ++o) {
        float* plane = out->pfImgData + i64(o) * out->iImgPitch;
        for (i32 i = 0; i < Cin; ++i) {
            const float* w = knl->pfMatData + (i64(o) * Cin + i) * K * K;
            VF32x4 wv[K * K];
            // The weights are spread over vectors once per channel pair, ahead of the pixel loops.
            for (int t = 0; t < K * K; ++t) wv[t] = vDupF32x4(w[t]);
            const float* src = in->pfImgData + i64(i) * in->iImgPitch;
            for (i32 y = 0; y < H; ++y) {
                const float* row = src + i64(y) * W;
                for (int r = 0; r < K; ++r) {
                    float* dst = plane + i64(S * y + r) * OW;
                    i32 x = 0;
                    for (; x < W4; x += 4) {
                        const VF32x4 v = vLoadF32x4(row + x);
                        for (int c = 0; c < K; ++c) {
                            // The four targets of one tap lie S apart, so they are collected,
                            // added to and put back singly. Each tap must be written back before
                            // the next is read: with K=3 and S=2, tap 2 of pixel x and tap 0 of
                            // pixel x+1 are the same element.
                            alignas(16) float g[4];
                            for (int l = 0; l < 4; ++l) g[l] = dst[S * (x + l) + c];
                            vStoreF32x4(g, vAddF32x4(vLoadF32x4(g), vMulF32x4(wv[r * K + c], v)));
                            for (int l = 0; l < 4; ++l) dst[S * (x + l) + c] = g[l];
                        }
                    }
                    for (; x < W; ++x)
                        for (int c = 0; c < K; ++c) dst[S * x + c] += w[r * K + c] * row[x];
                }
            }
        }
    }
    return 0;
}

// With stride 1, scattering a kernel equals sliding the flipped kernel over the input padded by
// K-1 on each side. For K=3 and W=5 the padded row has 9 elements and the output row 7, so the
// last window covers columns 6 to 8.
template <int K>
i32 gather(const TQTENSOR* in, const TQMAT* knl, const TQVECTOR* bias, i32 iBiasTerm,
           TQTENSOR* out) {
    const int p = K - 1;
    const i32 Cin = in->iImgChnl, H = in->iImgHgt, W = in->iImgWth;
    const i64 PW = i64(W) + 2 * p, PH = i64(H) + 2 * p, PP = tqPitchOf(PH, PW);
    float* pad = static_cast<float*>(
        tqFastMalloc_Align16Byte(size_t(Cin) * size_t(PP) * sizeof(float)));
    if (!pad) return DECONV_NOMEM;
    TQPAD tp = {p, p, p, p, 0, 1, 0.0f};
    i32 r0 = tqPadImg(in->pfImgData, Cin, H, W, in->iImgPitch, &tp, i32(PP), pad);
    // The output has not been touched at this point, so only the padded copy has to be released.
    if (r0 != 0) {
        tqFastFree_Align16Byte(pad);
        return r0;
    }
    initPlanes(out, bias, iBiasTerm);
    const i32 OH = out->iImgHgt, OW = out->iImgWth, OW4 = OW & ~3;
    for (i32 o = 0; o < out->iImgChnl; ++o) {
        float* plane = out->pfImgData + i64(o) * out->iImgPitch;
        for (i32 i = 0; i < Cin; ++i) {
            const float* w = knl->pfMatData + (i64(o) * Cin + i) * K * K;
            float f[K * K];
            VF32x4 fv[K * K];
            for (int r = 0; r < K; ++r)
                for (int c = 0; c < K; ++c) {
                    // Turns the kernel by 180 degrees: for K=3, f[0] is w[8] and f[1] is w[7].
                    f[r * K + c] = w[(K - 1 - r) * K + (K - 1 - c)];
                    fv[r * K + c] = vDupF32x4(f[r * K + c]);
                }
            const float* src = pad + i64(i) * PP;
            for (i32 y = 0; y < OH; ++y) {
                float* dst = plane + i64(y) * OW;
                i32 x = 0;
                for (; x < OW4; x += 4) {
                    // The window sum is built apart and added to the output once per input
                    // channel, as the scalar tail does too. The furthest load ends at column OW-1
                    // + K-1, the last one of the padded row.
                    VF32x4 acc = vDupF32x4(0.0f);
                    for (int r = 0; r < K; ++r)
                        for (int c = 0; c < K; ++c)
                            acc = vAddF32x4(acc, vMulF32x4(fv[r * K + c],
                                                           vLoadF32x4(src + (y + r) * PW + x + c)));
                    vStoreF32x4(dst + x, vAddF32x4(vLoadF32x4(dst + x), acc));
                }
                for (; x < OW; ++x) {
                    float acc = 0.0f;
                    for (int r = 0; r < K; ++r)
                        for (int c = 0; c < K; ++c) acc += f[r * K + c] * src[(y + r) * PW + x + c];
                    dst[x] += acc;
                }
            }
        }
    }
    tqFastFree_Align16Byte(pad);
    return 0;
}

}  // namespace

// Gives each template instance a plain function with the signature the table needs. The scatter
// arguments stand in parentheses because the comma between their template arguments would
// otherwise split the macro argument.
#define TQ_DECONV_KERNEL(name, body) \
    i32 name(const TQTENSOR* in, const TQMAT* knl, const TQVECTOR* bias, i32 iBiasTerm, \
             TQTENSOR* out) { \
        return body(in, knl, bias, iBiasTerm, out); \
    }
TQ_DECONV_KERNEL(tqDeconvK2S2_neon, (scatter<2, 2>))
TQ_DECONV_KERNEL(tqDeconvK3S1_neon, gather<3>)
TQ_DECONV_KERNEL(tqDeconvK3S2_neon, (scatter<3, 2>))
TQ_DECONV_KERNEL(tqDeconvK4S1_neon, gather<4>)
TQ_DECONV_KERNEL(tqDeconvK4S2_neon, (scatter<4, 2>))
TQ_DECONV_KERNEL(tqDeconvK4S4_neon, (scatter<4, 4>))
#undef TQ_DECONV_KERNEL

// [kernel size - 1][stride - 1]
const TqConvKernelFn g_apfnTqDeconvKernel[4][4] = {
    {nullptr, nullptr, nullptr, nullptr},
    {nullptr, tqDeconvK2S2_neon, nullptr, nullptr},
    {tqDeconvK3S1_neon, tqDeconvK3S2_neon, nullptr, nullptr},
    {tqDeconvK4S1_neon, tqDeconvK4S2_neon, nullptr, tqDeconvK4S4_neon},
};
