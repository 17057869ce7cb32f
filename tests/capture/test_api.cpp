#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.h"
#include "engine.h"
#include "face/face.h"
#include "guide.h"
#include "mosaic.h"
#include "plnapi.h"
#include "sizeplan.h"
#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#include "vzbase.h"

namespace {

using captest::exampleFit;
using captest::exampleParams;

// One working block for every engine of this file, large enough for 31
// planned frames of 1000x750.
u8* sharedBlock() {
    static captest::WorkBlock block(160 << 20);
    return block.bytes;
}
const i32 kSharedSize = 160 << 20;

PlnEngine* engineOf(void* handle) { return static_cast<PlnEngine*>(handle); }

struct InitCase {
    const char* name;
    void (*edit)(PlnInitParam*);
    int rc;
    i32 frames;  // planned, when rc is 0
    i32 axis;
};

TEST(PlnInit, TableOfParameterBlocks) {
    const InitCase cases[] = {
        {"example block", [](PlnInitParam*) {}, 0, 7, 2},
        {"no working block", [](PlnInitParam* p) { p->workBuffer = nullptr; }, 0, 7, 2},
        {"zero-size block", [](PlnInitParam* p) { p->workSize = 0; }, 2, 0, 0},
        {"null block of size 0",
         [](PlnInitParam* p) {
             p->workBuffer = nullptr;
             p->workSize = 0;
         },
         2, 0, 0},
        {"too small for one frame", [](PlnInitParam* p) { p->workSize = exampleFit(1) - 1; }, 2, 0,
         0},
        {"fits at once", [](PlnInitParam* p) { p->workSize = exampleFit(7); }, 0, 7, 2},
        {"one reduction", [](PlnInitParam* p) { p->workSize = exampleFit(7) - 1; }, 0, 5, 2},
        {"two reductions", [](PlnInitParam* p) { p->workSize = exampleFit(5) - 1; }, 4, 0, 0},
        {"29 frames",
         [](PlnInitParam* p) {
             p->frameWidth = 1000;
             p->frameHeight = 750;
             p->resultLength = 12200;
         },
         0, 29, 2},
        // The stitch engine refuses more than 29 frames when it is created.
        {"31 frames",
         [](PlnInitParam* p) {
             p->frameWidth = 1000;
             p->frameHeight = 750;
             p->resultLength = 13000;
         },
         2, 0, 0},
        {"orientation 90",
         [](PlnInitParam* p) {
             p->orientation = 90;
             p->resultLength = 4320;
         },
         0, 7, 3},
        {"orientation 180", [](PlnInitParam* p) { p->orientation = 180; }, 0, 7, 2},
        {"orientation 270",
         [](PlnInitParam* p) {
             p->orientation = 270;
             p->resultLength = 4320;
         },
         0, 7, 3},
        {"orientation 45", [](PlnInitParam* p) { p->orientation = 45; }, 2, 0, 0},
        {"orientation -90", [](PlnInitParam* p) { p->orientation = -90; }, 2, 0, 0},
        {"frame width 0", [](PlnInitParam* p) { p->frameWidth = 0; }, 2, 0, 0},
        {"frame height 0", [](PlnInitParam* p) { p->frameHeight = 0; }, 2, 0, 0},
        {"bar height 0", [](PlnInitParam* p) { p->barHeight = 0; }, 2, 0, 0},
        // Refused before they divide by zero or wrap.
        {"preview width 0", [](PlnInitParam* p) { p->previewWidth = 0; }, 2, 0, 0},
        {"preview height 0", [](PlnInitParam* p) { p->previewHeight = 0; }, 2, 0, 0},
        {"negative preview height", [](PlnInitParam* p) { p->previewHeight = -720; }, 2, 0, 0},
        {"negative frame width", [](PlnInitParam* p) { p->frameWidth = -1920; }, 2, 0, 0},
        {"negative result length", [](PlnInitParam* p) { p->resultLength = -1; }, 2, 0, 0},
        {"frame width 2 along x",
         [](PlnInitParam* p) {
             p->frameWidth = 2;
             p->resultLength = 2;
         },
         2, 0, 0},
        {"frame height 1 along y",
         [](PlnInitParam* p) {
             p->orientation = 90;
             p->frameHeight = 1;
             p->resultLength = 1;
         },
         2, 0, 0},
        {"frame of 1e9 pixels",
         [](PlnInitParam* p) {
             p->frameWidth = 40000;
             p->frameHeight = 25000;
             p->resultLength = 40000;
             p->workSize = INT32_MAX;
         },
         2, 0, 0},
        {"bar of one pixel: tracking height 0", [](PlnInitParam* p) { p->barHeight = 1; }, 2, 0, 0},
        {"mixed units of the fields of view",
         [](PlnInitParam* p) {
             p->fovH = 1.2f;
             p->fovV = 50.0f;
         },
         2, 0, 0},
        {"frame format unknown", [](PlnInitParam* p) { p->frameFormat = 0x999; }, 3, 0, 0},
        // What the frame road can never serve: odd frames outside the capture
        // mode, previews the resize or the thumbnail do not take, tracking
        // heights at which every shift is too fast, tracking sizes beyond
        // the frames.
        {"odd frames",
         [](PlnInitParam* p) {
             p->frameWidth = 1919;
             p->frameHeight = 1079;
         },
         2, 0, 0},
        {"odd frame width, one side",
         [](PlnInitParam* p) {
             p->mode = 1;
             p->frameWidth = 1919;
         },
         2, 0, 0},
        {"odd frame height, other side",
         [](PlnInitParam* p) {
             p->mode = 2;
             p->frameHeight = 1079;
         },
         2, 0, 0},
        {"odd frames in the capture mode",
         [](PlnInitParam* p) {
             p->mode = 4;
             p->frameWidth = 1919;
             p->frameHeight = 1079;
         },
         0, 7, 2},
        {"grey preview", [](PlnInitParam* p) { p->previewFormat = 0x701; }, 2, 0, 0},
        {"4:2:2 semi-planar preview", [](PlnInitParam* p) { p->previewFormat = 0x803; }, 2, 0, 0},
        {"swapped 4:2:2 semi-planar preview", [](PlnInitParam* p) { p->previewFormat = 0x804; }, 2,
         0, 0},
        {"packed preview", [](PlnInitParam* p) { p->previewFormat = 0x501; }, 0, 7, 2},
        {"three-plane preview", [](PlnInitParam* p) { p->previewFormat = 0x601; }, 0, 7, 2},
        {"swapped three-plane preview", [](PlnInitParam* p) { p->previewFormat = 0x605; }, 0, 7, 2},
        {"other pair order preview", [](PlnInitParam* p) { p->previewFormat = 0x801; }, 0, 7, 2},
        {"bar height 2", [](PlnInitParam* p) { p->barHeight = 2; }, 2, 0, 0},
        {"bar height 4", [](PlnInitParam* p) { p->barHeight = 4; }, 2, 0, 0},
        {"bar height 9: tracking height 8", [](PlnInitParam* p) { p->barHeight = 9; }, 2, 0, 0},
        {"bar height 10", [](PlnInitParam* p) { p->barHeight = 10; }, 0, 7, 2},
        // Along y the tracking height is the preview's other side at bar scale.
        {"bar 19 along y: tracking 18x10",
         [](PlnInitParam* p) {
             p->orientation = 90;
             p->resultLength = 4320;
             p->barHeight = 19;
         },
         0, 7, 3},
        {"bar 16 along y: tracking height 8",
         [](PlnInitParam* p) {
             p->orientation = 90;
             p->resultLength = 4320;
             p->barHeight = 16;
         },
         2, 0, 0},
        {"frames of the tracking size",
         [](PlnInitParam* p) {
             p->frameWidth = 1280;
             p->frameHeight = 720;
             p->previewWidth = 640;
             p->previewHeight = 360;
             p->barHeight = 720;
             p->resultLength = 3872;
         },
         0, 7, 2},
        {"tracking size beyond the frames",
         [](PlnInitParam* p) {
             p->frameWidth = 1280;
             p->frameHeight = 720;
             p->barHeight = 722;
             p->resultLength = 3872;
         },
         2, 0, 0},
        {"tracking width beyond the frames",
         [](PlnInitParam* p) {
             p->frameWidth = 1280;
             p->frameHeight = 960;
             p->barHeight = 760;
             p->resultLength = 3872;
         },
         2, 0, 0},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
        c.edit(&p);
        void* handle = reinterpret_cast<void*>(0x1);  // left alone on failure
        const int rc = PLN_Init(&p, &handle);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
            EXPECT_EQ(plnActiveEngine(), nullptr);
            continue;
        }
        ASSERT_EQ(handle, plnActiveEngine());
        PlnEngine* e = engineOf(handle);
        if (c.rc == 0) {
            EXPECT_EQ(e->mosaic->plannedFrames, c.frames);
            EXPECT_EQ(e->axis, c.axis);
            EXPECT_NE(e->sweep, nullptr);
        }
        EXPECT_EQ(PLN_Uninit(&handle), 0);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(plnActiveEngine(), nullptr);
    }
    void* handle = nullptr;
    EXPECT_EQ(PLN_Init(nullptr, &handle), 2);
    const PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
    EXPECT_EQ(PLN_Init(&p, nullptr), 2);
    EXPECT_EQ(plnActiveEngine(), nullptr);
}

TEST(PlnInit, CapturesModesAsFlagWords) {
    const struct {
        i32 mode;
        u32 flags;
    } cases[] = {{0, 0x40},   {1, 0x10},         {2, 0x20},   {3, 3},
                 {4, 0x1040}, {-1, 0xFFFFFFFFu}, {0x30, 0x30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
        p.mode = c.mode;
        void* handle = nullptr;
        ASSERT_EQ(PLN_Init(&p, &handle), 0);
        EXPECT_EQ(engineOf(handle)->flags, c.flags);
        EXPECT_EQ(engineOf(handle)->mosaic->flags, c.flags);
        EXPECT_EQ(PLN_Uninit(&handle), 0);
    }
}

TEST(PlnInit, CarvesTheWorkingBlock) {
    PlnInitParam p = exampleParams(sharedBlock(), 100 << 20);
    void* handle = nullptr;
    const i64 heap = VzTestLiveCount(nullptr);
    ASSERT_EQ(PLN_Init(&p, &handle), 0);
    const PlnEngine* e = engineOf(handle);
    const u8* base = sharedBlock();
    auto within = [&](const void* ptr, i64 from, i64 to) {
        const u8* q = static_cast<const u8*>(ptr);
        return q >= base + from && q < base + to;
    };
    const i64 S = captest::kExampleS;
    const i64 a = 3939744, b = 2124000, c = 268352;
    EXPECT_TRUE(within(e->mosaic, 0, a));
    EXPECT_TRUE(within(e->guide, a + 256, a + 256 + b));
    EXPECT_TRUE(within(e->guide->work.plane[0], a + 256, a + 256 + b));
    EXPECT_TRUE(within(e->sizePlan, a + b + 512, a + b + 512 + c));
    EXPECT_TRUE(within(e->hints, a + b + c + 768, a + b + c + 768 + 13064));
    EXPECT_TRUE(within(e, S + 1024, p.workSize - 512));
    EXPECT_TRUE(within(e->barImage.plane[0], S + 1024, p.workSize - 512));
    ASSERT_NE(e->stitchBlock, nullptr);
    const i64 stitch = i64{p.workSize} - 4096 - S - 2621440;
    EXPECT_TRUE(within(e->stitchBlock, S + 1024, p.workSize - 512));
    EXPECT_TRUE(within(e->stitchBlock + stitch - 1, S + 1024, p.workSize - 512));
    // The thread pool runs on the context's manager, not the default heap.
    EXPECT_TRUE(within(e->pool, S + 1024, p.workSize - 512));
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
    EXPECT_EQ(PLN_Uninit(&handle), 0);
}

TEST(PlnInit, WithoutAWorkingBlockEverythingIsOnTheDefaultHeap) {
    PlnInitParam p = exampleParams(nullptr, 100 << 20);
    void* handle = nullptr;
    const i64 heap = VzTestLiveCount(nullptr);
    ASSERT_EQ(PLN_Init(&p, &handle), 0);
    const PlnEngine* e = engineOf(handle);
    EXPECT_EQ(e->mgr, nullptr);
    EXPECT_EQ(e->stitchBlock, nullptr);
    EXPECT_EQ(e->mosaic->mgr, nullptr);
    EXPECT_EQ(e->guide->mgr, nullptr);
    EXPECT_GT(VzTestLiveCount(nullptr), heap);
    EXPECT_EQ(PLN_Uninit(&handle), 0);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
}

// A flat frame of w x h in 0x802 whose pixels the vector owns.
PlaneImage flatFrame(std::vector<u8>* pixels, i32 w, i32 h) {
    pixels->assign(static_cast<size_t>(w) * h * 3 / 2, 0x60);
    PlaneImage img{};
    img.format = 0x802;
    img.width = w;
    img.height = h;
    img.plane[0] = pixels->data();
    img.plane[1] = pixels->data() + static_cast<size_t>(w) * h;
    img.pitch[0] = img.pitch[1] = w;
    return img;
}

// Without a working block the plan is held against the size alone: bars the
// frames cannot justify are refused, and what is taken stays small. Tiny
// frames with a long result and bars far taller than the frames used to take
// gigabytes of bar images.
TEST(PlnInit, BarImagesWithoutAWorkingBlockStaySmall) {
    struct {
        i32 bar;
        int rc;
    } cases[] = {{1000, 2}, {2000, 2}, {8000, 2}, {38, 2}, {36, 0}, {20, 0}, {10, 0}};
    std::vector<u8> pixels;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bar);
        PlnInitParam p = exampleParams(nullptr, INT32_MAX);
        p.frameWidth = p.previewWidth = 64;
        p.frameHeight = p.previewHeight = 36;
        p.resultLength = 700;
        p.barHeight = c.bar;
        const i64 before = VzTestHeapServed();
        void* handle = nullptr;
        ASSERT_EQ(PLN_Init(&p, &handle), c.rc);
        if (c.rc != 0) continue;
        EXPECT_LT(VzTestHeapServed() - before, i64{64} << 20);
        PlaneImage frame = flatFrame(&pixels, 64, 36);
        const i64 process = VzTestHeapServed();
        for (int k = 0; k < 2; ++k)
            PLN_Process(&handle, &frame, &frame, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr);
        EXPECT_LT(VzTestHeapServed() - process, i64{16} << 20);
        EXPECT_EQ(PLN_Uninit(&handle), 0);
    }
    // The tallest bar ordinary frames take, on a whole circle: the bar images
    // are a few times the panorama, not more.
    PlnInitParam p = exampleParams(nullptr, INT32_MAX);
    p.mode = 1;
    p.resultLength = 11600;
    p.barHeight = 1080;
    const i64 before = VzTestHeapServed();
    void* handle = nullptr;
    ASSERT_EQ(PLN_Init(&p, &handle), 0);
#if defined(VZBASE_TEST_HOOKS)
    printf("bar 1080 on a circle of 1920x1080 frames: PLN_Init took %.1f MB of the heap\n",
           static_cast<double>(VzTestHeapServed() - before) / (1 << 20));
#endif
    EXPECT_LT(VzTestHeapServed() - before, i64{256} << 20);
    EXPECT_EQ(PLN_Uninit(&handle), 0);
}

// Tall bars on a working block: the plan counts the bar images, so a big
// enough block always takes them, and a block too small gives 4 only where a
// bigger one fits. The bar images used to be set up outside the plan and out
// of the reserve: 4 for every block once the bar was 374 or taller.
TEST(PlnInit, TallBarsFitABigEnoughBlock) {
    const i32 length = PLN_CalcResultLength(1920, 1080, 0, 0, 0, 60.0f, 120.0f);
    ASSERT_GT(length, 1920);
    for (i32 bar : {200, 374, 500, 750, 1000}) {
        SCOPED_TRACE(bar);
        PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
        p.resultLength = length;
        p.barHeight = bar;
        void* handle = nullptr;
        ASSERT_EQ(PLN_Init(&p, &handle), 0);
        const PlnEngine* e = engineOf(handle);
        const u8* base = sharedBlock();
        const u8* bars = e->barImage.plane[0];
        EXPECT_TRUE(bars >= base && bars < base + kSharedSize);
        // The guide's slice holds its tracker at the tracking size: the first
        // frame is taken and handed over.
        std::vector<u8> full, preview;
        PlaneImage f = flatFrame(&full, 1920, 1080), v = flatFrame(&preview, 1280, 720);
        EXPECT_EQ(PLN_Process(&handle, &f, &v, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(e->mosaic->fedCount, 1);
        EXPECT_EQ(PLN_Uninit(&handle), 0);
        // From small blocks up: 2 while nothing fits, 4 while only fewer
        // frames than the plan allows would, then 0 for every larger block.
        bool accepted = false, pendingNoMem = false;
        for (i32 mb = 8; mb <= 160; mb += 8) {
            SCOPED_TRACE(mb);
            p.workSize = mb << 20;
            const int rc = PLN_Init(&p, &handle);
            EXPECT_TRUE(rc == 0 || rc == 2 || rc == 4) << rc;
            if (accepted) {
                EXPECT_EQ(rc, 0);
            }
            if (rc == 4) pendingNoMem = true;
            if (rc == 0) {
                accepted = true;
                pendingNoMem = false;
                EXPECT_EQ(PLN_Uninit(&handle), 0);
            }
        }
        EXPECT_TRUE(accepted);
        EXPECT_FALSE(pendingNoMem);
    }
}

TEST(PlnInit, TwiceKeepsTheFirstEngine) {
    PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
    void* first = nullptr;
    ASSERT_EQ(PLN_Init(&p, &first), 0);
    void* second = nullptr;
    EXPECT_EQ(PLN_Init(&p, &second), 2);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(plnActiveEngine(), first);
    i32 rect[4] = {-1, -1, -1, -1};
    EXPECT_EQ(PLN_GetFullProgressBarRect(&first, rect), 0);
    EXPECT_EQ(rect[2], 1076);
    EXPECT_EQ(rect[3], 200);
    EXPECT_EQ(engineOf(first)->running, 1);
    EXPECT_EQ(PLN_Uninit(&first), 0);
    // A new engine after the first is gone.
    void* again = nullptr;
    ASSERT_EQ(PLN_Init(&p, &again), 0);
    EXPECT_EQ(plnActiveEngine(), again);
    EXPECT_EQ(PLN_Uninit(&again), 0);
}

TEST(PlnUninit, BadHandles) {
    PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
    void* handle = nullptr;
    EXPECT_EQ(PLN_Uninit(nullptr), 2);
    EXPECT_EQ(PLN_Uninit(&handle), 2);
    ASSERT_EQ(PLN_Init(&p, &handle), 0);
    void* other = reinterpret_cast<u8*>(handle) + 16;
    EXPECT_EQ(PLN_Uninit(&other), 2);
    void* copy = handle;
    EXPECT_EQ(PLN_Uninit(&handle), 0);
    EXPECT_EQ(PLN_Uninit(&copy), 2);  // stale
}

// Every export that takes a handle refuses the ones that are not the live engine.
TEST(PlnExports, HandleChecks) {
    PlaneImage img{};
    const float rates[3] = {0.1f, 0.2f, 0.3f};
    i32 rect[4] = {0, 0, 0, 0};
    auto all = [&](void** h) {
        return std::vector<int>{
            PLN_Process(h, &img, &img, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr),
            PLN_PushSensorDataIn(h, rates, 1000, 4),
            PLN_Capture(h, &img),
            PLN_AdjustUI(h, 0x3001, nullptr, rect, nullptr, nullptr, nullptr, nullptr),
            PLN_Uninit(h),
        };
    };
    const std::vector<int> refused(5, 2);
    void* none = nullptr;
    EXPECT_EQ(all(nullptr), refused);
    EXPECT_EQ(all(&none), refused);
    void* bogus = &img;
    EXPECT_EQ(all(&bogus), refused);
    EXPECT_EQ(PLN_GetFullProgressBarRect(nullptr, rect), 2);
    EXPECT_EQ(PLN_GetFullProgressBarRect(&none, rect), 0);  // no engine: nothing written
    EXPECT_EQ(PLN_GetFullProgressBarRect(&bogus, rect), 2);
    EXPECT_EQ(rect[2], 0);

    PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
    void* handle = nullptr;
    ASSERT_EQ(PLN_Init(&p, &handle), 0);
    EXPECT_EQ(all(&bogus), refused);
    EXPECT_EQ(PLN_GetFullProgressBarRect(&handle, nullptr), 0);
    EXPECT_EQ(PLN_GetFullProgressBarRect(&handle, rect), 0);
    EXPECT_EQ(rect[0], 0);
    EXPECT_EQ(rect[1], 0);
    EXPECT_EQ(rect[2], 1076);
    EXPECT_EQ(rect[3], 200);
    EXPECT_EQ(PLN_PushSensorDataIn(&handle, nullptr, 1000, 4), 2);
    EXPECT_EQ(PLN_PushSensorDataIn(&handle, rates, 1000, 4), 0);
    EXPECT_EQ(PLN_PushSensorDataIn(&handle, rates, 1000, 1), 0);  // other sensors are dropped
    EXPECT_EQ(PLN_Capture(&handle, nullptr), 2);
    EXPECT_EQ(PLN_Capture(&handle, &img), 0);  // not the capture mode: nothing kept
    EXPECT_EQ(PLN_Uninit(&handle), 0);
    EXPECT_EQ(all(&handle), refused);
}

TEST(PlnVersionInfo, Fields) {
    EXPECT_EQ(PLN_GetVersionInfo(nullptr), 2);
    PlnVersion v{};
    ASSERT_EQ(PLN_GetVersionInfo(&v), 0);
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 6);
    EXPECT_EQ(v.build, 125235105);
    EXPECT_EQ(v.revision, 175);
    EXPECT_STREQ(v.buildDate, "11/09/2020");
    EXPECT_STREQ(v.versionText, "V_QRT_Pallanor_1.6.125235105.175");
    ASSERT_NE(v.notice, nullptr);
    EXPECT_GT(std::strlen(v.notice), 0u);
}

// What sweepInit allocates for a horizontal sweep: handle, result record,
// core, frame and work records, the grid's five arrays and three per ring
// (7 rings), the guide-frame table, the canvas with its footprint and face
// slot arrays (two buffers a slot), the warp slots, four guide arrays and
// the two face-region arrays.
const int kStitchAllocations = 5 + 5 + 21 + 1 + 3 + 60 + 1 + 4 + 2;

// Then the facades'. The allocations a facade's creation makes on the
// default heap, counted by failing each in turn.
template <class Make, class Destroy> int creationAllocations(Make make, Destroy destroy) {
    int n = 0;
    for (int nth = 1; nth < 1000; ++nth) {
        VzTestFailNthAlloc(nth);
        FaceEngineFacadeRec* f = make();
        VzTestFailNthAlloc(0);
        if (f) {
            destroy(&f);
            break;
        }
        ++n;
    }
    return n;
}

// Both facades the core makes.
[[maybe_unused]] int facadeAllocations() {
    return creationAllocations([] { return faceDetFacadeCreate(nullptr, 18, 8); },
                               faceDetFacadeDestroy) +
           creationAllocations([] { return faceAlignFacadeCreate(nullptr); },
                               faceAlignFacadeDestroy);
}

// Each allocation of PLN_Init fails in turn: 4, and nothing is left behind.
void outOfMemoryRun(void* work, i32 size) {
#if !defined(VZBASE_TEST_HOOKS)
    (void)work, (void)size;
    GTEST_SKIP() << "needs the base library's test hooks";
#else
    const PlnInitParam p = exampleParams(work, size);
    const i64 heap = VzTestLiveCount(nullptr);
    int failures = 0;
    for (int nth = 1; nth < 1000; ++nth) {
        void* handle = nullptr;
        VzTestFailNthAlloc(nth);
        const int rc = PLN_Init(&p, &handle);
        VzTestFailNthAlloc(0);
        if (rc == 0) {
            const bool complete = engineOf(handle)->pool != nullptr;
            EXPECT_EQ(PLN_Uninit(&handle), 0);
            EXPECT_EQ(VzTestLiveCount(nullptr), heap);
            // A thread pool that cannot be made is no error: the tracker
            // then runs without one. Any other allocation is not optional.
            if (complete) break;
            continue;
        }
        EXPECT_EQ(rc, 4) << "allocation " << nth;
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(plnActiveEngine(), nullptr);
        EXPECT_EQ(VzTestLiveCount(nullptr), heap) << "allocation " << nth;
        ++failures;
    }
    // Context, three bar images and the preview bar image, four module
    // records, two planned-position tables, the working image (and the stitch
    // block with a working block), then the stitch engine's own.
    EXPECT_EQ(failures, (work ? 13 : 12) + kStitchAllocations + facadeAllocations());
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
#endif
}

TEST(PlnInit, OutOfMemoryOnTheDefaultHeap) { outOfMemoryRun(nullptr, 100 << 20); }
TEST(PlnInit, OutOfMemoryInTheWorkingBlock) { outOfMemoryRun(sharedBlock(), 100 << 20); }

// Runs in a folder of its own so that a threshold file can be laid there.
class ThresholdFile : public testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("pln_threshold_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& text) {
        std::ofstream(kPlnThresholdFile, std::ios::binary) << text;
    }
    void remove() { std::filesystem::remove(kPlnThresholdFile); }
    static i32 initAndRead() {
        PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
        void* handle = nullptr;
        EXPECT_EQ(PLN_Init(&p, &handle), 0);
        EXPECT_EQ(PLN_Uninit(&handle), 0);
        return plnParallaxThreshold();
    }
    std::filesystem::path old_, dir_;
};

TEST_F(ThresholdFile, KeptFromOneEngineToTheNext) {
    EXPECT_EQ(initAndRead(), 10000);
    write("# tuning\r\nparallax_threshold=12 34\r\n");
    EXPECT_EQ(initAndRead(), 34);
    write("no key here\n");
    EXPECT_EQ(initAndRead(), 34);  // the value of the earlier engine stays
    write("parallax_threshold -5\n");
    EXPECT_EQ(initAndRead(), 5);
    write("parallax_threshold\n");
    EXPECT_EQ(initAndRead(), 0);
    write("parallax_threshold 123456789012345678901234567890\n");
    EXPECT_EQ(initAndRead(), INT32_MAX);
    remove();
    EXPECT_EQ(initAndRead(), 10000);
}

TEST_F(ThresholdFile, NothingInItMakesInitFail) {
    write(std::string("\0\xff\x01parallax_threshold\n", 23) + std::string(1000, '9'));
    PlnInitParam p = exampleParams(sharedBlock(), kSharedSize);
    void* handle = nullptr;
    EXPECT_EQ(PLN_Init(&p, &handle), 0);
    EXPECT_EQ(PLN_Uninit(&handle), 0);
    remove();
    std::filesystem::create_directory(kPlnThresholdFile);  // a folder by that name
    EXPECT_EQ(PLN_Init(&p, &handle), 0);
    EXPECT_EQ(PLN_Uninit(&handle), 0);
}

// Sensor pushes from another thread while engines come and go: each push
// sees a live engine (0) or none (2), and the mutexes stay valid throughout.
TEST(PlnConcurrency, SensorPushesAcrossUninit) {
    PlnInitParam p = exampleParams(nullptr, 100 << 20);
    for (int round = 0; round < 8; ++round) {
        void* handle = nullptr;
        ASSERT_EQ(PLN_Init(&p, &handle), 0);
        void* seen = handle;  // the pusher's own copy of the handle
        std::atomic<bool> stop{false};
        std::atomic<int> accepted{0}, refused{0}, other{0};
        std::thread pusher([&] {
            const float rates[3] = {0.5f, 0.0f, 0.0f};
            void* h = seen;
            while (!stop.load()) {
                const int rc = PLN_PushSensorDataIn(&h, rates, 1000, 4);
                (rc == 0 ? accepted : rc == 2 ? refused : other)++;
            }
        });
        while (accepted.load() == 0) std::this_thread::yield();
        EXPECT_EQ(PLN_Uninit(&handle), 0);
        const int before = refused.load();
        while (refused.load() == before) std::this_thread::yield();
        stop = true;
        pusher.join();
        EXPECT_EQ(other.load(), 0);
        EXPECT_EQ(plnActiveEngine(), nullptr);
    }
}

TEST(PlnConcurrency, OneEngineFromRacingInits) {
    PlnInitParam p = exampleParams(nullptr, 100 << 20);
    for (int round = 0; round < 4; ++round) {
        std::vector<void*> handles(4, nullptr);
        std::vector<int> rcs(4, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] { rcs[t] = PLN_Init(&p, &handles[t]); });
        for (std::thread& t : threads) t.join();
        int winners = 0;
        for (int t = 0; t < 4; ++t) {
            if (rcs[t] == 0) {
                ++winners;
                EXPECT_EQ(handles[t], plnActiveEngine());
                EXPECT_EQ(PLN_Uninit(&handles[t]), 0);
            } else {
                EXPECT_EQ(rcs[t], 2);
                EXPECT_EQ(handles[t], nullptr);
            }
        }
        EXPECT_EQ(winners, 1);
    }
}

}  // namespace

namespace {

// The example on a block of exactly the planned size: the stitch engine's
// pool lies inside its share, and the teardown leaves the heap as it was.
TEST(PlnInit, ExampleOnThePlannedBlockCreatesTheStitchEngine) {
    const i32 size = exampleFit(7);
    captest::WorkBlock block(size);
    const PlnInitParam p = exampleParams(block.bytes, size);
    const i64 heap = VzTestLiveCount(nullptr);
    void* handle = nullptr;
    ASSERT_EQ(PLN_Init(&p, &handle), 0);
    const PlnEngine* e = engineOf(handle);
    ASSERT_NE(e->sweep, nullptr);
    ASSERT_NE(e->sweep->core, nullptr);
    EXPECT_EQ(e->sweep->maxFrames, 7);
    EXPECT_EQ(e->sweep->core->format, 0x802u);
    EXPECT_EQ(static_cast<void*>(e->sweep->poolHandle), static_cast<void*>(e->stitchBlock));
    const u8* s = e->stitchBlock;
    const u8* core = reinterpret_cast<const u8*>(e->sweep->core);
    EXPECT_TRUE(core > s && core < s + e->sweep->blockSize);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
    EXPECT_EQ(PLN_Uninit(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
}

}  // namespace

#if defined(PLN_TEST_HOOKS)
namespace {

std::atomic<int> gRegistered{0};
std::atomic<bool> gRelease{false};
int slowRegister(SweepCore*, i32) {
    ++gRegistered;
    while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
int apart(SweepCore* core, i32) {
    core->composeFlag = 0;
    return 0;
}

// PLN_Uninit while the stitch engine's worker is inside a frame: the worker
// ends after that frame, is joined, and nothing is left behind.
TEST(PlnUninit, DuringASweepJoinsTheStitchWorker) {
    const SweepStepHooks steps = {slowRegister, apart, nullptr};
    sweepTestSetSteps(&steps);
    gRegistered = 0;
    gRelease = false;
    const PlnInitParam p = exampleParams(nullptr, 100 << 20);
    const i64 heap = VzTestLiveCount(nullptr);
    void* handle = nullptr;
    ASSERT_EQ(PLN_Init(&p, &handle), 0);
    std::vector<u8> pixels(1920 * 1080 * 3 / 2, 0x40);
    PlaneImage frame{};
    frame.format = 0x802;
    frame.width = 1920;
    frame.height = 1080;
    frame.plane[0] = pixels.data();
    frame.plane[1] = pixels.data() + 1920 * 1080;
    frame.pitch[0] = frame.pitch[1] = 1920;
    SweepHandle* sweep = engineOf(handle)->sweep;
    for (int k = 0; k < 3; ++k) ASSERT_EQ(sweepAddFrame(sweep, &frame, 40 * k, 0), 0);
    while (gRegistered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gRelease = true;
    });
    EXPECT_EQ(PLN_Uninit(&handle), 0);
    release.join();
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(gRegistered.load(), 1);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
    sweepTestSetSteps(nullptr);
}

}  // namespace
#endif
