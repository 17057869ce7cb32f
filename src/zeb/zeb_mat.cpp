/*
 * Implements matrices that share reference-counted memory. A Mat holds sizes, steps and a data
 * pointer, and may hold a MatBuffer whose bytes come from a MatAllocator. Copying shares the
 * buffer and raises its count, moving hands it over, and the last release returns the bytes to the
 * allocator that supplied them. Creating keeps a matching matrix, or else releases it, lays out
 * the new sizes and allocates. A Mat built over the caller's memory has no buffer and never frees
 * that memory.
 */
#include "zeb_mat.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zeb_log.h"

MatAllocator* g_zebDefaultAllocator = nullptr;

namespace {
constexpr u32 kMagic = 0x42FF0000u;
}

void* MallocAllocator::allocate(size_t size) { return std::malloc(size); }
void MallocAllocator::deallocate(void* p) { std::free(p); }

void* AlignedAllocator::allocate(size_t size) {
    // Room for rounding up plus 8 bytes for the raw pointer, stored just before the result. With
    // alignment 64 extra is 72: raw 0x1010 gives 0x1057, rounded down to 0x1040, which leaves 48
    // bytes in front. The alignment must be a power of two.
    const size_t extra = static_cast<size_t>(alignment) + 8;
    if (size > SIZE_MAX - extra) return nullptr;
    u8* raw = static_cast<u8*>(std::malloc(size + extra));
    if (!raw) return nullptr;
    const uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + extra - 1) &
                        ~(static_cast<uintptr_t>(alignment) - 1);
    u8* out = reinterpret_cast<u8*>(p);
    std::memcpy(out - 8, &raw, sizeof raw);
    return out;
}

void AlignedAllocator::deallocate(void* p) {
    if (!p) return;
    u8* raw;
    // Works only on pointers from allocate, which put the malloc address in these 8 bytes.
    std::memcpy(&raw, static_cast<u8*>(p) - 8, sizeof raw);
    std::free(raw);
}

MatBuffer* MatBuffer::create(size_t size, MatAllocator* allocator) {
    MatBuffer* b = new (std::nothrow) MatBuffer;
    if (!b) return nullptr;
    b->allocator = allocator;
    b->size = size;
    b->refcount = 1;
    // If the allocator returns null the buffer object still exists, so callers check the data
    // pointer.
    b->data_ = static_cast<u8*>(allocator->allocate(size));
    return b;
}

void MatBuffer::addref() { __atomic_add_fetch(&refcount, 1, __ATOMIC_SEQ_CST); }

// The allocator must outlive each buffer it served, as the last release calls it.
void MatBuffer::release() {
    if (__atomic_sub_fetch(&refcount, 1, __ATOMIC_SEQ_CST) == 0) {
        allocator->deallocate(data_);
        delete this;
    }
}

MatAllocator* getDefaultAllocator() {
    // An allocator already set here is used in place of the built-in one.
    if (g_zebDefaultAllocator) return g_zebDefaultAllocator;
    static AlignedAllocator defaultAllocator(64);
    g_zebDefaultAllocator = &defaultAllocator;
    return g_zebDefaultAllocator;
}

void zebDefaultAllocatorInit() { getDefaultAllocator(); }

size_t alignSize(size_t n, i32 a) {
    // Rounds up to a multiple of a, which must be a power of two: 10 with a = 4 gives 13 & ~3 =
    // 12.
    return (n + static_cast<size_t>(a) - 1) & static_cast<size_t>(-static_cast<i64>(a));
}

size_t zebTypeChannelBytes(i32 type) {
    static const size_t kBytes[8] = {1, 1, 2, 2, 4, 4, 8, 8};
    return kBytes[type & 7];
}

size_t zebTypeElemBytes(i32 type) {
    // The low three bits select the channel size and the next nine hold channels minus one: type
    // 21 is 4 bytes x 3 channels = 12.
    return zebTypeChannelBytes(type) * static_cast<size_t>(((type & 0xFFF) >> 3) + 1);
}

Mat::Mat() { makeEmpty(); }

Mat::Mat(const Mat& m) {
    takeFields(m);
    if (u) u->addref();
}

Mat::Mat(Mat&& m) {
    takeFields(m);
    // Emptied without a release, because the reference now belongs to this matrix.
    m.makeEmpty();
}

Mat::Mat(i32 rows_, i32 cols_, i32 type_, void* data_, size_t step_) {
    makeEmpty();
    flags = kMagic | static_cast<u32>(type_ & 0xFFF);
    dims = 2;
    rows = rows_;
    cols = cols_;
    data = static_cast<u8*>(data_);
    const size_t e = zebTypeElemBytes(type_);
    if (step_ == 0) {
        size[0] = rows_;
        size[1] = cols_;
        steps[0] = static_cast<u64>(cols_) * e;
        steps[1] = e;
        step = steps[0];
    } else {
        const i32 sz[2] = {rows_, cols_};
        const size_t st[2] = {step_, e};
        setSize(2, sz, st);
    }
}

Mat::~Mat() { release(); }

Mat& Mat::operator=(const Mat& m) {
    if (this == &m) return *this;
    if (m.u) m.u->addref();
    release();
    takeFields(m);
    return *this;
}

Mat& Mat::operator=(Mat&& m) {
    if (this == &m) return *this;
    release();
    takeFields(m);
    m.makeEmpty();
    return *this;
}

// Copies the fields without touching the count, so the caller must add a reference or empty the
// source, and first let go of its own buffer.
void Mat::takeFields(const Mat& m) {
    flags = m.flags;
    dims = m.dims;
    rows = m.rows;
    cols = m.cols;
    step = m.step;
    std::memcpy(size, m.size, sizeof size);
    std::memcpy(steps, m.steps, sizeof steps);
    data = m.data;
    u = m.u;
    allocator = m.allocator;
}

void Mat::makeEmpty() {
    flags = kMagic;
    dims = rows = cols = 0;
    step = 0;
    std::memset(size, 0, sizeof size);
    std::memset(steps, 0, sizeof steps);
    data = nullptr;
    u = nullptr;
    allocator = nullptr;
}

void Mat::release() {
    if (u) u->release();
    u = nullptr;
    data = nullptr;
    // Needs the old dims, which are therefore cleared last. The type flags and the allocator stay
    // for the next create.
    for (i32 i = 0; i < dims && i < ZEB_MAT_MAX_DIMS; ++i) {
        size[i] = 0;
        steps[i] = 0;
    }
    dims = rows = cols = 0;
}

void Mat::create(i32 rows_, i32 cols_, i32 type_, size_t step_) {
    if (dims < 3 && rows == rows_ && cols == cols_ && type() == (type_ & 0xFFF) && data) return;
    const i32 sz[2] = {rows_, cols_};
    const size_t st[2] = {step_, zebTypeElemBytes(type_)};
    create(2, sz, type_, step_ ? st : nullptr);
}

void Mat::create(i32 ndims, const i32* sizes, i32 type_, const size_t* steps_) {
    if (data && type() == (type_ & 0xFFF) && sizes &&
        (dims == ndims || (ndims == 1 && dims <= 2))) {
        bool same;
        if (ndims == 2) {
            same = rows == sizes[0] && cols == sizes[1];
        } else {
            same = ndims >= 1 && ndims <= ZEB_MAT_MAX_DIMS;
            for (i32 k = 0; same && k < ndims; ++k) same = size[k] == sizes[k];
            // setSize stores a second size of 1 for one dimension, so an n x 1 matrix also matches
            // a request for n.
            if (ndims == 1) same = same && size[1] == 1;
        }
        if (same) return;
    }
    release();
    if (ndims == 0) return;
    // Refuse what the record cannot hold: the matrix stays empty.
    if (ndims < 0 || ndims > ZEB_MAT_MAX_DIMS || !sizes) return;
    for (i32 k = 0; k < ndims; ++k) {
        if (sizes[k] < 0) return;
    }
    // So are sizes whose element or byte count passes 64 bits.
    i64 count = 1;
    // Zeros are looked for first, so an empty shape is accepted even if its other sizes would
    // overflow when multiplied.
    for (i32 k = 0; k < ndims && count != 0; ++k)
        if (sizes[k] == 0) count = 0;
    u64 packed = zebTypeElemBytes(type_);
    for (i32 k = 0; k < ndims && count != 0; ++k)
        if (__builtin_mul_overflow(count, static_cast<i64>(sizes[k]), &count) ||
            __builtin_mul_overflow(packed, static_cast<u64>(sizes[k]), &packed))
            return;
    // Must come before setSize, which takes the element size from the type in flags.
    flags = kMagic | static_cast<u32>(type_ & 0xFFF);
    setSize(ndims, sizes, steps_);
    if (count == 0) return;
    // The caller's steps may widen the rows beyond the packed size.
    u64 bytes;
    // The outermost step already covers all inner dimensions, so step times size[0] is the whole
    // allocation.
    if (__builtin_mul_overflow(step, static_cast<u64>(size[0]), &bytes)) {
        release();
        return;
    }
    MatAllocator* a = allocator ? allocator : getDefaultAllocator();
    u = MatBuffer::create(bytes, a);
    data = u ? u->data() : nullptr;
}

bool Mat::setSize(i32 ndims, const i32* sizes, const size_t* steps_) {
    if (ndims < 0 || ndims > ZEB_MAT_MAX_DIMS) return false;
    dims = ndims;
    if (!sizes) return true;
    std::memset(size, 0, sizeof size);
    std::memset(steps, 0, sizeof steps);
    const size_t e = zebTypeElemBytes(type());
    const size_t e1 = zebTypeChannelBytes(type());
    size_t m = e;
    // Works from the innermost dimension outwards, with m as the packed size so far. For 2 rows of
    // 3 elements of 12 bytes, m is 36 at the rows: a step of 30 becomes 36, 38 is rounded up to 40
    // for 4-byte channels, and 40 is kept. The innermost step is the element size whatever the
    // caller gives.
    for (i32 i = ndims - 1; i >= 0; --i) {
        size[i] = sizes[i];
        if (!steps_) {
            steps[i] = m;
        } else {
            const size_t s = (i == ndims - 1) ? e : steps_[i];
            if (s < m) {
                ZebLogMessage("Mat.cpp", 392, ZEB_LOG_WARNING).stream()
                    << "The " << i << "th step [" << s << "] is less than minmum number [" << m
                    << "]";
                steps[i] = m;
            } else if (s % e1 != 0) {
                ZebLogMessage("Mat.cpp", 397, ZEB_LOG_WARNING).stream()
                    << "The " << i << "th step [" << s << "] be divided by " << e1
                    << "with no remainder";
                steps[i] = alignSize(s, static_cast<i32>(e1));
            } else {
                steps[i] = s;
            }
        }
        m *= static_cast<size_t>(sizes[i]);
    }
    if (ndims == 0) {
        rows = cols = 0;
    } else if (ndims == 1) {
        // One dimension reads as a single row, although size[0] holds the length.
        rows = 1;
        cols = size[0];
        size[1] = 1;
        steps[1] = e;
    } else {
        rows = size[ndims - 2];
        cols = size[ndims - 1];
    }
    step = steps[0];
    return true;
}

size_t Mat::step1(i32 i) const {
    if (i < 0 || i >= ZEB_MAT_MAX_DIMS) return 0;
    return steps[i] / zebTypeChannelBytes(type());
}

void Mat::setZero() {
    // Clears the padding between rows as well, since step includes it.
    if (data) std::memset(data, 0, step * static_cast<u64>(size[0]));
}
