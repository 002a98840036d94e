"""What the benchmarks share: a wait for this process's threads to go idle, a line
naming the threads and the BLAS library they run with, and the median time of a call."""
import os
import statistics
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


def others_busy_cpus(seconds=0.2):
    """CPUs kept busy by other processes over a short sleep (from /proc/stat, less this
    process's own CPU time)."""
    def busy_jiffies():
        with open("/proc/stat") as stat:
            fields = [int(f) for f in stat.readline().split()[1:]]
        return sum(fields) - fields[3] - fields[4]  # all but idle and iowait
    hz = os.sysconf("SC_CLK_TCK")
    busy, own, start = busy_jiffies(), time.process_time(), time.perf_counter()
    time.sleep(seconds)
    elapsed = time.perf_counter() - start
    return max(0.0, (busy_jiffies() - busy) / hz - (time.process_time() - own)) / elapsed


def wait_for_quiet_machine(most_busy=1.0, longest_seconds=60.0):
    """Waits, up to longest_seconds, until other processes keep fewer than most_busy CPUs
    busy, so that a figure of this shared machine is not one of its busy spells; returns
    the CPUs they kept busy when it stopped waiting."""
    deadline = time.perf_counter() + longest_seconds
    while True:
        busy = others_busy_cpus()
        if busy < most_busy or time.perf_counter() > deadline:
            return busy


def loaded_blas():
    """The BLAS library this process has loaded, as a path."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "blas" in line and "/" in line}
    return ", ".join(sorted(os.path.realpath(p) for p in paths)) or "none loaded"


def describe():
    return (f"kernel threads: {hostxpu.executor_threads()}, framework threads: {torch.get_num_threads()}, "
            f"CPUs: {len(os.sched_getaffinity(0))}, BLAS: {loaded_blas()}")


def median_seconds(call, repeats):
    """The median wall time of `repeats` calls of `call`."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
