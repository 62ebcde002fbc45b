#!/usr/bin/python3
"""The image-classifier recipe beside the embedding k-NN classifier on the same real photographs.

The crops are those of knn_accuracy.py (ten scikit-image photographs in grey, training and
held-back crops from the two halves of each), 30 training and 16 held-back crops per class.
The k-NN classifier embeds them with the built-in MobileNetV2 base; the recipe's script is run
as the studio runs it (a settings file, the crops as PNG files listed in "pictures.csv" with
the held-back ones as "check", the tools' lib folder importable, the trained weights that the
build converts beside it), and its held-back accuracy is read from the model it writes. An
epoch count of 0 (the default) leaves the recipe's own default.

usage: cnn_accuracy.py [epochs] [resolution] [network]
environment: ZORQ_BUILD (default build/release), the build holding training/weights
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

import knn_accuracy as knn  # noqa: E402  (puts scripts/ on the path)

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "resources", "training")
BUILD = os.environ.get("ZORQ_BUILD", os.path.join(HERE, "..", "build", "release"))
TRAIN, HELD = 30, 16


def recipe_defaults():
    with open(os.path.join(TOOLS, "recipes", "image-classifier", "recipe.json"), encoding="utf-8") as f:
        return {p["key"]: p["default"] for p in json.load(f)["params"]}


def tools_copy(work):
    """The source's tools folder with the built weights, as the build lays them out."""
    tools = os.path.join(work, "training")
    shutil.copytree(TOOLS, tools)
    weights = os.path.join(BUILD, "training", "weights")
    if not os.path.isdir(weights):
        sys.exit(f"{weights} is missing: build first (make build)")
    shutil.copytree(weights, os.path.join(tools, "weights"))
    return tools


def main():
    defaults = recipe_defaults()
    epochs = int(sys.argv[1]) if len(sys.argv) > 1 and int(sys.argv[1]) > 0 else defaults["epochs"]
    side = int(sys.argv[2]) if len(sys.argv) > 2 else 224
    network = sys.argv[3] if len(sys.argv) > 3 else defaults["network"]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
    rng = np.random.default_rng(4501)
    pics, labels, held = [], [], []
    for k, name in enumerate(knn.PHOTOS):
        img = knn.grey(name)
        for half, count in ((0, TRAIN), (1, HELD)):
            got = knn.crops(img, rng, count, half)
            pics += got
            labels += [k] * len(got)
            held += [half] * len(got)
    labels, held = np.asarray(labels), np.asarray(held, bool)
    print(f"{len(knn.PHOTOS)} photographs, {TRAIN} training and {HELD} held-back crops each", flush=True)

    x01 = np.repeat(np.stack(pics)[:, None], 3, axis=1)
    layers, weights = knn.mnv.tfjs_keras.read_package(knn.TARBALL)
    ops = knn.mnv.tfjs_keras.folded_ops(layers, weights, last=knn.mnv.STAGES[-1])
    e = knn.embed(np.concatenate([knn.mnv.features(ops, knn.mnv.normalise(x01[i:i + 10]))
                                  for i in range(0, len(x01), 10)]))
    acc = knn.knn_accuracy(e[~held], labels[~held], e[held], labels[held], len(knn.PHOTOS))
    print(f"k-NN on the MobileNetV2 base (built-in)    held-back accuracy {acc:.3f}", flush=True)

    with tempfile.TemporaryDirectory() as work:
        tools = tools_copy(work)
        lines = ["path,class,split"]
        for i, p in enumerate(pics):
            path = os.path.join(work, f"p{i:04d}.png")
            Image.fromarray((p * 255.0 + 0.5).astype(np.uint8)).save(path)
            lines.append(f"{path},{knn.PHOTOS[labels[i]]},{'check' if held[i] else 'train'}")
        with open(os.path.join(work, "pictures.csv"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        out = os.path.join(work, "model")
        os.makedirs(out)
        settings = {"params": {"list": os.path.join(work, "pictures.csv"), "folder": work, "network": network,
                               "epochs": epochs, "resolution": side, "flips": defaults["flips"],
                               "batch": defaults["batch"], "seed": 0},
                    "out": out, "stop_file": os.path.join(work, "stop")}
        with open(os.path.join(work, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings, f)
        start = time.monotonic()
        script = os.path.join(tools, "recipes", "image-classifier", "train.py")
        run = subprocess.run([sys.executable, script, "--settings", os.path.join(work, "settings.json")], check=True,
                             stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": os.path.join(tools, "lib")})
        seconds = time.monotonic() - start
        threads = re.search(r"(\d+) processor threads", run.stdout)
        with open(os.path.join(out, "model.json"), encoding="utf-8") as f:
            validation = json.load(f)["validation"]
    threads = threads.group(1) if threads else "?"
    print(f"{network} recipe, {epochs} epochs at {side} px         held-back accuracy {validation['accuracy']:.3f}"
          f"   training {seconds:.0f} s for {TRAIN * len(knn.PHOTOS)} pictures ({threads} threads)", flush=True)


if __name__ == "__main__":
    sys.exit(main())
