// Mutexes, auto-reset events and joinable threads over POSIX threads.
#include "pln_thread.h"

#include <atomic>
#include <cstdlib>

#ifdef PLN_TEST_HOOKS
namespace {
// Wraps POSIX mutexes, condition variables and threads behind small result codes. An event pairs a
// flag with a mutex and condition variable: eventSignal sets the flag, and eventWait clears it on
// consuming the signal. Test builds can make threadCreate fail through this shared counter.
std::atomic<i32> gFailCreates{0};
}  // namespace

void threadTestFailCreates(i32 n) { gFailCreates.store(n > 0 ? n : 0); }
#endif

void mutexInit(PlnMutex* m) { pthread_mutex_init(m, nullptr); }

void mutexDestroy(PlnMutex* m) { pthread_mutex_destroy(m); }

void mutexLock(PlnMutex* m) { pthread_mutex_lock(m); }

void mutexUnlock(PlnMutex* m) { pthread_mutex_unlock(m); }

SyncEvent* eventCreate() {
    SyncEvent* ev = static_cast<SyncEvent*>(std::malloc(sizeof(SyncEvent)));
    if (!ev) return nullptr;
    pthread_mutex_init(&ev->mutex, nullptr);
    pthread_cond_init(&ev->cond, nullptr);
    ev->signalled = 0;
    return ev;
}

// No thread may still be waiting on or signalling the event, since its memory is freed here.
int eventDestroy(SyncEvent* ev) {
    if (!ev) return 2;
    pthread_mutex_destroy(&ev->mutex);
    pthread_cond_destroy(&ev->cond);
    std::free(ev);
    return 0;
}

int eventWait(SyncEvent* ev, i32 timeout) {
    if (!ev) return 2;
    if (pthread_mutex_lock(&ev->mutex) != 0) return 1;
    int rc = 0;
    // A signal sent before the wait is consumed without sleeping.
    if (ev->signalled) {
        ev->signalled = 0;
    } else if (timeout == -1) {
        // Loop: a wakeup without a signal goes back to sleep.
        while (!ev->signalled) {
            if (pthread_cond_wait(&ev->cond, &ev->mutex) != 0) {
                rc = 1;
                break;
            }
        }
        if (rc == 0) ev->signalled = 0;
    }
    if (pthread_mutex_unlock(&ev->mutex) != 0) rc = 1;
    return rc;
}

int eventSignal(SyncEvent* ev) {
    if (!ev) return 2;
    if (pthread_mutex_lock(&ev->mutex) != 0) return 1;
    // Set under the mutex so a waiter cannot miss it between testing the flag and sleeping.
    // Signals do not add up: two before a wait release just one.
    ev->signalled = 1;
    int rc = pthread_cond_signal(&ev->cond) != 0 ? 1 : 0;
    pthread_mutex_unlock(&ev->mutex);
    return rc;
}

ThreadId threadCreate(ThreadFn fn, void* arg) {
    if (!fn) return 0;
#ifdef PLN_TEST_HOOKS
    // A failed exchange reloads n and retries, so concurrent calls each use up one failure.
    for (i32 n = gFailCreates.load(); n > 0;)
        if (gFailCreates.compare_exchange_weak(n, n - 1)) return 0;
#endif
    pthread_t id;
    if (pthread_create(&id, nullptr, fn, arg) != 0) return 0;
    return id;
}

int threadJoin(ThreadId id) {
    // Skipping 0 lets callers pass on the result of a failed threadCreate. Join a real id only
    // once.
    if (id != 0) pthread_join(id, nullptr);
    return 0;
}
