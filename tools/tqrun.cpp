// Runs one network on the engine: model description (raw floats), weight
// blob and one planar float input from files; mean 0 and norm 1, so the
// input reaches the first layer as it is. Each output named on the command
// line as name:c:h:w is written as raw floats to <outdir>/<name>.f32.
//
//   tqrun DESC BLOB INPUT C H W OUTDIR name:c:h:w [name:c:h:w ...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tqnn/tqnn.h"

namespace {

// Appends to out in chunks of up to 64 KiB. An empty file still returns true and adds nothing, so
// callers have to check the size themselves.
bool readFile(const char* path, std::vector<unsigned char>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Describes a tightly packed planar buffer without copying it, so data must stay alive until the
// forward call is done. Pitches count floats, not bytes: 3x4x8 gives a row pitch of 8 and a plane
// pitch of 32.
TQNETIMG image(const char* name, int c, int h, int w, void* data) {
    TQNETIMG m;
    std::memset(&m, 0, sizeof m);
    m.iSize = 56;
    m.enDataType = TQ_DATA_F32;
    // Copies at most TQ_NAME_LEN - 1 bytes; the memset above supplies the terminating zero.
    std::memcpy(m.szImgName, name, strnlen(name, TQ_NAME_LEN - 1));
    m.iImgChnl = c;
    m.iImgHgt = h;
    m.iImgWth = w;
    m.iRowPitch = w;
    m.iPlanePitch = h * w;
    m.pvdImgData = data;
    return m;
}

}  // namespace

// Exits with 2 for bad arguments or unreadable inputs, and 1 when building, running or opening an
// output file fails.
int main(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr, "usage: %s DESC BLOB INPUT C H W OUTDIR name:c:h:w...\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> desc, blob, input;
    if (!readFile(argv[1], desc) || !readFile(argv[2], blob) || !readFile(argv[3], input)) {
        std::fprintf(stderr, "tqrun: cannot read an input file\n");
        return 2;
    }
    const int c = std::atoi(argv[4]), h = std::atoi(argv[5]), w = std::atoi(argv[6]);
    // The size_t cast widens the whole product: 3x8x16 needs 1536 bytes. More than 4 channels
    // would outrun the means and norms arrays below.
    if (c < 1 || h < 1 || w < 1 || w % 4 || input.size() != size_t(c) * h * w * 4 ||
        desc.size() % 4 || c > 4) {
        std::fprintf(stderr, "tqrun: input of %zu bytes does not match %dx%dx%d\n", input.size(), c,
                     h, w);
        return 2;
    }
    const int outs = argc - 8;
    if (outs > TQ_MAX_IMG_NUM) return 2;

    // Copying the bytes into float vectors gives properly aligned float storage.
    std::vector<float> descF(desc.size() / 4), inF(input.size() / 4);
    std::memcpy(descF.data(), desc.data(), desc.size());
    std::memcpy(inF.data(), input.data(), input.size());
    const float means[4] = {0, 0, 0, 0}, norms[4] = {1, 1, 1, 1};

    TQSUPERNETINF s;
    std::memset(&s, 0, sizeof s);
    s.iSize = 416;
    s.iInpImgNum = 1;
    // The description length counts floats, while the blob length counts bytes.
    s.iModelProtoLen = int(descF.size());
    s.iModelParamLen = int(blob.size());
    s.pfModelProto = descF.data();
    s.pvdModelParam = blob.data();
    TQINPIMGINF& ii = s.astInpImgInf[0];
    ii.iSize = 64;
    std::memcpy(ii.szImgName, "data", 4);
    ii.iMeanFlag = 1;
    ii.iNormFlag = 1;
    ii.enPixelFormat = 16;
    ii.pfMean = means;
    ii.pfNorm = norms;
    PST_TQNNNETCL handle = tqSuperNetCreate(1, &s);
    if (!handle) {
        std::fprintf(stderr, "tqrun: the network cannot be built\n");
        return 1;
    }

    TQNETINFERINF inf;
    std::memset(&inf, 0, sizeof inf);
    inf.iSize = 696;
    inf.iInpImgNum = 1;
    inf.astInpImg[0] = image("data", c, h, w, inF.data());
    inf.iOutImgNum = outs;
    // Sized up front so that the buffers stay put while inf holds pointers into them.
    std::vector<std::vector<float>> outBufs(static_cast<size_t>(outs));
    std::vector<std::string> names(static_cast<size_t>(outs));
    for (int i = 0; i < outs; ++i) {
        char name[TQ_NAME_LEN] = {0};
        int oc = 0, oh = 0, ow = 0;
        // "prob:10:1:1" yields all four fields and a buffer of 10 floats. A name over 19
        // characters fails, because the next character is not the expected colon.
        if (std::sscanf(argv[8 + i], "%19[^:]:%d:%d:%d", name, &oc, &oh, &ow) != 4 || oc < 1 ||
            oh < 1 || ow < 1) {
            std::fprintf(stderr, "tqrun: bad output %s\n", argv[8 + i]);
            tqSuperNetRelease(1, handle);
            return 2;
        }
        names[size_t(i)] = name;
        outBufs[size_t(i)].assign(size_t(oc) * oh * ow, 0.0f);
        inf.astOutImg[i] = image(name, oc, oh, ow, outBufs[size_t(i)].data());
    }
    const int rc = tqSuperNetForward(handle, 1, &inf);
    // Released before rc is checked, so both paths free the network; the results live in outBufs.
    tqSuperNetRelease(1, handle);
    if (rc != 0) {
        std::fprintf(stderr, "tqrun: forward returned %d\n", rc);
        return 1;
    }
    for (int i = 0; i < outs; ++i) {
        // OUTDIR must already exist, since fopen creates no directories. A repeated name
        // overwrites the earlier file.
        const std::string path = std::string(argv[7]) + "/" + names[size_t(i)] + ".f32";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 1;
        std::fwrite(outBufs[size_t(i)].data(), 4, outBufs[size_t(i)].size(), f);
        std::fclose(f);
    }
    return 0;
}
