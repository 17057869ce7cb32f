#!/usr/bin/env python3
"""Trains the face verifier (face / not a face on 64 x 64 grey crops) and
writes src/face/models/fd_verifier_weights.bin. Seeded; run under nice:

    nice /usr/bin/python3 tools/train/train_verifier.py [--steps N]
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


def logits(net, x):
    env = net.run(x)
    fc = [op for op in net.ops if op.kind == "fc"][-1]
    return env[fc.out.m]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--seed", type=int, default=2)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--face-weight", type=float, default=1.2)
    ap.add_argument("--out", default=None)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    random.seed(a.seed)
    np.random.seed(a.seed)
    net = tqgraph.TqNet(tqgraph.build("fd_verifier"))
    faces = facedata.load_xml("training.xml") + facedata.extra_faces()
    sampler = facedata.VerSampler(a.seed, faces, facedata.negative_images())
    opt = torch.optim.AdamW(net.parameters(), lr=2e-3, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=a.steps, pct_start=0.05)
    t0 = time.time()
    for step in range(a.steps):
        xs, ys = [], []
        for _ in range(a.batch):
            g, y = sampler.sample()
            xs.append(torch.from_numpy(np.ascontiguousarray(g, np.float32)))
            ys.append(y)
        x = ((torch.stack(xs) - 128.0) / 128.0).unsqueeze(1)
        y = torch.tensor(ys)
        out = logits(net, x)
        loss = F.cross_entropy(out, y, weight=torch.tensor([1.0, a.face_weight]))
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        sched.step()
        if step % 100 == 0:
            acc = (out.argmax(1) == y).float().mean().item()
            print("step %5d  loss %.3f  acc %.3f  %.0fs" % (step, loss.item(), acc, time.time() - t0), flush=True)
    blob = tqgraph.write_blob(net)
    if a.out:
        with open(a.out, "wb") as f:
            f.write(blob)
    else:
        tqgraph.save_stored("fd_verifier", net)


if __name__ == "__main__":
    main()
