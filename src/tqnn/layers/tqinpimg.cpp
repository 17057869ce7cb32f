// Network input layer: the caller's image into the input feature map.
#include "tqnn/tqnn_types.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "numeric.h"

namespace {

// Fills the network's input tensor from caller pixels and then normalises it. Planar images are
// copied plane by plane and must already have the tensor's size. Other images are read as packed
// bytes, resized first if their size differs, and split into float planes by tqPixelToPlanar.
// tqSubMeanAndNorm_neon runs last, on the tensor itself, and only after the earlier steps
// succeeded. The resize works in fixed point with precomputed weights and keeps two filtered
// source rows between output rows.
enum {
    INP_NO_DATA = 578,
    INP_SIZE = 580,
    INP_RESIZE_NULL = 610,
    INP_RESIZE_CHNL = 612,
    INP_MEAN_MODE = 868,
};
// A conversion code is either one of these values alone, which keeps the byte order, or the target
// shifted left by 16 bits over the source: 0x10002 is BGR to RGB and 0x40008 is RGBA to gray. The
// planar format has no conversion code; tqInpImg_neon copies it directly.
enum { PIXEL_RGB = 1, PIXEL_BGR = 2, PIXEL_GRAY = 4, PIXEL_RGBA = 8, PIXEL_R_G_B = 16 };

// Bytes a pixel and planes written by a conversion code; 0 for codes that write nothing.
void codeShape(u32 code, i32* bpp, i32* planes) {
    *bpp = 0;
    *planes = 0;
    switch (code) {
    case 1:
    case 2:
        *bpp = 3;
        *planes = 3;
        break;
    case 4:
        *bpp = 1;
        *planes = 1;
        break;
    case 8:
        *bpp = 4;
        *planes = 4;
        break;
    case 0x10002:
    case 0x20001:
        *bpp = 3;
        *planes = 3;
        break;
    case 0x10004:
    case 0x20004:
        *bpp = 1;
        *planes = 3;
        break;
    case 0x10008:
    case 0x20008:
        *bpp = 4;
        *planes = 3;
        break;
    case 0x40001:
    case 0x40002:
        *bpp = 3;
        *planes = 1;
        break;
    case 0x40008:
        *bpp = 4;
        *planes = 1;
        break;
    }
}

// The weights of one destination position: source index and Q11 weight pair.
void resizeAxis(i32 src, i32 dst, i32 d, i32* idx, i16* w0, i16* w1) {
    // Pixel centres are aligned, hence the two halves: reducing 6 to 2 puts position 0 at 0.5 * 3
    // - 0.5 = 1, which gives index 1 and weights 2048 and 0.
    double s = double(src) / double(dst);
    float f = float((d + 0.5) * s - 0.5);
    i32 i = pln::cvtF32ToI32(f);
    float fx = f - float(i);
    // The filters read index i and i + 1, so i must stop at src - 2. Enlarging 4 to 8 puts
    // position 7 at 3.25; it becomes index 2 with weights 0 and 2048, which is the last source
    // pixel alone.
    if (i >= src - 1) {
        i = src - 2;
        fx = 1.0f;
    }
    float a0 = (1.0f - fx) * 2048.0f, a1 = fx * 2048.0f;
    *idx = i;
    *w0 = pln::satI16(pln::cvtF32ToI32(a0 >= 0.0f ? a0 + 0.5f : a0 - 0.5f));
    *w1 = pln::satI16(pln::cvtF32ToI32(a1 >= 0.0f ? a1 + 0.5f : a1 - 0.5f));
}

// Filters one source row horizontally. Offsets in xofs are already multiplied by the channel
// count, so s[ch + k] is the same channel of the next pixel.
void filterRow(const u8* row, i32 ch, i32 dw, const i32* xofs, const i16* xw, i16* out) {
    for (i32 dx = 0; dx < dw; ++dx) {
        const u8* s = row + xofs[dx];
        for (i32 k = 0; k < ch; ++k) {
            // The shift keeps results within 16 bits: a full 255 with weights summing to 2048
            // gives 522240 >> 4 = 32640.
            i32 v = (i32(s[k]) * xw[2 * dx] + i32(s[ch + k]) * xw[2 * dx + 1]) >> 4;
            out[dx * ch + k] = i16(u16(u32(v) & 0xFFFFu));
        }
    }
}

}  // namespace

i32 tqResizeU8Bilinear_neon(const u8* pucSrc, i32 iChnl, i32 iSrcWth, i32 iSrcHgt, u8* pucDst,
                            i32 iDstWth, i32 iDstHgt) {
    // A source under 2 x 2 has no pair of neighbours to weigh.
    if (!pucSrc || !pucDst || iSrcWth < 2 || iSrcHgt < 2 || iDstWth < 1 || iDstHgt < 1)
        return INP_RESIZE_NULL;
    // Beyond this check the filters take the channel count as a plain stride.
    if (iChnl != 1 && iChnl != 3 && iChnl != 4) {
        std::printf("input_channel = %d : not implemented!\n", iChnl);
        return INP_RESIZE_CHNL;
    }
    const i32 ch = iChnl;
    // One block holds both tables: the first half has an i32 index for each output column and row,
    // the second half a pair of i16 weights for each, which fills it exactly.
    i32* tab = static_cast<i32*>(std::malloc(size_t(2) * (iDstWth + iDstHgt) * sizeof(i32)));
    i16* rows = static_cast<i16*>(tqFastMalloc_Align16Byte(size_t(2) * iDstWth * ch * sizeof(i16)));
    if (!tab || !rows) {
        std::free(tab);
        tqFastFree_Align16Byte(rows);
        return INP_RESIZE_NULL;
    }
    i32* xofs = tab;
    i32* yofs = tab + iDstWth;
    i16* xw = reinterpret_cast<i16*>(tab + iDstWth + iDstHgt);
    i16* yw = xw + 2 * iDstWth;
    for (i32 dx = 0; dx < iDstWth; ++dx) {
        i32 i;
        resizeAxis(iSrcWth, iDstWth, dx, &i, &xw[2 * dx], &xw[2 * dx + 1]);
        xofs[dx] = i * ch;
    }
    for (i32 dy = 0; dy < iDstHgt; ++dy)
        resizeAxis(iSrcHgt, iDstHgt, dy, &yofs[dy], &yw[2 * dy], &yw[2 * dy + 1]);

    const i64 srcRow = i64(iSrcWth) * ch, dstRow = i64(iDstWth) * ch;
    i16* r0 = rows;
    i16* r1 = rows + dstRow;
    // With this start value a first index of 0 or more matches neither reuse case below, so both
    // rows get filtered before they are read.
    i32 prev = -2;
    for (i32 dy = 0; dy < iDstHgt; ++dy) {
        i32 j = yofs[dy];
        // r0 holds filtered row j and r1 row j + 1. When j moves on by one, the old lower row
        // becomes the upper one and a single new row is filtered. An unchanged j, common when
        // enlarging, reuses both, and a larger jump filters both again.
        if (j == prev + 1) {
            i16* t = r0;
            r0 = r1;
            r1 = t;
            filterRow(pucSrc + (j + 1) * srcRow, ch, iDstWth, xofs, xw, r1);
        } else if (j != prev) {
            filterRow(pucSrc + j * srcRow, ch, iDstWth, xofs, xw, r0);
            filterRow(pucSrc + (j + 1) * srcRow, ch, iDstWth, xofs, xw, r1);
        }
        prev = j;
        // The shifts 4, 16 and 2 together remove the 22 fraction bits of the two weightings. For
        // 32640 in both rows and weights 2048 and 0, the sum is 1020, and (1020 + 2) >> 2 gives
        // back 255.
        const i32 b0 = yw[2 * dy], b1 = yw[2 * dy + 1];
        u8* d = pucDst + dy * dstRow;
        for (i64 x = 0; x < dstRow; ++x)
            d[x] = pln::satU8((((i32(r0[x]) * b0) >> 16) + ((i32(r1[x]) * b1) >> 16) + 2) >> 2);
    }
    std::free(tab);
    tqFastFree_Align16Byte(rows);
    return 0;
}

i32 tqPixelToPlanar(const u8* pucSrc, i32 iWth, i32 iHgt, u32 enPixelFormat, TQTENSOR* pstOutImg) {
    if (!pstOutImg || pstOutImg->iImgHgt != iHgt || pstOutImg->iImgWth != iWth) return INP_SIZE;
    i32 bpp, planes;
    codeShape(enPixelFormat, &bpp, &planes);
    // An unknown code counts as success and leaves the tensor as it was.
    if (!bpp) return 0;
    // The tensor must hold every plane the code writes.
    if (!pstOutImg->pfImgData || !pucSrc || planes > pstOutImg->iImgChnl) return INP_NO_DATA;
    float* d = pstOutImg->pfImgData;
    const i64 P = pstOutImg->iImgPitch;
    const i64 n = i64(iWth) * iHgt;
    const u8* s = pucSrc;
    // Source pixels are taken as tightly packed, with no gap between rows; p is the position
    // inside each output plane.
    for (i64 p = 0; p < n; ++p, s += bpp) {
        switch (enPixelFormat) {
        case 1:
        case 2:
        case 8:
            for (i32 k = 0; k < planes; ++k) d[k * P + p] = float(s[k]);
            break;
        case 4: d[p] = float(s[0]); break;
        case 0x10002:
        case 0x20001:
        case 0x20008:
            d[p] = float(s[2]);
            d[P + p] = float(s[1]);
            d[2 * P + p] = float(s[0]);
            break;
        case 0x10004:
        case 0x20004: d[p] = d[P + p] = d[2 * P + p] = float(s[0]); break;
        case 0x10008:
            d[p] = float(s[0]);
            d[P + p] = float(s[1]);
            d[2 * P + p] = float(s[2]);
            break;
        case 0x40001:
        // The weights add up to 256, so white stays 255 after the shift, while pure red gives 77 *
        // 255 >> 8 = 76. The BGR case below swaps the outer bytes to match.
        case 0x40008: d[p] = float((77 * s[0] + 150 * s[1] + 29 * s[2]) >> 8); break;
        case 0x40002: d[p] = float((77 * s[2] + 150 * s[1] + 29 * s[0]) >> 8); break;
        }
    }
    return 0;
}

// Computes (x - mean) * norm for each channel; norm is a multiplier, so 200 with mean 100 and norm
// 0.5 becomes 50. An active table needs one entry per tensor channel, and a nonzero mode is
// refused even when both flags are off.
i32 tqSubMeanAndNorm_neon(TQTENSOR* pstImg, const TQINPNORM* pstNorm) {
    if (pstNorm->enMeanNormMode != 0) {
        TQLOG("Mean Norm Data Shape Err: %d \n", pstNorm->enMeanNormMode);
        return INP_MEAN_MODE;
    }
    bool mean = pstNorm->iMeanFlag == 1, norm = pstNorm->iNormFlag == 1;
    if (!mean && !norm) return 0;
    if ((mean && !pstNorm->pfMean) || (norm && !pstNorm->pfNorm) || !pstImg->pfImgData)
        return INP_MEAN_MODE;
    const i64 n = i64(pstImg->iImgHgt) * pstImg->iImgWth;
    for (i32 c = 0; c < pstImg->iImgChnl; ++c) {
        float* x = pstImg->pfImgData + i64(c) * pstImg->iImgPitch;
        if (mean && norm) {
            const float m = pstNorm->pfMean[c], s = pstNorm->pfNorm[c];
            for (i64 i = 0; i < n; ++i) {
                float t = x[i] - m;
                x[i] = s * t;
            }
        } else if (mean) {
            const float m = pstNorm->pfMean[c];
            for (i64 i = 0; i < n; ++i) x[i] = x[i] - m;
        } else {
            const float s = pstNorm->pfNorm[c];
            for (i64 i = 0; i < n; ++i) x[i] = x[i] * s;
        }
    }
    return 0;
}

i32 tqInpImg_neon(i32 iImgChnl, i32 iImgWth, i32 iImgHgt, const void* pvdImgData, u32 enPixelFormat,
                  u32 enDataType, const TQINPNORM* pstNorm, TQTENSOR* pstOutImg) {
    if (!pstOutImg->pfImgData) return INP_NO_DATA;
    if (!pvdImgData) return INP_RESIZE_NULL;
    const i32 Cn = pstOutImg->iImgChnl, Hn = pstOutImg->iImgHgt, Wn = pstOutImg->iImgWth;
    const i64 P = pstOutImg->iImgPitch;
    float* out = pstOutImg->pfImgData;
    i32 r = 0;
    // Planar data is never resized. Caller planes beyond the tensor's channel count are ignored.
    if (enPixelFormat == PIXEL_R_G_B && (enDataType == TQ_DATA_F32 || enDataType == TQ_DATA_U8)) {
        if (iImgWth != Wn || iImgHgt != Hn) {
            TQLOG("Not Support PIXEL_R_G_B with resize.(InW:%d, OutW:%d, InH:%d, OutH:%d) \n",
                  iImgWth, Wn, iImgHgt, Hn);
            return INP_SIZE;
        }
        // Every plane of the tensor is read from the caller's planes.
        if (iImgChnl < Cn) return INP_SIZE;
        if (enDataType == TQ_DATA_F32) {
            const float* src = static_cast<const float*>(pvdImgData);
            // Source planes follow each other directly while tensor planes are a pitch apart, so
            // the two offsets are computed separately.
            for (i32 c = 0; c < Cn; ++c)
                for (i32 y = 0; y < Hn; ++y)
                    std::memcpy(out + c * P + i64(y) * Wn, src + (i64(c) * iImgHgt + y) * iImgWth,
                                size_t(iImgWth) * sizeof(float));
        } else {
            const u8* src = static_cast<const u8*>(pvdImgData);
            for (i32 c = 0; c < Cn; ++c)
                for (i32 y = 0; y < iImgHgt; ++y)
                    for (i32 x = 0; x < iImgWth; ++x)
                        out[c * P + i64(y) * Wn + x] = float(
                            src[i64(c) * Hn * Wn + i64(y) * Wn + x]);
        }
    } else {
        const u8* src = static_cast<const u8*>(pvdImgData);
        i32 bpp, planes;
        codeShape(enPixelFormat, &bpp, &planes);
        const bool resize = iImgWth != Wn || iImgHgt != Hn;
        // The resized pixels keep the caller's channel count.
        if (resize && iImgChnl != 1 && iImgChnl != 3 && iImgChnl != 4) {
            std::printf("input_channel = %d : not implemented!\n", iImgChnl);
            return INP_RESIZE_CHNL;
        }
        // A code that reads more bytes a pixel than the caller's pixels hold
        // would read past them.
        if (bpp > iImgChnl) return INP_RESIZE_CHNL;
        if (resize) {
            // This size suffices as long as the pitch is at least Wn * Hn. A failed allocation is
            // caught by the null check in the resize, which returns INP_RESIZE_NULL.
            u8* scratch = static_cast<u8*>(tqFastMalloc_Align16Byte(size_t(iImgChnl) * size_t(P)));
            r = tqResizeU8Bilinear_neon(src, iImgChnl, iImgWth, iImgHgt, scratch, Wn, Hn);
            // Resizing comes before conversion, so it filters the caller's channels as bytes and
            // the converter sees the size it demands.
            if (r == 0) r = tqPixelToPlanar(scratch, Wn, Hn, enPixelFormat, pstOutImg);
            tqFastFree_Align16Byte(scratch);
        } else {
            r = tqPixelToPlanar(src, iImgWth, iImgHgt, enPixelFormat, pstOutImg);
        }
        // Stopping here keeps normalisation off a tensor that was not filled.
        if (r != 0) return r;
    }
    r = tqSubMeanAndNorm_neon(pstOutImg, pstNorm);
    if (r != 0) TQLOG("tqSubMeanAndNorm_neon Err: %x \n", r);
    return r;
}

// The tensor and the normalisation settings live inside the parameter block, so tqInpImg_neon gets
// valid addresses for both, which it reads without a null check.
i32 tqExeInpImg(void* pvdLayerParam) {
    TQINPIMGPARAM* p = static_cast<TQINPIMGPARAM*>(pvdLayerParam);
    return tqInpImg_neon(p->iImgChnl, p->iImgWth, p->iImgHgt, p->pvdImgData, p->enPixelFormat,
                         p->enDataType, &p->stNorm, &p->stOutImg);
}
