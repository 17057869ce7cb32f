// The vector layer against a per-lane model of each operation, on random lanes
// mixed with the extremes. The same test runs on x86-64 and on AArch64, so
// both mappings give the model's lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "simd.h"

using namespace pln;

namespace {

// Each round refills the lanes from a generator with a fixed seed, so a test sees 400 different
// inputs that are the same on each run.
constexpr int kRounds = 400;

// The arrays hold two 128-bit registers' worth of lanes for each type. Tests use the upper half as
// a further independent operand, as in ld16(l.a16 + 8), or as the rest of an interleaved load.
struct Lanes {
    u8 a8[32], b8[32];
    u16 a16[16], b16[16];
    i16 s16a[16], s16b[16];
    u32 a32[8], b32[8];
    i32 s32a[8], s32b[8];
};

// Overwrites every lane and advances the caller's generator. The draws form one sequence, so
// adding or reordering fields here changes the inputs of all later rounds.
void fill(std::mt19937& rng, Lanes* l) {
    // One lane in four takes an extreme value.
    auto pick = [&](u32 lo, u32 hi, const u32* ext, int next) -> u32 {
        // The count passed as next must equal the length of the table passed as ext, since it
        // bounds the index.
        if (rng() % 4 == 0) return ext[rng() % next];
        // The span is computed in 64 bits because the full 32-bit range has 2^32 values. In u32
        // that count would wrap to 0 and the remainder would divide by zero.
        return static_cast<u32>(lo + rng() % (u64{hi} - lo + 1));
    };
    // 127 and 128 stand on either side of the signed byte limit, which catches an unsigned
    // operation built on a signed one.
    const u32 e8[] = {0, 1, 127, 128, 254, 255};
    // 255 and 256 straddle the clamp of a narrowing to bytes. Cast to i16, 0x7FFF and 0x8000
    // become 32767 and -32768, and 0xFFFF becomes -1, so the signed lanes share this table.
    const u32 e16[] = {0, 1, 255, 256, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
    // The middle values straddle the 16-bit limits, signed at 0x7FFF and 0x8000, unsigned at
    // 0xFFFF and 0x10000. The last ones do the same for 32 bits.
    const u32 e32[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    for (int i = 0; i < 32; ++i) {
        l->a8[i] = static_cast<u8>(pick(0, 255, e8, 6));
        l->b8[i] = static_cast<u8>(pick(0, 255, e8, 6));
    }
    for (int i = 0; i < 16; ++i) {
        l->a16[i] = static_cast<u16>(pick(0, 65535, e16, 8));
        l->b16[i] = static_cast<u16>(pick(0, 65535, e16, 8));
        l->s16a[i] = static_cast<i16>(pick(0, 65535, e16, 8));
        l->s16b[i] = static_cast<i16>(pick(0, 65535, e16, 8));
    }
    for (int i = 0; i < 8; ++i) {
        l->a32[i] = pick(0, 0xFFFFFFFFu, e32, 9);
        l->b32[i] = pick(0, 0xFFFFFFFFu, e32, 9);
        l->s32a[i] = static_cast<i32>(pick(0, 0xFFFFFFFFu, e32, 9));
        l->s32b[i] = static_cast<i32>(pick(0, 0xFFFFFFFFu, e32, 9));
    }
}

// The argument is i64 so that a sum or difference arrives before it can wrap: 200 + 100 gives 300
// and clamps to 255, while 3 - 5 gives -2 and clamps to 0.
u8 sat8(i64 v) { return static_cast<u8>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
u16 satU16(i64 v) { return static_cast<u16>(v < 0 ? 0 : (v > 65535 ? 65535 : v)); }
// Models signed saturation: 32767 + 1 stays at 32767 and -32768 - 1 stays at -32768.
i16 satS16(i64 v) { return static_cast<i16>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }
// Rounded shift of an exact value: floor((x + 2^(n-1)) / 2^n).
i64 rshr(i64 x, int n) { return (x + (i64{1} << (n - 1))) >> n; }

V8x16 ld8(const u8* p) { return vLoad8x16(p); }
V16x8 ld16(const u16* p) { return vLoad16x8(p); }
VS16x8 lds16(const i16* p) { return vLoadS16x8(p); }
V32x4 ld32(const u32* p) { return vLoad32x4(p); }
VS32x4 lds32(const i32* p) { return vLoadS32x4(p); }

// The overloads let a test store a result without naming its type, so the store width follows from
// what the operation returns. Eight-byte results fill only the first half of a 16-byte buffer, and
// the checks on them stop at lane 8.
void st(V8x16 v, u8* o) { vStore8x16(o, v); }
// This overload differs from the one above only in the vector type, so V8x8 and V8x16 must stay
// distinct types or the two definitions collide.
void st(V8x8 v, u8* o) { vStore8x8(o, v); }
void st(V16x8 v, u16* o) { vStore16x8(o, v); }
void st(VS16x8 v, i16* o) { vStoreS16x8(o, v); }
void st(V32x4 v, u32* o) { vStore32x4(o, v); }
void st(VS32x4 v, i32* o) { vStoreS32x4(o, v); }

// GoogleTest builds a new fixture object for each test, so no lanes or generator state carry over
// from one test to another.
class SimdLanes : public ::testing::Test {
protected:
    // Reseeding here makes a test's lanes independent of which other tests run and in what order.
    void SetUp() override { rng.seed(20240601); }
    std::mt19937 rng;
    // Holds indeterminate values until fill runs, so a test must call fill before it reads any
    // lane.
    Lanes l;
};

// Checks each two-way load twice: against the even and odd source elements, then by storing the
// pair back and expecting the source again.
TEST_F(SimdLanes, LoadStoreInterleave) {
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        u8 o[32], p[32];
        // Even bytes go to val[0] and odd ones to val[1], so lane 3 of val[1] is source byte 7.
        V8x16x2 d = vLoad2x8x16(l.a8);
        st(d.val[0], o);
        st(d.val[1], o + 16);
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(o[i], l.a8[2 * i]);
            ASSERT_EQ(o[16 + i], l.a8[2 * i + 1]);
        }
        // The round trip goes to a separate buffer, so an element the store misses can't pass by
        // still holding the input.
        vStore2x8x16(p, d);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(p[i], l.a8[i]);

        // The half-width form takes 16 bytes and yields two vectors of eight lanes.
        V8x8x2 h = vLoad2x8x8(l.b8);
        st(h.val[0], o);
        st(h.val[1], o + 8);
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(o[i], l.b8[2 * i]);
            ASSERT_EQ(o[8 + i], l.b8[2 * i + 1]);
        }
        u8 q[16];
        vStore2x8x8(q, h);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(q[i], l.b8[i]);

        V16x8x2 w = vLoad2x16x8(l.a16);
        u16 o16[16], p16[16];
        st(w.val[0], o16);
        st(w.val[1], o16 + 8);
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(o16[i], l.a16[2 * i]);
            ASSERT_EQ(o16[8 + i], l.a16[2 * i + 1]);
        }
        vStore2x16x8(p16, w);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(p16[i], l.a16[i]);
    }
}

// Narrowing comes in three kinds that agree on small values and part on large ones: dropping the
// high bits, clamping an unsigned input and clamping a signed input to an unsigned result.
TEST_F(SimdLanes, WidenNarrowHalves) {
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        u8 o8[16];
        u16 o16[8];
        i16 os16[8];
        u32 o32[4];
        i32 os32[4];
        V8x16 a = ld8(l.a8);
        // The first argument becomes the low half. Passing the high half first therefore swaps the
        // halves, and output lane 0 is source lane 8. Operands in natural order could not show a
        // vCombine8x8 that does nothing.
        st(vCombine8x8(vHigh8x16(a), vLow8x16(a)), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], l.a8[(i + 8) % 16]);
        st(vWidenLow8x16(a), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], l.a8[i]);
        st(vWidenHigh8x16(a), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], l.a8[8 + i]);
        st(vWiden8x8(vLoad8x8(l.b8)), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], l.b8[i]);
        st(vWidenLow16x8(ld16(l.a16)), o32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], l.a16[i]);
        st(vWidenHigh16x8(ld16(l.a16)), o32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], l.a16[4 + i]);
        // The signed widening must copy the sign bit upwards: -1 stays -1 and does not become
        // 65535.
        st(vWidenLowS16x8(lds16(l.s16a)), os32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], l.s16a[i]);
        st(vWidenHighS16x8(lds16(l.s16a)), os32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], l.s16a[4 + i]);

        // The second operand is the next eight lanes of the same array, so a pair narrowing can be
        // checked against 16 consecutive source lanes in one loop.
        V16x8 u = ld16(l.a16), v = ld16(l.a16 + 8);
        VS16x8 s = lds16(l.s16a), t = lds16(l.s16a + 8);
        // Keeps the low byte, so 256 becomes 0.
        st(vNarrow16x8(u), o8);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o8[i], static_cast<u8>(l.a16[i]));
        // The input counts as unsigned, so 0x8000 must give 255. An x86 pack instruction reads its
        // input as signed and would give 0 here, which is why the extremes matter for this
        // mapping.
        st(vQNarrow16x8(u), o8);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o8[i], sat8(l.a16[i]));
        // The same bits now count as signed: 0x8000 is -32768 and gives 0, while 300 gives 255.
        st(vQNarrowUS16x8(s), o8);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o8[i], sat8(l.s16a[i]));
        st(vNarrowPair16x8(u, v), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], static_cast<u8>(l.a16[i]));
        st(vQNarrowPair16x8(u, v), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], sat8(l.a16[i]));
        st(vQNarrowPairUS16x8(s, t), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], sat8(l.s16a[i]));
        // Takes the low 16 bits of each lane, so 0x10000 becomes 0.
        st(vNarrowPair32x4(ld32(l.a32), ld32(l.a32 + 4)), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], static_cast<u16>(l.a32[i]));
        // Clamps to the signed 16-bit range: 0x10000 becomes 32767 and 0x80000000, read as signed,
        // becomes -32768.
        st(vQNarrowPairS32x4(lds32(l.s32a), lds32(l.s32a + 4)), os16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], satS16(l.s32a[i]));
    }
}

// The model computes each result in a type wide enough to hold it exactly, then casts where the
// operation wraps or clamps where it saturates. Where an expectation has neither, the exact result
// fits the lane.
TEST_F(SimdLanes, AddSubtractMultiply) {
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        u8 o8[16];
        u16 o16[8];
        i16 os16[8];
        u32 o32[4];
        i32 os32[4];
        V8x16 a = ld8(l.a8), b = ld8(l.b8);
        V16x8 u = ld16(l.a16), v = ld16(l.b16);
        VS16x8 s = lds16(l.s16a), t = lds16(l.s16b);
        V32x4 p = ld32(l.a32), q = ld32(l.b32);
        VS32x4 m = lds32(l.s32a), n = lds32(l.s32b);
        st(vAdd8x16(a, b), o8);
        // The bytes promote to int, and the cast then reduces modulo 256: 200 + 100 gives 44.
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], static_cast<u8>(l.a8[i] + l.b8[i]));
        st(vSub8x16(a, b), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], static_cast<u8>(l.a8[i] - l.b8[i]));
        st(vQAdd8x16(a, b), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], sat8(l.a8[i] + l.b8[i]));
        st(vQSub8x16(a, b), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], sat8(l.a8[i] - l.b8[i]));
        // The sum needs nine bits before it is halved: 255 and 255 must give 255, not the 127 that
        // is left when the carry is lost.
        st(vHalfAdd8x16(a, b), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], (l.a8[i] + l.b8[i]) >> 1);
        // Differs from the form above when the sum is odd: 0 and 1 give 1 here and 0 there.
        st(vRHalfAdd8x16(a, b), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], (l.a8[i] + l.b8[i] + 1) >> 1);
        // Adds neighbours within one vector. The largest sum is 510, so the 16-bit lanes can't
        // wrap.
        st(vPairAdd8x16(a), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], l.a8[2 * i] + l.a8[2 * i + 1]);

        st(vAdd16x8(u, v), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], static_cast<u16>(l.a16[i] + l.b16[i]));
        st(vSub16x8(u, v), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], static_cast<u16>(l.a16[i] - l.b16[i]));
        st(vQAdd16x8(u, v), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], satU16(i64{l.a16[i]} + l.b16[i]));
        // The difference is taken in i64 so that it can go below zero before the clamp: 0 - 1
        // gives 0, not 65535.
        st(vQSub16x8(u, v), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], satU16(i64{l.a16[i]} - l.b16[i]));
        st(vHalfAdd16x8(u, v), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], (u32{l.a16[i]} + l.b16[i]) >> 1);
        st(vRHalfAdd16x8(u, v), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], (u32{l.a16[i]} + l.b16[i] + 1) >> 1);
        st(vAddS16x8(s, t), os16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], static_cast<i16>(l.s16a[i] + l.s16b[i]));
        st(vSubS16x8(s, t), os16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], static_cast<i16>(l.s16a[i] - l.s16b[i]));
        st(vQAddS16x8(s, t), os16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], satS16(l.s16a[i] + l.s16b[i]));
        st(vQSubS16x8(s, t), os16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], satS16(l.s16a[i] - l.s16b[i]));
        st(vAdd32x4(p, q), o32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], l.a32[i] + l.b32[i]);
        st(vSub32x4(p, q), o32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], l.a32[i] - l.b32[i]);
        // Signed overflow is undefined in C++, so the model adds in u32 and casts back. 0x7FFFFFFF
        // + 1 then gives the wrapped lane, the smallest i32.
        st(vAddS32x4(m, n), os32);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(os32[i],
                      static_cast<i32>(static_cast<u32>(l.s32a[i]) + static_cast<u32>(l.s32b[i])));
        st(vSubS32x4(m, n), os32);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(os32[i],
                      static_cast<i32>(static_cast<u32>(l.s32a[i]) - static_cast<u32>(l.s32b[i])));

        // Without u32, the factors would promote to int, and 65535 * 65535 = 4294836225 overflows
        // it. In u32 the product is exact, and its low 16 bits are 1.
        st(vMul16x8(u, v), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], static_cast<u16>(u32{l.a16[i]} * l.b16[i]));
        st(vMulS16x8(s, t), os16);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(os16[i], static_cast<i16>(static_cast<u16>(i32{l.s16a[i]} * l.s16b[i])));
        // The accumulator comes from the upper half of b16, so it is independent of both factors
        // and a mixed-up operand order shows.
        st(vMla16x8(ld16(l.b16 + 8), u, v), o16);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(o16[i], static_cast<u16>(l.b16[8 + i] + u32{l.a16[i]} * l.b16[i]));
        st(vMlaS16x8(lds16(l.s16b + 8), s, t), os16);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(os16[i], static_cast<i16>(
                                   static_cast<u16>(l.s16b[8 + i] + i32{l.s16a[i]} * l.s16b[i])));
        st(vMul32x4(p, q), o32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], static_cast<u32>(u64{l.a32[i]} * l.b32[i]));
        // The product is formed in i64, where even the square of the smallest i32, 2^62, fits. The
        // low 32 bits are what the lane keeps.
        st(vMulS32x4(m, n), os32);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(os32[i], static_cast<i32>(static_cast<u32>(i64{l.s32a[i]} * l.s32b[i])));
        // The largest product, 255 * 255 = 65025, fits 16 bits, so the expectation has no cast.
        st(vMull8x8(vLow8x16(a), vLow8x16(b)), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], l.a8[i] * l.b8[i]);
        // Adding to the accumulator can wrap: 65535 + 65025 = 130560 leaves 65024.
        st(vMlal8x8(u, vHigh8x16(a), vHigh8x16(b)), o16);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(o16[i], static_cast<u16>(l.a16[i] + l.a8[8 + i] * l.b8[8 + i]));
        st(vMullLow16x8(u, v), o32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], u32{l.a16[i]} * l.b16[i]);
        st(vMullHigh16x8(u, v), o32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], u32{l.a16[4 + i]} * l.b16[4 + i]);
        st(vMullLowS16x8(s, t), os32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], i32{l.s16a[i]} * l.s16b[i]);
        st(vMullHighS16x8(s, t), os32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], i32{l.s16a[4 + i]} * l.s16b[4 + i]);
        // Each product fits i32, but four lanes of -32768 give 2^30 + 2^30 = 2^31, which does not.
        // The model adds in u32 so that this case wraps to the smallest i32.
        st(vDotPairS16x8(s, t), os32);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(os32[i], static_cast<i32>(
                                   static_cast<u32>(i32{l.s16a[2 * i]} * l.s16b[2 * i]) +
                                   static_cast<u32>(i32{l.s16a[2 * i + 1]} * l.s16b[2 * i + 1])));
        st(vMulHighS16x8(s, t), os16);
        for (int i = 0; i < 8; ++i) {
            const i32 prod = i32{l.s16a[i]} * l.s16b[i];
            // The high half of a signed product is the product divided by 65536, rounded down. C++
            // division rounds towards zero, so the negative branch rounds the magnitude up: -1
            // gives -((1 + 65535) / 65536) = -1.
            ASSERT_EQ(os16[i],
                      static_cast<i16>(prod >= 0 ? prod / 65536 : -((-prod + 65535) / 65536)));
        }
    }
}

// The count is a template argument because the vector shifts take it as one. A failed ASSERT
// returns only from this helper, so the caller still goes on to the other counts, and the streamed
// N tells which one failed.
template <int N> void checkShifts(const Lanes& l) {
    u8 o8[16];
    u16 o16[8];
    i16 os16[8];
    u32 o32[4];
    i32 os32[4];
    V16x8 u = ld16(l.a16), v = ld16(l.a16 + 8);
    VS16x8 s = lds16(l.s16a), t = lds16(l.s16a + 8);
    V32x4 p = ld32(l.a32), q = ld32(l.a32 + 4);
    VS32x4 m = lds32(l.s32a), n = lds32(l.s32a + 4);
    st(vShl16x8<N>(u), o16);
    // The lane promotes to int, where 65535 << 15 still fits. Larger counts would overflow the
    // model and not just the lane.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], static_cast<u16>(l.a16[i] << N)) << N;
    // The model shifts the lane as u16, since shifting a negative value left is undefined before
    // C++20.
    st(vShlS16x8<N>(s), os16);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(os16[i], static_cast<i16>(static_cast<u16>(l.s16a[i]) << N)) << N;
    st(vShl32x4<N>(p), o32);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], l.a32[i] << N) << N;
    st(vShlS32x4<N>(m), os32);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(os32[i], static_cast<i32>(static_cast<u32>(l.s32a[i]) << N)) << N;
    st(vShr16x8<N>(u), o16);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], l.a16[i] >> N) << N;
    // The sign must be shifted in, which rounds down: -5 >> 1 is -3.
    st(vShrS16x8<N>(s), os16);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], l.s16a[i] >> N) << N;
    st(vShr32x4<N>(p), o32);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], l.a32[i] >> N) << N;
    st(vShrS32x4<N>(m), os32);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], l.s32a[i] >> N) << N;
    // The rounding term must not wrap the lane: 65535 with N = 1 gives 65536 >> 1 = 32768, where a
    // 16-bit sum would give 0.
    st(vRshr16x8<N>(u), o16);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], rshr(l.a16[i], N)) << N;
    // Halves round upwards for negative lanes too: -3 with N = 1 gives (-3 + 1) >> 1 = -1, not -2.
    st(vRshrS16x8<N>(s), os16);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], rshr(l.s16a[i], N)) << N;
    st(vRshr32x4<N>(p), o32);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], rshr(l.a32[i], N)) << N;
    st(vRshrS32x4<N>(m), os32);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], rshr(l.s32a[i], N)) << N;
    // The narrowing forms to bytes are checked for counts up to 8 only.
    if (N <= 8) {
        // This is a plain if, so its body is compiled for N = 11 and 15 as well, although it does
        // not run. K keeps the template argument within 8 there, and equals N whenever the body
        // runs.
        constexpr int K = N <= 8 ? N : 8;
        st(vShrNarrow16x8<K>(u), o8);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o8[i], static_cast<u8>(l.a16[i] >> K)) << N;
        // The rounding comes before the byte is taken, and this form does not clamp: 65535 with K
        // = 8 gives 65663 >> 8 = 256, which is stored as 0.
        st(vRshrNarrow16x8<K>(u), o8);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o8[i], static_cast<u8>(rshr(l.a16[i], K))) << N;
        // Clamps after rounding: 32767 with K = 4 gives 2048 and is stored as 255, and -100 is
        // stored as 0.
        st(vQRshrNarrowUS16x8<K>(s), o8);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o8[i], sat8(rshr(l.s16a[i], K))) << N;
        st(vRshrNarrowPair16x8<K>(u, v), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], static_cast<u8>(rshr(l.a16[i], K))) << N;
        st(vQRshrNarrowPairUS16x8<K>(s, t), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], sat8(rshr(l.s16a[i], K))) << N;
    }
    // Narrowing from 32 to 16 bits accepts all the counts used here, so it stands outside the
    // branch.
    st(vRshrNarrowPair32x4<N>(p, q), o16);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], static_cast<u16>(rshr(l.a32[i], N))) << N;
    st(vRshrNarrowPairS32x4<N>(m, n), os16);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(os16[i], static_cast<i16>(static_cast<u16>(rshr(l.s32a[i], N)))) << N;
}

// Counts run from 1, the least that rshr can take since it shifts by n - 1, to 15, the most a
// 16-bit lane allows. 8 is the last one that reaches the byte narrowings.
TEST_F(SimdLanes, Shifts) {
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        checkShifts<1>(l);
        checkShifts<2>(l);
        checkShifts<4>(l);
        checkShifts<5>(l);
        checkShifts<7>(l);
        checkShifts<8>(l);
        checkShifts<11>(l);
        checkShifts<15>(l);
    }
}

TEST_F(SimdLanes, MinMaxAndByteMoves) {
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        u8 o8[16];
        u16 o16[8];
        i16 os16[8];
        i32 os32[4];
        V8x16 a = ld8(l.a8), b = ld8(l.b8);
        st(vMin8x16(a, b), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], std::min(l.a8[i], l.b8[i]));
        st(vMax8x16(a, b), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], std::max(l.a8[i], l.b8[i]));
        // Signedness decides the order: 0x8000 is above 1 as u16 and below it as i16, so the
        // unsigned and signed forms must disagree on such lanes.
        st(vMin16x8(ld16(l.a16), ld16(l.b16)), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], std::min(l.a16[i], l.b16[i]));
        st(vMax16x8(ld16(l.a16), ld16(l.b16)), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], std::max(l.a16[i], l.b16[i]));
        st(vMinS16x8(lds16(l.s16a), lds16(l.s16b)), os16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], std::min(l.s16a[i], l.s16b[i]));
        st(vMaxS16x8(lds16(l.s16a), lds16(l.s16b)), os16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], std::max(l.s16a[i], l.s16b[i]));
        st(vMinS32x4(lds32(l.s32a), lds32(l.s32b)), os32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], std::min(l.s32a[i], l.s32b[i]));
        st(vMaxS32x4(lds32(l.s32a), lds32(l.s32b)), os32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], std::max(l.s32a[i], l.s32b[i]));

        // Flipping the lowest index bit names the neighbour, so lanes 0 and 1 trade places, then 2
        // and 3.
        st(vSwapBytes8x16(a), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], l.a8[i ^ 1]);
        st(vSwapBytes8x8(vLow8x16(b)), o8);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o8[i], l.b8[i ^ 1]);
        u8 idx[16];
        // An odd random byte becomes 0xFF, which must look up as 0. An even one keeps its low four
        // bits, so the valid indexes here are even numbers from 0 to 14.
        for (int i = 0; i < 16; ++i) idx[i] = (l.b8[16 + i] & 1) ? 0xFF : (l.b8[16 + i] & 15);
        st(vTable8x16(a, ld8(idx)), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], idx[i] == 0xFF ? 0 : l.a8[idx[i]]);
        // Reads 16 bytes from offset 5 of a followed by b: output lane 10 is the last lane of a,
        // and lane 11 is the first of b.
        st(vExt8x16<5>(a, b), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], i + 5 < 16 ? l.a8[i + 5] : l.b8[i + 5 - 16]);
        // The two results read as one run a0, b0, a1, b1 and so on. The second vector starts at
        // lane 8 of each input, so zz[17] is l.b8[8].
        V8x16x2 z = vZip8x16(a, b);
        u8 zz[32];
        st(z.val[0], zz);
        st(z.val[1], zz + 16);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(zz[i], (i & 1) ? l.b8[i >> 1] : l.a8[i >> 1]);
        V16x8x2 z16 = vZip16x8(ld16(l.a16), ld16(l.b16));
        u16 zz16[16];
        st(z16.val[0], zz16);
        st(z16.val[1], zz16 + 8);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(zz16[i], (i & 1) ? l.b16[i >> 1] : l.a16[i >> 1]);
        // val[0] takes the even lanes of a, then those of b, and val[1] the odd ones. For example
        // zz[9] is l.b8[2] and zz[25] is l.b8[3].
        V8x16x2 uz = vUnzip8x16(a, b);
        st(uz.val[0], zz);
        st(uz.val[1], zz + 16);
        for (int i = 0; i < 16; ++i) {
            const u8* src = i < 8 ? l.a8 : l.b8;
            ASSERT_EQ(zz[i], src[2 * (i & 7)]);
            ASSERT_EQ(zz[16 + i], src[2 * (i & 7) + 1]);
        }
    }
}

// Weighted sums of four-byte pixels up to the weight bound, with the pair
// sums at their largest.
TEST_F(SimdLanes, FourBytePixelDot) {
    // No row sums to more than 256, so the largest result is 256 * 255 = 65280, which needs all 16
    // bits unsigned. No adjacent pair sums to more than 128, and 128 * 255 = 32640 still fits a
    // signed 16-bit lane. A new row should keep both bounds.
    const u8 weights[][4] = {{7, 38, 19, 0},  {127, 1, 1, 127}, {64, 64, 64, 64},
                             {0, 0, 0, 0},    {1, 127, 127, 1}, {19, 0, 38, 7},
                             {0, 127, 0, 127}};
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        u8 px[64];
        // Every eighth round sets all bytes to 255 to reach the largest sums. Otherwise the two
        // 32-byte arrays are walked at different speeds, which makes 64 varied bytes out of them.
        for (int i = 0; i < 64; ++i) px[i] = r % 8 == 0 ? 255 : l.a8[i % 32] ^ l.b8[i / 2];
        for (const auto& w : weights) {
            const V16x8x2 d = vDot4x8x16(px, w);
            u16 o[16];
            st(d.val[0], o);
            st(d.val[1], o + 8);
            for (int i = 0; i < 16; ++i) {
                // The sum stays an int without a cast, so a lane that wrapped or saturated fails.
                const int want = w[0] * px[4 * i] + w[1] * px[4 * i + 1] + w[2] * px[4 * i + 2] +
                                 w[3] * px[4 * i + 3];
                ASSERT_EQ(o[i], want) << "pixel " << i;
            }
        }
    }
}

// Table lookups take any index: those past the table give 0, as on Arm.
TEST_F(SimdLanes, TableLookupsAndLaneOperations) {
    // The values bracket the ends of the 16-byte and 32-byte tables. Those such as 16 or 33 have
    // valid low bits, and an x86 byte shuffle alone would use these and return a table byte where
    // 0 is expected.
    const u8 edges[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 127, 128, 143, 144, 200, 254, 255};
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        u8 idx[16];
        // Odd rounds slide the edge list by one lane each time, so over the test every edge value
        // visits every lane. Even rounds use random bytes.
        for (int i = 0; i < 16; ++i)
            idx[i] = r % 2 ? edges[(i + r / 2) % 16] : static_cast<u8>(rng());
        u8 o8[16];
        // b continues a in memory, so the two-register lookup can be checked against l.a8
        // directly: index 17 is l.a8[17].
        const V8x16 a = ld8(l.a8), b = ld8(l.a8 + 16);
        st(vTable8x16(a, ld8(idx)), o8);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(o8[i], idx[i] < 16 ? l.a8[idx[i]] : 0) << int(idx[i]);
        V8x16x2 t;
        t.val[0] = a;
        t.val[1] = b;
        st(vTable2x8x16(t, ld8(idx)), o8);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(o8[i], idx[i] < 32 ? l.a8[idx[i]] : 0) << int(idx[i]);

        st(vAnd8x16(a, ld8(l.b8)), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], l.a8[i] & l.b8[i]);
        st(vOr8x16(a, ld8(l.b8)), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], l.a8[i] | l.b8[i]);

        u16 o16[8];
        const V16x8 u = ld16(l.a16);
        // The first, an inner and the last lane are set in turn, and the loops also require the
        // other seven to stay as they were.
        st(vSetLane16x8<0>(u, l.b16[0]), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], i == 0 ? l.b16[0] : l.a16[i]);
        st(vSetLane16x8<5>(u, l.b16[1]), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], i == 5 ? l.b16[1] : l.a16[i]);
        st(vSetLane16x8<7>(u, l.b16[2]), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], i == 7 ? l.b16[2] : l.a16[i]);

        i16 os16[8];
        u32 o32[4];
        i32 os32[4];
        // The broadcasts take run-time values here, whereas DupAndFloat passes constants.
        st(vDup8x16(l.b8[3]), o8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(o8[i], l.b8[3]);
        st(vDup8x8(l.b8[4]), o8);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o8[i], l.b8[4]);
        st(vDup16x8(l.b16[3]), o16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(o16[i], l.b16[3]);
        st(vDupS16x8(l.s16b[3]), os16);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(os16[i], l.s16b[3]);
        st(vDup32x4(l.b32[3]), o32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(o32[i], l.b32[3]);
        st(vDupS32x4(l.s32b[3]), os32);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(os32[i], l.s32b[3]);
    }
}

TEST_F(SimdLanes, DupAndFloat) {
    u8 o8[16];
    i16 os16[8];
    st(vDup8x16(200), o8);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(o8[i], 200);
    st(vDupS16x8(-300), os16);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(os16[i], -300);
    // The integers and all the intermediate results are exact in single precision, so the
    // comparison can be for equality: -7 gives -3.5 - 1.25 = -4.75.
    const i32 ints[4] = {-7, 0, 1 << 20, 123456};
    float f[4];
    vStoreF32x4(f, vSubF32x4(vMulF32x4(vToF32x4(vLoadS32x4(ints)), vDupF32x4(0.5f)),
                             vAddF32x4(vDupF32x4(1.0f), vDupF32x4(0.25f))));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f[i], static_cast<float>(ints[i]) * 0.5f - 1.25f);
    const float a[4] = {1.5f, -2.0f, 3.25f, 4.0f}, b[4] = {-5.0f, 6.5f, 7.0f, -8.75f};
    // The even lanes of a then b give 1.5, 3.25, -5 and 7, and the odd ones give -2, 4, 6.5 and
    // -8.75.
    const VF32x4x2 u = vUnzipF32x4(vLoadF32x4(a), vLoadF32x4(b));
    float ev[4], od[4];
    vStoreF32x4(ev, u.val[0]);
    vStoreF32x4(od, u.val[1]);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ev[i], i < 2 ? a[2 * i] : b[2 * i - 4]);
        EXPECT_EQ(od[i], i < 2 ? a[2 * i + 1] : b[2 * i - 3]);
    }
}

TEST_F(SimdLanes, CompareSelectAndAny) {
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        u32 mask[4];
        i32 out[4];
        // Equal random lanes are rare, and only they tell greater from greater-or-equal. Copying
        // two lanes forces the case, where the mask must be 0.
        if (r % 8 == 0) std::copy(l.s32a, l.s32a + 2, l.s32b);  // equal lanes too
        const VS32x4 a = vLoadS32x4(l.s32a), b = vLoadS32x4(l.s32b);
        const V32x4 m = vCmpGtS32x4(a, b);
        vStore32x4(mask, m);
        // Selecting a where a is greater yields the larger lane, so the mask and the selection are
        // checked together.
        vStoreS32x4(out, vSelectS32x4(m, a, b));
        bool any = false;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(mask[i], l.s32a[i] > l.s32b[i] ? 0xFFFFFFFFu : 0u);
            ASSERT_EQ(out[i], l.s32a[i] > l.s32b[i] ? l.s32a[i] : l.s32b[i]);
            any |= mask[i] != 0;
        }
        ASSERT_EQ(vAny32x4(m), any);
        // The smallest i32 has no positive counterpart and must come back unchanged. The model
        // tests for it first because std::abs is undefined on it.
        vStoreS32x4(out, vAbsS32x4(a));
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(out[i], l.s32a[i] == INT32_MIN ? INT32_MIN : std::abs(l.s32a[i]));
    }
    for (int r = 0; r < kRounds; ++r) {
        fill(rng, &l);
        // Reads the u16 lanes as i16, which C++ allows for the signed form of the same type. The
        // casts in the loop give the model the same values.
        const VS16x8 a = vLoadS16x8(reinterpret_cast<const i16*>(l.a16));
        const VS16x8 b = vLoadS16x8(reinterpret_cast<const i16*>(l.b16));
        u16 mask[8];
        i16 abs16[8];
        vStore16x8(mask, vCmpGtS16x8(a, b));
        vStoreS16x8(abs16, vAbsS16x8(a));
        for (int i = 0; i < 8; ++i) {
            const i16 x = static_cast<i16>(l.a16[i]), y = static_cast<i16>(l.b16[i]);
            ASSERT_EQ(mask[i], x > y ? 0xFFFF : 0);
            // For -32768 the negation is 32768 in int and does not fit the lane, so the expected
            // result is -32768 itself.
            ASSERT_EQ(abs16[i], x == INT16_MIN ? INT16_MIN : static_cast<i16>(x < 0 ? -x : x));
        }
    }
    // One set lane anywhere, or a single low bit, counts.
    for (int i = 0; i < 4; ++i) {
        u32 one[4] = {0, 0, 0, 0};
        one[i] = 1;
        EXPECT_TRUE(vAny32x4(vLoad32x4(one)));
    }
    const u32 none[4] = {0, 0, 0, 0};
    EXPECT_FALSE(vAny32x4(vLoad32x4(none)));
}

TEST_F(SimdLanes, FloatMinMaxDivideAbsTruncate) {
    // This generator hides the fixture's, so the inputs depend on this seed alone and fill is not
    // used.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(-1e6f, 1e6f);
    for (int r = 0; r < kRounds; ++r) {
        float a[4], b[4], o[4];
        for (int i = 0; i < 4; ++i) a[i] = d(rng), b[i] = d(rng);
        // 2147483520 is the largest float below 2^31 and -2147483648 is the smallest i32, so both
        // still convert. Anything beyond makes the cast in the truncation check undefined. The
        // tiny divisor gives a quotient of up to about 1e36, still finite.
        if (r == 0) a[0] = -0.0f, a[1] = 2147483520.0f, a[2] = -2147483648.0f, b[3] = 1e-30f;
        const VF32x4 va = vLoadF32x4(a), vb = vLoadF32x4(b);
        vStoreF32x4(o, vMinF32x4(va, vb));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(o[i], a[i] < b[i] ? a[i] : b[i]);
        vStoreF32x4(o, vMaxF32x4(va, vb));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(o[i], a[i] > b[i] ? a[i] : b[i]);
        // Equality demands the correctly rounded quotient, so an approximate reciprocal would not
        // do.
        vStoreF32x4(o, vDivF32x4(va, vb));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(o[i], a[i] / b[i]);
        vStoreF32x4(o, vAbsF32x4(va));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(o[i], std::fabs(a[i]));
        i32 t[4];
        // The conversion drops the fraction towards zero, as the C++ cast does: -2.75 becomes -2,
        // not -3.
        vStoreS32x4(t, vTruncF32x4(va));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t[i], static_cast<i32>(a[i]));
    }
}

}  // namespace
