// A small model compiler for tests: a readable list of layers becomes the
// engine's description floats and weight blob.
//
//   header 170 1 5 118 0 3        framework, four head values, platform (optional)
//   input data 1@1x8x8            an input layer: name, output reference
//   conv in=1@1x8x8 out=2@4x8x8 iKnlHgt=1 blob=auto
//   relu in=2@4x8x8 out=2@4x8x8 iSlopeNum=1 blob=f0.5
//   output prob 2                 a names-section output: name, map number
//   raw 1,2,3                     floats put in the description as they are
//   layercount 5                  overrides the header's layer count
//
// A reference is map@CxHxW (an image), map@HxW (a matrix) or map@W (a vector).
// Maps named by "output" carry the output mark on every reference, the input
// layer's output the input mark. Fields are named as in the layer records;
// fields not given are 0 (kernels, strides, dilations and groups 1). blob= is
// "auto" (sections of the right size from the shapes) or a list of words:
// i<int>, f<float>, x<hex>. Values the format cannot carry are refused.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tqc {

// Turns a line-based text into the two arrays of a Model. Compiler::run hands each line to
// parseLine, which checks it against the kinds() table and appends one layer record to the
// description body and its weights to the blob, both in text order. Output marks are patched into
// the stored references only after the last line, because an output line may stand anywhere. The
// header and the name section are then put around the body. The first bad line stops the work and
// sets err; desc is then empty, but blob may hold bytes from earlier lines, so callers check err
// first.
struct Model {
    std::vector<float> desc;
    std::vector<uint8_t> blob;
    std::string err;  // empty on success
};

// Sizes are filled from the right and missing ones stay 1, so chw() is the element count for
// images, matrices and vectors alike.
struct Ref {
    int map = 0, dims = 3, c = 1, h = 1, w = 1;
    long chw() const { return long(c) * h * w; }
};

// Describes how one layer kind is laid out: code, pre fields, input references, output references,
// post fields. The order of names in pre and post is the order of floats in the record, so
// reordering them changes the format. Names in floats may hold fractions; the others must be whole
// numbers.
struct KindDef {
    const char* name;
    int code;
    std::vector<std::string> pre;  // field names before the references
    int inMode;                    // 0 none, 1 one, 2 counted
    int outMode;                   // 1 one, 2 counted
    std::vector<std::string> post;
    std::vector<std::string> floats;
};

// The table is built once and lives until the program ends, so parseLine can keep a pointer to a
// row.
inline const std::vector<KindDef>& kinds() {
    static const std::vector<KindDef> k = {
        {"bn", 0x5500, {}, 1, 1, {}, {}},
        {"conv",
         0x5501,
         {"iKnlHgt", "iKnlWth", "iStrideHgt", "iStrideWth", "iDilationHgt", "iDilationWth",
          "iBiasTerm", "iGroup", "iPadTop", "iPadBottom", "iPadLeft", "iPadRight", "enPadType",
          "enPadTerm", "fPadValue", "iWholeKnl"},
         1,
         1,
         {},
         {"fPadValue"}},
        {"dropout", 0x5502, {"fScale"}, 1, 1, {}, {"fScale"}},
        {"eltwise", 0x5503, {"enEltOp"}, 2, 1, {}, {}},
        {"fc", 0x5504, {"iBiasTerm"}, 1, 1, {}, {}},
        {"lrn",
         0x5505,
         {"iLocalSize", "fAlpha", "fBeta", "enNormRegion"},
         1,
         1,
         {},
         {"fAlpha", "fBeta"}},
        {"pool",
         0x5506,
         {"iStrideWth", "iStrideHgt", "iKernelWth", "iKernelHgt", "iGlobalPool", "iPadTop",
          "iPadBottom", "iPadLeft", "iPadRight", "enPadType", "enPadTerm", "enPoolMethod"},
         1,
         1,
         {},
         {}},
        {"relu", 0x5507, {"enReluType", "iSlopeNum"}, 1, 1, {}, {}},
        {"softmax", 0x5508, {}, 1, 1, {"iAxis"}, {}},
        {"deconv",
         0x5509,
         {"iKnlHgt", "iKnlWth", "iStrideHgt", "iStrideWth", "iDilationHgt", "iDilationWth",
          "iBiasTerm", "iGroup", "iPadTop", "iPadBottom", "iPadLeft", "iPadRight", "enPadTerm"},
         1,
         1,
         {},
         {}},
        {"input", 0x550A, {}, 0, 1, {}, {}},
        {"concat", 0x550B, {}, 2, 1, {"iAxis"}, {}},
        {"scale", 0x550C, {"iBiasTerm"}, 1, 1, {}, {}},
        {"roipool", 0x550D, {"iRoiParam", "fSpatialScale"}, 2, 1, {}, {"fSpatialScale"}},
        {"sigmoid", 0x550E, {}, 1, 1, {}, {}},
        {"upsample", 0x5510, {"iFactor", "iScaleLen"}, 1, 1, {}, {}},
        {"slice", 0x5511, {}, 1, 2, {"iAxis"}, {}},
        {"normalize",
         0x5512,
         {"iNormParam", "iAcrossSpatial", "iIsChannelShared", "fEps"},
         1,
         1,
         {},
         {"fEps"}},
        {"flatten", 0x5513, {"iAxis", "iEndAxis"}, 1, 1, {}, {}},
        {"detout",
         0x5514,
         {"iClassNum", "iBackgroundId", "fNmsThreshold", "iNmsTopK", "iKeepTopK",
          "fConfidenceThreshold"},
         2,
         1,
         {},
         {"fNmsThreshold", "fConfidenceThreshold"}},
        {"reshape", 0x5515, {}, 1, 1, {}, {}},
        {"priorbox",
         0x5517,
         {"iMinSizes", "iMaxSizes", "iAspectRatios", "iFlip", "iClip", "fVar0", "fVar1", "fVar2",
          "fVar3", "iImgH", "iImgW", "fStepH", "fStepW", "fOffset"},
         2,
         1,
         {},
         {"fVar0", "fVar1", "fVar2", "fVar3", "fStepH", "fStepW", "fOffset"}},
        {"shuffle", 0x5518, {"iGroup"}, 1, 1, {}, {}},
        {"permute", 0x551A, {"iOrder"}, 1, 1, {}, {}},
        {"resize", 0x551B, {"iAlignCorners"}, 1, 1, {}, {}},
        {"proposal",
         0x551C,
         {"iFeatStride", "iBaseSize", "iPreNmsTopN", "iPostNmsTopN", "fNmsThresh", "iMinSize",
          "iRatios", "iScales"},
         2,
         1,
         {},
         {"fNmsThresh"}},
    };
    return k;
}

// Repeats every 17 values within -1 to 1, in steps of 1/8 that a float holds exactly: i = 0, 1, 2
// give -1, -0.625, -0.25.
inline float autoValue(long i) { return float((i * 37) % 17 - 8) / 8.0f; }

// Serves one text only: body, blob, names and counts pile up in the members and are not reset by
// run.
class Compiler {
public:
    Model run(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        int lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.resize(hash);
            if (!parseLine(line)) {
                m_.err = "line " + std::to_string(lineNo) + ": " + m_.err;
                return m_;
            }
        }
        // Outputs are known only at the end: the last reference that produces
        // each output map and every later reference to it carry the mark.
        for (auto& om : outMaps_) {
            // Finds the last reference with the producer mark 0x77 in bits 12 to 19. If conv
            // writes map 2 and relu then rewrites it in place, this is relu's output; conv's
            // output and relu's input stay unmarked.
            long from = -1;
            for (size_t i = 0; i < idSlots_.size(); ++i)
                if (idSlots_[i].second == om.first &&
                    (uint32_t(body_[idSlots_[i].first]) >> 12 & 0xFF) == 0x77)
                    from = long(i);
            // A map that no layer produces starts the loop at its end, so nothing is marked.
            for (size_t i = from < 0 ? idSlots_.size() : size_t(from); i < idSlots_.size(); ++i) {
                if (idSlots_[i].second != om.first) continue;
                uint32_t id = uint32_t(body_[idSlots_[i].first]);
                // Bits 20 to 23 are cleared first, so the output mark replaces an input mark:
                // 0x877001 becomes 0x777001.
                body_[idSlots_[i].first] = float((id & ~0xF00000u) | 0x700000u);
            }
        }
        // The layer count is the seventh float. A layercount line wins even when it says 0; a
        // negative value falls back to the number of records parsed.
        std::vector<float> d = {float(head_[0]),
                                float(head_[1]),
                                float(head_[2]),
                                float(head_[3]),
                                float(head_[4]),
                                float(head_[5]),
                                float(layerCount_ >= 0 ? layerCount_ : layers_)};
        d.insert(d.end(), body_.begin(), body_.end());
        if (!noNames_) {
            // The name section is this marker, then a count and entries for inputs, then the same
            // for outputs. Its ids carry only the top mark: input map 1 is 0x800001 and output map
            // 2 is 0x700002.
            d.push_back(43690.0f);
            d.push_back(float(inNames_.size()));
            for (auto& e : inNames_) pushName(d, e.first, e.second | 0x800000);
            d.push_back(float(outNames_.size()));
            for (auto& e : outNames_) pushName(d, e.first, e.second | 0x700000);
        }
        m_.desc = d;
        return m_;
    }

private:
    Model m_;
    int head_[6] = {170, 1, 5, 118, 0, 3};
    int layers_ = 0, layerCount_ = -1;
    bool noNames_ = false;
    std::vector<float> body_;
    // Where each reference id sits in body_, with its map number, in text order. These are indices
    // because body_ moves in memory as it grows. Ids written by a raw line are not recorded and so
    // never get an output mark.
    std::vector<std::pair<size_t, int>> idSlots_;
    std::vector<std::pair<std::string, int>> inNames_, outNames_;
    // Keyed by map, so a map listed under two names is patched once while both names reach
    // outNames_.
    std::map<int, bool> outMaps_;

    // Returns false so that callers can report and leave in one statement. It replaces any earlier
    // message.
    bool fail(const std::string& e) {
        m_.err = e;
        return false;
    }

    // An integer field must be stored exactly by a float.
    bool intFloat(long v, float* f) {
        // Up to 2^24 = 16777216 every integer has its own float; 16777217 would silently round to
        // its neighbour.
        if (v > (1L << 24) || v < -(1L << 24))
            return fail("integer not exact as float: " + std::to_string(v));
        *f = float(v);
        return true;
    }

    // Base 0 accepts decimal, 0x hex and octal with a leading 0, so "010" is 8. The whole string
    // must be used up.
    bool parseInt(const std::string& s, long* v) {
        if (s.empty()) return false;
        char* end = nullptr;
        *v = std::strtol(s.c_str(), &end, 0);
        return *end == '\0';
    }

    bool parseRef(const std::string& s, Ref* r) {
        size_t at = s.find('@');
        long map;
        if (at == std::string::npos || !parseInt(s.substr(0, at), &map))
            return fail("bad reference " + s);
        // The number has the low 12 bits of the id to itself; 4096 would run into the mark that
        // starts at bit 12.
        if (map < 0 || map > 0xFFF) return fail("map number out of range " + s);
        std::vector<long> dim;
        std::stringstream ss(s.substr(at + 1));
        std::string part;
        // Since 'x' separates sizes they cannot be written in hex: "0x10" reads as the two sizes 0
        // and 10. Zero and negative sizes pass.
        while (std::getline(ss, part, 'x')) {
            long v;
            if (!parseInt(part, &v)) return fail("bad reference " + s);
            dim.push_back(v);
        }
        if (dim.empty() || dim.size() > 3) return fail("bad reference " + s);
        r->map = int(map);
        r->dims = int(dim.size());
        // "4x8x9" gives c = 4, h = 8, w = 9; "8x9" leaves c at 1; "10" sets only w.
        r->c = dim.size() == 3 ? int(dim[0]) : 1;
        r->h = dim.size() >= 2 ? int(dim[dim.size() - 2]) : 1;
        r->w = int(dim.back());
        for (long v : dim)
            if (v > (1L << 24) || v < -(1L << 24)) return fail("size not exact as float " + s);
        return true;
    }

    // Stores a reference as five floats: id, dims, c, h, w. The mark is 0x77 for an output and
    // 0x88 for an input, so map 2 becomes 0x77002 or 0x88002. The largest id stays below 2^24 and
    // is exact as a float.
    void pushRef(const Ref& r, uint32_t mark) {
        uint32_t id = uint32_t(r.map) | (mark << 12);
        if (mark == 0x77 && isInputLayer_) id |= 0x800000;
        // Must come before the id is pushed, because the current size of body_ is the index the id
        // will get.
        idSlots_.push_back({body_.size(), r.map});
        body_.push_back(float(id));
        body_.push_back(float(r.dims));
        body_.push_back(float(r.c));
        body_.push_back(float(r.h));
        body_.push_back(float(r.w));
    }
    bool isInputLayer_ = false;

    // Each entry takes 11 floats: the id and ten pairs of characters, the first of a pair in the
    // low byte, zero padded. "data" gives 0x6164 = 24932 and 0x6174 = 24948, then eight zeros.
    void pushName(std::vector<float>& d, const std::string& name, int id) {
        d.push_back(float(id));
        for (int k = 0; k < 10; ++k) {
            // The cast to uint8_t keeps characters above 127 from turning negative where char is
            // signed.
            int c0 = 2 * k < int(name.size()) ? uint8_t(name[2 * k]) : 0;
            int c1 = 2 * k + 1 < int(name.size()) ? uint8_t(name[2 * k + 1]) : 0;
            d.push_back(float(c0 | (c1 << 8)));
        }
    }

    bool nameOk(const std::string& n) {
        // Twenty characters are what the ten pairs written by pushName can hold.
        if (n.empty() || n.size() > 20) return fail("name must have 1 to 20 characters: " + n);
        for (char c : n)
            if (c == ' ' || c == '\0') return fail("name holds a character the format drops");
        return true;
    }

    void blobI32(uint32_t v) {
        // The low byte goes first whatever the host's byte order: 1.0f, bits 0x3F800000, is stored
        // as 00 00 80 3F.
        for (int i = 0; i < 4; ++i) m_.blob.push_back(uint8_t(v >> (8 * i)));
    }
    void blobF32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        blobI32(v);
    }
    void blobSection(long n, bool counted) {
        // A counted section of length 0 still writes its count, so a reader can step over it.
        if (counted) blobI32(uint32_t(n));
        for (long i = 0; i < n; ++i) blobF32(autoValue(i));
    }

    bool parseBlobWords(const std::string& list) {
        std::stringstream ss(list);
        std::string w;
        while (std::getline(ss, w, ',')) {
            if (w.size() < 2) return fail("bad blob word " + w);
            char t = w[0];
            std::string v = w.substr(1);
            if (t == 'i') {
                long x;
                if (!parseInt(v, &x)) return fail("bad blob word " + w);
                blobI32(uint32_t(int32_t(x)));
            } else if (t == 'x') {
                // Takes a raw bit pattern, which lets a text state an exact float such as the NaN
                // x7FC00000.
                blobI32(uint32_t(std::strtoul(v.c_str(), nullptr, 16)));
            } else if (t == 'f') {
                blobF32(std::strtof(v.c_str(), nullptr));
            } else {
                return fail("bad blob word " + w);
            }
        }
        return true;
    }

    // Sections of the right size for the layer, from its fields and shapes.
    bool autoBlob(const KindDef& k, std::map<std::string, double>& f, const std::vector<Ref>& in,
                  const std::vector<Ref>& out) {
        // Looking up a field that was not given inserts 0, which is why f is not const. Kernel
        // sizes, strides and groups have already been set to 1 by parseLine.
        auto I = [&](const char* n) { return long(f[n]); };
        // An input layer has no input references, so its output stands in to keep i0 valid.
        const Ref& i0 = in.empty() ? out[0] : in[0];
        const Ref& o0 = out[0];
        std::string n = k.name;
        if (n == "bn") {
            long L = i0.dims == 1 ? i0.w : i0.c;
            blobSection(L, true);
            blobSection(L, true);
        } else if (n == "conv") {
            long rows, cols;
            // Both forms split the same total differently. With 8 channels in, 16 out, 2 groups
            // and a 3x3 kernel, the first gives 8 x 72 and the second 16 x 36, each 576 weights.
            if (I("iWholeKnl") != 1) {
                rows = o0.c / I("iGroup");
                cols = I("iKnlHgt") * i0.c * I("iKnlWth");
            } else {
                rows = o0.dims == 1 ? o0.w : o0.c;
                cols = I("iKnlHgt") * i0.c * I("iKnlWth") / I("iGroup");
            }
            blobI32(0);
            blobSection(rows * cols, true);
            if (I("iBiasTerm") == 1)
                blobSection(I("iWholeKnl") == 1 && o0.dims == 1 ? o0.w : o0.c, true);
        } else if (n == "fc") {
            blobI32(0);
            // Every output value has a weight for every input value: a 4x2x2 input and 10 outputs
            // need 160 weights and 10 biases.
            blobSection(o0.chw() * i0.chw(), true);
            if (I("iBiasTerm") == 1) blobSection(o0.chw(), true);
        } else if (n == "deconv") {
            blobI32(0);
            // The group division comes before the multiplication by o0.c: 8 channels in and out, 8
            // groups and a 4x4 kernel give 8 x 16 = 128.
            blobSection(o0.c * (I("iKnlWth") * i0.c * I("iKnlHgt") / I("iGroup")), true);
            if (I("iBiasTerm") == 1) blobSection(o0.c, true);
        } else if (n == "eltwise") {
            long op = I("enEltOp");
            if (op == 1 || op == 3 || op == 4) blobSection(long(in.size()), true);
        } else if (n == "relu") {
            // Written without a count, since the record already carries it in iSlopeNum.
            blobSection(I("iSlopeNum"), false);
        } else if (n == "scale") {
            blobSection(i0.dims == 1 ? i0.w : i0.c, true);
            if (I("iBiasTerm") == 1) blobSection(o0.dims == 1 ? o0.w : o0.c, true);
        } else if (n == "normalize") {
            blobSection(I("iIsChannelShared") == 1 ? 1 : o0.c, true);
        } else if (n == "upsample") {
            blobSection(I("iScaleLen"), true);
        } else if (n == "priorbox") {
            // All three sections are written even when empty, so each keeps its place: 2 min sizes
            // alone take 12 bytes, followed by two 4-byte zero counts.
            blobSection(I("iMinSizes"), true);
            blobSection(I("iMaxSizes"), true);
            blobSection(I("iAspectRatios"), true);
        } else if (n == "proposal") {
            blobSection(I("iRatios"), true);
            blobSection(I("iScales"), true);
        }
        return true;
    }

    bool parseLine(const std::string& line) {
        std::istringstream ls(line);
        std::vector<std::string> tok;
        std::string t;
        while (ls >> t) tok.push_back(t);
        if (tok.empty()) return true;
        const std::string& op = tok[0];
        if (op == "header") {
            if (tok.size() != 7) return fail("header takes six values");
            for (int i = 0; i < 6; ++i) {
                long v;
                if (!parseInt(tok[1 + i], &v)) return fail("bad header value");
                float f;
                if (!intFloat(v, &f)) return false;
                head_[i] = int(v);
            }
            return true;
        }
        if (op == "layercount") {
            long v;
            if (tok.size() != 2 || !parseInt(tok[1], &v)) return fail("bad layercount");
            layerCount_ = int(v);
            return true;
        }
        if (op == "nonames") {
            // Leaves out the whole name section, marker included; output maps are still marked in
            // the body.
            noNames_ = true;
            return true;
        }
        if (op == "raw") {
            std::stringstream ss(tok.size() > 1 ? tok[1] : "");
            // Goes in at the current place between records and is not counted as a layer, so a
            // hand-written record also needs a layercount line.
            std::string w;
            while (std::getline(ss, w, ',')) body_.push_back(std::strtof(w.c_str(), nullptr));
            return true;
        }
        // Adds words to the blob without touching the description.
        if (op == "rawblob") return tok.size() == 2 ? parseBlobWords(tok[1]) : fail("bad rawblob");
        if (op == "output") {
            long map;
            // nameOk and parseInt fail differently: only the first leaves a message, which is kept
            // in preference to the general one below.
            if (tok.size() != 3 || !nameOk(tok[1]) || !parseInt(tok[2], &map) || map < 0 ||
                map > 0xFFF)
                return m_.err.empty() ? fail("output takes a name and a map number") : false;
            outNames_.push_back({tok[1], int(map)});
            outMaps_[int(map)] = true;
            return true;
        }
        const KindDef* k = nullptr;
        for (const KindDef& d : kinds())
            if (op == d.name) k = &d;
        if (!k) return fail("unknown kind " + op);

        // Doubles let whole and fractional fields share one map. The defaults are set for every
        // kind, but pushField reads only the names its kind lists.
        std::map<std::string, double> f;
        for (const char* one : {"iKnlHgt", "iKnlWth", "iStrideHgt", "iStrideWth", "iDilationHgt",
                                "iDilationWth", "iGroup", "iKernelWth", "iKernelHgt"})
            f[one] = 1;
        std::vector<Ref> in, out;
        std::string blob;
        size_t first = 1;
        if (op == "input") {
            if (tok.size() < 3 || !nameOk(tok[1]))
                return m_.err.empty() ? fail("input takes a name and a reference") : false;
            Ref r;
            if (!parseRef(tok[2], &r)) return false;
            inNames_.push_back({tok[1], r.map});
            out.push_back(r);
            // The name and reference are positional; key=value words follow. An added out= would
            // make a second output and be refused by the count check.
            first = 3;
        }
        for (size_t i = first; i < tok.size(); ++i) {
            size_t eq = tok[i].find('=');
            if (eq == std::string::npos) return fail("expected key=value: " + tok[i]);
            std::string key = tok[i].substr(0, eq), val = tok[i].substr(eq + 1);
            if (key == "in" || key == "out") {
                std::stringstream ss(val);
                std::string r1;
                // References are appended, so their order in the text is their order in the
                // record, and a repeated in= extends the list.
                while (std::getline(ss, r1, ',')) {
                    Ref r;
                    if (!parseRef(r1, &r)) return false;
                    (key == "in" ? in : out).push_back(r);
                }
            } else if (key == "blob") {
                blob = val;
            } else {
                bool known = false;
                for (auto& n : k->pre) known |= n == key;
                for (auto& n : k->post) known |= n == key;
                if (!known) return fail("unknown field " + key + " of " + op);
                f[key] = std::strtod(val.c_str(), nullptr);
            }
        }
        // Both counts are checked before the first float is pushed, so a wrong number of
        // references leaves no partial record in body_.
        if ((k->inMode == 1 && in.size() != 1) || (k->inMode == 2 && in.empty()) ||
            (k->inMode == 0 && !in.empty()))
            return fail("wrong input references for " + op);
        if ((k->outMode == 1 && out.size() != 1) || out.empty())
            return fail("wrong output references for " + op);

        body_.push_back(float(k->code));
        auto pushField = [&](const std::string& n) {
            // Fields that were neither given nor defaulted are stored as 0, so a record has its
            // full length whatever the line leaves out.
            double v = f.count(n) ? f[n] : 0.0;
            bool isFloat = false;
            for (auto& x : k->floats) isFloat |= x == n;
            if (isFloat) {
                body_.push_back(float(v));
                return true;
            }
            if (v != std::floor(v)) return fail("integer field " + n + " holds a fraction");
            float fv;
            if (!intFloat(long(v), &fv)) return false;
            body_.push_back(fv);
            return true;
        };
        for (auto& n : k->pre)
            if (!pushField(n)) return false;
        isInputLayer_ = op == "input";
        // Only counted kinds store a number here. A concat of two maps is code, 2, two references
        // of five floats, the output's five and iAxis: 18 floats.
        if (k->inMode == 2) body_.push_back(float(in.size()));
        for (auto& r : in) pushRef(r, 0x88);
        if (k->outMode == 2) body_.push_back(float(out.size()));
        for (auto& r : out) pushRef(r, 0x77);
        // Reset at once so that the next layer's outputs do not get the input mark.
        isInputLayer_ = false;
        for (auto& n : k->post)
            if (!pushField(n)) return false;
        ++layers_;
        // Runs after the record is complete, because the section sizes depend on the final fields
        // and shapes. Without blob= the layer adds no bytes.
        if (blob == "auto") return autoBlob(*k, f, in, out);
        if (!blob.empty()) return parseBlobWords(blob);
        return true;
    }
};

// A new Compiler for each text keeps one description's state out of the next.
inline Model compile(const std::string& text) { return Compiler().run(text); }

}  // namespace tqc
