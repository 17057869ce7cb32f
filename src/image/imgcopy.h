// Copy an image or a rectangle of it into a compact image, and paste a
// rectangle of one image into another.
#pragma once

#include "pln_types.h"

// Sets up dst as a compact image of the source's code and size (the rectangle's,
// or the whole image's for a null rectangle) and copies the pixels. A null
// plane 0 in dst is allocated from the manager; otherwise dst's buffer is reused.
int imgCopy(const PlaneImage* src, const IRect* rect, PlaneImage* dst, MemMgr mgr);

// Copies the part that both rectangles (null: the whole image) cover, from the
// source rectangle's corner to the destination rectangle's corner.
int imgPaste(const PlaneImage* src, const IRect* srcRect, PlaneImage* dst, const IRect* dstRect);
