#!/usr/bin/env python3
"""Held-out figures of a detector blob in PyTorch (whole image fitted into
192 x 192 as the detector fits it, four turns): recall at IoU 0.5 and false
detections per image at a score threshold, before the verifier.

    eval_detector.py BLOB [--threshold 0.3] [--file training.xml|extra] [--sizes]
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402
import tqgraph  # noqa: E402
import train_detector as td  # noqa: E402


def nms(boxes, scores, thr=0.45):
    order = scores.argsort()[::-1]
    keep = []
    for i in order:
        if all(facedata.iou(boxes[i], boxes[j]) <= thr for j in keep):
            keep.append(i)
    return keep


def decode(loc, pri):
    pc = (pri[:, :2] + pri[:, 2:]) / 2
    pw = pri[:, 2:] - pri[:, :2]
    c = pc + loc[:, :2] * 0.1 * pw
    wh = pw * torch.exp(loc[:, 2:] * 0.2)
    return torch.cat([c - wh / 2, c + wh / 2], 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("blob")
    ap.add_argument("--threshold", type=float, default=0.3)
    ap.add_argument("--file", default="testing.xml", help="labelled file; 'extra' for the extra photographs")
    ap.add_argument("--sizes", action="store_true", help="recall by face size in the input")
    a = ap.parse_args()
    torch.set_num_threads(2)
    rec = tqgraph.build("fd_detector")
    net = tqgraph.TqNet(rec)
    tqgraph.read_blob(net, open(a.blob, "rb").read())
    pri = td.priors_of(rec)
    for k in range(4):
        found = faces = wrong = images = 0
        by_size = {}
        photos = facedata.extra_faces() if a.file == "extra" else facedata.load_xml(a.file)
        for path, boxes, _ in photos:
            if not boxes:
                continue
            img = facedata.load_rgb(path)
            h, w = img.shape[:2]
            s = max(w, h)
            x1, y1 = (w - s) / 2, (h - s) / 2
            t = facedata.crop_resize(img, x1, y1, x1 + s, y1 + s, 192, 192)
            nb = [((b[0] - x1) / s, (b[1] - y1) / s, (b[2] - x1) / s, (b[3] - y1) / s) for b in boxes]
            t = np.ascontiguousarray(np.rot90(t, k))
            nb = facedata.rot_boxes(nb, k, 192)
            x = torch.from_numpy(t[:, :, ::-1].astype(np.float32).copy()).permute(2, 0, 1)[None] - td.MEANS
            with torch.no_grad():
                loc, logit = td.heads(net, x)
            prob = torch.softmax(logit[0], 1)
            score, label = prob[:, 1:].max(1)
            d = decode(loc[0], pri)
            sel = (score >= a.threshold).nonzero().reshape(-1).tolist()
            db = [d[i].tolist() for i in sel]
            keep = nms(db, score[sel].numpy()) if sel else []
            dets = [db[i] for i in keep]
            used = set()
            for q in dets:
                best = max(range(len(nb)), key=lambda g: facedata.iou(q, nb[g]))
                if best not in used and facedata.iou(q, nb[best]) >= 0.5:
                    used.add(best)
                    found += 1
                else:
                    wrong += 1
            for g, b in enumerate(nb):
                bin_ = min(int((b[2] - b[0]) * 192 // 8) * 8, 64)
                hit = by_size.setdefault(bin_, [0, 0])
                hit[0] += g in used
                hit[1] += 1
            faces += len(nb)
            images += 1
        print("turn %3d: recall %.3f (%d/%d), false per image %.2f" % (k * 90, found / faces, found, faces,
                                                                        wrong / images))
        if a.sizes:
            print("   by size in the input: " + ", ".join("%d+ px %d/%d" % (k, v[0], v[1])
                                                         for k, v in sorted(by_size.items())))


if __name__ == "__main__":
    main()
