// Stand-in for the platform log library: one line per message on standard error.
#pragma once

#include <cstdarg>

#if defined(PLNLOG_BUILD)
#define PLNLOG_API __attribute__((visibility("default")))
#else
#define PLNLOG_API
#endif

enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT = 1,
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
    ANDROID_LOG_SILENT = 8,
};

extern "C" {

PLNLOG_API int __android_log_write(int prio, const char* tag, const char* text);
PLNLOG_API int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Test hook: every line written also goes to this callback (null: none).
typedef void (*PlnLogCapture)(int prio, const char* tag, const char* text, void* user);
PLNLOG_API void plnLogSetCapture(PlnLogCapture fn, void* user);
}
