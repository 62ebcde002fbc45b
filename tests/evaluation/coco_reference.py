#!/usr/bin/python3
"""Independent COCO-style box AP, written from the published COCO evaluation rules.

Input (JSON file, first argument; or a list of such documents): {"mode": "coco" | "studio", "truth": <COCO ground truth>,
"results": [<COCO result>...]}. Output (stdout): {"classes": {name: {"ap50", "ap"}},
"map50", "map", "seconds"} with null where a class has no truth box.

mode "coco": the usual evaluation (area range "all", at most 100 detections per picture, crowd
truth ignored, thresholds and sums in double precision, precision divided by tp+fp+eps).
mode "studio": the studio's rules: no cap per picture, crowd boxes are ordinary truth, boxes
become fractions of the picture in single precision, IoU, recall/precision, the recall steps
i/100 and the IoU thresholds are single precision, sums run in order, no eps.
"""
import json
import sys
import time

import numpy as np


def iou_matrix_f64(dets, gts, crowd):
    # xywh pixel boxes; crowd truth uses the detection's area as the union (COCO).
    if len(dets) == 0 or len(gts) == 0:
        return np.zeros((len(dets), len(gts)))
    d = np.asarray(dets, dtype=np.float64)
    g = np.asarray(gts, dtype=np.float64)
    dx1, dy1, dx2, dy2 = d[:, 0:1], d[:, 1:2], d[:, 0:1] + d[:, 2:3], d[:, 1:2] + d[:, 3:4]
    gx1, gy1, gx2, gy2 = g[:, 0], g[:, 1], g[:, 0] + g[:, 2], g[:, 1] + g[:, 3]
    iw = np.clip(np.minimum(dx2, gx2) - np.maximum(dx1, gx1), 0, None)
    ih = np.clip(np.minimum(dy2, gy2) - np.maximum(dy1, gy1), 0, None)
    inter = iw * ih
    da = (d[:, 2] * d[:, 3])[:, None]
    ga = (g[:, 2] * g[:, 3])[None, :]
    union = np.where(np.asarray(crowd)[None, :], da, da + ga - inter)
    return np.where(union > 0, inter / np.where(union > 0, union, 1), 0.0)


def fractions_f32(box, w, h):
    f = np.float32
    W, H = f(max(w, 1)), f(max(h, 1))
    x, y, bw, bh = (f(v) for v in box)
    return np.array([x / W, y / H, (x + bw) / W, (y + bh) / H], dtype=np.float32)


def iou_matrix_f32(dets, gts):
    # Boxes as single-precision fractions (x1, y1, x2, y2); negative sizes count as 0.
    if len(dets) == 0 or len(gts) == 0:
        return np.zeros((len(dets), len(gts)), dtype=np.float32)
    d = np.asarray(dets, dtype=np.float32)
    g = np.asarray(gts, dtype=np.float32)
    zero = np.float32(0)
    iw = np.maximum(np.minimum(d[:, 2:3], g[None, :, 2]) - np.maximum(d[:, 0:1], g[None, :, 0]), zero)
    ih = np.maximum(np.minimum(d[:, 3:4], g[None, :, 3]) - np.maximum(d[:, 1:2], g[None, :, 1]), zero)
    inter = iw * ih
    da = (np.maximum(d[:, 2] - d[:, 0], zero) * np.maximum(d[:, 3] - d[:, 1], zero))[:, None]
    ga = (np.maximum(g[:, 2] - g[:, 0], zero) * np.maximum(g[:, 3] - g[:, 1], zero))[None, :]
    union = da + ga - inter
    safe = np.where(union > zero, union, np.float32(1))
    return np.where(union > zero, inter / safe, zero).astype(np.float32)


def evaluate(doc):
    studio = doc["mode"] == "studio"
    truth, results = doc["truth"], doc["results"]
    ftype = np.float32 if studio else np.float64
    if studio:
        iou_thrs = [np.float32(t) for t in ("0.5", "0.55", "0.6", "0.65", "0.7", "0.75", "0.8", "0.85", "0.9", "0.95")]
        rec_thrs = [np.float32(i) / np.float32(100) for i in range(101)]
    else:
        iou_thrs = list(np.linspace(0.5, 0.95, 10))
        rec_thrs = list(np.linspace(0.0, 1.0, 101))
    max_dets = None if studio else 100

    images = {im["id"]: im for im in truth["images"]}
    img_ids = sorted(images)
    cats = truth.get("categories", [])
    cat_ids = sorted(c["id"] for c in cats)
    gts, dts = {}, {}
    for a in truth.get("annotations", []):
        gts.setdefault((a["image_id"], a["category_id"]), []).append(a)
    for r in results:
        dts.setdefault((r["image_id"], r["category_id"]), []).append(r)

    out = {}
    for cat in cat_ids:
        # per threshold: pooled (score, matched, ignored) in image order, then stable by score
        scores, matched, ignored = [], [[] for _ in iou_thrs], []
        npig = 0
        for img in img_ids:
            g = gts.get((img, cat), [])
            d = dts.get((img, cat), [])
            crowd = [bool(a.get("iscrowd", 0)) and not studio for a in g]
            # non-ignored truth first (stable), as COCO orders it
            gorder = sorted(range(len(g)), key=lambda i: crowd[i])
            g = [g[i] for i in gorder]
            crowd = [crowd[i] for i in gorder]
            npig += sum(1 for c in crowd if not c)
            dscore = np.array([x["score"] for x in d], dtype=ftype)
            dorder = np.argsort(-dscore, kind="mergesort")
            if max_dets is not None:
                dorder = dorder[:max_dets]
            d = [d[i] for i in dorder]
            if studio:
                im = images[img]
                ious = iou_matrix_f32([fractions_f32(x["bbox"], im["width"], im["height"]) for x in d],
                                      [fractions_f32(a["bbox"], im["width"], im["height"]) for a in g])
            else:
                ious = iou_matrix_f64([x["bbox"] for x in d], [a["bbox"] for a in g], crowd)
            dig_all = []
            for ti, t in enumerate(iou_thrs):
                gtm = [False] * len(g)
                dig = []
                for di in range(len(d)):
                    best = t if studio else min(t, 1 - 1e-10)
                    m = -1
                    for gi in range(len(g)):
                        if gtm[gi] and not crowd[gi]:
                            continue
                        if m > -1 and not crowd[m] and crowd[gi]:
                            break
                        if ious[di, gi] < best:
                            continue
                        best = ious[di, gi]
                        m = gi
                    if m > -1:
                        gtm[m] = True
                    matched[ti].append(m > -1)
                    dig.append(m > -1 and crowd[m])
                dig_all.append(dig)
            scores.extend(x["score"] for x in d)
            ignored.append(dig_all)
        if npig == 0:
            out[cat] = (None, None)
            continue
        sc = np.array(scores, dtype=ftype)
        order = np.argsort(-sc, kind="mergesort")
        aps = []
        for ti in range(len(iou_thrs)):
            ig = np.array([x for per_img in ignored for x in per_img[ti]], dtype=bool)
            m = np.array(matched[ti], dtype=bool)
            if len(m) == 0:
                aps.append(ftype(0))
                continue
            m, ig = m[order], ig[order]
            tp = np.cumsum(m & ~ig).astype(ftype)
            fp = np.cumsum(~m & ~ig).astype(ftype)
            rc = tp / ftype(npig)
            pr = tp / (tp + fp) if studio else tp / (tp + fp + np.spacing(1))
            pr = pr.astype(ftype)
            for i in range(len(pr) - 1, 0, -1):
                if pr[i] > pr[i - 1]:
                    pr[i - 1] = pr[i]
            q = []
            for r in rec_thrs:
                k = np.searchsorted(rc, r, side="left")
                q.append(pr[k] if k < len(pr) else ftype(0))
            if studio:
                total = np.float32(0)
                for v in q:
                    total = np.float32(total + v)
                aps.append(np.float32(total / np.float32(101)))
            else:
                aps.append(float(np.mean(q)))
        if studio:
            s = np.float32(0)
            for a in aps:
                s = np.float32(s + a)
            out[cat] = (aps[0], np.float32(s / np.float32(10)))
        else:
            out[cat] = (aps[0], float(np.mean(aps)))

    names = {c["id"]: c["name"] for c in cats}
    present = [v for v in out.values() if v[0] is not None]

    def mean(values):
        if not values:
            return None
        if studio:
            s = np.float32(0)
            for v in values:
                s = np.float32(s + v)
            return float(np.float32(s / np.float32(len(values))))
        return float(np.mean(values))

    return {
        "classes": {names[c]: {"ap50": None if v[0] is None else float(v[0]),
                               "ap": None if v[1] is None else float(v[1])} for c, v in out.items()},
        "map50": mean([v[0] for v in present]),
        "map": mean([v[1] for v in present]),
    }


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    # A list of documents is evaluated one by one (one process for many fixtures).
    start = time.perf_counter()
    result = [evaluate(d) for d in doc] if isinstance(doc, list) else evaluate(doc)
    seconds = time.perf_counter() - start
    if isinstance(result, dict):
        result["seconds"] = seconds
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
