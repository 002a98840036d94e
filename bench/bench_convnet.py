"""One training step of a small convolutional network on xpu against the same step on the CPU,
timed in turns within one run.

The network: two Conv2d, each with BatchNorm2d, ReLU and pooling, then a Linear; one step is the
forward, the cross-entropy loss, the backward and an SGD step with momentum, in float32, plus
device synchronisation on xpu. The two devices' steps alternate in turns of a few steps each, each
turn starting once the process is idle, so a slow spell of this shared machine falls on both alike.
Prints the median step of each device and their ratio.
"""
import argparse
import statistics
import time

import torch
import torch.nn as nn
import torch.nn.functional as F
import hostxpu
from machine import describe, settle


def convnet(width):
    return nn.Sequential(
        nn.Conv2d(3, width, 3, padding=1), nn.BatchNorm2d(width), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(width, 2 * width, 3, padding=1), nn.BatchNorm2d(2 * width), nn.ReLU(), nn.AdaptiveAvgPool2d(4),
        nn.Flatten(), nn.Linear(32 * width, 10))


def step_of(device, batch, size, width):
    torch.manual_seed(0)
    model = convnet(width).to(device)
    optimizer = torch.optim.SGD(model.parameters(), lr=0.01, momentum=0.9)
    x = torch.randn(batch, 3, size, size).to(device)
    labels = torch.randint(0, 10, (batch,)).to(device)

    def step():
        optimizer.zero_grad()
        F.cross_entropy(model(x), labels).backward()
        optimizer.step()
        if device == "xpu":
            torch.xpu.synchronize()

    return step


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--size", type=int, default=32, help="image height and width")
    parser.add_argument("--width", type=int, default=16, help="channels of the first convolution")
    parser.add_argument("--turns", type=int, default=6)
    parser.add_argument("--steps", type=int, default=5, help="steps a turn")
    args = parser.parse_args()

    print(describe())
    steps = {device: step_of(device, args.batch, args.size, args.width) for device in ("xpu", "cpu")}
    for step in steps.values():
        for _ in range(3):  # past the first calls: allocations, the half-free type checks
            step()
    times = {device: [] for device in steps}
    for _ in range(args.turns):
        for device, step in steps.items():
            settle()
            for _ in range(args.steps):
                start = time.perf_counter()
                step()
                times[device].append(time.perf_counter() - start)
    medians = {device: statistics.median(spent) * 1e3 for device, spent in times.items()}
    print(f"batch {args.batch} x 3 x {args.size} x {args.size}, width {args.width}: "
          f"xpu {medians['xpu']:.2f} ms, cpu {medians['cpu']:.2f} ms, xpu/cpu {medians['xpu'] / medians['cpu']:.2f}")


if __name__ == "__main__":
    main()
