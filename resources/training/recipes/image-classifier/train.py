"""Trains a convolutional image classifier on the processor from a "path,class,split" list (or
class subfolders), reports its steps as recipe events, honours the stop file, and leaves
"model.onnx" with the "model.json" that the Classify block reads."""
import csv
import datetime
import errno
import os
import random
import stat
import sys

from recipe_support import RecipeError, StopWatch, emit, main, use_processor_threads, write_json

import networks

PICTURE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".pgm", ".ppm")


def read_list(path):
    """(path, class, is_check) per line of the list; paths are taken relative to the list's folder."""
    rows = []
    with open(path, encoding="utf-8", newline="") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header != ["path", "class", "split"]:
            raise RecipeError(f"{path} does not start with the line path,class,split")
        for number, row in enumerate(reader, start=2):
            if not row:
                continue
            if len(row) != 3 or row[2] not in ("train", "check"):
                raise RecipeError(f"{path} line {number}: expected a path, a class and train or check")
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


def open_picture_file(path):
    """The picture's file opened for reading, only when it is a regular file: opening a named
    pipe would wait for a writer, and a device may never end."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def reason(e):
    return e.strerror if isinstance(e, OSError) and e.strerror else str(e)


def load_pictures(rows, side, on_progress):
    """A uint8 tensor N×3×side×side, stretched as the Classify block stretches, the rows it
    holds, and the reasons of the pictures that could not be read."""
    import numpy as np
    import torch
    from PIL import Image

    kept, arrays, unreadable = [], [], []
    for i, row in enumerate(rows):
        try:
            with open_picture_file(row[0]) as f, Image.open(f) as im:
                rgb = im.convert("RGB").resize((side, side), Image.BILINEAR)
            arrays.append(np.asarray(rgb, dtype=np.uint8).transpose(2, 0, 1).copy())
            kept.append(row)
        except (OSError, ValueError, Image.DecompressionBombError) as e:
            # A picture whose header claims more pixels than the reader will decode is as
            # unreadable as a damaged one.
            unreadable.append(f"{row[0]}: {reason(e)}")
            print(f"skipped {unreadable[-1]}", file=sys.stderr, flush=True)
        on_progress(i + 1, len(rows))
    if not arrays:
        return torch.zeros((0, 3, side, side), dtype=torch.uint8), kept, unreadable
    return torch.from_numpy(np.stack(arrays)), kept, unreadable


def normalise(batch, scaling):
    import torch

    mean = torch.tensor(scaling[0]).view(1, 3, 1, 1)
    std = torch.tensor(scaling[1]).view(1, 3, 1, 1)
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


def batch_norms(net):
    import torch.nn as nn

    return [m for m in net.modules() if isinstance(m, nn.modules.batchnorm._BatchNorm)]


def recalibrate_batch_norms(net, pictures, batch, scaling):
    """Running statistics from the training pictures as they are, so that the few steps of a
    short training do not leave them half-way from their start values."""
    import torch

    norms = batch_norms(net)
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
                net(normalise(pictures[pick], scaling))
    net.eval()


class Learning:
    """What learns, and how fast. From scratch: every layer, its batch norm statistics taken
    afresh from the training pictures before each check. From trained weights: the blocks up to
    FROZEN stay as they are (a few hundred pictures would only blur what they learnt from
    millions), so their output for every training picture in each of its flips is worked out
    once; the later blocks learn slowly and the new head fast, and batch norms keep their trained
    statistics, which the small batches of a short training would only make noisy."""

    FROZEN = 12  # features[:12]: the first convolution, the first block and blocks 1 to 10
    HEAD_RATE, TAIL_RATE, SCRATCH_RATE = 3e-3, 3e-4, 2e-3
    CACHE_BYTES = 2 << 30  # past this the frozen blocks run again at every step

    def __init__(self, net, trained, flips, scaling):
        self.net, self.trained, self.flips, self.scaling = net, trained, flips, scaling
        self.cache = self.check_cache = None
        if trained:
            for p in net.features[:self.FROZEN].parameters():
                p.requires_grad = False
            self.groups = [{"params": list(net.features[self.FROZEN:].parameters()), "lr": self.TAIL_RATE},
                           {"params": list(net.classifier.parameters()), "lr": self.HEAD_RATE}]
        else:
            self.groups = [{"params": list(net.parameters()), "lr": self.SCRATCH_RATE}]

    def optimiser(self, total_steps):
        import torch

        optimiser = torch.optim.AdamW(self.groups, weight_decay=1e-4)
        schedule = torch.optim.lr_scheduler.OneCycleLR(
            optimiser, max_lr=[g["lr"] for g in self.groups], total_steps=total_steps, pct_start=0.2)
        return optimiser, schedule

    def _frozen(self, pictures):
        import torch

        with torch.no_grad():
            return self.net.features[:self.FROZEN](normalise(pictures, self.scaling))

    def prepare(self, pictures, check, batch, stop, on_progress):
        """The frozen blocks' output for every flip of every training picture and for the check
        pictures as they are, when it fits."""
        if not self.trained:
            return
        import torch

        variants = {"none": 1, "horizontal": 2}.get(self.flips, 4)
        self.net.eval()
        one = self._frozen(pictures[:1])
        total = pictures.shape[0] * variants + check.shape[0]
        if one.numel() * one.element_size() * total > self.CACHE_BYTES:
            return
        done = 0
        cache = torch.empty((variants, pictures.shape[0]) + tuple(one.shape[1:]))
        check_cache = torch.empty((check.shape[0],) + tuple(one.shape[1:]))
        for v, source, into in [(v, pictures, cache[v]) for v in range(variants)] + [(0, check, check_cache)]:
            for start in range(0, source.shape[0], batch):
                if stop.requested():
                    return
                x = source[start:start + batch]
                x = x.flip(3) if v & 1 else x
                into[start:start + batch] = self._frozen(x.flip(2) if v & 2 else x)
                done += x.shape[0]
                on_progress(done, total)
        self.cache, self.check_cache = cache, check_cache

    def _tail(self, x):
        import torch
        import torch.nn.functional as F

        x = self.net.features[self.FROZEN:](x)
        return self.net.classifier(torch.flatten(F.adaptive_avg_pool2d(x, (1, 1)), 1))

    def check_scores(self, check, start, stop):
        """The scores of the check pictures start..stop, in use (the network in eval mode)."""
        self.net.eval()
        if self.check_cache is not None:
            return self._tail(self.check_cache[start:stop])
        return self.net(normalise(check[start:stop], self.scaling))

    def scores(self, pictures, pick, generator):
        """The network's training scores of the pictures `pick`, each in a random flip."""
        import torch

        self.net.train()
        if not self.trained:
            return self.net(normalise(flipped(pictures[pick], self.flips, generator), self.scaling))
        for m in batch_norms(self.net):
            m.eval()
        if self.cache is None:
            x = self._frozen(flipped(pictures[pick], self.flips, generator))
        else:
            variant = torch.zeros(pick.numel(), dtype=torch.long)
            if self.flips != "none":
                variant += (torch.rand(pick.numel(), generator=generator) < 0.5).long()
            if self.flips == "horizontal and vertical":
                variant += 2 * (torch.rand(pick.numel(), generator=generator) < 0.5).long()
            x = self.cache[variant, pick]
        return self._tail(x)

    def settle(self, pictures, batch):
        """Ready for a check or the export."""
        if not self.trained:
            recalibrate_batch_norms(self.net, pictures, batch, self.scaling)
        self.net.eval()


def evaluate(learning, pictures, labels, classes, batch):
    import torch
    import torch.nn.functional as F

    confusion = [[0] * classes for _ in range(classes)]
    loss = 0.0
    with torch.no_grad():
        for start in range(0, pictures.shape[0], batch):
            scores = learning.check_scores(pictures, start, start + batch)
            truth = labels[start:start + batch]
            loss += F.cross_entropy(scores, truth, reduction="sum").item()
            for t, p in zip(truth.tolist(), scores.argmax(1).tolist()):
                confusion[t][p] += 1
    n = max(1, pictures.shape[0])
    right = sum(confusion[i][i] for i in range(classes))
    return loss / n, right / n, confusion


def export(net, out, network, side, scaling, class_names, trained_on, validation):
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
        "mean": scaling[0],
        "std": scaling[1],
        "class_names": class_names,
        "classes": class_names,
        "batch": "dynamic",
        "io": {"inputs": [["input", [-1, 3, side, side]]], "outputs": [["scores", [-1, len(class_names)]]]},
        "created": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "trained_on": trained_on,
    }
    if validation is not None:
        meta["validation"] = validation
    write_json(os.path.join(out, "model.json"), meta)


def read_rows(params):
    if params["list"]:
        return read_list(params["list"]), params["folder"] or params["list"]
    if params["folder"]:
        return scan_folder(params["folder"]), params["folder"]
    raise RecipeError("choose a picture list or a pictures folder")


def split(rows):
    """Indices of the training and the check pictures, and what the check was made of."""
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
    return [i for i in range(len(rows)) if i not in check_set], check, held_back_on


def train(settings):
    params = settings["params"]
    out, stop = settings["out"], StopWatch(settings["stop_file"])
    side, epochs, batch, flips = params["resolution"], params["epochs"], params["batch"], params["flips"]
    network = params["network"]
    trained = networks.weights_file(network) is not None
    scaling = networks.scaling(network)
    try:
        import torch
        import torch.nn.functional as F
    except ImportError as e:
        raise RecipeError(f"this training needs PyTorch and torchvision in the training environment ({e}); "
                          "on Debian install python3-torch and python3-torchvision")

    rows, trained_on = read_rows(params)
    if not rows:
        raise RecipeError("the picture list holds no pictures")
    threads = use_processor_threads(torch)
    random.seed(params["seed"])
    torch.manual_seed(params["seed"])
    generator = torch.Generator().manual_seed(params["seed"])

    emit("status", message=f"reading {len(rows)} pictures at {side}\u00d7{side}")
    listed = len(rows)
    pictures, rows, unreadable = load_pictures(
        rows, side, lambda done, total: emit("progress", done=done, total=total, label="reading pictures"))
    if not rows:
        raise RecipeError(f"none of the {listed} pictures could be read (the first: {unreadable[0]})")
    if unreadable:
        emit("status", message=f"skipped {len(unreadable)} of {listed} pictures that could not be read")
    class_names = sorted({r[1] for r in rows})
    if len(class_names) < 2:
        raise RecipeError(f"a classifier needs at least two classes to tell apart (found {len(class_names)})")
    index = {c: i for i, c in enumerate(class_names)}
    labels = torch.tensor([index[r[1]] for r in rows], dtype=torch.long)

    train_idx, check, held_back_on = split(rows)
    for c in class_names:
        if not any(rows[i][1] == c for i in train_idx):
            raise RecipeError(f"class {c} has no training pictures")

    train_pics, train_labels = pictures[train_idx], labels[train_idx]
    check_pics, check_labels = pictures[check], labels[check]
    net = networks.build(network, len(class_names))
    learning = Learning(net, trained, flips, scaling)
    steps_per_epoch = (len(train_idx) + batch - 1) // batch
    total_steps = steps_per_epoch * epochs
    optimiser, schedule = learning.optimiser(total_steps)

    start = "from trained weights" if trained else "from scratch"
    plural = "" if threads == 1 else "s"
    emit("status", message=f"training {network} {start} on {len(train_idx)} pictures, "
                           f"{len(check)} held back, {threads} processor thread{plural}")
    learning.prepare(train_pics, check_pics, batch, stop,
                     lambda done, total: emit("progress", done=done, total=total, label="preparing pictures"))
    step, validation = 0, None
    for epoch in range(1, epochs + 1):
        if stop.seen:
            break
        order = torch.randperm(len(train_idx), generator=generator)
        total_loss = 0.0
        for first in range(0, len(train_idx), batch):
            if stop.requested():
                break
            pick = order[first:first + batch]
            if pick.numel() == 1 and len(train_idx) > 1:
                continue  # batch norm cannot learn from a single picture
            loss = F.cross_entropy(learning.scores(train_pics, pick, generator), train_labels[pick])
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            schedule.step()
            step += 1
            total_loss += loss.item() * pick.numel()
            emit("progress", done=step, total=total_steps, label=f"epoch {epoch} of {epochs}")
        if stop.seen:
            break
        emit("metric", name="train_loss", value=total_loss / max(1, len(train_idx)), step=epoch)
        if check:
            learning.settle(train_pics, batch)
            loss, accuracy, _ = evaluate(learning, check_pics, check_labels, len(class_names), batch)
            emit("metric", name="val_loss", value=loss, step=epoch)
            emit("metric", name="val_accuracy", value=accuracy, step=epoch)

    if step == 0:
        emit("done", summary=None, stopped=True)
        return
    learning.settle(train_pics, batch)
    if check:
        _, accuracy, confusion = evaluate(learning, check_pics, check_labels, len(class_names), batch)
        validation = {"on": held_back_on, "pictures": len(check), "accuracy": accuracy, "confusion": confusion}
    emit("status", message="writing the model")
    export(net, out, network, side, scaling, class_names, trained_on, validation)
    summary = {"training pictures": len(train_idx), "unreadable": len(unreadable), "classes": class_names}
    if validation is not None:
        summary["check accuracy"] = validation["accuracy"]
    emit("done", summary=summary, stopped=stop.seen)


if __name__ == "__main__":
    main(train)
