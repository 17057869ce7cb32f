// The luma blend against a plain reference of its formulas, bit for bit.
#include <gtest/gtest.h>

#include <vector>

#include "seamtest.h"

using namespace seamtest;

namespace {

using Plane = std::vector<i64>;

// Reflects about 0 and n - 1 without repeating the edge cell: with n = 10, -1 becomes 1 and 10
// becomes 8. The loop folds again while the index is still outside, so n must be at least 2; with
// n = 1 it would swing between 1 and -1 without end.
i32 mirR(i32 i, i32 n) {
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
    return i;
}
// One fold covers the -2 to n + 1 that the expansion asks for, provided n is at least 3. With n =
// 10, 11 gives 9 - 11 % 9 = 7; with n = 3, 4 gives 2 where mirR gives 0, so the two cannot be
// exchanged.
i32 mirE(i32 i, i32 n) { return i < 0 ? -i : (i >= n ? (n - 1) - (i % (n - 1)) : i); }

Plane reduce(const Plane& s, i32 w, i32 h) {
    const i32 k[5] = {1, 5, 8, 5, 1};
    Plane out(static_cast<size_t>(w >> 1) * (h >> 1));
    for (i32 y = 0; y < (h >> 1); ++y)
        for (i32 x = 0; x < (w >> 1); ++x) {
            // The taps sum to 20 in both directions, hence the divisor 400. Rows mirror in the
            // full h and columns in the even width: at 33 x 17, output row 7 reads row 16 itself
            // while output column 15 reads column 30 for 32.
            i64 sum = 0;
            for (i32 j = -2; j <= 2; ++j)
                for (i32 i = -2; i <= 2; ++i)
                    sum += k[j + 2] * k[i + 2] *
                           s[static_cast<size_t>(mirR(2 * y + j, h)) * w + mirR(2 * x + i, w & ~1)];
            out[static_cast<size_t>(y) * (w >> 1) + x] = sum / 400;
        }
    return out;
}

// f += sign * expand(c) / 400 over the even part of f.
void expandAdd(Plane& f, const Plane& c, i32 w, i32 h, i32 sign) {
    const i32 cw = w >> 1, ch = h >> 1;
    // Over five coarse cells the even phase sums 1 + 5 + 8 + 5 + 1 and the odd phase 2 + 8 + 8 +
    // 2, both 20; at an odd position the fifth cell is 5 away and drops out.
    auto tap = [](i32 d) {
        static const i32 t[9] = {1, 2, 5, 8, 8, 8, 5, 2, 1};
        return (d < -4 || d > 4) ? 0 : t[d + 4];
    };
    for (i32 Y = 0; Y < (h & ~1); ++Y)
        for (i32 X = 0; X < (w & ~1); ++X) {
            i64 sum = 0;
            for (i32 n = Y / 2 - 2; n <= Y / 2 + 2; ++n)
                for (i32 m = X / 2 - 2; m <= X / 2 + 2; ++m)
                    sum += static_cast<i64>(tap(Y - 2 * n)) * tap(X - 2 * m) *
                           c[static_cast<size_t>(mirE(n, ch)) * cw + mirE(m, cw)];
            // Truncating before the sign is applied makes adding a plane back undo its subtraction
            // exactly.
            f[static_cast<size_t>(Y) * w + X] += sign * (sum / 400);
        }
}

}  // namespace

TEST(SeamBlendReference, LumaBitForBit) {
    struct Case {
        u64 dir;
        i32 w, h;
    } cases[] = {{1, 64, 64}, {1, 45, 70}, {0, 70, 45}, {0, 64, 41}, {1, 200, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dir " << c.dir << " " << c.w << "x" << c.h);
        Img a(0x801, c.w, c.h), b(0x801, c.w, c.h);
        Mask ma(c.w, c.h, true), mb(c.w, c.h, true);
        for (i32 y = 0; y < c.h; ++y)
            for (i32 x = 0; x < c.w; ++x) {
                a.Y(x, y) = static_cast<u8>((x * 37 + y * 11) % 200 + 20);
                b.Y(x, y) = static_cast<u8>((x * 37 + y * 11 + 9 * (x + y)) % 200 + 40);
            }
        Core core;
        SeamStitchCtx ctx;
        seamStitchInit(&ctx, core.c.get(), &a.img, &ma.m, &b.img, &mb.m, 0, nullptr, nullptr, 1, 2);
        ctx.direction = c.dir;
        ctx.mapWidth = c.w;
        ctx.mapHeight = c.h;
        ctx.overlapA = ctx.overlapB = {0, 0, c.w, c.h};
        ASSERT_EQ(seamFind(&ctx, 10, 20), 0);
        ASSERT_NE(ctx.path, nullptr);
        const i32 hw = ctx.halfWidth, bw = ctx.bandWidth, bh = ctx.bandHeight, W = ctx.mapWidth;
        // path[1] is the last row and the positions run upwards from it, so band row k, counted
        // from the top, is element 2 + (bh - 1 - k).
        const i32 first = ctx.path[1] - (bh - 1);
        std::vector<i32> pos(bh);
        std::vector<u32> spans(ctx.bandSpans, ctx.bandSpans + 2 * bh);
        for (i32 k = 0; k < bh; ++k) pos[k] = ctx.path[2 + (bh - 1 - k)];
        auto lumaAt = [&](Img& im, i32 x, i32 y) -> u8& {  // map position
            return c.dir ? im.Y(x, y) : im.Y(y, x);
        };
        // Weights, fill and the three levels.
        Plane w0(static_cast<size_t>(bw) * bh), la(w0.size(), 0), lb(w0.size(), 0);
        for (i32 k = 0; k < bh; ++k) {
            const i32 L = static_cast<i32>(spans[2 * k]), R = static_cast<i32>(spans[2 * k + 1]);
            for (i32 x = 0; x < bw; ++x) w0[k * bw + x] = x < hw ? 4096 : 0;
            w0[k * bw + hw] = 2048;
            // With L = 2 the step is 1/5, giving 0.7 and 0.9 of 4096, truncated to 2867 and 3686.
            double v = 0.5;
            for (i32 i = 0; i < L; ++i)
                w0[k * bw + hw - 1 - i] = static_cast<i64>((v += 1.0 / (2 * L + 1)) * 4096);
            v = 0.5;
            for (i32 i = 0; i < R; ++i)
                w0[k * bw + hw + 1 + i] = static_cast<i64>((v -= 1.0 / (2 * R + 1)) * 4096);
            if (pos[k] == SEAM_NO_POS) continue;
            // hi is exclusive: pos 50, hw 31 and W 64 fill indices 0 to 43 and the rest stay 0.
            const i32 lo = std::max(pos[k] - hw, 0), hi = std::min(pos[k] + hw, W - 1);
            for (i32 x = lo; x < hi; ++x) {
                la[k * bw + x - pos[k] + hw] = lumaAt(a, x, first + k);
                lb[k * bw + x - pos[k] + hw] = lumaAt(b, x, first + k);
            }
        }
        const Plane w1 = reduce(w0, bw, bh), w2 = reduce(w1, bw >> 1, bh >> 1);
        // Both levels are reduced before anything is subtracted, and the finer level is subtracted
        // first, since the next call turns la1 from averages into differences.
        Plane la1 = reduce(la, bw, bh), la2 = reduce(la1, bw >> 1, bh >> 1);
        Plane lb1 = reduce(lb, bw, bh), lb2 = reduce(lb1, bw >> 1, bh >> 1);
        expandAdd(la, la1, bw, bh, -1);
        expandAdd(la1, la2, bw >> 1, bh >> 1, -1);
        expandAdd(lb, lb1, bw, bh, -1);
        expandAdd(lb1, lb2, bw >> 1, bh >> 1, -1);
        auto mix = [](const Plane& w, const Plane& x, const Plane& y) {
            Plane m(w.size());
            for (size_t i = 0; i < w.size(); ++i) m[i] = w[i] * x[i] + (4096 - w[i]) * y[i];
            return m;
        };
        Plane m0 = mix(w0, la, lb), m1 = mix(w1, la1, lb1), m2 = mix(w2, la2, lb2);
        expandAdd(m1, m2, bw >> 1, bh >> 1, 1);
        expandAdd(m0, m1, bw, bh, 1);

        ASSERT_EQ(seamBlendMultiBand(&ctx, 20, 90), 0);
        i32 compared = 0;
        for (i32 k = 0; k < bh; ++k) {
            if (pos[k] == SEAM_NO_POS) continue;
            const i32 L = static_cast<i32>(spans[2 * k]);
            // With a seam down the rows the far-side fill overwrites the
            // window left of the zone afterwards.
            const i32 lo = std::max(pos[k] - (c.dir ? L : hw), 0),
                      hi = std::min(pos[k] + hw, W - 1);
            for (i32 x = lo; x < hi; ++x) {
                const i64 v = m0[k * bw + x - pos[k] + hw];
                // The mix leaves values scaled by 4096, so 1048576 is 256 and clamps to 255.
                const i32 want = v < 0 ? 0 : (v >= 1048576 ? 255 : static_cast<i32>(v >> 12));
                ASSERT_EQ(lumaAt(b, x, first + k), want) << "row " << k << " column " << x;
                ++compared;
            }
        }
        EXPECT_GT(compared, bh * 8);
        seamStitchFree(&ctx, nullptr);
    }
}
