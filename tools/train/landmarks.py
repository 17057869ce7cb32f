"""Landmark labels, patches and shapes for the aligner's networks.

The 226-point layout is the one of tools/gen_align_shapes.py (jaw 0..36,
brows 37..76, eye rings 77..100 and 101..124, nose 125..147, outer lips
148..171, inner lips 172..187, pupils 188 and 189, bridge 190..193, the arc
over the brows 194..225). Labels come from the 68-point annotations: points
on annotated contours are interpolated along them; the brows' lower edges,
the nose sides and the arc over the brows, which no annotation covers, are
the reference face's points carried over by the similarity that best maps
the reference face onto the annotated points."""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gen_align_shapes as gas  # noqa: E402

A_INDEX = gas.A_INDEX
REF226 = np.array(gas.p_ref, np.float64)


def _path(out, pts68, knots):
    """knots: [(index226, index68 or point)], linear between them."""
    def pt(v):
        return pts68[v] if isinstance(v, int) else np.asarray(v, np.float64)
    for (i, a), (j, b) in zip(knots, knots[1:]):
        pa, pb = pt(a), pt(b)
        for k in range(i, j + 1):
            out[k] = pa + (pb - pa) * (k - i) / (j - i)


JAW_KNOTS = [0, 2, 4, 7, 9, 11, 13, 16, 18, 20, 22, 25, 27, 29, 31, 34, 36]


def similarity(src, dst):
    """a, b, tx, ty with dst ~ [a -b; b a] src + t (least squares)."""
    sc, dc = src.mean(0), dst.mean(0)
    s, d = src - sc, dst - dc
    n = (s ** 2).sum()
    a = (s[:, 0] * d[:, 0] + s[:, 1] * d[:, 1]).sum() / n
    b = (s[:, 0] * d[:, 1] - s[:, 1] * d[:, 0]).sum() / n
    t = dc - np.array([a * sc[0] - b * sc[1], b * sc[0] + a * sc[1]])
    return a, b, t


def apply_sim(sim, p):
    a, b, t = sim
    return np.stack([a * p[:, 0] - b * p[:, 1], b * p[:, 0] + a * p[:, 1]], 1) + t


def from68(d):
    """226 points from 68 annotated ones (dlib order)."""
    d = np.asarray(d, np.float64)
    p = np.full((226, 2), np.nan)
    _path(p, d, list(zip(JAW_KNOTS, range(17))))
    _path(p, d, [(37, 17), (39, 18), (42, 19), (44, 20), (47, 21)])
    _path(p, d, [(57, 22), (60, 23), (62, 24), (65, 25), (67, 26)])
    _path(p, d, [(77, 36), (81, 37), (85, 38), (89, 39), (93, 40), (97, 41), (100, d[36] + (d[41] - d[36]) * 0.75)])
    _path(p, d, [(101, 42), (105, 43), (109, 44), (113, 45), (117, 46), (121, 47),
                 (124, d[42] + (d[47] - d[42]) * 0.75)])
    _path(p, d, [(133, 31), (134, 32), (136, 33), (138, 34), (139, 35)])
    _path(p, d, [(148, 48), (150, 49), (152, 50), (154, 51), (156, 52), (158, 53), (160, 54)])
    _path(p, d, [(160, 54), (162, 55), (164, 56), (166, 57), (168, 58), (170, 59), (172, 48)])
    p[172] = d[60]
    _path(p, d, [(172, 60), (174, 61), (176, 62), (178, 63), (180, 64)])
    _path(p, d, [(180, 64), (182, 65), (184, 66), (186, 67), (188, 60)])
    p[188] = d[36:42].mean(0)
    p[189] = d[42:48].mean(0)
    _path(p, d, [(190, 27), (191, 28), (192, 29), (193, 30)])
    known = ~np.isnan(p[:, 0])
    sim = similarity(REF226[known], p[known])
    ref = apply_sim(sim, REF226)
    p[~known] = ref[~known]
    return p.astype(np.float32)


# Where each of the 68 annotated points sits in the 226 (fractional = between).
def index68():
    idx = [float(k) for k in JAW_KNOTS]
    idx += [37, 39, 42, 44, 47, 57, 60, 62, 65, 67]
    idx += [190, 191, 192, 193, 133, 134, 136, 138, 139]
    idx += [77, 81, 85, 89, 93, 97, 101, 105, 109, 113, 117, 121]
    idx += [148, 150, 152, 154, 156, 158, 160, 162, 164, 166, 168, 170]
    idx += [172, 174, 176, 178, 180, 182, 184, 186]
    assert len(idx) == 68
    return idx


def to68(p226):
    out = []
    for f in index68():
        i = int(math.floor(f))
        t = f - i
        out.append(p226[i] * (1 - t) + (p226[i + 1] * t if t else 0))
    return np.array(out)


def eye_distance68(d):
    return float(np.linalg.norm(d[36:42].mean(0) - d[42:48].mean(0)))


def grey(rgb):
    r, g, b = rgb[..., 0].astype(np.int32), rgb[..., 1].astype(np.int32), rgb[..., 2].astype(np.int32)
    return ((117 * b + 601 * g + 306 * r) >> 10).astype(np.float32)


def affine_crop(grey_img, m, size=64):
    """64 x 64 patch: pixel (c, r) samples the image at
    (m0 c + m1 r + m2, m3 c + m4 r + m5), bilinear, averaged over n x n
    neighbours when the patch shrinks the image (as the aligner crops)."""
    a, b = m[0], m[1]
    k = math.sqrt(a * a + b * b)
    n = 5 if k > 5.5 else (3 if k > 3.0 else 1)
    half = n // 2
    h, w = grey_img.shape
    c, r = np.meshgrid(np.arange(size), np.arange(size))
    x = m[0] * c + m[1] * r + m[2]
    y = m[3] * c + m[4] * r + m[5]
    ix, iy = np.floor(x).astype(np.int64), np.floor(y).astype(np.int64)
    fx, fy = x - ix, y - iy
    ok = (ix - half >= 0) & (ix + half <= w - 2) & (iy - half >= 0) & (iy + half <= h - 2)
    acc = np.zeros((size, size), np.float32)
    for ty in range(-half, half + 1):
        for tx in range(-half, half + 1):
            X = np.clip(ix + tx, 0, w - 2)
            Y = np.clip(iy + ty, 0, h - 2)
            v = (grey_img[Y, X] * (1 - fx) + grey_img[Y, X + 1] * fx) * (1 - fy) + \
                (grey_img[Y + 1, X] * (1 - fx) + grey_img[Y + 1, X + 1] * fx) * fy
            acc += v
    acc = np.floor(acc / (n * n))
    acc[~ok] = 0
    return acc


def rotation_about(w, h, angle):
    s, c = math.sin(angle), math.cos(angle)
    return np.array([c, -s, (h * s - w * c + w) / 2, s, c, (-h * c - w * s + h) / 2])


def mat(m):
    return np.array([[m[0], m[1], m[2]], [m[3], m[4], m[5]], [0, 0, 1]])


def wide_transform(rect):
    """Network A's crop transform for an upright face rectangle (x, y, w, h)."""
    x, y, w, h = rect
    x0, y0 = int(x - 0.125 * w), int(y - 0.125 * h)
    bw, bh = int(1.25 * w), int(1.25 * h)
    return np.array([bw / 64.0, 0, x0, 0, bh / 64.0, y0])


def roll_of(p29):
    return math.atan2(p29[3][1] - p29[27][1], p29[3][0] - p29[27][0]) - 1.5707963705062866


def fine_box(p29):
    xs, ys = p29[:, 0], p29[:, 1]
    side = 1.25 * max(xs.max() - xs.min(), ys.max() - ys.min())
    cx, cy = (xs.min() + xs.max()) / 2, (ys.min() + ys.max()) / 2
    return int(cx - side / 2), int(cy - side / 2), int(side)


def fine_transform(box, roll):
    """Fine patch to image: box corner + turn about the patch centre / scale."""
    x, y, side = box
    k = side / 64.0
    r = rotation_about(64, 64, roll)
    t = r * k
    t[2] += x
    t[5] += y
    return t


def to_patch(m, pts):
    inv = np.linalg.inv(mat(m))
    q = np.concatenate([pts, np.ones((len(pts), 1))], 1) @ inv.T
    return q[:, :2]


def brightness_remap(patch):
    s = patch.reshape(-1)[::8]
    bright = (s > 200).mean()
    dark = (s < 30).mean()
    if bright > 0.35:
        return np.floor(np.minimum(np.exp(patch / 35.0) - 1, 255))
    if dark > 0.8:
        q = 255.0 * (patch / 255.0) ** 1.3
        return np.floor(np.minimum(39 * np.log(q + 1), 255))
    return patch


def subset95(p):
    idx = list(range(0, 37, 2)) + list(range(37, 148, 2)) + list(range(148, 187, 2))
    return p[idx]
