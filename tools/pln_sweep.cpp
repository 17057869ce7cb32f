// pln_sweep: drives the library as a camera application does, from a sweep rendered
// out of a wide photograph or from a recorded capture, and writes the panorama.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "sweep/image_io.h"
#include "sweep/replay.h"
#include "sweep/sweep_render.h"
#include "vantor_pallanor.h"

namespace {

using namespace sweep;

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kStartNs = 1000000000;  // time stamps of 0 are ignored by the library
constexpr int64_t kFrameNs = 33333333;    // 30 frames per second
constexpr int64_t kGyroNs = 5000000;      // 200 Hz

struct Options {
    std::string input, replay, output = "panorama.jpg", thumbnail, truth, record;
    Projection projection = Projection::Equirect;
    PathParams path;
    double fov = 64.0;
    uint32_t frameFormat = PLN_FMT_NV12, previewFormat = PLN_FMT_NV12;
    int previewW = 1280, previewH = 720, frameW = 1920, frameH = 1080;
    int mode = PLN_MODE_BOTH_SIDES;
    int workMb = 256;
    int barHeight = 144;
    bool quiet = false;
};

void usage(std::FILE* f) {
    std::fprintf(
        f,
        "usage: pln_sweep [options] PHOTO          render a hand-held sweep from a wide photograph\n"
        "       pln_sweep [options] --replay DIR   replay a recorded capture\n"
        "  -o, --output FILE      panorama (JPEG), default panorama.jpg\n"
        "  --thumbnail FILE       progress thumbnail (PNG), default thumbnail.png beside the output\n"
        "  --truth FILE           also write the rendered ground-truth cylinder (JPEG; PNG for .png)\n"
        "  --record DIR           also write the rendered sweep as a recorded capture\n"
        "  --projection P         equirect (default) or cylinder (a 360-degree cylinder)\n"
        "  --direction D          right (default) or left\n"
        "  --axis A               x (default, orientation 0) or y (camera turned 90, orientation 90)\n"
        "  --speed DEG            steady yaw speed in degrees per second, default 30\n"
        "  --sweep DEG            yaw covered by the sweep, default 180\n"
        "  --start-yaw DEG        yaw of the first frame, default 0\n"
        "  --wobble DEG           pitch wobble amplitude (roll 0.8 of it), default 1\n"
        "  --jitter DEG           jitter amplitude, default 0.08\n"
        "  --seed N               seed of the wobble and jitter phases, default 1\n"
        "  --fov DEG              horizontal field of view of the frames, default 64\n"
        "  --frame-format HEX     full-resolution frame format, default 0x801\n"
        "  --preview-format HEX   preview format, default 0x801\n"
        "  --preview WxH          preview size, default 1280x720\n"
        "  --frame WxH            full-resolution size of rendered sweeps, default 1920x1080\n"
        "  --mode N               capture mode 0, 1, 2 or 4, default 0 (both sides); 4: frames\n"
        "                         through PLN_Capture when the library asks for one\n"
        "  --bar-height N         progress-bar height, default 144\n"
        "  --work-mb N            working block in MiB (0: none, the library's heap), default 256\n"
        "  -q, --quiet            no progress bar\n");
}

bool parseSize(const char* s, int* w, int* h) {
    return std::sscanf(s, "%dx%d", w, h) == 2 && *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384;
}

int parseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&](const char** v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        bool ok = true;
        if (a == "-h" || a == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (a == "-q" || a == "--quiet") {
            o->quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            if (!val(&v)) {
                std::fprintf(stderr, "pln_sweep: %s needs a value\n", a.c_str());
                return 2;
            }
            char* end = nullptr;
            const double num = std::strtod(v, &end);
            const bool isNum = end && end != v && *end == 0 && std::isfinite(num);
            if (a == "-o" || a == "--output")
                o->output = v;
            else if (a == "--thumbnail")
                o->thumbnail = v;
            else if (a == "--truth")
                o->truth = v;
            else if (a == "--record")
                o->record = v;
            else if (a == "--replay")
                o->replay = v;
            else if (a == "--projection") {
                ok = !std::strcmp(v, "equirect") || !std::strcmp(v, "cylinder");
                o->projection = !std::strcmp(v, "cylinder") ? Projection::Cylinder
                                                            : Projection::Equirect;
            } else if (a == "--direction") {
                ok = !std::strcmp(v, "right") || !std::strcmp(v, "left");
                o->path.direction = !std::strcmp(v, "left") ? -1 : 1;
            } else if (a == "--axis") {
                ok = !std::strcmp(v, "x") || !std::strcmp(v, "y");
                o->path.axis = !std::strcmp(v, "y") ? 1 : 0;
            } else if (a == "--speed") {
                ok = isNum && num > 0 && num < 2000;
                o->path.speedDeg = num;
            } else if (a == "--sweep") {
                ok = isNum && num > 0 && num <= 720;
                o->path.sweepDeg = num;
            } else if (a == "--start-yaw") {
                ok = isNum;
                o->path.startYawDeg = num;
            } else if (a == "--wobble") {
                ok = isNum && num >= 0 && num < 45;
                o->path.wobblePitchDeg = num;
                o->path.wobbleRollDeg = 0.8 * num;
            } else if (a == "--jitter") {
                ok = isNum && num >= 0 && num < 10;
                o->path.jitterDeg = num;
            } else if (a == "--seed") {
                ok = isNum && num >= 0;
                o->path.seed = static_cast<uint32_t>(std::lround(num));
            } else if (a == "--fov") {
                ok = isNum && num > 1 && num < 170;
                o->fov = num;
            } else if (a == "--frame-format" || a == "--preview-format") {
                const unsigned long f = std::strtoul(v, &end, 16);
                ok = end && *end == 0 && formatSupported(static_cast<uint32_t>(f));
                (a == "--frame-format" ? o->frameFormat
                                       : o->previewFormat) = static_cast<uint32_t>(f);
            } else if (a == "--preview")
                ok = parseSize(v, &o->previewW, &o->previewH);
            else if (a == "--frame")
                ok = parseSize(v, &o->frameW, &o->frameH);
            else if (a == "--mode") {
                ok = isNum && (num == 0 || num == 1 || num == 2 || num == 4);
                o->mode = static_cast<int>(std::lround(num));
            } else if (a == "--bar-height") {
                ok = isNum && num >= 1 && num <= 4096;
                o->barHeight = static_cast<int>(std::lround(num));
            } else if (a == "--work-mb") {
                ok = isNum && num >= 0 && num <= 2000;
                o->workMb = static_cast<int>(std::lround(num));
            } else {
                std::fprintf(stderr, "pln_sweep: unknown option %s\n", a.c_str());
                return 2;
            }
            if (!ok) {
                std::fprintf(stderr, "pln_sweep: bad value for %s: %s\n", a.c_str(), v);
                return 2;
            }
        } else if (o->input.empty()) {
            o->input = a;
        } else {
            std::fprintf(stderr, "pln_sweep: more than one input\n");
            return 2;
        }
    }
    if (o->input.empty() == o->replay.empty()) {
        usage(stderr);
        return 2;
    }
    if (o->thumbnail.empty()) {
        const size_t slash = o->output.rfind('/');
        o->thumbnail = (slash == std::string::npos ? std::string()
                                                   : o->output.substr(0, slash + 1)) +
                       "thumbnail.png";
    }
    return 0;
}

const char* codeText(int code) {
    switch (code) {
    case 0: return "ok";
    case PLN_ERR_ARG: return "bad argument, handle or state";
    case PLN_ERR_FORMAT: return "pixel format not served";
    case PLN_ERR_NOMEM: return "out of memory";
    case PLN_HINT_BACKWARDS: return "moving backwards";
    case PLN_HINT_PAST_END: return "past the end";
    case PLN_HINT_TRACK_LOST: return "tracking lost";
    case PLN_HINT_TOO_FAST: return "moving too fast";
    case PLN_HINT_DRIFT_A: return "drifting to one side";
    case PLN_HINT_DRIFT_B: return "drifting to the other side";
    case PLN_HINT_ONE_FRAME: return "one frame only went into the result";
    case PLN_HINT_SKIPPED: return "frames were left out of the result";
    default: return "unknown code";
    }
}

bool isError(int code) {
    return code == PLN_ERR_ARG || code == PLN_ERR_FORMAT || code == PLN_ERR_NOMEM;
}

// The progress bar: redrawn in place on a terminal, a line per change otherwise.
struct Bar {
    bool tty = false, quiet = false, drawn = false;
    int lastProgress = -1, lastCode = -1;
    void show(int frame, int progress, int code, int side) {
        if (quiet) return;
        if (!tty && progress == lastProgress && code == lastCode) return;
        lastProgress = progress;
        lastCode = code;
        const int p = std::max(0, std::min(100, progress));
        char bar[41];
        for (int i = 0; i < 40; ++i) bar[i] = i < p * 40 / 100 ? '#' : '.';
        bar[40] = 0;
        std::fprintf(stderr, "%s[%s] %3d%%  frame %4d  side %2d  %s%s", tty ? "\r" : "", bar, p,
                     frame, side, code ? codeText(code) : "", tty ? "\033[K" : "\n");
        drawn = true;
    }
    void end() {
        if (tty && drawn) std::fprintf(stderr, "\n");
        drawn = false;
    }
};

// The nine outputs of one PLN_Process call.
struct Outputs {
    PlaneImage* thumbnail = nullptr;
    int32_t rect[4] = {0, 0, 0, 0};
    int32_t position[2] = {0, 0};
    int32_t target[2] = {0, 0};
    int32_t quad[8] = {0};
    int64_t captureNow = 0;
    PlaneImage* result = nullptr;
    int32_t side = -1;
    int32_t progress = 0;
};

int process(void** h, PlaneImage* full, PlaneImage* preview, uint32_t command, Outputs* o) {
    return PLN_Process(h, full, preview, command, &o->thumbnail, o->rect, o->position, o->target,
                       o->quad, &o->captureNow, &o->result, &o->side, &o->progress);
}

// One frame pair of the sweep: its time and the two images in RGB.
struct FramePair {
    int64_t t = 0;
    RgbImage full, preview;
};

class FrameFeed {
public:
    virtual ~FrameFeed() = default;
    virtual int count() const = 0;
    virtual bool get(int k, FramePair* out, std::string* err) = 0;
};

class RenderFeed : public FrameFeed {
public:
    RenderFeed(const Source& s, const Options& o) : src_(s), o_(o) {
        const double dur = pathDuration(o.path);
        n_ = static_cast<int>(std::floor(dur * 1e9 / kFrameNs)) + 1;
        threads_ = static_cast<int>(
            std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    }
    int count() const override { return n_; }
    bool get(int k, FramePair* out, std::string*) override {
        out->t = kStartNs + k * kFrameNs;
        Pose p;
        pathPose(o_.path, double(k) * kFrameNs * 1e-9, &p);
        double m[9];
        poseMatrix(p, m);
        Camera full{o_.frameW, o_.frameH, o_.fov, 0};
        Camera prev{o_.previewW, o_.previewH, o_.fov, cameraFovV(full)};
        renderView(src_, full, m, &out->full, threads_);
        renderView(src_, prev, m, &out->preview, threads_);
        return true;
    }

private:
    Source src_;
    Options o_;
    int n_ = 0, threads_ = 1;
};

class ReplayFeed : public FrameFeed {
public:
    ReplayFeed(std::string dir, std::vector<FrameEntry> e, const Options& o)
        : dir_(std::move(dir)), entries_(std::move(e)), o_(o) {}
    int count() const override { return static_cast<int>(entries_.size()); }
    bool get(int k, FramePair* out, std::string* err) override {
        out->t = entries_[k].t;
        if (!readImage(dir_ + "/" + entries_[k].file, &out->full, err)) return false;
        resizeRgb(out->full, o_.previewW, o_.previewH, &out->preview);
        return true;
    }

private:
    std::string dir_;
    std::vector<FrameEntry> entries_;
    Options o_;
};

std::vector<GyroSample> pathGyro(const PathParams& p, int64_t endNs) {
    std::vector<GyroSample> out;
    for (int64_t t = 0; t <= endNs; t += kGyroNs) {
        Pose pose;
        pathPose(p, t * 1e-9, &pose);
        double w[3];
        poseBodyRates(pose, w);
        GyroSample g;
        g.t = kStartNs + t;
        gyroFromBody(w, g.rate);
        out.push_back(g);
    }
    return out;
}

bool writeTruth(const Source& s, const Options& o, std::string* err) {
    // Yaw range seen by the sweep's frames: the path's yaw span plus half a frame each side.
    double lo = 1e9, hi = -1e9;
    const double dur = pathDuration(o.path);
    for (double t = 0; t <= dur + 1e-9; t += 0.01) {
        Pose p;
        pathPose(o.path, t, &p);
        lo = std::min(lo, p.yaw);
        hi = std::max(hi, p.yaw);
    }
    Camera full{o.frameW, o.frameH, o.fov, 0};
    const bool turned = o.path.axis == 1;
    const double f = turned ? cameraFy(full) : cameraFx(full);
    const int across = turned ? o.frameW : o.frameH;
    const int along = turned ? o.frameH : o.frameW;
    const double half = along * 0.5 / f;
    RgbImage cyl;
    renderCylinder(s, lo - half, hi + half, f, across, &cyl, 4);
    const std::string& t = o.truth;
    if (t.size() > 4 && t.compare(t.size() - 4, 4, ".png") == 0)
        return writePng(t, cyl, nullptr, err);
    return writeJpeg(t, cyl, 92, err);
}

bool makeDir(const std::string& d) { return mkdir(d.c_str(), 0777) == 0 || errno == EEXIST; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int rc = parseArgs(argc, argv, &o)) return rc;
    std::string err;

    // The frames and the gyroscope samples.
    RgbImage photo;
    Source src;
    std::unique_ptr<FrameFeed> frames;
    std::vector<GyroSample> gyro;
    if (!o.replay.empty()) {
        std::vector<FrameEntry> entries;
        if (!readFrameIndex(o.replay + "/frames.txt", &entries, &err) ||
            !readGyroFile(o.replay + "/gyro.txt", &gyro, &err)) {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            return 2;
        }
        RgbImage first;
        if (!readImage(o.replay + "/" + entries[0].file, &first, &err)) {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            return 2;
        }
        o.frameW = first.width;
        o.frameH = first.height;
        frames.reset(new ReplayFeed(o.replay, std::move(entries), o));
    } else {
        if (!readImage(o.input, &photo, &err)) {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            return 2;
        }
        src.image = &photo;
        src.projection = o.projection;
        frames.reset(new RenderFeed(src, o));
        gyro = pathGyro(o.path, int64_t(frames->count()) * kFrameNs);
        if (!o.truth.empty()) {
            if (!writeTruth(src, o, &err)) {
                std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
                return 2;
            }
            std::printf("ground truth: %s\n", o.truth.c_str());
        }
    }
    if ((o.frameW & 1) || (o.frameH & 1) || (o.previewW & 1) || (o.previewH & 1)) {
        std::fprintf(stderr, "pln_sweep: frame and preview sizes must be even\n");
        return 2;
    }
    if (!o.record.empty() && !makeDir(o.record)) {
        std::fprintf(stderr, "pln_sweep: cannot make %s\n", o.record.c_str());
        return 2;
    }

    // The parameter block, as a camera application fills it.
    const int orientation = o.path.axis == 1 ? 90 : 0;
    Camera full{o.frameW, o.frameH, o.fov, 0};
    PlnInitParam ip;
    std::memset(&ip, 0, sizeof ip);
    std::unique_ptr<uint8_t[]> work;
    if (o.workMb > 0) {
        work.reset(new (std::nothrow) uint8_t[size_t(o.workMb) << 20]);
        if (!work) {
            std::fprintf(stderr, "pln_sweep: no memory for a %d MiB working block\n", o.workMb);
            return 2;
        }
        ip.workBuffer = work.get();
        ip.workSize = o.workMb << 20;
    }
    ip.mode = o.mode;
    ip.fovH = static_cast<float>(o.fov);
    ip.fovV = static_cast<float>(cameraFovV(full));
    ip.frameFormat = o.frameFormat;
    ip.frameWidth = o.frameW;
    ip.frameHeight = o.frameH;
    ip.previewFormat = o.previewFormat;
    ip.previewWidth = o.previewW;
    ip.previewHeight = o.previewH;
    ip.resultLength = o.path.axis == 1 ? PLN_CalcResultLength(o.frameW, o.frameH, 1, 0, orientation,
                                                              ip.fovV, float(o.path.sweepDeg))
                                       : PLN_CalcResultLength(o.frameW, o.frameH, 0, 0, orientation,
                                                              ip.fovH, float(o.path.sweepDeg));
    ip.barHeight = o.barHeight;
    ip.insetRatio = 0.1f;
    ip.orientation = orientation;

    PlnVersion ver;
    if (PLN_GetVersionInfo(&ver) == 0) std::printf("library: %s\n", ver.versionText);
    void* h = nullptr;
    int rc = PLN_Init(&ip, &h);
    if (rc != 0) {
        std::fprintf(stderr, "pln_sweep: PLN_Init returned %d (%s)\n", rc, codeText(rc));
        return 1;
    }
    std::printf("sweep: %d frames, %zu gyroscope samples, result length %d\n", frames->count(),
                gyro.size(), ip.resultLength);

    // Gyroscope samples come from their own thread, each before the frame that follows it.
    std::vector<GyroSample> recorded = gyro;
    SensorFeed feed(std::move(gyro), [&h](const GyroSample& g) {
        PLN_PushSensorDataIn(&h, g.rate, g.t, PLN_SENSOR_GYROSCOPE);
    });

    Bar bar;
    bar.tty = isatty(2) != 0;
    bar.quiet = o.quiet;
    Outputs out;
    RgbImage thumb;
    std::vector<uint8_t> thumbAlpha;
    bool haveThumb = false;
    int frameError = 0, errorFrame = -1, pastEnd = 0, processed = 0, captured = 0;
    std::vector<FrameEntry> index;
    FramePair fp;
    Frame fullFrame, previewFrame;
    bool calling = true;  // false after the library refused a frame
    for (int k = 0; k < frames->count(); ++k) {
        if (!frames->get(k, &fp, &err)) {
            bar.end();
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            frameError = -1;
            break;
        }
        if (fp.full.width != o.frameW || fp.full.height != o.frameH) {
            bar.end();
            std::fprintf(stderr, "pln_sweep: frame %d is %dx%d, not %dx%d\n", k, fp.full.width,
                         fp.full.height, o.frameW, o.frameH);
            frameError = -1;
            break;
        }
        if (!o.record.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%05d.png", k);
            if (!writePng(o.record + "/" + name, fp.full, nullptr, &err)) {
                std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
                return 2;
            }
            index.push_back({fp.t, name});
            if (!calling) continue;  // the recording goes on to the end of the path
        }
        rgbToFrame(fp.full, o.frameFormat, &fullFrame);
        rgbToFrame(fp.preview, o.previewFormat, &previewFrame);
        PlaneImage fi = fullFrame.image(), pi = previewFrame.image();
        feed.advanceTo(fp.t);
        // The capture mode: previews alone; the full frame only when the
        // library asks for it, from the application's capture callback.
        const bool captureMode = o.mode == PLN_MODE_CAPTURE;
        rc = process(&h, captureMode ? nullptr : &fi, &pi, PLN_CMD_FRAME, &out);
        ++processed;
        if (captureMode && out.captureNow == 1 && !isError(rc)) {
            const int crc = PLN_Capture(&h, &fi);
            if (crc == 0) {
                ++captured;
            } else {
                bar.end();
                std::fprintf(stderr, "pln_sweep: PLN_Capture on frame %d returned %d (%s)\n", k,
                             crc, codeText(crc));
            }
        }
        if (out.thumbnail && imageToRgb(*out.thumbnail, &thumb, &thumbAlpha)) haveThumb = true;
        bar.show(k, out.progress, rc, out.side);
        if (isError(rc)) {
            frameError = rc;
            errorFrame = k;
            calling = false;
        }
        pastEnd = rc == PLN_HINT_PAST_END ? pastEnd + 1 : 0;
        if (out.progress >= 100 || pastEnd >= 15) calling = false;
        if (!calling && o.record.empty()) break;
    }
    bar.end();
    feed.advanceTo(INT64_MAX);
    feed.finish();
    if (!o.record.empty()) {
        if (!writeFrameIndex(o.record + "/frames.txt", index, &err) ||
            !writeGyroFile(o.record + "/gyro.txt", recorded, &err)) {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            return 2;
        }
        std::printf("recorded capture: %s (%zu frames)\n", o.record.c_str(), index.size());
    }

    // Stop the input, then finish: the finish's code tells whether a panorama was made.
    const int stopRc = process(&h, nullptr, nullptr, PLN_CMD_STOP, &out);
    const int finishRc = process(&h, nullptr, nullptr, PLN_CMD_FINISH, &out);
    if (out.thumbnail && imageToRgb(*out.thumbnail, &thumb, &thumbAlpha)) haveThumb = true;
    RgbImage pano;
    const bool havePano = out.result && !isError(finishRc) && imageToRgb(*out.result, &pano);
    const int uninitRc = PLN_Uninit(&h);

    std::printf("frames processed: %d of %d\n", processed, frames->count());
    if (o.mode == PLN_MODE_CAPTURE) std::printf("frames captured: %d\n", captured);
    if (frameError > 0)
        std::printf("PLN_Process on frame %d returned %d (%s)\n", errorFrame, frameError,
                    codeText(frameError));
    std::printf("stop command returned %d (%s)\n", stopRc, codeText(stopRc));
    std::printf("finish command returned %d (%s)\n", finishRc, codeText(finishRc));
    if (uninitRc != 0) std::printf("PLN_Uninit returned %d (%s)\n", uninitRc, codeText(uninitRc));

    int exitCode = 0;
    if (haveThumb) {
        if (writePng(o.thumbnail, thumb, &thumbAlpha, &err)) {
            std::printf("thumbnail: %s\n", o.thumbnail.c_str());
        } else {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            exitCode = 1;
        }
    } else {
        std::printf("thumbnail: none given by the library, none written\n");
    }
    if (havePano) {
        if (!writeJpeg(o.output, pano, 92, &err)) {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            return 1;
        }
        std::printf("panorama: %s (%dx%d)\n", o.output.c_str(), pano.width, pano.height);
        return exitCode;
    }
    std::fprintf(stderr, "pln_sweep: no panorama written: the finish returned %d (%s)%s\n",
                 finishRc, codeText(finishRc), out.result ? "" : " and gave no result image");
    if (frameError == PLN_ERR_ARG && errorFrame == 0)
        std::fprintf(stderr,
                     "pln_sweep: the library refused the first preview frame with code 2; a "
                     "library whose preview step and stitch engine are not built yet answers "
                     "every PLN_Process call this way\n");
    return 1;
}
