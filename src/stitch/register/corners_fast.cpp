// FAST-9 segment test, bisection score and raster-order suppression.
#include "stitch/register/corners_fast.h"

#include <cstring>

namespace {

LockedPool* g_fastPool = nullptr;

const int kCircle[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1},
                            {2, -2}, {1, -3},  {0, -3},  {-1, -3}, {-2, -2}, {-3, -1},
                            {-3, 0}, {-3, 1},  {-2, 2},  {-1, 3}};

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

void* allocZero(u64 bytes) {
    void* p = poolAlloc(g_fastPool, bytes);
    if (p) std::memset(p, 0, bytes);
    return p;
}

}  // namespace

void fastSetMemMgr(LockedPool* pool) { g_fastPool = pool; }
void fastClearMemMgr() { g_fastPool = nullptr; }

IPoint* fast9Detect(const u8* img, i32 width, i32 height, i32 stride, i32 threshold,
                    i32* count) {
    if (count) *count = 0;
    if (!img || !count || height < 11 || width < 11) return nullptr;
    i64 cap = 512;
    IPoint* list = static_cast<IPoint*>(allocZero(static_cast<u64>(cap) * sizeof(IPoint)));
    if (!list) return nullptr;
    i64 off[16];
    circleOffsets(stride, off);
    int t = threshold;
    i64 n = 0;
    for (i32 y = 5; y < height - 5; ++y) {
        const u8* row = img + static_cast<i64>(y) * stride;
        for (i32 x = 5; x < width - 5; ++x) {
            if (!passes(row + x, off, t)) continue;
            if (n == cap) {
                IPoint* grown = static_cast<IPoint*>(
                    allocZero(static_cast<u64>(cap) * 2 * sizeof(IPoint)));
                if (!grown) {
                    poolFree(g_fastPool, list);
                    return nullptr;
                }
                std::memcpy(grown, list, static_cast<size_t>(cap) * sizeof(IPoint));
                poolFree(g_fastPool, list);
                list = grown;
                cap *= 2;
            }
            list[n].x = x;
            list[n].y = y;
            ++n;
        }
    }
    if (n == 0) {
        poolFree(g_fastPool, list);
        return nullptr;
    }
    *count = static_cast<i32>(n);
    return list;
}

i32* fast9Score(const u8* img, i32 stride, const IPoint* corners, i32 count, i32 threshold) {
    if (!img || !corners || count <= 0) return nullptr;
    i32* scores = static_cast<i32*>(allocZero(static_cast<u64>(count) * sizeof(i32)));
    if (!scores) return nullptr;
    i64 off[16];
    circleOffsets(stride, off);
    for (i32 i = 0; i < count; ++i) {
        const u8* p = img + static_cast<i64>(corners[i].y) * stride + corners[i].x;
        int bmin = threshold, bmax = 255;
        int b = (bmin + bmax) / 2;
        for (;;) {
            if (passes(p, off, b))
                bmin = b;
            else
                bmax = b;
            if (bmin == bmax - 1 || bmin == bmax) break;
            b = (bmin + bmax) / 2;
        }
        scores[i] = bmin;
    }
    return scores;
}

IPoint* fastDetectNonmax(const u8* img, i32 width, i32 height, i32 stride, i32 threshold,
                         i32* count) {
    if (count) *count = 0;
    if (!count) return nullptr;
    i32 n = 0;
    IPoint* raw = fast9Detect(img, width, height, stride, threshold, &n);
    if (!raw) return nullptr;
    i32* scores = fast9Score(img, stride, raw, n, threshold);
    IPoint* out = static_cast<IPoint*>(allocZero(static_cast<u64>(n) * sizeof(IPoint)));
    i32 lastRow = raw[n - 1].y;
    i32* rowStart = static_cast<i32*>(allocZero(static_cast<u64>(lastRow + 1) * sizeof(i32)));
    if (!scores || !out || !rowStart) {
        poolFree(g_fastPool, rowStart);
        poolFree(g_fastPool, out);
        poolFree(g_fastPool, scores);
        poolFree(g_fastPool, raw);
        return nullptr;
    }
    for (i32 r = 0; r <= lastRow; ++r) rowStart[r] = -1;
    i32 prevRow = -1;
    for (i32 i = 0; i < n; ++i)
        if (raw[i].y != prevRow) {
            rowStart[raw[i].y] = i;
            prevRow = raw[i].y;
        }
    i32 kept = 0, above = 0, below = 0;
    for (i32 i = 0; i < n; ++i) {
        i32 score = scores[i];
        IPoint pos = raw[i];
        bool drop = false;
        if (i > 0 && raw[i - 1].x == pos.x - 1 && raw[i - 1].y == pos.y && scores[i - 1] >= score)
            continue;
        if (i < n - 1 && raw[i + 1].x == pos.x + 1 && raw[i + 1].y == pos.y &&
            scores[i + 1] >= score)
            continue;
        if (pos.y != 0 && rowStart[pos.y - 1] != -1) {
            if (raw[above].y < pos.y - 1) above = rowStart[pos.y - 1];
            for (; raw[above].y < pos.y && raw[above].x < pos.x - 1; ++above) {
            }
            for (i32 j = above; raw[j].y < pos.y && raw[j].x <= pos.x + 1; ++j) {
                i32 x = raw[j].x;
                if ((x == pos.x - 1 || x == pos.x || x == pos.x + 1) && scores[j] >= score) {
                    drop = true;
                    break;
                }
            }
            if (drop) continue;
        }
        if (pos.y != lastRow && rowStart[pos.y + 1] != -1 && below < n) {
            if (raw[below].y < pos.y + 1) below = rowStart[pos.y + 1];
            for (; below < n && raw[below].y == pos.y + 1 && raw[below].x < pos.x - 1; ++below) {
            }
            for (i32 j = below; j < n && raw[j].y == pos.y + 1 && raw[j].x <= pos.x + 1; ++j) {
                i32 x = raw[j].x;
                if ((x == pos.x - 1 || x == pos.x || x == pos.x + 1) && scores[j] >= score) {
                    drop = true;
                    break;
                }
            }
            if (drop) continue;
        }
        out[kept++] = pos;
    }
    poolFree(g_fastPool, rowStart);
    poolFree(g_fastPool, scores);
    poolFree(g_fastPool, raw);
    *count = kept;
    return out;
}
