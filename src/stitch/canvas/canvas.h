// Blank images laid out in a caller's block, with their coverage masks.
#pragma once

#include "bitmask.h"
#include "lockpool.h"
#include "geom.h"
#include "pln_types.h"

// Bytes a block needs for imgBlankWithMask of a w x h image in format; 0 for
// a size that is not positive or a format without a layout.
u64 imgBlankBlockSize(i32 w, i32 h, u32 format);

// Lays out a blank image (luma 0, chroma 128) of rect's size at the start of
// block and its cleared mask behind it; *holder receives the mask. 0; 2 for a
// null block or holder or an inverted rect; 3 for a format without a layout
// (the mask is still laid out); 4 for a mask of zero width or height.
int imgBlankWithMask(void* block, BitMask** holder, const IRect* rect, u32 unused, u32 format);
// The mask imgBlankWithMask laid out in block, found from the image header
// at its start; null for a null block.
BitMask* imgBlankMaskOf(void* block);

// Rows of seam columns where the paste keeps the panorama's pixels: columns
// [first, end) relative to the source origin; per column a flag and a row
// span [low, high) in source rows.
struct PasteKeepRows {
    i32 first;
    i32 end;
    const u64* flags;
    const u32* spans;  // two per column
};

// Copies src into dst (two-plane 0x801 / 0x802) wherever srcMask is set over
// the canvas rows and columns of rect, in four row bands on three threads and
// the caller. Origins are the canvas positions of each image's (0, 0).
// 0; 2 for bad arguments; 3 for another format; 4 without memory (nothing
// pasted); or the first failing band's code. A band whose thread cannot be
// started runs on the caller.
int pasteWarped(LockedPool* pool, const PasteKeepRows* keep, PlaneImage* dst, BitMask* dstMask,
                const PlaneImage* src, const BitMask* srcMask, u32 format, const IRect* rect,
                const i32 srcOrigin[2], const i32 dstOrigin[2]);

// Bands of the paste over canvas rows [top, bottom): the band count (1 for
// fewer than 4 rows, else 4) and count + 1 bounds; the inner bounds lie on
// even rows of the destination, whose row 0 is at canvas row dstTop.
i32 pasteBandCount(i32 rows);
i32 pasteBandBounds(i32 top, i32 bottom, i32 dstTop, i32 bound[5]);

// The panorama image and its cleared coverage mask from pool. 0; 2, 3
// (format), 4 (memory); on failure both outputs are null.
int canvasHeaderInit(PlaneImage** img, BitMask** mask, const IRect* rect, LockedPool* pool,
                     u32 format);
void canvasHeaderFree(PlaneImage** img, BitMask** mask, LockedPool* pool);

// Largest rectangle that mask fills inside limit (canvas coordinates; the
// mask's (0, 0) lies at origin's left and top), in mask coordinates, left and
// top raised to multiples of 4 and the size cut to multiples of 16. A null
// mask gives origin. When nothing is covered the result is empty and *found
// (if given) is 0; else 1.
IRect validRect(const BitMask* mask, const IRect* origin, const IRect* limit, i32 circumference,
                i32 rounding, u64 vertical, i32* found);

struct SweepCore;

// Grey pyramid of levels 0..levels-1 (0x701) of a planar frame: level 0
// shares the frame's first plane, the others are halved from it. 0; 2 bad
// arguments; 3 for a frame that is not planar; 4 without memory.
int greyPyramidGamma(PlaneImage*** out, const PlaneImage* frame, i32 levels, u64 planar,
                     LockedPool* pool);
// Frees the pyramids of the core's registered frames (level 0's pixels stay
// with the frame). 0; 2 for a null core.
int frameAlignRelease(SweepCore* core, LockedPool* pool);

// Yaw of rotation R: v = R (0, 0, F); -atan2(v.x, v.z), or -atan2(v.y, v.z)
// for a vertical sweep.
double yawOfRotation(const Mat3* R, u64 vertical, double focal);

// Earlier frame next to frame i along the sweep, by the offsets it was handed
// with: for an offset of 1 or more the frame of the largest offset that is
// at least 0, else the one of the smallest offset that is at most 0 (the
// first of equals); -1 for none.
i32 sweepNeighbourOf(const SweepCore* core, i32 i);
// Frame i's yaw continuous along the sweep: yawOfRotation of its rotFit
// moved by whole turns to lie within half a turn of ref.
double yawNear(const SweepCore* core, i32 i, double ref);

// Makes view a window of src over rect (no pixels copied). 0; 2 for a null
// image or rect, differing formats or a rect outside src; 3 for a format
// without a layout.
int sweepViewRegion(PlaneImage* view, const PlaneImage* src, const IRect* rect);

// Outline of a w x h frame with rotation R projected onto the canvas (mode 0
// upright cylinder, 1 lying cylinder): the footprint rectangle (even origin,
// size a multiple of 4), the centre, and the 2(w + h) projected points in
// one pool block the caller frees. 0; 2 bad arguments; 4 without memory.
int layoutFootprintEx(i32 w, i32 h, const Mat3* R, IRect* rect, i32 centre[2], i32** points,
                      i32* count, i32 divisor, u32 mode, u32 unused, u64 vertical, LockedPool* pool,
                      double focal);
// Per-row and per-column spans of a closed outline into table, whose rect is
// set. 0 (also for an empty rect) or the code of edgeTableCreate.
int footprintRowEdges(const i32* points, i32 count, EdgeTable* table, LockedPool* pool);
// As footprintRowEdges into a new table for rect, every point first clamped
// into rect. 2 for an empty rect.
int footprintRowEdgesEx(const i32* points, i32 count, const IRect* rect, EdgeTable* table,
                        LockedPool* pool);
// Outline of src (frame pixels; null: the whole w x h frame) on the canvas:
// box receives its bounding box (maxima inclusive), centre the frame centre,
// footprint the spans of the outline clamped into the box. 0 (an empty box
// leaves the footprint unfilled); 2 bad arguments; 4 without memory.
int layoutFootprint(i32 w, i32 h, const Mat3* R, IRect* box, i32 centre[2], i32 divisor,
                    const IRect* src, EdgeTable* footprint, u32 mode, u32 unused, u64 vertical,
                    LockedPool* pool, double focal);
// City-block distance of every cell to the nearest cell equal to key, in
// place; the largest distance.
i32 edgeDistance(i16* map, i32 pitch, i32 width, i32 height, i16 key);

struct SweepCore;
struct SweepCanvas;
struct FaceList;

// Rectangle rect of frame index projected onto the canvas with its Q12
// rotation, moved by a whole turn to meet the frame's footprint, relative to
// the footprint's origin: corner extremes with the lowest bit cleared, right
// and bottom inclusive. Zero for bad arguments.
IRect layoutOutline(const SweepCanvas* canvas, const IRect* rect, i32 index);
// Face-region footprints of a w x h frame with rotation R: the widest face
// (tallest for a vertical sweep) and the band beside, under or over it by the
// orientation code. *out receives a pool block of *count footprints (a
// region empty after clipping stays zeroed). 0 (nothing built for no faces);
// 2 bad arguments; 4 without memory (the block stays with the caller).
int layoutOutlineAll(SweepCore* core, EdgeTable** out, i32* count, i32 w, i32 h, const IRect* faces,
                     i32 faceCount, i32 code, const Mat3* R, u32 mode, u32 unused, u64 vertical,
                     LockedPool* pool, double focal);
// Marks with 1 the half-resolution cells of map (frame footprint rectangle
// frame) that the face-region footprints cover, each moved by whole turns
// to meet the frame. out receives the frame rectangle at half resolution.
void layoutWeightFill(i16* map, i32 pitch, i32 width, i32 height, const IRect* frame,
                      const EdgeTable* regions, i32 count, IRect* out, u64 vertical, double focal);
// Half-resolution weight map of frame i from pool: distance to the face
// regions of frame source, capped, scaled by the core's weight gain. 0; 2 bad
// arguments; 4 without memory. The map belongs to the caller.
int layoutWeightMap(const SweepCanvas* canvas, i32 i, i32 source, i16** map, i32* width,
                    i32* height, i32* cap, LockedPool* pool);
// Seam-guide map of new frame i when it lies two places beside frame 0 in
// yaw order next to a frame that has a guide entry: rechains its warpRot
// from that neighbour and appends an entry with the map, which the caller
// frees. *flag 1 when the side was taken; *map the map or null. 0; 2 bad arguments; 4 without
// memory.
int layoutOrder(SweepCore* core, i32 i, u64* flag, i16** map, LockedPool* pool);
// Frees the face-region footprints of every frame and both per-frame arrays.
void layoutBuffersFree(SweepCore* core, SweepCanvas* canvas, LockedPool* pool);

// Protected rectangles of frame i's faces in its warped image (the image at
// the start of the frame's warped-frame block) into its face slot: each
// face looked for again in a crop around it, its box taken from landmarks
// when found, widened when not. The count is the number of rectangles
// written. 0; 2 bad arguments; 4 without memory for the view; or the
// detector's code.
int framePlace(SweepCanvas* canvas, i32 i);

// Joins a warped frame (footprint N) to the panorama (covered rectangle Q,
// canvas extents E) along a seam in their overlap, limited across the sweep
// to limit. The code of the seam run, or 0 when they do not overlap.
int frameSeamStitch(SweepCore* core, PlaneImage* pano, BitMask* panoMask, PlaneImage* frame,
                    BitMask* frameMask, const IRect* Q, const IRect* E, const IRect* N,
                    const FaceList* facesNeighbour, const FaceList* facesNew, u64 axis,
                    i32 pctStart, i32 pctEnd, i32 newIndex, i32 neighbourIndex, const IRect* limit);
