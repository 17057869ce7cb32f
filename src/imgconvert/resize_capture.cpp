// Capture-road resizers: bilinear packed 4:2:2 (also into grey), bilinear
// three-plane and two-plane 4:2:0, and a nearest resize of a four-byte
// rectangle. Tables and Q8 rows live in the caller's scratch buffer.
#include "imgconvert/imgresize.h"

#include <algorithm>

#include "imgconvert/resize_internal.h"
#include "numeric.h"

using namespace pln;
using namespace resize_detail;

namespace {

// Packed 4:2:2 source row into Q8 values through the column table.
inline void packedInterp(const u8* row, const i32* table, int stride, u16* dst, i32 dstW) {
    resizePackedInterp(row, table, stride, dst, dstW);
}

// Two samples at least, because packedResize loads source rows 0 and 1 before its loop and reads
// row sy + 1 inside it; a one-row source would be read past its end.
bool q16ExtentOk(i32 n) { return n >= 2 && n <= kQ16MaxExtent; }

// Shared body of the two packed resizers; out == nullptr makes grey rows.
i32 packedResize(i32* table, int stride, u16* rowA, u16* rowB, const u8* src, i32 srcW, i32 srcH,
                 i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch, bool grey) {
    FixedMap mx;
    fixedInit(&mx, srcW, dstW);
    for (i32 x = 0; x < dstW; ++x) {
        i32 s, wL, pos;
        fixedNext(&mx, &s, &wL, &pos);
        // Luma sits on the even bytes of a packed row, so column s is byte 2 * s.
        table[stride * x] = 2 * s;
        table[stride * x + 1] = wL;
        // Needed only for packed output: the first chroma byte of the column's four-byte group.
        // Shifting the Q16 position by 17 gives the pair index, so pos = 5 * 65536 is pair 2 and
        // the entry is 2 * 4 + 1 = 9.
        if (stride == 3) table[stride * x + 2] = (pos >> 17) * 4 + 1;
    }
    // Loading rows 0 and 1 here sets up the loop's invariant, which matches prev = 0: rowA holds
    // source row prev and rowB the row below it.
    packedInterp(src, table, stride, rowA, dstW);
    packedInterp(src + srcPitch, table, stride, rowB, dstW);

    FixedMap my;
    fixedInit(&my, srcH, dstH);
    i32 prev = 0;
    for (i32 y = 0; y < dstH; ++y) {
        i32 sy, wy, pos;
        fixedNext(&my, &sy, &wy, &pos);
        const i32 d = sy - prev;
        const u8* rowSy = src + static_cast<i64>(sy) * srcPitch;
        // After a step of one, the wanted upper row is already in rowB, so only row sy + 1 is
        // computed, over the stale rowA, and the swap restores the order. A step of zero reuses
        // both rows. For sy = 0, 0, 1, 3 the loop loads nothing, nothing, one row, then two.
        if (d == 1) {
            packedInterp(rowSy + srcPitch, table, stride, rowA, dstW);
            std::swap(rowA, rowB);
        } else if (d >= 2) {
            packedInterp(rowSy, table, stride, rowA, dstW);
            packedInterp(rowSy + srcPitch, table, stride, rowB, dstW);
        }
        prev = sy;
        u8* out = dst + static_cast<i64>(y) * dstPitch;
        if (grey) {
            // The grey blend gets the complement of the weight from fixedNext, while
            // resizePackedOutRow below takes wy unchanged; mixing up the two conventions would
            // mirror the vertical interpolation.
            imgResizeRowBlend(rowA, rowB, out, dstW, 256 - wy);
        } else {
            resizePackedOutRow(rowSy, table, rowA, rowB, out, dstW, wy);
        }
    }
    return 0;
}

bool planesOk(const PlaneImage* img, int n) {
    for (int i = 0; i < n; ++i) {
        if (!img->plane[i]) return false;
    }
    return true;
}

// Leading destination columns (whole groups of 8) whose class blocks lie
// inside the source row and whose offsets lie inside their blocks.
i32 lumaBlockSpan(const u16* i0, const u16* i1, const u8* offL, const u8* offR, i32 dstW, i32 srcW,
                  i32 block) {
    i32 g = 0;
    for (; g + 8 <= dstW; g += 8) {
        // A block starts at the group's first index and spans block samples, so it must end inside
        // the row: with block = 16 and srcW = 100, a group starting at 88 would reach 104 and ends
        // the span.
        if (i0[g] + block > srcW || i1[g] + block > srcW) break;
        bool inside = true;
        for (i32 x = g; x < g + 8; ++x) {
            // The offsets were narrowed to u8, so they are compared with the full differences: a
            // distance of 260 is stored as 4 and would otherwise pass as a valid place in the
            // block.
            if (i0[x] - i0[g] != offL[x] || i1[x] - i1[g] != offR[x] || offL[x] >= block ||
                offR[x] >= block) {
                inside = false;
            }
        }
        if (!inside) break;
    }
    return g;
}

// Chroma counterpart of lumaBlockSpan. The entries of ci are byte offsets and those of co count
// pairs, hence 2 * block bytes in the row test and the halved difference in the offset test. With
// block = 8, a group at byte 20 needs a row of at least 36 bytes.
i32 chromaBlockSpan(const u16* ci, const u8* co, i32 pairs, i32 rowBytes, i32 block) {
    i32 h = 0;
    for (; h + 8 <= pairs; h += 8) {
        if (ci[h] + 2 * block > rowBytes) break;
        bool inside = true;
        for (i32 k = h; k < h + 8; ++k) {
            if ((ci[k] - ci[h]) / 2 != co[k] || co[k] >= block) inside = false;
        }
        if (!inside) break;
    }
    return h;
}

}  // namespace

// scratchSize counts bytes although scratch points to i32. Three i32 entries per column take 12 *
// dstW bytes and the two u16 rows 2 * dstW each: for dstW = 640 the rows start at 7680 and 8960,
// and 10240 bytes are needed.
i32 imgResizePacked422(i32* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                       i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch) {
    if (!scratch || !src || !dst) return -1;
    if (16 * i64{dstW} > scratchSize) return -2;
    // An empty destination succeeds before the source extents are looked at, so it returns 0 even
    // for a source that would otherwise give -2.
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!q16ExtentOk(srcW) || !q16ExtentOk(srcH)) return -2;
    u8* base = reinterpret_cast<u8*>(scratch);
    u16* rowA = reinterpret_cast<u16*>(base + 12 * i64{dstW});
    u16* rowB = reinterpret_cast<u16*>(base + 14 * i64{dstW});
    return packedResize(scratch, 3, rowA, rowB, src, srcW, srcH, srcPitch, dst, dstW, dstH,
                        dstPitch, false);
}

i32 imgResizePacked422ToGray(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                             i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch) {
    if (!scratch || !src || !dst) return -1;
    if (scratchSize < 16 * i64{dstW}) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!q16ExtentOk(srcW) || !q16ExtentOk(srcH)) return -2;
    u8* base = reinterpret_cast<u8*>(scratch);
    u16* rowA = reinterpret_cast<u16*>(base + 12 * i64{dstW});
    u16* rowB = reinterpret_cast<u16*>(base + 14 * i64{dstW});
    // Stride 2 leaves out the chroma entry, which grey output has no use for; the table then ends
    // at 8 * dstW bytes, well before the rows.
    return packedResize(reinterpret_cast<i32*>(scratch), 2, rowA, rowB, src, srcW, srcH, srcPitch,
                        dst, dstW, dstH, dstPitch, true);
}

i32 imgResizePlanar(u8* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst) {
    if (!scratch || !src || !dst || !planesOk(src, 3) || !planesOk(dst, 3)) return -1;
    const i32 srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
    if (12 * i64{dstW} > scratchSize) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    // Both axes need a chroma sample; u16 tables bound the width.
    if (srcW < 2 || srcH < 2 || srcW > kTableMaxExtent) return -2;

    const i64 D = dstW;
    u16* ccol = reinterpret_cast<u16*>(scratch);
    // Row numbers of -1 match no source row, so the first lookup has to fill both cached rows.
    RowCache cache{-1, -1, reinterpret_cast<u16*>(scratch + 2 * D),
                   reinterpret_cast<u16*>(scratch + 4 * D)};
    u16* w = reinterpret_cast<u16*>(scratch + 6 * D);
    u16* i0 = reinterpret_cast<u16*>(scratch + 8 * D);
    u16* i1 = reinterpret_cast<u16*>(scratch + 10 * D);
    const i32 lastCol = srcW / 2 - 1, lastRow = srcH / 2 - 1;
    for (i32 x = 0; x < dstW; ++x) {
        floatMap(x, srcW, dstW, &i0[x], &i1[x], &w[x]);
        // Chroma follows the even luma columns. The clamp matters for odd widths: with srcW = 5
        // there are two whole chroma columns, and i0 = 4 would give column 2, so it becomes 1.
        if ((x & 1) == 0) ccol[x / 2] = static_cast<u16>(std::min<i32>(i0[x] >> 1, lastCol));
    }

    const u8* sY = src->plane[0];
    const i32 sp = src->pitch[0], dp = dst->pitch[0];
    // Both chroma planes are stepped by half the luma pitch; pitch[1] and pitch[2] are not
    // consulted, so callers must lay the planes out that way.
    const i32 scp = sp >> 1, dcp = dp >> 1;
    RowPlan plan{i0, i1, w, dstW, 0, 0};
    pairSpan(i0, i1, dstW, &plan.pairFirst, &plan.pairEnd);
    // Serves the columns outside the pair span. Output and tables advance by from, but s does not,
    // because i0 and i1 hold indices from the start of the row.
    auto general = [&](const u8* s, u16* out, i32 from, i32 to) {
        imgResizeRowInterp(s, out + from, to - from, i0 + from, i1 + from, w + from);
    };
    auto interp = [&](i32 row, u16* out) {
        interpRows(plan, sY + static_cast<i64>(row) * sp, nullptr, out, nullptr, general);
    };
    auto interp2 = [&](i32 ra, i32 rb, u16* a, u16* b) {
        interpRows(plan, sY + static_cast<i64>(ra) * sp, sY + static_cast<i64>(rb) * sp, a, b,
                   general);
    };
    // Returns the upper source row so that the caller can derive the chroma row from the same
    // mapping.
    auto lumaRow = [&](i32 y) {
        i32 y0, y1;
        u16 wy;
        floatMapWide(y, srcH, dstH, &y0, &y1, &wy);
        cacheRows(&cache, y0, y1, interp, interp2);
        imgResizeRowBlend(cache.a, cache.b, dst->plane[0] + static_cast<i64>(y) * dp, dstW, wy);
        return y0;
    };
    for (i32 y = 0; y < dstH; y += 2) {
        const i32 y0 = lumaRow(y);
        // An unpaired last row has no chroma row of its own.
        if (y + 1 >= dstH) break;
        // The upper luma row of the pair alone picks the chroma row. With srcH = 5, y0 = 4 halves
        // to 2 and is clamped to 1, the last whole chroma row.
        const i64 crow = std::min<i32>(y0 >> 1, lastRow);
        for (int p = 1; p <= 2; ++p) {
            const u8* s = src->plane[p] + crow * scp;
            u8* d = dst->plane[p] + static_cast<i64>(y / 2) * dcp;
            for (i32 k = 0; k < dstW / 2; ++k) d[k] = s[ccol[k]];
        }
        lumaRow(y + 1);
    }
    return 0;
}

i32 imgResizeSemiPlanar(u8* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst) {
    if (!scratch || !src || !dst || !planesOk(src, 2) || !planesOk(dst, 2)) return -1;
    const i32 srcW = src->width, srcH = src->height, dstW = dst->width, dstH = dst->height;
    // The nine tables and rows fit in 18 * dstW bytes. Odd widths are refused because chroma is
    // written as whole two-byte pairs.
    if (18 * i64{dstW} > scratchSize || (dstW & 1)) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (srcW < 2 || srcH < 2 || srcW > kTableMaxExtent) return -2;

    // Horizontal scale in Q16, destination over source: 320 from 1280 gives 16384. It picks the
    // kernels and their block size; a block of 0 means the class has none.
    const i32 ratio = static_cast<i32>(static_cast<u32>(dstW) << 16) / srcW;
    const int cls = resizeRatioClass(ratio);
    const i32 block = resizeClassBlock(cls);
    const LumaRowKernel lumaK = resizeLumaKernel(cls);
    const ChromaRowKernel chromaK = resizeChromaKernel(cls);

    const i64 D = dstW;
    u8* offL = scratch;
    u8* offR = scratch + D;
    u8* co = scratch + 2 * D;
    u16* ci = reinterpret_cast<u16*>(scratch + 6 * D);
    RowCache cache{-1, -1, reinterpret_cast<u16*>(scratch + 8 * D),
                   reinterpret_cast<u16*>(scratch + 10 * D)};
    u16* w = reinterpret_cast<u16*>(scratch + 12 * D);
    u16* i0 = reinterpret_cast<u16*>(scratch + 14 * D);
    u16* i1 = reinterpret_cast<u16*>(scratch + 16 * D);
    const i32 pairs = dstW / 2;
    const i32 rowBytes = srcW & ~1;  // whole pairs of a source chroma row
    // Exactly 2:1 both ways: centres 2x + 1 in single precision (exact below
    // 2^22), so every column is pair 2x, 2x + 1 at one half and every row
    // likewise; no row needs the column tables.
    const bool halfBoth = 2 * i64{dstW} == srcW && 2 * i64{dstH} == srcH && dstW < (1 << 21) &&
                          dstH < (1 << 21);
    bool halve = halfBoth, chromaHalve = halfBoth;
    if (!halfBoth) {
        for (i32 x = 0; x < dstW; ++x) floatMap(x, srcW, dstW, &i0[x], &i1[x], &w[x]);
        for (i32 x = 0; x < dstW; ++x) {
            // Offsets are relative to the first column of each group of eight: if i0[8] = 20 and
            // i0[11] = 27, offL[11] is 7. A wrapped value does no harm, since lumaBlockSpan ends
            // before such a group.
            offL[x] = static_cast<u8>(i0[x] - i0[x & ~7]);
            offR[x] = static_cast<u8>(i1[x] - i1[x & ~7]);
        }
        for (i32 k = 0; k < pairs; ++k) {
            // Clearing the low bit lands on the first byte of a pair, and the clamp keeps to whole
            // pairs: with srcW = 7, rowBytes is 6 and offset 6 becomes 4.
            ci[k] = static_cast<u16>(std::min<i32>(i0[2 * k] & ~1, rowBytes - 2));
            co[k] = static_cast<u8>((ci[k] - ci[k & ~7]) / 2);
        }
        // A source exactly twice as wide: both taps of a column are one byte
        // pair and every weight is one half, so rows on two fresh source rows
        // blend straight from the source, and chroma takes every second pair.
        halve = 2 * i64{dstW} <= srcW;
        for (i32 x = 0; x < dstW && halve; ++x) {
            halve = i0[x] == 2 * x && i1[x] == 2 * x + 1 && w[x] == 128;
        }
        // Decided apart from luma, as it depends on ci alone: offset 4 * k means that destination
        // pair k is source pair 2 * k.
        chromaHalve = 4 * i64{pairs} <= rowBytes;
        for (i32 k = 0; k < pairs && chromaHalve; ++k) chromaHalve = ci[k] == 4 * k;
    }
    // Class kernels serve the leading groups whose blocks stay inside the row.
    const i32 lumaSpan = block && !halve ? lumaBlockSpan(i0, i1, offL, offR, dstW, srcW, block) : 0;
    const i32 chromaSpan = block && !chromaHalve ? chromaBlockSpan(ci, co, pairs, rowBytes, block)
                                                 : 0;

    const u8* sY = src->plane[0];
    const i32 sp = src->pitch[0], dp = dst->pitch[0];
    // The generic class loads each column's two samples as one byte pair
    // wherever the right sample is the next one.
    RowPlan plan{i0, i1, w, dstW, 0, 0};
    // The column tables are not filled when halfBoth is set, so they must not be scanned then.
    if (!block && !halfBoth) pairSpan(i0, i1, dstW, &plan.pairFirst, &plan.pairEnd);
    auto general = [&](const u8* s, u16* out, i32 from, i32 to) {
        if (to <= from) return;
        // Class blocks serve [0, lumaSpan) only, and only calls from column 0
        // reach them (with a class there is no pair span).
        const i32 k = from == 0 ? std::min(lumaSpan, to) : from;
        if (k > 0) lumaK(s, out, k, i0, i1, w, 8, offL, offR);
        imgResizeLumaRow_Gather(s, out + k, to - k, i0 + k, i1 + k, w + k, 8, nullptr, nullptr);
    };
    auto interp = [&](i32 row, u16* out) {
        interpRows(plan, sY + static_cast<i64>(row) * sp, nullptr, out, nullptr, general);
    };
    auto interp2 = [&](i32 ra, i32 rb, u16* a, u16* b) {
        interpRows(plan, sY + static_cast<i64>(ra) * sp, sY + static_cast<i64>(rb) * sp, a, b,
                   general);
    };
    auto lumaRow = [&](i32 y) {
        i32 y0, y1;
        u16 wy;
        if (halfBoth) {
            y0 = 2 * y;
            y1 = 2 * y + 1;
            wy = 128;
        } else {
            floatMapWide(y, srcH, dstH, &y0, &y1, &wy);
        }
        u8* out = dst->plane[0] + static_cast<i64>(y) * dp;
        // Adjacent source rows that are not both cached are blended directly, skipping the Q8
        // rows. With halfBoth this branch takes every row, because the cache stays at -1, so the
        // unfilled tables are not read.
        if (halve && y1 == y0 + 1 && !(y0 == cache.y0 && y1 == cache.y1)) {
            resizeHalveRows(sY + static_cast<i64>(y0) * sp, sY + static_cast<i64>(y1) * sp, out,
                            dstW, wy);
            cache.y0 = cache.y1 = -1;
            return y0;
        }
        cacheRows(&cache, y0, y1, interp, interp2);
        imgResizeRowBlend(cache.a, cache.b, out, dstW, wy);
        return y0;
    };
    const i32 lastRow = srcH / 2 - 1;
    for (i32 y = 0; y < dstH; y += 2) {
        const i32 y0 = lumaRow(y);
        if (y + 1 >= dstH) break;
        // Interleaved chroma rows are as long in bytes as luma rows, so pitch[0] steps both
        // planes.
        const u8* s = src->plane[1] + static_cast<i64>(std::min<i32>(y0 >> 1, lastRow)) * sp;
        u8* d = dst->plane[1] + static_cast<i64>(y / 2) * dp;
        if (chromaHalve) {
            resizeChromaHalve(s, d, pairs);
        } else {
            // The class kernel writes the first chromaSpan pairs and the gather routine the rest;
            // the output moves two bytes per pair, the table one entry.
            chromaK(s, d, chromaSpan, ci, co);
            imgResizeChromaRow_Gather(s, d + 2 * chromaSpan, pairs - chromaSpan, ci + chromaSpan,
                                      nullptr);
        }
        lumaRow(y + 1);
    }
    return 0;
}

// Pairs are moved whole, so the order of the two chroma bytes makes no difference and one body
// serves both.
i32 imgResizeSemiPlanarUV(u8* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst) {
    return imgResizeSemiPlanar(scratch, scratchSize, src, dst);
}

i32 imgResizeRectNearest4(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                          i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch, i32 rectX,
                          i32 rectY, i32 rectW, i32 rectH) {
    if (!src || !dst || !scratch) return -1;
    // The sums are taken in 64 bits so that a large rectX or rectY cannot wrap and slip under the
    // source size.
    if (2 * i64{dstW} > scratchSize || i64{rectX} + rectW > srcW || i64{rectY} + rectH > srcH) {
        return -2;
    }
    if (dstW <= 0 || dstH <= 0) return 0;
    // rectW has a bound of its own because the table keeps byte offsets in u16: column 16383 gives
    // 65532, the largest multiple of four that fits.
    if (rectX < 0 || rectY < 0 || rectW < 2 || rectW > 16385 || !q16ExtentOk(rectH)) return -2;

    const u8* origin = src + static_cast<i64>(rectY) * srcPitch + 4 * i64{rectX};
    FixedMap mx;
    fixedInit(&mx, rectW, dstW);
    for (i32 x = 0; x < dstW; ++x) {
        i32 s, wL, pos;
        fixedNext(&mx, &s, &wL, &pos);
        // The weight is dropped, so each pixel comes from column s alone, as a byte offset from
        // the rectangle's left edge.
        scratch[x] = static_cast<u16>(4 * s);
    }
    FixedMap my;
    fixedInit(&my, rectH, dstH);
    for (i32 y = 0; y < dstH; ++y) {
        i32 sy, wy, pos;
        fixedNext(&my, &sy, &wy, &pos);
        const u8* s = origin + static_cast<i64>(sy) * srcPitch;
        u8* d = dst + static_cast<i64>(y) * dstPitch;
        for (i32 x = 0; x < dstW; ++x) {
            for (int b = 0; b < 4; ++b) d[4 * x + b] = s[scratch[x] + b];
        }
    }
    return 0;
}
