// Slice (one map into consecutive parts along an axis) and shuffle-channel
// (channel groups interleaved).
#include "tqnn/tqnn_types.h"

#include <cstring>

namespace {

// Splits one tensor into consecutive parts along an axis, or interleaves the channels of a tensor
// by group. For a slice, the dimension count and axis code together select the extent to divide.
// tqSliceCheckShape confirms that the outputs fit, and tqSlice then copies them in list order with
// a running offset. The same check serves the network build, so both places accept the same
// shapes. Shuffling moves whole planes and keeps the values inside them in order.
enum { SLICE_NULL = 659, SLICE_AXIS = 660, SHUFFLE_BAD = 100 };

// n counts floats and must not be negative, since the cast to size_t would turn it into a huge
// length. The two ranges must not overlap.
void copyF(float* d, const float* s, i64 n) { std::memcpy(d, s, size_t(n) * sizeof(float)); }

// The input extent an axis code divides, and whether output t keeps the
// other extents of the input; -1 for a code the layer does not serve.
i64 slicedExtent(const TQTENSOR* in, i32 iDims, i32 iAxis) {
    // A code is valid only with its own dimension count: 769 with iDims = 3 gives the height,
    // while 769 with iDims = 2 gives -1.
    if (iDims == 1 && iAxis == 256) return in->iImgWth;
    if (iDims == 2 && iAxis == 512) return in->iImgHgt;
    if (iDims == 2 && iAxis == 513) return in->iImgWth;
    if (iDims == 3 && iAxis == 768) return in->iImgChnl;
    if (iDims == 3 && iAxis == 769) return in->iImgHgt;
    if (iDims == 3 && iAxis == 770) return in->iImgWth;
    return -1;
}

i64 partOf(const TQTENSOR* t, i32 iAxis) {
    switch (iAxis) {
    case 768: return t->iImgChnl;
    case 512:
    case 769: return t->iImgHgt;
    }
    // Codes 256, 513 and 770 divide the width. Unknown codes would land here too, so slicedExtent
    // has to reject them first.
    return t->iImgWth;
}

bool otherExtentsKept(const TQTENSOR* in, i32 iAxis, const TQTENSOR* o) {
    switch (iAxis) {
    case 256: return true;
    case 512: return o->iImgWth == in->iImgWth;
    case 513: return o->iImgHgt == in->iImgHgt;
    // Parts along the channels are copied as whole planes in one block, so their pitch must equal
    // the input's.
    case 768:
        return o->iImgHgt == in->iImgHgt && o->iImgWth == in->iImgWth &&
               o->iImgPitch == in->iImgPitch;
    case 769: return o->iImgChnl == in->iImgChnl && o->iImgWth == in->iImgWth;
    case 770: return o->iImgChnl == in->iImgChnl && o->iImgHgt == in->iImgHgt;
    }
    return false;
}

}  // namespace

// 0 when the outputs are consecutive parts of the input along the axis.
i32 tqSliceCheckShape(const TQTENSOR* in, i32 iDims, i32 iAxis, const TQTENSLIST* outs) {
    const i64 total = slicedExtent(in, iDims, iAxis);
    if (total < 0) return 1;
    i64 sum = 0;
    for (i32 k = 0; k < outs->iTensLen; ++k) {
        const TQTENSOR* o = &outs->pstTensData[k];
        const i64 part = partOf(o, iAxis);
        if (part < 0 || !otherExtentsKept(in, iAxis, o)) return 1;
        // The part has its own height and therefore its own pitch, which must be at least what
        // tqPitchOf gives for that size.
        if (iAxis == 769 && o->iImgPitch < tqPitchOf(o->iImgHgt, o->iImgWth)) return 1;
        if (iAxis == 770 && o->iImgPitch < tqPitchOf(o->iImgHgt, o->iImgWth)) return 1;
        sum += part;
    }
    // The parts may stop short of the input's end. Ten channels cut into 4 and 4 pass, and the
    // last two are not copied.
    return sum <= total ? 0 : 1;
}

i32 tqSlice(const TQTENSOR* pstInpImg, i32 iDims, i32 iAxis, TQTENSLIST* pstOutList) {
    if (!pstInpImg || !pstOutList) {
        TQLOG("pstInImage: %p, pstOutTensor: %p\n", static_cast<const void*>(pstInpImg),
              static_cast<void*>(pstOutList));
        return SLICE_NULL;
    }
    // An empty list succeeds at once, before the axis code or the data pointers are looked at.
    if (pstOutList->iTensLen < 1) return 0;
    if (slicedExtent(pstInpImg, iDims, iAxis) < 0) {
        if (iDims == 2 || iDims == 3)
            TQLOG("Dims: %d,  Axis: %d\n", iDims, iAxis);
        else
            TQLOG("slice not supported\n");
        return SLICE_AXIS;
    }
    // Parts that leave the input, or that lack data, are refused before any copy.
    if (!pstInpImg->pfImgData || !pstOutList->pstTensData ||
        tqSliceCheckShape(pstInpImg, iDims, iAxis, pstOutList) != 0)
        return SLICE_AXIS;
    // Every destination is tested before the first copy, so a missing buffer late in the list
    // cannot leave earlier parts already written.
    for (i32 k = 0; k < pstOutList->iTensLen; ++k)
        if (!pstOutList->pstTensData[k].pfImgData) return SLICE_NULL;
    const TQTENSOR* in = pstInpImg;
    const float* src = in->pfImgData;
    const i64 W = in->iImgWth, H = in->iImgHgt, P = in->iImgPitch;
    // The offset counts in units of the sliced axis: columns, rows or planes. Each case scales it
    // to floats itself.
    i64 off = 0;
    for (i32 k = 0; k < pstOutList->iTensLen; ++k) {
        TQTENSOR* o = &pstOutList->pstTensData[k];
        float* dst = o->pfImgData;
        const i64 Wk = o->iImgWth, Hk = o->iImgHgt, Ck = o->iImgChnl;
        switch (iAxis) {
        case 256:
            copyF(dst, src + off, Wk);
            off += Wk;
            break;
        case 512:
            // Rows lie back to back, so a part is one block. With W = 5 and three rows already
            // taken it starts at float 15.
            copyF(dst, src + off * W, Hk * W);
            off += Hk;
            break;
        case 513:
            // A part's columns are scattered over the input, one piece per row. For W = 10 cut
            // into 4 and 6, the second part reads from column 4 of each row and packs its rows 6
            // apart.
            for (i64 r = 0; r < H; ++r) copyF(dst + r * Wk, src + r * W + off, Wk);
            off += Wk;
            break;
        case 768:
            // Planes are copied at full pitch, padding included, so consecutive channels need just
            // one copy.
            copyF(dst, src + off * P, Ck * P);
            off += Ck;
            break;
        case 769:
            // Each channel is a separate copy because the input and the part step between planes
            // at different pitches.
            for (i64 c = 0; c < in->iImgChnl; ++c)
                copyF(dst + c * o->iImgPitch, src + c * P + off * W, Hk * W);
            off += Hk;
            break;
        case 770:
            // Rows are W apart in the input but Wk apart in the part, so each row of each channel
            // needs its own copy.
            for (i64 c = 0; c < in->iImgChnl; ++c)
                for (i64 h = 0; h < H; ++h)
                    copyF(dst + c * o->iImgPitch + h * Wk, src + c * P + h * W + off, Wk);
            off += Wk;
            break;
        }
    }
    return 0;
}

i32 tqShuffleChannel(const TQTENSOR* pstInpImg, i32 iGroup, TQTENSOR* pstOutImg) {
    const i32 C = pstInpImg->iImgChnl;
    // The zero test avoids a division by zero. Ten channels in 3 groups give k = 3, and since 3 *
    // 3 is not 10 the call is refused.
    const i32 g = iGroup, k = g != 0 ? C / g : 0;
    if (C != k * g) {
        TQLOG("group number error  \n");
        return SHUFFLE_BAD;
    }
    if (g < 1) return 0;
    if (!pstInpImg->pfImgData || !pstOutImg->pfImgData || pstOutImg->iImgChnl != C ||
        pstOutImg->iImgPitch != pstInpImg->iImgPitch)
        return SHUFFLE_BAD;
    const i64 P = pstInpImg->iImgPitch;
    // Plane j of group i moves to position j * g + i. Six channels in 2 groups come out in the
    // order 0, 3, 1, 4, 2, 5. The input and output must be separate buffers, since planes are
    // still being read after others have been written.
    for (i32 i = 0; i < g; ++i)
        for (i32 j = 0; j < k; ++j)
            copyF(pstOutImg->pfImgData + (i64(j) * g + i) * P,
                  pstInpImg->pfImgData + (i64(i) * k + j) * P, P);
    return 0;
}

i32 tqExeSlice(void* pvdLayerParam) {
    TQSLICEPARAM* r = static_cast<TQSLICEPARAM*>(pvdLayerParam);
    i32 res = tqSlice(&r->stInpImg, r->iDims, r->iAxis, &r->stOutList);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}

i32 tqExeShuffleChannel(void* pvdLayerParam) {
    TQSHUFFLEPARAM* r = static_cast<TQSHUFFLEPARAM*>(pvdLayerParam);
    i32 res = tqShuffleChannel(&r->stInpImg, r->iGroup, &r->stOutImg);
    if (res != 0) TQLOG("%x \n", res);
    return res;
}
