#include "imgmirror.h"

#include "image.h"
#include "pixfmt.h"
#include "vzbase.h"

namespace {

inline void swapBytes(u8* a, u8* b) {
    const u8 t = *a;
    *a = *b;
    *b = t;
}

void reverseBytes(u8* p, i32 n) {
    for (i32 i = 0; i < n / 2; ++i) swapBytes(p + i, p + n - 1 - i);
}

// Reverses the order of two-byte pairs, each pair keeping its byte order.
void reversePairs(u8* p, i32 pairs) {
    for (i32 i = 0; i < pairs / 2; ++i) {
        u8* a = p + 2 * i;
        u8* b = p + 2 * (pairs - 1 - i);
        swapBytes(a, b);
        swapBytes(a + 1, b + 1);
    }
}

// Exchanges four-byte groups end for end; a luma byte goes to the partner's
// other luma slot, a chroma byte to the partner's same slot.
void mirrorPackedRow(const PixFormatInfo* f, u8* row, i32 w) {
    const i32 groups = w / 2;
    const int l0 = f->lumaPos0, l1 = f->lumaPos1, c0 = f->chromaPos0, c1 = f->chromaPos1;
    for (i32 k = 0; k < groups / 2; ++k) {
        u8* a = row + 4 * k;
        u8* b = row + 4 * (groups - 1 - k);
        swapBytes(a + l0, b + l1);
        swapBytes(a + l1, b + l0);
        swapBytes(a + c0, b + c0);
        swapBytes(a + c1, b + c1);
    }
    if (groups & 1) {
        u8* m = row + 4 * (groups / 2);
        swapBytes(m + l0, m + l1);
    }
}

void exchangeRows(u8* buf, u8* upper, u8* lower, i32 n) {
    VzMemCpy(buf, upper, n);
    VzMemCpy(upper, lower, n);
    VzMemCpy(lower, buf, n);
}

inline u8* rowAt(u8* plane, i32 pitch, i64 row, i64 col) { return plane + row * pitch + col; }

// Flips h rows of n bytes starting at (row, col).
void flipPlane(u8* buf, u8* plane, i32 pitch, i32 row, i64 col, i32 h, i32 n) {
    for (i32 k = 0; k < h / 2; ++k) {
        exchangeRows(buf, rowAt(plane, pitch, row + k, col),
                     rowAt(plane, pitch, row + h - 1 - k, col), n);
    }
}

}  // namespace

int imgMirrorFlip(PlaneImage* img, const IRect* rect, u32 mode, MemMgr mgr) {
    if (!img) return PLN_ERR_ARG;
    if (!pixFormatServes(img->format, OPF_MIRROR)) return PLN_ERR_FORMAT;
    if (mode != IMG_MIRROR && mode != IMG_FLIP) return PLN_OK;
    const PixFormatInfo* f = pixFormatInfo(img->format);

    i32 L = 0, T = 0, w = img->width, h = img->height;
    if (rect) {
        if (!imgRectInside(img, rect)) return PLN_ERR_ARG;
        L = rect->left;
        T = rect->top;
        w = rect->right - rect->left;
        h = rect->bottom - rect->top;
    }
    if (w <= 0 || h <= 0) return PLN_OK;

    const bool packed = f->family == FAM_PACKED422;
    const bool semi = f->family == FAM_SEMI;
    const int nChroma = packed ? 0 : (semi ? 1 : 2);
    if (!img->plane[0]) return PLN_ERR_ARG;
    for (int i = 1; i <= nChroma; ++i) {
        if (!img->plane[i]) return PLN_ERR_ARG;
    }

    // Chroma area of the two-plane and three-plane codes (4:2:0 here).
    const i32 cRow = T / f->ySub;
    const i64 cCol = semi ? i64{L / f->xSub} * 2 : L / f->xSub;
    const i32 cRowsInImage = packed ? 0 : img->height / f->ySub;

    if (mode == IMG_MIRROR) {
        if (packed) {
            for (i32 y = 0; y < h; ++y) {
                mirrorPackedRow(f, rowAt(img->plane[0], img->pitch[0], T + y, i64{2} * L), w);
            }
            return PLN_OK;
        }
        for (i32 y = 0; y < h; ++y) {
            reverseBytes(rowAt(img->plane[0], img->pitch[0], T + y, L), w);
        }
        if (h < 2) return PLN_OK;
        if (semi) {
            for (i32 y = 0; y < h / 2; ++y) {
                reversePairs(rowAt(img->plane[1], img->pitch[1], cRow + y, cCol), w / 2);
            }
        } else if (w >= 4) {
            for (int i = 1; i <= 2; ++i) {
                for (i32 y = 0; y < h / 2; ++y) {
                    reverseBytes(rowAt(img->plane[i], img->pitch[i], cRow + y, cCol), w / 2);
                }
            }
        }
        return PLN_OK;
    }

    // Flip: every exchange goes through one row buffer.
    const i32 rowBytes = packed ? 2 * w : w;
    u8* buf = static_cast<u8*>(VzMemAlloc(mgr, rowBytes));
    if (!buf) return PLN_ERR_NOMEM;
    if (packed) {
        flipPlane(buf, img->plane[0], img->pitch[0], T, i64{2} * L, h, rowBytes);
    } else {
        flipPlane(buf, img->plane[0], img->pitch[0], T, L, h, w);
        if (h >= 4) {
            // Chroma rows T/2 and (T + h - 1)/2, moving inward; with an odd top or
            // height the lower row can fall below the plane: that exchange is skipped.
            const i32 cLast = (T + h - 1) / 2;
            const i32 cBytes = semi ? w : w / 2;
            for (int i = 1; i <= nChroma; ++i) {
                for (i32 k = 0; k < h / 4; ++k) {
                    if (cLast - k >= cRowsInImage) continue;
                    exchangeRows(buf, rowAt(img->plane[i], img->pitch[i], cRow + k, cCol),
                                 rowAt(img->plane[i], img->pitch[i], cLast - k, cCol), cBytes);
                }
            }
        }
    }
    VzMemFree(mgr, buf);
    return PLN_OK;
}
