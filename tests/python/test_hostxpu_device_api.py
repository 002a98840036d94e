"""The XPU device as the framework's other devices behave: saving, loading and
pickling, the same-device rule of operators, device indices and streams; the
executor's thread count under an affinity mask. The cases that need a second
device run again with HOSTXPU_DEVICES=2."""
import io
import os
import pickle
import subprocess
import sys
import textwrap

import pytest
import torch

import hostxpu
from hostxpu import _testing

TWO_DEVICES = hostxpu.device_count() >= 2
needs_two = pytest.mark.skipif(not TWO_DEVICES, reason="needs HOSTXPU_DEVICES=2 (run by the rerun)")
# Long enough that the kernel is still queued when the next line runs.
DELAY_MS = 100
SAME_DEVICE = r"Expected all tensors to be on the same device, but found at least two devices, " \
              r"(xpu:0 and cpu|cpu and xpu:0)!"


@pytest.fixture(autouse=True)
def drained():
    hostxpu.synchronize()
    yield
    for device in range(hostxpu.device_count()):
        hostxpu.synchronize(device)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and torch.equal(
        a.contiguous().view(-1).view(torch.uint8), b.contiguous().view(-1).view(torch.uint8))


def queued_values(device):
    """A float tensor whose values a kernel still queued at return writes, and its CPU twin."""
    x = torch.zeros(257, device=device)
    _testing.fill_(x, 3.0, delay_ms=DELAY_MS)
    return x, torch.full((257,), 3.0)


def state_dict_case(device):
    torch.manual_seed(1)
    model = torch.nn.Linear(5, 3)
    cpu = dict(model.state_dict(), half=torch.arange(6.0).half(), tail=model.weight.detach()[1:])
    xpu = dict(model.to(device).state_dict(), half=cpu["half"].to(device))
    xpu["tail"] = xpu["weight"][1:]  # a view: must share the loaded weight's storage
    return xpu, cpu


SAVED = {"tensor": queued_values, "state dict": state_dict_case}
LOCATIONS = {
    # (saved on, map_location, loaded on; "current" is this thread's current device)
    "same device": ("xpu:0", None, "xpu:0"),
    "to cpu": ("xpu:0", "cpu", "cpu"),
    "to the current xpu": ("xpu:0", "xpu", "current"),
    "from xpu:1": pytest.param("xpu:1", None, "xpu:1", marks=needs_two),
    "to xpu:1": pytest.param("xpu:0", "xpu:1", "xpu:1", marks=needs_two),
    "from xpu:1 to cpu": pytest.param("xpu:1", "cpu", "cpu", marks=needs_two),
    "from xpu:1 to xpu:0 by a device": pytest.param("xpu:1", torch.device("xpu:0"), "xpu:0",
                                                     marks=needs_two),
}


def as_dict(saved):
    return saved if isinstance(saved, dict) else {"": saved}


@pytest.mark.parametrize("saved_on, map_location, loaded_on", LOCATIONS.values(), ids=LOCATIONS.keys())
@pytest.mark.parametrize("make", SAVED.values(), ids=SAVED.keys())
def test_save_and_load_round_trip(make, saved_on, map_location, loaded_on):
    saved, expected = make(saved_on)
    buffer = io.BytesIO()
    torch.save(saved, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, map_location=map_location)
    if loaded_on == "current":
        loaded_on = f"xpu:{hostxpu.current_device()}"
    for name, tensor in as_dict(loaded).items():
        assert tensor.device == torch.device(loaded_on), name
        assert same_bits(tensor.cpu(), as_dict(expected)[name]), name
    if isinstance(loaded, dict):
        tail, weight = loaded["tail"], loaded["weight"]
        assert tail.storage().data_ptr() == weight.storage().data_ptr()
        assert tail.data_ptr() == weight.data_ptr() + weight.stride(0) * weight.element_size()


def legacy_cpu_file():
    buffer = io.BytesIO()
    torch.save(torch.arange(4.0), buffer, _use_new_zipfile_serialization=False)
    return buffer


def xpu_file():
    buffer = io.BytesIO()
    torch.save(torch.arange(4.0, device="xpu"), buffer)
    return buffer


REFUSED_LOADS = {
    # (file, map_location, message)
    "index past the devices": (xpu_file, "xpu:5", r"deserialize object on XPU device 5 but the number of "
                                                  r"XPU devices is \d.*map_location"),
    "index that 8 bits would wrap to 0": (xpu_file, "xpu:256", r"XPU device 256 but the number of XPU "
                                                               r"devices is \d"),
    # Its reader fills CPU and CUDA memory only: the tensor would load as zeros.
    "legacy format onto the xpu": (legacy_cpu_file, "xpu", r"legacy serialization format onto an XPU "
                                                           r"device is not supported.*map_location='cpu'"),
}


@pytest.mark.parametrize("make_file, map_location, message", REFUSED_LOADS.values(),
                         ids=REFUSED_LOADS.keys())
def test_loads_that_cannot_be_placed_are_refused(make_file, map_location, message):
    buffer = make_file()
    buffer.seek(0)
    with pytest.raises(RuntimeError, match=message):
        torch.load(buffer, map_location=map_location)


@pytest.mark.skipif(TWO_DEVICES, reason="starts its own interpreters")
def test_a_file_saved_on_xpu_1_names_the_device_where_there_is_one(run_python, tmp_path):
    path = tmp_path / "on_xpu_1.pt"
    saved = run_python(f"""
        import torch, hostxpu
        torch.save(torch.arange(3.0, device="xpu:1"), {str(path)!r})
    """, HOSTXPU_DEVICES="2")
    assert saved.returncode == 0, saved.stderr
    loaded = run_python(f"""
        import pytest, torch, hostxpu
        with pytest.raises(RuntimeError, match="XPU device 1 but the number of XPU devices is 1"):
            torch.load({str(path)!r})
        moved = torch.load({str(path)!r}, map_location="xpu")
        assert moved.device == torch.device("xpu:0") and torch.equal(moved.cpu(), torch.arange(3.0))
    """, HOSTXPU_DEVICES="1")
    assert loaded.returncode == 0, loaded.stderr


PICKLED = {
    # (the object, from a tensor and a device; what it must equal once loaded, on the device)
    "tensor": lambda x: x,
    "strided view": lambda x: x[1::3],
    "typed storage": lambda x: x.storage(),
    "untyped storage": lambda x: x.storage().untyped(),
    "tensors in a list": lambda x: [x, x.half()],
}


def as_tensors(value):
    if isinstance(value, list):
        return value
    if isinstance(value, torch.storage.TypedStorage):
        return [torch.tensor([], dtype=value.dtype, device=value.device).set_(value)]
    if isinstance(value, torch.UntypedStorage):
        return [torch.tensor([], dtype=torch.uint8, device=value.device).set_(value)]
    return [value]


@pytest.mark.parametrize("device", ["xpu:0", pytest.param("xpu:1", marks=needs_two)])
@pytest.mark.parametrize("pick", PICKLED.values(), ids=PICKLED.keys())
def test_pickle_round_trip(pick, device):
    x, expected = queued_values(device)
    loaded = pickle.loads(pickle.dumps(pick(x)))
    for got, want in zip(as_tensors(loaded), as_tensors(pick(expected)), strict=True):
        assert got.device == torch.device(device)
        assert (got.stride(), got.storage_offset()) == (want.stride(), want.storage_offset())
        assert same_bits(got.cpu(), want)


def cpu_rows():
    return torch.arange(12.0).reshape(3, 4)


MIXED = {
    # Each puts a CPU tensor, not a 0-dimensional input, next to an XPU one.
    "cat cpu first": lambda x: torch.cat([cpu_rows(), x]),
    "cat xpu first": lambda x: torch.cat([x, cpu_rows()]),
    "stack cpu first": lambda x: torch.stack([cpu_rows(), x]),
    "stack xpu first": lambda x: torch.stack([x, cpu_rows()]),
    "out= a cpu tensor": lambda x: torch.add(x, 1, out=torch.empty(3, 4)),
    "out= a 0-dim cpu tensor": lambda x: torch.sum(x, (0, 1), out=torch.tensor(0.0)),
    "in place on a 0-dim cpu tensor": lambda x: torch.tensor(0.0).add_(x.sum()),
    "set_ a cpu tensor to xpu memory": lambda x: torch.empty(0).set_(x),
    "set_ an xpu tensor to cpu memory": lambda x: x.set_(cpu_rows().storage()),
    "mm": lambda x: torch.mm(x, cpu_rows().t()),
    "binary op": lambda x: x * cpu_rows(),
    "where with a cpu condition": lambda x: torch.where(cpu_rows() > 4, x, x),
    "index_put_ of cpu values": lambda x: x.index_put_((torch.tensor([0, 2]),), torch.ones(2, 4)),
}


@pytest.mark.parametrize("op", MIXED.values(), ids=MIXED.keys())
def test_mixed_devices_are_refused(op):
    x = torch.arange(12.0, device="xpu").reshape(3, 4)
    with pytest.raises(RuntimeError, match=SAME_DEVICE):
        op(x)
    assert torch.equal(x.cpu(), cpu_rows())


ALLOWED = {
    # The framework takes 0-dimensional CPU inputs as numbers, and moves index tensors.
    "0-dim cpu operand": lambda x: x + torch.tensor(2.5),
    "0-dim cpu operand first": lambda x: torch.tensor(2.5) * x,
    "where with 0-dim cpu values": lambda x: torch.where(x > 4, x, torch.tensor(-1.0)),
    "masked_fill_ with a 0-dim cpu value": lambda x: x.masked_fill_(x > 6, torch.tensor(0.5)),
    "index with a cpu tensor": lambda x: x[torch.tensor([2, 0, 2])],
    "index with a cpu mask": lambda x: x[torch.tensor([True, False, True])],
    "setitem at cpu indices with a 0-dim cpu value": lambda x: x.__setitem__(torch.tensor([1]), torch.tensor(9.0)),
}


@pytest.mark.parametrize("op", ALLOWED.values(), ids=ALLOWED.keys())
def test_cpu_scalars_and_index_tensors_are_allowed(op):
    x_cpu = cpu_rows()
    x = x_cpu.to("xpu")
    result, expected = op(x), op(x_cpu)
    if result is not None:
        assert result.device == x.device
        assert same_bits(result.cpu(), expected)
    assert same_bits(x.cpu(), x_cpu)


INDEX_FUNCTIONS = {
    "synchronize": hostxpu.synchronize,
    "set_device": hostxpu.set_device,
    "Stream": hostxpu.Stream,
    "current_stream": hostxpu.current_stream,
    "default_stream": hostxpu.default_stream,
}
# Each once named a device by its value modulo 256, or was cast to a negative index.
BAD_INDICES = [256, 257, 200, -1, 2**70, "xpu:256"]


@pytest.mark.parametrize("index", BAD_INDICES + [hostxpu.device_count()], ids=repr)
@pytest.mark.parametrize("function", INDEX_FUNCTIONS.values(), ids=INDEX_FUNCTIONS.keys())
def test_indices_outside_the_devices_are_refused(function, index):
    written = index.split(":")[1] if isinstance(index, str) else str(index)
    with pytest.raises(RuntimeError, match=f"Invalid XPU device index {written}; the number of XPU "
                                           f"devices is {hostxpu.device_count()}"):
        function(index)
    assert hostxpu.current_device() == 0


@pytest.mark.parametrize("index", [1.5, [0], b"0"], ids=repr)
@pytest.mark.parametrize("function", INDEX_FUNCTIONS.values(), ids=INDEX_FUNCTIONS.keys())
def test_indices_that_are_not_integers_are_type_errors(function, index):
    with pytest.raises(TypeError, match="Expected an integer device index"):
        function(index)


@needs_two
@pytest.mark.parametrize("device", [1, "xpu:1", torch.device("xpu", 1)], ids=repr)
def test_a_valid_index_names_its_device(device):
    assert hostxpu.default_stream(device).device == torch.device("xpu:1")
    assert hostxpu.Stream(device).device_index == 1
    hostxpu.set_device(device)
    try:
        assert hostxpu.current_device() == 1
    finally:
        hostxpu.set_device(0)


def equal_torch_stream(s):
    return torch.Stream(_cdata=s._cdata)


COMPARISONS = {
    # (the other side, whether it equals the stream)
    "None": (lambda s: None, False),
    "an int": (lambda s: 0, False),
    "a string": (lambda s: "xpu", False),
    "a device": (lambda s: s.device, False),
    "itself": (lambda s: s, True),
    "the same stream as a torch.Stream": (equal_torch_stream, True),
    "the same stream made again": (lambda s: hostxpu.current_stream(), True),
    "another stream": (lambda s: hostxpu.Stream(), False),
}


@pytest.mark.parametrize("make_other, equal", COMPARISONS.values(), ids=COMPARISONS.keys())
def test_stream_equality(make_other, equal):
    stream = hostxpu.current_stream()
    other = make_other(stream)
    assert (stream == other) is equal and (other == stream) is equal
    assert (stream != other) is not equal
    assert (stream in [other]) is equal
    if equal and isinstance(other, hostxpu.Stream):
        assert hash(stream) == hash(other)


def test_streams_are_the_frameworks_streams():
    stream = hostxpu.Stream()
    assert isinstance(stream, torch.Stream) and isinstance(hostxpu.current_stream(), hostxpu.Stream)
    assert stream.device == torch.device("xpu:0") and stream.stream_id > 0
    assert hostxpu.set_stream(equal_torch_stream(stream)) == hostxpu.default_stream()
    try:
        assert hostxpu.current_stream() == stream
    finally:
        hostxpu.set_stream(hostxpu.default_stream())


def test_record_stream_refuses_a_stream_of_another_device_type():
    with pytest.raises(RuntimeError, match="Expected an XPU stream"):
        torch.ones(4, device="xpu").record_stream(torch.Stream(_cdata=0))  # the CPU's stream


RECORD_STREAM = """
    import gc, torch, hostxpu
    from hostxpu import _testing
    n = 1 << 16
    side = hostxpu.Stream()
    src = torch.ones(n, device="xpu")
    total = torch.zeros(1, device="xpu")
    with hostxpu.stream(side), _testing.stalled_stream():
        _testing.sum_(src, total)  # waits on `side` behind the stall
        src.record_stream(side)
        del src
        gc.collect()
        with hostxpu.stream(hostxpu.default_stream()):
            # Same-sized allocations are where freed memory would come back first.
            others = [torch.empty(n, device="xpu") for _ in range(8)]
            for other in others:
                _testing.fill_(other, 7.0)
            hostxpu.default_stream().synchronize()
    side.synchronize()
    assert total.item() == n, total.item()
"""


@pytest.mark.skipif(TWO_DEVICES, reason="starts its own interpreters")
@pytest.mark.parametrize("env", [{}, {"HOSTXPU_GUARD_PAGES": "1"}], ids=["plain", "guard pages"])
def test_recorded_stream_keeps_the_memory_until_its_work_is_done(run_python, env):
    # Reused memory gives the sum of 7s; with guard pages, released memory faults.
    result = run_python(RECORD_STREAM, timeout=60, **env)
    assert result.returncode == 0, result.stderr


def test_a_stream_context_restores_only_after_it_was_entered():
    default, other = hostxpu.default_stream(), hostxpu.Stream()
    context = hostxpu.stream(other)
    context.__exit__(None, None, None)
    assert hostxpu.current_stream() == default
    with context:
        assert hostxpu.current_stream() == other
        hostxpu.set_stream(hostxpu.Stream())
    assert hostxpu.current_stream() == default
    hostxpu.set_stream(other)
    context.__exit__(None, None, None)  # left already: restores nothing again
    assert hostxpu.current_stream() == other
    hostxpu.set_stream(default)


@pytest.mark.skipif(TWO_DEVICES, reason="runs with two devices already")
def test_the_device_api_with_two_devices(run_python):
    result = run_python(f"""
        import sys, pytest
        sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", {__file__!r}]))
    """, HOSTXPU_DEVICES="2")
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-2000:]


OWN_CPUS = sorted(os.sched_getaffinity(0))
THREAD_COUNT_CASES = {
    # name: (the CPUs the process may run on, how many it takes at least, HOSTXPU_THREADS,
    #        executor threads)
    **{f"{n} CPUs": (OWN_CPUS[:n], n, None, n - 1 if n > 2 else n) for n in (1, 2, 3, 7)},
    # The CPUs the mask holds, not the highest one.
    "every other CPU": (OWN_CPUS[::2], 4, None, len(OWN_CPUS[::2]) - 1),
    "HOSTXPU_THREADS=5 on 2 CPUs": (OWN_CPUS[:2], 2, "5", 5),
}


@pytest.mark.skipif(TWO_DEVICES, reason="does not depend on the devices")
@pytest.mark.parametrize("cpus, fewest, setting, threads", THREAD_COUNT_CASES.values(),
                         ids=THREAD_COUNT_CASES.keys())
def test_the_executor_threads_follow_the_cpus_the_process_may_use(cpus, fewest, setting, threads):
    """The default is one thread fewer than those CPUs (all of them for one or two), as with
    taskset or a container's cpuset; the mask is set before the executor starts."""
    if len(cpus) < fewest:
        pytest.skip(f"this process may run on {len(OWN_CPUS)} CPUs only")
    env = {k: v for k, v in os.environ.items() if k != "HOSTXPU_THREADS"}
    if setting is not None:
        env["HOSTXPU_THREADS"] = setting
    script = f"""
        import os
        os.sched_setaffinity(0, {cpus!r})
        import hostxpu
        print("threads", hostxpu.executor_threads())
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env,
                            capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr
    assert f"threads {threads}\n" in result.stdout, result.stdout + result.stderr
