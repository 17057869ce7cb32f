// RGB to and from the library's pixel formats, full-range BT.601.
#include <algorithm>
#include <cmath>

#include "sweep_render.h"

namespace sweep {
namespace {

// Converts RGB images to the library's pixel formats and back, and flattens an image's planes into
// bytes. Each conversion first asks layoutOf for the plane count, chroma steps and chroma order,
// and takes its branches from that. rgbToFrame writes planes without padding and records their
// offsets and pitches, which Frame::image() turns into pointers; imageToRgb and packPlanes read
// through the pitches of the image they are given. rgbToFrame wants sizes that divide by the
// chroma steps, whereas the readers round the chroma of planar and semi-planar images up.
uint8_t toByte(float v) {
    return static_cast<uint8_t>(std::lround(std::min(255.0f, std::max(0.0f, v))));
}

// The U and V weights each add up to 0 and the Y weights to 1, so a grey of 200 gives 200, 128,
// 128. Results may leave the byte range slightly; callers round them with toByte.
void rgbToYuv(float r, float g, float b, float* y, float* u, float* v) {
    *y = 0.299f * r + 0.587f * g + 0.114f * b;
    *u = 128.0f - 0.168736f * r - 0.331264f * g + 0.5f * b;
    *v = 128.0f + 0.5f * r - 0.418688f * g - 0.081312f * b;
}

// Chroma subsampling of a format: x and y step, 0 for none (grey).
struct Layout {
    int planes;  // 1 packed or grey, 2 semi-planar, 3 planar
    int xs, ys;  // chroma step
    // In a semi-planar format V comes first in each byte pair; in a planar one plane 1 holds V and
    // plane 2 U.
    bool vFirst;
};

bool layoutOf(uint32_t f, Layout* l) {
    switch (f) {
    case PLN_FMT_GREY: *l = {1, 0, 0, false}; return true;
    // One plane but with a chroma step: the chroma sits between the luma bytes, so the code tests
    // for this format separately from the plane count.
    case PLN_FMT_YUYV: *l = {1, 2, 1, false}; return true;
    case PLN_FMT_I420: *l = {3, 2, 2, false}; return true;
    case PLN_FMT_YV12: *l = {3, 2, 2, true}; return true;
    case PLN_FMT_NV12: *l = {2, 2, 2, false}; return true;
    case PLN_FMT_NV21: *l = {2, 2, 2, true}; return true;
    case PLN_FMT_NV16: *l = {2, 2, 1, false}; return true;
    case PLN_FMT_NV61: *l = {2, 2, 1, true}; return true;
    default: return false;
    }
}

}  // namespace

bool formatSupported(uint32_t format) {
    Layout l;
    return layoutOf(format, &l);
}

PlaneImage Frame::image() {
    PlaneImage im{};
    im.format = format;
    im.width = width;
    im.height = height;
    for (int i = 0; i < 4; ++i) {
        // A pitch of 0 marks an absent plane, which becomes null. The pointers hold only while
        // this frame lives and data isn't resized; a copied frame needs its own image() call.
        im.plane[i] = pitch[i] > 0 ? data.data() + offset[i] : nullptr;
        im.pitch[i] = pitch[i];
    }
    return im;
}

bool rgbToFrame(const RgbImage& in, uint32_t format, Frame* out) {
    Layout l;
    const int W = in.width, H = in.height;
    if (!layoutOf(format, &l) || W <= 0 || H <= 0) return false;
    // The 4:2:0 formats need both sides even; YUYV, NV16 and NV61 only an even width, as their y
    // step is 1. Grey takes any size.
    if (l.xs && (W % l.xs != 0 || H % l.ys != 0)) return false;
    *out = Frame{};
    out->format = format;
    out->width = W;
    out->height = H;
    const int cw = l.xs ? W / l.xs : 0, ch = l.ys ? H / l.ys : 0;
    if (format == PLN_FMT_YUYV) {
        out->pitch[0] = W * 2;
        out->data.assign(size_t(W) * 2 * H, 0);
    } else {
        out->pitch[0] = W;
        // Planes follow one another directly. A 4x2 I420 frame has 8 luma bytes, then 2 bytes of
        // chroma at offset 8 and 2 at offset 10, 12 in all; NV12 has one chroma plane of 4 bytes
        // at offset 8.
        size_t size = size_t(W) * H;
        if (l.planes == 2) {
            out->offset[1] = int(size);
            out->pitch[1] = cw * 2;
            size += size_t(cw) * 2 * ch;
        } else if (l.planes == 3) {
            out->offset[1] = int(size);
            out->pitch[1] = cw;
            out->offset[2] = int(size + size_t(cw) * ch);
            out->pitch[2] = cw;
            size += size_t(cw) * ch * 2;
        }
        out->data.assign(size, 0);
    }
    uint8_t* d = out->data.data();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t* p = &in.px[(size_t(y) * W + x) * 3];
            float Y, U, V;
            rgbToYuv(p[0], p[1], p[2], &Y, &U, &V);
            if (format == PLN_FMT_YUYV)
                d[size_t(y) * W * 2 + x * 2] = toByte(Y);
            else
                d[size_t(y) * W + x] = toByte(Y);
        }
    // Grey is finished here, and its zero steps never reach the block loop.
    if (!l.xs) return true;
    // Chroma of each block from the block's mean colour.
    for (int cy = 0; cy < ch; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            // The conversion is linear, so the chroma of the mean colour equals the mean of the
            // pixels' chroma, with a single rounding.
            float s[3] = {0, 0, 0};
            for (int j = 0; j < l.ys; ++j)
                for (int i = 0; i < l.xs; ++i)
                    for (int c = 0; c < 3; ++c)
                        s[c] += in.px[(size_t(cy * l.ys + j) * W + cx * l.xs + i) * 3 + c];
            const float n = float(l.xs * l.ys);
            float Y, U, V;
            rgbToYuv(s[0] / n, s[1] / n, s[2] / n, &Y, &U, &V);
            const uint8_t u = toByte(U), v = toByte(V);
            if (format == PLN_FMT_YUYV) {
                // Four bytes hold two pixels as Y0 U Y1 V. The luma loop has filled bytes 0 and 2
                // already.
                uint8_t* q = d + size_t(cy) * W * 2 + cx * 4;
                q[1] = u;
                q[3] = v;
            } else if (l.planes == 2) {
                uint8_t* q = d + out->offset[1] + size_t(cy) * out->pitch[1] + cx * 2;
                q[0] = l.vFirst ? v : u;
                q[1] = l.vFirst ? u : v;
            } else {
                d[out->offset[1] + size_t(cy) * cw + cx] = l.vFirst ? v : u;
                d[out->offset[2] + size_t(cy) * cw + cx] = l.vFirst ? u : v;
            }
        }
    return true;
}

bool imageToRgb(const PlaneImage& in, RgbImage* out, std::vector<uint8_t>* alpha) {
    Layout l;
    const int W = in.width, H = in.height;
    if (!layoutOf(in.format, &l) || W <= 0 || H <= 0 || !in.plane[0]) return false;
    // The product is taken in 64 bits because 65536 * 65536 doesn't fit an int. The side limit
    // also keeps the pitch arithmetic below within int.
    if (W > 65536 || H > 65536 || int64_t{W} * H > (int64_t{1} << 28)) return false;
    if (l.planes >= 2 && !in.plane[1]) return false;
    if (l.planes == 3 && !in.plane[2]) return false;
    const int minPitch = in.format == PLN_FMT_YUYV ? W * 2 : W;
    if (in.pitch[0] < minPitch) return false;
    // An odd width still needs a whole pair for its last column: W = 5 takes 3 pairs, 6 bytes.
    if (l.planes == 2 && in.pitch[1] < (W + 1) / 2 * 2) return false;
    if (l.planes == 3 && (in.pitch[1] < (W + 1) / 2 || in.pitch[2] < (W + 1) / 2)) return false;
    out->width = W;
    out->height = H;
    out->px.assign(size_t(W) * H * 3, 0);
    // Pixels start opaque; the loop clears only the empty ones.
    if (alpha) alpha->assign(size_t(W) * H, 255);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // 128 is neutral chroma, so a grey image comes out with R = G = B = Y.
            float Y, U = 128, V = 128;
            if (in.format == PLN_FMT_YUYV) {
                // x / 2 picks the four-byte group and x & 1 the luma byte in it: x = 5 reads Y at
                // byte 10, with U and V at 9 and 11.
                const uint8_t* q = in.plane[0] + size_t(y) * in.pitch[0] + (x / 2) * 4;
                Y = q[(x & 1) * 2];
                U = q[1];
                V = q[3];
            } else {
                Y = in.plane[0][size_t(y) * in.pitch[0] + x];
                if (l.planes == 2) {
                    // The row is divided by the format's own step, since NV16 and NV61 have a
                    // chroma row for each luma row.
                    const uint8_t* q = in.plane[1] + size_t(y / l.ys) * in.pitch[1] + (x / 2) * 2;
                    U = l.vFirst ? q[1] : q[0];
                    V = l.vFirst ? q[0] : q[1];
                } else if (l.planes == 3) {
                    const uint8_t a = in.plane[1][size_t(y / 2) * in.pitch[1] + x / 2];
                    const uint8_t b = in.plane[2][size_t(y / 2) * in.pitch[2] + x / 2];
                    U = l.vFirst ? b : a;
                    V = l.vFirst ? a : b;
                }
            }
            // Bar convention: all-zero bytes are an empty pixel.
            if (alpha && Y == 0 && (!l.xs || (U == 0 && V == 0))) (*alpha)[size_t(y) * W + x] = 0;
            uint8_t* p = &out->px[(size_t(y) * W + x) * 3];
            // The inverse of rgbToYuv. Strong chroma can push a channel out of range, which toByte
            // clamps.
            p[0] = toByte(Y + 1.402f * (V - 128));
            p[1] = toByte(Y - 0.344136f * (U - 128) - 0.714136f * (V - 128));
            p[2] = toByte(Y + 1.772f * (U - 128));
        }
    return true;
}

bool packPlanes(const PlaneImage& in, std::vector<uint8_t>* out) {
    Layout l;
    const int W = in.width, H = in.height;
    // Cleared before the checks, so a failed call leaves out empty.
    out->clear();
    if (!layoutOf(in.format, &l) || W <= 0 || H <= 0) return false;
    if (W > 65536 || H > 65536 || int64_t{W} * H > (int64_t{1} << 28)) return false;
    // Bytes per row and rows of each plane.
    int rowBytes[4] = {in.format == PLN_FMT_YUYV ? W * 2 : W, 0, 0, 0};
    int rows[4] = {H, 0, 0, 0};
    const int cw = (W + 1) / 2;
    // Rounds up, so the last row of an odd height keeps its chroma: H = 3 with step 2 gives 2
    // rows.
    const int ch = l.ys ? (H + l.ys - 1) / l.ys : 0;
    if (l.planes == 2) {
        rowBytes[1] = cw * 2;
        rows[1] = ch;
    } else if (l.planes == 3) {
        rowBytes[1] = rowBytes[2] = cw;
        rows[1] = rows[2] = ch;
    }
    // Plane 3 is optional and holds one byte per pixel; when it is null its row count stays 0 and
    // both loops below pass over it.
    if (in.plane[3]) {
        rowBytes[3] = W;
        rows[3] = H;
    }
    // Every plane is checked before any is copied, so out never receives part of an image.
    for (int p = 0; p < 4; ++p)
        if (rows[p] && (!in.plane[p] || in.pitch[p] < rowBytes[p])) return false;
    // A 5x3 NV12 image gives 15 luma bytes and 2 rows of 6 chroma bytes, 27 in all, or 42 with a
    // mask.
    for (int p = 0; p < 4; ++p)
        for (int y = 0; y < rows[p]; ++y) {
            const uint8_t* row = in.plane[p] + size_t(y) * in.pitch[p];
            out->insert(out->end(), row, row + rowBytes[p]);
        }
    return true;
}

}  // namespace sweep
