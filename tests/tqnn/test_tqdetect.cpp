// Prior boxes and the detection output against plain references: decode,
// per-class threshold and suppression, rows over all classes; the sort's
// order and its stack on adversarial scores.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "tq_kernel_util.h"
#include "tq_test_util.h"

using tqk::Map;

namespace {

// The value -123 is compared exactly in refPriors, separately for each of the four size and step
// fields. When maxs is not empty it is indexed with the position in mins, so it needs at least as
// many entries as mins.
struct PriorCfg {
    int H, W;
    std::vector<float> mins, maxs, ars;
    int flip, clip;
    int imgW, imgH;      // -123: from the second input
    float stepW, stepH;  // -123: image over feature size
};

// Returns all box corners first and then as many variances, so half the length is the width of the
// two-row output. A cell gives one box per min size, one more when maxs is set, and one or two per
// ratio depending on flip. The 5x7 case has 2 * (1 + 1 + 2 * 2) = 12 boxes a cell, hence 35 * 12 *
// 4 = 1680 coordinates and 3360 floats.
std::vector<float> refPriors(const PriorCfg& k, int inW, int inH, const float var[4]) {
    const float IW = float(k.imgW == -123 ? inW : k.imgW),
                IH = float(k.imgH == -123 ? inH : k.imgH);
    // A step of -123 is resolved after the image size, because it divides that size: 192 over 24
    // cells gives 8.
    const float sw = k.stepW == -123.0f ? IW / float(k.W) : k.stepW;
    const float sh = k.stepH == -123.0f ? IH / float(k.H) : k.stepH;
    std::vector<float> row;
    auto put = [&](float cx, float cy, float hw, float hh) {
        row.push_back((cx - hw) / IW);
        row.push_back((cy - hh) / IH);
        row.push_back((cx + hw) / IW);
        row.push_back((cy + hh) / IH);
    };
    for (int r = 0; r < k.H; ++r) {
        float cy = sh * 0.5f + sh * float(r);
        for (int c = 0; c < k.W; ++c) {
            float cx = sw * 0.5f;
            // The column centre grows by repeated addition while the row centre is a single
            // product. With a step such as 192/7 the two ways can round differently, and the test
            // allows no differing value, so this loop must not be folded into a multiplication.
            for (int q = 0; q < c; ++q) cx = cx + sw;
            for (size_t i = 0; i < k.mins.size(); ++i) {
                float s = k.mins[i];
                put(cx, cy, s * 0.5f, s * 0.5f);
                if (!k.maxs.empty()) {
                    // The second square has the geometric mean of both sizes as its side: for 30
                    // and 60 that is sqrt(1800), about 42.43, so half of it is about 21.21.
                    float h = std::sqrt(s * k.maxs[i]) * 0.5f;
                    put(cx, cy, h, h);
                }
                for (float a : k.ars) {
                    // The root and its product or quotient are taken in double and narrowed to
                    // float before halving. For size 30 and ratio 2 the box is about 42.43 by
                    // 21.21, which keeps the area of 900; flip adds the same box with its sides
                    // exchanged.
                    double q = std::sqrt(double(a));
                    float hw = float(s * q) * 0.5f, hh = float(s / q) * 0.5f;
                    put(cx, cy, hw, hh);
                    if (k.flip) put(cx, cy, hh, hw);
                }
            }
        }
    }
    // Clipping runs before the variances are appended, so it touches coordinates only. A NaN fails
    // both comparisons and becomes 0.
    if (k.clip)
        for (float& v : row) v = v > 0.0f && v < 1.0f ? v : (v >= 1.0f ? 1.0f : 0.0f);
    // The length is taken before the loop because each push_back makes the row longer; testing
    // row.size() instead would never end.
    const size_t L = row.size();
    for (size_t i = 0; i < L; ++i) row.push_back(var[i % 4]);
    return row;
}

// The variances here must equal the var array the test hands to refPriors, and the offset must
// equal the 0.5 written into its centre formulas; otherwise engine and reference describe
// different boxes.
TQPRIORBOXPARAM priorRec(const PriorCfg& k) {
    TQPRIORBOXPARAM p{};
    p.afVariance[0] = 0.1f, p.afVariance[1] = 0.1f, p.afVariance[2] = 0.2f, p.afVariance[3] = 0.2f;
    p.iFlip = k.flip;
    p.iClip = k.clip;
    p.iImgW = k.imgW;
    p.iImgH = k.imgH;
    p.fStepW = k.stepW;
    p.fStepH = k.stepH;
    p.fOffset = 0.5f;
    return p;
}

}  // namespace

TEST(TqPriorBox, MatchesReferenceOverConfigurations) {
    // The cases vary the inputs that change the arithmetic: steps that are not whole numbers
    // (5x7), image size and steps given explicitly instead of derived (2x3), and a single cell
    // with a ratio below 1.
    const PriorCfg cases[] = {
        {24, 24, {16, 24}, {}, {}, 0, 0, -123, -123, -123.0f, -123.0f},  // the detector's
        {3, 3, {160}, {}, {}, 0, 0, -123, -123, -123.0f, -123.0f},
        {5, 7, {30, 60}, {60, 90}, {2.0f, 3.0f}, 1, 1, -123, -123, -123.0f, -123.0f},
        {2, 3, {20}, {45}, {2.0f}, 0, 0, 300, 200, 16.0f, 32.0f},
        {1, 1, {100}, {}, {0.5f}, 1, 1, 64, 64, -123.0f, -123.0f},
    };
    const float var[4] = {0.1f, 0.1f, 0.2f, 0.2f};
    for (const PriorCfg& k : cases) {
        SCOPED_TRACE(testing::Message() << k.H << "x" << k.W);
        std::vector<float> want = refPriors(k, 192, 192, var);
        Map feat = Map::img(1, k.H, k.W), img = Map::img(3, 192, 192);
        // Row 0 holds the corners and row 1 the variances, in the same order as the halves of
        // want.
        Map out = Map::mat(2, int(want.size() / 2));
        TQPRIORBOXPARAM p = priorRec(k);
        std::vector<float> mins = k.mins, maxs = k.maxs, ars = k.ars;
        TQVECTOR mv = tqk::vecOf(mins), xv = tqk::vecOf(maxs), av = tqk::vecOf(ars);
        ASSERT_EQ(tqPriorBox(&feat.t, &img.t, &p, &mv, &xv, &av, &out.t), 0);
        EXPECT_EQ(tqk::countDiff(out.buf.get(), want.data(), want.size()), 0);
    }
    // First centre at (4, 4) over a 24x24 map of 192: the first box unclipped.
    const PriorCfg& d = cases[0];
    std::vector<float> r = refPriors(d, 192, 192, var);
    // Min size 16 gives a half side of 8, so around centre 4 the box runs from -4 to 12 before the
    // division by 192.
    EXPECT_FLOAT_EQ(r[0], -4.0f / 192.0f);
    EXPECT_FLOAT_EQ(r[3], 12.0f / 192.0f);
    PriorCfg clip = d;
    // The same first box starts at -4/192, so clipping must turn its left edge into exactly 0.
    clip.clip = 1;
    EXPECT_EQ(refPriors(clip, 192, 192, var)[0], 0.0f);
}

TEST(TqPriorBox, Refusals) {
    tqt::LogCapture log;
    PriorCfg k{2, 2, {16}, {}, {}, 0, 0, -123, -123, -123.0f, -123.0f};
    TQPRIORBOXPARAM p = priorRec(k);
    std::vector<float> mins = {16};
    // A count of 0 with a null pointer is a valid empty vector, as the last call of this test
    // shows.
    TQVECTOR mv = tqk::vecOf(mins), none{0, nullptr};
    // Four cells with one min size make 4 boxes or 16 coordinates a row, so a width of 16 just
    // fits and 12 is one box short.
    Map feat = Map::img(1, 2, 2), img = Map::img(3, 8, 8), out = Map::mat(2, 16),
        shortOut = Map::mat(2, 12);
    EXPECT_EQ(tqPriorBox(&feat.t, &img.t, nullptr, &mv, &none, &none, &out.t), 786);
    EXPECT_EQ(log.lines.size(), 1u);
    // A count of 1 without data is different from an empty vector and has its own code, 787.
    TQVECTOR lost{1, nullptr};
    EXPECT_EQ(tqPriorBox(&feat.t, &img.t, &p, &lost, &none, &none, &out.t), 787);
    // An output row shorter than the priors: refused, nothing written.
    const std::vector<float> before = shortOut.copy();
    EXPECT_NE(tqPriorBox(&feat.t, &img.t, &p, &mv, &none, &none, &shortOut.t), 0);
    EXPECT_EQ(tqk::countDiff(shortOut.buf.get(), before.data(), shortOut.n), 0);
    // The arguments of the refused call succeed once the output is wide enough, which ties that
    // refusal to the width alone.
    EXPECT_EQ(tqPriorBox(&feat.t, &img.t, &p, &mv, &none, &none, &out.t), 0);
}

namespace {

// The sort's scheme with recursion on both sides, over any comparison;
// depth reports the deepest call.
struct RefSort {
    std::function<int(int, int)> cmp;  // sign of score(a) - score(b) for item ids
    // Permuted in place and owned by the caller. Only ids move; whatever cmp looks up by id has to
    // stay where it is during the run.
    std::vector<int>* items;
    int depth = 0, maxDepth = 0;
    // Sorts the inclusive range into descending order. An empty range arrives as hi = lo - 1 and
    // returns before depth is raised, so the increments and decrements stay paired.
    void run(int lo, int hi) {
        if (lo > hi) return;
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        std::vector<int>& v = *items;
        // The pivot is copied by value, because the swaps below may move the element out of the
        // middle slot.
        const int pivot = v[(lo + hi) / 2];
        int i = lo, j = hi;
        // Both scans stop at items equal to the pivot, so ties are exchanged rather than left in
        // place. Two equal items 0, 1 have pivot 0, both scans stop at once and the result is 1,
        // 0. The order of ties is therefore fixed by the scheme but is not stable.
        while (i <= j) {
            while (cmp(v[i], pivot) > 0) ++i;
            while (cmp(v[j], pivot) < 0) --j;
            if (i <= j) std::swap(v[i++], v[j--]);
        }
        // The scans have crossed here, so lo..j and i..hi do not overlap, and an item left between
        // them is already in its final place.
        if (lo < j) run(lo, j);
        if (i < hi) run(i, hi);
        --depth;
    }
};

// Sorts with the engine, returning the labels' order (labels are the indices).
std::vector<int> engineOrder(std::vector<float> scores) {
    // The scores are a by-value copy because the sort rearranges them; the caller's array must
    // keep its order for lookups by index.
    const int n = int(scores.size());
    std::vector<float> boxes(size_t(n) * 4);
    std::vector<i32> labels(n);
    for (int k = 0; k < n; ++k) {
        labels[k] = k;
        // Each box encodes its own index, for example 7, 7.25, 7.5, 7.75 for item 7, so a box
        // separated from its label shows up after the sort. These values are exact in float at the
        // sizes used.
        for (int q = 0; q < 4; ++q) boxes[size_t(k) * 4 + q] = float(k) + 0.25f * q;
    }
    // The bounds are inclusive, hence n - 1.
    tqSortScoreIdx(reinterpret_cast<float(*)[4]>(boxes.data()), labels.data(), scores.data(), 0,
                   n - 1);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(boxes[size_t(k) * 4 + 3], float(labels[k]) + 0.75f);  // boxes move with labels
        if (k) {
            EXPECT_GE(scores[k - 1], scores[k]);
        }
    }
    return std::vector<int>(labels.begin(), labels.end());
}

// Carries the input to the thread and the result back; order may be read only after the thread has
// been joined.
struct SortJob {
    std::vector<float> scores;
    std::vector<int> order;
};

// Thread entry: the whole engine call runs on the stack of the thread that was created, which is
// how the test limits it.
void* sortJob(void* arg) {
    SortJob* j = static_cast<SortJob*>(arg);
    j->order = engineOrder(j->scores);
    return nullptr;
}

}  // namespace

TEST(TqSortScoreIdx, OrderOfTheSchemeWithTies) {
    uint32_t s = 7;
    for (int n : {1, 2, 3, 10, 57, 400}) {
        std::vector<float> scores(n);
        for (float& v : scores) {
            s = s * 1664525u + 1013904223u;
            // The generator's top 12 bits are reduced to nine levels from 0 to 1 in steps of 1/8.
            // With 400 items at least one level occurs 45 times or more.
            v = float((s >> 20) % 9) / 8.0f;  // many equal scores
        }
        std::vector<int> want(n);
        for (int k = 0; k < n; ++k) want[k] = k;
        RefSort r{[&](int a, int b) {
                      return scores[a] > scores[b] ? 1 : (scores[a] < scores[b] ? -1 : 0);
                  },
                  &want};
        r.run(0, n - 1);
        // The whole permutation is compared, so items with equal scores must also come out in the
        // reference's order.
        EXPECT_EQ(engineOrder(scores), want) << n;
    }
}

// The comparison fixes scores while the sort is running, and the fixed scores are then replayed
// against the reference and the engine.
TEST(TqSortScoreIdx, AdversarialScoresKeepTheStackSmall) {
    // Scores built against the middle pivot: each frozen pivot is the lowest
    // score so far, so every partition splits off almost nothing.
    const int n = 16000;
    // Marks a score as not yet fixed. At most n scores get fixed, with values 0 to n - 1, so this
    // value stays above them all.
    const int GAS = n + 1;
    std::vector<int> val(n, GAS);
    int solid = 0;
    std::vector<int> ids(n);
    for (int k = 0; k < n; ++k) ids[k] = k;
    RefSort adv{[&](int a, int b) {
                    // Here b is the pivot. When neither item is fixed, the pivot gets the next
                    // rising value and so ranks below every item still open. In a descending sort
                    // nearly all the others then go to one side. Earlier answers remain true,
                    // because later values are higher still.
                    if (val[a] == GAS && val[b] == GAS) val[b] = solid++;
                    return val[a] > val[b] ? 1 : (val[a] < val[b] ? -1 : 0);
                },
                &ids};
    // This run is made for its effect on val; the resulting order of ids is not used.
    adv.run(0, n - 1);
    std::vector<float> scores(n);
    for (int k = 0; k < n; ++k) scores[k] = float(val[k]);
    // The two-sided recursion goes deep on these scores...
    std::vector<int> want(n);
    for (int k = 0; k < n; ++k) want[k] = k;
    // The fixed scores give the same answers as during construction, so this run follows the same
    // path and reaches the same depth.
    RefSort plain{[&](int a, int b) {
                      return scores[a] > scores[b] ? 1 : (scores[a] < scores[b] ? -1 : 0);
                  },
                  &want};
    plain.run(0, n - 1);
    // Guards the point of the test: with shallow recursion the small stack would prove nothing.
    // More than 4000 nested calls would have fewer than 33 bytes each in 128 KiB.
    ASSERT_GT(plain.maxDepth, n / 4);
    // ...the engine's sort runs on a 128 KiB stack and gives the same order.
    SortJob job{scores, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size takes effect only for threads created with this attribute, so it has to be set
    // before pthread_create.
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, sortJob, &job), 0);
    // The thread works on job, which lives in this frame, so the join must come before order is
    // read and before the test returns.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.order, want);
}

namespace {

// P priors and C classes. loc holds 4 offsets per prior, conf holds C scores per prior with the
// class running fastest, and prior holds P * 4 corners followed by P * 4 variances.
struct DetIn {
    int P, C;
    std::vector<float> loc, conf, prior;
};

// The same arguments always give the same data, since the generator starts from seed and wraps
// modulo 2^32.
DetIn randomDet(int P, int C, uint32_t seed) {
    DetIn d{P, C, std::vector<float>(size_t(P) * 4), std::vector<float>(size_t(P) * C),
            std::vector<float>(size_t(P) * 8)};
    uint32_t s = seed;
    auto rnd = [&]() {
        s = s * 1664525u + 1013904223u;
        // Sixteen bits over 65536 are exact in float and stay below 1.
        return float((s >> 8) & 0xFFFF) / 65536.0f;
    };
    for (int p = 0; p < P; ++p) {
        // The declarators are evaluated left to right, so the draws have a fixed order. Sides lie
        // between 0.05 and 0.25, and boxes near the border may reach outside 0 to 1.
        float cx = rnd(), cy = rnd(), w = 0.05f + 0.2f * rnd(), h = 0.05f + 0.2f * rnd();
        float* b = &d.prior[size_t(p) * 4];
        b[0] = cx - w / 2, b[1] = cy - h / 2, b[2] = cx + w / 2, b[3] = cy + h / 2;
        float* v = &d.prior[size_t(P) * 4 + size_t(p) * 4];
        v[0] = 0.1f, v[1] = 0.1f, v[2] = 0.2f, v[3] = 0.2f;
        for (int q = 0; q < 4; ++q) d.loc[size_t(p) * 4 + q] = rnd() * 2.0f - 1.0f;
        // Distinct scores, so the output order does not hang on ties.
        for (int c = 0; c < C; ++c)
            d.conf[size_t(p) * C + c] = float(p * C + c + 1) / float(P * C + 2) * rnd();
    }
    return d;
}

// The fields stand in the order of the six floats of an output row.
struct Row {
    float label, score, b[4];
};

// The sort's scheme over rows by score (RefSort on their positions).
void hoareSort(std::vector<Row>& rows) {
    // Positions are sorted instead of rows because the comparison reads rows by position; they are
    // rearranged only once the order is final.
    std::vector<int> ids(rows.size());
    for (size_t k = 0; k < ids.size(); ++k) ids[k] = int(k);
    RefSort r{[&](int a, int b) {
                  return rows[a].score > rows[b].score ? 1
                                                       : (rows[a].score < rows[b].score ? -1 : 0);
              },
              &ids};
    // The size is converted to int before subtracting, so an empty list gives -1 and run returns
    // at once.
    r.run(0, int(ids.size()) - 1);
    std::vector<Row> out;
    for (int k : ids) out.push_back(rows[size_t(k)]);
    rows = out;
}

// Plain reference: decode, threshold, sort, suppress per class, join, sort,
// cut. Sorts are stable, or with hoare set the sort's own scheme, whose
// order of equal scores the engine must give.
std::vector<Row> refDet(const DetIn& d, const TQDETOUTPARAM& p, bool hoare = false) {
    // Engine rows are compared with these without tolerance, so the grouping of the float
    // operations below is part of the reference.
    const int P = d.P, C = d.C;
    std::vector<std::array<float, 4>> boxes(P);
    for (int q = 0; q < P; ++q) {
        const float* b = &d.prior[size_t(q) * 4];
        const float* v = &d.prior[size_t(P) * 4 + size_t(q) * 4];
        const float* l = &d.loc[size_t(q) * 4];
        float pw = b[2] - b[0], ph = b[3] - b[1];
        // Variance times offset is formed first and then scaled by the prior's size; another
        // grouping could round differently. Zero offsets leave the centre unchanged.
        float vxl = v[0] * l[0], vyl = v[1] * l[1];
        float cx = (b[0] + b[2]) * 0.5f + pw * vxl;
        float cy = (b[1] + b[3]) * 0.5f + ph * vyl;
        float vwl = v[2] * l[2], vhl = v[3] * l[3];
        // Exponential and product are computed in double and narrowed once. A zero offset gives
        // exp(0) = 1 and keeps the prior's size.
        float w = float(std::exp(double(vwl)) * double(pw)),
              h = float(std::exp(double(vhl)) * double(ph));
        boxes[q] = {cx - w * 0.5f, cy - h * 0.5f, cx + w * 0.5f, cy + h * 0.5f};
    }
    auto byScore = [](const Row& a, const Row& b) { return a.score > b.score; };
    auto iou = [](const float* a, const float* b) {
        float inter = 0;
        // Boxes that only share an edge pass this test, but one factor is then 0 and so is the
        // intersection.
        if (!(b[0] > a[2] || b[2] < a[0] || b[1] > a[3] || b[3] < a[1]))
            inter = (std::min(a[2], b[2]) - std::max(a[0], b[0])) *
                    (std::min(a[3], b[3]) - std::max(a[1], b[1]));
        float aa = (a[2] - a[0]) * (a[3] - a[1]), ab = (b[2] - b[0]) * (b[3] - b[1]);
        return inter / (aa + ab - inter);
    };
    std::vector<Row> all;
    for (int c = 0; c < C; ++c) {
        if (c == p.iBackgroundId) continue;
        std::vector<Row> cand;
        for (int q = 0; q < P; ++q) {
            float s = d.conf[size_t(q) * C + c];
            // Strictly above: a score equal to the threshold is dropped.
            if (s > p.fConfidenceThreshold)
                cand.push_back({float(c), s, {boxes[q][0], boxes[q][1], boxes[q][2], boxes[q][3]}});
        }
        if (hoare)
            hoareSort(cand);
        else
            std::stable_sort(cand.begin(), cand.end(), byScore);
        // The cut comes before suppression, so a candidate beyond the top K is lost even if higher
        // ones are suppressed later.
        if (int(cand.size()) > p.iNmsTopK) cand.resize(p.iNmsTopK);
        std::vector<Row> kept;
        for (const Row& r : cand) {
            bool keep = true;
            // Candidates arrive by falling score, so each is judged only against better boxes that
            // were kept. The negated comparison also keeps a box whose overlap is NaN, as for two
            // boxes of zero area.
            for (const Row& k : kept) keep = keep && !(iou(r.b, k.b) > p.fNmsThreshold);
            if (keep) kept.push_back(r);
        }
        // Classes are joined in rising order; in the stable variant that puts the lower class
        // first among equal scores.
        all.insert(all.end(), kept.begin(), kept.end());
    }
    if (hoare)
        hoareSort(all);
    else
        std::stable_sort(all.begin(), all.end(), byScore);
    if (int(all.size()) > p.iKeepTopK) all.resize(p.iKeepTopK);
    return all;
}

// Class 0 is the background, so with C classes only 1 to C - 1 can produce rows.
TQDETOUTPARAM detRec(int C, float nms, int nmsTop, int keepTop, float conf) {
    TQDETOUTPARAM p{};
    p.iClassNum = C;
    p.iNmsTopK = nmsTop;
    p.iKeepTopK = keepTop;
    p.iBackgroundId = 0;
    p.fNmsThreshold = nms;
    p.fConfidenceThreshold = conf;
    return p;
}

// The Maps own the buffers and the four TQMAT headers point into them, so the headers are usable
// only while this object lives.
struct DetRun {
    Map loc, conf, prior, out;
    TQMAT lm, cm, pm, om;
    DetRun(DetIn& d, int rows)
        : loc(Map::vec(d.P * 4)),
          conf(Map::vec(d.P * d.C)),
          prior(Map::mat(2, d.P * 4)),
          out(Map::mat(rows, 6)) {
        std::copy(d.loc.begin(), d.loc.end(), loc.buf.get());
        std::copy(d.conf.begin(), d.conf.end(), conf.buf.get());
        std::copy(d.prior.begin(), d.prior.end(), prior.buf.get());
        // Offsets and confidences are passed as one flat row each, the priors as two rows.
        lm = {1, d.P * 4, loc.buf.get()};
        cm = {1, d.P * d.C, conf.buf.get()};
        pm = {2, d.P * 4, prior.buf.get()};
        om = {rows, 6, out.buf.get()};
        // Stale values that would read as detections.
        for (size_t i = 0; i < out.n; ++i) out.buf[i] = i % 6 == 0 ? 2.0f : 0.9f;
    }
};

}  // namespace

TEST(TqDetectionOutput, MatchesReferenceAndClearsRowsItDoesNotWrite) {
    struct Case {
        int P, C;
        float nms;
        int nmsTop, keepTop, rows;
        float conf;
    };
    // The second case has 8 output rows but keeps at most 5, so at least three rows must be
    // cleared even when the result is full.
    const Case cases[] = {
        {2673, 5, 0.45f, 400, 200, 200, 0.1f},  // the detector's
        {50, 2, 0.3f, 10, 5, 8, 0.2f},
        {600, 2, 0.9f, 400, 200, 200, 0.05f},  // more candidates than the top K
        {7, 3, 0.5f, 400, 200, 200, 0.99f},    // nothing passes
        {1, 2, 0.5f, 1, 1, 1, 0.01f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.P << " priors, " << k.C << " classes");
        DetIn d = randomDet(k.P, k.C, unsigned(k.P + k.C));
        TQDETOUTPARAM p = detRec(k.C, k.nms, k.nmsTop, k.keepTop, k.conf);
        std::vector<Row> want = refDet(d, p);
        DetRun r(d, k.rows);
        ASSERT_EQ(tqDetectionOutput(&r.cm, &r.lm, &r.pm, &p, &r.om), 0);
        for (size_t i = 0; i < want.size(); ++i) {
            const float* o = &r.out.buf[i * 6];
            const float w[6] = {want[i].label, want[i].score, want[i].b[0],
                                want[i].b[1],  want[i].b[2],  want[i].b[3]};
            EXPECT_EQ(tqk::countDiff(o, w, 6), 0) << "row " << i;
        }
        // The constructor filled the output with nonzero values, so a zero here proves the engine
        // wrote it.
        for (size_t i = want.size() * 6; i < size_t(k.rows) * 6; ++i)
            ASSERT_EQ(r.out.buf[i], 0.0f) << i;
    }
}

TEST(TqDetectionOutput, EqualScoresInTheSortsOrder) {
    // Confidences of nine levels: ties at the per-class cut, inside the kept
    // boxes and at the row cut, so the order of equal scores decides rows.
    struct Case {
        int P, C, nmsTop, keepTop;
        float nms;
    };
    const Case cases[] = {{600, 3, 50, 20, 0.45f}, {300, 4, 400, 200, 0.3f}, {40, 2, 7, 5, 0.9f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.P << " priors, " << k.C << " classes");
        DetIn d = randomDet(k.P, k.C, unsigned(k.P * 3 + k.C));
        uint32_t s = 99;
        for (float& v : d.conf) {
            s = s * 1664525u + 1013904223u;
            // Level 0 falls below the threshold of 0.1 used here, so the lowest scores that can
            // pass are 1/8.
            v = float((s >> 20) % 9) / 8.0f;
        }
        TQDETOUTPARAM p = detRec(k.C, k.nms, k.nmsTop, k.keepTop, 0.1f);
        std::vector<Row> want = refDet(d, p, true);
        // The result must fill all output rows; there are then no cleared rows and the loop below
        // compares the whole output.
        ASSERT_EQ(int(want.size()), k.keepTop);
        DetRun r(d, k.keepTop);
        ASSERT_EQ(tqDetectionOutput(&r.cm, &r.lm, &r.pm, &p, &r.om), 0);
        for (size_t i = 0; i < want.size(); ++i) {
            const float w[6] = {want[i].label, want[i].score, want[i].b[0],
                                want[i].b[1],  want[i].b[2],  want[i].b[3]};
            EXPECT_EQ(tqk::countDiff(&r.out.buf[i * 6], w, 6), 0) << "row " << i;
        }
    }
}

TEST(TqDetectionOutput, SuppressionThresholdAndClasses) {
    // Prior boxes with zero offsets decode to themselves (exp(0) = 1). Boxes
    // 0 and 1 overlap with IoU exactly 0.5: box 1 is half of box 0.
    DetIn d{4, 3, std::vector<float>(16, 0.0f), std::vector<float>(12, 0.0f),
            std::vector<float>(32, 0.0f)};
    const float bx[4][4] = {{0.0f, 0.0f, 0.5f, 0.25f},
                            {0.0f, 0.0f, 0.25f, 0.25f},
                            {0.0f, 0.0f, 0.5f, 0.25f},
                            {0.5f, 0.5f, 0.75f, 0.75f}};
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < 4; ++i) {
            // All corners are multiples of 1/4, so areas are exact: box 0 has 1/8, box 1 has 1/16,
            // and 1/16 over a union of 1/8 is exactly 0.5. The variance value has no effect
            // because the offsets are 0.
            d.prior[q * 4 + i] = bx[q][i];
            d.prior[16 + q * 4 + i] = 0.1f;
        }
    // Class 1: priors 0 (0.9) and 1 (0.8); class 2: prior 2 (0.7), same box as prior 0.
    d.conf[0 * 3 + 1] = 0.9f;
    d.conf[1 * 3 + 1] = 0.8f;
    d.conf[2 * 3 + 2] = 0.7f;
    d.conf[3 * 3 + 1] = 0.5f;  // at the threshold: not a candidate
    TQDETOUTPARAM p = detRec(3, 0.5f, 400, 5, 0.5f);
    DetRun r(d, 5);
    ASSERT_EQ(tqDetectionOutput(&r.cm, &r.lm, &r.pm, &p, &r.om), 0);
    // IoU exactly at the threshold keeps both; the other class is never suppressed.
    EXPECT_EQ(r.out.buf[0], 1.0f);
    EXPECT_EQ(r.out.buf[1], 0.9f);
    // A row has six floats, so 6 and 12 are the labels of rows 1 and 2, and 7 and 13 their scores.
    EXPECT_EQ(r.out.buf[6], 1.0f);
    EXPECT_EQ(r.out.buf[7], 0.8f);
    EXPECT_EQ(r.out.buf[12], 2.0f);
    EXPECT_EQ(r.out.buf[13], 0.7f);
    // Label 0 marks a cleared row: prior 3, with its score equal to the threshold, produced no
    // detection.
    EXPECT_EQ(r.out.buf[18], 0.0f);
    // Just below IoU 0.5 the lower-scored box of class 1 goes.
    p.fNmsThreshold = 0.49f;
    // A new run starts from the filler values again, so rows left by the first call cannot satisfy
    // the checks.
    DetRun r2(d, 5);
    ASSERT_EQ(tqDetectionOutput(&r2.cm, &r2.lm, &r2.pm, &p, &r2.om), 0);
    // With box 1 gone the box of class 2 moves up to row 1, and row 2 is cleared.
    EXPECT_EQ(r2.out.buf[7], 0.7f);
    EXPECT_EQ(r2.out.buf[13], 0.0f);
}

TEST(TqDetectionOutput, ThresholdHoldsFourKeptBoxesAtATime) {
    // Five kept boxes of class 1 before the half box: box 0 and three boxes
    // apart fill one step of four, the fifth the rest. The half box has IoU
    // exactly 0.5 with box 0 and touches no other.
    const float bx[6][4] = {{0.0f, 0.0f, 0.5f, 0.25f}, {0.6f, 0.6f, 0.7f, 0.7f},
                            {0.8f, 0.8f, 0.9f, 0.9f},  {0.6f, 0.0f, 0.7f, 0.1f},
                            {0.0f, 0.6f, 0.1f, 0.7f},  {0.0f, 0.0f, 0.25f, 0.25f}};
    // The scores fall with the index, so boxes are judged in index order and the half box comes
    // last, after five have been kept.
    const float score[6] = {0.9f, 0.85f, 0.84f, 0.83f, 0.82f, 0.8f};
    DetIn d{6, 2, std::vector<float>(24, 0.0f), std::vector<float>(12, 0.0f),
            std::vector<float>(48, 0.1f)};
    for (int q = 0; q < 6; ++q) {
        // The fill of 0.1 covered both rows of prior; only the corners are replaced and the rest
        // stays as variances.
        for (int i = 0; i < 4; ++i) d.prior[q * 4 + i] = bx[q][i];
        d.conf[q * 2 + 1] = score[q];
    }
    for (float thr : {0.5f, 0.49f}) {
        TQDETOUTPARAM p = detRec(2, thr, 400, 6, 0.5f);
        DetRun r(d, 6);
        ASSERT_EQ(tqDetectionOutput(&r.cm, &r.lm, &r.pm, &p, &r.om), 0);
        // The only overlap is with box 0, in the first step. The later step finds none and must
        // not cancel that hit, or the half box would survive at 0.49.
        EXPECT_EQ(r.out.buf[5 * 6 + 1], thr == 0.5f ? 0.8f : 0.0f) << thr;
        EXPECT_EQ(r.out.buf[4 * 6 + 1], 0.82f) << thr;
    }
}

TEST(TqDetectionOutput, Refusals) {
    tqt::LogCapture log;
    DetIn d = randomDet(10, 2, 3);
    DetRun r(d, 4);
    // A suppression threshold of 1 is refused although the confidence threshold is valid; the next
    // call has it the other way round.
    TQDETOUTPARAM p = detRec(2, 1.0f, 400, 4, 0.1f);
    // One snapshot serves all the calls: the comparison at the end shows that no refusal wrote to
    // the output.
    const std::vector<float> before = r.out.copy();
    EXPECT_EQ(tqDetectionOutput(&r.cm, &r.lm, &r.pm, &p, &r.om), 835);
    EXPECT_TRUE(log.has("Error: fNmsThreshold:1.000000 and fConfidenceThreshold:0.100000.\n"));
    p = detRec(2, 0.45f, 400, 4, 0.0f);
    EXPECT_EQ(tqDetectionOutput(&r.cm, &r.lm, &r.pm, &p, &r.om), 835);
    p = detRec(2, 0.45f, 400, 4, 0.1f);
    EXPECT_EQ(tqDetectionOutput(nullptr, &r.lm, &r.pm, &p, &r.om), 834);
    // The header is copied so that r.lm keeps its data pointer for the later calls.
    TQMAT nd = r.lm;
    nd.pfMatData = nullptr;
    EXPECT_EQ(tqDetectionOutput(&r.cm, &nd, &r.pm, &p, &r.om), 835);
    // More rows kept than the output holds, and confidences shorter than the priors.
    p.iKeepTopK = 5;
    EXPECT_EQ(tqDetectionOutput(&r.cm, &r.lm, &r.pm, &p, &r.om), 835);
    // Restored so that the next refusal can come only from the confidence width, 19 instead of 10
    // * 2.
    p.iKeepTopK = 4;
    TQMAT shortConf = r.cm;
    shortConf.iMatWth -= 1;
    EXPECT_EQ(tqDetectionOutput(&shortConf, &r.lm, &r.pm, &p, &r.om), 835);
    EXPECT_EQ(tqk::countDiff(r.out.buf.get(), before.data(), r.out.n), 0);
}
