#!/usr/bin/python3
"""Writes a backbone folder of realistic size with random weights into argv[1]: model.json,
backbone.onnx (input [1,3,224,224]; three 3x3 stride-2 convolutions with ReLU, 64, 128 and 384
channels, giving "features" [1,384,28,28]) and the tests' scorer.onnx.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "anomaly"))
import make_anomaly_models  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(5)
    inits, nodes = [], []
    x, cin = "input", 3
    for i, cout in enumerate([64, 128, 384]):
        w = (rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (cin * 9))).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(np.zeros(cout, np.float32), f"b{i}")]
        last = "features" if i == 2 else f"r{i}"
        nodes += [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1], strides=[2, 2]),
                  helper.make_node("Relu", [f"c{i}"], [last])]
        x, cin = last, cout
    graph = helper.make_graph(nodes, "backbone",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 224, 224])],
                              [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 384, 28, 28])], inits)
    make_anomaly_models.save(graph, os.path.join(out, "backbone.onnx"))
    make_anomaly_models.scorer(os.path.join(out, "scorer.onnx"))
    with open(os.path.join(out, "model.json"), "w") as f:
        json.dump({"family": "anomaly-backbone", "variant": "bench", "resolution": 224,
                   "mean": [0.485, 0.456, 0.406], "std": [0.229, 0.224, 0.225], "class_names": [],
                   "dims": 384, "grid": [28, 28]}, f, indent=2)


if __name__ == "__main__":
    main()
