// Position mappings and the two-row cache shared by the resizer families.
#pragma once

#include <utility>

#include "imgconvert/imgresize.h"
#include "numeric.h"
#include "pln_types.h"

namespace resize_detail {

// Q16 positions are i32: source extents must lie in 2..32767.
constexpr i32 kQ16MaxExtent = 32767;
// u16 column tables index sources of up to 65536 samples.
constexpr i32 kTableMaxExtent = 65536;

// Corner-aligned fixed-point mapping over a source extent n and destination
// extent m, with `bits` fraction bits (16, or 8 in one resizer). A position at
// or past sample n - 1 is replaced by n - 2, so column n - 2 is taken whole.
struct FixedMap {
    i64 step;
    i64 pos;
    i64 last;  // (n - 1) << bits
    i64 back;  // (n - 2) << bits
    int bits;
};

inline void fixedInit(FixedMap* m, i32 n, i32 dstExtent, int bits = 16) {
    m->step = (i64{n} << bits) / dstExtent;
    m->pos = 0;
    m->last = (i64{n} - 1) << bits;
    m->back = (i64{n} - 2) << bits;
    m->bits = bits;
}

// Next position: sample s, its weight wL (1..2^bits) and the position used.
inline void fixedNext(FixedMap* m, i32* s, i32* wL, i32* posUsed) {
    if (m->pos >= m->last) m->pos = m->back;
    const i32 pos = static_cast<i32>(m->pos);
    *s = pos >> m->bits;
    const i64 one = i64{1} << m->bits;
    *wL = static_cast<i32>((((i64{*s} + 1) * one - pos) << 16 >> m->bits) >> 8);
    *posUsed = pos;
    m->pos += m->step;
}

// Centre-aligned single-precision mapping of destination index x over a
// source extent n and destination extent m: left and right samples and the
// weight of the right one, |s - i0| * 256 truncated.
inline void floatMapWide(i32 x, i32 n, i32 m, i32* i0, i32* i1, u16* w) {
    const float q = static_cast<float>(n) / static_cast<float>(m);
    const float t = (static_cast<float>(x) + 0.5f) * q;
    const float s = t - 0.5f;
    i32 a = s < 0.0f ? 0 : pln::cvtF32ToI32(s);
    const i32 b = t + 0.5f > static_cast<float>(n - 1) ? n - 1 : pln::cvtF32ToI32(t + 0.5f);
    // Rounding of very tall extents must not carry a sample past the last one.
    if (a > n - 1) a = n - 1;
    const float f = s - static_cast<float>(a);
    u32 wt = pln::cvtF32ToU32(f * 256.0f);
    if (wt == 0) wt = pln::cvtF32ToU32(-f * 256.0f);
    *i0 = a;
    *i1 = b;
    *w = static_cast<u16>(wt);
}

// Column tables keep u16 indices (widths up to kTableMaxExtent).
inline void floatMap(i32 x, i32 n, i32 m, u16* i0, u16* i1, u16* w) {
    i32 a, b;
    floatMapWide(x, n, m, &a, &b, w);
    *i0 = static_cast<u16>(a);
    *i1 = static_cast<u16>(b);
}

// Source rows (y0, y1) held in a and b; -1 for none.
struct RowCache {
    i32 y0, y1;
    u16* a;
    u16* b;
};

// Brings rows y0 and y1 into the cache: both kept, y1 built into the buffer
// of the old y0 when y0 was the old y1, or both built.
template <typename Interp, typename Interp2>
void cacheRows(RowCache* c, i32 y0, i32 y1, Interp interp, Interp2 interp2) {
    if (y0 == c->y0 && y1 == c->y1) return;
    if (y0 == c->y1) {
        interp(y1, c->a);
        std::swap(c->a, c->b);
    } else {
        interp2(y0, y1, c->a, c->b);
    }
    c->y0 = y0;
    c->y1 = y1;
}

// Columns [*first, *end) whose right sample is the next one, served by
// two-byte loads; the columns before and after take the general kernel.
inline void pairSpan(const u16* i0, const u16* i1, i32 dstW, i32* first, i32* end) {
    i32 a = 0, b = dstW;
    while (a < b && i1[a] != i0[a] + 1) ++a;
    while (b > a && i1[b - 1] != i0[b - 1] + 1) --b;
    for (i32 x = a; x < b; ++x) {
        if (i1[x] != i0[x] + 1) {
            a = b = 0;
            break;
        }
    }
    *first = a;
    *end = b;
}

// Horizontal pass of one row (or two rows) over the general kernel outside
// [pairFirst, pairEnd) and two-byte loads inside it.
struct RowPlan {
    const u16* i0;
    const u16* i1;
    const u16* w;
    i32 width;
    i32 pairFirst, pairEnd;
};

template <typename General>
void interpRows(const RowPlan& p, const u8* sa, const u8* sb, u16* a, u16* b, General general) {
    general(sa, a, 0, p.pairFirst);
    if (sb) general(sb, b, 0, p.pairFirst);
    const i32 n = p.pairEnd - p.pairFirst, f = p.pairFirst;
    if (sb) {
        resizeRowPairs2(sa, sb, a + f, b + f, n, p.i0 + f, p.w + f);
    } else {
        resizeRowPairs(sa, a + f, n, p.i0 + f, p.w + f);
    }
    general(sa, a, p.pairEnd, p.width);
    if (sb) general(sb, b, p.pairEnd, p.width);
}

inline const u8* rowAt(const u8* plane, i32 pitch, i64 row) { return plane + row * pitch; }
inline u8* rowAt(u8* plane, i32 pitch, i64 row) { return plane + row * pitch; }

// Record checks of the two-plane members: planes 0 and 1 present.
inline bool twoPlanes(const PlaneImage* img) { return img && img->plane[0] && img->plane[1]; }

}  // namespace resize_detail
