#include "pyramid.h"

#include "image.h"
#include "pixfmt.h"
#include "vzbase.h"

namespace {

constexpr i64 kMaxBlock = INT32_MAX;

bool isGrey(u32 code) {
    const PixFormatInfo* f = pixFormatInfo(code);
    return f != nullptr && f->family == FAM_GREY;
}

// Arithmetic shift right that stays defined for any count of 0 or more.
i32 shiftDown(i32 v, i32 n) { return n >= 31 ? (v < 0 ? -1 : 0) : v >> n; }

// Every level owns a block, also when its size has shrunk to nothing.
u8* allocPlane(LockedPool* pool, i64 bytes) {
    return static_cast<u8*>(poolAlloc(pool, static_cast<u64>(bytes > 0 ? bytes : 1)));
}

int createLevels(PlaneImage* levels[], i32 width, i32 height, i32 pitch, i32 first, i32 last,
                 u32 format, LockedPool* pool, bool shared) {
    if (levels == nullptr) return PLN_ERR_ARG;
    if (!isGrey(format)) return PLN_ERR_FORMAT;
    if (first > last) return PLN_OK;
    if (first < 0 || width < 0 || height < 0 || pitch < 0) return PLN_ERR_ARG;
    i32 w = shiftDown(width, first);
    i32 h = shiftDown(height, first);
    i32 p = pitch;
    // Each level's rows must fit its pitch; halving keeps that for the later levels.
    if (p < w || static_cast<i64>(h) * p > kMaxBlock) return PLN_ERR_ARG;

    for (i32 i = first; i <= last; ++i) {
        int rc = PLN_OK;
        PlaneImage* rec = static_cast<PlaneImage*>(poolAlloc(pool, sizeof(PlaneImage)));
        levels[i] = rec;
        if (rec == nullptr) {
            rc = PLN_ERR_NOMEM;
        } else {
            VzMemSet(rec, 0, sizeof(PlaneImage));
            rec->format = format;
            rec->width = w;
            rec->height = h;
            rec->pitch[0] = p;
            if (!(shared && i == 0)) {
                const i64 bytes = static_cast<i64>(h) * p;
                rec->plane[0] = allocPlane(pool, bytes);
                if (rec->plane[0] == nullptr)
                    rc = PLN_ERR_NOMEM;
                else
                    VzMemSet(rec->plane[0], 0, bytes);
            }
        }
        if (rc != PLN_OK) {
            // Mark where the levels made so far end, for the matching free.
            for (i32 j = i + 1; j <= last; ++j) levels[j] = nullptr;
            return rc;
        }
        w >>= 1;
        h >>= 1;
        p >>= 1;
    }
    return PLN_OK;
}

// Level i from level i - 1 of w x h at pitch p: 2 x 2 means, the blocks anchored
// at the bottom-right corner so that an odd first column or row is left out.
void halveLevel(const u8* in, i32 w, i32 h, i32 p, u8* out, i32 outPitch) {
    const i32 ow = w >> 1;
    const i32 oh = h >> 1;
    const i32 ox = w & 1;
    const i32 oy = h & 1;
    for (i32 y = oh - 1; y >= 0; --y) {
        const u8* r0 = in + static_cast<i64>(oy + 2 * y) * p + ox;
        const u8* r1 = r0 + p;
        u8* o = out + static_cast<i64>(y) * outPitch;
        for (i32 x = ow - 1; x >= 0; --x) {
            const u32 sum = static_cast<u32>(r0[2 * x]) + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1];
            o[x] = static_cast<u8>(sum >> 2);
        }
    }
}

}  // namespace

int greyPyramidCreate(PlaneImage* levels[], i32 width, i32 height, i32 pitch, i32 first, i32 last,
                      u32 format, LockedPool* pool) {
    return createLevels(levels, width, height, pitch, first, last, format, pool, false);
}

int greyPyramidCreateShared(PlaneImage* levels[], i32 width, i32 height, i32 pitch, i32 first,
                            i32 last, u32 format, LockedPool* pool) {
    return createLevels(levels, width, height, pitch, first, last, format, pool, true);
}

int greyPyramidBuild(PlaneImage* level0, PlaneImage* levels[], i32 levelZeroReady, i32 last,
                     LockedPool* pool) {
    if (level0 == nullptr || levels == nullptr) return PLN_ERR_ARG;
    if (!isGrey(level0->format)) return PLN_ERR_FORMAT;

    // Check every level before anything changes: level 0 must be readable, and
    // a level that has a plane keeps the size that its record gave it.
    if (last >= 1) {
        i32 w = level0->width;
        i32 h = level0->height;
        i32 p = level0->pitch[0];
        if (w < 0 || h < 0 || p < w) return PLN_ERR_ARG;
        if (w >= 2 && h >= 2 && level0->plane[0] == nullptr) return PLN_ERR_ARG;
        for (i32 i = 1; i <= last; ++i) {
            const PlaneImage* lv = levels[i];
            if (lv == nullptr) return PLN_ERR_ARG;
            w >>= 1;
            h >>= 1;
            p >>= 1;
            if (lv->plane[0] != nullptr &&
                static_cast<i64>(h) * p > static_cast<i64>(lv->height) * lv->pitch[0])
                return PLN_ERR_ARG;
        }
    }

    if (levels[0] == nullptr)
        levels[0] = level0;
    else if (levelZeroReady == 0 && levels[0] != level0)
        *levels[0] = *level0;
    if (last < 1) return PLN_OK;

    const u8* in = level0->plane[0];
    i32 w = level0->width;
    i32 h = level0->height;
    i32 p = level0->pitch[0];
    for (i32 i = 1; i <= last; ++i) {
        PlaneImage* lv = levels[i];
        const i32 nw = w >> 1;
        const i32 nh = h >> 1;
        const i32 np = p >> 1;
        lv->width = nw;
        lv->height = nh;
        lv->pitch[0] = np;
        if (lv->plane[0] == nullptr) {
            lv->plane[0] = allocPlane(pool, static_cast<i64>(nh) * np);
            if (lv->plane[0] == nullptr) return PLN_ERR_NOMEM;
        }
        if (w >= 2 && h >= 2)
            halveLevel(in, w, h, p, lv->plane[0], np);
        else
            VzMemSet(lv->plane[0], 0, static_cast<i64>(nh) * np);
        in = lv->plane[0];
        w = nw;
        h = nh;
        p = np;
    }
    return PLN_OK;
}

int greyPyramidFree(LockedPool* pool, PlaneImage* levels[], i32 first, i32 last) {
    if (levels == nullptr || first < 0 || levels[first] == nullptr) return PLN_ERR_ARG;
    if (!isGrey(levels[first]->format)) return PLN_ERR_FORMAT;
    // A missing level is reported, but the levels after it are freed as well.
    int result = PLN_OK;
    for (i32 i = first; i <= last; ++i) {
        if (levels[i] == nullptr) {
            result = PLN_ERR_ARG;
            continue;
        }
        const int rc = imgFree(&levels[i], pool);
        if (rc != PLN_OK && result == PLN_OK) result = rc;
    }
    return result;
}

int greyPyramidFreeShared(LockedPool* pool, PlaneImage* levels[], i32 first, i32 last) {
    if (levels == nullptr || first < 0) return PLN_ERR_ARG;
    if (levels[first] != nullptr && !isGrey(levels[first]->format)) return PLN_ERR_FORMAT;
    for (i32 i = first; i <= last; ++i) {
        PlaneImage* lv = levels[i];
        if (lv == nullptr) continue;
        // Level 0's plane is the frame's luma.
        if (i != 0 && lv->plane[0] != nullptr) {
            poolFree(pool, lv->plane[0]);
            lv->plane[0] = nullptr;
        }
        poolFree(pool, lv);
        levels[i] = nullptr;
    }
    return PLN_OK;
}
