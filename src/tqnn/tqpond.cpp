// Feature-map pond: planning of the maps into a few aligned buffers.
#include "tqnn/tqnn_types.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "numeric.h"

namespace {

// Decides which memory the feature maps of a network live in, then allocates it.
// tqCreateFeaturMapPond runs planAll, which walks the layers in order: inputs take over the plan
// of their producer, outputs are placed on nodes, and nodes whose maps are no longer read become
// free for later maps. Nodes live only while the pond is being created; makeBuffers turns each one
// into a 16-byte aligned buffer stored in the network. What lasts is the node number packed into
// uiImgID, which tqPickImgFromPond matches against iBufIdx, so the pond has to be created before
// buffers are picked.
const i64 kMaxBufBytes = i64(1) << 28;
// Both caps are checked in makeBuffers before anything is allocated. The cap of 2^28 bytes per
// buffer also keeps each size within the i32 cast for iBufSize.
const i64 kMaxPondBytes = i64(1) << 30;

// One future buffer. Its sizes are those of the map it was created for and stay unchanged when a
// smaller map reuses it, so they always tell the real capacity.
struct TQIMGNODE {
    i32 iInUse;
    i32 iDims;
    // Counts from 1, so node number 0 in an image ID matches no buffer.
    i32 iBufIdx;
    i32 iImgChnl, iImgHgt, iImgWth;
    i32 iImgPitch;
    TQIMGNODE* pstNext;
};

// The per-map tables are indexed by tqMapNum with no range check, so they need an entry for each
// value of the 12-bit map number.
enum { MAP_NUMS = 1 << 12 };

// State of one planning run. The list is kept in creation order and nodes are only appended, so a
// node number stays valid until the run ends.
struct Plan {
    TQNNNET* net;
    TQIMGNODE* head;
    TQIMGNODE* tail;
    i32 iLastIdx;
    i32 iNodeNum;
    // Filled for the whole network before planning starts, because a node may be released only
    // when no later layer needs it.
    i32* aiLastRead;            // per map number: the last layer that reads it, or -1
    // Points into the layers' own output tensors and owns nothing; null means that no layer
    // planned so far wrote the map.
    const TQTENSOR** apstProd;  // per map number: the latest output that wrote it
};

// Replaces bits 12 to 19 and keeps the map number below them and the mark above. For example, ID
// 0x700005 with node 3 becomes 0x703005. The number is not masked, so one above 255 would spill
// into the mark.
void setNodeNum(TQTENSOR* t, i32 num) {
    t->uiImgID = (t->uiImgID & 0xFFFu) | (u32(num) << 12) | (t->uiImgID & 0xF00000u);
}

TQIMGNODE* findNode(Plan* p, i32 num) {
    for (TQIMGNODE* n = p->head; n; n = n->pstNext)
        if (n->iBufIdx == num) return n;
    return nullptr;
}

// Appends a node that is already in use and sized after the tensor. The tensor's pitch must be set
// beforehand, since it is copied here and later decides whether another map fits.
i32 newNode(Plan* p, const TQTENSOR* t, TQIMGNODE** out) {
    if (p->iNodeNum >= TQ_MAX_NODES) {
        TQLOG("Too Many Image In Pond , Pond Is Out!!!!\n");
        return TQ_ERR_MODEL;
    }
    TQIMGNODE* n = static_cast<TQIMGNODE*>(std::calloc(1, sizeof(TQIMGNODE)));
    if (!n) {
        TQLOG("malloc the new node err: %p \n", static_cast<void*>(n));
        TQLOG("tqAddImgNode Err \n");
        return p->iNodeNum == 1 ? TQ_ERR_OUTPUT : TQ_ERR_MODEL;
    }
    n->iInUse = 1;
    n->iDims = t->iDims;
    n->iBufIdx = p->iLastIdx + 1;
    n->iImgChnl = t->iImgChnl;
    n->iImgHgt = t->iImgHgt;
    n->iImgWth = t->iImgWth;
    n->iImgPitch = t->iImgPitch;
    if (p->tail)
        p->tail->pstNext = n;
    else
        p->head = n;
    p->tail = n;
    p->iLastIdx = n->iBufIdx;
    p->iNodeNum++;
    *out = n;
    return 0;
}

// Gives a map a node, reusing the first free one that is large enough.
i32 addImgNode(Plan* p, TQTENSOR* t) {
    // Capacity is compared as channels times pitch, not by shape. A free node of 64 channels with
    // pitch 3136 holds 200704 floats, so it can take a map of 128 channels with pitch 784, which
    // needs 100352.
    i64 need = i64(t->iImgChnl) * t->iImgPitch;
    // With fewer than two nodes the search is skipped and a new node is made, even if the only one
    // is free.
    if (p->iNodeNum >= 2) {
        for (TQIMGNODE* n = p->head; n; n = n->pstNext)
            if (!n->iInUse && i64(n->iImgChnl) * n->iImgPitch >= need) {
                n->iInUse = 1;
                setNodeNum(t, n->iBufIdx);
                return 0;
            }
    }
    TQIMGNODE* n = nullptr;
    i32 r = newNode(p, t, &n);
    if (r != 0) return r;
    setNodeNum(t, n->iBufIdx);
    return 0;
}

// Height and width are tested first, so the pitch is computed only for sides within the limit.
bool capOk(i64 c, i64 h, i64 w) {
    return h <= TQ_MAX_TENS_FLOATS && w <= TQ_MAX_TENS_FLOATS &&
           c * tqPitchOf(h, w) <= TQ_MAX_TENS_FLOATS;
}

i32 planOut(Plan* p, TQTENSOR* t) {
    // The pitch comes first because addImgNode reads it both to search for a fitting node and to
    // size a new one.
    t->iImgPitch = i32(tqPitchOf(t->iImgHgt, t->iImgWth));
    i32 r = addImgNode(p, t);
    if (r != 0) TQLOG("tqGetImgFromImgNodeList Err: %x \n", r);
    return r;
}

// A scratch map for a bordered copy: planned, then handed back at once.
i32 planBorder(Plan* p, const TQTENSOR* like, i64 h, i64 w, u32* puiID) {
    if (!capOk(like->iImgChnl, h, w)) return TQ_ERR_MODEL;
    // The copy keeps the map number and mark of the model tensor; only the node number in its ID
    // changes. The original tensor is left untouched.
    TQTENSOR b = *like;
    b.iImgHgt = i32(h);
    b.iImgWth = i32(w);
    b.pfImgData = nullptr;
    i32 r = planOut(p, &b);
    if (r != 0) return TQ_ERR_MODEL;
    *puiID = b.uiImgID;
    // Releasing the node at once lets the maps of later layers share it. The caller has planned
    // its output before this and its inputs are still held, so the scratch map cannot land on
    // either of them.
    TQIMGNODE* n = findNode(p, tqNodeNum(b.uiImgID));
    if (n) n->iInUse = 0;
    return 0;
}

// Takes the map and node number from the input, and with them its memory, while the output keeps
// its own mark. Later layers therefore find this output under the input's map number.
void shareIn(TQTENSOR* out, const TQTENSOR* in) {
    out->uiImgID = (in->uiImgID & 0xFFFFFu) | (out->uiImgID & 0xF00000u);
    out->iImgPitch = in->iImgPitch;
}

bool sameSize(const TQTENSOR* a, const TQTENSOR* b) {
    return a->iImgChnl == b->iImgChnl && a->iImgHgt == b->iImgHgt && a->iImgWth == b->iImgWth;
}

// Compares only the first input with the first output; anyInPlace checks all pairs.
bool mapsEqual(const TQLAYERUNIT* u) {
    return tqMapNum(u->pstInpTens[0].uiImgID) == tqMapNum(u->pstOutTens[0].uiImgID);
}

// True when an output carries the map number of one of the layer's inputs.
bool anyInPlace(const TQLAYERUNIT* u) {
    for (i32 o = 0; o < u->iOutTensNum; ++o)
        for (i32 i = 0; i < u->iInpTensNum; ++i)
            if (tqMapNum(u->pstOutTens[o].uiImgID) == tqMapNum(u->pstInpTens[i].uiImgID))
                return true;
    return false;
}

// A null line fails silently, which callers use for cases that have no message.
i32 fail(const char* line) {
    if (line) TQLOG("%s", line);
    return TQ_ERR_MODEL;
}

// BN, ReLU and sigmoid: sizes; 187 either way, 170 in place only.
i32 planActivation(Plan* p, TQLAYERUNIT* u, const char* szSize, const char* szOutPlace,
                   const char* szFramework) {
    TQTENSOR* in = u->pstInpTens;
    TQTENSOR* out = u->pstOutTens;
    if (!sameSize(in, out)) return fail(szSize);
    i32 fw = p->net->iFramework;
    if (fw == 187) {
        // An iOutPlace of 0 means the result overwrites the input. throwInputs relies on the same
        // flag to keep the shared node in use.
        if (u->iOutPlace == 0) {
            shareIn(out, in);
            return 0;
        }
        return planOut(p, out);
    }
    if (fw == 170) {
        if (u->iOutPlace != 0) return fail(szOutPlace);
        shareIn(out, in);
        return 0;
    }
    return fail(szFramework);
}

i32 planInPlace(TQLAYERUNIT* u, const char* szSize, const char* szOutPlace) {
    if (!sameSize(u->pstInpTens, u->pstOutTens)) return fail(szSize);
    if (!mapsEqual(u)) return fail(szOutPlace);
    shareIn(u->pstOutTens, u->pstInpTens);
    return 0;
}

i32 planConv(Plan* p, TQLAYERUNIT* u) {
    TQCONVPARAM* c = static_cast<TQCONVPARAM*>(u->pvdLayerParam);
    TQTENSOR* in = u->pstInpTens;
    TQTENSOR* out = u->pstOutTens;
    if (anyInPlace(u)) return fail("Conv Do Not Support Feature-Map InPlace Err!\n");
    i64 ph = i64(in->iImgHgt) + c->stPad.iPadTop + c->stPad.iPadBottom;
    i64 pw = i64(in->iImgWth) + c->stPad.iPadLeft + c->stPad.iPadRight;
    // A whole-map kernel with a one-dimensional output skips the size check, since its output does
    // not follow the sliding-window formula.
    if (!(c->iWholeKnl == 1 && out->iDims == 1)) {
        // With height 224, padding 1 and 1, kernel 3, dilation 1 and stride 2, ph is 226, nh is
        // 226 - 2 - 1 = 223, and the output must be 223 / 2 + 1 = 112 high.
        i64 nh = ph - i64(c->iDilationHgt) * (c->iKnlHgt - 1) - 1;
        i64 nw = pw - i64(c->iDilationWth) * (c->iKnlWth - 1) - 1;
        // The negative test has to come before the division. Integer division rounds toward zero,
        // so nh = -1 with stride 2 would give 0 + 1 = 1 and accept a kernel larger than the padded
        // map.
        if (nh < 0 || nw < 0 || nh / c->iStrideHgt + 1 != out->iImgHgt ||
            nw / c->iStrideWth + 1 != out->iImgWth)
            return fail("CONV Feature-Map Size Err!\n");
    }
    if (!tqConvShapeServed(c, in, out)) return fail("CONV Shape Not Served Err!\n");
    i32 r = planOut(p, out);
    if (r != 0) return TQ_ERR_MODEL;
    // Zero means no border map, so an ID left from before must not remain when none is planned.
    c->uiBorderImgID = 0;
    // A border map is planned only when padding enlarges both height and width.
    if (ph > in->iImgHgt && pw > in->iImgWth) return planBorder(p, in, ph, pw, &c->uiBorderImgID);
    return 0;
}

i32 planPool(Plan* p, TQLAYERUNIT* u) {
    TQPOOLPARAM* c = static_cast<TQPOOLPARAM*>(u->pvdLayerParam);
    TQTENSOR* in = u->pstInpTens;
    TQTENSOR* out = u->pstOutTens;
    if (anyInPlace(u)) return fail("Pool Do Not Support Feature-Map InPlace Err!\n");
    c->uiBorderImgID = 0;
    // Global pooling has no sliding window to check and needs no border, so only the output is
    // planned.
    if (c->iGlobalPool == 1) return planOut(p, out);
    const TQPAD* pad = &c->stPoolPad;
    i64 ph = i64(in->iImgHgt) + pad->iPadTop + pad->iPadBottom;
    i64 pw = i64(in->iImgWth) + pad->iPadLeft + pad->iPadRight;
    i64 eh, ew;
    i32 fw = p->net->iFramework;
    if (fw == 170 || fw == 17) {
        // Framework 170 rounds up and 17 rounds down. A padded height of 7 with kernel 2 and
        // stride 2 gives 2.5, hence 3 + 1 = 4 rows for 170 and 2 + 1 = 3 rows for 17.
        float dh = float(ph - c->iKernelHgt) / float(c->iStrideHgt);
        float dw = float(pw - c->iKernelWth) / float(c->iStrideWth);
        eh = pln::cvtF32ToI64(fw == 170 ? std::ceil(dh) : std::floor(dh)) + 1;
        ew = pln::cvtF32ToI64(fw == 170 ? std::ceil(dw) : std::floor(dw)) + 1;
    } else if (fw == 187) {
        // For 187 the output size stored in the layer is taken as it is, so the comparison below
        // cannot fail.
        eh = out->iImgHgt;
        ew = out->iImgWth;
    } else {
        TQLOG("ERROR: Training Frame Only Support (Caffe, Tensorflow, Pytorch, Maxnet) .\n");
        return 36;
    }
    if (eh != out->iImgHgt || ew != out->iImgWth) {
        TQLOG(
            "POOL Feature-Map Size Err! %d %d %d %d %d %d Pad:%d %d %d %d Knl:%d %d Std: %d "
            "%d \n",
            in->iImgHgt, in->iImgWth, out->iImgHgt, out->iImgWth, i32(eh), i32(ew), pad->iPadTop,
            pad->iPadBottom, pad->iPadLeft, pad->iPadRight, c->iKernelWth, c->iKernelHgt,
            c->iStrideHgt, c->iStrideWth);
        return TQ_ERR_MODEL;
    }
    i32 r = planOut(p, out);
    if (r != 0) return r;
    // The extent that the windows really cover, which can exceed the padded input when the output
    // size was rounded up. In the example of height 7, 4 output rows reach 2 + 3 * 2 = 8, so the
    // border needs 8 rows; 3 rows reach only 6, and the padded height 7 is used instead.
    i64 bh = i64(c->iKernelHgt) + i64(out->iImgHgt - 1) * c->iStrideHgt;
    i64 bw = i64(c->iKernelWth) + i64(out->iImgWth - 1) * c->iStrideWth;
    if (bh < ph) bh = ph;
    if (bw < pw) bw = pw;
    if (bh > in->iImgHgt && bw > in->iImgWth) return planBorder(p, in, bh, bw, &c->uiBorderImgID);
    return 0;
}

i32 planDeconv(Plan* p, TQLAYERUNIT* u) {
    TQDECONVPARAM* c = static_cast<TQDECONVPARAM*>(u->pvdLayerParam);
    TQTENSOR* in = u->pstInpTens;
    TQTENSOR* out = u->pstOutTens;
    if (anyInPlace(u)) return fail(nullptr);
    // Size of the result before cropping. An input height of 4 with stride 2, kernel 4 and
    // dilation 1 gives 3 + 6 + 1 = 10.
    i64 fh = i64(c->iDilationHgt) * (c->iKnlHgt - 1) + i64(in->iImgHgt - 1) * c->iStrideHgt + 1;
    i64 fw = i64(c->iDilationWth) * (c->iKnlWth - 1) + i64(in->iImgWth - 1) * c->iStrideWth + 1;
    c->uiBorderImgID = 0;
    if (out->iImgHgt == fh && out->iImgWth == fw) return planOut(p, out);
    // An output larger than the full size in either direction cannot be cropped from it.
    if (out->iImgHgt > fh || out->iImgWth > fw) return fail("DECONV Feature-Map Size Err!\n");
    i32 r = planOut(p, out);
    if (r != 0) return TQ_ERR_MODEL;
    // The scratch map holds the full-size result, which is modelled on the output rather than the
    // input because it has the output's channels. For an output 8 high and a full height of 10, it
    // is 10 high.
    return planBorder(p, out, fh, fw, &c->uiBorderImgID);
}

// Each output stays in use while the next is placed, so the outputs of one layer get different
// nodes.
i32 planOutOfPlace(Plan* p, TQLAYERUNIT* u, const char* szInPlace) {
    if (anyInPlace(u)) return fail(szInPlace);
    for (i32 o = 0; o < u->iOutTensNum; ++o) {
        i32 r = planOut(p, &u->pstOutTens[o]);
        if (r != 0) return r;
    }
    return 0;
}

// The planning rule of one layer's kind.
i32 planLayer(Plan* p, TQLAYERUNIT* u, i32 k) {
    TQTENSOR* in = u->pstInpTens;
    TQTENSOR* out = u->pstOutTens;
    switch (u->enLayerType - TQ_LAYER_BASE) {
    case TQK_INPIMG:
        if (k == 0) {
            out->iImgPitch = i32(tqPitchOf(out->iImgHgt, out->iImgWth));
            TQIMGNODE* n = nullptr;
            i32 r = newNode(p, out, &n);
            if (r != 0) return r;
            setNodeNum(out, n->iBufIdx);
            return 0;
        }
        return planOut(p, out);
    case TQK_BN:
        return planActivation(p, u, "BN Feature-Map Size Err!\n",
                              "BN Do Not Support Feature-Map OutPlace Err!\n",
                              "BN framework not support yet Err!\n");
    case TQK_RELU:
        return planActivation(p, u, "Relu Feature-Map Size Err!\n", nullptr,
                              "RELU framework not support yet Err!\n");
    case TQK_SIGMOID:
        return planActivation(p, u, "Sigmoid Feature-Map Size Err!\n", nullptr,
                              "Sigmoid framwork not support yet Err!\n");
    case TQK_DROPOUT:
        return planInPlace(u, "DropOut Feature-Map Size Err!\n",
                           "DropOut Do Not Support Feature-Map OutPlace Err!\n");
    case TQK_SOFTMAX: return planInPlace(u, "SOFT Feature-Map Size Err!\n", nullptr);
    case TQK_SCALE:
        return planInPlace(u, "Scale Feature-Map Size Err!\n",
                           "Scale Do Not Support Feature-Map OutPlace Err!\n");
    case TQK_LRN: return planInPlace(u, nullptr, "Lrn Do Not Support Feature-Map OutPlace Err!\n");
    case TQK_ELTWISE:
        // Only the first input is compared with the output.
        if (!sameSize(&in[0], out)) return fail("ELT Feature-Map Size Err!\n");
        return planOutOfPlace(p, u, "Elt Do Not Support Feature-Map InPlace Err!\n");
    case TQK_FC:
        if (anyInPlace(u)) return fail("FC Do Not Support Feature-Map InPlace Err!\n");
        if (out->iDims != 1) {
            TQLOG("FC Out-Img Dim ERR: C:%d H:%d W:%d", out->iImgChnl, out->iImgHgt, out->iImgWth);
            return TQ_ERR_MODEL;
        }
        return planOut(p, out);
    case TQK_CONV: return planConv(p, u);
    case TQK_POOL: return planPool(p, u);
    case TQK_DECONV: return planDeconv(p, u);
    case TQK_CONCAT: return planOutOfPlace(p, u, "Conc Do Not Support Feature-Map InPlace Err!\n");
    case TQK_ROIPOOL:
        return planOutOfPlace(p, u, "RoiPool Do Not Support Feature-Map InPlace Err!\n");
    case TQK_NORMALIZE:
        return planOutOfPlace(p, u, "Normalize Do Not Support Feature-Map InPlace Err!\n");
    case TQK_FLATTEN:
        return planOutOfPlace(p, u, "Flatten Do Not Support Feature-Map InPlace Err!\n");
    case TQK_DETOUT:
        return planOutOfPlace(p, u, "DetectionOutput Do Not Support Feature-Map InPlace Err!\n");
    case TQK_RESHAPE:
        return planOutOfPlace(p, u, "Reshape Do Not Support Feature-Map InPlace Err!\n");
    case TQK_PRIORBOX:
        return planOutOfPlace(p, u, "PriorBox Do Not Support Feature-Map InPlace Err!\n");
    case TQK_SHUFFLE:
        return planOutOfPlace(p, u, "ShuffleChannel Do Not Support Feature-Map InPlace Err!\n");
    case TQK_PERMUTE:
        return planOutOfPlace(p, u, "Permute Do Not Support Feature-Map InPlace Err!\n");
    case TQK_PROPOSAL:
        return planOutOfPlace(p, u, "Proposal Do Not Support Feature-Map InPlace Err!\n");
    case TQK_UPSAMPLE:
        return planOutOfPlace(p, u, "UpSample Do Not Support Feature-Map InPlace Err!\n");
    case TQK_RESIZE:
        return planOutOfPlace(p, u, "Resize Bilinear Do Not Support Feature-Map InPlace Err!\n");
    case TQK_SLICE: return planOutOfPlace(p, u, "Slice Do Not Support Feature-Map InPlace Err!\n");
    }
    return TQ_ERR_MODEL;
}

// Gives back the nodes of layer k's inputs that no later layer reads.
i32 throwInputs(Plan* p, const TQLAYERUNIT* u, i32 k) {
    const TQNNNET* net = p->net;
    if (k == 0) return 0;
    for (i32 i = 0; i < u->iInpTensNum; ++i) {
        const TQTENSOR* t = &u->pstInpTens[i];
        if (k != net->iLayerNum - 1 && p->aiLastRead[tqMapNum(t->uiImgID)] > k) continue;
        // A map marked 7 is a result of the network and has to survive the whole run, so its node
        // is never offered for reuse.
        if (tqNetMark(t->uiImgID) == 7) {
            TQLOG("This Image Is The Output Image Of Net! %x \n", t->uiImgID);
            continue;
        }
        // A layer that works in place has its output on the same node, so releasing it would let
        // another map overwrite that output.
        if (u->iOutPlace != 1 || p->iNodeNum == 0) continue;
        TQIMGNODE* n = findNode(p, tqNodeNum(t->uiImgID));
        if (!n) {
            if (p->iNodeNum == 1)
                TQLOG("Throw Img Err: %d  %d \n", tqNodeNum(t->uiImgID), p->head->iBufIdx);
            else
                TQLOG("Throw Img To Pond Err: %d \n", tqNodeNum(t->uiImgID));
            TQLOG("tqThrowImgToImgList Err: %x \n", TQ_ERR_NODE);
            TQLOG("tqUpdateLatterLayeInpImgDim Err: %x \n", TQ_ERR_NODE);
            return TQ_ERR_NODE;
        }
        // Two inputs naming the same map simply clear the flag twice.
        n->iInUse = 0;
    }
    return 0;
}

void takePlan(TQTENSOR* r, const TQTENSOR* t) {
    r->iDims = t->iDims;
    r->uiImgID = t->uiImgID;
    r->iImgPitch = t->iImgPitch;
}

// Gives layer k's inputs the plans of the latest earlier outputs of their
// maps. A reader whose shape differs from that output is unplanned: it keeps
// the plan of the latest earlier output of its shape, if any, and fails.
const TQTENSOR* takePlans(Plan* p, TQLAYERUNIT* u, i32 k) {
    for (i32 i = 0; i < u->iInpTensNum; ++i) {
        TQTENSOR* r = &u->pstInpTens[i];
        const TQTENSOR* t = p->apstProd[tqMapNum(r->uiImgID)];
        if (t && sameSize(r, t)) {
            takePlan(r, t);
            continue;
        }
        if (t) {
            bool found = false;
            // Searches backwards through layers and outputs, so the first hit is the most recent
            // one. The input is still reported as unplanned afterwards.
            for (i32 j = k - 1; j >= 0 && !found; --j) {
                const TQLAYERUNIT* v = &p->net->pstLayerUnitHead[j];
                for (i32 o = v->iOutTensNum - 1; o >= 0 && !found; --o) {
                    const TQTENSOR* w = &v->pstOutTens[o];
                    if (tqMapNum(w->uiImgID) == tqMapNum(r->uiImgID) && sameSize(r, w)) {
                        takePlan(r, w);
                        found = true;
                    }
                }
            }
        }
        return r;
    }
    return nullptr;
}

// Records copies, so the plan in the tensor must be final by now. Each matching output takes its
// own slot: a named map written by two marked outputs counts twice toward iOutImgNum.
i32 registerOutputs(TQNNNET* net, const TQLAYERUNIT* u) {
    for (i32 o = 0; o < u->iOutTensNum; ++o) {
        const TQTENSOR* t = &u->pstOutTens[o];
        if (tqNetMark(t->uiImgID) != 7) continue;
        bool named = false;
        for (i32 i = 0; i < net->iOutImgNum && !named; ++i)
            named = tqMapNum(net->pstOutNameIdTab[i].uiImgID) == tqMapNum(t->uiImgID);
        // The mark alone is not enough; the map must also be listed in the output name table.
        if (!named) continue;
        if (net->iOutImgMet >= net->iOutImgNum) {
            TQLOG("Too Many Net Output Image! \n");
            TQLOG("tqUpdateLatterLayeInpImgDim Err: %x \n", TQ_ERR_MODEL);
            return TQ_ERR_MODEL;
        }
        net->pstOutImgArray[net->iOutImgMet] = *t;
        // No buffer is attached during planning, so the recorded copy starts without data.
        net->pstOutImgArray[net->iOutImgMet].pfImgData = nullptr;
        net->iOutImgMet++;
    }
    return 0;
}

i32 planAll(Plan* p) {
    TQNNNET* net = p->net;
    if (net->iLayerNum < 1 || net->pstLayerUnitHead[0].enLayerType != TQ_LAYER_BASE + TQK_INPIMG) {
        TQLOG("tqSetLayerOutFeatureMapInfo Err: %x \n", TQ_ERR_FIRST_LAYER);
        return TQ_ERR_FIRST_LAYER;
    }
    // The layers are visited in rising order, so the last assignment left in each entry is the
    // latest reader, and -1 remains for maps nobody reads.
    for (i32 m = 0; m < MAP_NUMS; ++m) p->aiLastRead[m] = -1;
    for (i32 k = 0; k < net->iLayerNum; ++k) {
        const TQLAYERUNIT* u = &net->pstLayerUnitHead[k];
        for (i32 i = 0; i < u->iInpTensNum; ++i)
            p->aiLastRead[tqMapNum(u->pstInpTens[i].uiImgID)] = k;
    }
    for (i32 k = 0; k < net->iLayerNum; ++k) {
        TQLAYERUNIT* u = &net->pstLayerUnitHead[k];
        if (p->iNodeNum > TQ_MAX_NODES) {
            TQLOG("Too Many Image In Pond , Pond Is Out!!!!\n");
            return TQ_ERR_MODEL;
        }
        const TqKindInfo* info = tqKindInfo(u->enLayerType);
        if (!info) {
            TQLOG("tqSetLayerOutFeatureMapInfo Err: %x \n", TQ_ERR_MODEL);
            return TQ_ERR_MODEL;
        }
        // The order of the steps in this loop matters: inputs receive their plans, outputs are
        // placed, and only then are inputs released.
        if (const TQTENSOR* r = takePlans(p, u, k)) {
            TQLOG("Layer Input Not Produced Err: %d %x \n", k, r->uiImgID);
            TQLOG("tqSetLayerOutFeatureMapInfo Err: %x \n", TQ_ERR_MODEL);
            return TQ_ERR_MODEL;
        }
        i32 r = planLayer(p, u, k);
        if (r != 0) {
            if (info->szSetOutErr) TQLOG(info->szSetOutErr, r);
            TQLOG("tqSetLayerOutFeatureMapInfo Err: %x \n", r);
            return r;
        }
        if ((r = throwInputs(p, u, k)) != 0) return r;
        // Recorded after planning, so that a layer writing the map it reads still finds the
        // earlier producer, and so that an in-place output is filed under the number it took from
        // its input.
        for (i32 o = 0; o < u->iOutTensNum; ++o)
            p->apstProd[tqMapNum(u->pstOutTens[o].uiImgID)] = &u->pstOutTens[o];
        if ((r = registerOutputs(net, u)) != 0) return r;
    }
    return 0;
}

// Expects iPondBufNum to be 0 on entry, since it is the index of the next free entry in a table
// with room for just iNodeNum buffers.
i32 makeBuffers(Plan* p) {
    TQNNNET* net = p->net;
    if (p->iNodeNum == 0) {
        TQLOG("Img Pond Is %d \n", 0);
        return 0;
    }
    i64 total = 0;
    for (TQIMGNODE* n = p->head; n; n = n->pstNext) {
        // The width is rounded up to a multiple of 4 floats. A map of 3 channels, height 5 and
        // width 6 takes 5 * 8 * 3 * 4 = 480 bytes. tqPickImgFromPond asks by pitch, so this size
        // must not fall below pitch * channels * 4.
        i64 bytes = i64(n->iImgHgt) * ((i64(n->iImgWth) + 3) / 4 * 4) * n->iImgChnl * 4;
        total += bytes;
        if (bytes > kMaxBufBytes || total > kMaxPondBytes) {
            TQLOG("Img Pond %d %d \n", p->iNodeNum, 0);
            TQLOG("tqUpdateLatterLayeInpImgDim Err: %x \n", TQ_ERR_MODEL);
            return TQ_ERR_MODEL;
        }
    }
    net->pstPondBuf = static_cast<TQPONDBUF*>(std::calloc(size_t(p->iNodeNum), sizeof(TQPONDBUF)));
    if (!net->pstPondBuf) {
        TQLOG("Img Pond %d %d \n", p->iNodeNum, 0);
        TQLOG("tqUpdateLatterLayeInpImgDim Err: %x \n", TQ_ERR_NOMEM);
        return TQ_ERR_NOMEM;
    }
    for (TQIMGNODE* n = p->head; n; n = n->pstNext) {
        i64 bytes = i64(n->iImgHgt) * ((i64(n->iImgWth) + 3) / 4 * 4) * n->iImgChnl * 4;
        void* buf = tqFastMalloc_Align16Byte(size_t(bytes));
        if (!buf) {
            TQLOG("tqFastMalloc_Align16Byte Err: %p \n", buf);
            TQLOG("tqUpdateLatterLayeInpImgDim Err: %x \n", TQ_ERR_NOMEM);
            return TQ_ERR_NOMEM;
        }
        // The count rises only once a buffer has been obtained, so after a failure it covers
        // exactly the filled entries. Those stay attached to the network and are not freed here.
        TQPONDBUF* b = &net->pstPondBuf[net->iPondBufNum++];
        b->iAlign = 16;
        b->iBufIdx = n->iBufIdx;
        b->iBufSize = i32(bytes);
        b->iInUse = 0;
        b->pvdBuf = buf;
    }
    return 0;
}

}  // namespace

void* tqFastMalloc_Align16Byte(size_t n) {
    // Without this test, adding the 24 extra bytes could wrap around and yield a block far too
    // small.
    if (n > SIZE_MAX - 24) return nullptr;
    u8* raw = static_cast<u8*>(std::malloc(n + 24));
    if (!raw) return nullptr;
    // Moves up to the next 16-byte boundary, leaving room below it for the original pointer. With
    // 8-byte aligned blocks, raw 0x1000 and raw 0x1008 both give 0x1010, with the slot at 0x1008.
    // The shift is at most 16 bytes, so n bytes still fit.
    uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + 16) & ~uintptr_t(15);
    void** slot = reinterpret_cast<void**>(a - 8);
    *slot = raw;
    return reinterpret_cast<void*>(a);
}

// Accepts null or a pointer returned by tqFastMalloc_Align16Byte; for others the word 8 bytes
// below is not the start of a block.
void tqFastFree_Align16Byte(void* p) {
    if (!p) return;
    void* raw = *reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(p) - 8);
    std::free(raw);
}

i32 tqCreateFeaturMapPond(TQNNNET* pstNet) {
    Plan p = {pstNet, nullptr, nullptr, 0, 0, nullptr, nullptr};
    p.aiLastRead = static_cast<i32*>(std::malloc(MAP_NUMS * sizeof(i32)));
    // An array of pointers, one per map.
    p.apstProd = static_cast<const TQTENSOR**>(
        std::calloc(MAP_NUMS, sizeof(TQTENSOR*)));  // NOLINT(bugprone-sizeof-expression)
    // If either table could not be allocated, planning is skipped; freeing the null one below does
    // nothing.
    i32 r = p.aiLastRead && p.apstProd ? planAll(&p) : TQ_ERR_NOMEM;
    std::free(p.aiLastRead);
    std::free(p.apstProd);
    // Only the node list is needed from here on, so the tables are already gone. The list is freed
    // below on success and failure alike.
    if (r == 0) r = makeBuffers(&p);
    if (!p.head) TQLOG("Img Node List Is Null Err!!!\n");
    while (p.head) {
        TQIMGNODE* n = p.head->pstNext;
        std::free(p.head);
        p.head = n;
    }
    return r;
}

// Attaches a buffer to the tensor without allocating; the pond keeps ownership. The pitch and
// channels must be set, as they give the bytes needed.
i32 tqPickImgFromPond(TQNNNET* pstNet, TQTENSOR* pstImg) {
    i64 need = i64(pstImg->iImgPitch) * pstImg->iImgChnl * 4;
    if (pstImg->uiImgID != 0) {
        i32 num = tqNodeNum(pstImg->uiImgID);
        for (i32 i = 0; i < pstNet->iPondBufNum; ++i) {
            TQPONDBUF* b = &pstNet->pstPondBuf[i];
            // A planned map takes its buffer even if it is already in use, because the plan
            // deliberately puts several maps on one node.
            if (b->iBufIdx == num && b->iBufSize >= need) {
                pstImg->pfImgData = static_cast<float*>(b->pvdBuf);
                b->iInUse = 1;
                return 0;
            }
        }
        TQLOG("Pick Img Buffer Err: %x \n", pstImg->uiImgID);
        return TQ_ERR_POND;
    }
    TQPONDBUF* best = nullptr;
    for (i32 i = 0; i < pstNet->iPondBufNum; ++i) {
        TQPONDBUF* b = &pstNet->pstPondBuf[i];
        // An image without an ID gets the smallest free buffer that fits, which spares the large
        // ones. With free buffers of 400, 960 and 640 bytes and a need of 500, the one of 640 is
        // chosen; among equal sizes the first wins.
        if (!b->iInUse && b->iBufSize >= need && (!best || b->iBufSize < best->iBufSize)) best = b;
    }
    if (!best) {
        TQLOG("Pick Img Buffer Err: %d %d  %p \n", pstNet->iPondBufNum, pstNet->iPondBufNum,
              static_cast<void*>(pstImg->pfImgData));
        return TQ_ERR_POND;
    }
    pstImg->pfImgData = static_cast<float*>(best->pvdBuf);
    best->iInUse = 1;
    return 0;
}
