/*
 * Sets the starting values of the size plan and the held hint, and releases both; the init
 * functions leave each block's memory managers untouched, and the free functions rely on them.
 */
#include "sizeplan.h"

#include "vzbase.h"

int sizePlanInit(SizePlan* sizes, const PlnModuleParams* params) {
    if (!sizes || !params) return PLN_ERR_ARG;
    const i32 w = params->trackWidth, h = params->trackHeight;
    sizes->trackWidth = w;
    sizes->trackHeight = h;
    sizes->direction = params->startCode;
    sizes->minPasteHeight = (h / 40) * 16;
    sizes->minPasteWidth = (w / 40) * 16;
    // A height of 1080 gives 1080 / 448 = 2, so 64; a width of 1920 gives 96. Both caps are
    // multiples of 32 and at least 32.
    sizes->seamCapX = h < 896 ? 32 : (h / 448) * 32;
    sizes->seamCapY = w < 1280 ? 32 : (w / 20) & ~31;
    sizes->bandX = 8;
    sizes->bandY = 8;
    return PLN_OK;
}

int sizePlanFree(SizePlan** sizes) {
    if (!sizes) return PLN_ERR_ARG;
    if (!*sizes) return PLN_OK;
    // The handle lives in the block, so it is read before the block is freed.
    const MemMgr mgr = (*sizes)->mgr;
    VzMemFree(mgr, *sizes);
    if (mgr) VzMemMgrDestroy(mgr);
    *sizes = nullptr;
    return PLN_OK;
}

int hintStateInit(HintState* hints, const PlnModuleParams* params) {
    if (!hints || !params) return PLN_ERR_ARG;
    hints->marker[0] = hints->marker[1] = -1;
    hints->held = 0;
    hints->heldFrame = 0;
    return PLN_OK;
}

int hintStateFree(HintState** hints) {
    if (!hints) return PLN_ERR_ARG;
    if (!*hints) return PLN_OK;
    const MemMgr mgr = (*hints)->mgr;
    VzMemFree(mgr, *hints);
    if (mgr) VzMemMgrDestroy(mgr);
    *hints = nullptr;
    return PLN_OK;
}
