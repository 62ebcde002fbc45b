#!/usr/bin/python3
"""The coreset memory bank written plainly in numpy: the peer of coreset_subsample.

  coreset_numpy.py picks ROWS DIMS TARGET   the picks for the tests' fixed input (one per line)
  coreset_numpy.py time ROWS DIMS TARGET    seconds for random normal rows (seed 1)

Same generator, candidates, projection and greedy farthest-point loop as the C++ version.
"""
import sys
import time

import numpy as np

MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


def coreset(rows, target):
    n, dims = rows.shape
    if target >= n:
        return list(range(n))
    rng = SplitMix64(24301)
    if n <= 120000:
        cand = np.arange(n)
    else:
        step = n / 120000
        cand = np.array([min(int((i + (rng.next() % 1000) / 1000) * step), n - 1) for i in range(120000)])
    m = np.empty(dims * 64, np.float32)
    for i in range(dims * 64):
        u1 = ((rng.next() >> 11) + 1) * 2.0 ** -53
        u2 = (rng.next() >> 11) * 2.0 ** -53
        m[i] = np.float32(np.sqrt(-2 * np.log(u1)) * np.cos(2 * np.pi * u2)) * np.float32(0.125)
    proj = rows[cand] @ m.reshape(dims, 64)
    nearest = np.full(len(cand), np.inf, np.float32)
    t = 0
    picks = []
    for _ in range(target):
        picks.append(int(cand[t]))
        e = ((proj - proj[t]) ** 2).sum(axis=1)
        np.minimum(nearest, e, out=nearest)
        t = int(np.argmax(nearest))
    return picks


def fixed_rows(n, dims):
    i = np.arange(n)[:, None]
    d = np.arange(dims)[None, :]
    return (((i * 37 + d * 11 + i * d) % 101) / 10 - 5).astype(np.float32)


def main():
    mode, n, dims, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    if mode == "picks":
        print("\n".join(str(p) for p in coreset(fixed_rows(n, dims), target)))
    else:
        rows = np.random.default_rng(1).standard_normal((n, dims), dtype=np.float32)
        start = time.perf_counter()
        coreset(rows, target)
        print(f"{time.perf_counter() - start:.3f}")


if __name__ == "__main__":
    main()
