// The stored networks: descriptions as float lists, weight blobs embedded
// byte for byte from their files.
#include "face/models/facemodels.h"

#ifndef PLN_FACE_MODEL_DIR
#error "PLN_FACE_MODEL_DIR must name the folder of the weight blobs"
#endif

namespace {

const float kDetectorDesc[] = {
#include "face/models/fd_detector_desc.inc"
};
const float kVerifierDesc[] = {
#include "face/models/fd_verifier_desc.inc"
};
const float kLandmarkADesc[] = {
#include "face/models/fa_landmark_a_desc.inc"
};
const float kLandmarkBDesc[] = {
#include "face/models/fa_landmark_b_desc.inc"
};

}  // namespace

// Each blob between a start and an end symbol, hidden from other objects.
#define PLN_EMBED_BLOB(sym, file) \
    __asm__(".section .rodata\n.balign 16\n.globl " #sym "\n.hidden " #sym "\n" #sym \
            ":\n.incbin \"" PLN_FACE_MODEL_DIR "/" file "\"\n.globl " #sym "_end\n.hidden " #sym \
            "_end\n" #sym "_end:\n.previous\n");

PLN_EMBED_BLOB(pln_fd_detector_weights, "fd_detector_weights.bin")
PLN_EMBED_BLOB(pln_fd_verifier_weights, "fd_verifier_weights.bin")
PLN_EMBED_BLOB(pln_fa_landmark_a_weights, "fa_landmark_a_weights.bin")
PLN_EMBED_BLOB(pln_fa_landmark_b_weights, "fa_landmark_b_weights.bin")

extern "C" {
extern const unsigned char pln_fd_detector_weights[], pln_fd_detector_weights_end[];
extern const unsigned char pln_fd_verifier_weights[], pln_fd_verifier_weights_end[];
extern const unsigned char pln_fa_landmark_a_weights[], pln_fa_landmark_a_weights_end[];
extern const unsigned char pln_fa_landmark_b_weights[], pln_fa_landmark_b_weights_end[];
}

namespace {

FaceStoredNet make(const float* desc, size_t n, const unsigned char* b, const unsigned char* e) {
    FaceStoredNet s;
    s.desc = desc;
    s.descLen = u32(n);
    s.weights = b;
    s.weightsLen = u32(e - b);
    return s;
}

}  // namespace

FaceStoredNet faceStoredNet(i32 which) {
    switch (which) {
    case FACE_NET_DETECTOR:
        return make(kDetectorDesc, sizeof(kDetectorDesc) / 4, pln_fd_detector_weights,
                    pln_fd_detector_weights_end);
    case FACE_NET_VERIFIER:
        return make(kVerifierDesc, sizeof(kVerifierDesc) / 4, pln_fd_verifier_weights,
                    pln_fd_verifier_weights_end);
    case FACE_NET_LANDMARK_A:
        return make(kLandmarkADesc, sizeof(kLandmarkADesc) / 4, pln_fa_landmark_a_weights,
                    pln_fa_landmark_a_weights_end);
    case FACE_NET_LANDMARK_B:
        return make(kLandmarkBDesc, sizeof(kLandmarkBDesc) / 4, pln_fa_landmark_b_weights,
                    pln_fa_landmark_b_weights_end);
    }
    FaceStoredNet none = {nullptr, 0, nullptr, 0};
    return none;
}
