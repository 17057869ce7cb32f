/*
 * Checks imgCrossFade and its kernels byte for byte against a slow per-sample model. A typical
 * case fills random images, snapshots them, lets reference derive the expected bytes from that
 * snapshot, runs the call and compares the three images whole, so a stray write into a guard band
 * or a source fails like a wrong pixel. The codes expected are 0 for done or nothing to do, 2 for
 * bad arguments, 3 for an unserved format or left edge, 4 for a failed allocation. Other tests use
 * hand-computed values, altered arguments, forced allocation failures and outputs that the call
 * itself sets up.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "crossfade.h"
#include "vzbase.h"

namespace {

// The kind fixes the plane count and the sample layout: K_PLANAR has three planes of single bytes,
// K_GREY has one, K_SEMI adds a second plane of chroma byte pairs, and K_PACKED keeps two pixels
// in each four-byte group of one plane.
enum Kind { K_PLANAR, K_GREY, K_SEMI, K_PACKED };

// Layout facts of the codes under test, written out here independently of
// the library's format table.
struct Fmt {
    u32 code;
    Kind kind;
    int xs, ys;      // chroma subsampling (planar, semi)
    int luma[2];     // packed: byte of the group's luma samples
    int lumaPix[2];  // packed: pixel (0 first, 1 second) of each luma byte
    int chroma[2];   // packed: chroma bytes
    bool crossOk;    // packed: one odd left edge crosses chroma (else 3)
};

// Rows are initialised by position. In a packed row, luma[j] and lumaPix[j] belong together: 0x505
// has {0, 2} with {1, 0}, so byte 0 holds the group's second pixel and byte 2 its first. The model
// reads the arrays and crossOk for K_PACKED only, so the other rows leave them empty.
const Fmt kFmts[] = {
    {0x601, K_PLANAR, 2, 2, {}, {}, {}, false},
    {0x602, K_PLANAR, 1, 2, {}, {}, {}, false},
    {0x603, K_PLANAR, 2, 1, {}, {}, {}, false},
    {0x604, K_PLANAR, 1, 1, {}, {}, {}, false},
    {0x605, K_PLANAR, 2, 2, {}, {}, {}, false},
    {0x606, K_PLANAR, 1, 2, {}, {}, {}, false},
    {0x607, K_PLANAR, 2, 1, {}, {}, {}, false},
    {0x608, K_PLANAR, 1, 1, {}, {}, {}, false},
    {0x701, K_GREY, 1, 1, {}, {}, {}, false},
    {0x801, K_SEMI, 2, 2, {}, {}, {}, false},
    {0x802, K_SEMI, 2, 2, {}, {}, {}, false},
    {0x803, K_SEMI, 2, 1, {}, {}, {}, false},
    {0x804, K_SEMI, 2, 1, {}, {}, {}, false},
    {0x805, K_SEMI, 1, 2, {}, {}, {}, false},
    {0x806, K_SEMI, 1, 2, {}, {}, {}, false},
    {0x501, K_PACKED, 2, 1, {0, 2}, {0, 1}, {1, 3}, true},
    {0x502, K_PACKED, 2, 1, {0, 2}, {0, 1}, {1, 3}, true},
    {0x503, K_PACKED, 2, 1, {1, 3}, {0, 1}, {0, 2}, true},
    {0x504, K_PACKED, 2, 1, {1, 3}, {0, 1}, {0, 2}, true},
    {0x505, K_PACKED, 2, 1, {0, 2}, {1, 0}, {1, 3}, false},
    {0x506, K_PACKED, 2, 1, {0, 2}, {1, 0}, {1, 3}, false},
    {0x507, K_PACKED, 2, 1, {1, 3}, {1, 0}, {0, 2}, false},
    {0x508, K_PACKED, 2, 1, {1, 3}, {1, 0}, {0, 2}, false},
    {0x509, K_PACKED, 2, 1, {0, 1}, {0, 1}, {2, 3}, false},
};

// Returns null for a code outside kFmts. The tests dereference the result at once, so a code they
// look up must have a row in the table; foreign codes are put into the records afterwards.
const Fmt* fmtOf(u32 code) {
    for (const Fmt& f : kFmts)
        if (f.code == code) return &f;
    return nullptr;
}

int planesOf(const Fmt& f) { return f.kind == K_PLANAR ? 3 : f.kind == K_SEMI ? 2 : 1; }

// Bytes in front of and behind each plane. They are part of the snapshots, so an overrun of up to
// this length is seen as a changed byte instead of leaving the buffer.
const int kGuard = 32;
// Indexed by mode 0 to 5: modes 2, 3 and 5 ramp down the height, modes 0, 1 and 4 across the
// width. Larger modes must not be looked up here.
const u8 kModeDown[6] = {0, 0, 1, 1, 0, 1};

// An image whose planes sit in their own buffers between guard bands, with
// padded pitches. All bytes (guards and padding too) start random.
struct TestImage {
    std::array<std::vector<u8>, 3> mem;
    // Its plane pointers lead into mem, so a copied TestImage would still point at the original's
    // buffers. Fill it in place, and don't resize mem afterwards.
    PlaneImage rec;
};

void makeImage(TestImage* t, const Fmt& f, i32 w, i32 h, i32 pad, std::mt19937* rng) {
    std::memset(&t->rec, 0, sizeof t->rec);
    t->rec.format = f.code;
    t->rec.width = w;
    t->rec.height = h;
    // Planes the format lacks stay empty, which lets snapshots compare them as equal and lets
    // locate skip them.
    for (int p = 0; p < 3; ++p) t->mem[p].clear();
    for (int p = 0; p < planesOf(f); ++p) {
        i32 rowBytes, rows;
        if (p == 0) {
            rowBytes = f.kind == K_PACKED ? 2 * w : w;
            rows = h;
        } else {
            // Chroma sizes round down: a 5-wide image with xs 2 gets 2 samples a row, while a
            // blend 5 wide needs 3. exactOutputHolds depends on this shortfall.
            const i32 units = f.xs == 2 ? w / 2 : w;
            rowBytes = f.kind == K_SEMI ? 2 * units : units;
            rows = f.ys == 2 ? h / 2 : h;
        }
        const i32 pitch = rowBytes + pad;
        // With an image 1 wide, xs 2 and no padding the chroma pitch is 0, but the two guard bands
        // still keep the buffer non-empty, so the plane pointer set below stays inside it and
        // locate can find it.
        t->mem[p].resize(2 * kGuard + static_cast<size_t>(pitch) * rows);
        for (u8& v : t->mem[p]) v = static_cast<u8>((*rng)());
        t->rec.plane[p] = t->mem[p].data() + kGuard;
        // The same pad is added to each plane, not scaled for chroma.
        t->rec.pitch[p] = pitch;
    }
}

// A view of an image's pixels at a rectangle, as the narrowing operation
// makes it (packed rows at byte 2 x left).
PlaneImage viewAt(const TestImage& t, const Fmt& f, const IRect& r) {
    // Copies the record and not the pixels, so writes through the view land in the source image.
    // This is how the in-place cases are made.
    PlaneImage v = t.rec;
    v.width = r.right - r.left;
    v.height = r.bottom - r.top;
    // The pointer is moved by whole rows and then by bytes: a packed pixel takes two bytes, so
    // left 3 starts at byte 6, in the middle of a group.
    v.plane[0] += static_cast<i64>(r.top) * v.pitch[0] + (f.kind == K_PACKED ? 2 : 1) * r.left;
    for (int p = 1; p < planesOf(f); ++p) {
        // Odd edges round down to the chroma sample that covers them: top 3 with ys 2 starts at
        // chroma row 1.
        const i32 row = f.ys == 2 ? r.top / 2 : r.top;
        i32 col;
        if (f.kind == K_SEMI)
            col = f.xs == 2 ? (r.left & ~1) : 2 * r.left;
        else
            col = f.xs == 2 ? r.left / 2 : r.left;
        v.plane[p] += static_cast<i64>(row) * v.pitch[p] + col;
    }
    return v;
}

// The three images of a call; the output record may view any of them.
struct World {
    // The index is also the first index of a Snapshot and the img of a Loc, so the three must keep
    // the same order.
    TestImage img[3];  // first, second, separate output
};
typedef std::array<std::array<std::vector<u8>, 3>, 3> Snapshot;

Snapshot snap(const World& w) {
    Snapshot s;
    // Copies whole buffers, guards and padding included, so the offsets found by locate hold in
    // the snapshot as well.
    for (int i = 0; i < 3; ++i) s[i] = w.img[i].mem;
    return s;
}

// Where a plane pointer lies: image, plane buffer, offset.
struct Loc {
    int img, plane;
    i64 off;
};

// Turns a live pointer into indices that can be used on a Snapshot. That lets the model follow an
// output record wherever it points, be it a separate image or a view inside a source. The offset
// counts from the start of the buffer, so a plane's first pixel is at kGuard.
Loc locate(const World& w, const u8* p) {
    for (int i = 0; i < 3; ++i)
        for (int q = 0; q < 3; ++q) {
            const std::vector<u8>& m = w.img[i].mem[q];
            if (!m.empty() && p >= m.data() && p < m.data() + m.size())
                return {i, q, static_cast<i64>(p - m.data())};
        }
    // Records the failure and goes on with a valid location, because ADD_FAILURE doesn't leave the
    // function.
    ADD_FAILURE() << "pointer outside the test images";
    return {0, 0, 0};
}

// Weight of b rises with x in 23-bit fixed point, rounded to nearest. For n = 4, a = 200, b = 0
// the results are 200, 133, 67, 0. Both weights are multiples of the truncated step, so their sum
// can fall short of 0x800000: here 3 * 2796202 = 8388606, two less. refDown works differently, and
// merging the two could change bytes.
u8 refAcross(i64 x, i64 n, u32 a, u32 b) {
    // One column has no ramp and would divide by zero below. This mean rounds down, unlike the
    // ramp: 10 and 21 give 15 here, but 16 in the middle of three columns.
    if (n == 1) return static_cast<u8>((a + b) >> 1);
    const u64 step = 0x800000 / (n - 1);
    return static_cast<u8>((x * step * b + (n - 1 - x) * step * a + 0x400000) >> 23);
}

// Vertical counterpart with 22-bit weights. Here a's weight is what b's leaves over, so the two
// add up to exactly 0x400000 in each row. The truncated step instead leaves b slightly under full
// weight in the last row, which the rounding absorbs for the heights tested.
u8 refDown(i64 y, i64 h, u32 a, u32 b) {
    if (h == 1) return static_cast<u8>((a + b) >> 1);
    const u64 step = 0x400000 / (h - 1);
    const u64 wb = y * step, wa = 0x400000 - wb;
    return static_cast<u8>((wa * a + wb * b + 0x200000) >> 22);
}

i32 minI(i32 a, i32 b) { return a < b ? a : b; }

// Per-sample reference of the blend. Reads the pristine bytes, writes the
// expected bytes where the output record points; returns the expected code.
int reference(const Fmt& f, const World& w, const PlaneImage& out, const IRect& ra, const IRect& rb,
              bool down, const Snapshot& pristine, Snapshot* expect) {
    // From here on pixels are read from pristine; the live records supply just pointers and
    // pitches. When the output overlaps a source, the expected bytes must still come from the
    // values before the blend. Sizes are the smaller of the two rectangles, counted from each
    // one's own top left corner.
    const PlaneImage* src[2] = {&w.img[0].rec, &w.img[1].rec};
    const IRect* rr[2] = {&ra, &rb};
    const i32 n = minI(ra.right - ra.left, rb.right - rb.left);
    const i32 h = minI(ra.bottom - ra.top, rb.bottom - rb.top);
    if (f.kind == K_PACKED) {
        // Packed pixels are handled in pairs, so an odd or zero width is a no-op that reports
        // success. This comes before the edge check, so an odd width wins over an unserved left
        // edge.
        if (n == 0 || (n & 1)) return 0;
        const bool odd[2] = {(ra.left & 1) != 0, (rb.left & 1) != 0};
        // An odd left edge starts in the middle of a group and swaps which chroma byte comes
        // first. If both sources are odd, the swaps agree and the bytes still match; if just one
        // is, they have to be paired crosswise.
        const bool oneOdd = odd[0] != odd[1];
        // A vertical fade of one row is a plain mean of four bytes per group. Byte roles play no
        // part, so odd left edges are neither refused nor crossed.
        const bool allBytesAveraged = down && h == 1;
        // Codes without crossOk refuse any odd left edge, even when both are odd. The test comes
        // before the zero-height return, so an empty vertical blend with an odd edge still gives
        // 3.
        if (!allBytesAveraged && (odd[0] || odd[1]) && !f.crossOk) return 3;
        if (down && h == 0) return 0;
        Loc la = locate(w, src[0]->plane[0]), lb = locate(w, src[1]->plane[0]);
        Loc lo = locate(w, out.plane[0]);
        for (i32 y = 0; y < h; ++y)
            for (i32 k = 0; k < n / 2; ++k) {
                // Two bytes per pixel up to the left edge, then four per group. With left 3 and k
                // = 1 the group starts at byte 10 of the row.
                const i64 oa = la.off + static_cast<i64>(ra.top + y) * src[0]->pitch[0] +
                               2 * ra.left + 4 * k;
                const i64 ob = lb.off + static_cast<i64>(rb.top + y) * src[1]->pitch[0] +
                               2 * rb.left + 4 * k;
                // The output has no rectangle of its own: its record already points at the first
                // pixel to write.
                const i64 oo = lo.off + static_cast<i64>(y) * out.pitch[0] + 4 * k;
                u8 ga[4], gb[4], go[4];
                for (int j = 0; j < 4; ++j) {
                    ga[j] = pristine[la.img][la.plane][oa + j];
                    gb[j] = pristine[lb.img][lb.plane][ob + j];
                }
                if (allBytesAveraged) {
                    // The mean rounds down, as it does for the chroma bytes in the other branch.
                    for (int j = 0; j < 4; ++j) go[j] = static_cast<u8>((ga[j] + gb[j]) >> 1);
                } else {
                    for (int j = 0; j < 2; ++j) {
                        const int byte = f.luma[j];
                        // The ramp follows the pixel and not the byte position. For 0x505 and k =
                        // 0, byte 0 is pixel 1 and byte 2 is pixel 0, so byte 2 takes the larger
                        // share of the first source.
                        const i64 pix = 2 * k + f.lumaPix[j];
                        go[byte] = down ? refDown(y, h, ga[byte], gb[byte])
                                        : refAcross(pix, n, ga[byte], gb[byte]);
                        const int c = f.chroma[j], cOther = f.chroma[1 - j];
                        // Chroma is averaged evenly whatever the mode. In the crossed case the
                        // output keeps the first source's byte order: with chroma bytes {1, 3},
                        // output byte 1 is the mean of A's byte 1 and B's byte 3.
                        go[c] = static_cast<u8>((ga[c] + gb[oneOdd ? cOther : c]) >> 1);
                    }
                }
                for (int j = 0; j < 4; ++j) (*expect)[lo.img][lo.plane][oo + j] = go[j];
            }
        return 0;
    }
    for (int p = 0; p < planesOf(f); ++p) {
        const int xs = p == 0 ? 1 : f.xs, ys = p == 0 ? 1 : f.ys;
        // Starts at a value above any plane size so that the two sources can lower it by minI.
        i32 col[2], row[2], cols = 1 << 30, rows = 1 << 30;
        for (int s = 0; s < 2; ++s) {
            // The start rounds down while the count rounds up: left 1, right 14 gives chroma
            // samples 0 to 6, seven of them for 13 pixels.
            col[s] = xs == 2 ? rr[s]->left / 2 : rr[s]->left;
            row[s] = ys == 2 ? rr[s]->top / 2 : rr[s]->top;
            cols = minI(cols, xs == 2 ? (rr[s]->right + 1 - rr[s]->left) / 2
                                      : rr[s]->right - rr[s]->left);
            rows = minI(rows, ys == 2 ? (rr[s]->bottom + 1 - rr[s]->top) / 2
                                      : rr[s]->bottom - rr[s]->top);
        }
        // Chroma pairs of the semi-planar codes get an even mean with no ramp, and a column x
        // there is two bytes wide.
        const bool pairs = f.kind == K_SEMI && p == 1;
        const int unit = pairs ? 2 : 1;
        // Located per plane, since the planes lie in separate buffers.
        Loc la = locate(w, src[0]->plane[p]), lb = locate(w, src[1]->plane[p]);
        Loc lo = locate(w, out.plane[p]);
        for (i32 y = 0; y < rows; ++y)
            for (i32 x = 0; x < cols; ++x)
                for (int j = 0; j < unit; ++j) {
                    // The source row and column come from that source's own rectangle, so the two
                    // images may be read at different places and pitches.
                    const u8 a = pristine[la.img][la.plane]
                                         [la.off + static_cast<i64>(row[0] + y) * src[0]->pitch[p] +
                                          unit * (col[0] + x) + j];
                    const u8 b = pristine[lb.img][lb.plane]
                                         [lb.off + static_cast<i64>(row[1] + y) * src[1]->pitch[p] +
                                          unit * (col[1] + x) + j];
                    u8 v;
                    // For the ramped planes the length is the plane's own count. A chroma plane of
                    // 3 rows therefore reaches the second source in its third row, although the
                    // luma beside it may have 6.
                    if (pairs)
                        v = static_cast<u8>((a + b) >> 1);
                    else
                        v = down ? refDown(y, rows, a, b) : refAcross(x, cols, a, b);
                    (*expect)[lo.img][lo.plane]
                             [lo.off + static_cast<i64>(y) * out.pitch[p] + unit * x + j] = v;
                }
    }
    return 0;
}

// First differing byte of two snapshots, for the failure message.
::testing::AssertionResult sameBytes(const Snapshot& want, const Snapshot& got) {
    for (int i = 0; i < 3; ++i)
        for (int p = 0; p < 3; ++p) {
            // Sizes are compared first because the byte loop indexes both vectors by the length of
            // want.
            if (want[i][p].size() != got[i][p].size())
                return ::testing::AssertionFailure() << "size of image " << i << " plane " << p;
            for (size_t k = 0; k < want[i][p].size(); ++k)
                if (want[i][p][k] != got[i][p][k])
                    return ::testing::AssertionFailure()
                           << "image " << i << " plane " << p << " byte " << k << ": want "
                           << int(want[i][p][k]) << " got " << int(got[i][p][k]);
        }
    return ::testing::AssertionSuccess();
}

struct Geometry {
    // Shown in the trace of a failing case.
    const char* name;
    i32 w, h;  // both source images
    IRect ra, rb;
    // Extra bytes per row for the first source, the second source and a separate output, so that
    // the three pitches can differ.
    i32 padA, padB, padO;
};

// Rectangles: even and odd sizes and corners, differing sizes, one and two
// odd left edges, blend width 1 and 2, blend height 1, 4:2:0 chroma height 3.
const Geometry kGeoms[] = {
    {"even", 24, 16, {2, 2, 18, 12}, {4, 0, 20, 10}, 0, 4, 0},
    {"odd sizes", 24, 16, {1, 3, 14, 10}, {3, 1, 18, 9}, 3, 5, 1},
    {"different sizes, second odd left", 24, 16, {0, 0, 24, 16}, {5, 4, 15, 9}, 2, 0, 7},
    {"first odd left", 24, 16, {3, 2, 13, 8}, {6, 5, 18, 13}, 0, 0, 4},
    {"both odd left", 24, 16, {3, 2, 13, 8}, {5, 5, 15, 13}, 1, 2, 3},
    {"aligned pair starts", 24, 16, {4, 0, 16, 8}, {8, 2, 20, 10}, 0, 0, 0},
    {"misaligned pair starts", 24, 16, {2, 0, 14, 8}, {6, 2, 18, 10}, 0, 0, 0},
    {"width 1", 24, 16, {7, 1, 8, 9}, {2, 2, 3, 10}, 1, 1, 1},
    {"width 2", 24, 16, {0, 0, 2, 2}, {22, 14, 24, 16}, 0, 3, 0},
    {"height 1", 24, 16, {2, 5, 20, 6}, {0, 3, 18, 4}, 5, 0, 2},
    {"chroma height 3", 24, 16, {2, 2, 16, 8}, {4, 4, 18, 10}, 0, 1, 0},
    {"odd height 8x3", 24, 16, {0, 0, 8, 3}, {4, 2, 12, 5}, 0, 0, 0},
    {"odd width 5x2", 24, 16, {2, 4, 7, 6}, {10, 6, 15, 8}, 0, 0, 0},
    {"odd height 4x3", 24, 16, {0, 1, 4, 4}, {6, 0, 10, 3}, 0, 2, 0},
    {"odd 7x5, odd corners", 24, 16, {3, 3, 10, 8}, {1, 5, 8, 10}, 1, 0, 2},
    {"to the far corner", 24, 16, {17, 11, 24, 16}, {0, 0, 9, 6}, 0, 0, 0},
};

// A separate output with room to spare, views of either source at its
// rectangle, and a separate output of exactly the blend size.
enum OutKind { OUT_SEPARATE, OUT_FIRST, OUT_SECOND, OUT_EXACT };

// Whether an output record of n x h holds every chroma plane's blend region.
bool exactOutputHolds(const Fmt& f, const IRect& ra, const IRect& rb, i32 n, i32 h) {
    // Grey and packed codes have no separate chroma plane, so an output of the blend's size is
    // enough for them.
    if (f.kind != K_PLANAR && f.kind != K_SEMI) return true;
    if (n == 0 || h == 0) return true;
    const IRect* rr[2] = {&ra, &rb};
    // Finds the chroma samples needed the way reference does, with sizes rounded up, to compare
    // them with what makeImage provides, rounded down.
    i32 cols = 1 << 30, rows = 1 << 30;
    for (int s = 0; s < 2; ++s) {
        cols = minI(cols,
                    f.xs == 2 ? (rr[s]->right + 1 - rr[s]->left) / 2 : rr[s]->right - rr[s]->left);
        rows = minI(rows,
                    f.ys == 2 ? (rr[s]->bottom + 1 - rr[s]->top) / 2 : rr[s]->bottom - rr[s]->top);
    }
    // For n = 5 and xs 2 the blend needs 3 samples and the output has 2, so the answer is false.
    // Even sizes along the subsampled axes fit exactly.
    return cols <= (f.xs == 2 ? n / 2 : n) && rows <= (f.ys == 2 ? h / 2 : h);
}

// Runs one blend and checks every byte of the three images.
void runCase(const Fmt& f, const Geometry& g, u32 mode, OutKind ok, u32 seed) {
    // The seed alone fixes the image contents, given the same format and geometry.
    std::mt19937 rng(seed);
    World w;
    makeImage(&w.img[0], f, g.w, g.h, g.padA, &rng);
    makeImage(&w.img[1], f, g.w, g.h, g.padB, &rng);
    const i32 n = minI(g.ra.right - g.ra.left, g.rb.right - g.rb.left);
    const i32 h = minI(g.ra.bottom - g.ra.top, g.rb.bottom - g.rb.top);
    // The roomy alternative rounds up to an even size above the blend: 5 becomes 8 and 4 becomes
    // 6, which leaves enough chroma samples for odd sizes too.
    if (ok == OUT_EXACT)
        makeImage(&w.img[2], f, n, h, g.padO, &rng);
    else
        makeImage(&w.img[2], f, (n + 3) & ~1, (h + 3) & ~1, g.padO, &rng);
    // The views alias a source, so these cases also check that the blend doesn't read a byte it
    // has already overwritten.
    PlaneImage out = ok == OUT_FIRST    ? viewAt(w.img[0], f, g.ra)
                     : ok == OUT_SECOND ? viewAt(w.img[1], f, g.rb)
                                        : w.img[2].rec;
    // Taken after the images are built and before the call; both the model's input and the basis
    // of the expected result depend on that.
    const Snapshot pristine = snap(w);
    Snapshot expect = pristine;
    // A refusal for lack of chroma room is expected just for the exact-size output. The views have
    // their source's full planes around them.
    const bool refused = ok == OUT_EXACT && !exactOutputHolds(f, g.ra, g.rb, n, h);
    const int wantRc =
        refused ? 2 : reference(f, w, out, g.ra, g.rb, kModeDown[mode] != 0, pristine, &expect);
    // A call that returns an error must leave the images as they were.
    if (wantRc != 0) expect = pristine;
    const int rc = imgCrossFade(&w.img[0].rec, &w.img[1].rec, &g.ra, &g.rb, &out, mode, 0, nullptr);
    EXPECT_EQ(rc, wantRc);
    EXPECT_TRUE(sameBytes(expect, snap(w)));
}

// Runs the full product: 24 formats, 16 geometries, 6 modes and 4 outputs, 9216 blends in all,
// with a new seed for each.
TEST(CrossFade, MatchesReferenceOverFormatsModesAndOutputs) {
    u32 seed = 1;
    for (const Fmt& f : kFmts)
        for (const Geometry& g : kGeoms)
            for (u32 mode = 0; mode <= 5; ++mode)
                for (int ok = OUT_SEPARATE; ok <= OUT_EXACT; ++ok) {
                    SCOPED_TRACE(::testing::Message()
                                 << "code 0x" << std::hex << f.code << std::dec << ", " << g.name
                                 << ", mode " << mode << ", output " << ok);
                    runCase(f, g, mode, static_cast<OutKind>(ok), seed++);
                    // Stops at the first failing case, since one wrong byte rule would otherwise
                    // fail thousands of times.
                    if (::testing::Test::HasFailure()) return;
                }
}

// One flat-coloured image pair of a plane code for the hand-computed cases.
struct Flat {
    TestImage a, b, o;
};

// Both sources are one constant value, guards included, while the output stays random. A result
// then depends on the weights alone and can be worked out by hand.
void makeFlat(Flat* t, u32 code, i32 w, i32 h, u8 va, u8 vb) {
    std::mt19937 rng(7);
    const Fmt& f = *fmtOf(code);
    makeImage(&t->a, f, w, h, 0, &rng);
    makeImage(&t->b, f, w, h, 0, &rng);
    makeImage(&t->o, f, w, h, 0, &rng);
    for (int p = 0; p < 3; ++p) {
        std::fill(t->a.mem[p].begin(), t->a.mem[p].end(), va);
        std::fill(t->b.mem[p].begin(), t->b.mem[p].end(), vb);
    }
}

TEST(CrossFade, EndsEqualTheSourcesForLongRamps) {
    // Long enough for the truncated step to matter. Across, 0x800000 / 4000 = 2097 and 4000 * 2097
    // = 8388000, which is 608 short of full weight; 608 * 255 is far below the rounding half of
    // 0x400000, so the end still comes out exact.
    const i32 len = 4001;
    for (u32 mode : {0u, 2u}) {
        const bool down = mode == 2;
        for (int trial = 0; trial < 3; ++trial) {
            // Gives the pairs 37 and 250, 137 and 160, 237 and 70, so the ramp is tried both
            // rising and falling.
            const u8 va = static_cast<u8>(37 + 100 * trial), vb = static_cast<u8>(250 - 90 * trial);
            Flat t;
            makeFlat(&t, 0x701, down ? 4 : len, down ? len : 4, va, vb);
            const IRect r = {0, 0, t.a.rec.width, t.a.rec.height};
            ASSERT_EQ(imgCrossFade(&t.a.rec, &t.b.rec, &r, &r, &t.o.rec, mode, 0, nullptr), 0);
            const PlaneImage& o = t.o.rec;
            // The last sample along the ramp: the bottom row when fading down, the right column
            // when fading across.
            const i32 lastRow = down ? len - 1 : 0, lastCol = down ? 0 : len - 1;
            EXPECT_EQ(o.plane[0][0], va);
            EXPECT_EQ(o.plane[0][static_cast<i64>(lastRow) * o.pitch[0] + lastCol], vb);
        }
    }
}

TEST(CrossFade, PlanarChromaRampsOverItsOwnHeight) {
    // 4:2:0 luma height 6 from an even top: the chroma planes have 3 rows, so
    // their middle row takes half of each source.
    Flat t;
    makeFlat(&t, 0x601, 8, 6, 0, 201);
    const IRect r = {0, 0, 8, 6};
    ASSERT_EQ(imgCrossFade(&t.a.rec, &t.b.rec, &r, &r, &t.o.rec, 2, 0, nullptr), 0);
    const PlaneImage& o = t.o.rec;
    for (int p = 1; p <= 2; ++p) {
        EXPECT_EQ(o.plane[p][0], 0);
        // Three rows give a step of 0x200000, exactly half weight, and (201 * 0x200000 + 0x200000)
        // >> 22 = 101: the exact 100.5 rounds up.
        EXPECT_EQ(o.plane[p][o.pitch[p]], 101);
        EXPECT_EQ(o.plane[p][2 * o.pitch[p]], 201);
    }
    // Luma over 6 rows: row 2 = (0x266666 * 0 + 0x199998 * 201 + 0x200000) >> 22 = 80.
    EXPECT_EQ(o.plane[0][2 * o.pitch[0]], 80);
}

TEST(CrossFade, PackedBytesTakeTheirPixelsWeights) {
    // 0x505 across 4 pixels: byte 2 holds column 0, byte 0 column 1.
    u8 a[8] = {200, 10, 200, 20, 200, 30, 200, 40};
    // Luma is 200 against 0, so a luma result shows the first source's weight directly, and the
    // chroma bytes differ so that a mix-up is visible.
    u8 b[8] = {0, 50, 0, 60, 0, 70, 0, 80};
    u8 o[8] = {};
    PlaneImage A = {}, B = {}, O = {};
    A.format = B.format = O.format = 0x505;
    A.width = B.width = O.width = 4;
    A.height = B.height = O.height = 1;
    A.plane[0] = a;
    B.plane[0] = b;
    O.plane[0] = o;
    A.pitch[0] = B.pitch[0] = O.pitch[0] = 8;
    const IRect r = {0, 0, 4, 1};
    ASSERT_EQ(imgCrossFade(&A, &B, &r, &r, &O, 0, 0, nullptr), 0);
    // Truncated to 2796202, which makes the luma of columns 0 to 3 come out as 200, 133, 67 and 0.
    const u32 step = 0x800000 / 3;
    EXPECT_EQ(o[2], (3 * step * 200 + 0x400000) >> 23);  // column 0
    EXPECT_EQ(o[0], (2 * step * 200 + 0x400000) >> 23);  // column 1
    EXPECT_EQ(o[6], (1 * step * 200 + 0x400000) >> 23);  // column 2
    EXPECT_EQ(o[4], 0);                                  // column 3
    EXPECT_EQ(o[1], 30);
    EXPECT_EQ(o[3], 40);

    // 0x501 with the second rectangle one pixel over: chroma bytes cross.
    u8 b2[12] = {0, 51, 0, 61, 0, 75, 0, 81, 0, 95, 0, 101};
    // The record is widened to 6 pixels along with the buffer, because a rectangle from 1 to 5
    // would not fit the former width of 4.
    B.plane[0] = b2;
    B.width = 6;
    B.pitch[0] = 12;
    A.format = B.format = O.format = 0x501;
    const IRect rb = {1, 0, 5, 1};
    ASSERT_EQ(imgCrossFade(&A, &B, &r, &rb, &O, 0, 0, nullptr), 0);
    // The second source's groups start at its byte 2: {0, 61, 0, 75}, {0, 81, 0, 95}.
    EXPECT_EQ(o[1], (10 + 75) >> 1);  // A1 with B3
    EXPECT_EQ(o[3], (20 + 61) >> 1);  // A3 with B1
    EXPECT_EQ(o[5], (30 + 95) >> 1);
    EXPECT_EQ(o[7], (40 + 81) >> 1);
    A.format = B.format = O.format = 0x506;
    // A known fill, so the refused call below can be shown to have written nothing.
    std::memset(o, 0xEE, sizeof o);
    EXPECT_EQ(imgCrossFade(&A, &B, &r, &rb, &O, 0, 0, nullptr), 3);
    for (u8 v : o) EXPECT_EQ(v, 0xEE);
}

// Refusals and no-ops leave every byte as it was.
struct Refusal {
    const char* name;
    u32 code;
    int rc;
    // Alters copies of the records and the arguments just before the call. A lambda without
    // captures converts to this plain function pointer.
    void (*tweak)(PlaneImage* a, PlaneImage* b, PlaneImage* o, IRect* ra, IRect* rb, u32* mode);
};

// Before its tweak a case is a valid blend of 10 x 6 in mode 0: ra is 10 x 6, rb is 10 x 10 and
// the output is exactly 10 x 6. The tweak is what should cause the result, so changing those
// defaults can alter the meaning of many rows here.
const Refusal kRefusals[] = {
    {"first code differs", 0x801, 2,
     [](PlaneImage* a, PlaneImage*, PlaneImage*, IRect*, IRect*, u32*) { a->format = 0x802; }},
    {"output code differs", 0x801, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage* o, IRect*, IRect*, u32*) { o->format = 0x802; }},
    {"right < left", 0x601, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect*, u32*) {
         ra->right = ra->left - 1;
     }},
    {"bottom < top", 0x601, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect*, IRect* rb, u32*) {
         rb->bottom = rb->top - 1;
     }},
    {"mode 6", 0x601, 0,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect*, IRect*, u32* m) { *m = 6; }},
    {"mode max", 0x801, 0,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect*, IRect*, u32* m) { *m = 0xFFFFFFFFu; }},
    {"tiled code", 0x701, 0,
     [](PlaneImage* a, PlaneImage* b, PlaneImage* o, IRect*, IRect*, u32*) {
         a->format = b->format = o->format = 0xC01;
     }},
    {"colour code", 0x701, 3,
     [](PlaneImage* a, PlaneImage* b, PlaneImage* o, IRect*, IRect*, u32*) {
         a->format = b->format = o->format = 0x301;
     }},
    {"unknown code", 0x701, 3,
     [](PlaneImage* a, PlaneImage* b, PlaneImage* o, IRect*, IRect*, u32*) {
         a->format = b->format = o->format = 0x999;
     }},
    {"empty first rect", 0x601, 0,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect*, u32*) { ra->right = ra->left; }},
    {"empty second rect", 0x501, 0,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect*, IRect* rb, u32* m) {
         // Mode 3 fades down, so this also covers a ramp length of zero.
         rb->bottom = rb->top;
         *m = 3;
     }},
    {"packed odd width", 0x501, 0,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect*, u32*) {
         ra->right = ra->left + 5;
     }},
    {"packed odd width down", 0x509, 0,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect*, u32* m) {
         ra->right = ra->left + 7;
         *m = 5;
     }},
    {"0x509 both left edges odd", 0x509, 3,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect* rb, u32*) {
         // Both edges odd would not need crossed chroma, yet codes without crossOk still refuse
         // them. The widths stay 10, so the odd-width no-op doesn't hide the refusal.
         ra->left = 1;
         ra->right = 11;
         rb->left = 3;
         rb->right = 13;
     }},
    {"0x505 both left edges odd", 0x505, 3,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect* rb, u32* m) {
         ra->left = 1;
         ra->right = 11;
         rb->left = 3;
         rb->right = 13;
         *m = 2;
     }},
    {"0x508 one odd left edge down", 0x508, 3,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect*, u32* m) {
         ra->left = 1;
         *m = 3;
     }},
    // The rectangles and the output size are checked against the records.
    {"negative left", 0x601, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect*, u32*) { ra->left = -2; }},
    {"negative top", 0x801, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect*, IRect* rb, u32*) { rb->top = -1; }},
    {"right past width", 0x701, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect*, IRect* rb, u32*) { rb->right = 25; }},
    {"bottom past height", 0x503, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect*, u32* m) {
         // One row past the 16 of the source record.
         ra->bottom = 17;
         *m = 5;
     }},
    {"packed right past width", 0x501, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage*, IRect* ra, IRect*, u32*) {
         ra->left = 20;
         ra->right = 26;
     }},
    {"blend wider than output", 0x601, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage* o, IRect*, IRect*, u32*) { o->width = 9; }},
    {"blend taller than output", 0x803, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage* o, IRect*, IRect*, u32* m) {
         o->height = 5;
         *m = 2;
     }},
    {"packed blend wider than output", 0x502, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage* o, IRect*, IRect*, u32*) { o->width = 8; }},
    {"4:2:0 chroma past an odd height", 0x601, 2,
     [](PlaneImage*, PlaneImage* b, PlaneImage* o, IRect* ra, IRect* rb, u32*) {
         // Rows 8 to 14 need (7 + 1) / 2 = 4 chroma rows from row 4, that is 4 to 7, but a height
         // of 15 has just 7, numbered 0 to 6. The luma rectangle itself fits. The first rectangle
         // and the output height are raised to 8 so that neither of them limits the blend or
         // causes the refusal.
         b->height = 15;
         rb->top = 8;
         rb->bottom = 15;
         ra->bottom = 10;
         o->height = 8;
     }},
    {"null source plane", 0x602, 2,
     [](PlaneImage*, PlaneImage* b, PlaneImage*, IRect*, IRect*, u32*) { b->plane[2] = nullptr; }},
    {"null output plane", 0x805, 2,
     [](PlaneImage*, PlaneImage*, PlaneImage* o, IRect*, IRect*, u32*) { o->plane[1] = nullptr; }},
};

TEST(CrossFade, RefusalsAndNoOpsTouchNothing) {
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(3);
        // Looked up by the code in the table row, before the tweak may replace the format with one
        // that kFmts doesn't have.
        const Fmt& f = *fmtOf(c.code);
        World w;
        makeImage(&w.img[0], f, 24, 16, 2, &rng);
        makeImage(&w.img[1], f, 24, 16, 0, &rng);
        makeImage(&w.img[2], f, 10, 6, 1, &rng);
        // The tweaks work on these copies, so w keeps its own pointers and the snapshots remain
        // comparable.
        PlaneImage a = w.img[0].rec, b = w.img[1].rec, o = w.img[2].rec;
        IRect ra = {2, 2, 12, 8}, rb = {4, 6, 14, 16};
        u32 mode = 0;
        c.tweak(&a, &b, &o, &ra, &rb, &mode);
        const Snapshot before = snap(w);
        EXPECT_EQ(imgCrossFade(&a, &b, &ra, &rb, &o, mode, 0, nullptr), c.rc);
        EXPECT_TRUE(sameBytes(before, snap(w)));
    }
}

TEST(CrossFade, NullArgumentsGive2) {
    PlaneImage a = {}, b = {}, o = {};
    a.format = b.format = o.format = 0x701;
    // Empty on purpose: with valid pointers there would be nothing to blend, so the 2 must come
    // from the null check.
    const IRect r = {0, 0, 0, 0};
    EXPECT_EQ(imgCrossFade(nullptr, &b, &r, &r, &o, 0, 0, nullptr), 2);
    EXPECT_EQ(imgCrossFade(&a, nullptr, &r, &r, &o, 0, 0, nullptr), 2);
    EXPECT_EQ(imgCrossFade(&a, &b, nullptr, &r, &o, 0, 0, nullptr), 2);
    EXPECT_EQ(imgCrossFade(&a, &b, &r, nullptr, &o, 0, 0, nullptr), 2);
    EXPECT_EQ(imgCrossFade(&a, &b, &r, &r, nullptr, 0, 0, nullptr), 2);
    EXPECT_EQ(imgCrossFadePlanarH(nullptr, &b, &r, &r, &o, 0, 0, nullptr), 2);
    EXPECT_EQ(imgCrossFadeSemiPlanarV(&a, &b, &r, &r, nullptr, 0, 0, nullptr), 2);
}

// Shared signature of the four plane kernels. The u32 is a plane index here, whereas imgCrossFade
// takes the mode in that position.
typedef int (*Kernel)(const PlaneImage*, const PlaneImage*, const IRect*, const IRect*, PlaneImage*,
                      u32, intptr_t, MemMgr);

TEST(CrossFade, KernelsCheckPlaneIndexAndCode) {
    struct K {
        Kernel fn;
        u32 code;   // a code the kernel serves
        u32 other;  // a code it does not
        u32 maxPlane;
    } kernels[] = {
        {imgCrossFadePlanarH, 0x604, 0x801, 2},
        {imgCrossFadePlanarV, 0x606, 0x501, 2},
        {imgCrossFadeSemiPlanarH, 0x802, 0x701, 1},
        {imgCrossFadeSemiPlanarV, 0x806, 0x601, 1},
    };
    for (const K& k : kernels) {
        SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << k.code);
        std::mt19937 rng(5);
        World w;
        const Fmt& f = *fmtOf(k.code);
        for (int i = 0; i < 3; ++i) makeImage(&w.img[i], f, 12, 8, 0, &rng);
        const IRect r = {0, 0, 12, 8};
        const Snapshot before = snap(w);
        PlaneImage* im[3] = {&w.img[0].rec, &w.img[1].rec, &w.img[2].rec};
        EXPECT_EQ(k.fn(im[0], im[1], &r, &r, im[2], k.maxPlane + 1, 0, nullptr), 2);
        // Would be -1 if it were read as signed, so a signed upper-bound check alone would let it
        // through.
        EXPECT_EQ(k.fn(im[0], im[1], &r, &r, im[2], 0xFFFFFFFFu, 0, nullptr), 2);
        // The buffers keep the layout of the served code; the kernel has to refuse by the format
        // field before it touches them.
        for (int i = 0; i < 3; ++i) im[i]->format = k.other;
        EXPECT_EQ(k.fn(im[0], im[1], &r, &r, im[2], 0, 0, nullptr), 3);
        EXPECT_TRUE(sameBytes(before, snap(w)));
        // Each plane alone changes that plane only.
        for (int i = 0; i < 3; ++i) im[i]->format = k.code;
        for (u32 p = 0; p <= k.maxPlane; ++p) {
            // Taken anew for each plane, so changes from earlier rounds don't count against this
            // one.
            Snapshot cur = snap(w);
            ASSERT_EQ(k.fn(im[0], im[1], &r, &r, im[2], p, 0, nullptr), 0);
            Snapshot now = snap(w);
            for (u32 q = 0; q < 3; ++q)
                EXPECT_EQ(now[2][q] != cur[2][q], q == p) << "plane " << p << " touched " << q;
        }
    }
    // Grey has no chroma: planes 1 and 2 do nothing.
    std::mt19937 rng(6);
    World w;
    for (int i = 0; i < 3; ++i) makeImage(&w.img[i], *fmtOf(0x701), 12, 8, 0, &rng);
    const IRect r = {0, 0, 12, 8};
    const Snapshot before = snap(w);
    EXPECT_EQ(
        imgCrossFadePlanarH(&w.img[0].rec, &w.img[1].rec, &r, &r, &w.img[2].rec, 1, 0, nullptr), 0);
    EXPECT_EQ(
        imgCrossFadePlanarV(&w.img[0].rec, &w.img[1].rec, &r, &r, &w.img[2].rec, 2, 0, nullptr), 0);
    EXPECT_EQ(
        imgCrossFadePlanarV(&w.img[0].rec, &w.img[1].rec, &r, &r, &w.img[2].rec, 3, 0, nullptr), 2);
    EXPECT_TRUE(sameBytes(before, snap(w)));
}

// Tells whether the failure hook is active by asking for the next allocation to fail and trying
// one. Passing 0 resets the hook before anything else allocates, and the block is freed if the
// allocation went through after all.
bool failHookWorks() {
    VzTestFailNthAlloc(1);
    void* p = VzMemAlloc(nullptr, 16);
    VzTestFailNthAlloc(0);
    if (p) VzMemFree(nullptr, p);
    return p == nullptr;
}

TEST(CrossFade, TableAllocationFailureStopsAtThatPlane) {
    if (!failHookWorks()) GTEST_SKIP() << "allocation failure hook not built in";
    std::mt19937 rng(9);
    const Fmt& f = *fmtOf(0x601);
    World w;
    makeImage(&w.img[0], f, 16, 8, 0, &rng);
    makeImage(&w.img[1], f, 16, 8, 0, &rng);
    makeImage(&w.img[2], f, 16, 8, 0, &rng);
    const IRect r = {0, 0, 16, 8};
    const Snapshot pristine = snap(w);
    Snapshot expect = pristine;
    // Computes the blend for three planes; the two lines after it put the chroma planes back,
    // because the call should stop after luma. The result is checked as partly written, so a
    // failed allocation here doesn't roll back finished planes.
    reference(f, w, w.img[2].rec, r, r, false, pristine, &expect);
    expect[2][1] = pristine[2][1];
    expect[2][2] = pristine[2][2];
    VzTestFailNthAlloc(2);  // plane 1's table
    EXPECT_EQ(imgCrossFade(&w.img[0].rec, &w.img[1].rec, &r, &r, &w.img[2].rec, 4, 0, nullptr), 4);
    VzTestFailNthAlloc(0);
    EXPECT_TRUE(sameBytes(expect, snap(w)));

    // Packed: the one table fails, nothing is written.
    const Fmt& pf = *fmtOf(0x503);
    World pw;
    for (int i = 0; i < 3; ++i) makeImage(&pw.img[i], pf, 16, 8, 0, &rng);
    const Snapshot before = snap(pw);
    // Armed after the snapshot and the images are done. The count starts at the library's next
    // allocation.
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgCrossFade(&pw.img[0].rec, &pw.img[1].rec, &r, &r, &pw.img[2].rec, 1, 0, nullptr),
              4);
    VzTestFailNthAlloc(0);
    EXPECT_TRUE(sameBytes(before, snap(pw)));

    // Down the height nothing is allocated.
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgCrossFade(&w.img[0].rec, &w.img[1].rec, &r, &r, &w.img[2].rec, 5, 0, nullptr), 0);
    EXPECT_EQ(imgCrossFade(&pw.img[0].rec, &pw.img[1].rec, &r, &r, &pw.img[2].rec, 2, 0, nullptr),
              0);
    VzTestFailNthAlloc(0);
}

TEST(CrossFade, WeightTablesComeFromTheManagerAndAreFreed) {
    // Declared before the manager and destroyed after it, since the manager works inside this
    // memory.
    std::vector<unsigned char> block(8192);
    void* mgr = VzMemMgrCreate(block.data(), static_cast<int64_t>(block.size()));
    ASSERT_NE(mgr, nullptr);
    std::mt19937 rng(11);
    const Fmt& f = *fmtOf(0x801);
    World w;
    for (int i = 0; i < 3; ++i) makeImage(&w.img[i], f, 200, 4, 0, &rng);
    const IRect r = {0, 0, 200, 4};
    EXPECT_EQ(imgCrossFade(&w.img[0].rec, &w.img[1].rec, &r, &r, &w.img[2].rec, 0, 0, mgr), 0);
    // No live block may remain after a successful call, nor after the failed one further down.
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
    // A table larger than the manager's block fails although the heap has room.
    World big;
    for (int i = 0; i < 3; ++i) makeImage(&big.img[i], *fmtOf(0x701), 4000, 2, 0, &rng);
    const IRect rbig = {0, 0, 4000, 2};
    // A result of 4 shows that the call doesn't fall back to the heap when the given manager runs
    // out.
    EXPECT_EQ(imgCrossFade(&big.img[0].rec, &big.img[1].rec, &rbig, &rbig, &big.img[2].rec, 0, 0,
                           mgr),
              4);
    EXPECT_EQ(VzTestLiveCount(mgr), 0);
    VzMemMgrDestroy(mgr);
}

TEST(CrossFade, SetUpOutputAllocatesTheBlendSize) {
    struct Case {
        u32 code;
        u32 mode;
        i32 pitchPerWidth;  // pitch[0] as a multiple of the blend width
    } cases[] = {{0x601, 0, 1}, {0x604, 3, 2}, {0x701, 5, 2}, {0x801, 2, 1},
                 {0x806, 1, 1}, {0x501, 0, 2}, {0x504, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << c.code);
        std::mt19937 rng(13);
        const Fmt& f = *fmtOf(c.code);
        World w;
        makeImage(&w.img[0], f, 24, 16, 1, &rng);
        makeImage(&w.img[1], f, 24, 16, 3, &rng);
        const IRect ra = {2, 2, 14, 10}, rb = {6, 4, 22, 14};
        // The smaller of 12 and 16 columns and of 8 and 10 rows, from the rectangles above.
        const i32 n = 12, h = 8;
        PlaneImage out = {};
        // A record to be set up carries just its format; the 1 passed near the end of the call
        // asks for the size, pitches and planes to be filled in.
        out.format = c.code;
        ASSERT_EQ(imgCrossFade(&w.img[0].rec, &w.img[1].rec, &ra, &rb, &out, c.mode, 1, nullptr),
                  0);
        ASSERT_NE(out.plane[0], nullptr);
        EXPECT_EQ(out.width, n);
        EXPECT_EQ(out.height, h);
        EXPECT_EQ(out.pitch[0], c.pitchPerWidth * n);
        // The same blend into a separate image of those pitches.
        makeImage(&w.img[2], f, n, h, out.pitch[0] - (f.kind == K_PACKED ? 2 * n : n), &rng);
        for (int p = 1; p < planesOf(f); ++p) EXPECT_EQ(w.img[2].rec.pitch[p], out.pitch[p]);
        const Snapshot pristine = snap(w);
        Snapshot expect = pristine;
        reference(f, w, w.img[2].rec, ra, rb, kModeDown[c.mode] != 0, pristine, &expect);
        for (int p = 0; p < planesOf(f); ++p) {
            const i32 rows = p > 0 && f.ys == 2 ? h / 2 : h;
            const i32 cols = p == 0 ? (f.kind == K_PACKED ? 2 * n : n)
                                    : (f.xs == 2 ? n / 2 : n) * (f.kind == K_SEMI ? 2 : 1);
            // Compares the pixels of each row and leaves out the padding, whose content isn't
            // specified. The expected side skips its guard band first.
            for (i32 y = 0; y < rows; ++y)
                EXPECT_EQ(std::memcmp(out.plane[p] + static_cast<i64>(y) * out.pitch[p],
                                      expect[2][p].data() + kGuard +
                                          static_cast<i64>(y) * out.pitch[p],
                                      cols),
                          0)
                    << "plane " << p << " row " << y;
        }
        // The caller owns a set-up output and releases it through plane 0, with the same null
        // manager that was passed to the call.
        VzMemFree(nullptr, out.plane[0]);
    }
    // The set-up's failure is passed up before anything is written.
    if (!failHookWorks()) return;
    std::mt19937 rng(14);
    World w;
    for (int i = 0; i < 2; ++i) makeImage(&w.img[i], *fmtOf(0x802), 16, 8, 0, &rng);
    const IRect r = {0, 0, 16, 8};
    PlaneImage out = {};
    out.format = 0x802;
    const Snapshot before = snap(w);
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgCrossFade(&w.img[0].rec, &w.img[1].rec, &r, &r, &out, 0, 1, nullptr), 4);
    VzTestFailNthAlloc(0);
    // After a failed set-up the record still has no plane, so there is nothing to free.
    EXPECT_EQ(out.plane[0], nullptr);
    EXPECT_TRUE(sameBytes(before, snap(w)));
}

// Odd blend sizes of subsampled codes: a set-up output of the blend size has
// h >> 1 chroma rows and n >> 1 samples a chroma row, too few for the blend's
// (h + 1) >> 1 by (n + 1) >> 1, so the blend is refused with the output set up
// and nothing written; the same blends into outputs with room succeed.
TEST(CrossFade, OddBlendsIntoSetUpOutputs) {
    struct Case {
        u32 code;
        u32 mode;
        i32 n, h;
        int rc;
    } cases[] = {
        {0x801, 0, 8, 3, 2}, {0x801, 2, 5, 2, 2}, {0x802, 1, 5, 5, 2}, {0x803, 2, 5, 2, 2},
        {0x803, 0, 4, 3, 0}, {0x805, 2, 4, 3, 2}, {0x805, 4, 5, 2, 0}, {0x601, 0, 5, 3, 2},
        {0x602, 3, 5, 3, 2}, {0x603, 5, 4, 3, 0}, {0x604, 2, 5, 3, 0}, {0x701, 0, 5, 3, 0},
        {0x501, 0, 5, 3, 0}, {0x503, 2, 4, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << c.code << std::dec << " "
                                          << c.n << "x" << c.h << " mode " << c.mode);
        std::mt19937 rng(c.code + c.mode);
        const Fmt& f = *fmtOf(c.code);
        World w;
        makeImage(&w.img[0], f, 16, 16, 0, &rng);
        makeImage(&w.img[1], f, 16, 16, 0, &rng);
        const IRect ra = {2, 4, 2 + c.n, 4 + c.h}, rb = {8, 10, 8 + c.n, 10 + c.h};
        // The third image is not built here, so this covers the two sources; the output lies in
        // memory of its own.
        const Snapshot before = snap(w);
        PlaneImage out = {};
        out.format = c.code;
        EXPECT_EQ(imgCrossFade(&w.img[0].rec, &w.img[1].rec, &ra, &rb, &out, c.mode, 1, nullptr),
                  c.rc);
        // Checked for refused cases too: the set-up has happened by then, and the test has to free
        // it.
        ASSERT_NE(out.plane[0], nullptr);
        EXPECT_EQ(out.width, c.n);
        EXPECT_EQ(out.height, c.h);
        EXPECT_TRUE(sameBytes(before, snap(w)));
        if (c.rc != 0) {
            // The plane kernels refuse the chroma plane on their own.
            const Kernel k = f.kind == K_SEMI ? imgCrossFadeSemiPlanarV : imgCrossFadePlanarH;
            for (u32 p = 1; p < static_cast<u32>(planesOf(f)); ++p)
                EXPECT_EQ(k(&w.img[0].rec, &w.img[1].rec, &ra, &rb, &out, p, 0, nullptr), 2) << p;
            EXPECT_TRUE(sameBytes(before, snap(w)));
        }
        VzMemFree(nullptr, out.plane[0]);
    }
}

TEST(CrossFade, PairRowRoutinesAverageEveryByte) {
    typedef void (*Rows)(const u8*, const u8*, u8*, i32, i32, i32, i32, i32);
    std::mt19937 rng(17);
    for (int unaligned = 0; unaligned < 2; ++unaligned)
        for (int misalign : {0, 2}) {
            // Just the unaligned routine is tried with the offset of 2 bytes.
            if (!unaligned && misalign) continue;
            const Rows fn = unaligned ? imgAveragePairRowsUnaligned : imgAveragePairRows;
            // Small counts, odd ones and values around 8, so that both whole blocks and leftovers
            // of a wider loop are covered.
            for (i32 pairs : {1, 2, 3, 7, 8, 13})
                for (int inPlace = 0; inPlace < 2; ++inPlace) {
                    SCOPED_TRACE(::testing::Message()
                                 << "unaligned " << unaligned << " misalign " << misalign
                                 << " pairs " << pairs << " in place " << inPlace);
                    // Pitches differ between the buffers so that a mix-up of them gives wrong
                    // rows. The longest row, 2 + 26 bytes, still fits the smallest pitch of 30.
                    const i32 rows = 3, pa = 32, pb = 36;
                    const i32 po = inPlace ? pa : 30;
                    std::vector<u8> a(kGuard * 2 + rows * pa), b(kGuard * 2 + rows * pb),
                        o(kGuard * 2 + rows * po);
                    for (u8& v : a) v = static_cast<u8>(rng());
                    for (u8& v : b) v = static_cast<u8>(rng());
                    for (u8& v : o) v = static_cast<u8>(rng());
                    std::vector<u8> wantA = a, wantO = o;
                    // Refers to whichever buffer the routine should write; the other copy stays as
                    // it is and checks that nothing else changed.
                    std::vector<u8>& want = inPlace ? wantA : wantO;
                    const i32 base = kGuard + misalign;
                    for (i32 y = 0; y < rows; ++y)
                        for (i32 i = 0; i < 2 * pairs; ++i)
                            want[base + y * po + i] = static_cast<u8>(
                                (a[base + y * pa + i] + b[base + y * pb + i]) >> 1);
                    fn(a.data() + base, b.data() + base, (inPlace ? a : o).data() + base, pairs,
                       rows, pa, pb, po);
                    // Whole vectors are compared, so the gaps between rows and the guards have to
                    // be unchanged as well.
                    EXPECT_EQ(a, wantA);
                    EXPECT_EQ(o, wantO);
                }
        }
}

}  // namespace
