// Small frames and parameter blocks for the stitch engine's tests.
#pragma once

#include <vector>

#include "face/face.h"
#include "pln_types.h"
#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace sweeptest {

// 100x76 two-plane frames, 64 by 48 degrees, seven planned frames.
inline SweepInitParams params(i32 frames = 7, u64 vertical = 0, u32 format = 0x801) {
    SweepInitParams p{};
    p.vertical = vertical;
    p.fovH = 64.0f;
    p.fovV = 48.0f;
    p.frameWidth = 100;
    p.frameHeight = 76;
    p.workFormat = format;
    p.frames = frames;
    p.strict = 1;
    p.orientation = 0;
    return p;
}

// A two-plane image over its own bytes, each byte a function of its index.
struct NvFrame {
    NvFrame(u32 format, i32 w, i32 h, i32 pitch, int seed = 0)
        : bytes(static_cast<size_t>(pitch) * h * 3 / 2) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 3 + seed);
        img = PlaneImage{};
        img.format = format;
        img.width = w;
        img.height = h;
        img.plane[0] = bytes.data();
        img.plane[1] = bytes.data() + static_cast<size_t>(pitch) * h;
        img.pitch[0] = img.pitch[1] = pitch;
    }
    std::vector<u8> bytes;
    PlaneImage img;
};

// The allocations a facade's creation makes on the default heap, counted
// by failing each in turn.
template <class Make, class Destroy> inline int creationAllocations(Make make, Destroy destroy) {
    int n = 0;
    for (int nth = 1; nth < 1000; ++nth) {
        VzTestFailNthAlloc(nth);
        FaceEngineFacadeRec* f = make();
        VzTestFailNthAlloc(0);
        if (f) {
            destroy(&f);
            break;
        }
        ++n;
    }
    return n;
}

// Both facades the core makes.
inline int facadeAllocations() {
    return creationAllocations([] { return faceDetFacadeCreate(nullptr, 18, 8); },
                               faceDetFacadeDestroy) +
           creationAllocations([] { return faceAlignFacadeCreate(nullptr); },
                               faceAlignFacadeDestroy);
}

}  // namespace sweeptest
