// Helpers of the layer kernel tests: feature maps in buffers that end at
// their last float, patterned values and bit-exact comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "numeric.h"
#include "tqnn/tqnn_types.h"

namespace tqk {

inline uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
inline float fromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Same float, NaN matching any NaN.
inline bool sameFloat(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b);
}

// A map with its own heap block of exactly C x pitch floats (at least one).
struct Map {
    std::unique_ptr<float[]> buf;
    size_t n = 0;
    TQTENSOR t{};
    Map() = default;
    Map(int dims, int c, int h, int w, int pitch = -1) {
        t.iDims = dims;
        t.iImgChnl = c;
        t.iImgHgt = h;
        t.iImgWth = w;
        t.iImgPitch = pitch >= 0 ? pitch : int(tqPitchOf(h, w));
        n = size_t(c) * size_t(t.iImgPitch);
        buf.reset(new float[n ? n : 1]);
        for (size_t i = 0; i < (n ? n : 1); ++i) buf[i] = -777.0f;
        t.pfImgData = buf.get();
    }
    static Map img(int c, int h, int w, int pitch = -1) { return Map(3, c, h, w, pitch); }
    static Map mat(int h, int w) { return Map(2, 1, h, w); }
    static Map vec(int w) { return Map(1, 1, 1, w); }
    float& at(int c, int y, int x) {
        return buf[size_t(c) * t.iImgPitch + size_t(y) * t.iImgWth + x];
    }
    float at(int c, int y, int x) const {
        return buf[size_t(c) * t.iImgPitch + size_t(y) * t.iImgWth + x];
    }
    // Values over the whole block (padding included): a spread of signs and sizes.
    void fill(uint32_t seed, float scale = 4.0f) {
        uint32_t s = seed * 2654435761u + 12345u;
        for (size_t i = 0; i < n; ++i) {
            s = s * 1664525u + 1013904223u;
            buf[i] = (float((s >> 8) & 0xFFFF) / 32768.0f - 1.0f) * scale;
        }
    }
    std::vector<float> copy() const { return std::vector<float>(buf.get(), buf.get() + n); }
};

inline TQVECTOR vecOf(std::vector<float>& v) {
    return TQVECTOR{int(v.size()), v.empty() ? nullptr : v.data()};
}

// Number of floats that differ bit for bit (NaN equal to NaN).
inline int countDiff(const float* a, const float* b, size_t n) {
    int d = 0;
    for (size_t i = 0; i < n; ++i) d += !sameFloat(a[i], b[i]);
    return d;
}

// The exponential's steps, one value.
inline float refExp(float t) {
    t = t < fromBits(0x42B0C0A5u) ? t : fromBits(0x42B0C0A5u);
    t = t > fromBits(0xC2B0C0A5u) ? t : fromBits(0xC2B0C0A5u);
    float f = t * fromBits(0x3FB8AA3Bu);
    f = f + 0.5f;
    float k = float(pln::cvtF32ToI32(f));
    if (k > f) k = k - 1.0f;
    float a = k * fromBits(0x3F318000u);
    t = t - a;
    float b = k * fromBits(0xB95E8083u);
    t = t - b;
    float p = t * fromBits(0x39506967u);
    p = p + fromBits(0x3AB743CEu);
    for (uint32_t c : {0x3C088908u, 0x3D2AA9C1u, 0x3E2AAAAAu}) {
        p = p * t;
        p = p + fromBits(c);
    }
    p = p * t;
    p = p + 0.5f;
    float tt = t * t;
    p = p * tt;
    p = t + p;
    p = p + 1.0f;
    int n = pln::cvtF32ToI32(k);
    return p * fromBits(uint32_t(n) * 8388608u + 0x3F800000u);
}

}  // namespace tqk
