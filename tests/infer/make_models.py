#!/usr/bin/python3
"""Writes the tiny ONNX models of the inference tests into tests/data/infer/ (or argv[1]).

Every model averages its input planes (p = per-plane mean) or maps pixels one to one, so the
tests can work out the expected outputs by hand:
- detector.onnx: input "images" [N,3,16,16] -> dets [N,3,4], labels [N,3,3];
  labels[q][c] = 8*p[c] - 4 + q, dets[q] = (0.2 + 0.3*q + 0.1*p[0], 0.5, 0.2, 0.4);
  detector_bad_dets.onnx: the same with dets shaped [N,4,3].
- classifier_logits.onnx / classifier_softmax.onnx: input [N,3,8,8] -> 4*p + (0, 1, 2),
  the second through a Softmax.
- segmenter3.onnx: [1,3,H,W] -> [1,2,H,W], planes (x0, x2); segmenter1.onnx: [1,1,H,W] ->
  [1,2,H,W], planes (x, 2x); segmenter_flat.onnx: [1,3,H,W] -> [1, 3*H*W].
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def shape(name, dims):
    return numpy_helper.from_array(np.asarray(dims, dtype=np.int64), name)


def pooled(input_name):
    return [
        helper.make_node("GlobalAveragePool", [input_name], ["pool"]),
        helper.make_node("Flatten", ["pool"], ["p"], axis=1),
    ]


def detector(path, dets_shape=None):
    q, c = 3, 3
    wl = np.zeros((3, q * c), np.float32)
    bl = np.zeros(q * c, np.float32)
    wd = np.zeros((3, q * 4), np.float32)
    bd = np.zeros(q * 4, np.float32)
    for k in range(q):
        for j in range(c):
            wl[j, k * c + j] = 8.0
            bl[k * c + j] = -4.0 + k
        wd[0, k * 4] = 0.1
        bd[k * 4:k * 4 + 4] = [0.2 + 0.3 * k, 0.5, 0.2, 0.4]
    nodes = pooled("images") + [
        helper.make_node("MatMul", ["p", "wl"], ["lm"]),
        helper.make_node("Add", ["lm", "bl"], ["la"]),
        helper.make_node("Reshape", ["la", "lshape"], ["labels"]),
        helper.make_node("MatMul", ["p", "wd"], ["dm"]),
        helper.make_node("Add", ["dm", "bd"], ["da"]),
        helper.make_node("Reshape", ["da", "dshape"], ["dets"]),
    ]
    graph = helper.make_graph(
        nodes, "detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, 16, 16])],
        [helper.make_tensor_value_info("dets", TensorProto.FLOAT, ["N", "Q", "B"]),
         helper.make_tensor_value_info("labels", TensorProto.FLOAT, ["N", q, c])],
        [const("wl", wl), const("bl", bl), const("wd", wd), const("bd", bd),
         shape("lshape", [-1, q, c]), shape("dshape", dets_shape or [-1, q, 4])])
    save(graph, path)


def classifier(path, softmax):
    nodes = pooled("input") + [
        helper.make_node("MatMul", ["p", "w"], ["m"]),
        helper.make_node("Add", ["m", "b"], ["logits" if not softmax else "a"]),
    ]
    if softmax:
        nodes.append(helper.make_node("Softmax", ["a"], ["logits"], axis=1))
    graph = helper.make_graph(
        nodes, "classifier",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", 3, 8, 8])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 3])],
        [const("w", np.eye(3) * 4.0), const("b", [0.0, 1.0, 2.0])])
    save(graph, path)


def segmenter(path, channels):
    weights = [[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]] if channels == 3 else [[1.0], [2.0]]
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["masks"])], "segmenter",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, "H", "W"])],
        [helper.make_tensor_value_info("masks", TensorProto.FLOAT, [1, 2, "H", "W"])],
        [const("w", np.asarray(weights, np.float32).reshape(2, channels, 1, 1))])
    save(graph, path)


def segmenter_flat(path):
    graph = helper.make_graph(
        [helper.make_node("Flatten", ["x"], ["flat"], axis=1)], "segmenter_flat",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "H", "W"])],
        [helper.make_tensor_value_info("flat", TensorProto.FLOAT, [1, "F"])], [])
    save(graph, path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data", "infer")
    os.makedirs(out, exist_ok=True)
    detector(os.path.join(out, "detector.onnx"))
    detector(os.path.join(out, "detector_bad_dets.onnx"), [-1, 4, 3])
    classifier(os.path.join(out, "classifier_logits.onnx"), False)
    classifier(os.path.join(out, "classifier_softmax.onnx"), True)
    segmenter(os.path.join(out, "segmenter3.onnx"), 3)
    segmenter(os.path.join(out, "segmenter1.onnx"), 1)
    segmenter_flat(os.path.join(out, "segmenter_flat.onnx"))


if __name__ == "__main__":
    main()
