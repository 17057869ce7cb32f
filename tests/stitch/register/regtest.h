// Helpers of the registration tests: rotations, grey images, synthetic scenes.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "pln_types.h"

#ifdef PLN_HAVE_OPENCV
#include <opencv2/imgcodecs.hpp>
#endif

namespace regtest {

// Rodrigues' formula, stored row by row. The axis may have any length but zero, since it is
// divided by its norm. About (0, 0, 1) by 90 degrees, m[1] is -1 and m[3] is 1, so x turns into y.
inline Mat3 rotAxisAngle(double ax, double ay, double az, double deg) {
    double n = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= n, ay /= n, az /= n;
    double t = deg * M_PI / 180.0, c = std::cos(t), s = std::sin(t), C = 1 - c;
    Mat3 R = {{c + ax * ax * C, ax * ay * C - az * s, ax * az * C + ay * s, ay * ax * C + az * s,
               c + ay * ay * C, ay * az * C - ax * s, az * ax * C - ay * s, az * ay * C + ax * s,
               c + az * az * C}};
    return R;
}

// Angle in degrees of a^T b (atan2 form: exact near zero).
inline double rotAngleBetween(const Mat3& a, const Mat3& b) {
    double m[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Indexing a by 3 * k + r walks down its column r, which transposes it without a copy.
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a.m[3 * k + r] * b.m[3 * k + c];
            m[3 * r + c] = s;
        }
    // For a rotation by t, the off-diagonal differences form a vector of length 2 sin t and the
    // trace is 1 + 2 cos t. Near zero the cosine is flat, so acos alone would lose small angles.
    // The result lies in 0 to 180.
    double x = m[7] - m[5], y = m[2] - m[6], z = m[3] - m[1];
    double sn = std::sqrt(x * x + y * y + z * z) / 2, cs = (m[0] + m[4] + m[8] - 1) / 2;
    return std::atan2(sn, cs) * 180.0 / M_PI;
}

inline double det3(const Mat3& m) {
    const double* k = m.m;
    return k[0] * (k[4] * k[8] - k[5] * k[7]) - k[1] * (k[3] * k[8] - k[5] * k[6]) +
           k[2] * (k[3] * k[7] - k[4] * k[6]);
}

// Rows are packed without padding, so the pitch equals w. Neither at() nor row() checks bounds.
struct Grey {
    int w = 0, h = 0;
    std::vector<u8> px;
    u8 at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
    u8* row(int y) { return px.data() + static_cast<size_t>(y) * w; }
    // The view borrows px: it holds only while this Grey lives and px isn't reallocated.
    PlaneImage image() {
        PlaneImage im = {};
        im.format = 0x701;
        im.width = w;
        im.height = h;
        im.plane[0] = px.data();
        im.pitch[0] = w;
        return im;
    }
};

inline Grey makeGrey(int w, int h, u8 v = 0) {
    Grey g;
    g.w = w;
    g.h = h;
    g.px.assign(static_cast<size_t>(w) * h, v);
    return g;
}

inline std::string dataDir() {
    const char* e = std::getenv("PLN_TEST_DATA");
    return e ? e : PLN_DEFAULT_TEST_DATA;
}

// Grey photograph from the test data; false when it or the decoder is absent.
inline bool loadGrey(const std::string& rel, Grey* out) {
#ifdef PLN_HAVE_OPENCV
    cv::Mat m = cv::imread(dataDir() + "/" + rel, cv::IMREAD_GRAYSCALE);
    // imread reports a missing or undecodable file as an empty matrix; *out is then left
    // untouched.
    if (m.empty()) return false;
    *out = makeGrey(m.cols, m.rows);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) out->row(y)[x] = m.at<u8>(y, x);
    return true;
#else
    (void)rel;
    (void)out;
    return false;
#endif
}

// Overlapping rectangles and discs of random grey levels: corners and texture.
inline Grey synthScene(int w, int h, unsigned seed) {
    Grey g = makeGrey(w, h, 128);
    unsigned s = seed;
    auto rnd = [&s](int n) {
        // Unsigned wraparound keeps the sequence identical for a seed everywhere. The low bits of
        // such a generator repeat quickly, hence the shift by 8.
        s = s * 1103515245u + 12345u;
        return static_cast<int>((s >> 8) % static_cast<unsigned>(n));
    };
    // One shape per 300 pixels, 1024 for 640 x 480; later ones cover earlier ones.
    for (int k = 0; k < w * h / 300; ++k) {
        int x0 = rnd(w), y0 = rnd(h), rw = 3 + rnd(30), rh = 3 + rnd(30);
        u8 v = static_cast<u8>(rnd(256));
        bool disc = rnd(2);
        for (int y = y0; y < y0 + rh && y < h; ++y)
            for (int x = x0; x < x0 + rw && x < w; ++x) {
                if (disc) {
                    // Offsets scaled by the half sides, so a disc is really the ellipse inscribed
                    // in rw x rh.
                    double ux = (x - x0 - rw / 2.0) / (rw / 2.0),
                           uy = (y - y0 - rh / 2.0) / (rh / 2.0);
                    if (ux * ux + uy * uy > 1) continue;
                }
                g.row(y)[x] = v;
            }
    }
    return g;
}

// src turned by deg about its centre c and shifted by t: the copy's point p
// shows src(c + R(-deg) (p - c - t)), bilinear; outside src is 0.
inline Grey warpRotShift(const Grey& src, double deg, double tx, double ty) {
    const int w = src.w, h = src.h;
    Grey d = makeGrey(w, h, 0);
    double t = deg * M_PI / 180.0, c = std::cos(t), s = std::sin(t);
    double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Working back from each output pixel leaves no holes. With deg 0 and tx 2, output
            // column 10 reads source column 8.
            double u = x - tx - cx, v = y - ty - cy;
            double sx = c * u + s * v + cx, sy = -s * u + c * v + cy;
            int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
            // All four neighbours must exist, so even an unturned, unshifted copy has a zero last
            // row and column.
            if (x0 < 0 || y0 < 0 || x0 + 1 >= src.w || y0 + 1 >= src.h) continue;
            double fx = sx - x0, fy = sy - y0;
            double v00 = src.at(x0, y0), v10 = src.at(x0 + 1, y0), v01 = src.at(x0, y0 + 1),
                   v11 = src.at(x0 + 1, y0 + 1);
            double val = (v00 * (1 - fx) + v10 * fx) * (1 - fy) + (v01 * (1 - fx) + v11 * fx) * fy;
            d.row(y)[x] = static_cast<u8>(val + 0.5);
        }
    return d;
}

}  // namespace regtest
