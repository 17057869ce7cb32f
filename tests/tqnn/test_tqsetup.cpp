// Building a network refuses layers whose kernels cannot serve their planned
// shapes, instead of leaving the kernel to write past a buffer at forward.
#include "tq_test_util.h"

// Compiles small network descriptions around one 2x8x8 input and checks whether building them
// succeeds or is refused. Nothing is run forward: the verdict has to come from the build step,
// which compares the planned shapes and blobs with what the layer's kernel can handle. Many
// refused rows differ from an accepted one in a single number, so the pair shows which condition
// decides. A refused build must also leave the caller's network pointer null.
TEST(TqSetup, LayersTheirKernelsCannotServeAreRefusedAtBuild) {
    struct Case {
        const char* layers;  // after "input data 1@2x8x8"
        bool ok;
    };
    // Numbers behind some rows: a 2x2 pool with stride 2 turns 8x8 into 4x4, so 5x5 is refused.
    // Reshape needs 2 * 8 * 8 = 128 = 8 * 16 values, and 8 * 15 = 120 falls short. One prior per
    // cell gives 8 * 8 * 4 = 256 coordinates, and 252 lacks one prior. Those 64 priors need 64 * 2
    // confidences for two classes but 192 for three, and keeping 300 detections overflows an
    // output of 200 rows.
    const Case cases[] = {
        {"pool in=1@2x8x8 out=2@2x4x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2 enPoolMethod=1",
         true},
        {"pool in=1@2x8x8 out=2@2x5x5 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2 enPoolMethod=1",
         false},
        {"pool in=1@2x8x8 out=2@2x4x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2 enPadTerm=1",
         false},
        {"relu in=1@2x8x8 out=1@2x8x8 iSlopeNum=2 enReluType=1 blob=f0.1,f0.2", true},
        {"relu in=1@2x8x8 out=1@2x8x8 iSlopeNum=3 enReluType=1 blob=f0.1,f0.2,f0.3", false},
        {"reshape in=1@2x8x8 out=2@8x16", true},
        {"reshape in=1@2x8x8 out=2@8x15", false},
        {"pool in=1@2x8x8 out=2@2 iGlobalPool=1 enPoolMethod=1", true},
        {"pool in=1@2x8x8 out=2@3 iGlobalPool=1 enPoolMethod=1", false},
        {"eltwise enEltOp=3 in=1@2x8x8 out=2@2x8x8 blob=i2,f1,f2", true},
        {"eltwise enEltOp=4 in=1@2x8x8 out=2@2x8x8 blob=i3,f1,f2,f3", false},
        {"pool in=1@2x8x8 out=3@2x4x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2\n"
         "eltwise enEltOp=0 in=3@2x4x4,3@2x4x4 out=2@2x4x4",
         true},
        {"pool in=1@2x8x8 out=3@2x4x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2\n"
         "eltwise enEltOp=0 in=3@2x4x4,1@2x8x8 out=2@2x4x4",
         false},
        {"priorbox iMinSizes=1 fOffset=0.5 iImgH=-123 iImgW=-123 fStepH=-123 fStepW=-123 "
         "in=1@2x8x8,1@2x8x8 out=2@2x256 blob=i1,f4,i0,i0",
         true},
        {"priorbox iMinSizes=1 fOffset=0.5 iImgH=-123 iImgW=-123 fStepH=-123 fStepW=-123 "
         "in=1@2x8x8,1@2x8x8 out=2@2x252 blob=i1,f4,i0,i0",
         false},
        {"flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=3@128\n"
         "reshape in=3@128 out=4@64x2\n"
         "priorbox iMinSizes=1 fOffset=0.5 iImgH=-123 iImgW=-123 fStepH=-123 fStepW=-123 "
         "in=1@2x8x8,1@2x8x8 out=5@2x256 blob=i1,f4,i0,i0\n"
         "flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=6@128\n"
         "flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=7@128\n"
         "concat in=6@128,7@128 out=8@256 iAxis=256\n"
         "detout iClassNum=2 fNmsThreshold=0.45 iNmsTopK=400 iKeepTopK=200 fConfidenceThreshold=0.1 "
         "in=8@256,4@64x2,5@2x256 out=2@1x200x6",
         true},
        {"flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=3@128\n"
         "reshape in=3@128 out=4@64x2\n"
         "priorbox iMinSizes=1 fOffset=0.5 iImgH=-123 iImgW=-123 fStepH=-123 fStepW=-123 "
         "in=1@2x8x8,1@2x8x8 out=5@2x256 blob=i1,f4,i0,i0\n"
         "flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=6@128\n"
         "flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=7@128\n"
         "concat in=6@128,7@128 out=8@256 iAxis=256\n"
         "detout iClassNum=2 fNmsThreshold=0.45 iNmsTopK=400 iKeepTopK=300 fConfidenceThreshold=0.1 "
         "in=8@256,4@64x2,5@2x256 out=2@1x200x6",
         false},
        {"flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=3@128\n"
         "reshape in=3@128 out=4@64x2\n"
         "priorbox iMinSizes=1 fOffset=0.5 iImgH=-123 iImgW=-123 fStepH=-123 fStepW=-123 "
         "in=1@2x8x8,1@2x8x8 out=5@2x256 blob=i1,f4,i0,i0\n"
         "flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=6@128\n"
         "flatten iAxis=0 iEndAxis=2 in=1@2x8x8 out=7@128\n"
         "concat in=6@128,7@128 out=8@256 iAxis=256\n"
         "detout iClassNum=3 fNmsThreshold=0.45 iNmsTopK=400 iKeepTopK=200 fConfidenceThreshold=0.1 "
         "in=8@256,4@64x2,5@2x256 out=2@1x200x6",
         false},  // confidences short of 3 classes
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.layers);
        // Accepted and refused rows go through the same compile step, so a refused row must still
        // be a well-formed description; the refusal is expected from the build alone.
        tqc::Model m = tqt::compileOk(std::string("input data 1@2x8x8\n") + k.layers +
                                      "\noutput out 2\n");
        // Reset for each row, so the null check after a refusal cannot see a network from an
        // earlier row.
        TQNNNET* net = nullptr;
        const i32 r = tqt::build(m, &net);
        if (k.ok) {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_NE(r, 0);
            EXPECT_EQ(net, nullptr);
        }
        // Keyed on the pointer and not on the expected verdict, so a network that was built
        // against expectation is released too.
        if (net) tqReleaseNet(&net);
    }
}
