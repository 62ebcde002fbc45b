"""The recipe's networks: torchvision's architectures with one output per class; MobileNetV2
starts from the trained feature extractor that the build converts, the others from random
weights."""
import os

from recipe_support import RecipeError, tools_file

# Pixels scaled as each start was trained on: ImageNet statistics from scratch, [-1, 1] for the
# converted network.
IMAGENET = ([0.485, 0.456, 0.406], [0.229, 0.224, 0.225])
SYMMETRIC = ([0.5, 0.5, 0.5], [0.5, 0.5, 0.5])
TRAINED = {"mobilenet_v2": os.path.join("weights", "mobilenet_v2.npz")}


def weights_file(name):
    """The converted weights of a network that starts trained, or None; a missing file is an
    error that names it."""
    if name not in TRAINED:
        return None
    path = tools_file(TRAINED[name])
    if not os.path.isfile(path):
        raise RecipeError(f"the trained weights {path} are missing from this installation; "
                          f"the build makes them (or choose a network that starts from random weights)")
    return path


def scaling(name):
    """(mean, std) of the pixels on the 0..1 scale that the network takes."""
    return SYMMETRIC if name in TRAINED else IMAGENET


def _keras_layout(features):
    """Stride-2 convolutions padded at the bottom and right only, and batch norms with the
    epsilon the weights were trained with: otherwise every stride-2 stage samples one pixel off."""
    import torch.nn as nn
    import torch.nn.functional as F

    class BottomRightPadded(nn.Conv2d):
        def forward(self, x):
            return super().forward(F.pad(x, (0, 1, 0, 1)))

    for parent in list(features.modules()):
        for key, child in parent.named_children():
            if isinstance(child, nn.Conv2d) and child.stride == (2, 2):
                padded = BottomRightPadded(child.in_channels, child.out_channels, child.kernel_size, child.stride,
                                           padding=0, groups=child.groups, bias=child.bias is not None)
                setattr(parent, key, padded)
            elif isinstance(child, nn.BatchNorm2d):
                child.eps = 1e-3


def _load_features(features, path):
    import numpy as np
    import torch

    try:
        with np.load(path) as stored:
            arrays = {k: stored[k] for k in stored.files}
    except (OSError, ValueError) as e:
        raise RecipeError(f"cannot read the trained weights {path}: {e}") from e
    state = features.state_dict()
    wanted = {k for k in state if not k.endswith("num_batches_tracked")}
    names = {k[len("features."):] for k in arrays}
    if names != wanted or any(tuple(arrays["features." + k].shape) != tuple(state[k].shape) for k in wanted):
        raise RecipeError(f"the trained weights {path} do not fit torchvision's MobileNetV2")
    features.load_state_dict({k: torch.from_numpy(arrays["features." + k]) for k in wanted}, strict=False)


def build(name, classes):
    """The network with a new last layer of `classes` outputs."""
    import torch.nn as nn
    import torchvision.models as models

    weights = weights_file(name)
    net = getattr(models, name)(weights=None)
    if weights:
        _keras_layout(net.features)
        _load_features(net.features, weights)
    if hasattr(net, "fc"):
        net.fc = nn.Linear(net.fc.in_features, classes)
    else:
        head = net.classifier
        last = max(i for i, m in enumerate(head) if isinstance(m, nn.Linear))
        head[last] = nn.Linear(head[last].in_features, classes)
    return net
