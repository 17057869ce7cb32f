// The exports fuzz target's input: a parameter block, then calls. Shared by
// the target and its seed writer, so seeds decode as they were written.
//
// Layout (little-endian): work block (u8: bit 0 null), declared size (u8: bit
// 0 names a size, then u32), mode (u8), fovH (u8 selector, f32), fovV (the
// same), frame format (u8), frame width and height (u16 each), preview
// format (u8), preview width and height (u16 each), result length (u16), bar
// height (u16), inset ratio (u8), flip distance (u8), orientation (u8). Then
// up to kMaxSteps calls, each an op byte (op % 8) and its fields:
//   0-3 PLN_Process: frame, preview (images, below), nulls (u8), command (u8,
//       not for op 0);
//   4   PLN_PushSensorDataIn: three f32 rates, stamp, sensor type (u8);
//       stamp: u8 selector, bit 0 a raw i64, else u32 microseconds;
//   5   PLN_Capture: frame;
//   6   PLN_GetFullProgressBarRect;  7 PLN_GetVersionInfo.
// An image: u8 selector; bit 0 then a format index (u8), bit 1 a width (u16),
// bit 2 a height (u16), bits 3-5 null planes, bit 6 a pitch (u16) per plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vantor_pallanor.h"

namespace fuzzin {

const uint32_t kFormats[] = {0x501, 0x601, 0x605, 0x801, 0x802, 0x803, 0x804, 0x701, 0x999};
constexpr int kFormatCount = 9;
constexpr int32_t kMaxSide = 320, kMaxPitch = 1024, kMaxRows = 2 * kMaxSide;
constexpr int32_t kMaxResult = 4096, kMaxBar = 1024;
constexpr size_t kWorkBytes = size_t{48} << 20;
constexpr int kMaxSteps = 48;

enum Op { OP_PROCESS = 0, OP_PUSH = 4, OP_CAPTURE = 5, OP_BAR_RECT = 6, OP_VERSION = 7 };

struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t u8() { return n ? (--n, *p++) : 0; }
    uint32_t u16() { return u8() | (u8() << 8); }
    uint32_t u32() { return u16() | (u16() << 16); }
    uint64_t u64() {
        const uint64_t lo = u32();
        return lo | (uint64_t{u32()} << 32);
    }
    float f32() {
        const uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, sizeof f);
        return f;
    }
    int64_t stamp() {
        if (u8() & 1) {
            const uint64_t v = u64();
            int64_t s;
            std::memcpy(&s, &v, sizeof s);
            return s;
        }
        return static_cast<int64_t>(u32()) * 1000;
    }
};

// The parameter block at the head of the input; work is the target's block
// of kWorkBytes. A null block may still name a size: the plan is made for
// it and everything comes from the heap.
inline PlnInitParam readParams(Reader* r, void* work) {
    PlnInitParam p{};
    p.workBuffer = r->u8() & 1 ? nullptr : work;
    // A declared size within the block: the library cannot check a caller
    // that names more bytes than it passes.
    const uint32_t declared = r->u8() & 1 ? r->u32() % (kWorkBytes + 1) : kWorkBytes;
    p.workSize = static_cast<int32_t>(declared);
    p.mode = static_cast<int32_t>(r->u8() % 7) - 1;
    p.fovH = r->u8() & 1 ? r->f32() : 60.0f;
    p.fovV = r->u8() & 1 ? r->f32() : 45.0f;
    p.frameFormat = kFormats[r->u8() % kFormatCount];
    p.frameWidth = static_cast<int32_t>(r->u16() % kMaxSide);
    p.frameHeight = static_cast<int32_t>(r->u16() % kMaxSide);
    p.previewFormat = kFormats[r->u8() % kFormatCount];
    p.previewWidth = static_cast<int32_t>(r->u16() % kMaxSide);
    p.previewHeight = static_cast<int32_t>(r->u16() % kMaxSide);
    p.resultLength = static_cast<int32_t>(r->u16() % kMaxResult);
    p.barHeight = static_cast<int32_t>(r->u16() % kMaxBar);
    p.insetRatio = r->u8() / 255.0f;
    p.flipDistance = static_cast<int32_t>(r->u8());
    p.orientation = static_cast<int32_t>(r->u8() % 5) * 90;
    return p;
}

}  // namespace fuzzin
