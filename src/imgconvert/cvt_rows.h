// Row helpers of the layout converters: vector bodies over the portable layer
// and scalar tails; with Vec false only the tail runs (the scalar twins).
#pragma once

#include "pln_types.h"
#include "simd.h"
#include "vzbase.h"

namespace cvtrows {

using namespace pln;

// n bytes.
template <bool Vec> inline void copyBytes(const u8* s, u8* d, i32 n) {
    if (Vec) {
        // The block copy moves more than a vector a step.
        if (n > 0) VzMemCpy(d, s, n);
        return;
    }
    for (i32 x = 0; x < n; ++x) d[x] = s[x];
}

// n samples of sa and sb (each `ss` bytes apart: 1 for half-width planes, 2
// for the even bytes of full-width planes) into pairs (a, b) at d.
template <bool Vec, int SS> inline void planesToPairs(const u8* sa, const u8* sb, u8* d, i32 n) {
    i32 i = 0;
    if (Vec) {
        for (; i + 16 <= n; i += 16) {
            V8x16x2 m;
            if (SS == 1) {
                m.val[0] = vLoad8x16(sa + i);
                m.val[1] = vLoad8x16(sb + i);
            } else {
                m.val[0] = vLoad2x8x16(sa + 2 * i).val[0];
                m.val[1] = vLoad2x8x16(sb + 2 * i).val[0];
            }
            vStore2x8x16(d + 2 * i, m);
        }
    }
    for (; i < n; ++i) {
        d[2 * i] = sa[SS * i];
        d[2 * i + 1] = sb[SS * i];
    }
}

// n samples of sa and sb (`ss` bytes apart) into two planes.
template <bool Vec, int SS>
inline void planesToPlanes(const u8* sa, const u8* sb, u8* da, u8* db, i32 n) {
    i32 i = 0;
    if (Vec) {
        for (; i + 16 <= n; i += 16) {
            if (SS == 1) {
                vStore8x16(da + i, vLoad8x16(sa + i));
                vStore8x16(db + i, vLoad8x16(sb + i));
            } else {
                vStore8x16(da + i, vLoad2x8x16(sa + 2 * i).val[0]);
                vStore8x16(db + i, vLoad2x8x16(sb + 2 * i).val[0]);
            }
        }
    }
    for (; i < n; ++i) {
        da[i] = sa[SS * i];
        db[i] = sb[SS * i];
    }
}

// n pairs into two planes: first bytes to d0, second bytes to d1.
template <bool Vec> inline void pairsToPlanes(const u8* s, u8* d0, u8* d1, i32 n) {
    i32 i = 0;
    if (Vec) {
        for (; i + 16 <= n; i += 16) {
            const V8x16x2 m = vLoad2x8x16(s + 2 * i);
            vStore8x16(d0 + i, m.val[0]);
            vStore8x16(d1 + i, m.val[1]);
        }
    }
    for (; i < n; ++i) {
        d0[i] = s[2 * i];
        d1[i] = s[2 * i + 1];
    }
}

// n pairs, each with its two bytes exchanged (or copied when !Swap).
template <bool Vec, bool Swap> inline void pairsToPairs(const u8* s, u8* d, i32 n) {
    i32 i = 0;
    if (Vec) {
        for (; i + 8 <= n; i += 8) {
            const V8x16 a = vLoad8x16(s + 2 * i);
            vStore8x16(d + 2 * i, Swap ? vSwapBytes8x16(a) : a);
        }
    }
    for (; i < n; ++i) {
        const u8 a = s[2 * i], b = s[2 * i + 1];
        d[2 * i] = Swap ? b : a;
        d[2 * i + 1] = Swap ? a : b;
    }
}

// Chroma source of a packed row: U and V samples `ss` bytes apart, or a row
// of pairs (PairsUV: U first; PairsVU: V first).
enum PackSrc { PS_PLANES1, PS_PLANES2, PS_PAIRS_UV, PS_PAIRS_VU };

// `groups` Y0 U Y1 V groups from a luma row and a chroma source; for pairs
// the source is `su` alone.
template <bool Vec, PackSrc P>
inline void packRow(const u8* y, const u8* su, const u8* sv, u8* d, i32 groups) {
    i32 i = 0;
    if (Vec && P != PS_PLANES2) {
        // Y0 U Y1 V is the luma bytes zipped with the chroma pairs.
        for (; i + 16 <= groups; i += 16) {
            V8x16 c[2];
            for (int k = 0; k < 2; ++k) {
                if (P == PS_PLANES1) {
                    const V8x8 u = vLoad8x8(su + i + 8 * k), v = vLoad8x8(sv + i + 8 * k);
                    c[k] = vZip8x16(vCombine8x8(u, u), vCombine8x8(v, v)).val[0];
                } else {
                    c[k] = vLoad8x16(su + 2 * i + 16 * k);
                    if (P == PS_PAIRS_VU) c[k] = vSwapBytes8x16(c[k]);
                }
                const V8x16x2 z = vZip8x16(vLoad8x16(y + 2 * i + 16 * k), c[k]);
                vStore8x16(d + 4 * i + 32 * k, z.val[0]);
                vStore8x16(d + 4 * i + 32 * k + 16, z.val[1]);
            }
        }
    }
    if (Vec) {
        for (; i + 16 <= groups; i += 16) {
            const V8x16x2 yy = vLoad2x8x16(y + 2 * i);
            V8x16 u, v;
            if (P == PS_PLANES1) {
                u = vLoad8x16(su + i);
                v = vLoad8x16(sv + i);
            } else if (P == PS_PLANES2) {
                u = vLoad2x8x16(su + 2 * i).val[0];
                v = vLoad2x8x16(sv + 2 * i).val[0];
            } else {
                const V8x16x2 c = vLoad2x8x16(su + 2 * i);
                u = P == PS_PAIRS_UV ? c.val[0] : c.val[1];
                v = P == PS_PAIRS_UV ? c.val[1] : c.val[0];
            }
            V8x16x4 t;
            t.val[0] = yy.val[0];
            t.val[1] = u;
            t.val[2] = yy.val[1];
            t.val[3] = v;
            vStore4x8x16(d + 4 * i, t);
        }
    }
    for (; i < groups; ++i) {
        u8 u, v;
        if (P == PS_PLANES1 || P == PS_PLANES2) {
            const int k = P == PS_PLANES1 ? i : 2 * i;
            u = su[k];
            v = sv[k];
        } else {
            u = su[2 * i + (P == PS_PAIRS_UV ? 0 : 1)];
            v = su[2 * i + (P == PS_PAIRS_UV ? 1 : 0)];
        }
        d[4 * i] = y[2 * i];
        d[4 * i + 1] = u;
        d[4 * i + 2] = y[2 * i + 1];
        d[4 * i + 3] = v;
    }
}

// `groups` Y0 U Y1 V groups to a luma row and, unless du is null, U and V:
// into two planes, or (Pairs) into pairs U, V at du.
template <bool Vec, bool Pairs>
inline void unpackRow(const u8* s, u8* y, u8* du, u8* dv, i32 groups) {
    i32 i = 0;
    if (Vec) {
        for (; i + 16 <= groups; i += 16) {
            const V8x16x4 t = vLoad4x8x16(s + 4 * i);
            V8x16x2 yy;
            yy.val[0] = t.val[0];
            yy.val[1] = t.val[2];
            vStore2x8x16(y + 2 * i, yy);
            if (!du) continue;
            if (Pairs) {
                V8x16x2 c;
                c.val[0] = t.val[1];
                c.val[1] = t.val[3];
                vStore2x8x16(du + 2 * i, c);
            } else {
                vStore8x16(du + i, t.val[1]);
                vStore8x16(dv + i, t.val[3]);
            }
        }
    }
    for (; i < groups; ++i) {
        y[2 * i] = s[4 * i];
        y[2 * i + 1] = s[4 * i + 2];
        if (!du) continue;
        if (Pairs) {
            du[2 * i] = s[4 * i + 1];
            du[2 * i + 1] = s[4 * i + 3];
        } else {
            du[i] = s[4 * i + 1];
            dv[i] = s[4 * i + 3];
        }
    }
}

}  // namespace cvtrows
