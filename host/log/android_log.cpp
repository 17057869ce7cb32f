// Platform log stand-in: "<letter>/<tag>: <text>" lines on standard error.
#include "android_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Held while a line is written and captured, so lines never interleave and a
// capture callback is not called after it was replaced. Recursive: a
// callback may log.
std::recursive_mutex gLock;
PlnLogCapture gCapture = nullptr;
void* gCaptureUser = nullptr;

char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

}  // namespace

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
    if (!tag) tag = "";
    if (!text) text = "";
    std::lock_guard<std::recursive_mutex> hold(gLock);
    int n = std::fprintf(stderr, "%c/%s: %s\n", priorityLetter(prio), tag, text);
    if (gCapture) gCapture(prio, tag, text, gCaptureUser);
    return n;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    if (!fmt) return __android_log_write(prio, tag, "");
    char small[1024];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int len = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    const char* text = small;
    char* big = nullptr;
    if (len >= int(sizeof small)) {
        big = static_cast<char*>(std::malloc(size_t(len) + 1));
        if (big) {
            std::vsnprintf(big, size_t(len) + 1, fmt, again);
            text = big;
        }
    } else if (len < 0) {
        small[0] = '\0';
    }
    va_end(again);
    int n = __android_log_write(prio, tag, text);
    std::free(big);
    return n;
}

void plnLogSetCapture(PlnLogCapture fn, void* user) {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    gCapture = fn;
    gCaptureUser = user;
}
}
