#include "canvas.h"

#include "capfeed.h"
#include "engine.h"
#include "image.h"
#include "imgcopy.h"
#include "mosaic.h"

namespace {

// A black canvas of w x h in the preview's format, pitch = width; an old
// canvas of another size is freed first.
int sideCanvas(MosaicSide* side, u32 format, i32 w, i32 h) {
    if (w < 1 || h < 1) return PLN_ERR_ARG;
    PlaneImage*& c = side->canvas;
    if (c && (c->width != w || c->height != h || c->format != format)) imgDestroy(&c, side->mgr);
    if (!c) {
        c = imgCreate(format, w, h, w, 1, side->mgr);
        if (!c) return PLN_ERR_ARG;
    }
    const u8 black[3] = {0, 0, 0};
    if (imgSetup(c, format, w, h, w, black, 0, 0, side->mgr) != PLN_OK) return PLN_ERR_ARG;
    return PLN_OK;
}

// Pastes the preview at the canvas end of the direction and stores the
// side's rectangles (side 1's relative to its far end).
int pasteFirst(MosaicSide* side, const PlaneImage* preview, i32 dir) {
    const i32 w = preview->width, h = preview->height;
    const i32 cw = side->canvas->width, ch = side->canvas->height;
    IRect D{};
    switch (dir) {
        case 0: D = {0, 0, w, ch}; break;
        case 1: D = {cw - w, 0, cw, ch}; break;
        case 2: D = {0, 0, cw, h}; break;
        case 3: D = {0, ch - h, cw, ch}; break;
        default: return PLN_ERR_ARG;
    }
    const IRect S{0, 0, w, h};
    const int rc = imgPaste(preview, &S, side->canvas, &D);
    if (rc != PLN_OK) return rc;
    if (dir == 1) D = {-w, 0, 0, ch};
    if (dir == 3) D = {0, -h, cw, 0};
    side->srcRect = S;
    side->dstRect = D;
    side->canvasState = dir;
    return PLN_OK;
}

i32 down(i32 v, i32 m) { return v >= 0 ? v / m * m : -((-v + m - 1) / m * m); }
i32 up(i32 v, i32 m) { return -down(-v, m); }

IRect transpose(const IRect& r) { return {r.top, r.left, r.bottom, r.right}; }

}  // namespace

int canvasCreate(PlnEngine* engine, SweepHandle* sweep, MosaicPlan* plan,
                 const PlaneImage* preview, const PlaneImage* canvasGeometry, ThreadPool* pool) {
    (void)engine, (void)pool;
    if (!plan || !preview || !canvasGeometry || !preview->plane[0]) return PLN_ERR_ARG;
    const i32 w = preview->width, h = preview->height;
    const i32 L = plan->axis == 3 ? canvasGeometry->height : canvasGeometry->width;
    const u32 fmt = preview->format;
    MosaicSide* s1 = &plan->side[MOSAIC_SIDE_1];
    MosaicSide* s2 = &plan->side[MOSAIC_SIDE_2];
    const i32 dir = plan->curDir;
    int rc;
    if (plan->flags & 0x30) {
        MosaicSide* s = (dir == 1 || dir == 3) ? s1 : s2;
        switch (dir) {
            case 0: case 1: rc = sideCanvas(s, fmt, L, h); break;
            case 2: case 3: rc = sideCanvas(s, fmt, w, L); break;
            default: return PLN_OK;
        }
        return rc != PLN_OK ? rc : pasteFirst(s, preview, dir);
    }
    if (!(plan->flags & 0x40)) return PLN_OK;
    if (dir == -1) {
        if (plan->axis != 2 && plan->axis != 3) return PLN_OK;
        const bool x = plan->axis == 2;
        const i32 len = ((x ? w : h) + L) / 4 * 2;
        if ((rc = sideCanvas(s1, fmt, x ? len : w, x ? h : len)) != PLN_OK) return rc;
        if ((rc = sideCanvas(s2, fmt, x ? len : w, x ? h : len)) != PLN_OK) return rc;
        if ((rc = pasteFirst(s1, preview, x ? 1 : 3)) != PLN_OK) return rc;
        return pasteFirst(s2, preview, x ? 0 : 2);
    }
    if (dir < 0 || dir > 3) return PLN_OK;
    const i32 step[2] = {plan->stepX, plan->stepY};
    MosaicSide* finished = (dir == 1 || dir == 3) ? s2 : s1;
    rc = sideFlushPending(sweep, finished, step, plan->flags, &plan->fed);
    ((dir == 1 || dir == 3) ? s1 : s2)->canvasState = dir;
    return rc;
}

i32 canvasBandBits(i32 n) {
    if (n < 17) return n;
    i32 k = 1;
    while ((n >> (k - 1)) > 33) ++k;
    return (n >> k) << k;
}

int canvasCheckPlace(IRect* S, IRect* D, i32 band, i32 direction, i32 minExtent,
                     i32 canvasLength, i32 previewWidth, i32 previewHeight) {
    if (!S || !D || direction < 0 || direction > 3) return CANVAS_BAD_RECT;
    const bool y = direction >= 2;
    // Directions 2 and 3 run as 0 and 1 on the transposed rectangles.
    IRect s = y ? transpose(*S) : *S, d = y ? transpose(*D) : *D;
    const i32 m4 = y ? 2 : 4;
    const bool farEnd = direction == 1 || direction == 3;
    const i32 across = y ? previewWidth : previewHeight;

    const i32 m = s.right - s.left;
    i32 width, offset;
    if (m <= band) {
        offset = 0;
        width = down(m, m4);
    } else {
        width = down(band, m4);
        offset = (m - width) / 2;
    }
    const i32 oldLeft = s.left;
    s.left = up(s.left + offset, m4);
    const i32 r = down(s.right, m4);
    s.right = r < s.left + width ? r : s.left + width;
    d.left += s.left - oldLeft;
    d.right = d.left + (s.right - s.left);

    if ((s.bottom - s.top) % 2 != 0) {
        s.bottom -= 1;
        d.bottom -= 1;
    }

    if (!farEnd) {
        if (d.left < 0) {
            d.left = 0;
            s.left = s.right - down(d.right, m4);
        }
        if (d.right > canvasLength) {
            d.right = canvasLength;
            s.right = s.left + down(canvasLength - d.left, m4);
        }
    } else {
        if (d.right >= 1) {
            d.right = 0;
            s.right = s.left + down(-d.left, m4);
        }
        if (d.left < -canvasLength) {
            d.left = -canvasLength;
            s.left = s.right - down(d.right + canvasLength, m4);
        }
    }

    if (d.bottom - d.top < minExtent) {
        const i32 start = s.top - d.top > 0 ? s.top - d.top : 0;
        const i32 lim = across - d.bottom + s.bottom;
        i32 height = (across < lim ? across : lim) - start;
        height -= height % 2 != 0 ? (height > 0 ? 1 : -1) : 0;
        if (height < minExtent) return CANVAS_BAD_RECT;
    }
    if (s.left > s.right || s.top > s.bottom || d.left > d.right || d.top > d.bottom)
        return CANVAS_BAD_RECT;
    *S = y ? transpose(s) : s;
    *D = y ? transpose(d) : d;
    return PLN_OK;
}
