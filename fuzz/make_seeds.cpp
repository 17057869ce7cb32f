// Writes the fuzz target's seed inputs, compiled from readable networks.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tq_model_compiler.h"

namespace {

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
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    int k = 0;
    for (const char* text : kNets) {
        tqc::Model m = tqc::compile(text);
        if (!m.err.empty()) {
            std::fprintf(stderr, "seed %d: %s\n", k, m.err.c_str());
            return 1;
        }
        bool two = std::string(text).find("input im2") != std::string::npos;
        for (unsigned char cfg : {0x08, 0x0A, 0x0C, 0x18, 0x1C, 0x2C}) {
            std::vector<unsigned char> in;
            in.push_back(static_cast<unsigned char>(cfg | (two ? 1 : 0)));
            unsigned n = unsigned(m.desc.size());
            for (int i = 0; i < 4; ++i) in.push_back(static_cast<unsigned char>(n >> (8 * i)));
            const unsigned char* d = reinterpret_cast<const unsigned char*>(m.desc.data());
            in.insert(in.end(), d, d + 4 * m.desc.size());
            in.insert(in.end(), m.blob.begin(), m.blob.end());
            std::string path = std::string(argv[1]) + "/seed_" + std::to_string(k) + "_" +
                               std::to_string(cfg);
            FILE* f = std::fopen(path.c_str(), "wb");
            if (!f || std::fwrite(in.data(), 1, in.size(), f) != in.size()) return 1;
            std::fclose(f);
        }
        ++k;
    }
    return 0;
}
