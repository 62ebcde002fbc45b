"""Reference results for the embedding classifier and map tests, from scikit-learn.

knn DIR: the weighted 7-neighbour vote of KNeighborsClassifier (brute, cosine) on the dumped
rows; prints the largest difference from our scores.
map DIR: the neighbour agreement from NearestNeighbors, and the KL divergence and
trustworthiness of our layout beside sklearn's exact t-SNE on the same schedule.
"""
import json
import sys

import numpy as np


def load(d, name, dtype, cols=None):
    a = np.fromfile(f"{d}/{name}", dtype=dtype)
    return a.reshape(-1, cols) if cols else a


def knn(d):
    from sklearn.neighbors import KNeighborsClassifier

    meta = json.load(open(f"{d}/meta.json"))
    dims, classes = meta["dims"], meta["classes"]
    stored = load(d, "stored.f32", np.float32, dims).astype(np.float64)
    labels = load(d, "labels.u16", np.uint16).astype(np.int64)
    queries = load(d, "queries.f32", np.float32, dims).astype(np.float64)
    ours = load(d, "ours.f32", np.float32, classes)

    def weights(dist):
        return np.exp(-20.0 * (dist - dist.min(axis=1, keepdims=True)))

    model = KNeighborsClassifier(n_neighbors=7, algorithm="brute", metric="cosine", weights=weights)
    model.fit(stored, labels)
    ref = np.zeros((len(queries), classes))
    ref[:, model.classes_] = model.predict_proba(queries)
    print(json.dumps({"max_diff": float(np.abs(ref - ours).max())}))


def kl_divergence(P, Y):
    """KL(P || Q) of a layout, at the scale that suits it best (the map is rescaled to ±1)."""
    from scipy.spatial.distance import pdist

    best = np.inf
    base = pdist(Y, "sqeuclidean")
    for s in np.exp(np.linspace(np.log(1e-2), np.log(1e3), 200)):
        q = 1.0 / (1.0 + base * s * s)
        q = np.maximum(q / (2.0 * q.sum()), 1e-12)
        best = min(best, float(2.0 * np.dot(P, np.log(np.maximum(P, 1e-12) / q))))
    return best


def tsne_map(d):
    from sklearn.manifold import TSNE, trustworthiness
    from sklearn.manifold._t_sne import _joint_probabilities
    from sklearn.neighbors import NearestNeighbors

    meta = json.load(open(f"{d}/meta.json"))
    dims, classes = meta["dims"], meta["classes"]
    rows = load(d, "rows.f32", np.float32, dims).astype(np.float64)
    agree = load(d, "agree.f32", np.float32)
    layout = load(d, "layout.f32", np.float32, 2).astype(np.float64)
    n = len(rows)

    nn = NearestNeighbors(n_neighbors=5).fit(rows)
    _, idx = nn.kneighbors()
    cls = np.array(classes)
    ref_agree = (cls[idx] == cls[:, None]).mean(axis=1)

    D = np.maximum(0.0, 2.0 - 2.0 * rows @ rows.T)
    np.fill_diagonal(D, 0.0)
    perp = min(30.0, (n - 1) / 3.0)
    tsne = TSNE(n_components=2, perplexity=perp, early_exaggeration=12.0, learning_rate=max(n / 12.0, 50.0),
                n_iter=750, n_iter_without_progress=1000, min_grad_norm=0.0, metric="precomputed",
                init="random", method="exact", random_state=0)
    theirs = tsne.fit_transform(D)
    P = _joint_probabilities(D.astype(np.float32), perp, 0)
    print(json.dumps({
        "agree_diff": float(np.abs(ref_agree - agree).max()),
        "kl_ours": kl_divergence(P, layout),
        "kl_sklearn": kl_divergence(P, theirs),
        "trust_ours": float(trustworthiness(D, layout, n_neighbors=5, metric="precomputed")),
        "trust_sklearn": float(trustworthiness(D, theirs, n_neighbors=5, metric="precomputed")),
    }))


if __name__ == "__main__":
    {"knn": knn, "map": tsne_map}[sys.argv[1]](sys.argv[2])
