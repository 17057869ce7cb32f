/*
 * Shrinks luma into grey images by box means, squeezes row padding out of images and turns them by
 * quarter or half turns, updating the PlaneImage record to match. Each operation checks sizes,
 * formats and planes before it writes. Turns share one routine that builds the result in a pool
 * block and copies it back over the planes, while in-place compaction slides rows towards the
 * start of plane 0 one at a time.
 */
#include "stitchimg.h"

#include <cstdint>

#include "pixfmt.h"
#include "vzbase.h"

namespace {

constexpr i64 kMaxBlock = INT32_MAX;

bool isGrey(u32 code) {
    const PixFormatInfo* f = pixFormatInfo(code);
    return f != nullptr && f->family == FAM_GREY;
}

// Mean of the k x k luma samples whose top-left sample is row sy, column sx.
u8 boxMean(const u8* plane, i32 pitch, i32 sx, i32 sy, i32 k, i32 bpp, i32 off) {
    // k must be at least 1, because the sum is divided by k * k. The division drops the fraction:
    // samples 10, 11, 11, 11 sum to 43 and give 10.
    u64 sum = 0;
    for (i32 r = 0; r < k; ++r) {
        const u8* row = plane + static_cast<i64>(sy + r) * pitch + static_cast<i64>(sx) * bpp + off;
        for (i32 c = 0; c < k; ++c) sum += row[static_cast<i64>(c) * bpp];
    }
    const u64 area = static_cast<u64>(k) * static_cast<u64>(k);
    return static_cast<u8>(sum / area);
}

enum Turn { TURN_LEFT, TURN_RIGHT, TURN_HALF };

// Turned samples go to a temporary block first, because writing in place would overwrite samples
// still to be read. The packed result fits the old luma plane since w is no more than its pitch. A
// refused or failed call leaves the image as it was.
int turnImage(PlaneImage* img, LockedPool* pool, u32 opBit, Turn turn) {
    if (img == nullptr || img->plane[0] == nullptr) return PLN_ERR_ARG;
    if (!pixFormatServes(img->format, opBit)) return PLN_ERR_FORMAT;
    const bool pairs = pixFormatInfo(img->format)->family == FAM_SEMI;
    const i32 w = img->width;
    const i32 h = img->height;
    if (w < 0 || h < 0 || w > img->pitch[0]) return PLN_ERR_ARG;
    if (pairs) {
        // Odd sizes would put pairs outside the buffer or the chroma plane.
        if ((w & 1) != 0 || (h & 1) != 0) return PLN_ERR_ARG;
        if (h > 0 && (img->plane[1] == nullptr || w > img->pitch[1])) return PLN_ERR_ARG;
    }
    const i64 lumaBytes = static_cast<i64>(w) * h;
    const i64 pairBytes = pairs ? lumaBytes / 2 : 0;
    if (lumaBytes + pairBytes > kMaxBlock) return PLN_ERR_ARG;

    // An image without samples needs no block but still gets its new sizes below: 0 x 6 becomes 6
    // x 0 after a quarter turn.
    if (lumaBytes > 0) {
        u8* buf = static_cast<u8*>(poolAlloc(pool, static_cast<u64>(lumaBytes + pairBytes)));
        if (buf == nullptr) return PLN_ERR_NOMEM;
        const u8* luma = img->plane[0];
        const i32 p0 = img->pitch[0];
        for (i32 y = 0; y < h; ++y) {
            const u8* row = luma + static_cast<i64>(y) * p0;
            for (i32 x = 0; x < w; ++x) {
                i64 at;
                // Quarter turns write rows of h bytes, the new width. With w = 4 and h = 2, the
                // top-right sample (x = 3, y = 0) lands at 0 for a left turn and at 3 * 2 + 1 = 7
                // for a right turn.
                switch (turn) {
                case TURN_LEFT: at = static_cast<i64>(w - 1 - x) * h + y; break;
                case TURN_RIGHT: at = static_cast<i64>(x) * h + (h - 1 - y); break;
                default: at = static_cast<i64>(h - 1 - y) * w + (w - 1 - x); break;
                }
                buf[at] = row[x];
            }
        }
        if (pairs) {
            u8* out = buf + lumaBytes;
            const u8* chroma = img->plane[1];
            const i32 p1 = img->pitch[1];
            const i32 cw = w / 2;
            const i32 ch = h / 2;
            for (i32 r = 0; r < ch; ++r) {
                const u8* row = chroma + static_cast<i64>(r) * p1;
                for (i32 j = 0; j < cw; ++j) {
                    i64 at;
                    // Offsets are in bytes, and a turned chroma row holds h / 2 pairs in h bytes.
                    // For w = 4 and h = 4, a left turn sends pair j = 0 of row 0 to row 3 / 2 = 1,
                    // byte 4.
                    switch (turn) {
                    case TURN_LEFT: at = static_cast<i64>((w - 1 - 2 * j) / 2) * h + 2 * r; break;
                    case TURN_RIGHT: at = static_cast<i64>(j) * h + 2 * (ch - 1 - r); break;
                    default: at = static_cast<i64>(ch - 1 - r) * w + 2 * (cw - 1 - j); break;
                    }
                    out[at] = row[2 * j];
                    out[at + 1] = row[2 * j + 1];
                }
            }
        }
        VzMemCpy(img->plane[0], buf, lumaBytes);
        if (pairs) VzMemCpy(img->plane[1], buf + lumaBytes, pairBytes);
        poolFree(pool, buf);
    }

    const i32 newWidth = turn == TURN_HALF ? w : h;
    const i32 newHeight = turn == TURN_HALF ? h : w;
    img->width = newWidth;
    img->height = newHeight;
    img->pitch[0] = newWidth;
    if (pairs) img->pitch[1] = newWidth;
    return PLN_OK;
}

}  // namespace

int imgDownscaleGrey(const PlaneImage* src, const IRect* rect, PlaneImage* dst, LockedPool* pool) {
    if (src == nullptr || dst == nullptr) return PLN_ERR_ARG;
    const PixFormatInfo* sf = pixFormatInfo(src->format);
    if (!pixFormatServes(src->format, OPF_DOWNGREY) || !isGrey(dst->format)) return PLN_ERR_FORMAT;

    const i32 dw = dst->width;
    const i32 dh = dst->height;
    const i32 dp = dst->pitch[0];
    if (dw < 0 || dh < 0 || dp < 0 || (dh > 0 && dp < dw)) return PLN_ERR_ARG;
    if (static_cast<i64>(dh) * dp > kMaxBlock) return PLN_ERR_ARG;
    if (src->width < 0 || src->height < 0) return PLN_ERR_ARG;

    i32 ox = 0;
    i32 oy = 0;
    i32 span = src->width;
    if (rect != nullptr) {
        if (rect->left < 0 || rect->top < 0 || rect->right < rect->left || rect->right > src->width)
            return PLN_ERR_ARG;
        // The rectangle sets the start corner and the column span; the rows used follow from dh *
        // k, not from its bottom edge.
        ox = rect->left;
        oy = rect->top;
        span = rect->right - rect->left;
    }
    // A destination wider than the span (or without width) has no factor.
    const i32 k = dw > 0 ? span / dw : 0;
    // The division rounds down: a span of 1000 into width 300 gives k = 3, so 900 columns are
    // averaged and the last 100 are left out. The same k serves the rows.
    if (k == 0) return PLN_ERR_ARG;
    // The k x k blocks of every output row and column must lie inside the source.
    if (dh > 0) {
        if (src->plane[0] == nullptr) return PLN_ERR_ARG;
        if (static_cast<i64>(oy) + static_cast<i64>(dh) * k > src->height) return PLN_ERR_ARG;
    }

    // A plane made here stays with dst after the call and is not freed by this function.
    if (dst->plane[0] == nullptr) {
        u8* plane = static_cast<u8*>(poolAlloc(pool, static_cast<u64>(static_cast<i64>(dh) * dp)));
        if (plane == nullptr) return PLN_ERR_NOMEM;
        dst->plane[0] = plane;
    }
    if (dw == 0 || dh == 0) return PLN_OK;

    u8* out = dst->plane[0];

    // Packed 4:2:2 takes byte 2x of each row, plus 1 where luma comes second.
    const i32 bpp = sf->family == FAM_PACKED422 ? 2 : 1;
    const i32 off = sf->family == FAM_PACKED422 ? (sf->lumaPos0 & 1) : 0;
    const u8* in = src->plane[0];
    const i32 sp = src->pitch[0];
    // A factor of 1 on single-byte luma is a plain row copy; packed 4:2:2 still needs boxMean to
    // pick the luma byte out of each two-byte pixel.
    if (k == 1 && bpp == 1) {
        for (i32 y = 0; y < dh; ++y)
            VzMemCpy(out + static_cast<i64>(y) * dp, in + static_cast<i64>(oy + y) * sp + ox, dw);
        return PLN_OK;
    }
    for (i32 y = 0; y < dh; ++y) {
        u8* row = out + static_cast<i64>(y) * dp;
        const i32 sy = oy + y * k;
        for (i32 x = 0; x < dw; ++x) row[x] = boxMean(in, sp, ox + x * k, sy, k, bpp, off);
    }
    return PLN_OK;
}

// The caller must supply w * h bytes in buffer, plus w * (h / 2) for a two-plane format.
int imgCompactPitch(LockedPool* pool, PlaneImage* img, u8* buffer) {
    if (img == nullptr || buffer == nullptr || img->plane[0] == nullptr) return PLN_ERR_ARG;
    const i32 w = img->width;
    const i32 h = img->height;
    if (w < 0 || h < 0 || w > img->pitch[0]) return PLN_ERR_ARG;
    const bool served = pixFormatServes(img->format, OPF_COMPACT);
    const bool pairs = served && pixFormatInfo(img->format)->family == FAM_SEMI;
    if (pairs && w > img->pitch[1]) return PLN_ERR_ARG;
    // A format this operation does not serve is left unchanged and still reported as success.
    if (!served) return PLN_OK;

    const i32 chromaRows = pairs ? h / 2 : 0;
    if (chromaRows > 0 && img->plane[1] == nullptr) return PLN_ERR_ARG;
    const i64 lumaBytes = static_cast<i64>(w) * h;
    const bool inPlace = buffer == img->plane[0];
    if (inPlace) {
        if (!pairs) {
            if (w == img->pitch[0]) return PLN_OK;
        } else {
            const i64 gap = static_cast<i64>(reinterpret_cast<intptr_t>(img->plane[1]) -
                                             reinterpret_cast<intptr_t>(img->plane[0]));
            if (w == img->pitch[0] && w == img->pitch[1] && gap <= lumaBytes && gap >= -lumaBytes)
                return PLN_OK;
            // Packed chroma goes to plane 0 + h x w: a chroma plane starting before
            // that would be overwritten before it is read.
            if (chromaRows > 0 && gap < lumaBytes) return PLN_ERR_ARG;
        }
    }

    u8* rowBuf = nullptr;
    if (inPlace && w > 0 && h > 0) {
        rowBuf = static_cast<u8*>(poolAlloc(pool, static_cast<u64>(w)));
        if (rowBuf == nullptr) return PLN_ERR_NOMEM;
    }
    // In place, row r moves from r * pitch to r * w, and the two ranges can overlap: with w = 8
    // and pitch 10, row 1 goes from bytes 10-17 to 8-15. Bouncing through rowBuf keeps each copy
    // between separate blocks.
    auto moveRow = [&](u8* to, const u8* from) {
        if (rowBuf != nullptr) {
            VzMemCpy(rowBuf, from, w);
            VzMemCpy(to, rowBuf, w);
        } else {
            VzMemCpy(to, from, w);
        }
    };
    if (w > 0) {
        // Ascending order matters in place: a packed row ends no later than the next source row
        // starts, so no unread row is overwritten.
        for (i32 r = 0; r < h; ++r)
            moveRow(buffer + static_cast<i64>(r) * w,
                    img->plane[0] + static_cast<i64>(r) * img->pitch[0]);
        for (i32 r = 0; r < chromaRows; ++r)
            moveRow(buffer + lumaBytes + static_cast<i64>(r) * w,
                    img->plane[1] + static_cast<i64>(r) * img->pitch[1]);
    }

    // The record now points into buffer; the old planes are not freed here.
    img->plane[0] = buffer;
    img->pitch[0] = w;
    if (pairs) {
        img->plane[1] = buffer + lumaBytes;
        img->pitch[1] = w;
    }
    if (rowBuf != nullptr) poolFree(pool, rowBuf);
    return PLN_OK;
}

// Left turns test their own op bit, so the formats they accept can differ from those of the right
// and half turns, which share one.
int imgRotateLeftNv(PlaneImage* img, LockedPool* pool) {
    return turnImage(img, pool, OPF_ROTATE_LEFT, TURN_LEFT);
}

int imgRotateRightNv(PlaneImage* img, LockedPool* pool) {
    return turnImage(img, pool, OPF_ROTATE, TURN_RIGHT);
}

int imgRotate180Nv(PlaneImage* img, LockedPool* pool) {
    return turnImage(img, pool, OPF_ROTATE, TURN_HALF);
}
