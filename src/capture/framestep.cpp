/*
 * Turns each preview frame into a bar position, a guidance code and, for a kept frame, a hand-over
 * to stitching and preview. engFrameRoad scales the preview, runs engFrameStep and, if the frame
 * is taken, engCaptureStep. These two share the guide's position and displacement and the plan's
 * side counters. engCaptureStep clears the displacement and sets rebase, so the next measured
 * frame restates its position from the placed side.
 */
#include "framestep.h"

#include <cmath>

#include "canvas.h"
#include "capfeed.h"
#include "engine.h"
#include "guide.h"
#include "guidemotion.h"
#include "imgconvert/resizefront.h"
#include "imgcopy.h"
#include "mosaic.h"
#include "numeric.h"
#include "sizeplan.h"

namespace {

i32 absI(i32 v) { return v < 0 ? -v : v; }
i32 evenI(i32 v) { return v - v % 2; }

// a + b held within +-ENG_POS_LIMIT.
i32 addBounded(i32 a, i32 b) {
    const i64 v = i64{a} + b;
    const i64 limit = ENG_POS_LIMIT;
    return static_cast<i32>(v > limit ? limit : (v < -limit ? -limit : v));
}

MosaicSide* sideOf(MosaicPlan* m, i32 dir) {
    return &m->side[(dir == 1 || dir == 3) ? MOSAIC_SIDE_1 : MOSAIC_SIDE_2];
}

// Derives the coordinate along the sweep from an edge of the side's placed rectangle and the other
// one from its pos. In direction 0 a right edge of 900 and a width of 320 give x = 580. An
// undecided direction leaves Q alone.
void rebaseQ(PlnEngine* ctx, IPoint* Q, i32 w, i32 h) {
    MosaicPlan* m = ctx->mosaic;
    const MosaicSide& s1 = m->side[MOSAIC_SIDE_1];
    const MosaicSide& s2 = m->side[MOSAIC_SIDE_2];
    switch (m->curDir) {
    case 0: *Q = {s2.dstRect.right - w, s2.pos.y}; break;
    case 1: *Q = {w + s1.dstRect.left, s1.pos.y}; break;
    case 2: *Q = {s2.pos.x, h - s2.dstRect.bottom}; break;
    case 3: *Q = {s1.pos.x, -(s1.dstRect.top + h)}; break;
    default: break;
    }
}

// Each exit of engFrameStep after its argument check comes through here, failures included. Later
// tests override the code of earlier ones, and a null dirOut counts as direction 0.
int frameTail(PlnEngine* ctx, const PlaneImage* image, int code, i32 posOut[2], i32* dirOut) {
    GuideState* g = ctx->guide;
    MosaicPlan* m = ctx->mosaic;
    const IPoint Q = g->pos, P = g->disp;
    const i32 w = image->width, h = image->height;
    posOut[0] = Q.x;
    posOut[1] = Q.y;
    if (ctx->axis == 2 || ctx->axis == 3) {
        const i32 d = dirOut ? *dirOut : 0;
        // The displacement test applies only once the sweep has turned or the opposite side is
        // done. For w = 320 in direction 0, backwards means x below -4 or, after that turn, a
        // displacement below -5.
        const bool turned1 = m->switched || m->side[MOSAIC_SIDE_1].done;
        const bool turned2 = m->switched || m->side[MOSAIC_SIDE_2].done;
        bool back = false;
        switch (d) {
        case 0: back = Q.x < -(w / 80) || (P.x < -(w >> 6) && turned1); break;
        case 1: back = Q.x > w / 80 || (P.x > (w >> 6) && turned2); break;
        case 2: back = Q.y > h / 60 || (P.y > (h >> 5) && turned1); break;
        case 3: back = Q.y < -(h / 60) || (P.y < -(h >> 5) && turned2); break;
        default: break;
        }
        if (back) code = 0x7001;
        // The direction becomes a side number: 0 and 2 give 1, 1 and 3 give 0, and -1 stays
        // undecided.
        if (dirOut && *dirOut != -1) *dirOut = (d == 0 || d == 2) ? 1 : 0;
        posOut[0] = -Q.x;
        posOut[1] = -Q.y;
    }
    const i32 drift = ctx->axis == 3 ? -Q.x : -Q.y;
    // Drift across the sweep replaces the code so far, 0x7001 included. Only without it are 0x7104
    // and codes with bits 0x8000, 0x100 and 0x80 all set folded into 0x7004.
    if (drift < -(h / 10))
        code = 0x8001;
    else if (drift > h / 10)
        code = 0x8002;
    else if ((code & 0x8180) > 0x8100 || code == 0x7104)
        code = 0x7004;
    const IPoint s = g->lastShift;
    if (absI(s.x) < 3 && absI(s.y) < 3)
        ++m->stillCount;
    else
        m->stillCount = 0;
    if (absI(s.x) >= h / 3 || absI(s.y) >= h / 3) code = 0x7007;
    const float r = ctx->insetRatio;
    const i32 L = ctx->axis == 3 ? ctx->frameBarImage.height : ctx->frameBarImage.width;
    if (ctx->axis == 2) {
        // With r = 0.75 and h = 240, a sideways offset of 60 already gives 0x7003. Along the
        // sweep, L = 2000 and w = 320 allow 1160 with flag 0x40 and 2160 with either bit of 0x30.
        if ((1.0f - r) * static_cast<float>(h) <= static_cast<float>(absI(Q.y))) return 0x7003;
        if ((ctx->flags & 0x40) && absI(Q.x) > (L + w) / 2) return 0x7003;
        if ((ctx->flags & 0x30) && absI(Q.x) > L + w / 2) return 0x7003;
    } else if (ctx->axis == 3) {
        if ((1.0f - r) * static_cast<float>(w) <= static_cast<float>(absI(Q.x))) return 0x7003;
        if ((ctx->flags & 0x40) && absI(Q.y) > (L + h) / 2) return 0x7003;
        if ((ctx->flags & 0x30) && absI(Q.y) > L + h / 2) return 0x7003;
    }
    return code;
}

}  // namespace

int engFrameStep(PlnEngine* ctx, PlaneImage* image, i32 frameCount, i32 reserved, i32 posOut[2],
                 i64* takeOut, IRect* rectOut, i32* dirOut) {
    (void)reserved;
    if (!ctx || !image || !posOut || !takeOut || !rectOut || !ctx->guide || !ctx->mosaic)
        return PLN_ERR_ARG;
    GuideState* g = ctx->guide;
    MosaicPlan* m = ctx->mosaic;
    int code = 0;
    if (ctx->running == 0) {
        *takeOut = 0;
        return frameTail(ctx, image, 0, posOut, dirOut);
    }
    float gs[2] = {0.0f, 0.0f};
    if (ctx->axis == 2 || ctx->axis == 3) {
        guideGyroShift(g, gs, ctx->focalX, ctx->focalY);
        gs[1] = -gs[1];
    }
    if (frameCount < 1) gs[0] = gs[1] = 0.0f;
    i32 s[2] = {0, 0};
    code = guideMotionStep(g, image, gs, s, ctx->axis, m->curDir, ctx->pool);
    // This return leaves takeOut unwritten and rebase pending, so the caller must preset the take
    // flag, as engFrameRoad does.
    if (code != 0) return frameTail(ctx, image, code, posOut, dirOut);
    const IPoint sh{evenI(s[0]), evenI(s[1])};
    g->lastShift = sh;
    g->disp.x = addBounded(g->disp.x, sh.x);
    g->disp.y = addBounded(g->disp.y, sh.y);
    const i32 w = image->width, h = image->height;
    // The rebase comes before this frame's shift is added, because the rectangle describes frames
    // already placed; in the other order the shift would be overwritten.
    if (ctx->rebase == 1) {
        rebaseQ(ctx, &g->pos, w, h);
        ctx->rebase = 0;
    }
    g->pos.x = addBounded(g->pos.x, sh.x);
    g->pos.y = addBounded(g->pos.y, sh.y);
    if (!m->switched && g->trackState == 2) {
        float e[2] = {0.0f, 0.0f};
        i64 done = 0;
        code = guideKeepReference(g, image, ctx->axis, e, m->curDir, &done, ctx->pool);
        if (code != 0) return frameTail(ctx, image, code, posOut, dirOut);
        // The correction is the sum of e and the position as a share of half the bar: e = -950, x
        // = 980 and a half width of 1000 give 0.03 in direction 0. An empty bar gives 0 instead of
        // a division by zero.
        if (done == 1) {
            const i32 halfW = ctx->barImage.width / 2, halfH = ctx->barImage.height / 2;
            const float bw = static_cast<float>(halfW);
            const float bh = static_cast<float>(halfH);
            const float qx = static_cast<float>(g->pos.x), qy = static_cast<float>(g->pos.y);
            float c[2] = {0.0f, 0.0f};
            switch (m->startDir) {
            case 0: c[0] = bw > 0 ? (e[0] + qx) / bw : 0.0f; break;
            case 1: c[0] = bw > 0 ? (-e[0] - qx) / bw : 0.0f; break;
            case 2: c[1] = bh > 0 ? (-e[1] - qy) / bh : 0.0f; break;
            case 3: c[1] = bh > 0 ? (e[1] + qy) / bh : 0.0f; break;
            default: break;
            }
            for (int a = 0; a < 2; ++a)
                g->scaleCorr[a] = c[a] < -0.05f ? -0.05f : (c[a] > 0.05f ? 0.05f : c[a]);
        }
    }
    if (frameCount == 0) m->newSide = 1;
    if (m->curDir == -1) {
        guidePickDirection(&m->curDir, &g->pos, w, h, ctx->axis);
        if (m->curDir != -1) m->startDir = m->curDir;
    } else {
        // Both accepted values have bit 0x40 set. Once switched is set, guideSwitchDirection isn't
        // asked again, so the sweep turns at most once.
        const u32 lay = m->flags & 0x1040;
        if ((lay == 0x40 || lay == 0x1040) && !m->switched &&
            guideSwitchDirection(&m->curDir, &g->pos, w, h)) {
            g->disp = {evenI(g->pos.x), evenI(g->pos.y)};
            const i32 d = m->curDir;
            if (d != m->startDir && d >= 0 && d <= 3) {
                MosaicSide* fin = (d == 0 || d == 2) ? &m->side[MOSAIC_SIDE_1]
                                                     : &m->side[MOSAIC_SIDE_2];
                fin->done = 1;
                if (lay == 0x1040) fin->capturedCount = fin->plannedCount;
                // The extra 1 is the first frame, which is fed without counting for a side. A
                // finished side planned for 5 frames puts both counters at 6, even if it took
                // fewer.
                m->plannedIndex = fin->plannedCount + 1;
                m->fedCount = fin->plannedCount + 1;
                m->newSide = 1;
                m->switched = 1;
            }
        }
    }
    code = guideAcceptFrame(ctx, image, &g->disp, &g->pos, m->newSide, takeOut, rectOut, dirOut);
    if (code == 0)
        code = guideCheckBounds(&g->lastShift, ctx->shiftLimitX, ctx->shiftLimitY, m->curDir);
    return frameTail(ctx, image, code, posOut, dirOut);
}

// A refused hand-over or a failed canvas isn't reported, as the return code is canvasProgress's
// alone. The counters and newSide then keep their values, so a later kept frame can try again.
int engCaptureStep(PlnEngine* ctx, PlaneImage* image, const PlaneImage* frame, IRect* rect,
                   PlaneImage* frameBarImage, i32* progressOut) {
    if (!ctx || !image || !progressOut || !ctx->mosaic || !ctx->guide) return PLN_ERR_ARG;
    MosaicPlan* m = ctx->mosaic;
    GuideState* g = ctx->guide;
    const bool capture = (ctx->flags & 0x1000) != 0;
    const bool usable = capture || (frame && frame->width % 2 == 0 && frame->height % 2 == 0);
    if (ctx->running != 0 && usable) {
        if (!(m->flags & 0x1000)) {
            const IPoint Q = g->pos;
            bool handed = false;
            if (m->fedCount == 0) {
                handed = capFeedFrame(ctx->sweep, frame, 0, 0, m->mgr) == PLN_OK;
            } else if (m->curDir >= 0 && m->curDir <= 3) {
                MosaicSide* s = sideOf(m, m->curDir);
                const i32 n = s->plannedIndex, c = s->plannedCount;
                const i64 st = m->curDir <= 1 ? m->stepX : m->stepY;
                // The side's next frame is due only when the position has passed n + 1 steps: with
                // a step of 200 and n = 2, direction 0 needs x above 600. Directions 1 and 2 run
                // towards negative coordinates.
                const i64 at = st * (n + 1);
                bool go = false;
                switch (m->curDir) {
                case 0: go = Q.x > at; break;
                case 1: go = Q.x + at < 0; break;
                case 2: go = Q.y + at < 0; break;
                case 3: go = Q.y > at; break;
                default: break;
                }
                if (n < c && go) {
                    const i32 dx = pln::cvtRoundF32ToI32(ctx->fullScale * static_cast<float>(Q.x));
                    const i32 dy = pln::cvtRoundF32ToI32(ctx->fullScale * static_cast<float>(Q.y));
                    // Only a frame the stitch engine took advances the counts.
                    handed = capFeedFrame(ctx->sweep, frame, dx, dy, m->mgr) == PLN_OK;
                    if (handed) ++s->plannedIndex;
                }
            }
            if (handed) {
                ctx->resultImage.format = frame->format;
                ++m->plannedIndex;
                ++m->fedCount;
                m->fed = 1;
            }
        }
        bool ok = true;
        if (m->newSide == 1) {
            ok = canvasCreate(ctx, ctx->sweep, m, image, frameBarImage, ctx->pool) == PLN_OK;
            if (ok) m->newSide = 0;
        }
        if (ok && m->curDir != -1 && ctx->sizePlan && rect) {
            ctx->sizePlan->direction = m->curDir;
            canvasPlaceFrame(ctx, ctx->sizePlan, m, image, rect, &g->disp, frame, ctx->pool,
                             ctx->fullScale);
        }
    }
    // Placement reads the displacement, so it is cleared only after that. Both resets happen even
    // when nothing was handed over or placed.
    ctx->rebase = 1;
    const int rc = canvasProgress(m, progressOut);
    g->disp = {0, 0};
    return rc;
}

int engTrackingImage(const PlaneImage* preview, const PlaneImage* previewBar, PlaneImage* work,
                     MemMgr mgr) {
    if (!preview || !previewBar || !work) return PLN_ERR_ARG;
    // A tracking image of the bar preview's format and (even) size is the
    // same resize of the same preview, every byte written: a copy of it.
    const bool same = work->format == previewBar->format && work->width == previewBar->width &&
                      work->height == previewBar->height && previewBar->plane[0] &&
                      previewBar->width % 2 == 0 && previewBar->height % 2 == 0;
    if (same) return imgPaste(previewBar, nullptr, work, nullptr);
    return imgResizeFront(preview, nullptr, work, nullptr, mgr);
}

int engFrameRoad(PlnEngine* ctx, PlaneImage* frame, PlaneImage* preview) {
    if (!ctx || !preview || !ctx->guide || !ctx->mosaic) return PLN_ERR_ARG;
    int rc = imgResizeFront(preview, nullptr, &ctx->previewBarImage, nullptr, ctx->mgr);
    if (rc != PLN_OK) return rc;
    PlaneImage* image = preview;
    // The guidance runs at the tracking size: a preview of another size is
    // scaled to it also when the frames are no larger than that size.
    const PlaneImage& work = ctx->guide->work;
    if (static_cast<double>(ctx->fullScale) - 0.01 > 1.0 || preview->width != work.width ||
        preview->height != work.height) {
        rc = engTrackingImage(preview, &ctx->previewBarImage, &ctx->guide->work, ctx->mgr);
        if (rc != PLN_OK) return rc;
        image = &ctx->guide->work;
    }
    i32 p[2] = {0, 0};
    i64 take = 0;
    IRect rect{};
    i32 dir = 0;
    const int guidance = engFrameStep(ctx, image, ctx->frameCount, 0, p, &take, &rect, &dir);
    if (ctx->side == -1 && dir != -1) {
        if ((ctx->flags & 0x30) == 0x30) {
            // The start moves before startX and startY are read below, and the offset measured so
            // far is dropped, so the bar position begins at the new start.
            engSetStartSide(ctx, dir);
            p[0] = p[1] = 0;
        } else {
            ctx->side = dir;
        }
    }
    const float fx = static_cast<float>(p[0]) * ctx->canvasScale + ctx->startX;
    const float fy = static_cast<float>(p[1]) * ctx->canvasScale + ctx->startY;
    ctx->position = {evenI(pln::cvtRoundF32ToI32(fx)), evenI(pln::cvtRoundF32ToI32(fy))};
    int handover = 0;
    if (take == 1 && ctx->progress <= 99) {
        i32 pr = 0;
        handover = engCaptureStep(ctx, image, frame, &rect, &ctx->frameBarImage, &pr);
        if (!(ctx->mosaic->flags & 0x1000)) ctx->progress = pr;
    }
    MosaicPlan* m = ctx->mosaic;
    // In capture mode the percentage follows fedCount, not canvasProgress: 3 of 8 planned frames
    // give 37. It is refreshed whether or not this frame was taken, and a plan of zero frames
    // leaves it alone.
    if ((m->flags & 0x1000) && m->plannedFrames != 0)
        ctx->progress = m->fedCount * 100 / m->plannedFrames;
    return guidance != 0 ? guidance : handover;
}
