"""What the benchmarks share: a wait for this process's threads to go idle, and a line
naming the threads and the BLAS library they run with."""
import os
import time

import torch
import hostxpu


def settle(slice_seconds=0.01, quiet_seconds=0.001, longest_seconds=2.0):
    """Returns once this process has used less than quiet_seconds of CPU time in one slice
    of sleep: the threads of the framework's previous calls have stopped spinning. After a
    matrix product, the BLAS library's threads may spin for a while (about 0.1 s for the
    pthread build of OpenBLAS, on as many cores as the kernels use); kernels timed in that
    spell share the cores with them, and a worker descheduled while it holds a group delays
    the whole launch."""
    deadline = time.perf_counter() + longest_seconds
    last = time.process_time()
    while time.perf_counter() < deadline:
        time.sleep(slice_seconds)
        now = time.process_time()
        if now - last < quiet_seconds:
            return
        last = now


def loaded_blas():
    """The BLAS library this process has loaded, as a path."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "blas" in line and "/" in line}
    return ", ".join(sorted(os.path.realpath(p) for p in paths)) or "none loaded"


def describe():
    return (f"kernel threads: {hostxpu.executor_threads()}, framework threads: {torch.get_num_threads()}, "
            f"CPUs: {len(os.sched_getaffinity(0))}, BLAS: {loaded_blas()}")
