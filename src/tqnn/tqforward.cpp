// Forward executor: operation table, set steps, first-forward binding and
// the copy-out of the network outputs.
#include "tqnn/tqnn_types.h"

#include <cstring>

namespace {

// Slots indexed by layer code - 0x5500. A kind whose kernel is not in this
// build has an empty slot: a network using it builds, and its forward stops
// at that layer with 0x1006.
TqLayerExeFn g_apfnTqLayerExe[TQ_KIND_SLOTS] = {
    tqExeBN,               // 0x5500
    tqExeConv,             // 0x5501
    tqExeDropOut,          // 0x5502
    tqExeEltwise,          // 0x5503
    tqExeFC,               // 0x5504
    tqExeLrn,              // 0x5505
    tqExePool,             // 0x5506
    tqExeRelu,             // 0x5507
    tqExeSoftmax,          // 0x5508
    tqExeDeconv,           // 0x5509
    tqExeInpImg,           // 0x550A
    tqExeConcat,           // 0x550B
    tqExeScale,            // 0x550C
    tqExeRoiPool,          // 0x550D
    tqExeSigmoid,          // 0x550E
    nullptr,               // 0x550F
    tqExeUpSample,         // 0x5510
    tqExeSlice,            // 0x5511
    tqExeNormalize,        // 0x5512
    tqExeFlatten,          // 0x5513
    tqExeDetectionOutput,  // 0x5514
    tqExeReshape,          // 0x5515
    nullptr,               // 0x5516
    tqExePriorBox,         // 0x5517
    tqExeShuffleChannel,   // 0x5518
    nullptr,               // 0x5519
    tqExePermute,          // 0x551A
    tqExeResizeBilinear,   // 0x551B
    tqExeProposal,         // 0x551C
};

// Placement classes that checkPlace enforces. Several differ just in the message they log; PR_FW
// and PR_RELU also steer the framework and binding branches in setStep.
enum PlaceRule { PR_OUT, PR_IN, PR_IN_LRN, PR_FW, PR_RELU, PR_FC, PR_UPS, PR_SHUF, PR_RESIZE };

// A kind with no case here falls to PR_OUT and must have an output buffer of its own, so a new
// kind that works in place needs a case.
PlaceRule placeRule(i32 kind) {
    switch (kind) {
    case TQK_BN:
    case TQK_SIGMOID: return PR_FW;
    case TQK_FC: return PR_FC;
    case TQK_DROPOUT:
    case TQK_SOFTMAX:
    case TQK_SCALE: return PR_IN;
    case TQK_LRN: return PR_IN_LRN;
    case TQK_RELU: return PR_RELU;
    case TQK_UPSAMPLE: return PR_UPS;
    case TQK_SHUFFLE: return PR_SHUF;
    case TQK_RESIZE: return PR_RESIZE;
    }
    return PR_OUT;
}

// Compares the placement chosen at Init with what the kind's rule demands. iOutPlace is 0 when the
// output shares the input's data and 1 when it has its own buffer. Nothing is changed here, so a
// refusal leaves the unit as it was.
i32 checkPlace(const TQNNNET* net, const TQLAYERUNIT* u, PlaceRule rule) {
    const char* line = nullptr;
    bool ok = true;
    switch (rule) {
    case PR_OUT:
    case PR_FC:
        ok = u->iOutPlace == 1;
        line = "layer should be outplace \n";
        break;
    case PR_UPS:
        ok = u->iOutPlace == 1;
        line = "UpSample layer should be outplace \n";
        break;
    case PR_SHUF:
        ok = u->iOutPlace == 1;
        line = "ShuffleChannel layer should be outplace \n";
        break;
    case PR_RESIZE:
        ok = u->iOutPlace == 1;
        line = "Resize Bilinear layer should be outplace \n";
        break;
    case PR_IN:
        ok = u->iOutPlace == 0;
        line = "layer should be inplace \n";
        break;
    case PR_IN_LRN:
        ok = u->iOutPlace == 0;
        line = "layer should be Inplace \n";
        break;
    // Framework 170 demands in-place work; other frameworks pass with either placement. No message
    // is set, so a refusal returns TQ_ERR_PLACE without a log line from here.
    case PR_FW: ok = net->iFramework != 170 || u->iOutPlace == 0; break;
    case PR_RELU:
        // Frameworks 17 and 170 require ReLU in place, 187 accepts both placements, and other
        // values end with TQ_ERR_POND instead of the placement code.
        if (net->iFramework == 17 || net->iFramework == 170) {
            ok = u->iOutPlace == 0;
            line = "layer should be inplace \n";
        } else if (net->iFramework != 187) {
            TQLOG("RELU Framework error !");
            return TQ_ERR_POND;
        }
        break;
    }
    if (!ok) {
        if (line) TQLOG("%s", line);
        return TQ_ERR_PLACE;
    }
    // Reached once the placement has passed, so an FC layer with both problems reports
    // TQ_ERR_PLACE first.
    if (rule == PR_FC && u->pstOutTens[0].iDims != 1) {
        TQLOG("FC Output Must Be Dim == 1 \n");
        return TQ_ERR_OUTPUT;
    }
    return 0;
}

// Gives the unit's outputs their data pointers. An in-place layer takes over its first input's
// pointer, which must already be set; handResults did that when the producing layer finished.
// Other layers ask the pond for one buffer per output, and a failed pick is logged with its own
// code but returned as TQ_ERR_POND.
i32 bindOutputs(TQNNNET* net, TQLAYERUNIT* u) {
    if (u->iOutPlace == 0) {
        u->pstOutTens[0].pfImgData = u->pstInpTens[0].pfImgData;
        return 0;
    }
    for (i32 o = 0; o < u->iOutTensNum; ++o) {
        i32 r = tqPickImgFromPond(net, &u->pstOutTens[o]);
        if (r != 0) {
            TQLOG("tqPickImgFromPond Err: %x \n", r);
            return TQ_ERR_POND;
        }
    }
    return 0;
}

// Copies the two tensor descriptors by value. The float data stays shared through pfImgData, so
// the record is current just until the unit's tensors change, which is why setStep repeats the
// copy on each forward.
template <class R> void copyInOut(R* r, const TQLAYERUNIT* u) {
    r->stInpImg = u->pstInpTens[0];
    r->stOutImg = u->pstOutTens[0];
}

// The cast from void is unchecked: R must be the record type that the kind table sized for this
// layer, and it needs the members stInpImg, stOutImg and iLayerArg.
template <class R> void copyInOutArg(void* rec, const TQLAYERUNIT* u, i32 iLayerArg) {
    R* r = static_cast<R*>(rec);
    copyInOut(r, u);
    r->iLayerArg = iLayerArg;
}

// Keeps height, width and the data pointer. Channel count and pitch are dropped, so the view
// describes one plane.
TQMAT matView(const TQTENSOR* t) {
    TQMAT m;
    m.iMatHgt = t->iImgHgt;
    m.iMatWth = t->iImgWth;
    m.pfMatData = t->pfImgData;
    return m;
}

// Ties the network's input layer to a caller image: the name is looked up in the input table and
// the resulting map number is compared with that of the layer's output. The data pointer is taken
// anew on each forward, so a caller may pass another buffer every time. iInpImgNum also serves as
// the table's length, which tqNetForward has checked.
i32 inpImgSet(TQNNNET* net, TQLAYERUNIT* u, i32 iInpImgNum, const TQNETIMG* astInpImg) {
    TQINPIMGPARAM* r = static_cast<TQINPIMGPARAM*>(u->pvdLayerParam);
    const TQNETIMG* img = nullptr;
    // The loop ends at the first match, so with duplicate names the earlier image is used.
    for (i32 i = 0; i < iInpImgNum && !img; ++i)
        if (tqGetImgIDByName(astInpImg[i].szImgName, iInpImgNum, net->pstInpNameIdTab) ==
            tqMapNum(u->pstOutTens[0].uiImgID))
            img = &astInpImg[i];
    if (!img) {
        TQLOG("No Matching Input Image\n");
        return TQ_ERR_PLACE;
    }
    r->enDataType = img->enDataType;
    r->iImgChnl = img->iImgChnl;
    r->iImgWth = img->iImgWth;
    r->iImgHgt = img->iImgHgt;
    r->pvdImgData = img->pvdImgData;
    r->stOutImg = u->pstOutTens[0];
    return 0;
}

// The set step: place rule, first-forward binding, record refresh.
i32 setStep(TQNNNET* net, TQLAYERUNIT* u, i32 iLayerArg, i32 iInpImgNum,
            const TQNETIMG* astInpImg) {
    // Turns the layer code into the slot number that the TQK_ cases use; tqNetForward has already
    // confirmed that the code is a known kind.
    i32 kind = u->enLayerType - TQ_LAYER_BASE;
    PlaceRule rule = placeRule(kind);
    i32 res = checkPlace(net, u, rule);
    if (res != 0) return res;
    i32 fw = net->iFramework;
    if (rule == PR_FW && fw != 170 && fw != 187) {
        TQLOG("framework not support yet \n");
        if (kind == TQK_BN) static_cast<TQBNPARAM*>(u->pvdLayerParam)->stInpImg = u->pstInpTens[0];
        return 0;
    }
    // An in-place ReLU under framework 187 renews its shared pointer on each forward. The other
    // layers bind while iForwardCnt is 0 and then keep their pointers, so later forwards reuse the
    // buffers found in the first one.
    if (rule == PR_RELU && fw == 187 && u->iOutPlace == 0)
        u->pstOutTens[0].pfImgData = u->pstInpTens[0].pfImgData;
    else if (net->iForwardCnt == 0 && (res = bindOutputs(net, u)) != 0)
        return res;

    void* rec = u->pvdLayerParam;
    const TQTENSOR* in = u->pstInpTens;
    const TQTENSOR* out = u->pstOutTens;
    switch (kind) {
    case TQK_BN: {
        TQBNPARAM* r = static_cast<TQBNPARAM*>(rec);
        // The record's own iDims is saved around the copy, because copyInOut would overwrite it
        // with the value held in the unit's output tensor.
        i32 dims = r->stOutImg.iDims;
        copyInOut(r, u);
        r->stOutImg.iDims = dims;
        r->iLayerArg = iLayerArg;
        break;
    }
    case TQK_CONV: copyInOutArg<TQCONVPARAM>(rec, u, iLayerArg); break;
    case TQK_DROPOUT: copyInOutArg<TQDROPOUTPARAM>(rec, u, iLayerArg); break;
    // The lists point at the unit's tensor arrays instead of copying them, so the kernel sees the
    // live descriptors and the arrays must outlive the call.
    case TQK_ELTWISE: {
        TQELTPARAM* r = static_cast<TQELTPARAM*>(rec);
        r->stInpList.iTensLen = u->iInpTensNum;
        r->stInpList.pstTensData = u->pstInpTens;
        r->stOutList.iTensLen = u->iOutTensNum;
        r->stOutList.pstTensData = u->pstOutTens;
        r->iLayerArg = iLayerArg;
        break;
    }
    case TQK_FC: {
        TQFCPARAM* r = static_cast<TQFCPARAM*>(rec);
        copyInOut(r, u);
        // checkPlace has already refused an output whose dims differ from 1; the record states the
        // same value for the kernel.
        r->stOutImg.iDims = 1;
        r->iLayerArg = iLayerArg;
        break;
    }
    case TQK_LRN: copyInOutArg<TQLRNPARAM>(rec, u, iLayerArg); break;
    case TQK_POOL: copyInOutArg<TQPOOLPARAM>(rec, u, iLayerArg); break;
    case TQK_RELU: copyInOutArg<TQRELUPARAM>(rec, u, iLayerArg); break;
    case TQK_SOFTMAX: copyInOutArg<TQSOFTMAXPARAM>(rec, u, iLayerArg); break;
    case TQK_DECONV: copyInOutArg<TQDECONVPARAM>(rec, u, iLayerArg); break;
    // Returns straight from the switch because matching the caller's image can fail. iLayerArg is
    // not stored for this kind.
    case TQK_INPIMG: return inpImgSet(net, u, iInpImgNum, astInpImg);
    case TQK_CONCAT: {
        TQCONCATPARAM* r = static_cast<TQCONCATPARAM*>(rec);
        r->stInpList.iTensLen = u->iInpTensNum;
        r->stInpList.pstTensData = u->pstInpTens;
        r->stOutImg = out[0];
        break;
    }
    case TQK_SCALE: copyInOutArg<TQSCALEPARAM>(rec, u, iLayerArg); break;
    // Reading in[1] relies on the kind table, which fixes this layer's input count at 2 and has
    // recordLayout refuse other counts.
    case TQK_ROIPOOL: {
        TQROIPOOLPARAM* r = static_cast<TQROIPOOLPARAM*>(rec);
        r->stInpImg = in[0];
        r->stRoiImg = in[1];
        r->stOutImg = out[0];
        r->iLayerArg = iLayerArg;
        break;
    }
    case TQK_SIGMOID: copyInOut(static_cast<TQSIGMOIDPARAM*>(rec), u); break;
    case TQK_UPSAMPLE: copyInOutArg<TQUPSAMPLEPARAM>(rec, u, iLayerArg); break;
    case TQK_SLICE: {
        TQSLICEPARAM* r = static_cast<TQSLICEPARAM*>(rec);
        r->stOutList.iTensLen = u->iOutTensNum;
        r->stOutList.pstTensData = u->pstOutTens;
        r->stInpImg = in[0];
        r->iLayerArg = iLayerArg;
        break;
    }
    case TQK_NORMALIZE: copyInOutArg<TQNORMALIZEPARAM>(rec, u, iLayerArg); break;
    case TQK_FLATTEN: copyInOutArg<TQFLATTENPARAM>(rec, u, iLayerArg); break;
    // The three views follow the order of the inputs in the description: location, confidence,
    // prior. The kind table fixes the count at 3.
    case TQK_DETOUT: {
        TQDETOUTPARAM* r = static_cast<TQDETOUTPARAM*>(rec);
        r->stLocMat = matView(&in[0]);
        r->stConfMat = matView(&in[1]);
        r->stPriorMat = matView(&in[2]);
        r->stOutMat = matView(&out[0]);
        r->iLayerArg = iLayerArg;
        break;
    }
    case TQK_RESHAPE: copyInOutArg<TQRESHAPEPARAM>(rec, u, iLayerArg); break;
    case TQK_PRIORBOX: {
        TQPRIORBOXPARAM* r = static_cast<TQPRIORBOXPARAM*>(rec);
        r->stInpImg0 = in[0];
        r->stInpImg1 = in[1];
        r->stOutImg = out[0];
        r->iLayerArg = iLayerArg;
        break;
    }
    case TQK_SHUFFLE: copyInOutArg<TQSHUFFLEPARAM>(rec, u, iLayerArg); break;
    case TQK_PERMUTE: copyInOutArg<TQPERMUTEPARAM>(rec, u, iLayerArg); break;
    case TQK_RESIZE: copyInOutArg<TQRESIZEPARAM>(rec, u, iLayerArg); break;
    // Uses three inputs, a count that the kind table fixes. The output descriptor is copied afresh
    // on each forward, so a row count written into the record by the last run does not carry over.
    case TQK_PROPOSAL: {
        TQPROPOSALPARAM* r = static_cast<TQPROPOSALPARAM*>(rec);
        r->stInpImg0 = in[0];
        r->stInpImg1 = in[1];
        r->stImgInfo = in[2];
        // The planned shape tells the kernel how many rows the buffer holds;
        // the kernel replaces it with the rows it writes.
        r->stOutImg = out[0];
        r->iLayerArg = iLayerArg;
        break;
    }
    }
    return 0;
}

// First forward: pond bookkeeping and the data pointers of layer k's
// results handed to the later layers and to the output array.
void handResults(TQNNNET* net, const TQLAYERUNIT* u, i32 k) {
    // The last layer has no later readers, so it skips both the read-later query and the pointer
    // hand-over.
    bool last = k == net->iLayerNum - 1;
    // Releases the input buffers that no later layer needs. Layer 0 is left out since it has no
    // inputs to release.
    for (i32 i = 0; k > 0 && i < u->iInpTensNum; ++i) {
        const TQTENSOR* t = &u->pstInpTens[i];
        if (!last && tqMapReadLater(net, k, tqMapNum(t->uiImgID))) continue;
        // An image marked 7 is a network output: its buffer stays in use until
        // tqGetTheNetOutImgData has copied it to the caller.
        if (tqNetMark(t->uiImgID) == 7) {
            TQLOG("This is Net Output Image: %x \n", t->uiImgID);
        } else if (u->iOutPlace == 1 && t->pfImgData && net->iPondBufNum > 0) {
            // Buffers are found by the node number inside the image ID. In-place layers do not get
            // here, because their input buffer now holds their output and freeing it would let a
            // later layer overwrite live data.
            for (i32 b = 0; b < net->iPondBufNum; ++b)
                if (net->pstPondBuf[b].iBufIdx == tqNodeNum(t->uiImgID))
                    net->pstPondBuf[b].iInUse = 0;
        }
    }
    for (i32 o = 0; o < u->iOutTensNum; ++o) {
        const TQTENSOR* t = &u->pstOutTens[o];
        // Writes the data pointer into each later input with the same map number. This must
        // precede the set step of those layers, which copies the pointer into their records.
        for (i32 j = k + 1; !last && j < net->iLayerNum; ++j) {
            TQLAYERUNIT* v = &net->pstLayerUnitHead[j];
            for (i32 i = 0; i < v->iInpTensNum; ++i)
                if (tqMapNum(v->pstInpTens[i].uiImgID) == tqMapNum(t->uiImgID))
                    v->pstInpTens[i].pfImgData = t->pfImgData;
        }
        // Network outputs also have their pointer recorded in pstOutImgArray, matched by the full
        // image ID, so that the copy-out can find the data.
        if (tqNetMark(t->uiImgID) != 7) continue;
        for (i32 e = 0; e < net->iOutImgMet; ++e)
            if (net->pstOutImgArray[e].uiImgID == t->uiImgID)
                net->pstOutImgArray[e].pfImgData = t->pfImgData;
    }
}

}  // namespace

// The subtraction is done in i64 so that a very negative code cannot overflow. Null stands for
// both a code out of range and a slot without a kernel.
TqLayerExeFn tqGetLayerExe(i32 iLayerCode) {
    i64 k = i64(iLayerCode) - TQ_LAYER_BASE;
    return (k >= 0 && k < TQ_KIND_SLOTS) ? g_apfnTqLayerExe[k] : nullptr;
}

#if defined(PLN_TEST_HOOKS)
// Swaps one slot and returns the previous entry so a test can restore it. Null may mean a refused
// code or a slot that was empty. Units copy their kernel pointer at Init, so networks already
// built keep the old one.
TqLayerExeFn tqSetLayerExeForTest(i32 iLayerCode, TqLayerExeFn fn) {
    i64 k = i64(iLayerCode) - TQ_LAYER_BASE;
    if (k < 0 || k >= TQ_KIND_SLOTS) return nullptr;
    TqLayerExeFn old = g_apfnTqLayerExe[k];
    g_apfnTqLayerExe[k] = fn;
    return old;
}
#endif

// Copies each network output into the caller's buffer of the same name and then closes the
// forward: pond buffers are released and iForwardCnt advances. An error return skips both closing
// steps, and outputs handled before the failing one have already been written.
i32 tqGetTheNetOutImgData(i32 iOutImgNum, TQNETIMG* astOutImg, TQNNNET* pstNet) {
    // Both the outputs recorded in the array and the size of the name table must equal the
    // caller's count; the lookups below use that count as the table length.
    if (pstNet->iOutImgMet != iOutImgNum || pstNet->iOutImgNum != iOutImgNum) {
        TQLOG("iInnerNetOutImgNum != iOutImgNum: %d %d \n", pstNet->iOutImgMet, iOutImgNum);
        return TQ_ERR_OUTPUT;
    }
    for (i32 k = 0; k < iOutImgNum; ++k) {
        TQNETIMG* o = &astOutImg[k];
        i32 map = tqGetImgIDByName(o->szImgName, iOutImgNum, pstNet->pstOutNameIdTab);
        if (map == -1) {
            TQLOG("Get Net Output ImgID Err!\n");
            return TQ_ERR_OUTPUT;
        }
        const TQTENSOR* e = nullptr;
        for (i32 i = 0; i < pstNet->iOutImgMet && !e; ++i)
            if (tqMapNum(pstNet->pstOutImgArray[i].uiImgID) == map) e = &pstNet->pstOutImgArray[i];
        if (!e || !e->pfImgData || !o->pvdImgData) {
            // Nothing to copy: an error, never a success over a stale buffer.
            char name[TQ_NAME_LEN + 1] = {0};
            std::memcpy(name, o->szImgName, TQ_NAME_LEN);
            TQLOG("Cant Find Matching Output Image: %s \n", name);
            return TQ_ERR_OUTPUT;
        }
        float* dst = static_cast<float*>(o->pvdImgData);
        i64 eSize = i64(e->iImgChnl) * e->iImgHgt * e->iImgWth;
        i64 oSize = i64(o->iImgChnl) * o->iImgHgt * o->iImgWth;
        // Compares total element counts first; the axis tests below decide whether the shapes can
        // actually be mapped.
        if (eSize > oSize) {
            TQLOG("Error: The external memory size is too small to save output data.\n");
            return TQ_ERR_OUTPUT;
        }
        // When the output fits along every axis it is copied to the top-left corner of the
        // caller's image, and floats outside that area keep their old content.
        if (e->iImgChnl <= o->iImgChnl && e->iImgHgt <= o->iImgHgt && e->iImgWth <= o->iImgWth) {
            if (e->iDims == 1) {
                std::memcpy(dst, e->pfImgData, size_t(e->iImgWth) * 4);
            } else {
                // Source rows are packed iImgWth apart within planes of iImgPitch floats, while
                // the destination follows the caller's row and plane pitches. dst is a float
                // pointer, so those pitches count floats, not bytes.
                for (i32 c = 0; c < e->iImgChnl; ++c)
                    for (i32 h = 0; h < e->iImgHgt; ++h)
                        std::memcpy(dst + i64(c) * o->iPlanePitch + i64(h) * o->iRowPitch,
                                    e->pfImgData + i64(c) * e->iImgPitch + i64(h) * e->iImgWth,
                                    size_t(e->iImgWth) * 4);
            }
            continue;
        }
        bool base = e->iImgChnl == o->iImgWth && e->iImgHgt == o->iImgHgt;
        if (base && e->iDims == 1 && o->iImgHgt == 1 && o->iImgWth == 1 &&
            e->iImgWth == o->iImgChnl) {
            // Spreads a flat vector over channels: a width of 10 goes to a caller image of 10 × 1
            // × 1, one float at the start of each plane.
            for (i32 c = 0; c < e->iImgWth; ++c) dst[i64(c) * o->iPlanePitch] = e->pfImgData[c];
        } else if (base && e->iDims == 3 && e->iImgWth == 1 && o->iImgHgt == 1 &&
                   o->iImgChnl == 1) {
            // The reverse case: a 10 × 1 × 1 map becomes one row of 10 floats, taking the first
            // float of each source plane.
            for (i32 w = 0; w < e->iImgChnl; ++w) dst[w] = e->pfImgData[i64(w) * e->iImgPitch];
        } else {
            TQLOG("Error: Not Supported Shape of Output.\n");
            return TQ_ERR_OUTPUT;
        }
    }
    // All outputs are copied by now, so no buffer holds data that is still needed and the whole
    // pond can be marked free.
    for (i32 b = 0; b < pstNet->iPondBufNum; ++b) pstNet->pstPondBuf[b].iInUse = 0;
    // A check made in the first forward; an output without a pond buffer is logged but does not
    // fail the call.
    if (pstNet->iForwardCnt == 0) {
        for (i32 i = 0; i < pstNet->iOutImgMet; ++i) {
            bool found = false;
            for (i32 b = 0; b < pstNet->iPondBufNum && !found; ++b)
                found = pstNet->pstPondBuf[b].iBufIdx ==
                        tqNodeNum(pstNet->pstOutImgArray[i].uiImgID);
            if (!found) TQLOG("The Net Output Image's buffer do not in the pond!\n");
        }
    }
    // The counter stops at the i32 maximum. Zero means that buffers are still to be bound, so it
    // must not wrap around.
    if (pstNet->iForwardCnt < 0x7FFFFFFF) pstNet->iForwardCnt++;
    return 0;
}

// Runs the layers in order, each as a set step followed by its kernel, then copies the outputs
// out. The first error ends the forward with that layer's code. Binding happens while iForwardCnt
// is 0, and the counter moves when the copy-out succeeds, so a failed first forward is bound again
// on the next call.
i32 tqNetForward(i32 iInpImgNum, TQNETIMG* astInpImg, i32 iLayerArg, TQNNNET* pstNet,
                 i32 iOutImgNum, TQNETIMG* astOutImg) {
    if (!pstNet || !astInpImg || !astOutImg) return TQ_ERR_NULL;
    if (pstNet->iLayerNum < 1) return 0;
    if (pstNet->pstLayerUnitHead[0].enLayerType != TQ_LAYER_BASE + TQK_INPIMG)
        return TQ_ERR_FIRST_LAYER;
    // The input names are looked up in a table of the network's own size.
    if (iInpImgNum != pstNet->iInpImgNum || iOutImgNum < 1 || iOutImgNum > TQ_MAX_IMG_NUM)
        return TQ_ERR_MODEL;
    for (i32 k = 0; k < pstNet->iLayerNum; ++k) {
        TQLAYERUNIT* u = &pstNet->pstLayerUnitHead[k];
        const TqKindInfo* info = tqKindInfo(u->enLayerType);
        i32 res;
        // A kind without a kernel is discovered here, after the earlier layers have already run.
        if (!info || !u->pfnLayerExe) {
            TQLOG("Error: Unsupported Layer:%d \n", u->enLayerType);
            res = TQ_ERR_NO_OP;
        } else {
            res = setStep(pstNet, u, iLayerArg, iInpImgNum, astInpImg);
            // The message is null for a kind that has none, so it is tested before being used as a
            // format string.
            if (res != 0 && info->szPreExeErr) TQLOG(info->szPreExeErr, res);
        }
        if (res != 0) {
            TQLOG("Before the Layer ERR: %d %d @@@ %d \n", u->iLayerIdx - 0x505000,
                  u->enLayerType & 0xFF, res);
            return res;
        }
        // The kernel receives the parameter record and nothing else, so whatever it needs from the
        // unit or the caller must have been stored there by setStep.
        res = u->pfnLayerExe(u->pvdLayerParam);
        if (res != 0) {
            TQLOG("Layer ERR: %d %d ### %x \n", u->iLayerIdx - 0x505000, u->enLayerType & 0xFF,
                  res);
            return res;
        }
        // Must follow the kernel, since it may release the buffers that the kernel has just read.
        if (pstNet->iForwardCnt == 0) handResults(pstNet, u, k);
    }
    i32 res = tqGetTheNetOutImgData(iOutImgNum, astOutImg, pstNet);
    if (res != 0) {
        TQLOG("tqGetTheNetOutImgData Err: %x \n", res);
        return res;
    }
    return 0;
}
