// Paste under failures: no memory for its tasks, band threads that cannot
// be started.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "stitch/canvas/canvas.h"
#include "vzbase.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <pthread.h>
#define PASTE_THREAD_FAILURES 1

namespace {
std::atomic<int> gRefuseThreads{0};
}  // namespace

// Thread creation that refuses while the test asks it to.
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*),
                              void* arg) noexcept {
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    if (gRefuseThreads.load() > 0) {
        --gRefuseThreads;
        return EAGAIN;
    }
    return real(t, a, fn, arg);
}
#endif

namespace {

struct Nv {
    std::vector<u8> px, bits;
    PlaneImage img{};
    BitMask mask{};
    // Chroma rows for an odd height too: (h + 1) / 2 of them.
    Nv(i32 w, i32 h, int seed, bool covered)
        : px(static_cast<size_t>(w) * h + static_cast<size_t>(w) * ((h + 1) / 2)) {
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<u8>(i * 11 + seed * 53 + 1);
        img.format = 0x801;
        img.width = w;
        img.height = h;
        img.plane[0] = px.data();
        img.plane[1] = px.data() + static_cast<size_t>(w) * h;
        img.pitch[0] = img.pitch[1] = w;
        mask.width = w;
        mask.height = h;
        mask.pitch = ((w + 31) >> 3) & ~3;
        mask.size = mask.pitch * h;
        bits.assign(static_cast<size_t>(mask.size), covered ? 0xFF : 0);
        mask.bits = bits.data();
    }
};

// Without memory for its tasks the paste reports 4 and leaves the
// panorama as it was.
TEST(PasteFailure, NoTaskBlockIsAnError) {
#if !defined(VZBASE_TEST_HOOKS)
    GTEST_SKIP() << "needs the base library's test hooks";
#else
    for (i32 rows : {3, 40}) {
        SCOPED_TRACE(rows);
        Nv src(48, 40, 1, true), dst(48, 40, 2, false);
        const std::vector<u8> px = dst.px, bits = dst.bits;
        const IRect r{0, 0, 48, rows};
        const i32 o[2] = {0, 0};
        VzTestFailNthAlloc(1);
        const int rc = pasteWarped(nullptr, nullptr, &dst.img, &dst.mask, &src.img, &src.mask,
                                   0x801, &r, o, o);
        VzTestFailNthAlloc(0);
        EXPECT_EQ(rc, 4);
        EXPECT_EQ(dst.px, px);
        EXPECT_EQ(dst.bits, bits);
    }
#endif
}

// A band whose thread cannot be started is pasted on the caller.
TEST(PasteFailure, BandWithoutAThreadRunsOnTheCaller) {
#if !defined(PASTE_THREAD_FAILURES)
    GTEST_SKIP() << "thread creation cannot be refused under the sanitizers";
#else
    for (int refused : {1, 3}) {
        SCOPED_TRACE(refused);
        Nv src(64, 41, 1, true), dst(64, 41, 2, false);
        const IRect r{0, 0, 64, 41};
        const i32 o[2] = {0, 0};
        gRefuseThreads = refused;
        const int rc = pasteWarped(nullptr, nullptr, &dst.img, &dst.mask, &src.img, &src.mask,
                                   0x801, &r, o, o);
        EXPECT_EQ(gRefuseThreads.load(), 0);  // every refusal was met
        gRefuseThreads = 0;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(dst.px, src.px);
        EXPECT_EQ(dst.bits, src.bits);
    }
#endif
}

}  // namespace
