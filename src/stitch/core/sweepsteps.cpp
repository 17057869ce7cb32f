// The stages that come after the stitch core. Until they are linked in the
// worker reports that it cannot stitch: registration fails with 2, and the
// final stitch of such a sweep has no composited frame and gives 2 as well.
#include "stitch/core/sweepsteps.h"

#include <atomic>

#ifdef PLN_TEST_HOOKS
namespace {
std::atomic<const SweepStepHooks*> gHooks{nullptr};
SweepStepHooks gHookCopy;
}  // namespace

void sweepTestSetSteps(const SweepStepHooks* hooks) {
    if (!hooks) {
        gHooks.store(nullptr);
        return;
    }
    gHookCopy = *hooks;
    gHooks.store(&gHookCopy);
}
const SweepStepHooks* sweepTestSteps() { return gHooks.load(); }
#endif

int frameJoinPanorama(SweepCore* core, i32 i) {
    SWEEP_HOOK(joinStep, core, i);
    return sweepJoinFrame(core, i);
}
