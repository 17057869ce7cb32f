// Sweep rendering for the tool and its tests: a hand-held camera path, perspective
// frames rendered from a wide photograph along it, the gyroscope rates of the same
// path, conversion between RGB and the library's pixel formats.
#ifndef SWEEP_RENDER_H
#define SWEEP_RENDER_H

#include <cstdint>
#include <vector>

#include "vantor_pallanor.h"

namespace sweep {

// Interleaved 8-bit RGB.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> px;
};

// A wide photograph: full-sphere equirectangular, or a 360-degree cylinder whose
// focal length is width / 2pi.
enum class Projection { Equirect, Cylinder };
struct Source {
    const RgbImage* image = nullptr;
    Projection projection = Projection::Equirect;
};

// A pinhole camera; focal lengths from the two fields of view.
struct Camera {
    int width = 0;
    int height = 0;
    double fovHDeg = 60.0;
    double fovVDeg = 0.0;  // 0: from fovH and the aspect ratio
};
double cameraFx(const Camera& c);
double cameraFy(const Camera& c);
double cameraFovV(const Camera& c);

// Orientation of the camera: yaw about the world's down axis (positive turns right),
// then pitch (positive tilts up), then roll about the optical axis. Radians, with
// their rates in radians per second. Camera and world axes: x right, y down,
// z forward.
struct Pose {
    double yaw = 0, pitch = 0, roll = 0;
    double dyaw = 0, dpitch = 0, droll = 0;
};
// Camera-to-world rotation, row-major.
void poseMatrix(const Pose& p, double m[9]);
// Angular velocity in the camera's own axes (x right, y down, z forward).
void poseBodyRates(const Pose& p, double w[3]);
// The library's gyroscope sample from body rates: rates[0] = -w.y (negative while
// turning right), rates[1] = w.x (positive while tilting up), rates[2] = -w.z.
void gyroFromBody(const double w[3], float rates[3]);

// A hand-held sweep: still for holdS, a smooth ramp over rampS up to a steady yaw
// speed, slow pitch and roll wobble and a small jitter on all three angles.
struct PathParams {
    double speedDeg = 30.0;   // steady yaw speed, degrees per second
    double sweepDeg = 180.0;  // yaw covered at the end of the sweep
    int direction = 1;        // +1 turns right, -1 turns left
    int axis = 0;             // 0: sweep along the image's x; 1: along y (camera turned 90)
    double startYawDeg = 0.0;
    double pitchDeg = 0.0;  // mean pitch
    double wobblePitchDeg = 1.0;
    double wobbleRollDeg = 0.8;
    double jitterDeg = 0.08;
    double holdS = 0.3;
    double rampS = 0.5;
    uint32_t seed = 1;
};
void pathPose(const PathParams& p, double t, Pose* out);
double pathDuration(const PathParams& p);  // seconds until sweepDeg is covered

// Bilinear sample of the source along a world ray; false when the ray misses it.
bool sampleRay(const Source& s, const float ray[3], uint8_t rgb[3]);
// Renders the camera's view at rotation m (camera to world), rows split over threads.
void renderView(const Source& s, const Camera& c, const double m[9], RgbImage* out,
                int threads = 1);
// The sweep's ground-truth cylinder: yaw yaw0..yaw1 (radians) across, focal f pixels,
// height rows centred on the horizon.
void renderCylinder(const Source& s, double yaw0, double yaw1, double f, int height, RgbImage* out,
                    int threads = 1);
// The same cylinder about an axis of a camera at rotation m (camera to world): axis 0
// turns about the camera's y (angle a0..a1 across the columns, height rows), axis 1
// about its x (angle down the rows, height columns); angle 0 is the optical axis.
void renderCylinderView(const Source& s, const double m[9], int axis, double a0, double a1,
                        double f, int height, RgbImage* out, int threads = 1);

// A frame in one of the library's pixel formats, owning its pixels.
struct Frame {
    uint32_t format = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;
    int offset[4] = {0, 0, 0, 0};
    int pitch[4] = {0, 0, 0, 0};
    PlaneImage image();  // planes point into data
};
// Full-range BT.601. Returns false for a format without a conversion or an odd size.
bool formatSupported(uint32_t format);
bool rgbToFrame(const RgbImage& in, uint32_t format, Frame* out);
// Reads any PlaneImage of the supported formats (through its pitches); false when
// a plane is null or the format is not supported.
bool imageToRgb(const PlaneImage& in, RgbImage* out, std::vector<uint8_t>* alpha = nullptr);

// The image's planes in their order, each row's own bytes without the pitch's
// padding, then a thumbnail's coverage mask (plane 3) when it has one: the raw form
// of the library's outputs. False when the format is not supported or a plane is
// missing or its pitch too short.
bool packPlanes(const PlaneImage& in, std::vector<uint8_t>* out);

// Bilinear resize, for previews made from recorded frames.
void resizeRgb(const RgbImage& in, int width, int height, RgbImage* out);

}  // namespace sweep

#endif
