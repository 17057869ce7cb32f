// Model description: header, pre-count, name tables and the layer Inits.
#include "tqnn/tqnn_types.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "numeric.h"

namespace {

// Stands between the last layer record and the name tables. The value is a whole number that a
// float holds exactly, so comparing with != is reliable.
const float kNamesMarker = 43690.0f;
// Framework, four values that are stored as they come, platform and layer count.
const i32 kHeadLen = 7;
// One float for the image ID and ten that carry two name characters each.
const i32 kNameEntryLen = 11;
// Upper bound for a kind's fields before its references; convolution uses all 16.
const i32 kMaxFields = 16;

// A description integer: finite, in the i32 range, truncated toward zero.
bool descInt(float f, i32* v) {
    // The range is tested before the conversion, whose result would otherwise not represent the
    // input. Fractions pass and lose their decimals: 2.9 becomes 2 and -0.5 becomes 0.
    if (!std::isfinite(f) || f <= -2147483649.0f || f >= 2147483648.0f) return false;
    *v = pln::cvtF32ToI32(f);
    return true;
}

// Accepts values up to the u32 limit, such as 3000000000, which descInt refuses. Anything between
// -1 and 0 truncates to 0.
bool descUnsigned(float f, u32* v) {
    if (!std::isfinite(f) || f <= -1.0f || f >= 4294967296.0f) return false;
    *v = pln::cvtF32ToU32(f);
    return true;
}

// Where one record's parts lie, from its kind's layout and its count fields.
struct RecLayout {
    // Offsets are indexes into the whole description, not relative to the record. The reference
    // offsets point past a stored count, and iEnd is where the next record or the names marker
    // starts.
    i32 iInpNum, iOutNum;
    i64 iInpRef, iOutRef, iPost, iEnd;
};

// Reads a stored reference count and confirms that all its references, five floats each, lie
// inside the description. The product is taken in i64 so that a huge count cannot wrap and pass.
bool refCount(const float* d, i64 len, i64 at, i32* n) {
    if (at >= len || !descInt(d[at], n) || *n < 1) return false;
    return at + 1 + 5 * i64(*n) <= len;
}

// Computes where a record's parts lie without interpreting its fields. Each step is bounded by
// len, so callers may read up to iEnd on success. A Concat at 7 with two inputs has its count at
// 8, inputs at 9 to 18, the output at 19 to 23, the axis at 24 and iEnd at 25.
bool recordLayout(const float* d, i64 len, i64 pos, const TqKindInfo* k, RecLayout* L) {
    i64 p = pos + 1 + k->iPreNum;
    if (p > len) return false;
    L->iInpNum = 0;
    L->iInpRef = p;
    if (k->enInpRefs == TQ_REFS_ONE) {
        L->iInpNum = 1;
        p += 5;
    } else if (k->enInpRefs == TQ_REFS_COUNTED) {
        if (!refCount(d, len, p, &L->iInpNum)) return false;
        // Holds kinds such as RoiPool to the number of inputs that setStep later indexes without a
        // check of its own.
        if (k->iFixedInpNum && L->iInpNum != k->iFixedInpNum) return false;
        L->iInpRef = p + 1;
        p += 1 + 5 * i64(L->iInpNum);
    }
    if (p > len) return false;
    L->iOutRef = p;
    if (k->enOutRefs == TQ_REFS_ONE) {
        L->iOutNum = 1;
        p += 5;
    } else {
        if (!refCount(d, len, p, &L->iOutNum)) return false;
        L->iOutRef = p + 1;
        p += 1 + 5 * i64(L->iOutNum);
    }
    if (p > len) return false;
    L->iPost = p;
    p += k->iPostNum;
    if (p > len) return false;
    L->iEnd = p;
    return true;
}

// A tensor reference: image ID, dims, C, H, W. An input carries 0x88 and an
// output 0x77 in bits 12 to 19 until planning writes its node number there.
bool parseRef(const float* d, i64 at, bool bOut, TQTENSOR* t) {
    // Collects the five values first and fills the tensor once they have all passed, so a refused
    // reference leaves t untouched. The caller's layout check guarantees that the five floats
    // exist.
    i32 v[5];
    for (int i = 0; i < 5; ++i)
        if (!descInt(d[at + i], &v[i])) return false;
    // An image ID has 24 bits; larger values would not fit the fields that tqMapNum, tqNodeNum and
    // tqNetMark take from it.
    if (v[0] < 0 || v[0] >= (1 << 24)) return false;
    if (tqNodeNum(u32(v[0])) != (bOut ? 0x77 : 0x88)) return false;
    if (v[1] < 1 || v[1] > 3 || v[2] < 1 || v[3] < 1 || v[4] < 1) return false;
    // Unused axes must be 1: a one-dimensional tensor has just a width, and a two-dimensional one
    // has height and width.
    if (v[1] == 1 && (v[2] != 1 || v[3] != 1)) return false;
    if (v[1] == 2 && v[2] != 1) return false;
    // Height and width are limited on their own before the pitch is computed from them, then the
    // channel count times the pitch is limited as a whole.
    if (v[3] > TQ_MAX_TENS_FLOATS || v[4] > TQ_MAX_TENS_FLOATS) return false;
    if (i64(v[2]) * tqPitchOf(v[3], v[4]) > TQ_MAX_TENS_FLOATS) return false;
    t->iDims = v[1];
    t->uiImgID = u32(v[0]);
    t->iImgChnl = v[2];
    t->iImgHgt = v[3];
    t->iImgWth = v[4];
    // Pitch and data pointer start out empty. fillRecord sets the pitch for FC and input layers,
    // and the pointers are bound in the first forward.
    t->iImgPitch = 0;
    t->pfImgData = nullptr;
    return true;
}

// Narrowing to i32 relies on parseRef, which has already limited the channel count times this
// pitch.
i32 pitchOf(const TQTENSOR* t) { return i32(tqPitchOf(t->iImgHgt, t->iImgWth)); }

// The accepted codes are 256 × n + a with n from 1 to 3 and a below n; 770 is 256 × 3 + 2. The
// code is stored in the record as it stands.
bool validAxis(i32 a) {
    return a == 256 || a == 512 || a == 513 || a == 768 || a == 769 || a == 770;
}

// f must point at four integers in the order top, bottom, left, right, the order in which the
// description stores them.
void setPad(TQPAD* p, const i32* f, i32 type, i32 term, float value) {
    p->iPadTop = f[0];
    p->iPadBottom = f[1];
    p->iPadLeft = f[2];
    p->iPadRight = f[3];
    p->enPadType = type;
    p->enPadTerm = term;
    p->fPadValue = value;
}

// Zero padding is allowed; negative values are refused because the size checks add these numbers
// to the input extent.
bool padsValid(const i32* f) { return f[0] >= 0 && f[1] >= 0 && f[2] >= 0 && f[3] >= 0; }

// A kernel of k taps d apart spans d x (k - 1) + 1 elements.
i64 kernelSpan(i32 k, i32 d) { return i64(d) * (k - 1) + 1; }

// What fillRecord needs for one layer. tqCreateModelProto sets the parts common to the network,
// and initLayer adds the fields and the unit in a copy. The field pointers refer to initLayer's
// local arrays, so they must not be kept in a record.
struct InitCtx {
    const float* d;
    const i32* ai;    // the fields as integers (before and after the refs)
    const float* af;  // the fields as stored
    const i32* aiPost;
    TQLAYERUNIT* u;
    i32 iFramework;
    i32 iInpImgNum;
    const TQINPIMGINF* pstInpImgInf;
    const TQIMGNAMEID* pstInpNameIdTab;
};

// The kind's description fields and checks. Returns 0 or the kind's code.
i32 fillRecord(i32 kind, const InitCtx* c) {
    // a holds the converted fields and f the same fields as raw floats. Fields in the kind's float
    // mask are 0 in a and must be read from f.
    const i32* a = c->ai;
    const float* f = c->af;
    TQLAYERUNIT* u = c->u;
    TQTENSOR* in = u->pstInpTens;
    TQTENSOR* out = u->pstOutTens;
    void* rec = u->pvdLayerParam;
    switch (kind) {
    case TQK_BN: {
        TQBNPARAM* r = static_cast<TQBNPARAM*>(rec);
        // Works channel by channel, so input and output must agree in their channel count.
        if (in->iImgChnl != out->iImgChnl) {
            TQLOG("iInpImgC: %d  iOutImgC: %d \n", in->iImgChnl, out->iImgChnl);
            return TQ_ERR_MODEL;
        }
        r->iFramework = c->iFramework;
        return 0;
    }
    case TQK_CONV: {
        TQCONVPARAM* r = static_cast<TQCONVPARAM*>(rec);
        // The first six fields are kernel, stride and dilation, height before width in each pair;
        // all must be at least 1.
        for (int i = 0; i < 6; ++i)
            if (a[i] < 1) return TQ_ERR_MODEL;
        // The group count is tested before it is used as a divisor; the order of the conditions
        // prevents a division by zero.
        if (a[7] < 1 || !padsValid(a + 8) || in->iImgChnl % a[7] != 0) return TQ_ERR_MODEL;
        // With a[15] equal to 1 the output channels need not divide by the group count; the input
        // channels still must.
        if (a[15] != 1 && out->iImgChnl % a[7] != 0) return TQ_ERR_MODEL;
        // The kernel lies within the padded input: with its dilation for the
        // output-size rule, as a plain extent for a whole kernel.
        const i64 ph = i64(in->iImgHgt) + a[8] + a[9], pw = i64(in->iImgWth) + a[10] + a[11];
        // Three taps with dilation 2 span 5 elements, so the padded height must be at least 5;
        // with a[15] equal to 1 the same kernel counts as 3.
        if (a[15] == 1 ? (a[0] > ph || a[1] > pw)
                       : (kernelSpan(a[0], a[4]) > ph || kernelSpan(a[1], a[5]) > pw))
            return TQ_ERR_MODEL;
        r->iKnlHgt = a[0];
        r->iKnlWth = a[1];
        r->iStrideHgt = a[2];
        r->iStrideWth = a[3];
        r->iDilationHgt = a[4];
        r->iDilationWth = a[5];
        r->iBiasTerm = a[6];
        r->iGroup = a[7];
        r->iWholeKnl = a[15];
        // The pad value is stored as an integer in the description, so a fraction is lost before
        // it becomes a float again.
        setPad(&r->stPad, a + 8, a[12], a[13], float(a[14]));
        return 0;
    }
    case TQK_DROPOUT: static_cast<TQDROPOUTPARAM*>(rec)->fScale = f[0]; return 0;
    case TQK_ELTWISE:
        // The operation code is range-checked here so that the record holds a value from 0 to 4.
        if (a[0] < 0 || a[0] > 4) return TQ_ERR_MODEL;
        static_cast<TQELTPARAM*>(rec)->enEltOp = a[0];
        return 0;
    case TQK_FC:
        static_cast<TQFCPARAM*>(rec)->iBiasTerm = a[0];
        // FC fixes the pitch of both tensors at Init, while most kinds leave the zero set by
        // parseRef.
        in->iImgPitch = pitchOf(in);
        out->iImgPitch = pitchOf(out);
        return 0;
    case TQK_LRN: {
        TQLRNPARAM* r = static_cast<TQLRNPARAM*>(rec);
        if (a[0] < 1) return TQ_ERR_MODEL;
        r->iLocalSize = a[0];
        // Alpha and beta come from f because the kind's float mask covers fields 1 and 2; a[1] and
        // a[2] are 0.
        r->fAlpha = f[1];
        r->fBeta = f[2];
        r->enNormRegion = a[3];
        return 0;
    }
    case TQK_POOL: {
        TQPOOLPARAM* r = static_cast<TQPOOLPARAM*>(rec);
        if (!padsValid(a + 5)) return TQ_ERR_MODEL;
        // Global pooling skips the stride and kernel checks, so in that mode these fields may be
        // zero in the record.
        if (a[4] != 1 && (a[0] < 1 || a[1] < 1 || a[2] < 1 || a[3] < 1)) return TQ_ERR_MODEL;
        // Width comes before height here, the opposite of the convolution fields; mixing them up
        // would go unnoticed with square kernels.
        r->iStrideWth = a[0];
        r->iStrideHgt = a[1];
        r->iKernelWth = a[2];
        r->iKernelHgt = a[3];
        r->iGlobalPool = a[4];
        setPad(&r->stPoolPad, a + 5, a[9], a[10], 0.0f);
        r->enPoolMethod = a[11];
        r->iFramework = c->iFramework;
        return 0;
    }
    case TQK_RELU: {
        TQRELUPARAM* r = static_cast<TQRELUPARAM*>(rec);
        // The description gives the slope vector's length alone, and zero is allowed; the vector's
        // data is not set at this point.
        if (a[1] < 0) return TQ_ERR_MODEL;
        r->enReluType = a[0];
        r->stSlope.iVectLenth = a[1];
        r->iFramework = c->iFramework;
        return 0;
    }
    case TQK_SOFTMAX:
        // The axis follows the tensor references in the record, so it arrives in aiPost instead of
        // a.
        if (!validAxis(c->aiPost[0])) return TQ_ERR_MODEL;
        static_cast<TQSOFTMAXPARAM*>(rec)->iAxis = c->aiPost[0];
        return 0;
    // Besides the field checks, the uncropped size along each axis is limited: a kernel of 4 with
    // stride 2 on a height of 16 gives 4 + 15 × 2 = 34.
    case TQK_DECONV: {
        TQDECONVPARAM* r = static_cast<TQDECONVPARAM*>(rec);
        for (int i = 0; i < 6; ++i)
            if (a[i] < 1) return TQ_ERR_MODEL;
        if (a[7] < 1 || !padsValid(a + 8) || in->iImgChnl % a[7] != 0 || out->iImgChnl % a[7] != 0)
            return TQ_ERR_MODEL;
        // The full-size result, which the output is cut from, must be a map
        // the engine can hold.
        if (kernelSpan(a[0], a[4]) + i64(in->iImgHgt - 1) * a[2] > TQ_MAX_TENS_FLOATS ||
            kernelSpan(a[1], a[5]) + i64(in->iImgWth - 1) * a[3] > TQ_MAX_TENS_FLOATS)
            return TQ_ERR_MODEL;
        r->iKnlHgt = a[0];
        r->iKnlWth = a[1];
        r->iStrideHgt = a[2];
        r->iStrideWth = a[3];
        r->iDilationHgt = a[4];
        r->iDilationWth = a[5];
        r->iBiasTerm = a[6];
        r->iGroup = a[7];
        r->iFramework = c->iFramework;
        setPad(&r->stPad, a + 8, 0, a[12], 0.0f);
        return 0;
    }
    case TQK_INPIMG: {
        TQINPIMGPARAM* r = static_cast<TQINPIMGPARAM*>(rec);
        out->iImgPitch = pitchOf(out);
        const TQINPIMGINF* inf = nullptr;
        // Finds the caller's description of this input by name, comparing map numbers as inpImgSet
        // does in the forward. The table length equals iInpImgNum, which tqCreateModelProto has
        // checked before this layer's Init.
        for (i32 i = 0; i < c->iInpImgNum && !inf; ++i)
            if (tqGetImgIDByName(c->pstInpImgInf[i].szImgName, c->iInpImgNum, c->pstInpNameIdTab) ==
                tqMapNum(out->uiImgID))
                inf = &c->pstInpImgInf[i];
        if (!inf) {
            TQLOG("No Matched Input Image ID \n");
            return TQ_ERR_MODEL;
        }
        // A flag of 1 promises data, so the matching pointer must be present. The pointers are
        // checked here but not copied into the record.
        if (inf->enMeanNormMode < 0 || inf->enMeanNormMode > 2 ||
            (inf->iMeanFlag == 1 && !inf->pfMean) || (inf->iNormFlag == 1 && !inf->pfNorm)) {
            TQLOG("Input Image Mean/Norm Data Err \n");
            return TQ_ERR_MODEL;
        }
        r->enPixelFormat = u32(inf->enPixelFormat);
        r->stNorm.enMeanNormMode = inf->enMeanNormMode;
        r->stNorm.iMeanFlag = inf->iMeanFlag;
        r->stNorm.iNormFlag = inf->iNormFlag;
        r->stNorm.iReserved = inf->iReserved;
        return 0;
    }
    case TQK_CONCAT:
        if (!validAxis(c->aiPost[0])) return TQ_ERR_MODEL;
        static_cast<TQCONCATPARAM*>(rec)->iAxis = c->aiPost[0];
        return 0;
    case TQK_SCALE:
        if (in->iImgChnl != out->iImgChnl) return TQ_ERR_MODEL;
        static_cast<TQSCALEPARAM*>(rec)->iBiasTerm = a[0];
        return 0;
    case TQK_ROIPOOL: {
        TQROIPOOLPARAM* r = static_cast<TQROIPOOLPARAM*>(rec);
        if (in->iImgChnl != out->iImgChnl) {
            TQLOG("iInpImgC: %d, iOutImgC: %d \n", in->iImgChnl, out->iImgChnl);
            return TQ_ERR_MODEL;
        }
        r->iRoiParam = a[0];
        r->fSpatialScale = f[1];
        return 0;
    }
    case TQK_SIGMOID: static_cast<TQSIGMOIDPARAM*>(rec)->iFramework = c->iFramework; return 0;
    case TQK_UPSAMPLE: {
        TQUPSAMPLEPARAM* r = static_cast<TQUPSAMPLEPARAM*>(rec);
        // One factor serves both height and width. The second field is the length of a scale
        // vector, and zero is accepted.
        if (a[0] < 1 || a[1] < 0) return TQ_ERR_MODEL;
        r->iScaleHgt = a[0];
        r->iScaleWth = a[0];
        r->stScale.iVectLenth = a[1];
        return 0;
    }
    case TQK_SLICE: {
        TQSLICEPARAM* r = static_cast<TQSLICEPARAM*>(rec);
        if (!validAxis(c->aiPost[0])) return TQ_ERR_MODEL;
        // Slice keeps the input's dimension count next to the axis code.
        r->iDims = in->iDims;
        r->iAxis = c->aiPost[0];
        return 0;
    }
    case TQK_NORMALIZE: {
        TQNORMALIZEPARAM* r = static_cast<TQNORMALIZEPARAM*>(rec);
        r->iNormParam = a[0];
        r->iAcrossSpatial = a[1];
        r->iIsChannelShared = a[2];
        // Epsilon is field 3, the one bit set in this kind's float mask.
        r->fEps = f[3];
        return 0;
    }
    case TQK_FLATTEN: {
        TQFLATTENPARAM* r = static_cast<TQFLATTENPARAM*>(rec);
        r->iAxis = a[0];
        r->iEndAxis = a[1];
        return 0;
    }
    case TQK_DETOUT: {
        TQDETOUTPARAM* r = static_cast<TQDETOUTPARAM*>(rec);
        r->iClassNum = a[0];
        r->iBackgroundId = a[1];
        // The two thresholds, fields 2 and 5, are read from f; the mask 0x24 has exactly these
        // bits.
        r->fNmsThreshold = f[2];
        r->iNmsTopK = a[3];
        r->iKeepTopK = a[4];
        r->fConfidenceThreshold = f[5];
        return 0;
    }
    case TQK_RESHAPE: return 0;
    case TQK_PRIORBOX: {
        TQPRIORBOXPARAM* r = static_cast<TQPRIORBOXPARAM*>(rec);
        // The first three fields are vector lengths. Negative ones are refused, zero is accepted,
        // and the vectors' contents are not part of this record.
        if (a[0] < 0 || a[1] < 0 || a[2] < 0) return TQ_ERR_MODEL;
        r->stMinSizesVec.iVectLenth = a[0];
        r->stMaxSizesVec.iVectLenth = a[1];
        r->stAspectRatiosVec.iVectLenth = a[2];
        r->iFlip = a[3];
        r->iClip = a[4];
        // Fields 5 to 8 hold the variances as floats; the float mask covers them together with
        // fields 11 to 13.
        for (int i = 0; i < 4; ++i) r->afVariance[i] = f[5 + i];
        r->iImgH = a[9];
        r->iImgW = a[10];
        r->fStepH = f[11];
        r->fStepW = f[12];
        r->fOffset = f[13];
        return 0;
    }
    case TQK_SHUFFLE:
        // A group count below 1 is refused before the modulus, which would otherwise divide by
        // zero.
        if (a[0] < 1 || in->iImgChnl % a[0] != 0) return TQ_ERR_MODEL;
        static_cast<TQSHUFFLEPARAM*>(rec)->iGroup = a[0];
        return 0;
    case TQK_PERMUTE: static_cast<TQPERMUTEPARAM*>(rec)->iOrder = a[0]; return 0;
    // initLayer read this field as unsigned and stored its bits in an i32; the cast back restores
    // the value.
    case TQK_RESIZE: static_cast<TQRESIZEPARAM*>(rec)->iAlignCorners = u32(a[0]); return 0;
    case TQK_PROPOSAL: {
        TQPROPOSALPARAM* r = static_cast<TQPROPOSALPARAM*>(rec);
        // Ratios and scales are given as lengths, which may be zero; a[0] to a[5] hold the scalar
        // settings, with the threshold in f[4].
        if (a[6] < 0 || a[7] < 0) return TQ_ERR_MODEL;
        r->iFeatStride = a[0];
        r->iBaseSize = a[1];
        r->iPreNmsTopN = a[2];
        r->iPostNmsTopN = a[3];
        r->fNmsThresh = f[4];
        r->iMinSize = a[5];
        r->stRatios.iVectLenth = a[6];
        r->stScales.iVectLenth = a[7];
        return 0;
    }
    }
    // A kind with a table row but no case here fails its Init, so adding a kind means extending
    // both places.
    return TQ_ERR_MODEL;
}

// One layer's Init: fields, references, the record and the unit.
i32 initLayer(const float* d, i64 len, i64* pCursor, TQTENSOR* pstInp, TQTENSOR* pstOut,
              void* pvdRec, TQLAYERUNIT* u, i32 iLayerIdx, InitCtx* c) {
    // The layout is worked out again from the same data as in the pre-count, so both walks see the
    // same boundaries.
    i32 code = pln::cvtF32ToI32(d[*pCursor]);
    const TqKindInfo* k = tqKindInfo(code);
    RecLayout L;
    if (!k || !recordLayout(d, len, *pCursor, k, &L)) return TQ_ERR_MODEL;
    // Zeroed so that fields which are skipped by the float mask read as 0, not as leftovers of the
    // stack.
    i32 ai[kMaxFields + 1] = {0};
    float af[kMaxFields + 1] = {0};
    i32 aiPost[1] = {0};
    for (i32 j = 0; j < k->iPreNum; ++j) {
        float v = d[*pCursor + 1 + j];
        af[j] = v;
        // Real floats are taken over without a range test, so NaN or infinity in them is not
        // refused at this point.
        if (k->uiFloatMask & (1u << j)) continue;
        if (k->uiUnsignedMask & (1u << j)) {
            u32 uv;
            if (!descUnsigned(v, &uv)) return TQ_ERR_MODEL;
            ai[j] = i32(uv);
        } else if (!descInt(v, &ai[j])) {
            return TQ_ERR_MODEL;
        }
    }
    for (i32 j = 0; j < k->iPostNum; ++j)
        if (!descInt(d[L.iPost + j], &aiPost[j])) return TQ_ERR_MODEL;
    // The unit is filled before the references are parsed, so a failure from there on can be
    // reported with the layer's index.
    u->iLayerIdx = iLayerIdx;
    u->pvdLayerParam = pvdRec;
    u->iInpTensNum = L.iInpNum;
    // A kind without inputs gets a null array, not a pointer to the next layer's tensors.
    u->pstInpTens = L.iInpNum ? pstInp : nullptr;
    u->iOutTensNum = L.iOutNum;
    u->pstOutTens = pstOut;
    u->enLayerType = code;
    // The kernel is fixed at build time. Null is accepted here, and tqNetForward reports it when
    // the layer's turn comes.
    u->pfnLayerExe = tqGetLayerExe(code);
    for (i32 i = 0; i < L.iInpNum; ++i)
        if (!parseRef(d, L.iInpRef + 5 * i64(i), false, &pstInp[i])) return TQ_ERR_MODEL;
    for (i32 i = 0; i < L.iOutNum; ++i)
        if (!parseRef(d, L.iOutRef + 5 * i64(i), true, &pstOut[i])) return TQ_ERR_MODEL;
    // Equal map numbers mean the layer writes over its own input, giving 0. The kinds that leave
    // this open have one input in the table, so pstInp[0] exists.
    if (k->iOutPlace == TQ_PLACE_IDS)
        u->iOutPlace = tqMapNum(pstInp[0].uiImgID) != tqMapNum(pstOut[0].uiImgID) ? 1 : 0;
    else
        u->iOutPlace = k->iOutPlace;
    // The fields live in this frame only: the record is filled from a copy.
    InitCtx lc = *c;
    lc.ai = ai;
    lc.af = af;
    lc.aiPost = aiPost;
    lc.u = u;
    i32 r = fillRecord(code - TQ_LAYER_BASE, &lc);
    // The cursor moves just on success, so after a failure it still marks the record that caused
    // it.
    if (r == 0) *pCursor = L.iEnd;
    return r;
}

// Unpacks two characters from each float, low byte first: 25185 is 0x6261 and gives "ab". Spaces
// and zero bytes both become terminators, so padded names compare equal to short ones. The caller
// must have checked that the floats convert.
void decodeName(const float* p, char* name) {
    for (int k = 0; k < TQ_NAME_LEN / 2; ++k) {
        u32 v = u32(pln::cvtF32ToI32(p[k]));
        char c0 = char(v & 0xFF), c1 = char((v >> 8) & 0xFF);
        name[2 * k] = (c0 == 0 || c0 == ' ') ? '\0' : c0;
        name[2 * k + 1] = (c1 == 0 || c1 == ' ') ? '\0' : c1;
    }
}

// Reads a count and its entries, then hands the caller a new table. The position, count and table
// are final on success; on a format error nothing has been allocated. The table is released with
// the network.
i32 readNameTable(const float* d, i64 len, i64* pos, i32* pn, TQIMGNAMEID** tab,
                  const char* szAllocErr) {
    i32 n;
    if (*pos >= len || !descInt(d[*pos], &n) || n < 1 || n > TQ_MAX_IMG_NUM ||
        *pos + 1 + i64(n) * kNameEntryLen > len) {
        TQLOG("Model Proto Format Err: %d \n", i32(*pos));
        return TQ_ERR_MODEL;
    }
    // Checks all entries before allocating, so the second loop can convert them without tests.
    for (i32 i = 0; i < n; ++i) {
        const float* e = d + *pos + 1 + i * kNameEntryLen;
        i32 v;
        bool ok = descInt(e[0], &v) && v >= 0 && v < (1 << 24);
        for (int j = 1; ok && j < kNameEntryLen; ++j) ok = descInt(e[j], &v);
        if (!ok) {
            // The logged number is the entry's index within the whole description.
            TQLOG("Model Proto Format Err: %d \n", i32(e - d));
            return TQ_ERR_MODEL;
        }
    }
    *tab = static_cast<TQIMGNAMEID*>(std::calloc(size_t(n), sizeof(TQIMGNAMEID)));
    if (!*tab) {
        TQLOG("%s", szAllocErr);
        return TQ_ERR_NOMEM;
    }
    for (i32 i = 0; i < n; ++i) {
        const float* e = d + *pos + 1 + i * kNameEntryLen;
        (*tab)[i].uiImgID = u32(pln::cvtF32ToI32(e[0]));
        decodeName(e + 1, (*tab)[i].szImgName);
    }
    *pn = n;
    *pos += 1 + i64(n) * kNameEntryLen;
    return 0;
}

}  // namespace

// Returns the map number of the first entry with this name, or -1 for no match or a null argument.
// The comparison stops at TQ_NAME_LEN characters, so a name of full length needs no terminator.
// iNum must not exceed the table's size.
i32 tqGetImgIDByName(const char* szImgName, i32 iNum, const TQIMGNAMEID* pstTab) {
    if (!szImgName || !pstTab) return -1;
    for (i32 i = 0; i < iNum; ++i)
        if (std::strncmp(szImgName, pstTab[i].szImgName, TQ_NAME_LEN) == 0)
            return tqMapNum(pstTab[i].uiImgID);
    return -1;
}

// Reads the input names and then the output names; piNameStart must be the float after the marker.
// Whatever has been allocated when an error occurs stays attached to the network, and tqReleaseNet
// frees it.
i32 tqCreateNetInOutImgNameIDMapTabel(TQNNNET* pstNet, const float* pfModelProto,
                                      i32 iModelProtoLen, i32* piNameStart) {
    i64 pos = *piNameStart;
    const char* szIn = "Err: Malloc NetInputImgIDMapTable is Err.\n";
    const char* szOut = "Err: Malloc NetOutputImgIDMapTable is Err.\n";
    i32 r = readNameTable(pfModelProto, iModelProtoLen, &pos, &pstNet->iInpImgNum,
                          &pstNet->pstInpNameIdTab, szIn);
    if (r == 0)
        r = readNameTable(pfModelProto, iModelProtoLen, &pos, &pstNet->iOutImgNum,
                          &pstNet->pstOutNameIdTab, szOut);
    if (r != 0) return r;
    // The output table must end exactly at the end of the description; trailing floats are treated
    // as a format error.
    if (pos != iModelProtoLen) {
        TQLOG("Model Proto Format Err: %d \n", i32(pos));
        return TQ_ERR_MODEL;
    }
    // Has one zeroed tensor per named output. iOutImgMet counts the entries in use and starts at
    // 0, so readers must loop to it and not to iOutImgNum.
    pstNet->pstOutImgArray = static_cast<TQTENSOR*>(
        std::calloc(size_t(pstNet->iOutImgNum), sizeof(TQTENSOR)));
    if (!pstNet->pstOutImgArray) {
        TQLOG("Err: Malloc NetOutImgArray is Err.\n");
        return TQ_ERR_NOMEM;
    }
    pstNet->iOutImgMet = 0;
    return 0;
}

// Validates the header, scans for unknown layer codes, walks the records to count tensors and
// record bytes, and allocates buffers of exactly those needs before reading the names. No layer is
// built yet. On failure the earlier allocations remain in pstNet for the caller to release.
i32 tqNetPreCalc(const float* pfModelProto, i32 iModelProtoLen, TQNNNET* pstNet) {
    const float* d = pfModelProto;
    i64 len = iModelProtoLen;
    i32 head[kHeadLen];
    if (!d || len < kHeadLen) {
        TQLOG("Model Proto Format Err: %d \n", iModelProtoLen);
        return TQ_ERR_MODEL;
    }
    for (i32 i = 0; i < kHeadLen; ++i)
        if (!descInt(d[i], &head[i])) {
            TQLOG("Model Proto Format Err: %d \n", i);
            return TQ_ERR_MODEL;
        }
    // A stored 1 is turned into 170 and other values are kept; the placement rules compare with
    // 17, 170 and 187.
    pstNet->iFramework = head[0] == 1 ? 170 : head[0];
    pstNet->iHeadRead = 1;
    for (int i = 0; i < 4; ++i) pstNet->aiModelHead[i] = head[1 + i];
    pstNet->iPlatform = head[5];
    // A platform other than 3 is refused, and the call returns TQ_ERR_NULL for it.
    if (pstNet->iPlatform != 3) {
        TQLOG("Platform is error: %d \n", pstNet->iPlatform);
        return TQ_ERR_NULL;
    }
    pstNet->iLayerNum = head[6];

    // Every float is tested as a layer code, whatever its role.
    i64 nCodes = 0, nCheck = 0;
    for (i64 i = kHeadLen; i < len; ++i) {
        i32 v = pln::cvtF32ToI32(d[i]);
        if (tqIsLayerCode(v)) ++nCodes;
        // The two counts differ when a value has 0x55 in its second byte but is no known kind,
        // such as 0x550F. The test also covers parameters, so a field with the value 21775 stops
        // the load.
        if ((v & 0xFF00) == 0x5500) ++nCheck;
    }
    if (nCodes != nCheck) {
        TQLOG("ERR: Lost Some Layer!\n");
        return TQ_ERR_MODEL;
    }
    if (pstNet->iLayerNum < 1) {
        TQLOG("Model Proto Format Err: %d \n", 6);
        return TQ_ERR_MODEL;
    }

    // Walk the records by their kinds' layouts: the header's layer count must
    // be met and the names marker must follow the last record.
    i64 pos = kHeadLen, nInp = 0, nOut = 0, recBytes = 0;
    for (i32 s = 0; s < pstNet->iLayerNum; ++s) {
        // The bound is tested before the float is read, because a layer count that is too high can
        // lead the walk to the end of the description.
        const TqKindInfo* k = pos < len ? tqKindInfo(pln::cvtF32ToI32(d[pos])) : nullptr;
        RecLayout L;
        if (!k || !recordLayout(d, len, pos, k, &L)) {
            TQLOG("Model Proto Format Err: %d \n", i32(pos));
            return TQ_ERR_MODEL;
        }
        // These sums size the shared buffers that tqCreateModelProto later divides among the
        // layers.
        nInp += L.iInpNum;
        nOut += L.iOutNum;
        recBytes += k->iRecordSize;
        pos = L.iEnd;
    }
    if (pos >= len || d[pos] != kNamesMarker) {
        TQLOG("Model Proto Format Err: %d \n", i32(pos));
        return TQ_ERR_MODEL;
    }
    pstNet->iInpTensTotal = i32(nInp);
    pstNet->iOutTensTotal = i32(nOut);

    // Allocates all units in one zeroed block, so pointers and counts in units not yet built read
    // as null and 0.
    pstNet->pstLayerUnitHead = static_cast<TQLAYERUNIT*>(
        std::calloc(1, size_t(pstNet->iLayerNum) * sizeof(TQLAYERUNIT) + 32));
    if (!pstNet->pstLayerUnitHead) {
        TQLOG("ERR: NULL == pstNet->pstLayerUnitHead!\n");
        return TQ_ERR_NOMEM;
    }
    // The extra 32 bytes also keep the request above zero: a network of input layers alone has
    // nInp = 0, and calloc may return null for an empty request.
    pstNet->pvdLayerInpTensorBuffer = std::calloc(1, size_t(nInp) * sizeof(TQTENSOR) + 32);
    if (!pstNet->pvdLayerInpTensorBuffer) {
        TQLOG("ERR: NULL == pstNet->pvdLayerInpTensorBuffer!\n");
        return TQ_ERR_NOMEM;
    }
    pstNet->pvdLayerOutTensorBuffer = std::calloc(1, size_t(nOut) * sizeof(TQTENSOR) + 32);
    if (!pstNet->pvdLayerOutTensorBuffer) {
        TQLOG("ERR: NULL == pstNet->pvdLayerOutTensorBuffer!\n");
        return TQ_ERR_NOMEM;
    }
    pstNet->pvdLayerStructBuffer = std::calloc(1, size_t(recBytes) + 32);
    if (!pstNet->pvdLayerStructBuffer) {
        TQLOG("ERR: NULL == pstNet->pvdLayerStructBuffer!\n");
        return TQ_ERR_NOMEM;
    }

    // Skips the marker; the name tables begin right after it.
    i32 iNameStart = i32(pos + 1);
    i32 r = tqCreateNetInOutImgNameIDMapTabel(pstNet, d, iModelProtoLen, &iNameStart);
    if (r != 0) {
        TQLOG("tqCreateNetInOutImgNameIDMapTabel Err: %x \n", r);
        return r;
    }
    return 0;
}

// Builds the layers in a second walk over the records. tqNetPreCalc has sized the three shared
// buffers, and each layer takes its tensors and its record from the front of what is left. The
// units point into these buffers, which must therefore live as long as the units.
i32 tqCreateModelProto(const float* pfModelProto, i32 iModelProtoLen, i32 iInpImgNum,
                       const TQINPIMGINF* pstInpImgInf, TQNNNET* pstNet) {
    i32 r = tqNetPreCalc(pfModelProto, iModelProtoLen, pstNet);
    if (r != 0) {
        TQLOG("tqNetPreCalc Err: %x \n", r);
        return r;
    }
    pstNet->iLayerBuilt = 0;
    TQTENSOR* pstInp = static_cast<TQTENSOR*>(pstNet->pvdLayerInpTensorBuffer);
    TQTENSOR* pstOut = static_cast<TQTENSOR*>(pstNet->pvdLayerOutTensorBuffer);
    u8* pucRec = static_cast<u8*>(pstNet->pvdLayerStructBuffer);
    i64 cursor = kHeadLen;
    InitCtx c = {};
    c.d = pfModelProto;
    c.iFramework = pstNet->iFramework;
    c.iInpImgNum = iInpImgNum;
    c.pstInpImgInf = pstInpImgInf;
    c.pstInpNameIdTab = pstNet->pstInpNameIdTab;
    for (i32 s = 0; s < pstNet->iLayerNum; ++s) {
        TQLAYERUNIT* u = &pstNet->pstLayerUnitHead[s];
        i32 code = pln::cvtF32ToI32(pfModelProto[cursor]);
        const TqKindInfo* k = tqKindInfo(code);
        if (!k) return TQ_ERR_MODEL;  // the pre-count walk has seen every record
        // The caller's image count is compared when an input layer is met, before that layer's
        // Init uses it as the length of the name table.
        if (code == TQ_LAYER_BASE + TQK_INPIMG && pstNet->iInpImgNum != iInpImgNum) {
            TQLOG("Input Image Num Err: %d %d \n", iInpImgNum, pstNet->iInpImgNum);
            return TQ_ERR_MODEL;
        }
        r = initLayer(pfModelProto, iModelProtoLen, &cursor, pstInp, pstOut, pucRec, u,
                      pstNet->iLayerBuilt, &c);
        // Counts the layer before its result is examined, so iLayerBuilt includes the one that
        // failed.
        pstNet->iLayerBuilt++;
        if (r != 0) {
            TQLOG(k->szInitErr, u->iLayerIdx - 0x505000);
            return r;
        }
        // Advances by the counts that initLayer stored. They come from the same layout function as
        // the pre-count, so the pointers stay within the allocated totals.
        pstInp += u->iInpTensNum;
        pstOut += u->iOutTensNum;
        pucRec += k->iRecordSize;
    }
    return 0;
}

// Creates a network in stages: description, weights, pond, setup check. Each stage needs the one
// before it, and the first failure skips the rest. The caller's pointer is null until all stages
// have succeeded; after that the caller owns the network and ends it with tqReleaseNet.
i32 tqCreateNet(const float* pfModelProto, const void* pvdModelParam, i32 iModelProtoLen,
                i32 iModelParamLen, i32 iInpImgNum, const TQINPIMGINF* pstInpImgInf,
                PST_TQNNNET* ppstNet) {
    if (!ppstNet) return TQ_ERR_NULL;
    *ppstNet = nullptr;
    // Zeroed memory is what makes a partly built network releasable, since free accepts the null
    // pointers of stages that did not run.
    TQNNNET* pstNet = static_cast<TQNNNET*>(std::calloc(1, sizeof(TQNNNET)));
    if (!pstNet) {
        TQLOG("Malloc PST_TQNNNET ERR \n");
        return TQ_ERR_NOMEM;
    }
    i32 r;
    // The image count is limited before a stage uses it as a loop bound over the caller's array.
    if (iInpImgNum < 1 || iInpImgNum > TQ_MAX_IMG_NUM || !pstInpImgInf) {
        r = TQ_ERR_MODEL;
        TQLOG("tqCreateModelProto ERR %x \n", r);
    } else if ((r = tqCreateModelProto(pfModelProto, iModelProtoLen, iInpImgNum, pstInpImgInf,
                                       pstNet)) != 0) {
        TQLOG("tqCreateModelProto ERR %x \n", r);
    } else if ((r = tqCreateModelParam(pvdModelParam, iModelParamLen, iInpImgNum, pstInpImgInf,
                                       pstNet)) != 0) {
        TQLOG("tqCreateModelParam ERR %x \n", r);
    } else if ((r = tqCreateFeaturMapPond(pstNet)) != 0) {
        TQLOG("tqCreateFeaturMapPond Err: %x \n", r);
    } else if ((r = tqCheckLayerSetup(pstNet)) != 0) {
        TQLOG("tqCheckLayerSetup Err: %x \n", r);
    }
    if (r != 0) {
        // One release serves all failing stages, so a stage leaves its allocations in the network
        // instead of freeing them itself.
        tqReleaseNet(&pstNet);
        return r;
    }
    *ppstNet = pstNet;
    return 0;
}

// Accepts a null argument or an already released network and sets the caller's pointer to null, so
// a second call through the same pointer does nothing. Other copies of that pointer become
// invalid.
void tqReleaseNet(PST_TQNNNET* ppstNet) {
    if (!ppstNet || !*ppstNet) return;
    TQNNNET* n = *ppstNet;
    if (n->pstPondBuf) {
        // Pond buffers need the matching aligned release, and they go first because their
        // addresses are stored in the array freed next.
        for (i32 i = 0; i < n->iPondBufNum; ++i) tqFastFree_Align16Byte(n->pstPondBuf[i].pvdBuf);
        std::free(n->pstPondBuf);
    }
    n->iPondBufNum = 0;
    std::free(n->pstInpNameIdTab);
    std::free(n->pstOutNameIdTab);
    std::free(n->pstOutImgArray);
    // Units, tensors and records are single blocks, so there is nothing to free per layer.
    std::free(n->pstLayerUnitHead);
    std::free(n->pvdLayerInpTensorBuffer);
    std::free(n->pvdLayerOutTensorBuffer);
    std::free(n->pvdLayerStructBuffer);
    std::free(n->pfWeightBuf);
    // The network itself goes last, since the calls above read their pointers from it.
    std::free(n);
    *ppstNet = nullptr;
}
