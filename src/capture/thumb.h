// The progress thumbnail: the side canvases, the live preview and the capture
// marks composed on the bar, cut to the part the sweep has covered.
#pragma once

#include "pln_types.h"
#include "threadpool.h"

struct PlnEngine;

// True where imgResizeFront of src into an image of the format and size given
// would copy src's pixels: one format and size, even, and a three-plane or
// two-plane format.
bool outResizeCopies(const PlaneImage* src, u32 format, i32 width, i32 height);

// Pastes frame into dst at pos (axis 2: pos.x from the bar's centre, pos.y the
// top; axis 3 the other way round), clipped to dst. An empty rect becomes the
// unclipped destination, any other the destination clipped to dst.
// imgPaste's code; 0 when nothing is left to paste; 2 for a null argument or
// another axis.
int outFrameRect(const PlaneImage* bar, PlaneImage* dst, const PlaneImage* frame, const i32 pos[2],
                 i32 axis, IRect* rect, ThreadPool* pool);

// Darkens the band between positions a and b in dst (luma halved) and empties
// dst beyond it along the direction; skip draws nothing. 0 / 2 / a code of
// imgApplyGains or imgFill.
int outArrowRect(const PlaneImage* bar, PlaneImage* dst, const PlaneImage* frame, const i32 a[2],
                 const i32 b[2], i32 direction, i32 skip, MemMgr mgr);

// Rebuilds the coverage mask in plane 3 of canvas from its chroma (0xFF under
// a non-zero chroma pair, else 0; all 0 for formats other than 0x801 and
// 0x802), as wide as plane 0's pitch. The mask's block (*maskBytes long) is
// reallocated when that size changes. 0 / 2 / 4.
int outCoverageMask(PlaneImage* canvas, i64* maskBytes, MemMgr mgr);

// Composes the thumbnail on the context's bar images and sets thumbOut and
// barRect. withRect: the caller takes the thumbnail's rectangle, so the
// thumbnail is cut to the covered part; otherwise it keeps the bar's size.
// 0 or the code of the first failing image operation; the mask, barRect and
// the inset crop are updated in either case.
int outComposeThumbnail(PlnEngine* ctx, bool withRect);
