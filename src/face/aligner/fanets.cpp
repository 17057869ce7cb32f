// The landmark networks the aligner builds: the library's stored ones.
#include "face/aligner/falign.h"
#include "face/models/facemodels.h"

FaNetModel faStoredLandmarkNet(i32 which) {
    const FaceStoredNet s = faceStoredNet(which == FA_NET_B ? FACE_NET_LANDMARK_B
                                                            : FACE_NET_LANDMARK_A);
    FaNetModel m = {s.desc, i32(s.descLen), s.weights, i32(s.weightsLen)};
    return m;
}
