// A mutex-guarded base-library memory manager laid over a caller's block.
#include "lockpool.h"

#include <cstdint>

#include "vzbase.h"

namespace {

const u64 kHeaderZeroed = 64;  // bytes cleared before the header is written
const uintptr_t kAreaOffset = 72;

}  // namespace

// The header must lie inside the zeroed bytes, below the managed area for any
// block alignment that is accepted.
static_assert(sizeof(LockedPool) <= kHeaderZeroed, "pool header too large");
static_assert(sizeof(LockedPool) <= kAreaOffset, "pool header overlaps the managed area");

LockedPool* poolCreate(void* block, u64 size) {
    if (size < kHeaderZeroed) return nullptr;
    // The header holds a mutex, which needs its natural alignment.
    uintptr_t base = reinterpret_cast<uintptr_t>(block);
    if (!block || base % alignof(LockedPool) != 0) return nullptr;
    if (size > static_cast<u64>(INT64_MAX) || size > UINTPTR_MAX - base) return nullptr;
    uintptr_t start = (base + kAreaOffset) & ~uintptr_t{7};
    uintptr_t end = base + static_cast<uintptr_t>(size);
    if (end <= start) return nullptr;

    VzMemSet(block, 0, static_cast<int64_t>(kHeaderZeroed));
    MemMgr mgr = VzMemMgrCreate(reinterpret_cast<void*>(start), static_cast<int64_t>(end - start));
    if (!mgr) return nullptr;
    LockedPool* pool = static_cast<LockedPool*>(block);
    pool->manager = mgr;
    mutexInit(&pool->lock);
    return pool;
}

void poolDestroy(LockedPool* pool) {
    if (!pool) return;
    if (pool->manager) VzMemMgrDestroy(pool->manager);
    mutexDestroy(&pool->lock);
}

void* poolAlloc(LockedPool* pool, u64 size) {
    if (size > static_cast<u64>(INT64_MAX)) return nullptr;
    if (!pool) return VzMemAlloc(nullptr, static_cast<int64_t>(size));
    mutexLock(&pool->lock);
    void* p = VzMemAlloc(pool->manager, static_cast<int64_t>(size));
    mutexUnlock(&pool->lock);
    return p;
}

void poolFree(LockedPool* pool, void* ptr) {
    if (!pool) {
        VzMemFree(nullptr, ptr);
        return;
    }
    mutexLock(&pool->lock);
    VzMemFree(pool->manager, ptr);
    mutexUnlock(&pool->lock);
}

MemMgr memMgrCreate(void* block, u64 size) {
    if (size > static_cast<u64>(INT64_MAX)) return nullptr;
    return VzMemMgrCreate(block, static_cast<int64_t>(size));
}

void memMgrDestroy(MemMgr mgr) { VzMemMgrDestroy(mgr); }
