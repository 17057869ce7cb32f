// A mutex-guarded base-library memory manager laid over a caller's block.
#pragma once

#include "pln_thread.h"
#include "pln_types.h"

// Header at the start of the caller's block; the managed area follows it.
struct LockedPool {
    MemMgr manager;
    PlnMutex lock;
};

// Null for a size below 64, a block too small, or no manager.
LockedPool* poolCreate(void* block, u64 size);
void poolDestroy(LockedPool* pool);
// A null pool allocates from the default heap without locking.
void* poolAlloc(LockedPool* pool, u64 size);
void poolFree(LockedPool* pool, void* ptr);

MemMgr memMgrCreate(void* block, u64 size);
void memMgrDestroy(MemMgr mgr);
