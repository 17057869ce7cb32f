// Aligner landmark geometry: similarity fit, rolls, the pose subset and its
// mirror, spreads, boxes, eyelid and lip closing, mapping back and verdicts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "face/aligner/falign.h"

namespace {

// A context with its point buffers and transform, as the aligner lays them out.
struct TestCtx {
    std::vector<float> block = std::vector<float>(FA_POINT_SLOTS * FA_POINT_BUF, 0.0f);
    float transform[6] = {1, 0, 0, 0, 1, 0};
    // Holds pointers into block and transform of the same object, so a TestCtx must not be copied:
    // the copy's context would still point into the original.
    FaceAlignCtx c;
    TestCtx() {
        // Cleared first, because the pointers are set afterwards. What the constructor does not
        // set stays zero, such as poseVectors, confidence and the counters.
        std::memset(&c, 0, sizeof c);
        float* b = block.data();
        float** bufs[] = {&c.imagePts,   &c.patchPts,   &c.derolledPts, &c.history[0],
                          &c.history[1], &c.history[2], &c.subset[0],   &c.subset[1]};
        // Hands out eight buffers of FA_POINT_BUF floats one after another, so FA_POINT_SLOTS has
        // to be at least 8.
        for (float** p : bufs) {
            *p = b;
            b += FA_POINT_BUF;
        }
        c.transform = transform;
        c.patchSize = FA_PATCH;
        c.pointCount = FA_POINTS;
    }
};

// Least squares for (a, b, tx, ty) by the normal equations in double.
void closedFormFit(const std::vector<double>& dst, const std::vector<double>& src, double out[4]) {
    // The four normal equations, with their right side in column 4. Each point adds one equation
    // for x and one for y in the same four unknowns, so two different points are enough to fix
    // them.
    double m[4][5] = {};
    const size_t n = src.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const double u = src[2 * i], v = src[2 * i + 1], x = dst[2 * i], y = dst[2 * i + 1];
        // x = a u - b v + tx ; y = b u + a v + ty
        const double rx[4] = {u, -v, 1, 0}, ry[4] = {v, u, 0, 1};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) m[r][c] += rx[r] * rx[c] + ry[r] * ry[c];
        for (int r = 0; r < 4; ++r) m[r][4] += rx[r] * x + ry[r] * y;
    }
    // Gauss-Jordan elimination: the largest remaining entry of the column becomes the pivot, and
    // the column is cleared above and below it. Only the diagonal is then left, so each unknown is
    // its right side divided by the diagonal entry. Points that all lie on one spot would give a
    // zero pivot, so callers must pass points that differ.
    for (int p = 0; p < 4; ++p) {
        int best = p;
        for (int r = p + 1; r < 4; ++r)
            if (std::fabs(m[r][p]) > std::fabs(m[best][p])) best = r;
        for (int c = 0; c < 5; ++c) std::swap(m[p][c], m[best][c]);
        for (int r = 0; r < 4; ++r) {
            if (r == p) continue;
            const double f = m[r][p] / m[p][p];
            for (int c = 0; c < 5; ++c) m[r][c] -= f * m[p][c];
        }
    }
    for (int r = 0; r < 4; ++r) out[r] = m[r][4] / m[r][r];
}

}  // namespace

TEST(FaSimilarityFit, ExactOnIntegerSimilarity) {
    // x' = 3u - 4v + 60, y' = 4u + 3v + 20 maps integers to integers.
    std::vector<float> src, dst;
    // Positive coordinates: they are rounded as trunc(v + 0.5).
    for (int i = 0; i < 6; ++i) {
        // Gives six different points whose images stay positive too: the last one, (2, 10), goes
        // to 6 - 40 + 60 = 26 and 8 + 30 + 20 = 58.
        const float u = float(i * 7 % 11), v = float(i * 5 % 9 + 3);
        src.push_back(u);
        src.push_back(v);
        dst.push_back(3 * u - 4 * v + 60);
        dst.push_back(4 * u + 3 * v + 20);
    }
    float out[4];
    // The last two arguments are the first and last point to use, both included, so 0 and 5 take
    // all six.
    EXPECT_EQ(faSimilarityFit(dst.data(), src.data(), nullptr, nullptr, out, 0, 5), 0);
    EXPECT_FLOAT_EQ(out[0], 3);
    EXPECT_FLOAT_EQ(out[1], 4);
    EXPECT_FLOAT_EQ(out[2], 60);
    EXPECT_FLOAT_EQ(out[3], 20);
}

TEST(FaSimilarityFit, MatchesTheClosedFormOnRoundedPoints) {
    // The fixed seed makes every run see the same points.
    std::mt19937 g(3);
    std::uniform_real_distribution<float> coord(0, 200), noise(-3, 3);
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<float> src(70), dst(70);
        std::vector<double> rs(70), rd(70);
        for (int i = 0; i < 35; ++i) {
            src[2 * i] = coord(g);
            src[2 * i + 1] = coord(g);
            dst[2 * i] = 0.8f * src[2 * i] - 0.3f * src[2 * i + 1] + 40 + noise(g);
            dst[2 * i + 1] = 0.3f * src[2 * i] + 0.8f * src[2 * i + 1] - 5 + noise(g);
        }
        for (int i = 0; i < 70; ++i) {
            // The reference has to see the same whole numbers as the fit, 12.7 as 13 for example;
            // on the raw values the two results could differ by more than the tolerance allows.
            rs[i] = std::trunc(double(src[i]) + 0.5);
            rd[i] = std::trunc(double(dst[i]) + 0.5);
        }
        // Only points 3..30 take part.
        std::vector<double> ps(rs.begin() + 6, rs.begin() + 62),
            pd(rd.begin() + 6, rd.begin() + 62);
        double want[4];
        // Floats 6 to 61 are 28 points. The other seven are in the arrays given to faSimilarityFit
        // as well and would shift its result if the range were not kept.
        closedFormFit(pd, ps, want);
        float out[4];
        faSimilarityFit(dst.data(), src.data(), nullptr, nullptr, out, 3, 30);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[k], want[k], 1e-4 * (1 + std::fabs(want[k])));
    }
}

TEST(FaSimilarityFit, CoincidentPointsGiveZeros) {
    const float src[4] = {10.2f, 5.4f, 9.8f, 4.6f};  // both round to (10, 5)
    const float dst[4] = {0, 100, 50, 100};
    // Starts at 1 so the zeros must have been written by the fit, which gives them in place of a
    // division by zero.
    float out[4] = {1, 1, 1, 1};
    faSimilarityFit(dst, src, nullptr, nullptr, out, 0, 1);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

namespace {

std::vector<float> points226(float seed) {
    std::vector<float> p(FA_POINT_BUF);
    // Repeatable filler from 0 up to 60: with seed 1.7 the values grow by 0.629 and wrap after 95
    // of them.
    for (int i = 0; i < FA_POINT_BUF; ++i) p[i] = std::fmod(seed * float(i + 1) * 0.37f, 60.0f);
    return p;
}

}  // namespace

TEST(FaRoll, FromEyeGroupsAndFromTwoPoints) {
    std::vector<float> p(FA_POINT_BUF, 0.0f);
    // Right eye group 20 to the right and 20 lower than the left one: 45 degrees.
    for (int i = 0; i < 24; ++i) {
        // Both groups carry the same small scatter, so it cancels between them and leaves an
        // offset of (20, 20), whose angle is pi / 4.
        p[2 * (77 + i)] = 10 + float(i % 5);
        p[2 * (77 + i) + 1] = 30 + float(i % 3);
        p[2 * (101 + i)] = 30 + float(i % 5);
        p[2 * (101 + i) + 1] = 50 + float(i % 3);
    }
    float r = 0;
    EXPECT_EQ(faRollFromPoints(p.data(), FA_POINTS, &r), 0);
    EXPECT_NEAR(r, M_PI / 4, 1e-6);
    // Chin straight below the point above the nose: roll 0; turned right: -pi/2.
    p[2 * 18] = 32;
    p[2 * 18 + 1] = 60;
    p[2 * 190] = 32;
    p[2 * 190 + 1] = 20;
    EXPECT_EQ(faRollFromPoints2(p.data(), FA_POINTS, &r), 0);
    EXPECT_NEAR(r, 0, 1e-7);
    // The roll is the angle of the line from point 190 to point 18, less pi / 2. Point 18 is now
    // level with 190 and to its left, offset (-22, 0), so the angle is pi and the roll pi - pi /
    // 2.
    p[2 * 18] = 10;
    p[2 * 18 + 1] = 20;
    EXPECT_EQ(faRollFromPoints2(p.data(), FA_POINTS, &r), 0);
    EXPECT_NEAR(r, M_PI / 2, 1e-6);
    // The small set is 29 points in 58 floats and uses points 3 and 27 in place of 18 and 190:
    // offset (5, 5), angle pi / 4.
    std::vector<float> q(58, 0.0f);
    q[2 * 3] = 5;
    q[2 * 3 + 1] = 5;
    q[2 * 27] = 0;
    q[2 * 27 + 1] = 0;
    EXPECT_EQ(faRollFromPoints2(q.data(), FA_INIT_POINTS, &r), 0);
    EXPECT_NEAR(r, M_PI / 4 - M_PI / 2, 1e-6);

    // Null points and counts that the function does not accept give -1; a null result pointer
    // gives -2.
    EXPECT_EQ(faRollFromPoints(nullptr, FA_POINTS, &r), -1);
    EXPECT_EQ(faRollFromPoints(p.data(), 0, &r), -1);
    EXPECT_EQ(faRollFromPoints(p.data(), 100, &r), -1);
    EXPECT_EQ(faRollFromPoints(p.data(), FA_POINTS, nullptr), -2);
    EXPECT_EQ(faRollFromPoints2(p.data(), 30, &r), -1);
    EXPECT_EQ(faRollFromPoints2(p.data(), FA_POINTS, nullptr), -2);
}

TEST(FaPoseSubset, LayoutPicksTheIndices) {
    std::vector<float> p(FA_POINT_BUF), s(2 * FA_SUBSET, -1.0f);
    for (int i = 0; i < FA_POINTS; ++i) {
        // Each point carries its own index, as x and negated as y, so the converted subset shows
        // directly which point it was taken from.
        p[2 * i] = float(i);
        p[2 * i + 1] = float(-i);
    }
    EXPECT_EQ(faConvertLayout(p.data(), s.data(), FA_POINTS), 0);
    struct Case {
        int k, index;
    };
    // The step of two seen at entries 0 and 1 breaks after entry 18, which is point 36: entry 19
    // is point 37 and entry 20 point 39.
    for (Case c : {Case{0, 0}, Case{1, 2}, Case{18, 36}, Case{19, 37}, Case{20, 39}, Case{74, 147},
                   Case{75, 148}, Case{94, 186}}) {
        EXPECT_EQ(s[2 * c.k], float(c.index)) << c.k;
        EXPECT_EQ(s[2 * c.k + 1], float(-c.index)) << c.k;
    }
    // The count is that of the full source set, not of the subset, so 95 is refused with 2.
    EXPECT_EQ(faConvertLayout(p.data(), s.data(), 95), 2);
}

TEST(FaPoseSubset, MirrorTableAndMirroringTwice) {
    for (int i = 0; i < FA_SUBSET; ++i) {
        // The table must be its own inverse. Otherwise mirroring twice would not bring the
        // landmarks back, and some entry would be used twice while another was lost.
        const int j = kFaMirror95[i];
        ASSERT_GE(j, 0);
        ASSERT_LT(j, FA_SUBSET);
        EXPECT_EQ(kFaMirror95[j], i) << i;
    }
    for (int fixed : {9, 78, 84, 89, 93}) EXPECT_EQ(kFaMirror95[fixed], fixed);
    struct Pair {
        int a, b;
    };
    for (Pair p :
         {Pair{0, 18}, Pair{19, 34}, Pair{24, 29}, Pair{25, 38}, Pair{28, 35}, Pair{39, 57},
          Pair{45, 51}, Pair{46, 62}, Pair{50, 58}, Pair{63, 74}, Pair{68, 69}, Pair{75, 81},
          Pair{77, 79}, Pair{82, 86}, Pair{83, 85}, Pair{87, 91}, Pair{88, 90}, Pair{92, 94}})
        EXPECT_EQ(kFaMirror95[p.a], p.b);

    std::mt19937 g(11);
    std::uniform_real_distribution<float> d(0, 63);
    std::vector<float> s(2 * FA_SUBSET);
    for (float& v : s) v = float(int(d(g) * 4)) / 4;  // exact under 63 - x
    std::vector<float> once = s;
    EXPECT_EQ(faMirrorLandmarks(once.data(), FA_SUBSET, 64), 0);
    // Entry 0 takes its values from its partner 18, with x flipped in the 64 wide patch and y
    // kept. Entry 9 is its own partner, so only its x changes.
    EXPECT_EQ(once[0], 63 - s[2 * 18]);
    EXPECT_EQ(once[1], s[2 * 18 + 1]);
    EXPECT_EQ(once[2 * 9], 63 - s[2 * 9]);
    std::vector<float> twice = once;
    faMirrorLandmarks(twice.data(), FA_SUBSET, 64);
    EXPECT_EQ(twice, s);
    EXPECT_EQ(faMirrorLandmarks(s.data(), 94, 64), 2);
}

TEST(FaPointSpread, HandComputedAndDegenerate) {
    // Centred (-1, 0), (1, 0); norm sqrt(2).
    const float p[4] = {3, 7, 5, 7};
    // Three weight rows, each with an x and a y for both points. The first adds up x, -1 + 1 = 0;
    // the second adds up y, which is 0; the third gives (-1)(-2) + 1 * 4 = 6 before dividing by
    // the norm. Its 5s meet y values of 0 and do not count.
    const float v[12] = {1, 0, 1, 0, 0, 1, 0, 1, -2, 5, 4, 5};
    float out[3];
    EXPECT_EQ(faPointSpread(p, 2, v, out), 0);
    EXPECT_NEAR(out[0], 0, 1e-6);
    EXPECT_NEAR(out[1], 0, 1e-6);
    EXPECT_NEAR(out[2], (2 + 4) / std::sqrt(2.0), 1e-5);
    // All points on one spot: no division by zero.
    const float same[4] = {4, 4, 4, 4};
    EXPECT_EQ(faPointSpread(same, 2, v, out), 0);
    for (float o : out) EXPECT_EQ(o, 0.0f);
    EXPECT_EQ(faPointSpread(nullptr, 2, v, out), 2);
    EXPECT_EQ(faPointSpread(p, 0, v, out), 2);
    EXPECT_EQ(faPointSpread(p, 2, nullptr, out), 2);
}

TEST(FaPointTurns, UndoThePatchTurns) {
    WorkImage* s = faImageCreate(nullptr, 64, 64, 0);
    WorkImage* d = faImageCreate(nullptr, 64, 64, 0);
    // An off-centre spot with unequal coordinates: each turn puts it somewhere else, so a wrong
    // code cannot land on (5, 12) by chance. The search below relies on all other pixels being
    // zero.
    s->pixels[12 * 64 + 5] = 255;  // (5, 12)
    for (int code : {2, 3, 4}) {
        faImageRotate(d, s, code);
        int at = 0;
        for (int i = 0; i < 4096; ++i)
            if (d->pixels[i]) at = i;
        float pt[2] = {float(at % 64), float(at / 64)};
        // The picture and the point are given the same code, and the point comes back to its
        // start. For one code, faRotatePoints is therefore the inverse of faImageRotate, not the
        // same turn.
        faRotatePoints(pt, pt, 1, 64, 64, code);
        EXPECT_EQ(pt[0], 5.0f) << code;
        EXPECT_EQ(pt[1], 12.0f) << code;
    }
    faImageFree(nullptr, &s);
    faImageFree(nullptr, &d);
    float q[2] = {3, 4}, r[2];
    // A frame with unequal sides shows which side each formula uses: code 2 gives x = 4 and y = 10
    // - 1 - 3 = 6, code 3 gives x = 20 - 1 - 4 = 15 and y = 3.
    faRotatePoints(r, q, 1, 10, 20, 2);
    EXPECT_EQ(r[0], 4);
    EXPECT_EQ(r[1], 6);
    faRotatePoints(r, q, 1, 10, 20, 3);
    EXPECT_EQ(r[0], 15);
    EXPECT_EQ(r[1], 3);
    faRotatePoints(r, q, 1, 10, 20, 1);
    EXPECT_EQ(r[0], 3);
    EXPECT_EQ(r[1], 4);
}

TEST(FaPointScale, ScaleAndShiftAreInverse) {
    const float p[4] = {10, 20, 33, 1};
    float img[4], back[4];
    // Patch to image divides by the scale and then adds the origin: 10 / 0.5 + 100 = 120 and 20 /
    // 0.5 + 50 = 90. Halving and doubling lose nothing here, so the way back can be compared
    // exactly.
    faScalePoints(img, p, 2, 100, 50, 0.5f);
    EXPECT_EQ(img[0], 120);
    EXPECT_EQ(img[1], 90);
    faShiftScalePoints(back, img, 2, 100, 50, 0.5f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], p[i]);
}

TEST(FaBoxes, PointsBox) {
    const float p[6] = {10, 20, 30, 60, 15, 40};
    i32 box[4];
    EXPECT_EQ(faPointsBox(p, 3, 0, 0, 0, box, 1.25f), 0);
    // The points span 20 by 40. The longer side times 1.25 gives a square of 50 about the centre
    // (20, 40), so it starts at 20 - 25 = -5 and 40 - 25 = 15. The box holds origin and size and
    // is not cut off at zero.
    EXPECT_EQ(box[0], -5);
    EXPECT_EQ(box[1], 15);
    EXPECT_EQ(box[2], 50);
    EXPECT_EQ(box[3], 50);
    // Without points the call answers 2 and still clears the box.
    EXPECT_EQ(faPointsBox(p, 0, 0, 0, 0, box, 1.25f), 2);
    EXPECT_EQ(box[2], 0);
}

TEST(FaBoxes, LandmarkBoxFromTheReferenceFace) {
    struct Case {
        float s, tx, ty;
        i32 want[4];
    };
    // Here the box holds two corners, not origin and size. The later cases follow from the first:
    // with scale 2 and shift (100, 50), 45 becomes 190 and 155 becomes 410.
    for (const Case& c : {Case{1, 0, 0, {45, 40, 155, 150}}, Case{2, 100, 50, {190, 130, 410, 350}},
                          Case{0.5f, 300, 10, {322, 30, 376, 84}}}) {
        std::vector<float> p(FA_POINT_BUF, 0.0f);
        for (int i = 0; i < 35; ++i) {
            // Only the 35 points named by kFaBoxIndex are filled in. The rest stay at zero and
            // would drag the box towards the origin if the function used them.
            p[2 * kFaBoxIndex[i]] = kFaRefFace[2 * i] * c.s + c.tx;
            p[2 * kFaBoxIndex[i] + 1] = kFaRefFace[2 * i + 1] * c.s + c.ty;
        }
        i32 box[4];
        EXPECT_EQ(faLandmarkBox(p.data(), box), 0);
        // The fit works on rounded points and the box on truncated corners.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(box[k], c.want[k], 2) << "scale " << c.s << " " << k;
    }
}

TEST(FaBoxes, TurnedBox) {
    std::vector<float> p(FA_POINT_BUF);
    for (int i = 0; i < FA_POINTS; ++i) {
        p[2 * i] = 100 + float(i % 2) * 100;    // x 100..200
        p[2 * i + 1] = 50 + float(i % 3) * 55;  // y 50..160
    }
    float c[8];
    EXPECT_EQ(faRotatedBox(p.data(), 640, 480, c, 0.0f), 0);
    // The corners come as top left, top right, bottom left, bottom right, and the box is square:
    // 213 - 87 = 163 - 37 = 126.
    const float want[8] = {87, 37, 213, 37, 87, 163, 213, 163};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(c[i], want[i], 1e-3) << i;
    // Any roll: the corners form a square of the same kind of side.
    EXPECT_EQ(faRotatedBox(p.data(), 400, 400, c, 30.0f), 0);
    auto dist = [&](int a, int b) {
        return std::hypot(c[2 * a] - c[2 * b], c[2 * a + 1] - c[2 * b + 1]);
    };
    // In that corner order 0-1, 0-2 and 3-2 are sides and 0-3 is a diagonal. Equal sides and a
    // diagonal of sqrt(2) times the side hold for a square at any angle.
    EXPECT_NEAR(dist(0, 1), dist(0, 2), 1e-3);
    EXPECT_NEAR(dist(0, 1), dist(3, 2), 1e-3);
    EXPECT_NEAR(dist(0, 3), dist(0, 1) * std::sqrt(2.0), 1e-3);
}

TEST(FaStabilize, ClosesCrossedLidsOnly) {
    std::vector<float> p = points226(1.7f);
    // Eye groups: corners (10, 30) and (30, 30), lids 2 apart; the second 30 to the right.
    for (int g0 : {77, 101})
        for (int k = 0; k < 24; ++k) {
            // Points 0 to 12 run along the upper lid from corner to corner and 13 to 23 come back
            // along the lower one, so k and 24 - k share an x. Points 3 and 21, for instance, both
            // have pos 3 and x = 15 in the first eye.
            const int pos = k <= 12 ? k : 24 - k;
            p[2 * (g0 + k)] = 10 + float(pos) * 20 / 12 + (g0 == 101 ? 30 : 0);
            p[2 * (g0 + k) + 1] = k == 0 || k == 12 ? 30 : (k < 12 ? 29 : 31);
        }
    p[2 * (77 + 3) + 1] = 32;  // upper lid below its partner 21
    p[2 * (77 + 21) + 1] = 28;
    // Copied after the lids were crossed, so it also serves below as an input that still has
    // something to close.
    std::vector<float> before = p;
    faStabilize(p.data());
    // Both lid points must meet halfway between their old places: x stays 15, and y is the mean of
    // 32 and 28.
    const float mx = (before[2 * 80] + before[2 * 98]) / 2, my = 30;
    for (int k : {3, 21}) {
        EXPECT_NEAR(p[2 * (77 + k)], mx, 1e-4);
        EXPECT_NEAR(p[2 * (77 + k) + 1], my, 1e-4);
    }
    for (int i = 0; i < FA_POINTS; ++i) {
        // Points 80 and 98 are 77 + 3 and 77 + 21, the crossed pair. Every other point has to stay
        // exactly as it was, the open second eye included.
        if (i == 80 || i == 98) continue;
        EXPECT_EQ(p[2 * i], before[2 * i]) << i;
        EXPECT_EQ(p[2 * i + 1], before[2 * i + 1]) << i;
    }
    // Corners on one rounded spot: the fit is zero and nothing is marked.
    std::vector<float> q = before;
    // Points 77 and 89 are the two corners of the first eye. Both round to (10, 30), so the lids
    // stay crossed here.
    q[2 * 77] = q[2 * 89] = 10.2f;
    q[2 * 77 + 1] = q[2 * 89 + 1] = 30.1f;
    std::vector<float> qb = q;
    faStabilize(q.data());
    for (int i = 77; i <= 100; ++i) {
        EXPECT_EQ(q[2 * i], qb[2 * i]);
        EXPECT_EQ(q[2 * i + 1], qb[2 * i + 1]);
    }
}

TEST(FaStabilize, LipPairsClose) {
    struct Case {
        float ax, ay, bx, by;
        bool closes;
    };
    // A pair closes when its points are almost together, 0.3 apart but not 0.4, or when the first
    // point lies below the second, as 6 against 5 does even with x 2 apart. The same gap the right
    // way round stays open.
    for (Case c : {Case{10, 5, 10.3f, 5, true}, Case{10, 5, 10.4f, 5, false},
                   Case{10, 6, 12, 5, true}, Case{10, 5, 12, 6, false}}) {
        std::vector<float> p(FA_POINT_BUF, 0.0f);
        // Point 173 + k is paired with 187 - k, so 175 belongs to 185. The other pairs are set 10
        // apart to keep them open; 180 in the middle would be its own partner.
        for (int k = 0; k <= 6; ++k) {  // pairs well apart
            p[2 * (173 + k) + 1] = 0;
            p[2 * (187 - k) + 1] = 10;
        }
        p[2 * 175] = c.ax;
        p[2 * 175 + 1] = c.ay;
        p[2 * 185] = c.bx;
        p[2 * 185 + 1] = c.by;
        faClosePairs(p.data());
        if (c.closes) {
            EXPECT_FLOAT_EQ(p[2 * 175], (c.ax + c.bx) / 2);
            EXPECT_FLOAT_EQ(p[2 * 185 + 1], (c.ay + c.by) / 2);
        } else {
            EXPECT_EQ(p[2 * 175], c.ax);
            EXPECT_EQ(p[2 * 185], c.bx);
        }
        EXPECT_EQ(p[2 * 173 + 1], 0.0f);
        EXPECT_EQ(p[2 * 180 + 1], 0.0f);
    }
}

TEST(FaRollClamp, SectorsOfTheOrientations) {
    struct Case {
        i32 o;
        float in, out;
    };
    // Each orientation allows 45 degrees either side of its centre: 0, 90, -90 and 180 for codes 1
    // to 4. The limits themselves pass. A roll outside is set one degree inside the nearer limit,
    // so 45.5 becomes 44 and not 45, and a roll of 0 under code 4 goes to the positive side, 136.
    for (Case c :
         {Case{1, 45, 45}, Case{1, 45.5f, 44}, Case{1, -50, -44}, Case{1, 0, 0}, Case{2, 40, 46},
          Case{2, 90, 90}, Case{2, 140, 134}, Case{3, -140, -134}, Case{3, -40, -46},
          Case{3, -90, -90}, Case{4, 170, 170}, Case{4, 100, 136}, Case{4, 0, 136},
          Case{4, -20, -136}, Case{4, -150, -150}, Case{4, 135, 135}, Case{4, -135, -135}})
        EXPECT_EQ(faClampRoll(c.in, c.o), c.out) << c.o << " " << c.in;
}

TEST(FaPointsToImage, TurnScaleAndDeroll) {
    TestCtx t;
    FaceAlignCtx& c = t.c;
    c.box[0] = 100;
    c.box[1] = 50;
    c.box[2] = c.box[3] = 128;
    c.patchScale = 0.5f;
    for (int i = 0; i < FA_POINTS; ++i) {
        c.patchPts[2 * i] = 10;
        c.patchPts[2 * i + 1] = 20 + float(i);
    }
    // No roll, so the matrix changes nothing and the expected numbers come from the turn, the
    // scale and the box alone.
    faRotationAbout(64, 64, c.transform, 0.0f);
    EXPECT_EQ(faPointsToImage(&c, 4, 0), 0);
    // Point 0: (10, 20) turned by code 4 in the 64 frame is (53, 43).
    EXPECT_FLOAT_EQ(c.imagePts[0], 206);
    EXPECT_FLOAT_EQ(c.imagePts[1], 136);
    EXPECT_FLOAT_EQ(c.patchPts[0], 10);
    EXPECT_FLOAT_EQ(c.patchPts[1], 20);
    EXPECT_FLOAT_EQ(c.derolledPts[0], 10);
    EXPECT_FLOAT_EQ(c.derolledPts[1], 20);

    // A roll: the image points go through the turn, the de-rolled points come back.
    TestCtx u;
    FaceAlignCtx& d = u.c;
    d.box[2] = 64;
    // With scale 1 and the box origin at (0, 0), image coordinates equal the turned patch
    // coordinates and can be checked against the bare matrix.
    d.patchScale = 1.0f;
    d.patchRoll = 0.5f;
    faRotationAbout(64, 64, d.transform, d.patchRoll);
    for (int i = 0; i < FA_POINTS; ++i) {
        d.patchPts[2 * i] = 20 + float(i % 7);
        d.patchPts[2 * i + 1] = 10 + float(i % 11) * 3;
    }
    // Copied before the call, so the comparison does not depend on what the call leaves in
    // patchPts.
    std::vector<float> net(d.patchPts, d.patchPts + FA_POINT_BUF);
    faPointsToImage(&d, 1, 0);
    float m[6];
    faRotationAbout(64, 64, m, 0.5f);
    for (int i = 0; i < 20; ++i) {
        const float x = net[2 * i], y = net[2 * i + 1];
        EXPECT_NEAR(d.imagePts[2 * i], m[0] * x + m[1] * y + m[2], 1e-4);
        EXPECT_NEAR(d.imagePts[2 * i + 1], m[3] * x + m[4] * y + m[5], 1e-4);
        EXPECT_NEAR(d.derolledPts[2 * i], x, 1e-4);
        EXPECT_NEAR(d.derolledPts[2 * i + 1], y, 1e-4);
    }
}

namespace {

// An upright face-like set in the patch: eyes level, chin below the point
// above the nose.
void uprightFace(FaceAlignCtx& c) {
    // Filler first, within x 20 to 44 and y 15 to 47. The eye groups and points 18 and 190 are
    // then written over it, so this loop must not come after them.
    for (int i = 0; i < FA_POINTS; ++i) {
        c.patchPts[2 * i] = 20 + float(i % 13) * 2;
        c.patchPts[2 * i + 1] = 15 + float(i % 17) * 2;
    }
    for (int i = 0; i < 24; ++i) {
        c.patchPts[2 * (77 + i) + 1] = 25;
        c.patchPts[2 * (101 + i) + 1] = 25;
        c.patchPts[2 * (77 + i)] = 20;
        c.patchPts[2 * (101 + i)] = 44;
    }
    c.patchPts[2 * 18] = 32;
    c.patchPts[2 * 18 + 1] = 55;
    c.patchPts[2 * 190] = 32;
    c.patchPts[2 * 190 + 1] = 20;
    // Image and patch points agree, so the roll measured on either set is 0 until a test moves one
    // of them.
    std::memcpy(c.imagePts, c.patchPts, FA_POINT_BUF * sizeof(float));
}

}  // namespace

TEST(FaRollUpdate, VerdictCountsAndClamp) {
    TestCtx t;
    FaceAlignCtx& c = t.c;
    uprightFace(c);
    // Image points turned so the measured roll is 60 degrees (outside -45..45).
    for (int i = 0; i < 24; ++i) {
        // The right group sits at the same distance of 24, but higher: offset (12, -20.8). In
        // rollDeg a higher right group counts as positive, so this reads +60.
        c.imagePts[2 * (101 + i)] = 20 + 24 * 0.5f;
        c.imagePts[2 * (101 + i) + 1] = 25 - 24 * 0.8660254f;
    }
    struct Step {
        float conf;
        u32 tracking;
        i32 mode;
        bool kept;
        u32 count;
        float roll;
    };
    // The steps share one context and depend on their order: the confirm and fail counts carry
    // over from one to the next. A confidence equal to the threshold is not enough, as 0.30 in the
    // tracked case shows.
    const Step steps[] = {
        {0.46f, 0, 0, true, 1, 44},   // first kept: clamped
        {0.46f, 0, 0, true, 2, 60},   // count 2: left as measured
        {0.44f, 0, 0, false, 0, 60},  // threshold 0.45 for an untracked, small-yaw face
        {0.44f, 1, 0, true, 1, 44},   // tracked: threshold 0.3, first kept again
        {0.31f, 1, 1, true, 2, 60},  {0.30f, 1, 1, false, 0, 60},
        {0.10f, 0, 2, true, 0, 60},  // mode 2: no verdict
    };
    u32 fails = 0;
    for (const Step& s : steps) {
        c.confidence = s.conf;
        c.tracking = s.tracking;
        // Set again before each step, so that a dropped face can be seen to clear it.
        c.valid = 1;
        EXPECT_EQ(faRollUpdate(&c, s.mode, 1), 0);
        EXPECT_EQ(c.confirmCount, s.count) << s.conf;
        EXPECT_NEAR(c.rollDeg, s.roll, 1e-3) << s.conf;
        // Without a verdict in mode 2 the fail count, valid and tracking are left out of the
        // comparison.
        if (s.mode == 2) continue;
        fails = s.kept ? 0 : fails + 1;
        EXPECT_EQ(c.failCount, fails) << s.conf;
        EXPECT_EQ(c.valid, s.kept ? 1u : 0u);
        // Tracking goes on only for a kept face in mode 1. A kept face in mode 0 switches it off
        // even if it was set before the call.
        EXPECT_EQ(c.tracking, s.kept && s.mode == 1 ? 1u : 0u);
        if (!s.kept) {
            EXPECT_EQ(c.derolledPts[0], 0.0f);
        }
    }
}

TEST(FaRollUpdate, PatchRollFollowsASecondMeasureBeyondFiveDegrees) {
    struct Case {
        float roll, want;
    };
    // The upright patch points measure a roll of 0. A stored 0.05 rad is 2.9 degrees away and
    // stays; 0.1 is 5.7 degrees and -0.2 is 11.5 degrees away, so both are replaced by the
    // measured 0.
    for (Case k : {Case{0.05f, 0.05f}, Case{0.1f, 0.0f}, Case{-0.2f, 0.0f}}) {
        TestCtx t;
        FaceAlignCtx& c = t.c;
        uprightFace(c);
        c.patchRoll = k.roll;
        c.confidence = 0.9f;
        faRollUpdate(&c, 0, 1);
        EXPECT_NEAR(c.patchRoll, k.want, 1e-6) << k.roll;
        float m[6];
        // The transform has to be rebuilt from the roll that was settled on, or it would disagree
        // with patchRoll.
        faRotationAbout(64, 64, m, k.want);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(c.transform[i], m[i], 1e-5);
    }
}

TEST(FaRollUpdate, YawFromTheMirroredSubset) {
    TestCtx t;
    FaceAlignCtx& c = t.c;
    uprightFace(c);
    // Yaw weights on the x of the first subset point only; pitch weights on y.
    std::vector<float> v(3 * 2 * FA_SUBSET, 0.0f);
    // The vectors are three rows of 2 * FA_SUBSET weights; yaw uses the second row and pitch the
    // third. With one weight of 1 in a row, its result is a single centred and normalised
    // coordinate.
    v[2 * FA_SUBSET + 0] = 1;
    v[4 * FA_SUBSET + 1] = 1;
    c.poseVectors = v.data();
    c.confidence = 0.9f;
    faRollUpdate(&c, 0, 1);
    // Independent: the subset, its mirror, centred and normalised in double.
    std::vector<double> s(2 * FA_SUBSET);
    std::vector<float> f(2 * FA_SUBSET);
    // Read after the call, so the reference starts from the same de-rolled points that the yaw was
    // computed from.
    faConvertLayout(c.derolledPts, f.data(), FA_POINTS);
    for (int i = 0; i < 2 * FA_SUBSET; ++i) s[i] = f[i];
    // Gives coordinate k of the set after centring and dividing by the norm; even k is an x and
    // odd k a y.
    auto spread = [](const std::vector<double>& p, int k) {
        double mx = 0, my = 0, ss = 0;
        for (int i = 0; i < FA_SUBSET; ++i) {
            mx += p[2 * i] / FA_SUBSET;
            my += p[2 * i + 1] / FA_SUBSET;
        }
        for (int i = 0; i < FA_SUBSET; ++i)
            ss += std::pow(p[2 * i] - mx, 2) + std::pow(p[2 * i + 1] - my, 2);
        return (p[k] - (k % 2 ? my : mx)) / std::sqrt(ss);
    };
    std::vector<double> m(2 * FA_SUBSET);
    for (int i = 0; i < FA_SUBSET; ++i) {
        m[2 * i] = 63 - s[2 * kFaMirror95[i]];
        m[2 * i + 1] = s[2 * kFaMirror95[i] + 1];
    }
    // Mirroring turns the yaw round and keeps the pitch, so half the difference gives the yaw and
    // half the sum the pitch. Any bias that is the same for both sets drops out of the yaw.
    EXPECT_NEAR(c.yaw, (spread(s, 0) - spread(m, 0)) / 2, 1e-5);
    EXPECT_NEAR(c.pitch, (spread(s, 1) + spread(m, 1)) / 2, 1e-5);
    EXPECT_EQ(c.largePose, 0u);
    // Scaled up to a yaw of 25: the threshold drops to 0.3 and 0.44 is kept.
    const float scale = 25.0f / std::fabs(c.yaw);
    // The yaw grows in step with its weight, so this one factor brings it to 25 in size.
    v[2 * FA_SUBSET] = scale;
    c.confidence = 0.44f;
    // Count and tracking are reset so that the face can be kept only through the lower threshold
    // for a large yaw, not through an earlier state.
    c.confirmCount = 0;
    c.tracking = 0;
    faRollUpdate(&c, 0, 1);
    EXPECT_NEAR(std::fabs(c.yaw), 25, 1e-3);
    EXPECT_EQ(c.confirmCount, 1u);
    // A yaw of 25 * 1.3 = 32.5 is past the limit for largePose, which stayed 0 at the small yaw of
    // the first call.
    v[2 * FA_SUBSET] = scale * 1.3f;
    faRollUpdate(&c, 0, 1);
    EXPECT_EQ(c.largePose, 1u);
}

TEST(FaPose, StoredVectorsOnTheMeanShape) {
    auto pose = [](float squeezeRight, float squeezeLeft, float lowerScale, float* yaw,
                   float* pitch) {
        // A new context for each pose, so no count, roll or transform is carried over from the one
        // before.
        TestCtx t;
        FaceAlignCtx& c = t.c;
        for (int i = 0; i < FA_POINTS; ++i) {
            float x = 0.5f * kFaMeanShapeB[2 * i], y = 0.5f * kFaMeanShapeB[2 * i + 1];
            // Draws one half of the face towards the middle line: with a factor of 0.8, x = 52
            // becomes 32 + 20 * 0.8 = 48. A factor of 1 leaves that half alone.
            x = 32 + (x - 32) * (x > 32 ? squeezeRight : squeezeLeft);
            if (y > 32) y = 32 + (y - 32) * lowerScale;
            c.patchPts[2 * i] = x;
            c.patchPts[2 * i + 1] = y;
        }
        std::memcpy(c.imagePts, c.patchPts, FA_POINT_BUF * sizeof(float));
        c.poseVectors = kFaPoseVectors;
        c.confidence = 0.9f;
        faRollUpdate(&c, 0, 1);
        *yaw = c.yaw;
        *pitch = c.pitch;
    };
    float yaw, pitch;
    pose(1, 1, 1, &yaw, &pitch);
    EXPECT_NEAR(yaw, 0, 1.0);
    EXPECT_NEAR(pitch, 0, 1.0);
    // One side of the face narrower: a turn; the other side: the opposite turn.
    float yawR, yawL;
    pose(0.8f, 1, 1, &yawR, &pitch);
    pose(1, 0.8f, 1, &yawL, &pitch);
    // The direction of the yaw is not fixed here, only that it is clear and that squeezing the
    // other side gives the opposite value.
    EXPECT_GT(std::fabs(yawR), 3.0f);
    EXPECT_NEAR(yawR, -yawL, 0.5f);
    // The lower face shorter: a pitch, the same for the mirrored face.
    float pitchDown;
    // Both halves change alike, so the yaw has to stay near 0 while the pitch moves.
    pose(1, 1, 0.8f, &yaw, &pitchDown);
    EXPECT_GT(std::fabs(pitchDown), 1.0f);
    EXPECT_NEAR(yaw, 0, 1.0);
}
