#!/usr/bin/env python3
"""Trains the face detector (single-shot, four turn classes) and writes
src/face/models/fd_detector_weights.bin. Seeded; run under nice:

    nice /usr/bin/python3 tools/train/train_detector.py [--steps N]
"""
import argparse
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facedata  # noqa: E402
import tqgraph  # noqa: E402
import widerdata  # noqa: E402

MEANS = torch.tensor([104.0, 117.0, 123.0]).view(1, 3, 1, 1)
VAR = (0.1, 0.2)
TOPK = 3
PER_FACE = True
NEG_RATIO, NEG_MIN = 3, 8


def priors_of(rec):
    ps = []
    for op in rec.ops:
        if op.kind == "priorbox":
            fm, im = op.ins
            ps.append(tqgraph.prior_boxes(fm.h, fm.w, im.h, im.w, op.mins))
    return torch.cat(ps)


def box_iou(a, b):
    lt = torch.max(a[:, None, :2], b[None, :, :2])
    rb = torch.min(a[:, None, 2:], b[None, :, 2:])
    wh = (rb - lt).clamp(min=0)
    inter = wh[..., 0] * wh[..., 1]
    aa = (a[:, 2] - a[:, 0]) * (a[:, 3] - a[:, 1])
    ab = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    return inter / (aa[:, None] + ab[None, :] - inter)


def encode(gt, pri):
    pc = (pri[:, :2] + pri[:, 2:]) / 2
    pw = pri[:, 2:] - pri[:, :2]
    gc = (gt[:, :2] + gt[:, 2:]) / 2
    gw = (gt[:, 2:] - gt[:, :2]).clamp(min=1e-4)
    return torch.cat([(gc - pc) / pw / VAR[0], torch.log(gw / pw) / VAR[1]], 1)


def match(boxes, labels, pri, thr=0.35, ignore=None):
    """Targets of the priors; a prior that matches no face but overlaps an
    ignored box by 0.3 or more gets class -1 (neither face nor background)."""
    n = pri.shape[0]
    conf = torch.zeros(n, dtype=torch.long)
    loc = torch.zeros(n, 4)
    if ignore is not None and ignore.shape[0] > 0:
        conf[box_iou(ignore, pri).max(0)[0] >= 0.3] = -1
    if boxes.shape[0] == 0:
        return loc, conf, torch.zeros(n)
    ov = box_iou(boxes, pri)
    best_gt, best_gt_i = ov.max(0)
    # Every face keeps its best priors (up to TOPK with an overlap of 0.2 or
    # more): a face near the smallest prior's size overlaps few priors, and
    # with one positive its loss is drowned by the large faces' many.
    top_ov, top_i = ov.topk(min(TOPK, ov.shape[1]), dim=1)
    for g in range(boxes.shape[0]):
        for r, (o, p) in enumerate(zip(top_ov[g].tolist(), top_i[g].tolist())):
            if r == 0 or (o >= 0.2 and best_gt[p] < thr):
                best_gt_i[p] = g
                best_gt[p] = 1.0
    pos = best_gt >= thr
    conf[pos] = labels[best_gt_i[pos]]
    loc = encode(boxes[best_gt_i], pri)
    # Each face weighs the same in the loss, however many priors it matches.
    count = torch.bincount(best_gt_i[pos], minlength=boxes.shape[0]).float()
    weight = torch.zeros(n)
    used = (count > 0).sum().float()
    weight[pos] = pos.sum().float() / (used * count[best_gt_i[pos]]) if PER_FACE else 1.0
    return loc, conf, weight


def heads(net, x):
    env = net.run(x)
    d = [op for op in net.ops if op.kind == "detout"][0]
    loc = env[d.ins[0].m].reshape(x.shape[0], -1, 4)
    # Confidences before the softmax: the reshape's input.
    r = [op for op in net.ops if op.kind == "reshape"][0]
    logits = env[r.ins[0].m].reshape(x.shape[0], -1, 5)
    return loc, logits


def ssd_loss(loc_p, logit_p, loc_t, conf_t, w_t):
    pos = conf_t > 0
    npos = pos.sum().clamp(min=1).float()
    wp = w_t[pos]
    l_loc = (F.smooth_l1_loss(loc_p[pos], loc_t[pos], reduction="none").sum(1) * wp).sum() / npos
    ce = F.cross_entropy(logit_p.reshape(-1, 5), conf_t.reshape(-1), reduction="none",
                         ignore_index=-1).view(conf_t.shape)
    neg_ce = ce.clone().detach()
    neg_ce[pos] = 0
    neg_ce[conf_t < 0] = -1
    _, idx = neg_ce.sort(1, descending=True)
    _, rank = idx.sort(1)
    nneg = (pos.sum(1, keepdim=True) * NEG_RATIO).clamp(min=NEG_MIN, max=pos.shape[1] - 1)
    neg = rank < nneg
    l_conf = ((ce[pos] * wp).sum() + ce[neg].sum()) / npos
    return l_loc, l_conf


class Batches(torch.utils.data.IterableDataset):
    """Endless training batches: inputs less the means and the priors' targets.
    In a sampling process the samplers are seeded by the process's number."""

    def __init__(self, a, pri, faces, negatives, wider, nonfaces):
        self.a, self.pri = a, pri
        self.faces, self.negatives, self.wider, self.nonfaces = faces, negatives, wider, nonfaces

    def __iter__(self):
        a = self.a
        info = torch.utils.data.get_worker_info()
        k = info.id + 1 if info else 0
        old = facedata.DetSampler(a.seed + 7919 * k, self.faces, self.negatives)
        sampler = widerdata.MixSampler(a.seed + 1000 + 7919 * k, self.wider, old, self.nonfaces,
                                       p_wider=a.p_wider, p_mosaic=a.p_mosaic, p_whole=a.p_whole,
                                       face_px=tuple(a.face_px))
        while True:
            xs, lt, ct, wt = [], [], [], []
            for _ in range(a.batch):
                img, boxes, labels, ign = sampler.sample()
                xs.append(torch.from_numpy(img.copy()).permute(2, 0, 1))
                l, c, w = match(torch.from_numpy(boxes), torch.from_numpy(labels), self.pri,
                                ignore=torch.from_numpy(ign))
                lt.append(l)
                ct.append(c)
                wt.append(w)
            yield torch.stack(xs) - MEANS, torch.stack(lt), torch.stack(ct), torch.stack(wt)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--batch", type=int, default=24)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--minutes", type=float, default=1e9)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--out", default=None)
    ap.add_argument("--resume", default=None, help="start from this blob")
    ap.add_argument("--lr", type=float, default=3e-3, help="peak learning rate")
    ap.add_argument("--p-wider", type=float, default=0.5, help="share of group-photograph samples")
    ap.add_argument("--p-mosaic", type=float, default=0.12, help="share of non-face crop mosaics")
    ap.add_argument("--p-whole", type=float, default=0.3,
                    help="share of group-photograph samples fitted whole as the detector fits a frame")
    ap.add_argument("--face-px", type=float, nargs=2, default=(11.0, 77.0),
                    help="width range in the input of the chosen face of a zoomed group sample")
    ap.add_argument("--workers", type=int, default=0,
                    help="sampling processes, each seeded apart; 0 samples in the training process")
    ap.add_argument("--no-val", action="store_true",
                    help="train on the validation tenth of the group photographs too")
    ap.add_argument("--keep-every", type=int, default=0,
                    help="also keep the blob every this many steps as OUT.STEP")
    ap.add_argument("--neg-ratio", type=int, default=3,
                    help="hardest background priors an image per matched prior")
    ap.add_argument("--neg-min", type=int, default=8,
                    help="hardest background priors an image at the least (faceless samples)")
    ap.add_argument("--per-prior", action="store_true",
                    help="weigh every matched prior the same and keep only each face's best one")
    a = ap.parse_args()
    global TOPK, PER_FACE, NEG_RATIO, NEG_MIN
    NEG_RATIO, NEG_MIN = a.neg_ratio, a.neg_min
    if a.per_prior:
        TOPK, PER_FACE = 1, False
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    random.seed(a.seed)
    np.random.seed(a.seed)
    rec = tqgraph.build("fd_detector")
    net = tqgraph.TqNet(rec)
    if a.resume:
        with open(a.resume, "rb") as f:
            tqgraph.read_blob(net, f.read())
    pri = priors_of(rec)
    faces = facedata.load_xml("training.xml") + facedata.extra_faces()
    wider = widerdata.wider_split()[0] if a.no_val else widerdata.wider_train_val()[0]
    batches = Batches(a, pri, faces, facedata.negative_images(), wider, widerdata.nonface_crops())
    if a.workers > 0:
        stream = iter(torch.utils.data.DataLoader(batches, batch_size=None, num_workers=a.workers))
    else:
        stream = iter(batches)
    opt = torch.optim.AdamW(net.parameters(), lr=2e-3, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=a.lr, total_steps=a.steps, pct_start=0.05)
    t0 = time.time()
    for step in range(a.steps):
        x, lt, ct, wt = next(stream)
        loc_p, logit_p = heads(net, x)
        l_loc, l_conf = ssd_loss(loc_p, logit_p, lt, ct, wt)
        loss = l_loc + l_conf
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 10.0)
        opt.step()
        sched.step()
        if step % 10 == 0:
            print("step %5d  loc %.3f  conf %.3f  %.0fs" % (step, l_loc.item(), l_conf.item(), time.time() - t0),
                  flush=True)
        if a.keep_every and a.out and step % a.keep_every == a.keep_every - 1:
            save(net, "%s.%d" % (a.out, step + 1))
        if step % 100 == 99 or step == a.steps - 1 or time.time() - t0 > a.minutes * 60:
            save(net, a.out)
            if time.time() - t0 > a.minutes * 60:
                break
    save(net, a.out)


def save(net, out):
    if out:
        with open(out, "wb") as f:
            f.write(tqgraph.write_blob(net))
    else:
        tqgraph.save_stored("fd_detector", net)


if __name__ == "__main__":
    main()
