/*
 * Answers what a pixel-format code looks like in memory and which image operations accept it, from
 * one constant table. The image functions look up a code once, branch on the entry's family and
 * take plane counts, subsampling and byte positions from it. A clear operation bit makes them
 * refuse the code or leave the pixels alone. Nothing here changes at run time, so lookups need no
 * set-up or locking.
 */
#include "pixfmt.h"

namespace {

constexpr u32 kSetup = OPF_SETUP;
constexpr u32 kRect = OPF_APPLYRECT;
constexpr u32 kOff = OPF_OFFSET;
constexpr u32 kFill = OPF_FILL;
// Without this bit imgApplyGains returns PLN_OK and changes nothing, while a missing fill bit
// makes imgFill return PLN_ERR_FORMAT.
constexpr u32 kGL = OPF_GAIN_LUMA;
// Needs a pair plane and non-zero subsampling, since imgApplyGains then divides by xSub and ySub.
constexpr u32 kGP = OPF_GAIN_PAIRS;
constexpr u32 kCopy = OPF_COPY;
constexpr u32 kPaste = OPF_PASTE;
// imgMirrorFlip divides by xSub and ySub before it branches on the family, so an entry with 0
// there must not carry this bit. Its chroma loops for separate planes assume 2 x 2 subsampling.
constexpr u32 kMir = OPF_MIRROR;
constexpr u32 kXf = OPF_CROSSFADE;
constexpr u32 kDg = OPF_DOWNGREY;
constexpr u32 kRot = OPF_ROTATE;
constexpr u32 kRotL = OPF_ROTATE_LEFT;
constexpr u32 kCmp = OPF_COMPACT;
constexpr u32 kRs = OPF_RESIZE;
constexpr u32 kRsG = OPF_RESIZE_GREY;

// code, family, planes, bpp, xSub, ySub, vFirst, luma0, luma1, chroma0, chroma1, ops
const PixFormatInfo kFormats[] = {
    {0x101, FAM_RGB16, 1, 2, 0, 0, 0, 0, 0, 0, 0, kSetup | kRect | kOff},
    {0x105, FAM_RGB16, 1, 2, 0, 0, 0, 0, 0, 0, 0, kSetup | kRect | kOff},
    {0x201, FAM_RGB24, 1, 3, 0, 0, 0, 0, 0, 0, 0, kSetup | kRect | kOff | kCopy},
    {0x204, FAM_RGB24, 1, 3, 0, 0, 0, 0, 0, 0, 0, kSetup | kRect | kOff | kCopy},
    {0x301, FAM_RGB32, 1, 4, 0, 0, 0, 0, 0, 0, 0, kSetup},
    {0x302, FAM_RGB32, 1, 4, 0, 0, 0, 0, 0, 0, 0, kSetup},
    {0x303, FAM_RGB32, 1, 4, 0, 0, 0, 0, 0, 0, 0, kSetup},
    {0x304, FAM_RGB32, 1, 4, 0, 0, 0, 0, 0, 0, 0, kSetup},
    {0x305, FAM_RGB32, 1, 4, 0, 0, 0, 0, 0, 0, 0, kSetup},
#define P422(code, l0, l1, c0, c1, vf, extra) \
    { \
        code, FAM_PACKED422, 1, 2, 2, 1, vf, l0, l1, c0, c1, \
            kSetup | kRect | kOff | kFill | kCopy | kPaste | kXf | (extra) \
    }
    P422(0x501, 0, 2, 1, 3, 0, kMir | kDg | kRs | kRsG),
    P422(0x502, 0, 2, 1, 3, 1, kMir | kDg | kRs | kRsG),
    P422(0x503, 1, 3, 0, 2, 0, kMir | kDg),
    P422(0x504, 1, 3, 0, 2, 1, kMir | kDg),
    // 0x505-0x508: the group's first byte-position luma belongs to its second pixel.
    P422(0x505, 2, 0, 1, 3, 0, kMir | kDg),
    P422(0x506, 2, 0, 1, 3, 1, kMir | kDg),
    P422(0x507, 3, 1, 0, 2, 0, kMir | kDg),
    P422(0x508, 3, 1, 0, 2, 1, kMir | kDg),
    P422(0x509, 0, 1, 2, 3, 0, 0),
#undef P422
#define PLANAR(code, xs, ys, vf, extra) \
    { \
        code, FAM_PLANAR, 3, 1, xs, ys, vf, 0, 0, 0, 0, \
            kSetup | kRect | kFill | kGL | kCopy | kPaste | kXf | kDg | kRsG | (extra) \
    }
    PLANAR(0x601, 2, 2, 0, kOff | kMir | kRs),
    PLANAR(0x602, 1, 2, 0, kOff),
    PLANAR(0x603, 2, 1, 0, kOff),
    PLANAR(0x604, 1, 1, 0, 0),
    PLANAR(0x605, 2, 2, 1, kOff | kMir | kRs),
    PLANAR(0x606, 1, 2, 1, kOff),
    PLANAR(0x607, 2, 1, 1, kOff),
    PLANAR(0x608, 1, 1, 1, 0),
#undef PLANAR
    {0x701, FAM_GREY, 1, 1, 0, 0, 0, 0, 0, 0, 0,
     kSetup | kRect | kOff | kFill | kGL | kCopy | kPaste | kXf | kDg | kRotL | kCmp | kRsG},
#define SEMI(code, xs, ys, vf, extra) \
    { \
        code, FAM_SEMI, 2, 1, xs, ys, vf, 0, 0, 0, 0, \
            kSetup | kRect | kFill | kPaste | kXf | kRsG | (extra) \
    }
    SEMI(0x801, 2, 2, 0, kOff | kGL | kGP | kCopy | kMir | kDg | kRot | kRotL | kCmp | kRs),
    SEMI(0x802, 2, 2, 1, kOff | kGL | kGP | kCopy | kMir | kDg | kRot | kRotL | kCmp | kRs),
    SEMI(0x803, 2, 1, 0, kOff | kGL | kCopy | kDg),
    SEMI(0x804, 2, 1, 1, kGL),
    SEMI(0x805, 1, 2, 0, kGL),
    SEMI(0x806, 1, 2, 1, kGL),
#undef SEMI
    {0xC01, FAM_TILED, 1, 2, 0, 0, 0, 0, 0, 0, 0, kSetup | kCopy | kPaste | kXf},
};

}  // namespace

// Linear search by exact code. The entry belongs to the static table: it stays valid for the whole
// run and is not freed.
const PixFormatInfo* pixFormatInfo(u32 code) {
    for (const PixFormatInfo& f : kFormats) {
        if (f.code == code) return &f;
    }
    return nullptr;
}

// A true result also guarantees that pixFormatInfo finds the code, which imgMirrorFlip relies on.
// With several bits in opBit, one match is enough.
bool pixFormatServes(u32 code, u32 opBit) {
    const PixFormatInfo* f = pixFormatInfo(code);
    return f != nullptr && (f->ops & opBit) != 0;
}

// The entry must not be null.
bool pixOddWidthHolds(const PixFormatInfo* f) {
    if (f->family != FAM_PACKED422) return true;
    // 0x501 passes with luma at 0 and chroma at 1; 0x505 fails with its first luma at 2; 0x509
    // fails because its chroma sits at 2 and 3.
    return f->lumaPos0 < 2 && (f->chromaPos0 < 2 || f->chromaPos1 < 2);
}
