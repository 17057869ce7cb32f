// Per-frame placement services: the yaw of a rotation and sub-image views.
#include <cmath>

#include "stitch/canvas/canvas.h"

double yawOfRotation(const Mat3* R, u64 vertical, double focal) {
    if (!R) return 0.0;
    const double* m = R->m;
    const double vx = m[2] * focal, vy = m[5] * focal, vz = m[8] * focal;
    return vertical ? -std::atan2(vy, vz) : -std::atan2(vx, vz);
}

int sweepViewRegion(PlaneImage* view, const PlaneImage* src, const IRect* rect) {
    if (!view || !src || !rect || !src->plane[0]) return PLN_ERR_ARG;
    if (view->format != src->format) return PLN_ERR_ARG;
    const i32 x = rect->left, y = rect->top;
    if (x < 0 || y < 0 || rect->right < x || rect->bottom < y || rect->right > src->width ||
        rect->bottom > src->height)
        return PLN_ERR_ARG;
    PlaneImage v = *src;
    v.width = rect->right - x;
    v.height = rect->bottom - y;
    switch (src->format) {
    case 0x801:
    case 0x802:
        if (!src->plane[1]) return PLN_ERR_ARG;
        v.plane[0] = src->plane[0] + i64{y} * src->pitch[0] + x;
        v.plane[1] = src->plane[1] + i64{y / 2} * src->pitch[1] + x;
        break;
    case 0x701: v.plane[0] = src->plane[0] + i64{y} * src->pitch[0] + x; break;
    case 0x601:
        if (!src->plane[1] || !src->plane[2]) return PLN_ERR_ARG;
        v.plane[0] = src->plane[0] + i64{y} * src->pitch[0] + x;
        v.plane[1] = src->plane[1] + i64{y / 2} * src->pitch[1] + x / 2;
        v.plane[2] = src->plane[2] + i64{y / 2} * src->pitch[2] + x / 2;
        break;
    case 0x501:
    case 0x502: v.plane[0] = src->plane[0] + i64{y} * src->pitch[0] + 2 * x; break;
    default: return PLN_ERR_FORMAT;
    }
    *view = v;
    return PLN_OK;
}
