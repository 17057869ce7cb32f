// Capture feed: full-resolution frames into the stitch engine's two-plane
// format, the pending frame of each side and the sweep's progress.
#pragma once

#include "pln_types.h"

struct MosaicPlan;
struct MosaicSide;
struct SweepHandle;

// True for the frame formats the feed converts (0x501, 0x601, 0x605, 0x801
// to 0x804).
bool capFeedServes(u32 format);

// True for the frame formats whose stitched result converts back (0x501,
// 0x601, 0x605, 0x801, 0x802): the frame formats an engine takes.
bool capResultServes(u32 format);

// True for the preview formats the frame road takes: those the image check
// accepts that the resize front scales within the format and the thumbnail
// mirrors (0x501, 0x601, 0x605, 0x801, 0x802).
bool capPreviewServes(u32 format);

// 0 when the frame has pixels in every plane its format has, a positive size
// and pitches that hold a row; 2 otherwise; 3 for a format not served.
int capFrameCheck(const PlaneImage* frame);

// 0 when img is in the format and of the size given, with its planes (see
// capFrameCheck); 2 otherwise.
int capImageMatches(const PlaneImage* img, u32 format, i32 width, i32 height);

// A new compact 0x802 image (pixels from mgr) of a frame in another served
// format; out is set only on success. 0, the frame check's code, 2 for 0x801
// and 0x802 (nothing to convert) or 4.
int capConvertFrame(const PlaneImage* frame, PlaneImage* out, MemMgr mgr);

// The stitch engine answered 0 but kept nothing: it has stopped taking frames
// (an offset too far across the sweep, or its worker ended with an error), or
// a later frame came at offset (0, 0).
enum { CAP_FEED_NOT_KEPT = 1 };

// Hands one full-resolution frame at (dx, dy) full-resolution pixels to
// sweepAddFrame (y negated), converted to 0x802 where needed. 0 only when the
// stitch engine kept the frame; CAP_FEED_NOT_KEPT, the frame check's code, 4
// for a conversion buffer, or the stitch engine's code otherwise.
int capFeedFrame(SweepHandle* sweep, const PlaneImage* frame, i32 dx, i32 dy, MemMgr mgr);

// Copies the frame into the side's pending slot (a slot of the same format and
// size is written over); its offset is the side's position times scale,
// rounded half away from zero. 0 / 2 / imgCopy's code.
int sideHoldFrame(const PlaneImage* frame, MosaicSide* side, float scale);

// Hands the pending frame over when the side has moved past its next planned
// place (outside the capture mode); the slot is emptied on every path. Only a
// frame the stitch engine kept advances the planned index and sets *fedOut.
// 0 (also for a frame the engine did not keep) or the hand-over's error code.
int sideFlushPending(SweepHandle* sweep, MosaicSide* side, const i32 step[2], u32 flags,
                     i64* fedOut);

// Percent of the sweep covered. 0 / 2 for a null argument.
int canvasProgress(const MosaicPlan* plan, i32* percentOut);
