// Tracking modes: faces matched to the contexts that aligned them before,
// tracked boxes from earlier landmarks, and alignment on the thread pool.
#include <cstring>

#include "face/aligner/falign.h"
#include "numeric.h"

// Keeps each face on the context that aligned it before. Faces are paired with contexts by overlap
// (intersection over union) with the box around the last landmarks; faces left over get a cleared
// context, and contexts left over lose their tracking. faProcessTracked then aligns the pairs, on
// the pool when there are several, and copies each outcome to its slot. With no rectangles given,
// the tracked contexts themselves supply the faces. No two faces share a context, so parallel
// tasks do not touch each other's state.
float faRectOverlap(FaceRect a, FaceRect b) {
    // The edges are summed in 64 bits because x + width could overflow an i32.
    const i64 ix = (i64(a.x) + a.width < i64(b.x) + b.width ? i64(a.x) + a.width
                                                            : i64(b.x) + b.width) -
                   (a.x > b.x ? a.x : b.x);
    const i64 iy = (i64(a.y) + a.height < i64(b.y) + b.height ? i64(a.y) + a.height
                                                              : i64(b.y) + b.height) -
                   (a.y > b.y ? a.y : b.y);
    if (ix <= 0 || iy <= 0) return 0.0f;
    const float inter = float(ix) * float(iy);
    const float uni = float(a.width) * float(a.height) + float(b.width) * float(b.height) - inter;
    // Two 10x10 squares shifted by 5 share 50 of 150, about 0.33, which is below the 0.4 a match
    // needs.
    return uni > 0.0f ? inter / uni : 0.0f;
}

namespace {

// Clearing tracking is what makes trackedBoxOf return an empty box for this context.
void resetContext(FaceAlignCtx* c) {
    c->tracking = 0;
    std::memset(c->history[0], 0, FA_POINT_BUF * sizeof(float));
    std::memset(c->imagePts, 0, FA_POINT_BUF * sizeof(float));
}

// The box around a tracked context's last landmarks; empty for the others.
FaceRect trackedBoxOf(const FaceAlignCtx* c) {
    FaceRect r = {0, 0, 0, 0};
    if (!c->tracking || c->pointCount < 3) return r;
    // The start values assume coordinates within 65536 of zero.
    i32 x0 = 65536, x1 = -65536, y0 = 65536, y1 = -65536;
    const float* p = c->history[0];
    for (u32 i = 0; i < c->pointCount; ++i) {
        const i32 x = pln::cvtF32ToI32(p[2 * i]), y = pln::cvtF32ToI32(p[2 * i + 1]);
        x0 = x < x0 ? x : x0;
        x1 = x > x1 ? x : x1;
        y0 = y < y0 ? y : y0;
        y1 = y > y1 ? y : y1;
    }
    // Builds a square around the centre with the mean of width and height as its side: x 10..50
    // and y 20..80 give side 50 at (5, 25).
    const i32 w = x1 - x0, h = y1 - y0, s = w + h;
    r.x = x0 + w / 2 - s / 4;
    r.y = y0 + h / 2 - s / 4;
    r.width = s / 2;
    r.height = s / 2;
    return r;
}

}  // namespace

// slots[j] receives the context index for face j, or -1. Faces beyond the first FA_CONTEXTS are
// ignored.
i32 faMatchFaceSlots(FaceRectList* faces, FaceAlignCtx** ctx, i32 slots[FA_CONTEXTS]) {
    FaceRect boxes[FA_CONTEXTS];
    bool taken[FA_CONTEXTS] = {};
    for (i32 i = 0; i < FA_CONTEXTS; ++i) {
        slots[i] = -1;
        boxes[i] = trackedBoxOf(ctx[i]);
    }
    const i32 count = faces->count > FA_CONTEXTS ? FA_CONTEXTS : faces->count;
    if (count < 1) {
        // Without faces the slot index equals the context index, so the used slots may have gaps.
        for (i32 i = 0; i < FA_CONTEXTS; ++i) slots[i] = ctx[i]->tracking ? i : -1;
        return 0;
    }
    for (i32 j = 0; j < count; ++j)
        for (i32 i = 0; i < FA_CONTEXTS; ++i)
            if (!taken[i] && boxes[i].width > 0 &&
                faRectOverlap(boxes[i], faces->rects[j]) > 0.4f) {
                // The first free context above 0.4 wins, not the best one, so the order of the
                // rectangles matters.
                slots[j] = i;
                taken[i] = true;
                break;
            }
    // New faces wait until every match is made; otherwise one could take and clear a context that
    // belongs to a later rectangle.
    i32 next = 0;
    for (i32 j = 0; j < count; ++j) {
        if (slots[j] >= 0) continue;
        while (next < FA_CONTEXTS && taken[next]) ++next;
        if (next == FA_CONTEXTS) break;
        resetContext(ctx[next]);
        taken[next] = true;
        slots[j] = next;
    }
    // A tracked face that no rectangle matched is forgotten at once and starts afresh when it
    // returns.
    for (i32 i = 0; i < FA_CONTEXTS; ++i)
        if (!taken[i]) resetContext(ctx[i]);
    return 0;
}

// The outcome travels in the task's result field; the returned pointer is always null. It is also
// called directly, without the pool.
void* faceAlignWorker(void* arg) {
    FaceAlignTask* t = static_cast<FaceAlignTask*>(arg);
    if (!t) return nullptr;
    t->result = faceAlignOneFace(t->mgr, t->ctx, t->image, t->rect, t->orientation,
                                 u32(t->trackMode));
    return nullptr;
}

// Replaces the rectangle by the box around the last landmarks and prepares patch-space points for
// it. Other modes and an empty box return 0 with rect and the context unchanged.
i32 faTrackedBox(FaceAlignCtx* ctx, const CompactImage* image, FaceRect* rect, i32 o,
                 i32 trackMode) {
    (void)image;
    if (trackMode != 1 || !ctx || !rect) return 0;
    i32 box[4];
    faPointsBox(ctx->history[0], FA_POINTS, 0, 0, 0, box, 1.25f);
    if (box[2] < 1) return 0;
    const float sx = float(FA_PATCH) / float(box[2]), sy = float(FA_PATCH) / float(box[3]);
    for (i32 i = 0; i < FA_POINTS; ++i) {
        // With box x = 100 and width 128, an image x of 164 becomes 32.
        const float x = (ctx->history[0][2 * i] - float(box[0])) * sx;
        const float y = (ctx->history[0][2 * i + 1] - float(box[1])) * sy;
        ctx->patchPts[2 * i] = ctx->derolledPts[2 * i] = x;
        ctx->patchPts[2 * i + 1] = ctx->derolledPts[2 * i + 1] = y;
    }
    faRotationAbout(FA_PATCH, FA_PATCH, ctx->transform, -ctx->patchRoll);
    faApplyAffine(ctx->derolledPts, ctx->patchPts, FA_POINTS, ctx->transform);
    // transform served for the inverse roll just above; it has to leave here with the forward one,
    // which faPointsToImage applies.
    faRotationAbout(FA_PATCH, FA_PATCH, ctx->transform, ctx->patchRoll);
    // Codes 2 and 3 undo each other, while 4 undoes itself.
    static const i32 kUndo[5] = {0, 0, 3, 2, 4};
    if (o >= 2 && o <= 4)
        faRotatePoints(ctx->derolledPts, ctx->derolledPts, FA_POINTS, FA_PATCH, FA_PATCH, kUndo[o]);
    for (int k = 0; k < 4; ++k) ctx->box[k] = box[k];
    *rect = FaceRect{box[0], box[1], box[2], box[3]};
    return 0;
}

i32 faProcessTracked(MemMgr mgr, FaceAlignHandle* h, CompactImage* image, FaceRectList* faces,
                     i32 trackMode, FaceAlignResult* out) {
    i32 slots[FA_CONTEXTS];
    faMatchFaceSlots(faces, h->ctx, slots);
    // Recorded before count is overwritten below, since fill still has to know whether rectangles
    // were given.
    const bool empty = faces->count < 1;
    if (empty) {
        i32 tracked = 0;
        for (i32 s : slots) tracked += s >= 0;
        // The caller's list now reports how many tracked faces are processed.
        faces->count = tracked;
        if (tracked == 0) return FA_NO_RESULT;
    } else if (!faces->rects || !faces->orientations) {
        return 2;
    }
    // The tasks live on this stack frame, so every submitted one must be waited for before
    // returning.
    FaceAlignTask tasks[FA_CONTEXTS];
    auto fill = [&](i32 j) {
        FaceAlignTask& t = tasks[j];
        FaceAlignCtx* c = h->ctx[slots[j]];
        t.mgr = mgr;
        t.ctx = c;
        t.image = image;
        t.trackMode = trackMode;
        // Stands as the outcome if the task never runs.
        t.result = FA_NO_RESULT;
        if (empty) {  // no rectangle given: the context's own box and orientation
            t.rect = FaceRect{c->box[0], c->box[1], c->box[2], c->box[3]};
            t.orientation = c->orientation;
        } else {
            t.rect = faces->rects[j];
            t.orientation = faces->orientations[j];
        }
    };
    if (faces->count > 1) {
        i32 ids[FA_CONTEXTS];
        for (i32 j = 0; j < FA_CONTEXTS; ++j) {
            ids[j] = -1;
            if (slots[j] < 0) continue;
            fill(j);
            ids[j] = tpSubmit(h->pool, faceAlignWorker, &tasks[j]);
            if (ids[j] < 0) faceAlignWorker(&tasks[j]);  // the pool cannot take it: run it here
        }
        for (i32 j = 0; j < FA_CONTEXTS; ++j) {
            if (slots[j] < 0) continue;
            // The context and the task's result may be read only once its worker has finished.
            if (ids[j] >= 0) tpWait(h->pool, u32(ids[j]));
            faFillResult(h->ctx[slots[j]], tasks[j].result, &out[j]);
        }
        // With several faces a failed one shows only in its slot's status, not in the return
        // value.
        return 0;
    }
    // A single face runs on the calling thread and its code is returned. Its slot need not be 0:
    // if only context 3 is tracked and no rectangle came in, out[3] is filled.
    for (i32 j = 0; j < FA_CONTEXTS; ++j) {
        if (slots[j] < 0) continue;
        fill(j);
        faceAlignWorker(&tasks[j]);
        faFillResult(h->ctx[slots[j]], tasks[j].result, &out[j]);
        return tasks[j].result;
    }
    return FA_NO_RESULT;
}
