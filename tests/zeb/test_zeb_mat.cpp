/*
 * Exercises the Mat container and its allocators: how sizes and steps are laid out, which requests
 * are refused, and how buffers are shared and freed. Most tests call create and then read the
 * header fields, with u describing the owned buffer and data pointing at the elements. Where
 * ownership matters, a counting allocator is set on the matrix before its first create and must
 * outlive the matrices that use it. Its live count has to be back at zero once the last sharer is
 * gone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zeb/zeb_log.h"
#include "zeb/zeb_mat.h"

namespace {

// An address is a multiple of 64 when its low six bits are clear. Null passes too, so this alone
// does not prove that an allocation succeeded.
bool aligned64(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

// Counts buffers handed out and returned.
struct CountingAllocator : MatAllocator {
    // A plain int is enough even in the threaded test: the shared matrix keeps one reference
    // throughout, so the buffer is allocated and freed on the main thread alone.
    int live = 0;
    std::vector<size_t> sizes;
    void* allocate(size_t size) override {
        ++live;
        sizes.push_back(size);
        return std::malloc(size);
    }
    void deallocate(void* p) override {
        --live;
        std::free(p);
    }
};

TEST(ZebMat, CreateTwoDimensions) {
    Mat m;
    m.create(480, 640, ZEB_8UC1);
    EXPECT_EQ(m.dims, 2);
    EXPECT_EQ(m.rows, 480);
    EXPECT_EQ(m.cols, 640);
    EXPECT_EQ(m.step, 640u);
    EXPECT_EQ(m.steps[0], 640u);
    EXPECT_EQ(m.steps[1], 1u);
    ASSERT_NE(m.u, nullptr);
    EXPECT_EQ(m.u->size, 480u * 640u);
    EXPECT_TRUE(aligned64(m.data));
    EXPECT_EQ(m.flags, 0x42FF0000u);
    u8* before = m.data;
    // Asking again for the same size and type must keep the existing buffer, so the pointer does
    // not change.
    m.create(480, 640, ZEB_8UC1);
    EXPECT_EQ(m.data, before);
    m.setZero();
    EXPECT_EQ(m.data[480 * 640 - 1], 0);
}

TEST(ZebMat, EveryTypeIsAlignedAndSized) {
    for (int depth = 0; depth < 8; ++depth) {
        for (int ch : {1, 2, 3, 4, 512}) {
            const int type = ZEB_MAKETYPE(depth, ch);
            Mat m;
            m.create(3, 5, type);
            SCOPED_TRACE(type);
            EXPECT_EQ(m.type(), type);
            EXPECT_TRUE(aligned64(m.data));
            EXPECT_EQ(m.step, 5 * zebTypeElemBytes(type));
            // step1 counts channel values instead of bytes: five columns of three channels give
            // 15, whatever the depth.
            EXPECT_EQ(m.step1(0), 5u * ch);
        }
    }
}

struct StepCase {
    i32 sizes[2];
    int type;
    size_t steps[2];
    size_t expectStep;
    const char* warning;  // expected standard output
};

TEST(ZebMat, StepCorrectionsWarn) {
    // A row here needs 5 * 4 = 20 bytes. A step of 16 is too short and is raised to 20; 22 is long
    // enough but no multiple of 4, so it is rounded up to 24; 32 is kept without a warning, and
    // 999 is replaced by 4.
    const StepCase cases[] = {
        {{4, 5},
         ZEB_32FC1,
         {16, 4},
         20,
         "ZLOG[W]:Zng:392 The 0th step [16] is less than minmum number [20]\n"},
        {{4, 5},
         ZEB_32FC1,
         {22, 4},
         24,
         "ZLOG[W]:Zng:397 The 0th step [22] be divided by 4with no remainder\n"},
        {{4, 5}, ZEB_32FC1, {32, 999}, 32, ""},  // the last step is always the element size
    };
    for (const StepCase& c : cases) {
        testing::internal::CaptureStdout();
        Mat m;
        m.create(2, c.sizes, c.type, c.steps);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.warning);
        EXPECT_EQ(m.step, c.expectStep);
        EXPECT_EQ(m.steps[1], 4u);
        // The buffer covers four whole rows with their padding, for example 24 * 4 = 96 bytes in
        // the second case.
        EXPECT_EQ(m.u->size, c.expectStep * 4);
    }
}

TEST(ZebMat, OneAndFourDimensions) {
    Mat m;
    const i32 seven[1] = {7};
    // One dimension is seen as a single row of seven columns, although dims stays 1.
    m.create(1, seven, 0, nullptr);
    EXPECT_EQ(m.dims, 1);
    EXPECT_EQ(m.rows, 1);
    EXPECT_EQ(m.cols, 7);
    EXPECT_EQ(m.size[0], 7);
    EXPECT_EQ(m.size[1], 1);
    EXPECT_EQ(m.steps[0], 1u);
    EXPECT_EQ(m.steps[1], 1u);

    const i32 four[4] = {2, 3, 4, 5};
    m.create(4, four, ZEB_32FC1, nullptr);
    EXPECT_EQ(m.dims, 4);
    // With more than two dimensions, rows and cols are the last two sizes. The outermost step is 3
    // * 4 * 5 elements of 4 bytes, 240, and two of those make the 480-byte buffer.
    EXPECT_EQ(m.rows, 4);
    EXPECT_EQ(m.cols, 5);
    EXPECT_EQ(m.steps[0], 3u * 4 * 5 * 4);
    EXPECT_EQ(m.u->size, 2u * 3 * 4 * 5 * 4);
}

TEST(ZebMat, TooManyDimensionsAreRefused) {
    Mat m;
    const i32 five[5] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(m.setSize(5, five, nullptr));
    EXPECT_EQ(m.dims, 0);
    EXPECT_FALSE(m.setSize(-1, five, nullptr));
    // create is judged here by the state it leaves: five dimensions end with dims 0 and no data.
    m.create(5, five, ZEB_8UC1, nullptr);
    EXPECT_EQ(m.dims, 0);
    EXPECT_EQ(m.data, nullptr);
    const i32 negative[2] = {-3, 4};
    m.create(2, negative, ZEB_8UC1, nullptr);
    EXPECT_EQ(m.data, nullptr);
}

TEST(ZebMat, CountsBeyondSixtyFourBitsAreRefused) {
    CountingAllocator counting;
    Mat m;
    m.allocator = &counting;
    // The products are chosen to defeat 64-bit arithmetic: 65536 to the fourth is 2^64, which
    // would wrap to 0, and 2^31 rows of 2^40 bytes come to about 2^71. Exactly 2^63 would fit an
    // unsigned count and is refused as well.
    const i32 big = 0x7FFFFFFF;
    struct Case {
        const char* what;
        i32 ndims;
        i32 sizes[4];
        i32 type;
        size_t step0;  // 0: packed
    } cases[] = {
        {"elements 2^64", 4, {65536, 65536, 65536, 65536}, ZEB_8UC1, 0},
        {"elements 2^63", 4, {65536, 65536, 65536, 32768}, ZEB_8UC1, 0},
        {"elements 2^62 of 8 bytes", 4, {65536, 65536, 65536, 16384}, ZEB_MAKETYPE(6, 1), 0},
        {"largest sizes", 4, {big, big, big, big}, ZEB_32FC1, 0},
        {"two dimensions of 4096-byte elements", 2, {big, big}, ZEB_MAKETYPE(6, 512), 0},
        {"rows widened by the step", 2, {big, 1}, ZEB_8UC1, size_t(1) << 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a valid 15-byte matrix, so the refusal must also release the old
        // buffer and reset the header; otherwise live would not be 0.
        m.create(3, 5, ZEB_8UC1);
        ASSERT_NE(m.data, nullptr);
        const size_t steps[4] = {c.step0, 1, 1, 1};
        m.create(c.ndims, c.sizes, c.type, c.step0 ? steps : nullptr);
        EXPECT_EQ(m.dims, 0);
        EXPECT_EQ(m.rows, 0);
        EXPECT_EQ(m.cols, 0);
        EXPECT_EQ(m.data, nullptr);
        EXPECT_EQ(m.u, nullptr);
        EXPECT_EQ(counting.live, 0);
    }
    // Only the 3 x 5 matrices were allocated.
    EXPECT_EQ(counting.sizes, std::vector<size_t>(6, 15));
    // A count that fits but that no allocator can serve leaves data null.
    m.allocator = nullptr;
    // This is (2^31 - 1)^2 bytes, just under 2^62, so the count is accepted and dims and u are
    // filled in.
    m.create(big, big, ZEB_8UC1);
    EXPECT_EQ(m.dims, 2);
    ASSERT_NE(m.u, nullptr);
    EXPECT_EQ(m.u->size, u64(big) * u64(big));
    EXPECT_EQ(m.data, nullptr);
    m.release();
    m.allocator = &counting;
    // A zero size gives an empty count, however large the others.
    const i32 zero[4] = {big, big, big, 0};
    m.create(4, zero, ZEB_8UC1, nullptr);
    EXPECT_EQ(m.dims, 4);
    EXPECT_EQ(m.data, nullptr);
    // Still six allocations: the empty matrix keeps its four dimensions without calling the
    // allocator.
    EXPECT_EQ(counting.sizes.size(), 6u);
}

TEST(ZebMat, SharingCopiesMovesAndRelease) {
    CountingAllocator counting;
    {
        Mat a;
        a.allocator = &counting;
        a.create(10, 10, ZEB_8UC1);
        ASSERT_EQ(counting.live, 1);
        // Copying adds a reference and moving hands one over, so the count goes to 2 for b, stays
        // 2 when c takes it from b, rises to 3 with d = a, and returns to 2 when d drops its own
        // and takes c's.
        Mat b(a);
        EXPECT_EQ(b.data, a.data);
        EXPECT_EQ(a.u->refcount, 2);
        Mat c(std::move(b));
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.dims, 0);
        EXPECT_EQ(b.flags, 0x42FF0000u);
        EXPECT_EQ(a.u->refcount, 2);
        c = c;  // self-assignment changes nothing
        EXPECT_EQ(a.u->refcount, 2);
        Mat d;
        d = a;
        EXPECT_EQ(a.u->refcount, 3);
        d = std::move(c);
        EXPECT_EQ(a.u->refcount, 2);
        b.create(2, 2, ZEB_8UC1);  // a moved-from matrix is reusable
        EXPECT_NE(b.data, nullptr);
        a.release();
        EXPECT_EQ(a.data, nullptr);
        EXPECT_EQ(a.dims, 0);
        // The one live buffer is the one d still holds after a is released. The new buffer of b is
        // not counted, so it came from another allocator.
        EXPECT_EQ(counting.live, 1);
    }
    EXPECT_EQ(counting.live, 0);
}

TEST(ZebMat, WrapsCallerData) {
    u8 pixels[3 * 16] = {};
    Mat m(3, 10, ZEB_8UC1, pixels, 16);
    EXPECT_EQ(m.data, pixels);
    // A null u marks borrowed memory: the caller keeps pixels alive for as long as the matrix is
    // used.
    EXPECT_EQ(m.u, nullptr);
    EXPECT_EQ(m.step, 16u);
    // A step of 0 means packed rows, 10 * 4 = 40 bytes. Three such rows exceed the 48 bytes of
    // pixels, so only header fields may be read here.
    Mat packed(3, 10, ZEB_32FC1, pixels, 0);
    EXPECT_EQ(packed.step, 40u);
    EXPECT_EQ(packed.steps[1], 4u);
}

TEST(ZebMat, ConcurrentCopiesFreeOnce) {
    CountingAllocator counting;
    {
        Mat shared;
        shared.allocator = &counting;
        shared.create(64, 64, ZEB_8UC1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&shared] {
                for (int i = 0; i < 2000; ++i) {
                    // Each pass takes two references and drops both at the end of the scope, so
                    // after the joins only the reference of shared may remain.
                    Mat copy(shared);
                    Mat other;
                    other = copy;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(shared.u->refcount, 1);
    }
    EXPECT_EQ(counting.live, 0);
}

TEST(ZebAllocator, AlignedBlocksAndDefault) {
    AlignedAllocator a(64);
    // The sizes sit on and around the 64-byte alignment, and a request for 0 bytes must still
    // return a usable block.
    for (size_t size : {0u, 1u, 7u, 63u, 64u, 65u, 4096u, 100000u}) {
        void* p = a.allocate(size);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned64(p));
        static_cast<u8*>(p)[size] = 1;  // the block holds size bytes and more
        a.deallocate(p);
    }
    a.deallocate(nullptr);
    // Only 8 bytes remain before size_t wraps, fewer than the alignment of 64, so the request must
    // fail instead of yielding a small block.
    EXPECT_EQ(a.allocate(SIZE_MAX - 8), nullptr);
    MatAllocator* d = getDefaultAllocator();
    EXPECT_EQ(d, getDefaultAllocator());
    EXPECT_EQ(d, g_zebDefaultAllocator);
    // Rounds up to a multiple of the second argument: 22 becomes 24, and 24 is already one and
    // stays.
    EXPECT_EQ(alignSize(22, 4), 24u);
    EXPECT_EQ(alignSize(24, 4), 24u);
}

}  // namespace
