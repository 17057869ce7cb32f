// Shared helpers of the flow tests: images as Mat, random fill, log capture.
#pragma once

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stitch/flow/disflow.h"
#include "zeb/zeb_log.h"

namespace flowtest {

// Gives the flow tests 8-bit images, row access through a step counted in bytes, repeatable fills
// and a bitwise float comparison. A log sink registers itself while it lives and keeps the lines
// it receives for later counting. The pixel and row accessors check no bounds, so callers clamp
// coordinates first.
inline Mat greyMat(i32 w, i32 h) {
    Mat m;
    m.create(h, w, ZEB_8UC1);
    return m;
}

inline u8& px(Mat& m, i32 x, i32 y) { return m.data[static_cast<size_t>(y) * m.step + x]; }
inline u8 px(const Mat& m, i32 x, i32 y) { return m.data[static_cast<size_t>(y) * m.step + x]; }

template <typename T> inline T* rowOf(Mat& m, i32 y) {
    return reinterpret_cast<T*>(m.data + static_cast<size_t>(y) * m.step);
}
template <typename T> inline const T* rowOf(const Mat& m, i32 y) {
    return reinterpret_cast<const T*>(m.data + static_cast<size_t>(y) * m.step);
}

inline void fillRandom(Mat& m, u32 seed) {
    std::mt19937 rng(seed);
    for (i32 y = 0; y < m.rows; ++y)
        for (i32 x = 0; x < m.cols; ++x) px(m, x, y) = static_cast<u8>(rng() & 0xFF);
}

// A smooth texture with detail at several scales (values stay inside 0..255).
inline void fillTexture(Mat& m, double phase) {
    for (i32 y = 0; y < m.rows; ++y)
        for (i32 x = 0; x < m.cols; ++x) {
            // The amplitudes add up to 50 + 30 + 20 = 100, so values lie in 28..228 and the cast
            // cannot wrap.
            const double v = 128 + 50 * std::sin(0.21 * x + phase) * std::cos(0.17 * y) +
                             30 * std::sin(0.05 * x + 0.07 * y + phase) +
                             20 * std::cos(0.43 * x - 0.31 * y);
            px(m, x, y) = static_cast<u8>(v);
        }
}

struct LogLines : ZebLogSink {
    std::vector<std::pair<i32, std::string>> lines;
    // Registers this object's own address, so it must stay in place until the destructor removes
    // it.
    LogLines() {
        zebLogSinksInit();
        zebLogAddSink(this);
    }
    ~LogLines() override { zebLogRemoveSink(this); }
    void write(i32 level, const struct tm*, const char* text, size_t length) override {
        lines.emplace_back(level, std::string(text, length));
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : lines) n += l.second.find(part) != std::string::npos;
        return n;
    }
};

// Unlike ==, this tells -0.0f from 0.0f and accepts two NaNs of identical bits.
inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace flowtest
