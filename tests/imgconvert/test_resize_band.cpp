// Band-parallel resize: bands on a pool equal one whole-image row-range
// call, band errors reach the caller, refused bands still run, and the
// processors are restored; the one-sixteenth sampler against its sums.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "imgconvert/imgresize.h"
#include "resize_test_util.h"
#include "threadpool.h"

namespace {

using namespace rtest;

// Runs the band-parallel resizer and compares it byte for byte with one worker call over all
// destination rows, so a seam between bands or a skipped row shows up as a difference. randomImg
// and blankImg build the images, whose rec points into their own vectors. The fixture fixes the
// processor counts that the pool code sees, and a context is destroyed before the pool it borrows.
// Other tests cover argument errors, a pool too full to take a band, and the files that switch
// processors on. The last two check a sampler that averages fixed points of each 16 by 16 block.
struct Img {
    Plane y, c;
    PlaneImage rec{};
};

Img randomImg(std::mt19937* rng, u32 format, int w, int h, int pitch) {
    Img m;
    m.y = randomPlane(rng, w, h, pitch);
    if (format == 0x802) m.c = randomPlane(rng, w & ~1, h / 2, pitch);
    m.rec = PlaneImage{format,
                       w,
                       h,
                       {m.y.bytes.data(), format == 0x802 ? m.c.bytes.data() : nullptr},
                       {pitch, pitch}};
    return m;
}

// Chroma is allocated even for a grey destination, so comparing c shows whether a grey resize
// wrote to a plane it should not touch.
Img blankImg(u32 format, int w, int h, int pitch) {
    Img m;
    m.y = guardedPlane(h, pitch);
    m.c = guardedPlane(h / 2, pitch);
    m.rec = PlaneImage{format, w, h, {m.y.bytes.data(), m.c.bytes.data()}, {pitch, pitch}};
    return m;
}

// The whole image through the row-range resizer that the worker picks.
void wholeImage(const Img& src, Img* dst, int mode) {
    // The worker needs 12 scratch bytes per destination column and refuses one byte less, as
    // WorkerChecks shows for width 10.
    Scratch scratch(12 * dst->rec.width);
    const i32 rc = imgResizeBandWorker(scratch.u16s(), 12 * dst->rec.width, &src.rec, &dst->rec,
                                       mode, 0, dst->rec.height);
    ASSERT_EQ(rc, 0);
}

class ResizeBandTest : public ::testing::Test {
protected:
    // Counts of 4 and 4 make a context created without a pool use four threads on whatever machine
    // runs the test.
    void SetUp() override { tpSetCpuCountsForTest(4, 4); }
    void TearDown() override { tpSetCpuCountsForTest(-1, -1); }
};

TEST_F(ResizeBandTest, BandsEqualOneWholeImageCall) {
    struct Case {
        u32 format;
        int srcW, srcH, dstW, dstH, mode;
    };
    // dstH 100 on 4 threads: bands of 24 rows, the last 28; dstH 6: band 0,
    // the last band takes every row; odd heights leave an unpaired last row.
    const Case cases[] = {
        {0x802, 160, 120, 90, 100, 0}, {0x802, 160, 120, 90, 100, 1},
        {0x802, 160, 120, 90, 100, 2}, {0x701, 77, 51, 130, 100, 0},
        {0x701, 77, 51, 130, 100, 2},  {0x802, 40, 30, 12, 6, 1},
        {0x701, 40, 30, 12, 6, 2},     {0x802, 35, 67, 20, 33, 1},
        {0x802, 35, 67, 20, 33, 2},    {0x701, 640, 480, 321, 239, 7},
    };
    ThreadPool* pool = tpCreate(nullptr, 4);
    ASSERT_NE(pool, nullptr);
    ResizeBandCtx* ctx = imgResizeBandCreate(pool);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->threadCount, 4);
    EXPECT_EQ(ctx->pool, pool);
    std::mt19937 rng(61);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.format << std::dec << " " << c.srcW << "x" << c.srcH << "->"
                     << c.dstW << "x" << c.dstH << " mode " << c.mode);
        const int sp = c.srcW + 3, dp = c.dstW + 5;
        Img src = randomImg(&rng, c.format, c.srcW, c.srcH, sp);
        Img want = blankImg(c.format, c.dstW, c.dstH, dp),
            got = blankImg(c.format, c.dstW, c.dstH, dp);
        wholeImage(src, &want, c.mode);
        ASSERT_EQ(imgResizeBandRun(ctx, &src.rec, &got.rec, c.mode), 0);
        // The whole buffers are compared, padding and guard bytes included, so a band that writes
        // outside its own rows fails here too.
        EXPECT_EQ(got.y.bytes, want.y.bytes);
        EXPECT_EQ(got.c.bytes, want.c.bytes);
        EXPECT_TRUE(untouchedOutside(got.y, c.dstH, c.dstW));
    }
    // Mode 0, 1 and any other value but 2 are all bilinear.
    Img src = randomImg(&rng, 0x802, 50, 40, 50);
    Img a = blankImg(0x802, 30, 20, 30), b = blankImg(0x802, 30, 20, 30),
        n = blankImg(0x802, 30, 20, 30);
    ASSERT_EQ(imgResizeBandRun(ctx, &src.rec, &a.rec, 0), 0);
    ASSERT_EQ(imgResizeBandRun(ctx, &src.rec, &b.rec, 5), 0);
    ASSERT_EQ(imgResizeBandRun(ctx, &src.rec, &n.rec, 2), 0);
    EXPECT_EQ(a.y.bytes, b.y.bytes);
    // Backs up the check above: if the mode were ignored altogether, the two bilinear results
    // would still be equal.
    EXPECT_NE(a.y.bytes, n.y.bytes);

    EXPECT_EQ(imgResizeBandDestroy(pool, ctx), 0);
    // The caller's pool still runs tasks.
    std::atomic<int> runs{0};
    const i32 id = tpSubmit(
        pool,
        [](void* p) -> void* {
            static_cast<std::atomic<int>*>(p)->fetch_add(1);
            return nullptr;
        },
        &runs);
    ASSERT_GE(id, 0);
    // The wait comes before the load and before runs leaves scope, because the task holds a
    // pointer to it.
    EXPECT_EQ(tpWait(pool, u32(id)), 0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(tpDestroy(pool), 0);
}

TEST_F(ResizeBandTest, RunChecksAndBandErrors) {
    ResizeBandCtx* ctx = imgResizeBandCreate(nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->threadCount, 4);
    std::mt19937 rng(62);
    Img src = randomImg(&rng, 0x802, 40, 30, 40);
    Img dst = blankImg(0x802, 20, 16, 20);
    EXPECT_EQ(imgResizeBandRun(nullptr, &src.rec, &dst.rec, 0), -1);
    EXPECT_EQ(imgResizeBandRun(ctx, nullptr, &dst.rec, 0), -1);
    EXPECT_EQ(imgResizeBandRun(ctx, &src.rec, nullptr, 0), -1);
    Img grey = blankImg(0x701, 20, 16, 20);
    EXPECT_EQ(imgResizeBandRun(ctx, &src.rec, &grey.rec, 0), -2);
    Img tiny = blankImg(0x802, 2, 16, 20);
    EXPECT_EQ(imgResizeBandRun(ctx, &src.rec, &tiny.rec, 0), -2);
    EXPECT_TRUE(allSentinel(grey.y) && allSentinel(tiny.y));

    // A format no band worker takes: every band refuses it, nothing is
    // written, and the run says so instead of reporting success.
    Img three = randomImg(&rng, 0x601, 40, 30, 40);
    Img threeDst = blankImg(0x601, 20, 16, 20);
    EXPECT_EQ(imgResizeBandRun(ctx, &three.rec, &threeDst.rec, 0), -2);
    EXPECT_TRUE(allSentinel(threeDst.y));

    // A band whose source plane is missing fails with -1.
    Img noChroma = randomImg(&rng, 0x802, 40, 30, 40);
    noChroma.rec.plane[1] = nullptr;
    EXPECT_EQ(imgResizeBandRun(ctx, &noChroma.rec, &dst.rec, 1), -1);

    EXPECT_EQ(imgResizeBandDestroy(nullptr, nullptr), -1);
    EXPECT_EQ(imgResizeBandDestroy(nullptr, ctx), 0);
}

TEST_F(ResizeBandTest, WorkerChecks) {
    std::mt19937 rng(63);
    Img src = randomImg(&rng, 0x701, 30, 20, 30);
    Img dst = blankImg(0x701, 10, 8, 10);
    Scratch scratch(120);
    u16* s = scratch.u16s();
    EXPECT_EQ(imgResizeBandWorker(s, 120, nullptr, &dst.rec, 0, 0, 8), -1);
    EXPECT_EQ(imgResizeBandWorker(s, 119, &src.rec, &dst.rec, 0, 0, 8), -2);
    EXPECT_EQ(imgResizeBandWorker(s, 120, &src.rec, &dst.rec, 0, -1, 8), -2);
    EXPECT_EQ(imgResizeBandWorker(s, 120, &src.rec, &dst.rec, 0, 0, 9), -2);
    EXPECT_EQ(imgResizeBandWorker(s, 120, &src.rec, &dst.rec, 0, 9, 8), -2);
    Img flat = randomImg(&rng, 0x701, 30, 2, 30);
    EXPECT_EQ(imgResizeBandWorker(s, 120, &flat.rec, &dst.rec, 0, 0, 8), -2);
    EXPECT_TRUE(allSentinel(dst.y));
    // A null scratch is taken from the heap; the result matches.
    Img a = blankImg(0x701, 10, 8, 10);
    ASSERT_EQ(imgResizeBandWorker(s, 120, &src.rec, &a.rec, 0, 0, 8), 0);
    ASSERT_EQ(imgResizeBandWorker(nullptr, 0, &src.rec, &dst.rec, 0, 0, 8), 0);
    EXPECT_EQ(a.y.bytes, dst.y.bytes);
}

// A worker blocked until released, to fill the pool's pending ring.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Both flags are read and written under m. The task sets arrived and the test sets open, over
    // the same condition variable, so each side waits for its own flag and not just for a wake-up.
    bool open = false, arrived = false;
};

void* gateTask(void* p) {
    Gate* g = static_cast<Gate*>(p);
    std::unique_lock<std::mutex> lk(g->m);
    g->arrived = true;
    g->cv.notify_all();
    // The wait gives up m while it sleeps, which lets the test lock the gate to see arrived and
    // later to set open. If open is already true when a queued task starts, the task returns at
    // once.
    g->cv.wait(lk, [g] { return g->open; });
    return nullptr;
}

TEST_F(ResizeBandTest, BandThePoolRefusesRunsOnTheCaller) {
    ThreadPool* pool = tpCreate(nullptr, 1);
    ASSERT_NE(pool, nullptr);
    ResizeBandCtx* ctx = imgResizeBandCreate(pool);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->threadCount, 1);

    // One gate holds the single worker and 32 fill the pending ring. The tasks keep pointers to
    // the elements, so the vector is built at full size and must neither grow nor go away before
    // they finish.
    std::vector<Gate> gates(33);
    std::vector<i32> ids;
    ids.push_back(tpSubmit(pool, gateTask, &gates[0]));
    {
        std::unique_lock<std::mutex> lk(gates[0].m);
        // Without this wait the first task might still sit in the ring, and one of the 32 that
        // follow could be refused.
        gates[0].cv.wait(lk, [&] { return gates[0].arrived; });
    }
    for (int i = 1; i <= 32; ++i) ids.push_back(tpSubmit(pool, gateTask, &gates[i]));
    for (i32 id : ids) ASSERT_GE(id, 0);

    std::mt19937 rng(64);
    Img src = randomImg(&rng, 0x802, 64, 48, 64);
    Img want = blankImg(0x802, 40, 30, 40), got = blankImg(0x802, 40, 30, 40);
    wholeImage(src, &want, 1);
    // The worker stays blocked during this call, so the call can return only if the refused band
    // runs on the caller; waiting for the pool would hang here.
    EXPECT_EQ(imgResizeBandRun(ctx, &src.rec, &got.rec, 1), 0);
    EXPECT_EQ(got.y.bytes, want.y.bytes);
    EXPECT_EQ(got.c.bytes, want.c.bytes);

    // Gates are opened and waited for in the order of submission, which relies on the one worker
    // taking tasks in that order. If it took a later one first, that task would wait for a gate
    // not yet opened while this loop waits for an earlier task.
    for (int i = 0; i <= 32; ++i) {
        {
            std::lock_guard<std::mutex> lk(gates[i].m);
            // Setting the flag under the lock keeps the wake-up from falling between the task's
            // check and its sleep.
            gates[i].open = true;
        }
        gates[i].cv.notify_all();
        EXPECT_EQ(tpWait(pool, u32(ids[i])), 0);
    }
    EXPECT_EQ(imgResizeBandDestroy(pool, ctx), 0);
    EXPECT_EQ(tpDestroy(pool), 0);
}

// Processors switched on by create are switched off again by destroy, and
// only those.
TEST_F(ResizeBandTest, ProcessorsRestoredAsFound) {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/rbandXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    // The newline marks a file as untouched: switching a processor writes a bare digit, so files 0
    // and 2 still ending in a newline afterwards shows that they were not rewritten.
    const std::vector<std::string> before = {"1\n", "0\n", "1\n", "0\n"};
    auto path = [&](int i) { return root + "/cpu" + std::to_string(i) + "/online"; };
    auto read = [&](int i) {
        std::ifstream f(path(i), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    for (int i = 0; i < 4; ++i) {
        std::filesystem::create_directories(root + "/cpu" + std::to_string(i));
        std::ofstream(path(i), std::ios::binary) << before[i];
    }
    // From here the pool code works on these files and not on its default root; the root is reset
    // before the directory is removed.
    tpSetCpuRoot(root.c_str());
    tpSetCpuCountsForTest(4, 2);
    ResizeBandCtx* ctx = imgResizeBandCreate(nullptr);
    ASSERT_NE(ctx, nullptr);
    // This is 1 although two processors were raised, so it is no count of them.
    EXPECT_EQ(ctx->cpusRaised, 1);
    EXPECT_EQ(read(1), "1");
    EXPECT_EQ(read(3), "1");
    EXPECT_EQ(imgResizeBandDestroy(nullptr, ctx), 0);
    EXPECT_EQ(read(0), "1\n");
    EXPECT_EQ(read(1), "0");
    EXPECT_EQ(read(2), "1\n");
    EXPECT_EQ(read(3), "0");
    tpSetCpuRoot(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// ---------------------------------------------------------------- one-sixteenth sampler

TEST(ResizeSixteenth, MatchesBlockSums) {
    std::mt19937 rng(65);
    for (int dh : {30, 31}) {
        const int dw = 40, sw = 16 * dw, sh = 16 * dh;
        Img src = randomImg(&rng, 0x802, sw, sh, sw + 7);
        Img dst = blankImg(0x802, dw, dh, dw + 3);
        ASSERT_EQ(imgSampleSixteenthSemiPlanar(&src.rec, &dst.rec, 1), 0);
        for (int y = 0; y < dh; ++y) {
            for (int x = 0; x < dw; ++x) {
                int sum = 0;
                // Of each 256-sample block the luma mean uses 32: four alternate rows and the
                // middle eight columns. Destination column 1 reads source columns 20 to 27.
                for (int r : {4, 6, 8, 10}) {
                    for (int c = 4; c < 12; ++c) sum += src.y.row(16 * y + r)[16 * x + c];
                }
                ASSERT_EQ(dst.y.row(y)[x], sum / 32) << x << "," << y;
            }
        }
        for (int j = 0; j < dh / 2; ++j) {
            for (int k = 0; k < dw / 2; ++k) {
                for (int b = 0; b < 2; ++b) {
                    int sum = 0;
                    // A destination pair covers 32 source bytes by 16 chroma rows, of which two
                    // rows and four neighbouring pairs are summed, eight samples per lane. For k =
                    // 1 and j = 0 the first lane reads bytes 36, 38, 40 and 42 of rows 2 and 4.
                    for (int r : {16 * j + 2, 16 * j + 4}) {
                        for (int i = 0; i < 4; ++i) sum += src.c.row(r)[32 * k + 4 + 2 * i + b];
                    }
                    ASSERT_EQ(dst.c.row(j)[2 * k + b], sum / 8) << k << "," << j;
                }
            }
        }
        EXPECT_TRUE(untouchedOutside(dst.y, dh, dw));
        EXPECT_TRUE(untouchedOutside(dst.c, dh / 2, dw));
    }
}

TEST(ResizeSixteenth, Checks) {
    std::mt19937 rng(66);
    Img src = randomImg(&rng, 0x802, 640, 480, 640);
    for (auto& b : src.y.bytes) b = 77;
    for (auto& b : src.c.bytes) b = 140;
    Img dst = blankImg(0x802, 40, 30, 40);
    ASSERT_EQ(imgSampleSixteenthSemiPlanar(&src.rec, &dst.rec, 1), 0);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) ASSERT_EQ(dst.y.row(y)[x], 77);
    }
    for (int j = 0; j < 15; ++j) {
        for (int x = 0; x < 40; ++x) ASSERT_EQ(dst.c.row(j)[x], 140);
    }
    Img tall = blankImg(0x802, 40, 31, 40);
    // 31 rows would need 31 * 16 = 496 source rows where there are 480.
    EXPECT_EQ(imgSampleSixteenthSemiPlanar(&src.rec, &tall.rec, 1), -2);
    EXPECT_EQ(imgSampleSixteenthSemiPlanar(&src.rec, &dst.rec, 2), -2);
    EXPECT_EQ(imgSampleSixteenthSemiPlanar(nullptr, &dst.rec, 1), -1);
    // A V,U source into a U,V image would swap its pairs; grey has no pairs.
    Img uv = blankImg(0x801, 40, 30, 40);
    EXPECT_EQ(imgSampleSixteenthSemiPlanar(&src.rec, &uv.rec, 1), -2);
    Img grey = blankImg(0x802, 40, 30, 40);
    grey.rec.format = 0x701;
    src.rec.format = 0x701;
    EXPECT_EQ(imgSampleSixteenthSemiPlanar(&src.rec, &grey.rec, 1), -2);
    // U,V into U,V keeps the order.
    src.rec.format = 0x801;
    ASSERT_EQ(imgSampleSixteenthSemiPlanar(&src.rec, &uv.rec, 1), 0);
    EXPECT_EQ(uv.y.row(29)[39], 77);
    EXPECT_EQ(uv.c.row(14)[39], 140);
    src.rec.format = 0x802;
    uv = blankImg(0x801, 40, 30, 40);
    src.rec.plane[1] = nullptr;
    EXPECT_EQ(imgSampleSixteenthSemiPlanar(&src.rec, &dst.rec, 1), -1);
    EXPECT_TRUE(allSentinel(tall.y) && allSentinel(uv.y));
}

}  // namespace
