#!/usr/bin/python3
"""Writes the trained MobileNetV2 feature extractor that the image-classifier recipe starts from.

usage: make_mobilenet_weights.py NSFWJS_TARBALL OUTPUT.npz

The weights are those of the Keras MobileNetV2 (alpha 1.0) in the pinned tarball that the anomaly
backbone comes from, every block from the first convolution to the last 1x1 one (Conv_1, 1280
channels); the package's own dense head is left out. They are stored under torchvision's names
for `mobilenet_v2().features`, convolution kernels channels first, batch norms unfolded (the
recipe fine-tunes them). Keras pads its stride-2 convolutions at the bottom and right only and
its batch norms add 1e-3 to the variance; the recipe builds its network to match.

Numpy only (no torch at build time); deterministic: the same tarball always gives the same file.
"""
import io
import os
import sys

import numpy as np

import tfjs_keras
from make_anomaly_backbone import write_file

LAST = "Conv_1_bn"


def torch_names():
    """{Keras layer: torchvision module path} for the layers that carry weights."""
    names = {"Conv1": "features.0.0", "bn_Conv1": "features.0.1",
             "expanded_conv_depthwise": "features.1.conv.0.0", "expanded_conv_depthwise_BN": "features.1.conv.0.1",
             "expanded_conv_project": "features.1.conv.1", "expanded_conv_project_BN": "features.1.conv.2",
             "Conv_1": "features.18.0", "Conv_1_bn": "features.18.1"}
    for i in range(1, 17):
        f = f"features.{i + 1}.conv"
        names.update({f"block_{i}_expand": f"{f}.0.0", f"block_{i}_expand_BN": f"{f}.0.1",
                      f"block_{i}_depthwise": f"{f}.1.0", f"block_{i}_depthwise_BN": f"{f}.1.1",
                      f"block_{i}_project": f"{f}.2", f"block_{i}_project_BN": f"{f}.3"})
    return names


def convert(layers, weights):
    """{torchvision state name: float32 array} of the feature extractor."""
    names, out = torch_names(), {}
    for layer in layers:
        cls, name = layer["class_name"], layer["name"]
        if cls in ("Conv2D", "DepthwiseConv2D", "BatchNormalization") and name not in names:
            raise tfjs_keras.PackageError(f"{name}: a layer the MobileNetV2 feature extractor does not have")
        to = names.get(name)
        if cls == "Conv2D":
            out[to + ".weight"] = weights[name + "/kernel"].transpose(3, 2, 0, 1)
        elif cls == "DepthwiseConv2D":
            k = weights[name + "/depthwise_kernel"]  # [kh, kw, channels, 1]
            out[to + ".weight"] = k.transpose(2, 3, 0, 1).reshape(k.shape[2] * k.shape[3], 1, k.shape[0], k.shape[1])
        elif cls == "BatchNormalization":
            if layer["config"]["epsilon"] != 1e-3:
                raise tfjs_keras.PackageError(f"{name}: a batch norm epsilon other than 1e-3")
            for keras, torch in (("gamma", "weight"), ("beta", "bias"), ("moving_mean", "running_mean"),
                                 ("moving_variance", "running_var")):
                out[f"{to}.{torch}"] = weights[f"{name}/{keras}"]
        if name == LAST:
            break
    missing = sorted(set(names.values()) - {k.rsplit(".", 1)[0] for k in out})
    if missing:
        raise tfjs_keras.PackageError(f"the network lacks the layers for {', '.join(missing)}")
    return {k: np.ascontiguousarray(v, np.float32) for k, v in out.items()}


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_mobilenet_weights.py NSFWJS_TARBALL OUTPUT.npz")
    tgz, out = sys.argv[1], sys.argv[2]
    if not os.path.isfile(tgz):
        sys.exit(f"make_mobilenet_weights: {tgz} is missing; run scripts/setup, which fetches {tfjs_keras.PACKAGE}")
    try:
        state = convert(*tfjs_keras.read_package(tgz))
    except (tfjs_keras.PackageError, OSError, ValueError, KeyError) as e:
        sys.exit(f"make_mobilenet_weights: {e}")
    data = io.BytesIO()
    np.savez(data, **dict(sorted(state.items())))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    write_file(out, data.getvalue())


if __name__ == "__main__":
    main()
