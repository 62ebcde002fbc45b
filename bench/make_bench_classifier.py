#!/usr/bin/python3
"""Writes an image classifier of realistic size with random weights into argv[1] (model.onnx + model.json).

Input "input" [N,3,224,224] (dynamic N); four 3x3 stride-2 convolutions with ReLU (32 to 256
channels) down to 14x14, a global average pool and a 1x1 convolution to 10 class logits, output
"logits" [N,10].
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(11)
    inits, nodes = [], []
    x, cin = "input", 3
    for i, cout in enumerate([32, 64, 128, 256]):
        w = (rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (cin * 9))).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(np.zeros(cout, np.float32), f"b{i}")]
        nodes += [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1], strides=[2, 2]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"])]
        x, cin = f"r{i}", cout
    w = (rng.standard_normal((10, cin, 1, 1)) * 0.05).astype(np.float32)
    inits += [numpy_helper.from_array(w, "hw"), numpy_helper.from_array(np.zeros(10, np.float32), "hb"),
              numpy_helper.from_array(np.asarray([0, 10], np.int64), "shape")]
    nodes += [helper.make_node("GlobalAveragePool", [x], ["pooled"]),
              helper.make_node("Conv", ["pooled", "hw", "hb"], ["head"]),
              helper.make_node("Reshape", ["head", "shape"], ["logits"])]
    graph = helper.make_graph(nodes, "bench_classifier",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", 3, 224, 224])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 10])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "model.onnx"))
    meta = {"family": "classifier", "kind": "network", "variant": "bench", "resolution": 224,
            "mean": [0.485, 0.456, 0.406], "std": [0.229, 0.224, 0.225],
            "class_names": [f"c{i}" for i in range(10)], "classes": [f"c{i}" for i in range(10)], "batch": "dynamic"}
    with open(os.path.join(out, "model.json"), "w") as f:
        json.dump(meta, f, indent=2)


if __name__ == "__main__":
    main()
