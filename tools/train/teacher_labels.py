"""The teacher's meshes (labels/teacher_faces.json, made by label_teacher.py)
as landmark and box labels. A mesh becomes the 68 annotated points by a
small linear model per point (a few nearby mesh points and an offset in a
normalised face frame) fitted on the training file's annotated faces; the
226 points then follow as from the annotations, except the points no
annotation covers, which follow the mesh point nearest to them in the mean
face. Boxes take the training file's convention from the 68 points by the
median scale and shift fitted on the same faces."""
import json
import os

import numpy as np

import facedata
import landmarks as L

K = 4  # mesh points per annotated point


def load():
    with open(os.path.join(facedata.HERE, "labels", "teacher_faces.json")) as f:
        d = json.load(f)
    return {os.path.join(facedata.DATA, k): [np.array(x["mesh"], np.float64) for x in v]
            for k, v in sorted(d.items())}


def sim_to(src, dst):
    return L.similarity(src, dst)


def inverse(sim):
    a, b, t = sim
    n = a * a + b * b
    ai, bi = a / n, -b / n
    ti = -np.array([ai * t[0] - bi * t[1], bi * t[0] + ai * t[1]])
    return ai, bi, ti


class MeshMap:
    def __init__(self, pairs):
        """pairs: [(mesh 468 x 3, annotated 68 x 2)]."""
        ref = pairs[0][0][:, :2]
        for _ in range(3):
            ref = np.mean([L.apply_sim(sim_to(m[:, :2], ref), m[:, :2]) for m, _ in pairs], 0)
        ref = (ref - ref.mean(0)) / np.sqrt(((ref - ref.mean(0)) ** 2).sum(1).mean()) * 50 + 100
        self.ref = ref
        norm = [(L.apply_sim(sim_to(m[:, :2], ref), m[:, :2]), L.apply_sim(sim_to(m[:, :2], ref), d))
                for m, d in pairs]
        tgt = np.mean([d for _, d in norm], 0)
        self.near, self.w = [], []
        for k in range(68):
            near = np.argsort(((ref - tgt[k]) ** 2).sum(1))[:K]
            self.near.append(near)
            self.w.append(self._fit(norm, k, near))
        self.pairs = pairs

    @staticmethod
    def _fit(norm, k, near, lam=1e-2):
        # d_k - m_near0 = sum_j w_j (m_nearj - m_near0) + c, per face and axis.
        rows, ys = [], []
        for m, d in norm:
            base = m[near[0]]
            for ax in range(2):
                rows.append([m[j][ax] - base[ax] for j in near[1:]] + [1.0 if ax == 0 else 0.0,
                                                                      1.0 if ax == 1 else 0.0])
                ys.append(d[k][ax] - base[ax])
        a, y = np.array(rows), np.array(ys)
        reg = lam * np.eye(a.shape[1])
        reg[-2:, -2:] = 0
        return np.linalg.solve(a.T @ a + reg * len(ys), a.T @ y)

    def to68(self, mesh):
        sim = sim_to(mesh[:, :2], self.ref)
        m = L.apply_sim(sim, mesh[:, :2])
        out = np.zeros((68, 2))
        for k in range(68):
            near, w = self.near[k], self.w[k]
            base = m[near[0]]
            out[k] = base + sum(w[i] * (m[near[i + 1]] - base) for i in range(K - 1)) + w[-2:]
        return L.apply_sim(inverse(sim), out)

    def loo_error(self):
        """Leave-one-face-out error of the mapping over the eye distance."""
        errs = []
        for i, (m, d) in enumerate(self.pairs):
            rest = MeshMap.__new__(MeshMap)
            rest.ref = self.ref
            norm = [(L.apply_sim(sim_to(q[:, :2], self.ref), q[:, :2]), L.apply_sim(sim_to(q[:, :2], self.ref), e))
                    for j, (q, e) in enumerate(self.pairs) if j != i]
            rest.near = self.near
            rest.w = [MeshMap._fit(norm, k, self.near[k]) for k in range(68)]
            p = rest.to68(m)
            errs.append(np.linalg.norm(p - d, axis=1).mean() / L.eye_distance68(d))
        return float(np.mean(errs))


def uncovered_map(mm):
    """For every 226 point that no annotation covers: the mesh point nearest
    to it in the mean face and its offset there."""
    ref68 = np.mean([L.apply_sim(sim_to(m[:, :2], mm.ref), d) for m, d in mm.pairs], 0)
    p226 = L.from68(ref68).astype(np.float64)
    known = np.zeros(226, bool)
    known[[int(round(v)) for v in L.index68()]] = True
    fill = {}
    for i in np.nonzero(~known)[0]:
        j = int(np.argmin(((mm.ref - p226[i]) ** 2).sum(1)))
        fill[int(i)] = (j, p226[i] - mm.ref[j])
    return fill


def points226(mm, fill, mesh, d68=None):
    if d68 is None:
        d68 = mm.to68(mesh)
    p = L.from68(d68).astype(np.float64)
    # Points between annotated knots (jaw, brows, eye rings, lips) stay
    # interpolated; the ones from the reference face follow the mesh.
    inter = set(range(0, 37)) | set(range(37, 48)) | set(range(57, 68)) | set(range(77, 125)) | \
        set(range(133, 140)) | set(range(148, 194))
    sim = sim_to(mesh[:, :2], mm.ref)
    inv = inverse(sim)
    m = L.apply_sim(sim, mesh[:, :2])
    for i, (j, off) in fill.items():
        if i in inter:
            continue
        p[i] = L.apply_sim(inv, (m[j] + off)[None])[0]
    return p, d68


def box_fit(pairs_box):
    """Median scale and shift from the 68 points' eye-mouth frame to the boxes."""
    ss, sx, sy = [], [], []
    for d, b in pairs_box:
        c, s = frame68(d)
        ss.append((b[2] - b[0]) / s)
        sx.append(((b[0] + b[2]) / 2 - c[0]) / s)
        sy.append(((b[1] + b[3]) / 2 - c[1]) / s)
    return float(np.median(ss)), float(np.median(sx)), float(np.median(sy))


def frame68(d):
    # Centre and size of a face from its 68 points: bounding box of them.
    lo, hi = d.min(0), d.max(0)
    return (lo + hi) / 2, float(max(hi - lo))


def box_of(d68, fit):
    s, ox, oy = fit
    c, side = frame68(d68)
    n = side * s
    cx, cy = c[0] + ox * side, c[1] + oy * side
    return (cx - n / 2, cy - n / 2, cx + n / 2, cy + n / 2)


def build():
    """(faces, stats): faces as [(path, box, 226 points, 68 points, mesh, annotated)]
    for every teacher face; an annotated face of the training file keeps its
    annotation (the teacher's mesh goes along for its depth)."""
    teach = load()
    pairs, pairs_box, ann = [], [], {}
    for path, boxes, marks in facedata.load_xml("training_with_face_landmarks.xml"):
        for b, d in zip(boxes, marks):
            if d is None:
                continue
            best = None
            for m in teach.get(path, []):
                o = facedata.iou(mesh_bbox(m), b)
                if best is None or o > best[0]:
                    best = (o, m)
            if best and best[0] > 0.2:
                pairs.append((best[1], d.astype(np.float64)))
                pairs_box.append((d.astype(np.float64), b))
                ann[id(best[1])] = (b, d.astype(np.float64))
    mm = MeshMap(pairs)
    fill = uncovered_map(mm)
    fit = box_fit(pairs_box)
    faces = []
    for path, meshes in teach.items():
        for m in meshes:
            p, d68 = points226(mm, fill, m)
            if id(m) in ann:
                b, d = ann[id(m)]
                p, _ = points226(mm, fill, m, d)
                faces.append((path, tuple(b), p, d, m, True))
            else:
                faces.append((path, box_of(d68, fit), p, d68, m, False))
    return faces, {"pairs": len(pairs), "loo": mm.loo_error(), "box": fit}


def mesh_bbox(m):
    lo, hi = m[:, :2].min(0), m[:, :2].max(0)
    return (lo[0], lo[1], hi[0], hi[1])
