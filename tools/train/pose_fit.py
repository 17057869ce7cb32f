"""Pose vectors fitted on the teacher's 3D meshes. Every mesh is brought to
the mean head's pose (rigid 3D fit), turned by known yaw and pitch angles,
projected, made into the 226 points (teacher_labels) and so into the 95-point
subset the aligner measures; the yaw and pitch weights are the least-squares
answers, in degrees, to those angles from the normalised subset, made
antisymmetric (yaw) and symmetric (pitch) under the subset's mirror table."""
import math
import random

import numpy as np

import gen_align_shapes as gas
import landmarks as L
import teacher_labels as TL

LAM = 1e-4
ANALYTIC = False  # the least-squares fit; True: the small-turn answer alone
YAW, PITCH = 35.0, 25.0


def rigid(src, dst):
    """Rotation R and shift t with dst ~ src R^T + t (least squares)."""
    sc, dc = src.mean(0), dst.mean(0)
    u, _, vt = np.linalg.svd((src - sc).T @ (dst - dc))
    d = np.sign(np.linalg.det(u @ vt))
    r = (u @ np.diag([1, 1, d]) @ vt).T
    return r, dc - sc @ r.T


def normalised(m):
    c = m - m.mean(0)
    return c / math.sqrt((c[:, :2] ** 2).sum(1).mean())


def turn(yaw, pitch):
    y, p = math.radians(yaw), math.radians(pitch)
    ry = np.array([[math.cos(y), 0, math.sin(y)], [0, 1, 0], [-math.sin(y), 0, math.cos(y)]])
    rx = np.array([[1, 0, 0], [0, math.cos(p), -math.sin(p)], [0, math.sin(p), math.cos(p)]])
    return rx @ ry


def mirror_op(v):
    """The weights w such that w . subset = v . mirrored subset, for centred
    points (mirroring negates x and permutes the points)."""
    v = v.reshape(-1, 2)
    out = np.zeros_like(v)
    for i, j in enumerate(gas.MIRROR95):
        out[i] = (-v[j][0], v[j][1])
    return out.reshape(-1)


def features(mm, fill, mesh3):
    p, _ = TL.points226(mm, fill, mesh3)
    # The aligner de-rolls the points by their roll measure (points 18 and 190).
    roll = math.atan2(p[18][1] - p[190][1], p[18][0] - p[190][0]) - math.pi / 2
    c, s = math.cos(-roll), math.sin(-roll)
    p = p @ np.array([[c, -s], [s, c]]).T
    q = L.subset95(p)
    q = q - q.mean(0)
    return (q / math.sqrt((q ** 2).sum())).reshape(-1)


def neutral_part(w, shape):
    """w without its part along the normalised subset of the shape, so that
    the shape itself answers 0."""
    q = L.subset95(np.asarray(shape, np.float64))
    q = q - q.mean(0)
    q = (q / math.sqrt((q ** 2).sum())).reshape(-1)
    return w - np.dot(w, q) * q


def fit(old, neutral=None, seed=5):
    """old: the three stored vectors, whose signs the fit keeps; neutral: a
    226-point shape that is to answer yaw and pitch 0 (the mean shape).
    Returns three vectors (the first is old's) and the fit's rms errors in
    degrees."""
    rng = random.Random(seed)
    teach = TL.load()
    meshes = [normalised(m) for ms in teach.values() for m in ms]
    # Image y grows downwards: make it a right-handed frame with y up.
    meshes = [m * np.array([1, -1, -1]) for m in meshes]
    ref = meshes[0]
    for _ in range(3):
        al = []
        for m in meshes:
            r, t = rigid(m, ref)
            al.append(m @ r.T + t)
        ref = np.mean(al, 0)
    # Frontal: the mean head turned into the plane of its own mirror image.
    mir = ref * np.array([-1, 1, 1])
    perm = [int(np.argmin(((mir - q) ** 2).sum(1))) for q in ref]
    r, _ = rigid(ref, mir[perm])
    ang = math.atan2(r[0, 2], r[0, 0]) / 2
    front = ref @ turn(math.degrees(ang), 0).T
    al = []
    for m in meshes:
        r, t = rigid(m, front)
        al.append(m @ r.T + t)
    mm, fill = _maps()
    xs, ys, ps = [], [], []
    for m in al:
        for _ in range(60):
            yaw, pitch = rng.uniform(-YAW, YAW), rng.uniform(-PITCH, PITCH)
            q = m @ turn(yaw, pitch).T
            xs.append(features(mm, fill, project(q)))
            ys.append(yaw)
            ps.append(pitch)
    x = np.array(xs)
    # The weights that answer a small turn by its angle: the mean change of
    # the normalised subset per degree, over its squared length.
    grads = []
    for k, step in ((1, (0.5, 0)), (2, (0, 0.5))):
        g = np.mean([(features(mm, fill, project(m @ turn(*step).T)) -
                      features(mm, fill, project(m @ turn(-step[0], -step[1]).T))) for m in al], 0)
        op = -1 if k == 1 else 1
        g = (g + op * mirror_op(g)) / 2
        grads.append(g / np.dot(g, g))
    vecs = [old[0]]
    if ANALYTIC:
        vecs += [g if np.dot(g, o) >= 0 else -g for g, o in zip(grads, old[1:])]
        stats = []
        for k, lab in ((1, ys), (2, ps)):
            op = -1 if k == 1 else 1
            a = (x + op * np.array([mirror_op(v) for v in x])) / 2
            w = grads[k - 1]
            stats.append(float(np.sqrt(np.mean((a @ w - np.array(lab)) ** 2))))
        return vecs, stats
    stats = []
    for k, (lab, op) in enumerate(((np.array(ys), -1), (np.array(ps), 1)), 1):
        # Solve on the part of the subset that survives the mirror step.
        a = (x + op * np.array([mirror_op(v) for v in x])) / 2
        lam = LAM
        w = np.linalg.solve(a.T @ a + lam * len(a) * np.eye(a.shape[1]), a.T @ lab)
        w = (w + op * mirror_op(w)) / 2
        if neutral is not None:
            w = neutral_part(w, neutral)
        stats.append(float(np.sqrt(np.mean((a @ w - lab) ** 2))))
        vecs.append(w if np.dot(w, old[k]) >= 0 else -w)
    return vecs, stats


def project(q):
    """A head in the y-up frame as image points (y down), 40 pixels a unit."""
    return np.concatenate([q[:, :1] * 40 + 100, -q[:, 1:2] * 40 + 100, -q[:, 2:] * 40], 1)


def _maps():
    teach = TL.load()
    pairs = []
    import facedata
    for path, boxes, marks in facedata.load_xml("training_with_face_landmarks.xml"):
        for b, d in zip(boxes, marks):
            best = max(teach[path], key=lambda m: facedata.iou(TL.mesh_bbox(m), b))
            pairs.append((best, d.astype(np.float64)))
    mm = TL.MeshMap(pairs)
    return mm, TL.uncovered_map(mm)
