"""korvane.forward from several Python threads at once, each on streams of its own and spread
over the XPU devices: every result is the model's, also when the operands are dropped while the
kernel is still queued and their sizes are allocated again and overwritten at once."""
import threading

import pytest
import torch

import hostxpu
import korvane
import reference
from hostxpu import _testing
from kernel_calls import element_operands, expected, feature_blocked

THREADS = 4
CALLS = 4
SHAPES = [(4096, 64), (11008, 32), (4096, 256), (11008, 16)]  # (K, N)
DTYPES = [torch.float16, torch.float32, torch.float64]


def overlaps(a, b):
    """Whether the byte ranges (start, size) a and b share a byte."""
    return a[0] < b[0] + b[1] and b[0] < a[0] + a[1]


def byte_range(t):
    return t.data_ptr(), t.numel() * t.element_size()


def calls_on_own_streams(index, device, results):
    """CALLS forward calls on a stream of this thread's own; each queued behind a stall, with
    its operands dropped and their sizes allocated and filled with NaN on a second stream
    before the stall ends. Appends (output, expected, overlapping allocations) per call."""
    own, scribble = hostxpu.Stream(device), hostxpu.Stream(device)
    for call in range(CALLS):
        k, n = SHAPES[(index + call) % len(SHAPES)]
        dtype = DTYPES[(index + call) % len(DTYPES)]
        x, w = element_operands(100 * index + call, n, k, dtype)
        x_xpu = torch.from_numpy(x).reshape(1, -1).to(device)
        w_xpu = feature_blocked(torch.from_numpy(w)).to(device)
        with hostxpu.stream(own), _testing.stalled_stream(device.index):
            out = korvane.forward(x_xpu, w_xpu)
            dropped = [byte_range(x_xpu), byte_range(w_xpu)]
            del x_xpu, w_xpu
            with hostxpu.stream(scribble):
                reused = [torch.empty(size // 4, device=device) for _, size in dropped]
                for r in reused:
                    _testing.fill_(r, float("nan"))
            clashes = [(r, d) for r in map(byte_range, reused) for d in dropped if overlaps(r, d)]
        results.append((out, expected(x, w), clashes))


def run_threads(devices):
    results, errors = [], []

    def worker(index):
        try:
            calls_on_own_streams(index, devices[index % len(devices)], results)
        except BaseException as error:  # noqa: BLE001  (reported by the main thread)
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def test_threads_on_their_own_streams_get_their_own_results():
    devices = [torch.device("xpu", i) for i in range(hostxpu.device_count())]
    results = run_threads(devices)
    assert len(results) == THREADS * CALLS
    for out, want, clashes in results:
        assert clashes == [], "memory of a queued kernel's operands was handed out again"
        reference.assert_same_results(out.cpu().numpy(), want)
    assert {out.device for out, _, _ in results} == set(devices)


@pytest.mark.skipif(hostxpu.device_count() > 1, reason="runs with two devices already")
def test_threads_on_two_devices_get_their_own_results(run_python):
    result = run_python(f"""
        import sys, pytest
        sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", {__file__!r}]))
    """, HOSTXPU_DEVICES="2")
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-2000:]
