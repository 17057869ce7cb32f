// Fuzz target over the nine exports: parameter blocks, images (formats, sizes,
// pitches, null planes), sensor samples and commands in sequences of calls.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vantor_pallanor.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t u8() { return n ? (--n, *p++) : 0; }
    uint32_t u16() { return u8() | (u8() << 8); }
    uint32_t u32() { return u16() | (u16() << 16); }
    float f32() {
        const uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, sizeof f);
        return f;
    }
};

const uint32_t kFormats[] = {0x501, 0x601, 0x605, 0x801, 0x802, 0x803, 0x804, 0x701, 0x999};
constexpr int32_t kMaxSide = 320, kMaxPitch = 1024, kMaxRows = 2 * kMaxSide;

std::vector<uint8_t>& planeBytes(int i) {
    static std::vector<uint8_t> planes[3] = {
        std::vector<uint8_t>(size_t{kMaxPitch} * kMaxRows, 90),
        std::vector<uint8_t>(size_t{kMaxPitch} * kMaxRows, 128),
        std::vector<uint8_t>(size_t{kMaxPitch} * kMaxRows, 128)};
    return planes[i];
}

// An image whose every plane is backed by a buffer larger than any layout
// its fields can claim; base gives the plan's own size most of the time.
PlaneImage image(Reader* r, uint32_t format, int32_t w, int32_t h) {
    PlaneImage img{};
    const uint32_t sel = r->u8();
    img.format = sel & 1 ? kFormats[r->u8() % 9] : format;
    img.width = sel & 2 ? static_cast<int32_t>(r->u16() % kMaxSide) : w;
    img.height = sel & 4 ? static_cast<int32_t>(r->u16() % kMaxSide) : h;
    for (int i = 0; i < 3; ++i) {
        img.plane[i] = (sel >> (3 + i)) & 1 ? nullptr : planeBytes(i).data();
        const int32_t natural = img.format == 0x501 ? 2 * img.width : img.width;
        img.pitch[i] = sel & 64 ? static_cast<int32_t>(r->u16() % kMaxPitch) : natural;
        if (img.pitch[i] > kMaxPitch || img.pitch[i] < 0) img.pitch[i] = kMaxPitch;
    }
    return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> work(size_t{48} << 20);
    Reader r{data, size};
    PlnInitParam p{};
    p.workBuffer = r.u8() & 1 ? nullptr : work.data();
    // A declared size within the block: the library cannot check a caller
    // that names more bytes than it passes.
    const uint32_t declared = r.u8() & 1 ? r.u32() % (work.size() + 1) : work.size();
    p.workSize = p.workBuffer ? static_cast<int32_t>(declared) : 0;
    p.mode = static_cast<int32_t>(r.u8() % 7) - 1;
    p.fovH = r.u8() & 1 ? r.f32() : 60.0f;
    p.fovV = r.u8() & 1 ? r.f32() : 45.0f;
    p.frameFormat = kFormats[r.u8() % 9];
    p.frameWidth = static_cast<int32_t>(r.u16() % kMaxSide);
    p.frameHeight = static_cast<int32_t>(r.u16() % kMaxSide);
    p.previewFormat = kFormats[r.u8() % 9];
    p.previewWidth = static_cast<int32_t>(r.u16() % kMaxSide);
    p.previewHeight = static_cast<int32_t>(r.u16() % kMaxSide);
    p.resultLength = static_cast<int32_t>(r.u16() % 4096);
    p.barHeight = static_cast<int32_t>(r.u8());
    p.insetRatio = r.u8() / 255.0f;
    p.flipDistance = static_cast<int32_t>(r.u8());
    p.orientation = static_cast<int32_t>(r.u8() % 5) * 90;
    void* handle = nullptr;
    if (PLN_Init(&p, &handle) != PLN_OK) return 0;

    for (int step = 0; step < 24 && r.n; ++step) {
        const uint32_t op = r.u8() % 8;
        PlaneImage* thumb = nullptr;
        PlaneImage* result = nullptr;
        int32_t rect[4], pos[2], target[2], quad[8], side, progress;
        int64_t now;
        if (op <= 3) {
            PlaneImage frame = image(&r, p.frameFormat, p.frameWidth, p.frameHeight);
            PlaneImage preview = image(&r, p.previewFormat, p.previewWidth, p.previewHeight);
            const uint32_t nulls = r.u8();
            const uint32_t command = op == 0 ? 0 : r.u8() % 5;
            PLN_Process(&handle, nulls & 1 ? nullptr : &frame, nulls & 2 ? nullptr : &preview,
                        command, nulls & 4 ? nullptr : &thumb, nulls & 8 ? nullptr : rect,
                        nulls & 16 ? nullptr : pos, target, nulls & 32 ? nullptr : quad,
                        nulls & 64 ? nullptr : &now, nulls & 128 ? nullptr : &result, &side,
                        &progress);
        } else if (op == 4) {
            const float rates[3] = {r.f32(), r.f32(), r.f32()};
            PLN_PushSensorDataIn(&handle, rates, static_cast<int64_t>(r.u32()) * 1000, r.u8() % 6);
        } else if (op == 5) {
            PlaneImage frame = image(&r, p.frameFormat, p.frameWidth, p.frameHeight);
            PLN_Capture(&handle, &frame);
        } else if (op == 6) {
            int32_t full[4];
            PLN_GetFullProgressBarRect(&handle, full);
        } else {
            PlnVersion v;
            PLN_GetVersionInfo(&v);
        }
    }
    PLN_Uninit(&handle);
    return 0;
}
