#!/usr/bin/python3
"""Writes the tiny anomaly networks of the tests into tests/data/anomaly/ (or argv[1]).

- backbone.onnx: input "input" [1,3,32,32] -> "features" [1,8,4,4]: an 8×8 stride-8
  convolution with fixed weights, so every 8×8 cell of the picture is one patch of 8 values
  (feature k of a patch: the cell's mean of plane k % 3, times 1 + k // 3, minus 0.1 k).
- scorer.onnx: inputs "queries" [Q,D], "bank" [B,D] -> "distances" [Q], the squared distance
  of each query to its nearest bank row (|q|² + |b|² − 2 q·b, floored at 0).
  The bench's scorer is this one.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DIMS, CELL, SIDE = 8, 8, 32


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def backbone(path):
    w = np.zeros((DIMS, 3, CELL, CELL), np.float32)
    for k in range(DIMS):
        w[k, k % 3] = (1.0 + k // 3) / (CELL * CELL)
    b = np.array([-0.1 * k for k in range(DIMS)], np.float32)
    node = helper.make_node("Conv", ["input", "w", "b"], ["features"], kernel_shape=[CELL, CELL],
                            strides=[CELL, CELL])
    grid = SIDE // CELL
    graph = helper.make_graph(
        [node], "backbone",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, DIMS, grid, grid])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    save(graph, path)


def scorer(path):
    # Gemm gives −2 q·b + |b|² in one pass over the Q × B matrix; |q|² is added after the minimum.
    nodes = [
        helper.make_node("Mul", ["queries", "queries"], ["q2"]),
        helper.make_node("ReduceSum", ["q2", "axis1"], ["qq"], keepdims=0),         # [Q]
        helper.make_node("Mul", ["bank", "bank"], ["b2"]),
        helper.make_node("ReduceSum", ["b2", "axis1"], ["bb"], keepdims=0),         # [B]
        helper.make_node("Gemm", ["queries", "bank", "bb"], ["part"], alpha=-2.0, beta=1.0, transB=1),
        helper.make_node("ReduceMin", ["part"], ["m"], axes=[1], keepdims=0),       # [Q]
        helper.make_node("Add", ["m", "qq"], ["d"]),
        helper.make_node("Max", ["d", "zero"], ["distances"]),
    ]
    graph = helper.make_graph(
        nodes, "scorer",
        [helper.make_tensor_value_info("queries", TensorProto.FLOAT, ["Q", "D"]),
         helper.make_tensor_value_info("bank", TensorProto.FLOAT, ["B", "D"])],
        [helper.make_tensor_value_info("distances", TensorProto.FLOAT, ["Q"])],
        [numpy_helper.from_array(np.array([1], np.int64), "axis1"),
         numpy_helper.from_array(np.array(0.0, np.float32), "zero")])
    save(graph, path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data", "anomaly")
    os.makedirs(out, exist_ok=True)
    backbone(os.path.join(out, "backbone.onnx"))
    scorer(os.path.join(out, "scorer.onnx"))


if __name__ == "__main__":
    main()
