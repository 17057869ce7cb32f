// The worker's join of a composited frame: the first frame lays out the
// panorama, later ones are matched in exposure, seamed and pasted; the face
// rectangles follow the frame into panorama coordinates.
#include "stitch/exposure/exposure.h"
#include "face/face.h"
#include "geom.h"
#include "numeric.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweepsteps.h"
#include "stitch/seam/seam.h"

namespace {

bool emptyRect(const IRect& r) { return r.left >= r.right || r.top >= r.bottom; }

// Intersection, zero when the rectangles do not meet.
IRect meet(const IRect& a, const IRect& b) {
    IRect r{};
    if (!rectIntersect(&r, &a, &b)) r = IRect{};
    return r;
}

bool horizontalLayout(const SweepCore* core) { return !core->vertical || core->orientFlag; }

// Length of the canvas along the sweep for frames of side s along it, at
// most the canvas circumference.
i32 canvasLength(const SweepCore* core, i32 s) {
    const i32 n = core->maxFrames;
    i64 len = (i64{(n + 1) / 2} + 1) * s;
    len &= ~i64{1};
    if (n <= 5) {
        len = pln::cvtF64ToI64(static_cast<double>(len) - 0.25 * s * (n - 1));
        len &= ~i64{1};
    }
    if (core->resultLength > 0 && core->resultLength < len) len = core->resultLength;
    // Never more than once round the cylinder.
    const i32 c = core->canvas ? core->canvas->circumference : 0;
    if (c > 0 && c < len) len = c;
    return static_cast<i32>(len);
}

// Side of the panorama the frame joins from.
i32 joinDirection(bool horizontal, const IRect& n, const IRect& q) {
    if (horizontal) return i64{n.left} + n.right < i64{q.left} + q.right ? 1 : 0;
    return i64{n.top} + n.bottom < i64{q.top} + q.bottom ? 3 : 2;
}

// The covered rectangle grows along the sweep and shrinks across it.
void growCovered(IRect* q, const IRect& n, bool horizontal) {
    if (horizontal) {
        if (n.left < q->left) q->left = n.left;
        if (n.right > q->right) q->right = n.right;
        if (n.top > q->top) q->top = n.top;
        if (n.bottom < q->bottom) q->bottom = n.bottom;
    } else {
        if (n.left > q->left) q->left = n.left;
        if (n.right < q->right) q->right = n.right;
        if (n.top < q->top) q->top = n.top;
        if (n.bottom > q->bottom) q->bottom = n.bottom;
    }
}

FaceList slotFaces(const FaceSlot& s) {
    FaceList l{};
    l.count = s.rects && s.count > 0 ? (s.count < SWEEP_FACE_SLOT ? s.count : SWEEP_FACE_SLOT) : 0;
    l.rects = s.rects;
    l.orientations = s.codes;
    return l;
}

i32 absI32(i32 v) { return v < 0 ? -v : v; }

// Five-frame sweeps: the largest face of frame 0 is kept and lent to the
// slot of a frame that joins frame 0 without a face of its own there.
void carryReferenceFace(SweepCore* core, i32 i, i32 j, FaceSlot* slot) {
    if (core->maxFrames != 5 || !slot->rects || !slot->codes) return;
    const i32 count = slot->count < SWEEP_FACE_SLOT ? slot->count : SWEEP_FACE_SLOT;
    if (j == 0 && core->referenceFaceValid) {
        const IRect& f = core->referenceFace;
        const bool hl = horizontalLayout(core);
        const i32 t = hl ? core->height / 10 : core->width / 10;
        bool matched = false;
        for (i32 k = 0; k < count && !matched; ++k) {
            const IRect& r = slot->rects[k];
            if (hl)
                matched = absI32(r.top - f.top) < t && absI32(r.bottom - f.bottom) < t &&
                          (absI32(r.left - f.left) < t || absI32(r.right - f.right) < t);
            else
                matched = absI32(r.left - f.left) < t && absI32(r.right - f.right) < t &&
                          (absI32(r.top - f.top) < t || absI32(r.bottom - f.bottom) < t);
        }
        if (!matched && count < SWEEP_FACE_SLOT) {
            slot->rects[count] = f;
            slot->codes[count] = core->referenceFaceCode;
            slot->count = count + 1;
        }
    }
    if (i == 0 && count >= 1) {
        i32 best = 0;
        i64 bestArea = -1;
        for (i32 k = 0; k < count; ++k) {
            const IRect& r = slot->rects[k];
            const i64 a = (i64{r.right} - r.left) * (i64{r.bottom} - r.top);
            if (a > bestArea) {
                bestArea = a;
                best = k;
            }
        }
        core->referenceFace = slot->rects[best];
        core->referenceFaceCode = slot->codes[best];
        core->referenceFaceValid = 1;
    }
}

// Lays out the panorama for frame 0's footprint: centred on it for a sweep to
// both sides, from its edge on along a sweep to one side.
int setUpCanvas(SweepCore* core, const IRect& r0) {
    SweepCanvas* cv = core->canvas;
    const bool hl = horizontalLayout(core);
    const i32 len = canvasLength(core, hl ? core->width : core->height);
    const i32 half = len / 2;
    i32 lo = -half, hi = half;
    if (core->side > 0) {
        lo = hl ? r0.left : r0.top;
        hi = lo + len;
    } else if (core->side < 0) {
        hi = hl ? r0.right : r0.bottom;
        lo = hi - len;
    }
    cv->extents = hl ? IRect{lo, r0.top, hi, r0.bottom} : IRect{r0.left, lo, r0.right, hi};
    // Frame 0 again after a roll-back starts a new panorama.
    if (core->panoImage || cv->pano) canvasHeaderFree(&core->panoImage, &cv->pano, core->workPool);
    const int rc = canvasHeaderInit(&core->panoImage, &cv->pano, &cv->extents, core->workPool,
                                    core->format);
    if (rc != PLN_OK) return rc;
    cv->panoRect = meet(r0, cv->extents);
    return PLN_OK;
}

int pasteFrame(SweepCore* core, i32 i, PlaneImage* warped, BitMask* mask, const IRect& n) {
    SweepCanvas* cv = core->canvas;
    const SeamCopyTable* table = static_cast<const SeamCopyTable*>(core->seamCopyTable);
    PasteKeepRows keep{};
    const PasteKeepRows* kp = nullptr;
    if (i > 0 && !horizontalLayout(core) && table) {
        keep.first = table->firstColumn;
        keep.end = table->endColumn;
        keep.flags = table->flags;
        keep.spans = table->ranges;
        kp = &keep;
    }
    const IRect r = meet(n, cv->extents);
    if (emptyRect(r)) return PLN_OK;
    const i32 srcOrigin[2] = {n.left, n.top};
    const i32 dstOrigin[2] = {cv->extents.left, cv->extents.top};
    return pasteWarped(core->workPool, kp, core->panoImage, cv->pano, warped, mask, warped->format,
                       &r, srcOrigin, dstOrigin);
}

int joinFrame(SweepCore* core, i32 i, PlaneImage* warped, BitMask* mask) {
    SweepCanvas* cv = core->canvas;
    const bool hl = horizontalLayout(core);
    const IRect n = cv->frameRects[i].rect;
    const bool skipped = core->skipped[i] != 0;
    FaceSlot* slot = &cv->slots[i];
    i32 j = -1;
    int rc = PLN_OK;
    if (i == 0) {
        if ((rc = setUpCanvas(core, n)) != PLN_OK) return rc;
        if (!skipped) rc = pasteFrame(core, i, warped, mask, n);
    } else if (!core->panoImage || !cv->pano) {
        return PLN_ERR_ARG;
    } else if (emptyRect(cv->panoRect)) {
        growCovered(&cv->panoRect, n, hl);
        if (!skipped) rc = pasteFrame(core, i, warped, mask, n);
    } else {
        j = sweepNeighbourOf(core, i);
        const i32 d = joinDirection(hl, n, cv->panoRect);
        rc = exposureCompensate(core->workPool, d, i, core->panoImage, cv->pano, warped, mask,
                                &cv->panoRect, &cv->extents, &n);
        if (rc != PLN_OK) return rc;
        const FaceList facesNew = slotFaces(*slot);
        FaceList facesNeighbour{};
        if (j >= 0) facesNeighbour = slotFaces(cv->slots[j]);
        rc = frameSeamStitch(core, core->panoImage, cv->pano, warped, mask, &cv->panoRect,
                             &cv->extents, &n, j >= 0 ? &facesNeighbour : nullptr, &facesNew,
                             core->notVertical, 0, 100, i, j, &cv->extents);
        if (rc != PLN_OK) return rc;
        if (!skipped) {
            growCovered(&cv->panoRect, n, hl);
            rc = pasteFrame(core, i, warped, mask, n);
        }
    }
    if (rc != PLN_OK) return rc;
    if (slot->rects) {
        const i32 count = slot->count < SWEEP_FACE_SLOT ? slot->count : SWEEP_FACE_SLOT;
        for (i32 k = 0; k < count; ++k)
            rectOffset(&slot->rects[k], n.left - cv->extents.left, n.top - cv->extents.top);
    }
    carryReferenceFace(core, i, j, slot);
    return PLN_OK;
}

}  // namespace

int sweepJoinFrame(SweepCore* core, i32 i) {
    if (!core || i < 0 || i >= SWEEP_SLOTS || i >= core->maxFrames || !core->frames)
        return PLN_ERR_ARG;
    SweepCanvas* cv = core->canvas;
    if (!cv || !cv->frameRects || !cv->slots) return PLN_ERR_ARG;
    void* block = core->warpSlots ? core->warpSlots[i] : nullptr;
    PlaneImage* warped = static_cast<PlaneImage*>(block);
    BitMask* mask = imgBlankMaskOf(block);
    if (!warped || !warped->plane[0] || !mask || !mask->bits) return PLN_ERR_NOMEM;
    SweepFrameRec& fr = core->frames[i];
    // The yaw runs on along the sweep past half a turn, as the footprints do.
    const i32 nb = i > 0 ? sweepNeighbourOf(core, i) : -1;
    fr.yaw = nb >= 0 ? yawNear(core, i, core->frames[nb].yaw)
                     : yawOfRotation(&fr.rotFit, core->vertical, core->focal);
    const int rc = joinFrame(core, i, warped, mask);
    // The blend's copy table serves one paste only.
    if (core->seamCopyTable) {
        seamCopyTableFree(core->workPool, static_cast<SeamCopyTable*>(core->seamCopyTable));
        core->seamCopyTable = nullptr;
    }
    return rc;
}
