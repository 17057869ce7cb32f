// libFuzzer target over the engine's model description and weight blob.
//
// Input: one configuration byte, a u32 count n of description floats, the n
// floats, then the weight blob. Networks that build are run twice with
// no-op kernels for the kinds this build has no kernel for, on caller images
// of exactly the size they state.
//
// Configuration bits: 0 two inputs; 1-2 pixel format; 3 run the network;
// 4 caller images of one channel; 5 caller images one row and column larger.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tqnn/tqnn_types.h"

namespace {

const u32 kFormats[4] = {16, 4, 1, 0x40002};

i32 noOp(void*) { return 0; }

void installNoOps() {
    for (i32 k = 0; k < TQ_KIND_SLOTS; ++k)
        if (tqKindInfo(TQ_LAYER_BASE + k) && !tqGetLayerExe(TQ_LAYER_BASE + k))
            tqSetLayerExeForTest(TQ_LAYER_BASE + k, noOp);
}

i64 pondBytes(const TQNNNET* net) {
    i64 n = 0;
    for (i32 i = 0; i < net->iPondBufNum; ++i) n += net->pstPondBuf[i].iBufSize;
    return n;
}

void runOnce(TQNNNET* net, u32 fmt, u8 cfg) {
    std::vector<std::vector<u8>> bufs;
    TQNETIMG in[TQ_MAX_IMG_NUM], out[TQ_MAX_IMG_NUM];
    std::memset(in, 0, sizeof in);
    std::memset(out, 0, sizeof out);
    i32 nIn = 0;
    for (i32 k = 0; k < net->iLayerNum && nIn < net->iInpImgNum; ++k) {
        const TQLAYERUNIT* u = &net->pstLayerUnitHead[k];
        if (u->enLayerType != TQ_LAYER_BASE + TQK_INPIMG) continue;
        const TQTENSOR& t = u->pstOutTens[0];
        for (i32 i = 0; i < net->iInpImgNum; ++i) {
            if (tqMapNum(net->pstInpNameIdTab[i].uiImgID) != tqMapNum(t.uiImgID)) continue;
            TQNETIMG& g = in[nIn++];
            std::memcpy(g.szImgName, net->pstInpNameIdTab[i].szImgName, TQ_NAME_LEN);
            g.enDataType = fmt == 16 ? TQ_DATA_F32 : TQ_DATA_U8;
            g.iImgChnl = (cfg & 16) ? 1 : (fmt == 16 ? t.iImgChnl : (fmt == 4 ? 1 : 3));
            g.iImgHgt = t.iImgHgt + ((cfg & 32) ? 1 : 0);
            g.iImgWth = t.iImgWth + ((cfg & 32) ? 1 : 0);
            // Exactly the samples the image states: a read past them is an overflow.
            bufs.emplace_back(size_t(g.iImgChnl) * g.iImgHgt * g.iImgWth * (fmt == 16 ? 4 : 1),
                              u8(0x3C));
            g.pvdImgData = bufs.back().data();
            break;
        }
    }
    for (i32 i = 0; i < net->iOutImgNum; ++i) {
        TQNETIMG& g = out[i];
        std::memcpy(g.szImgName, net->pstOutNameIdTab[i].szImgName, TQ_NAME_LEN);
        g.iImgChnl = g.iImgHgt = g.iImgWth = 1;
        for (i32 e = 0; e < net->iOutImgMet; ++e) {
            const TQTENSOR& t = net->pstOutImgArray[e];
            if (tqMapNum(t.uiImgID) != tqMapNum(net->pstOutNameIdTab[i].uiImgID)) continue;
            g.iImgChnl = t.iImgChnl;
            g.iImgHgt = t.iImgHgt;
            g.iImgWth = t.iImgWth;
            break;
        }
        g.iRowPitch = g.iImgWth;
        g.iPlanePitch = g.iImgHgt * g.iImgWth;
        bufs.emplace_back(size_t(g.iImgChnl) * g.iPlanePitch * 4, u8(0));
        g.pvdImgData = bufs.back().data();
    }
    if (nIn != net->iInpImgNum) return;
    tqNetForward(nIn, in, 0, net, net->iOutImgNum, out);
    tqNetForward(nIn, in, 0, net, net->iOutImgNum, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (installNoOps(), true);
    (void)once;
    if (size < 5) return 0;
    u8 cfg = data[0];
    u32 n;
    std::memcpy(&n, data + 1, 4);
    size_t maxN = (size - 5) / 4;
    if (n > maxN) n = u32(maxN);
    // Exact-size copies: a read past either length is an overflow.
    std::vector<float> desc(n);
    if (n) std::memcpy(desc.data(), data + 5, size_t(n) * 4);
    size_t blobLen = size - 5 - size_t(n) * 4;
    std::vector<u8> blob(data + 5 + size_t(n) * 4, data + size);

    TQINPIMGINF inf[2];
    std::memset(inf, 0, sizeof inf);
    std::strcpy(inf[0].szImgName, "data");
    std::strcpy(inf[1].szImgName, "im2");
    u32 fmt = kFormats[(cfg >> 1) & 3];
    for (auto& f : inf) {
        f.iSize = 64;
        f.enPixelFormat = i32(fmt);
    }
    i32 nInp = (cfg & 1) ? 2 : 1;
    TQNNNET* net = nullptr;
    i32 r = tqCreateNet(desc.empty() ? nullptr : desc.data(), blob.empty() ? nullptr : blob.data(),
                        i32(n), i32(blobLen), nInp, inf, &net);
    if (r == 0 && (cfg & 8) && pondBytes(net) <= (1 << 20)) runOnce(net, fmt, cfg);
    tqReleaseNet(&net);
    return 0;
}
