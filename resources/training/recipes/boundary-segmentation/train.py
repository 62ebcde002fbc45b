"""Boundary segmentation: trains a small encoder/decoder network on picture/mask pairs on the
processor and writes a segmentation model folder (model.onnx, model.json) for the Segment block.

Run by the recipe runner: `python -u train.py --settings <settings.json>`; reports one JSON
event per line on standard output and ends when the stop file appears."""
import datetime
import math
import os

from recipe_support import RecipeError, StopWatch, emit, main, use_processor_threads, write_json

import numpy as np  # noqa: E402  (after recipe_support has set the thread variables)

from pairs import find_pairs, read_pair  # noqa: E402


def round4(x):
    return math.floor(x * 10000 + 0.5) / 10000 if x >= 0 else -math.floor(-x * 10000 + 0.5) / 10000


def integer(params, key, fallback, lowest):
    value = params.get(key)
    whole = isinstance(value, int) or (isinstance(value, float) and value.is_integer())
    if isinstance(value, bool) or not whole:
        return fallback
    return max(int(value), lowest)


def number(params, key, fallback):
    value = params.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
        return fallback
    return float(value)


class Settings:
    def __init__(self, params):
        self.validation = integer(params, "validation", 0, 0)
        self.colour = params.get("colour") is True
        self.epochs = integer(params, "epochs", 40, 1)
        self.crops = integer(params, "crops", 8, 1)
        self.crop = max(2, integer(params, "crop", 128, 16) // 8) * 8
        self.batch = integer(params, "batch", 8, 1)
        self.width = integer(params, "width", 16, 4)
        self.learning_rate = number(params, "learning_rate", 0.001)
        self.flips = params.get("flips", True) is True
        name = str(params.get("class_name", "")).strip()
        self.class_name = name or "boundary"
        self.seed = integer(params, "seed", 0, 0)


def pad_to(array, height, width):
    """Mirrored at the bottom and right edges (the edge pixel itself not repeated), as the
    Segment block pads its input."""
    lead = [(0, 0)] * (array.ndim - 2)
    h, w = array.shape[-2:]
    while h < height or w < width:
        # a mirror reaches at most one side less than the picture; tiny pictures take several
        step_h, step_w = min(height - h, max(h - 1, 0)), min(width - w, max(w - 1, 0))
        if step_h == 0 and step_w == 0:
            return np.pad(array, lead + [(0, height - h), (0, width - w)], mode="edge")
        array = np.pad(array, lead + [(0, step_h), (0, step_w)], mode="reflect")
        h, w = array.shape[-2:]
    return array


def load(pairs, colour):
    pictures, masks = [], []
    for _, picture, mask in pairs:
        pixels, truth = read_pair(picture, mask, colour)
        pictures.append(np.ascontiguousarray(pixels.transpose(2, 0, 1)) / np.float32(255))
        masks.append(truth)
    return pictures, masks


def normalisation(pictures):
    """Per-plane mean and spread of the training pictures, on the 0..1 scale."""
    planes = pictures[0].shape[0]
    total = np.zeros(planes)
    squares = np.zeros(planes)
    count = 0
    for p in pictures:
        flat = p.reshape(planes, -1).astype(np.float64)
        total += flat.sum(axis=1)
        squares += (flat * flat).sum(axis=1)
        count += flat.shape[1]
    mean = total / count
    std = np.sqrt(np.maximum(squares / count - mean * mean, 0))
    return mean, np.maximum(std, 1e-3)


def transform(pixels, truth, k):
    """One of the eight mirror images and quarter turns, the same for picture and mask."""
    if k & 1:
        pixels, truth = pixels[..., ::-1], truth[..., ::-1]
    if k & 2:
        pixels, truth = pixels[..., ::-1, :], truth[..., ::-1, :]
    if k & 4:
        pixels, truth = np.swapaxes(pixels, -1, -2), np.swapaxes(truth, -1, -2)
    return pixels, truth


class Trainer:
    def __init__(self, s, pictures, masks, mean, std):
        import torch

        from network import SmallUNet

        self.torch = torch
        self.s = s
        self.rng = np.random.default_rng(s.seed)
        torch.manual_seed(s.seed)
        self.planes = pictures[0].shape[0]
        smallest = min(min(p.shape[1:]) for p in pictures)
        self.side = max(16, min(s.crop, smallest // 8 * 8))
        shift = np.asarray(mean, dtype=np.float32).reshape(-1, 1, 1)
        scale = np.asarray(std, dtype=np.float32).reshape(-1, 1, 1)
        self.pictures = [pad_to((p - shift) / scale, max(p.shape[1], self.side), max(p.shape[2], self.side)) for p in pictures]
        self.masks = [pad_to(m, max(m.shape[0], self.side), max(m.shape[1], self.side)) for m in masks]
        self.net = SmallUNet(self.planes, s.width)
        self.optimiser = torch.optim.Adam(self.net.parameters(), lr=s.learning_rate)
        self.shift, self.scale = shift, scale

    def batches(self):
        """One epoch: `crops` random crops of every training picture, shuffled, in batches."""
        order = self.rng.permutation(np.repeat(np.arange(len(self.pictures)), self.s.crops))
        for start in range(0, len(order), self.s.batch):
            xs, ys = [], []
            for i in order[start : start + self.s.batch]:
                p, m = self.pictures[i], self.masks[i]
                y = int(self.rng.integers(p.shape[1] - self.side + 1))
                x = int(self.rng.integers(p.shape[2] - self.side + 1))
                pc = p[:, y : y + self.side, x : x + self.side]
                mc = m[None, y : y + self.side, x : x + self.side]
                if self.s.flips:
                    pc, mc = transform(pc, mc, int(self.rng.integers(8)))
                xs.append(np.ascontiguousarray(pc))
                ys.append(np.ascontiguousarray(mc))
            yield self.torch.from_numpy(np.stack(xs)), self.torch.from_numpy(np.stack(ys))

    def step(self, x, y):
        torch = self.torch
        self.net.train()
        logits = self.net(x)
        bce = torch.nn.functional.binary_cross_entropy_with_logits(logits, y)
        # The overlap term keeps thin or rare classes from being drowned by the background.
        p = torch.sigmoid(logits)
        dice = 1 - (2 * (p * y).sum() + 1) / (p.sum() + y.sum() + 1)
        loss = bce + dice
        self.optimiser.zero_grad()
        loss.backward()
        self.optimiser.step()
        return float(loss.detach())

    def predict(self, picture):
        """Probabilities of a whole 0..1 picture, padded as the Segment block pads it."""
        from network import MULTIPLE

        torch = self.torch
        h, w = picture.shape[1:]
        padded = pad_to((picture - self.shift) / self.scale, -(-h // MULTIPLE) * MULTIPLE, -(-w // MULTIPLE) * MULTIPLE)
        self.net.eval()
        with torch.no_grad():
            out = torch.sigmoid(self.net(torch.from_numpy(np.ascontiguousarray(padded))[None]))
        return out[0, 0, :h, :w].numpy()


def score(trainer, pictures, masks):
    """Pixel counts over the held-back pairs: (precision, recall, F1)."""
    matched = predicted = true = 0
    for picture, truth in zip(pictures, masks):
        pred = trainer.predict(picture) >= 0.5
        hit = truth > 0.5
        matched += int(np.count_nonzero(pred & hit))
        predicted += int(np.count_nonzero(pred))
        true += int(np.count_nonzero(hit))
    p = matched / max(predicted, 1)
    q = matched / max(true, 1)
    return p, q, (2 * p * q / (p + q) if p + q > 0 else 0.0)


def write_model_folder(out, trainer, s, mean, std):
    from network import MULTIPLE, export_onnx

    os.makedirs(out, exist_ok=True)
    export_onnx(trainer.net, trainer.planes, os.path.join(out, "model.onnx"))
    planes = trainer.planes
    # Grey models read plane 0 only; the other two entries keep the record's three values.
    mean3 = [float(mean[0])] * 3 if planes == 1 else [float(v) for v in mean]
    std3 = [float(std[0])] * 3 if planes == 1 else [float(v) for v in std]
    meta = {
        "family": "segmentation",
        "variant": f"small-unet-{s.width}",
        "resolution": trainer.side,
        "mean": mean3,
        "std": std3,
        "class_names": [s.class_name],
        "batch": "dynamic",
        "io": {
            "inputs": [["input", [-1, planes, -1, -1]]],
            "outputs": [["probability", [-1, 1, -1, -1]]],
        },
        "channels": planes,
        "multiple": MULTIPLE,
        "created": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
    }
    write_json(os.path.join(out, "model.json"), meta)


def train(config):
    params = config.get("params", {})
    s = Settings(params)
    stop = StopWatch(config.get("stop_file"))
    pairs = find_pairs(params, config.get("inputs", {}))
    n = len(pairs)
    if s.validation >= n:
        raise RecipeError(f"there are {n} pairs; hold back fewer than that for scoring")
    training, held = pairs[: n - s.validation], pairs[n - s.validation :]

    emit("status", message=f"Reading {n} picture/mask pairs")
    pictures, masks = load(training, s.colour)
    if not any(m.max() > 0.5 for m in masks) or not any(m.min() < 0.5 for m in masks):
        raise RecipeError("the masks need both white (the class to find) and black pixels")
    held_pictures, held_masks = load(held, s.colour)
    mean, std = normalisation(pictures)

    import torch

    threads = use_processor_threads(torch)
    trainer = Trainer(s, pictures, masks, mean, std)
    plural = "" if threads == 1 else "s"
    emit("status", message=f"Training on {len(training)} pairs ({trainer.side} px crops, {threads} processor thread{plural})")

    steps = 0
    epoch = 0
    loss = float("nan")
    f1 = precision = recall = None
    while epoch < s.epochs and not stop.requested():
        total, count = 0.0, 0
        for x, y in trainer.batches():
            total += trainer.step(x, y)
            count += 1
            steps += 1
            if stop.requested():
                break
        if count == 0:
            break
        epoch += 1
        loss = total / count
        emit("metric", name="loss", value=loss, step=epoch)
        if held:
            precision, recall, f1 = score(trainer, held_pictures, held_masks)
            emit("metric", name="Held-back F1", value=f1, step=epoch)
        emit("progress", done=epoch, total=s.epochs, label="epochs")
    if steps == 0:
        raise RecipeError("stopped before training began")

    emit("status", message="Saving the model")
    write_model_folder(config["out"], trainer, s, mean, std)
    summary = {}
    if held:
        summary.update({"F1": round4(f1), "Precision": round4(precision), "Recall": round4(recall)})
    summary.update({"Training images": len(training), "Epochs": epoch, "Loss": round4(loss)})
    emit("done", summary=summary, stopped=stop.seen)


if __name__ == "__main__":
    main(train)
