/*
 * Builds one log line in a message's stream and, when the message ends, hands it to the Android
 * log, standard output and the registered sinks. Constructor and destructor both compare the level
 * with g_zebLogLevel, so a message above it writes nothing. The sink set must be created by
 * zebLogSinksInit before sinks are added, since adding without it does nothing.
 */
#include "zeb_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "android_log.h"

i32 g_zebLogLevel = 0;
std::set<ZebLogSink*>* g_zebLogSinks = nullptr;
void (*g_zebLogFatalHook)() = zebLogDefaultFatalHook;

namespace {

const char kLevelLetters[] = "FEWIDV";  // the last one for verbose
const int kLevelPriority[] = {ANDROID_LOG_ERROR, ANDROID_LOG_ERROR, ANDROID_LOG_WARN,
                              ANDROID_LOG_INFO,  ANDROID_LOG_DEBUG, ANDROID_LOG_VERBOSE};

// Index shared by both tables above: a warning, -1, gives 2, hence 'W' and ANDROID_LOG_WARN.
int levelIndex(i32 level) {
    if (level < ZEB_LOG_FATAL) return 0;
    if (level > ZEB_LOG_VERBOSE) return 5;
    return level + 3;
}

char rotateLetter(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') return static_cast<char>('A' + (c - 'A' + 13) % 26);
    return c;
}

void destroySinks() {
    delete g_zebLogSinks;
    // Cleared so that messages during later exit steps skip the sinks.
    g_zebLogSinks = nullptr;
}

}  // namespace

void zebLogDefaultFatalHook() {}

void zebLogSinksInit() {
    if (g_zebLogSinks) return;
    g_zebLogSinks = new std::set<ZebLogSink*>();
    (void)std::atexit(destroySinks);
}

void zebLogAddSink(ZebLogSink* sink) {
    if (sink && g_zebLogSinks) g_zebLogSinks->insert(sink);
}

void zebLogRemoveSink(ZebLogSink* sink) {
    if (g_zebLogSinks) g_zebLogSinks->erase(sink);
}

ZebLogMessage::ZebLogMessage(const char* file, u32 line, i32 level) : level_(level) {
    if (level > g_zebLogLevel) return;
    if (!file) file = "";
    const size_t len = std::strlen(file);
    size_t start = 0;
    // Starts at the last character but one, so a trailing separator is not taken as the split.
    for (size_t i = len >= 2 ? len - 1 : 0; i-- > 0;) {
        if (file[i] == '/' || file[i] == '\\') {
            start = i + 1;
            break;
        }
    }
    char name[256] = {0};
    const char* base = file + start;
    const size_t baseLen = len - start;
    // A base name of 255 characters or more is left empty.
    if (baseLen < 255) std::memcpy(name, base, baseLen);
    for (size_t i = std::strlen(name); i-- > 0;) {
        if (name[i] == '.') {
            name[i] = '\0';
            break;
        }
    }
    for (char* c = name; *c; ++c) *c = rotateLetter(*c);
    stream_ << "ZLOG[" << kLevelLetters[levelIndex(level)] << "]:" << name << ":" << line << " ";
}

ZebLogMessage::~ZebLogMessage() {
    if (level_ > g_zebLogLevel) return;
    stream_ << "\n";
    const std::string text = stream_.str();
    const int prio = kLevelPriority[levelIndex(level_)];
    __android_log_write(prio, "ZEB", text.c_str());
    std::printf("%s", text.c_str());
    DispatchToSinks();
    // Runs last, after the line has gone to every output.
    if (level_ == ZEB_LOG_FATAL && g_zebLogFatalHook) g_zebLogFatalHook();
}

void ZebLogMessage::DispatchToSinks() {
    if (!g_zebLogSinks || g_zebLogSinks->empty()) return;
    const std::string text = stream_.str();
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // A sink must not unregister itself inside write: that would erase the element this loop
    // stands on.
    for (ZebLogSink* sink : *g_zebLogSinks) sink->write(level_, &local, text.c_str(), text.size());
}
