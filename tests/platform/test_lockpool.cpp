/*
 * Tests a memory pool that keeps its header at the start of a caller's block and serves
 * allocations through a manager. Block supplies patterned memory with guard bytes, so the tests
 * can see which bytes poolCreate wrote when it refused or succeeded. The concurrent test has four
 * threads allocate and free from one pool, recording the live ranges in a shared map and stamping
 * the blocks with tags. An overlap then shows up either in the map or as damaged contents. Pools
 * are destroyed after the last free and the last join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "lockpool.h"
#include "vzbase.h"

namespace {

const u8 kPattern = 0xA5;

// An 8-aligned test block with guard bytes around it, pre-filled with a pattern.
struct Block {
    std::vector<u64> storage;
    // Rounding down loses at most 7 bytes and the 4 extra words add 32. With 8 bytes in front of
    // at(0), at least 17 remain behind the requested size. The u64 elements provide the 8-byte
    // alignment.
    explicit Block(size_t bytes) : storage(bytes / 8 + 4) {
        std::memset(storage.data(), kPattern, storage.size() * 8);
    }
    // Offset 0 is the start of the usable block; -8 reaches the front guard.
    u8* at(long offset) { return reinterpret_cast<u8*>(storage.data()) + 8 + offset; }
    bool intact() const {
        const u8* p = reinterpret_cast<const u8*>(storage.data());
        for (size_t i = 0; i < storage.size() * 8; ++i)
            if (p[i] != kPattern) return false;
        return true;
    }
    // Checks the half-open range [from, to), in the same offsets as at().
    bool intact(long from, long to) {
        for (long i = from; i < to; ++i)
            if (*at(i) != kPattern) return false;
        return true;
    }
};

struct Refusal {
    size_t offset;  // from an 8-aligned address
    u64 size;
};

TEST(LockedPool, CreateRefusalsWriteNothing) {
    // The managed area begins at byte 72, so size 72 would leave it empty and 73 is the first size
    // with a byte to manage.
    const Refusal cases[] = {
        {0, 0},    {0, 1},    {0, 63},    // below 64 bytes
        {0, 64},   {0, 71},   {0, 72},    // the block ends before the managed area starts
        {1, 4096}, {4, 4096}, {7, 4096},  // a header mutex cannot sit there
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        Block b(4096 + 16);
        EXPECT_EQ(poolCreate(b.at(c.offset), c.size), nullptr);
        EXPECT_TRUE(b.intact());
    }
    EXPECT_EQ(poolCreate(nullptr, 4096), nullptr);
}

TEST(LockedPool, HeaderAndManagedArea) {
    const size_t kSize = 64 * 1024 + 24;
    Block b(kSize);
    u8* block = b.at(0);
    LockedPool* pool = poolCreate(block, kSize);
    // The handle is the block address itself, which is why the tests can inspect the header
    // through block.
    ASSERT_EQ(static_cast<void*>(pool), static_cast<void*>(block));
    ASSERT_NE(pool->manager, nullptr);
    MemMgr mgr = pool->manager;
    // The zeroed bytes after the header stay zero; the gap before the area is untouched.
    for (size_t i = sizeof(LockedPool); i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
    EXPECT_TRUE(b.intact(64, 72));

    // Whatever the manager hands out inside the block lies in [block + 72, end).
    std::vector<u8*> got;
    for (int i = 0; i < 400; ++i) {
        // Sizes vary between 1 and 300 without randomness: 1, 38, 75 and so on.
        u64 n = 1 + (i * 37) % 300;
        u8* p = static_cast<u8*>(poolAlloc(pool, n));
        if (!p) break;
        // Only allocations that overlap the block are held to its bounds, since the manager may
        // also return memory from elsewhere.
        if (p + n > block && p < block + kSize) {
            EXPECT_GE(p, block + 72);
            EXPECT_LE(p + n, block + kSize);
        }
        // Writing the full requested size makes the later gap check meaningful: an allocation
        // reaching into bytes 64..71 would destroy the pattern.
        std::memset(p, 0x5A, n);
        got.push_back(p);
    }
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(pool->manager, mgr);
    EXPECT_TRUE(b.intact(64, 72));
    for (u8* p : got) poolFree(pool, p);
#if defined(VZBASE_TEST_HOOKS)
    EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
#endif
    poolDestroy(pool);
    EXPECT_TRUE(b.intact(-8, 0));
    EXPECT_TRUE(b.intact(static_cast<long>(kSize), static_cast<long>(kSize) + 8));
}

TEST(LockedPool, TinyAreaLeavesAZeroedHeaderWhenRefused) {
    // One byte of managed area: a base library may or may not make a manager.
    Block b(128);
    u8* block = b.at(0);
    LockedPool* pool = poolCreate(block, 73);
    if (pool) {
        EXPECT_EQ(static_cast<void*>(pool), static_cast<void*>(block));
        EXPECT_NE(pool->manager, nullptr);
    } else {
        for (size_t i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
        EXPECT_TRUE(b.intact(64, 72));
        EXPECT_TRUE(b.intact(73, 128));
    }
    // Block and pool are the same address, so this call serves both outcomes: it tears down a
    // manager if one was made, and otherwise finds the zeroed header.
    poolDestroy(reinterpret_cast<LockedPool*>(block));  // no manager: nothing to destroy
}

TEST(LockedPool, NullPoolUsesDefaultHeap) {
#if defined(VZBASE_TEST_HOOKS)
    // The default heap may already hold blocks of other code, so the count is compared with its
    // earlier value, not with 0.
    int64_t before = VzTestLiveCount(nullptr);
#endif
    u8* p = static_cast<u8*>(poolAlloc(nullptr, 100));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 100);
    poolFree(nullptr, p);
#if defined(VZBASE_TEST_HOOKS)
    EXPECT_EQ(VzTestLiveCount(nullptr), before);
#endif
    poolDestroy(nullptr);
}

TEST(LockedPool, PrivateManagerWrappers) {
    EXPECT_EQ(memMgrCreate(nullptr, 4096), nullptr);
    Block b(8192);
    MemMgr mgr = memMgrCreate(b.at(0), 8192);
    ASSERT_NE(mgr, nullptr);
    void* p = VzMemAlloc(mgr, 256);
    ASSERT_NE(p, nullptr);
    std::memset(p, 3, 256);
    VzMemFree(mgr, p);
#if defined(VZBASE_TEST_HOOKS)
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
#endif
    memMgrDestroy(mgr);
}

// Shared state of the threads that hammer one pool.
struct Hammer {
    LockedPool* pool;
    std::mutex mu;                        // guards live
    std::map<uintptr_t, uintptr_t> live;  // start -> end of every block handed out
    std::atomic<int> overlaps{0};
    std::atomic<int> corrupt{0};
    std::atomic<int> nulls{0};
};

// The tag is enough to recompute the expected contents, so no copy of the data is kept.
struct Held {
    u8* p;
    u32 n;
    u32 tag;
};

// Tells whether [a, e) is free of overlap with the live ranges; the caller holds mu. Checking the
// two neighbours suffices while the recorded ranges are disjoint. With [100, 200) live, [200, 250)
// fits because 200 > 200 is false, while [150, 160) fails as its predecessor ends at 200.
bool fits(Hammer* h, uintptr_t a, uintptr_t e) {
    auto next = h->live.lower_bound(a);
    if (next != h->live.end() && next->first < e) return false;
    if (next != h->live.begin() && std::prev(next)->second > a) return false;
    return true;
}

void fill(const Held& b) {
    // The four tag bytes repeat, lowest first: tag 0x01A50007 is stored as 07 00 A5 01.
    for (u32 i = 0; i < b.n; ++i) b.p[i] = static_cast<u8>(b.tag >> (8 * (i & 3)));
}

bool check(const Held& b) {
    for (u32 i = 0; i < b.n; ++i)
        if (b.p[i] != static_cast<u8>(b.tag >> (8 * (i & 3)))) return false;
    return true;
}

void release(Hammer* h, const Held& b) {
    if (!check(b)) ++h->corrupt;
    {
        // The range has to leave the map before poolFree. Afterwards another thread could be given
        // the same address, see the stale entry as an overlap, and then lose its own entry to this
        // erase.
        std::lock_guard<std::mutex> lk(h->mu);
        h->live.erase(reinterpret_cast<uintptr_t>(b.p));
    }
    poolFree(h->pool, b.p);
}

struct Worker {
    Hammer* h;
    u32 id;
};

void* hammerMain(void* arg) {
    Worker* w = static_cast<Worker*>(arg);
    Hammer* h = w->h;
    // The seed depends on the worker id, so the threads follow different but repeatable sequences.
    u32 rng = 0x9E3779B9u * (w->id + 1);
    std::vector<Held> held;
    for (u32 it = 0; it < 4000; ++it) {
        rng = rng * 1664525u + 1013904223u;
        // Frees in 6 of 16 cases by the top four bits, and always at 24 held blocks. Four threads
        // thus request at most 4 * 24 * 700 = 67200 bytes at once, far below the 1 MiB pool, so a
        // null result counts as an error.
        bool freeOne = held.size() >= 24 || (!held.empty() && (rng >> 28) < 6);
        if (freeOne) {
            size_t k = (rng >> 8) % held.size();
            release(h, held[k]);
            // The last entry fills the hole, which avoids shifting the vector; order does not
            // matter here.
            held[k] = held.back();
            held.pop_back();
            continue;
        }
        Held b;
        b.n = 1 + (rng >> 16) % 700;
        // The id occupies the top byte and the iteration, below 4000, the low 12 bits, so no two
        // allocations share a tag.
        b.tag = (w->id << 24) ^ it ^ 0x00A50000u;
        b.p = static_cast<u8*>(poolAlloc(h->pool, b.n));
        if (!b.p) {
            ++h->nulls;
            continue;
        }
        {
            std::lock_guard<std::mutex> lk(h->mu);
            uintptr_t a = reinterpret_cast<uintptr_t>(b.p);
            if (!fits(h, a, a + b.n)) ++h->overlaps;
            h->live[a] = a + b.n;
        }
        // Filling happens outside the lock so that threads write at the same time and shared
        // memory would be caught by check().
        fill(b);
        held.push_back(b);
    }
    for (const Held& b : held) release(h, b);
    return nullptr;
}

TEST(LockedPool, ConcurrentThreadsNeverShareMemory) {
    const size_t kSize = 1 << 20;
    Block b(kSize);
    Hammer h;
    h.pool = poolCreate(b.at(0), kSize);
    ASSERT_NE(h.pool, nullptr);
    Worker workers[4];
    ThreadId threads[4];
    for (u32 i = 0; i < 4; ++i) {
        workers[i] = {&h, i};
        threads[i] = threadCreate(hammerMain, &workers[i]);
        ASSERT_NE(threads[i], ThreadId(0));
    }
    // The joins must come first: until then the workers still use h, and live is read below
    // without its mutex.
    for (ThreadId t : threads) threadJoin(t);
    EXPECT_EQ(h.overlaps, 0);
    EXPECT_EQ(h.corrupt, 0);
    EXPECT_EQ(h.nulls, 0);
    EXPECT_TRUE(h.live.empty());
#if defined(VZBASE_TEST_HOOKS)
    EXPECT_EQ(VzTestLiveCount(h.pool->manager), 0);
#endif
    poolDestroy(h.pool);
}

}  // namespace
