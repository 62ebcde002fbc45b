"""A small encoder/decoder with skip connections, and its export in the form the Segment block
runs: input [N, C, H, W] with H and W multiples of MULTIPLE, output probabilities [N, 1, H, W]."""
import os

import torch
from torch import nn

LEVELS = 3
MULTIPLE = 2**LEVELS


def _block(cin, cout):
    # Group normalisation behaves the same in training and in use, so a few short epochs on
    # small crops already give a model that works on whole pictures.
    groups = 4 if cout % 4 == 0 else 1
    return nn.Sequential(
        nn.Conv2d(cin, cout, 3, padding=1, bias=False),
        nn.GroupNorm(groups, cout),
        nn.ReLU(inplace=True),
        nn.Conv2d(cout, cout, 3, padding=1, bias=False),
        nn.GroupNorm(groups, cout),
        nn.ReLU(inplace=True),
    )


class SmallUNet(nn.Module):
    def __init__(self, channels, width):
        super().__init__()
        widths = [width * 2**i for i in range(LEVELS + 1)]
        self.down = nn.ModuleList()
        cin = channels
        for w in widths[:-1]:
            self.down.append(_block(cin, w))
            cin = w
        self.pool = nn.MaxPool2d(2)
        self.bottom = _block(widths[-2], widths[-1])
        self.up = nn.ModuleList()
        self.merge = nn.ModuleList()
        for i in reversed(range(LEVELS)):
            self.up.append(nn.ConvTranspose2d(widths[i + 1], widths[i], 2, stride=2))
            self.merge.append(_block(2 * widths[i], widths[i]))
        self.head = nn.Conv2d(widths[0], 1, 1)

    def forward(self, x):
        skips = []
        for block in self.down:
            x = block(x)
            skips.append(x)
            x = self.pool(x)
        x = self.bottom(x)
        for up, merge in zip(self.up, self.merge):
            x = up(x)
            x = merge(torch.cat([x, skips.pop()], dim=1))
        return self.head(x)  # logits


class Probabilities(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return torch.sigmoid(self.net(x))


def export_onnx(net, channels, path):
    """Writes the model to `path` through a temporary file beside it."""
    net.eval()
    sample = torch.zeros(1, channels, 2 * MULTIPLE, 2 * MULTIPLE)
    part = path + ".part"
    axes = {0: "batch", 2: "height", 3: "width"}
    with torch.no_grad():
        torch.onnx.export(
            Probabilities(net),
            sample,
            part,
            input_names=["input"],
            output_names=["probability"],
            dynamic_axes={"input": axes, "probability": axes},
            opset_version=13,
            do_constant_folding=True,
        )
    os.replace(part, path)


def parameter_count(net):
    return sum(p.numel() for p in net.parameters())
