// The layer kinds of the model format.
#include "tqnn/tqnn_types.h"

namespace {

// Builds one table row. pre and post count the plain fields before and after the tensor
// references; in and out say how the references are counted; fixed demands an exact input count,
// with 0 for no demand. In fmask, bit j marks pre-field j as a real float, and in umask as an
// unsigned integer. rec is given as a type so that its size follows the struct. The last four are
// log formats.
#define K(pre, in, out, post, fixed, fmask, umask, place, rec, init, param, setout, preexe) \
    { \
        pre, in, out, post, fixed, fmask, umask, place, int(sizeof(rec)), init, param, setout, \
            preexe \
    }
enum { N = TQ_REFS_NONE, O = TQ_REFS_ONE, M = TQ_REFS_COUNTED, I = TQ_PLACE_IDS };

// Row n describes layer code TQ_LAYER_BASE + n, so rows must keep the order of the kernel table
// and the TQK_ values. Zeroed rows hold the unused codes. The pre count may not exceed 16 and the
// post count 1, the sizes of initLayer's arrays. The float mask must agree with fillRecord,
// because a masked field reads as 0 among the integers: 6 for LRN marks fields 1 and 2, its alpha
// and beta. A convolution record takes 1 + 16 + 5 + 5 = 27 floats.
const TqKindInfo kKinds[TQ_KIND_SLOTS] = {
    K(0, O, O, 0, 0, 0, 0, I, TQBNPARAM, "BN Layer Init Err: %x \n", "BN Param Set Err: %x \n",
      "tqSetBNOutImg Err: %x \n", "tqPreExeBNSet Err: %x \n"),
    K(16, O, O, 0, 0, 0, 0, I, TQCONVPARAM, "Conv Layer Init Err: %x \n",
      "Conv Param Set Err: %x \n", "tqSetConvOutImg Err: %x \n", "tqPreExeConvSet Err: %x \n"),
    K(1, O, O, 0, 0, 1u, 0, 0, TQDROPOUTPARAM, "DropOut Layer Init Err: %x \n",
      "Dropout Param Set Err: %x \n", "tqSetDropOutOutImg Err: %x \n",
      "tqPreExeDropOutSet Err: %x \n"),
    K(1, M, O, 0, 0, 0, 0, 1, TQELTPARAM, "Eltwise Layer Init Err: %x \n",
      "Eltwise Param Set Err: %x \n", "tqSetEltOutImg Err: %x \n", "tqPreExeEltSet Err: %x \n"),
    K(1, O, O, 0, 0, 0, 0, 1, TQFCPARAM, "FC Layer Init Err: %x \n", "FC Param Set Err: %d \n",
      "tqSetFCOutImg Err: %x \n", "tqPreExeFCSet Err: %x \n"),
    K(4, O, O, 0, 0, 6u, 0, 0, TQLRNPARAM, "Lrn Layer Init Err: %x \n", "Lrn Param Set Err: %x \n",
      "tqSetLrnOutImg Err: %x \n", "tqPreExeLrnSet Err: %x \n"),
    K(12, O, O, 0, 0, 0, 0, 1, TQPOOLPARAM, "Pooling Layer Init Err: %x \n",
      "Pool Param Set Err: %x \n", "tqSetPoolOutImg Err: %x \n", "tqPreExePoolSet Err: %x \n"),
    K(2, O, O, 0, 0, 0, 0, I, TQRELUPARAM, "Relu Layer Init Err: %x \n",
      "Relu Param Set Err: %x \n", "tqSetReluOutImg Err: %x \n", "tqPreExeReluSet Err: %x \n"),
    K(0, O, O, 1, 0, 0, 0, I, TQSOFTMAXPARAM, "Softmax Layer Init Err: %x \n",
      "Softmax Param Set Err: %x \n", "tqSetSoftOutImg Err: %x \n", "tqPreExeSoftSet Err: %x \n"),
    K(13, O, O, 0, 0, 0, 0, 1, TQDECONVPARAM, "Deconv Layer Init Err: %d \n",
      "Deconv Param Set Err: %x \n", "tqSetDeConvOutImg Err: %x \n",
      "tqPreExeDeconvSet Err: %x \n"),
    K(0, N, O, 0, 0, 0, 0, 1, TQINPIMGPARAM, "InpImg Layer Init Err: %d \n",
      "InpImg Param Set Err: %x \n", nullptr, "tqPreExeInpImgSet Err: %x \n"),
    K(0, M, O, 1, 0, 0, 0, 1, TQCONCATPARAM, "Concat Layer Init Err: %x \n",
      "Concat Param Set Err: %d \n", "tqSetConcOutImg Err: %x \n", "tqPreExeConcSet Err: %x \n"),
    K(1, O, O, 0, 0, 0, 0, I, TQSCALEPARAM, "Scale Layer Init Err: %x \n",
      "Scale Param Set Err: %x \n", "tqSetScaleOutImg Err: %x \n", "tqPreExeScaleSet Err: %x \n"),
    K(2, M, O, 0, 2, 2u, 0, 1, TQROIPOOLPARAM, "RoiPool Layer Init Err: %x \n",
      "RoiPool Param Set Err: %d \n", "tqSetRoiPoolOutImg Err: %x \n",
      "tqPreExeROIPoolingSet Err: %x \n"),
    K(0, O, O, 0, 0, 0, 0, I, TQSIGMOIDPARAM, "Sigmoid Layer Init Err: %x \n",
      "Sigmoid Param Set Err: %d \n", "tqSetSigmoidOutImg Err: %x \n",
      "tqPreExeSigmoidSet Err: %x \n"),
    {0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
    K(2, O, O, 0, 0, 0, 0, 1, TQUPSAMPLEPARAM, "UpSample Layer Init Err: %x \n",
      "UpSampling Param Set Err: %d \n", "tqSetUpSampleOutImg Err: %x \n",
      "tqPreExeUpSampleSet Err: %x \n"),
    K(0, O, M, 1, 0, 0, 0, 1, TQSLICEPARAM, "Slice Layer Init Err: %x \n",
      "Slice Param Set Err: %d \n", "tqSetSliceOutImg Err: %x \n", "tqPreExeSliceSet Err: %x \n"),
    K(4, O, O, 0, 0, 8u, 0, 1, TQNORMALIZEPARAM, "Normalize Layer Init Err: %x \n",
      "Normalize Param Set Err: %x \n", "tqSetNormalizeOutImg Err: %x \n",
      "tqPreExeNormalizeSet Err: %x \n"),
    K(2, O, O, 0, 0, 0, 0, 1, TQFLATTENPARAM, "Flatten Layer Init Err: %x \n",
      "Flatten Param Set Err: %x \n", "tqSetFlattenOutImg Err: %x \n",
      "tqPreExeFlattenSet Err: %x \n"),
    K(6, M, O, 0, 3, 0x24u, 0, 1, TQDETOUTPARAM, "DetectionOutput Layer Init Err: %x \n",
      "DetectionOutput Param Set Err: %x \n", "tqSetDetectionOutputOutImg Err: %x \n",
      "tqPreExeDetectionOutputSet Err: %x \n"),
    K(0, O, O, 0, 0, 0, 0, 1, TQRESHAPEPARAM, "Reshape Layer Init Err: %x \n",
      "Reshape Param Set Err: %x \n", "tqSetReshapeOutImg Err: %x \n",
      "tqPreExeReshapeSet Err: %x \n"),
    {0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
    K(14, M, O, 0, 2, 0x39E0u, 0, 1, TQPRIORBOXPARAM, "PriorBox Layer Init Err: %x \n",
      "PriorBox Param Set Err: %x \n", "tqSetPriorBoxOutImg Err: %x \n",
      "tqPreExePriorBoxSet Err: %x \n"),
    K(1, O, O, 0, 0, 0, 0, 1, TQSHUFFLEPARAM, "ShuffleChannel Layer Init Err: %x \n",
      "ShuffleChannel Param Set Err: %d \n", "tqSetShuffleChannelOutImg Err: %x \n",
      "tqPreExeShuffleChannelSet Err: %x \n"),
    {0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
    K(1, O, O, 0, 0, 0, 0, 1, TQPERMUTEPARAM, "Permute Layer Init Err: %x \n",
      "Permute Param Set Err: %x \n", "tqSetPermuteOutImg Err: %x \n",
      "tqPreExePermuteSet Err: %x \n"),
    K(1, O, O, 0, 0, 0, 1u, 1, TQRESIZEPARAM, "ResizeBilinear Layer Init Err: %x \n",
      "Resize Bilinear Param Set Err: %d \n", nullptr, nullptr),
    K(8, M, O, 0, 3, 0x10u, 0, 1, TQPROPOSALPARAM, "Proposal Layer Init Err: %x \n",
      "Proposal Param Set Err: %d \n", "tqSetProposalOutImg Err: %x \n",
      "tqPreExeProposalSet Err: %x \n"),
};
#undef K

}  // namespace

// Gives the static row for a layer code, or null if the code names no kind. Model loading uses it
// to walk the records and the forward to find its messages, so both agree on which codes exist.
const TqKindInfo* tqKindInfo(i32 iLayerCode) {
    // Widened before subtracting, since a description float can convert to an i32 near the lower
    // limit, where the subtraction would overflow.
    i64 k = i64(iLayerCode) - TQ_LAYER_BASE;
    if (k < 0 || k >= TQ_KIND_SLOTS) return nullptr;
    // A row without an Init message is an unused slot. A new kind therefore needs a non-null
    // szInitErr or it will be treated as unknown.
    return kKinds[k].szInitErr ? &kKinds[k] : nullptr;
}

// True for a code with a filled row, even when the kernel table has no entry for it; a missing
// kernel shows up in the forward.
bool tqIsLayerCode(i32 v) { return tqKindInfo(v) != nullptr; }
