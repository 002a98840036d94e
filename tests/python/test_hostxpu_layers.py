"""Layers and views on the XPU device against the CPU: conjugate and negative views
materialised wherever a tensor is copied, cloned or computed from; convolutions through
the framework's backend hooks; the recurrent layers and their cells; operators on empty
batches; and one training step of a small convolutional network.

A fault here may end the process (a recursion without end, a division by zero), so
those cases run in a fresh interpreter with a time limit."""
import copy
import os
import subprocess
import sys

import pytest
import torch

import hostxpu

HERE = os.path.dirname(os.path.abspath(__file__))
nn = torch.nn
F = torch.nn.functional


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
    "linalg.pinv": lambda: same_on_both(torch.linalg.pinv, complex_values(4, 3)),
    "linalg.pinv of a singular batch": lambda: same_on_both(
        lambda t: torch.linalg.pinv(t @ t.mT), complex_values(2, 4, 3)),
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
    "group_norm": lambda x: F.group_norm(x, 1),
    "group_norm of 2 groups with affine": lambda x: F.group_norm(
        x, 2, torch.linspace(0.5, 2, x.shape[1]).half().to(x), torch.linspace(-1, 1, x.shape[1]).half().to(x)),
    "layer_norm": lambda x: F.layer_norm(x, x.shape[1:]),
}
NORM_CASES = {f"{op} {tuple(shape)} {str(dtype)[6:]}": norm_case(f, shape, dtype)
              for op, f in NORMS.items()
              for shape in ([0, 2], [0, 4, 3], [3, 4, 5])
              for dtype in (torch.float, torch.half)}


@pytest.mark.parametrize("name", NORM_CASES)
def test_norms_take_the_cpu_kernel_also_on_empty_batches(name):
    run_case("norms", name)


@pytest.mark.parametrize("generic", ("CompositeExplicitAutograd", "CompositeImplicitAutograd"))
def test_every_operator_with_a_cpu_kernel_of_its_own_takes_it(generic):
    """An operator with a CPU kernel and a generic one for other backends would run the
    generic one on xpu, past the fallback (group_norm's divides by zero on an empty batch)."""
    registered = torch._C._dispatch_get_registrations_for_dispatch_key
    both = set(registered("CPU")) & set(registered(generic))
    assert {name for name in both if name.startswith("aten::")} - set(registered("XPU")) == set()


@pytest.mark.parametrize("activation", (F.silu, F.mish))
def test_activation_gradients_take_the_cpu_kernel(activation):
    def run(x):
        x = x.detach().requires_grad_()
        activation(x).backward(torch.linspace(-2, 2, x.numel()).reshape(x.shape).to(x.device))
        return x.grad
    same_on_both(run, real_values(4, 50) * 4)


# --- Convolution through the backend hooks --------------------------------------

CONVOLUTIONS = {
    # name: (module, input shape)
    "Conv1d": (lambda: nn.Conv1d(3, 4, 3), (2, 3, 9)),
    "Conv1d stride, padding same, dilation": (lambda: nn.Conv1d(4, 6, 3, dilation=2, padding="same"), (2, 4, 9)),
    "Conv2d": (lambda: nn.Conv2d(3, 4, 3, padding=1), (2, 3, 8, 8)),
    "Conv2d groups, stride 2, no bias": (lambda: nn.Conv2d(4, 6, (3, 2), stride=2, groups=2, bias=False),
                                         (2, 4, 9, 8)),
    "Conv2d depthwise dilated": (lambda: nn.Conv2d(3, 6, 3, groups=3, dilation=2), (1, 3, 9, 9)),
    "Conv2d reflect": (lambda: nn.Conv2d(2, 3, 3, padding=1, padding_mode="reflect"), (2, 2, 6, 7)),
    "Conv2d circular": (lambda: nn.Conv2d(2, 3, 3, padding=2, padding_mode="circular"), (2, 2, 6, 6)),
    "Conv2d replicate": (lambda: nn.Conv2d(2, 3, 3, padding=1, padding_mode="replicate"), (1, 2, 5, 6)),
    "Conv2d unbatched": (lambda: nn.Conv2d(2, 3, 3), (2, 6, 6)),
    "Conv2d channels last": (lambda: nn.Conv2d(4, 4, 3).to(memory_format=torch.channels_last), (2, 4, 7, 7)),
    "Conv3d": (lambda: nn.Conv3d(2, 3, (2, 3, 3), stride=(1, 2, 1), padding=1), (1, 2, 4, 6, 5)),
    "ConvTranspose1d": (lambda: nn.ConvTranspose1d(3, 2, 4, stride=2, padding=1), (2, 3, 7)),
    "ConvTranspose2d groups, output padding, dilation": (
        lambda: nn.ConvTranspose2d(4, 6, 3, stride=2, output_padding=1, groups=2, dilation=2), (2, 4, 5, 5)),
    "ConvTranspose3d": (lambda: nn.ConvTranspose3d(2, 4, 3, stride=2, output_padding=1), (1, 2, 3, 4, 3)),
    "empty batch": (lambda: nn.Conv2d(3, 4, 3), (0, 3, 6, 6)),
}
CONV_TYPES = (torch.float, torch.double, torch.bfloat16, torch.cfloat, torch.half)


def forward_and_gradients(module, x):
    """The output, and the gradients of input and parameters for a fixed output gradient."""
    x = x.detach().requires_grad_()
    y = module(x)
    y.backward(torch.randn(y.shape, generator=torch.Generator().manual_seed(3)).half().to(y))
    return [y.detach(), x.grad] + [p.grad for p in module.parameters()]


def tolerance(dtype):
    # Float rounding: the CPU's team splits the sums of a convolution by its thread count.
    return {torch.float: (1e-5, 1e-5), torch.cfloat: (1e-5, 1e-5), torch.double: (1e-12, 1e-12),
            torch.bfloat16: (1.6e-2, 1e-2), torch.half: (1e-3, 1e-3)}[dtype]


@pytest.mark.parametrize("dtype", CONV_TYPES, ids=lambda d: str(d)[6:])
@pytest.mark.parametrize("name", CONVOLUTIONS)
def test_convolution_forward_and_backward_as_on_the_cpu(name, dtype):
    make, shape = CONVOLUTIONS[name]
    torch.manual_seed(0)
    module = make()
    x = real_values(*shape)
    if "channels last" in name:
        x = x.to(memory_format=torch.channels_last)
    # A half convolution is the float one of the same values, rounded once.
    computed_in = torch.float if dtype == torch.half else dtype
    module, x = module.to(dtype), x.to(dtype)
    try:
        expected = forward_and_gradients(copy.deepcopy(module).to(computed_in), x.to(computed_in))
    except RuntimeError as error:  # the CPU's error, such as a type it does not take
        with pytest.raises(RuntimeError) as on_xpu:
            forward_and_gradients(module.to("xpu"), x.to("xpu"))
        assert str(on_xpu.value) == str(error)
        return
    got = forward_and_gradients(module.to("xpu"), x.to("xpu"))
    rtol, atol = tolerance(dtype)
    for g, e in zip(got, expected):
        assert g.device.type == "xpu" and g.dtype == dtype
        torch.testing.assert_close(g.cpu(), e.to(dtype), rtol=rtol, atol=atol)


def test_half_convolution_is_the_float_one_rounded_once():
    """With the CPU's sums in the device's order (one thread), every bit as the float
    convolution's rounded to half; the half convolution never sums in half."""
    x = (real_values(2, 8, 9, 9) * 4).half()
    w = (real_values(6, 8, 3, 3, seed=2) * 4).half()
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        expected = F.conv2d(x.float(), w.float(), padding=1).half()
    finally:
        torch.set_num_threads(threads)
    assert_same(F.conv2d(x.to("xpu"), w.to("xpu"), padding=1), expected)


@pytest.mark.parametrize("dtype", (torch.long, torch.float), ids=lambda d: str(d)[6:])
@pytest.mark.parametrize("call", ("conv1d", "conv2d", "conv3d", "conv_transpose2d"))
def test_functional_convolutions(call, dtype):
    f = getattr(F, call)
    dims = {"conv1d": 1, "conv2d": 2, "conv3d": 3, "conv_transpose2d": 2}[call]
    x = (real_values(2, 4, *[5] * dims) * 3).to(dtype)
    w = (real_values(4, 2, *[2] * dims, seed=2) * 3).to(dtype)
    expected = f(x, w, groups=2)
    got = f(x.to("xpu"), w.to("xpu"), groups=2)
    torch.testing.assert_close(got.cpu(), expected)


def test_lazy_convolution_initialises_on_the_device():
    module = nn.LazyConv2d(5, 3).to("xpu")
    x = real_values(2, 3, 6, 6)
    got = module(x.to("xpu"))
    assert module.weight.device.type == "xpu" and module.weight.shape == (5, 3, 3, 3)
    torch.testing.assert_close(got.cpu(), F.conv2d(x, module.weight.cpu(), module.bias.cpu()))


def test_convolution_errors_as_on_the_cpu():
    x, w = real_values(1, 3, 5, 5), real_values(4, 2, 3, 3)
    with pytest.raises(RuntimeError) as on_cpu:
        F.conv2d(x, w)
    with pytest.raises(RuntimeError) as on_xpu:
        F.conv2d(x.to("xpu"), w.to("xpu"))
    assert str(on_xpu.value) == str(on_cpu.value)


# --- Recurrent layers ----------------------------------------------------------

RECURRENT = {
    # name: (module of 3 inputs and 4 hidden features, input shape, initial state shape or None)
    "GRUCell": (lambda: nn.GRUCell(3, 4), (2, 3), (2, 4)),
    "GRUCell without bias": (lambda: nn.GRUCell(3, 4, bias=False), (2, 3), None),
    "GRUCell unbatched": (lambda: nn.GRUCell(3, 4), (3,), None),
    "LSTMCell": (lambda: nn.LSTMCell(3, 4), (2, 3), None),
    "RNNCell": (lambda: nn.RNNCell(3, 4), (2, 3), (2, 4)),
    "RNNCell relu": (lambda: nn.RNNCell(3, 4, nonlinearity="relu"), (2, 3), None),
    "GRU": (lambda: nn.GRU(3, 4), (5, 2, 3), (1, 2, 4)),
    "GRU two layers, bidirectional, batch first": (
        lambda: nn.GRU(3, 4, num_layers=2, bidirectional=True, batch_first=True), (2, 5, 3), None),
    "LSTM": (lambda: nn.LSTM(3, 4, num_layers=2), (5, 2, 3), None),
    "LSTM projected": (lambda: nn.LSTM(3, 4, proj_size=2), (5, 2, 3), None),
    "RNN": (lambda: nn.RNN(3, 4, bidirectional=True), (5, 2, 3), None),
}


def recurrent_run(module, x, h0):
    """Output and gradients of input, initial state and parameters for a fixed output gradient."""
    x = x.detach().requires_grad_()
    inputs = [x] if h0 is None else [x, h0.detach().requires_grad_()]
    out = module(*inputs)
    y = out[0] if isinstance(out, tuple) else out
    y.backward(torch.randn(y.shape, dtype=y.dtype, generator=torch.Generator().manual_seed(3)).to(y.device))
    return [y.detach()] + [t.grad for t in inputs] + [p.grad for p in module.parameters()]


@pytest.mark.parametrize("dtype", (torch.float, torch.double), ids=lambda d: str(d)[6:])
@pytest.mark.parametrize("name", RECURRENT)
def test_recurrent_layers_as_on_the_cpu(name, dtype):
    make, shape, state = RECURRENT[name]
    torch.manual_seed(0)
    module = make().to(dtype)
    x = real_values(*shape).to(dtype)
    h0 = None if state is None else real_values(*state, seed=4).to(dtype)
    expected = recurrent_run(copy.deepcopy(module), x, h0)
    got = recurrent_run(module.to("xpu"), xpu(x), xpu(h0))
    for g, e in zip(got, expected):
        if "Cell" in name:
            # One step: the CPU's own operators in the CPU's order.
            assert_same(g, e)
        else:
            # The CPU's layer computes the inputs' products for all steps at once, a device's
            # one step at a time.
            assert_same(g, e, rtol=1e-5, atol=1e-6)


def test_gru_cell_gradient_of_gradient():
    """The fused cell on xpu is the framework's own operators, so it has a second derivative."""
    torch.manual_seed(0)
    cell = nn.GRUCell(3, 4).double()

    def second(cell, x):
        x = x.detach().requires_grad_()
        (g,) = torch.autograd.grad(cell(x).pow(2).sum(), x, create_graph=True)
        (gg,) = torch.autograd.grad(g.sum(), x)
        return gg

    x = real_values(2, 3, dtype=torch.double)
    assert_same(second(cell.to("xpu"), x.to("xpu")), second(cell.cpu(), x), rtol=1e-12, atol=1e-12)


# --- A small convolutional network ----------------------------------------------

def convnet():
    return nn.Sequential(
        nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(), nn.AdaptiveAvgPool2d(2),
        nn.Flatten(), nn.Linear(64, 10))


def training_step(model, x, labels):
    """One SGD step; the loss, the logits, and the parameters and buffers afterwards."""
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
    optimizer.zero_grad()
    logits = model(x)
    loss = F.cross_entropy(logits, labels)
    loss.backward()
    optimizer.step()
    return [loss.detach(), logits.detach()] + [t.detach() for t in model.state_dict().values()]


@pytest.fixture
def batch():
    torch.manual_seed(0)
    return real_values(8, 3, 16, 16), torch.randint(0, 10, (8,), generator=torch.Generator().manual_seed(2))


def test_convnet_training_step_as_on_the_cpu(batch):
    x, labels = batch
    model = convnet()
    expected = training_step(copy.deepcopy(model), x, labels)
    got = training_step(model.to("xpu"), x.to("xpu"), labels.to("xpu"))
    for g, e in zip(got, expected):
        assert g.device.type == "xpu"
        torch.testing.assert_close(g.cpu(), e, rtol=1e-5, atol=1e-5)


def test_convnet_half_forward_within_half_rounding(batch):
    x, _ = batch
    model = convnet().half()
    expected = copy.deepcopy(model).float()(x.half().float())
    got = model.to("xpu")(x.half().to("xpu"))
    assert got.dtype == torch.half
    # Each layer's result is rounded to half once: a few units in the last place of half.
    torch.testing.assert_close(got.cpu().float(), expected, rtol=2e-3, atol=1e-3)


# --- What the device refuses ----------------------------------------------------

REFUSED_LAYOUTS = {
    "to_sparse": (lambda t: t.to_sparse(), "aten::to_sparse: the XPU device holds strided tensors only"),
    "to_sparse_csr": (lambda t: t.to_sparse_csr(), "aten::to_sparse_csr: the XPU device holds strided tensors only"),
    "a sparse tensor to xpu": (lambda t: t.cpu().to_sparse().to("xpu"), "'SparseXPU' backend"),
    "an empty sparse tensor": (lambda t: torch.empty(3, layout=torch.sparse_coo, device="xpu"), "'SparseXPU' backend"),
}


@pytest.mark.filterwarnings("ignore:Sparse CSR tensor support is in beta")
@pytest.mark.parametrize("name", REFUSED_LAYOUTS)
def test_sparse_layouts_are_refused_with_the_operator_named(name):
    make, message = REFUSED_LAYOUTS[name]
    t = real_values(3, 3).to("xpu")
    with pytest.raises(NotImplementedError, match=message):
        make(t)
    # The device goes on.
    assert_same(t + 1, t.cpu() + 1)


TABLES = {"views": VIEW_CASES, "norms": NORM_CASES}
