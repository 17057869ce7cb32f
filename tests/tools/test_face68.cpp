// The aligner's points as the 68 of the annotation layout, and face_forward's
// align command against the aligner run in-process on the same image.
#include <gtest/gtest.h>

#ifdef PLN_HAVE_SWEEP_RENDER
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "face/aligner/falign.h"
#include "face/face.h"
#include "face68.h"
#include "image_io.h"
#include "sweep_render.h"
#include "lockpool.h"

namespace {

// The 68 points' mirror partners (left and right of the face swapped).
int mirror68(int k) {
    if (k <= 16) return 16 - k;
    if (k <= 26) return 43 - k;
    if (k <= 30) return k;
    if (k <= 35) return 66 - k;
    static const int eyes[12] = {45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40};
    if (k <= 47) return eyes[k - 36];
    static const int mouth[20] = {54, 53, 52, 51, 50, 49, 48, 59, 58, 57,
                                  56, 55, 64, 63, 62, 61, 60, 67, 66, 65};
    return mouth[k - 48];
}

struct P {
    float x, y;
};

std::vector<P> meanFace68() {
    float p[2 * FACE68_POINTS];
    face68FromAligner(kFaMeanShapeB, p);
    std::vector<P> out;
    for (int k = 0; k < FACE68_POINTS; ++k) out.push_back(P{p[2 * k], p[2 * k + 1]});
    return out;
}

// The mean face is made symmetric about x = 63 of its 128-unit frame: a point
// mapped to the wrong aligner point breaks the mirror pairs. Jaw points 2, 6,
// 10 and 14 sit on aligner points that are not mirror images of each other
// (the labels put them so), and are left to the order checks below.
TEST(Face68, MeanFaceMirrorsIntoItself) {
    const std::vector<P> p = meanFace68();
    for (int k = 0; k < FACE68_POINTS; ++k) {
        if (k < 17 && k % 4 == 2) continue;
        const P& q = p[size_t(mirror68(k))];
        EXPECT_NEAR(q.x, 126.0f - p[size_t(k)].x, 0.05f) << "point " << k;
        EXPECT_NEAR(q.y, p[size_t(k)].y, 0.05f) << "point " << k;
    }
}

// Each part where the annotations put it: the order along the contours and the
// parts' places on the face.
TEST(Face68, PartsInTheirPlaces) {
    const std::vector<P> p = meanFace68();
    for (int k = 1; k <= 16; ++k) EXPECT_GT(p[size_t(k)].x, p[size_t(k - 1)].x) << "jaw " << k;
    for (int k = 1; k <= 8; ++k) EXPECT_GT(p[size_t(k)].y, p[size_t(k - 1)].y) << "jaw " << k;
    for (int k = 18; k <= 26; ++k) {
        if (k != 22) {
            EXPECT_GT(p[size_t(k)].x, p[size_t(k - 1)].x) << "brow " << k;
        }
    }
    for (int k = 28; k <= 30; ++k) EXPECT_GT(p[size_t(k)].y, p[size_t(k - 1)].y) << "bridge " << k;
    for (int k = 32; k <= 35; ++k)
        EXPECT_GT(p[size_t(k)].x, p[size_t(k - 1)].x) << "nostrils " << k;
    // Eyes: corners 36, 39 (image left) and 42, 45; the upper lid above the lower.
    const int eye0[2] = {36, 42};
    for (int e : eye0) {
        EXPECT_LT(p[size_t(e)].x, p[size_t(e + 3)].x) << "eye " << e;
        EXPECT_LT(p[size_t(e + 1)].y, p[size_t(e + 5)].y) << "eye " << e;
        EXPECT_LT(p[size_t(e + 2)].y, p[size_t(e + 4)].y) << "eye " << e;
        // The ring's middle is the pupil the aligner places.
        float cx = 0, cy = 0;
        for (int k = e; k < e + 6; ++k) {
            cx += p[size_t(k)].x / 6;
            cy += p[size_t(k)].y / 6;
        }
        const int pupil = e == 36 ? 188 : 189;
        EXPECT_NEAR(cx, kFaMeanShapeB[2 * pupil], 1.5f) << "eye " << e;
        EXPECT_NEAR(cy, kFaMeanShapeB[2 * pupil + 1], 1.5f) << "eye " << e;
    }
    // Brows over the eyes, the nose between them and the mouth, the chin lowest.
    EXPECT_LT(p[19].y, p[37].y);
    EXPECT_LT(p[24].y, p[44].y);
    EXPECT_GT(p[30].y, p[39].y);
    EXPECT_LT(p[33].y, p[51].y);
    EXPECT_LT(p[48].x, p[54].x);
    EXPECT_LT(p[51].y, p[62].y);
    EXPECT_LT(p[62].y, p[66].y);
    EXPECT_LT(p[66].y, p[57].y);
    for (int k = 0; k < FACE68_POINTS; ++k) {
        if (k != 8) {
            EXPECT_GT(p[8].y, p[size_t(k)].y) << "point " << k;
        }
    }
}

#if defined(PLN_FACE_FORWARD)
std::string run(const std::string& cmd) {
    std::string out;
    std::FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The tool's 68 points of each face, or an empty row for a dropped face.
std::vector<std::vector<float>> parse(const std::string& out, int faces) {
    std::vector<std::vector<float>> rows(static_cast<size_t>(faces));
    std::istringstream in(out);
    std::string line;
    int face = -1;
    while (std::getline(in, line)) {
        if (line.rfind("face ", 0) == 0) face = std::atoi(line.c_str() + 5);
        if (line.rfind("points68 ", 0) == 0 && face >= 0 && face < faces) {
            std::istringstream v(line.substr(9));
            float x;
            while (v >> x) rows[size_t(face)].push_back(x);
        }
    }
    return rows;
}

// Faces of a photograph through the tool, as an image file and as an NV12
// frame, against the aligner run here on the same pixels.
TEST(FaceForwardAlign, PrintsTheAlignersPointsAs68) {
    const char* data = std::getenv("PLN_TEST_DATA");
    sweep::RgbImage rgb;
    std::string err;
    if (!sweep::readImage(std::string(data ? data : PLN_DEFAULT_TEST_DATA) +
                              "/faces/2008_002470.jpg",
                          &rgb, &err))
        GTEST_SKIP() << "no photograph (PLN_TEST_DATA): " << err;
    char dir[] = "/tmp/face68_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string png = std::string(dir) + "/photo.png",
                      nv12 = std::string(dir) + "/frame.nv12";
    ASSERT_TRUE(sweep::writePng(png, rgb, nullptr, &err)) << err;
    // The frame: the photograph's grey as luma, neutral chroma.
    const i32 w = rgb.width & ~1, h = rgb.height & ~1;
    std::vector<u8> luma(size_t(w) * h);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) {
            const u8* q = &rgb.px[(size_t(y) * rgb.width + x) * 3];
            luma[size_t(y) * w + x] = u8((117 * q[2] + 601 * q[1] + 306 * q[0]) >> 10);
        }
    {
        std::ofstream f(nv12, std::ios::binary);
        f.write(reinterpret_cast<const char*>(luma.data()), std::streamsize(luma.size()));
        const std::vector<char> uv(luma.size() / 2, char(128));
        f.write(uv.data(), std::streamsize(uv.size()));
    }
    // The annotated boxes of the photograph's first three faces.
    std::vector<FaceRect> boxes = {{274, 181, 52, 53}, {55, 156, 44, 44}, {146, 166, 37, 37}};
    std::string args;
    for (const FaceRect& b : boxes)
        args += " " + std::to_string(b.x) + " " + std::to_string(b.y) + " " +
                std::to_string(b.width) + " " + std::to_string(b.height);
    struct Case {
        const char* name;
        std::string cmd;
        CompactImage im;
    };
    const Case cases[] = {
        {"image", std::string(PLN_FACE_FORWARD) + " align " + png + args,
         CompactImage{0x204, rgb.px.data(), rgb.width, rgb.height, rgb.width * 3}},
        {"frame",
         std::string(PLN_FACE_FORWARD) + " align " + nv12 + " " + std::to_string(w) + " " +
             std::to_string(h) + args,
         CompactImage{0x801, luma.data(), w, h, w}},
    };
    std::vector<u8> mem(FACE_FACADE_BLOCK + (1 << 16));
    LockedPool* pool = poolCreate(mem.data(), mem.size());
    FaceEngineFacadeRec* f = faceAlignFacadeCreate(pool);
    ASSERT_NE(f, nullptr);
    for (const Case& c : cases) {
        const std::vector<std::vector<float>> got = parse(run(c.cmd), int(boxes.size()));
        std::vector<i32> turns(boxes.size(), 1);
        FaceRectList list = {boxes.data(), i32(boxes.size()), turns.data()};
        std::vector<FaceAlignResult> out(FA_CONTEXTS);
        CompactImage im = c.im;
        const i32 rc = faceAlignFacadeProcess(f, &im, &list, 0, 4, out.data());
        ASSERT_TRUE(rc == 0 || rc == FA_NO_RESULT) << c.name;
        int kept = 0;
        for (size_t k = 0; k < boxes.size(); ++k) {
            if (out[k].status != 0) {
                EXPECT_TRUE(got[k].empty()) << c.name << " face " << k << " was dropped";
                continue;
            }
            ++kept;
            ASSERT_EQ(got[k].size(), size_t(2 * FACE68_POINTS)) << c.name << " face " << k;
            for (int i = 0; i < FACE68_POINTS; ++i)
                for (int a = 0; a < 2; ++a)
                    EXPECT_NEAR(got[k][size_t(2 * i + a)], out[k].points[2 * kFace68Index[i] + a],
                                0.006f)
                        << c.name << " face " << k << " point " << i;
        }
        EXPECT_GT(kept, 0) << c.name;
    }
    faceAlignFacadeDestroy(&f);
    poolDestroy(pool);
    std::remove(png.c_str());
    std::remove(nv12.c_str());
    rmdir(dir);
}
#endif

}  // namespace
#endif
