// Shared helpers of the engine tests: log capture and network building.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "android_log.h"
#include "tq_model_compiler.h"
#include "tqnn/tqnn_types.h"

namespace tqt {

// Collects the "TQNN:" lines written while it lives.
struct LogCapture {
    std::vector<std::string> lines;
    // The hook receives this object's own address, so a capture must stay where it was constructed
    // until its destructor passes null for both arguments.
    LogCapture() { plnLogSetCapture(&LogCapture::hook, this); }
    ~LogCapture() { plnLogSetCapture(nullptr, nullptr); }
    static void hook(int, const char* tag, const char* text, void* user) {
        if (std::strcmp(tag, "TQNN:") == 0) static_cast<LogCapture*>(user)->lines.push_back(text);
    }
    int count(const std::string& s) const {
        int n = 0;
        // The comparison adds 1 for a line equal to s as a whole; a line that merely contains s is
        // not counted.
        for (auto& l : lines) n += l == s;
        return n;
    }
    bool has(const std::string& s) const { return count(s) > 0; }
    void clear() { lines.clear(); }
};

// Zeroing the struct first leaves unset fields at 0 and pads a short name with zeros; a name of
// TQ_NAME_LEN characters or more is cut there with no terminator. The mean and norm arrays are
// held by pointer, so the caller keeps them alive.
inline TQINPIMGINF inputInf(const char* name, i32 fmt = 16, i32 meanFlag = 0,
                            const float* mean = nullptr, i32 normFlag = 0,
                            const float* norm = nullptr, i32 mode = 0) {
    TQINPIMGINF f;
    std::memset(&f, 0, sizeof f);
    f.iSize = 64;
    std::memcpy(f.szImgName, name, strnlen(name, TQ_NAME_LEN));
    f.iMeanFlag = meanFlag;
    f.iNormFlag = normFlag;
    f.enMeanNormMode = mode;
    f.enPixelFormat = fmt;
    f.pfMean = mean;
    f.pfNorm = norm;
    return f;
}

// A compile error is recorded without stopping the test, and the model is returned even then.
inline tqc::Model compileOk(const std::string& text) {
    tqc::Model m = tqc::compile(text);
    EXPECT_EQ(m.err, "") << text;
    return m;
}

// Builds one network from a compiled model with the given inputs.
inline i32 build(const tqc::Model& m, TQNNNET** net,
                 std::vector<TQINPIMGINF> inf = {inputInf("data")}) {
    return tqCreateNet(m.desc.data(), m.blob.empty() ? nullptr : m.blob.data(), i32(m.desc.size()),
                       i32(m.blob.size()), i32(inf.size()), inf.data(), net);
}

// Describes tightly packed planes with pitches counted in elements, not bytes: h = 4 and w = 5
// give a row pitch of 5 and a plane pitch of 20 for any data type. The image borrows data.
inline TQNETIMG netImg(const char* name, i32 c, i32 h, i32 w, void* data, u32 type = TQ_DATA_F32) {
    TQNETIMG g;
    std::memset(&g, 0, sizeof g);
    g.iSize = 56;
    g.enDataType = type;
    std::memcpy(g.szImgName, name, strnlen(name, TQ_NAME_LEN));
    g.iImgChnl = c;
    g.iImgHgt = h;
    g.iImgWth = w;
    g.iRowPitch = w;
    g.iPlanePitch = h * w;
    g.pvdImgData = data;
    return g;
}

}  // namespace tqt
