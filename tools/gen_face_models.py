#!/usr/bin/env python3
"""Writes the four stored face networks: each network's model description as a
C float list (src/face/models/<net>_desc.inc) and a placeholder weight blob in
the engine's blob format (src/face/models/<net>_weights.bin).

The placeholder weights make every network answer "nothing": the detector's
confidence heads favour the background class, the verifier's first class wins,
and the landmark networks give zero offsets. Trained blobs of the same layout
replace the .bin files without any code change.

Layer order and channel widths are chosen so that each network has the layer
counts, description length, blob size and pond buffer count fixed for it.

The trained blobs (tools/train/) have the same layout; this script rewrites
only the descriptions unless --placeholder-weights is given.

Run:  python3 tools/gen_face_models.py [--check] [--placeholder-weights]
"""
import os
import struct
import sys

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "face", "models")

IN_MARK, OUT_MARK = 0x88, 0x77


class T:
    """A feature-map reference: map number, dims and sizes."""

    def __init__(self, m, dims, c, h, w):
        self.m, self.dims, self.c, self.h, self.w = m, dims, c, h, w

    def chw(self):
        return self.c * self.h * self.w


class Net:
    def __init__(self, head, comment):
        self.head = head
        self.comment = comment
        self.lines = []         # (comment, floats)
        self.blob = bytearray()
        self.next_map = 1
        self.layers = 0
        self.kinds = {}
        self.inputs = []
        self.outputs = []       # (name, tensor)
        self.out_slots = []     # (line index, position, map) of every reference

    # -- helpers ------------------------------------------------------------
    def new(self, dims, c, h, w):
        t = T(self.next_map, dims, c, h, w)
        self.next_map += 1
        return t

    def ref(self, t, mark, rec, extra=0):
        self.out_slots.append((len(self.lines), len(rec), t.m))
        rec += [(t.m | (mark << 12) | extra), t.dims, t.c, t.h, t.w]

    def add(self, kind, comment, rec):
        self.lines.append((comment, rec))
        self.layers += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def i32(self, v):
        self.blob += struct.pack("<i", v)

    def f32s(self, vals):
        self.blob += struct.pack("<%df" % len(vals), *vals)

    def section(self, vals):
        self.i32(len(vals))
        self.f32s(vals)

    # -- layers -------------------------------------------------------------
    def input(self, name, c, h, w):
        t = self.new(3, c, h, w)
        rec = [0x550A]
        self.ref(t, OUT_MARK, rec, 0x800000)
        self.add("InpImg", "input %s %dx%dx%d" % (name, c, h, w), rec)
        self.inputs.append((name, t))
        return t

    def conv(self, x, cout, k, s=1, g=1, bias_vals=None):
        p = k // 2
        oh = (x.h + 2 * p - (k - 1) - 1) // s + 1
        ow = (x.w + 2 * p - (k - 1) - 1) // s + 1
        y = self.new(3, cout, oh, ow)
        term = 1 if p else 0
        rec = [0x5501, k, k, s, s, 1, 1, 1, g, p, p, p, p, 0, term, 0, 0]
        self.ref(x, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("Conv", "conv %dx%d/%d g%d %d->%d %dx%d" % (k, k, s, g, x.c, cout, oh, ow), rec)
        self.i32(0)
        self.i32((cout // g) * k * x.c * k)
        self.blob += bytes(4 * ((cout // g) * k * x.c * k))
        self.section(bias_vals if bias_vals is not None else [0.0] * cout)
        return y

    def relu(self, x):
        rec = [0x5507, 0, 1]
        self.ref(x, IN_MARK, rec)
        self.ref(x, OUT_MARK, rec)
        self.add("Relu", "relu", rec)
        self.f32s([0.0])
        return x

    def cr(self, x, cout, k, s=1, g=1):
        return self.relu(self.conv(x, cout, k, s, g))

    def eltsum(self, a, b):
        y = self.new(3, a.c, a.h, a.w)
        rec = [0x5503, 1, 2]
        self.ref(a, IN_MARK, rec)
        self.ref(b, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("Eltwise", "sum", rec)
        self.section([1.0, 1.0])
        return y

    def concat(self, xs, axis):
        if axis == 768:
            y = self.new(3, sum(x.c for x in xs), xs[0].h, xs[0].w)
        elif axis == 256:
            y = self.new(1, 1, 1, sum(x.w for x in xs))
        else:  # 513: matrices side by side
            y = self.new(2, 1, xs[0].h, sum(x.w for x in xs))
        rec = [0x550B, len(xs)]
        for x in xs:
            self.ref(x, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        rec.append(axis)
        self.add("Concat", "concat %d" % axis, rec)
        return y

    def upsample(self, x):
        y = self.new(3, x.c, x.h * 2, x.w * 2)
        rec = [0x5510, 2, x.c]
        self.ref(x, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("UpSample", "upsample x2", rec)
        self.section([1.0] * x.c)
        return y

    def permute(self, x):
        y = self.new(3, x.h, x.w, x.c)
        rec = [0x551A, 3]
        self.ref(x, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("Permute", "permute HWC", rec)
        return y

    def flatten(self, x):
        y = self.new(1, 1, 1, x.chw())
        rec = [0x5513, 0, 2]
        self.ref(x, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("Flatten", "flatten", rec)
        return y

    def priorbox(self, fmap, image, mins):
        n = fmap.h * fmap.w * len(mins) * 4
        y = self.new(2, 1, 2, n)
        rec = [0x5517, len(mins), 0, 0, 1, 0, 0.1, 0.1, 0.2, 0.2, -123, -123, -123.0, -123.0, 0.5, 2]
        self.ref(fmap, IN_MARK, rec)
        self.ref(image, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("PriorBox", "priorbox min %s" % mins, rec)
        self.section([float(v) for v in mins])
        self.section([])
        self.section([])
        return y

    def reshape(self, x, h, w):
        y = self.new(2, 1, h, w)
        rec = [0x5515]
        self.ref(x, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("Reshape", "reshape %dx%d" % (h, w), rec)
        return y

    def softmax(self, x, axis):
        rec = [0x5508]
        self.ref(x, IN_MARK, rec)
        self.ref(x, OUT_MARK, rec)
        rec.append(axis)
        self.add("Softmax", "softmax %d" % axis, rec)
        return x

    def detout(self, loc, conf, prior, rows):
        y = self.new(3, 1, rows, 6)
        rec = [0x5514, 5, 0, 0.45, 400, rows, 0.1, 3]
        self.ref(loc, IN_MARK, rec)
        self.ref(conf, IN_MARK, rec)
        self.ref(prior, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("DetectionOutput", "detection output", rec)
        return y

    def pool(self, x, k, s, method, glob=False):
        if glob:
            y = self.new(1, 1, 1, x.c)
        else:
            oh = -(-(x.h - k) // s) + 1
            ow = -(-(x.w - k) // s) + 1
            y = self.new(3, x.c, oh, ow)
        kk = 0 if glob else k
        ss = 0 if glob else s
        rec = [0x5506, ss, ss, kk, kk, 1 if glob else 0, 0, 0, 0, 0, 1, 0, method]
        self.ref(x, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("Pool", "pool %s" % ("global ave" if glob else "%dx%d/%d" % (k, k, s)), rec)
        return y

    def fc(self, x, n, bias_vals=None):
        y = self.new(1, 1, 1, n)
        rec = [0x5504, 1]
        self.ref(x, IN_MARK, rec)
        self.ref(y, OUT_MARK, rec)
        self.add("FC", "fc %d->%d" % (x.chw(), n), rec)
        self.i32(0)
        self.i32(x.chw() * n)
        self.blob += bytes(4 * x.chw() * n)
        self.section(bias_vals if bias_vals is not None else [0.0] * n)
        return y

    def bn_identity(self, x):
        rec = [0x5500]
        self.ref(x, IN_MARK, rec)
        self.ref(x, OUT_MARK, rec)
        self.add("BN", "batch norm", rec)
        self.section([1.0] * x.c)   # B, the factor
        self.section([0.0] * x.c)   # A, the offset
        return x

    def scale_identity(self, x):
        rec = [0x550C, 1]
        self.ref(x, IN_MARK, rec)
        self.ref(x, OUT_MARK, rec)
        self.add("Scale", "scale", rec)
        self.section([1.0] * x.c)
        self.section([0.0] * x.c)
        return x

    def output(self, name, t):
        self.outputs.append((name, t))

    # -- output -------------------------------------------------------------
    def desc(self):
        # The reference that last writes an output map and every later
        # reference to it carry the network-output mark.
        lines = [list(r) for _, r in self.lines]
        for _, t in self.outputs:
            last = None
            for i, (li, pos, m) in enumerate(self.out_slots):
                if m == t.m and (int(lines[li][pos]) >> 12 & 0xFF) == OUT_MARK:
                    last = i
            for li, pos, m in self.out_slots[last:]:
                if m == t.m:
                    lines[li][pos] = (int(lines[li][pos]) & ~0xF00000) | 0x700000
        names = [43690, len(self.inputs)]
        for n, t in self.inputs:
            names += name_entry(n, t.m | 0x800000)
        names.append(len(self.outputs))
        for n, t in self.outputs:
            names += name_entry(n, t.m | 0x700000)
        head = list(self.head) + [self.layers]
        return head, [(c, l) for (c, _), l in zip(self.lines, lines)], names

    def length(self):
        head, lines, names = self.desc()
        return len(head) + sum(len(l) for _, l in lines) + len(names)


def name_entry(name, ident):
    assert 0 < len(name) < 20
    e = [ident]
    for k in range(10):
        c0 = ord(name[2 * k]) if 2 * k < len(name) else 0
        c1 = ord(name[2 * k + 1]) if 2 * k + 1 < len(name) else 0
        e.append(c0 | (c1 << 8))
    return e


def fmt(v):
    if isinstance(v, float) and not v.is_integer():
        return repr(v) + "f"
    return str(int(v))


# -- the four networks --------------------------------------------------------

def detector(p=(12, 24, 32, 48, 64, 36, 28, 114)):
    w96, w48, w24, w12, w6, f, r1, h1w = p
    n = Net([170, 1, 5, 118, 0, 3], "face detector: 3x192x192 BGR -> detection_out 200x6")
    x = n.input("data", 3, 192, 192)
    x = n.cr(x, 12, 3, 2)                                   # 96

    def unit(x, mid):
        a = n.cr(x, mid, 1)
        b = n.cr(a, mid, 3, 1, mid)
        c = n.conv(b, x.c, 1)
        return n.eltsum(x, c)

    def down(x, cout):
        a = n.cr(x, x.c, 3, 2, x.c)
        return n.cr(a, cout, 1)

    x = unit(x, w96)
    x = down(x, w48)                                        # 48
    for _ in range(2):
        x = unit(x, w48)
    x = down(x, w24)                                        # 24
    for _ in range(3):
        x = unit(x, w24)
    c24 = x
    x = down(x, w12)                                        # 12
    for _ in range(3):
        x = unit(x, w12)
    c12 = x
    x = down(x, w6)                                         # 6
    x = unit(x, w6)
    c6 = x
    x = down(x, w6)                                         # 3
    x = unit(x, w6)
    c3 = x

    h4 = n.cr(n.concat([n.upsample(n.cr(c3, f, 1)), c6], 768), f, 1)
    h3 = n.cr(n.concat([n.upsample(n.cr(h4, f, 1)), c12], 768), f, 1)
    h2 = n.cr(n.concat([n.upsample(n.cr(h3, f, 1)), c24], 768), f, 1)
    h1 = n.cr(n.concat([n.upsample(n.cr(c12, r1, 1)), c24], 768), h1w, 1)

    heads = [(h1, [16, 24]), (h2, [32, 48]), (h3, [64, 96]), (h4, [128, 160]), (c3, [192])]
    locs, confs, priors = [], [], []
    for fm, mins in heads:
        k = len(mins)
        locs.append(n.flatten(n.permute(n.conv(fm, 4 * k, 3))))
        bias = [8.0 if i % 5 == 0 else 0.0 for i in range(5 * k)]
        confs.append(n.flatten(n.permute(n.conv(fm, 5 * k, 3, bias_vals=bias))))
        priors.append(n.priorbox(fm, n.inputs[0][1], mins))
    loc = n.concat(locs, 256)
    conf = n.concat(confs, 256)
    prior = n.concat(priors, 513)
    p = loc.w // 4
    conf = n.flatten(n.softmax(n.reshape(conf, p, 5), 513))
    out = n.detout(loc, conf, prior, 200)
    n.output("detection_out", out)
    return n


def verifier(p=(2, 8, 48, 12, 24, 24)):
    g0, g1, g2, gt1, gt2, gp = p
    n = Net([170, 1, 5, 118, 0, 3], "face verifier: 1x64x64 grey -> prob 2")
    x = n.input("data", 1, 64, 64)
    x = n.cr(x, 12, 3, 2)                                   # 32
    x = n.pool(x, 3, 2, 0)                                  # 16
    x = n.cr(x, 12, 1)

    def unit(x, g):
        a = n.cr(x, x.c, 3, 1, g)
        b = n.cr(a, x.c, 3, 1, g)
        return n.relu(n.eltsum(x, b))

    for c, g, gt in [(12, g0, 0), (24, g1, gt1), (48, g2, gt2)]:
        if gt:
            x = n.cr(x, c, 3, 2, gt)
            x = n.cr(x, c, 1)
        x = unit(x, g)
        x = unit(x, g)
        x = n.cr(x, c, 1)
    x = n.cr(x, 48, 1, 1, gp)
    x = n.pool(x, 0, 0, 1, glob=True)
    y = n.softmax(n.fc(x, 2, bias_vals=[8.0, 0.0]), 256)
    n.output("prob", y)
    return n


def landmarks_a(p=(16, 32, 32, 32, 26, 126, 44)):
    c1, c2, c3, c4, c5, f1, f2 = p
    n = Net([170, 1, 5, 108, 0, 3], "landmark network A: 1x64x64 grey -> fc58")
    x = n.input("data", 1, 64, 64)
    n.scale_identity(n.bn_identity(x))
    x = n.pool(n.cr(x, c1, 1), 2, 2, 0)                     # 32
    x = n.pool(n.cr(x, c2, 3), 2, 2, 0)                     # 16
    x = n.pool(n.concat([n.cr(x, c3, 3), n.cr(x, c3, 1)], 768), 2, 2, 0)   # 8
    a = n.cr(x, c4, 3)
    x = n.concat([a, n.cr(x, c4, 1)], 768)
    x = n.eltsum(n.cr(x, c4, 3), a)
    x = n.pool(x, 2, 2, 0)                                  # 4
    x = n.concat([n.cr(x, c5, 3), n.cr(x, c5, 1)], 768)
    x = n.relu(n.fc(x, f1))
    x = n.relu(n.fc(x, f2))
    n.output("fc58", n.fc(x, 58))
    return n


def landmarks_b(p=(16, 16, 16, 32, 52, 26, 24)):
    c1, c2, c3, c4, f1, f2, k1 = p
    n = Net([170, 1, 5, 108, 0, 3], "landmark network B: 1x64x64 grey -> fc452, ip2_cls_2")
    x = n.input("data", 1, 64, 64)
    n.scale_identity(n.bn_identity(x))
    x = n.cr(x, c1, 1)
    x = n.pool(n.cr(x, c2, 3, 2), 2, 2, 0)                  # 32, 16
    x = n.pool(n.concat([n.cr(x, c3, 3), n.cr(x, c3, 1)], 768), 2, 2, 0)   # 8
    a = n.cr(x, c4, 3)
    s = n.eltsum(a, n.cr(a, c4, 1))
    x = n.pool(n.concat([n.cr(s, c4, 3), s], 768), 2, 2, 0)                # 4
    f = n.relu(n.fc(x, f1))
    q = n.relu(n.fc(f, f2))
    n.output("fc452", n.fc(q, 452))
    c = n.relu(n.fc(f, k1))
    c = n.relu(n.fc(c, k1))
    n.output("ip2_cls_2", n.fc(c, 2, bias_vals=[0.0, 0.0]))
    return n


NETS = [("fd_detector", detector), ("fd_verifier", verifier),
        ("fa_landmark_a", landmarks_a), ("fa_landmark_b", landmarks_b)]


def write(name, net, weights):
    head, lines, names = net.desc()
    out = ["// Generated by tools/gen_face_models.py: " + net.comment + ".",
           "// %d layers, %d floats; weight blob %d bytes." % (net.layers, net.length(), len(net.blob)),
           "// header"]
    out.append(", ".join(fmt(v) for v in head) + ",")
    for i, (c, rec) in enumerate(lines):
        out.append("// %d: %s" % (i, c))
        out.append(", ".join(fmt(v) for v in rec) + ",")
    out.append("// names")
    out.append(", ".join(fmt(v) for v in names) + ",")
    with open(os.path.join(OUT_DIR, name + "_desc.inc"), "w") as f:
        f.write("\n".join(out) + "\n")
    if weights:
        with open(os.path.join(OUT_DIR, name + "_weights.bin"), "wb") as f:
            f.write(bytes(net.blob))


def main():
    check = "--check" in sys.argv
    for name, make in NETS:
        net = make()
        print("%-14s layers %3d  floats %4d  blob %7d  %s" %
              (name, net.layers, net.length(), len(net.blob),
               " ".join("%s %d" % kv for kv in sorted(net.kinds.items()))))
        if not check:
            write(name, net, "--placeholder-weights" in sys.argv)


if __name__ == "__main__":
    main()
