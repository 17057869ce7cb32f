// Region proposal: anchors moved by their deltas, clipped, filtered by
// size, sorted by score, thinned by NMS and cut to the output's rows.
#include "tqnn/tqnn_types.h"

#include <cmath>

#include "numeric.h"

namespace {

// Turns score and delta maps into a short list of boxes. tqProposal builds one anchor per ratio
// and scale, shifts it over the grid, applies the deltas and clips to the image. Boxes that are
// large enough are packed next to their scores, sorted by tqSortProposal and thinned by overlap.
// The order matters: both the pre-NMS cut and the greedy thinning rely on descending scores.
// Temporary buffers belong to one Scratch object, and the output tensor's header is rewritten to
// the rows found.
enum { PROP_NULL = 882, PROP_DATA = 883, PROP_SHAPE = 884 };

// Moves box and score together, because a candidate is identified only by its index in both
// arrays.
void swapCand(float* boxes, float* scores, i32 a, i32 b) {
    for (int k = 0; k < 4; ++k) {
        float t = boxes[4 * i64(a) + k];
        boxes[4 * i64(a) + k] = boxes[4 * i64(b) + k];
        boxes[4 * i64(b) + k] = t;
    }
    float t = scores[a];
    scores[a] = scores[b];
    scores[b] = t;
}

// Coordinates are inclusive, hence the + 1: boxes 0,0,9,9 and 5,0,14,9 share 5 * 10 = 50 cells of
// 100 + 100 - 50 = 150, giving 0.33. The areas passed in must be computed with the same + 1.
float overlap(const float* a, const float* b, float areaA, float areaB) {
    if (a[0] > b[2] || a[2] < b[0] || a[1] > b[3] || a[3] < b[1]) return 0.0f;
    float iw = tqFMax(tqFMin(a[2], b[2]) - tqFMax(a[0], b[0]) + 1.0f, 0.0f);
    float ih = tqFMax(tqFMin(a[3], b[3]) - tqFMax(a[1], b[1]) + 1.0f, 0.0f);
    float inter = iw * ih;
    return inter / ((areaA + areaB) - inter);
}

// Releases the buffers on every return path. The fields start as null because an early return can
// destroy the object before they are filled.
struct Scratch {
    float* anchors = nullptr;
    float* decoded = nullptr;
    float* boxes = nullptr;
    float* scores = nullptr;
    i32* kept = nullptr;
    float* areas = nullptr;
    ~Scratch() {
        tqFastFree_Align16Byte(anchors);
        tqFastFree_Align16Byte(decoded);
        tqFastFree_Align16Byte(boxes);
        tqFastFree_Align16Byte(scores);
        tqFastFree_Align16Byte(kept);
        tqFastFree_Align16Byte(areas);
    }
};

}  // namespace

// Hoare partition around the middle score, highest first. The smaller side
// is sorted by the recursive call and the larger one by the loop, so the
// depth stays below log2 of the count; the order is that of recursing on
// the left side, since the two sides are sorted independently.
void tqSortProposal(float* boxes, float* scores, i32 lo, i32 hi) {
    while (lo < hi) {
        i32 i = lo, j = hi;
        // Taken by value, since the swaps below can move the middle element.
        const float pivot = scores[lo + (hi - lo) / 2];
        // Strict comparisons make both scans stop at values equal to the pivot, which keeps them
        // inside the range. Scores 0.2 0.9 0.5: the pivot is 0.9, the first swap gives 0.9 0.2 0.5
        // with i = 1 and j = 0, and the next round sorts the last two. Equal scores may change
        // their order.
        do {
            while (scores[i] > pivot) ++i;
            while (scores[j] < pivot) --j;
            if (i <= j) {
                swapCand(boxes, scores, i, j);
                ++i;
                --j;
            }
        } while (i <= j);
        if (i64(j) - lo < i64(hi) - i) {
            if (j > lo) tqSortProposal(boxes, scores, lo, j);
            lo = i;
        } else {
            if (i < hi) tqSortProposal(boxes, scores, i, hi);
            hi = j;
        }
    }
}

i32 tqProposal(const TQTENSOR* pstInpImg0, const TQTENSOR* pstInpImg1, const TQTENSOR* pstImgInfo,
               const TQPROPOSALPARAM* pstProposalParam, TQTENSOR* pstOutImg) {
    const TQPROPOSALPARAM* p = pstProposalParam;
    if (!pstInpImg0 || !pstInpImg1 || !pstImgInfo || !p || !pstOutImg) {
        TQLOG("pstInImg0: %p, pstInImg1: %p, pstImgInfo: %p, pstProposalParam: %p, pstOutImg: %p\n",
              static_cast<const void*>(pstInpImg0), static_cast<const void*>(pstInpImg1),
              static_cast<const void*>(pstImgInfo), static_cast<const void*>(p),
              static_cast<void*>(pstOutImg));
        return PROP_NULL;
    }
    if (!pstInpImg0->pfImgData || !pstInpImg1->pfImgData || !pstImgInfo->pfImgData ||
        !pstOutImg->pfImgData)
        return PROP_DATA;
    const i32 R = p->stRatios.iVectLenth, S = p->stScales.iVectLenth;
    // One anchor per pair of ratio and scale; 3 ratios and 3 scales give 9.
    const i64 A = i64(R) * S;
    if ((R > 0 && !p->stRatios.pfVectData) || (S > 0 && !p->stScales.pfVectData)) return PROP_DATA;
    Scratch w;
    // At least one anchor's room is requested, so a zero count does not turn into a zero-size
    // allocation.
    w.anchors = static_cast<float*>(
        tqFastMalloc_Align16Byte(size_t(4 * (A > 0 ? A : 1)) * sizeof(float)));
    if (!w.anchors) {
        TQLOG("Error: Malloc the memory of anchors.\n");
        return PROP_DATA;
    }
    const TQTENSOR* sc = pstInpImg0;
    const TQTENSOR* dl = pstInpImg1;
    // Each anchor needs four delta channels and two score channels: 9 anchors mean 36 and 18.
    if (dl->iImgChnl != 4 * A || sc->iImgChnl != 2 * A) {
        TQLOG("Error: The channel of BBox(%d), Score(%d), AnchorNum(%d).\n", dl->iImgChnl,
              sc->iImgChnl, i32(A));
        return PROP_SHAPE;
    }
    const i32 H = sc->iImgHgt, W = sc->iImgWth;
    // Deltas of another grid, or image information shorter than three
    // values, would be read outside their maps.
    if (dl->iImgHgt != H || dl->iImgWth != W || H < 0 || W < 0 ||
        i64(pstImgInfo->iImgChnl) * pstImgInfo->iImgPitch < 3)
        return PROP_SHAPE;
    // The rows the output map can hold.
    const i64 cap = pstOutImg->iImgChnl > 0 && pstOutImg->iImgPitch > 0
                        ? i64(pstOutImg->iImgChnl) * pstOutImg->iImgPitch / 4
                        : 0;

    const float base = float(p->iBaseSize), ctr = base * 0.5f;
    for (i32 ri = 0; ri < R; ++ri) {
        const float r = p->stRatios.pfVectData[ri];
        // Width and height are rounded before scaling. Base 16 and ratio 0.5 give width 23 (from
        // 22.6) and height 12; scale 8 then gives half sizes 92 and 48 around centre 8, so the
        // anchor is -84, -40, 100, 56.
        const float ws = float(pln::cvtRoundF64ToI32(double(base) / std::sqrt(double(r))));
        const float hs = float(pln::cvtRoundF32ToI32(r * ws));
        for (i32 si = 0; si < S; ++si) {
            const float s = p->stScales.pfVectData[si];
            const float hw = s * ws * 0.5f, hh = s * hs * 0.5f;
            // Scales vary fastest, and this index is also the anchor's channel group in the delta
            // and score maps.
            float* an = w.anchors + 4 * (i64(ri) * S + si);
            an[0] = ctr - hw;
            an[1] = ctr - hh;
            an[2] = ctr + hw;
            an[3] = ctr + hh;
        }
    }
    const i64 cells = i64(H) * W, total = A * cells;
    const size_t nt = size_t(total > 0 ? total : 1);
    w.decoded = static_cast<float*>(tqFastMalloc_Align16Byte(4 * nt * sizeof(float)));
    if (!w.decoded) {
        TQLOG("Error: Malloc the memory of pfPBox.\n");
        return PROP_DATA;
    }
    const float* info = pstImgInfo->pfImgData;
    // info[0] bounds y and info[1] bounds x; coordinates are inclusive, so the last valid one is
    // the size minus 1.
    const float limX = info[1] - 1.0f, limY = info[0] - 1.0f;
    const float stride = float(p->iFeatStride);
    const i64 dp = dl->iImgPitch, sp = sc->iImgPitch;
    for (i64 a = 0; a < A; ++a) {
        const float* an = w.anchors + 4 * a;
        const float aw = an[2] - an[0], ah = an[3] - an[1];
        float top = an[1];
        for (i32 y = 0; y < H; ++y, top += stride) {
            float left = an[0];
            for (i32 x = 0; x < W; ++x, left += stride) {
                const i64 k = i64(y) * W + x;
                const float dx = dl->pfImgData[(4 * a) * dp + k],
                            dy = dl->pfImgData[(4 * a + 1) * dp + k];
                const float dw = dl->pfImgData[(4 * a + 2) * dp + k];
                const float dh = dl->pfImgData[(4 * a + 3) * dp + k];
                // Centre offsets are fractions of the anchor's size, and the size deltas are
                // exponents. With all deltas zero the anchor comes back unchanged: left -84 and
                // width 184 give centre 8 and edges -84 and 100, clipped to 0 and 100 if the image
                // is wide enough.
                const float cx = (aw * 0.5f + left) + aw * dx, cy = (ah * 0.5f + top) + ah * dy;
                const float pw = float(std::exp(double(dw)) * double(aw));
                const float ph = float(std::exp(double(dh)) * double(ah));
                // Ordered by anchor, row, column, which equals a * cells + k; the filter below
                // reads the boxes back with that index.
                float* b = w.decoded + 4 * ((a * H + y) * W + x);
                b[0] = tqFMax(tqFMin(cx - pw * 0.5f, limX), 0.0f);
                b[1] = tqFMax(tqFMin(cy - ph * 0.5f, limY), 0.0f);
                b[2] = tqFMax(tqFMin(cx + pw * 0.5f, limX), 0.0f);
                b[3] = tqFMax(tqFMin(cy + ph * 0.5f, limY), 0.0f);
            }
        }
    }
    w.boxes = static_cast<float*>(tqFastMalloc_Align16Byte(4 * nt * sizeof(float)));
    if (!w.boxes) {
        TQLOG("Error: Malloc memory of pfProposalRects.\n");
        return PROP_DATA;
    }
    w.scores = static_cast<float*>(tqFastMalloc_Align16Byte(nt * sizeof(float)));
    if (!w.scores) {
        TQLOG("Error: Malloc memory of pfProposalScales.\n");
        return PROP_DATA;
    }
    // The minimum side is scaled by info[2]: 16 with a factor of 1.5 demands 24.
    const float minSide = float(p->iMinSize) * info[2];
    i32 count = 0;
    for (i64 a = 0; a < A; ++a)
        for (i64 k = 0; k < cells; ++k) {
            const float* b = w.decoded + 4 * (a * cells + k);
            // Written as a negated test so that a NaN on either side also drops the box.
            if (!(b[2] - b[0] + 1.0f >= minSide && b[3] - b[1] + 1.0f >= minSide)) continue;
            for (int q = 0; q < 4; ++q) w.boxes[4 * i64(count) + q] = b[q];
            // Scores come from the second half of the channels: with 9 anchors, anchor 2 reads
            // channel 11.
            w.scores[count] = sc->pfImgData[(A + a) * sp + k];
            ++count;
        }
    // With no candidates the upper bound is -1 and the sort returns at once.
    tqSortProposal(w.boxes, w.scores, 0, count - 1);
    // A limit of zero or less means no cut; otherwise only the best-scoring n go on to the
    // thinning.
    const i32 n = p->iPreNmsTopN > 0 && p->iPreNmsTopN < count ? p->iPreNmsTopN : count;
    w.kept = static_cast<i32*>(tqFastMalloc_Align16Byte(size_t(n > 0 ? n : 1) * sizeof(i32)));
    w.areas = static_cast<float*>(tqFastMalloc_Align16Byte(size_t(n > 0 ? n : 1) * sizeof(float)));
    if (!w.kept || !w.areas) return PROP_DATA;
    for (i32 i = 0; i < n; ++i) {
        const float* b = w.boxes + 4 * i64(i);
        w.areas[i] = (b[2] - b[0] + 1.0f) * (b[3] - b[1] + 1.0f);
    }
    i32 nk = 0;
    // Candidates come in descending score and are compared only with boxes already kept, so a
    // dropped box cannot suppress another. An overlap equal to the threshold is still accepted.
    for (i32 i = 0; i < n; ++i) {
        bool drop = false;
        for (i32 m = 0; m < nk && !drop; ++m) {
            const i32 k = w.kept[m];
            drop = overlap(w.boxes + 4 * i64(i), w.boxes + 4 * i64(k), w.areas[i], w.areas[k]) >
                   p->fNmsThresh;
        }
        if (!drop) w.kept[nk++] = i;
    }
    // Never more rows than the post-NMS limit or the output map holds.
    i64 rows = nk < p->iPostNmsTopN ? nk : p->iPostNmsTopN;
    // A negative post-NMS limit yields no rows rather than a negative count.
    if (rows < 0) rows = 0;
    if (rows > cap) rows = cap;
    // kept holds indices in score order, so the rows are written best first.
    for (i64 r = 0; r < rows; ++r)
        for (int q = 0; q < 4; ++q)
            pstOutImg->pfImgData[4 * r + q] = w.boxes[4 * i64(w.kept[r]) + q];
    // The capacity was taken from the old header above, so the header may change only now. Finding
    // no box still succeeds, with height and pitch 0.
    pstOutImg->iImgChnl = 1;
    pstOutImg->iImgHgt = i32(rows);
    pstOutImg->iImgWth = 4;
    pstOutImg->iImgPitch = i32(4 * rows);
    return 0;
}

i32 tqExeProposal(void* pvdLayerParam) {
    TQPROPOSALPARAM* r = static_cast<TQPROPOSALPARAM*>(pvdLayerParam);
    // The output header inside the record is what tqProposal rewrites, so the row count is read
    // from r->stOutImg afterwards.
    i32 res = tqProposal(&r->stInpImg0, &r->stInpImg1, &r->stImgInfo, r, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
