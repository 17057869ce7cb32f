// Point tracker: creation, level images and the pyramid levels with their
// gradient images.
#include <cstring>

#include "simd.h"
#include "tracker.h"
#include "vzbase.h"

namespace {

// Allocates a tracker with two image pyramids and turns one level of one-byte pixels into signed x
// and y gradient images plus the half-size level below it. trkCreate sizes the pyramids with
// trkLevelCount and leaves the images zeroed; filling them is a separate step. The trkLevelBuild
// calls do that one level at a time, from the largest down, because the next image written by one
// call is the input of the following one. The row-range entry points all lead to buildRows, which
// works through a caller-supplied scratch buffer, while trkLevelBuildScalar computes each pixel
// straight from its 3x3 neighbourhood.
i32 pitchOf(i32 width) { return (width + 3) & ~3; }

// Keeps width + 3 in pitchOf far from i32 overflow; trkCreate rejects larger sides before any
// image is made.
const i32 kMaxSide = 1 << 30;

// Works on a partly built pyramid too: entries never filled are null from the memset in trkCreate,
// and trkImageFree ignores null.
void freePyramid(MemMgr mgr, TrkPyramid* p) {
    for (int i = 0; i < TRK_MAX_LEVELS; ++i) {
        trkImageFree(mgr, p->level[i]);
        p->level[i] = nullptr;
    }
    for (int i = 0; i < TRK_MAX_GRAD_LEVELS; ++i) {
        trkImageFree(mgr, p->gradX[i]);
        trkImageFree(mgr, p->gradY[i]);
        p->gradX[i] = p->gradY[i] = nullptr;
    }
}

inline i32 clampI(i32 v, i32 lo, i32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Takes a 1 2 1 weighted difference, so diff lies in -1020..1020 (4 * 255). The shift rounds
// towards minus infinity, giving -1020 >> 3 = -128 and 1020 >> 3 = 127, so the result fits an i8
// without clamping. The floor is tested after the shift, in the same order as gradFloor.
inline i8 gradByte(i32 diff) {
    const i32 g = diff >> 3;
    return static_cast<i8>((g > -TRK_GRAD_FLOOR && g < TRK_GRAD_FLOOR) ? 0 : g);
}

bool levelArgsOk(const u8* scratch, const TrkImage* level, const TrkImage* gx, const TrkImage* gy,
                 const TrkImage* next) {
    if (!scratch || !level || !gx || !gy || !level->pixels || !gx->pixels || !gy->pixels)
        return false;
    // The builders step through the gradient rows with the level's pitch, so the three pitches
    // have to be equal.
    if (gx->pitch != level->pitch || gy->pitch != level->pitch) return false;
    if (gx->width != level->width || gx->height != level->height || gy->width != level->width ||
        gy->height != level->height)
        return false;
    // With next at most half as wide, 2x + 1 <= w - 1 holds for its last column, so nextRow never
    // reads past the row. The sizes width >> l from trkCreate satisfy this for odd sides too: 7
    // gives 3.
    if (next &&
        (!next->pixels || next->width > (level->width >> 1) || next->height > (level->height >> 1)))
        return false;
    return true;
}

// Next level: 1 2 1 / 2 4 2 / 1 2 1 around (2x, 2y), edges repeated, / 16.
void nextLevelScalar(const TrkImage* level, TrkImage* next) {
    const i32 w = level->width, h = level->height;
    for (i32 y = 0; y < next->height; ++y) {
        const u8* r0 = level->pixels + clampI(2 * y - 1, 0, h - 1) * level->pitch;
        const u8* r1 = level->pixels + clampI(2 * y, 0, h - 1) * level->pitch;
        const u8* r2 = level->pixels + clampI(2 * y + 1, 0, h - 1) * level->pitch;
        u8* o = next->pixels + y * next->pitch;
        for (i32 x = 0; x < next->width; ++x) {
            const i32 xl = clampI(2 * x - 1, 0, w - 1), xc = clampI(2 * x, 0, w - 1),
                      xr = clampI(2 * x + 1, 0, w - 1);
            const i32 s = r0[xl] + 2 * r0[xc] + r0[xr] + 2 * (r1[xl] + 2 * r1[xc] + r1[xr]) +
                          r2[xl] + 2 * r2[xc] + r2[xr];
            // The weights add up to 16, so s is at most 4080 and s >> 4 at most 255. The fraction
            // is dropped, not rounded, and nextRow has to do the same.
            o[x] = static_cast<u8>(s >> 4);
        }
    }
}

// Lanes of magnitude below the floor become 0.
inline pln::VS16x8 gradFloor(pln::VS16x8 g) {
    using namespace pln;
    // There is only a greater-than compare, so magnitude > floor - 1 stands for magnitude >=
    // floor, which keeps the same values as gradByte.
    const V16x8 keep = vCmpGtS16x8(vAbsS16x8(g), vDupS16x8(TRK_GRAD_FLOOR - 1));
    return vAsS16x8(vAs16x8(vAnd8x16(vAs8x16(g), vAs8x16(keep))));
}

// Row ny of the next level from V, the vertical 1 2 1 sums around row 2 ny
// (V[-1] repeating V[0]): horizontal 1 2 1 around 2x, / 16.
void nextRow(const i16* S, i32 w, TrkImage* next, i32 ny) {
    using namespace pln;
    // The sums are 0..1020, so reading them as unsigned changes nothing, and the second 1 2 1 pass
    // reaches at most 4080, well inside 16 bits.
    const u16* V = reinterpret_cast<const u16*>(S);
    u8* o = next->pixels + ny * next->pitch;
    const i32 nw = next->width;
    i32 x = 0;
    // 2x + 16 <= w keeps the paired loads inside the row.
    for (; 2 * x + 16 <= w && x + 8 <= nw; x += 8) {
        const V16x8x2 c = vLoad2x16x8(V + 2 * x);      // V[2x], V[2x + 1]
        const V16x8x2 l = vLoad2x16x8(V + 2 * x - 1);  // V[2x - 1], V[2x]
        const V16x8 s = vAdd16x8(vAdd16x8(l.val[0], c.val[1]), vAdd16x8(c.val[0], c.val[0]));
        vStore8x8(o + x, vShrNarrow16x8<4>(s));
    }
    for (; x < nw; ++x) o[x] = static_cast<u8>((V[2 * x - 1] + 2 * V[2 * x] + V[2 * x + 1]) >> 4);
}

}  // namespace

// Counts the halvings needed until the area is at most TRK_TOP_PIXELS, plus 2, so the smallest
// level is one halving below the first that fits. That level can be empty: a 1x1 image still gets
// a level 1 of 0x0.
i32 trkLevelCount(i32 width, i32 height) {
    // 64 bits, as two sides of up to 2^30 multiply to 2^60.
    i64 w = width, h = height;
    i32 n = 2;
    while (w * h > TRK_TOP_PIXELS) {
        w >>= 1;
        h >>= 1;
        ++n;
    }
    return n;
}

// Returns a zeroed image that owns its pixels, or null with nothing left allocated. A zero side is
// accepted because the smallest pyramid level may have one.
TrkImage* trkImageCreate(MemMgr mgr, i32 width, i32 height) {
    if (width < 0 || height < 0) return nullptr;
    TrkImage* im = static_cast<TrkImage*>(VzMemAlloc(mgr, sizeof(TrkImage)));
    if (!im) return nullptr;
    im->width = width;
    im->height = height;
    im->pitch = pitchOf(width);
    const i64 bytes = i64{im->pitch} * height;
    // An empty image still gets one byte, so its pixels pointer is not null and levelArgsOk
    // accepts it.
    im->pixels = static_cast<u8*>(VzMemAlloc(mgr, bytes > 0 ? bytes : 1));
    if (!im->pixels) {
        VzMemFree(mgr, im);
        return nullptr;
    }
    VzMemSet(im->pixels, 0, bytes > 0 ? bytes : 1);
    return im;
}

void trkImageFree(MemMgr mgr, TrkImage* image) {
    if (!image) return;
    VzMemFree(mgr, image->pixels);
    VzMemFree(mgr, image);
}

// Sets *out only on success. Sizes out of range, or needing more than TRK_MAX_GRAD_LEVELS levels,
// return TRK_ERR_NULL just as a null out does; TRK_ERR_NOMEM is kept for failed allocations. The
// two unnamed parameters are ignored.
int trkCreate(PointTracker** out, i32 width, i32 height, i32 type, i32, i32, MemMgr mgr) {
    if (!out) return TRK_ERR_NULL;
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return TRK_ERR_NULL;
    const i32 levels = trkLevelCount(width, height);
    if (levels > TRK_MAX_GRAD_LEVELS) return TRK_ERR_NULL;

    PointTracker* t = static_cast<PointTracker*>(VzMemAlloc(mgr, sizeof(PointTracker)));
    if (!t) return TRK_ERR_NOMEM;
    // Has to come before the first allocation that can fail, since trkDestroy walks every pointer
    // of a half-built tracker.
    std::memset(t, 0, sizeof *t);
    t->redetect = 1;
    // Outside 0..3, the range for which trkDetectGridPool has separate visiting orders; it is also
    // what trkGetDirection returns for a null tracker.
    t->direction = -1;
    t->type = type;
    t->levels = levels;

    bool ok = true;
    for (i32 l = 0; l < levels && ok; ++l) {
        const i32 w = width >> l, h = height >> l;
        for (int p = 0; p < 2 && ok; ++p) {
            TrkPyramid* pyr = &t->pyr[p];
            pyr->level[l] = trkImageCreate(mgr, w, h);
            pyr->gradX[l] = trkImageCreate(mgr, w, h);
            pyr->gradY[l] = trkImageCreate(mgr, w, h);
            ok = pyr->level[l] && pyr->gradX[l] && pyr->gradY[l];
        }
    }
    if (ok) {
        // One block holds four arrays of TRK_MAX_POINTS points. prev, cur, back and fwd point into
        // it, so only pointBlock is ever freed, even if those four are swapped among themselves.
        const i64 pts = 4 * i64{TRK_MAX_POINTS} * sizeof(TrkPoint);
        t->pointBlock = static_cast<TrkPoint*>(VzMemAlloc(mgr, pts));
        t->result = static_cast<i32*>(VzMemAlloc(mgr, TRK_MAX_POINTS * sizeof(i32)));
        ok = t->pointBlock && t->result;
        if (ok) {
            VzMemSet(t->pointBlock, 0, pts);
            VzMemSet(t->result, 0, TRK_MAX_POINTS * sizeof(i32));
            t->prev = t->pointBlock;
            t->cur = t->pointBlock + TRK_MAX_POINTS;
            t->back = t->pointBlock + 2 * TRK_MAX_POINTS;
            t->fwd = t->pointBlock + 3 * TRK_MAX_POINTS;
        }
    }
    if (!ok) {
        trkDestroy(&t, mgr);
        return TRK_ERR_NOMEM;
    }
    *out = t;
    return 0;
}

// mgr has to be the one given to trkCreate, which does not store it in the tracker. The caller's
// pointer is cleared, so a second call does nothing.
void trkDestroy(PointTracker** tracker, MemMgr mgr) {
    if (!tracker || !*tracker) return;
    PointTracker* t = *tracker;
    freePyramid(mgr, &t->pyr[0]);
    freePyramid(mgr, &t->pyr[1]);
    VzMemFree(mgr, t->pointBlock);
    VzMemFree(mgr, t->result);
    VzMemFree(mgr, t);
    *tracker = nullptr;
}

void trkSetDirection(PointTracker* tracker, i32 mode) {
    if (tracker) tracker->direction = mode;
}
i32 trkGetDirection(const PointTracker* tracker) { return tracker ? tracker->direction : -1; }
i32 trkPointCount(const PointTracker* tracker) { return tracker ? tracker->count : 0; }

// Gives the plain definition of the result: coordinates are clamped per read, so edge pixels
// repeat. scratch is checked for null like in the other builders but not otherwise used.
int trkLevelBuildScalar(u8* scratch, const TrkImage* level, TrkImage* gradX, TrkImage* gradY,
                        TrkImage* next) {
    if (!levelArgsOk(scratch, level, gradX, gradY, next)) return PLN_ERR_ARG;
    const i32 w = level->width, h = level->height, pitch = level->pitch;
    auto px = [&](i32 x, i32 y) -> i32 {
        return level->pixels[clampI(y, 0, h - 1) * pitch + clampI(x, 0, w - 1)];
    };
    for (i32 y = 0; y < h; ++y) {
        i8* ox = reinterpret_cast<i8*>(gradX->pixels + y * pitch);
        i8* oy = reinterpret_cast<i8*>(gradY->pixels + y * pitch);
        for (i32 x = 0; x < w; ++x) {
            // s is the vertical 1 2 1 sum of a column and t the horizontal one of a row; each
            // gradient is the difference of the two sums on either side of the pixel. A vertical
            // edge from 0 to 255 gives 1020, stored as 127.
            auto s = [&](i32 xx) { return px(xx, y - 1) + 2 * px(xx, y) + px(xx, y + 1); };
            auto t = [&](i32 yy) { return px(x - 1, yy) + 2 * px(x, yy) + px(x + 1, yy); };
            ox[x] = gradByte(s(x + 1) - s(x - 1));
            oy[x] = gradByte(t(y + 1) - t(y - 1));
        }
    }
    if (next) nextLevelScalar(level, next);
    return 0;
}

int trkLevelBuild(u8* scratch, const TrkImage* level, TrkImage* gradX, TrkImage* gradY,
                  TrkImage* next) {
    // A null level passes an empty range, and trkLevelBuildRows then returns the error.
    return trkLevelBuildRows(scratch, level, gradX, gradY, next, 0, level ? level->height : 0);
}

namespace {

// The rows [y0, y1) of a level read from src (pitch srcPitch); with copy
// given (the level's pixels) each row read is stored there as well.
int buildRows(u8* scratch, const u8* src, i32 srcPitch, u8* copy, const TrkImage* level,
              TrkImage* gradX, TrkImage* gradY, TrkImage* next, i32 y0, i32 y1) {
    using namespace pln;
    if (!levelArgsOk(scratch, level, gradX, gradY, next)) return PLN_ERR_ARG;
    const i32 w = level->width, h = level->height, pitch = level->pitch;
    // An empty level is a success with nothing to do; the edge padding below would otherwise read
    // S[w - 1] with w = 0.
    if (w < 1 || h < 1) return 0;
    y0 = clampI(y0, 0, h);
    // The lower bound is the clamped y0, so a reversed range becomes empty.
    y1 = clampI(y1, y0, h);

    // Two i16 rows with one element of edge padding on each side: S, the
    // vertical 1 2 1 sum, and D, the vertical difference of the rows around.
    i16* S = reinterpret_cast<i16*>(scratch) + 1;
    // S takes w + 2 elements counting its padding, so D[-1] falls just after S[w]. scratch
    // therefore needs 2 * (w + 2) i16 values, 4w + 8 bytes, aligned for i16.
    i16* D = S + w + 2;

    for (i32 y = y0; y < y1; ++y) {
        const u8* r0 = src + i64{clampI(y - 1, 0, h - 1)} * srcPitch;
        const u8* r1 = src + i64{y} * srcPitch;
        const u8* r2 = src + i64{clampI(y + 1, 0, h - 1)} * srcPitch;
        u8* c1 = copy ? copy + i64{y} * pitch : nullptr;
        i32 x = 0;
        for (; x + 16 <= w; x += 16) {
            const V8x16 a8 = vLoad8x16(r0 + x), b8 = vLoad8x16(r1 + x), c8 = vLoad8x16(r2 + x);
            if (c1) vStore8x16(c1 + x, b8);
            const VS16x8 a0 = vAsS16x8(vWidenLow8x16(a8)), a1 = vAsS16x8(vWidenHigh8x16(a8));
            const VS16x8 b0 = vAsS16x8(vWidenLow8x16(b8)), b1 = vAsS16x8(vWidenHigh8x16(b8));
            const VS16x8 c0 = vAsS16x8(vWidenLow8x16(c8)), c1v = vAsS16x8(vWidenHigh8x16(c8));
            vStoreS16x8(S + x, vAddS16x8(vAddS16x8(a0, c0), vAddS16x8(b0, b0)));
            vStoreS16x8(S + x + 8, vAddS16x8(vAddS16x8(a1, c1v), vAddS16x8(b1, b1)));
            vStoreS16x8(D + x, vSubS16x8(c0, a0));
            vStoreS16x8(D + x + 8, vSubS16x8(c1v, a1));
        }
        for (; x + 8 <= w; x += 8) {
            const V8x8 m = vLoad8x8(r1 + x);
            if (c1) vStore8x8(c1 + x, m);
            const VS16x8 a = vAsS16x8(vWiden8x8(vLoad8x8(r0 + x)));
            const VS16x8 b = vAsS16x8(vWiden8x8(m));
            const VS16x8 c = vAsS16x8(vWiden8x8(vLoad8x8(r2 + x)));
            vStoreS16x8(S + x, vAddS16x8(vAddS16x8(a, c), vAddS16x8(b, b)));
            vStoreS16x8(D + x, vSubS16x8(c, a));
        }
        for (; x < w; ++x) {
            if (c1) c1[x] = r1[x];
            S[x] = static_cast<i16>(r0[x] + 2 * r1[x] + r2[x]);
            D[x] = static_cast<i16>(r2[x] - r0[x]);
        }
        // Repeats the edge columns, matching the clamped reads of the scalar version. It has to
        // precede nextRow and the gradient loops, which read S[-1], and the latter also S[w] and
        // D[w].
        S[-1] = S[0];
        S[w] = S[w - 1];
        D[-1] = D[0];
        D[w] = D[w - 1];
        // On an even row S is the vertical 1 2 1 sum of the next level's row.
        if (next && (y & 1) == 0 && (y >> 1) < next->height) nextRow(S, w, next, y >> 1);

        i8* ox = reinterpret_cast<i8*>(gradX->pixels + y * pitch);
        i8* oy = reinterpret_cast<i8*>(gradY->pixels + y * pitch);
        x = 0;
        for (; x + 16 <= w; x += 16) {
            VS16x8 gx[2], gy[2];
            for (int k = 0; k < 2; ++k) {
                const i32 xk = x + 8 * k;
                // For k = 1 the load at xk + 1 ends at S[x + 16], which is at most S[w], the
                // padding element.
                const VS16x8 sl = vLoadS16x8(S + xk - 1), sr = vLoadS16x8(S + xk + 1);
                const VS16x8 dl = vLoadS16x8(D + xk - 1), dc = vLoadS16x8(D + xk),
                             dr = vLoadS16x8(D + xk + 1);
                gx[k] = gradFloor(vShrS16x8<3>(vSubS16x8(sr, sl)));
                gy[k] = gradFloor(vShrS16x8<3>(vAddS16x8(vAddS16x8(dl, dr), vAddS16x8(dc, dc))));
            }
            vStore8x16(reinterpret_cast<u8*>(ox + x),
                       vNarrowPair16x8(vAs16x8(gx[0]), vAs16x8(gx[1])));
            vStore8x16(reinterpret_cast<u8*>(oy + x),
                       vNarrowPair16x8(vAs16x8(gy[0]), vAs16x8(gy[1])));
        }
        for (; x + 8 <= w; x += 8) {
            const VS16x8 sl = vLoadS16x8(S + x - 1), sr = vLoadS16x8(S + x + 1);
            const VS16x8 dl = vLoadS16x8(D + x - 1), dc = vLoadS16x8(D + x),
                         dr = vLoadS16x8(D + x + 1);
            VS16x8 gx = vShrS16x8<3>(vSubS16x8(sr, sl));
            VS16x8 gy = vShrS16x8<3>(vAddS16x8(vAddS16x8(dl, dr), vAddS16x8(dc, dc)));
            // Values lie in -128..127: their low bytes are the stored bytes.
            vStore8x8(reinterpret_cast<u8*>(ox + x), vNarrow16x8(vAs16x8(gradFloor(gx))));
            vStore8x8(reinterpret_cast<u8*>(oy + x), vNarrow16x8(vAs16x8(gradFloor(gy))));
        }
        for (; x < w; ++x) {
            ox[x] = gradByte(S[x + 1] - S[x - 1]);
            oy[x] = gradByte(D[x - 1] + 2 * D[x] + D[x + 1]);
        }
    }

    return 0;
}

}  // namespace

int trkLevelBuildRows(u8* scratch, const TrkImage* level, TrkImage* gradX, TrkImage* gradY,
                      TrkImage* next, i32 y0, i32 y1) {
    if (!level) return PLN_ERR_ARG;
    return buildRows(scratch, level->pixels, level->pitch, nullptr, level, gradX, gradY, next, y0,
                     y1);
}

int trkLevelBuildRowsFrom(u8* scratch, const u8* src, i32 srcPitch, TrkImage* level,
                          TrkImage* gradX, TrkImage* gradY, TrkImage* next, i32 y0, i32 y1) {
    // A pitch below the width would make the source rows overlap; levelArgsOk does not see src, so
    // it is checked here.
    if (!src || !level || srcPitch < level->width) return PLN_ERR_ARG;
    return buildRows(scratch, src, srcPitch, level->pixels, level, gradX, gradY, next, y0, y1);
}
