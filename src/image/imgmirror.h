// Mirror (left to right) and flip (top to bottom) of an image area in place.
#pragma once

#include "pln_types.h"

enum {
    IMG_MIRROR = 1,  // pixel x of each row moves to w - 1 - x
    IMG_FLIP = 2,    // row y moves to h - 1 - y
};

// Mirrors or flips the rectangle (null: the whole image). Any other mode does
// nothing. Mode 2 borrows one row buffer from the manager.
int imgMirrorFlip(PlaneImage* img, const IRect* rect, u32 mode, MemMgr mgr);
