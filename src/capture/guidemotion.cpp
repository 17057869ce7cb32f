// Motion guidance: measured and predicted motion, the even shift, the sweep
// direction, the reference frame and the keep decision.
#include "guidemotion.h"

#include <cmath>

#include "engine.h"
#include "guide.h"
#include "image.h"
#include "imgcopy.h"
#include "mosaic.h"
#include "numeric.h"
#include "tracker.h"
#include "vzbase.h"

namespace {

const double kPi = 3.14159265358979323846;

inline i32 absI(i32 v) { return v < 0 ? -v : v; }

// Toward zero to an even integer.
inline i32 evenTowardZero(i32 v) { return v - v % 2; }

// v within -limit .. limit.
inline float clampAbs(float v, float limit) {
    return v > limit ? limit : (v < -limit ? -limit : v);
}

// Codes not listed, 0 among them, pass through unchanged, so success stays 0 and a caller can
// still meet a tracker's own code.
int mapTrackerCode(int rc) {
    switch (rc) {
    case TRK_ERR_SOME: return GUIDE_SOME_POINTS;
    case TRK_ERR_FEW: return GUIDE_FEW_POINTS;
    case -16: return GUIDE_TOO_FAR;
    case -1:
    case -2: return PLN_ERR_ARG;
    case -3: return PLN_ERR_NOMEM;
    case -100: return PLN_ERR_FORMAT;
    default: return rc;
    }
}

// Measures the motion of one frame against the tracker in the slot, creating that tracker from the
// first frame. The tracker is handed the grey bytes alone, without their size, so the size check
// has to come first. The grey buffer lives for this call and is freed on the success and failure
// paths alike.
int estimate(PointTracker** slot, const PlaneImage* frame, float out[2], MemMgr mgr,
             ThreadPool* pool) {
    // Cleared before the first check, so an early return reports no motion rather than leftover
    // values.
    out[0] = out[1] = 0.0f;
    i32 gw, gh;
    int rc = guideGreySize(frame, &gw, &gh);
    if (rc != 0) return rc;
    if (*slot) {
        // Frames must keep the size and format the tracker was made for.
        const TrkImage* l0 = (*slot)->pyr[1].level[0];
        if (l0->width != gw || l0->height != gh || (*slot)->frameFormat != frame->format)
            return PLN_ERR_ARG;
    }
    // One operand is widened to 64 bits before the multiplication, so a large frame cannot
    // overflow the byte count.
    u8* grey = static_cast<u8*>(VzMemAlloc(mgr, i64{gw} * gh));
    if (!grey) return PLN_ERR_NOMEM;
    guideGreyFrom(frame, grey);
    if (!*slot) {
        rc = trkCreate(slot, gw, gh, 4, 0, 0, mgr);
        if (rc != 0) {
            VzMemFree(mgr, grey);
            return mapTrackerCode(rc);
        }
        (*slot)->frameFormat = frame->format;
    }
    float x = 0, y = 0;
    rc = trkEstimateShift(*slot, grey, nullptr, nullptr, &x, &y, mgr, pool);
    VzMemFree(mgr, grey);
    // The shift is copied out even when the tracker returns a code. guideMotionStep goes on with
    // it after a low point count if no prediction replaces it.
    out[0] = x;
    out[1] = y;
    return mapTrackerCode(rc);
}

bool sideDone(const PlnEngine* e, int side) { return e->mosaic->side[side].done != 0; }

void refuse(i64* take, IRect* rect) {
    *take = 0;
    *rect = {0, 0, 0, 0};
}

void accept(const PlaneImage* frame, i64* take, IRect* rect) {
    *take = 1;
    *rect = {0, 0, frame->width, frame->height};
}

bool argsOk(const PlnEngine* e, const PlaneImage* frame, const IPoint* d, const IPoint* q,
            const i64* take, const IRect* rect) {
    return e && e->mosaic && frame && d && q && take && rect;
}

}  // namespace

// Wraps estimate() and turns the sign of x alone; y keeps the tracker's sign. The sign is turned
// after a failure as well, which changes nothing when estimate() has left zeros.
int guideEstimateMotion(PointTracker** slot, const PlaneImage* frame, void*, float estimateOut[2],
                        i32, MemMgr mgr, ThreadPool* pool) {
    if (!slot || !frame || !estimateOut) {
        if (estimateOut) estimateOut[0] = -estimateOut[0];
        return PLN_ERR_ARG;
    }
    const int rc = estimate(slot, frame, estimateOut, mgr, pool);
    estimateOut[0] = -estimateOut[0];  // the image moves opposite to the camera
    return rc;
}

// Takes the measured motion when trackState is 2 and zero motion otherwise, lets the gyroscope's
// prediction replace it while tracking is lost, then emits whole even pixels and carries the rest.
// The lost flag is set here but cleared in guideGyroShift, so that call belongs before this one in
// a frame.
int guideMotionStep(GuideState* guide, const PlaneImage* frame, const float* gyroShift,
                    i32 shiftOut[2], i32 axis, i32 direction, ThreadPool* pool) {
    if (!guide || !frame || !shiftOut) return PLN_ERR_ARG;
    float est[2] = {0.0f, 0.0f};
    if (guide->trackState == 2) {
        const int rc = guideEstimateMotion(&guide->tracker, frame, nullptr, est, axis, guide->mgr,
                                           pool);
        // Too few points is not an error of the step: the frame goes on with lost set, so the
        // prediction can stand in. Other codes return before the remainders are touched, leaving
        // the carry intact for the next frame.
        if (rc == GUIDE_FEW_POINTS || rc == GUIDE_SOME_POINTS)
            guide->lost = 1;
        else if (rc != 0)
            return rc;
        // The tracker gets the direction of the motion just measured, while the direction argument
        // merely selects the axis. For a horizontal sweep, an x of 3 gives 0 and an x of -3 gives
        // 1; no motion counts as 1, or as 3 for a vertical sweep.
        if (direction == 0 || direction == 1)
            trkSetDirection(guide->tracker, est[0] > 0 ? 0 : 1);
        else if (direction == 2 || direction == 3)
            trkSetDirection(guide->tracker, est[1] < 0 ? 2 : 3);
    }
    // A prediction that is not a number is none; one beyond the frame is held
    // at the frame's size, too fast either way.
    if (gyroShift && !std::isnan(gyroShift[0]) && !std::isnan(gyroShift[1])) {
        const float g[2] = {clampAbs(gyroShift[0], static_cast<float>(frame->width)),
                            clampAbs(gyroShift[1], static_cast<float>(frame->height))};
        // A third of the height is the limit for both x and y. With a height of 480, a prediction
        // of 160 or more on either axis sets lost, and the prediction then overrides even a
        // measurement that succeeded.
        const i32 third = frame->height / 3;
        const float t = static_cast<float>(third);
        if (std::fabs(g[0]) >= t || std::fabs(g[1]) >= t) guide->lost = 1;
        if (guide->lost) {
            est[0] = g[0];
            est[1] = g[1];
        }
    }
    for (int a = 0; a < 2; ++a) {
        // The part that cannot be shown as an even shift is kept, so slow motion is not lost to
        // rounding. With no scale correction, a remainder of 0.25 and a motion of 5 make 5.25: the
        // shift is 4 and 1.25 is carried. Another 5 makes 6.25: the shift is 6 and 0.25 is
        // carried.
        const float v = guide->remainder[a] + est[a] * (1.0f + guide->scaleCorr[a]);
        const i32 s = evenTowardZero(pln::cvtF32ToI32(v));
        guide->remainder[a] = v - static_cast<float>(s);
        shiftOut[a] = s;
    }
    return 0;
}

// Integrates the queued samples and turns the change of angle since the previous call into pixels.
// The integration works on the registered ring while the angles are read from guide->gyro, so that
// ring must be the one registered for new samples to count.
int guideGyroShift(GuideState* guide, float shiftOut[2], float focalX, float focalY) {
    if (!guide || !shiftOut) return PLN_ERR_ARG;
    guide->lost = 0;
    gyroRingIntegrate();
    const float dX = guide->gyro.angle[0] - guide->prevGyroAngle[0];
    const float dY = guide->gyro.angle[1] - guide->prevGyroAngle[1];
    // Stored on each successful call, so the next difference covers just the samples integrated in
    // between.
    guide->prevGyroAngle[0] = guide->gyro.angle[0];
    guide->prevGyroAngle[1] = guide->gyro.angle[1];
    // Degrees become radians, and for small angles radians times the focal length approximate the
    // image shift. One degree at a focal length of 1000 pixels gives about 17.5 pixels.
    const float rX = static_cast<float>(dX * kPi / 180.0);
    const float rY = static_cast<float>(dY * kPi / 180.0);
    shiftOut[0] = rX * focalX;
    shiftOut[1] = rY * focalY;
    return 0;
}

// Chooses a direction once the position leaves a dead zone around the start; inside it *direction
// keeps its value. With a width of 640 the zone reaches 32 pixels: x = 33 picks 0, x = -33 picks 1
// and x = 32 changes nothing. Negative y picks 2 and positive y picks 3.
void guidePickDirection(i32* direction, const IPoint* q, i32 w, i32 h, i32 axis) {
    if (!direction || !q) return;
    if (axis == 2) {
        if (q->x > w / 20)
            *direction = 0;
        else if (q->x < -(w / 20))
            *direction = 1;
    } else if (axis == 3) {
        if (q->y < -(h / 10))
            *direction = 2;
        else if (q->y > h / 10)
            *direction = 3;
    }
}

// Turns a sweep into its opposite when the position lies on the other side of the start, with
// tighter limits than guidePickDirection. At a width of 640, direction 1 becomes 0 from x = 9 on.
// A direction of -1 matches no case and stays unchosen.
int guideSwitchDirection(i32* direction, const IPoint* q, i32 w, i32 h) {
    if (!direction || !q) return 0;
    i32 to = -1;
    if (q->x > w / 80 && *direction == 1)
        to = 0;
    else if (q->x < -(w / 80) && *direction == 0)
        to = 1;
    else if (q->y < -(h / 60) && *direction == 3)
        to = 2;
    else if (q->y > h / 60 && *direction == 2)
        to = 3;
    if (to < 0) return 0;
    *direction = to;
    return 1;
}

void guideTrackerFree(PointTracker** slot, MemMgr mgr) { trkDestroy(slot, mgr); }

// Works in two stages: while no reference is held it tries to copy the current frame, and later
// calls re-track that copy to measure the drift. It returns 0 even when neither happens, and
// doneOut is handed on just for the re-tracking, so the caller must give it a value beforehand.
int guideKeepReference(GuideState* guide, const PlaneImage* frame, i32 axis, float estimateOut[2],
                       i32 direction, i64* doneOut, ThreadPool* pool) {
    if (!guide || !frame || !estimateOut || !doneOut) return PLN_ERR_ARG;
    PointTracker* t = guide->tracker;
    if (!guide->ref.plane[0]) {
        // At least 15 tracked points are required, so that a frame with little to hold on to does
        // not become the reference.
        if (trkPointCount(t) >= 15 && imgCopy(frame, nullptr, &guide->ref, guide->mgr) != 0 &&
            guide->ref.plane[0])
            imgFreePlanes(&guide->ref, guide->mgr);  // a half-made copy is not kept
    } else if (t && direction >= 0 && direction <= 3) {
        const IPoint& q = guide->pos;
        const bool nearStart = (axis == 2 && absI(q.x) < frame->width / 10) ||
                               (axis == 3 && absI(q.y) < frame->height / 8);
        i32 gw, gh;
        // Re-tracking needs the position near the start and a tracker direction that differs from
        // the sweep's. guideMotionStep sets the tracker's direction from measured motion, so this
        // is the case of moving back against the sweep.
        if (nearStart && trkGetDirection(t) != direction &&
            guideGreySize(&guide->ref, &gw, &gh) == 0) {
            const TrkImage* l0 = t->pyr[1].level[0];
            // A reference whose grey size differs from the tracker's gives null, just like a
            // failed allocation; both skip the re-tracking without an error.
            u8* grey = (gw == l0->width && gh == l0->height)
                           ? static_cast<u8*>(VzMemAlloc(guide->mgr, i64{gw} * gh))
                           : nullptr;
            if (grey) {
                guideGreyFrom(&guide->ref, grey);
                trkTrackThreadEx(t, grey, &estimateOut[0], &estimateOut[1], doneOut, guide->mgr,
                                 pool);
                VzMemFree(guide->mgr, grey);
            }
        }
    }
    estimateOut[0] = -estimateOut[0];
    return 0;
}

// Decides on a frame of a horizontal sweep from its displacement p and its position q. A direction
// other than 0 or 1 returns an error with take and rect untouched; otherwise both are written.
int guideAcceptH(PlnEngine* e, const PlaneImage* frame, const IPoint* p, const IPoint* q, i64,
                 i64* take, IRect* rect, i32* dirOut) {
    if (!argsOk(e, frame, p, q, take, rect)) return PLN_ERR_ARG;
    const MosaicPlan* m = e->mosaic;
    const i32 dir = m->curDir, w = frame->width, h = frame->height;
    if (dirOut) *dirOut = dir;
    if (dir != 0 && dir != 1) return PLN_ERR_ARG;
    const int side = dir == 0 ? MOSAIC_SIDE_2 : MOSAIC_SIDE_1;
    bool ok = !sideDone(e, side);
    // The displacement must run along the sweep and reach a minimum. At a width of 640, direction
    // 0 needs p->x from 8 up to 212, the upper end coming from the limit of a third below.
    ok = ok && (dir == 0 ? p->x >= w / 80 : p->x <= -(w / 80));
    ok = ok && absI(q->y) < h / 5 && absI(p->x) < w / 3;
    if (ok && (m->flags & 0x1000)) {
        // With a capture plan, the position must also lie within one step beyond the planned
        // index. For n = 2 and s = 100, direction 0 accepts q->x from 200 to 300 and direction 1
        // from -300 to -200.
        const i32 n = m->side[side].plannedIndex, s = m->stepX;
        const i32 at = dir == 0 ? q->x - n * s : q->x + n * s;
        ok = dir == 0 ? (at >= 0 && at <= s) : (at >= -s && at <= 0);
    }
    if (ok)
        accept(frame, take, rect);
    else
        refuse(take, rect);
    return 0;
}

// The vertical counterpart of guideAcceptH, with x and y exchanged. Here the higher direction, 3,
// runs toward positive y and belongs to side 1. At a height of 480 the displacement along the
// sweep must be 8 to 159 pixels.
int guideAcceptV(PlnEngine* e, const PlaneImage* frame, const IPoint* p, const IPoint* q, i64,
                 i64* take, IRect* rect, i32* dirOut) {
    if (!argsOk(e, frame, p, q, take, rect)) return PLN_ERR_ARG;
    const MosaicPlan* m = e->mosaic;
    const i32 dir = m->curDir, w = frame->width, h = frame->height;
    if (dirOut) *dirOut = dir;
    if (dir != 2 && dir != 3) return PLN_ERR_ARG;
    const int side = dir == 3 ? MOSAIC_SIDE_1 : MOSAIC_SIDE_2;
    bool ok = !sideDone(e, side);
    ok = ok && (dir == 3 ? p->y >= h / 60 : p->y <= -(h / 60));
    ok = ok && absI(q->x) < w / 5 && absI(p->y) < h / 3;
    if (ok && (m->flags & 0x1000)) {
        const i32 n = m->side[side].plannedIndex, s = m->stepY;
        const i32 at = dir == 3 ? q->y - n * s : q->y + n * s;
        ok = dir == 3 ? (at >= 0 && at <= s) : (at >= -s && at <= 0);
    }
    if (ok)
        accept(frame, take, rect);
    else
        refuse(take, rect);
    return 0;
}

// Settles the frames that start a side itself and leaves the others to guideAcceptH or
// guideAcceptV by the current direction.
int guideAcceptFrame(PlnEngine* e, const PlaneImage* frame, const IPoint* p, const IPoint* q,
                     i64 newSide, i64* take, IRect* rect, i32* dirOut) {
    if (!e) return PLN_ERR_ARG;
    if (!argsOk(e, frame, p, q, take, rect)) {
        // The direction is still reported when another argument is missing, provided there is a
        // plan to read it from.
        if (e->mosaic && dirOut) *dirOut = e->mosaic->curDir;
        return PLN_ERR_ARG;
    }
    const MosaicPlan* m = e->mosaic;
    const i32 dir = m->curDir;
    const bool both = (m->flags & 0x40) != 0;
    int rc = 0;
    // A start frame is taken whole, without a displacement check. In a sweep to both sides (0x40)
    // this holds while no direction is chosen; otherwise a direction must already be set.
    if (newSide == 1 && (both ? dir == -1 : dir != -1)) {
        accept(frame, take, rect);
    } else if (both && dir == -1) {
        refuse(take, rect);
    } else if (dir == 0 || dir == 1) {
        rc = guideAcceptH(e, frame, p, q, newSide, take, rect, dirOut);
    } else if (dir == 2 || dir == 3) {
        rc = guideAcceptV(e, frame, p, q, newSide, take, rect, dirOut);
    }
    if (dirOut) *dirOut = dir;
    return rc;
}

// Checks just the side the sweep moves toward, so a shift backwards passes whatever its size. A
// shift exactly at the limit passes too, as do a null shift and an unchosen direction.
int guideCheckBounds(const IPoint* s, i32 limitX, i32 limitY, i32 direction) {
    if (!s) return 0;
    switch (direction) {
    case 0: return s->x > limitX ? GUIDE_TOO_FAR : 0;
    case 1: return s->x < -limitX ? GUIDE_TOO_FAR : 0;
    case 2: return s->y < -limitY ? GUIDE_TOO_FAR : 0;
    case 3: return s->y > limitY ? GUIDE_TOO_FAR : 0;
    default: return 0;
    }
}
