// Model description parsing, layer records and the weight blob.
#include <climits>

#include "tq_test_util.h"

using tqt::build;
using tqt::compileOk;
using tqt::LogCapture;

namespace {

// Six layers and one output line: the output line names map 4 and is not counted as a layer. Both
// relu lines read and write the same map number, which makes them in-place layers, while the convs
// move from map to map.
const char* kChain =
    "input data 1@1x8x8\n"
    "conv in=1@1x8x8 out=2@4x8x8 blob=auto\n"
    "relu in=2@4x8x8 out=2@4x8x8 iSlopeNum=1 blob=f0.25\n"
    "conv in=2@4x8x8 out=3@4x8x8 blob=auto\n"
    "relu in=3@4x8x8 out=3@4x8x8 iSlopeNum=1 blob=f0.25\n"
    "conv in=3@4x8x8 out=4@4x8x8 blob=auto\n"
    "output prob 4\n";

TEST(TqModel, ChainBuildsUnitsRecordsAndNames) {
    tqc::Model m = compileOk(kChain);
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->iLayerNum, 6);
    EXPECT_EQ(net->iLayerBuilt, 6);
    EXPECT_EQ(net->iFramework, 170);
    EXPECT_EQ(net->iInpImgNum, 1);
    EXPECT_EQ(net->iOutImgNum, 1);
    EXPECT_STREQ(net->pstInpNameIdTab[0].szImgName, "data");
    EXPECT_STREQ(net->pstOutNameIdTab[0].szImgName, "prob");
    TQLAYERUNIT* u = net->pstLayerUnitHead;
    EXPECT_EQ(u[0].enLayerType, 0x550A);
    EXPECT_EQ(u[0].iInpTensNum, 0);
    EXPECT_EQ(u[1].enLayerType, 0x5501);
    EXPECT_EQ(u[1].iOutPlace, 1);
    EXPECT_EQ(u[2].iOutPlace, 0);  // relu in place by its IDs
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u[i].iLayerIdx, i);
    const TQCONVPARAM* c = static_cast<const TQCONVPARAM*>(u[1].pvdLayerParam);
    // With no kernel size on the line the kernel is 1x1, so the matrix has 4 rows for the 4 output
    // channels and 1 column for the single input channel.
    EXPECT_EQ(c->stKnlMat.iMatHgt, 4);
    EXPECT_EQ(c->stKnlMat.iMatWth, 1);
    ASSERT_NE(c->stKnlMat.pfMatData, nullptr);
    EXPECT_EQ(c->stKnlMat.pfMatData[0], tqc::autoValue(0));
    const TQRELUPARAM* r = static_cast<const TQRELUPARAM*>(u[2].pvdLayerParam);
    ASSERT_EQ(r->stSlope.iVectLenth, 1);
    EXPECT_EQ(r->stSlope.pfVectData[0], 0.25f);
    EXPECT_EQ(r->iFramework, 170);
    tqReleaseNet(&net);
    EXPECT_EQ(net, nullptr);
}

// The last header number decides whether the build goes on: 2 is refused with -1 and 3 is
// accepted. The header line goes in front of the same chain, so nothing else differs between the
// two builds.
TEST(TqModel, HeaderPlatformAndFramework) {
    LogCapture log;
    TQNNNET* net = nullptr;
    tqc::Model m = compileOk(std::string("header 170 1 5 118 0 2\n") + kChain);
    EXPECT_EQ(build(m, &net), -1);
    EXPECT_EQ(net, nullptr);
    EXPECT_TRUE(log.has("Platform is error: 2 \n"));

    m = compileOk(std::string("header 1 1 5 108 0 3\n") + kChain);
    ASSERT_EQ(build(m, &net), 0);
    // The header gives 1 as framework, yet the net reports 170, the same value a model without a
    // header line gets.
    EXPECT_EQ(net->iFramework, 170);
    // 108 is the fourth number of the header line and shows up at index 2 of aiModelHead.
    EXPECT_EQ(net->aiModelHead[2], 108);
    tqReleaseNet(&net);
}

TEST(TqModel, RecordFieldsAsStoredOrTruncated) {
    // fPadValue is read as an integer; DropOut's fScale is a float.
    tqc::Model m = compileOk(
        "input data 1@1x4x4\n"
        "conv in=1@1x4x4 out=2@1x4x4 fPadValue=0.7 blob=auto\n"
        "dropout in=2@1x4x4 out=2@1x4x4 fScale=0.7\n"
        "output prob 2\n");
    ASSERT_TRUE(m.err.empty());
    // The compiler refuses a fraction in an integer field; write the float directly.
    m.desc[7 + 1 + 5 + 15] = 0.7f;
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    auto* c = static_cast<TQCONVPARAM*>(net->pstLayerUnitHead[1].pvdLayerParam);
    auto* d = static_cast<TQDROPOUTPARAM*>(net->pstLayerUnitHead[2].pvdLayerParam);
    // The overwritten float is at index 28, 15 places past the conv record's code at 13. Reading
    // 0.7 as an integer drops the fraction, so the pad value comes out as 0.
    EXPECT_EQ(c->stPad.fPadValue, 0.0f);
    EXPECT_EQ(d->fScale, 0.7f);
    EXPECT_EQ(net->pstLayerUnitHead[2].iOutPlace, 0);
    tqReleaseNet(&net);
}

TEST(TqModel, PlaceRuleByKind) {
    // BN with equal map numbers is in place; pooling is out of place whatever its IDs.
    tqc::Model m = compileOk(
        "input data 1@2x4x4\n"
        "bn in=1@2x4x4 out=1@2x4x4 blob=auto\n"
        "pool in=1@2x4x4 out=3@2x2x2 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2\n"
        "output prob 3\n");
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    EXPECT_EQ(net->pstLayerUnitHead[1].iOutPlace, 0);
    EXPECT_EQ(net->pstLayerUnitHead[2].iOutPlace, 1);
    tqReleaseNet(&net);
}

// The first layer's blob is an integer count of 3 followed by three floats, one coefficient per
// input. The second layer has no blob and must still build.
TEST(TqModel, EltwiseCountedInputsAndCoefficients) {
    tqc::Model m = compileOk(
        "input data 1@1x4x4\n"
        "eltwise enEltOp=1 in=1@1x4x4,1@1x4x4,1@1x4x4 out=2@1x4x4 blob=i3,f1,f2,f3\n"
        "eltwise enEltOp=0 in=2@1x4x4,1@1x4x4 out=3@1x4x4\n"
        "output prob 3\n");
    // 1 + (2 + 15 + 5) floats for the first Eltwise record.
    EXPECT_EQ(m.desc[7 + 5 + 1], float(0x5503));
    // The first record's code is at 13. Its 22 floats plus the next record's one leading float put
    // the second code at 13 + 23 = 36, so a change in record length shows up here first.
    EXPECT_EQ(m.desc[7 + 6 + 1 + 22], float(0x5503));
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    EXPECT_EQ(net->pstLayerUnitHead[1].iInpTensNum, 3);
    auto* e = static_cast<TQELTPARAM*>(net->pstLayerUnitHead[1].pvdLayerParam);
    ASSERT_EQ(e->stCoeff.iVectLenth, 3);
    EXPECT_EQ(e->stCoeff.pfVectData[2], 3.0f);
    auto* e2 = static_cast<TQELTPARAM*>(net->pstLayerUnitHead[2].pvdLayerParam);
    // Zero coefficients is a valid state, so code that uses stCoeff has to check the length before
    // it reads the data.
    EXPECT_EQ(e2->stCoeff.iVectLenth, 0);
    tqReleaseNet(&net);
}

TEST(TqModel, NamesOfTwentyCharactersAndLookup) {
    const char* name = "abcdefghijklmnopqrst";
    tqc::Model m = compileOk(std::string("input ") + name + " 1@1x4x4\noutput prob 1\n");
    TQNNNET* net = nullptr;
    TQINPIMGINF inf = tqt::inputInf("x");
    std::memcpy(inf.szImgName, name, 20);  // no terminator
    ASSERT_EQ(build(m, &net, {inf}), 0);
    // Compared with memcmp over 20 bytes because a name of full length has no terminator, and a
    // string comparison could read on past it.
    EXPECT_EQ(std::memcmp(net->pstInpNameIdTab[0].szImgName, name, 20), 0);
    EXPECT_EQ(tqGetImgIDByName(inf.szImgName, 1, net->pstInpNameIdTab), 1);
    // A 19-character prefix must not match, so the lookup has to compare the whole name and not
    // stop at the shorter one.
    EXPECT_EQ(tqGetImgIDByName("abcdefghijklmnopqrs", 1, net->pstInpNameIdTab), -1);
    // With a table count of 0 the lookup returns -1 although the entry is there; the next line
    // finds it with a count of 1 and returns its map number.
    EXPECT_EQ(tqGetImgIDByName("prob", 0, net->pstOutNameIdTab), -1);
    EXPECT_EQ(tqGetImgIDByName("prob", 1, net->pstOutNameIdTab), 1);
    tqReleaseNet(&net);

    // "data" is stored as 24932, 24948 and eight zeros.
    tqc::Model d = compileOk("input data 1@1x4x4\noutput prob 1\n");
    size_t at = d.desc.size() - 23;
    // Two characters share one float, the first in the low byte: 'd' is 100 and 'a' is 97, so 97 x
    // 256 + 100 = 24932. Sixteen-bit values are exact in a float, which is why plain equality
    // works.
    EXPECT_EQ(d.desc[at + 1], 24932.0f);
    EXPECT_EQ(d.desc[at + 2], 24948.0f);
    EXPECT_EQ(d.desc[at + 3], 0.0f);
}

// The two extremes catch a range check that subtracts a base code first, since that would overflow
// near INT32_MIN. 0x550F is a hole inside the range and 0x551C is the last code before the lookup
// fails again.
TEST(TqModel, KindLookupAtTheEdgesOfInt) {
    EXPECT_EQ(tqKindInfo(INT32_MIN), nullptr);
    EXPECT_EQ(tqKindInfo(INT32_MAX), nullptr);
    EXPECT_EQ(tqGetLayerExe(INT32_MIN), nullptr);
    EXPECT_EQ(tqKindInfo(0x550F), nullptr);
    EXPECT_NE(tqKindInfo(0x551C), nullptr);
    EXPECT_EQ(tqKindInfo(0x551D), nullptr);
}

TEST(TqModel, PreCountFindsLostLayers) {
    LogCapture log;
    TQNNNET* net = nullptr;
    // A record coded 0x550F, and a name with 'U' at an odd position.
    tqc::Model m = compileOk("input data 1@1x4x4\nraw 21775\noutput prob 1\n");
    // 21775 is 0x550F, a number in the range of layer codes that has no kind behind it, so
    // counting and building disagree.
    EXPECT_EQ(build(m, &net), TQ_ERR_MODEL);
    EXPECT_TRUE(log.has("ERR: Lost Some Layer!\n"));
    log.clear();
    m = compileOk("input aU 1@1x4x4\noutput prob 1\n");
    // "aU" packs into 0x5561, with the same high byte 0x55 that layer codes carry, so the name is
    // counted as a layer. The input is requested under that name to keep the name lookup from
    // being the cause of the failure.
    EXPECT_EQ(build(m, &net, {tqt::inputInf("aU")}), TQ_ERR_MODEL);
    EXPECT_TRUE(log.has("ERR: Lost Some Layer!\n"));
    EXPECT_EQ(net, nullptr);
}

TEST(TqModel, InputCountMustMatchNames) {
    LogCapture log;
    TQNNNET* net = nullptr;
    tqc::Model m = compileOk("input data 1@1x4x4\noutput prob 1\n");
    // The message gives the number of requested inputs first, 2, and then the number in the model,
    // 1.
    EXPECT_EQ(build(m, &net, {tqt::inputInf("data"), tqt::inputInf("other")}), TQ_ERR_MODEL);
    EXPECT_TRUE(log.has("Input Image Num Err: 2 1 \n"));
    EXPECT_TRUE(log.has("tqCreateModelProto ERR 1004 \n"));
    log.clear();
    // The count is right this time, so the build gets as far as matching names and fails there.
    EXPECT_EQ(build(m, &net, {tqt::inputInf("nope")}), TQ_ERR_MODEL);
    EXPECT_TRUE(log.has("No Matched Input Image ID \n"));
}

TEST(TqModel, InitChecksOfKinds) {
    LogCapture log;
    TQNNNET* net = nullptr;
    // BN has to keep its channel count; 2 channels in and 3 out is caught by the layer's own init
    // check, which logs both counts before the layer's error line.
    tqc::Model m = compileOk(
        "input data 1@2x4x4\nbn in=1@2x4x4 out=2@3x4x4 blob=auto\noutput prob 2\n");
    EXPECT_EQ(build(m, &net), TQ_ERR_MODEL);
    EXPECT_TRUE(log.has("iInpImgC: 2  iOutImgC: 3 \n"));
    EXPECT_TRUE(log.has("BN Layer Init Err: ffafb001 \n"));
}

}  // namespace
