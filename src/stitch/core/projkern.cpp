// Projection of camera rays onto the canvas cylinder in Q12, the integer
// square root they use, and the copy of added frames into the pool.
#include <cmath>

#include "numeric.h"
#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace {

// Projects rotated camera rays onto a cylinder with Q12 inputs and keeps pool-owned copies of
// frames. The two projection entry points rotate a ray, sort its components by the direction of
// the cylinder's axis and pass them to one shared routine, which normalises them with the integer
// root and takes the angle in floating point. The frame copy is independent of this: it checks the
// source planes, reuses or replaces the image in the caller's slot, then copies plane by plane.
const double kTwoPi = 6.283185307179586;

// Angle and scaled radius of one rotated ray: a, b across the cylinder's
// axis, the other component along it.
void cylAngle(i64 a, i64 b, i64 along, i64 S, i64* angleOut, i64* axisOut) {
    const i32 n = isqrt64(static_cast<u64>(a * a + b * b));
    const i64 d = n > 1 ? n : 1;
    i64 u, v;
    // A ray along the axis has no direction around it, so it is treated as u = S, v = 0, a quarter
    // turn; d is then 1, which keeps the divisions defined.
    if (n < 1) {
        u = S;
        v = 0;
    } else {
        u = a * S / d;
        v = b * S / d;
    }
    // The divisions by d truncate, so (u, v) may be slightly off length S and is measured again
    // before the cosine is formed.
    const i32 m = isqrt64(static_cast<u64>(u * u + v * v));
    double q = 0.0;
    if (m > 0) {
        q = static_cast<double>(-v) / static_cast<double>(m);
        if ((v < 0 ? -v : v) > m) q = q < 0.0 ? -1.0 : 1.0;
    }
    double theta = std::acos(q);
    // acos covers half a turn, so the sign of u selects the other half: v = 0 gives pi/2 for
    // positive u and 3 pi/2 for negative u.
    if (u < 0) theta = kTwoPi - theta;
    *angleOut = (pln::cvtF64ToI64(theta * 4096.0) * S) >> 12;
    *axisOut = ((along >> 12) * S) / d;
}

// 0 packed 4:2:2, 1 two-plane 4:2:0, 2 three-plane 4:2:0, -1 other.
int familyOf(u32 format) {
    if (format == 0x501 || format == 0x502) return 0;
    if (format == 0x801 || format == 0x802) return 1;
    if (format == 0x601) return 2;
    return -1;
}

// Odd sizes round down: 5 x 3 in 4:2:0 takes 15 * 3 / 2 = 22 bytes, while two-plane rows fill 15 +
// 5 = 20 of them.
i64 pixelBytes(int family, i32 w, i32 h) {
    return family == 0 ? i64{w} * h * 2 : i64{w} * h * 3 / 2;
}

// Packed layout of the planes in one block.
void layOut(PlaneImage* img, int family, u32 format, i32 w, i32 h, u8* pixels) {
    img->format = format;
    img->width = w;
    img->height = h;
    for (int i = 0; i < 4; ++i) {
        img->plane[i] = nullptr;
        img->pitch[i] = 0;
    }
    img->plane[0] = pixels;
    if (family == 0) {
        img->pitch[0] = 2 * w;
    } else if (family == 1) {
        img->pitch[0] = img->pitch[1] = w;
        img->plane[1] = pixels + i64{w} * h;
    } else {
        img->pitch[0] = w;
        img->pitch[1] = img->pitch[2] = w / 2;
        img->plane[1] = pixels + i64{w} * h;
        img->plane[2] = img->plane[1] + i64{w} * h / 4;
    }
}

void copyPlane(u8* dst, i32 dstPitch, const u8* src, i32 srcPitch, i32 rowBytes, i32 rows) {
    if (rows <= 0 || rowBytes <= 0) return;
    if (srcPitch == rowBytes && dstPitch == rowBytes) {
        VzMemCpy(dst, src, i64{rowBytes} * rows);
        return;
    }
    for (i32 y = 0; y < rows; ++y)
        VzMemCpy(dst + i64{y} * dstPitch, src + i64{y} * srcPitch, rowBytes);
}

}  // namespace

// Rounds down below 2^48, finding one result bit per pair of input bits; root * root + rem equals
// the part of v read so far. For v = 10 the pairs 10, 10 give root 1, rem 1, then trial 5 against
// rem 6, so root 3, rem 1. Larger values do not fit the 24 steps and go through double.
i32 isqrt64(u64 v) {
    if (v >= (u64{1} << 48)) return pln::cvtF64ToI32(std::sqrt(static_cast<double>(v)));
    u64 rem = 0, root = 0;
    for (int i = 23; i >= 0; --i) {
        rem = (rem << 2) | ((v >> (2 * i)) & 3u);
        root <<= 1;
        const u64 trial = (root << 1) | 1u;
        if (rem >= trial) {
            rem -= trial;
            root |= 1u;
        }
    }
    return static_cast<i32>(root);
}

// state[2] must hold S on entry. With an identity R (4096 on the diagonal), the ray (0, 0, 1000)
// gives a = 0, b = -1000 and so lands at x = 0, y = 0. c stays unshifted because cylAngle shifts
// it.
void projPointCylH(i32 state[3], const i32 ray[3], const i32 R[9]) {
    const i64 x = ray[0], y = ray[1], z = ray[2];
    const i64 a = (R[0] * x + R[1] * y - R[2] * z) >> 12;
    const i64 b = (R[6] * x + R[7] * y - R[8] * z) >> 12;
    const i64 c = R[3] * x + R[4] * y - R[5] * z;
    i64 around, along;
    cylAngle(a, b, c, state[2], &around, &along);
    state[0] = static_cast<i32>(around);
    state[1] = static_cast<i32>(along);
}

// Same as projPointCylH with the first two rows of R and the two outputs exchanged, so the angle
// runs along y.
void projPointCylV(i32 state[3], const i32 ray[3], const i32 R[9]) {
    const i64 x = ray[0], y = ray[1], z = ray[2];
    const i64 a = (R[3] * x + R[4] * y - R[5] * z) >> 12;
    const i64 b = (R[6] * x + R[7] * y - R[8] * z) >> 12;
    const i64 c = R[0] * x + R[1] * y - R[2] * z;
    i64 around, along;
    cylAngle(a, b, c, state[2], &around, &along);
    state[1] = static_cast<i32>(around);
    state[0] = static_cast<i32>(along);
}

int frameCopyToPool(PlaneImage** slot, const PlaneImage* src, LockedPool* pool) {
    if (!slot || !src || !src->plane[0]) return PLN_ERR_ARG;
    const int family = familyOf(src->format);
    const i32 w = src->width, h = src->height;
    PlaneImage* img = *slot;
    if (family < 0) return img ? PLN_ERR_FORMAT : PLN_ERR_ARG;
    if (w < 1 || h < 1) return PLN_ERR_ARG;
    if (family == 1 && !src->plane[1]) return PLN_ERR_ARG;
    if (family == 2 && (!src->plane[1] || !src->plane[2])) return PLN_ERR_ARG;
    const i32 rowBytes = family == 0 ? 2 * w : w;
    if (src->pitch[0] < rowBytes || (family == 1 && src->pitch[1] < w) ||
        (family == 2 && (src->pitch[1] < w / 2 || src->pitch[2] < w / 2)))
        return PLN_ERR_ARG;

    // A new image, or new pixels for an image of another size or format, so
    // that the copy below never runs past its block.
    if (!img || img->format != src->format || img->width != w || img->height != h ||
        !img->plane[0]) {
        // The new block is obtained before the old one is released, so running out of memory
        // leaves the slot and its image as they were.
        u8* pixels = static_cast<u8*>(poolAlloc(pool, static_cast<u64>(pixelBytes(family, w, h))));
        if (!pixels) return PLN_ERR_NOMEM;
        // The copy below writes every byte of the block but for the gaps of odd
        // sizes (a last row without chroma, chroma of an odd width), cleared.
        const bool covered = family == 0 || (h % 2 == 0 && (family == 1 || w % 2 == 0));
        if (!covered) VzMemSet(pixels, 0, pixelBytes(family, w, h));
        if (!img) {
            const u64 headerBytes = sizeof(PlaneImage) > 64 ? sizeof(PlaneImage) : 64;
            img = static_cast<PlaneImage*>(poolAlloc(pool, headerBytes));
            if (!img) {
                poolFree(pool, pixels);
                return PLN_ERR_NOMEM;
            }
            VzMemSet(img, 0, static_cast<i64>(headerBytes));
        } else if (img->plane[0]) {
            poolFree(pool, img->plane[0]);
        }
        layOut(img, family, src->format, w, h, pixels);
        *slot = img;
    }

    copyPlane(img->plane[0], img->pitch[0], src->plane[0], src->pitch[0], rowBytes, h);
    if (family == 1) {
        copyPlane(img->plane[1], img->pitch[1], src->plane[1], src->pitch[1], w, h / 2);
    } else if (family == 2) {
        copyPlane(img->plane[1], img->pitch[1], src->plane[1], src->pitch[1], w / 2, h / 2);
        copyPlane(img->plane[2], img->pitch[2], src->plane[2], src->pitch[2], w / 2, h / 2);
    }
    return PLN_OK;
}
