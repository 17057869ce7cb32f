"""The four stored networks as PyTorch modules, built from the same graph
builders that write their model descriptions (tools/gen_face_models.py), and
the blob writer and reader for their trained values.

Every layer call of a builder is recorded as an operation on feature maps;
`TqNet` runs the operations in order, so in-place layers (ReLU, softmax,
batch norm, scale) act exactly as in the engine. Weights are OIHW for
convolutions and (out, in) over C x H x W for fully connected layers.
"""
import os
import struct
import sys

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gen_face_models as gfm  # noqa: E402


class Op:
    def __init__(self, kind, ins, out, **kw):
        self.kind, self.ins, self.out = kind, ins, out
        self.__dict__.update(kw)


class RecNet(gfm.Net):
    """The generator's network builder, keeping a list of operations."""

    def __init__(self, head, comment):
        super().__init__(head, comment)
        self.ops = []

    def _op(self, kind, ins, out, **kw):
        self.ops.append(Op(kind, ins, out, **kw))
        return out

    def input(self, name, c, h, w):
        return self._op("input", [], super().input(name, c, h, w), name=name)

    def conv(self, x, cout, k, s=1, g=1, bias_vals=None):
        y = super().conv(x, cout, k, s, g, bias_vals)
        return self._op("conv", [x], y, cin=x.c, cout=cout, k=k, s=s, g=g,
                        bias=list(bias_vals) if bias_vals is not None else None)

    def relu(self, x):
        return self._op("relu", [x], super().relu(x))

    def eltsum(self, a, b):
        return self._op("sum", [a, b], super().eltsum(a, b))

    def concat(self, xs, axis):
        return self._op("concat", list(xs), super().concat(xs, axis), axis=axis)

    def upsample(self, x):
        return self._op("upsample", [x], super().upsample(x), c=x.c)

    def permute(self, x):
        return self._op("permute", [x], super().permute(x))

    def flatten(self, x):
        return self._op("flatten", [x], super().flatten(x))

    def priorbox(self, fmap, image, mins):
        return self._op("priorbox", [fmap, image], super().priorbox(fmap, image, mins),
                        mins=list(mins))

    def reshape(self, x, h, w):
        return self._op("reshape", [x], super().reshape(x, h, w), h=h, w=w)

    def softmax(self, x, axis):
        return self._op("softmax", [x], super().softmax(x, axis), axis=axis)

    def detout(self, loc, conf, prior, rows):
        return self._op("detout", [loc, conf, prior], super().detout(loc, conf, prior, rows))

    def pool(self, x, k, s, method, glob=False):
        return self._op("pool", [x], super().pool(x, k, s, method, glob), k=k, s=s,
                        method=method, glob=glob)

    def fc(self, x, n, bias_vals=None):
        y = super().fc(x, n, bias_vals)
        return self._op("fc", [x], y, nin=x.chw(), nout=n,
                        bias=list(bias_vals) if bias_vals is not None else None)

    def bn_identity(self, x):
        return self._op("bn", [x], super().bn_identity(x), c=x.c)

    def scale_identity(self, x):
        return self._op("scale", [x], super().scale_identity(x), c=x.c)


BUILDERS = {
    "fd_detector": gfm.detector,
    "fd_verifier": gfm.verifier,
    "fa_landmark_a": gfm.landmarks_a,
    "fa_landmark_b": gfm.landmarks_b,
}


def build(name, extra_outputs=()):
    """Records the named network; `extra_outputs` adds named outputs to
    maps picked by a function of the recorded net (for tests)."""
    saved = gfm.Net
    gfm.Net = RecNet
    try:
        net = BUILDERS[name]()
    finally:
        gfm.Net = saved
    for oname, pick in extra_outputs:
        net.output(oname, pick(net))
    return net


def prior_boxes(fh, fw, ih, iw, mins):
    """Square priors, one per minimum size and position, as (x1, y1, x2, y2)
    fractions of the image: centres at (j + 0.5) / fw, (i + 0.5) / fh."""
    out = []
    for i in range(fh):
        for j in range(fw):
            cx = (j + 0.5) * iw / fw
            cy = (i + 0.5) * ih / fh
            for m in mins:
                out.append([(cx - m / 2) / iw, (cy - m / 2) / ih,
                            (cx + m / 2) / iw, (cy + m / 2) / ih])
    return torch.tensor(out, dtype=torch.float32)


class TqNet(nn.Module):
    """Runs a recorded network. forward(x) returns a dict of map number to
    tensor (batched); named outputs through `outputs`."""

    def __init__(self, rec):
        super().__init__()
        self.rec = rec
        self.ops = rec.ops
        self.layers = nn.ModuleList()
        self.slot = {}
        for i, op in enumerate(self.ops):
            mod = None
            if op.kind == "conv":
                mod = nn.Conv2d(op.cin, op.cout, op.k, op.s, op.k // 2, groups=op.g, bias=True)
            elif op.kind == "fc":
                mod = nn.Linear(op.nin, op.nout)
            if mod is not None:
                self.slot[i] = len(self.layers)
                self.layers.append(mod)
        # Fixed per-channel values that the engine reads from the blob.
        self.fixed = {}
        for i, op in enumerate(self.ops):
            if op.kind == "upsample":
                self.fixed[i] = [1.0] * op.c
        self.reset_bias()

    def reset_bias(self):
        for i, op in enumerate(self.ops):
            if op.kind in ("conv", "fc") and op.bias is not None:
                with torch.no_grad():
                    self.layers[self.slot[i]].bias.copy_(torch.tensor(op.bias))

    def run(self, x, stop_at=None):
        env = {}
        for i, op in enumerate(self.ops):
            k = op.kind
            if k == "input":
                env[op.out.m] = x
                continue
            a = env[op.ins[0].m] if op.ins and op.ins[0].m in env else None
            if k in ("conv", "fc"):
                if k == "fc":
                    a = a.reshape(a.shape[0], -1)
                y = self.layers[self.slot[i]](a)
            elif k == "relu":
                y = F.relu(a)
            elif k == "sum":
                y = a + env[op.ins[1].m]
            elif k == "concat":
                parts = [env[t.m] for t in op.ins]
                if op.axis == 768:
                    y = torch.cat(parts, 1)
                elif op.axis == 256:
                    y = torch.cat([p.reshape(p.shape[0], -1) for p in parts], 1)
                else:
                    y = torch.cat(parts, -1)
            elif k == "upsample":
                f = torch.tensor(self.fixed[i], dtype=a.dtype).view(1, -1, 1, 1)
                y = F.interpolate(a, scale_factor=2, mode="nearest") * f
            elif k == "permute":
                y = a.permute(0, 2, 3, 1)
            elif k == "flatten":
                y = a.reshape(a.shape[0], -1)
            elif k == "priorbox":
                fm, im = op.ins
                p = prior_boxes(fm.h, fm.w, im.h, im.w, op.mins).reshape(-1)
                var = torch.tensor([0.1, 0.1, 0.2, 0.2]).repeat(p.numel() // 4)
                y = torch.stack([p, var]).unsqueeze(0).expand(a.shape[0], 2, -1)
            elif k == "reshape":
                y = a.reshape(a.shape[0], op.h, op.w)
            elif k == "softmax":
                y = F.softmax(a, dim=-1)
            elif k == "pool":
                if op.glob:
                    y = a.mean(dim=(2, 3)) if op.method == 1 else a.amax(dim=(2, 3))
                elif op.method == 0:
                    y = F.max_pool2d(a, op.k, op.s, ceil_mode=True)
                else:
                    y = F.avg_pool2d(a, op.k, op.s, ceil_mode=True)
            elif k in ("bn", "scale"):
                y = a
            elif k == "detout":
                continue
            else:
                raise ValueError(k)
            env[op.out.m] = y
            if stop_at is not None and op.out.m in stop_at and all(m in env for m in stop_at):
                return env
        return env

    def forward(self, x):
        return self.run(x)


def write_blob(net):
    """The weight blob of a TqNet in the engine's format: the same sections in
    the same order as the generator writes them."""
    b = bytearray()

    def i32(v):
        b.extend(struct.pack("<i", v))

    def f32s(vals):
        b.extend(struct.pack("<%df" % len(vals), *vals))

    def section(vals):
        i32(len(vals))
        f32s(vals)

    for i, op in enumerate(net.ops):
        k = op.kind
        if k in ("conv", "fc"):
            m = net.layers[net.slot[i]]
            w = m.weight.detach().to(torch.float32).reshape(-1).tolist()
            i32(0)
            section(w)
            section(m.bias.detach().to(torch.float32).reshape(-1).tolist())
        elif k == "relu":
            f32s([0.0])
        elif k == "sum":
            section([1.0, 1.0])
        elif k == "upsample":
            section(net.fixed[i])
        elif k == "priorbox":
            section([float(v) for v in op.mins])
            section([])
            section([])
        elif k in ("bn", "scale"):
            section([1.0] * op.c)
            section([0.0] * op.c)
    return bytes(b)


def read_blob(net, data):
    """Loads a blob written by write_blob (or the generator) into a TqNet."""
    pos = 0

    def i32():
        nonlocal pos
        v = struct.unpack_from("<i", data, pos)[0]
        pos += 4
        return v

    def section():
        nonlocal pos
        n = i32()
        v = struct.unpack_from("<%df" % n, data, pos)
        pos += 4 * n
        return list(v)

    for i, op in enumerate(net.ops):
        k = op.kind
        if k in ("conv", "fc"):
            m = net.layers[net.slot[i]]
            assert i32() == 0
            w = section()
            bias = section()
            with torch.no_grad():
                m.weight.copy_(torch.tensor(w).view_as(m.weight))
                m.bias.copy_(torch.tensor(bias).view_as(m.bias))
        elif k == "relu":
            pos += 4
        elif k == "sum":
            section()
        elif k == "upsample":
            net.fixed[i] = section()
        elif k == "priorbox":
            section(), section(), section()
        elif k in ("bn", "scale"):
            section(), section()
    if pos != len(data):
        raise ValueError("blob has %d bytes, the network reads %d" % (len(data), pos))


def model_dir():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "face", "models")


def load_stored(name):
    net = TqNet(build(name))
    with open(os.path.join(model_dir(), name + "_weights.bin"), "rb") as f:
        read_blob(net, f.read())
    return net


def save_stored(name, net):
    blob = write_blob(net)
    ref = build(name)
    if len(blob) != len(ref.blob):
        raise ValueError("%s: blob of %d bytes, the layout needs %d" % (name, len(blob), len(ref.blob)))
    with open(os.path.join(model_dir(), name + "_weights.bin"), "wb") as f:
        f.write(blob)


def desc_floats(rec):
    head, lines, names = rec.desc()
    out = list(head)
    for _, l in lines:
        out += l
    out += names
    return [float(v) for v in out]
