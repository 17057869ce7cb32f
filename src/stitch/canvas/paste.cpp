// Paste of a warped frame into the panorama in row bands, and the
// panorama's own image and mask.
#include "pln_thread.h"
#include "stitch/canvas/canvas.h"
#include "vzbase.h"

namespace {

// Copies the masked pixels of a source image into a destination image, and creates and frees an
// image and mask pair. pasteWarped clips the rectangle to what both images and masks hold, cuts it
// into one or four row bands, and gives each band a task that pasteRows works through. The last
// band runs on the calling thread and the others on threads of their own, or inline when a thread
// can't be had. The bands write to the same image and mask without a lock, so correctness rests on
// pasteBandBounds keeping their rows apart.
struct PasteTask {
    i32 band;
    // Stays 0 from the initial clear unless the band signals an event; then it holds the result of
    // that signal.
    i32 status;
    ThreadId thread;
    // Null for a band that runs on the calling thread, which then has nothing to signal.
    SyncEvent* done;
    const BitMask* srcMask;
    BitMask* dstMask;
    const PlaneImage* src;
    PlaneImage* dst;
    // Rows and columns in a task are in the frame shared by both images; subtracting an origin
    // gives the image's own coordinates.
    i32 srcOrigin[2];
    i32 dstOrigin[2];
    i32 rowBegin, rowEnd, colBegin, colEnd;
    const PasteKeepRows* keep;
};

// The mask holds one bit per pixel, lowest bit first: x = 10 is bit 2 of byte 1 in its row.
inline bool bitAt(const BitMask* m, i32 x, i32 y) {
    return (m->bits[i64{y} * m->pitch + (x >> 3)] >> (x & 7)) & 1;
}

void pasteRows(const PasteTask* t) {
    const PlaneImage* s = t->src;
    PlaneImage* d = t->dst;
    const PasteKeepRows* keep = t->keep;
    for (i32 y = t->rowBegin; y < t->rowEnd; ++y) {
        const i32 sy = y - t->srcOrigin[1], dy = y - t->dstOrigin[1];
        const u8* sl = s->plane[0] + i64{sy} * s->pitch[0];
        u8* dl = d->plane[0] + i64{dy} * d->pitch[0];
        const u8* sc = s->plane[1] + i64{sy >> 1} * s->pitch[1];
        u8* dc = d->plane[1] + i64{dy >> 1} * d->pitch[1];
        const u8* mrow = t->srcMask->bits + i64{sy} * t->srcMask->pitch;
        u8* drow = t->dstMask->bits + i64{dy} * t->dstMask->pitch;
        for (i32 x = t->colBegin; x < t->colEnd;) {
            // Taken before x is advanced below, so the rest of the loop body must use sx and dx,
            // not x.
            const i32 sx = x - t->srcOrigin[0], dx = x - t->dstOrigin[0];
            // Eight clear source bits at once.
            if ((sx & 7) == 0 && x + 8 <= t->colEnd && mrow[sx >> 3] == 0) {
                x += 8;
                continue;
            }
            // Advancing here lets the later continue statements move on to the next pixel.
            ++x;
            if (!((mrow[sx >> 3] >> (sx & 7)) & 1)) continue;
            // In the columns from first up to end, a flagged column has a half-open span of source
            // rows where a destination pixel already set is kept. An unset one is still filled, so
            // the span can't leave a hole.
            if (keep && sx >= keep->first && sx < keep->end) {
                const i32 c = sx - keep->first;
                if (keep->flags[c] && sy >= static_cast<i32>(keep->spans[2 * c]) &&
                    sy < static_cast<i32>(keep->spans[2 * c + 1]) && bitAt(t->dstMask, dx, dy))
                    continue;
            }
            dl[dx] = sl[sx];
            drow[dx >> 3] |= static_cast<u8>(1u << (dx & 7));
            // Chroma is one interleaved pair per 2x2 block, so both columns round down to even: sx
            // = 5 and dx = 8 copy bytes 4 and 5 to 8 and 9. Each set pixel of a block writes the
            // pair again, and the last one wins.
            dc[dx & ~1] = sc[sx & ~1];
            dc[(dx & ~1) + 1] = sc[(sx & ~1) + 1];
        }
    }
}

void* pasteBandWorker(void* arg) {
    PasteTask* t = static_cast<PasteTask*>(arg);
    pasteRows(t);
    // The status is stored after the signal, so the event alone doesn't announce it; pasteWarped
    // reads it after the join.
    if (t->done) t->status = eventSignal(t->done);
    return nullptr;
}

// The rows and columns of rect that both images and masks hold.
bool clipToImages(const IRect* rect, const PlaneImage* src, const BitMask* sm,
                  const PlaneImage* dst, const BitMask* dm, const i32 so[2], const i32 dOr[2],
                  IRect* out) {
    // 64-bit edges keep origin plus size from overflowing for origins near the i32 limits.
    i64 l = rect->left, t = rect->top, r = rect->right, b = rect->bottom;
    auto clip = [&](const i32 o[2], i32 w, i32 h) {
        if (l < o[0]) l = o[0];
        if (t < o[1]) t = o[1];
        if (r > i64{o[0]} + w) r = i64{o[0]} + w;
        if (b > i64{o[1]} + h) b = i64{o[1]} + h;
    };
    clip(so, src->width, src->height);
    clip(so, sm->width, sm->height);
    clip(dOr, dst->width, dst->height);
    clip(dOr, dm->width, dm->height);
    // On an empty overlap out is left unwritten, and pasteWarped reports success with nothing
    // pasted.
    if (l >= r || t >= b) return false;
    *out = IRect{static_cast<i32>(l), static_cast<i32>(t), static_cast<i32>(r),
                 static_cast<i32>(b)};
    return true;
}

}  // namespace

i32 pasteBandCount(i32 rows) { return rows < 4 ? 1 : 4; }

// Fills count + 1 boundaries, band k being bound[k] up to bound[k + 1]. With top 3, bottom 14 and
// dstTop 0 the step is 2, and 5, 7 and 9 round up to give 3, 6, 8, 10, 14; the last band takes the
// remainder.
i32 pasteBandBounds(i32 top, i32 bottom, i32 dstTop, i32 bound[5]) {
    // Band boundaries on even destination rows, so no chroma row is shared.
    const i32 h = bottom - top;
    const i32 count = pasteBandCount(h);
    bound[0] = top;
    bound[count] = bottom;
    for (i32 k = 1; k < count; ++k) {
        i32 b = top + k * (h >> 2);
        // Parity is counted from the destination's top, since two threads writing one chroma row
        // would race.
        if ((b - dstTop) & 1) ++b;
        // Keeps the boundaries in ascending order within the range; a band may come out empty,
        // which pasteRows handles by doing nothing.
        bound[k] = b < bound[k - 1] ? bound[k - 1] : (b > bottom ? bottom : b);
    }
    return count;
}

int pasteWarped(LockedPool* pool, const PasteKeepRows* keep, PlaneImage* dst, BitMask* dstMask,
                const PlaneImage* src, const BitMask* srcMask, u32 format, const IRect* rect,
                const i32 srcOrigin[2], const i32 dstOrigin[2]) {
    if (!dst || !dstMask || !src || !srcMask || !rect || !srcOrigin || !dstOrigin)
        return PLN_ERR_ARG;
    if (format != 0x801 && format != 0x802) return PLN_ERR_FORMAT;
    if (!dst->plane[0] || !dst->plane[1] || !src->plane[0] || !src->plane[1] || !dstMask->bits ||
        !srcMask->bits || (keep && keep->end > keep->first && (!keep->flags || !keep->spans)))
        return PLN_ERR_ARG;
    IRect r;
    if (!clipToImages(rect, src, srcMask, dst, dstMask, srcOrigin, dstOrigin, &r)) return PLN_OK;
    const i32 h = r.bottom - r.top;
    const i32 count = pasteBandCount(h);
    PasteTask* tasks = static_cast<PasteTask*>(poolAlloc(pool, sizeof(PasteTask) * count));
    if (!tasks) return PLN_ERR_NOMEM;
    // The clear matters: a zero thread marks a band that ran inline, and a zero status is what
    // such a band reports.
    VzMemSet(tasks, 0, static_cast<i64>(sizeof(PasteTask)) * count);
    i32 bound[5];
    pasteBandBounds(r.top, r.bottom, dstOrigin[1], bound);
    for (i32 k = 0; k < count; ++k) {
        PasteTask& t = tasks[k];
        t.band = k;
        t.srcMask = srcMask;
        t.dstMask = dstMask;
        t.src = src;
        t.dst = dst;
        t.srcOrigin[0] = srcOrigin[0];
        t.srcOrigin[1] = srcOrigin[1];
        t.dstOrigin[0] = dstOrigin[0];
        t.dstOrigin[1] = dstOrigin[1];
        t.rowBegin = bound[k];
        t.rowEnd = bound[k + 1];
        t.colBegin = r.left;
        t.colEnd = r.right;
        t.keep = keep;
    }
    for (i32 k = 0; k + 1 < count; ++k) {
        PasteTask& t = tasks[k];
        // The event must exist before the thread starts, because the worker reads done to decide
        // whether to signal.
        t.done = eventCreate();
        if (t.done) t.thread = threadCreate(pasteBandWorker, &t);
        if (!t.thread) {  // run the band here instead
            if (t.done) eventDestroy(t.done);
            // Cleared so that the inline run doesn't signal an event that was just destroyed.
            t.done = nullptr;
            pasteBandWorker(&t);
        }
    }
    pasteBandWorker(&tasks[count - 1]);
    int rc = PLN_OK;
    for (i32 k = 0; k + 1 < count; ++k) {
        PasteTask& t = tasks[k];
        if (!t.thread) continue;
        eventWait(t.done, -1);
        eventDestroy(t.done);
        threadJoin(t.thread);
    }
    // The first status other than PLN_OK, in band order, becomes the result. The tasks can be
    // freed only now, as the workers used them until they were joined.
    for (i32 k = 0; k < count && rc == PLN_OK; ++k) rc = tasks[k].status;
    poolFree(pool, tasks);
    return rc;
}

int canvasHeaderInit(PlaneImage** img, BitMask** mask, const IRect* rect, LockedPool* pool,
                     u32 format) {
    // Both outputs are nulled before the rectangle is checked, so after a later failure
    // canvasHeaderFree finds nothing to free.
    if (!img || !mask) return PLN_ERR_ARG;
    *img = nullptr;
    *mask = nullptr;
    if (!rect) return PLN_ERR_ARG;
    const i64 w = i64{rect->right} - rect->left, h = i64{rect->bottom} - rect->top;
    if (w < 1 || h < 1 || w > 0x7fffffff || h > 0x7fffffff) return PLN_ERR_ARG;
    const u64 bytes = imgBlankBlockSize(static_cast<i32>(w), static_cast<i32>(h), format);
    if (!bytes) return PLN_ERR_FORMAT;
    // What remains for pixels once the fixed parts and the mask rows are taken off the total. Mask
    // rows are whole 32-bit words: a width of 32 takes 4 bytes and 33 takes 8.
    const i64 px = static_cast<i64>(bytes) - 64 - 7 - 48 - ((((w + 31) >> 3) & ~i64{3}) * h);
    PlaneImage* im = static_cast<PlaneImage*>(poolAlloc(pool, 64));
    u8* pixels = static_cast<u8*>(poolAlloc(pool, static_cast<u64>(px)));
    BitMask* m = static_cast<BitMask*>(poolAlloc(pool, 48));
    if (!im || !pixels || !m) {
        poolFree(pool, im);
        poolFree(pool, pixels);
        poolFree(pool, m);
        return PLN_ERR_NOMEM;
    }
    VzMemSet(im, 0, 64);
    VzMemSet(m, 0, 48);
    if (!maskCreate(m, static_cast<u32>(w), static_cast<u32>(h), pool) || !m->bits) {
        poolFree(pool, im);
        poolFree(pool, pixels);
        poolFree(pool, m);
        return PLN_ERR_NOMEM;
    }
    maskClear(m);
    im->format = format;
    im->width = static_cast<i32>(w);
    im->height = static_cast<i32>(h);
    // Luma rows are packed without padding, so chroma starts right after w * h bytes.
    const i64 n = w * h;
    im->plane[0] = pixels;
    if (format == 0x801 || format == 0x802 || format == 0x601) {
        // Odd sizes get a whole last chroma row and column.
        VzMemSet(pixels, 0, n);
        // 128 is neutral chroma, which with zero luma makes the blank canvas black.
        VzMemSet(pixels + n, 128, px - n);
        im->plane[1] = pixels + n;
        im->pitch[0] = static_cast<i32>(w);
        if (format == 0x601) {
            // The two chroma planes share the remaining bytes equally, with rows of (w + 1) / 2
            // bytes: 3 for a width of 5.
            im->plane[2] = pixels + n + (px - n) / 2;
            im->pitch[1] = im->pitch[2] = static_cast<i32>((w + 1) / 2);
        } else {
            im->pitch[1] = static_cast<i32>(w);
        }
    } else {
        VzMemSet(pixels, 0, px);
        im->pitch[0] = static_cast<i32>(format == 0x701 ? w : 2 * w);
    }
    *img = im;
    *mask = m;
    return PLN_OK;
}

// Needs the pool that canvasHeaderInit was given. The pointers are nulled, so a second call does
// nothing.
void canvasHeaderFree(PlaneImage** img, BitMask** mask, LockedPool* pool) {
    if (img && *img) {
        // All planes lie in the one block that starts at plane[0]. A view from sweepViewRegion
        // must not come here, as its plane[0] may point inside another image's block.
        poolFree(pool, (*img)->plane[0]);
        poolFree(pool, *img);
        *img = nullptr;
    }
    if (mask && *mask) {
        maskFree(pool, *mask);
        poolFree(pool, *mask);
        *mask = nullptr;
    }
}
