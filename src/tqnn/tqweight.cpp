// Weight blob: each layer's section checked against the description and
// copied into the network's weight buffer.
#include "tqnn/tqnn_types.h"

#include <cstdlib>
#include <cstring>

namespace {

// Compared with the flag word as readU32 copied it, so in the host's byte order.
const u32 kHalfFlag = 0x01306B47u;

// A reader over the blob's known length. With a null weight base it only
// checks and counts, so the buffer can be sized exactly before the copy.
struct Rd {
    const u8* p;
    i64 len;
    // Byte offset of the next unread word; the read functions keep it between 0 and len.
    i64 pos;
    float* base;  // weight buffer, or null while counting
    // Advances in both passes: after counting it is the buffer size in floats, and while copying
    // it is the next free slot.
    i64 written;  // floats written at base + written
};

bool readU32(Rd* r, u32* v) {
    // Comparing the bytes left, rather than pos + 4 with len, keeps the test free of overflow.
    if (r->len - r->pos < 4) return false;
    // memcpy because the blob's address need not be aligned for a u32.
    std::memcpy(v, r->p + r->pos, 4);
    r->pos += 4;
    return true;
}

// A word with its top bit set becomes a negative count: 0xFFFFFFFF gives -1, which readFloats
// refuses.
bool readCount(Rd* r, i32* n) {
    u32 v;
    if (!readU32(r, &v)) return false;
    *n = i32(v);
    return true;
}

// Copies n floats from the blob into the weight buffer; *dst points at them.
bool readFloats(Rd* r, i64 n, float** dst) {
    // Dividing the bytes left avoids multiplying an unchecked n. With 10 bytes left, 10 / 4 = 2,
    // so n = 2 passes and n = 3 fails before anything moves.
    if (n < 0 || (r->len - r->pos) / 4 < n) return false;
    // While counting, *dst keeps what the caller put in it, so callers start from null. A section
    // of no floats yields a null pointer.
    if (r->base) {
        if (n) std::memcpy(r->base + r->written, r->p + r->pos, size_t(n) * 4);
        *dst = n ? r->base + r->written : nullptr;
    }
    r->pos += 4 * n;
    r->written += n;
    return true;
}

// Copies n floats from the caller's memory.
void copyCaller(Rd* r, const float* src, i64 n, float** dst) {
    if (r->base) {
        std::memcpy(r->base + r->written, src, size_t(n) * 4);
        *dst = r->base + r->written;
    }
    // Only written moves, not pos: these floats need room in the buffer but take no bytes of the
    // blob.
    r->written += n;
}

bool readVector(Rd* r, i32 n, TQVECTOR* v) {
    float* p = nullptr;
    if (!readFloats(r, n, &p)) return false;
    // The record changes only while copying. Several layer kinds take their expected count from
    // this same iVectLenth, so the counting pass has to leave it as the description set it.
    if (r->base) {
        v->iVectLenth = n;
        v->pfVectData = p;
    }
    return true;
}

// Widening the first factor makes the whole product 64-bit: 2048 x 1024 x 1024 is 2147483648, one
// more than an i32 holds.
i64 chw(const TQTENSOR* t) { return i64(t->iImgChnl) * t->iImgHgt * t->iImgWth; }

// a x b x c, false when the product passes 64 bits.
bool mulCount(i64 a, i64 b, i64 c, i64* out) {
    // After a false return *out holds a wrapped product, so callers must test the result before
    // they use it.
    return !__builtin_mul_overflow(a, b, out) && !__builtin_mul_overflow(*out, c, out);
}

// A count for a log line: values past the i32 range print as its limit.
i32 logCount(i64 v) {
    // For instance, 3000000000 prints as 2147483647.
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : (v < -0x7FFFFFFF ? -0x7FFFFFFF : i32(v));
}

// The flag word of Conv, FC and Deconv: 0 means float weights follow.
bool readFlag(Rd* r, u32* flag, bool bConv) {
    if (!readU32(r, flag)) return false;
    if (*flag == 0) return true;
    if (*flag == kHalfFlag) {
        TQLOG("half-precision weight data \n");
    } else {
        // Prints the sum of the word's four bytes, so 0x01020304 would show 1 + 2 + 3 + 4 = 10.
        if (bConv)
            TQLOG("iflag: %d ", i32((*flag & 0xFF) + ((*flag >> 8) & 0xFF) +
                                    ((*flag >> 16) & 0xFF) + (*flag >> 24)));
        TQLOG("quantized weight data \n");
    }
    return true;
}

// A counted section whose count must equal want; true when it fails, with
// *bShort telling a blob that ends too soon from a count that differs.
bool readChecked(Rd* r, i64 want, TQVECTOR* v, i32* n, bool* bShort) {
    *bShort = false;
    // If this read fails *n is not set, so callers look at *bShort before they log the count.
    if (!readCount(r, n)) {
        *bShort = true;
        return true;
    }
    // Compared before any float is read, so a mismatch leaves pos just after the count word and
    // the record untouched.
    if (*n != want) return true;
    if (!readVector(r, *n, v)) {
        *bShort = true;
        return true;
    }
    return false;
}

const TQINPIMGINF* findInpInf(const TQLAYERUNIT* u, i32 iInpImgNum, const TQINPIMGINF* inf,
                              const TQNNNET* net) {
    // Each entry's name is looked up as an image ID in the net's name table and compared with the
    // mapped ID of the unit's first output. The first match wins.
    for (i32 i = 0; i < iInpImgNum; ++i)
        if (tqGetImgIDByName(inf[i].szImgName, iInpImgNum, net->pstInpNameIdTab) ==
            tqMapNum(u->pstOutTens[0].uiImgID))
            return &inf[i];
    return nullptr;
}

// Expects a reader named r in scope and returns from the enclosing function. The do/while form
// makes it one statement, so it can follow an unbraced if.
#define SHORT_BLOB() \
    do { \
        TQLOG("Weight Blob Length Err: %d %d \n", i32(r->pos), i32(r->len)); \
        return TQ_ERR_WEIGHT; \
    } while (0)

// Handles one unit's section and returns 0 or an error code. It runs twice over the same blob, so
// both passes must take the same branches and read the same counts; otherwise the size found by
// the first would not fit the second. A kind without a case here takes no bytes.
i32 setParam(TQLAYERUNIT* u, Rd* r, i32 iInpImgNum, const TQINPIMGINF* pstInpImgInf,
             const TQNNNET* net) {
    const TQTENSOR* in = u->pstInpTens;
    const TQTENSOR* out = u->pstOutTens;
    void* rec = u->pvdLayerParam;
    bool bShort;
    i32 n;
    u32 flag;
    switch (u->enLayerType - TQ_LAYER_BASE) {
    case TQK_BN: {
        TQBNPARAM* p = static_cast<TQBNPARAM*>(rec);
        // One-dimensional inputs carry their feature count in the width, others in the channels.
        i32 L = in->iDims == 1 ? in->iImgWth : in->iImgChnl;
        // The blob holds B before A. Both have length L, so swapping the two reads would still
        // pass the checks and load each into the other's place.
        if (readChecked(r, L, &p->stBParam, &n, &bShort)) {
            if (bShort) SHORT_BLOB();
            TQLOG("iABLen: %d, iBParamSize: %d \n", L, n);
            return TQ_ERR_WEIGHT;
        }
        if (readChecked(r, L, &p->stAParam, &n, &bShort)) {
            if (bShort) SHORT_BLOB();
            TQLOG("iABLen: %d, iAParamSize: %d \n", L, n);
            return TQ_ERR_WEIGHT;
        }
        return 0;
    }
    case TQK_CONV: {
        TQCONVPARAM* p = static_cast<TQCONVPARAM*>(rec);
        if (!readFlag(r, &flag, true)) SHORT_BLOB();
        // In this case the output features lie along the width, so the bias is counted by width
        // instead of channels.
        bool bVecOut = p->iWholeKnl == 1 && out->iDims == 1;
        if (flag == 0) {
            if (!readCount(r, &n)) SHORT_BLOB();
            i64 rows, cols, total;
            // The group count divides the rows of an ordinary kernel but the columns of a whole
            // one. With a 3 x 3 kernel, 64 channels in, 128 out and 2 groups, cols starts as 576:
            // the ordinary shape is 64 x 576 and the whole one 128 x 288, both 36864 floats.
            bool ok = mulCount(p->iKnlHgt, in->iImgChnl, p->iKnlWth, &cols);
            if (p->iWholeKnl != 1) {
                rows = out->iImgChnl / p->iGroup;
            } else {
                rows = out->iDims == 1 ? out->iImgWth : out->iImgChnl;
                if (ok) cols /= p->iGroup;
            }
            // After an overflow cols holds a wrapped value, so the log line gets the i32 limit
            // instead.
            if (!ok) cols = 0x7FFFFFFF;
            if (!ok || !mulCount(rows, cols, 1, &total) || total != n) {
                TQLOG("iInpC: %d, iOutC : %d, iKnlH: %d, iKnlW: %d, iGroup: %d  \n", in->iImgChnl,
                      out->iImgChnl, p->iKnlHgt, p->iKnlWth, p->iGroup);
                TQLOG("iKnlMatHgt: %d, iKnlMatWth: %d, iKnlSize: %d \n", logCount(rows),
                      logCount(cols), n);
                return TQ_ERR_WEIGHT;
            }
            // Stays null in the counting pass, which records the shape without data; the copying
            // pass stores the same shape with the pointer.
            float* w = nullptr;
            if (!readFloats(r, n, &w)) SHORT_BLOB();
            p->stKnlMat.iMatHgt = i32(rows);
            p->stKnlMat.iMatWth = i32(cols);
            p->stKnlMat.pfMatData = w;
        }
        if (p->iBiasTerm == 1) {
            i32 want = bVecOut ? out->iImgWth : out->iImgChnl;
            if (readChecked(r, want, &p->stBias, &n, &bShort)) {
                if (bShort) SHORT_BLOB();
                TQLOG("iOutC: %d iBiasSize: %d \n", out->iImgChnl, n);
                return TQ_ERR_WEIGHT;
            }
        }
        return 0;
    }
    case TQK_FC: {
        TQFCPARAM* p = static_cast<TQFCPARAM*>(rec);
        if (!readFlag(r, &flag, false)) SHORT_BLOB();
        if (flag == 0) {
            if (!readCount(r, &n)) SHORT_BLOB();
            i64 total;
            // One row per output value and one column per input value. A 512 x 7 x 7 input has
            // 25088 values, so with 4096 outputs the count must be 102760448.
            if (!mulCount(chw(out), chw(in), 1, &total) || total != n) {
                TQLOG(
                    "iInpChnl: %d, iOutChnl: %d, iOutHgt: %d, iOutWth: %d, iInpHgt: %d, "
                    "iInpWth: %d, iKnlSize: %d \n",
                    in->iImgChnl, out->iImgChnl, out->iImgHgt, out->iImgWth, in->iImgHgt,
                    in->iImgWth, n);
                return TQ_ERR_WEIGHT;
            }
            float* w = nullptr;
            if (!readFloats(r, n, &w)) SHORT_BLOB();
            p->stWeightMat.iMatHgt = i32(chw(out));
            p->stWeightMat.iMatWth = i32(chw(in));
            p->stWeightMat.pfMatData = w;
        }
        if (p->iBiasTerm == 1) {
            // One bias for each output value, so the full output size counts here, not the
            // channels alone.
            if (readChecked(r, chw(out), &p->stBias, &n, &bShort)) {
                if (bShort) SHORT_BLOB();
                TQLOG("iOutChnl: %d, iBiasSize: %d \n", out->iImgChnl, n);
                return TQ_ERR_WEIGHT;
            }
        }
        return 0;
    }
    case TQK_DECONV: {
        TQDECONVPARAM* p = static_cast<TQDECONVPARAM*>(rec);
        if (!readFlag(r, &flag, false)) SHORT_BLOB();
        if (flag == 0) {
            if (!readCount(r, &n)) SHORT_BLOB();
            // Groups divide the columns only: a 4 x 4 kernel with 64 channels in, 32 out and 2
            // groups gives 32 rows of 16 x 64 / 2 = 512, or 16384 floats.
            i64 rows = out->iImgChnl, cols, total;
            bool ok = mulCount(p->iKnlWth, in->iImgChnl, p->iKnlHgt, &cols);
            if (ok) cols /= p->iGroup;
            // total is set only if the first product fitted, so the lines below read it only when
            // ok is true.
            ok = ok && mulCount(rows, cols, 1, &total);
            if (!ok || total != n) {
                TQLOG("iKnlBufWth*iKnlBufHgt: %d, iKnlTtl: %d \n",
                      ok ? logCount(total) : 0x7FFFFFFF, n);
                return TQ_ERR_WEIGHT;
            }
            float* w = nullptr;
            if (!readFloats(r, n, &w)) SHORT_BLOB();
            p->stKnlMat.iMatHgt = i32(rows);
            p->stKnlMat.iMatWth = i32(cols);
            p->stKnlMat.pfMatData = w;
        }
        if (p->iBiasTerm == 1) {
            if (readChecked(r, out->iImgChnl, &p->stBias, &n, &bShort)) {
                if (bShort) SHORT_BLOB();
                TQLOG("iOutChnl: %d, iBiasTtl: %d \n", out->iImgChnl, n);
                return TQ_ERR_WEIGHT;
            }
        }
        return 0;
    }
    case TQK_ELTWISE: {
        TQELTPARAM* p = static_cast<TQELTPARAM*>(rec);
        // Only these three operations have a section in the blob; for the others not even a count
        // word is read.
        if (p->enEltOp != 1 && p->enEltOp != 3 && p->enEltOp != 4) return 0;
        if (!readCount(r, &n)) SHORT_BLOB();
        // Operation 1 takes either no coefficients or one per input tensor. Zero is stored as an
        // empty vector with null data.
        if (p->enEltOp == 1 && n != 0 && n != u->iInpTensNum) {
            TQLOG("iInpImgNum: %d, iCoeffNum: %d \n", u->iInpTensNum, n);
            return TQ_ERR_WEIGHT;
        }
        if (!readVector(r, n, &p->stCoeff)) SHORT_BLOB();
        return 0;
    }
    case TQK_RELU: {
        TQRELUPARAM* p = static_cast<TQRELUPARAM*>(rec);
        // This section has no count word: the length comes from the description and must be 1, the
        // input channels or the input width.
        n = p->stSlope.iVectLenth;
        if (n != 1 && n != in->iImgChnl && n != in->iImgWth) {
            TQLOG("iSlopeLen: %d, iInpChnl: %d \n", n, in->iImgChnl);
            return TQ_ERR_WEIGHT;
        }
        float* w = nullptr;
        if (!readFloats(r, n, &w)) SHORT_BLOB();
        // The length is already in the record, so only the pointer is stored, and only once the
        // buffer exists.
        if (r->base) p->stSlope.pfVectData = w;
        return 0;
    }
    case TQK_SCALE: {
        TQSCALEPARAM* p = static_cast<TQSCALEPARAM*>(rec);
        i32 want = in->iDims == 1 ? in->iImgWth : in->iImgChnl;
        if (readChecked(r, want, &p->stScale, &n, &bShort)) {
            if (bShort) SHORT_BLOB();
            TQLOG("iScaleParam: %d, iInpImgChnl: %d \n", n, want);
            return TQ_ERR_WEIGHT;
        }
        if (p->iBiasTerm == 1) {
            // The bias is sized by the output tensor, the scale above by the input; want is reused
            // so that the log shows the length that was expected.
            want = out->iDims == 1 ? out->iImgWth : out->iImgChnl;
            if (readChecked(r, want, &p->stBias, &n, &bShort)) {
                if (bShort) SHORT_BLOB();
                TQLOG("iOutImgChnl: %d, iBiasParam: %d \n", want, n);
                return TQ_ERR_WEIGHT;
            }
        }
        return 0;
    }
    case TQK_NORMALIZE: {
        TQNORMALIZEPARAM* p = static_cast<TQNORMALIZEPARAM*>(rec);
        // The description gives no expected length, so the blob's own count is taken, limited by
        // the bytes left.
        if (!readCount(r, &n) || !readVector(r, n, &p->stScaleData)) SHORT_BLOB();
        return 0;
    }
    case TQK_UPSAMPLE: {
        TQUPSAMPLEPARAM* p = static_cast<TQUPSAMPLEPARAM*>(rec);
        // Taken before the call because stScale is both the source of the expected length and the
        // destination of the read.
        i32 want = p->stScale.iVectLenth;
        if (readChecked(r, want, &p->stScale, &n, &bShort)) {
            if (bShort) SHORT_BLOB();
            TQLOG(
                "Error: The parameter length of upsample is not match between bin(%d) and "
                "proto(%d).\n",
                n, want);
            return TQ_ERR_WEIGHT;
        }
        return 0;
    }
    case TQK_PRIORBOX: {
        TQPRIORBOXPARAM* p = static_cast<TQPRIORBOXPARAM*>(rec);
        static const char* const kLines[3] = {
            "iMinSizeSize: %d, stMinSizesVec.iVectLenth: %d \n",
            "iMaxSizeSize: %d, stMaxSizesVec.iVectLenth: %d \n",
            "iAspectRateNum: %d, stAspectRatiosVec.iVectLenth: %d \n"};
        TQVECTOR* v[3] = {&p->stMinSizesVec, &p->stMaxSizesVec, &p->stAspectRatiosVec};
        // The blob keeps this order: minimum sizes, maximum sizes, aspect ratios. A vector of
        // length 0 still has its count word, which must be 0.
        for (int i = 0; i < 3; ++i) {
            i32 want = v[i]->iVectLenth;
            if (readChecked(r, want, v[i], &n, &bShort)) {
                if (bShort) SHORT_BLOB();
                TQLOG(kLines[i], n, want);
                return TQ_ERR_WEIGHT;
            }
        }
        return 0;
    }
    case TQK_PROPOSAL: {
        TQPROPOSALPARAM* p = static_cast<TQPROPOSALPARAM*>(rec);
        // The expected lengths are those already in the record. A differing count returns 884,
        // while a blob that ends too soon returns TQ_ERR_WEIGHT.
        if (readChecked(r, p->stRatios.iVectLenth, &p->stRatios, &n, &bShort)) {
            if (bShort) SHORT_BLOB();
            TQLOG("Error: RatiosNum != 3\n");
            return 884;
        }
        if (readChecked(r, p->stScales.iVectLenth, &p->stScales, &n, &bShort)) {
            if (bShort) SHORT_BLOB();
            TQLOG("Error: ScaleNum != 3\n");
            return 884;
        }
        return 0;
    }
    case TQK_INPIMG: {
        TQINPIMGPARAM* p = static_cast<TQINPIMGPARAM*>(rec);
        const TQINPIMGINF* inf = findInpInf(u, iInpImgNum, pstInpImgInf, net);
        if (!inf) {
            TQLOG("No Matched Input Image ID \n");
            return TQ_ERR_MODEL;
        }
        // Mode 0 has one value per channel, mode 1 one per pixel position, others one per element.
        // For 3 x 224 x 224 that is 3, 50176 or 150528 floats, and the caller's arrays must hold
        // that many.
        i64 cnt = p->stNorm.enMeanNormMode == 0   ? out->iImgChnl
                  : p->stNorm.enMeanNormMode == 1 ? i64(out->iImgHgt) * out->iImgWth
                                                  : chw(out);
        if (inf->iMeanFlag == 1) copyCaller(r, inf->pfMean, cnt, &p->stNorm.pfMean);
        if (inf->iNormFlag == 1) copyCaller(r, inf->pfNorm, cnt, &p->stNorm.pfNorm);
        return 0;
    }
    }
    return 0;
}

// One walk over the units; with r->base null it only checks and counts.
i32 walkUnits(TQNNNET* net, Rd* r, i32 iInpImgNum, const TQINPIMGINF* pstInpImgInf) {
    // Sections carry no layer tag, so the order of the units is what ties each one to its bytes.
    for (i32 s = 0; s < net->iLayerNum; ++s) {
        TQLAYERUNIT* u = &net->pstLayerUnitHead[s];
        const TqKindInfo* k = tqKindInfo(u->enLayerType);
        // Types without kind information are passed over and take nothing from the blob.
        if (!k) continue;
        i32 res = setParam(u, r, iInpImgNum, pstInpImgInf, net);
        if (res != 0) {
            TQLOG(k->szParamErr, u->iLayerIdx - 0x505000);
            return res;
        }
    }
    return 0;
}

}  // namespace

// Counts and checks everything first, then allocates once and copies. An error in the first walk
// returns before any allocation. Afterwards the layer records point into pfWeightBuf, so it must
// live as long as they are used, while the blob and the caller's mean and norm arrays are no
// longer referred to.
i32 tqCreateModelParam(const void* pvdModelParam, i32 iModelParamLen, i32 iInpImgNum,
                       const TQINPIMGINF* pstInpImgInf, TQNNNET* pstNet) {
    // A null blob is accepted with length 0, for a network whose layers read no bytes.
    if (iModelParamLen < 0 || (!pvdModelParam && iModelParamLen > 0)) {
        TQLOG("Weight Blob Length Err: %d %d \n", 0, iModelParamLen);
        return TQ_ERR_WEIGHT;
    }
    Rd r = {static_cast<const u8*>(pvdModelParam), iModelParamLen, 0, nullptr, 0};
    i32 res = walkUnits(pstNet, &r, iInpImgNum, pstInpImgInf);
    if (res != 0) return res;
    // Bytes left over are an error too: the blob must end exactly where the last section does.
    if (r.pos != r.len) {
        TQLOG("Weight Blob Length Err: %d %d \n", i32(r.pos), i32(r.len));
        return TQ_ERR_WEIGHT;
    }
    // Sized exactly: the floats that the sections and the input normalisation write.
    pstNet->pfWeightBuf = static_cast<float*>(std::malloc(size_t(r.written ? r.written : 1) * 4));
    // At least one float is requested even when nothing is written, so null means failure and not
    // an empty request.
    if (!pstNet->pfWeightBuf) {
        TQLOG("%x \n", 0);
        return TQ_ERR_NOMEM;
    }
    // A fresh reader from position 0; with base set, the same walk now copies.
    Rd w = {static_cast<const u8*>(pvdModelParam), iModelParamLen, 0, pstNet->pfWeightBuf, 0};
    return walkUnits(pstNet, &w, iInpImgNum, pstInpImgInf);
}
