// The stored networks on the held-out faces (the testing file's boxes and
// 68-point landmarks): detector recall and false detections per image at
// IoU 0.5 in the four turns beside OpenCV's Haar cascade, the verifier's
// keep and drop rates, and the landmark error normalised by the eye
// distance, there and on the held-out part of the LFPW faces; and the
// verifier on the face sets' held-out part (face and non-face crops, group
// photographs). Prints the figures and checks floors that the stored weights
// meet (well above what untrained weights give); skips without the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "face/aligner/falign.h"
#include "face/detector/fdetect.h"
#include "face/face.h"
#include "face/face_photo.h"
#include "lockpool.h"
#include "numeric.h"
#include "vzbase.h"

#ifdef PLN_HAAR_CASCADE
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#endif

namespace {

struct Box {
    double x1, y1, x2, y2;
};

struct Face {
    Box box;
    std::vector<double> pts;  // 68 x, y pairs (empty when not annotated)
};

struct Photo {
    std::string file;
    std::vector<Face> faces;
};

double attr(const std::string& line, const char* name) {
    const std::string key = std::string(name) + "='";
    const size_t p = line.find(key);
    return p == std::string::npos ? 0.0 : std::atof(line.c_str() + p + key.size());
}

std::vector<Photo> loadLabels(const std::string& path) {
    std::vector<Photo> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("<image ") != std::string::npos) {
            const size_t p = line.find("file='") + 6;
            out.push_back(Photo{line.substr(p, line.find('\'', p) - p), {}});
        } else if (line.find("<box ") != std::string::npos && !out.empty()) {
            const double x = attr(line, "left"), y = attr(line, "top");
            out.back().faces.push_back(
                Face{Box{x, y, x + attr(line, "width"), y + attr(line, "height")}, {}});
        } else if (line.find("<part ") != std::string::npos && !out.empty() &&
                   !out.back().faces.empty()) {
            out.back().faces.back().pts.push_back(attr(line, "x"));
            out.back().faces.back().pts.push_back(attr(line, "y"));
        }
    }
    return out;
}

double iou(const Box& a, const Box& b) {
    const double iw = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
    const double ih = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
    const double i = iw * ih;
    const double u = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - i;
    return u > 0 ? i / u : 0.0;
}

// A box of a w x h image after `turns` clockwise quarter turns.
Box turnBox(Box b, i32 w, i32 h, i32 turns) {
    for (int t = 0; t < (turns & 3); ++t) {
        b = Box{h - b.y2, b.x1, h - b.y1, b.x2};
        std::swap(w, h);
    }
    return b;
}

struct Tally {
    int faces = 0, found = 0, wrong = 0, images = 0;
    void add(const std::vector<Box>& truth, const std::vector<Box>& dets) {
        ++images;
        faces += int(truth.size());
        std::vector<bool> used(truth.size(), false);
        for (const Box& d : dets) {
            int best = -1;
            double bi = 0.5;
            for (size_t k = 0; k < truth.size(); ++k)
                if (!used[k] && iou(d, truth[k]) >= bi) bi = iou(d, truth[best = int(k)]);
            if (best >= 0) {
                used[size_t(best)] = true;
                ++found;
            } else {
                ++wrong;
            }
        }
    }
    double recall() const { return faces ? double(found) / faces : 0.0; }
    double fpPerImage() const { return images ? double(wrong) / images : 0.0; }
};

std::string dataFile(const std::string& rel) { return facetest::dataDir() + "/faces/" + rel; }

#ifdef PLN_HAAR_CASCADE
std::vector<Box> haar(cv::CascadeClassifier& cc, const facetest::Rgb& p) {
    cv::Mat rgb(p.h, p.w, CV_8UC3, const_cast<u8*>(p.px.data())), grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    std::vector<cv::Rect> r;
    // Sequential: the peer's thread pool is not built for ThreadSanitizer,
    // which cannot follow its hand-over of the result.
    cv::setNumThreads(1);
    cc.detectMultiScale(grey, r, 1.1, 5, 0, cv::Size(20, 20));
    std::vector<Box> out;
    for (const cv::Rect& q : r)
        out.push_back(Box{double(q.x), double(q.y), double(q.x + q.width), double(q.y + q.height)});
    return out;
}
#endif

TEST(FaceNetsHeldOut, DetectorBesideHaarInFourTurns) {
    const std::vector<Photo> photos = loadLabels(dataFile("testing.xml"));
    if (photos.empty() || facetest::loadJpeg(dataFile(photos[0].file)).w == 0)
        GTEST_SKIP() << "no held-out faces (PLN_TEST_DATA) or no JPEG decoder";
    std::vector<u8> mem(FACE_FACADE_BLOCK + (1 << 16));
    LockedPool* pool = poolCreate(mem.data(), mem.size());
    FaceEngineFacadeRec* f = faceDetFacadeCreate(pool, 18, 8);
    ASSERT_NE(f, nullptr);
#ifdef PLN_HAAR_CASCADE
    cv::CascadeClassifier cc(PLN_HAAR_CASCADE);
    const bool haveHaar = !cc.empty();
#else
    const bool haveHaar = false;
#endif
    Tally ours[4], base[4];
    for (const Photo& ph : photos) {
        const facetest::Rgb src = facetest::loadJpeg(dataFile(ph.file));
        ASSERT_GT(src.w, 0) << ph.file;
        for (i32 t = 0; t < 4; ++t) {
            const facetest::Rgb im = facetest::cropTurn(src, 0, 0, src.w, src.h, t);
            std::vector<Box> truth;
            for (const Face& fc : ph.faces) truth.push_back(turnBox(fc.box, src.w, src.h, t));
            facetest::Img img = facetest::toFormat(im, 0x201);
            FaceList* out = nullptr;
            ASSERT_EQ(faceDetFacadeProcess(f, &img.im, &out, 8, 4, nullptr, nullptr), 0);
            std::vector<Box> dets;
            for (i32 k = 0; k < out->count; ++k)
                dets.push_back(Box{double(out->rects[k].left), double(out->rects[k].top),
                                   double(out->rects[k].right), double(out->rects[k].bottom)});
            ours[t].add(truth, dets);
#ifdef PLN_HAAR_CASCADE
            if (haveHaar) base[t].add(truth, haar(cc, im));
#endif
        }
    }
    for (int t = 0; t < 4; ++t) {
        std::printf("turn %d: detector recall %.3f (%d of %d), false per image %.2f", t * 90,
                    ours[t].recall(), ours[t].found, ours[t].faces, ours[t].fpPerImage());
        if (haveHaar)
            std::printf("; Haar recall %.3f, false per image %.2f", base[t].recall(),
                        base[t].fpPerImage());
        std::printf("\n");
    }
    // Guards one face or one false detection beyond today's figures (recall
    // 0.92, 0.92, 1.00, 0.96; false per image 0.2, 0.4, 0.6, 0.2).
    const double minRecall[4] = {0.88, 0.88, 0.96, 0.92};
    const double maxFalse[4] = {0.4, 0.6, 0.8, 0.4};
    for (int t = 0; t < 4; ++t) {
        EXPECT_GE(ours[t].recall(), minRecall[t]) << "turn " << t;
        EXPECT_LE(ours[t].fpPerImage(), maxFalse[t]) << "turn " << t;
    }
    faceDetFacadeDestroy(&f);
    poolDestroy(pool);
}

// The face sets' held-out fifth: a file whose base name has a 32-bit FNV-1a
// hash that leaves 0 after division by 5 (the training scripts leave the same
// ones out).
bool heldOutName(const std::string& path) {
    u32 h = 0x811C9DC5u;
    for (const unsigned char c : path.substr(path.rfind('/') + 1)) h = (h ^ c) * 0x01000193u;
    return h % 5 == 0;
}

struct GroupPhoto {
    std::string file;
    std::vector<Box> faces, invalid;
};

// The box file: an image path, a count, then `x y w h blur expression
// illumination invalid occlusion pose` per box (a count of 0 still has one line).
std::vector<GroupPhoto> loadGroupBoxes(const std::string& path) {
    std::vector<GroupPhoto> out;
    std::ifstream in(path);
    std::string name;
    while (std::getline(in, name) && !name.empty()) {
        int n = 0;
        in >> n;
        GroupPhoto g{name, {}, {}};
        for (int k = 0; k < std::max(n, 1); ++k) {
            double v[10] = {};
            for (double& x : v) in >> x;
            if (n > 0 && v[2] > 0 && v[3] > 0)
                (v[7] != 0 ? g.invalid : g.faces).push_back(Box{v[0], v[1], v[0] + v[2], v[1] + v[3]});
        }
        in >> std::ws;
        if (heldOutName(name)) out.push_back(g);
    }
    return out;
}

// Detections against the faces at least a given width: one that overlaps such
// a face by IoU 0.3 finds it, one that overlaps only a smaller or invalid
// face counts neither way, the rest are false.
struct SizedTally {
    static constexpr int kBins = 3;  // 6-10 %, 10-20 %, 20 % and more of the width
    int faces[kBins] = {}, found[kBins] = {};
    int hits = 0, wrong = 0;
    static int bin(double frac) { return frac < 0.10 ? 0 : (frac < 0.20 ? 1 : 2); }
    void add(const std::vector<Box>& eligible, const std::vector<double>& frac,
             const std::vector<Box>& others, const std::vector<Box>& dets) {
        std::vector<bool> used(eligible.size(), false);
        for (const Box& d : dets) {
            int best = -1;
            double bi = 0.3;
            for (size_t k = 0; k < eligible.size(); ++k)
                if (!used[k] && iou(d, eligible[k]) >= bi) bi = iou(d, eligible[best = int(k)]);
            if (best >= 0) {
                used[size_t(best)] = true;
                ++hits;
                continue;
            }
            bool other = false;
            for (const Box& o : others) other = other || iou(d, o) >= 0.3;
            if (!other) ++wrong;
        }
        for (size_t k = 0; k < eligible.size(); ++k) {
            ++faces[bin(frac[k])];
            found[bin(frac[k])] += used[k];
        }
    }
    int allFaces() const { return faces[0] + faces[1] + faces[2]; }
    double recall() const { return allFaces() ? double(hits) / allFaces() : 0.0; }
    double precision() const { return hits + wrong ? double(hits) / (hits + wrong) : 1.0; }
};

// The detector's own configuration with the verifier left out.
i32 unverifiedCfg(FaceModelConfig* cfg, i32 reserved, void* scratch) {
    fdSetModelCfgForTest(nullptr, nullptr);
    const i32 rc = fdGetDetModelCfg(cfg, reserved, scratch);
    fdSetModelCfgForTest(unverifiedCfg, nullptr);
    cfg->verify = 0;
    return rc;
}

// Whole photographs through the detector facade as a camera frame reaches
// it (two-plane YUV, one turn class per frame, at most 8 faces), upright and
// in the three turns, with the verifier (and upright without it). The
// sanitizer and emulator runs take every 24th image and check no floors
// (a handful of faces); the plain build checks them on every image.
TEST(FaceNetsHeldOut, DetectorOnGroupPhotographsBySizeAndTurn) {
    const std::string dir = facetest::dataDir() + "/facesets/wider_val/";
    const std::vector<GroupPhoto> photos = loadGroupBoxes(dir + "wider_face_val_bbx_gt.txt");
    if (photos.empty() || facetest::loadJpeg(dir + "images/" + photos[0].file).w == 0)
        GTEST_SKIP() << "no group photographs (PLN_TEST_DATA facesets/wider_val) or no JPEG decoder";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__)
    const size_t stride = 24;
#else
    const size_t stride = 1;
#endif
    std::vector<u8> mem(2 * FACE_FACADE_BLOCK + (1 << 17));
    LockedPool* pool = poolCreate(mem.data(), mem.size());
    FaceEngineFacadeRec* facade[2] = {faceDetFacadeCreate(pool, 18, 8), nullptr};
    fdSetModelCfgForTest(unverifiedCfg, nullptr);
    facade[1] = faceDetFacadeCreate(pool, 18, 8);
    fdSetModelCfgForTest(nullptr, nullptr);
    ASSERT_NE(facade[0], nullptr);
    ASSERT_NE(facade[1], nullptr);
    SizedTally turn[2][4];  // [with the verifier, without (upright only)][turn]
    int images = 0;
    for (size_t i = 0; i < photos.size(); i += stride) {
        const GroupPhoto& ph = photos[i];
        const facetest::Rgb src = facetest::loadJpeg(dir + "images/" + ph.file);
        ASSERT_GT(src.w, 1) << ph.file;
        ++images;
        const i32 w = src.w & ~1, h = src.h & ~1;
        for (i32 t = 0; t < 4; ++t) {
            std::vector<Box> eligible, others;
            std::vector<double> frac;
            for (const Box& b : ph.faces) {
                const double fw = (b.x2 - b.x1) / src.w;
                (fw >= 0.06 ? eligible : others).push_back(turnBox(b, w, h, t));
                if (fw >= 0.06) frac.push_back(fw);
            }
            for (const Box& b : ph.invalid) others.push_back(turnBox(b, w, h, t));
            const facetest::Rgb im = facetest::cropTurn(src, 0, 0, w, h, t);
            facetest::Img img = facetest::toFormat(im, 0x801);
            for (int v = 0; v < (t == 0 ? 2 : 1); ++v) {
                FaceList* out = nullptr;
                ASSERT_EQ(faceDetFacadeProcess(facade[v], &img.im, &out, 5, 4, nullptr, nullptr), 0);
                std::vector<Box> dets;
                for (i32 k = 0; k < out->count; ++k)
                    dets.push_back(Box{double(out->rects[k].left), double(out->rects[k].top),
                                       double(out->rects[k].right), double(out->rects[k].bottom)});
                turn[v][t].add(eligible, frac, others, dets);
            }
        }
    }
    const char* binName[SizedTally::kBins] = {"6-10 %", "10-20 %", "20 %+"};
    const char* stage[2] = {"with the verifier", "detector alone"};
    for (int v = 0; v < 2; ++v) {
        SizedTally all;
        for (int t = 0; t < (v == 0 ? 4 : 1); ++t) {
            std::printf("group photographs (%d held out, %s), turn %d: recall %.3f (%d of %d), "
                        "precision %.3f (%d false); by width",
                        images, stage[v], t * 90, turn[v][t].recall(), turn[v][t].hits,
                        turn[v][t].allFaces(), turn[v][t].precision(), turn[v][t].wrong);
            for (int b = 0; b < SizedTally::kBins; ++b) {
                std::printf(" %s %d/%d", binName[b], turn[v][t].found[b], turn[v][t].faces[b]);
                all.faces[b] += turn[v][t].faces[b];
                all.found[b] += turn[v][t].found[b];
            }
            std::printf("\n");
            all.hits += turn[v][t].hits;
            all.wrong += turn[v][t].wrong;
        }
        if (v == 0)
            std::printf("group photographs, %s, four turns: recall %.3f, precision %.3f\n",
                        stage[v], all.recall(), all.precision());
    }
    // Floors a little under the stored weights' figures.
    const double minRecall[2][4] = {{0.34, 0.34, 0.37, 0.41}, {0.37}};
    const double minPrecision[2][4] = {{0.62, 0.60, 0.67, 0.56}, {0.40}};
    for (int v = 0; v < 2 && stride == 1; ++v)
        for (int t = 0; t < (v == 0 ? 4 : 1); ++t) {
            EXPECT_GE(turn[v][t].recall(), minRecall[v][t]) << stage[v] << ", turn " << t;
            EXPECT_GE(turn[v][t].precision(), minPrecision[v][t]) << stage[v] << ", turn " << t;
        }
    faceDetFacadeDestroy(&facade[1]);
    faceDetFacadeDestroy(&facade[0]);
    poolDestroy(pool);
}

// The verifier as the detector runs it on a box: the box made whole pixels
// about its centre, clamped to the image, fitted, grey and stretched.
class VerifierRun {
public:
    VerifierRun() : block_(FACE_FACADE_MGR) {
        mgr_ = memMgrCreate(block_.data(), block_.size());
        ok_ = fdCreate(mgr_, &e_, 0, 8) == 0;
    }
    ~VerifierRun() {
        fdRelease(mgr_, e_);
        memMgrDestroy(mgr_);
    }
    bool ok() const { return ok_; }
    // 1 for a face, 0 for not a face: the verifier on `region` as it stands.
    i32 judge(facetest::Img& img, const Box& region) {
        FaceClsSlot* s = e_->verifierSlot;
        const float r[1][4] = {{float(region.x1), float(region.y1), float(region.x2), float(region.y2)}};
        float norm[1][4];
        const i32 rot = 0;
        EXPECT_EQ(fdPrepareInput(&img.im, &rot, i32(s->colourMode), i32(s->centre), i32(s->fit),
                                 &s->input, r, 1, norm),
                  0);
        EXPECT_EQ(fdClsModelRun(mgr_, s), 0);
        return s->label;
    }
    // The same on the crop the detector cuts about box `b`.
    i32 verdict(facetest::Img& img, const Box& b) {
        const i64 w = pln::cvtF64ToI32(b.x2 - b.x1), h = pln::cvtF64ToI32(b.y2 - b.y1);
        const i64 cx = pln::cvtF64ToI32((b.x1 + b.x2) * 0.5),
                  cy = pln::cvtF64ToI32((b.y1 + b.y2) * 0.5);
        const i64 W = img.im.width, H = img.im.height;
        return judge(img, Box{double(std::max<i64>(cx - w / 2, 0)), double(std::max<i64>(cy - h / 2, 0)),
                              double(std::min<i64>(cx + w / 2, W)), double(std::min<i64>(cy + h / 2, H))});
    }

private:
    std::vector<u8> block_;
    MemMgr mgr_;
    FaceDetEngine* e_ = nullptr;
    bool ok_ = false;
};

// Crops as the detector cuts them for its verifier: faces from the held-out
// boxes, non-faces from the held-out images away from every face.
TEST(FaceNetsHeldOut, VerifierKeepsFacesAndDropsTheRest) {
    const std::vector<Photo> photos = loadLabels(dataFile("testing.xml"));
    if (photos.empty() || facetest::loadJpeg(dataFile(photos[0].file)).w == 0)
        GTEST_SKIP() << "no held-out faces (PLN_TEST_DATA) or no JPEG decoder";
    VerifierRun run;
    ASSERT_TRUE(run.ok());
    int faces = 0, kept = 0, others = 0, dropped = 0;
    std::vector<std::string> files;
    for (const Photo& ph : photos) files.push_back(ph.file);
    u32 seed = 7;
    auto rnd = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1 << 24);
    };
    for (const std::string& file : files) {
        const facetest::Rgb src = facetest::loadJpeg(dataFile(file));
        ASSERT_GT(src.w, 0) << file;
        facetest::Img img = facetest::toFormat(src, 0x201);
        std::vector<Box> truth;
        for (const Photo& ph : photos)
            if (ph.file == file)
                for (const Face& fc : ph.faces) truth.push_back(fc.box);
        for (const Box& b : truth) {
            ++faces;
            kept += run.judge(img, b) == 1;
        }
        for (int n = 0, tries = 0; n < 40 && tries < 4000; ++tries) {
            const double side = 24 + rnd() * (std::min(src.w, src.h) / 2 - 24);
            const double x = rnd() * (src.w - side), y = rnd() * (src.h - side);
            const Box b{x, y, x + side, y + side};
            bool clear = true;
            for (const Box& t : truth) clear = clear && iou(b, t) < 0.2;
            if (!clear) continue;
            ++n;
            ++others;
            dropped += run.judge(img, b) == 0;
        }
    }
    std::printf(
        "verifier: keeps %d of %d face crops (%.3f), drops %d of %d non-face crops (%.3f)\n", kept,
        faces, double(kept) / faces, dropped, others, double(dropped) / others);
    EXPECT_GE(kept * 100, faces * 96);
    EXPECT_GE(dropped * 100, others * 90);
}

std::string setsFile(const std::string& rel) { return facetest::dataDir() + "/facesets/" + rel; }

// Sanitizer and emulator runs judge every eighth crop or photograph and
// only print their figures: the floors hold for the whole held-out part.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__)
constexpr int kStride = 8;
#else
constexpr int kStride = 1;
#endif

u32 le(const std::vector<u8>& b, size_t at, int bytes) {
    u32 v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | b[at + size_t(k)];
    return v;
}

struct ZipEntry {
    std::string name;  // base name
    size_t at = 0, size = 0;
};

// The stored (uncompressed) entries of a zip file, from its central
// directory; empty when the file is missing or not such a zip.
std::vector<ZipEntry> storedEntries(const std::vector<u8>& z) {
    std::vector<ZipEntry> out;
    if (z.size() < 22) return out;
    size_t end = z.size() - 22;
    while (end > 0 && le(z, end, 4) != 0x06054b50u) --end;
    if (le(z, end, 4) != 0x06054b50u) return out;
    size_t p = le(z, end + 16, 4);
    const u32 count = le(z, end + 10, 2);
    for (u32 i = 0; i < count && p + 46 <= z.size() && le(z, p, 4) == 0x02014b50u; ++i) {
        const u32 method = le(z, p + 10, 2), size = le(z, p + 20, 4);
        const u32 nameLen = le(z, p + 28, 2), extraLen = le(z, p + 30, 2),
                  noteLen = le(z, p + 32, 2);
        const size_t local = le(z, p + 42, 4);
        std::string name(reinterpret_cast<const char*>(&z[p + 46]), nameLen);
        p += 46 + nameLen + extraLen + noteLen;
        if (method != 0 || name.empty() || name.back() == '/' || local + 30 > z.size()) continue;
        const size_t data = local + 30 + le(z, local + 26, 2) + le(z, local + 28, 2);
        if (data + size > z.size()) continue;
        out.push_back(ZipEntry{name.substr(name.find_last_of('/') + 1), data, size});
    }
    return out;
}

std::vector<u8> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Rate {
    int right = 0, all = 0;
    double value() const { return all ? double(right) / all : 0.0; }
};

// Held-out face and non-face crops of the face sets, each judged whole.
TEST(FaceNetsHeldOut, VerifierOnHeldOutCrops) {
    const std::vector<u8> faces = readAll(setsFile("crops36/faces.zip"));
    const std::vector<u8> others = readAll(setsFile("crops36/nonfaces.zip"));
    const std::vector<ZipEntry> faceList = storedEntries(faces), otherList = storedEntries(others);
    if (faceList.empty() || otherList.empty())
        GTEST_SKIP() << "no face-set crops (PLN_TEST_DATA facesets/crops36)";
    VerifierRun v;
    ASSERT_TRUE(v.ok());
    Rate kept, dropped;
    const struct {
        const std::vector<u8>* zip;
        const std::vector<ZipEntry>* list;
        i32 want;
        Rate* rate;
    } sets[] = {{&faces, &faceList, 1, &kept}, {&others, &otherList, 0, &dropped}};
    for (const auto& set : sets) {
        int n = 0;
        for (const ZipEntry& z : *set.list) {
            if (!heldOutName(z.name) || n++ % kStride) continue;
            facetest::Rgb c;
            const int rc = testjpeg::readJpegMem(set.zip->data() + z.at, z.size, 3, &c.w, &c.h,
                                                 &c.px);
            if (rc == testjpeg::kNoReader) GTEST_SKIP() << "no JPEG decoder";
            ASSERT_EQ(rc, testjpeg::kRead) << z.name;
            facetest::Img img = facetest::toFormat(c, 0x201);
            ++set.rate->all;
            set.rate->right += v.verdict(img, Box{0, 0, double(c.w), double(c.h)}) == set.want;
        }
    }
    std::printf(
        "verifier, held-out crops: keeps %d of %d faces (%.4f), drops %d of %d non-faces (%.4f)\n",
        kept.right, kept.all, kept.value(), dropped.right, dropped.all, dropped.value());
    ASSERT_GT(kept.all, 0);
    ASSERT_GT(dropped.all, 0);
    // Today 0.975 and 0.961.
    if (kStride == 1) {
        EXPECT_GE(kept.value(), 0.96);
        EXPECT_GE(dropped.value(), 0.95);
    }
}

struct WiderBox {
    Box box;
    int occlusion, invalid;
};

// The held-out group photographs: the face boxes at least 6 % of the image
// width as the detector would hand them over, and squares clear of every face.
TEST(FaceNetsHeldOut, VerifierOnHeldOutGroupPhotographs) {
    std::ifstream in(setsFile("wider_val/wider_face_val_bbx_gt.txt"));
    if (!in) GTEST_SKIP() << "no group photographs (PLN_TEST_DATA facesets/wider_val)";
    VerifierRun v;
    ASSERT_TRUE(v.ok());
    Rate kept[3], dropped;  // faces by occlusion: none, partial, heavy
    std::string path;
    int photos = 0;
    u32 seed = 11;
    auto rnd = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1 << 24);
    };
    while (std::getline(in, path) && !path.empty()) {
        int n = 0;
        in >> n;
        std::vector<WiderBox> boxes;
        for (int k = 0; k < std::max(n, 1); ++k) {
            double x, y, w, h;
            int blur, expr, light, invalid, occl, pose;
            in >> x >> y >> w >> h >> blur >> expr >> light >> invalid >> occl >> pose;
            if (k < n) boxes.push_back(WiderBox{Box{x, y, x + w, y + h}, occl, invalid});
        }
        in.ignore(1 << 20, '\n');
        if (!heldOutName(path) || photos++ % kStride) continue;
        const facetest::Rgb src = facetest::loadJpeg(setsFile("wider_val/images/" + path));
        if (src.w == 0) continue;
        facetest::Img img = facetest::toFormat(src, 0x201);
        for (const WiderBox& b : boxes) {
            if (b.invalid || b.box.x2 - b.box.x1 < 0.06 * src.w) continue;
            Rate& r = kept[std::min(std::max(b.occlusion, 0), 2)];
            ++r.all;
            r.right += v.verdict(img, b.box) == 1;
        }
        for (int got = 0, tries = 0; got < 10 && tries < 2000; ++tries) {
            const double side = 24 + rnd() * (std::min(src.w, src.h) / 2 - 24);
            const double x = rnd() * (src.w - side), y = rnd() * (src.h - side);
            const Box q{x, y, x + side, y + side};
            bool clear = true;
            for (const WiderBox& b : boxes) {
                const double bs = std::max(b.box.x2 - b.box.x1, b.box.y2 - b.box.y1);
                const bool centred = bs >= 0.3 * side &&
                                     std::fabs((b.box.x1 + b.box.x2 - q.x1 - q.x2) / 2) <
                                         side / 4 &&
                                     std::fabs((b.box.y1 + b.box.y2 - q.y1 - q.y2) / 2) < side / 4;
                clear = clear && iou(q, b.box) < 0.2 && !centred;
            }
            if (!clear) continue;
            ++got;
            ++dropped.all;
            dropped.right += v.verdict(img, q) == 0;
        }
    }
    const Rate all{kept[0].right + kept[1].right + kept[2].right,
                   kept[0].all + kept[1].all + kept[2].all};
    if (all.all == 0) GTEST_SKIP() << "no held-out group photographs read (or no JPEG decoder)";
    std::printf(
        "verifier, held-out group photographs: keeps %d of %d faces (%.4f; unoccluded %d of %d, "
        "partly %d of %d, heavily %d of %d), drops %d of %d non-faces (%.4f)\n",
        all.right, all.all, all.value(), kept[0].right, kept[0].all, kept[1].right, kept[1].all,
        kept[2].right, kept[2].all, dropped.right, dropped.all, dropped.value());
    // Today 0.754 and 0.969.
    if (kStride == 1) {
        EXPECT_GE(all.value(), 0.65);
        EXPECT_GE(dropped.value(), 0.93);
    }
}

// Where each of the 68 annotated points sits among the aligner's 226.
const double kIndex68[68] = {0,   2,   4,   7,   9,   11,  13,  16,  18,  20,  22,  25,  27,  29,
                             31,  34,  36,  37,  39,  42,  44,  47,  57,  60,  62,  65,  67,  190,
                             191, 192, 193, 133, 134, 136, 138, 139, 77,  81,  85,  89,  93,  97,
                             101, 105, 109, 113, 117, 121, 148, 150, 152, 154, 156, 158, 160, 162,
                             164, 166, 168, 170, 172, 174, 176, 178, 180, 182, 184, 186};

struct LandmarkFigures {
    int faces = 0, kept = 0;
    double mean = 0, shape = 0;
    double part[5] = {0, 0, 0, 0, 0};
};

// Mean error over the eye distance (the two eye rings' centres) of the
// aligner's points on the annotated faces, given their boxes; per part of the
// face (jaw, brows, nose, eyes, mouth: the 68 points' usual ranges) and once
// each face's own shift and scale are taken out (what is left is the shape).
LandmarkFigures landmarkError(const std::vector<Photo>& photos, const std::string& dir) {
    LandmarkFigures fig;
    std::vector<u8> mem(FACE_FACADE_BLOCK + (1 << 16));
    LockedPool* pool = poolCreate(mem.data(), mem.size());
    FaceEngineFacadeRec* f = faceAlignFacadeCreate(pool);
    EXPECT_NE(f, nullptr);
    if (!f) return fig;
    const int partEnd[5] = {17, 27, 36, 48, 68};
    double sum = 0, shapeSum = 0, partSum[5] = {0, 0, 0, 0, 0};
    for (const Photo& ph : photos) {
        const facetest::Rgb src = facetest::loadJpeg(dir + "/" + ph.file);
        EXPECT_GT(src.w, 0) << ph.file;
        if (src.w == 0) continue;
        facetest::Img img = facetest::toFormat(src, 0x701);
        CompactImage ci = {0x701, img.planes[0].data(), src.w, src.h, img.im.pitch[0]};
        for (const Face& fc : ph.faces) {
            if (fc.pts.size() != 136) continue;
            FaceRect r = {i32(std::lround(fc.box.x1)), i32(std::lround(fc.box.y1)),
                          i32(std::lround(fc.box.x2 - fc.box.x1)),
                          i32(std::lround(fc.box.y2 - fc.box.y1))};
            i32 o = 1;
            FaceRectList list = {&r, 1, &o};
            std::vector<FaceAlignResult> out(FA_CONTEXTS);
            // A face the aligner drops (low confidence) answers FA_NO_RESULT.
            const i32 rc = faceAlignFacadeProcess(f, &ci, &list, 0, 4, out.data());
            EXPECT_TRUE(rc == 0 || rc == FA_NO_RESULT) << rc;
            ++fig.faces;
            if (out[0].status != 0) continue;
            ++fig.kept;
            double ex[2] = {0, 0}, ey[2] = {0, 0};
            for (int k = 36; k < 48; ++k) {
                ex[k >= 42] += fc.pts[2 * k] / 6;
                ey[k >= 42] += fc.pts[2 * k + 1] / 6;
            }
            const double eye = std::hypot(ex[1] - ex[0], ey[1] - ey[0]);
            double err = 0;
            for (int k = 0, part = 0; k < 68; ++k) {
                const int i = int(kIndex68[k]);
                const double px = out[0].points[2 * i], py = out[0].points[2 * i + 1];
                const double e = std::hypot(px - fc.pts[2 * k], py - fc.pts[2 * k + 1]);
                if (k == partEnd[part]) ++part;
                const int first = part ? partEnd[part - 1] : 0;
                partSum[part] += e / eye / (partEnd[part] - first);
                err += e;
            }
            sum += err / 68 / eye;
            double m[2] = {0, 0}, t[2] = {0, 0}, ms = 0, ts = 0, shape = 0;
            for (int k = 0; k < 68; ++k)
                for (int a = 0; a < 2; ++a) {
                    m[a] += out[0].points[2 * int(kIndex68[k]) + a] / 68;
                    t[a] += fc.pts[2 * k + a] / 68;
                }
            for (int k = 0; k < 68; ++k) {
                const float* q = out[0].points + 2 * int(kIndex68[k]);
                ms += std::hypot(q[0] - m[0], q[1] - m[1]);
                ts += std::hypot(fc.pts[2 * k] - t[0], fc.pts[2 * k + 1] - t[1]);
            }
            for (int k = 0; k < 68; ++k) {
                const float* q = out[0].points + 2 * int(kIndex68[k]);
                shape += std::hypot((q[0] - m[0]) * ts / ms + t[0] - fc.pts[2 * k],
                                    (q[1] - m[1]) * ts / ms + t[1] - fc.pts[2 * k + 1]);
            }
            shapeSum += shape / 68 / eye;
        }
    }
    faceAlignFacadeDestroy(&f);
    poolDestroy(pool);
    if (fig.kept) {
        fig.mean = sum / fig.kept;
        fig.shape = shapeSum / fig.kept;
        for (int part = 0; part < 5; ++part) fig.part[part] = partSum[part] / fig.kept;
    }
    return fig;
}

// Prints the figures and checks them against ceilings: the mean, then jaw,
// brows, nose, eyes, mouth.
void checkFigures(const char* set, const LandmarkFigures& fig, double maxMean,
                  const double (&maxPart)[5]) {
    const char* partName[5] = {"jaw", "brows", "nose", "eyes", "mouth"};
    std::printf("landmarks, %s: %d held-out faces, %d kept, mean error / eye distance %.4f\n", set,
                fig.faces, fig.kept, fig.mean);
    for (int part = 0; part < 5; ++part) std::printf("  %s %.4f\n", partName[part], fig.part[part]);
    std::printf("  with each face's shift and scale taken out %.4f\n", fig.shape);
    EXPECT_LE(fig.mean, maxMean) << set;
    for (int part = 0; part < 5; ++part) EXPECT_LE(fig.part[part], maxPart[part]) << partName[part];
    EXPECT_GE(fig.kept * 100, fig.faces * 90) << set;
}

TEST(FaceNetsHeldOut, LandmarkErrorOverEyeDistance) {
    const std::vector<Photo> photos = loadLabels(dataFile("testing_with_face_landmarks.xml"));
    if (photos.empty() || facetest::loadJpeg(dataFile(photos[0].file)).w == 0)
        GTEST_SKIP() << "no held-out faces (PLN_TEST_DATA) or no JPEG decoder";
    const LandmarkFigures fig = landmarkError(photos, facetest::dataDir() + "/faces");
    ASSERT_GT(fig.kept, 0);
    // Today 0.0815 (jaw 0.0815, brows 0.0837, nose 0.0750, eyes 0.0603, mouth 0.0960).
    checkFigures("testing file", fig, 0.088, {0.09, 0.092, 0.085, 0.07, 0.105});
}

// The held-out LFPW faces with boxes in the landmark training file's
// convention: the 68 points' extent scaled by 1.0458, its centre moved up and
// left by 0.0833 of it (medians over that file's faces, as lfpw.py fits them).
// Sanitizer and emulator builds take every fourth face.
std::vector<Photo> lfpwHeldOut(const std::string& dir) {
    std::vector<Photo> out;
    std::ifstream list(dir + "/crop_boxes.csv");
    std::string line;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__)
    const int every = 4;
#else
    const int every = 1;
#endif
    int n = 0;
    while (std::getline(list, line)) {
        const std::string stem = line.substr(0, line.find(','));
        if (stem.rfind("image_", 0) != 0 || !heldOutName(stem) || n++ % every != 0) continue;
        std::ifstream in(dir + "/" + stem + ".pts");
        std::string t;
        while (in >> t && t != "{") {
        }
        Face fc{};
        double v;
        while (in >> v) fc.pts.push_back(v);
        if (fc.pts.size() != 136) continue;
        double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
        for (int k = 0; k < 68; ++k)
            for (int a = 0; a < 2; ++a) {
                lo[a] = std::min(lo[a], fc.pts[2 * k + a]);
                hi[a] = std::max(hi[a], fc.pts[2 * k + a]);
            }
        const double side = std::max(hi[0] - lo[0], hi[1] - lo[1]), half = side * 1.045813 / 2;
        const double cx = (lo[0] + hi[0]) / 2 - 0.083333 * side,
                     cy = (lo[1] + hi[1]) / 2 - 0.083333 * side;
        fc.box = Box{cx - half, cy - half, cx + half, cy + half};
        out.push_back(Photo{stem + ".jpg", {fc}});
    }
    return out;
}

TEST(FaceNetsHeldOut, LandmarkErrorOnLfpwHeldOut) {
    const std::string dir = facetest::dataDir() + "/facesets/lfpw_train";
    const std::vector<Photo> photos = lfpwHeldOut(dir);
    if (photos.empty() || facetest::loadJpeg(dir + "/" + photos[0].file).w == 0)
        GTEST_SKIP() << "no LFPW faces (PLN_TEST_DATA) or no JPEG decoder";
    const LandmarkFigures fig = landmarkError(photos, dir);
    ASSERT_GT(fig.kept, 0);
    // Today 0.0928 (jaw 0.1263, brows 0.0874, nose 0.0817, eyes 0.0658, mouth 0.0883); every
    // fourth face 0.0904 (brows 0.0918). The weights trained on the 44 faces alone gave 0.161.
    checkFigures("LFPW held-out part", fig, 0.10, {0.135, 0.10, 0.09, 0.075, 0.097});
}

}  // namespace
