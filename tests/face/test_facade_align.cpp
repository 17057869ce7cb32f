// The aligner facade: lifecycle on a locked pool, every out-of-memory path of
// creation with nothing kept, and a process call through the facade.
#include <gtest/gtest.h>

#include <vector>

#include "face/align_testnets.h"
#include "face/align_testutil.h"
#include "face/face.h"
#include "vzbase.h"

using namespace aligntest;

namespace {

// Runs an aligner facade on a pool laid over a test-owned buffer and counts live allocations to
// see that nothing stays behind. The buffer is set up before the pool and outlives it, since a
// destructor's body runs before the members go. One test follows a facade through creation, calls
// and destruction; the other makes creation fail at one allocation after another.
struct AlignPool {
    std::vector<u8> mem;
    LockedPool* pool = nullptr;
    explicit AlignPool(size_t bytes) : mem(bytes) { pool = poolCreate(mem.data(), mem.size()); }
    ~AlignPool() { poolDestroy(pool); }
    i64 live() const { return VzTestLiveCount(pool->manager); }
};

const size_t kAlignPoolBytes = FACE_FACADE_BLOCK + (1 << 16);

}  // namespace

TEST(FaceAlignFacade, LifecycleAndProcess) {
    UseTestNets nets(testNetA(std::vector<float>(58, 0.0f)),
                     testNetB(std::vector<float>(452, 0.0f), 0, 3));
    AlignPool p(kAlignPoolBytes);
    ASSERT_NE(p.pool, nullptr);
    FaceEngineFacadeRec* f = faceAlignFacadeCreate(p.pool);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->aligner, nullptr);
    EXPECT_EQ(f->detector, nullptr);
    EXPECT_EQ(p.live(), 2);  // the record and the private block

    Plane img = makePlane(0x701, 200, 160,
                          [](i32 x, i32 y, u8* c) { c[0] = c[1] = c[2] = u8(x * y); });
    FaceRect r = {50, 40, 80, 80};
    i32 o = 1;
    FaceRectList list = {&r, 1, &o};
    std::vector<FaceAlignResult> out(FA_CONTEXTS);
    EXPECT_EQ(faceAlignFacadeProcess(f, &img.im, &list, 0, 4, out.data()), 0);
    EXPECT_EQ(out[0].status, 0);
    // The 5 in place of 4 is the sole change from the call that returned 0, so the 2 comes from
    // it.
    EXPECT_EQ(faceAlignFacadeProcess(f, &img.im, &list, 0, 5, out.data()), 2);
    EXPECT_EQ(faceAlignFacadeProcess(nullptr, &img.im, &list, 0, 4, out.data()), 2);

    faceAlignFacadeDestroy(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(p.live(), 0);
    faceAlignFacadeDestroy(&f);
    faceAlignFacadeDestroy(nullptr);
    // Room for the record but not the block.
    AlignPool small(FACE_FACADE_BLOCK / 2);
    EXPECT_EQ(faceAlignFacadeCreate(small.pool), nullptr);
    EXPECT_EQ(small.live(), 0);
}

TEST(FaceAlignFacade, EveryOutOfMemoryPathOfCreate) {
    AlignPool p(kAlignPoolBytes);
    ASSERT_NE(p.pool, nullptr);
    const i64 heap = VzTestLiveCount(nullptr);
    int n = 1;
    // n ends one past the number of allocations creation makes: the armed failure is then not
    // reached and creation succeeds.
    for (; n < 400; ++n) {
        VzTestFailNthAlloc(n);
        FaceEngineFacadeRec* f = faceAlignFacadeCreate(p.pool);
        // Disarmed before the checks and the destroy, so that a later allocation cannot hit it.
        VzTestFailNthAlloc(0);
        EXPECT_EQ(p.live(), f ? 2 : 0) << n;
        EXPECT_EQ(VzTestLiveCount(nullptr), heap) << n;
        if (f) {
            faceAlignFacadeDestroy(&f);
            break;
        }
    }
    // Above 110 means that at least 110 allocations were failed in turn; 400 would mean that
    // creation never succeeded.
    EXPECT_GT(n, 110);
    EXPECT_LT(n, 400);
    EXPECT_EQ(p.live(), 0);
}
