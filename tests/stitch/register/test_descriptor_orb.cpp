/*
 * Checks the 256-bit oriented descriptor against refDescriptor, which sums pixels directly. Most
 * tests create a context, pass points through describe, and compare the surviving points and their
 * 32-byte rows. The context carries tables cached per image width between calls, so several tests
 * look at that cache or deliberately drop it. Other tests cover the angle bins, refused arguments,
 * failing allocations, and how far a descriptor moves when the image is turned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "lockpool.h"
#include "numeric.h"
#include "stitch/register/descriptor_orb.h"
#include "stitch/register/match_hamming.h"
#include "stitch/register/regtest.h"
#include "vzbase.h"

using regtest::Grey;
using regtest::makeGrey;

namespace {

// Half-widths of the round patch by distance from its centre: the middle row spans 33 pixels, rows
// 16 away only 7. The table reads the same by rows or by columns, so both moment loops in
// refDescriptor cover the same pixels.
const int kHalfWidth[17] = {16, 16, 16, 16, 15, 15, 15, 14, 14, 13, 12, 12, 11, 9, 8, 6, 3};

// Straight pixel sums over the patch and the boxes, no integral image.
void refDescriptor(const Grey& g, IPoint p, u8 out[32]) {
    // Moments about the centre: m01 weights each pixel by dy, m10 by dx. Their direction is the
    // patch orientation.
    int m01 = 0, m10 = 0;
    for (int dy = -16; dy <= 16; ++dy)
        for (int dx = -kHalfWidth[std::abs(dy)]; dx <= kHalfWidth[std::abs(dy)]; ++dx)
            m01 += dy * g.at(p.x + dx, p.y + dy);
    for (int dx = -16; dx <= 16; ++dx)
        for (int dy = -kHalfWidth[std::abs(dx)]; dy <= kHalfWidth[std::abs(dx)]; ++dy)
            m10 += dx * g.at(p.x + dx, p.y + dy);
    // The angle and bin come from the functions under test, so an error there would not show here;
    // OrbFastAtan checks them separately.
    int bin = orbAngleBin(orbFastAtan(m01, m10));
    // A bin stands for a multiple of 12 degrees: bin 5 gives 5 / 30 of a turn, 60 degrees. The
    // narrowing to float at each step matters, since a different last digit could round a box
    // centre to another pixel.
    float q = static_cast<float>(bin) / 30.0f;
    float th = static_cast<float>(2.0 * M_PI * static_cast<double>(q));
    float c = static_cast<float>(std::cos(static_cast<double>(th)));
    float s = static_cast<float>(std::sin(static_cast<double>(th)));
    // Turns pattern point k by the patch angle and sums the 5x5 box around it. Coordinates are
    // stored with 256 added, which is taken off before turning.
    auto box = [&](int k) {
        float px = static_cast<float>(kOrbPattern[2 * k] - 256),
              py = static_cast<float>(kOrbPattern[2 * k + 1] - 256);
        int rx = pln::cvtF32ToI32(c * px - s * py), ry = pln::cvtF32ToI32(s * px + c * py);
        int sum = 0;
        for (int y = -2; y <= 2; ++y)
            for (int x = -2; x <= 2; ++x) sum += g.at(p.x + rx + x, p.y + ry + y);
        return sum;
    };
    for (int j = 0; j < 32; ++j) {
        int v = 0;
        // Each bit compares two consecutive pattern points, the first pair landing in the highest
        // bit. Byte 1 starts with points 16 and 17, and byte 31 ends with 510 and 511. Equal sums
        // give 0.
        for (int b = 0; b < 8; ++b) v = (v << 1) | (box(16 * j + 2 * b) < box(16 * j + 2 * b + 1));
        out[j] = static_cast<u8>(v);
    }
}

struct Described {
    std::vector<IPoint> pts;
    std::vector<u8> desc;
};

// Runs orbDescribe on a private copy of the points, because the call packs the kept ones to the
// front and lowers n. It uses EXPECT since a fatal assertion cannot be used in a function that
// returns a value.
Described describe(OrbCtx* ctx, Grey& g, std::vector<IPoint> pts) {
    Described d;
    i32 n = static_cast<i32>(pts.size());
    // At least one row, so that rows[0] can be read even for an empty list.
    u8** rows = rowTableAlloc(ctx, n > 0 ? n : 1, 32);
    PlaneImage im = g.image();
    EXPECT_EQ(orbDescribe(ctx, &im, nullptr, pts.data(), &n, rows, 32), 0);
    d.pts.assign(pts.begin(), pts.begin() + n);
    // The rows lie back to back, so one range from rows[0] covers all n descriptors.
    d.desc.assign(rows[0], rows[0] + 32 * n);
    rowTableFree(ctx, rows);
    return d;
}

}  // namespace

TEST(OrbCreate, HalfWidthTableAndFields) {
    OrbCtx* c = nullptr;
    ASSERT_EQ(orbCreate(&c, nullptr), 0);
    for (int v = 0; v <= 16; ++v) EXPECT_EQ(c->halfWidth[v], kHalfWidth[v]) << v;
    EXPECT_EQ(c->border, 20);
    EXPECT_EQ(c->cachedWidth[0], 0);
    orbDestroy(&c);
    EXPECT_EQ(c, nullptr);
    // A second destroy on the pointer already set to null must do nothing harmful.
    orbDestroy(&c);
}

TEST(OrbFastAtan, AnglesAndBins) {
    EXPECT_EQ(orbFastAtan(0, 0), 0.0f);
    // Half-degree steps around the full circle, with coordinates scaled to 10000 so that integer
    // rounding stays well under the tolerance.
    for (int k = 0; k < 720; ++k) {
        double t = k * M_PI / 360.0;
        i32 y = static_cast<i32>(std::lround(10000 * std::sin(t)));
        i32 x = static_cast<i32>(std::lround(10000 * std::cos(t)));
        double want = std::atan2(y, x) * 180 / M_PI;
        if (want < 0) want += 360;
        double got = orbFastAtan(y, x);
        double diff = std::fabs(got - want);
        // Measures across the wrap: 359.9 against 0.1 differs by 359.8, which counts as 0.2.
        if (diff > 180) diff = 360 - diff;
        EXPECT_LT(diff, 0.3) << k;
        EXPECT_GE(got, 0.0);
        EXPECT_LE(got, 360.0);
    }
    // Bins are 12 degrees wide and closed below: 11.99 is bin 0 and 12.0 is bin 1. An angle of
    // exactly 360 must stay in bin 29, since a plain division would give 30.
    const struct {
        float angle;
        i32 bin;
    } bins[] = {{0, 0}, {11.99f, 0}, {12.0f, 1}, {359.9f, 29}, {360.0f, 29}, {180.0f, 15}};
    for (const auto& b : bins) EXPECT_EQ(orbAngleBin(b.angle), b.bin) << b.angle;
}

TEST(OrbDescribe, MatchesPixelSumReference) {
    // Dense points on a small image (box sums taken once for the whole image)
    // and a few points on a larger one (each box from the integral image).
    const struct { int w, h, stepX, stepY; } cases[] = {{130, 100, 5, 3}, {600, 400, 97, 61}};
    OrbCtx* c = nullptr;
    ASSERT_EQ(orbCreate(&c, nullptr), 0);
    for (const auto& k : cases) {
        Grey g = regtest::synthScene(k.w, k.h, 17);
        std::vector<IPoint> pts;
        for (int y = 21; y < k.h - 21; y += k.stepY)
            for (int x = 21; x < k.w - 21; x += k.stepX) pts.push_back({x, y});
        pts.push_back({k.w - 21, k.h - 21});  // the last point inside the border
        Described d = describe(c, g, pts);
        ASSERT_EQ(d.pts.size(), pts.size());
        for (size_t i = 0; i < pts.size(); ++i) {
            u8 want[32];
            refDescriptor(g, pts[i], want);
            ASSERT_EQ(std::memcmp(want, &d.desc[32 * i], 32), 0)
                << k.w << ": " << pts[i].x << "," << pts[i].y;
        }
    }
    orbDestroy(&c);
}

TEST(OrbDescribe, BorderFilterKeepsOrder) {
    OrbCtx* c = nullptr;
    ASSERT_EQ(orbCreate(&c, nullptr), 0);
    Grey g = regtest::synthScene(100, 80, 3);
    // At 100x80 the kept range is 21 to 79 across and 21 to 59 down. Each limit appears once just
    // inside and once just outside, and the kept points must close up without changing order.
    std::vector<IPoint> pts = {{20, 40}, {21, 40}, {79, 40}, {80, 40}, {50, 20},
                               {50, 21}, {50, 59}, {50, 60}, {0, 0},   {60, 30}};
    Described d = describe(c, g, pts);
    const IPoint want[] = {{21, 40}, {79, 40}, {50, 21}, {50, 59}, {60, 30}};
    ASSERT_EQ(d.pts.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(d.pts[i].x, want[i].x);
        EXPECT_EQ(d.pts[i].y, want[i].y);
        u8 ref[32];
        refDescriptor(g, want[i], ref);
        EXPECT_EQ(std::memcmp(ref, &d.desc[32 * i], 32), 0);
    }
    // Every point dropped: 0 with count 0.
    std::vector<IPoint> out = {{1, 1}, {99, 79}};
    d = describe(c, g, out);
    EXPECT_TRUE(d.pts.empty());
    orbDestroy(&c);
}

TEST(OrbDescribe, FlatPatchAndPackedLuma) {
    OrbCtx* c = nullptr;
    ASSERT_EQ(orbCreate(&c, nullptr), 0);
    Grey flat = makeGrey(64, 64, 90);
    Described d = describe(c, flat, {{32, 32}});
    ASSERT_EQ(d.pts.size(), 1u);
    // All box sums are equal, and the strict comparison turns equality into 0 bits.
    for (u8 b : d.desc) EXPECT_EQ(b, 0);
    // Packed 4:2:2: the luma is every second byte of plane 0.
    Grey g = regtest::synthScene(90, 70, 8);
    std::vector<u8> packed(2 * 90 * 70);
    for (size_t i = 0; i < g.px.size(); ++i) {
        packed[2 * i] = g.px[i];
        // Filler between the luma bytes; reading it by mistake would change the descriptors.
        packed[2 * i + 1] = static_cast<u8>(i * 7);
    }
    PlaneImage im = {};
    im.format = 0x501;
    im.width = 90;
    im.height = 70;
    im.plane[0] = packed.data();
    im.pitch[0] = 180;
    std::vector<IPoint> pts = {{30, 30}, {45, 35}, {60, 40}};
    i32 n = 3;
    u8** rows = rowTableAlloc(c, 3, 32);
    ASSERT_EQ(orbDescribe(c, &im, nullptr, pts.data(), &n, rows, 32), 0);
    Described grey = describe(c, g, {{30, 30}, {45, 35}, {60, 40}});
    EXPECT_EQ(std::memcmp(rows[0], grey.desc.data(), 96), 0);
    // A format without a grey plane: all descriptors zero.
    im.format = 0x301;
    // rows still holds the descriptors of the call before, so the zeros have to be written rather
    // than merely left over. The call still returns 0.
    ASSERT_EQ(orbDescribe(c, &im, nullptr, pts.data(), &n, rows, 32), 0);
    for (int k = 0; k < 96; ++k) EXPECT_EQ(rows[0][k], 0);
    rowTableFree(c, rows);
    orbDestroy(&c);
}

TEST(OrbDescribe, TablesFollowTheWidth) {
    OrbCtx* c = nullptr;
    ASSERT_EQ(orbCreate(&c, nullptr), 0);
    Grey a = regtest::synthScene(100, 80, 1), b = regtest::synthScene(100, 120, 2),
         w = regtest::synthScene(140, 80, 3);
    describe(c, a, {{50, 40}});
    OrbPatternSet* set = c->patterns[0];
    // The cached value is the image width plus one, so 0 can mean that nothing is cached.
    EXPECT_EQ(c->cachedWidth[0], 101);
    describe(c, b, {{50, 60}});
    EXPECT_EQ(c->patterns[0], set);  // same width, other height: reused
    Described d = describe(c, w, {{70, 40}});
    EXPECT_EQ(c->cachedWidth[0], 141);
    EXPECT_EQ(c->patterns[0]->rowLen, 141);
    u8 ref[32];
    // Comparing against the reference shows that the pattern offsets follow the new row length,
    // not just the recorded width.
    refDescriptor(w, {70, 40}, ref);
    EXPECT_EQ(std::memcmp(ref, d.desc.data(), 32), 0);
    orbDestroy(&c);
}

TEST(OrbDescribe, Refusals) {
    OrbCtx* c = nullptr;
    ASSERT_EQ(orbCreate(&c, nullptr), 0);
    Grey g = regtest::synthScene(64, 64, 1);
    PlaneImage im = g.image();
    IPoint pts[1] = {{32, 32}};
    i32 n = 1;
    u8** rows = rowTableAlloc(c, 1, 32);
    // A row size of 16 cannot hold 32 bytes. It has its own code, 3, apart from the 2 for null
    // arguments, and the point count stays untouched.
    EXPECT_EQ(orbDescribe(c, &im, nullptr, pts, &n, rows, 16), 3);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(orbDescribe(nullptr, &im, nullptr, pts, &n, rows, 32), 2);
    EXPECT_EQ(orbDescribe(c, &im, nullptr, nullptr, &n, rows, 32), 2);
    EXPECT_EQ(orbDescribe(c, &im, nullptr, pts, nullptr, rows, 32), 2);
    EXPECT_EQ(orbDescribe(c, &im, nullptr, pts, &n, nullptr, 32), 2);
    EXPECT_EQ(orbDescribe(c, nullptr, nullptr, pts, &n, rows, 32), 2);
    rowTableFree(c, rows);
    orbDestroy(&c);
}

TEST(OrbDescribe, FailedAllocationsLeaveNothingBehind) {
    std::vector<u8> block(4 << 20);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    // Either creation fails with code 4 and a null context, or it succeeds and is destroyed. Both
    // ways the pool must end up empty.
    for (int k = 1; k <= 12; ++k) {
        OrbCtx* c = nullptr;
        VzTestFailNthAlloc(k);
        int rc = orbCreate(&c, pool);
        VzTestFailNthAlloc(0);
        if (rc) {
            EXPECT_EQ(rc, 4);
            EXPECT_EQ(c, nullptr);
        } else {
            orbDestroy(&c);
        }
        EXPECT_EQ(VzTestLiveCount(pool->manager), 0) << k;
    }
    Grey g = regtest::synthScene(80, 80, 2);
    PlaneImage im = g.image();
    OrbCtx* c = nullptr;
    ASSERT_EQ(orbCreate(&c, pool), 0);
    // Allocated before any failure is armed, so the counting below starts inside orbDescribe.
    u8** rows = rowTableAlloc(c, 1, 32);
    int failures = 0;
    for (int k = 1; k <= 70; ++k) {
        // Fresh points and count each round, because the call may change both in place.
        IPoint pts[1] = {{40, 40}};
        i32 n = 1;
        VzTestFailNthAlloc(k);
        int rc = orbDescribe(c, &im, nullptr, pts, &n, rows, 32);
        VzTestFailNthAlloc(0);
        if (rc) {
            EXPECT_EQ(rc, 4);
            ++failures;
            // A failed table build is built again by the next call.
            EXPECT_EQ(c->cachedWidth[0], 0);
        }
        if (c->cachedWidth[0]) {
            // Tables built: drop them so that the next round fails inside the build again.
            orbPatternsFree(&c->patterns[0], pool);
            c->cachedWidth[0] = 0;
        }
    }
    // More than 60 of the 70 rounds have to fail, which shows that the loop really reaches deep
    // into the table build instead of passing idly.
    EXPECT_GT(failures, 60);
    rowTableFree(c, rows);
    // Dense points take the box-sum image; when it cannot be had the same
    // descriptors come from the integral image.
    std::vector<IPoint> dense;
    for (int y = 21; y < 59; y += 2)
        for (int x = 21; x < 59; x += 2) dense.push_back({x, y});
    const i32 nd = static_cast<i32>(dense.size());
    std::vector<u8> want;
    // The 0 round has to come first: it records the expected bytes and leaves the tables built for
    // this width. Only then is the third allocation of the next call the box-sum image.
    for (int k : {0, 3}) {
        std::vector<IPoint> pts = dense;
        i32 n = nd;
        u8** r = rowTableAlloc(c, nd, 32);
        ASSERT_NE(r, nullptr);
        VzTestFailNthAlloc(k);  // the integral image, the angles, then the box sums
        EXPECT_EQ(orbDescribe(c, &im, nullptr, pts.data(), &n, r, 32), 0);
        VzTestFailNthAlloc(0);
        ASSERT_EQ(n, nd);
        std::vector<u8> got(r[0], r[0] + 32 * nd);
        if (k == 0)
            want = got;
        else
            EXPECT_EQ(got, want);
        rowTableFree(c, r);
    }
    orbDestroy(&c);
    EXPECT_EQ(VzTestLiveCount(pool->manager), 0);
    poolDestroy(pool);
}

// Hand-made corner patches: turned by a multiple of the 12-degree step, or
// by a half turn pixel for pixel, the descriptor stays close; other patches are far.
TEST(OrbDescribe, TurnedCornerKeepsItsDescriptor) {
    OrbCtx* c = nullptr;
    ASSERT_EQ(orbCreate(&c, nullptr), 0);
    // Draws one of three shapes turned by deg about pixel (50, 50): a widening wedge, an L, or a
    // half disc with a dark bar. Averaging 16 samples per pixel softens the edges, so that turning
    // does not add jagged steps.
    auto corner = [](double deg, int kind) {
        Grey g = makeGrey(101, 101, 60);
        double t = deg * M_PI / 180, cs = std::cos(t), sn = std::sin(t);
        for (int y = 0; y < 101; ++y)
            for (int x = 0; x < 101; ++x) {
                // Sample the pattern at the point turned back by deg, 4x4 supersampled.
                int acc = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) {
                        // Sample offsets are -0.375, -0.125, 0.125 and 0.375, evenly placed around
                        // the pixel centre.
                        double u = x - 50 + (sx + 0.5) / 4 - 0.5, v = y - 50 + (sy + 0.5) / 4 - 0.5;
                        double pu = cs * u + sn * v, pv = -sn * u + cs * v;
                        int val = 60;
                        if (kind == 0 && pu > 0 && pv > -6 && pv < 6 + pu * 0.3) val = 220;
                        if (kind == 1 && pu > -2 && pv > -2 && (pu < 8 || pv < 5)) val = 200;
                        if (kind == 2 && pu * pu + pv * pv < 100 && pu > 0) val = 240;
                        if (kind == 2 && pv > 8 && pv < 12) val = 20;
                        acc += val;
                    }
                g.row(y)[x] = static_cast<u8>(acc / 16);
            }
        return g;
    };
    const struct {
        int kind;
        double deg;
        int maxDist;
    } cases[] = {{0, 24, 28}, {0, 60, 28}, {0, 132, 28}, {1, 36, 28},
                 {1, 96, 28}, {2, 48, 28}, {2, 300, 28}};
    for (const auto& k : cases) {
        Grey a = corner(0, k.kind), b = corner(k.deg, k.kind);
        Described da = describe(c, a, {{50, 50}}), db = describe(c, b, {{50, 50}});
        int d = hammingDistance(da.desc.data(), db.desc.data());
        EXPECT_LE(d, k.maxDist) << "kind " << k.kind << " turned " << k.deg;
        // Reuses a for the next kind in the list; this is fine because da was computed already,
        // and describe needs a named image for its reference parameter. The other shape must lie
        // more than 15 bits further away than the turned one.
        Described other = describe(c, a = corner(0, (k.kind + 1) % 3), {{50, 50}});
        EXPECT_GT(hammingDistance(other.desc.data(), db.desc.data()), d + 15) << k.kind;
    }
    // A pixel-exact half turn.
    Grey a = regtest::synthScene(101, 101, 12), b = makeGrey(101, 101);
    // Pixel (x, y) moves to (100 - x, 100 - y), which leaves the centre (50, 50) in place. No
    // resampling takes place, and both moments just change sign, so the limit is tighter than for
    // the drawn shapes.
    for (int y = 0; y < 101; ++y)
        for (int x = 0; x < 101; ++x) b.row(100 - y)[100 - x] = a.at(x, y);
    Described da = describe(c, a, {{50, 50}}), db = describe(c, b, {{50, 50}});
    EXPECT_LE(hammingDistance(da.desc.data(), db.desc.data()), 12);
    orbDestroy(&c);
}
