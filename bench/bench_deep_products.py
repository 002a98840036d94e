"""Deep products (one tile or a few over a great depth) on the device against the framework's
float product on CPU tensors, timed in turns: mm of 64 x 2^20 x 64 and mv of 8 x 2^22, float.
Prints each figure's median over `--repeats` calls per turn, for each of `--rounds` turns."""
import argparse

import torch

import hostxpu
from machine import median_seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(f"kernel threads {hostxpu.executor_threads()}, framework threads {torch.get_num_threads()}")
    cases = {
        "mm 64 x 2^20 x 64": (torch.randn(64, 2 ** 20), torch.randn(2 ** 20, 64), torch.mm),
        "mv 8 x 2^22": (torch.randn(8, 2 ** 22), torch.randn(2 ** 22), torch.mv),
    }
    for name, (a, b, call) in cases.items():
        ax, bx = a.to("xpu"), b.to("xpu")

        def on_xpu():
            call(ax, bx)
            torch.xpu.synchronize()

        def on_cpu():
            call(a, b)

        on_xpu(), on_cpu()
        for turn in range(args.rounds):
            xpu, cpu = median_seconds(on_xpu, args.repeats), median_seconds(on_cpu, args.repeats)
            print(f"{name}: turn {turn}: xpu {xpu * 1e3:.2f} ms, cpu float {cpu * 1e3:.2f} ms, "
                  f"ratio {xpu / cpu:.2f}")


if __name__ == "__main__":
    main()
