// Networks of the detector's and the verifier's shapes with seeded random
// weights: one graph gives the model compiler's text (tq_model_compiler.h)
// and a neutral list of operations that another engine can be built from.
//
// Detector-shaped: 3 x 192 x 192 input, a trunk of strided and grouped 3 x 3
// and 1 x 1 convolutions with residual sums down to 3 x 3, 1 x 1
// convolutions, two-times up-sampling and concatenation back to 24, 12 and
// 6, five heads (two at 24 x 24) of location and confidence convolutions
// permuted and flattened, five prior boxes (2673 priors), the confidences
// reshaped to 2673 x 5, soft-maxed and flattened, and the detection output.
// Verifier-shaped: 1 x 64 x 64 input, a strided convolution and 3 x 3
// stride-2 max pooling to 12 x 16 x 16, residual stages to 48 x 4 x 4,
// global average, fully connected to 2 and a softmax.
#pragma once

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tqf {

struct Node {
    int map = 0, dims = 3, c = 1, h = 1, w = 1;
};

enum OpKind {
    OP_CONV,
    OP_RELU,
    OP_ADD,
    OP_MAXPOOL,
    OP_GAP,
    OP_FC,
    OP_SOFTMAX,
    OP_CONCAT,
    OP_PERMUTE,
    OP_FLATTEN,
    OP_UPSAMPLE,
    OP_RESHAPE,
    OP_PRIORBOX,
    OP_DETOUT
};

struct Op {
    Op(OpKind k, std::vector<int> i) : kind(k), in(std::move(i)) {}
    OpKind kind;
    std::vector<int> in;  // node indices
    int out = 0;          // node index
    int k = 1, s = 1, pad = 0, group = 1, axis = 0;
    std::vector<float> w, b;  // weights and bias; up-sampling factors; prior min sizes
};

struct DetHead {
    int classes = 5, background = 0, nmsTopK = 400, keepTopK = 200;
    float nms = 0.45f, conf = 0.1f;
};

class Graph {
public:
    explicit Graph(unsigned seed) : rng_(seed) {}

    std::vector<Node> nodes;
    std::vector<Op> ops;
    DetHead det;
    int inputNode = 0;

    int input(const char* name, int c, int h, int w) {
        inputNode = newNode(3, c, h, w);
        text_ += std::string("input ") + name + " " + ref(inputNode) + "\n";
        return inputNode;
    }

    // Weights uniform in +-gain * sqrt(3 / fan-in): unit variance for unit inputs.
    int conv(int x, int outC, int k, int s, int group = 1, float gain = 1.0f) {
        const Node n = nodes[x];
        const int pad = k / 2;
        const int oh = (n.h + 2 * pad - k) / s + 1, ow = (n.w + 2 * pad - k) / s + 1;
        Op op(OP_CONV, {x});
        op.k = k;
        op.s = s;
        op.pad = pad;
        op.group = group;
        const int fan = n.c / group * k * k;
        op.w = uniform(size_t(outC) * fan, gain * std::sqrt(3.0f / float(fan)));
        op.b = uniform(size_t(outC), 0.1f);
        op.out = newNode(3, outC, oh, ow);
        std::string line = "conv in=" + ref(x) + " out=" + ref(op.out) +
                           " iKnlHgt=" + std::to_string(k) + " iKnlWth=" + std::to_string(k) +
                           " iStrideHgt=" + std::to_string(s) + " iStrideWth=" + std::to_string(s) +
                           " iGroup=" + std::to_string(group) + " iBiasTerm=1";
        if (pad) {
            const std::string p = std::to_string(pad);
            line += " iPadTop=" + p + " iPadBottom=" + p + " iPadLeft=" + p + " iPadRight=" + p +
                    " enPadTerm=1";
        }
        line += " blob=i0," + counted(op.w) + "," + counted(op.b);
        return emit(op, line);
    }

    // In place, as the stored networks run it.
    int relu(int x) {
        Op op(OP_RELU, {x});
        op.out = sameMap(x);
        return emit(op, "relu in=" + ref(x) + " out=" + ref(op.out) + " iSlopeNum=1 blob=f0");
    }

    int add(int a, int b) {
        Op op(OP_ADD, {a, b});
        const Node n = nodes[a];
        op.out = newNode(3, n.c, n.h, n.w);
        return emit(op, "eltwise enEltOp=1 in=" + ref(a) + "," + ref(b) + " out=" + ref(op.out) +
                            " blob=i0");
    }

    // 3 x 3, stride 2, output size rounded up.
    int maxPool(int x) {
        const Node n = nodes[x];
        Op op(OP_MAXPOOL, {x});
        op.k = 3;
        op.s = 2;
        op.out = newNode(3, n.c, (n.h - 3 + 1) / 2 + 1, (n.w - 3 + 1) / 2 + 1);
        return emit(op, "pool in=" + ref(x) + " out=" + ref(op.out) +
                            " iKernelWth=3 iKernelHgt=3 iStrideWth=2 iStrideHgt=2 enPoolMethod=0");
    }

    int globalAverage(int x) {
        Op op(OP_GAP, {x});
        op.out = newNode(1, 1, 1, nodes[x].c);
        return emit(op,
                    "pool in=" + ref(x) + " out=" + ref(op.out) + " iGlobalPool=1 enPoolMethod=1");
    }

    int fc(int x, int n) {
        const Node in = nodes[x];
        const int fan = in.c * in.h * in.w;
        Op op(OP_FC, {x});
        op.w = uniform(size_t(n) * fan, std::sqrt(3.0f / float(fan)));
        op.b = uniform(size_t(n), 0.1f);
        op.out = newNode(1, 1, 1, n);
        return emit(op, "fc in=" + ref(x) + " out=" + ref(op.out) + " iBiasTerm=1 blob=i0," +
                            counted(op.w) + "," + counted(op.b));
    }

    // In place; axis code 256 for a vector, 513 along the rows of a matrix.
    int softmax(int x) {
        Op op(OP_SOFTMAX, {x});
        op.axis = nodes[x].dims == 1 ? 256 : 513;
        op.out = sameMap(x);
        return emit(op, "softmax in=" + ref(x) + " out=" + ref(op.out) +
                            " iAxis=" + std::to_string(op.axis));
    }

    // Images along their channels, vectors one after the other, matrices along their rows.
    int concat(const std::vector<int>& xs) {
        const Node n0 = nodes[xs[0]];
        Op op(OP_CONCAT, xs);
        int sum = 0;
        for (int x : xs) sum += n0.dims == 3 ? nodes[x].c : nodes[x].w;
        op.axis = n0.dims == 3 ? 768 : n0.dims == 2 ? 513 : 256;
        op.out = n0.dims == 3 ? newNode(3, sum, n0.h, n0.w) : newNode(n0.dims, 1, n0.h, sum);
        std::string line = "concat in=";
        for (size_t i = 0; i < xs.size(); ++i) line += (i ? "," : "") + ref(xs[i]);
        return emit(op, line + " out=" + ref(op.out) + " iAxis=" + std::to_string(op.axis));
    }

    // C x H x W into H x W x C.
    int permuteHwc(int x) {
        const Node n = nodes[x];
        Op op(OP_PERMUTE, {x});
        op.out = newNode(3, n.h, n.w, n.c);
        return emit(op, "permute iOrder=3 in=" + ref(x) + " out=" + ref(op.out));
    }

    int flatten(int x) {
        const Node n = nodes[x];
        Op op(OP_FLATTEN, {x});
        op.out = newNode(1, 1, 1, n.c * n.h * n.w);
        return emit(op, std::string("flatten iAxis=0 iEndAxis=") + (n.dims == 3 ? "2" : "1") +
                            " in=" + ref(x) + " out=" + ref(op.out));
    }

    // Two times in both directions; one factor per channel.
    int upsample(int x) {
        const Node n = nodes[x];
        Op op(OP_UPSAMPLE, {x});
        op.w = uniform(size_t(n.c), 0.5f);
        for (float& v : op.w) v += 1.0f;
        op.out = newNode(3, n.c, 2 * n.h, 2 * n.w);
        return emit(op, "upsample iFactor=2 iScaleLen=" + std::to_string(n.c) + " in=" + ref(x) +
                            " out=" + ref(op.out) + " blob=" + counted(op.w));
    }

    // A vector into rows of `cols` values.
    int reshapeRows(int x, int cols) {
        Op op(OP_RESHAPE, {x});
        op.axis = cols;
        op.out = newNode(2, 1, nodes[x].w / cols, cols);
        return emit(op, "reshape in=" + ref(x) + " out=" + ref(op.out));
    }

    // Square priors of the given sizes over map x of image img; steps and
    // image size from the inputs, centres at half a step.
    int priorBox(int x, int img, const std::vector<float>& minSizes) {
        const Node n = nodes[x];
        Op op(OP_PRIORBOX, {x, img});
        op.w = minSizes;
        op.out = newNode(2, 1, 2, n.h * n.w * int(minSizes.size()) * 4);
        return emit(op, "priorbox iMinSizes=" + std::to_string(minSizes.size()) +
                            " fVar0=0.1 fVar1=0.1 fVar2=0.2 fVar3=0.2 iImgH=-123 iImgW=-123 "
                            "fStepH=-123 fStepW=-123 fOffset=0.5 in=" +
                            ref(x) + "," + ref(img) + " out=" + ref(op.out) +
                            " blob=" + counted(op.w) + ",i0,i0");
    }

    int detectionOutput(int loc, int conf, int priors) {
        Op op(OP_DETOUT, {loc, conf, priors});
        op.out = newNode(3, 1, det.keepTopK, 6);
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "detout iClassNum=%d iBackgroundId=%d fNmsThreshold=%.9g iNmsTopK=%d "
                      "iKeepTopK=%d fConfidenceThreshold=%.9g",
                      det.classes, det.background, double(det.nms), det.nmsTopK, det.keepTopK,
                      double(det.conf));
        return emit(op, std::string(buf) + " in=" + ref(loc) + "," + ref(conf) + "," + ref(priors) +
                            " out=" + ref(op.out));
    }

    void output(const char* name, int x) {
        text_ += std::string("output ") + name + " " + std::to_string(nodes[x].map) + "\n";
        outputs.push_back({name, x});
    }

    const std::string& text() const { return text_; }
    std::vector<std::pair<std::string, int>> outputs;

    // Elements of node x as a caller image holds them (planes without gaps).
    size_t count(int x) const {
        const Node n = nodes[x];
        return size_t(n.c) * n.h * n.w;
    }

private:
    std::mt19937 rng_;
    std::string text_;
    int nextMap_ = 1;

    int newNode(int dims, int c, int h, int w) {
        Node n;
        n.map = nextMap_++;
        n.dims = dims;
        n.c = c;
        n.h = h;
        n.w = w;
        nodes.push_back(n);
        return int(nodes.size()) - 1;
    }
    int sameMap(int x) {
        const Node n = nodes[x];
        nodes.push_back(n);
        return int(nodes.size()) - 1;
    }
    std::string ref(int x) const {
        const Node n = nodes[x];
        std::string r = std::to_string(n.map) + "@";
        if (n.dims == 3) r += std::to_string(n.c) + "x";
        if (n.dims >= 2) r += std::to_string(n.h) + "x";
        return r + std::to_string(n.w);
    }
    std::vector<float> uniform(size_t n, float a) {
        std::uniform_real_distribution<float> u(-a, a);
        std::vector<float> v(n);
        for (float& x : v) x = u(rng_);
        return v;
    }
    static std::string counted(const std::vector<float>& v) {
        std::string s = "i" + std::to_string(v.size());
        char buf[32];
        for (float x : v) {
            std::snprintf(buf, sizeof buf, ",f%.9g", double(x));
            s += buf;
        }
        return s;
    }
    int emit(Op& op, const std::string& line) {
        text_ += line + "\n";
        ops.push_back(op);
        return op.out;
    }
};

// Trunk block: grouped 3 x 3 and 1 x 1 with a residual sum.
inline int residualBlock(Graph& g, int x) {
    const int c = g.nodes[x].c;
    int y = g.relu(g.conv(x, c, 3, 1, c));
    y = g.conv(y, c, 1, 1, 1, 0.5f);
    return g.relu(g.add(x, y));
}

// Strided grouped 3 x 3 then 1 x 1 to the wider channel count.
inline int downBlock(Graph& g, int x, int outC) {
    const int c = g.nodes[x].c;
    int y = g.relu(g.conv(x, c, 3, 2, c));
    return g.relu(g.conv(y, outC, 1, 1));
}

// Lateral 1 x 1, up-sampling, concatenation with the finer map, 1 x 1 merge.
inline int pyramidStep(Graph& g, int coarse, int fine, int latC, int outC) {
    int up = g.upsample(g.relu(g.conv(coarse, latC, 1, 1)));
    return g.relu(g.conv(g.concat({up, fine}), outC, 1, 1));
}

inline Graph detectorNet(unsigned seed) {
    Graph g(seed);
    const int img = g.input("data", 3, 192, 192);
    // The input layer takes off the means; the raw spread is about 128.
    int x = g.relu(g.conv(img, 16, 3, 2, 1, 1.0f / 64.0f));  // 96
    x = residualBlock(g, x);
    x = downBlock(g, x, 24);  // 48
    x = residualBlock(g, residualBlock(g, x));
    x = downBlock(g, x, 32);  // 24
    const int b24 = residualBlock(g, residualBlock(g, x));
    x = downBlock(g, b24, 64);  // 12
    const int b12 = residualBlock(g, residualBlock(g, x));
    x = downBlock(g, b12, 96);  // 6
    const int b6 = residualBlock(g, residualBlock(g, x));
    x = downBlock(g, b6, 128);  // 3
    const int b3 = residualBlock(g, x);
    const int p6 = pyramidStep(g, b3, b6, 48, 64);
    const int p12 = pyramidStep(g, p6, b12, 48, 64);
    const int p24a = pyramidStep(g, p12, b24, 32, 48);
    const int p24b = pyramidStep(g, p12, p24a, 32, 48);

    struct Head {
        int map;
        std::vector<float> sizes;
    };
    const Head heads[] = {
        {p24a, {16, 24}}, {p24b, {32, 48}}, {p12, {64, 96}}, {p6, {112, 144}}, {b3, {176}}};
    std::vector<int> locs, confs, priors;
    for (const Head& h : heads) {
        const int n = int(h.sizes.size());
        locs.push_back(g.flatten(g.permuteHwc(g.conv(h.map, 4 * n, 3, 1, 1, 0.5f))));
        confs.push_back(g.flatten(g.permuteHwc(g.conv(h.map, 5 * n, 3, 1))));
        priors.push_back(g.priorBox(h.map, img, h.sizes));
    }
    const int loc = g.concat(locs);
    const int conf = g.flatten(g.softmax(g.reshapeRows(g.concat(confs), 5)));
    const int pri = g.concat(priors);
    const int det = g.detectionOutput(loc, conf, pri);
    g.output("detection_out", det);
    g.output("loc", loc);
    g.output("conf", conf);
    g.output("priors", pri);
    return g;
}

// Stage of two 3 x 3 convolutions with a sum; a strided stage takes its
// shortcut through a strided 1 x 1.
inline int verifierStage(Graph& g, int x, int outC, int stride) {
    int y = g.relu(g.conv(x, outC, 3, stride));
    y = g.conv(y, outC, 3, 1, 1, 0.5f);
    const int skip = stride == 1 ? x : g.conv(x, outC, 1, stride);
    return g.relu(g.add(skip, y));
}

inline Graph verifierNet(unsigned seed) {
    Graph g(seed);
    const int img = g.input("data", 1, 64, 64);
    int x = g.relu(g.conv(img, 12, 3, 2));  // 32
    x = g.maxPool(x);                       // 16
    x = verifierStage(g, x, 12, 1);
    x = verifierStage(g, x, 12, 1);
    x = verifierStage(g, x, 24, 2);  // 8
    x = verifierStage(g, x, 24, 1);
    x = verifierStage(g, x, 48, 2);  // 4
    x = verifierStage(g, x, 48, 1);
    const int prob = g.softmax(g.fc(g.globalAverage(x), 2));
    g.output("prob", prob);
    return g;
}

}  // namespace tqf
