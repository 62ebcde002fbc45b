#!/usr/bin/python3
"""scikit-image's watershed on the regions bench's dumped elevation and seeds: a peer that floods
in the same exact order as watershed_flood (the float elevation, ties in the order queued) and
draws lines between basins. It labels a pixel when it queues it, where ours labels it when it is
taken, so a few pixels beside the lines differ.

  watershed_skimage.py DIR    seconds of one watershed call

DIR holds meta.json (width, height), elevation.f32 and seeds.u32, written by imaging_regions_bench.
"""
import json
import sys
import time

import numpy as np
from skimage.segmentation import watershed


def main(folder):
    meta = json.load(open(f"{folder}/meta.json"))
    shape = (meta["height"], meta["width"])
    elevation = np.fromfile(f"{folder}/elevation.f32", dtype=np.float32).reshape(shape)
    seeds = np.fromfile(f"{folder}/seeds.u32", dtype=np.uint32).reshape(shape).astype(np.int32)
    start = time.perf_counter()
    watershed(elevation, seeds, connectivity=1, watershed_line=True)
    print(f"{time.perf_counter() - start:.6f}")


if __name__ == "__main__":
    main(sys.argv[1])
