// Between YUV layouts: packed 4:2:2, three-plane 4:2:0 / 4:4:0 / 4:2:2 /
// 4:4:4, two-plane 4:2:0 and 4:2:2 and the per-pixel Y,U,V layout. No colour
// arithmetic: each destination chroma sample is the source chroma at the
// top-left pixel of its pair or block. Whole pixel pairs only, and whole row
// pairs where a side is 4:2:0; chroma rows are addressed by their own pitch.
#include "cvt_internal.h"
#include "cvt_ref.h"
#include "cvt_rows.h"

using namespace pln;
using namespace cvtrows;

namespace {

// Rewrites an image from one YUV layout to another by moving bytes, one row or row pair at a time.
// A kernel first validates its arguments and returns a nonzero code before it touches a row, then
// walks the image and hands row pointers and a pair count to the row helpers. Those pointers come
// from srow and drow, which apply the plane's own pitch, so chroma row y / 2 is addressed
// independently of luma row y. The raw kernels take bare buffers instead and derive plane
// positions from width and height. Vec selects the vector or scalar body, and the macros near the
// end export both as a kernel and its _ref twin.
inline const u8* srow(const PlaneImage* s, int p, i32 r) {
    return cvtRow(s->plane[p], s->pitch[p], r);
}
inline u8* drow(PlaneImage* d, int p, i32 r) { return cvtRow(d->plane[p], d->pitch[p], r); }

// Luma of both rows of a row pair.
template <bool Vec> inline void copyLumaPair(const PlaneImage* s, PlaneImage* d, i32 y, i32 n) {
    // Rows y and y + 1 must both exist, which the callers' loop condition y + 1 < height ensures.
    // n is a byte count, passed as twice the pair count, so an odd last column is not copied.
    copyBytes<Vec>(srow(s, 0, y), drow(d, 0, y), n);
    copyBytes<Vec>(srow(s, 0, y + 1), drow(d, 0, y + 1), n);
}

// ---- packed 4:2:2 sources

template <bool Vec> i32 cvt0501To0601(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0, 0x601, 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    // Stepping by two with y + 1 < height visits complete row pairs only: height 5 gives y = 0 and
    // 2, and row 4 of the destination stays as it was.
    for (i32 y = 0; y + 1 < d->height; y += 2) {
        unpackRow<Vec, false>(srow(s, 0, y), drow(d, 0, y), drow(d, 1, y / 2), drow(d, 2, y / 2),
                              g);
        // Null chroma pointers make the odd row deliver luma only. Its chroma has no place in a
        // 4:2:0 destination, where chroma row y / 2 was already filled from the even row.
        unpackRow<Vec, false>(srow(s, 0, y + 1), drow(d, 0, y + 1), nullptr, nullptr, g);
    }
    return 0;
}

template <bool Vec> i32 cvt0501To0801(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x501, 0x801, 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    for (i32 y = 0; y + 1 < d->height; y += 2) {
        // The true argument selects interleaved output, so U and V both go to plane 1 and the
        // second chroma pointer is null in both calls.
        unpackRow<Vec, true>(srow(s, 0, y), drow(d, 0, y), drow(d, 1, y / 2), nullptr, g);
        unpackRow<Vec, true>(srow(s, 0, y + 1), drow(d, 0, y + 1), nullptr, nullptr, g);
    }
    return 0;
}

template <bool Vec> i32 rawPackedToPlanar(const u8* src, u8* dst, i32 width, i32 height) {
    if (!src || !dst) return -1;
    if (width < 2 || height < 2) return -2;
    // The product is widened to 64 bits before multiplying, because width * height can exceed the
    // i32 range even when both factors fit.
    const i64 area = i64{width} * height;
    u8* u = dst + area;
    // The planes are contiguous in dst: a 4 x 4 image has luma at 0..15, U from 16 and V from 16 +
    // 16 / 4 = 20, ending at 24.
    u8* v = u + area / 4;
    const i32 g = width / 2;
    for (i32 y = 0; y + 1 < height; y += 2) {
        // A packed row takes two bytes a pixel with no padding, so row y starts at 2 * width * y.
        // Luma rows are width bytes apart and chroma rows g bytes apart.
        const u8* s0 = src + i64{2} * width * y;
        unpackRow<Vec, false>(s0, dst + i64{width} * y, u + i64{g} * (y / 2), v + i64{g} * (y / 2),
                              g);
        unpackRow<Vec, false>(s0 + 2 * width, dst + i64{width} * (y + 1), nullptr, nullptr, g);
    }
    return 0;
}

// Odd bytes of each packed row stay in their order (U, V pairs).
template <bool Vec> i32 rawPackedToSemiUV(const u8* src, u8* dst, i32 width, i32 height) {
    if (!src || !dst) return -1;
    if (width < 2 || height < 2) return -2;
    // The chroma plane directly follows width * height luma bytes, and its rows are also width
    // bytes apart.
    u8* c = dst + i64{width} * height;
    for (i32 y = 0; y < height; ++y) {
        const u8* s = src + i64{2} * width * y;
        u8* l = dst + i64{width} * y;
        // Chroma is taken from an even row that has a partner below it. With height 5, rows 0 and
        // 2 fill chroma rows 0 and 1, while row 4 gets a null cr and writes luma only.
        u8* cr = ((y & 1) == 0 && y + 1 < height) ? c + i64{width} * (y / 2) : nullptr;
        i32 x = 0;
        if (Vec) {
            // A step reads 32 source bytes and writes 16, so x + 16 <= width keeps it within the
            // row: the last byte read is at most 2 * width - 1. De-interleaving puts the luma
            // bytes in val[0] and the chroma bytes, still in U, V order, in val[1].
            for (; x + 16 <= width; x += 16) {
                const V8x16x2 t = vLoad2x8x16(s + 2 * x);
                vStore8x16(l + x, t.val[0]);
                if (cr) vStore8x16(cr + x, t.val[1]);
            }
        }
        for (; x < width; ++x) {
            l[x] = s[2 * x];
            // The source runs Y0 U Y1 V, so x = 0 copies byte 1 (U) and x = 1 copies byte 3 (V).
            // No swap is needed to form U, V pairs.
            if (cr) cr[x] = s[2 * x + 1];
        }
    }
    return 0;
}

// ---- three-plane 4:2:0 and two-plane sources

template <bool Vec> i32 cvt0601To0501(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x601, 0x501, 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    // Both rows of a pair read chroma row y / 2, so vertical upsampling is plain repetition: rows
    // 2 and 3 both carry chroma row 1.
    for (i32 y = 0; y + 1 < d->height; y += 2)
        for (i32 k = 0; k < 2; ++k)
            packRow<Vec, PS_PLANES1>(srow(s, 0, y + k), srow(s, 1, y / 2), srow(s, 2, y / 2),
                                     drow(d, 0, y + k), g);
    return 0;
}

template <bool Vec> i32 cvt0801To0601(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x801, 0x601, 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    for (i32 y = 0; y + 1 < d->height; y += 2) {
        // The luma length is 2 * g rather than the width, so it covers exactly the pixels whose
        // chroma is converted.
        copyLumaPair<Vec>(s, d, y, 2 * g);
        pairsToPlanes<Vec>(srow(s, 1, y / 2), drow(d, 1, y / 2), drow(d, 2, y / 2), g);
    }
    return 0;
}

template <bool Vec> i32 cvt0801To0802(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x801, 0x802, 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    for (i32 y = 0; y + 1 < d->height; y += 2) {
        copyLumaPair<Vec>(s, d, y, 2 * g);
        // The true argument asks for the two bytes of a pair to be exchanged, turning U, V into V,
        // U. Luma is the same in both layouts.
        pairsToPairs<Vec, true>(srow(s, 1, y / 2), drow(d, 1, y / 2), g);
    }
    return 0;
}

// Two-plane 4:2:0 to packed: every row; an odd last row takes the last chroma
// row that the source holds.
template <bool Vec, PackSrc P> i32 semiToPacked(const PlaneImage* s, PlaneImage* d, u32 sc) {
    const int rc = cvtCheck(s, d, sc, 0x501, 2, 2);
    if (rc != 0) return rc;
    // lastRow is the index of the last complete chroma row and comes from the source's height. The
    // minimum height of 2 passed to the check keeps it from being negative.
    const i32 g = d->width / 2, lastRow = s->height / 2 - 1;
    for (i32 y = 0; y < d->height; ++y) {
        // The clamp matters only for an odd height: with 5 rows lastRow is 1, so row 4 would ask
        // for chroma row 2 and is given row 1 instead. Even heights never reach past lastRow.
        const i32 cy = y / 2 < lastRow ? y / 2 : lastRow;
        packRow<Vec, P>(srow(s, 0, y), srow(s, 1, cy), nullptr, drow(d, 0, y), g);
    }
    return 0;
}

// 0x401 (Y, U, V a pixel) to two-plane V,U 4:2:0.
template <bool Vec> i32 cvt0401To0802(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x401, 0x802, 2, 2);
    if (rc != 0) return rc;
    // Clearing the low bit drops an odd last column, since a chroma pair written for it would need
    // a second byte beyond the even width.
    const i32 n = d->width & ~1;
    for (i32 y = 0; y + 1 < d->height; y += 2) {
        for (i32 k = 0; k < 2; ++k) {
            const u8* r = srow(s, 0, y + k);
            u8* l = drow(d, 0, y + k);
            // Only the upper row of the pair supplies chroma. A null c turns off the chroma writes
            // for the lower row in both the vector and the scalar loop.
            u8* c = k == 0 ? drow(d, 1, y / 2) : nullptr;
            i32 x = 0;
            if (Vec) {
                for (; x + 16 <= n; x += 16) {
                    const V8x16x3 t = vLoad3x8x16(r + 3 * x);
                    vStore8x16(l + x, t.val[0]);
                    // The continue still runs x += 16, so on the lower row the loop advances
                    // normally after storing luma.
                    if (!c) continue;
                    V8x8x2 p;
                    // Unzipping a vector with itself gathers its even-indexed bytes in the low
                    // half, giving the chroma of pixels 0, 2, 4 and so on. Component 2 (V) goes
                    // first and component 1 (U) second, as 0x802 stores them.
                    p.val[0] = vLow8x16(vUnzip8x16(t.val[2], t.val[2]).val[0]);
                    p.val[1] = vLow8x16(vUnzip8x16(t.val[1], t.val[1]).val[0]);
                    vStore2x8x8(c + x, p);
                }
            }
            for (; x < n; ++x) {
                l[x] = r[3 * x];
                // Only even x writes chroma, and it writes both bytes of the pair: x = 6 fills
                // c[6] with V and c[7] with U from pixel 6. Pixel 7's chroma is dropped.
                if (c && (x & 1) == 0) {
                    c[x] = r[3 * x + 2];
                    c[x + 1] = r[3 * x + 1];
                }
            }
        }
    }
    return 0;
}

template <bool Vec> i32 cvt0802To0401(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x802, 0x401, 2, 2);
    if (rc != 0) return rc;
    const i32 n = d->width & ~1;
    for (i32 y = 0; y + 1 < d->height; y += 2) {
        // The chroma row is fetched once, outside the k loop, because both luma rows of the pair
        // use it.
        const u8* c = srow(s, 1, y / 2);
        for (i32 k = 0; k < 2; ++k) {
            const u8* l = srow(s, 0, y + k);
            u8* o = drow(d, 0, y + k);
            i32 x = 0;
            if (Vec) {
                for (; x + 16 <= n; x += 16) {
                    // Eight V, U pairs cover 16 pixels. Zipping a vector with itself then repeats
                    // each sample, a b c becoming a a b b c c, so both pixels of a pair get the
                    // same chroma.
                    const V8x8x2 p = vLoad2x8x8(c + x);
                    V8x16x3 t;
                    t.val[0] = vLoad8x16(l + x);
                    t.val[1] = vZip8x16(vCombine8x8(p.val[1], p.val[1]),
                                        vCombine8x8(p.val[1], p.val[1]))
                                   .val[0];
                    t.val[2] = vZip8x16(vCombine8x8(p.val[0], p.val[0]),
                                        vCombine8x8(p.val[0], p.val[0]))
                                   .val[0];
                    vStore3x8x16(o + 3 * x, t);
                }
            }
            for (; x < n; ++x) {
                o[3 * x] = l[x];
                // x & ~1 finds the start of the pixel's pair: x = 4 and x = 5 both read V from
                // c[4] and U from c[5]. The vector loop's step of 16 leaves x even here, so no
                // pair is split between the loops.
                o[3 * x + 1] = c[(x & ~1) + 1];
                o[3 * x + 2] = c[x & ~1];
            }
        }
    }
    return 0;
}

// ---- 4:4:0 (0x602), 4:2:2 (0x603) and 4:4:4 (0x604) three-plane sources

enum DstKind { TO_0501, TO_0601, TO_0801, TO_0802, TO_0803 };

// Full-width chroma rows (0x602's row k, or 0x604's even row) into the
// destination's chroma of row pair (y, y + 1).
template <bool Vec, DstKind D>
inline void fullChromaPair(const PlaneImage* s, PlaneImage* d, i32 y, const u8* u, const u8* v,
                           i32 g) {
    // u and v hold one sample a pixel, so the step of 2 in the helpers keeps the left pixel's
    // sample of each pair. D is a template argument, so the choice is fixed for each
    // instantiation.
    switch (D) {
    case TO_0501:
        for (i32 k = 0; k < 2; ++k)
            packRow<Vec, PS_PLANES2>(srow(s, 0, y + k), u, v, drow(d, 0, y + k), g);
        // Returns instead of breaking because packRow has already placed the luma among the
        // chroma. Reaching copyLumaPair would overwrite the start of the packed rows with bare
        // luma.
        return;
    case TO_0601: planesToPlanes<Vec, 2>(u, v, drow(d, 1, y / 2), drow(d, 2, y / 2), g); break;
    case TO_0801: planesToPairs<Vec, 2>(u, v, drow(d, 1, y / 2), g); break;
    // Passing v before u is what produces the V, U order; the helper itself is the same as for
    // 0x801.
    case TO_0802: planesToPairs<Vec, 2>(v, u, drow(d, 1, y / 2), g); break;
    case TO_0803:
        // 0x803 has a chroma row for every image row, so the one source row is written twice, at y
        // and y + 1 rather than y / 2.
        planesToPairs<Vec, 2>(u, v, drow(d, 1, y), g);
        planesToPairs<Vec, 2>(u, v, drow(d, 1, y + 1), g);
        break;
    }
    copyLumaPair<Vec>(s, d, y, 2 * g);
}

// Gives the layout code that the check expects for a destination kind. The last arm is the
// fallback, so a new DstKind without its own arm would be checked as 0x803.
constexpr u32 dstCode(DstKind d) {
    return d == TO_0501   ? 0x501
           : d == TO_0601 ? 0x601
           : d == TO_0801 ? 0x801
           : d == TO_0802 ? 0x802
                          : 0x803;
}

// The source holds one full-width chroma row for each row pair, hence row y / 2 for both planes.
// The destination's needs are left entirely to fullChromaPair.
template <bool Vec, DstKind D> i32 from0602(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x602, dstCode(D), 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    for (i32 y = 0; y + 1 < d->height; y += 2)
        fullChromaPair<Vec, D>(s, d, y, srow(s, 1, y / 2), srow(s, 2, y / 2), g);
    return 0;
}

template <bool Vec, DstKind D> i32 from0604(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x604, dstCode(D), 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    // Handled apart because both layouts have chroma on every row. fullChromaPair would repeat the
    // even row's chroma on the odd row and lose the odd row's own; this loop also converts an odd
    // last row.
    if (D == TO_0803) {
        for (i32 y = 0; y < d->height; ++y) {
            copyBytes<Vec>(srow(s, 0, y), drow(d, 0, y), 2 * g);
            planesToPairs<Vec, 2>(srow(s, 1, y), srow(s, 2, y), drow(d, 1, y), g);
        }
        return 0;
    }
    // Source chroma is indexed by y, not y / 2, since 0x604 has a chroma row for each image row. y
    // is even here, so the odd rows' chroma is skipped.
    for (i32 y = 0; y + 1 < d->height; y += 2)
        fullChromaPair<Vec, D>(s, d, y, srow(s, 1, y), srow(s, 2, y), g);
    return 0;
}

// 0x603: half-width chroma on every row. 4:2:0 destinations take the even
// rows' chroma (whole row pairs); 0x501 and 0x803 every row's.
template <bool Vec, DstKind D> i32 from0603(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x603, dstCode(D), 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    const bool half = D == TO_0601 || D == TO_0801 || D == TO_0802;
    // Rounding down for 4:2:0 destinations keeps the even-row branch below from starting a pair it
    // cannot finish: height 5 gives 4 rows and chroma rows 0 and 1. Without it, row 4 would write
    // chroma row 2.
    const i32 rows = half ? (d->height & ~1) : d->height;
    for (i32 y = 0; y < rows; ++y) {
        const u8* u = srow(s, 1, y);
        const u8* v = srow(s, 2, y);
        if (D == TO_0501) {
            packRow<Vec, PS_PLANES1>(srow(s, 0, y), u, v, drow(d, 0, y), g);
            // Skips the luma copy below, since packRow has written luma and chroma together.
            continue;
        }
        copyBytes<Vec>(srow(s, 0, y), drow(d, 0, y), 2 * g);
        if (D == TO_0803) {
            // The step is 1 because these chroma rows are already half width: pair i takes u[i]
            // and v[i].
            planesToPairs<Vec, 1>(u, v, drow(d, 1, y), g);
        } else if ((y & 1) == 0) {
            if (D == TO_0601) planesToPlanes<Vec, 1>(u, v, drow(d, 1, y / 2), drow(d, 2, y / 2), g);
            if (D == TO_0801) planesToPairs<Vec, 1>(u, v, drow(d, 1, y / 2), g);
            if (D == TO_0802) planesToPairs<Vec, 1>(v, u, drow(d, 1, y / 2), g);
        }
    }
    return 0;
}

// 0x605 (plane 1 V, plane 2 U) to two-plane V,U.
template <bool Vec> i32 cvt0605To0802(const PlaneImage* s, PlaneImage* d) {
    const int rc = cvtCheck(s, d, 0x605, 0x802, 2, 2);
    if (rc != 0) return rc;
    const i32 g = d->width / 2;
    for (i32 y = 0; y + 1 < d->height; y += 2) {
        copyLumaPair<Vec>(s, d, y, 2 * g);
        // Planes 1 and 2 are passed in stored order. As plane 1 is V, the pairs come out V first
        // without a swap.
        planesToPairs<Vec, 1>(srow(s, 1, y / 2), srow(s, 2, y / 2), drow(d, 1, y / 2), g);
    }
    return 0;
}

template <bool Vec> i32 rawPlanarToSemiUV(const u8* src, u8* dst, i64 width, i64 height) {
    if (!src || !dst) return -1;
    // The dimensions are 64-bit, but the row helpers take i32 counts, so a width above INT32_MAX
    // is refused before cw is narrowed to g.
    if (width < 2 || height < 2 || width > INT32_MAX) return -2;
    const i64 area = width * height, cw = width / 2;
    const u8* u = src + area;
    // The source chroma planes are tightly packed with cw bytes a row and height / 2 rows. For 6 x
    // 4, U starts at 24 and V at 24 + 3 * 2 = 30.
    const u8* v = u + cw * (height / 2);
    u8* c = dst + area;
    const i32 g = static_cast<i32>(cw);
    for (i64 y = 0; y < height; ++y) {
        copyBytes<Vec>(src + width * y, dst + width * y, 2 * g);
        // Destination chroma rows are width bytes apart although only 2 * g bytes are filled, so
        // an odd width leaves the last byte of each row unwritten. An odd last row has its luma
        // copied but adds no chroma row.
        if ((y & 1) == 0 && y + 1 < height)
            planesToPairs<Vec, 1>(u + cw * (y / 2), v + cw * (y / 2), c + width * (y / 2), g);
    }
    return 0;
}

}  // namespace

// FN names a function template: it cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LAYOUT(S, D, FN) \
    i32 imgCvt_##S##_##D(const PlaneImage* s, PlaneImage* d) { return FN<true>(s, d); } \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* s, PlaneImage* d) { return FN<false>(s, d); }
// K picks the destination kind, and through dstCode the code that is checked. S and D only build
// the function names, so a table entry must keep D and K in step by hand.
#define LAYOUT_K(S, D, FN, K) \
    i32 imgCvt_##S##_##D(const PlaneImage* s, PlaneImage* d) { return FN<true, K>(s, d); } \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* s, PlaneImage* d) { return FN<false, K>(s, d); }
// NOLINTEND(bugprone-macro-parentheses)

LAYOUT(0501, 0601, cvt0501To0601)
LAYOUT(0501, 0801, cvt0501To0801)
LAYOUT(0601, 0501, cvt0601To0501)
LAYOUT(0801, 0601, cvt0801To0601)
LAYOUT(0801, 0802, cvt0801To0802)
LAYOUT(0401, 0802, cvt0401To0802)
LAYOUT(0802, 0401, cvt0802To0401)
LAYOUT(0605, 0802, cvt0605To0802)
LAYOUT_K(0602, 0501, from0602, TO_0501)
LAYOUT_K(0602, 0601, from0602, TO_0601)
LAYOUT_K(0602, 0801, from0602, TO_0801)
LAYOUT_K(0602, 0802, from0602, TO_0802)
LAYOUT_K(0602, 0803, from0602, TO_0803)
LAYOUT_K(0603, 0501, from0603, TO_0501)
LAYOUT_K(0603, 0601, from0603, TO_0601)
LAYOUT_K(0603, 0801, from0603, TO_0801)
LAYOUT_K(0603, 0802, from0603, TO_0802)
LAYOUT_K(0603, 0803, from0603, TO_0803)
LAYOUT_K(0604, 0501, from0604, TO_0501)
LAYOUT_K(0604, 0601, from0604, TO_0601)
LAYOUT_K(0604, 0801, from0604, TO_0801)
LAYOUT_K(0604, 0802, from0604, TO_0802)
LAYOUT_K(0604, 0803, from0604, TO_0803)

i32 imgCvt_0801_0501(const PlaneImage* s, PlaneImage* d) {
    // The pair order and the layout code are separate arguments and must agree: PS_PAIRS_UV with
    // 0x801, PS_PAIRS_VU with 0x802.
    return semiToPacked<true, PS_PAIRS_UV>(s, d, 0x801);
}
i32 imgCvt_0802_0501(const PlaneImage* s, PlaneImage* d) {
    return semiToPacked<true, PS_PAIRS_VU>(s, d, 0x802);
}
i32 imgCvt_0801_0501_ref(const PlaneImage* s, PlaneImage* d) {
    return semiToPacked<false, PS_PAIRS_UV>(s, d, 0x801);
}
i32 imgCvt_0802_0501_ref(const PlaneImage* s, PlaneImage* d) {
    return semiToPacked<false, PS_PAIRS_VU>(s, d, 0x802);
}

i32 imgPacked422ToPlanar(const u8* s, u8* d, i32 w, i32 h) {
    return rawPackedToPlanar<true>(s, d, w, h);
}
i32 imgPacked422ToPlanar_ref(const u8* s, u8* d, i32 w, i32 h) {
    return rawPackedToPlanar<false>(s, d, w, h);
}
i32 imgPacked422ToSemiPlanarUV(const u8* s, u8* d, i32 w, i32 h) {
    return rawPackedToSemiUV<true>(s, d, w, h);
}
i32 imgPacked422ToSemiPlanarUV_ref(const u8* s, u8* d, i32 w, i32 h) {
    return rawPackedToSemiUV<false>(s, d, w, h);
}
i32 imgPlanarToSemiPlanarUV(const u8* s, u8* d, i64 w, i64 h) {
    return rawPlanarToSemiUV<true>(s, d, w, h);
}
i32 imgPlanarToSemiPlanarUV_ref(const u8* s, u8* d, i64 w, i64 h) {
    return rawPlanarToSemiUV<false>(s, d, w, h);
}

PLN_CVT_BAND(0601, 0501)
PLN_CVT_BAND(0801, 0601)
PLN_CVT_BAND(0602, 0501)
PLN_CVT_BAND(0602, 0601)
PLN_CVT_BAND(0602, 0801)
PLN_CVT_BAND(0602, 0802)
PLN_CVT_BAND(0602, 0803)
PLN_CVT_BAND(0603, 0501)
PLN_CVT_BAND(0603, 0601)
PLN_CVT_BAND(0603, 0801)
PLN_CVT_BAND(0603, 0802)
PLN_CVT_BAND(0603, 0803)
PLN_CVT_BAND(0604, 0501)
PLN_CVT_BAND(0604, 0601)
PLN_CVT_BAND(0604, 0801)
PLN_CVT_BAND(0604, 0802)
PLN_CVT_BAND(0604, 0803)
