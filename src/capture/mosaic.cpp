/*
 * Sets up and releases the plan of a sweep. Initialisation resets the counters and both sides,
 * fills the tables of planned positions according to the side flags, and converts the step from
 * bar pixels to tracking pixels. The tables survive a re-initialisation and are reused when their
 * length still fits. Release ends with the manager that holds the record itself.
 */
#include "mosaic.h"

#include "image.h"
#include "numeric.h"
#include "vzbase.h"

namespace {

// A zeroed table of count entries; the side's old table is kept when it
// already holds that many.
int sideTable(MosaicSide* side, i32 count, MemMgr mgr) {
    // A table of another length is freed first; one of equal length is merely cleared below, which
    // spares an allocation.
    if (side->planned && side->plannedCount != count) {
        VzMemFree(mgr, side->planned);
        side->planned = nullptr;
    }
    const i64 bytes = i64{count} * static_cast<i64>(sizeof(IPoint));
    if (!side->planned) side->planned = static_cast<IPoint*>(VzMemAlloc(mgr, bytes));
    if (!side->planned) {
        side->plannedCount = 0;
        return PLN_ERR_NOMEM;
    }
    VzMemSet(side->planned, 0, bytes);
    side->plannedCount = count;
    side->plannedIndex = 0;
    return PLN_OK;
}

void sideClear(MosaicSide* side, MemMgr mgr) {
    IPoint* table = side->planned;
    const i32 count = side->plannedCount;
    VzMemSet(side, 0, sizeof(*side));
    side->planned = table;  // reused by a re-init
    side->plannedCount = count;
    side->mgr = mgr;
    side->canvasState = -1;
}

}  // namespace

int mosaicPlanInit(MosaicPlan* plan, const PlnModuleParams* params, i32 frames, const i32 step[2],
                   MemMgr mgr) {
    if (!plan || !params || !step) return PLN_ERR_ARG;
    plan->mgr = mgr;
    plan->axis = params->axis;
    plan->flags = params->flags;
    plan->newSide = 0;
    plan->switched = 0;
    plan->startDir = params->startCode;
    plan->curDir = params->startCode;
    plan->plannedFrames = frames;
    plan->plannedIndex = 0;
    plan->fedCount = 0;
    plan->fed = 0;
    plan->captured = 0;
    plan->stillCount = 0;
    for (MosaicSide& s : plan->side) sideClear(&s, mgr);

    const i32 dx = step[0], dy = step[1];
    const i32 axis = params->axis;
    MosaicSide* s1 = &plan->side[MOSAIC_SIDE_1];
    MosaicSide* s2 = &plan->side[MOSAIC_SIDE_2];
    int rc = PLN_OK;
    if (plan->flags & 0x40) {
        // The start frame has no table entry, and the rest is split evenly. Seven frames give
        // three positions a side, at one, two and three steps from the start.
        const i32 count = frames / 2;
        if ((rc = sideTable(s1, count, mgr)) != PLN_OK) return rc;
        if ((rc = sideTable(s2, count, mgr)) != PLN_OK) return rc;
        if (axis != 2 && axis != 3) return PLN_ERR_ARG;
        for (i32 i = 1; i <= count; ++i) {
            // Multiplied in 64 bits, so the product cannot overflow before satI32 narrows it.
            const i64 x = i64{i} * dx, y = i64{i} * dy;
            if (axis == 2) {
                s1->planned[i - 1] = {pln::satI32(x), pln::satI32(y)};
                s2->planned[i - 1] = {pln::satI32(-x), pln::satI32(y)};
            } else {
                s1->planned[i - 1] = {pln::satI32(x), pln::satI32(-y)};
                s2->planned[i - 1] = {pln::satI32(x), pln::satI32(y)};
            }
        }
    } else if (plan->flags & 0x30) {
        const i32 count = frames - 1 > 0 ? frames - 1 : 0;
        if ((rc = sideTable(s1, count, mgr)) != PLN_OK) return rc;
        if ((plan->flags & 0x10) && (rc = sideTable(s2, count, mgr)) != PLN_OK) return rc;
        if (axis != 2 && axis != 3) return PLN_ERR_ARG;
        for (i32 i = 1; i <= count; ++i) {
            // A sweep to one side is centred on the origin. With seven frames, i runs from 1 to 6
            // and k from -2 to 3; the first frame, which has no entry, corresponds to -3.
            const i64 k = i64{i} - frames / 2;
            const i64 x = k * dx, y = k * dy;
            if (plan->flags & 0x20)
                s1->planned[i - 1] = {pln::satI32(x), pln::satI32(axis == 2 ? y : -y)};
            if (plan->flags & 0x10)
                s2->planned[i - 1] = {pln::satI32(axis == 2 ? -x : x), pln::satI32(y)};
        }
    }

    // Dividing by the bar pixels per tracking pixel gives tracking pixels: a step of 40 at a scale
    // of 2 becomes 20. guideAcceptH and guideAcceptV compare positions with these steps.
    plan->stepX = pln::cvtF32ToI32(static_cast<float>(dx) / params->scale);
    plan->stepY = pln::cvtF32ToI32(static_cast<float>(dy) / params->scale);
    return PLN_OK;
}

int mosaicPlanFree(MosaicPlan** plan) {
    if (!plan) return PLN_ERR_ARG;
    MosaicPlan* p = *plan;
    if (!p) return PLN_OK;
    // Copied out because the record is freed before its manager is destroyed, and p->mgr cannot be
    // read after that.
    const MemMgr mgr = p->mgr;
    for (MosaicSide& s : p->side) {
        if (s.canvas) imgDestroy(&s.canvas, mgr);
        if (s.planned) VzMemFree(mgr, s.planned);
        s.planned = nullptr;
        // The pending image owns its pixels, but they are released just when the slot is marked as
        // filled.
        if (s.slotCount > 0 && s.pending.image.plane[0]) imgFreePlanes(&s.pending.image, mgr);
    }
    VzMemFree(mgr, p);
    if (mgr) VzMemMgrDestroy(mgr);
    *plan = nullptr;
    return PLN_OK;
}
