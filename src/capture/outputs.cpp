/*
 * Turns the engine's state after a frame into the values handed to the caller: position, frame
 * outline, thumbnail, capture target and signal, shown side and one result code. Filling the
 * outputs also advances state, since the capture signal moves the plan's counters and the shown
 * side can mark a side as done. It should therefore run once per frame. Output pointers may be
 * null, and the state is advanced all the same.
 */
#include "outputs.h"

#include "engine.h"
#include "mosaic.h"
#include "numeric.h"
#include "thumb.h"

namespace {

i64 absI(i64 v) { return v < 0 ? -v : v; }

// Places the four corners around the position in the order top left, top right, bottom left,
// bottom right. A canvas scale of 0.5 and a tracking width of 320 give a half width of 80. With
// another axis the previous outline stays.
void fillQuad(PlnEngine* ctx) {
    const i32 hw = pln::cvtF32ToI32(ctx->canvasScale * static_cast<float>(ctx->trackWidth)) / 2;
    const i32 hh = pln::cvtF32ToI32(ctx->canvasScale * static_cast<float>(ctx->trackHeight)) / 2;
    const float x = static_cast<float>(ctx->position.x), y = static_cast<float>(ctx->position.y);
    const float fw = static_cast<float>(hw), fh = static_cast<float>(hh);
    float v[8];
    if (ctx->axis == 2) {
        // The inset narrows the outline across the sweep and leaves its length alone. A half
        // height of 60 with a ratio of 0.1 moves the top and bottom edges inward by 6.
        const float d = ctx->insetRatio * fh;
        const float q[8] = {x - fw, y - fh + d, x + fw, y - fh + d,
                            x - fw, y + fh - d, x + fw, y + fh - d};
        for (int i = 0; i < 8; ++i) v[i] = q[i];
    } else if (ctx->axis == 3) {
        const float d = ctx->insetRatio * fw;
        const float q[8] = {x - fw + d, y - fh, x + fw - d, y - fh,
                            x - fw + d, y + fh, x + fw - d, y + fh};
        for (int i = 0; i < 8; ++i) v[i] = q[i];
    } else {
        return;
    }
    for (int i = 0; i < 8; ++i) ctx->frameQuad[i] = pln::cvtRoundF32ToI32(v[i]);
}

// Follows the same pairing as guideAcceptH and guideAcceptV; the other values, -1 included, fall
// to side 2.
MosaicSide* dirSide(MosaicPlan* m, i32 dir) {
    return &m->side[(dir == 1 || dir == 3) ? MOSAIC_SIDE_1 : MOSAIC_SIDE_2];
}

void captureTarget(PlnEngine* ctx, MosaicPlan* m) {
    if (m->plannedIndex >= m->plannedFrames) return;
    const i32 dir = m->curDir;
    if (dir < 0 || dir > 3) {
        ctx->target = {0, 0};
        return;
    }
    MosaicSide* a = dirSide(m, dir);
    MosaicSide* b = a == &m->side[0] ? &m->side[1] : &m->side[0];
    // The current direction's side is worked off first, then the other one. When neither has an
    // entry left, the last target stays in place.
    if (a->planned && a->plannedIndex < a->plannedCount)
        ctx->target = a->planned[a->plannedIndex];
    else if (b->planned && b->plannedIndex < b->plannedCount)
        ctx->target = b->planned[b->plannedIndex];
}

i64 captureNowSignal(PlnEngine* ctx, MosaicPlan* m) {
    // The first call signals at once, without checking stillness or position, and counts as the
    // start frame that has no table entry.
    if (m->plannedIndex == 0) {
        ctx->lastTarget = {0, 0};
        m->plannedIndex = 1;
        return 1;
    }
    if (m->plannedIndex >= m->plannedFrames || m->curDir == -1 || m->stillCount < 3) return 0;
    i64 now = 0;
    const i64 dx = absI(i64{ctx->position.x} - ctx->target.x),
              dy = absI(i64{ctx->position.y} - ctx->target.y);
    // The target counts as reached within a twentieth of the preview's width and a tenth of its
    // height: for 200 by 100 that is 10 pixels each way.
    if (dx <= ctx->previewBarImage.width / 20 && dy <= ctx->previewBarImage.height / 10) {
        now = 1;
        ctx->lastTarget = ctx->target;
        ++m->plannedIndex;
        MosaicSide* s = dirSide(m, m->curDir);
        ++s->plannedIndex;
        ++s->capturedCount;
    }
    // A side without planned positions is skipped, as its zero counts would match at once. A done
    // side makes guideAcceptH and guideAcceptV refuse its frames.
    for (MosaicSide& s : m->side)
        if (s.plannedCount > 0 && s.capturedCount == s.plannedCount) s.done = 1;
    return now;
}

void shownSide(PlnEngine* ctx, MosaicPlan* m) {
    // With a capture plan for both sides, the shown side follows the sign of the target. A target
    // at zero leaves it unchanged.
    if ((m->flags & 0x1040) == 0x1040) {
        const i32 t = ctx->axis == 2 ? ctx->target.x : -ctx->target.y;
        if (t > 0)
            ctx->side = 0;
        else if (t < 0)
            ctx->side = 1;
        return;
    }
    if (!(m->flags & 0x40) || ctx->side == -1) return;
    const i64 d1 = m->side[MOSAIC_SIDE_1].done, d2 = m->side[MOSAIC_SIDE_2].done;
    const bool x = ctx->axis == 2;
    const i32 mv = x ? ctx->position.x - ctx->prevPosition.x
                     : ctx->position.y - ctx->prevPosition.y;
    const i32 fd = ctx->flipDistance;
    bool hold = false;
    // From half the progress on, the finished side decides; before that, a movement of
    // flipDistance against the shown side flips it and marks the side being left as done.
    if (ctx->progress >= 50) {
        if (d1 == 1 && d2 == 0)
            ctx->side = 1;
        else if (d1 == 0 && d2 == 1)
            ctx->side = 0;
    } else if (!d1 && !d2) {
        // Axis 3 runs as axis 2 with the sides exchanged.
        const i32 s = x ? ctx->side : 1 - ctx->side;
        if (s == 1 && mv >= fd) {
            ctx->side = x ? 0 : 1;
            (x ? m->side[MOSAIC_SIDE_2] : m->side[MOSAIC_SIDE_1]).done = 1;
        } else if (s == 0 && mv <= -fd) {
            ctx->side = x ? 1 : 0;
            (x ? m->side[MOSAIC_SIDE_1] : m->side[MOSAIC_SIDE_2]).done = 1;
        } else {
            // While the movement heads for a flip but is still too short, the old position is kept
            // so that small steps add up. With a flip distance of 20, steps of 8 give 8, 16 and
            // 24, and the third one flips.
            hold = (s == 1 && mv > 0) || (s == 0 && mv < 0);
        }
    }
    if (!hold) ctx->prevPosition = ctx->position;
}

// The current frame lies on the bar: the thumbnail is recomposed.
bool onBar(const PlnEngine* ctx) {
    const i64 x = absI(ctx->position.x), y = absI(ctx->position.y);
    const i64 bw = ctx->barImage.width, bh = ctx->barImage.height;
    const i64 pw = ctx->previewBarImage.width, ph = ctx->previewBarImage.height;
    if (ctx->axis == 2) return y < bh && x < (pw + bw) / 2;
    if (ctx->axis == 3) return x < bw && y < (ph + bh) / 2;
    return false;
}

}  // namespace

// The guidance code takes precedence over the finish code when it is one of those listed; other
// guidance values are ignored and the finish code decides.
int outResultCode(i64 g, i64 f) {
    switch (g) {
    // Hint codes, and a failing frame step, which is an error of the
    // call, never a success.
    case 0x7001:
    case 0x7003:
    case 0x7004:
    case 0x7007:
    case 0x8001:
    case 0x8002:
    case PLN_ERR_ARG:
    case PLN_ERR_FORMAT:
    case PLN_ERR_NOMEM: return static_cast<int>(g);
    default: break;
    }
    switch (f) {
    case 0x7002: return 0x7005;
    case 0x7003: return 0x7008;
    case PLN_ERR_ARG:
    case PLN_ERR_FORMAT:
    case PLN_ERR_NOMEM: return static_cast<int>(f);
    case PLN_OK: return PLN_OK;
    // Any other finish code is an error that handed out no result.
    default: return PLN_ERR_ARG;
    }
}

int outFillProcessOutputs(PlnEngine* ctx, i64 guidanceCode, i64 finishCode, PlaneImage** thumbnail,
                          i32 rect[4], i32 position[2], i32 target[2], i32 quad[8], i64* captureNow,
                          PlaneImage** result, i32* side, i32* progress) {
    if (!ctx) return PLN_ERR_ARG;
    if (position) position[0] = ctx->position.x, position[1] = ctx->position.y;
    fillQuad(ctx);
    if (quad)
        for (int i = 0; i < 8; ++i) quad[i] = ctx->frameQuad[i];
    // Runs before thumbOut and barRect are read, so what it changes there reaches the caller in
    // the same call.
    if (ctx->previewActive == 1 && onBar(ctx)) outComposeThumbnail(ctx, rect != nullptr);
    if (thumbnail) *thumbnail = ctx->thumbOut;
    if (rect) {
        rect[0] = ctx->barRect.left, rect[1] = ctx->barRect.top;
        rect[2] = ctx->barRect.right, rect[3] = ctx->barRect.bottom;
    }
    MosaicPlan* m = ctx->mosaic;
    const bool capture = m && (m->flags & 0x1000);
    // The target is chosen and copied out before the signal is worked out, so a signal of 1 comes
    // with the target that was just reached; the next target follows in the next call.
    if (capture) captureTarget(ctx, m);
    if (target) target[0] = ctx->target.x, target[1] = ctx->target.y;
    const i64 now = capture ? captureNowSignal(ctx, m) : 0;
    if (captureNow) *captureNow = now;
    if (result) *result = ctx->resultOut;
    if (m) shownSide(ctx, m);
    if (side) *side = ctx->side;
    if (progress) *progress = ctx->progress;
    return outResultCode(guidanceCode, finishCode);
}
