/*
 * Checks three groups of image routines: box-mean downscaling to grey, removal of row padding, and
 * quarter and half turns done in place. The tests build sources from seeded random bytes, call the
 * routine, and compare the output with values worked out pixel by pixel from the source. Refused
 * calls are checked for the error code and, in many cases, for leaving records and pixels as they
 * were. Where the base library has test hooks, live allocation counts are compared around calls
 * and single allocations are made to fail; such a test must switch the failure off again, because
 * the setting outlives the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lockpool.h"
#include "stitchimg.h"
#include "vzbase.h"

namespace {

// An image whose planes are exact-size heap blocks, so a stray access shows
// under AddressSanitizer. With carved set the chroma plane follows the luma
// rows in one block.
struct TestImage {
    // Holds raw pointers into the vectors below. Moving a TestImage keeps them valid because the
    // heap blocks move along, but a copied record still points at the blocks of the image it was
    // copied from.
    PlaneImage rec{};
    std::vector<u8> block;
    std::vector<u8> chroma;
    std::vector<u8> chroma2;
};

// Gives each case its own repeatable random stream. The arguments get different multipliers, so
// swapped values such as 4, 2 and 2, 4 give different seeds. The arithmetic is unsigned, where
// wrapping is well defined.
u32 seedFor(int a, int b = 0, int c = 0) {
    return 0x9e3779b9u ^ (a * 7919u) ^ (b * 104729u) ^ (c * 1299709u);
}

// Draws once per byte, so the contents of an image depend on the order in which its planes are
// filled from the shared generator.
void fillRandom(std::vector<u8>& v, std::mt19937& rng) {
    for (u8& b : v) b = static_cast<u8>(rng() & 0xff);
}

// pairRows: rows of plane 1 (0 for none); planes3: a third plane too.
TestImage makeImage(u32 format, i32 w, i32 h, i32 p0, i32 p1, i32 pairRows, bool carved,
                    bool planes3, std::mt19937& rng) {
    // The vectors own the pixels while rec only points at them, so the returned object has to
    // outlive every use of its record.
    TestImage t;
    t.rec.format = format;
    t.rec.width = w;
    t.rec.height = h;
    t.rec.pitch[0] = p0;
    t.rec.pitch[1] = p1;
    // Widened before multiplying, and based on the pitch, so the last row has its padding too. A
    // 16 x 8 image with both pitches 20 and 4 chroma rows takes 160 + 80 bytes.
    const size_t lumaBytes = static_cast<size_t>(h) * p0;
    const size_t pairBytes = static_cast<size_t>(pairRows) * p1;
    if (carved) {
        t.block.resize(lumaBytes + pairBytes);
        fillRandom(t.block, rng);
        t.rec.plane[0] = t.block.data();
        // The chroma begins right after the last padded luma row, at h * p0 and not at h * w. With
        // no chroma rows the plane stays null although pitch[1] is set.
        if (pairRows > 0) t.rec.plane[1] = t.block.data() + lumaBytes;
    } else {
        t.block.resize(lumaBytes);
        fillRandom(t.block, rng);
        t.rec.plane[0] = t.block.data();
        if (pairRows > 0) {
            t.chroma.resize(pairBytes);
            fillRandom(t.chroma, rng);
            t.rec.plane[1] = t.chroma.data();
        }
    }
    // The third plane has the size and pitch of plane 1 and gets its own block even when carved is
    // set.
    if (planes3 && pairRows > 0) {
        t.chroma2.resize(pairBytes);
        fillRandom(t.chroma2, rng);
        t.rec.plane[2] = t.chroma2.data();
        t.rec.pitch[2] = p1;
    }
    return t;
}

// Chroma rows are h / 2 rounded down, so 7 rows of luma get 3 of chroma, and a height of 1 leaves
// plane 1 null.
TestImage makeNv(u32 format, i32 w, i32 h, i32 p0, i32 p1, bool carved, std::mt19937& rng) {
    return makeImage(format, w, h, p0, p1, h / 2, carved, false, rng);
}

// x counts bytes, not pixels: the second byte of a chroma pair is read at x + 1. The row offset is
// computed in 64 bits.
u8 px(const PlaneImage& img, i32 plane, i32 x, i32 y) {
    return img.plane[plane][static_cast<i64>(y) * img.pitch[plane] + x];
}

// ---------------------------------------------------------------- downscale

struct SrcFormat {
    u32 code;
    // Together with lumaByte this places a sample: pixel 3 with bpp 2 and lumaByte 1 is read from
    // byte 7 of its row.
    i32 bpp;            // bytes of one pixel in plane 0
    i32 lumaByte;       // byte of the luma sample inside a pixel
    i32 chromaRowsDiv;  // 0: no chroma planes; else chroma rows = h / div
    bool planes3;
};

// The chroma columns only shape the source that gets built. The reference mean reads plane 0
// alone, so a result that let chroma in would differ from it.
const SrcFormat kSrcFormats[] = {
    {0x701, 1, 0, 0, false}, {0x601, 1, 0, 2, true},  {0x602, 1, 0, 2, true},
    {0x603, 1, 0, 1, true},  {0x604, 1, 0, 1, true},  {0x605, 1, 0, 2, true},
    {0x606, 1, 0, 2, true},  {0x607, 1, 0, 1, true},  {0x608, 1, 0, 1, true},
    {0x801, 1, 0, 2, false}, {0x802, 1, 0, 2, false}, {0x803, 1, 0, 1, false},
    {0x501, 2, 0, 0, false}, {0x502, 2, 0, 0, false}, {0x503, 2, 1, 0, false},
    {0x504, 2, 1, 0, false}, {0x505, 2, 0, 0, false}, {0x506, 2, 0, 0, false},
    {0x507, 2, 1, 0, false}, {0x508, 2, 1, 0, false},
};

struct DownCase {
    // sPad and dPad are bytes added to the row beyond its pixels.
    i32 sw, sh, sPad;
    i32 dw, dh, dPad;
    bool useRect;
    IRect rect;  // bottom is not read
};

// The factor k is the span divided by dw, rounded down, so leftover columns go unused: 640 / 213
// gives 3 and covers 639 of them. The last case reads 2 * 9 rows from row 2, which ends exactly on
// row 19 of 20. The bottoms of 0 and 99 would spoil their cases if they were used.
const DownCase kDownCases[] = {
    {640, 480, 32, 640, 480, 16, false, {}},      // k = 1, both pitches padded
    {640, 480, 0, 160, 120, 0, false, {}},        // k = 4
    {640, 480, 8, 213, 160, 3, false, {}},        // k = 3
    {37, 23, 3, 18, 11, 1, false, {}},            // k = 2, odd sizes
    {37, 23, 0, 7, 4, 5, false, {}},              // k = 5
    {64, 64, 0, 4, 4, 0, false, {}},              // k = 16
    {256, 130, 2, 2, 1, 0, false, {}},            // k = 128
    {40, 30, 4, 9, 8, 2, true, {3, 5, 30, 0}},    // k = 3 from an odd left column
    {40, 30, 0, 7, 10, 0, true, {5, 1, 12, 99}},  // k = 1, odd left
    {33, 20, 1, 8, 9, 0, true, {1, 2, 17, 0}},    // k = 2, odd left, odd top
};

// Computes one destination pixel the slow way: the plain mean of a k x k block of luma samples,
// rounded down. The k == 0 guard keeps the final division from dividing by zero.
u8 refBoxMean(const PlaneImage& src, const SrcFormat& f, i32 ox, i32 oy, i32 k, i32 x, i32 y) {
    if (k == 0) return 0;
    u64 sum = 0;
    for (i32 r = 0; r < k; ++r) {
        for (i32 c = 0; c < k; ++c) {
            // Blocks sit side by side from the rectangle's corner. With ox = 3, k = 3 and x = 2
            // the columns are 9, 10 and 11.
            const i32 col = ox + k * x + c;
            const i32 row = oy + k * y + r;
            sum += src.plane[0][static_cast<i64>(row) * src.pitch[0] + col * f.bpp + f.lumaByte];
        }
    }
    // Integer division drops the remainder, so a sum of 7 over four samples gives 1. The routine
    // under test has to round the same way to match.
    return static_cast<u8>(sum / (static_cast<u64>(k) * k));
}

// Runs each source format through each geometry, once into a buffer of the caller and once with a
// null plane that the routine must allocate.
TEST(DownscaleGrey, BoxMeansMatchReferenceOverFormats) {
    for (const SrcFormat& f : kSrcFormats) {
        for (size_t ci = 0; ci < sizeof(kDownCases) / sizeof(kDownCases[0]); ++ci) {
            const DownCase& c = kDownCases[ci];
            SCOPED_TRACE(testing::Message()
                         << "format 0x" << std::hex << f.code << std::dec << " case " << ci);
            std::mt19937 rng(seedFor(f.code, static_cast<int>(ci)));
            // The pitch is in bytes, so two-byte pixels double the row before padding is added.
            // The chroma planes reuse it.
            const i32 p0 = c.sw * f.bpp + c.sPad;
            const i32 chromaRows = f.chromaRowsDiv ? c.sh / f.chromaRowsDiv : 0;
            TestImage src = makeImage(f.code, c.sw, c.sh, p0, p0, chromaRows, false, f.planes3,
                                      rng);
            // Kept to prove that plane 0 of the source is only read. It is compared after both
            // runs.
            const std::vector<u8> srcCopy = src.block;
            const i32 ox = c.useRect ? c.rect.left : 0;
            const i32 oy = c.useRect ? c.rect.top : 0;
            const i32 span = c.useRect ? c.rect.right - c.rect.left : c.sw;
            // Must follow the same rule as the routine, horizontal span over destination width.
            // The vertical factor is not derived separately: dh rows consume dh * k source rows.
            const i32 k = span / c.dw;

            for (int alloc = 0; alloc < 2; ++alloc) {
                const i32 dp = c.dw + c.dPad;
                // The fill value makes stray writes into the row padding visible further down.
                std::vector<u8> given(static_cast<size_t>(c.dh) * dp, 0xCD);
                PlaneImage dst{};
                dst.format = 0x701;
                dst.width = c.dw;
                dst.height = c.dh;
                dst.pitch[0] = dp;
                dst.plane[0] = alloc ? nullptr : given.data();
                ASSERT_EQ(imgDownscaleGrey(&src.rec, c.useRect ? &c.rect : nullptr, &dst, nullptr),
                          PLN_OK);
                ASSERT_NE(dst.plane[0], nullptr);
                // Stops after five wrong pixels, since a broken format would otherwise report a
                // failure for each pixel of a 640 x 480 image.
                int bad = 0;
                for (i32 y = 0; y < c.dh && bad < 5; ++y) {
                    for (i32 x = 0; x < c.dw && bad < 5; ++x) {
                        const u8 want = refBoxMean(src.rec, f, ox, oy, k, x, y);
                        const u8 got = px(dst, 0, x, y);
                        if (got != want) {
                            ADD_FAILURE() << "pixel " << x << "," << y << " k " << k << " got "
                                          << int(got) << " want " << int(want);
                            ++bad;
                        }
                    }
                    // Padding is checked only in the caller's buffer, because only there is the
                    // earlier content known.
                    if (!alloc) {
                        for (i32 x = c.dw; x < dp; ++x)
                            EXPECT_EQ(px(dst, 0, x, y), 0xCD) << "row padding written";
                    }
                }
                EXPECT_EQ(src.block, srcCopy) << "source changed";
                // A plane allocated by the call belongs to the caller, who gives it back through
                // poolFree.
                if (alloc) poolFree(nullptr, dst.plane[0]);
            }
        }
    }
}

TEST(DownscaleGrey, PackedLumaPositionAndChromaExcluded) {
    // 2 x 2 pixels of each packed code, both rows alike: luma 10 and 30,
    // chroma 200 and 250.
    struct Case {
        u32 code;
        u8 bytes[4];
    };
    const Case cases[] = {
        {0x501, {10, 200, 30, 250}},
        {0x502, {10, 200, 30, 250}},
        {0x503, {200, 10, 250, 30}},
        {0x504, {200, 10, 250, 30}},
    };
    for (const Case& c : cases) {
        u8 bytes[8];
        // Two equal rows make a 2 x 2 block mean equal to the mean of one row, which keeps the
        // expected values easy to work out.
        std::memcpy(bytes, c.bytes, 4);
        std::memcpy(bytes + 4, c.bytes, 4);
        PlaneImage src{};
        src.format = c.code;
        src.width = 2;
        src.height = 2;
        src.pitch[0] = 4;
        src.plane[0] = bytes;
        u8 out[2] = {0, 0};
        PlaneImage dst{};
        dst.format = 0x701;
        // Width 2 from a source of width 2 gives k = 1, so the single output row reads just the
        // first source row and must return the luma bytes as they are.
        dst.width = 2;
        dst.height = 1;
        dst.pitch[0] = 2;
        dst.plane[0] = out;
        ASSERT_EQ(imgDownscaleGrey(&src, nullptr, &dst, nullptr), PLN_OK);
        EXPECT_EQ(out[0], 10) << std::hex << c.code;
        EXPECT_EQ(out[1], 30) << std::hex << c.code;
        dst.width = 1;  // k = 2: (10 + 30 + 10 + 30) / 4
        ASSERT_EQ(imgDownscaleGrey(&src, nullptr, &dst, nullptr), PLN_OK);
        EXPECT_EQ(out[0], 20) << std::hex << c.code;
    }
}

// Passing a null plane asks the downscaler to allocate one. The other fields must be filled in
// either way.
PlaneImage greyDst(u8* plane, i32 w, i32 h, i32 p) {
    PlaneImage d{};
    d.format = 0x701;
    d.width = w;
    d.height = h;
    d.pitch[0] = p;
    d.plane[0] = plane;
    return d;
}

TEST(DownscaleGrey, ArgumentsAndFormats) {
    std::mt19937 rng(7);
    // 16 x 8 down to 8 x 4 is a valid request with k = 2, so each refusal below comes from the one
    // thing that was changed.
    TestImage src = makeNv(0x801, 16, 8, 16, 16, false, rng);
    std::vector<u8> out(64, 0xCD);
    PlaneImage dst = greyDst(out.data(), 8, 4, 8);
    EXPECT_EQ(imgDownscaleGrey(nullptr, nullptr, &dst, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(imgDownscaleGrey(&src.rec, nullptr, nullptr, nullptr), PLN_ERR_ARG);

    for (u32 code : {0x101u, 0x105u, 0x201u, 0x204u, 0x301u, 0x305u, 0x401u, 0x509u, 0x804u, 0x805u,
                     0x806u, 0x0u, 0x999u}) {
        PlaneImage s = src.rec;
        s.format = code;
        EXPECT_EQ(imgDownscaleGrey(&s, nullptr, &dst, nullptr), PLN_ERR_FORMAT) << std::hex << code;
    }
    // The destination has to be 0x701. Codes that are valid for a source, such as 0x801, are
    // refused here.
    for (u32 code : {0x801u, 0x601u, 0x501u, 0x0u}) {
        PlaneImage d = dst;
        d.format = code;
        EXPECT_EQ(imgDownscaleGrey(&src.rec, nullptr, &d, nullptr), PLN_ERR_FORMAT)
            << std::hex << code;
    }
    // A tiled source is refused; nothing is written or allocated.
    PlaneImage tiled = src.rec;
    tiled.format = 0xC01;
    EXPECT_EQ(imgDownscaleGrey(&tiled, nullptr, &dst, nullptr), PLN_ERR_FORMAT);
    PlaneImage empty = greyDst(nullptr, 8, 4, 8);
    EXPECT_EQ(imgDownscaleGrey(&tiled, nullptr, &empty, nullptr), PLN_ERR_FORMAT);
    EXPECT_EQ(empty.plane[0], nullptr);
    // Checked once at the end, so it covers all the refused calls above that were given this
    // buffer.
    for (u8 b : out) EXPECT_EQ(b, 0xCD);
}

// Rectangles and destination sizes that would read outside the source or
// write outside the destination are refused with 2 and change nothing.
TEST(DownscaleGrey, RefusesReadsOutsideTheSource) {
    std::mt19937 rng(8);
    TestImage src = makeImage(0x701, 40, 30, 48, 0, 0, false, false, rng);
    struct Case {
        i32 dw, dh, dp;
        bool useRect;
        IRect rect;
    };
    const Case cases[] = {
        {20, 16, 20, false, {}},             // k = 2 needs 32 rows of 30
        {10, 10, 10, true, {0, 0, 41, 0}},   // right past the width
        {10, 10, 10, true, {-1, 0, 20, 0}},  // left before the image
        {10, 10, 10, true, {0, -2, 20, 0}},  // top above the image
        {10, 10, 10, true, {20, 0, 10, 0}},  // right before left
        {10, 11, 10, true, {0, 9, 20, 0}},   // k = 2: rows 9..30
        {10, 4, 8, false, {}},               // pitch smaller than the width
        {-1, 4, 8, false, {}},
        {4, -1, 8, false, {}},
        {65536, 65536, 65536, false, {}},  // plane size beyond 32 bits
        {41, 4, 41, false, {}},            // wider than the source: no factor
        {11, 4, 11, true, {0, 0, 10, 0}},  // wider than the span
        {0, 4, 8, false, {}},              // no width: no factor
        {41, 30000, 40000, false, {}},     // no factor, and 1.2 GB to allocate
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        // The plane starts null, so an allocation made before the checks would show as a changed
        // pointer or a higher live count.
        PlaneImage dst = greyDst(nullptr, c.dw, c.dh, c.dp);
#if defined(VZBASE_TEST_HOOKS)
        const int64_t live = VzTestLiveCount(nullptr);
#endif
        EXPECT_EQ(imgDownscaleGrey(&src.rec, c.useRect ? &c.rect : nullptr, &dst, nullptr),
                  PLN_ERR_ARG)
            << i;
        EXPECT_EQ(dst.plane[0], nullptr) << i;
#if defined(VZBASE_TEST_HOOKS)
        EXPECT_EQ(VzTestLiveCount(nullptr), live) << i;
#endif
    }
    // The last rows and columns that fit are accepted.
    PlaneImage dst = greyDst(nullptr, 10, 10, 10);
    // A span of 20 over 10 columns gives k = 2, and 10 rows from row 10 read rows 10 to 29, the
    // last one of the image.
    const IRect fits = {0, 10, 20, 0};
    EXPECT_EQ(imgDownscaleGrey(&src.rec, &fits, &dst, nullptr), PLN_OK);
    poolFree(nullptr, dst.plane[0]);
}

TEST(DownscaleGrey, AllocatesTheDestinationPlaneOnce) {
    std::mt19937 rng(9);
    TestImage src = makeNv(0x802, 32, 16, 40, 32, false, rng);
#if defined(VZBASE_TEST_HOOKS)
    const int64_t live = VzTestLiveCount(nullptr);
    PlaneImage dst = greyDst(nullptr, 16, 8, 16);
    // Makes the next pool allocation fail. The call must report that and leave the destination
    // plane null.
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgDownscaleGrey(&src.rec, nullptr, &dst, nullptr), PLN_ERR_NOMEM);
    VzTestFailNthAlloc(0);
    EXPECT_EQ(dst.plane[0], nullptr);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
    ASSERT_EQ(imgDownscaleGrey(&src.rec, nullptr, &dst, nullptr), PLN_OK);
    EXPECT_EQ(VzTestLiveCount(nullptr), live + 1);
    u8* plane = dst.plane[0];
    // The plane is now set, so the second call must write into it. Allocating again would lose the
    // first plane and raise the count to live + 2.
    ASSERT_EQ(imgDownscaleGrey(&src.rec, nullptr, &dst, nullptr), PLN_OK);
    EXPECT_EQ(dst.plane[0], plane);
    EXPECT_EQ(VzTestLiveCount(nullptr), live + 1);
    poolFree(nullptr, plane);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
#else
    GTEST_SKIP() << "base library built without test hooks";
#endif
}

// ---------------------------------------------------------------- compact

struct CompactCase {
    u32 format;
    // pad0 and pad1 are the bytes by which each plane's pitch exceeds the width.
    i32 w, h, pad0, pad1;
    bool inPlace;
    bool carved;
};

// Some entries have padding in one plane only, so the two planes must be judged separately. The 18
// x 1 entries are a two-plane format with no chroma rows: plane 1 is null on entry, which is
// accepted there, and still gets an address on return.
const CompactCase kCompactCases[] = {
    {0x701, 100, 7, 28, 0, true, false}, {0x701, 33, 5, 3, 0, false, false},
    {0x701, 33, 5, 0, 0, false, false},  {0x701, 1, 1, 9, 0, true, false},
    {0x801, 64, 10, 16, 16, true, true}, {0x802, 30, 7, 2, 2, true, true},
    {0x801, 30, 8, 6, 10, false, false}, {0x802, 18, 1, 5, 5, true, true},
    {0x801, 22, 9, 6, 2, false, false},  {0x802, 18, 1, 5, 5, false, false},
    {0x801, 16, 6, 0, 8, true, true},    {0x802, 16, 6, 4, 0, false, false},
};

TEST(CompactPitch, PacksRowsOverCases) {
    for (size_t ci = 0; ci < sizeof(kCompactCases) / sizeof(kCompactCases[0]); ++ci) {
        const CompactCase& c = kCompactCases[ci];
        SCOPED_TRACE(testing::Message() << "case " << ci);
        std::mt19937 rng(seedFor(static_cast<int>(ci), 3));
        const bool pairs = c.format != 0x701;
        const i32 rows1 = pairs ? c.h / 2 : 0;
        TestImage img = makeImage(c.format, c.w, c.h, c.w + c.pad0, c.w + c.pad1, rows1, c.carved,
                                  false, rng);
        // Keeps the old pointers and pitches. The expected bytes have to be gathered through it
        // before the call, since an in-place run overwrites the pixels it points at.
        const PlaneImage before = img.rec;
        // Expected packed bytes, read from the original record.
        std::vector<u8> want;
        for (i32 y = 0; y < c.h; ++y)
            for (i32 x = 0; x < c.w; ++x) want.push_back(px(before, 0, x, y));
        for (i32 y = 0; y < rows1; ++y)
            for (i32 x = 0; x < c.w; ++x) want.push_back(px(before, 1, x, y));

        // The 64 extra bytes act as a guard zone behind the packed image.
        std::vector<u8> other(want.size() + 64, 0xEE);
        u8* buffer = c.inPlace ? img.rec.plane[0] : other.data();
#if defined(VZBASE_TEST_HOOKS)
        const int64_t live = VzTestLiveCount(nullptr);
#endif
        ASSERT_EQ(imgCompactPitch(nullptr, &img.rec, buffer), PLN_OK);
#if defined(VZBASE_TEST_HOOKS)
        // Working memory taken during the call must be returned before it ends.
        EXPECT_EQ(VzTestLiveCount(nullptr), live);
#endif
        EXPECT_EQ(img.rec.plane[0], buffer);
        EXPECT_EQ(img.rec.pitch[0], c.w);
        EXPECT_EQ(img.rec.width, c.w);
        EXPECT_EQ(img.rec.height, c.h);
        if (pairs) {
            // Packed chroma follows the packed luma directly. For 64 x 10 with 16 bytes of padding
            // it moves from offset 800 to offset 640.
            EXPECT_EQ(img.rec.plane[1], buffer + static_cast<size_t>(c.w) * c.h);
            EXPECT_EQ(img.rec.pitch[1], c.w);
        } else {
            EXPECT_EQ(img.rec.plane[1], before.plane[1]);
        }
        EXPECT_EQ(std::vector<u8>(buffer, buffer + want.size()), want);
        if (!c.inPlace) {
            EXPECT_EQ(std::vector<u8>(other.begin() + want.size(), other.end()),
                      std::vector<u8>(64, 0xEE))
                << "written past the packed image";
        }
    }
}

TEST(CompactPitch, GreyInPlaceThenNothingToDo) {
    std::mt19937 rng(11);
    TestImage img = makeImage(0x701, 100, 20, 128, 0, 0, false, false, rng);
    const std::vector<u8> orig = img.block;
    ASSERT_EQ(imgCompactPitch(nullptr, &img.rec, img.rec.plane[0]), PLN_OK);
    EXPECT_EQ(img.rec.pitch[0], 100);
    // Row y moves from offset y * 128 to y * 100, so source and target rows overlap in the same
    // block. A wrong copy order would show up here.
    for (i32 y = 0; y < 20; ++y)
        for (i32 x = 0; x < 100; ++x) ASSERT_EQ(px(img.rec, 0, x, y), orig[y * 128 + x]);
    // Covers the whole block, including the stale bytes behind the 2000 packed ones, so the second
    // call must not write there either.
    const std::vector<u8> packed = img.block;
#if defined(VZBASE_TEST_HOOKS)
    // Already packed: no row buffer is taken, so a failing pool does not matter.
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgCompactPitch(nullptr, &img.rec, img.rec.plane[0]), PLN_OK);
    // The armed failure was never used up, so it has to be cleared or it would hit a later
    // allocation.
    VzTestFailNthAlloc(0);
#else
    EXPECT_EQ(imgCompactPitch(nullptr, &img.rec, img.rec.plane[0]), PLN_OK);
#endif
    EXPECT_EQ(img.block, packed);
    EXPECT_EQ(img.rec.pitch[0], 100);
}

TEST(CompactPitch, PackedTwoPlaneImageIsLeftAlone) {
    std::mt19937 rng(12);
    // Both pitches equal the width and the chroma already lies at 16 * 8 = 128, its packed place,
    // so there is nothing to move.
    TestImage img = makeNv(0x801, 16, 8, 16, 16, true, rng);
    const PlaneImage before = img.rec;
    const std::vector<u8> orig = img.block;
#if defined(VZBASE_TEST_HOOKS)
    VzTestFailNthAlloc(1);
#endif
    EXPECT_EQ(imgCompactPitch(nullptr, &img.rec, img.rec.plane[0]), PLN_OK);
#if defined(VZBASE_TEST_HOOKS)
    VzTestFailNthAlloc(0);
#endif
    EXPECT_EQ(std::memcmp(&img.rec, &before, sizeof before), 0);
    EXPECT_EQ(img.block, orig);
}

TEST(CompactPitch, Arguments) {
    std::mt19937 rng(13);
    TestImage nv = makeNv(0x801, 16, 8, 20, 20, false, rng);
    // Exactly the packed size: 128 bytes of luma and 64 of chroma.
    std::vector<u8> buf(16 * 12);
    const PlaneImage good = nv.rec;
    EXPECT_EQ(imgCompactPitch(nullptr, nullptr, buf.data()), PLN_ERR_ARG);
    EXPECT_EQ(imgCompactPitch(nullptr, &nv.rec, nullptr), PLN_ERR_ARG);
    struct Bad {
        const char* what;
        // Lambdas without captures convert to this plain function pointer, which lets each table
        // entry carry its own edit.
        void (*edit)(PlaneImage*);
    };
    const Bad bads[] = {
        {"null plane 0", [](PlaneImage* p) { p->plane[0] = nullptr; }},
        {"negative width", [](PlaneImage* p) { p->width = -2; }},
        {"negative height", [](PlaneImage* p) { p->height = -1; }},
        {"width over pitch 0", [](PlaneImage* p) { p->pitch[0] = 15; }},
        {"width over pitch 1", [](PlaneImage* p) { p->pitch[1] = 14; }},
        {"null chroma plane", [](PlaneImage* p) { p->plane[1] = nullptr; }},
    };
    for (const Bad& b : bads) {
        // A fresh copy for each entry, so exactly one edit is in effect at a time.
        PlaneImage rec = good;
        b.edit(&rec);
        const PlaneImage edited = rec;
        EXPECT_EQ(imgCompactPitch(nullptr, &rec, buf.data()), PLN_ERR_ARG) << b.what;
        EXPECT_EQ(std::memcmp(&rec, &edited, sizeof rec), 0) << b.what;
    }
    // Other codes pass through unchanged after the argument checks.
    for (u32 code : {0x601u, 0x803u, 0x501u, 0x101u}) {
        PlaneImage rec = good;
        rec.format = code;
        EXPECT_EQ(imgCompactPitch(nullptr, &rec, buf.data()), PLN_OK) << std::hex << code;
        // The buffer passed in is not plane 0, so an unchanged pointer shows that the record was
        // not redirected to it.
        EXPECT_EQ(rec.plane[0], good.plane[0]);
        EXPECT_EQ(rec.pitch[0], good.pitch[0]);
        // A pitch of 10 under a width of 16 is refused for these codes as well, which shows that
        // the argument checks run before the format is looked at.
        rec.pitch[0] = 10;
        EXPECT_EQ(imgCompactPitch(nullptr, &rec, buf.data()), PLN_ERR_ARG) << std::hex << code;
    }
}

// In place, the packed chroma goes to plane 0 + h x w; a chroma plane that
// starts before that would be overwritten while it is read.
TEST(CompactPitch, RefusesInPlaceChromaBelowPackedEnd) {
    std::mt19937 rng(14);
    // Holds 96 bytes of chroma and then 192 of luma. Packed in place, the chroma would belong at
    // 96 + 16 * 8 = 224, while its source starts at 0, ahead of that point.
    std::vector<u8> block(24 * 8 + 24 * 4);
    fillRandom(block, rng);
    PlaneImage rec{};
    rec.format = 0x802;
    rec.width = 16;
    rec.height = 8;
    rec.pitch[0] = 24;
    rec.pitch[1] = 24;
    rec.plane[1] = block.data();           // chroma first
    rec.plane[0] = block.data() + 24 * 4;  // luma behind it
    const PlaneImage before = rec;
    const std::vector<u8> orig = block;
    EXPECT_EQ(imgCompactPitch(nullptr, &rec, rec.plane[0]), PLN_ERR_ARG);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    EXPECT_EQ(block, orig);
}

TEST(CompactPitch, NoMemoryLeavesImageUnchanged) {
#if defined(VZBASE_TEST_HOOKS)
    std::mt19937 rng(15);
    // Pitches of 20 over a width of 16 mean rows must move, so the in-place call needs its row
    // buffer. The failure has to come before the first row is changed.
    TestImage img = makeNv(0x801, 16, 8, 20, 20, true, rng);
    const PlaneImage before = img.rec;
    const std::vector<u8> orig = img.block;
    const int64_t live = VzTestLiveCount(nullptr);
    VzTestFailNthAlloc(1);
    EXPECT_EQ(imgCompactPitch(nullptr, &img.rec, img.rec.plane[0]), PLN_ERR_NOMEM);
    VzTestFailNthAlloc(0);
    EXPECT_EQ(std::memcmp(&img.rec, &before, sizeof before), 0);
    EXPECT_EQ(img.block, orig);
    EXPECT_EQ(VzTestLiveCount(nullptr), live);
#else
    GTEST_SKIP() << "base library built without test hooks";
#endif
}

// ---------------------------------------------------------------- turns

enum Turn { LEFT, RIGHT, HALF };

// Lets the tests loop over the three routines with one call. Each of them works on the image in
// place.
int turn(Turn t, PlaneImage* img) {
    switch (t) {
    case LEFT: return imgRotateLeftNv(img, nullptr);
    case RIGHT: return imgRotateRightNv(img, nullptr);
    default: return imgRotate180Nv(img, nullptr);
    }
}

// Where the pixel now at (nx, ny) came from, for an image that was w x h.
void sourceOf(Turn t, i32 w, i32 h, i32 nx, i32 ny, i32* x, i32* y) {
    // Maps backwards, from the new position to the old one, so that each new pixel is checked
    // once. For a 4 x 2 image turned LEFT, the new pixels (0, 0) and (1, 0) come from (3, 0) and
    // (3, 1).
    switch (t) {
    case LEFT:  // counter-clockwise: the old right column becomes the top row
        *x = w - 1 - ny;
        *y = nx;
        break;
    case RIGHT:  // clockwise: the old bottom row becomes the left column
        *x = ny;
        *y = h - 1 - nx;
        break;
    default:
        *x = w - 1 - nx;
        *y = h - 1 - ny;
        break;
    }
}

struct TurnCase {
    u32 format;
    i32 w, h, pad0, pad1;
};

// The two-plane entries have even sizes, as the turns require. Odd sizes appear only with 0x701.
const TurnCase kTurnCases[] = {
    {0x801, 4, 2, 0, 0},   {0x802, 4, 2, 0, 0}, {0x801, 2, 4, 2, 6},   {0x802, 6, 4, 10, 2},
    {0x801, 16, 10, 3, 5}, {0x802, 2, 2, 0, 1}, {0x801, 30, 18, 0, 0}, {0x701, 5, 3, 0, 0},
    {0x701, 7, 12, 9, 0},  {0x701, 1, 1, 0, 0},
};

TEST(Turns, PixelsAndPairsLandWhereTheyMust) {
    for (Turn t : {LEFT, RIGHT, HALF}) {
        for (size_t ci = 0; ci < sizeof(kTurnCases) / sizeof(kTurnCases[0]); ++ci) {
            const TurnCase& c = kTurnCases[ci];
            const bool pairs = c.format != 0x701;
            // The right and half turns refuse 0x701, so grey images are checked with the left turn
            // alone.
            if (!pairs && t != LEFT) continue;
            SCOPED_TRACE(testing::Message() << "turn " << t << " case " << ci);
            std::mt19937 rng(seedFor(static_cast<int>(ci), t, 5));
            TestImage img = makeNv(c.format, c.w, c.h, c.w + c.pad0, c.w + c.pad1, true, rng);
            // makeNv sets up a chroma plane whatever the code is, so it is taken away for grey.
            // pitch[1] keeps its value and must come back untouched.
            if (!pairs) img.rec.plane[1] = nullptr;
            // A copy of the pixels with a record that points at it.
            TestImage orig = img;
            // The copied record still points into img, which the turn is about to overwrite. It is
            // moved to the copied block at the same offsets, or the comparison would read turned
            // pixels.
            orig.rec.plane[0] = orig.block.data();
            if (pairs)
                orig.rec.plane[1] = orig.block.data() + (img.rec.plane[1] - img.rec.plane[0]);
            const PlaneImage& o = orig.rec;
#if defined(VZBASE_TEST_HOOKS)
            const int64_t live = VzTestLiveCount(nullptr);
#endif
            ASSERT_EQ(turn(t, &img.rec), PLN_OK);
#if defined(VZBASE_TEST_HOOKS)
            EXPECT_EQ(VzTestLiveCount(nullptr), live);
#endif
            // Quarter turns swap width and height; a half turn keeps them.
            const i32 nw = t == HALF ? c.w : c.h;
            const i32 nh = t == HALF ? c.h : c.w;
            ASSERT_EQ(img.rec.width, nw);
            ASSERT_EQ(img.rec.height, nh);
            // The turned rows are stored without padding, whatever the pitch was before.
            EXPECT_EQ(img.rec.pitch[0], nw);
            EXPECT_EQ(img.rec.plane[0], img.block.data());
            if (pairs) {
                EXPECT_EQ(img.rec.pitch[1], nw);
                // The chroma plane keeps its address, behind the old padded luma rows. It does not
                // move up to the end of the packed luma as it does in pitch compaction.
                EXPECT_EQ(img.rec.plane[1],
                          img.block.data() + static_cast<size_t>(c.h) * (c.w + c.pad0));
            } else {
                EXPECT_EQ(img.rec.pitch[1], o.pitch[1]);
            }
            // Every pixel brings its luma and the pair of its 2 x 2 block; the
            // pair's two bytes keep their order.
            int bad = 0;
            for (i32 ny = 0; ny < nh && bad < 5; ++ny) {
                for (i32 nx = 0; nx < nw && bad < 5; ++nx) {
                    i32 x, y;
                    sourceOf(t, c.w, c.h, nx, ny, &x, &y);
                    if (px(img.rec, 0, nx, ny) != px(o, 0, x, y)) {
                        ADD_FAILURE() << "luma " << nx << "," << ny;
                        ++bad;
                    }
                    if (!pairs) continue;
                    // Rounds down to the first byte of the pair: luma pixel (5, 3) uses bytes 4
                    // and 5 of chroma row 1. With even sizes whole 2 x 2 blocks map onto whole
                    // blocks, so the four pixels of a block agree on their pair.
                    const i32 ncx = 2 * (nx / 2), ncy = ny / 2;
                    const i32 ocx = 2 * (x / 2), ocy = y / 2;
                    if (px(img.rec, 1, ncx, ncy) != px(o, 1, ocx, ocy) ||
                        px(img.rec, 1, ncx + 1, ncy) != px(o, 1, ocx + 1, ocy)) {
                        ADD_FAILURE() << "pair at " << nx << "," << ny;
                        ++bad;
                    }
                }
            }
        }
    }
}

TEST(Turns, LeftThenRightAndTwoHalfTurnsRestore) {
    const i32 sizes[][2] = {{4, 2}, {2, 4}, {8, 6}, {30, 14}};
    for (u32 code : {0x801u, 0x802u}) {
        for (const auto& s : sizes) {
            for (int seq = 0; seq < 3; ++seq) {
                std::mt19937 rng(seedFor(s[0], s[1], seq));
                // No padding here. A turn drops padding, so a padded block could not be expected
                // to return byte for byte after two turns.
                TestImage img = makeNv(code, s[0], s[1], s[0], s[0], true, rng);
                const std::vector<u8> orig = img.block;
                // The sequences are left then right, right then left, and two half turns.
                const Turn a = seq == 0 ? LEFT : seq == 1 ? RIGHT : HALF;
                const Turn b = seq == 0 ? RIGHT : seq == 1 ? LEFT : HALF;
                ASSERT_EQ(turn(a, &img.rec), PLN_OK);
                ASSERT_EQ(turn(b, &img.rec), PLN_OK);
                EXPECT_EQ(img.rec.width, s[0]);
                EXPECT_EQ(img.rec.height, s[1]);
                EXPECT_EQ(img.block, orig)
                    << std::hex << code << std::dec << " " << s[0] << "x" << s[1] << " seq " << seq;
            }
        }
    }
}

TEST(Turns, HalfTurnMovesTheFirstPairToTheEnd) {
    u8 block[4 * 2 + 4] = {0, 1, 2, 3, 4, 5, 6, 7, 'U', 'V', 'u', 'v'};
    PlaneImage rec{};
    rec.format = 0x801;
    rec.width = 4;
    rec.height = 2;
    rec.pitch[0] = rec.pitch[1] = 4;
    rec.plane[0] = block;
    rec.plane[1] = block + 8;
    ASSERT_EQ(imgRotate180Nv(&rec, nullptr), PLN_OK);
    // The luma bytes are fully reversed, but chroma is reversed by pairs. Reversing it byte by
    // byte would give v, u, V, U and swap the two components.
    const u8 want[] = {7, 6, 5, 4, 3, 2, 1, 0, 'u', 'v', 'U', 'V'};
    EXPECT_EQ(std::memcmp(block, want, sizeof want), 0);
}

TEST(Turns, ArgumentsAndFormats) {
    std::mt19937 rng(21);
    TestImage img = makeNv(0x801, 8, 4, 8, 8, true, rng);
    const PlaneImage good = img.rec;
    for (Turn t : {LEFT, RIGHT, HALF}) {
        EXPECT_EQ(turn(t, nullptr), PLN_ERR_ARG);
        PlaneImage rec = good;
        rec.plane[0] = nullptr;
        EXPECT_EQ(turn(t, &rec), PLN_ERR_ARG);
        for (u32 code : {0x601u, 0x803u, 0x804u, 0x805u, 0x501u, 0x201u, 0xC01u, 0u}) {
            // Restarts from the good record each time, so that only the format code is at fault.
            rec = good;
            rec.format = code;
            EXPECT_EQ(turn(t, &rec), PLN_ERR_FORMAT) << std::hex << code;
        }
        rec = good;
        rec.format = 0x701;
        // Grey is accepted by the left turn only. That call really turns the shared pixels, which
        // does no harm because this test looks at return codes and not at contents.
        EXPECT_EQ(turn(t, &rec), t == LEFT ? PLN_OK : PLN_ERR_FORMAT);
    }
}

// Odd sizes of a two-plane image would put pairs outside the buffer (left
// turn, odd width) or copy past the chroma rows (odd height); a pitch
// below the width or a missing chroma plane cannot be read.
TEST(Turns, RefusesInconsistentRecordsUnchanged) {
    struct Bad {
        const char* what;
        void (*edit)(PlaneImage*);
    };
    const Bad bads[] = {
        {"odd width", [](PlaneImage* p) { p->width = 7; }},
        {"odd height", [](PlaneImage* p) { p->height = 5; }},
        {"negative width", [](PlaneImage* p) { p->width = -2; }},
        {"negative height", [](PlaneImage* p) { p->height = -2; }},
        {"pitch 0 below width", [](PlaneImage* p) { p->pitch[0] = 6; }},
        {"pitch 1 below width", [](PlaneImage* p) { p->pitch[1] = 6; }},
        {"no chroma plane", [](PlaneImage* p) { p->plane[1] = nullptr; }},
        {"size beyond 32 bits",
         [](PlaneImage* p) {
             // 65536 x 32768 is 2^31 bytes of luma, one more than a signed 32-bit value can hold.
             // The pitches are raised as well so that the pitch check is not what refuses it.
             p->width = p->pitch[0] = p->pitch[1] = 1 << 16;
             p->height = 1 << 15;
         }},
    };
    std::mt19937 rng(22);
    for (Turn t : {LEFT, RIGHT, HALF}) {
        for (const Bad& b : bads) {
            // Built at full size before the edit, so the saved pixels describe a valid image and
            // stay comparable whatever the edited record claims.
            TestImage img = makeNv(0x802, 8, 6, 8, 8, true, rng);
            const std::vector<u8> orig = img.block;
            b.edit(&img.rec);
            const PlaneImage edited = img.rec;
            EXPECT_EQ(turn(t, &img.rec), PLN_ERR_ARG) << b.what << " turn " << t;
            EXPECT_EQ(std::memcmp(&img.rec, &edited, sizeof edited), 0) << b.what;
            EXPECT_EQ(img.block, orig) << b.what;
        }
    }
    // A grey image may have odd sizes, but its pitch must cover its width.
    TestImage grey = makeImage(0x701, 5, 3, 4, 0, 0, false, false, rng);
    EXPECT_EQ(imgRotateLeftNv(&grey.rec, nullptr), PLN_ERR_ARG);
}

TEST(Turns, NoMemoryLeavesImageUnchanged) {
#if defined(VZBASE_TEST_HOOKS)
    std::mt19937 rng(23);
    for (Turn t : {LEFT, RIGHT, HALF}) {
        // Both planes are padded, so even a step that only closed up the rows before the failure
        // would change the block and be noticed.
        TestImage img = makeNv(0x801, 8, 6, 10, 12, true, rng);
        const PlaneImage before = img.rec;
        const std::vector<u8> orig = img.block;
        const int64_t live = VzTestLiveCount(nullptr);
        // Armed again for each turn, which shows that all three need pool memory and ask for it
        // before they touch the image.
        VzTestFailNthAlloc(1);
        EXPECT_EQ(turn(t, &img.rec), PLN_ERR_NOMEM);
        VzTestFailNthAlloc(0);
        EXPECT_EQ(std::memcmp(&img.rec, &before, sizeof before), 0);
        EXPECT_EQ(img.block, orig);
        EXPECT_EQ(VzTestLiveCount(nullptr), live);
    }
#else
    GTEST_SKIP() << "base library built without test hooks";
#endif
}

}  // namespace
