#!/usr/bin/python3
"""Writes a detector of realistic size with random weights into argv[1] (model.onnx + model.json).

Input "images" [N,3,640,640] (dynamic N); five 3x3 stride-2 convolutions with ReLU (32 to 512
channels, about 2 GMAC per picture) down to 20x20; two 1x1 heads give dets [N,400,4] (sigmoid)
and labels [N,400,80] (logits).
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
    rng = np.random.default_rng(7)
    inits, nodes = [], []
    x, cin = "images", 3
    for i, cout in enumerate([32, 64, 128, 256, 512]):
        w = (rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (cin * 9))).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(np.zeros(cout, np.float32), f"b{i}")]
        nodes += [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1], strides=[2, 2]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"])]
        x, cin = f"r{i}", cout
    for name, k, act in [("dets", 4, "Sigmoid"), ("labels", 80, None)]:
        w = (rng.standard_normal((k, cin, 1, 1)) * 0.05).astype(np.float32)
        b = np.full(k, -1.0 if name == "labels" else 0.0, np.float32)
        inits += [numpy_helper.from_array(w, f"hw_{name}"), numpy_helper.from_array(b, f"hb_{name}"),
                  numpy_helper.from_array(np.asarray([0, k, -1], np.int64), f"shape_{name}")]
        nodes += [helper.make_node("Conv", [x, f"hw_{name}", f"hb_{name}"], [f"h_{name}"]),
                  helper.make_node("Reshape", [f"h_{name}", f"shape_{name}"], [f"f_{name}"]),
                  helper.make_node("Transpose", [f"f_{name}"], [f"t_{name}" if act else name], perm=[0, 2, 1])]
        if act:
            nodes.append(helper.make_node(act, [f"t_{name}"], [name]))
    graph = helper.make_graph(
        nodes, "bench_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, 640, 640])],
        [helper.make_tensor_value_info("dets", TensorProto.FLOAT, ["N", 400, 4]),
         helper.make_tensor_value_info("labels", TensorProto.FLOAT, ["N", 400, 80])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "model.onnx"))
    meta = {"family": "rf-detr", "variant": "bench", "resolution": 640, "mean": [0.485, 0.456, 0.406],
            "std": [0.229, 0.224, 0.225], "class_names": [f"c{i}" for i in range(80)], "batch": "dynamic"}
    with open(os.path.join(out, "model.json"), "w") as f:
        json.dump(meta, f, indent=2)


if __name__ == "__main__":
    main()
