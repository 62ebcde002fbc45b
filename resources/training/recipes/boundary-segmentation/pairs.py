"""Picture/mask pairs: found by the number in their file names, read as the Segment block sees
pictures and as the pixel classifier reads masks."""
import os
import re

import numpy as np
from PIL import Image
from recipe_support import RecipeError


def glob_regex(pattern):
    """'*' any run, '?' one character, A-Z equal to a-z, nothing else special."""
    parts = []
    for ch in pattern:
        if ch == "*":
            parts.append(".*")
        elif ch == "?":
            parts.append(".")
        else:
            parts.append(re.escape(ch))
    return re.compile("".join(parts), re.ASCII | re.IGNORECASE | re.DOTALL)


def number_in_file_name(name):
    """The last run of ASCII digits in the stem, or None."""
    dot = name.rfind(".")
    stem = name if dot <= 0 else name[:dot]
    found = re.findall(r"[0-9]+", stem, re.ASCII)
    if not found:
        return None
    value = int(found[-1])
    return value if value < 2**64 else None


def files_by_number(folder, pattern):
    """Number -> path of the folder's files matching the pattern; the last listed wins."""
    rx = glob_regex(pattern.strip())
    out = {}
    try:
        entries = list(os.scandir(folder))
    except OSError as e:
        raise RecipeError(f"cannot read folder {folder}: {e.strerror}") from e
    for entry in entries:
        if not entry.is_file() or not rx.fullmatch(entry.name):
            continue
        number = number_in_file_name(entry.name)
        if number is not None:
            out[number] = entry.path
    return out


def find_pairs(params, inputs):
    """The (number, picture, mask) triples in ascending number order, and where they came from."""
    if "images" in inputs:
        if "targets" not in inputs:
            raise RecipeError("connect the masks to the Train node's `targets` input")
        pictures = files_by_number(inputs["images"], "*.png")
        masks = files_by_number(inputs["targets"], "*.png")
        source = "the frames that reached the Train node"
    else:
        folder = str(params.get("folder", "")).strip()
        if not folder or not os.path.isdir(folder):
            raise RecipeError(f"the images folder '{folder}' doesn't exist")
        images = str(params.get("images", "")).strip()
        mask_pattern = str(params.get("masks", "")).strip()
        pictures = files_by_number(folder, images)
        masks = files_by_number(folder, mask_pattern)
        source = f"{folder} (images: '{images}', masks: '{mask_pattern}')"
    pairs = []
    for number in sorted(pictures):
        mask = masks.get(number)
        if mask is None or os.path.normpath(mask) == os.path.normpath(pictures[number]):
            continue
        pairs.append((number, pictures[number], mask))
    if not pairs:
        raise RecipeError(f"no image/mask pairs with matching numbers in {source}")
    return pairs


def _rgb(path):
    try:
        with Image.open(path) as img:
            img.load()
            if img.mode in ("I", "I;16", "I;16B", "I;16L"):
                # 16-bit grey: the top byte, as the program shows such pictures
                grey = np.asarray(img, dtype=np.float64)
                grey = np.clip(np.round(grey / 257.0), 0, 255).astype(np.uint8)
                return np.repeat(grey[:, :, None], 3, axis=2)
            return np.asarray(img.convert("RGB"), dtype=np.uint8)
    except (OSError, ValueError) as e:
        raise RecipeError(f"cannot read {path}: {e}") from e


def read_picture(path, colour):
    """H×W×C float32 in 0..255: the colour planes, or the luma the Segment block computes."""
    rgb = _rgb(path).astype(np.float32)
    if colour:
        return rgb
    luma = np.float32(0.299) * rgb[:, :, 0] + np.float32(0.587) * rgb[:, :, 1] + np.float32(0.114) * rgb[:, :, 2]
    return luma[:, :, None]


def read_mask(path, width, height):
    """H×W float32 of 0 and 1: 1 where the grey value, rounded, is 128 or more."""
    rgb = _rgb(path).astype(np.float64)
    h, w = rgb.shape[:2]
    if (w, h) != (width, height):
        raise RecipeError(f"{path} is {w}\u00d7{h}, but the picture is {width}\u00d7{height}")
    grey = 0.2126 * rgb[:, :, 0] + 0.7152 * rgb[:, :, 1] + 0.0722 * rgb[:, :, 2]
    return (grey >= 127.5).astype(np.float32)


def read_pair(picture, mask, colour):
    pixels = read_picture(picture, colour)
    h, w = pixels.shape[:2]
    return pixels, read_mask(mask, w, h)
