// Cylindrical warp: node mapping, block interpolation and the row slices.
#include "stitch/warp/cylwarp.h"

#include <cmath>

#include "geom.h"
#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "vzbase.h"

namespace {

const i64 kNodeLimit = i64{1} << 30;  // Q12 source positions kept inside i32

// The limit equals 262144 pixels, which leaves the upper half of the positive i32 range for the
// centre offset added in runWarp.
i64 clampNode(i64 v) { return v < -kNodeLimit ? -kNodeLimit : (v > kNodeLimit ? kNodeLimit : v); }

struct WarpConsts {
    i64 F;   // cylinder radius, Q12
    i64 Fs;  // source focal length, Q12
    // Source image centre, Q12: half of size minus one, so a width of 641 gives 320 pixels.
    i32 cx, cy;
};

// Angle of a canvas coordinate: sin and cos terms scaled by F (Q12).
void cylPoint(i64 F, i32 t, i64* S, i64* Z) {
    // Angle in Q12 radians, t divided by the radius. With F = 4096000 (1000 pixels) and t = 500
    // this is 2048, or 0.5 radian.
    const i64 q64 = (i64{t} * (i64{1} << 24)) / F;
    const double theta = static_cast<double>(static_cast<i32>(q64)) / 4096.0;
    const double f = static_cast<double>(F);
    *S = pln::cvtF64ToI64(f * std::sin(theta));
    *Z = pln::cvtF64ToI64(-f * std::cos(theta));
}

// Projects the world point (P0, P1, P2) through the transpose of R onto the
// source plane; false when it lies on the plane through the centre.
bool project(const i32 R[9], i64 P0, i64 P1, i64 P2, i64 Fs, i64* u, i64* v) {
    // Depth along the viewing axis, from the third column of R. Points in front have negative
    // depth, matching the negated cosine in cylPoint. R is Q12, so the shift returns the sum to
    // the scale of P.
    const i64 D = (R[2] * P0 + R[5] * P1 + R[8] * P2) >> 12;
    // Leaves u and v unwritten, so the caller decides what the point falls back to.
    if (D == 0) return false;
    if (D > 0) {  // behind the camera: far outside, never a mirrored image
        *u = *v = -kNodeLimit;
        return true;
    }
    const i64 Nu = (R[0] * P0 + R[3] * P1 + R[6] * P2) >> 12;
    const i64 Nv = (R[1] * P0 + R[4] * P1 + R[7] * P2) >> 12;
    *u = clampNode((Nu * -Fs) / D);
    *v = clampNode((Nv * -Fs) / D);
    return true;
}

// The lowest bit of a byte is its leftmost pixel: x = 10 is bit 2 of byte 1.
inline bool maskBit(const BitMask* m, i32 x, i32 y) {
    return (m->bits[i64{y} * m->pitch + (x >> 3)] >> (x & 7)) & 1;
}
inline void maskSet(BitMask* m, i32 x, i32 y) {
    m->bits[i64{y} * m->pitch + (x >> 3)] |= static_cast<u8>(1u << (x & 7));
}

// Bilinear luma at Q(s) position (X, Y) whose integer parts are inside.
inline i32 lumaAt(const u8* p, i32 pitch, i64 X, i64 Y, int s, i32* ixOut, i32* iyOut) {
    // The sample also reads the pixel to the right and the row below, so ix and iy must stay short
    // of the last column and row.
    const i64 ix = X >> s, iy = Y >> s;
    const i32 fx = static_cast<i32>(X - ix * (i64{1} << s)),
              fy = static_cast<i32>(Y - iy * (i64{1} << s));
    const u8* r0 = p + iy * pitch + ix;
    const u8* r1 = r0 + pitch;
    // At s = 16, fx = 32768 between pixels 100 and 200 gives 150. The largest s is 19, where 255
    // times the fraction still fits in i32.
    const i32 top = r0[0] + (((r0[1] - r0[0]) * fx) >> s);
    const i32 bottom = r1[0] + (((r1[1] - r1[0]) * fx) >> s);
    i32 val = top + (((bottom - top) * fy) >> s);
    *ixOut = static_cast<i32>(ix);
    *iyOut = static_cast<i32>(iy);
    return val < 0 ? 0 : (val > 255 ? 255 : val);
}

// The even-row, even-column pixel decides for its 2x2 block: it carries the chroma pair, and the
// other three are written only if its mask bit is set. Rows must therefore be visited downwards
// and columns left to right.
inline void putPixel(const CylWarpSlice* sl, i32 x, i32 y, i32 val, i32 ix, i32 iy) {
    PlaneImage* d = sl->dst;
    if (((x | y) & 1) == 0) {
        d->plane[0][i64{y} * d->pitch[0] + x] = static_cast<u8>(val);
        maskSet(sl->mask, x, y);
        // Chroma is taken from the nearest pair, not interpolated. Clearing the low bit lands on
        // the pair's first byte: ix = 37, iy = 21 reads bytes 36 and 37 of chroma row 10.
        const u8* c = sl->src->plane[1] + i64{iy >> 1} * sl->src->pitch[1] + (ix & ~1);
        u8* o = d->plane[1] + i64{y >> 1} * d->pitch[1] + x;
        o[0] = c[0];
        // With an odd width, the last column has no room for the second chroma byte.
        if (x + 1 < d->width) o[1] = c[1];
    } else if (maskBit(sl->mask, x & ~1, y & ~1)) {
        d->plane[0][i64{y} * d->pitch[0] + x] = static_cast<u8>(val);
        maskSet(sl->mask, x, y);
    }
}

// Block whose source positions are all inside the frame, in pixel pairs
// from an even column: a pair's odd pixel, and an odd row's pair, follow the
// mask bit of the block's even-row, even-column pixel.
void cylRowsInner(const CylWarpSlice* sl, i32 y, i32 x0, i32 x1, i64 X, i64 Y, i64 sx, i64 sy) {
    // Node positions are Q12 and the worker adds k fraction bits, so block steps keep their
    // precision.
    const int s = 12 + sl->k;
    const u8* p = sl->src->plane[0];
    const i32 pitch = sl->src->pitch[0];
    PlaneImage* d = sl->dst;
    u8* out = d->plane[0] + i64{y} * d->pitch[0];
    u8* mrow = sl->mask->bits + i64{y} * sl->mask->pitch;
    // For an odd row this is the row above, which must already be done. Slices start on even rows,
    // so both rows of a pair belong to the same thread.
    const u8* lead = sl->mask->bits + i64{y & ~1} * sl->mask->pitch;
    const bool evenRow = (y & 1) == 0;
    u8* cout = d->plane[1] + i64{y >> 1} * d->pitch[1];
    const u8* cin = sl->src->plane[1];
    const i32 cpitch = sl->src->pitch[1];
    for (i32 x = x0; x < x1; x += 2, X += 2 * sx, Y += 2 * sy) {
        const bool second = x + 1 < x1;
        if (!evenRow && !((lead[x >> 3] >> (x & 7)) & 1)) continue;
        u8 bits = 0;
        // The block's ends are inside, but a falling step is rounded down and can overshoot zero.
        // With k = 4, going from 5 to 0 gives a step of -1, and the seventh pixel sits at -1. The
        // upper limit cannot be passed this way, so it is not tested.
        if (X >= 0 && Y >= 0) {
            i32 ix, iy;
            out[x] = static_cast<u8>(lumaAt(p, pitch, X, Y, s, &ix, &iy));
            bits = 1;
            if (evenRow) {
                const u8* c = cin + i64{iy >> 1} * cpitch + (ix & ~1);
                cout[x] = c[0];
                if (x + 1 < d->width) cout[x + 1] = c[1];
            }
        } else if (evenRow) {
            continue;
        }
        const i64 X2 = X + sx, Y2 = Y + sy;
        // An odd x1, as at the right edge of an odd-width canvas, leaves the last pair with one
        // pixel.
        if (second && X2 >= 0 && Y2 >= 0) {
            i32 ix, iy;
            out[x + 1] = static_cast<u8>(lumaAt(p, pitch, X2, Y2, s, &ix, &iy));
            bits |= 2;
        }
        // x is even, so the shift is at most 6 and both bits land in the same byte.
        mrow[x >> 3] |= static_cast<u8>(bits << (x & 7));
    }
}

// Block that may leave the frame: every pixel checked.
void cylRowsEdge(const CylWarpSlice* sl, i32 y, i32 x0, i32 x1, i64 X, i64 Y, i64 sx, i64 sy) {
    const int s = 12 + sl->k;
    // One less than the size, used as an exclusive limit, because interpolation needs a neighbour
    // to the right and below.
    const i64 w1 = sl->src->width - 1, h1 = sl->src->height - 1;
    const u8* p = sl->src->plane[0];
    const i32 pitch = sl->src->pitch[0];
    for (i32 x = x0; x < x1; ++x, X += sx, Y += sy) {
        const i64 ix = X >> s, iy = Y >> s;
        // The skipped pixel keeps its blank value and a clear mask bit.
        if (ix < 0 || ix >= w1 || iy < 0 || iy >= h1) continue;
        i32 jx, jy;
        const i32 v = lumaAt(p, pitch, X, Y, s, &jx, &jy);
        putPixel(sl, x, y, v, jx, jy);
    }
}

// The shift rounds down, so a position just below zero becomes -1 and is rejected rather than
// taken as 0.
inline bool inside(i64 v, int s, i64 limit) {
    const i64 i = v >> s;
    return i >= 0 && i < limit;
}

}  // namespace

// Fills block rows rowBegin to rowEnd. For each canvas row it interpolates the source nodes down
// the left and right edges of a block, then steps across between them. It runs as a thread entry
// or as a plain call, in which case done is null.
void* cylWarpWorker(void* arg) {
    CylWarpSlice* sl = static_cast<CylWarpSlice*>(arg);
    const i32 k = sl->k, s = 12 + k, nc = sl->nodeCols;
    const i32 W = sl->dst->width, H = sl->dst->height;
    const i64 w1 = sl->src->width - 1, h1 = sl->src->height - 1;
    const IRect& fr = sl->footprint->rect;
    for (i32 r = sl->rowBegin; r < sl->rowEnd; ++r) {
        // Nodes are x, y pairs, nodeCols to a row; s0 is the top edge of the block row and s1 the
        // bottom.
        const i32* s0 = sl->srcNodes + 2 * i64{r} * nc;
        const i32* s1 = s0 + 2 * nc;
        const i32* d0 = sl->dstNodes + 2 * i64{r} * nc;
        // All nodes of a row share one canvas y, so the first column's is enough.
        const i32 yd0 = d0[1], yd1 = d0[2 * nc + 1];
        const i32 rowSpan = yd1 - yd0;
        if (rowSpan <= 0) continue;
        for (i32 y = yd0 > 0 ? yd0 : 0; y < (yd1 < H ? yd1 : H); ++y) {
            const i64 dy = y - yd0;
            // An empty row keeps its (max, -max) pair: 64-bit differences.
            const i64 spanBegin = i64{sl->footprint->rows[2 * y]} - fr.left;
            // The stored last column is inclusive, hence the + 1: a pair (105, 120) with left 100
            // becomes columns 5 up to but not including 21.
            const i64 spanEnd = i64{sl->footprint->rows[2 * y + 1]} - fr.left + 1;
            for (i32 c = sl->colBegin; c < sl->colEnd; ++c) {
                const i32 xd0 = d0[2 * c], xd1 = d0[2 * c + 2];
                const i32 x0 = xd0 > 0 ? xd0 : 0, x1 = xd1 < W ? xd1 : W;
                if (x1 <= x0) continue;
                // Only blocks wholly outside the row's span are dropped. One that straddles it is
                // drawn in full by the checked loop, limited by the source frame and not by the
                // span.
                if (x0 >= spanEnd || x1 <= spanBegin) continue;
                // Edge positions in Q(12+k); a clamped last block row or
                // column is interpolated over its own length.
                auto edge = [&](i32 col, int comp) {
                    const i64 a = s0[2 * col + comp], b = s1[2 * col + comp];
                    const i64 one = i64{1} << k;  // multiplies: the values may be negative
                    // Change per canvas row in Q(12+k). Over a full block the division by 2^k
                    // cancels the extra scale, leaving b - a exactly; a last row of 9 lines with k
                    // = 4 uses (b - a) * 16 / 9.
                    const i64 step = rowSpan == one ? (b - a) : (b - a) * one / rowSpan;
                    return a * one + step * dy;
                };
                const i64 Lx = edge(c, 0), Ly = edge(c, 1), Rx = edge(c + 1, 0),
                          Ry = edge(c + 1, 1);
                const i32 colSpan = xd1 - xd0;
                const i64 sx = colSpan == (1 << k) ? (Rx - Lx) >> k : (Rx - Lx) / colSpan;
                const i64 sy = colSpan == (1 << k) ? (Ry - Ly) >> k : (Ry - Ly) / colSpan;
                const i64 X = Lx + sx * (x0 - xd0), Y = Ly + sy * (x0 - xd0);
                // Positions run linearly between the two edges, so testing both ends covers the
                // pixels between them. Anything else takes the loop that checks every pixel.
                const bool fast = inside(Lx, s, w1) && inside(Rx, s, w1) && inside(Ly, s, h1) &&
                                  inside(Ry, s, h1) && x0 >= spanBegin && x1 <= spanEnd;
                if (fast)
                    cylRowsInner(sl, y, x0, x1, X, Y, sx, sy);
                else
                    cylRowsEdge(sl, y, x0, x1, X, Y, sx, sy);
            }
        }
    }
    // Must stay the last use of the slice, since runWarp waits on this event before it tears
    // things down.
    if (sl->done) eventSignal(sl->done);
    return nullptr;
}

// Maps axial position a and angular position t to a source point relative to the image centre.
// out[2] and second[2] carry the focal length in, config[2] the radius; config[1] receives t in
// Q12. With M given, its projection goes to second and out becomes a mix of both.
void cylMapPoint(i32 out[3], i32 second[3], i32 config[3], i32 a, i32 t, const i32 R[9],
                 const i32* M, double w) {
    const i64 F = config[2];
    if (F <= 0) return;
    config[1] = static_cast<i32>(i64{4096} * t);
    i64 S, Z;
    cylPoint(F, t, &S, &Z);
    const i64 A = i64{4096} * a;
    i64 uR, vR;
    // out keeps what the caller put there, which runWarp uses to carry over the previous node.
    if (!project(R, A, S, Z, out[2], &uR, &vR)) return;
    // Stored before M is tried, so if that projection fails the result from R alone stands.
    out[0] = static_cast<i32>(uR);
    out[1] = static_cast<i32>(vR);
    if (!M) return;
    i64 uM, vM;
    if (!project(M, A - 1, S, Z, second[2], &uM, &vM)) return;
    second[0] = static_cast<i32>(uM);
    second[1] = static_cast<i32>(vM);
    // w is the share of R: uM = 1000, uR = 2000 and w = 0.25 give 1250.
    out[0] = static_cast<i32>(clampNode(
        pln::cvtF64ToI64((1.0 - w) * static_cast<double>(uM) + w * static_cast<double>(uR))));
    out[1] = static_cast<i32>(clampNode(
        pln::cvtF64ToI64((1.0 - w) * static_cast<double>(vM) + w * static_cast<double>(vR))));
}

u64 cylWarpBlockSize(const IRect* fp, u32 format) {
    if (!fp) return 0;
    return imgBlankBlockSize(fp->right - fp->left, fp->bottom - fp->top, format);
}

namespace {

// Borrowed view of one guide map, with mh rows of mw entries; cap is the value that corresponds to
// weight 1.
struct GuideRef {
    const i16* map;
    i32 cap, mw, mh;
};

// Seam-guide map of frame index, first match; map null when there is none.
GuideRef guideOf(const SweepCore* core, i32 index) {
    GuideRef g{nullptr, 0, 0, 0};
    if (!core || !core->guideFrame || !core->guideMaps) return g;
    for (i32 i = 0; i < core->guideCount && i < SWEEP_GUIDES; ++i) {
        if (core->guideFrame[i] != index) continue;
        g.map = core->guideMaps[i];
        g.cap = core->guideMax ? core->guideMax[i] : 0;
        g.mw = core->guideWidth ? core->guideWidth[i] : 0;
        g.mh = core->guideHeight ? core->guideHeight[i] : 0;
        // A missing side array reads as 0 above and ends up here. The first matching entry
        // decides, even if it proves unusable.
        if (g.cap <= 0 || g.mw < 1 || g.mh < 1) g.map = nullptr;
        break;
    }
    return g;
}

// Needs n of at least 1, which guideOf ensures for any map it returns.
i32 clampIndex(i32 v, i32 n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

// Looks up the share of the frame's own rotation at a canvas offset. The map has half the canvas
// resolution, so without rotation offset (64, 32) reads row 16, column 32. g.map must not be null.
double guideWeight(const GuideRef& g, const SweepCore* core, i32 ox, i32 oy, i32 W, i32 H) {
    i32 row = oy / 2, col = ox / 2;
    // Codes 3 and 1 exchange the axes and reverse one of them, to turn the canvas offset into the
    // map's own orientation.
    if (core->orientFlag) {
        if (core->rotationCode == 3) {
            row = (W - ox) / 2;
            col = oy / 2;
        } else if (core->rotationCode == 1) {
            row = ox / 2;
            col = (H - oy) / 2;
        }
    }
    const i16 e = g.map[i64{clampIndex(row, g.mh)} * g.mw + clampIndex(col, g.mw)];
    return static_cast<double>(e) / static_cast<double>(g.cap);
}

// Shared body of both warps. It builds the blank output and mask, computes source positions only
// at grid nodes, then lets up to four workers interpolate the pixels between. Failures after the
// blank image is made return with block and holder already filled in.
int runWarp(void* block, BitMask** holder, const PlaneImage* src, SweepFrameRec* frame,
            SweepCanvas* canvas, i32 index, bool ex) {
    if (!block || !holder || !src || !frame || !canvas || !canvas->core || !canvas->frameRects ||
        index < 0 || index >= SWEEP_SLOTS)
        return PLN_ERR_ARG;
    if ((src->format != 0x801 && src->format != 0x802) || !src->plane[0] || !src->plane[1] ||
        src->width < 2 || src->height < 2)
        return PLN_ERR_ARG;
    SweepCore* core = canvas->core;
    const EdgeTable* fp = &canvas->frameRects[index];
    if (!fp->rows) return PLN_ERR_ARG;
    const IRect rect = fp->rect;
    int rc = imgBlankWithMask(block, holder, &rect, 0, src->format);
    if (rc) return rc;
    PlaneImage* out = static_cast<PlaneImage*>(block);
    const i32 W = out->width, H = out->height;
    if (W < 1 || H < 1) return PLN_OK;

    WarpConsts kc;
    kc.F = pln::cvtF64ToI64(canvas->focal * 4096.0);
    kc.Fs = pln::cvtF64ToI64(core->focal * 4096.0);
    kc.cx = 2048 * src->width - 2048;
    kc.cy = 2048 * src->height - 2048;
    if (kc.F <= 0 || kc.Fs <= 0) return PLN_ERR_ARG;
    // Blocks are 16 pixels a side, or 128 on the coarse grid.
    const i32 k = ex && core->coarseGrid ? 7 : 4;
    const i32 step = 1 << k;
    // Rounded up, with one more node than blocks: W = 100 and step 16 give 7 block columns and 8
    // nodes, the last block being 4 pixels wide.
    const i32 Bc = (W + step - 1) / step, Br = (H + step - 1) / step;
    const i32 nc = Bc + 1, nr = Br + 1;
    LockedPool* pool = core->pool;
    const u64 nodeBytes = static_cast<u64>(nc) * static_cast<u64>(nr) * 2 * sizeof(i32);
    i32* srcNodes = static_cast<i32*>(poolAlloc(pool, nodeBytes));
    i32* dstNodes = static_cast<i32*>(poolAlloc(pool, nodeBytes));
    CylWarpSlice* slices = static_cast<CylWarpSlice*>(poolAlloc(pool, 4 * sizeof(CylWarpSlice)));
    if (!srcNodes || !dstNodes || !slices) {
        poolFree(pool, srcNodes);
        poolFree(pool, dstNodes);
        poolFree(pool, slices);
        return PLN_ERR_NOMEM;
    }

    const GuideRef guide = ex ? guideOf(core, index) : GuideRef{nullptr, 0, 0, 0};
    // Code 2 is a half turn, done by negating both canvas coordinates. Only the plain warp reads
    // this flag.
    const bool flip = core->orientFlag && core->rotationCode == 2;
    // On the coarse grid a frame with a seam-guide map gets a smooth field of
    // rotations; without it (or when it cannot be built) the blend.
    double* field = nullptr;
    if (ex && guide.map && core->coarseGrid) {
        field = static_cast<double*>(
            poolAlloc(pool, sizeof(double) * 4 * static_cast<u64>(nc) * nr));
        if (field &&
            rotFieldBuildEx(pool, W, H, nc, nr, step, step, guide.cap, core->fieldSmoothness,
                            guide.mw, guide.mh, 2, guide.map, core->orientFlag, core->rotationCode,
                            frame->warpRot.m, frame->rotFit.m, field)) {
            poolFree(pool, field);
            field = nullptr;
        }
    }
    i64 u = 0, v = 0;  // a node on the plane through the centre keeps the last values
    for (i32 r = 0; r < nr; ++r) {
        for (i32 c = 0; c < nc; ++c) {
            // The last node is pulled back to the canvas edge, so the final block may be shorter
            // than step.
            const i32 ox = c * step < W ? c * step : W, oy = r * step < H ? r * step : H;
            const i32 x = rect.left + ox, y = rect.top + oy;
            i32* d = dstNodes + 2 * (i64{r} * nc + c);
            d[0] = ox;
            d[1] = oy;
            if (!ex) {
                // Here the angle follows canvas x and height runs along the cylinder axis; the
                // other branch bends the canvas along y instead.
                const i32 t = flip ? -x : x, h = flip ? -y : y;
                i64 X, Z;
                cylPoint(kc.F, t, &X, &Z);
                project(frame->rotQ12, X, i64{4096} * h - 1, Z, kc.Fs, &u, &v);
            } else {
                // t goes round the cylinder and a along its axis. Codes 3 and 1 are quarter turns
                // in opposite senses, so they exchange the two and negate one.
                i32 t = y, a = x;
                if (core->orientFlag && core->rotationCode == 3) {
                    t = -x;
                    a = y;
                } else if (core->orientFlag && core->rotationCode == 1) {
                    t = x;
                    a = -y;
                }
                // Seeded with the previous node so that a failed projection leaves those values in
                // place.
                i32 o1[3] = {static_cast<i32>(u), static_cast<i32>(v), static_cast<i32>(kc.Fs)};
                i32 o2[3] = {0, 0, static_cast<i32>(kc.Fs)};
                i32 cfg[3] = {0, 0, static_cast<i32>(kc.F)};
                if (field) {
                    // Each node has its own rotation, stored as a quaternion. It is written into
                    // frame->rotQ12, so after the loop the frame holds the rotation of the last
                    // node.
                    Mat3 m;
                    rotationOfQuat(field + 4 * (i64{r} * nc + c), m.m);
                    mat3ToQ12(frame->rotQ12, &m);
                    cylMapPoint(o1, o2, cfg, a, t, frame->rotQ12, nullptr, 0.0);
                } else {
                    double w = 0.0;
                    // The offsets are not clamped to W and H here; guideWeight clamps the
                    // resulting map index.
                    if (guide.map) w = guideWeight(guide, core, c * step, r * step, W, H);
                    cylMapPoint(o1, o2, cfg, a, t, frame->rotQ12,
                                guide.map ? frame->warpRotQ12 : nullptr, w);
                }
                u = o1[0];
                v = o1[1];
            }
            i32* sn = srcNodes + 2 * (i64{r} * nc + c);
            // Moves the origin from the image centre to the first pixel.
            sn[0] = static_cast<i32>(u + kc.cx);
            sn[1] = static_cast<i32>(v + kc.cy);
        }
    }

    poolFree(pool, field);
    // Both tests mean at least four block rows: the plain warp has 16-pixel blocks, and 49 lines
    // are the first to need a fourth.
    const bool split = ex ? Br >= 4 : H >= 49;
    const i32 count = split ? 4 : 1;
    // Rounded up, so trailing slices can be short or empty: 5 block rows give slices of 2, 2, 1
    // and 0. The clamps on rowBegin and rowEnd keep them within Br.
    const i32 size = split ? (Br + 3) / 4 : Br;
    for (i32 i = 0; i < count; ++i) {
        CylWarpSlice& sl = slices[i];
        // Clears done and thread, which the start and wait loops test for null.
        VzMemSet(&sl, 0, sizeof(CylWarpSlice));
        sl.index = static_cast<u32>(i);
        sl.srcNodes = srcNodes;
        sl.dstNodes = dstNodes;
        sl.nodeCols = nc;
        sl.nodeRows = nr;
        sl.k = k;
        sl.footprint = fp;
        sl.rowBegin = i * size < Br ? i * size : Br;
        sl.rowEnd = (i + 1) * size < Br ? (i + 1) * size : Br;
        sl.colBegin = 0;
        sl.colEnd = Bc;
        sl.src = src;
        sl.dst = out;
        sl.mask = *holder;
    }
    // A slice whose event or thread cannot be made runs on this thread.
    for (i32 i = 0; i + 1 < count; ++i) {
        CylWarpSlice& sl = slices[i];
        sl.done = eventCreate();
        if (sl.done) sl.thread = threadCreate(cylWarpWorker, &sl);
        if (!sl.thread) {
            if (sl.done) eventDestroy(sl.done);
            // Cleared before the direct call, so the worker does not signal a destroyed event.
            sl.done = nullptr;
            cylWarpWorker(&sl);
        }
    }
    // The calling thread takes the last slice itself, and with a count of 1 this is the only work
    // done.
    cylWarpWorker(&slices[count - 1]);
    for (i32 i = 0; i + 1 < count; ++i) {
        CylWarpSlice& sl = slices[i];
        // Slices that already ran on this thread have nothing to wait for.
        if (!sl.thread) continue;
        eventWait(sl.done, -1);
        eventDestroy(sl.done);
        threadJoin(sl.thread);
    }
    // Workers read the slices and both node arrays, so these are freed only after the last join.
    poolFree(pool, slices);
    poolFree(pool, dstNodes);
    poolFree(pool, srcNodes);
    return PLN_OK;
}

}  // namespace

// Uses one rotation for the whole frame and always the 16-pixel grid, with the angle following
// canvas x.
int warpCylindrical(void* block, BitMask** holder, const PlaneImage* src, SweepFrameRec* frame,
                    SweepCanvas* canvas, i32 index) {
    return runWarp(block, holder, src, frame, canvas, index, false);
}

// Bends along canvas y, and can vary the rotation across the frame through the seam guide, as a
// blend of two projections or a smooth field.
int warpCylindricalEx(void* block, BitMask** holder, const PlaneImage* src, SweepFrameRec* frame,
                      SweepCanvas* canvas, i32 index) {
    return runWarp(block, holder, src, frame, canvas, index, true);
}
