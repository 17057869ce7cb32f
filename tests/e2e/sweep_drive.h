// Driving a rendered sweep through the exports for the end-to-end tests: the
// loop that renders each frame, feeds it and notes the calls that handed a
// frame to the stitch engine.
#pragma once

#include <functional>
#include <vector>

#include "drive.h"
#include "sweep_render.h"

namespace e2e {

struct DriveTouch {
    // Called on the rendered full and preview images before their conversion.
    std::function<void(int k, sweep::RgbImage* full, sweep::RgbImage* preview)> rendered;
    // Called on the converted full frame.
    std::function<void(int k, sweep::Frame& full)> converted;
};

// Runs the sweep s of src through the library behind *h (made by PLN_Init from
// s's parameters) to the finish. kept gets the frames whose call handed a frame
// over; returns how many were handed over.
int driveRendered(void** h, const sweep::Source& src, const sweep::SweepSetup& s,
                  const DriveTouch& touch, std::vector<int>* kept, sweep::DriveResult* drive);

}  // namespace e2e
