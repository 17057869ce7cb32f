// The engine's three calls: create, forward and release a handle array.
#include "tqnn/tqnn_types.h"

#include <cstdlib>

// Builds, runs and frees a set of networks held as one array of network pointers. The caller
// passes the same network count to each call, because the array does not store it. Creation is all
// or nothing: one failing network releases the whole array. A forward pairs network i with request
// i and carries on after a failure.
static_assert(sizeof(TQINPIMGINF) == 64, "TQINPIMGINF layout");
static_assert(sizeof(TQSUPERNETINF) == 416, "TQSUPERNETINF layout");
static_assert(sizeof(TQNETIMG) == 56, "TQNETIMG layout");
static_assert(sizeof(TQNETINFERINF) == 696, "TQNETINFERINF layout");

PST_TQNNNETCL tqSuperNetCreate(i32 iNetNum, const TQSUPERNETINF* pstSuperNetInf) {
    if (!pstSuperNetInf) {
        TQLOG("NULL == pstSuperNetInf \n");
        return nullptr;
    }
    // An array of network pointers.
    PST_TQNNNETCL nets = iNetNum < 0 ? nullptr
                                     : static_cast<PST_TQNNNETCL>(std::calloc(
                                           // NOLINTNEXTLINE(bugprone-sizeof-expression)
                                           size_t(iNetNum > 0 ? iNetNum : 1), sizeof(PST_TQNNNET)));
    // A negative count arrives here as null, while a count of 0 still gets one zeroed slot, so an
    // empty set has a non-null handle.
    if (!nets) {
        TQLOG("malloc PST_TQNNNETCL buffer error!\n");
        return nullptr;
    }
    for (i32 i = 0; i < iNetNum; ++i) {
        const TQSUPERNETINF* s = &pstSuperNetInf[i];
        i32 r = tqCreateNet(s->pfModelProto, s->pvdModelParam, s->iModelProtoLen, s->iModelParamLen,
                            s->iInpImgNum, s->astInpImgInf, &nets[i]);
        if (r != 0) {
            TQLOG("iNetIdx: %d Err: %x \n", i, r);
            // The full count is fine here: calloc left the slots not yet reached null, and the
            // release skips null slots.
            tqSuperNetRelease(iNetNum, nets);
            return nullptr;
        }
    }
    return nets;
}

i32 tqSuperNetForward(PST_TQNNNETCL pstTqnnNetHandle, i32 iNetNum, TQNETINFERINF* pstNetInferInf) {
    if (!pstNetInferInf) {
        TQLOG("NULL == pstNetInferInf in tqSuperNetForward.\n");
        return TQ_ERR_NULL;
    }
    if (!pstTqnnNetHandle) {
        TQLOG("NULL == pstTqnnNetHandle \n");
        return TQ_ERR_NULL;
    }
    if (iNetNum < 1) return 0;
    i32 acc = 0;
    for (i32 i = 0; i < iNetNum; ++i) {
        TQNETINFERINF* f = &pstNetInferInf[i];
        // Codes are merged by OR, so the result is 0 only if each network returned 0. For example
        // 0x1002 and 0x1004 merge to 0x1006, so test the result against 0 rather than against one
        // code.
        acc |= tqNetForward(f->iInpImgNum, f->astInpImg, f->iLayerArg, pstTqnnNetHandle[i],
                            f->iOutImgNum, f->astOutImg);
        if (acc != 0) TQLOG("iNetIdx: %d Err: %x \n", i, acc);
    }
    return acc;
}

void tqSuperNetRelease(i32 iNetNum, PST_TQNNNETCL pstTqnnNetHandle) {
    if (!pstTqnnNetHandle) {
        TQLOG("NULL == pstTqnnNetHandle in tqSuperNetRelease.\n");
        return;
    }
    for (i32 i = 0; i < iNetNum; ++i)
        if (pstTqnnNetHandle[i]) tqReleaseNet(&pstTqnnNetHandle[i]);
    std::free(pstTqnnNetHandle);
}
