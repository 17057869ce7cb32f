// Specialised convolution kernels: square kernels with equal strides and
// dilations, read straight from the (bordered) planes.
#include "tqnn/layers/tqconvloop.h"

#include <cstring>

using pln::VF32x4;
using tqconv::convLoop;

namespace {

template <int K, int S, int D>
i32 kernelKSD(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 iBiasTerm, TQTENSOR* out) {
    return convLoop<K, K, S, D>(in, w, b, iBiasTerm, out);
}

// Broadcast weights of one block of NO output channels from channel o: NO
// vectors per input channel; for NO = 4 also the four channels side by side,
// for the columns left at the end.
template <int NO> void spreadBlock(const float* w, i32 C, i32 o, VF32x4* wp) {
    for (i32 i = 0; i < C; ++i)
        for (int j = 0; j < NO; ++j) *wp++ = pln::vDupF32x4(w[i64(o + j) * C + i]);
    if (NO == 4)
        for (i32 i = 0; i < C; ++i) {
            float q[4] = {w[i64(o) * C + i], w[i64(o + 1) * C + i], w[i64(o + 2) * C + i],
                          w[i64(o + 3) * C + i]};
            *wp++ = pln::vLoadF32x4(q);
        }
}

// NO output channels from o over every tile of the packed input.
template <int NO>
__attribute__((noinline)) void tiledBlock(const float* packed, i32 C, i64 T, i64 N, const float* w,
                                          i32 o, const float* pfBias, i32 iBiasTerm, TQTENSOR* out,
                                          VF32x4* wp) {
    constexpr int NV = NO == 4 ? 2 : 4;
    spreadBlock<NO>(w, C, o, wp);
    float b[NO];
    for (int j = 0; j < NO; ++j) b[j] = iBiasTerm == 1 ? pfBias[o + j] : 0.0f;
    const i64 op = out->iImgPitch;
    for (i64 x0 = 0; x0 < N; x0 += T) {
        const float* tile = packed + x0 * C;
        const i64 n = N - x0 < T ? N - x0 : T;
        float* rows[NO];
        for (int j = 0; j < NO; ++j) rows[j] = out->pfImgData + (o + j) * op + x0;
        i64 x = 0;
        for (; x + 4 * NV <= n; x += 4 * NV)
            tqconv::vecStep<1, 1, 1, 1, NO, NV>(tile, C, T, 0, wp, true, b, rows, 0, x);
        for (; x + 4 <= n; x += 4)
            tqconv::vecStep<1, 1, 1, 1, NO, 1>(tile, C, T, 0, wp, true, b, rows, 0, x);
        tqconv::rowTail<1, 1, 1, 1, NO>(tile, C, T, 0, w + i64(o) * C, C, wp + i64(C) * NO, true, b,
                                        rows, 0, x, n);
    }
    // The plane's tail up to its pitch holds the bias.
    for (int j = 0; j < NO; ++j)
        for (i64 p = N; p < op; ++p) out->pfImgData[(o + j) * op + p] = b[j];
}

// True when the C planes, P floats apart, would crowd a few cache sets: with
// a pitch of a whole number of 64-byte lines, the planes fall on
// 64 / gcd(lines, 64) sets of a 4 KB cache way, and more than 8 streams a set
// evict one another.
bool planesShareSets(i32 C, i64 P) {
    if (P % 16 != 0) return false;
    i64 a = P / 16, b = 64;
    while (b != 0) {
        const i64 t = a % b;
        a = b;
        b = t;
    }
    return C > 8 * (64 / a);
}

}  // namespace

// A 1x1 window reads every plane as one row of H' x W' values. When the
// planes would share cache sets (pitches of square maps are multiples of large
// powers of two), the input is first copied into tiles of T positions with the
// C channels' rows side by side, T x 4 bytes an odd number of lines, so the
// sums over the channels read one short block instead.
i32 tqConvK1S1_neon(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 iBiasTerm,
                    TQTENSOR* out) {
    const i32 C = in->iImgChnl, M = out->iImgChnl;
    const i64 N = i64(in->iImgHgt) * in->iImgWth, P = in->iImgPitch;
    const float* pb = b ? b->pfVectData : nullptr;
    if (iBiasTerm == 1 && !pb) return 2;
    i64 k = C >= 1 ? 256 / C : 1;
    k = (k < 1 ? 1 : (k > 15 ? 15 : k)) | 1;
    const i64 T = 16 * k;
    const i64 tiles = (N + T - 1) / T;
    VF32x4* wp = nullptr;
    float* packed = nullptr;
    if (planesShareSets(C, P))
        wp = static_cast<VF32x4*>(tqFastMalloc_Align16Byte(size_t(C) * 5 * sizeof(VF32x4)));
    if (wp && tiles * T * C <= (i64(1) << 36))
        packed = static_cast<float*>(
            tqFastMalloc_Align16Byte(size_t(tiles * T) * size_t(C) * sizeof(float)));
    if (!packed) {
        // Planes in distinct sets, or no room for the copy: plane by plane.
        tqFastFree_Align16Byte(wp);
        TQTENSOR fi = *in, fo = *out;
        fi.iImgWth = i32(N);
        fi.iImgHgt = 1;
        fo.iImgWth = out->iImgHgt * out->iImgWth;
        fo.iImgHgt = 1;
        return convLoop<1, 1, 1, 1>(&fi, w, b, iBiasTerm, &fo);
    }
    for (i64 x0 = 0; x0 < N; x0 += T) {
        const i64 n = N - x0 < T ? N - x0 : T;
        float* tile = packed + x0 * C;
        for (i32 i = 0; i < C; ++i)
            std::memcpy(tile + i * T, in->pfImgData + i * P + x0, size_t(n) * sizeof(float));
    }
    i32 o = 0;
    for (; o + 4 <= M; o += 4)
        tiledBlock<4>(packed, C, T, N, w->pfMatData, o, pb, iBiasTerm, out, wp);
    for (; o < M; ++o) tiledBlock<1>(packed, C, T, N, w->pfMatData, o, pb, iBiasTerm, out, wp);
    tqFastFree_Align16Byte(wp);
    tqFastFree_Align16Byte(packed);
    return 0;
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
        {{tqConvK3S1_neon, tqConvK3S1D2_neon, nullptr, tqConvK3S1D4_neon, nullptr, nullptr, nullptr,
          tqConvK3S1D8_neon},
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
