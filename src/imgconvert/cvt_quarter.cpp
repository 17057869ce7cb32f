// Quarter-size chroma: two-plane V,U 4:2:0 to one V,U pair for each 4x4
// block (0x805 as the conversion library lays it out) and back. Both can run
// in place on one buffer: the shrink writes each chroma row at or before the
// rows it reads, the enlargement works from the bottom up and stages the two
// rows that cover quarter row 0 in a scratch.
//
// Sizes must be multiples of 4 and equal on both sides; the enlargement also
// needs equal chroma pitches.
#include "cvt_internal.h"
#include "cvt_ref.h"
#include "simd.h"
#include "vzbase.h"

using namespace pln;

namespace {

int checkQuarter(const PlaneImage* s, const PlaneImage* d, u32 sc, u32 dc) {
    const int rc = cvtCheck(s, d, sc, dc, 4, 4);
    if (rc != 0) return rc;
    if (s->width != d->width || s->height != d->height) return -2;
    if ((d->width & 3) || (d->height & 3)) return -2;
    if (s->pitch[0] < d->width || d->pitch[0] < d->width || s->pitch[1] < d->width ||
        d->pitch[1] < d->width)
        return -2;
    return 0;
}

// Luma rows, unless both records share them.
void copyLuma(const PlaneImage* s, PlaneImage* d) {
    if (s->plane[0] == d->plane[0]) return;
    for (i32 y = 0; y < d->height; ++y)
        VzMemCpy(cvtRow(d->plane[0], d->pitch[0], y), cvtRow(s->plane[0], s->pitch[0], y),
                 d->width);
}

// ---- shrink

template <bool Vec> void shrinkRow(const u8* r0, const u8* r1, u8* d, i32 w) {
    i32 i = 0;  // output pair; it covers pixels 4i..4i+3
    if (Vec) {
        for (; 4 * i + 32 <= w; i += 8) {
            const V8x16x2 a = vLoad2x8x16(r0 + 4 * i);
            const V8x16x2 b = vLoad2x8x16(r1 + 4 * i);
            V8x8x2 o;
            for (int c = 0; c < 2; ++c) {
                const V16x8 s = vAdd16x8(vPairAdd8x16(a.val[c]), vPairAdd8x16(b.val[c]));
                o.val[c] = vRshrNarrow16x8<2>(s);
            }
            vStore2x8x8(d + 2 * i, o);
        }
    }
    for (; 4 * i < w; ++i) {
        for (int c = 0; c < 2; ++c) {
            const int s = r0[4 * i + c] + r0[4 * i + 2 + c] + r1[4 * i + c] + r1[4 * i + 2 + c];
            d[2 * i + c] = static_cast<u8>((s + 2) >> 2);
        }
    }
}

template <bool Vec, bool Fill> i32 shrink(const PlaneImage* s, PlaneImage* d) {
    const int rc = checkQuarter(s, d, 0x802, 0x805);
    if (rc != 0) return rc;
    const i32 w = d->width, h = d->height;
    copyLuma(s, d);
    for (i32 k = 0; k < h / 4; ++k) {
        u8* o = cvtRow(d->plane[1], d->pitch[1], k);
        shrinkRow<Vec>(cvtRow(s->plane[1], s->pitch[1], 2 * k),
                       cvtRow(s->plane[1], s->pitch[1], 2 * k + 1), o, w);
        if (Fill) VzMemSet(o + w / 2, 0, d->pitch[1] - w / 2);
    }
    if (Fill) {
        // The rest of the 0x802-sized plane; its last row only up to its samples.
        for (i32 k = h / 4; k < h / 2; ++k) {
            const i32 n = k + 1 < h / 2 ? d->pitch[1] : w;
            VzMemSet(cvtRow(d->plane[1], d->pitch[1], k), 0, n);
        }
    }
    return 0;
}

// ---- enlarge

// Destination rows `lower` and `upper` from quarter row c and the row above it.
template <bool Vec> void enlargeRows(const u8* c, const u8* a, u8* upper, u8* lower, i32 w) {
    const i32 n = w / 4;  // quarter pairs
    i32 i = 0;
    if (Vec) {
        for (; i + 16 < n; i += 16) {
            const V8x16x2 cc = vLoad2x8x16(c + 2 * i), cn = vLoad2x8x16(c + 2 * i + 2);
            const V8x16x2 aa = vLoad2x8x16(a + 2 * i), an = vLoad2x8x16(a + 2 * i + 2);
            V8x16x4 lo, up;
            for (int k = 0; k < 2; ++k) {
                lo.val[k] = cc.val[k];
                lo.val[2 + k] = vRHalfAdd8x16(cc.val[k], cn.val[k]);
                up.val[k] = vRHalfAdd8x16(cc.val[k], aa.val[k]);
                const V16x8 s0 =
                    vAdd16x8(vAdd16x8(vWidenLow8x16(cc.val[k]), vWidenLow8x16(cn.val[k])),
                             vAdd16x8(vWidenLow8x16(aa.val[k]), vWidenLow8x16(an.val[k])));
                const V16x8 s1 =
                    vAdd16x8(vAdd16x8(vWidenHigh8x16(cc.val[k]), vWidenHigh8x16(cn.val[k])),
                             vAdd16x8(vWidenHigh8x16(aa.val[k]), vWidenHigh8x16(an.val[k])));
                up.val[2 + k] = vRshrNarrowPair16x8<2>(s0, s1);
            }
            vStore4x8x16(lower + 4 * i, lo);
            vStore4x8x16(upper + 4 * i, up);
        }
    }
    for (; i < n; ++i) {
        const i32 j = i + 1 < n ? i + 1 : i;
        for (int k = 0; k < 2; ++k) {
            const int ci = c[2 * i + k], cj = c[2 * j + k], ai = a[2 * i + k], aj = a[2 * j + k];
            lower[4 * i + k] = static_cast<u8>(ci);
            lower[4 * i + 2 + k] = static_cast<u8>((ci + cj + 1) >> 1);
            upper[4 * i + k] = static_cast<u8>((ci + ai + 1) >> 1);
            upper[4 * i + 2 + k] = static_cast<u8>((ci + cj + ai + aj + 2) >> 2);
        }
    }
}

template <bool Vec> i32 enlarge(const PlaneImage* s, PlaneImage* d) {
    int rc = checkQuarter(s, d, 0x805, 0x802);
    if (rc != 0) return rc;
    if (s->pitch[1] != d->pitch[1]) return -2;
    const i32 w = d->width, h = d->height, p = d->pitch[1];
    // The scratch comes first, so that a refusal leaves the destination untouched.
    u8* scratch = static_cast<u8*>(VzMemAlloc(nullptr, 2 * i64{p}));
    if (!scratch) return 4;
    copyLuma(s, d);
    for (i32 q = h / 4 - 1; q >= 0; --q) {
        const u8* c = cvtRow(s->plane[1], p, q);
        const u8* a = cvtRow(s->plane[1], p, q > 0 ? q - 1 : 0);
        if (q > 0) {
            enlargeRows<Vec>(c, a, cvtRow(d->plane[1], p, 2 * q), cvtRow(d->plane[1], p, 2 * q + 1),
                             w);
        } else {
            enlargeRows<Vec>(c, a, scratch, scratch + p, w);
            VzMemCpy(d->plane[1], scratch, w);
            VzMemCpy(d->plane[1] + p, scratch + p, w);
        }
    }
    VzMemFree(nullptr, scratch);
    return 0;
}

}  // namespace

i32 imgCvt_0802_0805(const PlaneImage* s, PlaneImage* d) { return shrink<true, true>(s, d); }
i32 imgCvt_0802_0805_NoFill(const PlaneImage* s, PlaneImage* d) {
    return shrink<true, false>(s, d);
}
i32 imgCvt_0805_0802(const PlaneImage* s, PlaneImage* d) { return enlarge<true>(s, d); }
i32 imgCvt_0802_0805_ref(const PlaneImage* s, PlaneImage* d) { return shrink<false, true>(s, d); }
i32 imgCvt_0802_0805_NoFill_ref(const PlaneImage* s, PlaneImage* d) {
    return shrink<false, false>(s, d);
}
i32 imgCvt_0805_0802_ref(const PlaneImage* s, PlaneImage* d) { return enlarge<false>(s, d); }
