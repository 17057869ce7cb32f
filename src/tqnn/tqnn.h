// TQNN inference engine: the caller's records and the three network calls.
#pragma once

#include "pln_types.h"

// Engine result codes.
enum {
    TQ_ERR_NULL = -1,
    TQ_ERR_NOMEM = 0x1002,
    TQ_ERR_MODEL = 0x1004,
    TQ_ERR_FIRST_LAYER = 0x1005,
    TQ_ERR_NO_OP = 0x1006,
    TQ_ERR_PLACE = 0x1007,
    TQ_ERR_POND = 0x1008,
    TQ_ERR_OUTPUT = 0x1009,
    TQ_ERR_WEIGHT = 0x100A,
    TQ_ERR_NODE = 0x1011,
};

enum { TQ_MAX_IMG_NUM = 6, TQ_NAME_LEN = 20 };

// Element types of a caller image.
enum { TQ_DATA_U8 = 1, TQ_DATA_F32 = 116 };

// How one network input is normalised; read only while the network is built.
struct TQINPIMGINF {
    u32 iSize;  // 64
    char szImgName[TQ_NAME_LEN];
    i32 iMeanFlag;  // 1: subtract pfMean
    i32 iNormFlag;  // 1: multiply by pfNorm
    i32 iReserved;
    i32 enMeanNormMode;  // 0 per channel, 1 per pixel, 2 per element
    i32 enPixelFormat;
    const float* pfMean;
    const float* pfNorm;
};

// One network to build. iModelParamLen is the weight blob's length in bytes:
// the blob is read within it and must be used up exactly.
struct TQSUPERNETINF {
    u32 iSize;  // 416
    i32 iInpImgNum;
    i32 iModelProtoLen;  // floats in pfModelProto
    i32 iModelParamLen;  // bytes in pvdModelParam
    const float* pfModelProto;
    const void* pvdModelParam;
    TQINPIMGINF astInpImgInf[TQ_MAX_IMG_NUM];
};

// One caller-side image.
struct TQNETIMG {
    u32 iSize;  // 56
    u32 enDataType;
    char szImgName[TQ_NAME_LEN];
    i32 iImgChnl;
    i32 iImgHgt;
    i32 iImgWth;
    i32 iRowPitch;    // elements, outputs only
    i32 iPlanePitch;  // elements, outputs only
    void* pvdImgData;
};

// One network's forward.
struct TQNETINFERINF {
    u32 iSize;  // 696
    i32 iInpImgNum;
    i32 iOutImgNum;
    TQNETIMG astInpImg[TQ_MAX_IMG_NUM];
    TQNETIMG astOutImg[TQ_MAX_IMG_NUM];
    i32 iLayerArg;
};

struct TQNNNET;
typedef TQNNNET* PST_TQNNNET;
typedef PST_TQNNNET* PST_TQNNNETCL;

PST_TQNNNETCL tqSuperNetCreate(i32 iNetNum, const TQSUPERNETINF* pstSuperNetInf);
i32 tqSuperNetForward(PST_TQNNNETCL pstTqnnNetHandle, i32 iNetNum, TQNETINFERINF* pstNetInferInf);
void tqSuperNetRelease(i32 iNetNum, PST_TQNNNETCL pstTqnnNetHandle);
