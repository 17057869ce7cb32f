// Prior boxes of a single-shot detector and the detection output: decode,
// per-class threshold and suppression, best rows over all classes.
#include "tqnn/tqnn_types.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "simd.h"

namespace {

// Lays out prior boxes over a feature grid and turns network output into final detections.
// tqPriorBox writes corner boxes into the first output row and their variances into the second.
// tqDetectionOutput reads a matrix of that form, decodes one box per prior, then filters, ranks
// and suppresses within each class before ranking the survivors together. Ranking first tries
// bestWithoutTies on small score and index pairs and falls back to tqSortScoreIdx where equal
// scores would decide the order. Both stages run their shape check before writing any output.
enum { PRIOR_NULL = 786, PRIOR_DATA = 787, DET_NULL = 834, DET_BAD = 835 };

// A null pointer is accepted when the length is 0, so the max sizes or the ratios can be left
// empty.
bool vecMissing(const TQVECTOR* v) { return v->iVectLenth > 0 && !v->pfVectData; }

// Priors at one position: squares of the min sizes, of the max sizes (one
// per min size, same index) and the aspect-ratio boxes, flipped or not.
i64 priorsPerPos(const TQPRIORBOXPARAM* p, i32 m, i32 M, i32 A) {
    // One min size, one max size and two ratios with flipping give 1 + 1 + 1*2*2 = 6 boxes per
    // position.
    return i64(m) + (M >= 1 ? m : 0) + i64(m) * A * (p->iFlip ? 2 : 1);
}

}  // namespace

// Checks that the output row has exactly the length that tqPriorBox will write. It follows its
// pointers without testing them, so the caller must do that first.
i32 tqPriorBoxCheckShape(const TQTENSOR* in0, const TQPRIORBOXPARAM* p, const TQVECTOR* mins,
                         const TQVECTOR* maxs, const TQVECTOR* ars, const TQTENSOR* out) {
    const i32 m = mins->iVectLenth, M = maxs->iVectLenth, A = ars->iVectLenth;
    // Max sizes are paired with min sizes by index, so there are either none or equally many.
    if (M != 0 && M != m) return PRIOR_DATA;
    // Four coordinates per box: a 10 x 10 grid with 6 boxes per position needs a width of 2400.
    // The second row is required for the variances.
    const i64 L = i64(in0->iImgHgt) * in0->iImgWth * priorsPerPos(p, m, M, A) * 4;
    if (L != out->iImgWth || out->iImgHgt < 2) return PRIOR_DATA;
    return 0;
}

i32 tqPriorBox(const TQTENSOR* pstInpImg0, const TQTENSOR* pstInpImg1, const TQPRIORBOXPARAM* p,
               const TQVECTOR* pstMinSizes, const TQVECTOR* pstMaxSizes,
               const TQVECTOR* pstAspectRatios, TQTENSOR* pstOutImg) {
    if (!pstInpImg0 || !pstInpImg1 || !p || !pstMinSizes || !pstMaxSizes || !pstAspectRatios ||
        !pstOutImg) {
        TQLOG(
            "pstInImg0: %p, pstInImg1: %p, pstPriorBoxParam: %p, pstMinSizes: %p, pstMaxSizes: "
            "%p, pstAspectRatios: %p, pstOutImg: %p\n",
            static_cast<const void*>(pstInpImg0), static_cast<const void*>(pstInpImg1),
            static_cast<const void*>(p), static_cast<const void*>(pstMinSizes),
            static_cast<const void*>(pstMaxSizes), static_cast<const void*>(pstAspectRatios),
            static_cast<void*>(pstOutImg));
        return PRIOR_NULL;
    }
    // An empty vector has no data to hold.
    if (vecMissing(pstMinSizes) || vecMissing(pstMaxSizes) || vecMissing(pstAspectRatios) ||
        !pstOutImg->pfImgData)
        return PRIOR_DATA;
    if (tqPriorBoxCheckShape(pstInpImg0, p, pstMinSizes, pstMaxSizes, pstAspectRatios, pstOutImg))
        return PRIOR_DATA;
    const i32 H = pstInpImg0->iImgHgt, W = pstInpImg0->iImgWth;
    // The value -123 means that the setting is to be derived: the image size comes from the second
    // input, and the step is the image size over the grid size. An image width of 300 over 10
    // columns gives a step of 30.
    const i32 IW = p->iImgW == -123 ? pstInpImg1->iImgWth : p->iImgW;
    const i32 IH = p->iImgH == -123 ? pstInpImg1->iImgHgt : p->iImgH;
    const float sw = p->fStepW == -123.0f ? float(IW) / float(W) : p->fStepW;
    const float sh = p->fStepH == -123.0f ? float(IH) / float(H) : p->fStepH;
    const float fIW = float(IW), fIH = float(IH);
    const i32 m = pstMinSizes->iVectLenth, M = pstMaxSizes->iVectLenth,
              A = pstAspectRatios->iVectLenth;
    const i64 L = pstOutImg->iImgWth;
    float* o = pstOutImg->pfImgData;
    i64 k = 0;
    // Takes a centre and half extents in pixels and appends the corners as fractions of the image
    // size. k runs on across calls, so the order of the calls is the order of the boxes.
    auto box = [&](float cx, float cy, float hw, float hh) {
        o[k++] = (cx - hw) / fIW;
        o[k++] = (cy - hh) / fIH;
        o[k++] = (cx + hw) / fIW;
        o[k++] = (cy + hh) / fIH;
    };
    for (i32 r = 0; r < H; ++r) {
        const float cy = sh * p->fOffset + sh * float(r);
        float cx = sw * p->fOffset;
        // cx grows by repeated addition, while cy is formed by a product. Changing either form can
        // change the last bits of the boxes. With step 30 and offset 0.5 the first centres are 15
        // and 45.
        for (i32 c = 0; c < W; ++c, cx = cx + sw) {
            // For each min size come its square, the max-size square and then the ratio boxes. The
            // number written must match priorsPerPos, or the row overruns its checked length.
            for (i32 i = 0; i < m; ++i) {
                const float s = pstMinSizes->pfVectData[i];
                box(cx, cy, s * 0.5f, s * 0.5f);
                if (M >= 1) {
                    // The side is the geometric mean of both sizes: 30 and 60 give about 42.43, so
                    // half is about 21.21.
                    float h = std::sqrt(s * pstMaxSizes->pfVectData[i]) * 0.5f;
                    box(cx, cy, h, h);
                }
                // The ratio changes the shape but keeps the area. Size 30 with ratio 4 gives q=2
                // and a box of 60 x 15, and flipping adds 15 x 60. A ratio of 1 is not skipped and
                // repeats the min-size square.
                for (i32 j = 0; j < A; ++j) {
                    double q = std::sqrt(double(pstAspectRatios->pfVectData[j]));
                    float hw = float(double(s) * q) * 0.5f;
                    float hh = float(double(s) / q) * 0.5f;
                    box(cx, cy, hw, hh);
                    if (p->iFlip) box(cx, cy, hh, hw);
                }
            }
        }
    }
    if (p->iClip && L >= 1)
        for (i64 i = 0; i < L; ++i) {
            // Clamps to 0..1. A NaN fails both comparisons and becomes 0.
            float v = o[i];
            o[i] = (v > 0.0f && v < 1.0f) ? v : (v >= 1.0f ? 1.0f : 0.0f);
        }
    // The second row starts right after the L values of the first, and the four variances repeat
    // once per box.
    if (L >= 4)
        for (i64 i = 0; i < L / 4 * 4; ++i) o[L + i] = p->afVariance[i % 4];
    return 0;
}

namespace {

// Hoare partition steps of one range; the caller sorts both sides.
void partition(float (*boxes)[4], i32* labels, float* scores, i32 lo, i32 hi, i32* pi, i32* pj) {
    // The pivot is kept as a value, since the element it came from may move. Both scans also stop
    // at scores equal to it, so equal scores can change places and their final order depends on
    // the ranges used.
    const float pivot = scores[lo + (hi - lo) / 2];
    i32 i = lo, j = hi;
    while (i <= j) {
        while (scores[i] > pivot) ++i;
        while (scores[j] < pivot) --j;
        if (i <= j) {
            // Box, label and score move together, which keeps the three arrays matched by index.
            float b[4];
            std::memcpy(b, boxes[i], sizeof b);
            std::memcpy(boxes[i], boxes[j], sizeof b);
            std::memcpy(boxes[j], b, sizeof b);
            i32 l = labels[i];
            labels[i] = labels[j];
            labels[j] = l;
            float s = scores[i];
            scores[i] = scores[j];
            scores[j] = s;
            ++i;
            --j;
        }
    }
    *pi = i;
    *pj = j;
}

}  // namespace

// Sorts the inclusive range lo to hi by falling score, carrying boxes and labels along. An empty
// range, such as hi = -1, returns at once. Equal scores do not keep their input order.
void tqSortScoreIdx(float (*boxes)[4], i32* labels, float* scores, i32 lo, i32 hi) {
    // The same ranges as the two-sided recursion, in another order: the
    // smaller side recurses, the larger goes round the loop.
    while (lo <= hi) {
        i32 i, j;
        partition(boxes, labels, scores, lo, hi, &i, &j);
        bool left = lo < j, right = i < hi;
        if (left && right) {
            // Recursing only into the smaller side at least halves the range per level, so the
            // stack depth stays logarithmic even for bad splits.
            if (j - lo < hi - i) {
                tqSortScoreIdx(boxes, labels, scores, lo, j);
                lo = i;
            } else {
                tqSortScoreIdx(boxes, labels, scores, i, hi);
                hi = j;
            }
        } else if (left) {
            hi = j;
        } else if (right) {
            lo = i;
        } else {
            return;
        }
    }
}

// Makes sure that the reads and writes of tqDetectionOutput stay inside the matrices. 100 priors
// with 21 classes need 400 location and 2100 confidence values. The second prior row holds the
// variances.
i32 tqDetectionOutputCheckShape(const TQMAT* conf, const TQMAT* loc, const TQMAT* prior,
                                const TQDETOUTPARAM* p, const TQMAT* out) {
    const i64 P = prior->iMatWth / 4;
    if (p->iClassNum < 1 || prior->iMatHgt < 2) return DET_BAD;
    if (i64(loc->iMatHgt) * loc->iMatWth < 4 * P) return DET_BAD;
    if (i64(conf->iMatHgt) * conf->iMatWth < P * p->iClassNum) return DET_BAD;
    // Rows are written up to iKeepTopK, so the output must have at least that many, each with six
    // values.
    if (out->iMatWth != 6 || p->iKeepTopK > out->iMatHgt) return DET_BAD;
    return 0;
}

namespace {

// Requests at least 4 bytes, so that a null result means a failed allocation and not an empty
// request. The caller releases the buffer with tqFastFree_Align16Byte.
float* takeCleared(size_t bytes) {
    float* p = static_cast<float*>(tqFastMalloc_Align16Byte(bytes ? bytes : 4));
    if (p) std::memset(p, 0, bytes ? bytes : 4);
    return p;
}

float area(const float* b) { return (b[2] - b[0]) * (b[3] - b[1]); }

// IoU of candidate a with kept box b above the threshold. Boxes apart have
// IoU 0 (or 0 over a union of 0), never above a positive threshold.
bool overlapsAbove(const float* a, float areaA, const float* b, float areaB, float thr) {
    if (b[0] > a[2] || b[2] < a[0] || b[1] > a[3] || b[3] < a[1]) return false;
    // Smaller right edge less larger left edge. Two 2 x 2 boxes shifted by 1 in x share 1*2 = 2,
    // and 2 / (4+4-2) is about 0.33.
    const float w = (a[2] < b[2] ? a[2] : b[2]) - (a[0] > b[0] ? a[0] : b[0]);
    const float h = (a[3] < b[3] ? a[3] : b[3]) - (a[1] > b[1] ? a[1] : b[1]);
    const float inter = w * h;
    return inter / (areaA + areaB - inter) > thr;
}

// The boxes kept so far in one class, one array per coordinate and one of
// areas, so that a candidate meets four of them at a time.
struct Kept {
    // The five pointers are slices of one buffer that tqDetectionOutput owns and releases.
    float* x1;
    float* y1;
    float* x2;
    float* y2;
    float* area;
    // Entries in use. It goes back to 0 for each class, which empties the set without clearing the
    // arrays.
    i32 n;
};

// Whether a kept box's IoU with candidate b (area ab) is above thr: the
// test of overlapsAbove, four kept boxes a step, the rest one by one.
bool suppressed(const float* b, float ab, const Kept& k, float thr) {
    using namespace pln;
    const VF32x4 bx1 = vDupF32x4(b[0]), by1 = vDupF32x4(b[1]), bx2 = vDupF32x4(b[2]),
                 by2 = vDupF32x4(b[3]), va = vDupF32x4(ab), vt = vDupF32x4(thr),
                 zero = vDupF32x4(0.0f);
    i32 j = 0;
    for (; j + 4 <= k.n; j += 4) {
        const VF32x4 x1 = vLoadF32x4(k.x1 + j), y1 = vLoadF32x4(k.y1 + j),
                     x2 = vLoadF32x4(k.x2 + j), y2 = vLoadF32x4(k.y2 + j);
        // Marks the lanes in which the boxes do not meet, in place of the early return in
        // overlapsAbove.
        const V8x16 apart = vOr8x16(vOr8x16(vAs8x16(vGtF32x4(x1, bx2)), vAs8x16(vLtF32x4(x2, bx1))),
                                    vOr8x16(vAs8x16(vGtF32x4(y1, by2)),
                                            vAs8x16(vLtF32x4(y2, by1))));
        const VF32x4 w = vSubF32x4(vSelF32x4(vLtF32x4(bx2, x2), bx2, x2),
                                   vSelF32x4(vGtF32x4(bx1, x1), bx1, x1));
        const VF32x4 h = vSubF32x4(vSelF32x4(vLtF32x4(by2, y2), by2, y2),
                                   vSelF32x4(vGtF32x4(by1, y1), by1, y1));
        const VF32x4 inter = vMulF32x4(w, h);
        VF32x4 iou = vDivF32x4(inter, vSubF32x4(vAddF32x4(va, vLoadF32x4(k.area + j)), inter));
        // Needed because boxes apart in both directions have a negative w and a negative h, whose
        // product is positive: -1 times -1 would count as an overlap of 1.
        iou = vSelF32x4(vAs32x4(apart), zero, iou);
        // One overlap above the threshold is enough, so the remaining kept boxes need not be
        // looked at.
        if (vAny32x4(vGtF32x4(iou, vt))) return true;
    }
    for (; j < k.n; ++j) {
        const float kb[4] = {k.x1[j], k.y1[j], k.x2[j], k.y2[j]};
        if (overlapsAbove(b, ab, kb, k.area[j], thr)) return true;
    }
    return false;
}

// Sorting these pairs avoids moving whole boxes. The index is a prior in the per-class pass and a
// kept result in the final one.
struct ScoreIdx {
    float s;
    i32 i;
};

// The first t (1 <= t <= n) entries that the score sort gives, when no tie
// decides them: the t best scores, all different and above every other one,
// in falling order, which any sort gives alike. False when ties decide
// them; the caller then runs the score sort itself.
bool bestWithoutTies(ScoreIdx* v, i32 n, i32 t) {
    auto higher = [](const ScoreIdx& a, const ScoreIdx& b) { return a.s > b.s; };
    // Brings the t best to the front without ordering the rest, which is cheaper than a full sort
    // when t is small.
    if (t < n) std::nth_element(v, v + (t - 1), v + n, higher);
    std::sort(v, v + t, higher);
    for (i32 k = 1; k < t; ++k)
        if (!(v[k - 1].s > v[k].s)) return false;
    // Also catches a tie across the cut. For scores 0.9, 0.8, 0.8 and t=2 the choice of the second
    // entry would be arbitrary, so the answer is false. The array stays reordered in that case.
    for (i32 k = t; k < n; ++k)
        if (!(v[t - 1].s > v[k].s)) return false;
    return true;
}

}  // namespace

// Writes rows of label, score and four corners, best score first, and clears the rest of the
// output. A failed allocation gives DET_BAD, just as bad sizes do.
i32 tqDetectionOutput(const TQMAT* pstConfMat, const TQMAT* pstLocMat, const TQMAT* pstPriorMat,
                      const TQDETOUTPARAM* p, TQMAT* pstOutMat) {
    if (!pstConfMat || !pstLocMat || !pstPriorMat || !p || !pstOutMat) return DET_NULL;
    if (!pstConfMat->pfMatData || !pstLocMat->pfMatData || !pstPriorMat->pfMatData ||
        !pstOutMat->pfMatData)
        return DET_BAD;
    // Written as a negated condition so that a NaN threshold is refused too. overlapsAbove needs
    // the overlap threshold to be positive.
    if (!(p->fNmsThreshold > 0.0f && p->fNmsThreshold < 1.0f && p->fConfidenceThreshold > 0.0f &&
          p->fConfidenceThreshold < 1.0f)) {
        TQLOG("Error: fNmsThreshold:%f and fConfidenceThreshold:%f.\n", double(p->fNmsThreshold),
              double(p->fConfidenceThreshold));
        return DET_BAD;
    }
    // Inputs too short for the priors, or rows the output cannot hold.
    if (tqDetectionOutputCheckShape(pstConfMat, pstLocMat, pstPriorMat, p, pstOutMat) != 0)
        return DET_BAD;
    const i32 P = pstPriorMat->iMatWth / 4, C = p->iClassNum;
    // A value of 0 or less means no candidates at all, not an unlimited number.
    const i32 topK = p->iNmsTopK > 0 ? p->iNmsTopK : 0;
    float* boxes = takeCleared(size_t(P) * 16);
    if (!boxes) {
        TQLOG("Error: Malloc pfBBoxes.\n");
        return DET_BAD;
    }
    // Per-class candidates (at most P), the results of all classes, score
    // keys for the sorts and the boxes one class has kept.
    const i64 keepCap = i64(C) * (topK < P ? topK : P);
    float* cb = takeCleared(size_t(P) * 16);
    i32* cl = reinterpret_cast<i32*>(takeCleared(size_t(P) * 4));
    float* cs = takeCleared(size_t(P) * 4);
    float* rb = takeCleared(size_t(keepCap) * 16);
    i32* rl = reinterpret_cast<i32*>(takeCleared(size_t(keepCap) * 4));
    float* rs = takeCleared(size_t(keepCap) * 4);
    // Shared by the per-class ranking, with up to P entries, and the final one, with up to keepCap
    // entries, so it takes the larger of both.
    ScoreIdx* si = reinterpret_cast<ScoreIdx*>(takeCleared(size_t(keepCap > P ? keepCap : P) * 8));
    const i64 classCap = topK < P ? topK : P;
    // Five floats, or 20 bytes, per box that one class can keep.
    float* kb = takeCleared(size_t(classCap) * 20);
    Kept kept = {kb, kb + classCap, kb + 2 * classCap, kb + 3 * classCap, kb + 4 * classCap, 0};
    i32 res = 0;
    // A single test covers the allocations above. The loops below check res, so a failure runs
    // straight through to the releases.
    if (!cb || !cl || !cs || !rb || !rl || !rs || !si || !kb) res = DET_BAD;
    const float* loc = pstLocMat->pfMatData;
    const float* conf = pstConfMat->pfMatData;
    const float* pr = pstPriorMat->pfMatData;
    const float* var = pr + pstPriorMat->iMatWth;
    for (i32 q = 0; res == 0 && q < P; ++q) {
        const float* b = pr + 4 * i64(q);
        const float* v = var + 4 * i64(q);
        const float* l = loc + 4 * i64(q);
        // Offsets are relative to the prior. A prior from 0.2 to 0.4 with variance 0.1 and offset
        // 1 moves its centre from 0.3 to 0.3 + 0.2*0.1 = 0.32.
        float pw = b[2] - b[0], ph = b[3] - b[1];
        float cx = (b[0] + b[2]) * 0.5f + pw * (v[0] * l[0]);
        float cy = (b[1] + b[3]) * 0.5f + ph * (v[1] * l[1]);
        // The size offset is a logarithm, so an offset of 0 keeps the prior's width and height.
        float w = float(std::exp(double(v[2] * l[2])) * double(pw));
        float h = float(std::exp(double(v[3] * l[3])) * double(ph));
        float* d = boxes + 4 * i64(q);
        d[0] = cx - w * 0.5f;
        d[1] = cy - h * 0.5f;
        d[2] = cx + w * 0.5f;
        d[3] = cy + h * 0.5f;
    }
    i32 nRes = 0;
    float(*cbox)[4] = reinterpret_cast<float(*)[4]>(cb);
    float(*rbox)[4] = reinterpret_cast<float(*)[4]>(rb);
    for (i32 c = 0; res == 0 && c < C; ++c) {
        // A background id outside the class range skips nothing.
        if (c == p->iBackgroundId) continue;
        i32 n = 0;
        for (i32 q = 0; q < P; ++q) {
            // Scores are stored prior by prior with C classes each. A score equal to the threshold
            // is dropped.
            const float s = conf[i64(q) * C + c];
            if (s > p->fConfidenceThreshold) si[n++] = {s, q};
        }
        const i32 t = topK < n ? topK : n;
        if (t == 0) continue;
        if (bestWithoutTies(si, n, t)) {
            for (i32 a = 0; a < t; ++a) {
                std::memcpy(cbox[a], boxes + 4 * i64(si[a].i), 16);
                cl[a] = c;
                cs[a] = si[a].s;
            }
        } else {
            // Ties matter here, so the candidates are collected again in prior order.
            // bestWithoutTies has reordered si, and the result of tqSortScoreIdx for equal scores
            // depends on the starting order. All n are sorted, but only the first t are used
            // below.
            n = 0;
            for (i32 q = 0; q < P; ++q) {
                const float s = conf[i64(q) * C + c];
                if (!(s > p->fConfidenceThreshold)) continue;
                std::memcpy(cbox[n], boxes + 4 * i64(q), 16);
                cl[n] = c;
                cs[n] = s;
                ++n;
            }
            tqSortScoreIdx(cbox, cl, cs, 0, n - 1);
        }
        // Boxes suppress each other only within one class.
        kept.n = 0;
        // Candidates come in falling score, so a box can only be removed by a better one. A
        // removed box is not added to kept and so removes nothing itself.
        for (i32 a = 0; a < t; ++a) {
            const float aa = area(cbox[a]);
            if (suppressed(cbox[a], aa, kept, p->fNmsThreshold)) continue;
            kept.x1[kept.n] = cbox[a][0];
            kept.y1[kept.n] = cbox[a][1];
            kept.x2[kept.n] = cbox[a][2];
            kept.y2[kept.n] = cbox[a][3];
            kept.area[kept.n] = aa;
            ++kept.n;
            std::memcpy(rbox[nRes], cbox[a], 16);
            rl[nRes] = cl[a];
            rs[nRes] = cs[a];
            ++nRes;
        }
    }
    if (res == 0) {
        // With iKeepTopK=200 and 37 results, 37 rows are written. A limit of 0 or less gives none.
        const i32 rows = p->iKeepTopK < nRes ? (p->iKeepTopK > 0 ? p->iKeepTopK : 0) : nRes;
        bool direct = false;
        if (rows > 0) {
            for (i32 k = 0; k < nRes; ++k) si[k] = {rs[k], k};
            direct = bestWithoutTies(si, nRes, rows);
            if (!direct) tqSortScoreIdx(rbox, rl, rs, 0, nRes - 1);
        }
        float* o = pstOutMat->pfMatData;
        for (i32 r = 0; r < rows; ++r) {
            // After the quick ranking the results are still in class order and are reached through
            // si. After the score sort they lie in place.
            const i32 k = direct ? si[r].i : r;
            float* row = o + 6 * i64(r);
            row[0] = float(rl[k]);
            row[1] = rs[k];
            std::memcpy(row + 2, rbox[k], 16);
        }
        // Rows not written would show what the buffer held before.
        const i64 total = i64(pstOutMat->iMatHgt) * pstOutMat->iMatWth;
        if (total > 6 * i64(rows))
            std::memset(o + 6 * i64(rows), 0, size_t(total - 6 * i64(rows)) * 4);
    }
    // Success and failure both end here, so the buffers are released in one place.
    tqFastFree_Align16Byte(boxes);
    tqFastFree_Align16Byte(cb);
    tqFastFree_Align16Byte(cl);
    tqFastFree_Align16Byte(cs);
    tqFastFree_Align16Byte(rb);
    tqFastFree_Align16Byte(rl);
    tqFastFree_Align16Byte(rs);
    tqFastFree_Align16Byte(kb);
    tqFastFree_Align16Byte(si);
    return res;
}

// Layer entry: the pointer must be a TQPRIORBOXPARAM, which carries the tensors and size vectors
// besides the settings. A failure is logged in hexadecimal, so 786 shows as 312.
i32 tqExePriorBox(void* pvdLayerParam) {
    TQPRIORBOXPARAM* r = static_cast<TQPRIORBOXPARAM*>(pvdLayerParam);
    i32 res = tqPriorBox(&r->stInpImg0, &r->stInpImg1, r, &r->stMinSizesVec, &r->stMaxSizesVec,
                         &r->stAspectRatiosVec, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}

// Layer entry for a TQDETOUTPARAM. It passes the code on without logging it, unlike tqExePriorBox.
i32 tqExeDetectionOutput(void* pvdLayerParam) {
    TQDETOUTPARAM* r = static_cast<TQDETOUTPARAM*>(pvdLayerParam);
    return tqDetectionOutput(&r->stConfMat, &r->stLocMat, &r->stPriorMat, r, &r->stOutMat);
}
