// Candidate boxes: overlap, sort order with ties, suppression, exclusion and
// orientation codes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "face/detector/fdetect.h"

namespace {

FaceBox box(float x1, float y1, float x2, float y2, float score = 0.5f, i32 label = 1) {
    return FaceBox{x1, y1, x2, y2, score, label};
}

TEST(FdBoxes, OverlapTakesTheLargerOfUnionAndSmallerArea) {
    struct Case {
        FaceBox a, b;
        float want;
    } cases[] = {
        {box(0, 0, 10, 10), box(0, 0, 10, 10), 1.0f},
        {box(0, 0, 10, 10), box(5, 0, 15, 10), 0.5f},      // IoS 50/100 beats IoU 50/150
        {box(0, 0, 100, 100), box(10, 10, 20, 20), 1.0f},  // inside: over the smaller area
        {box(0, 0, 10, 10), box(10, 0, 20, 10), 0.0f},     // touching
        {box(0, 0, 10, 10), box(20, 20, 30, 30), 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(fdOverlap(&c.a, &c.b), c.want);
        EXPECT_FLOAT_EQ(fdOverlap(&c.b, &c.a), c.want);
    }
    // A box of no area neither suppresses nor is suppressed: 0/0 is no overlap.
    FaceBox z = box(5, 5, 5, 5), a = box(0, 0, 10, 10);
    EXPECT_FALSE(fdOverlap(&z, &a) > 0.0f);
    EXPECT_FALSE(fdOverlap(&z, &z) > 0.0f);
}

TEST(FdBoxes, SortHighestFirstWithTheSchemesTieOrder) {
    // Keys equal to the pivot stay behind it; strictly greater keys move in
    // scan order to the front.
    std::vector<FaceBox> b = {box(0, 0, 1, 1, 0.5f, 1), box(0, 0, 1, 1, 0.9f, 2),
                              box(0, 0, 1, 1, 0.5f, 3), box(0, 0, 1, 1, 0.7f, 4),
                              box(0, 0, 1, 1, 0.5f, 5)};
    fdSortFaces(b.data(), 0, 4, 0);
    std::vector<i32> order;
    for (const FaceBox& x : b) order.push_back(x.label);
    // Pivot 0.5 (label 5): 0.9 and 0.7 go front, then 5, then 1 and 3 by the
    // recursion on [1, 3]: pivot label 1 leaves 3 in front of it.
    EXPECT_EQ(order, (std::vector<i32>{2, 4, 5, 3, 1}));

    std::vector<FaceBox> a = {box(0, 0, 2, 2), box(0, 0, 4, 4), box(0, 0, -3, 5), box(0, 0, 3, 3)};
    fdSortFaces(a.data(), 0, 3, 1);
    EXPECT_EQ(a[0].x2, 4);
    EXPECT_EQ(a[1].x2, 3);
    EXPECT_EQ(a[2].x2, 2);
    EXPECT_EQ(a[3].x2, -3);  // no area: key 0
}

TEST(FdBoxes, SortOfManyEqualKeysKeepsTheStackShallow) {
    std::vector<FaceBox> b(20000, box(0, 0, 1, 1, 0.5f));
    for (size_t i = 0; i < b.size(); ++i) b[i].score = float(i % 3 == 0 ? 0.25f : 0.5f);
    fdSortFaces(b.data(), 0, i32(b.size()) - 1, 0);
    for (size_t i = 1; i < b.size(); ++i) ASSERT_GE(b[i - 1].score, b[i].score);
}

TEST(FdBoxes, Suppression) {
    struct Case {
        const char* what;
        std::vector<FaceBox> in;
        i32 mode;
        std::vector<i32> keptLabels;
    } cases[] = {
        {"empty", {}, 0, {}},
        {"overlap drops the lower score",
         {box(0, 0, 10, 10, 0.6f, 1), box(1, 1, 11, 11, 0.9f, 2), box(50, 50, 60, 60, 0.7f, 3)},
         0,
         {2, 3}},
        {"half overlap is not above the threshold",
         {box(0, 0, 10, 10, 0.9f, 1), box(5, 0, 15, 10, 0.8f, 2)},
         0,
         {1, 2}},
        {"small box inside a large one goes, whatever its IoU",
         {box(0, 0, 100, 100, 0.5f, 1), box(10, 10, 20, 20, 0.9f, 2)},
         1,
         {1}},
        {"a dropped box no longer suppresses",
         {box(0, 0, 10, 10, 0.9f, 1), box(4, 0, 14, 10, 0.8f, 2), box(8, 0, 18, 10, 0.7f, 3)},
         0,
         {1, 3}},
        {"zero-size boxes stay", {box(5, 5, 5, 5, 0.9f, 1), box(0, 0, 10, 10, 0.8f, 2)}, 0, {1, 2}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FaceBox> out(c.in.size() + 1);
        i32 n = fdNmsFaces(c.in.data(), i32(c.in.size()), out.data(), c.mode, 0.5f);
        std::vector<i32> got;
        for (i32 i = 0; i < n; ++i) got.push_back(out[i].label);
        EXPECT_EQ(got, c.keptLabels);
    }
    // In place, as the detector's second pass runs.
    std::vector<FaceBox> v = {box(0, 0, 10, 10, 0.9f, 1), box(0, 0, 40, 40, 0.2f, 2),
                              box(1, 1, 10, 10, 0.8f, 3)};
    i32 n = fdNmsFaces(v.data(), 3, v.data(), 1, 0.5f);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(v[0].label, 2);
}

TEST(FdBoxes, ExclusionRegions) {
    IRect r[2] = {{100, 100, 200, 200}, {0, 0, 20, 20}};
    FaceBox in = box(110, 110, 150, 150), off = box(300, 300, 340, 340), half = box(10, 0, 30, 20);
    EXPECT_EQ(fdOverlapsAny(&in, r, 2), 1);
    EXPECT_EQ(fdOverlapsAny(&off, r, 2), 0);
    EXPECT_EQ(fdOverlapsAny(&half, r + 1, 1), 0);  // overlap exactly 0.5
    EXPECT_EQ(fdOverlapsAny(&in, r, 0), 0);
    EXPECT_EQ(fdOverlapsAny(&in, r, -1), 0);
}

TEST(FdBoxes, OrientationCodes) {
    const i32 want[][2] = {{1, 1}, {2, 2}, {3, 4}, {4, 3}, {0, 1}, {5, 1}, {-7, 1}, {99, 1}};
    for (const auto& w : want) EXPECT_EQ(fdOrientationCode(w[0]), w[1]) << w[0];
}

}  // namespace
