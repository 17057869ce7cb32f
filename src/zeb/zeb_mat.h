// Vision-core matrix: up to four dimensions over a reference-counted buffer
// from a pluggable allocator (64-byte aligned by default).
#pragma once

#include <cstddef>

#include "pln_types.h"

enum {
    ZEB_8UC1 = 0,
    ZEB_32FC1 = 5,
    ZEB_MAT_MAX_DIMS = 4,
};

#define ZEB_MAKETYPE(depth, channels) ((depth) + (((channels)-1) << 3))

class MatAllocator {
public:
    virtual ~MatAllocator() {}
    virtual void* allocate(size_t size) = 0;
    virtual void deallocate(void* p) = 0;
};

class MallocAllocator : public MatAllocator {
public:
    void* allocate(size_t size) override;
    void deallocate(void* p) override;
};

class AlignedAllocator : public MatAllocator {
public:
    explicit AlignedAllocator(i32 alignment) : alignment(alignment) {}
    void* allocate(size_t size) override;
    void deallocate(void* p) override;
    i32 alignment;
};

struct MatBuffer {
    static MatBuffer* create(size_t size, MatAllocator* allocator);
    void addref();
    void release();
    u8* data() const { return data_; }

    MatAllocator* allocator;
    u8* data_;
    u64 size;
    i32 refcount;
};

extern MatAllocator* g_zebDefaultAllocator;
MatAllocator* getDefaultAllocator();
void zebDefaultAllocatorInit();

size_t alignSize(size_t n, i32 a);
// Bytes per channel and bytes per element of a type code.
size_t zebTypeChannelBytes(i32 type);
size_t zebTypeElemBytes(i32 type);

class Mat {
public:
    Mat();
    Mat(const Mat& m);
    Mat(Mat&& m);
    Mat(i32 rows, i32 cols, i32 type, void* data, size_t step);
    ~Mat();

    Mat& operator=(const Mat& m);
    Mat& operator=(Mat&& m);

    void create(i32 rows, i32 cols, i32 type, size_t step = 0);
    void create(i32 ndims, const i32* sizes, i32 type, const size_t* steps);
    // False (and nothing changed) for a dimension count the record cannot hold.
    bool setSize(i32 ndims, const i32* sizes, const size_t* steps);
    void release();

    i32 type() const { return static_cast<i32>(flags & 0xFFF); }
    size_t step1(i32 i) const;
    void setZero();

    u32 flags;
    i32 dims;
    i32 rows;
    i32 cols;
    u64 step;
    i32 size[ZEB_MAT_MAX_DIMS];
    u64 steps[ZEB_MAT_MAX_DIMS];
    u8* data;
    MatBuffer* u;
    MatAllocator* allocator;

private:
    void takeFields(const Mat& m);
    void makeEmpty();
};
