#!/usr/bin/python3
"""The anomaly feature backbone the studio shipped before its ImageNet-trained one, kept to measure
against: writes its folder into argv[1] (model.json, backbone.onnx, scorer.onnx).

The backbone is a ResNet-18 layout (stem and the first three stages) with seeded random weights.
Each convolution's output is standardised per channel on seeded synthetic 1/f-noise pictures (the
batch-norm statistics a trained net would carry), then folded into the convolution. The patch
feature at stride 8 joins stage 2 and the bilinearly upsampled stage 3: 384 values on a 28x28 grid
at 224 px. (Averaging either over 3x3 blurred thin scratches away on the texture measurement, so
the stages are taken as they are.)

The same numpy forward pass serves the accuracy measurement in bench/anomaly_accuracy.py.
Needs only numpy and onnx; deterministic for a given seed.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from make_anomaly_backbone import finish, scorer_onnx, write_file  # noqa: E402

SEED = 20261218
RESOLUTION = 224
MEAN = [0.485, 0.456, 0.406]
STD = [0.229, 0.224, 0.225]
STAGES = [(64, 1), (128, 2), (256, 2)]  # channels, stride of the first block


# ---------------------------------------------------------------- numpy layers (NCHW, float32)
def conv2d(x, w, b, stride, pad):
    n, c, h, wd = x.shape
    o, _, k, _ = w.shape
    if pad:
        x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    oh = (h + 2 * pad - k) // stride + 1
    ow = (wd + 2 * pad - k) // stride + 1
    if k == 1:
        cols = x[:, :, ::stride, ::stride][:, :, :oh, :ow].reshape(n, c, oh * ow)
        y = np.einsum("oc,ncp->nop", w.reshape(o, c), cols, optimize=True)
    else:
        s = x.strides
        win = np.lib.stride_tricks.as_strided(
            x, (n, oh, ow, c, k, k), (s[0], s[2] * stride, s[3] * stride, s[1], s[2], s[3]))
        cols = np.ascontiguousarray(win).reshape(n * oh * ow, c * k * k)
        y = (cols @ w.reshape(o, -1).T).reshape(n, oh * ow, o).transpose(0, 2, 1)
    y = y.reshape(n, o, oh, ow)
    if b is not None:
        y = y + b[None, :, None, None]
    return np.ascontiguousarray(y, dtype=np.float32)


def maxpool3s2(x):
    x = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)), constant_values=-np.inf)
    n, c, h, w = x.shape
    oh, ow = (h - 3) // 2 + 1, (w - 3) // 2 + 1
    out = np.full((n, c, oh, ow), -np.inf, np.float32)
    for dy in range(3):
        for dx in range(3):
            out = np.maximum(out, x[:, :, dy:dy + 2 * oh:2, dx:dx + 2 * ow:2])
    return out


def avgpool3(x):
    """3x3, stride 1, zero padding counted (ONNX AveragePool with count_include_pad=1)."""
    xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    h, w = x.shape[2:]
    out = np.zeros_like(x)
    for dy in range(3):
        for dx in range(3):
            out += xp[:, :, dy:dy + h, dx:dx + w]
    return out / 9.0


def upsample2(x):
    """Bilinear x2, half-pixel centres, edges clamped (ONNX Resize linear, half_pixel)."""
    def axis(n):
        src = (np.arange(2 * n) + 0.5) / 2 - 0.5
        lo = np.clip(np.floor(src).astype(int), 0, n - 1)
        hi = np.clip(lo + 1, 0, n - 1)
        f = np.clip(src - np.floor(src), 0, 1).astype(np.float32)
        f = np.where(src < 0, 0, f).astype(np.float32)
        return lo, hi, f
    ly, hy, fy = axis(x.shape[2])
    lx, hx, fx = axis(x.shape[3])
    r = x[:, :, ly, :] * (1 - fy)[None, None, :, None] + x[:, :, hy, :] * fy[None, None, :, None]
    return r[:, :, :, lx] * (1 - fx) + r[:, :, :, hx] * fx


# ---------------------------------------------------------------- the network
def random_convs(seed):
    """Seeded He-normal weights (fan-out, as ResNet's usual initialisation) in ResNet-18 order."""
    rng = np.random.default_rng(seed)
    convs = []

    def conv(cin, cout, k, stride):
        w = rng.standard_normal((cout, cin, k, k)).astype(np.float32) * np.float32(np.sqrt(2.0 / (cout * k * k)))
        convs.append({"w": w, "b": np.zeros(cout, np.float32), "stride": stride, "pad": k // 2})
        return len(convs) - 1

    conv(3, 64, 7, 2)
    cin = 64
    for cout, stride in STAGES:
        for block in range(2):
            s = stride if block == 0 else 1
            conv(cin, cout, 3, s)
            conv(cout, cout, 3, 1)
            if s != 1 or cin != cout:
                conv(cin, cout, 1, s)
            cin = cout
    return convs


def forward(convs, x, calibrate=False):
    """Stage outputs of the stem and the three stages. With calibrate, each convolution's output is
    standardised per channel over this batch and the scale folded into its weights and bias."""
    it = iter(range(len(convs)))

    def run(i, x):
        c = convs[i]
        y = conv2d(x, c["w"], c["b"], c["stride"], c["pad"])
        if calibrate:
            m = y.mean(axis=(0, 2, 3))
            s = 1.0 / np.sqrt(y.var(axis=(0, 2, 3)) + 1e-5)
            c["w"] = (c["w"] * s[:, None, None, None]).astype(np.float32)
            c["b"] = ((c["b"] - m) * s).astype(np.float32)
            y = ((y - m[None, :, None, None]) * s[None, :, None, None]).astype(np.float32)
        return y

    x = np.maximum(run(next(it), x), 0)
    x = maxpool3s2(x)
    outs = []
    cin = 64
    for cout, stride in STAGES:
        for block in range(2):
            s = stride if block == 0 else 1
            y = np.maximum(run(next(it), x), 0)
            y = run(next(it), y)
            short = run(next(it), x) if (s != 1 or cin != cout) else x
            x = np.maximum(y + short, 0)
            cin = cout
        outs.append(x)
    return outs


def patch_features(outs):
    """[N, 384, H/8, W/8]: stage 2 and upsampled stage 3."""
    return np.concatenate([outs[1], upsample2(outs[2])], axis=1)


def calibration_pictures(seed, count=12, size=RESOLUTION):
    """Seeded colour noise with a 1/f amplitude spectrum, normalised like real input."""
    rng = np.random.default_rng(seed + 1)
    fy = np.fft.fftfreq(size)[:, None]
    fx = np.fft.rfftfreq(size)[None, :]
    f = np.sqrt(fx * fx + fy * fy)
    f[0, 0] = 1.0
    pics = []
    for _ in range(count):
        chans = []
        base = np.fft.irfft2(rng.standard_normal(f.shape) * np.exp(2j * np.pi * rng.random(f.shape)) / f, s=(size, size))
        for _c in range(3):
            own = np.fft.irfft2(rng.standard_normal(f.shape) * np.exp(2j * np.pi * rng.random(f.shape)) / f, s=(size, size))
            chans.append(0.8 * base + 0.2 * own)
        p = np.stack(chans)
        p = (p - p.min()) / (p.max() - p.min())  # 0..1 like pixel / 255
        pics.append(p)
    pics = np.stack(pics).astype(np.float32)
    return normalise(pics)


def normalise(pics01):
    m = np.asarray(MEAN, np.float32)[None, :, None, None]
    s = np.asarray(STD, np.float32)[None, :, None, None]
    return ((pics01 - m) / s).astype(np.float32)


def build(seed=SEED, calibrate=True):
    convs = random_convs(seed)
    if calibrate:
        forward(convs, calibration_pictures(seed), calibrate=True)
    return convs


# ---------------------------------------------------------------- ONNX export
def backbone_onnx(convs):
    from onnx import TensorProto, helper, numpy_helper
    inits, nodes = [], []
    counter = iter(range(len(convs)))

    def conv(x, name):
        i = next(counter)
        c = convs[i]
        inits.extend([numpy_helper.from_array(c["w"], f"w{i}"), numpy_helper.from_array(c["b"], f"b{i}")])
        p = c["pad"]
        nodes.append(helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [name], strides=[c["stride"]] * 2, pads=[p] * 4))
        return name

    def relu(x, name):
        nodes.append(helper.make_node("Relu", [x], [name]))
        return name

    x = relu(conv("input", "stem_c"), "stem_r")
    nodes.append(helper.make_node("MaxPool", [x], ["stem_p"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]))
    x = "stem_p"
    stage_out = []
    cin = 64
    for si, (cout, stride) in enumerate(STAGES):
        for block in range(2):
            s = stride if block == 0 else 1
            t = f"s{si}b{block}"
            y = relu(conv(x, t + "_c1"), t + "_r1")
            y = conv(y, t + "_c2")
            short = conv(x, t + "_down") if (s != 1 or cin != cout) else x
            nodes.append(helper.make_node("Add", [y, short], [t + "_sum"]))
            x = relu(t + "_sum", t + "_out")
            cin = cout
        stage_out.append(x)
    inits.append(numpy_helper.from_array(np.asarray([1, 1, 2, 2], np.float32), "up_scales"))
    nodes.append(helper.make_node("Resize", [stage_out[2], "", "up_scales"], ["f3"], mode="linear",
                                  coordinate_transformation_mode="half_pixel"))
    nodes.append(helper.make_node("Concat", [stage_out[1], "f3"], ["features"], axis=1))
    grid = RESOLUTION // 8
    graph = helper.make_graph(
        nodes, "anomaly_backbone",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, RESOLUTION, RESOLUTION])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, DIMS, grid, grid])], inits)
    return finish(graph)


DIMS = STAGES[1][0] + STAGES[2][0]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: random_backbone.py OUTPUT_FOLDER")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_file(os.path.join(out, "backbone.onnx"), backbone_onnx(build()).SerializeToString())
    write_file(os.path.join(out, "scorer.onnx"), scorer_onnx().SerializeToString())
    grid = RESOLUTION // 8
    meta = {"family": "anomaly-backbone", "variant": "resnet18-random-stages2-3", "resolution": RESOLUTION,
            "mean": MEAN, "std": STD, "class_names": [], "dims": DIMS, "grid": [grid, grid]}
    write_file(os.path.join(out, "model.json"), (json.dumps(meta, indent=2) + "\n").encode())


if __name__ == "__main__":
    main()
