// Centre-aligned resizers: grey planes (bilinear and nearest), two-plane
// 4:2:0 into three planes, two-plane 4:2:0 by nearest neighbour, and the
// row-range forms the band-parallel resize runs. Tables and the two cached
// rows live in the caller's scratch.
#include <algorithm>

#include "imgconvert/imgresize.h"
#include "imgconvert/resize_internal.h"

using namespace pln;
using namespace resize_detail;

namespace {

// Column tables of one centre-aligned resize.
struct CentreTables {
    u16* w;
    u16* i0;
    u16* i1;
};

// Exactly twice as many samples: centres 2x + 1, exact in single precision
// below 2^22, so every index is the pair 2x, 2x + 1 at one half.
inline bool exactHalf(i32 n, i32 m) { return 2 * i64{m} == n && m < (1 << 21); }

void buildTables(const CentreTables& t, i32 srcW, i32 dstW) {
    if (exactHalf(srcW, dstW)) {
        for (i32 x = 0; x < dstW; ++x) {
            t.i0[x] = static_cast<u16>(2 * x);
            t.i1[x] = static_cast<u16>(2 * x + 1);
            t.w[x] = 128;
        }
        return;
    }
    for (i32 x = 0; x < dstW; ++x) floatMap(x, srcW, dstW, &t.i0[x], &t.i1[x], &t.w[x]);
}

// Row mapping, with the exact halves known.
inline void rowMap(i32 y, i32 srcH, i32 dstH, u16* j0, u16* j1, u16* wy) {
    if (exactHalf(srcH, dstH)) {
        *j0 = static_cast<u16>(2 * y);
        *j1 = static_cast<u16>(2 * y + 1);
        *wy = 128;
        return;
    }
    floatMap(y, srcH, dstH, j0, j1, wy);
}

// Sources a centre-aligned resize can read: one sample at least, and u16
// column tables.
bool sourceOk(i32 srcW, i32 srcH) {
    return srcW >= 1 && srcH >= 1 && srcW <= kTableMaxExtent && srcH <= kTableMaxExtent;
}

// Whole columns exactly halving the source (i0 = 2x, i1 = 2x + 1, w = 128).
bool halving(const CentreTables& t, i32 srcW, i32 dstW) {
    if (2 * i64{dstW} > srcW) return false;
    for (i32 x = 0; x < dstW; ++x) {
        if (t.i0[x] != 2 * x || t.i1[x] != 2 * x + 1 || t.w[x] != 128) return false;
    }
    return true;
}

// Bilinear rows [rowStart, rowEnd) of one plane; rows A and B are Q8 rows of
// dstW values, cache starts empty.
struct GreyBilinear {
    const u8* src;
    i32 srcW, srcH, srcPitch;
    u8* dst;
    i32 dstW, dstH, dstPitch;
    CentreTables t;
    RowCache cache;
    bool halve;
    RowPlan plan;

    void init(u16* scratch) {
        const i64 W = dstW;
        cache = RowCache{-1, -1, scratch, scratch + W};
        t = CentreTables{scratch + 2 * W, scratch + 3 * W, scratch + 4 * W};
        buildTables(t, srcW, dstW);
        halve = halving(t, srcW, dstW);
        // Columns whose right sample is the next byte load both as a pair.
        plan = RowPlan{t.i0, t.i1, t.w, dstW, 0, 0};
        pairSpan(t.i0, t.i1, dstW, &plan.pairFirst, &plan.pairEnd);
    }

    void row(i32 y) {
        u16 j0, j1, wy;
        rowMap(y, srcH, dstH, &j0, &j1, &wy);
        u8* out = rowAt(dst, dstPitch, y);
        if (halve && j1 == j0 + 1 && !(j0 == cache.y0 && j1 == cache.y1)) {
            resizeHalveRows(rowAt(src, srcPitch, j0), rowAt(src, srcPitch, j1), out, dstW, wy);
            cache.y0 = cache.y1 = -1;
            return;
        }
        auto general = [&](const u8* s, u16* o, i32 from, i32 to) {
            if (to > from)
                imgResizeRowInterp(s, o + from, to - from, t.i0 + from, t.i1 + from, t.w + from);
        };
        auto interp = [&](i32 r, u16* o) {
            interpRows(plan, rowAt(src, srcPitch, r), nullptr, o, nullptr, general);
        };
        auto interp2 = [&](i32 ra, i32 rb, u16* a, u16* b) {
            interpRows(plan, rowAt(src, srcPitch, ra), rowAt(src, srcPitch, rb), a, b, general);
        };
        cacheRows(&cache, j0, j1, interp, interp2);
        imgResizeRowBlend(cache.a, cache.b, out, dstW, wy);
    }
};

// Nearest rows of one plane: byte rows A and B at the start of `rows`.
struct GreyNearest {
    const u8* src;
    i32 srcW, srcH, srcPitch;
    u8* dst;
    i32 dstW, dstH, dstPitch;
    CentreTables t;
    i32 cA, cB;
    u8* a;
    u8* b;

    void init(u8* rows, u16* tables) {
        const i64 W = dstW;
        a = rows;
        b = rows + W;
        cA = cB = -1;
        t = CentreTables{tables, tables + W, tables + 2 * W};
        buildTables(t, srcW, dstW);
    }

    // Source row j0 of destination row y.
    i32 row(i32 y) {
        u16 j0, j1, wy;
        rowMap(y, srcH, dstH, &j0, &j1, &wy);
        if (!(j0 == cA && j1 == cB)) {
            if (j0 == cB) {
                imgResizeRowNearest(rowAt(src, srcPitch, j1), a, dstW, t.i0, t.i1, t.w);
                std::swap(a, b);
            } else {
                imgResizeRowNearest(rowAt(src, srcPitch, j0), a, dstW, t.i0, t.i1, t.w);
                imgResizeRowNearest(rowAt(src, srcPitch, j1), b, dstW, t.i0, t.i1, t.w);
            }
            cA = j0;
            cB = j1;
        }
        imgResizeThresholdSelect(a, b, rowAt(dst, dstPitch, y), dstW, wy);
        return j0;
    }
};

// Chroma table of the two-plane members: byte offset of the source pair of
// destination pair k, from column 2k, kept inside the whole pairs of a row.
void chromaTable(u16* ci, const u16* i0, i32 pairs, i32 srcW) {
    const i32 lastPair = (srcW & ~1) - 2;
    for (i32 k = 0; k < pairs; ++k)
        ci[k] = static_cast<u16>(std::min<i32>(i0[2 * k] & ~1, lastPair));
}

// Source chroma row of luma row j0, kept inside the h >> 1 chroma rows.
inline i32 chromaRow(i32 j0, i32 srcH) { return std::min(j0 >> 1, srcH / 2 - 1); }

// Two-plane rows in pairs from rowStart (even) to rowEnd; luma through
// `luma(y)` returning j0, chroma pairs copied through ci. The chroma row of
// a pair is written only when its second row lies in the image.
template <typename Luma>
void semiPlanarRows(const PlaneImage* src, PlaneImage* dst, const u16* ci, i32 rowStart, i32 rowEnd,
                    Luma luma) {
    const i32 pairs = dst->width / 2;
    for (i32 y = rowStart; y < rowEnd; y += 2) {
        const i32 j0 = luma(y);
        if (y + 1 >= dst->height) break;
        const u8* s = rowAt(src->plane[1], src->pitch[0], chromaRow(j0, src->height));
        imgResizeChromaRow_Gather(s, rowAt(dst->plane[1], dst->pitch[0], y / 2), pairs, ci,
                                  nullptr);
        if (y + 1 < rowEnd) luma(y + 1);
    }
}

}  // namespace

i32 imgResizeGreyBilinear(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                          i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch) {
    if (!src || !dst || !scratch) return -1;
    if (i64{scratchSize} < 10 * i64{dstW}) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!sourceOk(srcW, srcH)) return -2;
    GreyBilinear g{src, srcW, srcH, srcPitch, dst, dstW, dstH, dstPitch, {}, {}, false, {}};
    g.init(scratch);
    for (i32 y = 0; y < dstH; ++y) g.row(y);
    return 0;
}

i32 imgResizeGreyNearest(u16* scratch, i32 scratchSize, const u8* src, i32 srcW, i32 srcH,
                         i32 srcPitch, u8* dst, i32 dstW, i32 dstH, i32 dstPitch) {
    if (!src || !dst || !scratch) return -1;
    if (i64{scratchSize} < 10 * i64{dstW}) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!sourceOk(srcW, srcH)) return -2;
    GreyNearest g{src, srcW, srcH, srcPitch, dst, dstW, dstH, dstPitch, {}, 0, 0, nullptr, nullptr};
    g.init(reinterpret_cast<u8*>(scratch), scratch + dstW);
    for (i32 y = 0; y < dstH; ++y) g.row(y);
    return 0;
}

namespace {

i32 semiPlanarToPlanar(u16* scratch, i32 scratchSize, i64 need, const u8* srcY, i32 srcPitchY,
                       const u8* srcC, i32 srcPitchC, i32 srcW, i32 srcH, u8* dstY, i32 dstPitchY,
                       u8* dstU, i32 dstPitchU, u8* dstV, i32 dstPitchV, i32 dstW, i32 dstH,
                       bool vu) {
    if (!scratch || !srcY || !srcC || !dstY || !dstU || !dstV) return -1;
    if (i64{scratchSize} < need) return -2;
    if (srcW < 3 || srcH < 3 || dstW < 3 || dstH < 3) return -2;
    if (!sourceOk(srcW, srcH)) return -2;
    const i32 rc = imgResizeGreyBilinear(scratch, scratchSize, srcY, srcW, srcH, srcPitchY, dstY,
                                         dstW, dstH, dstPitchY);
    if (rc != 0) return rc;

    // Chroma: nearest, corner-aligned, rounded Q16 steps.
    const u32 cw = static_cast<u32>(dstW) / 2, ch = static_cast<u32>(dstH) / 2;
    const u32 scw = static_cast<u32>(srcW) / 2, sch = static_cast<u32>(srcH) / 2;
    const u64 stepC = (u64{scw} * 65536 + cw / 2) / cw;
    const u64 stepR = (u64{sch} * 65536 + ch / 2) / ch;
    u16* pair = scratch;  // the luma tables are done with
    for (u32 k = 0; k < cw; ++k) {
        pair[k] = static_cast<u16>(2 * std::min<u64>((k * stepC) >> 16, scw - 1));
    }
    const int first = vu ? 1 : 0, second = vu ? 0 : 1;  // sources of U and V
    for (u32 r = 0; r < ch; ++r) {
        const u8* s = rowAt(srcC, srcPitchC,
                            static_cast<i64>(std::min<u64>((r * stepR) >> 16, sch - 1)));
        u8* u = rowAt(dstU, dstPitchU, r);
        u8* v = rowAt(dstV, dstPitchV, r);
        for (u32 k = 0; k < cw; ++k) {
            u[k] = s[pair[k] + first];
            v[k] = s[pair[k] + second];
        }
    }
    return 0;
}

}  // namespace

i32 imgResizeSemiPlanarVUToPlanar(u16* scratch, i32 scratchSize, const u8* srcY, i32 srcPitchY,
                                  const u8* srcC, i32 srcPitchC, i32 srcW, i32 srcH, u8* dstY,
                                  i32 dstPitchY, u8* dstU, i32 dstPitchU, u8* dstV, i32 dstPitchV,
                                  i32 dstW, i32 dstH) {
    return semiPlanarToPlanar(scratch, scratchSize, 2 * (5 * i64{dstW} + dstW / 2), srcY, srcPitchY,
                              srcC, srcPitchC, srcW, srcH, dstY, dstPitchY, dstU, dstPitchU, dstV,
                              dstPitchV, dstW, dstH, true);
}

i32 imgResizeSemiPlanarUVToPlanar(u16* scratch, i32 scratchSize, const u8* srcY, i32 srcPitchY,
                                  const u8* srcC, i32 srcPitchC, i32 srcW, i32 srcH, u8* dstY,
                                  i32 dstPitchY, u8* dstU, i32 dstPitchU, u8* dstV, i32 dstPitchV,
                                  i32 dstW, i32 dstH) {
    return semiPlanarToPlanar(scratch, scratchSize, 10 * i64{dstW}, srcY, srcPitchY, srcC,
                              srcPitchC, srcW, srcH, dstY, dstPitchY, dstU, dstPitchU, dstV,
                              dstPitchV, dstW, dstH, false);
}

// ---------------------------------------------------------------- row ranges

i32 imgResizeGreyNearestRows(u16* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst,
                             i32 rowStart, i32 rowEnd) {
    if (!scratch || !src || !dst || !src->plane[0] || !dst->plane[0]) return -1;
    const i32 dstW = dst->width, dstH = dst->height;
    if (i64{scratchSize} < 10 * i64{dstW}) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!sourceOk(src->width, src->height)) return -2;
    GreyNearest g{src->plane[0],
                  src->width,
                  src->height,
                  src->pitch[0],
                  dst->plane[0],
                  dstW,
                  dstH,
                  dst->pitch[0],
                  {},
                  0,
                  0,
                  nullptr,
                  nullptr};
    g.init(reinterpret_cast<u8*>(scratch), scratch + dstW);
    for (i32 y = std::max(rowStart, 0); y < std::min(rowEnd, dstH); ++y) g.row(y);
    return 0;
}

i32 imgResizeGreyBilinearRows(u16* scratch, i32 scratchSize, const PlaneImage* src, PlaneImage* dst,
                              i32 rowStart, i32 rowEnd) {
    if (!scratch || !src || !dst || !src->plane[0] || !dst->plane[0]) return -1;
    const i32 dstW = dst->width, dstH = dst->height;
    if (i64{scratchSize} < 10 * i64{dstW}) return -2;
    if (dstW <= 0 || dstH <= 0) return 0;
    if (!sourceOk(src->width, src->height)) return -2;
    GreyBilinear g{src->plane[0],
                   src->width,
                   src->height,
                   src->pitch[0],
                   dst->plane[0],
                   dstW,
                   dstH,
                   dst->pitch[0],
                   {},
                   {},
                   false,
                   {}};
    g.init(scratch);
    for (i32 y = std::max(rowStart, 0); y < std::min(rowEnd, dstH); ++y) g.row(y);
    return 0;
}

namespace {

// Sources whose chroma pairs and rows exist: two samples on each axis.
bool semiSourceOk(const PlaneImage* src) {
    return sourceOk(src->width, src->height) && src->width >= 2 && src->height >= 2;
}

// Arguments of the two-plane members: the error code, 0 for an empty
// destination, or 1 to go on.
i32 semiArgs(const u16* scratch, i32 scratchSize, const PlaneImage* src, const PlaneImage* dst) {
    if (!scratch || !twoPlanes(src) || !twoPlanes(dst)) return -1;
    if (i64{scratchSize} < 12 * i64{dst->width}) return -2;
    if (dst->width <= 0 || dst->height <= 0) return 0;
    if (!semiSourceOk(src)) return -2;
    return 1;
}

// Rows of a pair-aligned range; a range that starts on an odd row is moved
// to the row before, whose pair it shares.
inline i32 evenStart(i32 rowStart) { return std::max(rowStart, 0) & ~1; }

}  // namespace

i32 imgResizeSemiPlanarNearestRows(u16* scratch, i32 scratchSize, const PlaneImage* src,
                                   PlaneImage* dst, i32 rowStart, i32 rowEnd) {
    if (const i32 r = semiArgs(scratch, scratchSize, src, dst); r <= 0) return r;
    const i32 dstW = dst->width, dstH = dst->height;
    // Chroma table (2 * dstW bytes), then the rows and tables of the luma.
    u16* ci = scratch;
    GreyNearest g{src->plane[0],
                  src->width,
                  src->height,
                  src->pitch[0],
                  dst->plane[0],
                  dstW,
                  dstH,
                  dst->pitch[0],
                  {},
                  0,
                  0,
                  nullptr,
                  nullptr};
    g.init(reinterpret_cast<u8*>(scratch + dstW), scratch + 2 * i64{dstW});
    chromaTable(ci, g.t.i0, dstW / 2, src->width);
    semiPlanarRows(src, dst, ci, evenStart(rowStart), std::min(rowEnd, dstH),
                   [&](i32 y) { return g.row(y); });
    return 0;
}

i32 imgResizeSemiPlanarBilinearRows(u16* scratch, i32 scratchSize, const PlaneImage* src,
                                    PlaneImage* dst, i32 rowStart, i32 rowEnd) {
    if (const i32 r = semiArgs(scratch, scratchSize, src, dst); r <= 0) return r;
    const i32 dstW = dst->width, dstH = dst->height;
    u16* ci = scratch;
    GreyBilinear g{src->plane[0],
                   src->width,
                   src->height,
                   src->pitch[0],
                   dst->plane[0],
                   dstW,
                   dstH,
                   dst->pitch[0],
                   {},
                   {},
                   false,
                   {}};
    g.init(scratch + dstW);
    chromaTable(ci, g.t.i0, dstW / 2, src->width);
    semiPlanarRows(src, dst, ci, evenStart(rowStart), std::min(rowEnd, dstH), [&](i32 y) {
        u16 j0, j1, wy;
        rowMap(y, src->height, dstH, &j0, &j1, &wy);
        g.row(y);
        return static_cast<i32>(j0);
    });
    return 0;
}

i32 imgResizeSemiPlanarNearest(u16* scratch, i32 scratchSize, const PlaneImage* src,
                               PlaneImage* dst) {
    if (!scratch || !twoPlanes(src) || !twoPlanes(dst)) return -1;
    return imgResizeSemiPlanarNearestRows(scratch, scratchSize, src, dst, 0, dst->height);
}
