// Descriptor context, width-keyed tables, orientation by moments and the box tests.
#include "stitch/register/descriptor_orb.h"

#include <cmath>
#include <cstring>

#include "numeric.h"
#include "simd.h"

namespace {

// The zero fill matters to the failure paths: they free half-filled records, and a pointer that
// was never set must read as null there.
void* allocZero(LockedPool* pool, u64 bytes) {
    void* p = poolAlloc(pool, bytes);
    if (p) std::memset(p, 0, bytes);
    return p;
}

// Runs on half-built contexts too: either array may still be null, and smallMatFree skips matrices
// that were not created.
void momentTablesFree(OrbCtx* c) {
    for (i32 l = 0; l < c->levels; ++l) {
        if (c->rowMoments) smallMatFree(&c->rowMoments[l], c->pool);
        if (c->colMoments) smallMatFree(&c->colMoments[l], c->pool);
    }
}

// Four integral offsets of the strip [x0, x1) x [y0, y1): the corners in the
// order they are summed: (right, bottom) - (right, top) - (left, bottom) + (left, top).
void stripCorners(i32* out, i32 x0, i32 x1, i32 y0, i32 y1, i32 W) {
    // Offsets are relative to the integral entry at the centre pixel. Entry (x, y) sums the pixels
    // left of x and above y, so x1 and y1 are exclusive: x0 = -2, x1 = 3 covers five columns.
    out[0] = x1 + y1 * W;
    out[1] = x1 + y0 * W;
    out[2] = x0 + y1 * W;
    out[3] = x0 + y0 * W;
}

// The arithmetic is unsigned on purpose: integral entries may wrap modulo 2^32, and the
// four-corner difference still comes out right because the box's own sum is small.
inline i32 boxSum(const u32* at, const i32* o) {
    return static_cast<i32>(at[o[0]] - at[o[1]] - at[o[2]] + at[o[3]]);
}

// Rebuilds all offsets that depend on the integral row length W. Image height does not enter them,
// so images of equal width share one set of tables.
int buildTables(OrbCtx* c, i32 W) {
    // Cleared first and set again as the last step, so a rebuild that runs out of memory leaves
    // the tables marked as stale and the next orbDescribe call builds them again.
    c->cachedWidth[0] = 0;
    SmallMat* rowM = c->rowMoments[0];
    SmallMat* colM = c->colMoments[0];
    const i32 R = c->halfPatch;
    // Each distance k fills eight offsets: the one-pixel strip on the negative side, then the one
    // on the positive side. Rows go to rowM, columns to colM. The centre line is left out because
    // its weight in the moment would be 0.
    for (i32 k = 1; k <= R; ++k) {
        i32 h = c->halfWidth[k];
        i32* r = rowM->data + 8 * (k - 1);
        stripCorners(r, -h, h + 1, -k, -k + 1, W);
        stripCorners(r + 4, -h, h + 1, k, k + 1, W);
        i32* q = colM->data + 8 * (k - 1);
        stripCorners(q, -k, -k + 1, -h, h + 1, W);
        stripCorners(q + 4, k, k + 1, -h, h + 1, W);
    }
    // The old set goes before the new one is allocated, which keeps the peak memory low. It also
    // nulls the slot, so a failure below leaves no dangling pointer.
    orbPatternsFree(&c->patterns[0], c->pool);
    OrbPatternSet* set = static_cast<OrbPatternSet*>(allocZero(c->pool, sizeof(OrbPatternSet)));
    if (!set) return PLN_ERR_NOMEM;
    for (i32 b = 0; b < ORB_BINS; ++b) {
        if (smallMatCreate(&set->points[b], ORB_POINTS, 2, c->pool) ||
            smallMatCreate(&set->boxes[b], ORB_POINTS, 4, c->pool)) {
            // The set was zeroed, so bins not reached yet hold null and are skipped by the free.
            orbPatternsFree(&set, c->pool);
            return PLN_ERR_NOMEM;
        }
        // Bin b is rotated by b / 30 of a full turn, the lower edge of its 12-degree range: bin 3
        // gives q = 0.1 and 36 degrees, and serves angles from 36 up to 48.
        float q = static_cast<float>(b) / 30.0f;
        float theta = static_cast<float>(2.0 * 3.141592653589793 * static_cast<double>(q));
        float cs = static_cast<float>(std::cos(static_cast<double>(theta)));
        float sn = static_cast<float>(std::sin(static_cast<double>(theta)));
        i32* pts = set->points[b]->data;
        i32* box = set->boxes[b]->data;
        for (i32 p = 0; p < ORB_POINTS; ++p) {
            // Pattern coordinates are stored with 256 added; taking it off gives signed offsets
            // from the keypoint.
            float px = static_cast<float>(kOrbPattern[2 * p] - 256);
            float py = static_cast<float>(kOrbPattern[2 * p + 1] - 256);
            float fx = cs * px - sn * py;
            float fy = sn * px + cs * py;
            i32 rx = pln::cvtF32ToI32(fx);
            i32 ry = pln::cvtF32ToI32(fy);
            pts[2 * p] = rx;
            pts[2 * p + 1] = ry;
            // Corners of the 5 x 5 box centred on (rx, ry), in box-sum order.
            box[4 * p + 0] = (rx + 3) + (ry + 3) * W;
            // The box spans rx - 2 .. rx + 2, hence the exclusive edge rx + 3. With rx = 4, ry =
            // -1 and W = 641 the four offsets are 1289, -1916, 1284 and -1921.
            box[4 * p + 1] = (rx + 3) + (ry - 2) * W;
            box[4 * p + 2] = (rx - 2) + (ry + 3) * W;
            box[4 * p + 3] = (rx - 2) + (ry - 2) * W;
        }
    }
    set->rowLen = W;
    c->patterns[0] = set;
    c->cachedWidth[0] = W;
    return PLN_OK;
}

// Integral image of the luma bytes; zero for formats without a grey plane.
// Every entry is written.
void integralImage(u32* integ, const PlaneImage* img) {
    const i32 w = img->width, h = img->height;
    // 64-bit so that the row products y * W below are not computed in 32 bits. The integral image
    // has one column and one row more than the picture.
    const i64 W = static_cast<i64>(w) + 1;
    int step;
    // The format decides the distance between luma bytes: 1 when they are adjacent, 2 when they
    // sit at bytes 0, 2, 4 and so on of the row.
    switch (img->format) {
    case 0x701:
    case 0x801:
    case 0x802: step = 1; break;
    case 0x501:
    case 0x502: step = 2; break;
    default: std::memset(integ, 0, static_cast<size_t>(W) * static_cast<size_t>(h + 1) * 4); return;
    }
    // Row 0 and, further down, column 0 stay zero, so boxes touching the top or left edge need no
    // special case.
    std::memset(integ, 0, static_cast<size_t>(W) * 4);
    for (i32 y = 0; y < h; ++y) {
        const u8* src = img->plane[0] + static_cast<i64>(y) * img->pitch[0];
        const u32* up = integ + y * W;
        u32* out = integ + (y + 1) * W;
        u32 run = 0;
        out[0] = 0;
        // A running sum depends on its left neighbour and stays scalar; adding the row above has
        // no such dependency and can use vectors.
        if (step == 1) {
            // Running row sums first, then the row above added four at a time.
            for (i32 x = 0; x < w; ++x) {
                run += src[x];
                out[x + 1] = run;
            }
            i32 x = 1;
            // Entries 1 .. w are covered without reading past the row: for w = 10 the vectors take
            // 1-4 and 5-8, and the scalar loop takes 9 and 10.
            for (; x + 4 <= w + 1; x += 4)
                pln::vStore32x4(out + x,
                                pln::vAdd32x4(pln::vLoad32x4(out + x), pln::vLoad32x4(up + x)));
            for (; x <= w; ++x) out[x] += up[x];
        } else {
            for (i32 x = 0; x < w; ++x) {
                run += src[2 * x];
                out[x + 1] = up[x + 1] + run;
            }
        }
    }
}

// 5 x 5 box sums keyed by their top-left corner entry: box[e] is the sum whose
// integral corners are e, e + 5, e + 5W and e + 5W + 5, for rows 0 .. h - 5 and
// columns 0 .. W - 6 (the rest is not written). A sum is at most 25 x 255.
void boxSums16(const u32* integ, u16* box, i32 W, i32 h) {
    using namespace pln;
    // Row r + 5 must exist as the bottom edge; the last one used is row h, which the extra
    // integral row provides.
    for (i32 r = 0; r + 5 <= h; ++r) {
        const u32* a = integ + static_cast<i64>(r) * W;
        const u32* b = a + 5 * static_cast<i64>(W);
        u16* out = box + static_cast<i64>(r) * W;
        auto four = [&](i32 c) {
            V32x4 lt = vLoad32x4(a + c), rt = vLoad32x4(a + c + 5);
            V32x4 lb = vLoad32x4(b + c), rb = vLoad32x4(b + c + 5);
            return vAdd32x4(vSub32x4(vSub32x4(rb, rt), lb), lt);
        };
        i32 c = 0;
        // The last load of a step ends at entry c + 12, hence the bound. With W = 24 the vectors
        // write columns 0-15 and the scalar loop 16-18. Sums stay at or below 6375, so narrowing
        // to 16 bits loses nothing.
        for (; c + 8 + 5 <= W; c += 8) vStore16x8(out + c, vNarrowPair32x4(four(c), four(c + 4)));
        for (; c + 5 < W; ++c) out[c] = static_cast<u16>(b[c + 5] - a[c + 5] - b[c] + a[c]);
    }
}

}  // namespace

// The pool is not recorded in the matrix, so smallMatFree must be given the same one. *out stays
// null on every failure past the first check, and a header without data is returned to the pool.
int smallMatCreate(SmallMat** out, i32 rows, i32 cols, LockedPool* pool) {
    if (!out) return PLN_ERR_ARG;
    *out = nullptr;
    if (rows < 0 || cols < 0) return PLN_ERR_ARG;
    SmallMat* m = static_cast<SmallMat*>(allocZero(pool, sizeof(SmallMat)));
    if (!m) return PLN_ERR_NOMEM;
    // Widened before multiplying, so large dimensions do not overflow 32-bit arithmetic.
    u64 bytes = static_cast<u64>(rows) * static_cast<u64>(cols) * 4;
    m->data = static_cast<i32*>(allocZero(pool, bytes));
    if (!m->data) {
        poolFree(pool, m);
        return PLN_ERR_NOMEM;
    }
    m->kind = 1;
    m->rows = rows;
    m->cols = cols;
    *out = m;
    return PLN_OK;
}

// Nulls the caller's pointer, which makes a second call on it do nothing.
void smallMatFree(SmallMat** m, LockedPool* pool) {
    if (!m || !*m) return;
    poolFree(pool, (*m)->data);
    poolFree(pool, *m);
    *m = nullptr;
}

// Pointers and rows share one block, so a single poolFree releases both. With 8-byte pointers, 3
// rows of 32 bytes take 24 + 96 = 120 bytes and row 2 starts at byte 88.
u8** rowTableAlloc(OrbCtx* ctx, i32 rows, i32 rowBytes) {
    if (!ctx || rows < 0 || rowBytes < 0) return nullptr;
    u64 r = static_cast<u64>(rows);
    u64 bytes = r * sizeof(u8*) + r * static_cast<u64>(rowBytes);
    // Zero rows still request one pointer's worth of memory, so null means failure and not an
    // empty table.
    u8** t = static_cast<u8**>(allocZero(ctx->pool, bytes > 0 ? bytes : sizeof(u8*)));
    if (!t) return nullptr;
    u8* data = reinterpret_cast<u8*>(t + rows);
    for (u64 i = 0; i < r; ++i) t[i] = data + i * static_cast<u64>(rowBytes);
    return t;
}

void rowTableFree(OrbCtx* ctx, u8** table) {
    if (!ctx || !table) return;
    poolFree(ctx->pool, table);
}

// Accepts a set with only some bins filled, as buildTables leaves it when memory runs out.
void orbPatternsFree(OrbPatternSet** set, LockedPool* pool) {
    if (!set || !*set) return;
    for (i32 b = 0; b < ORB_BINS; ++b) {
        smallMatFree(&(*set)->points[b], pool);
        smallMatFree(&(*set)->boxes[b], pool);
    }
    poolFree(pool, *set);
    *set = nullptr;
}

// Sets up everything that does not depend on the image. The offset tables are filled by the first
// orbDescribe call, because cachedWidth starts at 0 and matches no real row length.
int orbCreate(OrbCtx** out, LockedPool* pool) {
    if (!out) return PLN_ERR_ARG;
    *out = nullptr;
    OrbCtx* c = static_cast<OrbCtx*>(allocZero(pool, sizeof(OrbCtx)));
    if (!c) return PLN_ERR_NOMEM;
    // The pool and the level count must be in place before the first failure exit, since
    // orbDestroy reads both.
    c->pool = pool;
    c->scale = 1.0f;
    c->levels = 1;
    c->border = 20;
    c->patchSize = 32;
    c->halfPatch = 16;
    const u64 L = static_cast<u64>(c->levels);
    c->rowMoments = static_cast<SmallMat**>(allocZero(pool, L * sizeof(void*)));
    c->colMoments = static_cast<SmallMat**>(allocZero(pool, L * sizeof(void*)));
    c->cachedWidth = static_cast<i32*>(allocZero(pool, L * sizeof(i32)));
    c->patterns = static_cast<OrbPatternSet**>(allocZero(pool, L * sizeof(void*)));
    c->halfWidth = static_cast<i32*>(allocZero(pool, static_cast<u64>(c->halfPatch + 1) * 4));
    if (!c->rowMoments || !c->colMoments || !c->cachedWidth || !c->patterns || !c->halfWidth) {
        orbDestroy(&c);
        return PLN_ERR_NOMEM;
    }
    // Half widths of the circular patch, made symmetric in rows and columns.
    const i32 R = c->halfPatch;
    i32* u = c->halfWidth;
    const double vmax = std::floor(R * std::sqrt(2.0) / 2 + 1);
    const double vmin = std::ceil(R * std::sqrt(2.0) / 2);
    // The first pass rounds sqrt(256 - v * v) for rows 0 to 12: 16 for v = 0-3, 15 for 4-6, 14 for
    // 7-8, 13 for 9, 12 for 10-11 and 11 for 12.
    for (i32 v = 0; v <= vmax; ++v)
        u[v] = pln::cvtF64ToI32(std::floor(std::sqrt(static_cast<double>(R * R - v * v)) + 0.5));
    // The outer rows are read back from the inner ones: u[v] becomes the last row i whose half
    // width reaches v. This gives u[16] = 3, u[15] = 6, u[14] = 8, u[13] = 9 and u[12] = 11. Row
    // and column moments thus cover the same pixels, which keeps the angle unbiased.
    for (i32 v = R, i = 0; v >= vmin; --v) {
        while (u[i] == u[i + 1]) ++i;
        u[v] = i;
        ++i;
    }
    // 8 * R entries: R distances, two strips each, four offsets per strip.
    for (i32 l = 0; l < c->levels; ++l) {
        if (smallMatCreate(&c->rowMoments[l], 1, 8 * R, pool) ||
            smallMatCreate(&c->colMoments[l], 1, 8 * R, pool)) {
            orbDestroy(&c);
            return PLN_ERR_NOMEM;
        }
    }
    *out = c;
    return PLN_OK;
}

// Also the cleanup for a failed orbCreate, so members may be null. Matrices go before the arrays
// that point to them, and the context last.
void orbDestroy(OrbCtx** ctx) {
    if (!ctx || !*ctx) return;
    OrbCtx* c = *ctx;
    LockedPool* pool = c->pool;
    momentTablesFree(c);
    if (c->patterns)
        for (i32 l = 0; l < c->levels; ++l) orbPatternsFree(&c->patterns[l], pool);
    poolFree(pool, c->patterns);
    poolFree(pool, c->halfWidth);
    poolFree(pool, c->cachedWidth);
    poolFree(pool, c->colMoments);
    poolFree(pool, c->rowMoments);
    poolFree(pool, c);
    *ctx = nullptr;
}

// m01 is the vertical and m10 the horizontal moment. The polynomial works on the smaller component
// over the larger; when the vertical one dominates, the result is subtracted from 90 or 270.
// Examples: (0, -5) gives 180, (-7, 0) gives 270.
float orbFastAtan(i32 m01, i32 m10) {
    const double c = 180.0 / 3.141592653589793;
    const double eps = 2.220446049250313e-16;
    double y = static_cast<double>(static_cast<float>(m01));
    double x = static_cast<double>(static_cast<float>(m10));
    double x2 = x * x, y2 = y * y;
    double a;
    if (y2 <= x2) {
        // The eps term keeps the division defined for a zero vector, for instance a flat patch,
        // which then gets angle 0.
        a = c * x * y * (x2 + 0.43157974 * y2) /
            (x2 * x2 + y2 * (0.76443945 * x2 + 0.05831938 * y2) + eps);
        if (x < 0)
            a += 180.0;
        else if (y < 0)
            a += 360.0;
    } else {
        a = c * x * y * (y2 + 0.43157974 * x2) /
            (y2 * y2 + x2 * (0.76443945 * y2 + 0.05831938 * x2) + eps);
        a = y >= 0 ? 90.0 - a : 270.0 - a;
    }
    return static_cast<float>(a);
}

// Expects a non-negative angle: 95 gives 7.9 and bin 7. An angle that rounded up to 360 would give
// 30, one past the tables, and is held at 29.
i32 orbAngleBin(float angle) {
    float p = angle * 0.083333336f;
    i32 b = pln::cvtF32ToI32(std::floor(p));
    return b > ORB_BINS - 1 ? ORB_BINS - 1 : b;
}

int orbDescribe(OrbCtx* ctx, const PlaneImage* img, const void*, IPoint* points, i32* count,
                u8** rows, i32 descBytes) {
    if (!count || !ctx || !points || !rows || !img) return PLN_ERR_ARG;
    if (descBytes != ORB_DESC_BYTES) return PLN_ERR_FORMAT;
    const i32 w = img->width, h = img->height;
    if (*count < 0 || w <= 0 || h <= 0 || !img->plane[0]) return PLN_ERR_ARG;
    const i32 W = w + 1;
    if (ctx->cachedWidth[0] != W) {
        int rc = buildTables(ctx, W);
        if (rc) return rc;
    }
    // Border filter: the passing points move to the front in order.
    const i32 bd = ctx->border;
    i32 n = 0;
    for (i32 i = 0; i < *count; ++i) {
        IPoint p = points[i];
        // The comparison is strict on both sides: at width 100, x may run from 21 to 79, and an
        // image 41 pixels wide or less keeps no points. The margin keeps the 16-pixel moment patch
        // inside the image.
        if (p.x > bd && p.x < w - bd && p.y > bd && p.y < h - bd) points[n++] = p;
    }
    if (n == 0) {
        *count = 0;
        return PLN_OK;
    }
    const u64 ibytes = static_cast<u64>(W) * static_cast<u64>(h + 1) * 4;
    u32* integ = static_cast<u32*>(poolAlloc(ctx->pool, ibytes));
    float* angles = static_cast<float*>(allocZero(ctx->pool, static_cast<u64>(n) * 4));
    if (!integ || !angles) {
        poolFree(ctx->pool, angles);
        poolFree(ctx->pool, integ);
        return PLN_ERR_NOMEM;
    }
    integralImage(integ, img);
    const i32* rowM = ctx->rowMoments[0]->data;
    const i32* colM = ctx->colMoments[0]->data;
    for (i32 i = 0; i < n; ++i) {
        // The entry at (x, y) is the top-left corner of the keypoint's pixel, the origin all table
        // offsets refer to.
        const u32* at = integ + static_cast<i64>(points[i].y) * W + points[i].x;
        i32 m01 = 0, m10 = 0;
        for (i32 k = 1; k <= ctx->halfPatch; ++k) {
            const i32* r = rowM + 8 * (k - 1);
            const i32* q = colM + 8 * (k - 1);
            // Opposite strips are subtracted and weighted by their distance, giving the first
            // moments with eight box sums per k. The totals stay within 136 * 33 * 255 =
            // 1,144,440, so they fit 32 bits and convert to float exactly.
            m01 += k * (boxSum(at, r + 4) - boxSum(at, r));
            m10 += k * (boxSum(at, q + 4) - boxSum(at, q));
        }
        angles[i] = orbFastAtan(m01, m10);
    }
    u8* out = rows[0];
    const OrbPatternSet* set = ctx->patterns[0];
    // Many points: box sums for every entry once (the same integers, in half
    // the bytes), then two lookups per test instead of eight. Behind the sums
    // go the top-left offsets of each bin's boxes side by side: 2 KB a bin
    // instead of 8.
    const u64 entries = static_cast<u64>(W) * static_cast<u64>(h + 1);
    // Rounded up to 8 bytes so that the i32 offsets placed behind the sums are aligned.
    const u64 sumBytes = (entries * 2 + 7) / 8 * 8;
    u16* box16 = nullptr;
    // Filling the whole sum table only pays off with enough points: a 640 x 480 image has 641 *
    // 481 = 308,321 entries and switches over at 302 points.
    if (static_cast<u64>(n) * 1024 >= entries)
        box16 = static_cast<u16*>(
            poolAlloc(ctx->pool, sumBytes + static_cast<u64>(ORB_BINS) * ORB_POINTS * sizeof(i32)));
    // Null here means too few points or a failed allocation. Either way the direct path below
    // produces the same bits, so this is not an error.
    if (box16) {
        i32* corner = reinterpret_cast<i32*>(reinterpret_cast<u8*>(box16) + sumBytes);
        for (i32 b = 0; b < ORB_BINS; ++b) {
            const i32* box = set->boxes[b]->data;
            // Element 3 is the (left, top) offset, the key under which boxSums16 stores a box.
            for (i32 k = 0; k < ORB_POINTS; ++k) corner[b * ORB_POINTS + k] = box[4 * k + 3];
        }
        boxSums16(integ, box16, W, h);
        for (i32 i = 0; i < n; ++i) {
            const u16* at = box16 + static_cast<i64>(points[i].y) * W + points[i].x;
            const i32* o = corner + orbAngleBin(angles[i]) * ORB_POINTS;
            u8* d = out + static_cast<i64>(i) * ORB_DESC_BYTES;
            // Eight tests use 16 offsets per byte, so the 32 bytes consume exactly the 512 points
            // of a bin. The first test ends up in the highest bit.
            for (i32 j = 0; j < ORB_DESC_BYTES; ++j, o += 16) {
                u32 v = 0;
                for (i32 b = 0; b < 8; ++b)
                    v = (v << 1) | static_cast<u32>(at[o[2 * b]] < at[o[2 * b + 1]]);
                d[j] = static_cast<u8>(v);
            }
        }
        poolFree(ctx->pool, box16);
    } else {
        for (i32 i = 0; i < n; ++i) {
            const u32* at = integ + static_cast<i64>(points[i].y) * W + points[i].x;
            const i32* box = set->boxes[orbAngleBin(angles[i])]->data;
            u8* d = out + static_cast<i64>(i) * ORB_DESC_BYTES;
            for (i32 j = 0; j < ORB_DESC_BYTES; ++j) {
                // 64 offsets per byte: eight tests, two boxes each, four corners per box. The bit
                // order must match the branch above.
                const i32* o = box + 64 * j;
                u32 v = 0;
                for (i32 b = 0; b < 8; ++b) {
                    i32 s1 = boxSum(at, o + 8 * b);
                    i32 s2 = boxSum(at, o + 8 * b + 4);
                    v = (v << 1) | static_cast<u32>(s1 < s2);
                }
                d[j] = static_cast<u8>(v);
            }
        }
    }
    poolFree(ctx->pool, angles);
    poolFree(ctx->pool, integ);
    *count = n;
    return PLN_OK;
}
