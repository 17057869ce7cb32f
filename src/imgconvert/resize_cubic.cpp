// Bicubic resampler: Q10 cubic convolution weights, a column table of source
// columns and weight indices, four horizontally filtered rows kept while the
// destination rows need them; nearest chroma for the two- and three-plane
// forms.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "imgconvert/imgresize.h"
#include "imgconvert/resize_internal.h"
#include "numeric.h"
#include "simd.h"
#include "vzbase.h"

using namespace resize_detail;

namespace {

// Keys' cubic convolution kernel with a = -0.5.
double keys(double x) {
    const double a = x < 0 ? -x : x;
    // The two cubics meet at zero: the result is 1 at distance 0 and 0 at distances 1 and 2. A
    // position that falls on a sample therefore returns that sample unchanged.
    if (a <= 1) return 1.5 * a * a * a - 2.5 * a * a + 1;
    if (a < 2) return -0.5 * a * a * a + 2.5 * a * a - 4 * a + 2;
    return 0;
}

CubicWeightTable buildWeights() {
    CubicWeightTable t{};
    // Column 0 holds the weight at distance k / 1024, column 1 the weight one sample further out.
    // At k = 512 column 0 is 1024 * 0.5625 = 576. Index 1024 has to exist because a fraction just
    // under 1 rounds up to it in cubicPos, and because the readers mirror the index as 1024 - k.
    for (int k = 0; k <= 1025; ++k) {
        const double x = k / 1024.0;
        t.w[k][0] = pln::cvtF64ToI32(1024 * keys(x) + 0.5);
        t.w[k][1] = pln::cvtF64ToI32(1024 * keys(1 + x) + 0.5);
    }
    return t;
}

// Source position and weight index of destination index i at step q.
void cubicPos(u32 i, float q, i64* s, i64* k) {
    // Positions are corner-aligned, with no half-sample shift, so index 0 maps to source 0. With q
    // = 0.5, index 3 gives p = 1.5, hence sample 1 and weight index 512.
    const float p = static_cast<float>(i) * q;
    *s = pln::cvtF32ToI64(p);
    *k = pln::cvtF32ToI64(std::fmaf(p - static_cast<float>(*s), 1024.0f, 0.5f));
}

// A view of the column table, which lives in the caller's scratch and is not owned here. For x in
// [xStart, xEnd) all four taps lie inside the source row.
struct Columns {
    CubicColumnEntry* entries;
    i32 xStart, xEnd;
};

void buildColumns(u32 srcW, u32 dstW, CubicColumnEntry* entries, Columns* out) {
    const float q = static_cast<float>(srcW) / static_cast<float>(dstW);
    out->entries = entries;
    // dstW doubles as the "not found yet" mark for xStart. Since sx never decreases with x, the
    // first column with sx > 0 and the last with sx + 2 < srcW bound one continuous span. For srcW
    // = 8 and dstW = 16 that span is [2, 12).
    out->xStart = static_cast<i32>(dstW);
    out->xEnd = -1;
    for (u32 x = 0; x < dstW; ++x) {
        cubicPos(x, q, &entries[x].sx, &entries[x].kx);
        if (entries[x].sx > 0 && out->xStart == static_cast<i32>(dstW))
            out->xStart = static_cast<i32>(x);
        if (entries[x].sx + 2 < i64{srcW}) out->xEnd = static_cast<i32>(x) + 1;
    }
}

// Horizontal pass of one source row into Q10 sums.
void filterRow(const u8* s, i64 srcW, i32* out, u32 dstW, i32 xStart, i32 xEnd,
               const CubicColumnEntry* cols) {
    const auto& w = imgCubicWeights()->w;
    // Taps beyond either end repeat the edge pixel.
    auto at = [&](i64 c) { return i32{s[std::min(std::max(c, i64{0}), srcW - 1)]}; };
    // Clipping the bounds also makes the start values of buildColumns, dstW and -1, an empty span,
    // so such a row goes wholly through the clamped reads.
    const i32 lo = std::max(xStart, 0), hi = std::min(xEnd, static_cast<i32>(dstW));
    for (i32 x = 0; x < static_cast<i32>(dstW); ++x) {
        const i64 sx = cols[x].sx, k = cols[x].kx;
        // The taps sit at distances 1024 + k, k, 1024 - k and 2048 - k in 1/1024 sample, so one
        // table serves both sides of the position.
        const i32 w0 = w[k][1], w1 = w[k][0], w2 = w[1024 - k][0], w3 = w[1024 - k][1];
        if (x >= lo && x < hi) {
            const u8* p = s + sx;
            out[x] = w0 * p[-1] + w1 * p[0] + w2 * p[1] + w3 * p[2];
        } else {
            out[x] = w0 * at(sx - 1) + w1 * at(sx) + w2 * at(sx + 1) + w3 * at(sx + 2);
        }
    }
}

// Vertical pass: rounded Q20 sums clamped to bytes.
void blendRows(i32* const* r, i64 ky, u8* dst, u32 dstW) {
    using namespace pln;
    const auto& w = imgCubicWeights()->w;
    const i32 w0 = w[ky][1], w1 = w[ky][0], w2 = w[1024 - ky][0], w3 = w[1024 - ky][1];
    u32 x = 0;
    const VS32x4 v0 = vDupS32x4(w0), v1 = vDupS32x4(w1), v2 = vDupS32x4(w2), v3 = vDupS32x4(w3);
    // Half of 2^20, for rounding. The sums fit i32: absolute weights add up to about 1280 at most,
    // so a filtered value stays near 326400 and a vertical sum near 418 million.
    const VS32x4 half = vDupS32x4(1 << 19);
    for (; x + 8 <= dstW; x += 8) {
        VS32x4 s[2];
        for (int h = 0; h < 2; ++h) {
            const u32 o = x + 4 * h;
            VS32x4 a = vMulS32x4(vLoadS32x4(r[0] + o), v0);
            a = vAddS32x4(a, vMulS32x4(vLoadS32x4(r[1] + o), v1));
            a = vAddS32x4(a, vMulS32x4(vLoadS32x4(r[2] + o), v2));
            a = vAddS32x4(a, vMulS32x4(vLoadS32x4(r[3] + o), v3));
            s[h] = vShrS32x4<20>(vAddS32x4(a, half));
        }
        vStore8x8(dst + x, vQNarrowUS16x8(vQNarrowPairS32x4(s[0], s[1])));
    }
    // The last dstW % 8 columns use the same arithmetic as the vector loop. With ky = 0 and a
    // filtered value of 102400 (pixel 100), the sum is 104857600 and the result is 100 again.
    for (; x < dstW; ++x) {
        const i32 v = w0 * r[0][x] + w1 * r[1][x] + w2 * r[2][x] + w3 * r[3][x];
        dst[x] = pln::satU8((v + (1 << 19)) >> 20);
    }
}

bool anyNull(std::initializer_list<const void*> ps) {
    for (const void* p : ps) {
        if (!p) return true;
    }
    return false;
}

// Checks of the resampling path: -1 null, -2 sizes or scratch.
i32 checkResample(const u8* scratch, i32 scratchSize, u32 srcW, u32 srcH, u32 dstW, u32 dstH) {
    if (!scratch) return -1;
    if (srcW <= 4 || srcH <= 4 || dstW <= 4 || dstH <= 4) return -2;
    // Each destination column needs 16 bytes for its four i32 row values and 16 for its table
    // entry. The 64-bit product cannot wrap for a large dstW.
    if (i64{scratchSize} < 32 * i64{dstW}) return -2;
    return 0;
}

// Luma through the resampler; the column table for the chroma passes.
void resampleLuma(u8* scratch, const u8* src, u32 srcW, u32 srcH, i32 srcPitch, u8* dst, u32 dstW,
                  u32 dstH, i32 dstPitch, Columns* cols) {
    // Scratch holds the four rows first and the column table from byte 16 * dstW on. It must be
    // aligned for the table's 64-bit fields, as nothing here adjusts the pointer.
    i32* rowBase = reinterpret_cast<i32*>(scratch);
    i32* rows[4];
    for (int i = 0; i < 4; ++i) rows[i] = rowBase + i64{i} * dstW;
    buildColumns(srcW, dstW, reinterpret_cast<CubicColumnEntry*>(scratch + 16 * i64{dstW}), cols);
    imgCubicResample(src, srcW, srcH, srcPitch, dst, dstW, dstH, dstPitch, cols->xStart, cols->xEnd,
                     cols->entries, rows);
}

// Source chroma pair of even destination column x.
i64 chromaColumn(const Columns& c, i32 x, u32 srcW) {
    const i64 sx = c.entries[x].sx;
    const i64 col = x < c.xStart ? (sx + 2) / 2 : (x >= c.xEnd ? (sx - 1) / 2 : sx / 2);
    // An odd width leaves the last source column without chroma, so the index stops at the last
    // whole pair: 2 for srcW = 7.
    return std::min(col, i64{srcW / 2} - 1);
}

i64 chromaRow(u32 j, float q, u32 srcH) {
    const i64 r = pln::cvtF32ToI64(static_cast<float>(j) * q);
    return std::min(r, i64{srcH / 2} - 1);
}

float chromaStep(u32 srcH, u32 dstH) {
    // Halving before the division keeps an unpaired last row out of the ratio. Heights 9 to 6 give
    // 4 / 3, so chroma row 2 reads source row 2, where 9 / 6 would pick row 3. checkResample has
    // already ruled out a zero dstRows.
    const u32 srcRows = srcH / 2, dstRows = dstH / 2;  // whole chroma rows
    return static_cast<float>(srcRows) / static_cast<float>(dstRows);
}

void copyPlane(const u8* src, i32 srcPitch, u8* dst, i32 dstPitch, i64 bytes, i64 rows) {
    for (i64 y = 0; y < rows; ++y)
        VzMemCpy(rowAt(dst, dstPitch, y), rowAt(src, srcPitch, y), bytes);
}

}  // namespace

const CubicWeightTable* imgCubicWeights() {
    // Built on the first call, with initialization that C++ makes thread-safe, and shared by all
    // later callers for the life of the program.
    static const CubicWeightTable table = buildWeights();
    return &table;
}

void imgCubicResample(const u8* src, u32 srcW, u32 srcH, i32 srcPitch, u8* dst, u32 dstW, u32 dstH,
                      i32 dstPitch, i32 xStart, i32 xEnd, const CubicColumnEntry* columns,
                      i32** rows) {
    const float q = static_cast<float>(srcH) / static_cast<float>(dstH);
    const i64 h = srcH;
    // Starting at -2 makes kept 0 for the first destination row, where sy is 0, so all four
    // buffers are filled.
    i64 held = -2;  // highest source row filtered so far
    auto fill = [&](int b, i64 r) {
        // Row -1 has no source of its own. Its buffer is filled by the later call for row 0, which
        // copies its result into the slots before it.
        if (r < 0) return;
        // Below the image the previous buffer already holds the last row, so it is copied instead
        // of filtered again. This relies on the callers filling slots in ascending order.
        if (r >= h && b > 0) {
            VzMemCpy(rows[b], rows[b - 1], 4 * i64{dstW});
            return;
        }
        r = std::min(r, h - 1);
        filterRow(rowAt(src, srcPitch, r), srcW, rows[b], dstW, xStart, xEnd, columns);
        for (int i = 0; i < b && r == 0; ++i) VzMemCpy(rows[i], rows[b], 4 * i64{dstW});
    };
    for (u32 y = 0; y < dstH; ++y) {
        i64 sy, ky;
        cubicPos(y, q, &sy, &ky);
        // When enlarging, several destination rows share one sy. They skip this block and differ
        // only in ky.
        if (sy + 2 > held) {
            const i64 kept = held - sy + 2;
            if (kept <= 0) {
                for (int b = 0; b < 4; ++b) fill(b, sy - 1 + b);
            } else {
                // Only pointers move: the kept rows go to the front and the stale buffers to the
                // back for refilling. With held = 2 and sy = 1, kept is 3 and only row 3 is
                // filtered; with sy = 3, row 2 is kept and rows 3 to 5 are filtered. The caller's
                // rows array is left reordered.
                std::rotate(rows, rows + (4 - kept), rows + 4);
                for (int b = static_cast<int>(kept); b < 4; ++b) fill(b, held + 1 + (b - kept));
            }
            held = sy + 2;
        }
        blendRows(rows, ky, rowAt(dst, dstPitch, y), dstW);
    }
}

i32 imgResizeCubicGray(u8* scratch, i32 scratchSize, const u8* src, u32 srcW, u32 srcH,
                       i32 srcPitch, u8* dst, u32 dstW, u32 dstH, i32 dstPitch) {
    if (anyNull({src, dst})) return -1;
    // Equal sizes are a plain copy that needs no scratch, so a null scratch and extents below five
    // are accepted on this path.
    if (srcW == dstW && srcH == dstH) {
        copyPlane(src, srcPitch, dst, dstPitch, dstW, dstH);
        return 0;
    }
    const i32 rc = checkResample(scratch, scratchSize, srcW, srcH, dstW, dstH);
    if (rc != 0) return rc;
    Columns cols;
    resampleLuma(scratch, src, srcW, srcH, srcPitch, dst, dstW, dstH, dstPitch, &cols);
    return 0;
}

i32 imgResizeCubicSemiPlanar(u8* scratch, i32 scratchSize, const u8* srcY, i32 srcPitchY,
                             const u8* srcC, i32 srcPitchC, u32 srcW, u32 srcH, u8* dstY,
                             i32 dstPitchY, u8* dstC, i32 dstPitchC, u32 dstW, u32 dstH) {
    if (anyNull({srcY, srcC, dstY, dstC})) return -1;
    if (srcW == dstW && srcH == dstH) {
        // h >> 1 chroma rows of w & ~1 bytes: an unpaired last row or column
        // has no chroma.
        copyPlane(srcY, srcPitchY, dstY, dstPitchY, dstW, dstH);
        copyPlane(srcC, srcPitchC, dstC, dstPitchC, dstW & ~1u, dstH / 2);
        return 0;
    }
    // A failure returns here before any destination plane has been written.
    const i32 rc = checkResample(scratch, scratchSize, srcW, srcH, dstW, dstH);
    if (rc != 0) return rc;
    Columns cols;
    resampleLuma(scratch, srcY, srcW, srcH, srcPitchY, dstY, dstW, dstH, dstPitchY, &cols);
    const float qc = chromaStep(srcH, dstH);
    for (u32 j = 0; j < dstH / 2; ++j) {
        const u8* s = rowAt(srcC, srcPitchC, chromaRow(j, qc, srcH));
        u8* d = rowAt(dstC, dstPitchC, j);
        // Each step writes one interleaved pair, and an odd last column gets none. The table
        // entries are still valid because the luma pass writes only to the row buffers in scratch.
        for (i32 x = 0; x + 1 < static_cast<i32>(dstW); x += 2) {
            const i64 c = chromaColumn(cols, x, srcW);
            d[x] = s[2 * c];
            d[x + 1] = s[2 * c + 1];
        }
    }
    return 0;
}

i32 imgResizeCubicPlanar(u8* scratch, i32 scratchSize, const u8* srcY, i32 srcPitchY,
                         const u8* srcU, i32 srcPitchU, const u8* srcV, i32 srcPitchV, u32 srcW,
                         u32 srcH, u8* dstY, i32 dstPitchY, u8* dstU, i32 dstPitchU, u8* dstV,
                         i32 dstPitchV, u32 dstW, u32 dstH) {
    if (anyNull({srcY, srcU, srcV, dstY, dstU, dstV})) return -1;
    if (srcW == dstW && srcH == dstH) {
        copyPlane(srcY, srcPitchY, dstY, dstPitchY, dstW, dstH);
        // Halves round down, so an unpaired last row or column is left out of both chroma planes.
        copyPlane(srcU, srcPitchU, dstU, dstPitchU, dstW / 2, dstH / 2);
        copyPlane(srcV, srcPitchV, dstV, dstPitchV, dstW / 2, dstH / 2);
        return 0;
    }
    const i32 rc = checkResample(scratch, scratchSize, srcW, srcH, dstW, dstH);
    if (rc != 0) return rc;
    Columns cols;
    resampleLuma(scratch, srcY, srcW, srcH, srcPitchY, dstY, dstW, dstH, dstPitchY, &cols);
    const float qc = chromaStep(srcH, dstH);
    for (u32 j = 0; j < dstH / 2; ++j) {
        // Both chroma planes share the row and column choice, so U and V of an output pair come
        // from the same source position.
        const i64 r = chromaRow(j, qc, srcH);
        const u8* su = rowAt(srcU, srcPitchU, r);
        const u8* sv = rowAt(srcV, srcPitchV, r);
        u8* du = rowAt(dstU, dstPitchU, j);
        u8* dv = rowAt(dstV, dstPitchV, j);
        for (i32 x = 0; x + 1 < static_cast<i32>(dstW); x += 2) {
            const i64 c = chromaColumn(cols, x, srcW);
            du[x / 2] = su[c];
            dv[x / 2] = sv[c];
        }
    }
    return 0;
}
