"""korvane.forward on generated operands: every call returns what the documented behaviour
gives for its operands (the NumPy model on the single-row kernel path, the framework's linear
on CPU copies otherwise) or raises an exception that says what is wrong. The operands end at
the end of their buffers, so in guard-page mode a read past them faults."""
import dataclasses
import re

import numpy as np
import pytest
import torch
from hypothesis import HealthCheck, event, example, given, note, settings
from hypothesis import strategies as st

import hostxpu
import korvane
import reference
from kernel_calls import NUMPY_TYPES

DTYPES = [torch.float16, torch.float32, torch.float64, torch.bfloat16, torch.int32]
KERNEL_DTYPES = NUMPY_TYPES  # the element types the kernels take, as NumPy types
TYPE_NAMES = {torch.float16: "Half", torch.float32: "Float", torch.float64: "Double",
              torch.bfloat16: "BFloat16", torch.int32: "Int"}
KERNEL_K = (4096, 11008)
OTHER_K = [0, 1, 64, 4095, 4224]
XPU_DEVICES = [f"xpu:{i}" for i in range(hostxpu.device_count())]
CONTIGUOUS_LAYOUTS = ["dense", "offset"]
# Sizes of weights without elements whose product of sizes 0 and 2 (N) or N x K passes 2^63.
HUGE = [2**26, 2**31, 2**32, 2**40]


@dataclasses.dataclass
class Operand:
    shape: tuple
    dtype: torch.dtype
    device: str
    layout: str
    offset: int  # elements before the data in its buffer

    def place(self, values):
        """The values in a tensor of this operand's kind; the data ends where its buffer does."""
        # (A view without elements is contiguous whatever its strides; those of the largest
        # sizes would not fit in 64 bits.)
        if self.layout == "transposed" and values.dim() >= 2 and values.numel() > 0:
            swapped = values.transpose(0, 1).contiguous()
            plain = dataclasses.replace(self, shape=tuple(swapped.shape), layout="offset")
            return plain.place(swapped).transpose(0, 1)
        spread = 2 if self.layout == "strided" else 1
        offset = self.offset if self.layout != "dense" else 0
        buffer = torch.empty(offset + spread * values.numel(), dtype=self.dtype, device=self.device)
        view = buffer[offset:].view(*self.shape, spread)[..., 0]
        view.copy_(values)
        return view


def random_values(rng, shape, dtype, scale):
    """Mostly normal(0, scale) values with a share of binary16 specials (infinities, NaN,
    subnormals, signed zeros, the largest finite value); small integers for int32."""
    count = int(np.prod(shape, dtype=object))
    if dtype == torch.int32:
        return torch.from_numpy(rng.integers(-8, 8, count, dtype=np.int32)).reshape(shape)
    values = rng.normal(0.0, scale, count)
    special = rng.random(count) < 0.01
    values[special] = rng.choice([np.inf, -np.inf, np.nan, 2.0**-20, -0.0, 0.0, 65504.0],
                                 np.count_nonzero(special))
    numpy_type = KERNEL_DTYPES.get(dtype, np.float32)
    return torch.from_numpy(values.astype(numpy_type)).to(dtype).reshape(shape)


def output_features():
    return st.integers(0, 320)


def offsets():
    return st.integers(1, 3)


def contiguous_operand(draw, shape, dtype, device):
    return Operand(shape, dtype, device, draw(st.sampled_from(CONTIGUOUS_LAYOUTS)), draw(offsets()))


@st.composite
def kernel_operands(draw, dtype):
    """Operands in the kernels' sense: a row of K elements and weights of N x K elements, N =
    size 0, or size 0 x size 2 from three dimensions on; contiguous, on one device. Only
    misalignment (an odd offset of binary16 data), the element type or N not a multiple of 16
    can make them fail."""
    dtype = draw(st.sampled_from([dtype, *KERNEL_DTYPES]))  # mostly an element type they take
    k = draw(st.sampled_from(KERNEL_K))
    n = draw(st.one_of(st.integers(0, 20).map(lambda blocks: 16 * blocks), output_features()))
    blocked = (n // 16, k, 16) if n % 16 == 0 else (n, k, 1)
    x_shape = draw(st.sampled_from([(1, k), (1, k, 1), (1, k, 1, 1)]))
    w_shape = draw(st.sampled_from([blocked, (n, k), (1, k, n, 1)]))
    device = draw(st.sampled_from(XPU_DEVICES))
    return [contiguous_operand(draw, shape, dtype, device) for shape in (x_shape, w_shape)]


@st.composite
def framework_operands(draw, dtype):
    """Operands in the framework's sense: input [M, ..., K'] with M != 1, weights [N, K']."""
    shape = (draw(st.sampled_from([0, 2])), *draw(st.lists(st.sampled_from([1, 2, 0]), max_size=2)),
             draw(st.sampled_from(OTHER_K + list(KERNEL_K))))
    device = draw(st.sampled_from(XPU_DEVICES))
    w_shape = (draw(output_features()), shape[-1])
    return [contiguous_operand(draw, s, dtype, device) for s in (shape, w_shape)]


@st.composite
def any_operands(draw, dtype):
    """Operands of every kind: 0 to 4 dimensions, any K, either device type, non-contiguous
    views, element types that differ, weights in neither sense or without elements."""
    rank = draw(st.integers(0, 4))
    k = draw(st.sampled_from([*KERNEL_K, *OTHER_K]))
    m = draw(st.sampled_from([1, 0, 2]))
    extra = draw(st.lists(st.sampled_from([1, 0, 2, 3]), min_size=max(rank - 2, 0),
                          max_size=max(rank - 2, 0)))
    x_shape = (k,) if rank == 1 else (m, k, *extra)[:rank]
    n = draw(output_features())
    w_shape = draw(st.sampled_from([
        (n // 16 or 1, k, 16), (n, k), (n, x_shape[-1] if x_shape else 1),
        (n, draw(st.sampled_from(OTHER_K))), (n * k,), (),
        (draw(st.sampled_from(HUGE)), 0, draw(st.sampled_from(HUGE)))]))
    layouts = CONTIGUOUS_LAYOUTS + ["strided", "transposed"]
    return [Operand(shape, draw(st.sampled_from([dtype, *DTYPES])),
                    draw(st.sampled_from(XPU_DEVICES + ["cpu"])), draw(st.sampled_from(layouts)),
                    draw(offsets()))
            for shape in (x_shape, w_shape)]


@st.composite
def forward_operands(draw):
    """(input, weights) as Operands, and a seed for their values."""
    dtype = draw(st.sampled_from(DTYPES))
    kind = draw(st.sampled_from([kernel_operands, kernel_operands, framework_operands, any_operands]))
    x, w = draw(kind(dtype))
    return x, w, draw(st.integers(0, 2**32 - 1))


def raises(kind, pattern):
    return ("raises", kind, pattern)


def framework_outcome(x_values, w_values):
    """The framework's linear on CPU copies: its result, or its exception. Where its CPU kernel
    has no half version, the XPU device computes in single precision and rounds once."""
    try:
        try:
            return ("framework", torch.nn.functional.linear(x_values, w_values))
        except RuntimeError as error:
            if "not implemented for 'Half'" not in str(error) or w_values.dtype != torch.float16:
                raise
            return ("framework", torch.nn.functional.linear(x_values.float(), w_values.float()).half())
    except Exception as error:  # noqa: BLE001  (whatever it raises, forward must raise)
        return raises(type(error), "^" + re.escape(str(error)) + "$")


def expected_outcome(x, w, x_values, w_values):
    """What forward must do with x and w, from the documented behaviour alone."""
    for name, t in (("input", x), ("weights", w)):
        if t.device.type != "xpu":
            return raises(RuntimeError, f"{name} must be a XPU tensor")
        if not t.is_contiguous():
            return raises(RuntimeError, f"{name} must be contiguous")
    if x.dim() < 2 or w.dim() == 0:
        return raises(IndexError, "[Dd]imension")
    m, k = x.shape[:2]
    n = w.shape[0] * w.shape[2] if w.dim() >= 3 else w.shape[0]
    if m != 1:
        outcome = framework_outcome(x_values, w_values)
        if x.device == w.device:
            return outcome
        # Operands on two devices are refused, unless the framework finds another fault first.
        other = "|" + outcome[2] if outcome[0] == "raises" else ""
        return raises(RuntimeError, "Expected all tensors to be on the same device" + other)
    if n >= 2**63:
        return raises(RuntimeError, re.escape(f"weights of shape {list(w.shape)} give more output"))
    if k not in KERNEL_K:
        return raises(RuntimeError, f"single-row input has K = {k}; only K = 4096 and K = 11008")
    if x.numel() != k:
        return raises(RuntimeError, f"single-row input must hold K = {k} elements, got {x.numel()}")
    if n % 16:
        return raises(RuntimeError, f"single-row call has N = {n} output features; N must be a multiple")
    if w.numel() != n * k:
        return raises(RuntimeError, f"weights must hold N x K = {n} x {k} = ")
    if w.device != x.device:
        return raises(RuntimeError, "weights must be on the same XPU device as input")
    if x.dtype not in KERNEL_DTYPES:
        return raises(RuntimeError, f"\"qlinear_forward_xpu\" not implemented for '{TYPE_NAMES[x.dtype]}")
    if w.dtype != x.dtype:
        return raises(RuntimeError,
                      f"expected scalar type {TYPE_NAMES[x.dtype]} but found {TYPE_NAMES[w.dtype]}")
    for name, t in (("input", x), ("weights", w)):
        # Where the view starts in its buffer, also without elements (data_ptr() is 0 then).
        if (t.storage().data_ptr() + t.storage_offset() * t.element_size()) % 4:
            return raises(RuntimeError, f"{name} must start at a 4-byte aligned address")
    # The kernels read both operands' memory as a row and as [N/16, K, 16], whatever their shapes.
    x_half = x_values.numpy().reshape(-1).astype(np.float16)
    w_half = w_values.numpy().reshape(n // 16, k, 16).astype(np.float16)
    return ("kernel", reference.qlinear_reference(x_half, w_half))


SETTINGS = settings(max_examples=300, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def case(x_shape, w_shape, dtype=torch.float16):
    return Operand(x_shape, dtype, "xpu:0", "dense", 1), Operand(w_shape, dtype, "xpu:0", "dense", 1), 0


@SETTINGS
@given(operands=forward_operands())
# Once accepted: a row without elements was read from address 0, a row of more than K elements
# was cut to its first K, and sizes of empty weights with a product past 2^63 wrapped to N = 0
# (an empty result) or gave N x K = 2^64 (a wrapped 0 equal to their count).
@example(operands=case((1, 4096, 0), (1, 4096, 16)))
@example(operands=case((1, 11008, 2), (16, 11008), torch.float32))
@example(operands=case((1, 4096), (2**32, 0, 2**32)))
@example(operands=case((1, 4096), (2**26, 0, 2**26)))
def test_forward_returns_the_documented_result_or_raises(operands):
    x_kind, w_kind, seed = operands
    note(f"input {x_kind}\nweights {w_kind}\nseed {seed}")
    rng = np.random.default_rng(seed)
    x_values = random_values(rng, x_kind.shape, x_kind.dtype, 1.0)
    w_values = random_values(rng, w_kind.shape, w_kind.dtype, 0.05)
    x, w = x_kind.place(x_values), w_kind.place(w_values)
    outcome = expected_outcome(x, w, x_values, w_values)
    event(outcome[0] if outcome[0] != "raises" else re.sub(r"\d+", "#", outcome[2][:40]))
    note(f"expected {outcome[0]} {outcome[1:] if outcome[0] == 'raises' else ''}")

    if outcome[0] == "raises":
        _, kind, pattern = outcome
        with pytest.raises(kind, match=pattern):
            korvane.forward(x, w)
        return
    out = korvane.forward(x, w)
    assert out.device == x.device
    if outcome[0] == "kernel":
        assert out.shape == (1, outcome[1].size) and out.dtype == x.dtype
        reference.assert_same_results(out.cpu().numpy(), outcome[1])
    else:
        # The XPU device runs the framework's own CPU kernels on the same values.
        torch.testing.assert_close(out.cpu(), outcome[1], rtol=0, atol=0, equal_nan=True)


@pytest.mark.skipif(hostxpu.device_count() > 1, reason="runs with two devices already")
def test_properties_hold_with_two_devices(run_python):
    result = run_python(f"""
        import sys, pytest
        sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", {__file__!r}]))
    """, HOSTXPU_DEVICES="2")
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-2000:]
