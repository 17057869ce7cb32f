// Bordered copy of a multi-channel float image: constant or edge border.
#include "simd.h"
#include "tqnn/tqnn_types.h"

#include <cstring>

namespace {

enum { PAD_NULL = 290, PAD_BAD = 292 };

i32 checkPad(const float* pfSrc, i32 iChnl, i32 iHgt, i32 iWth, const TQPAD* pstPad, i32 iDstPitch,
             float* pfDst, bool bLog) {
    if (!pfSrc || !pfDst || !pstPad) {
        if (bLog)
            TQLOG("pfSrc: %p,  pfDst: %p \n", static_cast<const void*>(pfSrc),
                  static_cast<void*>(pfDst));
        return PAD_NULL;
    }
    if (u32(pstPad->enPadType) >= 2) {
        if (bLog)
            TQLOG("pstPad->enPadType: %d,  pstPad->enPadType: %d \n", pstPad->enPadType,
                  pstPad->enPadType);
        return PAD_BAD;
    }
    if (pstPad->iPadTop < 0 || pstPad->iPadBottom < 0 || pstPad->iPadLeft < 0 ||
        pstPad->iPadRight < 0) {
        if (bLog)
            TQLOG(
                "pstPad->iPadTop: %d,  pstPad->iPadBottom: %d, pstPad->iPadLeft: %d, "
                "pstPad->iPadRight: %d \n",
                pstPad->iPadTop, pstPad->iPadBottom, pstPad->iPadLeft, pstPad->iPadRight);
        return PAD_BAD;
    }
    bool none = !pstPad->iPadTop && !pstPad->iPadBottom && !pstPad->iPadLeft && !pstPad->iPadRight;
    if (none || iChnl < 1) return 0;
    // A plane that the bordered plane does not hold, or an empty source, is refused.
    i64 dh = i64(pstPad->iPadTop) + iHgt + pstPad->iPadBottom;
    i64 dw = i64(pstPad->iPadLeft) + iWth + pstPad->iPadRight;
    // Each extent is bounded first, so that their product cannot overflow.
    if (iHgt < 1 || iWth < 1 || dh > iDstPitch || dw > iDstPitch || dh * dw > iDstPitch)
        return PAD_BAD;
    return -1;  // go on
}

// Short rows are the common case (small maps, pads of one), so they are
// copied and filled inline rather than through library calls.
inline void copyRow(float* d, const float* s, i64 n) {
    if (n >= 32) {
        std::memcpy(d, s, size_t(n) * sizeof(float));
        return;
    }
    i64 x = 0;
    for (; x + 4 <= n; x += 4) pln::vStoreF32x4(d + x, pln::vLoadF32x4(s + x));
    for (; x < n; ++x) d[x] = s[x];
}

inline void fillRow(float* d, i64 n, float v) {
    i64 x = 0;
    const pln::VF32x4 vv = pln::vDupF32x4(v);
    for (; x + 4 <= n; x += 4) pln::vStoreF32x4(d + x, vv);
    for (; x < n; ++x) d[x] = v;
}

// The bordered copy a row at a time: the inside rows copied whole, the
// border filled around them.
void copyBorderRows(const float* pfSrc, i32 iChnl, i32 iHgt, i32 iWth, i32 iSrcPitch,
                    const TQPAD* p, i32 iDstPitch, float* pfDst) {
    const i64 dw = i64(p->iPadLeft) + iWth + p->iPadRight;
    const i64 dh = i64(p->iPadTop) + iHgt + p->iPadBottom;
    float fill;
    std::memcpy(&fill, &p->fPadValue, sizeof fill);
    for (i32 c = 0; c < iChnl; ++c) {
        const float* s = pfSrc + i64(c) * iSrcPitch;
        float* d = pfDst + i64(c) * iDstPitch;
        for (i64 y = 0; y < dh; ++y) {
            float* row = d + y * dw;
            const i64 r = y - p->iPadTop;
            if (p->enPadType == 0 && (r < 0 || r >= iHgt)) {
                fillRow(row, dw, fill);
                continue;
            }
            const float* srow = s + (r < 0 ? 0 : (r >= iHgt ? iHgt - 1 : r)) * iWth;
            const float lv = p->enPadType == 0 ? fill : srow[0];
            const float rv = p->enPadType == 0 ? fill : srow[iWth - 1];
            fillRow(row, p->iPadLeft, lv);
            copyRow(row + p->iPadLeft, srow, iWth);
            fillRow(row + p->iPadLeft + iWth, dw - p->iPadLeft - iWth, rv);
        }
    }
}

}  // namespace

i32 tqPadImg(const float* pfSrc, i32 iChnl, i32 iHgt, i32 iWth, i32 iSrcPitch, const TQPAD* pstPad,
             i32 iDstPitch, float* pfDst) {
    i32 r = checkPad(pfSrc, iChnl, iHgt, iWth, pstPad, iDstPitch, pfDst, true);
    if (r >= 0) return r;
    copyBorderRows(pfSrc, iChnl, iHgt, iWth, iSrcPitch, pstPad, iDstPitch, pfDst);
    return 0;
}

i32 tqCopyToBorderImg_neon(const float* pfSrc, i32 iChnl, i32 iHgt, i32 iWth, i32 iSrcPitch,
                           const TQPAD* pstPad, i32 iDstPitch, float* pfDst) {
    i32 r = checkPad(pfSrc, iChnl, iHgt, iWth, pstPad, iDstPitch, pfDst, false);
    if (r >= 0) return r;
    copyBorderRows(pfSrc, iChnl, iHgt, iWth, iSrcPitch, pstPad, iDstPitch, pfDst);
    return 0;
}
