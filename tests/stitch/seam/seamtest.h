// Images, masks and a bare stitch core for the seam tests.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "stitch/seam/seam.h"

namespace seamtest {

// An image in one of the core's formats over its own bytes.
struct Img {
    Img(u32 fmt, i32 w, i32 h) : w(w), h(h) {
        pitch = w + 8;  // rows padded so stray writes past a row show up
        y.assign(static_cast<size_t>(pitch) * h, 0);
        const i32 ch = (h + 1) / 2;
        img = PlaneImage{};
        img.format = fmt;
        img.width = w;
        img.height = h;
        img.plane[0] = y.data();
        img.pitch[0] = pitch;
        if (fmt == 0x601) {
            const i32 cp = (w + 1) / 2 + 4;
            u.assign(static_cast<size_t>(cp) * ch, 128);
            v.assign(static_cast<size_t>(cp) * ch, 128);
            img.plane[1] = u.data();
            img.plane[2] = v.data();
            img.pitch[1] = img.pitch[2] = cp;
        } else {
            u.assign(static_cast<size_t>(pitch) * ch, 128);
            img.plane[1] = u.data();
            img.pitch[1] = pitch;
        }
    }
    u8& Y(i32 x, i32 yy) { return y[static_cast<size_t>(yy) * pitch + x]; }
    i32 w, h, pitch;
    std::vector<u8> y, u, v;
    PlaneImage img;
};

struct Mask {
    Mask(i32 w, i32 h, bool full) {
        maskCreate(&m, static_cast<u32>(w), static_cast<u32>(h), nullptr);
        if (full)
            for (i32 yy = 0; yy < h; ++yy)
                for (i32 x = 0; x < w; ++x) set(x, yy);
    }
    ~Mask() { maskFree(nullptr, &m); }
    void set(i32 x, i32 yy) { m.bits[yy * m.pitch + (x >> 3)] |= static_cast<u8>(1u << (x & 7)); }
    void clear(i32 x, i32 yy) {
        m.bits[yy * m.pitch + (x >> 3)] &= static_cast<u8>(~(1u << (x & 7)));
    }
    BitMask m{};
};

struct Core {
    explicit Core(u32 fmt = 0x801, LockedPool* pool = nullptr) : c(new SweepCore()) {
        c->format = fmt;
        c->pool = pool;
    }
    ~Core() {
        if (c->seamCopyTable)
            seamCopyTableFree(c->pool, static_cast<SeamCopyTable*>(c->seamCopyTable));
    }
    std::unique_ptr<SweepCore> c;
};

// A context over a bare core for calling the steps directly.
inline SeamStitchCtx ctxFor(SweepCore* core, i32 w, i32 h, u64 direction) {
    SeamStitchCtx ctx;
    seamStitchInit(&ctx, core, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 2);
    ctx.mapWidth = w;
    ctx.mapHeight = h;
    ctx.direction = direction;
    return ctx;
}

inline std::vector<i32> positions(const u16* path) {
    std::vector<i32> out;  // top row first
    if (!path || path[0] < 3) return out;
    for (i32 i = path[0] - 1; i >= 2; --i) out.push_back(path[i]);
    return out;
}

}  // namespace seamtest
