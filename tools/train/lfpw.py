"""The LFPW training faces of facesets/lfpw_train (cropped photographs with
68 points each) as landmark samples. A fifth of them is held out: those
whose file stem ("image_0001") has a 32-bit FNV-1a hash divisible by 5; no
training run reads them. Boxes follow the landmark training file's convention, from
the 68 points by the median scale and shift fitted on its faces."""
import os

import numpy as np

import facedata
import landmarks as L

DIR = os.path.join(facedata.DATA, "facesets", "lfpw_train")


fnv1a = facedata.fnv1a
held_out = facedata.held_out


def read_pts(path):
    with open(path) as f:
        lines = f.read().split("{")[1].split("}")[0].split("\n")
    pts = [tuple(float(v) for v in ln.split()) for ln in lines if ln.strip()]
    assert len(pts) == 68, path
    return np.array(pts, np.float64)


def box_fit():
    """Scale of the box to the 68 points' extent and the shift of its centre,
    medians over the annotated training faces."""
    ss, sx, sy = [], [], []
    for _, boxes, marks in facedata.load_xml("training_with_face_landmarks.xml"):
        for b, d in zip(boxes, marks):
            if d is None:
                continue
            lo, hi = d.min(0), d.max(0)
            side = float(max(hi - lo))
            ss.append((b[2] - b[0]) / side)
            sx.append(((b[0] + b[2]) / 2 - (lo[0] + hi[0]) / 2) / side)
            sy.append(((b[1] + b[3]) / 2 - (lo[1] + hi[1]) / 2) / side)
    return float(np.median(ss)), float(np.median(sx)), float(np.median(sy))


def box_of(d, fit):
    s, ox, oy = fit
    lo, hi = d.min(0), d.max(0)
    side = float(max(hi - lo))
    n = side * s
    cx, cy = (lo[0] + hi[0]) / 2 + ox * side, (lo[1] + hi[1]) / 2 + oy * side
    return (cx - n / 2, cy - n / 2, n, n)


def names(part):
    """'train' or 'held' file stems, sorted."""
    if not os.path.isdir(DIR):
        return []
    stems = sorted(f[:-4] for f in os.listdir(DIR) if f.endswith(".pts"))
    return [s for s in stems if held_out(s) == (part == "held")]


def faces(part="train", fit=None):
    """[(grey image, (x, y, w, h), 226 points, 68 points)]."""
    fit = fit or box_fit()
    out = []
    for s in names(part):
        d = read_pts(os.path.join(DIR, s + ".pts"))
        g = L.grey(facedata.load_rgb(os.path.join(DIR, s + ".jpg")))
        out.append((g, box_of(d, fit), L.from68(d).astype(np.float64), d))
    return out


if __name__ == "__main__":
    f = box_fit()
    print("box fit: scale %.6f, shift %.6f %.6f" % f)
    print("train %d, held out %d" % (len(names("train")), len(names("held"))))
