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
    if ((r0 & 1) && (si->ySub == 2 || di->ySub == 2)) return -2;
    moveToBand(task->src, si, r0, r1 - r0, src);
    moveToBand(task->dst, di, r0, r1 - r0, dst);
    return 0;
}
