// Rendered frames against a direct per-pixel projection, pixel formats, and the
// gyroscope of the path integrated back to the path.
#include <gtest/gtest.h>

#ifdef PLN_HAVE_SWEEP_RENDER
#include <cmath>
#include <cstring>

#include "sweep_render.h"

namespace {

using namespace sweep;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// A source whose colours tell the direction: R, G the sine and cosine of longitude,
// B the latitude (or the row for a cylinder).
RgbImage directionSource(int W, int H) {
    RgbImage s;
    s.width = W;
    s.height = H;
    s.px.resize(size_t(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Longitude is taken at the pixel's centre, 0 in the middle of the image and growing
            // to the right. At W = 720, x = 360 gives (360.5 / 720 - 0.5) * 360 = 0.25 degrees.
            const double lon = ((x + 0.5) / W - 0.5) * 2 * kPi;
            uint8_t* p = &s.px[(size_t(y) * W + x) * 3];
            // Sine and cosine run on smoothly where the longitude jumps from 180 to -180, so
            // bilinear sampling across the seam still gives a sensible colour. The amplitude 127
            // keeps both in 1..255, and a source pixel is therefore not pure black.
            p[0] = static_cast<uint8_t>(std::lround(128 + 127 * std::sin(lon)));
            p[1] = static_cast<uint8_t>(std::lround(128 + 127 * std::cos(lon)));
            p[2] = static_cast<uint8_t>(std::lround(255.0 * (y + 0.5) / H));
        }
    return s;
}

// No bounds check: x and y must lie inside the image. The pointer goes stale once `px` is resized.
const uint8_t* at(const RgbImage& im, int x, int y) {
    return &im.px[(size_t(y) * im.width + x) * 3];
}

// atan2 needs only the ratio of the two, so the amplitude 127 cancels: R 255, G 128 gives 90
// degrees. The result lies within -180..180, which a comparison near the seam has to allow for.
double lonOf(const uint8_t* p) { return std::atan2(p[0] - 128.0, p[1] - 128.0) / kDeg; }
double latOf(const uint8_t* p) { return 90.0 - p[2] / 255.0 * 180.0; }

// Rotation about a unit axis (Rodrigues), independent of the renderer's matrices.
void axisAngle(const double a[3], double t, double m[9]) {
    const double c = std::cos(t), s = std::sin(t), k = 1 - c;
    // Row-major, applied to column vectors; `a` must have length 1. With y pointing down, a
    // positive turn about y takes the forward ray (0, 0, 1) to (sin t, 0, cos t), to the right,
    // and one about x takes it to (0, -sin t, cos t), upwards.
    const double r[9] = {c + a[0] * a[0] * k,        a[0] * a[1] * k - a[2] * s,
                         a[0] * a[2] * k + a[1] * s, a[1] * a[0] * k + a[2] * s,
                         c + a[1] * a[1] * k,        a[1] * a[2] * k - a[0] * s,
                         a[2] * a[0] * k - a[1] * s, a[2] * a[1] * k + a[0] * s,
                         c + a[2] * a[2] * k};
    std::memcpy(m, r, sizeof r);
}
void mul(const double a[9], const double b[9], double o[9]) {
    // The product is built in a temporary because callers pass an input as the output too, as in
    // mul(m, c, m).
    double t[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            t[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
    std::memcpy(o, t, sizeof t);
}
// Builds yaw * pitch * roll, so a camera ray is rolled about the optical axis first, then pitched,
// then turned about the vertical. Another order gives a different matrix as soon as two of the
// angles are non-zero.
void eulerRef(double yaw, double pitch, double roll, double m[9]) {
    const double ey[3] = {0, 1, 0}, ex[3] = {1, 0, 0}, ez[3] = {0, 0, 1};
    double a[9], b[9], c[9];
    axisAngle(ey, yaw, a);
    axisAngle(ex, pitch, b);
    axisAngle(ez, roll, c);
    mul(a, b, m);
    mul(m, c, m);
}

// The direct reference of one pixel: its ray in double precision, longitude and
// latitude, bilinear in the source.
void referencePixel(const RgbImage& src, Projection proj, const Camera& cam, const double m[9],
                    int x, int y, double out[3], bool* hit) {
    // Focal length in pixels: half the width over the tangent of half the field of view. For 160
    // pixels and 64 degrees it is 80 / tan(32), about 128.
    const double fx = cam.width / 2.0 / std::tan(cam.fovHDeg * kDeg / 2);
    // A vertical field of 0 means it follows from the aspect ratio. The tangents are scaled, not
    // the angles, so that fy comes out equal to fx and the pixels are square.
    const double fovV =
        cam.fovVDeg > 0
            ? cam.fovVDeg
            : 2 * std::atan(std::tan(cam.fovHDeg * kDeg / 2) * cam.height / cam.width) / kDeg;
    const double fy = cam.height / 2.0 / std::tan(fovV * kDeg / 2);
    // The ray through the pixel's centre, left unnormalised: the angles below use only ratios of
    // its components.
    const double d[3] = {(x + 0.5 - cam.width / 2.0) / fx, (y + 0.5 - cam.height / 2.0) / fy, 1};
    double r[3];
    for (int i = 0; i < 3; ++i) r[i] = m[i * 3] * d[0] + m[i * 3 + 1] * d[1] + m[i * 3 + 2] * d[2];
    const double h = std::hypot(r[0], r[2]);
    const double lon = std::atan2(r[0], r[2]);
    // Longitude 0 falls in the middle of the source. The final -0.5 moves from edge-based
    // coordinates to indices of pixel centres: at width 720, longitude 0 gives 359.5, halfway
    // between columns 359 and 360.
    const double sx = (lon / (2 * kPi) + 0.5) * src.width - 0.5;
    double sy;
    *hit = true;
    if (proj == Projection::Equirect) {
        // y points down, hence -r[1] for the latitude. Straight up gives -0.5, the top edge of row
        // 0.
        sy = (0.5 - std::atan2(-r[1], h) / kPi) * src.height - 0.5;
    } else {
        // The cylinder's circumference is the source width, so its radius is width / 2 pi pixels
        // and the row grows with the tangent of the elevation. A 720 x 360 source has radius 114.6
        // and ends at atan(180 / 114.6), about 57.5 degrees, which the case looking up by 40
        // exceeds at the top of its view.
        sy = src.height / 2.0 + src.width / (2 * kPi) * r[1] / h - 0.5;
        if (sy < -0.5 || sy > src.height - 0.5) {
            *hit = false;
            return;
        }
    }
    // floor, not a plain cast: sx can be as low as -0.5, and truncating to 0 would make the weight
    // ax negative.
    const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
    const double ax = sx - x0, ay = sy - y0;
    // Columns wrap round, so -1 reads the last one and the seam is interpolated like any other
    // place. Rows have no neighbour beyond the edge and repeat the outermost one.
    auto px = [&](int xx, int yy, int c) {
        xx = ((xx % src.width) + src.width) % src.width;
        yy = std::min(src.height - 1, std::max(0, yy));
        return double(at(src, xx, yy)[c]);
    };
    for (int c = 0; c < 3; ++c)
        out[c] = (px(x0, y0, c) * (1 - ax) + px(x0 + 1, y0, c) * ax) * (1 - ay) +
                 (px(x0, y0 + 1, c) * (1 - ax) + px(x0 + 1, y0 + 1, c) * ax) * ay;
}

struct RotCase {
    const char* name;
    double yaw, pitch, roll;  // degrees
    Projection proj;
};

TEST(SweepRender, FramesMatchDirectProjection) {
    const RgbImage src = directionSource(720, 360);
    const RotCase cases[] = {
        {"identity", 0, 0, 0, Projection::Equirect},
        {"yaw right", 37, 0, 0, Projection::Equirect},
        {"yaw across the seam", 178, 0, 0, Projection::Equirect},
        {"pitch and roll", -60, 12, -7, Projection::Equirect},
        {"turned 90", 20, 3, 90, Projection::Equirect},
        {"cylinder", 75, 2, 1, Projection::Cylinder},
        {"cylinder looking up", 10, 40, 0, Projection::Cylinder},
    };
    // 160 x 90 pixels, 64 degrees across; the 0 leaves the vertical field to be derived.
    const Camera cam{160, 90, 64, 0};
    for (const RotCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pose p;
        p.yaw = c.yaw * kDeg;
        p.pitch = c.pitch * kDeg;
        p.roll = c.roll * kDeg;
        double m[9], ref[9];
        poseMatrix(p, m);
        eulerRef(p.yaw, p.pitch, p.roll, ref);
        // The matrices are compared first, so a wrong angle convention shows up here and not only
        // as a mass of wrong pixels below.
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], ref[i], 1e-12);
        RgbImage out;
        Source s{&src, c.proj};
        renderView(s, cam, m, &out, 3);
        ASSERT_EQ(out.width, 160);
        ASSERT_EQ(out.height, 90);
        int bad = 0, misses = 0;
        for (int y = 0; y < cam.height; ++y)
            for (int x = 0; x < cam.width; ++x) {
                double want[3];
                bool hit;
                referencePixel(src, c.proj, cam, ref, x, y, want, &hit);
                const uint8_t* got = at(out, x, y);
                if (!hit) {
                    ++misses;
                    // Outside the cylinder the renderer has to write black, which the source's own
                    // colours do not contain.
                    if (got[0] || got[1] || got[2]) ++bad;
                    continue;
                }
                // The reference is not rounded, so one grey level of difference is allowed.
                // Channels are counted singly: one wrong pixel can add three to `bad`.
                for (int k = 0; k < 3; ++k)
                    if (std::fabs(got[k] - want[k]) > 1.01) ++bad;
            }
        // Float rays may round a few pixels next to the seam or an edge differently.
        EXPECT_LE(bad, cam.width * cam.height / 500) << "pixels off the reference";
        if (c.proj == Projection::Equirect) {
            EXPECT_EQ(misses, 0);
        }
    }
}

TEST(SweepRender, ConventionsOfTheAngles) {
    const RgbImage src = directionSource(1440, 720);
    const Source s{&src, Projection::Equirect};
    const Camera cam{200, 100, 60, 0};
    auto view = [&](double yaw, double pitch, double roll) {
        Pose p;
        p.yaw = yaw * kDeg;
        p.pitch = pitch * kDeg;
        p.roll = roll * kDeg;
        double m[9];
        poseMatrix(p, m);
        RgbImage out;
        renderView(s, cam, m, &out);
        return out;
    };
    // Positive yaw turns right: the centre looks at that longitude, the right edge further.
    RgbImage a = view(40, 0, 0);
    // Column 100 of 200 lies half a pixel right of the axis, about 0.17 degrees at this focal
    // length of 173 pixels, well inside the tolerance. Column 199 is 99.5 pixels out, 29.9
    // degrees, hence 70 in the next check.
    EXPECT_NEAR(lonOf(at(a, 100, 50)), 40, 1.5);
    EXPECT_NEAR(lonOf(at(a, 199, 50)), 70, 1.5);
    EXPECT_NEAR(latOf(at(a, 100, 50)), 0, 0.5);
    // Positive pitch tilts up.
    RgbImage b = view(0, 15, 0);
    EXPECT_NEAR(latOf(at(b, 100, 50)), 15, 0.5);
    // Roll 90 (the turned axis): image rows run along the horizon, down is left.
    RgbImage c = view(0, 0, 90);
    // Top and bottom lie 49.5 pixels either side of the axis, so their longitudes are opposite,
    // about 16 degrees each. The check after this one fixes the sign, which the symmetry alone
    // leaves open.
    EXPECT_NEAR(lonOf(at(c, 100, 99)), -lonOf(at(c, 100, 0)), 1.5);
    EXPECT_LT(lonOf(at(c, 100, 99)), -10);
    EXPECT_NEAR(latOf(at(c, 0, 50)), 30, 1.0);
}

TEST(SweepRender, CylinderOfTheSweep) {
    const RgbImage src = directionSource(1440, 720);
    const Source s{&src, Projection::Equirect};
    RgbImage cyl;
    const double f = 300;
    renderCylinder(s, -0.5, 1.0, f, 101, &cyl, 2);
    // f is pixels per radian of yaw: (1.0 + 0.5) * 300 = 450 columns.
    EXPECT_EQ(cyl.width, 450);
    EXPECT_EQ(cyl.height, 101);
    // Column x looks at yaw -0.5 + (x + 0.5) / f; the middle row at the horizon.
    for (int x : {0, 150, 449}) {
        const double yaw = (-0.5 + (x + 0.5) / f) / kDeg;
        EXPECT_NEAR(lonOf(at(cyl, x, 50)), yaw, 0.6) << x;
        EXPECT_NEAR(latOf(at(cyl, x, 50)), 0, 0.5) << x;  // B steps by 0.7 degrees
    }
    // Row 0 is 50 rows above the middle row, so its elevation is atan(50 / 300), about 9.5
    // degrees.
    EXPECT_NEAR(latOf(at(cyl, 10, 0)), std::atan(50.0 / f) / kDeg, 0.5);
}

TEST(SweepRender, RgbImagesNeedAnEvenSizeForChroma) {
    RgbImage odd;
    odd.width = 5;
    odd.height = 4;
    odd.px.assign(5 * 4 * 3, 100);
    Frame f;
    // Five columns cannot be split into chroma pairs. Grey has no chroma and accepts the same
    // image.
    EXPECT_FALSE(rgbToFrame(odd, PLN_FMT_NV12, &f));
    EXPECT_TRUE(rgbToFrame(odd, PLN_FMT_GREY, &f));
    EXPECT_FALSE(rgbToFrame(odd, 0x999, &f));
}

// Every format: byte order of the chroma, and back to RGB within the rounding.
TEST(SweepRender, PixelFormatsRoundTrip) {
    struct Case {
        uint32_t format;
        int uOffset;  // where U of the first block lies: plane*1000 + byte
        int vOffset;
    };
    const Case cases[] = {
        {PLN_FMT_YUYV, 1, 3},       {PLN_FMT_I420, 1000, 2000}, {PLN_FMT_YV12, 2000, 1000},
        {PLN_FMT_NV12, 1000, 1001}, {PLN_FMT_NV21, 1001, 1000}, {PLN_FMT_NV16, 1000, 1001},
        {PLN_FMT_NV61, 1001, 1000}, {PLN_FMT_GREY, -1, -1},
    };
    // 2x2-constant blocks so that subsampling loses nothing; red in the first block.
    RgbImage in;
    in.width = 8;
    in.height = 6;
    in.px.resize(8 * 6 * 3);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* p = &in.px[(size_t(y) * 8 + x) * 3];
            // Index of the 2 x 2 block, 0 to 11. Each block gets its own colour, all within a byte
            // (at most 220), so chroma read from a neighbouring block shows up in the round trip.
            const int b = (y / 2) * 4 + x / 2;
            p[0] = b == 0 ? 220 : uint8_t(30 + 13 * b);
            p[1] = b == 0 ? 30 : uint8_t(200 - 9 * b);
            p[2] = b == 0 ? 40 : uint8_t(90 + 5 * b);
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Frame f;
        ASSERT_TRUE(rgbToFrame(in, c.format, &f));
        PlaneImage im = f.image();
        EXPECT_EQ(im.format, c.format);
        // Luma of the red block by the full-range BT.601 weights, about 88. The chroma below comes
        // to U 101 and V 212, far enough apart that swapped bytes fail.
        const double Y = 0.299 * 220 + 0.587 * 30 + 0.114 * 40;
        EXPECT_NEAR(im.plane[0][0], Y, 0.51);
        if (c.uOffset >= 0) {
            auto byteAt = [&](int off) { return im.plane[off / 1000][off % 1000]; };
            EXPECT_NEAR(byteAt(c.uOffset), 128 - 0.168736 * 220 - 0.331264 * 30 + 0.5 * 40, 0.51);
            EXPECT_NEAR(byteAt(c.vOffset), 128 + 0.5 * 220 - 0.418688 * 30 - 0.081312 * 40, 0.51);
        }
        // Copy into planes with padded pitches: the reader must follow them.
        std::vector<std::vector<uint8_t>> padded(3);
        PlaneImage p = im;
        // Chroma rows per plane: NV16 and NV61 halve the chroma only across, so they keep all 6
        // rows; the other formats with chroma planes keep 3. Planes a format lacks are skipped by
        // the loop.
        const int rows[3] = {6, c.format == PLN_FMT_NV16 || c.format == PLN_FMT_NV61 ? 6 : 3, 3};
        for (int k = 0; k < 3; ++k) {
            if (!im.plane[k]) continue;
            p.pitch[k] = im.pitch[k] + 7;
            // The filler 0xEE stands in the 7 extra bytes of each row, so code that took the width
            // for the pitch would pick it up from the second row on.
            padded[k].assign(size_t(p.pitch[k]) * rows[k], 0xEE);
            for (int r = 0; r < rows[k]; ++r)
                std::memcpy(&padded[k][size_t(r) * p.pitch[k]],
                            im.plane[k] + size_t(r) * im.pitch[k], im.pitch[k]);
            p.plane[k] = padded[k].data();
        }
        // The raw form drops the padding: the planes packed as the frame holds them.
        std::vector<uint8_t> packed;
        ASSERT_TRUE(packPlanes(p, &packed));
        EXPECT_EQ(packed, f.data);
        RgbImage back;
        ASSERT_TRUE(imageToRgb(p, &back));
        for (size_t i = 0; i < in.px.size(); ++i) {
            // Grey has lost the colour, so only the success of its conversion is checked.
            if (c.format == PLN_FMT_GREY) break;
            ASSERT_NEAR(back.px[i], in.px[i], 3) << i;
        }
        // Sizes beyond any panorama are refused before anything is allocated.
        PlaneImage huge = p;
        // The pitch of 1 << 18 is enough for two bytes a pixel at this width, so it is the size
        // that has to be refused. The planes still point at the small buffers, and reading them at
        // this size would run far past their end.
        huge.width = huge.height = 1 << 17;
        for (int k = 0; k < 3; ++k) huge.pitch[k] = 1 << 18;
        EXPECT_FALSE(imageToRgb(huge, &back));
        // Null planes are refused, not read.
        for (int k = 0; k < 3; ++k) {
            if (!im.plane[k]) continue;
            PlaneImage q = p;
            q.plane[k] = nullptr;
            EXPECT_FALSE(imageToRgb(q, &back)) << "plane " << k;
            EXPECT_FALSE(packPlanes(q, &packed)) << "plane " << k;
            // Starting again from `p` restores the plane pointer, so the short pitch is the only
            // thing wrong. im.pitch is the unpadded row, and one byte less cannot hold it.
            q = p;
            q.pitch[k] = im.pitch[k] - 1;
            EXPECT_FALSE(packPlanes(q, &packed)) << "pitch " << k;
        }
    }
}

// A 4x2 two-plane frame of one grey.
bool greyNv12(Frame* f) {
    RgbImage in;
    in.width = 4;
    in.height = 2;
    in.px.assign(4 * 2 * 3, 90);
    return rgbToFrame(in, PLN_FMT_NV12, f);
}

TEST(SweepRender, EmptyBarPixelsBecomeTransparent) {
    Frame f;
    ASSERT_TRUE(greyNv12(&f));
    PlaneImage im = f.image();
    // Clears the left 2 x 2 block: pixels 0 and 1 of both rows, then its U and V. A real black
    // pixel has chroma 128, so zero chroma along with zero luma is what marks the block as empty.
    im.plane[0][0] = im.plane[0][1] = im.plane[0][4] = im.plane[0][5] = 0;
    im.plane[1][0] = im.plane[1][1] = 0;
    RgbImage out;
    std::vector<uint8_t> alpha;
    ASSERT_TRUE(imageToRgb(im, &out, &alpha));
    const std::vector<uint8_t> want = {0, 0, 255, 255, 0, 0, 255, 255};
    EXPECT_EQ(alpha, want);
}

// A thumbnail's coverage mask follows its planes in the raw form, its pitch followed.
TEST(SweepRender, RawPlanesEndWithTheMask) {
    Frame f;
    ASSERT_TRUE(greyNv12(&f));
    PlaneImage im = f.image();
    // Two rows of four mask bytes, each followed by two padding bytes of 1 that must not reach the
    // output.
    const uint8_t mask[2][6] = {{0xFF, 0, 0xFF, 0, 1, 1}, {0, 0xFF, 0, 0xFF, 1, 1}};
    im.plane[3] = const_cast<uint8_t*>(&mask[0][0]);
    im.pitch[3] = 6;
    std::vector<uint8_t> packed;
    ASSERT_TRUE(packPlanes(im, &packed));
    std::vector<uint8_t> want = f.data;
    want.insert(want.end(), {0xFF, 0, 0xFF, 0, 0, 0xFF, 0, 0xFF});
    EXPECT_EQ(packed, want);
    // A mask pitch below the width of 4 cannot hold a row.
    im.pitch[3] = 3;
    EXPECT_FALSE(packPlanes(im, &packed));
}

// The gyroscope samples of a path, integrated as a rigid rotation, land on the path.
TEST(SweepPath, GyroscopeIntegratesBackToThePath) {
    struct Case {
        const char* name;
        int direction, axis;
        double speed;
    };
    const Case cases[] = {{"right", 1, 0, 30},
                          {"left", -1, 0, 30},
                          {"turned", 1, 1, 45},
                          {"turned left fast", -1, 1, 90}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathParams pp;
        pp.direction = c.direction;
        pp.axis = c.axis;
        pp.speedDeg = c.speed;
        pp.sweepDeg = 120;
        pp.seed = 7;
        const double T = pathDuration(pp);
        const double dt = 0.005;
        // Rounded down, so the last sample at n * dt does not pass the end of the path. The true
        // pose is later taken at n * dt as well, not at T, or the remainder would count as error.
        const int n = static_cast<int>(std::floor(T / dt));
        Pose p0;
        pathPose(pp, 0, &p0);
        double R[9];
        poseMatrix(p0, R);
        double prev[3] = {0, 0, 0};
        double angleX = 0;  // as the library's ring integrates rates[0], degrees
        for (int k = 0; k <= n; ++k) {
            Pose p;
            pathPose(pp, k * dt, &p);
            double w[3];
            poseBodyRates(p, w);
            float rates[3];
            gyroFromBody(w, rates);
            // Back from the library's axes to body rates.
            const double b[3] = {rates[1], -rates[0], -rates[2]};
            // The first sample only fills `prev`; a step needs the rates at both its ends.
            if (k > 0) {
                // The mean of the rates at the two ends stands for the whole step, which follows a
                // changing rate much more closely than either end alone.
                const double mid[3] = {(b[0] + prev[0]) / 2, (b[1] + prev[1]) / 2,
                                       (b[2] + prev[2]) / 2};
                const double len = std::sqrt(mid[0] * mid[0] + mid[1] * mid[1] + mid[2] * mid[2]);
                // A zero rate has no axis to normalise, and R stays as it is.
                if (len > 0) {
                    const double ax[3] = {mid[0] / len, mid[1] / len, mid[2] / len};
                    double step[9];
                    axisAngle(ax, len * dt, step);
                    // The step multiplies from the right because the rates are measured in the
                    // camera's own axes; from the left it would turn about the world's axes.
                    mul(R, step, R);
                }
                // rates[0] is the body's y rate negated, so the minus sign makes a turn to the
                // right count as positive. This is a plain sum without averaging, hence the wider
                // tolerance of 2 degrees below.
                angleX += rates[0] * dt * -180.0 / kPi;
            }
            std::memcpy(prev, b, sizeof prev);
        }
        Pose pe;
        pathPose(pp, n * dt, &pe);
        double Re[9];
        poseMatrix(pe, Re);
        // Angle of R^T Re.
        double tr = 0;
        // Summing the products of matching elements gives the trace of R^T Re without forming the
        // product. For a rotation by angle t the trace is 1 + 2 cos t, which the next line solves
        // for t.
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) tr += R[k * 3 + i] * Re[k * 3 + i];
        // The clamp matters when the matrices agree: rounding can lift the cosine just above 1,
        // where acos returns NaN.
        const double err = std::acos(std::min(1.0, std::max(-1.0, (tr - 1) / 2))) / kDeg;
        EXPECT_LT(err, 0.05) << "degrees between the integrated and the true rotation";
        // Upright, rates[0] carries the yaw: the ring's x angle follows the turn.
        if (c.axis == 0) {
            EXPECT_NEAR(angleX, (pe.yaw - p0.yaw) / kDeg, 2.0);
        }
    }
}

TEST(SweepPath, SweepCoversItsAngleWithSmallWobble) {
    PathParams pp;
    pp.sweepDeg = 150;
    pp.speedDeg = 40;
    pp.direction = -1;
    // With jitter and wobble off, yaw is the pure sweep and can be compared almost exactly.
    pp.jitterDeg = 0;
    pp.wobblePitchDeg = 0;
    pp.wobbleRollDeg = 0;
    Pose a, b, hold;
    pathPose(pp, 0, &a);
    pathPose(pp, pathDuration(pp), &b);
    pathPose(pp, pp.holdS * 0.5, &hold);
    EXPECT_NEAR((b.yaw - a.yaw) / kDeg, -150, 1e-6);
    // Half-way through the initial hold the camera stands still, so the rate is exactly zero.
    EXPECT_EQ(hold.dyaw, 0.0);
    // The path ends at full speed; it does not slow down before its last pose.
    EXPECT_NEAR(b.dyaw / kDeg, -40, 1e-9);
    // The default hand-held path wobbles by about a degree, never by much more.
    PathParams hand;
    double maxPitch = 0, maxRoll = 0;
    for (double t = 0; t < pathDuration(hand); t += 0.01) {
        Pose p;
        pathPose(hand, t, &p);
        maxPitch = std::max(maxPitch, std::fabs(p.pitch) / kDeg);
        maxRoll = std::max(maxRoll, std::fabs(p.roll) / kDeg);
    }
    // The lower bounds make sure there is some wobble at all: a path with none would pass the
    // upper ones.
    EXPECT_GT(maxPitch, 0.3);
    EXPECT_LT(maxPitch, 1.2);
    EXPECT_GT(maxRoll, 0.2);
    EXPECT_LT(maxRoll, 1.0);
}

}  // namespace

#else
TEST(SweepRender, Skipped) {
    GTEST_SKIP() << "sweep renderer not built (libjpeg or libpng missing)";
}
#endif
