// Display exports: the full progress-bar rectangle and the mirrored outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ostream>
#include <vector>

#include "capture_fixture.h"
#include "engine.h"

namespace {

// The block is a function static, built on first use and kept until the program ends. The engines
// of these tests all run in the same 160 MiB (160 << 20 bytes), so two must not be alive at once;
// a test closes one engine's scope before it opens the next.
captest::WorkBlock& dispBlock() {
    static captest::WorkBlock block(160 << 20);
    return block;
}

// Ties an engine to a scope: the constructor runs PLN_Init on the shared block and the destructor
// ends the engine. The result stays in rc, which a test must check before it uses handle.
struct Engine {
    explicit Engine(i32 orientation = 0, i32 barHeight = 200) {
        PlnInitParam p = captest::exampleParams(dispBlock().bytes, dispBlock().size);
        p.orientation = orientation;
        p.barHeight = barHeight;
        rc = PLN_Init(&p, &handle);
    }
    ~Engine() {
        // handle starts as null, so nothing is ended when PLN_Init did not set it.
        if (handle) PLN_Uninit(&handle);
    }
    void* handle = nullptr;
    int rc;
};

// 1920x1080 frames, 1280x720 previews, result length 5808: the bar is the
// bar height across the sweep and the result length in bar pixels along it.
TEST(FullProgressBarRect, EveryOrientationAndBarSize) {
    // The length follows from the tracking size. For bar 144 that is 256x144, the frame is 1920 /
    // 256 = 7.5 times as large, and 5808 / 7.5 is about 774. The bar less one tracking frame has
    // to be a multiple of 4; 774 - 256 = 518 is not, so the bar is 772 long. At 90 and 270 the bar
    // height becomes the width.
    const struct {
        i32 orientation, bar, w, h;
    } cases[] = {{0, 200, 1076, 200},  {180, 200, 1076, 200}, {90, 200, 200, 604},
                 {270, 200, 200, 604}, {0, 144, 772, 144},    {90, 144, 144, 436},
                 {0, 100, 538, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.orientation << " " << c.bar);
        Engine e(c.orientation, c.bar);
        ASSERT_EQ(e.rc, PLN_OK);
        // Starting from -1 shows that the two zeros expected below were written by the call.
        i32 rect[4] = {-1, -1, -1, -1};
        ASSERT_EQ(PLN_GetFullProgressBarRect(&e.handle, rect), PLN_OK);
        EXPECT_EQ(rect[0], 0);
        EXPECT_EQ(rect[1], 0);
        EXPECT_EQ(rect[2], c.w);
        EXPECT_EQ(rect[3], c.h);
    }
}

// A missing handle pointer and a handle that is not the live engine are
// refused; a null handle or a null rectangle is answered with 0 and nothing
// written.
TEST(FullProgressBarRect, WithoutALiveEngine) {
    i32 rect[4] = {-1, -1, -1, -1};
    void* none = nullptr;
    EXPECT_EQ(PLN_GetFullProgressBarRect(nullptr, rect), PLN_ERR_ARG);
    EXPECT_EQ(PLN_GetFullProgressBarRect(nullptr, nullptr), PLN_ERR_ARG);
    EXPECT_EQ(PLN_GetFullProgressBarRect(&none, rect), PLN_OK);
    EXPECT_EQ(PLN_GetFullProgressBarRect(&none, nullptr), PLN_OK);
    void* stale = nullptr;
    {
        Engine e;
        ASSERT_EQ(e.rc, PLN_OK);
        stale = e.handle;
        EXPECT_EQ(PLN_GetFullProgressBarRect(&e.handle, nullptr), PLN_OK);
        // A null handle with a live engine: still nothing written.
        EXPECT_EQ(PLN_GetFullProgressBarRect(&none, rect), PLN_OK);
        void* other = reinterpret_cast<u8*>(e.handle) + 16;
        EXPECT_EQ(PLN_GetFullProgressBarRect(&other, rect), PLN_ERR_ARG);
        // The null rectangle is answered before the handle is compared with the live engine, so
        // even a wrong handle gives PLN_OK here. Only a null handle pointer is refused earlier.
        EXPECT_EQ(PLN_GetFullProgressBarRect(&other, nullptr), PLN_OK);
    }
    EXPECT_EQ(PLN_GetFullProgressBarRect(&stale, rect), PLN_ERR_ARG);
    EXPECT_EQ(PLN_GetFullProgressBarRect(&stale, nullptr), PLN_OK);
    for (i32 v : rect) EXPECT_EQ(v, -1);
}

// Gathers the outputs that PLN_AdjustUI changes in place, so that one comparison covers them all.
// quad holds four corners as x, y pairs.
struct Shown {
    i32 rect[4];
    i32 position[2];
    i32 target[2];
    i32 quad[8];
    i32 side;
    // Built-in arrays have no comparison by value, hence std::equal for each one. A new field must
    // be added both here and in the printer below.
    bool operator==(const Shown& o) const {
        return std::equal(rect, rect + 4, o.rect) &&
               std::equal(position, position + 2, o.position) &&
               std::equal(target, target + 2, o.target) && std::equal(quad, quad + 8, o.quad) &&
               side == o.side;
    }
};

// GoogleTest finds this operator when an EXPECT_EQ on Shown fails and prints the numbers instead
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    auto list = [&](const i32* v, int n) {
        os << "{";
        for (int i = 0; i < n; ++i) os << (i ? "," : "") << v[i];
        os << "} ";
    };
    list(s.rect, 4);
    list(s.position, 2);
    list(s.target, 2);
    list(s.quad, 8);
    return os << s.side;
}

// Outputs on the 1076x200 bar of orientation 0.
const Shown kIn = {
    {100, 10, 300, 150}, {50, -8}, {-30, 12}, {-10, -20, 30, -22, -12, 24, 32, 26}, 0};
// Left to right: the rectangle's edges become 1076 - 300 = 776 and 1076 - 100 = 976, trading
// places so that left stays below right. The x values of position and target change sign. In quad
// the x values are negated and exchanged between corners 0 and 2 and between 1 and 3, while y
// stays. Side 0 becomes 1.
const Shown kH = {
    {776, 10, 976, 150}, {-50, -8}, {30, 12}, {12, -20, -32, -22, 10, 24, -30, 26}, 1};
// Top to bottom: the edges become 200 - 150 = 50 and 200 - 10 = 190, and the quad's y values are
// negated and exchanged between the same corner pairs. The side flips here too.
const Shown kV = {
    {100, 50, 300, 190}, {50, 8}, {-30, -12}, {-10, -24, 30, -26, -12, 20, 32, 22}, 1};
// With both mirrors the side flips twice and is 0 again.
const Shown kHV = {
    {776, 50, 976, 190}, {-50, 8}, {30, -12}, {12, -24, -32, -26, 10, 20, -30, 22}, 0};

TEST(AdjustUI, MirrorsByTheFlags) {
    Engine e;
    ASSERT_EQ(e.rc, PLN_OK);
    // Bits 0x1 and 0x2 choose the mirrors, but they count only when 0x1000 and 0x2000 are both
    // set: 0x1001 and 0x2001 change nothing, nor does 0x3000 without a mirror bit. Further bits,
    // such as 0x4000 in 0x7001, are ignored.
    const struct {
        u32 flags;
        const Shown* want;
    } cases[] = {{0x3001, &kH},  {0x3002, &kV},  {0x3003, &kHV}, {0xFFFFFFFF, &kHV}, {0, &kIn},
                 {0x1001, &kIn}, {0x2001, &kIn}, {0x1002, &kIn}, {0x3000, &kIn},     {0x7001, &kH}};
    for (const auto& c : cases) {
        Shown s = kIn;
        ASSERT_EQ(PLN_AdjustUI(&e.handle, c.flags, nullptr, s.rect, s.position, s.target, s.quad,
                               &s.side),
                  PLN_OK);
        EXPECT_EQ(s, *c.want) << std::hex << c.flags;
    }
}

// Each output may be null; the others are mirrored all the same.
TEST(AdjustUI, NullOutputsAreSkipped) {
    Engine e;
    ASSERT_EQ(e.rc, PLN_OK);
    EXPECT_EQ(PLN_AdjustUI(&e.handle, 0x3003, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              PLN_OK);
    for (int skip = 0; skip < 5; ++skip) {
        Shown s = kIn;
        ASSERT_EQ(PLN_AdjustUI(&e.handle, 0x3003, nullptr, skip == 0 ? nullptr : s.rect,
                               skip == 1 ? nullptr : s.position, skip == 2 ? nullptr : s.target,
                               skip == 3 ? nullptr : s.quad, skip == 4 ? nullptr : &s.side),
                  PLN_OK);
        // The expected value is the full mirror with the skipped output put back to its input,
        // since the call never received that array.
        Shown want = kHV;
        if (skip == 0) std::copy(kIn.rect, kIn.rect + 4, want.rect);
        if (skip == 1) std::copy(kIn.position, kIn.position + 2, want.position);
        if (skip == 2) std::copy(kIn.target, kIn.target + 2, want.target);
        if (skip == 3) std::copy(kIn.quad, kIn.quad + 8, want.quad);
        if (skip == 4) want.side = kIn.side;
        EXPECT_EQ(s, want) << skip;
    }
}

TEST(AdjustUI, SideAndExtremeValues) {
    Engine e(90);
    ASSERT_EQ(e.rc, PLN_OK);
    // Sides other than 0 and 1 stay; the bar of orientation 90 is 200x604.
    for (i32 side : {-1, 2}) {
        i32 s = side;
        ASSERT_EQ(PLN_AdjustUI(&e.handle, 0x3001, nullptr, nullptr, nullptr, nullptr, nullptr, &s),
                  PLN_OK);
        EXPECT_EQ(s, side);
    }
    // This rectangle is its own mirror image on a 200x604 bar: 200 - 200 = 0 across and 604 - 600
    // = 4 down. A bar of another size would move it.
    i32 rect[4] = {0, 4, 200, 600};
    ASSERT_EQ(PLN_AdjustUI(&e.handle, 0x3003, nullptr, rect, nullptr, nullptr, nullptr, nullptr),
              PLN_OK);
    const i32 want[4] = {0, 4, 200, 600};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rect[i], want[i]) << i;
    // Negation and the mirrored edges stay within 32 bits.
    i32 pos[2] = {INT32_MIN, INT32_MIN};
    // The negative of INT32_MIN and 200 - INT32_MIN both exceed 32 bits, so they are held at
    // INT32_MAX. 200 - INT32_MAX fits and is exact.
    i32 wide[4] = {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    ASSERT_EQ(PLN_AdjustUI(&e.handle, 0x3003, nullptr, wide, pos, nullptr, nullptr, nullptr),
              PLN_OK);
    EXPECT_EQ(pos[0], INT32_MAX);
    EXPECT_EQ(pos[1], INT32_MAX);
    EXPECT_EQ(wide[0], 200 - INT32_MAX);
    EXPECT_EQ(wide[2], INT32_MAX);
    EXPECT_EQ(wide[1], 604 - INT32_MAX);
    EXPECT_EQ(wide[3], INT32_MAX);
}

// The thumbnail is mirrored in place, left to right and top to bottom.
TEST(AdjustUI, MirrorsTheThumbnail) {
    Engine e;
    ASSERT_EQ(e.rc, PLN_OK);
    // 4x2 two-plane: luma rows 1 2 3 4 / 5 6 7 8, one chroma row of two pairs.
    std::vector<u8> px = {1, 2, 3, 4, 5, 6, 7, 8, 100, 200, 101, 201};
    PlaneImage t{0x802, 4, 2, {px.data(), px.data() + 8}, {4, 4}};
    PlaneImage* thumb = &t;
    ASSERT_EQ(PLN_AdjustUI(&e.handle, 0x3001, &thumb, nullptr, nullptr, nullptr, nullptr, nullptr),
              PLN_OK);
    // A chroma pair moves as a unit: 100 200 and 101 201 trade places, but the bytes inside each
    // pair keep their order.
    EXPECT_EQ(px, (std::vector<u8>{4, 3, 2, 1, 8, 7, 6, 5, 101, 201, 100, 200}));
    ASSERT_EQ(PLN_AdjustUI(&e.handle, 0x3002, &thumb, nullptr, nullptr, nullptr, nullptr, nullptr),
              PLN_OK);
    // The second call starts from the result of the first. The luma rows trade places, and the
    // single chroma row has no partner to trade with.
    EXPECT_EQ(px, (std::vector<u8>{8, 7, 6, 5, 4, 3, 2, 1, 101, 201, 100, 200}));
    // A null thumbnail pointer is skipped.
    PlaneImage* none = nullptr;
    EXPECT_EQ(PLN_AdjustUI(&e.handle, 0x3003, &none, nullptr, nullptr, nullptr, nullptr, nullptr),
              PLN_OK);
}

// Unlike the rectangle export, PLN_AdjustUI refuses a null handle as well. The position array is
// passed along to show that a refused call leaves it alone.
TEST(AdjustUI, BadHandles) {
    i32 pos[2] = {5, 6};
    void* none = nullptr;
    EXPECT_EQ(PLN_AdjustUI(nullptr, 0x3003, nullptr, nullptr, pos, nullptr, nullptr, nullptr),
              PLN_ERR_ARG);
    EXPECT_EQ(PLN_AdjustUI(&none, 0x3003, nullptr, nullptr, pos, nullptr, nullptr, nullptr),
              PLN_ERR_ARG);
    void* stale = nullptr;
    {
        Engine e;
        ASSERT_EQ(e.rc, PLN_OK);
        stale = e.handle;
    }
    EXPECT_EQ(PLN_AdjustUI(&stale, 0x3003, nullptr, nullptr, pos, nullptr, nullptr, nullptr),
              PLN_ERR_ARG);
    EXPECT_EQ(pos[0], 5);
    EXPECT_EQ(pos[1], 6);
}

}  // namespace
