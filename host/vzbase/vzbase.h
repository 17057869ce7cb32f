// Base library: memory managers over caller-owned blocks and memory primitives.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(VZBASE_BUILD)
#define VZ_API __attribute__((visibility("default")))
#else
#define VZ_API
#endif

extern "C" {

// A manager that serves allocations from inside [block, block + size) only.
// Null when no manager fits in the block. One thread at a time per manager.
VZ_API void* VzMemMgrCreate(void* block, int64_t size);
VZ_API void VzMemMgrDestroy(void* mgr);
// Null manager: the process heap (thread-safe). Memory is not zeroed and is
// 16-byte aligned. Null when the size cannot be served; size 0 gives a unique
// minimal block. Debug builds fill new memory with 0xCD.
VZ_API void* VzMemAlloc(void* mgr, int64_t size);
VZ_API void VzMemFree(void* mgr, void* ptr);
VZ_API void VzMemSet(void* dst, int value, int64_t count);
VZ_API void VzMemCpy(void* dst, const void* src, int64_t count);
VZ_API int VzMemCmp(const void* a, const void* b, int64_t count);

// Test hooks; they work only in builds with VZBASE_TEST_HOOKS (otherwise they
// do nothing and VzTestLiveCount gives 0).
// Live allocations of a manager (null: the default heap).
VZ_API int64_t VzTestLiveCount(void* mgr);
// Make the nth allocation from now (1 = the next one) fail, on any manager;
// 0 disables. Counts down across all managers and the default heap.
VZ_API void VzTestFailNthAlloc(int64_t n);
// Bytes the default heap has served since the process started (frees do not
// count down).
VZ_API int64_t VzTestHeapServed();
// Allocations still to come before the chosen one fails; 0 once it has
// failed (or when none is chosen).
VZ_API int64_t VzTestFailPending(void);
}
