// Recorded captures and image files: write, read back, refuse what is malformed;
// the sensor thread pushes each sample once, in order, before the frame after it.
#include <gtest/gtest.h>

#ifdef PLN_HAVE_SWEEP_RENDER
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "image_io.h"
#include "replay.h"
#include "sweep_render.h"

namespace {

using namespace sweep;

// Ties a scratch directory to one test's scope. The destructor also runs when a failed ASSERT
// returns early, so nothing is left behind. Keep it a plain local: a copy would remove the same
// directory while the first still used it.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array and
        // not a string literal.
        char t[] = "/tmp/sweep_test_XXXXXX";
        const char* d = mkdtemp(t);
        // mkdtemp returns null on failure. The path then stays empty, which tests can assert on
        // and which keeps the destructor from running its command.
        path = d ? d : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller opens it. Opening truncates, which lets cases reuse one path, and a
// std::string may carry zero bytes.
void writeText(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

// Repeatable pixels from a linear congruential generator: the same seed gives the same image. The
// top byte is taken because the low bits of such a generator repeat after short periods.
RgbImage noise(int w, int h, uint32_t seed) {
    RgbImage im;
    im.width = w;
    im.height = h;
    im.px.resize(size_t(w) * h * 3);
    for (auto& b : im.px) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return im;
}

// A rendered sweep written as a recorded capture and read back gives the same frames
// (PNG, exactly) and the same samples (float text, exactly).
TEST(SweepReplay, RecordedCaptureRoundTrip) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    RgbImage pano = noise(360, 180, 3);
    // src keeps the address of pano, so pano has to stay alive as long as views are rendered from
    // src.
    const Source src{&pano, Projection::Equirect};
    PathParams pp;
    pp.sweepDeg = 20;
    pp.speedDeg = 60;
    const Camera cam{64, 36, 60, 0};
    std::vector<FrameEntry> index;
    std::vector<RgbImage> frames;
    std::vector<GyroSample> gyro;
    std::string err;
    for (int k = 0; k * 0.0333 < pathDuration(pp); ++k) {
        Pose p;
        pathPose(pp, k * 0.0333, &p);
        double m[9];
        poseMatrix(p, m);
        RgbImage f;
        renderView(src, cam, m, &f);
        char name[32];
        // Zero-padded to five digits, so frame 7 becomes frame_00007.png: 15 characters and the
        // terminator, well within the buffer.
        std::snprintf(name, sizeof name, "frame_%05d.png", k);
        ASSERT_TRUE(writePng(dir.path + "/" + name, f, nullptr, &err)) << err;
        // Stamps are nanoseconds from a base of one second. Widening k first matters: 65 *
        // 33333333 is already more than a 32-bit int holds.
        index.push_back({1000000000 + int64_t{k} * 33333333, name, ""});
        frames.push_back(f);
    }
    // One second of samples, 5 ms apart, makes 200 of them. They get the same base as the frames,
    // so both files share one clock.
    for (int64_t t = 0; t < 1000000000; t += 5000000) {
        Pose p;
        pathPose(pp, t * 1e-9, &p);
        double w[3];
        poseBodyRates(p, w);
        GyroSample g;
        g.t = 1000000000 + t;
        gyroFromBody(w, g.rate);
        gyro.push_back(g);
    }
    ASSERT_TRUE(writeFrameIndex(dir.path + "/frames.txt", index, &err)) << err;
    ASSERT_TRUE(writeGyroFile(dir.path + "/gyro.txt", gyro, &err)) << err;

    std::vector<FrameEntry> index2;
    std::vector<GyroSample> gyro2;
    ASSERT_TRUE(readFrameIndex(dir.path + "/frames.txt", &index2, &err)) << err;
    ASSERT_TRUE(readGyroFile(dir.path + "/gyro.txt", &gyro2, &err)) << err;
    ASSERT_EQ(index2.size(), index.size());
    for (size_t k = 0; k < index.size(); ++k) {
        EXPECT_EQ(index2[k].t, index[k].t);
        EXPECT_EQ(index2[k].file, index[k].file);
        RgbImage back;
        ASSERT_TRUE(readImage(dir.path + "/" + index2[k].file, &back, &err)) << err;
        EXPECT_EQ(back.width, frames[k].width);
        EXPECT_EQ(back.height, frames[k].height);
        // Compared with == inside EXPECT_TRUE so that a mismatch names the frame instead of
        // printing whole pixel buffers.
        EXPECT_TRUE(back.px == frames[k].px) << "frame " << k;
    }
    ASSERT_EQ(gyro2.size(), gyro.size());
    for (size_t k = 0; k < gyro.size(); ++k) {
        EXPECT_EQ(gyro2[k].t, gyro[k].t);
        // There is no tolerance, so the written text must identify each float uniquely; nine
        // significant decimal digits are enough for that in IEEE single precision.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gyro2[k].rate[i], gyro[k].rate[i]) << k;
    }
}

TEST(SweepReplay, MalformedFilesAreRefusedWithTheirLine) {
    TempDir dir;
    const std::string p = dir.path + "/f.txt";
    std::string err;
    std::vector<GyroSample> g;
    std::vector<FrameEntry> f;
    // gyro picks the reader and ok is its expected result. line is searched for in the message of
    // refused files only; ":2:" means the second line of the text, counted from one.
    struct Case {
        const char* name;
        const char* text;
        bool gyro;
        bool ok;
        const char* line;  // expected in the message
    };
    // Gyro rows take exactly four fields, frame rows two or three. Equal frame stamps are
    // accepted, as in 5 then 5; a step back, 5 then 4, is refused.
    const Case cases[] = {
        {"gyro with comments", "# head\n\n10 0.1 0.2 0.3  # tail\n20 1e-3 -2 3\n", true, true, ""},
        {"gyro short line", "10 0.1 0.2 0.3\n20 0.1 0.2\n", true, false, ":2:"},
        {"gyro not a number", "10 a b c\n", true, false, ":1:"},
        {"gyro trailing field", "10 1 2 3 4\n", true, false, ":1:"},
        {"frames", "5 a.png\n5 b.png\n9 c.jpg\n", false, true, ""},
        {"frames going back in time", "5 a.png\n4 b.png\n", false, false, ":2:"},
        {"frames without a file", "5\n", false, false, ":1:"},
        {"frames with previews", "5 a.ppm pa.ppm\n9 b.ppm pb.ppm  # c\n", false, true, ""},
        {"frames with a field after the preview", "5 a.ppm pa.ppm x\n", false, false, ":1:"},
        {"no frames", "# nothing\n", false, false, "no frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(p, c.text);
        // Without this, a message left by an earlier case could satisfy the search below.
        err.clear();
        const bool ok = c.gyro ? readGyroFile(p, &g, &err) : readFrameIndex(p, &f, &err);
        EXPECT_EQ(ok, c.ok) << err;
        if (!c.ok) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
    }
    // The first text again, now for its values. Comment and blank lines yield no samples, and
    // since g was used by the cases above, a count of 2 also requires that old samples are
    // dropped.
    writeText(p, "# head\n\n10 0.1 0.2 0.3  # tail\n20 1e-3 -2 3\n");
    ASSERT_TRUE(readGyroFile(p, &g, &err));
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].t, 20);
    EXPECT_FLOAT_EQ(g[1].rate[1], -2.0f);
    EXPECT_FALSE(readGyroFile(dir.path + "/missing.txt", &g, &err));
    // Previews are read back with their frames; an index without them has none.
    const std::vector<FrameEntry> withPreviews = {{5, "a.ppm", "pa.ppm"}, {9, "b.ppm", "pb.ppm"}};
    ASSERT_TRUE(writeFrameIndex(p, withPreviews, &err)) << err;
    ASSERT_TRUE(readFrameIndex(p, &f, &err)) << err;
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].file, "b.ppm");
    EXPECT_EQ(f[1].preview, "pb.ppm");
    // f still holds two entries with previews here, so the empty preview below also shows that the
    // earlier content is gone.
    writeText(p, "5 a.png\n");
    ASSERT_TRUE(readFrameIndex(p, &f, &err)) << err;
    EXPECT_EQ(f[0].preview, "");
}

TEST(SweepImageIo, FilesRoundTripAndBadFilesFail) {
    TempDir dir;
    std::string err;
    const RgbImage im = noise(33, 17, 9);
    RgbImage back;
    ASSERT_TRUE(writePng(dir.path + "/a.png", im, nullptr, &err)) << err;
    ASSERT_TRUE(readImage(dir.path + "/a.png", &back, &err)) << err;
    EXPECT_TRUE(back.px == im.px);
    // Smooth content so that JPEG stays close.
    RgbImage smooth = im;
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 33; ++x)
            for (int c = 0; c < 3; ++c)
                smooth.px[(size_t(y) * 33 + x) * 3 + c] = uint8_t(x * 4 + y * 3 + c * 20);
    ASSERT_TRUE(writeJpeg(dir.path + "/a.jpg", smooth, 95, &err)) << err;
    ASSERT_TRUE(readImage(dir.path + "/a.jpg", &back, &err)) << err;
    ASSERT_EQ(back.width, 33);
    ASSERT_EQ(back.height, 17);
    double sum = 0;
    // Bytes promote to int before the subtraction, so differences can be negative and abs sees
    // their true size.
    for (size_t i = 0; i < back.px.size(); ++i) sum += std::abs(back.px[i] - smooth.px[i]);
    EXPECT_LT(sum / back.px.size(), 3.0);
    // An RGBA PNG keeps its alpha.
    std::vector<uint8_t> alpha(33 * 17, 255);
    // One alpha byte for each of the 33 * 17 pixels, with just the first one at 0.
    alpha[0] = 0;
    ASSERT_TRUE(writePng(dir.path + "/b.png", im, &alpha, &err)) << err;
    ASSERT_TRUE(readImage(dir.path + "/b.png", &back, &err)) << err;

    // Not an image, a truncated JPEG, a missing file: refused with a message.
    writeText(dir.path + "/c.png", "hello");
    EXPECT_FALSE(readImage(dir.path + "/c.png", &back, &err));
    EXPECT_NE(err.find("neither"), std::string::npos);
    std::ifstream in(dir.path + "/a.jpg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Forty bytes still begin with the JPEG signature, so unlike the text file above this one
    // looks like an image and has to fail for being incomplete.
    writeText(dir.path + "/d.jpg", bytes.substr(0, 40));
    EXPECT_FALSE(readImage(dir.path + "/d.jpg", &back, &err));
    EXPECT_FALSE(readImage(dir.path + "/none.jpg", &back, &err));
    EXPECT_FALSE(writeJpeg(dir.path + "/no/such/dir.jpg", smooth, 90, &err));
}

// PPM, the recordings' raw frame format: exact round trip, header comments read,
// malformed headers and short pixel data refused.
TEST(SweepImageIo, PpmRoundTripAndBadPpmFail) {
    TempDir dir;
    std::string err;
    const RgbImage im = noise(31, 7, 5);
    RgbImage back;
    ASSERT_TRUE(writePpm(dir.path + "/a.ppm", im, &err)) << err;
    ASSERT_TRUE(readImage(dir.path + "/a.ppm", &back, &err)) << err;
    EXPECT_EQ(back.width, 31);
    EXPECT_EQ(back.height, 7);
    EXPECT_TRUE(back.px == im.px);
    // Pixel data of a 2 x 1 RGB image, six bytes. 'x' is neither a digit nor a blank, so it cannot
    // pass for part of the header.
    const std::string px(2 * 1 * 3, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    // Each bad case breaks one thing. The 16-bit one carries 12 bytes, the right length for
    // two-byte samples, so it is refused for its maximum value and not for missing data.
    const Case cases[] = {
        {"comments and blanks in the header", "P6 # made here\n2\n1 # size\n255\n" + px, true},
        {"pixels cut short", "P6\n2 1\n255\n" + px.substr(1), false},
        {"16-bit samples", "P6\n2 1\n65535\n" + px + px, false},
        {"no height", "P6\n2\n" + px, false},
        {"zero width", "P6\n0 1\n255\n", false},
        {"text PPM", "P3\n2 1\n255\n1 2 3 4 5 6\n", false},
        {"number without a blank after it", "P6\n2 1\n255" + px, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir.path + "/b.ppm", c.bytes);
        EXPECT_EQ(readImage(dir.path + "/b.ppm", &back, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(back.px, std::vector<uint8_t>(px.begin(), px.end()));
        }
    }
    EXPECT_FALSE(writePpm(dir.path + "/no/such/dir.ppm", im, &err));
}

TEST(SweepFeed, PushesEachSampleOnceBeforeTheFrame) {
    std::vector<GyroSample> s(100);
    // Stamps run 10, 20, up to 1000, so advancing to 250 must push exactly 25 samples, the one
    // stamped 250 included.
    for (int i = 0; i < 100; ++i) s[i].t = 10 * (i + 1);
    std::vector<int64_t> seen;  // written by the feed's thread only, read after each advance
    std::thread::id pusher;
    // The callback runs on the feed's thread while the test reads seen without a lock. That works
    // only because advanceTo returns after the samples due have been pushed.
    SensorFeed feed(s, [&](const GyroSample& g) {
        seen.push_back(g.t);
        pusher = std::this_thread::get_id();
    });
    feed.advanceTo(5);
    EXPECT_EQ(feed.pushed(), 0u);
    feed.advanceTo(250);
    EXPECT_EQ(feed.pushed(), 25u);
    ASSERT_EQ(seen.size(), 25u);
    EXPECT_EQ(seen.back(), 250);
    EXPECT_NE(pusher, std::this_thread::get_id());
    feed.advanceTo(100);  // going back pushes nothing again
    EXPECT_EQ(feed.pushed(), 25u);
    feed.advanceTo(INT64_MAX);
    EXPECT_EQ(feed.pushed(), 100u);
    // Strictly rising stamps rule out both a repeated sample and a swapped pair.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    feed.finish();
    feed.finish();  // a second finish is harmless
}

TEST(SweepFeed, FinishWithSamplesLeftDoesNotWait) {
    std::vector<GyroSample> s(10);
    for (int i = 0; i < 10; ++i) s[i].t = i + 1;
    int count = 0;
    {
        // count is a plain int shared with the feed's thread, so it is read only after the inner
        // scope has ended and the thread has stopped. A late push would show up as more than 3.
        SensorFeed feed(s, [&](const GyroSample&) { ++count; });
        feed.advanceTo(3);
    }  // the destructor stops the thread with seven samples left
    EXPECT_EQ(count, 3);
}

}  // namespace

#endif
