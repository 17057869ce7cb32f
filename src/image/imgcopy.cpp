#include "imgcopy.h"

#include <climits>

#include "image.h"
#include "pixfmt.h"
#include "vzbase.h"

namespace {

inline u8* rowAt(u8* plane, i32 pitch, i64 row, i64 col) { return plane + row * pitch + col; }

// rows x bytes between two planes; one copy when both are laid out without gaps.
void copyRows(u8* dst, i32 dstPitch, const u8* src, i32 srcPitch, i64 rows, i64 bytes) {
    if (rows <= 0 || bytes <= 0) return;
    if (srcPitch == bytes && dstPitch == bytes) {
        VzMemCpy(dst, src, rows * bytes);
        return;
    }
    for (i64 y = 0; y < rows; ++y) VzMemCpy(dst + y * dstPitch, src + y * srcPitch, bytes);
}

// Byte of pixel x's luma in a packed 4:2:2 row.
inline i64 lumaByte(const PixFormatInfo* f, i64 x) {
    return 4 * (x >> 1) + ((x & 1) ? f->lumaPos1 : f->lumaPos0);
}

inline bool isChromaPos(const PixFormatInfo* f, i64 q) {
    return q == f->chromaPos0 || q == f->chromaPos1;
}

// w pixels (w even) of one packed 4:2:2 row, source pixels from sx on to
// destination pixels from dx on; both rows laid out as f, given from column 0.
// Each luma sample goes to its own pixel. Where the luma bytes are two apart the
// chroma bytes of the byte span [2dx, 2dx + 2w) are taken from the same span of
// the source, from the other slot of each four-byte window when the starting
// columns differ in parity (so U stays U). Otherwise (luma bytes adjacent) each
// destination group takes both chroma bytes from the source group that holds the
// counterpart of its first pixel inside the span.
void packedRow(const PixFormatInfo* f, const u8* srow, i32 sx, u8* drow, i32 dx, i32 w) {
    if (((sx | dx) & 1) == 0) {
        VzMemCpy(drow + i64{2} * dx, srow + i64{2} * sx, i64{2} * w);
        return;
    }
    for (i32 i = 0; i < w; ++i) drow[lumaByte(f, i64{dx} + i)] = srow[lumaByte(f, i64{sx} + i)];
    const i64 a = i64{2} * sx, b = i64{2} * dx;
    if (f->lumaPos0 + 2 == f->lumaPos1 || f->lumaPos1 + 2 == f->lumaPos0) {
        const i64 flip = (a ^ b) & 2;
        for (i64 j = 0; j < i64{2} * w; ++j) {
            if (isChromaPos(f, (b + j) & 3)) drow[b + j] = srow[a + (j ^ flip)];
        }
    } else {
        const i64 c0 = f->chromaPos0, c1 = f->chromaPos1;
        for (i64 g = dx >> 1; g <= (i64{dx} + w - 1) >> 1; ++g) {
            const i64 first = 2 * g < dx ? dx : 2 * g;
            const i64 sg = (first - dx + sx) >> 1;
            drow[4 * g + c0] = srow[4 * sg + c0];
            drow[4 * g + c1] = srow[4 * sg + c1];
        }
    }
}

// Bytes from plane 0 to the end of the last row that a record of the set-up
// layout describes (pitch[0] p, the chroma planes carved behind plane 0 with
// set-up's pitches); the last row counts only its pixels, not its padding, so
// a view narrowed inside a block does not claim the bytes past the block.
i64 layoutEnd(const PixFormatInfo* f, i64 w, i64 h, i64 p) {
    if (w <= 0 || h <= 0) return 0;
    if (f->family == FAM_TILED) return 2 * p * h - (h >= 16 ? 32 * (p - w) : 0);
    const i64 lumaEnd = (h - 1) * p + w * f->bytesPerPixel;
    const int planes = f->family == FAM_SEMI ? 2 : (f->family == FAM_PLANAR ? 3 : 1);
    if (planes == 1) return lumaEnd;
    const bool semi = f->family == FAM_SEMI;
    const i64 rows = h / f->ySub;
    if (rows == 0) return lumaEnd;
    const i64 pitch = p * (semi ? 2 : 1) / f->xSub;
    const i64 bytes = w * (semi ? 2 : 1) / f->xSub;
    return h * p + (planes - 2) * rows * pitch + (rows - 1) * pitch + bytes;
}

// Bytes that a reused destination can show it holds from plane 0 on: its
// code's set-up layout, with any chroma plane it names where set-up puts it;
// -1 for a record that shows no such block.
i64 reusedBytes(const PlaneImage* d) {
    const PixFormatInfo* f = pixFormatInfo(d->format);
    if (!f || !(f->ops & OPF_SETUP)) return -1;
    const i64 w = d->width, h = d->height, p = d->pitch[0];
    if (w <= 0 || h <= 0) return 0;
    if (p <= 0) return -1;
    const uintptr_t base = reinterpret_cast<uintptr_t>(d->plane[0]);
    if (f->family == FAM_SEMI || f->family == FAM_PLANAR) {
        const bool semi = f->family == FAM_SEMI;
        const i64 at1 = h * p;
        const i64 at2 = at1 + (h / f->ySub) * (p / f->xSub);
        if (d->plane[1] && reinterpret_cast<uintptr_t>(d->plane[1]) != base + at1) return -1;
        if (!semi && d->plane[2] && reinterpret_cast<uintptr_t>(d->plane[2]) != base + at2)
            return -1;
    }
    return layoutEnd(f, w, h, p);
}

// Chroma planes: 1 for the two-plane codes, 2 for the three-plane codes.
inline int chromaPlanes(const PixFormatInfo* f) {
    return f->family == FAM_SEMI ? 1 : (f->family == FAM_PLANAR ? 2 : 0);
}

bool planesPresent(const PlaneImage* img, const PixFormatInfo* f) {
    for (int i = 0; i <= chromaPlanes(f); ++i) {
        if (!img->plane[i]) return false;
    }
    return true;
}

// A record of odd width whose code cannot end a row in half a group claims a
// last pixel that its rows do not hold.
bool oddWidthHolds(const PlaneImage* img, const PixFormatInfo* f) {
    return (img->width & 1) == 0 || pixOddWidthHolds(f);
}

// Plane that holds U (c = 0) or V (c = 1) in a three-plane code.
inline int planarPlaneOf(const PixFormatInfo* f, int c) { return 1 + (c ^ (f->vFirst ? 1 : 0)); }

}  // namespace

int imgCopy(const PlaneImage* src, const IRect* rect, PlaneImage* dst, MemMgr mgr) {
    if (!src || !dst) return PLN_ERR_ARG;
    if (!pixFormatServes(src->format, OPF_COPY)) return PLN_ERR_FORMAT;
    const PlaneImage s = *src;
    const PixFormatInfo* f = pixFormatInfo(s.format);

    i32 L = 0, T = 0, w = s.width, h = s.height;
    if (rect) {
        if (!imgRectInside(&s, rect)) return PLN_ERR_ARG;
        L = rect->left;
        T = rect->top;
        w = rect->right - rect->left;
        h = rect->bottom - rect->top;
    } else if (w < 0 || h < 0) {
        return PLN_ERR_ARG;
    }
    if (f->family == FAM_PACKED422 && ((w & 1) || !oddWidthHolds(&s, f))) return PLN_ERR_ARG;
    if (f->family == FAM_TILED && rect &&
        ((rect->left | rect->top | rect->right | rect->bottom) & 15)) {
        return PLN_ERR_ARG;
    }
    if (w > 0 && h > 0 && !planesPresent(&s, f)) return PLN_ERR_ARG;

    const i64 rowLen = f->family == FAM_TILED ? i64{w} : i64{w} * f->bytesPerPixel;
    if (rowLen > INT32_MAX) return PLN_ERR_ARG;
    if (dst->plane[0]) {
        // Reused planes: the record's previous layout must hold the compact image.
        const i64 need = f->family == FAM_TILED ? 2 * rowLen * h : layoutEnd(f, w, h, rowLen);
        const i64 have = reusedBytes(dst);
        if (have < need) return PLN_ERR_ARG;
    }
    const int r = imgSetup(dst, s.format, w, h, static_cast<i32>(rowLen), nullptr,
                           dst->plane[0] ? 0 : 1, 1, mgr);
    if (r != PLN_OK) return r;
    if (w == 0 || h == 0) return PLN_OK;

    switch (f->family) {
    case FAM_PACKED422:
        if ((L & 1) == 0) {
            copyRows(dst->plane[0], dst->pitch[0], rowAt(s.plane[0], s.pitch[0], T, i64{2} * L),
                     s.pitch[0], h, rowLen);
        } else {
            for (i32 y = 0; y < h; ++y) {
                packedRow(f, rowAt(s.plane[0], s.pitch[0], i64{T} + y, 0), L,
                          rowAt(dst->plane[0], dst->pitch[0], y, 0), 0, w);
            }
        }
        break;
    case FAM_TILED: {
        // Bands of 16 rows; a band of the source is 32 * pitch[0] bytes.
        const u8* from = s.plane[0] + i64{2} * s.pitch[0] * T + i64{32} * L;
        if (s.pitch[0] == w) {
            VzMemCpy(dst->plane[0], from, i64{2} * w * h);
        } else {
            copyRows(dst->plane[0], 32 * w, from, 32 * s.pitch[0], h / 16, i64{32} * w);
        }
        break;
    }
    default: {
        copyRows(dst->plane[0], dst->pitch[0],
                 rowAt(s.plane[0], s.pitch[0], T, i64{L} * f->bytesPerPixel), s.pitch[0], h,
                 rowLen);
        const bool semi = f->family == FAM_SEMI;
        for (int i = 1; i <= chromaPlanes(f); ++i) {
            const i64 col = semi ? i64{L / f->xSub} * 2 : L / f->xSub;
            const i64 bytes = semi ? i64{w} * 2 / f->xSub : w / f->xSub;
            copyRows(dst->plane[i], dst->pitch[i], rowAt(s.plane[i], s.pitch[i], T / f->ySub, col),
                     s.pitch[i], h / f->ySub, bytes);
        }
        break;
    }
    }
    return PLN_OK;
}

int imgPaste(const PlaneImage* src, const IRect* srcRect, PlaneImage* dst, const IRect* dstRect) {
    if (!src || !dst) return PLN_ERR_ARG;
    if (!pixFormatServes(src->format, OPF_PASTE)) return PLN_ERR_FORMAT;
    const PixFormatInfo* fs = pixFormatInfo(src->format);
    const PixFormatInfo* fd = pixFormatInfo(dst->format);

    i64 sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
    i32 sL = 0, sT = 0, dL = 0, dT = 0;
    if (srcRect) {
        sL = srcRect->left;
        sT = srcRect->top;
        sw = i64{srcRect->right} - srcRect->left;
        sh = i64{srcRect->bottom} - srcRect->top;
    }
    if (dstRect) {
        dL = dstRect->left;
        dT = dstRect->top;
        dw = i64{dstRect->right} - dstRect->left;
        dh = i64{dstRect->bottom} - dstRect->top;
    }
    if (fs->family == FAM_TILED && (sw != dw || sh != dh)) return PLN_ERR_ARG;
    const i64 w = sw < dw ? sw : dw;
    const i64 h = sh < dh ? sh : dh;
    if (w <= 0 || h <= 0) return PLN_OK;
    if (fs->family == FAM_PACKED422 &&
        ((w & 1) || !oddWidthHolds(src, fs) || (fd && !oddWidthHolds(dst, fd)))) {
        return PLN_ERR_ARG;
    }
    if ((srcRect && !imgRectInside(src, srcRect)) || (dstRect && !imgRectInside(dst, dstRect))) {
        return PLN_ERR_ARG;
    }

    // The destination must have the source's layout family (any one-byte luma
    // plane takes grey).
    switch (fs->family) {
    case FAM_GREY: break;
    case FAM_PLANAR:
    case FAM_SEMI:
        if (!fd || fd->family != fs->family || fd->xSub != fs->xSub || fd->ySub != fs->ySub) {
            return PLN_ERR_FORMAT;
        }
        break;
    default:
        if (!fd || fd->family != fs->family) return PLN_ERR_FORMAT;
        break;
    }
    if (!planesPresent(src, fs) || !planesPresent(dst, fs)) return PLN_ERR_ARG;

    switch (fs->family) {
    case FAM_PACKED422:
        for (i64 y = 0; y < h; ++y) {
            packedRow(fd, rowAt(src->plane[0], src->pitch[0], sT + y, 0), sL,
                      rowAt(dst->plane[0], dst->pitch[0], dT + y, 0), dL, static_cast<i32>(w));
        }
        return PLN_OK;
    case FAM_TILED: {
        if (((src->width | src->height | dst->width | dst->height) & 15) != 0) return PLN_ERR_ARG;
        // Pairs sit at even columns: a destination pair starting at an odd column
        // is written one pixel to the left; the source's luma is read pixel by
        // pixel and its chroma from the pair that holds the first pixel.
        auto tilePos = [](i64 x, i64 y, i32 width) {
            return ((y >> 4) * (width >> 4) + (x >> 4)) * 512 + (y & 15) * 16 + (x & 15);
        };
        for (i64 y = 0; y < h; ++y) {
            const i64 ys = sT + y, yd = dT + y;
            for (i64 x = 0; x + 1 < w; x += 2) {
                const i64 xs = sL + x;
                const i64 pd = tilePos((dL + x) & ~i64{1}, yd, dst->width);
                dst->plane[0][pd] = src->plane[0][tilePos(xs, ys, src->width)];
                dst->plane[0][pd + 1] = src->plane[0][tilePos(xs + 1, ys, src->width)];
                VzMemCpy(dst->plane[0] + pd + 256,
                         src->plane[0] + tilePos(xs & ~i64{1}, ys, src->width) + 256, 2);
            }
        }
        return PLN_OK;
    }
    default: break;
    }

    copyRows(rowAt(dst->plane[0], dst->pitch[0], dT, dL), dst->pitch[0],
             rowAt(src->plane[0], src->pitch[0], sT, sL), src->pitch[0], h, w);
    if (fs->family == FAM_GREY) return PLN_OK;

    // Chroma rows and bytes, kept inside both images' chroma planes.
    const bool semi = fs->family == FAM_SEMI;
    const int xs = fs->xSub, ys = fs->ySub;
    const i64 sRow = sT / ys, dRow = dT / ys;
    const i64 sCol = semi ? i64{sL / xs} * 2 : sL / xs;
    const i64 dCol = semi ? i64{dL / xs} * 2 : dL / xs;
    i64 rows = ys == 2 ? (h + 1) / 2 : h;
    i64 bytes;
    if (semi) {
        bytes = xs == 2 ? (w + 1) & ~i64{1} : 2 * w;
    } else {
        bytes = xs == 2 ? (w + 1) / 2 : (ys == 2 ? (w + 1) & ~i64{1} : w);
    }
    const i64 sRows = src->height / ys, dRows = dst->height / ys;
    const i64 sCols = semi ? i64{2} * src->width / xs : src->width / xs;
    const i64 dCols = semi ? i64{2} * dst->width / xs : dst->width / xs;
    if (rows > sRows - sRow) rows = sRows - sRow;
    if (rows > dRows - dRow) rows = dRows - dRow;
    if (bytes > sCols - sCol) bytes = sCols - sCol;
    if (bytes > dCols - dCol) bytes = dCols - dCol;
    if (rows <= 0 || bytes <= 0) return PLN_OK;

    if (semi) {
        bytes &= ~i64{1};
        const u8* from = rowAt(src->plane[1], src->pitch[1], sRow, sCol);
        u8* to = rowAt(dst->plane[1], dst->pitch[1], dRow, dCol);
        if (fs->vFirst == fd->vFirst) {
            copyRows(to, dst->pitch[1], from, src->pitch[1], rows, bytes);
            return PLN_OK;
        }
        // Opposite pair order: exchange the bytes of each pair so U lands on U.
        for (i64 y = 0; y < rows; ++y) {
            const u8* sp = from + y * src->pitch[1];
            u8* dp = to + y * dst->pitch[1];
            for (i64 k = 0; k < bytes; k += 2) {
                const u8 first = sp[k];
                dp[k] = sp[k + 1];
                dp[k + 1] = first;
            }
        }
        return PLN_OK;
    }
    for (int c = 0; c < 2; ++c) {
        const int sp = planarPlaneOf(fs, c), dp = planarPlaneOf(fd, c);
        copyRows(rowAt(dst->plane[dp], dst->pitch[dp], dRow, dCol), dst->pitch[dp],
                 rowAt(src->plane[sp], src->pitch[sp], sRow, sCol), src->pitch[sp], rows, bytes);
    }
    return PLN_OK;
}
