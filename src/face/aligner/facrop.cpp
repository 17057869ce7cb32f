// Work images, 2x3 transforms, the pre-filtered affine crop and patch turns.
#include <cmath>

#include "face/aligner/falign.h"
#include "numeric.h"
#include "vzbase.h"

// Creates work images and fills them by sampling a source image through a 2x3 map. A face rect
// enters faFaceBoxToTransform, which builds a map from patch pixels to image pixels and hands it
// to faAffineCrop to read the grey values. The patch can then be turned with faImageRotate, which
// needs a second image of the same size. Matrices are six floats, row by row.
WorkImage* faImageCreate(MemMgr mgr, i32 w, i32 h, i32 type) {
    if (w < 1 || h < 1 || type < 0) return nullptr;
    const i64 bpp = type == 1 ? 2 : (type == 2 || type == 3 ? 4 : 1);
    const i64 bytes = i64(w) * h * bpp;
    if (bytes > (i64(1) << 31)) return nullptr;
    // Header and pixels share one block, so faImageFree needs a single VzMemFree. Rounding the
    // header up to a multiple of 16 (24 becomes 32) keeps the pixels on a 16-byte step from the
    // block start.
    const i64 head = (i64(sizeof(WorkImage)) + 15) & ~i64(15);
    u8* block = static_cast<u8*>(VzMemAlloc(mgr, head + bytes));
    if (!block) return nullptr;
    WorkImage* im = reinterpret_cast<WorkImage*>(block);
    im->width = w;
    im->height = h;
    im->pixels = block + head;
    VzMemSet(im->pixels, 0, bytes);
    return im;
}

void faImageFree(MemMgr mgr, WorkImage** image) {
    if (!image || !*image) return;
    VzMemFree(mgr, *image);
    *image = nullptr;
}

i32 faFormatSupported(u32 format) {
    switch (format) {
    case 0x201:
    case 0x204:
    case 0x302:
    case 0x305:
    case 0x501:
    case 0x601:
    case 0x605:
    case 0x701:
    case 0x801:
    case 0x802: return 1;
    default: return 0;
    }
}

i32 faRotationAbout(i32 w, i32 h, float* m, float angle) {
    if (!m) return -1;
    const float s = float(std::sin(double(angle)));
    const float c = float(std::cos(double(angle)));
    const float fw = float(w), fh = float(h);
    m[0] = c;
    m[1] = -s;
    // These offsets keep the centre (w/2, h/2) fixed. The angle is in radians, and 0 gives the
    // identity.
    m[2] = (fh * s - fw * c + fw) / 2.0f;
    m[3] = s;
    m[4] = c;
    m[5] = (-fh * c - fw * s + fh) / 2.0f;
    return 0;
}

i32 faScaleTranslate(float* m, i32 x, i32 y, i32 w, i32 h, i32 W, i32 H) {
    if (!m || W == 0 || H == 0) return 2;
    m[0] = float(w) / float(W);
    m[1] = 0.0f;
    m[2] = float(x);
    m[3] = 0.0f;
    m[4] = float(h) / float(H);
    m[5] = float(y);
    return 0;
}

i32 faComposeAffine(const float* a, const float* b, float* out, i32 six) {
    if (!a || !b || !out) return 2;
    if (six == 4) return 0;
    if (six != 6) return 2;
    // The product applies b first, then a. Collecting it in r lets out be the same array as a or
    // b.
    float r[6];
    r[0] = a[0] * b[0] + a[1] * b[3];
    r[1] = a[0] * b[1] + a[1] * b[4];
    r[2] = a[0] * b[2] + a[1] * b[5] + a[2];
    r[3] = a[3] * b[0] + a[4] * b[3];
    r[4] = a[3] * b[1] + a[4] * b[4];
    r[5] = a[3] * b[2] + a[4] * b[5] + a[5];
    for (int i = 0; i < 6; ++i) out[i] = r[i];
    return 0;
}

i32 faApplyAffine(float* dst, const float* src, i32 n, const float* m) {
    if (!dst || !src || !m) return 2;
    for (i32 i = 0; i < n; ++i) {
        const float x = src[2 * i], y = src[2 * i + 1];
        dst[2 * i] = m[0] * x + m[1] * y + m[2];
        dst[2 * i + 1] = m[3] * x + m[4] * y + m[5];
    }
    return 0;
}

i32 faImageRotate(WorkImage* dst, const WorkImage* src, i32 code) {
    if (!dst || !src || !dst->pixels || !src->pixels) return 2;
    const i32 n = src->width;
    // A quarter turn swaps width and height, so just square images of equal side work. dst can't
    // be src, because pixels already overwritten would be read again.
    if (src->height != n || dst->width != n || dst->height != n || dst == src) return 2;
    if (code < 2 || code > 4) return 2;
    const u8* s = src->pixels;
    u8* d = dst->pixels;
    for (i32 y = 0; y < n; ++y)
        for (i32 x = 0; x < n; ++x) {
            i32 sx, sy;
            // Each target pixel looks up its source: with n = 64, code 2 fills (0, 0) from (0,
            // 63), a clockwise quarter turn, and code 3 from (63, 0), the other way.
            // faRotatePoints uses the same formulas to carry points back, so change both together.
            if (code == 2) {
                sx = y;
                sy = n - 1 - x;
            } else if (code == 3) {
                sx = n - 1 - y;
                sy = x;
            } else {
                sx = n - 1 - x;
                sy = n - 1 - y;
            }
            d[y * n + x] = s[sy * n + sx];
        }
    return 0;
}

namespace {

// Bytes between horizontal neighbours of the grey value read, and the family
// that decides how taps are averaged.
enum Family { RGB_FAMILY, LUMA_FAMILY, RAW_FAMILY };

struct SourceLayout {
    i32 step;
    Family family;
    bool bgr;
};

SourceLayout layoutOf(u32 format) {
    switch (format) {
    case 0x201: return {3, RGB_FAMILY, true};
    case 0x204: return {3, RGB_FAMILY, false};
    case 0x302: return {4, RGB_FAMILY, true};
    case 0x305: return {4, RGB_FAMILY, false};
    case 0x501: return {2, LUMA_FAMILY, false};
    case 0x801:
    case 0x802: return {1, RAW_FAMILY, false};
    default: return {1, LUMA_FAMILY, false};
    }
}

inline i32 greyAt(const u8* p, const SourceLayout& l) {
    if (l.family != RGB_FAMILY) return p[0];
    const i32 b = l.bgr ? p[0] : p[2];
    const i32 g = p[1];
    const i32 r = l.bgr ? p[2] : p[0];
    // The weights add up to 1024, so the shift by 10 restores the 0 to 255 range.
    return (117 * b + 601 * g + 306 * r) >> 10;
}

}  // namespace

// Reads just m[0], m[1], m[2] and m[5]: the map is taken as rotation plus uniform scale, with m[3]
// = -m[1] and m[4] = m[0]. Shear would be lost.
i32 faAffineCrop(WorkImage* dst, const CompactImage* src, const float* m) {
    if (!dst || !dst->pixels || !src || !src->data || !m) return FA_ERR_IMAGE;
    if (!faFormatSupported(src->format)) return FA_ERR_IMAGE;
    const SourceLayout l = layoutOf(src->format);
    // Rows shorter than the pixels they hold would be read past their end.
    if (src->width > 0 && i64(src->pitch) < i64(src->width) * l.step) return FA_ERR_IMAGE;
    const float a = m[0], b = m[1];
    // k is the number of source pixels per patch pixel. Larger steps average more taps so that
    // less detail in between is skipped: k = 4 gives n = 3 and 9 taps.
    const float k = std::sqrt(a * a + b * b);
    const i32 n = k > 5.5f ? 5 : (k > 3.0f ? 3 : 1);
    const i32 half = n / 2;
    const i32 taps = n * n;
    // 16.16 positions in 64 bits: image coordinates from 32768 up stay exact.
    const i64 X0 = pln::cvtF64ToI64(double(m[2]) * 65536.0);
    const i64 Y0 = pln::cvtF64ToI64(double(m[5]) * 65536.0);
    const i64 A = pln::cvtF64ToI64(double(a) * 65536.0);
    const i64 B = pln::cvtF64ToI64(double(-b) * 65536.0);
    const i64 maxX = i64(src->width) - 2, maxY = i64(src->height) - 2;
    const i64 pitch = src->pitch;
    for (i32 r = 0; r < dst->height; ++r) {
        i64 x = X0 - i64(r) * B;
        i64 y = Y0 + i64(r) * A;
        u8* out = dst->pixels + i64(r) * dst->width;
        for (i32 c = 0; c < dst->width; ++c, x += A, y += B) {
            const i64 ix = x >> 16, iy = y >> 16;
            // maxX is width - 2 because the bilinear read also touches the next pixel and the next
            // row. A patch pixel whose taps would leave the image turns black.
            if (ix - half < 0 || ix + half > maxX || iy - half < 0 || iy + half > maxY) {
                out[c] = 0;
                continue;
            }
            const u8* top = src->data + (iy - half) * pitch + (ix - half) * l.step;
            if (l.family == RAW_FAMILY) {
                i32 sum = 0;
                for (i32 ty = 0; ty < n; ++ty)
                    for (i32 tx = 0; tx < n; ++tx) sum += top[ty * pitch + tx * l.step];
                out[c] = u8((sum / taps) & 255);
                continue;
            }
            // Weights count in 1/1024: a fraction of 0x8000 gives wl = wr = 512. Row and column
            // weights multiply to 20 extra bits, which the shift removes; 255 * 2^20 still fits in
            // i32.
            const i32 wl = i32((65536 - (x & 0xFFFF)) >> 6);
            const i32 wt = i32((65536 - (y & 0xFFFF)) >> 6);
            const i32 wr = 1024 - wl, wb = 1024 - wt;
            i32 isum = 0;
            float fsum = 0.0f;
            for (i32 ty = 0; ty < n; ++ty)
                for (i32 tx = 0; tx < n; ++tx) {
                    const u8* p = top + ty * pitch + tx * l.step;
                    const i32 p00 = greyAt(p, l), p01 = greyAt(p + l.step, l);
                    const i32 p10 = greyAt(p + pitch, l), p11 = greyAt(p + pitch + l.step, l);
                    const i32 v = ((wl * p00 + wr * p01) * wt + (wl * p10 + wr * p11) * wb) >> 20;
                    isum += v;
                    fsum += float(v);
                }
            if (l.family == RGB_FAMILY)
                out[c] = u8(isum / taps);
            else
                out[c] = u8(pln::cvtF32ToI32(fsum / float(taps)));
        }
    }
    return 0;
}

i32 faFaceBoxToTransform(FaceAlignCtx* ctx, const CompactImage* image, i32 x, i32 y, i32 w, i32 h,
                         i32* box, float* scale) {
    if (!ctx || !image || !box || !scale) return 2;
    if (!faFormatSupported(image->format)) return FA_ERR_IMAGE;
    // The square takes the mean of width and height, so 120 x 136 gives 128, and keeps the rect's
    // top-left corner. The 64-bit sum prevents overflow.
    const i32 side = i32((i64(w) + h) / 2);
    if (side < 1) return 2;
    box[0] = x;
    box[1] = y;
    box[2] = side;
    box[3] = side;
    *scale = float(FA_PATCH) / float(side);
    const float k = 1.0f / *scale;
    float t[6];
    // ctx->transform is in patch pixels, so all six terms are scaled before the corner is added. A
    // side of twice FA_PATCH gives scale 0.5 and k = 2.
    for (int i = 0; i < 6; ++i) t[i] = ctx->transform[i] * k;
    t[2] += float(x);
    t[5] += float(y);
    return faAffineCrop(ctx->images[FA_IMG_FINE], image, t);
}
