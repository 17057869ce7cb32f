#!/usr/bin/env python3
"""Figures of a detector blob on the held-out group photographs in PyTorch,
before the verifier: each photograph fitted whole into 192 x 192 as the
detector fits it, rows at a score of 0.3 or more, at most 8 of them as the
facade keeps. A detection finds a face at least 6 % of the image wide at IoU
0.3; one that overlaps only a smaller or invalid face counts neither way.
Also gives the recall with every row kept (no cap of 8).

    eval_wider.py BLOB [--turns 4] [--limit N] [--part validation]
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eval_detector as ed  # noqa: E402
import facedata  # noqa: E402
import tqgraph  # noqa: E402
import train_detector as td  # noqa: E402
import widerdata  # noqa: E402


def rows_of(net, pri, x, thr):
    with torch.no_grad():
        loc, logit = td.heads(net, x)
    prob = torch.softmax(logit[0], 1)
    d = ed.decode(loc[0], pri)
    rows = []
    # Per class: suppression at 0.45 over the rows of 0.1 or more, as the network's output does.
    for c in range(1, 5):
        sel = (prob[:, c] >= 0.1).nonzero().reshape(-1).tolist()
        if not sel:
            continue
        b = [d[i].tolist() for i in sel]
        sc = prob[sel, c].numpy()
        for k in ed.nms(b, sc, 0.45):
            rows.append((float(sc[k]), c, b[k]))
    rows.sort(key=lambda r: -r[0])
    return [r for r in rows if r[0] >= thr]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("blob")
    ap.add_argument("--turns", type=int, default=1)
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--threshold", type=float, default=0.3)
    ap.add_argument("--part", choices=("held-out", "validation"), default="held-out",
                    help="the held-out fifth, or the validation tenth runs are compared on")
    a = ap.parse_args()
    torch.set_num_threads(1)
    rec = tqgraph.build("fd_detector")
    net = tqgraph.TqNet(rec)
    tqgraph.read_blob(net, open(a.blob, "rb").read())
    pri = td.priors_of(rec)
    held = widerdata.part(a.part)
    if a.limit:
        held = held[:a.limit]
    for k in range(a.turns):
        faces = hits = wrong = hits_all = 0
        for path, good, bad in held:
            img = facedata.load_rgb(path)
            h, w = img.shape[:2]
            s = max(w, h)
            x1, y1 = (w - s) / 2, (h - s) / 2
            t = facedata.crop_resize(img, x1, y1, x1 + s, y1 + s, 192, 192)

            def norm(b):
                return ((b[0] - x1) / s, (b[1] - y1) / s, (b[2] - x1) / s, (b[3] - y1) / s)

            elig = facedata.rot_boxes([norm(b) for b in good if b[2] - b[0] >= 0.06 * w], k, 192)
            other = facedata.rot_boxes([norm(b) for b in good if b[2] - b[0] < 0.06 * w] +
                                       [norm(b) for b in bad], k, 192)
            t = np.ascontiguousarray(np.rot90(t, k))
            x = torch.from_numpy(t[:, :, ::-1].astype(np.float32).copy()).permute(2, 0, 1)[None] - td.MEANS
            rows = rows_of(net, pri, x, a.threshold)
            for cap, count in ((8, True), (10 ** 6, False)):
                dets = [r[2] for r in rows[:cap]]
                keep = ed.nms(dets, np.array([r[0] for r in rows[:cap]]), 0.5) if dets else []
                found, false = widerdata.score([dets[i] for i in sorted(keep)], elig, other)
                if count:
                    hits += found
                    wrong += false
                else:
                    hits_all += found
            faces += len(elig)
        print("turn %3d: recall %.3f (%d/%d), precision %.3f, recall with every row %.3f" % (
            k * 90, hits / max(faces, 1), hits, faces, hits / max(hits + wrong, 1), hits_all / max(faces, 1)),
            flush=True)


if __name__ == "__main__":
    main()
