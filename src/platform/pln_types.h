// Basic types and records shared by every module of the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantor_pallanor.h"

typedef uint8_t u8;
typedef int8_t i8;
typedef uint16_t u16;
typedef int16_t i16;
typedef uint32_t u32;
typedef int32_t i32;
typedef uint64_t u64;
typedef int64_t i64;

// The result codes (PLN_OK, PLN_ERR_ARG, PLN_ERR_FORMAT, PLN_ERR_NOMEM) and
// the PlaneImage record are the exported interface's own.

// Half-open integer rectangle: right and bottom are exclusive.
struct IRect {
    i32 left;
    i32 top;
    i32 right;
    i32 bottom;
};

struct IPoint {
    i32 x;
    i32 y;
};

// Row-major 3x3 matrix: m[3 * row + col].
struct Mat3 {
    double m[9];
};

// Opaque base-library memory manager; null means the default heap.
typedef void* MemMgr;
