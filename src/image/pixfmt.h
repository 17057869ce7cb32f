// The one table of pixel-format codes: layout family, planes, sample sizes,
// chroma subsampling and which image operations serve each code.
#pragma once

#include "pln_types.h"

enum PixFamily {
    FAM_NONE = 0,
    FAM_RGB16,      // 0x101, 0x105
    FAM_RGB24,      // 0x201, 0x204
    FAM_RGB32,      // 0x301-0x305
    FAM_PACKED422,  // 0x501-0x509
    FAM_PLANAR,     // 0x601-0x608 (three planes)
    FAM_GREY,       // 0x701
    FAM_SEMI,       // 0x801-0x806 (luma plane and interleaved pair plane)
    FAM_TILED,      // 0xC01
};

// Operation bits: which operations serve a code.
enum PixOp : u32 {
    OPF_SETUP = 1u << 0,         // imgSetup, imgCreate and the frees
    OPF_APPLYRECT = 1u << 1,     // imgApplyRect, imgShift
    OPF_OFFSET = 1u << 2,        // imgOffset
    OPF_FILL = 1u << 3,          // imgFill
    OPF_GAIN_LUMA = 1u << 4,     // imgApplyGains scales plane 0
    OPF_GAIN_PAIRS = 1u << 5,    // imgApplyGains scales the pair plane too
    OPF_COPY = 1u << 6,          // imgCopy
    OPF_PASTE = 1u << 7,         // imgPaste (by source code)
    OPF_MIRROR = 1u << 8,        // imgMirrorFlip
    OPF_CROSSFADE = 1u << 9,     // imgCrossFade
    OPF_DOWNGREY = 1u << 10,     // imgDownscaleGrey source
    OPF_ROTATE = 1u << 11,       // imgRotateRightNv, imgRotate180Nv
    OPF_ROTATE_LEFT = 1u << 12,  // imgRotateLeftNv
    OPF_COMPACT = 1u << 13,      // imgCompactPitch moves pixels
    OPF_RESIZE = 1u << 14,       // imgResizeFront within the code
    OPF_RESIZE_GREY = 1u << 15,  // imgResizeFront source into grey 0x701
};

struct PixFormatInfo {
    u32 code;
    u8 family;         // PixFamily
    u8 planes;         // planes that hold pixels (1..3)
    u8 bytesPerPixel;  // bytes of one pixel in plane 0 (tiled: 2)
    u8 xSub;           // chroma subsampling across (1 or 2); 0 without chroma planes
    u8 ySub;           // chroma subsampling down (1 or 2); 0 without chroma planes
    u8 vFirst;         // 1 when V comes before U (first chroma byte or plane 1 is V)
    u8 lumaPos0;       // packed 4:2:2: byte of the group's first pixel's luma
    u8 lumaPos1;       // packed 4:2:2: byte of the group's second pixel's luma
    u8 chromaPos0;     // packed 4:2:2: byte of the first chroma sample
    u8 chromaPos1;     // packed 4:2:2: byte of the second chroma sample
    u32 ops;           // PixOp bits
};

// Table entry for a code, or null for a code that no operation knows.
const PixFormatInfo* pixFormatInfo(u32 code);

// True when the code is known and the operation serves it.
bool pixFormatServes(u32 code, u32 opBit);

// False for the packed 4:2:2 codes whose rows cannot end in half a group:
// their first two bytes lack the first pixel's luma or a chroma sample
// (0x505-0x509), so a row of odd width w (2w bytes) cannot hold its last pixel.
bool pixOddWidthHolds(const PixFormatInfo* f);
