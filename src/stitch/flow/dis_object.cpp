// Flow object: level plan, per-level buffers, pyramids and the coarse-to-fine driver.
#include <cmath>
#include <utility>

#include "disflow.h"
#include "numeric.h"
#include "zeb/zeb_log.h"

using namespace pln;

namespace {

const char kSource[] = "DisFlowSIMD";

// Both setters refuse an image that fails this test before they touch any state, so a rejected
// call leaves the object as it was.
bool isGrey8(const Mat& m) { return m.data && m.type() == ZEB_8UC1 && m.rows > 0 && m.cols > 0; }

// A matrix with no rows or no columns may hold a null pointer without being a failure. That
// happens for the patch grids of a level smaller than one patch, where disGridCount gives 0.
bool created(const Mat& m, i32 rows, i32 cols) {
    return m.data != nullptr || rows == 0 || cols == 0;
}

bool makeMat(Mat& m, i32 rows, i32 cols, i32 type) {
    m.create(rows, cols, type);
    return created(m, rows, cols);
}

// Gradients and patch data of one side on every used level.
i32 prepareGradients(DisFlow* f, const std::vector<Mat>& pyr, std::vector<Mat>& gx,
                     std::vector<Mat>& gy, std::vector<Mat>& hess, std::vector<Mat>& sums) {
    // Levels below finestLevel only serve as steps towards the finest one and have no gradient
    // buffers, so the loop must start at finestLevel.
    for (i32 k = f->finestLevel; k <= f->coarsestLevel; ++k) {
        // A planned level is at least 2 x 2, so a null pointer means the buffer was not created or
        // this side has not been set since the plan was made. hess and sums are left out of the
        // test because they may rightly be empty.
        if (!pyr[k].data || !gx[k].data || !gy[k].data) return PLN_ERR_NOMEM;
        disComputeGradients(pyr[k], gx[k], gy[k], 1);
        disPatchPrecompute(gx[k], gy[k], f->patchSize, f->levelStride[k], hess[k], sums[k], 1);
    }
    return PLN_OK;
}

i32 preparePadded(DisFlow* f, const std::vector<Mat>& pyr, std::vector<Mat>& padded) {
    // The padded buffers exist only from finestLevel up, as do the gradients. disPadImage reads
    // the last byte of each row, so the null test has to come first.
    for (i32 k = f->finestLevel; k <= f->coarsestLevel; ++k) {
        if (!pyr[k].data || !padded[k].data) return PLN_ERR_NOMEM;
        disPadImage(pyr[k], padded[k]);
    }
    return PLN_OK;
}

// Whether the current plan was made for an image of this size (an odd finest
// level makes the plan's sizes differ from the image's).
bool planMatches(DisFlow* f, i32 width, i32 height) {
    // An empty plan is what disRelease and a failed disLevelCount leave behind, and it matches no
    // image.
    if (f->levelSizes.empty()) return false;
    std::vector<DisSize> sizes;
    // The plan is worked out again from the current parameters into a local vector, so the stored
    // plan and its buffers stay untouched. With finestLevel 0 an image 641 wide is planned as 640,
    // which is why whole plans are compared and not the image size with level 0.
    disLevelCount(f, width, height, f->patchSize, f->finestLevel, sizes, f->scale);
    if (sizes.size() != f->levelSizes.size()) return false;
    for (size_t k = 0; k < sizes.size(); ++k)
        if (sizes[k].width != f->levelSizes[k].width || sizes[k].height != f->levelSizes[k].height)
            return false;
    return true;
}

// Plans and sizes the levels when the image's size is not the planned one.
i32 planFor(DisFlow* f, const Mat& image) {
    // A matching plan keeps every buffer and ready flag, so setting the second image of a pair
    // does not throw away the work done for the first.
    if (planMatches(f, image.cols, image.rows)) return PLN_OK;
    // The new sizes go straight into the object. When no plan is possible the vector comes back
    // empty, so the next call plans afresh.
    if (disLevelCount(f, image.cols, image.rows, f->patchSize, f->finestLevel, f->levelSizes,
                      f->scale) <= 0)
        return PLN_ERR_ARG;
    // The other side's data belong to the old plan.
    f->refReady = f->tgtReady = f->refPaddedReady = f->tgtPaddedReady = 0;
    // Allocation empties the pyramids of both sides. After a change of size the other image has to
    // be set again before disCompute can succeed.
    return disAllocLevels(f);
}

// The caller must make sure that src is exactly twice dst in both directions, since rows 2y and 2y
// + 1 and columns 2x and 2x + 1 are read without clamping.
i32 level2x2(const Mat& src, Mat& dst) {
    // The byte average drops the remainder: 1, 2, 2 and 2 add up to 7 and give 1. The other branch
    // reads the data as float, which holds because disBuildPyramid admits no third type.
    if (src.type() == ZEB_8UC1) {
        for (i32 y = 0; y < dst.rows; ++y) {
            const u8* r0 = src.data + static_cast<size_t>(2 * y) * src.step;
            const u8* r1 = r0 + src.step;
            u8* out = dst.data + static_cast<size_t>(y) * dst.step;
            for (i32 x = 0; x < dst.cols; ++x)
                out[x] = static_cast<u8>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >>
                                         2);
        }
    } else {
        for (i32 y = 0; y < dst.rows; ++y) {
            const float* r0 = reinterpret_cast<const float*>(src.data +
                                                             static_cast<size_t>(2 * y) * src.step);
            const float* r1 = reinterpret_cast<const float*>(
                src.data + static_cast<size_t>(2 * y + 1) * src.step);
            float* out = reinterpret_cast<float*>(dst.data + static_cast<size_t>(y) * dst.step);
            for (i32 x = 0; x < dst.cols; ++x)
                out[x] = (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) * 0.25f;
        }
    }
    return PLN_OK;
}

}  // namespace

// Sets the parameters and leaves all buffers empty; the first image set afterwards makes the plan.
// The object must already be constructed, because its old contents are released first.
void disInit(DisFlow* f, const DisFlowParams& params) {
    if (!f) return;
    // This has to come before the assignments below, since disRelease also sets the parameters to
    // zero.
    disRelease(f);
    f->patchSize = params.patchSize;
    if (f->patchSize != 8 && f->patchSize != 12 && f->patchSize != 16) {
        ZebLogMessage(kSource, 2359, ZEB_LOG_WARNING).stream()
            << "patch size should be one of 8, 12 and 16";
        f->patchSize = 8;
    }
    f->finestLevel = params.finestLevel;
    f->patchStride = params.patchStride;
    // The count is taken as given. disRefinePatches halves it for each pass, so 0 or 1 means
    // propagation without any refinement.
    f->iterations = params.iterations;
    f->scale = params.scale;
    // Values no plan can use: the nearest usable ones.
    if (f->finestLevel < 0) f->finestLevel = 0;
    // disGridCount returns 0 for a stride below 1, which would leave every level without patches.
    if (f->patchStride < 1) f->patchStride = 1;
    // The negated comparison also catches NaN. Infinity would pass it, hence the second test.
    if (!(f->scale > 1.0f) || !std::isfinite(f->scale)) f->scale = 2.0f;
}

// Frees the buffers and zeroes the parameters too. With patchSize 0 no plan can be made, so
// disInit must run again before an image is set.
void disRelease(DisFlow* f) {
    if (!f) return;
    std::vector<Mat>* vecs[] = {&f->refPyramid,    &f->tgtPyramid,    &f->tgtPadded,
                                &f->refPadded,     &f->refGradX,      &f->refGradY,
                                &f->tgtGradX,      &f->tgtGradY,      &f->denseFlow,
                                &f->refInvHessian, &f->tgtInvHessian, &f->refGradSum,
                                &f->tgtGradSum};
    // Swapping with an empty temporary gives the vector's storage back, whereas clear() would keep
    // its capacity.
    for (std::vector<Mat>* v : vecs) std::vector<Mat>().swap(*v);
    std::vector<i32>().swap(f->levelStride);
    std::vector<DisSize>().swap(f->levelSizes);
    f->patchFlow.release();
    f->finestLevel = f->coarsestLevel = f->patchSize = f->patchStride = f->iterations = 0;
    f->scale = 0.0f;
    f->levelCount = 0;
    f->refReady = f->tgtReady = f->refPaddedReady = f->tgtPaddedReady = 0;
    f->refWidth = f->refHeight = f->tgtWidth = f->tgtHeight = 0;
}

// Fills sizes from level 0 to the coarsest and returns their number, or returns 0 with sizes
// empty. For 736 x 544, patch size 8 and scale 2 the two estimates are 5.02 and 6.09. The smaller
// gives coarsest level 5, so there are six levels ending at 23 x 17.
i32 disLevelCount(DisFlow* f, i32 width, i32 height, i32 patchSize, i32 finestLevel,
                  std::vector<DisSize>& sizes, float scale) {
    (void)f;
    sizes.clear();
    if (width < 2 || height < 2 || patchSize <= 0 || !(scale > 1.0f)) return 0;
    const i32 big = width > height ? width : height, small = width < height ? width : height;
    const float lnScale = std::log(scale);
    // This estimate finds the level where the longer side is about four patches long; the one
    // after it finds where the shorter side is about one patch long.
    const double r1 = std::log(static_cast<double>(big) / (4.0 * patchSize));
    const i32 l1 = cvtF64ToI32(r1 / static_cast<double>(lnScale) + 0.5);
    const float r2 = std::log(static_cast<float>(small) / static_cast<float>(patchSize));
    const i32 l2 = cvtF32ToI32(r2 / lnScale);
    i32 coarsest = l1 < l2 ? l1 : l2;
    // Images of a few patches or less still get their finest level.
    if (coarsest < finestLevel) coarsest = finestLevel;
    // finestLevel must not be negative, which disInit ensures. The estimates can be negative for
    // small images, but by now coarsest is at least finestLevel.
    sizes.resize(static_cast<size_t>(coarsest) + 1);
    // Each size comes from the rounded size before it and not from the image, so roundings carry
    // on down the chain.
    auto down = [scale](DisSize s) {
        DisSize d;
        d.width = cvtRoundF32ToI32(static_cast<float>(s.width) / scale);
        d.height = cvtRoundF32ToI32(static_cast<float>(s.height) / scale);
        return d;
    };
    sizes[0] = {width, height};
    for (i32 k = 1; k <= coarsest; ++k) sizes[k] = down(sizes[k - 1]);
    // The finest level is made even, so 369 becomes 368 and at scale 2 the next level is exactly
    // half, as level2x2 needs. The guards keep a size of 1 from turning into 0.
    DisSize& fin = sizes[finestLevel];
    if (fin.width >= 2) fin.width &= ~1;
    if (fin.height >= 2) fin.height &= ~1;
    // The coarser sizes were derived from the finest one before it was made even, so they are
    // computed again.
    for (i32 k = finestLevel + 1; k <= coarsest; ++k) sizes[k] = down(sizes[k - 1]);
    // A level below 2 x 2 cannot be sampled bilinearly: the plan stops above it.
    i32 count = 0;
    while (count <= coarsest && sizes[count].width >= 2 && sizes[count].height >= 2) ++count;
    // The levels ran out before the finest one was reached, so there is nothing to compute flow
    // on.
    if (count <= finestLevel) {
        sizes.clear();
        return 0;
    }
    sizes.resize(static_cast<size_t>(count));
    return count;
}

// Turns levelSizes into buffers, dropping whatever both sides held. The pyramids get only empty
// slots, which disBuildPyramid fills later.
i32 disAllocLevels(DisFlow* f) {
    const i32 count = static_cast<i32>(f->levelSizes.size());
    f->levelCount = count;
    f->coarsestLevel = count - 1;
    std::vector<Mat>* vecs[] = {&f->refPyramid,    &f->tgtPyramid,    &f->tgtPadded,
                                &f->refPadded,     &f->refGradX,      &f->refGradY,
                                &f->tgtGradX,      &f->tgtGradY,      &f->denseFlow,
                                &f->refInvHessian, &f->tgtInvHessian, &f->refGradSum,
                                &f->tgtGradSum};
    for (std::vector<Mat>* v : vecs) {
        v->clear();
        v->resize(static_cast<size_t>(count));
    }
    f->levelStride.assign(static_cast<size_t>(count), f->patchStride);
    // One patchFlow serves all levels and needs the largest grid, which is not always the finest
    // level's. With patch size 8 and patchStride 5, a 184 x 136 level has 36 columns, while the 92
    // x 68 level below it runs at stride 2 and has 43.
    i32 maxNx = 0, maxNy = 0;
    for (i32 k = f->finestLevel; k < count; ++k) {
        const i32 w = f->levelSizes[k].width, h = f->levelSizes[k].height;
        // Small levels use stride 2 whatever patchStride says. Every later step must take the
        // stride from levelStride, or its grid will not fit these buffers.
        if ((w < h ? w : h) <= 99) f->levelStride[k] = 2;
        const i32 nx = disGridCount(w, f->patchSize, f->levelStride[k]);
        const i32 ny = disGridCount(h, f->patchSize, f->levelStride[k]);
        if (nx > maxNx) maxNx = nx;
        if (ny > maxNy) maxNy = ny;
        const i32 pw = w + 2 * kDisBorder, ph = h + 2 * kDisBorder;
        bool ok = makeMat(f->tgtPadded[k], ph, pw, ZEB_8UC1) &&
                  makeMat(f->refPadded[k], ph, pw, ZEB_8UC1);
        ok = ok && makeMat(f->refGradX[k], h, w, kDisS16C1) &&
             makeMat(f->refGradY[k], h, w, kDisS16C1);
        ok = ok && makeMat(f->tgtGradX[k], h, w, kDisS16C1) &&
             makeMat(f->tgtGradY[k], h, w, kDisS16C1);
        ok = ok && makeMat(f->denseFlow[k], h, w, kDisF32C2);
        ok = ok && makeMat(f->refInvHessian[k], ny, nx, kDisF32C3) &&
             makeMat(f->tgtInvHessian[k], ny, nx, kDisF32C3);
        ok = ok && makeMat(f->refGradSum[k], ny, nx, kDisF32C2) &&
             makeMat(f->tgtGradSum[k], ny, nx, kDisF32C2);
        if (!ok) return PLN_ERR_NOMEM;
    }
    f->patchFlow.release();
    if (!makeMat(f->patchFlow, maxNy, maxNx, kDisF32C2)) return PLN_ERR_NOMEM;
    return PLN_OK;
}

// Builds all levels from 0 up, including those finer than finestLevel, because each one is made
// from the level before it.
i32 disBuildPyramid(DisFlow* f, const Mat& image, const std::vector<DisSize>& sizes,
                    std::vector<Mat>& pyramid) {
    (void)f;
    const i32 type = image.type();
    pyramid.clear();
    pyramid.resize(sizes.size());
    for (size_t k = 0; k < sizes.size(); ++k) {
        if (type != ZEB_8UC1 && type != ZEB_32FC1) {
            ZebLogMessage(kSource, 2291, ZEB_LOG_ERROR).stream()
                << "PyramidBuilder only supports ZEB_8UC1 and ZEB_32FC1";
            return PLN_ERR_ARG;
        }
        const i32 w = sizes[k].width, h = sizes[k].height;
        // A level of the image's own size takes the image without resampling. That is level 0,
        // unless finestLevel is 0 and a side is odd.
        if (w == image.cols && h == image.rows) {
            pyramid[k] = image;
            continue;
        }
        // Level 0 gets here only when it was made even, for example 641 down to 640, and then it
        // is resized from the image itself.
        const Mat& src = k == 0 ? image : pyramid[k - 1];
        if (!makeMat(pyramid[k], h, w, type)) return PLN_ERR_NOMEM;
        if (src.cols == 2 * w && src.rows == 2 * h)
            level2x2(src, pyramid[k]);
        else if (type == ZEB_8UC1)
            disResizeU8(src, pyramid[k]);
        else
            disResizeF32(src, pyramid[k]);
    }
    return PLN_OK;
}

// Prepares pyramid, gradients and patch data, which is all the reference role needs. The size is
// recorded even when a later step fails, but refReady is set only on success.
i32 disSetReference(DisFlow* f, const Mat& image) {
    if (!f || !isGrey8(image)) return PLN_ERR_ARG;
    f->refWidth = image.cols;
    f->refHeight = image.rows;
    f->refReady = 0;
    i32 rc = planFor(f, image);
    if (rc == PLN_OK) rc = disBuildPyramid(f, image, f->levelSizes, f->refPyramid);
    if (rc == PLN_OK)
        rc = prepareGradients(f, f->refPyramid, f->refGradX, f->refGradY, f->refInvHessian,
                              f->refGradSum);
    f->refReady = rc == PLN_OK;
    // The padded copy of the previous reference is out of date. A new one is made only if disSwap
    // turns this image into the target, and then by disCompute.
    f->refPaddedReady = 0;
    return rc;
}

// The counterpart of disSetReference: it prepares pyramid and padded copies but no gradients, and
// tgtReady is cleared to say so.
i32 disSetTarget(DisFlow* f, const Mat& image) {
    if (!f || !isGrey8(image)) return PLN_ERR_ARG;
    f->tgtWidth = image.cols;
    f->tgtHeight = image.rows;
    f->tgtPaddedReady = 0;
    i32 rc = planFor(f, image);
    if (rc == PLN_OK) rc = disBuildPyramid(f, image, f->levelSizes, f->tgtPyramid);
    if (rc == PLN_OK) rc = preparePadded(f, f->tgtPyramid, f->tgtPadded);
    f->tgtPaddedReady = rc == PLN_OK;
    f->tgtReady = 0;
    return rc;
}

// Runs from the coarsest level to the finest, each level starting from the flow of the one before.
// u and v are not touched until the finest level is done, so an earlier error leaves them
// unchanged.
i32 disCompute(DisFlow* f, Mat& u, Mat& v) {
    if (!f) return PLN_ERR_ARG;
    if (f->refWidth != f->tgtWidth || f->refHeight != f->tgtHeight) {
        ZebLogMessage(kSource, 2740, ZEB_LOG_ERROR).stream()
            << "The size of reference image [" << f->refWidth << ", " << f->refHeight
            << "] and target image [" << f->tgtWidth << ", " << f->tgtHeight << "] is different.";
        return PLN_ERR_ARG;
    }
    // Both slots must hold an image of the planned size.
    if (!planMatches(f, f->refWidth, f->refHeight) ||
        f->refPyramid.size() != f->levelSizes.size() ||
        f->tgtPyramid.size() != f->levelSizes.size())
        return PLN_ERR_ARG;
    // After disSwap the reference may be an image that was set as a target and so has no gradients
    // yet. They are made here and kept for later calls; the padded target below is handled the
    // same way.
    if (!f->refReady) {
        const i32 rc = prepareGradients(f, f->refPyramid, f->refGradX, f->refGradY,
                                        f->refInvHessian, f->refGradSum);
        if (rc != PLN_OK) return rc;
        f->refReady = 1;
    }
    if (!f->tgtPaddedReady) {
        const i32 rc = preparePadded(f, f->tgtPyramid, f->tgtPadded);
        if (rc != PLN_OK) return rc;
        f->tgtPaddedReady = 1;
    }
    const i32 fin = f->finestLevel, top = f->coarsestLevel;
    // No coarser level exists to start from, so the search begins with zero motion.
    f->denseFlow[top].setZero();
    for (i32 k = top; k >= fin; --k) {
        const Mat& a = f->refPyramid[k];
        const i32 s = f->levelStride[k];
        const i32 nx = disGridCount(a.cols, f->patchSize, s);
        const i32 ny = disGridCount(a.rows, f->patchSize, s);
        disRefineLevel(f, f->denseFlow[k], a, f->tgtPadded[k], f->refGradX[k], f->refGradY[k], 2, k,
                       nx, ny);
        // disRefineLevel leaves its result in patchFlow. This header views the same memory with
        // the same step, since the rows are spaced for the largest grid and not for nx.
        Mat grid(ny, nx, kDisF32C2, f->patchFlow.data, f->patchFlow.step);
        disDensify(grid, a, f->tgtPyramid[k], a.cols, a.rows, f->denseFlow[k], s, f->patchSize, nx,
                   ny, 1);
        // The finer level's denseFlow must be filled before the next turn, which reads its
        // starting flow from there.
        if (k > fin) disUpsampleFlow(f->denseFlow[k], f->denseFlow[k - 1]);
    }
    // The result has the size of the finest level, not of the image: with finestLevel 1 at scale
    // 2, a 736 x 544 pair gives 368 x 272.
    const Mat& d = f->denseFlow[fin];
    if (!makeMat(u, d.rows, d.cols, ZEB_32FC1) || !makeMat(v, d.rows, d.cols, ZEB_32FC1))
        return PLN_ERR_NOMEM;
    disSplitFlow(d, u, v);
    return PLN_OK;
}

// Exchanges the two roles without computing anything, so the next disCompute runs in the other
// direction and prepares what the flags report as missing. denseFlow and patchFlow belong to
// neither side and stay.
void disSwap(DisFlow* f) {
    if (!f) return;
    std::swap(f->refPyramid, f->tgtPyramid);
    // After disInit or disRelease both level bounds can be 0 while the vectors are empty; the test
    // against levelCount then stops the loop from indexing them.
    for (i32 k = f->finestLevel; k <= f->coarsestLevel && k < f->levelCount; ++k) {
        std::swap(f->refGradX[k], f->tgtGradX[k]);
        std::swap(f->refGradY[k], f->tgtGradY[k]);
        std::swap(f->refPadded[k], f->tgtPadded[k]);
        std::swap(f->refInvHessian[k], f->tgtInvHessian[k]);
        std::swap(f->refGradSum[k], f->tgtGradSum[k]);
    }
    // The flags and sizes must move together with the data they describe.
    std::swap(f->refReady, f->tgtReady);
    std::swap(f->refPaddedReady, f->tgtPaddedReady);
    std::swap(f->refWidth, f->tgtWidth);
    std::swap(f->refHeight, f->tgtHeight);
}
