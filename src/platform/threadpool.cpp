/*
 * Runs submitted functions on a fixed set of worker threads and lets callers wait for each one by
 * id. A task moves from the pending ring, guarded by queueLock, to a worker's running slot and
 * then to the done ring, guarded by doneLock, where tpWait takes it out. The two locks are not
 * held together, so tickets and a sequence number tell a waiter what happened while it changed
 * locks. tpDestroy stops the workers and lets waiters leave before the memory goes. A separate
 * part switches offline CPUs on through their control files and later switches those same CPUs off
 * again.
 */
#include "threadpool.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "vzbase.h"

namespace {

const char kDefaultCpuRoot[] = "/sys/devices/system/cpu";
char gCpuRoot[512] = "/sys/devices/system/cpu";
// A negative value means no override, so 0 can itself be used as a test count.
std::atomic<i32> gTestConfigured{-1};
std::atomic<i32> gTestOnline{-1};

// A block must go back through tpFree with the same mgr, since a null mgr selects malloc and free.
void* tpAlloc(MemMgr mgr, u64 size) {
    if (mgr) return VzMemAlloc(mgr, static_cast<int64_t>(size));
    return std::malloc(size);
}

void tpFree(MemMgr mgr, void* p) {
    if (!p) return;
    if (mgr)
        VzMemFree(mgr, p);
    else
        std::free(p);
}

u32 minU32(u32 a, u32 b) { return a < b ? a : b; }

// Publishes a finished id, or drops it when the done ring is full.
void tpPublish(ThreadPool* pool, u32 worker, u32 id, u32 ticket) {
    pthread_mutex_lock(&pool->doneLock);
    if (pool->doneCount < TP_QUEUE_SIZE) {
        pool->done[(pool->doneHead + pool->doneCount) % TP_QUEUE_SIZE].id = id;
        pool->doneCount++;
    } else {
        std::puts("Task lost");
    }
    // The ticket and doneSeq advance even when the id was dropped, in the same locked section as
    // the ring. A waiter can thus see that the run ended although its id is not there.
    pool->published[worker] = ticket;
    pool->doneSeq++;
    pthread_mutex_unlock(&pool->doneLock);
    // Every waiter rescans: each may be waiting for a different id.
    pthread_cond_broadcast(&pool->doneSignal);
}

void* tpWorker(void* p) {
    ThreadPoolWorkerArg* wa = static_cast<ThreadPoolWorkerArg*>(p);
    ThreadPool* pool = wa->pool;
    const u32 w = wa->index;
    for (;;) {
        pthread_mutex_lock(&pool->queueLock);
        pool->running[w] = TP_NO_ID;  // the previous id is already published
        // The test is repeated after each wake-up, because a broadcast wakes every idle worker and
        // another may have taken the task.
        while (pool->count == 0) {
            if (pool->shutdown) {
                pthread_mutex_unlock(&pool->queueLock);
                return nullptr;
            }
            pthread_cond_wait(&pool->taskSignal, &pool->queueLock);
        }
        // Shutdown wins over queued work: tasks still in the ring are left there and do not run.
        if (pool->shutdown) {
            pthread_mutex_unlock(&pool->queueLock);
            return nullptr;
        }
        // The task is copied because its slot can be reused by tpSubmit as soon as the lock is
        // released.
        ThreadPoolTask task = pool->tasks[pool->head];
        pool->head = (pool->head + 1) % TP_QUEUE_SIZE;
        pool->count--;
        pool->running[w] = task.id;
        // The ticket numbers this worker's runs, so a waiter can tell this run from later ones.
        // tpWait compares by signed difference, which survives wrapping: published 0 against
        // ticket 0xFFFFFFFF gives 1, so it counts as reached.
        const u32 ticket = ++pool->runTicket[w];
        // The function runs without the lock, so it may submit tasks itself and the other workers
        // go on.
        pthread_mutex_unlock(&pool->queueLock);

        task.fn(task.arg);

        tpPublish(pool, w, task.id, ticket);
    }
}

// Removes id from the done ring; the other entries keep their order. Done lock held.
bool tpTakeDone(ThreadPool* pool, u32 id) {
    // The ring is turned once in full: each entry leaves the head and rejoins at the tail, except
    // the first match. Taking 7 from 5, 7, 9 leaves 5, 9. The count is saved first because
    // doneCount changes in the loop.
    const u32 n = pool->doneCount;
    bool found = false;
    for (u32 k = 0; k < n; ++k) {
        const u32 e = pool->done[pool->doneHead].id;
        pool->doneHead = (pool->doneHead + 1) % TP_QUEUE_SIZE;
        pool->doneCount--;
        if (!found && e == id) {
            found = true;
            continue;
        }
        pool->done[(pool->doneHead + pool->doneCount) % TP_QUEUE_SIZE].id = e;
        pool->doneCount++;
    }
    return found;
}

enum InFlight { IF_NONE, IF_PENDING, IF_RUNNING };

// Where id is on its way to the done ring. Queue lock taken here.
InFlight tpFindInFlight(ThreadPool* pool, u32 id, u32* worker, u32* ticket) {
    InFlight where = IF_NONE;
    // Running slots and pending ring are searched under one lock, so a task moving from one to the
    // other cannot slip between the two searches.
    pthread_mutex_lock(&pool->queueLock);
    for (u32 i = 0; i < pool->threadCount && where == IF_NONE; ++i) {
        if (pool->running[i] == id) {
            where = IF_RUNNING;
            *worker = i;
            *ticket = pool->runTicket[i];
        }
    }
    if (where == IF_NONE && !pool->shutdown) {  // pending tasks never run after shutdown
        for (u32 k = 0; k < pool->count; ++k) {
            if (pool->tasks[(pool->head + k) % TP_QUEUE_SIZE].id == id) {
                where = IF_PENDING;
                break;
            }
        }
    }
    pthread_mutex_unlock(&pool->queueLock);
    return where;
}

// Stops and joins the first `started` workers, then frees the pool.
void tpTeardown(ThreadPool* pool, u32 started) {
    // tpDestroy has already set the flag, but the failure paths of tpCreate come here without it.
    pthread_mutex_lock(&pool->queueLock);
    pool->shutdown = 1;
    pthread_mutex_unlock(&pool->queueLock);
    pthread_cond_broadcast(&pool->taskSignal);

    pthread_mutex_lock(&pool->doneLock);
    pool->closed = 1;
    // The new sequence number makes a waiter that saw its task pending look again, and it then
    // finds that the task will not run.
    pool->doneSeq++;
    pthread_mutex_unlock(&pool->doneLock);
    pthread_cond_broadcast(&pool->doneSignal);

    // A worker finishes the function it is in before it sees the flag, so this can take as long as
    // the longest running task.
    for (u32 i = 0; i < started; ++i) pthread_join(pool->threads[i], nullptr);

    // Waiters for ids that will never come leave now; let them go first.
    pthread_mutex_lock(&pool->doneLock);
    while (pool->waiters > 0) pthread_cond_wait(&pool->doneSignal, &pool->doneLock);
    pthread_mutex_unlock(&pool->doneLock);

    // Read before the pool is freed, as the pool holds the only copy used here.
    MemMgr mgr = pool->memMgr;
    tpFree(mgr, pool->threads);
    pthread_mutex_destroy(&pool->queueLock);
    pthread_mutex_destroy(&pool->doneLock);
    pthread_cond_destroy(&pool->taskSignal);
    pthread_cond_destroy(&pool->doneSignal);
    // All slots are visited, not just the started ones: after a failed pthread_create the argument
    // block exists without a thread. Unfilled slots are null and skipped.
    for (u32 i = 0; i < TP_MAX_THREADS; ++i) tpFree(mgr, pool->workerArgs[i]);
    tpFree(mgr, pool);
}

}  // namespace

void tpCpuCounts(u32* configured, u32* online) {
    const i32 tc = gTestConfigured.load();
    const i32 to = gTestOnline.load();
    // sysconf returns -1 on failure, which ends up as a count of 0.
    long c = tc >= 0 ? tc : sysconf(_SC_NPROCESSORS_CONF);
    long o = to >= 0 ? to : sysconf(_SC_NPROCESSORS_ONLN);
    *configured = c > 0 ? static_cast<u32>(c) : 0;
    *online = o > 0 ? static_cast<u32>(o) : 0;
}

FILE* tpCpuOnlineFile(int cpu, const char* mode) {
    // The 32 extra bytes hold "/cpu", the number, "/online" and the terminator, so even the
    // longest root fits.
    char path[sizeof(gCpuRoot) + 32];
    (void)std::snprintf(path, sizeof(path), "%s/cpu%d/online", gCpuRoot, cpu);
    return std::fopen(path, mode);
}

ThreadPool* tpCreate(MemMgr mgr, u32 n) {
    ThreadPool* pool = static_cast<ThreadPool*>(tpAlloc(mgr, sizeof(ThreadPool)));
    if (!pool) return nullptr;
    VzMemSet(pool, 0, sizeof(ThreadPool));
    pool->nextId = 0;
    pool->memMgr = mgr;
    u32 configured = 0, online = 0;
    tpCpuCounts(&configured, &online);
    pool->onlineAtCreate = online;
    pool->configured = minU32(configured, TP_MAX_THREADS);
    pool->changed = 0;

    // n = 0 asks for one worker per online CPU, any other n is capped by the configured count.
    // With 8 configured and 4 online, 0 gives 4, 6 gives 6 and 20 gives 8, provided TP_MAX_THREADS
    // allows it.
    const u32 workers = n != 0 ? minU32(n, pool->configured) : minU32(online, TP_MAX_THREADS);

    // Locks and signals must exist before the first failure path, because tpTeardown uses and
    // destroys them.
    pthread_mutex_init(&pool->queueLock, nullptr);
    pthread_mutex_init(&pool->doneLock, nullptr);
    pthread_cond_init(&pool->taskSignal, nullptr);
    pthread_cond_init(&pool->doneSignal, nullptr);
    pool->threadCount = workers;
    // Zeroed slots would look like task 0 running, since 0 is the first id handed out.
    for (u32 i = 0; i < TP_MAX_THREADS; ++i) pool->running[i] = TP_NO_ID;

    pool->threads = static_cast<pthread_t*>(
        tpAlloc(mgr, sizeof(pthread_t) * (workers ? workers : 1)));
    if (!pool->threads) {
        tpTeardown(pool, 0);
        return nullptr;
    }
    for (u32 i = 0; i < workers; ++i) {
        ThreadPoolWorkerArg* wa = static_cast<ThreadPoolWorkerArg*>(
            tpAlloc(mgr, sizeof(ThreadPoolWorkerArg)));
        if (!wa) {
            tpTeardown(pool, i);
            return nullptr;
        }
        wa->index = i;
        wa->pool = pool;
        // Recorded before the thread starts, so tpTeardown frees the block even if pthread_create
        // fails. The i passed there counts only the workers already running.
        pool->workerArgs[i] = wa;
        if (pthread_create(&pool->threads[i], nullptr, tpWorker, wa) != 0) {
            tpTeardown(pool, i);
            return nullptr;
        }
    }
    return pool;
}

i32 tpSubmit(ThreadPool* pool, ThreadPoolFn fn, void* arg) {
    if (!pool || !fn) return TP_ERR_NULL;
    pthread_mutex_lock(&pool->queueLock);
    if (pool->count >= TP_QUEUE_SIZE) {
        pthread_mutex_unlock(&pool->queueLock);
        return TP_ERR_FULL;
    }
    u32 id;
    // Ids run from 0 to 0x7FFFFFFE and then start again at 0, so the returned i32 is never
    // negative for an accepted task.
    if (pool->nextId < 0x7FFFFFFFu) {
        id = pool->nextId;
        pool->nextId = id + 1;
    } else {
        id = 0;
        pool->nextId = 1;
    }
    ThreadPoolTask* t = &pool->tasks[(pool->head + pool->count) % TP_QUEUE_SIZE];
    t->fn = fn;
    t->arg = arg;
    t->id = id;
    pool->count++;
    pthread_mutex_unlock(&pool->queueLock);
    pthread_cond_broadcast(&pool->taskSignal);
    return static_cast<i32>(id);
}

// A successful wait takes the id out of the done ring, so a second wait for the same task gets
// TP_ERR_NO_TASK.
i32 tpWait(ThreadPool* pool, u32 id) {
    if (!pool) return TP_ERR_NULL;
    i32 result = TP_ERR_NO_TASK;
    pthread_mutex_lock(&pool->doneLock);
    // tpTeardown frees the pool only when this count is back at 0.
    pool->waiters++;
    for (;;) {
        if (tpTakeDone(pool, id)) {
            result = 0;
            break;
        }
        // The two locks are never held together: look for the id among the
        // tasks in flight, then rescan.
        const u32 seq = pool->doneSeq;
        pthread_mutex_unlock(&pool->doneLock);
        u32 worker = 0, ticket = 0;
        const InFlight where = tpFindInFlight(pool, id, &worker, &ticket);
        pthread_mutex_lock(&pool->doneLock);
        // The task may have been published while doneLock was released, so the ring is searched
        // again before the in-flight answer is used.
        if (tpTakeDone(pool, id)) {
            result = 0;
            break;
        }
        // A pending task may have been run and dropped since the in-flight
        // check: look again after any publish or close.
        if (where == IF_PENDING && pool->doneSeq != seq) continue;
        // The id is neither done nor on its way: it was not submitted, was already taken or
        // dropped, or was still queued at shutdown.
        if (where == IF_NONE) break;
        // A worker publishes (or drops) before it forgets the id it ran.
        if (where == IF_RUNNING && static_cast<i32>(pool->published[worker] - ticket) >= 0) break;
        // doneLock has been held since the checks above, so a publish cannot fall between them and
        // this wait.
        pthread_cond_wait(&pool->doneSignal, &pool->doneLock);
    }
    pool->waiters--;
    // The last waiter lets tpDestroy go on; under the lock, since the pool
    // may be freed as soon as it is released.
    if (pool->closed && pool->waiters == 0) pthread_cond_broadcast(&pool->doneSignal);
    pthread_mutex_unlock(&pool->doneLock);
    return result;
}

i32 tpDestroy(ThreadPool* pool) {
    if (!pool) return TP_ERR_NULL;
    pthread_mutex_lock(&pool->queueLock);
    // Test and set share one locked section, so of two overlapping calls only one goes on to join
    // the threads.
    if (pool->shutdown) {
        pthread_mutex_unlock(&pool->queueLock);
        return TP_ERR_SHUTDOWN;
    }
    pool->shutdown = 1;
    pthread_mutex_unlock(&pool->queueLock);
    tpTeardown(pool, pool->threadCount);
    return 0;
}

u32 tpThreadCount(const ThreadPool* pool) { return pool ? pool->threadCount : 0; }

void tpCpusOnline(ThreadPool* pool) {
    if (!pool) return;
    u32 c = 0, o = 0;
    tpCpuCounts(&c, &o);
    if (c == 0) return;
    const u32 n = minU32(c, TP_MAX_THREADS);
    // States are collected locally first, so a failed read returns with the pool and the CPUs
    // unchanged.
    u32 states[TP_MAX_THREADS] = {};
    for (u32 i = 0; i < n; ++i) {
        FILE* f = tpCpuOnlineFile(static_cast<int>(i), "rt");
        if (!f) return;
        char buf[2] = {0, 0};
        if (std::fread(buf, 1, 1, f) != 1) {
            (void)std::fclose(f);
            return;
        }
        states[i] = std::atoi(buf) != 0 ? 1 : 0;
        (void)std::fclose(f);
    }
    for (u32 i = 0; i < n; ++i) pool->cpuStates[i] = states[i];
    if (o >= c) return;

    // Set before the first write, so CPUs switched on ahead of a later failure can still be
    // restored.
    pool->changed = 1;
    // The budget is the number of offline CPUs. With 8 configured, 6 online and CPUs 3 and 5
    // reading 0, it is 2, both get a "1", and cpusSwitchedOn becomes 0x28.
    u32 budget = c - o;
    for (u32 i = 0; i < n && budget > 0; ++i) {
        if (states[i] != 0) continue;
        budget--;
        FILE* f = tpCpuOnlineFile(static_cast<int>(i), "wt");
        if (!f) return;
        // The write may only fail when the buffer is flushed at close.
        const bool ok = std::fwrite("1", 1, 1, f) == 1;
        if (std::fclose(f) != 0 || !ok) return;
        // The bit is set only after the close succeeded, so the mask lists just the CPUs this pool
        // switched on.
        pool->cpusSwitchedOn |= 1u << i;
    }
}

void tpCpusRestore(ThreadPool* pool) {
    if (!pool || !pool->changed) return;
    for (u32 i = 0; i < TP_MAX_THREADS; ++i) {
        // CPUs that were online beforehand have no bit and are left alone: a mask of 0x28 writes
        // "0" to CPUs 3 and 5 only.
        if (!(pool->cpusSwitchedOn & (1u << i))) continue;
        FILE* f = tpCpuOnlineFile(static_cast<int>(i), "wt");
        if (!f) break;
        const bool ok = std::fwrite("0", 1, 1, f) == 1;
        if (std::fclose(f) != 0 || !ok) break;
        pool->cpusSwitchedOn &= ~(1u << i);
    }
    pool->changed = 0;
}

// A null root brings back the default, and a longer one is cut to 511 characters.
void tpSetCpuRoot(const char* root) {
    (void)std::snprintf(gCpuRoot, sizeof(gCpuRoot), "%s", root ? root : kDefaultCpuRoot);
}

void tpSetCpuCountsForTest(i32 configured, i32 online) {
    gTestConfigured.store(configured);
    gTestOnline.store(online);
}

// Makes the id wrap reachable: after setting 0x7FFFFFFF the next accepted task gets id 0.
void tpSetNextIdForTest(ThreadPool* pool, u32 nextId) {
    if (!pool) return;
    pthread_mutex_lock(&pool->queueLock);
    pool->nextId = nextId;
    pthread_mutex_unlock(&pool->queueLock);
}
