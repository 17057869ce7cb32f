// Capture mode through PLN_Capture, and the result conversions of the finish.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "capmode.h"
#include "capture_fixture.h"
#include "engine.h"
#include "guide.h"
#include "image.h"
#include "imgconvert/imgconvert.h"
#include "mosaic.h"
#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"

namespace {

// A two-plane or packed image over its own bytes, rows padded by pad bytes.
struct Img {
    // Random bytes fill the padding too, and the fixed seed makes a failure repeatable. Giving
    // source and destination different seeds exposes pixels that were not written.
    Img(u32 format, i32 w, i32 h, i32 pad, u32 seed) {
        im.format = format;
        im.width = w;
        im.height = h;
        const bool packed = format == 0x501;
        im.pitch[0] = (packed ? 2 * w : w) + pad;
        // The chroma plane gets h rows, twice what half-height chroma needs, so odd heights stay
        // inside the buffer.
        bytes.resize(static_cast<size_t>(im.pitch[0]) * h * (packed ? 1 : 2));
        srand(seed);
        for (u8& b : bytes) b = static_cast<u8>(rand());
        im.plane[0] = bytes.data();
        if (!packed) {
            im.pitch[1] = im.pitch[0];
            im.plane[1] = bytes.data() + static_cast<size_t>(im.pitch[0]) * h;
        }
    }
    u8 y(i32 r, i32 c) const { return im.plane[0][r * im.pitch[0] + c]; }
    u8 c(i32 r, i32 c) const { return im.plane[1][r * im.pitch[1] + c]; }
    std::vector<u8> bytes;
    // The planes point into bytes, so an Img must outlive any PlaneImage copied from im, and a
    // copied Img would still refer to the original's buffer.
    PlaneImage im{};
};

// One chroma row serves two luma rows, so 200, 100, 201, 101 appear in both output rows. The
// source stores V before U while the packed order is Y, U, Y, V, so the first pair becomes 10,
// 200, 11, 100.
TEST(PackedResult, FourByTwoGivesTwoRowsWithTheSameChroma) {
    u8 src[12] = {10, 11, 12, 13, 20, 21, 22, 23, /* V,U pairs */ 100, 200, 101, 201};
    PlaneImage s{0x802, 4, 2, {src, src + 8, nullptr, nullptr}, {4, 4, 0, 0}};
    u8 dst[16] = {};
    PlaneImage d{0x501, 4, 2, {dst, nullptr, nullptr, nullptr}, {8, 0, 0, 0}};
    ASSERT_EQ(cvtSemiPlanarToPacked422(&s, &d), PLN_OK);
    const u8 want[16] = {10, 200, 11, 100, 12, 201, 13, 101, 20, 200, 21, 100, 22, 201, 23, 101};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[i], want[i]) << i;
}

// The byte rule over sizes, pitches and differing source and destination
// sizes: the smaller of each is converted and nothing outside it is written.
TEST(PackedResult, MatchesTheByteRuleOverSizesAndPitches) {
    // Odd sizes round down to whole pixel and row pairs: 7 x 5 converts 6 x 4, while 1 x 4
    // converts nothing and still returns PLN_OK.
    const struct {
        i32 sw, sh, dw, dh, spad, dpad;
    } cases[] = {{2, 2, 2, 2, 0, 0},    {64, 32, 64, 32, 0, 0}, {66, 10, 66, 10, 6, 10},
                 {40, 12, 30, 8, 2, 4}, {30, 8, 40, 12, 0, 3},  {34, 6, 34, 6, 1, 1},
                 {7, 5, 7, 5, 0, 0},    {1, 4, 1, 4, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        const Img s(0x802, c.sw, c.sh, c.spad, 7);
        Img d(0x501, c.dw, c.dh, c.dpad, 9);
        const std::vector<u8> before = d.bytes;
        ASSERT_EQ(cvtSemiPlanarToPacked422(&s.im, &d.im), PLN_OK);
        // With 30 x 8 going into 40 x 12, w is 30 and h is 8, so columns 30 to 39 and rows 8 to 11
        // must keep their old bytes.
        const i32 w = (c.sw < c.dw ? c.sw : c.dw) & ~1, h = (c.sh < c.dh ? c.sh : c.dh) & ~1;
        for (i32 r = 0; r < c.dh; ++r) {
            const u8* row = d.im.plane[0] + r * d.im.pitch[0];
            for (i32 b = 0; b < d.im.pitch[0]; ++b) {
                // Four packed bytes carry two pixels: byte 6 belongs to the pair at x = 2 and is
                // its third byte, the luma of column 3. The loop runs over the whole pitch, so the
                // padding is checked for stray writes too.
                const i32 x = b / 4 * 2;
                if (r >= h || x >= w) {
                    ASSERT_EQ(row[b], before[r * d.im.pitch[0] + b]) << r << " " << b;
                    continue;
                }
                const u8 want[4] = {s.y(r, x), s.c(r / 2, x + 1), s.y(r, x + 1), s.c(r / 2, x)};
                ASSERT_EQ(row[b], want[b % 4]) << r << " " << b;
            }
        }
    }
}

TEST(PackedResult, RefusalsWriteNothing) {
    const Img s(0x802, 8, 4, 0, 3);
    Img d(0x501, 8, 4, 0, 5);
    const std::vector<u8> before = d.bytes;
    PlaneImage noChroma = s.im;
    noChroma.plane[1] = nullptr;
    // This shallow copy still points into d.bytes, so the final comparison also catches writes
    // made through it. Its pitch of 15 is one byte short of 2 * 8.
    PlaneImage shortPitch = d.im;
    shortPitch.pitch[0] = 15;
    EXPECT_EQ(cvtSemiPlanarToPacked422(&noChroma, &d.im), PLN_ERR_ARG);
    EXPECT_EQ(cvtSemiPlanarToPacked422(&s.im, &shortPitch), PLN_ERR_ARG);
    EXPECT_EQ(cvtSemiPlanarToPacked422(nullptr, &d.im), PLN_ERR_ARG);
    EXPECT_EQ(cvtSemiPlanarToPacked422(&s.im, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(d.bytes, before);
}

// The finish's conversion by the frames' format: the library's converter of
// each pair gives the same bytes; two-plane formats pass as they are.
TEST(FinishResult, ConvertsByTheFramesFormat) {
    const Img stitched(0x802, 48, 20, 4, 11);
    for (u32 format : {0x501u, 0x601u, 0x605u}) {
        SCOPED_TRACE(format);
        PlaneImage conv{};
        // Starting from a non-null junk value proves that the call itself sets out.
        PlaneImage* out = reinterpret_cast<PlaneImage*>(1);
        ASSERT_EQ(capConvertResult(&stitched.im, format, &conv, &out), PLN_OK);
        // A converted result lives in conv, which the caller then has to free; the pass-through
        // formats below return the source and leave conv empty.
        ASSERT_EQ(out, &conv);
        EXPECT_EQ(conv.format, format);
        EXPECT_EQ(conv.width, 48);
        EXPECT_EQ(conv.height, 20);
        PlaneImage want{};
        // 0x605 is compared with the 0x601 converter's output plane by plane, as both have the
        // same three-plane layout.
        ASSERT_EQ(imgSetup(&want, format == 0x501 ? 0x501 : 0x601, 48, 20,
                           format == 0x501 ? 96 : 48, nullptr, 1, 1, nullptr),
                  PLN_OK);
        ASSERT_EQ(format == 0x501 ? imgCvt_0802_0501(&stitched.im, &want)
                                  : imgCvt_0802_0601(&stitched.im, &want),
                  0);
        const int planes = format == 0x501 ? 1 : 3;
        for (int p = 0; p < planes; ++p) {
            const i32 rows = p == 0 ? 20 : 10;
            const i32 len = format == 0x501 ? 96 : (p == 0 ? 48 : 24);
            for (i32 r = 0; r < rows; ++r)
                for (i32 b = 0; b < len; ++b)
                    ASSERT_EQ(conv.plane[p][r * conv.pitch[p] + b],
                              want.plane[p][r * want.pitch[p] + b])
                        << p << " " << r << " " << b;
        }
        imgFreePlanes(&want, nullptr);
        imgFreePlanes(&conv, nullptr);
    }
    // Format 0 is what an engine's resultImage holds before a frame has been accepted; it passes
    // through like the two-plane formats.
    for (u32 format : {0u, 0x801u, 0x802u}) {
        PlaneImage conv{};
        PlaneImage* out = nullptr;
        EXPECT_EQ(capConvertResult(&stitched.im, format, &conv, &out), PLN_OK);
        EXPECT_EQ(out, &stitched.im) << format;
        EXPECT_EQ(conv.plane[0], nullptr);
    }
}

// After each failure out must be null even though it starts non-null, so a caller cannot take a
// stale pointer for a result.
TEST(FinishResult, FailuresAreReportedWithoutAResult) {
    const Img stitched(0x802, 16, 8, 0, 2);
    PlaneImage noChroma = stitched.im;
    noChroma.plane[1] = nullptr;
    const struct {
        const PlaneImage* src;
        u32 format;
        int rc;
    } cases[] = {{&noChroma, 0x501, PLN_ERR_ARG},
                 {&noChroma, 0x601, PLN_ERR_ARG},
                 {&stitched.im, 0x803, PLN_ERR_FORMAT},
                 {nullptr, 0x501, PLN_ERR_ARG}};
    for (const auto& c : cases) {
        PlaneImage conv{};
        PlaneImage* out = reinterpret_cast<PlaneImage*>(1);
        EXPECT_EQ(capConvertResult(c.src, c.format, &conv, &out), c.rc) << c.format;
        EXPECT_EQ(out, nullptr);
        imgFreePlanes(&conv, nullptr);
    }
}

// ---- PLN_Capture on a live engine

captest::WorkBlock& capBlock() {
    // Each CaptureEngine takes the whole block, so two of them must not be alive at once.
    static captest::WorkBlock block(160 << 20);
    return block;
}

#if defined(PLN_TEST_HOOKS)
// Reports success without registering anything, so the outcome does not depend on the random image
// content.
int okRegister(SweepCore*, i32) { return 0; }
// Only the first frame goes into the panorama, which is that frame: the
// finish then gives a one-frame result without the later stages.
int firstOnly(SweepCore* core, i32 i) {
    core->composeFlag = i == 0 ? 1 : 0;
    return 0;
}
int firstAsPanorama(SweepCore* core, i32 i) {
    return frameCopyToPool(&core->panoImage, core->frameImages[i], core->workPool);
}
struct FirstFrameSteps {
    FirstFrameSteps() {
        const SweepStepHooks h = {okRegister, firstOnly, firstAsPanorama};
        sweepTestSetSteps(&h);
    }
    // Null removes the replacement steps, so they do not carry over into other tests.
    ~FirstFrameSteps() { sweepTestSetSteps(nullptr); }
};
#else
// Keeps the steps member of CaptureEngine valid in builds without the hooks.
struct FirstFrameSteps {};
#endif

// Live engine for one test. A gtest ASSERT cannot be used in a constructor, so PLN_Init's code is
// stored in rc and a test has to check it before touching ctx(). Mode 4 is the capture mode.
struct CaptureEngine {
    explicit CaptureEngine(u32 frameFormat = 0x802, i32 mode = 4) {
        PlnInitParam p = captest::exampleParams(capBlock().bytes, capBlock().size);
        p.mode = mode;
        p.frameFormat = frameFormat;
        rc = PLN_Init(&p, &handle);
    }
    ~CaptureEngine() {
        if (handle) PLN_Uninit(&handle);
    }
    PlnEngine* ctx() const { return static_cast<PlnEngine*>(handle); }
    // The mosaic's tally of accepted taps; kept() below is the stitch engine's own. Tests read
    // both, so a frame counted on one side and dropped on the other shows up.
    i32 fed() const { return ctx()->mosaic->fedCount; }
    i32 kept() const { return ctx()->sweep->pushedCount; }
    int process(u32 command, PlaneImage** result = nullptr) {
        return PLN_Process(&handle, nullptr, nullptr, command, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, result, nullptr, nullptr);
    }
    // Declared first so that the replacement steps are in place before PLN_Init runs in the
    // constructor body. They also outlast PLN_Uninit, because members are destroyed after the
    // destructor body.
    FirstFrameSteps steps;
    void* handle = nullptr;
    int rc;
};

TEST(PlnCapture, FirstAtTheOriginThenAtTheEvenGuidePosition) {
    CaptureEngine e;
    ASSERT_EQ(e.rc, PLN_OK);
    Img f(0x802, 1920, 1080, 0, 1);
    // A guide position away from zero shows that the first frame ignores it and is stored at 0, 0.
    e.ctx()->guide->pos = {57, 13};
    ASSERT_EQ(PLN_Capture(&e.handle, &f.im), PLN_OK);
    EXPECT_EQ(e.fed(), 1);
    ASSERT_EQ(e.kept(), 1);
    EXPECT_EQ(e.ctx()->sweep->core->frameOffsets[0][0], 0);
    EXPECT_EQ(e.ctx()->sweep->core->frameOffsets[0][1], 0);
    EXPECT_EQ(e.ctx()->resultImage.format, 0x802u);
    EXPECT_EQ(e.ctx()->mosaic->fed, 1);
    EXPECT_EQ(e.ctx()->mosaic->captured, 1);
    // 101 and -3 become 100 and -2 before the scaling; y is negated for the
    // stitch engine.
    e.ctx()->guide->pos = {101, -3};
    e.ctx()->fullScale = 8.0f;
    ASSERT_EQ(PLN_Capture(&e.handle, &f.im), PLN_OK);
    EXPECT_EQ(e.fed(), 2);
    ASSERT_EQ(e.kept(), 2);
    // For x, 100 * 8 = 800. For y, -3 is made even towards zero, -2 * 8 = -16, and the negation
    // gives 16.
    EXPECT_EQ(e.ctx()->sweep->core->frameOffsets[1][0], 800);
    EXPECT_EQ(e.ctx()->sweep->core->frameOffsets[1][1], 16);
}

TEST(PlnCapture, RefusedFramesAreNotCounted) {
    CaptureEngine e;
    ASSERT_EQ(e.rc, PLN_OK);
    Img good(0x802, 1920, 1080, 0, 1);
    Img small(0x802, 960, 540, 0, 1);
    Img other(0x801, 1920, 1080, 0, 1);
    PlaneImage noPixels = good.im;
    noPixels.plane[1] = nullptr;
    // A wrong size, a wrong format and a missing chroma plane are each refused without touching
    // the counts. The result format stays unset as well, so a refused first frame does not fix it.
    for (PlaneImage* f : {&small.im, &other.im, &noPixels}) {
        EXPECT_EQ(PLN_Capture(&e.handle, f), PLN_ERR_ARG);
        EXPECT_EQ(e.fed(), 0);
        EXPECT_EQ(e.kept(), 0);
        EXPECT_EQ(e.ctx()->mosaic->fed, 0);
    }
    EXPECT_EQ(e.ctx()->resultImage.format, 0u);
    ASSERT_EQ(PLN_Capture(&e.handle, &good.im), PLN_OK);
    EXPECT_EQ(e.fed(), 1);
    // The stitch engine itself refuses once its frame slots are taken.
    SweepHandle* s = e.ctx()->sweep;
    const i32 pushed = s->pushedCount;
    // Makes the engine look full: the tap returns PLN_OK but is not counted. Once the count is
    // restored the same position is accepted, so the ignored tap left nothing behind that blocks
    // it.
    s->pushedCount = s->maxFrames;
    e.ctx()->guide->pos = {200, 0};
    EXPECT_EQ(PLN_Capture(&e.handle, &good.im), PLN_OK);
    EXPECT_EQ(e.fed(), 1);
    s->pushedCount = pushed;
    EXPECT_EQ(PLN_Capture(&e.handle, &good.im), PLN_OK);
    EXPECT_EQ(e.fed(), 2);
    EXPECT_EQ(e.kept(), 2);
    EXPECT_EQ(PLN_Capture(&e.handle, nullptr), PLN_ERR_ARG);
}

// Once the planned frames are all taken, another tap is no failure: nothing
// kept, nothing counted, 0.
TEST(PlnCapture, AnExtraTapAfterThePlannedFramesKeepsNothing) {
    CaptureEngine e;
    ASSERT_EQ(e.rc, PLN_OK);
    Img f(0x802, 1920, 1080, 0, 1);
    const i32 planned = e.ctx()->sweep->maxFrames;
    ASSERT_GT(planned, 1);
    for (i32 k = 0; k < planned; ++k) {
        // Steps of 40 keep the positions even and distinct, so each planned frame has its own
        // offset; a second frame at zero offset would be ignored.
        e.ctx()->guide->pos = {40 * k, 0};
        ASSERT_EQ(PLN_Capture(&e.handle, &f.im), PLN_OK) << k;
    }
    ASSERT_EQ(e.kept(), planned);
    ASSERT_EQ(e.fed(), planned);
    for (i32 extra = 1; extra <= 2; ++extra) {
        e.ctx()->guide->pos = {40 * (planned + extra), 0};
        EXPECT_EQ(PLN_Capture(&e.handle, &f.im), PLN_OK) << extra;
        EXPECT_EQ(e.kept(), planned);
        EXPECT_EQ(e.fed(), planned);
    }
}

TEST(PlnCapture, NothingKeptOutsideTheCaptureModeOrAfterTheStop) {
    Img f(0x802, 1920, 1080, 0, 1);
    {
        // The inner scope shuts this engine down before the next one takes the shared block.
        CaptureEngine e(0x802, 0);
        ASSERT_EQ(e.rc, PLN_OK);
        EXPECT_EQ(PLN_Capture(&e.handle, &f.im), PLN_OK);
        EXPECT_EQ(e.fed(), 0);
        EXPECT_EQ(e.kept(), 0);
    }
    CaptureEngine e;
    ASSERT_EQ(e.rc, PLN_OK);
    ASSERT_EQ(PLN_Capture(&e.handle, &f.im), PLN_OK);
    ASSERT_EQ(e.process(PLN_CMD_STOP), PLN_OK);
    // A new position makes the stop the sole reason why the second frame is not kept.
    e.ctx()->guide->pos = {200, 0};
    EXPECT_EQ(PLN_Capture(&e.handle, &f.im), PLN_OK);
    EXPECT_EQ(e.fed(), 1);
    EXPECT_EQ(e.kept(), 1);
}

#if defined(PLN_TEST_HOOKS)
// Stand-in worker steps: frame 0 alone goes into the panorama (as itself);
// registration fails with the case's code at the case's frame.
struct FinishPlan {
    // Frame index at which registration returns failCode; -1 matches no frame.
    i32 failAt = -1;
    int failCode = 0;
    bool composeFirst = true;
};
// The hooks are plain function pointers with no argument for test data, so the current case
// reaches them through this global.
FinishPlan gFinishPlan;
int planRegister(SweepCore*, i32 i) { return i == gFinishPlan.failAt ? gFinishPlan.failCode : 0; }
int planComposite(SweepCore* core, i32 i) {
    core->composeFlag = i == 0 && gFinishPlan.composeFirst ? 1 : 0;
    return 0;
}

// The finish hands out a result only with 0, 0x7005 or 0x7008, and no
// result only with an error code; a worker error after frame 0 went in
// leaves a one-frame result, which says that frames were left out. A later
// finish gives the same answer.
TEST(FinishCodes, AResultOnlyWithSuccessOrAHintNoResultOnlyWithAnError) {
    // The inference engine reports lack of memory with a code of its own, which must reach the
    // caller as PLN_ERR_NOMEM.
    const int kInferenceNoMemory = 0x1002;
    // What decides the outcome is whether frame 0 went in: a failure at frame 0 leaves no image
    // and gives an error, while one at frame 1 or 2 leaves a one-frame image and gives
    // PLN_HINT_ONE_FRAME. The bare code 5 comes out as PLN_ERR_ARG.
    const struct {
        const char* name;
        i32 frames;
        FinishPlan plan;
        int rc;
    } cases[] = {
        {"one frame", 1, FinishPlan{}, PLN_OK},
        {"later frames apart", 3, FinishPlan{}, PLN_OK},
        {"nothing handed over", 0, FinishPlan{}, PLN_ERR_ARG},
        {"nothing composited", 3, FinishPlan{-1, 0, false}, PLN_ERR_ARG},
        {"no memory at frame 0", 3, FinishPlan{0, PLN_ERR_NOMEM, true}, PLN_ERR_NOMEM},
        {"inference engine without memory at frame 0", 3, FinishPlan{0, kInferenceNoMemory, true},
         PLN_ERR_NOMEM},
        {"event not made at frame 0", 3, FinishPlan{0, 5, true}, PLN_ERR_ARG},
        {"no memory after frame 0", 3, FinishPlan{1, PLN_ERR_NOMEM, true}, PLN_HINT_ONE_FRAME},
        {"inference engine without memory after frame 0", 3,
         FinishPlan{1, kInferenceNoMemory, true}, PLN_HINT_ONE_FRAME},
        {"bad state at the last frame", 3, FinishPlan{2, PLN_ERR_ARG, true}, PLN_HINT_ONE_FRAME},
    };
    Img f(0x802, 1920, 1080, 0, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gFinishPlan = c.plan;
        const SweepStepHooks h = {planRegister, planComposite, firstAsPanorama};
        CaptureEngine e;
        ASSERT_EQ(e.rc, PLN_OK);
        // This has to follow the engine's construction, because its steps member installs the
        // FirstFrameSteps hooks and would replace these.
        sweepTestSetSteps(&h);
        for (i32 k = 0; k < c.frames; ++k) {
            e.ctx()->guide->pos = {120 * k, 0};
            // After a worker error the stitch engine takes no more frames.
            EXPECT_EQ(PLN_Capture(&e.handle, &f.im), PLN_OK) << k;
        }
        ASSERT_EQ(e.process(PLN_CMD_STOP), PLN_OK);
        PlaneImage* result = reinterpret_cast<PlaneImage*>(1);
        const int rc = e.process(PLN_CMD_FINISH, &result);
        EXPECT_EQ(rc, c.rc);
        const bool handed = c.rc == PLN_OK || c.rc == PLN_HINT_ONE_FRAME;
        if (handed) {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->width, 1920);
            EXPECT_EQ(result->height, 1080);
            EXPECT_EQ(std::memcmp(result->plane[0], f.im.plane[0], 1920), 0);
        } else {
            EXPECT_EQ(result, nullptr);
        }
        PlaneImage* again = reinterpret_cast<PlaneImage*>(1);
        // A repeated finish must return the same code and the same pointer, which for the failing
        // cases means null again.
        EXPECT_EQ(e.process(PLN_CMD_FINISH, &again), rc) << "a later finish";
        EXPECT_EQ(again, result);
        sweepTestSetSteps(nullptr);
    }
}

// Packed 4:2:2 frames through PLN_Capture and the finish: the result is the
// stitch engine's two-plane image converted by the library's own converter.
TEST(PlnCapture, PackedFramesComeBackPacked) {
    CaptureEngine e(0x501);
    ASSERT_EQ(e.rc, PLN_OK);
    Img first(0x501, 1920, 1080, 0, 21), second(0x501, 1920, 1080, 0, 22);
    ASSERT_EQ(PLN_Capture(&e.handle, &first.im), PLN_OK);
    e.ctx()->guide->pos = {120, 0};
    ASSERT_EQ(PLN_Capture(&e.handle, &second.im), PLN_OK);
    ASSERT_EQ(e.fed(), 2);
    ASSERT_EQ(e.kept(), 2);
    EXPECT_EQ(e.ctx()->resultImage.format, 0x501u);
    ASSERT_EQ(e.process(PLN_CMD_STOP), PLN_OK);
    PlaneImage* result = nullptr;
    // One frame in the panorama, the other left out (no warning in the
    // stitch engine's strict mode).
    EXPECT_EQ(e.process(PLN_CMD_FINISH, &result), PLN_OK);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->format, 0x501u);
    ASSERT_EQ(result->width, 1920);
    ASSERT_EQ(result->height, 1080);
    // The first frame as the stitch engine holds it, then back to packed.
    std::vector<u8> semi(1920 * 1080 * 3 / 2);
    // Packed to two-plane drops half the chroma rows, so the result cannot equal the captured
    // frame byte for byte; the expected image therefore makes the same trip through both
    // converters.
    ASSERT_EQ(imgPacked422ToSemiPlanar(first.im.plane[0], semi.data(), 1920, 1080, 0), 0);
    PlaneImage two{0x802, 1920, 1080, {semi.data(), semi.data() + 1920 * 1080}, {1920, 1920}};
    std::vector<u8> packed(1920 * 2 * 1080);
    PlaneImage want{0x501, 1920, 1080, {packed.data()}, {3840}};
    ASSERT_EQ(imgCvt_0802_0501(&two, &want), 0);
    // Result rows are read through the result's own pitch, while the expected rows are tight at 2
    // * 1920 = 3840 bytes.
    for (i32 r = 0; r < 1080; ++r)
        ASSERT_EQ(
            std::memcmp(result->plane[0] + r * result->pitch[0], packed.data() + r * 3840, 3840), 0)
            << r;
}
#endif

}  // namespace
