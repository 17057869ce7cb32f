#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "threshold.h"

namespace {

TEST(ThresholdLine, LastNumberAfterTheKey) {
    struct {
        const char* line;
        bool hasKey;
        i32 value;
    } cases[] = {
        {"parallax_threshold = 12 34", true, 34},
        {"parallax_threshold -5", true, 5},  // a sign is not part of a number
        {"parallax_threshold", true, 0},
        {"parallax_threshold:7x8y", true, 8},
        {"42 parallax_threshold", true, 0},  // numbers before the key do not count
        {"my_parallax_threshold_v2 = 300", true, 300},
        {"parallax_threshold 2147483647", true, INT32_MAX},
        // A run beyond the 32-bit range is held at the largest value.
        {"parallax_threshold 2147483648", true, INT32_MAX},
        {"parallax_threshold 99999999999999999999999999 3", true, 3},
        {"parallax_threshold 00000000000000000000000000012", true, 12},
        {"parallax threshold 5", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        i32 v = -77;
        EXPECT_EQ(thrParseLine(c.line, &v), c.hasKey);
        EXPECT_EQ(v, c.hasKey ? c.value : -77);
    }
}

// The file's lines as the reader echoes them, and the value it leaves.
struct FileRun {
    std::string echoed;
    i32 value;
};

FileRun readFile(const std::string& content, i32 start) {
    char path[] = "/tmp/pln_thr_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    FILE* echo = std::tmpfile();
    FileRun run{"", start};
    thrReadFile(path, &run.value, echo);
    std::rewind(echo);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, echo)) > 0) run.echoed.append(buf, n);
    std::fclose(echo);
    unlink(path);
    return run;
}

TEST(ThresholdFileLines, EchoAndValue) {
    FileRun r = readFile("a\r\nparallax_threshold=12 34\n\r\n\nlast", 10000);
    EXPECT_EQ(r.echoed, "a\n\nparallax_threshold=12 34\n\n\n\n\n\nlast\n\n");
    EXPECT_EQ(r.value, 34);
    // Without the key the value stays as it was.
    r = readFile("nothing\n", 777);
    EXPECT_EQ(r.value, 777);
    // The last line with the key wins.
    r = readFile("parallax_threshold 1\nparallax_threshold 2\n", 0);
    EXPECT_EQ(r.value, 2);
    // Lines longer than 255 characters are read in pieces.
    const std::string longLine = std::string(300, 'x') + " parallax_threshold 9\n";
    r = readFile(longLine, 5);
    EXPECT_EQ(r.value, 9);
    EXPECT_EQ(r.echoed,
              std::string(255, 'x') + "\n\n" + std::string(45, 'x') + " parallax_threshold 9\n\n");
}

TEST(ThresholdFileLines, MissingFileSetsTheDefault) {
    i32 v = 55;
    thrReadFile("/nonexistent/pallanor_threshold.txt", &v, nullptr);
    EXPECT_EQ(v, 10000);
}

}  // namespace
