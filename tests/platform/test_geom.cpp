/*
 * Checks the integer rectangle, 3x3 matrix, vector and angle routines of geom.h against values
 * worked out in advance. The larger tests walk a table of cases, name the current row with
 * SCOPED_TRACE, call the routine and compare the outcome element by element. Where a call may
 * refuse its input, the output is filled with a marker first, so that a write on the refused path
 * shows up. Floating-point results are mainly compared exactly, which pins the order of operations
 * as well as the formula; a tolerance is used where rounding has to be allowed for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "geom.h"

namespace {

IRect R(i32 l, i32 t, i32 r, i32 b) { return IRect{l, t, r, b}; }

void expectRect(const IRect& got, const IRect& want) {
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.top, want.top);
    EXPECT_EQ(got.right, want.right);
    EXPECT_EQ(got.bottom, want.bottom);
}

// The table tells two kinds of 0 apart: non-empty inputs that miss each other write an all-zero
// rectangle, while an empty input leaves the output as it was.
struct IntersectCase {
    const char* name;
    IRect a, b;
    int result;
    IRect out;  // expected; the sentinel when out must stay untouched
};

// Its left edge, 111, occurs in no real expected rectangle, so the in-place checks can compare
// left alone to learn that a row expects no write.
const IRect kSentinel = {111, 222, 333, 444};

// An overlap keeps the larger left and top and the smaller right and bottom. In the first row that
// is max(0, 5) = 5, max(0, -5) = 0, min(10, 20) = 10 and min(10, 7) = 7. Rectangles that merely
// touch give 0 because right and bottom are exclusive.
const IntersectCase kIntersect[] = {
    {"overlap", R(0, 0, 10, 10), R(5, -5, 20, 7), 1, R(5, 0, 10, 7)},
    {"contained", R(-4, -4, 40, 40), R(1, 2, 3, 4), 1, R(1, 2, 3, 4)},
    {"identical", R(1, 2, 3, 4), R(1, 2, 3, 4), 1, R(1, 2, 3, 4)},
    {"touching side", R(0, 0, 10, 10), R(10, 0, 20, 10), 0, R(0, 0, 0, 0)},
    {"touching bottom", R(0, 0, 10, 10), R(0, 10, 10, 20), 0, R(0, 0, 0, 0)},
    {"disjoint", R(0, 0, 10, 10), R(50, 50, 60, 60), 0, R(0, 0, 0, 0)},
    {"overlap in x only", R(0, 0, 10, 10), R(5, 20, 15, 30), 0, R(0, 0, 0, 0)},
    {"a empty", R(5, 5, 5, 10), R(0, 0, 10, 10), 0, kSentinel},
    {"b empty", R(0, 0, 10, 10), R(2, 8, 4, 3), 0, kSentinel},
    {"single pixel", R(0, 0, 10, 10), R(9, 9, 11, 11), 1, R(9, 9, 10, 10)},
    {"extreme coordinates", R(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), R(-1, -1, 1, 1), 1,
     R(-1, -1, 1, 1)},
};

TEST(Rect, IntersectTable) {
    for (const IntersectCase& c : kIntersect) {
        SCOPED_TRACE(c.name);
        IRect out = kSentinel;
        EXPECT_EQ(rectIntersect(&out, &c.a, &c.b), c.result);
        expectRect(out, c.out);
        // Swapped operands give the same answer.
        out = kSentinel;
        EXPECT_EQ(rectIntersect(&out, &c.b, &c.a), c.result);
        expectRect(out, c.out);
        // The output may be either input.
        IRect a = c.a;
        EXPECT_EQ(rectIntersect(&a, &a, &c.b), c.result);
        // When the output is also an operand, "left untouched" means it still holds its own input,
        // not the sentinel, so those rows expect c.a here and c.b below.
        expectRect(a, c.out.left == kSentinel.left ? c.a : c.out);
        IRect b = c.b;
        EXPECT_EQ(rectIntersect(&b, &c.a, &b), c.result);
        expectRect(b, c.out.left == kSentinel.left ? c.b : c.out);
    }
}

// A null argument yields 0 in these calls, with one exception: a null rectangle counts as empty,
// so rectIsEmpty returns 1. Two nulls do not count as equal.
TEST(Rect, NullArguments) {
    IRect r = R(1, 2, 3, 4);
    IRect out = kSentinel;
    EXPECT_EQ(rectIntersect(nullptr, &r, &r), 0);
    EXPECT_EQ(rectIntersect(&out, nullptr, &r), 0);
    EXPECT_EQ(rectIntersect(&out, &r, nullptr), 0);
    // Covers both calls above that had a valid output but a null operand: neither may write.
    expectRect(out, kSentinel);
    EXPECT_EQ(rectSet(nullptr, 1, 2, 3, 4), 0);
    EXPECT_EQ(rectZero(nullptr), 0);
    EXPECT_EQ(rectIsEmpty(nullptr), 1);
    EXPECT_EQ(rectEqual(nullptr, nullptr), 0);
    EXPECT_EQ(rectEqual(&r, nullptr), 0);
    EXPECT_EQ(rectEqual(nullptr, &r), 0);
    EXPECT_EQ(rectOffset(nullptr, 1, 1), 0);
    EXPECT_EQ(rectContains(nullptr, IPoint{2, 3}), 0);
}

TEST(Rect, SetZeroEqualEmpty) {
    IRect r = kSentinel;
    EXPECT_EQ(rectSet(&r, -1, 2, 30, 40), 1);
    expectRect(r, R(-1, 2, 30, 40));
    IRect same = R(-1, 2, 30, 40);
    EXPECT_EQ(rectEqual(&r, &same), 1);
    EXPECT_EQ(rectEqual(&r, &r), 1);
    // Each rectangle is off by one in a single field, so a comparison that skipped a field would
    // fail on one of them.
    const IRect differs[] = {R(0, 2, 30, 40), R(-1, 3, 30, 40), R(-1, 2, 31, 40), R(-1, 2, 30, 41)};
    for (const IRect& d : differs) EXPECT_EQ(rectEqual(&r, &d), 0);
    EXPECT_EQ(rectIsEmpty(&r), 0);
    EXPECT_EQ(rectZero(&r), 1);
    expectRect(r, R(0, 0, 0, 0));
    // A zero or negative width or height makes a rectangle empty: (5, 0, 4, 9) has width -1.
    // Negative coordinates alone do not, since (-5, -5, -4, -4) still covers one pixel.
    const struct {
        IRect r;
        int empty;
    } cases[] = {{R(0, 0, 0, 0), 1}, {R(0, 0, 1, 0), 1}, {R(0, 0, 0, 1), 1},    {R(5, 0, 4, 9), 1},
                 {R(0, 9, 4, 3), 1}, {R(0, 0, 1, 1), 0}, {R(-5, -5, -4, -4), 0}};
    for (const auto& c : cases) EXPECT_EQ(rectIsEmpty(&c.r), c.empty);
}

TEST(Rect, OffsetWraps) {
    IRect r = R(1, 2, 3, 4);
    EXPECT_EQ(rectOffset(&r, 10, -20), 1);
    expectRect(r, R(11, -18, 13, -16));
    // Offsets wrap modulo 2^32 instead of saturating. INT32_MAX - 1 + 2 is 2^31, which becomes
    // INT32_MIN, and INT32_MIN - 1 becomes INT32_MAX. The call still returns 1.
    IRect w = R(INT32_MAX - 1, INT32_MIN, INT32_MAX, INT32_MIN + 1);
    EXPECT_EQ(rectOffset(&w, 2, -1), 1);
    expectRect(w, R(INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MIN));
}

// Left and top belong to the rectangle, right and bottom do not. For x in 2..5 and y in 3..7 the
// last point inside is (4, 6), while (5, 3) and (2, 7) are already outside.
TEST(Rect, ContainsIsHalfOpen) {
    const IRect r = R(2, 3, 5, 7);
    const struct {
        IPoint p;
        int in;
    } cases[] = {{{2, 3}, 1}, {{4, 6}, 1}, {{5, 3}, 0}, {{2, 7}, 0},
                 {{1, 3}, 0}, {{2, 2}, 0}, {{5, 7}, 0}, {{3, 5}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
        EXPECT_EQ(rectContains(&r, c.p), c.in);
    }
    // With left equal to right no x satisfies 2 <= x < 2, so even the corner point is outside.
    const IRect empty = R(2, 3, 2, 7);
    EXPECT_EQ(rectContains(&empty, IPoint{2, 3}), 0);
}

// Elements are given row by row: row r, column c lands in m[3 * r + c].
Mat3 M(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return Mat3{{a, b, c, d, e, f, g, h, i}};
}

// The comparison has no tolerance. Positive and negative zero compare equal, so the sign of a zero
// element is not checked.
void expectMat(const Mat3& got, const Mat3& want) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got.m[i], want.m[i]) << "element " << i;
}

TEST(Mat3, IdentityAndTranspose) {
    Mat3 m = M(9, 9, 9, 9, 9, 9, 9, 9, 9);
    mat3Identity(&m);
    expectMat(m, M(1, 0, 0, 0, 1, 0, 0, 0, 1));
    Mat3 a = M(1, 2, 3, 4, 5, 6, 7, 8, 9);
    Mat3 t;
    mat3Transpose(&t, &a);
    expectMat(t, M(1, 4, 7, 2, 5, 8, 3, 6, 9));
}

// Both operand orders are tested because the product does not commute. Element 0 of a * b is 1*0 +
// 2*(-1) + 3*0 = -2, whereas b * a has 0*1 + 1*4 + 0*7 = 4 there.
TEST(Mat3, MulIsRowTimesColumn) {
    const Mat3 a = M(1, 2, 3, 4, 5, 6, 7, 8, 10);
    const Mat3 b = M(0, 1, 0, -1, 0, 0, 0, 0, 2);
    expectMat(mat3Mul(&a, &b), M(-2, 1, 6, -5, 4, 12, -8, 7, 20));
    expectMat(mat3Mul(&b, &a), M(4, 5, 6, -1, -2, -3, 14, 16, 20));
    // The result may be stored into an operand.
    Mat3 c = a;
    // mat3Mul returns its result by value, so the whole product exists before the assignment
    // changes c.
    c = mat3Mul(&c, &c);
    expectMat(c, M(30, 36, 45, 66, 81, 102, 109, 134, 169));
    // Sums are formed as (k0 + k1) + k2: 1 + 1e16 rounds to 1e16 first.
    const Mat3 ones = M(1, 1, 1, 0, 0, 0, 0, 0, 0);
    const Mat3 col = M(1, 0, 0, 1e16, 0, 0, -1e16, 0, 0);
    // Adding the last two terms first would give 1 + (1e16 - 1e16) = 1 instead.
    EXPECT_EQ(mat3Mul(&ones, &col).m[0], 0.0);
}

TEST(Mat3, MulVec) {
    const Mat3 a = M(1, 2, 3, 4, 5, 6, 7, 8, 10);
    const double v[3] = {1, -1, 2};
    double out[3];
    mat3MulVec(out, &a, v);
    EXPECT_EQ(out[0], 5.0);
    EXPECT_EQ(out[1], 11.0);
    EXPECT_EQ(out[2], 19.0);
    const Mat3 ones = M(1, 1, 1, 0, 0, 0, 0, 0, 0);
    const double w[3] = {1, 1e16, -1e16};
    mat3MulVec(out, &ones, w);
    // The same left-to-right grouping as in the matrix product: 1 is absorbed by 1e16, and
    // subtracting 1e16 leaves 0.
    EXPECT_EQ(out[0], 0.0);
}

TEST(Mat3, InverseByCofactors) {
    Mat3 out;
    // Unit determinant: the inverse is exact.
    const Mat3 a = M(1, 2, 3, 0, 1, 4, 5, 6, 0);
    // A return of 0 means success. The determinant is 1*(0 - 24) - 2*(0 - 20) + 3*(0 - 5) = 1, so
    // the cofactors are the inverse.
    ASSERT_EQ(mat3Inverse(&out, &a), 0);
    expectMat(out, M(-24, 18, 5, 20, -15, -4, -5, 4, 1));
    // One reciprocal of the determinant, then products: -5 * (1/3), not -5 / 3.
    const Mat3 b = M(1, 5, 0, 0, 3, 0, 0, 0, 1);
    ASSERT_EQ(mat3Inverse(&out, &b), 0);
    const double third = 1.0 / 3.0;
    expectMat(out, M(3 * third, -5 * third, 0, 0, third, 0, 0, 0, 3 * third));
    // Confirms that the two ways of computing this element really differ in double precision;
    // otherwise the exact check above could not tell them apart.
    EXPECT_NE(out.m[1], -5.0 / 3.0);
    // A rotation: in * in^-1 is the identity to rounding.
    const double c = std::cos(0.3), s = std::sin(0.3);
    // A turn of 0.3 radians about z followed by 60 degrees about x, with 0.5 as the cosine and
    // sqrt(0.75) as the sine.
    const Mat3 rot = M(c, -s, 0, s * 0.5, c * 0.5, -std::sqrt(0.75), s * std::sqrt(0.75),
                       c * std::sqrt(0.75), 0.5);
    ASSERT_EQ(mat3Inverse(&out, &rot), 0);
    Mat3 p = mat3Mul(&rot, &out);
    // Indexes 0, 4 and 8, the multiples of 4, form the diagonal.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(p.m[i], (i % 4 == 0) ? 1.0 : 0.0, 1e-15) << i;
}

// The limit applies to the magnitude of the determinant and is inclusive: a value equal to it in
// either sign is inverted, and one floating-point step closer to zero is refused with -1. A matrix
// diag(d, 1, 1) has determinant d, which lets the rows set it directly.
TEST(Mat3, InverseDeterminantBound) {
    const double kBound = 4.94065645841247e-300;
    const struct {
        const char* name;
        Mat3 in;
        int result;
    } cases[] = {
        {"exactly the bound", M(kBound, 0, 0, 0, 1, 0, 0, 0, 1), 0},
        {"exactly minus the bound", M(-kBound, 0, 0, 0, 1, 0, 0, 0, 1), 0},
        {"just inside the bound", M(std::nextafter(kBound, 0.0), 0, 0, 0, 1, 0, 0, 0, 1), -1},
        {"1e-301", M(1e-301, 0, 0, 0, 1, 0, 0, 0, 1), -1},
        {"-1e-301", M(1, 0, 0, 0, -1e-301, 0, 0, 0, 1), -1},
        {"rank two", M(1, 2, 3, 2, 4, 6, 1, 1, 1), -1},
        {"zero", M(0, 0, 0, 0, 0, 0, 0, 0, 0), -1},
        // True determinant 1, but (1 + 1e16) - 1e16 in the stated grouping is 0.
        {"grouping", M(1, 1e16, 1e16, -1, 1, 0, 1, 0, 1), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill of sevens reveals a partial write: a refused matrix must leave all nine
        // elements alone.
        Mat3 out = M(7, 7, 7, 7, 7, 7, 7, 7, 7);
        EXPECT_EQ(mat3Inverse(&out, &c.in), c.result);
        if (c.result != 0) {
            expectMat(out, M(7, 7, 7, 7, 7, 7, 7, 7, 7));
        } else {
            // The accepted rows are all diag(d, 1, 1). Element 0 is 1 * (1/d) and therefore exact,
            // while elements 4 and 8 are d * (1/d), which may miss 1 by a rounding step.
            EXPECT_EQ(out.m[0], 1.0 / c.in.m[0]);
            EXPECT_NEAR(out.m[4], 1.0, 1e-15);
            EXPECT_NEAR(out.m[8], 1.0, 1e-15);
            EXPECT_EQ(out.m[1], 0.0);
        }
    }
}

// Vectors shorter than 1e-8 stay as they are, which also keeps the zero vector from being divided
// by its zero length.
TEST(Vec3, Normalize) {
    const struct {
        double in[3];
        double out[3];
    } cases[] = {
        {{3, 4, 0}, {0.6, 0.8, 0}},  // three divisions: 3 * (1/5) would be 0.6000000000000001
        {{0, 0, -2}, {0, 0, -1}},
        {{1e-9, 0, 0}, {1e-9, 0, 0}},  // below 1e-8: unchanged
        {{0, 0, 0}, {0, 0, 0}},
        {{1e-8, 0, 0}, {1, 0, 0}},  // at 1e-8: scaled
        // (x^2 + y^2) + z^2 gives a length one ulp above x^2 + (y^2 + z^2).
        {{0.1, -0.001, 3}, {0.03331482838386892, -0.00033314828383868917, 0.9994448515160675}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in[0] << "," << c.in[1] << "," << c.in[2]);
        // vec3Normalize works in place, so it gets a copy of the constant table row.
        double v[3] = {c.in[0], c.in[1], c.in[2]};
        vec3Normalize(v);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.out[i]) << i;
    }
}

TEST(Mat3, ProjectPointRoundsHalfUpThenTruncates) {
    // Identity with a power-of-two focal length: x' = p.x - cxIn + cxOut exactly.
    const Mat3 id = M(1, 0, 0, 0, 1, 0, 0, 0, 1);
    const struct {
        i32 p;
        double cIn, cOut;
        i32 want;  // trunc(p - cIn + cOut + 0.5)
    } cases[] = {
        {10, 3.5, -9.2, -2},  // -2.7 + 0.5 = -2.2 -> -2 (not the floor -3)
        {2, 0, 0.5, 3},       // 2.5 -> 3
        {0, 0.5, 0, 0},       // -0.5 -> 0
        {0, 1.7, 0, -1},      // -1.7 -> -1
        {0, 1.5, 0, -1},      // -1.5 -> -1
        {0, 0.6, 0, 0},       // -0.6 -> -0.1 -> 0
        {7, 7, 0, 0},
        {100, 49.5, 49.5, 100},
        {0, 0, 1e12, INT32_MAX},  // saturates
        {0, 0, -1e12, INT32_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p << " " << c.cIn << " " << c.cOut);
        // The output centre is passed before the input centre. This first call feeds both axes the
        // same numbers, so x and y must agree.
        IPoint q = mat3ProjectPoint(&id, IPoint{c.p, c.p}, 1024.0, c.cOut, c.cOut, c.cIn, c.cIn);
        EXPECT_EQ(q.x, c.want);
        EXPECT_EQ(q.y, c.want);
        // x and y use their own centres.
        q = mat3ProjectPoint(&id, IPoint{c.p, 5}, 1024.0, c.cOut, 0.0, c.cIn, 0.0);
        EXPECT_EQ(q.x, c.want);
        EXPECT_EQ(q.y, 5);
    }
}

// The input is first taken relative to its centre, (42 - 10, 74 - 10) = (32, 64), giving the ray
// (32, 64, -128). The roll turns it into (-64, 32, -128).
TEST(Mat3, ProjectPointThroughRotation) {
    // A quarter turn about the optical axis: X = -dy, Y = dx, Z = -f.
    const Mat3 roll = M(0, -1, 0, 1, 0, 0, 0, 0, 1);
    IPoint q = mat3ProjectPoint(&roll, IPoint{42, 74}, 128.0, 100.0, 100.0, 10.0, 10.0);
    EXPECT_EQ(q.x, 36);   // 100 - (-64 / -128) * 128
    EXPECT_EQ(q.y, 132);  // 100 - (32 / -128) * 128
    // The third column meets the ray's -f: the centre moves by m2 * f.
    const Mat3 pan = M(1, 0, 0.25, 0, 1, 0, 0, 0, 1);
    q = mat3ProjectPoint(&pan, IPoint{10, 10}, 128.0, 50.0, 50.0, 10.0, 10.0);
    EXPECT_EQ(q.x, 18);  // 50 - (-32 / -128) * 128
    EXPECT_EQ(q.y, 50);
}

// The perspective term is subtracted from the centre, so the signs flip: X = 10 gives 5 -
// infinity, which saturates to INT32_MIN, and X = -10 gives INT32_MAX. The NaN in y converts to 0.
TEST(Mat3, ProjectPointWithZeroDepthSaturates) {
    // Z = +0: X / Z is an infinity of X's sign, Y = 0 gives NaN.
    const Mat3 flat = M(1, 0, 0, 0, 0, 0, 0, 0, 0);
    IPoint q = mat3ProjectPoint(&flat, IPoint{10, 10}, 100.0, 5.0, 5.0, 0.0, 0.0);
    EXPECT_EQ(q.x, INT32_MIN);
    EXPECT_EQ(q.y, 0);
    const Mat3 flip = M(-1, 0, 0, 0, 0, 0, 0, 0, 0);
    q = mat3ProjectPoint(&flip, IPoint{10, 10}, 100.0, 5.0, 5.0, 0.0, 0.0);
    EXPECT_EQ(q.x, INT32_MAX);
    EXPECT_EQ(q.y, 0);
}

TEST(Mat3, ToQ12TruncatesTowardZero) {
    i32 out[9];
    Mat3 id;
    mat3Identity(&id);
    mat3ToQ12(out, &id);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], (i % 4 == 0) ? 4096 : 0) << i;
    // One is 4096 in this format. 0.99999 * 4096 = 4095.96 drops to 4095, and 0.0002 * 4096 = 0.82
    // drops to 0; the negative values mirror this, as flooring would not.
    const Mat3 m = M(0.99999, -0.5, 0.70710678, -0.70710678, -0.99999, 1.0, -1.0, 0.0002, -0.0002);
    const i32 want[9] = {4095, -2048, 2896, -2896, -4095, 4096, -4096, 0, 0};
    mat3ToQ12(out, &m);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

// The first two components of a move by one turn when they lie more than half a turn from ref. In
// the first row 3 - (-3) = 6 exceeds pi, so a full turn is added to -3. A gap of 20 still gets a
// single turn, and the third component is copied through.
TEST(Angle, Unwrap) {
    const float kPiF = 3.14159274f;   // nearest float to pi, above it
    const float kBelow = 3.1415925f;  // the float just below pi
    const float kTurn = 6.2831855f;
    const struct {
        const char* name;
        float ref[3];
        float a[3];
        float out[3];
    } cases[] = {
        {"example", {3.0f, 0, 0}, {-3.0f, 0, 0.5f}, {-3.0f + kTurn, 0, 0.5f}},
        {"just below half a turn", {kBelow, -kBelow, 0}, {0, 0, 0}, {0, 0, 0}},
        {"just above half a turn", {kPiF, 0, 0}, {0, kPiF, 0}, {kTurn, kPiF - kTurn, 0}},
        {"third component never moves", {0, 0, 100.0f}, {0, 0, -100.0f}, {0, 0, -100.0f}},
        {"at most one turn", {20.0f, -20.0f, 0}, {0, 0, 1}, {kTurn, -kTurn, 1}},
        // The float difference rounds to 3.14159274 while the exact one is below pi.
        {"difference in single precision",
         {3.6317028999328613f, 0, 0},
         {0.49011024832725525f, 0, 0},
         {0.49011024832725525f + kTurn, 0, 0}},
        // a + turn in single precision: 3.174067258834839, not 3.1740670204162598.
        {"sum in single precision",
         {0.1f, 0, 0},
         {-3.1091182231903076f, 0, 0},
         {3.174067258834839f, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The -7 fill makes a component that is not written fail, including those expected to
        // equal their input.
        float out[3] = {-7, -7, -7};
        angleUnwrap(out, c.ref, c.a);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], c.out[i]) << i;
    }
}

}  // namespace
