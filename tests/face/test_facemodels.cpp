// The four stored networks: their descriptions and blobs have the fixed
// figures and build through the engine with the expected inputs and outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "face/models/facemodels.h"
#include "tqnn/tqnn_types.h"

namespace {

// Builds the stored networks and compares the result with a table of expected figures. One test
// walks the table: it checks the raw description first, then creates the net and reads layer
// kinds, input shape and outputs from the built structure. The other builds the detector alone and
// looks inside its prior and detection output layers. Both read the net through pointers into it,
// so the release comes last.
struct Expect {
    i32 which;
    u32 descLen;
    u32 blobLen;
    i32 version;  // header float 3
    i32 layers;
    std::map<i32, i32> kinds;  // layer code -> count
    i32 inC, inH, inW;
    std::vector<std::pair<std::string, i32>> outputs;  // name, element count
    i32 pondBuffers;
};

// Built on the first call and shared by reference afterwards. The counts in kinds must add up to
// layers: for the landmark A net 1 + 1 + 1 + 9 + 11 + 4 + 1 + 3 + 3 = 34.
const std::vector<Expect>& expectations() {
    static const std::vector<Expect> e = {
        {FACE_NET_DETECTOR,
         3135,
         481484,
         118,
         155,
         {{0x550A, 1},
          {0x5501, 62},
          {0x5507, 41},
          {0x5503, 11},
          {0x550B, 7},
          {0x5510, 4},
          {0x551A, 10},
          {0x5513, 11},
          {0x5517, 5},
          {0x5515, 1},
          {0x5508, 1},
          {0x5514, 1}},
         3,
         192,
         192,
         {{"detection_out", 200 * 6}},
         17},
        {FACE_NET_VERIFIER,
         1174,
         58644,
         118,
         61,
         {{0x550A, 1},
          {0x5501, 22},
          {0x5507, 28},
          {0x5503, 6},
          {0x5506, 2},
          {0x5504, 1},
          {0x5508, 1}},
         1,
         64,
         64,
         {{"prob", 2}},
         4},
        {FACE_NET_LANDMARK_A,
         647,
         702280,
         108,
         34,
         {{0x550A, 1},
          {0x5500, 1},
          {0x550C, 1},
          {0x5501, 9},
          {0x5507, 11},
          {0x5506, 4},
          {0x5503, 1},
          {0x550B, 3},
          {0x5504, 3}},
         1,
         64,
         64,
         {{"fc58", 58}},
         4},
        {FACE_NET_LANDMARK_B,
         599,
         373444,
         108,
         33,
         {{0x550A, 1},
          {0x5500, 1},
          {0x550C, 1},
          {0x5501, 7},
          {0x5507, 11},
          {0x5506, 3},
          {0x5503, 1},
          {0x550B, 2},
          {0x5504, 6}},
         1,
         64,
         64,
         {{"fc452", 452}, {"ip2_cls_2", 2}},
         4},
    };
    return e;
}

// The result keeps the mean and norm pointers, not copies, so the caller's arrays must stay alive
// while it is in use. Fields not set here stay zero.
TQINPIMGINF inputInfo(i32 which, float* mean, float* norm) {
    TQINPIMGINF in;
    std::memset(&in, 0, sizeof(in));
    in.iSize = 64;
    std::strcpy(in.szImgName, "data");
    in.iMeanFlag = 1;
    in.iNormFlag = 1;
    in.enPixelFormat = which == FACE_NET_DETECTOR || which == FACE_NET_VERIFIER ? 16 : 4;
    in.pfMean = mean;
    in.pfNorm = norm;
    return in;
}

// Stops at TQ_NAME_LEN, so a name that fills its field with no terminator is not read past the
// end.
std::string nameOf(const char* field) { return std::string(field, strnlen(field, TQ_NAME_LEN)); }

TEST(FaceModels, StoredFiguresAndBuild) {
    for (const Expect& x : expectations()) {
        SCOPED_TRACE(x.which);
        FaceStoredNet s = faceStoredNet(x.which);
        ASSERT_NE(s.desc, nullptr);
        EXPECT_EQ(s.descLen, x.descLen);
        EXPECT_EQ(s.weightsLen, x.blobLen);
        // The detector's header, for example, must read 170, 1, 5, 118, 0, 3, 155: the version is
        // at index 3 and the layer count at index 6.
        const float head[] = {170, 1, 5, float(x.version), 0, 3, float(x.layers)};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(s.desc[i], head[i]) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.weights) % 4, 0u);

        float mean[3] = {104, 117, 123}, norm[3] = {1, 1, 1};
        TQINPIMGINF in = inputInfo(x.which, mean, norm);
        PST_TQNNNET net = nullptr;
        ASSERT_EQ(tqCreateNet(s.desc, s.weights, i32(s.descLen), i32(s.weightsLen), 1, &in, &net),
                  0);
        ASSERT_NE(net, nullptr);
        EXPECT_EQ(net->iLayerNum, x.layers);
        std::map<i32, i32> kinds;
        // A missing key starts at 0. Comparing whole maps also fails on a layer kind that the
        // table does not list.
        for (i32 k = 0; k < net->iLayerNum; ++k) kinds[net->pstLayerUnitHead[k].enLayerType]++;
        EXPECT_EQ(kinds, x.kinds);
        // The first layer's output carries the shape of the input image.
        const TQTENSOR* inT = net->pstLayerUnitHead[0].pstOutTens;
        EXPECT_EQ(inT->iImgChnl, x.inC);
        EXPECT_EQ(inT->iImgHgt, x.inH);
        EXPECT_EQ(inT->iImgWth, x.inW);
        ASSERT_EQ(net->iInpImgNum, 1);
        EXPECT_EQ(nameOf(net->pstInpNameIdTab[0].szImgName), "data");
        ASSERT_EQ(net->iOutImgNum, i32(x.outputs.size()));
        ASSERT_EQ(net->iOutImgMet, i32(x.outputs.size()));
        for (size_t o = 0; o < x.outputs.size(); ++o) {
            EXPECT_EQ(nameOf(net->pstOutNameIdTab[o].szImgName), x.outputs[o].first);
            // Names and output tensors sit in separate arrays, so they are paired by map number
            // and not by position.
            i32 map = tqMapNum(net->pstOutNameIdTab[o].uiImgID);
            const TQTENSOR* t = nullptr;
            for (i32 i = 0; i < net->iOutImgMet; ++i)
                if (tqMapNum(net->pstOutImgArray[i].uiImgID) == map) t = &net->pstOutImgArray[i];
            ASSERT_NE(t, nullptr) << x.outputs[o].first;
            // The product is compared, so the split over the dimensions is free: detection_out
            // needs 200 * 6 = 1200 elements in any arrangement.
            EXPECT_EQ(t->iImgChnl * t->iImgHgt * t->iImgWth, x.outputs[o].second);
        }
        EXPECT_EQ(net->iPondBufNum, x.pondBuffers);
        tqReleaseNet(&net);
    }
}

// The detector's heads: five prior layers over maps of 24, 24, 12, 6 and 3
// with 2673 priors in all, decoded with the fixed detection settings.
TEST(FaceModels, DetectorHeads) {
    FaceStoredNet s = faceStoredNet(FACE_NET_DETECTOR);
    float mean[3] = {104, 117, 123}, norm[3] = {1, 1, 1};
    TQINPIMGINF in = inputInfo(FACE_NET_DETECTOR, mean, norm);
    PST_TQNNNET net = nullptr;
    ASSERT_EQ(tqCreateNet(s.desc, s.weights, i32(s.descLen), i32(s.weightsLen), 1, &in, &net), 0);
    std::vector<i32> maps;
    i32 priors = 0;
    const TQDETOUTPARAM* det = nullptr;
    for (i32 k = 0; k < net->iLayerNum; ++k) {
        const TQLAYERUNIT* u = &net->pstLayerUnitHead[k];
        if (u->enLayerType == 0x5517) {
            // Kept in layer order, as the comparison after the loop checks the order of the maps
            // as well as their sizes.
            maps.push_back(u->pstInpTens[0].iImgHgt);
            EXPECT_EQ(u->pstInpTens[1].iImgHgt, 192);
            // A prior takes four coordinates along the width, hence the division.
            priors += u->pstOutTens[0].iImgWth / 4;
            const TQPRIORBOXPARAM* p = static_cast<const TQPRIORBOXPARAM*>(u->pvdLayerParam);
            EXPECT_EQ(p->iFlip, 1);
            EXPECT_EQ(p->iClip, 0);
            EXPECT_EQ(p->fOffset, 0.5f);
            EXPECT_EQ(p->stMaxSizesVec.iVectLenth, 0);
            EXPECT_EQ(p->stAspectRatiosVec.iVectLenth, 0);
            // Without maximum sizes or aspect ratios, a cell has one prior per minimum size. That
            // gives 2 * 24 * 24 = 1152 for each of the first two maps, then 288, 72 and, with one
            // size on the 3 x 3 map, 9: 2673 in all.
            EXPECT_EQ(p->stMinSizesVec.iVectLenth, u->pstInpTens[0].iImgHgt == 3 ? 1 : 2);
        }
        // This points into the net's own parameters, so it must be read before the net is
        // released.
        if (u->enLayerType == 0x5514) det = static_cast<const TQDETOUTPARAM*>(u->pvdLayerParam);
    }
    EXPECT_EQ(maps, (std::vector<i32>{24, 24, 12, 6, 3}));
    EXPECT_EQ(priors, 2673);
    ASSERT_NE(det, nullptr);
    // With class 0 as background, classes 1 to 4 are left for detections.
    EXPECT_EQ(det->iClassNum, 5);
    EXPECT_EQ(det->iBackgroundId, 0);
    EXPECT_EQ(det->fNmsThreshold, 0.45f);
    EXPECT_EQ(det->iNmsTopK, 400);
    // The same 200 as the rows of detection_out.
    EXPECT_EQ(det->iKeepTopK, 200);
    EXPECT_EQ(det->fConfidenceThreshold, 0.1f);
    tqReleaseNet(&net);
}

}  // namespace
