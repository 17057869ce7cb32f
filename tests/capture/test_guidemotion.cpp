// Motion guidance: grey frames, the frame's even shift, the gyroscope
// fallback, direction choice and switch, the keep decision and the bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capture/guidemotion.h"
#include "capture/tracker.h"
#include "engine.h"
#include "guide.h"
#include "image.h"
#include "gyroring.h"
#include "mosaic.h"
#include "trk_fixture.h"

namespace {

PlaneImage wrap(u32 format, int w, int h, u8* px, int pitch) {
    PlaneImage im{};
    im.format = format;
    im.width = w;
    im.height = h;
    im.plane[0] = px;
    im.pitch[0] = pitch;
    return im;
}

// ---------------------------------------------------------------- grey frames

TEST(GuideGrey, FormatsTable) {
    // A 10 x 2 frame: w4 = 8, each row starts 2 bytes in.
    std::vector<u8> packed(2 * 10 * 2);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<u8>(i);
    struct Case {
        u32 fmt;
        u8 row0[8];
    } cases[] = {
        {0x501, {2, 4, 6, 8, 10, 12, 14, 16}}, {0x502, {2, 4, 6, 8, 10, 12, 14, 16}},
        {0x503, {3, 5, 7, 9, 11, 13, 15, 17}}, {0x505, {4, 2, 8, 6, 12, 10, 16, 14}},
        {0x508, {5, 3, 9, 7, 13, 11, 17, 15}}, {0x509, {2, 3, 6, 7, 10, 11, 14, 15}},
    };
    for (const auto& c : cases) {
        PlaneImage im = wrap(c.fmt, 10, 2, packed.data(), 20);
        i32 gw, gh;
        ASSERT_EQ(guideGreySize(&im, &gw, &gh), 0) << std::hex << c.fmt;
        EXPECT_EQ(gw, 8);
        EXPECT_EQ(gh, 2);
        u8 grey[16];
        ASSERT_EQ(guideGreyFrom(&im, grey), 0);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(grey[i], c.row0[i]) << std::hex << c.fmt << " byte " << i;
            EXPECT_EQ(grey[8 + i], c.row0[i] + 20);
        }
    }
    // Plane 0 of the planar, grey and two-plane codes: its first w4 bytes.
    for (u32 fmt : {0x601u, 0x605u, 0x701u, 0x801u, 0x802u, 0x806u}) {
        PlaneImage im = wrap(fmt, 10, 2, packed.data(), 12);
        u8 grey[16];
        ASSERT_EQ(guideGreyFrom(&im, grey), 0) << std::hex << fmt;
        EXPECT_EQ(grey[0], 0);
        EXPECT_EQ(grey[8], 12);
    }
    // 0xC01 of 100 x 50: 96 x 48, from 512-byte tiles, 32 pitches a tile row.
    std::vector<u8> tiled(3 * 32 * 100 + 16);
    for (size_t i = 0; i < tiled.size(); ++i) tiled[i] = static_cast<u8>(i * 7);
    PlaneImage t = wrap(0xC01, 100, 50, tiled.data(), 100);
    i32 gw, gh;
    ASSERT_EQ(guideGreySize(&t, &gw, &gh), 0);
    EXPECT_EQ(gw, 96);
    EXPECT_EQ(gh, 48);
    std::vector<u8> grey(96 * 48);
    ASSERT_EQ(guideGreyFrom(&t, grey.data()), 0);
    auto src = [&](int x, int y) {
        return tiled[(y / 16) * 3200 + (x / 16) * 512 + (y % 16) * 16 + x % 16];
    };
    for (int y : {0, 15, 16, 47})
        for (int x : {0, 15, 16, 95}) EXPECT_EQ(grey[y * 96 + x], src(x, y)) << x << "," << y;

    // Refused: unsupported format, short pitch, no pixels, too narrow.
    PlaneImage bad = wrap(0x301, 10, 2, packed.data(), 40);
    EXPECT_EQ(guideGreySize(&bad, &gw, &gh), PLN_ERR_FORMAT);
    bad = wrap(0x501, 10, 2, packed.data(), 19);
    EXPECT_EQ(guideGreySize(&bad, &gw, &gh), PLN_ERR_ARG);
    bad = wrap(0x701, 10, 2, nullptr, 10);
    EXPECT_EQ(guideGreySize(&bad, &gw, &gh), PLN_ERR_ARG);
    bad = wrap(0x701, 3, 2, packed.data(), 10);
    EXPECT_EQ(guideGreySize(&bad, &gw, &gh), PLN_ERR_ARG);
    bad = wrap(0xC01, 100, 50, tiled.data(), 90);
    EXPECT_EQ(guideGreySize(&bad, &gw, &gh), PLN_ERR_ARG);
}

// ---------------------------------------------------------------- estimate

struct Guide {
    GuideState g{};
    Guide() { g.trackState = 2; }
    ~Guide() { guideTrackerFree(&g.tracker, nullptr); }
};

std::vector<u8> texture(int w, int h, double shift) {
    std::vector<u8> f(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = x + shift;
            f[y * w + x] = static_cast<u8>(128 + 50 * std::sin(u * 0.21) * std::cos(y * 0.17) +
                                           40 * std::sin(u * 0.05 + y * 0.09));
        }
    return f;
}

TEST(GuideEstimate, CodesAndSignAndFrameChecks) {
    Guide gd;
    auto a = texture(320, 180, 0), b = texture(320, 180, 4);
    PlaneImage fa = wrap(0x701, 320, 180, a.data(), 320), fb = wrap(0x701, 320, 180, b.data(), 320);
    float est[2] = {9, 9};
    // The first frame only detects: too few points tracked.
    EXPECT_EQ(guideEstimateMotion(&gd.g.tracker, &fa, nullptr, est, 2, nullptr, nullptr),
              GUIDE_FEW_POINTS);
    EXPECT_EQ(est[0], 0.0f);
    ASSERT_NE(gd.g.tracker, nullptr);
    // Content 4 px to the left: the camera turned right, x is positive.
    EXPECT_EQ(guideEstimateMotion(&gd.g.tracker, &fb, nullptr, est, 2, nullptr, nullptr), 0);
    EXPECT_NEAR(est[0], 4.0f, 0.25f);
    EXPECT_NEAR(est[1], 0.0f, 0.25f);

    // Frames must keep the tracker's size and format.
    std::vector<u8> big(400 * 180, 0);
    PlaneImage wrongSize = wrap(0x701, 400, 180, big.data(), 400);
    EXPECT_EQ(guideEstimateMotion(&gd.g.tracker, &wrongSize, nullptr, est, 2, nullptr, nullptr),
              PLN_ERR_ARG);
    PlaneImage wrongFormat = wrap(0x801, 320, 180, a.data(), 320);
    EXPECT_EQ(guideEstimateMotion(&gd.g.tracker, &wrongFormat, nullptr, est, 2, nullptr, nullptr),
              PLN_ERR_ARG);
    PlaneImage odd = wrap(0x301, 320, 180, a.data(), 1280);
    EXPECT_EQ(guideEstimateMotion(&gd.g.tracker, &odd, nullptr, est, 2, nullptr, nullptr),
              PLN_ERR_FORMAT);
    EXPECT_EQ(guideEstimateMotion(&gd.g.tracker, nullptr, nullptr, est, 2, nullptr, nullptr),
              PLN_ERR_ARG);
}

// ---------------------------------------------------------------- shift

TEST(GuideMotion, EvenShiftsCarryTheirRemainder) {
    struct Case {
        float g;
        i32 shift;
        float rem;
    } cases[] = {
        {3.7f, 2, 1.7f}, {-3.7f, -2, -1.7f}, {1.9f, 0, 1.9f}, {4.0f, 4, 0.0f}, {-0.5f, 0, -0.5f},
    };
    for (const auto& c : cases) {
        GuideState g{};
        g.lost = 1;  // the gyroscope's shift stands in for the image motion
        PlaneImage im = wrap(0x701, 640, 480, nullptr, 640);
        const float gs[2] = {c.g, -c.g};
        i32 s[2];
        ASSERT_EQ(guideMotionStep(&g, &im, gs, s, 2, -1, nullptr), 0);
        EXPECT_EQ(s[0], c.shift) << c.g;
        EXPECT_EQ(s[1], -c.shift);
        EXPECT_NEAR(g.remainder[0], c.rem, 1e-5) << c.g;
        EXPECT_NEAR(g.remainder[1], -c.rem, 1e-5);
    }
    // The remainder carries over: 1.9 + 1.9 = 3.8 gives 2 on the second frame.
    GuideState g{};
    g.lost = 1;
    PlaneImage im = wrap(0x701, 640, 480, nullptr, 640);
    const float gs[2] = {1.9f, 0.0f};
    i32 s[2];
    guideMotionStep(&g, &im, gs, s, 2, -1, nullptr);
    EXPECT_EQ(s[0], 0);
    guideMotionStep(&g, &im, gs, s, 2, -1, nullptr);
    EXPECT_EQ(s[0], 2);
    EXPECT_NEAR(g.remainder[0], 1.8f, 1e-5);
    // A scale correction stretches the estimate: 10 x 1.05 = 10.5 gives 10.
    GuideState c{};
    c.lost = 1;
    c.scaleCorr[0] = 0.05f;
    const float ten[2] = {10.0f, 0.0f};
    guideMotionStep(&c, &im, ten, s, 2, -1, nullptr);
    EXPECT_EQ(s[0], 10);
    EXPECT_NEAR(c.remainder[0], 0.5f, 1e-5);
}

// Predictions beyond the frame are held at the frame's size (too fast, the
// frame is lost); a prediction that is not a number is none, and the
// remainder stays finite for the frames after.
TEST(GuideMotion, GyroscopeBeyondTheFrameOrNotANumber) {
    const float kNan = std::nanf(""), kInf = INFINITY;
    struct Case {
        float gx, gy;
        i64 lostBefore;
        i32 sx, sy;
        i64 lostAfter;
        float rx, ry;
    } cases[] = {
        {1e30f, -1e30f, 0, 640, -480, 1, 0.0f, 0.0f},
        {kInf, -kInf, 0, 640, -480, 1, 0.0f, 0.0f},
        {-kInf, 3.0f, 1, -640, 2, 1, 0.0f, 1.0f},
        {700.0f, 10.0f, 0, 640, 10, 1, 0.0f, 0.0f},
        {-650.5f, 479.5f, 0, -640, 478, 1, 0.0f, 1.5f},
        {3.4e38f, 1.0f, 0, 640, 0, 1, 0.0f, 1.0f},
        // Not a number: the tracker's own estimate (none here) stands.
        {kNan, 5.0f, 1, 0, 0, 1, 0.0f, 0.0f},
        {4.0f, kNan, 0, 0, 0, 0, 0.0f, 0.0f},
        {kNan, kInf, 1, 0, 0, 1, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gx << ", " << c.gy << " lost " << c.lostBefore);
        GuideState g{};  // no tracking: the prediction alone moves the frame
        g.lost = c.lostBefore;
        PlaneImage im = wrap(0x701, 640, 480, nullptr, 640);
        const float gs[2] = {c.gx, c.gy};
        i32 s[2];
        ASSERT_EQ(guideMotionStep(&g, &im, gs, s, 2, -1, nullptr), 0);
        EXPECT_EQ(s[0], c.sx);
        EXPECT_EQ(s[1], c.sy);
        EXPECT_EQ(g.lost, c.lostAfter);
        EXPECT_FLOAT_EQ(g.remainder[0], c.rx);
        EXPECT_FLOAT_EQ(g.remainder[1], c.ry);
    }
}

TEST(GuideMotion, GyroscopeTakesOverWhenTooFastOrLost) {
    Guide gd;
    auto a = texture(640, 480, 0), b = texture(640, 480, 6);
    PlaneImage fa = wrap(0x701, 640, 480, a.data(), 640), fb = wrap(0x701, 640, 480, b.data(), 640);
    i32 s[2];
    const float small[2] = {20.0f, 1.0f};
    // First frame: too few points, the gyroscope's shift is taken.
    ASSERT_EQ(guideMotionStep(&gd.g, &fa, small, s, 2, 0, nullptr), 0);
    EXPECT_EQ(gd.g.lost, 1);
    EXPECT_EQ(s[0], 20);
    // Tracked frame: the image motion (6 px) wins over a plausible gyroscope.
    gd.g.lost = 0;
    std::memset(gd.g.remainder, 0, sizeof gd.g.remainder);
    ASSERT_EQ(guideMotionStep(&gd.g, &fb, small, s, 2, 0, nullptr), 0);
    EXPECT_EQ(gd.g.lost, 0);
    EXPECT_EQ(s[0], 6);
    EXPECT_EQ(trkGetDirection(gd.g.tracker), 0);  // estimate x > 0 in direction 0
    // A gyroscope shift of 160 with h = 480 (h / 3) marks the frame lost
    // and replaces the image estimate.
    gd.g.lost = 0;
    std::memset(gd.g.remainder, 0, sizeof gd.g.remainder);
    const float fast[2] = {0.0f, 160.0f};
    ASSERT_EQ(guideMotionStep(&gd.g, &fa, fast, s, 2, 0, nullptr), 0);
    EXPECT_EQ(gd.g.lost, 1);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 160);
    // Other codes of the estimate are passed up.
    PlaneImage bad = wrap(0x301, 640, 480, a.data(), 2560);
    EXPECT_EQ(guideMotionStep(&gd.g, &bad, nullptr, s, 2, 0, nullptr), PLN_ERR_FORMAT);
    EXPECT_EQ(guideMotionStep(nullptr, &fa, nullptr, s, 2, 0, nullptr), PLN_ERR_ARG);
}

TEST(GuideMotion, GyroShiftFromTheRing) {
    GuideState g{};
    gyroRingReset();
    gyroRingInit(&g.gyro);
    const float z[3] = {0, 0, 0};
    for (int i = 1; i <= 10; ++i) gyroRingPush(z, i, 4);
    const float r[3] = {-0.5f, 0.25f, 0.0f};
    gyroRingPush(r, 10 + 100000000, 4);  // 0.1 s
    float s[2];
    g.lost = 1;
    ASSERT_EQ(guideGyroShift(&g, s, 500.0f, 400.0f), 0);
    EXPECT_EQ(g.lost, 0);
    // Angles in degrees: -rate x dt x 180 / pi; back to radians times focal.
    EXPECT_NEAR(s[0], 0.05 * 500.0, 1e-3);
    EXPECT_NEAR(s[1], -0.025 * 400.0, 1e-3);
    ASSERT_EQ(guideGyroShift(&g, s, 500.0f, 400.0f), 0);  // nothing new
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(guideGyroShift(nullptr, s, 1, 1), PLN_ERR_ARG);
    gyroRingReset();
}

// ---------------------------------------------------------------- direction

TEST(GuideDirection, PickAndSwitchThresholds) {
    struct Pick {
        i32 axis;
        IPoint q;
        i32 dir;
    } picks[] = {
        {2, {32, 0}, -1}, {2, {33, 0}, 0},   {2, {-32, 0}, -1},
        {2, {-33, 0}, 1}, {3, {0, -48}, -1}, {3, {0, -49}, 2},
        {3, {0, 48}, -1}, {3, {0, 49}, 3},   {4, {500, 500}, -1},
    };
    for (const auto& p : picks) {
        i32 d = -1;
        guidePickDirection(&d, &p.q, 640, 480, p.axis);
        EXPECT_EQ(d, p.dir) << p.axis << ": " << p.q.x << "," << p.q.y;
    }
    struct Sw {
        i32 from;
        IPoint q;
        i32 to;
        int changed;
    } sws[] = {
        {1, {8, 0}, 1, 0},  {1, {9, 0}, 0, 1},  {0, {-9, 0}, 1, 1}, {0, {9, 0}, 0, 0},
        {3, {0, -8}, 3, 0}, {3, {0, -9}, 2, 1}, {2, {0, 9}, 3, 1},  {2, {0, -20}, 2, 0},
    };
    for (const auto& s : sws) {
        i32 d = s.from;
        EXPECT_EQ(guideSwitchDirection(&d, &s.q, 640, 480), s.changed) << s.from;
        EXPECT_EQ(d, s.to) << s.from << ": " << s.q.x << "," << s.q.y;
    }
}

// ---------------------------------------------------------------- keep decision

struct Plan {
    PlnEngine e{};
    MosaicPlan m{};
    Plan(u32 flags, i32 dir) {
        e.mosaic = &m;
        e.flags = flags;
        m.flags = flags;
        m.curDir = dir;
    }
};

TEST(GuideAccept, HorizontalTable) {
    PlaneImage im = wrap(0x701, 640, 480, nullptr, 640);
    struct Case {
        u32 flags;
        i32 dir;
        IPoint p, q;
        i64 newSide;
        i32 doneSide;
        i64 take;
    } cases[] = {
        {0x10, 0, {8, 0}, {50, 0}, 0, -1, 1},  // 8 px of progress: taken
        {0x10, 0, {7, 0}, {50, 0}, 0, -1, 0},
        {0x10, 0, {212, 0}, {50, 0}, 0, -1, 1},
        {0x10, 0, {213, 0}, {50, 0}, 0, -1, 0},  // refused at w / 3
        {0x10, 0, {20, 0}, {50, 95}, 0, -1, 1},
        {0x10, 0, {20, 0}, {50, 96}, 0, -1, 0},  // too far across: h / 5
        {0x10, 1, {-8, 0}, {-50, 0}, 0, -1, 1},
        {0x10, 1, {8, 0}, {-50, 0}, 0, -1, 0},
        {0x10, 0, {20, 0}, {50, 0}, 0, 1, 0},    // direction 0 fills side 2
        {0x10, 1, {-20, 0}, {-50, 0}, 0, 0, 0},  // direction 1 fills side 1
        {0x10, 1, {-20, 0}, {-50, 0}, 0, 1, 1},
        {0x40, -1, {20, 0}, {50, 0}, 1, -1, 1},  // both sides, first frame
        {0x40, -1, {20, 0}, {50, 0}, 0, -1, 0},
        {0x10, 0, {1, 0}, {0, 0}, 1, -1, 1},  // new side in a one-side layout
    };
    for (const auto& c : cases) {
        Plan pl(c.flags, c.dir);
        if (c.doneSide >= 0) pl.m.side[c.doneSide].done = 1;
        i64 take = -7;
        IRect rect = {1, 1, 1, 1};
        i32 dir = 99;
        ASSERT_EQ(guideAcceptFrame(&pl.e, &im, &c.p, &c.q, c.newSide, &take, &rect, &dir), 0);
        EXPECT_EQ(take, c.take) << "flags " << c.flags << " dir " << c.dir << " P " << c.p.x
                                << " Q " << c.q.x << "," << c.q.y;
        EXPECT_EQ(dir, c.dir);
        if (take == 1) {
            EXPECT_EQ(rect.right, 640);
            EXPECT_EQ(rect.bottom, 480);
        } else {
            EXPECT_EQ(rect.right, 0);
        }
    }
    // No direction in a one-side layout: the caller's take flag is untouched.
    Plan pl(0x20, -1);
    i64 take = -7;
    IRect rect = {1, 2, 3, 4};
    i32 dir = 99;
    const IPoint p = {50, 0}, q = {50, 0};
    EXPECT_EQ(guideAcceptFrame(&pl.e, &im, &p, &q, 0, &take, &rect, &dir), 0);
    EXPECT_EQ(take, -7);
    EXPECT_EQ(rect.left, 1);
    EXPECT_EQ(dir, -1);
    EXPECT_EQ(guideAcceptFrame(nullptr, &im, &p, &q, 0, &take, &rect, &dir), PLN_ERR_ARG);
}

TEST(GuideAccept, VerticalAndCaptureMode) {
    PlaneImage im = wrap(0x701, 640, 480, nullptr, 640);
    struct Case {
        u32 flags;
        i32 dir;
        IPoint p, q;
        i32 index;
        i64 take;
    } cases[] = {
        {0x10, 3, {0, 8}, {0, 30}, 0, 1},  // h = 480: 8 px of progress
        {0x10, 3, {0, 7}, {0, 30}, 0, 0},
        {0x10, 2, {0, -8}, {0, -30}, 0, 1},
        {0x10, 2, {0, -8}, {127, -30}, 0, 1},
        {0x10, 2, {0, -8}, {128, -30}, 0, 0},  // w / 5 across
        {0x10, 3, {0, 160}, {0, 30}, 0, 0},    // h / 3
        // Capture mode, planned step 100: direction 3 needs 0 <= Q.y - n s <= s.
        {0x1010, 3, {0, 20}, {0, 250}, 2, 1},
        {0x1010, 3, {0, 20}, {0, 301}, 2, 0},
        {0x1010, 3, {0, 20}, {0, 199}, 2, 0},
        {0x1010, 2, {0, -20}, {0, -250}, 2, 1},
        {0x1010, 2, {0, -20}, {0, -301}, 2, 0},
    };
    for (const auto& c : cases) {
        Plan pl(c.flags, c.dir);
        pl.m.stepY = 100;
        pl.m.stepX = 100;
        pl.m.side[MOSAIC_SIDE_1].plannedIndex = c.index;
        pl.m.side[MOSAIC_SIDE_2].plannedIndex = c.index;
        i64 take = -7;
        IRect rect;
        i32 dir;
        ASSERT_EQ(guideAcceptFrame(&pl.e, &im, &c.p, &c.q, 0, &take, &rect, &dir), 0);
        EXPECT_EQ(take, c.take) << "dir " << c.dir << " P " << c.p.y << " Q " << c.q.x << ","
                                << c.q.y << " n " << c.index;
    }
    // Horizontal capture mode: direction 1 needs -s <= Q.x + n s <= 0.
    Plan pl(0x1040, 1);
    pl.m.stepX = 100;
    pl.m.side[MOSAIC_SIDE_1].plannedIndex = 1;
    const IPoint p = {-20, 0};
    for (auto [qx, want] : {std::pair<int, i64>{-150, 1}, {-201, 0}, {-99, 0}, {-200, 1}}) {
        const IPoint q = {qx, 0};
        i64 take;
        IRect rect;
        i32 dir;
        guideAcceptFrame(&pl.e, &im, &p, &q, 0, &take, &rect, &dir);
        EXPECT_EQ(take, want) << qx;
    }
}

TEST(GuideBounds, ShiftLimitsByDirection) {
    struct Case {
        IPoint s;
        i32 dir;
        int rc;
    } cases[] = {
        {{64, 0}, 0, 0},
        {{65, 0}, 0, GUIDE_TOO_FAR},
        {{-65, 0}, 0, 0},
        {{-64, 0}, 1, 0},
        {{-65, 0}, 1, GUIDE_TOO_FAR},
        {{0, -48}, 2, 0},
        {{0, -49}, 2, GUIDE_TOO_FAR},
        {{0, 48}, 3, 0},
        {{0, 49}, 3, GUIDE_TOO_FAR},
        {{999, 999}, -1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guideCheckBounds(&c.s, 64, 48, c.dir), c.rc)
            << c.s.x << "," << c.s.y << " " << c.dir;
}

// ---------------------------------------------------------------- reference

TEST(GuideReference, KeptOnceThenRetracked) {
    Guide gd;
    auto a = texture(320, 180, 0), b = texture(320, 180, 3);
    PlaneImage fa = wrap(0x701, 320, 180, a.data(), 320), fb = wrap(0x701, 320, 180, b.data(), 320);
    float est[2] = {0, 0};
    i64 done = 0;
    // No tracker yet: nothing kept.
    EXPECT_EQ(guideKeepReference(&gd.g, &fa, 2, est, 0, &done, nullptr), 0);
    EXPECT_EQ(gd.g.ref.plane[0], nullptr);
    guideEstimateMotion(&gd.g.tracker, &fa, nullptr, est, 2, nullptr, nullptr);
    ASSERT_GE(trkPointCount(gd.g.tracker), 15);
    EXPECT_EQ(guideKeepReference(&gd.g, &fa, 2, est, 0, &done, nullptr), 0);
    ASSERT_NE(gd.g.ref.plane[0], nullptr);
    EXPECT_EQ(done, 0);
    // The next frame moved 3 px; re-tracking its points against the reference.
    ASSERT_EQ(guideEstimateMotion(&gd.g.tracker, &fb, nullptr, est, 2, nullptr, nullptr), 0);
    trkSetDirection(gd.g.tracker, 1);
    est[0] = est[1] = 0;
    EXPECT_EQ(guideKeepReference(&gd.g, &fb, 2, est, 0, &done, nullptr), 0);
    EXPECT_EQ(done, 1);
    EXPECT_NEAR(est[0], -3.0f, 0.25f);  // x negated: the camera's motion back to the start
    // Far from the start, or with the tracker's direction equal to the
    // sweep's, nothing is measured.
    done = 0;
    gd.g.pos.x = 32;
    EXPECT_EQ(guideKeepReference(&gd.g, &fb, 2, est, 0, &done, nullptr), 0);
    EXPECT_EQ(done, 0);
    gd.g.pos.x = 0;
    trkSetDirection(gd.g.tracker, 0);
    EXPECT_EQ(guideKeepReference(&gd.g, &fb, 2, est, 0, &done, nullptr), 0);
    EXPECT_EQ(done, 0);
    imgFreePlanes(&gd.g.ref, nullptr);
}

}  // namespace
