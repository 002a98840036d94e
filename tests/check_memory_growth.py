"""Resident memory of a process making 10,000 korvane.forward calls: kernel calls of both
widths and three element types, the framework's path, and calls that raise. Each call gets a
fresh input, so that a reference kept to an input, an output, a launch or an error shows as
growth. Prints one line and exits non-zero when the growth passes the limit."""
import gc
import os
import sys

import torch

import hostxpu
import korvane

CALLS = 10_000
# Past the 4096 launches that the launch trace and the profiler log keep.
WARM_UP_CALLS = 5_000
LIMIT_MIB = 8


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def call_factories():
    """Functions that each make one forward call on fresh inputs; a refused call raises."""
    weights = {
        (dtype, k): torch.zeros(64 // 16, k, 16, dtype=dtype, device="xpu")
        for dtype in (torch.float16, torch.float32, torch.float64) for k in (4096, 11008)
    }
    rows = torch.zeros(16, 64, device="xpu")
    bfloat16_weights = torch.zeros(16, 4096, dtype=torch.bfloat16, device="xpu")

    def kernel(dtype, k):
        return lambda: korvane.forward(torch.empty(1, k, dtype=dtype, device="xpu"), weights[dtype, k])

    kernel_calls = [kernel(dtype, k) for dtype, k in weights]
    other_calls = [
        lambda: korvane.forward(torch.empty(2, 64, device="xpu"), rows),  # the framework's linear
        lambda: korvane.forward(torch.empty(1, 64, device="xpu"), rows),  # K refused
        lambda: korvane.forward(torch.empty(1, 4096, dtype=torch.bfloat16, device="xpu"),
                                bfloat16_weights),  # refused after the output is allocated
    ]
    # Mostly kernel calls, as in serving; one call in seven is one of the others.
    return kernel_calls * 3 + other_calls


def make_calls(count, calls):
    for i in range(count):
        try:
            calls[i % len(calls)]()
        except RuntimeError:
            pass
    hostxpu.synchronize()
    gc.collect()


def main():
    calls = call_factories()
    make_calls(WARM_UP_CALLS, calls)
    before = resident_bytes()
    make_calls(CALLS, calls)
    growth_mib = (resident_bytes() - before) / 2**20
    print(f"memory growth over {CALLS} forward calls: {growth_mib:.1f} MiB (limit {LIMIT_MIB} MiB)")
    return 0 if growth_mib <= LIMIT_MIB else 1


if __name__ == "__main__":
    sys.exit(main())
