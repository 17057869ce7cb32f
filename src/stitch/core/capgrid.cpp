// Capture target grid, angle unwrapping and the core's small set-up values.
#include <cmath>

#include "geom.h"
#include "numeric.h"
#include "stitch/core/sweep.h"
#include "vzbase.h"

namespace {

const float kTwoPiF = 6.2831855f;
const float kPiF = 3.14159265f;

// The result has length s in both layouts, and zero angles give (0, 0, -s). The angle around the
// sweep is b when vertical and a otherwise; the other one tilts between rings.
void targetVector(float out[3], u64 vertical, float a, float b, float s) {
    if (vertical) {
        out[0] = s * std::cos(a) * std::sin(b);
        out[1] = s * std::sin(a);
        out[2] = -s * std::cos(a) * std::cos(b);
    } else {
        out[0] = s * std::sin(b);
        out[1] = s * std::cos(b) * std::sin(a);
        out[2] = -s * std::cos(b) * std::cos(a);
    }
}

template <typename T> T* zeroed(LockedPool* pool, i64 count) {
    // T may itself be a pointer type: arrays of row or map pointers.
    const i64 bytes = count * static_cast<i64>(sizeof(T));  // NOLINT(bugprone-sizeof-expression)
    T* p = static_cast<T*>(poolAlloc(pool, static_cast<u64>(bytes)));
    if (p) VzMemSet(p, 0, bytes);
    return p;
}

// Angle and vector arrays of one ring, flags cleared.
int ringArrays(LockedPool* pool, CaptureGrid* g, i32 r) {
    // counts[r] must be set before this runs. On failure the arrays already obtained stay attached
    // to g, where gridFree looks for them.
    const i32 n = g->counts[r];
    if (!(g->angles[r] = zeroed<float>(pool, 3 * i64{n}))) return PLN_ERR_NOMEM;
    if (!(g->vectors[r] = zeroed<float>(pool, 3 * i64{n}))) return PLN_ERR_NOMEM;
    if (!(g->flags[r] = zeroed<u8>(pool, n))) return PLN_ERR_NOMEM;
    return PLN_OK;
}

void setTarget(CaptureGrid* g, u64 vertical, i32 r, i32 j, float a, float b) {
    float* ang = g->angles[r] + 3 * j;
    ang[0] = a;
    ang[1] = b;
    ang[2] = 0.0f;
    targetVector(g->vectors[r] + 3 * j, vertical, a, b, g->scale);
}

// Candidates are split over two parallel lists: the count and vectors are in push, the cells in g.
// *index is written just on a hit.
bool isCandidate(const SweepPushRec* push, const CaptureGrid* g, i32 p, i32 r, i32* index) {
    for (i32 k = 0; k < push->candCount; ++k) {
        if (g->candCells[k][0] == p && g->candCells[k][1] == r) {
            *index = k;
            return true;
        }
    }
    return false;
}

}  // namespace

// One middle ring carries the sweep and each side ring holds a single target, hence the totals 20
// + 4 and 16 + 6. An error return leaves a partly filled grid behind.
int gridCreate(LockedPool* pool, u64 vertical, CaptureGrid* g, float fovV, float fovH,
               float scale) {
    if (!g) return PLN_ERR_NOMEM;
    VzMemSet(g, 0, sizeof(*g));
    g->middleCount = vertical ? 20 : 16;
    g->ringCount = vertical ? 5 : 7;
    g->sideRings = vertical ? 2 : 3;
    g->totalTargets = vertical ? 24 : 22;
    // In radians: 16 targets are about 0.393 apart, 20 about 0.314.
    g->middleStep = kTwoPiF / static_cast<float>(g->middleCount);
    g->ringStep = vertical ? fovH / 2.0f : fovV / 3.0f;
    g->scale = scale;
    const i32 s = g->sideRings, rings = g->ringCount;

    if (!(g->counts = zeroed<i32>(pool, rings))) return PLN_ERR_NOMEM;
    if (!(g->steps = zeroed<float>(pool, rings))) return PLN_ERR_NOMEM;
    for (i32 r = 0; r < rings; ++r) {
        g->counts[r] = r == s ? g->middleCount : 1;
        // A lone target gets a step of a full turn, so gridUpdate finds it at position 0 from
        // either side.
        g->steps[r] = r == s ? g->middleStep : kTwoPiF;
    }
    if (!(g->angles = zeroed<float*>(pool, rings))) return PLN_ERR_NOMEM;
    if (!(g->vectors = zeroed<float*>(pool, rings))) return PLN_ERR_NOMEM;
    if (!(g->flags = zeroed<u8*>(pool, rings))) return PLN_ERR_NOMEM;

    // Side rings are filled in pairs around the middle one: with s = 3, ring 0 pairs with ring 6
    // at minus and plus three ring steps.
    for (i32 k = 0; k < s; ++k) {
        const i32 mirror = 2 * s - k;
        int rc;
        if ((rc = ringArrays(pool, g, k)) != PLN_OK) return rc;
        if ((rc = ringArrays(pool, g, mirror)) != PLN_OK) return rc;
        const float lo = g->ringStep * static_cast<float>(k - s);
        const float hi = g->ringStep * static_cast<float>(s - k);
        for (i32 j = 0; j < g->counts[k]; ++j) {
            const float around = static_cast<float>(j) * g->steps[k];
            if (vertical) {
                setTarget(g, vertical, k, j, lo, around);
                setTarget(g, vertical, mirror, j, hi, around);
            } else {
                setTarget(g, vertical, k, j, around, lo);
                setTarget(g, vertical, mirror, j, around, hi);
            }
        }
    }
    int rc = ringArrays(pool, g, s);
    if (rc != PLN_OK) return rc;
    for (i32 j = 0; j < g->middleCount; ++j) {
        const float around = static_cast<float>(j) * g->middleStep;
        if (vertical)
            setTarget(g, vertical, s, j, 0.0f, around);
        else
            setTarget(g, vertical, s, j, around, 0.0f);
    }
    // Flag 2 marks a target as taken, 1 as open beside a taken one and 0 as not reached. The sweep
    // starts on target 0, so its neighbours on both sides, the last one by wrapping, begin open.
    g->flags[s][0] = 2;
    g->flags[s][1] = 1;
    g->flags[s][g->middleCount - 1] = 1;
    g->candCells[0][0] = 0;
    g->candCells[0][1] = s;
    return PLN_OK;
}

// Assigns slot n to a target, then rebuilds the candidates around it. The angles become u, the
// tilt that picks the ring, and v, the position around it; a choice left in selected by the call
// before overrides both.
int gridUpdate(SweepPushRec* push, CaptureGrid* g, int flag, const float angles[2],
               SweepCore* core) {
    (void)flag;
    if (!g || !push || !core || !g->counts || !g->flags) return PLN_ERR_NOMEM;
    const i32 n = core->frameCount.load();
    const i32 mid = g->sideRings;
    const bool vertical = core->vertical != 0;
    float u = vertical ? angles[0] : -angles[1];
    float v = vertical ? angles[1] : angles[0];
    // An infinite angle would keep the folding loops below running forever, so non-finite input
    // counts as zero.
    if (!std::isfinite(u)) u = 0.0f;
    if (!std::isfinite(v)) v = 0.0f;
    // Far-off values are folded at once so that the turn-by-turn steps stay few.
    if (std::fabs(u) > 64.0f) u = std::fmod(u, kTwoPiF);
    if (std::fabs(v) > 64.0f) v = std::fmod(v, kTwoPiF);
    while (u > kPiF) u -= kTwoPiF;
    while (u < -kPiF) u += kTwoPiF;
    while (v > kTwoPiF) v -= kTwoPiF;
    while (v < 0.0f) v += kTwoPiF;

    // The nearest ring, counted from the middle: a tilt of 1.4 ring steps with mid = 3 gives ring
    // 4. Larger tilts are held to the outermost ring.
    i32 r = mid + pln::cvtRoundF32ToI32(u / g->ringStep);
    if (r < 0) r = 0;
    if (r > g->ringCount - 1) r = g->ringCount - 1;
    const float q = v / g->steps[r];
    i32 p = pln::cvtF32ToI32(q + 0.5f);
    // Just short of a full turn the nearest target is the first one again: q = 15.8 of 16 gives
    // 16, which wraps to 0.
    if (p >= g->counts[r] || p < 0) p = 0;
    if (push->selected >= 0 && push->selected < 4) {
        p = g->candCells[push->selected][0];
        r = g->candCells[push->selected][1];
    }

    if (n >= 0 && n < SWEEP_SLOTS) {
        SweepFrameWork* w = &core->frameWork[n];
        w->target = p;
        w->ring = r;
        push->cells[n][0] = p;
        push->cells[n][1] = r;
        // These are the candidates offered before this call, so they must be copied before the
        // list is rebuilt below. Slot 0 has none to record.
        if (n >= 1) {
            w->candCount = push->candCount;
            VzMemCpy(w->candVec, push->candVec, sizeof(w->candVec));
            VzMemCpy(w->candCells, g->candCells, sizeof(w->candCells));
        }
    }
    // A choice holds for one call; left in place it would pin the next slot to the same cell.
    push->selected = -1;
    if (n >= SWEEP_SLOTS) {
        push->candCount = 0;
        return PLN_OK;
    }

    const i32 count = g->counts[r];
    // Neighbours wrap around the ring. On a ring of one target both are p itself, already marked
    // taken, so it yields no candidates.
    const i32 prev = p == 0 ? count - 1 : p - 1;
    const i32 next = p == count - 1 ? 0 : p + 1;
    u8* flags = g->flags[r];
    flags[p] = 2;
    // Raised from 0 alone, so a taken target is not opened again.
    if (flags[prev] == 0) flags[prev] = 1;
    if (flags[next] == 0) flags[next] = 1;
    push->candCount = 0;
    const i32 order[2] = {next, prev};
    for (i32 t : order) {
        if (flags[t] != 1) continue;
        i32 dup;
        if (isCandidate(push, g, t, r, &dup)) continue;
        const i32 k = push->candCount++;
        for (int c = 0; c < 3; ++c) push->candVec[k][c] = g->vectors[r][3 * t + c];
        g->candCells[k][0] = t;
        g->candCells[k][1] = r;
    }

    // Measured against the unwrapped nearest index rather than p: for q = 15.8 it is -0.2, where p
    // = 0 would give 15.8.
    const float d = q - static_cast<float>(pln::cvtF32ToI32(q + 0.5f));
    i32 want = -1;
    // A lean of more than a tenth of a step towards an open neighbour preselects that neighbour
    // for the next call.
    if (d < -0.1f && flags[prev] == 1) want = prev;
    if (d > 0.1f && flags[next] == 1) want = next;
    if (want >= 0) {
        i32 index;
        if (isCandidate(push, g, want, r, &index)) {
            push->selected = index;
        } else if (push->candCount <= 3) {
            const i32 k = push->candCount++;
            for (int c = 0; c < 3; ++c) push->candVec[k][c] = g->vectors[r][3 * want + c];
            g->candCells[k][0] = want;
            g->candCells[k][1] = r;
            push->selected = k;
        }
    }
    return PLN_OK;
}

void gridFree(LockedPool* pool, CaptureGrid* g) {
    if (!g) return;
    // Ring arrays go first, while the tables holding their pointers still exist. ringCount keeps
    // its value, so it is the nulled tables that stop this loop from reaching freed rings on
    // another call.
    for (i32 r = 0; r < g->ringCount; ++r) {
        if (g->angles) poolFree(pool, g->angles[r]);
        if (g->vectors) poolFree(pool, g->vectors[r]);
        if (g->flags) poolFree(pool, g->flags[r]);
    }
    poolFree(pool, g->angles);
    poolFree(pool, g->vectors);
    poolFree(pool, g->flags);
    poolFree(pool, g->counts);
    poolFree(pool, g->steps);
    g->angles = g->vectors = nullptr;
    g->flags = nullptr;
    g->counts = nullptr;
    g->steps = nullptr;
}

void sweepUnwrapAngles(SweepCore* core, const float angles[3], const float ref[3], float out[3]) {
    const float d[3] = {angles[0] - ref[0], angles[1] - ref[1], angles[2] - ref[2]};
    float r[3];
    // The previous result serves as the reference for this one, so calls must follow the order of
    // the sweep. Writing to r first keeps the stored angles intact until the new ones are
    // complete.
    angleUnwrap(r, core->unwrapAngles, d);
    for (int i = 0; i < 3; ++i) core->unwrapAngles[i] = out[i] = r[i];
}

void guideReset(SweepCore* core) {
    core->regLevelFirst = 0;
    // Also the last level frameAlignRelease frees, so it must not change while pyramids built with
    // another level count are held.
    core->regLevelTop = 2;
}

void levelCount3072(i32* out, i32 width, i32 height) {
    u32 n = static_cast<u32>(width) * static_cast<u32>(height);
    i32 count = 0;
    // Each step quarters the pixel count, as halving both sides does: 640 x 480 goes 307200,
    // 76800, 19200, 4800, 1200 and gives 4.
    while (n > 3072) {
        n >>= 2;
        ++count;
    }
    *out = count;
}
