// Preview point tracker: grey pyramids with gradient images, corners picked
// per grid cell, and a pyramidal Lucas-Kanade tracker that measures the mean
// shift of the image content between preview frames. All memory comes from
// the caller's memory manager.
#pragma once

#include "pln_thread.h"
#include "pln_types.h"
#include "threadpool.h"

enum {
    TRK_MAX_POINTS = 30,
    TRK_MAX_LEVELS = 10,      // level images per pyramid
    TRK_MAX_GRAD_LEVELS = 8,  // gradient images per pyramid; the level count never exceeds it
    TRK_TOP_PIXELS = 14400,   // the coarsest level holds at most this many pixels
    TRK_HALF_WINDOW = 5,      // 11 x 11 tracking window
    TRK_CORNER_THRESHOLD = 109,
    TRK_GRAD_FLOOR = 6,  // gradients of a smaller magnitude are stored as 0
};

// Result codes of the tracker.
enum {
    TRK_ERR_NULL = -2,
    TRK_ERR_NOMEM = -3,
    TRK_ERR_TYPE = -104,
    TRK_ERR_FEW = -110,   // fewer than 4 points tracked
    TRK_ERR_SOME = -111,  // 4 or 5 points tracked
};

// One level image: u8 grey values or i8 gradients, pitch = width rounded up to 4.
struct TrkImage {
    i32 width;
    i32 height;
    i32 pitch;
    u8* pixels;
};

struct TrkPoint {
    float x;
    float y;
};

struct TrkPyramid {
    TrkImage* level[TRK_MAX_LEVELS];
    TrkImage* gradX[TRK_MAX_GRAD_LEVELS];
    TrkImage* gradY[TRK_MAX_GRAD_LEVELS];
};

struct PointTracker {
    // pyr[0] is A (the last frame that moved), pyr[1] is B (the new frame);
    // they exchange roles after a frame with motion.
    TrkPyramid pyr[2];
    i32 levels;
    TrkPoint* pointBlock;  // the four arrays below, one allocation
    TrkPoint* prev;        // tracked from (in A)
    TrkPoint* cur;         // tracked to (in B)
    TrkPoint* back;        // back-tracked into A
    TrkPoint* fwd;         // copy of the forward result
    i32* result;           // last trkTrackPoint result per point
    i32 tracked;           // points that survived the current frame
    i32 count;             // points in the arrays
    i32 type;              // 4 or 8
    i64 redetect;          // 1: the next frame only detects corners
    i32 direction;         // 0..3, -1 unknown
    i64 moving;            // 1 when the last frame moved
    u32 frameFormat;       // pixel format of the frames the grey images come from
};

// Mean structure tensor over a window.
struct TrkTensor {
    double xx;
    double xy;
    double yy;
};

// 0, -2 (null output, or a size outside 1..2^30 pixels a side or needing more
// than 8 levels), -3 (no memory; nothing stays allocated).
int trkCreate(PointTracker** out, i32 width, i32 height, i32 type, i32 reserved1, i32 reserved2,
              MemMgr mgr);
void trkDestroy(PointTracker** tracker, MemMgr mgr);
// Level count for a level-0 size: 2, plus the halvings down to 14400 pixels.
i32 trkLevelCount(i32 width, i32 height);

TrkImage* trkImageCreate(MemMgr mgr, i32 width, i32 height);
void trkImageFree(MemMgr mgr, TrkImage* image);

// Gradients of level into gradX, gradY and, when next is given, the next
// level. scratch holds at least 12 x width bytes. 0, or 2 for null images,
// null scratch or a pitch that differs from the gradients'.
int trkLevelBuild(u8* scratch, const TrkImage* level, TrkImage* gradX, TrkImage* gradY,
                  TrkImage* next);
// trkLevelBuild on the rows [y0, y1) of the level only (the next level's
// rows from the even rows among them); bands of one level may run at once,
// each with its own scratch.
int trkLevelBuildRows(u8* scratch, const TrkImage* level, TrkImage* gradX, TrkImage* gradY,
                      TrkImage* next, i32 y0, i32 y1);
// trkLevelBuildRows with the level's rows read from src (the level's size,
// srcPitch bytes a row), each row copied into the level as it is read.
int trkLevelBuildRowsFrom(u8* scratch, const u8* src, i32 srcPitch, TrkImage* level,
                          TrkImage* gradX, TrkImage* gradY, TrkImage* next, i32 y0, i32 y1);
// The same by the plain per-pixel rule (the reference of the vector path).
int trkLevelBuildScalar(u8* scratch, const TrkImage* level, TrkImage* gradX, TrkImage* gradY,
                        TrkImage* next);

// The detection grid of a W x H level: margins, cell size, corner spacing.
void trkGridLayout(i32 W, i32 H, i32* mx, i32* my, i32* cw, i32* ch, i32* r);
// Corner detection on level 0 of pyr: tops points[0..*count) up to 30.
void trkDetectGrid(MemMgr mgr, const TrkPyramid* pyr, TrkPoint* points, i32* count,
                   i32 directionMode);
// The same, the responses of the next cells computed on the pool, if given,
// while the corners are still picked cell by cell in order.
void trkDetectGridPool(MemMgr mgr, const TrkPyramid* pyr, TrkPoint* points, i32* count,
                       i32 directionMode, ThreadPool* pool);
// Runs fn on each of args[0..n) on the pool and waits for them; a task the
// pool refuses or loses runs on the caller. Null pool: all on the caller.
void trkRunTasks(ThreadPool* pool, ThreadPoolFn fn, void* const* args, i32 n);
// Corner responses of the w x h region at (x0, y0) of the gradient images
// into resp (w x h, row-major); rowBuf holds 12 x (w + 2) i32.
void trkCornerScore(const TrkImage* gx, const TrkImage* gy, i32 x0, i32 y0, i32 w, i32 h, i32* resp,
                    i32* rowBuf);
// The same by the plain rule (the reference of the vector path).
void trkCornerScoreScalar(const TrkImage* gx, const TrkImage* gy, i32 x0, i32 y0, i32 w, i32 h,
                          i32* resp, i32* rowBuf);
// Response of one summed tensor (A = sum gx^2, B = sum gx gy, C = sum gy^2).
i32 trkNonMax(i32 a, i32 b, i32 c);
// Up to n maxima of resp (w x h) at least r apart; positions offset by
// (ox, oy) into xs, ys. Returns how many were found. Zeroes around each.
i32 trkTopCorners(i32* resp, i32 w, i32 h, i32 n, i32 r, i32 ox, i32 oy, i32* xs, i32* ys);
// Position of the largest response (first in row order); its value.
i32 trkNextMax(const i32* resp, i32 w, i32 h, i32* x, i32* y);
// One cell: adds up to 2 corners of the cell that keep r from every point.
void trkPickCorners(const TrkPyramid* pyr, i32 x0, i32 y0, i32 cw, i32 ch, i32 r, i32* resp,
                    i32* rowBuf, TrkPoint* points, i32* count);
// The picking half of trkPickCorners, from the cell's responses (consumed).
void trkPickFromScores(i32* resp, i32 x0, i32 y0, i32 cw, i32 ch, i32 r, TrkPoint* points,
                       i32* count);

void trkSetDirection(PointTracker* tracker, i32 mode);
i32 trkGetDirection(const PointTracker* tracker);
i32 trkPointCount(const PointTracker* tracker);

// Mean tensor of the gradients over the window at (x, y) clipped to the
// image; the pixel count (0 when the window misses the image).
i32 trkWindowSums(const TrkImage* gx, const TrkImage* gy, i32 x, i32 y, i32 halfWindow,
                  TrkTensor* g);
// One point through the pyramids: 0 with *out the tracked position, -1 lost
// (*out = the input).
int trkTrackPoint(TrkImage* const* from, TrkImage* const* fromGx, TrkImage* const* fromGy,
                  TrkImage* const* to, i32 levels, i32 halfWindow, float x, float y, TrkPoint* out);
// A run of points; results[i] the point's result, status[i] 1 when it is 0.
int trkTrackPoints(TrkImage* const* from, TrkImage* const* fromGx, TrkImage* const* fromGy,
                   TrkImage* const* to, i32 levels, i32 halfWindow, const TrkPoint* in, i32 count,
                   TrkPoint* out, i32* results, u8* status);

// One frame: dx, dy the content's motion since the last frame that moved.
// 0, -2, -104, -110, -111, 4 (no memory).
int trkEstimateShift(PointTracker* tracker, const u8* grey, void* reserved1, void* reserved2,
                     float* dx, float* dy, MemMgr mgr, ThreadPool* pool);
// Track every point forward and back and keep the good ones. 0 or 4.
int trkTrackPool(MemMgr mgr, PointTracker* tracker, ThreadPool* pool);
int trkTrackThread(MemMgr mgr, PointTracker* tracker);
void trkFilterBorder(PointTracker* tracker);
// The keep test of one tracked point: both status bytes 1, both positions
// inside level 0, forward-backward error below 5 px, motion below 0.15 W.
int trkKeepPoint(const PointTracker* tracker, const TrkPoint* prev, const TrkPoint* cur,
                 const TrkPoint* back, u8 fwdStatus, u8 bwdStatus);
// Re-track the points tracked from against a reference frame (W x H bytes).
// 0 or -2; 4 when the status bytes cannot be allocated (done stays 0).
int trkTrackThreadEx(PointTracker* tracker, const u8* reference, float* ex, float* ey, i64* done,
                     MemMgr mgr, ThreadPool* pool);

// A tracking task: points [first, first + count) from pyramid `from` into
// `to` and back. TrkTask is the argument of trkTrackHalfA / trkTrackHalfB.
struct TrkTask {
    const PointTracker* tracker;
    const TrkPyramid* from;
    const TrkPyramid* to;
    const TrkPoint* start;  // tracked from
    TrkPoint* out;          // forward result
    TrkPoint* back;         // backward result
    TrkPoint* fwd;          // forward copy
    i32* result;
    i32 first;
    i32 count;
    u8* fwdStatus;
    u8* bwdStatus;
    SyncEvent* done;  // signalled at the end of trkTrackHalfA
};
void* trkTrackHalfA(void* task);
void* trkTrackHalfB(void* task);

#if defined(PLN_TEST_HOOKS)
// ---- Test hooks: not for production use ----
// 1: trkTrackThread behaves as if no thread could be started.
void trkSetThreadFailForTest(int fail);
// 1: trkTrackPoint uses only its plain loops (the reference of the vector ones).
void trkSetPlainTrackForTest(int plain);
// ---- end of test hooks ----
#endif
