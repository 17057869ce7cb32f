// A sweep with a face photograph pasted on the world near the camera, across the
// boundary of two kept frames, through the nine exports: the detector finds the face
// in the frames, every seam keeps off it and the panorama shows it whole. The same
// sweep with the seams' face penalty turned off cuts through the face, so the checks
// see the fault.
#include <gtest/gtest.h>

#ifdef PLN_HAVE_SWEEP_RENDER
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drive.h"
#include "engine.h"
#include "image_io.h"
#include "mosaic.h"
#include "pano_metric.h"
#include "sample_world.h"
#include "sweep_drive.h"
#include "stitch/core/sweep.h"
#include "stitch/seam/seam.h"

namespace {

using e2e::Luma;
using e2e::Registration;

// Up to nine sweeps of 1280x720 frames take minutes under ThreadSanitizer, near the
// tests' time-out; the other builds run them (the hook's hand-over from the worker
// passed under it when run by hand).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

std::string dataPath(const char* rel) {
    const char* env = std::getenv("PLN_TEST_DATA");
    return std::string(env && *env ? env : PLN_DEFAULT_TEST_DATA) + "/" + rel;
}

// The head and shoulders cut from the photograph, and the face in it (brows to chin,
// ear to ear), in pixels of the photograph.
constexpr int kCrop[4] = {172, 70, 283, 330};
constexpr int kFace[4] = {178, 80, 277, 192};
// Angular size of the pasted crop: a person at arm's length fills most of the
// frames' height.
constexpr double kPasteW = 0.08 * kDeg * (kCrop[2] - kCrop[0]),
                 kPasteH = kPasteW * (kCrop[3] - kCrop[1]) / (kCrop[2] - kCrop[0]);

struct WorldBox {
    double lon0, lon1, lat0, lat1;  // radians; lat1 the top
};

// The part [p0, p1) of the crop as a box on the world.
WorldBox boxOf(double yaw, const int p[4]) {
    const double cw = kCrop[2] - kCrop[0], ch = kCrop[3] - kCrop[1];
    const double lon0 = yaw - kPasteW / 2, top = kPasteH / 2;
    return {lon0 + (p[0] - kCrop[0]) / cw * kPasteW, lon0 + (p[2] - kCrop[0]) / cw * kPasteW,
            top - (p[3] - kCrop[1]) / ch * kPasteH, top - (p[1] - kCrop[1]) / ch * kPasteH};
}

// The crop pasted on the equirectangular world, centred at yaw on the horizon.
void pasteOnWorld(const sweep::RgbImage& photo, double yaw, sweep::RgbImage* world) {
    const int W = world->width, H = world->height;
    const WorldBox b = boxOf(yaw, kCrop);
    const int x0 = int(std::floor((b.lon0 / (2 * kPi) + 0.5) * W)),
              x1 = int(std::ceil((b.lon1 / (2 * kPi) + 0.5) * W));
    const int y0 = int(std::floor((0.5 - b.lat1 / kPi) * H)),
              y1 = int(std::ceil((0.5 - b.lat0 / kPi) * H));
    const double cw = kCrop[2] - kCrop[0], ch = kCrop[3] - kCrop[1];
    for (int y = std::max(0, y0); y < std::min(H, y1); ++y) {
        const double lat = (0.5 - (y + 0.5) / H) * kPi, v = (b.lat1 - lat) / (b.lat1 - b.lat0);
        if (v < 0 || v >= 1) continue;
        for (int x = x0; x < x1; ++x) {
            const double lon = ((x + 0.5) / W - 0.5) * 2 * kPi;
            const double u = (lon - b.lon0) / (b.lon1 - b.lon0);
            if (u < 0 || u >= 1) continue;
            const double px = kCrop[0] + u * cw - 0.5, py = kCrop[1] + v * ch - 0.5;
            const int ix = std::max(0, int(std::floor(px))), iy = std::max(0, int(std::floor(py)));
            const int jx = std::min(photo.width - 1, ix + 1),
                      jy = std::min(photo.height - 1, iy + 1);
            const double ax = std::max(0.0, px - ix), ay = std::max(0.0, py - iy);
            uint8_t* out = &world->px[(size_t(y) * W + ((x % W) + W) % W) * 3];
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) {
                    return double(photo.px[(size_t(yy) * photo.width + xx) * 3 + c]);
                };
                const double t = at(ix, iy) * (1 - ax) + at(jx, iy) * ax;
                const double d = at(ix, jy) * (1 - ax) + at(jx, jy) * ax;
                out[c] = uint8_t(std::lround(t * (1 - ay) + d * ay));
            }
        }
    }
}

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    long area() const {
        return right > left && bottom > top ? long(right - left) * (bottom - top) : 0;
    }
};
Rect meet(const Rect& a, const Rect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}
Rect moved(const Rect& r, int dx, int dy) {
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}
Rect ofIRect(const IRect& r) { return {r.left, r.top, r.right, r.bottom}; }

// One seam search as the hook saw it, in the panorama image's pixels (the canvas
// moved by the panorama's origin).
struct SeamSeen {
    int newFrame = -1, neighbour = -1;
    bool penalty = false;  // the path was searched with the face penalty
    Rect overlap, frameRect;
    std::vector<Rect> faces[2];             // of the new frame and of its neighbour
    std::vector<std::pair<int, int>> path;  // x, y
};

struct SeamLog {
    std::vector<SeamSeen> seams;
};

void onSeam(const SeamStitchCtx* c, const IRect* o, const IRect* ra, const IRect* rb, void* user) {
    SeamLog* log = static_cast<SeamLog*>(user);
    const IRect& pano = c->swapped ? *rb : *ra;  // the panorama lies at the canvas' origin
    const int ox = -pano.left, oy = -pano.top;
    SeamSeen s;
    s.newFrame = int(c->swapped ? c->frameIdxA : c->frameIdxB);
    s.neighbour = int(c->swapped ? c->frameIdxB : c->frameIdxA);
    s.penalty = c->faceMode != 0;
    s.overlap = moved(ofIRect(*o), ox, oy);
    s.frameRect = moved(ofIRect(c->swapped ? *ra : *rb), ox, oy);
    const FaceList* lists[2] = {c->faceListA, c->faceListB};
    const IRect* at[2] = {ra, rb};
    const int own[2] = {c->swapped ? 0 : 1, c->swapped ? 1 : 0};
    for (int l = 0; l < 2; ++l)
        for (int k = 0; lists[l] && lists[l]->rects && k < lists[l]->count; ++k)
            s.faces[own[l]].push_back(
                moved(ofIRect(lists[l]->rects[k]), at[l]->left + ox, at[l]->top + oy));
    if (c->path && c->path[0] >= 2) {
        const int last = c->path[1];
        for (int e = 2; e < c->path[0]; ++e) {
            const int row = last - (e - 2), pos = c->path[e];
            if (pos == SEAM_NO_POS) continue;
            if (c->direction)
                s.path.emplace_back(s.overlap.left + pos, s.overlap.top + row);
            else
                s.path.emplace_back(s.overlap.left + row, s.overlap.top + pos);
        }
    }
    log->seams.push_back(s);
}

sweep::SweepSetup faceSweepSetup() {
    sweep::SweepSetup s;
    s.path.direction = 1;
    s.path.speedDeg = 40;
    s.path.sweepDeg = 100;
    s.path.holdS = 0.2;
    s.path.rampS = 0.3;
    s.fov = 64;
    s.frameW = 1280;
    s.frameH = 720;
    s.previewW = 960;
    s.previewH = 540;
    s.mode = PLN_MODE_SIDE_1;
    return s;
}

struct FaceRun {
    SeamLog log;
    std::vector<int> kept;  // frames whose call handed a frame to the stitch engine
    sweep::DriveResult drive;
    Rect crop;  // of the panorama image, the result
    bool havePano = false;
    Luma pano;
};

void runFaceSweep(const sweep::RgbImage& world, bool facesOff, FaceRun* run) {
    const sweep::SweepSetup s = faceSweepSetup();
    static std::unique_ptr<uint8_t[]> work(new uint8_t[256 << 20]);
    PlnInitParam params{};
    sweep::setupInitParams(s, work.get(), 256 << 20, &params);
    SeamTestHooks hooks{onSeam, &run->log, facesOff};
    seamSetTestHooks(&hooks);
    struct Unhook {
        ~Unhook() { seamSetTestHooks(nullptr); }
    } unhook;  // also when an assertion returns early
    void* h = nullptr;
    ASSERT_EQ(PLN_Init(&params, &h), PLN_OK);
    PlnEngine* ctx = static_cast<PlnEngine*>(h);
    const sweep::Source src{&world, sweep::Projection::Equirect};
    e2e::driveRendered(&h, src, s, e2e::DriveTouch{}, &run->kept, &run->drive);
    const PlaneImage* r = run->drive.out.result;
    if (!sweep::isErrorCode(run->drive.finishRc) && r) {
        run->havePano = e2e::lumaOfImage(*r, &run->pano);
        if (ctx->sweep && ctx->sweep->core) run->crop = ofIRect(ctx->sweep->core->finalCrop);
    }
    EXPECT_EQ(PLN_Uninit(&h), PLN_OK);
}

Luma cropLuma(const Luma& in, const Rect& r) {
    Luma out;
    out.width = r.right - r.left;
    out.height = r.bottom - r.top;
    out.px.resize(size_t(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.px[size_t(y) * out.width + x] = in.at(x + r.left, y + r.top);
    return out;
}

// Where the pasted face lies in a run's result: a band of the world about the first
// kept frame's camera around the face, rendered on the panorama's cylinder and found
// in the result; face is the face's rectangle in the result, psnr that of the result's
// face against the rendered one.
struct FaceFound {
    bool ok = false;
    Rect face;
    Registration reg;
    double psnr = 0;
};

FaceFound findFace(const sweep::RgbImage& world, double yaw, const FaceRun& run) {
    FaceFound out;
    if (!run.havePano || run.kept.empty()) return out;
    const sweep::SweepSetup s = faceSweepSetup();
    const sweep::Camera cam{s.frameW, s.frameH, s.fov, 0};
    const double f = sweep::cameraFx(cam);
    sweep::Pose pose;
    double m0[9];
    sweep::pathFramePose(s.path, run.kept.front(), &pose, m0);
    // Angle and height on the reference camera's cylinder of a world direction.
    auto onCylinder = [&](double lon, double lat, double* a, double* hgt) {
        const double d[3] = {std::sin(lon) * std::cos(lat), -std::sin(lat),
                             std::cos(lon) * std::cos(lat)};
        double c[3];
        for (int i = 0; i < 3; ++i) c[i] = m0[i] * d[0] + m0[3 + i] * d[1] + m0[6 + i] * d[2];
        *a = std::atan2(c[0], c[2]);
        *hgt = c[1] / std::hypot(c[0], c[2]);
    };
    const WorldBox fb = boxOf(yaw, kFace), cb = boxOf(yaw, kCrop);
    double aL, aR, hT, hB, t;
    onCylinder(cb.lon0, 0, &aL, &t);
    onCylinder(cb.lon1, 0, &aR, &t);
    const double a0 = aL - 0.05, a1 = aR + 0.05;
    const int rows = s.frameH;
    sweep::RgbImage band;
    const sweep::Source src{&world, sweep::Projection::Equirect};
    sweep::renderCylinderView(src, m0, 0, a0, a1, f, rows, &band, 4);
    Luma truth;
    e2e::lumaOfRgb(band, &truth);
    // The face's rectangle in the band.
    double fa0, fa1;
    onCylinder(fb.lon0, (fb.lat0 + fb.lat1) / 2, &fa0, &t);
    onCylinder(fb.lon1, (fb.lat0 + fb.lat1) / 2, &fa1, &t);
    onCylinder((fb.lon0 + fb.lon1) / 2, fb.lat1, &t, &hT);
    onCylinder((fb.lon0 + fb.lon1) / 2, fb.lat0, &t, &hB);
    const Rect faceInBand{int(std::lround((fa0 - a0) * f)), int(std::lround(rows * 0.5 + hT * f)),
                          int(std::lround((fa1 - a0) * f)), int(std::lround(rows * 0.5 + hB * f))};
    // The band's rows around the face, within what the result keeps across.
    const int margin = rows / 12;
    const Rect patchR{0, std::max(0, faceInBand.top - margin), truth.width,
                      std::min(rows, faceInBand.bottom + margin)};
    const Luma patch = cropLuma(truth, patchR);
    if (!e2e::registerToTruth(patch, run.pano, 1.0, &out.reg)) return out;
    out.face = moved(faceInBand, out.reg.dx, out.reg.dy - patchR.top);
    Registration fr;
    const Luma want = cropLuma(truth, faceInBand);
    const Luma got = cropLuma(run.pano, out.face);
    if (!e2e::compareAt(got, want, 0, 0, &fr)) return out;
    out.psnr = fr.psnr;
    out.ok = true;
    return out;
}

// How the seams of a run meet the face (in the result's pixels).
struct SeamVerdict {
    int across = 0;              // seams whose overlap holds part of the face
    int detected = 0;            // of those, seams given a box on the face by one of their frames
    int holding = 0, found = 0;  // frames of those seams holding the whole face, finding it
    int cuts = 0;                // path points inside the face
    int nearest = 1 << 30;       // least distance of a path point outside the face from it
    bool searchedWithFaces = true;
};

SeamVerdict judge(const FaceRun& run, const Rect& faceInResult) {
    SeamVerdict v;
    const Rect face = moved(faceInResult, run.crop.left, run.crop.top);  // panorama image
    std::map<int, Rect> footprint;  // of the frames that joined the panorama
    for (const SeamSeen& s : run.log.seams) footprint[s.newFrame] = s.frameRect;
    std::set<int> holding, finding;
    for (const SeamSeen& s : run.log.seams) {
        const Rect o = meet(s.overlap, face);
        if (o.area() == 0) continue;
        ++v.across;
        if (!s.penalty) v.searchedWithFaces = false;
        int hits[2] = {0, 0};
        for (int l = 0; l < 2; ++l)
            for (const Rect& r : s.faces[l]) hits[l] += meet(r, face).area() * 2 >= face.area();
        v.detected += hits[0] > 0 || hits[1] > 0;
        for (int l = 0; l < 2; ++l) {
            const int idx = l == 0 ? s.newFrame : s.neighbour;
            const auto at = footprint.find(idx);
            if (at == footprint.end() || meet(at->second, face).area() != face.area()) continue;
            holding.insert(idx);
            if (hits[l] > 0) finding.insert(idx);
        }
        for (const auto& p : s.path) {
            if (p.second < face.top || p.second >= face.bottom) continue;
            if (face.contains(p.first, p.second)) {
                ++v.cuts;
            } else {
                const int d = p.first < face.left ? face.left - p.first : p.first - face.right + 1;
                v.nearest = std::min(v.nearest, d);
            }
        }
        std::printf("  seam frame %d onto %d: overlap x %d..%d, %zu path rows", s.newFrame,
                    s.neighbour, s.overlap.left, s.overlap.right, s.path.size());
        for (int l = 0; l < 2; ++l) {
            std::printf("; face boxes of frame %d:", l == 0 ? s.newFrame : s.neighbour);
            for (const Rect& r : s.faces[l])
                std::printf(" [%d,%d..%d,%d]", r.left, r.top, r.right, r.bottom);
        }
        std::printf("\n");
    }
    v.holding = int(holding.size());
    v.found = int(finding.size());
    return v;
}

TEST(FaceSweep, SeamsKeepOffAFaceAcrossAFrameBoundary) {
    if (kThreadSanitizer) GTEST_SKIP() << "too slow under ThreadSanitizer";
    const sweep::RgbImage* street = sweeptest::sampleWorld();
    if (!street) GTEST_SKIP() << "sample image " << PLN_SAMPLE_IMAGE << " not readable";
    const std::string facePath = dataPath("faces/astronaut.png");
    sweep::RgbImage photo;
    std::string err;
    if (!sweep::readImage(facePath, &photo, &err))
        GTEST_SKIP() << "face photograph " << facePath << " absent: " << err;
    ASSERT_GE(photo.width, kCrop[2]);
    ASSERT_GE(photo.height, kCrop[3]);

    // Where the seams run without a face: the face goes where the seam between two
    // kept frames in the middle of the sweep crosses the horizon, so that a seam
    // left alone would cut it.
    FaceRun plain;
    runFaceSweep(*street, false, &plain);
    ASSERT_TRUE(plain.havePano) << "finish " << sweep::codeText(plain.drive.finishRc);
    ASSERT_GE(plain.log.seams.size(), 1u);
    const sweep::SweepSetup s = faceSweepSetup();
    // Yaw of a panorama column from the kept frames' footprints, their cameras and
    // the frames' focal length.
    const double slope = sweep::cameraFx(sweep::Camera{s.frameW, s.frameH, s.fov, 0});
    double my = 0, mx = 0;
    int n = 0;
    for (const SeamSeen& seam : plain.log.seams) {
        if (seam.newFrame < 0 || seam.newFrame >= int(plain.kept.size())) continue;
        sweep::Pose p;
        double m[9];
        sweep::pathFramePose(s.path, plain.kept[size_t(seam.newFrame)], &p, m);
        my += p.yaw;
        mx += (seam.frameRect.left + seam.frameRect.right) / 2.0;
        ++n;
    }
    ASSERT_GE(n, 1);
    my /= n;
    mx /= n;
    const SeamSeen& middle = plain.log.seams[plain.log.seams.size() / 2];
    ASSERT_FALSE(middle.path.empty());
    // The face's centre lies above the crop's, which sits on the horizon.
    const double faceAbove = ((kCrop[1] + kCrop[3]) - (kFace[1] + kFace[3])) * 0.5 /
                             (kCrop[3] - kCrop[1]) * kPasteH;
    const int faceRow = (middle.overlap.top + middle.overlap.bottom) / 2 -
                        int(std::lround(faceAbove * slope));
    int seamX = middle.path.front().first, rowOff = 1 << 30;
    for (const auto& p : middle.path)
        if (std::abs(p.second - faceRow) < rowOff) {
            rowOff = std::abs(p.second - faceRow);
            seamX = p.first;
        }
    const double seamYaw = my + (seamX - mx) / slope;
    std::printf(
        "no face: %zu kept frames, %zu seams; the seam of frame %d crosses the face's row "
        "at x %d, yaw %.2f deg (%.1f px per deg)\n",
        plain.kept.size(), plain.log.seams.size(), middle.newFrame, seamX, seamYaw / kDeg,
        slope * kDeg);

    // Runs the sweep with the face at a yaw and judges its seams.
    struct Outcome {
        FaceRun run;
        FaceFound found;
        SeamVerdict verdict;
    };
    auto sweepWithFace = [&](double yaw, bool facesOff, const char* name, Outcome* o) {
        sweep::RgbImage world = *street;
        pasteOnWorld(photo, yaw, &world);
        runFaceSweep(world, facesOff, &o->run);
        ASSERT_TRUE(o->run.havePano) << "finish " << sweep::codeText(o->run.drive.finishRc);
        o->found = findFace(world, yaw, o->run);
        ASSERT_TRUE(o->found.ok) << "the face is not in the panorama";
        const Rect& f = o->found.face;
        std::printf(
            "%s, face at yaw %.2f deg: %zu kept frames, panorama %dx%d (crop at %d,%d), "
            "face at [%d,%d..%d,%d] of the result\n",
            name, yaw / kDeg, o->run.kept.size(), o->run.pano.width, o->run.pano.height,
            o->run.crop.left, o->run.crop.top, f.left, f.top, f.right, f.bottom);
        o->verdict = judge(o->run, f);
        const SeamVerdict& v = o->verdict;
        std::printf(
            "%s: %d seams across the face, %d given a box on it (frames holding the whole "
            "face %d, finding it %d); %d path rows inside the face, nearest outside %d px; face "
            "PSNR %.2f dB\n",
            name, v.across, v.detected, v.holding, v.found, v.cuts,
            v.nearest == 1 << 30 ? -1 : v.nearest, o->found.psnr);
        ASSERT_GE(v.across, 1) << "the face lies on no seam's overlap";
    };

    // The fault the checks catch: without the face penalty a seam cuts the face.
    // Where exactly depends on the pixels about it, so the face is moved about the
    // plain seam's crossing (in steps of a quarter of its width) until one does.
    const double faceW = kPasteW * (kFace[2] - kFace[0]) / (kCrop[2] - kCrop[0]);
    const double steps[] = {0, 0.25, -0.25, 0.5, -0.5, 0.75, -0.75};
    double faceYaw = 0;
    bool cut = false;
    for (double st : steps) {
        Outcome off;
        faceYaw = seamYaw + st * faceW;
        sweepWithFace(faceYaw, true, "face penalty off", &off);
        if (HasFatalFailure()) return;
        if (off.verdict.cuts > 0) {
            cut = true;
            break;
        }
    }
    ASSERT_TRUE(cut) << "no placement where the seam without the face penalty crosses the face";

    // The same sweep with the penalty: a frame of each seam across the face found it,
    // the seams keep off it and the face is whole in the panorama.
    Outcome on;
    sweepWithFace(faceYaw, false, "face penalty", &on);
    if (HasFatalFailure()) return;
    EXPECT_EQ(on.verdict.detected, on.verdict.across) << "a seam's frames had no box on the face";
    EXPECT_GE(on.verdict.found, 1) << "no frame holding the whole face found it";
    EXPECT_TRUE(on.verdict.searchedWithFaces);
    EXPECT_EQ(on.verdict.cuts, 0) << "the seam cuts the face";
    EXPECT_GE(on.found.psnr, 30.0) << "the face is not whole";
}

}  // namespace
#endif
