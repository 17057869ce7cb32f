// Integer rectangles, 3x3 rotation matrices, Q12 matrices and angle unwrapping.
#include "geom.h"

#include <cmath>

#include "numeric.h"
#include "vzbase.h"

namespace {

// Rectangle helpers test, intersect and shift half-open integer rectangles, and matrix helpers
// work on row-major 3x3 doubles, mostly writing through a caller's out pointer. rectIntersect and
// rectIsEmpty share one emptiness test, which reads its pointer unchecked, so they rule out null
// first. Projection and Q12 output leave double precision through the saturating conversions in
// numeric.h, so extreme values give defined integers. The functions share no mutable state.
inline bool emptyRect(const IRect* r) { return r->right <= r->left || r->bottom <= r->top; }

// Adds as unsigned because signed overflow is undefined; INT32_MAX plus 1 becomes INT32_MIN.
inline i32 wrapAdd(i32 a, i32 b) {
    return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b));
}

const double kDetMin = 4.94065645841247e-300;
const double kHalfTurn = 3.141592653589793;
const float kFullTurn = 6.2831855f;

}  // namespace

int rectSet(IRect* r, i32 left, i32 top, i32 right, i32 bottom) {
    if (!r) return 0;
    r->left = left;
    r->top = top;
    r->right = right;
    r->bottom = bottom;
    return 1;
}

int rectZero(IRect* r) { return rectSet(r, 0, 0, 0, 0); }

int rectIntersect(IRect* out, const IRect* a, const IRect* b) {
    // A null or empty input leaves out untouched, while non-empty inputs that do not overlap set
    // it to zeros below. Edges that only touch count as no overlap.
    if (!out || !a || !b || emptyRect(a) || emptyRect(b)) return 0;
    // Read every input before writing: out may be a or b.
    i32 left = a->left > b->left ? a->left : b->left;
    i32 top = a->top > b->top ? a->top : b->top;
    i32 right = a->right < b->right ? a->right : b->right;
    i32 bottom = a->bottom < b->bottom ? a->bottom : b->bottom;
    if (right > left && bottom > top) {
        rectSet(out, left, top, right, bottom);
        return 1;
    }
    rectZero(out);
    return 0;
}

int rectIsEmpty(const IRect* r) { return (!r || emptyRect(r)) ? 1 : 0; }

// Compares edges, not areas, so two empty rectangles with different edges are unequal.
int rectEqual(const IRect* a, const IRect* b) {
    if (!a || !b) return 0;
    return (a->left == b->left && a->top == b->top && a->right == b->right &&
            a->bottom == b->bottom)
               ? 1
               : 0;
}

int rectOffset(IRect* r, i32 dx, i32 dy) {
    if (!r) return 0;
    r->left = wrapAdd(r->left, dx);
    r->right = wrapAdd(r->right, dx);
    r->top = wrapAdd(r->top, dy);
    r->bottom = wrapAdd(r->bottom, dy);
    return 1;
}

// The right and bottom edges are outside: a rectangle from 0 to 10 holds 9 but not 10.
int rectContains(const IRect* r, IPoint p) {
    if (!r) return 0;
    return (r->left <= p.x && p.x < r->right && r->top <= p.y && p.y < r->bottom) ? 1 : 0;
}

void mat3Identity(Mat3* m) {
    for (int i = 0; i < 9; ++i) m->m[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

// out must not be in, because later reads would see elements already overwritten.
void mat3Transpose(Mat3* out, const Mat3* in) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out->m[3 * r + c] = in->m[3 * c + r];
}

// Divides the adjugate by the determinant. out must be a separate matrix, since in is still read
// while out is filled. A near-zero determinant returns -1 before anything is written.
int mat3Inverse(Mat3* out, const Mat3* in) {
    const double* m = in->m;
    double c00 = m[4] * m[8] - m[7] * m[5];
    double det = m[0] * c00 - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                 m[2] * (m[3] * m[7] - m[4] * m[6]);
    if (det > -kDetMin && det < kDetMin) return -1;
    double r = 1.0 / det;
    double* o = out->m;
    o[0] = c00 * r;
    o[1] = (m[7] * m[2] - m[8] * m[1]) * r;
    o[2] = (m[5] * m[1] - m[4] * m[2]) * r;
    o[3] = (m[5] * m[6] - m[8] * m[3]) * r;
    o[4] = (m[8] * m[0] - m[6] * m[2]) * r;
    o[5] = (m[2] * m[3] - m[5] * m[0]) * r;
    o[6] = (m[3] * m[7] - m[4] * m[6]) * r;
    o[7] = (m[1] * m[6] - m[7] * m[0]) * r;
    o[8] = (m[0] * m[4] - m[1] * m[3]) * r;
    return 0;
}

void vec3Normalize(double v[3]) {
    double n = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    // A vector this short keeps its value, which avoids dividing by zero.
    if (n < 1e-8) return;
    v[0] = v[0] / n;
    v[1] = v[1] / n;
    v[2] = v[2] / n;
}

void mat3MulVec(double out[3], const Mat3* m, const double v[3]) {
    for (int r = 0; r < 3; ++r) {
        const double* row = m->m + 3 * r;
        out[r] = (row[0] * v[0] + row[1] * v[1]) + row[2] * v[2];
    }
}

Mat3 mat3Mul(const Mat3* a, const Mat3* b) {
    Mat3 p;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            p.m[3 * r + c] = (a->m[3 * r] * b->m[c] + a->m[3 * r + 1] * b->m[3 + c]) +
                             a->m[3 * r + 2] * b->m[6 + c];
        }
    }
    return p;
}

IPoint mat3ProjectPoint(const Mat3* m, IPoint p, double f, double cxOut, double cyOut, double cxIn,
                        double cyIn) {
    const double* k = m->m;
    double dx = static_cast<double>(p.x) - cxIn;
    double dy = static_cast<double>(p.y) - cyIn;
    // The point becomes the ray (dx, dy, -f), which the matrix rotates. With an identity matrix Z
    // is -f, so for cxIn 100, cxOut 50 and p.x 110, dx is 10, X / Z * f is -10 and x is 60.
    double X = (k[0] * dx + k[1] * dy) - k[2] * f;
    double Y = (k[3] * dx + k[4] * dy) - k[5] * f;
    double Z = (k[6] * dx + k[7] * dy) - k[8] * f;
    double x = cxOut - (X / Z) * f;
    double y = cyOut - (Y / Z) * f;
    IPoint q;
    q.x = pln::cvtF64ToI32(x + 0.5);
    q.y = pln::cvtF64ToI32(y + 0.5);
    return q;
}

void mat3ToQ12(i32 out[9], const Mat3* m) {
    // Truncates toward zero: 1.0 gives 4096, and 0.7072 gives 2896 from 2896.69.
    for (int i = 0; i < 9; ++i) out[i] = pln::cvtF64ToI32(m->m[i] * 4096.0);
}

void angleUnwrap(float out[3], const float ref[3], const float a[3]) {
    // Differences and inputs are taken before out is written, so out may be ref.
    float d[2] = {ref[0] - a[0], ref[1] - a[1]};
    float in[2] = {a[0], a[1]};
    VzMemCpy(out, a, 3 * sizeof(float));
    for (int i = 0; i < 2; ++i) {
        double di = static_cast<double>(d[i]);
        // Moves the angle by one turn at most, toward ref: with ref 3.0 and a -3.0 the difference
        // is 6.0, so out is about 3.283. The third angle is copied as it is.
        if (di > kHalfTurn)
            out[i] = in[i] + kFullTurn;
        else if (di < -kHalfTurn)
            out[i] = in[i] - kFullTurn;
    }
}
