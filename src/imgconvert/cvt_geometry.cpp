// Two-plane 4:2:0 geometry: quarter and half turns in whole 8x8 luma blocks
// (4x4 blocks of chroma pairs), mirror and flip. A chroma pair moves as one
// two-byte unit. Every plane is walked by its own pitch.
#include "cvt_internal.h"
#include "cvt_ref.h"
#include "simd.h"
#include "vzbase.h"

using namespace pln;

namespace {

// Sample unit of a plane: 1 byte of luma or a 2-byte pair.
template <int U> inline void put(u8* d, const u8* s) {
    d[0] = s[0];
    if (U == 2) d[1] = s[1];
}

// Destination place of source sample (x, y) of a w x h grid.
inline void turned(i32 x, i32 y, i32 w, i32 h, i32 mode, i32* dx, i32* dy) {
    if (mode == 1) {
        *dx = h - 1 - y;
        *dy = x;
    } else if (mode == 3) {
        *dx = y;
        *dy = w - 1 - x;
    } else {
        *dx = w - 1 - x;
        *dy = h - 1 - y;
    }
}

// Scalar twin: turns the whole `block`-sized blocks of a w x h grid of U-byte samples.
template <int U>
void turnPlaneRef(const u8* s, i32 sp, u8* d, i32 dp, i32 w, i32 h, i32 block, i32 mode) {
    const i32 bw = (w / block) * block, bh = (h / block) * block;
    for (i32 y = 0; y < bh; ++y) {
        const u8* sr = s + static_cast<std::ptrdiff_t>(sp) * y;
        for (i32 x = 0; x < bw; ++x) {
            i32 dx, dy;
            turned(x, y, w, h, mode, &dx, &dy);
            put<U>(d + static_cast<std::ptrdiff_t>(dp) * dy + U * dx, sr + U * x);
        }
    }
}

// 8x8 bytes: out[j] holds column j of rows r[0..7] (two columns a vector:
// out2[k] = columns 2k and 2k + 1).
inline void transpose8x8(const u8* const r[8], V8x16 out2[4]) {
    V8x16 a[4];
    for (int i = 0; i < 4; ++i) {
        const V8x8 p = vLoad8x8(r[i]), q = vLoad8x8(r[i + 4]);
        a[i] = vZip8x16(vCombine8x8(p, p), vCombine8x8(q, q)).val[0];  // r_i, r_i+4 interleaved
    }
    const V8x16x2 b0 = vZip8x16(a[0], a[2]), b1 = vZip8x16(a[1], a[3]);  // rows 0 2 4 6 / 1 3 5 7
    const V8x16x2 c0 = vZip8x16(b0.val[0], b1.val[0]), c1 = vZip8x16(b0.val[1], b1.val[1]);
    out2[0] = c0.val[0];
    out2[1] = c0.val[1];
    out2[2] = c1.val[0];
    out2[3] = c1.val[1];
}

// 4x4 pairs: out2[k] = pair columns 2k and 2k + 1 of rows r[0..3].
inline void transpose4x4Pairs(const u8* const r[4], V8x16 out2[2]) {
    static const u8 kIdx[16] = {0, 1, 8, 9, 16, 17, 24, 25, 2, 3, 10, 11, 18, 19, 26, 27};
    V8x16x2 t;
    t.val[0] = vCombine8x8(vLoad8x8(r[0]), vLoad8x8(r[1]));
    t.val[1] = vCombine8x8(vLoad8x8(r[2]), vLoad8x8(r[3]));
    const V8x16 idx = vLoad8x16(kIdx);
    out2[0] = vTable2x8x16(t, idx);
    out2[1] = vTable2x8x16(t, vAdd8x16(idx, vDup8x16(4)));
}

// 8 rows of 16 bytes: out2[k] = columns 2k and 2k + 1 (8 bytes each).
inline void transpose8x16(const u8* const r[8], V8x16 out2[8]) {
    V8x16x2 a[4];
    for (int i = 0; i < 4; ++i) a[i] = vZip8x16(vLoad8x16(r[i]), vLoad8x16(r[i + 4]));
    for (int h = 0; h < 2; ++h) {
        const V8x16x2 b0 = vZip8x16(a[0].val[h], a[2].val[h]);  // rows 0 2 4 6
        const V8x16x2 b1 = vZip8x16(a[1].val[h], a[3].val[h]);  // rows 1 3 5 7
        for (int q = 0; q < 2; ++q) {
            const V8x16x2 c = vZip8x16(b0.val[q], b1.val[q]);
            out2[4 * h + 2 * q] = c.val[0];
            out2[4 * h + 2 * q + 1] = c.val[1];
        }
    }
}

// 8 rows of 8 pairs: out[j] = pair column j.
inline void transpose8x8Pairs(const u8* const r[8], V8x16 out[8]) {
    V16x8x2 a[4];
    for (int i = 0; i < 4; ++i)
        a[i] = vZip16x8(vAs16x8(vLoad8x16(r[i])), vAs16x8(vLoad8x16(r[i + 4])));
    for (int h = 0; h < 2; ++h) {
        const V16x8x2 b0 = vZip16x8(a[0].val[h], a[2].val[h]);
        const V16x8x2 b1 = vZip16x8(a[1].val[h], a[3].val[h]);
        for (int q = 0; q < 2; ++q) {
            const V16x8x2 c = vZip16x8(b0.val[q], b1.val[q]);
            out[4 * h + 2 * q] = vAs8x16(c.val[0]);
            out[4 * h + 2 * q + 1] = vAs8x16(c.val[1]);
        }
    }
}

// Source rows of the block of `rows` rows at (bx, by): read in reverse order
// for mode 1, so that each transposed column comes out as its destination row.
template <int U>
inline void blockRows(const u8* s, i32 sp, i32 bx, i32 by, int rows, i32 mode, const u8* r[8]) {
    for (int t = 0; t < rows; ++t)
        r[t] = cvtRow(s, sp, mode == 1 ? by + rows - 1 - t : by + t) + U * bx;
}

// One block of B x B samples (8x8 bytes, or 4x4 pairs when U is 2).
template <int U>
inline void turnBlock(const u8* s, i32 sp, u8* d, i32 dp, i32 w, i32 h, i32 bx, i32 by, i32 mode) {
    constexpr int B = U == 1 ? 8 : 4;
    const u8* r[8];
    blockRows<U>(s, sp, bx, by, B, mode, r);
    V8x16 cols[4];
    if (U == 1)
        transpose8x8(r, cols);
    else
        transpose4x4Pairs(r, cols);
    for (int j = 0; j < B; ++j) {
        const i32 row = mode == 1 ? bx + j : w - 1 - bx - j;
        const i32 col = mode == 1 ? h - B - by : by;
        const V8x16 v = cols[j / 2];
        vStore8x8(cvtRow(d, dp, row) + U * col, (j & 1) ? vHigh8x16(v) : vLow8x16(v));
    }
}

// Quarter turns of whole blocks (8x8 bytes, or 4x4 pairs when U is 2): bands
// of 8 rows go in blocks of 8 rows by 16 bytes (8 pairs) while the row holds
// them, then in whole blocks; a last band of 4 pair rows in 4x4 blocks.
template <int U, int Mode>
void quarterTurnMode(const u8* s, i32 sp, u8* d, i32 dp, i32 w, i32 h) {
    constexpr int B = U == 1 ? 8 : 4, C = U == 1 ? 16 : 8;
    const i32 bw = (w / B) * B, bh = (h / B) * B;
    // Destination rows follow the source columns: down for mode 1, up for 3.
    const std::ptrdiff_t step = Mode == 1 ? dp : -static_cast<std::ptrdiff_t>(dp);
    for (i32 by = 0; by < bh;) {
        const bool band8 = by + 8 <= bh;
        i32 bx = 0;
        if (band8) {
            const u8* r[8];
            blockRows<U>(s, sp, 0, by, 8, Mode, r);
            const i32 col = Mode == 1 ? h - 8 - by : by;
            for (; bx + C <= bw; bx += C) {
                const u8* rb[8];
                for (int t = 0; t < 8; ++t) rb[t] = r[t] + U * bx;
                V8x16 cols[8];
                if (U == 1)
                    transpose8x16(rb, cols);
                else
                    transpose8x8Pairs(rb, cols);
                u8* o = cvtRow(d, dp, Mode == 1 ? bx : w - 1 - bx) + U * col;
                for (int j = 0; j < C; ++j, o += step) {
                    if (U == 2)
                        vStore8x16(o, cols[j]);
                    else
                        vStore8x8(o, (j & 1) ? vHigh8x16(cols[j / 2]) : vLow8x16(cols[j / 2]));
                }
            }
        }
        for (; bx < bw; bx += B)
            for (i32 sub = by; sub < by + (band8 ? 8 : B); sub += B)
                turnBlock<U>(s, sp, d, dp, w, h, bx, sub, Mode);
        by += band8 ? 8 : B;
    }
}

template <int U> void quarterTurn(const u8* s, i32 sp, u8* d, i32 dp, i32 w, i32 h, i32 mode) {
    if (mode == 1)
        quarterTurnMode<U, 1>(s, sp, d, dp, w, h);
    else
        quarterTurnMode<U, 3>(s, sp, d, dp, w, h);
}

// Byte orders that reverse 16 bytes, and 8 two-byte pairs.
const u8 kReverseBytes[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
const u8 kReversePairs[16] = {14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1};

// Reverses n samples of U bytes.
template <int U> inline void reverseRow(const u8* s, u8* d, i32 n) {
    i32 i = 0;
    const i32 step = 16 / U;
    const V8x16 rev = vLoad8x16(U == 1 ? kReverseBytes : kReversePairs);
    for (; i + step <= n; i += step)
        vStore8x16(d + U * (n - step - i), vTable8x16(vLoad8x16(s + U * i), rev));
    for (; i < n; ++i) put<U>(d + U * (n - 1 - i), s + U * i);
}

// Half turn of the whole blocks: the first bw samples of each of the first
// bh rows, reversed, into the mirrored row.
template <int U> void halfTurn(const u8* s, i32 sp, u8* d, i32 dp, i32 w, i32 h, i32 block) {
    const i32 bw = (w / block) * block, bh = (h / block) * block;
    for (i32 y = 0; y < bh; ++y)
        reverseRow<U>(cvtRow(s, sp, y), cvtRow(d, dp, h - 1 - y) + U * (w - bw), bw);
}

int checkGeometry(const PlaneImage* s, const PlaneImage* d) {
    if (!s || !d) return -1;
    if (s->format != 0x802) return -2;
    if (!s->plane[0] || !s->plane[1] || !d->plane[0] || !d->plane[1]) return -1;
    if (d->width < s->width || d->height < s->height) return -2;
    return 0;
}

}  // namespace

void imgRotateSemiPlanar(const PlaneImage* src, PlaneImage* dst, i32 mode) {
    if (!src || !dst || !src->plane[0] || !src->plane[1] || !dst->plane[0] || !dst->plane[1])
        return;
    const i32 w = src->width, h = src->height;
    const bool quarter = mode == 1 || mode == 3;
    // The destination must hold the turned image.
    if (quarter ? (dst->width < h || dst->height < w) : (dst->width < w || dst->height < h)) return;
    if (quarter) {
        quarterTurn<1>(src->plane[0], src->pitch[0], dst->plane[0], dst->pitch[0], w, h, mode);
        quarterTurn<2>(src->plane[1], src->pitch[1], dst->plane[1], dst->pitch[1], w / 2, h / 2,
                       mode);
    } else {
        halfTurn<1>(src->plane[0], src->pitch[0], dst->plane[0], dst->pitch[0], w, h, 8);
        halfTurn<2>(src->plane[1], src->pitch[1], dst->plane[1], dst->pitch[1], w / 2, h / 2, 4);
    }
}

void imgRotateSemiPlanar_ref(const PlaneImage* src, PlaneImage* dst, i32 mode) {
    if (!src || !dst || !src->plane[0] || !src->plane[1] || !dst->plane[0] || !dst->plane[1])
        return;
    const i32 w = src->width, h = src->height;
    const bool quarter = mode == 1 || mode == 3;
    if (quarter ? (dst->width < h || dst->height < w) : (dst->width < w || dst->height < h)) return;
    turnPlaneRef<1>(src->plane[0], src->pitch[0], dst->plane[0], dst->pitch[0], w, h, 8, mode);
    turnPlaneRef<2>(src->plane[1], src->pitch[1], dst->plane[1], dst->pitch[1], w / 2, h / 2, 4,
                    mode);
}

i32 imgMirrorSemiPlanar(const PlaneImage* src, PlaneImage* dst) {
    const int rc = checkGeometry(src, dst);
    if (rc != 0) return rc;
    const i32 w = src->width, h = src->height;
    for (i32 y = 0; y < h; ++y)
        reverseRow<1>(cvtRow(src->plane[0], src->pitch[0], y),
                      cvtRow(dst->plane[0], dst->pitch[0], y), w);
    for (i32 y = 0; y < h / 2; ++y)
        reverseRow<2>(cvtRow(src->plane[1], src->pitch[1], y),
                      cvtRow(dst->plane[1], dst->pitch[1], y), w / 2);
    return 0;
}

i32 imgFlipSemiPlanar(const PlaneImage* src, PlaneImage* dst) {
    const int rc = checkGeometry(src, dst);
    if (rc != 0) return rc;
    const i32 w = src->width, h = src->height;
    for (i32 y = 0; y < h; ++y)
        VzMemCpy(cvtRow(dst->plane[0], dst->pitch[0], h - 1 - y),
                 cvtRow(src->plane[0], src->pitch[0], y), w);
    for (i32 y = 0; y < h / 2; ++y)
        VzMemCpy(cvtRow(dst->plane[1], dst->pitch[1], h / 2 - 1 - y),
                 cvtRow(src->plane[1], src->pitch[1], y), 2 * (w / 2));
    return 0;
}
