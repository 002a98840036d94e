"""Speed of korvane.forward for one input row against the framework, in one run; and of
forward in half for several rows against the framework's fp32 linear.

For each layer shape and element type: forward plus device synchronisation, the
framework's fp32 and bfloat16 linear on CPU tensors of the same shape, and the time to read the
weight bytes once (a framework reduction over as many bytes), and this machine's read
limit for them (bench_read_limit: a plain read by the kernel thread count with 32-byte
vector loads, run first in its own process). Every timed call uses the next of several
weight copies whose total exceeds the last-level cache, so the weights come from memory
as in a model with many layers. Before each figure the benchmark waits until the
process's threads are idle: the framework's threads keep spinning after its linear
(about 8 ms with the OpenMP build of OpenBLAS that the set-up chooses, about 0.1 s with the
pthread build), on as many cores as the kernels use. Prints medians.
"""
import argparse
import os
import statistics
import subprocess
import time

import torch
import hostxpu
import korvane
from machine import describe, settle

MIN_POOL_BYTES = 256 << 20


def warm_up(call, copies, calls=40):
    # Through every copy, and past the first launches, which map work-item stacks.
    settle()
    for i in range(max(calls, len(copies))):
        call(copies[i % len(copies)])


def median_seconds(call, copies, repeats):
    warm_up(call, copies)
    times = []
    for i in range(repeats):
        operand = copies[i % len(copies)]
        start = time.perf_counter()
        call(operand)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def pool_of(make, bytes_per_copy):
    count = max(2, -(-MIN_POOL_BYTES // bytes_per_copy) + 1)
    return [make() for _ in range(count)]


def forward_call(k, n, dtype):
    """forward plus synchronisation over the next weight copy, and the copies."""
    x = torch.randn(1, k).to(dtype).to("xpu")
    copies = pool_of(lambda: torch.randn(n // 16, k, 16).to(dtype).to("xpu"),
                     n * k * torch.finfo(dtype).bits // 8)

    def call(w):
        korvane.forward(x, w)
        torch.xpu.synchronize()

    return call, copies


def time_forward(k, n, dtype, repeats):
    return median_seconds(*forward_call(k, n, dtype), repeats)


def interleaved_medians(calls, repeats, rounds=5, settle_each_turn=False):
    """Median seconds of each (call, copies) of `calls`, timed in turns of a few calls each,
    so that a slow spell of this shared machine falls on every figure alike. With
    `settle_each_turn`, each turn starts once the process is idle: the framework's CPU calls
    leave its threads spinning, on the cores that the device's next calls need."""
    for call, copies in calls:
        warm_up(call, copies)
    per_turn = -(-repeats // rounds)
    times = [[] for _ in calls]
    for turn in range(rounds):
        for (call, copies), spent in zip(calls, times):
            if settle_each_turn:
                settle()
            for i in range(per_turn):
                operand = copies[(turn * per_turn + i) % len(copies)]
                start = time.perf_counter()
                call(operand)
                spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


def time_cpu_linear(k, n, repeats, dtype=torch.float32):
    x = torch.randn(1, k).to(dtype)
    copies = pool_of(lambda: torch.randn(n, k).to(dtype), n * k * torch.finfo(dtype).bits // 8)
    return median_seconds(lambda w: torch.nn.functional.linear(x, w), copies, repeats)


def multi_row_calls(m, k, n):
    """Half forward of m rows (the framework's linear: the device's matrix product) and the
    framework's fp32 linear on the CPU, each with its weight copies [N, K]."""
    x = torch.randn(m, k).half().to("xpu")
    copies = pool_of(lambda: torch.randn(n, k).half().to("xpu"), n * k * 2)

    def forward(w):
        korvane.forward(x, w)
        torch.xpu.synchronize()

    x_cpu = torch.randn(m, k)
    cpu_copies = pool_of(lambda: torch.randn(n, k), n * k * 4)
    return (forward, copies), (lambda w: torch.nn.functional.linear(x_cpu, w), cpu_copies)


def time_weight_read(nbytes, repeats):
    copies = pool_of(lambda: torch.ones(nbytes // 4, dtype=torch.float32), nbytes)
    return median_seconds(lambda t: t.sum(), copies, repeats)


def read_limits(program, byte_counts, threads):
    """Median seconds of the plain multi-threaded read of each byte count."""
    out = subprocess.run([program, "--threads", str(threads)] + [str(b) for b in byte_counts],
                         check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in out.splitlines() if line and not line.startswith("#")]
    return {int(row[0]): float(row[1]) * 1e-3 for row in rows}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=25, help="timed calls per figure (>= 20)")
    parser.add_argument("--read-limit", default=os.path.join(os.path.dirname(hostxpu.__file__), os.pardir,
                                                             "bench", "bench_read_limit"),
                        help="the read-limit program (default: the one built beside the hostxpu module)")
    args = parser.parse_args()
    repeats = max(20, args.repeats)
    torch.manual_seed(0)

    print(describe())
    shapes = [(4096, 4096), (4096, 11008), (11008, 4096)]
    types = [(torch.float16, "half"), (torch.float32, "float")]
    def weight_bytes(k, n, dtype):
        return n * k * torch.finfo(dtype).bits // 8
    limits = read_limits(args.read_limit, sorted({weight_bytes(k, n, d) for k, n in shapes for d, _ in types}),
                         hostxpu.executor_threads())
    header = (f"{'K':>6} {'N':>6} {'type':>5} {'forward ms':>11} {'fp32 linear ms':>15} {'bf16 linear ms':>15} "
              f"{'weight read ms':>15} {'read limit ms':>14} {'fwd/linear':>11} {'fwd/bf16':>9} {'fwd/read':>9} "
              f"{'fwd/limit':>10}")
    print(header)
    # Figures of one shape are timed one after another, not in turns: the framework's CPU
    # calls leave their thread pools spinning for a while (see settle), which slows calls timed next.
    for k, n in shapes:
        linear = time_cpu_linear(k, n, repeats)
        bf16_linear = time_cpu_linear(k, n, repeats, torch.bfloat16)
        for dtype, name in types:
            forward = time_forward(k, n, dtype, repeats)
            read = time_weight_read(weight_bytes(k, n, dtype), repeats)
            limit = limits[weight_bytes(k, n, dtype)]
            print(f"{k:>6} {n:>6} {name:>5} {forward * 1e3:>11.3f} {linear * 1e3:>15.3f} {bf16_linear * 1e3:>15.3f} "
                  f"{read * 1e3:>15.3f} {limit * 1e3:>14.3f} {forward / linear:>11.2f} {forward / bf16_linear:>9.2f} "
                  f"{forward / read:>9.2f} {forward / limit:>10.2f}")

    tiny = time_forward(4096, 16, torch.float16, max(repeats, 200))
    print(f"\ntiny call (K = 4096, N = 16, half, round trip): {tiny * 1e6:.1f} us")

    print("\ntime per weight byte, K = 4096, half (sizes timed in turns):")
    sizes = [4096, 16384, 65536]
    medians = interleaved_medians([forward_call(4096, n, torch.float16) for n in sizes], repeats)
    for n, seconds in zip(sizes, medians):
        print(f"  N = {n:>6}: {seconds * 1e3:8.3f} ms, {seconds / (n * 4096 * 2) * 1e12:7.1f} ps/byte")

    # In turns, so that a slow spell of the machine falls on both figures alike; the read
    # limit is that of the half weights.
    print("\nmulti-row forward in half against the fp32 linear on the CPU (timed in turns):")
    print(f"{'M':>4} {'K':>6} {'N':>6} {'forward ms':>11} {'fp32 linear ms':>15} {'read limit ms':>14} "
          f"{'fwd/linear':>11} {'fwd/limit':>10}")
    for m in (8, 128):
        for k, n in shapes:
            half, single = multi_row_calls(m, k, n)
            forward, linear = interleaved_medians([half, single], repeats, settle_each_turn=True)
            del half, single
            limit = limits[weight_bytes(k, n, torch.float16)]
            print(f"{m:>4} {k:>6} {n:>6} {forward * 1e3:>11.3f} {linear * 1e3:>15.3f} {limit * 1e3:>14.3f} "
                  f"{forward / linear:>11.2f} {forward / limit:>10.2f}")


if __name__ == "__main__":
    main()
