// Feature-map pond: node reuse, bordered images, buffer sizes and limits.
#include <cstdint>

#include "tq_test_util.h"

using tqt::build;
using tqt::compileOk;
using tqt::LogCapture;

namespace {

// uiImgID packs several values into one number: the map number, the pond buffer number read here,
// and a mark. Comparing whole IDs therefore compares the plan and not just the map.
i32 nodeOf(const TQTENSOR& t) { return tqNodeNum(t.uiImgID); }

TEST(TqPond, ChainReusesFreedBufferFirstFit) {
    tqc::Model m = compileOk(
        "input data 1@1x8x8\n"
        "conv in=1@1x8x8 out=2@4x8x8 blob=auto\n"
        "relu in=2@4x8x8 out=2@4x8x8 iSlopeNum=1 blob=f0\n"
        "conv in=2@4x8x8 out=3@4x8x8 blob=auto\n"
        "relu in=3@4x8x8 out=3@4x8x8 iSlopeNum=1 blob=f0\n"
        "conv in=3@4x8x8 out=4@4x8x8 blob=auto\n"
        "output prob 4\n");
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    // Three buffers serve four maps. Map 1 needs 256 bytes and the others 1024, so map 3 cannot
    // move into buffer 1 once that is free, but map 4 can take buffer 2 after map 2 has been read.
    ASSERT_EQ(net->iPondBufNum, 3);
    const TQLAYERUNIT* u = net->pstLayerUnitHead;
    EXPECT_EQ(nodeOf(u[0].pstOutTens[0]), 1);
    EXPECT_EQ(nodeOf(u[1].pstOutTens[0]), 2);
    EXPECT_EQ(nodeOf(u[2].pstOutTens[0]), 2);
    EXPECT_EQ(nodeOf(u[3].pstOutTens[0]), 3);
    EXPECT_EQ(nodeOf(u[4].pstOutTens[0]), 3);
    EXPECT_EQ(nodeOf(u[5].pstOutTens[0]), 2);  // buffer 1 is free but too small
    // Readers take their producer's plan.
    EXPECT_EQ(u[3].pstInpTens[0].uiImgID, u[2].pstOutTens[0].uiImgID);
    EXPECT_EQ(u[3].pstInpTens[0].iImgPitch, 64);
    // Marks survive planning: the input layer's 8, the network output's 7.
    EXPECT_EQ(tqNetMark(u[0].pstOutTens[0].uiImgID), 8);
    EXPECT_EQ(tqNetMark(u[5].pstOutTens[0].uiImgID), 7);
    for (int i = 0; i < 3; ++i) {
        const TQPONDBUF& b = net->pstPondBuf[i];
        // Buffer numbers start at 1 while the array starts at 0, so entry i describes buffer i +
        // 1.
        EXPECT_EQ(b.iBufIdx, i + 1);
        EXPECT_EQ(b.iAlign, 16);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.pvdBuf) % 16, 0u);
    }
    EXPECT_EQ(net->pstPondBuf[0].iBufSize, 8 * 8 * 1 * 4);
    EXPECT_EQ(net->pstPondBuf[1].iBufSize, 8 * 8 * 4 * 4);
    ASSERT_EQ(net->iOutImgMet, 1);
    // The output table holds the same ID as the layer that writes the map, so reading an output
    // leads to that layer's buffer.
    EXPECT_EQ(net->pstOutImgArray[0].uiImgID, u[5].pstOutTens[0].uiImgID);
    tqReleaseNet(&net);
}

TEST(TqPond, ReadersTakeTheLatestEarlierProducersPlan) {
    // Map 2 is written twice with two shapes; each reader takes the plan of
    // the latest earlier write.
    const char* text =
        "input data 1@1x4x4\n"
        "reshape in=1@1x4x4 out=2@1x4x4\n"
        "reshape in=2@1x4x4 out=3@1x4x4\n"
        "concat in=1@1x4x4,1@1x4x4 out=2@2x4x4 iAxis=768\n"
        "reshape in=2@2x4x4 out=4@2x4x4\n"
        "concat in=3@1x4x4,4@2x4x4 out=5@3x4x4 iAxis=768\n"
        "output p 5\n";
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(compileOk(text), &net), 0);
    const TQLAYERUNIT* u = net->pstLayerUnitHead;
    // Layer 2 reads the 1x4x4 version of map 2 and layer 4 the 2x4x4 version, so matching by map
    // number alone would not be enough.
    EXPECT_EQ(u[2].pstInpTens[0].uiImgID, u[1].pstOutTens[0].uiImgID);
    EXPECT_EQ(u[4].pstInpTens[0].uiImgID, u[3].pstOutTens[0].uiImgID);
    // The second version needs 2 x 4 x 4 x 4 = 128 bytes and the first one's buffer has 64, so the
    // two cannot share a buffer.
    EXPECT_NE(nodeOf(u[1].pstOutTens[0]), nodeOf(u[3].pstOutTens[0]));
    EXPECT_EQ(u[4].pstInpTens[0].iImgPitch, 16);
    tqReleaseNet(&net);
    // A reader of the first shape after the second write is unplanned; the
    // line shows the plan of the first write, which it still holds.
    LogCapture log;
    std::string bad = text;
    // The new line goes in after the concat that rewrites map 2, which makes it layer 4, the first
    // number in the expected message.
    bad.insert(bad.find("reshape in=2@2x4x4"), "reshape in=2@1x4x4 out=6@1x4x4\n");
    EXPECT_EQ(build(compileOk(bad), &net), TQ_ERR_MODEL);
    EXPECT_TRUE(log.has("Layer Input Not Produced Err: 4 2002 \n"));
}

TEST(TqPond, BufferSizeRoundsRowsUpToFour) {
    tqc::Model m = compileOk("input data 1@3x5x6\noutput prob 1\n");
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    ASSERT_EQ(net->iPondBufNum, 1);
    // Two roundings apply. The buffer size rounds each row of 6 up to 8, giving 480 bytes, while
    // the pitch rounds the plane of 30 floats up to 32. The three planes at that pitch need 384
    // bytes and fit.
    EXPECT_EQ(net->pstPondBuf[0].iBufSize, 5 * 8 * 3 * 4);
    EXPECT_EQ(net->pstLayerUnitHead[0].pstOutTens[0].iImgPitch, 32);
    tqReleaseNet(&net);
}

TEST(TqPond, BorderedImagesOfConvAndPool) {
    tqc::Model m = compileOk(
        "input data 1@8x32x32\n"
        "pool in=1@8x32x32 out=2@8x16x16 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2 "
        "enPadType=1\n"
        "conv in=2@8x16x16 out=3@8x16x16 iKnlHgt=3 iKnlWth=3 iPadTop=1 iPadBottom=1 iPadLeft=1 "
        "iPadRight=1 enPadTerm=1 blob=auto\n"
        "output prob 3\n");
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    auto* p = static_cast<TQPOOLPARAM*>(net->pstLayerUnitHead[1].pvdLayerParam);
    auto* c = static_cast<TQCONVPARAM*>(net->pstLayerUnitHead[2].pvdLayerParam);
    // An ID of 0 means that no bordered image is planned. Windows of 2 at stride 2 cover 32
    // exactly, so the pool needs none in spite of its pad type.
    EXPECT_EQ(p->uiBorderImgID, 0u);
    ASSERT_NE(c->uiBorderImgID, 0u);
    // The bordered image keeps the map number of the conv's input, as it is a padded copy of that
    // map, and differs from it in the buffer number.
    EXPECT_EQ(tqMapNum(c->uiBorderImgID), 2);
    // The pool frees the input's buffer 1, which the conv's output reuses; the
    // border, planned while buffers 1 and 2 are taken, gets buffer 3.
    EXPECT_EQ(nodeOf(net->pstLayerUnitHead[2].pstOutTens[0]), 1);
    i32 border = tqNodeNum(c->uiBorderImgID);
    EXPECT_EQ(border, 3);
    bool found = false;
    // The buffer is looked up by its number rather than by position, so the check does not depend
    // on the order of the array.
    for (i32 i = 0; i < net->iPondBufNum; ++i)
        if (net->pstPondBuf[i].iBufIdx == border) {
            found = true;
            // One row and column on each side turn 16x16 into 18x18; rows of 18 are rounded up to
            // 20, for 8 channels of 4-byte floats.
            EXPECT_EQ(net->pstPondBuf[i].iBufSize, 18 * 20 * 8 * 4);
        }
    EXPECT_TRUE(found);
    tqReleaseNet(&net);
}

TEST(TqPond, BorderedNodeIsHandedBackAtOnce) {
    tqc::Model m = compileOk(
        "input data 1@1x4x4\n"
        "conv in=1@1x4x4 out=2@1x4x4 iKnlHgt=3 iKnlWth=3 iPadTop=1 iPadBottom=1 iPadLeft=1 "
        "iPadRight=1 enPadTerm=1 blob=auto\n"
        "conv in=2@1x4x4 out=3@1x4x4 blob=auto\n"
        "output prob 3\n");
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    auto* c = static_cast<TQCONVPARAM*>(net->pstLayerUnitHead[1].pvdLayerParam);
    // The conv's output is planned before its border: the input has buffer 1, the output gets 2
    // and the border 3.
    EXPECT_EQ(tqNodeNum(c->uiBorderImgID), 3);
    // Node 1 (the input) and node 3 (the border) are free at the second conv: first fit.
    EXPECT_EQ(nodeOf(net->pstLayerUnitHead[2].pstOutTens[0]), 1);
    // The second conv adds no buffer, which shows that the freed ones were reused.
    EXPECT_EQ(net->iPondBufNum, 3);
    tqReleaseNet(&net);
}

TEST(TqPond, TooManyBuffers) {
    LogCapture log;
    std::string text = "input data 1@1x1x4\n";
    // Outputs that no later layer reads keep their buffers. These maps are the same size, so if
    // they were handed back the layers would share a few buffers and the limit would not be
    // reached.
    for (int i = 0; i < 256; ++i)
        text += "reshape in=1@1x1x4 out=" + std::to_string(2 + i) + "@1x1x4\n";
    text += "output prob 2\n";
    tqc::Model m = compileOk(text);
    TQNNNET* net = nullptr;
    EXPECT_EQ(build(m, &net), TQ_ERR_MODEL);
    EXPECT_EQ(net, nullptr);
    EXPECT_TRUE(log.has("Too Many Image In Pond , Pond Is Out!!!!\n"));
    // 255 buffers still build.
    text = "input data 1@1x1x4\n";
    for (int i = 0; i < 254; ++i)
        text += "reshape in=1@1x1x4 out=" + std::to_string(2 + i) + "@1x1x4\n";
    text += "output prob 2\n";
    m = compileOk(text);
    ASSERT_EQ(build(m, &net), 0);
    // 254 reshape outputs and the input make 255 buffers, the largest number that builds.
    EXPECT_EQ(net->iPondBufNum, 255);
    tqReleaseNet(&net);
}

TEST(TqPond, PlanningRulesRefuse) {
    // Each case breaks one planning rule, and line is the message expected for it. The pool
    // message gives the input size 8 8, the declared output 5 4 and the computed one 4 4. A reader
    // that declares 4x16 for an 8x8 map is refused although both have 64 values.
    struct Case {
        const char* what;
        const char* text;
        const char* line;
    } cases[] = {
        {"conv size", "input data 1@1x8x8\nconv in=1@1x8x8 out=2@1x7x8 blob=auto\noutput p 2\n",
         "CONV Feature-Map Size Err!\n"},
        {"conv in place", "input data 1@1x8x8\nconv in=1@1x8x8 out=1@1x8x8 blob=auto\noutput p 1\n",
         "Conv Do Not Support Feature-Map InPlace Err!\n"},
        {"bn out of place under 170",
         "input data 1@2x4x4\nbn in=1@2x4x4 out=2@2x4x4 blob=auto\noutput p 2\n",
         "BN Do Not Support Feature-Map OutPlace Err!\n"},
        {"relu size",
         "input data 1@2x4x4\nrelu in=1@2x4x4 out=1@2x4x3 iSlopeNum=1 blob=f0\noutput p 1\n",
         "Relu Feature-Map Size Err!\n"},
        {"dropout out of place", "input data 1@2x4x4\ndropout in=1@2x4x4 out=2@2x4x4\noutput p 2\n",
         "DropOut Do Not Support Feature-Map OutPlace Err!\n"},
        {"fc dims", "input data 1@2x4x4\nfc in=1@2x4x4 out=2@1x1x3 blob=auto\noutput p 2\n",
         "FC Out-Img Dim ERR: C:1 H:1 W:3"},
        {"pool size",
         "input data 1@1x8x8\npool in=1@1x8x8 out=2@1x5x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 "
         "iStrideHgt=2\noutput p 2\n",
         "POOL Feature-Map Size Err! 8 8 5 4 4 4 Pad:0 0 0 0 Knl:2 2 Std: 2 2 \n"},
        {"reader shape differs",
         "input data 1@1x8x8\nreshape in=1@1x4x16 out=2@1x4x16\noutput p 2\n",
         "tqSetLayerOutFeatureMapInfo Err: 1004 \n"},
        {"read before produced", "input data 1@1x8x8\nreshape in=5@1x8x8 out=2@1x8x8\noutput p 2\n",
         "tqSetLayerOutFeatureMapInfo Err: 1004 \n"},
    };
    for (const Case& c : cases) {
        // A new capture per case keeps a message logged by an earlier one from satisfying the
        // check.
        LogCapture log;
        tqc::Model m = compileOk(c.text);
        TQNNNET* net = nullptr;
        EXPECT_EQ(build(m, &net), TQ_ERR_MODEL) << c.what;
        EXPECT_EQ(net, nullptr);
        EXPECT_TRUE(log.has(c.line)) << c.what;
        // Whichever rule fails, the error is passed up and logged again by the pond step, so this
        // line is expected in addition to the specific one.
        EXPECT_TRUE(log.has("tqCreateFeaturMapPond Err: 1004 \n")) << c.what;
    }
}

TEST(TqPond, PoolFrameworkRules) {
    // 12x32x32, 3x3 stride 2: ceil(29/2)+1 = 16 under 170, floor gives 15 under 17.
    const char* pool170 =
        "input data 1@12x32x32\npool in=1@12x32x32 out=2@12x16x16 iKernelWth=3 iKernelHgt=3 "
        "iStrideWth=2 iStrideHgt=2\noutput p 2\n";
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(compileOk(pool170), &net), 0);
    // Sixteen windows at stride 2 span 15 x 2 + 3 = 33, one more than the 32 there are.
    auto* p = static_cast<TQPOOLPARAM*>(net->pstLayerUnitHead[1].pvdLayerParam);
    // The windows need 33 x 33: a bordered image is planned.
    EXPECT_NE(p->uiBorderImgID, 0u);
    tqReleaseNet(&net);
    // The text still declares 16x16, and under framework 17 the computed size is 15, so the same
    // pool line fails.
    EXPECT_EQ(build(compileOk(std::string("header 17 1 5 118 0 3\n") + pool170), &net),
              TQ_ERR_MODEL);
    LogCapture log;
    // An unknown framework number has its own return code, 36, and is not reported as
    // TQ_ERR_MODEL.
    EXPECT_EQ(build(compileOk(std::string("header 5 1 5 118 0 3\n") + pool170), &net), 36);
    EXPECT_TRUE(
        log.has("ERROR: Training Frame Only Support (Caffe, Tensorflow, Pytorch, Maxnet) .\n"));
}

TEST(TqPond, UnproducedOutputRegistersOnlyOne) {
    tqc::Model m = compileOk("input data 1@1x4x4\noutput prob 1\noutput other 9\n");
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    // Map 9 is written by no layer, and the build still succeeds. iOutImgNum counts the outputs
    // the model names and iOutImgMet those a layer produced, so code that walks the output images
    // should go by the second count.
    EXPECT_EQ(net->iOutImgNum, 2);
    EXPECT_EQ(net->iOutImgMet, 1);
    tqReleaseNet(&net);
}

}  // namespace
