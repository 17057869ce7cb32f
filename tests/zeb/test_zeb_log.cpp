/*
 * Checks the text, priority and routing of lines written through ZebLogMessage. The fixture
 * registers a capture that fills logged_, and its emit helper sends one message while standard
 * output is being collected, so a test can compare both routes. Further tests attach recording
 * sinks and replace the global fatal hook. Sinks and hook outlive a single statement, so each test
 * detaches or restores what it installed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "android_log.h"
#include "zeb/zeb_log.h"

namespace {

struct Captured {
    int prio;
    std::string tag;
    std::string text;
};

void captureLine(int prio, const char* tag, const char* text, void* user) {
    static_cast<std::vector<Captured>*>(user)->push_back({prio, tag, text});
}

struct RecordingSink : ZebLogSink {
    std::vector<std::pair<int, std::string>> lines;
    bool sawTime = false;
    void write(i32 level, const struct tm* localTime, const char* text, size_t length) override {
        lines.emplace_back(level, std::string(text, length));
        // Overwritten by every line, so it tells whether the latest write carried a time.
        sawTime = localTime != nullptr;
    }
};

class ZebLog : public testing::Test {
protected:
    void SetUp() override {
        zebLogSinksInit();
        plnLogSetCapture(captureLine, &logged_);
    }
    // The capture holds a pointer to logged_, so it is removed before the fixture is destroyed.
    void TearDown() override { plnLogSetCapture(nullptr, nullptr); }

    // Emits one statement and returns what reached standard output.
    std::string emit(const char* file, u32 line, i32 level, const char* text) {
        // Collection starts before the message is built and is read after that temporary has died
        // at the end of its statement, so text written by its destructor is included.
        testing::internal::CaptureStdout();
        { ZebLogMessage(file, line, level).stream() << text; }
        return testing::internal::GetCapturedStdout();
    }

    std::vector<Captured> logged_;
};

TEST_F(ZebLog, LineFormatPerLevel) {
    struct Case {
        const char* file;
        i32 level;
        const char* expect;  // empty: nothing emitted
        int prio;
    };
    // The expected name loses its directories and its last extension, then each letter moves 13
    // places in the alphabet: Mat.cpp gives Mat, then Zng. Only the last dot cuts, so
    // archive.tar.gz keeps .tar, and .hidden leaves nothing. Levels -3 and -2 share priority 6,
    // and levels above 0 print nothing.
    const Case cases[] = {
        {"src/stitch/flow/DisFlowSIMD.cpp", -2, "ZLOG[E]:QvfSybjFVZQ:2291 abc\n", 6},
        {"DisFlowSIMD", -1, "ZLOG[W]:QvfSybjFVZQ:2291 abc\n", 5},
        {"a\\b\\Mat.cpp", 0, "ZLOG[I]:Zng:2291 abc\n", 4},
        {"dir/archive.tar.gz", -3, "ZLOG[F]:nepuvir.gne:2291 abc\n", 6},
        {"dir/.hidden", -2, "ZLOG[E]::2291 abc\n", 6},
        {"x/", -2, "ZLOG[E]:k/:2291 abc\n", 6},  // a trailing separator is not searched
        {"Mat", 1, "", 0},
        {"Mat", 2, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        logged_.clear();
        const std::string out = emit(c.file, 2291, c.level, "abc");
        EXPECT_EQ(out, c.expect);
        if (c.expect[0] == '\0') {
            EXPECT_TRUE(logged_.empty());
        } else {
            ASSERT_EQ(logged_.size(), 1u);
            EXPECT_EQ(logged_[0].prio, c.prio);
            EXPECT_EQ(logged_[0].tag, "ZEB");
            EXPECT_EQ(logged_[0].text, c.expect);
        }
    }
}

// The limit is 254 characters after the directory is removed. One more drops the whole name
// instead of shortening it, while the line number and text still appear.
TEST_F(ZebLog, OverlongNameBecomesEmpty) {
    const std::string longName(255, 'a');
    EXPECT_EQ(emit(("dir/" + longName).c_str(), 7, -2, "x"), "ZLOG[E]::7 x\n");
    const std::string fits(254, 'a');
    EXPECT_EQ(emit(("dir/" + fits).c_str(), 7, -2, "x"),
              "ZLOG[E]:" + std::string(254, 'n') + ":7 x\n");
}

TEST_F(ZebLog, SinksReceiveLinesUntilRemoved) {
    // The sinks are locals registered by address, so both must be removed before the test returns.
    // The third message goes out with neither attached.
    RecordingSink a, b;
    zebLogAddSink(&a);
    zebLogAddSink(&b);
    emit("Mat.cpp", 392, -1, "first");
    zebLogRemoveSink(&a);
    emit("Mat.cpp", 392, -1, "second");
    emit("Mat.cpp", 392, 1, "debug is dropped");
    zebLogRemoveSink(&b);
    emit("Mat.cpp", 392, -1, "third");

    ASSERT_EQ(a.lines.size(), 1u);
    EXPECT_EQ(a.lines[0], std::make_pair(-1, std::string("ZLOG[W]:Zng:392 first\n")));
    ASSERT_EQ(b.lines.size(), 2u);
    EXPECT_EQ(b.lines[1].second, "ZLOG[W]:Zng:392 second\n");
    EXPECT_TRUE(b.sawTime);
}

// The hook is a plain function pointer with no user argument, so its count has to be a global.
int g_fatalRuns = 0;
void countFatal() { ++g_fatalRuns; }

TEST_F(ZebLog, FatalRunsTheHookAfterWriting) {
    void (*saved)() = g_zebLogFatalHook;
    g_zebLogFatalHook = countFatal;
    g_fatalRuns = 0;
    emit("Mat.cpp", 1, -3, "boom");
    emit("Mat.cpp", 1, -2, "not fatal");
    g_zebLogFatalHook = saved;
    EXPECT_EQ(g_fatalRuns, 1);
    // Two captured lines show that logging goes on once the replaced hook has returned.
    ASSERT_EQ(logged_.size(), 2u);
    EXPECT_EQ(logged_[0].prio, 6);
}

}  // namespace
