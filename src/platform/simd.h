// Portable 16-byte vector layer for the pixel kernels: AArch64 Advanced SIMD
// intrinsics on Arm, SSE2 and SSSE3 on x86-64. Every operation gives the same
// lanes on both, including roundings, saturation and shifts of negatives.
//
// Types are named by lane width and count: V8x16 is sixteen u8 lanes, VS16x8
// eight i16 lanes; V8x8 is a half vector of eight u8 lanes. Functions end in
// the lane shape they work on (vAdd16x8, vQAddS16x8). Shift counts are
// template arguments and must be constants in 1..lane bits - 1 (0 allowed for
// the plain shifts). Loads and stores need no alignment.
//
// Sections, in order: types, load/store, duplicate and reinterpret, halves and
// widening, narrowing, add/subtract, multiply, shifts, min/max, byte moves,
// float. Keep additions in their section.
#pragma once

#include "pln_types.h"

#include <cmath>

#if defined(__aarch64__) || defined(__ARM_NEON)
#define PLN_SIMD_NEON 1
#include <arm_neon.h>
#elif defined(__SSE2__)
#define PLN_SIMD_SSE 1
#include <emmintrin.h>
#include <tmmintrin.h>
#else
#error "simd.h needs AArch64 Advanced SIMD or x86-64 SSE2/SSSE3"
#endif

namespace pln {

// ---------------------------------------------------------------- types

#if PLN_SIMD_NEON
typedef uint8x16_t V8x16;
typedef uint8x8_t V8x8;
typedef uint16x8_t V16x8;
typedef int16x8_t VS16x8;
typedef uint32x4_t V32x4;
typedef int32x4_t VS32x4;
typedef float32x4_t VF32x4;
typedef uint8x16x2_t V8x16x2;
typedef uint8x8x2_t V8x8x2;
typedef uint16x8x2_t V16x8x2;
#else
// Distinct wrappers so that lane shapes do not mix by accident. V8x8 uses the
// low 8 bytes; its high bytes are unspecified.
struct V8x16 {
    __m128i v;
};
struct V8x8 {
    __m128i v;
};
struct V16x8 {
    __m128i v;
};
struct VS16x8 {
    __m128i v;
};
struct V32x4 {
    __m128i v;
};
struct VS32x4 {
    __m128i v;
};
struct VF32x4 {
    __m128 v;
};
struct V8x16x2 {
    V8x16 val[2];
};
struct V8x8x2 {
    V8x8 val[2];
};
struct V16x8x2 {
    V16x8 val[2];
};
#endif

// ---------------------------------------------------------------- load/store

#if PLN_SIMD_NEON
inline V8x16 vLoad8x16(const u8* p) { return vld1q_u8(p); }
inline void vStore8x16(u8* p, V8x16 a) { vst1q_u8(p, a); }
inline V8x8 vLoad8x8(const u8* p) { return vld1_u8(p); }
inline void vStore8x8(u8* p, V8x8 a) { vst1_u8(p, a); }
inline V16x8 vLoad16x8(const u16* p) { return vld1q_u16(p); }
inline void vStore16x8(u16* p, V16x8 a) { vst1q_u16(p, a); }
inline VS16x8 vLoadS16x8(const i16* p) { return vld1q_s16(p); }
inline void vStoreS16x8(i16* p, VS16x8 a) { vst1q_s16(p, a); }
inline V32x4 vLoad32x4(const u32* p) { return vld1q_u32(p); }
inline void vStore32x4(u32* p, V32x4 a) { vst1q_u32(p, a); }
inline VS32x4 vLoadS32x4(const i32* p) { return vld1q_s32(p); }
inline void vStoreS32x4(i32* p, VS32x4 a) { vst1q_s32(p, a); }
// 32 bytes: val[0] gets the even bytes, val[1] the odd bytes.
inline V8x16x2 vLoad2x8x16(const u8* p) { return vld2q_u8(p); }
// 32 bytes: a.val[0][i] to byte 2i, a.val[1][i] to byte 2i + 1.
inline void vStore2x8x16(u8* p, V8x16x2 a) { vst2q_u8(p, a); }
// 16 bytes: val[0] gets the even bytes, val[1] the odd bytes.
inline V8x8x2 vLoad2x8x8(const u8* p) { return vld2_u8(p); }
inline void vStore2x8x8(u8* p, V8x8x2 a) { vst2_u8(p, a); }
// 16 u16: val[0] gets the even lanes, val[1] the odd lanes.
inline V16x8x2 vLoad2x16x8(const u16* p) { return vld2q_u16(p); }
inline void vStore2x16x8(u16* p, V16x8x2 a) { vst2q_u16(p, a); }
#else
inline V8x16 vLoad8x16(const u8* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
}
inline void vStore8x16(u8* p, V8x16 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
inline V8x8 vLoad8x8(const u8* p) { return {_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))}; }
inline void vStore8x8(u8* p, V8x8 a) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), a.v); }
inline V16x8 vLoad16x8(const u16* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
}
inline void vStore16x8(u16* p, V16x8 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
inline VS16x8 vLoadS16x8(const i16* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
}
inline void vStoreS16x8(i16* p, VS16x8 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
inline V32x4 vLoad32x4(const u32* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
}
inline void vStore32x4(u32* p, V32x4 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
inline VS32x4 vLoadS32x4(const i32* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
}
inline void vStoreS32x4(i32* p, VS32x4 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }

inline V8x16x2 vLoad2x8x16(const u8* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i lo = _mm_set1_epi16(0x00FF);
    V8x16x2 r;
    r.val[0].v = _mm_packus_epi16(_mm_and_si128(a, lo), _mm_and_si128(b, lo));
    r.val[1].v = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    return r;
}
inline void vStore2x8x16(u8* p, V8x16x2 a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(a.val[0].v, a.val[1].v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi8(a.val[0].v, a.val[1].v));
}
inline V8x8x2 vLoad2x8x8(const u8* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i both = _mm_packus_epi16(_mm_and_si128(a, _mm_set1_epi16(0x00FF)),
                                          _mm_srli_epi16(a, 8));
    V8x8x2 r;
    r.val[0].v = both;
    r.val[1].v = _mm_unpackhi_epi64(both, both);
    return r;
}
inline void vStore2x8x8(u8* p, V8x8x2 a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(a.val[0].v, a.val[1].v));
}
inline V16x8x2 vLoad2x16x8(const u16* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    // Sign-extend the 16-bit halves so that the signed pack keeps their bits.
    const __m128i ae = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    const __m128i be = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    V16x8x2 r;
    r.val[0].v = _mm_packs_epi32(ae, be);
    r.val[1].v = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
    return r;
}
inline void vStore2x16x8(u16* p, V16x8x2 a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(a.val[0].v, a.val[1].v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_unpackhi_epi16(a.val[0].v, a.val[1].v));
}
#endif

// ---------------------------------------------------------------- duplicate and reinterpret

#if PLN_SIMD_NEON
inline V8x16 vDup8x16(u8 x) { return vdupq_n_u8(x); }
inline V8x8 vDup8x8(u8 x) { return vdup_n_u8(x); }
inline V16x8 vDup16x8(u16 x) { return vdupq_n_u16(x); }
inline VS16x8 vDupS16x8(i16 x) { return vdupq_n_s16(x); }
inline V32x4 vDup32x4(u32 x) { return vdupq_n_u32(x); }
inline VS32x4 vDupS32x4(i32 x) { return vdupq_n_s32(x); }

inline VS16x8 vAsS16x8(V16x8 a) { return vreinterpretq_s16_u16(a); }
inline VS16x8 vAsS16x8(V8x16 a) { return vreinterpretq_s16_u8(a); }
inline V16x8 vAs16x8(VS16x8 a) { return vreinterpretq_u16_s16(a); }
inline V16x8 vAs16x8(V8x16 a) { return vreinterpretq_u16_u8(a); }
inline V16x8 vAs16x8(V32x4 a) { return vreinterpretq_u16_u32(a); }
inline V8x16 vAs8x16(V16x8 a) { return vreinterpretq_u8_u16(a); }
inline V8x16 vAs8x16(VS16x8 a) { return vreinterpretq_u8_s16(a); }
inline V8x16 vAs8x16(V32x4 a) { return vreinterpretq_u8_u32(a); }
inline V32x4 vAs32x4(V8x16 a) { return vreinterpretq_u32_u8(a); }
inline V32x4 vAs32x4(V16x8 a) { return vreinterpretq_u32_u16(a); }
inline V32x4 vAs32x4(VS32x4 a) { return vreinterpretq_u32_s32(a); }
inline VS32x4 vAsS32x4(V32x4 a) { return vreinterpretq_s32_u32(a); }
#else
inline V8x16 vDup8x16(u8 x) { return {_mm_set1_epi8(static_cast<char>(x))}; }
inline V8x8 vDup8x8(u8 x) { return {_mm_set1_epi8(static_cast<char>(x))}; }
inline V16x8 vDup16x8(u16 x) { return {_mm_set1_epi16(static_cast<short>(x))}; }
inline VS16x8 vDupS16x8(i16 x) { return {_mm_set1_epi16(x)}; }
inline V32x4 vDup32x4(u32 x) { return {_mm_set1_epi32(static_cast<int>(x))}; }
inline VS32x4 vDupS32x4(i32 x) { return {_mm_set1_epi32(x)}; }

inline VS16x8 vAsS16x8(V16x8 a) { return {a.v}; }
inline VS16x8 vAsS16x8(V8x16 a) { return {a.v}; }
inline V16x8 vAs16x8(VS16x8 a) { return {a.v}; }
inline V16x8 vAs16x8(V8x16 a) { return {a.v}; }
inline V16x8 vAs16x8(V32x4 a) { return {a.v}; }
inline V8x16 vAs8x16(V16x8 a) { return {a.v}; }
inline V8x16 vAs8x16(VS16x8 a) { return {a.v}; }
inline V8x16 vAs8x16(V32x4 a) { return {a.v}; }
inline V32x4 vAs32x4(V8x16 a) { return {a.v}; }
inline V32x4 vAs32x4(V16x8 a) { return {a.v}; }
inline V32x4 vAs32x4(VS32x4 a) { return {a.v}; }
inline VS32x4 vAsS32x4(V32x4 a) { return {a.v}; }
#endif

// ---------------------------------------------------------------- halves and widening

#if PLN_SIMD_NEON
inline V8x8 vLow8x16(V8x16 a) { return vget_low_u8(a); }
inline V8x8 vHigh8x16(V8x16 a) { return vget_high_u8(a); }
inline V8x16 vCombine8x8(V8x8 lo, V8x8 hi) { return vcombine_u8(lo, hi); }
inline V16x8 vWiden8x8(V8x8 a) { return vmovl_u8(a); }
inline V16x8 vWidenLow8x16(V8x16 a) { return vmovl_u8(vget_low_u8(a)); }
inline V16x8 vWidenHigh8x16(V8x16 a) { return vmovl_high_u8(a); }
inline V32x4 vWidenLow16x8(V16x8 a) { return vmovl_u16(vget_low_u16(a)); }
inline V32x4 vWidenHigh16x8(V16x8 a) { return vmovl_high_u16(a); }
inline VS32x4 vWidenLowS16x8(VS16x8 a) { return vmovl_s16(vget_low_s16(a)); }
inline VS32x4 vWidenHighS16x8(VS16x8 a) { return vmovl_high_s16(a); }
#else
inline V8x8 vLow8x16(V8x16 a) { return {a.v}; }
inline V8x8 vHigh8x16(V8x16 a) { return {_mm_unpackhi_epi64(a.v, a.v)}; }
inline V8x16 vCombine8x8(V8x8 lo, V8x8 hi) { return {_mm_unpacklo_epi64(lo.v, hi.v)}; }
inline V16x8 vWiden8x8(V8x8 a) { return {_mm_unpacklo_epi8(a.v, _mm_setzero_si128())}; }
inline V16x8 vWidenLow8x16(V8x16 a) { return {_mm_unpacklo_epi8(a.v, _mm_setzero_si128())}; }
inline V16x8 vWidenHigh8x16(V8x16 a) { return {_mm_unpackhi_epi8(a.v, _mm_setzero_si128())}; }
inline V32x4 vWidenLow16x8(V16x8 a) { return {_mm_unpacklo_epi16(a.v, _mm_setzero_si128())}; }
inline V32x4 vWidenHigh16x8(V16x8 a) { return {_mm_unpackhi_epi16(a.v, _mm_setzero_si128())}; }
inline VS32x4 vWidenLowS16x8(VS16x8 a) {
    return {_mm_srai_epi32(_mm_unpacklo_epi16(a.v, a.v), 16)};
}
inline VS32x4 vWidenHighS16x8(VS16x8 a) {
    return {_mm_srai_epi32(_mm_unpackhi_epi16(a.v, a.v), 16)};
}
#endif

// ---------------------------------------------------------------- narrowing

// Plain narrows keep the low bits; Q narrows saturate. "US" narrows take
// signed lanes to unsigned results (negatives give 0). Pair forms put a's
// lanes first.
#if PLN_SIMD_NEON
inline V8x8 vNarrow16x8(V16x8 a) { return vmovn_u16(a); }
inline V8x8 vQNarrow16x8(V16x8 a) { return vqmovn_u16(a); }
inline V8x8 vQNarrowUS16x8(VS16x8 a) { return vqmovun_s16(a); }
inline V8x16 vNarrowPair16x8(V16x8 a, V16x8 b) { return vmovn_high_u16(vmovn_u16(a), b); }
inline V8x16 vQNarrowPair16x8(V16x8 a, V16x8 b) { return vqmovn_high_u16(vqmovn_u16(a), b); }
inline V8x16 vQNarrowPairUS16x8(VS16x8 a, VS16x8 b) { return vqmovun_high_s16(vqmovun_s16(a), b); }
inline V16x8 vNarrowPair32x4(V32x4 a, V32x4 b) { return vmovn_high_u32(vmovn_u32(a), b); }
inline VS16x8 vQNarrowPairS32x4(VS32x4 a, VS32x4 b) { return vqmovn_high_s32(vqmovn_s32(a), b); }
#else
namespace simd_detail {
// u16 lanes clamped to 0..255 (min against 255 without SSE4.1).
inline __m128i clampU16To255(__m128i a) {
    return _mm_sub_epi16(a, _mm_subs_epu16(a, _mm_set1_epi16(255)));
}
// Low 16 bits of each u32 lane, sign-extended, so a signed pack keeps them.
inline __m128i low16Extended(__m128i a) { return _mm_srai_epi32(_mm_slli_epi32(a, 16), 16); }
}  // namespace simd_detail
inline V8x8 vNarrow16x8(V16x8 a) {
    return {_mm_packus_epi16(_mm_and_si128(a.v, _mm_set1_epi16(0x00FF)), _mm_setzero_si128())};
}
inline V8x8 vQNarrow16x8(V16x8 a) {
    return {_mm_packus_epi16(simd_detail::clampU16To255(a.v), _mm_setzero_si128())};
}
inline V8x8 vQNarrowUS16x8(VS16x8 a) { return {_mm_packus_epi16(a.v, _mm_setzero_si128())}; }
inline V8x16 vNarrowPair16x8(V16x8 a, V16x8 b) {
    const __m128i m = _mm_set1_epi16(0x00FF);
    return {_mm_packus_epi16(_mm_and_si128(a.v, m), _mm_and_si128(b.v, m))};
}
inline V8x16 vQNarrowPair16x8(V16x8 a, V16x8 b) {
    return {_mm_packus_epi16(simd_detail::clampU16To255(a.v), simd_detail::clampU16To255(b.v))};
}
inline V8x16 vQNarrowPairUS16x8(VS16x8 a, VS16x8 b) { return {_mm_packus_epi16(a.v, b.v)}; }
inline V16x8 vNarrowPair32x4(V32x4 a, V32x4 b) {
    return {_mm_packs_epi32(simd_detail::low16Extended(a.v), simd_detail::low16Extended(b.v))};
}
inline VS16x8 vQNarrowPairS32x4(VS32x4 a, VS32x4 b) { return {_mm_packs_epi32(a.v, b.v)}; }
#endif

// ---------------------------------------------------------------- add/subtract

// Q forms saturate. Half adds: (a + b) >> 1 without overflow; rounding half
// adds: (a + b + 1) >> 1.
#if PLN_SIMD_NEON
inline V8x16 vAdd8x16(V8x16 a, V8x16 b) { return vaddq_u8(a, b); }
inline V16x8 vAdd16x8(V16x8 a, V16x8 b) { return vaddq_u16(a, b); }
inline VS16x8 vAddS16x8(VS16x8 a, VS16x8 b) { return vaddq_s16(a, b); }
inline V32x4 vAdd32x4(V32x4 a, V32x4 b) { return vaddq_u32(a, b); }
inline VS32x4 vAddS32x4(VS32x4 a, VS32x4 b) { return vaddq_s32(a, b); }
inline V8x16 vSub8x16(V8x16 a, V8x16 b) { return vsubq_u8(a, b); }
inline V16x8 vSub16x8(V16x8 a, V16x8 b) { return vsubq_u16(a, b); }
inline VS16x8 vSubS16x8(VS16x8 a, VS16x8 b) { return vsubq_s16(a, b); }
inline V32x4 vSub32x4(V32x4 a, V32x4 b) { return vsubq_u32(a, b); }
inline VS32x4 vSubS32x4(VS32x4 a, VS32x4 b) { return vsubq_s32(a, b); }
inline V8x16 vQAdd8x16(V8x16 a, V8x16 b) { return vqaddq_u8(a, b); }
inline V16x8 vQAdd16x8(V16x8 a, V16x8 b) { return vqaddq_u16(a, b); }
inline VS16x8 vQAddS16x8(VS16x8 a, VS16x8 b) { return vqaddq_s16(a, b); }
inline V8x16 vQSub8x16(V8x16 a, V8x16 b) { return vqsubq_u8(a, b); }
inline V16x8 vQSub16x8(V16x8 a, V16x8 b) { return vqsubq_u16(a, b); }
inline VS16x8 vQSubS16x8(VS16x8 a, VS16x8 b) { return vqsubq_s16(a, b); }
inline V8x16 vHalfAdd8x16(V8x16 a, V8x16 b) { return vhaddq_u8(a, b); }
inline V8x16 vRHalfAdd8x16(V8x16 a, V8x16 b) { return vrhaddq_u8(a, b); }
inline V16x8 vHalfAdd16x8(V16x8 a, V16x8 b) { return vhaddq_u16(a, b); }
inline V16x8 vRHalfAdd16x8(V16x8 a, V16x8 b) { return vrhaddq_u16(a, b); }
// Sums of adjacent byte pairs: lane i = a[2i] + a[2i + 1].
inline V16x8 vPairAdd8x16(V8x16 a) { return vpaddlq_u8(a); }
#else
inline V8x16 vAdd8x16(V8x16 a, V8x16 b) { return {_mm_add_epi8(a.v, b.v)}; }
inline V16x8 vAdd16x8(V16x8 a, V16x8 b) { return {_mm_add_epi16(a.v, b.v)}; }
inline VS16x8 vAddS16x8(VS16x8 a, VS16x8 b) { return {_mm_add_epi16(a.v, b.v)}; }
inline V32x4 vAdd32x4(V32x4 a, V32x4 b) { return {_mm_add_epi32(a.v, b.v)}; }
inline VS32x4 vAddS32x4(VS32x4 a, VS32x4 b) { return {_mm_add_epi32(a.v, b.v)}; }
inline V8x16 vSub8x16(V8x16 a, V8x16 b) { return {_mm_sub_epi8(a.v, b.v)}; }
inline V16x8 vSub16x8(V16x8 a, V16x8 b) { return {_mm_sub_epi16(a.v, b.v)}; }
inline VS16x8 vSubS16x8(VS16x8 a, VS16x8 b) { return {_mm_sub_epi16(a.v, b.v)}; }
inline V32x4 vSub32x4(V32x4 a, V32x4 b) { return {_mm_sub_epi32(a.v, b.v)}; }
inline VS32x4 vSubS32x4(VS32x4 a, VS32x4 b) { return {_mm_sub_epi32(a.v, b.v)}; }
inline V8x16 vQAdd8x16(V8x16 a, V8x16 b) { return {_mm_adds_epu8(a.v, b.v)}; }
inline V16x8 vQAdd16x8(V16x8 a, V16x8 b) { return {_mm_adds_epu16(a.v, b.v)}; }
inline VS16x8 vQAddS16x8(VS16x8 a, VS16x8 b) { return {_mm_adds_epi16(a.v, b.v)}; }
inline V8x16 vQSub8x16(V8x16 a, V8x16 b) { return {_mm_subs_epu8(a.v, b.v)}; }
inline V16x8 vQSub16x8(V16x8 a, V16x8 b) { return {_mm_subs_epu16(a.v, b.v)}; }
inline VS16x8 vQSubS16x8(VS16x8 a, VS16x8 b) { return {_mm_subs_epi16(a.v, b.v)}; }
inline V8x16 vRHalfAdd8x16(V8x16 a, V8x16 b) { return {_mm_avg_epu8(a.v, b.v)}; }
inline V8x16 vHalfAdd8x16(V8x16 a, V8x16 b) {
    // The rounding average minus the carried-in half.
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a.v, b.v), _mm_set1_epi8(1));
    return {_mm_sub_epi8(_mm_avg_epu8(a.v, b.v), odd)};
}
inline V16x8 vRHalfAdd16x8(V16x8 a, V16x8 b) { return {_mm_avg_epu16(a.v, b.v)}; }
inline V16x8 vHalfAdd16x8(V16x8 a, V16x8 b) {
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a.v, b.v), _mm_set1_epi16(1));
    return {_mm_sub_epi16(_mm_avg_epu16(a.v, b.v), odd)};
}
inline V16x8 vPairAdd8x16(V8x16 a) {
    // Unsigned bytes times signed ones, adjacent products added: at most 510.
    return {_mm_maddubs_epi16(a.v, _mm_set1_epi8(1))};
}
#endif

// ---------------------------------------------------------------- multiply

// Plain multiplies keep the low half of each product. Mull forms widen:
// 8-bit lanes to 16-bit products, 16-bit lanes to 32-bit products.
// vMulHighS16x8: the high half, (a * b) >> 16 rounded toward minus infinity.
// vDotPairS16x8: lane i = a[2i] b[2i] + a[2i + 1] b[2i + 1] (wraps only when
// all four inputs are -32768).
#if PLN_SIMD_NEON
inline V16x8 vMul16x8(V16x8 a, V16x8 b) { return vmulq_u16(a, b); }
inline VS16x8 vMulS16x8(VS16x8 a, VS16x8 b) { return vmulq_s16(a, b); }
inline V32x4 vMul32x4(V32x4 a, V32x4 b) { return vmulq_u32(a, b); }
inline VS32x4 vMulS32x4(VS32x4 a, VS32x4 b) { return vmulq_s32(a, b); }
inline V16x8 vMla16x8(V16x8 acc, V16x8 a, V16x8 b) { return vmlaq_u16(acc, a, b); }
inline VS16x8 vMlaS16x8(VS16x8 acc, VS16x8 a, VS16x8 b) { return vmlaq_s16(acc, a, b); }
inline V16x8 vMull8x8(V8x8 a, V8x8 b) { return vmull_u8(a, b); }
inline V16x8 vMlal8x8(V16x8 acc, V8x8 a, V8x8 b) { return vmlal_u8(acc, a, b); }
inline V32x4 vMullLow16x8(V16x8 a, V16x8 b) { return vmull_u16(vget_low_u16(a), vget_low_u16(b)); }
inline V32x4 vMullHigh16x8(V16x8 a, V16x8 b) { return vmull_high_u16(a, b); }
inline VS32x4 vMullLowS16x8(VS16x8 a, VS16x8 b) {
    return vmull_s16(vget_low_s16(a), vget_low_s16(b));
}
inline VS32x4 vMullHighS16x8(VS16x8 a, VS16x8 b) { return vmull_high_s16(a, b); }
inline VS32x4 vDotPairS16x8(VS16x8 a, VS16x8 b) {
    return vpaddq_s32(vmull_s16(vget_low_s16(a), vget_low_s16(b)), vmull_high_s16(a, b));
}
inline VS16x8 vMulHighS16x8(VS16x8 a, VS16x8 b) {
    return vuzp2q_s16(vreinterpretq_s16_s32(vmull_s16(vget_low_s16(a), vget_low_s16(b))),
                      vreinterpretq_s16_s32(vmull_high_s16(a, b)));
}
#else
namespace simd_detail {
// Low 32 bits of the four lane products (pmulld without SSE4.1).
inline __m128i mulLo32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
}  // namespace simd_detail
inline V16x8 vMul16x8(V16x8 a, V16x8 b) { return {_mm_mullo_epi16(a.v, b.v)}; }
inline VS16x8 vMulS16x8(VS16x8 a, VS16x8 b) { return {_mm_mullo_epi16(a.v, b.v)}; }
inline V32x4 vMul32x4(V32x4 a, V32x4 b) { return {simd_detail::mulLo32(a.v, b.v)}; }
inline VS32x4 vMulS32x4(VS32x4 a, VS32x4 b) { return {simd_detail::mulLo32(a.v, b.v)}; }
inline V16x8 vMla16x8(V16x8 acc, V16x8 a, V16x8 b) {
    return {_mm_add_epi16(acc.v, _mm_mullo_epi16(a.v, b.v))};
}
inline VS16x8 vMlaS16x8(VS16x8 acc, VS16x8 a, VS16x8 b) {
    return {_mm_add_epi16(acc.v, _mm_mullo_epi16(a.v, b.v))};
}
inline V16x8 vMull8x8(V8x8 a, V8x8 b) {
    const __m128i z = _mm_setzero_si128();
    return {_mm_mullo_epi16(_mm_unpacklo_epi8(a.v, z), _mm_unpacklo_epi8(b.v, z))};
}
inline V16x8 vMlal8x8(V16x8 acc, V8x8 a, V8x8 b) {
    return {_mm_add_epi16(acc.v, vMull8x8(a, b).v)};
}
inline V32x4 vMullLow16x8(V16x8 a, V16x8 b) {
    return {_mm_unpacklo_epi16(_mm_mullo_epi16(a.v, b.v), _mm_mulhi_epu16(a.v, b.v))};
}
inline V32x4 vMullHigh16x8(V16x8 a, V16x8 b) {
    return {_mm_unpackhi_epi16(_mm_mullo_epi16(a.v, b.v), _mm_mulhi_epu16(a.v, b.v))};
}
inline VS32x4 vMullLowS16x8(VS16x8 a, VS16x8 b) {
    return {_mm_unpacklo_epi16(_mm_mullo_epi16(a.v, b.v), _mm_mulhi_epi16(a.v, b.v))};
}
inline VS32x4 vMullHighS16x8(VS16x8 a, VS16x8 b) {
    return {_mm_unpackhi_epi16(_mm_mullo_epi16(a.v, b.v), _mm_mulhi_epi16(a.v, b.v))};
}
inline VS32x4 vDotPairS16x8(VS16x8 a, VS16x8 b) { return {_mm_madd_epi16(a.v, b.v)}; }
inline VS16x8 vMulHighS16x8(VS16x8 a, VS16x8 b) { return {_mm_mulhi_epi16(a.v, b.v)}; }
#endif

// ---------------------------------------------------------------- shifts

// Shr on unsigned lanes is logical, on signed lanes arithmetic (toward minus
// infinity). Rshr adds 1 << (N - 1) first, computed without overflow.
// RshrNarrow rounds, shifts and keeps the low bits; QRshrNarrowUS rounds,
// shifts and saturates signed lanes into 0..255.
#if PLN_SIMD_NEON
template <int N> inline V16x8 vShl16x8(V16x8 a) { return vshlq_n_u16(a, N); }
template <int N> inline VS16x8 vShlS16x8(VS16x8 a) { return vshlq_n_s16(a, N); }
template <int N> inline V32x4 vShl32x4(V32x4 a) { return vshlq_n_u32(a, N); }
template <int N> inline VS32x4 vShlS32x4(VS32x4 a) { return vshlq_n_s32(a, N); }
template <int N> inline V16x8 vShr16x8(V16x8 a) { return vshrq_n_u16(a, N); }
template <int N> inline VS16x8 vShrS16x8(VS16x8 a) { return vshrq_n_s16(a, N); }
template <int N> inline V32x4 vShr32x4(V32x4 a) { return vshrq_n_u32(a, N); }
template <int N> inline VS32x4 vShrS32x4(VS32x4 a) { return vshrq_n_s32(a, N); }
template <int N> inline V16x8 vRshr16x8(V16x8 a) { return vrshrq_n_u16(a, N); }
template <int N> inline VS16x8 vRshrS16x8(VS16x8 a) { return vrshrq_n_s16(a, N); }
template <int N> inline V32x4 vRshr32x4(V32x4 a) { return vrshrq_n_u32(a, N); }
template <int N> inline VS32x4 vRshrS32x4(VS32x4 a) { return vrshrq_n_s32(a, N); }
template <int N> inline V8x8 vShrNarrow16x8(V16x8 a) { return vshrn_n_u16(a, N); }
template <int N> inline V8x8 vRshrNarrow16x8(V16x8 a) { return vrshrn_n_u16(a, N); }
template <int N> inline V8x8 vQRshrNarrowUS16x8(VS16x8 a) { return vqrshrun_n_s16(a, N); }
template <int N> inline V8x16 vRshrNarrowPair16x8(V16x8 a, V16x8 b) {
    return vrshrn_high_n_u16(vrshrn_n_u16(a, N), b, N);
}
template <int N> inline V8x16 vQRshrNarrowPairUS16x8(VS16x8 a, VS16x8 b) {
    return vqrshrun_high_n_s16(vqrshrun_n_s16(a, N), b, N);
}
template <int N> inline V16x8 vRshrNarrowPair32x4(V32x4 a, V32x4 b) {
    return vrshrn_high_n_u32(vrshrn_n_u32(a, N), b, N);
}
template <int N> inline VS16x8 vRshrNarrowPairS32x4(VS32x4 a, VS32x4 b) {
    return vrshrn_high_n_s32(vrshrn_n_s32(a, N), b, N);
}
#else
template <int N> inline V16x8 vShl16x8(V16x8 a) { return {_mm_slli_epi16(a.v, N)}; }
template <int N> inline VS16x8 vShlS16x8(VS16x8 a) { return {_mm_slli_epi16(a.v, N)}; }
template <int N> inline V32x4 vShl32x4(V32x4 a) { return {_mm_slli_epi32(a.v, N)}; }
template <int N> inline VS32x4 vShlS32x4(VS32x4 a) { return {_mm_slli_epi32(a.v, N)}; }
template <int N> inline V16x8 vShr16x8(V16x8 a) { return {_mm_srli_epi16(a.v, N)}; }
template <int N> inline VS16x8 vShrS16x8(VS16x8 a) { return {_mm_srai_epi16(a.v, N)}; }
template <int N> inline V32x4 vShr32x4(V32x4 a) { return {_mm_srli_epi32(a.v, N)}; }
template <int N> inline VS32x4 vShrS32x4(VS32x4 a) { return {_mm_srai_epi32(a.v, N)}; }
// (a >> N) + bit N - 1 of a: the rounded shift with no intermediate overflow.
template <int N> inline V16x8 vRshr16x8(V16x8 a) {
    static_assert(N >= 1 && N <= 16, "shift count");
    const __m128i bit = _mm_and_si128(_mm_srli_epi16(a.v, N - 1), _mm_set1_epi16(1));
    return {_mm_add_epi16(_mm_srli_epi16(a.v, N), bit)};
}
template <int N> inline VS16x8 vRshrS16x8(VS16x8 a) {
    static_assert(N >= 1 && N <= 16, "shift count");
    const __m128i bit = _mm_and_si128(_mm_srli_epi16(a.v, N - 1), _mm_set1_epi16(1));
    return {_mm_add_epi16(_mm_srai_epi16(a.v, N), bit)};
}
template <int N> inline V32x4 vRshr32x4(V32x4 a) {
    static_assert(N >= 1 && N <= 32, "shift count");
    const __m128i bit = _mm_and_si128(_mm_srli_epi32(a.v, N - 1), _mm_set1_epi32(1));
    return {_mm_add_epi32(_mm_srli_epi32(a.v, N), bit)};
}
template <int N> inline VS32x4 vRshrS32x4(VS32x4 a) {
    static_assert(N >= 1 && N <= 32, "shift count");
    const __m128i bit = _mm_and_si128(_mm_srli_epi32(a.v, N - 1), _mm_set1_epi32(1));
    return {_mm_add_epi32(_mm_srai_epi32(a.v, N), bit)};
}
template <int N> inline V8x8 vShrNarrow16x8(V16x8 a) { return vNarrow16x8(vShr16x8<N>(a)); }
template <int N> inline V8x8 vRshrNarrow16x8(V16x8 a) { return vNarrow16x8(vRshr16x8<N>(a)); }
template <int N> inline V8x8 vQRshrNarrowUS16x8(VS16x8 a) {
    return vQNarrowUS16x8(vRshrS16x8<N>(a));
}
template <int N> inline V8x16 vRshrNarrowPair16x8(V16x8 a, V16x8 b) {
    return vNarrowPair16x8(vRshr16x8<N>(a), vRshr16x8<N>(b));
}
template <int N> inline V8x16 vQRshrNarrowPairUS16x8(VS16x8 a, VS16x8 b) {
    return vQNarrowPairUS16x8(vRshrS16x8<N>(a), vRshrS16x8<N>(b));
}
template <int N> inline V16x8 vRshrNarrowPair32x4(V32x4 a, V32x4 b) {
    return vNarrowPair32x4(vRshr32x4<N>(a), vRshr32x4<N>(b));
}
template <int N> inline VS16x8 vRshrNarrowPairS32x4(VS32x4 a, VS32x4 b) {
    return vAsS16x8(vNarrowPair32x4(vAs32x4(vRshrS32x4<N>(a)), vAs32x4(vRshrS32x4<N>(b))));
}
#endif

// ---------------------------------------------------------------- min/max

#if PLN_SIMD_NEON
inline V8x16 vMin8x16(V8x16 a, V8x16 b) { return vminq_u8(a, b); }
inline V8x16 vMax8x16(V8x16 a, V8x16 b) { return vmaxq_u8(a, b); }
inline V16x8 vMin16x8(V16x8 a, V16x8 b) { return vminq_u16(a, b); }
inline V16x8 vMax16x8(V16x8 a, V16x8 b) { return vmaxq_u16(a, b); }
inline VS16x8 vMinS16x8(VS16x8 a, VS16x8 b) { return vminq_s16(a, b); }
inline VS16x8 vMaxS16x8(VS16x8 a, VS16x8 b) { return vmaxq_s16(a, b); }
inline VS32x4 vMinS32x4(VS32x4 a, VS32x4 b) { return vminq_s32(a, b); }
inline VS32x4 vMaxS32x4(VS32x4 a, VS32x4 b) { return vmaxq_s32(a, b); }
#else
inline V8x16 vMin8x16(V8x16 a, V8x16 b) { return {_mm_min_epu8(a.v, b.v)}; }
inline V8x16 vMax8x16(V8x16 a, V8x16 b) { return {_mm_max_epu8(a.v, b.v)}; }
inline V16x8 vMin16x8(V16x8 a, V16x8 b) { return {_mm_sub_epi16(a.v, _mm_subs_epu16(a.v, b.v))}; }
inline V16x8 vMax16x8(V16x8 a, V16x8 b) { return {_mm_add_epi16(b.v, _mm_subs_epu16(a.v, b.v))}; }
inline VS16x8 vMinS16x8(VS16x8 a, VS16x8 b) { return {_mm_min_epi16(a.v, b.v)}; }
inline VS16x8 vMaxS16x8(VS16x8 a, VS16x8 b) { return {_mm_max_epi16(a.v, b.v)}; }
inline VS32x4 vMinS32x4(VS32x4 a, VS32x4 b) {
    const __m128i gt = _mm_cmpgt_epi32(a.v, b.v);
    return {_mm_or_si128(_mm_and_si128(gt, b.v), _mm_andnot_si128(gt, a.v))};
}
inline VS32x4 vMaxS32x4(VS32x4 a, VS32x4 b) {
    const __m128i gt = _mm_cmpgt_epi32(a.v, b.v);
    return {_mm_or_si128(_mm_and_si128(gt, a.v), _mm_andnot_si128(gt, b.v))};
}
#endif

// ---------------------------------------------------------------- byte moves

// vSwapBytes16x8x16 / 8x8: exchange the two bytes of every 16-bit lane (U,V to V,U).
// vTable8x16: lane i = t[idx[i]] for idx[i] in 0..15, and 0 for idx[i] >= 16.
// vExt8x16<N>: bytes N..15 of a followed by bytes 0..N-1 of b.
// vZip8x16: val[0] interleaves the low halves of a and b, val[1] the high halves.
// vUnzip8x16: val[0] the even bytes of a then b, val[1] the odd bytes.
#if PLN_SIMD_NEON
inline V8x16 vSwapBytes8x16(V8x16 a) { return vrev16q_u8(a); }
inline V8x8 vSwapBytes8x8(V8x8 a) { return vrev16_u8(a); }
inline V8x16 vTable8x16(V8x16 t, V8x16 idx) { return vqtbl1q_u8(t, idx); }
template <int N> inline V8x16 vExt8x16(V8x16 a, V8x16 b) { return vextq_u8(a, b, N); }
inline V8x16x2 vZip8x16(V8x16 a, V8x16 b) {
    V8x16x2 r;
    r.val[0] = vzip1q_u8(a, b);
    r.val[1] = vzip2q_u8(a, b);
    return r;
}
inline V8x16x2 vUnzip8x16(V8x16 a, V8x16 b) {
    V8x16x2 r;
    r.val[0] = vuzp1q_u8(a, b);
    r.val[1] = vuzp2q_u8(a, b);
    return r;
}
#else
inline V8x16 vSwapBytes8x16(V8x16 a) {
    return {_mm_or_si128(_mm_slli_epi16(a.v, 8), _mm_srli_epi16(a.v, 8))};
}
inline V8x8 vSwapBytes8x8(V8x8 a) {
    return {_mm_or_si128(_mm_slli_epi16(a.v, 8), _mm_srli_epi16(a.v, 8))};
}
// The shuffle clears lanes whose index has its top bit set and reads the low
// four bits of the others: indices 16..127 get the top bit here.
inline __m128i tableIndexOrZero(__m128i idx) {
    return _mm_or_si128(idx, _mm_cmpgt_epi8(idx, _mm_set1_epi8(15)));
}
inline V8x16 vTable8x16(V8x16 t, V8x16 idx) {
    return {_mm_shuffle_epi8(t.v, tableIndexOrZero(idx.v))};
}
template <int N> inline V8x16 vExt8x16(V8x16 a, V8x16 b) { return {_mm_alignr_epi8(b.v, a.v, N)}; }
inline V8x16x2 vZip8x16(V8x16 a, V8x16 b) {
    V8x16x2 r;
    r.val[0].v = _mm_unpacklo_epi8(a.v, b.v);
    r.val[1].v = _mm_unpackhi_epi8(a.v, b.v);
    return r;
}
inline V8x16x2 vUnzip8x16(V8x16 a, V8x16 b) {
    const __m128i lo = _mm_set1_epi16(0x00FF);
    V8x16x2 r;
    r.val[0].v = _mm_packus_epi16(_mm_and_si128(a.v, lo), _mm_and_si128(b.v, lo));
    r.val[1].v = _mm_packus_epi16(_mm_srli_epi16(a.v, 8), _mm_srli_epi16(b.v, 8));
    return r;
}
#endif

// ---------------------------------------------------------------- float

// Separate multiply and add (never fused).
#if PLN_SIMD_NEON
inline VF32x4 vLoadF32x4(const float* p) { return vld1q_f32(p); }
inline void vStoreF32x4(float* p, VF32x4 a) { vst1q_f32(p, a); }
inline VF32x4 vDupF32x4(float x) { return vdupq_n_f32(x); }
inline VF32x4 vAddF32x4(VF32x4 a, VF32x4 b) { return vaddq_f32(a, b); }
inline VF32x4 vSubF32x4(VF32x4 a, VF32x4 b) { return vsubq_f32(a, b); }
inline VF32x4 vMulF32x4(VF32x4 a, VF32x4 b) { return vmulq_f32(a, b); }
// Exact for |x| < 2^24; larger values round to nearest even.
inline VF32x4 vToF32x4(VS32x4 a) { return vcvtq_f32_s32(a); }
#else
inline VF32x4 vLoadF32x4(const float* p) { return {_mm_loadu_ps(p)}; }
inline void vStoreF32x4(float* p, VF32x4 a) { _mm_storeu_ps(p, a.v); }
inline VF32x4 vDupF32x4(float x) { return {_mm_set1_ps(x)}; }
inline VF32x4 vAddF32x4(VF32x4 a, VF32x4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline VF32x4 vSubF32x4(VF32x4 a, VF32x4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline VF32x4 vMulF32x4(VF32x4 a, VF32x4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline VF32x4 vToF32x4(VS32x4 a) { return {_mm_cvtepi32_ps(a.v)}; }
#endif

// ---------------------------------------------------------------- conversion additions

// vLoad3x8x16 / vStore3x8x16: 48 bytes of three-byte pixels, channel c of
// pixel i in val[c][i]; vLoad4x8x16 / vStore4x8x16 the same for 64 bytes of
// four-byte pixels. vOr16x8: bitwise or. vSelect8x16: lanes of a where the
// mask lane is all ones, of b where it is zero. vCmpGeS16x8 gives all-ones
// lanes where a >= b (vCmpGtS16x8 is with the tracker's comparisons below).
// vZip16x8: val[0] interleaves the low halves of a and b, val[1] the high
// halves, in 16-bit lanes. vDot4x8x16: for 16 four-byte pixels at p, lane i
// of val[i / 8] is w[0]·p[4i] + w[1]·p[4i+1] + w[2]·p[4i+2] + w[3]·p[4i+3],
// exact for weights of at most 127 with w[0] + w[1] and w[2] + w[3] at most 128.
#if PLN_SIMD_NEON
typedef uint8x16x3_t V8x16x3;
typedef uint8x16x4_t V8x16x4;
inline V8x16x3 vLoad3x8x16(const u8* p) { return vld3q_u8(p); }
inline void vStore3x8x16(u8* p, V8x16x3 a) { vst3q_u8(p, a); }
inline V8x16x4 vLoad4x8x16(const u8* p) { return vld4q_u8(p); }
inline void vStore4x8x16(u8* p, V8x16x4 a) { vst4q_u8(p, a); }
inline V16x8 vOr16x8(V16x8 a, V16x8 b) { return vorrq_u16(a, b); }
inline V8x16 vSelect8x16(V8x16 mask, V8x16 a, V8x16 b) { return vbslq_u8(mask, a, b); }
inline V16x8 vCmpGeS16x8(VS16x8 a, VS16x8 b) { return vcgeq_s16(a, b); }
inline V16x8 vSelect16x8(V16x8 mask, V16x8 a, V16x8 b) { return vbslq_u16(mask, a, b); }
inline V16x8x2 vZip16x8(V16x8 a, V16x8 b) {
    V16x8x2 r;
    r.val[0] = vzip1q_u16(a, b);
    r.val[1] = vzip2q_u16(a, b);
    return r;
}
inline V16x8x2 vDot4x8x16(const u8* p, const u8 w[4]) {
    const uint8x16x4_t t = vld4q_u8(p);
    V16x8x2 r;
    for (int h = 0; h < 2; ++h) {
        uint16x8_t s = vmull_u8(h ? vget_high_u8(t.val[0]) : vget_low_u8(t.val[0]), vdup_n_u8(w[0]));
        for (int c = 1; c < 4; ++c)
            s = vmlal_u8(s, h ? vget_high_u8(t.val[c]) : vget_low_u8(t.val[c]), vdup_n_u8(w[c]));
        r.val[h] = s;
    }
    return r;
}
#else
struct V8x16x3 {
    V8x16 val[3];
};
struct V8x16x4 {
    V8x16 val[4];
};
namespace simd_detail {
inline __m128i shuf3(__m128i a, __m128i b, __m128i c, __m128i ma, __m128i mb, __m128i mc) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ma), _mm_shuffle_epi8(b, mb)),
                        _mm_shuffle_epi8(c, mc));
}
}  // namespace simd_detail
inline V8x16x3 vLoad3x8x16(const u8* p) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    V8x16x3 r;
    r.val[0].v = simd_detail::shuf3(
        a, b, c, _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13));
    r.val[1].v = simd_detail::shuf3(
        a, b, c, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14));
    r.val[2].v = simd_detail::shuf3(
        a, b, c, _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15));
    return r;
}
inline void vStore3x8x16(u8* p, V8x16x3 x) {
    const __m128i a = x.val[0].v, b = x.val[1].v, c = x.val[2].v;
    const __m128i o0 = simd_detail::shuf3(
        a, b, c, _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5),
        _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1),
        _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1));
    const __m128i o1 = simd_detail::shuf3(
        a, b, c, _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1),
        _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10),
        _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1));
    const __m128i o2 = simd_detail::shuf3(
        a, b, c, _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1),
        _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1),
        _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), o1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), o2);
}
inline V8x16x4 vLoad4x8x16(const u8* p) {
    // Each block to c0 c0 c0 c0 c1 ... c3 (four pixels), then a 4x4 transpose of 32-bit words.
    const __m128i g = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), g);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                                       g);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
                                       g);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)),
                                       g);
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
    V8x16x4 r;
    r.val[0].v = _mm_unpacklo_epi64(ab0, cd0);
    r.val[1].v = _mm_unpackhi_epi64(ab0, cd0);
    r.val[2].v = _mm_unpacklo_epi64(ab1, cd1);
    r.val[3].v = _mm_unpackhi_epi64(ab1, cd1);
    return r;
}
inline void vStore4x8x16(u8* p, V8x16x4 x) {
    const __m128i ab0 = _mm_unpacklo_epi8(x.val[0].v, x.val[1].v);
    const __m128i ab1 = _mm_unpackhi_epi8(x.val[0].v, x.val[1].v);
    const __m128i cd0 = _mm_unpacklo_epi8(x.val[2].v, x.val[3].v);
    const __m128i cd1 = _mm_unpackhi_epi8(x.val[2].v, x.val[3].v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(ab0, cd0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi16(ab0, cd0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm_unpacklo_epi16(ab1, cd1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), _mm_unpackhi_epi16(ab1, cd1));
}
inline V16x8 vOr16x8(V16x8 a, V16x8 b) { return {_mm_or_si128(a.v, b.v)}; }
inline V8x16 vSelect8x16(V8x16 mask, V8x16 a, V8x16 b) {
    return {_mm_or_si128(_mm_and_si128(mask.v, a.v), _mm_andnot_si128(mask.v, b.v))};
}
inline V16x8 vCmpGeS16x8(VS16x8 a, VS16x8 b) {
    return {_mm_xor_si128(_mm_cmpgt_epi16(b.v, a.v), _mm_set1_epi16(-1))};
}
inline V16x8 vSelect16x8(V16x8 mask, V16x8 a, V16x8 b) {
    return {_mm_or_si128(_mm_and_si128(mask.v, a.v), _mm_andnot_si128(mask.v, b.v))};
}
inline V16x8x2 vZip16x8(V16x8 a, V16x8 b) {
    V16x8x2 r;
    r.val[0].v = _mm_unpacklo_epi16(a.v, b.v);
    r.val[1].v = _mm_unpackhi_epi16(a.v, b.v);
    return r;
}
inline V16x8x2 vDot4x8x16(const u8* p, const u8 w[4]) {
    // Byte products added in pairs (no saturation under the weight bound),
    // then the two pair sums of each pixel.
    const __m128i k = _mm_setr_epi8(
        static_cast<char>(w[0]), static_cast<char>(w[1]), static_cast<char>(w[2]),
        static_cast<char>(w[3]), static_cast<char>(w[0]), static_cast<char>(w[1]),
        static_cast<char>(w[2]), static_cast<char>(w[3]), static_cast<char>(w[0]),
        static_cast<char>(w[1]), static_cast<char>(w[2]), static_cast<char>(w[3]),
        static_cast<char>(w[0]), static_cast<char>(w[1]), static_cast<char>(w[2]),
        static_cast<char>(w[3]));
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
        m[i] = _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), k);
    V16x8x2 r;
    r.val[0].v = _mm_hadd_epi16(m[0], m[1]);
    r.val[1].v = _mm_hadd_epi16(m[2], m[3]);
    return r;
}
#endif

// ---------------------------------------------------------------- resizer additions

// vTable2x8x16: lane i = byte idx[i] of the 32 bytes t.val[0], t.val[1] for
// idx[i] in 0..31, and 0 for idx[i] >= 32.
// vOr8x16: bitwise or.
// vSetLane16x8<N>: a with lane N replaced by x.
// vAnd8x16: bitwise and.
#if PLN_SIMD_NEON
inline V8x16 vAnd8x16(V8x16 a, V8x16 b) { return vandq_u8(a, b); }
inline V8x16 vTable2x8x16(V8x16x2 t, V8x16 idx) { return vqtbl2q_u8(t, idx); }
inline V8x16 vOr8x16(V8x16 a, V8x16 b) { return vorrq_u8(a, b); }
template <int N> inline V16x8 vSetLane16x8(V16x8 a, u16 x) { return vsetq_lane_u16(x, a, N); }
#else
inline V8x16 vTable2x8x16(V8x16x2 t, V8x16 idx) {
    // Each half looks up its own 16 bytes; indices outside them give 0 (for the
    // second half, idx - 16 wraps below 0 for the first half's lanes).
    const __m128i a = _mm_shuffle_epi8(t.val[0].v, tableIndexOrZero(idx.v));
    const __m128i b = _mm_shuffle_epi8(t.val[1].v,
                                       tableIndexOrZero(_mm_sub_epi8(idx.v, _mm_set1_epi8(16))));
    return {_mm_or_si128(a, b)};
}
inline V8x16 vOr8x16(V8x16 a, V8x16 b) { return {_mm_or_si128(a.v, b.v)}; }
inline V8x16 vAnd8x16(V8x16 a, V8x16 b) { return {_mm_and_si128(a.v, b.v)}; }
template <int N> inline V16x8 vSetLane16x8(V16x8 a, u16 x) {
    return {_mm_insert_epi16(a.v, static_cast<int>(x), N)};
}
#endif

// ---------------------------------------------------------------- float: network kernels

// vFmaF32x4: acc + a * b with one rounding. vMaxF32x4 / vMinF32x4 behave as
// the Arm FMAX / FMIN: a NaN in either lane gives NaN, and +0 is above -0.
// vLtF32x4 / vGtF32x4: all-ones lanes where the compare holds (false for NaN).
// vSelF32x4: lanes of a where mask is set, else of b. vTruncF32x4: toward
// zero (inputs within the i32 range). vAsF32x4 / vAsS32x4: bit casts.
// vLoad2F32x4: 8 floats, val[0] the even ones, val[1] the odd ones.
// vLoad4F32x4: 16 floats, val[k] the ones at 4i + k. vZipF32x4: val[0] is
// a0 b0 a1 b1, val[1] a2 b2 a3 b3. vUnzipF32x4: val[0] is a0 a2 b0 b2, val[1]
// a1 a3 b1 b3. vExtF32x4<N>: lanes N..3 of a, then 0..N-1 of b.
#if PLN_SIMD_NEON
typedef float32x4x2_t VF32x4x2;
typedef float32x4x4_t VF32x4x4;
inline VF32x4 vFmaF32x4(VF32x4 acc, VF32x4 a, VF32x4 b) { return vfmaq_f32(acc, a, b); }
inline VF32x4 vDivF32x4(VF32x4 a, VF32x4 b) { return vdivq_f32(a, b); }
inline VF32x4 vMaxF32x4(VF32x4 a, VF32x4 b) { return vmaxq_f32(a, b); }
inline VF32x4 vMinF32x4(VF32x4 a, VF32x4 b) { return vminq_f32(a, b); }
inline V32x4 vLtF32x4(VF32x4 a, VF32x4 b) { return vcltq_f32(a, b); }
inline V32x4 vGtF32x4(VF32x4 a, VF32x4 b) { return vcgtq_f32(a, b); }
inline VF32x4 vSelF32x4(V32x4 mask, VF32x4 a, VF32x4 b) { return vbslq_f32(mask, a, b); }
inline VS32x4 vTruncF32x4(VF32x4 a) { return vcvtq_s32_f32(a); }
inline VF32x4 vAsF32x4(VS32x4 a) { return vreinterpretq_f32_s32(a); }
inline VS32x4 vAsS32x4(VF32x4 a) { return vreinterpretq_s32_f32(a); }
inline VF32x4x2 vLoad2F32x4(const float* p) { return vld2q_f32(p); }
inline VF32x4x4 vLoad4F32x4(const float* p) { return vld4q_f32(p); }
inline VF32x4x2 vZipF32x4(VF32x4 a, VF32x4 b) {
    VF32x4x2 r;
    r.val[0] = vzip1q_f32(a, b);
    r.val[1] = vzip2q_f32(a, b);
    return r;
}
inline VF32x4x2 vUnzipF32x4(VF32x4 a, VF32x4 b) {
    VF32x4x2 r;
    r.val[0] = vuzp1q_f32(a, b);
    r.val[1] = vuzp2q_f32(a, b);
    return r;
}
template <int N> inline VF32x4 vExtF32x4(VF32x4 a, VF32x4 b) { return vextq_f32(a, b, N); }
template <int N> inline float vLaneF32x4(VF32x4 a) { return vgetq_lane_f32(a, N); }
#else
struct VF32x4x2 {
    VF32x4 val[2];
};
struct VF32x4x4 {
    VF32x4 val[4];
};
namespace simd_detail {
// a * b + c in double lanes; err gets the bits the sum lost (two-sum).
inline __m128d fmaDouble(__m128 a, __m128 b, __m128 c, __m128d* err) {
    const __m128d p = _mm_mul_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b));  // exact
    const __m128d q = _mm_cvtps_pd(c);
    const __m128d s = _mm_add_pd(p, q);
    const __m128d bb = _mm_sub_pd(s, p);
    *err = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bb)), _mm_sub_pd(q, bb));
    return s;
}
}  // namespace simd_detail
inline VF32x4 vFmaF32x4(VF32x4 acc, VF32x4 a, VF32x4 b) {
#if defined(__FMA__)
    return {_mm_fmadd_ps(a.v, b.v, acc.v)};
#else
    // When the double sums are exact (as every pixel kernel's are), one
    // rounding to float is the fused result; otherwise each lane goes
    // through the library's fused multiply-add.
    __m128d elo, ehi;
    const __m128d lo = simd_detail::fmaDouble(a.v, b.v, acc.v, &elo);
    const __m128d hi = simd_detail::fmaDouble(_mm_movehl_ps(a.v, a.v), _mm_movehl_ps(b.v, b.v),
                                              _mm_movehl_ps(acc.v, acc.v), &ehi);
    const __m128d zero = _mm_setzero_pd();
    if (_mm_movemask_pd(_mm_and_pd(_mm_cmpeq_pd(elo, zero), _mm_cmpeq_pd(ehi, zero))) == 3)
        return {_mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi))};
    alignas(16) float x[4], y[4], z[4];
    _mm_store_ps(x, acc.v);
    _mm_store_ps(y, a.v);
    _mm_store_ps(z, b.v);
    for (int i = 0; i < 4; ++i) x[i] = std::fma(y[i], z[i], x[i]);
    return {_mm_load_ps(x)};
#endif
}
inline VF32x4 vDivF32x4(VF32x4 a, VF32x4 b) { return {_mm_div_ps(a.v, b.v)}; }
namespace simd_detail {
// NaN lanes of a or b carried into r as a + b (a NaN).
inline __m128 keepNaN(__m128 r, __m128 a, __m128 b) {
    const __m128 nan = _mm_cmpunord_ps(a, b);
    return _mm_or_ps(_mm_andnot_ps(nan, r), _mm_and_ps(nan, _mm_add_ps(a, b)));
}
}  // namespace simd_detail
inline VF32x4 vMaxF32x4(VF32x4 a, VF32x4 b) {
    // Both operand orders agree but for +0 / -0, where the and gives +0.
    __m128 r = _mm_and_ps(_mm_max_ps(a.v, b.v), _mm_max_ps(b.v, a.v));
    return {simd_detail::keepNaN(r, a.v, b.v)};
}
inline VF32x4 vMinF32x4(VF32x4 a, VF32x4 b) {
    __m128 r = _mm_or_ps(_mm_min_ps(a.v, b.v), _mm_min_ps(b.v, a.v));
    return {simd_detail::keepNaN(r, a.v, b.v)};
}
inline V32x4 vLtF32x4(VF32x4 a, VF32x4 b) { return {_mm_castps_si128(_mm_cmplt_ps(a.v, b.v))}; }
inline V32x4 vGtF32x4(VF32x4 a, VF32x4 b) { return {_mm_castps_si128(_mm_cmpgt_ps(a.v, b.v))}; }
inline VF32x4 vSelF32x4(V32x4 mask, VF32x4 a, VF32x4 b) {
    const __m128 m = _mm_castsi128_ps(mask.v);
    return {_mm_or_ps(_mm_and_ps(m, a.v), _mm_andnot_ps(m, b.v))};
}
inline VS32x4 vTruncF32x4(VF32x4 a) { return {_mm_cvttps_epi32(a.v)}; }
inline VF32x4 vAsF32x4(VS32x4 a) { return {_mm_castsi128_ps(a.v)}; }
inline VS32x4 vAsS32x4(VF32x4 a) { return {_mm_castps_si128(a.v)}; }
inline VF32x4x2 vLoad2F32x4(const float* p) {
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    VF32x4x2 r;
    r.val[0].v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    r.val[1].v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return r;
}
inline VF32x4x4 vLoad4F32x4(const float* p) {
    __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8),
           d = _mm_loadu_ps(p + 12);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    VF32x4x4 r;
    r.val[0].v = a;
    r.val[1].v = b;
    r.val[2].v = c;
    r.val[3].v = d;
    return r;
}
inline VF32x4x2 vZipF32x4(VF32x4 a, VF32x4 b) {
    VF32x4x2 r;
    r.val[0].v = _mm_unpacklo_ps(a.v, b.v);
    r.val[1].v = _mm_unpackhi_ps(a.v, b.v);
    return r;
}
inline VF32x4x2 vUnzipF32x4(VF32x4 a, VF32x4 b) {
    VF32x4x2 r;
    r.val[0].v = _mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(2, 0, 2, 0));
    r.val[1].v = _mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(3, 1, 3, 1));
    return r;
}
template <int N> inline VF32x4 vExtF32x4(VF32x4 a, VF32x4 b) {
    static_assert(N >= 0 && N <= 3, "lane count");
    return {_mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(b.v), _mm_castps_si128(a.v), 4 * N))};
}
template <int N> inline float vLaneF32x4(VF32x4 a) {
    return _mm_cvtss_f32(_mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(N, N, N, N)));
}
#endif

// ---------------------------------------------------------------- tracker additions

// vCmpGtS32x4: all ones in the lanes where a > b, else 0.
// vSelectS32x4: a in the lanes where mask is all ones, b where it is 0.
// vAny32x4: true when any lane is not 0. vAbsS32x4: |a| (INT32_MIN stays).
// vCmpGtS16x8 / vAbsS16x8: the same on eight i16 lanes.
#if PLN_SIMD_NEON
inline V16x8 vCmpGtS16x8(VS16x8 a, VS16x8 b) { return vcgtq_s16(a, b); }
inline VS16x8 vAbsS16x8(VS16x8 a) { return vabsq_s16(a); }
inline V32x4 vCmpGtS32x4(VS32x4 a, VS32x4 b) { return vcgtq_s32(a, b); }
inline VS32x4 vSelectS32x4(V32x4 mask, VS32x4 a, VS32x4 b) { return vbslq_s32(mask, a, b); }
inline bool vAny32x4(V32x4 a) { return vmaxvq_u32(a) != 0; }
inline VS32x4 vAbsS32x4(VS32x4 a) { return vabsq_s32(a); }
#else
inline V32x4 vCmpGtS32x4(VS32x4 a, VS32x4 b) { return {_mm_cmpgt_epi32(a.v, b.v)}; }
inline VS32x4 vSelectS32x4(V32x4 mask, VS32x4 a, VS32x4 b) {
    return {_mm_or_si128(_mm_and_si128(mask.v, a.v), _mm_andnot_si128(mask.v, b.v))};
}
inline bool vAny32x4(V32x4 a) {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(a.v, _mm_setzero_si128())) != 0xFFFF;
}
inline VS32x4 vAbsS32x4(VS32x4 a) { return {_mm_abs_epi32(a.v)}; }
inline V16x8 vCmpGtS16x8(VS16x8 a, VS16x8 b) { return {_mm_cmpgt_epi16(a.v, b.v)}; }
inline VS16x8 vAbsS16x8(VS16x8 a) { return {_mm_abs_epi16(a.v)}; }
#endif

// ---------------------------------------------------------------- flow additions

// vAbsF32x4: the magnitude (sign bit cleared).
#if PLN_SIMD_NEON
inline VF32x4 vAbsF32x4(VF32x4 a) { return vabsq_f32(a); }
#else
inline VF32x4 vAbsF32x4(VF32x4 a) { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }
#endif

// ---------------------------------------------------------------- reciprocal estimate

// sRecpEstF32: the Arm FRECPE estimate of one float (8-bit table rule, no
// flush to zero, round to nearest). vRecpEstF32x4: the same on four lanes.
// vRecpStepF32x4: the Arm FRECPS step, 2 - a * b fused (2 for inf times 0).
// vAndS32x4 / vOrS32x4: bitwise on four i32 lanes.
inline float sRecpEstF32(float x) {
    u32 b;
    __builtin_memcpy(&b, &x, 4);
    const u32 sign = b & 0x80000000u;
    i32 e = i32((b >> 23) & 0xFF);
    u32 f = b & 0x7FFFFFu;
    u32 r;
    if (e == 0xFF) {
        r = f ? (b | 0x400000u) : sign;
    } else if (e == 0 && f < 0x200000u) {
        r = sign | 0x7F800000u;  // zero and tiny values: infinity
    } else {
        if (e == 0) {
            if (!(f & 0x400000u)) {
                e = -1;
                f = (f & 0x1FFFFFu) << 2;
            } else {
                f = (f & 0x3FFFFFu) << 1;
            }
        }
        u32 a = ((0x100u | (f >> 15)) << 1) + 1u;
        u32 est = (((1u << 19) / a) + 1u) >> 1;
        i32 re = 253 - e;
        u32 rf = (est & 0xFFu) << 15;
        if (re == 0) {
            rf = 0x400000u | (rf >> 1);
        } else if (re == -1) {
            rf = 0x200000u | (rf >> 2);
            re = 0;
        }
        r = sign | (u32(re) << 23) | rf;
    }
    float y;
    __builtin_memcpy(&y, &r, 4);
    return y;
}
inline float sRecpStepF32(float a, float b) {
    if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 2.0f;
    return std::fma(-a, b, 2.0f);
}
#if PLN_SIMD_NEON
inline VF32x4 vRecpEstF32x4(VF32x4 a) { return vrecpeq_f32(a); }
inline VF32x4 vRecpStepF32x4(VF32x4 a, VF32x4 b) { return vrecpsq_f32(a, b); }
inline VS32x4 vAndS32x4(VS32x4 a, VS32x4 b) { return vandq_s32(a, b); }
inline VS32x4 vOrS32x4(VS32x4 a, VS32x4 b) { return vorrq_s32(a, b); }
#else
inline VS32x4 vAndS32x4(VS32x4 a, VS32x4 b) { return {_mm_and_si128(a.v, b.v)}; }
inline VS32x4 vOrS32x4(VS32x4 a, VS32x4 b) { return {_mm_or_si128(a.v, b.v)}; }
inline VF32x4 vRecpEstF32x4(VF32x4 a) {
    alignas(16) float v[4];
    _mm_store_ps(v, a.v);
    for (float& x : v) x = sRecpEstF32(x);
    return {_mm_load_ps(v)};
}
inline VF32x4 vRecpStepF32x4(VF32x4 a, VF32x4 b) {
    alignas(16) float u[4], v[4];
    _mm_store_ps(u, a.v);
    _mm_store_ps(v, b.v);
    for (int i = 0; i < 4; ++i) u[i] = sRecpStepF32(u[i], v[i]);
    return {_mm_load_ps(u)};
}
#endif

}  // namespace pln
