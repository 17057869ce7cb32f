// The aligner's 226 landmarks as the 68 points of the usual annotation layout
// (jaw 0..16, brows 17..26, nose 27..35, eyes 36..47, mouth 48..67): each of
// the 68 is the aligner point that the training labels put on it.
#pragma once

enum { FACE68_POINTS = 68 };

// Index among the aligner's 226 points of each of the 68.
static const int kFace68Index[FACE68_POINTS] = {
    0,   2,   4,   7,   9,   11,  13,  16,  18,  20,  22,  25,  27, 29, 31, 34, 36,  // jaw
    37,  39,  42,  44,  47,  57,  60,  62,  65,  67,                                 // brows
    190, 191, 192, 193, 133, 134, 136, 138, 139,                                     // nose
    77,  81,  85,  89,  93,  97,  101, 105, 109, 113, 117, 121,                      // eyes
    148, 150, 152, 154, 156, 158, 160, 162, 164, 166, 168, 170,                      // lips
    172, 174, 176, 178, 180, 182, 184, 186};                                         // inner

// p226: 226 x, y pairs; out: 68 x, y pairs.
inline void face68FromAligner(const float* p226, float* out) {
    for (int k = 0; k < FACE68_POINTS; ++k) {
        out[2 * k] = p226[2 * kFace68Index[k]];
        out[2 * k + 1] = p226[2 * kFace68Index[k] + 1];
    }
}
