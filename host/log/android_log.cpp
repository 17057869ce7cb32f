#include "android_log.h"

#include <cstdio>

extern "C" {
int __android_log_write(int, const char* tag, const char* text) {
    return std::fprintf(stderr, "%s: %s\n", tag ? tag : "", text ? text : "");
}
int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return __android_log_write(prio, tag, buf);
}
void plnLogSetCapture(PlnLogCapture, void*) {}
}
