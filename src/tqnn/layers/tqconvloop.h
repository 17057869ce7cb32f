// The direct convolution loop shared by the specialised kernels and the
// 1xN / Nx1 loops: KH x KW taps, stride S in both directions, dilation D.
//
// Every output element is computed in one order, the same in the vector and
// the scalar code: start from the bias (or 0), then for each input channel in
// order, each kernel row and each kernel column add weight times input, one
// product at a time (multiply, then add). Vector steps cover 4 or 8 output
// columns and accumulate all input channels in registers; a step is taken only
// where every load stays inside the input row, the rest of the row is done one
// column at a time.
#pragma once

#include "simd.h"
#include "tqnn/tqnn_types.h"

namespace tqconv {

using pln::VF32x4;

// One vector of 4 inputs for output columns x..x+3 at tap offset off
// (kx * D) of row r.
template <int S> inline VF32x4 tapLoad(const float* r, i64 x, i32 off) {
    if (S == 1) return pln::vLoadF32x4(r + x + off);
    if (S == 2) return pln::vLoad2F32x4(r + 2 * x + off).val[0];
    // S == 4: the tap's lane of a 16-float block.
    pln::VF32x4x4 q = pln::vLoad4F32x4(r + 4 * x + (off & ~3));
    return q.val[off & 3];
}

// Last float a vector step at x reads, for nv vectors and the largest tap
// offset offMax.
template <int S> inline i64 lastRead(i64 x, i32 nv, i32 offMax) {
    i64 xl = x + 4 * (nv - 1);  // first column of the last vector
    if (S == 1) return xl + offMax + 3;
    if (S == 2) return 2 * xl + offMax + 7;
    return 4 * xl + (offMax & ~3) + 15;
}

// One tap's products added to the accumulators: channel j's weight wp[j]
// times each input vector.
template <int NO, int NV>
__attribute__((always_inline)) inline void addTap(VF32x4 (&acc)[NO][NV], const VF32x4* wp,
                                                  const VF32x4 (&xin)[NV]) {
#pragma GCC unroll 8
    for (int j = 0; j < NO; ++j) {
        const VF32x4 wj = wp[j];
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v)
            acc[j][v] = pln::vAddF32x4(acc[j][v], pln::vMulF32x4(wj, xin[v]));
    }
}

// NO output channels by NV vectors of columns at (y, x). wp holds, for each
// input channel and tap in order, the NO weights each spread over 4 lanes.
// The sums start from the bias (first) or from the outputs already written.
// The small loops are unrolled in full so the accumulators stay in registers.
template <int KH, int KW, int S, int D, int NO, int NV>
__attribute__((always_inline)) inline void vecStep(const float* in, i32 C, i64 P, i64 Wi,
                                                   const VF32x4* wp, bool first, const float* bias,
                                                   float* const* outRow, i64 y, i64 x) {
    VF32x4 acc[NO][NV];
#pragma GCC unroll 8
    for (int j = 0; j < NO; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v)
            acc[j][v] = first ? pln::vDupF32x4(bias[j]) : pln::vLoadF32x4(outRow[j] + x + 4 * v);
    const float* plane = in + (y * S) * Wi + x * S;
    for (i32 i = 0; i < C; ++i, plane += P) {
#pragma GCC unroll 1
        for (int ky = 0; ky < KH; ++ky) {
            const float* r = plane + ky * D * Wi;
            if constexpr (S == 2 && D == 1) {
                // One split load gives tap kx in its even lanes and kx + 1 in its odd ones.
#pragma GCC unroll 8
                for (int kx = 0; kx < KW; kx += 2) {
                    VF32x4 xe[NV], xo[NV];
#pragma GCC unroll 8
                    for (int v = 0; v < NV; ++v) {
                        const pln::VF32x4x2 q = pln::vLoad2F32x4(r + 8 * v + kx);
                        xe[v] = q.val[0];
                        xo[v] = q.val[1];
                    }
                    addTap<NO, NV>(acc, wp, xe);
                    wp += NO;
                    if (kx + 1 < KW) {
                        addTap<NO, NV>(acc, wp, xo);
                        wp += NO;
                    }
                }
            } else {
#pragma GCC unroll 8
                for (int kx = 0; kx < KW; ++kx, wp += NO) {
                    VF32x4 xin[NV];
#pragma GCC unroll 8
                    for (int v = 0; v < NV; ++v) xin[v] = tapLoad<S>(r, 4 * v, kx * D);
                    addTap<NO, NV>(acc, wp, xin);
                }
            }
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < NO; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) pln::vStoreF32x4(outRow[j] + x + 4 * v, acc[j][v]);
}

// N output columns x..x+N-1 of one channel at row y, each summed in the
// order of the vector step; the N sums are independent, so long sums over
// many input channels do not wait on one another.
template <int KH, int KW, int S, int D, int N>
inline void scalarN(const float* in, i32 C, i64 P, i64 Wi, const float* w, float (&acc)[4], i64 y,
                    i64 x) {
    const float* plane = in + (y * S) * Wi + x * S;
    for (i32 i = 0; i < C; ++i, plane += P) {
        const float* wc = w + i64(i) * KH * KW;
        for (int ky = 0; ky < KH; ++ky)
#pragma GCC unroll 8
            for (int kx = 0; kx < KW; ++kx) {
                const float wv = wc[ky * KW + kx];
                const float* r = plane + ky * D * Wi + kx * D;
#pragma GCC unroll 4
                for (int n = 0; n < N; ++n) acc[n] = acc[n] + wv * r[n * S];
            }
    }
}

// N output columns of four channels at (y, x): lane j of acc[n] is channel
// j's sum at column x + n. wq holds, per input channel and tap, the four
// channels' weights side by side.
template <int KH, int KW, int S, int D, int N>
inline void columnsOf4(const float* in, i32 C, i64 P, i64 Wi, const VF32x4* wq, VF32x4 (&acc)[4],
                       i64 y, i64 x) {
    const float* plane = in + (y * S) * Wi + x * S;
    for (i32 i = 0; i < C; ++i, plane += P)
#pragma GCC unroll 8
        for (int ky = 0; ky < KH; ++ky)
#pragma GCC unroll 8
            for (int kx = 0; kx < KW; ++kx, ++wq) {
                const float* r = plane + ky * D * Wi + kx * D;
#pragma GCC unroll 4
                for (int n = 0; n < N; ++n)
                    acc[n] = pln::vAddF32x4(acc[n], pln::vMulF32x4(*wq, pln::vDupF32x4(r[n * S])));
            }
}

// The columns x..ow-1 left at a row end, up to four at a time.
template <int KH, int KW, int S, int D, int NO>
inline void rowTail(const float* in, i32 C, i64 P, i64 Wi, const float* w, i64 wo, const VF32x4* wq,
                    bool first, const float* b, float* const* rows, i64 y, i64 x, i64 ow) {
    while (x < ow) {
        const int n = ow - x < 4 ? int(ow - x) : 4;
        if constexpr (NO == 4) {
            VF32x4 acc[4];
            for (int k = 0; k < n; ++k) {
                float s4[4];
                for (int j = 0; j < 4; ++j) s4[j] = first ? b[j] : rows[j][x + k];
                acc[k] = pln::vLoadF32x4(s4);
            }
            switch (n) {
            case 1: columnsOf4<KH, KW, S, D, 1>(in, C, P, Wi, wq, acc, y, x); break;
            case 2: columnsOf4<KH, KW, S, D, 2>(in, C, P, Wi, wq, acc, y, x); break;
            case 3: columnsOf4<KH, KW, S, D, 3>(in, C, P, Wi, wq, acc, y, x); break;
            default: columnsOf4<KH, KW, S, D, 4>(in, C, P, Wi, wq, acc, y, x); break;
            }
            for (int k = 0; k < n; ++k) {
                float r4[4];
                pln::vStoreF32x4(r4, acc[k]);
                for (int j = 0; j < 4; ++j) rows[j][x + k] = r4[j];
            }
        } else {
            for (int j = 0; j < NO; ++j) {
                float acc[4];
                for (int k = 0; k < n; ++k) acc[k] = first ? b[j] : rows[j][x + k];
                const float* wj = w + j * wo;
                switch (n) {
                case 1: scalarN<KH, KW, S, D, 1>(in, C, P, Wi, wj, acc, y, x); break;
                case 2: scalarN<KH, KW, S, D, 2>(in, C, P, Wi, wj, acc, y, x); break;
                case 3: scalarN<KH, KW, S, D, 3>(in, C, P, Wi, wj, acc, y, x); break;
                default: scalarN<KH, KW, S, D, 4>(in, C, P, Wi, wj, acc, y, x); break;
                }
                for (int k = 0; k < n; ++k) rows[j][x + k] = acc[k];
            }
        }
        x += n;
    }
}

// NO output channels starting at o; wp is scratch for C x KH x KW x (NO + 1)
// vectors when NO is 4, C x KH x KW when it is 1.
template <int KH, int KW, int S, int D, int NO>
void channelBlock(const TQTENSOR* in, const float* w, const float* pfBias, i32 iBiasTerm,
                  TQTENSOR* out, i32 o, VF32x4* wp) {
    // One vector step per NV of 4 columns: wider when one channel leaves registers free.
    constexpr int NV = NO == 1 && S == 1 ? 4 : 2;
    // Input channels per pass over the image, so that their weights stay in
    // the first-level cache; later passes add to the outputs already written.
    constexpr i32 kChunkBytes = 16384;
    constexpr i32 CB = kChunkBytes / (KH * KW * (NO == 4 ? 5 : 1) * 16) > 0
                           ? kChunkBytes / (KH * KW * (NO == 4 ? 5 : 1) * 16)
                           : 1;
    const i32 C = in->iImgChnl;
    const i64 P = in->iImgPitch, Wi = in->iImgWth;
    const i64 oh = out->iImgHgt, ow = out->iImgWth, op = out->iImgPitch;
    const i64 wo = i64(C) * KH * KW;  // weights per output channel
    const float* wb = w + o * wo;
    for (i64 t = 0; t < wo; ++t)
        for (int j = 0; j < NO; ++j) wp[t * NO + j] = pln::vDupF32x4(wb[j * wo + t]);
    VF32x4* wq = wp + wo * NO;
    bool wqSet = false;  // filled when a row end first needs it
    float b[NO];
    for (int j = 0; j < NO; ++j) b[j] = iBiasTerm == 1 ? pfBias[o + j] : 0.0f;
    const i32 offMax = (KW - 1) * D;
    for (i32 c0 = 0; c0 < C; c0 += CB) {
        const i32 nc = C - c0 < CB ? C - c0 : CB;
        const bool first = c0 == 0;
        const float* src = in->pfImgData + c0 * P;
        const VF32x4* wpc = wp + i64(c0) * KH * KW * NO;
        const VF32x4* wqc = wq + i64(c0) * KH * KW;
        for (i64 y = 0; y < oh; ++y) {
            float* rows[NO];
            for (int j = 0; j < NO; ++j) rows[j] = out->pfImgData + (o + j) * op + y * ow;
            i64 x = 0;
            for (; x + 4 * NV <= ow && lastRead<S>(x, NV, offMax) < Wi; x += 4 * NV)
                vecStep<KH, KW, S, D, NO, NV>(src, nc, P, Wi, wpc, first, b, rows, y, x);
            for (; x + 4 <= ow && lastRead<S>(x, 1, offMax) < Wi; x += 4)
                vecStep<KH, KW, S, D, NO, 1>(src, nc, P, Wi, wpc, first, b, rows, y, x);
            if constexpr (NO == 4) {
                if (x < ow && !wqSet) {
                    for (i64 t = 0; t < wo; ++t) {
                        float q[4] = {wb[t], wb[wo + t], wb[2 * wo + t], wb[3 * wo + t]};
                        wq[t] = pln::vLoadF32x4(q);
                    }
                    wqSet = true;
                }
            }
            rowTail<KH, KW, S, D, NO>(src, nc, P, Wi, wb + i64(c0) * KH * KW, wo, wqc, first, b,
                                      rows, y, x, ow);
        }
    }
    // The plane's tail up to its pitch holds the bias.
    for (int j = 0; j < NO; ++j)
        for (i64 p = oh * ow; p < op; ++p) out->pfImgData[(o + j) * op + p] = b[j];
}

// The whole layer view: output channels 4 at a time, the rest one by one.
// Returns 3 when the weight scratch cannot be had, 2 without the biases the
// flag asks for.
template <int KH, int KW, int S, int D>
i32 convLoop(const TQTENSOR* in, const TQMAT* w, const TQVECTOR* b, i32 iBiasTerm, TQTENSOR* out) {
    const float* pb = b ? b->pfVectData : nullptr;
    if (iBiasTerm == 1 && !pb) return 2;
    const i64 nw = i64(in->iImgChnl) * KH * KW * (out->iImgChnl >= 4 ? 5 : 1);
    VF32x4* wp = static_cast<VF32x4*>(tqFastMalloc_Align16Byte(size_t(nw) * sizeof(VF32x4)));
    if (!wp) return 3;
    i32 o = 0;
    for (; o + 4 <= out->iImgChnl; o += 4)
        channelBlock<KH, KW, S, D, 4>(in, w->pfMatData, pb, iBiasTerm, out, o, wp);
    for (; o < out->iImgChnl; ++o)
        channelBlock<KH, KW, S, D, 1>(in, w->pfMatData, pb, iBiasTerm, out, o, wp);
    tqFastFree_Align16Byte(wp);
    return 0;
}

}  // namespace tqconv
