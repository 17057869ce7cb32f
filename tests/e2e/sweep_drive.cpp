/*
 * Renders a path's frames on demand and drives them through the library, comparing the engine's
 * fed count after each call to learn which frames were handed over. The handle must already be
 * initialised, because the hook reads the engine behind it.
 */
#ifdef PLN_HAVE_SWEEP_RENDER
#include "sweep_drive.h"

#include <string>

#include "engine.h"
#include "mosaic.h"

namespace e2e {

int driveRendered(void** h, const sweep::Source& src, const sweep::SweepSetup& s,
                  const DriveTouch& touch, std::vector<int>* kept, sweep::DriveResult* drive) {
    PlnEngine* ctx = static_cast<PlnEngine*>(*h);
    const int count = sweep::pathFrameCount(s.path);
    sweep::RgbImage full, preview;
    sweep::Frame ff, pf;
    const sweep::FrameSource frames = [&](int k, sweep::DriveFrame* f, std::string*) {
        sweep::renderPathFrame(src, s, k, 4, &full, &preview);
        if (touch.rendered) touch.rendered(k, &full, &preview);
        sweep::rgbToFrame(full, s.frameFormat, &ff);
        sweep::rgbToFrame(preview, s.previewFormat, &pf);
        if (touch.converted) touch.converted(k, ff);
        f->t = sweep::frameTime(k);
        f->full = &ff;
        f->preview = &pf;
        return true;
    };
    int fed = 0;
    sweep::DriveHooks hooks;
    hooks.after = [&](int k, int, const sweep::Outputs&) {
        // Without a mosaic the previous count stands, so no frame is recorded; k is appended once
        // even if the count rises by more than one.
        const int now = ctx->mosaic ? ctx->mosaic->fedCount : fed;
        if (now > fed) kept->push_back(k);
        fed = now;
    };
    sweep::driveSweep(h, count, frames, sweep::pathGyro(s.path, int64_t(count) * sweep::kFrameNs),
                      hooks, drive);
    return fed;
}

}  // namespace e2e
#endif
