// Capture-road converters: packed 4:2:2 and three-plane 4:2:0 into two-plane
// 4:2:0 (V,U pairs), and two-plane back to three-plane. They only move bytes.
//
// Each row is a vector body followed by a scalar tail that goes pair by pair;
// the scalar twins (cvt_ref.h) run the tail code over the whole row.
#include "cvt_internal.h"
#include "cvt_ref.h"
#include "simd.h"
#include "vzbase.h"

using namespace pln;

namespace {

// ---- packed 4:2:2 to two-plane 4:2:0

// Tail from pixel x (even): luma of every pixel, chroma (V, U) for whole
// groups when c is set.
inline void packedRowTail(const u8* s, u8* d, u8* c, i32 width, i32 x) {
    for (; x + 1 < width; x += 2) {
        const u8* g = s + 2 * x;
        d[x] = g[0];
        d[x + 1] = g[2];
        if (c) {
            c[x] = g[3];
            c[x + 1] = g[1];
        }
    }
    if (x < width) d[x] = s[2 * x];  // incomplete group: its first luma only
}

// One source row: luma to d, and V,U pairs to c unless c is null.
template <bool Vec> void packedRow(const u8* s, u8* d, u8* c, i32 width) {
    i32 x = 0;
    if (Vec) {
        for (; x + 16 <= width; x += 16) {
            const V8x16x2 v = vLoad2x8x16(s + 2 * x);
            vStore8x16(d + x, v.val[0]);
            if (c) vStore8x16(c + x, vSwapBytes8x16(v.val[1]));
        }
        if (x + 8 <= width) {
            const V8x8x2 v = vLoad2x8x8(s + 2 * x);
            vStore8x8(d + x, v.val[0]);
            if (c) vStore8x8(c + x, vSwapBytes8x8(v.val[1]));
            x += 8;
        }
    }
    packedRowTail(s, d, c, width, x);
}

template <bool Vec>
void packedToSemi(const u8* src, i32 srcPitch, u8* luma, i32 lumaPitch, u8* chroma, i32 chromaPitch,
                  i32 width, i32 height) {
    for (i32 y = 0; y < height; ++y) {
        u8* c = ((y & 1) == 0 && y + 1 < height) ? cvtRow(chroma, chromaPitch, y / 2) : nullptr;
        packedRow<Vec>(cvtRow(src, srcPitch, y), cvtRow(luma, lumaPitch, y), c, width);
    }
}

template <bool Vec>
i32 rawPacked422ToSemi(const u8* src, u8* dst, i32 width, i32 height, i32 srcPitch) {
    if (!src || !dst) return -1;
    if (width < 2 || height < 2) return -2;
    const i64 packed = 4 * ((i64{width} + 1) / 2);
    if (srcPitch != 0 && (srcPitch < 0 || srcPitch < 2 * i64{width})) return -2;
    if (packed > INT32_MAX) return -2;
    const i32 pitch = srcPitch ? srcPitch : static_cast<i32>(packed);
    u8* chroma = dst + static_cast<std::ptrdiff_t>(width) * height;
    packedToSemi<Vec>(src, pitch, dst, width, chroma, width, width, height);
    return 0;
}

template <bool Vec> i32 cvt0501To0802(const PlaneImage* src, PlaneImage* dst) {
    if (!src || !dst) return -1;
    if (dst->width < 2 || dst->height < 2) return -2;
    if (src->width < dst->width || src->height < dst->height) return -2;
    if (!src->plane[0] || !dst->plane[0] || !dst->plane[1]) return -1;
    packedToSemi<Vec>(src->plane[0], src->pitch[0], dst->plane[0], dst->pitch[0], dst->plane[1],
                      dst->pitch[1], dst->width, dst->height);
    return 0;
}

// ---- three-plane and two-plane 4:2:0

// Common checks of the two 4:2:0 layout converters.
int check420Pair(const PlaneImage* src, const PlaneImage* dst, u32 srcCode, u32 dstCode) {
    if (!src || !dst) return -1;
    if (src->format != srcCode || dst->format != dstCode) return -2;
    if (src->width < 2 || src->height < 2 || dst->width < 2 || dst->height < 2) return -2;
    if (src->width < dst->width || src->height < dst->height) return -2;
    const int sp = srcCode == 0x601 ? 3 : 2;
    const int dp = dstCode == 0x601 ? 3 : 2;
    for (int p = 0; p < sp; ++p)
        if (!src->plane[p]) return -1;
    for (int p = 0; p < dp; ++p)
        if (!dst->plane[p]) return -1;
    return 0;
}

// Luma bytes [x, n) of one row.
template <bool Vec> inline void copyLuma(const u8* s, u8* d, i32 n) {
    i32 x = 0;
    if (Vec && n > 0) {
        // A plain byte copy: the block copy moves more than a vector a step.
        VzMemCpy(d, s, n);
        return;
    }
    for (; x < n; x += 2) {
        d[x] = s[x];
        d[x + 1] = s[x + 1];
    }
}

// pairs V,U pairs of one chroma row from the U and V rows.
template <bool Vec> inline void mergeChroma(const u8* u, const u8* v, u8* c, i32 pairs) {
    i32 i = 0;
    if (Vec) {
        for (; i + 16 <= pairs; i += 16) {
            V8x16x2 m;
            m.val[0] = vLoad8x16(v + i);
            m.val[1] = vLoad8x16(u + i);
            vStore2x8x16(c + 2 * i, m);
        }
        if (i + 8 <= pairs) {
            V8x8x2 m;
            m.val[0] = vLoad8x8(v + i);
            m.val[1] = vLoad8x8(u + i);
            vStore2x8x8(c + 2 * i, m);
            i += 8;
        }
    }
    for (; i < pairs; ++i) {
        c[2 * i] = v[i];
        c[2 * i + 1] = u[i];
    }
}

// pairs V,U pairs of one chroma row into the U and V rows.
template <bool Vec> inline void splitChroma(const u8* c, u8* u, u8* v, i32 pairs) {
    i32 i = 0;
    if (Vec) {
        for (; i + 32 <= pairs; i += 32) {
            const V8x16x2 m0 = vLoad2x8x16(c + 2 * i), m1 = vLoad2x8x16(c + 2 * i + 32);
            vStore8x16(v + i, m0.val[0]);
            vStore8x16(v + i + 16, m1.val[0]);
            vStore8x16(u + i, m0.val[1]);
            vStore8x16(u + i + 16, m1.val[1]);
        }
        for (; i + 16 <= pairs; i += 16) {
            const V8x16x2 m = vLoad2x8x16(c + 2 * i);
            vStore8x16(v + i, m.val[0]);
            vStore8x16(u + i, m.val[1]);
        }
        if (i + 8 <= pairs) {
            const V8x8x2 m = vLoad2x8x8(c + 2 * i);
            vStore8x8(v + i, m.val[0]);
            vStore8x8(u + i, m.val[1]);
            i += 8;
        }
    }
    for (; i < pairs; ++i) {
        v[i] = c[2 * i];
        u[i] = c[2 * i + 1];
    }
}

// Luma of the row pairs: one block copy when both planes hold exactly the
// copied bytes a row.
template <bool Vec> inline void copyLumaRows(const PlaneImage* src, PlaneImage* dst, i32 pairs) {
    const i32 rows = dst->height & ~1, n = 2 * pairs;
    if (Vec && src->pitch[0] == n && dst->pitch[0] == n) {
        VzMemCpy(dst->plane[0], src->plane[0], i64{n} * rows);
        return;
    }
    for (i32 y = 0; y < rows; ++y)
        copyLuma<Vec>(cvtRow(src->plane[0], src->pitch[0], y),
                      cvtRow(dst->plane[0], dst->pitch[0], y), n);
}

// Chroma rows of pairs and of U and V with no bytes between them: their rows
// go as one.
inline bool tightChroma(i32 pairPitch, i32 uPitch, i32 vPitch, i32 pairs, i32 rows) {
    return pairPitch == 2 * pairs && uPitch == pairs && vPitch == pairs &&
           i64{pairs} * rows <= INT32_MAX;
}

template <bool Vec> i32 cvt0601To0802(const PlaneImage* src, PlaneImage* dst) {
    const int r = check420Pair(src, dst, 0x601, 0x802);
    if (r != 0) return r;
    const i32 pairs = dst->width / 2, rows = dst->height / 2;
    copyLumaRows<Vec>(src, dst, pairs);
    if (Vec && tightChroma(dst->pitch[1], src->pitch[1], src->pitch[2], pairs, rows)) {
        mergeChroma<Vec>(src->plane[1], src->plane[2], dst->plane[1], pairs * rows);
        return 0;
    }
    for (i32 y = 0; y < dst->height - 1; y += 2) {
        mergeChroma<Vec>(cvtRow(src->plane[1], src->pitch[1], y / 2),
                         cvtRow(src->plane[2], src->pitch[2], y / 2),
                         cvtRow(dst->plane[1], dst->pitch[1], y / 2), pairs);
    }
    return 0;
}

template <bool Vec> i32 cvt0802To0601(const PlaneImage* src, PlaneImage* dst) {
    const int r = check420Pair(src, dst, 0x802, 0x601);
    if (r != 0) return r;
    const i32 pairs = dst->width / 2, rows = dst->height / 2;
    copyLumaRows<Vec>(src, dst, pairs);
    if (Vec && tightChroma(src->pitch[1], dst->pitch[1], dst->pitch[2], pairs, rows)) {
        splitChroma<Vec>(src->plane[1], dst->plane[1], dst->plane[2], pairs * rows);
        return 0;
    }
    for (i32 y = 0; y < dst->height - 1; y += 2) {
        splitChroma<Vec>(cvtRow(src->plane[1], src->pitch[1], y / 2),
                         cvtRow(dst->plane[1], dst->pitch[1], y / 2),
                         cvtRow(dst->plane[2], dst->pitch[2], y / 2), pairs);
    }
    return 0;
}

}  // namespace

i32 imgPacked422ToSemiPlanar(const u8* src, u8* dst, i32 width, i32 height, i32 srcPitch) {
    return rawPacked422ToSemi<true>(src, dst, width, height, srcPitch);
}
i32 imgCvt_0501_0802(const PlaneImage* src, PlaneImage* dst) {
    return cvt0501To0802<true>(src, dst);
}
i32 imgCvt_0601_0802(const PlaneImage* src, PlaneImage* dst) {
    return cvt0601To0802<true>(src, dst);
}
i32 imgCvt_0802_0601(const PlaneImage* src, PlaneImage* dst) {
    return cvt0802To0601<true>(src, dst);
}

i32 imgCvtBand_0601_0802(const ImageBandTask* task) {
    PlaneImage s, d;
    const int r = cvtBandRecords(task, &s, &d);
    return r != 0 ? r : imgCvt_0601_0802(&s, &d);
}
i32 imgCvtBand_0802_0601(const ImageBandTask* task) {
    PlaneImage s, d;
    const int r = cvtBandRecords(task, &s, &d);
    return r != 0 ? r : imgCvt_0802_0601(&s, &d);
}

i32 imgPacked422ToSemiPlanar_ref(const u8* src, u8* dst, i32 width, i32 height, i32 srcPitch) {
    return rawPacked422ToSemi<false>(src, dst, width, height, srcPitch);
}
i32 imgCvt_0501_0802_ref(const PlaneImage* src, PlaneImage* dst) {
    return cvt0501To0802<false>(src, dst);
}
i32 imgCvt_0601_0802_ref(const PlaneImage* src, PlaneImage* dst) {
    return cvt0601To0802<false>(src, dst);
}
i32 imgCvt_0802_0601_ref(const PlaneImage* src, PlaneImage* dst) {
    return cvt0802To0601<false>(src, dst);
}
