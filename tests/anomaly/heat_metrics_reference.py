"""Pixel AUROC and PRO of heat maps against masks, computed pixel by pixel with numpy.

Input file: records of 128*128 float32 heat values then 128*128 mask bytes (0/1).
Prints "auroc pro regions" with full precision, or "none" when there is no defect or no good pixel.
"""
import sys
from collections import deque

import numpy as np

SIDE = 128
CELLS = SIDE * SIDE


def bins(heat):
    h = np.clip(np.nan_to_num(heat.astype(np.float32), nan=0.0), np.float32(0), np.float32(1))
    scaled = (h * np.float32(999)).astype(np.float32)
    return np.minimum(999, np.floor(scaled.astype(np.float64) + 0.5)).astype(np.int64)


def regions_of(mask):
    grid = mask.reshape(SIDE, SIDE)
    label = np.zeros((SIDE, SIDE), dtype=np.int64)
    found = []
    for y in range(SIDE):
        for x in range(SIDE):
            if grid[y, x] and not label[y, x]:
                n = len(found) + 1
                cells = []
                todo = deque([(y, x)])
                label[y, x] = n
                while todo:
                    cy, cx = todo.popleft()
                    cells.append(cy * SIDE + cx)
                    for ny, nx in ((cy - 1, cx), (cy + 1, cx), (cy, cx - 1), (cy, cx + 1)):
                        if 0 <= ny < SIDE and 0 <= nx < SIDE and grid[ny, nx] and not label[ny, nx]:
                            label[ny, nx] = n
                            todo.append((ny, nx))
                found.append(np.array(cells))
    return found


def main(path):
    raw = open(path, "rb").read()
    size = CELLS * 4 + CELLS
    normal, defect, regions = [], [], []
    for at in range(0, len(raw), size):
        heat = np.frombuffer(raw[at:at + CELLS * 4], dtype="<f4")
        mask = np.frombuffer(raw[at + CELLS * 4:at + size], dtype=np.uint8)
        b = bins(heat)
        normal.append(b[mask == 0])
        defect.append(b[mask == 1])
        regions += [b[cells] for cells in regions_of(mask)]
    normal = np.concatenate(normal)
    defect = np.concatenate(defect)
    if normal.size == 0 or defect.size == 0:
        print("none")
        return
    # Mann-Whitney: each defect pixel against every good pixel, ties counting half.
    ordered = np.sort(normal)
    below = np.searchsorted(ordered, defect, side="left")
    equal = np.searchsorted(ordered, defect, side="right") - below
    auroc = (below.sum() + equal.sum() / 2.0) / (normal.size * defect.size)
    pro = 0.0
    if regions:
        rates, overlaps = [0.0], [0.0]
        for threshold in range(999, -1, -1):
            rates.append(np.count_nonzero(normal >= threshold) / normal.size)
            overlaps.append(np.mean([np.count_nonzero(r >= threshold) / max(r.size, 1) for r in regions]))
        rates, overlaps = np.array(rates), np.array(overlaps)
        cut = int(np.argmax(rates >= 0.3))
        at_limit = np.interp(0.3, rates[cut - 1:cut + 1], overlaps[cut - 1:cut + 1])
        xs = np.append(rates[:cut], 0.3)
        ys = np.append(overlaps[:cut], at_limit)
        pro = np.sum((xs[1:] - xs[:-1]) * (ys[1:] + ys[:-1]) / 2.0) / 0.3
    print(f"{auroc!r} {pro!r} {len(regions)}")


if __name__ == "__main__":
    main(sys.argv[1])
