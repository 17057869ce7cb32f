// Temporal smoothing of tracked landmarks against the three previous results.
#include <cmath>

#include "face/aligner/falign.h"
#include "numeric.h"

namespace {

// Blends each point with its place in up to three earlier results, weighted by a Gaussian of the
// distance moved, then pulls points that barely moved towards the newest result. The Gaussian's
// width depends on the point's index, and confirmCount decides how many history buffers take part.
// Those buffers must be in image space like the current points; faShiftScalePoints takes the
// outcome back to patch space.
float widthOf(i32 i) {
    if (i <= 76) return 4.0f;
    if (i <= 124) return 2.0f;
    if (i <= 147) return 1.6f;
    if (i <= 187) return 2.9f;
    if (i <= 189) return 2.0f;
    if (i <= 193) return 3.0f;
    return 2.0f;
}

inline float sq(float v) { return v * v; }

}  // namespace

i32 faSmoothPoints(FaceAlignCtx* ctx, const float* h0, const float* cur, i32 n, float* out,
                   i32 orientation, float k) {
    (void)orientation;
    if (!ctx || !h0 || !cur || !out || n > FA_POINTS) return 0;
    const u32 c = ctx->confirmCount;
    if (c < 2) {
        if (out != cur)
            for (i32 i = 0; i < 2 * n; ++i) out[i] = cur[i];
        return 0;
    }
    const float* h1 = ctx->history[1];
    const float* h2 = ctx->history[2];
    const float k8 = k / 8.0f, k12 = k / 12.0f, k24 = k / 24.0f;
    for (i32 i = 0; i < n; ++i) {
        float sigma = widthOf(i);
        if (ctx->largePose) sigma = float(double(sigma) * 1.3);
        // With sigma 4 and k 2 this is 32, so a move of 8 pixels gives w0 = exp(-64 / 64), about
        // 0.37.
        const float s2k = sigma * sigma * k;
        const float x = cur[2 * i], y = cur[2 * i + 1];
        const float d0 = sq(x - h0[2 * i]) + sq(y - h0[2 * i + 1]);
        const float w0 = std::exp(-d0 / (2.0f * s2k));
        float sx = x + w0 * h0[2 * i], sy = y + w0 * h0[2 * i + 1], sw = 1.0f + w0;
        if (c >= 3) {
            const float d1 = sq(x - h1[2 * i]) + sq(y - h1[2 * i + 1]);
            const float w1 = std::exp(float(-double(d1) / (1.5 * double(s2k))));
            sx += w1 * h1[2 * i];
            sy += w1 * h1[2 * i + 1];
            sw += w1;
        }
        if (c >= 4) {
            const float d2 = sq(x - h2[2 * i]) + sq(y - h2[2 * i + 1]);
            const float w2 = std::exp(float(-double(d2) / (2.0 * double(s2k))));
            sx += w2 * h2[2 * i];
            sy += w2 * h2[2 * i + 1];
            sw += w2;
        }
        float p[2] = {sx / sw, sy / sw};
        const float* q = h0 + 2 * i;
        float a[2];
        // The differences are whole numbers: at k = 4, k8 is 0.5 and only a difference of 0
        // passes.
        for (int j = 0; j < 2; ++j) a[j] = float(std::abs(pln::cvtF32ToI32(p[j] - q[j])));
        if (a[0] < k8 && a[1] < k8) {
            if (a[0] < k12 && a[1] < k12) {
                for (int j = 0; j < 2; ++j) {
                    // Since a[j] < k12 = 2 * k24, w stays above 0.6; a difference of 0 gives 1 and
                    // holds the old coordinate.
                    const float w = float(1.0 - double(a[j]) * 0.2 / double(k24));
                    p[j] = w * q[j] + (1.0f - w) * p[j];
                }
            } else {
                for (int j = 0; j < 2; ++j) p[j] = (p[j] + q[j]) / 2.0f;
            }
        } else if (i >= 75 && a[0] < 1.5f * k8 && a[1] < 1.5f * k8) {
            for (int j = 0; j < 2; ++j) p[j] = (p[j] + q[j]) / 2.0f;
        }
        // Written only after this point's inputs were read, which is what lets out be cur.
        out[2 * i] = p[0];
        out[2 * i + 1] = p[1];
    }
    return 0;
}

// For example, x = 100 with origin 36 and s = 0.5 gives 32. dst may be src.
void faShiftScalePoints(float* dst, const float* src, i32 n, i32 x, i32 y, float s) {
    if (!dst || !src) return;
    for (i32 i = 0; i < n; ++i) {
        dst[2 * i] = (src[2 * i] - float(x)) * s;
        dst[2 * i + 1] = (src[2 * i + 1] - float(y)) * s;
    }
}
