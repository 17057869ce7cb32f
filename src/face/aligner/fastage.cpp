// The two landmark network stages: the initial 29-point shape on a wide crop,
// and the 226 points with a confidence on the upright fine patch.
#include <cmath>
#include <cstring>

#include "face/aligner/falign.h"
#include "numeric.h"
#include "vzbase.h"

namespace {

// Runs two networks on 64x64 grey patches and turns their outputs into landmarks by adding them to
// half of a stored mean shape. faInitialShape crops around the given rectangle, finds 29 points
// and from them sets the roll, the patch transform and a tighter rectangle. faceAlignFineStage
// expects the fine patch to be already cropped; it evens out extreme brightness, then yields 226
// patch-space points and a confidence. Both stages share netOut, so each run overwrites the
// previous output. faBindNets must have prepared the binding records before either stage runs.
const float kInputMean = 128.0f;
// Exactly 1/256; the network record takes this and the mean by address.
const float kInputNorm = 0.00390625f;

// Zero-fills the field first. A name must be shorter than TQ_NAME_LEN for the field to end in a
// zero.
void setName(char* dst, const char* name) {
    std::memset(dst, 0, TQ_NAME_LEN);
    std::strncpy(dst, name, TQ_NAME_LEN);
}

// The data type also picks the height: byte images are patches of 64 rows, float images are
// single-row outputs. The data pointer stays null until a stage sets it for its run.
void setImage(TQNETIMG* im, u32 type, const char* name, i32 w, i32 rowPitch, i32 planePitch) {
    im->iSize = 0;
    im->enDataType = type;
    setName(im->szImgName, name);
    im->iImgChnl = 1;
    im->iImgHgt = type == TQ_DATA_U8 ? FA_PATCH : 1;
    im->iImgWth = w;
    im->iRowPitch = rowPitch;
    im->iPlanePitch = planePitch;
    im->pvdImgData = nullptr;
}

#if defined(PLN_TEST_HOOKS)
FaNetModel gTestModels[2];
bool gTestModelsSet = false;
#endif

}  // namespace

#if defined(PLN_TEST_HOOKS)
void faSetNetModelsForTest(const FaNetModel* a, const FaNetModel* b) {
    // Both models are needed; passing null for either goes back to the stored networks. Only the
    // records are copied, so the arrays they point to must outlive their use.
    gTestModelsSet = a && b;
    if (gTestModelsSet) {
        gTestModels[0] = *a;
        gTestModels[1] = *b;
    }
}
#endif

PST_TQNNNETCL faCreateLandmarkNet(i32 which) {
    FaNetModel m = faStoredLandmarkNet(which);
#if defined(PLN_TEST_HOOKS)
    if (gTestModelsSet) m = gTestModels[which == FA_NET_B ? 1 : 0];
#endif
    if (!m.desc || !m.weights) return nullptr;
    TQSUPERNETINF rec;
    std::memset(&rec, 0, sizeof rec);
    rec.iSize = 416;
    rec.iInpImgNum = 1;
    rec.iModelProtoLen = m.descLen;
    rec.iModelParamLen = m.weightsLen;
    rec.pfModelProto = m.desc;
    rec.pvdModelParam = m.weights;
    TQINPIMGINF* in = &rec.astInpImgInf[0];
    setName(in->szImgName, "data");
    in->iMeanFlag = 1;
    in->iNormFlag = 1;
    in->enMeanNormMode = 0;
    in->enPixelFormat = 4;
    in->pfMean = &kInputMean;
    in->pfNorm = &kInputNorm;
    return tqSuperNetCreate(1, &rec);
}

void faBindNets(FaceAlignCtx* ctx) {
    TQNETINFERINF* a = &ctx->bindA;
    std::memset(a, 0, sizeof *a);
    a->iInpImgNum = 1;
    setImage(&a->astInpImg[0], TQ_DATA_U8, "data", FA_PATCH, FA_PATCH, FA_PATCH * FA_PATCH);
    a->iOutImgNum = 1;
    setImage(&a->astOutImg[0], TQ_DATA_F32, "fc58", 2 * FA_INIT_POINTS, 60, 60);
    TQNETINFERINF* b = &ctx->bindB;
    std::memset(b, 0, sizeof *b);
    b->iInpImgNum = 1;
    setImage(&b->astInpImg[0], TQ_DATA_U8, "data", FA_PATCH, FA_PATCH, FA_PATCH * FA_PATCH);
    b->iOutImgNum = 2;
    setImage(&b->astOutImg[0], TQ_DATA_F32, "fc452", FA_POINT_BUF, FA_POINT_BUF, FA_POINT_BUF);
    setImage(&b->astOutImg[1], TQ_DATA_F32, "ip2_cls_2", 2, 4, 4);
}

// Returns 2 for a null argument or an empty final box, or the crop's own error code. On success
// rect is replaced by the box around the 29 points, so the caller's rectangle does not survive.
i32 faInitialShape(MemMgr mgr, FaceAlignCtx* ctx, const CompactImage* image, FaceRect* rect, i32 o,
                   u32 trackMode) {
    (void)mgr;
    (void)trackMode;
    if (!ctx || !image || !rect) return 2;
    const double x = rect->x, y = rect->y, w = rect->width, h = rect->height;
    // Adds an eighth of the size on every side: x = 100 and width = 80 give x0 = 90 and bw = 100.
    const i32 x0 = pln::cvtF64ToI32(x - 0.125 * w), y0 = pln::cvtF64ToI32(y - 0.125 * h);
    const i32 bw = pln::cvtF64ToI32(1.25 * w), bh = pln::cvtF64ToI32(1.25 * h);
    float t[6];
    faScaleTranslate(t, x0, y0, bw, bh, FA_PATCH, FA_PATCH);
    static const float kTurn[5] = {0, 0, 4.712389f, 1.5707964f, 3.1415927f};
    if (o >= 2 && o <= 4) {
        float r[6];
        // Folding the quarter or half turn into t lets one transform both crop the face upright
        // and, below, carry its points back to the image.
        faRotationAbout(FA_PATCH, FA_PATCH, r, kTurn[o]);
        faComposeAffine(t, r, t, 6);
    }
    i32 rc = faAffineCrop(ctx->images[FA_IMG_INITIAL], image, t);
    if (rc != 0) return rc;

    float* out = ctx->netOut;
    std::memset(out, 0, FA_POINT_BUF * sizeof(float));
    ctx->bindA.astInpImg[0].pvdImgData = ctx->images[FA_IMG_INITIAL]->pixels;
    ctx->bindA.astOutImg[0].pvdImgData = out;
    // Not checked: a network that did not run leaves the zeroed output, so
    // the points below are the mean shape.
    (void)tqSuperNetForward(ctx->netA, 1, &ctx->bindA);

    float pts[2 * FA_INIT_POINTS];
    // A stored mean of 80 and an output of 1.5 give 41.5, in patch pixels.
    for (i32 i = 0; i < 2 * FA_INIT_POINTS; ++i)
        pts[i] = float(double(out[i]) + 0.5 * double(kFaMeanShapeA[i]));
    faApplyAffine(pts, pts, FA_INIT_POINTS, t);
    // Only the first 58 floats of each buffer are replaced; the rest keep their earlier values.
    for (i32 i = 0; i < 2 * FA_INIT_POINTS; ++i)
        ctx->patchPts[i] = ctx->resultPts[i] = ctx->imagePts[i] = pts[i];

    float roll = 0;
    faRollFromPoints2(pts, FA_INIT_POINTS, &roll);
    static const float kRollOffset[5] = {0, 0, 1.5707964f, -1.5707964f, -3.1415927f};
    // The roll was measured in the image and so includes the turn, which is taken out here: for
    // code 3, a measured 1.67 leaves about 0.1.
    if (o >= 2 && o <= 4) roll += kRollOffset[o];
    ctx->patchRoll = roll;
    faRotationAbout(FA_PATCH, FA_PATCH, ctx->transform, roll);

    i32 box[4];
    faPointsBox(pts, FA_INIT_POINTS, 0, 0, 0, box, 1.25f);
    rect->x = box[0];
    rect->y = box[1];
    rect->width = box[2];
    rect->height = box[3];
    for (i32& v : ctx->prevBox) v = 0;
    // By now the context already holds the new points, roll and transform, even when 2 is
    // returned.
    return (box[2] == 0 || box[3] == 0) ? 2 : 0;
}

// Samples every eighth pixel. A 64x64 patch gives 512 samples: 180 above 200 make it bright (2),
// 410 below 30 make it dark (1). The two shares add up to more than 1, so both cannot hold at
// once. Null or empty input counts as normal (0).
i32 faPatchBrightness(const u8* pixels, i32 count) {
    if (!pixels || count < 1) return 0;
    const i32 samples = (count - 1) / 8 + 1;
    i32 bright = 0, dark = 0;
    for (i32 i = 0; i < count; i += 8) {
        if (pixels[i] > 200) ++bright;
        if (pixels[i] < 30) ++dark;
    }
    if (double(float(bright) / float(samples)) > 0.35) return 2;
    if (double(float(dark) / float(samples)) > 0.8) return 1;
    return 0;
}

void faRemapBrightness(u8* pixels, i32 count, i32 cls) {
    if (!pixels || (cls != 1 && cls != 2)) return;
    u8 lut[256];
    for (i32 p = 0; p < 256; ++p) {
        double v;
        if (cls == 1) {
            // Lifts dark values strongly: 30 becomes about 110, while 255 ends near 216.
            const float q = float(255.0 * std::pow(double(p) / 255.0, 1.3));
            v = 39.0 * std::log(double(q + 1.0f));
        } else {
            // Pushes mid greys down, 100 to about 16, but passes 255 from p = 195 on; the cap
            // below keeps those entries from wrapping in a byte.
            v = std::exp(double(p) / 35.0) - 1.0;
        }
        lut[p] = u8(pln::cvtF32ToI32(float(std::fmin(v, 255.0))));
    }
    for (i32 i = 0; i < count; ++i) pixels[i] = lut[pixels[i]];
}

// Softmax share of the second class; equal scores give 0.5, and 0 against 1 gives about 0.73.
// Subtracting the larger score keeps both exponentials at 1 or below, so large scores cannot
// overflow.
float faConfidence(float s0, float s1) {
    const float m = s0 <= s1 ? s1 : s0;
    const float e0 = float(std::exp(double(s0 - m)));
    const float e1 = float(std::exp(double(s1 - m)));
    return e1 / (e0 + e1);
}

i32 faceAlignFineStage(FaceAlignCtx* ctx) {
    if (!ctx) return FA_ERR_NOMEM;
    u8* patch = ctx->images[FA_IMG_FINE]->pixels;
    // The remap is done in place, so the fine image keeps the altered pixels afterwards.
    faRemapBrightness(patch, FA_PATCH * FA_PATCH, faPatchBrightness(patch, FA_PATCH * FA_PATCH));
    float* out = ctx->netOut;
    float scores[4] = {0, 0, 0, 0};
    std::memset(out, 0, FA_POINT_BUF * sizeof(float));
    ctx->bindB.astInpImg[0].pvdImgData = patch;
    ctx->bindB.astOutImg[0].pvdImgData = out;
    ctx->bindB.astOutImg[1].pvdImgData = scores;
    // Not checked: a network that did not run leaves the zeroed outputs (the
    // mean shape, even scores) and the verdict is taken on those.
    (void)tqSuperNetForward(ctx->netB, 1, &ctx->bindB);
    // scores is a local array, so its address must not stay in the context's binding record.
    ctx->bindB.astOutImg[1].pvdImgData = nullptr;
    ctx->confidence = faConfidence(scores[0], scores[1]);
    // In mode 0 a confidence of 0.35 yields the bare mean shape; the other modes add the network's
    // offsets at any confidence.
    const bool meanOnly = ctx->trackMode == 0 && ctx->confidence < 0.4f;
    for (i32 i = 0; i < FA_POINT_BUF; ++i) {
        float v = 0.5f * kFaMeanShapeB[i];
        if (!meanOnly) v += out[i];
        ctx->patchPts[i] = v;
    }
    ctx->reserved[0] = 0;
    return 0;
}
