// Forward executor and the three network calls, with stand-in kernels.
#include <cmath>
#include <vector>

#include "tq_test_util.h"

using tqt::build;
using tqt::compileOk;
using tqt::LogCapture;
using tqt::netImg;

namespace {

// Stand-in kernels: conv writes in[c % inC] * w0 + 1, relu clamps at 0 in
// place, bn fails with 98.
i32 stubConv(void* p) {
    auto* r = static_cast<TQCONVPARAM*>(p);
    const TQTENSOR& in = r->stInpImg;
    TQTENSOR& out = r->stOutImg;
    // Only the first weight is used, which lets a test predict the output from autoValue(0) alone.
    // Planes are addressed through each tensor's own pitch.
    float w0 = r->stKnlMat.pfMatData[0];
    for (i32 c = 0; c < out.iImgChnl; ++c)
        for (i32 i = 0; i < out.iImgHgt * out.iImgWth; ++i)
            out.pfImgData[c * out.iImgPitch + i] =
                in.pfImgData[(c % in.iImgChnl) * in.iImgPitch + i] * w0 + 1.0f;
    return 0;
}
i32 stubRelu(void* p) {
    auto* r = static_cast<TQRELUPARAM*>(p);
    // This refusal doubles as a check on the executor: a layer whose input and output have the
    // same map number must be given one buffer for both. It also justifies using the input's pitch
    // for the output below.
    if (r->stOutImg.pfImgData != r->stInpImg.pfImgData) return 67;
    for (i32 c = 0; c < r->stInpImg.iImgChnl; ++c)
        for (i32 i = 0; i < r->stInpImg.iImgHgt * r->stInpImg.iImgWth; ++i) {
            float& v = r->stOutImg.pfImgData[c * r->stInpImg.iImgPitch + i];
            v = v < 0 ? 0 : v;
        }
    return 0;
}
// Fails without looking at its record, so the code a test sees can only have been passed up from
// here.
i32 stubBn(void*) { return 98; }

// Swaps the kernels of three layer codes for the stubs while it is in scope. The slots are shared
// by all networks, so the previous kernels are kept and put back on leaving, also when a failed
// ASSERT returns early.
struct StubOps {
    TqLayerExeFn conv, relu, bn;
    StubOps() {
        conv = tqSetLayerExeForTest(0x5501, stubConv);
        relu = tqSetLayerExeForTest(0x5507, stubRelu);
        bn = tqSetLayerExeForTest(0x5500, stubBn);
    }
    ~StubOps() {
        tqSetLayerExeForTest(0x5501, conv);
        tqSetLayerExeForTest(0x5507, relu);
        tqSetLayerExeForTest(0x5500, bn);
    }
};

// Convolution, rectifier, convolution. The rectifier names map 2 as both input and output, which
// makes it run in place as stubRelu demands.
const char* kChain =
    "input data 1@1x3x5\n"
    "conv in=1@1x3x5 out=2@2x3x5 blob=auto\n"  // w0 = autoValue(0) = -1
    "relu in=2@2x3x5 out=2@2x3x5 iSlopeNum=1 blob=f0\n"
    "conv in=2@2x3x5 out=3@2x3x5 blob=auto\n"
    "output prob 3\n";

// Reference of kChain: conv, relu, conv with w0 = -1.
std::vector<float> chainRef(const std::vector<float>& x) {
    float w0 = tqc::autoValue(0);
    std::vector<float> out(2 * 15);
    // Both output planes are equal, because the first convolution has a single input plane to
    // read. With w0 = -1 an x of -4.5 becomes 5.5, stays 5.5 and ends as -4.5; an x of 3 becomes
    // -2, is clamped to 0 and ends as 1.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 15; ++i) {
            float a = x[i] * w0 + 1.0f;
            a = a < 0 ? 0 : a;
            out[c * 15 + i] = a * w0 + 1.0f;
        }
    return out;
}

TEST(TqForward, ChainRunsAndSecondForwardReusesBinding) {
    StubOps ops;
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(compileOk(kChain), &net), 0);
    std::vector<float> x(15), y(2 * 15, -7.0f);
    // Inputs run from -4.5 to 9.5. The first convolution gives 1 - x, so values above 1 are
    // clamped and the others pass, and both branches of the rectifier are used.
    for (int i = 0; i < 15; ++i) x[i] = float(i) - 4.5f;
    TQNETIMG in = netImg("data", 1, 3, 5, x.data());
    TQNETIMG out = netImg("prob", 2, 3, 5, y.data());
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    EXPECT_EQ(y, chainRef(x));
    EXPECT_EQ(net->iForwardCnt, 1);

    // From the second forward on nothing is picked from the pond: spoil the
    // buffer numbers and the run still gives the new data's results.
    for (i32 i = 0; i < net->iPondBufNum; ++i) net->pstPondBuf[i].iBufIdx += 100;
    for (int i = 0; i < 15; ++i) x[i] = float(i % 4) - 1.25f;
    // The second input lives at a new address as well as holding new values. A forward that kept
    // the pointer from the first run would read the wrong buffer.
    std::vector<float> x2 = x;
    in.pvdImgData = x2.data();
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    EXPECT_EQ(y, chainRef(x2));
    EXPECT_EQ(net->iForwardCnt, 2);
    tqReleaseNet(&net);
}

// Set by stubElt on every run; the test reads it to see which layer argument reached the kernel.
i32 g_eltArg = 0;
// Element-wise stand-in: the sum of its inputs, from the lists the set step handed it.
i32 stubElt(void* p) {
    auto* r = static_cast<TQELTPARAM*>(p);
    g_eltArg = r->iLayerArg;
    // The two codes tell the failures apart in the forward's return value: 259 for wrong list
    // lengths, 260 for missing data or a first input sharing the output's buffer.
    if (r->stInpList.iTensLen != 2 || r->stOutList.iTensLen != 1) return 259;
    const TQTENSOR* a = &r->stInpList.pstTensData[0];
    const TQTENSOR* b = &r->stInpList.pstTensData[1];
    TQTENSOR* o = &r->stOutList.pstTensData[0];
    if (!a->pfImgData || !b->pfImgData || a->pfImgData == o->pfImgData) return 260;
    for (i32 c = 0; c < o->iImgChnl; ++c)
        for (i32 i = 0; i < o->iImgHgt * o->iImgWth; ++i)
            o->pfImgData[c * o->iImgPitch + i] = a->pfImgData[c * a->iImgPitch + i] +
                                                 b->pfImgData[c * b->iImgPitch + i];
    return 0;
}

// Map 1 is read by the convolution and again by the element-wise layer, so its buffer must not be
// given away in between. With w0 = -1 an x of 2 gives -1 from the convolution and 1 after the sum;
// had the convolution overwritten map 1, the sum would be -2.
TEST(TqForward, SetStepHandsListsAndLayerArg) {
    StubOps ops;
    TqLayerExeFn old = tqSetLayerExeForTest(0x5503, stubElt);
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(compileOk("input data 1@2x3x3\n"
                              "conv in=1@2x3x3 out=2@2x3x3 blob=auto\n"
                              "eltwise enEltOp=0 in=2@2x3x3,1@2x3x3 out=3@2x3x3\n"
                              "output prob 3\n"),
                    &net),
              0);
    std::vector<float> x(18), y(18);
    for (int i = 0; i < 18; ++i) x[i] = float(i) * 0.5f;
    TQNETIMG in = netImg("data", 2, 3, 3, x.data());
    TQNETIMG out = netImg("prob", 2, 3, 3, y.data());
    // The third argument, 5 here, is what the kernel must find in iLayerArg.
    ASSERT_EQ(tqNetForward(1, &in, 5, net, 1, &out), 0);
    EXPECT_EQ(g_eltArg, 5);
    float w0 = tqc::autoValue(0);
    // The brackets repeat the order in which the two kernels compute, so exact equality may be
    // asked for.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(y[i], (x[i] * w0 + 1.0f) + x[i]);
    tqSetLayerExeForTest(0x5503, old);
    tqReleaseNet(&net);
}

TEST(TqForward, OutputIntoCallerPitches) {
    StubOps ops;
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(compileOk(kChain), &net), 0);
    std::vector<float> x(15, 0.5f), y(2 * 4 * 8, -7.0f);
    TQNETIMG in = netImg("data", 1, 3, 5, x.data());
    // The caller's planes are 4x6, larger than the network's 3x5, and lie in memory with rows 8
    // floats apart and planes 32 apart, which makes 64 floats in all.
    TQNETIMG out = netImg("prob", 2, 4, 6, y.data());
    out.iRowPitch = 8;
    out.iPlanePitch = 32;
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    std::vector<float> ref = chainRef(x);
    for (int c = 0; c < 2; ++c)
        for (int h = 0; h < 4; ++h)
            for (int w = 0; w < 8; ++w) {
                // Only the top left 3x5 corner of each plane is written. The last value, c = 1, h
                // = 2, w = 4, goes from ref[29] to y[52]; the extra row and columns and the pitch
                // padding keep -7.
                float want = (h < 3 && w < 5) ? ref[c * 15 + h * 5 + w] : -7.0f;
                EXPECT_EQ(y[c * 32 + h * 8 + w], want) << c << " " << h << " " << w;
            }
    tqReleaseNet(&net);
}

TEST(TqForward, KernelCodePassesUpWithLayerNumbers) {
    StubOps ops;
    LogCapture log;
    TQNNNET* net = nullptr;
    tqc::Model m = compileOk(
        "input data 1@2x2x2\n"
        "conv in=1@2x2x2 out=2@2x2x2 blob=auto\n"
        "bn in=2@2x2x2 out=2@2x2x2 blob=auto\n"
        "output prob 2\n");
    ASSERT_EQ(build(m, &net), 0);
    std::vector<float> x(8, 1.0f), y(8);
    TQNETIMG in = netImg("data", 2, 2, 2, x.data());
    TQNETIMG out = netImg("prob", 2, 2, 2, y.data());
    // The stub's 98 must come back unchanged, not folded into one of the executor's own codes.
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 98);
    // The log gives the kernel's code in hexadecimal: 98 is 62.
    EXPECT_TRUE(log.has("Layer ERR: -5263358 0 ### 62 \n"));
    // The counter goes up only for a forward that succeeds.
    EXPECT_EQ(net->iForwardCnt, 0);
    tqReleaseNet(&net);
}

TEST(TqForward, KindWithoutKernelStopsWithNoOperation) {
    LogCapture log;
    TQNNNET* net = nullptr;
    // A build without the shuffle kernel: its slot emptied.
    TqLayerExeFn shuffle = tqSetLayerExeForTest(0x5518, nullptr);
    // Building does not need the kernel to be there; the empty slot is noticed when the forward
    // reaches the layer.
    ASSERT_EQ(build(compileOk("input data 1@2x2x2\nshuffle iGroup=2 in=1@2x2x2 out=2@2x2x2\n"
                              "output p 2\n"),
                    &net),
              0);
    std::vector<float> x(8), y(8);
    TQNETIMG in = netImg("data", 2, 2, 2, x.data());
    TQNETIMG out = netImg("p", 2, 2, 2, y.data());
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 1, &out), TQ_ERR_NO_OP);
    // 21784 is the decimal form of 0x5518, the slot emptied above.
    EXPECT_TRUE(log.has("Error: Unsupported Layer:21784 \n"));
    EXPECT_TRUE(log.has("Before the Layer ERR: -5263359 24 @@@ 4102 \n"));
    tqReleaseNet(&net);
    // The slot outlives this network, so the kernel has to go back for later tests.
    tqSetLayerExeForTest(0x5518, shuffle);
}

TEST(TqForward, FirstLayerNotTheInputIsRefused) {
    // At building: a description whose input layer comes second.
    LogCapture log;
    TQNNNET* net = nullptr;
    tqc::Model m = compileOk("reshape in=1@1x2x2 out=2@1x2x2\ninput data 1@1x2x2\noutput prob 2\n");
    EXPECT_EQ(build(m, &net), TQ_ERR_FIRST_LAYER);
    // A failed build leaves the caller's pointer null, so there is nothing to release and the same
    // variable can be used again.
    EXPECT_EQ(net, nullptr);
    EXPECT_TRUE(log.has("tqSetLayerOutFeatureMapInfo Err: 1005 \n"));
    EXPECT_TRUE(log.has("tqCreateFeaturMapPond Err: 1005 \n"));
    // At the forward, before any layer runs and without a line.
    ASSERT_EQ(build(compileOk("input data 1@1x2x2\noutput prob 1\n"), &net), 0);
    std::vector<float> x(4, 1.0f), y(4, -7.0f);
    TQNETIMG in = netImg("data", 1, 2, 2, x.data());
    TQNETIMG out = netImg("prob", 1, 2, 2, y.data());
    // Building would have refused such a network, so the type is changed afterwards; this is how
    // the forward's own check is reached.
    net->pstLayerUnitHead[0].enLayerType = TQ_LAYER_BASE + TQK_RESHAPE;
    log.clear();
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 1, &out), TQ_ERR_FIRST_LAYER);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(y, std::vector<float>(4, -7.0f));
    EXPECT_EQ(net->iForwardCnt, 0);
    // With the type restored the same network runs, which shows that the refused forward left no
    // state behind that blocks a later one.
    net->pstLayerUnitHead[0].enLayerType = TQ_LAYER_BASE + TQK_INPIMG;
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    EXPECT_EQ(y, x);
    tqReleaseNet(&net);
}

TEST(TqForward, OutputReshapes) {
    // A vector of 58 into C 58, H 1, W 1: one value per channel plane.
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(compileOk("input data 1@58\noutput prob 1\n"), &net), 0);
    std::vector<float> x(58), y(58 * 3, -1.0f);
    for (int i = 0; i < 58; ++i) x[i] = float(i) * 0.5f;
    // A vector is handed over as one row: C 1, H 1, W 58.
    TQNETIMG in = netImg("data", 1, 1, 58, x.data());
    TQNETIMG out = netImg("prob", 58, 1, 1, y.data());
    // Planes three floats apart leave two gap floats after each value. A plain copy of 58 floats
    // would fill y[1], which has to stay -1.
    out.iPlanePitch = 3;
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    for (int c = 0; c < 58; ++c) {
        EXPECT_EQ(y[c * 3], x[c]);
        EXPECT_EQ(y[c * 3 + 1], -1.0f);
    }
    tqReleaseNet(&net);

    // A 5x1x1 image into C 1, H 1, W 5: one row of five values.
    ASSERT_EQ(build(compileOk("input data 1@5x1x1\noutput prob 1\n"), &net), 0);
    std::vector<float> z(5, 0.0f), w(5);
    // Inside the network each of the five values sits in a plane of its own; in the caller's image
    // they must end up side by side.
    for (int i = 0; i < 5; ++i) w[i] = float(i + 1);
    in = netImg("data", 5, 1, 1, w.data());
    out = netImg("prob", 1, 1, 5, z.data());
    ASSERT_EQ(tqNetForward(1, &in, 0, net, 1, &out), 0);
    EXPECT_EQ(z, w);

    // Anything else is refused, as is a caller buffer that is too small.
    out = netImg("prob", 1, 5, 1, z.data());
    LogCapture log;
    // A column of five has the right number of values and is still refused, so matching counts are
    // not enough.
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 1, &out), TQ_ERR_OUTPUT);
    EXPECT_TRUE(log.has("Error: Not Supported Shape of Output.\n"));
    // The shape is a row as before, but four floats cannot hold five values; it is reported with a
    // line of its own.
    out = netImg("prob", 1, 1, 4, z.data());
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 1, &out), TQ_ERR_OUTPUT);
    EXPECT_TRUE(log.has("Error: The external memory size is too small to save output data.\n"));
    tqReleaseNet(&net);
}

TEST(TqForward, OutputNamesAndCounts) {
    LogCapture log;
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(compileOk("input data 1@1x2x2\noutput prob 1\n"), &net), 0);
    std::vector<float> x(4, 1.0f), y(4);
    TQNETIMG in = netImg("data", 1, 2, 2, x.data());
    TQNETIMG out = netImg("nope", 1, 2, 2, y.data());
    // The number of outputs is right here, so the refusal comes from the name alone.
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 1, &out), TQ_ERR_OUTPUT);
    EXPECT_TRUE(log.has("Get Net Output ImgID Err!\n"));
    // Two entries for a network that lists one output; both names are valid, so it is the count
    // that fails.
    TQNETIMG outs[2] = {netImg("prob", 1, 2, 2, y.data()), netImg("prob", 1, 2, 2, y.data())};
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 2, outs), TQ_ERR_OUTPUT);
    EXPECT_TRUE(log.has("iInnerNetOutImgNum != iOutImgNum: 1 2 \n"));
    TQNETIMG bad = netImg("other", 1, 2, 2, x.data());
    // An unknown input name has its own code, distinct from the one for outputs.
    EXPECT_EQ(tqNetForward(1, &bad, 0, net, 1, outs), TQ_ERR_PLACE);
    EXPECT_TRUE(log.has("No Matching Input Image\n"));
    tqReleaseNet(&net);

    // A listed output that no layer produces fails every forward at the count check.
    ASSERT_EQ(build(compileOk("input data 1@1x2x2\noutput prob 1\noutput other 7\n"), &net), 0);
    // The build accepts the list, and outs matches its length of two. What falls short is the
    // number of outputs that layers have registered.
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 2, outs), TQ_ERR_OUTPUT);
    tqReleaseNet(&net);
}

TEST(TqForward, NamedOutputWithoutDataIsAnError) {
    // Two names for the same registered map: the second finds no entry of its own.
    LogCapture log;
    tqc::Model m = compileOk(
        "input data 1@1x2x2\nreshape in=1@1x2x2 out=2@1x2x2\n"
        "output a 2\noutput b 3\n");
    // The kernel is replaced by one that does nothing, since only the search for outputs matters
    // here.
    TqLayerExeFn old = tqSetLayerExeForTest(0x5515, [](void*) { return 0; });
    TQNNNET* net = nullptr;
    ASSERT_EQ(build(m, &net), 0);
    std::vector<float> x(4, 1.0f), y(4, 0.0f);
    net->iOutImgMet = 2;  // as if a second producer had registered
    // Both slots now describe map 2, and with the count raised to 2 the count check passes. Output
    // a finds its map, while b is listed as map 3 and matches neither slot.
    net->pstOutImgArray[1] = net->pstOutImgArray[0];
    TQNETIMG in = netImg("data", 1, 2, 2, x.data());
    TQNETIMG outs[2] = {netImg("a", 1, 2, 2, y.data()), netImg("b", 1, 2, 2, y.data())};
    EXPECT_EQ(tqNetForward(1, &in, 0, net, 2, outs), TQ_ERR_OUTPUT);
    EXPECT_TRUE(log.has("Cant Find Matching Output Image: b \n"));
    tqSetLayerExeForTest(0x5515, old);
    tqReleaseNet(&net);
}

TEST(TqNetCalls, CreateForwardRelease) {
    StubOps ops;
    LogCapture log;
    tqc::Model m = compileOk(kChain);
    TQSUPERNETINF inf[3];
    // All three records point at the same description and weights, so the networks differ only in
    // their index.
    for (auto& s : inf) {
        std::memset(&s, 0, sizeof s);
        s.iSize = 416;
        s.iInpImgNum = 1;
        s.iModelProtoLen = i32(m.desc.size());
        s.iModelParamLen = i32(m.blob.size());
        s.pfModelProto = m.desc.data();
        s.pvdModelParam = m.blob.data();
        s.astInpImgInf[0] = tqt::inputInf("data");
    }
    PST_TQNNNETCL h = tqSuperNetCreate(3, inf);
    ASSERT_NE(h, nullptr);
    std::vector<float> x(15, 2.0f), y[3];
    TQNETINFERINF f[3];
    for (int i = 0; i < 3; ++i) {
        y[i].assign(30, -3.0f);
        std::memset(&f[i], 0, sizeof f[i]);
        f[i].iSize = 696;
        f[i].iInpImgNum = 1;
        f[i].iOutImgNum = 1;
        f[i].astInpImg[0] = netImg("data", 1, 3, 5, x.data());
        f[i].astOutImg[0] = netImg("prob", 2, 3, 5, y[i].data());
    }
    // Only the first record is spoiled, to see what one failing network does to the others.
    std::strcpy(f[0].astOutImg[0].szImgName, "wrong");
    EXPECT_EQ(tqSuperNetForward(h, 3, f), TQ_ERR_OUTPUT);
    // The first error stays in force: networks 1 and 2 log it too, although they run and fill
    // their outputs as checked below. The code in the line is hexadecimal.
    EXPECT_EQ(log.count("iNetIdx: 0 Err: 1009 \n"), 1);
    EXPECT_EQ(log.count("iNetIdx: 1 Err: 1009 \n"), 1);
    EXPECT_EQ(log.count("iNetIdx: 2 Err: 1009 \n"), 1);
    EXPECT_EQ(y[1], chainRef(x));
    EXPECT_EQ(y[2], chainRef(x));
    // The failed network must not have touched its caller's buffer.
    EXPECT_EQ(y[0], std::vector<float>(30, -3.0f));
    tqSuperNetRelease(3, h);

    // The second of two fails: nothing is handed back, nothing leaks.
    inf[1].iModelParamLen -= 4;
    log.clear();
    // The second record's weights were cut short by 4 bytes, so the first network is already built
    // when the failure comes and has to be given up again.
    EXPECT_EQ(tqSuperNetCreate(2, inf), nullptr);
    EXPECT_TRUE(log.has("iNetIdx: 1 Err: 100a \n"));
}

TEST(TqNetCalls, CountsAndNulls) {
    LogCapture log;
    TQSUPERNETINF s;
    std::memset(&s, 0, sizeof s);
    PST_TQNNNETCL h = tqSuperNetCreate(0, &s);
    // Zero networks is a valid request: the handle is not null, the forward returns 0, and the
    // handle is released like any other.
    ASSERT_NE(h, nullptr);
    TQNETINFERINF f;
    std::memset(&f, 0, sizeof f);
    EXPECT_EQ(tqSuperNetForward(h, 0, &f), 0);
    tqSuperNetRelease(0, h);
    // A negative count is reported as a failed allocation and yields null.
    EXPECT_EQ(tqSuperNetCreate(-1, &s), nullptr);
    EXPECT_TRUE(log.has("malloc PST_TQNNNETCL buffer error!\n"));
    EXPECT_EQ(tqSuperNetCreate(1, nullptr), nullptr);
    EXPECT_TRUE(log.has("NULL == pstSuperNetInf \n"));
    EXPECT_EQ(tqSuperNetForward(nullptr, 1, &f), -1);
    EXPECT_TRUE(log.has("NULL == pstTqnnNetHandle \n"));
    EXPECT_EQ(tqSuperNetForward(h, 1, nullptr), -1);
    EXPECT_TRUE(log.has("NULL == pstNetInferInf in tqSuperNetForward.\n"));
    // Releasing a null handle only writes a line.
    tqSuperNetRelease(1, nullptr);
    EXPECT_TRUE(log.has("NULL == pstTqnnNetHandle in tqSuperNetRelease.\n"));
    // A record of zeros builds nothing.
    EXPECT_EQ(tqSuperNetCreate(1, &s), nullptr);
}

}  // namespace
