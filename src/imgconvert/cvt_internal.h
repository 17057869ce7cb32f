// Shared helpers of the conversion kernels.
#pragma once

#include <cstddef>

#include "imgconvert.h"
#include "numeric.h"

// Row r of a plane.
inline u8* cvtRow(u8* plane, i32 pitch, i32 r) {
    return plane + static_cast<std::ptrdiff_t>(pitch) * r;
}
inline const u8* cvtRow(const u8* plane, i32 pitch, i32 r) {
    return plane + static_cast<std::ptrdiff_t>(pitch) * r;
}

// Fills the band records of a task: format, width and pitches copied, height
// rowEnd - rowStart, planes moved to the band's first row (4:2:0 chroma planes
// by rowStart / 2 rows). -1 for a null task or image, -2 for an unknown code,
// a band outside either image or an odd rowStart with a 4:2:0 side.
int cvtBandRecords(const ImageBandTask* task, PlaneImage* src, PlaneImage* dst);

// Planes that hold pixels for a code the converters know (0 for others).
int cvtPlaneCount(u32 code);

// Common checks of a kernel: -1 for a null record or a null plane of its
// layout; -2 for another code than srcCode / dstCode (0 skips that check), a
// side below minW x minH, or a source smaller than the destination.
int cvtCheck(const PlaneImage* src, const PlaneImage* dst, u32 srcCode, u32 dstCode, i32 minW,
             i32 minH);

// The integer colour-to-YUV rule.
inline int cvtLuma(int r, int g, int b) { return (19 * r + 38 * g + 7 * b) >> 6; }
inline u8 cvtChromaU(int b, int y) { return pln::satU8((((b - y) * 9) >> 4) + 128); }
inline u8 cvtChromaV(int r, int y) { return pln::satU8((((r - y) * 91) >> 7) + 128); }

// Band wrappers: the task's rows as records, then the kernel.
#define PLN_CVT_BAND(S, D) \
    i32 imgCvtBand_##S##_##D(const ImageBandTask* task) { \
        PlaneImage s, d; \
        const int r = cvtBandRecords(task, &s, &d); \
        return r != 0 ? r : imgCvt_##S##_##D(&s, &d); \
    }
#define PLN_CVT_BAND_ALPHA(S, D) \
    i32 imgCvtBand_##S##_##D(const ImageBandTask* task) { \
        PlaneImage s, d; \
        const int r = cvtBandRecords(task, &s, &d); \
        return r != 0 ? r : imgCvt_##S##_##D(&s, &d, task->alpha ? *task->alpha : 255); \
    }
