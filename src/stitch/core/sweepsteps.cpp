// The worker's join step and the test stand-ins for the worker's steps. The
// steps themselves are in regstep.cpp, composite.cpp, join.cpp and crop.cpp.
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
