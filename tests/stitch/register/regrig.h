// A stitch core with rendered frames at known rotations, for the pair
// registration and registration-step tests.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/sweep.h"
#include "stitch/core/sweepsteps.h"
#include "stitch/register/regtest.h"

#ifdef PLN_HAVE_SWEEP_RENDER
#include "image_io.h"
#include "sweep_render.h"
#endif

namespace regrig {

constexpr double kDeg = M_PI / 180.0;

// Camera-to-world rotation of the renderer (z forward) in the library's
// convention (the camera looks along -z): S M S with S = diag(1, 1, -1).
inline Mat3 libRotation(const double m[9]) {
    Mat3 R;
    const double s[3] = {1, 1, -1};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R.m[3 * r + c] = s[r] * m[3 * r + c] * s[c];
    return R;
}

inline Mat3 relative(const Mat3& a, const Mat3& b) {
    Mat3 at;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) at.m[3 * r + c] = a.m[3 * c + r];
    Mat3 o;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += at.m[3 * r + k] * b.m[3 * k + c];
            o.m[3 * r + c] = s;
        }
    return o;
}

// A core of maxFrames two-plane frames of w x h, fovH degrees, made the way
// the engine makes it; frames are handed in by the test and taken back
// before the core is freed.
struct Rig {
    SweepCore* core = nullptr;
    std::vector<std::vector<u8>> bytes;
    std::vector<PlaneImage> images;
    int w, h;

    // Without faces the detector is taken down: frames are registered without
    // face lists of their own (as after the composite step has dropped it).
    Rig(int width, int height, int maxFrames, double fovH, u64 vertical = 0, bool faces = false)
        : w(width), h(height) {
        SweepConfig cfg = {};
        cfg.format = 0x801;
        cfg.width = cfg.refWidth = w;
        cfg.height = cfg.refHeight = h;
        const double fovV = 2 * std::atan(std::tan(fovH * kDeg / 2) * h / w) / kDeg;
        sweepCoreCreate(&cfg, vertical, maxFrames, 1, 0, 0, 0, 0, &core, fovH, fovV);
        if (core && !faces) sweepFacesDestroy(core);
        bytes.resize(SWEEP_SLOTS);
        images.resize(SWEEP_SLOTS);
    }
    ~Rig() {
        if (!core) return;
        for (auto& f : core->frameImages) f = nullptr;
        sweepCoreFree(&core);
    }
    bool ok() const { return core != nullptr; }

    // Frame k from a grey image (chroma flat), with its sensor rotation and
    // offset; the frame sits on the middle ring at target k.
    void setFrame(int k, const regtest::Grey& g, const Mat3& sensor, int ox, int oy) {
        std::vector<u8>& b = bytes[k];
        b.assign(static_cast<size_t>(w) * h * 3 / 2, 128);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) b[static_cast<size_t>(y) * w + x] = g.at(x, y);
        PlaneImage& im = images[k];
        im = PlaneImage{};
        im.format = 0x801;
        im.width = w;
        im.height = h;
        im.plane[0] = b.data();
        im.plane[1] = b.data() + static_cast<size_t>(w) * h;
        im.pitch[0] = im.pitch[1] = w;
        core->frameImages[k] = &im;
        core->frames[k].initRot = sensor;
        core->frameWork[k].rot = sensor;
        core->frameWork[k].target = k;
        core->frameWork[k].ring = core->grid.sideRings;
        core->frameOffsets[k][0] = ox;
        core->frameOffsets[k][1] = oy;
    }

    // Registers frame k as the worker does.
    int registerFrame(int k) {
        const int rc = frameRegister(core, k);
        if (rc == 0) core->registeredCount.store(k + 1);
        return rc;
    }
};

#ifdef PLN_HAVE_SWEEP_RENDER
inline std::string streetPath() { return regtest::dataDir() + "/equirect/street.jpg"; }

// The street photograph of the test data, or null when absent.
inline const sweep::RgbImage* street() {
    static sweep::RgbImage img;
    static bool tried = false, ok = false;
    if (!tried) {
        tried = true;
        std::string err;
        ok = sweep::readImage(streetPath(), &img, &err);
    }
    return ok ? &img : nullptr;
}

// The photograph with a flat grey upright patch (about a person's size seen
// from a few metres) centred on longitude lonDeg at the horizon.
inline const sweep::RgbImage* streetWithPatch(double lonDeg) {
    static sweep::RgbImage img;
    static double made = 1e9;
    const sweep::RgbImage* s = street();
    if (!s) return nullptr;
    if (made != lonDeg) {
        img = *s;
        const double cx = (lonDeg / 360.0 + 0.5) * img.width;
        const int x0 = static_cast<int>(cx - img.width * 8.0 / 360.0);
        const int x1 = static_cast<int>(cx + img.width * 8.0 / 360.0);
        const int y0 = static_cast<int>(img.height * (0.5 - 20.0 / 180.0));
        const int y1 = static_cast<int>(img.height * (0.5 + 25.0 / 180.0));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const int xx = (x % img.width + img.width) % img.width;
                uint8_t* p = &img.px[(static_cast<size_t>(y) * img.width + xx) * 3];
                p[0] = p[1] = p[2] = 140;
            }
        made = lonDeg;
    }
    return &img;
}

// Grey render of the source at yaw, pitch and roll (degrees); the library's
// rotation of the view into *R.
inline regtest::Grey render(const sweep::RgbImage* src, int w, int h, double fovH, double yaw,
                            double pitch, double roll, Mat3* R) {
    sweep::Source s{src, sweep::Projection::Equirect};
    sweep::Camera cam{w, h, fovH, 0.0};
    sweep::Pose p;
    p.yaw = yaw * kDeg;
    p.pitch = pitch * kDeg;
    p.roll = roll * kDeg;
    double m[9];
    sweep::poseMatrix(p, m);
    if (R) *R = libRotation(m);
    sweep::RgbImage rgb;
    sweep::renderView(s, cam, m, &rgb, 4);
    regtest::Grey g = regtest::makeGrey(w, h);
    for (size_t k = 0; k < g.px.size(); ++k) {
        const u8* c = &rgb.px[3 * k];
        g.px[k] = static_cast<u8>((77 * c[0] + 150 * c[1] + 29 * c[2] + 128) >> 8);
    }
    return g;
}
#endif

}  // namespace regrig
