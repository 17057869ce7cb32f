// The aligner engine: ten face contexts with their networks, the process
// call and the road of one face.
#include <cstring>

#include "face/aligner/falign.h"
#include "vzbase.h"

namespace {

// Owns the face contexts and takes a face from its rect to landmark points, angles and boxes.
// faceAlignCreate builds the handle; faceAlignProcess clears the results, then runs the faces in
// turn on the first context or hands them to faProcessTracked. faceAlignOneFace leaves its points,
// angles and history in the context, and faFillResult copies them out. History and the previous
// box stay in the context between calls, so one context can't serve two faces at once.
const i32 kImageSides[FA_WORK_IMAGES] = {64, 64, 64, 64, 128, 100, 64, 128};
const i64 kPointBlockBytes = i64(FA_POINT_SLOTS) * FA_POINT_BUF * 4;  // 27,120

void carvePoints(FaceAlignCtx* c) {
    float* b = c->pointBlock;
    float** one[] = {&c->imagePts,   &c->patchPts,   &c->derolledPts, &c->history[0],
                     &c->history[1], &c->history[2], &c->subset[0],   &c->subset[1],
                     &c->scratch[0], &c->scratch[1], &c->scratch[2],  &c->scratch[3],
                     &c->scratch[4]};
    // Thirteen arrays take one slot each and netOut the two after them, so FA_POINT_SLOTS must
    // cover 15. An array added here needs one more slot.
    for (float** p : one) {
        *p = b;
        b += FA_POINT_BUF;
    }
    c->netOut = b;  // two slots
}

}  // namespace

i32 faFoldOrientation(i32 code) {
    // Codes 1 to 12 fold to the four turns that faceAlignOneFace works with: 7 becomes 2, 10
    // becomes 3. Anything outside that range counts as 1, no turn.
    static const i32 kFold[13] = {1, 1, 2, 3, 4, 1, 2, 2, 4, 4, 3, 3, 1};
    return (code >= 1 && code <= 12) ? kFold[code] : 1;
}

FaceAlignCtx* faceAlignCtxCreate(MemMgr mgr) {
    FaceAlignCtx* c = static_cast<FaceAlignCtx*>(VzMemAlloc(mgr, sizeof(FaceAlignCtx)));
    if (!c) return nullptr;
    // Zeroing first lets faceAlignCtxFree run on a half-built context, since it skips pointers
    // that are still null.
    VzMemSet(c, 0, sizeof(FaceAlignCtx));
    c->patchSize = FA_PATCH;
    c->pointCount = FA_POINTS;
    for (i32 i = 0; i < FA_WORK_IMAGES; ++i) {
        c->images[i] = faImageCreate(mgr, kImageSides[i], kImageSides[i], 0);
        if (!c->images[i]) {
            faceAlignCtxFree(mgr, &c);
            return nullptr;
        }
    }
    c->pointBlock = static_cast<float*>(VzMemAlloc(mgr, kPointBlockBytes));
    c->transform = static_cast<float*>(VzMemAlloc(mgr, 6 * sizeof(float)));
    if (!c->pointBlock || !c->transform) {
        faceAlignCtxFree(mgr, &c);
        return nullptr;
    }
    VzMemSet(c->pointBlock, 0, kPointBlockBytes);
    faRotationAbout(FA_PATCH, FA_PATCH, c->transform, 0.0f);
    carvePoints(c);
    c->poseVectors = kFaPoseVectors;
    return c;
}

void faceAlignCtxFree(MemMgr mgr, FaceAlignCtx** ctx) {
    if (!ctx || !*ctx) return;
    FaceAlignCtx* c = *ctx;
    if (c->netA) tqSuperNetRelease(1, c->netA);
    if (c->netB) tqSuperNetRelease(1, c->netB);
    for (WorkImage*& im : c->images) faImageFree(mgr, &im);
    // The carved point arrays lie inside pointBlock and poseVectors points to a shared table, so
    // none of them is freed on its own.
    if (c->pointBlock) VzMemFree(mgr, c->pointBlock);
    if (c->transform) VzMemFree(mgr, c->transform);
    VzMemFree(mgr, c);
    *ctx = nullptr;
}

i32 faceAlignCreate(MemMgr mgr, FaceAlignHandle** out, i32 unused) {
    (void)unused;
    if (!out) return FA_ERR_CREATE;
    FaceAlignHandle* h = static_cast<FaceAlignHandle*>(VzMemAlloc(mgr, sizeof(FaceAlignHandle)));
    if (!h) return FA_ERR_CREATE;
    VzMemSet(h, 0, sizeof(FaceAlignHandle));
    bool ok = false;
    h->ctx = static_cast<FaceAlignCtx**>(VzMemAlloc(mgr, FA_CONTEXTS * sizeof(void*)));
    if (h->ctx) {
        VzMemSet(h->ctx, 0, FA_CONTEXTS * sizeof(void*));
        h->pool = tpCreate(mgr, FA_CONTEXTS);
        ok = h->pool != nullptr;
    }
    for (i32 i = 0; ok && i < FA_CONTEXTS; ++i) {
        FaceAlignCtx* c = faceAlignCtxCreate(mgr);
        if (!c) {
            ok = false;
            break;
        }
        // Stored in the handle at once, so that if a later context fails, faceAlignRelease still
        // finds this one.
        h->ctx[i] = c;
        c->netA = faCreateLandmarkNet(FA_NET_A);
        c->netB = faCreateLandmarkNet(FA_NET_B);
        faBindNets(c);
    }
    if (!ok) {
        faceAlignRelease(mgr, &h);
        return FA_ERR_CREATE;
    }
    *out = h;
    return 0;
}

void faceAlignRelease(MemMgr mgr, FaceAlignHandle** handle) {
    if (!handle || !*handle) return;
    FaceAlignHandle* h = *handle;
    if (h->ctx)
        for (i32 i = 0; i < FA_CONTEXTS; ++i) faceAlignCtxFree(mgr, &h->ctx[i]);
    if (h->pool) tpDestroy(h->pool);
    if (h->ctx) VzMemFree(mgr, h->ctx);
    VzMemFree(mgr, h);
    *handle = nullptr;
}

// Copies what the context holds whatever the status, so readers should look at status first. Both
// boxes are worked out here from resultPts, not taken from the crop box.
void faFillResult(const FaceAlignCtx* ctx, i32 status, FaceAlignResult* r) {
    if (!ctx || !r) return;
    std::memcpy(r->pointWords, ctx->pointWords, sizeof r->pointWords);
    std::memcpy(r->points, ctx->resultPts, sizeof r->points);
    r->roll = ctx->rollDeg;
    r->yaw = ctx->yaw;
    r->pitch = ctx->pitch;
    faLandmarkBox(ctx->resultPts, r->box);
    faRotatedBox(ctx->resultPts, ctx->imageWidth, ctx->imageHeight, r->corners, ctx->rollDeg);
    r->status = status;
    r->reserved[0] = ctx->reserved[0];
    r->reserved[1] = ctx->reserved[1];
}

namespace {

void clearResult(FaceAlignResult* r) {
    // The caller's value in this field survives the clearing; FA_NO_RESULT marks entries that no
    // face fills later.
    const u32 keep = r->untouched;
    std::memset(r, 0, sizeof *r);
    r->untouched = keep;
    r->status = FA_NO_RESULT;
}

i32 processIndependent(MemMgr mgr, FaceAlignHandle* h, CompactImage* image, FaceRectList* faces,
                       FaceAlignResult* out) {
    const i32 count = faces->count > FA_CONTEXTS ? FA_CONTEXTS : faces->count;
    if (count < 1) return 0;
    if (!faces->rects || !faces->orientations) return 2;
    bool anyKept = false;
    i32 last = FA_NO_RESULT;
    FaceAlignCtx* c = h->ctx[0];
    if (!c) return 2;
    for (i32 i = 0; i < count; ++i) {
        const FaceRect r = faces->rects[i];
        // A rect under 5 pixels on a side ends the whole call. Entries filled before it stay, and
        // later ones keep the cleared state.
        if (r.width < 5 || r.height < 5) return 2;
        last = faceAlignOneFace(mgr, c, image, r, faces->orientations[i], 0);
        faFillResult(c, last, &out[i]);
        anyKept = anyKept || last == 0;
    }
    // One kept face is enough for 0; otherwise the status of the last face is returned.
    return anyKept ? 0 : last;
}

}  // namespace

i32 faceAlignProcess(MemMgr mgr, FaceAlignHandle* h, CompactImage* image, FaceRectList* faces,
                     u32 trackMode, u32 layoutArg, FaceAlignResult out[FA_CONTEXTS]) {
    if (!h || !h->ctx || !faces || !out) return 2;
    if (layoutArg > 4) return 2;
    for (i32 i = 0; i < FA_CONTEXTS; ++i)
        if (!h->ctx[i]) return 2;
    for (i32 i = 0; i < FA_CONTEXTS; ++i) h->ctx[i]->layoutArg = layoutArg;
    // Every entry is cleared, so out needs room for FA_CONTEXTS results even when there is a
    // single face.
    for (i32 i = 0; i < FA_CONTEXTS; ++i) clearResult(&out[i]);
    if (trackMode == 0 || trackMode > 2) return processIndependent(mgr, h, image, faces, out);
    return faProcessTracked(mgr, h, image, faces, i32(trackMode), out);
}

namespace {

void copyPoints(float* dst, const float* src) {
    std::memcpy(dst, src, FA_POINT_BUF * sizeof(float));
}

}  // namespace

i32 faceAlignOneFace(MemMgr mgr, FaceAlignCtx* ctx, CompactImage* image, FaceRect rect,
                     i32 orientation, u32 trackMode) {
    if (!ctx) return FA_ERR_NOMEM;
    if (!image) return FA_ERR_IMAGE;
    const i32 mode = trackMode > 2 ? 0 : i32(trackMode);
    ctx->trackMode = mode;
    // Mode 2 ignores the caller's orientation and, further down, uses the rect as given, with
    // neither a tracked box nor an initial shape.
    const i32 o = mode == 2 ? 1 : faFoldOrientation(orientation);
    ctx->orientation = o;
    ctx->imageWidth = image->width;
    ctx->imageHeight = image->height;
    // Cleared before the format check, so an early return from there on leaves zeros for
    // faFillResult instead of the previous face's points.
    std::memset(ctx->resultPts, 0, sizeof ctx->resultPts);
    std::memset(ctx->pointWords, 0, sizeof ctx->pointWords);
    if (!faFormatSupported(image->format) || !image->data) return FA_ERR_IMAGE;

    i32 rc = 0;
    if (mode == 1 && ctx->tracking) {
        faTrackedBox(ctx, image, &rect, o, mode);
        const i32 prev = ctx->prevBox[2];
        if (prev > 0) {
            // A box that more than doubles or falls below half the previous width is rejected:
            // with prev = 100, a width of 210 gives 2.1 and the previous box is used.
            const float ratio = float(rect.width) / float(prev);
            if (ratio > 2.0f || ratio < 0.5f)
                rect = FaceRect{ctx->prevBox[0], ctx->prevBox[1], ctx->prevBox[2], ctx->prevBox[3]};
        }
    } else if (mode != 2) {
        rc = faInitialShape(mgr, ctx, image, &rect, o, u32(mode));
        if (rc != 0) return rc;
    }

    rc = faFaceBoxToTransform(ctx, image, rect.x, rect.y, rect.width, rect.height, ctx->box,
                              &ctx->patchScale);
    if (rc != 0) return rc;
    const i32 small = image->width < image->height ? image->width : image->height;
    ctx->relSide = small > 0 ? float(ctx->box[2]) / float(small) : 0.0f;
    if (o != 1) {
        // The turn can't be done in place, so the result is copied back to make FA_IMG_FINE the
        // turned patch.
        faImageRotate(ctx->images[FA_IMG_ROTATE], ctx->images[FA_IMG_FINE], o);
        std::memcpy(ctx->images[FA_IMG_FINE]->pixels, ctx->images[FA_IMG_ROTATE]->pixels,
                    FA_PATCH * FA_PATCH);
    }
    rc = faceAlignFineStage(ctx);
    if (rc != 0) return rc;

    faStabilize(ctx->patchPts);
    faPointsToImage(ctx, o, mode);
    faRollUpdate(ctx, mode, o);

    ctx->valid = 1;
    copyPoints(ctx->resultPts, ctx->imagePts);
    // History shifts from the oldest end; the opposite order would copy the new points into all
    // three slots.
    copyPoints(ctx->history[2], ctx->history[1]);
    copyPoints(ctx->history[1], ctx->history[0]);
    copyPoints(ctx->history[0], ctx->resultPts);
    ctx->prevRollDeg = ctx->rollDeg;
    ctx->prevYaw = ctx->yaw;
    ctx->prevPitch = ctx->pitch;
    if (mode == 1) {
        for (int k = 0; k < 4; ++k) ctx->prevBox[k] = ctx->box[k];
    }
    return ctx->failCount > 0 ? FA_NO_RESULT : 0;
}
