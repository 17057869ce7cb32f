// The worker's join and the final stitch, fed by stand-in registration and
// composite steps that place crops of one synthetic scene into the warped-
// frame slots as the real composite step does.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "stitch/canvas/canvas.h"
#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#include "sweeptest.h"

#ifdef PLN_HAVE_OPENCV
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

#if defined(PLN_TEST_HOOKS)
namespace {

using sweeptest::NvFrame;
using sweeptest::params;

// Frame size of the sweep.
i32 gW = 100, gH = 76;

// A photograph as the scene: canvas (x, y) is pixel (x - x0, y - y0); NV12.
struct SceneImage {
    std::vector<u8> luma, chroma;
    i32 width = 0, height = 0, x0 = 0, y0 = 0;
};
const SceneImage* gImage = nullptr;

// Scene luma and chroma at canvas position (x, y).
u8 sceneLuma(i32 x, i32 y) {
    if (gImage)
        return gImage->luma[static_cast<size_t>(y - gImage->y0) * gImage->width + (x - gImage->x0)];
    const double v = 120 + 50 * std::sin(x * 0.13) + 35 * std::cos(y * 0.21 + x * 0.05) +
                     ((x / 9 + y / 7) % 2) * 20;
    return static_cast<u8>(v < 0 ? 0 : v > 255 ? 255 : v);
}
u8 sceneChroma(i32 x, i32 y, int k) {
    if (gImage)
        return gImage->chroma[static_cast<size_t>((y - gImage->y0) / 2) * gImage->width +
                              ((x - gImage->x0) & ~1) + k];
    return static_cast<u8>(100 + k * 40 + ((x >> 1) * 3 + (y >> 1) * 5) % 30);
}

// What the stand-in steps do per frame.
struct Plan {
    int failRegisterAt = -1;
    int failCompositeAt = -1;
    int failCode = 0;
    int noSlotAt = -1;           // composite leaves no warped frame
    int changedAt = -1;          // frame whose luma is changed
    double gain = 1.0;           // ... scaled by this
    int away = 0;                // ... or moved this far from the scene
    bool waitForFinish = false;  // frames after the first wait for the finish
    IRect face0{};               // a protected face of frame 0 (warped-frame pixels)
    double yawStep = 0;          // frame i turns by i times this about the vertical axis
};
Plan gPlan;

IRect footprintOf(const SweepCore* core, i32 i) {
    const i32 x = core->frameOffsets[i][0], y = core->frameOffsets[i][1];
    return IRect{x - gW / 2, y - gH / 2, x + gW / 2, y + gH / 2};
}

bool meets(const IRect& a, const IRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

int standInRegister(SweepCore* core, i32 i) {
    if (gPlan.waitForFinish && i >= 1)
        while (core->state.load() != SWEEP_FINISH) std::this_thread::yield();
    return i == gPlan.failRegisterAt ? gPlan.failCode : 0;
}

u8 frameLuma(i32 i, i32 x, i32 y) {
    const u8 v = sceneLuma(x, y);
    if (i != gPlan.changedAt) return v;
    if (gPlan.away) return static_cast<u8>(v < 128 ? v + gPlan.away : v - gPlan.away);
    const double g = v * gPlan.gain;
    return static_cast<u8>(g < 0 ? 0 : g > 255 ? 255 : std::lround(g));
}

// Footprint from the frame's offset; the warped frame is the scene over it.
int standInComposite(SweepCore* core, i32 i) {
    if (i == gPlan.failCompositeAt) return gPlan.failCode;
    SweepCanvas* cv = core->canvas;
    const IRect r = footprintOf(core, i);
    core->notVertical = core->vertical ? 0 : 1;
    core->composeFlag = i == 0 || meets(r, cv->panoRect) ? 1 : 0;
    if (gPlan.yawStep != 0) {
        const double c = std::cos(i * gPlan.yawStep), sn = std::sin(i * gPlan.yawStep);
        core->frames[i].rotFit = Mat3{{c, 0, sn, 0, 1, 0, -sn, 0, c}};
    }
    cv->frameRects[i].rect = r;
    cv->slots[i].count = 0;
    if (i == 0 && gPlan.face0.right > gPlan.face0.left) {
        cv->slots[0].count = 1;
        cv->slots[0].rects[0] = gPlan.face0;
        cv->slots[0].codes[0] = 3;
    }
    if (i != gPlan.noSlotAt) {
        void* block = poolAlloc(core->workPool, imgBlankBlockSize(gW, gH, core->format));
        if (!block) return 4;
        BitMask* mask = nullptr;
        const int rc = imgBlankWithMask(block, &mask, &r, 0, core->format);
        if (rc != 0) return rc;
        PlaneImage* img = static_cast<PlaneImage*>(block);
        for (i32 y = 0; y < gH; ++y) {
            for (i32 x = 0; x < gW; ++x) {
                img->plane[0][y * img->pitch[0] + x] = frameLuma(i, r.left + x, r.top + y);
                img->plane[1][(y / 2) * img->pitch[1] + x] = sceneChroma(r.left + (x & ~1),
                                                                         r.top + (y & ~1), x & 1);
                mask->bits[y * mask->pitch + (x >> 3)] |= static_cast<u8>(1 << (x & 7));
            }
        }
        core->warpSlots[i] = block;
    }
    if (i >= 1) {
        imgFree(&core->frameImages[0], core->workPool);
        imgFree(&core->frameImages[i], core->workPool);
    }
    return 0;
}

struct StandIns {
    explicit StandIns(const Plan& p) {
        gPlan = p;
        const SweepStepHooks h = {standInRegister, standInComposite, nullptr};
        sweepTestSetSteps(&h);
    }
    ~StandIns() { sweepTestSetSteps(nullptr); }
};

struct Engine {
    explicit Engine(const SweepInitParams& p) { rc = sweepInit(&h, &p); }
    ~Engine() { sweepUninit(&h); }
    SweepHandle* h = nullptr;
    int rc;
};

struct Stitched {
    int rc = -1;
    PlaneImage* result = nullptr;
    IRect crop{};
    IRect extents{};
};

// Runs a sweep with frames at the given offsets (x for a horizontal sweep,
// y for a vertical one) and calls check with the result.
template <class Check>
void runSweep(const std::vector<i32>& offsets, u64 vertical, i32 frames, u64 strict, Check check,
              i32 resultLength = 0, SweepProgressFn progress = nullptr, i32 side = 0,
              u64 mirror = 0) {
    SweepInitParams p = params(frames, vertical);
    p.side = side;
    p.mirrorFlag = mirror;
    p.frameWidth = gW;
    p.frameHeight = gH;
    p.strict = strict;
    p.resultLength = resultLength;
    Engine e(p);
    ASSERT_EQ(e.rc, 0);
    NvFrame f(0x801, gW, gH, gW);
    for (i32 o : offsets) {
        const int rc = sweepAddFrame(e.h, &f.img, vertical ? 0 : o, vertical ? o : 0);
        // A worker that has failed refuses later frames with its error.
        if (rc != 0) {
            ASSERT_EQ(rc, e.h->core->workerError.load());
            break;
        }
    }
    // The canvas is gone after the finish; its extents are kept here.
    Stitched s;
    if (progress) {
        e.h->progressFn = progress;
    } else {
        sweepStopWorker(e.h->core);
        if (e.h->core->canvas) s.extents = e.h->core->canvas->extents;
    }
    s.rc = sweepProcess(e.h, &s.result);
    s.crop = e.h->core->finalCrop;
    check(s, e.h->core);
}

// Largest luma difference between the result and the scene, over the
// result's columns [c0, c1) (all when c1 is 0), and the mean luma ratio.
struct Diff {
    int maxLuma = 0;
    int maxChroma = 0;
    double ratio = 0;
};
Diff compare(const Stitched& s, i32 c0 = 0, i32 c1 = 0, bool rows = false) {
    Diff d;
    const PlaneImage* r = s.result;
    const i32 x0 = s.extents.left + s.crop.left, y0 = s.extents.top + s.crop.top;
    double sumR = 0, sumS = 0;
    for (i32 y = 0; y < r->height; ++y) {
        for (i32 x = 0; x < r->width; ++x) {
            const i32 along = rows ? y : x;
            if (along < c0 || (c1 && along >= c1)) continue;
            const int got = r->plane[0][y * r->pitch[0] + x];
            const int want = sceneLuma(x0 + x, y0 + y);
            d.maxLuma = std::max(d.maxLuma, std::abs(got - want));
            sumR += got;
            sumS += want;
            const int gc = r->plane[1][(y / 2) * r->pitch[1] + x];
            const int wc = sceneChroma(x0 + (x & ~1), y0 + (y & ~1), x & 1);
            d.maxChroma = std::max(d.maxChroma, std::abs(gc - wc));
        }
    }
    d.ratio = sumS > 0 ? sumR / sumS : 0;
    return d;
}

// Sweeps of equal frames: the panorama is the scene over the covered
// rectangle, packed, and its size follows the footprints.
TEST(SweepJoin, EqualFramesGiveTheSceneOverTheCrop) {
    const struct {
        const char* name;
        u64 vertical;
        std::vector<i32> offsets;
        i32 minLength;  // along the sweep
    } cases[] = {
        {"left to right", 0, {0, 50, 100, 150}, 240},
        {"right to left", 0, {0, -50, -100, -150}, 240},
        {"both sides", 0, {0, 50, -50, 100}, 240},
        {"vertical", 1, {0, 40, 80, 120}, 176},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIns steps(Plan{});
        runSweep(c.offsets, c.vertical, 7, 1, [&](const Stitched& s, SweepCore* core) {
            ASSERT_EQ(s.rc, 0);
            ASSERT_NE(s.result, nullptr);
            EXPECT_EQ(core->composedCount, 4);
            EXPECT_EQ(core->state.load(), u32{SWEEP_ABORT});
            EXPECT_EQ(s.result->pitch[0], s.result->width);
            EXPECT_EQ(s.result->plane[1], s.result->plane[0] + s.result->width * s.result->height);
            const i32 along = c.vertical ? s.result->height : s.result->width;
            const i32 across = c.vertical ? s.result->width : s.result->height;
            EXPECT_GE(along, c.minLength);
            EXPECT_GE(across, 64);
            EXPECT_EQ(s.crop.right - s.crop.left, s.result->width);
            const Diff d = compare(s);
            EXPECT_LE(d.maxLuma, 2);
            EXPECT_LE(d.maxChroma, 2);
        });
    }
}

// One darker frame: the exposure step brings it close to its neighbours; a
// frame whose overlap disagrees everywhere has no usable block and keeps its
// luma as it was.
TEST(SweepJoin, ExposureOfTheJoinedFrame) {
    {
        SCOPED_TRACE("darker frame");
        Plan p;
        p.changedAt = 2;
        p.gain = 0.8;
        StandIns steps(p);
        runSweep({0, 50, 100}, 0, 7, 1, [&](const Stitched& s, SweepCore*) {
            ASSERT_EQ(s.rc, 0);
            ASSERT_NE(s.result, nullptr);
            // Frame 2 alone covers canvas columns [100, 150).
            const i32 c0 = 100 - s.extents.left - s.crop.left;
            const Diff d = compare(s, c0, c0 + 50);
            std::printf("darker frame after the join: luma ratio %.3f (0.800 as captured)\n",
                        d.ratio);
            EXPECT_GT(d.ratio, 0.94);  // 0.8 without the gains
            EXPECT_LT(d.ratio, 1.06);
        });
    }
    {
        SCOPED_TRACE("no valid block");
        Plan p;
        p.changedAt = 1;
        p.away = 90;
        StandIns steps(p);
        runSweep({0, 50}, 0, 7, 1, [&](const Stitched& s, SweepCore*) {
            ASSERT_EQ(s.rc, 0);
            ASSERT_NE(s.result, nullptr);
            const PlaneImage* r = s.result;
            const i32 x0 = s.extents.left + s.crop.left, y0 = s.extents.top + s.crop.top;
            // Columns of frame 1 past the overlap are its own pixels.
            int worst = 0, seen = 0;
            for (i32 y = 0; y < r->height; ++y) {
                for (i32 x = 0; x < r->width; ++x) {
                    if (x0 + x < 60) continue;
                    const int got = r->plane[0][y * r->pitch[0] + x];
                    worst = std::max(worst, std::abs(got - frameLuma(1, x0 + x, y0 + y)));
                    ++seen;
                }
            }
            EXPECT_GT(seen, 0);
            EXPECT_EQ(worst, 0);
        });
    }
}

// Only frame 0 overlaps the panorama: its stored image is gone by the
// finish, so the result is frame 0 as pasted.
TEST(SweepJoin, OnlyTheFirstFrameComposited) {
    StandIns steps(Plan{});
    runSweep({0, 200, 230}, 0, 7, 1, [&](const Stitched& s, SweepCore* core) {
        ASSERT_EQ(s.rc, 0);
        ASSERT_NE(s.result, nullptr);
        EXPECT_EQ(core->composedCount, 1);
        EXPECT_GE(s.result->width, 96);
        EXPECT_GE(s.result->height, 64);
        const Diff d = compare(s);
        EXPECT_EQ(d.maxLuma, 0);
        EXPECT_EQ(d.maxChroma, 0);
    });
}

// Errors of every step end the worker; the frames composited before the
// error are still stitched and handed out with the warning that frames were
// left out (0x7002 with one frame in, 0x7003 with more), also in the strict
// mode. Without a composited frame there is no result and the error reaches
// the caller (4 for the inference engine's out-of-memory code).
TEST(SweepJoin, ErrorsAndWarningsReachTheCaller) {
    const struct {
        const char* name;
        std::vector<i32> offsets;
        u64 strict;
        Plan plan;
        int rc;
        i32 composed;
    } cases[] = {
        {"registration",
         {0, 50, 100},
         1,
         [] {
             Plan p;
             p.failRegisterAt = 2;
             p.failCode = 21;
             return p;
         }(),
         0x7003,
         2},
        {"composite",
         {0, 50, 100},
         1,
         [] {
             Plan p;
             p.failCompositeAt = 1;
             p.failCode = 5;
             return p;
         }(),
         0x7002,
         1},
        {"no warped frame",
         {0, 50, 100},
         1,
         [] {
             Plan p;
             p.noSlotAt = 2;
             return p;
         }(),
         0x7003,
         2},
        {"first frame fails",
         {0, 50},
         1,
         [] {
             Plan p;
             p.failCompositeAt = 0;
             p.failCode = 4;
             return p;
         }(),
         4,
         0},
        {"first frame fails, inference engine out of memory",
         {0, 50},
         1,
         [] {
             Plan p;
             p.failRegisterAt = 0;
             p.failCode = 0x1002;
             return p;
         }(),
         4,
         0},
        {"first frame fails with a step's own code",
         {0, 50},
         1,
         [] {
             Plan p;
             p.failRegisterAt = 0;
             p.failCode = 21;
             return p;
         }(),
         21,
         0},
        {"one composited, one skipped", {0, 200}, 0, Plan{}, 0x7002, 1},
        {"two composited, one skipped", {0, 50, 230}, 0, Plan{}, 0x7003, 2},
        {"skipped and an error",
         {0, 200, 50},
         0,
         [] {
             Plan p;
             p.failRegisterAt = 2;
             p.failCode = 21;
             return p;
         }(),
         0x7002,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIns steps(c.plan);
        runSweep(c.offsets, 0, 3, c.strict, [&](const Stitched& s, SweepCore* core) {
            EXPECT_EQ(s.rc, c.rc);
            EXPECT_EQ(core->composedCount, c.composed);
            EXPECT_EQ(s.result != nullptr, c.composed > 0);
        });
    }
}

// The canvas length along the sweep by the planned frames and the wanted
// result length, at most the canvas circumference (nine frames would give 600
// where the cylinder is 500 round), and the crop it limits.
TEST(SweepJoin, CanvasLengthAndResultLength) {
    const struct {
        i32 frames;
        u64 vertical;
        i32 resultLength;
        IRect extents;
    } cases[] = {
        {7, 0, 0, {-250, -38, 250, 38}}, {5, 0, 0, {-150, -38, 150, 38}},
        {3, 0, 0, {-125, -38, 125, 38}}, {7, 1, 0, {-50, -190, 50, 190}},
        {7, 0, 120, {-60, -38, 60, 38}}, {7, 0, 900, {-250, -38, 250, 38}},
        {9, 0, 0, {-250, -38, 250, 38}}, {9, 0, 900, {-250, -38, 250, 38}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames * 100 + c.resultLength + 10000 * static_cast<int>(c.vertical));
        StandIns steps(Plan{});
        runSweep(
            {0, c.vertical ? 40 : 50, c.vertical ? 80 : 100}, c.vertical, c.frames, 1,
            [&](const Stitched& s, SweepCore*) {
                EXPECT_EQ(s.rc, 0);
                EXPECT_EQ(s.extents.left, c.extents.left);
                EXPECT_EQ(s.extents.top, c.extents.top);
                EXPECT_EQ(s.extents.right, c.extents.right);
                EXPECT_EQ(s.extents.bottom, c.extents.bottom);
                ASSERT_NE(s.result, nullptr);
                const i32 along = c.vertical ? s.result->height : s.result->width;
                if (c.resultLength > 0) {
                    EXPECT_LE(along, c.resultLength);
                }
                EXPECT_LE(compare(s).maxLuma, 2);
            },
            c.resultLength);
    }
}

// A sweep to one side lays the canvas from frame 0's edge on, the way the
// offsets grow (negated by the mirror), so frames past half the length stay;
// both sides keep it centred.
TEST(SweepJoin, CanvasOfASweepToOneSide) {
    const struct {
        const char* name;
        u64 vertical;
        i32 side;
        u64 mirror;
        std::vector<i32> offsets;
        IRect extents;
    } cases[] = {
        {"growing offsets", 0, 1, 0, {0, 50, 100, 150}, {-50, -38, 190, 38}},
        {"falling offsets", 0, -1, 0, {0, -50, -100, -150}, {-190, -38, 50, 38}},
        {"mirrored", 0, 1, 1, {0, 50, 100, 150}, {-190, -38, 50, 38}},
        {"vertical", 1, -1, 0, {0, -55, -110, -165}, {-50, -202, 50, 38}},
        {"both sides", 0, 0, 0, {0, 50, -50, 100}, {-120, -38, 120, 38}},
    };
    const i32 length = 240;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIns steps(Plan{});
        runSweep(
            c.offsets, c.vertical, 7, 1,
            [&](const Stitched& s, SweepCore*) {
                ASSERT_EQ(s.rc, 0);
                EXPECT_EQ(s.extents.left, c.extents.left);
                EXPECT_EQ(s.extents.top, c.extents.top);
                EXPECT_EQ(s.extents.right, c.extents.right);
                EXPECT_EQ(s.extents.bottom, c.extents.bottom);
                ASSERT_NE(s.result, nullptr);
                const i32 along = c.vertical ? s.result->height : s.result->width;
                if (c.side != 0) {
                    EXPECT_EQ(along, length);
                } else {
                    EXPECT_LE(along, length);
                }
                if (!c.mirror) {
                    EXPECT_LE(compare(s, 0, 0, c.vertical != 0).maxLuma, 2);
                }
            },
            length, nullptr, c.side, c.mirror);
    }
}

// Frames turning on past half a turn keep a yaw that runs on with them rather
// than one folded back into a half turn either side.
TEST(SweepJoin, YawRunsOnPastHalfATurn) {
    Plan p;
    p.yawStep = 1.0;
    StandIns steps(p);
    runSweep({0, 50, 100, 150, 200}, 0, 7, 1, [&](const Stitched& s, SweepCore* core) {
        ASSERT_EQ(s.rc, 0);
        for (i32 i = 0; i < 5; ++i) EXPECT_NEAR(core->frames[i].yaw, -1.0 * i, 1e-9) << i;
    });
}

std::atomic<int> gCalls{0};
std::atomic<int> gBadPercent{0};
int countProgress(i32 pct, void*) {
    ++gCalls;
    if (pct <= 0 || pct >= 100) ++gBadPercent;
    return 0;
}
int abortProgress(i32, void*) { return 7; }

// Seams run while the finish waits report through its callback; a callback
// that asks to stop ends the join, and the frames already in are handed out
// with the warning that frames were left out.
TEST(SweepJoin, ProgressOfTheFinish) {
    Plan p;
    p.waitForFinish = true;
    {
        SCOPED_TRACE("counted");
        gCalls = 0;
        gBadPercent = 0;
        StandIns steps(p);
        runSweep(
            {0, 50, 100}, 0, 7, 1,
            [&](const Stitched& s, SweepCore* core) {
                EXPECT_EQ(s.rc, 0);
                EXPECT_EQ(core->composedCount, 3);
            },
            0, countProgress);
        EXPECT_GT(gCalls.load(), 0);
        EXPECT_EQ(gBadPercent.load(), 0);
    }
    {
        SCOPED_TRACE("stopped");
        StandIns steps(p);
        runSweep(
            {0, 50, 100}, 0, 7, 1,
            [&](const Stitched& s, SweepCore* core) {
                EXPECT_EQ(s.rc, 0x7002);
                EXPECT_EQ(core->workerError.load(), 7);
                EXPECT_EQ(core->composedCount, 1);
                EXPECT_NE(s.result, nullptr);
            },
            0, abortProgress);
    }
}

// Five-frame sweeps keep frame 0's largest face in panorama coordinates.
TEST(SweepJoin, ReferenceFaceOfAFiveFrameSweep) {
    Plan p;
    p.face0 = IRect{10, 12, 40, 44};
    StandIns steps(p);
    runSweep({0, 50, -50}, 0, 5, 1, [&](const Stitched& s, SweepCore* core) {
        EXPECT_EQ(s.rc, 0);
        ASSERT_TRUE(core->referenceFaceValid);
        // Frame 0's footprint starts 100 columns and 0 rows into the canvas.
        EXPECT_EQ(core->referenceFace.left, 110);
        EXPECT_EQ(core->referenceFace.top, 12);
        EXPECT_EQ(core->referenceFace.right, 140);
        EXPECT_EQ(core->referenceFace.bottom, 44);
        EXPECT_EQ(core->referenceFaceCode, 3);
    });
}

#ifdef PLN_HAVE_OPENCV
// A band of the street photograph at a quarter of its size, 480 x 120.
bool streetBand(SceneImage* out) {
    const char* env = std::getenv("PLN_TEST_DATA");
    const std::string dir = env && *env ? env : PLN_DEFAULT_TEST_DATA;
    cv::setNumThreads(0);
    const cv::Mat img = cv::imread(dir + "/equirect/street.jpg", cv::IMREAD_COLOR);
    if (img.empty()) return false;
    cv::Mat small, yuv;
    cv::resize(img, small, cv::Size(img.cols / 4, img.rows / 4), 0, 0, cv::INTER_AREA);
    const cv::Mat band = small(cv::Rect(small.cols / 3, small.rows / 2 - 60, 480, 120)).clone();
    cv::cvtColor(band, yuv, cv::COLOR_BGR2YUV_I420);
    const i32 w = 480, h = 120;
    out->width = w;
    out->height = h;
    out->luma.assign(yuv.data, yuv.data + w * h);
    out->chroma.resize(static_cast<size_t>(w) * h / 2);
    const u8* u = yuv.data + w * h;
    const u8* v = u + (w / 2) * (h / 2);
    for (i32 y = 0; y < h / 2; ++y)
        for (i32 x = 0; x < w / 2; ++x) {
            out->chroma[static_cast<size_t>(y) * w + 2 * x] = u[y * (w / 2) + x];
            out->chroma[static_cast<size_t>(y) * w + 2 * x + 1] = v[y * (w / 2) + x];
        }
    return true;
}

double lumaPsnr(const Stitched& s) {
    const PlaneImage* r = s.result;
    const i32 x0 = s.extents.left + s.crop.left, y0 = s.extents.top + s.crop.top;
    double se = 0;
    for (i32 y = 0; y < r->height; ++y)
        for (i32 x = 0; x < r->width; ++x) {
            const double d = r->plane[0][y * r->pitch[0] + x] - sceneLuma(x0 + x, y0 + y);
            se += d * d;
        }
    const double mse = se / (static_cast<double>(r->width) * r->height);
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

// Crops of a real photograph, 160 x 120 frames 80 columns apart: joined
// they give the photograph back over the crop; a frame 20% darker is
// brought close to its neighbours.
TEST(SweepJoin, StreetCropsJoinToThePhotograph) {
    SceneImage street;
    if (!streetBand(&street)) GTEST_SKIP() << "street photograph not found under PLN_TEST_DATA";
    // Canvas columns -80 .. 400 and rows -60 .. 60 show the band.
    street.x0 = -80;
    street.y0 = -60;
    gImage = &street;
    gW = 160;
    gH = 120;
    for (double gain : {1.0, 0.8}) {
        SCOPED_TRACE(gain);
        Plan p;
        p.changedAt = gain < 1 ? 2 : -1;
        p.gain = gain;
        StandIns steps(p);
        runSweep({0, 80, 160, 240}, 0, 7, 1, [&](const Stitched& s, SweepCore* core) {
            ASSERT_EQ(s.rc, 0);
            ASSERT_NE(s.result, nullptr);
            EXPECT_EQ(core->composedCount, 4);
            EXPECT_GE(s.result->width, 384);
            EXPECT_GE(s.result->height, 112);
            const double psnr = lumaPsnr(s);
            // Frame 2 alone covers canvas columns [160, 240).
            const i32 c0 = 160 - s.extents.left - s.crop.left;
            const Diff alone = compare(s, c0, c0 + 80);
            std::printf("street crops, frame 2 luma x %.1f: %dx%d, PSNR %.1f dB, ratio %.3f\n",
                        gain, s.result->width, s.result->height, psnr, alone.ratio);
            if (gain == 1.0) {
                EXPECT_LE(compare(s).maxLuma, 2);
                EXPECT_LE(compare(s).maxChroma, 2);
            } else {
                // Frames 0 and 1 up to frame 2's overlap stay as they were.
                EXPECT_LE(compare(s, 0, 80 - s.extents.left - s.crop.left).maxLuma, 2);
                EXPECT_GT(alone.ratio, 0.94);
                EXPECT_LT(alone.ratio, 1.06);
                EXPECT_GE(psnr, 30.0);
            }
        });
    }
    gImage = nullptr;
    gW = 100;
    gH = 76;
}
#endif

}  // namespace
#endif
