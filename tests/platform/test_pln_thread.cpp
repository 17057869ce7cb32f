/*
 * Tests the event, thread and mutex wrappers of pln_thread.h. The event tests are small scripts: a
 * table lists signals, polls, blocking waits and expectations, and one loop runs them against a
 * fresh SyncEvent. Blocking waits run in helper threads whose progress is published through the
 * atomics in Waiter. An expectation is judged only after each helper has returned or appears
 * asleep, so the result does not hang on fixed delays. A Watchdog aborts the process if something
 * blocks for good.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pln_thread.h"

namespace {

// Aborts the process when a test has not finished in time: a hang detector,
// not a timing check.
struct Watchdog {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread guard;

    explicit Watchdog(std::string what, int seconds = 60) {
        // The thread captures this, so the object must stay in place until the destructor has
        // joined it. The name is copied because the thread outlives the constructor's argument.
        guard = std::thread([this, what, seconds] {
            std::unique_lock<std::mutex> lk(mu);
            // The predicate is tested before sleeping as well, so a test that finishes before the
            // guard starts waiting is still noticed.
            if (!cv.wait_for(lk, std::chrono::seconds(seconds), [this] { return finished; })) {
                std::fprintf(stderr, "hang detected: %s\n", what.c_str());
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            // Setting the flag under the mutex keeps it from slipping in between the guard's
            // predicate check and its sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lk(mu);
            finished = true;
        }
        cv.notify_all();
        // The join has to finish before mu and cv are destroyed, as the guard still uses them.
        guard.join();
    }
};

// True when the kernel reports the thread as sleeping. Without /proc the
// caller just gets a generous number of yields before the answer is true.
bool threadAsleep(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) {
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        return true;
    }
    // The state letter follows the thread name in parentheses. The name may itself contain ")", so
    // the search runs from the end; the state is two characters further on.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return true;
    return line[close + 2] == 'S';
}

void pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// Starting values mark what has not happened yet: tid 0 means the thread has not begun to run, and
// rc -99 that its wait has not returned.
struct Waiter {
    SyncEvent* ev = nullptr;
    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    std::atomic<int> rc{-99};
    ThreadId thread = 0;
};

// The order of the stores matters. tid is published before the wait so settle() can look the
// thread up, and done is set last so that rc is valid once done reads true.
void* waiterMain(void* arg) {
    Waiter* w = static_cast<Waiter*>(arg);
    w->tid = static_cast<long>(syscall(SYS_gettid));
    w->rc = eventWait(w->ev, -1);
    w->done = true;
    return nullptr;
}

// Takes the event's own mutex, since helper threads may be changing the flag meanwhile.
i64 flagOf(SyncEvent* ev) {
    pthread_mutex_lock(&ev->mutex);
    i64 f = ev->signalled;
    pthread_mutex_unlock(&ev->mutex);
    return f;
}

enum Op {
    SIGNAL,    // eventSignal returns 0
    POLL,      // eventWait with time-out `arg` (not -1) returns 0 without blocking
    WAIT,      // start a helper thread blocked in eventWait(-1)
    SPURIOUS,  // wake the condition without a signal
    EXPECT,    // `arg` helper waits have returned so far, the others sleep; flag is `flag`
};

struct Step {
    Op op;
    int arg;
    int flag;
};

struct EventCase {
    const char* name;
    std::vector<Step> steps;
};

const Step kSignal = {SIGNAL, 0, 0};
const Step kWait = {WAIT, 0, 0};
const Step kSpurious = {SPURIOUS, 0, 0};
Step poll(int timeout) { return {POLL, timeout, 0}; }
Step expect(int released, int flag) { return {EXPECT, released, flag}; }

// In the first script a signal with no waiter sets the flag to 1. The first wait consumes it and
// returns, giving expect(1, 0); the second sleeps until the next signal, giving expect(2, 0).
const EventCase kEventCases[] = {
    {"signal then wait: returns at once, clears, next wait sleeps",
     {kSignal, expect(0, 1), kWait, expect(1, 0), kWait, expect(1, 0), kSignal, expect(2, 0)}},
    {"two signals are consumed by one wait",
     {kSignal, kSignal, expect(0, 1), kWait, expect(1, 0), kWait, expect(1, 0), kSignal,
      expect(2, 0)}},
    {"zero time-out on an unsignalled event leaves it unsignalled",
     {poll(0), expect(0, 0), kWait, expect(0, 0), kSignal, expect(1, 0)}},
    {"any time-out other than -1 does not wait",
     {poll(1), poll(1000), poll(-2), poll(0x7fffffff), expect(0, 0)}},
    {"zero time-out consumes a pending signal",
     {kSignal, poll(0), expect(0, 0), kWait, expect(0, 0), kSignal, expect(1, 0)}},
    {"wakeups without a signal do not end a wait",
     {kWait, expect(0, 0), kSpurious, expect(0, 0), kSpurious, kSpurious, expect(0, 0), kSignal,
      expect(1, 0)}},
    {"a signal wakes at most one waiter",
     {kWait, kWait, kWait, expect(0, 0), kSignal, expect(1, 0), kSignal, expect(2, 0), kSignal,
      expect(3, 0)}},
    {"a signal with a sleeping waiter leaves nothing pending",
     {kWait, expect(0, 0), kSignal, expect(1, 0), poll(0), kWait, expect(1, 0), kSignal,
      expect(2, 0)}},
};

int releasedCount(const std::vector<std::unique_ptr<Waiter>>& ws) {
    int n = 0;
    for (const auto& w : ws) n += w->done ? 1 : 0;
    return n;
}

// Wait until every helper has either returned or gone to sleep in the kernel.
void settle(const std::vector<std::unique_ptr<Waiter>>& ws) {
    for (const auto& w : ws) {
        while (!w->done && (w->tid == 0 || !threadAsleep(w->tid))) pause();
    }
}

TEST(SyncEvent, Behaviour) {
    for (const EventCase& c : kEventCases) {
        SCOPED_TRACE(c.name);
        Watchdog dog(c.name);
        SyncEvent* ev = eventCreate();
        ASSERT_NE(ev, nullptr);
        ASSERT_EQ(flagOf(ev), 0);
        std::vector<std::unique_ptr<Waiter>> waiters;
        int stepNo = 0;
        for (const Step& s : c.steps) {
            // The step number in the trace identifies which of several equal steps in a script
            // failed.
            SCOPED_TRACE(testing::Message() << "step " << stepNo++);
            switch (s.op) {
            case SIGNAL: EXPECT_EQ(eventSignal(ev), 0); break;
            case POLL: EXPECT_EQ(eventWait(ev, s.arg), 0); break;
            case WAIT: {
                // Each Waiter is allocated separately because its thread keeps the raw pointer;
                // growth of the vector moves only the owning pointers.
                waiters.emplace_back(new Waiter);
                Waiter* w = waiters.back().get();
                w->ev = ev;
                w->thread = threadCreate(waiterMain, w);
                ASSERT_NE(w->thread, ThreadId(0));
                break;
            }
            case SPURIOUS:
                // Broadcasts with the signalled flag left alone, so a correct wait has to check
                // the flag again and go back to sleep.
                pthread_mutex_lock(&ev->mutex);
                pthread_cond_broadcast(&ev->cond);
                pthread_mutex_unlock(&ev->mutex);
                break;
            case EXPECT:
                while (releasedCount(waiters) < s.arg) pause();
                // The loop above waits for at least the expected number of returns. Letting the
                // rest settle before the exact comparison also catches a signal that released too
                // many waiters.
                settle(waiters);
                EXPECT_EQ(releasedCount(waiters), s.arg);
                EXPECT_EQ(flagOf(ev), s.flag);
                break;
            }
        }
        // Release whatever is still waiting before tearing down.
        while (releasedCount(waiters) < static_cast<int>(waiters.size())) {
            // Signals do not add up, so one per waiter might not be enough; signalling repeats
            // until every helper has returned.
            eventSignal(ev);
            pause();
        }
        for (const auto& w : waiters) {
            EXPECT_EQ(threadJoin(w->thread), 0);
            EXPECT_EQ(w->rc, 0);
        }
        // Destroying comes after all the joins, when no thread can still be using the event.
        EXPECT_EQ(eventDestroy(ev), 0);
    }
}

TEST(SyncEvent, NullEvent) {
    EXPECT_EQ(eventDestroy(nullptr), 2);
    EXPECT_EQ(eventWait(nullptr, -1), 2);
    EXPECT_EQ(eventWait(nullptr, 0), 2);
    EXPECT_EQ(eventSignal(nullptr), 2);
}

struct JoinProbe {
    SyncEvent* go;
    int value;  // written by the thread, read after the join
};

void* probeMain(void* arg) {
    JoinProbe* p = static_cast<JoinProbe*>(arg);
    // The signal may be sent before this wait begins. The event remembers it, so the test holds in
    // either order.
    eventWait(p->go, -1);
    p->value = 42;
    return arg;  // dropped by threadJoin
}

TEST(Thread, CreateRunsAndJoinWaits) {
    Watchdog dog("thread join");
    JoinProbe probe = {eventCreate(), 0};
    ASSERT_NE(probe.go, nullptr);
    ThreadId t = threadCreate(probeMain, &probe);
    ASSERT_NE(t, ThreadId(0));
    EXPECT_EQ(eventSignal(probe.go), 0);
    EXPECT_EQ(threadJoin(t), 0);
    // value is a plain int; the join is what makes the thread's write visible here.
    EXPECT_EQ(probe.value, 42);
    EXPECT_EQ(eventDestroy(probe.go), 0);
}

TEST(Thread, NullFunctionAndNoThread) {
    int untouched = 7;
    EXPECT_EQ(threadCreate(nullptr, &untouched), ThreadId(0));
    EXPECT_EQ(untouched, 7);
    // Id 0, which a refused creation returns, is accepted by threadJoin and reported as success.
    EXPECT_EQ(threadJoin(0), 0);
}

struct Counter {
    PlnMutex mu;
    long value;
};

void* countMain(void* arg) {
    Counter* c = static_cast<Counter*>(arg);
    for (int i = 0; i < 20000; ++i) {
        mutexLock(&c->mu);
        // Load and store are kept separate so that a failing lock would show: two threads could
        // both read 5 and both write 6, and the total would fall short of 80000.
        long v = c->value;
        c->value = v + 1;
        mutexUnlock(&c->mu);
    }
    return nullptr;
}

TEST(Mutex, SerialisesIncrements) {
    Watchdog dog("mutex increments");
    Counter c;
    mutexInit(&c.mu);
    c.value = 0;
    ThreadId t[4];
    for (ThreadId& id : t) {
        id = threadCreate(countMain, &c);
        ASSERT_NE(id, ThreadId(0));
    }
    for (ThreadId id : t) threadJoin(id);
    EXPECT_EQ(c.value, 4 * 20000);
    mutexDestroy(&c.mu);
}

}  // namespace
