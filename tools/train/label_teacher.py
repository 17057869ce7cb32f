#!/usr/bin/env python3
"""Labels faces with a dense teacher: a face detector and 468-point face mesh
run under Node (tools/train/teacher, wasm backend; `npm install` there
first). Every photograph outside the testing file is searched at several
scales; each face found is then run again on turned and scaled crops around
it and the meshes, mapped back, are averaged point by point. Writes
labels/teacher_faces.json: per image the faces' boxes (the training file's
box convention), their 468 mesh points (x, y, z) and the teacher's angles.

    nice /usr/bin/python3 tools/train/label_teacher.py
"""
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402

TEACHER = os.path.join(facedata.HERE, "teacher")
OUT = os.path.join(facedata.HERE, "labels", "teacher_faces.json")


def images():
    """Training-file photographs, the extra photographs with faces and the
    background photographs (searched too, to catch faces no one boxed)."""
    out = [p for p, _, _ in facedata.load_xml("training.xml")]
    out += [os.path.join(facedata.DATA, r) for r in ("faces/astronaut.png", "faces/bald_guys.jpg",
                                                     "faces/Tom_Cruise_avp_2014_4.jpg")]
    d = os.path.join(facedata.DATA, "sweeps", "myself")
    out += [os.path.join(d, f) for f in sorted(os.listdir(d)) if f.endswith(".jpg")]
    held = {os.path.basename(p) for p, _, _ in facedata.load_xml("testing.xml")}
    assert not any(os.path.basename(p) in held for p in out)
    return out


class Teacher:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="teacher-")
        self.proc = subprocess.Popen(["node", os.path.join(TEACHER, "teacher.js")], cwd=TEACHER,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.n = 0

    def faces(self, rgb):
        """Faces of an RGB uint8 image: [(score, box x1 y1 x2 y2, mesh 468 x 3)]."""
        h, w = rgb.shape[:2]
        path = os.path.join(self.tmp, "%d.rgb" % (self.n % 4))
        self.n += 1
        np.ascontiguousarray(rgb, np.uint8).tofile(path)
        self.proc.stdin.write("%s %d %d\n" % (path, w, h))
        self.proc.stdin.flush()
        res = json.loads(self.proc.stdout.readline())
        out = []
        for f in res["faces"]:
            m = np.array(f["mesh"], np.float64)
            if m.shape != (468, 3):
                continue
            out.append((min(f["boxScore"] or 0, f["faceScore"] or 0), m))
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def warp(rgb, m, size):
    """size x size crop: crop pixel (c, r) samples the image at m @ (c, r, 1)."""
    inv = np.linalg.inv(np.vstack([m, [0, 0, 1]]))[:2]
    im = Image.fromarray(rgb)
    return np.asarray(im.transform((size, size), Image.AFFINE, tuple(m.reshape(-1)), Image.BILINEAR)), inv


def to_image(mesh, m):
    """Mesh points of a crop back into the image (z scaled with x and y)."""
    xy = mesh[:, :2] @ m[:, :2].T + m[:, 2]
    z = mesh[:, 2:] * math.sqrt(abs(np.linalg.det(m[:, :2])))
    return np.concatenate([xy, z], 1)


def mesh_box(mesh):
    x1, y1 = mesh[:, :2].min(0)
    x2, y2 = mesh[:, :2].max(0)
    return (x1, y1, x2, y2)


def search(t, rgb):
    """Faces of a whole photograph: the image and overlapping tiles at a few
    scales, duplicates merged by their mesh boxes."""
    h, w = rgb.shape[:2]
    found = []
    for side in (512, 1024, 1536, 2048):
        s = side / max(w, h)
        if s > 4.0:
            continue
        tile = 512
        cw, ch = w * s, h * s
        xs = [0.0] if cw <= tile else list(np.linspace(0, cw - tile, int(math.ceil((cw - tile) / 256)) + 1))
        ys = [0.0] if ch <= tile else list(np.linspace(0, ch - tile, int(math.ceil((ch - tile) / 256)) + 1))
        for y0 in ys:
            for x0 in xs:
                m = np.array([[1 / s, 0, x0 / s], [0, 1 / s, y0 / s]])
                crop, _ = warp(rgb, m, tile)
                for score, mesh in t.faces(crop):
                    if score >= 0.5:
                        found.append((score, to_image(mesh, m)))
    found.sort(key=lambda f: -f[0])
    keep = []
    for score, mesh in found:
        if all(facedata.iou(mesh_box(mesh), mesh_box(k)) < 0.3 for _, k in keep):
            keep.append((score, mesh))
    return keep


def refine(t, rgb, mesh):
    """The face's mesh averaged over crops turned by -20..20 degrees and
    scaled by 0.8..1.25 around it; None when too few runs find it."""
    x1, y1, x2, y2 = mesh_box(mesh)
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    side = max(x2 - x1, y2 - y1)
    runs = []
    for deg in (0, -20, 20):
        for zoom in (1.0, 0.8, 1.25):
            a = math.radians(deg)
            k = side * 2.2 / zoom / 256
            c, s = math.cos(a) * k, math.sin(a) * k
            m = np.array([[c, -s, cx - 128 * c + 128 * s], [s, c, cy - 128 * s - 128 * c]])
            crop, _ = warp(rgb, m, 256)
            best = None
            for score, q in t.faces(crop):
                q = to_image(q, m)
                o = facedata.iou(mesh_box(q), (x1, y1, x2, y2))
                if score >= 0.5 and o > 0.5 and (best is None or o > best[0]):
                    best = (o, q)
            if best:
                runs.append(best[1])
    if len(runs) < 4:
        return None, 0
    runs = np.array(runs)
    med = np.median(runs, 0)
    spread = float(np.median(np.linalg.norm(runs[:, :, :2] - med[:, :2], axis=2)) / side)
    return med, spread


def main():
    t = Teacher()
    out = {}
    for path in images():
        rgb = facedata.load_rgb(path)
        rel = os.path.relpath(path, facedata.DATA)
        faces = []
        for score, mesh in search(t, rgb):
            med, spread = refine(t, rgb, mesh)
            if med is None:
                continue
            faces.append({"score": round(score, 3), "spread": round(spread, 4),
                          "mesh": [[round(v, 2) for v in p] for p in med.tolist()]})
        print("%-40s %d faces" % (rel, len(faces)), flush=True)
        out[rel] = faces
    t.close()
    with open(OUT, "w") as f:
        json.dump(out, f, sort_keys=True, separators=(",", ":"))


if __name__ == "__main__":
    main()
