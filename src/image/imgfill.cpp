// Colour fill and per-component gains over a PlaneImage or a rectangle of it.
#include <cstdint>

#include "image.h"
#include "numeric.h"
#include "pixfmt.h"
#include "vzbase.h"

namespace {

struct Area {
    i32 left, top, w, h;
};

// The rectangle (or the whole image) as corner and size; false when the
// rectangle does not lie inside the image.
bool areaOf(const PlaneImage* img, const IRect* rect, Area* a) {
    if (!rect) {
        *a = {0, 0, img->width, img->height};
        return true;
    }
    if (rect->left < 0 || rect->top < 0 || rect->right > img->width || rect->bottom > img->height) {
        return false;
    }
    const i64 w = i64{rect->right} - rect->left, h = i64{rect->bottom} - rect->top;
    if (w > img->width || h > img->height) return false;
    *a = {rect->left, rect->top, static_cast<i32>(w), static_cast<i32>(h)};
    return true;
}

bool planesSet(const PlaneImage* img, int planes) {
    for (int i = 0; i < planes; ++i) {
        if (!img->plane[i]) return false;
    }
    return true;
}

// Chroma rows that a fill or gain walk of h luma rows from row T reaches:
// one per pair of luma rows, and for an odd h the row of the last luma row
// where the plane has it.
i64 chromaRowsReached(const PlaneImage* img, const PixFormatInfo* f, const Area& a) {
    if (f->ySub == 1) return a.h;
    i64 n = a.h / 2;
    if ((a.h & 1) && a.top / 2 + n < (img->height >> 1)) ++n;
    return n;
}

void fillRows(u8* base, i64 pitch, i64 rows, u8 value, i64 count) {
    if (count <= 0) return;
    for (i64 r = 0; r < rows; ++r) VzMemSet(base + r * pitch, value, count);
}

void copyRows(u8* base, i64 pitch, i64 rows, const u8* src, i64 count) {
    if (count <= 0) return;
    for (i64 r = 0; r < rows; ++r) VzMemCpy(base + r * pitch, src, count);
}

// Packed 4:2:2: whole four-byte groups copied into every row; an odd left
// column starts at its group's first pixel.
int fillPacked(PlaneImage* img, const PixFormatInfo* f, const Area& a, const u8 c[3], MemMgr mgr) {
    const i64 n = 2 * i64{a.w};
    u8* row = static_cast<u8*>(VzMemAlloc(mgr, n));
    if (!row) return PLN_ERR_NOMEM;
    u8 group[4];
    group[f->lumaPos0] = c[0];
    group[f->lumaPos1] = c[0];
    group[f->chromaPos0] = c[1];
    group[f->chromaPos1] = c[2];
    for (i64 i = 0; i < n; ++i) row[i] = group[i & 3];
    const i64 pitch = img->pitch[0];
    u8* base = img->plane[0] + i64{a.top} * pitch + ((2 * i64{a.left}) & ~i64{3});
    copyRows(base, pitch, a.h, row, n);
    VzMemFree(mgr, row);
    return PLN_OK;
}

// Three planes. Rows that follow one another without padding take the
// chroma planes as whole blocks of h >> 1 (or h) rows.
void fillPlanar(PlaneImage* img, const PixFormatInfo* f, const Area& a, const u8 c[3]) {
    const i64 w = a.w;
    fillRows(img->plane[0] + i64{a.top} * img->pitch[0] + a.left, img->pitch[0], a.h, c[0], w);
    const bool contiguous = img->pitch[0] == w && img->pitch[1] == w / 2 && img->pitch[2] == w / 2;
    const i64 rows = contiguous ? (f->ySub == 2 ? (a.h >> 1) : a.h) : chromaRowsReached(img, f, a);
    const i64 count = contiguous ? w / 2 : w / f->xSub;
    for (int i = 1; i < 3; ++i) {
        const i64 pitch = img->pitch[i];
        u8* base = img->plane[i] + i64{a.top} / f->ySub * pitch + i64{a.left} / f->xSub;
        fillRows(base, pitch, rows, c[i], count);
    }
}

// Luma plane and pair plane: a pattern row of c1, c2 pairs copied into each
// pair row.
int fillSemi(PlaneImage* img, const PixFormatInfo* f, const Area& a, const u8 c[3], MemMgr mgr) {
    const i64 n = (2 * i64{a.w} / f->xSub) & ~i64{1};
    u8* row = nullptr;
    if (n > 0) {
        row = static_cast<u8*>(VzMemAlloc(mgr, n));
        if (!row) return PLN_ERR_NOMEM;
        for (i64 i = 0; i < n; i += 2) {
            row[i] = c[1];
            row[i + 1] = c[2];
        }
    }
    fillRows(img->plane[0] + i64{a.top} * img->pitch[0] + a.left, img->pitch[0], a.h, c[0], a.w);
    const i64 x = f->xSub == 2 ? (i64{a.left} & ~i64{1}) : 2 * i64{a.left};
    const i64 pitch = img->pitch[1];
    u8* base = img->plane[1] + i64{a.top} / f->ySub * pitch + x;
    copyRows(base, pitch, chromaRowsReached(img, f, a), row, n);
    if (row) VzMemFree(mgr, row);
    return PLN_OK;
}

u8 scaled(float gain, u8 s) { return pln::cvtF32ToU8Sat(gain * static_cast<float>(s)); }

}  // namespace

int imgFill(PlaneImage* img, const IRect* rect, const u8 colour[3], MemMgr mgr) {
    if (!img || !colour) return PLN_ERR_ARG;
    Area a;
    if (!areaOf(img, rect, &a)) return PLN_ERR_ARG;
    if (a.w <= 0 || a.h <= 0) return PLN_OK;
    const PixFormatInfo* f = pixFormatInfo(img->format);
    if (!f || !(f->ops & OPF_FILL)) return PLN_ERR_FORMAT;
    if (!planesSet(img, f->planes)) return PLN_ERR_ARG;

    const u8 c[3] = {colour[0], f->vFirst ? colour[2] : colour[1],
                     f->vFirst ? colour[1] : colour[2]};
    switch (f->family) {
    case FAM_GREY:
        fillRows(img->plane[0] + i64{a.top} * img->pitch[0] + a.left, img->pitch[0], a.h, c[0],
                 a.w);
        return PLN_OK;
    case FAM_PACKED422: return fillPacked(img, f, a, c, mgr);
    case FAM_PLANAR: fillPlanar(img, f, a, c); return PLN_OK;
    case FAM_SEMI: return fillSemi(img, f, a, c, mgr);
    default: return PLN_ERR_FORMAT;
    }
}

int imgApplyGains(PlaneImage* img, const IRect* rect, const float gain[3], MemMgr) {
    if (!img || !gain) return PLN_ERR_ARG;
    Area a;
    if (!areaOf(img, rect, &a)) return PLN_ERR_ARG;
    if (a.w <= 0 || a.h <= 0) return PLN_OK;
    const PixFormatInfo* f = pixFormatInfo(img->format);
    if (!f || !(f->ops & OPF_GAIN_LUMA)) return PLN_OK;
    const bool pairs = (f->ops & OPF_GAIN_PAIRS) != 0;
    if (!planesSet(img, pairs ? 2 : 1)) return PLN_ERR_ARG;

    for (i64 y = 0; y < a.h; ++y) {
        u8* p = img->plane[0] + (a.top + y) * i64{img->pitch[0]} + a.left;
        for (i64 x = 0; x < a.w; ++x) p[x] = scaled(gain[0], p[x]);
    }
    if (!pairs) return PLN_OK;

    // One pair for each 2 x 2 block (and each trailing odd column or row),
    // where the pair plane has it.
    const i64 r0 = a.top / f->ySub, c0 = a.left / f->xSub;
    i64 rEnd = r0 + (a.h + f->ySub - 1) / f->ySub;
    i64 cEnd = c0 + (a.w + f->xSub - 1) / f->xSub;
    const i64 planeRows = img->height / f->ySub, planeCols = img->width / f->xSub;
    if (rEnd > planeRows) rEnd = planeRows;
    if (cEnd > planeCols) cEnd = planeCols;
    for (i64 r = r0; r < rEnd; ++r) {
        u8* p = img->plane[1] + r * img->pitch[1];
        for (i64 k = c0; k < cEnd; ++k) {
            p[2 * k] = scaled(gain[1], p[2 * k]);
            p[2 * k + 1] = scaled(gain[2], p[2 * k + 1]);
        }
    }
    return PLN_OK;
}
