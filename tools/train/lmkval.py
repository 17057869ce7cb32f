#!/usr/bin/env python3
"""A validation split of the landmark training faces and the aligner's two
stages in PyTorch, to compare landmark blobs without the held-out faces.

Validation faces: the LFPW training-part faces (lfpw.py) whose file stem has
a 32-bit FNV-1a hash that leaves 1 after division by 10; `train_landmarks.py
--hold-val` leaves them out of training. The error is the aligner's: network
A on the face's box, network B on the square its 29 points make, the 68
points' mean distance over the eye distance, per part of the face.

    lmkval.py [--a BLOB] [--b BLOB]      (default: the stored blobs)
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402
import landmarks as L  # noqa: E402
import lfpw  # noqa: E402
import tqgraph  # noqa: E402

PARTS = (("jaw", 0, 17), ("brows", 17, 27), ("nose", 27, 36), ("eyes", 36, 48), ("mouth", 48, 68))


def is_val(stem):
    return facedata.fnv1a(stem) % 10 == 1


def split_faces(part):
    """LFPW training-part faces, 'val' or 'train' (the rest), as lfpw.faces
    gives them."""
    fit = lfpw.box_fit()
    out = []
    for s in lfpw.names("train"):
        if is_val(s) != (part == "val"):
            continue
        d = lfpw.read_pts(os.path.join(lfpw.DIR, s + ".pts"))
        g = L.grey(facedata.load_rgb(os.path.join(lfpw.DIR, s + ".jpg")))
        out.append((g, lfpw.box_of(d, fit), L.from68(d).astype(np.float64), d))
    return out


def load(name, path=None):
    if path is None:
        return tqgraph.load_stored(name)
    net = tqgraph.TqNet(tqgraph.build(name))
    with open(path, "rb") as f:
        tqgraph.read_blob(net, f.read())
    return net


def apply(m, pts):
    return np.stack([m[0] * pts[:, 0] + m[1] * pts[:, 1] + m[2], m[3] * pts[:, 0] + m[4] * pts[:, 1] + m[5]], 1)


def run(net, patches, out):
    x = ((torch.tensor(np.stack(patches), dtype=torch.float32) - 128.0) / 256.0).unsqueeze(1)
    with torch.no_grad():
        env = net.run(x)
    name = dict(net.rec.outputs)[out]
    return env[name.m].view(len(patches), -1, 2).numpy().astype(np.float64)


def stage_a(net, faces, mean_a):
    ts = [L.wide_transform(rect) for _, rect, _, _ in faces]
    patches = [L.affine_crop(np.ascontiguousarray(g), t) for (g, _, _, _), t in zip(faces, ts)]
    out = run(net, patches, "fc58") + 0.5 * mean_a
    return [apply(t, o) for t, o in zip(ts, out)]


def stage_b(net, faces, p29s, mean_b):
    ts = [L.fine_transform(L.fine_box(p), L.roll_of(p)) for p in p29s]
    patches = [L.brightness_remap(L.affine_crop(np.ascontiguousarray(g), t)) for (g, _, _, _), t in zip(faces, ts)]
    out = run(net, patches, "fc452") + 0.5 * mean_b
    return [apply(t, o) for t, o in zip(ts, out)]


def errors(faces, p226s):
    """Mean error over the eye distance and per part, averaged over faces."""
    tot, parts = [], []
    for (_, _, _, d), p in zip(faces, p226s):
        q = L.to68(p)
        e = np.linalg.norm(q - d, axis=1) / L.eye_distance68(d)
        tot.append(e.mean())
        parts.append([e[a:b].mean() for _, a, b in PARTS])
    return float(np.mean(tot)), np.mean(parts, 0)


def a_error(faces, p29s):
    """Network A's 29 points against the labels' over the eye distance."""
    return float(np.mean([np.linalg.norm(p - lab[L.A_INDEX], axis=1).mean() / L.eye_distance68(d)
                          for (_, _, lab, d), p in zip(faces, p29s)]))


def evaluate(net_a, net_b, faces, shapes):
    mean_a, mean_b = shapes
    p29 = stage_a(net_a, faces, mean_a)
    res = {"a29": a_error(faces, p29)}
    res["mean"], res["parts"] = errors(faces, stage_b(net_b, faces, p29, mean_b))
    # B on the square of the labelled 29 points: what A's error costs.
    res["b_true"], _ = errors(faces, stage_b(net_b, faces, [lab[L.A_INDEX] for _, _, lab, _ in faces], mean_b))
    return res


def fmt(res):
    return "mean %.4f (%s)  A's 29 points %.4f  B from the labelled 29 %.4f" % (
        res["mean"], " ".join("%s %.4f" % (n, v) for (n, _, _), v in zip(PARTS, res["parts"])),
        res["a29"], res["b_true"])


def main():
    import train_landmarks as T
    ap = argparse.ArgumentParser()
    ap.add_argument("--a", default=None)
    ap.add_argument("--b", default=None)
    ap.add_argument("--threads", type=int, default=1)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    faces = split_faces("val")
    mean_a, mean_b, _ = T.read_shapes()
    res = evaluate(load("fa_landmark_a", a.a), load("fa_landmark_b", a.b), faces, (mean_a, mean_b))
    print("%d validation faces: %s" % (len(faces), fmt(res)))


if __name__ == "__main__":
    main()
