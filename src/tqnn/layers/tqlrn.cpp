// Local response normalisation: x * (1 + a * s)^-beta with s the sum of
// squares over a run of channels or over a square window of one channel.
#include "tqnn/tqnn_types.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "simd.h"
#include "tqvecmath.h"

namespace {

// Computes cross-channel or in-channel normalisation over planar float tensors. tqExeLrn takes the
// tensors from the parameter block and calls tqLrn_neon, which squares the whole input into a
// scratch buffer before writing any result, so input and output may be the same buffer. Sums over
// channels are built with addPlane and turned into output by powerPlane. Sums within a channel use
// either clipped loops or a zero-bordered copy with a table of window offsets. Scratch memory is
// released on each return path after it was obtained.
enum { LRN_NULL = 322, LRN_NOMEM = 323 };

using namespace pln;

// y = x * b^-beta over one plane of n values, b = a * s + 1.
void powerPlane(const float* x, const float* s, float* y, i64 n, float a, float beta) {
    const float nb = -beta;
    const VF32x4 va = vDupF32x4(a), one = vDupF32x4(1.0f), vnb = vDupF32x4(nb);
    i64 k = 0;
    for (; k + 4 <= n; k += 4) {
        VF32x4 b = vAddF32x4(vMulF32x4(va, vLoadF32x4(s + k)), one);
        VF32x4 p = tqExp4(vMulF32x4(tqLog4(b), vnb));
        vStoreF32x4(y + k, vMulF32x4(p, vLoadF32x4(x + k)));
    }
    for (; k < n; ++k) {
        float b = a * s[k] + 1.0f;
        y[k] = float(std::pow(double(b), double(nb)) * double(x[k]));
    }
}

// Adds into acc, so the caller must hand over a cleared plane for the first addition.
void addPlane(float* acc, const float* q, i64 n) {
    i64 k = 0;
    for (; k + 4 <= n; k += 4)
        vStoreF32x4(acc + k, vAddF32x4(vLoadF32x4(acc + k), vLoadF32x4(q + k)));
    for (; k < n; ++k) acc[k] += q[k];
}

// free ignores null, so callers pass nullptr for a buffer they never obtained.
void freeAll(void* a, void* b, void* c) {
    std::free(a);
    std::free(b);
    std::free(c);
}

}  // namespace

i32 tqLrn_neon(TQTENSOR* pstInpImg, const TQLRNPARAM* pstLrnParam, TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstLrnParam || !pstOutImg) {
        TQLOG("pstInpImg: %p, pstLrnParam: %p, pstOutImg: %p \n", static_cast<void*>(pstInpImg),
              static_cast<const void*>(pstLrnParam), static_cast<void*>(pstOutImg));
        return LRN_NULL;
    }
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData) {
        TQLOG("pstInpImg->pfImgData: %p, pstOutImg->pfImgData: %p \n",
              static_cast<void*>(pstInpImg->pfImgData), static_cast<void*>(pstOutImg->pfImgData));
        return LRN_NULL;
    }
    const i32 C = pstInpImg->iImgChnl, H = pstInpImg->iImgHgt, W = pstInpImg->iImgWth;
    // The pitch is the distance in floats between channels, while P counts the values really used
    // in one. Rows inside a channel are packed W apart.
    const i64 pitch = pstInpImg->iImgPitch, P = i64(H) * W;
    const i32 n = pstLrnParam->iLocalSize, region = pstLrnParam->enNormRegion;
    const float* x = pstInpImg->pfImgData;
    float* y = pstOutImg->pfImgData;
    const bool inPlace = x == y;
    if (C < 1 || P < 1 || n < 1) return 0;
    // The cross-channel path accumulates straight into y, so it must start at zero. In place this
    // would erase the input, hence the test.
    if (!inPlace)
        for (i32 c = 0; c < C; ++c) std::memset(y + c * pitch, 0, size_t(P) * sizeof(float));
    if (region != 0 && region != 1) return 0;

    // Sized by pitch so that a channel offset valid for x is valid for sq as well.
    const size_t planes = size_t(C) * size_t(pitch);
    float* sq = static_cast<float*>(std::malloc(planes * sizeof(float)));
    if (!sq) {
        if (inPlace) TQLOG("pfSquaredImgData: %p \n", static_cast<void*>(sq));
        return LRN_NOMEM;
    }
    for (i32 c = 0; c < C; ++c) {
        const float* s = x + c * pitch;
        float* d = sq + c * pitch;
        i64 k = 0;
        for (; k + 4 <= P; k += 4) {
            VF32x4 v = vLoadF32x4(s + k);
            vStoreF32x4(d + k, vMulF32x4(v, v));
        }
        for (; k < P; ++k) d[k] = s[k] * s[k];
    }

    if (region == 0) {
        // Out of place, the output doubles as the accumulator. In place it still holds input that
        // powerPlane needs, so a separate cleared buffer is used.
        float* sums = y;
        if (inPlace) {
            sums = static_cast<float*>(std::calloc(planes, sizeof(float)));
            if (!sums) {
                TQLOG("pfSquaredImgData: %p \n", static_cast<void*>(sq));
                TQLOG("pfSquareSum: %p \n", static_cast<void*>(sums));
                std::free(sq);
                return LRN_NOMEM;
            }
        }
        const float a = pstLrnParam->fAlpha / float(n);
        // An even size leans towards lower channels: n = 4 gives 2 before and 1 after, n = 5 gives
        // 2 and 2.
        const i32 before = n / 2, after = n - n / 2 - 1;
        for (i32 c = 0; c < C; ++c) {
            float* acc = sums + c * pitch;
            // The run is clipped to existing channels. With C = 8 and n = 5, channel 0 sums 0 to 2
            // and channel 7 sums 5 to 7; alpha is still divided by the full n.
            const i32 lo = c - before < 0 ? 0 : c - before;
            const i32 hi = c + after >= C ? C - 1 : c + after;
            for (i32 j = lo; j <= hi; ++j) addPlane(acc, sq + j * pitch, P);
            powerPlane(x + c * pitch, acc, y + c * pitch, P, a, pstLrnParam->fBeta);
        }
        if (inPlace) std::free(sums);
        std::free(sq);
        return 0;
    }

    // Within a channel, a window taller or wider than the plane reads zeros
    // past it: its sum is taken over the plane rows and columns it covers, in
    // the same order, which gives the same floats without a bordered plane
    // or an n x n offset table.
    if (n > H || n > W) {
        // The divisor is the full window area even where the window is clipped, as the cells
        // outside count as zeros.
        const float a = pstLrnParam->fAlpha / float(i64(n) * n);
        const double nb = double(-pstLrnParam->fBeta);
        const i32 before = n / 2, after = n - 1 - n / 2;
        for (i32 c = 0; c < C; ++c) {
            const float* q = sq + c * pitch;
            for (i32 i = 0; i < H; ++i) {
                const i32 r0 = i - before < 0 ? 0 : i - before;
                // The comparison is made in 64 bits because a very large n could overflow i +
                // after; the 32-bit sum is formed only once it is known to be below H.
                const i32 r1 = i64(i) + after >= H ? H - 1 : i + after;
                for (i32 j = 0; j < W; ++j) {
                    const i32 c0 = j - before < 0 ? 0 : j - before;
                    const i32 c1 = i64(j) + after >= W ? W - 1 : j + after;
                    float sum = 0.0f;
                    for (i32 r = r0; r <= r1; ++r)
                        for (i32 k = c0; k <= c1; ++k) sum += q[i64(r) * W + k];
                    const i64 k = c * pitch + i64(i) * W + j;
                    y[k] = float(std::pow(double(a * sum + 1.0f), nb) * double(x[k]));
                }
            }
        }
        std::free(sq);
        return 0;
    }

    // Within a channel: n / 2 rows and columns before the pixel, the rest
    // after it, so every window stays inside the bordered plane.
    const float* src = sq;
    // Stays null for n = 1, where the window is the pixel itself and sq is read directly with its
    // own row length and pitch.
    float* bordered = nullptr;
    i64 R = W, bpitch = pitch;
    if (n >= 2) {
        const i64 bh = i64(H) + n - 1;
        // Each row grows by n - 1 cells, so W = 6 and n = 3 give a row length of 8.
        R = i64(W) + n - 1;
        bpitch = tqPitchOf(bh, R);
        // The border copy takes its pitch as i32, so a larger one is refused before the cast below
        // can cut it.
        if (bpitch > 0x7FFFFFFF) {
            std::free(sq);
            return LRN_NOMEM;
        }
        bordered = static_cast<float*>(std::calloc(size_t(C) * size_t(bpitch), sizeof(float)));
        if (!bordered) {
            if (inPlace) {
                TQLOG("pfSquaredImgData: %p \n", static_cast<void*>(sq));
                TQLOG("pfSquaredImgDataBordered: %p \n", static_cast<void*>(bordered));
            }
            std::free(sq);
            return LRN_NOMEM;
        }
        TQPAD pad;
        // The larger half goes on top and left for even n, matching the window: n = 4 pads 2
        // before and 1 after.
        pad.iPadTop = n / 2;
        pad.iPadBottom = n - 1 - n / 2;
        pad.iPadLeft = n / 2;
        pad.iPadRight = n - 1 - n / 2;
        pad.enPadType = 0;
        pad.enPadTerm = 1;
        pad.fPadValue = 0.0f;
        i32 r = tqCopyToBorderImg_neon(sq, C, H, W, i32(pitch), &pad, i32(bpitch), bordered);
        if (r != 0) {
            freeAll(sq, bordered, nullptr);
            return r;
        }
        src = bordered;
    }
    i32* ofs = static_cast<i32*>(std::malloc(size_t(n) * size_t(n) * sizeof(i32)));
    if (!ofs) {
        if (inPlace) {
            TQLOG("pfSquaredImgData: %p \n", static_cast<void*>(sq));
            if (bordered)
                TQLOG("pad: %d, pfSquaredImgData: %p \n", n / 2, static_cast<void*>(bordered));
            TQLOG("piSpaceOfs: %p \n", static_cast<void*>(ofs));
        }
        freeAll(sq, bordered, nullptr);
        return LRN_NOMEM;
    }
    // Offsets run from the window's top left cell. For n = 3 and R = 8 they are 0, 1, 2, 8, 9, 10,
    // 16, 17, 18.
    for (i32 r = 0; r < n; ++r)
        for (i32 q = 0; q < n; ++q) ofs[r * n + q] = i32(r * R + q);
    const float a = pstLrnParam->fAlpha / float(i64(n) * n);
    const double nb = double(-pstLrnParam->fBeta);
    const i32 nn = n * n;
    for (i32 c = 0; c < C; ++c) {
        const float* bp = src + c * bpitch;
        for (i32 i = 0; i < H; ++i)
            for (i32 j = 0; j < W; ++j) {
                // Pixel (i, j) sits at (i + n / 2, j + n / 2) in the bordered plane, so its window
                // begins at (i, j) there and needs no clipping.
                const float* w = bp + i * R + j;
                float s = 0.0f;
                // Every window lies inside the bordered plane, which calloc
                // cleared before the copy.
                // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign)
                for (i32 t = 0; t < nn; ++t) s += w[ofs[t]];
                const i64 k = c * pitch + i64(i) * W + j;
                // Only x[k] itself is read from the input here, which is why overwriting it in
                // place does not disturb later windows.
                y[k] = float(std::pow(double(a * s + 1.0f), nb) * double(x[k]));
            }
    }
    freeAll(sq, bordered, ofs);
    return 0;
}

i32 tqExeLrn(void* pvdLayerParam) {
    TQLRNPARAM* r = static_cast<TQLRNPARAM*>(pvdLayerParam);
    i32 res = tqLrn_neon(&r->stInpImg, r, &r->stOutImg);
    // The code is logged in hexadecimal, so 322 appears as 142.
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
