// Cylindrical warp against a floating-point reference, on a synthetic frame
// and on one rendered from the street photograph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "geom.h"
#include "stitch/canvas/canvas.h"
#include "stitch/warp/cylwarp.h"

#ifdef PLN_HAVE_OPENCV
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// A 4:2:0 frame with interleaved chroma that owns its pixels. img points into bytes, so a copied
// Frame still refers to the source's buffer until its plane pointers are set again.
struct Frame {
    i32 w = 0, h = 0;
    std::vector<u8> bytes;
    PlaneImage img{};
    void init(u32 format, i32 width, i32 height) {
        w = width;
        h = height;
        bytes.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
        img = PlaneImage{};
        img.format = format;
        img.width = w;
        img.height = h;
        img.plane[0] = bytes.data();
        img.plane[1] = bytes.data() + static_cast<size_t>(w) * h;
        img.pitch[0] = img.pitch[1] = w;
    }
    u8& y(i32 x, i32 r) { return bytes[static_cast<size_t>(r) * w + x]; }
    // Both coordinates round down to the 2x2 block, so any of its four pixels finds the same pair:
    // (5, 3) gives chroma row 1, byte 4.
    u8* uv(i32 x, i32 r) {
        return bytes.data() + static_cast<size_t>(w) * h + (r / 2) * w + (x & ~1);
    }
};

// Rotation about the vertical axis by yaw (the frame's centre looks toward
// canvas angle -yaw), then pitch about x and roll about z.
Mat3 rotation(double yaw, double pitch, double roll) {
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch),
                 cr = std::cos(roll), sr = std::sin(roll);
    // The matrices are row-major and the product is Ry * Rx * Rz, so a camera vector is rolled
    // first, then pitched, then turned by the yaw.
    const double Ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
    const double Rx[9] = {1, 0, 0, 0, cp, -sp, 0, sp, cp};
    const double Rz[9] = {cr, -sr, 0, sr, cr, 0, 0, 0, 1};
    double t[9], r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            t[i * 3 + j] = 0;
            for (int k = 0; k < 3; ++k) t[i * 3 + j] += Rx[i * 3 + k] * Rz[k * 3 + j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            r[i * 3 + j] = 0;
            for (int k = 0; k < 3; ++k) r[i * 3 + j] += Ry[i * 3 + k] * t[k * 3 + j];
        }
    Mat3 m;
    for (int i = 0; i < 9; ++i) m.m[i] = r[i];
    return m;
}

// Core, canvas and footprint of one warp; every footprint row fully spanned
// unless spans are given.
struct WarpSetup {
    SweepCore core{};
    SweepCanvas canvas{};
    EdgeTable tables[SWEEP_SLOTS]{};
    std::vector<i32> rows;
    SweepFrameRec frame{};
    std::vector<u8> block;
    BitMask* mask = nullptr;

    WarpSetup(double focal, double srcFocal, const IRect& fp, const Mat3& R) {
        core.focal = srcFocal;
        canvas.focal = focal;
        // canvas and tables hold pointers into this object and its rows vector, so a WarpSetup
        // must stay where it was built and not be copied.
        canvas.core = &core;
        canvas.frameRects = tables;
        tables[0].rect = fp;
        rows.resize(2 * static_cast<size_t>(fp.bottom - fp.top));
        for (size_t i = 0; i < rows.size(); i += 2) {
            // A row's span includes both ends while the rectangle's right side is exclusive, hence
            // the minus one.
            rows[i] = fp.left;
            rows[i + 1] = fp.right - 1;
        }
        tables[0].rows = rows.data();
        // The rotation is stored both in Q12 and in double; refPos reads the Q12 copy.
        mat3ToQ12(frame.rotQ12, &R);
        frame.rotFit = R;
    }
    int run(const PlaneImage& src, bool ex = false) {
        // Each run replaces the block, so an image obtained from out() before it no longer holds;
        // callers copy what they want to keep. The 8 spare bytes leave room for the alignment
        // below.
        block.assign(cylWarpBlockSize(&tables[0].rect, src.format) + 8, 0);
        // Rounds up to a multiple of 8: an address ending in 3 moves on by 5, and an aligned one
        // stays put because of the outer mask.
        void* at = block.data() + ((8 - (reinterpret_cast<uintptr_t>(block.data()) & 7)) & 7);
        return ex ? warpCylindricalEx(at, &mask, &src, &frame, &canvas, 0)
                  : warpCylindrical(at, &mask, &src, &frame, &canvas, 0);
    }
    const PlaneImage& out() const {
        // The image header sits at the aligned start of the block, so this offset must be computed
        // exactly as in run.
        const u8* p = block.data() + ((8 - (reinterpret_cast<uintptr_t>(block.data()) & 7)) & 7);
        return *reinterpret_cast<const PlaneImage*>(p);
    }
    // Bits are stored lowest first: x = 10 is bit 2 of byte 1.
    bool bit(i32 x, i32 y) const { return (mask->bits[y * mask->pitch + (x >> 3)] >> (x & 7)) & 1; }
};

// Source position of canvas pixel (X, Y) in double, through the Q12 rotation.
void refPos(const WarpSetup& s, const Frame& f, double X, double Y, double* u, double* v) {
    double R[9];
    // Using the rounded rotation keeps its Q12 rounding out of the measured error.
    for (int i = 0; i < 9; ++i) R[i] = s.frame.rotQ12[i] / 4096.0;
    const double F = s.canvas.focal, th = X / F;
    // Angle 0 looks along -z, so points in front have a negative depth and the minus signs in the
    // projection cancel it.
    const double P[3] = {F * std::sin(th), Y, -F * std::cos(th)};
    double c[3];
    // This multiplies by the transpose, which for a rotation is the inverse: it takes the canvas
    // ray back into the camera's axes.
    for (int j = 0; j < 3; ++j) c[j] = R[j] * P[0] + R[3 + j] * P[1] + R[6 + j] * P[2];
    *u = -s.core.focal * c[0] / c[2] + (f.w - 1) / 2.0;
    *v = -s.core.focal * c[1] / c[2] + (f.h - 1) / 2.0;
}

// Reads the pixels at ix + 1 and iy + 1 without clamping, so the caller must keep the position
// inside the frame; compare does so with its in test.
double bilinear(Frame& f, double u, double v) {
    const int ix = static_cast<int>(std::floor(u)), iy = static_cast<int>(std::floor(v));
    const double fx = u - ix, fy = v - iy;
    const double top = f.y(ix, iy) + (f.y(ix + 1, iy) - f.y(ix, iy)) * fx;
    const double bot = f.y(ix, iy + 1) + (f.y(ix + 1, iy + 1) - f.y(ix, iy + 1)) * fx;
    return top + (bot - top) * fy;
}

struct Compare {
    long n = 0, within1 = 0, within3 = 0, maskWrong = 0, chromaN = 0, chromaClose = 0;
};

// Judges the result of the latest run, so s.run must have succeeded with this same frame first.
Compare compare(WarpSetup& s, Frame& f) {
    Compare c;
    const PlaneImage& o = s.out();
    const IRect& fp = s.tables[0].rect;
    for (i32 y = 0; y < o.height; ++y)
        for (i32 x = 0; x < o.width; ++x) {
            double u, v;
            refPos(s, f, fp.left + x, fp.top + y, &u, &v);
            // The in and out tests leave a border strip between them, for example u from w - 2 up
            // to w, where the mask may go either way.
            const bool in = u >= 1 && u < f.w - 2 && v >= 1 && v < f.h - 2;
            const bool out = u < -1 || u >= f.w || v < -1 || v >= f.h;
            const bool set = s.bit(x, y);
            // A set bit is demanded only if the top left pixel of the 2x2 block is inside too:
            // pixel (7, 5) is also checked at (6, 4).
            const bool blockIn = [&] {
                double bu, bv;
                refPos(s, f, fp.left + (x & ~1), fp.top + (y & ~1), &bu, &bv);
                return bu >= 1 && bu < f.w - 2 && bv >= 1 && bv < f.h - 2;
            }();
            if ((in && blockIn && !set) || (out && set)) ++c.maskWrong;
            // Only masked pixels well inside the source count towards the shares; a mask error has
            // already been counted above.
            if (!in || !set) continue;
            // The reference stores by truncation, as the float conversions do.
            const double d = std::fabs(o.plane[0][y * o.pitch[0] + x] -
                                       std::floor(bilinear(f, u, v)));
            ++c.n;
            c.within1 += d <= 1.0 + 1e-9;
            c.within3 += d <= 3.0 + 1e-9;
            // Chroma is checked once per 2x2 block, against the nearest source pair rather than an
            // interpolated one, which is why two levels are allowed.
            if (((x | y) & 1) == 0) {
                const u8* sc = f.uv(static_cast<int>(std::floor(u)),
                                    static_cast<int>(std::floor(v)));
                const u8* oc = o.plane[1] + (y / 2) * o.pitch[1] + x;
                ++c.chromaN;
                c.chromaClose += std::abs(sc[0] - oc[0]) <= 2 && std::abs(sc[1] - oc[1]) <= 2;
            }
        }
    return c;
}

// The warp of the 0x802 copy equals that of 0x801 with each chroma pair swapped.
void expectOrderKept(WarpSetup& s, Frame& f) {
    ASSERT_EQ(0, s.run(f.img));
    const PlaneImage a = s.out();
    // The second run overwrites the block, so the first result is copied and its luma found again
    // by offset. After that run only the sizes in a may be used, not its plane pointers.
    const std::vector<u8> first(s.block);
    const size_t off = static_cast<size_t>(a.plane[0] - s.block.data());
    Frame g = f;
    g.img.format = 0x802;
    // The copied header still points at f's pixels; without these two lines the swap below would
    // have no effect on the warp.
    g.img.plane[0] = g.bytes.data();
    g.img.plane[1] = g.bytes.data() + static_cast<size_t>(g.w) * g.h;
    for (size_t i = static_cast<size_t>(g.w) * g.h; i + 1 < g.bytes.size(); i += 2)
        std::swap(g.bytes[i], g.bytes[i + 1]);
    ASSERT_EQ(0, s.run(g.img));
    const PlaneImage& b = s.out();
    EXPECT_EQ(0x802u, b.format);
    const size_t luma = static_cast<size_t>(a.width) * a.height;
    const u8* pa = first.data() + off;
    EXPECT_EQ(0, std::memcmp(pa, b.plane[0], luma));
    long swapped = 0, pairs = 0;
    for (i32 y = 0; y < a.height / 2; ++y)
        for (i32 x = 0; x + 1 < a.width; x += 2) {
            // The first image is read as packed, with rows a.width bytes apart and chroma directly
            // behind luma.
            const u8* ca = pa + luma + y * a.width + x;
            const u8* cb = b.plane[1] + y * b.pitch[1] + x;
            ++pairs;
            swapped += ca[0] == cb[1] && ca[1] == cb[0];
        }
    EXPECT_EQ(pairs, swapped);
}

// Shares in per mille. The kernel truncates three times (both rows, then the
// mix), so it runs up to two levels below the truncated reference; the node
// grid adds a fraction of a pixel of position on sharp detail.
void expectClose(WarpSetup& s, Frame& f, long within1, long within3) {
    ASSERT_EQ(0, s.run(f.img));
    const Compare c = compare(s, f);
    // Demands enough compared pixels for the shares to mean something; an empty comparison would
    // otherwise satisfy them all.
    ASSERT_GT(c.n, 1000);
    // Multiplied out to avoid division: 985 asks for at least 98.5 percent of the pixels.
    EXPECT_GE(c.within1 * 1000, c.n * within1) << c.within1 << " of " << c.n;
    EXPECT_GE(c.within3 * 1000, c.n * within3) << c.within3 << " of " << c.n;
    EXPECT_EQ(0, c.maskWrong);
    EXPECT_GE(c.chromaClose, c.chromaN * 97 / 100) << c.chromaClose << " of " << c.chromaN;
    // This runs the warp again and replaces the block, so it has to follow the comparison.
    expectOrderKept(s, f);
}

void synthetic(Frame& f, i32 w, i32 h) {
    f.init(0x801, w, h);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x)
            f.y(x, y) = static_cast<u8>(128 + 90 * std::sin(x / 9.0) * std::cos(y / 7.0));
    for (i32 y = 0; y < h; y += 2)
        for (i32 x = 0; x < w; x += 2) {
            f.uv(x, y)[0] = static_cast<u8>(64 + x / 8);
            f.uv(x, y)[1] = static_cast<u8>(200 - y / 8);
        }
}

#ifdef PLN_HAVE_OPENCV
const char* dataDir() {
    const char* d = std::getenv("PLN_TEST_DATA");
    return d ? d : PLN_DEFAULT_TEST_DATA;
}
#endif

}  // namespace

TEST(CylWarp, SyntheticFrameMatchesFloatReference) {
    Frame f;
    synthetic(f, 320, 240);
    const double yaw = 0.25;
    // Sizes off the 16-pixel grid: the last node row and column are clamped.
    const IRect fp{-static_cast<i32>(300 * yaw) - 157, -117, -static_cast<i32>(300 * yaw) + 150,
                   114};
    // The footprint spans -232 to 75, 307 by 231 pixels, around -75, where a yaw of 0.25 at focal
    // 300 puts the frame's centre.
    WarpSetup s(300.0, 300.0, fp, rotation(yaw, 0.04, 0.03));
    expectClose(s, f, 985, 1000);
}

TEST(CylWarp, StreetFrameMatchesFloatReference) {
#ifndef PLN_HAVE_OPENCV
    GTEST_SKIP() << "OpenCV not found: the photograph cannot be read";
#else
    const std::string path = std::string(dataDir()) + "/equirect/street.jpg";
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) GTEST_SKIP() << "test data absent: " << path;
    // The panorama at half the frame's angular resolution, as a lens blurs it.
    cv::Mat small, yuv;
    // A full turn at focal 520 would take 2 * pi * 520, about 3267 columns; half of that is 1633.
    const int cols = static_cast<int>(M_PI * 520.0);
    cv::resize(bgr, small, cv::Size(cols, cols / 2), 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, yuv, cv::COLOR_BGR2YUV);
    // Perspective frame of 640x480, focal 520, looking 0.6 rad to the side.
    const i32 w = 640, h = 480;
    const double fs = 520.0;
    const Mat3 view = rotation(0.6, -0.05, 0.02);
    Frame f;
    f.init(0x801, w, h);
    // Renders one frame pixel by the inverse route of refPos: the pixel's ray is turned by view
    // itself, not its transpose, and its longitude and latitude pick the panorama position.
    auto sample = [&](double px, double py, int ch) {
        const double lon = (px + 0.5) / w, dummy = py;
        (void)lon;
        (void)dummy;
        const double cx = px - (w - 1) / 2.0, cy = py - (h - 1) / 2.0;
        double P[3];
        for (int i = 0; i < 3; ++i)
            P[i] = view.m[i * 3] * cx + view.m[i * 3 + 1] * cy - view.m[i * 3 + 2] * fs;
        const double lo = std::atan2(P[0], -P[2]), la = std::atan2(P[1], std::hypot(P[0], P[2]));
        const double ex = (lo / (2 * M_PI) + 0.5) * yuv.cols - 0.5;
        const double ey = (la / M_PI + 0.5) * yuv.rows - 0.5;
        const int ix = static_cast<int>(std::floor(ex)), iy = static_cast<int>(std::floor(ey));
        const double fx = ex - ix, fy = ey - iy;
        auto at = [&](int x, int y) {
            // Longitude is periodic, so column -1 reads the last column; the second modulo is
            // needed because % keeps the sign of a negative x. Rows are clamped at the poles
            // instead.
            x = (x % yuv.cols + yuv.cols) % yuv.cols;
            y = y < 0 ? 0 : (y >= yuv.rows ? yuv.rows - 1 : y);
            return static_cast<double>(yuv.at<cv::Vec3b>(y, x)[ch]);
        };
        const double t = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * fx;
        const double b = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * fx;
        return static_cast<u8>(std::lround(t + (b - t) * fy));
    };
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) f.y(x, y) = sample(x, y, 0);
    for (i32 y = 0; y < h; y += 2)
        for (i32 x = 0; x < w; x += 2) {
            // The half pixel samples chroma at the centre of its 2x2 block.
            f.uv(x, y)[0] = sample(x + 0.5, y + 0.5, 1);
            f.uv(x, y)[1] = sample(x + 0.5, y + 0.5, 2);
        }
    // The canvas focal differs from the frame's 520, so mixing up the two would show as a scale
    // error.
    const double F = 500.0;
    const i32 cx = -static_cast<i32>(F * 0.6);
    const IRect fp{cx - 343, -251, cx + 338, 247};
    WarpSetup s(F, fs, fp, view);
    expectClose(s, f, 955, 995);
#endif
}

TEST(CylMapPoint, BlendWeightsPickEitherRotation) {
    const Mat3 Rm = rotation(0.1, 0.02, 0.0), Mm = rotation(0.14, -0.03, 0.01);
    i32 R[9], M[9];
    mat3ToQ12(R, &Rm);
    mat3ToQ12(M, &Mm);
    const i32 Fs = 400 * 4096, F = 420 * 4096;
    // Starts from fresh vectors on each call, since cylMapPoint writes to its arguments. It also
    // checks the axial term left in cfg: t = -40 gives -163840.
    auto map = [&](const i32* mix, double w, i32 a, i32 t, i32 out[3]) {
        i32 second[3] = {0, 0, Fs};
        i32 cfg[3] = {0, 0, F};
        out[0] = out[1] = 0;
        out[2] = Fs;
        cylMapPoint(out, second, cfg, a, t, R, mix, w);
        EXPECT_EQ(4096 * t, cfg[1]);
    };
    i32 plain[3], one[3], zero[3], onlyM[3];
    map(nullptr, 0.0, 30, -40, plain);
    // With weight 1 the mix matrix must have no influence, although one is supplied.
    map(M, 1.0, 30, -40, one);
    EXPECT_EQ(plain[0], one[0]);
    EXPECT_EQ(plain[1], one[1]);
    map(M, 0.0, 30, -40, zero);
    // M alone, with its axial term one Q12 unit lower.
    const i32 saveR[9] = {R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7], R[8]};
    for (int i = 0; i < 9; ++i) R[i] = M[i];
    i32 second[3] = {0, 0, Fs}, cfg[3] = {0, 0, F};
    onlyM[0] = onlyM[1] = 0;
    onlyM[2] = Fs;
    // The arrays change places compared with map: second is the first argument here, so it
    // receives the position that is checked.
    cylMapPoint(second, onlyM, cfg, 30, -40, M, M, 0.0);
    EXPECT_EQ(second[0], zero[0]);
    EXPECT_EQ(second[1], zero[1]);
    for (int i = 0; i < 9; ++i) R[i] = saveR[i];
    // An M whose denominator is 0 leaves the R-only position.
    const i32 flat[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 0};
    i32 kept[3];
    // The depth is built from elements 2, 5 and 8 of the matrix, all 0 in flat, so there is
    // nothing to divide by at any point.
    map(flat, 0.0, 30, -40, kept);
    EXPECT_EQ(plain[0], kept[0]);
    EXPECT_EQ(plain[1], kept[1]);
}

TEST(CylWarp, BadArgumentsAndPixelsOutsideTheSource) {
    Frame f;
    synthetic(f, 64, 48);
    // A footprint far wider than the frame: the outside stays blank and unmasked.
    const IRect fp{-200, -30, 200, 30};
    WarpSetup s(60.0, 60.0, fp, rotation(0.0, 0.0, 0.0));
    ASSERT_EQ(0, s.run(f.img));
    const PlaneImage& o = s.out();
    // Column 0 lies at -200 / 60 = -3.33 radians, behind the camera. Plain projection would still
    // give u of about 20, inside the frame, so the sign of the depth has to be respected.
    EXPECT_FALSE(s.bit(0, 30));
    EXPECT_EQ(0, o.plane[0][30 * o.pitch[0]]);
    // Blank chroma is 128, the neutral value, while blank luma is 0.
    EXPECT_EQ(128, o.plane[1][15 * o.pitch[1]]);
    // Column 200 of row 30 is canvas point (0, 0), which looks at the middle of the frame.
    EXPECT_TRUE(s.bit(200, 30));
    BitMask* m = nullptr;
    std::vector<u8> block(cylWarpBlockSize(&fp, 0x801));
    EXPECT_EQ(2, warpCylindrical(block.data(), &m, nullptr, &s.frame, &s.canvas, 0));
    // Slots run from 0 to SWEEP_SLOTS - 1, so this index is the first one out of range.
    EXPECT_EQ(2, warpCylindrical(block.data(), &m, &f.img, &s.frame, &s.canvas, SWEEP_SLOTS));
    Frame g;
    g.init(0x601, 64, 48);
    EXPECT_EQ(2, warpCylindrical(block.data(), &m, &g.img, &s.frame, &s.canvas, 0));
}

TEST(RotField, ConstantWeightsGiveEitherRotationAndAStepIsSmoothed) {
    const Mat3 R = rotation(0.2, 0.0, 0.0), M = rotation(0.3, 0.05, 0.0);
    double qR[4], qM[4];
    quatOfRotation(R.m, qR);
    quatOfRotation(M.m, qM);
    // Nine by five nodes at a spacing of 128 reach both edges of the 1024 by 512 frame: 8 * 128
    // and 4 * 128. The guide map has half that resolution.
    const i32 nc = 9, nr = 5, fw = 1024, fh = 512, mw = fw / 2, mh = fh / 2;
    std::vector<double> nodes(4 * nc * nr);
    for (const i16 level : {0, 100}) {
        std::vector<i16> map(static_cast<size_t>(mw) * mh, level);
        ASSERT_EQ(0, rotFieldBuildEx(nullptr, fw, fh, nc, nr, 128, 128, 100, 3.0, mw, mh, 2,
                                     map.data(), 0, 0, M.m, R.m, nodes.data()));
        // Level 100 equals the cap passed to the call and selects R; level 0 selects M.
        const double* want = level ? qR : qM;
        for (i32 i = 0; i < nc * nr; ++i)
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(want[k], nodes[4 * i + k], 2e-3);
    }
    // R on the right half, M on the left: the field passes from one to the
    // other without a jump between neighbouring nodes.
    std::vector<i16> step(static_cast<size_t>(mw) * mh, 0);
    for (i32 y = 0; y < mh; ++y)
        for (i32 x = mw / 2; x < mw; ++x) step[static_cast<size_t>(y) * mw + x] = 100;
    ASSERT_EQ(0, rotFieldBuildEx(nullptr, fw, fh, nc, nr, 128, 128, 100, 3.0, mw, mh, 2,
                                 step.data(), 0, 0, M.m, R.m, nodes.data()));
    double jump = 0;
    // The largest difference in any quaternion component is the yardstick: an abrupt switch
    // between two nodes would show it in full, and each step may take less than half of it.
    for (int k = 0; k < 4; ++k) jump = std::max(jump, std::fabs(qR[k] - qM[k]));
    for (i32 r = 0; r < nr; ++r)
        for (i32 c = 0; c + 1 < nc; ++c)
            for (int k = 0; k < 4; ++k) {
                const double d = std::fabs(nodes[4 * (r * nc + c + 1) + k] -
                                           nodes[4 * (r * nc + c) + k]);
                EXPECT_LT(d, 0.5 * jump) << r << "," << c;
            }
    // A matrix back from its quaternion.
    double back[9];
    rotationOfQuat(qR, back);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R.m[i], back[i], 1e-5);
}

TEST(CylWarpEx, FieldOfOneRotationMatchesTheRotationAlone) {
    Frame f;
    synthetic(f, 320, 240);
    const IRect fp{-150, -110, 150, 110};
    const Mat3 R = rotation(0.02, 0.05, 0.01);
    WarpSetup plain(300.0, 300.0, fp, R);
    plain.core.coarseGrid = 1;
    ASSERT_EQ(0, plain.run(f.img, true));
    // Copied together with the luma offset, since plain's block is the reference for the field run
    // below.
    const std::vector<u8> want(plain.block);
    const size_t off = static_cast<size_t>(plain.out().plane[0] - plain.block.data());

    // A seam-guide map at its cap everywhere: the field is R at every node.
    WarpSetup s(300.0, 300.0, fp, R);
    s.core.coarseGrid = 1;
    s.core.fieldSmoothness = 3.0;
    // This M is 0.18 radians of yaw away from R, some 54 pixels at focal 300, so a run that
    // ignored the map could not match the reference.
    s.frame.warpRot = rotation(0.2, 0.0, 0.0);
    mat3ToQ12(s.frame.warpRotQ12, &s.frame.warpRot);
    std::vector<i16> map(150 * 110, 50);
    i32 frameIdx = 0, cap = 50, mw = 150, mh = 110;
    i16* maps[SWEEP_GUIDES] = {map.data()};
    // The core keeps pointers to these locals, so they must outlive both runs. Refilling the map
    // in place later is enough to change the weights.
    s.core.guideFrame = &frameIdx;
    s.core.guideMaps = maps;
    s.core.guideMax = &cap;
    s.core.guideWidth = &mw;
    s.core.guideHeight = &mh;
    s.core.guideCount = 1;
    ASSERT_EQ(0, s.run(f.img, true));
    const PlaneImage& o = s.out();
    long close = 0, n = static_cast<long>(o.width) * o.height;
    for (long i = 0; i < n; ++i) close += std::abs(o.plane[0][i] - want[off + i]) <= 2;
    EXPECT_GE(close * 100, n * 99) << close << " of " << n;
    // At weight 0 the field is M at every node, and the field path leaves the
    // last node's rotation in the frame's Q12 copy (the blend never does).
    std::fill(map.begin(), map.end(), 0);
    ASSERT_EQ(0, s.run(f.img, true));
    // The run overwrites frame.rotQ12, so this setup no longer holds its starting rotation
    // afterwards. The tolerance of 8 is about 0.002 in Q12.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(s.frame.warpRotQ12[i], s.frame.rotQ12[i], 8) << i;
}

TEST(CylWarpEx, SourceWiderThanTheThirtyTwoBitPositionsOfTheCoarseGrid) {
    // A 4400-pixel-wide source on the 128-pixel grid: positions in Q19 pass
    // 2^31 beyond column 4096, so the columns there need 64-bit positions.
    Frame f;
    const i32 w = 4400, h = 64;
    f.init(0x801, w, h);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x)
            f.y(x, y) = static_cast<u8>(128 + 100 * std::sin(x / 23.0) * std::cos(y / 11.0));
    const double F = 2000.0;
    const IRect fp{-2196, -30, 2196, 30};
    WarpSetup s(F, F, fp, Mat3{{1, 0, 0, 0, 1, 0, 0, 0, 1}});
    s.core.coarseGrid = 1;
    ASSERT_EQ(0, s.run(f.img, true));
    const PlaneImage& o = s.out();
    long far = 0, farClose = 0, n = 0, close = 0;
    for (i32 y = 0; y < o.height; ++y)
        for (i32 x = 0; x < o.width; ++x) {
            // Angle along the rows, axis along the columns.
            const double th = (fp.top + y) / F;
            // The axes are exchanged compared with refPos, so the position is worked out here: u
            // is about X + 2199.5, as the rows reach only 0.015 radians.
            const double P[3] = {static_cast<double>(fp.left + x), F * std::sin(th),
                                 -F * std::cos(th)};
            const double u = -F * P[0] / P[2] + (w - 1) / 2.0;
            const double v = -F * P[1] / P[2] + (h - 1) / 2.0;
            if (u < 1 || u >= w - 2 || v < 1 || v >= h - 2) continue;
            ASSERT_TRUE(s.bit(x, y)) << x << " " << y;
            const double d = std::fabs(o.plane[0][y * o.pitch[0] + x] -
                                       std::floor(bilinear(f, u, v)));
            ++n;
            close += d <= 3.0 + 1e-9;
            // The far columns are counted separately, so an overflow there shows up on its own;
            // about 295 columns by 60 rows qualify.
            if (u > 4100) {
                ++far;
                farClose += d <= 3.0 + 1e-9;
            }
        }
    ASSERT_GT(far, 5000);
    EXPECT_GE(close * 100, n * 99) << close << " of " << n;
    EXPECT_GE(farClose * 100, far * 99) << farClose << " of " << far;
}

TEST(CylWarp, EmptyFootprintRowsStayBlank) {
    // Rows that the outline never reached keep their empty span; the warp
    // leaves them blank (under the sanitizers: without overflow).
    Frame f;
    synthetic(f, 160, 120);
    const IRect fp{-82, -62, 82, 62};
    WarpSetup s(200.0, 200.0, fp, Mat3{{1, 0, 0, 0, 1, 0, 0, 0, 1}});
    for (i32 y : {0, 1, 60, 122, 123}) {
        // Left greater than right marks an empty span. Subtracting these two ends in 32 bits would
        // overflow, so emptiness must be tested by comparison first.
        s.rows[2 * y] = 2147483647;
        s.rows[2 * y + 1] = -2147483647;
    }
    ASSERT_EQ(0, s.run(f.img));
    for (i32 y : {0, 1, 60, 122, 123})
        for (i32 x = 0; x < 164; ++x) EXPECT_FALSE(s.bit(x, y)) << x << " " << y;
    // Row 62 kept its full span and its middle column sees the frame's centre, which shows that
    // the blank rows do not suppress the rest.
    EXPECT_TRUE(s.bit(82, 62));
}
