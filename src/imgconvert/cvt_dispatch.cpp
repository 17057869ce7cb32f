// The conversion dispatcher: one kernel for each of the 82 format pairs.
#include "cvt_internal.h"
#include "cvt_pairs.h"
#include "cvt_ref.h"

namespace {

// The u8 is the alpha value; thunks of kernels that take none drop it.
typedef i32 (*AnyKernel)(const PlaneImage*, PlaneImage*, u8);

// One source and destination format code with its two kernels: imgConvert runs fast,
// imgConvertScalar runs scalar.
struct PairEntry {
    u32 src, dst;
    AnyKernel fast, scalar;
};

// Every kernel seen through one signature.
#define PLN_THUNK(S, D) \
    i32 fast_##S##_##D(const PlaneImage* s, PlaneImage* d, u8) { return imgCvt_##S##_##D(s, d); } \
    i32 scalar_##S##_##D(const PlaneImage* s, PlaneImage* d, u8) { \
        return imgCvt_##S##_##D##_ref(s, d); \
    }
#define PLN_THUNK_ALPHA(S, D) \
    i32 fast_##S##_##D(const PlaneImage* s, PlaneImage* d, u8 a) { \
        return imgCvt_##S##_##D(s, d, a); \
    } \
    i32 scalar_##S##_##D(const PlaneImage* s, PlaneImage* d, u8 a) { \
        return imgCvt_##S##_##D##_ref(s, d, a); \
    }
// The same pair list expands twice, here into thunks and then into table rows, so a pair added to
// the list gets both. The thunks must come first because the rows take their addresses.
PLN_CVT_PAIRS(PLN_THUNK, PLN_THUNK_ALPHA)

#define PLN_ENTRY(S, D) {0x##S, 0x##D, fast_##S##_##D, scalar_##S##_##D},
const PairEntry kPairs[] = {PLN_CVT_PAIRS(PLN_ENTRY, PLN_ENTRY)};

const PairEntry* findPair(u32 s, u32 d) {
    for (const PairEntry& e : kPairs)
        if (e.src == s && e.dst == d) return &e;
    return nullptr;
}

}  // namespace

// Returns -1 for a null record, -2 for a pair not in the table, and otherwise the kernel's own
// result.
i32 imgConvert(const PlaneImage* src, PlaneImage* dst, u8 alpha) {
    if (!src || !dst) return -1;
    const PairEntry* e = findPair(src->format, dst->format);
    return e ? e->fast(src, dst, alpha) : -2;
}

i32 imgConvertScalar(const PlaneImage* src, PlaneImage* dst, u8 alpha) {
    if (!src || !dst) return -1;
    const PairEntry* e = findPair(src->format, dst->format);
    return e ? e->scalar(src, dst, alpha) : -2;
}
