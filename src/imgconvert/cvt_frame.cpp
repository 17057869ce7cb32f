/*
 * Prepares and checks image records for the conversion kernels. cvtBandRecords copies a task's two
 * records and advances their planes to the band's first row, so a kernel can convert the band as
 * if it were a whole image. cvtCheck compares formats, sizes and planes before a conversion. Both
 * return 0 on success, -1 for a missing pointer and -2 for an unsuitable format or size.
 */
#include "cvt_internal.h"
#include "pixfmt.h"

namespace {

// Moves the planes of one record to the band's first row.
void moveToBand(const PlaneImage* img, const PixFormatInfo* info, i32 rowStart, i32 rows,
                PlaneImage* out) {
    *out = *img;
    out->height = rows;
    for (int p = 0; p < info->planes && p < 4; ++p) {
        if (!out->plane[p]) continue;
        const bool halfRows = p > 0 && info->ySub == 2;
        // Planes with halved rows advance by half as many rows: rowStart 6 gives chroma row 3.
        const i32 r = halfRows ? static_cast<i32>(static_cast<u32>(rowStart) / 2u) : rowStart;
        out->plane[p] = cvtRow(out->plane[p], out->pitch[p], r);
    }
}

}  // namespace

int cvtBandRecords(const ImageBandTask* task, PlaneImage* src, PlaneImage* dst) {
    if (!task || !task->src || !task->dst) return -1;
    const PixFormatInfo* si = pixFormatInfo(task->src->format);
    const PixFormatInfo* di = pixFormatInfo(task->dst->format);
    if (!si || !di) return -2;
    const i32 r0 = task->rowStart;
    const i32 r1 = task->rowEnd;
    if (r0 < 0 || r1 < r0 || r1 > task->src->height || r1 > task->dst->height) return -2;
    // An odd start would split two luma rows that share a chroma row: rows 4 and 5 both use chroma
    // row 2.
    if ((r0 & 1) && (si->ySub == 2 || di->ySub == 2)) return -2;
    moveToBand(task->src, si, r0, r1 - r0, src);
    moveToBand(task->dst, di, r0, r1 - r0, dst);
    return 0;
}

int cvtPlaneCount(u32 code) {
    if (code >= 0x601 && code <= 0x608) return 3;
    if (code >= 0x801 && code <= 0x806) return 2;
    switch (code) {
    case 0x101:
    case 0x105:
    case 0x201:
    case 0x204:
    case 0x301:
    case 0x302:
    case 0x303:
    case 0x304:
    case 0x305:
    case 0x401:
    case 0x701: return 1;
    default: return (code >= 0x501 && code <= 0x509) ? 1 : 0;
    }
}

// A zero srcCode or dstCode accepts any format that cvtPlaneCount knows. dst may be smaller than
// src, but not larger.
int cvtCheck(const PlaneImage* src, const PlaneImage* dst, u32 srcCode, u32 dstCode, i32 minW,
             i32 minH) {
    if (!src || !dst) return -1;
    if ((srcCode && src->format != srcCode) || (dstCode && dst->format != dstCode)) return -2;
    if (dst->width < minW || dst->height < minH) return -2;
    if (src->width < dst->width || src->height < dst->height) return -2;
    const int sp = cvtPlaneCount(src->format), dp = cvtPlaneCount(dst->format);
    if (sp == 0 || dp == 0) return -2;
    for (int p = 0; p < sp; ++p)
        if (!src->plane[p]) return -1;
    for (int p = 0; p < dp; ++p)
        if (!dst->plane[p]) return -1;
    return 0;
}
