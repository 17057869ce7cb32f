// Buffers and position rules shared by the resizer tests.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "numeric.h"
#include "pln_types.h"

namespace rtest {

constexpr u8 kSentinel = 0x5A;

struct SizeCase {
    int srcW, srcH, dstW, dstH;
};

// The sizes given, then n drawn ones: source extents srcMin + [0, span),
// destination extents dstMin + [0, span).
inline std::vector<SizeCase> withRandomSizes(std::vector<SizeCase> v, std::mt19937* rng, int n,
                                             int srcMin, int dstMin, int span) {
    for (int i = 0; i < n; ++i) {
        v.push_back({srcMin + int((*rng)() % span), srcMin + int((*rng)() % span),
                     dstMin + int((*rng)() % span), dstMin + int((*rng)() % span)});
    }
    return v;
}

// A plane whose last row ends exactly at the end of the allocation, so that
// a read past it is caught by the sanitizers.
struct Plane {
    std::vector<u8> bytes;
    int pitch = 0;
    u8* row(int y) { return bytes.data() + static_cast<size_t>(y) * pitch; }
    const u8* row(int y) const { return bytes.data() + static_cast<size_t>(y) * pitch; }
};

inline Plane randomPlane(std::mt19937* rng, int rowBytes, int rows, int pitch) {
    Plane p;
    p.pitch = pitch;
    p.bytes.resize(rows > 0 ? static_cast<size_t>(rows - 1) * pitch + rowBytes : 0);
    for (auto& b : p.bytes) b = static_cast<u8>((*rng)() & 0xFF);
    return p;
}

// Destination plane filled with the sentinel, with a guard band after it.
inline Plane guardedPlane(int rows, int pitch) {
    Plane p;
    p.pitch = pitch;
    p.bytes.assign(static_cast<size_t>(rows > 0 ? rows : 0) * pitch + 64, kSentinel);
    return p;
}

// Bytes [from, pitch) of every row and everything after the last row still
// hold the sentinel.
inline bool untouchedOutside(const Plane& p, int rows, int from) {
    for (int y = 0; y < rows; ++y) {
        for (int i = from; i < p.pitch; ++i) {
            if (p.row(y)[i] != kSentinel) return false;
        }
    }
    for (size_t i = static_cast<size_t>(rows) * p.pitch; i < p.bytes.size(); ++i) {
        if (p.bytes[i] != kSentinel) return false;
    }
    return true;
}

inline bool allSentinel(const Plane& p) {
    for (u8 b : p.bytes) {
        if (b != kSentinel) return false;
    }
    return true;
}

// Scratch aligned for u16 and i32 tables.
struct Scratch {
    std::vector<u32> words;
    explicit Scratch(long long bytes) : words(static_cast<size_t>(bytes / 4 + 2)) {}
    u8* bytes() { return reinterpret_cast<u8*>(words.data()); }
    u16* u16s() { return reinterpret_cast<u16*>(words.data()); }
};

// Corner-aligned fixed-point positions: step n << bits / m, the position of
// the last sample or beyond replaced by n - 2.
struct FixedPos {
    int s, wL, pos;
};

inline std::vector<FixedPos> fixedPositions(int n, int m, int bits = 16) {
    std::vector<FixedPos> out;
    const long long one = 1LL << bits;
    const long long step = (static_cast<long long>(n) << bits) / m;
    long long pos = 0;
    for (int i = 0; i < m; ++i) {
        if (pos >= (n - 1) * one) pos = (n - 2) * one;
        const int p = static_cast<int>(pos);
        const int s = p >> bits;
        out.push_back({s, static_cast<int>(((s + 1) * one - p) * 256 / one), p});
        pos += step;
    }
    return out;
}

// Centre-aligned single-precision positions.
struct CentrePos {
    int i0, i1, w;
};

inline CentrePos centrePos(int x, int n, int m) {
    const float q = float(n) / float(m);
    const float c = (float(x) + 0.5f) * q;
    const float s = c - 0.5f;
    CentrePos p;
    p.i0 = s < 0 ? 0 : pln::cvtF32ToI32(s);
    p.i1 = c + 0.5f > float(n - 1) ? n - 1 : pln::cvtF32ToI32(c + 0.5f);
    const float f = s - float(p.i0);
    p.w = pln::cvtF32ToI32((f < 0 ? -f : f) * 256.0f);
    return p;
}

}  // namespace rtest
