// Integer rectangles, 3x3 rotation matrices, Q12 matrices and angle unwrapping.
#pragma once

#include "pln_types.h"

// Callers must note two return conventions: the rectangle functions give 1 for success or true and
// 0 otherwise, with null pointers accepted, while mat3Inverse gives 0 for success and -1 for a
// singular matrix. The matrix, vector and angle functions require valid pointers.
int rectSet(IRect* r, i32 left, i32 top, i32 right, i32 bottom);
int rectZero(IRect* r);
int rectIntersect(IRect* out, const IRect* a, const IRect* b);
int rectIsEmpty(const IRect* r);
int rectEqual(const IRect* a, const IRect* b);
int rectOffset(IRect* r, i32 dx, i32 dy);
int rectContains(const IRect* r, IPoint p);

void mat3Identity(Mat3* m);
void mat3Transpose(Mat3* out, const Mat3* in);
int mat3Inverse(Mat3* out, const Mat3* in);
void vec3Normalize(double v[3]);
void mat3MulVec(double out[3], const Mat3* m, const double v[3]);
Mat3 mat3Mul(const Mat3* a, const Mat3* b);
IPoint mat3ProjectPoint(const Mat3* m, IPoint p, double f, double cxOut, double cyOut, double cxIn,
                        double cyIn);
void mat3ToQ12(i32 out[9], const Mat3* m);
void angleUnwrap(float out[3], const float ref[3], const float a[3]);
