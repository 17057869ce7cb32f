// Memory managers over caller blocks and the default heap.
#include "vzbase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

// These tests run the allocator on caller-supplied blocks and, when the manager is null, on the
// default heap. Caller blocks sit between guard bytes, and live allocations are filled with seeded
// patterns, so a stray write shows up as a changed guard or a broken pattern. Several tests
// measure the largest servable size on a fresh manager and again after freeing everything; equal
// results show that the free space merged back. Checks of live counts and forced failures are
// built only when the test hooks are enabled.
bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// A caller block with guard bytes on both sides and an odd start address.
struct Block {
    static const int kGuard = 64;
    std::vector<unsigned char> store;
    unsigned char* data;
    int64_t size;

    // The 16 spare bytes let the start shift by up to 15 without eating into the rear guard. With
    // a shift of 15, the front guard is 79 bytes and 65 bytes remain behind the block.
    explicit Block(int64_t n, int misalign = 0) : store(size_t(n) + 2 * kGuard + 16, 0xA5) {
        data = store.data() + kGuard + misalign;
        size = n;
    }
    bool inside(const void* p, int64_t n) const {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        return c >= data && c + n <= data + size;
    }
    bool guardsIntact() const {
        for (const unsigned char* c = store.data(); c < data; ++c)
            if (*c != 0xA5) return false;
        for (const unsigned char* c = data + size; c < store.data() + store.size(); ++c)
            if (*c != 0xA5) return false;
        return true;
    }
};

// Largest size the manager serves right now (allocations are freed again).
int64_t maxServable(void* mgr, int64_t upper) {
    // Binary search, which relies on every size below a servable one being servable too. The
    // result never exceeds the upper bound passed in.
    int64_t lo = 0, hi = upper;
    // A zero-size probe separates a manager that can serve nothing, reported as -1, from one whose
    // largest size is 0.
    void* p = VzMemAlloc(mgr, 0);
    if (!p) return -1;
    VzMemFree(mgr, p);
    while (lo < hi) {
        // Rounding up guarantees progress. With lo 4 and hi 5 the middle is 5, so either bound
        // moves; rounding down would give 4 and repeat forever once that size succeeded.
        int64_t mid = lo + (hi - lo + 1) / 2;
        p = VzMemAlloc(mgr, mid);
        if (p) {
            VzMemFree(mgr, p);
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

struct Live {
    unsigned char* p;
    int64_t n;
    unsigned char seed;
};

// The values wrap modulo 256: seed 250 gives 250, 1, 8 and so on. Because 7 is odd, any 256
// consecutive bytes all differ, so shifted contents are noticed as well as overwritten ones.
void fillPattern(const Live& a) {
    for (int64_t i = 0; i < a.n; ++i) a.p[i] = static_cast<unsigned char>(a.seed + i * 7);
}

bool patternIntact(const Live& a) {
    for (int64_t i = 0; i < a.n; ++i)
        if (a.p[i] != static_cast<unsigned char>(a.seed + i * 7)) return false;
    return true;
}

// Shadow of a manager's live blocks: checks bounds, alignment, overlap and
// contents on every step.
struct Shadow {
    // Borrowed, not owned; the block must outlive the shadow.
    const Block* block;
    std::map<uintptr_t, Live> live;  // keyed by address

    // Nothing is recorded or written unless every check passes. The stored ranges never overlap
    // each other, so comparing with the nearest neighbour on each side is enough.
    bool add(const Live& a) {
        if (!aligned16(a.p) || !block->inside(a.p, a.n)) return false;
        uintptr_t k = reinterpret_cast<uintptr_t>(a.p);
        // An empty allocation counts as one byte, so two live zero-size blocks at the same address
        // are reported as an overlap.
        uintptr_t end = k + uintptr_t(std::max<int64_t>(a.n, 1));
        // Finds the first live block at or after the new address. It must start at or beyond the
        // new end, and the block before it must end at or before the new start.
        auto it = live.lower_bound(k);
        if (it != live.end() && it->first < end) return false;
        if (it != live.begin()) {
            auto pr = std::prev(it);
            if (pr->first + uintptr_t(std::max<int64_t>(pr->second.n, 1)) > k) return false;
        }
        live[k] = a;
        fillPattern(a);
        return true;
    }
};

TEST(VzMemMgr, CreateRefusesMissingOrTooSmallBlocks) {
    Block b(4096);
    EXPECT_EQ(VzMemMgrCreate(nullptr, 4096), nullptr);
    for (int64_t n : {int64_t(-1), int64_t(0), int64_t(1), int64_t(16), int64_t(64)})
        EXPECT_EQ(VzMemMgrCreate(b.data, n), nullptr) << n;

    // The smallest block that makes a manager serves at least one minimal
    // allocation; one byte less makes none.
    int64_t smallest = 0;
    // Sizes are tried in ascending order, so the first success is the smallest workable block.
    // Refused attempts return no manager and leave nothing to destroy.
    for (int64_t n = 1; n <= 4096; ++n) {
        void* m = VzMemMgrCreate(b.data, n);
        if (m) {
            smallest = n;
            void* p = VzMemAlloc(m, 1);
            EXPECT_NE(p, nullptr);
            EXPECT_TRUE(b.inside(p, 1));
            VzMemMgrDestroy(m);
            break;
        }
    }
    ASSERT_GT(smallest, 0);
    EXPECT_LT(smallest, 1024) << "bookkeeping too large for a small block";
    EXPECT_TRUE(b.guardsIntact());
}

TEST(VzMemMgr, ServesAlignedBlocksFromInsideOnly) {
    for (int mis : {0, 1, 7, 8, 15}) {
        Block b(1 << 16, mis);
        void* m = VzMemMgrCreate(b.data, b.size);
        ASSERT_NE(m, nullptr);
        // The manager's own handle lies within the caller's block, so its bookkeeping takes part
        // of the space.
        EXPECT_TRUE(b.inside(m, 1));
        Shadow sh{&b, {}};
        // The sizes sit on and around multiples of 8 and 16 and around 256, where an error in
        // rounding would show. The pattern seed is the low byte of the size, so 257 gives 1.
        for (int64_t n :
             {1, 2, 7, 8, 15, 16, 17, 24, 25, 31, 32, 33, 100, 255, 256, 257, 1000, 4097}) {
            void* p = VzMemAlloc(m, n);
            ASSERT_NE(p, nullptr) << n;
            EXPECT_TRUE(
                sh.add(Live{static_cast<unsigned char*>(p), n, static_cast<unsigned char>(n)}))
                << "misalign " << mis << " size " << n;
        }
        // Contents are checked only after all the allocations, so a later one that wrote over an
        // earlier one is caught.
        for (auto& kv : sh.live) {
            EXPECT_TRUE(patternIntact(kv.second));
            VzMemFree(m, kv.second.p);
        }
        VzMemMgrDestroy(m);
        EXPECT_TRUE(b.guardsIntact()) << mis;
    }
}

TEST(VzMemMgr, ZeroSizeGivesUniqueBlocks) {
    Block b(4096);
    void* m = VzMemMgrCreate(b.data, b.size);
    ASSERT_NE(m, nullptr);
    void* a = VzMemAlloc(m, 0);
    void* c = VzMemAlloc(m, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    // Both are still live here, so sharing one address would make them impossible to free
    // separately.
    EXPECT_NE(a, c);
    VzMemFree(m, a);
    VzMemFree(m, c);

    void* h1 = VzMemAlloc(nullptr, 0);
    void* h2 = VzMemAlloc(nullptr, 0);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    EXPECT_NE(h1, h2);
    EXPECT_TRUE(aligned16(h1));
    VzMemFree(nullptr, h1);
    VzMemFree(nullptr, h2);
}

TEST(VzMemMgr, UnservableSizesGiveNull) {
    Block b(1 << 16);
    void* m = VzMemMgrCreate(b.data, b.size);
    ASSERT_NE(m, nullptr);
    const int64_t bad[] = {
        -1,
        INT64_MIN,
        INT64_MAX,
        int64_t(int32_t(0x80000000u)),  // sign-extended negative product
        int64_t(int32_t(0xFFFFFFF0u)),
        int64_t(int32_t(-4)),
        b.size,  // the whole block cannot fit with the record
        int64_t(1) << 40,
    };
    for (int64_t n : bad) {
        EXPECT_EQ(VzMemAlloc(m, n), nullptr) << n;
        // The default heap is asked only for negative or enormous sizes. The 65536 bytes that
        // cannot fit in this manager's block are an ordinary request there.
        if (n < 0 || n > (int64_t(1) << 39)) {
            EXPECT_EQ(VzMemAlloc(nullptr, n), nullptr) << n;
        }
    }
    // Still serves after the refusals.
    void* p = VzMemAlloc(m, 100);
    EXPECT_NE(p, nullptr);
    VzMemFree(m, p);
    VzMemMgrDestroy(m);
}

// Random mixed workload with every block's contents checked when freed.
TEST(VzMemMgr, RandomWorkloadKeepsBlocksApartAndIntact) {
    struct Case {
        int64_t block;
        int64_t maxSize;
        int steps;
        unsigned seed;
    };
    const Case cases[] = {
        {1 << 12, 200, 4000, 1},
        {1 << 16, 2000, 20000, 2},
        {1 << 20, 40000, 20000, 3},
        {3 << 20, 300000, 5000, 4},
    };
    for (const Case& c : cases) {
        Block b(c.block, 3);
        void* m = VzMemMgrCreate(b.data, b.size);
        ASSERT_NE(m, nullptr);
        // Baseline taken before the workload and compared again once all blocks are freed.
        int64_t fresh = maxServable(m, b.size);
        ASSERT_GT(fresh, b.size / 2);

        Shadow sh{&b, {}};
        std::vector<uintptr_t> keys;
        std::mt19937 rng(c.seed);
        int nulls = 0;
        for (int step = 0; step < c.steps; ++step) {
            // Allocation is slightly favoured, 55 to 45, so the number of live blocks tends to
            // grow and the heap comes under pressure.
            bool doAlloc = keys.empty() || (rng() % 100) < 55;
            if (doAlloc) {
                // About a quarter of the requests are 0 to 32 bytes, mixing small blocks among
                // large ones to fragment the heap.
                int64_t n = (rng() % 4 == 0) ? int64_t(rng() % 33) : int64_t(rng() % c.maxSize);
                unsigned char* p = static_cast<unsigned char*>(VzMemAlloc(m, n));
                // Running out of space is an expected outcome here, so the step is counted and
                // skipped.
                if (!p) {
                    ++nulls;
                    continue;
                }
                Live a{p, n, static_cast<unsigned char>(rng())};
                ASSERT_TRUE(sh.add(a)) << "case " << c.block << " step " << step;
                keys.push_back(reinterpret_cast<uintptr_t>(p));
            } else {
                size_t i = rng() % keys.size();
                Live a = sh.live[keys[i]];
                ASSERT_TRUE(patternIntact(a)) << "case " << c.block << " step " << step;
                VzMemFree(m, a.p);
                // The shadow must forget the address before the manager hands it out again;
                // otherwise the next add at that address would be reported as an overlap.
                sh.live.erase(keys[i]);
                // Removes the key by moving the last one into its place; order does not matter
                // because the picks are random.
                keys[i] = keys.back();
                keys.pop_back();
            }
        }
        EXPECT_GT(nulls + int(keys.size()), 0);
        for (auto& kv : sh.live) {
            EXPECT_TRUE(patternIntact(kv.second));
            VzMemFree(m, kv.second.p);
        }
        // Everything merged back: the largest allocation fits again.
        EXPECT_EQ(maxServable(m, b.size), fresh) << c.block;
        VzMemMgrDestroy(m);
        EXPECT_TRUE(b.guardsIntact());
    }
}

// Neighbours freed in every order merge into one block again.
TEST(VzMemMgr, FreedNeighboursMergeInAnyOrder) {
    Block b(1 << 15);
    void* m = VzMemMgrCreate(b.data, b.size);
    ASSERT_NE(m, nullptr);
    int64_t fresh = maxServable(m, b.size);

    const int64_t sizes[] = {40, 700, 16, 3000};  // the last one keeps a tail after the rest
    // Starts sorted, so next_permutation visits all 120 orders of freeing the five blocks.
    int order[] = {0, 1, 2, 3, 4};
    do {
        std::vector<void*> ps;
        for (int64_t n : sizes) ps.push_back(VzMemAlloc(m, n));
        // The probe frees everything it allocates, so the size it finds is still available to the
        // outer call.
        ps.push_back(VzMemAlloc(m, maxServable(m, b.size)));  // the rest of the heap
        for (void* p : ps) ASSERT_NE(p, nullptr);
        EXPECT_EQ(VzMemAlloc(m, 1), nullptr) << "heap should be full";
        for (int i : order) VzMemFree(m, ps[size_t(i)]);
        ASSERT_EQ(maxServable(m, b.size), fresh);
        // A block spanning the first three neighbours is served from their space.
        void* big = VzMemAlloc(m, 40 + 700 + 16);
        // With everything merged, the 756 bytes must start where the first block did. Unmerged
        // pieces of 40, 700 and 16 bytes could not hold them.
        EXPECT_EQ(big, ps[0]);
        VzMemFree(m, big);
    } while (std::next_permutation(order, order + 5));
    VzMemMgrDestroy(m);
}

TEST(VzMemMgr, ExhaustionGivesNullAndRecovers) {
    for (int64_t n : {int64_t(1000), int64_t(100), int64_t(24), int64_t(0)}) {
        Block b(1 << 16);
        void* m = VzMemMgrCreate(b.data, b.size);
        ASSERT_NE(m, nullptr);
        std::vector<unsigned char*> ps;
        for (;;) {
            unsigned char* p = static_cast<unsigned char*>(VzMemAlloc(m, n));
            if (!p) break;
            ps.push_back(p);
        }
        // A 65536-byte block has room for at most 65 payloads of 1000 bytes, so more than 50
        // leaves some allowance for bookkeeping.
        ASSERT_GT(ps.size(), 50u) << n;
        EXPECT_EQ(VzMemAlloc(m, n), nullptr);
        size_t mid = ps.size() / 2;
        VzMemFree(m, ps[mid]);
        // The heap is full apart from this one gap, so the same address has to come back.
        EXPECT_EQ(VzMemAlloc(m, n), ps[mid]) << n;
        EXPECT_EQ(VzMemAlloc(m, n), nullptr) << n;
        // Two freed neighbours hold exactly one block of twice their spacing.
        int64_t spacing = ps[11] - ps[10];
        VzMemFree(m, ps[10]);
        VzMemFree(m, ps[11]);
        // Needs both neighbours merged: with a spacing of 1008 the request is 2008 bytes, more
        // than either could hold alone.
        EXPECT_EQ(VzMemAlloc(m, 2 * spacing - 8), ps[10]) << n;
        // Everything freed: one block spans the heap again.
        for (size_t i = 0; i < ps.size(); ++i)
            if (i != 11) VzMemFree(m, ps[i]);
        EXPECT_NE(VzMemAlloc(m, ps.back() - ps.front()), nullptr) << n;
        VzMemMgrDestroy(m);
        EXPECT_TRUE(b.guardsIntact());
    }
}

TEST(VzMemMgr, FreeIgnoresForeignAndRepeatedPointers) {
    Block b(1 << 14);
    Block other(1 << 14);
    void* m = VzMemMgrCreate(b.data, b.size);
    void* m2 = VzMemMgrCreate(other.data, other.size);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m2, nullptr);
    int64_t fresh = maxServable(m, b.size);

    void* p = VzMemAlloc(m, 100);
    void* q = VzMemAlloc(m, 100);
    void* foreign = VzMemAlloc(m2, 100);
    void* heap = VzMemAlloc(nullptr, 100);
    ASSERT_TRUE(p && q && foreign && heap);
    // Marks the surviving block so that damage from any of the refused frees below can be seen.
    std::memset(q, 0x5A, 100);

    int local = 0;
    VzMemFree(m, nullptr);
    VzMemFree(m, &local);
    VzMemFree(m, foreign);
    VzMemFree(m, heap);
    // This address and the next lie outside the managed range but still within the guard bytes
    // around it, so both point into storage the test owns.
    VzMemFree(m, b.data - 16);
    VzMemFree(m, b.data + b.size + 16);
    VzMemFree(m, static_cast<unsigned char*>(q) + 1);   // misaligned, inside
    VzMemFree(m, static_cast<unsigned char*>(q) + 16);  // inside a used block
    VzMemFree(m, p);
    VzMemFree(m, p);  // second free of the same block
#ifdef VZBASE_TEST_HOOKS
    // Only q is left: the repeated free of p must not lower the count a second time.
    EXPECT_EQ(VzTestLiveCount(m), 1);
    EXPECT_EQ(VzTestLiveCount(m2), 1);
#endif
    for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<unsigned char*>(q)[i], 0x5A);
    VzMemFree(m, q);
    EXPECT_EQ(maxServable(m, b.size), fresh);

    // A repeated free after the block merged with both neighbours.
    void* r[4];
    for (void*& x : r) x = VzMemAlloc(m, 64);
    VzMemFree(m, r[0]);
    VzMemFree(m, r[2]);
    // Both neighbours are already free, so this block joins them. The next two calls then pass
    // addresses that lie inside one larger free area.
    VzMemFree(m, r[1]);
    VzMemFree(m, r[1]);
    VzMemFree(m, r[2]);
#ifdef VZBASE_TEST_HOOKS
    EXPECT_EQ(VzTestLiveCount(m), 1);
#endif
    void* s1 = VzMemAlloc(m, 64);
    void* s2 = VzMemAlloc(m, 64);
    // If a repeated free had listed the same space twice, both allocations could receive the same
    // address.
    EXPECT_NE(s1, s2);
    VzMemFree(m, s1);
    VzMemFree(m, s2);
    VzMemFree(m, r[3]);
    EXPECT_EQ(maxServable(m, b.size), fresh);
    VzMemFree(m2, foreign);
    VzMemFree(nullptr, heap);
    VzMemFree(nullptr, nullptr);
    VzMemMgrDestroy(m);
    VzMemMgrDestroy(m2);
    VzMemMgrDestroy(nullptr);
    EXPECT_TRUE(b.guardsIntact());
}

TEST(VzMemMgr, DestroyedManagerServesNothing) {
    Block b(1 << 12);
    void* m = VzMemMgrCreate(b.data, b.size);
    ASSERT_NE(m, nullptr);
    VzMemMgrDestroy(m);
    // The handle lies in storage the test still owns, so it can be passed in after the destroy,
    // and the manager must refuse.
    EXPECT_EQ(VzMemAlloc(m, 16), nullptr);
    // The block can carry a new manager.
    void* m2 = VzMemMgrCreate(b.data, b.size);
    ASSERT_NE(m2, nullptr);
    EXPECT_NE(VzMemAlloc(m2, 16), nullptr);
    VzMemMgrDestroy(m2);
}

TEST(VzMemMgr, DebugBuildPoisonsNewMemory) {
#ifdef NDEBUG
    GTEST_SKIP() << "poison only in debug builds";
#else
    Block b(1 << 12);
    void* m = VzMemMgrCreate(b.data, b.size);
    ASSERT_NE(m, nullptr);
    for (void* mgr : {m, static_cast<void*>(nullptr)}) {
        unsigned char* p = static_cast<unsigned char*>(VzMemAlloc(mgr, 200));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0xCD) << i;
        // Clearing before the free means that the second check cannot pass on bytes left over from
        // the first fill if the same memory comes back.
        std::memset(p, 0, 200);
        VzMemFree(mgr, p);
        p = static_cast<unsigned char*>(VzMemAlloc(mgr, 200));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0xCD) << i;
        VzMemFree(mgr, p);
    }
    VzMemMgrDestroy(m);
#endif
}

#ifdef VZBASE_TEST_HOOKS
TEST(VzTestHooks, LiveCountPerManager) {
    Block b(1 << 12);
    void* m = VzMemMgrCreate(b.data, b.size);
    ASSERT_NE(m, nullptr);
    // The default heap is shared by the whole process, so its count is compared with this starting
    // value instead of zero.
    int64_t heap0 = VzTestLiveCount(nullptr);
    EXPECT_EQ(VzTestLiveCount(m), 0);
    void* a = VzMemAlloc(m, 10);
    void* c = VzMemAlloc(m, 0);
    void* h = VzMemAlloc(nullptr, 10);
    EXPECT_EQ(VzTestLiveCount(m), 2);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap0 + 1);
    // Refused requests, negative or larger than the 4096-byte block, must leave the live count
    // alone.
    EXPECT_EQ(VzMemAlloc(m, -5), nullptr);
    EXPECT_EQ(VzMemAlloc(m, 1 << 20), nullptr);
    EXPECT_EQ(VzTestLiveCount(m), 2);
    VzMemFree(m, a);
    VzMemFree(m, a);
    EXPECT_EQ(VzTestLiveCount(m), 1);
    VzMemFree(m, c);
    VzMemFree(nullptr, h);
    EXPECT_EQ(VzTestLiveCount(m), 0);
    EXPECT_EQ(VzTestLiveCount(nullptr), heap0);
    VzMemMgrDestroy(m);
}

TEST(VzTestHooks, FailNthAllocCountsAcrossManagers) {
    Block b(1 << 12);
    void* m = VzMemMgrCreate(b.data, b.size);
    ASSERT_NE(m, nullptr);
    // One countdown covers both kinds of heap: p1 and p2 use up two, leaving 1 pending, p3 fails
    // and brings it to 0, and p4 succeeds because the failure happens once.
    VzTestFailNthAlloc(3);
    void* p1 = VzMemAlloc(m, 8);
    void* p2 = VzMemAlloc(nullptr, 8);
    EXPECT_EQ(VzTestFailPending(), 1);
    void* p3 = VzMemAlloc(m, 8);
    EXPECT_EQ(VzTestFailPending(), 0);
    void* p4 = VzMemAlloc(m, 8);
    EXPECT_NE(p1, nullptr);
    EXPECT_NE(p2, nullptr);
    EXPECT_EQ(p3, nullptr);
    EXPECT_NE(p4, nullptr);
    EXPECT_EQ(VzTestLiveCount(m), 2);

    VzTestFailNthAlloc(1);
    EXPECT_EQ(VzMemAlloc(nullptr, 8), nullptr);
    void* p5 = VzMemAlloc(nullptr, 8);
    EXPECT_NE(p5, nullptr);

    VzTestFailNthAlloc(2);
    VzTestFailNthAlloc(0);  // disarmed
    void* p6 = VzMemAlloc(m, 8);
    void* p7 = VzMemAlloc(m, 8);
    EXPECT_NE(p6, nullptr);
    EXPECT_NE(p7, nullptr);
    // The failed p3 is null and is passed along with the rest, which relies on freeing null doing
    // nothing.
    for (void* p : {p1, p3, p4, p6, p7}) VzMemFree(m, p);
    VzMemFree(nullptr, p2);
    VzMemFree(nullptr, p5);
    EXPECT_EQ(VzTestLiveCount(m), 0);
    VzMemMgrDestroy(m);
}
#endif

// Several threads on the default heap at once, each checking its own blocks.
TEST(VzDefaultHeap, ThreadsShareIt) {
    const int kThreads = 8, kSteps = 20000;
#ifdef VZBASE_TEST_HOOKS
    int64_t live0 = VzTestLiveCount(nullptr);
    // Exactly one allocation fails among all threads.
    VzTestFailNthAlloc(kSteps);
#endif
    // Worker threads only count problems in these shared atomics; the expectations run on the main
    // thread after the join.
    std::atomic<int> failures{0}, corrupt{0}, misaligned{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            std::mt19937 rng(unsigned(100 + t));
            std::vector<Live> mine;
            for (int i = 0; i < kSteps; ++i) {
                if (mine.empty() || rng() % 2) {
                    int64_t n = int64_t(rng() % 3000);
                    unsigned char* p = static_cast<unsigned char*>(VzMemAlloc(nullptr, n));
                    if (!p) {
                        ++failures;
                        continue;
                    }
                    if (!aligned16(p)) ++misaligned;
                    // The seed varies with thread and step, so blocks mixed up between threads are
                    // likely to fail the pattern check.
                    Live a{p, n, static_cast<unsigned char>(t * 31 + i)};
                    fillPattern(a);
                    mine.push_back(a);
                } else {
                    size_t k = rng() % mine.size();
                    if (!patternIntact(mine[k])) ++corrupt;
                    VzMemFree(nullptr, mine[k].p);
                    mine[k] = mine.back();
                    mine.pop_back();
                }
            }
            // Each thread frees what it still holds, which the comparison with the starting live
            // count depends on.
            for (const Live& a : mine) {
                if (!patternIntact(a)) ++corrupt;
                VzMemFree(nullptr, a.p);
            }
        });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_EQ(misaligned.load(), 0);
#ifdef VZBASE_TEST_HOOKS
    // The armed failure is the 20000th allocation. Eight threads take 160000 steps and about half
    // of them allocate, so it is reached, and exactly one thread sees the null.
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(VzTestLiveCount(nullptr), live0);
#else
    EXPECT_EQ(failures.load(), 0);
#endif
}

TEST(VzMemOps, SetCopyCompare) {
    unsigned char a[64], b[64];
    VzMemSet(a, 0x1FF, 64);  // the byte value is the low byte
    for (unsigned char c : a) EXPECT_EQ(c, 0xFF);
    VzMemSet(a, 7, 0);
    // A zero length writes nothing, so the first byte keeps its earlier value and does not become
    // 7.
    EXPECT_EQ(a[0], 0xFF);
    for (int i = 0; i < 64; ++i) a[i] = static_cast<unsigned char>(i);
    VzMemCpy(b, a, 64);
    EXPECT_EQ(VzMemCmp(a, b, 64), 0);
    b[40] = 200;
    // The bytes at index 40 are 40 and 200. The order holds only for an unsigned comparison, since
    // 200 as a signed byte would be -56.
    EXPECT_LT(VzMemCmp(a, b, 64), 0);
    EXPECT_GT(VzMemCmp(b, a, 64), 0);
    // Length 40 covers indexes 0 to 39 and stops just before the difference.
    EXPECT_EQ(VzMemCmp(a, b, 40), 0);
    EXPECT_EQ(VzMemCmp(a, b, 0), 0);
    // Overlapping copy keeps the source bytes.
    VzMemCpy(a + 1, a, 32);
    // A plain forward byte copy would spread the first byte across the range; the expected result
    // is 0 to 31 moved up by one place.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(a[i + 1], i);
}

}  // namespace
