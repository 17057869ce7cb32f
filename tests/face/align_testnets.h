// Small landmark networks for the aligner tests: the input and one
// convolution per output, whose biases give the outputs the test wants.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "face/aligner/falign.h"

namespace aligntest {

struct TestNet {
    std::vector<float> desc;
    std::vector<u8> blob;
    FaNetModel model() const {
        return FaNetModel{desc.data(), i32(desc.size()), blob.data(), i32(blob.size())};
    }
};

class NetWriter {
public:
    // The 64 x 64 grey input "data".
    NetWriter() {
        rec_ = {float(0x550A)};
        ref(1, 0x77, 0x800000, 3, 1, 64, 64);
        layers_.push_back(rec_);
    }
    // An output of n values: a 1x1 convolution of stride 64 on the top-left
    // pixel (weights w, one per output, none: 0), the given biases.
    void output(const char* name, const std::vector<float>& bias, std::vector<float> w = {}) {
        w.resize(bias.size(), 0.0f);
        add(name, bias, 1, w);
    }
    // An output of n values over the whole patch: a 64 x 64 convolution,
    // weights[o] the 4096 weights of output o.
    void outputFull(const char* name, const std::vector<float>& bias, const std::vector<float>& w) {
        add(name, bias, 64, w);
    }
    TestNet finish() const {
        TestNet t;
        t.desc = {170, 1, 5, 108, 0, 3, float(layers_.size())};
        for (const auto& r : layers_) t.desc.insert(t.desc.end(), r.begin(), r.end());
        t.desc.push_back(43690);
        t.desc.push_back(1);
        entry(t.desc, "data", 1 | 0x800000);
        t.desc.push_back(float(outputs_.size()));
        for (const auto& o : outputs_) entry(t.desc, o.first, o.second | 0x700000);
        t.blob = blob_;
        return t;
    }

private:
    void add(const char* name, const std::vector<float>& bias, i32 k, const std::vector<float>& w) {
        const i32 m = next_++;
        const float s = k == 1 ? 64 : 1;
        rec_ = {float(0x5501), float(k), float(k), s, s, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
        ref(1, 0x88, 0, 3, 1, 64, 64);
        ref(m, 0x77, 0x700000, 3, i32(bias.size()), 1, 1);
        layers_.push_back(rec_);
        i32v(0);
        i32v(i32(w.size()));
        for (float v : w) f32v(v);
        i32v(i32(bias.size()));
        for (float b : bias) f32v(b);
        outputs_.push_back({name, m});
    }
    void ref(i32 m, i32 mark, i32 extra, i32 dims, i32 c, i32 h, i32 w) {
        rec_.push_back(float(m | (mark << 12) | extra));
        rec_.push_back(float(dims));
        rec_.push_back(float(c));
        rec_.push_back(float(h));
        rec_.push_back(float(w));
    }
    static void entry(std::vector<float>& d, const std::string& name, i32 id) {
        d.push_back(float(id));
        for (size_t k = 0; k < 10; ++k) {
            const i32 c0 = 2 * k < name.size() ? name[2 * k] : 0;
            const i32 c1 = 2 * k + 1 < name.size() ? name[2 * k + 1] : 0;
            d.push_back(float(c0 | (c1 << 8)));
        }
    }
    void i32v(i32 v) { put(&v); }
    void f32v(float v) { put(&v); }
    template <class T> void put(const T* v) {
        const u8* b = reinterpret_cast<const u8*>(v);
        blob_.insert(blob_.end(), b, b + 4);
    }
    std::vector<float> rec_;
    std::vector<std::vector<float>> layers_;
    std::vector<u8> blob_;
    std::vector<std::pair<std::string, i32>> outputs_;
    i32 next_ = 2;
};

// Network A answering offsets a (58 values) to the mean shape.
inline TestNet testNetA(const std::vector<float>& a) {
    NetWriter w;
    w.output("fc58", a);
    return w.finish();
}

// Network B answering offsets b (452 values) and class scores s0, s1 + w x,
// x the top-left patch pixel as the network sees it ((p - 128) / 256).
inline TestNet testNetB(const std::vector<float>& b, float s0, float s1, float w = 0.0f) {
    NetWriter n;
    n.output("fc452", b);
    n.output("ip2_cls_2", {s0, s1}, {0.0f, w});
    return n.finish();
}

// Installs two test networks for the aligners created while it lives.
struct UseTestNets {
    TestNet a, b;
    UseTestNets(TestNet na, TestNet nb) : a(std::move(na)), b(std::move(nb)) {
        FaNetModel ma = a.model(), mb = b.model();
        faSetNetModelsForTest(&ma, &mb);
    }
    ~UseTestNets() { faSetNetModelsForTest(nullptr, nullptr); }
};

}  // namespace aligntest
