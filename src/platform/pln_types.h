// Basic types and records shared by every module of the library.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef int8_t i8;
typedef uint16_t u16;
typedef int16_t i16;
typedef uint32_t u32;
typedef int32_t i32;
typedef uint64_t u64;
typedef int64_t i64;

// Result codes shared by the image library, the engines and the exports.
enum {
    PLN_OK = 0,
    PLN_ERR_ARG = 2,      // bad argument, handle or state
    PLN_ERR_FORMAT = 3,   // pixel format not served
    PLN_ERR_NOMEM = 4,    // out of memory
};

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

// Image record: a pixel-format code, the size and up to three planes.
struct PlaneImage {
    u32 format;
    i32 width;
    i32 height;
    u8* plane[4];
    i32 pitch[4];
};

// Opaque base-library memory manager; null means the default heap.
typedef void* MemMgr;
