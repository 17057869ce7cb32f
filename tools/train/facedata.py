"""Face photographs, their labels and the augmentation that grows them into
training samples. Only the training file's images and the extra images
listed in labels/extra_boxes.json give faces; the testing file's images are
held out. Photographs without faces give backgrounds and negatives."""
import io
import json
import math
import os
import random
import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image, ImageFilter

DATA = os.environ.get("PLN_TEST_DATA", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "..", "..", "..", "shared", "data"))
HERE = os.path.dirname(os.path.abspath(__file__))


def fnv1a(text):
    """32-bit FNV-1a hash of a name's UTF-8 bytes (the face sets' split)."""
    h = 0x811C9DC5
    for c in text.encode("utf-8"):
        h = ((h ^ c) * 0x01000193) & 0xFFFFFFFF
    return h


def held_out(name):
    """The held-out fifth of a face set: by the hash of the base name."""
    return fnv1a(os.path.basename(name)) % 5 == 0

def load_xml(name):
    """[(path, [(x1, y1, x2, y2)], [68 x 2 array or None])] of a labelled file."""
    root = ET.parse(os.path.join(DATA, "faces", name)).getroot()
    out = []
    for im in root.iter("image"):
        boxes, marks = [], []
        for b in im.iter("box"):
            x, y = float(b.get("left")), float(b.get("top"))
            boxes.append((x, y, x + float(b.get("width")), y + float(b.get("height"))))
            parts = {int(p.get("name")): (float(p.get("x")), float(p.get("y"))) for p in b.iter("part")}
            marks.append(np.array([parts[i] for i in range(68)], np.float32) if len(parts) == 68 else None)
        out.append((os.path.join(DATA, "faces", im.get("file")), boxes, marks))
    return out


def extra_faces():
    """Faces of images outside both labelled files: the teacher's boxes
    (labels/teacher_faces.json, see teacher_labels.py) where the teacher
    found faces in an image, else the Haar cascade's (labels/extra_boxes.json,
    made by label_haar.py)."""
    p = os.path.join(HERE, "labels", "extra_boxes.json")
    d = {}
    if os.path.exists(p):
        with open(p) as f:
            d = {os.path.join(DATA, k): [tuple(b) for b in v] for k, v in json.load(f).items()}
    if os.path.exists(os.path.join(HERE, "labels", "teacher_faces.json")):
        import teacher_labels
        listed = {path for path, _, _ in load_xml("training.xml")}
        taught = {}
        for f in teacher_labels.build()[0]:
            if f[0] not in listed:
                taught.setdefault(f[0], []).append(tuple(float(v) for v in f[1]))
        d.update(taught)
    return [(k, v, [None] * len(v)) for k, v in sorted(d.items())]


NEGATIVE_FILES = ["faces/dogs.jpg"] + ["sweeps/flower/%s" % f for f in ("1.jpg", "2.jpg", "3.jpg", "4.jpg")]


def negative_images():
    out = []
    for sub in ("sweeps/flower", "sweeps/weir", "sweeps/parrington"):
        d = os.path.join(DATA, sub)
        if os.path.isdir(d):
            out += [os.path.join(d, f) for f in sorted(os.listdir(d)) if f.lower().endswith((".jpg", ".png"))]
    out.append(os.path.join(DATA, "faces", "dogs.jpg"))
    return out


_cache = {}


def load_rgb(path, max_side=None):
    key = (path, max_side)
    if key not in _cache:
        im = Image.open(path).convert("RGB")
        if max_side and max(im.size) > max_side:
            s = max_side / max(im.size)
            im = im.resize((int(im.size[0] * s), int(im.size[1] * s)), Image.BILINEAR)
        _cache[key] = np.asarray(im, np.uint8)
    return _cache[key]


def photometric(img, rng):
    """Colour, exposure, blur, noise and JPEG quality on an RGB uint8 image."""
    x = img.astype(np.float32)
    if rng.random() < 0.8:
        gain = rng.uniform(0.5, 1.5)
        x = x * gain + rng.uniform(-30, 30)
        x = x * np.array([rng.uniform(0.8, 1.2) for _ in range(3)], np.float32)
    if rng.random() < 0.3:
        g = rng.uniform(0.6, 1.6)
        x = 255.0 * (np.clip(x, 0, 255) / 255.0) ** g
    if rng.random() < 0.15:
        x[:] = x.mean(axis=2, keepdims=True)
    x = np.clip(x, 0, 255).astype(np.uint8)
    im = Image.fromarray(x)
    if rng.random() < 0.3:
        im = im.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.6)))
    x = np.asarray(im, np.float32)
    if rng.random() < 0.4:
        x = x + np.asarray(np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(2, 12), x.shape),
                           np.float32)
    x = np.clip(x, 0, 255).astype(np.uint8)
    if rng.random() < 0.5:
        buf = io.BytesIO()
        Image.fromarray(x).save(buf, "JPEG", quality=rng.randrange(20, 95))
        x = np.asarray(Image.open(io.BytesIO(buf.getvalue())).convert("RGB"), np.uint8)
    return x


def crop_resize(img, x1, y1, x2, y2, ow, oh):
    """Nearest-pixel resample of the window into ow x oh; outside is 0."""
    h, w = img.shape[:2]
    xs = x1 + (np.arange(ow) + 0.5) * (x2 - x1) / ow
    ys = y1 + (np.arange(oh) + 0.5) * (y2 - y1) / oh
    xi = np.floor(xs).astype(np.int64)
    yi = np.floor(ys).astype(np.int64)
    out = np.zeros((oh, ow, img.shape[2]), img.dtype)
    vx = (xi >= 0) & (xi < w)
    vy = (yi >= 0) & (yi < h)
    sub = img[np.clip(yi, 0, h - 1)][:, np.clip(xi, 0, w - 1)]
    m = vy[:, None] & vx[None, :]
    out[m] = sub[m]
    return out


def rot_boxes(boxes, k, size):
    """Boxes (normalised) after np.rot90(image, k) of a square image."""
    out = []
    for x1, y1, x2, y2 in boxes:
        for _ in range(k % 4):
            # counter-clockwise: (x, y) -> (y, 1 - x)
            x1, y1, x2, y2 = y1, 1 - x2, y2, 1 - x1
        out.append((x1, y1, x2, y2))
    return out


def small_or_any(r, top):
    """A face size in the 192 input: half the time 11..26 (the faces that
    photographs of groups give when fitted whole), else 14..top."""
    if r.random() < 0.5:
        return math.exp(r.uniform(math.log(11), math.log(26)))
    return math.exp(r.uniform(math.log(14), math.log(top)))


class DetSampler:
    """192 x 192 BGR samples with boxes (fractions) and turn labels 1 to 4:
    label k + 1 for a face turned by k counter-clockwise quarter turns."""

    def __init__(self, seed, faces, negatives, size=192):
        self.rng = random.Random(seed)
        self.faces = [f for f in faces if f[1]]
        self.negatives = negatives
        self.size = size

    def _scene(self):
        r = self.rng
        path, boxes, _ = r.choice(self.faces)
        img = load_rgb(path)
        h, w = img.shape[:2]
        if r.random() < 0.35:
            # The whole image fitted as the detector fits it: centred, padded.
            s = max(w, h)
            x1, y1 = (w - s) / 2, (h - s) / 2
            win = (x1, y1, x1 + s, y1 + s)
        else:
            b = r.choice(boxes)
            fs = max(b[2] - b[0], b[3] - b[1])
            target = small_or_any(r, 150)
            s = fs * self.size / target
            s = min(s, 2.5 * max(w, h))
            cx = (b[0] + b[2]) / 2 + r.uniform(-0.45, 0.45) * s
            cy = (b[1] + b[3]) / 2 + r.uniform(-0.45, 0.45) * s
            win = (cx - s / 2, cy - s / 2, cx + s / 2, cy + s / 2)
        out = crop_resize(img, *win, self.size, self.size)
        s = win[2] - win[0]
        nb = []
        for b in boxes:
            q = ((b[0] - win[0]) / s, (b[1] - win[1]) / s, (b[2] - win[0]) / s, (b[3] - win[1]) / s)
            cx, cy = (q[0] + q[2]) / 2, (q[1] + q[3]) / 2
            if 0 <= cx <= 1 and 0 <= cy <= 1:
                nb.append(q)
        return out, nb

    def _paste(self):
        r = self.rng
        bg = load_rgb(r.choice(self.negatives), 1400)
        h, w = bg.shape[:2]
        s = r.uniform(0.15, 1.0) * min(w, h)
        x0, y0 = r.uniform(0, w - s), r.uniform(0, h - s)
        out = crop_resize(bg, x0, y0, x0 + s, y0 + s, self.size, self.size).copy()
        nb = []
        for _ in range(r.choice([0, 1, 1, 2, 3])):
            path, boxes, _ = r.choice(self.faces)
            b = r.choice(boxes)
            img = load_rgb(path)
            fs = max(b[2] - b[0], b[3] - b[1])
            target = small_or_any(r, 160)
            m = 1.6
            ps = int(round(target * m))
            if ps < 8 or ps >= self.size:
                continue
            cx, cy = (b[0] + b[2]) / 2, (b[1] + b[3]) / 2
            patch = crop_resize(img, cx - fs * m / 2, cy - fs * m / 2, cx + fs * m / 2, cy + fs * m / 2, ps, ps)
            px, py = r.randrange(0, self.size - ps + 1), r.randrange(0, self.size - ps + 1)
            yy, xx = np.mgrid[0:ps, 0:ps]
            d = np.maximum(np.abs(xx - ps / 2), np.abs(yy - ps / 2)) / (ps / 2)
            a = np.clip((1.0 - d) / 0.2, 0, 1)[..., None]
            region = out[py:py + ps, px:px + ps].astype(np.float32)
            out[py:py + ps, px:px + ps] = (a * patch + (1 - a) * region).astype(np.uint8)
            q = ((px + ps / 2 - target / 2) / self.size, (py + ps / 2 - target / 2) / self.size,
                 (px + ps / 2 + target / 2) / self.size, (py + ps / 2 + target / 2) / self.size)
            nb.append(q)
        return out, nb

    def sample(self):
        r = self.rng
        img, boxes = self._scene() if r.random() < 0.55 else self._paste()
        if r.random() < 0.5:
            img = img[:, ::-1].copy()
            boxes = [(1 - b[2], b[1], 1 - b[0], b[3]) for b in boxes]
        img = photometric(img, r)
        k = r.randrange(4)
        img = np.ascontiguousarray(np.rot90(img, k))
        boxes = rot_boxes(boxes, k, self.size)
        labels = [k + 1] * len(boxes)
        bgr = img[:, :, ::-1].astype(np.float32)
        return bgr, np.array(boxes, np.float32).reshape(-1, 4), np.array(labels, np.int64)


def grey_stretch(rgb):
    g = rgb[..., 0] * 0.299 + rgb[..., 1] * 0.587 + rgb[..., 2] * 0.114
    lo, hi = g.min(), g.max()
    if hi > lo:
        return (255.0 / (hi - lo)) * (g - lo)
    return np.full_like(g, 127.5)


def iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    i = ix * iy
    u = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i
    return i / u if u > 0 else 0.0


class VerSampler:
    """64 x 64 grey stretched crops: faces (upright, as the detector's boxes
    cut them) and non-faces (backgrounds, non-face parts of face images)."""

    def __init__(self, seed, faces, negatives):
        self.rng = random.Random(seed)
        self.faces = [f for f in faces if f[1]]
        self.negatives = negatives

    def positive(self):
        r = self.rng
        path, boxes, _ = r.choice(self.faces)
        b = r.choice(boxes)
        img = load_rgb(path)
        fs = max(b[2] - b[0], b[3] - b[1]) * r.uniform(0.85, 1.25)
        cx = (b[0] + b[2]) / 2 + r.uniform(-0.12, 0.12) * fs
        cy = (b[1] + b[3]) / 2 + r.uniform(-0.12, 0.12) * fs
        # Faces smaller than the crop come up blocky, as nearest sampling makes them.
        res = 64 if r.random() < 0.5 else r.randrange(16, 64)
        c = crop_resize(img, cx - fs / 2, cy - fs / 2, cx + fs / 2, cy + fs / 2, res, res)
        if res != 64:
            c = crop_resize(c, 0, 0, res, res, 64, 64)
        if r.random() < 0.5:
            c = c[:, ::-1]
        return c

    def negative(self):
        r = self.rng
        if r.random() < 0.6:
            img = load_rgb(r.choice(self.negatives), 1400)
            boxes = []
        else:
            path, boxes, _ = r.choice(self.faces)
            img = load_rgb(path)
        h, w = img.shape[:2]
        for _ in range(50):
            s = math.exp(r.uniform(math.log(16), math.log(min(w, h))))
            x, y = r.uniform(0, w - s), r.uniform(0, h - s)
            win = (x, y, x + s, y + s)
            if all(iou(win, b) < 0.25 for b in boxes):
                return crop_resize(img, *win, 64, 64)
        return crop_resize(img, 0, 0, 64, 64, 64, 64)

    def sample(self):
        pos = self.rng.random() < 0.5
        c = self.positive() if pos else self.negative()
        c = photometric(np.ascontiguousarray(c), self.rng)
        return grey_stretch(c.astype(np.float32)), int(pos)
