// Whole small networks for the layer tests: our network from a compiled
// description on one float input, and the same layer in OpenCV DNN.
#pragma once

#include <string>
#include <vector>

#include "tq_test_util.h"

#if defined(PLN_HAVE_OPENCV_DNN)
#include <opencv2/dnn.hpp>
#endif

namespace tqn {

// Runs text (input "data" of c x h x w, output "prob") on x; out holds oc x oh x ow.
inline i32 runNet(const std::string& text, int c, int h, int w, const std::vector<float>& x, int oc,
                  int oh, int ow, std::vector<float>* out) {
    TQNNNET* net = nullptr;
    i32 r = tqt::build(tqt::compileOk(text), &net);
    if (r != 0) return r;
    std::vector<float> in = x;
    out->assign(size_t(oc) * oh * ow, -999.0f);
    TQNETIMG a = tqt::netImg("data", c, h, w, in.data());
    TQNETIMG b = tqt::netImg("prob", oc, oh, ow, out->data());
    r = tqNetForward(1, &a, 0, net, 1, &b);
    tqReleaseNet(&net);
    return r;
}

inline std::vector<float> pattern(size_t n, float scale = 3.0f, unsigned seed = 1) {
    std::vector<float> v(n);
    unsigned s = seed * 2654435761u + 7u;
    for (auto& f : v) {
        s = s * 1664525u + 1013904223u;
        f = (float((s >> 8) & 0xFFFF) / 32768.0f - 1.0f) * scale;
    }
    return v;
}

#if defined(PLN_HAVE_OPENCV_DNN)
// One OpenCV layer of the given type on NCHW inputs; its first output as floats.
inline std::vector<float> cvRun(const std::string& type, cv::dnn::LayerParams lp,
                                const std::vector<cv::Mat>& inputs) {
    cv::setNumThreads(1);
    cv::dnn::Net net;
    std::vector<cv::String> names;
    for (size_t i = 0; i < inputs.size(); ++i) names.push_back("in" + std::to_string(i));
    net.setInputsNames(names);
    lp.name = "layer";
    lp.type = type;
    int id = net.addLayer("layer", type, lp);
    for (size_t i = 0; i < inputs.size(); ++i) net.connect(0, int(i), id, int(i));
    for (size_t i = 0; i < inputs.size(); ++i) net.setInput(inputs[i], names[i]);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    cv::Mat o = net.forward("layer");
    const float* p = o.ptr<float>();
    return std::vector<float>(p, p + o.total());
}

inline cv::Mat blob(const std::vector<float>& x, int c, int h, int w) {
    int sz[4] = {1, c, h, w};
    cv::Mat m(4, sz, CV_32F);
    std::copy(x.begin(), x.end(), m.ptr<float>());
    return m;
}
#endif

inline double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 1e30;
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(double(a[i]) - b[i]));
    return m;
}

}  // namespace tqn
