// Landmark point sets: similarity fit, rolls, the pose subset and its mirror,
// spreads, boxes, and point turns.
#include <cmath>
#include <initializer_list>

#include "face/aligner/falign.h"
#include "numeric.h"

// Works on landmark sets stored as flat x, y float pairs and keeps no state of its own.
// faSimilarityFit is the base piece: faLandmarkBox uses it to lay a reference face over the
// landmarks, and faStabilize to move 24-point groups into a level frame and back. The mirror,
// closing and stabilizing steps change their points in place. This first table pairs entries of
// the 95-point subset both ways, 0 with 18 and 18 with 0, and faMirrorLandmarks relies on that
// symmetry.
const i32 kFaMirror95[FA_SUBSET] = {
    18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6, 5, 4, 3, 2, 1, 0,  // 0..18
    34, 33, 32, 31, 30, 29,                                               // 19..24
    38, 37, 36, 35,                                                       // 25..28
    24, 23, 22, 21, 20, 19,                                               // 29..34
    28, 27, 26, 25,                                                       // 35..38
    57, 56, 55, 54, 53, 52, 51,                                           // 39..45
    62, 61, 60, 59, 58,                                                   // 46..50
    45, 44, 43, 42, 41, 40, 39,                                           // 51..57
    50, 49, 48, 47, 46,                                                   // 58..62
    74, 73, 72, 71, 70, 69, 68, 67, 66, 65, 64, 63,                       // 63..74
    81, 80, 79, 78, 77, 76, 75,                                           // 75..81
    86, 85, 84, 83, 82,                                                   // 82..86
    91, 90, 89, 88, 87,                                                   // 87..91
    94, 93, 92,                                                           // 92..94
};

// Picks 35 landmarks in the order of the kFaRefFace pairs. Both tables must keep that order,
// because faLandmarkBox fits them entry by entry.
const i32 kFaBoxIndex[35] = {0,   4,   8,   12,  18,  24,  28,  32,  36,  37,  41,  47,
                             57,  63,  67,  77,  83,  89,  95,  101, 107, 113, 119, 133,
                             139, 148, 152, 154, 156, 160, 163, 166, 169, 176, 184};

// The reference face of the box selection, in a 200-unit frame.
const float kFaRefFace[70] = {
    47.12f,  78.90f,  50.36f,  104.92f, 60.44f,  128.59f, 77.30f,  146.10f, 99.50f,  154.78f,
    121.70f, 146.10f, 138.55f, 128.59f, 148.64f, 104.92f, 151.88f, 78.91f,  58.76f,  57.84f,
    70.21f,  51.02f,  89.27f,  58.54f,  109.73f, 58.54f,  128.79f, 51.02f,  140.24f, 57.84f,
    66.98f,  69.48f,  76.44f,  65.55f,  86.16f,  71.38f,  76.05f,  72.85f,  112.84f, 71.38f,
    122.56f, 65.55f,  132.02f, 69.48f,  122.95f, 72.85f,  87.13f,  103.64f, 111.87f, 103.64f,
    81.11f,  120.73f, 93.79f,  116.04f, 99.50f,  116.95f, 105.21f, 116.04f, 117.89f, 120.73f,
    107.41f, 130.35f, 99.50f,  131.83f, 91.59f,  130.35f, 99.50f,  121.19f, 99.50f,  124.64f,
};

namespace {

inline i64 roundCoord(float v) { return pln::cvtF64ToI64(double(v) + 0.5); }

// x' = a x - b y + tx, y' = b x + a y + ty.
inline void applySimilarity(const float* s, float x, float y, float* ox, float* oy) {
    *ox = s[0] * x - s[1] * y + s[2];
    *oy = s[1] * x + s[0] * y + s[3];
}

}  // namespace

i32 faSimilarityFit(const float* dst, const float* src, const float* w1, const float* w2,
                    float* out, i32 first, i32 last) {
    (void)w1;  // the aligner fits unweighted
    (void)w2;
    if (!dst || !src || !out) return 2;
    i64 n = 0, su = 0, sv = 0, sx = 0, sy = 0, s1 = 0, s2 = 0, suu = 0;
    // Collects integer least-squares sums for the map from src onto dst. The range includes last,
    // so 0 to 34 covers 35 points.
    for (i32 i = first; i <= last; ++i) {
        const i64 X = roundCoord(dst[2 * i]), Y = roundCoord(dst[2 * i + 1]);
        const i64 U = roundCoord(src[2 * i]), V = roundCoord(src[2 * i + 1]);
        ++n;
        su += U;
        sv += V;
        sx += X;
        sy += Y;
        s1 += U * X + V * Y;
        s2 += U * Y - V * X;
        suu += U * U + V * V;
    }
    const float d = float(n * suu - su * su - sv * sv);
    // d is 0 when all rounded source points coincide or the range is empty. The fit is then all
    // zeros, which sends every point to (0, 0), and the call still returns 0.
    if (std::fabs(d) <= 0.000001f) {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        return 0;
    }
    // For src (0, 0), (10, 0) and dst (5, 5), (25, 5) the sums give d = 100, out[0] = 200 / 100 =
    // 2, out[1] = 0 and an offset of (5, 5).
    out[0] = float(n * s1 - su * sx - sv * sy) / d;
    out[1] = float(n * s2 + sv * sx - su * sy) / d;
    out[2] = float(suu * sx - s1 * su + s2 * sv) / d;
    out[3] = float(suu * sy - s2 * su - s1 * sv) / d;
    return 0;
}

i32 faRollFromPoints(const float* p, i32 n, float* roll) {
    if (!p || n != FA_POINTS) return -1;
    if (!roll) return -2;
    float dx = 0, dy = 0;
    for (i32 i = 0; i < 24; ++i) {
        // Sums the offsets from points 77 to 100 to their partners 24 places on. Dividing by 24
        // isn't needed, as atan2 depends on the ratio alone.
        dx += p[2 * (101 + i)] - p[2 * (77 + i)];
        dy += p[2 * (101 + i) + 1] - p[2 * (77 + i) + 1];
    }
    *roll = float(std::atan2(double(dy), double(dx)));
    return 0;
}

i32 faRollFromPoints2(const float* p, i32 n, float* roll) {
    if (!p || (n != FA_POINTS && n != FA_INIT_POINTS)) return -1;
    if (!roll) return -2;
    const i32 i = n == FA_POINTS ? 18 : 3, j = n == FA_POINTS ? 190 : 27;
    // Takes the direction from point j to point i. Straight down in the image is pi/2, so the
    // subtraction makes that case 0. The result isn't wrapped and can approach -3 pi/2.
    const double a = std::atan2(double(p[2 * i + 1] - p[2 * j + 1]), double(p[2 * i] - p[2 * j]));
    *roll = float(a - 1.5707963705062866);
    return 0;
}

i32 faConvertLayout(const float* p226, float* p95, i32 n) {
    if (!p226 || !p95 || n != FA_POINTS) return 2;
    i32 k = 0;
    auto take = [&](i32 from, i32 to, i32 step) {
        for (i32 i = from; i <= to; i += step, ++k) {
            p95[2 * k] = p226[2 * i];
            p95[2 * k + 1] = p226[2 * i + 1];
        }
    };
    // The three runs give 19, 56 and 20 points, 95 in all. The step restarts at 37 and 148, so
    // source 37 becomes entry 19 and 148 becomes entry 75.
    take(0, 36, 2);
    take(37, 147, 2);
    take(148, 186, 2);
    return 0;
}

i32 faMirrorLandmarks(float* p95, i32 n, i32 w) {
    if (!p95 || n != FA_SUBSET) return 2;
    const float right = float(w - 1);
    // With w = 64, x = 10 becomes 53. The flip leaves each point under its old index, so the swaps
    // below exchange partners to put the indices back on their usual side.
    for (i32 i = 0; i < n; ++i) p95[2 * i] = right - p95[2 * i];
    bool seen[FA_SUBSET] = {};
    for (i32 i = 0; i < n; ++i) {
        // Marking both partners keeps a pair from being swapped back at its second member. Entry 9
        // is its own partner and stays put.
        if (seen[i]) continue;
        const i32 j = kFaMirror95[i];
        seen[i] = seen[j] = true;
        for (int c = 0; c < 2; ++c) {
            const float t = p95[2 * i + c];
            p95[2 * i + c] = p95[2 * j + c];
            p95[2 * j + c] = t;
        }
    }
    return 0;
}

i32 faPointSpread(const float* p, i32 n, const float* vectors, float out[3]) {
    if (!p || !vectors || !out || n < 1) return 2;
    float mx = 0, my = 0;
    for (i32 i = 0; i < n; ++i) {
        mx += p[2 * i];
        my += p[2 * i + 1];
    }
    mx /= float(n);
    my /= float(n);
    float ss = 0;
    for (i32 i = 0; i < n; ++i) {
        const float x = p[2 * i] - mx, y = p[2 * i + 1] - my;
        ss += x * x + y * y;
    }
    // Centring and dividing by this length removes position and size, so the three sums depend on
    // shape and tilt alone.
    const float norm = std::sqrt(ss);
    out[0] = out[1] = out[2] = 0.0f;
    if (!(norm > 0.0f)) return 0;  // every point at the mean: no spread
    for (i32 k = 0; k < 3; ++k) {
        const float* v = vectors + 2 * n * k;
        float s = 0;
        for (i32 i = 0; i < n; ++i)
            s += (p[2 * i] - mx) / norm * v[2 * i] + (p[2 * i + 1] - my) / norm * v[2 * i + 1];
        out[k] = s;
    }
    return 0;
}

void faRotatePoints(float* dst, const float* src, i32 n, i32 w, i32 h, i32 code) {
    if (!dst || !src) return;
    const float r = float(w - 1), b = float(h - 1);
    for (i32 i = 0; i < n; ++i) {
        const float x = src[2 * i], y = src[2 * i + 1];
        float nx = x, ny = y;
        // These formulas undo faImageRotate: a point found in the turned patch goes back to its
        // place before the turn. With w = 64, code 2 moves (10, 20) to (20, 53).
        if (code == 2) {
            nx = y;
            ny = r - x;
        } else if (code == 3) {
            nx = b - y;
            ny = x;
        } else if (code == 4) {
            nx = r - x;
            ny = b - y;
        }
        dst[2 * i] = nx;
        dst[2 * i + 1] = ny;
    }
}

void faScalePoints(float* dst, const float* src, i32 n, i32 x, i32 y, float s) {
    if (!dst || !src) return;
    for (i32 i = 0; i < n; ++i) {
        // Undoes the crop scale: with s = 0.5 and x = 100, a patch x of 10 becomes 120. s must not
        // be 0.
        dst[2 * i] = src[2 * i] / s + float(x);
        dst[2 * i + 1] = src[2 * i + 1] / s + float(y);
    }
}

i32 faPointsBox(const float* p, i32 n, i32 w, i32 h, i32 flag, i32 box[4], float f) {
    (void)w;
    (void)h;
    (void)flag;
    if (!box) return 2;
    box[0] = box[1] = box[2] = box[3] = 0;
    if (!p || n < 1) return 2;
    float x0 = p[0], x1 = p[0], y0 = p[1], y1 = p[1];
    for (i32 i = 1; i < n; ++i) {
        x0 = std::fmin(x0, p[2 * i]);
        x1 = std::fmax(x1, p[2 * i]);
        y0 = std::fmin(y0, p[2 * i + 1]);
        y1 = std::fmax(y1, p[2 * i + 1]);
    }
    // The longer extent sets the square: 80 x 100 with f = 1.2 gives a side of 120. The box isn't
    // clipped to the image and holds x, y, width and height, whereas faLandmarkBox writes four
    // edges.
    const float side = f * std::fmax(x1 - x0, y1 - y0);
    const float cx = (x0 + x1) / 2.0f, cy = (y0 + y1) / 2.0f;
    box[0] = pln::cvtF32ToI32(cx - side / 2.0f);
    box[1] = pln::cvtF32ToI32(cy - side / 2.0f);
    box[2] = pln::cvtF32ToI32(side);
    box[3] = box[2];
    return 0;
}

i32 faLandmarkBox(const float* p226, i32 box[4]) {
    if (!p226 || !box) return 2;
    float sel[70];
    for (i32 i = 0; i < 35; ++i) {
        sel[2 * i] = p226[2 * kFaBoxIndex[i]];
        sel[2 * i + 1] = p226[2 * kFaBoxIndex[i] + 1];
    }
    float s[4];
    faSimilarityFit(sel, kFaRefFace, nullptr, nullptr, s, 0, 34);
    const float corner[8] = {45, 40, 45, 150, 155, 40, 155, 150};
    float mapped[8];
    for (i32 i = 0; i < 4; ++i)
        applySimilarity(s, corner[2 * i], corner[2 * i + 1], &mapped[2 * i], &mapped[2 * i + 1]);
    const double dx = double(mapped[2]) - mapped[0], dy = double(mapped[3]) - mapped[1];
    // The first two corners are 110 units apart, so a fit at scale 2 gives 220 and half = 110.
    // Measuring this edge keeps the box from growing with tilt; the bounds below serve just for
    // the centre.
    const i32 half = pln::cvtF64ToI32(std::sqrt(dx * dx + dy * dy)) / 2;
    float x0 = mapped[0], x1 = mapped[0], y0 = mapped[1], y1 = mapped[1];
    for (i32 i = 1; i < 4; ++i) {
        x0 = std::fmin(x0, mapped[2 * i]);
        x1 = std::fmax(x1, mapped[2 * i]);
        y0 = std::fmin(y0, mapped[2 * i + 1]);
        y1 = std::fmax(y1, mapped[2 * i + 1]);
    }
    const i32 cx = i32((i64(pln::cvtF32ToI32(x0)) + pln::cvtF32ToI32(x1)) / 2);
    const i32 cy = i32((i64(pln::cvtF32ToI32(y0)) + pln::cvtF32ToI32(y1)) / 2);
    box[0] = cx - half;
    box[1] = cy - half;
    box[2] = cx + half;
    box[3] = cy + half;
    return 0;
}

namespace {

// A turn by t about the centre of a w x h image, sin and cos rounded to float.
struct Turn {
    float c, s, ox, oy;
    Turn(float t, i32 w, i32 h) {
        // Same matrix as faRotationAbout. The negative angle about the same centre is the inverse,
        // which faRotatedBox needs to bring its corners back.
        s = float(std::sin(double(t)));
        c = float(std::cos(double(t)));
        const float fw = float(w), fh = float(h);
        ox = (fh * s - fw * c + fw) / 2.0f;
        oy = (-fh * c - fw * s + fh) / 2.0f;
    }
    void apply(float x, float y, float* rx, float* ry) const {
        *rx = x * c - y * s + ox;
        *ry = x * s + y * c + oy;
    }
};

}  // namespace

i32 faRotatedBox(const float* p226, i32 w, i32 h, float corners[8], float rollDegrees) {
    if (!p226 || !corners) return 2;
    const float t = rollDegrees * 3.1415927f / 180.0f;
    const Turn fwd(t, w, h), back(-t, w, h);
    float x0 = 1e7f, x1 = -1e7f, y0 = 1e7f, y1 = -1e7f;
    for (i32 i = 0; i < FA_POINTS; ++i) {
        float x, y;
        fwd.apply(p226[2 * i], p226[2 * i + 1], &x, &y);
        x0 = std::fmin(x0, x);
        x1 = std::fmax(x1, x);
        y0 = std::fmin(y0, y);
        y1 = std::fmax(y1, y);
    }
    // Bounds of 100 x 120 give 110 * 1.2 = 132. The square is centred across the width but placed
    // around 5/11 of the height, a little above the middle.
    const float side = float(double(((y1 - y0) + (x1 - x0)) / 2.0f) * 1.2);
    const float left = x0 + (x1 - x0) / 2.0f - side / 2.0f;
    const float top = y0 + (y1 - y0) * 5.0f / 11.0f - side / 2.0f;
    const float right = left + side, bottom = top + side;
    const float xs[4] = {left, right, left, right}, ys[4] = {top, top, bottom, bottom};
    for (i32 i = 0; i < 4; ++i) back.apply(xs[i], ys[i], &corners[2 * i], &corners[2 * i + 1]);
    return 0;
}

void faClosePairs(float* p) {
    if (!p) return;
    for (i32 k = 0; k <= 6; ++k) {
        float* a = p + 2 * (173 + k);
        float* b = p + 2 * (187 - k);
        const float dx = a[0] - b[0], dy = a[1] - b[1];
        // a belongs above b, with y growing downwards. A crossed pair, or one closer than about
        // 0.32 pixels, closes to its midpoint: y values 52 and 50 both become 51.
        if (a[1] > b[1] || dy * dy + dx * dx < 0.1f) {
            const float mx = (a[0] + b[0]) / 2.0f, my = (a[1] + b[1]) / 2.0f;
            a[0] = b[0] = mx;
            a[1] = b[1] = my;
        }
    }
}

void faStabilize(float* p) {
    if (!p) return;
    static const float kEyeRef[4] = {0, 100, 50, 100};
    for (i32 g0 : {77, 101}) {
        float* g = p + 2 * g0;
        // Points 0 and 12 of the group go to (0, 100) and (50, 100), so above and below are judged
        // against the line between them. If both round to the same pixel, the fit is all zeros,
        // every q is (0, 0) and nothing gets marked.
        const float corners[4] = {g[0], g[1], g[24], g[25]};
        float f[4], back[4];
        faSimilarityFit(kEyeRef, corners, nullptr, nullptr, f, 0, 1);
        faSimilarityFit(corners, kEyeRef, nullptr, nullptr, back, 0, 1);
        float q[48];
        for (i32 k = 0; k < 24; ++k)
            applySimilarity(f, g[2 * k], g[2 * k + 1], &q[2 * k], &q[2 * k + 1]);
        bool marked[24] = {};
        for (i32 k = 1; k <= 11; ++k) {
            float* up = q + 2 * k;
            float* lo = q + 2 * (24 - k);
            if (lo[1] < up[1]) {
                const float mx = (up[0] + lo[0]) / 2.0f, my = (up[1] + lo[1]) / 2.0f;
                up[0] = lo[0] = mx;
                up[1] = lo[1] = my;
                marked[k] = marked[24 - k] = true;
            }
        }
        // Just the marked points return through the back map, so the others keep their exact
        // values.
        for (i32 k = 0; k < 24; ++k)
            if (marked[k]) applySimilarity(back, q[2 * k], q[2 * k + 1], &g[2 * k], &g[2 * k + 1]);
    }
}

float faClampRoll(float r, i32 o) {
    switch (o) {
    // Values outside the code's 90 degree range move one degree inside the nearer limit, while the
    // limits themselves pass: 20 becomes 46, but 45 stays 45.
    case 2: return r < 45.0f ? 46.0f : (r > 135.0f ? 134.0f : r);
    case 3: return r < -135.0f ? -134.0f : (r > -45.0f ? -46.0f : r);
    case 4:
        // This range wraps around 180, so the sign chooses the side: 10 becomes 136 and -10
        // becomes -136.
        if (r >= 0.0f && r < 135.0f) return 136.0f;
        if (r > -135.0f && r < 0.0f) return -136.0f;
        return r;
    default: return r < -45.0f ? -44.0f : (r > 45.0f ? 44.0f : r);
    }
}
