#!/usr/bin/env python3
"""Boxes the faces of photographs outside the two labelled files with
OpenCV's Haar frontal-face cascade (Debian opencv-data) and writes them, in
the labelled files' box convention, to labels/extra_boxes.json. The
cascade's boxes are mapped to that convention by the mean scale and shift
fitted on the training file's faces."""
import json
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402

CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"
EXTRA = ["faces/astronaut.png", "faces/bald_guys.jpg", "faces/Tom_Cruise_avp_2014_4.jpg"] + \
    ["sweeps/myself/%s" % f for f in sorted(os.listdir(os.path.join(facedata.DATA, "sweeps", "myself")))
     if f.endswith(".jpg")]


def detect(cc, path):
    g = cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2GRAY)
    r = cc.detectMultiScale(g, 1.1, 5, minSize=(20, 20))
    return [(float(x), float(y), float(x + w), float(y + h)) for x, y, w, h in (r if len(r) else [])]


def main():
    cc = cv2.CascadeClassifier(CASCADE)
    # Fit: labelled box = haar centre + shift * size, size * scale.
    ds, dx, dy = [], [], []
    for path, boxes, _ in facedata.load_xml("training.xml"):
        for h in detect(cc, path):
            best = max(boxes, key=lambda b: facedata.iou(b, h))
            if facedata.iou(best, h) < 0.3:
                continue
            hs = h[2] - h[0]
            ds.append((best[2] - best[0]) / hs)
            dx.append(((best[0] + best[2]) - (h[0] + h[2])) / 2 / hs)
            dy.append(((best[1] + best[3]) - (h[1] + h[3])) / 2 / hs)
    s, ox, oy = float(np.median(ds)), float(np.median(dx)), float(np.median(dy))
    print("haar to labelled boxes: %d pairs, scale %.3f, shift %.3f %.3f" % (len(ds), s, ox, oy))
    out = {}
    for rel in EXTRA:
        boxes = []
        for h in detect(cc, os.path.join(facedata.DATA, rel)):
            hs = h[2] - h[0]
            cx = (h[0] + h[2]) / 2 + ox * hs
            cy = (h[1] + h[3]) / 2 + oy * hs
            n = hs * s
            boxes.append([round(cx - n / 2, 1), round(cy - n / 2, 1), round(cx + n / 2, 1), round(cy + n / 2, 1)])
        print("%-40s %d faces" % (rel, len(boxes)))
        out[rel] = boxes
    os.makedirs(os.path.join(facedata.HERE, "labels"), exist_ok=True)
    with open(os.path.join(facedata.HERE, "labels", "extra_boxes.json"), "w") as f:
        json.dump(out, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
