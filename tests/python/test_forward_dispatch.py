"""korvane.forward from the Python side: checks, profiling scope, dispatch and launch."""
import os
import re
import subprocess
import sys

import pytest
import torch

import hostxpu
import korvane

KERNEL_NAMES = {
    (torch.float64, 4096): "_ZTSZZ23qlinear_xpu_kernel_fp16IdEvPKT_S2_PS0_mmmENKUlRN4sycl3_V17handlerEE_clES7_EUlNS5_7nd_itemILi1EEEE_",
    (torch.float64, 11008): "_ZTSZZ23qlinear_xpu_kernel_fp16IdEvPKT_S2_PS0_mmmENKUlRN4sycl3_V17handlerEE0_clES7_EUlNS5_7nd_itemILi1EEEE_",
    (torch.float32, 4096): "_ZTSZZ23qlinear_xpu_kernel_fp16IfEvPKT_S2_PS0_mmmENKUlRN4sycl3_V17handlerEE_clES7_EUlNS5_7nd_itemILi1EEEE_",
    (torch.float32, 11008): "_ZTSZZ23qlinear_xpu_kernel_fp16IfEvPKT_S2_PS0_mmmENKUlRN4sycl3_V17handlerEE0_clES7_EUlNS5_7nd_itemILi1EEEE_",
    (torch.float16, 4096): "_ZTSZZ23qlinear_xpu_kernel_fp16IN3c104HalfEEvPKT_S4_PS2_mmmENKUlRN4sycl3_V17handlerEE_clES9_EUlNS7_7nd_itemILi1EEEE_",
    (torch.float16, 11008): "_ZTSZZ23qlinear_xpu_kernel_fp16IN3c104HalfEEvPKT_S4_PS2_mmmENKUlRN4sycl3_V17handlerEE0_clES9_EUlNS7_7nd_itemILi1EEEE_",
}


@pytest.fixture(autouse=True)
def fresh_logs():
    hostxpu.synchronize()
    hostxpu.clear_launch_trace()
    hostxpu.clear_profiler_log()
    yield
    hostxpu.synchronize()


def xpu_pair(k=4096, n=16, m=1, dtype=torch.float16):
    x = torch.randn(m, k).to(dtype).to("xpu")
    w = torch.randn(n, k).to(dtype).to("xpu")
    return x, w


def launches():
    hostxpu.synchronize()
    return hostxpu.launch_trace()


# --- import and binding -------------------------------------------------------

def test_module_binds_one_positional_only_function():
    assert sys.version_info[:2] == (3, 11)
    assert korvane.forward.__doc__.endswith("Linear forward (XPU)\n")
    # The type text is the framework's tensor caster's: "at::Tensor" in torch 1.13.
    assert re.match(r"forward\(arg0: (torch|at::)\.?Tensor, arg1: (torch|at::)\.?Tensor\) -> ",
                    korvane.forward.__doc__)
    x, w = xpu_pair()
    with pytest.raises(TypeError):
        korvane.forward(input=x, weights=w)
    with pytest.raises(TypeError):
        korvane.forward(x, "weights")
    assert launches() == []


def test_shared_object_exports_the_entry_points():
    exported = subprocess.run(["nm", "-D", "--defined-only", "-C", korvane.__file__],
                              capture_output=True, text=True, check=True).stdout
    for symbol in ["PyInit_korvane", "linear_forward(at::Tensor, at::Tensor)",
                   "linear_xpu_forward(at::Tensor, at::Tensor)",
                   "xpu_forward_fp16(at::Tensor, at::Tensor, long, long, long)"]:
        assert symbol in exported


# --- the four checks, in their order --------------------------------------------

CHECK_CASES = [
    # (make input, make weights, message)
    (lambda x: x.cpu(), lambda w: w.t(), "input must be a XPU tensor"),
    (lambda x: x.cpu(), lambda w: w, "input must be a XPU tensor"),
    (lambda x: x.expand(2, 4096).t(), lambda w: w.t(), "input must be contiguous"),
    (lambda x: x, lambda w: w.cpu().t(), "weights must be a XPU tensor"),
    (lambda x: x, lambda w: w.t(), "weights must be contiguous"),
]


@pytest.mark.parametrize("make_input, make_weights, message", CHECK_CASES)
def test_checks_run_in_order_and_leave_no_record(make_input, make_weights, message):
    x, w = xpu_pair(n=4096)
    x, w = make_input(x), make_weights(w)
    with torch.autograd.profiler.profile(record_shapes=True) as prof:
        with pytest.raises(RuntimeError, match=message):
            korvane.forward(x, w)
    assert not [e for e in prof.function_events if e.name == "zemlo_linear_fp16_forward"]
    assert launches() == []


def test_profiling_scope_records_only_the_input():
    x, w = xpu_pair(n=32)
    with torch.autograd.profiler.profile(record_shapes=True) as prof:
        korvane.forward(x, w)
    scopes = [e for e in prof.function_events if e.name == "zemlo_linear_fp16_forward"]
    assert len(scopes) == 1
    assert scopes[0].input_shapes == [[1, 4096]]


# --- the framework's path -----------------------------------------------------

@pytest.mark.parametrize("m", [0, 2, 5])
def test_other_row_counts_use_the_frameworks_linear(m):
    x, w = xpu_pair(k=64, n=24, m=m, dtype=torch.float32)
    out = korvane.forward(x, w)
    assert out.device.type == "xpu" and out.shape == (m, 24)
    torch.testing.assert_close(out.cpu(), torch.nn.functional.linear(x.cpu(), w.cpu()))
    assert launches() == []
    assert hostxpu.profiler_log() == []


# --- element types ---------------------------------------------------------------

def test_unsupported_element_type_names_the_dispatch():
    x, w = xpu_pair(dtype=torch.bfloat16)
    with pytest.raises(RuntimeError, match="\"qlinear_forward_xpu\" not implemented for 'BFloat16'"):
        korvane.forward(x, w)
    assert launches() == []


def test_weights_of_another_element_type_fail_in_the_framework():
    x, _ = xpu_pair(dtype=torch.float16)
    _, w = xpu_pair(dtype=torch.float32)
    with pytest.raises(RuntimeError, match="expected scalar type Half but found Float"):
        korvane.forward(x, w)
    assert launches() == []


# --- shapes the single-row kernels cannot compute ---------------------------------

def _misaligned(t):
    """The same values in a view that starts at an odd half-precision element."""
    flat = torch.empty(t.numel() + 1, dtype=t.dtype, device=t.device)
    view = flat[1:].view(t.shape)
    view.copy_(t)
    return view


REFUSED = [
    # (description, make input, make weights, message)
    ("K neither 4096 nor 11008", lambda: xpu_pair(k=1024)[0], lambda: xpu_pair(k=1024)[1],
     r"K = 1024; only K = 4096 and K = 11008"),
    ("N not a multiple of 16", lambda: xpu_pair(n=40)[0], lambda: xpu_pair(n=40)[1],
     r"N = 40 output features"),
    ("weights smaller than N x K", lambda: xpu_pair()[0],
     lambda: torch.zeros(2, 2048, 16, dtype=torch.float16, device="xpu")[:, :, :8].contiguous(),
     r"weights must hold N x K"),
    ("weights larger than N x K", lambda: xpu_pair()[0],
     lambda: torch.zeros(16, 4097, dtype=torch.float16, device="xpu"), r"weights must hold N x K"),
    ("misaligned input", lambda: _misaligned(xpu_pair()[0]), lambda: xpu_pair()[1],
     r"input must start at a 4-byte aligned address"),
    ("misaligned weights", lambda: xpu_pair()[0], lambda: _misaligned(xpu_pair()[1]),
     r"weights must start at a 4-byte aligned address"),
]


@pytest.mark.parametrize("what, make_input, make_weights, message", REFUSED,
                         ids=[case[0] for case in REFUSED])
def test_single_row_shapes_the_kernels_cannot_compute_are_refused(what, make_input, make_weights,
                                                                  message):
    x, w = make_input(), make_weights()
    with pytest.raises(RuntimeError, match=message):
        korvane.forward(x, w)
    assert launches() == []
    assert hostxpu.profiler_log() == []


def test_no_output_features_give_an_empty_result():
    x = torch.zeros(1, 4096, dtype=torch.float16, device="xpu")
    w = torch.zeros(0, 4096, dtype=torch.float16, device="xpu")
    out = korvane.forward(x, w)
    assert out.shape == (1, 0) and out.device.type == "xpu"


# --- the launch -------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64])
@pytest.mark.parametrize("k, n, groups", [(4096, 4096, 256), (11008, 32, 2)])
def test_one_launch_with_its_kernel_name_range_and_location(dtype, k, n, groups):
    x, w = xpu_pair(k=k, n=n, dtype=dtype)
    out = korvane.forward(x, w)
    assert out.shape == (1, n) and out.dtype == dtype and out.device == x.device
    (launch,) = launches()
    assert launch.kernel_name == KERNEL_NAMES[(dtype, k)]
    assert (launch.global_size, launch.local_size, launch.offset) == (groups * 128, 128, 0)
    assert launch.function == "qlinear_xpu_kernel_fp16"
    assert os.path.basename(launch.file) == "linear_xpu_kernel_fp16_esimd.cpp"
    (record,) = hostxpu.profiler_log()
    assert record.label == "dpcpp_kernel" and record.kernel_name == launch.kernel_name
    assert record.complete and record.end_ns >= record.start_ns > 0


def test_the_two_kernels_are_submitted_from_distinct_places():
    for k in (4096, 11008):
        korvane.forward(*xpu_pair(k=k))
    first, second = launches()
    assert first.line != second.line


def test_forward_returns_before_its_kernel_has_run():
    x, w = xpu_pair(n=16)
    with hostxpu._testing.stalled_stream():
        korvane.forward(x, w)
        (record,) = hostxpu.profiler_log()
        assert not record.complete
    hostxpu.synchronize()
    assert hostxpu.profiler_log()[0].complete


def test_input_on_another_device_runs_there(run_python):
    result = run_python("""
        import torch, hostxpu, korvane
        x = torch.ones(1, 4096, dtype=torch.float16, device="xpu:1")
        w = torch.ones(16, 4096, dtype=torch.float16, device="xpu:1")
        assert torch.xpu.current_device() == 0
        out = korvane.forward(x, w)
        assert out.device == torch.device("xpu:1"), out.device
        assert torch.equal(out.cpu(), torch.full((1, 16), 4096.0, dtype=torch.float16))
        try:
            korvane.forward(x, w.to("xpu:0"))
        except RuntimeError as error:
            assert "same XPU device" in str(error), error
        else:
            raise AssertionError("weights on another device were accepted")
    """, HOSTXPU_DEVICES="2")
    assert result.returncode == 0, result.stderr


def test_repeated_calls_give_the_same_result():
    x, w = xpu_pair(n=64)
    first = korvane.forward(x, w).cpu()
    korvane.forward(*xpu_pair(k=11008, n=32))
    assert torch.equal(korvane.forward(x, w).cpu(), first)
