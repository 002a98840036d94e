"""The hostxpu module and the XPU streams: torch.xpu, current streams, the
ordering of copies, fallback calls and frees with queued kernels, the
profiler log and the launch trace."""
import gc
import os
import threading

import pytest
import torch

import hostxpu
from hostxpu import _testing

# Long enough that the kernel is still queued when the next line runs.
DELAY_MS = 100


@pytest.fixture(autouse=True)
def drained():
    hostxpu.synchronize()
    yield
    hostxpu.synchronize()


def test_torch_xpu_is_the_module():
    assert torch.xpu is hostxpu
    assert torch.xpu.device_count() == 1 and torch.xpu.is_available()
    assert torch.xpu.current_device() == 0


def test_current_stream_is_per_thread_and_restored():
    default = hostxpu.default_stream()
    assert hostxpu.current_stream() == default and default.stream_id == 0
    stream = hostxpu.Stream()
    assert stream != default and stream.device == torch.device("xpu:0")
    seen_by_other_thread = []
    with hostxpu.stream(stream):
        assert hostxpu.current_stream() == stream
        assert torch.xpu.current_stream(0) == stream
        worker = threading.Thread(target=lambda: seen_by_other_thread.append(hostxpu.current_stream()))
        worker.start()
        worker.join()
    assert seen_by_other_thread == [default]
    assert hostxpu.current_stream() == default
    assert hostxpu.set_stream(stream) == default
    assert hostxpu.set_stream(default) == stream


def test_each_stream_has_its_own_queue():
    stream = hostxpu.Stream()
    x = torch.zeros(8, device="xpu")
    # Only the stream's own work waits behind the stall (copies and the CPU
    # fallback wait for all streams of the device, so none runs inside).
    with hostxpu.stream(stream), _testing.stalled_stream():
        assert not stream.query()
        with hostxpu.stream(hostxpu.default_stream()):
            _testing.fill_(x, 5.0)
        hostxpu.default_stream().synchronize()
        assert hostxpu.default_stream().query()
        assert torch.equal(_testing.read_now(x), torch.full((8,), 5.0))
    stream.synchronize()
    assert stream.query()


@pytest.mark.parametrize("on_pool_stream", [False, True], ids=["default stream", "pool stream"])
def test_synchronize_waits_for_every_stream(on_pool_stream):
    x = torch.zeros(1000, device="xpu")
    stream = hostxpu.Stream() if on_pool_stream else hostxpu.default_stream()
    with hostxpu.stream(stream):
        _testing.fill_(x, 3.0, delay_ms=DELAY_MS)
    torch.xpu.synchronize()
    assert stream.query()
    assert torch.equal(_testing.read_now(x), torch.full((1000,), 3.0))


READERS = {
    # Each must see the queued kernel's result without an explicit synchronisation.
    "cpu()": lambda x: x.cpu(),
    "copy_ to cpu": lambda x: torch.empty(x.shape).copy_(x),
    "copy_ to xpu": lambda x: _testing.read_now(torch.empty(x.shape, device="xpu").copy_(x)),
    "to another dtype": lambda x: x.double().cpu().float(),
    "fallback op": lambda x: _testing.read_now(x + 0),
    "in-place fallback op": lambda x: _testing.read_now(x.mul_(1)),
    "item": lambda x: torch.full(x.shape, x[-1].item()),
}


@pytest.mark.parametrize("on_pool_stream", [False, True], ids=["default stream", "pool stream"])
@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_reads_wait_for_queued_kernels(read, on_pool_stream):
    x = torch.zeros(1000, device="xpu")
    stream = hostxpu.Stream() if on_pool_stream else hostxpu.default_stream()
    with hostxpu.stream(stream):
        _testing.fill_(x, 3.0, delay_ms=DELAY_MS)
    assert torch.equal(read(x), torch.full((1000,), 3.0))


def test_copy_into_a_tensor_waits_for_its_readers():
    src = torch.ones(1 << 14, device="xpu")
    total = torch.zeros(1, device="xpu")
    _testing.sum_(src, total, delay_ms=DELAY_MS)
    src.copy_(torch.full((1 << 14,), 2.0))
    assert total.item() == 1 << 14


@pytest.mark.skipif(hostxpu.guard_pages_enabled(), reason="guard pages align to 16 bytes")
@pytest.mark.parametrize("nbytes", [1, 3, 64, 100, 4096, 1 << 20])
def test_allocations_are_64_byte_aligned(nbytes):
    for _ in range(3):
        assert torch.empty(nbytes, dtype=torch.uint8, device="xpu").data_ptr() % 64 == 0


@pytest.mark.parametrize("on_pool_stream", [False, True], ids=["default stream", "pool stream"])
def test_dropped_tensor_is_not_reused_while_a_kernel_reads_it(on_pool_stream):
    n = 1 << 16
    src = torch.ones(n, device="xpu")
    total = torch.zeros(1, device="xpu")
    with hostxpu.stream(hostxpu.Stream() if on_pool_stream else hostxpu.default_stream()):
        _testing.sum_(src, total, delay_ms=DELAY_MS)
    del src
    gc.collect()
    # Same-sized allocations are where freed memory would come back first.
    others = [torch.full((n,), 7.0, device="xpu") for _ in range(8)]
    assert total.item() == n
    assert all(o.min().item() == 7.0 for o in others)


def test_profiler_log_records_each_kernel_with_its_times():
    hostxpu.clear_profiler_log()
    x = torch.zeros(4, device="xpu")
    with _testing.stalled_stream():
        _testing.fill_(x, 1.0)
        (pending,) = hostxpu.profiler_log()
        assert pending.label == "hostxpu_testing"
        assert not pending.complete and pending.start_ns == pending.end_ns == 0
    hostxpu.synchronize()
    (done,) = hostxpu.profiler_log()
    assert done.complete and 0 < done.start_ns <= done.end_ns
    assert done.kernel_name == pending.kernel_name and done.kernel_name.startswith("_ZTS")
    hostxpu.clear_profiler_log()
    assert hostxpu.profiler_log() == []


def test_launch_trace_reports_range_and_location():
    hostxpu.clear_launch_trace()
    hostxpu.clear_profiler_log()
    _testing.fill_(torch.zeros(4, device="xpu"), 1.0)
    (launch,) = hostxpu.launch_trace()
    assert (launch.global_size, launch.local_size, launch.offset) == \
        (_testing.global_size, _testing.local_size, 0)
    assert launch.kernel_name == hostxpu.profiler_log()[0].kernel_name
    assert os.path.basename(launch.file) == "testing_kernels.cpp"
    assert launch.function and launch.line > 0 and launch.column >= 0
    hostxpu.clear_launch_trace()
    assert hostxpu.launch_trace() == []
