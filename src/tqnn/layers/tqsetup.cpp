// Build-time shape checks: a layer whose kernel cannot serve its planned
// shapes is refused when the network is built, not at every forward.
#include "tqnn/tqnn_types.h"

namespace {

// Tests each layer of a network against the shape rules of its kernel before anything is run.
// tqCheckLayerSetup walks the layer units in order and stops at the first one checkUnit refuses.
// checkUnit reads the parameter record according to the layer kind, then either compares extents
// itself or hands over to that layer's own CheckShape function. Matrix views built here carry a
// null data pointer, because only their height and width matter. Rules written out here repeat
// conditions in the kernels and have to change together with them.
TQMAT matOf(const TQTENSOR* t) {
    TQMAT m;
    m.iMatHgt = t->iImgHgt;
    m.iMatWth = t->iImgWth;
    m.pfMatData = nullptr;
    return m;
}

// Pitch is not compared, so a layer that copies whole planes has to test it separately.
bool sameChw(const TQTENSOR* a, const TQTENSOR* b) {
    return a->iImgChnl == b->iImgChnl && a->iImgHgt == b->iImgHgt && a->iImgWth == b->iImgWth;
}

// 0 when the kernel can serve the unit's shapes.
i32 checkUnit(const TQLAYERUNIT* u) {
    // Both pointers address arrays. Layers with several tensors index them as in[k], while the
    // others use just the first element.
    const TQTENSOR* in = u->pstInpTens;
    const TQTENSOR* out = u->pstOutTens;
    const void* rec = u->pvdLayerParam;
    // The kind selects the type that rec is cast to, so a case must use the record type its layer
    // is built with. Kinds without a case are accepted by the final return.
    switch (u->enLayerType - TQ_LAYER_BASE) {
    case TQK_RELU: {
        const TQRELUPARAM* r = static_cast<const TQRELUPARAM*>(rec);
        i32 n = r->stSlope.iVectLenth;
        // The same rule as in the rectifier kernels: one slope, or one per element for a
        // one-dimensional input and one per channel otherwise.
        return n == 1 || n == (in->iDims == 1 ? in->iImgWth : in->iImgChnl) ? 0 : 1;
    }
    case TQK_POOL: {
        const TQPOOLPARAM* r = static_cast<const TQPOOLPARAM*>(rec);
        // Global pooling leaves one value per channel, which a one-dimensional output holds along
        // its width.
        if (r->iGlobalPool == 1)
            return (out->iDims == 1 ? out->iImgWth : out->iImgChnl) == in->iImgChnl ? 0 : 1;
        return tqPoolCheckShape(in, r, out);
    }
    case TQK_ELTWISE: {
        const TQELTPARAM* r = static_cast<const TQELTPARAM*>(rec);
        // Operations 3 and 4 take a single input with one coefficient per output channel. The
        // other operations combine at least two inputs.
        if (r->enEltOp == 3 || r->enEltOp == 4) {
            if (u->iInpTensNum != 1 || r->stCoeff.iVectLenth != out->iImgChnl) return 1;
        } else if (u->iInpTensNum < 2) {
            return 1;
        }
        // Operation 1 may omit its coefficients, but if present there must be one for each input.
        if (r->enEltOp == 1 && r->stCoeff.iVectLenth != 0 &&
            r->stCoeff.iVectLenth != u->iInpTensNum)
            return 1;
        for (i32 k = 0; k < u->iInpTensNum; ++k) {
            if (r->enEltOp != 0 && !sameChw(&in[k], out)) return 1;
            // Operation 0 accepts inputs smaller than the output: 13 by 13 fits a 14 by 14 output,
            // 15 by 14 does not. The other operations need identical extents.
            if (r->enEltOp == 0 && (in[k].iImgChnl != out->iImgChnl ||
                                    in[k].iImgHgt > out->iImgHgt || in[k].iImgWth > out->iImgWth))
                return 1;
        }
        return 0;
    }
    case TQK_FC: return in->iDims >= 1 && in->iDims <= 3 ? 0 : 1;
    case TQK_SCALE: {
        const TQSCALEPARAM* r = static_cast<const TQSCALEPARAM*>(rec);
        return in->iImgPitch >= 4 && sameChw(in, out) && (r->iBiasTerm != 1 || r->stBias.pfVectData)
                   ? 0
                   : 1;
    }
    case TQK_CONCAT: {
        // The list is a temporary view of the unit's inputs, and its initialiser relies on the
        // count being declared before the pointer.
        TQTENSLIST l = {u->iInpTensNum, u->pstInpTens};
        return tqConcatCheckShape(&l, static_cast<const TQCONCATPARAM*>(rec)->iAxis, out);
    }
    case TQK_PERMUTE:
        return tqPermuteCheckShape(in, static_cast<const TQPERMUTEPARAM*>(rec)->iOrder, out);
    case TQK_FLATTEN: {
        const TQFLATTENPARAM* r = static_cast<const TQFLATTENPARAM*>(rec);
        return tqFlattenCheckShape(in, r->iAxis, r->iEndAxis, out);
    }
    case TQK_UPSAMPLE:
        return tqUpSampleCheckShape(in, &static_cast<const TQUPSAMPLEPARAM*>(rec)->stScale, out);
    case TQK_RESHAPE: return tqReshapeCheckShape(in, out);
    case TQK_SLICE: {
        const TQSLICEPARAM* r = static_cast<const TQSLICEPARAM*>(rec);
        TQTENSLIST l = {u->iOutTensNum, u->pstOutTens};
        return tqSliceCheckShape(in, r->iDims, r->iAxis, &l);
    }
    // Shuffling copies planes at full pitch, so equal extents are not enough and the pitches must
    // match too.
    case TQK_SHUFFLE: return sameChw(in, out) && in->iImgPitch == out->iImgPitch ? 0 : 1;
    case TQK_ROIPOOL:
        // The second input holds the regions, and each row needs four coordinates.
        return u->iInpTensNum == 2 && in[1].iImgWth >= 4 && in->iImgChnl == out->iImgChnl ? 0 : 1;
    case TQK_NORMALIZE: {
        const TQNORMALIZEPARAM* r = static_cast<const TQNORMALIZEPARAM*>(rec);
        const i32 n = r->stScaleData.iVectLenth;
        if (!sameChw(in, out) || (r->iAcrossSpatial == 0 && r->iNormParam == 0)) return 1;
        return (r->iIsChannelShared ? n == 1 : n == in->iImgChnl) ? 0 : 1;
    }
    case TQK_PROPOSAL: {
        const TQPROPOSALPARAM* r = static_cast<const TQPROPOSALPARAM*>(rec);
        // A is the number of anchors per position. Three ratios and three scales give 9, so the
        // first input needs 18 channels and the second 36.
        const i64 A = i64(r->stRatios.iVectLenth) * r->stScales.iVectLenth;
        if (u->iInpTensNum != 3 || in[0].iImgChnl != 2 * A || in[1].iImgChnl != 4 * A ||
            in[1].iImgHgt != in[0].iImgHgt || in[1].iImgWth != in[0].iImgWth ||
            i64(in[2].iImgChnl) * in[2].iImgPitch < 3 || r->iPostNmsTopN < 0)
            return 1;
        // The output must have room for four floats per kept proposal: a limit of 300 needs at
        // least 1200.
        return i64(out->iImgChnl) * out->iImgPitch >= 4 * i64(r->iPostNmsTopN) ? 0 : 1;
    }
    case TQK_DECONV: {
        const TQDECONVPARAM* r = static_cast<const TQDECONVPARAM*>(rec);
        return tqDeconvShapeServed(r, &r->stPad, in, out) ? 0 : 1;
    }
    case TQK_RESIZE:
        // These are the limits tqResizeBilinear enforces on its own arguments.
        return out->iImgWth >= 2 && out->iImgHgt >= 2 && in->iImgChnl == out->iImgChnl ? 0 : 1;
    case TQK_PRIORBOX: {
        const TQPRIORBOXPARAM* r = static_cast<const TQPRIORBOXPARAM*>(rec);
        return tqPriorBoxCheckShape(&in[0], r, &r->stMinSizesVec, &r->stMaxSizesVec,
                                    &r->stAspectRatiosVec, out);
    }
    case TQK_DETOUT: {
        const TQDETOUTPARAM* r = static_cast<const TQDETOUTPARAM*>(rec);
        // Writing the test as a negated conjunction also refuses NaN thresholds, since every
        // comparison with NaN is false. Both ends of the range are excluded.
        if (!(r->fNmsThreshold > 0.0f && r->fNmsThreshold < 1.0f &&
              r->fConfidenceThreshold > 0.0f && r->fConfidenceThreshold < 1.0f))
            return 1;
        // The unit lists its inputs as locations, confidences and priors, but the check takes
        // confidences first. Mixing up the two orders would still compile, as all are TQMAT.
        TQMAT loc = matOf(&in[0]), conf = matOf(&in[1]), prior = matOf(&in[2]), o = matOf(out);
        return tqDetectionOutputCheckShape(&conf, &loc, &prior, r, &o);
    }
    }
    return 0;
}

}  // namespace

i32 tqCheckLayerSetup(const TQNNNET* pstNet) {
    for (i32 k = 0; k < pstNet->iLayerNum; ++k) {
        const TQLAYERUNIT* u = &pstNet->pstLayerUnitHead[k];
        if (checkUnit(u) != 0) {
            TQLOG("Layer Shape Not Served: %d %d \n", u->iLayerIdx - 0x505000,
                  u->enLayerType & 0xFF);
            return TQ_ERR_MODEL;
        }
    }
    return 0;
}
