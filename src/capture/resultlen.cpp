// PLN_CalcResultLength: the result length to ask for at PLN_Init.
#include <cmath>

#include "numeric.h"
#include "pln_types.h"

namespace {

const double kPi = 3.14159265358979323846;

// The factor of the orientation; 0 for one outside 0, 90, 180, 270.
double orientationFactor(i32 orientation) {
    if (orientation == 0 || orientation == 180) return 1.11;
    if (orientation == 90 || orientation == 270) return 1.06;
    return 0.0;
}

}  // namespace

extern "C" PLN_API int32_t PLN_CalcResultLength(int32_t width, int32_t height, int32_t fovReference,
                                                int32_t projection, int32_t orientation,
                                                float fovDegrees, float sweepDegrees) {
    // No focal length comes from a field of view outside (0, 180) degrees,
    // and no length from a sweep that is not a number.
    if (!std::isfinite(fovDegrees) || !(fovDegrees > 0.0f) || !(fovDegrees < 180.0f) ||
        !std::isfinite(sweepDegrees))
        return 0;
    const float angle = static_cast<float>(static_cast<double>(fovDegrees / 180.0f) * kPi);
    const float half = angle * 0.5f;
    // Half the field of view spans half the chosen side, so the focal length in pixels is side /
    // (2 tan(fov / 2)).
    const double twoTan = 2.0 * std::tan(static_cast<double>(half));
    // An fovReference other than 0, 1 or 2 leaves f at 0, and every projection then ends in a
    // length of 0.
    double f = 0.0;
    if (fovReference == 0) {
        f = width / twoTan;
    } else if (fovReference == 1) {
        f = height / twoTan;
    } else if (fovReference == 2) {
        // The squares are taken in 64 bits because a side above 46340 would overflow 32.
        const i64 sq = i64{width} * width + i64{height} * height;
        f = std::sqrt(static_cast<double>(sq)) / twoTan;
    }
    const float p = static_cast<float>(static_cast<double>(sweepDegrees / 180.0f) * kPi);
    const double factor = orientationFactor(orientation);

    float length = 0.0f;
    if (projection == 0 || projection == 1) {
        length = static_cast<float>(f * p);
        // A bad orientation leaves this length unscaled, whereas projection 2 yields 0 for it.
        if (factor != 0.0) length = static_cast<float>(length * factor);
    } else if (projection == 2 && factor != 0.0) {
        const double F = 2.0 * f;
        const double t = std::tan(static_cast<double>(p) / 2.0);
        const double side = (orientation == 0 || orientation == 180) ? height : width;
        // When F * t is smaller in magnitude than side, the root is NaN, which the check below
        // turns into 0.
        const double arc = F * std::atan(std::sqrt(F * t * F * t - side * side) * 0.5 / f);
        length = static_cast<float>(static_cast<float>(arc) * factor);
    }
    if (std::isnan(length)) return 0;
    const i64 n = pln::cvtF32ToI32(length);
    // Rounds up to a multiple of 16: width 4000, 90 degrees, a sweep of 180, projection 0 and
    // orientation 0 give 6974, hence 6976. In 64 bits the + 15 cannot overflow.
    const i64 up = 16 * ((n + 15) / 16);
    return up > INT32_MAX ? (INT32_MAX & ~15) : static_cast<i32>(up);
}
