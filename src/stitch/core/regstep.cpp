// The worker's registration step: faces and grey pyramid of a new frame, the
// choice of its partners, pair registrations into the match graph and the
// refit of the frame's rotation; the graph's roll-back and release.
#include <cmath>

#include "face/face.h"
#include "geom.h"
#include "numeric.h"
#include "pyramid.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/match_graph.h"
#include "stitch/core/sweepsteps.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/pair_register.h"

namespace {

// Registers each new frame against earlier ones and keeps the match graph in step. frameRegister
// drives the work: it finds the faces, builds the grey pyramid, predicts a rotation from the
// previous frame, adds a graph node and then links that node to up to two partners, after which
// the graph refits the rotation. Frames must come in ascending order, since each prediction and
// partner choice reads the rotations of those before it. A pair that cannot be registered may be
// replaced by a link made from the predicted rotations, so a frame still gets a connection. The
// pyramids, graph and descriptor context live in the core until they are dropped or released.
bool tipCode(i32 c) { return c == 2 || c == 3 || c == 6 || c == 7 || c == 10 || c == 11; }

i32 clampI(i32 v, i32 lo, i32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Raises left and top to 0 and lowers right and bottom to the frame size; the opposite bounds are
// not checked here.
void clampFace(IRect& r, i32 W, i32 H) {
    r.left = clampI(r.left, 0, r.left);
    r.top = clampI(r.top, 0, r.top);
    if (r.right > W) r.right = W;
    if (r.bottom > H) r.bottom = H;
}

// Face rectangles trimmed and kept inside the frame.
void tidyFaces(FaceList* faces, u64 vertical, i32 W, i32 H) {
    for (i32 k = 0; k < faces->count; ++k) {
        IRect& r = faces->rects[k];
        const i32 c = faces->orientations[k];
        const i32 h = r.bottom - r.top;
        if (tipCode(c)) {
            // Cuts 5 percent of the height from each end; h keeps the untrimmed height for the
            // further cut below.
            r.top += h / 20;
            r.bottom -= h / 20;
        }
        clampFace(r, W, H);
        if (vertical && tipCode(c) && r.top <= H / 10 && r.bottom >= H - H / 10) {
            // A face that still nearly fills the height is cut again, more on the side nearer the
            // frame's edge. With H = 1000 and a face from 10 to 960, h is 950; the first trim
            // gives 57 to 913, the margins are 57 and 87, and the result is 133 to 875.
            const i32 big = pln::cvtF64ToI32(0.08 * h), small = pln::cvtF64ToI32(0.04 * h);
            const i32 topMargin = r.top, bottomMargin = H - r.bottom;
            if (topMargin < bottomMargin) {
                r.top += big;
                r.bottom -= small;
            } else if (topMargin > bottomMargin) {
                r.top += small;
                r.bottom -= big;
            } else {
                r.top += big;
                r.bottom -= big;
            }
            // clampFace does not bound top from above or bottom from below, so large cuts are
            // limited here.
            if (r.top > H - 1) r.top = H - 1;
            if (r.bottom < 0) r.bottom = 0;
            clampFace(r, W, H);
        }
    }
}

// Sweep angle of a rotation: atan2 of the turned optical axis (in float).
float sweepAngle(const Mat3& R, u64 vertical, double focal) {
    // The focal length scales both arguments of atan2 alike, so the angle depends on the rotation;
    // an identity gives 0.
    const double v[3] = {0, 0, focal};
    double u[3];
    mat3MulVec(u, &R, v);
    return pln::atan2F32(static_cast<float>(vertical ? u[1] : u[0]), static_cast<float>(u[2]));
}

// The faces of frame i: detected, tidied and the sweep's face code applied.
int frameFaces(SweepCore* core, i32 i) {
    SweepFrameRec& rec = core->frames[i];
    sweepFaceListFree(core, &rec.faces);
    if (sweepFaceListCreate(core, &rec.faces) != PLN_OK || !rec.faces) return PLN_OK;
    rec.faces->count = 0;
    // Facades already taken down leave the frame without faces.
    if (!core->faceDetector) return PLN_OK;
    // The detector hands out its own list: the faces are copied from it.
    FaceList* found = nullptr;
    const int rc = sweepFacesDetect(core, core->frameImages[i], &found);
    if (rc != PLN_OK) return rc;
    const i32 n = found ? (found->count < SWEEP_FACE_SLOT ? found->count : SWEEP_FACE_SLOT) : 0;
    for (i32 k = 0; k < n; ++k) {
        rec.faces->rects[k] = found->rects[k];
        rec.faces->orientations[k] = found->orientations[k];
    }
    rec.faces->count = n > 0 ? n : 0;
    const i32 W = core->width, H = core->height;
    tidyFaces(rec.faces, core->vertical, W, H);
    const i32 E = core->vertical ? H : W;
    const i32 T = E / 6;
    FaceList* f = rec.faces;
    // The first usable code is kept for the later frames: the largest face clear of the outer
    // sixth at both ends of the sweep direction supplies it. For a width of 1200, left must exceed
    // 200 and right stay below 1000. While the code is still 0, the next frame tries again.
    if (core->faceCode == 0) {
        i64 best = -10000;
        for (i32 k = 0; k < f->count; ++k) {
            const IRect& r = f->rects[k];
            const bool clear = core->vertical ? (r.top > T && r.bottom < H - T)
                                              : (r.left > T && r.right < W - T);
            const i64 area = static_cast<i64>(r.right - r.left) * (r.bottom - r.top);
            if (clear && area > best) {
                best = area;
                core->faceCode = f->orientations[k];
            }
        }
    }
    // Faces reaching into the outer sixth, the exact opposite of the clear test above, take over
    // the shared code in place of their own.
    if (core->faceCode != 0)
        for (i32 k = 0; k < f->count; ++k) {
            const IRect& r = f->rects[k];
            const bool band = core->vertical ? (r.top <= T || r.bottom >= H - T)
                                             : (r.left <= T || r.right >= W - T);
            if (band) f->orientations[k] = core->faceCode;
        }
    return PLN_OK;
}

// Frees levels 0 to regLevelTop, matching the regLevelTop + 1 levels frameRegister asks for, then
// the array of levels. The null pointer left behind makes a second call harmless.
void freePyramid(SweepCore* core, SweepFrameRec* rec) {
    if (!rec->pyramid) return;
    greyPyramidFreeShared(core->workPool, rec->pyramid, 0, core->regLevelTop);
    poolFree(core->workPool, rec->pyramid);
    rec->pyramid = nullptr;
}

// The partners of frame i among the earlier frames (up to two).
i32 choosePartners(const SweepCore* core, i32 i, i32 partners[2]) {
    const SweepFrameRec* fr = core->frames;
    const i32 E = core->vertical ? core->height : core->width;
    const float limit = static_cast<float>(1.1) * static_cast<float>(E);
    const i32 lim = pln::cvtF32ToI32(limit);
    const float ai = sweepAngle(fr[i].rotFit, core->vertical, core->focal2);
    Mat3 Rt;
    mat3Transpose(&Rt, &fr[i].rotFit);
    i32 pos = -1, neg = -1, nPos = 0, nNeg = 0;
    float dPos = 0, dNeg = 0;
    for (i32 j = 0; j < i; ++j) {
        const Mat3 M = mat3Mul(&Rt, &fr[j].rotFit);
        const double v[3] = {0, 0, -core->focal};
        double p[3];
        mat3MulVec(p, &M, v);
        const double pa = core->vertical ? p[1] : p[0];
        // p is the optical axis of frame j seen from frame i, scaled to the focal length. The
        // second test amounts to a cosine above 0.5, so the axes are less than 60 degrees apart;
        // the first limits the shift along the sweep to 1.1 frame lengths.
        if (!(std::fabs(pa) < lim && std::fabs(core->focal + p[2]) < core->focal / 2)) continue;
        float d = ai - sweepAngle(fr[j].rotFit, core->vertical, core->focal2);
        // Brings the difference back into half a turn either way: angles 3.0 and -3.0 differ by
        // 6.0, which becomes about -0.28, so frame j counts as lying on the other side.
        if (std::fabs(d) > 3.1415926f) d += ai > 0 ? -6.2831852f : 6.2831852f;
        if (d > 0) {
            if (nPos >= 20) continue;
            ++nPos;
            // The nearest frame on each side wins, and the earlier one on a tie; at most 20
            // candidates per side are looked at.
            if (pos < 0 || d < dPos) pos = j, dPos = d;
        } else {
            if (nNeg >= 20) continue;
            ++nNeg;
            if (neg < 0 || d > dNeg) neg = j, dNeg = d;
        }
    }
    i32 n = 0;
    if (pos >= 0) partners[n++] = pos;
    if (neg >= 0) partners[n++] = neg;
    // Index 0 is a valid partner only because registerPairs calls this for i of at least 1.
    if (n == 0 && core->maxFrames == 3) partners[n++] = 0;
    return n;
}

// Chains frame b to a with the rotation its fitted rotations predict.
void addPredicted(MatchGraphRec* g, const SweepCore* core, i32 a, i32 b, PairMatchList* list1,
                  PairMatchList* list2) {
    Mat3 At;
    mat3Transpose(&At, &core->frames[a].rotFit);
    const Mat3 R = mat3Mul(&At, &core->frames[b].rotFit);
    // A predicted link carries no matches and a zero residual, so list1 is emptied before it is
    // passed on.
    const double residual = 0;
    list1->count = 0;
    matchGraphAddPair(g, a, b, 1, &R, &residual, list1, list2);
}

// Tries each partner in turn and falls back to predicted links where registration fails. An error
// code from pairRegister ends the step at once, whereas a merely rejected pair does not.
int registerPairs(SweepCore* core, i32 i, PairMatchList* list1, PairMatchList* list2) {
    SweepFrameRec* fr = core->frames;
    MatchGraphRec* g = static_cast<MatchGraphRec*>(core->matchGraph);
    i32 partners[2];
    const i32 np = i >= 1 ? choosePartners(core, i, partners) : 0;
    const u64 horizontal = core->vertical ? 0 : 1;
    bool accepted = false;
    bool frameZero = false;
    for (i32 k = 0; k < np; ++k) {
        const i32 j = partners[k];
        if (j == 0) frameZero = true;
        Mat3 R;
        double residual = 0;
        u64 ok = 0;
        const int rc = pairRegister(core, j, i, horizontal, list1, list2, R.m, &residual, &ok);
        if (rc != PLN_OK) return rc;
        // A pair needs at least one match and a passed consistency check; the check is bypassed
        // when the weak state has been both set and checked.
        const bool good = ok && list1->count >= 1 &&
                          ((core->regWeak == 1 && core->regWeakChecked == 1) ||
                           pairConsistent(core, &R, j, i) == 1);
        if (good) {
            matchGraphAddPair(g, j, i, 1, &R, &residual, list1, list2);
            accepted = true;
            continue;
        }
        // Once a link exists, a later rejected partner needs no replacement.
        if (accepted) continue;
        if (!(core->strict && i >= 1)) core->skipped[i] = 1;
        const i32 mid = core->grid.sideRings;
        const i32 dt = core->frameWork[j].target - core->frameWork[i].target;
        // Only neighbouring targets of the middle ring get a predicted link here, such as 4 and 5;
        // the first and last target of a ring do not count as neighbours.
        if (core->frameWork[j].ring == mid && core->frameWork[i].ring == mid &&
            (dt == 1 || dt == -1)) {
            addPredicted(g, core, j, i, list1, list2);
            accepted = true;
        }
    }
    // Last resort: the frame is tied to its predecessor so that it does not stay without a link in
    // the graph.
    if (!accepted && i >= 1) {
        if (!core->strict) core->skipped[i] = 1;
        addPredicted(g, core, i - 1, i, list1, list2);
    }
    if (i >= 1) {
        matchGraphFitFrameStore(g, i, &fr[i].rotFit);
        core->weightGainAOn = core->weightGainBOn = 0;
        core->weightGainA = core->weightGainB = 1.0f;
        core->coarseGrid = 1;
        core->fieldSmoothness = 3.0;
    }
    // The fit into warpRot runs only when frame 0 was among the partners, whether or not that pair
    // was accepted.
    if (frameZero && matchGraphFitFrame(g, i, &fr[i].warpRot)) {
        const Mat3& w = fr[i].warpRot;
        // For a vertical sweep the ratio is the sideways lean of the turned y axis. A roll of 20
        // degrees gives 0.34 and the frame becomes a guide; 40 degrees gives 0.64 and it does not.
        const double col = std::sqrt(w.m[1] * w.m[1] + w.m[4] * w.m[4] + w.m[7] * w.m[7]);
        const bool add = !core->vertical || (col > 0 && std::fabs(w.m[1]) / col < 0.49999999);
        if (add && core->guideFrame && core->guideCount < core->maxFrames &&
            core->guideCount < SWEEP_GUIDES)
            core->guideFrame[core->guideCount++] = i;
    }
    return PLN_OK;
}

}  // namespace

// Each stage runs only while rc is still PLN_OK, and every path after the argument check reaches
// the release of the lists. The frame's image and initRot must already be in place.
int frameRegister(SweepCore* core, i32 i) {
    SWEEP_HOOK(registerStep, core, i);
    if (!core || !core->frames || !core->frameWork || i < 0 || i >= core->maxFrames ||
        i >= SWEEP_SLOTS || !core->frameImages[i])
        return PLN_ERR_ARG;
    LockedPool* pool = core->workPool;
    PairMatchList* lists[3];
    for (auto& l : lists) l = static_cast<PairMatchList*>(poolAlloc(pool, sizeof(PairMatchList)));
    int rc = PLN_OK;
    SweepFrameRec* fr = core->frames;
    if (!lists[0] || !lists[1] || !lists[2]) rc = PLN_ERR_NOMEM;
    if (rc == PLN_OK) {
        lists[0]->count = lists[1]->count = lists[2]->count = 0;
        rc = frameFaces(core, i);
    }
    if (rc == PLN_OK) {
        freePyramid(core, &fr[i]);
        rc = greyPyramidGamma(&fr[i].pyramid, core->frameImages[i], core->regLevelTop + 1,
                              core->planarFormat, pool);
    }
    if (rc == PLN_OK) {
        const i32 W = core->width, H = core->height;
        fr[i].pairSizes[0] = fr[i].pairSizes[2] = W;
        fr[i].pairSizes[1] = fr[i].pairSizes[3] = H;
        core->frameWork[i].ring = 2;
        if (i == 0) {
            mat3Identity(&fr[0].rotFit);
            mat3Identity(&fr[0].warpRot);
            core->anySkipped = 0;
            core->guideCount = 0;
        } else {
            Mat3 Pt;
            // The measured turn since the previous frame is applied to that frame's fitted
            // rotation, so earlier corrections carry over: with initial yaws 10 and 14 and a
            // previous fit of 11, the prediction is 15.
            mat3Transpose(&Pt, &fr[i - 1].initRot);
            const Mat3 step = mat3Mul(&Pt, &fr[i].initRot);
            fr[i].rotFit = mat3Mul(&fr[i - 1].rotFit, &step);
        }
        // Cleared for each frame, so that a weak state from an earlier one cannot bypass the
        // consistency check in registerPairs.
        core->regWeak = core->regWeakChecked = core->regSecondPass = core->regRetry = 0;
        if (!core->matchGraph) core->matchGraph = matchGraphCreate(pool);
        if (!core->matchGraph) rc = PLN_ERR_NOMEM;
    }
    if (rc == PLN_OK) {
        MatchGraphRec* g = static_cast<MatchGraphRec*>(core->matchGraph);
        // A node that cannot be had leaves the frame out of the graph.
        matchGraphAddNode(g, core->frameImages[i], core->frameWork[i].target, i, &fr[i].rotFit,
                          &fr[i].initRot, core->width, core->height, core->focal);
        rc = registerPairs(core, i, lists[0], lists[1]);
    }
    for (auto& l : lists) poolFree(pool, l);
    return rc;
}

// Undoes a frame's registration. Pairs go before the node so that none outlives it. The face list
// stays in the record until frameFaces replaces it.
void matchGraphDropFrame(SweepCore* core, i32 i) {
    if (!core) return;
    MatchGraphRec* g = static_cast<MatchGraphRec*>(core->matchGraph);
    if (g) {
        matchGraphRemovePairs(g, i);
        matchGraphRemoveFrame(g, i);
    }
    if (core->frames && i >= 0 && i < core->maxFrames) freePyramid(core, &core->frames[i]);
}

// The core stores these objects as untyped pointers, so they are destroyed through typed local
// copies and the core's own fields are cleared separately.
void sweepRegisterRelease(SweepCore* core) {
    if (!core) return;
    MatchGraphRec* g = static_cast<MatchGraphRec*>(core->matchGraph);
    matchGraphDestroy(&g);
    core->matchGraph = nullptr;
    OrbCtx* orb = static_cast<OrbCtx*>(core->orbContext);
    orbDestroy(&orb);
    core->orbContext = nullptr;
    if (core->frames)
        for (i32 i = 0; i < core->maxFrames && i < SWEEP_SLOTS; ++i)
            freePyramid(core, &core->frames[i]);
}
