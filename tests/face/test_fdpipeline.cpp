// The detector end to end with small networks whose weights the tests set:
// a detector that answers fixed rows and a verifier that accepts, rejects or
// matches a template; and the stored networks on real frames.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "face/detector/fdetect.h"
#include "face/face.h"
#include "face/face_photo.h"
#include "face/face_test_util.h"
#include "tqnn/tq_model_compiler.h"
#include "vzbase.h"

namespace {

using facetest::Img;
using facetest::makeImage;

// One row of the fake detector's output, its fields in the order detectorNet writes them. The
// label is a float so that tests can feed fractions and NAN.
struct Row {
    float label, score, x1, y1, x2, y2;  // coordinates as fractions of the tensor
};

// Appends four bytes, lowest first: 1200 (0x4B0) becomes B0 04 00 00. The cast to u32 makes the
// shifts of a negative value plain bit moves.
void putI32(std::vector<u8>& b, i32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(u32(v) >> (8 * i)));
}
// Writes the float's bit pattern, not its rounded value. memcpy reads those bits without breaking
// the aliasing rules.
void putF32(std::vector<u8>& b, float f) {
    u32 v;
    std::memcpy(&v, &f, 4);
    putI32(b, i32(v));
}

// A fully connected section: flag, weights, biases.
void fcSection(std::vector<u8>& b, const std::vector<float>& w, const std::vector<float>& bias) {
    putI32(b, 0);
    // The length here and the one before the biases count floats, not bytes.
    putI32(b, i32(w.size()));
    for (float v : w) putF32(b, v);
    putI32(b, i32(bias.size()));
    for (float v : bias) putF32(b, v);
}

// Owns the storage that testDetCfg and testClsCfg hand out as raw pointers, so it must stay alive
// and unmoved while a facade is being created from it.
struct Net {
    std::vector<float> desc;
    std::vector<u8> blob;
};

// 3 x 192 x 192 -> global mean -> rows from the biases of a zero-weight FC.
Net detectorNet(const std::vector<Row>& rows) {
    // With all FC weights zero the output is the bias vector whatever the image holds, so the 1200
    // biases are the 200 rows of 6 that the detector reports.
    tqc::Model m = tqc::compile(
        "input data 1@3x192x192\n"
        "pool in=1@3x192x192 out=2@3 iGlobalPool=1 enPoolMethod=1 enPadType=1\n"
        "fc in=2@3 out=3@1200 iBiasTerm=1\n"
        "reshape in=3@1200 out=4@1x200x6\n"
        "output detection_out 4\n");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function must return a Net.
    EXPECT_EQ(m.err, "");
    std::vector<float> bias(1200, 0.0f);
    // Rows past 200 are dropped. Unused rows stay zero, and their score of 0 is below the 0.3
    // limit, so they vanish even when a label offset lifts their label from 0 to 1.
    for (size_t i = 0; i < rows.size() && i < 200; ++i) {
        const Row& r = rows[i];
        const float v[6] = {r.label, r.score, r.x1, r.y1, r.x2, r.y2};
        for (int k = 0; k < 6; ++k) bias[i * 6 + k] = v[k];
    }
    Net n;
    n.desc = m.desc;
    // One weight for each pair of the 3 channel means and the 1200 outputs. The count has to match
    // the fc line of the description.
    fcSection(n.blob, std::vector<float>(3 * 1200, 0.0f), bias);
    return n;
}

// 1 x 64 x 64 -> FC to two scores (row 0 zero, row 1 the given weights) -> softmax.
Net verifierNet(const std::vector<float>& w1, float b0, float b1) {
    // Score 0 is the constant b0; score 1 is b1 plus the dot product of w1 with the 4096 inputs.
    // Softmax keeps their order, so the verdict depends on which of the two is larger.
    tqc::Model m = tqc::compile(
        "input data 1@1x64x64\n"
        "fc in=1@1x64x64 out=2@2 iBiasTerm=1\n"
        "softmax in=2@2 out=2@2 iAxis=256\n"
        "output prob 2\n");
    EXPECT_EQ(m.err, "");
    // Weights are stored output by output, so row 1 begins at index 4096. An empty w1 leaves it
    // zero and the verdict then rests on the biases alone.
    std::vector<float> w(2 * 4096, 0.0f);
    for (size_t i = 0; i < 4096 && i < w1.size(); ++i) w[4096 + i] = w1[i];
    Net n;
    n.desc = m.desc;
    fcSection(n.blob, w, {b0, b1});
    return n;
}

// Globals because the config callbacks ignore their context argument. Each Facade constructor
// overwrites them, so facades must be built one after another, not from several threads.
Net g_det, g_cls;
// Read by testDetCfg during facade creation. A test has to set it before it constructs the Facade;
// a later change does not reach the config already filled in.
u32 g_labelOffset = 0;
// The library's own settings, fetched anew by each Facade. The test callbacks start from these
// copies, so thresholds and other fields keep their real values.
FaceModelConfig g_realDet, g_realCls;

// Copies the real config first and then replaces the model. In the opposite order the copy would
// wipe out the test pointers.
i32 testDetCfg(FaceModelConfig* cfg, i32, void*) {
    *cfg = g_realDet;
    cfg->modelDesc = g_det.desc.data();
    // The description length counts floats, while the weights length below counts bytes, since the
    // blob is a byte vector.
    cfg->modelDescLen = u32(g_det.desc.size());
    cfg->modelWeights = g_det.blob.data();
    cfg->modelWeightsLen = u32(g_det.blob.size());
    cfg->labelOffset = g_labelOffset;
    return 0;
}

// Same scheme for the verifier, except that the library's label offset is left as it is.
i32 testClsCfg(FaceModelConfig* cfg, i32, void*) {
    *cfg = g_realCls;
    cfg->modelDesc = g_cls.desc.data();
    cfg->modelDescLen = u32(g_cls.desc.size());
    cfg->modelWeights = g_cls.blob.data();
    cfg->modelWeightsLen = u32(g_cls.blob.size());
    return 0;
}

// A facade over the test networks on its own pool.
struct Facade {
    // Backing memory of the pool. As a member it is released after the destructor body, so it
    // outlives both the facade and the pool built on it.
    std::vector<u8> mem;
    LockedPool* pool;
    FaceEngineFacadeRec* f = nullptr;
    Facade(const std::vector<Row>& rows, Net cls, u32 maxFaces = 8)
        : mem(FACE_FACADE_BLOCK + (1 << 16)) {
        pool = poolCreate(mem.data(), mem.size());
        // Both networks must be in the globals before faceDetFacadeCreate, since the callbacks
        // take their pointers from there.
        g_det = detectorNet(rows);
        g_cls = std::move(cls);
        // The hooks are cleared before the library's configs are read, so the copies in g_realDet
        // and g_realCls are not taken through a test callback.
        fdSetModelCfgForTest(nullptr, nullptr);
        std::memset(&g_realDet, 0, sizeof(g_realDet));
        std::memset(&g_realCls, 0, sizeof(g_realCls));
        fdGetDetModelCfg(&g_realDet, 0, nullptr);
        fdGetClsModelCfg(&g_realCls, 0, nullptr);
        fdSetModelCfgForTest(testDetCfg, testClsCfg);
        f = faceDetFacadeCreate(pool, 18, maxFaces);
        // Hooks are removed right after creation, so a later test that calls faceDetFacadeCreate
        // directly gets the stored networks.
        fdSetModelCfgForTest(nullptr, nullptr);
    }
    // The order matters: the facade goes first, then the live count must be 0 to show that it gave
    // everything back, and the pool goes last because the count is read through it.
    ~Facade() {
        faceDetFacadeDestroy(&f);
        EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
        poolDestroy(pool);
    }
};

// Scores 0 and 1 become about 0.27 and 0.73 after softmax, so class 1, the face, wins for every
// crop. rejectAll swaps the two biases.
Net acceptAll() { return verifierNet({}, 0.0f, 1.0f); }
Net rejectAll() { return verifierNet({}, 1.0f, 0.0f); }

// A pattern that varies along both axes and wraps at 256: pixel (10, 20) is 70 + 260 = 330, stored
// as 74.
Img greyImage(i32 w, i32 h) {
    return makeImage(0x701, w, h, [](i32 x, i32 y, u8* c) { c[0] = u8((x * 7 + y * 13) & 0xFF); });
}

// Rows at pixel boxes of a square 192 x 192 image (tensor coordinates equal
// image coordinates).
Row px(float label, float score, float x1, float y1, float x2, float y2) {
    // Divides by the tensor side, so 48 becomes 0.25. Nothing is clamped: negative, reversed and
    // NAN coordinates pass through for the edge cases.
    return Row{label, score, x1 / 192, y1 / 192, x2 / 192, y2 / 192};
}

// Intersection over union of two rectangles.
double overlap(const IRect& a, const IRect& b) {
    // Without the clamp at 0, boxes apart on both axes would multiply two negative lengths into a
    // positive intersection.
    const double iw = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const double ih = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    const double u = double(a.right - a.left) * (a.bottom - a.top) +
                     double(b.right - b.left) * (b.bottom - b.top) - iw * ih;
    // Plain IoU, stricter than fdOverlap: 10 x 10 boxes shifted by 5 give 50/150 here, where
    // fdOverlap gives 0.5. An empty union counts as 0.
    return u > 0 ? iw * ih / u : 0.0;
}

// Equal within a pixel: row coordinates pass through float fractions.
bool sameRect(const IRect& a, const IRect& b) {
    // Each edge is compared on its own, so a width or height may differ by 2 and still pass.
    return std::abs(a.left - b.left) <= 1 && std::abs(a.top - b.top) <= 1 &&
           std::abs(a.right - b.right) <= 1 && std::abs(a.bottom - b.bottom) <= 1;
}

// Runs the detector network alone. No input is prepared, which is fine because the output does not
// depend on it.
TEST(FdPipeline, RowDecoding) {
    // The third row scores exactly 0.3 and must be kept: the limit is inclusive.
    const std::vector<Row> rows = {{1.0f, 0.9f, 0.1f, 0.1f, 0.2f, 0.3f},
                                   {0.9f, 0.8f, 0.3f, 0.3f, 0.4f, 0.4f},
                                   {4.0f, 0.3f, 0.5f, 0.5f, 0.6f, 0.6f},
                                   {2.0f, 0.2999f, 0.7f, 0.7f, 0.8f, 0.8f}};
    // With offset 1 the labels 1, 0.9 and 4 become 2, 1 and 5. The 0.9 row survives because the
    // background test looks at the label after the offset is added.
    for (u32 offset : {0u, 1u}) {
        g_labelOffset = offset;
        Facade fc(rows, acceptAll());
        // Reset before the first assertion, so that a failure that leaves the test early cannot
        // carry the offset into later tests.
        g_labelOffset = 0;
        ASSERT_NE(fc.f, nullptr);
        FaceDetSlot* s = fc.f->detector->detSlot;
        ASSERT_EQ(fdDetModelRun(nullptr, s), 0);
        std::vector<i32> labels;
        for (i32 i = 0; i < s->rowCount; ++i) labels.push_back(s->rows[i].label);
        // Label 0.9 truncates to the background; 0.2999 is below 0.3.
        EXPECT_EQ(labels, offset ? std::vector<i32>({2, 1, 5}) : std::vector<i32>({1, 4}));
        // Decoded rows are in tensor pixels, not fractions: 0.1 becomes 19.2 and 0.3 becomes 57.6.
        EXPECT_FLOAT_EQ(s->rows[0].x1, 0.1f * 192);
        EXPECT_FLOAT_EQ(s->rows[0].y2, 0.3f * 192);
    }
}

// TIE gives both classes a bias of 1, so softmax yields 0.5 each and the crop is rejected.
enum Verdict { ACCEPT, REJECT, TIE };

// want lists the faces in reported order and wantCodes runs parallel to it. Empty exclusions are
// passed to the facade as a null list.
struct PipeCase {
    const char* what;
    std::vector<Row> rows;
    u32 maxFaces;
    u32 orientationMode;
    Verdict verdict;
    std::vector<IRect> exclusions;
    std::vector<IRect> want;
    std::vector<i32> wantCodes;
};

TEST(FdPipeline, KnownBoxesScoresAndVerdicts) {
    // In the first case the 40 x 60 box has its centre at (50, 70) and grows to side 60: 20 to 80
    // by 40 to 100. In mode 5 the first accepted face sets the orientation, and larger boxes come
    // first: the 60 x 60 box of label 3 (code 4) displaces the 30 x 30 one of label 1, although
    // that one scores higher.
    const PipeCase cases[] = {
        {"one face, square about the centre",
         {px(1, 0.9f, 30, 40, 70, 100)},
         8,
         5,
         ACCEPT,
         {},
         {{20, 40, 80, 100}},
         {1}},
        {"two apart: the second pass orders by area",
         {px(1, 0.9f, 10, 10, 40, 40), px(1, 0.8f, 100, 100, 160, 160)},
         8,
         5,
         ACCEPT,
         {},
         {{100, 100, 160, 160}, {10, 10, 40, 40}},
         {1, 1}},
        {"overlap: the lower score goes",
         {px(1, 0.9f, 10, 10, 50, 50), px(1, 0.95f, 12, 12, 52, 52)},
         8,
         5,
         ACCEPT,
         {},
         {{12, 12, 52, 52}},
         {1}},
        {"only the first N rows are considered",
         {px(1, 0.9f, 10, 10, 50, 50), px(1, 0.8f, 12, 12, 52, 52),
          px(1, 0.7f, 100, 100, 140, 140)},
         2,
         5,
         ACCEPT,
         {},
         {{10, 10, 50, 50}},
         {1}},
        {"count clamped to the list",
         {px(1, 0.9f, 0, 0, 20, 20), px(1, 0.8f, 30, 30, 50, 50), px(1, 0.7f, 60, 60, 80, 80),
          px(1, 0.6f, 90, 90, 110, 110)},
         3,
         8,
         ACCEPT,
         {},
         {{60, 60, 80, 80}, {0, 0, 20, 20}, {30, 30, 50, 50}},
         {1, 1, 1}},
        {"another orientation is left out",
         {px(1, 0.9f, 10, 10, 40, 40), px(3, 0.8f, 100, 100, 160, 160)},
         8,
         5,
         ACCEPT,
         {},
         {{100, 100, 160, 160}},
         {4}},
        {"mode 8 reports every orientation",
         {px(3, 0.9f, 10, 10, 40, 40), px(1, 0.8f, 100, 100, 160, 160),
          px(4, 0.7f, 100, 10, 140, 50)},
         8,
         8,
         ACCEPT,
         {},
         {{100, 100, 160, 160}, {100, 10, 140, 50}, {10, 10, 40, 40}},
         {1, 3, 4}},
        {"rejected by the verifier", {px(1, 0.9f, 10, 10, 40, 40)}, 8, 5, REJECT, {}, {}, {}},
        {"equal verifier scores: the first class wins",
         {px(1, 0.9f, 10, 10, 40, 40)},
         8,
         5,
         TIE,
         {},
         {},
         {}},
        {"excluded region",
         {px(1, 0.9f, 10, 10, 40, 40), px(2, 0.8f, 100, 100, 160, 160)},
         8,
         5,
         ACCEPT,
         {{5, 5, 45, 45}},
         {{100, 100, 160, 160}},
         {2}},
        {"boxes of no size or turned over are skipped",
         {px(1, 0.9f, 50, 50, 50, 50), px(1, 0.9f, 80, 80, 60, 100), px(1, 0.9f, 80, 80, 100, 60),
          px(1, 0.8f, 120, 120, 150, 150)},
         8,
         5,
         ACCEPT,
         {},
         {{120, 120, 150, 150}},
         {1}},
        {"a face past the border is not clamped",
         {px(1, 0.9f, -10, 170, 20, 200)},
         8,
         5,
         ACCEPT,
         {},
         {{-10, 170, 20, 200}},
         {1}},
        {"rows that are not numbers or reach infinity",
         {px(NAN, 0.9f, 10, 10, 40, 40), Row{1, 0.9f, -INFINITY, 0.1f, 0.2f, 0.3f},
          Row{1, 0.9f, NAN, 0.1f, 0.2f, 0.3f}, px(1, 0.8f, 100, 100, 140, 140),
          Row{1, NAN, 0, 0, 1, 1}},
         8,
         5,
         ACCEPT,
         {},
         {{100, 100, 140, 140}},
         {1}},
        {"label outside 1-4 is upright",
         {px(7, 0.9f, 10, 10, 40, 40)},
         8,
         5,
         ACCEPT,
         {},
         {{10, 10, 40, 40}},
         {1}},
    };
    Img im = greyImage(192, 192);
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new facade for each case, because the rows, the verdict and the list capacity are all
        // fixed at creation.
        Facade fc(c.rows,
                  c.verdict == ACCEPT   ? acceptAll()
                  : c.verdict == REJECT ? rejectAll()
                                        : verifierNet({}, 1, 1),
                  c.maxFaces);
        ASSERT_NE(fc.f, nullptr);
        // A copy, since the case is const and the region list takes a pointer to writable
        // rectangles.
        std::vector<IRect> ex = c.exclusions;
        FaceRegionList exl = {i32(ex.size()), ex.data()};
        FaceList* out = nullptr;
        ASSERT_EQ(faceDetFacadeProcess(fc.f, &im.im, &out, c.orientationMode, 4, nullptr,
                                       ex.empty() ? nullptr : &exl),
                  0);
        ASSERT_NE(out, nullptr);
        // Fatal, because the loop below indexes want and wantCodes by the reported count.
        ASSERT_EQ(out->count, i32(c.want.size()));
        for (i32 i = 0; i < out->count; ++i) {
            EXPECT_TRUE(sameRect(out->rects[i], c.want[i]))
                << i << ": " << out->rects[i].left << " " << out->rects[i].top << " "
                << out->rects[i].right << " " << out->rects[i].bottom;
            EXPECT_EQ(out->orientations[i], c.wantCodes[i]) << i;
            EXPECT_EQ(out->angles[i], 0);
            EXPECT_GT(out->scores[i], 0.0f);
        }
        // Slots past the count, up to the capacity, must hold orientation 0, so no code shows up
        // beyond the reported faces.
        for (u32 i = u32(out->count); i < c.maxFaces; ++i) EXPECT_EQ(out->orientations[i], 0);
    }
}

// A face the verifier rejects sets no reference orientation: the next one,
// turned otherwise, is reported. The verifier accepts a crop by its mean.
TEST(FdPipeline, RejectedFaceSetsNoReference) {
    Img im = makeImage(0x701, 192, 192, [](i32 x, i32 y, u8* c) {
        // The larger box covers a uniform 50, which the contrast stretch turns into 127.5, or
        // about -0.004 once normalised as (v - 128) / 128. The single 0 at (100, 100) keeps the
        // second crop from being uniform, so its 200s stretch to 255, about 0.99.
        c[0] = u8(x >= 100 && y >= 100 ? (x == 100 && y == 100 ? 0 : 200) : 50);
    });
    // Weights of 1/4096 make score 1 the mean of the normalised crop, compared with a constant 0:
    // negative is rejected, positive accepted. The rejected box has the larger area, 3600 against
    // 1600, so it is examined first.
    Facade fc({px(3, 0.9f, 10, 10, 70, 70), px(1, 0.8f, 100, 100, 140, 140)},
              verifierNet(std::vector<float>(4096, 1.0f / 4096), 0.0f, 0.0f));
    FaceList* out = nullptr;
    ASSERT_EQ(faceDetFacadeProcess(fc.f, &im.im, &out, 5, 4, nullptr, nullptr), 0);
    ASSERT_EQ(out->count, 1);
    EXPECT_EQ(out->orientations[0], 1);
    EXPECT_TRUE(sameRect(out->rects[0], IRect{100, 100, 140, 140}));
}

// A wide image fitted with centring has an empty band above and below it:
// boxes there are not faces; boxes over the image map back to it.
TEST(FdPipeline, PaddedBandAndRegions) {
    Img im = greyImage(384, 192);  // fitted box (0, -96, 384, 288), scale 2
    {
        // Image y is 2 * y - 96. The first box lands at -86 to -16 and the third at 224 to 284,
        // both outside the 192 rows. The second maps to x 200 to 260 and y 104 to 164.
        Facade fc({px(1, 0.9f, 10, 5, 40, 40), px(1, 0.8f, 100, 100, 130, 130),
                   px(1, 0.7f, 10, 160, 40, 190)},
                  acceptAll());
        FaceList* out = nullptr;
        ASSERT_EQ(faceDetFacadeProcess(fc.f, &im.im, &out, 5, 4, nullptr, nullptr), 0);
        ASSERT_EQ(out->count, 1);
        EXPECT_TRUE(sameRect(out->rects[0], IRect{200, 104, 260, 164}));
    }
    {
        // Two input regions: each maps the rows back into its own place.
        Facade fc({px(1, 0.9f, 48, 48, 144, 144)}, acceptAll());
        // Each region is 96 pixels wide, half the tensor, so 48 to 144 becomes 24 to 72 inside it.
        // The second region adds its corner (200, 50), giving 224, 74, 272, 122.
        std::vector<IRect> regs = {{0, 0, 96, 96}, {200, 50, 296, 146}};
        FaceRegionList in = {2, regs.data()};
        FaceList* out = nullptr;
        ASSERT_EQ(faceDetFacadeProcess(fc.f, &im.im, &out, 8, 4, &in, nullptr), 0);
        ASSERT_EQ(out->count, 2);
        EXPECT_TRUE(sameRect(out->rects[0], IRect{24, 24, 72, 72}));
        EXPECT_TRUE(sameRect(out->rects[1], IRect{224, 74, 272, 122}));
    }
}

// The library's own networks on real frames of every format the detector
// reads: they build, run, and find one of the photograph's two labelled faces.
TEST(FdPipeline, StoredNetworksOnRealFramesOfEveryFormat) {
    facetest::Rgb photo = facetest::loadJpeg(facetest::dataDir() + "/faces/2008_001009.jpg");
    if (photo.w == 0) GTEST_SKIP() << "no test photograph (PLN_TEST_DATA) or no JPEG decoder";
    // Set up by hand rather than with Facade, which would install the test networks in place of
    // the stored ones.
    std::vector<u8> mem(FACE_FACADE_BLOCK + (1 << 16));
    LockedPool* pool = poolCreate(mem.data(), mem.size());
    FaceEngineFacadeRec* f = faceDetFacadeCreate(pool, 18, 8);
    ASSERT_NE(f, nullptr);
    for (u32 fmt :
         {0x201u, 0x204u, 0x302u, 0x305u, 0x501u, 0x601u, 0x605u, 0x701u, 0x801u, 0x802u, 0xC02u}) {
        SCOPED_TRACE(fmt);
        Img im = facetest::toFormat(photo, fmt);
        FaceList* out = nullptr;
        ASSERT_EQ(faceDetFacadeProcess(f, &im.im, &out, 5, 4, nullptr, nullptr), 0);
        ASSERT_NE(out, nullptr);
        const IRect faces[2] = {{145, 79, 221, 155}, {125, 214, 215, 305}};
        bool found = false;
        // One match with either face is enough; the number of faces and their order are left open.
        for (i32 k = 0; k < out->count; ++k)
            for (const IRect& t : faces) found = found || overlap(out->rects[k], t) >= 0.5;
        EXPECT_TRUE(found) << out->count << " faces reported";
    }
    faceDetFacadeDestroy(&f);
    EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
    poolDestroy(pool);
}

// Test networks on the same frames: the face of the photograph's box is
// found in every format, verified on its grey crop.
TEST(FdPipeline, TestNetworksOnRealFramesOfEveryFormat) {
    facetest::Rgb photo = facetest::loadJpeg(facetest::dataDir() + "/faces/2008_001009.jpg");
    if (photo.w == 0) GTEST_SKIP() << "no test photograph (PLN_TEST_DATA) or no JPEG decoder";
    // The scale and offsets below are worked out for exactly this size, so any other photograph
    // has to stop the test here.
    ASSERT_EQ(photo.w, 360);
    ASSERT_EQ(photo.h, 480);
    // 360 x 480 fitted into 192 x 192: (-60, 0, 420, 480), scale 2.5. The
    // face box (145, 79, 221, 155) in tensor coordinates:
    auto t = [](float v, float o) { return (v - o) / 2.5f / 192.0f; };
    // Left edge: (145 + 60) / 2.5 = 82 tensor pixels, or 0.427 of the width. Top edge: 79 / 2.5 =
    // 31.6. The facade has to undo this mapping to report the original box.
    Facade fc({{1, 0.9f, t(145, -60), t(79, 0), t(221, -60), t(155, 0)}}, acceptAll());
    ASSERT_NE(fc.f, nullptr);
    for (u32 fmt :
         {0x201u, 0x204u, 0x302u, 0x305u, 0x501u, 0x601u, 0x605u, 0x701u, 0x801u, 0x802u, 0xC02u}) {
        SCOPED_TRACE(fmt);
        Img im = facetest::toFormat(photo, fmt);
        FaceList* out = nullptr;
        ASSERT_EQ(faceDetFacadeProcess(fc.f, &im.im, &out, 5, 4, nullptr, nullptr), 0);
        ASSERT_EQ(out->count, 1);
        EXPECT_NEAR(out->rects[0].left, 145, 1);
        EXPECT_NEAR(out->rects[0].top, 79, 1);
        EXPECT_NEAR(out->rects[0].right, 221, 1);
        EXPECT_NEAR(out->rects[0].bottom, 155, 1);
        // The verifier saw a stretched grey crop of the face.
        const FaceTensor* v = fc.f->detector->verifierSlot->input;
        // After the call the verifier's input tensor still holds the crop of the one reported
        // face, in stretched grey values rather than normalised ones.
        float lo = 1e9f, hi = -1e9f;
        for (u32 i = 0; i < v->elemCount; ++i) {
            lo = std::min(lo, v->data[i]);
            hi = std::max(hi, v->data[i]);
        }
        EXPECT_EQ(lo, 0.0f);
        EXPECT_NEAR(hi, 255.0f, 1e-3f);
    }
}

// A real face turned by quarter turns: the detector's label says how it is
// turned, the verifier's crop is turned upright by it and matches the
// upright template; the orientation code follows the label.
TEST(FdPipeline, FourOrientationsOfARealFace) {
    facetest::Rgb photo = facetest::loadJpeg(facetest::dataDir() + "/faces/2008_001009.jpg");
    if (photo.w == 0) GTEST_SKIP() << "no test photograph (PLN_TEST_DATA) or no JPEG decoder";
    // A 192 x 192 window with the face box (145, 79, 76, 76) at its centre.
    const i32 x0 = 145 + 38 - 96, y0 = 79 + 38 - 96;
    // The window starts at (87, 21), so the face lies at 58 to 134 on both axes. As 192 - 134 =
    // 58, a quarter turn maps the box onto itself and one expected rectangle serves all four
    // turns.
    const Row box = px(1, 0.9f, 58, 58, 134, 134);

    // Template: the verifier's input for the upright face, as the network sees it.
    facetest::Rgb up = facetest::cropTurn(photo, x0, y0, 192, 192, 0);
    Img upImg = facetest::toFormat(up, 0x801);
    FaceTensor* tt = fdTensorCreate(nullptr, 1, 1, 64, 64);
    ASSERT_NE(tt, nullptr);
    const float crop[1][4] = {{58, 58, 134, 134}};
    float norm[1][4];
    const i32 rot0 = 0;
    ASSERT_EQ(fdPrepareInput(&upImg.im, &rot0, 2, 1, 1, &tt, crop, 1, norm), 0);
    std::vector<float> w(4096);
    double mean = 0, len = 0;
    // Repeats the normalisation that the verifier's input goes through, so that the template and
    // the crop are on the same scale.
    for (int i = 0; i < 4096; ++i) mean += (tt->data[i] - 128.0) / 128.0;
    mean /= 4096;
    for (int i = 0; i < 4096; ++i) {
        // With the mean removed the weights sum to zero, so a uniform brightness shift of the crop
        // does not change its score. len gathers the squared length for the division below.
        w[i] = float((tt->data[i] - 128.0) / 128.0 - mean);
        len += double(w[i]) * w[i];
    }
    len = std::sqrt(len);
    for (float& v : w) v = float(v / len);
    fdTensorFree(nullptr, tt);
    // Accept when the crop correlates with the template by more than 0.8.
    const float b0 = float(0.8 * len);

    const float labels[4] = {1, 4, 3, 2};  // clockwise turns 0, 1, 2, 3
    // The codes fdOrientationCode gives for the labels above: 3 and 4 trade places, 1 and 2 stay.
    const i32 codes[4] = {1, 3, 4, 2};
    for (i32 turn = 0; turn < 4; ++turn) {
        SCOPED_TRACE(turn);
        Img im = facetest::toFormat(facetest::cropTurn(photo, x0, y0, 192, 192, turn), 0x801);
        for (bool right : {true, false}) {
            // The wrong label is that of the next quarter turn; the mask wraps turn 3 round to
            // index 0. The crop then ends up a quarter turn off the template.
            const float label = right ? labels[turn] : labels[(turn + 1) & 3];
            Row r = box;
            r.label = label;
            // Rebuilt for each label, because the label is stored in the detector's biases.
            Facade fc({r}, verifierNet(w, b0, 0.0f));
            ASSERT_NE(fc.f, nullptr);
            FaceList* out = nullptr;
            ASSERT_EQ(faceDetFacadeProcess(fc.f, &im.im, &out, 8, 4, nullptr, nullptr), 0);
            if (right) {
                ASSERT_EQ(out->count, 1);
                EXPECT_EQ(out->orientations[0], codes[turn]);
                EXPECT_TRUE(sameRect(out->rects[0], IRect{58, 58, 134, 134}));
            } else {
                EXPECT_EQ(out->count, 0) << "a crop turned the wrong way passed";
            }
        }
    }
}

}  // namespace

namespace {

// One facade shared by two threads: each detection runs whole under the
// facade's mutex. A second facade runs beside them on its own.
TEST(FdPipeline, DetectionsFromTwoThreads) {
    // Both facades are finished before any thread starts, as their constructors share the global
    // networks and hooks.
    Facade shared({px(1, 0.9f, 30, 40, 70, 100)}, acceptAll());
    Facade other({px(2, 0.9f, 30, 40, 70, 100)}, acceptAll());
    ASSERT_NE(shared.f, nullptr);
    ASSERT_NE(other.f, nullptr);
    Img im = greyImage(192, 192);
    // Atomic because three threads may add to it. The threads check return codes; a list is read
    // after the joins.
    std::atomic<int> failures{0};
    auto run = [&](FaceEngineFacadeRec* f, int n) {
        for (int i = 0; i < n; ++i) {
            FaceList* out = nullptr;
            if (faceDetFacadeProcess(f, &im.im, &out, 5, 4, nullptr, nullptr) != 0) ++failures;
        }
    };
    std::thread a(run, shared.f, 20), b(run, shared.f, 20), c(run, other.f, 20);
    // All three joins come before the first fatal assertion: leaving the scope with a joinable
    // std::thread would terminate the program, and the facades must outlive the calls on them.
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures.load(), 0);
    FaceList* out = nullptr;
    ASSERT_EQ(faceDetFacadeProcess(other.f, &im.im, &out, 5, 4, nullptr, nullptr), 0);
    ASSERT_EQ(out->count, 1);
    // Code 2 comes from the label 2 row of this facade; the shared one would report 1.
    EXPECT_EQ(out->orientations[0], 2);
}

}  // namespace
