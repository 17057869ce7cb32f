// Element-wise layer: product, (weighted) sum, maximum, channel scale and bias.
#include "tqnn/tqnn_types.h"

#include <cstdlib>
#include <cstring>

#include "simd.h"

namespace {

// Combines several feature maps of one layer into a single output map. tqExeEltwise unpacks the
// parameter block, and tqEltwise_neon checks the lists and picks the operation. Product, sum and
// maximum go through fold, which keeps its running result in the output planes and calls combine
// once for each further input. Scale and bias go through eltChannel, which applies one coefficient
// per channel to a single input. Product alone accepts inputs of another height or width, by
// working on padded copies.
enum { ELT_NULL = 258, ELT_BAD = 260 };
enum { OP_PROD, OP_SUM, OP_MAX, OP_SCALE, OP_BIAS };

using namespace pln;

// The pitch counts as part of the shape because eltChannel walks input and output planes with one
// shared range taken from the output's pitch.
bool sameShape(const TQTENSOR* a, const TQTENSOR* b) {
    return a->iImgChnl == b->iImgChnl && a->iImgHgt == b->iImgHgt && a->iImgWth == b->iImgWth &&
           a->iImgPitch == b->iImgPitch;
}

// Every input has the output's shape (260) and data (258), input by input.
i32 shapeRule(i32 n, const TQTENSOR* in, const TQTENSOR* out) {
    for (i32 k = 0; k < n; ++k) {
        if (!sameShape(&in[k], out)) return ELT_BAD;
        if (!in[k].pfImgData) return ELT_NULL;
    }
    return 0;
}

// d = a op b over count floats, with a multiplier for each side (sum only).
template <int OP>
void combine(const float* a, const float* b, float* d, i64 count, const float* ca,
             const float* cb) {
    i64 i = 0;
    // Both sides carry a weight only in the first step of a weighted sum, when neither operand has
    // been scaled yet.
    if (OP == OP_SUM && ca) {
        const VF32x4 va = vDupF32x4(*ca), vb = vDupF32x4(*cb);
        for (; i + 4 <= count; i += 4)
            vStoreF32x4(d + i, vAddF32x4(vMulF32x4(va, vLoadF32x4(a + i)),
                                         vMulF32x4(vb, vLoadF32x4(b + i))));
        for (; i < count; ++i) d[i] = *ca * a[i] + *cb * b[i];
        return;
    }
    // In later steps the left side is the running sum, so only the newly added input is weighted.
    // Here d and a are the same buffer, which works because each group is loaded before its result
    // is stored to the same place.
    if (OP == OP_SUM && cb) {
        const VF32x4 vb = vDupF32x4(*cb);
        for (; i + 4 <= count; i += 4)
            vStoreF32x4(d + i, vAddF32x4(vLoadF32x4(a + i), vMulF32x4(vb, vLoadF32x4(b + i))));
        for (; i < count; ++i) d[i] = a[i] + *cb * b[i];
        return;
    }
    for (; i + 4 <= count; i += 4) {
        VF32x4 x = vLoadF32x4(a + i), y = vLoadF32x4(b + i);
        VF32x4 r = OP == OP_SUM   ? vAddF32x4(x, y)
                   : OP == OP_MAX ? vMaxF32x4(x, y)
                                  : vMulF32x4(x, y);
        vStoreF32x4(d + i, r);
    }
    for (; i < count; ++i)
        d[i] = OP == OP_SUM ? a[i] + b[i] : OP == OP_MAX ? tqFMax(a[i], b[i]) : a[i] * b[i];
}

// Runs out = x0 op x1, then out = out op xk, plane by plane over H x W values.
// src(k, c) gives the start of plane c of input k.
template <int OP, class Src> void fold(i32 n, const TQTENSOR* out, const float* coef, Src src) {
    const i64 hw = i64(out->iImgHgt) * out->iImgWth;
    for (i32 c = 0; c < out->iImgChnl; ++c) {
        float* d = out->pfImgData + i64(c) * out->iImgPitch;
        // With weights 2, 3 and 0.5 and input values 1, 2 and 4, this step stores 2*1 + 3*2 = 8,
        // and the loop below then makes it 8 + 0.5*4 = 10.
        combine<OP>(src(0, c), src(1, c), d, hw, coef ? &coef[0] : nullptr,
                    coef ? &coef[1] : nullptr);
        // The left multiplier is null because d already holds weighted values; passing a weight
        // again would scale the earlier inputs twice.
        for (i32 k = 2; k < n; ++k)
            combine<OP>(d, src(k, c), d, hw, nullptr, coef ? &coef[k] : nullptr);
    }
}

// Inputs may differ from the output in height and width but not in channel count. Those that
// differ are padded into temporary planes first, so fold sees equal sizes throughout.
i32 eltProd(i32 n, const TQTENSOR* in, TQTENSOR* out) {
    if (!in || !out || !out->pfImgData) return ELT_NULL;
    if (n < 2) return ELT_BAD;
    for (i32 k = 0; k < n; ++k)
        if (!in[k].pfImgData) return ELT_NULL;
    // The padded copy reads the output's channel count from every input.
    for (i32 k = 0; k < n; ++k)
        if (in[k].iImgChnl != out->iImgChnl) return ELT_BAD;
    // Padded copies use this pitch between planes, whatever pitch the input or the output tensor
    // has.
    const i64 pitch = tqPitchOf(out->iImgHgt, out->iImgWth);
    const size_t bytes = size_t(out->iImgChnl) * size_t(pitch) * 4;
    // Per input: its planes and their pitch, a padded copy where its size differs.
    float** copy = static_cast<float**>(std::calloc(size_t(n), sizeof(float*)));
    // The zeroed table gives a null entry the meaning "read this input in place". It also leaves
    // defined entries for the cleanup loop when the padding loop stops early.
    if (!copy) return ELT_NULL;
    i32 res = 0;
    for (i32 k = 0; k < n && res == 0; ++k) {
        const TQTENSOR* t = &in[k];
        if (t->iImgHgt == out->iImgHgt && t->iImgWth == out->iImgWth) continue;
        copy[k] = static_cast<float*>(tqFastMalloc_Align16Byte(bytes));
        if (!copy[k]) {
            res = ELT_NULL;
            break;
        }
        std::memset(copy[k], 0, bytes);
        TQPAD pad;
        // The size difference is split around the input, with the odd row or column going to the
        // bottom or right: height 2 into 5 gives 1 row above and 2 below.
        pad.iPadTop = (out->iImgHgt - t->iImgHgt) / 2;
        pad.iPadBottom = (out->iImgHgt - t->iImgHgt) - pad.iPadTop;
        pad.iPadLeft = (out->iImgWth - t->iImgWth) / 2;
        pad.iPadRight = (out->iImgWth - t->iImgWth) - pad.iPadLeft;
        pad.enPadType = 1;
        pad.enPadTerm = 1;
        pad.fPadValue = 0.0f;
        res = tqPadImg(t->pfImgData, out->iImgChnl, t->iImgHgt, t->iImgWth, t->iImgPitch, &pad,
                       i32(pitch), copy[k]);
    }
    if (res == 0) {
        // Each source steps by its own pitch: the computed one for a copy, the tensor's for an
        // input used directly.
        auto src = [&](i32 k, i32 c) {
            return copy[k] ? copy[k] + i64(c) * pitch : in[k].pfImgData + i64(c) * in[k].iImgPitch;
        };
        fold<OP_PROD>(n, out, nullptr, src);
    }
    // Success and failure both come through here, so the copies made before an error are released
    // too.
    for (i32 k = 0; k < n; ++k) tqFastFree_Align16Byte(copy[k]);
    std::free(copy);
    return res;
}

i32 eltChannel(i32 op, i32 n, const TQTENSOR* in, const TQVECTOR* coef, TQTENSOR* out) {
    if (!in || !coef || !out || !out->pfImgData) {
        TQLOG("pstInpImgPtr, pstOutImgPtr, pstCoefPtr, pfOutData error");
        return ELT_BAD;
    }
    // The length is checked before the input count, so a wrong coefficient vector is an error even
    // with no inputs. With a matching one, no inputs means success and an unchanged output.
    if (coef->iVectLenth != out->iImgChnl) {
        TQLOG("iVectLenth: %d, iImgChnl: %d", coef->iVectLenth, out->iImgChnl);
        return ELT_BAD;
    }
    if (n < 1) return 0;
    // Defined for one input.
    if (n > 1 || !coef->pfVectData) return ELT_BAD;
    i32 r = shapeRule(n, in, out);
    if (r != 0) return r;
    // The range is the pitch rounded down to a multiple of 4, not height times width, so no scalar
    // tail follows. A 3 x 5 plane with pitch 16 has all 16 floats processed, including the one
    // after its 15 values.
    const i64 groups = out->iImgPitch / 4 * 4;
    for (i32 c = 0; c < out->iImgChnl; ++c) {
        const float* s = in->pfImgData + i64(c) * in->iImgPitch;
        float* d = out->pfImgData + i64(c) * out->iImgPitch;
        const VF32x4 k = vDupF32x4(coef->pfVectData[c]);
        for (i64 i = 0; i < groups; i += 4) {
            VF32x4 x = vLoadF32x4(s + i);
            vStoreF32x4(d + i, op == OP_SCALE ? vMulF32x4(k, x) : vAddF32x4(k, x));
        }
    }
    return 0;
}

}  // namespace

i32 tqEltProd_neon(i32 n, const TQTENSOR* in, TQTENSOR* out) { return eltProd(n, in, out); }

i32 tqEltSum_neon(i32 n, const TQTENSOR* in, const TQVECTOR* coef, TQTENSOR* out) {
    if (n < 2 || !in || !out || !out->pfImgData) return ELT_BAD;
    i32 r = shapeRule(n, in, out);
    if (r != 0) return r;
    // A missing vector or missing vector data selects the plain sum; the length must equal the
    // input count only when there are weights.
    const float* c = coef ? coef->pfVectData : nullptr;
    if (c && coef->iVectLenth != n) return ELT_BAD;
    fold<OP_SUM>(n, out, c,
                 [&](i32 k, i32 ch) { return in[k].pfImgData + i64(ch) * in[k].iImgPitch; });
    return 0;
}

i32 tqEltMax_neon(i32 n, const TQTENSOR* in, TQTENSOR* out) {
    if (n < 2 || !in || !out || !out->pfImgData) return ELT_BAD;
    i32 r = shapeRule(n, in, out);
    if (r != 0) return r;
    fold<OP_MAX>(n, out, nullptr,
                 [&](i32 k, i32 ch) { return in[k].pfImgData + i64(ch) * in[k].iImgPitch; });
    return 0;
}

i32 tqEltScale_neon(i32 n, const TQTENSOR* in, const TQVECTOR* coef, TQTENSOR* out) {
    return eltChannel(OP_SCALE, n, in, coef, out);
}

i32 tqEltBias_neon(i32 n, const TQTENSOR* in, const TQVECTOR* coef, TQTENSOR* out) {
    return eltChannel(OP_BIAS, n, in, coef, out);
}

i32 tqEltwise_neon(const TQTENSLIST* pstInpList, const TQVECTOR* pstCoeff, i32 enEltOp,
                   TQTENSLIST* pstOutList) {
    // The coefficient descriptor must be present for every operation, even product and maximum,
    // which don't use it.
    if (!pstInpList || !pstOutList || !pstCoeff) {
        TQLOG("pstInpTensVec: %p, pstOutTensVec: %p, pstInpCoef: %p \n",
              static_cast<const void*>(pstInpList), static_cast<void*>(pstOutList),
              static_cast<const void*>(pstCoeff));
        return ELT_NULL;
    }
    if (pstOutList->iTensLen != 1) {
        TQLOG("iTensLen: %d\n", pstOutList->iTensLen);
        return ELT_BAD;
    }
    const i32 n = pstInpList->iTensLen;
    const TQTENSOR* in = pstInpList->pstTensData;
    TQTENSOR* out = pstOutList->pstTensData;
    switch (enEltOp) {
    case OP_PROD: return tqEltProd_neon(n, in, out);
    case OP_SUM: return tqEltSum_neon(n, in, pstCoeff, out);
    case OP_MAX: return tqEltMax_neon(n, in, out);
    case OP_SCALE: return tqEltScale_neon(n, in, pstCoeff, out);
    case OP_BIAS: return tqEltBias_neon(n, in, pstCoeff, out);
    }
    TQLOG("op_elewize not supported  \n");
    return ELT_BAD;
}

// Failures are logged in hexadecimal, so 258 appears as 102 and 260 as 104.
i32 tqExeEltwise(void* pvdLayerParam) {
    TQELTPARAM* r = static_cast<TQELTPARAM*>(pvdLayerParam);
    i32 res = tqEltwise_neon(&r->stInpList, &r->stCoeff, r->enEltOp, &r->stOutList);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
