/*
 * Resamples a grey plane through a point mapping that runs from destination to source. The mapping
 * is evaluated only at nodes 32 pixels apart; positions between them are interpolated in fixed
 * point and the source is read bilinearly. The projective warp prepares the mapping's context,
 * clears the destination and then starts the remap. That order matters, because pixels whose
 * source position falls outside the image are skipped and keep what the destination held.
 */
#include "pair_warp.h"

#include <cstring>

#include "numeric.h"

// Rotates the ray (dx, dy, -f) by R and projects it back by dividing by its third component. With
// R the identity, d is -f and the result is cxd + dx, cyd + dy.
void warpMapPoint(float* sx, float* sy, const void* ctx, float x, float y) {
    const WarpMapCtx* c = static_cast<const WarpMapCtx*>(ctx);
    const double* R = c->R->m;
    double f = c->f;
    double dx = x - c->cx, dy = y - c->cy;
    double d = R[6] * dx + R[7] * dy - R[8] * f;
    *sx = static_cast<float>(c->cxd - f * (R[0] * dx + R[1] * dy - R[2] * f) / d);
    *sy = static_cast<float>(c->cyd - f * (R[3] * dx + R[4] * dy - R[5] * f) / d);
}

namespace {

// Rounds down to a multiple of 32 for negative values too: 33 gives 32, -1 gives -32.
inline i32 floor32(i32 v) { return v >= 0 ? v & ~31 : -((-v + 31) & ~31); }

// Sixteenths of a pixel: 10.5 becomes 168.
inline i32 toQ4(float v) { return pln::cvtF64ToI32(static_cast<double>(v) * 16.0); }

void mapNodeRow(RemapPointFn fn, const void* ctx, i32 x0, i32 y, i32 n, i32* nx, i32* ny) {
    for (i32 k = 0; k < n; ++k) {
        float sx = 0, sy = 0;
        fn(&sx, &sy, ctx, static_cast<float>(x0 + 32 * k), static_cast<float>(y));
        nx[k] = toQ4(sx);
        ny[k] = toQ4(sy);
    }
}

// Takes Q14 coordinates and also reads the right and lower neighbours, so callers must keep the
// integer part within width - 2 and height - 2. With neighbours 100 and 200 and fx = 4096, a
// quarter, the row value is 125.
inline u8 sampleAt(const u8* p, i32 pitch, i64 qx, i64 qy) {
    i32 x0 = static_cast<i32>(qx >> 14), y0 = static_cast<i32>(qy >> 14);
    i32 fx = static_cast<i32>(qx & 16383), fy = static_cast<i32>(qy & 16383);
    const u8* r0 = p + static_cast<ptrdiff_t>(y0) * pitch + x0;
    const u8* r1 = r0 + pitch;
    i32 top = r0[0] + (((r0[1] - r0[0]) * fx) >> 14);
    i32 bot = r1[0] + (((r1[1] - r1[0]) * fx) >> 14);
    return static_cast<u8>(top + (((bot - top) * fy) >> 14));
}

}  // namespace

int remapImage(RemapPointFn fn, const void* ctx, const PlaneImage* src, PlaneImage* dst,
               const IRect* rect, LockedPool* pool) {
    if (!fn || !src || !dst) return PLN_ERR_ARG;
    if (src->format != PLN_FMT_GREY || dst->format != PLN_FMT_GREY) return PLN_ERR_FORMAT;
    IRect r = rect ? *rect : IRect{0, 0, dst->width, dst->height};
    if (r.left < 0) r.left = 0;
    if (r.top < 0) r.top = 0;
    if (r.right > dst->width) r.right = dst->width;
    if (r.bottom > dst->height) r.bottom = dst->height;
    if (r.left >= r.right || r.top >= r.bottom) return PLN_OK;
    if (!src->plane[0] || !dst->plane[0] || src->width < 2 || src->height < 2) return PLN_OK;

    // Nodes sit on multiples of 32 in the destination, whatever rectangle is asked for.
    const i32 nx0 = floor32(r.left), ny0 = floor32(r.top);
    // The 3 covers rectangles that straddle cells: columns 31 to 64 are 34 wide and need the nodes
    // 0, 32, 64 and 96, which is 34 / 32 + 3 = 4.
    const i32 n = (r.right - r.left) / 32 + 3;
    i32* buf = static_cast<i32*>(poolAlloc(pool, sizeof(i32) * 4 * static_cast<u64>(n)));
    if (!buf) return PLN_ERR_NOMEM;
    i32 *ax = buf, *ay = buf + n, *bx = buf + 2 * n, *by = buf + 3 * n;

    const i32 sw = src->width, sh = src->height, sp = src->pitch[0];
    const u8* sp0 = src->plane[0];
    mapNodeRow(fn, ctx, nx0, ny0, n, ax, ay);
    for (i32 yb = ny0; yb < r.bottom; yb += 32) {
        mapNodeRow(fn, ctx, nx0, yb + 32, n, bx, by);
        i32 ys = yb < r.top ? r.top : yb, ye = yb + 32 > r.bottom ? r.bottom : yb + 32;
        for (i32 k = 0; k + 1 < n; ++k) {
            i32 xc = nx0 + 32 * k;
            if (xc >= r.right) break;
            i32 xs = xc < r.left ? r.left : xc, xe = xc + 32 > r.right ? r.right : xc + 32;
            if (xs >= xe) continue;
            for (i32 y = ys; y < ye; ++y) {
                i64 ty = y - yb;
                // Left and right cell edges in Q9, then across in Q14.
                i64 lx = ax[k] * 32LL + (static_cast<i64>(bx[k]) - ax[k]) * ty;
                i64 ly = ay[k] * 32LL + (static_cast<i64>(by[k]) - ay[k]) * ty;
                i64 rx = ax[k + 1] * 32LL + (static_cast<i64>(bx[k + 1]) - ax[k + 1]) * ty;
                i64 ry = ay[k + 1] * 32LL + (static_cast<i64>(by[k + 1]) - ay[k + 1]) * ty;
                // The Q9 difference across 32 pixels is also the Q14 step for one pixel, so no
                // division is needed. Nodes at 100 and 132 give 51200 and 67584, a step of 16384,
                // exactly one source pixel.
                i64 stepx = rx - lx, stepy = ry - ly;
                u8* drow = dst->plane[0] + static_cast<ptrdiff_t>(y) * dst->pitch[0];
                i64 t0 = xs - xc;
                i64 qx0 = lx * 32 + stepx * t0, qy0 = ly * 32 + stepy * t0;
                i64 qxe = rx * 32, qye = ry * 32;
                i64 ix0 = qx0 >> 14, iy0 = qy0 >> 14, ixe = qxe >> 14, iye = qye >> 14;
                // Positions change linearly along the row, so if the first pixel and the right
                // cell edge are inside, so is everything between, and the inner loop needs no
                // test.
                bool inside = ix0 >= 0 && ix0 <= sw - 2 && ixe >= 0 && ixe <= sw - 2 && iy0 >= 0 &&
                              iy0 <= sh - 2 && iye >= 0 && iye <= sh - 2;
                if (inside) {
                    for (i32 x = xs; x < xe; ++x) {
                        i64 t = x - xc;
                        drow[x] = sampleAt(sp0, sp, lx * 32 + stepx * t, ly * 32 + stepy * t);
                    }
                } else {
                    for (i32 x = xs; x < xe; ++x) {
                        i64 t = x - xc;
                        i64 qx = lx * 32 + stepx * t, qy = ly * 32 + stepy * t;
                        i64 ix = qx >> 14, iy = qy >> 14;
                        // This limit is one pixel tighter than the one for whole segments. Skipped
                        // pixels are not written.
                        if (ix < 0 || ix > sw - 3 || iy < 0 || iy > sh - 3) continue;
                        drow[x] = sampleAt(sp0, sp, qx, qy);
                    }
                }
            }
        }
        // The bottom nodes become the top nodes of the next band, so each node row is mapped once.
        // buf keeps the block's start for the final free.
        i32* t;
        t = ax, ax = bx, bx = t;
        t = ay, ay = by, by = t;
    }
    poolFree(pool, buf);
    return PLN_OK;
}

int warpProjective(PlaneImage* dst, const IRect* rect, const PlaneImage* src, const Mat3* R,
                   LockedPool* pool, double f) {
    (void)rect;
    if (!dst || !src || !R) return PLN_ERR_ARG;
    if (src->format != PLN_FMT_GREY && src->format != PLN_FMT_NV12 && src->format != PLN_FMT_NV21)
        return PLN_ERR_FORMAT;
    WarpMapCtx c;
    c.R = R;
    c.cx = (src->width - 1) / 2.0;
    c.cy = (src->height - 1) / 2.0;
    c.cxd = (dst->width - 1) / 2.0;
    c.cyd = (dst->height - 1) / 2.0;
    c.f = f;
    // Clears full rows including pitch padding, so pixels the remap skips end up 0.
    if (dst->plane[0] && dst->pitch[0] > 0 && dst->height > 0)
        std::memset(dst->plane[0], 0,
                    static_cast<size_t>(dst->pitch[0]) * static_cast<size_t>(dst->height));
    // Only the first plane is read: the source is seen as grey.
    PlaneImage grey = *src;
    // The copy shares src's pixels; only its format field changes, so that NV12 and NV21 input
    // passes the remap's grey check.
    grey.format = PLN_FMT_GREY;
    remapImage(warpMapPoint, &c, &grey, dst, nullptr, pool);
    return PLN_OK;
}
