// Detector and verifier network slots, their tensors and the engine wrapper.
#include "face/detector/fdetect.h"

#include <cstring>

#include "face/models/facemodels.h"
#include "numeric.h"
#include "vzbase.h"

namespace {

#if defined(PLN_TEST_HOOKS)
// Sets up, runs and frees the detector and verifier networks. A configuration names the stored
// network and its tensor shapes; the slot's init allocates the tensors and then creates the engine
// network bound to their memory. For each run the caller fills the input tensor first, and the run
// turns raw output into boxes or a class number. Init cleans up nothing on failure but what its
// network creation made: the slot's free function takes a partly filled slot, which works because
// slots start zeroed.
FdModelCfgFn g_detCfgForTest = nullptr;
FdModelCfgFn g_clsCfgForTest = nullptr;
#endif

void setName(char* dst, const char* src) {
    std::strncpy(dst, src, FD_NAME_LEN - 1);
    // strncpy leaves no terminator when the source fills the space.
    dst[FD_NAME_LEN - 1] = '\0';
}

// The engine's 20-byte name field: at most 19 characters and the NUL.
void copyEngineName(char* dst, const char* src) {
    std::memset(dst, 0, TQ_NAME_LEN);
    for (int i = 0; i < TQ_NAME_LEN - 1 && src[i]; ++i) dst[i] = src[i];
}

void setStored(FaceModelConfig* cfg, i32 which) {
    FaceStoredNet s = faceStoredNet(which);
    // Pointers only: the configuration borrows the stored network's memory.
    cfg->modelDesc = s.desc;
    cfg->modelWeights = s.weights;
    cfg->modelDescLen = s.descLen;
    cfg->modelWeightsLen = s.weightsLen;
}

// The fields both networks share: the stored network, one input named
// "data" and one output, centred and fitted, means and norms applied.
void setShared(FaceModelConfig* cfg, i32 which) {
    // Mean and norm values, input shape, colour mode, thresholds and output name are left to the
    // two callers.
    setStored(cfg, which);
    cfg->inputCount = 1;
    cfg->outputCount = 1;
    cfg->centre = 1;
    cfg->fit = 1;
    cfg->labelOffset = 0;
    setName(cfg->inputName, "data");
    cfg->meanFlag = 1;
    cfg->normFlag = 1;
    cfg->inputReserved = 0;
}

void bindImage(TQNETIMG* img, const char* name, const FaceTensor* t, bool output) {
    img->iSize = 56;
    img->enDataType = TQ_DATA_F32;
    copyEngineName(img->szImgName, name);
    img->iImgChnl = i32(t->dims[1]);
    img->iImgHgt = i32(t->dims[2]);
    img->iImgWth = i32(t->dims[3]);
    if (output) {
        // Output rows are packed: a 200x6 detection table has a row pitch of 6 and a plane pitch
        // of 1200, both in floats.
        img->iRowPitch = i32(t->dims[3]);
        img->iPlanePitch = i32(fdTensorCountFrom(t, 2));
    } else {
        // The input pitch is rounded up to a multiple of 4, while fdImageToTensor packs its rows
        // without gaps. The two agree for the stored widths, 192 and 64; keep input widths to
        // multiples of 4.
        img->iRowPitch = i32((t->dims[3] + 3) / 4 * 4);
        img->iPlanePitch = img->iRowPitch * i32(t->dims[2]);
    }
    // The engine gets the tensor's own memory, so filling the tensor is all a run needs.
    img->pvdImgData = t->data;
}

}  // namespace

#if defined(PLN_TEST_HOOKS)
void fdSetModelCfgForTest(FdModelCfgFn det, FdModelCfgFn cls) {
    g_detCfgForTest = det;
    g_clsCfgForTest = cls;
}
#endif

i32 fdGetDetModelCfg(FaceModelConfig* cfg, i32 reserved, void* scratch) {
#if defined(PLN_TEST_HOOKS)
    if (g_detCfgForTest) return g_detCfgForTest(cfg, reserved, scratch);
#endif
    (void)reserved;
    (void)scratch;
    setShared(cfg, FACE_NET_DETECTOR);
    // Must agree with the colour mode: modes 0 and 1 write three planes into the tensor whatever
    // its channel count, and mode 2 writes one.
    cfg->channels = 3;
    cfg->height = 192;
    cfg->width = 192;
    cfg->colourMode = 0;
    cfg->scoreThreshold = 0.3f;
    // Sizes both the output tensor and the array of decoded boxes.
    cfg->rowLimit = 200;
    cfg->verify = 1;
    cfg->classCount = 0;
    setName(cfg->outputName, "detection_out");
    // The means follow the plane order, which in colour mode 0 is blue, green, red. A change of
    // mode needs them reordered.
    cfg->means[0] = 104.0f;
    cfg->means[1] = 117.0f;
    cfg->means[2] = 123.0f;
    cfg->norms[0] = cfg->norms[1] = cfg->norms[2] = 1.0f;
    return 0;
}

i32 fdGetClsModelCfg(FaceModelConfig* cfg, i32 reserved, void* scratch) {
#if defined(PLN_TEST_HOOKS)
    if (g_clsCfgForTest) return g_clsCfgForTest(cfg, reserved, scratch);
#endif
    (void)reserved;
    (void)scratch;
    setShared(cfg, FACE_NET_VERIFIER);
    cfg->channels = 1;
    cfg->height = 64;
    cfg->width = 64;
    cfg->colourMode = 2;
    cfg->scoreThreshold = 0.0f;
    cfg->rowLimit = 0;
    cfg->verify = 0;
    // Gives the output tensor two values; fdDetectCore takes index 0 as not a face.
    cfg->classCount = 2;
    setName(cfg->outputName, "prob");
    cfg->means[0] = 128.0f;
    // This is 1/128. A single channel needs just the first mean and norm.
    cfg->norms[0] = 0.0078125f;
    return 0;
}

// Returns zeroed memory on a 16-byte boundary, with the address of the real block kept in the 8
// bytes before it. The zeroing matters: slots and networks are freed half built, and null fields
// tell what is missing.
void* fdAlignedAlloc(MemMgr mgr, u32 size) {
    u64 total = (u64(size) + 15) / 16 * 16 + 24;
    u8* block = static_cast<u8*>(VzMemAlloc(mgr, i64(total)));
    if (!block) return nullptr;
    VzMemSet(block, 0, i64(total));
    // Moves on by 8 to 23 bytes, which leaves room for the stored address and fits the 24 spare
    // bytes. A block at 1000 gives 1008, one at 1016 gives 1024.
    uintptr_t p = (reinterpret_cast<uintptr_t>(block) + 8 + 15) & ~uintptr_t(15);
    void** slot = reinterpret_cast<void**>(p - 8);
    *slot = block;
    return reinterpret_cast<void*>(p);
}

// Takes only pointers from fdAlignedAlloc, as it reads the block address from just before p.
void fdAlignedFree(MemMgr mgr, void* p) {
    if (!p) return;
    void* block = *reinterpret_cast<void**>(static_cast<u8*>(p) - 8);
    VzMemFree(mgr, block);
}

FaceTensor* fdTensorCreate(MemMgr mgr, u32 n, u32 c, u32 h, u32 w) {
    u64 count = u64(n) * c * h * w;
    // Keeps the byte size within the 32 bits that fdAlignedAlloc takes.
    if (count * 4 > 0xFFFFFFFFull - 64) return nullptr;
    FaceTensor* t = static_cast<FaceTensor*>(fdAlignedAlloc(mgr, sizeof(FaceTensor)));
    if (!t) return nullptr;
    t->dims[0] = n;
    t->dims[1] = c;
    t->dims[2] = h;
    t->dims[3] = w;
    t->ndims = 4;
    t->elemCount = u32(count);
    t->data = static_cast<float*>(fdAlignedAlloc(mgr, u32(count * 4)));
    if (!t->data) {
        fdAlignedFree(mgr, t);
        return nullptr;
    }
    return t;
}

void fdTensorFree(MemMgr mgr, FaceTensor* t) {
    if (!t) return;
    fdAlignedFree(mgr, t->data);
    fdAlignedFree(mgr, t);
}

u32 fdTensorCount(const FaceTensor* t) {
    u32 n = 1;
    for (u32 i = 0; i < t->ndims && i < 4; ++i) n *= t->dims[i];
    return n;
}

u32 fdTensorCountFrom(const FaceTensor* t, i32 axis) {
    u32 n = 1;
    // A negative axis counts from 0, and one past the last dimension gives 1. For dimensions 1, 1,
    // 200, 6, axis 2 gives 1200.
    for (i32 i = axis > 0 ? axis : 0; i < i32(t->ndims) && i < 4; ++i) n *= t->dims[i];
    return n;
}

// Builds the network in three steps: creation record, engine handle, inference record. *out stays
// null until all have succeeded, and a failure frees the earlier steps through fdNetFree. Just one
// input and one output are accepted.
i32 fdNetCreate(MemMgr mgr, FaceNet** out, const FaceModelConfig* cfg, i32 inputCount,
                FaceTensor** inputs, i32 outputCount, FaceTensor** outputs) {
    *out = nullptr;
    if (inputCount != 1 || outputCount != 1) return PLN_ERR_ARG;
    FaceNet* net = static_cast<FaceNet*>(fdAlignedAlloc(mgr, sizeof(FaceNet)));
    if (!net) return PLN_ERR_NOMEM;
    net->create = static_cast<TQSUPERNETINF*>(fdAlignedAlloc(mgr, sizeof(TQSUPERNETINF)));
    if (!net->create) {
        fdNetFree(mgr, net);
        return PLN_ERR_NOMEM;
    }
    TQSUPERNETINF* c = net->create;
    c->iSize = 416;
    c->iInpImgNum = inputCount;
    c->iModelProtoLen = i32(cfg->modelDescLen);
    c->iModelParamLen = i32(cfg->modelWeightsLen);
    c->pfModelProto = cfg->modelDesc;
    c->pvdModelParam = cfg->modelWeights;
    TQINPIMGINF* in = &c->astInpImgInf[0];
    in->iSize = 64;
    copyEngineName(in->szImgName, cfg->inputName);
    in->iMeanFlag = i32(cfg->meanFlag);
    in->iNormFlag = i32(cfg->normFlag);
    in->iReserved = i32(cfg->inputReserved);
    in->enMeanNormMode = 0;
    in->enPixelFormat = 16;
    // These point into the caller's configuration, which fdInitModels keeps on its stack and
    // reuses for the next network, so they may not stay in the record.
    in->pfMean = cfg->means;
    in->pfNorm = cfg->norms;
    net->handles = tqSuperNetCreate(1, c);
    if (!net->handles) {
        fdNetFree(mgr, net);
        return PLN_ERR_NOMEM;
    }
    // The engine has copied the means and norms.
    in->pfMean = nullptr;
    in->pfNorm = nullptr;
    net->infer = static_cast<TQNETINFERINF*>(fdAlignedAlloc(mgr, sizeof(TQNETINFERINF)));
    if (!net->infer) {
        fdNetFree(mgr, net);
        return PLN_ERR_NOMEM;
    }
    TQNETINFERINF* f = net->infer;
    f->iSize = 696;
    f->iInpImgNum = inputCount;
    // Bound once, here. The tensors must keep their memory for as long as the network runs, since
    // each forward uses these addresses.
    bindImage(&f->astInpImg[0], cfg->inputName, inputs[0], false);
    f->iOutImgNum = outputCount;
    bindImage(&f->astOutImg[0], cfg->outputName, outputs[0], true);
    f->iLayerArg = 0;
    *out = net;
    return 0;
}

i32 fdNetForward(FaceNet* net) {
    if (!net) return TQ_ERR_NULL;
    return tqSuperNetForward(net->handles, 1, net->infer);
}

void fdNetFree(MemMgr mgr, FaceNet* net) {
    if (!net) return;
    // Released while the records still exist. The fields may be null, as after a failed creation.
    if (net->handles) tqSuperNetRelease(1, net->handles);
    net->handles = nullptr;
    fdAlignedFree(mgr, net->create);
    net->create = nullptr;
    fdAlignedFree(mgr, net->infer);
    net->infer = nullptr;
    fdAlignedFree(mgr, net);
}

// Expects a zeroed slot. On failure the parts made so far stay in it for fdDetModelFree, which
// fdFreeModels calls.
i32 fdDetModelInit(MemMgr mgr, FaceDetSlot* slot, const FaceModelConfig* cfg) {
    if (cfg->inputCount != 1) return PLN_ERR_ARG;
    slot->inputCount = 1;
    slot->outputCount = i32(cfg->outputCount);
    slot->colourMode = cfg->colourMode;
    slot->fit = cfg->fit;
    slot->centre = cfg->centre;
    slot->scoreThreshold = cfg->scoreThreshold;
    slot->rowLimit = cfg->rowLimit;
    slot->labelOffset = cfg->labelOffset;
    slot->verify = cfg->verify;
    slot->rowCount = 0;
    if (u64(cfg->rowLimit) * sizeof(FaceBox) > 0xFFFF0000ull) return PLN_ERR_NOMEM;
    slot->rows = static_cast<FaceBox*>(fdAlignedAlloc(mgr, cfg->rowLimit * sizeof(FaceBox)));
    if (!slot->rows) return PLN_ERR_NOMEM;
    slot->input = fdTensorCreate(mgr, 1, cfg->channels, cfg->height, cfg->width);
    if (!slot->input) return PLN_ERR_NOMEM;
    // One row per detection, six floats each: label, score, then the four corners. With 200 rows
    // that is 1200 floats.
    slot->output = fdTensorCreate(mgr, 1, 1, cfg->rowLimit, 6);
    if (!slot->output) return PLN_ERR_NOMEM;
    // The network comes last because it takes the addresses of the finished tensors. An output
    // count other than 1 is refused there.
    return fdNetCreate(mgr, &slot->net, cfg, 1, &slot->input, slot->outputCount, &slot->output);
}

i32 fdClsModelInit(MemMgr mgr, FaceClsSlot* slot, const FaceModelConfig* cfg) {
    if (cfg->inputCount != 1 || cfg->outputCount != 1) return PLN_ERR_ARG;
    slot->inputCount = 1;
    slot->outputCount = 1;
    slot->colourMode = cfg->colourMode;
    slot->fit = cfg->fit;
    slot->centre = cfg->centre;
    slot->classCount = cfg->classCount;
    slot->label = 0;
    slot->input = fdTensorCreate(mgr, 1, cfg->channels, cfg->height, cfg->width);
    if (!slot->input) return PLN_ERR_NOMEM;
    // The classes take the channel place, so elemCount equals the class count and fdClsModelRun
    // can scan the data as a plain list.
    slot->output = fdTensorCreate(mgr, 1, cfg->classCount, 1, 1);
    if (!slot->output) return PLN_ERR_NOMEM;
    return fdNetCreate(mgr, &slot->net, cfg, 1, &slot->input, 1, &slot->output);
}

i32 fdDetModelRun(MemMgr mgr, FaceDetSlot* slot) {
    (void)mgr;
    slot->rowCount = 0;
    // A forward that writes fewer rows leaves zeros, never an earlier run's rows.
    VzMemSet(slot->output->data, 0, i64(slot->output->elemCount) * 4);
    i32 res = fdNetForward(slot->net);
    if (res != 0) return res;
    const TQNETIMG* o = &slot->net->infer->astOutImg[0];
    const i64 C = o->iImgChnl, H = o->iImgHgt, W = o->iImgWth;
    // The shape comes from the inference record, so it is checked against the floats really
    // allocated before any are read. One that does not fit gives no rows, not an error.
    if (C < 1 || H < 1 || W < 6 || C * H * W > i64(slot->output->elemCount)) return 0;
    const float tw = float(slot->input->dims[3]), th = float(slot->input->dims[2]);
    const float* data = slot->output->data;
    for (i64 c = 0; c < C; ++c) {
        for (i64 r = 0; r < H; ++r) {
            const float* row = data + c * H * W + r * W;
            // Rows come highest score first: the first one below the
            // threshold ends the network's rows.
            if (!(row[1] >= slot->scoreThreshold)) return 0;
            // Label 0 marks a row without a face and is skipped. With labelOffset set, labels move
            // up by one first, so the network's class 0 becomes 1 and is kept.
            i32 label = pln::cvtF32ToI32(row[0]);
            if (slot->labelOffset) label += 1;
            if (label == 0) continue;
            // Keeps the write inside rows; the boxes decoded so far still count.
            if (slot->rowCount >= i32(slot->rowLimit)) return 0;
            FaceBox* b = &slot->rows[slot->rowCount++];
            // Corners come as fractions of the input: 0.25 of a width of 192 is 48. fdRunDetector
            // takes these tensor pixels on to the image.
            b->x1 = row[2] * tw;
            b->y1 = row[3] * th;
            b->x2 = row[4] * tw;
            b->y2 = row[5] * th;
            b->score = row[1];
            b->label = label;
        }
    }
    return 0;
}

i32 fdClsModelRun(MemMgr mgr, FaceClsSlot* slot) {
    (void)mgr;
    // Values from the previous face must not be judged again if the forward writes less.
    VzMemSet(slot->output->data, 0, i64(slot->output->elemCount) * 4);
    i32 res = fdNetForward(slot->net);
    if (res != 0) return res;
    i32 best = -1;
    float top = 0.0f;
    for (u32 i = 0; i < slot->output->elemCount; ++i) {
        // Strictly greater, from 0: of equal values the first wins, and without a positive one the
        // label is -1. Outputs 0.2 and 0.8 give 1; 0.5 and 0.5 give 0, which drops the face.
        if (slot->output->data[i] > top) {
            top = slot->output->data[i];
            best = i32(i);
        }
    }
    slot->label = best;
    return 0;
}

// Frees what the slot holds but not the slot itself, which fdFreeModels returns afterwards.
// Pointers are cleared, so a second call does nothing.
void fdDetModelFree(MemMgr mgr, FaceDetSlot* slot) {
    if (!slot) return;
    fdAlignedFree(mgr, slot->rows);
    slot->rows = nullptr;
    fdTensorFree(mgr, slot->input);
    slot->input = nullptr;
    fdTensorFree(mgr, slot->output);
    slot->output = nullptr;
    fdNetFree(mgr, slot->net);
    slot->net = nullptr;
}

void fdClsModelFree(MemMgr mgr, FaceClsSlot* slot) {
    if (!slot) return;
    fdTensorFree(mgr, slot->input);
    slot->input = nullptr;
    fdTensorFree(mgr, slot->output);
    slot->output = nullptr;
    fdNetFree(mgr, slot->net);
    slot->net = nullptr;
}
