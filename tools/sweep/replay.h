// Recorded captures: a folder with an index of frames and a file of gyroscope
// samples; and the sensor thread that pushes samples in step with the frames.
//
// frames.txt: one frame per line, "<timestamp_ns> <file> [<preview file>]", the
// files (JPEG, PNG or PPM; the full-resolution frame and its preview) relative to
// the folder, time stamps not decreasing.
// gyro.txt: one sample per line, "<timestamp_ns> <r0> <r1> <r2>", rates in rad/s in
// the library's axes (see gyroFromBody). In both, '#' starts a comment and blank
// lines are skipped.
#ifndef SWEEP_REPLAY_H
#define SWEEP_REPLAY_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sweep {

struct GyroSample {
    int64_t t = 0;
    float rate[3] = {0, 0, 0};
};
struct FrameEntry {
    int64_t t = 0;
    std::string file;
    std::string preview;  // empty: the preview is the frame resized
};

bool readGyroFile(const std::string& path, std::vector<GyroSample>* out, std::string* err);
bool writeGyroFile(const std::string& path, const std::vector<GyroSample>& samples,
                   std::string* err);
bool readFrameIndex(const std::string& path, std::vector<FrameEntry>* out, std::string* err);
bool writeFrameIndex(const std::string& path, const std::vector<FrameEntry>& frames,
                     std::string* err);

// Pushes samples from its own thread: advanceTo(t) lets it push every sample up to
// time t and returns once they are pushed, so each frame sees the samples before it.
class SensorFeed {
public:
    using Push = std::function<void(const GyroSample&)>;
    SensorFeed(std::vector<GyroSample> samples, Push push);
    ~SensorFeed();
    void advanceTo(int64_t t);
    void finish();  // pushes nothing more and joins
    size_t pushed() const;

private:
    void run();
    std::vector<GyroSample> samples_;
    Push push_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    int64_t limit_ = INT64_MIN;
    size_t next_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sweep

#endif
