// The hand-held camera path and its gyroscope rates.
#include <cmath>

#include "sweep_render.h"

namespace sweep {
namespace {

// Turns sweep parameters and a time into a camera pose, and a pose into a rotation matrix and
// gyroscope rates. pathPose adds the travelled yaw to the wobble of each angle and differentiates
// both analytically, so the rates belong exactly to the angles. poseMatrix and poseBodyRates both
// assume the order Ry Rx Rz and must change together. The result of poseBodyRates is the input of
// gyroFromBody. No state is kept, so the same parameters and time give the same pose.
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

void mul3(const double a[9], const double b[9], double out[9]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

void rotY(double a, double m[9]) {
    const double c = std::cos(a), s = std::sin(a);
    const double r[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
    for (int i = 0; i < 9; ++i) m[i] = r[i];
}
void rotX(double a, double m[9]) {
    const double c = std::cos(a), s = std::sin(a);
    const double r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
    for (int i = 0; i < 9; ++i) m[i] = r[i];
}
void rotZ(double a, double m[9]) {
    const double c = std::cos(a), s = std::sin(a);
    const double r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) m[i] = r[i];
}

// Transposed matrix times vector.
void mulT(const double m[9], const double v[3], double out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = m[i] * v[0] + m[3 + i] * v[1] + m[6 + i] * v[2];
}

// A deterministic number in [0, 1) from the seed and a slot.
double unit(uint32_t seed, uint32_t slot) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same path on every platform.
    uint32_t x = seed * 2654435761u + slot * 40503u + 0x9e3779b9u;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    // Keeps the top 24 bits: the largest result is 16777215 / 16777216, still below 1.
    return (x >> 8) / 16777216.0;
}

// A slow wobble plus three jitter tones: value and rate.
void wobble(const PathParams& p, int angle, double amp, double freq, double t, double* v,
            double* dv) {
    // Each angle owns eight slots: 0 for the slow phase, 1 to 3 for jitter frequencies, 4 to 6 for
    // jitter phases. Angle 1 thus uses 8 to 14 and shares none with angle 2.
    const double ph = 2 * kPi * unit(p.seed, angle * 8u);
    double w = 2 * kPi * freq;
    *v = amp * std::sin(w * t + ph);
    *dv = amp * w * std::cos(w * t + ph);
    // A third for each tone, so their sum stays within jitterDeg.
    const double ja = p.jitterDeg * kDeg / 3.0;
    for (uint32_t k = 0; k < 3; ++k) {
        const double f = 3.0 + 6.0 * unit(p.seed, angle * 8u + 1 + k);
        const double q = 2 * kPi * unit(p.seed, angle * 8u + 4 + k);
        w = 2 * kPi * f;
        *v += ja * std::sin(w * t + q);
        *dv += ja * w * std::cos(w * t + q);
    }
}

}  // namespace

double cameraFx(const Camera& c) { return c.width * 0.5 / std::tan(c.fovHDeg * kDeg * 0.5); }

double cameraFovV(const Camera& c) {
    if (c.fovVDeg > 0) return c.fovVDeg;
    // Square pixels: the half-angle tangents are in the ratio of the sides. 640x480 at 60 degrees
    // gives 0.577 * 0.75 = 0.433, about 46.8 degrees.
    const double t = std::tan(c.fovHDeg * kDeg * 0.5) * c.height / c.width;
    return 2.0 * std::atan(t) / kDeg;
}

double cameraFy(const Camera& c) { return c.height * 0.5 / std::tan(cameraFovV(c) * kDeg * 0.5); }

void poseMatrix(const Pose& p, double m[9]) {
    double a[9], b[9], c[9], ab[9];
    rotY(p.yaw, a);
    rotX(p.pitch, b);
    rotZ(p.roll, c);
    mul3(a, b, ab);
    mul3(ab, c, m);
}

// With R = Ry Rx Rz: R^T dR = [w]x where w = dyaw (Rx Rz)^T e_y + dpitch Rz^T e_x + droll e_z.
void poseBodyRates(const Pose& p, double w[3]) {
    double b[9], c[9], bc[9];
    rotX(p.pitch, b);
    rotZ(p.roll, c);
    mul3(b, c, bc);
    const double ey[3] = {0, 1, 0}, ex[3] = {1, 0, 0};
    double u[3], v[3];
    mulT(bc, ey, u);
    mulT(c, ex, v);
    for (int i = 0; i < 3; ++i) w[i] = p.dyaw * u[i] + p.dpitch * v[i];
    // Roll is applied first, about the optical axis itself, so its rate needs no rotation.
    w[2] += p.droll;
}

void gyroFromBody(const double w[3], float rates[3]) {
    rates[0] = static_cast<float>(-w[1]);
    rates[1] = static_cast<float>(w[0]);
    rates[2] = static_cast<float>(-w[2]);
}

double pathDuration(const PathParams& p) {
    const double v = std::fabs(p.speedDeg);
    if (v <= 0) return p.holdS;
    // The ramp covers half of what full speed would: 30 deg/s over 0.5 s gives 7.5 degrees. A 180
    // degree sweep held for 0.3 s then lasts 0.3 + 0.5 + 172.5 / 30 = 6.55 s.
    const double rampDist = v * p.rampS * 0.5;
    if (p.sweepDeg <= rampDist) {
        // Ends during the ramp: solve u^3 - u^4/2 = d / (v ramp) by bisection.
        const double d = p.sweepDeg / (v * p.rampS);
        // The polynomial rises steadily from 0 to 0.5 on [0, 1], and d is at most 0.5 here, so the
        // root lies inside the bracket.
        double lo = 0, hi = 1;
        for (int i = 0; i < 60; ++i) {
            const double m = 0.5 * (lo + hi);
            (m * m * m - 0.5 * m * m * m * m < d ? lo : hi) = m;
        }
        return p.holdS + lo * p.rampS;
    }
    return p.holdS + p.rampS + (p.sweepDeg - rampDist) / v;
}

void pathPose(const PathParams& p, double t, Pose* out) {
    const double v = std::fabs(p.speedDeg) * kDeg;
    double s = 0, ds = 0;
    // Without a ramp u is 1, which avoids the division and goes straight to steady speed.
    const double u = p.rampS > 0 ? (t - p.holdS) / p.rampS : 1.0;
    if (t <= p.holdS) {
        s = ds = 0;
    } else if (u < 1.0) {
        // The integral of the speed 3u^2 - 2u^3 below. pathDuration inverts this same curve, so
        // change both together.
        s = v * p.rampS * (u * u * u - 0.5 * u * u * u * u);
        ds = v * (3 * u * u - 2 * u * u * u);
    } else {
        s = v * p.rampS * 0.5 + v * (t - p.holdS - p.rampS);
        ds = v;
    }
    const double dir = p.direction < 0 ? -1.0 : 1.0;
    double wy, dwy, wp, dwp, wr, dwr;
    // Yaw has no slow wobble, only jitter. The wobbles also run during the hold, so the camera is
    // never given a perfectly still start.
    wobble(p, 0, 0.0, 0.3, t, &wy, &dwy);
    wobble(p, 1, p.wobblePitchDeg * kDeg, 0.7, t, &wp, &dwp);
    wobble(p, 2, p.wobbleRollDeg * kDeg, 0.45, t, &wr, &dwr);
    out->yaw = p.startYawDeg * kDeg + dir * s + wy;
    out->dyaw = dir * ds + dwy;
    out->pitch = p.pitchDeg * kDeg + wp;
    out->dpitch = dwp;
    // A quarter roll points the camera's x axis down in the world, so the yaw sweep runs along the
    // image's y.
    out->roll = (p.axis == 1 ? kPi / 2 : 0.0) + wr;
    out->droll = dwr;
}

}  // namespace sweep
