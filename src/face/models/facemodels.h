// The library's four stored networks: model descriptions and weight blobs.
#pragma once

#include "pln_types.h"

enum {
    FACE_NET_DETECTOR = 0,
    FACE_NET_VERIFIER = 1,
    FACE_NET_LANDMARK_A = 2,
    FACE_NET_LANDMARK_B = 3,
    FACE_NET_COUNT = 4,
};

struct FaceStoredNet {
    const float* desc;
    u32 descLen;  // floats
    const void* weights;
    u32 weightsLen;  // bytes
};

// Zeroed record for an unknown index.
FaceStoredNet faceStoredNet(i32 which);
