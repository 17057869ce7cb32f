// Blank images laid out in a caller's block, with their coverage masks.
#pragma once

#include "bitmask.h"
#include "pln_types.h"

// Bytes a block needs for imgBlankWithMask of a w x h image in format; 0 for
// a size that is not positive or a format without a layout.
u64 imgBlankBlockSize(i32 w, i32 h, u32 format);

// Lays out a blank image (luma 0, chroma 128) of rect's size at the start of
// block and its cleared mask behind it; *holder receives the mask. 0; 2 for a
// null block or holder or an inverted rect; 3 for a format without a layout
// (the mask is still laid out); 4 for a mask of zero width or height.
int imgBlankWithMask(void* block, BitMask** holder, const IRect* rect, u32 unused, u32 format);
