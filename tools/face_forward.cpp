// One or more detections through the face detector facade on a 1920x1080 two-plane
// frame, on the calling thread: the forward whose instructions
// scripts/face_insns.sh counts under the emulator. Built with the sweep renderer
// it also renders the frame: a view of a wide photograph with a face photograph
// pasted into it, written as a raw NV12 file (luma rows, then interleaved chroma
// rows, no padding) that the Arm build reads. With `align` it runs the aligner on
// given face boxes and prints each face's landmarks as the 68 points of the usual
// annotation layout (jaw 0..16, brows 17..26, nose 27..35, eyes 36..47, mouth
// 48..67), so any set annotated that way can score the aligner.
//
//   face_forward run FRAME|synthetic WIDTH HEIGHT N   N detections; prints the faces
//   face_forward align FRAME WIDTH HEIGHT X Y W H...  the aligner on an NV12 frame's luma
//   face_forward align IMAGE X Y W H...               (renderer builds) on a JPEG or PNG
//   face_forward render OUT PHOTO [FACE]              (renderer builds) writes a frame
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "face/aligner/falign.h"
#include "face/face.h"
#include "face68.h"

#ifdef PLN_HAVE_SWEEP_RENDER
#include <algorithm>

#include "image_io.h"
#include "sweep_render.h"
#endif

namespace {

// The frame of the detector benchmark: a fixed pattern.
void syntheticFrame(int w, int h, std::vector<u8>* y, std::vector<u8>* uv) {
    y->resize(size_t(w) * h);
    uv->resize(size_t(w) * h / 2);
    for (size_t i = 0; i < y->size(); ++i) (*y)[i] = u8((i * 7) ^ (i >> 9));
    for (size_t i = 0; i < uv->size(); ++i) (*uv)[i] = u8(128 + (i % 17));
}

bool readFrame(const char* path, int w, int h, std::vector<u8>* y, std::vector<u8>* uv) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    y->resize(size_t(w) * h);
    uv->resize(size_t(w) * h / 2);
    const bool ok = std::fread(y->data(), 1, y->size(), f) == y->size() &&
                    std::fread(uv->data(), 1, uv->size(), f) == uv->size();
    std::fclose(f);
    return ok;
}

int run(const char* frame, int w, int h, int n) {
    if (w < 2 || h < 2 || (w | h) & 1 || w > 8192 || h > 8192 || n < 0) {
        std::fprintf(stderr, "face_forward: bad size or count\n");
        return 2;
    }
    std::vector<u8> y, uv;
    if (std::strcmp(frame, "synthetic") == 0) {
        syntheticFrame(w, h, &y, &uv);
    } else if (!readFrame(frame, w, h, &y, &uv)) {
        std::fprintf(stderr, "face_forward: cannot read %dx%d NV12 frame %s\n", w, h, frame);
        return 1;
    }
    PlaneImage im = {};
    im.format = 0x801;
    im.width = w;
    im.height = h;
    im.plane[0] = y.data();
    im.plane[1] = uv.data();
    im.pitch[0] = w;
    im.pitch[1] = w;
    std::vector<u8> mem(FACE_FACADE_BLOCK + (1 << 16));
    LockedPool* pool = poolCreate(mem.data(), mem.size());
    FaceEngineFacadeRec* f = pool ? faceDetFacadeCreate(pool, 18, 8) : nullptr;
    if (!f) {
        std::fprintf(stderr, "face_forward: facade not created\n");
        if (pool) poolDestroy(pool);
        return 1;
    }
    int rc = 0;
    FaceList* out = nullptr;
    for (int k = 0; k < n && rc == 0; ++k)
        rc = faceDetFacadeProcess(f, &im, &out, 5, 4, nullptr, nullptr);
    std::printf("%d detections, code %d, %d faces", n, rc, out ? out->count : 0);
    for (int k = 0; out && k < out->count; ++k)
        std::printf(" [%d,%d..%d,%d]", out->rects[k].left, out->rects[k].top, out->rects[k].right,
                    out->rects[k].bottom);
    std::printf("\n");
    faceDetFacadeDestroy(&f);
    poolDestroy(pool);
    return rc == 0 ? 0 : 1;
}

// The aligner on up to FA_CONTEXTS upright boxes (x, y, width, height, whole
// pixels). Prints per face its status, roll, yaw and pitch in degrees and, when
// kept, a line of the 68 points' x and y.
int align(CompactImage* im, char** box, int nbox) {
    if (nbox < 1 || nbox > FA_CONTEXTS) {
        std::fprintf(stderr, "face_forward: 1 to %d boxes\n", int(FA_CONTEXTS));
        return 2;
    }
    std::vector<FaceRect> rects(static_cast<size_t>(nbox));
    std::vector<i32> turns(static_cast<size_t>(nbox), 1);
    for (int k = 0; k < nbox; ++k)
        rects[size_t(k)] = FaceRect{std::atoi(box[4 * k]), std::atoi(box[4 * k + 1]),
                                    std::atoi(box[4 * k + 2]), std::atoi(box[4 * k + 3])};
    std::vector<u8> mem(FACE_FACADE_BLOCK + (1 << 16));
    LockedPool* pool = poolCreate(mem.data(), mem.size());
    FaceEngineFacadeRec* f = pool ? faceAlignFacadeCreate(pool) : nullptr;
    if (!f) {
        std::fprintf(stderr, "face_forward: facade not created\n");
        if (pool) poolDestroy(pool);
        return 1;
    }
    FaceRectList list = {rects.data(), nbox, turns.data()};
    std::vector<FaceAlignResult> out(FA_CONTEXTS);
    const i32 rc = faceAlignFacadeProcess(f, im, &list, 0, 4, out.data());
    std::printf("align: code %d, %d faces\n", rc, nbox);
    for (int k = 0; k < nbox && (rc == 0 || rc == FA_NO_RESULT); ++k) {
        const FaceAlignResult& r = out[size_t(k)];
        std::printf("face %d: status %d roll %.2f yaw %.2f pitch %.2f\n", k, r.status,
                    double(r.roll), double(r.yaw), double(r.pitch));
        if (r.status != 0) continue;
        float p68[2 * FACE68_POINTS];
        face68FromAligner(r.points, p68);
        std::printf("points68");
        for (int i = 0; i < 2 * FACE68_POINTS; ++i) std::printf(" %.2f", double(p68[i]));
        std::printf("\n");
    }
    faceAlignFacadeDestroy(&f);
    poolDestroy(pool);
    return rc == 0 || rc == FA_NO_RESULT ? 0 : 1;
}

int alignFrame(const char* frame, int w, int h, char** box, int nbox) {
    if (w < 2 || h < 2 || (w | h) & 1 || w > 8192 || h > 8192) {
        std::fprintf(stderr, "face_forward: bad size\n");
        return 2;
    }
    std::vector<u8> y, uv;
    if (!readFrame(frame, w, h, &y, &uv)) {
        std::fprintf(stderr, "face_forward: cannot read %dx%d NV12 frame %s\n", w, h, frame);
        return 1;
    }
    CompactImage im = {0x801, y.data(), w, h, w};
    return align(&im, box, nbox);
}

#ifdef PLN_HAVE_SWEEP_RENDER
int alignImage(const char* path, char** box, int nbox) {
    sweep::RgbImage rgb;
    std::string err;
    if (!sweep::readImage(path, &rgb, &err)) {
        std::fprintf(stderr, "face_forward: %s\n", err.c_str());
        return 1;
    }
    CompactImage im = {0x204, rgb.px.data(), rgb.width, rgb.height, rgb.width * 3};
    return align(&im, box, nbox);
}

// A 1920x1080 view of the photograph straight ahead with the head and shoulders of
// the face photograph (the astronaut's framing) pasted left of the middle, as NV12.
int render(const char* outPath, const char* photoPath, const char* facePath) {
    sweep::RgbImage photo, face, frame;
    std::string err;
    if (!sweep::readImage(photoPath, &photo, &err)) {
        std::fprintf(stderr, "face_forward: %s\n", err.c_str());
        return 1;
    }
    const sweep::Source src{&photo, sweep::Projection::Equirect};
    const sweep::Camera cam{1920, 1080, 64.0, 0};
    const double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    sweep::renderView(src, cam, m, &frame, 4);
    if (facePath) {
        if (!sweep::readImage(facePath, &face, &err)) {
            std::fprintf(stderr, "face_forward: %s\n", err.c_str());
            return 1;
        }
        // The head and shoulders, the face about a seventh of the frame wide.
        const int cx0 = face.width * 100 / 512, cw = face.width * 312 / 512,
                  ch = std::min(face.height, face.width * 400 / 512);
        sweep::RgbImage head;
        head.width = cw;
        head.height = ch;
        head.px.resize(size_t(cw) * ch * 3);
        for (int yy = 0; yy < ch; ++yy)
            std::memcpy(&head.px[size_t(yy) * cw * 3],
                        &face.px[(size_t(yy) * face.width + cx0) * 3], size_t(cw) * 3);
        sweep::RgbImage big;
        sweep::resizeRgb(head, cw * 11 / 5, ch * 11 / 5, &big);
        const int x0 = frame.width / 4, y0 = std::max(0, frame.height - big.height);
        for (int yy = 0; yy < big.height && y0 + yy < frame.height; ++yy)
            std::memcpy(&frame.px[(size_t(y0 + yy) * frame.width + x0) * 3],
                        &big.px[size_t(yy) * big.width * 3],
                        size_t(std::min(big.width, frame.width - x0)) * 3);
    }
    sweep::Frame nv;
    if (!sweep::rgbToFrame(frame, PLN_FMT_NV12, &nv)) return 1;
    std::FILE* f = std::fopen(outPath, "wb");
    if (!f) {
        std::fprintf(stderr, "face_forward: cannot write %s\n", outPath);
        return 1;
    }
    bool ok = true;
    for (int p = 0; p < 2; ++p)
        for (int r = 0; r < (p ? nv.height / 2 : nv.height); ++r)
            ok = ok && std::fwrite(&nv.data[size_t(nv.offset[p]) + size_t(r) * nv.pitch[p]], 1,
                                   size_t(nv.width), f) == size_t(nv.width);
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : 1;
}
#endif

void usage() {
    std::fprintf(stderr,
                 "usage: face_forward run FRAME|synthetic WIDTH HEIGHT N\n"
                 "       face_forward align FRAME WIDTH HEIGHT X Y W H [X Y W H...]\n"
#ifdef PLN_HAVE_SWEEP_RENDER
                 "       face_forward align IMAGE X Y W H [X Y W H...]\n"
                 "       face_forward render OUT PHOTO [FACE]\n"
#endif
    );
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    // An NV12 frame gives its size before the boxes, an image file does not.
    if (argc >= 9 && (argc - 5) % 4 == 0 && std::strcmp(argv[1], "align") == 0)
        return alignFrame(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv + 5,
                          (argc - 5) / 4);
#ifdef PLN_HAVE_SWEEP_RENDER
    if (argc >= 7 && (argc - 3) % 4 == 0 && std::strcmp(argv[1], "align") == 0)
        return alignImage(argv[2], argv + 3, (argc - 3) / 4);
#endif
#ifdef PLN_HAVE_SWEEP_RENDER
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "render") == 0)
        return render(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
#endif
    usage();
    return 2;
}
