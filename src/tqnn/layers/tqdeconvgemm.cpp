// Matrix multiply and column scatter of the deconvolution's matrix path:
// 4 x 4 register tiles in one of three loop orders, products added in
// increasing k so that every order gives the same bits.
#include "tqnn/tqnn_types.h"

#include <cstring>

#include "simd.h"

namespace {

using namespace pln;

// C[i][j] += A[i][k] * B[k][j] for the tail columns from j0, k in order.
void tailColumns(const float* A, const float* B, float* C, i32 i0, i32 i1, i32 K, i32 N, i32 j0) {
    for (i32 i = i0; i < i1; ++i)
        for (i32 j = j0; j < N; ++j) {
            // Starts from the value already in C, so the result is a plain product only if the
            // caller cleared C.
            float acc = C[i64(i) * N + j];
            for (i32 k = 0; k < K; ++k) acc += A[i64(i) * K + k] * B[i64(k) * N + j];
            C[i64(i) * N + j] = acc;
        }
}

// Computes whole 4 x 4 tiles in registers. Tiles are stored over C, while the tail columns are
// added to it, so both parts agree only for a zeroed C.
void tileForm(const float* A, const float* B, float* C, i32 M, i32 K, i32 N, i32 M4, i32 N4) {
    for (i32 i = 0; i < M4; i += 4)
        for (i32 j = 0; j < N4; j += 4) {
            // One accumulator per row of the tile. Each takes its products for k = 0 to K-1 before
            // anything is stored.
            VF32x4 acc[4] = {vDupF32x4(0.0f), vDupF32x4(0.0f), vDupF32x4(0.0f), vDupF32x4(0.0f)};
            for (i32 k = 0; k < K; ++k) {
                const VF32x4 b = vLoadF32x4(B + i64(k) * N + j);
                for (int r = 0; r < 4; ++r)
                    acc[r] = vAddF32x4(acc[r], vMulF32x4(vDupF32x4(A[i64(i + r) * K + k]), b));
            }
            for (int r = 0; r < 4; ++r) vStoreF32x4(C + i64(i + r) * N + j, acc[r]);
        }
    tailColumns(A, B, C, 0, M4, K, N, N4);
    // The up to three rows left over go one at a time, with the same split into column blocks and
    // tail.
    for (i32 i = M4; i < M; ++i) {
        for (i32 j = 0; j < N4; j += 4) {
            VF32x4 acc = vDupF32x4(0.0f);
            for (i32 k = 0; k < K; ++k)
                acc = vAddF32x4(acc, vMulF32x4(vDupF32x4(A[i64(i) * K + k]),
                                               vLoadF32x4(B + i64(k) * N + j)));
            vStoreF32x4(C + i64(i) * N + j, acc);
        }
        tailColumns(A, B, C, i, i + 1, K, N, N4);
    }
}

// C[i][j..j+3] += a * B[k][j..j+3] over the column blocks of one row.
void addRow(float* c, const float* b, float a, i32 N4) {
    const VF32x4 av = vDupF32x4(a);
    for (i32 j = 0; j < N4; j += 4)
        vStoreF32x4(c + j, vAddF32x4(vLoadF32x4(c + j), vMulF32x4(av, vLoadF32x4(b + j))));
}

// Adds each row of B, scaled, to four rows of C at a time, so B is read along its rows instead of
// down its columns. It accumulates directly in C.
void streamForm(const float* A, const float* B, float* C, i32 M, i32 K, i32 N, i32 M4, i32 N4) {
    for (i32 i = 0; i < M4; i += 4)
        for (i32 k = 0; k < K; ++k)
            for (int r = 0; r < 4; ++r)
                addRow(C + i64(i + r) * N, B + i64(k) * N, A[i64(i + r) * K + k], N4);
    for (i32 i = 0; i < M4; ++i)
        for (i32 k = 0; k < K; ++k)
            for (i32 j = N4; j < N; ++j) C[i64(i) * N + j] += A[i64(i) * K + k] * B[i64(k) * N + j];
    for (i32 i = M4; i < M; ++i)
        for (i32 k = 0; k < K; ++k) {
            addRow(C + i64(i) * N, B + i64(k) * N, A[i64(i) * K + k], N4);
            for (i32 j = N4; j < N; ++j) C[i64(i) * N + j] += A[i64(i) * K + k] * B[i64(k) * N + j];
        }
}

// Has k outermost: one row of B serves the rows of C before the next one is touched. Each element
// of C still receives its products in increasing k.
void kOuterForm(const float* A, const float* B, float* C, i32 M, i32 K, i32 N, i32 M4, i32 N4) {
    for (i32 k = 0; k < K; ++k)
        for (i32 i = 0; i < M4; ++i) addRow(C + i64(i) * N, B + i64(k) * N, A[i64(i) * K + k], N4);
    for (i32 k = 0; k < K; ++k) {
        for (i32 i = M4; i < M; ++i) addRow(C + i64(i) * N, B + i64(k) * N, A[i64(i) * K + k], N4);
        for (i32 i = 0; i < M; ++i)
            for (i32 j = N4; j < N; ++j) C[i64(i) * N + j] += A[i64(i) * K + k] * B[i64(k) * N + j];
    }
}

}  // namespace

// C += A * B on a zeroed C, with A as M x K, B as K x N and no gaps between rows. K is tested
// first, so K=1000 with N=1000 takes kOuterForm. The masks round down to multiples of four: 10
// becomes 8.
void tqSgemm_neon(const float* A, const float* B, float* C, i32 M, i32 K, i32 N) {
    const i32 M4 = M & ~3, N4 = N & ~3;
    if (K >= 1000)
        kOuterForm(A, B, C, M, K, N, M4, N4);
    else if (N >= 1000)
        streamForm(A, B, C, M, K, N, M4, N4);
    else
        tileForm(A, B, C, M, K, N, M4, N4);
}

void tqCol2Im(const float* pfCol, i32 C, i32 H, i32 W, i32 kh, i32 kw, i32 top, i32 bottom,
              i32 left, i32 right, i32 sh, i32 sw, float* pfDst) {
    std::memset(pfDst, 0, size_t(C) * size_t(H) * size_t(W) * sizeof(float));
    // Recovers the input size from the output size. H=7, kh=3, pads of 1 and 1 and stride 2 give
    // (7-3+2)/2 + 1 = 4.
    const i32 hc = (H - kh + top + bottom) / sh + 1, wc = (W - kw + left + right) / sw + 1;
    const i64 rows = i64(C) * kh * kw;
    for (i64 r = 0; r < rows; ++r) {
        // Splits a matrix row into output channel and tap. For a 3 x 3 kernel, r=14 is channel 1,
        // tap row (14/3)%3 = 1 and tap column 2.
        const i64 c = r / (i64(kh) * kw);
        const i32 kr = i32((r / kw) % kh), kc = i32(r % kw);
        const float* col = pfCol + r * hc * wc;
        float* plane = pfDst + c * H * W;
        for (i32 y = 0; y < hc; ++y) {
            // Positions inside the pads fall outside the plane and are skipped, which is how this
            // path crops. With top=1, the first tap row of input row 0 lands at -1.
            const i32 oy = y * sh - top + kr;
            if (oy < 0 || oy >= H) continue;
            for (i32 x = 0; x < wc; ++x) {
                const i32 ox = x * sw - left + kc;
                if (ox >= 0 && ox < W) plane[i64(oy) * W + ox] += col[i64(y) * wc + x];
            }
        }
    }
}
