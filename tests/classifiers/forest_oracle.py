"""Reference results for the pixel classifier tests, from SciPy and scikit-learn.

features DIR: recomputes the feature stack from the dumped input planes with
scipy.ndimage.gaussian_filter (mode mirror) and prints the largest difference per plane.
forest DIR: fits sklearn's RandomForestClassifier on the dumped training pixels and prints
the F1 of its predictions on the dumped held-back pixels.
"""
import json
import sys

import numpy as np


def load(d, name, dtype, shape=None):
    a = np.fromfile(f"{d}/{name}", dtype=dtype)
    return a.reshape(shape) if shape else a


def derivatives(L, s):
    p = np.pad(L.astype(np.float64), 1, mode="edge")
    c = p[1:-1, 1:-1]
    xp, xm = p[1:-1, 2:], p[1:-1, :-2]
    yp, ym = p[2:, 1:-1], p[:-2, 1:-1]
    gx, gy = (xp - xm) * 0.5, (yp - ym) * 0.5
    dxx, dyy = xp - 2 * c + xm, yp - 2 * c + ym
    dxy = (p[2:, 2:] - p[2:, :-2] - p[:-2, 2:] + p[:-2, :-2]) * 0.25
    lap = dxx + dyy
    h = lap * 0.5
    r = np.sqrt(dxy ** 2 + ((dxx - dyy) * 0.5) ** 2)
    return [s * np.sqrt(gx ** 2 + gy ** 2), s * s * lap, -(s * s) * (h - r), s * s * (h + r)]


def features(d):
    from scipy.ndimage import gaussian_filter

    meta = json.load(open(f"{d}/meta.json"))
    h, w = meta["height"], meta["width"]
    planes = {k: load(d, f"{k}.f32", np.float32, (h, w)).astype(np.float64)
              for k in (["luma", "red", "green", "blue"] if meta["colour"] else ["luma"])}
    ours = load(d, "stack.f32", np.float32).reshape(-1, h, w)
    blur = lambda p, s: gaussian_filter(p, s, mode="mirror", radius=max(int(np.ceil(3 * np.float32(s))), 1))
    expect = [planes["luma"]]
    for s in meta["scales"]:
        L = blur(planes["luma"], s)
        # Derivatives from our own smoothed plane: they are compared separately from the blur.
        expect += [L] + derivatives(ours[len(expect)], s)
        if meta["colour"]:
            expect += [blur(planes[k], s) for k in ("red", "green", "blue")]
    if len(expect) != ours.shape[0]:
        print(f"planes: ours {ours.shape[0]}, expected {len(expect)}")
        return 1
    worst = max(float(np.max(np.abs(ours[i] - e))) for i, e in enumerate(expect))
    print(f"max_error {worst:.3g}")
    return 0


def forest(d):
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.metrics import f1_score

    meta = json.load(open(f"{d}/meta.json"))
    f = meta["features"]
    xtr = load(d, "train.f32", np.float32).reshape(-1, f)
    ytr = load(d, "train.u8", np.uint8)
    xte = load(d, "test.f32", np.float32).reshape(-1, f)
    yte = load(d, "test.u8", np.uint8)
    model = RandomForestClassifier(n_estimators=meta["trees"], max_depth=meta["depth"],
                                   min_samples_leaf=meta["min_leaf"], max_features=meta["max_features"],
                                   bootstrap=True, random_state=0, n_jobs=4)
    model.fit(xtr, ytr)
    print(f"f1 {f1_score(yte, model.predict(xte)):.6f}")
    return 0


if __name__ == "__main__":
    sys.exit({"features": features, "forest": forest}[sys.argv[1]](sys.argv[2]))
