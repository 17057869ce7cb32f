// The graphs of tq_face_nets.h as OpenCV DNN networks of the same layers and
// weights (Caffe layer kinds), with the engine's forward alongside, for the
// cross-check test and the benchmark.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "tq_face_nets.h"
#include "tq_model_compiler.h"
#include "tqnn/tqnn.h"

namespace tqf {

// Builds two runnable forms of one Graph so that their results can be compared. toOpenCV walks the
// ops in order and adds matching OpenCV layers, copying weights through cvBlob, whose shape must
// hold at least as many floats as the vector. EngineNet compiles g.text(), opens the result on the
// engine and prepares the image descriptors once. A caller checks model.err after construction,
// then calls forward as often as needed and reads outs, which follows the order of g.outputs.
inline cv::Mat cvBlob(const std::vector<int>& shape, const std::vector<float>& v) {
    cv::Mat m(int(shape.size()), shape.data(), CV_32F);
    std::memcpy(m.ptr<float>(), v.data(), v.size() * sizeof(float));
    return m;
}

// Layer names are "L<op index>"; the names of g.outputs go to the layers that
// make them.
inline cv::dnn::Net toOpenCV(const Graph& g) {
    cv::dnn::Net net;
    net.setInputsNames({"data"});
    // Maps a graph node to the OpenCV layer that makes it, -1 until that layer exists. Ids are
    // read as soon as an op is connected, so g.ops must list producers before their consumers.
    std::vector<int> layerOf(g.nodes.size(), -1);
    // Layer id 0 is the input layer that every cv::dnn::Net starts with.
    layerOf[size_t(g.inputNode)] = 0;
    for (size_t i = 0; i < g.ops.size(); ++i) {
        const Op& op = g.ops[i];
        const Node& in = g.nodes[size_t(op.in[0])];
        const Node& out = g.nodes[size_t(op.out)];
        std::string name = "L" + std::to_string(i);
        for (auto& o : g.outputs)
            if (o.second == op.out) name = o.first;
        cv::dnn::LayerParams lp;
        std::string type;
        switch (op.kind) {
        case OP_CONV:
            type = "Convolution";
            lp.set("kernel_size", op.k);
            lp.set("stride", op.s);
            lp.set("pad", op.pad);
            lp.set("group", op.group);
            lp.set("num_output", out.c);
            lp.set("bias_term", true);
            // The second dimension is the input channels of one group: 8 channels in 8 groups with
            // k = 3 and 8 outputs give 8x1x3x3, or 72 weights.
            lp.blobs.push_back(cvBlob({out.c, in.c / op.group, op.k, op.k}, op.w));
            lp.blobs.push_back(cvBlob({1, out.c}, op.b));
            break;
        case OP_RELU: type = "ReLU"; break;
        case OP_ADD:
            type = "Eltwise";
            lp.set("operation", "sum");
            break;
        case OP_MAXPOOL:
            type = "Pooling";
            lp.set("pool", "max");
            lp.set("kernel_size", op.k);
            lp.set("stride", op.s);
            break;
        case OP_GAP:
            type = "Pooling";
            lp.set("pool", "ave");
            lp.set("global_pooling", true);
            break;
        case OP_FC:
            type = "InnerProduct";
            lp.set("num_output", out.w);
            lp.set("bias_term", true);
            // The input length comes from the weight count, so the input may have any shape: 2560
            // weights for 10 outputs make a 10x256 matrix.
            lp.blobs.push_back(cvBlob({out.w, int(op.w.size()) / out.w}, op.w));
            lp.blobs.push_back(cvBlob({1, out.w}, op.b));
            break;
        case OP_SOFTMAX:
            type = "Softmax";
            // OpenCV axes count the batch as axis 0, so a vector's values lie on axis 1 and a
            // matrix's columns on axis 2.
            lp.set("axis", in.dims == 1 ? 1 : 2);
            break;
        case OP_CONCAT:
            type = "Concat";
            lp.set("axis", in.dims == 2 ? 2 : 1);
            break;
        case OP_PERMUTE: {
            type = "Permute";
            // Moves channels last (NCHW to NHWC), so that all values of one position become
            // neighbours before a later flatten or reshape.
            const int order[4] = {0, 2, 3, 1};
            lp.set("order", cv::dnn::DictValue::arrayInt(order, 4));
            break;
        }
        case OP_FLATTEN: type = "Flatten"; break;
        case OP_UPSAMPLE: {
            // Nearest two-times resize, then one factor per channel.
            cv::dnn::LayerParams rp;
            rp.set("interpolation", "nearest");
            rp.set("zoom_factor", 2);
            const int rid = net.addLayer(name + "_resize", "Resize", rp);
            net.connect(layerOf[size_t(op.in[0])], 0, rid, 0);
            type = "Scale";
            lp.set("bias_term", false);
            lp.blobs.push_back(cvBlob({in.c}, op.w));
            // The last layer of the pair keeps the plain name, so an output name finds the scaled
            // result and not the bare resize.
            const int id = net.addLayer(name, type, lp);
            net.connect(rid, 0, id, 0);
            layerOf[size_t(op.out)] = id;
            // This case has added, connected and recorded its own layers; the shared code below
            // would add another one under the same name.
            continue;
        }
        case OP_RESHAPE: {
            type = "Reshape";
            // 0 keeps the batch size and -1 is worked out from the rest: 3200 values with op.axis
            // = 2 become 1x1600x2.
            const int dim[3] = {0, -1, op.axis};
            lp.set("dim", cv::dnn::DictValue::arrayInt(dim, 3));
            break;
        }
        case OP_PRIORBOX: {
            type = "PriorBox";
            lp.set("min_size", cv::dnn::DictValue::arrayReal(op.w.data(), int(op.w.size())));
            const float var[4] = {0.1f, 0.1f, 0.2f, 0.2f};
            lp.set("variance", cv::dnn::DictValue::arrayReal(var, 4));
            lp.set("flip", false);
            lp.set("clip", false);
            lp.set("offset", 0.5f);
            break;
        }
        case OP_DETOUT:
            type = "DetectionOutput";
            lp.set("num_classes", g.det.classes);
            lp.set("share_location", true);
            lp.set("background_label_id", g.det.background);
            lp.set("nms_threshold", g.det.nms);
            lp.set("top_k", g.det.nmsTopK);
            lp.set("keep_top_k", g.det.keepTopK);
            lp.set("code_type", "CENTER_SIZE");
            lp.set("confidence_threshold", g.det.conf);
            break;
        }
        lp.name = name;
        lp.type = type;
        const int id = net.addLayer(name, type, lp);
        // The position in op.in becomes the layer's input number, which matters for kinds whose
        // inputs play different roles, such as DetectionOutput.
        for (size_t k = 0; k < op.in.size(); ++k)
            net.connect(layerOf[size_t(op.in[k])], 0, id, int(k));
        layerOf[size_t(op.out)] = id;
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

// One network on the engine with a planar float input named "data", mean
// and norm per channel, and one caller buffer per output of the graph.
struct EngineNet {
    // Held as a member because the creation struct takes raw pointers into desc and blob.
    tqc::Model model;
    PST_TQNNNETCL handle = nullptr;
    TQNETINFERINF inf{};
    std::vector<std::vector<float>> outs;

    EngineNet(const Graph& g, const float* means, const float* norms) {
        model = tqc::compile(g.text());
        // On a compile error handle stays null and outs empty, so forward must not be called.
        if (!model.err.empty()) return;
        TQSUPERNETINF s;
        std::memset(&s, 0, sizeof s);
        s.iSize = 416;
        s.iInpImgNum = 1;
        s.iModelProtoLen = int(model.desc.size());
        s.iModelParamLen = int(model.blob.size());
        s.pfModelProto = model.desc.data();
        s.pvdModelParam = model.blob.data();
        TQINPIMGINF& ii = s.astInpImgInf[0];
        ii.iSize = 64;
        std::memcpy(ii.szImgName, "data", 4);
        ii.iMeanFlag = 1;
        ii.iNormFlag = 1;
        ii.enPixelFormat = 16;
        ii.pfMean = means;
        ii.pfNorm = norms;
        handle = tqSuperNetCreate(1, &s);

        std::memset(&inf, 0, sizeof inf);
        inf.iSize = 696;
        inf.iInpImgNum = 1;
        const Node& in = g.nodes[size_t(g.inputNode)];
        // The data pointer stays null here because forward sets it on each call.
        inf.astInpImg[0] = img("data", in.c, in.h, in.w, nullptr);
        inf.iOutImgNum = int(g.outputs.size());
        outs.resize(g.outputs.size());
        for (size_t i = 0; i < g.outputs.size(); ++i) {
            const Node& o = g.nodes[size_t(g.outputs[i].second)];
            // The fill makes values that the engine did not write stand out. The descriptor keeps
            // a pointer to this buffer, so outs must not be resized afterwards.
            outs[i].assign(g.count(g.outputs[i].second), -9.0f);
            inf.astOutImg[i] = img(g.outputs[i].first.c_str(), o.c, o.h, o.w, outs[i].data());
        }
    }
    ~EngineNet() {
        if (handle) tqSuperNetRelease(1, handle);
    }
    // A copy would release the same handle twice, and its inf would still point at the first
    // object's outs.
    EngineNet(const EngineNet&) = delete;
    EngineNet& operator=(const EngineNet&) = delete;

    int forward(float* input) {
        inf.astInpImg[0].pvdImgData = input;
        return tqSuperNetForward(handle, 1, &inf);
    }

    static TQNETIMG img(const char* name, int c, int h, int w, void* data) {
        TQNETIMG m;
        std::memset(&m, 0, sizeof m);
        m.iSize = 56;
        m.enDataType = TQ_DATA_F32;
        // The length is capped at the field size, and the zeroed struct supplies the terminator
        // for shorter names.
        std::memcpy(m.szImgName, name, strnlen(name, TQ_NAME_LEN));
        m.iImgChnl = c;
        m.iImgHgt = h;
        m.iImgWth = w;
        // Pitches count floats, not bytes, and leave no padding: a 3x4x5 map has a row pitch of 5
        // and a plane pitch of 20.
        m.iRowPitch = w;
        m.iPlanePitch = h * w;
        m.pvdImgData = data;
        return m;
    }
};

}  // namespace tqf
