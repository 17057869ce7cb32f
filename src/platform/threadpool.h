// Fixed pool of worker threads fed from a ring of pending tasks; tasks are
// submitted and awaited by id.
#pragma once

#include <pthread.h>
#include <cstdio>

#include "pln_types.h"

enum {
    TP_QUEUE_SIZE = 32,   // pending tasks, and finished ids waiting for collection
    TP_MAX_THREADS = 16,  // workers of one pool; also the processors tracked
};

// Results of the pool operations (ids are 0 or more).
enum {
    TP_ERR_NULL = -1,      // null pool or task function
    TP_ERR_SHUTDOWN = -3,  // tpDestroy while the pool is already shutting down
    TP_ERR_FULL = -4,      // 32 tasks pending, nothing queued
    // tpWait: the id will never be handed out: never submitted, already
    // collected, dropped at a full done ring ("Task lost"), or discarded
    // unrun at shutdown.
    TP_ERR_NO_TASK = -5,
};

// Marks an idle worker in ThreadPool::running (ids stay below 0x7FFFFFFF).
enum : u32 { TP_NO_ID = 0xFFFFFFFFu };

// Task function; its result is ignored.
typedef void* (*ThreadPoolFn)(void*);

struct ThreadPoolTask {
    ThreadPoolFn fn;
    void* arg;
    u32 id;
};

struct ThreadPool;

struct ThreadPoolWorkerArg {
    u32 index;
    ThreadPool* pool;
};

struct ThreadPool {
    pthread_mutex_t queueLock;  // tasks, head, count, shutdown, nextId, running, runTicket
    pthread_mutex_t doneLock;   // done ring, published, doneSeq, closed, waiters
    pthread_cond_t taskSignal;  // idle workers wait here
    pthread_cond_t doneSignal;  // tpWait callers (and tpDestroy) wait here
    ThreadPoolTask tasks[TP_QUEUE_SIZE];
    u32 head;
    u32 count;
    ThreadPoolTask done[TP_QUEUE_SIZE];  // only the ids are used
    u32 doneHead;
    u32 doneCount;
    u32 shutdown;
    pthread_t* threads;
    u32 threadCount;
    ThreadPoolWorkerArg* workerArgs[TP_MAX_THREADS];
    MemMgr memMgr;  // null: system heap
    u32 onlineAtCreate;
    u32 configured;                 // capped at 16
    u32 changed;                    // tpCpusOnline switched processors on, not yet restored
    u32 cpuStates[TP_MAX_THREADS];  // 1 online, 0 offline, as read by tpCpusOnline
    u32 nextId;

    // In-flight tracking, so that tpWait can tell an id still to come from
    // one that never will.
    u32 running[TP_MAX_THREADS];    // id each worker runs, TP_NO_ID when idle
    u32 runTicket[TP_MAX_THREADS];  // tasks taken by each worker (queue lock)
    u32 published[TP_MAX_THREADS];  // tasks finished by each worker (done lock)
    u32 doneSeq;                    // bumped on every publish, drop and close
    u32 closed;                     // tpDestroy has begun (done lock)
    u32 waiters;                    // threads inside tpWait
    u32 cpusSwitchedOn;             // bit i: processor i was switched on by this pool
};

// n = 0: one worker per online processor; never more than 16 (nor more than
// the configured processors for n != 0). Null on failure.
ThreadPool* tpCreate(MemMgr mgr, u32 n);
// The task id, or TP_ERR_NULL / TP_ERR_FULL.
i32 tpSubmit(ThreadPool* pool, ThreadPoolFn fn, void* arg);
// 0 once the task has finished; TP_ERR_NULL; TP_ERR_NO_TASK.
i32 tpWait(ThreadPool* pool, u32 id);
// Stops the workers (pending tasks never run) and frees the pool.
i32 tpDestroy(ThreadPool* pool);
u32 tpThreadCount(const ThreadPool* pool);
// Switches offline processors on (as many as are configured but not online)
// and remembers the states found.
void tpCpusOnline(ThreadPool* pool);
// Switches off again the processors that tpCpusOnline switched on.
void tpCpusRestore(ThreadPool* pool);

// Numbers of configured and online processors (negative system answers as 0).
void tpCpuCounts(u32* configured, u32* online);
// Opens "<root>/cpu<cpu>/online"; root is /sys/devices/system/cpu.
FILE* tpCpuOnlineFile(int cpu, const char* mode);

// ---- Test hooks: not for production use ----
// Root folder of the processor-online files; null restores the default.
void tpSetCpuRoot(const char* root);
// Fixed processor counts for tpCpuCounts; a negative value clears the override.
void tpSetCpuCountsForTest(i32 configured, i32 online);
// Sets the id counter (to drive the wrap after 0x7FFFFFFF).
void tpSetNextIdForTest(ThreadPool* pool, u32 nextId);
// ---- end of test hooks ----
