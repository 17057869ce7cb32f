#!/usr/bin/env python3
"""Trains the face verifier (face / not a face on 64 x 64 grey crops) and
writes src/face/models/fd_verifier_weights.bin. Seeded; run under nice:

    nice /usr/bin/python3 tools/train/train_verifier.py [--steps N] [--init]

Faces and non-faces come from the face sets under facesets/ (crops36,
wider_val, lfpw_train; their held-out fifth left out, see verdata36.py) and
from the labelled photographs and backgrounds of facedata.py. With --init
the stored weights are the starting point. The keep and drop rates on
crops36's check part (a tenth of its training part, not trained on, for
comparing runs) are printed every 1000 steps; at the end also those of its
held-out part (for the record, never for choosing).
"""
import argparse
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402
import tqgraph  # noqa: E402
import verdata36  # noqa: E402


def logits(net, x):
    env = net.run(x)
    fc = [op for op in net.ops if op.kind == "fc"][-1]
    return env[fc.out.m]


def to_input(crops):
    return ((torch.from_numpy(np.ascontiguousarray(crops, np.float32)) - 128.0) / 128.0).unsqueeze(1)


def rates(net, part):
    """Keep rate on the face crops and drop rate on the non-face crops of a part."""
    out = []
    with torch.no_grad():
        for name, want in (("faces.zip", 1), ("nonfaces.zip", 0)):
            x = to_input(verdata36.crops_of(name, part))
            got = torch.cat([logits(net, x[i:i + 256]).argmax(1) for i in range(0, len(x), 256)])
            out.append(((got == want).float().mean().item(), len(x)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--batch", type=int, default=96)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--face-weight", type=float, default=1.0)
    ap.add_argument("--largest", type=float, default=1.3, help="largest face box, times the face")
    ap.add_argument("--shift", type=float, default=0.12, help="largest box shift, of its side")
    ap.add_argument("--init", action="store_true", help="start from the stored weights")
    ap.add_argument("--out", default=None)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    random.seed(a.seed)
    np.random.seed(a.seed)
    net = tqgraph.load_stored("fd_verifier") if a.init else tqgraph.TqNet(tqgraph.build("fd_verifier"))
    t0 = time.time()
    faces = facedata.load_xml("training.xml") + facedata.extra_faces()
    bank = verdata36.Bank(a.seed, faces, facedata.negative_images())
    print("windows: faces %s, others %s  %.0fs" % ({k: len(v) for k, v in bank.faces.items()},
                                                   {k: len(v) for k, v in bank.others.items()},
                                                   time.time() - t0), flush=True)
    sampler = verdata36.Sampler(a.seed, bank, a.largest, a.shift)
    opt = torch.optim.AdamW(net.parameters(), lr=a.lr, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=a.lr, total_steps=a.steps, pct_start=0.05)
    avg = [p.detach().clone() for p in net.parameters()]
    for step in range(a.steps):
        xs, ys = [], []
        for _ in range(a.batch):
            g, y = sampler.sample()
            xs.append(g)
            ys.append(y)
        x = to_input(np.stack(xs))
        y = torch.tensor(ys)
        out = logits(net, x)
        loss = F.cross_entropy(out, y, weight=torch.tensor([1.0, a.face_weight]))
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        sched.step()
        # A moving average of the weights over the last part of the run.
        with torch.no_grad():
            d = 0.0 if step < a.steps * 0.6 else 0.995
            for q, p in zip(avg, net.parameters()):
                q.mul_(d).add_(p.detach(), alpha=1 - d)
        if step % 1000 == 999:
            (keep, _), (drop, _) = rates(net, lambda n: verdata36.check_part(n) and not verdata36.held_out(n))
            print("check part: keeps %.4f, drops %.4f" % (keep, drop), flush=True)
        if step % 100 == 0:
            acc = (out.argmax(1) == y).float().mean().item()
            print("step %5d  loss %.3f  acc %.3f  %.0fs" % (step, loss.item(), acc, time.time() - t0), flush=True)
    with torch.no_grad():
        for q, p in zip(avg, net.parameters()):
            p.copy_(q)
    (keep, nf), (drop, nn_) = rates(net, lambda n: verdata36.check_part(n) and not verdata36.held_out(n))
    print("check part: keeps %.4f of %d faces, drops %.4f of %d non-faces" % (keep, nf, drop, nn_), flush=True)
    (keep, nf), (drop, nn_) = rates(net, verdata36.held_out)
    print("held out: keeps %.4f of %d faces, drops %.4f of %d non-faces" % (keep, nf, drop, nn_), flush=True)
    if a.out:
        with open(a.out, "wb") as f:
            f.write(tqgraph.write_blob(net))
    else:
        tqgraph.save_stored("fd_verifier", net)


if __name__ == "__main__":
    main()
