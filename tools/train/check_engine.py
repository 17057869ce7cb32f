#!/usr/bin/env python3
"""Runs each stored network's architecture through the engine (tools/tqrun)
and through PyTorch (tqgraph.TqNet) on the same seeded inputs and checks the
outputs agree: once with seeded random weights and once with the committed
weight blobs. The detector also exposes its location, confidence and prior
vectors, the inputs of its detection output layer.

Exit 0 when all agree, 1 on a mismatch, 77 (skipped) without torch.

    check_engine.py PATH/TO/tqrun
"""
import os
import struct
import subprocess
import sys
import tempfile

try:
    import torch
except ImportError:
    print("SKIPPED: this Python has no torch (Debian python3-torch); nothing compared")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tqgraph  # noqa: E402

TOL = 2e-4


def det_taps(rec):
    d = [op for op in rec.ops if op.kind == "detout"][0]
    return [("loc", lambda r: d.ins[0]), ("conf", lambda r: d.ins[1]), ("prior", lambda r: d.ins[2])]


def engine_run(runner, rec, net, x, tmp):
    blob = tqgraph.write_blob(net)
    desc = tqgraph.desc_floats(rec)
    dp, bp, ip = (os.path.join(tmp, n) for n in ("desc.f32", "blob.bin", "in.f32"))
    with open(dp, "wb") as f:
        f.write(struct.pack("<%df" % len(desc), *desc))
    with open(bp, "wb") as f:
        f.write(blob)
    with open(ip, "wb") as f:
        f.write(x.contiguous().numpy().astype("<f4").tobytes())
    c, h, w = x.shape[1:]
    args = [runner, dp, bp, ip, str(c), str(h), str(w), tmp]
    for name, t in rec.outputs:
        args.append("%s:%d:%d:%d" % (name, t.c, t.h, t.w))
    subprocess.run(args, check=True)
    out = {}
    for name, t in rec.outputs:
        with open(os.path.join(tmp, name + ".f32"), "rb") as f:
            out[name] = torch.frombuffer(bytearray(f.read()), dtype=torch.float32)
    return out


def compare(runner, name, stored, seed):
    torch.manual_seed(seed)
    rec = tqgraph.build(name)
    if name == "fd_detector":
        for oname, pick in det_taps(rec):
            rec.output(oname, pick(rec))
    net = tqgraph.TqNet(rec)
    if stored:
        with open(os.path.join(tqgraph.model_dir(), name + "_weights.bin"), "rb") as f:
            tqgraph.read_blob(net, f.read())
    else:
        for i in net.fixed:
            net.fixed[i] = (torch.rand(len(net.fixed[i])) + 0.5).tolist()
    inp = [op for op in rec.ops if op.kind == "input"][0].out
    x = torch.rand(1, inp.c, inp.h, inp.w) * 2 - 1
    if name == "fd_detector" and stored:
        x = x * 100  # pixels minus the means
    with torch.no_grad():
        env = net.run(x)
    with tempfile.TemporaryDirectory() as tmp:
        got = engine_run(runner, rec, net, x, tmp)
    ok = True
    for oname, t in rec.outputs:
        if oname == "detection_out":
            continue
        ref = env[t.m].reshape(-1)
        e = got[oname]
        err = (e - ref).abs().max().item()
        scale = 1.0 + ref.abs().max().item()
        good = e.numel() == ref.numel() and err <= TOL * scale
        print("%-14s %-7s %-12s %6d values  max |engine - torch| %.3g (scale %.3g) %s" %
              (name, "stored" if stored else "random", oname, e.numel(), err, scale,
               "ok" if good else "MISMATCH"))
        ok &= good
    return ok


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    torch.set_num_threads(1)
    ok = True
    for seed, name in enumerate(tqgraph.BUILDERS):
        for stored in (False, True):
            ok &= compare(sys.argv[1], name, stored, 100 + seed)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
