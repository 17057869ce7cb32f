// Mutexes, auto-reset events and joinable threads over POSIX threads.
#pragma once

#include <pthread.h>

#include "pln_types.h"

typedef pthread_mutex_t PlnMutex;
typedef pthread_t ThreadId;  // 0 stands for no thread
typedef void* (*ThreadFn)(void*);

void mutexInit(PlnMutex* m);
void mutexDestroy(PlnMutex* m);
void mutexLock(PlnMutex* m);
void mutexUnlock(PlnMutex* m);

// Auto-reset event: a signal stays pending until one wait consumes it.
struct SyncEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    i64 signalled;
};

SyncEvent* eventCreate();
int eventDestroy(SyncEvent* ev);
// timeout -1 waits for the signal; any other value only consumes a pending one.
int eventWait(SyncEvent* ev, i32 timeout);
int eventSignal(SyncEvent* ev);

ThreadId threadCreate(ThreadFn fn, void* arg);
int threadJoin(ThreadId id);

#ifdef PLN_TEST_HOOKS
// The next n calls of threadCreate fail (0 stops the failures).
void threadTestFailCreates(i32 n);
#endif
