#include "plan.h"

#include <cmath>

#include "numeric.h"

namespace {

// Every term below stays under this bound, so sums of a few never overflow.
const i64 kCap = i64{1} << 56;

i64 capAdd(i64 a, i64 b) { return a + b > kCap ? kCap : a + b; }
i64 capMul(i64 a, i64 b) {
    if (a <= 0 || b <= 0) return 0;
    return a > kCap / b ? kCap : a * b;
}

// The context's room at the smallest block when its images take less.
const i64 kContextRoom = 2 * 1024 * 1024;

i64 align16(i64 v) { return (v + 15) & ~i64{15}; }

// Canvas bytes and copy bytes by the frame format (q = pixels of one frame).
void formatBytes(u32 format, bool capture, i64 p, i64 q, i64* canvas, i64* copy) {
    const i64 q32 = capMul(q, 3) / 2;
    if ((format >= 0x501 && format <= 0x508) || format == 0x602 || format == 0x603 ||
        format == 0x606 || format == 0x607 || format == 0x803 || format == 0x804) {
        *canvas = capMul(p, 2);
        *copy = capture ? q32 : capAdd(q32, capMul(q, 7) / 2);
    } else if (format == 0x601 || format == 0x605) {
        *canvas = capMul(p, 3) / 2;
        *copy = capture ? q32 : capAdd(q32, q32);
    } else if (format == 0x801 || format == 0x802) {
        *canvas = capMul(p, 3) / 2;
        *copy = capture ? 0 : q32;
    } else if (format == 0x701) {
        *canvas = p;
        *copy = capture ? q32 : capAdd(q32, q);
    } else {
        *canvas = capMul(p, 3);
        *copy = capture ? q32 : capAdd(q32, capMul(q, 9) / 2);
    }
}

// Distance between kept frames along the sweep, in bar pixels, bit 0 cleared.
i32 planStep(i32 half, i64 steps, i32 barHeight, i32 across) {
    if (steps == 0) return 0;  // a single frame: no neighbour
    const float v = static_cast<float>(half) / static_cast<float>(steps) *
                    static_cast<float>(barHeight) / static_cast<float>(across);
    return pln::cvtF64ToI32(static_cast<double>(v) + 0.5) & ~1;
}

}  // namespace

i64 planSliceOffset(const WorkPlan* plan, int module) {
    i64 off = 0;
    for (int i = 0; i < module; ++i) off += plan->slice[i] + PLAN_SLICE_GAP;
    return off;
}

int planCompute(const PlanInput* in, WorkPlan* out) {
    if (!in || !out) return PLN_ERR_ARG;
    *out = WorkPlan{};
    const bool alongX = in->orientation == 0 || in->orientation == 180;
    const bool alongY = in->orientation == 90 || in->orientation == 270;
    if (!alongX && !alongY) return PLN_ERR_ARG;
    const i64 fw = in->frameW, fh = in->frameH, L = in->resultLength;
    // The divisors: (2 fw) / 5 and fh for a sweep along x, fh / 2 and fw along y.
    if (fw < 1 || fh < 1 || L < 0 || in->trackW < 0 || in->trackH < 0 || in->barHeight < 1)
        return PLN_ERR_ARG;
    if (alongX ? (2 * fw) / 5 < 1 : fh / 2 < 1) return PLN_ERR_ARG;

    // Steps per side.
    const i64 along = alongX ? fw : fh;
    const i32 half = static_cast<i32>((L - along) / 2);
    const i32 unit = static_cast<i32>(alongX ? (2 * fw) / 5 : fh / 2);
    const float x = static_cast<float>(half) / static_cast<float>(unit);
    const float whole = std::trunc(x);
    i64 k = pln::cvtF32ToI64(whole);
    if (std::fabs(static_cast<double>(x) - static_cast<double>(whole)) > 0.1) ++k;
    if (L > along && k < 1) k = 1;

    // Module slices.
    const i64 tw = in->trackW, th = in->trackH;
    // The guide's working, reference and tracker images grow with the
    // tracking size; at 480x320 and above the slice keeps growing as below.
    const i64 B = 700000 + 20 * tw * th;
    const i64 bh = th <= 895 ? 32 : (th / 448) * 32;
    const i64 bw = tw <= 1279 ? 32 : (tw / 20) & ~i64{31};
    const i64 C = 200000 + 6 * (th * bh > tw * bw ? th * bh : tw * bw);
    const i64 D = PLAN_HINT_SLICE;
    const float s = static_cast<float>(in->trackH) / static_cast<float>(in->frameH);
    const i64 span = alongX ? (L + fw) * fh : (L + fh) * fw;
    const float pf = s * s * static_cast<float>(span);
    const i64 p = pln::cvtF64ToI64(static_cast<double>(pf) + 0.5);
    const i64 q = fw * fh;
    i64 canvas = 0, copy = 0;
    formatBytes(in->frameFormat, (in->flags & 0x1000) != 0, p, q, &canvas, &copy);
    const i64 A = capAdd(capAdd(align16(canvas), copy), 400000);
    const i64 S = capAdd(capAdd(A, B), capAdd(C, D));

    // Fewer frames until the plan fits: only the first two counts keep the
    // plan; a fit further down means the block is too small (4), and when not
    // even one frame fits, nothing does (2). The stitch share shrinks with
    // the count, so the single frame decides the last case.
    const i64 q32 = capMul(q, 3) / 2;
    auto stitchMin = [&](i64 frames) { return capAdd(capMul(capMul(frames, 3), q32), 20971520); };
    // Room for the context at the smallest block: 2 MB, or its images when
    // they take more; then the gaps of the layout.
    const i64 images = in->contextBytes > 0 ? in->contextBytes : 0;
    const i64 room = capAdd(images > kContextRoom ? images : kContextRoom, 1536);
    auto fits = [&](i64 frames) {
        return capAdd(capAdd(S, stitchMin(frames)), room) < i64{in->workSize};
    };
    i64 n = -1;
    for (i64 tryN = 0; tryN <= 1; ++tryN) {
        const i64 frames = 2 * (k - tryN) + 1;
        if (frames < 1) return PLN_ERR_ARG;
        if (fits(frames)) {
            n = tryN;
            break;
        }
    }
    if (n < 0) return k - 2 >= 0 && fits(1) ? PLN_ERR_NOMEM : PLN_ERR_ARG;

    // The plan fits the block, so the slices, T and the stitch block fit 32
    // bits; the reserve grows with the count and may not.
    const i64 frames = 2 * (k - n) + 1;
    const i64 T = stitchMin(frames);
    const i64 base = frames >= 9 ? (frames / 3) * 1024 * 1024 : 2621440;
    const i64 run = in->contextRunBytes > 0 ? in->contextRunBytes : 0;
    const i64 R = base > capAdd(images, run) ? base : capAdd(images, run);
    if (R > INT32_MAX) return PLN_ERR_ARG;
    const i64 rest = i64{in->workSize} - 4096 - S - T - R;
    out->k = static_cast<i32>(k);
    out->n = static_cast<i32>(n);
    out->frames = static_cast<i32>(frames);
    const i32 step = planStep(half, k - n, in->barHeight, alongX ? in->frameH : in->frameW);
    out->step[0] = alongX ? step : 0;
    out->step[1] = alongX ? 0 : step;
    out->slice[0] = static_cast<i32>(A);
    out->slice[1] = static_cast<i32>(B);
    out->slice[2] = static_cast<i32>(C);
    out->slice[3] = static_cast<i32>(D);
    out->sliceSum = static_cast<i32>(S);
    out->stitchMin = static_cast<i32>(T);
    out->reserve = static_cast<i32>(R);
    out->stitchSize = static_cast<i32>((rest > 0 ? rest : 0) + T);
    return PLN_OK;
}
