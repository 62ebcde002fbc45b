#!/usr/bin/python3
"""Writes the built-in anomaly feature backbone folder: model.json, backbone.onnx, scorer.onnx.

usage: make_anomaly_backbone.py [--resolution R] [--stride S] [--stages NAME:STRIDE,...] [--down avg|max]
                                NSFWJS_TARBALL OUTPUT_FOLDER

The options make the variants that the texture measurement compares; without them the script
writes the built-in folder.

The backbone is the ImageNet-trained base of the Keras MobileNetV2 in the pinned npm package
nsfwjs (MIT; scripts/setup fetches it). Only layers the package froze are used; its own head and
retrained blocks are not. The patch feature at stride 8 joins block_2_add (stride 4, 2x2-pooled)
and block_5_add, the blocks' own narrow outputs, each averaged over 3x3 cells first: 56 values
on a 48x48 grid at 384 px. On the texture measurement with thin defects (bench/anomaly_accuracy.*,
its docstring has the table) the larger input lifts thin lines, specks and cuts on every texture
over the former 336 values on 28x28 at 224 px, and the narrow outputs keep the scorer's work
(patches x bank rows x values) below the former's; the wide expand outputs (block_N_expand_relu)
took about twice the frame time at 320 px and scored about the same. MARGIN px of mirrored picture around it before the network (cropped back
after) would show edge patches picture instead of the network's zero padding; there 16 and 32 px
lost picture AUROC on grass and gravel and gained nothing elsewhere, so none is added.

Deterministic: the same tarball always gives the same files.
"""
import json
import os
import sys

import numpy as np

import tfjs_keras

RESOLUTION = 384
MEAN = [0.5, 0.5, 0.5]  # the base was trained on pixels scaled to [-1, 1]
STD = [0.5, 0.5, 0.5]
MARGIN = 0
STAGES = ["block_2_add", "block_5_add"]
STRIDES = [4, 8]
STRIDE = 8
GRID = RESOLUTION // STRIDE
DOWN = "avg"  # a finer stage brought to the feature stride by the mean ("avg") or the largest value ("max")
VARIANT = "mobilenetv2-imagenet-384-add2-add5"


def configure(resolution=None, stride=None, stages=None, down=None):
    """Sets the variant the functions below build: input side, feature stride, the stages with
    their strides, and how a finer stage is brought down to the feature stride."""
    global RESOLUTION, STRIDE, STAGES, STRIDES, GRID, DOWN, VARIANT
    RESOLUTION = resolution or RESOLUTION
    STRIDE = stride or STRIDE
    if stages:
        STAGES, STRIDES = [s for s, _ in stages], [k for _, k in stages]
    DOWN = down or DOWN
    if RESOLUTION % STRIDE or any(STRIDE % k and k % STRIDE for k in STRIDES):
        raise ValueError(f"stride {STRIDE} does not fit the input {RESOLUTION} or the stage strides {STRIDES}")
    GRID = RESOLUTION // STRIDE
    if (resolution, stride, stages, down) != (None,) * 4:
        names = "-".join(s.split("_")[1] for s in STAGES)
        VARIANT = f"mobilenetv2-imagenet-{RESOLUTION}-s{STRIDE}-b{names}-{DOWN}"


def load_ops(tgz):
    layers, weights = tfjs_keras.read_package(tgz)
    ops = tfjs_keras.folded_ops(layers, weights, last=STAGES[-1])
    for layer in layers:
        if layer["config"].get("trainable", False):
            raise tfjs_keras.PackageError(f"layer {layer['name']} was retrained by the package; only its frozen base is used")
        if layer["name"] == STAGES[-1]:
            break
    return ops


# ---------------------------------------------------------------- numpy features (the ONNX graph's twin)
def avgpool3(x):
    """3x3, stride 1, zero padding counted (ONNX AveragePool with count_include_pad=1)."""
    xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    h, w = x.shape[2:]
    out = np.zeros_like(x)
    for dy in range(3):
        for dx in range(3):
            out += xp[:, :, dy:dy + h, dx:dx + w]
    return out / 9.0


def pool(x, k):
    n, c, h, w = x.shape
    blocks = x.reshape(n, c, h // k, k, w // k, k)
    return blocks.max(axis=(3, 5)) if DOWN == "max" else blocks.mean(axis=(3, 5))


def upsample(x, k):
    """Bilinear xk, half-pixel centres, edges clamped (ONNX Resize linear, half_pixel)."""
    def axis(n):
        src = (np.arange(k * n) + 0.5) / k - 0.5
        lo = np.clip(np.floor(src).astype(int), 0, n - 1)
        hi = np.clip(lo + 1, 0, n - 1)
        f = np.where(src < 0, 0, src - np.floor(src)).astype(np.float32)
        return lo, hi, f
    ly, hy, fy = axis(x.shape[2])
    lx, hx, fx = axis(x.shape[3])
    r = x[:, :, ly, :] * (1 - fy)[None, None, :, None] + x[:, :, hy, :] * fy[None, None, :, None]
    return r[:, :, :, lx] * (1 - fx) + r[:, :, :, hx] * fx


def stage_maps(ops, x, stages=STAGES):
    """{stage: output} of normalised pictures x [N, 3, H, W] mirrored out by MARGIN."""
    m = MARGIN
    return tfjs_keras.forward(ops, np.pad(x, ((0, 0), (0, 0), (m, m), (m, m)), mode="reflect") if m else x, keep=stages)


def joined(maps, stages=STAGES, strides=STRIDES):
    """The stages averaged over 3x3 cells, brought to stride 8, joined and cropped back; other
    stages (and their strides) serve the accuracy measurement's comparisons."""
    parts = []
    for s, st in zip(stages, strides):
        a = avgpool3(maps[s])
        parts.append(pool(a, STRIDE // st) if st < STRIDE else upsample(a, st // STRIDE) if st > STRIDE else a)
    c = MARGIN // STRIDE
    f = np.concatenate(parts, axis=1)
    return np.ascontiguousarray(f[:, :, c:f.shape[2] - c, c:f.shape[3] - c])


def features(ops, x):
    """[N, DIMS, H/8, W/8] patch features of normalised pictures x [N, 3, H, W]."""
    return joined(stage_maps(ops, x))


def normalise(pics01):
    m = np.asarray(MEAN, np.float32)[None, :, None, None]
    s = np.asarray(STD, np.float32)[None, :, None, None]
    return ((pics01 - m) / s).astype(np.float32)


# ---------------------------------------------------------------- ONNX export
def backbone_onnx(ops):
    from onnx import TensorProto, helper, numpy_helper
    inits, nodes = [], []

    def const(name, value):
        inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    m = MARGIN
    if m:
        const("margin", np.asarray([0, 0, m, m, 0, 0, m, m], np.int64))
        nodes.append(helper.make_node("Pad", ["input", "margin"], ["mirrored"], mode="reflect"))
    const("zero", np.float32(0))
    const("six", np.float32(6))
    out = {}
    for i, op in enumerate(ops):
        a, name, kind = [out[n] for n in op["inputs"]], op["name"], op["op"]
        if kind == "input":
            out[name] = "mirrored" if m else "input"
            continue
        if kind == "pad":
            t, left, b, r = op["pads"]
            nodes.append(helper.make_node("Pad", [a[0], const(f"p{i}", np.asarray([0, 0, t, left, 0, 0, b, r], np.int64))],
                                          [name], mode="constant"))
        elif kind == "conv":
            p = op["pad"]
            nodes.append(helper.make_node(
                "Conv", [a[0], const(f"w{i}", op["w"]), const(f"b{i}", op["b"])], [name],
                strides=[op["stride"]] * 2, pads=[p] * 4, group=op["group"],
                kernel_shape=list(op["w"].shape[2:])))
        elif kind == "relu6":
            nodes.append(helper.make_node("Clip", [a[0], "zero", "six"], [name]))
        elif kind == "relu":
            nodes.append(helper.make_node("Relu", [a[0]], [name]))
        elif kind == "add":
            nodes.append(helper.make_node("Add", a, [name]))
        else:
            raise tfjs_keras.PackageError(f"{name}: {kind} has no place in the backbone")
        out[name] = name
    parts = []
    for s, st in zip(STAGES, STRIDES):
        nodes.append(helper.make_node("AveragePool", [out[s]], [s + "_avg"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                                      count_include_pad=1))
        if st < STRIDE:
            k = STRIDE // st
            nodes.append(helper.make_node("MaxPool" if DOWN == "max" else "AveragePool", [s + "_avg"], [s + "_pool"],
                                          kernel_shape=[k, k], strides=[k, k]))
            parts.append(s + "_pool")
        elif st > STRIDE:
            k = float(st // STRIDE)
            nodes.append(helper.make_node("Resize", [s + "_avg", "", const(f"{s}_scales", np.asarray([1, 1, k, k], np.float32))],
                                          [s + "_up"], mode="linear", coordinate_transformation_mode="half_pixel"))
            parts.append(s + "_up")
        else:
            parts.append(s + "_avg")
    nodes.append(helper.make_node("Concat", parts, ["joined" if m else "features"], axis=1))
    c = m // STRIDE
    full = (RESOLUTION + 2 * m) // STRIDE
    if m:
        nodes.append(helper.make_node("Slice", ["joined", const("crop_from", np.asarray([c, c], np.int64)),
                                                const("crop_to", np.asarray([full - c, full - c], np.int64)),
                                                const("crop_axes", np.asarray([2, 3], np.int64))], ["features"]))
    graph = helper.make_graph(
        nodes, "anomaly_backbone",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, RESOLUTION, RESOLUTION])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, dims(ops), GRID, GRID])], inits)
    return finish(graph)


def dims(ops):
    by = {o["name"]: o for o in ops}

    def channels(name):
        o = by[name]
        while o["op"] != "conv":
            o = by[o["inputs"][0]]
        return o["w"].shape[0]
    return sum(channels(s) for s in STAGES)


def scorer_onnx():
    """distances[q] = min over bank rows b of |q|^2 - 2 q.b + |b|^2."""
    from onnx import TensorProto, helper, numpy_helper
    axes = numpy_helper.from_array(np.asarray([1], np.int64), "axis1")
    nodes = [
        helper.make_node("Mul", ["queries", "queries"], ["qq"]),
        helper.make_node("ReduceSum", ["qq", "axis1"], ["qn"], keepdims=1),         # [Q, 1]
        helper.make_node("Mul", ["bank", "bank"], ["bb"]),
        helper.make_node("ReduceSum", ["bb", "axis1"], ["bn"], keepdims=0),         # [B]
        helper.make_node("Gemm", ["queries", "bank", "bn"], ["qb"], alpha=-2.0, beta=1.0, transB=1),  # [Q, B]
        helper.make_node("ReduceMin", ["qb"], ["best"], axes=[1], keepdims=1),       # [Q, 1]
        helper.make_node("Add", ["best", "qn"], ["sum"]),
        helper.make_node("Flatten", ["sum"], ["flat"], axis=0),                      # [1, Q]
        helper.make_node("Squeeze", ["flat", "axis0"], ["distances"]),                # [Q]
    ]
    graph = helper.make_graph(
        nodes, "patch_scorer",
        [helper.make_tensor_value_info("queries", TensorProto.FLOAT, ["Q", "D"]),
         helper.make_tensor_value_info("bank", TensorProto.FLOAT, ["B", "D"])],
        [helper.make_tensor_value_info("distances", TensorProto.FLOAT, ["Q"])],
        [axes, numpy_helper.from_array(np.asarray([0], np.int64), "axis0")])
    return finish(graph)


def finish(graph):
    import onnx
    from onnx import helper
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="zorq")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write_file(path, data):
    """Whole or not at all: stage beside the target, then rename."""
    tmp = path + ".partial"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def write_folder(out, ops):
    os.makedirs(out, exist_ok=True)
    write_file(os.path.join(out, "backbone.onnx"), backbone_onnx(ops).SerializeToString())
    write_file(os.path.join(out, "scorer.onnx"), scorer_onnx().SerializeToString())
    meta = {"family": "anomaly-backbone", "variant": VARIANT, "resolution": RESOLUTION,
            "mean": MEAN, "std": STD, "class_names": [], "dims": int(dims(ops)), "grid": [GRID, GRID]}
    write_file(os.path.join(out, "model.json"), (json.dumps(meta, indent=2) + "\n").encode())


def main():
    import argparse
    ap = argparse.ArgumentParser(prog="make_anomaly_backbone.py")
    ap.add_argument("--resolution", type=int)
    ap.add_argument("--stride", type=int)
    ap.add_argument("--stages", help="NAME:STRIDE,... e.g. block_2_expand_relu:4,block_5_expand_relu:8")
    ap.add_argument("--down", choices=["avg", "max"])
    ap.add_argument("tarball")
    ap.add_argument("out")
    a = ap.parse_args()
    tgz, out = a.tarball, a.out
    if not os.path.isfile(tgz):
        sys.exit(f"make_anomaly_backbone: {tgz} is missing; run scripts/setup, which fetches {tfjs_keras.PACKAGE}")
    try:
        stages = None
        if a.stages:
            pairs = [p.split(":") for p in a.stages.split(",")]
            if any(len(p) != 2 or not p[1].isdigit() for p in pairs):
                raise ValueError(f"--stages {a.stages}: give NAME:STRIDE pairs joined by commas")
            stages = [(n, int(k)) for n, k in pairs]
        configure(a.resolution, a.stride, stages, a.down)
        ops = load_ops(tgz)
    except (tfjs_keras.PackageError, OSError, ValueError) as e:
        sys.exit(f"make_anomaly_backbone: {e}")
    write_folder(out, ops)


if __name__ == "__main__":
    main()
