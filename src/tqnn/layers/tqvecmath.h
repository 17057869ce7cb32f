// Four-lane exponential and logarithm shared by softmax, sigmoid and LRN:
// single precision, separate multiplies and adds, the same lanes on every
// target.
#pragma once

#include <cstring>

#include "simd.h"
#include "tqnn/tqnn_types.h"

// Copies the bit pattern through memcpy, the defined way to reinterpret it, so a constant reaches
// the lanes bit for bit; 0x3F000000 gives 0.5.
inline float tqBitsF(u32 b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// e^t with t clamped to +-88.3762589.
inline pln::VF32x4 tqExp4(pln::VF32x4 t) {
    using namespace pln;
    // The limits keep k below 128, because an exponent field of 127 + 128 = 255 would encode
    // infinity rather than a power of two.
    const VF32x4 hi = vDupF32x4(tqBitsF(0x42B0C0A5u)), lo = vDupF32x4(tqBitsF(0xC2B0C0A5u));
    t = vMaxF32x4(vMinF32x4(t, hi), lo);
    // Rounds t / ln 2 to the nearest integer as floor(x + 0.5). Truncation goes toward zero, so
    // line k > f corrects negatives: t = -1 gives f = -0.94, which truncates to 0 and is lowered
    // to -1.
    VF32x4 f = vAddF32x4(vMulF32x4(t, vDupF32x4(tqBitsF(0x3FB8AA3Bu))), vDupF32x4(0.5f));
    VF32x4 k = vToF32x4(vTruncF32x4(f));
    k = vSelF32x4(vGtF32x4(k, f), vSubF32x4(k, vDupF32x4(1.0f)), k);
    // Subtracts k × ln 2 in two parts. The first constant has few mantissa bits, so its product
    // with k is exact; the second, which is negative, restores the rest of ln 2.
    t = vSubF32x4(t, vMulF32x4(k, vDupF32x4(tqBitsF(0x3F318000u))));
    t = vSubF32x4(t, vMulF32x4(k, vDupF32x4(tqBitsF(0xB95E8083u))));
    VF32x4 p = vAddF32x4(vMulF32x4(t, vDupF32x4(tqBitsF(0x39506967u))),
                         vDupF32x4(tqBitsF(0x3AB743CEu)));
    p = vAddF32x4(vMulF32x4(p, t), vDupF32x4(tqBitsF(0x3C088908u)));
    p = vAddF32x4(vMulF32x4(p, t), vDupF32x4(tqBitsF(0x3D2AA9C1u)));
    p = vAddF32x4(vMulF32x4(p, t), vDupF32x4(tqBitsF(0x3E2AAAAAu)));
    p = vAddF32x4(vMulF32x4(p, t), vDupF32x4(0.5f));
    // The polynomial covers the terms from t squared upward; t and then 1 are added last, so the
    // small terms are summed first.
    p = vMulF32x4(p, vMulF32x4(t, t));
    p = vAddF32x4(t, p);
    p = vAddF32x4(p, vDupF32x4(1.0f));
    // Builds 2^k by adding k to the exponent field of 1.0: k = 3 gives 0x41000000, which is 8.0.
    // With k = -127 the bits are zero, so the lowest inputs return 0.
    VS32x4 e = vAddS32x4(vShlS32x4<23>(vTruncF32x4(k)), vDupS32x4(0x3F800000));
    return vMulF32x4(p, vAsF32x4(e));
}

// ln b; lanes with b <= 0 (or NaN) give NaN.
inline pln::VF32x4 tqLog4(pln::VF32x4 b) {
    using namespace pln;
    const VF32x4 zero = vDupF32x4(0.0f), one = vDupF32x4(1.0f);
    // A comparison with NaN is false, so NaN lanes stay clear like those at or below zero, and the
    // final select replaces them.
    V32x4 bad = vLtF32x4(vDupF32x4(0.0f), b);  // set where b > 0
    VF32x4 x = vMaxF32x4(b, zero);
    VS32x4 xi = vAsS32x4(x);
    // The extra one matches the mantissa being rebased to 0.5 up to 1 instead of 1 up to 2: b = 8
    // gives e = 4 and m = 0.5.
    VF32x4 e = vAddF32x4(vToF32x4(vSubS32x4(vShrS32x4<23>(xi), vDupS32x4(127))), one);
    VS32x4 mi = vOrS32x4(vAndS32x4(xi, vDupS32x4(i32(0x807FFFFFu))), vDupS32x4(0x3F000000));
    VF32x4 m = vAsF32x4(mi);
    // Below the square root of one half, m is doubled and e lowered by one, which keeps u close to
    // zero where the polynomial fits. For b = 8 this gives u = 0 and e = 3.
    V32x4 small = vLtF32x4(m, vDupF32x4(tqBitsF(0x3F3504F3u)));
    VF32x4 u = vSelF32x4(small, vAddF32x4(vSubF32x4(m, one), m), vSubF32x4(m, one));
    e = vSelF32x4(small, vSubF32x4(e, one), e);
    VF32x4 p = vSubF32x4(vMulF32x4(u, vDupF32x4(tqBitsF(0x3D9021BBu))),
                         vDupF32x4(tqBitsF(0x3DEBD1B8u)));
    static const u32 kC[7] = {0x3DEF251Au, 0xBDFE5D4Fu, 0x3E11E9BFu, 0xBE2AAE50u,
                              0x3E4CCEACu, 0xBE7FFFFCu, 0x3EAAAAAAu};
    for (u32 c : kC) p = vAddF32x4(vMulF32x4(p, u), vDupF32x4(tqBitsF(c)));
    p = vMulF32x4(p, u);
    VF32x4 z = vMulF32x4(u, u);
    // ln 2 is again split in two: the small part joins the small terms here, and the large part is
    // added at the end to limit rounding loss.
    VF32x4 r = vAddF32x4(vMulF32x4(e, vDupF32x4(tqBitsF(0xB95E8083u))), vMulF32x4(z, p));
    r = vSubF32x4(r, vMulF32x4(z, vDupF32x4(0.5f)));
    VF32x4 l = vAddF32x4(vMulF32x4(e, vDupF32x4(0.693359375f)), vAddF32x4(u, r));
    // Lanes whose mask is clear take an all-ones pattern, which is a NaN; so b = 0 yields NaN and
    // not minus infinity.
    return vSelF32x4(bad, l, vAsF32x4(vDupS32x4(-1)));
}
