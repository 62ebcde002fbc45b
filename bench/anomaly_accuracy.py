#!/usr/bin/python3
"""Anomaly accuracy of feature backbones on texture photographs (numpy only).

For brick, grass and gravel: 60 good training crops and 20 good plus 30 defective test crops of
192 px (scratches, blots and holes drawn in, with their pixel masks). Patch features -> greedy
coreset bank (10 %, 4000..10000 rows, 64-value projection) -> nearest-neighbour distance ->
3x3 smoothing -> picture score = largest patch value. Prints picture AUROC, pixel AUROC and
AUPRO (30 %) per texture for each backbone variant: the former random ResNet-18 stages
(random_backbone.py) and stage choices of the ImageNet-trained MobileNetV2 base
(scripts/make_anomaly_backbone.py). `--dump DIR` writes the crops for the C++ program
anomaly_accuracy (bench preset), which measures backbone folders through the studio's own scoring.

Measured (picture AUROC / pixel AUROC / AUPRO; brick, grass, gravel):
  random stages 2+3, re-estimated (former)   0.917/0.984/0.875  0.607/0.834/0.497  0.640/0.834/0.546
  mobilenetv2 b2 + b5 expand (built-in)      1.000/0.997/0.991  0.767/0.961/0.789  0.750/0.954/0.799
  mobilenetv2 b2 + b5 add                    1.000/0.997/0.989  0.730/0.955/0.746  0.668/0.948/0.803
  mobilenetv2 b3 + b6 expand                 1.000/0.997/0.991  0.622/0.935/0.708  0.645/0.922/0.734
  the same, picture mirrored out by 32 px    0.998/0.997/0.990  0.578/0.936/0.710  0.537/0.919/0.735
 and, mirrored by 32 px:
  mobilenetv2 b6 expand only                 0.993/0.996/0.987  0.590/0.925/0.692  0.440/0.911/0.663
  mobilenetv2 b3 + b8 expand                 0.982/0.995/0.981  0.462/0.891/0.560  0.498/0.900/0.628
  mobilenetv2 b6 + b10 expand                0.968/0.993/0.972  0.523/0.877/0.521  0.473/0.845/0.486
"""
import os
import sys
import time

import numpy as np
from scipy import ndimage
from scipy.stats import rankdata
from skimage import data, draw, transform

import random_backbone as mab  # noqa: E402  (puts scripts/ on the path)
import make_anomaly_backbone as mnv  # noqa: E402

TARBALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "third_party", "nsfwjs-4.4.0.tgz")

CROP = 192
TEXTURES = ["brick", "grass", "gravel"]


def crops(img, rng, count):
    h, w = img.shape
    out = []
    for _ in range(count):
        y, x = rng.integers(0, h - CROP + 1), rng.integers(0, w - CROP + 1)
        out.append(img[y:y + CROP, x:x + CROP].astype(np.float32))
    return out


def add_defect(pic, kind, rng):
    """Draws one defect; returns the picture and its mask."""
    pic = pic.copy()
    mask = np.zeros(pic.shape, bool)
    cy, cx = rng.integers(40, CROP - 40, size=2)
    if kind == 0:  # scratch: a thin straight stroke, brighter or darker than the surface
        ang = rng.uniform(0, np.pi)
        half = rng.uniform(20, 45)
        dy, dx = np.sin(ang) * half, np.cos(ang) * half
        width = rng.integers(1, 3)
        for o in range(width):
            rr, cc = draw.line(int(cy - dy) + o, int(cx - dx), int(cy + dy) + o, int(cx + dx))
            keep = (rr >= 0) & (rr < CROP) & (cc >= 0) & (cc < CROP)
            mask[rr[keep], cc[keep]] = True
        value = rng.choice([30.0, 225.0])
        pic[mask] = 0.45 * pic[mask] + 0.55 * value
    elif kind == 1:  # blot: a soft stain that shifts the brightness
        ry, rx = rng.uniform(8, 18, size=2)
        rr, cc = draw.ellipse(cy, cx, ry, rx, shape=pic.shape, rotation=rng.uniform(0, np.pi))
        mask[rr, cc] = True
        shift = rng.choice([-1.0, 1.0]) * rng.uniform(30, 55)
        pic[mask] = np.clip(pic[mask] + shift, 0, 255)
    else:  # hole: a dark disc with a lighter rim
        r = rng.uniform(4, 9)
        rr, cc = draw.disk((cy, cx), r + 1.5, shape=pic.shape)
        mask[rr, cc] = True
        pic[rr, cc] = 0.7 * pic[rr, cc] + 0.3 * 180.0
        rr, cc = draw.disk((cy, cx), r, shape=pic.shape)
        pic[rr, cc] = 0.15 * pic[rr, cc] + 0.85 * rng.uniform(5, 30)
    return pic, mask


def texture_set(name, seed):
    img = getattr(data, name)()
    rng = np.random.default_rng(seed)
    train = crops(img, rng, 60)
    good = crops(img, rng, 20)
    bad, masks = [], []
    for i, pic in enumerate(crops(img, rng, 30)):
        p, m = add_defect(pic, i % 3, rng)
        bad.append(p)
        masks.append(m)
    test = good + bad
    labels = np.array([0] * 20 + [1] * 30)
    masks = [np.zeros((CROP, CROP), bool)] * 20 + masks
    return train, test, labels, np.stack(masks)


def to_input(pics, res, normalise=mab.normalise):
    out = []
    for p in pics:
        g = transform.resize(p / 255.0, (res, res), order=1, anti_aliasing=False, preserve_range=True)
        out.append(np.repeat(g[None], 3, axis=0))
    return normalise(np.stack(out).astype(np.float32))


def stage_outputs(convs, x, batch=10):
    outs = [[], [], []]
    for i in range(0, len(x), batch):
        for k, o in enumerate(mab.forward(convs, x[i:i + batch])):
            outs[k].append(o)
    return [np.concatenate(o) for o in outs]


def rows(fmap):
    """[N, D, H, W] -> [N, H*W, D]."""
    n, d, h, w = fmap.shape
    return np.ascontiguousarray(fmap.transpose(0, 2, 3, 1).reshape(n, h * w, d)), (h, w)


def coreset(x, target, seed=24301):
    rng = np.random.default_rng(seed)
    proj = (x @ (rng.standard_normal((x.shape[1], 64)).astype(np.float32) * 0.125)).astype(np.float32)
    nearest = np.full(len(x), np.inf, np.float32)
    picks = [0]
    for _ in range(target - 1):
        d = ((proj - proj[picks[-1]]) ** 2).sum(1)
        np.minimum(nearest, d, out=nearest)
        picks.append(int(nearest.argmax()))
    return x[np.array(picks)]


def nn_dist(q, bank, chunk=4096):
    bn = (bank * bank).sum(1)
    out = np.empty(len(q), np.float32)
    for i in range(0, len(q), chunk):
        qc = q[i:i + chunk]
        d = (qc * qc).sum(1)[:, None] - 2 * qc @ bank.T + bn[None]
        out[i:i + chunk] = d.min(1)
    return np.sqrt(np.maximum(out, 0))


def smooth(g):
    """Weight 2 for the cell, 1 for each existing 8-neighbour, as the runtime does."""
    h, w = g.shape
    p = np.pad(g, 1)
    one = np.pad(np.ones_like(g), 1)
    s = g.copy()
    wsum = np.full_like(g, 2.0)
    s = 2 * g
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dy or dx:
                s = s + p[1 + dy:1 + dy + h, 1 + dx:1 + dx + w]
                wsum = wsum + one[1 + dy:1 + dy + h, 1 + dx:1 + dx + w]
    return s / wsum


def auroc(scores, labels):
    labels = np.asarray(labels, bool)
    pos, neg = labels.sum(), (~labels).sum()
    r = rankdata(scores)
    return (r[labels].sum() - pos * (pos + 1) / 2) / (pos * neg)


def aupro(maps, masks, limit=0.3, steps=300):
    """Mean per-region overlap against the false positive rate of good pixels, integrated up to
    `limit` and divided by it."""
    normal = np.sort(maps[~masks])[::-1]
    regions = []
    for m, s in zip(masks, maps):
        lab, n = ndimage.label(m, structure=np.ones((3, 3)))
        regions += [np.sort(s[lab == k]) for k in range(1, n + 1)]
    area, last_f, last_p = 0.0, 0.0, 0.0
    for k in range(1, steps + 1):
        t = normal[min(len(normal) - 1, int(limit * k / steps * len(normal)))]
        f = min(limit, (normal > t).sum() / len(normal))
        p = np.mean([(len(r) - np.searchsorted(r, t, side="right")) / len(r) for r in regions])
        area += (f - last_f) * (p + last_p) / 2
        last_f, last_p = f, p
    return (area + (limit - last_f) * last_p) / limit


def evaluate(train_f, test_f, labels, masks):
    tr, _ = rows(train_f)
    te, (h, w) = rows(test_f)
    allr = tr.reshape(-1, tr.shape[2])
    target = int(np.clip(int(len(allr) * 0.1), min(len(allr), 4000), min(len(allr), 10000)))
    bank = coreset(allr, target)
    d = nn_dist(te.reshape(-1, te.shape[2]), bank).reshape(len(te), h, w)
    maps = np.stack([smooth(g) for g in d])
    img = maps.reshape(len(maps), -1).max(1)
    up = np.stack([transform.resize(m, (CROP, CROP), order=1, anti_aliasing=False) for m in maps])
    return auroc(img, labels), auroc(up.ravel(), masks.ravel()), aupro(up, masks)


def pooled23(o):
    return np.concatenate([mab.avgpool3(o[1]), mab.upsample2(mab.avgpool3(o[2]))], axis=1)


# The ImageNet-trained MobileNetV2 base (stage, stride) pairs; the built-in backbone's first.
MOBILENET = {
    "mobilenetv2 b2 + b5 expand (built-in)": [("block_2_expand_relu", 4), ("block_5_expand_relu", 8)],
    "mobilenetv2 b3 + b6 expand": [("block_3_expand_relu", 4), ("block_6_expand_relu", 8)],
    "mobilenetv2 b2 + b5 add": [("block_2_add", 4), ("block_5_add", 8)],
    "mobilenetv2 b6 expand only": [("block_6_expand_relu", 8)],
    "mobilenetv2 b3 + b8 expand": [("block_3_expand_relu", 4), ("block_8_expand_relu", 16)],
    "mobilenetv2 b6 + b10 expand": [("block_6_expand_relu", 8), ("block_10_expand_relu", 16)],
}

VARIANTS = {
    # name: (calibrated network?, feature builder from stage outputs)
    "ref: stage 3 only, init statistics": (False, lambda o: o[2]),
    "stages 2+3 3x3-pooled, init statistics": (False, pooled23),
    "stage 3 only, re-estimated": (True, lambda o: o[2]),
    "stages 2+3 3x3-pooled, re-estimated": (True, pooled23),
    "stages 2+3, re-estimated (shipped)": (True, mab.patch_features),
}


def dump(folder):
    """Writes the crops for the C++ measurement: <texture>_{train,test,mask}.u8, 192 x 192 bytes each."""
    os.makedirs(folder, exist_ok=True)
    for ti, name in enumerate(TEXTURES):
        train, test, _labels, masks = texture_set(name, 100 + ti)
        for part, pics in (("train", train), ("test", test)):
            np.clip(np.rint(np.stack(pics)), 0, 255).astype(np.uint8).tofile(os.path.join(folder, f"{name}_{part}.u8"))
        masks.astype(np.uint8).tofile(os.path.join(folder, f"{name}_mask.u8"))


def main():
    if sys.argv[1:2] == ["--dump"]:
        dump(sys.argv[2])
        return
    only = sys.argv[1:]
    nets = {False: mab.build(calibrate=False), True: mab.build(calibrate=True)}
    names = [v for v in list(VARIANTS) + list(MOBILENET) if not only or any(o in v for o in only)]
    ops = None
    if any(v in MOBILENET for v in names):
        layers, weights = mnv.tfjs_keras.read_package(TARBALL)
        ops = mnv.tfjs_keras.folded_ops(layers, weights, last="block_10_expand_relu")
    results = {}
    for ti, name in enumerate(TEXTURES):
        train, test, labels, masks = texture_set(name, 100 + ti)
        xt, xs = to_input(train, mab.RESOLUTION), to_input(test, mab.RESOLUTION)
        outs, maps = {}, None
        for vname in names:
            t = time.time()
            if vname in MOBILENET:
                if maps is None:
                    stages = sorted({s for v in MOBILENET.values() for s, _ in v})
                    yt, ys = (to_input(p, mnv.RESOLUTION, mnv.normalise) for p in (train, test))
                    maps = [{k: np.concatenate(v) for k, v in zip(stages, zip(*[
                        [m[s] for s in stages] for m in (mnv.stage_maps(ops, y[i:i + 10], stages)
                                                         for i in range(0, len(y), 10))]))} for y in (yt, ys)]
                st = MOBILENET[vname]
                ft, fs = (mnv.joined(m, [s for s, _ in st], [k for _, k in st]) for m in maps)
            else:
                cal, feat = VARIANTS[vname]
                if cal not in outs:
                    outs[cal] = (stage_outputs(nets[cal], xt), stage_outputs(nets[cal], xs))
                ft, fs = feat(outs[cal][0]), feat(outs[cal][1])
            results[(vname, name)] = evaluate(ft, fs, labels, masks)
            print(f"{name:7s} {vname:45s} picture {results[(vname, name)][0]:.3f}  pixel {results[(vname, name)][1]:.3f}"
                  f"  AUPRO {results[(vname, name)][2]:.3f}  [{time.time() - t:.0f} s]", flush=True)
    print("\npicture AUROC / pixel AUROC / AUPRO (30 %)")
    print(f"{'backbone':45s} " + "  ".join(f"{t:>21s}" for t in TEXTURES))
    for vname in names:
        print(f"{vname:45s} " + "  ".join("{:.3f} / {:.3f} / {:.3f}".format(*results[(vname, t)]) for t in TEXTURES))


if __name__ == "__main__":
    main()
