/*
 * Pins the edge behaviour of the numeric helpers: float-to-integer conversion, rounding right
 * shifts and saturating narrowing. Inputs sit at or just past the limits of the target type, where
 * a plain C++ cast could be undefined or wrap.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numeric.h"

using namespace pln;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One input with its expected result under three roundings: toward zero, to nearest with ties away
// from zero, and to nearest with ties to even. Thus 2.5 gives 2, 3 and 2.
struct F2I {
    double in;
    int32_t trunc;  // FCVTZS
    int32_t away;   // FCVTAS
    int32_t even;   // FCVTNS
};

TEST(Numeric, DoubleToI32Boundaries) {
    const F2I cases[] = {
        {std::nan(""), 0, 0, 0},
        {INFINITY, INT32_MAX, INT32_MAX, INT32_MAX},
        {-INFINITY, INT32_MIN, INT32_MIN, INT32_MIN},
        {2147483648.0, INT32_MAX, INT32_MAX, INT32_MAX},
        {2147483647.0, INT32_MAX, INT32_MAX, INT32_MAX},
        {-2147483648.0, INT32_MIN, INT32_MIN, INT32_MIN},
        {-2147483649.0, INT32_MIN, INT32_MIN, INT32_MIN},
        {-2147483648.9, INT32_MIN, INT32_MIN, INT32_MIN},
        {0.5, 0, 1, 0},
        {-0.5, 0, -1, 0},
        {1.5, 1, 2, 2},
        {2.5, 2, 3, 2},
        {-1.7, -1, -2, -2},
        {-0.0, 0, 0, 0},
    };
    for (const F2I& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cvtF64ToI32(c.in), c.trunc);
        EXPECT_EQ(cvtRoundF64ToI32(c.in), c.away);
        EXPECT_EQ(cvtNearestEvenF64ToI32(c.in), c.even);
    }
}

TEST(Numeric, FloatConversions) {
    EXPECT_EQ(cvtF32ToI32(kNaN), 0);
    EXPECT_EQ(cvtF32ToI32(kInf), INT32_MAX);
    EXPECT_EQ(cvtF32ToI32(-kInf), INT32_MIN);
    EXPECT_EQ(cvtF32ToI32(2147483648.0f), INT32_MAX);
    EXPECT_EQ(cvtF32ToI32(-2147483648.0f), INT32_MIN);
    EXPECT_EQ(cvtF32ToU32(-0.5f), 0u);
    EXPECT_EQ(cvtF32ToU32(-5.0f), 0u);
    EXPECT_EQ(cvtF32ToU32(kNaN), 0u);
    EXPECT_EQ(cvtF32ToU32(4294967296.0f), UINT32_MAX);
    EXPECT_EQ(cvtF32ToU32(255.9f), 255u);
    EXPECT_EQ(cvtF32ToU8Sat(300.0f), 255);
    EXPECT_EQ(cvtF32ToU8Sat(-1.0f), 0);
    EXPECT_EQ(cvtF32ToU8Sat(127.5f), 127);
    EXPECT_EQ(cvtF64ToI64(1e30), INT64_MAX);
    EXPECT_EQ(cvtF64ToI64(-1e30), INT64_MIN);
    EXPECT_EQ(cvtF64ToI64(std::nan("")), 0);
}

// Half of the divisor is added before the shift: (5 + 1) >> 1 = 3. That sum must not wrap, as
// INT32_MAX + 1 = 2^31 has to yield 2^30.
TEST(Numeric, RoundingShifts) {
    EXPECT_EQ(rshrI32(5, 1), 3);
    EXPECT_EQ(rshrI32(-5, 1), -2);                 // (-5 + 1) >> 1
    EXPECT_EQ(rshrI32(INT32_MAX, 1), 1073741824);  // no overflow
    EXPECT_EQ(rshrU32(UINT32_MAX, 4), 268435456u);
    EXPECT_EQ(rshrI64(INT64_MAX, 1), int64_t{1} << 62);
    EXPECT_EQ(rshrI64(-3, 1), -1);
    EXPECT_EQ(rshrI32(0x3FFFFF, 23), 0);
    EXPECT_EQ(rshrI32(0x400000, 23), 1);  // half rounds up
    EXPECT_EQ(rshrI32(0x1FFFFF, 22), 0);
}

// Out-of-range values stop at the nearest limit of the target, where a cast would wrap 256 to 0.
TEST(Numeric, SaturatingNarrowing) {
    EXPECT_EQ(satU8(-1), 0);
    EXPECT_EQ(satU8(256), 255);
    EXPECT_EQ(satU8(17), 17);
    EXPECT_EQ(satI8(-129), -128);
    EXPECT_EQ(satI8(128), 127);
    EXPECT_EQ(satI16(40000), 32767);
    EXPECT_EQ(satI16(-40000), -32768);
    EXPECT_EQ(satU16(-3), 0);
    EXPECT_EQ(satU16(70000), 65535);
    EXPECT_EQ(satI32(int64_t{1} << 40), INT32_MAX);
    EXPECT_EQ(satI32(-(int64_t{1} << 40)), INT32_MIN);
    EXPECT_EQ(satU8FromU32(1000u), 255);
}

}  // namespace
