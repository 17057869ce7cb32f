#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "pln_types.h"

namespace {

TEST(CalcResultLength, Table) {
    const float inf = INFINITY;
    struct {
        const char* name;
        i32 w, h, ref, proj, orientation;
        float fov, sweep;
        i32 length;
    } cases[] = {
        // f = 200 / (2 tan 30) = 173.205; f * pi = 544.14
        {"width, linear, 0: 603.995", 200, 150, 0, 0, 0, 60, 180, 608},
        {"orientation 180", 200, 150, 0, 1, 180, 60, 180, 608},
        {"orientation 90: 576.788", 200, 150, 0, 0, 90, 60, 180, 576},
        {"orientation 270", 200, 150, 0, 1, 270, 60, 180, 576},
        {"orientation 45 stays unscaled: 544.14", 200, 150, 0, 0, 45, 60, 180, 544},
        {"spherical with orientation 45", 200, 150, 0, 2, 45, 60, 180, 0},
        {"reference 3", 200, 150, 3, 0, 0, 60, 180, 0},
        {"projection 3", 200, 150, 0, 3, 0, 60, 180, 0},
        {"negative projection", 200, 150, 0, -1, 0, 60, 180, 0},
        // f = 150 / (2 tan 30) = 129.904; * pi * 1.11 = 453.0
        {"height reference", 200, 150, 1, 0, 0, 60, 180, 464},
        // f = 250 / (2 tan 30) = 216.506; * pi * 1.11 = 754.99
        {"diagonal reference", 200, 150, 2, 0, 0, 60, 180, 768},
        // sqrt((F t)^2 - s^2) has a negative argument for a small sweep
        {"spherical, sweep too small", 200, 150, 0, 2, 0, 60, 1, 0},
        {"spherical, reference 3", 200, 150, 3, 2, 0, 60, 180, 0},
        {"length 0", 0, 0, 0, 0, 0, 60, 180, 0},
        // the squares of the diagonal no longer fit 32 bits
        {"diagonal of a large frame", 60000, 60000, 2, 0, 45, 90, 90, 66656},
        // Lengths that cannot be computed: a field of view at or below 0, at or
        // above 180 degrees or not a number, and a sweep that is not finite.
        {"field of view 0", 1920, 1080, 0, 0, 0, 0, 180, 0},
        {"field of view 0, height", 1920, 1080, 1, 0, 90, 0, 180, 0},
        {"field of view 0, diagonal", 1920, 1080, 2, 1, 0, 0, 180, 0},
        {"field of view 0, spherical", 1920, 1080, 0, 2, 0, 0, 180, 0},
        {"field of view -0", 1920, 1080, 0, 0, 0, -0.0f, 180, 0},
        {"negative field of view", 1920, 1080, 0, 0, 0, -60, 180, 0},
        {"field of view 180", 1920, 1080, 0, 0, 0, 180, 180, 0},
        {"field of view above 180", 1920, 1080, 0, 0, 0, 240, 180, 0},
        {"infinite field of view", 1920, 1080, 0, 0, 0, inf, 180, 0},
        {"field of view -inf", 1920, 1080, 0, 0, 0, -inf, 180, 0},
        {"field of view NaN", 1920, 1080, 0, 0, 0, NAN, 180, 0},
        {"infinite sweep", 1920, 1080, 0, 0, 0, 60, inf, 0},
        {"sweep -inf", 1920, 1080, 0, 0, 0, 60, -inf, 0},
        {"sweep NaN", 1920, 1080, 0, 0, 0, 60, NAN, 0},
        {"infinite sweep, spherical", 1920, 1080, 0, 2, 0, 60, inf, 0},
        // Just inside the range: a length as before.
        // f = 1920 / (2 tan 0.5 deg) = 110005.1; * pi * 1.11 = 383606.3
        {"field of view 1", 1920, 1080, 0, 0, 0, 1, 180, 383616},
        // f = 1920 / (2 tan 89.5 deg) = 8.38; * pi * 1.11 = 29.2
        {"field of view 179", 1920, 1080, 0, 0, 0, 179, 180, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PLN_CalcResultLength(c.w, c.h, c.ref, c.proj, c.orientation, c.fov, c.sweep),
                  c.length);
    }
}

TEST(CalcResultLength, Spherical) {
    // F = 2f, t = tan(p / 2), s = the side across the sweep.
    const double f = 200 / (2 * std::tan(static_cast<float>(60.0f / 180.0f * M_PI) * 0.5f));
    const double p = static_cast<float>(120.0f / 180.0f * M_PI);
    const double F = 2 * f, t = std::tan(p / 2);
    for (i32 orientation : {0, 90}) {
        const double s = orientation == 0 ? 150 : 200;
        const double factor = orientation == 0 ? 1.11 : 1.06;
        const double L = static_cast<float>(F *
                                            std::atan(std::sqrt(F * t * F * t - s * s) * 0.5 / f));
        const i32 n = static_cast<i32>(static_cast<float>(L * factor));
        EXPECT_EQ(PLN_CalcResultLength(200, 150, 0, 2, orientation, 60, 120), (n + 15) / 16 * 16);
    }
}

TEST(CalcResultLength, Extremes) {
    // Far beyond the 32-bit range: held at the largest multiple of 16.
    EXPECT_EQ(PLN_CalcResultLength(INT32_MAX, 1, 0, 0, 0, 1e-3f, 360), INT32_MAX & ~15);
    EXPECT_EQ(PLN_CalcResultLength(200, 150, 0, 0, 0, NAN, 180), 0);
    // A negative sweep: -603 raised towards zero to a multiple of 16.
    EXPECT_EQ(PLN_CalcResultLength(200, 150, 0, 0, 0, 60, -180), -576);
}

}  // namespace
