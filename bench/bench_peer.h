// Helpers of the benchmarks timed side by side with a peer: medians of the
// interleaved samples and the comparisons a run prints at its end.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Comparison {
    std::string name;
    std::vector<double> ours, peer, ratio;
};
inline std::vector<Comparison> g_results;

// The comparison of that name, added on first use.
inline Comparison& comparison(const std::string& name) {
    for (auto& c : g_results)
        if (c.name == name) return c;
    g_results.push_back({name, {}, {}, {}});
    return g_results.back();
}
