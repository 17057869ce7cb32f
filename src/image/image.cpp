// PlaneImage record operations: set up, create, destroy, free, narrow, shift.
#include "image.h"

#include <cstdint>

#include "pixfmt.h"
#include "vzbase.h"

namespace {

bool isSemi(const PixFormatInfo* f) { return f->family == FAM_SEMI; }

// Single-plane layouts (except grey) raise the pitch argument to a full row.
bool pitchRaised(const PixFormatInfo* f) { return f->planes == 1 && f->family != FAM_GREY; }

// Least pitch[0] that holds a row of w pixels (tiles count pixels, not bytes).
i64 minRow(const PixFormatInfo* f, i64 w) {
    // A tiled pitch is measured in pixels, so the byte width stays out of the bound; for other
    // layouts 640 pixels of two bytes need a pitch of at least 1280.
    return w * (f->family == FAM_TILED ? 1 : f->bytesPerPixel);
}

// Bytes of one chroma sample (planar) or pair (semi-planar).
i64 chromaBytes(const PixFormatInfo* f) { return isSemi(f) ? 2 : 1; }

i64 chromaPitch(const PixFormatInfo* f, i64 p) { return p * chromaBytes(f) / f->xSub; }

i64 chromaRows(const PixFormatInfo* f, i64 h) { return f->ySub == 2 ? (h >> 1) : h; }

// Least chroma pitch for a row of w pixels.
i64 chromaMinRow(const PixFormatInfo* f, i64 w) {
    // Dividing first drops the chroma of an unpaired last pixel: width 5 at xSub 2 needs 4 bytes
    // in a semi-planar row and 2 in a planar one.
    i64 n = w / f->xSub * chromaBytes(f);
    return isSemi(f) ? (n & ~i64{1}) : n;
}

// Bytes that the set-up fill writes into a chroma plane.
i64 chromaExtent(const PixFormatInfo* f, i64 h, i64 pitch) {
    if (isSemi(f) && f->xSub == 1) return h * pitch / 2;
    return chromaRows(f, h) * pitch;
}

// Block size in halves of pitch[0] * height.
i64 blockHalves(const PixFormatInfo* f) {
    if (f->planes == 1) return f->family == FAM_TILED ? 2 * f->bytesPerPixel : 2;
    // Counting in halves keeps the ratio whole: subsampling by 2 both ways gives 2 + 4/4 = 3
    // halves, or 1.5 bytes per luma byte, and no subsampling gives 6.
    return 2 + 4 / (f->xSub * f->ySub);
}

// Size of the one block for the stored size and pitches; 2 when the pitches
// cannot hold the image, 4 when the size is beyond any allocation.
int blockSize(const PixFormatInfo* f, const PlaneImage* img, i64* out) {
    const i64 w = img->width, h = img->height, p = img->pitch[0];
    if (p < minRow(f, w)) return PLN_ERR_ARG;
    const i64 ph = p * h;
    // The bound leaves room for the multiplication below, whose factor is at most 6 for
    // multi-plane layouts.
    if (ph > INT64_MAX / 8) return PLN_ERR_NOMEM;
    const i64 block = ph * blockHalves(f) / 2;
    // What remains behind the luma plane must hold every chroma plane. For three planes at xSub =
    // ySub = 2, pitch 640 and height 480, 153600 bytes remain and each plane takes 240 * 320 =
    // 76800, leaving 0. Stored chroma pitches may come from an earlier set-up, so they are checked
    // here and not assumed to fit.
    i64 rest = block - ph;
    for (int i = 1; i < f->planes; ++i) {
        if (img->pitch[i] < chromaMinRow(f, w)) return PLN_ERR_ARG;
        rest -= chromaExtent(f, h, img->pitch[i]);
        if (rest < 0) return PLN_ERR_ARG;
    }
    *out = block;
    return PLN_OK;
}

void setBytes(u8* dst, u8 value, i64 count) {
    if (count > 0) VzMemSet(dst, value, count);
}

// Moves every set plane pointer to pixel (L, T).
void moveTo(PlaneImage* img, const PixFormatInfo* f, i32 L, i32 T) {
    i64 off0 = i64{T} * img->pitch[0];
    if (f->planes == 1) {
        // With adjacent luma, column 3 at two bytes a pixel gives 6, corrected to 5, because 5 +
        // lumaPos0 is the same byte as 4 + lumaPos1.
        off0 += i64{L} * f->bytesPerPixel;
        // Adjacent luma bytes: an odd column starts on the second one of its group.
        if (f->family == FAM_PACKED422 && f->lumaPos1 == f->lumaPos0 + 1) off0 -= (L & 1);
    } else {
        off0 += L;
        // The division comes before the multiplication so that an odd column lands on the start of
        // the pair covering it: L = 5 at xSub 2 gives byte 4, not 5.
        const i64 x = i64{L} / f->xSub * chromaBytes(f);
        const i64 rows = i64{T} / f->ySub;
        for (int i = 1; i < f->planes; ++i) {
            if (img->plane[i]) img->plane[i] += rows * img->pitch[i] + x;
        }
    }
    if (img->plane[0]) img->plane[0] += off0;
}

// Turns the record into a view of the same memory: pitches stay, while size and plane pointers
// change. Both checks come before any write, so a refused rectangle leaves the record intact.
// Afterwards plane[0] may point inside the block, and the frees pass it on as it stands, so the
// block's start must be kept elsewhere.
int narrow(PlaneImage* img, const IRect* rect, u32 opBit) {
    if (!pixFormatServes(img->format, opBit)) return PLN_ERR_FORMAT;
    if (!imgRectInside(img, rect)) return PLN_ERR_ARG;
    img->width = rect->right - rect->left;
    img->height = rect->bottom - rect->top;
    moveTo(img, pixFormatInfo(img->format), rect->left, rect->top);
    return PLN_OK;
}

// Codes whose planes the frees release: every code that set-up can allocate,
// and 0 for a record that was never set up where allowed.
bool freeable(u32 format, bool zeroOk) {
    return (zeroOk && format == 0) || pixFormatServes(format, OPF_SETUP);
}

}  // namespace

bool imgRectInside(const PlaneImage* img, const IRect* r) {
    return r->left >= 0 && r->top >= 0 && r->left <= r->right && r->top <= r->bottom &&
           r->right <= img->width && r->bottom <= img->height;
}

i64 imgSetupBytes(u32 format, i32 width, i32 height) {
    if (width < 1 || height < 1) return -1;
    PlaneImage img{};
    // A dry run on a zeroed record: without the allocation flag or a fill, set-up only derives the
    // pitches that blockSize needs, so no memory manager is required.
    if (imgSetup(&img, format, width, height, width, nullptr, 0, 0, nullptr) != PLN_OK) return -1;
    i64 block = 0;
    return blockSize(pixFormatInfo(format), &img, &block) == PLN_OK ? block : -1;
}

int imgSetup(PlaneImage* img, u32 format, i32 width, i32 height, i32 pitch, const u8* fill,
             int allocFlag, int rederiveFlag, MemMgr mgr) {
    if (!img) return PLN_ERR_ARG;
    const PixFormatInfo* f = pixFormatInfo(format);
    if (!f || !(f->ops & OPF_SETUP)) return PLN_ERR_FORMAT;
    if (width >= 0 && (width & 1) && !pixOddWidthHolds(f)) return PLN_ERR_ARG;

    // The new pitches are worked out in locals and range-checked before the record is touched. A
    // negative width, height or pitch keeps the stored value.
    i64 p0 = pitch, pc = 0;
    if (pitch >= 0) {
        if (pitchRaised(f) && minRow(f, width) > p0) p0 = minRow(f, width);
        if (f->planes > 1) pc = chromaPitch(f, pitch);
        if (p0 > INT32_MAX || pc > INT32_MAX) return PLN_ERR_ARG;
    }

    img->format = format;
    if (width >= 0) img->width = width;
    if (height >= 0) img->height = height;
    if (pitch >= 0) {
        img->pitch[0] = static_cast<i32>(p0);
        for (int i = 1; i < f->planes; ++i) img->pitch[i] = static_cast<i32>(pc);
    }

    // An existing plane[0] is kept without checking its size, so a caller reusing memory must make
    // sure that it fits.
    if (width >= 1 && height >= 1 && allocFlag == 1 && !img->plane[0]) {
        i64 block = 0;
        const int rc = blockSize(f, img, &block);
        if (rc != PLN_OK) return rc;
        u8* mem = static_cast<u8*>(VzMemAlloc(mgr, block));
        if (!mem) return PLN_ERR_NOMEM;
        img->plane[0] = mem;
    }

    // Chroma planes are carved from the luma block, plane 2 after plane 1 because it builds on
    // that pointer. Unless rederiveFlag is 1, pointers already set survive even when the size has
    // changed.
    if (f->planes > 1 && img->plane[0]) {
        const bool always = rederiveFlag == 1;
        if (always || !img->plane[1]) {
            img->plane[1] = img->plane[0] + i64{img->height} * img->pitch[0];
        }
        if (f->planes == 3 && (always || !img->plane[2])) {
            img->plane[2] = img->plane[1] + chromaRows(f, img->height) * img->pitch[1];
        }
    }

    if (!fill) return PLN_OK;
    // A fill needs every plane; if one is missing, nothing is written and the call still succeeds.
    for (int i = 0; i < f->planes; ++i) {
        if (!img->plane[i]) return PLN_OK;
    }
    const i64 h = img->height;
    switch (f->family) {
    case FAM_PLANAR:
    case FAM_SEMI:
        setBytes(img->plane[0], fill[0], h * img->pitch[0]);
        for (int i = 1; i < f->planes; ++i) {
            setBytes(img->plane[i], fill[i], chromaExtent(f, h, img->pitch[i]));
        }
        break;
    case FAM_GREY: setBytes(img->plane[0], fill[0], h * img->pitch[0]); break;
    case FAM_PACKED422: imgFill(img, nullptr, fill, mgr); break;
    case FAM_TILED: return imgFill(img, nullptr, fill, mgr);
    default: break;
    }
    return PLN_OK;
}

PlaneImage* imgCreate(u32 format, i32 width, i32 height, i32 pitch, int allocFlag, MemMgr mgr) {
    PlaneImage* img = static_cast<PlaneImage*>(VzMemAlloc(mgr, sizeof(PlaneImage)));
    if (!img) return nullptr;
    // Set-up reads the plane pointers to decide whether to allocate, so they must start as null.
    VzMemSet(img, 0, sizeof(PlaneImage));
    if (imgSetup(img, format, width, height, pitch, nullptr, allocFlag, allocFlag, mgr) != PLN_OK) {
        // If set-up rejected the format, the record still holds format 0, which imgDestroy
        // accepts, so the record is released on this path too.
        imgDestroy(&img, mgr);
        return nullptr;
    }
    return img;
}

int imgDestroy(PlaneImage** img, MemMgr mgr) {
    if (!img || !*img) return PLN_ERR_ARG;
    if (!freeable((*img)->format, true)) return PLN_ERR_FORMAT;
    // Only plane[0] is freed, since the chroma planes lie in the same block.
    if ((*img)->plane[0]) VzMemFree(mgr, (*img)->plane[0]);
    VzMemFree(mgr, *img);
    *img = nullptr;
    return PLN_OK;
}

int imgFreePlanes(PlaneImage* img, MemMgr mgr) {
    if (!img) return PLN_ERR_ARG;
    if (!freeable(img->format, false)) return PLN_ERR_FORMAT;
    if (img->plane[0]) {
        VzMemFree(mgr, img->plane[0]);
        // Clearing all three pointers lets a later imgSetup allocate and carve again; the size,
        // pitches and format remain.
        img->plane[0] = img->plane[1] = img->plane[2] = nullptr;
    }
    return PLN_OK;
}

int imgApplyRect(PlaneImage* img, const IRect* rect) {
    if (!img) return PLN_ERR_ARG;
    // No rectangle means the whole image, which succeeds before the format is looked at.
    if (!rect) return PLN_OK;
    return narrow(img, rect, OPF_APPLYRECT);
}

// Moves the view without changing its size or checking bounds, so the caller must keep the shifted
// area inside the block.
int imgShift(PlaneImage* img, i32 dx, i32 dy) {
    if (!img) return PLN_ERR_ARG;
    if (!pixFormatServes(img->format, OPF_APPLYRECT)) return PLN_ERR_FORMAT;
    moveTo(img, pixFormatInfo(img->format), dx, dy);
    return PLN_OK;
}

int imgFree(PlaneImage** img, LockedPool* pool) {
    if (!img || !*img) return PLN_ERR_ARG;
    if (!freeable((*img)->format, true)) return PLN_ERR_FORMAT;
    // The planes go first because their pointer is read from the record, which is freed next.
    if ((*img)->plane[0]) poolFree(pool, (*img)->plane[0]);
    poolFree(pool, *img);
    *img = nullptr;
    return PLN_OK;
}

int imgOffset(PlaneImage* img, const IRect* rect) {
    if (!img || !rect) return PLN_ERR_ARG;
    return narrow(img, rect, OPF_OFFSET);
}
