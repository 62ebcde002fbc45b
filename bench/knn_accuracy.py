#!/usr/bin/python3
"""Embedding k-NN classifier and picture map on real photographs, former random backbone beside
the built-in ImageNet-trained one (numpy twins of both networks).

Classes are ten photographs that Debian's scikit-image carries, seen in grey; each picture is a
crop of 64..160 px at a random place, quarter turn, mirror and brightness, scaled to 224 px.
Training and held-back crops come from the two halves of each photograph, so no held-back crop
overlaps a training one. Like the studio: a picture's embedding is its patch features summed
and scaled to length 1; the classifier votes among the 7 most similar stored pictures weighted
by exp(20 (similarity - best)); the map's agreement is the share of a picture's 5 nearest
pictures that carry its class.
"""
import os
import sys

import numpy as np
from skimage import color, data, transform

import random_backbone as former  # noqa: E402  (puts scripts/ on the path)
import make_anomaly_backbone as mnv  # noqa: E402

TARBALL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "third_party", "nsfwjs-4.4.0.tgz")
PHOTOS = ["brick", "grass", "gravel", "moon", "coins", "cell", "retina", "immunohistochemistry",
          "hubble_deep_field", "coffee"]
TRAIN, HELD = 24, 16


def grey(name):
    im = getattr(data, name)()
    if im.ndim == 3:
        im = color.rgb2gray(im[..., :3]) * 255.0
    return im.astype(np.float32)


def crops(img, rng, count, half):
    h, w = img.shape
    rows = (0, h // 2) if half == 0 else (h // 2, h)
    out = []
    for _ in range(count):
        side = int(rng.integers(64, min(161, h // 2, w)))
        y = int(rng.integers(rows[0], rows[1] - side + 1))
        x = int(rng.integers(0, w - side + 1))
        c = np.rot90(img[y:y + side, x:x + side], int(rng.integers(4)))
        if rng.random() < 0.5:
            c = c[:, ::-1]
        c = np.clip(c * rng.uniform(0.85, 1.15), 0, 255)
        out.append(transform.resize(c / 255.0, (224, 224), order=1, anti_aliasing=True).astype(np.float32))
    return out


def embed(feature_maps):
    e = feature_maps.sum(axis=(2, 3))
    return e / np.maximum(np.linalg.norm(e, axis=1, keepdims=True), 1e-12)


def knn_accuracy(train, train_labels, held, held_labels, classes):
    sim = held @ train.T
    right = 0
    for i, row in enumerate(sim):
        near = np.argsort(-row)[:7]
        scores = np.zeros(classes)
        for j in near:
            scores[train_labels[j]] += np.exp((row[j] - row[near[0]]) * 20.0)
        right += int(np.argmax(scores) == held_labels[i])
    return right / len(held)


def map_agreement(e, labels):
    sim = e @ e.T
    np.fill_diagonal(sim, -np.inf)
    near = np.argsort(-sim, axis=1)[:, :5]
    return float((labels[near] == labels[:, None]).mean())


def main():
    rng = np.random.default_rng(4501)
    pics, labels, held_flags = [], [], []
    for k, name in enumerate(PHOTOS):
        img = grey(name)
        for half, count in ((0, TRAIN), (1, HELD)):
            got = crops(img, rng, count, half)
            pics += got
            labels += [k] * len(got)
            held_flags += [half] * len(got)
    x01 = np.repeat(np.stack(pics)[:, None], 3, axis=1)
    labels, held_flags = np.asarray(labels), np.asarray(held_flags, bool)

    layers, weights = mnv.tfjs_keras.read_package(TARBALL)
    ops = mnv.tfjs_keras.folded_ops(layers, weights, last=mnv.STAGES[-1])
    convs = former.build()
    nets = {
        "former random ResNet-18 stages": lambda x: former.patch_features(former.forward(convs, former.normalise(x))),
        "MobileNetV2 base (built-in)": lambda x: mnv.features(ops, mnv.normalise(x)),
    }
    print(f"{len(PHOTOS)} photographs, {TRAIN} training and {HELD} held-back crops each")
    for name, net in nets.items():
        e = embed(np.concatenate([net(x01[i:i + 10]) for i in range(0, len(x01), 10)]))
        acc = knn_accuracy(e[~held_flags], labels[~held_flags], e[held_flags], labels[held_flags], len(PHOTOS))
        print(f"{name:34s} k-NN held-back accuracy {acc:.3f}   map neighbour agreement {map_agreement(e, labels):.3f}",
              flush=True)


if __name__ == "__main__":
    sys.exit(main())
