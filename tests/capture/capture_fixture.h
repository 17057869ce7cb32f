// Parameter blocks and working blocks for the front end's tests.
#pragma once

#include <cstdlib>
#include <memory>

#include "pln_types.h"

namespace captest {

// The block an application would pass: 1920x1080 frames, a 1280x720
// preview, result length 5808, bar height 200, two-plane 4:2:0 throughout.
inline PlnInitParam exampleParams(void* work = nullptr, i32 workSize = 0) {
    PlnInitParam p{};
    p.workBuffer = work;
    p.workSize = workSize;
    p.mode = 0;
    p.fovH = 60.0f;
    p.fovV = 45.0f;
    p.frameFormat = 0x802;
    p.frameWidth = 1920;
    p.frameHeight = 1080;
    p.previewFormat = 0x802;
    p.previewWidth = 1280;
    p.previewHeight = 720;
    p.resultLength = 5808;
    p.barHeight = 200;
    p.insetRatio = 0.1f;
    p.flipDistance = 0;
    p.orientation = 0;
    return p;
}

// An uninitialised working block; the library writes only what it uses.
struct WorkBlock {
    explicit WorkBlock(i32 size)
        : bytes(static_cast<u8*>(std::malloc(size > 0 ? size : 1))), size(size) {}
    ~WorkBlock() { std::free(bytes); }
    WorkBlock(const WorkBlock&) = delete;
    WorkBlock& operator=(const WorkBlock&) = delete;
    u8* bytes;
    i32 size;
};

// The example's plan terms (1920x1080 frames, 356x200 tracking size, 0x802):
// slices A..D sum to S, the stitch minimum of f frames is T(f).
const i64 kExampleS = 6345160;
inline i64 exampleT(i64 frames) { return frames * 3 * 3110400 + 20971520; }
// The smallest block on which f frames fit.
inline i32 exampleFit(i64 frames) {
    return static_cast<i32>(kExampleS + exampleT(frames) + 2098688 + 1);
}

}  // namespace captest
