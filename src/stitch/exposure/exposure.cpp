// Exposure matching: block statistics, gain solve, hole fill and application.
#include "stitch/exposure/exposure.h"

#include <cstring>

#include "geom.h"
#include "numeric.h"
#include "pixfmt.h"
#include "pln_thread.h"
#include "simd.h"
#include "solver.h"

namespace {

// Matches the brightness of a new frame to the panorama where the two overlap. exposureCompensate
// finds the overlap, blockStatsCollect cuts it into the same blocks for both images, and gainSolve
// turns the pixels that both masks hold into one gain per block. gainApply then interpolates the
// gains between block centres and multiplies the frame's luma in place. The steps share one
// GainGrid and depend on their order: panorama collected first, frame second, then solve, then
// apply. Solving and applying split their work over up to four threads, the calling thread taking
// the last part.
i32 ceilDiv(i32 a, i32 b) { return (a + b - 1) / b; }

// One covered pixel pair: both go into the float totals, and into the block's
// sums when they agree.
inline void statsPixel(i32 pa, i32 pb, float* sa, float* sb, GainBlockStats* st) {
    *sa += static_cast<float>(pa);
    *sb += static_cast<float>(pb);
    // A pair further apart still counts in the totals behind the global gain, but not in the
    // block's means. The limit is strict on both sides, which the vector form expresses as at most
    // GAIN_AGREE - 1.
    const i32 diff = pa - pb;
    if (diff > -GAIN_AGREE && diff < GAIN_AGREE) {
        st->sumA += static_cast<u32>(pa);
        st->sumB += static_cast<u32>(pb);
        st->count += 1;
        st->valid = 1;
    }
}

// Start and size of block i of count along a length; alignEnd gives the
// remainder to the first block instead of the last.
void blockSpan(i32 length, i32 block, i32 count, i32 i, bool alignEnd, i32* start, i32* size) {
    // With count from ceilDiv the remainder is between 1 and block. A length of 100 in blocks of
    // 32 gives 4 blocks and a remainder of 4: the last block is 96 to 100, or with alignEnd the
    // first is 0 to 4 and the next starts at 4.
    const i32 rem = length - (count - 1) * block;
    if (alignEnd) {
        *start = i == 0 ? 0 : rem + (i - 1) * block;
        *size = i == 0 ? rem : block;
    } else {
        *start = i * block;
        *size = i == count - 1 ? rem : block;
    }
}

// Bit row of mask view row y, narrowing [*xa, *xb) to the columns the mask
// holds; null when the row lies outside the mask.
const u8* maskRow(const MaskView* m, i32 y, i32* xa, i32* xb) {
    const BitMask* b = m->mask;
    const i32 ay = m->yOffset + y;
    if (!b->bits || ay < 0 || ay >= b->height) return nullptr;
    // View column x is mask column xOffset + x. With an offset of -5 and a mask 100 wide, columns
    // 5 to 105 remain. The range only ever narrows, so calling this for two masks in turn leaves
    // the columns both hold; it may come out empty.
    if (*xa < -m->xOffset) *xa = -m->xOffset;
    if (*xb > b->width - m->xOffset) *xb = b->width - m->xOffset;
    return b->bits + static_cast<i64>(ay) * b->pitch;
}

// One thread's run of blocks [first, last). Each slice sums into its own totals, and the block
// statistics are written by block index, so no two slices write the same entry.
struct StatsSlice {
    GainGrid* grid;
    i32 first;
    i32 last;
    float sumA;
    float sumB;
    SyncEvent* done;
};

void statsRun(StatsSlice* s) {
    GainGrid* g = s->grid;
    // Blocks of the first image come first, those of the second follow in the same order, so k and
    // perImage + k are the same cell. This holds because both images were collected with one block
    // layout.
    const i32 perImage = g->counts[0] * g->counts[1];
    float sa = 0.0f;
    float sb = 0.0f;
    for (i32 k = s->first; k < s->last; ++k) {
        const GainBlock* a = &g->blocks[k];
        const GainBlock* b = &g->blocks[perImage + k];
        GainBlockStats* st = &g->stats[k];
        // Cleared before the coverage test, so a block that is passed over keeps valid at 0 and
        // gainSolve sees it as unmeasured.
        std::memset(st, 0, sizeof(*st));
        const i32 w = a->view.width;
        const i32 h = a->view.height;
        if (maskPopcount(&a->mask, w, h) < GAIN_MIN_COVER ||
            maskPopcount(&b->mask, w, h) < GAIN_MIN_COVER)
            continue;
        for (i32 y = 0; y < h; ++y) {
            // Columns of this row that both masks hold.
            i32 xa = 0, xb = w;
            const u8* ra = maskRow(&a->mask, y, &xa, &xb);
            const u8* rb = maskRow(&b->mask, y, &xa, &xb);
            if (!ra || !rb) continue;
            const i32 offA = a->mask.xOffset, offB = b->mask.xOffset;
            // The vector form needs luma bytes side by side. If either image is packed, the row is
            // read pixel by pixel through lumaAt.
            if (!a->view.packed && !b->view.packed) {
                if (xb > xa)
                    statsRowVector(lumaAt(&a->view, xa, y), lumaAt(&b->view, xa, y), ra, offA + xa,
                                   rb, offB + xa, xb - xa, &sa, &sb, st);
                continue;
            }
            for (i32 x = xa; x < xb; ++x) {
                // Mask bits run from the lowest bit up: column 10 is bit 2 of byte 1.
                if (!((ra[(offA + x) >> 3] >> ((offA + x) & 7)) &
                      (rb[(offB + x) >> 3] >> ((offB + x) & 7)) & 1))
                    continue;
                statsPixel(*lumaAt(&a->view, x, y), *lumaAt(&b->view, x, y), &sa, &sb, st);
            }
        }
    }
    s->sumA = sa;
    s->sumB = sb;
}

// Sixteen mask bits from bit p of a row: only the bytes holding them are read.
inline u32 maskBits16(const u8* row, i32 p) {
    const u8* q = row + (p >> 3);
    // For p = 13 the read starts at byte 1 with s = 5 and the bits span three bytes. With s = 0
    // two bytes hold all sixteen, and the third is left alone because it may lie past the row.
    const i32 s = p & 7;
    u32 v = static_cast<u32>(q[0]) | (static_cast<u32>(q[1]) << 8);
    if (s) v |= static_cast<u32>(q[2]) << 16;
    return (v >> s) & 0xFFFFu;
}

// Sum of the eight u16 lanes.
inline u32 laneSum16x8(pln::V16x8 v) {
    // Eight lanes of at most 65535 stay below 2^20, so the u32 sum cannot overflow.
    alignas(16) u16 t[8];
    pln::vStore16x8(t, v);
    u32 s = 0;
    for (u16 x : t) s += x;
    return s;
}

// Up to 2^24 every partial sum of integers is exact in float.
constexpr double kExactFloatSum = 16777216.0;

}  // namespace

// The per-pixel form that statsRowVector has to agree with. It also finishes the vector form's
// last n % 16 pixels, so it continues the totals it is given and does not restart them.
void statsRowScalar(const u8* a, const u8* b, const u8* maskA, i32 bitA, const u8* maskB, i32 bitB,
                    i32 n, float* sa, float* sb, GainBlockStats* st) {
    float fa = *sa, fb = *sb;
    for (i32 x = 0; x < n; ++x) {
        if (!((maskA[(bitA + x) >> 3] >> ((bitA + x) & 7)) &
              (maskB[(bitB + x) >> 3] >> ((bitB + x) & 7)) & 1))
            continue;
        statsPixel(a[x], b[x], &fa, &fb, st);
    }
    *sa = fa;
    *sb = fb;
}

// Takes 16 pixels at a time and collects u16 lane sums, which are folded into the block's sums and
// the float totals after each chunk. The results equal those of statsRowScalar, including the
// float rounding.
void statsRowVector(const u8* a, const u8* b, const u8* maskA, i32 bitA, const u8* maskB, i32 bitB,
                    i32 n, float* sa, float* sb, GainBlockStats* st) {
    using namespace pln;
    // One bit per byte lane, lowest first like the mask rows, so that lane i tests mask bit i of
    // its half.
    alignas(16) static const u8 kBit[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                            1, 2, 4, 8, 16, 32, 64, 128};
    const V8x16 bitSel = vLoad8x16(kBit);
    const V8x16 zero = vDup8x16(0), one = vDup8x16(1);
    const V8x16 below = vDup8x16(GAIN_AGREE - 1);
    float fa = *sa, fb = *sb;
    i32 x = 0;
    // Chunks of at most 128 groups of 16, so that the u16 lanes (at most 510
    // a group) cannot overflow.
    while (x + 16 <= n) {
        // 128 groups reach at most 128 * 510 = 65280 in a lane; a 129th could take it to 65790,
        // past 65535.
        const i32 groups = (n - x) / 16 < 128 ? (n - x) / 16 : 128;
        V16x8 coverA = vDup16x8(0), coverB = coverA, agreeA = coverA, agreeB = coverA,
              agreeN = coverA;
        for (i32 g = 0; g < groups; ++g) {
            const i32 p = x + 16 * g;
            const u32 m = maskBits16(maskA, bitA + p) & maskBits16(maskB, bitB + p);
            if (!m) continue;
            // Mask bits spread to bytes: 0xFF where both masks hold the pixel.
            const V8x16 bits = vCombine8x8(vDup8x8(static_cast<u8>(m)),
                                           vDup8x8(static_cast<u8>(m >> 8)));
            // A set bit leaves a nonzero byte, the minimum makes it 1, and 0 - 1 wraps to 0xFF. A
            // clear bit stays 0.
            const V8x16 cover = vSub8x16(zero, vMin8x16(vAnd8x16(bits, bitSel), one));
            const V8x16 va = vLoad8x16(a + p), vb = vLoad8x16(b + p);
            // |a - b| < GAIN_AGREE: 0xFF where the difference is at most GAIN_AGREE - 1.
            const V8x16 diff = vOr8x16(vQSub8x16(va, vb), vQSub8x16(vb, va));
            // The saturating subtraction leaves 0 for a difference within the limit and at least 1
            // beyond it. So far - one is 0xFF for an agreeing pixel and 0 for the others, and the
            // AND with cover drops pixels outside the masks.
            const V8x16 far = vMin8x16(vQSub8x16(diff, below), one);
            const V8x16 use = vAnd8x16(cover, vSub8x16(far, one));
            // Neighbouring bytes are added in pairs into u16 lanes, which is where the bound of
            // 510 a group comes from.
            coverA = vAdd16x8(coverA, vPairAdd8x16(vAnd8x16(va, cover)));
            coverB = vAdd16x8(coverB, vPairAdd8x16(vAnd8x16(vb, cover)));
            agreeA = vAdd16x8(agreeA, vPairAdd8x16(vAnd8x16(va, use)));
            agreeB = vAdd16x8(agreeB, vPairAdd8x16(vAnd8x16(vb, use)));
            agreeN = vAdd16x8(agreeN, vPairAdd8x16(vAnd8x16(use, one)));
        }
        const u32 nAgree = laneSum16x8(agreeN);
        st->sumA += laneSum16x8(agreeA);
        st->sumB += laneSum16x8(agreeB);
        st->count += static_cast<i32>(nAgree);
        if (nAgree) st->valid = 1;
        // The float totals: one addition of the chunk's integer sum is the
        // per-pixel chain while that stays exact; past 2^24 the chain is run
        // pixel by pixel in column order.
        const u32 sumA = laneSum16x8(coverA), sumB = laneSum16x8(coverB);
        // Tested in double, where the sum itself is exact. A total of 16777000 plus 200 is still
        // added in one step; plus 300 it passes 16777216 and takes the slow path.
        const bool exactA = static_cast<double>(fa) + sumA <= kExactFloatSum;
        const bool exactB = static_cast<double>(fb) + sumB <= kExactFloatSum;
        if (exactA) fa += static_cast<float>(sumA);
        if (exactB) fb += static_cast<float>(sumB);
        // Only the total that left the exact range is summed here; the other has already had its
        // addition. Taking the lowest set bit first and clearing it with m & (m - 1) keeps the
        // column order on which float rounding depends.
        if (!exactA || !exactB) {
            for (i32 g = 0; g < groups; ++g) {
                const i32 p = x + 16 * g;
                u32 m = maskBits16(maskA, bitA + p) & maskBits16(maskB, bitB + p);
                while (m) {
                    const i32 i = p + __builtin_ctz(m);
                    m &= m - 1;
                    if (!exactA) fa += static_cast<float>(a[i]);
                    if (!exactB) fb += static_cast<float>(b[i]);
                }
            }
        }
        x += 16 * groups;
    }
    *sa = fa;
    *sb = fb;
    // The totals are written back before this call because the tail goes on from *sa and *sb. The
    // bit offsets move with x, as the mask pointers still point at the row start.
    statsRowScalar(a + x, b + x, maskA, bitA + x, maskB, bitB + x, n - x, sa, sb, st);
}

namespace {

void* statsThread(void* arg) {
    StatsSlice* s = static_cast<StatsSlice*>(arg);
    statsRun(s);
    eventSignal(s->done);
    return nullptr;
}

// Geometry of the application: per along-axis line its segment between block
// centres, and per across-axis line likewise.
struct ApplyJob {
    const GainGrid* grid;
    const LumaView* app;
    // May be smaller than the application view, whose lines before and after it take the gain of
    // the nearest block centre.
    IRect o;  // overlap in application coordinates
    i32 cols;
    i32 rows;
    const i32* colCentre;  // in overlap coordinates
    const i32* rowCentre;
    const u16* q;  // Q11 gains, rows x cols
    i32 bandAxis;  // 0: lines are columns, 1: lines are rows, -1: no band
    i32 bandStart;
    i32 bandEnd;
    i32 bandRising;  // 1: weight grows from the band start
    // Columns when bandAxis is 0, rows when it is 1.
    i32 u0, u1;      // lines this job applies
    i32* work;       // cols + app width entries
    SyncEvent* done;
};

// Segment index k and offset t of coordinate p (overlap coordinates) among
// count centres, with the scan started at *from, which a scan for a smaller p left
// there (0 for none): the scan from 0 would pass the same segments.
void segmentFrom(const i32* centre, i32 count, i32 p, i32* from, i32* k, i32* t, i32* dist) {
    // A distance of 0 tells the caller to take gain k as it is. That happens before the first
    // centre, from the last one on, and for a single centre.
    if (count == 1 || p <= centre[0]) {
        *k = 0;
        *t = 0;
        *dist = 0;
        return;
    }
    if (p >= centre[count - 1]) {
        *k = count - 1;
        *t = 0;
        *dist = 0;
        return;
    }
    // The scan stops by itself, since p lies before the last centre here. With centres 16, 48 and
    // 80, p = 60 gives segment 1, offset 12 and distance 32.
    i32 i = *from;
    while (centre[i + 1] <= p) ++i;
    *from = i;
    *k = i;
    *t = p - centre[i];
    *dist = centre[i + 1] - centre[i];
}

// The same from the first centre on.
void segmentOf(const i32* centre, i32 count, i32 p, i32* k, i32* t, i32* dist) {
    i32 from = 0;
    segmentFrom(centre, count, p, &from, k, t, dist);
}

// Interpolates the gains down to the current row once per block column, then across the row for
// each pixel, and finally multiplies the row. It writes only its own lines and its own work area,
// so jobs can run side by side.
void applyLines(ApplyJob* j) {
    const LumaView* v = j->app;
    i32* colQ = j->work;  // cols entries: gains of one row, interpolated down
    // Two u16 gains fit one i32 entry, so a row needs (width + 1) / 2 entries after the column
    // gains. gainApply sizes each job's area by this.
    u16* rowG = reinterpret_cast<u16*>(j->work + j->cols);  // app width entries
    i32 x0 = 0, x1 = v->width, y0 = 0, y1 = v->height;
    // The job's run limits only the axis it was split along; the other axis is covered in full.
    if (j->bandAxis == 1) {
        y0 = j->u0;
        y1 = j->u1;
    } else {
        x0 = j->u0;
        x1 = j->u1;
    }
    if (x1 <= x0 || y1 <= y0) return;
    for (i32 y = y0; y < y1; ++y) {
        // Negative above the overlap, which segmentOf answers with the first row of gains.
        const i32 yo = y - j->o.top;
        i32 k, t, dist;
        segmentOf(j->rowCentre, j->rows, yo, &k, &t, &dist);
        for (i32 c = 0; c < j->cols; ++c) {
            const i32 ga = j->q[k * j->cols + c];
            colQ[c] = (dist == 0 || k + 1 >= j->rows)
                          ? ga
                          : gainLerpQ11(ga, j->q[(k + 1) * j->cols + c], t, dist);
        }
        i32 from = 0;  // the columns' scan goes on from the column before
        for (i32 x = x0; x < x1; ++x) {
            i32 kc, tc, dc;
            segmentFrom(j->colCentre, j->cols, x - j->o.left, &from, &kc, &tc, &dc);
            i32 g = dc == 0 || kc + 1 >= j->cols ? colQ[kc]
                                                 : gainLerpQ11(colQ[kc], colQ[kc + 1], tc, dc);
            const i32 u = j->bandAxis == 1 ? y : x;
            if (j->bandAxis >= 0 && u >= j->bandStart && u < j->bandEnd) {
                const i32 n = j->bandEnd - j->bandStart;
                const float r = 0.3f * static_cast<float>(u - j->bandStart) / static_cast<float>(n);
                g = gainFadeQ11(g, j->bandRising ? r : 0.3f - r);
            }
            rowG[x - x0] = static_cast<u16>(g);
        }
        // Packed luma bytes are not adjacent, so each is found through lumaAt; rounding and the
        // cut at 255 are the same as in gainRowScalar.
        if (v->packed) {
            for (i32 x = x0; x < x1; ++x) {
                u8* p = lumaAt(v, x, y);
                const i32 out = (static_cast<i32>(*p) * rowG[x - x0] + 1024) >> GAIN_Q;
                *p = static_cast<u8>(out > 255 ? 255 : out);
            }
        } else {
            gainRowVector(lumaAt(v, x0, y), rowG, x1 - x0);
        }
    }
}

void* applyThread(void* arg) {
    ApplyJob* j = static_cast<ApplyJob*>(arg);
    applyLines(j);
    eventSignal(j->done);
    return nullptr;
}

}  // namespace

// Adding 1024, half of 2048, rounds to nearest. A luma of 200 with gain 3072, which is 1.5, gives
// 300 and is cut to 255.
void gainRowScalar(u8* luma, const u16* gain, i32 n) {
    for (i32 i = 0; i < n; ++i) {
        const u32 out = (static_cast<u32>(luma[i]) * gain[i] + 1024u) >> GAIN_Q;
        luma[i] = static_cast<u8>(out > 255u ? 255u : out);
    }
}

void gainRowVector(u8* luma, const u16* gain, i32 n) {
    using namespace pln;
    i32 i = 0;
    for (; i + 8 <= n; i += 8) {
        const V16x8 p = vWiden8x8(vLoad8x8(luma + i));
        const V16x8 g = vLoad16x8(gain + i);
        // Products need 32 bits. Even 255 * 65535 is only 8160 after the rounding shift, so
        // narrowing to 16 bits loses nothing, and the saturating store step then cuts at 255 as
        // the scalar form does.
        const V16x8 r = vRshrNarrowPair32x4<GAIN_Q>(vMullLow16x8(p, g), vMullHigh16x8(p, g));
        vStore8x8(luma + i, vQNarrow16x8(r));
    }
    gainRowScalar(luma + i, gain + i, n - i);
}

// Makes an empty grid for one or two images. Negative overlap sizes count as 0 and blocks are
// raised to GAIN_BLOCK_MIN. On failure *out is null and nothing stays allocated.
int gainGridCreate(GainGrid** out, i32 overlapW, i32 overlapH, i32 blockW, i32 blockH, i32 images,
                   LockedPool* pool) {
    if (!out) return PLN_ERR_ARG;
    *out = nullptr;
    if (images < 1 || images > 2) return PLN_ERR_ARG;
    if (overlapW < 0) overlapW = 0;
    if (overlapH < 0) overlapH = 0;
    if (blockW < GAIN_BLOCK_MIN) blockW = GAIN_BLOCK_MIN;
    if (blockH < GAIN_BLOCK_MIN) blockH = GAIN_BLOCK_MIN;
    GainGrid* g = static_cast<GainGrid*>(poolAlloc(pool, sizeof(GainGrid)));
    if (!g) return PLN_ERR_NOMEM;
    // Clearing the record lets gainGridFree tell which arrays were made when one of the
    // allocations below fails.
    std::memset(g, 0, sizeof(*g));
    g->pool = pool;
    g->reg = 0.1f;
    g->lambda = 10.0f;
    g->overlapW = overlapW;
    g->overlapH = overlapH;
    g->blockW = blockW;
    g->blockH = blockH;
    // An overlap of 300 x 130 in 64 x 64 blocks has 5 * 3 = 15 cells; partial blocks at the edge
    // count as whole cells.
    const i32 cells = ceilDiv(overlapW, blockW) * ceilDiv(overlapH, blockH);
    g->capacity = 3 * cells;
    // An empty overlap gets a grid without arrays. gainSolve and gainApply return success for it
    // before they touch one.
    if (cells > 0) {
        g->blocks = static_cast<GainBlock*>(poolAlloc(pool, sizeof(GainBlock) * g->capacity));
        g->gains = static_cast<float*>(poolAlloc(pool, sizeof(float) * cells));
        g->gainsQ = static_cast<u16*>(poolAlloc(pool, sizeof(u16) * cells));
        g->stats = static_cast<GainBlockStats*>(poolAlloc(pool, sizeof(GainBlockStats) * cells));
        if (!g->blocks || !g->gains || !g->gainsQ || !g->stats) {
            gainGridFree(&g);
            return PLN_ERR_NOMEM;
        }
    }
    *out = g;
    return PLN_OK;
}

int gainGridFree(GainGrid** grid) {
    if (!grid || !*grid) return PLN_OK;
    GainGrid* g = *grid;
    LockedPool* pool = g->pool;
    if (g->blocks) poolFree(pool, g->blocks);
    if (g->gains) poolFree(pool, g->gains);
    if (g->gainsQ) poolFree(pool, g->gainsQ);
    if (g->stats) poolFree(pool, g->stats);
    poolFree(pool, g);
    *grid = nullptr;
    return PLN_OK;
}

// Fills *v only after all checks have passed, so an error leaves it unchanged. An empty rectangle
// inside the image is accepted.
int lumaViewSetup(LumaView* v, const PlaneImage* img, const IRect* r) {
    if (!v || !img || !r) return PLN_ERR_ARG;
    const PixFormatInfo* f = pixFormatInfo(img->format);
    if (!f || (f->family != FAM_GREY && f->family != FAM_SEMI && f->family != FAM_PLANAR &&
               f->family != FAM_PACKED422))
        return PLN_ERR_FORMAT;
    if (r->left < 0 || r->top < 0 || r->right < r->left || r->bottom < r->top ||
        r->right > img->width || r->bottom > img->height || !img->plane[0])
        return PLN_ERR_ARG;
    // Packed 4:2:2 stores two pixels in four bytes, and an odd width still needs a whole pair:
    // width 5 takes 12 bytes.
    const i64 rowBytes = f->family == FAM_PACKED422 ? ((static_cast<i64>(img->width) + 1) / 2) * 4
                                                    : img->width;
    if (img->pitch[0] < rowBytes) return PLN_ERR_ARG;
    // The view keeps the plane's start and a separate origin, so a block can be cut from it by
    // adding to x0 and y0.
    v->plane = img->plane[0];
    v->pitch = img->pitch[0];
    v->x0 = r->left;
    v->y0 = r->top;
    v->width = r->right - r->left;
    v->height = r->bottom - r->top;
    v->packed = f->family == FAM_PACKED422 ? 1 : 0;
    v->pos0 = f->lumaPos0;
    v->pos1 = f->lumaPos1;
    return PLN_OK;
}

namespace {

// Set bits [p0, p1) of a bit row, p0 < p1.
i32 rowPopcount(const u8* row, i32 p0, i32 p1) {
    const i32 q0 = p0 >> 3, q1 = (p1 - 1) >> 3;
    // Keeps the bits up to column p1 - 1 in its byte. For p1 = 21 that is column 20, bit 4 of byte
    // 2, and the mask is (2 << 4) - 1 = 31.
    const u32 lastMask = (2u << ((p1 - 1) & 7)) - 1u;
    if (q0 == q1) return __builtin_popcount((row[q0] >> (p0 & 7)) & lastMask);
    i32 n = __builtin_popcount(row[q0] >> (p0 & 7)) + __builtin_popcount(row[q1] & lastMask);
    i32 q = q0 + 1;
    // Whole bytes strictly between the first and last, eight at a time. The copy avoids an
    // unaligned read, and byte order does not matter for a bit count.
    for (; q + 8 <= q1; q += 8) {
        u64 v;
        std::memcpy(&v, row + q, 8);
        n += __builtin_popcountll(v);
    }
    for (; q < q1; ++q) n += __builtin_popcount(row[q]);
    return n;
}

}  // namespace

// Columns and rows of the view that fall outside the mask count as uncovered. The sums use i64 so
// that large offsets cannot overflow.
i32 maskPopcount(const MaskView* m, i32 width, i32 height) {
    if (!m || !m->mask || !m->mask->bits) return 0;
    const BitMask* b = m->mask;
    // The columns of the view that lie inside the mask.
    const i64 xa = m->xOffset < 0 ? -i64{m->xOffset} : 0;
    const i64 xb = i64{width} < i64{b->width} - m->xOffset ? i64{width}
                                                           : i64{b->width} - m->xOffset;
    if (xb <= xa) return 0;
    i32 n = 0;
    for (i32 y = 0; y < height; ++y) {
        const i64 ay = i64{m->yOffset} + y;
        if (ay < 0 || ay >= b->height) continue;
        n += rowPopcount(b->bits + ay * b->pitch, static_cast<i32>(m->xOffset + xa),
                         static_cast<i32>(m->xOffset + xb));
    }
    return n;
}

// Adds one image's blocks to the grid, so the order of calls decides which image is first. The
// view has to be exactly as large as the overlap, and a third image is refused.
int blockStatsCollect(GainGrid* grid, const LumaView* image, const MaskView* mask, i32 d) {
    if (!grid || !image || !mask || !mask->mask) return PLN_ERR_ARG;
    if (grid->images >= 2 || image->width != grid->overlapW || image->height != grid->overlapH)
        return PLN_ERR_ARG;
    const i32 cols = ceilDiv(grid->overlapW, grid->blockW);
    const i32 rows = ceilDiv(grid->overlapH, grid->blockH);
    if (grid->used + cols * rows > grid->capacity) return PLN_ERR_NOMEM;
    for (i32 r = 0; r < rows; ++r) {
        i32 top, bh;
        // The short block goes to the top for d = 3, and below to the left for d = 1; otherwise it
        // comes last.
        blockSpan(grid->overlapH, grid->blockH, rows, r, d == 3, &top, &bh);
        for (i32 c = 0; c < cols; ++c) {
            i32 left, bw;
            blockSpan(grid->overlapW, grid->blockW, cols, c, d == 1, &left, &bw);
            GainBlock* b = &grid->blocks[grid->used++];
            b->view = *image;
            b->view.x0 += left;
            b->view.y0 += top;
            b->view.width = bw;
            b->view.height = bh;
            b->mask = *mask;
            // The mask offsets move with the view's origin, so column x of the block means the
            // same pixel in both.
            b->mask.xOffset += left;
            b->mask.yOffset += top;
            b->left = left;
            b->top = top;
        }
    }
    grid->counts[2 * grid->images] = cols;
    grid->counts[2 * grid->images + 1] = rows;
    grid->images += 1;
    return PLN_OK;
}

// The gain g that minimises (meanA - g * meanB)^2 + lambda * (g - g0)^2. Dark blocks, where meanB
// is small against lambda, therefore stay near the global gain g0, while bright ones approach
// meanA / meanB.
float gainBlockSolve(float meanA, float meanB, float g0, float lambda) {
    return (lambda * g0 + meanA * meanB) / (lambda + meanB * meanB);
}

// The first test is negated because NaN fails every ordered comparison; written as g < GAIN_LOW it
// would let NaN through. A gain of 1.5 becomes 3072.
u16 gainToQ11(float g) {
    // NaN and out-of-range gains are clamped before the conversion.
    if (!(g >= GAIN_LOW)) g = GAIN_LOW;
    if (g > GAIN_HIGH) g = GAIN_HIGH;
    return static_cast<u16>(pln::cvtF32ToI32(g * 2048.0f));
}

// Blends a gain towards 1.0, which is 2048, by weight w. With g = 3072 and w = 0.25 it is (1536 *
// 3072 + 512 * 2048 + 1024) >> 11 = 2816, or 1.375.
i32 gainFadeQ11(i32 g, float w) {
    const i32 keep = pln::cvtF32ToI32((1.0f - w) * 2048.0f);
    const i32 one = pln::cvtF32ToI32(w * 2048.0f);
    return (keep * g + one * 2048 + 1024) >> GAIN_Q;
}

// Fills the holes among the gains, meaning values outside GAIN_LOW to GAIN_HIGH, NaN included. A
// hole takes the mean of its usable neighbours, up to eight, or the mean of all usable gains when
// it has none.
void gainStats(GainGrid* grid, i32 image) {
    if (!grid || image < 0 || image >= grid->images) return;
    const i32 cols = grid->counts[2 * image];
    const i32 rows = grid->counts[2 * image + 1];
    float* g = grid->gains;
    auto inside = [](float v) { return v >= GAIN_LOW && v <= GAIN_HIGH; };
    double all = 0.0;
    i32 allN = 0;
    for (i32 i = 0; i < cols * rows; ++i)
        if (inside(g[i])) {
            all += g[i];
            ++allN;
        }
    if (allN == 0) {
        // Nothing measured: no gain change rather than a clamped extreme.
        for (i32 i = 0; i < cols * rows; ++i) g[i] = 1.0f;
        return;
    }
    // Taken before any hole is filled, so filled values do not shift it.
    const float mean = static_cast<float>(all / allN);
    for (i32 r = 0; r < rows; ++r) {
        for (i32 c = 0; c < cols; ++c) {
            float* v = &g[r * cols + c];
            // Holes are filled in place, row by row. A filled value lies in range and so serves as
            // a neighbour for the holes after it.
            if (inside(*v)) continue;
            float s = 0.0f;
            i32 n = 0;
            for (i32 dy = -1; dy <= 1; ++dy)
                for (i32 dx = -1; dx <= 1; ++dx) {
                    const i32 yy = r + dy, xx = c + dx;
                    if ((dx || dy) && yy >= 0 && yy < rows && xx >= 0 && xx < cols &&
                        inside(g[yy * cols + xx])) {
                        s += g[yy * cols + xx];
                        ++n;
                    }
                }
            *v = n ? s / static_cast<float>(n) : mean;
        }
    }
}

// Needs both images collected. Measures the blocks, solves a gain for each against the global
// ratio, fills the holes, runs gridSolve over the float gains and converts them to Q11 for
// gainApply.
int gainSolve(GainGrid* grid) {
    if (!grid || grid->images != 2) return PLN_ERR_ARG;
    const i32 count = grid->counts[0] * grid->counts[1];
    if (count <= 0) return PLN_OK;
    StatsSlice slices[4];
    ThreadId ids[3] = {0, 0, 0};
    const i32 nSlices = count >= 4 ? 4 : 1;
    // Rounded up, so later slices can be short or empty and the bounds are cut at count. Five
    // blocks make slices 0 to 2, 2 to 4, 4 to 5 and an empty one.
    const i32 per = ceilDiv(count, nSlices);
    for (i32 s = 0; s < nSlices; ++s) {
        slices[s].grid = grid;
        slices[s].first = s * per < count ? s * per : count;
        slices[s].last = (s + 1) * per < count ? (s + 1) * per : count;
        slices[s].sumA = slices[s].sumB = 0.0f;
        slices[s].done = nullptr;
    }
    for (i32 s = 0; s + 1 < nSlices; ++s) {
        slices[s].done = eventCreate();
        if (slices[s].done) ids[s] = threadCreate(statsThread, &slices[s]);
        // A slice without its thread runs here.
        if (!ids[s]) {
            if (slices[s].done) eventDestroy(slices[s].done);
            slices[s].done = nullptr;
            statsRun(&slices[s]);
        }
    }
    statsRun(&slices[nSlices - 1]);
    for (i32 s = 0; s + 1 < nSlices; ++s) {
        if (!ids[s]) continue;
        eventWait(slices[s].done, -1);
        eventDestroy(slices[s].done);
        threadJoin(ids[s]);
    }
    // Added in slice order, so the totals do not depend on which thread ends first.
    float sa = 0.0f, sb = 0.0f;
    for (i32 s = 0; s < nSlices; ++s) {
        sa += slices[s].sumA;
        sb += slices[s].sumB;
    }
    grid->globalA = sa;
    grid->globalB = sb;
    // The brightness ratio of first to second image over all covered pixels, agreeing or not. With
    // no covered pixel, or a black second image, it falls back to 1.
    const float g0 = sb > 0.001f ? sa / sb : 1.0f;
    for (i32 k = 0; k < count; ++k) {
        const GainBlockStats* st = &grid->stats[k];
        if (!st->valid || st->count < 1) {
            // Marks the block as a hole for gainStats.
            grid->gains[k] = -1.0f;
            continue;
        }
        const float n = static_cast<float>(st->count);
        float g = gainBlockSolve(static_cast<float>(st->sumA) / n, static_cast<float>(st->sumB) / n,
                                 g0, grid->lambda);
        if (g > GAIN_HIGH) g = GAIN_HIGH;
        if (g < GAIN_LOW) g = GAIN_LOW;
        grid->gains[k] = g;
    }
    gainStats(grid, 1);
    (void)gridSolve(grid->pool, nullptr, grid->gains, grid->counts[2], grid->counts[3], 1, 5,
                    nullptr, 2.0f, 0.01f);
    // Converted only now, because gridSolve works on the floats; gainToQ11 clamps whatever it left
    // out of range.
    for (i32 k = 0; k < count; ++k) grid->gainsQ[k] = gainToQ11(grid->gains[k]);
    return PLN_OK;
}

// Only the second image can be corrected. The view may reach beyond the overlap o, but o has to
// lie inside it and match the grid's size.
int gainApply(GainGrid* grid, i32 image, const LumaView* app, const IRect* o, i32 d) {
    if (!grid || !app || !o || image != 1 || grid->images != 2) return PLN_ERR_ARG;
    const i32 cols = grid->counts[2];
    const i32 rows = grid->counts[3];
    if (cols <= 0 || rows <= 0 || app->width <= 0 || app->height <= 0) return PLN_OK;
    if (o->left < 0 || o->top < 0 || o->right > app->width || o->bottom > app->height ||
        o->right - o->left != grid->overlapW || o->bottom - o->top != grid->overlapH)
        return PLN_ERR_ARG;
    const i32 perImage = cols * rows;
    // Centres, then per job the column gains of a row and a row of pixel gains.
    const i32 perJob = cols + (app->width + 1) / 2;
    enum { kJobs = 4 };
    // One block holds the centres and the work areas of all four jobs, so a single free at the end
    // covers them, after every thread has been joined.
    i32* mem = static_cast<i32*>(
        poolAlloc(grid->pool, sizeof(i32) * (cols + rows + kJobs * perJob)));
    if (!mem) return PLN_ERR_NOMEM;
    i32* colCentre = mem;
    i32* rowCentre = mem + cols;
    for (i32 c = 0; c < cols; ++c) {
        // The first row of blocks gives the column centres, and the first block of each row the
        // row centres. A block at 64 that is 64 wide has its centre at 96.
        const GainBlock* b = &grid->blocks[perImage + c];
        colCentre[c] = b->left + b->view.width / 2;
    }
    for (i32 r = 0; r < rows; ++r) {
        const GainBlock* b = &grid->blocks[perImage + r * cols];
        rowCentre[r] = b->top + b->view.height / 2;
    }
    ApplyJob base;
    std::memset(&base, 0, sizeof(base));
    base.grid = grid;
    base.app = app;
    base.o = *o;
    base.cols = cols;
    base.rows = rows;
    base.colCentre = colCentre;
    base.rowCentre = rowCentre;
    base.q = grid->gainsQ;
    const bool alongY = d == 2 || d == 3 || d == 5;
    const i32 lines = alongY ? app->height : app->width;
    const i32 first = alongY ? o->top + rowCentre[0] : o->left + colCentre[0];
    const i32 last = alongY ? o->top + rowCentre[rows - 1] : o->left + colCentre[cols - 1];
    // For d = 4 and d = 5 the band stays empty at 0 to 0, so no line is faded.
    base.bandAxis = alongY ? 1 : 0;
    base.bandStart = base.bandEnd = 0;
    // The band runs from the last block centre to the far edge of the view, or for d = 1 and 3
    // from the near edge to the first centre. These are the lines with no further centre to
    // interpolate towards.
    if (d == 0 || d == 2) {
        base.bandStart = last;
        base.bandEnd = lines;
        base.bandRising = 1;
    } else if (d == 1 || d == 3) {
        base.bandStart = 0;
        base.bandEnd = first;
        base.bandRising = 0;
    }
    // The lines in four runs of about equal length, three on short-lived
    // threads and the last here (a run whose event or thread cannot be made
    // runs here too); every line is applied from the gains alone, so the
    // split leaves each pixel as one run would.
    ApplyJob job[kJobs];
    ThreadId id[kJobs - 1] = {0, 0, 0};
    for (i32 k = 0; k < kJobs; ++k) {
        job[k] = base;
        job[k].work = mem + cols + rows + k * perJob;
        // Multiplying before dividing spreads the remainder without gaps: 10 lines become 0 to 2,
        // 2 to 5, 5 to 7 and 7 to 10. The i64 keeps the product from overflowing.
        job[k].u0 = static_cast<i32>(i64{lines} * k / kJobs);
        job[k].u1 = static_cast<i32>(i64{lines} * (k + 1) / kJobs);
        job[k].done = nullptr;
    }
    for (i32 k = 0; k + 1 < kJobs; ++k) {
        if (job[k].u1 <= job[k].u0) continue;
        job[k].done = eventCreate();
        if (job[k].done) id[k] = threadCreate(applyThread, &job[k]);
        if (!id[k]) {
            if (job[k].done) eventDestroy(job[k].done);
            job[k].done = nullptr;
            applyLines(&job[k]);
        }
    }
    applyLines(&job[kJobs - 1]);
    for (i32 k = 0; k + 1 < kJobs; ++k) {
        if (!id[k]) continue;
        eventWait(job[k].done, -1);
        eventDestroy(job[k].done);
        threadJoin(id[k]);
    }
    poolFree(grid->pool, mem);
    return PLN_OK;
}

// The rectangles share one coordinate system: e is the panorama's, n the frame's, and q limits the
// overlap further. Only the frame's luma is changed, and it stays untouched when no overlap is
// left, which counts as success.
int exposureCompensate(LockedPool* pool, i32 d, i32 frameIndex, const PlaneImage* pano,
                       const BitMask* panoMask, PlaneImage* frame, const BitMask* frameMask,
                       const IRect* q, const IRect* e, const IRect* n) {
    (void)frameIndex;
    if (!pano || !panoMask || !frame || !frameMask || !q || !e || !n) return PLN_ERR_ARG;
    IRect o, qn;
    if (!rectIntersect(&qn, q, n) || !rectIntersect(&o, &qn, e)) return PLN_OK;
    if (e->right - e->left != pano->width || e->bottom - e->top != pano->height ||
        n->right - n->left != frame->width || n->bottom - n->top != frame->height)
        return PLN_ERR_ARG;
    // The same overlap expressed in panorama pixels and in frame pixels; the luma and mask views
    // below are built from these.
    IRect oa = o, ob = o;
    rectOffset(&oa, -e->left, -e->top);
    rectOffset(&ob, -n->left, -n->top);
    LumaView va, vb;
    int rc = lumaViewSetup(&va, pano, &oa);
    if (rc == PLN_OK) rc = lumaViewSetup(&vb, frame, &ob);
    if (rc != PLN_OK) return rc;
    const i32 ow = o.right - o.left, oh = o.bottom - o.top;
    GainGrid* grid = nullptr;
    rc = gainGridCreate(&grid, ow, oh, GAIN_BLOCK_SIZE, GAIN_BLOCK_SIZE, 2, pool);
    if (rc != PLN_OK) return rc;
    const MaskView ma = {panoMask, oa.left, oa.top};
    const MaskView mb = {frameMask, ob.left, ob.top};
    // The panorama goes in first, since the solved gain multiplies the second image to match the
    // first.
    rc = blockStatsCollect(grid, &va, &ma, d);
    if (rc == PLN_OK) rc = blockStatsCollect(grid, &vb, &mb, d);
    if (rc == PLN_OK) rc = gainSolve(grid);
    if (rc == PLN_OK) {
        // The gains cover the frame's full width over the overlap's rows, or its full height over
        // the overlap's columns, so the correction does not stop at the overlap's edge. Another d
        // leaves this empty and the frame unchanged.
        IRect app = {0, 0, 0, 0};
        if (d == 0 || d == 1 || d == 4)
            app = {0, o.top - n->top, n->right - n->left, o.bottom - n->top};
        else if (d == 2 || d == 3 || d == 5)
            app = {o.left - n->left, 0, o.right - n->left, n->bottom - n->top};
        if (app.right > app.left && app.bottom > app.top) {
            LumaView vapp;
            rc = lumaViewSetup(&vapp, frame, &app);
            // gainApply expects the overlap relative to the view it is given, so the view's origin
            // is taken off again.
            IRect oin = ob;
            rectOffset(&oin, -app.left, -app.top);
            if (rc == PLN_OK) rc = gainApply(grid, 1, &vapp, &oin, d);
        }
    }
    gainGridFree(&grid);
    return rc;
}
