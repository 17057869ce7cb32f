// Candidate boxes: overlap measure, sort, suppression, exclusion test.
#include "face/detector/fdetect.h"

namespace {

// Ranks candidate face boxes and thins them out. Suppression sorts the caller's array in place,
// marks a loser by setting its label to 0 and then packs the survivors into the output; the sort
// key is the score or the area, chosen by mode. One overlap measure serves both suppression and
// the exclusion regions, so in both a box lying inside another counts as a full match.
inline float areaOf(const FaceBox* b) {
    const float w = b->x2 - b->x1, h = b->y2 - b->y1;
    return w > 0.0f && h > 0.0f ? w * h : 0.0f;
}

inline float keyOf(const FaceBox* b, i32 mode) { return mode == 0 ? b->score : areaOf(b); }

}  // namespace

float fdOverlap(const FaceBox* a, const FaceBox* b) {
    const float iw = (a->x2 < b->x2 ? a->x2 : b->x2) - (a->x1 > b->x1 ? a->x1 : b->x1);
    const float ih = (a->y2 < b->y2 ? a->y2 : b->y2) - (a->y1 > b->y1 ? a->y1 : b->y1);
    const float inter = iw > 0.0f && ih > 0.0f ? iw * ih : 0.0f;
    const float sa = areaOf(a), sb = areaOf(b);
    const float iou = inter / (sa + sb - inter);
    // Dividing by the smaller area catches nesting: a 10x10 box inside a 20x20 one covers 100/400
    // = 0.25 of the union but 100/100 = 1 of itself, so 1 is returned. A box without area gives
    // 0/0, a NaN, which fails the callers' > tests.
    const float ios = inter / (sa < sb ? sa : sb);
    return iou > ios ? iou : ios;
}

void fdSortFaces(FaceBox* boxes, i32 lo, i32 hi, i32 sortMode) {
    // The smaller side recurses and the larger one loops, so the depth stays
    // logarithmic; the order is that of plain recursion on both sides.
    while (lo < hi) {
        const float pivot = keyOf(&boxes[hi], sortMode);
        i32 front = lo;
        for (i32 j = lo; j < hi; ++j) {
            if (keyOf(&boxes[j], sortMode) > pivot) {
                FaceBox t = boxes[front];
                boxes[front] = boxes[j];
                boxes[j] = t;
                ++front;
            }
        }
        FaceBox t = boxes[front];
        boxes[front] = boxes[hi];
        boxes[hi] = t;
        if (front - lo < hi - front) {
            fdSortFaces(boxes, lo, front - 1, sortMode);
            lo = front + 1;
        } else {
            fdSortFaces(boxes, front + 1, hi, sortMode);
            hi = front - 1;
        }
    }
}

i32 fdNmsFaces(FaceBox* in, i32 n, FaceBox* out, i32 sortMode, float threshold) {
    if (n <= 0) return 0;
    fdSortFaces(in, 0, n - 1, sortMode);
    for (i32 i = 0; i < n - 1; ++i) {
        // A dropped box suppresses nothing; only survivors remove others.
        if (in[i].label == 0) continue;
        for (i32 j = i + 1; j < n; ++j)
            if (in[j].label != 0 && fdOverlap(&in[i], &in[j]) > threshold) in[j].label = 0;
    }
    // k stays at or below i, so out may be the same array as in.
    i32 k = 0;
    for (i32 i = 0; i < n; ++i)
        if (in[i].label != 0) out[k++] = in[i];
    return k;
}

i32 fdOverlapsAny(const FaceBox* box, const IRect* regions, i32 count) {
    if (!regions) return 0;
    for (i32 i = 0; i < count; ++i) {
        FaceBox r = {float(regions[i].left),
                     float(regions[i].top),
                     float(regions[i].right),
                     float(regions[i].bottom),
                     0.0f,
                     0};
        // A region lying wholly inside a large face also measures 1 and excludes it.
        if (fdOverlap(box, &r) > 0.5f) return 1;
    }
    return 0;
}

i32 fdOrientationCode(i32 label) {
    switch (label) {
    case 2: return 2;
    case 3: return 4;
    case 4: return 3;
    }
    return 1;  // label 1, and any label outside 1-4: upright
}
