// Band-parallel conversion: every band pair gives the bytes of one whole-image
// call; band results reach the caller; a full pool converts on the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cvt_model.h"
#include "imgconvert/cvt_pairs.h"
#include "imgconvert/imgconvert.h"
#include "threadpool.h"

using namespace cvtmodel;

namespace {

struct BandCase {
    u32 src, dst;
};
#define PLN_CASE(S, D) {0x##S, 0x##D},
const BandCase kBandCases[] = {PLN_CVT_BAND_PAIRS(PLN_CASE, PLN_CASE)};

class CvtParallel : public ::testing::Test {
protected:
    void SetUp() override {
        tpSetCpuCountsForTest(4, 4);  // nothing to switch online
        ctx = imgConvertParallelInit(nullptr);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(imgConvertParallelUninit(nullptr, ctx), 0);
        tpSetCpuCountsForTest(-1, -1);
    }
    ConvertParallelCtx* ctx = nullptr;
    std::mt19937 rng{77};
};

TEST_F(CvtParallel, BandsEqualOneCall) {
    ASSERT_EQ(ctx->bands, 16);
    const int sizes[][2] = {{37, 21}, {64, 20}, {130, 47}, {96, 480}};
    for (const BandCase& c : kBandCases) {
        for (const auto& sz : sizes) {
            SCOPED_TRACE(testing::Message() << std::hex << c.src << "->" << c.dst << std::dec << " "
                                            << sz[0] << "x" << sz[1]);
            Img s, d, want;
            make(&s, c.src, sz[0], sz[1], 3, 1, &rng);
            make(&d, c.dst, sz[0], sz[1], 2, 5, &rng);
            copy(&want, d);
            const u8 alpha = 0x33;
            ASSERT_EQ(imgConvert(&s.rec, &want.rec, alpha), 0);
            ASSERT_EQ(imgConvertParallel(ctx, &s.rec, &d.rec, &alpha), 0);
            ASSERT_TRUE(same(d, want));
        }
    }
}

TEST_F(CvtParallel, IndexTable) {
    PlaneImage a{}, b{};
    a.format = 0x803;
    b.format = 0x305;
    EXPECT_EQ(imgConvertPairIndex(&a, &b), 43);
    a.format = 0x201;
    b.format = 0x802;
    EXPECT_EQ(imgConvertPairIndex(&a, &b), 23);
    a.format = b.format = 0x601;
    EXPECT_EQ(imgConvertPairIndex(&a, &b), -1);
    a.format = 0x802;
    b.format = 0x805;
    EXPECT_EQ(imgConvertParallel(ctx, &a, &b, nullptr), -2);
    EXPECT_EQ(imgConvertParallel(nullptr, &a, &b, nullptr), -1);
}

// The cut of the destination rows: each band's rows as its wrapper sees them.
std::mutex gBandLock;
std::vector<std::pair<i32, i32>> gBands;
i32 recordBand(const ImageBandTask* t) {
    std::lock_guard<std::mutex> lock(gBandLock);
    gBands.push_back({t->rowStart, t->rowEnd});
    return 0;
}

TEST_F(CvtParallel, BandsOfWholeRowPairs) {
    ASSERT_EQ(ctx->bands, 16);
    const i32 index = 2;  // 0x802 -> 0x201
    ctx->wrappers[index] = recordBand;
    struct Cut {
        int h;
        std::vector<std::pair<i32, i32>> bands;  // the non-empty ones
    };
    std::vector<std::pair<i32, i32>> of480, of20, of21;
    for (int b = 0; b < 16; ++b) of480.push_back({30 * b, 30 * b + 30});
    for (int b = 0; b < 9; ++b) of20.push_back({2 * b, 2 * b + 2});  // bands 6..14
    of21 = of20;
    of20.push_back({18, 20});
    of21.push_back({18, 21});  // the last band takes the odd row as well
    const Cut cuts[] = {{480, of480}, {20, of20}, {21, of21}};
    for (const Cut& c : cuts) {
        PlaneImage s{}, d{};
        s.format = 0x802;
        d.format = 0x201;
        s.width = d.width = 8;
        s.height = d.height = c.h;
        gBands.clear();
        ASSERT_EQ(imgConvertParallel(ctx, &s, &d, nullptr), 0);
        std::sort(gBands.begin(), gBands.end());
        EXPECT_EQ(gBands, c.bands) << "height " << c.h;
    }
    ctx->wrappers[index] = imgCvtBand_0802_0201;
}

// A failing band's result is returned: a source smaller than the destination,
// and a destination of one row, which the kernel refuses.
TEST_F(CvtParallel, BandFailureReachesCaller) {
    Img s, d;
    make(&s, 0x802, 40, 30, 0, 0, &rng);
    make(&d, 0x201, 40, 32, 0, 0, &rng);
    EXPECT_EQ(imgConvertParallel(ctx, &s.rec, &d.rec, nullptr), -2);
    Img s1, d1;
    make(&s1, 0x802, 40, 2, 0, 0, &rng);
    make(&d1, 0x201, 40, 1, 0, 0, &rng);
    EXPECT_EQ(imgConvertParallel(ctx, &s1.rec, &d1.rec, nullptr), -2);
}

// With the pool's queue full every band runs on the calling thread.
TEST_F(CvtParallel, FullPoolConvertsOnCaller) {
    static std::atomic<int> gate, started;
    gate = 0;
    started = 0;
    auto block = [](void*) -> void* {
        ++started;
        while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return nullptr;
    };
    // Every worker busy first, so that the queue stays full once it is.
    std::vector<i32> ids;
    const int workers = static_cast<int>(tpThreadCount(ctx->pool));
    for (int i = 0; i < workers; ++i) ids.push_back(tpSubmit(ctx->pool, block, nullptr));
    while (started.load() < workers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (;;) {
        const i32 id = tpSubmit(ctx->pool, block, nullptr);
        if (id < 0) break;
        ids.push_back(id);
    }
    Img s, d, want;
    make(&s, 0x601, 64, 40, 0, 0, &rng);
    make(&d, 0x802, 64, 40, 0, 0, &rng);
    copy(&want, d);
    ASSERT_EQ(imgConvert(&s.rec, &want.rec, 0), 0);
    EXPECT_EQ(imgConvertParallel(ctx, &s.rec, &d.rec, nullptr), 0);
    EXPECT_TRUE(same(d, want));
    EXPECT_GE(ids.size(), 32u);
    gate = 1;  // the blockers finish; the pool is destroyed in TearDown
}

}  // namespace

namespace {

// The context switches offline processors on for its life and puts back
// exactly those when it is destroyed.
TEST(CvtParallelCpus, UninitRestoresProcessors) {
    char tmpl[] = "/tmp/cvtcpuXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    auto path = [&](int i) { return root + "/cpu" + std::to_string(i) + "/online"; };
    const char* start[] = {"1\n", "0\n", "0\n", "1\n"};
    for (int i = 0; i < 4; ++i) {
        std::filesystem::create_directories(root + "/cpu" + std::to_string(i));
        std::ofstream(path(i), std::ios::binary | std::ios::trunc) << start[i];
    }
    auto get = [&](int i) {
        std::ifstream f(path(i), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    tpSetCpuRoot(root.c_str());
    tpSetCpuCountsForTest(4, 2);
    ConvertParallelCtx* ctx = imgConvertParallelInit(nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(get(1), "1");
    EXPECT_EQ(get(2), "1");
    EXPECT_EQ(imgConvertParallelUninit(nullptr, ctx), 0);
    EXPECT_EQ(get(0), "1\n");
    EXPECT_EQ(get(1), "0");
    EXPECT_EQ(get(2), "0");
    EXPECT_EQ(get(3), "1\n");
    tpSetCpuCountsForTest(-1, -1);
    tpSetCpuRoot(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
