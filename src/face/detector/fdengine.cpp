// Face detector engine: creation, the detection pipeline and the result list.
#include "face/detector/fdetect.h"

#include "numeric.h"
#include "vzbase.h"

namespace {

// Owns the face detector from creation to result list. Creation makes the box buffers, one packed
// result block and two network slots; detection then runs the detector over the whole image or
// over given regions, maps its boxes back to image pixels and gathers them in raw. Suppression
// moves the survivors to kept, where the verifier and the exclusion regions drop more by setting
// label 0, and the rest are written to the result. All of this lives in the engine, so the next
// detection overwrites the list returned by the last one, and calls on one engine must not
// overlap.
enum { ROW_BYTES = 4 + 16 + 4 + 4 + 40 };  // orientation, rect, score, angle, landmarks

// A box worth cropping: positive extent, and some of it on the image (a box
// wholly in the band that fitting added around the image carries no face).
bool boxOnImage(const FaceBox* b, float W, float H) {
    // Negated comparisons, so that a NaN corner fails as well.
    if (!(b->x2 > b->x1) || !(b->y2 > b->y1)) return false;
    const float l = b->x1 > 0.0f ? b->x1 : 0.0f, t = b->y1 > 0.0f ? b->y1 : 0.0f;
    const float r = b->x2 < W ? b->x2 : W, d = b->y2 < H ? b->y2 : H;
    return r > l && d > t;
}

bool formatPlanesOk(const PlaneImage* im) {
    // Each format is tested for just the planes readSample reads from it. A new format has to be
    // added here, in readSample and in the switch of fdImageToTensor.
    switch (im->format) {
    case 0x201:
    case 0x204:
    case 0x302:
    case 0x305:
    case 0x501:
    case 0x701:
    case 0xC02: return im->plane[0] != nullptr;
    case 0x801:
    case 0x802: return im->plane[0] && im->plane[1];
    case 0x601:
    case 0x605: return im->plane[0] && im->plane[1] && im->plane[2];
    }
    return false;
}

bool regionsOk(const FaceRegionList* l) {
    return !l || l->count <= 100 ? (!l || l->count < 1 || l->regions) : false;
}

}  // namespace

// Stops at the first failure and leaves what it has made in the engine for fdFreeModels to return,
// so the engine must come in zeroed: a null pointer marks a step not reached.
i32 fdInitModels(MemMgr mgr, i32 reserved, FaceDetEngine* e, u32 maxFaces) {
    e->maxFaces = maxFaces;
    e->scaleMode = 2;
    e->orientationMode = 0;
    e->image = nullptr;
    e->faceCount = 0;
    // Keeps the byte counts below within 32 bits. At 68 bytes a face the result block sets the
    // tighter limit, 63160320 faces.
    if (u64(maxFaces) * 2 * sizeof(FaceBox) > 0xFFFF0000ull ||
        u64(maxFaces) * ROW_BYTES > 0xFFFF0000ull)
        return PLN_ERR_NOMEM;
    e->kept = static_cast<FaceBox*>(fdAlignedAlloc(mgr, u32(2 * maxFaces * sizeof(FaceBox))));
    if (!e->kept) return PLN_ERR_NOMEM;
    // raw is the second half of the block at kept and is not freed on its own.
    e->raw = e->kept + maxFaces;
    e->result = static_cast<FaceList*>(fdAlignedAlloc(mgr, sizeof(FaceList)));
    if (!e->result) return PLN_ERR_NOMEM;
    // One block holds all five arrays. With maxFaces 10 the rectangles start at byte 40, the
    // scores at 200, the angles at 240 and the landmarks at 280, out of 680 bytes.
    u8* rows = static_cast<u8*>(fdAlignedAlloc(mgr, u32(maxFaces * ROW_BYTES)));
    if (!rows) return PLN_ERR_NOMEM;
    FaceList* r = e->result;
    r->count = 0;
    r->orientations = reinterpret_cast<i32*>(rows);
    r->rects = reinterpret_cast<IRect*>(rows + 4 * u64(maxFaces));
    r->scores = reinterpret_cast<float*>(rows + 20 * u64(maxFaces));
    r->angles = reinterpret_cast<i32*>(rows + 24 * u64(maxFaces));
    r->landmarks = reinterpret_cast<i32*>(rows + 28 * u64(maxFaces));

    e->detSlot = static_cast<FaceDetSlot*>(fdAlignedAlloc(mgr, sizeof(FaceDetSlot)));
    if (!e->detSlot) return PLN_ERR_NOMEM;
    FaceModelConfig cfg;
    VzMemSet(&cfg, 0, sizeof(cfg));
    fdGetDetModelCfg(&cfg, reserved, nullptr);
    i32 res = fdDetModelInit(mgr, e->detSlot, &cfg);
    if (res != 0) return res;
    e->verifierSlot = static_cast<FaceClsSlot*>(fdAlignedAlloc(mgr, sizeof(FaceClsSlot)));
    if (!e->verifierSlot) return PLN_ERR_NOMEM;
    // The stored verifier configuration sets just the first mean and norm, so the detector's
    // values are wiped first.
    VzMemSet(&cfg, 0, sizeof(cfg));
    fdGetClsModelCfg(&cfg, reserved, nullptr);
    return fdClsModelInit(mgr, e->verifierSlot, &cfg);
}

void fdFreeModels(MemMgr mgr, FaceDetEngine* e) {
    if (!e) return;
    fdAlignedFree(mgr, e->kept);
    e->kept = e->raw = nullptr;
    // orientations is the start of the shared row block, so this one free returns all five arrays;
    // it has to come before the list itself goes.
    if (e->result) fdAlignedFree(mgr, e->result->orientations);
    fdAlignedFree(mgr, e->result);
    e->result = nullptr;
    fdDetModelFree(mgr, e->detSlot);
    fdAlignedFree(mgr, e->detSlot);
    e->detSlot = nullptr;
    fdClsModelFree(mgr, e->verifierSlot);
    fdAlignedFree(mgr, e->verifierSlot);
    e->verifierSlot = nullptr;
}

i32 fdCreate(MemMgr mgr, FaceDetEngine** out, i32 reserved, i32 maxFaces) {
    if (!out || maxFaces < 1) return PLN_ERR_ARG;
    FaceDetEngine* e = static_cast<FaceDetEngine*>(VzMemAlloc(mgr, sizeof(FaceDetEngine)));
    if (!e) return PLN_ERR_NOMEM;
    VzMemSet(e, 0, sizeof(*e));
    i32 res = fdInitModels(mgr, reserved, e, u32(maxFaces));
    if (res != 0) {
        // Whatever the failed step had made goes back too.
        fdFreeModels(mgr, e);
        VzMemFree(mgr, e);
        *out = nullptr;
        return res;
    }
    *out = e;
    return 0;
}

void fdRelease(MemMgr mgr, FaceDetEngine* engine) {
    if (!engine) return;
    fdFreeModels(mgr, engine);
    VzMemFree(mgr, engine);
}

// Appends to raw behind the boxes of earlier regions, so faceCount must be reset before the first
// one. Once raw holds maxFaces boxes, later ones are ignored whatever their score.
i32 fdRunDetector(FaceDetEngine* e, const float region[4]) {
    FaceDetSlot* slot = e->detSlot;
    PlaneImage* im = e->image;
    const i32 rot = 0;
    float norm[1][4];
    const float(*regions)[4] = reinterpret_cast<const float(*)[4]>(region);
    i32 res = fdPrepareInput(im, &rot, i32(slot->colourMode), i32(slot->centre), i32(slot->fit),
                             &slot->input, regions, 1, norm);
    if (res != 0) return res;
    res = fdDetModelRun(nullptr, slot);
    if (res != 0) return res;
    if (e->faceCount >= i32(e->maxFaces)) return 0;
    const float W = float(im->width), H = float(im->height);
    const float tw = float(slot->input->dims[3]), th = float(slot->input->dims[2]);
    // norm is the region after fitting, as fractions of the image, and may reach outside it. A
    // 400x200 image fitted to a 192x192 tensor spans y from -100 to 300, so oy = -100 and the
    // scale is 400/192; tensor row 96 maps to -100 + 200 = 100, the middle of the image.
    const float ox = norm[0][0] * W, oy = norm[0][1] * H;
    const float sx = (norm[0][2] * W - ox) / tw;
    const float sy = slot->fit == 1 ? sx : (norm[0][3] * H - oy) / th;
    for (i32 i = 0; i < slot->rowCount && e->faceCount < i32(e->maxFaces); ++i) {
        const FaceBox* t = &slot->rows[i];
        FaceBox b;
        b.x1 = ox + sx * t->x1;
        b.y1 = oy + sy * t->y1;
        b.x2 = ox + sx * t->x2;
        b.y2 = oy + sy * t->y2;
        b.score = t->score;
        b.label = t->label;
        if (!boxOnImage(&b, W, H)) continue;
        e->raw[e->faceCount++] = b;
    }
    return 0;
}

i32 fdDetectCore(FaceDetEngine* e, u32 orientationMode, i32 scaleMode, PlaneImage* image,
                 FaceList** out, FaceRegionList* inputRegions, FaceRegionList* exclusionRegions) {
    e->scaleMode = u32(scaleMode);
    e->orientationMode = orientationMode;
    e->image = image;
    if (orientationMode < 4 || scaleMode != 4) return 5;
    e->faceCount = 0;
    i32 res;
    // A list that is present but empty runs no detection and ends in an empty result; a null list
    // means the whole image.
    if (inputRegions) {
        for (i32 i = 0; i < inputRegions->count; ++i) {
            const IRect& r = inputRegions->regions[i];
            const float reg[4] = {float(r.left), float(r.top), float(r.right), float(r.bottom)};
            if ((res = fdRunDetector(e, reg)) != 0) return res;
        }
    } else {
        const float reg[4] = {0.0f, 0.0f, float(image->width), float(image->height)};
        if ((res = fdRunDetector(e, reg)) != 0) return res;
    }
    // The first pass lets the best score win. Its survivors no longer overlap beyond 0.5, so the
    // second pass in effect reorders them, largest first, and the orientation filter below depends
    // on that order.
    e->faceCount = fdNmsFaces(e->raw, e->faceCount, e->kept, 0, 0.5f);
    e->faceCount = fdNmsFaces(e->kept, e->faceCount, e->kept, 1, 0.5f);

    const i32 W = image->width, H = image->height;
    if (e->detSlot->verify) {
        FaceClsSlot* v = e->verifierSlot;
        for (i32 i = 0; i < e->faceCount; ++i) {
            FaceBox* b = &e->kept[i];
            // In 64 bits: saturated extremes must not wrap.
            const i64 w = pln::cvtF32ToI32(b->x2 - b->x1), h = pln::cvtF32ToI32(b->y2 - b->y1);
            const i64 cx = pln::cvtF32ToI32((b->x1 + b->x2) * 0.5f);
            const i64 cy = pln::cvtF32ToI32((b->y1 + b->y2) * 0.5f);
            // The crop is clipped to the image. The halves are whole numbers, so a box 101 wide
            // around cx 60 gives 10 to 110.
            const i64 l = cx - w / 2 > 0 ? cx - w / 2 : 0, t = cy - h / 2 > 0 ? cy - h / 2 : 0;
            const i64 r = cx + w / 2 < W ? cx + w / 2 : W, d = cy + h / 2 < H ? cy + h / 2 : H;
            // A crop of no size would hand the verifier nothing to judge.
            if (r <= l || d <= t) {
                b->label = 0;
                continue;
            }
            const float crop[1][4] = {{float(l), float(t), float(r), float(d)}};
            // Labels 2, 3 and 4 become turn codes 1, 2 and 3, so a face with label 3 is given a
            // half turn before it is judged.
            const i32 rot = b->label >= 2 && b->label <= 4 ? b->label - 1 : 0;
            float norm[1][4];
            res = fdPrepareInput(image, &rot, i32(v->colourMode), i32(v->centre), i32(v->fit),
                                 &v->input, crop, 1, norm);
            if (res != 0) return res;
            if ((res = fdClsModelRun(nullptr, v)) != 0) return res;
            // Class 0 rejects the face. A label of -1, when no output was positive, keeps it.
            if (v->label == 0) b->label = 0;
        }
    }
    if (exclusionRegions) {
        for (i32 i = 0; i < e->faceCount; ++i)
            if (fdOverlapsAny(&e->kept[i], exclusionRegions->regions, exclusionRegions->count))
                e->kept[i].label = 0;
    }

    FaceList* list = e->result;
    list->count = 0;
    // Clears all five arrays at once, as they share one block. Angles and landmarks are not filled
    // below and stay zero.
    VzMemSet(list->orientations, 0, i64(e->maxFaces) * ROW_BYTES);
    if (e->faceCount < 1) {
        *out = list;
        return 0;
    }
    bool haveRef = false;
    i32 ref = 0;
    for (i32 i = 0; i < e->faceCount && list->count < i32(e->maxFaces); ++i) {
        const FaceBox* b = &e->kept[i];
        if (b->label == 0) continue;
        const i32 code = fdOrientationCode(b->label);
        // Outside mode 8 the first remaining face, the largest, fixes the orientation and the
        // others must match it: codes 1, 3, 1 give two faces.
        if (orientationMode != 8) {
            if (!haveRef) {
                haveRef = true;
                ref = code;
            } else if (code != ref) {
                continue;
            }
        }
        const float bw = b->x2 - b->x1, bh = b->y2 - b->y1;
        // The result is a square on the longer side: a 40x60 box around (100, 100) becomes 70 to
        // 130 both ways. It is not clipped and may pass the image edge.
        const float half = (bw > bh ? bw : bh) * 0.5f;
        const float cx = (b->x1 + b->x2) * 0.5f, cy = (b->y1 + b->y2) * 0.5f;
        const i32 k = list->count;
        list->rects[k].left = pln::cvtF32ToI32(cx - half);
        list->rects[k].top = pln::cvtF32ToI32(cy - half);
        list->rects[k].right = pln::cvtF32ToI32(cx + half);
        list->rects[k].bottom = pln::cvtF32ToI32(cy + half);
        list->orientations[k] = code;
        list->scores[k] = b->score;
        list->count = k + 1;
    }
    *out = list;
    return 0;
}

// Holds the argument checks the rest of the pipeline depends on, such as readable planes and a
// size above zero to divide by. Orientation modes below 4 and scale modes other than 4 pass here
// but come back as 5 from fdDetectCore, with *out untouched.
i32 fdDetect(MemMgr mgr, FaceDetEngine* engine, u32 orientationMode, i32 scaleMode,
             PlaneImage* image, FaceList** out, FaceRegionList* inputRegions,
             FaceRegionList* exclusionRegions) {
    (void)mgr;
    if (!image || !engine || !out) return PLN_ERR_ARG;
    if (!formatPlanesOk(image)) return PLN_ERR_ARG;
    if (image->width < 48 || image->height < 48 || orientationMode > 8 || scaleMode < 1 ||
        scaleMode > 8)
        return PLN_ERR_ARG;
    if (!regionsOk(inputRegions) || !regionsOk(exclusionRegions)) return PLN_ERR_ARG;
    return fdDetectCore(engine, orientationMode, scaleMode, image, out, inputRegions,
                        exclusionRegions);
}
