// FAST-9 segment test, bisection score and raster-order suppression.
#include "stitch/register/corners_fast.h"

#include <cstdint>
#include <cstring>

#include "simd.h"

namespace {

LockedPool* g_fastPool = nullptr;

const int kCircle[16][2] = {{0, 3},  {1, 3},  {2, 2},  {3, 1},   {3, 0},   {3, -1},
                            {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}, {-3, -1},
                            {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

void circleOffsets(i32 stride, i64 off[16]) {
    for (int k = 0; k < 16; ++k)
        off[k] = static_cast<i64>(kCircle[k][0]) + static_cast<i64>(kCircle[k][1]) * stride;
}

// Nine set bits in a row, cyclically, in a 16-bit circle mask.
inline bool hasArc9(u32 m) {
    u32 r = m | (m << 16);
    u32 a = r & (r >> 1);
    a &= a >> 2;
    a &= a >> 4;  // eight in a row
    a &= r >> 8;  // nine
    return (a & 0xFFFFu) != 0;
}

// The segment test at threshold t for the pixel at p.
inline bool passes(const u8* p, const i64 off[16], int t) {
    int v = p[0];
    int hi = v + t, lo = v - t;
    // A nine-arc covers two opposite-adjacent compass pixels: 0/4, 4/8, 8/12 or 12/0.
    int c0 = p[off[0]], c4 = p[off[4]], c8 = p[off[8]], c12 = p[off[12]];
    u32 b = (c0 > hi) | (c4 > hi) << 1 | (c8 > hi) << 2 | (c12 > hi) << 3;
    u32 d = (c0 < lo) | (c4 < lo) << 1 | (c8 < lo) << 2 | (c12 < lo) << 3;
    u32 bb = b & ((b >> 1) | (b << 3));
    u32 dd = d & ((d >> 1) | (d << 3));
    if (!(bb & 0xF) && !(dd & 0xF)) return false;
    u32 bm = 0, dm = 0;
    for (int k = 0; k < 16; ++k) {
        int c = p[off[k]];
        bm |= static_cast<u32>(c > hi) << k;
        dm |= static_cast<u32>(c < lo) << k;
    }
    return hasArc9(bm) || hasArc9(dm);
}

using namespace pln;

// Corner lanes of the 16 pixels from p on, as nonzero (corner) or 0 bytes in
// out; false when none is. Same rule as passes for 0 <= t <= 255. brightLanes
// gets 0xFF in the lanes with a brighter nine-arc, else 0.
bool blockCorners(const u8* p, const i64 off[16], u8 t, u8 out[16], V8x16* brightLanes) {
    const V8x16 one = vDup8x16(1), zero = vDup8x16(0), tv = vDup8x16(t);
    const V8x16 v = vLoad8x16(p);
    const V8x16 hi = vQAdd8x16(v, tv), lo = vQSub8x16(v, tv);
    // 1 where the circle pixel is brighter (darker), else 0; saturation keeps
    // both tests exact at the ends of the range.
    auto brighter = [&](int k) { return vMin8x16(vQSub8x16(vLoad8x16(p + off[k]), hi), one); };
    auto darker = [&](int k) { return vMin8x16(vQSub8x16(lo, vLoad8x16(p + off[k])), one); };
    V8x16 b0 = brighter(0), b4 = brighter(4), b8 = brighter(8), b12 = brighter(12);
    V8x16 d0 = darker(0), d4 = darker(4), d8 = darker(8), d12 = darker(12);
    V8x16 cand = vOr8x16(vOr8x16(vAnd8x16(b0, b4), vAnd8x16(b4, b8)),
                         vOr8x16(vAnd8x16(b8, b12), vAnd8x16(b12, b0)));
    cand = vOr8x16(cand, vOr8x16(vOr8x16(vAnd8x16(d0, d4), vAnd8x16(d4, d8)),
                                 vOr8x16(vAnd8x16(d8, d12), vAnd8x16(d12, d0))));
    vStore8x16(out, cand);
    u64 w0, w1;
    std::memcpy(&w0, out, 8);
    std::memcpy(&w1, out + 8, 8);
    if (!(w0 | w1)) return false;
    // Longest run of brighter (darker) circle pixels, cyclically: 25 steps.
    V8x16 bm[16], dm[16];
    for (int k = 0; k < 16; ++k) {
        bm[k] = vSub8x16(zero, brighter(k));
        dm[k] = vSub8x16(zero, darker(k));
    }
    V8x16 cb = zero, cd = zero, mb = zero, md = zero;
    for (int i = 0; i < 25; ++i) {
        cb = vAnd8x16(vAdd8x16(cb, one), bm[i & 15]);
        cd = vAnd8x16(vAdd8x16(cd, one), dm[i & 15]);
        mb = vMax8x16(mb, cb);
        md = vMax8x16(md, cd);
    }
    V8x16 hit = vQSub8x16(vMax8x16(mb, md), vDup8x16(8));
    *brightLanes = vSub8x16(zero, vMin8x16(vQSub8x16(mb, vDup8x16(8)), one));
    vStore8x16(out, hit);
    std::memcpy(&w0, out, 8);
    std::memcpy(&w1, out + 8, 8);
    return (w0 | w1) != 0;
}

// Scores of the 16 pixels from p on, for the lanes that are corners at t >= 0:
// one less than the best nine-arc of the smallest saturated difference to the
// centre, on the lane's corner side (brighter lanes as blockCorners gives
// them). A nine-arc of the other side meets the corner's arc, where its
// difference is 0, and saturation only lowers arcs that cannot reach t: corner
// lanes get the same value as passLimit.
void blockScores(const u8* p, const i64 off[16], V8x16 brighter, u8 out[16]) {
    const V8x16 v = vLoad8x16(p);
    const V8x16 darker = vSub8x16(vDup8x16(0xFF), brighter);
    V8x16 d[16];
    for (int k = 0; k < 16; ++k) {
        V8x16 c = vLoad8x16(p + off[k]);
        d[k] = vOr8x16(vAnd8x16(vQSub8x16(c, v), brighter), vAnd8x16(vQSub8x16(v, c), darker));
    }
    V8x16 lo2[22], lo4[20];
    for (int i = 0; i < 22; ++i) lo2[i] = vMin8x16(d[i & 15], d[(i + 1) & 15]);
    for (int i = 0; i < 20; ++i) lo4[i] = vMin8x16(lo2[i], lo2[i + 2]);
    V8x16 best = vDup8x16(0);
    for (int i = 0; i < 16; ++i)
        best = vMax8x16(best, vMin8x16(vMin8x16(lo4[i], lo4[i + 4]), d[(i + 8) & 15]));
    vStore8x16(out, vSub8x16(best, vDup8x16(1)));
}

// The largest b at which the pixel passes: one less than the best, over all
// nine-arcs, of the smallest difference to the centre (brighter or darker).
// passes(p, off, b) holds exactly for b <= this value.
int passLimit(const u8* p, const i64 off[16]) {
    int v = p[0], d[32];
    for (int k = 0; k < 16; ++k) d[k] = d[k + 16] = p[off[k]] - v;
    // Smallest and largest of each run of 2, 4, 8, then 9 from every start.
    int lo2[22], hi2[22], lo4[20], hi4[20];
    for (int i = 0; i < 22; ++i) {
        lo2[i] = d[i] < d[i + 1] ? d[i] : d[i + 1];
        hi2[i] = d[i] > d[i + 1] ? d[i] : d[i + 1];
    }
    for (int i = 0; i < 20; ++i) {
        lo4[i] = lo2[i] < lo2[i + 2] ? lo2[i] : lo2[i + 2];
        hi4[i] = hi2[i] > hi2[i + 2] ? hi2[i] : hi2[i + 2];
    }
    int best = -256;
    for (int i = 0; i < 16; ++i) {
        int lo = lo4[i] < lo4[i + 4] ? lo4[i] : lo4[i + 4];
        int hi = hi4[i] > hi4[i + 4] ? hi4[i] : hi4[i + 4];
        lo = lo < d[i + 8] ? lo : d[i + 8];
        hi = hi > d[i + 8] ? hi : d[i + 8];
        // Brighter at b needs lo > b; darker needs -hi > b.
        int m = (lo > -hi ? lo : -hi) - 1;
        best = m > best ? m : best;
    }
    return best;
}

// Where the bisection between t and 255 ends: the largest passing threshold
// below 255, or t when the corner fails at t (also for t >= 255, where
// stepping it would never end).
inline int bisectionScore(int limit, int t) {
    const int top = limit < 254 ? limit : 254;
    return top > t ? top : t;
}

void* allocZero(u64 bytes) {
    void* p = poolAlloc(g_fastPool, bytes);
    if (p) std::memset(p, 0, bytes);
    return p;
}

}  // namespace

void fastSetMemMgr(LockedPool* pool) { g_fastPool = pool; }
void fastClearMemMgr() { g_fastPool = nullptr; }
LockedPool* fastMemMgr() { return g_fastPool; }

namespace {

// Raw corners in raster order; with scoresOut also their scores, taken while
// the pixels are at hand (the same values as fast9Score).
IPoint* detectRaw(const u8* img, i32 width, i32 height, i32 stride, i32 t, i32* count,
                  i32** scoresOut) {
    *count = 0;
    if (scoresOut) *scoresOut = nullptr;
    if (!img || height < 11 || width < 11) return nullptr;
    i64 cap = 512;
    IPoint* list = static_cast<IPoint*>(allocZero(static_cast<u64>(cap) * sizeof(IPoint)));
    i32* scores = scoresOut ? static_cast<i32*>(allocZero(static_cast<u64>(cap) * sizeof(i32)))
                            : nullptr;
    if (!list || (scoresOut && !scores)) {
        poolFree(g_fastPool, scores);
        poolFree(g_fastPool, list);
        return nullptr;
    }
    i64 off[16];
    circleOffsets(stride, off);
    i64 n = 0;
    // Sixteen pixels at a time where the threshold fits a byte, the rest one by one.
    const bool vec = t >= 0 && t <= 255;
    u8 lanes[16], laneScores[16];
    for (i32 y = 5; y < height - 5; ++y) {
        const u8* row = img + static_cast<i64>(y) * stride;
        for (i32 x = 5; x < width - 5;) {
            i32 span = 1;
            if (vec && x + 16 <= width - 5) {
                span = 16;
                V8x16 brighter;
                if (!blockCorners(row + x, off, static_cast<u8>(t), lanes, &brighter)) {
                    x += 16;
                    continue;
                }
                if (scores) blockScores(row + x, off, brighter, laneScores);
            } else if (passes(row + x, off, t)) {
                lanes[0] = 1;
            } else {
                ++x;
                continue;
            }
            for (i32 k = 0; k < span; ++k) {
                if (!lanes[k]) continue;
                if (n == cap) {
                    IPoint* grown = static_cast<IPoint*>(
                        allocZero(static_cast<u64>(cap) * 2 * sizeof(IPoint)));
                    i32* grownScores = scores ? static_cast<i32*>(allocZero(static_cast<u64>(cap) *
                                                                            2 * sizeof(i32)))
                                              : nullptr;
                    if (!grown || (scores && !grownScores)) {
                        poolFree(g_fastPool, grownScores);
                        poolFree(g_fastPool, grown);
                        poolFree(g_fastPool, scores);
                        poolFree(g_fastPool, list);
                        return nullptr;
                    }
                    std::memcpy(grown, list, static_cast<size_t>(cap) * sizeof(IPoint));
                    poolFree(g_fastPool, list);
                    list = grown;
                    if (scores) {
                        std::memcpy(grownScores, scores, static_cast<size_t>(cap) * sizeof(i32));
                        poolFree(g_fastPool, scores);
                        scores = grownScores;
                    }
                    cap *= 2;
                }
                list[n].x = x + k;
                list[n].y = y;
                if (scores) {
                    if (span == 16) {
                        scores[n] = laneScores[k];
                    } else {
                        scores[n] = bisectionScore(passLimit(row + x, off), t);
                    }
                }
                ++n;
            }
            x += span;
        }
    }
    if (n == 0) {
        poolFree(g_fastPool, scores);
        poolFree(g_fastPool, list);
        return nullptr;
    }
    *count = static_cast<i32>(n);
    if (scoresOut) *scoresOut = scores;
    return list;
}

}  // namespace

IPoint* fast9Detect(const u8* img, i32 width, i32 height, i32 stride, i32 threshold, i32* count) {
    if (!count) return nullptr;
    return detectRaw(img, width, height, stride, threshold, count, nullptr);
}

i32* fast9Score(const u8* img, i32 stride, const IPoint* corners, i32 count, i32 threshold) {
    if (!img || !corners || count <= 0) return nullptr;
    i32* scores = static_cast<i32*>(allocZero(static_cast<u64>(count) * sizeof(i32)));
    if (!scores) return nullptr;
    i64 off[16];
    circleOffsets(stride, off);
    for (i32 i = 0; i < count; ++i) {
        const u8* p = img + static_cast<i64>(corners[i].y) * stride + corners[i].x;
        scores[i] = bisectionScore(passLimit(p, off), threshold);
    }
    return scores;
}

IPoint* fastDetectNonmax(const u8* img, i32 width, i32 height, i32 stride, i32 threshold,
                         i32* count) {
    if (count) *count = 0;
    if (!count) return nullptr;
    i32 n = 0;
    i32* scores = nullptr;
    IPoint* raw = detectRaw(img, width, height, stride, threshold, &n, &scores);
    if (!raw) return nullptr;
    IPoint* out = static_cast<IPoint*>(allocZero(static_cast<u64>(n) * sizeof(IPoint)));
    i32 lastRow = raw[n - 1].y;
    i32* rowStart = static_cast<i32*>(allocZero(static_cast<u64>(lastRow + 1) * sizeof(i32)));
    // Scores of three rows by column, a row r in slot r % 3; kNone where no corner.
    i32* map = static_cast<i32*>(poolAlloc(g_fastPool, static_cast<u64>(width) * 3 * sizeof(i32)));
    if (!scores || !out || !rowStart || !map) {
        poolFree(g_fastPool, map);
        poolFree(g_fastPool, rowStart);
        poolFree(g_fastPool, out);
        poolFree(g_fastPool, scores);
        poolFree(g_fastPool, raw);
        return nullptr;
    }
    const i32 kNone = INT32_MIN;
    for (i32 k = 0; k < 3 * width; ++k) map[k] = kNone;
    for (i32 r = 0; r <= lastRow; ++r) rowStart[r] = -1;
    i32 prevRow = -1;
    for (i32 i = 0; i < n; ++i)
        if (raw[i].y != prevRow) {
            rowStart[raw[i].y] = i;
            prevRow = raw[i].y;
        }
    // Puts the scores of row r into its slot (or takes them out again).
    auto setRow = [&](i32 r, bool put) {
        if (r < 0 || r > lastRow || rowStart[r] < 0) return;
        i32* slot = map + (r % 3) * width;
        for (i32 j = rowStart[r]; j < n && raw[j].y == r; ++j)
            slot[raw[j].x] = put ? scores[j] : kNone;
    };
    i32 slotRow[3] = {-1, -1, -1};
    i32 kept = 0;
    for (i32 i = 0; i < n;) {
        const i32 y = raw[i].y;
        for (i32 r = y - 1; r <= y + 1; ++r) {
            if (r < 0) continue;
            i32& held = slotRow[r % 3];
            if (held == r) continue;
            setRow(held, false);
            setRow(r, true);
            held = r;
        }
        const i32* up = y > 0 ? map + ((y - 1) % 3) * width : nullptr;
        const i32* cur = map + (y % 3) * width;
        const i32* down = map + ((y + 1) % 3) * width;
        // A corner goes when any of its eight neighbours is a corner scoring at least as much.
        for (; i < n && raw[i].y == y; ++i) {
            const i32 x = raw[i].x, sc = scores[i];
            bool beaten = cur[x - 1] >= sc || cur[x + 1] >= sc || down[x - 1] >= sc ||
                          down[x] >= sc || down[x + 1] >= sc;
            if (up) beaten = beaten || up[x - 1] >= sc || up[x] >= sc || up[x + 1] >= sc;
            if (!beaten) out[kept++] = raw[i];
        }
    }
    poolFree(g_fastPool, map);
    poolFree(g_fastPool, rowStart);
    poolFree(g_fastPool, scores);
    poolFree(g_fastPool, raw);
    *count = kept;
    return out;
}
