// TQNN engine internals: tensors, layer units, parameter records, the network.
#pragma once

#include "tqnn/tqnn.h"

#include <android_log.h>

#include <cmath>

// Describes a network as an array of layer units, each pairing an untyped parameter record with
// the function that runs it. Tensors are plain descriptors over float buffers, and their packed
// image IDs are what links one layer's output to another layer's input. The table type at the end
// describes how a kind's record is laid out in the model description, while the declarations
// between cover building, memory, forward and the layer kernels. The small inline helpers fix the
// rules shared by these parts: ID fields, plane padding and the treatment of NaN and signed zero.
// The log macro writes at info priority, for errors too.
#define TQLOG(...) __android_log_print(ANDROID_LOG_INFO, "TQNN:", __VA_ARGS__)

enum {
    TQ_LAYER_BASE = 0x5500,
    TQ_KIND_SLOTS = 38,
    // 255 is also the largest node number that tqNodeNum can return, since it reads 8 bits.
    // Raising the limit means widening that field of the image ID as well.
    TQ_MAX_NODES = 255,
    // 16777216 floats are 64 MiB, so both the float count and the byte count of one map still fit
    // in an i32.
    TQ_MAX_TENS_FLOATS = 1 << 24,  // cap on C x pitch of one feature map
};

// Layer kinds: code - 0x5500.
enum {
    TQK_BN = 0x00,
    TQK_CONV,
    TQK_DROPOUT,
    TQK_ELTWISE,
    TQK_FC,
    TQK_LRN,
    TQK_POOL,
    TQK_RELU,
    TQK_SOFTMAX,
    TQK_DECONV,
    TQK_INPIMG,
    TQK_CONCAT,
    TQK_SCALE,
    TQK_ROIPOOL,
    TQK_SIGMOID,
    // The explicit values here and below leave 0x0F, 0x16 and 0x19 without a kind. These numbers
    // are part of the layer codes found in model descriptions, so a new kind must not shift them:
    // a resize layer, for example, is 0x551B.
    TQK_UPSAMPLE = 0x10,
    TQK_SLICE,
    TQK_NORMALIZE,
    TQK_FLATTEN,
    TQK_DETOUT,
    TQK_RESHAPE,
    TQK_PRIORBOX = 0x17,
    TQK_SHUFFLE,
    TQK_PERMUTE = 0x1A,
    TQK_RESIZE,
    TQK_PROPOSAL,
};

// Channel c starts at pfImgData + c * iImgPitch, and the rows inside a plane follow each other
// without gaps. A 3 x 5 x 5 map has 25 values per plane and a pitch of 28, so it takes 84 floats,
// of which 9 are padding. Code that runs over C * H * W floats in one go would read padding as
// values and miss the end of the last plane.
struct TQTENSOR {
    i32 iDims;  // 1 vector, 2 H x W, 3 C x H x W
    // Three numbers packed into one word; tqMapNum, tqNodeNum and tqNetMark take them apart.
    u32 uiImgID;
    i32 iImgChnl;
    i32 iImgHgt;
    i32 iImgWth;    // a vector's length
    i32 iImgPitch;  // floats per channel plane: H x W rounded up to 4
    float* pfImgData;
};

struct TQVECTOR {
    i32 iVectLenth;
    float* pfVectData;
};

// There is no pitch field, so unlike a TQTENSOR this record cannot tell a reader about padding
// between rows.
struct TQMAT {
    i32 iMatHgt;
    i32 iMatWth;
    float* pfMatData;
};

struct TQTENSLIST {
    i32 iTensLen;
    TQTENSOR* pstTensData;
};

// The four sides are separate, so padding may be uneven: a height of 5 with top 0 and bottom 1
// becomes 6.
struct TQPAD {
    i32 iPadTop;
    i32 iPadBottom;
    i32 iPadLeft;
    i32 iPadRight;
    i32 enPadType;  // 0 constant, 1 repeat the edge
    i32 enPadTerm;
    float fPadValue;
};

// The engine's counterpart of the normalisation fields in TQINPIMGINF. The caller's record is read
// only during the build, so a forward must not depend on the caller's arrays still being alive.
struct TQINPNORM {
    i32 enMeanNormMode;
    i32 iMeanFlag;
    i32 iNormFlag;
    i32 iReserved;
    float* pfMean;
    float* pfNorm;
};

// This and the following records hold their tensor descriptors by value. A data pointer written to
// one descriptor does not reach another copy of it, such as one in a layer unit's tensor array, so
// the copies have to be kept in step explicitly.
struct TQBNPARAM {
    TQTENSOR stInpImg;
    TQVECTOR stAParam;
    TQVECTOR stBParam;
    TQTENSOR stOutImg;
    i32 iLayerArg;
    i32 iFramework;
};

struct TQCONVPARAM {
    // With dilation d, a kernel side k spans d * (k - 1) + 1 input values: a side of 3 with
    // dilation 2 spans 5. Output sizes have to be worked out from that span, not from k.
    i32 iKnlHgt, iKnlWth, iStrideHgt, iStrideWth, iDilationHgt, iDilationWth;
    i32 iBiasTerm, iWholeKnl, iGroup;
    TQPAD stPad;
    TQTENSOR stInpImg;
    TQMAT stKnlMat;
    TQVECTOR stBias;
    TQTENSOR stOutImg;
    i32 iLayerArg;
    u32 uiBorderImgID;
};

struct TQDROPOUTPARAM {
    float fScale;
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQELTPARAM {
    i32 enEltOp;
    TQTENSLIST stInpList;
    // The sum, scale and bias kernels take this vector; the product and maximum kernels have no
    // parameter for it.
    TQVECTOR stCoeff;
    TQTENSLIST stOutList;
    i32 iLayerArg;
};

struct TQFCPARAM {
    i32 iBiasTerm;
    TQTENSOR stInpImg;
    TQMAT stWeightMat;
    TQVECTOR stBias;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQLRNPARAM {
    i32 iLocalSize;
    float fAlpha;
    float fBeta;
    i32 enNormRegion;
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQPOOLPARAM {
    // Width comes before height here, the reverse of TQCONVPARAM and TQDECONVPARAM. All are i32,
    // so a list of values in the wrong order compiles without complaint.
    i32 iStrideWth, iStrideHgt, iKernelWth, iKernelHgt, iGlobalPool;
    TQPAD stPoolPad;
    i32 enPoolMethod;
    i32 iFramework;
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iLayerArg;
    u32 uiBorderImgID;
};

struct TQRELUPARAM {
    // In tqReluOne a slope matters for types 1 and 2 alone; type 0 and the clipped types ignore
    // it.
    TQVECTOR stSlope;
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 enReluType;
    i32 iLayerArg;
    i32 iFramework;
};

// Two kernels are declared for this kind: tqSoftmaxInPlace_neon works on a single tensor,
// tqSoftmaxOutPlace_neon on separate input and output tensors.
struct TQSOFTMAXPARAM {
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iAxis;
    i32 iLayerArg;
};

// Sizes run the opposite way from a convolution: with dilation 1 a side becomes (in - 1) * stride
// + kernel - pads. An input side of 4 with stride 2, kernel 4 and one pad on both sides gives 6 +
// 4 - 2 = 8.
struct TQDECONVPARAM {
    i32 iKnlHgt, iKnlWth, iStrideHgt, iStrideWth, iDilationHgt, iDilationWth;
    i32 iBiasTerm, iGroup;
    i32 iFramework;
    TQPAD stPad;
    TQTENSOR stInpImg;
    TQMAT stKnlMat;
    TQVECTOR stBias;
    TQTENSOR stOutImg;
    i32 iLayerArg;
    u32 uiBorderImgID;
};

struct TQINPIMGPARAM {
    u32 enPixelFormat;
    u32 enDataType;
    i32 iImgChnl;
    i32 iImgWth;
    i32 iImgHgt;
    // Untyped because the elements may be bytes or floats; enDataType must be consulted before the
    // pointer is cast.
    void* pvdImgData;
    TQINPNORM stNorm;
    TQTENSOR stOutImg;
};

// Like TQINPIMGPARAM and TQSIGMOIDPARAM, this record has no iLayerArg. In the others the field
// sits at differing offsets, so a per-forward argument must be stored through the record's real
// type, not through a common prefix.
struct TQCONCATPARAM {
    i32 iAxis;
    TQTENSLIST stInpList;
    TQTENSOR stOutImg;
};

struct TQSCALEPARAM {
    i32 iBiasTerm;
    TQVECTOR stScale;
    TQVECTOR stBias;
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQROIPOOLPARAM {
    i32 iRoiParam;
    float fSpatialScale;
    TQTENSOR stInpImg;
    TQTENSOR stRoiImg;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQSIGMOIDPARAM {
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iFramework;
};

struct TQUPSAMPLEPARAM {
    TQTENSOR stInpImg;
    i32 iScaleHgt;
    i32 iScaleWth;
    TQVECTOR stScale;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

// The mirror image of TQCONCATPARAM: one input and a list of outputs, which divide the input along
// iAxis.
struct TQSLICEPARAM {
    i32 iDims;
    i32 iAxis;
    TQTENSLIST stOutList;
    TQTENSOR stInpImg;
    i32 iLayerArg;
};

struct TQNORMALIZEPARAM {
    i32 iNormParam;
    i32 iAcrossSpatial;
    float fEps;
    i32 iIsChannelShared;
    TQVECTOR stScaleData;
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

// Flattening has to drop the plane padding. A 3 x 5 x 5 input occupies 84 floats but yields a
// vector of 75, so reusing the input's buffer unchanged works only if H x W is a multiple of 4 or
// there is one channel.
struct TQFLATTENPARAM {
    TQTENSOR stInpImg;
    i32 iAxis;
    i32 iEndAxis;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQDETOUTPARAM {
    i32 iClassNum;
    i32 iNmsTopK;
    i32 iKeepTopK;
    i32 iBackgroundId;
    float fNmsThreshold;
    float fConfidenceThreshold;
    // Location comes before confidence here, but tqDetectionOutput takes confidence first. Both
    // are TQMAT, so the compiler does not notice a swap.
    TQMAT stLocMat;
    TQMAT stConfMat;
    TQMAT stPriorMat;
    TQMAT stOutMat;
    i32 iLayerArg;
};

// A reshape meets the same padding as a flatten: when H x W changes, so may the pitch, and equal
// value counts do not mean equal buffer layouts.
struct TQRESHAPEPARAM {
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQPRIORBOXPARAM {
    float afVariance[4];
    i32 iFlip;
    i32 iClip;
    i32 iImgW;
    i32 iImgH;
    float fStepW;
    float fStepH;
    float fOffset;
    TQTENSOR stInpImg0;
    TQTENSOR stInpImg1;
    TQVECTOR stMinSizesVec;
    TQVECTOR stMaxSizesVec;
    TQVECTOR stAspectRatiosVec;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQSHUFFLEPARAM {
    TQTENSOR stInpImg;
    i32 iGroup;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQPERMUTEPARAM {
    // One integer stands for the entire axis order, so it is a code to be interpreted, not a list
    // of axes.
    i32 iOrder;
    TQTENSOR stInpImg;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQRESIZEPARAM {
    TQTENSOR stInpImg;
    u32 iAlignCorners;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

struct TQPROPOSALPARAM {
    i32 iFeatStride;
    i32 iBaseSize;
    i32 iPreNmsTopN;
    i32 iPostNmsTopN;
    i32 iMinSize;
    float fNmsThresh;
    TQVECTOR stRatios;
    TQVECTOR stScales;
    TQTENSOR stInpImg0;
    TQTENSOR stInpImg1;
    TQTENSOR stImgInfo;
    TQTENSOR stOutImg;
    i32 iLayerArg;
};

// The record's type is lost at this call. The function and the record must come from the same
// layer code, since nothing at compile time or in the pointer itself reveals a mismatch.
typedef i32 (*TqLayerExeFn)(void* pvdLayerParam);

// One step of the network. The tensor arrays here give code that does not know the kind a uniform
// view of inputs and outputs; tqMapReadLater walks them without touching the parameter record. A
// change of inputs must therefore show up here too, not just in the record.
struct TQLAYERUNIT {
    i32 iLayerIdx;
    void* pvdLayerParam;
    i32 iInpTensNum;
    TQTENSOR* pstInpTens;
    i32 iOutTensNum;
    TQTENSOR* pstOutTens;
    i32 enLayerType;
    i32 iOutPlace;
    TqLayerExeFn pfnLayerExe;
};

// The name array has the size used in the caller's records, 20 bytes, which leaves 19 characters
// when a terminating zero is stored.
struct TQIMGNAMEID {
    u32 uiImgID;
    char szImgName[TQ_NAME_LEN];
};

// A buffer that feature maps can share over time. Sharing is sound just when the earlier map has
// no reader left, which is the question tqMapReadLater answers.
struct TQPONDBUF {
    i32 iAlign;
    i32 iBufIdx;
    i32 iBufSize;
    i32 iInUse;
    void* pvdBuf;
};

// Callers see this type by forward declaration alone and hold pointers to it, so fields can be
// added or moved without breaking them. The records in tqnn.h, by contrast, have their sizes
// pinned by static assertions.
struct TQNNNET {
    // tqMapReadLater scans units up to this count, so the units below it need valid input counts
    // and tensor pointers before it is called.
    i32 iLayerNum;
    i32 iLayerBuilt;
    i32 iForwardCnt;
    i32 iInpImgNum;
    i32 iOutImgNum;
    i32 iOutImgMet;
    TQIMGNAMEID* pstInpNameIdTab;
    TQIMGNAMEID* pstOutNameIdTab;
    TQTENSOR* pstOutImgArray;
    i32 iHeadRead;
    i32 aiModelHead[4];
    i32 iPlatform;
    i32 iFramework;
    i32 iPondBufNum;
    TQPONDBUF* pstPondBuf;
    // Start of a contiguous array indexed by layer number, not the head of a linked list.
    TQLAYERUNIT* pstLayerUnitHead;
    void* pvdLayerInpTensorBuffer;
    void* pvdLayerOutTensorBuffer;
    void* pvdLayerStructBuffer;
    float* pfWeightBuf;
    // Descriptor counts from the description's walk.
    i32 iInpTensTotal;
    i32 iOutTensTotal;
};

// Kinds.
bool tqIsLayerCode(i32 v);

// Model building (tqmodel.cpp).
i32 tqCreateNet(const float* pfModelProto, const void* pvdModelParam, i32 iModelProtoLen,
                i32 iModelParamLen, i32 iInpImgNum, const TQINPIMGINF* pstInpImgInf,
                PST_TQNNNET* ppstNet);
// The description's length counts floats, whereas the weight blob's length counts bytes; mixing
// them up is off by a factor of four.
i32 tqCreateModelProto(const float* pfModelProto, i32 iModelProtoLen, i32 iInpImgNum,
                       const TQINPIMGINF* pstInpImgInf, TQNNNET* pstNet);
i32 tqNetPreCalc(const float* pfModelProto, i32 iModelProtoLen, TQNNNET* pstNet);
i32 tqCreateNetInOutImgNameIDMapTabel(TQNNNET* pstNet, const float* pfModelProto,
                                      i32 iModelProtoLen, i32* piNameStart);
// Takes the address of the handle rather than the handle; tqSuperNetRelease passes the slot of its
// array and has already ruled out a null network.
void tqReleaseNet(PST_TQNNNET* ppstNet);
i32 tqGetImgIDByName(const char* szImgName, i32 iNum, const TQIMGNAMEID* pstTab);

// Weights (tqweight.cpp).
i32 tqCreateModelParam(const void* pvdModelParam, i32 iModelParamLen, i32 iInpImgNum,
                       const TQINPIMGINF* pstInpImgInf, TQNNNET* pstNet);

// Pond (tqpond.cpp).
void* tqFastMalloc_Align16Byte(size_t n);
// Counterpart of tqFastMalloc_Align16Byte. Keep the two paired and do not hand such a block to
// std::free.
void tqFastFree_Align16Byte(void* p);
i32 tqCreateFeaturMapPond(TQNNNET* pstNet);
i32 tqPickImgFromPond(TQNNNET* pstNet, TQTENSOR* pstImg);

// Forward (tqforward.cpp).
i32 tqNetForward(i32 iInpImgNum, TQNETIMG* astInpImg, i32 iLayerArg, TQNNNET* pstNet,
                 i32 iOutImgNum, TQNETIMG* astOutImg);
i32 tqGetTheNetOutImgData(i32 iOutImgNum, TQNETIMG* astOutImg, TQNNNET* pstNet);
TqLayerExeFn tqGetLayerExe(i32 iLayerCode);
#if defined(PLN_TEST_HOOKS)
// Test hook: replaces a slot of the operation table, returns the old entry.
TqLayerExeFn tqSetLayerExeForTest(i32 iLayerCode, TqLayerExeFn fn);
#endif

// Layers.
i32 tqExeInpImg(void* pvdLayerParam);
i32 tqInpImg_neon(i32 iImgChnl, i32 iImgWth, i32 iImgHgt, const void* pvdImgData, u32 enPixelFormat,
                  u32 enDataType, const TQINPNORM* pstNorm, TQTENSOR* pstOutImg);
i32 tqResizeU8Bilinear_neon(const u8* pucSrc, i32 iChnl, i32 iSrcWth, i32 iSrcHgt, u8* pucDst,
                            i32 iDstWth, i32 iDstHgt);
i32 tqPixelToPlanar(const u8* pucSrc, i32 iWth, i32 iHgt, u32 enPixelFormat, TQTENSOR* pstOutImg);
i32 tqSubMeanAndNorm_neon(TQTENSOR* pstImg, const TQINPNORM* pstNorm);
// Height comes before width here and in tqCopyToBorderImg_neon, but after it in tqInpImg_neon,
// tqResizeU8Bilinear_neon and tqPixelToPlanar. Source and destination pitches are separate because
// padding changes the plane size: 5 x 5 has pitch 28, and one pad on all sides makes it 7 x 7 with
// pitch 52.
i32 tqPadImg(const float* pfSrc, i32 iChnl, i32 iHgt, i32 iWth, i32 iSrcPitch, const TQPAD* pstPad,
             i32 iDstPitch, float* pfDst);
i32 tqCopyToBorderImg_neon(const float* pfSrc, i32 iChnl, i32 iHgt, i32 iWth, i32 iSrcPitch,
                           const TQPAD* pstPad, i32 iDstPitch, float* pfDst);

// Layer kernels, their exe wrappers and the checks that refuse at build
// time the shapes a kernel cannot serve.
i32 tqExeRelu(void* pvdLayerParam);
// Const on a tensor parameter protects the descriptor, not the floats: pfImgData remains a pointer
// to writable data. Where input and output descriptors share a buffer, the input values are
// overwritten even though the signature looks read-only.
i32 tqRelu_neon(const TQTENSOR* pstInpImg, const TQVECTOR* pstSlope, i32 enReluType,
                TQTENSOR* pstOutImg);
i32 tqReluVect_neon(const TQVECTOR* pstInpVec, const TQVECTOR* pstSlope, i32 enReluType,
                    TQVECTOR* pstOutVec);
// Works in place, with one slope for the whole run of values; a caller with several slopes has to
// split the data and call it once per slope.
void tqReluSlopeRow_neon(i32 count, i32 enReluType, float* data, float slope);
i32 tqExeBN(void* pvdLayerParam);
i32 tqExeScale(void* pvdLayerParam);
i32 tqBatchNorm_neon(const TQTENSOR* pstInpImg, const TQVECTOR* pstAParam,
                     const TQVECTOR* pstBParam, TQTENSOR* pstOutImg);
i32 tqScale_neon(const TQTENSOR* pstInpImg, i32 iBiasTerm, const TQVECTOR* pstBias,
                 const TQVECTOR* pstScale, TQTENSOR* pstOutImg);
i32 tqExeEltwise(void* pvdLayerParam);
i32 tqEltwise_neon(const TQTENSLIST* pstInpList, const TQVECTOR* pstCoeff, i32 enEltOp,
                   TQTENSLIST* pstOutList);
i32 tqEltProd_neon(i32 n, const TQTENSOR* in, TQTENSOR* out);
i32 tqEltSum_neon(i32 n, const TQTENSOR* in, const TQVECTOR* coef, TQTENSOR* out);
i32 tqEltMax_neon(i32 n, const TQTENSOR* in, TQTENSOR* out);
i32 tqEltScale_neon(i32 n, const TQTENSOR* in, const TQVECTOR* coef, TQTENSOR* out);
i32 tqEltBias_neon(i32 n, const TQTENSOR* in, const TQVECTOR* coef, TQTENSOR* out);
i32 tqExeFC(void* pvdLayerParam);
i32 tqFC_neon(const TQTENSOR* pstInpImg, const TQMAT* pstWeightMat, const TQVECTOR* pstBias,
              i32 iBiasTerm, TQTENSOR* pstOutImg);
i32 tqExeSoftmax(void* pvdLayerParam);
i32 tqSoftmax_neon(TQTENSOR* pstInpImg, TQTENSOR* pstOutImg, i32 iDims, i32 iAxis);
i32 tqSoftmaxInPlace_neon(TQTENSOR* pstImg, i32 iDims, i32 iAxis);
i32 tqSoftmaxOutPlace_neon(const TQTENSOR* pstInpImg, TQTENSOR* pstOutImg, i32 iDims, i32 iAxis);
float tqExpLane(float t);  // one lane of the four-lane exponential
i32 tqExeSigmoid(void* pvdLayerParam);
i32 tqSigmoid_neon(const TQTENSOR* pstInpImg, TQTENSOR* pstOutImg);
i32 tqSigmoidVect_neon(const TQVECTOR* pstInpVec, TQVECTOR* pstOutVec);
i32 tqExeDropOut(void* pvdLayerParam);
i32 tqExeLrn(void* pvdLayerParam);
i32 tqExeDeconv(void* pvdLayerParam);
// The shared dimension K stands between M and N, while the BLAS sgemm order is M, N, K. Check the
// argument order when moving a call from one to the other.
void tqSgemm_neon(const float* A, const float* B, float* C, i32 M, i32 K, i32 N);
void tqCol2Im(const float* pfCol, i32 C, i32 H, i32 W, i32 kh, i32 kw, i32 top, i32 bottom,
              i32 left, i32 right, i32 sh, i32 sw, float* pfDst);
i32 tqExeSlice(void* pvdLayerParam);
i32 tqExeProposal(void* pvdLayerParam);
i32 tqProposal(const TQTENSOR* pstInpImg0, const TQTENSOR* pstInpImg1, const TQTENSOR* pstImgInfo,
               const TQPROPOSALPARAM* pstProposalParam, TQTENSOR* pstOutImg);
void tqSortProposal(float* boxes, float* scores, i32 lo, i32 hi);
i32 tqExeShuffleChannel(void* pvdLayerParam);
i32 tqExeRoiPool(void* pvdLayerParam);
i32 tqExeNormalize(void* pvdLayerParam);
i32 tqSlice(const TQTENSOR* pstInpImg, i32 iDims, i32 iAxis, TQTENSLIST* pstOutList);
i32 tqSliceCheckShape(const TQTENSOR* in, i32 iDims, i32 iAxis, const TQTENSLIST* outs);
i32 tqShuffleChannel(const TQTENSOR* pstInpImg, i32 iGroup, TQTENSOR* pstOutImg);
i32 tqRoiPool(const TQTENSOR* pstInpImg, const TQTENSOR* pstRoiImg, i32 iRoiParam,
              float fSpatialScale, TQTENSOR* pstOutImg);
i32 tqNormalize(TQTENSOR* pstInpImg, const TQNORMALIZEPARAM* pstNormalizeParam,
                TQTENSOR* pstOutImg);
i32 tqDeconv_neon(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias,
                  const TQPAD* pstPad, const TQDECONVPARAM* pstRec, TQTENSOR* pstOutImg);
i32 tqDeconvGroup(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias,
                  const TQPAD* pstPad, const TQDECONVPARAM* pstRec, TQTENSOR* pstOutImg);
i32 tqDeconvTransKernel(const float* pfSrc, float* pfDst, i32 iGroup, i32 iOutChnlG, i32 iInChnlG,
                        i32 iKnlHgt, i32 iKnlWth, i32 iFramework170);
bool tqDeconvShapeServed(const TQDECONVPARAM* pstRec, const TQPAD* pstPad, const TQTENSOR* in,
                         const TQTENSOR* out);
// The input descriptor is not const here, nor in the dropout, softmax and normalize kernels, so do
// not count on it being unchanged after the call.
i32 tqLrn_neon(TQTENSOR* pstInpImg, const TQLRNPARAM* pstLrnParam, TQTENSOR* pstOutImg);
i32 tqDropOutImg_neon(TQTENSOR* pstInpImg, TQTENSOR* pstOutImg, float fScale);
i32 tqDropOutVect_neon(TQVECTOR* pstInpVec, TQVECTOR* pstOutVec, float fScale);
i32 tqExePool(void* pvdLayerParam);
i32 tqPool_neon(const TQTENSOR* pstInpImg, const TQPOOLPARAM* pstRec, TQTENSOR* pstOutImg);
i32 tqPoolGeneric(const TQTENSOR* pstWork, const TQPOOLPARAM* pstRec, TQTENSOR* pstOutImg);
i32 tqGlobalPoolVect_neon(const TQTENSOR* pstInpImg, const TQPOOLPARAM* pstRec,
                          TQVECTOR* pstOutVec);
i32 tqGlobalPool_neon(const TQTENSOR* pstInpImg, const TQPOOLPARAM* pstRec, TQTENSOR* pstOutImg);
i32 tqPoolCheckShape(const TQTENSOR* pstInpImg, const TQPOOLPARAM* pstRec,
                     const TQTENSOR* pstOutImg);
i32 tqExeConcat(void* pvdLayerParam);
i32 tqExePermute(void* pvdLayerParam);
i32 tqExeFlatten(void* pvdLayerParam);
i32 tqExeUpSample(void* pvdLayerParam);
i32 tqConcat(const TQTENSLIST* pstInpList, i32 iDims, i32 iAxis, TQTENSOR* pstOutImg);
i32 tqPermute(const TQTENSOR* pstInpImg, i32 iOrder, TQTENSOR* pstOutImg);
i32 tqFlatten(const TQTENSOR* pstInpImg, i32 iAxis, i32 iEndAxis, TQTENSOR* pstOutImg);
i32 tqUpSample_neon(const TQTENSOR* pstInpImg, i32 iFactor1, i32 iFactor2, const TQVECTOR* pstScale,
                    TQTENSOR* pstOutImg);
i32 tqConcatCheckShape(const TQTENSLIST* pstInpList, i32 iAxis, const TQTENSOR* pstOutImg);
i32 tqPermuteCheckShape(const TQTENSOR* in, i32 iOrder, const TQTENSOR* out);
i32 tqFlattenCheckShape(const TQTENSOR* in, i32 iAxis, i32 iEndAxis, const TQTENSOR* out);
i32 tqUpSampleCheckShape(const TQTENSOR* in, const TQVECTOR* scale, const TQTENSOR* out);
i32 tqExeReshape(void* pvdLayerParam);
i32 tqExeResizeBilinear(void* pvdLayerParam);
i32 tqReshape(const TQTENSOR* pstInpImg, TQTENSOR* pstOutImg);
i32 tqResizeBilinear(const TQTENSOR* pstInpImg, u32 iAlignCorners, TQTENSOR* pstOutImg);
i32 tqReshapeCheckShape(const TQTENSOR* in, const TQTENSOR* out);
i32 tqExePriorBox(void* pvdLayerParam);
i32 tqExeDetectionOutput(void* pvdLayerParam);
i32 tqPriorBox(const TQTENSOR* pstInpImg0, const TQTENSOR* pstInpImg1,
               const TQPRIORBOXPARAM* pstRec, const TQVECTOR* pstMinSizes,
               const TQVECTOR* pstMaxSizes, const TQVECTOR* pstAspectRatios, TQTENSOR* pstOutImg);
i32 tqDetectionOutput(const TQMAT* pstConfMat, const TQMAT* pstLocMat, const TQMAT* pstPriorMat,
                      const TQDETOUTPARAM* pstRec, TQMAT* pstOutMat);
void tqSortScoreIdx(float (*boxes)[4], i32* labels, float* scores, i32 lo, i32 hi);
i32 tqPriorBoxCheckShape(const TQTENSOR* in0, const TQPRIORBOXPARAM* p, const TQVECTOR* mins,
                         const TQVECTOR* maxs, const TQVECTOR* ars, const TQTENSOR* out);
i32 tqDetectionOutputCheckShape(const TQMAT* conf, const TQMAT* loc, const TQMAT* prior,
                                const TQDETOUTPARAM* p, const TQMAT* out);
// Build-time refusal of the shapes the layers' kernels cannot serve: 0 or 0x1004.
i32 tqCheckLayerSetup(const TQNNNET* pstNet);

// Arm FMAX / FMIN on one value: NaN in, NaN out; +0 above -0.
inline float tqFMax(float a, float b) {
    // A value differs from itself only when it is NaN, and the sum then passes the NaN on. A bare
    // comparison would be false for NaN and return b, hiding a NaN in a. Compiler options that
    // assume NaN never occurs may remove this test.
    if (a != a || b != b) return a + b;
    // The two zeros compare equal, so the sign bit decides: for -0 and +0 in either order the
    // result is +0.
    if (a == 0.0f && b == 0.0f) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}
inline float tqFMin(float a, float b) {
    if (a != a || b != b) return a + b;
    // The reverse of the maximum: if either zero is negative, the result is -0.
    if (a == 0.0f && b == 0.0f) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}
// One value of the ReLU layer: 0 rectifier, 1 or 2 slope on the negative
// side, any other type clipped at 6.
inline float tqReluOne(float x, i32 type, float slope) {
    // NaN passes through, and -0 becomes +0 because tqFMax prefers the positive zero.
    if (type == 0) return tqFMax(x, 0.0f);
    // With slope 0.25, -2 becomes -0.5. NaN and -0 fail the comparison and are returned unchanged,
    // so -0 keeps its sign here, unlike in the rectifier.
    if (type == 1 || type == 2) return x < 0.0f ? slope * x : x;
    // 7.5 becomes 6 and -1 becomes 0. A NaN survives both calls.
    return tqFMin(tqFMax(x, 0.0f), 6.0f);
}

// Convolution (layers/tqconv*.cpp). Every path takes the input tensor, the
// weights, the bias, the layer record, the pads and the output tensor.
typedef i32 (*TqConvKernelFn)(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat,
                              const TQVECTOR* pstBias, i32 iBiasTerm, TQTENSOR* pstOutImg);
// One shared signature lets a path hand its arguments on to another unchanged. A path that needs
// more, such as the column buffer of tqConvIm2colGemm_neon, is declared separately. TqConvKernelFn
// omits stride, dilation and pads: the first two are settled by the choice of kernel, and borders
// are added to the input beforehand.
#define TQ_CONV_PATH(name) \
    i32 name(const TQTENSOR* pstInpImg, const TQMAT* pstKnlMat, const TQVECTOR* pstBias, \
             const TQCONVPARAM* pstConvParam, const TQPAD* pstPad, TQTENSOR* pstOutImg)
i32 tqExeConv(void* pvdLayerParam);
TQ_CONV_PATH(tqConv_neon);
TQ_CONV_PATH(tqConvDispatch_neon);
TQ_CONV_PATH(tqConvSpecialised_neon);
TQ_CONV_PATH(tqConvSmallKernel_neon);
TQ_CONV_PATH(tqConvColumnPath);  // column buffer, or the direct path without one
TQ_CONV_PATH(tqConvDirect);
TQ_CONV_PATH(tqConvWholeKernel_neon);
#undef TQ_CONV_PATH
i32 tqConvIm2colGemm_neon(const TQTENSOR* pstInputImg, const TQMAT* pstKernel,
                          const TQVECTOR* pstBias, const TQCONVPARAM* pstConvParam,
                          const TQPAD* pstPad, TQTENSOR* pstOutputImg, float* pfColBuf);
// The order of the pairs varies within this one list: input, kernel and stride give width first,
// dilation and output give height first. All are i32, so check arguments by position.
i32 vtrParamCheck(const float* pfInp, i32 iInpChnl, i32 iInpWth, i32 iInpHgt, const float* pfKnl,
                  i32 iKnlWth, i32 iKnlHgt, const float* pfBias, i32 iOutChnl, i32 iPadLeft,
                  i32 iPadRight, i32 iPadTop, i32 iPadBottom, i32 iStrideWth, i32 iStrideHgt,
                  const float* pfOut, i32 iDilationHgt, i32 iDilationWth, i32 iBiasTerm, i32 iGroup,
                  i32 iOutHgt, i32 iOutWth);
// In the usual im2col layout the buffer needs C * kh * kw * oh * ow floats: 3 channels, a 3 x 3
// kernel and an 8 x 8 output take 27 * 64 = 1728.
i32 tqConvIm2col(const float* pfInp, i32 C, i32 H, i32 W, i32 iPitch, i32 kh, i32 kw, i32 sh,
                 i32 sw, const TQPAD* pad, i32 dh, i32 dw, i32 oh, i32 ow, float* pfCol);
i32 tqConvIm2colGeneral(const float* pfInp, i32 C, i32 H, i32 W, i32 iPitch, i32 kh, i32 kw, i32 sh,
                        i32 sw, const TQPAD* pad, i32 dh, i32 dw, i32 oh, i32 ow, float* pfCol);
void tqAddBias_neon(float* pfOut, i32 iChnl, i32 iWth, i32 iHgt, i32 iPitch, const float* pfBias);
// Specialised deconvolution kernels: [kernel size - 1][stride - 1], or null.
extern const TqConvKernelFn g_apfnTqDeconvKernel[4][4];
// The specialised kernel for (kernel size, stride, dilation), or null.
TqConvKernelFn tqConvKernel(i32 iKnl, i32 iStride, i32 iDilation);
// The view a path reads: a bordered copy (released by the caller with
// tqFastFree_Align16Byte) when the pads are in force, else the input.
i32 tqConvBorderInput(const TQTENSOR* pstInpImg, const TQPAD* pstPad, TQTENSOR* pstView,
                      float** ppfBorder);
// 4 after its log line when the output differs from the size rule on the view.
i32 tqConvCheckOutSize(const TQTENSOR* pstView, const TQCONVPARAM* pstConvParam,
                       const TQTENSOR* pstOutImg);
bool tqConvWholeOutServed(i32 iInpChnl, const TQTENSOR* pstOutImg);
// Build-time test: false for shapes the paths cannot compute inside their buffers.
bool tqConvShapeServed(const TQCONVPARAM* pstConvParam, const TQTENSOR* pstInpImg,
                       const TQTENSOR* pstOutImg);

// The low 12 bits, 0 to 4095. The ID 0x305007 splits into map 7, node 5 and net mark 3; bits 24
// and up are ignored by these three helpers.
inline i32 tqMapNum(u32 id) { return static_cast<i32>(id & 0xFFF); }
inline i32 tqNodeNum(u32 id) { return static_cast<i32>((id >> 12) & 0xFF); }
inline i32 tqNetMark(u32 id) { return static_cast<i32>((id >> 20) & 0xF); }
// Rounds the whole plane, not each row: 5 x 5 gives (25 + 3) / 4 * 4 = 28, and 24 stays 24. The
// i64 parameters keep h * w from overflowing for i32 sides, so compare the result with a limit
// before narrowing it.
inline i64 tqPitchOf(i64 h, i64 w) { return (h * w + 3) / 4 * 4; }

// True when a layer after layer k reads map number map.
inline bool tqMapReadLater(const TQNNNET* net, i32 k, i32 map) {
    // Starts after k, so a read by layer k itself does not count. For the last layer the loop is
    // empty and the answer is false; k = -1 would search the whole network.
    for (i32 j = k + 1; j < net->iLayerNum; ++j) {
        const TQLAYERUNIT* v = &net->pstLayerUnitHead[j];
        // Node number and net mark are left out of the comparison, so 0x305007 and 0x306007 count
        // as the same map.
        for (i32 i = 0; i < v->iInpTensNum; ++i)
            if (tqMapNum(v->pstInpTens[i].uiImgID) == map) return true;
    }
    return false;
}

// What the engine knows of each kind: the description record's layout and
// the per-kind log lines.
enum { TQ_REFS_NONE = 0, TQ_REFS_ONE = 1, TQ_REFS_COUNTED = 2 };
// Lies outside the fixed values 0 and 1, so it can share the iOutPlace field with them.
enum { TQ_PLACE_IDS = -1 };
// A description record is read in the order fields, references, trailing fields, and this entry
// says how many or what form of each to expect. A wrong count shifts the reading of whatever
// follows it in the record.
struct TqKindInfo {
    i32 iPreNum;    // fields before the references
    i32 enInpRefs;  // TQ_REFS_*
    i32 enOutRefs;
    i32 iPostNum;             // fields after the references (an axis)
    i32 iFixedInpNum;         // counted inputs that the kind needs exactly, 0: any
    // Bit j stands for field j counted from 0: a mask of 0x6 marks fields 1 and 2. The u32 limits
    // this to fields 0 to 31.
    u32 uiFloatMask;          // bit j: field j is a float, taken as stored
    u32 uiUnsignedMask;       // bit j: field j is an unsigned integer
    i32 iOutPlace;            // TQ_PLACE_IDS, 0 or 1
    // Follows the size of the kind's own parameter struct, so it has to change along with any
    // field added there.
    i32 iRecordSize;          // bytes of the parameter record
    const char* szInitErr;    // "<Kind> Layer Init Err: ..." lines
    const char* szParamErr;   // "<Kind> Param Set Err: ..." lines
    // Null for some kinds, as is the next one, so test before logging: a null format string is
    // undefined. When present, the format expects one integer argument for %x.
    const char* szSetOutErr;  // "tqSet<Kind>OutImg Err: %x \n", or null
    const char* szPreExeErr;  // "tqPreExe<Kind>Set Err: %x \n", or null
};
// The kind's entry, or null when the value is not one of the 26 layer codes.
const TqKindInfo* tqKindInfo(i32 iLayerCode);
