// The four stored networks run through the engine on a flat grey input and
// answer within their outputs' ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "face/models/facemodels.h"
#include "tqnn/tqnn.h"

namespace {

// Feeds a constant image of value 90 to a stored network and checks that its answers are
// plausible, not that they are exact. The helper fills in the network and image records, creates
// the net, runs it once, releases it and returns one vector per requested output, in the order of
// the request. The records hold bare pointers to local arrays, which therefore have to live until
// the forward call is done.
struct Out {
    const char* name;
    i32 c, h, w;
};

std::vector<std::vector<float>> runStored(i32 which, u32 pixelFormat, u32 dataType, i32 c, i32 h,
                                          i32 w, float mean, float norm, std::vector<Out> outs) {
    FaceStoredNet s = faceStoredNet(which);
    TQSUPERNETINF sn;
    std::memset(&sn, 0, sizeof(sn));
    sn.iSize = 416;
    sn.iInpImgNum = 1;
    sn.iModelProtoLen = i32(s.descLen);
    sn.iModelParamLen = i32(s.weightsLen);
    sn.pfModelProto = s.desc;
    sn.pvdModelParam = s.weights;
    float means[3] = {mean, mean, mean}, norms[3] = {norm, norm, norm};
    TQINPIMGINF& in = sn.astInpImgInf[0];
    in.iSize = 64;
    std::strcpy(in.szImgName, "data");
    in.iMeanFlag = 1;
    in.iNormFlag = 1;
    in.enPixelFormat = i32(pixelFormat);
    in.pfMean = means;
    in.pfNorm = norms;
    PST_TQNNNETCL net = tqSuperNetCreate(1, &sn);
    EXPECT_NE(net, nullptr);
    // ASSERT cannot be used in a function that returns a value, so a failed creation returns an
    // empty list, which the callers' size checks catch.
    if (!net) return {};
    std::vector<u8> bytes(size_t(c) * h * w * (dataType == TQ_DATA_F32 ? 4 : 1), 90);
    std::vector<float> fin(size_t(c) * h * w, 90.0f);
    TQNETINFERINF f;
    std::memset(&f, 0, sizeof(f));
    f.iInpImgNum = 1;
    TQNETIMG& im = f.astInpImg[0];
    im.enDataType = dataType;
    std::strcpy(im.szImgName, "data");
    im.iImgChnl = c;
    im.iImgHgt = h;
    im.iImgWth = w;
    // Pitches count elements, not bytes: a float row of 192 has pitch 192. Rows and planes are
    // packed without padding.
    im.iRowPitch = w;
    im.iPlanePitch = w * h;
    // The cast gives both branches a common type, as float* and u8* have none.
    im.pvdImgData = dataType == TQ_DATA_F32 ? static_cast<void*>(fin.data()) : bytes.data();
    std::vector<std::vector<float>> res(outs.size());
    f.iOutImgNum = i32(outs.size());
    for (size_t i = 0; i < outs.size(); ++i) {
        // The -7 marks elements that were not written: as a class, a score or a probability it
        // fails the checks below.
        res[i].assign(size_t(outs[i].c) * outs[i].h * outs[i].w, -7.0f);
        TQNETIMG& o = f.astOutImg[i];
        o.enDataType = TQ_DATA_F32;
        std::strcpy(o.szImgName, outs[i].name);
        o.iImgChnl = outs[i].c;
        o.iImgHgt = outs[i].h;
        o.iImgWth = outs[i].w;
        o.iRowPitch = outs[i].w;
        o.iPlanePitch = outs[i].w * outs[i].h;
        o.pvdImgData = res[i].data();
    }
    EXPECT_EQ(tqSuperNetForward(net, 1, &f), 0);
    tqSuperNetRelease(1, net);
    return res;
}

TEST(FaceModels, StoredWeightsAnswerInRange) {
    auto det = runStored(FACE_NET_DETECTOR, 16, TQ_DATA_F32, 3, 192, 192, 104, 1,
                         {{"detection_out", 1, 200, 6}});
    ASSERT_EQ(det.size(), 1u);
    // Kept rows: a turn class 1 to 4, a score of at least the layer's 0.1,
    // a box in fractions of the input.
    for (size_t r = 0; r < 200; ++r) {
        const float* row = &det[0][r * 6];
        // A zero score marks a row without a detection.
        if (row[1] == 0.0f) continue;
        EXPECT_GE(row[0], 1.0f);
        EXPECT_LE(row[0], 4.0f);
        EXPECT_GE(row[1], 0.1f);
        EXPECT_LE(row[1], 1.0f);
        for (int k = 2; k < 6; ++k) EXPECT_TRUE(std::isfinite(row[k]));
    }
    auto ver = runStored(FACE_NET_VERIFIER, 16, TQ_DATA_F32, 1, 64, 64, 128, 0.0078125f,
                         {{"prob", 2, 1, 1}});
    ASSERT_EQ(ver.size(), 1u);
    // The two values are probabilities of opposite classes, so they add up to 1 within rounding.
    EXPECT_NEAR(ver[0][0] + ver[0][1], 1.0f, 1e-5f);
    EXPECT_GT(ver[0][0], ver[0][1]);  // a flat grey square is no face
    // Offsets from the mean shapes, in patch pixels: well inside the patch.
    auto a = runStored(FACE_NET_LANDMARK_A, 4, TQ_DATA_U8, 1, 64, 64, 128, 0.00390625f,
                       {{"fc58", 1, 1, 58}});
    ASSERT_EQ(a.size(), 1u);
    // 32 is half the side of the 64-pixel patch.
    for (float v : a[0]) EXPECT_LT(std::fabs(v), 32.0f);
    auto b = runStored(FACE_NET_LANDMARK_B, 4, TQ_DATA_U8, 1, 64, 64, 128, 0.00390625f,
                       {{"fc452", 1, 1, 452}, {"ip2_cls_2", 1, 1, 2}});
    // The order follows the request: b[0] holds the offsets and b[1] the two scores, with no face
    // first.
    ASSERT_EQ(b.size(), 2u);
    for (float v : b[0]) EXPECT_LT(std::fabs(v), 32.0f);
    EXPECT_GT(b[1][0], b[1][1]);  // and scores no face
}

}  // namespace
