// Base library: memory managers over caller-owned blocks.
//
// A manager keeps its record at the start of the caller's block and serves
// the rest as a heap of physically adjacent blocks with boundary tags. Free
// blocks sit in segregated lists indexed by a two-level size map (a power of
// two, then 16 linear steps inside it); two bitmaps find a fitting list in
// constant time. Freed blocks merge with free neighbours at once, except
// small ones: those wait in short per-size lists for reuse, and go back to
// the heap (and merge) when an allocation finds no room.
//
// Block layout (addresses relative to the heap, all sizes multiples of 16):
//   [header: size | flags, 8 bytes][payload ... ][footer: size, only if free]
// A block's header sits at 8 mod 16, so payloads are 16-byte aligned; the
// footer occupies the last 8 bytes of a free block, right before the next
// header. A used block costs 8 bytes of bookkeeping; the smallest block is 32
// bytes (24 usable). A zero-size header marks the end of the heap.
//
// Size 0 is served as a minimal block: a valid, unique pointer.
// The null manager is the process heap (malloc, 16-byte aligned on the
// targets we build for).
#include "vzbase.h"

#include <cstdlib>
#include <cstring>

#if defined(VZBASE_TEST_HOOKS)
#include <atomic>
#endif

static_assert(alignof(std::max_align_t) >= 16, "malloc must give 16-byte alignment");

namespace {

typedef uint64_t u64;

const u64 kFree = 1;      // this block is free
const u64 kPrevFree = 2;  // the block before it is free (its footer is valid)
const u64 kCached = 4;    // this block waits in a small-size list
const u64 kFlagMask = 15;
const u64 kAlign = 16;
const u64 kMinBlock = 32;  // header, two list links, footer
const u64 kHeader = 8;

const int kSlLog2 = 4;  // linear steps per power of two
const int kSlCount = 1 << kSlLog2;
const int kSmallLog2 = kSlLog2 + 4;  // below 256 bytes: one list per 16 bytes
const int kFlMax = 64;

const u64 kQuickMax = 512;                           // largest block kept in a small-size list
const int kQuickBins = int(kQuickMax / kAlign) - 1;  // 32, 48, ... 512
const int kQuickDepth = 32;                          // blocks per small-size list

const u64 kMagic = 0x565a4d454d4d4752ull;  // "VZMEMMGR"

#ifdef NDEBUG
const bool kPoison = false;
#else
const bool kPoison = true;
#endif
const int kPoisonByte = 0xCD;
// The default heap refuses requests from 1 TB up.
const u64 kHeapMaxRequest = u64{1} << 40;

struct FreeLinks {
    unsigned char* next;
    unsigned char* prev;
};

struct Mgr {
    u64 magic;
    unsigned char* heapBegin;  // first block header
    unsigned char* heapEnd;    // end-of-heap header
    u64 maxRequest;            // largest size that can ever be served
    int flCount;               // first-level classes in use
    u64 flMap;
    uint16_t slMap[kFlMax];
    int quickTotal;
    uint8_t quickCount[kQuickBins];
    unsigned char* quick[kQuickBins];
#if defined(VZBASE_TEST_HOOKS)
    int64_t live;
#endif
    unsigned char* heads[1];  // flCount * kSlCount entries follow
};

inline u64 hdr(const unsigned char* b) {
    u64 v;
    std::memcpy(&v, b, sizeof v);
    return v;
}
inline void setHdr(unsigned char* b, u64 v) { std::memcpy(b, &v, sizeof v); }
inline u64 blockSize(const unsigned char* b) { return hdr(b) & ~kFlagMask; }
inline FreeLinks* links(unsigned char* b) { return reinterpret_cast<FreeLinks*>(b + kHeader); }
inline void setFooter(unsigned char* b, u64 size) { setHdr(b + size - 8, size); }
inline u64 prevSize(const unsigned char* b) { return hdr(b - 8); }

inline int quickBin(u64 size) { return int(size / kAlign) - 2; }
inline unsigned char* quickNext(unsigned char* b) {
    unsigned char* n;
    std::memcpy(&n, b + kHeader, sizeof n);
    return n;
}
inline void setQuickNext(unsigned char* b, unsigned char* n) {
    std::memcpy(b + kHeader, &n, sizeof n);
}

inline int msb64(u64 v) { return 63 - __builtin_clzll(v); }

inline void mapping(u64 size, int* fl, int* sl) {
    if (size < (u64{1} << kSmallLog2)) {
        *fl = 0;
        *sl = static_cast<int>(size >> 4);
    } else {
        int m = msb64(size);
        *fl = m - kSmallLog2 + 1;
        *sl = static_cast<int>((size >> (m - kSlLog2)) ^ (u64{1} << kSlLog2));
    }
}

inline unsigned char** head(Mgr* m, int fl, int sl) { return &m->heads[fl * kSlCount + sl]; }

void insertFree(Mgr* m, unsigned char* b, u64 size) {
    int fl, sl;
    mapping(size, &fl, &sl);
    unsigned char** h = head(m, fl, sl);
    FreeLinks* l = links(b);
    l->next = *h;
    l->prev = nullptr;
    if (*h) links(*h)->prev = b;
    *h = b;
    m->flMap |= u64{1} << fl;
    m->slMap[fl] = static_cast<uint16_t>(m->slMap[fl] | (1u << sl));
}

void removeFree(Mgr* m, unsigned char* b, u64 size) {
    FreeLinks* l = links(b);
    if (l->next) links(l->next)->prev = l->prev;
    if (l->prev) {
        links(l->prev)->next = l->next;
        return;
    }
    int fl, sl;
    mapping(size, &fl, &sl);
    unsigned char** h = head(m, fl, sl);
    *h = l->next;
    if (!*h) {
        m->slMap[fl] = static_cast<uint16_t>(m->slMap[fl] & ~(1u << sl));
        if (!m->slMap[fl]) m->flMap &= ~(u64{1} << fl);
    }
}

// A free block of at least `size` bytes, or null. Searches from the class
// above `size`'s own (every block there fits), then walks `size`'s own class.
unsigned char* findFree(Mgr* m, u64 size) {
    int fl, sl;
    u64 up = size;
    if (size >= (u64{1} << kSmallLog2)) up += (u64{1} << (msb64(size) - kSlLog2)) - 1;
    mapping(up, &fl, &sl);
    if (fl < m->flCount) {
        unsigned slBits = m->slMap[fl] & (~0u << sl);
        if (!slBits) {
            u64 flBits = m->flMap & (~u64{0} << (fl + 1));
            if (flBits) {
                fl = __builtin_ctzll(flBits);
                slBits = m->slMap[fl];
            }
        }
        if (slBits) return *head(m, fl, __builtin_ctz(slBits));
    }
    if (up == size) return nullptr;
    mapping(size, &fl, &sl);
    for (unsigned char* b = *head(m, fl, sl); b; b = links(b)->next)
        if (blockSize(b) >= size) return b;
    return nullptr;
}

// Takes a block of `need` bytes from the free lists, or null.
unsigned char* carve(Mgr* m, u64 need) {
    unsigned char* b = findFree(m, need);
    if (!b) return nullptr;
    u64 have = blockSize(b);
    removeFree(m, b, have);
    u64 flags = hdr(b) & kPrevFree;
    if (have - need >= kMinBlock) {
        unsigned char* rest = b + need;
        u64 restSize = have - need;
        setHdr(rest, restSize | kFree);
        setFooter(rest, restSize);
        insertFree(m, rest, restSize);
        setHdr(b, need | flags);
    } else {
        setHdr(b, have | flags);
        unsigned char* next = b + have;
        setHdr(next, hdr(next) & ~kPrevFree);
    }
    return b;
}

// Returns a used block (header h, next header nh) to the free lists,
// merged with free neighbours.
void release(Mgr* m, unsigned char* b, u64 h, u64 nh) {
    u64 size = h & ~kFlagMask;
    unsigned char* next = b + size;
    setHdr(b, h | kFree);  // a repeated free of this pointer stays ignored after merging
    if (nh & kFree) {
        u64 ns = nh & ~kFlagMask;
        removeFree(m, next, ns);
        size += ns;
    }
    if (h & kPrevFree) {
        u64 ps = prevSize(b);
        b -= ps;
        removeFree(m, b, ps);
        size += ps;
        h = hdr(b);
    }
    setHdr(b, size | kFree | (h & kPrevFree));
    setFooter(b, size);
    next = b + size;
    setHdr(next, hdr(next) | kPrevFree);
    insertFree(m, b, size);
}

// Returns every block of the small-size lists to the heap.
void flushQuick(Mgr* m) {
    for (int q = 0; q < kQuickBins; ++q) {
        unsigned char* b = m->quick[q];
        while (b) {
            unsigned char* n = quickNext(b);
            u64 h = hdr(b) & ~kCached;
            release(m, b, h, hdr(b + (h & ~kFlagMask)));
            b = n;
        }
        m->quick[q] = nullptr;
        m->quickCount[q] = 0;
    }
    m->quickTotal = 0;
}

inline Mgr* asMgr(void* mgr) {
    Mgr* m = static_cast<Mgr*>(mgr);
    return m->magic == kMagic ? m : nullptr;
}

#if defined(VZBASE_TEST_HOOKS)
std::atomic<int64_t> gFailIn{0};
std::atomic<int64_t> gHeapLive{0};
std::atomic<int64_t> gHeapServed{0};

// True when this allocation is the one chosen to fail.
bool hookFailNow() {
    int64_t n = gFailIn.load(std::memory_order_relaxed);
    while (n > 0) {
        if (gFailIn.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
    }
    return false;
}
#endif

void* heapAlloc(int64_t size) {
    if (size < 0 || static_cast<u64>(size) >= kHeapMaxRequest) return nullptr;
#if defined(VZBASE_TEST_HOOKS)
    if (hookFailNow()) return nullptr;
#endif
    void* p = std::malloc(size ? static_cast<size_t>(size) : 1);
    if (!p) return nullptr;
#if defined(VZBASE_TEST_HOOKS)
    gHeapLive.fetch_add(1, std::memory_order_relaxed);
    gHeapServed.fetch_add(size, std::memory_order_relaxed);
#endif
    if (kPoison) std::memset(p, kPoisonByte, static_cast<size_t>(size));
    return p;
}

void heapFree(void* p) {
    if (!p) return;
#if defined(VZBASE_TEST_HOOKS)
    gHeapLive.fetch_sub(1, std::memory_order_relaxed);
#endif
    std::free(p);
}

}  // namespace

extern "C" {

void* VzMemMgrCreate(void* block, int64_t size) {
    if (!block || size <= 0) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    uintptr_t limit = start + static_cast<uintptr_t>(size);
    if (limit < start) return nullptr;
    uintptr_t base = (start + kAlign - 1) & ~uintptr_t{kAlign - 1};
    if (base < start || limit - start < sizeof(Mgr) + (base - start)) return nullptr;

    // Room for the heap: from after the record (with flCount list heads) up
    // to the end-of-heap header. The class count depends on the heap size,
    // which depends on the record's size; take the bound from the whole block.
    u64 span = limit - base;
    int fl, sl;
    mapping(span, &fl, &sl);
    int flCount = fl + 1;
    if (flCount > kFlMax) return nullptr;
    u64 recSize = offsetof(Mgr, heads) + sizeof(unsigned char*) * u64(flCount) * kSlCount;
    uintptr_t heapBegin = ((base + recSize + kHeader + kAlign - 1) & ~uintptr_t{kAlign - 1}) -
                          kHeader;
    if (limit < heapBegin + kHeader) return nullptr;
    uintptr_t heapEnd = ((limit - kHeader - kHeader) & ~uintptr_t{kAlign - 1}) + kHeader;
    if (heapEnd < heapBegin + kMinBlock || heapEnd + kHeader > limit) return nullptr;

    Mgr* m = reinterpret_cast<Mgr*>(base);
    std::memset(m, 0, recSize);
    m->heapBegin = reinterpret_cast<unsigned char*>(heapBegin);
    m->heapEnd = reinterpret_cast<unsigned char*>(heapEnd);
    m->flCount = flCount;
    u64 heapSize = heapEnd - heapBegin;
    m->maxRequest = heapSize - kHeader;
    setHdr(m->heapEnd, kPrevFree);
    setHdr(m->heapBegin, heapSize | kFree);
    setFooter(m->heapBegin, heapSize);
    insertFree(m, m->heapBegin, heapSize);
    m->magic = kMagic;
    return m;
}

void VzMemMgrDestroy(void* mgr) {
    if (!mgr) return;
    Mgr* m = asMgr(mgr);
    if (m) m->magic = 0;
}

void* VzMemAlloc(void* mgr, int64_t size) {
    if (!mgr) return heapAlloc(size);
    Mgr* m = asMgr(mgr);
    if (!m || size < 0 || static_cast<u64>(size) > m->maxRequest) return nullptr;
#if defined(VZBASE_TEST_HOOKS)
    if (hookFailNow()) return nullptr;
#endif
    u64 need = (static_cast<u64>(size) + kHeader + kAlign - 1) & ~(kAlign - 1);
    if (need < kMinBlock) need = kMinBlock;
    unsigned char* b = nullptr;
    if (need <= kQuickMax) {
        int q = quickBin(need);
        b = m->quick[q];
        if (b) {
            m->quick[q] = quickNext(b);
            --m->quickCount[q];
            --m->quickTotal;
            setHdr(b, hdr(b) & ~kCached);
        }
    }
    if (!b) {
        b = carve(m, need);
        if (!b && m->quickTotal) {
            flushQuick(m);
            b = carve(m, need);
        }
        if (!b) return nullptr;
    }
#if defined(VZBASE_TEST_HOOKS)
    ++m->live;
#endif
    void* p = b + kHeader;
    if (kPoison) std::memset(p, kPoisonByte, static_cast<size_t>(size));
    return p;
}

void VzMemFree(void* mgr, void* ptr) {
    if (!ptr) return;
    if (!mgr) {
        heapFree(ptr);
        return;
    }
    Mgr* m = asMgr(mgr);
    if (!m) return;
    unsigned char* p = static_cast<unsigned char*>(ptr);
    // Ignore what cannot be one of our used blocks: outside the heap,
    // misaligned, already free, or with a size that breaks the chain.
    if (p <= m->heapBegin || p >= m->heapEnd || (reinterpret_cast<uintptr_t>(p) & (kAlign - 1)))
        return;
    unsigned char* b = p - kHeader;
    u64 h = hdr(b);
    u64 size = h & ~kFlagMask;
    if ((h & (kFree | kCached)) || size < kMinBlock || size > u64(m->heapEnd - b)) return;
    u64 nh = hdr(b + size);
    if (nh & kPrevFree) return;
#if defined(VZBASE_TEST_HOOKS)
    --m->live;
#endif
    if (size <= kQuickMax) {
        int q = quickBin(size);
        if (m->quickCount[q] < kQuickDepth) {
            setHdr(b, h | kCached);
            setQuickNext(b, m->quick[q]);
            m->quick[q] = b;
            ++m->quickCount[q];
            ++m->quickTotal;
            return;
        }
    }
    release(m, b, h, nh);
}

void VzMemSet(void* dst, int value, int64_t count) {
    if (dst && count > 0) std::memset(dst, value, static_cast<size_t>(count));
}

void VzMemCpy(void* dst, const void* src, int64_t count) {
    if (dst && src && count > 0) std::memmove(dst, src, static_cast<size_t>(count));
}

int VzMemCmp(const void* a, const void* b, int64_t count) {
    if (count <= 0 || a == b) return 0;
    if (!a || !b) return a ? 1 : -1;
    return std::memcmp(a, b, static_cast<size_t>(count));
}

#if defined(VZBASE_TEST_HOOKS)
int64_t VzTestLiveCount(void* mgr) {
    if (!mgr) return gHeapLive.load(std::memory_order_relaxed);
    Mgr* m = asMgr(mgr);
    return m ? m->live : 0;
}

void VzTestFailNthAlloc(int64_t n) { gFailIn.store(n > 0 ? n : 0, std::memory_order_relaxed); }
int64_t VzTestHeapServed() { return gHeapServed.load(std::memory_order_relaxed); }
int64_t VzTestFailPending(void) { return gFailIn.load(std::memory_order_relaxed); }
#else
int64_t VzTestLiveCount(void*) { return 0; }
void VzTestFailNthAlloc(int64_t) {}
int64_t VzTestHeapServed() { return 0; }
int64_t VzTestFailPending(void) { return 0; }
#endif
}
