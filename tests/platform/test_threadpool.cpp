/*
 * Tests the thread pool through its tp calls and, where those show too little, by reading
 * ThreadPool fields directly. Order is made repeatable with Gate: a test submits gateTask, waits
 * until a worker has arrived in it, arranges queued tasks or blocked waiters behind it, then opens
 * the gate and collects the id with tpWait. Conditions that no call reports, such as the number of
 * blocked waiters, are polled with spinUntil under a Watchdog. Processor counts and the root of
 * the processor files are settings outside the pool, made before the call under test and reset in
 * TearDown.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "threadpool.h"
#include "vzbase.h"

namespace {

// Aborts the process when a test hangs; never used as an assertion on time.
class Watchdog {
public:
    explicit Watchdog(const char* what, int seconds = 240) : what_(what) {
        // Started in the constructor body, when m_, cv_ and done_ already exist, because the
        // thread uses them at once.
        thread_ = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lk(m_);
            // With a predicate, wait_for returns false only if done_ is still false when the time
            // is up. A test that ends before this thread first waits is also seen, since the
            // predicate is checked before sleeping.
            if (!cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: '%s' hung\n", what_);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            // The inner scope drops m_ before the join. The thread must retake m_ to leave
            // wait_for, so joining with the lock held would deadlock.
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    const char* what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Has no time limit of its own: a condition that stays false loops until the caller's Watchdog
// aborts, so callers need one in scope.
void spinUntil(const std::function<bool()>& pred) {
    while (!pred()) sched_yield();
}

// Takes the mutex that guards the field, so a value changed by a worker or waiter is read without
// a data race. The waiter and done counts go with doneLock, the shutdown flag with queueLock.
u32 readLocked(pthread_mutex_t* m, const u32* field) {
    pthread_mutex_lock(m);
    u32 v = *field;
    pthread_mutex_unlock(m);
    return v;
}
u32 waiters(ThreadPool* p) { return readLocked(&p->doneLock, &p->waiters); }
u32 doneCount(ThreadPool* p) { return readLocked(&p->doneLock, &p->doneCount); }
u32 shutdownFlag(ThreadPool* p) { return readLocked(&p->queueLock, &p->shutdown); }

// A task that blocks until its gate opens.
struct Gate {
    // Guards the three flags below. One condition variable serves both directions, the test
    // waiting for arrived and the task waiting for open, so both sides use notify_all and recheck
    // their own flag.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool arrived = false;
    bool finished = false;

    // May be called before the task has started: open stays true, so a worker that arrives later
    // passes straight through.
    void release() {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
    void awaitArrival() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return arrived; });
    }
    bool isFinished() {
        std::lock_guard<std::mutex> lk(m);
        return finished;
    }
};

// Holds the gate's mutex from start to end except while waiting, so finished is set before any
// other thread can look. The gate must outlive the task, as it is used until the lock is dropped
// on return.
void* gateTask(void* p) {
    Gate* g = static_cast<Gate*>(p);
    std::unique_lock<std::mutex> lk(g->m);
    g->arrived = true;
    g->cv.notify_all();
    g->cv.wait(lk, [g] { return g->open; });
    g->finished = true;
    return nullptr;
}

void* countTask(void* p) {
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
    return nullptr;
}

void* noopTask(void*) { return nullptr; }

// Counts the entries of /proc/self/task, one per thread of this process, leaving out "." and "..".
// Gives -1 if the directory cannot be opened.
int liveThreads() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

class ThreadPoolTest : public ::testing::Test {
protected:
    // The processor counts and the root are not tied to a pool, so without this reset they would
    // carry over into the next test.
    void TearDown() override {
        tpSetCpuCountsForTest(-1, -1);
        tpSetCpuRoot(nullptr);
    }
};

TEST_F(ThreadPoolTest, WorkerCountFollowsProcessors) {
    struct Case {
        i32 configured, online;
        u32 n, workers;
    };
    // Zero for n asks for one worker per online processor; the result is then capped by the
    // configured count and by 16. So 20 configured, 6 online and n=0 give 6, while 4 configured, 2
    // online and n=8 give 4: an explicit n is not cut down to the online count.
    const Case cases[] = {
        {8, 8, 4, 4}, {8, 8, 64, 8},    {20, 20, 0, 16}, {20, 6, 0, 6},
        {4, 2, 8, 4}, {20, 20, 20, 16}, {3, 3, 1, 1},
    };
    alignas(16) static u8 block[1 << 16];
    MemMgr mgr = VzMemMgrCreate(block, sizeof(block));
    ASSERT_NE(mgr, nullptr);
    Watchdog wd("worker counts");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.configured << "/" << c.online << " n=" << c.n);
        tpSetCpuCountsForTest(c.configured, c.online);
        // Every case runs with no manager and with a real one. The same block serves all cases,
        // since each pool is destroyed before the next is created.
        for (MemMgr m : {MemMgr(nullptr), mgr}) {
            ThreadPool* p = tpCreate(m, c.n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(tpThreadCount(p), c.workers);
            EXPECT_EQ(p->memMgr, m);
            EXPECT_EQ(p->onlineAtCreate, u32(c.online));
            EXPECT_EQ(p->configured, std::min<u32>(c.configured, 16));
            EXPECT_EQ(p->nextId, 0u);
            EXPECT_EQ(p->changed, 0u);
            for (u32 s : p->cpuStates) EXPECT_EQ(s, 0u);
            EXPECT_EQ(tpDestroy(p), 0);
        }
    }
    VzMemMgrDestroy(mgr);
}

TEST_F(ThreadPoolTest, NullArguments) {
    EXPECT_EQ(tpDestroy(nullptr), TP_ERR_NULL);
    EXPECT_EQ(tpSubmit(nullptr, noopTask, nullptr), TP_ERR_NULL);
    EXPECT_EQ(tpWait(nullptr, 0), TP_ERR_NULL);
    EXPECT_EQ(tpThreadCount(nullptr), 0u);
    // These two return nothing to compare; the check is that they come back at all.
    tpCpusOnline(nullptr);
    tpCpusRestore(nullptr);

    tpSetCpuCountsForTest(2, 2);
    ThreadPool* p = tpCreate(nullptr, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tpSubmit(p, nullptr, nullptr), TP_ERR_NULL);
    EXPECT_EQ(tpDestroy(p), 0);
}

TEST_F(ThreadPoolTest, FullTaskRingRefusesThe33rd) {
    Watchdog wd("full ring");
    tpSetCpuCountsForTest(2, 2);
    ThreadPool* p = tpCreate(nullptr, 1);
    ASSERT_NE(p, nullptr);
    // The worker blocks in task 0; 32 more wait behind it, each on its own
    // gate so that ids are collected as they finish.
    Gate gates[33];
    ASSERT_EQ(tpSubmit(p, gateTask, &gates[0]), 0);
    // Once task 0 runs it no longer takes a slot in the ring, which leaves all 32 slots for ids 1
    // to 32. Submitting earlier could find task 0 still queued and be refused one task too soon.
    gates[0].awaitArrival();
    for (int i = 1; i <= 32; ++i) EXPECT_EQ(tpSubmit(p, gateTask, &gates[i]), i);
    Gate refused;
    EXPECT_EQ(tpSubmit(p, gateTask, &refused), TP_ERR_FULL);
    // Read without queueLock: the only worker is held in gate 0 and no other thread submits, so
    // count cannot move.
    EXPECT_EQ(p->count, 32u);

    for (int i = 0; i <= 32; ++i) {
        // Opening one gate at a time and collecting its id before the next keeps at most one
        // finished id uncollected.
        gates[i].release();
        EXPECT_EQ(tpWait(p, u32(i)), 0) << i;
        EXPECT_TRUE(gates[i].isFinished());
    }
    // The refused submission queued nothing and used no id.
    std::atomic<int> runs{0};
    EXPECT_EQ(tpSubmit(p, countTask, &runs), 33);
    EXPECT_EQ(tpWait(p, 33), 0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(refused.arrived);
    EXPECT_EQ(tpDestroy(p), 0);
}

TEST_F(ThreadPoolTest, IdsWrapAfter0x7FFFFFFF) {
    Watchdog wd("id wrap");
    tpSetCpuCountsForTest(2, 2);
    ThreadPool* p = tpCreate(nullptr, 1);
    ASSERT_NE(p, nullptr);
    std::atomic<int> runs{0};
    // Ids are returned as i32 with negative values for errors, so they must stay non-negative.
    // From 0x7FFFFFFE the sequence is 0x7FFFFFFE, 0, 1; the value 0x7FFFFFFF is itself skipped, as
    // the second half shows by starting there and getting 0.
    tpSetNextIdForTest(p, 0x7FFFFFFE);
    EXPECT_EQ(tpSubmit(p, countTask, &runs), 0x7FFFFFFE);
    EXPECT_EQ(tpSubmit(p, countTask, &runs), 0);
    EXPECT_EQ(tpSubmit(p, countTask, &runs), 1);
    // Ids 0 and 1 are handed out again below, so their first use has to be collected before that.
    EXPECT_EQ(tpWait(p, 0x7FFFFFFE), 0);
    EXPECT_EQ(tpWait(p, 0), 0);
    EXPECT_EQ(tpWait(p, 1), 0);
    tpSetNextIdForTest(p, 0x7FFFFFFF);
    EXPECT_EQ(tpSubmit(p, countTask, &runs), 0);
    EXPECT_EQ(tpSubmit(p, countTask, &runs), 1);
    EXPECT_EQ(tpWait(p, 0), 0);
    EXPECT_EQ(tpWait(p, 1), 0);
    EXPECT_EQ(runs.load(), 5);
    EXPECT_EQ(tpDestroy(p), 0);
}

TEST_F(ThreadPoolTest, WaitsInAnyOrder) {
    Watchdog wd("wait order");
    tpSetCpuCountsForTest(4, 4);
    ThreadPool* p = tpCreate(nullptr, 3);
    ASSERT_NE(p, nullptr);
    Gate gates[3];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tpSubmit(p, gateTask, &gates[i]), i);
    // All three tasks must be inside their gates at the same moment, which takes three workers
    // running in parallel.
    for (Gate& g : gates) g.awaitArrival();

    gates[2].release();
    EXPECT_EQ(tpWait(p, 2), 0);
    EXPECT_TRUE(gates[2].isFinished());
    EXPECT_FALSE(gates[0].isFinished());
    EXPECT_FALSE(gates[1].isFinished());

    gates[1].release();
    gates[0].release();
    EXPECT_EQ(tpWait(p, 0), 0);
    EXPECT_TRUE(gates[0].isFinished());
    EXPECT_EQ(tpWait(p, 1), 0);
    EXPECT_TRUE(gates[1].isFinished());
    // A successful tpWait takes its id out of the finished set, so nothing is left after three
    // waits.
    EXPECT_EQ(doneCount(p), 0u);
    EXPECT_EQ(tpDestroy(p), 0);
}

// Each finished task must wake every waiter, not one of them.
TEST_F(ThreadPoolTest, EveryWaiterIsWoken) {
    Watchdog wd("several waiters");
    const int n = 8;
    // Sixteen processors leave the request for 8 workers uncapped; with fewer workers than gates,
    // awaitArrival would hang.
    tpSetCpuCountsForTest(16, 16);
    ThreadPool* p = tpCreate(nullptr, n);
    ASSERT_NE(p, nullptr);
    Gate gates[n];
    for (int i = 0; i < n; ++i) ASSERT_EQ(tpSubmit(p, gateTask, &gates[i]), i);
    for (Gate& g : gates) g.awaitArrival();

    std::atomic<int> results[n];
    std::vector<std::thread> waitersT;
    for (int i = 0; i < n; ++i) {
        results[i] = 99;
        waitersT.emplace_back([p, i, &results] { results[i] = tpWait(p, u32(i)); });
    }
    // All eight must be counted as waiting before the first task ends, or a late waiter could find
    // its id already finished without needing a wake-up.
    spinUntil([p] { return waiters(p) == u32(n); });
    // Finishes id 7 first and id 0 last. If a completion woke just one waiter, it could be one for
    // another id, which would go back to sleep and leave this join hanging.
    for (int i = n - 1; i >= 0; --i) {
        gates[i].release();
        waitersT[i].join();
        EXPECT_EQ(results[i].load(), 0) << i;
    }
    EXPECT_EQ(tpDestroy(p), 0);
}

TEST_F(ThreadPoolTest, LostAndUnknownIdsGiveAnError) {
    Watchdog wd("lost id");
    tpSetCpuCountsForTest(2, 2);
    ThreadPool* p = tpCreate(nullptr, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tpWait(p, 0), TP_ERR_NO_TASK);  // nothing submitted yet

    for (int i = 0; i < 32; ++i) ASSERT_EQ(tpSubmit(p, noopTask, nullptr), i);
    // Nobody collects these ids, so the done ring is now full and the next task to finish has no
    // room for its id.
    spinUntil([p] { return doneCount(p) == 32; });

    // Id 32 finishes while its waiter is blocked and the done ring is full.
    Gate gate;
    ASSERT_EQ(tpSubmit(p, gateTask, &gate), 32);
    gate.awaitArrival();
    std::atomic<int> lost{99};
    std::thread waiter([p, &lost] { lost = tpWait(p, 32); });
    spinUntil([p] { return waiters(p) == 1; });
    // Capture starts before the gate opens because the message is printed as the task finishes.
    // The join before reading it back relies on the message being written before the waiter
    // returns.
    testing::internal::CaptureStdout();
    gate.release();
    waiter.join();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Task lost\n");
    EXPECT_EQ(lost.load(), TP_ERR_NO_TASK);

    // Id 33 is lost while still pending when its waiter starts.
    Gate gate2;
    ASSERT_EQ(tpSubmit(p, gateTask, &gate2), 33);
    gate2.awaitArrival();
    // Id 33 holds the only worker, so id 34 is still queued when waiter2 starts on it. Both then
    // finish against a full done ring, which is why the message appears twice.
    ASSERT_EQ(tpSubmit(p, noopTask, nullptr), 34);
    std::atomic<int> lost2{99};
    std::thread waiter2([p, &lost2] { lost2 = tpWait(p, 34); });
    spinUntil([p] { return waiters(p) == 1; });
    testing::internal::CaptureStdout();
    gate2.release();
    waiter2.join();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Task lost\nTask lost\n");
    EXPECT_EQ(lost2.load(), TP_ERR_NO_TASK);

    // The 32 ids stored before the losses must still be intact. The break stands inside the loop
    // because id is unsigned: a test for id >= 0 would always hold and the decrement would wrap.
    for (u32 id = 31;; --id) {
        EXPECT_EQ(tpWait(p, id), 0) << id;
        if (id == 0) break;
    }
    // An id already collected, one not yet issued and one that was lost all give the same error.
    EXPECT_EQ(tpWait(p, 5), TP_ERR_NO_TASK);     // already collected
    EXPECT_EQ(tpWait(p, 1000), TP_ERR_NO_TASK);  // never submitted
    EXPECT_EQ(tpWait(p, 32), TP_ERR_NO_TASK);
    EXPECT_EQ(tpDestroy(p), 0);
}

// Batches of up to 10 tasks from several threads, each waited for in a
// shuffled order; every task runs once and every wait succeeds.
TEST_F(ThreadPoolTest, StressBatchesFromSeveralThreads) {
    Watchdog wd("stress");
    tpSetCpuCountsForTest(8, 8);
    ThreadPool* p = tpCreate(nullptr, 4);
    ASSERT_NE(p, nullptr);
    // Three submitters with up to 10 uncollected tasks make 30, below the 32 slots of either ring.
    // Raising either number past that limit would bring refused submissions or lost ids.
    const int submitters = 3;  // at most 30 ids in flight: within both rings
    const int batches = 400;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < submitters; ++t) {
        ts.emplace_back([p, t, &failures] {
            // Fixed seeds repeat the batch sizes and waiting orders from run to run; only the
            // thread interleaving varies.
            std::mt19937 rng(1234u + u32(t));
            std::atomic<int> runs[10];
            for (int b = 0; b < batches; ++b) {
                const int n = 1 + int(rng() % 10);
                std::vector<u32> ids;
                for (int i = 0; i < n; ++i) {
                    // Reset before the submit, since a worker may run the task before tpSubmit
                    // returns. Reusing the slot is possible because the previous batch was waited
                    // for.
                    runs[i] = 0;
                    i32 id = tpSubmit(p, countTask, &runs[i]);
                    if (id < 0) {
                        failures++;
                        continue;
                    }
                    ids.push_back(u32(id));
                }
                std::shuffle(ids.begin(), ids.end(), rng);
                for (u32 id : ids)
                    if (tpWait(p, id) != 0) failures++;
                for (int i = 0; i < n; ++i)
                    if (runs[i].load() != 1) failures++;
            }
        });
    }
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(doneCount(p), 0u);
    EXPECT_EQ(tpDestroy(p), 0);
}

// Pending tasks never run; a waiter for one of them is released with an
// error before the pool goes; a second destroy is refused.
TEST_F(ThreadPoolTest, DestroyWithTasksPending) {
    Watchdog wd("destroy pending");
    tpSetCpuCountsForTest(2, 2);
    ThreadPool* p = tpCreate(nullptr, 1);
    ASSERT_NE(p, nullptr);
    Gate gate;
    ASSERT_EQ(tpSubmit(p, gateTask, &gate), 0);
    gate.awaitArrival();
    std::atomic<int> runs{0};
    for (int i = 0; i < 10; ++i) ASSERT_EQ(tpSubmit(p, countTask, &runs), 1 + i);

    std::atomic<int> pendingResult{99}, runningResult{99};
    std::thread w1([p, &pendingResult] { pendingResult = tpWait(p, 5); });
    std::thread w2([p, &runningResult] { runningResult = tpWait(p, 0); });
    // Both waiters must be blocked before the destroy starts, so that it has to deal with one
    // whose task is running and one whose task is still queued.
    spinUntil([p] { return waiters(p) == 2; });

    std::atomic<int> destroyed{99};
    // Runs on its own thread because tpDestroy blocks until the running task ends, and that task
    // ends only when this test opens the gate.
    std::thread d([p, &destroyed] { destroyed = tpDestroy(p); });
    spinUntil([p] { return shutdownFlag(p) == 1; });
    w1.join();  // the pending id can no longer come
    EXPECT_EQ(pendingResult.load(), TP_ERR_NO_TASK);
    // Has to come before the gate opens: the first destroy is held up by the running task, so the
    // pool still exists. After that destroy completes, p must not be used.
    EXPECT_EQ(tpDestroy(p), TP_ERR_SHUTDOWN);

    gate.release();
    d.join();
    w2.join();
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(runningResult.load(), 0);  // the running task finished first
    EXPECT_TRUE(gate.isFinished());
    EXPECT_EQ(runs.load(), 0);
}

// Tries the hooks on an empty manager: an allocation must raise the live count to 1, an armed
// failure must return null, and the count must end at 0. Without the hooks compiled in, the answer
// is false.
bool allocHooksWork(MemMgr mgr) {
#if defined(VZBASE_TEST_HOOKS)
    void* a = VzMemAlloc(mgr, 16);
    const bool counted = a && VzTestLiveCount(mgr) == 1;
    VzMemFree(mgr, a);
    // Arms the very next allocation to fail; passing 0 disarms it, so later allocations are
    // unaffected.
    VzTestFailNthAlloc(1);
    void* b = VzMemAlloc(mgr, 16);
    VzTestFailNthAlloc(0);
    if (b) VzMemFree(mgr, b);
    return counted && !b && VzTestLiveCount(mgr) == 0;
#else
    (void)mgr;
    return false;
#endif
}

TEST_F(ThreadPoolTest, FailedCreateLeavesNothing) {
#if defined(VZBASE_TEST_HOOKS)
    alignas(16) static u8 block[1 << 16];
    MemMgr mgr = VzMemMgrCreate(block, sizeof(block));
    ASSERT_NE(mgr, nullptr);
    if (!allocHooksWork(mgr)) {
        VzMemMgrDestroy(mgr);
        GTEST_SKIP() << "base library without working allocation hooks";
    }
    Watchdog wd("failed create");
    tpSetCpuCountsForTest(8, 8);
    // Taken after the Watchdog has started, so its thread is part of the baseline and not mistaken
    // for a leaked worker.
    const int baseline = liveThreads();
    // Allocations: 1 pool record, 2 thread array, 3.. one record per worker.
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE(k);
        VzTestFailNthAlloc(k);
        ThreadPool* p = tpCreate(mgr, 4);
        VzTestFailNthAlloc(0);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(VzTestLiveCount(mgr), 0);
        // Joined workers may linger in the task list for an instant.
        spinUntil([baseline] { return liveThreads() == baseline; });
    }
    // The seventh allocation is not reached, so creation succeeds and exactly six blocks are live.
    VzTestFailNthAlloc(7);
    ThreadPool* p = tpCreate(mgr, 4);
    VzTestFailNthAlloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(VzTestLiveCount(mgr), 6);
    EXPECT_EQ(tpDestroy(p), 0);
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
    VzMemMgrDestroy(mgr);
#else
    GTEST_SKIP() << "built without base-library test hooks";
#endif
}

// A fake tree of processor-online files.
class CpuFilesTest : public ThreadPoolTest {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tpcpuXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp has replaced the X characters in place, so tmpl now holds the real name. The
        // member is not changed again, which keeps the pointer passed next valid for the whole
        // test.
        root_ = tmpl;
        tpSetCpuRoot(root_.c_str());
    }
    void TearDown() override {
        // The base part goes first so that the root setting is dropped before its directory is
        // deleted. The error_code form keeps a failed cleanup from throwing.
        ThreadPoolTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string path(int cpu) const { return root_ + "/cpu" + std::to_string(cpu) + "/online"; }
    void put(int cpu, const std::string& text) {
        std::filesystem::create_directories(root_ + "/cpu" + std::to_string(cpu));
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the pool reads it.
        std::ofstream(path(cpu), std::ios::binary | std::ios::trunc) << text;
    }
    void putAll(const std::vector<std::string>& texts) {
        for (size_t i = 0; i < texts.size(); ++i) put(int(i), texts[i]);
    }
    // A missing file reads as an empty string, the same as an empty one.
    std::string get(int cpu) const {
        std::ifstream f(path(cpu), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::vector<std::string> getAll(int n) const {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back(get(i));
        return v;
    }
    // Overwrites the processor counts with 2 and 2, so a test must set its own counts after this
    // call.
    ThreadPool* makePool() {
        tpSetCpuCountsForTest(2, 2);
        return tpCreate(nullptr, 1);
    }
    std::string root_;
};

TEST_F(CpuFilesTest, SwitchesOnAndRestoresOnlyItsOwn) {
    ThreadPool* p = makePool();
    ASSERT_NE(p, nullptr);
    putAll({"1\n", "0\n", "1\n", "0\n", "0\n", "1\n"});
    // Room is configured minus online, 6 - 4 = 2, using the counts at the time of the call and not
    // those from creation. The first two offline processors, 1 and 3, are switched on and 4 stays
    // off.
    tpSetCpuCountsForTest(6, 4);  // room for two more
    tpCpusOnline(p);
    const u32 expectStates[6] = {1, 0, 1, 0, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p->cpuStates[i], expectStates[i]) << i;
    // A flag, not a number of processors: two were switched and it is still 1.
    EXPECT_EQ(p->changed, 1u);
    // The pool writes "1" without a newline, so the untouched files can be told apart by the "\n"
    // they kept.
    EXPECT_EQ(getAll(6), (std::vector<std::string>{"1\n", "1", "1\n", "1", "0\n", "1\n"}));

    // Others change processors meanwhile; those are left alone.
    put(0, "0");
    put(4, "1");
    tpCpusRestore(p);
    EXPECT_EQ(p->changed, 0u);
    EXPECT_EQ(getAll(6), (std::vector<std::string>{"0", "0", "1\n", "0", "1", "1\n"}));

    put(1, "1");
    // Processor 1 was one of the pool's own. A restore that ran a second time would set it back to
    // "0".
    tpCpusRestore(p);  // nothing left to restore
    EXPECT_EQ(get(1), "1");
    EXPECT_EQ(tpDestroy(p), 0);
}

TEST_F(CpuFilesTest, ConfiguredBeyondSixteen) {
    ThreadPool* p = makePool();
    ASSERT_NE(p, nullptr);
    putAll(std::vector<std::string>(16, "0"));
    tpSetCpuCountsForTest(20, 10);
    tpCpusOnline(p);
    // Room is 20 - 10 = 10, so processors 0 to 9 go on. Working from the cap of 16 would have
    // given only 6.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(get(i), i < 10 ? "1" : "0") << i;
    tpCpusRestore(p);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(get(i), "0") << i;
    EXPECT_EQ(tpDestroy(p), 0);
}

TEST_F(CpuFilesTest, NothingToSwitchOrNothingReadable) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // "-" for no file
        i32 configured, online;
        // True only if every file could be read. Otherwise all states stay 0, even for files read
        // before the failure, as with cpu0 in "short read".
        bool statesRemembered;
    };
    const Case cases[] = {
        {"all online", {"1", "0", "1", "1"}, 4, 4, true},
        {"no cpu0 file", {"-", "0", "0", "0"}, 4, 1, false},
        {"short read", {"1", "0", "", "0"}, 4, 2, false},
        {"missing later file", {"1", "0", "0", "-"}, 4, 2, false},
        {"no processors", {"0", "0"}, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left from the case before would stand in for the ones this case wants missing. The
        // path stays the same, so the root setting still holds.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        ThreadPool* p = makePool();
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < c.files.size(); ++i)
            if (c.files[i] != "-") put(int(i), c.files[i]);
        tpSetCpuCountsForTest(c.configured, c.online);
        tpCpusOnline(p);
        EXPECT_EQ(p->changed, 0u);
        for (size_t i = 0; i < c.files.size(); ++i) {
            if (c.files[i] != "-") {
                EXPECT_EQ(get(int(i)), c.files[i]) << i;
            }
            const u32 want = c.statesRemembered && c.files[i] == "1" ? 1u : 0u;
            EXPECT_EQ(p->cpuStates[i], want) << i;
        }
        // With changed still 0 the restore must write nothing, so the files are compared once
        // more.
        tpCpusRestore(p);
        for (size_t i = 0; i < c.files.size(); ++i)
            if (c.files[i] != "-") {
                EXPECT_EQ(get(int(i)), c.files[i]) << i;
            }
        EXPECT_EQ(tpDestroy(p), 0);
    }
}

}  // namespace
