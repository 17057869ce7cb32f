// Data movement: concat, permute, flatten and two-times up-sampling.
#include "tqnn/tqnn_types.h"

#include <cstring>

#include "simd.h"

namespace {

// Moves float tensors between layouts: joining a list, reordering the three indices, packing
// planes together, or doubling rows and columns with a gain. The tqExe functions unpack a
// parameter block, run the matching kernel and log a non-zero result. Before writing, a kernel
// compares the output's shape with what it is about to produce through its CheckShape function,
// which can also be called alone. Channels lie one pitch apart and rows inside a channel are
// packed, so copies must step over the gap between planes. Inputs and outputs must not overlap.
enum { CONCAT_BAD = 644, PERM_NULL = 770, PERM_DATA = 771, PERM_BAD = 772 };
enum { FLAT_NULL = 802, FLAT_DATA = 803, FLAT_BAD = 804, UPS_BAD = 100 };

using namespace pln;

// A count of zero or less copies nothing, which also keeps a negative count from turning into a
// huge size_t. The ranges must not overlap, as memcpy requires.
void copyFloats(float* d, const float* s, i64 n) {
    if (n > 0) std::memcpy(d, s, size_t(n) * 4);
}

// The output shape a concatenation along the code makes; false for a code
// the kernel does not know or inputs it refuses.
bool concatShape(const TQTENSLIST* L, i32 iAxis, i64* c, i64* h, i64* w) {
    const TQTENSOR* t = L->pstTensData;
    *c = t[0].iImgChnl;
    *h = t[0].iImgHgt;
    *w = t[0].iImgWth;
    // Tensor 0 seeds all three sizes, so the sum starts at the second one.
    for (i32 k = 1; k < L->iTensLen; ++k) {
        // The code is the dimension count times 256 plus the index of the joined dimension: 513 is
        // 2 * 256 + 1, the width of a matrix, and 768 is 3 * 256 + 0, the channels of an image.
        switch (iAxis) {
        case 256: *w += t[k].iImgWth; break;
        case 512: *h += t[k].iImgHgt; break;
        case 513: *w += t[k].iImgWth; break;
        case 768: *c += t[k].iImgChnl; break;
        case 769: *h += t[k].iImgHgt; break;
        case 770:
            // tqConcat compares nothing itself for this code, so the sizes that must agree are
            // tested here. For the other codes this function only adds up the joined size.
            if (t[k].iImgChnl != t[0].iImgChnl || t[k].iImgHgt != t[0].iImgHgt) return false;
            *w += t[k].iImgWth;
            break;
        default: return false;
        }
    }
    return true;
}

}  // namespace

// Sizes other than the joined one are taken from tensor 0. Except for code 770, their agreement
// across the list is not tested here; tqConcat compares them before it calls this function.
i32 tqConcatCheckShape(const TQTENSLIST* pstInpList, i32 iAxis, const TQTENSOR* pstOutImg) {
    if (!pstInpList || pstInpList->iTensLen < 1 || !pstOutImg) return CONCAT_BAD;
    const TQTENSOR* t = pstInpList->pstTensData;
    for (i32 k = 0; k < pstInpList->iTensLen; ++k)
        if (t[k].iDims != t[0].iDims) return CONCAT_BAD;
    // Ties the code to the tensors' rank: 769 / 256 is 3, so it is accepted for three-dimensional
    // inputs only.
    if (iAxis / 256 != t[0].iDims) return CONCAT_BAD;
    i64 c, h, w;
    if (!concatShape(pstInpList, iAxis, &c, &h, &w)) return CONCAT_BAD;
    // The sums are 64-bit, so a total beyond the i32 range shows up as a mismatch instead of
    // wrapping round.
    if (c != pstOutImg->iImgChnl || h != pstOutImg->iImgHgt || w != pstOutImg->iImgWth)
        return CONCAT_BAD;
    return 0;
}

// Works in three stages: compare the sizes that are not joined, check the output shape and the
// data pointers, then copy. Nothing is written until the first two have passed. The list must not
// be null, since its length is read first.
i32 tqConcat(const TQTENSLIST* pstInpList, i32 iDims, i32 iAxis, TQTENSOR* pstOutImg) {
    const i32 n = pstInpList->iTensLen;
    // An empty list counts as success and leaves the output as it was.
    if (n < 1) return 0;
    const TQTENSOR* t = pstInpList->pstTensData;
    TQTENSOR* o = pstOutImg;
    if (iDims == 1) {
        if (iAxis != 256) {
            TQLOG("concat not supported\n");
            return CONCAT_BAD;
        }
    } else if (iDims == 2) {
        if (iAxis == 512) {
            // Matrices are stacked one below the other, so they need a common width.
            for (i32 k = 1; k < n; ++k)
                if (t[k].iImgWth != t[0].iImgWth) {
                    TQLOG(
                        "pstInpTensor->pstTensData[0].iImgWth: %d, "
                        "pstInpTensor->pstTensData[%d].iImgWth: %d\n",
                        t[0].iImgWth, k, t[k].iImgWth);
                    return CONCAT_BAD;
                }
        } else if (iAxis == 513) {
            // Matrices are set side by side, so they need the same number of rows.
            for (i32 k = 1; k < n; ++k)
                if (t[k].iImgHgt != t[0].iImgHgt) {
                    TQLOG("iInpImgHgt: %d, pstInpTensor->pstTensData[%d].iImgHgt: %d\n",
                          t[0].iImgHgt, k, t[k].iImgHgt);
                    return CONCAT_BAD;
                }
        } else {
            TQLOG("iAxis: %d \n", iAxis);
            return CONCAT_BAD;
        }
    } else if (iDims == 3) {
        if (iAxis == 768) {
            // Joining channels needs planes of equal height and width.
            for (i32 k = 1; k < n; ++k)
                if (t[k].iImgWth != t[0].iImgWth || t[k].iImgHgt != t[0].iImgHgt) {
                    TQLOG(
                        "pstInpTensor->pstTensData[0].iImgWth: %d, "
                        "pstInpTensor->pstTensData[%d].iImgWth: %d, "
                        "pstInpTensor->pstTensData[0].iImgHgt: %d, "
                        "pstInpTensor->pstTensData[%d].iImgHgt: %d\n",
                        t[0].iImgWth, k, t[k].iImgWth, t[0].iImgHgt, k, t[k].iImgHgt);
                    return CONCAT_BAD;
                }
        } else if (iAxis == 769) {
            // Planes are stacked downwards within each channel, so width and channel count must
            // agree.
            for (i32 k = 1; k < n; ++k)
                if (t[k].iImgWth != t[0].iImgWth || t[k].iImgChnl != t[0].iImgChnl) {
                    TQLOG(
                        "pstInpTensor->pstTensData[0].iImgWth: %d, "
                        "pstInpTensor->pstTensData[%d].iImgWth: %d, "
                        "pstInpTensor->pstTensData[0].iImgChnl: %d, "
                        "pstInpTensor->pstTensData[%d].iImgChnl: %d\n",
                        t[0].iImgWth, k, t[k].iImgWth, t[0].iImgChnl, k, t[k].iImgChnl);
                    return CONCAT_BAD;
                }
        } else if (iAxis != 770) {
            TQLOG("iAxis: %d\n", iAxis);
            return CONCAT_BAD;
        }
    } else {
        TQLOG("concat not supported\n");
        return CONCAT_BAD;
    }
    // Never more than the output holds.
    if (tqConcatCheckShape(pstInpList, iAxis, o) != 0) {
        TQLOG("concat output shape error\n");
        return CONCAT_BAD;
    }
    for (i32 k = 0; k < n; ++k)
        if (!t[k].pfImgData) return CONCAT_BAD;
    if (!o->pfImgData) return CONCAT_BAD;
    float* d = o->pfImgData;
    switch (iAxis) {
    case 256:
        // The step runs after ++k, so t[k - 1] is the tensor just copied. Widths 3 and 5 land at
        // offsets 0 and 3.
        for (i32 k = 0; k < n; ++k, d += t[k - 1].iImgWth)
            copyFloats(d, t[k].pfImgData, t[k].iImgWth);
        break;
    case 512:
        for (i32 k = 0; k < n; ++k) {
            // A matrix has packed rows, so it is copied as a single run, and the next one starts
            // right after it.
            i64 len = i64(t[k].iImgHgt) * t[k].iImgWth;
            copyFloats(d, t[k].pfImgData, len);
            d += len;
        }
        break;
    case 513:
        for (i32 r = 0; r < t[0].iImgHgt; ++r) {
            // Each output row is filled from the same row of every input. With widths 2 and 3 the
            // output row holds 5 floats, and row 1 starts at offset 5.
            float* row = o->pfImgData + i64(r) * o->iImgWth;
            for (i32 k = 0; k < n; ++k) {
                copyFloats(row, t[k].pfImgData + i64(r) * t[k].iImgWth, t[k].iImgWth);
                row += t[k].iImgWth;
            }
        }
        break;
    case 768:
        for (i32 k = 0; k < n; ++k) {
            // Whole pitches are copied, gaps included, so the channels of the next tensor fall on
            // plane boundaries. This relies on the inputs and the output having the same pitch.
            i64 len = i64(t[k].iImgChnl) * t[k].iImgPitch;
            copyFloats(d, t[k].pfImgData, len);
            d += len;
        }
        break;
    case 769:
        for (i32 c = 0; c < t[0].iImgChnl; ++c) {
            // Each channel restarts from the output's own pitch, because the joined planes may
            // leave a gap at the end. With width 4 and heights 2 and 3, a channel receives 8
            // floats and then 12.
            float* p = o->pfImgData + i64(c) * o->iImgPitch;
            for (i32 k = 0; k < n; ++k) {
                i64 len = i64(t[k].iImgHgt) * t[k].iImgWth;
                copyFloats(p, t[k].pfImgData + i64(c) * t[k].iImgPitch, len);
                p += len;
            }
        }
        break;
    case 770:
        for (i32 c = 0; c < t[0].iImgChnl; ++c) {
            float* p = o->pfImgData + i64(c) * o->iImgPitch;
            // p runs on through the packed output rows, taking row h from each input in turn
            // before moving to the next row.
            for (i32 h = 0; h < t[0].iImgHgt; ++h)
                for (i32 k = 0; k < n; ++k) {
                    copyFloats(p, t[k].pfImgData + i64(c) * t[k].iImgPitch + i64(h) * t[k].iImgWth,
                               t[k].iImgWth);
                    p += t[k].iImgWth;
                }
        }
        break;
    }
    return 0;
}

namespace {

// Sizes of the output's three indices for an order, from (C, H, W).
void permuted(i32 order, i64 C, i64 H, i64 W, i64* a, i64* b, i64* c) {
    // Each row names the input size that becomes the output's channels, height and width. Order 3
    // turns (C, H, W) = (3, 4, 5) into (4, 5, 3). The order must already be within 0 to 5, as it
    // indexes the table directly.
    static const int kIdx[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                   {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    const i64 s[3] = {C, H, W};
    *a = s[kIdx[order][0]];
    *b = s[kIdx[order][1]];
    *c = s[kIdx[order][2]];
}

}  // namespace

i32 tqPermuteCheckShape(const TQTENSOR* in, i32 iOrder, const TQTENSOR* out) {
    // The unsigned cast turns a negative order into a large number, so one comparison rejects both
    // ends.
    if (u32(iOrder) > 5) return PERM_BAD;
    i64 a, b, c;
    permuted(iOrder, in->iImgChnl, in->iImgHgt, in->iImgWth, &a, &b, &c);
    return (a == out->iImgChnl && b == out->iImgHgt && c == out->iImgWth) ? 0 : PERM_BAD;
}

// Input and output pitches are kept apart, since a reordered plane has other dimensions and may
// have another pitch. In the loops below c, h and w are always input indices, and only the output
// position changes with the order.
i32 tqPermute(const TQTENSOR* pstInpImg, i32 iOrder, TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstOutImg) {
        TQLOG("pstInpImg: %p, pstOutImg: %p\n", static_cast<const void*>(pstInpImg),
              static_cast<void*>(pstOutImg));
        return PERM_NULL;
    }
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData) {
        TQLOG("pstInpImg->pfImgData: %p, pstOutImg->pfImgData: %p\n",
              static_cast<void*>(pstInpImg->pfImgData), static_cast<void*>(pstOutImg->pfImgData));
        return PERM_DATA;
    }
    // Tested ahead of the shape check so that an unsupported order gets its own message; the
    // returned code is the same.
    if (u32(iOrder) > 5) {
        TQLOG("premute op not supported \n");
        return PERM_BAD;
    }
    if (tqPermuteCheckShape(pstInpImg, iOrder, pstOutImg) != 0) {
        TQLOG("permute output shape error\n");
        return PERM_BAD;
    }
    const TQTENSOR* in = pstInpImg;
    const i64 C = in->iImgChnl, H = in->iImgHgt, W = in->iImgWth, ip = in->iImgPitch;
    const i64 op = pstOutImg->iImgPitch;
    float* o = pstOutImg->pfImgData;
    const float* x = in->pfImgData;
    switch (iOrder) {
    case 0:
        // The shape is unchanged, but copying plane by plane allows for two different pitches.
        for (i64 c = 0; c < C; ++c) copyFloats(o + c * op, x + c * ip, H * W);
        break;
    case 1:
        // Each plane is transposed, so output rows are H long. With H = 2 and W = 3, the value at
        // h = 0, w = 2 moves from offset 2 to offset 4.
        for (i64 c = 0; c < C; ++c)
            for (i64 h = 0; h < H; ++h)
                for (i64 w = 0; w < W; ++w) o[c * op + w * H + h] = x[c * ip + h * W + w];
        break;
    // Rows stay whole when channels and rows trade places, so each can be copied as a run.
    case 2:
        for (i64 c = 0; c < C; ++c)
            for (i64 h = 0; h < H; ++h) copyFloats(o + h * op + c * W, x + c * ip + h * W, W);
        break;
    case 3:
        // Input row h becomes an output plane in which the C channel values of one column lie next
        // to each other. With C = 3, column 2 of channel 1 goes to p[7].
        for (i64 h = 0; h < H; ++h) {
            float* p = o + h * op;
            for (i64 c = 0; c < C; ++c) {
                const float* s = x + c * ip + h * W;
                for (i64 w = 0; w < W; ++w) p[w * C + c] = s[w];
            }
        }
        break;
    case 4:
        // Input column w selects the output plane, the channel its row, and the input row its
        // column.
        for (i64 c = 0; c < C; ++c)
            for (i64 h = 0; h < H; ++h)
                for (i64 w = 0; w < W; ++w) o[w * op + c * H + h] = x[c * ip + h * W + w];
        break;
    case 5:
        // The index order is fully reversed: w selects the plane, h the row and c the column.
        for (i64 c = 0; c < C; ++c)
            for (i64 h = 0; h < H; ++h)
                for (i64 w = 0; w < W; ++w) o[w * op + h * C + c] = x[c * ip + h * W + w];
        break;
    }
    return 0;
}

// Accepts the index ranges 0 to 1, 0 to 2 and 1 to 2, then compares only element totals. An input
// of 2 x 3 x 4 fits any output shape with 24 elements.
i32 tqFlattenCheckShape(const TQTENSOR* in, i32 iAxis, i32 iEndAxis, const TQTENSOR* out) {
    bool pair = (iAxis == 0 && iEndAxis == 1) || (iAxis == 0 && iEndAxis == 2) ||
                (iAxis == 1 && iEndAxis == 2);
    if (!pair) return FLAT_BAD;
    i64 n = i64(in->iImgChnl) * in->iImgHgt * in->iImgWth;
    return n == i64(out->iImgChnl) * out->iImgHgt * out->iImgWth ? 0 : FLAT_BAD;
}

i32 tqFlatten(const TQTENSOR* pstInpImg, i32 iAxis, i32 iEndAxis, TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstOutImg) {
        TQLOG("pstInImg: %p, pstOutImg: %p\n", static_cast<const void*>(pstInpImg),
              static_cast<void*>(pstOutImg));
        return FLAT_NULL;
    }
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData) {
        TQLOG("pstInImg->pfImgData: %p, pstOutImg->pfImgData: %p\n",
              static_cast<void*>(pstInpImg->pfImgData), static_cast<void*>(pstOutImg->pfImgData));
        return FLAT_DATA;
    }
    // Repeats the range test of the shape check so that a bad pair can be logged with its values.
    // The pair does not alter the copy below.
    bool pair = (iAxis == 0 && iEndAxis == 1) || (iAxis == 0 && iEndAxis == 2) ||
                (iAxis == 1 && iEndAxis == 2);
    if (!pair) {
        TQLOG("iAxis: %d, iEndAxis: %d\n", iAxis, iEndAxis);
        return FLAT_BAD;
    }
    if (tqFlattenCheckShape(pstInpImg, iAxis, iEndAxis, pstOutImg) != 0) {
        TQLOG("flatten output shape error\n");
        return FLAT_BAD;
    }
    const TQTENSOR* in = pstInpImg;
    const i64 hw = i64(in->iImgHgt) * in->iImgWth;
    // A vector or a matrix is one run; image planes are joined without their gaps.
    const i64 plane = in->iDims == 3 ? in->iImgPitch : hw;
    // Planes are written hw apart whatever the output's pitch is. Two planes of 6 values with an
    // input pitch of 8 are read at 0 and 8 and written at 0 and 6.
    for (i32 c = 0; c < in->iImgChnl; ++c)
        copyFloats(pstOutImg->pfImgData + c * hw, in->pfImgData + c * plane, hw);
    return 0;
}

// Requires exactly twice the width and height, computed in 64 bits, and either one gain for all
// channels or one for each.
i32 tqUpSampleCheckShape(const TQTENSOR* in, const TQVECTOR* scale, const TQTENSOR* out) {
    if (out->iImgChnl != in->iImgChnl || out->iImgWth != 2 * i64(in->iImgWth) ||
        out->iImgHgt != 2 * i64(in->iImgHgt))
        return UPS_BAD;
    if (scale->iVectLenth != 1 && scale->iVectLenth != in->iImgChnl) return UPS_BAD;
    return 0;
}

i32 tqUpSample_neon(const TQTENSOR* pstInpImg, i32 iFactor1, i32 iFactor2, const TQVECTOR* pstScale,
                    TQTENSOR* pstOutImg) {
    if (!pstInpImg || !pstScale || !pstOutImg) return UPS_BAD;
    const TQTENSOR* in = pstInpImg;
    const i32 W = in->iImgWth, H = in->iImgHgt, C = in->iImgChnl;
    const i32 W2 = pstOutImg->iImgWth, H2 = pstOutImg->iImgHgt;
    // A mismatch with the factors is only logged. The kernel does not use them further, and
    // refusal depends on the doubled shape checked below.
    if (i64(W) * iFactor1 != W2 || i64(H) * iFactor2 != H2)
        TQLOG(
            " In/Out Img size error  iInpImgWth: %d, iOutImgWth: %d, iInpImgHgt: %d, "
            "iOutImgHgt: %d \n",
            W, W2, H, H2);
    const i32 S = pstScale->iVectLenth;
    if (S != 1 && S != C) {
        TQLOG(" scale vector lenth error iScaleLth: %d, ImgChl: %d \n", S, C);
        return UPS_BAD;
    }
    // The kernel doubles both sizes: any other output would be written past or left short.
    if (tqUpSampleCheckShape(in, pstScale, pstOutImg) != 0) return UPS_BAD;
    if (!in->pfImgData || !pstOutImg->pfImgData || !pstScale->pfVectData) return UPS_BAD;
    for (i32 c = 0; c < C; ++c) {
        // A vector of length 1 is shared by all channels.
        const float s = pstScale->pfVectData[S == 1 ? 0 : c];
        const VF32x4 vs = vDupF32x4(s);
        const float* src = in->pfImgData + i64(c) * in->iImgPitch;
        float* dst = pstOutImg->pfImgData + i64(c) * pstOutImg->iImgPitch;
        for (i32 h = 0; h < H; ++h) {
            const float* r = src + i64(h) * W;
            // Input row h feeds output rows 2h and 2h + 1, which receive the same values through
            // d0 and d1.
            float* d0 = dst + i64(2 * h) * W2;
            float* d1 = d0 + W2;
            i32 w = 0;
            for (; w + 4 <= W; w += 4) {
                VF32x4 v = vMulF32x4(vs, vLoadF32x4(r + w));
                // Zipping a vector with itself doubles each value: 1, 2, 3, 4 becomes 1, 1, 2, 2
                // and 3, 3, 4, 4, which makes eight floats of an output row.
                VF32x4x2 z = vZipF32x4(v, v);
                vStoreF32x4(d0 + 2 * w, z.val[0]);
                vStoreF32x4(d0 + 2 * w + 4, z.val[1]);
                vStoreF32x4(d1 + 2 * w, z.val[0]);
                vStoreF32x4(d1 + 2 * w + 4, z.val[1]);
            }
            // Handles the last W % 4 columns. For W = 6, columns 4 and 5 fill output columns 8 to
            // 11 of both rows.
            for (; w < W; ++w) {
                float v = s * r[w];
                d0[2 * w] = d0[2 * w + 1] = d1[2 * w] = d1[2 * w + 1] = v;
            }
        }
    }
    return 0;
}

i32 tqExeConcat(void* pvdLayerParam) {
    TQCONCATPARAM* r = static_cast<TQCONCATPARAM*>(pvdLayerParam);
    // The rank comes from the first tensor. An empty list gives 0 without touching the array, and
    // tqConcat then returns before it looks at the rank.
    i32 dims = r->stInpList.iTensLen > 0 ? r->stInpList.pstTensData[0].iDims : 0;
    i32 res = tqConcat(&r->stInpList, dims, r->iAxis, &r->stOutImg);
    // Logged in hexadecimal, so 644 appears as 284.
    if (res != 0) TQLOG("%x \n", res);
    return res;
}

i32 tqExePermute(void* pvdLayerParam) {
    TQPERMUTEPARAM* r = static_cast<TQPERMUTEPARAM*>(pvdLayerParam);
    i32 res = tqPermute(&r->stInpImg, r->iOrder, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}

i32 tqExeFlatten(void* pvdLayerParam) {
    TQFLATTENPARAM* r = static_cast<TQFLATTENPARAM*>(pvdLayerParam);
    i32 res = tqFlatten(&r->stInpImg, r->iAxis, r->iEndAxis, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}

i32 tqExeUpSample(void* pvdLayerParam) {
    TQUPSAMPLEPARAM* r = static_cast<TQUPSAMPLEPARAM*>(pvdLayerParam);
    i32 res = tqUpSample_neon(&r->stInpImg, r->iScaleHgt, r->iScaleWth, &r->stScale, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
