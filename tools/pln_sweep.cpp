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

#include "sweep/drive.h"
#include "sweep/image_io.h"
#include "sweep/replay.h"
#include "sweep/sweep_render.h"
#include "vantor_pallanor.h"

namespace {

using namespace sweep;

// Turns the command line into settings, obtains frame pairs and gyroscope samples, runs them
// through the library and writes the thumbnail and panorama it gives back. The pairs come from a
// FrameFeed, which either renders them from a photograph or reads them from a recording, so the
// rest of main handles both alike. driveSweep pulls each pair through the source callback, which
// may also record it, and reports back through the hooks. The order matters: replay sizes must be
// in the options before the feed and the library are set up, and the images must be copied out
// before PLN_Uninit.
struct Options {
    std::string input, replay, output, thumbnail, truth, record;
    bool raw = !imageFilesBuilt();        // panorama and thumbnail as raw planes
    bool recordPpm = !imageFilesBuilt();  // recorded frames and previews as PPM
    Projection projection = Projection::Equirect;
    PathParams path;
    double fov = 64.0;
    uint32_t frameFormat = PLN_FMT_NV12, previewFormat = PLN_FMT_NV12;
    int previewW = 1280, previewH = 720, frameW = 1920, frameH = 1080;
    int mode = -1;  // none given: the side the rendered path turns to
    int workMb = 256;
    int barHeight = 144;
    bool quiet = false;
};

void usage(std::FILE* f) {
    std::fprintf(
        f,
        "usage: pln_sweep [options] PHOTO          render a hand-held sweep from a wide photograph\n"
        "       pln_sweep [options] --replay DIR   replay a recorded capture\n"
        "  -o, --output FILE      panorama (JPEG), default panorama.jpg (panorama.raw with --raw)\n"
        "  --thumbnail FILE       progress thumbnail (PNG), default thumbnail.png beside the output\n"
        "                         (thumbnail.raw with --raw)\n"
        "  --raw                  write the panorama and the thumbnail as the library gives them:\n"
        "                         their planes' bytes, row after row, no encoder\n"
        "  --truth FILE           also write the rendered ground-truth cylinder (JPEG; PNG for .png)\n"
        "  --record DIR           also write the sweep as a recorded capture\n"
        "  --record-format F      png (default): frames as PNG; ppm: frames and previews as PPM\n"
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
        "  --mode N               capture mode 0 (both sides), 1, 2 or 4; default the side\n"
        "                         the rendered path turns to (1 right along x, 2 left); 4: frames\n"
        "                         through PLN_Capture when the library asks for one\n"
        "  --bar-height N         progress-bar height, default 144\n"
        "  --work-mb N            working block in MiB, default 256 (0: no block, memory from\n"
        "                         the library's heap, planned as for 256 MiB)\n"
        "  -q, --quiet            no progress bar\n");
}

// Each side must lie in 1 to 16384. The numbers are stored before the range test, so a refused
// size still changes the options; parseArgs then ends the run.
bool parseSize(const char* s, int* w, int* h) {
    return std::sscanf(s, "%dx%d", w, h) == 2 && *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384;
}

// Returns 0 to go on or 2 for a bad command line; help exits at once with 0. Values are stored
// even when their check fails, so the options are fit for use only after a return of 0. When an
// option is repeated, the last one counts.
int parseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it, so "--start-yaw -90"
        // reads -90 as the value and not as an option.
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
        } else if (a == "--raw") {
            o->raw = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // From here on an option consumes a value. A new flag without one has to be matched
            // above, or it would swallow the argument after it.
            if (!val(&v)) {
                std::fprintf(stderr, "pln_sweep: %s needs a value\n", a.c_str());
                return 2;
            }
            char* end = nullptr;
            const double num = std::strtod(v, &end);
            // The whole text must be one finite number: "30" passes, while "30x", "inf" and an
            // empty value do not.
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
            else if (a == "--record-format") {
                ok = !std::strcmp(v, "png") || !std::strcmp(v, "ppm");
                o->recordPpm = !std::strcmp(v, "ppm");
            } else if (a == "--projection") {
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
                // Base 16 takes the format with or without its prefix, so 0x801 and 801 mean the
                // same. The call also resets end, which the next line checks for leftover
                // characters.
                const unsigned long f = std::strtoul(v, &end, 16);
                ok = end && *end == 0 && formatSupported(static_cast<uint32_t>(f));
                (a == "--frame-format" ? o->frameFormat
                                       : o->previewFormat) = static_cast<uint32_t>(f);
            } else if (a == "--preview")
                ok = parseSize(v, &o->previewW, &o->previewH);
            else if (a == "--frame")
                ok = parseSize(v, &o->frameW, &o->frameH);
            else if (a == "--mode") {
                // The comparison comes before the rounding, so 1.5 is refused here and not rounded
                // to 2.
                ok = isNum && (num == 0 || num == 1 || num == 2 || num == 4);
                o->mode = static_cast<int>(std::lround(num));
            } else if (a == "--bar-height") {
                ok = isNum && num >= 1 && num <= 4096;
                o->barHeight = static_cast<int>(std::lround(num));
            } else if (a == "--work-mb") {
                // The upper limit keeps the byte count within a signed 32-bit int when main shifts
                // it by 20: 2000 MiB is 2097152000 bytes, below 2147483647. A fraction under one
                // half rounds to 0 and so selects the library's heap.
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
    // The two are equal when both are missing or both are given, so exactly one source of frames
    // gets past this test.
    if (o->input.empty() == o->replay.empty()) {
        usage(stderr);
        return 2;
    }
    // The one-side layout whose guide follows the rendered turn: a right turn
    // along x (or a left one along y) sweeps to side 1.
    if (o->mode < 0)
        o->mode = (o->path.direction > 0) == (o->path.axis == 0) ? PLN_MODE_SIDE_1
                                                                 : PLN_MODE_SIDE_2;
    if (o->output.empty()) o->output = o->raw ? "panorama.raw" : "panorama.jpg";
    if (o->thumbnail.empty()) {
        // The name keeps the output's directory, slash included: out/pano.jpg gives
        // out/thumbnail.png. Without a slash the thumbnail goes to the current directory.
        const size_t slash = o->output.rfind('/');
        o->thumbnail = (slash == std::string::npos ? std::string()
                                                   : o->output.substr(0, slash + 1)) +
                       (o->raw ? "thumbnail.raw" : "thumbnail.png");
    }
    // In such a build raw and recordPpm start out true and no option clears raw, so what is caught
    // here is --truth or a --record-format of png.
    if (!imageFilesBuilt() && (!o->raw || !o->recordPpm || !o->truth.empty())) {
        std::fprintf(stderr,
                     "pln_sweep: this build has no JPEG or PNG: it reads PPM and writes raw "
                     "images (--raw) and PPM recordings (--record-format ppm) only\n");
        return 2;
    }
    return 0;
}

// The progress bar: redrawn in place on a terminal, a line per change otherwise.
struct Bar {
    bool tty = false, quiet = false, drawn = false;
    int lastProgress = -1, lastCode = -1;
    // Off a terminal a line appears only when the progress or the code changes; a new frame number
    // or side alone prints nothing. On a terminal each call redraws.
    void show(int frame, int progress, int code, int side) {
        if (quiet) return;
        if (!tty && progress == lastProgress && code == lastCode) return;
        lastProgress = progress;
        lastCode = code;
        // The clamp affects only what is drawn, while the comparison above uses the raw progress.
        // At 37 percent, 37 * 40 / 100 gives 14 filled cells of 40.
        const int p = std::max(0, std::min(100, progress));
        char bar[41];
        for (int i = 0; i < 40; ++i) bar[i] = i < p * 40 / 100 ? '#' : '.';
        bar[40] = 0;
        // On a terminal the carriage return goes back to the start of the line, and the closing
        // escape sequence erases what a longer earlier line left behind.
        std::fprintf(stderr, "%s[%s] %3d%%  frame %4d  side %2d  %s%s", tty ? "\r" : "", bar, p,
                     frame, side, code ? codeText(code) : "", tty ? "\033[K" : "\n");
        drawn = true;
    }
    // Moves off the redrawn line so that the next message starts on its own. Clearing drawn makes
    // a second call harmless, and a later show simply starts a new bar.
    void end() {
        if (tty && drawn) std::fprintf(stderr, "\n");
        drawn = false;
    }
};

// One frame pair of the sweep: its time and the two images in RGB.
struct FramePair {
    int64_t t = 0;
    RgbImage full, preview;
};

// Gives frame pairs by index, with k from 0 up to but not including count(). A get that returns
// false has put the reason in err. The caller may pass the same FramePair again, so an
// implementation has to replace its time and both images.
class FrameFeed {
public:
    virtual ~FrameFeed() = default;
    virtual int count() const = 0;
    virtual bool get(int k, FramePair* out, std::string* err) = 0;
};

// The setup of a rendered sweep from the options.
SweepSetup setupOf(const Options& o) {
    // Rendering, the ground truth and the library's parameters all go through here, which keeps
    // their sizes and formats in agreement. For a replay, call it only after main has put the
    // recorded sizes into the options.
    SweepSetup s;
    s.path = o.path;
    s.fov = o.fov;
    s.frameW = o.frameW;
    s.frameH = o.frameH;
    s.previewW = o.previewW;
    s.previewH = o.previewH;
    s.frameFormat = o.frameFormat;
    s.previewFormat = o.previewFormat;
    s.mode = o.mode;
    s.barHeight = o.barHeight;
    return s;
}

// Renders a pair when it is asked for, so the sweep is never held in memory as a whole. The copied
// Source still points at the caller's photograph, which must therefore outlive the feed; main
// declares the photograph first for that reason to hold.
class RenderFeed : public FrameFeed {
public:
    RenderFeed(const Source& s, const Options& o) : src_(s), setup_(setupOf(o)) {
        n_ = pathFrameCount(o.path);
        // hardware_concurrency may return 0 when the count is unknown, so the result is held
        // between 1 and 4.
        threads_ = static_cast<int>(
            std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    }
    int count() const override { return n_; }
    bool get(int k, FramePair* out, std::string*) override {
        out->t = frameTime(k);
        renderPathFrame(src_, setup_, k, threads_, &out->full, &out->preview);
        return true;
    }

private:
    Source src_;
    SweepSetup setup_;
    int n_ = 0, threads_ = 1;
};

// Reads a pair from disk at each get. It keeps its own copy of the options, so a preview size
// changed after construction would not reach it.
class ReplayFeed : public FrameFeed {
public:
    ReplayFeed(std::string dir, std::vector<FrameEntry> e, const Options& o)
        : dir_(std::move(dir)), entries_(std::move(e)), o_(o) {}
    int count() const override { return static_cast<int>(entries_.size()); }
    bool get(int k, FramePair* out, std::string* err) override {
        const FrameEntry& e = entries_[k];
        out->t = e.t;
        if (!readImage(dir_ + "/" + e.file, &out->full, err)) return false;
        // Recordings made as PNG list no preview; one is scaled from the full frame to the size in
        // the options.
        if (e.preview.empty()) {
            resizeRgb(out->full, o_.previewW, o_.previewH, &out->preview);
            return true;
        }
        if (!readImage(dir_ + "/" + e.preview, &out->preview, err)) return false;
        // The library is initialised for a single preview size, so a recorded preview of another
        // size ends the feed with an error instead of being scaled.
        if (out->preview.width != o_.previewW || out->preview.height != o_.previewH) {
            *err = e.preview + " is " + std::to_string(out->preview.width) + "x" +
                   std::to_string(out->preview.height) + ", not the first preview's " +
                   std::to_string(o_.previewW) + "x" + std::to_string(o_.previewH);
            return false;
        }
        return true;
    }

private:
    std::string dir_;
    std::vector<FrameEntry> entries_;
    Options o_;
};

// The ending is matched in lower case and needs a name before it; any other name gets a JPEG.
bool writeTruth(const Source& s, const Options& o, std::string* err) {
    RgbImage cyl;
    renderTruth(s, setupOf(o), &cyl, 4);
    const std::string& t = o.truth;
    if (t.size() > 4 && t.compare(t.size() - 4, 4, ".png") == 0)
        return writePng(t, cyl, nullptr, err);
    return writeJpeg(t, cyl, 92, err);
}

// Turns an RGB image and its alpha bytes left to right, in place.
void mirrorLeftRight(RgbImage* img, std::vector<uint8_t>* alpha) {
    const int w = img->width;
    // The alpha is turned only if it holds exactly one byte per pixel. An empty or differently
    // sized vector is left alone, which also keeps the index below in range.
    const bool withAlpha = alpha->size() == size_t(w) * size_t(img->height);
    for (int y = 0; y < img->height; ++y) {
        uint8_t* row = img->px.data() + size_t(y) * w * 3;
        // The two columns move towards each other and stop when they meet: a width of 5 swaps 0
        // with 4 and 1 with 3, and column 2 stays.
        for (int a = 0, b = w - 1; a < b; ++a, --b) {
            for (int c = 0; c < 3; ++c) std::swap(row[a * 3 + c], row[b * 3 + c]);
            if (withAlpha) std::swap((*alpha)[size_t(y) * w + a], (*alpha)[size_t(y) * w + b]);
        }
    }
}

// An existing directory counts as success, so a recording can go into it again. Only the last part
// of the path is created; its parents must exist.
bool makeDir(const std::string& d) { return mkdir(d.c_str(), 0777) == 0 || errno == EEXIST; }

}  // namespace

// Exits with 2 for bad arguments, unusable input, lack of memory for the block or a failed
// recording, and with 1 when PLN_Init fails, no panorama results or an output image cannot be
// written.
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
        // The recording overrides --frame here. The first frame sets the size, and the source
        // callback holds each later frame to it.
        o.frameW = first.width;
        o.frameH = first.height;
        // Recorded previews give the preview size.
        if (!entries[0].preview.empty()) {
            if (!readImage(o.replay + "/" + entries[0].preview, &first, &err)) {
                std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
                return 2;
            }
            o.previewW = first.width;
            o.previewH = first.height;
        }
        // This must follow the size changes above, because the feed copies the options.
        frames.reset(new ReplayFeed(o.replay, std::move(entries), o));
    } else {
        if (!readImage(o.input, &photo, &err)) {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            return 2;
        }
        src.image = &photo;
        src.projection = o.projection;
        frames.reset(new RenderFeed(src, o));
        // The samples span the whole path, one kFrameNs for each frame. The count is widened first
        // so that the product is computed in 64 bits.
        gyro = pathGyro(o.path, int64_t(frames->count()) * kFrameNs);
        if (!o.truth.empty()) {
            if (!writeTruth(src, o, &err)) {
                std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
                return 2;
            }
            std::printf("ground truth: %s\n", o.truth.c_str());
        }
    }
    // Formats such as NV12 share one chroma pair among two by two pixels, which an odd width or
    // height would not divide evenly. Replayed sizes are tested here too, since they are known by
    // now.
    if ((o.frameW & 1) || (o.frameH & 1) || (o.previewW & 1) || (o.previewH & 1)) {
        std::fprintf(stderr, "pln_sweep: frame and preview sizes must be even\n");
        return 2;
    }
    if (!o.record.empty() && !makeDir(o.record)) {
        std::fprintf(stderr, "pln_sweep: cannot make %s\n", o.record.c_str());
        return 2;
    }

    // The parameter block, as a camera application fills it.
    std::unique_ptr<uint8_t[]> work;
    if (o.workMb > 0) {
        // The shift turns MiB into bytes, 256 becoming 268435456. With nothrow a failed allocation
        // gives null and reaches the message below. The block is freed when main returns, which is
        // after PLN_Uninit on the paths that call it.
        work.reset(new (std::nothrow) uint8_t[size_t(o.workMb) << 20]);
        if (!work) {
            std::fprintf(stderr, "pln_sweep: no memory for a %d MiB working block\n", o.workMb);
            return 2;
        }
    }
    PlnInitParam ip;
    // Without a block the heap serves, and the size still plans the frames.
    setupInitParams(setupOf(o), work.get(), (o.workMb > 0 ? o.workMb : 256) << 20, &ip);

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

    Bar bar;
    // Descriptor 2 is standard error, where the bar is drawn, so redirecting standard output does
    // not change its style.
    bar.tty = isatty(2) != 0;
    bar.quiet = o.quiet;
    RgbImage thumb;
    std::vector<uint8_t> thumbAlpha, thumbRaw;
    bool haveThumb = false, recordFailed = false;
    std::vector<FrameEntry> index;
    FramePair fp;
    // These live outside the callback because the DriveFrame receives pointers to them. They stay
    // valid after the callback returns, but the next call overwrites them.
    Frame fullFrame, previewFrame;
    // Fetches a pair, checks its size, records it if asked and only then converts it to the
    // library's formats, so a recording holds the RGB images from before that conversion.
    const FrameSource source = [&](int k, DriveFrame* f, std::string* e) {
        if (!frames->get(k, &fp, e)) return false;
        if (fp.full.width != o.frameW || fp.full.height != o.frameH) {
            *e = "frame " + std::to_string(k) + " is " + std::to_string(fp.full.width) + "x" +
                 std::to_string(fp.full.height) + ", not " + std::to_string(o.frameW) + "x" +
                 std::to_string(o.frameH);
            return false;
        }
        if (!o.record.empty()) {
            // The recording goes on to the end of the path.
            char name[32], preview[32];
            // Zero padding keeps the names in frame order when sorted: frame 12 becomes
            // frame_00012.png.
            std::snprintf(name, sizeof name, "frame_%05d.%s", k, o.recordPpm ? "ppm" : "png");
            std::snprintf(preview, sizeof preview, "preview_%05d.ppm", k);
            const bool written = o.recordPpm ? writePpm(o.record + "/" + name, fp.full, e) &&
                                                   writePpm(o.record + "/" + preview, fp.preview, e)
                                             : writePng(o.record + "/" + name, fp.full, nullptr, e);
            if (!written) {
                // This flag tells a failed write from a failed read. A failed recording ends the
                // run with 2, whereas after a failed read main still writes what the library has
                // produced.
                recordFailed = true;
                return false;
            }
            // A frame is listed only once its files are written. The empty preview name of a PNG
            // recording is what makes ReplayFeed scale one later.
            index.push_back({fp.t, name, o.recordPpm ? preview : ""});
        }
        rgbToFrame(fp.full, o.frameFormat, &fullFrame);
        rgbToFrame(fp.preview, o.previewFormat, &previewFrame);
        f->t = fp.t;
        f->full = &fullFrame;
        f->preview = &previewFrame;
        return true;
    };
    DriveHooks hooks;
    hooks.drainSource = !o.record.empty();
    hooks.captureMode = o.mode == PLN_MODE_CAPTURE;
    hooks.captureFailed = [&](int k, int crc) {
        // Without this the message would continue on the bar's own line.
        bar.end();
        std::fprintf(stderr, "pln_sweep: PLN_Capture on frame %d returned %d (%s)\n", k, crc,
                     codeText(crc));
    };
    // Copies the thumbnail into main's own buffers whenever one is offered. haveThumb is never
    // cleared, so a call without a thumbnail keeps the earlier one.
    hooks.after = [&](int k, int code, const Outputs& out) {
        if (out.thumbnail && (o.raw ? packPlanes(*out.thumbnail, &thumbRaw)
                                    : imageToRgb(*out.thumbnail, &thumb, &thumbAlpha)))
            haveThumb = true;
        // The display outputs come mirrored left to right. The library's thumbnail is
        // not recomposed on every call, so it is never adjusted in place: the copy is
        // mirrored when written.
        Outputs shown = out;
        // This comes before the bar is drawn, so the side printed is the one after mirroring.
        PLN_AdjustUI(&h, PLN_ADJUST_MIRROR_H, nullptr, shown.rect, shown.position, shown.target,
                     shown.quad, &shown.side);
        bar.show(k, shown.progress, code, shown.side);
    };
    // The copy has to be made before gyro is moved into driveSweep, as the recording is written
    // after the sweep.
    const std::vector<GyroSample> recorded = gyro;
    DriveResult run;
    driveSweep(&h, frames->count(), source, std::move(gyro), hooks, &run);
    bar.end();
    // A failed source is reported but does not end the run here; the results are still collected
    // below, and the exit code depends on them.
    if (run.sourceFailed) std::fprintf(stderr, "pln_sweep: %s\n", run.err.c_str());
    if (recordFailed) {
        PLN_Uninit(&h);
        return 2;
    }
    if (!o.record.empty()) {
        if (!writeFrameIndex(o.record + "/frames.txt", index, &err) ||
            !writeGyroFile(o.record + "/gyro.txt", recorded, &err)) {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            PLN_Uninit(&h);
            return 2;
        }
        std::printf("recorded capture: %s (%zu frames)\n", o.record.c_str(), index.size());
    }

    const Outputs& out = run.out;
    const int finishRc = run.finishRc;
    // The final outputs may carry a newer thumbnail than the last hook call did; if so, it
    // replaces that copy.
    if (out.thumbnail && (o.raw ? packPlanes(*out.thumbnail, &thumbRaw)
                                : imageToRgb(*out.thumbnail, &thumb, &thumbAlpha)))
        haveThumb = true;
    RgbImage pano;
    std::vector<uint8_t> panoRaw;
    // Three things are needed: a result image, a finish code that isErrorCode does not count as an
    // error, and a successful copy. A nonzero code that is no error therefore still gives a
    // panorama.
    const bool havePano = out.result && !isErrorCode(finishRc) &&
                          (o.raw ? packPlanes(*out.result, &panoRaw)
                                 : imageToRgb(*out.result, &pano));
    // With raw output pano has no pixels; it carries only the width and height for the closing
    // message.
    if (havePano && o.raw) {
        pano.width = out.result->width;
        pano.height = out.result->height;
    }
    // Read while the library is still up. After PLN_Uninit the result pointer is only compared
    // with null, and its contents are not touched again.
    const uint32_t panoFormat = havePano ? out.result->format : 0;
    const int uninitRc = PLN_Uninit(&h);

    std::printf("frames processed: %d of %d\n", run.processed, frames->count());
    if (o.mode == PLN_MODE_CAPTURE) std::printf("frames captured: %d\n", run.captured);
    if (run.frameError > 0)
        std::printf("PLN_Process on frame %d returned %d (%s)\n", run.errorFrame, run.frameError,
                    codeText(run.frameError));
    std::printf("stop command returned %d (%s)\n", run.stopRc, codeText(run.stopRc));
    std::printf("finish command returned %d (%s) in %.3f s\n", finishRc, codeText(finishRc),
                run.finishSeconds);
    if (uninitRc != 0) std::printf("PLN_Uninit returned %d (%s)\n", uninitRc, codeText(uninitRc));

    int exitCode = 0;
    if (haveThumb) {
        // Raw, the thumbnail stays as the library gave it (mirrored, its mask after the planes).
        if (!o.raw) mirrorLeftRight(&thumb, &thumbAlpha);
        if (o.raw ? writeRaw(o.thumbnail, thumbRaw, &err)
                  : writePng(o.thumbnail, thumb, &thumbAlpha, &err)) {
            std::printf("thumbnail: %s\n", o.thumbnail.c_str());
        } else {
            // A thumbnail that cannot be written sets the exit code but does not stop the panorama
            // from being written.
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            exitCode = 1;
        }
    } else {
        std::printf("thumbnail: none given by the library, none written\n");
    }
    if (havePano) {
        if (!(o.raw ? writeRaw(o.output, panoRaw, &err) : writeJpeg(o.output, pano, 92, &err))) {
            std::fprintf(stderr, "pln_sweep: %s\n", err.c_str());
            return 1;
        }
        if (o.raw)
            std::printf("panorama: %s (%dx%d, raw, format 0x%x)\n", o.output.c_str(), pano.width,
                        pano.height, unsigned(panoFormat));
        else
            std::printf("panorama: %s (%dx%d)\n", o.output.c_str(), pano.width, pano.height);
        // This is 1 if the thumbnail failed above, even though the panorama is on disk.
        return exitCode;
    }
    std::fprintf(stderr, "pln_sweep: no panorama written: the finish returned %d (%s)%s\n",
                 finishRc, codeText(finishRc), out.result ? "" : " and gave no result image");
    if (run.frameError == PLN_ERR_ARG && run.errorFrame == 0)
        std::fprintf(stderr,
                     "pln_sweep: the library refused the first preview frame with code 2; a "
                     "library whose preview step and stitch engine are not built yet answers "
                     "every PLN_Process call this way\n");
    return 1;
}
