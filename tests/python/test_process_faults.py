"""Faults of the process around the device, each in a fresh interpreter with a
time limit, so that a hang fails its test instead of stalling the suite: a
forked child, tracing, exhausted executor resources, invalid settings, guard
pages beyond the mapping limit. Each script ends by checking a later call
against the reference model: the process goes on."""
import os
import subprocess
import sys
import textwrap

import pytest

import hostxpu

HERE = os.path.dirname(os.path.abspath(__file__))
TIME_LIMIT = 180  # seconds; a hang fails the test

PRELUDE = f"""
import os, sys
sys.path.insert(0, {HERE!r})
import torch, hostxpu, korvane
from hostxpu import _testing
import reference
from kernel_calls import element_operands, expected, feature_blocked, forward

def check_a_later_call(n=256, k=4096):
    x, w = element_operands(7, n, k, torch.float16)
    reference.assert_same_results(forward(x, w), expected(x, w))
    print("later call computed", flush=True)

def streams_without_stacks(count):
    # Each stream's queue thread starts now, without work-item stacks.
    streams = [hostxpu.Stream() for _ in range(count)]
    for s in streams:
        with hostxpu.stream(s):
            _testing.fill_(torch.empty(64, device="xpu"), 1.0)
    hostxpu.synchronize()
    return streams

def exit_status_of_child(pid, limit=60):
    # A child that has not ended within `limit` seconds is killed: a hang.
    import time
    deadline = time.monotonic() + limit
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            raise AssertionError("the child hung")
        time.sleep(0.01)
    return ended[1]

def limit_address_space(headroom):
    # To what the process maps now and `headroom` bytes more; returns the limits before.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, hard))
    return soft, hard
"""

DEFAULT_THREADS = hostxpu.executor_threads()


@pytest.fixture
def run_script(tmp_path):
    """Runs a script file (multiprocessing's 'spawn' imports it again) in a
    fresh interpreter whose environment adds `env`; fails the test on a hang."""

    def run(script, **env):
        path = tmp_path / "script.py"
        path.write_text(PRELUDE + textwrap.dedent(script))
        try:
            return subprocess.run([sys.executable, str(path)], env=dict(os.environ, **env),
                                  capture_output=True, text=True, timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired as hung:
            pytest.fail(f"no end within {TIME_LIMIT} s; stderr: {hung.stderr}")

    return run


# A parent that has run kernels, with more still queued, hands its tensors to
# a child; each use of the device there must be refused, CPU work must run.
FORK_SCRIPT = """
import json, multiprocessing

def operands():
    return element_operands(3, 64, 4096, torch.float16)

def uses_in_child():
    uses = {
        "forward": lambda: korvane.forward(X, W).cpu(),
        "tensor operation": lambda: (X.float() + 1).cpu(),
        "new tensor": lambda: torch.ones(4, device="xpu"),
        "stream": lambda: hostxpu.Stream(),
        "synchronize": lambda: hostxpu.synchronize(),
    }
    outcomes = {}
    for name, use in uses.items():
        try:
            use()
            outcomes[name] = "ran"
        except RuntimeError as e:
            text = str(e)
            refused = "forked child" in text and "'spawn'" in text and "'forkserver'" in text
            outcomes[name] = "refused" if refused else text
    outcomes["cpu"] = float(torch.arange(5.0).sum())
    return outcomes

def compute():
    x, w = operands()
    return forward(x, w)

if __name__ == "__main__":
    method = os.environ["START"]
    x, w = operands()
    X = torch.from_numpy(x).reshape(1, -1).to("xpu")
    W = feature_blocked(torch.from_numpy(w)).to("xpu")
    want = expected(x, w)
    reference.assert_same_results(korvane.forward(X, W).cpu().numpy(), want)
    for _ in range(50):
        korvane.forward(X, W)  # still queued at the fork
    refused = {name: "refused" for name in
               ("forward", "tensor operation", "new tensor", "stream", "synchronize")}
    refused["cpu"] = 10.0
    if method == "os.fork":
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write_end, json.dumps(uses_in_child()).encode())
            os._exit(0)
        os.close(write_end)
        got = json.loads(os.read(read_end, 1 << 16))
        assert os.waitpid(pid, 0)[1] == 0
        assert got == refused, got
    else:
        with multiprocessing.get_context(method).Pool(1) as pool:
            if method == "fork":
                got = pool.apply(uses_in_child)
                assert got == refused, got
            else:
                reference.assert_same_results(pool.apply(compute), want)
    check_a_later_call()
"""


@pytest.mark.parametrize("start", ["os.fork", "fork", "spawn", "forkserver"])
def test_a_forked_child_is_refused_the_device_and_spawned_workers_compute(run_script, start):
    result = run_script(FORK_SCRIPT, START=start)
    assert result.returncode == 0 and "later call computed" in result.stdout, result.stderr


def test_a_child_forked_before_any_kernel_may_use_the_device(run_script):
    result = run_script("""
        x, w = element_operands(3, 64, 4096, torch.float16)
        X = torch.from_numpy(x).to("xpu")  # memory only: no thread of the device yet
        pid = os.fork()
        if pid == 0:
            check_a_later_call()
            os._exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        check_a_later_call()
    """)
    assert result.returncode == 0 and result.stdout.count("later call computed") == 2, result.stderr


# A child forked before any thread of the device computes in half there,
# through the operator fallback, while another thread of its parent holds one
# of the fallback's locks at the fork.
@pytest.mark.parametrize("lock", ["half signatures", "half scratch blocks"])
def test_a_child_forked_while_a_lock_of_the_half_fallback_is_held_computes_in_half(run_script, lock):
    result = run_script("""
        X = torch.linspace(-4, 4, 64).half().to("xpu")  # memory only: no thread of the device yet
        want = torch.sigmoid(X.cpu().float()).half()  # the CPU has no half sigmoid
        _testing.hold_lock_across_next_fork(os.environ["LOCK"])
        pid = os.fork()
        if pid == 0:
            os._exit(0 if torch.equal(torch.sigmoid(X).cpu(), want) else 1)
        status = exit_status_of_child(pid)
        assert status == 0, f"the child's result was wrong: status {status:#x}"
        assert torch.equal(torch.sigmoid(X).cpu(), want)
        check_a_later_call()
    """, LOCK=lock)
    assert result.returncode == 0 and "later call computed" in result.stdout, result.stderr


# One thread makes the first use of the device's threads (the first kernel
# launch starts the executor), held by the test points inside the executor's
# initialisation while the main thread forks.
# The child, inheriting that initialisation under way, is refused the device.
def test_a_child_forked_while_the_device_starts_its_threads_is_refused_without_a_hang(run_script):
    result = run_script("""
        import threading
        x, w = element_operands(3, 64, 4096, torch.float16)
        X = torch.from_numpy(x).reshape(1, -1).to("xpu")
        W = feature_blocked(torch.from_numpy(w)).to("xpu")
        _testing.hold_pool_start()
        first_use = threading.Thread(target=lambda: korvane.forward(X, W).cpu())
        first_use.start()
        _testing.wait_for_held_pool_start()
        pid = os.fork()
        if pid == 0:
            try:
                korvane.forward(X, W).cpu()
                os._exit(1)
            except RuntimeError as e:
                os._exit(0 if "forked child" in str(e) else 2)
        _testing.open_pool_start()
        first_use.join()
        status = exit_status_of_child(pid)
        assert status == 0, f"the child was not refused: status {status:#x}"
        check_a_later_call()
    """)
    assert result.returncode == 0 and "later call computed" in result.stdout, result.stderr


def test_forward_refuses_the_tracer_and_runs_eagerly(run_script):
    result = run_script("""
        x, w = element_operands(5, 64, 4096, torch.float16)
        X = torch.from_numpy(x).reshape(1, -1).to("xpu")
        W = feature_blocked(torch.from_numpy(w)).to("xpu")
        try:
            torch.jit.trace(lambda a: korvane.forward(a, W), (X,))
            raise AssertionError("traced")
        except RuntimeError as e:
            assert "cannot be traced" in str(e), e
        want = expected(x, w)
        reference.assert_same_results(korvane.forward(X, W).cpu().numpy(), want)
        with torch.no_grad():
            reference.assert_same_results(korvane.forward(X, W).cpu().numpy(), want)
        with torch.inference_mode():
            reference.assert_same_results(korvane.forward(X, W).cpu().numpy(), want)
        check_a_later_call()
    """)
    assert result.returncode == 0 and "later call computed" in result.stdout, result.stderr


# Calls over 128 MB of weights with too many threads or too little address
# space (the limit counts from what the process maps already): each call
# either computes or raises; afterwards, with the limit lifted, a call computes.
RESOURCE_SCRIPT = """
import resource
x, w = element_operands(11, 16384, 4096, torch.float16)
X = torch.from_numpy(x).reshape(1, -1).to("xpu")
W = feature_blocked(torch.from_numpy(w)).to("xpu")
del w
headroom = int(os.environ["HEADROOM_MB"]) << 20
limits = limit_address_space(headroom) if headroom else resource.getrlimit(resource.RLIMIT_AS)
outcomes = set()
for _ in range(int(os.environ["CALLS"])):
    try:
        out = korvane.forward(X, W).cpu()
        outcomes.add("result")
    except RuntimeError as e:
        outcomes.add("RuntimeError")
resource.setrlimit(resource.RLIMIT_AS, limits)
print("outcomes", sorted(outcomes), flush=True)
check_a_later_call()
"""

RESOURCE_CASES = {
    "100000 threads": dict(HOSTXPU_THREADS="100000", HEADROOM_MB="0", CALLS="3"),
    "address space +96 MB": dict(HEADROOM_MB="96", CALLS="20"),
    "address space +400 MB": dict(HEADROOM_MB="400", CALLS="20"),
    "address space +1500 MB": dict(HEADROOM_MB="1500", CALLS="20"),
}


@pytest.mark.parametrize("env", RESOURCE_CASES.values(), ids=RESOURCE_CASES.keys())
def test_exhausted_executor_resources_raise_and_the_process_goes_on(run_script, env):
    result = run_script(RESOURCE_SCRIPT, **env)
    assert result.returncode == 0 and "later call computed" in result.stdout, \
        result.stdout[-2000:] + result.stderr[-3000:]
    if "HOSTXPU_THREADS" in env:
        assert "more than this machine can hold" in result.stderr, result.stderr


# Eight threads, each on a stream of its own, call forward with one split
# group (N = 16) while the address space has no room for the work-item stacks
# of the threads that have none yet, and read each result with .cpu(), which
# waits for every stream of the device. Each call either raises or returns the
# model's result, and some raise: a thread whose launch failed learns of it,
# whichever thread waited first, and no thread raises another's failure, so
# each raise reached the thread that launched the kernel. Every call has
# operands of its own, so that a failed launch's output cannot look right by
# accident.
THREADS_SCRIPT = """
import resource, threading
threads, calls = 8, 20
operands = [[element_operands(100 * t + c, 16, 4096, torch.float16) for c in range(calls)]
            for t in range(threads)]
wanted = [[expected(x, w) for x, w in row] for row in operands]
on_device = [[(torch.from_numpy(x).reshape(1, -1).to("xpu"), feature_blocked(torch.from_numpy(w)).to("xpu"))
              for x, w in row] for row in operands]
streams = streams_without_stacks(threads)
start = threading.Barrier(threads + 1)
outcomes = [[] for _ in range(threads)]

def calls_of(t):
    start.wait()
    with hostxpu.stream(streams[t]):
        for c in range(calls):
            try:
                got = korvane.forward(*on_device[t][c]).cpu().numpy().reshape(-1)
            except RuntimeError:
                outcomes[t].append("raised")
                continue
            try:
                reference.assert_same_results(got, wanted[t][c])
                outcomes[t].append("right")
            except AssertionError:
                outcomes[t].append("wrong, without an error")

running = [threading.Thread(target=calls_of, args=(t,)) for t in range(threads)]
for r in running:
    r.start()
limits = limit_address_space(16 << 20)
start.wait()
for r in running:
    r.join()
resource.setrlimit(resource.RLIMIT_AS, limits)
every = [o for row in outcomes for o in row]
print({o: every.count(o) for o in set(every)}, flush=True)
assert "wrong, without an error" not in every
assert "raised" in every, "no launch failed"
hostxpu.synchronize()  # the main thread launched none of the failed kernels
check_a_later_call()
"""


def test_every_thread_learns_that_its_own_launch_failed_whichever_thread_waited_first(run_script):
    result = run_script(THREADS_SCRIPT)
    assert result.returncode == 0 and "later call computed" in result.stdout, \
        result.stdout[-2000:] + result.stderr[-3000:]


# Eight threads on streams of their own each launch one kernel whose launch
# fails: a one-group forward call while the address space has no room for
# work-item stacks, or a test kernel that throws. Four read their result (a
# wait for the whole device); four end without waiting, their failures kept
# by their streams. The main thread waits for every launch to end by polling,
# which raises nothing, and for the threads to be gone from the process. Then
# 40 new threads, one after another, each compute on the device and read the
# result: none of them learns of the earlier threads' failures, and the
# streams keep none of them.
ENDED_SUBMITTERS_SCRIPT = """
import resource, threading, time
threads = 8
stacks = os.environ["FAILURE"] == "stacks"
operands = [element_operands(100 + t, 16, 4096, torch.float16) for t in range(threads)]
on_device = [(torch.from_numpy(x).reshape(1, -1).to("xpu"), feature_blocked(torch.from_numpy(w)).to("xpu"))
             for x, w in operands]
streams = streams_without_stacks(threads)
start = threading.Barrier(threads + 1)
raised, kept_by_the_living, thread_ids = {}, {}, {}

def launch_of(t):
    thread_ids[t] = threading.get_native_id()
    start.wait()
    with hostxpu.stream(streams[t]):
        if stacks:
            out = korvane.forward(*on_device[t])
        else:
            out = torch.empty(64, device="xpu")
            _testing.fail_(out, f"launch of thread {t} failed")
        if t % 2 == 0:
            try:
                out.cpu()
                raised[t] = ""
            except RuntimeError as e:
                raised[t] = str(e)
        else:
            while not streams[t].query():
                time.sleep(0.001)
            kept_by_the_living[t] = _testing.kept_failures(streams[t])

running = [threading.Thread(target=launch_of, args=(t,)) for t in range(threads)]
for r in running:
    r.start()
limits = limit_address_space(16 << 20) if stacks else resource.getrlimit(resource.RLIMIT_AS)
start.wait()
for r in running:
    r.join()
deadline = time.monotonic() + 120
while not all(s.query() for s in streams):
    assert time.monotonic() < deadline, "the launches did not end"
    time.sleep(0.01)
resource.setrlimit(resource.RLIMIT_AS, limits)
for t, text in raised.items():
    assert "could not run" in text, (t, text)
    assert stacks or f"launch of thread {t} failed" in text, (t, text)
print("submitters raised theirs", flush=True)
assert all(kept > 0 for kept in kept_by_the_living.values()), kept_by_the_living
# Gone from the process: their thread-local state has ended with them.
while any(os.path.exists(f"/proc/self/task/{tid}") for tid in thread_ids.values()):
    assert time.monotonic() < deadline, "the threads did not end"
    time.sleep(0.01)

later = []
def compute():
    try:
        (torch.ones(8, device="xpu") * 2).cpu()
        later.append("")
    except RuntimeError as e:
        later.append(str(e))
for _ in range(40):
    thread = threading.Thread(target=compute)
    thread.start()
    thread.join()
assert later == [""] * 40, [text for text in later if text][:2]
assert [_testing.kept_failures(s) for s in streams] == [0] * threads
hostxpu.synchronize()
check_a_later_call()
"""


@pytest.mark.parametrize("failure", ["stacks", "throws"])
def test_the_failures_of_threads_that_ended_reach_no_later_thread(run_script, failure):
    result = run_script(ENDED_SUBMITTERS_SCRIPT, FAILURE=failure)
    assert result.returncode == 0 and "later call computed" in result.stdout, \
        result.stdout[-2000:] + result.stderr[-3000:]


# One thread's failed launches on several streams: one wait for the whole
# device raises them as one error, which names the first, counts the others
# and names the next (a stream's own failures in launch order, streams in
# order); the next wait raises nothing.
DEVICE_WIDE_FAILURES = {  # failed launches per stream -> what the error says after the first
    "one on each of two streams": ([["first"], ["second"]],
                                   "(and 1 more failed launch: hostxpu: kernel"),
    "two on one stream and one on another": ([["first", "second"], ["third"]],
                                             "(and 2 more failed launches, the next: hostxpu: kernel"),
}


@pytest.mark.parametrize("case", DEVICE_WIDE_FAILURES)
def test_a_device_wide_wait_raises_the_failures_of_every_stream(run_script, case):
    per_stream, count = DEVICE_WIDE_FAILURES[case]
    result = run_script(f"""
        for wait in (hostxpu.synchronize, lambda: torch.ones(4, device="xpu").cpu()):
            for names in {per_stream!r}:
                with hostxpu.stream(hostxpu.Stream()):
                    for name in names:
                        _testing.fail_(torch.empty(64, device="xpu"), f"{{name}} launch failed")
            try:
                wait()
                raise AssertionError("the wait raised nothing")
            except RuntimeError as e:
                text = str(e)
                assert text.count("could not run") == 2, text
                assert text.index("first launch failed") < text.index({count!r}) \
                    < text.index("second launch failed"), text
            wait()
        check_a_later_call()
    """)
    assert result.returncode == 0 and "later call computed" in result.stdout, result.stderr


DEFAULTS = {  # what holds with each setting's default
    "HOSTXPU_THREADS": f"hostxpu.executor_threads() == {DEFAULT_THREADS}",
    "HOSTXPU_GUARD_PAGES": "not hostxpu.guard_pages_enabled()",
}
SETTINGS = [("HOSTXPU_THREADS", value) for value in ("0", "-5", "abc", "2.5")] + \
           [("HOSTXPU_GUARD_PAGES", value) for value in ("true", "yes", "2")]


@pytest.mark.parametrize("variable, value", SETTINGS, ids=[f"{k}={v}" for k, v in SETTINGS])
def test_an_invalid_setting_warns_and_uses_the_default(run_script, variable, value):
    result = run_script(f"""
        assert {DEFAULTS[variable]}
        check_a_later_call()
    """, **{variable: value})
    assert result.returncode == 0, result.stderr
    assert f"hostxpu: {variable}={value} is not " in result.stderr, result.stderr


@pytest.mark.skipif(hostxpu.guard_pages_enabled(), reason="starts its own guard-page interpreter")
def test_guard_mode_keeps_a_guard_after_every_live_buffer_or_names_the_mapping_limit(run_script):
    result = run_script("""
        import ctypes, errno
        libc = ctypes.CDLL(None, use_errno=True)
        read_end, write_end = os.pipe()

        def readable(address):  # the kernel reads the byte: no fault here, EFAULT there
            if libc.write(write_end, ctypes.c_void_p(address), 1) == 1:
                os.read(read_end, 1)
                return True
            assert ctypes.get_errno() == errno.EFAULT
            return False

        assert hostxpu.guard_pages_enabled()
        live, refused = [], None
        for _ in range(40000):
            try:
                live.append(torch.empty(4, device="xpu"))
            except RuntimeError as e:
                refused = str(e)
                break
        assert refused is None or "vm.max_map_count" in refused, refused
        for t in live:
            start = t.data_ptr()
            assert readable(start) and not readable(start + 16), hex(start)
        print("live", len(live), "refused" if refused else "", flush=True)
        del live, t
        hostxpu.synchronize()
        torch.empty(8192, dtype=torch.uint8, device="xpu")  # the quarantine gives mappings back
        check_a_later_call()
    """, HOSTXPU_GUARD_PAGES="1")
    assert result.returncode == 0 and "later call computed" in result.stdout, result.stderr
