/*
 * Rewrites the shown outputs in place for a mirrored screen. dispMirrorOutputs walks a two-entry
 * table and, for each mirror asked for, flips the thumbnail and lets mirrorAxis change that axis's
 * coordinates, with the bar image's size as the extent.
 */
#include "display.h"

#include "engine.h"
#include "imgmirror.h"

namespace {

i32 clampI32(i64 v) {
    return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : static_cast<i32>(v));
}
i32 neg(i32 v) { return clampI32(-i64{v}); }

// One axis: a = 0 for x, 1 for y; extent is the bar's width or height.
void mirrorAxis(const PlnShownOutputs* o, int a, i32 extent) {
    if (o->rect) {
        // Both edges are read first because they trade places: with an extent of 400, 30 to 130
        // becomes 270 to 370.
        const i32 lo = o->rect[a], hi = o->rect[a + 2];
        o->rect[a] = clampI32(i64{extent} - hi);
        o->rect[a + 2] = clampI32(i64{extent} - lo);
    }
    if (o->position) o->position[a] = neg(o->position[a]);
    if (o->target) o->target[a] = neg(o->target[a]);
    if (o->quad) {
        i32* q = o->quad;
        const i32 tl = q[0 + a], tr = q[2 + a], bl = q[4 + a], br = q[6 + a];
        q[0 + a] = neg(bl);
        q[4 + a] = neg(tl);
        q[2 + a] = neg(br);
        q[6 + a] = neg(tr);
    }
    if (o->side && (*o->side == 0 || *o->side == 1)) *o->side = 1 - *o->side;
}

}  // namespace

void dispFullBarRect(const PlnEngine* ctx, i32 rect[4]) {
    rect[0] = 0;
    rect[1] = 0;
    rect[2] = ctx->barImage.width;
    rect[3] = ctx->barImage.height;
}

void dispMirrorOutputs(const PlnEngine* ctx, u32 flags, const PlnShownOutputs* out) {
    const struct {
        u32 bits;
        u32 mode;
        int axis;
        i32 extent;
    } steps[2] = {{DISP_MIRROR_H, IMG_MIRROR, 0, ctx->barImage.width},
                  {DISP_MIRROR_V, IMG_FLIP, 1, ctx->barImage.height}};
    for (const auto& s : steps) {
        // The two masks share bits, so a test for any common bit would let 0x3001 trigger the
        // vertical mirror too.
        if ((flags & s.bits) != s.bits) continue;
        if (out->thumbnail && *out->thumbnail)
            imgMirrorFlip(*out->thumbnail, nullptr, s.mode, ctx->mgr);
        mirrorAxis(out, s.axis, s.extent);
    }
}
