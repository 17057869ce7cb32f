/*
 * Brings full-resolution frames into the 0x802 layout and hands them to the stitch engine, either
 * at once through capFeedFrame or after a wait in a side's pending slot. sideHoldFrame fills that
 * slot with a copy and a scaled offset; sideFlushPending later decides from the side's position
 * whether the copy goes on to capFeedFrame, and empties the slot either way. A frame passes
 * capFrameCheck before a conversion reads its pixels, and frames in 0x801 or 0x802 skip the
 * conversion. canvasProgress stands apart and only reads the plan.
 */
#include "capfeed.h"

#include "image.h"
#include "imgconvert/imgconvert.h"
#include "imgcopy.h"
#include "mosaic.h"
#include "numeric.h"
#include "pixfmt.h"
#include "stitch/core/sweep.h"
#include <cstring>

namespace {

// Luma rows through the pitch, then every second chroma row (4:2:2 to 4:2:0),
// the pair's bytes exchanged when swap is set.
void semi422To420(const PlaneImage* src, PlaneImage* dst, bool swap) {
    const i32 w = src->width, h = src->height;
    for (i32 y = 0; y < h; ++y) {
        // Offsets are widened to 64 bits before the multiplication, so a large row number times
        // the pitch cannot overflow an i32.
        std::memcpy(dst->plane[0] + i64{y} * dst->pitch[0], src->plane[0] + i64{y} * src->pitch[0],
                    w);
    }
    const i32 pairs = w / 2;
    for (i32 y = 0; y < h / 2; ++y) {
        // Chroma rows are picked, not averaged: a height of 8 takes source rows 0, 2, 4 and 6 and
        // drops the odd ones.
        const u8* s = src->plane[1] + i64{2 * y} * src->pitch[1];
        u8* d = dst->plane[1] + i64{y} * dst->pitch[1];
        for (i32 i = 0; i < pairs; ++i) {
            d[2 * i] = s[2 * i + (swap ? 1 : 0)];
            d[2 * i + 1] = s[2 * i + (swap ? 0 : 1)];
        }
    }
}

}  // namespace

bool capFeedServes(u32 format) {
    switch (format) {
    case 0x501:
    case 0x601:
    case 0x605:
    case 0x801:
    case 0x802:
    case 0x803:
    case 0x804: return true;
    default: return false;
    }
}

bool capResultServes(u32 format) {
    return format == 0x501 || format == 0x601 || format == 0x605 || format == 0x801 ||
           format == 0x802;
}

bool capPreviewServes(u32 format) {
    return capFeedServes(format) && pixFormatServes(format, OPF_RESIZE) &&
           pixFormatServes(format, OPF_MIRROR);
}

int capFrameCheck(const PlaneImage* frame) {
    if (!frame) return PLN_ERR_ARG;
    if (!capFeedServes(frame->format)) return PLN_ERR_FORMAT;
    const PixFormatInfo* f = pixFormatInfo(frame->format);
    if (!f) return PLN_ERR_FORMAT;
    if (frame->width < 2 || frame->height < 2) return PLN_ERR_ARG;
    // A packed row holds luma and chroma together at two bytes a pixel, so a width of 640 needs a
    // pitch of at least 1280.
    const i64 lumaRow = f->family == FAM_PACKED422 ? 2 * i64{frame->width} : frame->width;
    if (!frame->plane[0] || frame->pitch[0] < lumaRow) return PLN_ERR_ARG;
    // With three planes a chroma row is half the width rounded up, 51 bytes for a width of 101;
    // with two planes the interleaved pairs need as much as a luma row.
    const i64 chromaRow = f->planes == 3 ? (frame->width + 1) / 2 : frame->width;
    for (int i = 1; i < f->planes; ++i) {
        if (!frame->plane[i] || frame->pitch[i] < chromaRow) return PLN_ERR_ARG;
    }
    return PLN_OK;
}

int capImageMatches(const PlaneImage* img, u32 format, i32 width, i32 height) {
    if (!img || img->format != format || img->width != width || img->height != height)
        return PLN_ERR_ARG;
    // Any code from capFrameCheck, the format one included, becomes PLN_ERR_ARG here.
    return capFrameCheck(img) == PLN_OK ? PLN_OK : PLN_ERR_ARG;
}

int capConvertFrame(const PlaneImage* frame, PlaneImage* out, MemMgr mgr) {
    int rc = capFrameCheck(frame);
    if (rc != PLN_OK) return rc;
    if (!out) return PLN_ERR_ARG;
    // The image is built in a local record that owns its planes until the final assignment, so a
    // failure can free them and leave out untouched.
    PlaneImage tmp{};
    rc = imgSetup(&tmp, 0x802, frame->width, frame->height, frame->width, nullptr, 1, 1, mgr);
    if (rc != PLN_OK) {
        imgFreePlanes(&tmp, mgr);
        return rc;
    }
    switch (frame->format) {
    case 0x501:
        rc = imgPacked422ToSemiPlanar(frame->plane[0], tmp.plane[0], frame->width, frame->height,
                                      frame->pitch[0]) == 0
                 ? PLN_OK
                 : PLN_ERR_ARG;
        break;
    case 0x601:
    case 0x605: {
        // The copied record shares the frame's pixels; only its format label changes, so that the
        // 0x601 converter takes a 0x605 frame too.
        PlaneImage src = *frame;
        src.format = 0x601;
        rc = imgCvt_0601_0802(&src, &tmp) == 0 ? PLN_OK : PLN_ERR_ARG;
        break;
    }
    case 0x803:
    case 0x804: semi422To420(frame, &tmp, frame->format == 0x804); break;
    default: rc = PLN_ERR_FORMAT; break;
    }
    if (rc != PLN_OK) {
        imgFreePlanes(&tmp, mgr);
        return rc;
    }
    *out = tmp;
    return PLN_OK;
}

int capFeedFrame(SweepHandle* sweep, const PlaneImage* frame, i32 dx, i32 dy, MemMgr mgr) {
    if (!sweep) return PLN_ERR_ARG;
    int rc = capFrameCheck(frame);
    if (rc != PLN_OK) return rc;
    // Negating INT32_MIN would overflow, so it saturates to INT32_MAX.
    const i32 ny = dy == INT32_MIN ? INT32_MAX : -dy;
    const i32 before = sweep->pushedCount;
    if (frame->format == 0x801 || frame->format == 0x802) {
        rc = sweepAddFrame(sweep, frame, dx, ny);
    } else {
        PlaneImage tmp{};
        rc = capConvertFrame(frame, &tmp, mgr);
        if (rc == PLN_OK) rc = sweepAddFrame(sweep, &tmp, dx, ny);
        imgFreePlanes(&tmp, mgr);
    }
    // The engine answers 0 also for a frame it ignores; only a push counts.
    if (rc == PLN_OK && sweep->pushedCount <= before) return CAP_FEED_NOT_KEPT;
    return rc;
}

int sideHoldFrame(const PlaneImage* frame, MosaicSide* side, float scale) {
    if (!frame || !side) return PLN_ERR_ARG;
    PendingFrame* p = &side->pending;
    // A pending copy of the same format and size keeps its pixels for the next.
    const bool reuse = p->image.plane[0] && p->image.format == frame->format &&
                       p->image.width == frame->width && p->image.height == frame->height;
    if (!reuse) {
        if (p->image.plane[0]) imgFreePlanes(&p->image, side->mgr);
        p->image = PlaneImage{};
    }
    side->slotIndex = 0;
    side->slotCount = 1;
    // imgCopy writes into the planes of a record that has them.
    const int rc = imgCopy(frame, nullptr, &p->image, side->mgr);
    if (rc != PLN_OK) {
        imgFreePlanes(&p->image, side->mgr);
        p->image = PlaneImage{};
        side->slotCount = 0;
        return rc;
    }
    // The offset is fixed now, while side->pos still belongs to this frame: a position of 101 at
    // scale 2.5 gives 252.5 and is stored as 253.
    p->offsetX = pln::cvtRoundF32ToI32(static_cast<float>(side->pos.x) * scale);
    p->offsetY = pln::cvtRoundF32ToI32(static_cast<float>(side->pos.y) * scale);
    return PLN_OK;
}

int sideFlushPending(SweepHandle* sweep, MosaicSide* side, const i32 step[2], u32 flags,
                     i64* fedOut) {
    if (!side) return PLN_ERR_ARG;
    int rc = PLN_OK;
    PendingFrame* p = &side->pending;
    const bool held = p->image.width > 0 && p->image.height > 0 && p->image.plane[0];
    if (held && step && !(flags & 0x1000) && side->plannedIndex < side->plannedCount) {
        const i64 i = side->plannedIndex, sx = step[0], sy = step[1];
        const i64 px = side->pos.x, py = side->pos.y;
        bool go = false;
        switch (side->canvasState) {
        // The side must be more than a twentieth of a step past planned place i. With a step of
        // 400 and i = 2, state 0 needs px above 820 and state 1 needs px below -820; states 2 and
        // 3 do the same along y, towards negative and positive values.
        case 0: go = px - i * sx > sx / 20; break;
        case 1: go = px + i * sx + sx / 20 < 0; break;
        case 2: go = py + i * sy + sy / 20 < 0; break;
        case 3: go = py - i * sy > sy / 20; break;
        default: break;
        }
        if (go) {
            rc = capFeedFrame(sweep, &p->image, p->offsetX, p->offsetY, side->mgr);
            if (rc == PLN_OK) {
                ++side->plannedIndex;
                // Written only on success and never cleared, so the caller sets it to 0 first, as
                // engCloseSweep does.
                if (fedOut) *fedOut = 1;
            } else if (rc == CAP_FEED_NOT_KEPT) {
                // No error for the caller, but plannedIndex stays, so a later pending frame can
                // still fill the same planned place.
                rc = PLN_OK;
            }
        }
    }
    if (p->image.plane[0]) imgFreePlanes(&p->image, side->mgr);
    p->image = PlaneImage{};
    side->slotCount = 0;
    side->slotIndex = 0;
    return rc;
}

int canvasProgress(const MosaicPlan* plan, i32* percentOut) {
    if (!plan || !percentOut) return PLN_ERR_ARG;
    const MosaicSide* s = nullptr;
    bool alongX = true;
    if (plan->axis == 2 && (plan->curDir == -1 || plan->curDir == 0))
        s = &plan->side[MOSAIC_SIDE_2];
    else if (plan->axis == 2 && plan->curDir == 1)
        s = &plan->side[MOSAIC_SIDE_1];
    else if (plan->axis == 3 && (plan->curDir == -1 || plan->curDir == 2)) {
        s = &plan->side[MOSAIC_SIDE_2];
        alongX = false;
    } else if (plan->axis == 3 && plan->curDir == 3) {
        s = &plan->side[MOSAIC_SIDE_1];
        alongX = false;
    }
    i64 covered = 0, length = 0;
    if (s && s->canvas) {
        covered = alongX ? s->dstRect.right - s->dstRect.left : s->dstRect.bottom - s->dstRect.top;
        length = alongX ? s->canvas->width : s->canvas->height;
    }
    // No side or no canvas yet gives 0 percent, not an error. The division truncates: 300 of 800
    // covered pixels give 37.
    i64 p = length > 0 ? covered * 100 / length : 0;
    // With this flag one direction counts for half of the sweep, so 37 becomes 18, and 68 once the
    // current direction differs from the starting one.
    if (plan->flags & 0x40) p /= 2;
    if (plan->curDir != plan->startDir) p += 50;
    *percentOut = static_cast<i32>(p);
    return PLN_OK;
}
