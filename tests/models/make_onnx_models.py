"""Writes the small ONNX models the import tests open: python3 make_onnx_models.py OUT_DIR."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def classifier(name, in_shape, out_shape, classes, in_type=TensorProto.FLOAT, in_name="pixel_values",
               out_name="logits", padding=0):
    """Mean colour of the picture, times a weight matrix: N x 3 x H x W -> N x classes."""
    rng = np.random.default_rng(len(name))
    channels = in_shape[1] if isinstance(in_shape[1], int) else 3
    w = rng.standard_normal((channels, classes)).astype(np.float32)
    nodes = []
    x = in_name
    if in_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", [x], ["xf"], to=TensorProto.FLOAT))
        x = "xf"
    nodes += [helper.make_node("GlobalAveragePool", [x], ["pooled"]),
              helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
              helper.make_node("MatMul", ["flat", "W"], [out_name])]
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info(in_name, in_type, in_shape)],
                              [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, out_shape)],
                              initializer=[numpy_helper.from_array(w, "W")])
    if padding:
        # Weights the graph never reads, only to make the file large.
        graph.initializer.append(numpy_helper.from_array(np.zeros(padding, dtype=np.float32), "unused"))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def two_inputs():
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["sum"])], "two",
                              [helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 3, 8, 8]),
                               helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("sum", TensorProto.FLOAT, [1, 3, 8, 8])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def open_classes():
    """1 x 3 x 16 x W -> 1 x (16 W): a score count only known per picture."""
    graph = helper.make_graph([helper.make_node("ReduceMean", ["pixel_values"], ["grey"], axes=[1], keepdims=1),
                               helper.make_node("Flatten", ["grey"], ["logits"], axis=1)], "open",
                              [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 16, "W"])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "K"])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def save_external(model, path, location):
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True, location=location,
                    size_threshold=0)


def main(out):
    os.makedirs(out, exist_ok=True)
    onnx.save(classifier("fixed", [1, 3, 224, 224], [1, 1000], 1000), os.path.join(out, "fixed.onnx"))
    onnx.save(classifier("dynamic", ["N", 3, "H", "W"], ["N", 4], 4), os.path.join(out, "dynamic.onnx"))
    onnx.save(open_classes(), os.path.join(out, "open_classes.onnx"))
    onnx.save(classifier("small", [1, 3, 16, 16], [1, 2], 2), os.path.join(out, "small.onnx"))
    onnx.save(classifier("large", [1, 3, 16, 16], [1, 2], 2, padding=800_000), os.path.join(out, "large.onnx"))
    onnx.save(classifier("batch4", [4, 3, 16, 16], [4, 2], 2), os.path.join(out, "batch4.onnx"))
    onnx.save(classifier("float64", [1, 3, 224, 224], [1, 2], 2, in_type=TensorProto.DOUBLE),
              os.path.join(out, "float64.onnx"))
    onnx.save(classifier("grey", [1, 1, 224, 224], [1, 2], 2), os.path.join(out, "grey.onnx"))
    onnx.save(classifier("wide", [1, 3, "H", 300], [1, 2], 2), os.path.join(out, "wide.onnx"))
    onnx.save(two_inputs(), os.path.join(out, "two_inputs.onnx"))
    # Weights beside the file, under each name an import may bring along, and under one it won't.
    for sub, location in (("ext_dot", "net.onnx.data"), ("ext_underscore", "net.onnx_data"), ("ext_other", "weights.bin")):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
        save_external(classifier("ext", [1, 3, 16, 16], [1, 2], 2), os.path.join(out, sub, "net.onnx"), location)
    with open(os.path.join(out, "not_onnx.onnx"), "wb") as f:
        f.write(b"this is not a model")


if __name__ == "__main__":
    main(sys.argv[1])
