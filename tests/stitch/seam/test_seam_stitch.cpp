// Seam cost map, the seam stitch driver and the blend's pixel access.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pln_thread.h"
#include "seamtest.h"

using namespace seamtest;

namespace {

// Luma of A: a smooth pattern; B is A plus an exposure offset.
u8 lumaA(i32 x, i32 y) { return static_cast<u8>(60 + ((x * 3 + y * 2) % 120)); }

// The luma of A runs from 60 to 179, so with offsets up to 40 nothing is capped at 255 and B - A
// equals the offset at each pixel, which fixes the expected cost. The chroma values of A and B lie
// far apart, so a copied or blended sample can be told from an untouched one.
struct Pair {
    Pair(u32 fmt, i32 w, i32 h, i32 offset)
        : a(fmt, w, h), b(fmt, w, h), ma(w, h, true), mb(w, h, true) {
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                a.Y(x, y) = lumaA(x, y);
                b.Y(x, y) = static_cast<u8>(std::min(255, lumaA(x, y) + offset));
            }
        for (size_t i = 0; i < a.u.size(); ++i) {
            a.u[i] = static_cast<u8>(100 + i % 7);
            b.u[i] = static_cast<u8>(140 + i % 5);
        }
        for (size_t i = 0; i < a.v.size(); ++i) {
            a.v[i] = 90;
            b.v[i] = 160;
        }
    }
    Img a, b;
    Mask ma, mb;
};

// Plugs into a core as its progress callback and records the percentages in order. The default
// stopAt of -1 matches no percentage, so a run goes on until a test names a value to stop at; code
// then becomes the callback's answer.
struct Reports {
    std::vector<i32> seen;
    i32 stopAt = -1;
    int code = 0;
    static int fn(i32 pct, void* user) {
        Reports* r = static_cast<Reports*>(user);
        r->seen.push_back(pct);
        return pct == r->stopAt ? r->code : 0;
    }
};

}  // namespace

TEST(SeamCostMap, DifferencesAndInvalidCells) {
    std::mt19937 rng(11);
    const i32 sizes[][2] = {{20, 3}, {37, 29}, {64, 4}};
    for (auto& s : sizes) {
        const i32 w = s[0], h = s[1];
        Img a(0x801, w + 6, h + 4), b(0x801, w + 2, h + 8);
        Mask ma(w + 6, h + 4, true), mb(w + 2, h + 8, true);
        for (auto& v : a.y) v = static_cast<u8>(rng());
        for (auto& v : b.y) v = static_cast<u8>(rng());
        // With overlap A starting at (4, 2) and B at (1, 5), these holes become map cells (1, 1)
        // and (0, 2).
        ma.clear(5, 3);
        mb.clear(1, 7);
        Core core;
        SeamStitchCtx ctx = ctxFor(core.c.get(), w, h, 1);
        ctx.imgA = &a.img;
        ctx.imgB = &b.img;
        ctx.maskA = &ma.m;
        ctx.maskB = &mb.m;
        ctx.overlapA = {4, 2, 4 + w, 2 + h};
        ctx.overlapB = {1, 5, 1 + w, 5 + h};
        std::vector<u16> map(static_cast<size_t>(w) * h, 0);
        ASSERT_EQ(seamCostMap(map.data(), &ctx), 0);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                // maskGetBit takes the row before the column, the reverse of Mask::clear and of Y.
                // One uncovered image is enough to make the cell invalid.
                const bool va = maskGetBit(&ma.m, y + 2, x + 4),
                           vb = maskGetBit(&mb.m, y + 5, x + 1);
                const u16 want = (va && vb) ? static_cast<u16>(
                                                  std::abs(a.Y(x + 4, y + 2) - b.Y(x + 1, y + 5)))
                                            : static_cast<u16>(SEAM_INVALID);
                ASSERT_EQ(map[static_cast<size_t>(y) * w + x], want)
                    << w << "x" << h << " " << x << "," << y;
            }
    }
}

// Slices whose records cannot be made are computed on the caller.
TEST(SeamCostMap, NoMemoryForSlicesStillFillsTheMap) {
    std::vector<u8> block(4096);
    LockedPool* pool = poolCreate(block.data(), block.size());
    ASSERT_NE(pool, nullptr);
    std::vector<void*> held;
    // Drains the pool in 16-byte pieces until an allocation fails; the pieces are kept so that
    // they can be given back before the pool is destroyed.
    for (void* p; (p = poolAlloc(pool, 16)) != nullptr;) held.push_back(p);
    Pair pr(0x801, 40, 40, 30);
    Core core(0x801, pool);
    SeamStitchCtx ctx = ctxFor(core.c.get(), 40, 40, 1);
    ctx.imgA = &pr.a.img;
    ctx.imgB = &pr.b.img;
    ctx.maskA = &pr.ma.m;
    ctx.maskB = &pr.mb.m;
    ctx.overlapA = ctx.overlapB = {0, 0, 40, 40};
    std::vector<u16> map(40 * 40, 0);
    EXPECT_EQ(seamCostMap(map.data(), &ctx), 0);
    // Each cell is (luma + 30) - luma, and the return code stays 0 although the pool is exhausted.
    for (u16 v : map) ASSERT_EQ(v, 30);
    for (void* p : held) poolFree(pool, p);
    poolDestroy(pool);
}

TEST(SeamCostMap, FacePenaltyOnlyWithFaceMode) {
    const i32 w = 120, h = 100;
    // Equal images make the base cost 0, so what remains in the map is the face penalty.
    Pair pr(0x801, w + 40, h, 0);
    Core core;
    // The face straddles the overlap's left edge: clipped, ellipse of the whole face.
    IRect faceRect = {30, 30, 70, 80};
    i32 code = 0;
    FaceList fa = {1, &faceRect, &code, nullptr, nullptr, nullptr};
    SeamStitchCtx ctx = ctxFor(core.c.get(), w, h, 1);
    ctx.imgA = &pr.a.img;
    ctx.imgB = &pr.b.img;
    ctx.maskA = &pr.ma.m;
    ctx.maskB = &pr.mb.m;
    ctx.overlapA = {40, 0, 40 + w, h};
    ctx.overlapB = {40, 0, 40 + w, h};
    ctx.faceListA = &fa;
    // The list is set in both rounds, so mode 0 shows that faceMode alone switches the penalty
    // off.
    for (u64 mode : {0ull, 1ull}) {
        ctx.faceMode = mode;
        std::vector<u16> map(static_cast<size_t>(w) * h, 0);
        ASSERT_EQ(seamCostMap(map.data(), &ctx), 0);
        // One face grows by an eighth of its width on both sides; the band
        // of code 0 is the top fifth.
        const i32 d = 40 / 8;
        // In map coordinates the face runs from -15 to 35 and from 30 to 80: centre (10, 55), both
        // half axes 25. Clipping first would shift the centre and shrink the ellipse.
        const i32 fl = 30 - 40 - d, fr = 70 - 40 + d, ft = 30, fb = 80;
        const i32 cx = (fl + fr) / 2, cy = (ft + fb) / 2, ea = (fr - fl) / 2, eb = (fb - ft) / 2;
        const float a2 = static_cast<float>(ea) * ea, b2 = static_cast<float>(eb) * eb;
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                // A cell is in when it lies inside the ellipse or in the rows up to 30 + 50 / 5 =
                // 40, where the box counts over its full width; cells left of 0 do not exist in
                // the map.
                bool in = mode && x >= 0 && x < fr && y >= ft && y < fb;
                if (in) {
                    const float dx = static_cast<float>(x - cx), dy = static_cast<float>(y - cy);
                    in = !(a2 * dy * dy + b2 * dx * dx > a2 * b2) || y <= ft + (fb - ft) / 5;
                }
                ASSERT_EQ(map[static_cast<size_t>(y) * w + x], in ? SEAM_FACE_COST : 0)
                    << mode << " " << x << "," << y;
            }
    }
}

TEST(SeamStitch, EarlyReturns) {
    Pair pr(0x801, 100, 100, 10);
    Reports rep;
    Core core;
    core.c->progressFn = Reports::fn;
    core.c->progressUser = &rep;
    SeamStitchCtx ctx;
    seamStitchInit(&ctx, core.c.get(), &pr.a.img, &pr.ma.m, &pr.b.img, &pr.mb.m, 0, nullptr,
                   nullptr, 1, 2);
    const IRect whole = {0, 0, 100, 100};
    const IRect thin = {0, 0, 7, 100};
    // An overlap 7 wide is skipped: the result is 0 and no progress has been reported.
    EXPECT_EQ(seamStitchRun(&ctx, &thin, &whole, &whole, 1, 20, 80), 0);
    EXPECT_TRUE(rep.seen.empty());
    core.c->format = 0x501;
    EXPECT_EQ(seamStitchRun(&ctx, &whole, &whole, &whole, 1, 20, 80), 3);
    core.c->format = 0x801;
    // The callback answers 5 at 20, the start of the range, and the run must hand that code on and
    // leave no path behind.
    rep.stopAt = 20;
    rep.code = 5;
    EXPECT_EQ(seamStitchRun(&ctx, &whole, &whole, &whole, 1, 20, 80), 5);
    EXPECT_EQ(ctx.path, nullptr);
    // The callback would still stop at 20, so the 2 comes from a check made before that report.
    const IRect outside = {50, 0, 150, 100};
    EXPECT_EQ(seamStitchRun(&ctx, &outside, &whole, &whole, 1, 20, 80), 2);
}

TEST(SeamStitch, ProgressSkipsZeroAndHundred) {
    Pair pr(0x801, 64, 64, 10);
    Reports rep;
    Core core;
    core.c->progressFn = Reports::fn;
    core.c->progressUser = &rep;
    SeamStitchCtx ctx;
    seamStitchInit(&ctx, core.c.get(), &pr.a.img, &pr.ma.m, &pr.b.img, &pr.mb.m, 0, nullptr,
                   nullptr, 1, 2);
    const IRect whole = {0, 0, 64, 64};
    // The range 0 to 100 puts both ends on values that must be left out, so the first report is 5.
    ASSERT_EQ(seamStitchRun(&ctx, &whole, &whole, &whole, 1, 0, 100), 0);
    ASSERT_GE(rep.seen.size(), 3u);
    EXPECT_EQ(rep.seen[0], 5);
    EXPECT_EQ(rep.seen[1], 10);
    EXPECT_TRUE(std::is_sorted(rep.seen.begin(), rep.seen.end()));
    for (i32 p : rep.seen) {
        EXPECT_NE(p, 0);
        EXPECT_NE(p, 100);
    }
    EXPECT_EQ(ctx.path, nullptr);
    EXPECT_EQ(ctx.bandMap, nullptr);
}

// The band lies across the seam: a seam across the columns takes its half
// width from the overlap's height.
TEST(SeamStitch, HalfWidthFromTheExtentAcrossTheSeam) {
    // half is (extent - 1) >> 1 with a ceiling of 32: 40 gives 19, 33 gives 16 and 100 gives 32.
    // Swapping w and h together with the direction must give the same number.
    struct Case {
        i32 w, h;
        u64 dir;
        i32 half;
    } cases[] = {{40, 200, 1, 19}, {200, 40, 0, 19},  {33, 100, 1, 16},
                 {100, 33, 0, 16}, {200, 100, 1, 32}, {100, 200, 0, 32}};
    for (const auto& c : cases) {
        Pair pr(0x801, c.w, c.h, 10);
        Core core;
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core.c.get(), &pr.a.img, &pr.ma.m, &pr.b.img, &pr.mb.m, 0, nullptr,
                       nullptr, 1, 2);
        // seamStitchRun leaves path null when it is done, so the test calls seamFind by itself and
        // sets by hand the direction, the map size and both overlaps.
        ctx.direction = c.dir;
        ctx.mapWidth = c.w;
        ctx.mapHeight = c.h;
        ctx.overlapA = ctx.overlapB = {0, 0, c.w, c.h};
        ASSERT_EQ(seamFind(&ctx, 10, 20), 0);
        EXPECT_EQ(ctx.halfWidth, c.half) << c.w << "x" << c.h;
        ASSERT_NE(ctx.path, nullptr);
        EXPECT_EQ(ctx.bandWidth, 2 * c.half);
        seamStitchFree(&ctx, nullptr);
    }
}

namespace {

// swapped chooses the image that is written: 0 blends into B and 1 into A.
struct BlendCase {
    u32 fmt;
    u64 dir;
    i32 w, h;
    u64 swapped;
};

}  // namespace

// Whole runs over small overlaps: the target keeps values between the two
// images inside the band, the other image's pixels beyond it, and nothing
// outside its mask changes.
TEST(SeamStitch, BlendTable) {
    std::vector<BlendCase> cases;
    for (u32 fmt : {0x801u, 0x802u, 0x601u})
        for (u64 dir : {0ull, 1ull})
            for (u64 sw : {0ull, 1ull}) {
                cases.push_back({fmt, dir, 64, 64, sw});
                cases.push_back({fmt, dir, 41, 37, sw});
                cases.push_back({fmt, dir, 90, 51, sw});
            }
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.fmt << std::dec << " dir " << c.dir << " "
                                        << c.w << "x" << c.h << " swapped " << c.swapped);
        // Outside the middle line the images differ by 40, so the zero-cost line is the cheapest
        // seam.
        Pair pr(c.fmt, c.w, c.h, 40);
        // The images agree along the middle, so the seam runs there.
        for (i32 y = 0; y < c.h; ++y)
            for (i32 x = 0; x < c.w; ++x)
                if ((c.dir ? x : y) == (c.dir ? c.w : c.h) / 2) pr.b.Y(x, y) = pr.a.Y(x, y);
        // One target pixel off its mask must stay untouched.
        Mask& tm = c.swapped ? pr.ma : pr.mb;
        Img& target = c.swapped ? pr.a : pr.b;
        Img& other = c.swapped ? pr.b : pr.a;
        // A keeps the side before the seam and B the side after it, so the hole sits 3 before the
        // middle for A and 3 after it for B.
        const i32 off = c.swapped ? -3 : 3;  // in the band, on the target's side
        const i32 hx = c.dir ? c.w / 2 + off : c.w / 4, hy = c.dir ? c.h / 4 : c.h / 2 + off;
        tm.clear(hx, hy);
        target.Y(hx, hy) = 7;
        const std::vector<u8> before = target.y;
        Core core(c.fmt);
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core.c.get(), &pr.a.img, &pr.ma.m, &pr.b.img, &pr.mb.m, c.swapped,
                       nullptr, nullptr, 1, 2);
        const IRect whole = {0, 0, c.w, c.h};
        ASSERT_EQ(seamStitchRun(&ctx, &whole, &whole, &whole, c.dir, 10, 90), 0);
        EXPECT_EQ(target.Y(hx, hy), 7);
        i32 changed = 0;
        for (i32 y = 0; y < c.h; ++y)
            for (i32 x = 0; x < c.w; ++x) {
                const i32 lo = std::min(pr.a.Y(x, y), pr.b.Y(x, y)),
                          hi = std::max(other.Y(x, y), before[y * target.pitch + x]);
                const i32 v = target.Y(x, y);
                if (v != before[y * target.pitch + x]) ++changed;
                ASSERT_GE(v, std::min(lo, static_cast<i32>(other.Y(x, y))) - 3) << x << "," << y;
                ASSERT_LE(v, hi + 3) << x << "," << y;
            }
        EXPECT_GT(changed, 0);
        if (c.dir) {
            // Beyond the band the target holds the other image's pixels.
            const i32 x = c.swapped ? c.w - 1 : 0;
            // At width 64, 32 - 31 leaves one column outside the band and at 90, 45 - 32 leaves
            // 13; at 41, 20 - 20 leaves none, so the loop does not run.
            const i32 half = c.w <= 66 ? (c.w - 1) >> 1 : 32;
            for (i32 y = 0; y < c.h && c.w / 2 - half > 0; ++y)
                ASSERT_EQ(target.Y(x, y), other.Y(x, y)) << y;
            EXPECT_EQ(core.c->seamCopyTable, nullptr);
        } else {
            // Direction 0 leaves a table in the core that covers columns 0 to w, end exclusive. A
            // column's range is a start and end pair of rows and is read here when its flag is
            // set.
            auto* t = static_cast<SeamCopyTable*>(core.c->seamCopyTable);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->firstColumn, 0);
            EXPECT_EQ(t->endColumn, c.w);
            for (i32 col = 0; col < c.w; ++col) {
                if (!t->flags[col]) continue;
                EXPECT_LE(t->ranges[2 * col], t->ranges[2 * col + 1]);
                EXPECT_LE(t->ranges[2 * col + 1], static_cast<u32>(c.h));
            }
        }
        EXPECT_EQ(ctx.path, nullptr);
    }
}

#if defined(PLN_TEST_HOOKS)
// The cost map and the fill beyond the band run partly on helper threads;
// when the first n thread creations fail those pieces run on the caller, and
// both images come out byte for byte as with every piece on the caller.
TEST(SeamStitch, SameBytesWithOrWithoutHelperThreads) {
    struct Out {
        std::vector<u8> ay, au, av, by, bu, bv;
        bool operator==(const Out& o) const {
            return ay == o.ay && au == o.au && av == o.av && by == o.by && bu == o.bu && bv == o.bv;
        }
    };
    auto run = [](u32 fmt, u64 dir, u64 swapped, i32 w, i32 h, i32 failing, Out* out) {
        Pair pr(fmt, w, h, 40);
        for (i32 y = 0; y < h; ++y)
            for (i32 x = 0; x < w; ++x) {
                pr.a.Y(x, y) = static_cast<u8>((x * 37 + y * 11) % 200 + 20);
                pr.b.Y(x, y) = static_cast<u8>((x * 29 + y * 17 + 9 * (x + y)) % 200 + 30);
            }
        Core core(fmt);
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core.c.get(), &pr.a.img, &pr.ma.m, &pr.b.img, &pr.mb.m, swapped,
                       nullptr, nullptr, 1, 2);
        const IRect whole = {0, 0, w, h};
        // The setting outlives the call, so it is made right before the run and put back to 0
        // right after; later runs then create threads normally.
        threadTestFailCreates(failing);
        const int rc = seamStitchRun(&ctx, &whole, &whole, &whole, dir, 10, 90);
        threadTestFailCreates(0);
        *out = Out{pr.a.y, pr.a.u, pr.a.v, pr.b.y, pr.b.u, pr.b.v};
        return rc;
    };
    for (u32 fmt : {0x801u, 0x601u})
        for (u64 dir : {0ull, 1ull})
            for (u64 sw : {0ull, 1ull}) {
                SCOPED_TRACE(testing::Message()
                             << std::hex << fmt << std::dec << " dir " << dir << " swapped " << sw);
                Out one;
                // The baseline: with the first 1000 creations failing the work is done on the
                // caller. Below, 0 lets the creations through, and 1, 3 and 6 split the pieces
                // between caller and helpers.
                ASSERT_EQ(run(fmt, dir, sw, 90, 71, 1000, &one), 0);
                for (const i32 failing : {0, 1, 3, 6}) {
                    SCOPED_TRACE(testing::Message() << "failing thread creations " << failing);
                    Out got;
                    ASSERT_EQ(run(fmt, dir, sw, 90, 71, failing, &got), 0);
                    EXPECT_TRUE(got == one);
                }
            }
}
#endif

// Beyond the band of a seam across the rows the target takes the other image's
// luma, chroma pair and coverage exactly where the other image is covered;
// elsewhere it keeps its own pixels and bits.
TEST(SeamStitch, FarSideFillFollowsTheOtherMask) {
    for (u64 sw : {0ull, 1ull}) {
        SCOPED_TRACE(sw);
        const i32 w = 90, h = 40;
        Pair pr(0x801, w, h, 40);
        for (i32 y = 0; y < h; ++y) pr.b.Y(w / 2, y) = pr.a.Y(w / 2, y);
        Mask& tm = sw ? pr.ma : pr.mb;
        Mask& om = sw ? pr.mb : pr.ma;
        Img& target = sw ? pr.a : pr.b;
        Img& other = sw ? pr.b : pr.a;
        // w = 90 puts the band at columns 13 to 76, so column 0 or 89 lies outside it. near is the
        // neighbour that shares the far column's chroma pair, and it gets the same holes so that
        // the whole pair is uncovered there.
        const i32 far = sw ? w - 1 : 0, near = sw ? w - 2 : 1;
        // Far columns: holes in the other mask on rows 3 mod 5, the target uncovered on even rows.
        for (i32 y = 0; y < h; ++y) {
            if (y % 5 == 3) om.clear(far, y), om.clear(near, y);
            if (y % 2 == 0) tm.clear(far, y);
        }
        const std::vector<u8> lumaBefore = target.y, chromaBefore = target.u;
        Core core(0x801);
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core.c.get(), &pr.a.img, &pr.ma.m, &pr.b.img, &pr.mb.m, sw, nullptr,
                       nullptr, 1, 2);
        const IRect whole = {0, 0, w, h};
        ASSERT_EQ(seamStitchRun(&ctx, &whole, &whole, &whole, 1, 10, 90), 0);
        for (i32 y = 0; y < h; ++y) {
            const bool hole = y % 5 == 3;
            const size_t at = static_cast<size_t>(y) * target.pitch + far;
            // Bits run from the lowest upwards: column 89 is bit 1 of byte 11.
            const bool bit = (tm.m.bits[y * tm.m.pitch + (far >> 3)] >> (far & 7)) & 1;
            EXPECT_EQ(target.y[at], hole ? lumaBefore[at] : other.y[at]) << y;
            // In a hole the target keeps its own bit, clear on even rows and set on odd ones: row
            // 8 stays clear and row 3 set. Elsewhere the fill sets it, as on row 4.
            EXPECT_EQ(bit, hole ? y % 2 != 0 : true) << y;
            if (y % 2) continue;
            // One chroma row serves two luma rows and follows the even one: row 2 is covered, so
            // chroma row 1 is copied although row 3 is a hole; row 8 is a hole, so chroma row 4 is
            // kept although row 9 is covered.
            const size_t c = static_cast<size_t>(y / 2) * target.pitch + far;
            EXPECT_EQ(target.u[c], hole ? chromaBefore[c] : other.u[c]) << y;
        }
        seamStitchFree(&ctx, nullptr);
    }
}

// Out of memory at any point gives 4 and leaks nothing (the pool must be
// whole again afterwards).
TEST(SeamStitch, NoMemoryAnywhere) {
    Pair pr(0x801, 64, 64, 20);
    const IRect whole = {0, 0, 64, 64};
    i32 fours = 0, zeros = 0;
    // Steps of 2048 bytes move the point of failure through the run until the pool is large
    // enough. A block too small to hold a pool is passed over.
    for (u64 room = 1024; room < 200000; room += 2048) {
        std::vector<u8> block(room);
        LockedPool* pool = poolCreate(block.data(), block.size());
        if (!pool) continue;
        Core core(0x801, pool);
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core.c.get(), &pr.a.img, &pr.ma.m, &pr.b.img, &pr.mb.m, 0, nullptr,
                       nullptr, 1, 2);
        const int rc = seamStitchRun(&ctx, &whole, &whole, &whole, 1, 10, 90);
        ASSERT_TRUE(rc == 0 || rc == 4) << rc;
        (rc ? fours : zeros)++;
        EXPECT_EQ(ctx.path, nullptr);
        EXPECT_EQ(ctx.bandMap, nullptr);
        EXPECT_EQ(ctx.bandSpans, nullptr);
        void* big = poolAlloc(pool, room / 2);  // the pool is not fragmented by leftovers
        if (room > 8192) {
            EXPECT_NE(big, nullptr) << room;
        }
        if (big) poolFree(pool, big);
        poolDestroy(pool);
    }
    // Both outcomes must occur, or the sweep has missed either the failures or the successful end.
    EXPECT_GT(fours, 0);
    EXPECT_GT(zeros, 0);
}

// The vector row of the difference pass gives the reference row's values for
// any mask pattern, start column and length.
TEST(SeamCostMap, VectorDifferenceRowEqualsReference) {
    std::mt19937 rng(5);
    const i32 w = 150;
    std::vector<u8> ra(w), rb(w);
    Mask ma(w, 2, true), mb(w, 2, true);
    for (i32 trial = 0; trial < 200; ++trial) {
        for (auto& v : ra) v = static_cast<u8>(rng());
        for (auto& v : rb) v = static_cast<u8>(rng());
        const i32 holes = static_cast<i32>(rng() % 4);
        // The masks carry over between trials, so row 1 is refilled before new holes are made.
        for (i32 x = 0; x < w; ++x) {
            ma.set(x, 1);
            mb.set(x, 1);
        }
        for (i32 k = 0; k < holes; ++k) {
            ma.clear(static_cast<i32>(rng() % w), 1);
            mb.clear(static_cast<i32>(rng() % w), 1);
        }
        const i32 xa = static_cast<i32>(rng() % 20), xb = static_cast<i32>(rng() % 20);
        // Start at most 19 plus length at most 129 is 148, inside the 150 columns; n = 0 is
        // allowed.
        const i32 n = static_cast<i32>(rng() % (w - 20));
        // The spare element keeps its 1 if the row stops in time, so a write past n shows up as a
        // difference.
        std::vector<u16> ref(n + 1, 1), vec(n + 1, 1);
        seamDiffRowRef(ref.data(), ra.data(), &ma.m, xa, 1, rb.data(), &mb.m, xb, 1, n);
        seamDiffRow(vec.data(), ra.data(), &ma.m, xa, 1, rb.data(), &mb.m, xb, 1, n);
        ASSERT_EQ(vec, ref) << trial;
    }
}

// A band of odd height blends its chroma on the coarser level's rows only
// (the sanitizer build checks the addressing).
TEST(SeamStitch, OddBandHeightStaysInsideTheChromaLevel) {
    for (u32 fmt : {0x801u, 0x802u, 0x601u}) {
        Pair pr(fmt, 61, 40, 30);
        Core core(fmt);
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core.c.get(), &pr.a.img, &pr.ma.m, &pr.b.img, &pr.mb.m, 0, nullptr,
                       nullptr, 1, 2);
        // Direction 0 runs the band's rows along the 61 image columns, hence the odd bandHeight
        // asserted below.
        ctx.direction = 0;
        ctx.mapWidth = 61;
        ctx.mapHeight = 40;
        ctx.overlapA = ctx.overlapB = {0, 0, 61, 40};
        ASSERT_EQ(seamFind(&ctx, 10, 20), 0);
        ASSERT_NE(ctx.path, nullptr);
        EXPECT_EQ(ctx.bandHeight % 2, 1);
        // Format 0x601 is checked through v and the other two through u; the copy is taken after
        // seamFind, right before the blend writes.
        const std::vector<u8> chroma = fmt == 0x601 ? pr.b.v : pr.b.u;
        EXPECT_EQ(seamBlendMultiBand(&ctx, 20, 90), 0);
        EXPECT_NE(fmt == 0x601 ? pr.b.v : pr.b.u, chroma);  // the chroma was blended
        seamStitchFree(&ctx, nullptr);
    }
}

// The same face seen in A and B becomes one entry when the two overlap by more
// than 35/100; two entries that meet leave a passage through their common part.
TEST(SeamCostMap, FacesOfBothImagesMergeOrLeaveAPassage) {
    const i32 w = 120, h = 100;
    // Faces are 40 wide and equally high. A shift of 24 leaves 16 columns in common, 40/100, so
    // they merge and the middle costs a face; a shift of 28 leaves 12, 30/100, so both stay and
    // the middle is free.
    struct Case {
        i32 shift;
        u16 want;  // cost in the middle of the common part
    } cases[] = {{24, SEAM_FACE_COST}, {28, 0}};
    for (const auto& c : cases) {
        Pair pr(0x801, w, h, 0);
        Core core;
        IRect ra = {20, 20, 60, 60}, rb = {20 + c.shift, 20, 60 + c.shift, 60};
        i32 code = 0;
        FaceList fa = {1, &ra, &code, nullptr, nullptr, nullptr};
        FaceList fb = {1, &rb, &code, nullptr, nullptr, nullptr};
        SeamStitchCtx ctx = ctxFor(core.c.get(), w, h, 1);
        ctx.imgA = &pr.a.img;
        ctx.imgB = &pr.b.img;
        ctx.maskA = &pr.ma.m;
        ctx.maskB = &pr.mb.m;
        ctx.overlapA = ctx.overlapB = {0, 0, w, h};
        ctx.faceListA = &fa;
        ctx.faceListB = &fb;
        ctx.faceMode = 1;
        std::vector<u16> map(static_cast<size_t>(w) * h, 0);
        ASSERT_EQ(seamCostMap(map.data(), &ctx), 0);
        // The common part runs from 20 + shift to 60: the middle is 52 for the first case and 54
        // for the second. Row 40 is the centre row of both faces.
        const i32 mid = (20 + c.shift + 60) / 2;
        EXPECT_EQ(map[static_cast<size_t>(40) * w + mid], c.want) << c.shift;
        EXPECT_EQ(map[static_cast<size_t>(40) * w + 30], SEAM_FACE_COST) << c.shift;
    }
}
