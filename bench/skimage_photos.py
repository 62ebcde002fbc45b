#!/usr/bin/python3
"""Writes scikit-image's bundled photographs in grey, as binary PGM files, into the folder given
(nothing is downloaded): the scenes whose flat parts (sky, walls, background) the template
search bench cuts its low-texture crops from."""
import os
import sys

import numpy as np
from skimage import color, data

NAMES = ["camera", "moon", "coins", "clock", "page", "astronaut", "coffee", "chelsea", "rocket", "hubble_deep_field"]


def grey(name):
    a = getattr(data, name)()
    if a.ndim == 3:
        a = np.round(color.rgb2gray(a[..., :3]) * 255)
    return np.ascontiguousarray(a.astype(np.uint8))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name in NAMES:
        g = grey(name)
        with open(os.path.join(folder, name + ".pgm"), "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (g.shape[1], g.shape[0]))
            f.write(g.tobytes())


if __name__ == "__main__":
    main(sys.argv[1])
