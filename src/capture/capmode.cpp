#include "capmode.h"

#include "capfeed.h"
#include "engine.h"
#include "guide.h"
#include "image.h"
#include "imgconvert/imgconvert.h"
#include "mosaic.h"
#include "numeric.h"

int capCaptureFrame(PlnEngine* ctx, const PlaneImage* frame) {
    if (!ctx || !frame) return PLN_ERR_ARG;
    if (ctx->running != 1) return PLN_OK;
    MosaicPlan* m = ctx->mosaic;
    if (!m || !(m->flags & 0x1000)) return PLN_OK;
    // The stitch engine sizes its frame slots by the frames planned at PLN_Init.
    if (capImageMatches(frame, ctx->frameFormat, ctx->frameWidth, ctx->frameHeight) != PLN_OK)
        return PLN_ERR_ARG;
    i32 ox = 0, oy = 0;
    if (m->fedCount != 0 && ctx->guide) {
        ox = engEven(ctx->guide->pos.x);
        oy = engEven(ctx->guide->pos.y);
    }
    const i32 dx = pln::cvtRoundF32ToI32(static_cast<float>(ox) * ctx->fullScale);
    const i32 dy = pln::cvtRoundF32ToI32(static_cast<float>(oy) * ctx->fullScale);
    const int rc = capFeedFrame(ctx->sweep, frame, dx, dy, m->mgr);
    // A frame the stitch engine does not take (its planned frames are all
    // there, it stopped taking frames, or its worker ended with an error,
    // which the finish reports) is no failure of the tap: nothing kept,
    // nothing counted, 0.
    if (rc != PLN_OK) return PLN_OK;
    ctx->resultImage.format = frame->format;
    m->fed = 1;
    m->captured = 1;
    ++m->fedCount;
    return PLN_OK;
}

int cvtSemiPlanarToPacked422(const PlaneImage* src, PlaneImage* dst) {
    if (!src || !dst) return PLN_ERR_ARG;
    i32 w = src->width < dst->width ? src->width : dst->width;
    i32 h = src->height < dst->height ? src->height : dst->height;
    // Whole pixel pairs and row pairs only.
    w &= ~1;
    h &= ~1;
    if (w < 2 || h < 2) return PLN_OK;
    if (!src->plane[0] || !src->plane[1] || !dst->plane[0] || src->pitch[0] < w ||
        src->pitch[1] < w || dst->pitch[0] < 2 * w)
        return PLN_ERR_ARG;
    PlaneImage s = *src, d = *dst;
    s.format = 0x802;
    s.width = w;
    s.height = h;
    d.format = 0x501;
    d.width = w;
    d.height = h;
    return imgCvt_0802_0501(&s, &d) == 0 ? PLN_OK : PLN_ERR_ARG;
}

int capConvertResult(const PlaneImage* stitched, u32 format, PlaneImage* converted,
                     PlaneImage** out) {
    if (!out) return PLN_ERR_ARG;
    *out = nullptr;
    if (!stitched || !converted) return PLN_ERR_ARG;
    if (format == 0 || format == 0x801 || format == 0x802) {
        *out = const_cast<PlaneImage*>(stitched);
        return PLN_OK;
    }
    if (format != 0x501 && format != 0x601 && format != 0x605) return PLN_ERR_FORMAT;
    imgFreePlanes(converted, nullptr);
    *converted = PlaneImage{};
    int rc = imgSetup(converted, format, stitched->width, stitched->height, stitched->pitch[0],
                      nullptr, 1, 1, nullptr);
    if (rc != PLN_OK) return rc;
    if (format == 0x501) {
        rc = cvtSemiPlanarToPacked422(stitched, converted);
    } else {
        converted->format = 0x601;
        rc = imgCvt_0802_0601(stitched, converted) == 0 ? PLN_OK : PLN_ERR_ARG;
        converted->format = format;
    }
    // A failed conversion is reported, never handed out as a result.
    if (rc != PLN_OK) return rc;
    *out = converted;
    return PLN_OK;
}
