// Numeric helpers that behave as the AArch64 instructions do, so host builds
// give the same integers as the device. Use these instead of raw casts.
#pragma once

#include <cmath>
#include <cstdint>

namespace pln {

// Single-precision atan2 and asin, evaluated in double and rounded once. The C
// library's float versions differ by an ulp between the x86-64 and AArch64 builds
// for some arguments; its double versions agree.
inline float atan2F32(float y, float x) {
    return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}
inline float asinF32(float v) { return static_cast<float>(std::asin(static_cast<double>(v))); }

// FCVTZS: truncate toward zero, saturate, NaN -> 0.
inline int32_t cvtF64ToI32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0) return INT32_MAX;
    if (v <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}
inline int32_t cvtF32ToI32(float v) { return cvtF64ToI32(static_cast<double>(v)); }

inline int64_t cvtF64ToI64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}
inline int64_t cvtF32ToI64(float v) { return cvtF64ToI64(static_cast<double>(v)); }

// FCVTZU: truncate toward zero, negatives and NaN -> 0, saturate at the top.
inline uint32_t cvtF64ToU32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967296.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}
inline uint32_t cvtF32ToU32(float v) { return cvtF64ToU32(static_cast<double>(v)); }

// FCVTAS: round to nearest, ties away from zero, saturate, NaN -> 0.
inline int32_t cvtRoundF64ToI32(double v) {
    if (std::isnan(v)) return 0;
    return cvtF64ToI32(std::round(v));
}
inline int32_t cvtRoundF32ToI32(float v) { return cvtRoundF64ToI32(static_cast<double>(v)); }

// FCVTNS: round to nearest, ties to even, saturate, NaN -> 0.
inline int32_t cvtNearestEvenF64ToI32(double v) {
    if (std::isnan(v)) return 0;
    return cvtF64ToI32(std::nearbyint(v));  // default rounding mode is to-nearest-even
}
inline int32_t cvtNearestEvenF32ToI32(float v) {
    return cvtNearestEvenF64ToI32(static_cast<double>(v));
}

// Float to byte toward zero with saturation (FCVTZU followed by UQXTN).
inline uint8_t cvtF32ToU8Sat(float v) {
    uint32_t u = cvtF32ToU32(v);
    return static_cast<uint8_t>(u > 255u ? 255u : u);
}

// SRSHR / URSHR: shift right by n (1..63) with rounding, no intermediate overflow.
inline int32_t rshrI32(int32_t x, int n) {
    return static_cast<int32_t>((static_cast<int64_t>(x) + (int64_t{1} << (n - 1))) >> n);
}
inline uint32_t rshrU32(uint32_t x, int n) {
    return static_cast<uint32_t>((static_cast<uint64_t>(x) + (uint64_t{1} << (n - 1))) >> n);
}
inline int64_t rshrI64(int64_t x, int n) {
    // (x >> n) plus the rounding bit, which cannot overflow.
    return (x >> n) + ((x >> (n - 1)) & 1);
}

// Saturating narrowing (SQXTN, SQXTUN, UQXTN).
inline uint8_t satU8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline int8_t satI8(int32_t v) {
    return static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v));
}
inline int16_t satI16(int32_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
inline uint16_t satU16(int32_t v) {
    return static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}
inline int32_t satI32(int64_t v) {
    return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}
inline uint8_t satU8FromU32(uint32_t v) { return static_cast<uint8_t>(v > 255u ? 255u : v); }

}  // namespace pln
