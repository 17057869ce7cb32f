// Colour to colour: 5-6-5 words from three-byte colour, A,R,G,B from
// three-byte colour, the three-byte reversal (record and raw forms) and
// R,G,B,A to B,G,R. Vector body of 16 pixels, scalar tail pixel by pixel.
#include "cvt_internal.h"
#include "cvt_ref.h"
#include "simd.h"

using namespace pln;

namespace {

// In the two 5-6-5 operations the name tells which colour takes bits 15..11.
enum Op { OP_565_BLUE_HIGH, OP_565_RED_HIGH, OP_ARGB, OP_REVERSE, OP_DROP_ALPHA };

constexpr int srcBytes(Op o) { return o == OP_DROP_ALPHA ? 4 : 3; }
constexpr int dstBytes(Op o) {
    return o == OP_ARGB ? 4 : (o == OP_REVERSE || o == OP_DROP_ALPHA) ? 3 : 2;
}

// redFirst: the source's byte 0 is red (0x204); otherwise blue (0x201).
template <Op O> inline void pixel(const u8* s, u8* d, bool redFirst) {
    // Both flags of order are settled here, so the branches below work on named colours. The last
    // branch ignores them and moves bytes by position.
    const int r = redFirst ? s[0] : s[2], g = s[1], b = redFirst ? s[2] : s[0];
    if (O == OP_565_BLUE_HIGH || O == OP_565_RED_HIGH) {
        const int hi = O == OP_565_BLUE_HIGH ? b : r, lo = O == OP_565_BLUE_HIGH ? r : b;
        // The low bits are cut off, not rounded. With blue high, r = 255, g = 128, b = 64 gives 8
        // << 11 | 32 << 5 | 31 = 0x441F, stored as 0x1F, 0x44.
        const int word = ((hi >> 3) << 11) | ((g >> 2) << 5) | (lo >> 3);
        d[0] = static_cast<u8>(word & 0xFF);
        d[1] = static_cast<u8>(word >> 8);
    } else if (O == OP_ARGB) {
        d[0] = 255;
        d[1] = static_cast<u8>(r);
        d[2] = static_cast<u8>(g);
        d[3] = static_cast<u8>(b);
    } else {
        // Reversal and four to three bytes: bytes (2, 1, 0).
        const u8 b0 = s[0], b2 = s[2];
        // Bytes 0 and 2 were both read before the first store, so d may be s itself.
        d[0] = b2;
        d[1] = s[1];
        d[2] = b0;
    }
}

// Eight pixels by the same rule as pixel(). The right shift comes first, so that the dropped bits
// cannot reach the neighbouring field.
inline V16x8 word565(V8x8 hi, V8x8 g, V8x8 lo) {
    const V16x8 h = vShl16x8<11>(vShr16x8<3>(vWiden8x8(hi)));
    const V16x8 m = vShl16x8<5>(vShr16x8<2>(vWiden8x8(g)));
    return vOr16x8(vOr16x8(h, m), vShr16x8<3>(vWiden8x8(lo)));
}

// Sixteen pixels split into one register per channel, then stored in the new order. It must give
// the same bytes as pixel(), because row() switches between the two within a row.
template <Op O> inline void group(const u8* s, u8* d, bool redFirst) {
    V8x16 c0, c1, c2;
    if (srcBytes(O) == 4) {
        const V8x16x4 t = vLoad4x8x16(s);
        c0 = t.val[0];
        c1 = t.val[1];
        c2 = t.val[2];
    } else {
        const V8x16x3 t = vLoad3x8x16(s);
        c0 = t.val[0];
        c1 = t.val[1];
        c2 = t.val[2];
    }
    // These two need no colour names, so they leave before redFirst is looked at; a fourth source
    // channel is simply not stored.
    if (O == OP_REVERSE || O == OP_DROP_ALPHA) {
        V8x16x3 t;
        t.val[0] = c2;
        t.val[1] = c1;
        t.val[2] = c0;
        vStore3x8x16(d, t);
        return;
    }
    const V8x16 r = redFirst ? c0 : c2, b = redFirst ? c2 : c0;
    if (O == OP_ARGB) {
        V8x16x4 t;
        t.val[0] = vDup8x16(255);
        t.val[1] = r;
        t.val[2] = c1;
        t.val[3] = b;
        vStore4x8x16(d, t);
        return;
    }
    const V8x16 hi = O == OP_565_BLUE_HIGH ? b : r, lo = O == OP_565_BLUE_HIGH ? r : b;
    const V16x8 w0 = word565(vLow8x16(hi), vLow8x16(c1), vLow8x16(lo));
    const V16x8 w1 = word565(vHigh8x16(hi), vHigh8x16(c1), vHigh8x16(lo));
    V8x16x2 t;
    // Low bytes and high bytes go into separate registers; the interleaving store then puts each
    // low byte first, as pixel() does.
    t.val[0] = vNarrowPair16x8(w0, w1);
    t.val[1] = vNarrowPair16x8(vShr16x8<8>(w0), vShr16x8<8>(w1));
    vStore2x8x16(d, t);
}

// A group runs only when 16 whole pixels remain, so nothing past the row is touched. For w = 35
// that is two groups and 3 single pixels; without Vec all 35 go one by one.
template <Op O, bool Vec> void row(const u8* s, u8* d, i64 w, bool redFirst) {
    i64 x = 0;
    if (Vec)
        for (; x + 16 <= w; x += 16) group<O>(s + srcBytes(O) * x, d + dstBytes(O) * x, redFirst);
    for (; x < w; ++x) pixel<O>(s + srcBytes(O) * x, d + dstBytes(O) * x, redFirst);
}

// The loop follows the destination's size. cvtCheck refuses a smaller source, while a larger one
// is read from its top left corner.
template <Op O, bool Vec>
i32 convert(const PlaneImage* s, PlaneImage* d, u32 sc, u32 dc, i32 minSize) {
    const int rc = cvtCheck(s, d, sc, dc, minSize, minSize);
    if (rc != 0) return rc;
    const bool redFirst = s->format == 0x204;
    for (i32 y = 0; y < d->height; ++y)
        row<O, Vec>(cvtRow(s->plane[0], s->pitch[0], y), cvtRow(d->plane[0], d->pitch[0], y),
                    d->width, redFirst);
    return 0;
}

// Either three-byte order into the other (or the same) one.
template <bool Vec> i32 reverse24(const PlaneImage* s, PlaneImage* d) {
    // Must precede the format test, which reads both records.
    if (!s || !d) return -1;
    const bool threeBytes = (s->format == 0x201 || s->format == 0x204) &&
                            (d->format == 0x201 || d->format == 0x204);
    if (!threeBytes) return -2;
    // The zero codes skip cvtCheck's format comparison, already made above. Bytes are reversed
    // even when both formats are equal.
    return convert<OP_REVERSE, Vec>(s, d, 0, 0, 1);
}

// Without a pitch the image is one packed run of pixels, so groups may cross row ends: 5 x 4 is
// one group and 4 single pixels.
template <bool Vec> i32 swapRaw(const u8* src, u8* dst, i64 width, i64 height) {
    if (!src || !dst) return -1;
    if (width < 1 || height < 1) return -2;
    row<OP_REVERSE, Vec>(src, dst, width * height, false);
    return 0;
}

}  // namespace

// S and D serve twice, pasted into the function name and, after 0x, as the format code to check.
// Each use defines the vector kernel and its scalar twin.
#define RGB_OP(S, D, OP, MIN) \
    i32 imgCvt_##S##_##D(const PlaneImage* s, PlaneImage* d) { \
        return convert<OP, true>(s, d, 0x##S, 0x##D, MIN); \
    } \
    i32 imgCvt_##S##_##D##_ref(const PlaneImage* s, PlaneImage* d) { \
        return convert<OP, false>(s, d, 0x##S, 0x##D, MIN); \
    }

// The last argument is the smallest width and height accepted: 2 for the 5-6-5 outputs, 1 for the
// others.
RGB_OP(0201, 0101, OP_565_BLUE_HIGH, 2)
RGB_OP(0204, 0101, OP_565_BLUE_HIGH, 2)
RGB_OP(0201, 0105, OP_565_RED_HIGH, 2)
RGB_OP(0204, 0105, OP_565_RED_HIGH, 2)
RGB_OP(0201, 0304, OP_ARGB, 1)
RGB_OP(0204, 0304, OP_ARGB, 1)
RGB_OP(0305, 0201, OP_DROP_ALPHA, 1)

i32 imgCvt_0204_0201(const PlaneImage* s, PlaneImage* d) { return reverse24<true>(s, d); }
i32 imgCvt_0204_0201_ref(const PlaneImage* s, PlaneImage* d) { return reverse24<false>(s, d); }
i32 imgSwapRedBlue24(const u8* src, u8* dst, i64 width, i64 height) {
    return swapRaw<true>(src, dst, width, height);
}
i32 imgSwapRedBlue24_ref(const u8* src, u8* dst, i64 width, i64 height) {
    return swapRaw<false>(src, dst, width, height);
}
