// Loading the shipped library runs only the vision core's initialisers: it
// prints nothing and takes nothing from the base library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "vzbase.h"

TEST(LibraryLoad, PrintsNothingAndAllocatesNoManager) {
#if defined(VZBASE_TEST_HOOKS)
    const int64_t heapBefore = VzTestLiveCount(nullptr);
#endif
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    void* lib = dlopen(PLN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
#if defined(VZBASE_TEST_HOOKS)
    EXPECT_EQ(VzTestLiveCount(nullptr), heapBefore);
#endif
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps the library's exit handlers past dlclose and
    // calls them at exit, into unmapped code: leave it loaded there.
    dlclose(lib);
#endif
}
