// Flow: densification, flow upsampling, bilinear resizers and the final split.
#include <cmath>

#include "disflow.h"
#include "numeric.h"
#include "simd.h"

using namespace pln;

namespace {

// Mat::step counts bytes, so the row offset is added to the byte pointer before the cast to float.
// The size_t product keeps a tall image from overflowing i32.
inline const float* rowF(const Mat& m, i32 y) {
    return reinterpret_cast<const float*>(m.data + static_cast<size_t>(y) * m.step);
}
inline float* rowF(Mat& m, i32 y) {
    return reinterpret_cast<float*>(m.data + static_cast<size_t>(y) * m.step);
}

// The test is written as !(v >= lo) so that a NaN also lands on lo; a plain v < lo would let it
// through to the integer conversions that follow.
inline float clampF(float v, float lo, float hi) {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

// First and last patch index covering pixel coordinate c; a pixel past the
// last patch takes the last one.
inline void coverRange(i32 c, i32 p, i32 s, i32 n, i32* first, i32* last) {
    // Patch i spans i * s to i * s + p - 1, so the first one reaching c is (c - p + s) / s. With p
    // = 8, s = 4, c = 10 this gives 6 / 4 = 1 and a last index of 10 / 4 = 2: patches 4..11 and
    // 8..15. Needs n >= 1, else both indices become -1.
    i32 lo = c - p + s;
    lo = lo > 0 ? lo / s : 0;
    i32 hi = c / s;
    if (hi > n - 1) hi = n - 1;
    // Past the last patch lo can exceed hi. Pulling it back leaves a range of one patch, so the
    // weight sum in the callers is never empty.
    if (lo > hi) lo = hi;
    *first = lo;
    *last = hi;
}

// Source index and fraction of destination coordinate d for a bilinear map
// from a size of ns to nd.
struct Tap {
    // Both indices lie inside the source, and f is the share of i1, from 0 to 1.
    i32 i0, i1;
    float f;
};

inline Tap tapAt(i32 d, float ratio, i32 ns) {
    // Pixel centres are matched, hence the two halves. Going from 4 to 8 samples, d = 3 maps to
    // 0.5 * 3.5 - 0.5 = 1.25, that is sample 1 with fraction 0.25.
    const float x = ratio * (static_cast<float>(d) + 0.5f) - 0.5f;
    const float fl = std::floor(x);
    i32 i0 = cvtF32ToI32(fl);
    if (i0 > ns - 2) i0 = ns - 2;
    if (i0 < 0) i0 = 0;
    // The fraction is taken from the limited i0, so positions beyond the border repeat the edge
    // sample. From 4 to 8, d = 0 gives x = -0.25 and f = 0; d = 7 gives x = 3.25, i0 = 2 and f =
    // 1, which is sample 3.
    float f = clampF(x - static_cast<float>(i0), 0.0f, 1.0f);
    Tap t;
    t.i0 = i0;
    t.i1 = i0 + 1 < ns ? i0 + 1 : ns - 1;
    // A single source sample has no neighbour: i0 and i1 are both 0.
    if (ns == 1) f = 0.0f;
    t.f = f;
    return t;
}

// Source pixels per destination pixel: 4 to 8 gives 0.5.
inline float ratioOf(i32 src, i32 dst) { return static_cast<float>(src) / static_cast<float>(dst); }

// Bilinear of one channel of interleaved floats: down the columns, then across.
inline float lerp2(const float* r0, const float* r1, i32 c0, i32 c1, float fx, float fy) {
    // c0 and c1 are float offsets in the row, not pixel columns, so a two-channel caller passes 2
    // * column + channel.
    const float left = r0[c0] * (1.0f - fy) + r1[c0] * fy;
    const float right = r0[c1] * (1.0f - fy) + r1[c1] * fy;
    return left * (1.0f - fx) + right * fx;
}

}  // namespace

namespace {

// What the pixel kernels need for one row. y, j0 and j1 change with each row; the rest is fixed
// for a whole disDensify call.
struct DensifyRow {
    const Mat* patchFlow;
    const Mat* b;
    i32 y, j0, j1, p, s, nx;
    float xMax, yMax;
};

// One pixel by the rule: the weighted mean over its covering patches.
inline void densifyPixel(const DensifyRow& r, const u8* ar, i32 x, float* out) {
    i32 i0, i1;
    coverRange(x, r.p, r.s, r.nx, &i0, &i1);
    const float av = static_cast<float>(ar[x]);
    float sw = 0.0f, su = 0.0f, sv = 0.0f;
    for (i32 j = r.j0; j <= r.j1; ++j) {
        const float* pf = rowF(*r.patchFlow, j);
        for (i32 i = i0; i <= i1; ++i) {
            const float u = pf[2 * i], v = pf[2 * i + 1];
            // xMax is w - 1.001, which keeps the right-hand neighbour readable: for w = 640 the
            // position stops near 638.999, so b0[1] is at most column 639. yMax does the same for
            // row b1.
            const float tx = clampF(static_cast<float>(x) + u, 0.0f, r.xMax);
            const float ty = clampF(static_cast<float>(r.y) + v, 0.0f, r.yMax);
            const i32 xi = cvtF32ToI32(tx), yi = cvtF32ToI32(ty);
            const float fx = tx - static_cast<float>(xi), fy = ty - static_cast<float>(yi);
            const u8* b0 = r.b->data + static_cast<size_t>(yi) * r.b->step + xi;
            const u8* b1 = b0 + r.b->step;
            const float val = (1.0f - fx) * (1.0f - fy) * static_cast<float>(b0[0]) +
                              fx * (1.0f - fy) * static_cast<float>(b0[1]) +
                              (1.0f - fx) * fy * static_cast<float>(b1[0]) +
                              fx * fy * static_cast<float>(b1[1]);
            float diff = std::fabs(val - av);
            // Caps a weight at 1 and avoids dividing by zero on an exact match. A luma difference
            // of 4 weighs 0.25, while differences of 0 and 1 count alike.
            if (diff < 1.0f) diff = 1.0f;
            const float wgt = 1.0f / diff;
            sw += wgt;
            su += wgt * u;
            sv += wgt * v;
        }
    }
    // sw is above zero here because coverRange yields at least one patch in each direction and
    // each adds a positive weight.
    out[2 * x] = su / sw;
    out[2 * x + 1] = sv / sw;
}

// Four pixels x .. x + 3 in lanes. Each lane runs over the union of the four
// patch ranges; a patch that does not cover a lane adds a weight of exactly 0,
// which leaves that lane's sums as the rule has them.
inline void densify4(const DensifyRow& r, const u8* ar, i32 x, float* out) {
    i32 lo[4], hi[4];
    for (i32 l = 0; l < 4; ++l) coverRange(x + l, r.p, r.s, r.nx, &lo[l], &hi[l]);
    const float xsA[4] = {static_cast<float>(x), static_cast<float>(x + 1),
                          static_cast<float>(x + 2), static_cast<float>(x + 3)};
    const float avA[4] = {static_cast<float>(ar[x]), static_cast<float>(ar[x + 1]),
                          static_cast<float>(ar[x + 2]), static_cast<float>(ar[x + 3])};
    const VF32x4 xs = vLoadF32x4(xsA), av = vLoadF32x4(avA);
    const VF32x4 zero = vDupF32x4(0.0f), one = vDupF32x4(1.0f), xMax = vDupF32x4(r.xMax);
    VF32x4 sw = zero, su = zero, sv = zero;
    // Both ends of the cover range grow with x, so lane 0 holds the lowest first patch and lane 3
    // the highest last one.
    const i32 ilo = lo[0], ihi = hi[3];
    // Comparing the outer lanes is enough, as the inner ones lie between them. With p = 8, s = 4
    // and enough patches, x = 4..7 all use patches 0..1, but x = 6..9 mixes 0..1 with 1..2 and
    // needs the masks below.
    const bool uniform = lo[0] == lo[3] && hi[0] == hi[3];  // every lane takes every patch
    for (i32 j = r.j0; j <= r.j1; ++j) {
        const float* pf = rowF(*r.patchFlow, j);
        for (i32 i = ilo; i <= ihi; ++i) {
            const float u = pf[2 * i], v = pf[2 * i + 1];
            // The four pixels share a row and the patch's v, so the vertical position is worked
            // out once as a scalar.
            const float ty = clampF(static_cast<float>(r.y) + v, 0.0f, r.yMax);
            const i32 yi = cvtF32ToI32(ty);
            const float fy = ty - static_cast<float>(yi);
            const VF32x4 tx = vMinF32x4(vMaxF32x4(vAddF32x4(xs, vDupF32x4(u)), zero), xMax);
            const VS32x4 xiv = vTruncF32x4(tx);
            const VF32x4 fx = vSubF32x4(tx, vToF32x4(xiv));
            i32 xi[4];
            vStoreS32x4(xi, xiv);
            const u8* b0 = r.b->data + static_cast<size_t>(yi) * r.b->step;
            const u8* b1 = b0 + r.b->step;
            float p00[4], p01[4], p10[4], p11[4];
            // Each lane may read a different column, so the bytes are fetched one by one.
            for (i32 l = 0; l < 4; ++l) {
                p00[l] = b0[xi[l]];
                p01[l] = b0[xi[l] + 1];
                p10[l] = b1[xi[l]];
                p11[l] = b1[xi[l] + 1];
            }
            const VF32x4 gx = vSubF32x4(one, fx), fyv = vDupF32x4(fy), gy = vDupF32x4(1.0f - fy);
            // Products and additions follow the order used in densifyPixel, because float rounding
            // depends on it.
            VF32x4 val = vMulF32x4(vMulF32x4(gx, gy), vLoadF32x4(p00));
            val = vAddF32x4(val, vMulF32x4(vMulF32x4(fx, gy), vLoadF32x4(p01)));
            val = vAddF32x4(val, vMulF32x4(vMulF32x4(gx, fyv), vLoadF32x4(p10)));
            val = vAddF32x4(val, vMulF32x4(vMulF32x4(fx, fyv), vLoadF32x4(p11)));
            const VF32x4 diff = vMaxF32x4(vAbsF32x4(vSubF32x4(val, av)), one);
            VF32x4 wgt = vDivF32x4(one, diff);
            if (!uniform) {
                float m[4];
                for (i32 l = 0; l < 4; ++l) m[l] = (lo[l] <= i && i <= hi[l]) ? 1.0f : 0.0f;
                wgt = vMulF32x4(wgt, vLoadF32x4(m));
            }
            sw = vAddF32x4(sw, wgt);
            su = vAddF32x4(su, vMulF32x4(wgt, vDupF32x4(u)));
            sv = vAddF32x4(sv, vMulF32x4(wgt, vDupF32x4(v)));
        }
    }
    float ou[4], ov[4];
    vStoreF32x4(ou, vDivF32x4(su, sw));
    vStoreF32x4(ov, vDivF32x4(sv, sw));
    for (i32 l = 0; l < 4; ++l) {
        out[2 * (x + l)] = ou[l];
        out[2 * (x + l) + 1] = ov[l];
    }
}

}  // namespace

// Turns one flow vector per patch into one per pixel: each covering patch votes with its own
// vector, weighted by how well a at the pixel matches b at the displaced position. vec selects the
// four-lane path.
void disDensify(const Mat& patchFlow, const Mat& a, const Mat& b, i32 w, i32 h, Mat& dense,
                i32 stride, i32 patchSize, i32 nx, i32 ny, i32 vec) {
    DensifyRow r;
    r.patchFlow = &patchFlow;
    r.b = &b;
    r.p = patchSize;
    r.s = stride;
    r.nx = nx;
    r.xMax = static_cast<float>(w) - 1.001f;
    r.yMax = static_cast<float>(h) - 1.001f;
    for (i32 y = 0; y < h; ++y) {
        float* out = rowF(dense, y);
        const u8* ar = a.data + static_cast<size_t>(y) * a.step;
        // Without patches there is nothing to average, and below 2 x 2 the bilinear read would
        // have no second column or row; the flow is then zero.
        if (nx <= 0 || ny <= 0 || w < 2 || h < 2) {
            for (i32 x = 0; x < 2 * w; ++x) out[x] = 0.0f;
            continue;
        }
        r.y = y;
        coverRange(y, patchSize, stride, ny, &r.j0, &r.j1);
        if (vec && w >= 4) {
            // Groups of four, the last one aligned to the row's end.
            for (i32 x = 0; x < w; x += 4) densify4(r, ar, x + 4 <= w ? x : w - 4, out);
        } else {
            for (i32 x = 0; x < w; ++x) densifyPixel(r, ar, x, out);
        }
    }
}

namespace {

// Bilinear resampling from ns x ms to nd x md: column taps worked out once per
// band of columns, then used down every row; row(y, ty, x0, n, taps) fills the
// n outputs of row y from column x0 on.
constexpr i32 kResizeBand = 128;

// An empty source returns early and leaves the destination as it was. The taps sit in a fixed
// stack array, so wide rows are split: wd = 300 runs as bands of 128, 128 and 44 columns, each
// going down all rows before the next starts.
template <class Row> void resampleRows(i32 ws, i32 hs, i32 wd, i32 hd, Row row) {
    if (ws <= 0 || hs <= 0) return;
    const float rx = ratioOf(ws, wd), ry = ratioOf(hs, hd);
    Tap taps[kResizeBand];
    for (i32 x0 = 0; x0 < wd; x0 += kResizeBand) {
        const i32 n = wd - x0 < kResizeBand ? wd - x0 : kResizeBand;
        for (i32 k = 0; k < n; ++k) taps[k] = tapAt(x0 + k, rx, ws);
        for (i32 y = 0; y < hd; ++y) row(y, tapAt(y, ry, hs), x0, n, taps);
    }
}

}  // namespace

void disUpsampleFlow(const Mat& coarse, Mat& fine) {
    resampleRows(coarse.cols, coarse.rows, fine.cols, fine.rows,
                 [&](i32 y, const Tap& ty, i32 x0, i32 n, const Tap* tx) {
                     const float* r0 = rowF(coarse, ty.i0);
                     const float* r1 = rowF(coarse, ty.i1);
                     float* out = rowF(fine, y) + 2 * x0;
                     for (i32 k = 0; k < n; ++k) {
                         const Tap& t = tx[k];
                         // Flow is measured in pixels, so vectors double along with the
                         // resolution: 1.5 coarse pixels become 3 fine ones. The factor is fixed
                         // and does not follow the ratio of the two sizes.
                         out[2 * k] = 2.0f * lerp2(r0, r1, 2 * t.i0, 2 * t.i1, t.f, ty.f);
                         out[2 * k + 1] = 2.0f *
                                          lerp2(r0, r1, 2 * t.i0 + 1, 2 * t.i1 + 1, t.f, ty.f);
                     }
                 });
}

void disResizeU8(const Mat& src, Mat& dst) {
    resampleRows(src.cols, src.rows, dst.cols, dst.rows,
                 [&](i32 y, const Tap& ty, i32 x0, i32 n, const Tap* taps) {
                     const u8* r0 = src.data + static_cast<size_t>(ty.i0) * src.step;
                     const u8* r1 = src.data + static_cast<size_t>(ty.i1) * src.step;
                     u8* out = dst.data + static_cast<size_t>(y) * dst.step + x0;
                     for (i32 k = 0; k < n; ++k) {
                         const Tap& tx = taps[k];
                         const float left = static_cast<float>(r0[tx.i0]) * (1.0f - ty.f) +
                                            static_cast<float>(r1[tx.i0]) * ty.f;
                         const float right = static_cast<float>(r0[tx.i1]) * (1.0f - ty.f) +
                                             static_cast<float>(r1[tx.i1]) * ty.f;
                         // The weights sum to one, so the blend stays within the range of its four
                         // source bytes, apart from float rounding.
                         out[k] = cvtF32ToU8Sat(left * (1.0f - tx.f) + right * tx.f);
                     }
                 });
}

void disResizeF32(const Mat& src, Mat& dst) {
    resampleRows(src.cols, src.rows, dst.cols, dst.rows,
                 [&](i32 y, const Tap& ty, i32 x0, i32 n, const Tap* taps) {
                     const float* r0 = rowF(src, ty.i0);
                     const float* r1 = rowF(src, ty.i1);
                     float* out = rowF(dst, y) + x0;
                     for (i32 k = 0; k < n; ++k) {
                         const Tap& tx = taps[k];
                         out[k] = lerp2(r0, r1, tx.i0, tx.i1, tx.f, ty.f);
                     }
                 });
}

// u and v must already hold at least the size of dense; nothing is allocated here.
void disSplitFlow(const Mat& dense, Mat& u, Mat& v) {
    const i32 w = dense.cols, h = dense.rows;
    for (i32 y = 0; y < h; ++y) {
        const float* in = rowF(dense, y);
        float* ou = rowF(u, y);
        float* ov = rowF(v, y);
        // The end-aligned group would start at a negative column in so narrow a row.
        if (w < 4) {
            for (i32 x = 0; x < w; ++x) {
                ou[x] = in[2 * x];
                ov[x] = in[2 * x + 1];
            }
            continue;
        }
        // Groups of four, the last one aligned to the row's end.
        for (i32 x = 0; x < w; x += 4) {
            // For w = 6 the groups start at 0 and 2. Columns 2 and 3 are written twice with the
            // same values, which is harmless since the input is not modified.
            const i32 g = x + 4 <= w ? x : w - 4;
            for (i32 k = 0; k < 4; ++k) {
                ou[g + k] = in[2 * (g + k)];
                ov[g + k] = in[2 * (g + k) + 1];
            }
        }
    }
}
