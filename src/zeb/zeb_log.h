// Vision-core log statement: one "ZLOG[" line on the platform log, standard
// output and every registered sink, written when the statement is destroyed.
#pragma once

#include <cstddef>
#include <ctime>
#include <set>
#include <sstream>

#include "pln_types.h"

// Larger means more detail. A message is written when its level is at most g_zebLogLevel, so 0
// lets fatal to info through and drops debug and verbose.
enum {
    ZEB_LOG_FATAL = -3,
    ZEB_LOG_ERROR = -2,
    ZEB_LOG_WARNING = -1,
    ZEB_LOG_INFO = 0,
    ZEB_LOG_DEBUG = 1,
    ZEB_LOG_VERBOSE = 2,
};

class ZebLogSink {
public:
    virtual ~ZebLogSink() {}
    // The text ends with a newline, and length leaves out the terminator. Both pointers are valid
    // only during the call.
    virtual void write(i32 level, const struct tm* localTime, const char* text, size_t length) = 0;
};

extern i32 g_zebLogLevel;
extern std::set<ZebLogSink*>* g_zebLogSinks;
extern void (*g_zebLogFatalHook)();

void zebLogDefaultFatalHook();
void zebLogSinksInit();
void zebLogAddSink(ZebLogSink* sink);
void zebLogRemoveSink(ZebLogSink* sink);

class ZebLogMessage {
public:
    ZebLogMessage(const char* file, u32 line, i32 level);
    ~ZebLogMessage();
    std::ostream& stream() { return stream_; }
    void DispatchToSinks();

private:
    ZebLogMessage(const ZebLogMessage&) = delete;
    ZebLogMessage& operator=(const ZebLogMessage&) = delete;

    std::ostringstream stream_;
    i32 level_;
};

// The temporary lives to the end of the full statement, so everything streamed into it joins one
// line.
#define ZEB_LOG(level) ZebLogMessage(__FILE__, __LINE__, (level)).stream()
