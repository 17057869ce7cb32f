"""Verifier samples from the face sets under facesets/: the 36 x 36 face and
37 x 37 non-face crops (crops36), the face boxes of wider_val and the
68-point faces of lfpw_train.

Held out of training, by name: a file is held out when the 32-bit FNV-1a
hash of its base name (e.g. "0_Parade_marchingband_1_20.jpg" for a wider_val
photograph) is 0 mod 5, about one in five (`held_out`); the detector's
training holds out the same photographs.

Each sample is cut the way the detector's facade cuts a box for its
verifier: the box made whole pixels about its centre, clamped to the image,
fitted to a square about its centre, sampled at nearest pixels (what falls
off the image stays 0), contrast stretched over the image part (`facade_crop`).
"""
import io
import math
import os
import random
import zipfile

import cv2
import numpy as np
from PIL import Image, ImageFilter

import facedata

SETS = os.path.join(facedata.DATA, "facesets")
SIDE = 64


fnv1a = facedata.fnv1a
held_out = facedata.held_out


def check_part(name):
    """A tenth of the crops36 training part kept out of training to compare
    runs on, so the held-out part is never used for choosing."""
    return fnv1a(name) % 10 == 1


def read_zip(name):
    """[(base name, grey uint8 array)] of a crops36 zip, in name order."""
    out = []
    with zipfile.ZipFile(os.path.join(SETS, "crops36", name)) as z:
        for n in sorted(z.namelist()):
            if n.lower().endswith(".jpg"):
                g = np.asarray(Image.open(io.BytesIO(z.read(n))).convert("L"), np.uint8)
                out.append((os.path.basename(n), g))
    return out


def wider_records():
    """[(path under images/, [(x1, y1, w, h, blur, occlusion, invalid)])]."""
    with open(os.path.join(SETS, "wider_val", "wider_face_val_bbx_gt.txt")) as f:
        lines = f.read().split("\n")
    out, i = [], 0
    while i < len(lines) and lines[i].strip():
        path, n = lines[i].strip(), int(lines[i + 1])
        boxes = []
        for k in range(max(n, 1)):
            v = [int(t) for t in lines[i + 2 + k].split()]
            if n:
                boxes.append((v[0], v[1], v[2], v[3], v[4], v[8], v[7]))
        i += 2 + max(n, 1)
        if os.path.exists(os.path.join(SETS, "wider_val", "images", path)):
            out.append((path, boxes))
    return out


def read_pts(path):
    with open(path) as f:
        t = f.read()
    body = t[t.index("{") + 1:t.index("}")].split()
    return np.array([float(v) for v in body], np.float32).reshape(-1, 2)


class Window:
    """A grey window around a face or a non-face with the box in window
    coordinates; `mask` marks the part of it that lies on the image."""

    def __init__(self, grey, mask, box):
        self.grey, self.mask, self.box = grey, mask, box


def cut_window(grey, box, margin, cap):
    """The window of `box` (x1, y1, x2, y2) grown by `margin` of its side on
    every edge, shrunk (area) so the box side is at most `cap`."""
    h, w = grey.shape
    s = max(box[2] - box[0], box[3] - box[1])
    x1, y1 = int(math.floor(box[0] - margin * s)), int(math.floor(box[1] - margin * s))
    x2, y2 = int(math.ceil(box[2] + margin * s)), int(math.ceil(box[3] + margin * s))
    win = np.zeros((y2 - y1, x2 - x1), np.uint8)
    mask = np.zeros((y2 - y1, x2 - x1), np.uint8)
    sx1, sy1, sx2, sy2 = max(x1, 0), max(y1, 0), min(x2, w), min(y2, h)
    if sx2 <= sx1 or sy2 <= sy1:
        return None
    win[sy1 - y1:sy2 - y1, sx1 - x1:sx2 - x1] = grey[sy1:sy2, sx1:sx2]
    mask[sy1 - y1:sy2 - y1, sx1 - x1:sx2 - x1] = 1
    b = [box[0] - x1, box[1] - y1, box[2] - x1, box[3] - y1]
    if s > cap:
        k = cap / s
        nw, nh = max(1, int(round(win.shape[1] * k))), max(1, int(round(win.shape[0] * k)))
        win = cv2.resize(win, (nw, nh), interpolation=cv2.INTER_AREA)
        mask = cv2.resize(mask, (nw, nh), interpolation=cv2.INTER_NEAREST)
        b = [v * k for v in b]
    return Window(win, mask, b)


def grey_of(path):
    return np.asarray(Image.open(path).convert("L"), np.uint8)


def facade_crop(grey, mask, box):
    """The verifier's 64 x 64 input (0-255 floats, stretched) of `box` in a
    grey image whose on-image part is `mask`."""
    H, W = grey.shape
    ys, xs = np.nonzero(mask.any(1))[0], np.nonzero(mask.any(0))[0]
    if len(ys) == 0:
        return None
    ix1, iy1, ix2, iy2 = xs[0], ys[0], xs[-1] + 1, ys[-1] + 1
    w, h = int(box[2] - box[0]), int(box[3] - box[1])
    cx, cy = int((box[0] + box[2]) * 0.5), int((box[1] + box[3]) * 0.5)
    l, t = max(cx - w // 2, ix1), max(cy - h // 2, iy1)
    r, d = min(cx + w // 2, ix2), min(cy + h // 2, iy2)
    if r <= l or d <= t:
        return None
    bw, bh = r - l, d - t
    x0, y0, side_w, side_h = float(l), float(t), float(bw), float(bh)
    if bw > bh:
        y0 -= (bw - bh) * 0.5
        side_h = float(bw)
    else:
        x0 -= (bh - bw) * 0.5
        side_w = float(bh)
    cols = np.trunc(x0 + side_w / SIDE * np.arange(SIDE)).astype(np.int64)
    rows = np.trunc(y0 + side_h / SIDE * np.arange(SIDE)).astype(np.int64)
    vc = (cols >= 0) & (cols < W)
    vr = (rows >= 0) & (rows < H)
    sub = grey[np.clip(rows, 0, H - 1)][:, np.clip(cols, 0, W - 1)].astype(np.float32)
    ok = (vr[:, None] & vc[None, :]) & (mask[np.clip(rows, 0, H - 1)][:, np.clip(cols, 0, W - 1)] > 0)
    out = np.zeros((SIDE, SIDE), np.float32)
    if not ok.any():
        return out
    lo, hi = sub[ok].min(), sub[ok].max()
    out[ok] = 255.0 / (hi - lo) * (sub[ok] - lo) if hi > lo else 127.5
    return out


def photometric_grey(g, rng):
    """Exposure, gamma, blur, noise and JPEG quality on a grey uint8 image."""
    x = g.astype(np.float32)
    if rng.random() < 0.8:
        x = x * rng.uniform(0.4, 1.5) + rng.uniform(-40, 40)
    if rng.random() < 0.3:
        x = 255.0 * (np.clip(x, 0, 255) / 255.0) ** rng.uniform(0.5, 1.8)
    x = np.clip(x, 0, 255).astype(np.uint8)
    if rng.random() < 0.3:
        x = np.asarray(Image.fromarray(x).filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.8))), np.uint8)
    if rng.random() < 0.4:
        n = np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(2, 14), x.shape)
        x = np.clip(x.astype(np.float32) + n, 0, 255).astype(np.uint8)
    if rng.random() < 0.4:
        buf = io.BytesIO()
        Image.fromarray(x).save(buf, "JPEG", quality=rng.randrange(20, 95))
        x = np.asarray(Image.open(io.BytesIO(buf.getvalue())).convert("L"), np.uint8)
    return x


def padded(g, margin=0.1):
    """A crop with its edges repeated by `margin` of its side all round (what
    lies past a crop is not known; a box a little larger than the crop
    should still see something like it), its box the crop itself."""
    m = int(math.ceil(margin * max(g.shape)))
    p = cv2.copyMakeBorder(g, m, m, m, m, cv2.BORDER_REPLICATE)
    return Window(p, np.ones_like(p), [m, m, m + g.shape[1], m + g.shape[0]])


def lfpw_box(pts):
    """A face box about the 68 points, placed as the labelled files place
    theirs: the points' box moved up by 0.09 of its side, 1.09 times as large."""
    lo, hi = pts.min(0), pts.max(0)
    s = float((hi - lo).max())
    cx, cy = (lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2 - 0.09 * s
    return (cx - 0.545 * s, cy - 0.545 * s, cx + 0.545 * s, cy + 0.545 * s)


def wider_ok(b):
    x, y, w, h, blur, occl, invalid = b
    return not invalid and w >= 20 and h >= 20 and occl < 2


class Bank:
    """Training windows: faces and non-faces from every source."""

    def __init__(self, seed, old_faces, old_negatives, wider_neg_per_image=12):
        rng = random.Random(seed)
        self.faces = {"crops": [], "wider": [], "lfpw": [], "old": []}
        self.others = {"crops": [], "wider": [], "near": [], "old": []}
        for name, g in read_zip("faces.zip"):
            if not held_out(name) and not check_part(name):
                self.faces["crops"].append(padded(g))
        for name, g in read_zip("nonfaces.zip"):
            if not held_out(name) and not check_part(name):
                self.others["crops"].append(padded(g))
        d = os.path.join(SETS, "lfpw_train")
        for n in sorted(os.listdir(d)):
            if n.endswith(".jpg") and not held_out(n):
                g = grey_of(os.path.join(d, n))
                wnd = cut_window(g, lfpw_box(read_pts(os.path.join(d, n[:-4] + ".pts"))), 0.6, 72)
                if wnd is not None:
                    self.faces["lfpw"].append(wnd)
        for path, boxes in wider_records():
            if held_out(os.path.basename(path)):
                continue
            g = grey_of(os.path.join(SETS, "wider_val", "images", path))
            H, W = g.shape
            xy = [(b[0], b[1], b[0] + b[2], b[1] + b[3]) for b in boxes if b[2] > 0 and b[3] > 0]
            for b in boxes:
                if wider_ok(b):
                    wnd = cut_window(g, (b[0], b[1], b[0] + b[2], b[1] + b[3]), 0.6, 72)
                    if wnd is not None:
                        self.faces["wider"].append(wnd)
            self._negatives(rng, g, xy, wider_neg_per_image, self.others["wider"], None)
            big = [q for q in xy if q[2] - q[0] >= 16]
            self._negatives(rng, g, xy, wider_neg_per_image // 2, self.others["near"], big)
        for path, boxes, _ in old_faces:
            g = grey_of(path)
            for b in boxes:
                wnd = cut_window(g, b, 0.6, 72)
                if wnd is not None:
                    self.faces["old"].append(wnd)
            self._negatives(rng, g, list(boxes), 20, self.others["old"], None)
        for path in old_negatives:
            g = grey_of(path)
            if max(g.shape) > 1400:
                k = 1400 / max(g.shape)
                g = cv2.resize(g, (int(g.shape[1] * k), int(g.shape[0] * k)), interpolation=cv2.INTER_AREA)
            self._negatives(rng, g, [], 200, self.others["old"], None)

    @staticmethod
    def _negatives(rng, g, faces, n, out, near):
        """Windows clear of every face (IoU under 0.2 with each, and no face
        centre at the window's centre); with `near`, beside one of those."""
        H, W = g.shape
        got = 0
        for _ in range(n * 20):
            if got >= n:
                return
            if near:
                f = rng.choice(near)
                fs = max(f[2] - f[0], f[3] - f[1])
                s = fs * math.exp(rng.uniform(math.log(0.7), math.log(2.5)))
                a = rng.uniform(0, 2 * math.pi)
                dist = fs * rng.uniform(0.7, 1.8)
                cx = (f[0] + f[2]) / 2 + math.cos(a) * dist
                cy = (f[1] + f[3]) / 2 + math.sin(a) * dist
            else:
                s = math.exp(rng.uniform(math.log(16), math.log(max(17, min(W, H) * 0.6))))
                cx, cy = rng.uniform(s / 2, W - s / 2), rng.uniform(s / 2, H - s / 2)
            box = (cx - s / 2, cy - s / 2, cx + s / 2, cy + s / 2)
            if box[0] < -0.3 * s or box[1] < -0.3 * s or box[2] > W + 0.3 * s or box[3] > H + 0.3 * s:
                continue
            if any(facedata.iou(box, f) >= 0.2 for f in faces):
                continue
            if any(max(f[2] - f[0], f[3] - f[1]) >= 0.3 * s and abs((f[0] + f[2]) / 2 - cx) < s / 4
                   and abs((f[1] + f[3]) / 2 - cy) < s / 4 for f in faces):
                continue
            wnd = cut_window(g, box, 0.1, 80)
            if wnd is not None:
                out.append(wnd)
                got += 1


def rotate(wnd, deg):
    """The window turned by `deg` about its box centre."""
    b = wnd.box
    c = ((b[0] + b[2]) / 2, (b[1] + b[3]) / 2)
    m = cv2.getRotationMatrix2D(c, deg, 1.0)
    size = (wnd.grey.shape[1], wnd.grey.shape[0])
    g = cv2.warpAffine(wnd.grey, m, size, flags=cv2.INTER_LINEAR, borderValue=0)
    mk = cv2.warpAffine(wnd.mask, m, size, flags=cv2.INTER_NEAREST, borderValue=0)
    return Window(g, mk, b)


def shrink(wnd, side):
    """The window scaled (area) so its box side is `side` pixels."""
    s = max(wnd.box[2] - wnd.box[0], wnd.box[3] - wnd.box[1])
    k = side / s
    if k >= 1:
        return wnd
    nw, nh = max(2, int(round(wnd.grey.shape[1] * k))), max(2, int(round(wnd.grey.shape[0] * k)))
    g = cv2.resize(wnd.grey, (nw, nh), interpolation=cv2.INTER_AREA)
    m = cv2.resize(wnd.mask, (nw, nh), interpolation=cv2.INTER_NEAREST)
    return Window(g, m, [v * k for v in wnd.box])


def jitter_box(b, rng, scale, shift):
    """A box as a detector might return it for `b`: scaled, shifted and
    stretched about its centre."""
    s = max(b[2] - b[0], b[3] - b[1]) * math.exp(rng.uniform(math.log(scale[0]), math.log(scale[1])))
    cx = (b[0] + b[2]) / 2 + rng.uniform(-shift, shift) * s
    cy = (b[1] + b[3]) / 2 + rng.uniform(-shift, shift) * s
    a = math.exp(rng.uniform(math.log(0.85), math.log(1.18)))
    w, h = s * min(1.0, a), s * min(1.0, 1 / a)
    return (cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2)


class Sampler:
    FACE_MIX = (("crops", 0.35), ("wider", 0.35), ("lfpw", 0.15), ("old", 0.15))
    OTHER_MIX = (("crops", 0.3), ("wider", 0.3), ("near", 0.2), ("old", 0.2))

    def __init__(self, seed, bank, largest=1.3, shift=0.12):
        """Face boxes are drawn up to `largest` times the face and moved by
        up to `shift` of their side: about as far as a box still overlaps
        the face by half (intersection over union)."""
        self.rng = random.Random(seed)
        self.bank = bank
        self.largest, self.shift = largest, shift

    def _pick(self, pools, mix):
        u, acc = self.rng.random(), 0.0
        for k, p in mix:
            acc += p
            if u < acc and pools[k]:
                return k, self.rng.choice(pools[k])
        k = next(k for k, _ in mix if pools[k])
        return k, self.rng.choice(pools[k])

    def face(self):
        r = self.rng
        kind, w = self._pick(self.bank.faces, self.FACE_MIX)
        if r.random() < 0.3:
            w = rotate(w, r.uniform(-40, 40))
        elif r.random() < 0.6:
            w = rotate(w, r.uniform(-12, 12))
        s = max(w.box[2] - w.box[0], w.box[3] - w.box[1])
        if r.random() < 0.45 and s > 20:
            w = shrink(w, math.exp(r.uniform(math.log(20), math.log(s))))
        if kind == "crops":
            # Little is known past the crop: boxes about its own size.
            box = jitter_box(w.box, r, (0.8, 1.1), 0.05)
        else:
            box = jitter_box(w.box, r, (0.8, self.largest), self.shift)
        return w, box

    def other(self):
        r = self.rng
        kind, w = self._pick(self.bank.others, self.OTHER_MIX)
        if kind == "crops":
            k = r.randrange(4)
            b, size = w.box, w.grey.shape
            for _ in range(k):
                # np.rot90 turns counter-clockwise: (x, y) -> (y, width - x).
                b = [b[1], size[1] - b[2], b[3], size[1] - b[0]]
                size = (size[1], size[0])
            g = np.ascontiguousarray(np.rot90(w.grey, k))
            w = Window(g, np.ones_like(g), b)
            box = jitter_box(w.box, r, (0.65, 1.1), 0.08)
        else:
            box = jitter_box(w.box, r, (0.9, 1.1), 0.05)
            # The detector turns its boxes by the turn it finds before the
            # verifier sees them: non-faces come in any of the four.
            k = r.randrange(4)
            g, m, size = w.grey, w.mask, w.grey.shape
            for _ in range(k):
                box = (box[1], size[1] - box[2], box[3], size[1] - box[0])
                size = (size[1], size[0])
            w = Window(np.ascontiguousarray(np.rot90(g, k)), np.ascontiguousarray(np.rot90(m, k)), list(box))
        s = max(w.box[2] - w.box[0], w.box[3] - w.box[1])
        if r.random() < 0.3 and s > 16:
            k = math.exp(r.uniform(math.log(16), math.log(s))) / s
            w = shrink(w, s * k)
            box = [v * k for v in box]
        return w, box

    def sample(self):
        for _ in range(20):
            pos = self.rng.random() < 0.5
            w, box = self.face() if pos else self.other()
            g = photometric_grey(w.grey, self.rng)
            if self.rng.random() < 0.5:
                g = np.ascontiguousarray(g[:, ::-1])
                m = np.ascontiguousarray(w.mask[:, ::-1])
                W = g.shape[1]
                box = (W - box[2], box[1], W - box[0], box[3])
            else:
                m = w.mask
            c = facade_crop(g, m, box)
            if c is not None:
                return c, int(pos)
        raise RuntimeError("no sample")


def crops_of(zip_name, part):
    """The crops of a crops36 zip whose names `part` picks, as the verifier
    sees them whole."""
    out = []
    for name, g in read_zip(zip_name):
        if part(name):
            out.append(facade_crop(g, np.ones_like(g), (0, 0, g.shape[1], g.shape[0])))
    return np.stack(out)
