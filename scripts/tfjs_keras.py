"""Reads the Keras MobileNetV2 that the npm package nsfwjs carries as tfjs JS modules, and runs it
with numpy.

The package is a pinned tarball; its integrity is checked here before anything in it is read. The
two modules are data only (an object literal and a base64 string), so they are parsed, never run.
Each batch norm is folded into the convolution before it; layers come out in the order of the
Keras topology, channels first.
"""
import base64
import hashlib
import json
import re
import tarfile

import numpy as np

PACKAGE = "nsfwjs@4.4.0"
INTEGRITY = "sha512-krC1fgeTLXtZwgdpKJ0jm7hqv0gTSRQQRL+FhOaxaJ9Wj92t42BO3csO2odwgTAgZgf2RvkwPtp0R8Aa7dc+MA=="
FOLDER = "package/dist/models/mobilenet_v2/"
CLASSES = ["drawing", "hentai", "neutral", "porn", "sexy"]


class PackageError(Exception):
    pass


def check_integrity(tgz):
    algo, want = INTEGRITY.split("-", 1)
    with open(tgz, "rb") as f:
        got = base64.b64encode(hashlib.new(algo, f.read()).digest()).decode()
    if got != want:
        raise PackageError(f"{tgz} is not {PACKAGE} (its {algo} digest differs from the pinned one)")


# ---------------------------------------------------------------- the JS object literal
_TOKEN = re.compile(r'\s*(?:(?P<p>[{}\[\]:,])|(?P<s>"(?:[^"\\]|\\.)*")|(?P<b>!0|!1)'
                    r'|(?P<n>-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)|(?P<w>[A-Za-z_$][\w$]*))')
_WORDS = {"null": None, "true": True, "false": False}


def parse_literal(text, pos, where):
    """The minified literal at text[pos:]: objects, arrays, strings, numbers, !0/!1, null."""
    def token(p):
        m = _TOKEN.match(text, p)
        if not m:
            raise PackageError(f"{where}: unreadable data at offset {p}")
        return m.lastgroup, m.group(m.lastgroup), m.end()

    def punct(p, allowed):
        kind, t, p = token(p)
        if kind != "p" or t not in allowed:
            raise PackageError(f"{where}: expected one of {allowed} at offset {p}")
        return t, p

    def value(p):
        kind, t, p = token(p)
        if kind == "p" and t in "{[":
            close = "}" if t == "{" else "]"
            out = {} if t == "{" else []
            k2, t2, q = token(p)
            if k2 == "p" and t2 == close:
                return out, q
            while True:
                if close == "}":
                    k, key, p = token(p)
                    if k not in ("s", "w"):
                        raise PackageError(f"{where}: expected a key at offset {p}")
                    key = json.loads(key) if k == "s" else key
                    _, p = punct(p, ":")
                    out[key], p = value(p)
                else:
                    v, p = value(p)
                    out.append(v)
                sep, p = punct(p, ("," + close))
                if sep == close:
                    return out, p
        if kind == "s":
            return json.loads(t), p
        if kind == "b":
            return t == "!0", p
        if kind == "n":
            return (float(t) if any(c in t for c in ".eE") else int(t)), p
        if kind == "w" and t in _WORDS:
            return _WORDS[t], p
        raise PackageError(f"{where}: unexpected `{t}` at offset {p}")

    return value(pos)[0]


def module_value(text, where):
    """What the bundled module assigns to its exports."""
    start = text.find("{1:[function(")
    at = text.find(".exports=", start) if start >= 0 else -1
    if at < 0:
        raise PackageError(f"{where}: no exported value")
    return parse_literal(text, at + len(".exports="), where)


# ---------------------------------------------------------------- weights
def read_package(tgz):
    """(Keras layer list, {weight name: float32 array}) from the checked tarball."""
    check_integrity(tgz)
    files = {}
    with tarfile.open(tgz, "r:gz") as tar:
        for name in ("model.min.js", "group1-shard1of1.min.js"):
            try:
                files[name] = tar.extractfile(FOLDER + name).read().decode()
            except (KeyError, AttributeError):
                raise PackageError(f"{tgz} holds no {FOLDER}{name}") from None
    model = module_value(files["model.min.js"], FOLDER + "model.min.js")
    shard = base64.b64decode(module_value(files["group1-shard1of1.min.js"], FOLDER + "group1-shard1of1.min.js"))
    layers = model["modelTopology"]["model_config"]["config"]["layers"]
    weights, at = {}, 0
    for group in model["weightsManifest"]:
        if group["paths"] != ["group1-shard1of1"]:
            raise PackageError(f"{FOLDER}model.min.js names weight files other than group1-shard1of1")
        for w in group["weights"]:
            q = w.get("quantization", {})
            count = int(np.prod(w["shape"]))
            if q.get("dtype") != "uint8":
                raise PackageError(f"{FOLDER}model.min.js: {w['name']} is not uint8-quantised")
            raw = np.frombuffer(shard, np.uint8, count, at)
            at += count
            v = raw.astype(np.float64) * q["scale"] + q["min"]
            weights[w["name"]] = v.astype(np.float32).reshape(w["shape"])
    if at != len(shard):
        raise PackageError(f"{FOLDER}group1-shard1of1.min.js holds {len(shard)} bytes, the manifest {at}")
    return layers, weights


def folded_ops(layers, weights, last=None):
    """The network as ops, channels first, up to and including the layer `last`:
    {"op", "name", "inputs", ...}; batch norms are folded into the convolution they follow."""
    ops, by_name = [], {}
    for layer in layers:
        cls, cfg, name = layer["class_name"], layer["config"], layer["name"]
        inputs = [n[0] for n in layer["inbound_nodes"][0]] if layer["inbound_nodes"] else []
        if cls == "InputLayer":
            op = {"op": "input"}
        elif cls == "ZeroPadding2D":
            (t, b), (left, r) = cfg["padding"]
            op = {"op": "pad", "pads": [t, left, b, r]}
        elif cls in ("Conv2D", "DepthwiseConv2D"):
            k = weights[(name + "/depthwise_kernel") if cls == "DepthwiseConv2D" else (name + "/kernel")]
            if cls == "DepthwiseConv2D":
                w = k.transpose(2, 3, 0, 1).reshape(k.shape[2] * k.shape[3], 1, k.shape[0], k.shape[1])
                group = k.shape[2]
            else:
                w, group = k.transpose(3, 2, 0, 1), 1
            bias = weights.get(name + "/bias", np.zeros(w.shape[0], np.float32))
            if cfg["padding"] == "same" and cfg["strides"] != [1, 1]:
                raise PackageError(f"{name}: strided `same` padding is not read here")
            pad = w.shape[2] // 2 if cfg["padding"] == "same" else 0
            op = {"op": "conv", "w": np.ascontiguousarray(w, np.float32), "b": bias.astype(np.float32),
                  "stride": cfg["strides"][0], "pad": pad, "group": group}
        elif cls == "BatchNormalization":
            conv = by_name.get(inputs[0])
            if conv is None or conv["op"] != "conv":
                raise PackageError(f"{name}: a batch norm that follows no convolution")
            g, beta = weights[name + "/gamma"], weights[name + "/beta"]
            mean, var = weights[name + "/moving_mean"], weights[name + "/moving_variance"]
            s = g / np.sqrt(var + cfg["epsilon"])
            conv["w"] = (conv["w"] * s[:, None, None, None]).astype(np.float32)
            conv["b"] = ((conv["b"] - mean) * s + beta).astype(np.float32)
            by_name[name] = conv  # the folded convolution now gives this layer's output
            if last == name:
                break
            continue
        elif cls == "ReLU":
            op = {"op": "relu6" if cfg.get("max_value") == 6 else "relu"}
        elif cls == "Add":
            op = {"op": "add"}
        elif cls == "AveragePooling2D":
            op = {"op": "avgpool", "size": cfg["pool_size"][0], "stride": cfg["strides"][0]}
        elif cls == "Flatten":
            op = {"op": "flatten"}
        elif cls == "Dense":
            op = {"op": "dense", "w": weights[name + "/kernel"], "b": weights[name + "/bias"],
                  "activation": cfg["activation"]}
        elif cls == "Dropout":
            op = {"op": "identity"}
        else:
            raise PackageError(f"{name}: layer kind {cls} is not read here")
        op["name"] = name
        op["inputs"] = [by_name[i]["name"] for i in inputs]
        ops.append(op)
        by_name[name] = op
        if last == name:
            break
    if last is not None and ops[-1]["name"] != last:
        raise PackageError(f"the network has no layer {last}")
    return ops


# ---------------------------------------------------------------- numpy forward pass
def conv2d(x, op):
    w, stride, pad, group = op["w"], op["stride"], op["pad"], op["group"]
    if pad:
        x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    o, _, k, _ = w.shape
    oh, ow = (h - k) // stride + 1, (wd - k) // stride + 1
    if group == c and group == o:
        y = np.zeros((n, o, oh, ow), np.float32)
        for dy in range(k):
            for dx in range(k):
                tap = x[:, :, dy:dy + stride * (oh - 1) + 1:stride, dx:dx + stride * (ow - 1) + 1:stride]
                y += tap * w[None, :, 0, dy, dx, None, None]
    elif group == 1 and k == 1:
        cols = x[:, :, ::stride, ::stride][:, :, :oh, :ow].reshape(n, c, oh * ow)
        y = np.einsum("oc,ncp->nop", w.reshape(o, c), cols, optimize=True).reshape(n, o, oh, ow)
    elif group == 1:
        s = x.strides
        win = np.lib.stride_tricks.as_strided(
            x, (n, oh, ow, c, k, k), (s[0], s[2] * stride, s[3] * stride, s[1], s[2], s[3]))
        cols = np.ascontiguousarray(win).reshape(n * oh * ow, c * k * k)
        y = (cols @ w.reshape(o, -1).T).reshape(n, oh, ow, o).transpose(0, 3, 1, 2)
    else:
        raise PackageError(f"{op['name']}: grouped convolution of {group} groups is not run here")
    return np.ascontiguousarray(y + op["b"][None, :, None, None], dtype=np.float32)


def forward(ops, x, keep=()):
    """Runs the ops on x ([N, 3, H, W], already scaled); gives {name: output} of the last op and
    of every name in keep."""
    vals, uses = {}, {}
    for op in ops:
        for i in op["inputs"]:
            uses[i] = uses.get(i, 0) + 1
    out = {}
    for op in ops:
        a = [vals[i] for i in op["inputs"]]
        kind = op["op"]
        if kind == "input":
            y = x
        elif kind == "pad":
            t, left, b, r = op["pads"]
            y = np.pad(a[0], ((0, 0), (0, 0), (t, b), (left, r)))
        elif kind == "conv":
            y = conv2d(a[0], op)
        elif kind == "relu6":
            y = np.clip(a[0], 0, 6)
        elif kind == "relu":
            y = np.maximum(a[0], 0)
        elif kind == "add":
            y = a[0] + a[1]
        elif kind == "avgpool":
            s, n = op["stride"], a[0]
            oh, ow = (n.shape[2] - op["size"]) // s + 1, (n.shape[3] - op["size"]) // s + 1
            y = n[:, :, :oh * s, :ow * s].reshape(n.shape[0], n.shape[1], oh, s, ow, s).mean(axis=(3, 5))
        elif kind == "flatten":
            y = a[0].transpose(0, 2, 3, 1).reshape(a[0].shape[0], -1)  # Keras flattens channels last
        elif kind == "dense":
            y = a[0] @ op["w"] + op["b"]
            if op["activation"] == "relu":
                y = np.maximum(y, 0)
            elif op["activation"] == "softmax":
                e = np.exp(y - y.max(axis=1, keepdims=True))
                y = e / e.sum(axis=1, keepdims=True)
        elif kind == "identity":
            y = a[0]
        vals[op["name"]] = y
        if op["name"] in keep:
            out[op["name"]] = y
        for i in op["inputs"]:
            uses[i] -= 1
            if uses[i] == 0 and i not in keep:
                del vals[i]
    out[ops[-1]["name"]] = vals[ops[-1]["name"]]
    return out
