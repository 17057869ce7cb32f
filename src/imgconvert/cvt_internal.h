// Shared helpers of the conversion kernels.
#pragma once

#include <cstddef>

#include "imgconvert.h"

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
