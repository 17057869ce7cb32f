// Built with the renderer, whose images the measures read.
#ifdef PLN_HAVE_SWEEP_RENDER
#include "pano_metric.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace e2e {
namespace {

// Half size by 2x2 means (a last odd row or column is dropped).
Luma halve(const Luma& in) {
    Luma out;
    out.width = in.width / 2;
    out.height = in.height / 2;
    out.px.resize(size_t(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const int s = in.at(2 * x, 2 * y) + in.at(2 * x + 1, 2 * y) + in.at(2 * x, 2 * y + 1) +
                          in.at(2 * x + 1, 2 * y + 1);
            // Adding 2 rounds to the nearest level, halves up: a sum of 9 gives 2, a sum of 10
            // gives 3.
            out.px[size_t(y) * out.width + x] = static_cast<uint8_t>((s + 2) / 4);
        }
    return out;
}

// Squared difference at an offset; false when the overlap is below minPixels.
bool sumAt(const Luma& p, const Luma& t, int dx, int dy, long minPixels, double* mse, long* count) {
    // Bounds in p's pixels, clipped so that x + dx stays inside t: with widths 100 and 300 and dx
    // -20, x runs from 20 to 99.
    const int x0 = std::max(0, -dx), x1 = std::min(p.width, t.width - dx);
    const int y0 = std::max(0, -dy), y1 = std::min(p.height, t.height - dy);
    if (x1 <= x0 || y1 <= y0) return false;
    const long n = long(x1 - x0) * (y1 - y0);
    if (n < minPixels || n == 0) return false;
    // 64 bits, since a square reaches 65025 and about 33,000 of those already overflow 32 signed
    // bits.
    int64_t s = 0;
    for (int y = y0; y < y1; ++y) {
        const uint8_t* a = &p.px[size_t(y) * p.width];
        const uint8_t* b = &t.px[size_t(y + dy) * t.width + dx];
        for (int x = x0; x < x1; ++x) {
            const int d = int(a[x]) - int(b[x]);
            s += d * d;
        }
    }
    *mse = double(s) / double(n);
    *count = n;
    return true;
}

// An offset in the pixels of the pyramid level last searched, so it must be doubled on the way
// down; an infinite mse marks a candidate that found no qualifying offset there.
struct Candidate {
    int dx, dy;
    double mse;
};

}  // namespace

bool lumaOfImage(const PlaneImage& img, Luma* out) {
    if (!img.plane[0] || img.width <= 0 || img.height <= 0) return false;
    // YUYV interleaves luma with chroma, so luma is every second byte; the other accepted formats
    // hold it alone in plane 0, and chroma is never read.
    const bool packed = img.format == PLN_FMT_YUYV;
    switch (img.format) {
    case PLN_FMT_YUYV:
    case PLN_FMT_I420:
    case PLN_FMT_YV12:
    case PLN_FMT_GREY:
    case PLN_FMT_NV12:
    case PLN_FMT_NV21:
    case PLN_FMT_NV16:
    case PLN_FMT_NV61: break;
    default: return false;
    }
    out->width = img.width;
    out->height = img.height;
    out->px.resize(size_t(img.width) * img.height);
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* row = img.plane[0] + size_t(y) * img.pitch[0];
        for (int x = 0; x < img.width; ++x)
            out->px[size_t(y) * img.width + x] = packed ? row[2 * x] : row[x];
    }
    return true;
}

void lumaOfRgb(const sweep::RgbImage& rgb, Luma* out) {
    sweep::Frame f;
    sweep::rgbToFrame(rgb, PLN_FMT_GREY, &f);
    PlaneImage im = f.image();
    lumaOfImage(im, out);
}

bool compareAt(const Luma& pano, const Luma& truth, int dx, int dy, Registration* out) {
    double mse = 0;
    long n = 0;
    if (!sumAt(pano, truth, dx, dy, 1, &mse, &n)) return false;
    out->dx = dx;
    out->dy = dy;
    out->mse = mse;
    out->overlap = n;
    // Equal pixels would divide by zero, hence the fixed 99; an mse of 65.025 gives 10 *
    // log10(1000) = 30 dB.
    out->psnr = mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
    return true;
}

bool registerToTruth(const Luma& pano, const Luma& truth, double minOverlap, Registration* out) {
    // Pyramids down to a panorama of at most 160 pixels on its longer side.
    std::vector<Luma> P{pano}, T{truth};
    // Both images are halved together so that offsets scale alike in each: a 1280x720 panorama
    // takes three halvings to 160x90. A side under 16 in either image stops this early and leaves
    // a larger top level.
    while (std::max(P.back().width, P.back().height) > 160 && P.back().width >= 16 &&
           P.back().height >= 16 && T.back().width >= 16 && T.back().height >= 16) {
        P.push_back(halve(P.back()));
        T.push_back(halve(T.back()));
    }
    const int top = int(P.size()) - 1;
    // Every offset on the top level; the few best go down.
    const Luma &pt = P[top], &tt = T[top];
    // A share of the panorama's pixels, rounded up; at minOverlap 1.0 only offsets that put the
    // whole panorama on the truth pass.
    const long minTop = long(std::ceil(minOverlap * double(pt.width) * pt.height));
    std::vector<Candidate> cands;
    for (int dy = -pt.height + 1; dy < tt.height; ++dy)
        for (int dx = -pt.width + 1; dx < tt.width; ++dx) {
            double mse;
            long n;
            if (sumAt(pt, tt, dx, dy, minTop, &mse, &n)) cands.push_back({dx, dy, mse});
        }
    if (cands.empty()) return false;
    // Several are kept because the best offset on the reduced pair need not lead to the best at
    // full resolution.
    const size_t keep = std::min<size_t>(8, cands.size());
    std::partial_sort(cands.begin(), cands.begin() + keep, cands.end(),
                      [](const Candidate& a, const Candidate& b) { return a.mse < b.mse; });
    cands.resize(keep);
    for (int lv = top - 1; lv >= 0; --lv) {
        const long minLv = long(std::ceil(minOverlap * double(P[lv].width) * P[lv].height));
        for (Candidate& c : cands) {
            Candidate best{0, 0, std::numeric_limits<double>::infinity()};
            for (int ey = -2; ey <= 2; ++ey)
                for (int ex = -2; ex <= 2; ++ex) {
                    double mse;
                    long n;
                    // One pixel on the level above is two here, and the margin of 2 absorbs the
                    // coarse level's rounding: a dx of 7 is tried as 12 to 16.
                    const int dx = 2 * c.dx + ex, dy = 2 * c.dy + ey;
                    if (sumAt(P[lv], T[lv], dx, dy, minLv, &mse, &n) && mse < best.mse)
                        best = {dx, dy, mse};
                }
            c = best;
        }
    }
    const Candidate* best = nullptr;
    for (const Candidate& c : cands)
        if (std::isfinite(c.mse) && (!best || c.mse < best->mse)) best = &c;
    return best && compareAt(pano, truth, best->dx, best->dy, out);
}

bool seamSteps(const Luma& pano, const Luma& truth, const Registration& reg, int axis, int band,
               StepProfile* out) {
    const int along = axis == 1 ? pano.height : pano.width;
    const int across = axis == 1 ? pano.width : pano.height;
    std::vector<double> sp(along, 0), st(along, 0);
    double sumT = 0;
    long n = 0;
    for (int a = 0; a < along; ++a)
        for (int c = 0; c < across; ++c) {
            const int x = axis == 1 ? c : a, y = axis == 1 ? a : c;
            const int tx = x + reg.dx, ty = y + reg.dy;
            if (tx < 0 || ty < 0 || tx >= truth.width || ty >= truth.height) continue;
            const int t = truth.at(tx, ty);
            // Left out of both sums, so that the ratio of panorama to truth compares the same
            // pixels.
            if (t < 20 || t > 200) continue;
            sp[a] += pano.at(x, y);
            st[a] += t;
            sumT += t;
            ++n;
        }
    // A band of 0 would pass the half-full test below with zero counts and divide by them.
    if (n == 0 || band < 1) return false;
    // -1 marks a position without usable truth; real ratios are never negative.
    std::vector<double> g(along, -1);
    for (int a = 0; a < along; ++a)
        if (st[a] > 0) g[a] = sp[a] / st[a];
    *out = StepProfile();
    out->meanTruth = sumT / double(n);
    for (int a = band; a + band <= along; ++a) {
        double s0 = 0, s1 = 0;
        int n0 = 0, n1 = 0;
        for (int k = 0; k < band; ++k) {
            if (g[a - 1 - k] >= 0) s0 += g[a - 1 - k], ++n0;
            if (g[a + k] >= 0) s1 += g[a + k], ++n1;
        }
        if (n0 * 2 < band || n1 * 2 < band) continue;
        // Turns the ratios into luma levels: means of 1.00 before and 1.05 after at a mean truth
        // of 100 make a step of 5.
        const double step = std::fabs(s1 / n1 - s0 / n0) * out->meanTruth;
        // The test of at records the first measured position even when its step is 0, so a flat
        // profile still returns true; ties keep the earliest.
        if (step > out->worst || out->at < 0) {
            out->worst = step;
            out->at = a;
        }
    }
    return out->at >= 0;
}

}  // namespace e2e
#endif
