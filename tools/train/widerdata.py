"""Group photographs with face boxes (facesets/wider_val), the non-face crops
of facesets/crops36, and the detector's sampler over them and the older
sources (facedata.DetSampler).

Held-out part of wider_val: every image whose file name (without folder)
has a 32-bit FNV-1a hash that leaves 0 after division by 5 (about a fifth).
`held_out` decides it; no training run reads those images. A further tenth
(hash 1 after division by 10, `validation`) is kept out of training to compare
runs and checkpoints on.
"""
import io
import math
import os
import random
import zipfile

import numpy as np
from PIL import Image

import facedata

WIDER = os.path.join(facedata.DATA, "facesets", "wider_val")
CROPS = os.path.join(facedata.DATA, "facesets", "crops36")


fnv1a = facedata.fnv1a
held_out = facedata.held_out


def wider_records():
    """[(path, [valid boxes (x1, y1, x2, y2)], [invalid boxes])] of every
    listed image that is present."""
    gt = os.path.join(WIDER, "wider_face_val_bbx_gt.txt")
    if not os.path.exists(gt):
        return []
    lines = open(gt).read().split("\n")
    out = []
    i = 0
    while i < len(lines) and lines[i].strip():
        rel = lines[i].strip()
        n = int(lines[i + 1])
        good, bad = [], []
        for j in range(max(n, 1)):
            v = [int(t) for t in lines[i + 2 + j].split()[:10]]
            if n == 0:
                continue
            x, y, w, h, invalid = v[0], v[1], v[2], v[3], v[7]
            if w <= 0 or h <= 0:
                continue
            (bad if invalid else good).append((float(x), float(y), float(x + w), float(y + h)))
        i += 2 + max(n, 1)
        path = os.path.join(WIDER, "images", rel)
        if os.path.exists(path):
            out.append((path, good, bad))
    return out


def validation(name):
    """The tenth of wider_val that runs are compared on (never trained on)."""
    return fnv1a(os.path.basename(name)) % 10 == 1


def wider_split():
    recs = wider_records()
    return [r for r in recs if not held_out(r[0])], [r for r in recs if held_out(r[0])]


def wider_train_val():
    """(training part, validation tenth) of wider_val, both outside the held-out fifth."""
    train, _ = wider_split()
    return [r for r in train if not validation(r[0])], [r for r in train if validation(r[0])]


def part(name):
    """The photographs figures are taken on: "held-out" (the fifth) or
    "validation" (the tenth)."""
    return wider_split()[1] if name == "held-out" else wider_train_val()[1]


def score(dets, elig, other):
    """(faces found, false detections) of boxes against the eligible faces: a
    box finds the eligible face it overlaps most at IoU 0.3 that no earlier
    box found; one that overlaps only an `other` face by 0.3 counts neither
    way."""
    used, wrong = set(), 0
    for q in dets:
        cand = [g for g in range(len(elig)) if g not in used and facedata.iou(q, elig[g]) >= 0.3]
        if cand:
            used.add(max(cand, key=lambda g: facedata.iou(q, elig[g])))
        elif not any(facedata.iou(q, o) >= 0.3 for o in other):
            wrong += 1
    return len(used), wrong


def nonface_crops():
    """The non-face crops as grey uint8 arrays."""
    p = os.path.join(CROPS, "nonfaces.zip")
    if not os.path.exists(p):
        return []
    out = []
    with zipfile.ZipFile(p) as z:
        for n in sorted(z.namelist()):
            if n.lower().endswith(".jpg"):
                out.append(np.asarray(Image.open(io.BytesIO(z.read(n))).convert("L"), np.uint8))
    return out


def rot_points_boxes(boxes, k):
    return facedata.rot_boxes(boxes, k, 1)


class MixSampler:
    """192 x 192 BGR samples with boxes (fractions), turn labels 1 to 4 and
    boxes to ignore (faces too small to learn, invalid marks): group
    photographs zoomed so that faces of about 6 to 40 % of the width appear,
    or whole; the older sources; mosaics of non-face crops."""

    SMALL = 10.0  # faces under this many pixels in the input are ignored

    def __init__(self, seed, wider, old, nonfaces, size=192, p_wider=0.5, p_mosaic=0.12,
                 p_whole=0.3, face_px=(11.0, 77.0)):
        self.rng = random.Random(seed)
        self.p_whole, self.face_px = p_whole, face_px
        self.wider = [r for r in wider if r[1]]
        self.old = old
        self.nonfaces = nonfaces
        self.size = size
        self.p_wider, self.p_mosaic = p_wider, p_mosaic

    def _wider(self):
        r = self.rng
        path, good, bad = r.choice(self.wider)
        img = facedata.load_rgb(path)
        h, w = img.shape[:2]
        if r.random() < self.p_whole:
            s = max(w, h)
            x1, y1 = (w - s) / 2, (h - s) / 2
            win = (x1, y1, x1 + s, y1 + s)
        else:
            b = r.choice(good)
            fs = max(b[2] - b[0], b[3] - b[1])
            # The face 6..40 % of the window (11..77 px in the input by
            # default), more often small; never zoomed out past twice the image.
            target = math.exp(r.uniform(math.log(self.face_px[0]), math.log(self.face_px[1])))
            s = min(fs * self.size / target, 2.0 * max(w, h))
            s = max(s, 48.0)
            cx = (b[0] + b[2]) / 2 + r.uniform(-0.4, 0.4) * s
            cy = (b[1] + b[3]) / 2 + r.uniform(-0.4, 0.4) * s
            win = (cx - s / 2, cy - s / 2, cx + s / 2, cy + s / 2)
        out = facedata.crop_resize(img, *win, self.size, self.size)
        s = win[2] - win[0]
        nb, ign = [], []

        def norm(b):
            return ((b[0] - win[0]) / s, (b[1] - win[1]) / s, (b[2] - win[0]) / s, (b[3] - win[1]) / s)

        for b in good:
            q = norm(b)
            cx, cy = (q[0] + q[2]) / 2, (q[1] + q[3]) / 2
            if q[2] < 0 or q[3] < 0 or q[0] > 1 or q[1] > 1:
                continue
            inside = 0 <= cx <= 1 and 0 <= cy <= 1
            big = max(q[2] - q[0], q[3] - q[1]) * self.size >= self.SMALL
            (nb if inside and big else ign).append(q)
        ign += [norm(b) for b in bad]
        return out, nb, ign

    def _mosaic(self):
        r = self.rng
        n = r.choice([2, 3, 4, 5, 6])
        cell = self.size / n
        out = np.zeros((self.size, self.size, 3), np.uint8)
        for i in range(n):
            for j in range(n):
                c = r.choice(self.nonfaces)
                y0, x0 = int(round(i * cell)), int(round(j * cell))
                y1, x1 = int(round((i + 1) * cell)), int(round((j + 1) * cell))
                t = facedata.crop_resize(c[..., None], 0, 0, c.shape[1], c.shape[0], x1 - x0, y1 - y0)
                out[y0:y1, x0:x1] = t
        return out, [], []

    def _light(self, img, boxes):
        """Dark scenes, and faces darker than a bright surround (back light)."""
        r = self.rng
        u = r.random()
        if u < 0.12:
            x = img.astype(np.float32) * r.uniform(0.12, 0.45)
            return np.clip(x, 0, 255).astype(np.uint8)
        if u < 0.24 and boxes:
            x = img.astype(np.float32)
            m = np.zeros(x.shape[:2], np.float32)
            yy, xx = np.mgrid[0:self.size, 0:self.size]
            for b in boxes:
                cx, cy = (b[0] + b[2]) / 2 * self.size, (b[1] + b[3]) / 2 * self.size
                rad = max(b[2] - b[0], b[3] - b[1]) * self.size * 0.8
                m = np.maximum(m, np.clip(1.5 - np.hypot(xx - cx, yy - cy) / rad, 0, 1))
            dark, bright = r.uniform(0.25, 0.6), r.uniform(1.2, 1.8)
            g = m * dark + (1 - m) * bright
            return np.clip(x * g[..., None] + (1 - m[..., None]) * r.uniform(0, 60), 0, 255).astype(np.uint8)
        return img

    def sample(self):
        r = self.rng
        u = r.random()
        if u >= self.p_wider + self.p_mosaic or not self.wider:
            bgr, boxes, labels = self.old.sample()
            return bgr, boxes, labels, np.zeros((0, 4), np.float32)
        img, boxes, ign = self._wider() if u < self.p_wider else self._mosaic()
        if r.random() < 0.5:
            img = img[:, ::-1].copy()
            boxes = [(1 - b[2], b[1], 1 - b[0], b[3]) for b in boxes]
            ign = [(1 - b[2], b[1], 1 - b[0], b[3]) for b in ign]
        img = self._light(img, boxes)
        img = facedata.photometric(img, r)
        k = r.randrange(4)
        img = np.ascontiguousarray(np.rot90(img, k))
        boxes = facedata.rot_boxes(boxes, k, self.size)
        ign = facedata.rot_boxes(ign, k, self.size)
        labels = [k + 1] * len(boxes)
        bgr = img[:, :, ::-1].astype(np.float32)
        return (bgr, np.array(boxes, np.float32).reshape(-1, 4), np.array(labels, np.int64),
                np.array(ign, np.float32).reshape(-1, 4))
