// Specialised convolution kernels: square kernels with equal strides and
// dilations, read straight from the (bordered) planes.
#include "tqnn/layers/tqconvloop.h"

using tqconv::convLoop;

namespace {

template <int K, int S, int D>
i32 kernelKSD(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 iBiasTerm,
              TQTENSOR* out) {
    return convLoop<K, K, S, D>(in, w, b, iBiasTerm, out);
}

}  // namespace

// A 1x1 window reads every plane as one row of H' x W' values.
i32 tqConvK1S1_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 iBiasTerm,
                    TQTENSOR* out) {
    TQTENSOR fi = *in, fo = *out;
    fi.iImgWth = in->iImgHgt * in->iImgWth;
    fi.iImgHgt = 1;
    fo.iImgWth = out->iImgHgt * out->iImgWth;
    fo.iImgHgt = 1;
    return convLoop<1, 1, 1, 1>(&fi, w, b, iBiasTerm, &fo);
}

// Subsamples every second row and column, then runs the 1x1 stride-1 kernel.
i32 tqConvK1S2_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 iBiasTerm,
                    TQTENSOR* out) {
    const i64 h = (i64(in->iImgHgt) - 1) / 2 + 1, wd = (i64(in->iImgWth) - 1) / 2 + 1;
    const i64 pitch = tqPitchOf(h, wd);
    float* sub = static_cast<float*>(
        tqFastMalloc_Align16Byte(size_t(pitch) * size_t(in->iImgChnl) * sizeof(float)));
    if (!sub) return 3;
    for (i32 i = 0; i < in->iImgChnl; ++i) {
        const float* s = in->pfImgData + i64(i) * in->iImgPitch;
        float* d = sub + i64(i) * pitch;
        for (i64 r = 0; r < h; ++r) {
            const float* sr = s + 2 * r * in->iImgWth;
            float* dr = d + r * wd;
            i64 c = 0;
            // Eight inputs give four outputs; stay inside the row.
            for (; c + 4 <= wd && 2 * c + 7 < in->iImgWth; c += 4)
                pln::vStoreF32x4(dr + c, pln::vLoad2F32x4(sr + 2 * c).val[0]);
            for (; c < wd; ++c) dr[c] = sr[2 * c];
        }
        for (i64 p = h * wd; p < pitch; ++p) d[p] = 0.0f;
    }
    TQTENSOR v = *in;
    v.iImgHgt = i32(h);
    v.iImgWth = i32(wd);
    v.iImgPitch = i32(pitch);
    v.pfImgData = sub;
    i32 r = tqConvK1S1_neon(&v, w, b, iBiasTerm, out);
    tqFastFree_Align16Byte(sub);
    return r;
}

i32 tqConvK2S1_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<2, 1, 1>(in, w, b, t, o);
}
i32 tqConvK3S1_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<3, 1, 1>(in, w, b, t, o);
}
i32 tqConvK3S1D2_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<3, 1, 2>(in, w, b, t, o);
}
i32 tqConvK3S1D4_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<3, 1, 4>(in, w, b, t, o);
}
i32 tqConvK3S1D8_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<3, 1, 8>(in, w, b, t, o);
}
i32 tqConvK3S2_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<3, 2, 1>(in, w, b, t, o);
}
i32 tqConvK4S4_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<4, 4, 1>(in, w, b, t, o);
}
i32 tqConvK5S1_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<5, 1, 1>(in, w, b, t, o);
}
i32 tqConvK5S2_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<5, 2, 1>(in, w, b, t, o);
}
i32 tqConvK7S1_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<7, 1, 1>(in, w, b, t, o);
}
i32 tqConvK7S2_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 t, TQTENSOR* o) {
    return kernelKSD<7, 2, 1>(in, w, b, t, o);
}

TqConvKernelFn tqConvKernel(i32 iKnl, i32 iStride, i32 iDilation) {
    // [kernel size 1-7][stride 1-4][dilation 1-8]
    static const TqConvKernelFn g_apfnTqConvKernel[7][4][8] = {
        {{tqConvK1S1_neon}, {tqConvK1S2_neon}},
        {{tqConvK2S1_neon}},
        {{tqConvK3S1_neon, tqConvK3S1D2_neon, nullptr, tqConvK3S1D4_neon, nullptr, nullptr,
          nullptr, tqConvK3S1D8_neon},
         {tqConvK3S2_neon}},
        {{}, {}, {}, {tqConvK4S4_neon}},
        {{tqConvK5S1_neon}, {tqConvK5S2_neon}},
        {},
        {{tqConvK7S1_neon}, {tqConvK7S2_neon}},
    };
    if (iKnl < 1 || iKnl > 7 || iStride < 1 || iStride > 4 || iDilation < 1 || iDilation > 8)
        return nullptr;
    return g_apfnTqConvKernel[iKnl - 1][iStride - 1][iDilation - 1];
}
