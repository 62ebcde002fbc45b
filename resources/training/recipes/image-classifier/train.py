"""Trains a convolutional image classifier on the processor from a "path,class,split" list (or
class subfolders), reports its steps as recipe events, honours the stop file, and leaves
"model.onnx" with the "model.json" that the Classify block reads."""
import argparse
import csv
import datetime
import json
import os
import random
import sys

MEAN = [0.485, 0.456, 0.406]
STD = [0.229, 0.224, 0.225]
PICTURE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".pgm", ".ppm")


def emit(event, **fields):
    print(json.dumps(dict(event=event, **fields)), flush=True)


class Refused(Exception):
    pass


def read_list(path):
    """(path, class, is_check) per line of the list; paths are taken relative to the list's folder."""
    rows = []
    with open(path, encoding="utf-8", newline="") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header != ["path", "class", "split"]:
            raise Refused(f"{path} does not start with the line path,class,split")
        for number, row in enumerate(reader, start=2):
            if not row:
                continue
            if len(row) != 3 or row[2] not in ("train", "check"):
                raise Refused(f"{path} line {number}: expected a path, a class and train or check")
            rows.append((os.path.join(os.path.dirname(path), row[0]), row[1], row[2] == "check"))
    return rows


def scan_folder(folder):
    rows = []
    for name in sorted(os.listdir(folder)):
        sub = os.path.join(folder, name)
        if not os.path.isdir(sub):
            continue
        for file in sorted(os.listdir(sub)):
            if file.lower().endswith(PICTURE_SUFFIXES):
                rows.append((os.path.join(sub, file), name, False))
    return rows


def build_network(name, classes):
    import torch.nn as nn
    import torchvision.models as models

    net = getattr(models, name)(weights=None)
    # The last linear layer becomes one output per class.
    if hasattr(net, "fc"):
        net.fc = nn.Linear(net.fc.in_features, classes)
    else:
        head = net.classifier
        last = max(i for i, m in enumerate(head) if isinstance(m, nn.Linear))
        head[last] = nn.Linear(head[last].in_features, classes)
    return net


def load_pictures(rows, side, on_progress):
    """A uint8 tensor N×3×side×side, stretched as the Classify block stretches, and the rows it holds."""
    import numpy as np
    import torch
    from PIL import Image

    kept, arrays, unreadable = [], [], 0
    for i, row in enumerate(rows):
        try:
            with Image.open(row[0]) as im:
                rgb = im.convert("RGB").resize((side, side), Image.BILINEAR)
            arrays.append(np.asarray(rgb, dtype=np.uint8).transpose(2, 0, 1).copy())
            kept.append(row)
        except (OSError, ValueError) as e:
            unreadable += 1
            print(f"skipped {row[0]}: {e}", file=sys.stderr, flush=True)
        on_progress(i + 1, len(rows))
    if not arrays:
        return torch.zeros((0, 3, side, side), dtype=torch.uint8), kept, unreadable
    return torch.from_numpy(np.stack(arrays)), kept, unreadable


def normalise(batch):
    import torch

    mean = torch.tensor(MEAN).view(1, 3, 1, 1)
    std = torch.tensor(STD).view(1, 3, 1, 1)
    return (batch.float() / 255.0 - mean) / std


def flipped(batch, flips, generator):
    import torch

    if flips == "none":
        return batch
    out = batch.clone()
    n = batch.shape[0]
    lr = torch.rand(n, generator=generator) < 0.5
    out[lr] = out[lr].flip(3)
    if flips == "horizontal and vertical":
        ud = torch.rand(n, generator=generator) < 0.5
        out[ud] = out[ud].flip(2)
    return out


def recalibrate_batch_norms(net, pictures, batch):
    """Running statistics from the training pictures as they are, so that the few steps of a
    short training do not leave them half-way from their start values."""
    import torch
    import torch.nn as nn

    norms = [m for m in net.modules() if isinstance(m, nn.modules.batchnorm._BatchNorm)]
    if not norms:
        return
    for m in norms:
        m.reset_running_stats()
        m.momentum = None  # cumulative average over the pass
    # Shuffled, so that every batch mixes the classes as the training batches did: batches of
    # one class would miss the spread between classes.
    order = torch.randperm(pictures.shape[0], generator=torch.Generator().manual_seed(0))
    net.train()
    with torch.no_grad():
        for start in range(0, pictures.shape[0], batch):
            pick = order[start:start + batch]
            if pick.numel() > 1:
                net(normalise(pictures[pick]))
    net.eval()


def evaluate(net, pictures, labels, classes, batch):
    import torch
    import torch.nn.functional as F

    net.eval()
    confusion = [[0] * classes for _ in range(classes)]
    loss = 0.0
    with torch.no_grad():
        for start in range(0, pictures.shape[0], batch):
            scores = net(normalise(pictures[start:start + batch]))
            truth = labels[start:start + batch]
            loss += F.cross_entropy(scores, truth, reduction="sum").item()
            for t, p in zip(truth.tolist(), scores.argmax(1).tolist()):
                confusion[t][p] += 1
    n = max(1, pictures.shape[0])
    right = sum(confusion[i][i] for i in range(classes))
    return loss / n, right / n, confusion


def export(net, out, network, side, class_names, trained_on, validation):
    import torch

    net.eval()
    dummy = torch.zeros(1, 3, side, side)
    torch.onnx.export(net, dummy, os.path.join(out, "model.onnx"), input_names=["input"], output_names=["scores"],
                      dynamic_axes={"input": {0: "batch"}, "scores": {0: "batch"}}, opset_version=13)
    meta = {
        "family": "classifier",
        "kind": "network",
        "version": 1,
        "variant": network,
        "resolution": side,
        "mean": MEAN,
        "std": STD,
        "class_names": class_names,
        "classes": class_names,
        "batch": "dynamic",
        "io": {"inputs": [["input", [-1, 3, side, side]]], "outputs": [["scores", [-1, len(class_names)]]]},
        "created": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "trained_on": trained_on,
    }
    if validation is not None:
        meta["validation"] = validation
    path = os.path.join(out, "model.json")
    with open(path + ".partial", "w", encoding="utf-8") as f:
        json.dump(meta, f, indent=2)
    os.replace(path + ".partial", path)


def train(settings):
    params = settings["params"]
    out, stop_file = settings["out"], settings["stop_file"]
    side, epochs, batch, flips = params["resolution"], params["epochs"], params["batch"], params["flips"]
    try:
        import torch
        import torch.nn.functional as F
    except ImportError as e:
        raise Refused(f"this training needs PyTorch and torchvision in the training environment ({e}); "
                      "on Debian install python3-torch and python3-torchvision")

    if params["list"]:
        rows = read_list(params["list"])
        trained_on = params["folder"] or params["list"]
    elif params["folder"]:
        rows = scan_folder(params["folder"])
        trained_on = params["folder"]
    else:
        raise Refused("choose a picture list or a pictures folder")
    if not rows:
        raise Refused("the picture list holds no pictures")

    random.seed(params["seed"])
    torch.manual_seed(params["seed"])
    generator = torch.Generator().manual_seed(params["seed"])

    emit("status", message=f"reading {len(rows)} pictures at {side}\u00d7{side}")
    pictures, rows, unreadable = load_pictures(
        rows, side, lambda done, total: emit("progress", done=done, total=total, label="reading pictures"))
    class_names = sorted({r[1] for r in rows})
    if len(class_names) < 2:
        raise Refused(f"a classifier needs at least two classes to tell apart (found {len(class_names)})")
    index = {c: i for i, c in enumerate(class_names)}
    labels = torch.tensor([index[r[1]] for r in rows], dtype=torch.long)

    check = [i for i, r in enumerate(rows) if r[2]]
    held_back_on = "test split"
    if not check:
        # every fifth picture of each class is kept for the check, as long as a class keeps one to learn from
        seen = {}
        for i, r in enumerate(rows):
            seen[r[1]] = seen.get(r[1], 0) + 1
            if seen[r[1]] % 5 == 0:
                check.append(i)
        held_back_on = "every fifth picture held back"
    check_set = set(check)
    train_idx = [i for i in range(len(rows)) if i not in check_set]
    for c in class_names:
        if not any(rows[i][1] == c for i in train_idx):
            raise Refused(f"class {c} has no training pictures")

    train_pics, train_labels = pictures[train_idx], labels[train_idx]
    check_pics, check_labels = pictures[check], labels[check]
    net = build_network(params["network"], len(class_names))
    optimiser = torch.optim.AdamW(net.parameters(), lr=1e-3, weight_decay=1e-4)
    steps_per_epoch = (len(train_idx) + batch - 1) // batch
    total_steps = steps_per_epoch * epochs
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, max_lr=2e-3, total_steps=total_steps, pct_start=0.2)

    emit("status", message=f"training {params['network']} from scratch on {len(train_idx)} pictures, "
                           f"{len(check)} held back, {torch.get_num_threads()} processor threads")
    stopped, step, validation = False, 0, None
    for epoch in range(1, epochs + 1):
        net.train()
        order = torch.randperm(len(train_idx), generator=generator)
        total_loss = 0.0
        for start in range(0, len(train_idx), batch):
            if os.path.exists(stop_file):
                stopped = True
                break
            pick = order[start:start + batch]
            if pick.numel() == 1 and len(train_idx) > 1:
                continue  # batch norm cannot learn from a single picture
            x = normalise(flipped(train_pics[pick], flips, generator))
            loss = F.cross_entropy(net(x), train_labels[pick])
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            schedule.step()
            step += 1
            total_loss += loss.item() * pick.numel()
            emit("progress", done=step, total=total_steps, label=f"epoch {epoch} of {epochs}")
        if stopped:
            emit("stopping")
            break
        emit("metric", name="train_loss", value=total_loss / max(1, len(train_idx)), step=epoch)
        if check:
            recalibrate_batch_norms(net, train_pics, batch)
            loss, accuracy, _ = evaluate(net, check_pics, check_labels, len(class_names), batch)
            emit("metric", name="val_loss", value=loss, step=epoch)
            emit("metric", name="val_accuracy", value=accuracy, step=epoch)

    if step == 0:
        emit("done", summary=None, stopped=True)
        return
    recalibrate_batch_norms(net, train_pics, batch)
    if check:
        _, accuracy, confusion = evaluate(net, check_pics, check_labels, len(class_names), batch)
        validation = {"on": held_back_on, "pictures": len(check), "accuracy": accuracy, "confusion": confusion}
    emit("status", message="writing the model")
    export(net, out, params["network"], side, class_names, trained_on, validation)
    summary = {"training pictures": len(train_idx), "unreadable": unreadable, "classes": class_names}
    if validation is not None:
        summary["check accuracy"] = validation["accuracy"]
    emit("done", summary=summary, stopped=stopped)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--settings", required=True)
    with open(parser.parse_args().settings, encoding="utf-8") as f:
        settings = json.load(f)
    try:
        train(settings)
    except Refused as e:
        emit("error", message=str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
