// PLN_Process through the exports: image checks, stop and finish commands.
#include <gtest/gtest.h>

#include <vector>

#include "capture_fixture.h"

namespace {

// One static 160 MiB block, built on first use, backs each Engine here. Two engines alive at once
// would be given the same memory, so keep their lifetimes apart.
captest::WorkBlock& processBlock() {
    static captest::WorkBlock block(160 << 20);
    return block;
}

// The plane pointers lead into the object's own bytes, so a copy would still point at the source's
// buffer.
struct Image {
    PlaneImage img{};
    std::vector<u8> bytes;
    Image(u32 format, i32 w, i32 h) {
        // Full-size luma plus half as many chroma bytes: 1280x720 gives 921600 + 460800 = 1382400,
        // with plane[1] starting at 921600. Both planes share the pitch w.
        bytes.assign(static_cast<size_t>(w) * h * 3 / 2, 16);
        img.format = format;
        img.width = w;
        img.height = h;
        img.plane[0] = bytes.data();
        img.plane[1] = bytes.data() + w * h;
        img.pitch[0] = img.pitch[1] = w;
    }
};

struct Engine {
    void* handle = nullptr;
    // gtest's ASSERT macros cannot be used in a constructor, so a failed init is recorded and the
    // test body still runs.
    Engine() {
        PlnInitParam p = captest::exampleParams(processBlock().bytes, processBlock().size);
        EXPECT_EQ(PLN_Init(&p, &handle), PLN_OK);
    }
    ~Engine() { PLN_Uninit(&handle); }
    // Outputs without a parameter here are passed as null, as are result and progress unless the
    // caller asks for them.
    int call(PlaneImage* frame, PlaneImage* preview, u32 command, PlaneImage** result = nullptr,
             i32* progress = nullptr) {
        return PLN_Process(&handle, frame, preview, command, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, result, nullptr, progress);
    }
};

TEST(Process, EveryImageIsCheckedAgainstThePlan) {
    struct Case {
        const char* name;
        void (*edit)(PlaneImage* frame, PlaneImage* preview);
    };
    const Case cases[] = {
        {"preview format", [](PlaneImage*, PlaneImage* p) { p->format = 0x801 + 0x100; }},
        {"preview size", [](PlaneImage*, PlaneImage* p) { p->width = 1278; }},
        {"preview null chroma", [](PlaneImage*, PlaneImage* p) { p->plane[1] = nullptr; }},
        {"preview short pitch", [](PlaneImage*, PlaneImage* p) { p->pitch[0] = 100; }},
        {"frame format", [](PlaneImage* f, PlaneImage*) { f->format = 0x801; }},
        {"frame size", [](PlaneImage* f, PlaneImage*) { f->height = 1078; }},
        {"frame null luma", [](PlaneImage* f, PlaneImage*) { f->plane[0] = nullptr; }},
    };
    // A fresh engine for each case keeps one rejected call from affecting the next; it is torn
    // down before the block is reused.
    for (const Case& c : cases) {
        Engine e;
        Image frame(0x802, 1920, 1080), preview(0x802, 1280, 720);
        c.edit(&frame.img, &preview.img);
        EXPECT_EQ(e.call(&frame.img, &preview.img, 0), PLN_ERR_ARG) << c.name;
    }
}

TEST(Process, StopBeforeAnyFrameThenFinishTwice) {
    Engine e;
    Image frame(0x802, 1920, 1080), preview(0x802, 1280, 720);
    // Starts as a non-null marker, never dereferenced, so the null check below proves that the
    // call wrote the output.
    PlaneImage* result = reinterpret_cast<PlaneImage*>(1);
    EXPECT_EQ(e.call(nullptr, nullptr, 2, &result), PLN_OK);
    EXPECT_EQ(result, nullptr);
    // After the stop previews change nothing but the outputs.
    EXPECT_EQ(e.call(&frame.img, &preview.img, 0), PLN_OK);
    // No frame was handed over: nothing is stitched, no panorama, which the
    // finish (and a later one) reports as an error.
    EXPECT_EQ(e.call(nullptr, nullptr, 1, &result), PLN_ERR_ARG);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(e.call(nullptr, nullptr, 1, &result), PLN_ERR_ARG);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(e.call(nullptr, nullptr, 7, &result), PLN_OK) << "above 3 only refreshes";
    // A separate null handle, passed by a valid address, leaves e.handle intact for its
    // destructor.
    void* stale = nullptr;
    EXPECT_EQ(PLN_Process(&stale, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr),
              PLN_ERR_ARG);
}

}  // namespace
