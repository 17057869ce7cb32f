// Fuzz target over the nine exports: parameter blocks, images (formats, sizes,
// pitches, null planes), sensor samples and commands in sequences of calls.
#include <cstdint>
#include <cstring>
#include <vector>

#include "exports_input.h"
#include "vantor_pallanor.h"

namespace {

using fuzzin::kFormatCount;
using fuzzin::kFormats;
using fuzzin::kMaxPitch;
using fuzzin::kMaxRows;
using fuzzin::kMaxSide;
using fuzzin::Reader;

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
    img.format = sel & 1 ? kFormats[r->u8() % kFormatCount] : format;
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
    static std::vector<uint8_t> work(fuzzin::kWorkBytes);
    Reader r{data, size};
    const PlnInitParam p = fuzzin::readParams(&r, work.data());
    void* handle = nullptr;
    if (PLN_Init(&p, &handle) != PLN_OK) return 0;

    for (int step = 0; step < fuzzin::kMaxSteps && r.n; ++step) {
        const uint32_t op = r.u8() % 8;
        PlaneImage* thumb = nullptr;
        PlaneImage* result = nullptr;
        int32_t rect[4], pos[2], target[2], quad[8], side, progress;
        int64_t now;
        if (op < fuzzin::OP_PUSH) {
            PlaneImage frame = image(&r, p.frameFormat, p.frameWidth, p.frameHeight);
            PlaneImage preview = image(&r, p.previewFormat, p.previewWidth, p.previewHeight);
            const uint32_t nulls = r.u8();
            const uint32_t command = op == fuzzin::OP_PROCESS ? 0 : r.u8() % 5;
            const int rc = PLN_Process(
                &handle, nulls & 1 ? nullptr : &frame, nulls & 2 ? nullptr : &preview, command,
                nulls & 4 ? nullptr : &thumb, nulls & 8 ? nullptr : rect, nulls & 16 ? nullptr : pos,
                target, nulls & 32 ? nullptr : quad, nulls & 64 ? nullptr : &now,
                nulls & 128 ? nullptr : &result, &side, &progress);
            // A finish hands out a result with success or a hint that frames
            // were left out, and gives no result only with an error.
            if ((command & 1) && command <= 3 && !(nulls & 128)) {
                const bool handed = rc == 0 || rc == 0x7005 || rc == 0x7008;
                const bool failed = rc == 2 || rc == 3 || rc == 4;
                if (result ? !handed : !failed) __builtin_trap();
            }
        } else if (op == fuzzin::OP_PUSH) {
            const float rates[3] = {r.f32(), r.f32(), r.f32()};
            const int64_t stamp = r.stamp();
            PLN_PushSensorDataIn(&handle, rates, stamp, r.u8() % 6);
        } else if (op == fuzzin::OP_CAPTURE) {
            PlaneImage frame = image(&r, p.frameFormat, p.frameWidth, p.frameHeight);
            PLN_Capture(&handle, &frame);
        } else if (op == fuzzin::OP_BAR_RECT) {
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
