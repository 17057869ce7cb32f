// Exposure matching of a warped frame against the panorama: block gains over
// the overlap, applied to the frame's luma in Q11 fixed point.
#pragma once

#include "bitmask.h"
#include "lockpool.h"
#include "pln_types.h"

enum {
    GAIN_BLOCK_SIZE = 128,  // requested block side
    GAIN_BLOCK_MIN = 16,    // smallest block side
    GAIN_MIN_COVER = 10,    // set bits a block needs in both masks
    GAIN_AGREE = 50,        // luma difference below which a pixel is used
    GAIN_Q = 11,            // fixed-point bits of a gain
};

#define GAIN_LOW 0.6f
#define GAIN_HIGH 1.4f

// Luma view of a rectangle of an image: pixel (x, y) of the view is luma byte
// lumaIndex(x0 + x) of row y0 + y.
struct LumaView {
    u8* plane;
    i32 pitch;
    i32 x0;
    i32 y0;
    i32 width;
    i32 height;
    u8 packed;  // 1: packed 4:2:2, luma bytes at lumaPos0 / lumaPos1 of each group
    u8 pos0;
    u8 pos1;
};

// Mask bits of a view: view pixel (x, y) is mask bit (xOffset + x, yOffset + y).
struct MaskView {
    const BitMask* mask;
    i32 xOffset;
    i32 yOffset;
};

struct GainBlock {
    LumaView view;
    MaskView mask;
    i32 left;  // position in the overlap
    i32 top;
};

struct GainBlockStats {
    u32 sumA;  // panorama luma
    u32 sumB;  // frame luma
    i32 count;
    u64 valid;
};

struct GainGrid {
    LockedPool* pool;
    float reg;     // 0.1
    float lambda;  // 10.0
    i32 overlapW;
    i32 overlapH;
    i32 blockW;
    i32 blockH;
    i32 capacity;
    i32 used;
    GainBlock* blocks;
    i32 counts[4];  // columns and rows per image
    i32 images;
    float* gains;  // per block of one image, row-major
    u16* gainsQ;
    GainBlockStats* stats;
    float globalA;  // slice totals over pixels covered in both
    float globalB;
};

int gainGridCreate(GainGrid** out, i32 overlapW, i32 overlapH, i32 blockW, i32 blockH, i32 images,
                   LockedPool* pool);
int gainGridFree(GainGrid** grid);

// Sets up a luma view of rect of img. 0; 2 for a null record, a rectangle
// outside the image or missing planes; 3 for a format without a luma plane.
int lumaViewSetup(LumaView* v, const PlaneImage* img, const IRect* rect);
inline u8* lumaAt(const LumaView* v, i32 x, i32 y) {
    const i32 ax = v->x0 + x;
    const i32 idx = v->packed ? ((ax >> 1) << 2) + ((ax & 1) ? v->pos1 : v->pos0) : ax;
    return v->plane + static_cast<i64>(v->y0 + y) * v->pitch + idx;
}
inline int maskViewBit(const MaskView* m, i32 x, i32 y) {
    const i32 ax = m->xOffset + x;
    const i32 ay = m->yOffset + y;
    const BitMask* b = m->mask;
    if (ax < 0 || ay < 0 || ax >= b->width || ay >= b->height || !b->bits) return 0;
    return (b->bits[static_cast<i64>(ay) * b->pitch + (ax >> 3)] >> (ax & 7)) & 1;
}

// Cuts the view into the grid's blocks (aligned by direction d) and appends a
// record per block. 0; 2 for a null record or a view of another size; 4 full.
int blockStatsCollect(GainGrid* grid, const LumaView* image, const MaskView* mask, i32 d);
// Measures the blocks of images 0 (panorama) and 1 (frame) and solves the
// frame's gains. 0; 2 for a null or incomplete grid; 4 without memory.
int gainSolve(GainGrid* grid);
// Fills gains outside [GAIN_LOW, GAIN_HIGH] from their neighbours or the mean;
// all 1.0 when none is inside.
void gainStats(GainGrid* grid, i32 image);
// Q11 form of a gain, clamped to [GAIN_LOW, GAIN_HIGH] first.
u16 gainToQ11(float g);
// The optimal regularised gain of one block.
float gainBlockSolve(float meanA, float meanB, float g0, float lambda);
// Applies the Q11 gains to the luma of app (the application rectangle of the
// frame); o is the overlap inside it. 0; 2 bad arguments; 4 without memory.
int gainApply(GainGrid* grid, i32 image, const LumaView* app, const IRect* o, i32 d);
// Q11 interpolation between two gains whose centres lie dist apart, at t.
// The start gain enters as g0 << 12 so that a partial block, whose centre
// spacing does not divide 4096, still gives g0 at t = 0.
inline i32 gainLerpQ11(i32 g0, i32 g1, i32 t, i32 dist) {
    const i32 s = 4096 / dist;
    return (g0 * 4096 + t * (g1 - g0) * s + 2048) >> 12;
}
// Q11 gain of a fade-band line: G blended with weight w towards 1.0.
i32 gainFadeQ11(i32 g, float w);

// One row of contiguous luma times per-pixel Q11 gains, rounded and limited
// to 255: the scalar rule and the vector form that gives the same bytes.
void gainRowScalar(u8* luma, const u16* gain, i32 n);
void gainRowVector(u8* luma, const u16* gain, i32 n);

// Statistics of n pixels of one block row with contiguous luma a and b: pixel
// x counts where bit bitA + x of maskA and bit bitB + x of maskB are both set.
// Each counted pixel adds its luma to *sa and *sb (one float addition a pixel,
// in column order); those that agree within GAIN_AGREE also add to st. The
// scalar rule and the vector form that gives the same sums.
void statsRowScalar(const u8* a, const u8* b, const u8* maskA, i32 bitA, const u8* maskB, i32 bitB,
                    i32 n, float* sa, float* sb, GainBlockStats* st);
void statsRowVector(const u8* a, const u8* b, const u8* maskA, i32 bitA, const u8* maskB, i32 bitB,
                    i32 n, float* sa, float* sb, GainBlockStats* st);

i32 maskPopcount(const MaskView* m, i32 width, i32 height);

// Matches the warped frame's luma to the panorama over Q ∩ N ∩ E. 0 (also for
// no overlap); 2 bad arguments; 3 unsupported format; 4 without memory.
int exposureCompensate(LockedPool* pool, i32 d, i32 frameIndex, const PlaneImage* pano,
                       const BitMask* panoMask, PlaneImage* frame, const BitMask* frameMask,
                       const IRect* q, const IRect* e, const IRect* n);
