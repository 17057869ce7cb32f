// Log stand-in: line format on standard error and the capture hook.
#include "android_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test sends messages through the logging calls and compares two records of them: the text
// collected from standard error and the entries a callback stores in a mutex-guarded vector. The
// fixture installs the callback and starts the collection before the test body runs, then removes
// the callback afterwards. A test logs first, ends the collection once, and then checks both
// records, so a line missing from either side shows up.
struct Line {
    int prio;
    std::string tag;
    std::string text;
};

struct Captured {
    std::mutex lock;
    std::vector<Line> lines;
};

// Tag and text are copied into strings, so the callback's pointers need to be valid only during
// the call. The lock is needed because the threaded test gets here from eight threads at once.
void capture(int prio, const char* tag, const char* text, void* user) {
    Captured* c = static_cast<Captured*>(user);
    std::lock_guard<std::mutex> hold(c->lock);
    c->lines.push_back(Line{prio, tag, text});
}

// Captures both standard error and the hook for one test.
class LogTest : public ::testing::Test {
protected:
    Captured got;
    void SetUp() override {
        plnLogSetCapture(capture, &got);
        testing::internal::CaptureStderr();
    }
    // Ends the collection as well as returning its text, so a test calls it once, after its last
    // log call.
    std::string stopStderr() { return testing::internal::GetCapturedStderr(); }
    // The hook holds a pointer to a member of the fixture, so it must be cleared before the
    // fixture is destroyed.
    void TearDown() override { plnLogSetCapture(nullptr, nullptr); }
};

TEST_F(LogTest, LinesCarryPriorityLetterTagAndText) {
    struct Case {
        int prio;
        const char* line;
    };
    const Case cases[] = {
        {ANDROID_LOG_VERBOSE, "V/tg: hello\n"},
        {ANDROID_LOG_DEBUG, "D/tg: hello\n"},
        {ANDROID_LOG_INFO, "I/tg: hello\n"},
        {ANDROID_LOG_WARN, "W/tg: hello\n"},
        {ANDROID_LOG_ERROR, "E/tg: hello\n"},
        {ANDROID_LOG_FATAL, "F/tg: hello\n"},
        {ANDROID_LOG_SILENT, "S/tg: hello\n"},
        {ANDROID_LOG_UNKNOWN, "?/tg: hello\n"},
        {ANDROID_LOG_DEFAULT, "?/tg: hello\n"},
        {99, "?/tg: hello\n"},
        {-3, "?/tg: hello\n"},
    };
    std::string want;
    for (const Case& c : cases) {
        EXPECT_GT(__android_log_write(c.prio, "tg", "hello"), 0);
        want += c.line;
    }
    EXPECT_EQ(stopStderr(), want);
    // Stops the test on a mismatch, because the loop below indexes the case table by the number of
    // captured lines.
    ASSERT_EQ(got.lines.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < got.lines.size(); ++i) {
        // The hook gets the priority unchanged: -3 arrives as -3 although its printed letter is a
        // question mark.
        EXPECT_EQ(got.lines[i].prio, cases[i].prio);
        EXPECT_EQ(got.lines[i].tag, "tg");
        EXPECT_EQ(got.lines[i].text, "hello");
    }
}

TEST_F(LogTest, PrintFormatsAndKeepsLongMessagesWhole) {
    __android_log_print(ANDROID_LOG_INFO, "ZLOG", "%d frames, %s %.2f", 12, "gain", 1.5);
    std::string longText(10000, 'x');
    // Distinct first and last characters reveal a message cut or shifted at either end.
    longText[0] = 'a';
    longText[9999] = 'z';
    __android_log_print(ANDROID_LOG_WARN, "big", "%s|%d", longText.c_str(), 7);
    std::string exact(1023, 'q');  // just fits the first try
    __android_log_print(ANDROID_LOG_DEBUG, "edge", "%s", exact.c_str());
    // One character more than the previous message: 1024 characters, or 1025 bytes with the
    // terminator.
    __android_log_print(ANDROID_LOG_DEBUG, "edge", "%s!", exact.c_str());
    __android_log_write(ANDROID_LOG_ERROR, nullptr, nullptr);
    __android_log_print(ANDROID_LOG_ERROR, "empty", "%s", "");

    std::string err = stopStderr();
    EXPECT_EQ(err,
              "I/ZLOG: 12 frames, gain 1.50\n"
              "W/big: " +
                  longText +
                  "|7\n"
                  "D/edge: " +
                  exact +
                  "\n"
                  "D/edge: " +
                  exact +
                  "!\n"
                  "E/: \n"
                  "E/empty: \n");
    ASSERT_EQ(got.lines.size(), 6u);
    EXPECT_EQ(got.lines[0].text, "12 frames, gain 1.50");
    EXPECT_EQ(got.lines[1].text, longText + "|7");
    EXPECT_EQ(got.lines[3].text.size(), 1024u);
    EXPECT_EQ(got.lines[4].tag, "");
    EXPECT_EQ(got.lines[4].text, "");
}

TEST_F(LogTest, CaptureStopsWhenCleared) {
    __android_log_write(ANDROID_LOG_INFO, "a", "one");
    plnLogSetCapture(nullptr, nullptr);
    __android_log_write(ANDROID_LOG_INFO, "a", "two");
    EXPECT_EQ(stopStderr(), "I/a: one\nI/a: two\n");
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].text, "one");
}

// The tag check ends the recursion after one nested message. The lock taken in capture is released
// when that call returns, so the nested write can take the same non-recursive mutex again.
void relog(int prio, const char* tag, const char* text, void* user) {
    capture(prio, tag, text, user);
    if (std::string(tag) != "inner") __android_log_write(prio, "inner", text);
}

TEST_F(LogTest, CallbackMayLog) {
    plnLogSetCapture(relog, &got);
    __android_log_write(ANDROID_LOG_INFO, "outer", "x");
    EXPECT_EQ(stopStderr(), "I/outer: x\nI/inner: x\n");
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[1].tag, "inner");
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
    const int kThreads = 8, kLines = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                __android_log_print(ANDROID_LOG_DEBUG, "thr", "%d:%d:%s", t, i,
                                    std::string(200, char('a' + t)).c_str());
        });
    for (auto& th : ts) th.join();
    std::string err = stopStderr();

    std::vector<int> next(kThreads, 0);
    size_t pos = 0;
    int count = 0;
    while (pos < err.size()) {
        size_t end = err.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = err.substr(pos, end - pos);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "D/thr: %d:%d:", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Threads may interleave freely, but the lines of one thread must keep their order, so
        // each thread has its own expected index.
        EXPECT_EQ(i, next[size_t(t)]++);
        EXPECT_EQ(line.substr(line.size() - 200), std::string(200, char('a' + t)));
        ++count;
        pos = end + 1;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(got.lines.size(), size_t(kThreads * kLines));
}

}  // namespace
