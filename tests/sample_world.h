// The street sample the rendered-sweep tests look at, read once.
#pragma once

#include <string>

#include "image_io.h"

namespace sweeptest {

// Null when the sample cannot be read.
inline const sweep::RgbImage* sampleWorld() {
    static sweep::RgbImage img;
    static bool tried = false, ok = false;
    if (!tried) {
        tried = true;
        std::string err;
        ok = sweep::readImage(PLN_SAMPLE_IMAGE, &img, &err);
    }
    return ok ? &img : nullptr;
}

}  // namespace sweeptest
