// The landmark networks the aligner builds.
#include "face/aligner/falign.h"

FaNetModel faStoredLandmarkNet(i32 which) {
    (void)which;
    FaNetModel none = {nullptr, 0, nullptr, 0};
    return none;
}
