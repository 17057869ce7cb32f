// Writes the fuzz target's seed inputs, compiled from readable networks.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tq_model_compiler.h"

namespace {

// Turns hand-written network texts into corpus files in the layout that fuzz_tqnn.cpp reads: one
// configuration byte, a count, the description floats, then the weight blob. The table here and
// the list from layerKindNets are joined into one, and main compiles each text once and writes it
// under six configurations. A text's position in the joined list becomes the number in its file
// names, so inserting an entry in the middle renumbers those after it. Each entry is several
// adjacent string literals that the language joins, and only the comma after the last one ends the
// network.
const char* kNets[] = {
    "input data 1@3x8x8\n"
    "conv in=1@3x8x8 out=2@4x8x8 iKnlHgt=3 iKnlWth=3 iPadTop=1 iPadBottom=1 iPadLeft=1 "
    "iPadRight=1 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "relu in=2@4x8x8 out=2@4x8x8 iSlopeNum=1 blob=f0.1\n"
    "pool in=2@4x8x8 out=3@4x4x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2\n"
    "fc in=3@4x4x4 out=4@10 iBiasTerm=1 blob=auto\n"
    "softmax in=4@10 out=4@10 iAxis=256\n"
    "output prob 4\n",

    "input data 1@1x8x8\n"
    "conv in=1@1x8x8 out=2@4x8x8 blob=auto\n"
    "relu in=2@4x8x8 out=2@4x8x8 iSlopeNum=1 blob=f0\n"
    "conv in=2@4x8x8 out=3@4x8x8 blob=auto\n"
    "bn in=3@4x8x8 out=3@4x8x8 blob=auto\n"
    "scale in=3@4x8x8 out=3@4x8x8 iBiasTerm=1 blob=auto\n"
    "eltwise enEltOp=1 in=3@4x8x8,2@4x8x8 out=4@4x8x8 blob=auto\n"
    "output prob 4\n",

    "input data 1@2x4x4\n"
    "input im2 5@2x4x4\n"
    "concat in=1@2x4x4,5@2x4x4 out=2@4x4x4 iAxis=768\n"
    "permute iOrder=3 in=2@4x4x4 out=3@4x4x4\n"
    "flatten iAxis=0 iEndAxis=2 in=3@4x4x4 out=4@64\n"
    "reshape in=4@64 out=6@4x16\n"
    "output a 6\noutput b 2\n",

    "input data 1@2x8x8\n"
    "priorbox iMinSizes=2 fVar0=0.1 fVar1=0.1 fVar2=0.2 fVar3=0.2 iImgH=-123 iImgW=-123 "
    "fStepH=-123 fStepW=-123 fOffset=0.5 iFlip=1 in=1@2x8x8,1@2x8x8 out=2@2x512 blob=auto\n"
    "conv in=1@2x8x8 out=3@8x8x8 blob=auto\n"
    "permute iOrder=3 in=3@8x8x8 out=4@8x8x8\n"
    "flatten iAxis=0 iEndAxis=2 in=4@8x8x8 out=5@512\n"
    "reshape in=5@512 out=8@256x2\n"
    "softmax in=8@256x2 out=8@256x2 iAxis=513\n"
    "detout iClassNum=2 fNmsThreshold=0.45 iNmsTopK=400 iKeepTopK=200 "
    "fConfidenceThreshold=0.1 in=5@512,8@256x2,2@2x512 out=9@1x200x6\n"
    "output det 9\n",

    "input data 1@4x6x6\n"
    "slice in=1@4x6x6 out=2@2x6x6,3@2x6x6 iAxis=768\n"
    "upsample iFactor=2 iScaleLen=2 in=2@2x6x6 out=4@2x12x12 blob=auto\n"
    "deconv iKnlHgt=2 iKnlWth=2 iStrideHgt=2 iStrideWth=2 in=3@2x6x6 out=5@2x12x12 blob=auto\n"
    "normalize iIsChannelShared=1 fEps=0.001 in=5@2x12x12 out=6@2x12x12 blob=auto\n"
    "shuffle iGroup=2 in=6@2x12x12 out=7@2x12x12\n"
    "resize iAlignCorners=1 in=4@2x12x12 out=8@2x24x24\n"
    "sigmoid in=7@2x12x12 out=7@2x12x12\n"
    "dropout fScale=1 in=7@2x12x12 out=7@2x12x12\n"
    "lrn iLocalSize=3 fAlpha=1 fBeta=0.75 in=7@2x12x12 out=7@2x12x12\n"
    "output a 8\noutput b 7\n",

    // Large channel and kernel fields: weight counts and full sizes far
    // beyond what a network can hold.
    "input data 1@4096x1x1\n"
    "conv iWholeKnl=1 iKnlHgt=1048576 iKnlWth=1048576 in=1@4096x1x1 out=2@4096 blob=x0,i0\n"
    "output p 2\n",

    "input data 1@4096x1x1\n"
    "conv iKnlHgt=1048576 iKnlWth=1048576 iStrideHgt=2097152 iStrideWth=2097152 "
    "iPadTop=1048576 iPadBottom=1048576 iPadLeft=1048576 iPadRight=1048576 enPadTerm=1 "
    "in=1@4096x1x1 out=2@4096x1x1 blob=x0,i0\n"
    "output p 2\n",

    "input data 1@4096x1x1\n"
    "deconv iKnlHgt=1048576 iKnlWth=1048576 iStrideHgt=1048576 iStrideWth=1048576 "
    "in=1@4096x1x1 out=2@4096x1x1 blob=x0,i0\n"
    "output p 2\n",

    "input data 1@4096x2x2\n"
    "pool iKernelWth=1048576 iKernelHgt=1048576 iStrideWth=1048576 iStrideHgt=1048576 "
    "iPadTop=1048575 iPadBottom=1048575 iPadLeft=1048575 iPadRight=1048575 enPadTerm=1 "
    "in=1@4096x2x2 out=2@4096x2x2\n"
    "fc in=2@4096x2x2 out=3@4096 blob=x0,i0\n"
    "output p 3\n",

    "input data 1@16384x1x1\n"
    "upsample iFactor=16777216 iScaleLen=1 in=1@16384x1x1 out=2@16384x1x1 blob=i1,f1\n"
    "lrn iLocalSize=16777216 fAlpha=1 fBeta=1 in=2@16384x1x1 out=2@16384x1x1\n"
    "relu iSlopeNum=16384 in=2@16384x1x1 out=2@16384x1x1 blob=f0\n"
    "output p 2\n",

    // Convolutions of every specialised kernel, the 1xN / Nx1 loops, the
    // column path, groups and the whole-kernel path.
    "input data 1@3x16x16\n"
    "conv in=1@3x16x16 out=2@4x16x16 iBiasTerm=1 blob=auto\n"
    "conv in=2@4x16x16 out=3@4x8x8 iStrideHgt=2 iStrideWth=2 iBiasTerm=1 blob=auto\n"
    "conv in=3@4x8x8 out=4@5x7x7 iKnlHgt=2 iKnlWth=2 blob=auto\n"
    "conv in=4@5x7x7 out=5@5x7x7 iKnlHgt=3 iKnlWth=3 iPadTop=1 iPadBottom=1 iPadLeft=1 "
    "iPadRight=1 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "conv in=5@5x7x7 out=6@5x4x4 iKnlHgt=3 iKnlWth=3 iStrideHgt=2 iStrideWth=2 iGroup=5 "
    "iPadTop=1 iPadBottom=1 iPadLeft=1 iPadRight=1 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "output a 6\n",

    // A 1x1 convolution over planes whose pitch crowds cache sets: the tiled copy.
    "input data 1@3x16x16\n"
    "conv in=1@3x16x16 out=2@40x16x16 blob=auto\n"
    "conv in=2@40x16x16 out=3@7x16x16 iBiasTerm=1 blob=auto\n"
    "output a 3\n",

    "input data 1@2x20x20\n"
    "conv in=1@2x20x20 out=2@3x20x20 iKnlHgt=3 iKnlWth=3 iDilationHgt=2 iDilationWth=2 "
    "iPadTop=2 iPadBottom=2 iPadLeft=2 iPadRight=2 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "conv in=2@3x20x20 out=3@3x20x20 iKnlHgt=3 iKnlWth=3 iDilationHgt=4 iDilationWth=4 "
    "iPadTop=4 iPadBottom=4 iPadLeft=4 iPadRight=4 enPadTerm=1 enPadType=1 blob=auto\n"
    "conv in=3@3x20x20 out=4@2x20x20 iKnlHgt=3 iKnlWth=3 iDilationHgt=8 iDilationWth=8 "
    "iPadTop=8 iPadBottom=8 iPadLeft=8 iPadRight=8 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "conv in=4@2x20x20 out=5@3x5x5 iKnlHgt=4 iKnlWth=4 iStrideHgt=4 iStrideWth=4 blob=auto\n"
    "output a 5\n",

    "input data 1@2x15x17\n"
    "conv in=1@2x15x17 out=2@3x15x17 iKnlHgt=5 iKnlWth=5 iPadTop=2 iPadBottom=2 iPadLeft=2 "
    "iPadRight=2 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "conv in=2@3x15x17 out=3@2x8x9 iKnlHgt=5 iKnlWth=5 iStrideHgt=2 iStrideWth=2 iPadTop=2 "
    "iPadBottom=2 iPadLeft=2 iPadRight=2 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "conv in=3@2x8x9 out=4@3x8x9 iKnlHgt=7 iKnlWth=7 iPadTop=3 iPadBottom=3 iPadLeft=3 "
    "iPadRight=3 enPadTerm=1 iBiasTerm=1 blob=auto\n"
    "conv in=4@3x8x9 out=5@2x4x5 iKnlHgt=7 iKnlWth=7 iStrideHgt=2 iStrideWth=2 iPadTop=3 "
    "iPadBottom=3 iPadLeft=3 iPadRight=3 enPadTerm=1 blob=auto\n"
    "output a 5\n",

    "input data 1@2x9x11\n"
    "conv in=1@2x9x11 out=2@3x9x11 iKnlHgt=1 iKnlWth=7 iPadLeft=3 iPadRight=3 enPadTerm=1 "
    "iBiasTerm=1 blob=auto\n"
    "conv in=2@3x9x11 out=3@2x9x7 iKnlHgt=1 iKnlWth=5 blob=auto\n"
    "conv in=3@2x9x7 out=4@3x9x7 iKnlHgt=1 iKnlWth=3 iPadLeft=1 iPadRight=1 enPadTerm=1 "
    "blob=auto\n"
    "conv in=4@3x9x7 out=5@2x9x7 iKnlHgt=7 iKnlWth=1 iPadTop=3 iPadBottom=3 enPadTerm=1 "
    "iBiasTerm=1 blob=auto\n"
    "conv in=5@2x9x7 out=6@3x5x7 iKnlHgt=5 iKnlWth=1 blob=auto\n"
    "conv in=6@3x5x7 out=7@2x5x7 iKnlHgt=3 iKnlWth=1 iPadTop=1 iPadBottom=1 enPadTerm=1 "
    "blob=auto\n"
    "output a 7\n",

    "input data 1@4x12x13\n"
    "conv in=1@4x12x13 out=2@6x12x13 iKnlHgt=3 iKnlWth=3 iDilationHgt=2 iDilationWth=3 "
    "iPadTop=2 iPadBottom=2 iPadLeft=3 iPadRight=3 enPadTerm=1 iGroup=2 iBiasTerm=1 blob=auto\n"
    "conv in=2@6x12x13 out=3@3x4x5 iKnlHgt=3 iKnlWth=3 iStrideHgt=3 iStrideWth=3 iPadTop=1 "
    "iPadBottom=1 iPadLeft=1 iPadRight=1 enPadTerm=1 blob=auto\n"
    "conv in=3@3x4x5 out=4@3 iKnlHgt=4 iKnlWth=5 iWholeKnl=1 iBiasTerm=1 blob=auto\n"
    "output a 4\n",

    "input data 1@3x4x4\n"
    "roipool iRoiParam=2 fSpatialScale=0.5 in=1@3x4x4,1@3x4x4 out=2@3x2x2\n"
    "proposal iFeatStride=16 iBaseSize=16 iPreNmsTopN=10 iPostNmsTopN=5 fNmsThresh=0.7 "
    "iMinSize=16 iRatios=3 iScales=3 in=1@3x4x4,1@3x4x4,1@3x4x4 out=3@1x5x5 blob=auto\n"
    "output a 2\noutput b 3\n",

    // A proposal layer that builds: scores, deltas and the image information
    // cut from one input.
    "input data 1@13x4x4\n"
    "slice in=1@13x4x4 out=2@4x4x4,3@8x4x4,4@1x4x4 iAxis=768\n"
    "proposal iFeatStride=8 iBaseSize=8 iPreNmsTopN=20 iPostNmsTopN=6 fNmsThresh=0.5 "
    "iMinSize=2 iRatios=2 iScales=1 in=2@4x4x4,3@8x4x4,4@1x4x4 out=5@6x4 "
    "blob=i2,f0.5,f2,i1,f2\n"
    "output prob 5\n",

    // The remaining kinds in more shapes: LRN with even and odd windows in
    // both regions, deconvolutions with groups, dilation and cropped pads,
    // slices along rows and columns, every normalize mode.
    "input data 1@4x6x6\n"
    "lrn iLocalSize=4 fAlpha=1 fBeta=0.75 enNormRegion=0 in=1@4x6x6 out=1@4x6x6\n"
    "lrn iLocalSize=2 fAlpha=1 fBeta=0.75 enNormRegion=1 in=1@4x6x6 out=1@4x6x6\n"
    "lrn iLocalSize=3 fAlpha=0.5 fBeta=0.5 enNormRegion=1 in=1@4x6x6 out=1@4x6x6\n"
    "sigmoid in=1@4x6x6 out=1@4x6x6\n"
    "dropout fScale=0.8 in=1@4x6x6 out=1@4x6x6\n"
    "deconv iKnlHgt=3 iKnlWth=3 iStrideHgt=2 iStrideWth=2 iPadTop=1 iPadBottom=1 iPadLeft=1 "
    "iPadRight=1 enPadTerm=1 iGroup=2 iBiasTerm=1 in=1@4x6x6 out=2@6x11x11 blob=auto\n"
    "deconv iKnlHgt=3 iKnlWth=2 iStrideHgt=1 iStrideWth=2 iDilationHgt=2 iBiasTerm=1 "
    "in=2@6x11x11 out=3@2x15x22 blob=auto\n"
    "slice in=3@2x15x22 out=4@2x5x22,5@2x10x22 iAxis=769\n"
    "slice in=5@2x10x22 out=6@2x10x7,7@2x10x15 iAxis=770\n"
    "normalize iNormParam=0 iAcrossSpatial=1 fEps=0.001 in=6@2x10x7 out=8@2x10x7 blob=auto\n"
    "normalize iNormParam=1 iAcrossSpatial=0 fEps=0.001 in=7@2x10x15 out=9@2x10x15 blob=auto\n"
    "normalize iNormParam=1 iAcrossSpatial=1 iIsChannelShared=1 fEps=0.001 in=4@2x5x22 "
    "out=10@2x5x22 blob=auto\n"
    "shuffle iGroup=2 in=8@2x10x7 out=11@2x10x7\n"
    "roipool iRoiParam=0 fSpatialScale=0.5 in=11@2x10x7,9@2x10x15 out=12@2x3x3\n"
    "output a 12\noutput b 10\n",
};

// Networks with every kind of the engine's layers but convolution, in the
// shapes the stored networks use them and in others: slopes per channel and
// per element, every pooling kernel, the five element-wise ops, both fully
// connected input forms, every softmax, concat and permute code, and a
// detector-like head through prior boxes and the detection output.
std::vector<const char*> layerKindNets() {
    // Sizes have to agree from layer to layer, which shows best in the detection head of the third
    // network. The prior boxes number 8x8 cells times 3 plus 4x4 cells times 4, so 192 + 64 = 256.
    // At four values a box that gives 768 + 256 = 1024, the length of both the joined box input 17
    // and each row of 19. With two classes the scores come to 512, hence the 256x2 reshape before
    // the softmax. Changing a feature map or a size list means recomputing all of these.
    return {
        "input data 1@2x16x16\n"
        "relu in=1@2x16x16 out=1@2x16x16 enReluType=1 iSlopeNum=2 blob=f0.1,f0.2\n"
        "pool in=1@2x16x16 out=3@2x8x8 iKernelWth=3 iKernelHgt=3 iStrideWth=2 iStrideHgt=2 "
        "enPadType=1 enPoolMethod=0\n"
        "pool in=3@2x8x8 out=4@2x4x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2 "
        "enPoolMethod=1\n"
        "bn in=4@2x4x4 out=4@2x4x4 blob=auto\n"
        "scale in=4@2x4x4 out=4@2x4x4 iBiasTerm=1 blob=auto\n"
        "relu in=4@2x4x4 out=4@2x4x4 iSlopeNum=1 blob=f0\n"
        "eltwise enEltOp=1 in=3@2x8x8,3@2x8x8 out=5@2x8x8 blob=i2,f0.5,f0.5\n"
        "eltwise enEltOp=0 in=5@2x8x8,4@2x4x4 out=6@2x8x8\n"
        "eltwise enEltOp=2 in=6@2x8x8,5@2x8x8,3@2x8x8 out=7@2x8x8\n"
        "eltwise enEltOp=3 in=7@2x8x8 out=8@2x8x8 blob=i2,f0.5,f2\n"
        "eltwise enEltOp=4 in=8@2x8x8 out=9@2x8x8 blob=i2,f1,f-1\n"
        "eltwise enEltOp=1 in=9@2x8x8,7@2x8x8 out=10@2x8x8 blob=i0\n"
        "pool in=10@2x8x8 out=11@2 iGlobalPool=1 enPoolMethod=1\n"
        "pool in=10@2x8x8 out=12@2x1x1 iGlobalPool=1 enPoolMethod=0\n"
        "fc in=11@2 out=13@3 iBiasTerm=1 blob=auto\n"
        "relu in=13@3 out=13@3 enReluType=2 iSlopeNum=3 blob=f0.1,f0.2,f0.3\n"
        "relu in=13@3 out=13@3 enReluType=7 iSlopeNum=1 blob=f0\n"
        "softmax in=13@3 out=13@3 iAxis=256\n"
        "fc in=4@2x4x4 out=14@4 iBiasTerm=0 blob=auto\n"
        "fc in=12@2x1x1 out=15@2 iBiasTerm=1 blob=auto\n"
        "output prob 13\noutput feat 14\noutput one 15\n",

        "input data 1@3x9x7\n"
        "pool in=1@3x9x7 out=2@3x9x7 iKernelWth=3 iKernelHgt=3 iStrideWth=1 iStrideHgt=1 "
        "iPadTop=1 iPadBottom=1 iPadLeft=1 iPadRight=1 enPadTerm=1 enPadType=0 enPoolMethod=1\n"
        "pool in=2@3x9x7 out=3@3x4x3 iKernelWth=3 iKernelHgt=3 iStrideWth=2 iStrideHgt=2 "
        "enPoolMethod=1\n"
        "pool in=3@3x4x3 out=4@3x2x2 iKernelWth=2 iKernelHgt=3 iStrideWth=1 iStrideHgt=2 "
        "enPoolMethod=0\n"
        "softmax in=4@3x2x2 out=4@3x2x2 iAxis=768\n"
        "softmax in=4@3x2x2 out=4@3x2x2 iAxis=769\n"
        "softmax in=4@3x2x2 out=4@3x2x2 iAxis=770\n"
        "permute iOrder=1 in=4@3x2x2 out=5@3x2x2\n"
        "concat in=4@3x2x2,5@3x2x2 out=6@3x4x2 iAxis=769\n"
        "permute iOrder=2 in=6@3x4x2 out=7@4x3x2\n"
        "permute iOrder=4 in=7@4x3x2 out=8@2x4x3\n"
        "permute iOrder=0 in=6@3x4x2 out=9@3x4x2\n"
        "concat in=6@3x4x2,9@3x4x2 out=10@3x4x4 iAxis=770\n"
        "permute iOrder=5 in=10@3x4x4 out=11@4x4x3\n"
        "upsample iFactor=2 iScaleLen=4 in=11@4x4x3 out=12@4x8x6 blob=auto\n"
        "resize iAlignCorners=0 in=12@4x8x6 out=13@4x5x5\n"
        "resize iAlignCorners=1 in=13@4x5x5 out=14@4x3x7\n"
        "flatten iAxis=1 iEndAxis=2 in=13@4x5x5 out=15@100\n"
        "reshape in=15@100 out=16@10x10\n"
        "softmax in=16@10x10 out=16@10x10 iAxis=512\n"
        "reshape in=16@10x10 out=17@4x5x5\n"
        "flatten iAxis=0 iEndAxis=1 in=8@2x4x3 out=18@24\n"
        "reshape in=15@100 out=19@10x10\n"
        "concat in=16@10x10,19@10x10 out=20@20x10 iAxis=512\n"
        "output a 17\noutput b 14\noutput c 20\noutput d 18\n",

        "input data 1@3x16x16\n"
        "pool in=1@3x16x16 out=2@3x8x8 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2 "
        "enPoolMethod=0\n"
        "pool in=2@3x8x8 out=3@3x4x4 iKernelWth=2 iKernelHgt=2 iStrideWth=2 iStrideHgt=2 "
        "enPoolMethod=0\n"
        "upsample iFactor=2 iScaleLen=1 in=3@3x4x4 out=4@3x8x8 blob=auto\n"
        "eltwise enEltOp=1 in=2@3x8x8,4@3x8x8 out=5@3x8x8 blob=i0\n"
        "relu in=5@3x8x8 out=5@3x8x8 iSlopeNum=1 blob=f0\n"
        "pool in=5@3x8x8 out=6@3x8x8 iKernelWth=3 iKernelHgt=3 iStrideWth=1 iStrideHgt=1 "
        "iPadTop=1 iPadBottom=1 iPadLeft=1 iPadRight=1 enPadTerm=1 enPadType=1 enPoolMethod=0\n"
        "concat in=2@3x8x8,4@3x8x8,5@3x8x8,6@3x8x8 out=7@12x8x8 iAxis=768\n"
        "permute iOrder=3 in=7@12x8x8 out=8@8x8x12\n"
        "flatten iAxis=0 iEndAxis=2 in=8@8x8x12 out=9@768\n"
        "concat in=5@3x8x8,2@3x8x8 out=10@6x8x8 iAxis=768\n"
        "permute iOrder=3 in=10@6x8x8 out=11@8x8x6\n"
        "flatten iAxis=0 iEndAxis=2 in=11@8x8x6 out=12@384\n"
        "priorbox iMinSizes=3 fVar0=0.1 fVar1=0.1 fVar2=0.2 fVar3=0.2 iImgH=-123 iImgW=-123 "
        "fStepH=-123 fStepW=-123 fOffset=0.5 in=5@3x8x8,1@3x16x16 out=13@2x768 "
        "blob=i3,f2,f4,f6,i0,i0\n"
        "fc in=3@3x4x4 out=14@64 iBiasTerm=1 blob=auto\n"
        "fc in=3@3x4x4 out=15@32 iBiasTerm=1 blob=auto\n"
        "priorbox iMinSizes=1 iMaxSizes=1 iAspectRatios=1 iFlip=1 iClip=1 fVar0=0.1 fVar1=0.1 "
        "fVar2=0.2 fVar3=0.2 iImgH=16 iImgW=16 fStepH=4 fStepW=4 fOffset=0.5 "
        "in=3@3x4x4,1@3x16x16 out=16@2x256 blob=i1,f6,i1,f10,i1,f2\n"
        "fc in=3@3x4x4 out=21@256 iBiasTerm=0 blob=auto\n"
        "fc in=3@3x4x4 out=22@128 iBiasTerm=0 blob=auto\n"
        "concat in=9@768,21@256 out=17@1024 iAxis=256\n"
        "concat in=12@384,22@128 out=18@512 iAxis=256\n"
        "concat in=13@2x768,16@2x256 out=19@2x1024 iAxis=513\n"
        "reshape in=18@512 out=20@256x2\n"
        "softmax in=20@256x2 out=20@256x2 iAxis=513\n"
        "flatten iAxis=0 iEndAxis=1 in=20@256x2 out=23@512\n"
        "detout iClassNum=2 fNmsThreshold=0.45 iNmsTopK=400 iKeepTopK=200 "
        "fConfidenceThreshold=0.1 in=17@1024,23@512,19@2x1024 out=24@1x200x6\n"
        "output det 24\noutput fcl 14\noutput fcc 15\n",
    };
}

}  // namespace

// Takes one argument, a directory that has to exist already, since fopen creates files but not the
// folders above them. The exit code tells the outcomes apart: 2 for a wrong command line, 1 when a
// network does not compile or a file cannot be written, 0 at the end. A failure stops the run at
// once, and files from earlier networks and configurations stay on disk.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    // Numbers networks, not files. It appears both in the file names and in the compile error, so
    // a message about seed 20 means the second text in layerKindNets, because kNets fills 0 to 18.
    int k = 0;
    std::vector<const char*> nets(std::begin(kNets), std::end(kNets));
    // Appending after kNets keeps the numbers of the first table unchanged when this list grows.
    // Only pointers are copied, and they stay valid after the returned vector is gone because they
    // point to string literals, which live as long as the program.
    for (const char* text : layerKindNets()) nets.push_back(text);
    for (const char* text : nets) {
        // Compiled once per network and outside the configuration loop, as the description and the
        // blob do not depend on the configuration byte.
        tqc::Model m = tqc::compile(text);
        // A non-empty error text marks a failed compile. It ends the run instead of skipping the
        // network, so a typing slip in a table shows up at once and the corpus does not quietly
        // lose a case.
        if (!m.err.empty()) {
            std::fprintf(stderr, "seed %d: %s\n", k, m.err.c_str());
            return 1;
        }
        // The target learns the number of inputs only from bit 0 of the configuration byte, and it
        // names its second input "im2". The search therefore depends on that exact spelling, with
        // a single space. A network whose second input had another name would be written as having
        // one input. Among the present texts only number 2 matches.
        bool two = std::string(text).find("input im2") != std::string::npos;
        // Each value has bit 3 set, which asks the target to run the network as well as build it.
        // Bits 1 and 2 pick the pixel format by index: 0x08 gives index 0 (float samples), 0x0A
        // index 1 (bytes, one channel) and 0x0C index 2 (bytes, three channels). 0x18 and 0x1C
        // repeat indices 0 and 2 with bit 4, forcing one channel, and 0x2C is index 2 with bit 5,
        // an image one row and column larger. Bit 0 has to stay clear here because it is filled in
        // below.
        for (unsigned char cfg : {0x08, 0x0A, 0x0C, 0x18, 0x1C, 0x2C}) {
            // Starts empty for each configuration, so the six files of one network differ in their
            // first byte alone.
            std::vector<unsigned char> in;
            // Adds the input count to the configuration: for network 2, 0x08 becomes 0x09 and 0x2C
            // becomes 0x2D.
            in.push_back(static_cast<unsigned char>(cfg | (two ? 1 : 0)));
            // Counts floats, not bytes. The target uses it to find where the blob begins, so a
            // count that is too large would make it read weights as description values.
            unsigned n = unsigned(m.desc.size());
            // Lowest byte first: a count of 300, which is 0x12C, is stored as 2C 01 00 00. The
            // target copies these four bytes straight into an integer, so the two agree on a
            // little-endian machine. Together with the configuration byte they form a five-byte
            // header.
            for (int i = 0; i < 4; ++i) in.push_back(static_cast<unsigned char>(n >> (8 * i)));
            const unsigned char* d = reinterpret_cast<const unsigned char*>(m.desc.data());
            // The pointer steps in bytes, so the element count is multiplied by four to reach the
            // end of the floats. They start at offset 5, which is not aligned for a float; the
            // target copies them out before using them.
            in.insert(in.end(), d, d + 4 * m.desc.size());
            // The blob has to come last because its length is not stored: the target takes
            // whatever remains. With 300 floats and a 40-byte blob the file holds 5 + 1200 + 40 =
            // 1245 bytes, and 1245 - 5 - 1200 gives back 40.
            in.insert(in.end(), m.blob.begin(), m.blob.end());
            // The name carries the listed configuration in decimal, before the input bit is added,
            // so seed_2_8 begins with byte 0x09. Network number and configuration together make
            // each name unique, and a second run into the same directory replaces the files.
            std::string path = std::string(argv[1]) + "/seed_" + std::to_string(k) + "_" +
                               std::to_string(cfg);
            FILE* f = std::fopen(path.c_str(), "wb");
            // With an element size of 1, fwrite returns the number of bytes written, so a short
            // write is noticed as well as a failed open. The null test has to come first, since
            // fwrite needs an open stream.
            if (!f || std::fwrite(in.data(), 1, in.size(), f) != in.size()) return 1;
            std::fclose(f);
        }
        // Advances only after all six configurations, so they share one number.
        ++k;
    }
    // Reached after 22 networks in six configurations each, 132 files in all.
    return 0;
}
