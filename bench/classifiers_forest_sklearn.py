#!/usr/bin/python3
"""scikit-learn's random forest on the pixel classifier bench's dumped features: the peer of
fit_pixel_forest and of pixel classifier prediction.

  classifiers_forest_sklearn.py fit DIR THREADS       seconds of RandomForestClassifier.fit
  classifiers_forest_sklearn.py predict DIR THREADS   seconds of predict on the 1080p features

DIR holds meta.json, train.f32 / train.u8 (the training matrix and labels) and frame.f32 (every
pixel of the frame as one row of features), written by classifiers_forest_bench.
"""
import json
import sys
import time

import numpy as np
from sklearn.ensemble import RandomForestClassifier


def main(op, folder, threads):
    meta = json.load(open(f"{folder}/meta.json"))
    f = meta["features"]
    x = np.fromfile(f"{folder}/train.f32", dtype=np.float32).reshape(-1, f)
    y = np.fromfile(f"{folder}/train.u8", dtype=np.uint8)
    model = RandomForestClassifier(n_estimators=meta["trees"], max_depth=meta["depth"],
                                   min_samples_leaf=meta["min_leaf"], max_features=meta["max_features"],
                                   n_jobs=threads, random_state=0)
    start = time.perf_counter()
    model.fit(x, y)
    took = time.perf_counter() - start
    if op == "predict":
        frame = np.fromfile(f"{folder}/frame.f32", dtype=np.float32).reshape(-1, f)
        start = time.perf_counter()
        model.predict(frame)
        took = time.perf_counter() - start
    print(f"{took:.6f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
