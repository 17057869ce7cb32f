// Dense optical flow between two 8-bit grey images by dense inverse search:
// per pyramid level, square patches of the reference are tracked into the
// target by inverse-compositional Gauss-Newton steps on the mean-normalised
// squared difference, propagated between horizontal neighbours, densified and
// carried to the next finer level.
//
// Use: disInit, disSetReference, disSetTarget, disCompute (reference to
// target), optionally disSwap and disCompute again (target to reference),
// disRelease. A level of the same size as the input shares its pixels, so the
// images handed in must stay alive until the last disCompute. One thread.
//
// Result codes: 0 success, 2 bad argument (null object, empty image, an image
// that is not one 8-bit channel, images of unequal sizes, no images set),
// 4 out of memory.
#pragma once

#include <cstddef>
#include <vector>

#include "pln_types.h"
#include "zeb/zeb_mat.h"

// Type codes used by the flow besides ZEB_8UC1 and ZEB_32FC1.
constexpr i32 kDisS16C1 = ZEB_MAKETYPE(3, 1);
constexpr i32 kDisF32C2 = ZEB_MAKETYPE(5, 2);
constexpr i32 kDisF32C3 = ZEB_MAKETYPE(5, 3);

// Border of the padded target on every side.
constexpr i32 kDisBorder = 16;

struct DisFlowParams {
    i32 finestLevel;  // finest computed level, 0 = full resolution
    i32 patchStride;
    i32 iterations;  // per level, split over the two passes
    i32 patchSize;   // 8, 12 or 16
    float scale;     // size ratio between neighbouring levels
};

struct DisSize {
    i32 width;
    i32 height;
};

struct DisFlow {
    std::vector<Mat> refPyramid;
    std::vector<Mat> tgtPyramid;
    std::vector<Mat> tgtPadded;
    std::vector<Mat> refPadded;
    std::vector<Mat> refGradX;
    std::vector<Mat> refGradY;
    std::vector<Mat> tgtGradX;
    std::vector<Mat> tgtGradY;
    std::vector<Mat> denseFlow;
    std::vector<i32> levelStride;
    Mat patchFlow;
    std::vector<Mat> refInvHessian;
    std::vector<Mat> tgtInvHessian;
    std::vector<Mat> refGradSum;
    std::vector<Mat> tgtGradSum;
    i32 finestLevel;
    i32 coarsestLevel;
    i32 patchSize;
    i32 patchStride;
    i32 iterations;
    float scale;
    i32 levelCount;
    std::vector<DisSize> levelSizes;
    u8 refReady;
    u8 tgtReady;
    u8 refPaddedReady;
    u8 tgtPaddedReady;
    i32 refWidth;
    i32 refHeight;
    i32 tgtWidth;
    i32 tgtHeight;
};

// ---------------------------------------------------------------- object

void disInit(DisFlow* f, const DisFlowParams& params);
void disRelease(DisFlow* f);
i32 disSetReference(DisFlow* f, const Mat& image);
i32 disSetTarget(DisFlow* f, const Mat& image);
// U and V get the flow at the finest used level's size, one float channel each.
i32 disCompute(DisFlow* f, Mat& u, Mat& v);
void disSwap(DisFlow* f);

// Plans the level count and sizes; returns the level count (at least 1 for a
// size of at least 2 x 2; 0 otherwise).
i32 disLevelCount(DisFlow* f, i32 width, i32 height, i32 patchSize, i32 finestLevel,
                  std::vector<DisSize>& sizes, float scale);
i32 disAllocLevels(DisFlow* f);
i32 disBuildPyramid(DisFlow* f, const Mat& image, const std::vector<DisSize>& sizes,
                    std::vector<Mat>& pyramid);

// ---------------------------------------------------------------- per-level kernels
// The vector flag chooses the vector path (1) or the scalar rule (0); both give
// the same bits.

// Patch grid of a level: 0 columns (rows) when the level is narrower (lower)
// than a patch.
i32 disGridCount(i32 size, i32 patchSize, i32 stride);

// Padded copy: (h + 32) x (w + 32), the border repeating the nearest edge pixel.
void disPadImage(const Mat& src, Mat& dst);

// 3 x 3 Sobel with repeated borders, saturating 16-bit.
void disComputeGradients(const Mat& src, Mat& gx, Mat& gy, i32 vec);

// Inverse Hessian (a, b, c) and gradient sums (gx, gy) of one patch.
void disPatchHessian(const i16* ix, const i16* iy, size_t step, i32 patchSize, i32 vec,
                     float* invHessian, float* gradSum);
void disPatchPrecompute(const Mat& ix, const Mat& iy, i32 patchSize, i32 stride, Mat& invHessian,
                        Mat& gradSum, i32 vec);

// Mean-normalised squared difference of the patch of A at (ax, ay) against the
// padded target at two search positions (P coordinates).
void disWarpedSsd(const u8* a, size_t aStep, const u8* p, size_t pStep, i32 ax, i32 ay,
                  i32 patchSize, float x1, float y1, float x2, float y2, float* ssd1, float* ssd2,
                  i32 vec);
// The same at one position, with the descent terms bx, by; gradients step in
// elements.
void disWarpedSsdMean(const u8* a, size_t aStep, const u8* p, size_t pStep, const i16* ix,
                      const i16* iy, size_t gStep, i32 ax, i32 ay, i32 patchSize, float x, float y,
                      float gx, float gy, float* ssd, float* bx, float* by, i32 vec);

// Search position of a patch corner c (pixels) with flow f, clamped so that the
// patch and its bilinear neighbours stay inside the padded image.
float disSearchPos(i32 corner, float flow, i32 patchSize, i32 size);

void disSpatialPropagate(const u8* a, size_t aStep, const u8* p, size_t pStep, i32 w, i32 h,
                         const Mat& dense, Mat& patchFlow, i32 nx, i32 ny, i32 patchSize,
                         i32 stride, i32 border, i32 vec);
void disPropagateRows(const u8* a, size_t aStep, const u8* p, size_t pStep, i32 w, i32 h,
                      Mat& patchFlow, i32 nx, i32 ny, i32 patchSize, i32 stride, i32 border,
                      i32 vec);
void disRefinePatches(const u8* a, size_t aStep, const u8* p, size_t pStep, const i16* ix,
                      const i16* iy, size_t gStep, i32 w, i32 h, const Mat& invHessian,
                      const Mat& gradSum, Mat& patchFlow, i32 nx, i32 ny, i32 patchSize, i32 stride,
                      i32 border, i32 iterations, i32 vec);
i32 disRefineLevel(DisFlow* f, Mat& dense, const Mat& a, const Mat& p, const Mat& ix, const Mat& iy,
                   i32 passes, i32 level, i32 nx, i32 ny);

void disDensify(const Mat& patchFlow, const Mat& a, const Mat& b, i32 w, i32 h, Mat& dense,
                i32 stride, i32 patchSize, i32 nx, i32 ny, i32 vec);
void disUpsampleFlow(const Mat& coarse, Mat& fine);
void disResizeU8(const Mat& src, Mat& dst);
void disResizeF32(const Mat& src, Mat& dst);
void disSplitFlow(const Mat& dense, Mat& u, Mat& v);
