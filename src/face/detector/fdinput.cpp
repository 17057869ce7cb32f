// Image regions into network input tensors: fitted to the tensor's aspect,
// sampled at nearest pixels, turned, converted to colour planes or grey.
#include "face/detector/fdetect.h"

#include <cmath>

#include "numeric.h"
#include "vzbase.h"

namespace {

// floor(K * (i - 128) / 256) for the four BT.601 coefficients.
struct YuvTables {
    i32 tb[256], tg1[256], tg2[256], tr[256];
    YuvTables() {
        for (i32 i = 0; i < 256; ++i) {
            // The shift rounds down, also below zero: for i = 127 the product -454 gives -2, where
            // a division would give -1.
            tb[i] = (454 * (i - 128)) >> 8;
            tg1[i] = (88 * (i - 128)) >> 8;
            tg2[i] = (183 * (i - 128)) >> 8;
            tr[i] = (359 * (i - 128)) >> 8;
        }
    }
};
// Filled once during static initialisation and only read afterwards.
const YuvTables kYuv;

// Index in a plane of the sample for tensor column x, row y; a code outside
// 0-7 is taken as upright.
inline i64 turnIndex(i32 w, i32 h, i32 x, i32 y, i32 orientation) {
    switch (orientation) {
    // Codes 1, 3, 5 and 7 swap the axes, so the plane is addressed as w rows of h samples. With w
    // = h = 4, code 1 sends the top left sample to index 3, the top right corner: a clockwise
    // quarter turn. Each code maps the w * h positions one to one, so no sample overwrites
    // another.
    case 1: return i64(x) * h + (h - 1 - y);
    case 2: return i64(h - 1 - y) * w + (w - 1 - x);
    case 3: return i64(w - 1 - x) * h + y;
    case 4: return i64(y) * w + (w - 1 - x);
    case 5: return i64(w - 1 - x) * h + (h - 1 - y);
    case 6: return i64(h - 1 - y) * w + x;
    case 7: return i64(x) * h + y;
    }
    return i64(y) * w + x;
}

inline float clamp255(i32 v) { return float(v < 0 ? 0 : (v > 255 ? 255 : v)); }

enum { KIND_BGR, KIND_YUV, KIND_GREY, KIND_U16 };

struct Sample {
    // Tells which fields count: c0 to c2 for KIND_BGR and KIND_YUV, value for the other two.
    i32 kind;
    i32 c0, c1, c2;  // blue, green, red; or Y, U, V
    i32 value;       // grey or 16-bit value
};

// False for a format that is not read.
bool readSample(const PlaneImage* im, i32 r, i32 c, Sample* s) {
    const u8* p0 = im->plane[0];
    // r and c must already lie inside the image; nothing here checks them. The offset is taken in
    // 64 bits so that a large pitch times the row does not overflow.
    const i64 row = i64(r) * im->pitch[0];
    switch (im->format) {
    case 0x201:
    case 0x204:
    case 0x302:
    case 0x305: {
        const i32 bpp = im->format < 0x300 ? 3 : 4;
        const u8* px = p0 + row + i64(bpp) * c;
        // Both byte orders leave here with blue in c0 and red in c2, so later steps need not know
        // the format.
        const bool rgb = im->format == 0x204 || im->format == 0x305;
        s->kind = KIND_BGR;
        s->c0 = rgb ? px[2] : px[0];
        s->c1 = px[1];
        s->c2 = rgb ? px[0] : px[2];
        return true;
    }
    case 0x501: {
        const u8* line = p0 + row;
        // The last pixel of an odd row has no group of its own: it takes the
        // chroma of the pair before it rather than bytes past the row.
        const i32 g = (c | 1) >= im->width && c >= 2 ? c / 2 - 1 : c / 2;
        s->kind = KIND_YUV;
        // Two pixels share a group of four bytes: luma, U, luma, V. In a row 5 wide, column 4
        // reads luma at byte 8 and, from group 1, U at 5 and V at 7.
        s->c0 = line[2 * i64(c)];
        s->c1 = line[4 * i64(g) + 1];
        s->c2 = line[4 * i64(g) + 3];
        return true;
    }
    case 0x601:
    case 0x605: {
        // One chroma sample covers 2x2 pixels: row 3, column 5 reads row 1, column 2. The two
        // chroma planes may have different pitches, hence two offsets.
        const i64 ci = i64(r / 2) * im->pitch[1] + c / 2;
        const i64 cj = i64(r / 2) * im->pitch[2] + c / 2;
        s->kind = KIND_YUV;
        s->c0 = p0[row + c];
        s->c1 = im->format == 0x601 ? im->plane[1][ci] : im->plane[2][cj];
        s->c2 = im->format == 0x601 ? im->plane[2][cj] : im->plane[1][ci];
        return true;
    }
    case 0x701:
        s->kind = KIND_GREY;
        s->value = p0[row + c];
        return true;
    case 0x801:
    case 0x802: {
        const u8* uv = im->plane[1] + i64(r / 2) * im->pitch[1];
        // Chroma bytes alternate within a row, so columns 4 and 5 both read bytes 4 and 5; the
        // format decides which of the two is U.
        const i32 even = c & ~1, odd = c | 1;
        s->kind = KIND_YUV;
        s->c0 = p0[row + c];
        s->c1 = im->format == 0x801 ? uv[even] : uv[odd];
        s->c2 = im->format == 0x801 ? uv[odd] : uv[even];
        return true;
    }
    case 0xC02: {
        // The pitch is in bytes and the pointer steps in 16-bit units, hence the half.
        const u16* line = reinterpret_cast<const u16*>(p0) + i64(r) * (im->pitch[0] / 2);
        s->kind = KIND_U16;
        s->value = line[c];
        return true;
    }
    }
    return false;
}

}  // namespace

// Scales a box about its centre: 10 to 20 with factor 2 becomes 5 to 25. All of box is read before
// out is written, so both may be the same array.
void fdScaleBox(const float box[4], float factor, float out[4]) {
    const float dx = (box[2] - box[0]) * factor, dy = (box[3] - box[1]) * factor;
    const float cx = (box[0] + box[2]) * 0.5f, cy = (box[1] + box[3]) * 0.5f;
    out[0] = cx - dx * 0.5f;
    out[1] = cy - dy * 0.5f;
    out[2] = out[0] + dx;
    out[3] = out[1] + dy;
}

void fdPutPixel(float* data, i32 w, i32 h, i32 x, i32 y, i32 c0, i32 c1, i32 c2, i32 orientation,
                i32 mode) {
    if (mode != 0 && mode != 1) return;
    const i64 plane = i64(w) * h;
    const i64 at = turnIndex(w, h, x, y, orientation);
    // c0 to c2 arrive as blue, green and red; mode 0 stores the planes in that order and mode 1 in
    // reverse. The clamp is needed because converted YUV overshoots: luma 255 with U 255 gives
    // blue 255 + 225 = 480.
    data[at] = clamp255(mode == 0 ? c0 : c2);
    data[plane + at] = clamp255(c1);
    data[2 * plane + at] = clamp255(mode == 0 ? c2 : c0);
}

i32 fdImageToTensor(PlaneImage* image, float* data, i32 w, i32 h, i32 orientation, i32 mode,
                    float nx1, float ny1, float nx2, float ny2) {
    if (mode != 0 && mode != 1 && mode != 2) return PLN_ERR_ARG;
    const i64 plane = i64(w) * h;
    const i32 planes = mode == 2 ? 1 : 3;
    // Cleared up front because the loops skip the part of the region outside the image, which has
    // to read as 0. data must have room for three planes, or one in mode 2.
    VzMemSet(data, 0, plane * planes * 4);
    switch (image->format) {
    case 0x201:
    case 0x204:
    case 0x302:
    case 0x305:
    case 0x501:
    case 0x601:
    case 0x605:
    case 0x701:
    case 0x801:
    case 0x802:
    case 0xC02: break;
    default: return PLN_ERR_FORMAT;
    }
    const i32 W = image->width, H = image->height;
    const float px = float(W) * nx1, py = float(H) * ny1;
    const float rw = (nx2 - nx1) * float(W), rh = (ny2 - ny1) * float(H);
    // A region of no size or not a number reads nothing.
    if (!(rw > 0.0f) || !(rh > 0.0f) || W < 1 || H < 1 || w < 1 || h < 1) return 0;
    // Limits the loops to tensor positions that fall on the image. With a height of 200, a region
    // from y -100 to 300 and 192 tensor rows, the rows start near 48 and end before (1 - 100/400)
    // * 192 = 144.
    i32 xs = 0, ys = 0, xe = w, ye = h;
    if (px < 0.0f) xs = pln::cvtF32ToI32(0.5f - px * float(w) / rw);
    if (py < 0.0f) ys = pln::cvtF32ToI32(0.5f - py * float(h) / rh);
    if (px + rw >= float(W)) xe = pln::cvtF32ToI32((1.0f - (px + rw - float(W)) / rw) * float(w));
    if (py + rh >= float(H)) ye = pln::cvtF32ToI32((1.0f - (py + rh - float(H)) / rh) * float(h));
    if (xs < 0) xs = 0;
    if (ys < 0) ys = 0;
    if (xe > w) xe = w;
    if (ye > h) ye = h;
    const float sx = rw / float(w), sy = rh / float(h);

    float lo = 0.0f, hi = 0.0f;
    // Grey output is stretched whatever the format. A colour mode switches the stretch on when it
    // meets 16-bit samples, whose range would not fit 0 to 255 otherwise.
    bool any = false, stretch = mode == 2;
    for (i32 y = ys; y < ye; ++y) {
        i32 r = pln::cvtF32ToI32(py + sy * float(y));
        // Guards the edge rows against rounding, since readSample trusts its indices.
        r = r < 0 ? 0 : (r > H - 1 ? H - 1 : r);
        for (i32 x = xs; x < xe; ++x) {
            i32 c = pln::cvtF32ToI32(px + sx * float(x));
            c = c < 0 ? 0 : (c > W - 1 ? W - 1 : c);
            Sample s = {KIND_GREY, 0, 0, 0, 0};
            // The result can be ignored: the switch above has let through just the formats
            // readSample knows.
            readSample(image, r, c, &s);
            const i64 at = turnIndex(w, h, x, y, orientation);
            float v;
            if (mode == 2) {
                if (s.kind == KIND_BGR) {
                    float g = float(s.c2) * 0.299f + float(s.c1) * 0.587f + float(s.c0) * 0.114f;
                    v = clamp255(pln::cvtF32ToI32(g));
                } else if (s.kind == KIND_YUV) {
                    v = float(s.c0);
                } else {
                    v = float(s.value);
                }
                data[at] = v;
            } else if (s.kind == KIND_U16) {
                v = float(s.value);
                data[at] = data[plane + at] = data[2 * plane + at] = v;
                stretch = true;
            } else {
                i32 b, g, rd;
                if (s.kind == KIND_BGR) {
                    b = s.c0, g = s.c1, rd = s.c2;
                } else if (s.kind == KIND_YUV) {
                    b = s.c0 + kYuv.tb[s.c1];
                    g = s.c0 - kYuv.tg1[s.c1] - kYuv.tg2[s.c2];
                    rd = s.c0 + kYuv.tr[s.c2];
                } else {
                    b = g = rd = s.value;
                }
                // Colour pixels are final here and skip the lo and hi tracking below.
                fdPutPixel(data, w, h, x, y, b, g, rd, orientation, mode);
                continue;
            }
            if (!any || v < lo) lo = v;
            if (!any || v > hi) hi = v;
            any = true;
        }
    }
    if (!stretch || !any) return 0;
    // Contrast stretch over exactly the positions written.
    const float k = hi != lo ? 255.0f / (hi - lo) : 0.0f;
    // Visits the same positions as the first pass, through the same turn, so the zero border is
    // left alone. With lo 50 and hi 150, k is 2.55 and a sample of 100 becomes 127.5; a flat
    // picture gets 127.5 throughout.
    for (i32 y = ys; y < ye; ++y) {
        for (i32 x = xs; x < xe; ++x) {
            const i64 at = turnIndex(w, h, x, y, orientation);
            for (i32 p = 0; p < planes; ++p) {
                float* d = data + p * plane + at;
                *d = hi != lo ? k * (*d - lo) : 127.5f;
            }
        }
    }
    return 0;
}

// Fills one tensor per region and reports in normRegions the area really sampled, which
// fdRunDetector needs to map boxes back. The image size must not be zero. On an error it stops,
// with earlier tensors already filled.
i32 fdPrepareInput(PlaneImage* image, const i32* rotations, i32 colourMode, i32 centre, i32 fit,
                   FaceTensor** tensors, const float (*regions)[4], i32 count,
                   float (*normRegions)[4]) {
    for (i32 i = 0; i < count; ++i) {
        const FaceTensor* t = tensors[i];
        const u32 tw = t->dims[3], th = t->dims[2];
        const float r = float(th ? tw / th : 0);
        float b[4];
        fdScaleBox(regions[i], 1.0f, b);
        if (fit == 1) {
            const float bw = b[2] - b[0], bh = b[3] - b[1];
            float dx = 0.0f, dy = 0.0f;
            if (bw / bh > r)
                dy = bw / r - bh;
            else
                dx = bh * r - bw;
            // Padding is split between both sides when centred, and otherwise goes to the right
            // and bottom. For a square tensor a 400x200 region grows by 200 in height, to y -100
            // to 300 or 0 to 400.
            if (centre != 0) {
                dx *= 0.5f;
                dy *= 0.5f;
                b[0] -= dx;
                b[1] -= dy;
            }
            b[2] += dx;
            b[3] += dy;
        }
        const float W = float(image->width), H = float(image->height);
        normRegions[i][0] = b[0] / W;
        normRegions[i][1] = b[1] / H;
        normRegions[i][2] = b[2] / W;
        normRegions[i][3] = b[3] / H;
        // A colour mode other than 1 or 2 falls back to 0, blue plane first.
        const i32 mode = colourMode == 2 ? 2 : (colourMode == 1 ? 1 : 0);
        i32 res = fdImageToTensor(image, t->data, i32(tw), i32(th), rotations[i], mode,
                                  normRegions[i][0], normRegions[i][1], normRegions[i][2],
                                  normRegions[i][3]);
        if (res != 0) return res;
    }
    return 0;
}
