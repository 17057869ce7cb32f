/*
 * Sets up and tears down the motion state of one sweep. Setup zeroes the shifts and allocates the
 * tracking-size image; teardown releases the record through its own manager, then the manager
 * itself.
 */
#include "guide.h"

#include "guidemotion.h"
#include "image.h"
#include "vzbase.h"

int guideStateInit(GuideState* guide, const PlnModuleParams* params) {
    if (!guide || !params) return PLN_ERR_ARG;
    guide->lastShift = {0, 0};
    guide->disp = {0, 0};
    guide->pos = {0, 0};
    guide->remainder[0] = guide->remainder[1] = 0.0f;
    static const u8 kZero[4] = {0, 0, 0, 0};
    const int rc = imgSetup(&guide->work, params->imageFormat, params->trackWidth,
                            params->trackHeight, params->trackWidth, kZero, 1, 1, guide->mgr);
    if (rc != PLN_OK) return rc;
    guide->trackState = 2;
    gyroRingInit(&guide->gyro);
    return PLN_OK;
}

int guideStateFree(GuideState** guide) {
    if (!guide) return PLN_ERR_ARG;
    GuideState* g = *guide;
    if (!g) return PLN_OK;
    // Copied out because g is freed before its manager.
    const MemMgr mgr = g->mgr;
    // The ring is part of this record, so an active one is reset before the memory is freed.
    if (gyroRingActive() == &g->gyro) gyroRingReset();
    guideTrackerFree(&g->tracker, mgr);
    if (g->work.plane[0]) imgFreePlanes(&g->work, mgr);
    if (g->ref.plane[0]) imgFreePlanes(&g->ref, mgr);
    VzMemFree(mgr, g);
    if (mgr) VzMemMgrDestroy(mgr);
    *guide = nullptr;
    return PLN_OK;
}
