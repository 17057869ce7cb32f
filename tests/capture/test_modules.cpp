/*
 * Checks the planned-position tables, start codes, size limits and hint markers one by one, then
 * as engCreateModules builds the four records together. moduleParams supplies the parameters and
 * two holders keep the records: PlanHolder frees its plan itself, while Modules needs a call to
 * free() after a successful create. Memory comes from the default heap or, when slices are given,
 * from the caller's block. Leaks show as a difference between two VzTestLiveCount readings taken
 * around the calls under test. A forced allocation failure has to be switched off with 0 before
 * other code allocates.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture_fixture.h"
#include "guide.h"
#include "modparams.h"
#include "mosaic.h"
#include "sizeplan.h"
#include "vzbase.h"

// Found by argument lookup from the standard algorithms and from gtest.
inline bool operator==(const IPoint& a, const IPoint& b) { return a.x == b.x && a.y == b.y; }
// This and the operator above have to stay outside the unnamed namespace: argument lookup ignores
// the using-directive such a namespace implies, so the vector comparison would not find them
// there.
inline void PrintTo(const IPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace {

PlnModuleParams moduleParams(i32 axis, u32 flags, i32 tw = 356, i32 th = 200, float scale = 1.0f) {
    PlnModuleParams p{};
    p.axis = axis;
    p.flags = flags;
    p.startCode = modStartCode(flags, axis);
    p.imageFormat = 0x802;
    p.trackWidth = tw;
    p.trackHeight = th;
    p.scale = scale;
    return p;
}

// Copies a side's table so that gtest can compare and print it as a whole. A side without a table
// must have a count of 0 here, or the copy would read through null.
std::vector<IPoint> table(const MosaicSide& s) {
    return std::vector<IPoint>(s.planned, s.planned + s.plannedCount);
}

// A zeroed plan on the default heap, as engCreateModules makes one.
struct PlanHolder {
    // The zeroing has to come before the first init: mosaicPlanInit keeps a table it already
    // finds, so leftover bytes could pass for one.
    PlanHolder() : plan(static_cast<MosaicPlan*>(VzMemAlloc(nullptr, sizeof(MosaicPlan)))) {
        VzMemSet(plan, 0, sizeof(MosaicPlan));
    }
    ~PlanHolder() { mosaicPlanFree(&plan); }
    MosaicPlan* plan;
};

// With five frames, 0x40 gives each side (5 - 1) / 2 = 2 positions, leading away from the start in
// opposite directions. The one-sided layouts put all 5 - 1 = 4 in one table that begins a step
// behind the start: along x with 0x20, entry i is (i - 1) * 100, so -100, 0, 100, 200. 0x10
// mirrors the signs, fills side 2 and leaves side 1 a table of zeros. Along y the signs are the
// reverse of those along x.
TEST(MosaicPlan, PlannedPositions) {
    const std::vector<IPoint> none;
    struct {
        const char* name;
        u32 flags;
        i32 axis;
        i32 step[2];
        std::vector<IPoint> side1, side2;
        bool side2Table;
    } cases[] = {
        {"both sides along x",
         0x40,
         2,
         {100, 0},
         {{100, 0}, {200, 0}},
         {{-100, 0}, {-200, 0}},
         true},
        {"both sides along y", 0x40, 3, {0, 80}, {{0, -80}, {0, -160}}, {{0, 80}, {0, 160}}, true},
        {"one side 0x20 along x",
         0x20,
         2,
         {100, 0},
         {{-100, 0}, {0, 0}, {100, 0}, {200, 0}},
         none,
         false},
        {"one side 0x20 along y",
         0x20,
         3,
         {0, 80},
         {{0, 80}, {0, 0}, {0, -80}, {0, -160}},
         none,
         false},
        {"one side 0x10 along x",
         0x10,
         2,
         {100, 0},
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
         {{100, 0}, {0, 0}, {-100, 0}, {-200, 0}},
         true},
        {"one side 0x10 along y",
         0x10,
         3,
         {0, 80},
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
         {{0, -80}, {0, 0}, {0, 80}, {0, 160}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new plan for each case, so that no table of the previous layout can be reused. Its
        // destructor also runs when an ASSERT leaves the test early.
        PlanHolder h;
        const PlnModuleParams p = moduleParams(c.axis, c.flags);
        ASSERT_EQ(mosaicPlanInit(h.plan, &p, 5, c.step, nullptr), 0);
        EXPECT_EQ(h.plan->plannedFrames, 5);
        EXPECT_EQ(h.plan->startDir, p.startCode);
        EXPECT_EQ(h.plan->curDir, p.startCode);
        EXPECT_EQ(table(h.plan->side[0]), c.side1);
        EXPECT_EQ(h.plan->side[1].planned != nullptr, c.side2Table);
        if (c.side2Table) {
            EXPECT_EQ(table(h.plan->side[1]), c.side2);
        }
        for (const MosaicSide& s : h.plan->side) {
            EXPECT_EQ(s.canvasState, -1);
            EXPECT_EQ(s.plannedIndex, 0);
        }
    }
}

TEST(MosaicPlan, NoLayoutBitsNoTablesAndStepInTrackingPixels) {
    PlanHolder h;
    // Scale 2 with the odd step 101 tells truncation from rounding: 50.5 has to become 50, where
    // rounding would give 51. The step is stored although the layout has no tables.
    const PlnModuleParams p = moduleParams(2, 0x0, 356, 200, 2.0f);
    const i32 step[2] = {101, 0};
    ASSERT_EQ(mosaicPlanInit(h.plan, &p, 5, step, nullptr), 0);
    EXPECT_EQ(h.plan->side[0].planned, nullptr);
    EXPECT_EQ(h.plan->side[1].planned, nullptr);
    EXPECT_EQ(h.plan->stepX, 50);  // 101 / 2.0, truncated
    EXPECT_EQ(h.plan->stepY, 0);
}

TEST(MosaicPlan, ReInitReusesTheTables) {
    PlanHolder h;
    const PlnModuleParams p = moduleParams(2, 0x40);
    const i32 step[2] = {100, 0};
    ASSERT_EQ(mosaicPlanInit(h.plan, &p, 7, step, nullptr), 0);
    IPoint* first = h.plan->side[0].planned;
    // Read after the first init, so the tables are already counted. Seven frames mean three
    // positions a side and nine mean four, the last at 4 * 100 = 400. An unchanged count after the
    // switch to nine shows that the old tables were released.
    const i64 live = VzTestLiveCount(nullptr);
    ASSERT_EQ(mosaicPlanInit(h.plan, &p, 7, step, nullptr), 0);
    EXPECT_EQ(h.plan->side[0].planned, first);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
    // Another count gets a table of its own size.
    ASSERT_EQ(mosaicPlanInit(h.plan, &p, 9, step, nullptr), 0);
    EXPECT_EQ(h.plan->side[0].plannedCount, 4);
    EXPECT_EQ(h.plan->side[0].planned[3].x, 400);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
}

TEST(MosaicPlan, Refusals) {
    PlanHolder h;
    PlnModuleParams p = moduleParams(2, 0x40);
    const i32 step[2] = {100, 0};
    EXPECT_EQ(mosaicPlanInit(nullptr, &p, 5, step, nullptr), 2);
    EXPECT_EQ(mosaicPlanInit(h.plan, nullptr, 5, step, nullptr), 2);
    // Axis 4 is neither of the two directions, and the refusal comes after a table has been
    // allocated. The plan keeps owning that table, so the caller still has to free the plan after
    // a failed init.
    p.axis = 4;
    EXPECT_EQ(mosaicPlanInit(h.plan, &p, 5, step, nullptr), 2);
    EXPECT_NE(h.plan->side[0].planned, nullptr);  // stays allocated, freed with the plan
    p.flags = 0;
    EXPECT_EQ(mosaicPlanInit(h.plan, &p, 5, step, nullptr), 0);  // no tables, no axis needed
#if defined(VZBASE_TEST_HOOKS)
    PlanHolder fresh;
    p = moduleParams(2, 0x40);
    // Armed after the fresh plan has its record, so the second allocation is the second of the two
    // 0x40 tables and the first is already in the plan. The plan is a new one because a table that
    // h may still hold would need no allocation.
    VzTestFailNthAlloc(2);
    EXPECT_EQ(mosaicPlanInit(fresh.plan, &p, 5, step, nullptr), 4);
    VzTestFailNthAlloc(0);
#endif
}

// An empty handle is a success and a null pointer to a handle is an argument error, alike for all
// four records. Teardown can therefore call every free function however far creation got.
TEST(MosaicPlan, FreeOfAnEmptyHandle) {
    MosaicPlan* none = nullptr;
    EXPECT_EQ(mosaicPlanFree(&none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(mosaicPlanFree(nullptr), 2);
    GuideState* g = nullptr;
    EXPECT_EQ(guideStateFree(&g), 0);
    EXPECT_EQ(guideStateFree(nullptr), 2);
    SizePlan* s = nullptr;
    EXPECT_EQ(sizePlanFree(&s), 0);
    EXPECT_EQ(sizePlanFree(nullptr), 2);
    HintState* hs = nullptr;
    EXPECT_EQ(hintStateFree(&hs), 0);
    EXPECT_EQ(hintStateFree(nullptr), 2);
}

TEST(SizePlan, Fields) {
    struct {
        i32 w, h;
        // The caps cross over: seamCapX follows the height and seamCapY the width. For 1279 x
        // 1344, 1344 / 448 = 3 times 32 gives 96, and 1279 / 20 = 63 cut to a multiple of 32 gives
        // 32. 356 x 200 would come to 0 for both and gets the floor of 32. The paste minimums
        // match two fifths of a side cut to a multiple of 16: 1279 * 2 / 5 = 511, so 496.
        i32 minH, minW, capX, capY;
    } cases[] = {
        {356, 200, 80, 128, 32, 32},
        {1280, 896, 352, 512, 64, 64},  // 1280 / 20 = 64
        {1300, 895, 352, 512, 32, 64},  // (1300 / 20) & ~31
        {1279, 1344, 528, 496, 96, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        SizePlan s{};
        const PlnModuleParams p = moduleParams(3, 0x10, c.w, c.h);
        ASSERT_EQ(sizePlanInit(&s, &p), 0);
        EXPECT_EQ(s.trackWidth, c.w);
        EXPECT_EQ(s.trackHeight, c.h);
        EXPECT_EQ(s.direction, 2);  // 0x10 along y
        EXPECT_EQ(s.minPasteHeight, c.minH);
        EXPECT_EQ(s.minPasteWidth, c.minW);
        EXPECT_EQ(s.seamCapX, c.capX);
        EXPECT_EQ(s.seamCapY, c.capY);
        EXPECT_EQ(s.bandX, 8);
        EXPECT_EQ(s.bandY, 8);
    }
    EXPECT_EQ(sizePlanInit(nullptr, nullptr), 2);
    HintState hs{};
    const PlnModuleParams p = moduleParams(2, 0x40);
    ASSERT_EQ(hintStateInit(&hs, &p), 0);
    // The markers start at -1, so a zeroed record is not yet an initialised one.
    EXPECT_EQ(hs.marker[0], -1);
    EXPECT_EQ(hs.marker[1], -1);
    EXPECT_EQ(hs.held, 0);
    EXPECT_EQ(hintStateInit(nullptr, &p), 2);
}

// Exactly one of 0x10 and 0x20 has to be set for a code: 0x20 adds 1 and axis 3 adds 2, so 0x20
// along y is 3. Both bits or neither give -1.
TEST(ModuleParams, StartCode) {
    EXPECT_EQ(modStartCode(0x10, 2), 0);
    EXPECT_EQ(modStartCode(0x20, 2), 1);
    EXPECT_EQ(modStartCode(0x10, 3), 2);
    EXPECT_EQ(modStartCode(0x20, 3), 3);
    EXPECT_EQ(modStartCode(0x30, 2), -1);
    EXPECT_EQ(modStartCode(0x40, 3), -1);
    EXPECT_EQ(modStartCode(0x1040, 2), -1);
}

// Holds the four handles engCreateModules fills. There is no destructor, so a test has to call
// free() after a successful create, while a failed one must leave all four null, which none()
// checks.
struct Modules {
    MosaicPlan* a = nullptr;
    GuideState* b = nullptr;
    SizePlan* c = nullptr;
    HintState* d = nullptr;
    int create(const PlnModuleParams& p, i32 frames = 7) {
        const i32 step[2] = {120, 0};
        return engCreateModules(&p, frames, step, &a, &b, &c, &d);
    }
    void free() {
        mosaicPlanFree(&a);
        guideStateFree(&b);
        sizePlanFree(&c);
        hintStateFree(&d);
    }
    bool none() const { return !a && !b && !c && !d; }
};

TEST(CreateModules, OnTheSlicesOfABlock) {
    const i32 sizes[4] = {3939744, 2124000, 268352, 13064};
    // The extra 1024 bytes are the four gaps of 256 that the loop below leaves, one after each
    // slice.
    captest::WorkBlock block(sizes[0] + sizes[1] + sizes[2] + sizes[3] + 1024);
    PlnModuleParams p = moduleParams(2, 0x40);
    i64 off = 0;
    for (int m = 0; m < 4; ++m) {
        p.slice[m] = {block.bytes + off, sizes[m]};
        off += sizes[m] + 256;
    }
    const i64 heap = VzTestLiveCount(nullptr);
    Modules mods;
    ASSERT_EQ(mods.create(p), 0);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);  // nothing from the default heap
    // Each record and what it holds lies inside its own slice.
    auto inside = [&](const void* ptr, int m) {
        const u8* q = static_cast<const u8*>(ptr);
        // The end is exclusive, so a pointer into the gap behind a slice counts as outside it.
        return q >= p.slice[m].base && q < p.slice[m].base + p.slice[m].size;
    };
    EXPECT_TRUE(inside(mods.a, 0));
    EXPECT_TRUE(inside(mods.a->side[0].planned, 0));
    EXPECT_TRUE(inside(mods.b, 1));
    EXPECT_TRUE(inside(mods.b->work.plane[0], 1));
    EXPECT_TRUE(inside(mods.c, 2));
    EXPECT_TRUE(inside(mods.d, 3));
    EXPECT_EQ(mods.d->mgr2, mods.d->mgr);
    EXPECT_EQ(mods.a->plannedFrames, 7);
    EXPECT_EQ(mods.a->side[0].plannedCount, 3);
    EXPECT_EQ(mods.b->work.width, 356);
    EXPECT_EQ(mods.b->work.height, 200);
    EXPECT_EQ(mods.b->work.format, 0x802u);
    EXPECT_EQ(mods.b->trackState, 2);
    EXPECT_EQ(VzTestLiveCount(mods.b->mgr), 2);  // record and working image
    // The records live in the block, so they are freed while it is still in scope.
    mods.free();
    EXPECT_TRUE(mods.none());
}

TEST(CreateModules, OnTheDefaultHeap) {
    const i64 heap = VzTestLiveCount(nullptr);
    Modules mods;
    ASSERT_EQ(mods.create(moduleParams(3, 0x20, 200, 112)), 0);
    EXPECT_EQ(mods.a->mgr, nullptr);
    EXPECT_EQ(mods.a->curDir, 3);
    EXPECT_EQ(mods.c->direction, 3);
    mods.free();
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
}

TEST(CreateModules, Refusals) {
    Modules mods;
    const PlnModuleParams p = moduleParams(2, 0x40);
    const i32 step[2] = {120, 0};
    EXPECT_EQ(engCreateModules(nullptr, 7, step, &mods.a, &mods.b, &mods.c, &mods.d), 2);
    EXPECT_EQ(engCreateModules(&p, 7, step, nullptr, &mods.b, &mods.c, &mods.d), 2);
    EXPECT_EQ(engCreateModules(&p, 7, step, &mods.a, nullptr, &mods.c, &mods.d), 2);
    EXPECT_EQ(engCreateModules(&p, 7, step, &mods.a, &mods.b, nullptr, &mods.d), 2);
    // The fourth slot is written as well, so it is checked too.
    EXPECT_EQ(engCreateModules(&p, 7, step, &mods.a, &mods.b, &mods.c, nullptr), 2);
    // An odd tracking width or height is refused, each tried on its own against the accepted 356 x
    // 200.
    EXPECT_EQ(mods.create(moduleParams(2, 0x40, 357, 200)), 2);
    EXPECT_EQ(mods.create(moduleParams(2, 0x40, 356, 201)), 2);
    // A bad axis in a layout with planned positions, from the plan's init.
    EXPECT_EQ(mods.create(moduleParams(5, 0x40)), 2);
    // A preview format that images cannot be set up in.
    PlnModuleParams bad = moduleParams(2, 0x40);
    bad.imageFormat = 0x999;
    EXPECT_EQ(mods.create(bad), 3);
    EXPECT_TRUE(mods.none());
}

TEST(CreateModules, SliceTooSmallForItsRecordOrManager) {
    captest::WorkBlock block(1 << 20);
    PlnModuleParams p = moduleParams(2, 0x40);
    p.slice[0] = {block.bytes, 16};  // no manager fits
    p.slice[1] = {block.bytes + 4096, 4096};
    p.slice[2] = {block.bytes + 8192, 4096};
    p.slice[3] = {block.bytes + 12288, 4096};
    Modules mods;
    EXPECT_EQ(mods.create(p), 4);
    // Slice 0 now has room, so the failure has to come from slice 1: 356 * 200 = 71200 bytes for
    // the first plane alone do not go into 2048.
    p.slice[0] = {block.bytes + 65536, 65536};
    p.slice[1] = {block.bytes + 4096, 2048};  // the working image does not fit
    EXPECT_EQ(mods.create(p), 4);
    EXPECT_TRUE(mods.none());
}

TEST(CreateModules, EveryFailedAllocationFreesWhatWasMade) {
#if !defined(VZBASE_TEST_HOOKS)
    GTEST_SKIP() << "needs the base library's test hooks";
#else
    const i64 heap = VzTestLiveCount(nullptr);
    int failures = 0;
    // Fails the first allocation, then the second and so on, until nth is past the last one and
    // creation succeeds. With seven allocations that is the eighth pass.
    for (int nth = 1;; ++nth) {
        Modules mods;
        VzTestFailNthAlloc(nth);
        const int rc = mods.create(moduleParams(2, 0x40));
        // Switched off before anything else runs, since in the last pass the failure is still
        // waiting for an allocation that did not come.
        VzTestFailNthAlloc(0);
        if (rc == 0) {
            mods.free();
            break;
        }
        EXPECT_EQ(rc, 4) << "allocation " << nth;
        EXPECT_TRUE(mods.none());
        EXPECT_EQ(VzTestLiveCount(nullptr), heap) << "allocation " << nth;
        ++failures;
    }
    // Four records, two planned-position tables and the working image.
    EXPECT_EQ(failures, 7);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap);
#endif
}

}  // namespace
