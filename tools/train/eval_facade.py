#!/usr/bin/env python3
"""Figures of the built library's detector facade (with its verifier) on the
validation tenth of the group photographs, the part detector runs are compared
on: each photograph in four turns as a two-plane frame through
`face_forward run`, at most 8 faces, one turn class a frame. A detection finds a
face at least 6 % of the image wide at IoU 0.3; one that overlaps only a smaller
or invalid face counts neither way. Build the library with the blob to judge.

    eval_facade.py build/tools/face_forward [--part held-out]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402
import widerdata  # noqa: E402


def nv12(rgb):
    """Two-plane bytes of an even-sized RGB image (BT.601, interleaved U, V)."""
    h, w = rgb.shape[:2]
    flat = cv2.cvtColor(rgb, cv2.COLOR_RGB2YUV_I420).reshape(-1)
    n, q = w * h, w * h // 4
    u = flat[n:n + q].reshape(h // 2, w // 2)
    v = flat[n + q:n + 2 * q].reshape(h // 2, w // 2)
    return flat[:n].tobytes() + np.stack([u, v], 2).tobytes()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--part", choices=("validation", "held-out"), default="validation")
    a = ap.parse_args()
    photos = widerdata.part(a.part)
    tally = np.zeros((4, 3))  # faces, found, false
    with tempfile.TemporaryDirectory() as tmp:
        frame = os.path.join(tmp, "frame.nv12")
        for path, good, bad in photos:
            src = facedata.load_rgb(path)
            sh, sw = src.shape[:2]

            def frac(bs):
                return [(b[0] / sw, b[1] / sh, b[2] / sw, b[3] / sh) for b in bs]

            for k in range(4):
                img = np.ascontiguousarray(np.rot90(src, k))
                h, w = img.shape[0] & ~1, img.shape[1] & ~1
                img = np.ascontiguousarray(img[:h, :w])

                def px(bs):
                    return [(b[0] * w, b[1] * h, b[2] * w, b[3] * h) for b in facedata.rot_boxes(frac(bs), k, 1)]

                elig = px([b for b in good if b[2] - b[0] >= 0.06 * sw])
                other = px([b for b in good if b[2] - b[0] < 0.06 * sw] + bad)
                with open(frame, "wb") as f:
                    f.write(nv12(img))
                out = subprocess.run([a.tool, "run", frame, str(w), str(h), "1"], capture_output=True,
                                     text=True, check=True).stdout
                dets = [tuple(map(float, m)) for m in re.findall(r"\[(-?\d+),(-?\d+)\.\.(-?\d+),(-?\d+)\]", out)]
                tally[k] += (len(elig),) + widerdata.score(dets, elig, other)
    for k in range(4):
        f, hit, wrong = tally[k]
        print("turn %3d: recall %.3f (%d/%d), precision %.3f (%d false)" % (
            k * 90, hit / max(f, 1), hit, f, hit / max(hit + wrong, 1), wrong))
    f, hit, wrong = tally.sum(0)
    print("four turns: recall %.3f, precision %.3f" % (hit / max(f, 1), hit / max(hit + wrong, 1)))


if __name__ == "__main__":
    main()
