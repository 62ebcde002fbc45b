#!/usr/bin/env python3
"""Checks COCO annotation files as a detector trainer reads them, with the standard library only.

Usage: coco_check.py FILE...   Exit 0 when every file passes; otherwise each fault is printed
and the exit code is 1.
"""
import json
import math
import os
import sys


def has_outer_space(text):
    """White space outside strings (compact JSON has none, and no final line break)."""
    inside = escaped = False
    for ch in text:
        if inside:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                inside = False
        elif ch == '"':
            inside = True
        elif ch in " \t\r\n":
            return True
    return False


def check(path):
    faults = []

    def fault(text):
        faults.append(f"{path}: {text}")

    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return [f"{path}: not UTF-8 ({e})"]
    if raw.startswith(b"\xef\xbb\xbf"):
        fault("starts with a byte-order mark")
    if has_outer_space(text):
        fault("not compact JSON")
    try:
        doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        return [f"{path}: not JSON ({e})"]
    if not isinstance(doc, list):
        return [f"{path}: the top level is not an object"]
    keys = [k for k, _ in doc]
    if keys != ["images", "annotations", "categories"]:
        fault(f"top-level keys are {keys}, not images, annotations, categories")
    top = dict(doc)
    images = [dict(o) for o in top.get("images", [])]
    annotations = [dict(o) for o in top.get("annotations", [])]
    categories = [(o, dict(o)) for o in top.get("categories", [])]

    def is_int(v):
        return isinstance(v, int) and not isinstance(v, bool)

    def is_number(v):
        return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)

    folder = os.path.dirname(path)
    sizes = {}
    for i, im in enumerate(images):
        if set(im) != {"id", "file_name", "width", "height"}:
            fault(f"image {i} has keys {sorted(im)}")
        if im.get("id") != i or not is_int(im.get("id")):
            fault(f"image {i} has id {im.get('id')!r}")
        name = im.get("file_name")
        if not isinstance(name, str) or not name or "/" in name or "\\" in name:
            fault(f"image {i} has file name {name!r}")
        elif not os.path.isfile(os.path.join(folder, name)):
            fault(f"image {i}: {name} is not in the folder")
        w, h = im.get("width"), im.get("height")
        if not (is_int(w) and is_int(h) and w > 0 and h > 0):
            fault(f"image {i} has size {w!r} x {h!r}")
        sizes[i] = (w, h)
    names = [im.get("file_name") for im in images]
    if len(set(names)) != len(names):
        fault("two images share a file name")

    category_ids = []
    for i, (pairs, c) in enumerate(categories):
        if [k for k, _ in pairs] != ["id", "name", "supercategory"]:
            fault(f"category {i} has keys {[k for k, _ in pairs]}")
        if c.get("id") != i or not is_int(c.get("id")):
            fault(f"category {i} has id {c.get('id')!r}")
        if not isinstance(c.get("name"), str) or c.get("supercategory") != "none":
            fault(f"category {i} is {c}")
        category_ids.append(c.get("id"))
    if not categories or categories[0][1] != {"id": 0, "name": "_unused", "supercategory": "none"}:
        fault("category 0 is not the _unused placeholder")
    used_names = [c.get("name") for _, c in categories]
    if len(set(used_names)) != len(used_names):
        fault("two categories share a name")

    for i, a in enumerate(annotations):
        if set(a) != {"id", "image_id", "category_id", "bbox", "area", "iscrowd"}:
            fault(f"annotation {i} has keys {sorted(a)}")
        if a.get("id") != i or not is_int(a.get("id")):
            fault(f"annotation {i} has id {a.get('id')!r}")
        if a.get("image_id") not in sizes:
            fault(f"annotation {i} names image {a.get('image_id')!r}")
        cat = a.get("category_id")
        if not is_int(cat) or cat == 0 or cat not in category_ids:
            fault(f"annotation {i} has category {cat!r}")
        if a.get("iscrowd") != 0:
            fault(f"annotation {i} has iscrowd {a.get('iscrowd')!r}")
        box = a.get("bbox")
        if not (isinstance(box, list) and len(box) == 4 and all(is_number(v) for v in box)):
            fault(f"annotation {i} has bbox {box!r}")
            continue
        x, y, w, h = box
        if x < 0 or y < 0 or w < 0 or h < 0:
            fault(f"annotation {i} has a negative bbox {box}")
        area = a.get("area")
        if not is_number(area) or area < 0 or abs(area - w * h) > 1e-3 * max(1.0, w * h):
            fault(f"annotation {i} has area {area!r} for bbox {box}")
        size = sizes.get(a.get("image_id"))
        if size and is_int(size[0]) and (x + w > size[0] + 1e-3 or y + h > size[1] + 1e-3):
            fault(f"annotation {i} bbox {box} leaves its {size[0]} x {size[1]} image")
    return faults


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = []
    for path in argv[1:]:
        try:
            faults += check(path)
        except OSError as e:
            faults.append(f"{path}: {e}")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
