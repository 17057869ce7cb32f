// Flow alignment of a warped frame's overlap with the panorama: restriction
// to the valid parts, two-way dense flow, consistency weights, grid fit,
// spreading with a fade, remap and copy back.
#include "stitch/flow/flowalign.h"

#include <cmath>

#include "image.h"
#include "numeric.h"
#include "pln_thread.h"
#include "solver.h"
#include "stitch/canvas/canvas.h"
#include "stitch/flow/disflow.h"
#include "vzbase.h"
#include "zeb/zeb_log.h"

using namespace pln;

namespace {

const char kSource[] = "FlowAlign";

// Fade factors per direction: top, bottom, left, right (1 on the far side).
const float kSide[4][4] = {
    {0.3f, 0.3f, 0.3f, 1.0f},
    {0.3f, 0.3f, 1.0f, 0.3f},
    {0.3f, 1.0f, 0.3f, 0.3f},
    {1.0f, 0.3f, 0.3f, 0.3f},
};

i32 minI(i32 a, i32 b) { return a < b ? a : b; }
i32 maxI(i32 a, i32 b) { return a > b ? a : b; }

bool twoPlane(u32 format) { return format == 0x801 || format == 0x802; }

bool rectInside(const IRect& r, i32 w, i32 h) {
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && r.right <= w &&
           r.bottom <= h;
}

// A mask whose rows can be read over its width and height.
bool maskReadable(const BitMask* m) {
    return m && m->bits && m->width > 0 && m->height > 0 && m->pitch >= ((m->width + 7) >> 3) &&
           i64{m->pitch} * m->height <= m->size;
}

// The buffers of one alignment; every one from the default heap.
struct Buffers {
    float* fx = nullptr;
    float* fy = nullptr;
    float* bx = nullptr;
    float* by = nullptr;
    float* wt = nullptr;
    float* gx = nullptr;
    float* gy = nullptr;
    float* gw = nullptr;
    float* fullX = nullptr;
    float* fullY = nullptr;
    float* ramp = nullptr;
    float* rampY = nullptr;
    ~Buffers() {
        float* all[] = {fx, fy, bx, by, wt, gx, gy, gw, fullX, fullY, ramp, rampY};
        for (float* p : all) poolFree(nullptr, p);
    }
};

float* floats(u64 n) { return static_cast<float*>(poolAlloc(nullptr, n * sizeof(float))); }

// Forward flow canvas -> frame into fx, fy and backward flow into bx, by.
int twoWayFlow(const Mat& ref, const Mat& tgt, i32 level, i32 wl, i32 hl, Buffers& b) {
    const size_t step = static_cast<size_t>(wl) * sizeof(float);
    Mat u(hl, wl, ZEB_32FC1, b.fx, step), v(hl, wl, ZEB_32FC1, b.fy, step);
    Mat bu(hl, wl, ZEB_32FC1, b.bx, step), bv(hl, wl, ZEB_32FC1, b.by, step);
    DisFlow dis{};
    const DisFlowParams params{level, 4, 10, 8, 2.0f};
    disInit(&dis, params);
    int rc = disSetReference(&dis, ref);
    if (rc == PLN_OK) rc = disSetTarget(&dis, tgt);
    if (rc == PLN_OK) rc = disCompute(&dis, u, v);
    if (rc == PLN_OK) {
        disSwap(&dis);
        rc = disCompute(&dis, bu, bv);
    }
    disRelease(&dis);
    // The flow must have come out in the arrays: same level size.
    if (rc == PLN_OK &&
        (u.data != reinterpret_cast<u8*>(b.fx) || v.data != reinterpret_cast<u8*>(b.fy) ||
         bu.data != reinterpret_cast<u8*>(b.bx) || bv.data != reinterpret_cast<u8*>(b.by)))
        rc = PLN_ERR_ARG;
    return rc;
}

void consistencyWeights(i32 wl, i32 hl, Buffers& b) {
    for (i32 y = 0; y < hl; ++y)
        for (i32 x = 0; x < wl; ++x) {
            const i64 i = i64{y} * wl + x;
            const float fx = b.fx[i], fy = b.fy[i];
            const i32 xp = x + cvtF32ToI32(fx), yp = y + cvtF32ToI32(fy);
            float e = 0.01f;
            if (xp >= 0 && xp < wl && yp >= 0 && yp < hl) {
                const i64 j = i64{yp} * wl + xp;
                const float dx = fx + b.bx[j], dy = fy + b.by[j];
                e = std::exp((dx * dx + dy * dy) * -0.0625f);
            }
            if (static_cast<double>(e) < 1e-5) e = 0.02f;
            b.wt[i] = e;
        }
}

// A piece of work of the alignment on a short-lived thread, or here when
// none can be had.
struct Task {
    void (*fn)(void*);
    void* arg;
    SyncEvent* done;
    ThreadId thread;
};

void* taskRun(void* p) {
    Task* t = static_cast<Task*>(p);
    t->fn(t->arg);
    if (t->done) eventSignal(t->done);
    return nullptr;
}

void taskStart(Task* t) {
    t->done = eventCreate();
    t->thread = t->done ? threadCreate(taskRun, t) : 0;
    if (!t->thread) {
        if (t->done) eventDestroy(t->done);
        t->done = nullptr;
        taskRun(t);
    }
}

void taskFinish(Task* t) {
    if (!t->thread) return;
    eventWait(t->done, -1);
    eventDestroy(t->done);
    threadJoin(t->thread);
    t->done = nullptr;
    t->thread = 0;
}

// The fully valid part of one side's overlap.
struct ValidJob {
    const BitMask* mask;
    IRect bounds, overlap;
    u64 vertical;
    IRect out;
};

void validJobRun(void* arg) {
    ValidJob* j = static_cast<ValidJob*>(arg);
    j->out = validRect(j->mask, &j->bounds, &j->overlap, 0, 0, j->vertical, nullptr);
}

// One grid smoothing of an alignment.
struct GridJob {
    float* data;
    i32 wn, hn;
    const float* weights;
    float lambda;
    int rc;
};

void gridJobRun(void* arg) {
    GridJob* j = static_cast<GridJob*>(arg);
    j->rc = gridSolve(nullptr, nullptr, j->data, j->wn, j->hn, 1, 5, j->weights, j->lambda, 0.01f);
}

// The x and y grids smoothed with the same weights, y on a second thread;
// the two solves share nothing, so each gives what it gives alone. With
// keepRawY the y grid stays as it was when the x solve fails.
int solveGridPair(float* gx, float* gy, i32 wn, i32 hn, const float* gw, float lambda,
                  bool keepRawY) {
    const u64 nodes = static_cast<u64>(wn) * static_cast<u64>(hn);
    float* y = gy;
    if (keepRawY) {
        y = floats(nodes);
        if (!y) {
            // Without room for the copy, one after the other.
            const int rc = gridSolve(nullptr, nullptr, gx, wn, hn, 1, 5, gw, lambda, 0.01f);
            if (rc != PLN_OK) return rc;
            return gridSolve(nullptr, nullptr, gy, wn, hn, 1, 5, gw, lambda, 0.01f);
        }
        VzMemCpy(y, gy, static_cast<i64>(nodes * sizeof(float)));
    }
    GridJob jy{y, wn, hn, gw, lambda, PLN_OK};
    Task ty{gridJobRun, &jy, nullptr, 0};
    taskStart(&ty);
    const int rc = gridSolve(nullptr, nullptr, gx, wn, hn, 1, 5, gw, lambda, 0.01f);
    taskFinish(&ty);
    if (keepRawY) {
        if (rc == PLN_OK && jy.rc == PLN_OK)
            VzMemCpy(gy, y, static_cast<i64>(nodes * sizeof(float)));
        poolFree(nullptr, y);
    }
    return rc != PLN_OK ? rc : jy.rc;
}

// The spread's tables and arrays, shared by its row slices.
struct Spread {
    const float *gx, *gy;
    i32 wn, hn, c, w, ox, oy, stride;
    float *fullX, *fullY;
    const float *w00, *w01, *w10, *w11;
    const i32* cols;
};

// Overlap rows [y0, y1) of the spread.
void spreadRows(const Spread& s, i32 y0, i32 y1) {
    const i32 c = s.c, wn = s.wn, hn = s.hn, w = s.w;
    const float *gx = s.gx, *gy = s.gy;
    for (i32 y = y0; y < y1; ++y) {
        const i32 i = y / c, a = y - i * c;
        const i64 r0 = i64{minI(i, hn - 1)} * wn, r1 = i64{minI(i + 1, hn - 1)} * wn;
        float* ox_ = s.fullX + i64{s.oy + y} * s.stride + s.ox;
        float* oy_ = s.fullY + i64{s.oy + y} * s.stride + s.ox;
        const float* v00 = s.w00 + a * c;
        const float* v01 = s.w01 + a * c;
        const float* v10 = s.w10 + a * c;
        const float* v11 = s.w11 + a * c;
        for (i32 x = 0; x < w; ++x) {
            const i32 j0 = s.cols[3 * x], j1 = s.cols[3 * x + 1], q = s.cols[3 * x + 2];
            ox_[x] = v00[q] * gx[r0 + j0] + v01[q] * gx[r0 + j1] + v10[q] * gx[r1 + j0] +
                     v11[q] * gx[r1 + j1];
            oy_[x] = v00[q] * gy[r0 + j0] + v01[q] * gy[r0 + j1] + v10[q] * gy[r1 + j0] +
                     v11[q] * gy[r1 + j1];
        }
    }
}

struct SpreadSlice {
    const Spread* s;
    i32 y0, y1;
};

void spreadSliceRun(void* p) {
    const SpreadSlice* q = static_cast<const SpreadSlice*>(p);
    spreadRows(*q->s, q->y0, q->y1);
}

// Bilinear spread of the grid (cell c) over the w x h overlap at (ox, oy) of
// the stride-wide full arrays, in row slices (each cell is written from the
// grid alone, so the slices do not change it); false without memory for its
// column table.
bool spreadGrid(const float* gx, const float* gy, i32 wn, i32 hn, i32 c, i32 w, i32 h, i32 ox,
                i32 oy, i32 stride, float* fullX, float* fullY) {
    float w00[256], w01[256], w10[256], w11[256];
    const float cf = static_cast<float>(c);
    for (i32 a = 0; a < c; ++a)
        for (i32 q = 0; q < c; ++q) {
            const float ta = static_cast<float>(a) / cf, tb = static_cast<float>(q) / cf;
            w00[a * c + q] = (1.0f - ta) * (1.0f - tb);
            w01[a * c + q] = (1.0f - ta) * tb;
            w10[a * c + q] = ta * (1.0f - tb);
            w11[a * c + q] = ta * tb;
        }
    // Node columns and weight column of every overlap column, found once.
    i32* cols = static_cast<i32*>(poolAlloc(nullptr, static_cast<u64>(w) * 3 * sizeof(i32)));
    if (!cols) return false;
    for (i32 x = 0; x < w; ++x) {
        const i32 j = x / c;
        cols[3 * x] = minI(j, wn - 1);
        cols[3 * x + 1] = minI(j + 1, wn - 1);
        cols[3 * x + 2] = x - j * c;
    }
    const Spread s{gx, gy, wn, hn, c, w, ox, oy, stride, fullX, fullY, w00, w01, w10, w11, cols};
    enum { kSlices = 4 };
    SpreadSlice slice[kSlices];
    Task task[kSlices - 1];
    for (i32 k = 0; k < kSlices; ++k)
        slice[k] = SpreadSlice{&s, h * k / kSlices, h * (k + 1) / kSlices};
    for (i32 k = 0; k + 1 < kSlices; ++k) {
        task[k] = Task{spreadSliceRun, &slice[k], nullptr, 0};
        taskStart(&task[k]);
    }
    spreadSliceRun(&slice[kSlices - 1]);
    for (Task& t : task) taskFinish(&t);
    poolFree(nullptr, cols);
    return true;
}

// Fade of the overlap's flow [l, r) x [t, b) out to the W x H frame's borders;
// ramp holds W floats for the factors of the columns left and right of it.
void fadeOutside(float* f, i32 W, i32 H, const IRect& o, const float s[4], float* ramp) {
    const i32 l = o.left, r = o.right, t = o.top, b = o.bottom;
    for (i32 y = 0; y < t; ++y) {
        const float k = (1.0f - s[0]) + s[0] * static_cast<float>(y) / static_cast<float>(t);
        const float* edge = f + i64{t} * W;
        float* row = f + i64{y} * W;
        for (i32 x = l; x < r; ++x) row[x] = edge[x] * k;
    }
    for (i32 y = b; y < H; ++y) {
        const float k = 1.0f - s[1] * static_cast<float>(y - b + 1) / static_cast<float>(H - b);
        const float* edge = f + i64{b - 1} * W;
        float* row = f + i64{y} * W;
        for (i32 x = l; x < r; ++x) row[x] = edge[x] * k;
    }
    // The column factors do not change from row to row.
    for (i32 x = 0; x < l; ++x)
        ramp[x] = (1.0f - s[2]) + s[2] * static_cast<float>(x) / static_cast<float>(l);
    for (i32 x = r; x < W; ++x)
        ramp[x] = 1.0f - s[3] * static_cast<float>(x - r + 1) / static_cast<float>(W - r);
    for (i32 y = 0; y < H; ++y) {
        float* row = f + i64{y} * W;
        // The edge values lie outside the columns written from them.
        const float left = l < W ? row[l] : 0.0f, right = r >= 1 ? row[r - 1] : 0.0f;
        for (i32 x = 0; x < l; ++x) row[x] = left * ramp[x];
        for (i32 x = r; x < W; ++x) row[x] = right * ramp[x];
    }
}

struct Fade {
    float* f;
    i32 W, H;
    IRect o;
    const float* s;
    float* ramp;
};

void fadeRun(void* p) {
    const Fade* q = static_cast<const Fade*>(p);
    fadeOutside(q->f, q->W, q->H, q->o, q->s, q->ramp);
}

// Remaps the frame through the full flow and copies the result over it.
int remapAndReplace(LockedPool* pool, PlaneImage* frame, BitMask* frameMask, const float* fullX,
                    const float* fullY) {
    const i32 W = frame->width, H = frame->height;
    const u64 bytes = flowRemapBlockSize(W, H, frame->format);
    void* block = bytes ? poolAlloc(pool, bytes) : nullptr;
    if (!block) return PLN_ERR_NOMEM;
    BitMask* holder = nullptr;
    const IRect all{0, 0, W, H};
    int rc = remapByFlow(pool, frame, frameMask, &all, H, W, W, fullX, fullY, 4, block, &holder);
    if (rc == PLN_OK && !maskCopy(frameMask, holder)) rc = PLN_ERR_ARG;
    if (rc == PLN_OK) {
        const PlaneImage* out = static_cast<const PlaneImage*>(block);
        for (i32 y = 0; y < H; ++y)
            VzMemCpy(frame->plane[0] + i64{y} * frame->pitch[0],
                     out->plane[0] + i64{y} * out->pitch[0], W);
        for (i32 y = 0; y < (H + 1) / 2; ++y)
            VzMemCpy(frame->plane[1] + i64{y} * frame->pitch[1],
                     out->plane[1] + i64{y} * out->pitch[1], W);
    }
    poolFree(pool, block);
    return rc;
}

int align(LockedPool* pool, i32 direction, u64 vertical, const PlaneImage* canvas,
          PlaneImage* frame, const BitMask* canvasMask, BitMask* frameMask, IRect A, IRect B) {
    if (!canvas || !frame || !canvasMask || !frameMask) return PLN_ERR_ARG;
    if (direction < 0 || direction > 3) return PLN_ERR_ARG;
    if (!twoPlane(frame->format) || (!twoPlane(canvas->format) && canvas->format != 0x701))
        return PLN_ERR_FORMAT;
    const i32 W = frame->width, H = frame->height;
    if (W < 2 || H < 2 || !frame->plane[0] || !frame->plane[1] || frame->pitch[0] < W ||
        frame->pitch[1] < W)
        return PLN_ERR_ARG;
    if (canvas->width < 1 || canvas->height < 1 || !canvas->plane[0] ||
        canvas->pitch[0] < canvas->width)
        return PLN_ERR_ARG;
    // The frame's mask is replaced by a mask of the frame's size and layout.
    if (!maskReadable(canvasMask) || !maskReadable(frameMask) || frameMask->offsetsOn ||
        frameMask->width != W || frameMask->height != H ||
        frameMask->pitch != (((W + 31) >> 3) & ~3))
        return PLN_ERR_ARG;
    if (!rectInside(A, canvas->width, canvas->height) || !rectInside(B, W, H) ||
        A.right - A.left != B.right - B.left || A.bottom - A.top != B.bottom - B.top)
        return PLN_ERR_ARG;

    // The fully valid parts of both sides, relative to the overlap's corner.
    const IRect cb{0, 0, canvasMask->width, canvasMask->height};
    const IRect fb{0, 0, frameMask->width, frameMask->height};
    // The canvas's on a second thread: the two read their own masks.
    ValidJob ja{canvasMask, cb, A, vertical, IRect{}};
    Task ta{validJobRun, &ja, nullptr, 0};
    taskStart(&ta);
    const IRect vb = validRect(frameMask, &fb, &B, 0, 0, vertical, nullptr);
    taskFinish(&ta);
    const IRect va = ja.out;
    IRect in{0, 0, A.right - A.left, A.bottom - A.top};
    if (va.left < va.right && va.top < va.bottom && vb.left < vb.right && vb.top < vb.bottom) {
        in.left = maxI(in.left, maxI(va.left - A.left, vb.left - B.left));
        in.top = maxI(in.top, maxI(va.top - A.top, vb.top - B.top));
        in.right = minI(in.right, minI(va.right - A.left, vb.right - B.left));
        in.bottom = minI(in.bottom, minI(va.bottom - A.top, vb.bottom - B.top));
    } else {
        in.right = in.left;
    }
    if (in.left >= in.right || in.top >= in.bottom) return PLN_ERR_ARG;
    A = IRect{A.left + in.left, A.top + in.top, A.left + in.right, A.top + in.bottom};
    B = IRect{B.left + in.left, B.top + in.top, B.left + in.right, B.top + in.bottom};
    const i32 w = in.right - in.left, h = in.bottom - in.top;

    const i32 L = flowAlignLevel(w, h);
    if (L < 0) return PLN_OK;
    const i32 Lc = minI(L, 4);
    i32 wl = w, hl = h;
    for (i32 k = 0; k < Lc; ++k) {
        wl = (wl + 1) / 2;
        hl = (hl + 1) / 2;
    }
    wl &= ~1;
    hl &= ~1;
    if (wl < 2 || hl < 2) return PLN_OK;

    PlaneImage refImg = *canvas, tgtImg = *frame;
    refImg.format = tgtImg.format = 0x701;
    int rc = imgOffset(&refImg, &A);
    if (rc == PLN_OK) rc = imgOffset(&tgtImg, &B);
    if (rc != PLN_OK) return rc;
    const Mat ref(h, w, ZEB_8UC1, refImg.plane[0], static_cast<size_t>(refImg.pitch[0]));
    const Mat tgt(h, w, ZEB_8UC1, tgtImg.plane[0], static_cast<size_t>(tgtImg.pitch[0]));

    Buffers buf;
    const u64 cells = static_cast<u64>(wl) * static_cast<u64>(hl);
    buf.fx = floats(cells);
    buf.fy = floats(cells);
    buf.bx = floats(cells);
    buf.by = floats(cells);
    buf.wt = floats(cells);
    if (!buf.fx || !buf.fy || !buf.bx || !buf.by || !buf.wt) return PLN_ERR_NOMEM;
    VzMemSet(buf.fx, 0, static_cast<i64>(cells * sizeof(float)));
    VzMemSet(buf.fy, 0, static_cast<i64>(cells * sizeof(float)));
    VzMemSet(buf.bx, 0, static_cast<i64>(cells * sizeof(float)));
    VzMemSet(buf.by, 0, static_cast<i64>(cells * sizeof(float)));
    rc = twoWayFlow(ref, tgt, Lc, wl, hl, buf);
    if (rc != PLN_OK) return rc;
    consistencyWeights(wl, hl, buf);

    i32 wn, hn, c;
    float *gx, *gy, *gw;
    if (L >= 1) {
        wn = wl;
        hn = hl;
        c = 1 << Lc;
        gx = buf.fx;
        gy = buf.fy;
        gw = buf.wt;
        // A failure of this first, stiffer fit leaves the raw flow.
        solveGridPair(gx, gy, wn, hn, gw, 80.0f, true);
        const float scale = static_cast<float>(c);
        for (u64 i = 0; i < cells; ++i) {
            gx[i] *= scale;
            gy[i] *= scale;
        }
    } else {
        c = 16;
        wn = (wl + 15) / 16 + 1;
        hn = (hl + 15) / 16 + 1;
        const u64 nodes = static_cast<u64>(wn) * static_cast<u64>(hn);
        gx = buf.gx = floats(nodes);
        gy = buf.gy = floats(nodes);
        gw = buf.gw = floats(nodes);
        if (!gx || !gy || !gw) return PLN_ERR_NOMEM;
        for (i32 r = 0; r < hn; ++r)
            for (i32 q = 0; q < wn; ++q) {
                const i64 cell = i64{minI(16 * r, hl - 1)} * wl + minI(16 * q, wl - 1);
                const i64 n = i64{r} * wn + q;
                gx[n] = buf.fx[cell];
                gy[n] = buf.fy[cell];
                gw[n] = buf.wt[cell];
            }
    }
    rc = solveGridPair(gx, gy, wn, hn, gw, 20.0f, false);
    if (rc != PLN_OK) return rc;

    const u64 full = static_cast<u64>(W) * static_cast<u64>(H);
    buf.fullX = floats(full);
    buf.fullY = floats(full);
    if (!buf.fullX || !buf.fullY) return PLN_ERR_NOMEM;
    // Not cleared: the spread writes the overlap and the fade every cell around it.
    buf.ramp = floats(static_cast<u64>(W));
    if (!buf.ramp || !spreadGrid(gx, gy, wn, hn, c, w, h, B.left, B.top, W, buf.fullX, buf.fullY))
        return PLN_ERR_NOMEM;
    // The two arrays fade apart, each with its own ramp.
    buf.rampY = floats(static_cast<u64>(W));
    if (!buf.rampY) return PLN_ERR_NOMEM;
    Fade fx{buf.fullX, W, H, B, kSide[direction], buf.ramp};
    Fade fy{buf.fullY, W, H, B, kSide[direction], buf.rampY};
    Task fadeX{fadeRun, &fx, nullptr, 0};
    taskStart(&fadeX);
    fadeRun(&fy);
    taskFinish(&fadeX);
    return remapAndReplace(pool, frame, frameMask, buf.fullX, buf.fullY);
}

}  // namespace

i32 flowAlignLevel(i32 w, i32 h) {
    if (w < 1 || h < 1) return -1;
    const i32 big = maxI(w, h), small = minI(w, h);
    const i32 l1 = cvtF64ToI32(std::log(static_cast<double>(big) * 0.03125) / 0.6931471824645996 +
                               0.5);
    const i32 l2 = cvtF32ToI32(std::log(static_cast<float>(small) * 0.125f) / 0.6931472f);
    return l1 >= l2 ? l2 : l1;
}

int flowAlignOverlap(LockedPool* pool, i32 direction, u64 vertical, const PlaneImage* canvas,
                     PlaneImage* frame, const BitMask* canvasMask, BitMask* frameMask, IRect rectA,
                     IRect rectB) {
    const int rc = align(pool, direction, vertical, canvas, frame, canvasMask, frameMask, rectA,
                         rectB);
    if (rc != PLN_OK)
        ZebLogMessage(kSource, __LINE__, ZEB_LOG_WARNING).stream()
            << "flow alignment of the overlap failed with code " << rc
            << "; the frame stays as warped";
    return rc;
}
