// Reading and writing recorded captures; the sensor thread.
#include "replay.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sweep {
namespace {

// Lines without comments and surrounding blanks, with their numbers.
bool forLines(const std::string& path, std::string* err,
              const std::function<bool(const std::string&, int)>& line) {
    std::ifstream in(path);
    if (!in) {
        *err = "cannot open " + path;
        return false;
    }
    std::string s;
    // n counts skipped lines too, so the number in the message matches the file.
    for (int n = 1; std::getline(in, s); ++n) {
        const size_t hash = s.find('#');
        if (hash != std::string::npos) s.resize(hash);
        // Counting \r as a blank lets files with Windows line ends pass; the stream extraction in
        // the callbacks skips it as well.
        if (s.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (!line(s, n)) {
            *err = path + ":" + std::to_string(n) + ": cannot read \"" + s + "\"";
            return false;
        }
    }
    return true;
}

// Tries to read one more word, so it consumes input and belongs at the end of a line's parsing.
bool onlyBlanks(std::istringstream& is) {
    std::string rest;
    return !(is >> rest);
}

}  // namespace

// On failure out keeps the samples read before the bad line. Neither the order of the time stamps
// nor an empty file is checked here.
bool readGyroFile(const std::string& path, std::vector<GyroSample>* out, std::string* err) {
    out->clear();
    return forLines(path, err, [&](const std::string& s, int) {
        std::istringstream is(s);
        GyroSample g;
        if (!(is >> g.t >> g.rate[0] >> g.rate[1] >> g.rate[2]) || !onlyBlanks(is)) return false;
        out->push_back(g);
        return true;
    });
}

bool writeGyroFile(const std::string& path, const std::vector<GyroSample>& samples,
                   std::string* err) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        *err = "cannot write " + path;
        return false;
    }
    std::fprintf(f, "# timestamp_ns rate0 rate1 rate2 (rad/s)\n");
    // Nine significant digits are enough to read a float back exactly.
    for (const GyroSample& g : samples)
        std::fprintf(f, "%" PRId64 " %.9g %.9g %.9g\n", g.t, double(g.rate[0]), double(g.rate[1]),
                     double(g.rate[2]));
    // Buffered output may reach the disk only on closing, so a write error can first show up here.
    if (std::fclose(f) != 0) {
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

bool readFrameIndex(const std::string& path, std::vector<FrameEntry>* out, std::string* err) {
    out->clear();
    const bool ok = forLines(path, err, [&](const std::string& s, int) {
        std::istringstream is(s);
        FrameEntry e;
        if (!(is >> e.t >> e.file)) return false;
        // The preview is optional: if its extraction fails at the end of the line, it stays empty
        // and the entry is accepted. With a preview, a fourth word rejects the line.
        if (is >> e.preview && !onlyBlanks(is)) return false;
        // Equal time stamps pass; only a step back fails.
        if (!out->empty() && e.t < out->back().t) return false;
        out->push_back(e);
        return true;
    });
    if (ok && out->empty()) {
        *err = path + " lists no frame";
        return false;
    }
    return ok;
}

bool writeFrameIndex(const std::string& path, const std::vector<FrameEntry>& frames,
                     std::string* err) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        *err = "cannot write " + path;
        return false;
    }
    const bool previews = !frames.empty() && !frames[0].preview.empty();
    std::fprintf(f, previews ? "# timestamp_ns file preview\n" : "# timestamp_ns file\n");
    for (const FrameEntry& e : frames)
        std::fprintf(f, "%" PRId64 " %s%s%s\n", e.t, e.file.c_str(), e.preview.empty() ? "" : " ",
                     e.preview.c_str());
    if (std::fclose(f) != 0) {
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

// thread_ is declared last, so the mutex, the condition and the counters exist before run() starts
// using them. Moving it up in the class would break that.
SensorFeed::SensorFeed(std::vector<GyroSample> samples, Push push)
    : samples_(std::move(samples)), push_(std::move(push)), thread_([this] { run(); }) {}

SensorFeed::~SensorFeed() { finish(); }

void SensorFeed::run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        // Only the next sample is looked at, so one with a late time holds back those behind it.
        cv_.wait(lock,
                 [&] { return stop_ || (next_ < samples_.size() && samples_[next_].t <= limit_); });
        // Stopping wins over samples that are already due; they are dropped.
        if (stop_) return;
        const GyroSample g = samples_[next_];
        // push_ runs unlocked, so a slow callback doesn't block pushed() or a new limit.
        lock.unlock();
        push_(g);
        lock.lock();
        // Counted only after push_ has returned; otherwise advanceTo could return before the
        // sample is delivered.
        ++next_;
        cv_.notify_all();
    }
}

void SensorFeed::advanceTo(int64_t t) {
    std::unique_lock<std::mutex> lock(m_);
    // The limit never moves back, so an earlier t releases nothing new.
    if (t > limit_) limit_ = t;
    cv_.notify_all();
    // Also ends on stop_, as no further sample would come to wake the waiter.
    cv_.wait(lock, [&] { return stop_ || next_ >= samples_.size() || samples_[next_].t > limit_; });
}

void SensorFeed::finish() {
    {
        std::lock_guard<std::mutex> lock(m_);
        // Set under the lock, so the change can't slip between run()'s check and its wait and lose
        // the wake-up.
        stop_ = true;
    }
    cv_.notify_all();
    // The destructor calls finish() again after an explicit call; by then the thread is no longer
    // joinable. Calling it from within push_ would make the thread join itself.
    if (thread_.joinable()) thread_.join();
}

size_t SensorFeed::pushed() const {
    std::lock_guard<std::mutex> lock(m_);
    return next_;
}

}  // namespace sweep
