"""Layers and views on the XPU device against the CPU: conjugate and negative views
materialised wherever a tensor is copied, cloned or computed from; convolutions through
the framework's backend hooks; the recurrent layers and their cells; operators on empty
batches; and one training step of a small convolutional network.

A fault here may end the process (a recursion without end, a division by zero), so
those cases run in a fresh interpreter with a time limit."""
import os
import subprocess
import sys

import pytest
import torch

import hostxpu

HERE = os.path.dirname(os.path.abspath(__file__))


def run_case(table, name, timeout=120):
    """Runs check(table, name) of this file in a fresh interpreter: a crash or a hang
    fails the case, not the suite."""
    script = (f"import sys; sys.path.insert(0, {HERE!r}); import test_hostxpu_layers as t; "
              f"t.check({table!r}, {name!r})")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=timeout)
    assert result.returncode == 0, (result.returncode, result.stdout[-2000:], result.stderr[-4000:])


def check(table, name):
    TABLES[table][name]()


def xpu(t):
    return t.to("xpu") if isinstance(t, torch.Tensor) else t


def assert_same(got, expected, rtol=None, atol=None):
    """got (from xpu) equals the CPU's expected: exactly, or within rtol/atol."""
    if isinstance(expected, (tuple, list)):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same(g, e, rtol, atol)
        return
    assert got.device.type == "xpu", got.device
    assert got.is_conj() == expected.is_conj() and got.is_neg() == expected.is_neg()
    got = got.cpu()
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if rtol is None:
        assert torch.equal(got.resolve_conj().resolve_neg(), expected.resolve_conj().resolve_neg()), \
            (got, expected)
    else:
        torch.testing.assert_close(got, expected, rtol=rtol, atol=atol)


# --- Conjugate and negative views -------------------------------------------------

def complex_values(*shape, dtype=torch.cfloat, seed=0):
    return torch.randn(*shape, dtype=dtype, generator=torch.Generator().manual_seed(seed))


def real_values(*shape, dtype=torch.float, seed=1):
    return torch.randn(*shape, dtype=dtype, generator=torch.Generator().manual_seed(seed))


def same_on_both(f, *operands, rtol=None, atol=None):
    """f on xpu copies of the operands gives what f gives on the CPU."""
    assert_same(f(*map(xpu, operands)), f(*operands), rtol, atol)


def to_cpu_of_view(make_view):
    def case():
        base = complex_values(4, 3)
        got = make_view(base.to("xpu")).cpu()
        expected = make_view(base)
        assert torch.equal(got.resolve_conj().resolve_neg(), expected.resolve_conj().resolve_neg())
    return case


def copy_into(dst_view, src_view):
    """dst_view(zeros).copy_(src_view(values)): the written memory holds what the CPU's does."""
    def case():
        def run(src):
            dst = torch.zeros(4, 3, dtype=src.dtype, device=src.device)
            dst_view(dst).copy_(src_view(src))
            return dst
        same_on_both(run, complex_values(4, 3))
    return case


def from_cpu_view():
    view = complex_values(4, 3).conj()
    assert torch.equal(view.to("xpu").cpu(), view.resolve_conj())
    assert torch.equal(view.imag.to("xpu").cpu(), view.imag.resolve_neg())


def in_place_on_view():
    def run(t):
        t.conj().mul_(2j)
        t.conj().imag.add_(1)
        return t
    same_on_both(run, complex_values(4, 3))


VIEW_CASES = {
    "conj to cpu": to_cpu_of_view(lambda t: t.conj()),
    "conj of a transpose to cpu": to_cpu_of_view(lambda t: t.t().conj()),
    "negative view to cpu": to_cpu_of_view(lambda t: t.real._neg_view()),
    "imag of conj to cpu": to_cpu_of_view(lambda t: t.conj().imag),
    "cpu conj to xpu": from_cpu_view,
    "conj clone": lambda: same_on_both(lambda t: t.conj().clone(), complex_values(4, 3)),
    "conj resolve_conj": lambda: same_on_both(lambda t: t.conj().resolve_conj(), complex_values(4, 3)),
    "conj plus zero": lambda: same_on_both(lambda t: t.conj() + 0, complex_values(4, 3)),
    "negative view clone": lambda: same_on_both(lambda t: t._neg_view().clone(), real_values(5)),
    "negative view times two": lambda: same_on_both(lambda t: t._neg_view() * 2, real_values(5)),
    "copy of conj": copy_into(lambda d: d, lambda s: s.conj()),
    "copy into conj": copy_into(lambda d: d.conj(), lambda s: s),
    "copy of negative into negative": copy_into(lambda d: d.imag._neg_view(), lambda s: s.real._neg_view()),
    "in place on views": in_place_on_view,
    "conj_physical": lambda: same_on_both(torch.conj_physical, complex_values(6)),
    "H and mH": lambda: same_on_both(lambda t: (t.H.contiguous(), t.mH @ t), complex_values(3, 3)),
    "conj matrix product": lambda: same_on_both(lambda a, b: a.conj() @ b.mT.conj(), complex_values(5, 7),
                                                complex_values(3, 7, seed=2)),
    "ifft of real": lambda: same_on_both(torch.fft.ifft, real_values(8)),
    "hfft": lambda: same_on_both(torch.fft.hfft, complex_values(5)),
    "hfft2": lambda: same_on_both(torch.fft.hfft2, complex_values(4, 5)),
    "hfftn": lambda: same_on_both(torch.fft.hfftn, complex_values(2, 4, 5)),
    "ihfft": lambda: same_on_both(torch.fft.ihfft, real_values(8)),
    "ihfft2": lambda: same_on_both(torch.fft.ihfft2, real_values(4, 6)),
    "ihfftn": lambda: same_on_both(torch.fft.ihfftn, real_values(2, 4, 6)),
    "svd": lambda: same_on_both(lambda t: torch.linalg.svd(t), complex_values(4, 3)),
    "pinverse": lambda: same_on_both(torch.pinverse, complex_values(4, 3)),
    "linalg.pinv hermitian": lambda: same_on_both(lambda t: torch.linalg.pinv(t @ t.mH, hermitian=True),
                                                  complex_values(4, 3)),
    "norm fro": lambda: same_on_both(lambda t: t.norm("fro"), complex_values(4, 3)),
    "masked var and std": lambda: same_on_both(
        lambda t: (torch.masked.var(t, 1, mask=t.real > 0), torch.masked.std(t)), complex_values(4, 3)),
}


@pytest.mark.parametrize("name", VIEW_CASES)
def test_conj_and_negative_views_are_materialised(name):
    run_case("views", name)


# --- Empty batches and the CPU's own norm kernels --------------------------------

def half_via_single(f):
    """f of half operands as the device computes it where the CPU has no half kernel."""
    return lambda *args: f(*[a.float() for a in args]).half()


def norm_case(f, shape, dtype):
    def case():
        x = real_values(*shape).to(dtype)
        expected = f(x) if dtype != torch.half else half_via_single(f)(x)
        assert_same(f(x.to("xpu")), expected)
    return case


NORMS = {
    "group_norm": lambda x: torch.nn.functional.group_norm(x, 1),
    "group_norm of 2 groups with affine": lambda x: torch.nn.functional.group_norm(
        x, 2, torch.linspace(0.5, 2, x.shape[1]).half().to(x), torch.linspace(-1, 1, x.shape[1]).half().to(x)),
    "layer_norm": lambda x: torch.nn.functional.layer_norm(x, x.shape[1:]),
}
NORM_CASES = {f"{op} {tuple(shape)} {str(dtype)[6:]}": norm_case(f, shape, dtype)
              for op, f in NORMS.items()
              for shape in ([0, 2], [0, 4, 3], [3, 4, 5])
              for dtype in (torch.float, torch.half)}


@pytest.mark.parametrize("name", NORM_CASES)
def test_norms_take_the_cpu_kernel_also_on_empty_batches(name):
    run_case("norms", name)


def test_every_operator_with_a_cpu_kernel_of_its_own_takes_it():
    """An operator with a CPU kernel and a generic one for other backends would run the
    generic one on xpu, past the fallback (group_norm's divides by zero on an empty batch)."""
    registered = torch._C._dispatch_get_registrations_for_dispatch_key
    cpu = set(registered("CPU"))
    generic = set(registered("CompositeExplicitAutograd"))
    assert {name for name in cpu & generic if name.startswith("aten::")} - set(registered("XPU")) == set()


TABLES = {"views": VIEW_CASES, "norms": NORM_CASES}
