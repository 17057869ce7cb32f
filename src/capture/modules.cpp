/*
 * Builds the four guidance records, each on a manager over its own slice, and hands them out
 * together once the last one is initialised. Each record is allocated zeroed, gets its manager and
 * is then passed to its init. A failure at any stage leads to one shared release path. The start
 * direction is derived separately from the side flags.
 */
#include "modparams.h"

#include "guide.h"
#include "mosaic.h"
#include "sizeplan.h"
#include "vzbase.h"

// Exactly one side bit gives a direction; both bits or neither give -1, leaving the choice to the
// motion.
i32 modStartCode(u32 flags, i32 axis) {
    const u32 sides = flags & 0x30;
    if (sides == 0x10) return axis == 2 ? 0 : 2;
    if (sides == 0x20) return axis == 2 ? 1 : 3;
    return -1;
}

namespace {

// A zeroed record on a manager over the slice (the default heap without
// one), the manager in its first field. Null when either cannot be had.
template <typename T> T* moduleRecord(const ModuleSlice& slice) {
    MemMgr mgr = nullptr;
    if (slice.base) {
        mgr = VzMemMgrCreate(slice.base, slice.size);
        if (!mgr) return nullptr;
    }
    T* rec = static_cast<T*>(VzMemAlloc(mgr, sizeof(T)));
    if (!rec) {
        if (mgr) VzMemMgrDestroy(mgr);
        return nullptr;
    }
    VzMemSet(rec, 0, sizeof(T));
    rec->mgr = mgr;
    return rec;
}

}  // namespace

int engCreateModules(const PlnModuleParams* params, i32 frames, const i32 step[2], MosaicPlan** a,
                     GuideState** b, SizePlan** c, HintState** d) {
    if (!params || !step || !a || !b || !c || !d) return PLN_ERR_ARG;
    if ((params->trackWidth & 1) || (params->trackHeight & 1)) return PLN_ERR_ARG;

    MosaicPlan* plan = nullptr;
    GuideState* guide = nullptr;
    SizePlan* sizes = nullptr;
    HintState* hints = nullptr;
    int rc = PLN_ERR_NOMEM;
    do {
        plan = moduleRecord<MosaicPlan>(params->slice[MOD_A]);
        if (!plan) break;
        if ((rc = mosaicPlanInit(plan, params, frames, step, plan->mgr)) != PLN_OK) break;
        // The init before this has set rc to PLN_OK, so without the reset a failed allocation
        // would be returned as success.
        rc = PLN_ERR_NOMEM;
        guide = moduleRecord<GuideState>(params->slice[MOD_B]);
        if (!guide) break;
        if ((rc = guideStateInit(guide, params)) != PLN_OK) break;
        rc = PLN_ERR_NOMEM;
        sizes = moduleRecord<SizePlan>(params->slice[MOD_C]);
        if (!sizes) break;
        if ((rc = sizePlanInit(sizes, params)) != PLN_OK) break;
        rc = PLN_ERR_NOMEM;
        hints = moduleRecord<HintState>(params->slice[MOD_D]);
        if (!hints) break;
        hints->mgr2 = hints->mgr;
        if ((rc = hintStateInit(hints, params)) != PLN_OK) break;
        *a = plan;
        *b = guide;
        *c = sizes;
        *d = hints;
        return PLN_OK;
    } while (false);

    // Released in reverse order of creation. Records not reached are still null, so the free
    // functions must accept that, as mosaicPlanFree does.
    hintStateFree(&hints);
    sizePlanFree(&sizes);
    guideStateFree(&guide);
    mosaicPlanFree(&plan);
    return rc;
}
