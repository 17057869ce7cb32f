// Test images with guard bands, and per-pixel sample addressing written from the
// layout descriptions of the pixel formats (independent of the library's table).
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "pln_types.h"

namespace imgref {

enum Fam { PACKED, PLANAR, SEMI, GREY, RGB24, TILED };

struct Layout {
    u32 code;
    Fam fam;
    int xs, ys;        // chroma subsampling across and down
    bool vFirst;       // V plane is plane 1 / V byte first in a pair
    int y0, y1, u, v;  // packed: byte of each sample in the four-byte group
};

inline const Layout* layoutOf(u32 code) {
    static const Layout k[] = {
        {0x201, RGB24, 0, 0, false, 0, 0, 0, 0},
        {0x204, RGB24, 0, 0, false, 0, 0, 0, 0},
        // Y0 U Y1 V, Y0 V Y1 U, U Y0 V Y1, V Y0 U Y1
        {0x501, PACKED, 2, 1, false, 0, 2, 1, 3},
        {0x502, PACKED, 2, 1, true, 0, 2, 3, 1},
        {0x503, PACKED, 2, 1, false, 1, 3, 0, 2},
        {0x504, PACKED, 2, 1, true, 1, 3, 2, 0},
        // Y1 U Y0 V, Y1 V Y0 U, U Y1 V Y0, V Y1 U Y0
        {0x505, PACKED, 2, 1, false, 2, 0, 1, 3},
        {0x506, PACKED, 2, 1, true, 2, 0, 3, 1},
        {0x507, PACKED, 2, 1, false, 3, 1, 0, 2},
        {0x508, PACKED, 2, 1, true, 3, 1, 2, 0},
        // Y0 Y1 U V
        {0x509, PACKED, 2, 1, false, 0, 1, 2, 3},
        {0x601, PLANAR, 2, 2, false, 0, 0, 0, 0},
        {0x602, PLANAR, 1, 2, false, 0, 0, 0, 0},
        {0x603, PLANAR, 2, 1, false, 0, 0, 0, 0},
        {0x604, PLANAR, 1, 1, false, 0, 0, 0, 0},
        {0x605, PLANAR, 2, 2, true, 0, 0, 0, 0},
        {0x606, PLANAR, 1, 2, true, 0, 0, 0, 0},
        {0x607, PLANAR, 2, 1, true, 0, 0, 0, 0},
        {0x608, PLANAR, 1, 1, true, 0, 0, 0, 0},
        {0x701, GREY, 0, 0, false, 0, 0, 0, 0},
        {0x801, SEMI, 2, 2, false, 0, 0, 0, 0},
        {0x802, SEMI, 2, 2, true, 0, 0, 0, 0},
        {0x803, SEMI, 2, 1, false, 0, 0, 0, 0},
        {0x804, SEMI, 2, 1, true, 0, 0, 0, 0},
        {0x805, SEMI, 1, 2, false, 0, 0, 0, 0},
        {0x806, SEMI, 1, 2, true, 0, 0, 0, 0},
        {0xC01, TILED, 0, 0, false, 0, 0, 0, 0},
    };
    for (const Layout& l : k) {
        if (l.code == code) return &l;
    }
    return nullptr;
}

inline int planeCount(const Layout* l) { return l->fam == PLANAR ? 3 : (l->fam == SEMI ? 2 : 1); }

// Bytes of one row of plane 0 (tiled: pixels across a band).
inline int lumaRowBytes(const Layout* l, int w) {
    switch (l->fam) {
    case PACKED: return 2 * w;
    case RGB24: return 3 * w;
    default: return w;
    }
}
// Chroma plane extent: sample bytes of a row and rows that hold samples.
inline int chromaRowBytes(const Layout* l, int w) {
    return l->fam == SEMI ? 2 * w / l->xs : w / l->xs;
}
inline int chromaRows(const Layout* l, int h) { return h / l->ys; }

// An image whose planes each sit in their own heap block with `guard` random
// bytes before and after; with guard 0 the block ends with the last row's
// samples, so a sanitizer sees any access past the image.
struct TImg {
    const Layout* lay = nullptr;
    PlaneImage rec{};
    std::vector<u8> mem[3];
    int guard = 0;
    int rows[3] = {0, 0, 0};
    int rowBytes[3] = {0, 0, 0};
};

inline void makeImg(TImg* t, u32 code, int w, int h, int pad0, int padc, int guard,
                    std::mt19937* rng) {
    const Layout* l = layoutOf(code);
    t->lay = l;
    t->guard = guard;
    t->rec = PlaneImage{};
    t->rec.format = code;
    t->rec.width = w;
    t->rec.height = h;
    for (int i = 0; i < planeCount(l); ++i) {
        int rb, rows, pitch;
        if (i == 0) {
            rb = lumaRowBytes(l, w);
            rows = h;
            pitch = rb + pad0;
            if (l->fam == TILED) {
                // pitch counts pixels across a band; one "row" here is a band.
                pitch = w + pad0;
                rows = h / 16;
                rb = 32 * w;
            }
        } else {
            rb = chromaRowBytes(l, w);
            rows = chromaRows(l, h);
            pitch = rb + padc;
        }
        t->rows[i] = rows;
        t->rowBytes[i] = rb;
        const int step = l->fam == TILED ? 32 * pitch : pitch;
        const size_t body = rows > 0 ? size_t(rows - 1) * step + rb : 0;
        t->mem[i].resize(body + 2 * size_t(guard));
        for (u8& b : t->mem[i]) b = static_cast<u8>((*rng)());
        t->rec.plane[i] = t->mem[i].data() + guard;
        t->rec.pitch[i] = pitch;
    }
}

inline void copyContents(TImg* to, const TImg& from) {
    for (int i = 0; i < 3; ++i) to->mem[i] = from.mem[i];
    to->lay = from.lay;
    to->guard = from.guard;
    to->rec = from.rec;
    for (int i = 0; i < 3; ++i) {
        to->rows[i] = from.rows[i];
        to->rowBytes[i] = from.rowBytes[i];
        if (from.rec.plane[i]) to->rec.plane[i] = to->mem[i].data() + from.guard;
    }
}

// Luma (or first byte of an RGB pixel) of pixel (x, y).
inline u8* Y(const PlaneImage& r, const Layout* l, int x, int y) {
    u8* row = r.plane[0] + ptrdiff_t(y) * r.pitch[0];
    switch (l->fam) {
    case PACKED: return row + 4 * (x / 2) + ((x & 1) ? l->y1 : l->y0);
    case RGB24: return row + 3 * x;
    case TILED:
        return r.plane[0] + ptrdiff_t(y / 16) * 32 * r.pitch[0] + (x / 16) * 512 + (y % 16) * 16 +
               x % 16;
    default: return row + x;
    }
}

// Chroma sample c (0 U, 1 V) that pixel (x, y) uses; tiled: the chroma byte at
// the pixel's position.
inline u8* C(const PlaneImage& r, const Layout* l, int c, int x, int y) {
    switch (l->fam) {
    case PACKED: return r.plane[0] + ptrdiff_t(y) * r.pitch[0] + 4 * (x / 2) + (c ? l->v : l->u);
    case PLANAR: {
        const int p = (c == 0) != l->vFirst ? 1 : 2;
        return r.plane[p] + ptrdiff_t(y / l->ys) * r.pitch[p] + x / l->xs;
    }
    case SEMI:
        return r.plane[1] + ptrdiff_t(y / l->ys) * r.pitch[1] + (x / l->xs) * 2 +
               (((c == 0) != l->vFirst) ? 0 : 1);
    case TILED: return Y(r, l, x, y) + 256;
    default: return nullptr;
    }
}

// Chroma sample c at sample coordinates (cx, cy) of its plane grid: a byte of a
// three-plane code, a pair of a two-plane code.
inline u8* CS(const PlaneImage& r, const Layout* l, int c, int cx, int cy) {
    if (l->fam == PLANAR) {
        const int p = (c == 0) != l->vFirst ? 1 : 2;
        return r.plane[p] + ptrdiff_t(cy) * r.pitch[p] + cx;
    }
    return r.plane[1] + ptrdiff_t(cy) * r.pitch[1] + 2 * cx + (((c == 0) != l->vFirst) ? 0 : 1);
}

}  // namespace imgref
