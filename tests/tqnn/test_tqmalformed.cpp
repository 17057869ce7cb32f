// Malformed descriptions and blobs are refused with codes, never read out of bounds.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tq_test_util.h"

using tqt::compileOk;
using tqt::LogCapture;

namespace {

// The smallest chain with weights, in-place layers and a change from map to vector. Relu writes
// back to map 2 and softmax to map 4. Tests change one float or blob word of it at a time.
const char* kBase =
    "input data 1@3x8x8\n"
    "conv in=1@3x8x8 out=2@4x8x8 iKnlHgt=3 iKnlWth=3 iPadTop=1 iPadBottom=1 iPadLeft=1 "
    "iPadRight=1 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "relu in=2@4x8x8 out=2@4x8x8 iSlopeNum=1 blob=f0.1\n"
    "pool in=2@4x8x8 out=3@4x4x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2\n"
    "fc in=3@4x4x4 out=4@10 iBiasTerm=1 blob=auto\n"
    "softmax in=4@10 out=4@10 iAxis=256\n"
    "output prob 4\n";

// Float positions in kBase's description.
enum {
    // Seven header floats and a six-float input record come first, so the convolution's code is at
    // 7 + 6 = 13.
    CONV = 13,
    CONV_IN = CONV + 17,
    // A map reference takes five floats: ID, dims, channels, height, width. The output reference
    // thus starts five after the input one, and the next record at 35 + 5 = 40.
    CONV_OUT = CONV + 22,
    RELU = 40,
    POOL = 53,
    FC = 76,
    FC_IN = FC + 2,
    SOFT = 88,
    // The axis follows the layer code and two references: 88 + 1 + 5 + 5 = 99, the last float
    // before the names.
    SOFT_AXIS = 99,
    NAMES = 100,
};

// Builds a net from copies cut to the stated lengths and returns the creation code. Negative
// lengths become 0 and lengths beyond the vector are clipped to it, so tqCreateNet gets the size
// of the copy, not the raw argument.
i32 buildRaw(const std::vector<float>& d, const std::vector<u8>& b, i32 dLen, i32 bLen) {
    TQINPIMGINF inf = tqt::inputInf("data");
    TQNNNET* net = nullptr;
    // Exact-size copies so that any read past the stated lengths is caught.
    std::vector<float> dd(d.begin(),
                          d.begin() + std::min<size_t>(d.size(), size_t(std::max(dLen, 0))));
    std::vector<u8> bb(b.begin(),
                       b.begin() + std::min<size_t>(b.size(), size_t(std::max(bLen, 0))));
    // Heap arrays of the exact size let a memory checker see a read one element past the end. An
    // empty copy is passed as a null pointer.
    float* dp = dd.empty() ? nullptr : new float[dd.size()];
    u8* bp = bb.empty() ? nullptr : new u8[bb.size()];
    if (dp) std::copy(dd.begin(), dd.end(), dp);
    if (bp) std::copy(bb.begin(), bb.end(), bp);
    i32 r = tqCreateNet(dp, bp, i32(dd.size()), i32(bb.size()), 1, &inf, &net);
    delete[] dp;
    delete[] bp;
    // Success and a non-null net must go together: a refusal may not leave a half-built net
    // behind. The release below runs on both outcomes.
    EXPECT_EQ(r == 0, net != nullptr);
    tqReleaseNet(&net);
    return r;
}

TEST(TqMalformed, BaseBuilds) {
    tqc::Model m = compileOk(kBase);
    // These asserts pin the positions in the enum. If the record layout moved, the later tests
    // would change the wrong floats and could still see a refusal, for another reason. Codes are
    // stored as float values, not as bit patterns.
    ASSERT_EQ(m.desc[CONV], float(0x5501));
    ASSERT_EQ(m.desc[RELU], float(0x5507));
    ASSERT_EQ(m.desc[POOL], float(0x5506));
    ASSERT_EQ(m.desc[FC], float(0x5504));
    ASSERT_EQ(m.desc[SOFT], float(0x5508));
    ASSERT_EQ(m.desc[NAMES], 43690.0f);
    EXPECT_EQ(buildRaw(m.desc, m.blob, i32(m.desc.size()), i32(m.blob.size())), 0);
}

TEST(TqMalformed, DescriptionsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        int at;  // float to change, or -1
        float value;
        // The full description is taken as NAMES + 23 = 123 floats. A delta of -12 leaves 111,
        // inside the names, and -(100 - 60) leaves 83, inside the fully connected record at 76 to
        // 87.
        int lenDelta;  // change of the stated length
        i32 code;
    } cases[] = {
        {"truncated by one", -1, 0, -1, TQ_ERR_MODEL},
        {"truncated in the names", -1, 0, -12, TQ_ERR_MODEL},
        {"truncated in a record", -1, 0, -(i32(NAMES) - 60), TQ_ERR_MODEL},
        {"header only", -1, 0, -(i32(NAMES) + 23 - 7), TQ_ERR_MODEL},
        {"shorter than the header", -1, 0, -(i32(NAMES) + 23 - 3), TQ_ERR_MODEL},
        {"header counts one more layer", 6, 7, 0, TQ_ERR_MODEL},
        {"header counts one less layer", 6, 5, 0, TQ_ERR_MODEL},
        {"header counts no layer", 6, 0, 0, TQ_ERR_MODEL},
        {"header layer count NaN", 6, nan, 0, TQ_ERR_MODEL},
        {"names marker missing", NAMES, 0, 0, TQ_ERR_MODEL},
        {"no inputs named", NAMES + 1, 0, 0, TQ_ERR_MODEL},
        {"seven inputs named", NAMES + 1, 7, 0, TQ_ERR_MODEL},
        {"huge input count", NAMES + 1, 1e9f, 0, TQ_ERR_MODEL},
        {"no outputs named", NAMES + 13, 0, 0, TQ_ERR_MODEL},
        {"seven outputs named", NAMES + 13, 7, 0, TQ_ERR_MODEL},
        {"name float NaN", NAMES + 3, nan, 0, TQ_ERR_MODEL},
        {"dangling input reference", FC_IN, float(0x88000 + 9), 0, TQ_ERR_MODEL},
        {"reference of another shape", SOFT + 1 + 4, 9, 0, TQ_ERR_MODEL},
        {"ID above 24 bits", CONV_IN, 16777216.0f, 0, TQ_ERR_MODEL},
        {"input without its mark", CONV_IN, 1, 0, TQ_ERR_MODEL},
        {"ID NaN", CONV_IN, nan, 0, TQ_ERR_MODEL},
        {"dims 4", CONV_OUT + 1, 4, 0, TQ_ERR_MODEL},
        {"dims 0", CONV_OUT + 1, 0, 0, TQ_ERR_MODEL},
        {"vector with channels", FC + 1 + 5 + 1 + 1, 2, 0, TQ_ERR_MODEL},
        {"channels 0", CONV_OUT + 2, 0, 0, TQ_ERR_MODEL},
        {"channels negative", CONV_OUT + 2, -4, 0, TQ_ERR_MODEL},
        {"channels NaN", CONV_OUT + 2, nan, 0, TQ_ERR_MODEL},
        {"huge channels", CONV_OUT + 2, 16777216.0f, 0, TQ_ERR_MODEL},
        {"huge width", CONV_OUT + 4, 16777216.0f, 0, TQ_ERR_MODEL},
        {"width infinite", CONV_OUT + 4, inf, 0, TQ_ERR_MODEL},
        {"width 2^31", CONV_OUT + 4, 2147483648.0f, 0, TQ_ERR_MODEL},
        {"kernel 0", CONV + 1, 0, 0, TQ_ERR_MODEL},
        {"kernel NaN", CONV + 1, nan, 0, TQ_ERR_MODEL},
        {"stride 0", CONV + 3, 0, 0, TQ_ERR_MODEL},
        {"dilation 0", CONV + 5, 0, 0, TQ_ERR_MODEL},
        {"group 0", CONV + 8, 0, 0, TQ_ERR_MODEL},
        {"group not dividing channels", CONV + 8, 2, 0, TQ_ERR_MODEL},
        {"negative pad", CONV + 9, -1, 0, TQ_ERR_MODEL},
        {"huge pad", CONV + 9, 2e9f, 0, TQ_ERR_MODEL},
        {"pool stride 0", POOL + 1, 0, 0, TQ_ERR_MODEL},
        {"pool kernel 0", POOL + 3, 0, 0, TQ_ERR_MODEL},
        {"slope count negative", RELU + 2, -1, 0, TQ_ERR_MODEL},
        {"softmax axis", SOFT_AXIS, 3, 0, TQ_ERR_MODEL},
        {"stray float between records", RELU, 5, 0, TQ_ERR_MODEL},
        {"layer code without kind", RELU, float(0x550F), 0, TQ_ERR_MODEL},
        {"first record laid out as another kind", 7, float(0x5515), 0, TQ_ERR_MODEL},
    };
    tqc::Model m = compileOk(kBase);
    for (const Case& c : cases) {
        // A fresh copy for each case, so that exactly one change is in effect and the code
        // returned belongs to it.
        std::vector<float> d = m.desc;
        if (c.at >= 0) d[size_t(c.at)] = c.value;
        EXPECT_EQ(buildRaw(d, m.blob, i32(d.size()) + c.lenDelta, i32(m.blob.size())), c.code)
            << c.what;
    }
    // Trailing floats after the names, and a length beyond the array, are refused.
    std::vector<float> d = m.desc;
    // One extra float must fail even though all records before it are valid: the description has
    // to be used up exactly.
    d.push_back(0);
    EXPECT_EQ(buildRaw(d, m.blob, i32(d.size()), i32(m.blob.size())), TQ_ERR_MODEL);
    // A null description with a positive length has its own code, apart from the one for bad
    // content.
    EXPECT_EQ(tqCreateNet(nullptr, m.blob.data(), 100, i32(m.blob.size()), 1, nullptr, nullptr),
              TQ_ERR_NULL);
}

TEST(TqMalformed, CountedReferencesAndKindRules) {
    // These texts pass the test compiler, which accepts values that make no sense for the layer,
    // so the refusal has to come from tqCreateNet. In the lrn size case iLocalSize is simply left
    // out.
    struct Case {
        const char* what;
        const char* text;
        i32 code;
    } cases[] = {
        {"eltwise op 9",
         "input data 1@1x2x2\neltwise enEltOp=9 in=1@1x2x2 out=2@1x2x2\noutput p 2\n",
         TQ_ERR_MODEL},
        {"priorbox with one input",
         "input data 1@1x2x2\npriorbox in=1@1x2x2 out=2@1x2x8 blob=auto\noutput p 2\n",
         TQ_ERR_MODEL},
        {"shuffle group 0",
         "input data 1@4x2x2\nshuffle iGroup=0 in=1@4x2x2 out=2@4x2x2\noutput p 2\n", TQ_ERR_MODEL},
        {"upsample factor 0",
         "input data 1@1x2x2\nupsample in=1@1x2x2 out=2@1x4x4 iScaleLen=1 blob=auto\noutput p 2\n",
         TQ_ERR_MODEL},
        {"lrn size 0", "input data 1@1x2x2\nlrn in=1@1x2x2 out=1@1x2x2\noutput p 1\n",
         TQ_ERR_MODEL},
        {"deconv larger than full",
         "input data 1@1x2x2\ndeconv in=1@1x2x2 out=2@1x3x1 blob=auto\noutput p 2\n", TQ_ERR_MODEL},
        {"conv kernel larger than input",
         "input data 1@1x2x2\nconv in=1@1x2x2 out=2@1x1x1 iKnlHgt=5 iKnlWth=5 iStrideHgt=2 "
         "iStrideWth=2 blob=auto\noutput p 2\n",
         TQ_ERR_MODEL},
        {"lrn output of another size",
         "input data 1@1x2x2\nlrn iLocalSize=3 in=1@1x2x2 out=1@1x2x3\noutput p 1\n", TQ_ERR_MODEL},
    };
    for (const Case& c : cases) {
        tqc::Model m = compileOk(c.text);
        EXPECT_EQ(buildRaw(m.desc, m.blob, i32(m.desc.size()), i32(m.blob.size())), c.code)
            << c.what;
    }
    // A counted reference list of 0, and one far beyond the description.
    tqc::Model m = compileOk(
        "input data 1@1x2x2\nconcat in=1@1x2x2 out=2@1x2x2 iAxis=768\noutput p 2\n");
    // The unchanged model must build first, or the refusals below would prove nothing. Concat has
    // no weights, so a blob length of 0 and a null blob are valid here.
    ASSERT_EQ(buildRaw(m.desc, m.blob, i32(m.desc.size()), 0), 0);
    // 2147483647.0f rounds up to 2^31, one more than a 32-bit signed int can hold, so the range
    // must be checked before the conversion.
    for (float n : {0.0f, -1.0f, 1e6f, 2147483647.0f}) {
        std::vector<float> d = m.desc;
        // Header of 7, input record of 6 and the layer code put concat's reference count at float
        // 14.
        d[7 + 6 + 1] = n;
        EXPECT_EQ(buildRaw(d, m.blob, i32(d.size()), 0), TQ_ERR_MODEL) << n;
    }
}

TEST(TqMalformed, LargeKernelFields) {
    // Kernels of 2^20 taps on a 4096-channel input: their weight counts pass
    // 64 bits, and a count word of 0 stands for the product wrapped.
    const std::string big = "1048576";
    const std::string pads = " iPadTop=" + big + " iPadBottom=" + big + " iPadLeft=" + big +
                             " iPadRight=" + big;
    const std::string wide = "in=1@4096x1x1 ";
    struct Case {
        const char* what;
        std::string input;
        std::string layer;
        i32 code;
        // The log line shows which check refused the layer. A width of 2147483647 is the product
        // held at the int maximum instead of wrapped. The values ffafb001 and -5263359 are the
        // same 32-bit code in hex and decimal.
        const char* line;
    } cases[] = {
        {"whole kernel beyond the input", "1@4096x1x1",
         "conv iWholeKnl=1 iKnlHgt=" + big + " iKnlWth=" + big + " " + wide +
             "out=2@4096 blob=x0,i0",
         TQ_ERR_MODEL, "Conv Layer Init Err: ffafb001 \n"},
        {"dilated kernel beyond the padded input", "1@1x2x2",
         "conv iKnlHgt=3 iKnlWth=3 iDilationHgt=2 iDilationWth=2 iPadTop=1 iPadBottom=1 "
         "iPadLeft=1 iPadRight=1 in=1@1x2x2 out=2@1x1x1 blob=auto",
         TQ_ERR_MODEL, "Conv Layer Init Err: ffafb001 \n"},
        {"padded kernel", "1@4096x1x1",
         "conv iKnlHgt=" + big + " iKnlWth=" + big + " iStrideHgt=2097152 iStrideWth=2097152" +
             pads + " " + wide + "out=2@4096x1x1 blob=x0,i0",
         TQ_ERR_WEIGHT, "iKnlMatHgt: 4096, iKnlMatWth: 2147483647, iKnlSize: 0 \n"},
        {"padded whole kernel", "1@4096x1x1",
         "conv iWholeKnl=1 iKnlHgt=" + big + " iKnlWth=" + big + pads + " " + wide +
             "out=2@4096 blob=x0,i0",
         TQ_ERR_WEIGHT, "iKnlMatHgt: 4096, iKnlMatWth: 2147483647, iKnlSize: 0 \n"},
        {"deconv kernel", "1@4096x1x1",
         "deconv iKnlHgt=" + big + " iKnlWth=" + big + " " + wide + "out=2@4096x1x1 blob=x0,i0",
         TQ_ERR_WEIGHT, "iKnlBufWth*iKnlBufHgt: 2147483647, iKnlTtl: 0 \n"},
        {"deconv full size beyond a map", "1@1x2x1",
         "deconv iKnlHgt=16777216 in=1@1x2x1 out=2@1x2x1 blob=x0,i0", TQ_ERR_MODEL,
         "Deconv Layer Init Err: -5263359 \n"},
    };
    for (const Case& c : cases) {
        // A new capture per case, so a line logged by an earlier case can't satisfy this one.
        LogCapture log;
        tqc::Model m = compileOk("input data " + c.input + "\n" + c.layer + "\noutput p 2\n");
        EXPECT_EQ(buildRaw(m.desc, m.blob, i32(m.desc.size()), i32(m.blob.size())), c.code)
            << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what;
    }
    // A kernel as large as the padded input still builds. The pads need the
    // border flag: without it the kernels would read the unpadded input, and
    // such a layer is refused (see the convolution tests).
    tqc::Model m = compileOk(
        "input data 1@2x1x1\nconv iKnlHgt=3 iKnlWth=3 iPadTop=1 iPadBottom=1 iPadLeft=1 "
        "iPadRight=1 enPadTerm=1 in=1@2x1x1 out=2@2x1x1 blob=auto\noutput p 2\n");
    // A 1x1 map with a pad of 1 on each side is 3x3, just the size of the kernel, which leaves one
    // output position.
    EXPECT_EQ(buildRaw(m.desc, m.blob, i32(m.desc.size()), i32(m.blob.size())), 0);
}

TEST(TqMalformed, BlobsAreRefused) {
    tqc::Model m = compileOk(kBase);
    const i32 n = i32(m.blob.size());
    // Overwrites one blob word in place, least significant byte first, which is how the blob
    // stores its counts.
    auto put = [](std::vector<u8>& b, size_t at, u32 v) {
        for (int i = 0; i < 4; ++i) b[at + i] = u8(v >> (8 * i));
    };
    // Conv section: flag at 0, count at 4 (4 x 27 weights), then the bias count.
    const size_t convCount = 4, biasCount = 8 + 108 * 4;
    struct Case {
        const char* what;
        // Stated blob length, passed on as it is. An entry with both position and value 0 leaves
        // the bytes alone and tests the length only.
        i32 len;
        size_t at;
        u32 value;
    } cases[] = {
        {"one byte short", n - 1, 0, 0},
        {"one word short", n - 4, 0, 0},
        {"only the flag", 4, 0, 0},
        {"empty", 0, 0, 0},
        {"negative length", -4, 0, 0},
        {"wrong weight count", n, convCount, 107},
        {"huge weight count", n, convCount, 0x7FFFFFFF},
        {"negative weight count", n, convCount, 0xFFFFFFFF},
        {"wrong bias count", n, biasCount, 5},
        {"huge bias count", n, biasCount, 0x40000000},
    };
    for (const Case& c : cases) {
        std::vector<u8> b = m.blob;
        if (c.value || c.at) put(b, c.at, c.value);
        TQINPIMGINF inf = tqt::inputInf("data");
        TQNNNET* net = nullptr;
        // The copy is clamped to 0..n while c.len goes to tqCreateNet unclamped. buildRaw would
        // turn -4 into 0, so the negative length case needs its own call here.
        std::vector<u8> exact(b.begin(), b.begin() + std::max<i32>(0, std::min<i32>(c.len, n)));
        u8* bp = exact.empty() ? nullptr : new u8[exact.size()];
        if (bp) std::copy(exact.begin(), exact.end(), bp);
        EXPECT_EQ(tqCreateNet(m.desc.data(), bp, i32(m.desc.size()), c.len, 1, &inf, &net),
                  TQ_ERR_WEIGHT)
            << c.what;
        // A failure in the weights comes after the description was accepted, and even then the
        // caller's pointer must stay null.
        EXPECT_EQ(net, nullptr);
        delete[] bp;
    }
    // Extra bytes after the last section.
    std::vector<u8> b = m.blob;
    // The sections themselves stay valid. The four zero bytes left over are enough for a refusal,
    // so the blob must be used up exactly, like the description.
    b.resize(b.size() + 4);
    EXPECT_EQ(buildRaw(m.desc, b, i32(m.desc.size()), i32(b.size())), TQ_ERR_WEIGHT);
}

TEST(TqMalformed, WeightFlags) {
    // A half-precision flag takes four bytes; the bias section follows at once.
    LogCapture log;
    tqc::Model m = compileOk(
        "input data 1@2x2x2\nconv in=1@2x2x2 out=2@3x2x2 iBiasTerm=1 "
        "blob=x01306B47,i3,f1,f2,f3\noutput p 2\n");
    TQNNNET* net = nullptr;
    ASSERT_EQ(tqt::build(m, &net), 0);
    EXPECT_TRUE(log.has("half-precision weight data \n"));
    // Unit 0 is the input layer, so the convolution is unit 1.
    auto* c = static_cast<TQCONVPARAM*>(net->pstLayerUnitHead[1].pvdLayerParam);
    // The net builds, but the kernel has no float weights. The bias values below come out right
    // only if reading resumes directly after the four flag bytes.
    EXPECT_EQ(c->stKnlMat.pfMatData, nullptr);
    ASSERT_EQ(c->stBias.iVectLenth, 3);
    EXPECT_EQ(c->stBias.pfVectData[2], 3.0f);
    tqReleaseNet(&net);
    m = compileOk("input data 1@2x2x2\nconv in=1@2x2x2 out=2@3x2x2 blob=x01010101\noutput p 2\n");
    ASSERT_EQ(tqt::build(m, &net), 0);
    EXPECT_TRUE(log.has("iflag: 4 "));
    // A quantised flag is likewise reported in the log while creation still returns 0.
    EXPECT_TRUE(log.has("quantized weight data \n"));
    tqReleaseNet(&net);
    // Relu with one slope takes four bytes and no count word; BN counts must match.
    m = compileOk(
        "input data 1@2x2x2\nrelu in=1@2x2x2 out=1@2x2x2 iSlopeNum=1 blob=f0.5\noutput p 1\n");
    // Just the slope itself: a count word in front would make it 8 bytes.
    EXPECT_EQ(m.blob.size(), 4u);
    ASSERT_EQ(tqt::build(m, &net), 0);
    tqReleaseNet(&net);
    m = compileOk(
        "input data 1@2x2x2\nbn in=1@2x2x2 out=1@2x2x2 blob=i3,f1,f2,f3,i2,f1,f2\noutput p 1\n");
    // The first list has 3 values and the second 2, so the section is refused although each list
    // is well formed. The log then names the mismatch, the layer and the failed creation step.
    EXPECT_EQ(tqt::build(m, &net), TQ_ERR_WEIGHT);
    EXPECT_TRUE(log.has("iABLen: 2, iBParamSize: 3 \n"));
    EXPECT_TRUE(log.has("BN Param Set Err: ffafb001 \n"));
    EXPECT_TRUE(log.has("tqCreateModelParam ERR 100a \n"));
}

TEST(TqMalformed, CompilerRefusesWhatTheFormatCannotCarry) {
    // The format stores numbers as floats, so 16777217, which is 2^24 + 1, would silently become
    // 16777216. Map numbers in 12 bits end at 4095. Such texts must fail here, before a
    // description exists.
    const char* bad[] = {
        "input data 1@1x2x20000000\n",                // not exact as a float
        "input data 5000@1x2x2\n",                    // map number above 12 bits
        "input averyveryverylongname1 1@1x2x2\n",     // name over 20 characters
        "conv in=1@1x2x2 out=2@1x2x2 iKnlHgt=1.5\n",  // fraction in an integer field
        "input data 1@1x2x2\nconv in=1@1x2x2 out=2@1x2x2 iGroup=16777217\n",
        "bogus in=1@2\n",
        "conv in=1@1x2x2 out=2@1x2x2 nofield=1\n",
        "header 170 1 5 118 0\n",
    };
    // Only the presence of an error text is checked, not its wording. The source text is printed
    // to identify a case that compiled.
    for (const char* t : bad) EXPECT_NE(tqc::compile(t).err, "") << t;
}

}  // namespace
