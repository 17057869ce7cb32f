// Matched point pairs of one frame pair, in pixels of the registered level.
#pragma once

#include "pln_types.h"

enum { PAIR_MATCH_MAX = 150 };

// One pair: x, y in the neighbouring frame, then x, y in this frame.
struct PairMatch {
    i32 xA;
    i32 yA;
    i32 xB;
    i32 yB;
};

struct PairMatchList {
    i32 count;  // 0 .. PAIR_MATCH_MAX
    PairMatch entries[PAIR_MATCH_MAX];
};
