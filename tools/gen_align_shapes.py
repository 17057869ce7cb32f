#!/usr/bin/env python3
"""Writes the aligner's landmark data (src/face/models/fa_shapes.cpp): the
29-point mean shape of landmark network A, the 226-point mean shape of network
B and the three pose vectors.

These are not trained values. The 226-point face is laid out from the
35-point reference face of the landmark box (the other points are
interpolated along their contours), the 29-point shape is a subset of it, and
the pose vectors come from a simple depth model of that face:

- the face box is the reference face's own box, (45, 40)..(155, 150) in its
  200-unit frame; network A's patch is that box widened by 1.25 about its
  centre, network B's patch the square the aligner makes from the 29 points
  (1.25 x their larger extent, centred): a face on its mean shape gives the
  same box again;
- each point gets a depth on an ellipsoid over the face (the nose stands out);
  a turn by a small yaw or pitch moves the points by that depth, and each pose
  vector is that motion, orthogonal to the mean shape, scaled so that its
  product with a centred, normalised shape is the angle in degrees (the first
  vector is the normalised mean shape itself).

The stored data are fitted from labelled faces by tools/train/train_landmarks.py,
which reuses this layout; this script overwrites them only with --placeholder.

Run:  python3 tools/gen_align_shapes.py --placeholder
"""
import math
import os
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "face", "models",
                   "fa_shapes.cpp")

BOX_INDEX = [0, 4, 8, 12, 18, 24, 28, 32, 36, 37, 41, 47, 57, 63, 67, 77, 83, 89, 95, 101,
             107, 113, 119, 133, 139, 148, 152, 154, 156, 160, 163, 166, 169, 176, 184]
REF = [(47.12, 78.90), (50.36, 104.92), (60.44, 128.59), (77.30, 146.10), (99.50, 154.78),
       (121.70, 146.10), (138.55, 128.59), (148.64, 104.92), (151.88, 78.91), (58.76, 57.84),
       (70.21, 51.02), (89.27, 58.54), (109.73, 58.54), (128.79, 51.02), (140.24, 57.84),
       (66.98, 69.48), (76.44, 65.55), (86.16, 71.38), (76.05, 72.85), (112.84, 71.38),
       (122.56, 65.55), (132.02, 69.48), (122.95, 72.85), (87.13, 103.64), (111.87, 103.64),
       (81.11, 120.73), (93.79, 116.04), (99.50, 116.95), (105.21, 116.04), (117.89, 120.73),
       (107.41, 130.35), (99.50, 131.83), (91.59, 130.35), (99.50, 121.19), (99.50, 124.64)]

# The 29 points of network A, as indices of the 226: jaw, brows, eyes, nose,
# mouth; point 3 is the chin and point 27 the point above the nose (roll).
A_INDEX = [0, 9, 13, 18, 23, 27, 36, 37, 41, 47, 57, 63, 67, 77, 83, 89, 95, 101, 107, 113,
           119, 133, 136, 139, 148, 160, 166, 190, 154]

MIRROR95 = (list(range(18, -1, -1)) + [34, 33, 32, 31, 30, 29, 38, 37, 36, 35] +
            [24, 23, 22, 21, 20, 19, 28, 27, 26, 25] + list(range(57, 50, -1)) +
            list(range(62, 57, -1)) + list(range(45, 38, -1)) + list(range(50, 45, -1)) +
            list(range(74, 62, -1)) + list(range(81, 74, -1)) + list(range(86, 81, -1)) +
            list(range(91, 86, -1)) + [94, 93, 92])


def lerp(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)


def path(p, knots):
    """Points between known indices, linear in the index."""
    for (i, a), (j, b) in zip(knots, knots[1:]):
        for k in range(i, j + 1):
            p[k] = lerp(a, b, (k - i) / (j - i))


def face226():
    p = [None] * 226
    known = dict(zip(BOX_INDEX, REF))
    path(p, [(i, known[i]) for i in (0, 4, 8, 12, 18, 24, 28, 32, 36)])            # jaw
    path(p, [(i, known[i]) for i in (37, 41, 47)])                                 # left brow
    path(p, [(i, known[i]) for i in (57, 63, 67)])                                 # right brow
    for j in range(9):                                                             # lower edges
        p[48 + j] = (p[46 - j][0], p[46 - j][1] + 6)
        p[68 + j] = (p[66 - j][0], p[66 - j][1] + 6)
    for g in (77, 101):                                                            # eye rings
        path(p, [(g + k, known[g + k]) for k in (0, 6, 12, 18)] + [(g + 24, known[g])])
    path(p, [(125, (93.0, 76.0)), (133, known[133]), (136, (99.5, 108.0)),         # nose
             (139, known[139]), (147, (106.0, 76.0))])
    path(p, [(i, known[i]) for i in (148, 152, 154, 156, 160)])                    # upper lip
    path(p, [(161, (115.5, 124.5)), (163, known[163]), (166, known[166]),          # lower lip
             (169, known[169]), (171, (83.5, 124.5))])
    p[172] = (85.0, 121.0)                                                         # inner lips
    path(p, [(173, (88.0, 120.4)), (176, known[176]), (179, (111.0, 120.4))])
    p[180] = (114.0, 121.0)
    path(p, [(181, (111.0, 123.6)), (184, known[184]), (187, (88.0, 123.6))])
    p[188] = lerp(known[77], known[89], 0.5)                                       # pupils
    p[189] = lerp(known[101], known[113], 0.5)
    path(p, [(190, (99.5, 70.0)), (193, (99.5, 97.0))])                            # bridge
    for k in range(32):                                                            # brow arc
        t = math.pi * (k + 1) / 33
        p[194 + k] = (99.5 - 52.4 * math.cos(t), 79.0 - 38.0 * math.sin(t))
    assert all(q is not None for q in p)
    return p


def to_frame(p, x0, y0, side):
    return [((x - x0) * 128.0 / side, (y - y0) * 128.0 / side) for x, y in p]


def square_box(pts, f):
    xs, ys = [x for x, _ in pts], [y for _, y in pts]
    side = f * max(max(xs) - min(xs), max(ys) - min(ys))
    cx, cy = (min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2
    return cx - side / 2, cy - side / 2, side


def subset95(p):
    idx = list(range(0, 37, 2)) + list(range(37, 148, 2)) + list(range(148, 187, 2))
    assert len(idx) == 95
    return [p[i] for i in idx], idx


def depth(i, x, y):
    z = 55.0 * math.sqrt(max(0.0, 1.0 - ((x - 99.5) / 56.0) ** 2 - ((y - 100.0) / 80.0) ** 2))
    if 125 <= i <= 147:
        z += 18.0 * (1.0 - abs(i - 136) / 12.0)
    return z


def pose_vectors(p):
    pts, idx = subset95(p)
    n = len(pts)
    mx = sum(x for x, _ in pts) / n
    my = sum(y for _, y in pts) / n
    m = []
    for x, y in pts:
        m += [x - mx, y - my]
    norm = math.sqrt(sum(v * v for v in m))
    mhat = [v / norm for v in m]
    vecs = [[v * 76.3 for v in mhat]]
    for axis in (0, 1):                       # yaw moves x by depth, pitch moves y
        d = []
        for (x, y), i in zip(pts, idx):
            z = depth(i, *p_ref[i])
            d += [z, 0.0] if axis == 0 else [0.0, -z]
        md = sum(d[2 * k] for k in range(n)) / n, sum(d[2 * k + 1] for k in range(n)) / n
        d = [d[k] - md[k % 2] for k in range(2 * n)]
        dm = sum(a * b for a, b in zip(d, mhat))
        dp = [a - dm * b for a, b in zip(d, mhat)]
        dd = sum(v * v for v in dp)
        vecs.append([v * (180.0 / math.pi) * norm / dd for v in dp])
    return vecs


def fmt(vals, per=8):
    lines = []
    for k in range(0, len(vals), per):
        lines.append("    " + ", ".join("%.4ff" % v for v in vals[k:k + per]) + ",")
    return "\n".join(lines)


def flat(pts):
    out = []
    for x, y in pts:
        out += [x, y]
    return out


p_ref = face226()


def main():
    if "--placeholder" not in sys.argv:
        print("fa_shapes.cpp holds fitted data; pass --placeholder to overwrite it")
        return
    # Network A sees the face box widened by 1.25.
    bx, by, bs = 45.0, 40.0, 110.0
    wide = (bx - 0.125 * bs, by - 0.125 * bs, 1.25 * bs)
    mean_a = to_frame([p_ref[i] for i in A_INDEX], *wide)
    # Network B sees the square the aligner makes from the 29 points.
    fine = square_box([p_ref[i] for i in A_INDEX], 1.25)
    mean_b = to_frame(p_ref, *fine)
    vecs = pose_vectors(p_ref)
    for k in range(95):
        assert MIRROR95[MIRROR95[k]] == k
    with open(OUT, "w") as f:
        f.write("// Generated by tools/gen_align_shapes.py: landmark data built from the\n"
                "// reference face and a depth model, not trained values.\n"
                "#include \"face/aligner/falign.h\"\n\n")
        f.write("// 29 points, x then y per point, in a 128-unit frame of network A's patch.\n")
        f.write("const float kFaMeanShapeA[2 * FA_INIT_POINTS] = {\n%s\n};\n\n" % fmt(flat(mean_a)))
        f.write("// 226 points in a 128-unit frame of network B's patch.\n")
        f.write("const float kFaMeanShapeB[FA_POINT_BUF] = {\n%s\n};\n\n" % fmt(flat(mean_b)))
        f.write("// Three vectors of 190: the mean direction, yaw and pitch weights.\n")
        f.write("const float kFaPoseVectors[3 * 2 * FA_SUBSET] = {\n%s\n};\n" %
                fmt(vecs[0] + vecs[1] + vecs[2]))
    print("mean A %.1f..%.1f  mean B %.1f..%.1f  |v| %s" % (
        min(flat(mean_a)), max(flat(mean_a)), min(flat(mean_b)), max(flat(mean_b)),
        " ".join("%.1f" % math.sqrt(sum(v * v for v in vec)) for vec in vecs)))


if __name__ == "__main__":
    main()
