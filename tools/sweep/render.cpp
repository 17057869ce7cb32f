// Perspective views and the ground-truth cylinder rendered from a wide photograph.
#include <algorithm>
#include <cmath>
#include <thread>

#include "sweep_render.h"

namespace sweep {
namespace {

// Renders images by casting one world ray per output pixel into the source photograph. The three
// render functions differ in how they build the ray; each sizes and zeroes its output, then
// forRows hands out the rows and sampleRay fetches each colour through bilinear. Threads write
// separate rows, so they need no lock. A ray that misses the source leaves its pixel black.
// resizeRgb stands apart from this path and runs on the calling thread.
constexpr float kPiF = 3.14159265358979f;

// Floors before converting, because a plain cast rounds towards zero: -0.25 must become -1 for the
// weight to be 0.75.
int floorInt(float v) { return static_cast<int>(std::lround(std::floor(v))); }

// Clamps before rounding, so the value fits the byte.
uint8_t toByte(float v) {
    return static_cast<uint8_t>(std::lround(std::min(255.0f, std::max(0.0f, v))));
}

void bilinear(const RgbImage& img, float fx, float fy, uint8_t rgb[3]) {
    const int W = img.width, H = img.height;
    const int x0 = floorInt(fx), y0 = floorInt(fy);
    const float ax = fx - x0, ay = fy - y0;
    // Columns wrap, since the photograph closes on itself: with W = 8, x0 = -1 blends columns 7
    // and 0. The inner + W is needed because % keeps the sign of a negative number.
    const int xa = ((x0 % W) + W) % W, xb = (xa + 1) % W;
    // Rows don't wrap; beyond the top or bottom the edge row is repeated.
    const int ya = std::min(H - 1, std::max(0, y0)), yb = std::min(H - 1, std::max(0, y0 + 1));
    const uint8_t* r0 = img.px.data() + size_t(ya) * W * 3;
    const uint8_t* r1 = img.px.data() + size_t(yb) * W * 3;
    for (int c = 0; c < 3; ++c) {
        const float top = r0[xa * 3 + c] * (1 - ax) + r0[xb * 3 + c] * ax;
        const float bot = r1[xa * 3 + c] * (1 - ax) + r1[xb * 3 + c] * ax;
        rgb[c] = toByte(top * (1 - ay) + bot * ay);
    }
}

template <class Row> void forRows(int height, int threads, Row row) {
    // No more threads than rows, and at least one, so a height of 0 simply runs an empty loop.
    threads = std::max(1, std::min(threads, height));
    if (threads == 1) {
        for (int y = 0; y < height; ++y) row(y);
        return;
    }
    std::vector<std::thread> pool;
    // Consecutive blocks that meet without gaps: 10 rows on 3 threads split into 0-2, 3-5 and 6-9.
    for (int k = 0; k < threads; ++k)
        pool.emplace_back([=] {
            for (int y = height * k / threads; y < height * (k + 1) / threads; ++y) row(y);
        });
    // The row functions hold references to the caller's locals, so all threads must end before
    // this returns.
    for (auto& t : pool) t.join();
}

}  // namespace

bool sampleRay(const Source& s, const float ray[3], uint8_t rgb[3]) {
    const RgbImage& img = *s.image;
    const float h = std::sqrt(ray[0] * ray[0] + ray[2] * ray[2]);
    const float lon = std::atan2(ray[0], ray[2]);
    // Straight ahead (lon 0) lands in the middle of the width. The -0.5 puts pixel centres on
    // whole numbers, as bilinear expects.
    const float fx = (lon / (2 * kPiF) + 0.5f) * img.width - 0.5f;
    float fy;
    if (s.projection == Projection::Equirect) {
        // y points down, hence the minus: a ray straight up has latitude pi/2 and fy = -0.5, which
        // clamps to row 0.
        const float lat = std::atan2(-ray[1], h);
        fy = (0.5f - lat / kPiF) * img.height - 0.5f;
    } else {
        // A vertical ray never meets the cylinder wall, and the division by h below needs a
        // positive h.
        if (h <= 0) return false;
        const float f = img.width / (2 * kPiF);
        fy = img.height * 0.5f + f * ray[1] / h - 0.5f;
        // The limits are the outer edges of the first and last rows, half a pixel beyond their
        // centres.
        if (fy < -0.5f || fy > img.height - 0.5f) return false;
    }
    bilinear(img, fx, fy, rgb);
    return true;
}

void renderView(const Source& s, const Camera& c, const double m[9], RgbImage* out, int threads) {
    out->width = c.width;
    out->height = c.height;
    out->px.assign(size_t(c.width) * c.height * 3, 0);
    const float fx = static_cast<float>(cameraFx(c)), fy = static_cast<float>(cameraFy(c));
    const float cx = c.width * 0.5f, cy = c.height * 0.5f;
    float M[9];
    for (int i = 0; i < 9; ++i) M[i] = static_cast<float>(m[i]);
    forRows(c.height, threads, [&](int y) {
        uint8_t* row = out->px.data() + size_t(y) * c.width * 3;
        const float dy = (y + 0.5f - cy) / fy;
        for (int x = 0; x < c.width; ++x) {
            const float dx = (x + 0.5f - cx) / fx;
            // The rotation applied to (dx, dy, 1). The ray needs no normalizing, as sampleRay
            // depends only on its direction.
            const float ray[3] = {M[0] * dx + M[1] * dy + M[2], M[3] * dx + M[4] * dy + M[5],
                                  M[6] * dx + M[7] * dy + M[8]};
            sampleRay(s, ray, row + x * 3);
        }
    });
}

void renderCylinder(const Source& s, double yaw0, double yaw1, double f, int height, RgbImage* out,
                    int threads) {
    // One radian spans f pixels, so a quarter turn at f = 400 gives 628 columns.
    const int width = std::max(1, static_cast<int>(std::lround((yaw1 - yaw0) * f)));
    out->width = width;
    out->height = height;
    out->px.assign(size_t(width) * height * 3, 0);
    forRows(height, threads, [&](int y) {
        uint8_t* row = out->px.data() + size_t(y) * width * 3;
        // The ray's horizontal part has length 1, so h is the tangent of the angle below the
        // horizon.
        const float h = static_cast<float>((y + 0.5 - height * 0.5) / f);
        for (int x = 0; x < width; ++x) {
            const double lon = yaw0 + (x + 0.5) / f;
            const float ray[3] = {static_cast<float>(std::sin(lon)), h,
                                  static_cast<float>(std::cos(lon))};
            sampleRay(s, ray, row + x * 3);
        }
    });
}

void renderCylinderView(const Source& s, const double m[9], int axis, double a0, double a1,
                        double f, int height, RgbImage* out, int threads) {
    const int along = std::max(1, static_cast<int>(std::lround((a1 - a0) * f)));
    out->width = axis == 1 ? height : along;
    out->height = axis == 1 ? along : height;
    out->px.assign(size_t(along) * height * 3, 0);
    forRows(out->height, threads, [&](int y) {
        uint8_t* row = out->px.data() + size_t(y) * out->width * 3;
        for (int x = 0; x < out->width; ++x) {
            // a counts along the sweep and c across it, whichever of them is the column.
            const int a = axis == 1 ? y : x, c = axis == 1 ? x : y;
            const double ang = a0 + (a + 0.5) / f, h = (c + 0.5 - height * 0.5) / f;
            double v[3] = {std::sin(ang), h, std::cos(ang)};
            // About the x axis the sine goes to y, so a growing angle moves down the image; z
            // keeps the cosine, which leaves angle 0 on the optical axis.
            if (axis == 1) v[0] = h, v[1] = std::sin(ang);
            const float ray[3] = {static_cast<float>(m[0] * v[0] + m[1] * v[1] + m[2] * v[2]),
                                  static_cast<float>(m[3] * v[0] + m[4] * v[1] + m[5] * v[2]),
                                  static_cast<float>(m[6] * v[0] + m[7] * v[1] + m[8] * v[2])};
            sampleRay(s, ray, row + x * 3);
        }
    });
}

void resizeRgb(const RgbImage& in, int width, int height, RgbImage* out) {
    out->width = width;
    out->height = height;
    out->px.assign(size_t(width) * height * 3, 0);
    const float sx = float(in.width) / width, sy = float(in.height) / height;
    for (int y = 0; y < height; ++y) {
        // Aligns pixel centres: halving the size maps row 0 to 0.5, an even mix of source rows 0
        // and 1. When enlarging, the first rows would fall below 0, so they are clamped to keep
        // the weight from going negative.
        const float fy = std::max(0.0f, (y + 0.5f) * sy - 0.5f);
        const int y0 = std::min(in.height - 1, floorInt(fy)), y1 = std::min(in.height - 1, y0 + 1);
        const float ay = fy - y0;
        for (int x = 0; x < width; ++x) {
            const float fx = std::max(0.0f, (x + 0.5f) * sx - 0.5f);
            // At the right edge x0 and x1 become the same column, so the weights still add up to
            // one pixel.
            const int x0 = std::min(in.width - 1, floorInt(fx)),
                      x1 = std::min(in.width - 1, x0 + 1);
            const float ax = fx - x0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) {
                    return float(in.px[(size_t(yy) * in.width + xx) * 3 + c]);
                };
                const float v = (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) +
                                (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
                out->px[(size_t(y) * width + x) * 3 + c] = toByte(v);
            }
        }
    }
}

}  // namespace sweep
