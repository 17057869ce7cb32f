// Flow: patch differences at search positions, propagation and inverse search.
//
// Sums over a patch run in four lanes, lane k & 3 for column k, reduced as
// (l0 + l1) + (l2 + l3); the scalar rule and the vector path share that order
// and so give the same bits.
#include <cmath>
#include <cstring>

#include "disflow.h"
#include "numeric.h"
#include "simd.h"

using namespace pln;

namespace {

// The whole pixel and the four weights of a fractional position. One set serves a whole patch,
// because all its pixels are shifted by the same fraction.
struct Bilinear {
    i32 x0, y0;
    float w00, w01, w10, w11;
};

inline Bilinear bilinearAt(float x, float y) {
    Bilinear b;
    const float fx0 = std::floor(x), fy0 = std::floor(y);
    b.x0 = cvtF32ToI32(fx0);
    b.y0 = cvtF32ToI32(fy0);
    const float fx = x - fx0, fy = y - fy0;
    b.w00 = (1.0f - fx) * (1.0f - fy);
    b.w01 = fx * (1.0f - fy);
    b.w10 = (1.0f - fx) * fy;
    b.w11 = fx * fy;
    return b;
}

// Reads column k + 1 and the row below, so a patch of P pixels touches P + 1 columns and P + 1
// rows of the padded image.
inline float sample(const Bilinear& b, const u8* r0, const u8* r1, i32 k) {
    return b.w00 * static_cast<float>(r0[k]) + b.w01 * static_cast<float>(r0[k + 1]) +
           b.w10 * static_cast<float>(r1[k]) + b.w11 * static_cast<float>(r1[k + 1]);
}

inline float reduce4(const float* t) { return (t[0] + t[1]) + (t[2] + t[3]); }
inline float reduce4(VF32x4 a) {
    float t[4];
    vStoreF32x4(t, a);
    return reduce4(t);
}

inline const u8* pRow(const u8* p, size_t step, i32 x0, i32 y) {
    return p + static_cast<size_t>(y) * step + x0;
}

// Eight bytes (or the first four, the rest 0) as two float quads.
inline void loadF32x8(const u8* src, i32 n, VF32x4* lo, VF32x4* hi) {
    // A short block is copied first, since loading eight bytes from its start could run past the
    // end of the row.
    u8 tmp[8] = {0};
    const u8* s = src;
    if (n < 8) {
        std::memcpy(tmp, src, static_cast<size_t>(n));
        s = tmp;
    }
    const V16x8 w = vWiden8x8(vLoad8x8(s));
    *lo = vToF32x4(vAsS32x4(vWidenLow16x8(w)));
    *hi = vToF32x4(vAsS32x4(vWidenHigh16x8(w)));
}

// The same for gradients, which are signed and keep their sign when widened.
inline void loadF32x8(const i16* src, i32 n, VF32x4* lo, VF32x4* hi) {
    i16 tmp[8] = {0};
    const i16* s = src;
    if (n < 8) {
        std::memcpy(tmp, src, static_cast<size_t>(n) * sizeof(i16));
        s = tmp;
    }
    const VS16x8 w = vLoadS16x8(s);
    *lo = vToF32x4(vWidenLowS16x8(w));
    *hi = vToF32x4(vWidenHighS16x8(w));
}

struct BilinearV {
    VF32x4 w00, w01, w10, w11;
};

inline BilinearV splat(const Bilinear& b) {
    return {vDupF32x4(b.w00), vDupF32x4(b.w01), vDupF32x4(b.w10), vDupF32x4(b.w11)};
}

// Adds the four products in the same order as sample(). Regrouping them could change the rounding
// and break the match between the two paths.
inline VF32x4 sampleV(const BilinearV& w, VF32x4 p00, VF32x4 p01, VF32x4 p10, VF32x4 p11) {
    return vAddF32x4(vAddF32x4(vAddF32x4(vMulF32x4(w.w00, p00), vMulF32x4(w.w01, p01)),
                               vMulF32x4(w.w10, p10)),
                     vMulF32x4(w.w11, p11));
}

// Warped target values of eight columns starting at k of one patch row
// (only the first n are meant; the padded rows hold the reads of all eight).
inline void warped8(const BilinearV& w, const u8* r0, const u8* r1, VF32x4* lo, VF32x4* hi) {
    // Nine bytes of each row are read, because the right-hand neighbours start one byte later.
    VF32x4 a0, a1, b0, b1, c0, c1, d0, d1;
    loadF32x8(r0, 8, &a0, &a1);
    loadF32x8(r0 + 1, 8, &b0, &b1);
    loadF32x8(r1, 8, &c0, &c1);
    loadF32x8(r1 + 1, 8, &d0, &d1);
    *lo = sampleV(w, a0, b0, c0, d0);
    *hi = sampleV(w, a1, b1, c1, d1);
}

}  // namespace

namespace {

// The P + 1 bytes from r as quads: q0 from r, q1 from r + 1.
template <int P> inline void loadQuads(const u8* r, VF32x4* q0, VF32x4* q1) {
    constexpr i32 G = P / 4;
    // Each turn loads two quads. For P = 12 the second turn keeps only its lower quads but still
    // loads eight bytes each time, so bytes up to r + 16 are read. That makes it fit for padded
    // rows only, not for the reference image.
    for (i32 g = 0; g < G; g += 2) {
        VF32x4 lo, hi;
        loadF32x8(r + 4 * g, 8, &lo, &hi);
        q0[g] = lo;
        if (g + 1 < G) q0[g + 1] = hi;
        loadF32x8(r + 1 + 4 * g, 8, &lo, &hi);
        q1[g] = lo;
        if (g + 1 < G) q1[g + 1] = hi;
    }
}

// disWarpedSsd's vector path for one patch size: each padded row is converted
// once and serves as the lower row of one line and the upper of the next.
template <int P>
void ssdPairVector(const u8* a, size_t aStep, const u8* p, size_t pStep, i32 ax, i32 ay,
                   const Bilinear& b1, const Bilinear& b2, float* s1, float* q1, float* s2,
                   float* q2) {
    // Scores two candidate positions in one walk over the patch, so the reference pixels are
    // loaded once for both.
    constexpr i32 G = P / 4;
    const BilinearV w1 = splat(b1), w2 = splat(b2);
    const u8* r1 = p + static_cast<size_t>(b1.y0) * pStep + b1.x0;
    const u8* r2 = p + static_cast<size_t>(b2.y0) * pStep + b2.x0;
    // The t arrays hold the upper row and the n arrays the lower one. The first digit names the
    // candidate, the second the column offset of 0 or 1.
    VF32x4 t10[G], t11[G], t20[G], t21[G], n10[G], n11[G], n20[G], n21[G], av[G];
    // The first upper rows have to be loaded before the loop, which itself loads only lower rows.
    loadQuads<P>(r1, t10, t11);
    loadQuads<P>(r2, t20, t21);
    VF32x4 sd1 = vDupF32x4(0.f), sq1 = sd1, sd2 = sd1, sq2 = sd1;
    for (i32 l = 0; l < P; ++l) {
        const u8* ar = a + static_cast<size_t>(ay + l) * aStep + ax;
        for (i32 g = 0; g < G; g += 2) {
            VF32x4 lo, hi;
            // The reference has no padding. For P = 12 the last quad must load just four pixels,
            // or a patch at the right edge would read beyond its row.
            loadF32x8(ar + 4 * g, g + 1 < G ? 8 : 4, &lo, &hi);
            av[g] = lo;
            if (g + 1 < G) av[g + 1] = hi;
        }
        r1 += pStep;
        r2 += pStep;
        loadQuads<P>(r1, n10, n11);
        loadQuads<P>(r2, n20, n21);
        for (i32 g = 0; g < G; ++g) {
            const VF32x4 d1 = vSubF32x4(sampleV(w1, t10[g], t11[g], n10[g], n11[g]), av[g]);
            const VF32x4 d2 = vSubF32x4(sampleV(w2, t20[g], t21[g], n20[g], n21[g]), av[g]);
            sd1 = vAddF32x4(sd1, d1);
            sq1 = vAddF32x4(sq1, vMulF32x4(d1, d1));
            sd2 = vAddF32x4(sd2, d2);
            sq2 = vAddF32x4(sq2, vMulF32x4(d2, d2));
            // The lower row becomes the upper row of the next line, which saves converting it
            // twice.
            t10[g] = n10[g];
            t11[g] = n11[g];
            t20[g] = n20[g];
            t21[g] = n21[g];
        }
    }
    *s1 = reduce4(sd1), *q1 = reduce4(sq1), *s2 = reduce4(sd2), *q2 = reduce4(sq2);
}

}  // namespace

// Turns a patch corner and its flow into a position in the padded image, held within fixed limits.
// Only the sampling position is clamped; the caller's flow value stays as it is.
float disSearchPos(i32 corner, float flow, i32 patchSize, i32 size) {
    float x = static_cast<float>(corner + kDisBorder) + flow;
    // For patch size 8 and an image side of 100 the position stays between 9 and 115, so the patch
    // may lie mostly or wholly in the repeated border but no further out.
    const float lo = static_cast<float>(17 - patchSize), hi = static_cast<float>(15 + size);
    if (!(x >= lo)) x = lo;  // NaN to the low end
    if (x > hi) x = hi;
    return x;
}

// Compares one reference patch with the target at two positions and gives a score for each. ax and
// ay are image coordinates, while x1 to y2 are padded ones from disSearchPos.
void disWarpedSsd(const u8* a, size_t aStep, const u8* p, size_t pStep, i32 ax, i32 ay,
                  i32 patchSize, float x1, float y1, float x2, float y2, float* ssd1, float* ssd2,
                  i32 vec) {
    const Bilinear b1 = bilinearAt(x1, y1), b2 = bilinearAt(x2, y2);
    // The scores subtract s * s / n from the sum of squares, which removes the mean difference. If
    // every pixel of an 8 x 8 patch is brighter by 5, then s is 320 and q is 1600, and the score
    // is 1600 - 102400 / 64 = 0. A change of brightness alone costs nothing.
    const float n = static_cast<float>(patchSize * patchSize);
    float s1, q1, s2, q2;
    // The plain form of the rule; the vector branches must give the same result.
    if (!vec) {
        float sd1[4] = {0, 0, 0, 0}, sq1[4] = {0, 0, 0, 0};
        float sd2[4] = {0, 0, 0, 0}, sq2[4] = {0, 0, 0, 0};
        for (i32 l = 0; l < patchSize; ++l) {
            const u8* ar = a + static_cast<size_t>(ay + l) * aStep + ax;
            const u8* p10 = pRow(p, pStep, b1.x0, b1.y0 + l);
            const u8* p20 = pRow(p, pStep, b2.x0, b2.y0 + l);
            for (i32 k = 0; k < patchSize; ++k) {
                const float av = ar[k];
                const float d1 = sample(b1, p10, p10 + pStep, k) - av;
                const float d2 = sample(b2, p20, p20 + pStep, k) - av;
                // Keeping four sums by column imitates the vector lanes. One running sum would
                // round differently.
                sd1[k & 3] += d1;
                sq1[k & 3] += d1 * d1;
                sd2[k & 3] += d2;
                sq2[k & 3] += d2 * d2;
            }
        }
        s1 = reduce4(sd1), q1 = reduce4(sq1), s2 = reduce4(sd2), q2 = reduce4(sq2);
    } else if (patchSize == 8) {
        ssdPairVector<8>(a, aStep, p, pStep, ax, ay, b1, b2, &s1, &q1, &s2, &q2);
    } else if (patchSize == 12) {
        ssdPairVector<12>(a, aStep, p, pStep, ax, ay, b1, b2, &s1, &q1, &s2, &q2);
    } else if (patchSize == 16) {
        ssdPairVector<16>(a, aStep, p, pStep, ax, ay, b1, b2, &s1, &q1, &s2, &q2);
    } else {
        // Handles other patch sizes, which must be multiples of 4 because a partial block
        // contributes exactly one quad.
        const BilinearV w1 = splat(b1), w2 = splat(b2);
        VF32x4 sd1 = vDupF32x4(0.f), sq1 = sd1, sd2 = sd1, sq2 = sd1;
        for (i32 l = 0; l < patchSize; ++l) {
            const u8* ar = a + static_cast<size_t>(ay + l) * aStep + ax;
            const u8* p10 = pRow(p, pStep, b1.x0, b1.y0 + l);
            const u8* p20 = pRow(p, pStep, b2.x0, b2.y0 + l);
            for (i32 k = 0; k < patchSize; k += 8) {
                const i32 cnt = patchSize - k < 8 ? patchSize - k : 8;
                VF32x4 a0, a1, u0, u1, v0, v1;
                loadF32x8(ar + k, cnt, &a0, &a1);
                warped8(w1, p10 + k, p10 + pStep + k, &u0, &u1);
                warped8(w2, p20 + k, p20 + pStep + k, &v0, &v1);
                const VF32x4 d10 = vSubF32x4(u0, a0), d20 = vSubF32x4(v0, a0);
                sd1 = vAddF32x4(sd1, d10);
                sq1 = vAddF32x4(sq1, vMulF32x4(d10, d10));
                sd2 = vAddF32x4(sd2, d20);
                sq2 = vAddF32x4(sq2, vMulF32x4(d20, d20));
                // In a block of four the upper reference lanes are zero filler while the warped
                // ones hold real pixels, so their difference must stay out of the sums.
                if (cnt == 8) {
                    const VF32x4 d11 = vSubF32x4(u1, a1), d21 = vSubF32x4(v1, a1);
                    sd1 = vAddF32x4(sd1, d11);
                    sq1 = vAddF32x4(sq1, vMulF32x4(d11, d11));
                    sd2 = vAddF32x4(sd2, d21);
                    sq2 = vAddF32x4(sq2, vMulF32x4(d21, d21));
                }
            }
        }
        s1 = reduce4(sd1), q1 = reduce4(sq1), s2 = reduce4(sd2), q2 = reduce4(sq2);
    }
    *ssd1 = q1 - s1 * s1 / n;
    *ssd2 = q2 - s2 * s2 / n;
}

// Scores one position and also returns bx and by, the right-hand side of the Gauss-Newton step. gx
// and gy must be the patch's gradient sums from disPatchHessian.
void disWarpedSsdMean(const u8* a, size_t aStep, const u8* p, size_t pStep, const i16* ix,
                      const i16* iy, size_t gStep, i32 ax, i32 ay, i32 patchSize, float x, float y,
                      float gx, float gy, float* ssd, float* bx, float* by, i32 vec) {
    const Bilinear b = bilinearAt(x, y);
    // The mean difference is removed from bx and by as well. Subtracting gx * s / n from the sum
    // of ix * d equals summing ix * (d - mean), and needs no second walk over the patch.
    const float n = static_cast<float>(patchSize * patchSize);
    float s, q, sx, sy;
    if (!vec) {
        float sd[4] = {0, 0, 0, 0}, sq[4] = {0, 0, 0, 0};
        float sdx[4] = {0, 0, 0, 0}, sdy[4] = {0, 0, 0, 0};
        for (i32 l = 0; l < patchSize; ++l) {
            const u8* ar = a + static_cast<size_t>(ay + l) * aStep + ax;
            // gStep counts elements while aStep counts bytes, so the gradient index is kept apart
            // from the pixel pointer.
            const size_t g = static_cast<size_t>(ay + l) * gStep + ax;
            const u8* p0 = pRow(p, pStep, b.x0, b.y0 + l);
            for (i32 k = 0; k < patchSize; ++k) {
                const float d = sample(b, p0, p0 + pStep, k) - static_cast<float>(ar[k]);
                sd[k & 3] += d;
                sq[k & 3] += d * d;
                sdx[k & 3] += static_cast<float>(ix[g + k]) * d;
                sdy[k & 3] += static_cast<float>(iy[g + k]) * d;
            }
        }
        s = reduce4(sd), q = reduce4(sq), sx = reduce4(sdx), sy = reduce4(sdy);
    } else {
        const BilinearV w = splat(b);
        VF32x4 sd = vDupF32x4(0.f), sq = sd, sdx = sd, sdy = sd;
        for (i32 l = 0; l < patchSize; ++l) {
            const u8* ar = a + static_cast<size_t>(ay + l) * aStep + ax;
            const size_t g = static_cast<size_t>(ay + l) * gStep + ax;
            const u8* p0 = pRow(p, pStep, b.x0, b.y0 + l);
            for (i32 k = 0; k < patchSize; k += 8) {
                const i32 cnt = patchSize - k < 8 ? patchSize - k : 8;
                VF32x4 a0, a1, u0, u1, x0, x1, y0, y1;
                loadF32x8(ar + k, cnt, &a0, &a1);
                loadF32x8(ix + g + k, cnt, &x0, &x1);
                loadF32x8(iy + g + k, cnt, &y0, &y1);
                warped8(w, p0 + k, p0 + pStep + k, &u0, &u1);
                const VF32x4 d0 = vSubF32x4(u0, a0);
                sd = vAddF32x4(sd, d0);
                sq = vAddF32x4(sq, vMulF32x4(d0, d0));
                sdx = vAddF32x4(sdx, vMulF32x4(x0, d0));
                sdy = vAddF32x4(sdy, vMulF32x4(y0, d0));
                // As in disWarpedSsd, the upper quad counts only when the block is full.
                if (cnt == 8) {
                    const VF32x4 d1 = vSubF32x4(u1, a1);
                    sd = vAddF32x4(sd, d1);
                    sq = vAddF32x4(sq, vMulF32x4(d1, d1));
                    sdx = vAddF32x4(sdx, vMulF32x4(x1, d1));
                    sdy = vAddF32x4(sdy, vMulF32x4(y1, d1));
                }
            }
        }
        s = reduce4(sd), q = reduce4(sq), sx = reduce4(sdx), sy = reduce4(sdy);
    }
    *ssd = q - s * s / n;
    *bx = sx - gx * s / n;
    *by = sy - gy * s / n;
}

namespace {

// The step is in bytes and the result is a float row. Flow and gradient sums take two floats per
// entry, the inverse Hessians three.
inline float* flowRow(Mat& m, i32 j) {
    return reinterpret_cast<float*>(m.data + static_cast<size_t>(j) * m.step);
}
inline const float* flowRow(const Mat& m, i32 j) {
    return reinterpret_cast<const float*>(m.data + static_cast<size_t>(j) * m.step);
}

}  // namespace

// Fills the patch grid from the level's dense flow. Going left to right, each patch takes either
// the dense flow at its centre or the result of its left neighbour, whichever scores lower.
void disSpatialPropagate(const u8* a, size_t aStep, const u8* p, size_t pStep, i32 w, i32 h,
                         const Mat& dense, Mat& patchFlow, i32 nx, i32 ny, i32 patchSize,
                         i32 stride, i32 border, i32 vec) {
    (void)border;
    // With an empty grid the image can be smaller than a patch, and the centre row read below
    // might not exist.
    if (nx <= 0 || ny <= 0) return;
    const i32 half = patchSize / 2;
    for (i32 j = 0; j < ny; ++j) {
        const i32 cy = j * stride;
        const float* dRow = flowRow(dense, cy + half);
        float* out = flowRow(patchFlow, j);
        // The first patch of a row has no left neighbour and takes the dense flow unchecked.
        float u = dRow[2 * half], v = dRow[2 * half + 1];
        out[0] = u;
        out[1] = v;
        // u and v carry the last winner along, so a good vector can travel across the whole row.
        for (i32 i = 1; i < nx; ++i) {
            const i32 cx = i * stride;
            const float du = dRow[2 * (cx + half)], dv = dRow[2 * (cx + half) + 1];
            float sDense, sLeft;
            disWarpedSsd(a, aStep, p, pStep, cx, cy, patchSize, disSearchPos(cx, du, patchSize, w),
                         disSearchPos(cy, dv, patchSize, h), disSearchPos(cx, u, patchSize, w),
                         disSearchPos(cy, v, patchSize, h), &sDense, &sLeft, vec);
            // On a tie the left neighbour's flow is kept.
            if (sDense < sLeft) {
                u = du;
                v = dv;
            }
            out[2 * i] = u;
            out[2 * i + 1] = v;
        }
    }
}

// The return sweep, from right to left and in place, offering each patch the flow of its right
// neighbour. Dense flow plays no part here, and rows do not influence each other.
void disPropagateRows(const u8* a, size_t aStep, const u8* p, size_t pStep, i32 w, i32 h,
                      Mat& patchFlow, i32 nx, i32 ny, i32 patchSize, i32 stride, i32 border,
                      i32 vec) {
    (void)border;
    for (i32 j = 0; j < ny; ++j) {
        const i32 cy = j * stride;
        float* row = flowRow(patchFlow, j);
        // The last patch has no right neighbour, so the sweep starts at nx - 2 and does nothing
        // for a single column.
        for (i32 i = nx - 2; i >= 0; --i) {
            const i32 cx = i * stride;
            const float u = row[2 * i], v = row[2 * i + 1];
            // The neighbour was already handled in this sweep, so its value may itself come from
            // further right.
            const float ru = row[2 * i + 2], rv = row[2 * i + 3];
            float sOwn, sRight;
            disWarpedSsd(a, aStep, p, pStep, cx, cy, patchSize, disSearchPos(cx, u, patchSize, w),
                         disSearchPos(cy, v, patchSize, h), disSearchPos(cx, ru, patchSize, w),
                         disSearchPos(cy, rv, patchSize, h), &sOwn, &sRight, vec);
            // A patch gives up its own flow only for a strictly lower score.
            if (sRight < sOwn) {
                row[2 * i] = ru;
                row[2 * i + 1] = rv;
            }
        }
    }
}

namespace {

// A reference patch and its gradients as floats (exact), read once per patch.
template <int P> struct PatchCache { float a[P * P], ix[P * P], iy[P * P]; };

template <int P>
void cachePatch(const u8* a, size_t aStep, const i16* ix, const i16* iy, size_t gStep, i32 ax,
                i32 ay, PatchCache<P>* c) {
    // The reference patch stays the same through all iterations and only the target position
    // moves, so converting it once is enough. Exactly P columns are read, as the reference has no
    // border.
    for (i32 l = 0; l < P; ++l) {
        const u8* ar = a + static_cast<size_t>(ay + l) * aStep + ax;
        const size_t g = static_cast<size_t>(ay + l) * gStep + ax;
        for (i32 k = 0; k < P; ++k) {
            c->a[l * P + k] = static_cast<float>(ar[k]);
            c->ix[l * P + k] = static_cast<float>(ix[g + k]);
            c->iy[l * P + k] = static_cast<float>(iy[g + k]);
        }
    }
}

// disWarpedSsdMean's vector path over a cached patch; each padded row is
// converted once and serves as the lower row of one line and the upper of the next.
template <int P>
void ssdMeanCached(const PatchCache<P>& c, const u8* p, size_t pStep, float x, float y, float gx,
                   float gy, float* ssd, float* bx, float* by) {
    // Must give the same values as disWarpedSsdMean, so the lanes, the order of adding and the
    // final formulas have to change in both together.
    constexpr i32 G = P / 4;
    const Bilinear b = bilinearAt(x, y);
    const BilinearV w = splat(b);
    const u8* row = p + static_cast<size_t>(b.y0) * pStep + b.x0;
    VF32x4 t0[G], t1[G], n0[G], n1[G];
    loadQuads<P>(row, t0, t1);
    VF32x4 sd = vDupF32x4(0.f), sq = sd, sdx = sd, sdy = sd;
    for (i32 l = 0; l < P; ++l) {
        row += pStep;
        loadQuads<P>(row, n0, n1);
        for (i32 g = 0; g < G; ++g) {
            const VF32x4 d = vSubF32x4(sampleV(w, t0[g], t1[g], n0[g], n1[g]),
                                       vLoadF32x4(c.a + l * P + 4 * g));
            sd = vAddF32x4(sd, d);
            sq = vAddF32x4(sq, vMulF32x4(d, d));
            sdx = vAddF32x4(sdx, vMulF32x4(vLoadF32x4(c.ix + l * P + 4 * g), d));
            sdy = vAddF32x4(sdy, vMulF32x4(vLoadF32x4(c.iy + l * P + 4 * g), d));
            t0[g] = n0[g];
            t1[g] = n1[g];
        }
    }
    const float n = static_cast<float>(P * P);
    const float s = reduce4(sd), q = reduce4(sq), sx = reduce4(sdx), sy = reduce4(sdy);
    *ssd = q - s * s / n;
    *bx = sx - gx * s / n;
    *by = sy - gy * s / n;
}

// What all patches of one call have in common, passed by reference. n is the number of iterations
// per pass, already halved.
struct RefineArgs {
    const u8* a;
    size_t aStep;
    const u8* p;
    size_t pStep;
    const i16* ix;
    const i16* iy;
    size_t gStep;
    i32 w, h, patchSize, stride, n;
};

// One patch's inverse search from (u, v); returns the flow to keep.
template <int P>
inline void refineCached(const RefineArgs& r, i32 cx, i32 cy, const float* hh, const float* gg,
                         float* flow) {
    // Repeats Gauss-Newton steps from the propagated flow. The inverse Hessian comes from the
    // reference patch, so it holds for every step and only the differences are computed anew.
    PatchCache<P> c;
    cachePatch<P>(r.a, r.aStep, r.ix, r.iy, r.gStep, cx, cy, &c);
    const float us = flow[0], vs = flow[1];
    // The start value is above any possible score: for P = 16 that is at most 256 * 255 * 255 =
    // 16,646,400. The first step is therefore never cut short.
    float u = us, v = vs, prev = 1e10f;
    for (i32 t = 0; t < r.n; ++t) {
        float ssd, bx, by;
        ssdMeanCached<P>(c, r.p, r.pStep, disSearchPos(cx, u, P, r.w), disSearchPos(cy, v, P, r.h),
                         gg[0], gg[1], &ssd, &bx, &by);
        // The step is the inverse matrix times (bx, by); hh[1] appears twice because the matrix is
        // symmetric.
        u -= hh[0] * bx + hh[1] * by;
        v -= hh[1] * bx + hh[2] * by;
        // ssd belongs to the position before this step. When it has stopped falling the loop ends,
        // with the step just taken still included.
        if (!(ssd < prev)) break;
        prev = ssd;
    }
    const float du = u - us, dv = v - vs;
    // A search that ends further away than one patch length is discarded and the starting flow
    // stays. For P = 8 a move of (5, 6) gives 61 and is kept, while (6, 6) gives 72 and is
    // dropped. A NaN fails the test as well.
    if (du * du + dv * dv <= static_cast<float>(P * P)) {
        flow[0] = u;
        flow[1] = v;
    }
}

// The same search without the cache, for vec 0 or a patch size without a template instance. Its
// stopping rule and its limit on the move must stay equal to those of refineCached.
inline void refineScalar(const RefineArgs& r, i32 cx, i32 cy, const float* hh, const float* gg,
                         float* flow) {
    const i32 ps = r.patchSize;
    const float us = flow[0], vs = flow[1];
    float u = us, v = vs, prev = 1e10f;
    for (i32 t = 0; t < r.n; ++t) {
        float ssd, bx, by;
        disWarpedSsdMean(r.a, r.aStep, r.p, r.pStep, r.ix, r.iy, r.gStep, cx, cy, ps,
                         disSearchPos(cx, u, ps, r.w), disSearchPos(cy, v, ps, r.h), gg[0], gg[1],
                         &ssd, &bx, &by, 0);
        u -= hh[0] * bx + hh[1] * by;
        v -= hh[1] * bx + hh[2] * by;
        if (!(ssd < prev)) break;
        prev = ssd;
    }
    const float du = u - us, dv = v - vs;
    if (du * du + dv * dv <= static_cast<float>(ps * ps)) {
        flow[0] = u;
        flow[1] = v;
    }
}

}  // namespace

// Improves the flow of each patch in place. Patches do not read each other here; spreading good
// vectors is left to the propagation sweeps.
void disRefinePatches(const u8* a, size_t aStep, const u8* p, size_t pStep, const i16* ix,
                      const i16* iy, size_t gStep, i32 w, i32 h, const Mat& invHessian,
                      const Mat& gradSum, Mat& patchFlow, i32 nx, i32 ny, i32 patchSize, i32 stride,
                      i32 border, i32 iterations, i32 vec) {
    (void)border;
    // disCompute asks for two passes, so each takes half of the iterations. An odd count loses
    // one: 5 gives 2 per pass.
    const RefineArgs r = {a,     aStep, p, pStep,     ix,     iy,
                          gStep, w,     h, patchSize, stride, iterations / 2};
    // With 0 or 1 iterations the propagated flow stands as it is.
    if (r.n <= 0) return;
    for (i32 j = 0; j < ny; ++j) {
        const i32 cy = j * stride;
        float* row = flowRow(patchFlow, j);
        const float* hRow = flowRow(invHessian, j);
        const float* sRow = flowRow(gradSum, j);
        for (i32 i = 0; i < nx; ++i) {
            const i32 cx = i * stride;
            const float* hh = hRow + 3 * i;
            const float* gg = sRow + 2 * i;
            float* fl = row + 2 * i;
            // The patch size becomes a compile-time constant, which fixes the size of the cache
            // and of the quad arrays.
            if (vec && patchSize == 8)
                refineCached<8>(r, cx, cy, hh, gg, fl);
            else if (vec && patchSize == 12)
                refineCached<12>(r, cx, cy, hh, gg, fl);
            else if (vec && patchSize == 16)
                refineCached<16>(r, cx, cy, hh, gg, fl);
            else
                refineScalar(r, cx, cy, hh, gg, fl);
        }
    }
}

// Alternates propagation and refinement on one level. dense is only read, and the result stays in
// patchFlow, where disCompute picks it up.
i32 disRefineLevel(DisFlow* f, Mat& dense, const Mat& a, const Mat& p, const Mat& ix, const Mat& iy,
                   i32 passes, i32 level, i32 nx, i32 ny) {
    // A view of the shared buffer for this level's grid. It must keep patchFlow's own step,
    // because the buffer is as wide as the largest grid.
    Mat grid(ny, nx, kDisF32C2, f->patchFlow.data, f->patchFlow.step);
    const i32 w = a.cols, h = a.rows, ps = f->patchSize, s = f->levelStride[level];
    const size_t gStep = ix.step / sizeof(i16);
    const i16* gx = reinterpret_cast<const i16*>(ix.data);
    const i16* gy = reinterpret_cast<const i16*>(iy.data);
    for (i32 pass = 0; pass < passes; ++pass) {
        // The first pass has to be the one that reads dense, since the grid still holds another
        // level's flow or nothing. Later passes build on the grid alone.
        if (pass == 0)
            disSpatialPropagate(a.data, a.step, p.data, p.step, w, h, dense, grid, nx, ny, ps, s,
                                kDisBorder, 1);
        else
            disPropagateRows(a.data, a.step, p.data, p.step, w, h, grid, nx, ny, ps, s, kDisBorder,
                             1);
        // Refining after each sweep lets the next one spread vectors that are already improved.
        // The patch data always come from the reference side, so a must be the reference level
        // they were computed from.
        disRefinePatches(a.data, a.step, p.data, p.step, gx, gy, gStep, w, h,
                         f->refInvHessian[level], f->refGradSum[level], grid, nx, ny, ps, s,
                         kDisBorder, f->iterations, 1);
    }
    // The value is the same for every input, including an empty grid, and is not one of the PLN_
    // status codes.
    return 1;
}
