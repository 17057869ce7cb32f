// Temporary base library: every manager serves from the process heap.
#include "vzbase.h"

#include <cstdlib>
#include <cstring>

extern "C" {

void* VzMemMgrCreate(void* block, int64_t size) { return (block && size > 0) ? block : nullptr; }
void VzMemMgrDestroy(void*) {}
void* VzMemAlloc(void*, int64_t size) {
    if (size < 0 || size > (int64_t{1} << 40)) return nullptr;
    return std::malloc(size ? static_cast<size_t>(size) : 1);
}
void VzMemFree(void*, void* p) { std::free(p); }
void VzMemSet(void* d, int v, int64_t n) { std::memset(d, v, static_cast<size_t>(n)); }
void VzMemCpy(void* d, const void* s, int64_t n) { std::memmove(d, s, static_cast<size_t>(n)); }
int VzMemCmp(const void* a, const void* b, int64_t n) { return std::memcmp(a, b, static_cast<size_t>(n)); }
int64_t VzTestLiveCount(void*) { return 0; }
void VzTestFailNthAlloc(int64_t) {}
}
