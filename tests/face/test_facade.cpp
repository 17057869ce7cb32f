// Face lists and the detector facade: lifecycle on a locked pool, argument
// checks, and every out-of-memory path of creation with nothing kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "face/detector/fdetect.h"
#include "face/face.h"
#include "face/face_test_util.h"
#include "tqnn/tqnn_types.h"
#include "vzbase.h"

namespace {

// A locked pool over a heap block large enough for a facade.
struct Pool {
    // The pool lies inside this block. The destructor body destroys the pool before the member
    // frees the block.
    std::vector<u8> mem;
    LockedPool* pool = nullptr;
    explicit Pool(size_t bytes) : mem(bytes) { pool = poolCreate(mem.data(), mem.size()); }
    ~Pool() { poolDestroy(pool); }
    // Blocks now allocated from the pool's manager. It reads through pool, so a test must first
    // know that creation worked.
    i64 live() const { return VzTestLiveCount(pool->manager); }
};

// 65536 bytes beyond the private block leave room for the facade record, which comes from the same
// pool.
const size_t kPoolBytes = FACE_FACADE_BLOCK + (1 << 16);

TEST(FaceList, CreateFreeAndOutOfMemory) {
    Pool p(1 << 16);
    ASSERT_NE(p.pool, nullptr);
    // A junk value that is not null, so the checks show that the call itself writes the pointer.
    FaceList* l = reinterpret_cast<FaceList*>(1);
    ASSERT_EQ(faceListCreate(&l, 8, p.pool), 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(l->scores, nullptr);
    EXPECT_EQ(l->angles, nullptr);
    EXPECT_EQ(l->landmarks, nullptr);
    for (int i = 0; i < 8; ++i) {
        // The OR of the four sides is 0 only when each of them is 0.
        EXPECT_EQ(l->rects[i].left | l->rects[i].top | l->rects[i].right | l->rects[i].bottom, 0);
        EXPECT_EQ(l->orientations[i], 0);
    }
    EXPECT_EQ(p.live(), 3);
    faceListFree(&l, p.pool);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(p.live(), 0);
    // The first free set l to null, so this repeats the call on a null list; the next passes no
    // pointer at all. Both must do nothing.
    faceListFree(&l, p.pool);
    faceListFree(nullptr, p.pool);
    // Each of the three blocks failing: 4, *out null, the others given back.
    for (int n = 1; n <= 3; ++n) {
        FaceList* f = reinterpret_cast<FaceList*>(1);
        // Makes the nth allocation from here fail. The call with 0 turns this off before the
        // checks, so no later allocation is hit.
        VzTestFailNthAlloc(n);
        EXPECT_EQ(faceListCreate(&f, 8, p.pool), PLN_ERR_NOMEM) << n;
        VzTestFailNthAlloc(0);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(p.live(), 0) << n;
    }
    // A pool with room for the record only.
    Pool small(2048);
    ASSERT_NE(small.pool, nullptr);
    FaceList* f = nullptr;
    // 1000 rectangles of four fields cannot fit in 2048 bytes, so the record must be given back
    // when a later block fails.
    EXPECT_EQ(faceListCreate(&f, 1000, small.pool), PLN_ERR_NOMEM);
    EXPECT_EQ(small.live(), 0);
    // The default heap serves a null pool.
    ASSERT_EQ(faceListCreate(&f, 2, nullptr), 0);
    faceListFree(&f, nullptr);
}

TEST(FaceDetFacade, LifecycleAndNullHandling) {
    Pool p(kPoolBytes);
    ASSERT_NE(p.pool, nullptr);
    FaceEngineFacadeRec* f = faceDetFacadeCreate(p.pool, 18, 8);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->detector, nullptr);
    EXPECT_EQ(f->aligner, nullptr);
    EXPECT_EQ(f->ownerPool, p.pool);
    EXPECT_EQ(f->detector->maxFaces, 8u);
    EXPECT_EQ(f->detector->scaleMode, 2u);
    // The engine allocates from a manager inside the private block, so its own buffers do not
    // count here.
    EXPECT_EQ(p.live(), 2);  // the record and the private block
    faceDetFacadeDestroy(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(p.live(), 0);
    faceDetFacadeDestroy(&f);
    faceDetFacadeDestroy(nullptr);
    FaceList* out = nullptr;
    EXPECT_EQ(faceDetFacadeProcess(nullptr, nullptr, &out, 5, 4, nullptr, nullptr), PLN_ERR_ARG);
    // maxFaces 0 is refused by the engine: nothing kept.
    EXPECT_EQ(faceDetFacadeCreate(p.pool, 18, 0), nullptr);
    // Only the top bit is set, which is a negative count when read as i32. The live count below
    // covers both refusals.
    EXPECT_EQ(faceDetFacadeCreate(p.pool, 18, 0x80000000u), nullptr);
    EXPECT_EQ(p.live(), 0);
    // Room for the record but not the block.
    Pool small(FACE_FACADE_BLOCK / 2);
    ASSERT_NE(small.pool, nullptr);
    EXPECT_EQ(faceDetFacadeCreate(small.pool, 18, 8), nullptr);
    EXPECT_EQ(small.live(), 0);
}

// Fail the first, second, ... allocation of creation until it succeeds:
// every failure returns null with the pool and the default heap as before.
TEST(FaceDetFacade, EveryOutOfMemoryPathOfCreate) {
    Pool p(kPoolBytes);
    ASSERT_NE(p.pool, nullptr);
    // Taken before the loop, so that a block left on the default heap shows up as well as one left
    // in the pool.
    const i64 heap = VzTestLiveCount(nullptr);
    // Declared outside the loop because its final value is checked afterwards.
    int n = 1;
    for (; n < 200; ++n) {
        VzTestFailNthAlloc(n);
        FaceEngineFacadeRec* f = faceDetFacadeCreate(p.pool, 18, 8);
        // When creation makes fewer than n allocations, the failure is still pending and would hit
        // a later one.
        VzTestFailNthAlloc(0);
        // A finished facade holds its record and its private block; a failed one holds nothing.
        EXPECT_EQ(p.live(), f ? 2 : 0) << n;
        EXPECT_EQ(VzTestLiveCount(nullptr), heap) << n;
        if (f) {
            faceDetFacadeDestroy(&f);
            break;
        }
    }
    // The loop stops at the first n that creation does not reach, one more than its allocations.
    // So n = 11 means that ten different allocations failed in turn.
    EXPECT_GT(n, 10);  // record, block, manager, engine, its buffers and slots
    // 200 would mean that creation never succeeded.
    EXPECT_LT(n, 200);
    EXPECT_EQ(p.live(), 0);
}

// The engine on its own manager: a failure part-way through creation gives
// back every block it made.
TEST(FaceDetEngine, CreateFailuresLeakNothing) {
    std::vector<u8> block(FACE_FACADE_MGR);
    MemMgr mgr = memMgrCreate(block.data(), block.size());
    ASSERT_NE(mgr, nullptr);
    FaceDetEngine* e = reinterpret_cast<FaceDetEngine*>(1);
    EXPECT_EQ(fdCreate(mgr, nullptr, 0, 8), PLN_ERR_ARG);
    EXPECT_EQ(fdCreate(mgr, &e, 0, 0), PLN_ERR_ARG);
    // A valid positive count whose buffers cannot fit in the block: the answer is out of memory,
    // not a bad argument, and e becomes null.
    EXPECT_EQ(fdCreate(mgr, &e, 0, 0x7FFFFFFF), PLN_ERR_NOMEM);
    EXPECT_EQ(e, nullptr);
    // Leaves by the break once creation needs fewer than n allocations; the assertion at the end
    // bounds the loop.
    for (int n = 1;; ++n) {
        VzTestFailNthAlloc(n);
        i32 res = fdCreate(mgr, &e, 0, 8);
        VzTestFailNthAlloc(0);
        if (res == 0) {
            fdRelease(mgr, e);
            EXPECT_EQ(VzTestLiveCount(mgr), 0);
            break;
        }
        EXPECT_EQ(res, PLN_ERR_NOMEM) << n;
        EXPECT_EQ(VzTestLiveCount(mgr), 0) << n;
        ASSERT_LT(n, 100);
    }
    // Releasing a null engine must be harmless.
    fdRelease(mgr, nullptr);
    memMgrDestroy(mgr);
}

TEST(FaceDetFacade, ArgumentChecks) {
    Pool p(kPoolBytes);
    FaceEngineFacadeRec* f = faceDetFacadeCreate(p.pool, 18, 8);
    ASSERT_NE(f, nullptr);
    // A valid image for the last three calls, where another argument is the bad one.
    facetest::Img ok = facetest::makeImage(0x801, 64, 64, [](i32, i32, u8* c) {
        c[0] = 9;
        c[1] = c[2] = 128;
    });
    FaceList* out = reinterpret_cast<FaceList*>(2);
    // Rows wanting 2 are bad arguments. Orientation 3 and scale 2 get a code of their own, 5. The
    // last row passes a list of zero regions, which succeeds with no faces.
    struct Case {
        const char* what;
        u32 format;
        i32 w, h;
        int dropPlane;  // -1: none
        u32 orient, scale;
        // -2 passes a null list pointer; other counts here pass a list with that count.
        i32 inputCount, exclCount;
        i32 want;
    } cases[] = {
        {"0x101", 0x101, 64, 64, -1, 5, 4, -2, -2, 2},
        {"47 wide", 0x801, 47, 64, -1, 5, 4, -2, -2, 2},
        {"47 high", 0x801, 64, 47, -1, 5, 4, -2, -2, 2},
        {"no chroma plane", 0x801, 64, 64, 1, 5, 4, -2, -2, 2},
        {"0x601 without plane 2", 0x601, 64, 64, 2, 5, 4, -2, -2, 2},
        {"orientation 9", 0x801, 64, 64, -1, 9, 4, -2, -2, 2},
        {"scale 0", 0x801, 64, 64, -1, 5, 0, -2, -2, 2},
        {"scale 9", 0x801, 64, 64, -1, 5, 9, -2, -2, 2},
        {"101 regions", 0x801, 64, 64, -1, 5, 4, 101, -2, 2},
        {"101 exclusions", 0x801, 64, 64, -1, 5, 4, -2, 101, 2},
        {"orientation 3", 0x801, 64, 64, -1, 3, 4, -2, -2, 5},
        {"scale 2", 0x801, 64, 64, -1, 5, 2, -2, -2, 5},
        {"no region at all", 0x801, 64, 64, -1, 5, 4, 0, -2, 0},
    };
    // As many rectangles as the largest count in the table, so even the refused lists describe
    // real memory.
    std::vector<IRect> regions(101, IRect{0, 0, 32, 32});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // makeImage has no case for 0x101, so that row borrows the 0x801 planes and only the
        // format field is changed afterwards.
        facetest::Img im = facetest::makeImage(c.format == 0x101 ? 0x801 : c.format, 64, 64,
                                               [](i32, i32, u8* px) { px[0] = 9; });
        im.im.format = c.format;
        // The buffers stay 64 x 64; a row with 47 only declares a smaller image within them.
        im.im.width = c.w;
        im.im.height = c.h;
        if (c.dropPlane >= 0) im.im.plane[c.dropPlane] = nullptr;
        FaceRegionList in = {c.inputCount, regions.data()}, ex = {c.exclCount, regions.data()};
        out = reinterpret_cast<FaceList*>(2);
        i32 res = faceDetFacadeProcess(f, &im.im, &out, c.orient, c.scale,
                                       c.inputCount >= -1 ? &in : nullptr,
                                       c.exclCount >= -1 ? &ex : nullptr);
        EXPECT_EQ(res, c.want);
        if (res == 0) {
            // On success the caller gets the engine's own result list, not a copy, so the test
            // does not free it.
            ASSERT_EQ(out, f->detector->result);
            EXPECT_EQ(out->count, 0);
        } else {
            EXPECT_EQ(out, reinterpret_cast<FaceList*>(2));  // not written
        }
    }
    // Three regions promised but no array behind them.
    FaceRegionList none = {3, nullptr};
    EXPECT_EQ(faceDetFacadeProcess(f, &ok.im, &out, 5, 4, &none, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(faceDetFacadeProcess(f, nullptr, &out, 5, 4, nullptr, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(faceDetFacadeProcess(f, &ok.im, nullptr, 5, 4, nullptr, nullptr), PLN_ERR_ARG);
    faceDetFacadeDestroy(&f);
}

TEST(FdModel, AlignedBlocksAndTensors) {
    std::vector<u8> block(1 << 16);
    MemMgr mgr = memMgrCreate(block.data(), block.size());
    ASSERT_NE(mgr, nullptr);
    // Sizes on both sides of the 16-byte alignment. Even size 0 must give an aligned block that is
    // not null.
    for (u32 size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        u8* p = static_cast<u8*>(fdAlignedAlloc(mgr, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // The memory must arrive zeroed.
        for (u32 i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
        fdAlignedFree(mgr, p);
    }
    fdAlignedFree(mgr, nullptr);
    // 1 MiB cannot come from a 64 KiB block.
    EXPECT_EQ(fdAlignedAlloc(mgr, 1 << 20), nullptr);
    FaceTensor* t = fdTensorCreate(mgr, 1, 3, 192 / 8, 192 / 8);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ndims, 4u);
    // 192 / 8 is 24, so the count is 3 * 24 * 24 = 1728.
    EXPECT_EQ(fdTensorCount(t), 3u * 24 * 24);
    fdTensorFree(mgr, t);
    // Counting needs only the shape, so this tensor has no data: 3 * 192 * 192 = 110592.
    FaceTensor big = {{1, 3, 192, 192}, 4, 110592, nullptr};
    EXPECT_EQ(fdTensorCount(&big), 110592u);
    // The product of the dimensions from the given axis on: 192 * 192 = 36864 from axis 2, and the
    // empty product 1 from axis 4. For -3 the full count is expected.
    EXPECT_EQ(fdTensorCountFrom(&big, 2), 36864u);
    EXPECT_EQ(fdTensorCountFrom(&big, 4), 1u);
    EXPECT_EQ(fdTensorCountFrom(&big, -3), 110592u);
    EXPECT_EQ(fdTensorCreate(mgr, 1, 3, 192, 192), nullptr);  // no room: null, nothing kept
    // The product of these dimensions is far beyond 32 bits; the result must be null, not a small
    // tensor from a wrapped size.
    EXPECT_EQ(fdTensorCreate(mgr, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF), nullptr);
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
    // Two inputs are refused before anything is made.
    FaceModelConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    fdGetDetModelCfg(&cfg, 0, nullptr);
    cfg.inputCount = 2;
    FaceDetSlot slot;
    std::memset(&slot, 0, sizeof(slot));
    EXPECT_EQ(fdDetModelInit(mgr, &slot, &cfg), PLN_ERR_ARG);
    FaceClsSlot cls;
    std::memset(&cls, 0, sizeof(cls));
    fdGetClsModelCfg(&cfg, 0, nullptr);
    cfg.outputCount = 2;
    EXPECT_EQ(fdClsModelInit(mgr, &cls, &cfg), PLN_ERR_ARG);
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
    memMgrDestroy(mgr);
}

TEST(FdModel, Configurations) {
    FaceModelConfig d, v;
    std::memset(&d, 0, sizeof(d));
    std::memset(&v, 0, sizeof(v));
    ASSERT_EQ(fdGetDetModelCfg(&d, 0, nullptr), 0);
    ASSERT_EQ(fdGetClsModelCfg(&v, 0, nullptr), 0);
    // The lengths are pinned to the built-in networks and must change together with them.
    EXPECT_EQ(d.modelDescLen, 3135u);
    EXPECT_EQ(v.modelDescLen, 1174u);
    EXPECT_EQ(d.modelWeightsLen, 481484u);
    EXPECT_EQ(v.modelWeightsLen, 58644u);
    EXPECT_STREQ(d.outputName, "detection_out");
    EXPECT_STREQ(v.outputName, "prob");
    // Only the product is checked, not each dimension.
    EXPECT_EQ(d.channels * d.height * d.width, 3u * 192 * 192);
    EXPECT_EQ(v.channels * v.height * v.width, 64u * 64);
    EXPECT_EQ(d.scoreThreshold, 0.3f);
    EXPECT_EQ(d.rowLimit, 200u);
    EXPECT_EQ(d.verify, 1u);
    EXPECT_EQ(v.classCount, 2u);
    EXPECT_EQ(d.means[2], 123.0f);
    // This is 1 / 128, which a float holds exactly, so plain equality works.
    EXPECT_EQ(v.norms[0], 0.0078125f);
}

}  // namespace

namespace {

// Takes the place of a layer's run function. The test looks for this same code in the result of
// the facade.
i32 failingInput(void*) { return 578; }

// A network that fails to run is a failed detection, never "no faces".
TEST(FaceDetFacade, FailedNetworkRunIsReported) {
    Pool p(kPoolBytes);
    // Networks take their operations when they are built.
    TqLayerExeFn old = tqSetLayerExeForTest(0x550A, failingInput);
    FaceEngineFacadeRec* f = faceDetFacadeCreate(p.pool, 18, 8);
    tqSetLayerExeForTest(0x550A, old);
    ASSERT_NE(f, nullptr);
    facetest::Img im = facetest::makeImage(0x701, 64, 64, [](i32, i32, u8* c) { c[0] = 9; });
    FaceList* out = reinterpret_cast<FaceList*>(2);
    EXPECT_EQ(faceDetFacadeProcess(f, &im.im, &out, 5, 4, nullptr, nullptr), 578);
    // A failed run must leave the caller's pointer as it was.
    EXPECT_EQ(out, reinterpret_cast<FaceList*>(2));
    faceDetFacadeDestroy(&f);
}

}  // namespace

namespace {

// The configuration that cutBlobCfg hands out; it must be filled before the hook is installed.
FaceModelConfig g_cut;
i32 cutBlobCfg(FaceModelConfig* cfg, i32, void*) {
    *cfg = g_cut;
    return 0;
}

// A network the engine cannot build fails the creation with nothing kept.
TEST(FaceDetFacade, NetworkThatCannotBeBuilt) {
    Pool p(kPoolBytes);
    std::memset(&g_cut, 0, sizeof(g_cut));
    fdGetDetModelCfg(&g_cut, 0, nullptr);
    // Only the declared length shrinks, from 481484 to 481480; the data stays as it is.
    g_cut.modelWeightsLen -= 4;  // the blob no longer holds its last section
    fdSetModelCfgForTest(cutBlobCfg, nullptr);
    FaceEngineFacadeRec* f = faceDetFacadeCreate(p.pool, 18, 8);
    // Removed before the checks, so that later creations get the built-in configuration again.
    fdSetModelCfgForTest(nullptr, nullptr);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(p.live(), 0);
    // The engine on its own: the code, and the manager back to empty.
    std::vector<u8> block(FACE_FACADE_MGR);
    MemMgr mgr = memMgrCreate(block.data(), block.size());
    FaceDetEngine* e = nullptr;
    fdSetModelCfgForTest(cutBlobCfg, nullptr);
    // The code is the out-of-memory one, although a block of this size is enough for an engine
    // whose networks can be built.
    EXPECT_EQ(fdCreate(mgr, &e, 0, 8), PLN_ERR_NOMEM);
    fdSetModelCfgForTest(nullptr, nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
    memMgrDestroy(mgr);
}

}  // namespace
