// Flow: padded copies, Sobel gradients and per-patch Gauss-Newton data.
#include <cstring>

#include "disflow.h"
#include "numeric.h"
#include "simd.h"

namespace {

inline i32 clampI(i32 v, i32 lo, i32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Sobel of one output pixel; rows already clamped, columns clamped here.
inline void sobelPixel(const u8* up, const u8* mid, const u8* dn, i32 x, i32 w, i16* gx, i16* gy) {
    // Border columns are repeated. In an image one pixel wide both neighbours are column 0 and gx
    // is 0.
    const i32 xl = x > 0 ? x - 1 : 0;
    const i32 xr = x + 1 < w ? x + 1 : w - 1;
    // The columns are weighted 1, 2, 1, so a sum is at most 4 * 255 = 1020 and the saturation
    // below never changes a value.
    const i32 sl = up[xl] + 2 * mid[xl] + dn[xl];
    const i32 sr = up[xr] + 2 * mid[xr] + dn[xr];
    const i32 dl = dn[xl] - up[xl];
    const i32 dc = dn[x] - up[x];
    const i32 dr = dn[xr] - up[xr];
    *gx = pln::satI16(sr - sl);
    *gy = pln::satI16(dl + 2 * dc + dr);
}

// Reads exactly eight bytes. The widened values are at most 255, so viewing them as signed changes
// nothing.
inline pln::VS16x8 loadWide(const u8* p) { return pln::vAsS16x8(pln::vWiden8x8(pln::vLoad8x8(p))); }

}  // namespace

using namespace pln;

// Counts the patches that fit wholly inside size. For size 92, patch 8 and stride 5 it gives 17:
// the last patch starts at 80 and ends before 88, so the last four columns lie in no patch.
// Allocation, patch data and search must all pass the same stride to agree on the grid.
i32 disGridCount(i32 size, i32 patchSize, i32 stride) {
    if (size < patchSize || patchSize <= 0 || stride <= 0) return 0;
    return (size - patchSize) / stride + 1;
}

// dst must already be kDisBorder larger than src on each side, and src must not be empty. The
// border repeats the nearest edge pixel, corners included.
void disPadImage(const Mat& src, Mat& dst) {
    const i32 w = src.cols, h = src.rows, b = kDisBorder;
    for (i32 r = 0; r < h + 2 * b; ++r) {
        // The first b rows all come from source row 0 and the last b rows from row h - 1.
        const u8* s = src.data + static_cast<size_t>(clampI(r - b, 0, h - 1)) * src.step;
        u8* d = dst.data + static_cast<size_t>(r) * dst.step;
        std::memset(d, s[0], b);
        std::memcpy(d + b, s, static_cast<size_t>(w));
        std::memset(d + b + w, s[w - 1], b);
    }
}

// Writes Sobel gradients into two matrices of the same size as src. Both paths give equal values,
// so vec affects only speed.
void disComputeGradients(const Mat& src, Mat& gxm, Mat& gym, i32 vec) {
    const i32 w = src.cols, h = src.rows;
    for (i32 y = 0; y < h; ++y) {
        // Steps are in bytes, so each row address is formed on the byte pointer and cast
        // afterwards.
        const u8* up = src.data + static_cast<size_t>(y > 0 ? y - 1 : 0) * src.step;
        const u8* mid = src.data + static_cast<size_t>(y) * src.step;
        const u8* dn = src.data + static_cast<size_t>(y + 1 < h ? y + 1 : h - 1) * src.step;
        i16* gx = reinterpret_cast<i16*>(gxm.data + static_cast<size_t>(y) * gxm.step);
        i16* gy = reinterpret_cast<i16*>(gym.data + static_cast<size_t>(y) * gym.step);
        i32 x = 0;
        // The first block starts at column 1 and reads up to column 9, so a row needs at least ten
        // pixels. Column 0 is done alone because its left neighbour must be clamped.
        if (vec && w >= 10) {
            sobelPixel(up, mid, dn, 0, w, &gx[0], &gy[0]);
            // Eight outputs from columns x - 1 .. x + 8, all inside the row.
            for (x = 1; x + 9 <= w; x += 8) {
                const VS16x8 ul = loadWide(up + x - 1), ur = loadWide(up + x + 1);
                const VS16x8 ml = loadWide(mid + x - 1), mr = loadWide(mid + x + 1);
                const VS16x8 dl = loadWide(dn + x - 1), dr = loadWide(dn + x + 1);
                const VS16x8 uc = loadWide(up + x), dc = loadWide(dn + x);
                // No sum goes beyond 1020, so the saturating operations act like plain ones and
                // match sobelPixel.
                const VS16x8 sl = vQAddS16x8(vQAddS16x8(ul, vQAddS16x8(ml, ml)), dl);
                const VS16x8 sr = vQAddS16x8(vQAddS16x8(ur, vQAddS16x8(mr, mr)), dr);
                const VS16x8 d0 = vQSubS16x8(dl, ul), d1 = vQSubS16x8(dc, uc);
                const VS16x8 d2 = vQSubS16x8(dr, ur);
                vStoreS16x8(gx + x, vQSubS16x8(sr, sl));
                vStoreS16x8(gy + x, vQAddS16x8(vQAddS16x8(d0, vQAddS16x8(d1, d1)), d2));
            }
        }
        // Finishes the row, or does all of it when the vector part was skipped. The last column is
        // always left for here because its right neighbour must be clamped. In a row of 20 the
        // blocks start at 1 and 9, and columns 17 to 19 remain.
        for (; x < w; ++x) sobelPixel(up, mid, dn, x, w, &gx[x], &gy[x]);
    }
}

namespace {

// Sums over one run of up to 8 pixels, exact in integers.
struct RunSums {
    // With gradients of at most 1020 a sum of eight products is at most 8,323,200. That fits an
    // i32 and is below 2^24, so its conversion to float is exact.
    i32 xx, xy, yy, x, y;
};

inline RunSums runScalar(const i16* ix, const i16* iy, i32 n) {
    RunSums r = {0, 0, 0, 0, 0};
    for (i32 k = 0; k < n; ++k) {
        r.xx += ix[k] * ix[k];
        r.xy += ix[k] * iy[k];
        r.yy += iy[k] * iy[k];
        r.x += ix[k];
        r.y += iy[k];
    }
    return r;
}

// The lanes are integers, so the order of adding cannot change the result.
inline i32 laneSum(VS32x4 a) {
    i32 t[4];
    vStoreS32x4(t, a);
    return (t[0] + t[1]) + (t[2] + t[3]);
}

// Each sum is split into a low and a high half of four 32-bit lanes, because the products do not
// fit 16 bits.
inline RunSums run8Vector(const i16* ix, const i16* iy) {
    const VS16x8 gx = vLoadS16x8(ix), gy = vLoadS16x8(iy);
    RunSums r;
    r.xx = laneSum(vAddS32x4(vMullLowS16x8(gx, gx), vMullHighS16x8(gx, gx)));
    r.xy = laneSum(vAddS32x4(vMullLowS16x8(gx, gy), vMullHighS16x8(gx, gy)));
    r.yy = laneSum(vAddS32x4(vMullLowS16x8(gy, gy), vMullHighS16x8(gy, gy)));
    r.x = laneSum(vAddS32x4(vWidenLowS16x8(gx), vWidenHighS16x8(gx)));
    r.y = laneSum(vAddS32x4(vWidenLowS16x8(gy), vWidenHighS16x8(gy)));
    return r;
}

}  // namespace

// Sums the gradient products of one patch and inverts the symmetric 2 x 2 matrix they form. Only
// three values are stored, since the two off-diagonal ones are equal. step counts i16 elements,
// not bytes.
void disPatchHessian(const i16* ix, const i16* iy, size_t step, i32 patchSize, i32 vec,
                     float* invHessian, float* gradSum) {
    float sxx = 0.f, sxy = 0.f, syy = 0.f, sx = 0.f, sy = 0.f;
    for (i32 l = 0; l < patchSize; ++l) {
        const i16* rx = ix + static_cast<size_t>(l) * step;
        const i16* ry = iy + static_cast<size_t>(l) * step;
        // Both paths add to the floats once per run of up to eight pixels, so they round alike. A
        // row of 12 is a run of 8 and a scalar run of 4.
        for (i32 k = 0; k < patchSize; k += 8) {
            const i32 n = patchSize - k < 8 ? patchSize - k : 8;
            const RunSums r = (vec && n == 8) ? run8Vector(rx + k, ry + k)
                                              : runScalar(rx + k, ry + k, n);
            sxx += static_cast<float>(r.xx);
            sxy += static_cast<float>(r.xy);
            syy += static_cast<float>(r.yy);
            sx += static_cast<float>(r.x);
            sy += static_cast<float>(r.y);
        }
    }
    const float det = sxx * syy - sxy * sxy;
    // A determinant near zero would make the division blow up, so a fixed factor is used instead.
    // In a flat patch all sums are 0, the stored inverse is 0 and the search takes no step.
    const float r = (det < 0.001f && det > -0.001f) ? 999.99994f : 1.0f / det;
    invHessian[0] = syy * r;
    invHessian[1] = -sxy * r;
    invHessian[2] = sxx * r;
    gradSum[0] = sx;
    gradSum[1] = sy;
}

// Fills one entry per patch, at the grid position the search will use. iy must have the same step
// as ix, because one offset serves both.
void disPatchPrecompute(const Mat& ix, const Mat& iy, i32 patchSize, i32 stride, Mat& invHessian,
                        Mat& gradSum, i32 vec) {
    const i32 nx = disGridCount(ix.cols, patchSize, stride);
    const i32 ny = disGridCount(ix.rows, patchSize, stride);
    const size_t gStep = ix.step / sizeof(i16);
    for (i32 j = 0; j < ny; ++j) {
        float* hRow = reinterpret_cast<float*>(invHessian.data +
                                               static_cast<size_t>(j) * invHessian.step);
        float* sRow = reinterpret_cast<float*>(gradSum.data +
                                               static_cast<size_t>(j) * gradSum.step);
        for (i32 i = 0; i < nx; ++i) {
            // Patch (i, j) starts at column i * stride and row j * stride: at stride 2, patch (3,
            // 1) starts at column 6, row 2.
            const size_t off = static_cast<size_t>(j) * stride * gStep +
                               static_cast<size_t>(i) * stride;
            disPatchHessian(reinterpret_cast<const i16*>(ix.data) + off,
                            reinterpret_cast<const i16*>(iy.data) + off, gStep, patchSize, vec,
                            hRow + 3 * i, sRow + 2 * i);
        }
    }
}
