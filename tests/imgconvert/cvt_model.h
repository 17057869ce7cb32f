// Sample-level model of the conversion formats for the converter tests: where
// each luma, chroma and colour sample of an image lives, images on the heap
// with padded pitches (each plane ends with its last row's samples, so a
// sanitizer sees reads past it), and the arithmetic rules written from their
// formulas.
#pragma once

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "pln_types.h"

namespace cvtmodel {

// Describes each image format by one table row and builds, addresses and converts test images from
// that row. An image is filled by make, which looks up the row and keeps a pointer to it; the
// sample accessors then work out byte positions from that row and the record's pitches. Copying
// and comparing work on the owned buffers. The two colour conversions touch no image: they take
// and return single samples, with a rule argument choosing the rounding.
enum Kind { RGB24, RGB32, RGB565, ARGB, YUV };
enum Store { ST_NONE, ST_PLANES, ST_PAIRS, ST_PACKED, ST_PIX3 };

struct Fmt {
    u32 code;
    Kind kind;
    int bpp;           // bytes a pixel in plane 0 (packed: 2)
    // For 565 these are not byte offsets, so getRgb does not apply to that kind.
    int r, g, b;       // colour: byte of each channel; 565: 1 when red is in the high bits
    Store store;       // YUV chroma storage
    // Both are 0 for colour formats, which make turns into an empty chroma grid.
    int xs, ys;        // chroma subsampling
    bool vFirst;       // V plane is plane 1, or V is the first byte of a pair
    int y0, u, y1, v;  // packed: byte of each sample in the group
};

inline const Fmt* fmt(u32 code) {
    // Static storage keeps the returned pointer valid for as long as an Img holds it.
    static const Fmt k[] = {
        {0x101, RGB565, 2, 0, 0, 0, ST_NONE, 0, 0, false, 0, 0, 0, 0},
        {0x105, RGB565, 2, 1, 0, 0, ST_NONE, 0, 0, false, 0, 0, 0, 0},
        {0x201, RGB24, 3, 2, 1, 0, ST_NONE, 0, 0, false, 0, 0, 0, 0},
        {0x204, RGB24, 3, 0, 1, 2, ST_NONE, 0, 0, false, 0, 0, 0, 0},
        {0x302, RGB32, 4, 2, 1, 0, ST_NONE, 0, 0, false, 0, 0, 0, 0},
        {0x305, RGB32, 4, 0, 1, 2, ST_NONE, 0, 0, false, 0, 0, 0, 0},
        {0x304, ARGB, 4, 1, 2, 3, ST_NONE, 0, 0, false, 0, 0, 0, 0},
        {0x401, YUV, 3, 0, 0, 0, ST_PIX3, 1, 1, false, 0, 0, 0, 0},
        {0x501, YUV, 2, 0, 0, 0, ST_PACKED, 2, 1, false, 0, 1, 2, 3},
        {0x502, YUV, 2, 0, 0, 0, ST_PACKED, 2, 1, false, 0, 3, 2, 1},
        {0x503, YUV, 2, 0, 0, 0, ST_PACKED, 2, 1, false, 1, 0, 3, 2},
        {0x504, YUV, 2, 0, 0, 0, ST_PACKED, 2, 1, false, 1, 2, 3, 0},
        {0x601, YUV, 1, 0, 0, 0, ST_PLANES, 2, 2, false, 0, 0, 0, 0},
        {0x602, YUV, 1, 0, 0, 0, ST_PLANES, 1, 2, false, 0, 0, 0, 0},
        {0x603, YUV, 1, 0, 0, 0, ST_PLANES, 2, 1, false, 0, 0, 0, 0},
        {0x604, YUV, 1, 0, 0, 0, ST_PLANES, 1, 1, false, 0, 0, 0, 0},
        {0x605, YUV, 1, 0, 0, 0, ST_PLANES, 2, 2, true, 0, 0, 0, 0},
        {0x608, YUV, 1, 0, 0, 0, ST_PLANES, 1, 1, true, 0, 0, 0, 0},
        {0x801, YUV, 1, 0, 0, 0, ST_PAIRS, 2, 2, false, 0, 0, 0, 0},
        {0x802, YUV, 1, 0, 0, 0, ST_PAIRS, 2, 2, true, 0, 0, 0, 0},
        {0x803, YUV, 1, 0, 0, 0, ST_PAIRS, 2, 1, false, 0, 0, 0, 0},
    };
    for (const Fmt& f : k)
        if (f.code == code) return &f;
    // make uses the result unchecked, so it needs a code from the table.
    return nullptr;
}

struct Img {
    const Fmt* f = nullptr;
    PlaneImage rec{};
    // Owns the bytes that rec.plane points into.
    std::vector<u8> mem[3];
    int cw = 0, ch = 0;  // chroma grid
};

inline int planes(const Fmt* f) {
    return f->store == ST_PLANES ? 3 : (f->store == ST_PAIRS ? 2 : 1);
}

// pad0 / padc: bytes after each luma / chroma row.
inline void make(Img* im, u32 code, int w, int h, int pad0, int padc, std::mt19937* rng) {
    const Fmt* f = fmt(code);
    im->f = f;
    im->rec = PlaneImage{};
    im->rec.format = code;
    im->rec.width = w;
    im->rec.height = h;
    // Division drops an odd last column: width 7 with xs 2 gives 3 chroma columns.
    im->cw = f->xs ? w / f->xs : 0;
    im->ch = f->ys ? h / f->ys : 0;
    for (int p = 0; p < planes(f); ++p) {
        const int rb = p == 0 ? f->bpp * w : (f->store == ST_PAIRS ? 2 * im->cw : im->cw);
        const int rows = p == 0 ? h : im->ch;
        const int pitch = rb + (p == 0 ? pad0 : padc);
        // The last row gets no padding: 4 rows of 8 bytes at pitch 11 take 3 * 11 + 8 = 41 bytes.
        im->mem[p].resize(rows > 0 ? size_t(rows - 1) * pitch + rb : 0);
        // Padding is random too, so same() also notices most stray writes between rows.
        for (u8& b : im->mem[p]) b = static_cast<u8>((*rng)());
        // Taken after the resize, which may move the buffer.
        im->rec.plane[p] = im->mem[p].data();
        im->rec.pitch[p] = pitch;
    }
}

inline void copy(Img* to, const Img& from) {
    *to = from;
    // The assignment copied the record's pointers as well, and they still lead into the source's
    // buffers; each plane in use is pointed at the copy's own bytes.
    for (int p = 0; p < 3; ++p)
        if (from.rec.plane[p]) to->rec.plane[p] = to->mem[p].data();
}

inline bool same(const Img& a, const Img& b) {
    // Compares whole buffers, padding included, but not the records.
    for (int p = 0; p < 3; ++p)
        if (a.mem[p] != b.mem[p]) return false;
    return true;
}

inline u8* row(const Img& im, int p, int y) {
    // placeholder
    return const_cast<u8*>(im.rec.plane[p]) + ptrdiff_t(y) * im.rec.pitch[p];
}

inline u8& luma(const Img& im, int x, int y) {
    const Fmt* f = im.f;
    u8* r = row(im, 0, y);
    // Two pixels share four bytes: in 0x501, x = 3 is byte 4 * 1 + 2 = 6.
    if (f->store == ST_PACKED) return r[4 * (x / 2) + ((x & 1) ? f->y1 : f->y0)];
    if (f->store == ST_PIX3) return r[3 * x];
    return r[x];
}

// Chroma sample c (0 U, 1 V) at grid position (cx, cy).
inline u8& chroma(const Img& im, int c, int cx, int cy) {
    const Fmt* f = im.f;
    switch (f->store) {
    // U is in plane 1 unless vFirst is set, which swaps the two planes; the pair case below swaps
    // bytes the same way, so in 0x802 cx = 3 has V at byte 6 and U at 7.
    case ST_PLANES: return row(im, ((c == 0) != f->vFirst) ? 1 : 2, cy)[cx];
    case ST_PAIRS: return row(im, 1, cy)[2 * cx + (((c == 0) != f->vFirst) ? 0 : 1)];
    case ST_PACKED: return row(im, 0, cy)[4 * cx + (c ? f->v : f->u)];
    default: return row(im, 0, cy)[3 * cx + 1 + c];
    }
}

inline void getRgb(const Img& im, int x, int y, int* r, int* g, int* b) {
    const u8* p = row(im, 0, y) + im.f->bpp * x;
    *r = p[im.f->r];
    *g = p[im.f->g];
    *b = p[im.f->b];
}

inline u8 clamp8(int v) { return static_cast<u8>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// ---- YUV to colour
enum ColourRule { CR_ROUNDED, CR_TRUNCATED, CR_FLOAT };
inline void toColour(ColourRule rule, int Y, int U, int V, int* r, int* g, int* b) {
    const int u = U - 128, v = V - 128;
    // The rules differ in the last bit: for Y = 100 and v = -10, red is 86 rounded but 85
    // truncated or in float. The integer forms rely on >> rounding negatives down. The truncated
    // green shifts its two terms separately; with u = v = 1 both give 0, while shifting their sum
    // 34 would give 1.
    if (rule == CR_ROUNDED) {
        *r = (32 * Y + 45 * v + 16) >> 5;
        *g = (32 * Y - 11 * u - 23 * v + 16) >> 5;
        *b = (32 * Y + 57 * u + 16) >> 5;
    } else if (rule == CR_TRUNCATED) {
        *r = Y + v + ((13 * v) >> 5);
        *g = Y - (((23 * v) >> 5) + ((11 * u) >> 5));
        *b = Y + u + ((25 * u) >> 5);
    } else {
        // Each fmaf rounds once, so the nesting order of green is part of the result.
        const float fy = float(Y), fu = float(u), fv = float(v);
        *r = int(std::trunc(std::fmaf(fv, 1.402f, fy)));
        *g = int(std::trunc(std::fmaf(fu, -0.344f, std::fmaf(fv, -0.714f, fy))));
        *b = int(std::trunc(std::fmaf(fu, 1.772f, fy)));
    }
    *r = clamp8(*r);
    *g = clamp8(*g);
    *b = clamp8(*b);
}

// ---- colour to YUV
enum YuvRule { YR_INT, YR_9_23, YR_1_7, YR_FLOAT_SINGLE, YR_FLOAT_DOUBLE };
inline void toYuv(YuvRule rule, int r, int g, int b, int* Y, int* U, int* V) {
    // Chroma is truncated towards zero before 128 is added, so -0.5 gives 128, not 127.
    if (rule == YR_FLOAT_SINGLE) {
        *Y = clamp8(int(std::trunc(float(r) * 0.299f + float(g) * 0.587f + float(b) * 0.114f)));
        *U = clamp8(int(std::trunc(float(r) * -0.1678f + float(g) * -0.3313f + float(b) * 0.5f)) +
                    128);
        *V = clamp8(int(std::trunc(float(r) * 0.5f + float(g) * -0.4187f + float(b) * -0.0813f)) +
                    128);
        return;
    }
    if (rule == YR_FLOAT_DOUBLE) {
        // Luma is narrowed to float before truncation, so a value a hair under 255 becomes 255;
        // chroma is truncated in double.
        const double yd = std::fma(double(b), 0.114, std::fma(double(r), 0.299, double(g) * 0.587));
        *Y = clamp8(int(std::trunc(float(yd))));
        *U = clamp8(int(std::trunc(std::fma(double(b), 0.5,
                                            std::fma(double(r), -0.1678, double(g) * -0.3313)))) +
                    128);
        *V = clamp8(int(std::trunc(std::fma(double(b), -0.0813,
                                            std::fma(double(r), 0.5, double(g) * -0.4187)))) +
                    128);
        return;
    }
    // The weights add up to 64, so y stays within 0..255 without a clamp.
    const int y = (19 * r + 38 * g + 7 * b) / 64;  // never negative
    *Y = y;
    const int db = b - y, dr = r - y;
    // Rounds down where plain division rounds towards zero: -9 over 16 gives -1, not 0. The
    // divisor must be positive.
    auto floorDiv = [](int a, int d) { return (a >= 0) ? a / d : -((-a + d - 1) / d); };
    // The rules part mainly on V: dr = 64 gives 173, 174 and 184 in the order of the branches. The
    // clamp matters for strong colours: pure red has dr = 180, and 7/8 of it plus 128 is 285, cut
    // to 255.
    if (rule == YR_INT) {
        *U = clamp8(floorDiv(db * 9, 16) + 128);
        *V = clamp8(floorDiv(dr * 91, 128) + 128);
    } else if (rule == YR_9_23) {
        *U = clamp8(floorDiv(db * 9, 16) + 128);
        *V = clamp8(floorDiv(dr * 23, 32) + 128);
    } else {
        *U = clamp8(floorDiv(db, 2) + 128);
        *V = clamp8(floorDiv(dr * 7, 8) + 128);
    }
}

}  // namespace cvtmodel
