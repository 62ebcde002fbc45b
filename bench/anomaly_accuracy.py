#!/usr/bin/python3
"""Anomaly accuracy of feature backbones on texture photographs (numpy only).

For brick, grass and gravel: 60 good training crops and 20 good plus 30 defective test crops of
192 px (scratches, blots and holes drawn in, with their pixel masks). Patch features -> greedy
coreset bank (10 %, 4000..10000 rows, 64-value projection) -> nearest-neighbour distance ->
3x3 smoothing -> picture score = largest patch value. Prints picture AUROC, pixel AUROC and
AUPRO (30 %) per texture for each backbone variant: the former random ResNet-18 stages
(random_backbone.py) and stage choices of the ImageNet-trained MobileNetV2 base
(scripts/make_anomaly_backbone.py). `--dump DIR` writes the crops for the C++ program
anomaly_accuracy (bench preset), which measures backbone folders through the studio's own scoring:
there each texture (these three and the script's own woven and wood) has 60 training crops, 40
good test crops and 8 of each thin defect kind (lines 1..4 px wide at +-30 and +-60 grey, specks
of 3..6 px, cuts) beside the scratches, blots and holes above.

Measured there (picture AUROC / pixel AUROC / AUPRO, and the learned border: good crops passing,
defective ones caught), 224 px with 336 values on 28x28 (former) -> 384 px with 56 values on 48x48
(built-in):
  brick   all       0.972/0.991/0.962 40/40 93/104  ->  0.997/0.995/0.981 40/40 97/104
          line 2/60 1.000/0.997/0.992       8/8     ->  1.000/0.999/0.996       8/8
  grass   all       0.564/0.852/0.518 39/40  7/104  ->  0.770/0.926/0.716 33/40 58/104
          line 2/60 0.459/0.907/0.709       1/8     ->  0.863/0.958/0.861       5/8
  gravel  all       0.673/0.881/0.625 40/40  5/104  ->  0.740/0.950/0.813 39/40 11/104
          line 2/60 0.744/0.949/0.832       0/8     ->  0.875/0.984/0.943       0/8
  woven   all       0.891/0.979/0.880 40/40 57/104  ->  0.956/0.994/0.972 40/40 67/104
          line 2/60 1.000/0.996/0.987       8/8     ->  1.000/0.999/0.996       8/8
  wood    all       0.964/0.981/0.937 38/40 91/104  ->  0.990/0.992/0.974 40/40 92/104
          line 2/60 0.997/0.997/0.988       8/8     ->  1.000/0.997/0.990       8/8
Other folders tried there (all): 320 px, 336 values 0.993 0.697 0.770 0.945 0.989 at 1.9x the
frame time; 448 px, 336 values 0.711 (grass) 0.771 (gravel) at 4x; 320 px, 56 values 0.997
0.697 0.770 0.936 0.979 at 0.96x; 448 px, 56 values 0.745 0.746 (grass, gravel) at 1.9x; 384 px
with block 4 beside (88 values) 0.780 0.736 0.955 (grass, gravel, woven); the stride-4 map brought
down by its largest value instead of the mean lost on grass, gravel and woven; a bank of 13,824 rows
instead of 10,000 gained nothing (grass 0.755, gravel 0.728). The built-in folder's Anomaly
Detection frame at 1080p (bank of 10,000 rows, anomaly_accuracy --time) takes 1.35x the former's.

The numpy study at 224 px (picture AUROC / pixel AUROC / AUPRO; brick, grass, gravel):
  random stages 2+3, re-estimated (former)   0.917/0.984/0.875  0.607/0.834/0.497  0.640/0.834/0.546
  mobilenetv2 b2 + b5 expand (former)        1.000/0.997/0.991  0.767/0.961/0.789  0.750/0.954/0.799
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
STUDY_RESOLUTION = 224  # the numpy study's input side (the C++ measurement takes each folder's own)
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
    "mobilenetv2 b2 + b5 expand (former built-in)": [("block_2_expand_relu", 4), ("block_5_expand_relu", 8)],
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


# The thin-defect set of the C++ measurement: per texture 60 good training crops, 40 good test
# crops and 8 defective ones of each kind below.
THIN_KINDS = ["line1/30", "line2/30", "line3/30", "line4/30", "line1/60", "line2/60", "line3/60", "line4/60",
              "speck", "cut", "scratch", "blot", "hole"]
PER_KIND = 8


def woven(rng, size=512):
    """A fine weave: threads some 6 px apart crossing at right angles, with uneven thickness."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    wobble = ndimage.gaussian_filter(rng.standard_normal((size, size)), 6) * 8
    warp = np.sin(2 * np.pi * (x + wobble) / 6.0)
    weft = np.sin(2 * np.pi * (y - wobble) / 6.0)
    over = (np.floor(x / 6) + np.floor(y / 6)) % 2
    img = 128 + 38 * np.where(over > 0, warp, weft) + rng.normal(0, 6, (size, size))
    return np.clip(img, 0, 255)


def wood(rng, size=512):
    """A coarse grain: rings some 20 px apart bent by slow noise, with fine streaks along them."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    bend = ndimage.gaussian_filter(rng.standard_normal((size, size)), 24) * 260
    rings = np.sin(2 * np.pi * (y + 0.15 * x + bend) / 20.0)
    streaks = ndimage.gaussian_filter(rng.standard_normal((size, size)), (0.6, 8)) * 60
    img = 120 + 35 * rings + streaks + rng.normal(0, 3, (size, size))
    return np.clip(img, 0, 255)


# The project's own textures beside scikit-image's photographs.
OWN = {"woven": woven, "wood": wood}
DUMPED = TEXTURES + list(OWN)


def surface(name, seed):
    if name in OWN:
        return OWN[name](np.random.default_rng(seed + 7))
    return getattr(data, name)().astype(np.float32)


def segment_mask(cy, cx, angle, half, width):
    """Pixels within width/2 of a straight segment through (cy, cx) of half-length `half`."""
    y, x = np.mgrid[0:CROP, 0:CROP].astype(np.float32)
    dy, dx = np.sin(angle), np.cos(angle)
    along = (y - cy) * dy + (x - cx) * dx
    across = (y - cy) * dx - (x - cx) * dy
    return (np.abs(across) < width / 2.0) & (np.abs(along) <= half)


def thin_defect(pic, kind, rng):
    """Draws one defect of `kind` (THIN_KINDS); returns the picture and its mask."""
    if kind in ("scratch", "blot", "hole"):
        return add_defect(pic, ["scratch", "blot", "hole"].index(kind), rng)
    pic = pic.copy()
    cy, cx = rng.uniform(40, CROP - 40, size=2)
    sign = rng.choice([-1.0, 1.0])
    if kind.startswith("line"):  # a straight line of even width, brighter or darker by the contrast
        width, contrast = (float(v) for v in kind[4:].split("/"))
        mask = segment_mask(cy, cx, rng.uniform(0, np.pi), rng.uniform(30, 70), width)
        pic[mask] = np.clip(pic[mask] + sign * contrast, 0, 255)
    elif kind == "speck":  # a small round contamination 3..6 px across
        y, x = np.mgrid[0:CROP, 0:CROP].astype(np.float32)
        mask = (y - cy) ** 2 + (x - cx) ** 2 <= (rng.uniform(3, 6) / 2.0) ** 2
        pic[mask] = np.clip(pic[mask] + sign * 60, 0, 255)
    else:  # cut: a short bent slit, dark inside with a light lip along one side
        angle, half = rng.uniform(0, np.pi), rng.uniform(15, 30)
        bend = rng.uniform(-0.02, 0.02)
        y, x = np.mgrid[0:CROP, 0:CROP].astype(np.float32)
        dy, dx = np.sin(angle), np.cos(angle)
        along = (y - cy) * dy + (x - cx) * dx
        across = (y - cy) * dx - (x - cx) * dy - bend * along ** 2
        inside = np.abs(along) <= half
        core = inside & (np.abs(across) < 1.0)
        lip = inside & (across >= 1.0) & (across < 2.0)
        pic[core] = 0.3 * pic[core]
        pic[lip] = np.clip(pic[lip] + 45, 0, 255)
        mask = core | lip
    return pic, mask


def thin_set(name, seed):
    img = surface(name, seed)
    rng = np.random.default_rng(seed)
    train = crops(img, rng, 60)
    good = crops(img, rng, 40)
    bad, masks, kinds = [], [], []
    for kind in THIN_KINDS:
        for pic in crops(img, rng, PER_KIND):
            p, m = thin_defect(pic, kind, rng)
            bad.append(p)
            masks.append(m)
            kinds.append(kind)
    masks = [np.zeros((CROP, CROP), bool)] * len(good) + masks
    return train, good + bad, ["good"] * len(good) + kinds, np.stack(masks)


def dump(folder):
    """Writes the crops for the C++ measurement: textures.txt (one name a line), and per texture
    <name>_{train,test,mask}.u8 (192 x 192 bytes each) and <name>_kinds.txt (one kind per test
    crop, "good" for the good ones)."""
    os.makedirs(folder, exist_ok=True)
    for ti, name in enumerate(DUMPED):
        train, test, kinds, masks = thin_set(name, 100 + ti)
        for part, pics in (("train", train), ("test", test)):
            np.clip(np.rint(np.stack(pics)), 0, 255).astype(np.uint8).tofile(os.path.join(folder, f"{name}_{part}.u8"))
        masks.astype(np.uint8).tofile(os.path.join(folder, f"{name}_mask.u8"))
        with open(os.path.join(folder, f"{name}_kinds.txt"), "w") as f:
            f.write("\n".join(kinds) + "\n")
    with open(os.path.join(folder, "textures.txt"), "w") as f:
        f.write("\n".join(DUMPED) + "\n")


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
                    yt, ys = (to_input(p, STUDY_RESOLUTION, mnv.normalise) for p in (train, test))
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
