// Three-level Laplacian blend across the seam's transition band, the band's
// pixel access and the fill of the target beyond the seam.
#include <cstring>

#include "numeric.h"
#include "pln_thread.h"
#include "seam.h"

namespace {

// Reflects an index about the border sample without repeating it: for n = 8, -1 gives 1, 8 gives 6
// and 9 gives 5. It folds once.
inline i32 mirrorReduce(i32 i, i32 n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); }
// Same reflection for the coarse grid: for n = 4, index 4 gives 3 - 4 % 3 = 2 and index 5 gives 1.
// The n > 1 test keeps the modulus from being zero.
inline i32 mirrorExpand(i32 i, i32 n) {
    if (i < 0) return -i;
    if (i >= n) return n > 1 ? (n - 1) - (i % (n - 1)) : 0;
    return i;
}

// dst (w >> 1) x (h >> 1) = [1 5 8 5 1]^2 / 400 of src.
template <typename T> int reduceLevel(T* dst, const T* src, i32 w, i32 h, LockedPool* pool) {
    // A level too small to halve counts as success and leaves dst as it was.
    const i32 ow = w >> 1, oh = h >> 1;
    if (ow <= 0 || oh <= 0) return 0;
    // An odd last column takes no part: the mirror bound is the even width, although the source
    // stride stays w.
    const i32 n = w & ~1;
    // The horizontal pass covers the full height h, since the vertical pass reads up to two rows
    // either side of a kept row. Both passes stay undivided in 64 bits, so the result is truncated
    // once and not twice.
    i64* tmp = static_cast<i64*>(
        poolAlloc(pool, static_cast<u64>(ow) * static_cast<u64>(h) * sizeof(i64)));
    if (!tmp) return 4;
    for (i32 y = 0; y < h; ++y) {
        const T* s = src + static_cast<i64>(y) * w;
        i64* t = tmp + static_cast<i64>(y) * ow;
        for (i32 x = 0; x < ow; ++x) {
            const i32 c = 2 * x;
            t[x] = 8 * static_cast<i64>(s[c]) +
                   5 * (static_cast<i64>(s[mirrorReduce(c - 1, n)]) + s[mirrorReduce(c + 1, n)]) +
                   (static_cast<i64>(s[mirrorReduce(c - 2, n)]) + s[mirrorReduce(c + 2, n)]);
        }
    }
    // Each pass has tap sum 1 + 5 + 8 + 5 + 1 = 20, hence the divisor 20 * 20 = 400. A flat area
    // of 100 gives 2000 after the first pass and 40000 / 400 = 100 here.
    for (i32 y = 0; y < oh; ++y) {
        const i32 r = 2 * y;
        const i64* r0 = tmp + static_cast<i64>(r) * ow;
        const i64* rm1 = tmp + static_cast<i64>(mirrorReduce(r - 1, h)) * ow;
        const i64* rp1 = tmp + static_cast<i64>(mirrorReduce(r + 1, h)) * ow;
        const i64* rm2 = tmp + static_cast<i64>(mirrorReduce(r - 2, h)) * ow;
        const i64* rp2 = tmp + static_cast<i64>(mirrorReduce(r + 2, h)) * ow;
        T* d = dst + static_cast<i64>(y) * ow;
        for (i32 x = 0; x < ow; ++x)
            d[x] = static_cast<T>((8 * r0[x] + 5 * (rm1[x] + rp1[x]) + (rm2[x] + rp2[x])) / 400);
    }
    poolFree(pool, tmp);
    return 0;
}

// finer -= expand(coarser) / 400 (sign -1), or += (sign +1).
template <typename T, typename C>
int expandInto(T* finer, const C* coarser, i32 w, i32 h, i32 sign, LockedPool* pool) {
    const i32 cw = w >> 1, ch = h >> 1;
    if (cw <= 0 || ch <= 0) return 0;
    // Output covers the even part of the finer level; an odd last column or row keeps its former
    // values.
    const i32 fw = w & ~1, fh = h & ~1;
    i64* tmp = static_cast<i64*>(
        poolAlloc(pool, static_cast<u64>(fw) * static_cast<u64>(ch) * sizeof(i64)));
    if (!tmp) return 4;
    for (i32 y = 0; y < ch; ++y) {
        const C* s = coarser + static_cast<i64>(y) * cw;
        i64* t = tmp + static_cast<i64>(y) * fw;
        for (i32 m = 0; m < cw; ++m) {
            auto at = [&](i32 i) { return static_cast<i64>(s[mirrorExpand(i, cw)]); };
            // A fine sample on top of a coarse one uses taps 1 5 8 5 1; the one halfway to its
            // right neighbour uses 2 8 8 2. Both sum to 20, so flat areas expand to their own
            // value and leave a zero difference when subtracted.
            t[2 * m] = 8 * at(m) + 5 * (at(m - 1) + at(m + 1)) + (at(m - 2) + at(m + 2));
            t[2 * m + 1] = 8 * at(m) + 8 * at(m + 1) + 2 * (at(m - 1) + at(m + 2));
        }
    }
    for (i32 m = 0; m < ch; ++m) {
        auto row = [&](i32 i) { return tmp + static_cast<i64>(mirrorExpand(i, ch)) * fw; };
        const i64 *a = row(m - 2), *b = row(m - 1), *c = row(m), *d = row(m + 1), *e = row(m + 2);
        T* even = finer + static_cast<i64>(2 * m) * w;
        T* odd = finer + static_cast<i64>(2 * m + 1) * w;
        for (i32 x = 0; x < fw; ++x) {
            // The expanded value is divided before the sign is applied, so subtracting and adding
            // the same coarse level cancel exactly, truncation included.
            const i64 ve = (8 * c[x] + 5 * (b[x] + d[x]) + (a[x] + e[x])) / 400;
            const i64 vo = (8 * c[x] + 8 * d[x] + 2 * (b[x] + e[x])) / 400;
            even[x] = static_cast<T>(even[x] + sign * ve);
            if (2 * m + 1 < fh) odd[x] = static_cast<T>(odd[x] + sign * vo);
        }
    }
    poolFree(pool, tmp);
    return 0;
}

// The i32 twin of mbPyramidAlloc, for the weights. They need the wider type because the same
// buffers later hold blended samples scaled by 4096.
int allocPyr32(i32** pyr, const SeamStitchCtx* ctx) {
    for (i32 l = 0; l < ctx->levels; ++l) {
        const u64 n = static_cast<u64>(ctx->bandWidth >> l) *
                      static_cast<u64>(ctx->bandHeight >> l);
        pyr[l] = static_cast<i32*>(poolAlloc(ctx->core->pool, n * sizeof(i32)));
        if (!pyr[l]) return 4;
        memset(pyr[l], 0, n * sizeof(i32));
    }
    return 0;
}

// maskGetBit takes the row before the column, so the arguments change places here.
inline bool bitAt(const BitMask* m, i32 x, i32 y) {
    return maskGetBit(m, static_cast<u32>(y), static_cast<u32>(x)) != 0;
}

// The sample of plane pi (0 luma, 1 and 2 chroma) that stands for luma pixel (X, Y).
inline u8* sampleAt(PlaneImage* img, u32 fmt, i32 pi, i32 X, i32 Y) {
    if (pi == 0) return img->plane[0] + static_cast<i64>(Y) * img->pitch[0] + X;
    // Format 0x601 has a chroma plane for each component at half size both ways. The other layout
    // keeps both components as byte pairs in plane 1: for pi = 2, X = 7, Y = 5 the sample is byte
    // 6 + 1 = 7 of row 2.
    if (fmt == 0x601) return img->plane[pi] + static_cast<i64>(Y >> 1) * img->pitch[pi] + (X >> 1);
    return img->plane[1] + static_cast<i64>(Y >> 1) * img->pitch[1] + ((X & ~1) + (pi - 1));
}

struct BandWalk {
    SeamStitchCtx* c;
    i32 first;  // map row of band row 0
};

// The path is stored from its last row upwards: path[1] is the last map row and path[2] its
// position. Band rows count downwards, so with bandHeight 100, band row 0 reads path[101] and band
// row 99 reads path[2].
i32 bandPos(const SeamStitchCtx* c, i32 k) { return c->path[2 + (c->bandHeight - 1 - k)]; }

// Calls f(cell index, map x, map y) for every visited cell of plane pi.
template <typename F> void walkBand(const SeamStitchCtx* c, i32 pi, F f) {
    // The band is straightened: the seam position p of a row lands in band column halfWidth
    // whatever p is. With p = 50 and hw = 16, map columns 34 to 65 go to cells 0 to 31. fillPlane
    // and writePlane share this walk, which is what makes a cell return to the pixel it came from.
    const i32 hw = c->halfWidth, W = c->mapWidth;
    const i32 first = c->path[1] - (c->bandHeight - 1);
    if (pi == 0) {
        for (i32 k = 0; k < c->bandHeight; ++k) {
            const i32 p = bandPos(c, k);
            if (p == SEAM_NO_POS) continue;
            const i32 lo = p - hw > 0 ? p - hw : 0;
            // hi is exclusive, so the last map column is not visited even where the band reaches
            // it. Cells clipped at either side keep what the buffer held before.
            const i32 hi = p + hw < W - 1 ? p + hw : W - 1;
            for (i32 x = lo; x < hi; ++x) f(k * c->bandWidth + (x - p + hw), x, first + k);
        }
        return;
    }
    // Chroma takes every second band row and map column, with the seam position of the even band
    // row.
    const i32 cw = c->bandWidth >> 1, chh = c->bandHeight >> 1;
    for (i32 kk = 0; kk < chh; ++kk) {
        const i32 k = 2 * kk;
        const i32 p = bandPos(c, k);
        if (p == SEAM_NO_POS) continue;
        // The start is rounded down to an even column before clipping, and cells are counted from
        // that unclipped start. For p = 5 and hw = 16, e is -12, the walk begins at x = 0 and its
        // first cell is 6, so the seam stays in the middle of the band.
        const i32 e = (p - hw) & ~1;
        const i32 end = (p + hw < W ? p + hw : W) - 1;
        for (i32 x = e > 0 ? e : 0; x < end; x += 2) f(kk * cw + (x - e) / 2, x, first + k);
    }
}

// Absolute pixel of image A (or B) for map position (x, y).
inline void mapToImage(const SeamStitchCtx* c, const IRect& ov, i32 x, i32 y, i32* X, i32* Y) {
    // With direction zero the map is transposed: map rows are image columns and map x runs down
    // the image. Path and band code can therefore work along map rows in both cases.
    const i32 col = c->direction ? x : y, row = c->direction ? y : x;
    *X = ov.left + col;
    *Y = ov.top + row;
}

// Loads one plane of both images into level lvl. Where one mask has no pixel, the other image's
// sample stands in, so both sides agree and the weight has no effect there: with A missing and B =
// 90 both cells hold 90. This keeps mask edges from bleeding into the coarser levels.
void fillPlane(SeamStitchCtx* c, i32 pi, i32 lvl) {
    const u32 fmt = c->core->format;
    walkBand(c, pi, [&](i32 cell, i32 x, i32 y) {
        i32 xa, ya, xb, yb;
        mapToImage(c, c->overlapA, x, y, &xa, &ya);
        mapToImage(c, c->overlapB, x, y, &xb, &yb);
        const bool ia = bitAt(c->maskA, xa, ya), ib = bitAt(c->maskB, xb, yb);
        const i32 va = ia ? *sampleAt(c->imgA, fmt, pi, xa, ya) : 0;
        const i32 vb = ib ? *sampleAt(c->imgB, fmt, pi, xb, yb) : 0;
        c->pyrA[lvl][cell] = static_cast<i16>(ia ? va : (ib ? vb : 255));
        c->pyrB[lvl][cell] = static_cast<i16>(ib ? vb : (ia ? va : 255));
    });
}

// Stores the collapsed blend in the target, which is image A when swapped and image B otherwise.
// Pixels outside the target's mask are left alone.
void writePlane(SeamStitchCtx* c, i32 pi, i32 lvl) {
    const u32 fmt = c->core->format;
    PlaneImage* t = c->swapped ? c->imgA : c->imgB;
    const BitMask* tm = c->swapped ? c->maskA : c->maskB;
    const IRect& ov = c->swapped ? c->overlapA : c->overlapB;
    walkBand(c, pi, [&](i32 cell, i32 x, i32 y) {
        i32 X, Y;
        mapToImage(c, ov, x, y, &X, &Y);
        if (!bitAt(tm, X, Y)) return;
        // Samples carry a factor of 4096 here, so 409600 is 100. Collapsing can overshoot at
        // strong edges, hence the clamp; 1048576 is 256 * 4096.
        const i32 v = c->weightPyr[lvl][cell];
        *sampleAt(t, fmt, pi, X, Y) = static_cast<u8>(v < 0 ? 0 : (v >= 1048576 ? 255 : v >> 12));
    });
}

// Weights are the share of image A, with 4096 as one: full left of the seam, half on it, zero to
// the right. bandSpans narrows the ramp per row, and L must not exceed halfWidth, because the left
// loop has no bound of its own.
void rampWeights(SeamStitchCtx* c) {
    const i32 hw = c->halfWidth, bw = c->bandWidth;
    for (i32 k = 0; k < c->bandHeight; ++k) {
        i32* w = c->weightPyr[0] + static_cast<i64>(k) * bw;
        const i32 L = static_cast<i32>(c->bandSpans[2 * k]),
                  R = static_cast<i32>(c->bandSpans[2 * k + 1]);
        for (i32 x = 0; x < bw; ++x) w[x] = x < hw ? 4096 : 0;
        w[hw] = 2048;
        // The step is chosen so that the ramp ends half a step short of full weight. For L = 2 it
        // is 0.2, giving 0.7 and 0.9, about 2867 and 3686, before the plain 4096 further out.
        const double step = 1.0 / (2.0 * L + 1.0);
        double v = 0.5;
        for (i32 i = 0; i < L; ++i) {
            v += step;
            w[hw - 1 - i] = pln::cvtF64ToI32(v * 4096.0);
        }
        const double step2 = 1.0 / (2.0 * R + 1.0);
        v = 0.5;
        for (i32 i = 0; i < R && hw + 1 + i < bw; ++i) {
            v -= step2;
            w[hw + 1 + i] = pln::cvtF64ToI32(v * 4096.0);
        }
    }
}

// Map rows [y0, y1) of the fill beyond the band: each row writes its own
// target row (luma, its chroma row on even rows, its mask bits) only.
void farSideRows(SeamStitchCtx* c, i32 y0, i32 y1) {
    const u32 fmt = c->core->format;
    PlaneImage* t = c->swapped ? c->imgA : c->imgB;
    BitMask* tm = c->swapped ? c->maskA : c->maskB;
    const IRect& to = c->swapped ? c->overlapA : c->overlapB;
    PlaneImage* s = c->swapped ? c->imgB : c->imgA;
    const BitMask* sm = c->swapped ? c->maskB : c->maskA;
    const IRect& so = c->swapped ? c->overlapB : c->overlapA;
    const i32 W = c->mapWidth, bh = c->bandHeight;
    const i32 last = c->path[1], first = last - (bh - 1);
    const i32 pFirst = bandPos(c, 0), pLast = bandPos(c, bh - 1);
    for (i32 y = y0; y < y1; ++y) {
        i32 x0, x1;
        i32 p;
        // Map rows above or below the path reuse the position at its nearer end, as if the seam
        // ran straight on, and have no transition band.
        if (y < first || y > last) {
            p = y < first ? pFirst : pLast;
            x0 = c->swapped ? p : 0;
            x1 = c->swapped ? W : p;
        } else {
            const i32 k = y - first;
            p = bandPos(c, k);
            if (p == SEAM_NO_POS) continue;
            const i32 L = static_cast<i32>(c->bandSpans[2 * k]),
                      R = static_cast<i32>(c->bandSpans[2 * k + 1]);
            // Image A owns the left of the seam and B the right. A swapped run writes into A and
            // so needs B's pixels to the right of the ramp; otherwise B is the target and takes
            // A's pixels to the left.
            if (c->swapped) {
                // Capped at W - 1 so that the last column is still copied when the ramp reaches
                // the border, since walkBand leaves it out. With W = 60, p = 50 and R = 16 the
                // copy starts at 59, not 67.
                x0 = p + R + 1 < W - 1 ? p + R + 1 : W - 1;
                x1 = W;
            } else {
                x0 = 0;
                x1 = p - L;
            }
        }
        if (x0 < 0) x0 = 0;
        if (x1 > W) x1 = W;
        const i32 Ys = so.top + y, Yt = to.top + y;
        // The row's source mask bits and luma rows, found once: a row outside
        // the source mask has no bit set.
        if (!sm || !sm->bits || sm->width <= 0 || sm->height <= 0 || sm->pitch < 0 ||
            static_cast<u32>(Ys) >= static_cast<u32>(sm->height))
            continue;
        const i64 srcBitRow = static_cast<i64>(Ys) * sm->pitch;
        const bool setRow = tm && tm->bits && Yt >= 0 && Yt < tm->height;
        u8* setBits = setRow ? tm->bits + static_cast<i64>(Yt) * tm->pitch : nullptr;
        u8* lumaT = t->plane[0] + static_cast<i64>(Yt) * t->pitch[0];
        const u8* lumaS = s->plane[0] + static_cast<i64>(Ys) * s->pitch[0];
        for (i32 x = x0; x < x1; ++x) {
            const i32 Xs = so.left + x, Xt = to.left + x;
            if (static_cast<u32>(Xs) >= static_cast<u32>(sm->width)) continue;
            // Mask bits run from the lowest bit of each byte: column 13 is bit 5 of byte 1. The
            // offset is compared with the mask's size before the byte is read.
            const i64 at = srcBitRow + (static_cast<u32>(Xs) >> 3);
            if (at >= sm->size || !((sm->bits[at] >> (Xs & 7)) & 1)) continue;
            lumaT[Xt] = lumaS[Xs];
            // The copied pixel becomes part of the target's coverage, so its mask bit is set along
            // with it.
            if (setBits && Xt >= 0 && Xt < tm->width)
                setBits[Xt >> 3] |= static_cast<u8>(1u << (Xt & 7));
            // Two luma rows share a chroma row. Writing it from the even one alone also keeps two
            // threads from storing to the same chroma row where their runs meet.
            if (Yt & 1) continue;
            if (fmt == 0x601) {
                if (Xt & 1) continue;
                *sampleAt(t, fmt, 1, Xt, Yt) = *sampleAt(s, fmt, 1, Xs, Ys);
                *sampleAt(t, fmt, 2, Xt, Yt) = *sampleAt(s, fmt, 2, Xs, Ys);
            } else {
                // In the paired layout even columns carry the first component and odd columns the
                // second, one byte per luma column. The components keep their places as long as Xs
                // and Xt are both even or both odd.
                t->plane[1][static_cast<i64>(Yt >> 1) * t->pitch[1] + Xt] =
                    s->plane[1][static_cast<i64>(Ys >> 1) * s->pitch[1] + Xs];
            }
        }
    }
}

// One run of rows for a helper thread. It lives on farSideFill's stack, so that function must join
// the thread before it returns. A zero thread means that nothing has to be waited for.
struct FarSlice {
    SeamStitchCtx* c;
    i32 y0, y1;
    SyncEvent* done;
    ThreadId thread;
};

void* farSliceThread(void* arg) {
    FarSlice* s = static_cast<FarSlice*>(arg);
    farSideRows(s->c, s->y0, s->y1);
    eventSignal(s->done);
    return nullptr;
}

// The fill beyond the band in four runs of rows, three on short-lived
// threads and the last here; a run whose event or thread cannot be made runs
// here. The rows are apart, so the runs give what one pass gives.
void farSideFill(SeamStitchCtx* c) {
    enum { kRuns = 4 };
    const i32 n = c->mapHeight;
    FarSlice s[kRuns];
    // The product is taken in 64 bits so a tall map cannot overflow it. Ten rows split into 0-2,
    // 2-5, 5-7 and 7-10, end exclusive, with no gap or overlap.
    for (i32 k = 0; k < kRuns; ++k)
        s[k] = FarSlice{c, static_cast<i32>(i64{n} * k / kRuns),
                        static_cast<i32>(i64{n} * (k + 1) / kRuns), nullptr, 0};
    for (i32 k = 0; k + 1 < kRuns; ++k) {
        if (s[k].y1 <= s[k].y0) continue;
        s[k].done = eventCreate();
        if (s[k].done) s[k].thread = threadCreate(farSliceThread, &s[k]);
        // Covers both failures, as the thread stays 0 when no event could be made. Clearing it all
        // here lets the loop below pass over this run.
        if (!s[k].thread) {
            if (s[k].done) eventDestroy(s[k].done);
            s[k].done = nullptr;
            farSideRows(c, s[k].y0, s[k].y1);
        }
    }
    farSideRows(c, s[kRuns - 1].y0, s[kRuns - 1].y1);
    for (i32 k = 0; k + 1 < kRuns; ++k) {
        if (!s[k].thread) continue;
        eventWait(s[k].done, -1);
        eventDestroy(s[k].done);
        threadJoin(s[k].thread);
    }
}

// Counterpart of farSideFill for direction zero, where a map row is an image column. No pixels are
// copied; the rows to take from the other image are recorded per column and handed to the core,
// which then owns the table.
void copyTable(SeamStitchCtx* c) {
    LockedPool* pool = c->core->pool;
    const i32 n = c->mapHeight, W = c->mapWidth, bh = c->bandHeight;
    SeamCopyTable* tb = static_cast<SeamCopyTable*>(poolAlloc(pool, sizeof(SeamCopyTable)));
    u64* flags = static_cast<u64*>(poolAlloc(pool, static_cast<u64>(n) * sizeof(u64)));
    u32* ranges = static_cast<u32*>(poolAlloc(pool, static_cast<u64>(n) * 2 * sizeof(u32)));
    if (!tb || !flags || !ranges) {
        if (tb) poolFree(pool, tb);
        if (flags) poolFree(pool, flags);
        if (ranges) poolFree(pool, ranges);
        return;
    }
    memset(flags, 0, static_cast<u64>(n) * sizeof(u64));
    memset(ranges, 0, static_cast<u64>(n) * 2 * sizeof(u32));
    const IRect& T = c->swapped ? c->overlapA : c->overlapB;
    tb->firstColumn = T.left;
    tb->endColumn = T.left + n;
    tb->flags = flags;
    tb->ranges = ranges;
    const i32 last = c->path[1], first = last - (bh - 1);
    const i32 pFirst = bandPos(c, 0), pLast = bandPos(c, bh - 1);
    // Follows the same cases as farSideRows, shifted by T.top. Unswapped with T.top = 100, p = 50
    // and L = 16, the column's range is rows 100 to 134, end exclusive. A column whose path row
    // has no position keeps flag 0.
    for (i32 y = 0; y < n; ++y) {
        i32 a, b;
        if (y < first || y > last) {
            const i32 p = y < first ? pFirst : pLast;
            a = c->swapped ? T.top + p : T.top;
            b = c->swapped ? T.top + W : T.top + p;
        } else {
            const i32 k = y - first;
            const i32 p = bandPos(c, k);
            if (p == SEAM_NO_POS) continue;
            const i32 L = static_cast<i32>(c->bandSpans[2 * k]),
                      R = static_cast<i32>(c->bandSpans[2 * k + 1]);
            if (c->swapped) {
                a = T.top + (p + R + 1 < W - 1 ? p + R + 1 : W - 1);
                b = T.top + W;
            } else {
                a = T.top;
                b = T.top + (p - L > 0 ? p - L : 0);
            }
        }
        flags[y] = 1;
        ranges[2 * y] = static_cast<u32>(a);
        ranges[2 * y + 1] = static_cast<u32>(b);
    }
    // An earlier table is released before its pointer is replaced.
    if (c->core->seamCopyTable)
        seamCopyTableFree(pool, static_cast<SeamCopyTable*>(c->core->seamCopyTable));
    c->core->seamCopyTable = tb;
}

}  // namespace

// Accepts null. The arrays go first because their pointers are stored in the table itself.
void seamCopyTableFree(LockedPool* pool, SeamCopyTable* table) {
    if (!table) return;
    if (table->flags) poolFree(pool, table->flags);
    if (table->ranges) poolFree(pool, table->ranges);
    poolFree(pool, table);
}

// On failure the levels obtained so far stay in pyr, to be released by mbPyramidsFree. That
// function goes by the pointers, so unused entries must be null beforehand.
int mbPyramidAlloc(i16** pyr, SeamStitchCtx* ctx) {
    for (i32 l = 0; l < ctx->levels; ++l) {
        const u64 n = static_cast<u64>(ctx->bandWidth >> l) *
                      static_cast<u64>(ctx->bandHeight >> l);
        pyr[l] = static_cast<i16*>(poolAlloc(ctx->core->pool, n * sizeof(i16)));
        if (!pyr[l]) return 4;
        memset(pyr[l], 0, n * sizeof(i16));
    }
    return 0;
}

// Goes through SEAM_LEVELS rather than ctx->levels and tests each pointer, so it also cleans up
// after a partial allocation. Clearing the pointers makes a second call harmless.
void mbPyramidsFree(SeamStitchCtx* ctx) {
    LockedPool* pool = ctx->core->pool;
    for (i32 l = 0; l < SEAM_LEVELS; ++l) {
        if (ctx->pyrA[l]) poolFree(pool, ctx->pyrA[l]);
        if (ctx->pyrB[l]) poolFree(pool, ctx->pyrB[l]);
        if (ctx->weightPyr[l]) poolFree(pool, ctx->weightPyr[l]);
        ctx->pyrA[l] = nullptr;
        ctx->pyrB[l] = nullptr;
        ctx->weightPyr[l] = nullptr;
    }
}

int mbReduceLevel(i16* dst, const i16* src, i32 w, i32 h, SeamStitchCtx* ctx) {
    if (!dst || !src) return 2;
    return reduceLevel<i16>(dst, src, w, h, ctx->core->pool);
}

int mbSubtractExpanded(i16* finer, const i16* coarser, i32 w, i32 h, SeamStitchCtx* ctx) {
    if (!finer || !coarser) return 3;
    return expandInto<i16, i16>(finer, coarser, w, h, -1, ctx->core->pool);
}

int seamBlendMultiBand(SeamStitchCtx* ctx, i32 pctStart, i32 pctEnd) {
    SeamStitchCtx* c = ctx;
    LockedPool* pool = c->core->pool;
    const i32 rt[3] = {8, 5, 1}, et[5] = {8, 8, 5, 2, 1};
    memcpy(c->reduceTaps, rt, sizeof rt);
    memcpy(c->expandTaps, et, sizeof et);
    c->expandTapCount = 5;
    // Must be set before the allocations below, which size their loops by it.
    c->levels = SEAM_LEVELS;
    int rc = 0;
    // Frees the pyramids on an early exit. Planes already written to the target stay written.
    auto fail = [&](int r) {
        mbPyramidsFree(c);
        return r;
    };
    if (mbPyramidAlloc(c->pyrA, c) || mbPyramidAlloc(c->pyrB, c) || allocPyr32(c->weightPyr, c))
        return fail(4);
    if ((rc = seamReport(c, pctStart)) != 0) return fail(rc);
    rampWeights(c);
    // The ramps need bandSpans alone, so the map is released at this point and its pointer
    // cleared.
    if (c->bandMap) {
        poolFree(pool, c->bandMap);
        c->bandMap = nullptr;
    }
    // The weights are reduced like the images, so the transition widens with each coarser level:
    // fine detail switches quickly, broad tones slowly.
    for (i32 l = 1; l < SEAM_LEVELS; ++l)
        if (reduceLevel<i32>(c->weightPyr[l], c->weightPyr[l - 1], c->bandWidth >> (l - 1),
                             c->bandHeight >> (l - 1), pool))
            return fail(4);
    i32 Q = pctStart;
    for (i32 pi = 0; pi < 3; ++pi) {
        c->planeIndex = pi;
        // Chroma has half the luma size, so it enters at level 1 and uses the same weight levels
        // from there on.
        const i32 s = pi == 0 ? 0 : 1;
        const i32 P = pctStart + ((pi + 1) * (pctEnd - pctStart)) / 3;
        // Progress marks inside a plane, in 1/1024 steps: loaded at 1/6, reduced at 1/3, blended
        // at 5/6. For a plane going from 0 to 30, u is 1024 and the marks are 5, 10 and 25; g and
        // g2 spread the steps in between.
        const i32 u = pln::cvtF64ToI32(static_cast<double>(P - Q) * 1024.0 / 30.0);
        // Scaled by 1024 as a product: the differences may be negative.
        const i32 g = ((((25 * u) >> 10) - ((5 * u) >> 9)) * 1024) / 2;
        const i32 g2 = ((P - Q - ((25 * u) >> 10)) * 1024) / 2;
        const u64 ns = static_cast<u64>(c->bandWidth >> s) * static_cast<u64>(c->bandHeight >> s);
        // Cells that walkBand skips must read as zero, not as remains of the previous plane.
        // Coarser levels are overwritten by the reduction.
        memset(c->pyrA[s], 0, ns * sizeof(i16));
        memset(c->pyrB[s], 0, ns * sizeof(i16));
        fillPlane(c, pi, s);
        if ((rc = seamReport(c, Q + ((5 * u) >> 10))) != 0) return fail(rc);
        for (i32 l = s + 1; l < SEAM_LEVELS; ++l) {
            const i32 w = c->bandWidth >> (l - 1), h = c->bandHeight >> (l - 1);
            if (mbReduceLevel(c->pyrA[l], c->pyrA[l - 1], w, h, c) ||
                mbReduceLevel(c->pyrB[l], c->pyrB[l - 1], w, h, c))
                return fail(4);
        }
        if ((rc = seamReport(c, Q + ((5 * u) >> 9))) != 0) return fail(rc);
        // Has to run from fine to coarse: level l must still hold the plain reduced image when it
        // is subtracted from level l - 1, and becomes a difference itself in the next turn. The
        // coarsest level stays undivided into differences.
        for (i32 l = s + 1; l < SEAM_LEVELS; ++l) {
            const i32 w = c->bandWidth >> (l - 1), h = c->bandHeight >> (l - 1);
            if (mbSubtractExpanded(c->pyrA[l - 1], c->pyrA[l], w, h, c) ||
                mbSubtractExpanded(c->pyrB[l - 1], c->pyrB[l], w, h, c))
                return fail(4);
            if ((rc = seamReport(c, Q + ((5 * u) >> 9) + (((l - 1) * g) >> 10))) != 0)
                return fail(rc);
        }
        for (i32 l = s; l < SEAM_LEVELS; ++l) {
            const u64 n = static_cast<u64>(c->bandWidth >> l) *
                          static_cast<u64>(c->bandHeight >> l);
            i32* wp = c->weightPyr[l];
            i16* la = c->pyrA[l];
            const i16* lb = c->pyrB[l];
            for (u64 i = 0; i < n; ++i) {
                const i32 w = wp[i];
                // The blend replaces the weight in place, scaled by 4096: w = 1024 with samples
                // 200 and 100 gives 204800 + 307200 = 512000, which is 125. The weight, at most
                // 4096, is parked in A's pyramid, whose sample is no longer needed.
                wp[i] = w * la[i] + (4096 - w) * lb[i];
                la[i] = static_cast<i16>(w);
            }
        }
        if ((rc = seamReport(c, Q + ((25 * u) >> 10))) != 0) return fail(rc);
        // Rebuilds from the coarsest level down to the plane's own, adding the expanded sum to the
        // next finer one. The factor 4096 is kept throughout, so little is lost to rounding.
        for (i32 l = SEAM_LEVELS - 1; l > s; --l) {
            if (expandInto<i32, i32>(c->weightPyr[l - 1], c->weightPyr[l], c->bandWidth >> (l - 1),
                                     c->bandHeight >> (l - 1), 1, pool))
                return fail(4);
            if ((rc = seamReport(c, Q + ((25 * u) >> 10) + (((2 - l) * g2) >> 10))) != 0)
                return fail(rc);
        }
        writePlane(c, pi, s);
        if ((rc = seamReport(c, P)) != 0) return fail(rc);
        // Brings back the parked weights for the next plane. Chroma passes leave level 0 alone, so
        // its copy from the luma pass remains valid; after the last plane no weights are needed.
        if (pi < 2)
            for (i32 l = 0; l < SEAM_LEVELS; ++l) {
                const u64 n = static_cast<u64>(c->bandWidth >> l) *
                              static_cast<u64>(c->bandHeight >> l);
                for (u64 i = 0; i < n; ++i) c->weightPyr[l][i] = c->pyrA[l][i];
            }
        Q = P;
    }
    // Comes after the three planes because the fill sets target mask bits, which fillPlane and
    // writePlane test.
    if (c->direction)
        farSideFill(c);
    else
        copyTable(c);
    mbPyramidsFree(c);
    return 0;
}
